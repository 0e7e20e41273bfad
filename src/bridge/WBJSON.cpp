#include "src/bridge/WBJSON.h"

#include "platform/foundation/Log.h"
#include "src/formats/DigitRuns.h"
#include "src/formats/StringRuns.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillan::bridge {

using foundation::Array;
using foundation::Decimal;
using foundation::Dictionary;
using foundation::Error;
using foundation::Value;
using foundation::stringWithFormat;

namespace {

// Byte classes, built once: the reader stops a run of string bytes at a quotation mark, a
// backslash or a control byte (its stop set); the writer escapes the same bytes (its escape set).
// Bytes from 0x80 up begin or continue multi-byte characters and are checked as UTF-8.
enum ByteClass : std::uint8_t { kPlain = 0, kStop = 1, kHigh = 2 };

constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
    std::array<std::uint8_t, 256> table{};
    for (int b = 0; b < 256; ++b) table[b] = b < 0x20 || b == '"' || b == '\\' ? kStop : b >= 0x80 ? kHigh : kPlain;
    return table;
}();

const std::uint8_t* byteClasses() { return kByteClasses.data(); }

// Length of the well-formed UTF-8 character at p (before end), or 0 when it is not one:
// overlong forms, surrogates and values past U+10FFFF are not.
[[gnu::always_inline]] inline std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
    unsigned char b = p[0];
    auto continuation = [&](std::size_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
    if (b >= 0xC2 && b <= 0xDF) return continuation(1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        if (!continuation(1) || !continuation(2)) return 0;
        if (b == 0xE0 && p[1] < 0xA0) return 0;  // overlong
        if (b == 0xED && p[1] >= 0xA0) return 0; // surrogate
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
        if (b == 0xF0 && p[1] < 0x90) return 0; // overlong
        if (b == 0xF4 && p[1] >= 0x90) return 0; // past U+10FFFF
        return 4;
    }
    return 0;
}

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The previous error as it rides under the underlying-error key of the next one.
Value errorAsValue(const Error& error, bool withLink) {
    Dictionary info;
    info.set(foundation::kLocalizedDescriptionKey, Value(error.localizedDescription()));
    if (withLink)
        if (const Value* link = error.userInfo.find(foundation::kUnderlyingErrorKey)) info.set(foundation::kUnderlyingErrorKey, *link);
    return Value(Dictionary{{"domain", Value(error.domain)}, {"code", Value(error.code)}, {"userInfo", Value(std::move(info))}});
}

// The reader's failures, out of line: the recursive reading keeps small frames (nesting goes
// thousands of levels deep) without a message's text in each.
[[gnu::noinline, gnu::cold]] void report(WBJsonBase& reader, int code, const char* description) {
    reader.addErrorWithCode(code, description);
}

[[gnu::noinline, gnu::cold]] void reportMissingValue(WBJsonBase& reader, const std::string& key) {
    reader.addErrorWithCode(kWBJSONParseError, stringWithFormat("Object value expected for key: %s", key.c_str()));
}

// A member added in place; out of line, so that the frame of the recursive reading does not
// hold a copy of the dictionary's growing for every kind of value.
template <class Key, class... Args> [[gnu::noinline]] Value& appendMember(Dictionary& members, Key&& key, Args&&... args) {
    return members.append(std::forward<Key>(key), std::forward<Args>(args)...);
}

} // namespace

// ---- Base -----------------------------------------------------------------------------------

void WBJsonBase::addErrorWithCode(int code, std::string description) {
    Dictionary info;
    info.set(foundation::kLocalizedDescriptionKey, Value(std::move(description)));
    // Each error carries the one before it, without that one's own link: the trace itself is
    // the chain, and a deep failure stays linear in size.
    if (!errorTrace_.empty()) info.set(foundation::kUnderlyingErrorKey, errorAsValue(errorTrace_.back(), false));
    notify(true);
    errorTrace_.emplace_back(kWBJSONErrorDomain, code, std::move(info));
    notify(false);
}

void WBJsonBase::clearErrorTrace() {
    notify(true);
    errorTrace_.clear();
    notify(false);
}

void WBJsonBase::replaceErrorTrace(std::vector<Error> trace) {
    notify(true);
    errorTrace_ = std::move(trace);
    notify(false);
}

