/*
 * Writes numbers, dates, strings and byte runs as the big-endian bytes of a report, appending to a
 * buffer the caller owns. Integers wider than a byte, floats and doubles go through one template;
 * the writers of variable-length data put a count first and copy as many bytes as it says. Strings
 * are cut by UTF-16 units before they are counted, and timestamps and intervals share one
 * conversion to milliseconds. No state is kept between calls.
 */
#include "src/kestrel/KestrelProtocolData.h"

#include <unicode/utf8.h>

#include <bit>
#include <cmath>
#include <limits>

namespace quillan::kestrel {

using foundation::Data;

namespace {

template <class Unsigned> void appendBigEndian(Unsigned value, Data& data) {
    // For 16 bits the shift is 8 and then 0, so 0x0102 goes out as 01 02. The counter has to be
    // signed: an unsigned one would wrap at the end and stay >= 0.
    for (int shift = (sizeof(Unsigned) - 1) * 8; shift >= 0; shift -= 8)
        data.push_back(static_cast<std::uint8_t>(value >> shift));
}

} // namespace

void KestrelProtocolData::appendBoolean(bool value, Data& data) { data.push_back(value ? 1 : 0); }

void KestrelProtocolData::appendByte(int value, Data& data) { data.push_back(static_cast<std::uint8_t>(value & 0xFF)); }

void KestrelProtocolData::appendUshort(unsigned long long value, Data& data) {
    appendBigEndian(static_cast<std::uint16_t>(value & 0xFFFF), data);
}

void KestrelProtocolData::appendInt(std::int32_t value, Data& data) {
    appendBigEndian(static_cast<std::uint32_t>(value), data);
}

void KestrelProtocolData::appendLong(std::int64_t value, Data& data) {
    appendBigEndian(static_cast<std::uint64_t>(value), data);
}

void KestrelProtocolData::appendFloat(float value, Data& data) { appendBigEndian(std::bit_cast<std::uint32_t>(value), data); }

void KestrelProtocolData::appendDouble(double value, Data& data) {
    appendBigEndian(std::bit_cast<std::uint64_t>(value), data);
}

void KestrelProtocolData::appendTimestamp(const std::optional<foundation::Date>& date, Data& data) {
    appendLong(date ? millisecondsOf(date->unix()) : 0, data);
}

void KestrelProtocolData::appendString(const std::optional<std::string_view>& text, Data& data) {
    if (!text) {
        appendUshort(0, data);
        return;
    }
    std::string cut = limitStringLength(*text);
    // At most 255 units of at most 3 bytes each (a pair is 2 units for 4 bytes): the count fits.
    appendUshort(cut.size(), data);
    data.insert(data.end(), cut.begin(), cut.end());
}

void KestrelProtocolData::appendTinyData(const Data* bytes, Data& data) {
    // The length is reduced before anything is written, so the prefix and the copied bytes agree:
    // 300 bytes give a prefix of 44 and the first 44 bytes, while 256 bytes give 0 and nothing
    // more.
    std::size_t length = bytes ? bytes->size() % 256 : 0;
    data.push_back(static_cast<std::uint8_t>(length));
    if (length) data.insert(data.end(), bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(length));
}

void KestrelProtocolData::appendShortData(const Data* bytes, Data& data) {
    std::size_t length = bytes ? bytes->size() % 65536 : 0;
    appendUshort(length, data);
    if (length) data.insert(data.end(), bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(length));
}

std::string KestrelProtocolData::limitStringLength(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    std::size_t units = 0;
    bool wellFormed = true;
    std::string out;
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        // U8_NEXT moves i past the sequence it read and gives a negative c for an ill-formed one,
        // which then counts as one unit and is rewritten as U+FFFD.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            wellFormed = false;
            c = 0xFFFD;
        }
        std::size_t width = c > 0xFFFF ? 2 : 1;
        if (units + width > kMaxStringLength) {
            // Over the limit: the first 255 units, without half of a pair at the end.
            return out;
        }
        units += width;
        std::uint8_t buffer[4];
        int32_t n = 0;
        U8_APPEND_UNSAFE(buffer, n, c);
        out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    }
    return wellFormed ? std::string(text) : out;
}

std::int64_t KestrelProtocolData::millisecondsOf(double seconds) {
    if (std::isnan(seconds)) return 0;
    double micro = std::round(seconds * 1e6);
    constexpr double limit = 9.2e18;
    // The limit lies a little below 2^63, so the cast further down stays within range.
    if (micro >= limit) return std::numeric_limits<std::int64_t>::max() / 1000;
    if (micro <= -limit) return std::numeric_limits<std::int64_t>::min() / 1000;
    // Integer division drops the remainder toward zero: -0.0015 s is -1500 microseconds and gives
    // -1 ms.
    return static_cast<std::int64_t>(micro) / 1000;
}

std::int64_t KestrelProtocolData::timeIntervalFrom(const std::optional<foundation::Date>& from,
                                                   const std::optional<foundation::Date>& to) {
    if (!from || !to) return 0;
    return millisecondsOf(to->seconds - from->seconds);
}

std::int32_t KestrelProtocolData::clampToInt32(std::int64_t value) {
    if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

} // namespace quillan::kestrel
