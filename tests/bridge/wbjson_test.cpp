// The bridge's JSON reader and writer: every failure with its code and description, the linked
// trace, exact numbers, the writer's forms, the nesting limit, the facade and the conveniences,
// and RapidJSON as a second reader.
#include "platform/foundation/Log.h"
#include "src/bridge/WBJSON.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <string>
#include <vector>

using namespace quillan;
using foundation::Array;
using foundation::Decimal;
using foundation::Dictionary;
using foundation::Error;
using foundation::Value;
using bridge::WBJsonParser;
using bridge::WBJsonWriter;

namespace {

#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer with this macro, Clang through __has_feature. The feature test
// sits in a nested #if because a preprocessor that lacks __has_feature could not parse the call in
// the same condition that checks for it. NestingLimit reads the constant to choose how deep it
// goes.
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// Writes all the openers and then all the closers with nothing between them, so nested(2) is
// "[[]]". With an opener such as {"a": the innermost member is left without a value, and the
// caller has to insert one at the middle before the text is JSON.
std::string nested(int levels, const char* open = "[", const char* close = "]") {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    for (int i = 0; i < levels; ++i) text += close;
    return text;
}

// Builds from the inside out and counts the innermost empty array as the first level, which is why
// the loop starts at 1: nestedArrays(3) is [[[]]]. It gives the writer a deep value without going
// through the reader.
Value nestedArrays(int levels) {
    Value v = Value(Array());
    for (int i = 1; i < levels; ++i) {
        Array outer;
        // The value built so far moves into its new parent, so a level costs one push instead of a
        // copy of the whole tree beneath it.
        outer.push_back(std::move(v));
        v = Value(std::move(outer));
    }
    return v;
}

// The parse result is dereferenced unchecked, so the text must be a number that Decimal can hold.
Value decimal(const char* text) { return Value(*Decimal::parse(text)); }

} // namespace

// ---- Reader ---------------------------------------------------------------------------------

struct ReadFailure {
    // A std::string and not a C string, because one case holds a zero byte inside the text: "[1]\0
    // " is given with its length of 5, and a C string would end after the bracket.
    std::string text;
    bool fragment; // read with fragmentWithString
    long long code;
    const char* description; // of the last (outermost) error
};

class ReaderFailures : public ::testing::TestWithParam<ReadFailure> {};

// Looks only at the last entry of the trace, the outermost error. A fault inside an array
// therefore shows the array's own code: "[x]" ends in 3, "Expected value while parsing array",
// whatever the member reported first. The order and linking of the inner entries have their own
// test below.
TEST_P(ReaderFailures, EndWithTheirCodeAndDescription) {
    const ReadFailure& c = GetParam();
    WBJsonParser parser;
    // The flag decides more than the call. objectWithString takes only an array or an object at
    // the top and ends with code 4 for "1", so cases about a lone number, word or string have to
    // go through fragmentWithString to reach the error they are after.
    auto value = c.fragment ? parser.fragmentWithString(c.text) : parser.objectWithString(c.text);
    EXPECT_FALSE(value) << c.text;
    // back() on an empty trace is undefined, so the test stops here if a failure left no error
    // behind.
    ASSERT_FALSE(parser.errorTrace().empty()) << c.text;
    const Error& last = parser.errorTrace().back();
    EXPECT_EQ(last.domain, bridge::kWBJSONErrorDomain);
    EXPECT_EQ(last.code, c.code) << c.text;
    EXPECT_EQ(last.localizedDescription(), c.description) << c.text;
}