std::optional<Error> WBJsonBase::lastErrorWithChain() const {
    if (errorTrace_.empty()) return std::nullopt;
    Error chained = errorTrace_.front();
    for (std::size_t i = 1; i < errorTrace_.size(); ++i) {
        Error next = errorTrace_[i];
        next.userInfo.set(foundation::kUnderlyingErrorKey, errorAsValue(chained, true));
        chained = std::move(next);
    }
    return chained;
}

bool WBJsonBase::enterContainer() {
    ++depth_;
    unsigned limit = maxDepth_ == 0 ? kDepthCeiling : std::min(maxDepth_, kDepthCeiling);
    if (depth_ > limit) {
        report(*this, kWBJSONNestedTooDeep, "Nested too deep");
        return false;
    }
    return true;
}

// ---- Reader ---------------------------------------------------------------------------------

std::optional<Value> WBJsonParser::fragmentWithString(std::optional<std::string_view> text) {
    clearErrorTrace();
    if (!text) {
        report(*this, kWBJSONNoInput, "Input was 'nil'");
        return std::nullopt;
    }
    c_ = text->data();
    end_ = c_ + text->size();
    depth_ = 0;
    std::optional<Value> out;
    bool ok = value([&out](auto&&... v) -> Value& { return out.emplace(std::forward<decltype(v)>(v)...); });
    if (ok) {
        skipWhitespace();
        if (c_ != end_) {
            report(*this, kWBJSONGarbage, "Garbage after JSON");
            ok = false;
        }
    }
    c_ = end_ = nullptr;
    if (!ok) return std::nullopt;
    return out;
}

std::optional<Value> WBJsonParser::objectWithString(std::optional<std::string_view> text) {
    auto out = fragmentWithString(text);
    if (out && !out->isDictionary() && !out->isArray()) {
        report(*this, kWBJSONFragment, "Valid fragment, but not JSON");
        return std::nullopt;
    }
    return out;
}

[[gnu::always_inline]] inline void WBJsonParser::skipWhitespace() {
    while (c_ != end_ && static_cast<unsigned char>(*c_) <= ' ' && isWhitespace(*c_)) ++c_;
}

bool WBJsonParser::literal(const char* rest, std::size_t length, const char* failure) {
    if (static_cast<std::size_t>(end_ - c_) < length || std::memcmp(c_, rest, length) != 0) {
        report(*this, kWBJSONParseError, failure);
        return false;
    }
    c_ += length;
    return true;
}

// Each value is built where it belongs: `place(x)` constructs it from x in its final slot (the
// array's next element, the object's next member, the answer) and answers it, so nothing is
// built twice or moved into place. A value that fails leaves at most a part of a container behind,
// in a container that fails with it.
template <class Place> [[gnu::noinline]] bool WBJsonParser::value(Place&& place) {
    skipWhitespace();
    if (c_ == end_) {
        report(*this, kWBJSONUnexpectedEnd, "Unexpected end of string");
        return false;
    }
    switch (*c_++) {
    case '{': {
        // Objects at one depth tend to be alike: each is made with room for as many members as
        // the last one there had.
        Value& v = place(Value::dictionaryWithRoom(sizeHint(depth_ + 1, 7)));
        return object(*v.dictionary());
    }
    case '[': {
        Value& v = place(Array());
        return array(*v.array());
    }
    case '"': {
        // Read first, then made at its size in its slot.
        std::string_view text;
        if (!stringText(text)) return false;
        place(text);
        return true;
    }
    case 't':
        if (!literal("rue", 3, "Expected 'true'")) return false;
        place(true);
        return true;
    case 'f':
        if (!literal("alse", 4, "Expected 'false'")) return false;
        place(false);
        return true;
    case 'n':
        if (!literal("ull", 3, "Expected 'null'")) return false;
        place(nullptr);
        return true;
    case '+':
        report(*this, kWBJSONBadNumber, "Leading + disallowed in number");
        return false;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
        --c_;
        return number(place);
    default:
        report(*this, kWBJSONParseError, "Unrecognised leading character");
        return false;
    }
}

std::size_t WBJsonParser::sizeHint(unsigned depth, std::size_t fallback) const {
    std::uint8_t hint = depth < sizeHints_.size() ? sizeHints_[depth] : 0;
    return hint ? hint : fallback;
}

void WBJsonParser::noteSize(std::size_t size) {
    if (depth_ >= sizeHints_.size()) sizeHints_.resize(depth_ + 1);
    sizeHints_[depth_] = size <= 64 ? static_cast<std::uint8_t>(size) : 0;
}

