/*
 * Works on UTF-8 text whose indexes, lengths and ranges are counted in UTF-16 units, and converts
 * it between encodings, cases and escaped forms. Most functions walk the text through one decoder
 * or turn it into UTF-16, work there or in ICU, and turn the result back into UTF-8. Ill-formed
 * bytes become U+FFFD on that path, while the functions that decode outside data return nullopt,
 * and a bad index or range throws. Apart from constant tables and two character sets built on
 * first use, no state outlives a call.
 */
#include "platform/foundation/Text.h"

#include "platform/foundation/AddressPasswords.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Log.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace quillan::foundation {

namespace {

// Calls fn(codePoint, startByte, endByte) for each character; bad bytes read as U+FFFD.
template <class Fn> void forEachCodePoint(std::string_view text, Fn&& fn) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        // The macro moves i past one character or past the bad bytes it replaces, so the spans
        // given to fn follow each other without gaps and cover the whole text.
        std::int32_t start = i;
        UChar32 c;
        U8_NEXT_OR_FFFD(s, i, length, c);
        fn(static_cast<char32_t>(c), static_cast<std::size_t>(start), static_cast<std::size_t>(i));
    }
}

// A character above U+FFFF needs a surrogate pair in UTF-16, so U+1F600 counts as two units and
// U+00E9 as one.
std::size_t unitsOf(char32_t c) { return c > 0xFFFF ? 2 : 1; }

// Does not return, so a caller can use the index right after its check. The numbers in the message
// are UTF-16 units, not bytes.
[[noreturn]] void throwRange(const char* operation, std::size_t location, std::size_t length, std::size_t size) {
    throw Exception(kRangeException,
                    stringWithFormat("%s: range {%zu, %zu} out of bounds; string length %zu", operation,
                                     location, length, size));
}

// Turns "%XX" escapes into raw bytes and copies everything else, '+' included. What the bytes mean
// is left to the caller, which checks or decodes them; one broken escape fails the whole text.
std::optional<std::string> percentDecodeBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            // The run up to the next escape, at once.
            std::size_t next = text.find('%', i);
            if (next == std::string_view::npos) next = text.size();
            out.append(text.substr(i, next - i));
            // The loop's ++i then lands on the '%' or on the end. The run holds at least one
            // character, so next is above i and the subtraction cannot wrap.
            i = next - 1;
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt; // fewer than two characters follow
        int hi = hexDigitValue(text[i + 1]);
        int lo = hexDigitValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "%C3" hi is 12 and lo is 3, giving 12 * 16 + 3 = 195, the byte 0xC3.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

} // namespace

// Picks the shortest UTF-8 form by range: U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
// The value itself is not checked, so c must be a character up to U+10FFFF and no surrogate;
// fromUTF16 replaces lone surrogates before it calls this.
void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// ---- UTF-16 view ------------------------------------------------------------------------------

namespace {
// Characters that are no control yet change what a terminal shows around them: the marks and
// embeddings that reorder text (a title could show its words backwards, or an address another
// one), and the line and paragraph separators, which some terminals and viewers break lines at.
constexpr bool isLayoutControl(UChar32 c) {
    // The span from U+2028 takes in both separators and the embeddings and overrides up to U+202E;
    // the last span holds the isolates.
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Makes control and layout characters visible as backslash escapes and leaves other well-formed
// text as it is. Backslashes already in the text are not doubled, so the result is meant for
// showing and cannot be turned back reliably.
std::string escapingControls(std::string_view text, bool keepLineBreaks) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::uint8_t byte = s[i];
        if (byte >= 0x20 && byte < 0x7F) {
            // A run of printable ASCII, most of any text, goes over whole.
            std::int32_t end = i + 1;
            while (end < length && s[end] >= 0x20 && s[end] < 0x7F) ++end;
            out.append(text.data() + i, static_cast<std::size_t>(end - i));
            i = end;
            continue;
        }
        if (byte == '\n') {
            out += keepLineBreaks ? "\n" : "\\n";
            ++i;
            continue;
        }
        const std::int32_t start = i;
        UChar32 c;
        // U8_NEXT gives a negative c for ill-formed bytes. The branch for that has to come before
        // the test c < 0x20, which a negative value would pass too.
        U8_NEXT(s, i, length, c);
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c >= 0x80 && c <= 0x9F) || isLayoutControl(c)) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
        } else if (c < 0) {
            // Each byte of what is no UTF-8 is shown; the next may begin a character again.
            i = start + 1;
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            // Escape, 0x1B, comes out as \x1b, the same form a stray byte gets above.
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return out;
}
} // namespace

std::string escapingControlCharacters(std::string_view text) { return escapingControls(text, true); }

std::string oneLineText(std::string_view text) {
    // Masking would return an unchanged copy of text without "://", so the search spares that
    // copy.
    if (text.find("://") == std::string_view::npos) return escapingControls(text, false);
    return escapingControls(maskingAddressPasswords(text), false);
}

