#include "platform/foundation/Decimal.h"

#include <charconv>
#include <limits>

namespace quillan::foundation {

namespace {

using u128 = unsigned __int128;

// Exponents beyond this are out of any range a decimal can reach, so longer exponent texts
// saturate here instead of overflowing.
constexpr long long kExponentSaturation = 1'000'000'000LL;

long long saturatedAdd(long long a, long long b) {
    long long sum = a + b; // both within ±2 × 10^9 by construction
    if (sum > kExponentSaturation) return kExponentSaturation;
    if (sum < -kExponentSaturation) return -kExponentSaturation;
    return sum;
}

} // namespace

std::optional<Decimal> Decimal::fromDigits(std::string_view digits, long long exponent, bool negative) {
    std::size_t first = 0;
    while (first < digits.size() && digits[first] == '0') ++first;
    std::size_t last = digits.size();
    while (last > first && digits[last - 1] == '0') --last;
    if (first == last) return Decimal();
    long long e = saturatedAdd(exponent, static_cast<long long>(digits.size() - last));
    std::size_t count = last - first;
    if (count > static_cast<std::size_t>(kMaximumDigits) || e < kMinimumExponent) return std::nullopt;
    std::size_t pad = 0;
    if (e > kMaximumExponent) {
        // 1e128 is 10 × 10^127: zeros move back into the mantissa while it has room.
        if (e - kMaximumExponent > static_cast<long long>(kMaximumDigits - count)) return std::nullopt;
        pad = static_cast<std::size_t>(e - kMaximumExponent);
        e = kMaximumExponent;
    }
    u128 m = 0;
    for (std::size_t i = first; i < last; ++i) m = m * 10 + static_cast<unsigned>(digits[i] - '0');
    for (std::size_t i = 0; i < pad; ++i) m *= 10;
    Decimal d;
    d.hi_ = static_cast<std::uint64_t>(m >> 64);
    d.lo_ = static_cast<std::uint64_t>(m);
    d.exponent_ = static_cast<std::int16_t>(e);
    d.negative_ = negative;
    return d;
}

std::optional<Decimal> Decimal::fromMantissa(std::uint64_t mantissa, long long exponent, bool negative) {
    if (mantissa == 0) return Decimal();
    while (mantissa % 10 == 0) {
        mantissa /= 10;
        exponent = saturatedAdd(exponent, 1);
    }
    if (exponent < kMinimumExponent) return std::nullopt;
    u128 m = mantissa;
    if (exponent > kMaximumExponent) {
        // At most 19 digits here: room for 19 more.
        long long pad = exponent - kMaximumExponent;
        int digits = 0;
        for (std::uint64_t v = mantissa; v; v /= 10) ++digits;
        if (pad > kMaximumDigits - digits) return std::nullopt;
        for (long long i = 0; i < pad; ++i) m *= 10;
        exponent = kMaximumExponent;
    }
    Decimal d;
    d.hi_ = static_cast<std::uint64_t>(m >> 64);
    d.lo_ = static_cast<std::uint64_t>(m);
    d.exponent_ = static_cast<std::int16_t>(exponent);
    d.negative_ = negative;
    return d;
}

Decimal Decimal::fromInteger(long long value) {
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    return *fromMantissa(magnitude, 0, value < 0);
}

std::optional<Decimal> Decimal::parse(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    std::string digits;
    std::size_t fractionDigits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') digits += text[i++];
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') digits += text[i++], ++fractionDigits;
    }
    if (digits.empty()) return std::nullopt;
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) negativeExponent = text[i++] == '-';
        if (i == text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            if (exponent < kExponentSaturation) exponent = exponent * 10 + (text[i] - '0');
            ++i;
        }
        if (negativeExponent) exponent = -exponent;
    }
    if (i != text.size()) return std::nullopt;
    return fromDigits(digits, saturatedAdd(exponent, -static_cast<long long>(fractionDigits)), negative);
}

std::string Decimal::mantissaDigits() const {
    if (hi_ == 0) {
        char buffer[24];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, lo_);
        return std::string(buffer, result.ptr);
    }
    u128 m = (static_cast<u128>(hi_) << 64) | lo_;
    char buffer[40];
    char* p = buffer + sizeof buffer;
    while (m) {
        *--p = static_cast<char>('0' + static_cast<int>(m % 10));
        m /= 10;
    }
    return std::string(p, buffer + sizeof buffer);
}

std::string Decimal::text() const {
    if (isZero()) return "0";
    std::string digits = mantissaDigits();
    std::string out;
    out.reserve(digits.size() + (exponent_ < 0 ? static_cast<std::size_t>(-exponent_) : static_cast<std::size_t>(exponent_)) + 3);
    if (negative_) out += '-';
    if (exponent_ >= 0) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent_), '0');
        return out;
    }
    long long point = static_cast<long long>(digits.size()) + exponent_;
    if (point > 0) {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    }
    return out;
}

double Decimal::doubleValue() const {
    if (isZero()) return 0.0;
    std::string text = mantissaDigits() + "e" + std::to_string(exponent_);
    double value = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc::result_out_of_range) value = exponent_ < 0 ? 0.0 : std::numeric_limits<double>::infinity();
    return negative_ ? -value : value;
}

long long Decimal::integerValue() const {
    u128 m = (static_cast<u128>(hi_) << 64) | lo_;
    const u128 limit = negative_ ? static_cast<u128>(std::numeric_limits<long long>::max()) + 1
                                 : static_cast<u128>(std::numeric_limits<long long>::max());
    if (exponent_ < 0) {
        for (int i = 0; i < -exponent_ && m; ++i) m /= 10;
    } else {
        for (int i = 0; i < exponent_ && m; ++i) {
            if (m > limit / 10) {
                m = limit;
                break;
            }
            m *= 10;
        }
    }
    if (m > limit) m = limit;
    if (negative_) return m == limit ? std::numeric_limits<long long>::min() : -static_cast<long long>(m);
    return static_cast<long long>(m);
}

bool Decimal::operator==(const Decimal& other) const {
    return hi_ == other.hi_ && lo_ == other.lo_ && exponent_ == other.exponent_ && negative_ == other.negative_;
}

} // namespace quillan::foundation
