#pragma once
// The primitives of the binary session report: each appends one big-endian value to a growing
// byte buffer. Saved sessions are kept in this form, so a block written today is sent unchanged
// in a later report.

#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillan::kestrel {

class KestrelProtocolData {
public:
    // Strings longer than this many UTF-16 units are cut.
    static constexpr std::size_t kMaxStringLength = 255;

    static void appendBoolean(bool value, foundation::Data& data);
    static void appendByte(int value, foundation::Data& data);                 // low 8 bits
    static void appendUshort(unsigned long long value, foundation::Data& data); // low 16 bits
    static void appendInt(std::int32_t value, foundation::Data& data);
    static void appendLong(std::int64_t value, foundation::Data& data);
    static void appendFloat(float value, foundation::Data& data);
    static void appendDouble(double value, foundation::Data& data);
    // Milliseconds since 1970 (0 for an absent date).
    static void appendTimestamp(const std::optional<foundation::Date>& date, foundation::Data& data);
    // The cut string's UTF-8 byte count (16 bits), then its bytes; an absent string writes 00 00.
    static void appendString(const std::optional<std::string_view>& text, foundation::Data& data);
    // One length byte (the length modulo 256), then that many bytes; absent data writes 00.
    static void appendTinyData(const foundation::Data* bytes, foundation::Data& data);
    // A 16-bit length (modulo 65,536), then that many bytes.
    static void appendShortData(const foundation::Data* bytes, foundation::Data& data);

    // The text whole when it has at most 255 UTF-16 units, else its first 255 (254 when the 255th
    // would split a surrogate pair, so the bytes stay well-formed UTF-8).
    static std::string limitStringLength(std::string_view text);
    // Milliseconds from one date to the other (to − from), truncated toward zero; 0 when either
    // is absent.
    static std::int64_t timeIntervalFrom(const std::optional<foundation::Date>& from,
                                         const std::optional<foundation::Date>& to);
    // Seconds as whole milliseconds, truncated toward zero. Times are counted in microseconds
    // first, so a value such as 10.001 s (stored as 10.000999…) is 10,001 ms, not 10,000; values
    // beyond the 64-bit range are clamped and a NaN counts as 0.
    static std::int64_t millisecondsOf(double seconds);
    // The signed 32-bit value nearest to `value` (the report's 32-bit fields saturate).
    static std::int32_t clampToInt32(std::int64_t value);
};

} // namespace quillan::kestrel