// Some neighbours differ on purpose. A string that stops in plain text reports control character
// 0x0 with code 5, one that stops right after a complete escape reports code 11, and one that
// stops on the backslash reports code 8. Among the byte sequences, ed a0 80 spells a surrogate, e0
// 80 80 is longer than its character needs, and f4 90 80 80 lies past U+10FFFF. With 14 letters
// first, e2 82 fills bytes 14 and 15 after the quote, and the third byte it needs would be byte
// 16.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderFailures,
    ::testing::Values(
        ReadFailure{"[1,]", false, 9, "Trailing comma disallowed in array"},
        ReadFailure{"{\"a\":1 , }", false, 9, "Trailing comma disallowed in object"},
        ReadFailure{"[1,", false, 11, "End of input while parsing array"},
        ReadFailure{"[1", false, 11, "End of input while parsing array"},
        ReadFailure{"{\"a\":1", false, 11, "End of input while parsing object"},
        ReadFailure{"{", false, 11, "End of input while parsing object"},
        ReadFailure{"01", true, 2, "Leading 0 disallowed in number"},
        ReadFailure{"-", true, 2, "No digits after initial minus"},
        ReadFailure{"-x", true, 2, "No digits after initial minus"},
        ReadFailure{"1.", true, 2, "No digits after decimal point"},
        ReadFailure{"1.e5", true, 2, "No digits after decimal point"},
        ReadFailure{"1e", true, 2, "No digits after exponent"},
        ReadFailure{"1E+", true, 2, "No digits after exponent"},
        ReadFailure{"+1", true, 2, "Leading + disallowed in number"},
        ReadFailure{std::string(39, '7'), true, 2, "Failed creating decimal instance"},
        ReadFailure{"1e300", true, 2, "Failed creating decimal instance"},
        ReadFailure{"1e-129", true, 2, "Failed creating decimal instance"},
        ReadFailure{"1", false, 4, "Valid fragment, but not JSON"},
        ReadFailure{"\"text\"", false, 4, "Valid fragment, but not JSON"},
        ReadFailure{"true x", true, 10, "Garbage after JSON"},
        ReadFailure{"truex", true, 10, "Garbage after JSON"},
        ReadFailure{"[] []", false, 10, "Garbage after JSON"},
        ReadFailure{std::string("[1]\0 ", 5), false, 10, "Garbage after JSON"},
        ReadFailure{"", true, 11, "Unexpected end of string"},
        ReadFailure{"  \n", true, 11, "Unexpected end of string"},
        ReadFailure{"\"abc", true, 5, "Unescaped control character '0x0'"},
        ReadFailure{"\"a\tb\"", true, 5, "Unescaped control character '0x9'"},
        ReadFailure{"\"a\x1f\"", true, 5, "Unescaped control character '0x1f'"},
        ReadFailure{"tru", true, 3, "Expected 'true'"},
        ReadFailure{"fals", true, 3, "Expected 'false'"},
        ReadFailure{"nil", true, 3, "Expected 'null'"},
        ReadFailure{"x", true, 3, "Unrecognised leading character"},
        ReadFailure{"'a'", true, 3, "Unrecognised leading character"},
        ReadFailure{"[x]", false, 3, "Expected value while parsing array"},
        ReadFailure{"{1:2}", false, 3, "Object key string expected"},
        ReadFailure{"{\"a\" 1}", false, 3, "Expected ':' separating key and value"},
        ReadFailure{"{\"a\":}", false, 3, "Object value expected for key: a"},
        ReadFailure{"\"\\x\"", true, 8, "Illegal escape sequence '0x78'"},
        ReadFailure{"\"\\'\"", true, 8, "Illegal escape sequence '0x27'"},
        ReadFailure{"\"\\", true, 8, "Illegal escape sequence '0x0'"},
        ReadFailure{"\"\\n", true, 11, "Unexpected EOF while parsing string"},
        ReadFailure{"\"\\u12\"", true, 6, "Broken unicode character"},
        ReadFailure{"\"\\udc00\"", true, 6, "Broken unicode character"},
        ReadFailure{"\"\\ud800\"", true, 6, "Broken unicode character"},
        ReadFailure{"\"\\ud800\\u0041\"", true, 6, "Broken unicode character"},
        // Text that is not UTF-8 fails inside the text, wherever it stands.
        ReadFailure{"\"\xff\"", true, 3, "Invalid UTF-8 in string"},
        ReadFailure{"\"\xc3\"", true, 3, "Invalid UTF-8 in string"},
        ReadFailure{"\"\xed\xa0\x80\"", true, 3, "Invalid UTF-8 in string"},
        ReadFailure{"[\xff]", false, 3, "Expected value while parsing array"},
        // The same inside long text, which is looked at sixteen bytes at a time: after plain
        // ASCII, after accents, and where a character is cut by the end of sixteen bytes.
        ReadFailure{"\"" + std::string(20, 'a') + "\x1f" + std::string(20, 'a') + "\"", true, 5,
                    "Unescaped control character '0x1f'"},
        ReadFailure{"\"" + std::string(20, 'a') + "\xc3\xa9\n" + std::string(20, 'a') + "\"", true, 5,
                    "Unescaped control character '0xa'"},
        ReadFailure{"\"" + std::string(20, 'a') + "\xff" + std::string(20, 'a') + "\"", true, 3, "Invalid UTF-8 in string"},
        ReadFailure{"\"" + std::string(20, 'a') + "\xe0\x80\x80" + std::string(20, 'a') + "\"", true, 3,
                    "Invalid UTF-8 in string"},
        ReadFailure{"\"" + std::string(20, 'a') + "\xed\xa0\x80" + std::string(20, 'a') + "\"", true, 3,
                    "Invalid UTF-8 in string"},
        ReadFailure{"\"" + std::string(20, 'a') + "\xf4\x90\x80\x80" + std::string(20, 'a') + "\"", true, 3,
                    "Invalid UTF-8 in string"},
        ReadFailure{"\"" + std::string(14, 'a') + "\xe2\x82" + std::string(20, 'a') + "\"", true, 3,
                    "Invalid UTF-8 in string"},
        ReadFailure{"\"" + std::string(20, 'a') + "\xc3\"" + std::string(20, 'a') + "\"", true, 3,
                    "Invalid UTF-8 in string"}));

// Long text with characters of every length, some cut by the end of sixteen bytes, reads whole.
TEST(WBJsonParser, LongTextWithCharactersOfEveryLength) {
    WBJsonParser parser;
    // Moving the start from 0 to 16 slides the two, three and four byte characters across a
    // sixteen-byte bound. At lead 12, for instance, "caf" takes bytes 12 to 14 and the é takes
    // bytes 15 and 16, one on each side.
    for (std::size_t lead = 0; lead < 17; ++lead) {
        // The text ends in f4 8f bf bf, which is U+10FFFF, the highest code point there is. It is
        // the accepted neighbour of the f4 90 80 80 refused above, and it stands directly before
        // the closing quote or the escape.
        const std::string text = std::string(lead, 'a') + "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe6\x97\xa5" +
                                 std::string(lead, 'b') + "\xf4\x8f\xbf\xbf";
        SCOPED_TRACE(lead);
        // The same text is read twice: once with nothing to decode, and once with an escape at its
        // end, so that the long raw run must be joined to a decoded newline without losing or
        // repeating bytes.
        auto value = parser.objectWithString("[\"" + text + "\",\"" + text + "\\n\"]");
        ASSERT_TRUE(value);
        EXPECT_EQ(value->at(0).stringValue(), text);
        EXPECT_EQ(value->at(1).stringValue(), text + "\n");
    }
}