namespace {
constexpr std::string_view kSchemeSeparator = "://";
// Where an address's authority ends: where a browser ends it, or at a blank.
constexpr bool endsAuthority(char c) {
    // The range from '\t' to '\r' also takes in newline, vertical tab and form feed.
    return c == '/' || c == '?' || c == '#' || c == '\\' || c == ' ' || (c >= '\t' && c <= '\r');
}
} // namespace

std::size_t cutBeforeAnAddressAuthority(std::string_view text, std::size_t end) {
    end = std::min(end, text.size());
    // Just the part before the cut is searched, so a "://" that the cut itself splits does not
    // count.
    const std::size_t separator = text.substr(0, end).rfind(kSchemeSeparator);
    if (separator == std::string_view::npos) return end;
    const std::size_t authority = separator + kSchemeSeparator.size();
    for (std::size_t k = authority; k < end; ++k)
        if (endsAuthority(text[k])) return end;
    // No end of the authority was seen before the cut, which is also the case when the text itself
    // stops there.
    return authority;
}

std::string maskingAddressPasswords(std::string_view text) {
    std::size_t at = text.find(kSchemeSeparator);
    if (at == std::string_view::npos) return std::string(text);
    const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto inScheme = [&](char c) { return isLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; };
    std::string out;
    out.reserve(text.size());
    // How much of text is already in out or was masked. Text between passwords is copied in one
    // piece when the next one is found, and the remainder after the loop.
    std::size_t copied = 0;
    while (at != std::string_view::npos) {
        // A scheme ends right before "://": a letter, then letters, digits, '+', '-' or '.'.
        std::size_t scheme = at;
        while (scheme > 0 && inScheme(text[scheme - 1])) --scheme;
        while (scheme < at && !isLetter(text[scheme])) ++scheme;
        const std::size_t authority = at + kSchemeSeparator.size();
        std::size_t end = authority;
        while (end < text.size() && !endsAuthority(text[end])) ++end;
        const std::string_view host = text.substr(authority, end - authority);
        // The user information is what comes before the last '@' (a password may hold one), and
        // its password what follows its first ':'.
        const std::size_t userEnd = host.rfind('@');
        // Without an '@' the "not found" value is passed on as colon, so the test below fails and
        // a port, as in "host:80", is not taken for a password.
        const std::size_t colon = userEnd == std::string_view::npos ? userEnd : host.substr(0, userEnd).find(':');
        // An address with no scheme before "://" or with an empty password, as in "bob:@host",
        // stays as it is.
        if (scheme < at && colon != std::string_view::npos && colon + 1 < userEnd) {
            out.append(text, copied, authority + colon + 1 - copied).append("****");
            copied = authority + userEnd;
        }
        at = text.find(kSchemeSeparator, std::max(end, authority));
    }
    out.append(text.substr(copied));
    return out;
}

bool isValidUTF8(std::string_view text) {
    // Large bodies are mostly ASCII: 32 bytes at a time, then eight, pass while none has its high
    // bit (a whole document is checked before it is parsed).
    const char* data = text.data();
    std::size_t ascii = 0;
    for (; ascii + 32 <= text.size(); ascii += 32) {
        std::uint64_t words[4];
        // memcpy reads the words from any alignment and without breaking the aliasing rules, which
        // a pointer cast would not.
        std::memcpy(words, data + ascii, 32);
        if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) break;
    }
    for (; ascii + 8 <= text.size(); ascii += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + ascii, 8);
        if (word & 0x8080808080808080ull) break;
    }
    // The bytes skipped were all ASCII, so what is left begins at a character's start. The block
    // that stopped the loop was not skipped and is decoded below.
    text.remove_prefix(ascii);
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // The value is negative for truncated sequences, overlong forms and encoded surrogates
        // alike. Empty text never gets here and counts as valid.
        if (c < 0) return false;
    }
    return true;
}

std::u16string toUTF16(std::string_view text) {
    std::u16string out;
    // The byte count is enough room: a one-byte to three-byte character gives one unit, a
    // four-byte one gives two, and each U+FFFD stands for at least one bad byte.
    out.reserve(text.size());
    forEachCodePoint(text, [&](char32_t c, std::size_t, std::size_t) {
        if (c > 0xFFFF) {
            // U+1F600 is split into D83D and DE00.
            out += static_cast<char16_t>(U16_LEAD(c));
            out += static_cast<char16_t>(U16_TRAIL(c));
        } else {
            out += static_cast<char16_t>(c);
        }
    });
    return out;
}

