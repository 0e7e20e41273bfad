// The old-style (OpenStep) text form of property lists and its strings-file variant:
//
//   { key = value; "quoted key" = ( item, "item", <0fbd 7777> ); }
//   "greeting" = "Hello";          (a strings file: pairs without the outer braces)
//
// Every scalar is a string (the form has no numbers, booleans or dates); data is hex between
// angle brackets. The reader is recursive descent with a depth limit and never trusts a length;
// what it decodes is counted against the text's allowance (PropertyList::kDecodedBytes), each
// container and its places as they are met: "({},{},{})" spends far more than its bytes.

#include "platform/foundation/PropertyList.h"

#include "platform/foundation/DecodedSize.h"
#include "platform/foundation/PropertyListXML.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Text.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quillan::foundation {

namespace {

// The reason goes both into the text for the user and, alone, under kPropertyListReasonKey.
Error propertyListCorruptError(const std::string& why) {
    Error error = Error::withDescription(kCocoaErrorDomain, kPropertyListReadCorruptError,
                                         "The data couldn’t be read because it isn’t in the correct format. (" + why +
                                             ")");
    error.userInfo.set(kPropertyListReasonKey, why);
    return error;
}

bool unquotedCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '/' || c == ':' || c == '.' || c == '-';
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Recursive descent over one text, with pos_ as the only cursor. A method that fails sets error_,
// returns nullopt and leaves pos_ near the trouble, from which failed() works out the line number.
// The text is only viewed, so it must outlive the Reader.
class Reader {
public:
    Reader(std::string_view text, std::uint64_t allowed) : text_(text), budget_(allowed) {}

    // Reads one value and decides afterwards which form the text has. A string followed by '=' or
    // ';' was really the first key of a strings file, so reading starts again from there as pairs;
    // anything else left over is an error.
    std::optional<Value> readDocument(std::string* why) {
        skipBlanks();
        if (unterminatedComment_) {
            error_ = "unterminated comment";
            return failed(why);
        }
        if (atEnd()) return Value(Dictionary()); // an empty strings file
        std::size_t start = pos_;
        // Kept for the restart below, which would otherwise charge the first key twice.
        const decoded::Budget unspent = budget_;
        if (!spend(decoded::kValue)) return failed(why);
        auto value = readValue(0);
        if (!value) return failed(why);
        skipBlanks();
        // For "a" = "b"; the first read gives the string "a" and stops at '=', so pos_ goes back
        // to the opening quote. A dictionary, array or data cannot be a key and falls through to
        // the error.
        if (!atEnd() && (peek() == '=' || peek() == ';') && value->isString()) {
            // Pairs at the top level: a strings file.
            pos_ = start;
            budget_ = unspent;
            if (!spend(decoded::kValue + decoded::kDictionary)) return failed(why);
            auto dictionary = readPairs(0, /*braced*/ false);
            if (!dictionary) return failed(why);
            return Value(std::move(*dictionary));
        }
        if (!atEnd()) {
            error_ = "unexpected text after the property list";
            return failed(why);
        }
        return value;
    }

private:
    std::optional<Value> failed(std::string* why) {
        if (!why) return std::nullopt;
        // Lines end at "\n", "\r\n" or a lone "\r".
        std::size_t line = 1;
        for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i)
            if (text_[i] == '\n' || (text_[i] == '\r' && (i + 1 == text_.size() || text_[i + 1] != '\n'))) ++line;
        *why = "line " + std::to_string(line) + ": " + error_;
        return std::nullopt;
    }

    // Containers and their places are charged before they are filled, so a text past its allowance
    // stops before it grows further.
    bool spend(std::uint64_t bytes) {
        if (budget_.spend(bytes)) return true;
        error_ = budget_.why();
        return false;
    }

    bool atEnd() const { return pos_ >= text_.size(); }
    // Needs atEnd() to be false; callers test it first.
    char peek() const { return text_[pos_]; }