TEST(WBJsonParser, TheInnermostCauseComesFirstAndEachErrorCarriesTheOneBefore) {
    WBJsonParser parser;
    // The third hex digit is an x. The failure is reported by the digit, then the quad, then the
    // character, then the array around the string, which gives the four entries checked below.
    EXPECT_FALSE(parser.objectWithString("[\"\\u12x4\"]"));
    const auto& trace = parser.errorTrace();
    // The arrays below have four entries and are indexed by trace position, so another size must
    // stop the test before the loop.
    ASSERT_EQ(trace.size(), 4u);
    const char* expected[] = {"Missing hex digit in quad", "Missing hex quad", "Broken unicode character",
                              "Expected value while parsing array"};
    const long long codes[] = {6, 6, 6, 3};
    for (std::size_t i = 0; i < trace.size(); ++i) {
        EXPECT_EQ(trace[i].localizedDescription(), expected[i]);
        EXPECT_EQ(trace[i].code, codes[i]);
        // find returns a null pointer for an absent key, which tells an error without a cause from
        // one whose cause is present but wrong.
        const Value* link = trace[i].userInfo.find(foundation::kUnderlyingErrorKey);
        if (i == 0) {
            EXPECT_EQ(link, nullptr);
        } else {
            ASSERT_NE(link, nullptr);
            // The linked error is held as a dictionary with its own "code" and "userInfo", not as
            // an Error, so it is read by key.
            EXPECT_EQ((*link)["userInfo"][foundation::kLocalizedDescriptionKey], Value(expected[i - 1]));
            EXPECT_EQ((*link)["code"], Value(codes[i - 1]));
        }
    }
    // The last error handed out alone leads down to the first.
    auto chained = parser.lastErrorWithChain();
    ASSERT_TRUE(chained);
    const Value* link = chained->userInfo.find(foundation::kUnderlyingErrorKey);
    // Starts at 2 because entry 3 is the chained error itself. Each step compares one cause and
    // then goes down into its userInfo.
    for (int i = 2; i >= 0; --i) {
        ASSERT_NE(link, nullptr);
        EXPECT_EQ((*link)["userInfo"][foundation::kLocalizedDescriptionKey], Value(expected[i]));
        // Uses find so that the innermost error, which has no cause, leaves link null. The check
        // after the loop needs that to prove the chain ends at entry 0.
        link = (*link)["userInfo"].dictionary()->find(foundation::kUnderlyingErrorKey);
    }
    EXPECT_EQ(link, nullptr);
    // A new call starts with an empty trace.
    EXPECT_TRUE(parser.objectWithString("[]"));
    EXPECT_TRUE(parser.errorTrace().empty());
}

TEST(WBJsonParser, MissingInputIsCodeTwelve) {
    WBJsonParser parser;
    // No text at all is told apart from empty text, which fails with code 11 in the table above.
    EXPECT_FALSE(parser.objectWithString(std::nullopt));
    ASSERT_EQ(parser.errorTrace().size(), 1u);
    EXPECT_EQ(parser.errorTrace()[0].code, 12);
    EXPECT_EQ(parser.errorTrace()[0].localizedDescription(), "Input was 'nil'");
}

TEST(WBJsonParser, ReadsWhatTheRulesAllow) {
    struct Case {
        std::string text;
        Value expected;
    };
    // A surrogate pair joins into one character: d83d gives 0x3d and de00 gives 0x200, and 0x10000
    // + (0x3d << 10) + 0x200 is 0x1F600. A repeated key keeps the later value. "-0" is plain
    // integer zero. The lowest 64-bit integer is listed because its magnitude is one more than the
    // highest positive one, so it cannot be read as a positive long long and then negated.
    const Case cases[] = {
        // Commas between members may be left out.
        {"[1 2\t3]", Value(Array{1, 2, 3})},
        {"{\"a\":1 \"b\":2}", Value(Dictionary{{"a", 1}, {"b", 2}})},
        {"[\v1\f,\r\n2 ]", Value(Array{1, 2})},
        {"{\"a\":1,\"a\":2}", Value(Dictionary{{"a", 2}})},
        {"[true,false,null]", Value(Array{true, false, Value()})},
        {"\"\\u00e9\\u00E9\"", Value("\u00e9\u00e9")},
        {"\"\\ud83d\\ude00\"", Value("\U0001F600")},
        {"\"\\udbff\\udfff\"", Value("\U0010FFFF")},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", Value("\"\\/\b\f\n\r\t")},
        {"\"\\u0000\"", Value(std::string(1, '\0'))},
        {"\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\"", Value("caf\u00e9 \u65e5 \U0001F600")},
        {"-0", Value(0)},
        {"9223372036854775807", Value(9223372036854775807LL)},
        {"-9223372036854775808", Value(std::numeric_limits<long long>::min())},
    };
    for (const Case& c : cases) {
        WBJsonParser parser;
        // Read as a fragment because several expected values are scalars, which objectWithString
        // would refuse.
        auto value = parser.fragmentWithString(c.text);
        // The trace goes into the message, so an unexpected refusal shows its causes and not just
        // the text.
        ASSERT_TRUE(value) << c.text << ": " << bridge::describeErrorTrace(parser.errorTrace());
        EXPECT_EQ(*value, c.expected) << c.text;
    }
}