bool WBJsonParser::array(Array& elements) {
    if (!enterContainer()) return false;
    elements.reserve(sizeHint(depth_, 8));
    auto place = [&elements](auto&&... v) -> Value& { return elements.emplace_back(std::forward<decltype(v)>(v)...); };
    while (c_ != end_) {
        skipWhitespace();
        if (c_ != end_ && *c_ == ']') {
            ++c_;
            noteSize(elements.size());
            leaveContainer();
            return true;
        }
        if (!value(place)) {
            report(*this, kWBJSONParseError, "Expected value while parsing array");
            return false;
        }
        skipWhitespace();
        // The comma between elements may be left out.
        if (c_ != end_ && *c_ == ',') {
            ++c_;
            skipWhitespace();
            if (c_ != end_ && *c_ == ']') {
                report(*this, kWBJSONTrailingComma, "Trailing comma disallowed in array");
                return false;
            }
        }
    }
    report(*this, kWBJSONUnexpectedEnd, "End of input while parsing array");
    return false;
}

// The members go into the dictionary in document order as they are read; at the end it is given
// the meaning of successive sets (a repeated key keeps its first place and its last value).
bool WBJsonParser::object(Dictionary& members) {
    if (!enterContainer()) return false;
    Shape& shape = shapeAt(depth_);
    std::size_t predicted = 0;          // leading keys that were the shape's
    const std::string* known = nullptr; // the key being placed, when it is the shape's
    std::string key;
    auto place = [&members, &key, &known](auto&&... v) -> Value& {
        if (known) return appendMember(members, std::string_view(*known), std::forward<decltype(v)>(v)...);
        return appendMember(members, std::move(key), std::forward<decltype(v)>(v)...);
    };
    while (c_ != end_) {
        skipWhitespace();
        if (c_ != end_ && *c_ == '}') {
            ++c_;
            const std::size_t count = members.size();
            if (predicted == count && count == shape.size()) {
                members.settleDistinct();
            } else {
                members.settle();
                if (members.size() == count) noteShape(shape, members);
                else shape.clear();
            }
            noteSize(members.size());
            leaveContainer();
            return true;
        }
        key.clear();
        known = nullptr;
        const std::size_t index = members.size();
        if (predicted == index && index < shape.size() && predictedKey(shape[index])) {
            known = &shape[index].text;
            ++predicted;
        } else {
            bool keyRead = c_ != end_ && *c_ == '"';
            if (keyRead) {
                ++c_;
                keyRead = string(key);
            }
            if (!keyRead) {
                report(*this, kWBJSONParseError, "Object key string expected");
                return false;
            }
        }
        skipWhitespace();
        if (c_ == end_ || *c_ != ':') {
            report(*this, kWBJSONParseError, "Expected ':' separating key and value");
            return false;
        }
        ++c_;
        const std::size_t before = members.size();
        if (!value(place)) {
            // The key went into the member when its value was placed.
            const std::string& named = members.size() > before ? std::prev(members.end())->first : known ? *known : key;
            reportMissingValue(*this, named);
            return false;
        }
        skipWhitespace();
        if (c_ != end_ && *c_ == ',') {
            ++c_;
            skipWhitespace();
            if (c_ != end_ && *c_ == '}') {
                report(*this, kWBJSONTrailingComma, "Trailing comma disallowed in object");
                return false;
            }
        }
    }
    report(*this, kWBJSONUnexpectedEnd, "End of input while parsing object");
    return false;
}

WBJsonParser::Shape& WBJsonParser::shapeAt(unsigned depth) {
    while (shapes_.size() <= depth) shapes_.emplace_back();
    return shapes_[depth];
}

void WBJsonParser::noteShape(Shape& shape, const Dictionary& read) {
    // Bounded, so that the keys kept stay few and short.
    constexpr std::size_t kMostShapeKeys = 64;
    constexpr std::size_t kLongestShapeKey = 64;
    if (read.size() > kMostShapeKeys) {
        shape.clear();
        return;
    }
    shape.resize(read.size());
    std::size_t i = 0;
    for (const auto& [key, value] : read) {
        // A key read from escapes may hold bytes that may not stand raw in the text.
        const bool plain = key.size() <= kLongestShapeKey && std::none_of(key.begin(), key.end(), [](char c) {
            return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
        });
        if (!plain) {
            shape.clear();
            return;
        }
        ShapeKey& known = shape[i++];
        known.text.assign(key);
        std::memset(known.quoted, 0, sizeof known.quoted);
        if (key.size() + 2 <= sizeof known.quoted) {
            known.quoted[0] = '"';
            std::memcpy(known.quoted + 1, key.data(), key.size());
            known.quoted[key.size() + 1] = '"';
        }
    }
}