    // Blanks, "//" line comments and "/* */" block comments.
    void skipBlanks() {
        // Loops because blanks and comments may follow each other in any mix. A single '/' is no
        // comment and is left for readString, where it may begin an unquoted string.
        while (!atEnd()) {
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
                while (!atEnd() && peek() != '\n' && peek() != '\r') ++pos_;
            } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
                auto end = text_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) {
                    // The cursor goes to the end, so callers that test this flag before atEnd()
                    // report the comment and not a plain end of text.
                    pos_ = text_.size();
                    unterminatedComment_ = true;
                    return;
                }
                pos_ = end + 2;
            } else {
                return;
            }
        }
    }

    // Reads the value at the cursor, chosen by its first character. The caller has already charged
    // the value's place; here only its content is charged.
    std::optional<Value> readValue(int depth) {
        // Bounds the recursion, and so the stack that nested brackets can use. The top value has
        // depth 0 and each container adds one: in ((a)) the string is read at depth 2.
        if (depth > PropertyList::kMaximumDepth) {
            error_ = "nested too deeply";
            return std::nullopt;
        }
        skipBlanks();
        if (unterminatedComment_) {
            error_ = "unterminated comment";
            return std::nullopt;
        }
        if (atEnd()) {
            error_ = "unexpected end";
            return std::nullopt;
        }
        char c = peek();
        if (c == '{') {
            // The opening bracket is consumed here; readPairs, readArray and readData all begin
            // after it.
            ++pos_;
            if (!spend(decoded::kDictionary)) return std::nullopt;
            auto dictionary = readPairs(depth + 1, /*braced*/ true);
            if (!dictionary) return std::nullopt;
            return Value(std::move(*dictionary));
        }
        if (c == '(') {
            ++pos_;
            if (!spend(decoded::kArray)) return std::nullopt;
            return readArray(depth + 1);
        }
        if (c == '<') {
            ++pos_;
            auto data = readData();
            // The size is known only once the digits are read, but it is at most half the length
            // of the hex text.
            if (!data || !spend(decoded::data(data->data()->size()))) return std::nullopt;
            return data;
        }
        auto string = readString();
        if (!string || !spend(decoded::text(string->size()))) return std::nullopt;
        return Value(std::move(*string));
    }

    // Reads pairs up to the closing brace, or to the end of the text when not braced. Without
    // braces a '}' reaches readString and fails there as an unexpected character.
    std::optional<Dictionary> readPairs(int depth, bool braced) {
        Dictionary dictionary;
        while (true) {
            skipBlanks();
            if (unterminatedComment_) {
                error_ = "unterminated comment";
                return std::nullopt;
            }
            if (atEnd()) {
                if (!braced) return dictionary;
                error_ = "dictionary not closed";
                return std::nullopt;
            }
            if (braced && peek() == '}') {
                ++pos_;
                return dictionary;
            }
            auto key = readString();
            // Charges the key's place and text and the value's place; readValue adds the value's
            // content.
            if (!key || !spend(decoded::kKey + decoded::text(key->size()) + decoded::kValue)) return std::nullopt;
            skipBlanks();
            // Allowed only at the top level: {a;} fails for want of '='.
            if (!braced && !atEnd() && peek() == ';') {
                // A strings file's `"key";` stands for "key" = "key".
                ++pos_;
                // The value is a second copy of the key's text, so that text is charged again.
                if (!spend(decoded::text(key->size()))) return std::nullopt;
                dictionary.set(*key, Value(*key));
                continue;
            }
            if (atEnd() || peek() != '=') {
                error_ = "expected '=' after a key";
                return std::nullopt;
            }
            ++pos_;
            // depth was already raised by the caller on entering the braces; the pairs of a
            // strings file stay at 0.
            auto value = readValue(depth);
            if (!value) return std::nullopt;
            skipBlanks();
            // The semicolon is required after the last pair too: {a = b} is refused.
            if (atEnd() || peek() != ';') {
                error_ = "expected ';' after a value";
                return std::nullopt;
            }
            ++pos_;
            dictionary.set(*key, std::move(*value));
        }
    }

    // Reads items up to ')'. One comma may stand before it, so (a,) has one item, while (a,,b)
    // fails because the second comma begins no value.
    std::optional<Value> readArray(int depth) {
        Array array;
        skipBlanks();
        if (!atEnd() && peek() == ')') {
            ++pos_;
            return Value(std::move(array));
        }
        while (true) {
            // The item's place is charged before it is read, so even empty items such as {} use up
            // the allowance.
            if (!spend(decoded::kValue)) return std::nullopt;
            auto value = readValue(depth);
            if (!value) return std::nullopt;
            array.push_back(std::move(*value));
            skipBlanks();
            if (atEnd()) {
                error_ = "array not closed";
                return std::nullopt;
            }
            if (peek() == ')') {
                ++pos_;
                return Value(std::move(array));
            }
            if (peek() != ',') {
                error_ = "expected ',' or ')' in an array";
                return std::nullopt;
            }
            ++pos_;
            skipBlanks();
            if (!atEnd() && peek() == ')') { // a trailing comma
                ++pos_;
                return Value(std::move(array));
            }
        }
    }

    // Pairs hex digits into bytes; high holds the first digit of a pair, or -1 between pairs.
    // <0fbd 7777> gives the four bytes 0f, bd, 77, 77, and <> gives empty data. Comments are not
    // recognised in here: a slash is a bad character.
    std::optional<Value> readData() {
        std::string bytes;
        int high = -1;
        while (!atEnd()) {
            char c = text_[pos_++];
            if (c == '>') {
                if (high >= 0) {
                    error_ = "odd number of hex digits in data";
                    return std::nullopt;
                }
                return Value(Data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                  reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size()));
            }
            // Blanks may fall anywhere, even between the two digits of one byte.
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
            int digit = hexDigit(c);
            if (digit < 0) {
                error_ = "bad character in data";
                return std::nullopt;
            }
            if (high < 0) {
                high = digit;
            } else {
                // For "bd" this is 11 * 16 + 13 = 189.
                bytes += static_cast<char>(high * 16 + digit);
                high = -1;
            }
        }
        error_ = "data not closed";
        return std::nullopt;
    }

    // Reads a key or a scalar value, quoted or not. It does not skip blanks, so callers do that
    // first.
    std::optional<std::string> readString() {
        if (atEnd()) {
            error_ = "unexpected end";
            return std::nullopt;
        }
        char c = peek();
        if (c == '"' || c == '\'') {
            ++pos_;
            return readQuoted(c);
        }
        std::size_t start = pos_;
        while (!atEnd() && unquotedCharacter(peek())) ++pos_;
        // An empty run means the character cannot begin a string. An empty string therefore has to
        // be written with quotes.
        if (pos_ == start) {
            error_ = std::string("unexpected character '") + c + "'";
            return std::nullopt;
        }
        return std::string(text_.substr(start, pos_ - start));
    }

    // Reads up to the same quote that opened the string, so 'say "hi"' needs no escapes. Line
    // breaks inside are kept as they are.
    std::optional<std::string> readQuoted(char quote) {
        std::string out;
        while (!atEnd()) {
            char c = text_[pos_++];
            if (c == quote) return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash as the last character has nothing to escape and ends in the "string not
            // closed" error.
            if (atEnd()) break;
            char e = text_[pos_++];
            switch (e) {
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            case 'U': {
                char32_t code = 0;
                int digits = 0;
                while (digits < 4 && !atEnd() && hexDigit(peek()) >= 0) {
                    code = code * 16 + static_cast<char32_t>(hexDigit(text_[pos_++]));
                    ++digits;
                }
                if (digits == 0) {
                    error_ = "\\U without hex digits";
                    return std::nullopt;
                }
                // A high surrogate counts only together with the low one after it. \UD83D\UDE00
                // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, one character.
                if (code >= 0xD800 && code <= 0xDBFF && pos_ + 1 < text_.size() && text_[pos_] == '\\' &&
                    text_[pos_ + 1] == 'U') {
                    // A surrogate pair written as two escapes.
                    std::size_t save = pos_;
                    pos_ += 2;
                    char32_t low = 0;
                    int lowDigits = 0;
                    while (lowDigits < 4 && !atEnd() && hexDigit(peek()) >= 0) {
                        low = low * 16 + static_cast<char32_t>(hexDigit(text_[pos_++]));
                        ++lowDigits;
                    }
                    if (lowDigits == 4 && low >= 0xDC00 && low <= 0xDFFF) {
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else {
                        // The second escape is no low surrogate, so it is left for the main loop
                        // to read by itself: \UD83D\U0041 gives the replacement character and then
                        // "A".
                        pos_ = save;
                    }
                }
                // A surrogate left alone has no UTF-8 form, so U+FFFD takes its place.
                if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
                appendUTF8(out, code);
                break;
            }
            default:
                // An octal escape of one to three digits: \101 is 65, "A". Three digits can reach
                // 511, and the mask below keeps the low eight bits, so \777 becomes 255.
                if (e >= '0' && e <= '7') {
                    unsigned code = static_cast<unsigned>(e - '0');
                    for (int i = 0; i < 2 && !atEnd() && peek() >= '0' && peek() <= '7'; ++i)
                        code = code * 8 + static_cast<unsigned>(text_[pos_++] - '0');
                    appendUTF8(out, static_cast<char32_t>(code & 0xFF));
                } else {
                    out += e; // \\, \", \' and any other character stand for themselves
                }
            }
        }
        error_ = "string not closed";
        return std::nullopt;
    }

    std::string_view text_;
    decoded::Budget budget_;
    std::size_t pos_ = 0;
    bool unterminatedComment_ = false;
    std::string error_ = "malformed";
};