// Objects in a row at one depth are often alike; each must still read as its own text says:
// with its own keys, in its own order, repeats and all.
TEST(WBJsonParser, ObjectsInARowReadAsTheirOwnText) {
    using Keys = std::vector<std::string>;
    struct Case {
        std::string text;
        Value expected;
        // The keys are compared as a list in their own right, so the order is tested whatever
        // equality of dictionaries makes of it.
        std::vector<Keys> keys; // of each element, in order
    };
    const std::string longKey(40, 'k');
    // Each text breaks a likeness between neighbours in some way: a key repeated where the object
    // before had another, the order swapped, fewer or more members, or a key that begins like the
    // last one ("ab", "abc", "a"). In the second text {"a":3,"a":4} follows {"a":1,"b":2} and must
    // end with the single key a and the value 4, with no trace of b.
    const Case cases[] = {
        {"[{\"a\":1,\"b\":2},{\"a\":3,\"b\":4},{\"a\":5,\"b\":6}]",
         Value(Array{Dictionary{{"a", 1}, {"b", 2}}, Dictionary{{"a", 3}, {"b", 4}}, Dictionary{{"a", 5}, {"b", 6}}}),
         {{"a", "b"}, {"a", "b"}, {"a", "b"}}},
        {"[{\"a\":1,\"b\":2},{\"a\":3,\"a\":4}]", Value(Array{Dictionary{{"a", 1}, {"b", 2}}, Dictionary{{"a", 4}}}),
         {{"a", "b"}, {"a"}}},
        {"[{\"a\":1,\"b\":2},{\"b\":3,\"a\":4}]",
         Value(Array{Dictionary{{"a", 1}, {"b", 2}}, Dictionary{{"b", 3}, {"a", 4}}}), {{"a", "b"}, {"b", "a"}}},
        {"[{\"a\":1,\"b\":2},{\"a\":3},{\"a\":4,\"b\":5,\"c\":6}]",
         Value(Array{Dictionary{{"a", 1}, {"b", 2}}, Dictionary{{"a", 3}}, Dictionary{{"a", 4}, {"b", 5}, {"c", 6}}}),
         {{"a", "b"}, {"a"}, {"a", "b", "c"}}},
        {"[{\"ab\":1},{\"abc\":2},{\"ab\":3},{\"a\":4}]",
         Value(Array{Dictionary{{"ab", 1}}, Dictionary{{"abc", 2}}, Dictionary{{"ab", 3}}, Dictionary{{"a", 4}}}),
         {{"ab"}, {"abc"}, {"ab"}, {"a"}}},
        // A key written with escapes the first time, plainly the next.
        {"[{\"\\u0061\":1},{\"a\":2},{\"\\u0061\":3}]", Value(Array{Dictionary{{"a", 1}}, Dictionary{{"a", 2}}, Dictionary{{"a", 3}}}),
         {{"a"}, {"a"}, {"a"}}},
        // Keys past sixteen bytes, and objects nested alike at two depths.
        {"[{\"" + longKey + "\":{\"x\":1}},{\"" + longKey + "\":{\"x\":2}},{\"" + longKey + "k\":{\"y\":3}}]",
         Value(Array{Dictionary{{longKey, Dictionary{{"x", 1}}}}, Dictionary{{longKey, Dictionary{{"x", 2}}}},
                     Dictionary{{longKey + "k", Dictionary{{"y", 3}}}}}),
         {{longKey}, {longKey}, {longKey + "k"}}},
        {"[{\"\":1},{\"\":2}]", Value(Array{Dictionary{{"", 1}}, Dictionary{{"", 2}}}), {{""}, {""}}},
    };
    for (const Case& c : cases) {
        WBJsonParser parser;
        // On the second pass the first object comes after the last one of the same text, a pairing
        // that a single pass never makes: {"ab":1} then follows {"a":4}.
        for (int pass = 0; pass < 2; ++pass) { // a reader keeps what it learnt between texts
            auto value = parser.objectWithString(c.text);
            ASSERT_TRUE(value) << c.text << ": " << bridge::describeErrorTrace(parser.errorTrace());
            EXPECT_EQ(*value, c.expected) << c.text;
            // Guards the loop below, which uses the expected size to index the value that was
            // read.
            ASSERT_EQ(value->count(), c.keys.size()) << c.text;
            for (std::size_t i = 0; i < c.keys.size(); ++i) EXPECT_EQ(value->at(i).dictionary()->keys(), c.keys[i]) << c.text;
        }
    }
}

