// Exact decimals: every digit kept, one form per value, limits of 38 digits and exponents -128…127.
#include "platform/foundation/Decimal.h"
#include "platform/foundation/Value.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using quillan::foundation::Decimal;
using quillan::foundation::Value;

// Checks Decimal from text to number and as the content of a Value. Decimal::parse takes text and
// gives a result that tests false when the text is malformed or out of range, so the refusal
// checks look only at that result. Accepted text is read back through text(), compared by value,
// or converted to double and long long.
TEST(Decimal, TextKeepsEveryDigit) {
    struct Case {
        const char* in;
        const char* text;
    };
    const Case cases[] = {
        {"0.1", "0.1"},
        {"-12.50", "-12.5"},
        {"1e2", "100"},
        {"1.5E-3", "0.0015"},
        {"123456789012345678901234567890.12345678", "123456789012345678901234567890.12345678"},
        {"-0.0", "0"},
        {"0e999999999999999999999", "0"},
    };
    for (const Case& c : cases) {
        auto d = Decimal::parse(c.in);
        // Stops the test here, since the next line dereferences the result.
        ASSERT_TRUE(d) << c.in;
        EXPECT_EQ(d->text(), c.text) << c.in;
    }
    EXPECT_EQ(Decimal::parse("1e127")->text(), "1" + std::string(127, '0'));
    // The lowest exponent puts the 1 in the 128th decimal place, after 127 zeros.
    EXPECT_EQ(Decimal::parse("1e-128")->text(), "0." + std::string(127, '0') + "1");
}

TEST(Decimal, LimitsOfDigitsAndExponent) {
    EXPECT_TRUE(Decimal::parse(std::string(38, '9')));
    EXPECT_FALSE(Decimal::parse(std::string(39, '9')));
    // Trailing zeros are no significant digits.
    EXPECT_TRUE(Decimal::parse("1" + std::string(60, '0') + ".000"));
    EXPECT_FALSE(Decimal::parse("1e-129"));
    // 1e128 is 10 × 10^127; 38 digits past the exponent's end still fit, 39 do not.
    EXPECT_EQ(Decimal::parse("1e128")->text(), "1" + std::string(128, '0'));
    // 164 - 127 = 37 zeros move into the digits, which makes 38 with the 1; 1e165 would need 39.
    EXPECT_TRUE(Decimal::parse("1e164"));
    EXPECT_FALSE(Decimal::parse("1e165"));
    // Only zero may carry such an exponent, as "0e999999999999999999999" does above.
    EXPECT_FALSE(Decimal::parse("1e99999999999999999999999"));
    EXPECT_FALSE(Decimal::parse("1.5x"));
    EXPECT_FALSE(Decimal::parse("."));
}

TEST(Decimal, ComparesAndConvertsByValue) {
    EXPECT_EQ(*Decimal::parse("1.50"), *Decimal::parse("1.5"));
    EXPECT_EQ(*Decimal::parse("100"), *Decimal::parse("1e2"));
    // Both texts round to the same double, so a comparison by way of double would call them equal.
    EXPECT_NE(*Decimal::parse("0.1"), *Decimal::parse("0.10000000000000001"));
    EXPECT_DOUBLE_EQ(Decimal::parse("0.1")->doubleValue(), 0.1);
    // The fraction is cut toward zero; rounding down would give -3.
    EXPECT_EQ(Decimal::parse("-2.9")->integerValue(), -2);
    // Out-of-range values clamp to the nearest long long limit, on either side.
    EXPECT_EQ(Decimal::parse("1e30")->integerValue(), std::numeric_limits<long long>::max());
    EXPECT_EQ(Decimal::parse("-1e30")->integerValue(), std::numeric_limits<long long>::min());
    // The magnitude of this minimum is one more than the long long maximum, so negating it as a
    // long long would overflow.
    EXPECT_EQ(Decimal::fromInteger(std::numeric_limits<long long>::min()).text(), "-9223372036854775808");
}

TEST(Decimal, IsANumberValue) {
    Value half(*Decimal::parse("0.5"));
    EXPECT_TRUE(half.isNumber());
    // 0.5 is exact in binary, so the decimal and the double hold the same number.
    EXPECT_EQ(half, Value(0.5));
    EXPECT_EQ(Value(*Decimal::parse("42.0")), Value(42));
    // Equality with an integer must not drop the fraction, or 42.5 would match 42.
    EXPECT_NE(Value(*Decimal::parse("42.5")), Value(42));
    EXPECT_EQ(half.stringValue(), "0.5");
    EXPECT_TRUE(half.boolValue());
    EXPECT_FALSE(Value(Decimal()).boolValue());
}
