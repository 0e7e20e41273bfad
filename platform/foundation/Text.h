#pragma once
// Text helpers over UTF-8 std::string. Where the program counts characters or ranges it counts
// UTF-16 units, as the platform's strings do, so lengths, indexes and ranges here are in UTF-16
// units unless a name says bytes. Encodings are named by the platform's string-encoding numbers.

#include "platform/foundation/Value.h"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::foundation {

// ---- UTF-16 view of UTF-8 text ----------------------------------------------------------------

inline constexpr std::size_t kNotFound = std::numeric_limits<std::size_t>::max();

struct Range {
    std::size_t location = kNotFound;
    std::size_t length = 0;
    bool found() const { return location != kNotFound; }
    std::size_t end() const { return location + length; }
    bool operator==(const Range&) const = default;
};

// Invalid UTF-8 sequences read as U+FFFD (one unit per bad byte), so every function is total.
bool isValidUTF8(std::string_view text);
std::u16string toUTF16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string fromUTF16(std::u16string_view text);

std::size_t utf16Length(std::string_view text);
// The UTF-16 unit at `index`; throws Exception(kRangeException) past the end.
char16_t characterAtIndex(std::string_view text, std::size_t index);
// Throw Exception(kRangeException) when the range reaches past the end. A range that splits a
// surrogate pair keeps the lone half as U+FFFD.
std::string substringWithRange(std::string_view text, Range range);
std::string substringFromIndex(std::string_view text, std::size_t index);
std::string substringToIndex(std::string_view text, std::size_t index);
// Byte offset of a UTF-16 index (clamped to the end) and back.
std::size_t byteOffsetOfUTF16Index(std::string_view text, std::size_t index);
std::size_t utf16IndexOfByteOffset(std::string_view text, std::size_t byteOffset);
// First occurrence of `needle` in UTF-16 units; {kNotFound, 0} when absent or needle empty.
Range rangeOfString(std::string_view haystack, std::string_view needle, bool caseInsensitive = false);

// A 32-bit hash of the text's UTF-16 units (FNV-1a over each unit, low byte first), the same in
// every run and on every machine, unlike std::hash: for names of files that must be found again
// by the next launch.
std::int32_t stableStringHash(std::string_view text);

// ---- Character sets ---------------------------------------------------------------------------

// A set of Unicode code points: an explicit ASCII part plus an optional rule for the rest.
class CharacterSet {
public:
    CharacterSet() = default;
    static CharacterSet fromCharacters(std::string_view utf8);
    static CharacterSet alphanumeric();             // ASCII letters/digits; letters/digits beyond
    static CharacterSet whitespace();               // Zs and tab
    static CharacterSet whitespaceAndNewline();     // Z*, U+000A-U+000D, U+0085
    static CharacterSet newline();                  // U+000A-U+000D, U+0085, U+2028, U+2029
    // RFC 3986 sets, as the URL part they name allows them unescaped.
    static CharacterSet urlUnreserved();            // ALPHA DIGIT - . _ ~
    static CharacterSet urlQueryAllowed();
    static CharacterSet urlFragmentAllowed();
    static CharacterSet urlPathAllowed();
    static CharacterSet urlHostAllowed();
    static CharacterSet urlUserAllowed();
    static CharacterSet urlPasswordAllowed();
    // Everything legal somewhere in a URL (unreserved, reserved and '#'): the old escaping rule
    // that leaves ":/?&=;+,$@" alone and escapes blanks, '%', quotes, braces and non-ASCII.
    static CharacterSet urlLegal();

    bool contains(char32_t c) const;
    CharacterSet inverted() const;
    CharacterSet unionWith(const CharacterSet& other) const;
    CharacterSet removing(std::string_view utf8) const;

private:
    std::bitset<128> ascii_;
    std::function<bool(char32_t)> beyond_; // code points >= 128; none when empty
};

// ---- Percent escapes --------------------------------------------------------------------------

// Escapes every byte of the UTF-8 text that is not an ASCII character of `allowed` as %XX
// (upper-case hex). Bytes of non-ASCII characters are always escaped.
std::string addingPercentEncoding(std::string_view text, const CharacterSet& allowed);
// Replaces %XX escapes; nullopt when an escape is malformed or the bytes are not valid UTF-8.
std::optional<std::string> removingPercentEncoding(std::string_view text);

// ---- String encodings -------------------------------------------------------------------------

