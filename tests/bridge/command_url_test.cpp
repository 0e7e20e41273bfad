// Command URLs, the option helpers, and the escaping of outside text in JavaScript literals.
#include "src/bridge/InvokedUrlCommand.h"
#include "src/formats/JavaScript.h"
#include "src/bridge/WebBridgeCommand.h"
#include "tests/support/ThreadClock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace quillan;
using bridge::InvokedUrlCommand;
using foundation::Dictionary;
using foundation::Value;

// Checks the text handling between a page and native code in both directions. Table rows pair a
// command URL with the class, method, arguments and options that parsing must yield, and one
// parameterised test runs them all. The option helpers then turn such string values into bounded
// numbers and flags. The last tests cover the way back, where outside text is escaped so that it
// can sit inside a JavaScript literal or script.
struct UrlCase {
    std::string url;
    std::optional<std::string> className, methodName;
    std::vector<std::string> arguments;
    Dictionary options;
};

class CommandUrls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(CommandUrls, FollowTheGrammar) {
    const UrlCase& c = GetParam();
    InvokedUrlCommand command = InvokedUrlCommand::newFromUrl(c.url);
    EXPECT_EQ(command.className(), c.className) << c.url;
    EXPECT_EQ(command.methodName(), c.methodName) << c.url;
    EXPECT_EQ(command.arguments(), c.arguments) << c.url;
    EXPECT_EQ(command.options(), c.options) << c.url;
}

// Pieces are split before they are decoded, so x%2Fy is one argument "x/y". Without a query one
// closing "/" is dropped, though "Foo.bar/" still gives one empty argument where no slash gives
// none. A "+" stays a plus and does not become a space.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandUrls,
    ::testing::Values(
        UrlCase{"gap://Notification.alert/Hello%20world?title=Note", "Notification", "alert", {"Hello world"},
                {{"title", Value("Note")}}},
        UrlCase{"gap://Accelerometer.start", "Accelerometer", "start", {}, {}},
        UrlCase{"gap://Accelerometer.start?frequency=40", "Accelerometer", "start", {}, {{"frequency", Value("40")}}},
        UrlCase{"gap://Foo.bar/", "Foo", "bar", {""}, {}},
        UrlCase{"gap://Foo.bar/a//b/", "Foo", "bar", {"a", "", "b"}, {}},
        // With a query the last "/" stays: its piece is empty.
        UrlCase{"gap://Foo.bar/a/?k=v", "Foo", "bar", {"a", ""}, {{"k", Value("v")}}},
        UrlCase{"gap://Foo.bar/?k=v", "Foo", "bar", {""}, {{"k", Value("v")}}},
        UrlCase{"gap://A.b.c/x", std::nullopt, std::nullopt, {"x"}, {}},
        UrlCase{"gap://Nopoint/x", std::nullopt, std::nullopt, {"x"}, {}},
        UrlCase{"gap://.b/x", std::nullopt, std::nullopt, {"x"}, {}},
        UrlCase{"gap://A./x", std::nullopt, std::nullopt, {"x"}, {}},
        UrlCase{"gap:A.b/x", std::nullopt, std::nullopt, {}, {}},
        // Text after a second "=" is dropped; a pair without "=" is skipped; the last value wins.
        UrlCase{"gap://A.b?a=b=c", "A", "b", {}, {{"a", Value("b")}}},
        UrlCase{"gap://A.b?flag&k=1&k=2&&", "A", "b", {}, {{"k", Value("2")}}},
        UrlCase{"gap://A.b?k%20ey=v%2Fa+l", "A", "b", {}, {{"k ey", Value("v/a+l")}}},
        // Escapes decode as UTF-8; a piece that does not decode stays as written.
        UrlCase{"gap://A.b/caf%C3%A9/%E0%A4/100%/%zz?x=%FF&y=%C3%A9", "A", "b",
                {"caf\u00e9", "%E0%A4", "100%", "%zz"}, {{"x", Value("%FF")}, {"y", Value("\u00e9")}}},
        UrlCase{"gap://A.b/one#fragment", "A", "b", {"one"}, {}},
        UrlCase{"gap://A.b/x%2Fy", "A", "b", {"x/y"}, {}}));

// command() keeps the whole host even when it cannot be split into class and method, so A.b.c is
// still available as text.
TEST(InvokedUrlCommand, KeepsTheHostAsCommand) {
    EXPECT_EQ(InvokedUrlCommand::newFromUrl("gap://A.b.c/x").command(), "A.b.c");
    EXPECT_EQ(InvokedUrlCommand::newFromUrl("gap://Sound.play/a").command(), "Sound.play");
}

// ---- Option helpers -------------------------------------------------------------------------