bool WBJsonParser::predictedKey(const ShapeKey& expected) {
    const std::size_t n = expected.text.size();
    const auto available = static_cast<std::size_t>(end_ - c_);
#if defined(__SSE2__)
    if (n + 2 <= sizeof expected.quoted && available >= 16) {
        const __m128i input = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c_));
        const __m128i quoted = _mm_load_si128(reinterpret_cast<const __m128i*>(expected.quoted));
        const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(input, quoted)));
        const unsigned wanted = (1u << (n + 2)) - 1;
        if ((same & wanted) != wanted) return false;
        c_ += n + 2;
        return true;
    }
#endif
    if (available < n + 2 || c_[0] != '"' || c_[n + 1] != '"' || std::memcmp(c_ + 1, expected.text.data(), n) != 0)
        return false;
    c_ += n + 2;
    return true;
}

bool WBJsonParser::string(std::string& out) {
    std::string_view text;
    if (!stringText(text)) return false;
    out.append(text);
    return true;
}

bool WBJsonParser::stringText(std::string_view& text) {
    // Most strings hold no escape: their text is a view of the input. One with escapes is decoded
    // into a buffer kept between strings, written through a pointer with room made before each
    // piece (a run, or at most four bytes for an escape), and copied once, at its end.
    bool buffered = false;
    std::size_t used = 0; // bytes of the buffer holding the decoded text
    auto room = [&](std::size_t more) {
        if (buffer_.size() - used < more) [[unlikely]]
            growBuffer(used + more);
        return buffer_.data() + used;
    };
    for (;;) {
        // The longest run without a quotation mark, a backslash or a control byte, checked as
        // UTF-8 on the way.
        const char* run = c_;
        const auto* runEnd = formats::stringRunEnd<true>(reinterpret_cast<const std::uint8_t*>(c_),
                                                         reinterpret_cast<const std::uint8_t*>(end_));
        if (!runEnd) {
            report(*this, kWBJSONParseError, "Invalid UTF-8 in string");
            return false;
        }
        c_ = reinterpret_cast<const char*>(runEnd);
        const std::size_t length = static_cast<std::size_t>(c_ - run);
        if (!buffered && c_ != end_ && *c_ == '"') {
            text = std::string_view(run, length);
            ++c_;
            return true;
        }
        buffered = true;
        if (length) {
            std::memcpy(room(length), run, length);
            used += length;
        }
        // The end of the text reads as the NUL that ends it.
        if (c_ == end_) {
            report(*this, kWBJSONControlCharacter, "Unescaped control character '0x0'");
            return false;
        }
        char ch = *c_;
        if (ch == '"') {
            ++c_;
            text = std::string_view(buffer_.data(), used);
            return true;
        }
        if (ch != '\\') {
            addErrorWithCode(kWBJSONControlCharacter,
                             stringWithFormat("Unescaped control character '0x%x'", static_cast<unsigned char>(ch)));
            return false;
        }
        ++c_;
        char escape = c_ == end_ ? '\0' : *c_;
        char* to = room(4);
        switch (escape) {
        case '"': case '\\': case '/': *to = escape; break;
        case 'b': *to = '\b'; break;
        case 'f': *to = '\f'; break;
        case 'n': *to = '\n'; break;
        case 'r': *to = '\r'; break;
        case 't': *to = '\t'; break;
        case 'u': {
            ++c_;
            const std::size_t written = unicodeEscape(to);
            if (!written) {
                report(*this, kWBJSONBadUnicodeEscape, "Broken unicode character");
                return false;
            }
            used += written;
            break;
        }
        default:
            addErrorWithCode(kWBJSONIllegalEscape,
                             stringWithFormat("Illegal escape sequence '0x%x'", static_cast<unsigned char>(escape)));
            return false;
        }
        if (escape != 'u') {
            ++used;
            ++c_;
        }
        if (c_ == end_) {
            report(*this, kWBJSONUnexpectedEnd, "Unexpected EOF while parsing string");
            return false;
        }
    }
}

void WBJsonParser::growBuffer(std::size_t needed) { buffer_.resize(std::max(buffer_.size() * 2, needed + 64)); }