// Joins surrogate pairs into one character and writes U+FFFD for a half without its partner, so
// the result is valid UTF-8 whatever units come in.
std::string fromUTF16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // The length test comes before the look at the next unit, so a lead surrogate at the very
        // end falls through to the replacement.
        if (U16_IS_LEAD(c) && i + 1 < text.size() && U16_IS_TRAIL(text[i + 1])) {
            c = U16_GET_SUPPLEMENTARY(c, text[i + 1]);
            ++i;
        } else if (U16_IS_SURROGATE(c)) {
            c = 0xFFFD;
        }
        appendUTF8(out, c);
    }
    return out;
}

// Counts the units toUTF16 would produce without building the string.
std::size_t utf16Length(std::string_view text) {
    std::size_t n = 0;
    forEachCodePoint(text, [&](char32_t c, std::size_t, std::size_t) { n += unitsOf(c); });
    return n;
}

// FNV-1a over the UTF-16 units, each fed low byte first whatever the machine's byte order, so a
// text hashes the same everywhere. Changing the constants, the unit width or the byte order
// changes every value. Empty text gives the starting value, which is -2128831035 as a signed
// number. Ill-formed bytes hash as U+FFFD, so texts that differ just in those can collide.
std::int32_t stableStringHash(std::string_view text) {
    std::uint32_t hash = 2166136261u;
    auto mix = [&](std::uint8_t byte) {
        hash ^= byte;
        hash *= 16777619u;
    };
    auto unit = [&](char16_t u) {
        mix(static_cast<std::uint8_t>(u & 0xFF));
        mix(static_cast<std::uint8_t>(u >> 8));
    };
    forEachCodePoint(text, [&](char32_t c, std::size_t, std::size_t) {
        if (c > 0xFFFF) {
            unit(static_cast<char16_t>(U16_LEAD(c)));
            unit(static_cast<char16_t>(U16_TRAIL(c)));
        } else {
            unit(static_cast<char16_t>(c));
        }
    });
    return static_cast<std::int32_t>(hash);
}

// Converts the whole text on each call, so a loop over indexes is cheaper on one toUTF16 result.
// The unit returned may be half of a surrogate pair.
char16_t characterAtIndex(std::string_view text, std::size_t index) {
    std::u16string units = toUTF16(text);
    if (index >= units.size()) throwRange("characterAtIndex", index, 1, units.size());
    return units[index];
}

std::string substringWithRange(std::string_view text, Range range) {
    std::u16string units = toUTF16(text);
    // Subtracting from the size avoids location + length, which could wrap around for a huge
    // length and slip through. A location equal to the size is allowed with length 0 and gives an
    // empty string.
    if (range.location > units.size() || range.length > units.size() - range.location)
        throwRange("substringWithRange", range.location, range.length, units.size());
    // A range that splits a surrogate pair leaves a lone half, which fromUTF16 turns into U+FFFD.
    return fromUTF16(std::u16string_view(units).substr(range.location, range.length));
}

std::string substringFromIndex(std::string_view text, std::size_t index) {
    std::size_t length = utf16Length(text);
    // Checked here because length - index below would wrap around for an index past the end.
    if (index > length) throwRange("substringFromIndex", index, 0, length);
    return substringWithRange(text, Range{index, length - index});
}

std::string substringToIndex(std::string_view text, std::size_t index) {
    // The bounds check is left to substringWithRange, so an error carries that function's name.
    return substringWithRange(text, Range{0, index});
}

// Gives the first character start at or after the index. An index inside a surrogate pair moves on
// to the next character: in U+1F600 followed by "a", index 1 gives byte 4. An index at or past the
// end gives the text's size instead of throwing.
std::size_t byteOffsetOfUTF16Index(std::string_view text, std::size_t index) {
    std::size_t units = 0;
    std::size_t result = text.size();
    bool done = false;
    forEachCodePoint(text, [&](char32_t c, std::size_t start, std::size_t) {
        // forEachCodePoint has no way to stop early, so the remaining characters are passed over.
        if (done) return;
        if (units >= index) {
            result = start;
            done = true;
            return;
        }
        units += unitsOf(c);
    });
    return result;
}

std::size_t utf16IndexOfByteOffset(std::string_view text, std::size_t byteOffset) {
    std::size_t units = 0;
    forEachCodePoint(text, [&](char32_t c, std::size_t start, std::size_t) {
        // A character that starts before the offset counts whole, so an offset in the middle of a
        // character gives the index after it.
        if (start < byteOffset) units += unitsOf(c);
    });
    return units;
}