TEST(OptionHelpers, IntegerValueRoundsUpAndClampsUnsigned) {
    using bridge::NSDictionary_Extension::integerValueForKey;
    // The second number acts as the largest allowed value, not as a length: 3601 becomes 3600,
    // whereas a range of 3600 values starting at 2 would reach 3601.
    const foundation::Range range{2, 3600};
    struct Case {
        std::optional<std::string> value;
        std::size_t expected;
    };
    // The order is parse, round up, read as unsigned, clamp. So -0.5 rounds up to zero and gives
    // the minimum 2, while -1 turns into a huge number and gives 3600. The default 1 is clamped
    // too, so it cannot get below the range.
    const Case cases[] = {
        {std::nullopt, 2},       // the default 1, clamped
        {"1", 2},
        {"-1", 3600},            // negative: the largest
        {"2.1", 3},              // rounded up
        {"x", 2},                // no number: 0
        {"", 2},
        {"100000000000", 3600},  // past 32 bits: the largest
        {"4294967298", 3600},
        {" 42 ", 42},
        {"3600", 3600},
        {"3601", 3600},
        {"1e3", 1000},
        {"nan", 2},
        {"-0.5", 2},
    };
    for (const Case& c : cases) {
        Dictionary options;
        if (c.value) options.set("n", Value(*c.value));
        EXPECT_EQ(integerValueForKey(options, "n", 1, range), c.expected) << c.value.value_or("(absent)");
    }
    // Past 32 bits is the largest, not the remainder.
    EXPECT_EQ(integerValueForKey(Dictionary{{"n", Value("4294967298")}}, "n", 0, {0, 0xFFFFFFFFu}), 0xFFFFFFFFu);
    // The minimum is applied first: an empty range (1, 0) gives 0.
    EXPECT_EQ(integerValueForKey(Dictionary{}, "n", 5, {1, 0}), 0u);
}

TEST(OptionHelpers, ExistsValueIgnoresCase) {
    using bridge::NSDictionary_Extension::existsValue;
    // The expected value comes before the key in the calls below. Only the case of the value may
    // differ: "TRUE" matches "true", "yes" does not, and a missing key counts as no match.
    Dictionary options{{"gui", Value("TRUE")}, {"other", Value("yes")}};
    EXPECT_TRUE(existsValue(options, "true", "gui"));
    EXPECT_FALSE(existsValue(options, "true", "other"));
    EXPECT_FALSE(existsValue(options, "true", "missing"));
}

// ---- JavaScript literals --------------------------------------------------------------------

TEST(JavaScriptEscape, NothingEndsTheLiteral) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The string with a zero byte passes its length, 14, or it would be cut after "nul"; the space
    // after \x07 keeps "de" from being read as more hex digits. Each of the two invalid bytes
    // becomes its own U+FFFD, and "/" is left alone.
    const Case cases[] = {
        {"plain text, caf\u00e9 \u65e5", "plain text, caf\u00e9 \u65e5"},
        {"it's \"quoted\"", "it\\'s \\\"quoted\\\""},
        {"back\\slash", "back\\\\slash"},
        {"line\nbreak\r\t\b\f", "line\\nbreak\\r\\t\\b\\f"},
        {std::string("nul\0bell\x07 del\x7f", 14), "nul\\u0000bell\\u0007 del\\u007F"},
        {"sep\u2028par\u2029", "sep\\u2028par\\u2029"},
        {"bad \xff\xc3 bytes", "bad \xef\xbf\xbd\xef\xbf\xbd bytes"},
        {"</script>", "</script>"},
    };
    for (const Case& c : cases) EXPECT_EQ(formats::escapeJavaScriptString(c.in), c.out);
}

TEST(JavaScriptEscape, ScriptSafeJSONOnlyTouchesLineSeparators) {
    // U+2027 shares its first two UTF-8 bytes, E2 80, with both separators, so the third byte has
    // to decide.
    EXPECT_EQ(formats::scriptSafeJSON("{\"a\":\"x\u2028y\u2029\u00e9\u2027\"}"), "{\"a\":\"x\\u2028y\\u2029\u00e9\u2027\"}");
    EXPECT_EQ(formats::scriptSafeJSON("[1]"), "[1]");
    // An unfinished E2 80 directly before a real separator must not hide it, and a lone E2 at the
    // end must be copied without looking past the text.
    EXPECT_EQ(formats::scriptSafeJSON("\u2028\xE2\x80\u2029\xE2"), "\\u2028\xE2\x80\\u2029\xE2");
    // Text of many separators is copied once around them: replaced in place, each moved the rest of
    // the text, and 200,000 took a second, 400,000 four.
    std::string many;
    for (int i = 0; i < 400000; ++i) many += "\u2028x";
    const double start = test::threadSeconds();
    const std::string safe = formats::scriptSafeJSON(many);
    EXPECT_LT(test::threadSeconds() - start, 0.25 * test::kSlowBuildFactor);
    EXPECT_EQ(safe.size(), 400000u * 7);
}
