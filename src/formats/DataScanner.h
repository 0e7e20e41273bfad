#pragma once
// DataScanner: a cursor over one immutable byte buffer, with the token-level operations the JSON
// reader is built from. Every read is bounds-checked: at the end of the data the single-byte
// operations see kEndOfData, which matches no token, and nothing advances.

#include "platform/foundation/Value.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quillan::formats {

// A set of byte values; the byte scanner tests each byte as a character code.
class CharacterSet {
public:
    CharacterSet() { members_.fill(false); }
    static CharacterSet characterSetWithCharactersInString(std::string_view characters);
    bool characterIsMember(std::uint8_t byte) const { return members_[byte]; }
    void addCharactersInString(std::string_view characters);

private:
    std::array<bool, 256> members_;
};

class DataScanner {
public:
    // What the single-byte readers answer at the end of the data.
    static constexpr int kEndOfData = -1;

    DataScanner();
    explicit DataScanner(foundation::Data data);
    virtual ~DataScanner();
    DataScanner(const DataScanner&) = delete;
    DataScanner& operator=(const DataScanner&) = delete;

    static std::shared_ptr<DataScanner> scannerWithData(foundation::Data data);

    // The buffer scanned. The scanner shares ownership; setting the same buffer again does
    // nothing, setting another one puts the cursor at its start.
    const foundation::Data& data() const { return *data_; }
    virtual void setData(std::shared_ptr<const foundation::Data> data);
    void setData(foundation::Data data);

    std::size_t scanLocation() const { return static_cast<std::size_t>(current_ - start_); }
    // Clamped to the length, so the cursor never points past the data.
    void setScanLocation(std::size_t location);
    std::size_t length() const { return static_cast<std::size_t>(end_ - start_); }
    bool isAtEnd() const { return current_ >= end_; }

    // Bytes that may form a number ("0123456789eE-." at first).
    const CharacterSet& doubleCharacters() const { return doubleCharacters_; }
    void setDoubleCharacters(const CharacterSet& set) {
        doubleCharacters_ = set;
        standardDoubleCharacters_ = false;
    }

    // The byte at the cursor, or kEndOfData.
    int currentCharacter() const { return current_ < end_ ? *current_ : kEndOfData; }
    // The byte at the cursor, advancing one; kEndOfData (not advancing) at the end.
    int scanCharacter() { return current_ < end_ ? *current_++ : kEndOfData; }
    // Advances one when the byte at the cursor is `character`.
    bool scanCharacter(char character) {
        if (current_ < end_ && *current_ == static_cast<std::uint8_t>(character)) {
            ++current_;
            return true;
        }
        return false;
    }
    // Advances past `text` when the data continues with exactly those bytes.
    bool scanUTF8String(const char* text, std::string* into = nullptr);
    bool scanString(std::string_view text, std::string* into = nullptr);
    // The longest run of bytes in (or not in) the set; false for an empty run. Runs are handed
    // back only when they are valid UTF-8 (else `into` is cleared), as the platform's decoding
    // gives nothing for broken text.
    bool scanCharactersFromSet(const CharacterSet& set, std::string* into = nullptr);
    bool scanUpToCharactersFromSet(const CharacterSet& set, std::string* into = nullptr);
    // Moves to the next occurrence of `text`; false (not moving) when there is none.
    bool scanUpToString(std::string_view text, std::string* into = nullptr);
    // The run of doubleCharacters converted by leading-prefix decimal reading (independent of
    // the process locale); false for an empty run.
    bool scanNumber(double* number);
    // Space, tab, line feed, vertical tab, form feed, carriage return.
    [[gnu::always_inline]] void skipWhitespace() {
        // Every white-space byte is at most ' ': most calls end on their first comparison.
        while (current_ < end_ && *current_ <= ' ' && isWhitespace(*current_)) ++current_;
    }
    std::string remainingString() const;

    // C and C++ style comments (not part of the JSON grammar). The C-style scanner throws
    // foundation::Exception on an unterminated or nested comment.
    bool scanCStyleComment(std::string* comment = nullptr);
    bool scanCPlusPlusStyleComment(std::string* comment = nullptr);

protected:
    static bool isWhitespace(std::uint8_t c) {
        return c == ' ' || (c >= '\t' && c <= '\r');
    }
    // Gives `run` in `into` when it is valid UTF-8, else clears `into`.
    static void giveRun(const std::uint8_t* begin, const std::uint8_t* end, std::string* into);

    std::shared_ptr<const foundation::Data> data_;
    const std::uint8_t* start_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    const std::uint8_t* current_ = nullptr;
    CharacterSet doubleCharacters_;
    // Still the set the scanner started with, so a number reader may rely on which bytes it holds.
    bool standardDoubleCharacters_ = true;
};

// The line breaks a C++ style comment ends at: U+000A, U+000C, U+000D, U+0085, U+2028, U+2029
// (the last three matched as their UTF-8 sequences).
namespace NSCharacterSet_Extensions {
std::u32string_view linebreaksCharacterSet();
}

// UTF-8 validation shared by the reader and the writer: the length of the well-formed sequence
// at `p` (1 to 4), or 0 when it is malformed, truncated, overlong or an encoded surrogate.
inline std::size_t utf8SequenceLength(const std::uint8_t* p, const std::uint8_t* end) {
    const std::uint8_t c = p[0];
    if (c < 0x80) return 1;
    auto cont = [p, end](std::size_t i, std::uint8_t lo = 0x80, std::uint8_t hi = 0xBF) {
        return p + i < end && p[i] >= lo && p[i] <= hi;
    };
    if (c < 0xC2) return 0;
    if (c <= 0xDF) return cont(1) ? 2 : 0;
    if (c <= 0xEF) {
        if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
        if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0; // no encoded surrogates
        return cont(1) && cont(2) ? 3 : 0;
    }
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}
bool isValidUTF8(const std::uint8_t* p, const std::uint8_t* end);

// Writes `cp` as UTF-8 at `to` (room for four bytes) and answers the number of bytes written.
inline std::size_t encodeUTF8(char* to, char32_t cp) {
    if (cp < 0x80) {
        to[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        to[0] = static_cast<char>(0xC0 | (cp >> 6));
        to[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        to[0] = static_cast<char>(0xE0 | (cp >> 12));
        to[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        to[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    to[0] = static_cast<char>(0xF0 | (cp >> 18));
    to[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    to[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    to[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

} // namespace quillan::formats
