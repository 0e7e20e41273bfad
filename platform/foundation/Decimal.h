#pragma once
// Decimal: an exact decimal number, sign × mantissa × 10^exponent, with a mantissa of at most 38
// digits and an exponent from -128 to 127, as the platform's decimal numbers hold them. Text such
// as "0.1" or "123456789012345678901234567890" keeps every digit, where a double would round.
//
// A value is kept in one form: trailing zeros of the mantissa move into the exponent (back into
// the mantissa only where the exponent would pass its maximum), zero has no sign.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillan::foundation {

class Decimal {
public:
    static constexpr int kMaximumDigits = 38;
    static constexpr int kMinimumExponent = -128;
    static constexpr int kMaximumExponent = 127;

    Decimal() = default; // zero

    // digits × 10^exponent, negated when `negative`: `digits` holds only '0'-'9' (leading zeros
    // allowed). Nothing when the significant digits are more than 38 or the exponent cannot be
    // brought into range without losing one of them.
    static std::optional<Decimal> fromDigits(std::string_view digits, long long exponent, bool negative);
    // The same from a mantissa below 10^19.
    static std::optional<Decimal> fromMantissa(std::uint64_t mantissa, long long exponent, bool negative);
    static Decimal fromInteger(long long value);
    // Text in number syntax: an optional sign, digits with an optional fraction and exponent.
    static std::optional<Decimal> parse(std::string_view text);

    bool isZero() const { return hi_ == 0 && lo_ == 0; }
    bool isNegative() const { return negative_; }
    int exponent() const { return exponent_; }
    // The mantissa's digits ("0" for zero).
    std::string mantissaDigits() const;

    // Plain notation, every digit written ("-12.5", "0.001", "1000"); no exponent.
    std::string text() const;
    // The nearest double.
    double doubleValue() const;
    // Truncated toward zero; saturates at the limits of long long.
    long long integerValue() const;

    // By value (1.5 equals 1.50, and 100 equals 1e2).
    bool operator==(const Decimal& other) const;
    bool operator!=(const Decimal& other) const { return !(*this == other); }

private:
    std::uint64_t hi_ = 0, lo_ = 0; // the mantissa, hi_ × 2^64 + lo_
    std::int16_t exponent_ = 0;
    bool negative_ = false;
};

} // namespace quillan::foundation