// ---- Writer ----------------------------------------------------------------------------------

void writeQuoted(std::string& out, std::string_view text) {
    // Every string is written in quotes, even where the reader would take it bare, so empty
    // strings and strings with blanks need no special case. Bytes of multi-byte UTF-8 characters
    // pass through unchanged.
    out += '"';
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative
            // there and look like control characters.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                static const char* digits = "01234567";
                unsigned u = static_cast<unsigned char>(c);
                out += '\\';
                // Always three octal digits, so a digit that follows is not drawn into the escape:
                // byte 1 before "2" gives \0012, read back as \001 and then "2". Escape, 0x1B,
                // gives \033.
                out += digits[(u >> 6) & 7];
                out += digits[(u >> 3) & 7];
                out += digits[u & 7];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// Writes the value; `size` counts what reading it back decodes to beyond its place (every scalar
// reads back as its text).
bool writeValue(std::string& out, const Value& value, int depth, std::uint64_t& size, std::string* why) {
    // The same limit and the same counting as readValue, so nothing is written that the reader
    // would refuse as nested too deeply.
    if (depth > PropertyList::kMaximumDepth) {
        *why = "nested too deeply";
        return false;
    }
    // Null has no form here, so one null at any level fails the whole write. Each failing path
    // sets why, and out may then hold part of the text, which the caller drops.
    switch (value.type()) {
    case Value::Type::Null:
        *why = "null value";
        return false;
    case Value::Type::Dictionary: {
        size += decoded::kDictionary;
        out += '{';
        for (const auto& [key, item] : *value.dictionary()) {
            size += decoded::kKey + decoded::text(key.size()) + decoded::kValue;
            writeQuoted(out, key);
            out += " = ";
            if (!writeValue(out, item, depth + 1, size, why)) return false;
            // Written after the last pair as well, since the reader demands it: one pair gives
            // {"a" = "b"; }.
            out += "; ";
        }
        out += '}';
        return true;
    }
    case Value::Type::Array: {
        size += decoded::kArray;
        out += '(';
        bool first = true;
        for (const auto& item : *value.array()) {
            size += decoded::kValue;
            if (!first) out += ", ";
            first = false;
            if (!writeValue(out, item, depth + 1, size, why)) return false;
        }
        out += ')';
        return true;
    }
    case Value::Type::Data: {
        size += decoded::data(value.data()->size());
        static const char* hex = "0123456789abcdef";
        out += '<';
        // Two digits per byte, high half first and without blanks, as readData pairs them.
        for (std::uint8_t b : *value.data()) {
            out += hex[b >> 4];
            out += hex[b & 15];
        }
        out += '>';
        return true;
    }
    default: {
        // The form has only strings: numbers, booleans and dates are written as their text.
        const std::string text = value.stringValue();
        // Counted by the text and not by the value's own type, because the reader gives back a
        // string: a number 42 returns as "42".
        size += decoded::text(text.size());
        writeQuoted(out, text);
        return true;
    }
    }
}

} // namespace