bool WBJsonParser::hexQuad(unsigned& out) {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        char h = c_ == end_ ? '\0' : *c_;
        unsigned digit;
        if (h >= '0' && h <= '9') digit = static_cast<unsigned>(h - '0');
        else if (h >= 'a' && h <= 'f') digit = static_cast<unsigned>(h - 'a' + 10);
        else if (h >= 'A' && h <= 'F') digit = static_cast<unsigned>(h - 'A' + 10);
        else {
            report(*this, kWBJSONBadUnicodeEscape, "Missing hex digit in quad");
            report(*this, kWBJSONBadUnicodeEscape, "Missing hex quad");
            return false;
        }
        value = value * 16 + digit;
        ++c_;
    }
    out = value;
    return true;
}

std::size_t WBJsonParser::unicodeEscape(char* to) {
    unsigned high;
    if (!hexQuad(high)) return 0;
    if (high >= 0xDC00 && high <= 0xDFFF) {
        report(*this, kWBJSONBadUnicodeEscape, "Invalid high character in surrogate pair");
        return 0;
    }
    if (high < 0xD800 || high >= 0xE000) return formats::encodeUTF8(to, high);
    unsigned low;
    if (end_ - c_ < 2 || c_[0] != '\\' || c_[1] != 'u' || (c_ += 2, !hexQuad(low))) {
        report(*this, kWBJSONBadUnicodeEscape, "Missing low character in surrogate pair");
        return 0;
    }
    if (low < 0xDC00 || low > 0xDFFF) {
        report(*this, kWBJSONBadUnicodeEscape, "Invalid low surrogate char");
        return 0;
    }
    return formats::encodeUTF8(to, 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00));
}

template <class Place> [[gnu::noinline]] bool WBJsonParser::number(Place&& place) {
    // Read through a local cursor, which stays in a register; c_ follows at the end.
    const char* const start = c_;
    const char* const end = end_;
    const char* p = start;
    auto fail = [&](const char* description) {
        c_ = p;
        report(*this, kWBJSONBadNumber, description);
        return false;
    };
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    // Digits are read eight at a time onto the mantissa; one of more than 19 significant digits
    // (whose mantissa wrapped) is read again as text.
    const auto* const bytesEnd = reinterpret_cast<const std::uint8_t*>(end);
    auto readDigits = [&](std::uint64_t& onto) {
        p = reinterpret_cast<const char*>(formats::readDigits(reinterpret_cast<const std::uint8_t*>(p), bytesEnd, onto));
    };
    std::uint64_t mantissa = 0;
    std::ptrdiff_t mantissaDigits = 0; // significant digits read (leading zeros not counted)
    if (p != end && *p == '0') {
        ++p;
        if (p != end && isDigit(*p)) return fail("Leading 0 disallowed in number");
    } else if (p != end && isDigit(*p)) {
        // The first digit is not a zero: every one is significant.
        const char* digits = p;
        readDigits(mantissa);
        mantissaDigits = p - digits;
    } else {
        return fail("No digits after initial minus");
    }
    long long fractionDigits = 0;
    bool isInteger = true;
    if (p != end && *p == '.') {
        isInteger = false;
        ++p;
        if (p == end || !isDigit(*p)) return fail("No digits after decimal point");
        const char* fraction = p;
        // Zeros before the first significant digit only scale it.
        if (mantissaDigits == 0)
            p = reinterpret_cast<const char*>(formats::skipZeros(reinterpret_cast<const std::uint8_t*>(p), bytesEnd));
        const char* significant = p;
        readDigits(mantissa);
        mantissaDigits += p - significant;
        fractionDigits = p - fraction;
    }
    const bool mantissaFull = mantissaDigits > 19;
    long long exponent = 0;
    if (p != end && (*p == 'e' || *p == 'E')) {
        isInteger = false;
        ++p;
        bool negativeExponent = false;
        if (p != end && (*p == '+' || *p == '-')) negativeExponent = *p++ == '-';
        if (p == end || !isDigit(*p)) return fail("No digits after exponent");
        for (; p != end && isDigit(*p); ++p)
            if (exponent < 1'000'000'000LL) exponent = exponent * 10 + (*p - '0');
        if (negativeExponent) exponent = -exponent;
    }
    c_ = p;
    if (isInteger && !mantissaFull) {
        // 64-bit integers as integers; past that, decimals.
        constexpr std::uint64_t kLargest = static_cast<std::uint64_t>(std::numeric_limits<long long>::max());
        if (mantissa <= kLargest) {
            long long integer = static_cast<long long>(mantissa);
            place(negative ? -integer : integer);
            return true;
        }
        if (negative && mantissa == kLargest + 1) {
            place(std::numeric_limits<long long>::min());
            return true;
        }
    }
    std::optional<Decimal> decimal;
    if (!mantissaFull) decimal = Decimal::fromMantissa(mantissa, exponent - fractionDigits, negative);
    else decimal = Decimal::parse(std::string_view(start, static_cast<std::size_t>(p - start)));
    if (!decimal) {
        report(*this, kWBJSONBadNumber, "Failed creating decimal instance");
        return false;
    }
    place(*decimal);
    return true;
}

// ---- Writer ---------------------------------------------------------------------------------

std::optional<std::string> WBJsonWriter::stringWithFragment(const Value& value) {
    clearErrorTrace();
    depth_ = 0;
    std::string out;
    out.reserve(128);
    if (!this->value(value, out)) return std::nullopt;
    return out;
}

std::optional<std::string> WBJsonWriter::stringWithObject(const Value& value) {
    if (!value.isDictionary() && !value.isArray()) {
        clearErrorTrace();
        addErrorWithCode(kWBJSONFragment, "Not valid type for JSON");
        return std::nullopt;
    }
    return stringWithFragment(value);
}

void WBJsonWriter::indent(std::string& out) const {
    out += '\n';
    out.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

namespace {

void writeString(std::string_view text, std::string& out) {
    const std::uint8_t* classes = byteClasses();
    out += '"';
    const char* p = text.data();
    const char* end = p + text.size();
    while (p != end) {
        const char* run = p;
        while (p != end && classes[static_cast<unsigned char>(*p)] == kPlain) ++p;
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end) break;
        unsigned char b = static_cast<unsigned char>(*p);
        if (b >= 0x80) {
            // Non-ASCII characters are written as they are; bytes that are not UTF-8 cannot be,
            // and become U+FFFD.
            std::size_t length = utf8Length(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
            if (length) {
                out.append(p, length);
                p += length;
            } else {
                out += "\xEF\xBF\xBD";
                ++p;
            }
            continue;
        }
        switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            static const char* hex = "0123456789abcdef";
            char escape[6] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 15]};
            out.append(escape, 6);
        }
        }
        ++p;
    }
    out += '"';
}