// Finds the first match and returns it in UTF-16 units, not bytes. An empty needle, a needle
// longer than the haystack and no match all give a default Range.
Range rangeOfString(std::string_view haystack, std::string_view needle, bool caseInsensitive) {
    std::u16string h = toUTF16(haystack);
    std::u16string n = toUTF16(needle);
    if (n.empty() || n.size() > h.size()) return Range{};
    // Folding unit by unit leaves surrogate halves alone, so letters above U+FFFF match just in
    // the same case, and U+00DF does not match "ss".
    if (caseInsensitive) {
        // Simple (one-to-one) folding keeps indexes aligned with the original text.
        for (auto& u : h) u = static_cast<char16_t>(u_foldCase(u, U_FOLD_CASE_DEFAULT));
        for (auto& u : n) u = static_cast<char16_t>(u_foldCase(u, U_FOLD_CASE_DEFAULT));
    }
    std::size_t at = h.find(n);
    if (at == std::u16string::npos) return Range{};
    return Range{at, n.size()};
}

// ---- Character sets ---------------------------------------------------------------------------

CharacterSet CharacterSet::fromCharacters(std::string_view utf8) {
    // ASCII members go into a bit set and the others into a sorted list behind beyond_. With no
    // others beyond_ stays empty, which contains reads as "not a member".
    CharacterSet set;
    std::vector<char32_t> others;
    forEachCodePoint(utf8, [&](char32_t c, std::size_t, std::size_t) {
        if (c < 128) set.ascii_.set(c);
        else others.push_back(c);
    });
    if (!others.empty()) {
        std::sort(others.begin(), others.end());
        // The list is captured by value, so the set and its copies do not depend on this call's
        // locals.
        set.beyond_ = [others](char32_t c) { return std::binary_search(others.begin(), others.end(), c); };
    }
    return set;
}

CharacterSet CharacterSet::alphanumeric() {
    CharacterSet set = fromCharacters("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    // contains asks beyond_ just for characters from 128 up, so the ASCII members have to come
    // from the literal above. Beyond ASCII, letters, marks and numbers belong by their Unicode
    // category.
    set.beyond_ = [](char32_t c) {
        auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
        return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
    };
    return set;
}

CharacterSet CharacterSet::whitespace() {
    CharacterSet set = fromCharacters(" \t");
    // The category takes in the no-break space U+00A0; line breaks are not in this set.
    set.beyond_ = [](char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; };
    return set;
}

CharacterSet CharacterSet::whitespaceAndNewline() {
    CharacterSet set = fromCharacters(" \t\n\v\f\r");
    set.beyond_ = [](char32_t c) {
        // U+0085 is a control character by category, not a separator, so it needs its own test.
        return c == 0x85 || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_Z_MASK) != 0;
    };
    return set;
}

CharacterSet CharacterSet::newline() {
    CharacterSet set = fromCharacters("\n\v\f\r");
    set.beyond_ = [](char32_t c) { return c == 0x85 || c == 0x2028 || c == 0x2029; };
    return set;
}

namespace {
constexpr const char* kUnreserved = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~";
constexpr const char* kSubDelims = "!$&'()*+,;=";
} // namespace

CharacterSet CharacterSet::urlUnreserved() { return fromCharacters(kUnreserved); }
CharacterSet CharacterSet::urlQueryAllowed() {
    // '#' and '%' are left out, so both get escaped. '&', '=' and '+' are in, so they stay as they
    // are even inside a single parameter's value.
    return fromCharacters(std::string(kUnreserved) + kSubDelims + ":@/?");
}
CharacterSet CharacterSet::urlFragmentAllowed() { return urlQueryAllowed(); }
// Without '?', which would begin the query.
CharacterSet CharacterSet::urlPathAllowed() { return fromCharacters(std::string(kUnreserved) + kSubDelims + ":@/"); }
// The brackets are there for IPv6 addresses.
CharacterSet CharacterSet::urlHostAllowed() { return fromCharacters(std::string(kUnreserved) + kSubDelims + ":[]"); }
// ':' and '@' are left out because they end the user name and the user information.
CharacterSet CharacterSet::urlUserAllowed() { return fromCharacters(std::string(kUnreserved) + kSubDelims); }
CharacterSet CharacterSet::urlPasswordAllowed() { return urlUserAllowed(); }
CharacterSet CharacterSet::urlLegal() {
    // '#' is in, but '%' and the square brackets are not.
    return fromCharacters("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$&'()*+,-./:;=?@_~");
}

bool CharacterSet::contains(char32_t c) const {
    // The split at 128 must stay the same as in fromCharacters, or members would be looked up in
    // the half that does not hold them.
    if (c < 128) return ascii_.test(c);
    return beyond_ ? beyond_(c) : false;
}

CharacterSet CharacterSet::inverted() const {
    CharacterSet set;
    set.ascii_ = ~ascii_;
    auto beyond = beyond_;
    // A set with no beyond_ inverts to one holding every character beyond ASCII. The function is
    // captured as a copy, not through this, so the result may outlive its source.
    set.beyond_ = [beyond](char32_t c) { return !(beyond && beyond(c)); };
    return set;
}

