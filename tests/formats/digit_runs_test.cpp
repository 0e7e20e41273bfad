// Runs of digits read eight bytes at a time: every run length, ended by every kind of byte (those
// next to the digits in the code table, and those that carry when added to), near the end of the
// text and far from it, must read as a digit-by-digit reading does.
#include "src/formats/DigitRuns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using quillan::formats::readDigits;
using quillan::formats::skipZeros;

namespace {

// The digit-by-digit reading, as the readers did it before.
const std::uint8_t* slowDigits(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t& value) {
    for (; p < end && *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<unsigned>(*p - '0');
    return p;
}

const std::uint8_t* rawBytes(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

} // namespace

TEST(DigitRuns, EveryLengthEndedByEveryKindOfByteReadsAsDigitByDigit) {
    const std::string enders[] = {"", "/", ":", ".", "e", "-", std::string(1, '\0'), "\xfa", "\xff", "\xc3\xa9", " 123"};
    for (int length = 0; length <= 25; ++length) {
        std::string digits;
        for (int i = 0; i < length; ++i) digits += static_cast<char>('0' + (i * 7 + 3) % 10);
        for (const std::string& ender : enders) {
            for (const std::string& tail : {std::string(), std::string(16, '9')}) {
                const std::string text = digits + ender + tail;
                SCOPED_TRACE("length " + std::to_string(length) + ", text " + text);
                // From every start, so that each run meets the end of eight bytes everywhere.
                for (std::size_t start = 0; start <= text.size(); ++start) {
                    std::uint64_t fast = 42, slow = 42;
                    const std::uint8_t* end = rawBytes(text) + text.size();
                    EXPECT_EQ(readDigits(rawBytes(text) + start, end, fast),
                              slowDigits(rawBytes(text) + start, end, slow));
                    EXPECT_EQ(fast, slow);
                }
            }
        }
    }
}

TEST(DigitRuns, ZerosAreSkippedUpToTheFirstOtherByte) {
    const struct {
        std::string text;
        std::size_t skipped;
    } cases[] = {{"", 0}, {"1", 0}, {"0", 1}, {"0001", 3}, {"000", 3}, {"00.5", 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(skipZeros(rawBytes(c.text), rawBytes(c.text) + c.text.size()), rawBytes(c.text) + c.skipped)
            << c.text;
    }
}