const char* className(const Value& value) {
    switch (value.type()) {
    case Value::Type::Date: return "NSDate";
    case Value::Type::Data: return "NSData";
    default: return "NSNumber";
    }
}

} // namespace

bool WBJsonWriter::value(const Value& value, std::string& out) {
    switch (value.type()) {
    case Value::Type::Dictionary: return object(*value.dictionary(), out);
    case Value::Type::Array: return array(*value.array(), out);
    case Value::Type::String: writeString(*value.string(), out); return true;
    case Value::Type::Boolean: out += value.boolValue() ? "true" : "false"; return true;
    case Value::Type::Integer: {
        char buffer[24];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value.integerValue());
        out.append(buffer, result.ptr);
        return true;
    }
    case Value::Type::Real: {
        double d = value.doubleValue();
        // NaN and the infinities have no JSON text.
        if (!std::isfinite(d)) break;
        char buffer[32];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
        out.append(buffer, result.ptr);
        return true;
    }
    case Value::Type::Decimal: out += value.decimal()->text(); return true;
    case Value::Type::Null: out += "null"; return true;
    case Value::Type::Date:
    case Value::Type::Data: break;
    }
    addErrorWithCode(kWBJSONUnsupported, stringWithFormat("JSON serialisation not supported for %s", className(value)));
    return false;
}

bool WBJsonWriter::array(const Array& array, std::string& out) {
    if (!enterContainer()) return false;
    out += '[';
    bool first = true;
    for (const Value& element : array) {
        if (!first) out += ',';
        first = false;
        if (humanReadable_) indent(out);
        if (!value(element, out)) return false;
    }
    leaveContainer();
    if (humanReadable_ && !array.empty()) indent(out);
    out += ']';
    return true;
}