CharacterSet CharacterSet::unionWith(const CharacterSet& other) const {
    CharacterSet set;
    set.ascii_ = ascii_ | other.ascii_;
    // When neither set reaches beyond ASCII, the union stays without a function too.
    if (beyond_ || other.beyond_) {
        auto a = beyond_;
        auto b = other.beyond_;
        set.beyond_ = [a, b](char32_t c) { return (a && a(c)) || (b && b(c)); };
    }
    return set;
}

CharacterSet CharacterSet::removing(std::string_view utf8) const {
    CharacterSet removed = fromCharacters(utf8);
    CharacterSet set;
    set.ascii_ = ascii_ & ~removed.ascii_;
    // Without a beyond_ there is nothing outside ASCII to remove; inside the branch a is known to
    // be set, so it is called without a test.
    if (beyond_) {
        auto a = beyond_;
        auto r = removed.beyond_;
        set.beyond_ = [a, r](char32_t c) { return a(c) && !(r && r(c)); };
    }
    return set;
}

// ---- Percent escapes --------------------------------------------------------------------------

std::string addingPercentEncoding(std::string_view text, const CharacterSet& allowed) {
    static const char* hex = "0123456789ABCDEF";
    const auto kept = [&](char ch) {
        const auto byte = static_cast<std::uint8_t>(ch);
        // Bytes from 128 up are escaped even when the set holds their character, so U+00E9 becomes
        // "%C3%A9".
        return byte < 128 && allowed.contains(byte);
    };
    // The size is counted first and the text written in place: appending a byte at a time cost a
    // page's 2 MiB address in another script a tenth of a second.
    std::size_t size = text.size();
    // An escape is two bytes longer than the byte it replaces: "a b" with the blank escaped needs
    // 3 + 2 = 5, "a%20b". The writing loop asks the same kept, so it fills out exactly.
    for (char ch : text) size += kept(ch) ? 0 : 2;
    std::string out(size, '\0');
    char* at = out.data();
    for (char ch : text) {
        if (kept(ch)) {
            *at++ = ch;
        } else {
            const auto byte = static_cast<std::uint8_t>(ch);
            *at++ = '%';
            *at++ = hex[byte >> 4];
            *at++ = hex[byte & 0xF];
        }
    }
    return out;
}

std::optional<std::string> removingPercentEncoding(std::string_view text) {
    auto bytes = percentDecodeBytes(text);
    // The check comes after decoding because escapes can produce bytes that are no UTF-8: "%FF"
    // gives nullopt.
    if (!bytes || !isValidUTF8(*bytes)) return std::nullopt;
    return bytes;
}

// ---- String encodings -------------------------------------------------------------------------