using StringEncoding = unsigned long;
inline constexpr StringEncoding kInvalidStringEncoding = 0;
inline constexpr StringEncoding kASCIIStringEncoding = 1;
inline constexpr StringEncoding kNEXTSTEPStringEncoding = 2;
inline constexpr StringEncoding kJapaneseEUCStringEncoding = 3;
inline constexpr StringEncoding kUTF8StringEncoding = 4;
inline constexpr StringEncoding kISOLatin1StringEncoding = 5;
inline constexpr StringEncoding kSymbolStringEncoding = 6;
inline constexpr StringEncoding kNonLossyASCIIStringEncoding = 7;
inline constexpr StringEncoding kShiftJISStringEncoding = 8;
inline constexpr StringEncoding kISOLatin2StringEncoding = 9;
inline constexpr StringEncoding kUnicodeStringEncoding = 10; // UTF-16 with a byte-order mark
inline constexpr StringEncoding kUTF16StringEncoding = kUnicodeStringEncoding;
inline constexpr StringEncoding kWindowsCP1251StringEncoding = 11;
inline constexpr StringEncoding kWindowsCP1252StringEncoding = 12;
inline constexpr StringEncoding kWindowsCP1253StringEncoding = 13;
inline constexpr StringEncoding kWindowsCP1254StringEncoding = 14;
inline constexpr StringEncoding kWindowsCP1250StringEncoding = 15;
inline constexpr StringEncoding kISO2022JPStringEncoding = 21;
inline constexpr StringEncoding kMacOSRomanStringEncoding = 30;
inline constexpr StringEncoding kUTF16BigEndianStringEncoding = 0x90000100;
inline constexpr StringEncoding kUTF16LittleEndianStringEncoding = 0x94000100;
inline constexpr StringEncoding kUTF32StringEncoding = 0x8c000100;
inline constexpr StringEncoding kUTF32BigEndianStringEncoding = 0x98000100;
inline constexpr StringEncoding kUTF32LittleEndianStringEncoding = 0x9c000100;

// The lower-case IANA charset name ("utf-8", "iso-8859-1", "windows-1252"), or "" when unknown.
std::string ianaCharsetNameOfStringEncoding(StringEncoding encoding);
// Any IANA name or alias, case-insensitively ("UTF8", "latin1", "x-sjis"); kInvalidStringEncoding
// when unknown.
StringEncoding stringEncodingOfIANACharsetName(std::string_view name);
// Decodes bytes to UTF-8; nullopt when the bytes are not valid in that encoding (or it is
// unknown). A leading byte-order mark of a Unicode encoding is dropped.
std::optional<std::string> stringFromBytes(const std::uint8_t* bytes, std::size_t size, StringEncoding encoding);
std::optional<std::string> stringFromData(const Data& data, StringEncoding encoding);
// Encodes UTF-8 text; nullopt when a character cannot be represented, unless `allowLossy`, which
// writes '?' for it. The 16-bit Unicode encoding writes a byte-order mark, then little-endian.
std::optional<Data> dataFromString(std::string_view text, StringEncoding encoding, bool allowLossy = false);
// Percent-unescaping whose bytes are read in `encoding` (the old unescaping rule).
std::optional<std::string> replacingPercentEscapes(std::string_view text, StringEncoding encoding);

// The value of a hexadecimal digit of either case; -1 when the byte is none.
int hexDigitValue(char c);

// The code point as UTF-8 at the end of out (surrogates and values past U+10FFFF as the bits say).
void appendUTF8(std::string& out, char32_t c);

// ---- Trimming, case, splitting -----------------------------------------------------------------

std::string trimmingCharacters(std::string_view text, const CharacterSet& set);
std::string trimWhitespace(std::string_view text);            // blanks and tabs
std::string trimWhitespaceAndNewlines(std::string_view text);
// Unicode default case folding; <0, 0, >0.
int caseInsensitiveCompare(std::string_view a, std::string_view b);
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// Locale-independent full case mapping.
std::string lowercaseString(std::string_view text);
// Unicode default full case folding ("Straße" and "STRASSE" both become "strasse"): two texts
// that a case-insensitive comparison takes for one fold to the same text.
std::string caseFolded(std::string_view text);
// ASCII only, for protocol tokens (header and scheme names, cookie attributes, charset names):
// bytes outside A-Z, and every non-ASCII byte, are left as they are.
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string asciiLowercase(std::string_view text);
bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b);
// Without leading and trailing blanks, tabs, CR and LF (the whitespace of protocol text).
std::string_view asciiTrim(std::string_view text);
std::string uppercaseString(std::string_view text);
bool hasPrefix(std::string_view text, std::string_view prefix);
bool hasSuffix(std::string_view text, std::string_view suffix);
// Splits on every occurrence (empty pieces kept; an empty separator gives the whole text).
std::vector<std::string> componentsSeparatedByString(std::string_view text, std::string_view separator);
std::string componentsJoinedByString(const std::vector<std::string>& parts, std::string_view separator);
std::string replacingOccurrences(std::string_view text, std::string_view target, std::string_view replacement);
// A count as a reason says it: "1,234,567".
std::string withThousands(std::uint64_t count);

// The text as a terminal may be given it: every control character but the line break shown as an
// escape, so text from outside cannot move the cursor, erase lines, retitle the window or reorder
// what it is shown beside. A tab is "\t", a carriage return "\r", DEL and the other C0 controls
// "\xNN", the C1 controls (U+0080 to U+009F) "\u00NN", the bidirectional marks, embeddings,
// overrides and isolates (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and the line
// and paragraph separators (U+2028, U+2029) "\uNNNN", and a byte that is not part of UTF-8 (which
// a terminal may read as a C1 control) "\xNN". Line breaks are left to whoever lays the lines out.
std::string escapingControlCharacters(std::string_view text);
// The text as one value on a line someone else lays out: escaped as escapingControlCharacters does, its
// line breaks shown too ("\n") so nothing it carries starts a line of its own, and no password shown.
std::string oneLineText(std::string_view text);

} // namespace quillan::foundation