std::optional<Value> PropertyList::readOldStyle(std::string_view text, Error* error) {
    // The allowance goes by the text as given (UTF-16 takes twice the bytes of most UTF-8).
    const std::uint64_t size = text.size();
    std::string utf8;
    // Only a byte order mark, FF FE or FE FF, makes the text be taken as UTF-16. Without one it
    // has to be UTF-8.
    if (text.size() >= 2 && ((static_cast<unsigned char>(text[0]) == 0xFF && static_cast<unsigned char>(text[1]) == 0xFE) ||
                             (static_cast<unsigned char>(text[0]) == 0xFE && static_cast<unsigned char>(text[1]) == 0xFF))) {
        auto decoded = stringFromBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                                       kUTF16StringEncoding);
        if (!decoded) {
            if (error) *error = propertyListCorruptError("bad UTF-16 text");
            return std::nullopt;
        }
        utf8 = std::move(*decoded);
        // utf8 is declared outside this block because text views it until the Reader is done.
        text = utf8;
    } else if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        // The UTF-8 byte order mark is neither a blank nor an unquoted character, so left in place
        // it would fail as the first token.
        text.remove_prefix(3);
    }
    // Checked once for the whole text, so the Reader can copy bytes into strings without looking
    // at them again.
    if (std::string why = xmllist::notUTF8(text); !why.empty()) {
        if (error) *error = propertyListCorruptError(why);
        return std::nullopt;
    }
    std::string why;
    auto value = Reader(text, decodedSizeAllowed(PropertyListFormat::OldStyle, size)).readDocument(&why);
    if (!value && error) *error = propertyListCorruptError(why);
    return value;
}

// Writes the value and then checks the text against the allowance the reader would have for a text
// of that length, so output that decodes to too much is refused here and not when it is read back.
std::optional<std::string> PropertyList::writeOldStyle(const Value& value, Error* error) {
    std::string out, why;
    // Starts with the place of the top value, as readDocument does.
    std::uint64_t size = decoded::kValue;
    if (writeValue(out, value, 0, size, &why))
        why = decoded::pastAllowance(size, out.size(), decodedSizeAllowed(PropertyListFormat::OldStyle, out.size()));
    // An empty why is the only sign of success, for the writing as well as for the allowance
    // check.
    if (!why.empty()) {
        if (error)
            *error = Error::withDescription(kCocoaErrorDomain, kPropertyListWriteInvalidError,
                                            "The property list could not be written: " + why);
        return std::nullopt;
    }
    return out;
}

} // namespace quillan::foundation