bool WBJsonWriter::object(const Dictionary& dictionary, std::string& out) {
    if (!enterContainer()) return false;
    out += '{';
    std::vector<const Dictionary::Entry*> members;
    members.reserve(dictionary.size());
    for (const auto& entry : dictionary) members.push_back(&entry);
    if (sortKeys_)
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    bool first = true;
    for (const Dictionary::Entry* member : members) {
        if (!first) out += ',';
        first = false;
        if (humanReadable_) indent(out);
        writeString(member->first, out);
        out += humanReadable_ ? " : " : ":";
        if (!value(member->second, out)) {
            addErrorWithCode(kWBJSONUnsupported,
                             stringWithFormat("Unsupported value for key %s in object", member->first.c_str()));
            return false;
        }
    }
    leaveContainer();
    if (humanReadable_ && !dictionary.empty()) indent(out);
    out += '}';
    return true;
}

// ---- Facade ---------------------------------------------------------------------------------

WBJSON::WBJSON() { setMaxDepth(kDefaultMaxDepth); }

void WBJSON::setMaxDepth(unsigned maxDepth) {
    parser_.setMaxDepth(maxDepth);
    writer_.setMaxDepth(parser_.maxDepth());
    maxDepth_ = parser_.maxDepth();
}

template <class R> R WBJSON::failed(const WBJsonBase& component, Error* error) {
    replaceErrorTrace(component.errorTrace());
    if (error)
        if (auto last = lastErrorWithChain()) *error = std::move(*last);
    return std::nullopt;
}

std::optional<std::string> WBJSON::stringWithObject(const Value& value) { return stringWithObject(value, false, nullptr); }

std::optional<std::string> WBJSON::stringWithObject(const Value& value, bool allowScalar, Error* error) {
    auto out = allowScalar ? writer_.stringWithFragment(value) : writer_.stringWithObject(value);
    if (!out) return failed<std::optional<std::string>>(writer_, error);
    return out;
}

std::optional<std::string> WBJSON::stringWithFragment(const Value& value, Error* error) {
    return stringWithObject(value, true, error);
}

std::optional<std::string> WBJSON::stringWithObject(const Value& value, Error* error) {
    return stringWithObject(value, false, error);
}

std::optional<Value> WBJSON::objectWithString(std::optional<std::string_view> text) {
    return objectWithString(text, false, nullptr);
}

std::optional<Value> WBJSON::objectWithString(std::optional<std::string_view> text, bool allowScalar, Error* error) {
    auto out = allowScalar ? parser_.fragmentWithString(text) : parser_.objectWithString(text);
    if (!out) return failed<std::optional<Value>>(parser_, error);
    return out;
}

std::optional<Value> WBJSON::fragmentWithString(std::optional<std::string_view> text, Error* error) {
    return objectWithString(text, true, error);
}

std::optional<Value> WBJSON::objectWithString(std::optional<std::string_view> text, Error* error) {
    return objectWithString(text, false, error);
}

// ---- Conveniences ---------------------------------------------------------------------------

std::string describeErrorTrace(const std::vector<Error>& trace) {
    std::string out = "(";
    for (const Error& error : trace)
        out += "\n    " + std::to_string(error.code) + ": " + error.localizedDescription();
    out += trace.empty() ? ")" : "\n)";
    return out;
}

std::optional<std::string> JSONRepresentation(const Value& value) {
    WBJsonWriter writer;
    auto out = writer.stringWithObject(value);
    if (!out) QLOG(nullptr, "-JSONRepresentation failed. Error trace is: %s", describeErrorTrace(writer.errorTrace()).c_str());
    return out;
}

std::optional<std::string> JSONFragment(const Value& value) {
    WBJsonWriter writer;
    auto out = writer.stringWithFragment(value);
    if (!out) QLOG(nullptr, "-JSONFragment failed. Error trace is: %s", describeErrorTrace(writer.errorTrace()).c_str());
    return out;
}

std::optional<Value> JSONValue(std::string_view text) {
    WBJsonParser parser;
    auto out = parser.objectWithString(text);
    if (!out) QLOG(nullptr, "-JSONValue failed. Error trace is: %s", describeErrorTrace(parser.errorTrace()).c_str());
    return out;
}

std::optional<Value> JSONFragmentValue(std::string_view text) {
    WBJsonParser parser;
    auto out = parser.fragmentWithString(text);
    if (!out) QLOG(nullptr, "-JSONFragmentValue failed. Error trace is: %s", describeErrorTrace(parser.errorTrace()).c_str());
    return out;
}

} // namespace quillan::bridge