namespace {

// One row ties an encoding's number to the name shown to callers and the name ICU opens. Lookups
// take the first row that matches, so the order of the table matters if two rows ever share a
// number, name or converter.
struct EncodingEntry {
    StringEncoding encoding;
    const char* iana;
    const char* converter; // ICU converter name
};

// The encodings the program can name. Numbers above 0x80000000 are the platform's numbers for
// encodings it only knows through its lower-level string layer.
constexpr EncodingEntry kEncodings[] = {
    {kASCIIStringEncoding, "us-ascii", "US-ASCII"},
    {kJapaneseEUCStringEncoding, "euc-jp", "EUC-JP"},
    {kUTF8StringEncoding, "utf-8", "UTF-8"},
    {kISOLatin1StringEncoding, "iso-8859-1", "ISO-8859-1"},
    {kShiftJISStringEncoding, "shift_jis", "Shift_JIS"},
    {kISOLatin2StringEncoding, "iso-8859-2", "ISO-8859-2"},
    {kUnicodeStringEncoding, "utf-16", "UTF-16"},
    {kWindowsCP1251StringEncoding, "windows-1251", "windows-1251"},
    {kWindowsCP1252StringEncoding, "windows-1252", "windows-1252"},
    {kWindowsCP1253StringEncoding, "windows-1253", "windows-1253"},
    {kWindowsCP1254StringEncoding, "windows-1254", "windows-1254"},
    {kWindowsCP1250StringEncoding, "windows-1250", "windows-1250"},
    {kISO2022JPStringEncoding, "iso-2022-jp", "ISO-2022-JP"},
    {kMacOSRomanStringEncoding, "macintosh", "macintosh"},
    {kUTF16BigEndianStringEncoding, "utf-16be", "UTF-16BE"},
    {kUTF16LittleEndianStringEncoding, "utf-16le", "UTF-16LE"},
    {kUTF32StringEncoding, "utf-32", "UTF-32"},
    {kUTF32BigEndianStringEncoding, "utf-32be", "UTF-32BE"},
    {kUTF32LittleEndianStringEncoding, "utf-32le", "UTF-32LE"},
    {0x80000203, "iso-8859-3", "ISO-8859-3"},
    {0x80000204, "iso-8859-4", "ISO-8859-4"},
    {0x80000205, "iso-8859-5", "ISO-8859-5"},
    {0x80000206, "iso-8859-6", "ISO-8859-6"},
    {0x80000207, "iso-8859-7", "ISO-8859-7"},
    {0x80000208, "iso-8859-8", "ISO-8859-8"},
    {0x80000209, "iso-8859-9", "ISO-8859-9"},
    {0x8000020A, "iso-8859-10", "ISO-8859-10"},
    {0x8000020D, "iso-8859-13", "ISO-8859-13"},
    {0x8000020E, "iso-8859-14", "ISO-8859-14"},
    {0x8000020F, "iso-8859-15", "ISO-8859-15"},
    {0x80000505, "windows-1255", "windows-1255"},
    {0x80000506, "windows-1256", "windows-1256"},
    {0x80000507, "windows-1257", "windows-1257"},
    {0x80000508, "windows-1258", "windows-1258"},
    {0x80000930, "gb2312", "GB2312"},
    {0x80000631, "gbk", "GBK"},
    {0x80000632, "gb18030", "GB18030"},
    {0x80000A03, "big5", "Big5"},
    {0x80000940, "euc-kr", "EUC-KR"},
    {0x80000A02, "koi8-r", "KOI8-R"},
    {0x80000A08, "koi8-u", "KOI8-U"},
};

// The pointer leads into the constant table, so it stays valid; nullptr means the number is not
// listed.
const EncodingEntry* entryOf(StringEncoding encoding) {
    for (const auto& e : kEncodings)
        if (e.encoding == encoding) return &e;
    return nullptr;
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Gives an owned converter or null, so callers just test the pointer. ICU's warnings do not count
// as failure.
Converter openConverter(const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    Converter c(ucnv_open(name, &status));
    if (U_FAILURE(status)) return nullptr;
    return c;
}

// The encodings in which a leading U+FEFF is taken for a byte order mark and dropped after
// decoding.
bool isUnicodeFamily(StringEncoding e) {
    return e == kUTF8StringEncoding || e == kUnicodeStringEncoding || e == kUTF16BigEndianStringEncoding ||
           e == kUTF16LittleEndianStringEncoding || e == kUTF32StringEncoding ||
           e == kUTF32BigEndianStringEncoding || e == kUTF32LittleEndianStringEncoding;
}

} // namespace

std::string ianaCharsetNameOfStringEncoding(StringEncoding encoding) {
    const EncodingEntry* e = entryOf(encoding);
    return e ? e->iana : "";
}

// Tries the table's own names first, ignoring case and surrounding blanks, then ICU's aliases:
// "latin1" is not in the table, but opens the same converter as "iso-8859-1". The alias path opens
// converters row by row, so it costs far more than a direct match.
StringEncoding stringEncodingOfIANACharsetName(std::string_view name) {
    std::string wanted = trimWhitespaceAndNewlines(name);
    if (wanted.empty()) return kInvalidStringEncoding;
    for (const auto& e : kEncodings)
        if (equalsIgnoringCase(wanted, e.iana)) return e.encoding;
    // An alias: compare the converters ICU resolves both names to.
    Converter given = openConverter(wanted.c_str());
    if (!given) return kInvalidStringEncoding;
    UErrorCode status = U_ZERO_ERROR;
    std::string givenName = ucnv_getName(given.get(), &status);
    if (U_FAILURE(status)) return kInvalidStringEncoding;
    for (const auto& e : kEncodings) {
        Converter known = openConverter(e.converter);
        if (!known) continue;
        // ICU calls do nothing when the status already holds a failure, so one bad row would
        // otherwise spoil the rows after it.
        status = U_ZERO_ERROR;
        const char* knownName = ucnv_getName(known.get(), &status);
        if (U_SUCCESS(status) && givenName == knownName) return e.encoding;
    }
    return kInvalidStringEncoding;
}

std::optional<std::string> stringFromBytes(const std::uint8_t* bytes, std::size_t size, StringEncoding encoding) {
    // Keeps size * 2 + 16, the buffer length below, within a 32-bit signed integer: the largest
    // size let through, 1073741807, needs 2147483630.
    if (size > static_cast<std::size_t>(INT32_MAX / 2 - 16)) return std::nullopt;
    std::string_view raw(reinterpret_cast<const char*>(bytes), size);
    if (encoding == kUTF8StringEncoding) {
        if (!isValidUTF8(raw)) return std::nullopt;
        // One leading mark is dropped; a second one would stay as text.
        if (raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
        return std::string(raw);
    }
    const EncodingEntry* e = entryOf(encoding);
    if (!e) return std::nullopt;
    Converter conv = openConverter(e->converter);
    if (!conv) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // ICU would by default put a substitute for bytes it cannot decode; stopping makes the whole
    // conversion fail instead.
    ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::u16string units(size * 2 + 16, u'\0');
    status = U_ZERO_ERROR;
    std::int32_t n = ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(units.data()),
                                   static_cast<std::int32_t>(units.size()), raw.data(),
                                   static_cast<std::int32_t>(raw.size()), &status);
    // A buffer too small for the result also counts as a failure here, so text is not returned cut
    // off.
    if (U_FAILURE(status)) return std::nullopt;
    units.resize(static_cast<std::size_t>(n));
    // In other encodings a leading U+FEFF is kept as part of the text.
    if (isUnicodeFamily(encoding) && !units.empty() && units[0] == 0xFEFF) units.erase(0, 1);
    return fromUTF16(units);
}

std::optional<std::string> stringFromData(const Data& data, StringEncoding encoding) {
    return stringFromBytes(data.data(), data.size(), encoding);
}

std::optional<Data> dataFromString(std::string_view text, StringEncoding encoding, bool allowLossy) {
    // Valid UTF-8 is copied without conversion. Ill-formed text goes on through UTF-16, where its
    // bad bytes become U+FFFD, even when allowLossy is false.
    if (encoding == kUTF8StringEncoding && isValidUTF8(text)) return Data(text.begin(), text.end());
    const EncodingEntry* e = entryOf(encoding);
    if (!e) return std::nullopt;
    // The BOM-carrying Unicode encodings write a mark and then little-endian units, as the
    // platform does on little-endian hardware.
    Data out;
    const char* converterName = e->converter;
    if (encoding == kUnicodeStringEncoding) {
        out = {0xFF, 0xFE};
        // This converter writes no mark of its own, so the one put in out stays the sole one: "A"
        // gives FF FE 41 00.
        converterName = "UTF-16LE";
    } else if (encoding == kUTF32StringEncoding) {
        out = {0xFF, 0xFE, 0x00, 0x00};
        converterName = "UTF-32LE";
    }
    Converter conv = openConverter(converterName);
    if (!conv) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // For example, U+20AC does not exist in ISO-8859-1: with allowLossy it becomes '?', without it
    // the whole conversion fails.
    if (allowLossy) {
        ucnv_setSubstChars(conv.get(), "?", 1, &status);
        ucnv_setFromUCallBack(conv.get(), UCNV_FROM_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
    } else {
        ucnv_setFromUCallBack(conv.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    std::u16string units = toUTF16(text);
    // Leaves room for several bytes a unit in the 32-bit capacity below: at four bytes a unit the
    // longest text needs about 1.07 billion.
    if (units.size() > static_cast<std::size_t>(INT32_MAX / 8)) return std::nullopt;
    auto length = static_cast<std::int32_t>(units.size());
    std::int32_t capacity = UCNV_GET_MAX_BYTES_FOR_STRING(length, ucnv_getMaxCharSize(conv.get())) + 16;
    std::string bytes(static_cast<std::size_t>(capacity), '\0');
    status = U_ZERO_ERROR;
    std::int32_t n = ucnv_fromUChars(conv.get(), bytes.data(), capacity,
                                     reinterpret_cast<const UChar*>(units.data()), length, &status);
    if (U_FAILURE(status)) return std::nullopt;
    // Just the n bytes written are taken from the larger buffer, after any mark already in out.
    out.insert(out.end(), bytes.begin(), bytes.begin() + n);
    return out;
}

// The encoding applies to the bytes after the escapes are undone: "%E9" read as ISO-8859-1 gives
// U+00E9, but as UTF-8 it gives nullopt. Characters that were not escaped are read in that
// encoding too.
std::optional<std::string> replacingPercentEscapes(std::string_view text, StringEncoding encoding) {
    auto bytes = percentDecodeBytes(text);
    if (!bytes) return std::nullopt;
    if (encoding == kUTF8StringEncoding) {
        // What stringFromBytes makes of UTF-8, in place of a second copy.
        if (bytes->size() > static_cast<std::size_t>(INT32_MAX / 2 - 16) || !isValidUTF8(*bytes)) return std::nullopt;
        if (bytes->compare(0, 3, "\xEF\xBB\xBF") == 0) bytes->erase(0, 3);
        return bytes;
    }
    return stringFromBytes(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size(), encoding);
}

// ---- Trimming, case, splitting -----------------------------------------------------------------

std::string trimmingCharacters(std::string_view text, const CharacterSet& set) {
    // begin at the text's size means that no character to keep was found yet. One forward pass
    // then notes where the first kept character starts and the last one ends: " a b " gives 1 and
    // 4, so the blank inside stays.
    std::size_t begin = text.size();
    std::size_t end = 0;
    forEachCodePoint(text, [&](char32_t c, std::size_t start, std::size_t stop) {
        if (set.contains(c)) return;
        if (begin == text.size()) begin = start;
        end = stop;
    });
    // Holds for empty text and for text made up wholly of characters in the set.
    if (begin >= end) return "";
    // The original bytes are copied, so ill-formed ones inside survive although the set was asked
    // about U+FFFD.
    return std::string(text.substr(begin, end - begin));
}

// The sets are made once: making one for each text took a reader of many short pieces (a bridge
// message's arguments) more than the trimming.
std::string trimWhitespace(std::string_view text) {
    // C++ runs a local static's initialization once even when threads arrive together, and the set
    // is constant afterwards.
    static const CharacterSet set = CharacterSet::whitespace();
    return trimmingCharacters(text, set);
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
    static const CharacterSet set = CharacterSet::whitespaceAndNewline();
    return trimmingCharacters(text, set);
}

// Compares with full case folding, independent of language, so U+00DF equals "ss". There is no
// normalization: a letter with its accent built in differs from the letter followed by a combining
// accent.
int caseInsensitiveCompare(std::string_view a, std::string_view b) {
    std::u16string ua = toUTF16(a);
    std::u16string ub = toUTF16(b);
    UErrorCode status = U_ZERO_ERROR;
    int r = u_strCaseCompare(reinterpret_cast<const UChar*>(ua.data()), static_cast<std::int32_t>(ua.size()),
                             reinterpret_cast<const UChar*>(ub.data()), static_cast<std::int32_t>(ub.size()),
                             U_FOLD_CASE_DEFAULT, &status);
    // The fallback compares the units with their case, and its result may be other than -1, 0 or
    // 1, so callers should look at the sign alone.
    if (U_FAILURE(status)) return ua.compare(ub);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) { return caseInsensitiveCompare(a, b) == 0; }

// Gives -1 for anything that is no hex digit; callers must test for that before combining two
// digits.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string asciiLowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = asciiLower(c);
    return out;
}

bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

// Returns a view into the caller's text without copying, so the text must outlive the result. Just
// the four blanks listed are trimmed, not Unicode spaces.
std::string_view asciiTrim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

namespace {
template <class Mapper> std::string mapCase(std::string_view text, Mapper mapper) {
    std::u16string src = toUTF16(text);
    // Changing case can lengthen text, but by no more than three units for one: U+0390 in upper
    // case takes three.
    std::u16string dest(src.size() * 3 + 8, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale name picks ICU's language-neutral rules, so "i" becomes "I" even where the
    // user's language is Turkish.
    std::int32_t n = mapper(reinterpret_cast<UChar*>(dest.data()), static_cast<std::int32_t>(dest.size()),
                            reinterpret_cast<const UChar*>(src.data()), static_cast<std::int32_t>(src.size()), "",
                            &status);
    // On failure the text comes back with its case unchanged, and the caller gets no sign of it.
    if (U_FAILURE(status)) return std::string(text);
    dest.resize(static_cast<std::size_t>(n));
    return fromUTF16(dest);
}
} // namespace

std::string lowercaseString(std::string_view text) { return mapCase(text, u_strToLower); }
std::string uppercaseString(std::string_view text) { return mapCase(text, u_strToUpper); }
std::string caseFolded(std::string_view text) {
    // u_strFoldCase takes options where the other mappers take a locale, so the lambda gives it
    // the shape mapCase calls and ignores the locale.
    return mapCase(text, [](UChar* dest, std::int32_t capacity, const UChar* src, std::int32_t length, const char*,
                            UErrorCode* status) { return u_strFoldCase(dest, capacity, src, length, U_FOLD_CASE_DEFAULT, status); });
}

// substr stops at the text's end, so a text shorter than the prefix compares unequal instead of
// failing.
bool hasPrefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool hasSuffix(std::string_view text, std::string_view suffix) {
    // The size test has to come first: for a longer suffix the subtraction would wrap around and
    // substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Gives one part more than there are separators and keeps empty ones: "a,,b" gives "a", "" and
// "b", and empty text gives one empty part.
std::vector<std::string> componentsSeparatedByString(std::string_view text, std::string_view separator) {
    std::vector<std::string> parts;
    // An empty separator is found at every position without moving start on, so the loop below
    // would not end.
    if (separator.empty()) {
        parts.emplace_back(text);
        return parts;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

std::string componentsJoinedByString(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The separator goes before each part but the first, so no parts give an empty string and
        // splitting then joining with the same separator restores the text.
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

std::string replacingOccurrences(std::string_view text, std::string_view target, std::string_view replacement) {
    if (target.empty()) return std::string(text);
    // Matches are taken from left to right without overlap, and the replacement is not searched
    // again: "aaa" with "aa" replaced by "b" gives "ba".
    return componentsJoinedByString(componentsSeparatedByString(text, target), replacement);
}

std::string withThousands(std::uint64_t count) {
    const std::string digits = std::to_string(count);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where the digits left are a multiple of three: 1234567 gets one before i =
        // 1 and i = 4, giving 1,234,567. Testing i keeps 123456 from starting with one.
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

} // namespace quillan::foundation