// A key that came from escapes cannot let the same bytes through raw in the next object.
TEST(WBJsonParser, AKeyReadFromEscapesDoesNotLetItsBytesInRaw) {
    struct Case {
        std::string text;
        long long code; // of the innermost error
        const char* description;
    };
    // In each text the first object writes a key with an escape, and the second holds the decoded
    // bytes raw between quotes. Bytes equal to a known key must not be enough to accept it. In the
    // third text the raw quotation mark closes an empty key, so the next quotation mark stands
    // where the colon belongs.
    const Case cases[] = {
        {"[{\"\\n\":1},{\"\n\":2}]", 5, "Unescaped control character '0xa'"},
        {"[{\"a\\tb\":1},{\"a\tb\":2}]", 5, "Unescaped control character '0x9'"},
        {"[{\"\\\"\":1},{\"\"\":2}]", 3, "Expected ':' separating key and value"},
        // The second key is a quotation mark escaped, and the text runs on to its end.
        {"[{\"\\\\\":1},{\"\\\":2}]", 5, "Unescaped control character '0x0'"},
    };
    for (const Case& c : cases) {
        WBJsonParser parser;
        EXPECT_FALSE(parser.objectWithString(c.text)) << c.text;
        ASSERT_FALSE(parser.errorTrace().empty()) << c.text;
        // The front entry is used because it is the cause found inside the key; the errors after
        // it come from the object and array around it.
        EXPECT_EQ(parser.errorTrace().front().code, c.code) << c.text;
        EXPECT_EQ(parser.errorTrace().front().localizedDescription(), c.description) << c.text;
    }
    // A member whose value is missing names its key, read or known.
    WBJsonParser parser;
    // The second object repeats the key of the first, so the name in the message has to be right
    // for a key already met. Entry 0 is the failure of the value itself, and entry 1 is the line
    // the object adds with the key's name.
    EXPECT_FALSE(parser.objectWithString("[{\"key\":1},{\"key\":}]"));
    ASSERT_FALSE(parser.errorTrace().empty());
    EXPECT_EQ(parser.errorTrace()[1].localizedDescription(), "Object value expected for key: key");
}

TEST(WBJsonParser, NumbersAreIntegersElseExactDecimals) {
    struct Case {
        const char* text;
        Value::Type type;
        // The value written back by the writer, which shows whether digits were lost in reading.
        // It need not match the input: 1.5e+3 comes back as 1500.
        const char* written;
    };
    // A fraction or an exponent makes a Decimal even when the value is whole, and so does an
    // integer outside 64 bits: 9223372036854775807 stays an Integer while one more does not.
    // "-0.0" loses its sign when written. In "12345678.5e-8" the digits 123456785 carry one
    // decimal place and eight more from the exponent, which gives 0.123456785.
    const Case cases[] = {
        {"42", Value::Type::Integer, "42"},
        {"-7", Value::Type::Integer, "-7"},
        {"9223372036854775808", Value::Type::Decimal, "9223372036854775808"},
        {"0.1", Value::Type::Decimal, "0.1"},
        {"-0.0", Value::Type::Decimal, "0"},
        {"1.5e+3", Value::Type::Decimal, "1500"},
        {"2.5E-2", Value::Type::Decimal, "0.025"},
        {"12345678901234567890123456789012345678", Value::Type::Decimal, "12345678901234567890123456789012345678"},
        {"0.00000000000000000000000000000000000012345", Value::Type::Decimal,
         "0.00000000000000000000000000000000000012345"},
        {"3.14159265358979323846264338327950288", Value::Type::Decimal, "3.14159265358979323846264338327950288"},
        // Digits are taken eight at a time: runs across those bounds, and at the 19 digits a
        // mantissa holds.
        {"1234567890123456789", Value::Type::Integer, "1234567890123456789"},
        {"9223372036854775807", Value::Type::Integer, "9223372036854775807"},
        {"-9223372036854775808", Value::Type::Integer, "-9223372036854775808"},
        {"-9223372036854775809", Value::Type::Decimal, "-9223372036854775809"},
        {"12345678901234567890", Value::Type::Decimal, "12345678901234567890"},
        {"0.000000000123", Value::Type::Decimal, "0.000000000123"},
        {"0.0000000012345678901234567891", Value::Type::Decimal, "0.0000000012345678901234567891"},
        {"1234567.123456789012", Value::Type::Decimal, "1234567.123456789012"},
        {"1234567.1234567890123", Value::Type::Decimal, "1234567.1234567890123"},
        {"12345678.5e-8", Value::Type::Decimal, "0.123456785"},
    };
    for (const Case& c : cases) {
        // Alone, and with more text after it.
        for (const std::string& text : {std::string(c.text), "[" + std::string(c.text) + ", 12345678, 0]"}) {
            WBJsonParser parser;
            auto read = parser.fragmentWithString(text);
            ASSERT_TRUE(read) << text;
            // In the bracketed form the number under test is the first member. The eight digits of
            // 12345678 after it would show up in the result if reading ran past the number's end.
            const Value& value = read->isArray() ? read->at(0) : *read;
            EXPECT_EQ(value.type(), c.type) << text;
            WBJsonWriter writer;
            // The fallback "?" matches no expected text, so a failed write shows as a mismatch
            // instead of dereferencing an empty result.
            EXPECT_EQ(writer.stringWithFragment(value).value_or("?"), c.written) << text;
        }
    }
}

TEST(WBJsonParser, NestingLimit) {
    WBJsonParser parser;
    EXPECT_EQ(parser.maxDepth(), 512u);
    // The limit is inclusive: 512 levels read and the 513th fails.
    EXPECT_TRUE(parser.objectWithString(nested(512)));
    EXPECT_FALSE(parser.objectWithString(nested(513)));
    EXPECT_EQ(parser.errorTrace().front().code, 7);
    EXPECT_EQ(parser.errorTrace().front().localizedDescription(), "Nested too deep");
    // Each enclosing array adds its own line: the trace stays linear in the depth.
    EXPECT_EQ(parser.errorTrace().size(), 513u);

    parser.setMaxDepth(3);
    // Objects count as levels just as arrays do: two arrays, an object and an inner array make
    // four against a limit of 3. With a number in place of the inner array the depth is exactly 3,
    // because scalars add no level.
    EXPECT_FALSE(parser.objectWithString("[[{\"a\":[]}]]"));
    EXPECT_TRUE(parser.objectWithString("[[{\"a\":1}]]"));

    // 0 lifts the limit up to the fixed ceiling, past which the native stack would be at risk.
    parser.setMaxDepth(0);
    // Both depths are above the default of 512, so the test still proves in a ThreadSanitizer
    // build that 0 lifted the limit.
    EXPECT_TRUE(parser.objectWithString(nested(kThreadSanitizer ? 1000 : 2000)));
    // ThreadSanitizer keeps a call stack of its own, a fixed 64Ki frames, which freeing a value
    // nested 2,000 deep, or to the ceiling, outgrows (some twenty frames a level; a text deeper
    // than the ceiling leaves a value that deep to free when it fails); the ceiling guards the
    // native stack, which the other builds check.
    if (!kThreadSanitizer) {
        EXPECT_TRUE(parser.objectWithString(nested(static_cast<int>(WBJsonParser::kDepthCeiling))));
        // Objects too, each the one member of the one around it.
        const int around = static_cast<int>(WBJsonParser::kDepthCeiling) - 1;
        std::string objects = nested(around, "{\"a\":", "}");
        // The opener {"a": is five characters, so around * 5 is the spot just after the last
        // opener. With two levels, {"a":{"a":}} gets its {} at offset 10 and becomes
        // {"a":{"a":{}}}. The inserted object is the level that brings the total to the ceiling.
        objects.insert(static_cast<std::size_t>(around) * 5, "{}");
        EXPECT_TRUE(parser.objectWithString(objects));
        // Even with the limit at 0 this depth is refused with the ordinary code 7, not by running
        // out of stack.
        EXPECT_FALSE(parser.objectWithString(nested(100000)));
        EXPECT_EQ(parser.errorTrace().front().code, 7);
    }
}

// ---- Writer ---------------------------------------------------------------------------------

TEST(WBJsonWriter, WritesEachKind) {
    struct Case {
        Value value;
        const char* text;
    };
    const Case cases[] = {
        {Value(Array{true, false}), "[true,false]"},
        {Value(Array{Value(), 0, -12, 1.5, decimal("0.1"), decimal("123456789012345678901234567890.5")}),
         "[null,0,-12,1.5,0.1,123456789012345678901234567890.5]"},
        {Value(Array{Value(std::string("\x1f"))}), "[\"\\u001f\"]"},
        {Value(Array{Value(std::string("\x01\b\f\n\r\t\"\\"))}), "[\"\\u0001\\b\\f\\n\\r\\t\\\"\\\\\"]"},
        {Value(Array{Value("a/b caf\u00e9 \u2028")}), "[\"a/b caf\u00e9 \u2028\"]"},
        {Value(Array{Value(std::string("bad \xff byte"))}), "[\"bad \xef\xbf\xbd byte\"]"},
        {Value(Array()), "[]"},
        {Value(Dictionary()), "{}"},
        {Value(Dictionary{{"b", 1}, {"a", 2}}), "{\"b\":1,\"a\":2}"},
    };
    for (const Case& c : cases) {
        WBJsonWriter writer;
        EXPECT_EQ(writer.stringWithObject(c.value).value_or("(failed)"), c.text);
    }
}

TEST(WBJsonWriter, SortedReadableText) {
    WBJsonWriter writer;
    writer.setSortKeys(true);
    writer.setHumanReadable(true);
    // The keys are put in with b before a, so the expected text shows that sorting took place,
    // while the members of the array stay in their own order. Empty containers stay on one line in
    // readable text too.
    Value object(Dictionary{{"b", 1}, {"a", Value(Array{1, 2})}, {"c", Value(Dictionary())}, {"d", Value(Array())}});
    EXPECT_EQ(writer.stringWithObject(object).value_or(""),
              "{\n  \"a\" : [\n    1,\n    2\n  ],\n  \"b\" : 1,\n  \"c\" : {},\n  \"d\" : []\n}");
    EXPECT_EQ(writer.stringWithObject(Value(Array())).value_or(""), "[]");
}

TEST(WBJsonWriter, RefusesWhatJSONCannotHold) {
    struct Case {
        Value value;
        bool fragment;
        // Innermost error first, as in the reader. An empty list means that only the failure
        // itself is checked in the loop.
        std::vector<std::pair<long long, std::string>> trace;
    };
    // The writer's trace grows differently from the reader's. An object adds a line naming the
    // key, but an array adds none, so a date inside an array leaves a single entry and a date
    // inside an object leaves two.
    const Case cases[] = {
        {Value(Array{Value(foundation::Date{0})}), false, {{1, "JSON serialisation not supported for NSDate"}}},
        {Value(Dictionary{{"when", Value(foundation::Date{0})}}), false,
         {{1, "JSON serialisation not supported for NSDate"}, {1, "Unsupported value for key when in object"}}},
        {Value(foundation::Data{1, 2}), true, {{1, "JSON serialisation not supported for NSData"}}},
        {Value(Array{Value(std::numeric_limits<double>::quiet_NaN())}), false,
         {{1, "JSON serialisation not supported for NSNumber"}}},
        {Value(Array{Value(std::numeric_limits<double>::infinity())}), false,
         {{1, "JSON serialisation not supported for NSNumber"}}},
        {Value("text"), false, {{4, "Not valid type for JSON"}}},
        {Value(12), false, {{4, "Not valid type for JSON"}}},
        {nestedArrays(513), false, {}},
    };
    for (const Case& c : cases) {
        WBJsonWriter writer;
        EXPECT_FALSE(c.fragment ? writer.stringWithFragment(c.value) : writer.stringWithObject(c.value));
        if (c.trace.empty()) continue;
        ASSERT_EQ(writer.errorTrace().size(), c.trace.size());
        for (std::size_t i = 0; i < c.trace.size(); ++i) {
            EXPECT_EQ(writer.errorTrace()[i].code, c.trace[i].first);
            EXPECT_EQ(writer.errorTrace()[i].localizedDescription(), c.trace[i].second);
        }
    }
    WBJsonWriter writer;
    // The same inclusive bound as in the reader, so a value nested to the default limit can be
    // both written and read.
    EXPECT_TRUE(writer.stringWithObject(nestedArrays(512)));
    EXPECT_FALSE(writer.stringWithObject(nestedArrays(513)));
    EXPECT_EQ(writer.errorTrace().front().code, 7);
    // Scalars are fragments.
    EXPECT_EQ(writer.stringWithFragment(Value("x")).value_or(""), "\"x\"");
    EXPECT_EQ(writer.stringWithFragment(Value(true)).value_or(""), "true");
}

// ---- Facade and conveniences ----------------------------------------------------------------

TEST(WBJSON, DelegatesAndKeepsACopyOfTheFailingTrace) {
    bridge::WBJSON json;
    EXPECT_EQ(json.maxDepth(), 512u);
    // One setting on the facade must reach both the reader and the writer, or text that one of
    // them accepts would be refused by the other.
    json.setMaxDepth(2);
    EXPECT_EQ(json.jsonParser().maxDepth(), 2u);
    EXPECT_EQ(json.jsonWriter().maxDepth(), 2u);
    Error error;
    // The outermost error, with the cause underneath.
    EXPECT_FALSE(json.objectWithString("[[[1]]]", &error));
    EXPECT_EQ(error.code, 3);
    // With a limit of 2 the third array fails with code 7, and the two arrays around it each wrap
    // that in a code 3. Two steps down from the outermost error therefore lead to the 7.
    EXPECT_EQ(error.userInfo[foundation::kUnderlyingErrorKey]["userInfo"][foundation::kUnderlyingErrorKey]["code"], Value(7));
    EXPECT_EQ(json.errorTrace().size(), json.jsonParser().errorTrace().size());
    // Three levels against the same limit of 2, now in the writer. Its arrays add no lines, so the
    // error handed out is the code 7 itself.
    EXPECT_FALSE(json.stringWithObject(nestedArrays(3), &error));
    EXPECT_EQ(error.code, 7);

    json.setMaxDepth(512);
    json.setSortKeys(true);
    EXPECT_TRUE(json.jsonWriter().sortKeys());
    EXPECT_EQ(json.stringWithObject(Value(Dictionary{{"z", 1}, {"a", 2}})).value_or(""), "{\"a\":2,\"z\":1}");
    EXPECT_EQ(json.stringWithFragment(Value(3), &error).value_or(""), "3");
    EXPECT_FALSE(json.stringWithObject(Value(3), &error));
    EXPECT_EQ(error.code, 4);
    // The fallback is null, which differs from 7, so a failed read cannot pass.
    EXPECT_EQ(json.fragmentWithString("7", &error).value_or(Value()), Value(7));
    EXPECT_FALSE(json.objectWithString("7", &error));
    EXPECT_EQ(error.localizedDescription(), "Valid fragment, but not JSON");
    // The error of a deeper failure carries the errors under it.
    EXPECT_FALSE(json.objectWithString("[1, \"\\q\"]", false, &error));
    EXPECT_EQ(error.localizedDescription(), "Expected value while parsing array");
    EXPECT_EQ(error.userInfo[foundation::kUnderlyingErrorKey]["code"], Value(8));
}

TEST(WBJSON, TheTraceTellsItsObserverOfEveryChange) {
    WBJsonParser parser;
    std::vector<bool> seen;
    // The observer is called with prior true before a change and false after it, so each change
    // shows up as a pair.
    parser.setChangeObserver([&](const char* key, bool prior) {
        EXPECT_STREQ(key, "errorTrace");
        seen.push_back(prior);
    });
    parser.objectWithString("[x");
    // Cleared, then two errors added: before and after each.
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false, true, false}));
}

TEST(WBJSON, ConveniencesLogTheirTrace) {
    struct Case {
        // Gives true when the convenience failed. The negation lets calls that return text and
        // calls that return values share one table.
        std::function<bool()> call;
        const char* line;
    };
    const Case cases[] = {
        {[] { return !bridge::JSONRepresentation(Value(5)); }, "-JSONRepresentation failed. Error trace is:"},
        {[] { return !bridge::JSONFragment(Value(foundation::Data{})); }, "-JSONFragment failed. Error trace is:"},
        {[] { return !bridge::JSONValue("5"); }, "-JSONValue failed. Error trace is:"},
        {[] { return !bridge::JSONFragmentValue("[1,]"); }, "-JSONFragmentValue failed. Error trace is:"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so that a line logged by an earlier case cannot satisfy
        // this one.
        foundation::LogCapture log;
        EXPECT_TRUE(c.call());
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
    foundation::LogCapture log;
    EXPECT_EQ(bridge::JSONRepresentation(Value(Array{1})).value_or(""), "[1]");
    EXPECT_EQ(bridge::JSONFragment(Value("x")).value_or(""), "\"x\"");
    EXPECT_EQ(bridge::JSONValue("{\"a\":[]}").value_or(Value()), Value(Dictionary{{"a", Value(Array())}}));
    // The fallback has to differ from null here: with Value() as the fallback a failed read would
    // look the same as a null that was read.
    EXPECT_EQ(bridge::JSONFragmentValue("null").value_or(Value(1)), Value());
    // Success must leave the log empty; only a failure writes there.
    EXPECT_TRUE(log.text().empty());
}

// ---- RapidJSON as a second reader -----------------------------------------------------------

namespace {

// Turns RapidJSON's tree into a Value by recursion, so that the two readers can be compared with
// one equality. The order of the number tests matters, because RapidJSON lets one number answer to
// several of them.
Value fromRapid(const rapidjson::Value& v) {
    if (v.IsNull()) return Value();
    if (v.IsBool()) return Value(v.GetBool());
    if (v.IsInt64()) return Value(static_cast<long long>(v.GetInt64()));
    // Reached only by integers above the signed 64-bit range, since smaller ones have already
    // returned. Going through text into a Decimal keeps 18446744073709551615 exact, which a double
    // could not.
    if (v.IsUint64()) return Value(*Decimal::parse(std::to_string(v.GetUint64())));
    // Fractions come over as doubles while the bridge's reader makes them Decimals, so the
    // comparison relies on Value's equality across the two number types.
    if (v.IsNumber()) return Value(v.GetDouble());
    // The length is passed along because a JSON string may hold a zero byte, at which a C string
    // would end.
    if (v.IsString()) return Value(std::string(v.GetString(), v.GetStringLength()));
    if (v.IsArray()) {
        Array a;
        for (const auto& e : v.GetArray()) a.push_back(fromRapid(e));
        return Value(std::move(a));
    }
    Dictionary d;
    // RapidJSON keeps both members of {"dup":1,"dup":2}. Setting them in order lets the later one
    // win, which is the rule the bridge's reader follows.
    for (const auto& m : v.GetObject()) d.set(std::string(m.name.GetString(), m.name.GetStringLength()), fromRapid(m.value));
    return Value(std::move(d));
}

} // namespace

TEST(WBJsonParser, ReadsWhatRapidJSONReadsTheSame) {
    const std::string documents[] = {
        "{\"a\":[1,2.5,-3e2,true,false,null],\"b\":{\"c\":\"d\\u00e9\\n\"}}",
        "[0.1, 0.2, 0.30000000000000004, 1e-7, 123456789.123456789, -0]",
        "[9223372036854775807, 9223372036854775808, 18446744073709551615, -9223372036854775808]",
        "[\"\\ud83d\\ude00\", \"\\u2028\", \"\xe2\x80\xa9\", \"tab\\t\", \"\\/\"]",
        "{\"dup\":1,\"dup\":2}",
        "[[[[[]]]], {}, [{}]]",
        "  {\"spaced\" : [ 1 , 2 ] }  ",
        "[1e127, 12345678901234567890123456789012345678]",
    };
    for (const std::string& text : documents) {
        WBJsonParser parser;
        auto ours = parser.objectWithString(text);
        rapidjson::Document doc;
        // Encoding validation makes RapidJSON check the UTF-8 as well, and full precision gives
        // correctly rounded doubles. Without it a last-digit difference in a number such as
        // 123456789.123456789 could fail the comparison.
        doc.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
        // Both readers must succeed before the values are compared, since ours is dereferenced and
        // a document with a parse error has no full tree to convert.
        ASSERT_TRUE(ours) << text << bridge::describeErrorTrace(parser.errorTrace());
        ASSERT_FALSE(doc.HasParseError()) << text << rapidjson::GetParseError_En(doc.GetParseError());
        EXPECT_EQ(*ours, fromRapid(doc)) << text;
    }
    // Where the rules differ (commas left out, \v as blank) RapidJSON refuses, and nothing is compared.
    for (const std::string& text : {std::string("[1 2]"), std::string("[\v1]")}) {
        rapidjson::Document doc;
        doc.Parse(text.data(), text.size());
        EXPECT_TRUE(doc.HasParseError());
        EXPECT_TRUE(WBJsonParser().objectWithString(text));
    }
}
