#include "src/formats/JSONDeserializer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

using namespace quillan::foundation;
using namespace quillan::formats;

namespace {

Data bytes(std::string_view text) { return dataFromString(text); }

Value dict(std::initializer_list<Dictionary::Entry> entries) { return Value(Dictionary(entries)); }
Value array(std::initializer_list<Value> values) { return Value(Array(values)); }

// UTF-16/32 encodings of ASCII and BMP/astral text, built by hand so the test does not share the
// reader's converter.
Data encode(std::u32string_view text, int unitBytes, bool bigEndian) {
    Data out;
    auto put = [&](std::uint32_t unit) {
        for (int i = 0; i < unitBytes; ++i) {
            int shift = bigEndian ? (unitBytes - 1 - i) * 8 : i * 8;
            out.push_back(static_cast<std::uint8_t>(unit >> shift));
        }
    };
    for (char32_t c : text) {
        if (unitBytes == 2 && c >= 0x10000) {
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            put(c);
        }
    }
    return out;
}

} // namespace

TEST(JSONReader, DocumentsReadToValuesOrErrorCodes) {
    struct Case {
        std::string input;
        int code;                    // 0: success
        std::optional<Value> value;  // expected on success; nullopt: the value reads as nothing
    };
    const Case cases[] = {
        // Collections, trailing commas and white space.
        {R"({"a":1,"b":[true,false,null]})", 0, dict({{"a", 1.0}, {"b", array({true, false, Value()})}})},
        {R"({"a":1,})", 0, dict({{"a", 1.0}})},
        {R"([1,2,])", 0, array({1.0, 2.0})},
        {" \t\r\n[ 1 , 2 ]", 0, array({1.0, 2.0})},
        {"[]", 0, array({})},
        {"{}", 0, dict({})},
        {"{ }", 0, dict({})},
        {R"({} trailing text is not examined)", 0, dict({})},
        // A member that reads as nothing leaves the key out; a repeated key keeps the last value.
        {R"({"a":})", 0, dict({})},
        {R"({"a":,"b":2})", 0, dict({{"b", 2.0}})},
        {R"({"a":1,"b":2,"a":3})", 0, dict({{"a", 3.0}, {"b", 2.0}})},
        {R"({"a":1,"a":})", 0, dict({})},
        {R"({"a":xyz})", -5, {}},
        // Bare values and words.
        {"tru", 0, std::nullopt},
        {"nul", 0, std::nullopt},
        {"true", 0, Value(true)},
        {"x", 0, std::nullopt},
        {"\xEF\xBB\xBF{}", 0, std::nullopt}, // a byte-order mark is not white space
        // Strings and escapes.
        {R"("\q")", 0, Value("q")},
        {R"("\u00e9\u00E9")", 0, Value("\u00e9\u00e9")},
        {R"("\"\\\/\b\f\n\r\t")", 0, Value("\"\\/\b\f\n\r\t")},
        {"\"raw\ttab and\nline\"", 0, Value("raw\ttab and\nline")},
        {"\"\\\xC3\xA9\"", 0, Value("\u00e9")},           // backslash before a non-ASCII character
        {R"("a\u0000b")", 0, Value(std::string("a\0b", 3))},
        {R"("\ud83d\ude00")", 0, Value("\U0001F600")},    // a surrogate pair joins
        {R"("\ud83dx")", 0, Value("\uFFFDx")},            // lone high surrogate
        {R"("\ude00")", 0, Value("\uFFFD")},              // lone low surrogate
        {R"("\ud83d\u0041")", 0, Value("\uFFFDA")},       // high surrogate before a non-surrogate
        {R"("\u00g9")", -12, {}},
        {R"("\u12")", -12, {}},                           // the quote is not a hex digit
        {R"("\u12)", -11, {}},                            // cut short by the end
        {R"('single')", -11, {}},
        {R"("unterminated)", -11, {}},
        {"\"\xFF\"", -11, {}},                            // not UTF-8
        {"\"\xED\xA0\x80\"", -11, {}},                    // encoded surrogate
        {"\"\xC3\"", -11, {}},                            // truncated sequence
        // Numbers: every one a double; the run stops before '+'.
        {"-12.5e3", 0, Value(-12500.0)},
        {"007", 0, Value(7.0)},
        {"[1e+5]", -9, {}},
        {"0.1", 0, Value(0.1)},
        {"-", 0, Value(0.0)},
        {"1.2.3", 0, Value(1.2)},
        // Malformed collections report their own code; nested errors the outermost one's.
        {"[1 2]", -9, {}},
        {"[1", -9, {}},
        {"[1,", -10, {}},
        {"[", -10, {}},
        {"[tru]", -8, {}},
        {"[x]", -8, {}},
        {"[1,,2]", -8, {}},
        {"[\"\xFF\"]", -8, {}},
        {R"({"a" 1})", -3, {}},
        {R"({1:2})", -2, {}},
        {R"({'a':1})", -2, {}},
        {R"({"a":1 "b":2})", -5, {}},
        {R"({"a":1)", -6, {}},
        {R"({"a":)", -6, {}},
        {R"({"a")", -6, {}},
        {"{", -6, {}},
        {R"({"a":[1,}])", -4, {}},
        {R"({"a":"\u00g9"})", -4, {}},
        {R"([{"a":1 "b":2}])", -8, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Error error;
        auto value = JSONDeserializer().deserialize(bytes(c.input), &error);
        if (c.code == 0) {
            EXPECT_TRUE(error.domain.empty()) << error.description();
            ASSERT_EQ(value.has_value(), c.value.has_value());
            if (value) {
                EXPECT_EQ(*value, *c.value) << value->description();
                EXPECT_EQ(value->type(), c.value->type());
            }
        } else {
            EXPECT_FALSE(value.has_value());
            EXPECT_EQ(error.domain, kJSONScannerErrorDomain);
            EXPECT_EQ(error.code, c.code) << error.localizedDescription();
        }
    }
}

TEST(JSONReader, ErrorsCarryTheirDescriptions) {
    Error error;
    EXPECT_FALSE(JSONDeserializer().deserialize(bytes("{\"a\" 1}"), &error));
    EXPECT_EQ(error.localizedDescription(), "Could not scan dictionary. Key was not terminated with a ':' character.");
    EXPECT_EQ(JSONScannerError(-7).localizedDescription(), "Could not scan array. Array not started by a '{' character.");
    EXPECT_EQ(JSONScannerError(-11).localizedDescription(),
              "Could not scan string constant. String not started by a '\"' character.");
    EXPECT_EQ(JSONScannerError(-14).localizedDescription(), "Could not scan number constant.");
}

TEST(JSONReader, NumbersAreDoublesReadIndependentlyOfTheLocale) {
    auto value = JSONDeserializer().deserialize(bytes("[3, 2.5, -0.25e-2, 12345678901234567890]"));
    ASSERT_TRUE(value);
    ASSERT_EQ(value->count(), 4u);
    EXPECT_TRUE(value->at(0).isReal());
    EXPECT_EQ(value->at(1).doubleValue(), 2.5);
    EXPECT_EQ(value->at(2).doubleValue(), -0.0025);
    EXPECT_EQ(value->at(3).doubleValue(), 12345678901234567890.0);
}

// Common shapes are read by a shortcut; every number must still be the double the general
// decimal reader gives for the same run, at the edges of the shortcut and past them.
TEST(JSONReader, NumbersMatchTheGeneralReaderBitForBit) {
    const char* runs[] = {"0", "-0", "7", "007", "-12", "0.1", "-0.3", "3.14159", "123.450000", "-1.5e-2",
                          "-997.5e-2", "1e22", "1e23", "-1e-22", "1e-23", "4.35e-20", "9007199254740992",
                          "9007199254740993", "18014398509481985", "12345678901234567890",
                          "1234567890123456789012", "0.000000000000000000000000001", "2.2250738585072014e-308",
                          "1.7976931348623157e308", "1e400", "-1e-400", "0e99999", "1.", "1e", "1e-", "--1",
                          "1-2", "1.2.3", "1E5", "5e0001", "0.0000", "17.10000000000000000001"};
    for (const char* run : runs) {
        SCOPED_TRACE(run);
        auto value = JSONDeserializer().deserialize(bytes(std::string("[") + run + "]"));
        ASSERT_TRUE(value);
        ASSERT_EQ(value->count(), 1u);
        double expected = parseDouble(run);
        double got = value->at(0).doubleValue();
        EXPECT_EQ(std::signbit(got), std::signbit(expected));
        EXPECT_TRUE(got == expected || (std::isnan(got) && std::isnan(expected))) << got << " vs " << expected;
    }
}

// The siblings read as the elements of one array, which must equal each of them read alone.
std::optional<Value> readSiblings(std::span<const char* const> siblings) {
    std::string document = "[";
    Array alone;
    for (const char* sibling : siblings) {
        if (document.size() > 1) document += ',';
        document += sibling;
        auto one = JSONDeserializer().deserialize(bytes(sibling));
        if (!one) {
            ADD_FAILURE() << sibling;
            return std::nullopt;
        }
        alone.push_back(*one);
    }
    auto together = JSONDeserializer().deserialize(bytes(document + "]"));
    if (together) {
        EXPECT_EQ(*together, Value(alone));
    }
    return together;
}

// Siblings at one depth that grow, shrink, drop or repeat keys, and fail part-way, all read as
// they would alone (the reader sizes each collection by the one before it).
TEST(JSONReader, SiblingCollectionsOfEveryShapeReadAsAlone) {
    const char* siblings[] = {R"({"a":1,"b":[1,2]})",
                              R"({"a":1,"b":[1,2,3,4,5]})",
                              R"({"a":1,"b":[],"c":2,"d":3,"e":4})",
                              R"({"a":1})",
                              R"({"a":1,"b":[7],"a":2})",
                              R"({"a":1,"x":,"b":[1]})",
                              R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12})",
                              R"({"a":1,"b":[2,3]})",
                              R"({"b":1,"b":2})",
                              R"({"a":1,"x":,"y":2,"x":3})",
                              R"({})"};
    auto value = readSiblings(siblings);
    ASSERT_TRUE(value);
    // Key order survives too.
    EXPECT_EQ(value->at(4).dictionary()->keys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(value->at(6).dictionary()->keys().back(), "k12");
    EXPECT_EQ(value->at(8), dict({{"b", 2.0}}));
    EXPECT_EQ(value->at(9).dictionary()->keys(), (std::vector<std::string>{"a", "y", "x"}));

    // Siblings whose keys the reader expects from the one before: the same keys again, a repeat,
    // one more or fewer, escaped, quoted, spaced or longer keys, a key that the expected one
    // begins, and a last one that ends the input.
    const char* alike[] = {R"({"a":1,"b":2})",
                           R"({"a":3,"b":4})",
                           R"({"a":1,"a":5})",
                           R"({"a":1,"b":2,"b":3})",
                           R"({"a":1,"b":2})",
                           R"({"\u0061":1,"b":2})",
                           R"({"ab":1,"b":2})",
                           R"({ "ab" : 1 , "b" : 2 })",
                           R"({"a":1,"b":})",
                           R"({"a":1,"b":2})",
                           R"({"q\"":1,"b\\":2})",
                           R"({"q\"":1,"b\\":2})",
                           R"({"a rather long key, past sixteen bytes":1,"b":2})",
                           R"({"a rather long key, past sixteen bytes":3,"b":4})",
                           R"({"a rather long key, past sixteen bytes!":3,"b":4})",
                           R"({"a":1,"b":2})",
                           R"({"a":1,"b":2})"};
    value = readSiblings(alike);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->at(2), dict({{"a", 5.0}}));
    EXPECT_EQ(value->at(3), dict({{"a", 1.0}, {"b", 3.0}}));
    EXPECT_EQ(value->at(8), dict({{"a", 1.0}}));
    EXPECT_EQ(value->at(10).dictionary()->keys(), (std::vector<std::string>{"q\"", "b\\"}));

    // Long arrays, some of which leave the reader with its buffer for them, beside short ones
    // that come after and are read through a buffer grown anew.
    std::string longOnes = "[";
    Array expected;
    int next = 0;
    for (int length : {4096, 8192, 5000, 3, 6144, 4095, 2}) {
        Array elements;
        std::string text = "[";
        for (int i = 0; i < length; ++i, ++next) {
            text += (i ? "," : "") + std::to_string(next);
            elements.emplace_back(static_cast<double>(next));
        }
        longOnes += (expected.empty() ? "" : ",") + text + "]";
        expected.emplace_back(std::move(elements));
    }
    longOnes += "]";
    auto longValue = JSONDeserializer().deserialize(bytes(longOnes));
    ASSERT_TRUE(longValue);
    EXPECT_EQ(*longValue, Value(expected));

    // A failure part-way through a sibling leaves nothing behind for the next document.
    Error error;
    EXPECT_FALSE(JSONDeserializer().deserialize(bytes(R"([{"a":1,"b":2},{"a":1,"b":[1,2,3)"), &error));
    auto again = JSONDeserializer().deserialize(bytes(R"([{"a":1,"b":2},{"c":3}])"));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, array({dict({{"a", 1.0}, {"b", 2.0}}), dict({{"c", 3.0}})}));
}

// The objects of a document share blocks of memory: any of them taken out of the tree lives on
// when the tree and the reader are gone, and may be changed, copied and dropped on another
// thread while the same thread reads the next document.
TEST(JSONReader, ObjectsTakenOutOfATreeOutliveIt) {
    auto document = [](int n, int salt) {
        std::string text = "[";
        for (int i = 0; i < n; ++i) {
            if (i) text += ',';
            text += R"({"id":)" + std::to_string(i * 10 + salt) + R"(,"name":"item number )" + std::to_string(i) +
                    R"(","geo":{"lat":)" + std::to_string(i % 90) + R"(,"lon":-1},"tags":["a","b"]})";
        }
        return bytes(text + "]");
    };
    constexpr int kObjects = 3000; // enough for many blocks
    std::vector<Value> kept;
    {
        auto tree = JSONDeserializer().deserialize(document(kObjects, 1));
        ASSERT_TRUE(tree);
        Array& items = *tree->array();
        for (int i = 0; i < kObjects; i += 97) kept.push_back(std::move(items[static_cast<std::size_t>(i)]));
        kept.push_back(std::move((*items.back().dictionary())["geo"]));
        // The rest of the tree goes on another thread.
        std::thread([t = std::move(*tree)]() mutable { t = Value(); }).join();
    }
    std::vector<Value> dropped;
    std::thread other([&] {
        for (std::size_t i = 0; i < kept.size(); i += 2) dropped.push_back(std::move(kept[i]));
        dropped.clear();
    });
    auto next = JSONDeserializer().deserialize(document(kObjects, 2));
    other.join();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->at(5)["id"].doubleValue(), 52.0);
    for (std::size_t k = 1; k + 1 < kept.size(); k += 2) {
        const double i = static_cast<double>(k * 97);
        Dictionary& item = *kept[k].dictionary();
        EXPECT_EQ(item["id"].doubleValue(), i * 10 + 1);
        EXPECT_EQ(item["geo"], dict({{"lat", std::fmod(i, 90.0)}, {"lon", -1.0}}));
        // Growing past its room and copying leave the kept object whole.
        item.set("more", Value("text"));
        Value copy = kept[k];
        EXPECT_EQ(copy, kept[k]);
        EXPECT_EQ(copy.dictionary()->keys(), (std::vector<std::string>{"id", "name", "geo", "tags", "more"}));
    }
    EXPECT_EQ(kept.back(), dict({{"lat", static_cast<double>((kObjects - 1) % 90)}, {"lon", -1.0}}));
}

TEST(JSONReader, EmptyDataIsTheDeserializersError) {
    Error error;
    EXPECT_FALSE(JSONDeserializer().deserialize(Data(), &error));
    EXPECT_EQ(error.domain, kJSONDeserializerErrorDomain);
    EXPECT_EQ(error.code, -1);
    EXPECT_TRUE(error.userInfo.empty());
    EXPECT_FALSE(JSONDeserializer().deserializeAsArray(Data(), &error));
    EXPECT_EQ(error.domain, kJSONDeserializerErrorDomain);
}

TEST(JSONReader, TypedEntryPointsNeedTheirConstructAtTheFirstByte) {
    Error error;
    auto d = JSONDeserializer().deserializeAsDictionary(bytes(R"({"k":"v"})"), &error);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["k"], Value("v"));
    EXPECT_FALSE(JSONDeserializer().deserializeAsDictionary(bytes(R"(  {"k":"v"})"), &error));
    EXPECT_EQ(error.code, -1);
    EXPECT_FALSE(JSONDeserializer().deserializeAsDictionary(bytes("[1]"), &error));
    EXPECT_EQ(error.code, -1);
    auto a = JSONDeserializer().deserializeAsArray(bytes("[1,\"x\"]"), &error);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), 2u);
    EXPECT_FALSE(JSONDeserializer().deserializeAsArray(bytes("{}"), &error));
    EXPECT_EQ(error.code, -7);
}

TEST(JSONReader, DictionaryConvenienceAcceptsOnlyAnObject) {
    Error error;
    auto reply = JSONExtensions::dictionaryWithJSONData(bytes(" \n{\"status\":\"ok\",\"id\":7}"), &error);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["status"], Value("ok"));
    EXPECT_EQ(reply->keys(), (std::vector<std::string>{"status", "id"}));
    for (const char* notAnObject : {"[1,2]", "\"text\"", "12", "tru", "null"}) {
        SCOPED_TRACE(notAnObject);
        error = Error();
        EXPECT_FALSE(JSONExtensions::dictionaryWithJSONData(bytes(notAnObject), &error));
        EXPECT_EQ(error.domain, kJSONScannerErrorDomain);
        EXPECT_EQ(error.code, -1);
    }
    EXPECT_FALSE(JSONExtensions::dictionaryWithJSONData(bytes("{\"a\":1"), &error));
    EXPECT_EQ(error.code, -6);
    EXPECT_FALSE(JSONExtensions::dictionaryWithJSONData(Data(), &error));
    EXPECT_EQ(error.domain, kJSONDeserializerErrorDomain);
}

TEST(JSONReader, EveryPrefixOfANestedDocumentFailsCleanly) {
    const std::string document =
        R"({"title":"Caf\u00e9 \"news\"","items":[{"id":1,"tags":["a","b\\c"],"geo":{"lat":-12.5e1,"lon":0.25}},)"
        R"({"id":2,"ok":true,"none":null,"text":"\u00e9t\u00e9 \ud83d\ude00 \u00fcber"}],"empty":{},"list":[],"n":-0.5})";
    ASSERT_TRUE(JSONDeserializer().deserialize(bytes(document)));
    for (std::size_t n = 0; n < document.size(); ++n) {
        SCOPED_TRACE(document.substr(0, n));
        Data prefix = bytes(document.substr(0, n));
        Error error;
        EXPECT_FALSE(JSONDeserializer().deserialize(prefix, &error));
        EXPECT_FALSE(error.domain.empty());
        EXPECT_FALSE(JSONExtensions::dictionaryWithJSONData(prefix));
        JSONScanner scanner(prefix);
        EXPECT_FALSE(scanner.scanJSONDictionary(nullptr, &error));
        EXPECT_EQ(scanner.scanLocation(), 0u); // a failed scan puts the location back
    }
}

TEST(JSONReader, DeepNestingFailsInsteadOfOverflowingTheStack) {
    std::string ok(JSONScanner::kMaximumNestingDepth, '[');
    ok += std::string(JSONScanner::kMaximumNestingDepth, ']');
    EXPECT_TRUE(JSONDeserializer().deserialize(bytes(ok)));

    for (const std::string& hostile : {std::string(JSONScanner::kMaximumNestingDepth + 1, '[') +
                                           std::string(JSONScanner::kMaximumNestingDepth + 1, ']'),
                                       std::string(200000, '['), [] {
                                           std::string s;
                                           for (int i = 0; i < 100000; ++i) s += "{\"a\":";
                                           return s;
                                       }()}) {
        Error error;
        EXPECT_FALSE(JSONDeserializer().deserialize(bytes(hostile), &error));
        EXPECT_EQ(error.code, hostile[0] == '[' ? -8 : -4);
    }
}

// A reader's limits: a document of its bytes and values is read as ever, one byte or one value
// more is refused with the reason, however deep the value that passed the count, and whatever
// entry point or encoding the document came through.
TEST(JSONReader, DocumentsPastTheirReadersLimitsAreRefusedWithTheReason) {
    const JSONLimits limits{32, 6};
    struct Case {
        const char* name;
        std::string input;
        int code; // 0: read
    };
    const Case cases[] = {
        {"at the value limit", R"({"a":[1,2],"b":{"c":4}})", 0},            // 6 values
        {"at the byte limit", R"({"abcdefghijklmnopqrstuvwx":[1]})", 0},    // 32 bytes
        {"a byte past it", R"({"abcdefghijklmnopqrstuvwxy":[1]})", -15},
        {"a value past it, deep inside", R"({"a":[[[[[1]]]]]})", -16},      // 7 values
        {"a value past it in a long array", "[0,0,0,0,0,0]", -16},
        {"members that read as nothing count", R"({"a":,"b":,"c":,"d":,"e":,"f":})", -16},
        {"white space counts as bytes", R"({"a":1}                          )", -15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int entry = 0; entry < 3; ++entry) {
            SCOPED_TRACE(entry);
            Error error;
            bool read = false;
            if (entry == 0) read = JSONDeserializer(limits).deserialize(bytes(c.input), &error).has_value();
            else if (entry == 1) read = JSONExtensions::dictionaryWithJSONData(bytes(c.input), limits, &error).has_value();
            else read = c.input[0] == '[' ? JSONDeserializer::deserializer(limits)->deserializeAsArray(bytes(c.input), &error).has_value()
                                          : JSONDeserializer::deserializer(limits)->deserializeAsDictionary(bytes(c.input), &error).has_value();
            if (c.code == 0) {
                EXPECT_TRUE(read) << error.localizedDescription();
                continue;
            }
            EXPECT_FALSE(read);
            EXPECT_EQ(error.domain, kJSONScannerErrorDomain);
            EXPECT_EQ(error.code, c.code) << error.localizedDescription();
            EXPECT_EQ(error.localizedDescription(),
                      c.code == -15 ? "Could not scan document. It is " + std::to_string(c.input.size()) +
                                          " bytes long, more than the 32 its reader takes."
                                    : std::string("Could not scan document. It holds more than the 6 values its reader builds."));
        }
    }
    // Without limits each reads as ever.
    for (const auto& c : cases) EXPECT_TRUE(JSONDeserializer().deserialize(bytes(c.input))) << c.name;
    // A wide encoding is refused by its size as it came, before it is converted.
    Error error;
    EXPECT_FALSE(JSONDeserializer(JSONLimits{20, 100}).deserialize(encode(U"{\"ab\":\"cd\"}", 2, false), &error));
    EXPECT_EQ(error.code, -15);
    EXPECT_TRUE(JSONDeserializer(JSONLimits{22, 100}).deserialize(encode(U"{\"ab\":\"cd\"}", 2, false)));
    // A scanner counts its values afresh for each document.
    JSONScanner scanner;
    scanner.setLimits(JSONLimits{64, 3});
    for (const char* document : {"[1,2]", "[3,4]"}) {
        scanner.setData(bytes(document));
        EXPECT_TRUE(scanner.scanJSONArray(nullptr, &error)) << error.localizedDescription();
    }
    EXPECT_EQ(JSONLimits::capped(64 * 1024).maximumValues, 8192u);
}

TEST(JSONReader, WideEncodingsAreDetectedByTheirZeroBytes) {
    const std::u32string text = U"{\"caf\u00e9\":[\"\U0001F600\",1]}";
    const Value expected = dict({{"caf\u00e9", array({"\U0001F600", 1.0})}});
    struct Case {
        const char* name;
        int unitBytes;
        bool bigEndian;
    };
    for (const Case& c : {Case{"UTF-16LE", 2, false}, Case{"UTF-16BE", 2, true}, Case{"UTF-32LE", 4, false},
                          Case{"UTF-32BE", 4, true}}) {
        SCOPED_TRACE(c.name);
        Error error;
        auto value = JSONDeserializer().deserialize(encode(text, c.unitBytes, c.bigEndian), &error);
        ASSERT_TRUE(value) << error.description();
        EXPECT_EQ(*value, expected);
    }
    // The first bytes of "{" in UTF-16LE: 7B 00 22 00.
    Data le = encode(U"{\"a\":\"b\"}", 2, false);
    ASSERT_EQ(le[0], 0x7B);
    ASSERT_EQ(le[2], 0x22);
    EXPECT_EQ(JSONDeserializer().deserializeAsDictionary(le).value_or(Dictionary())["a"], Value("b"));

    // An unpaired surrogate in UTF-16 input reads as U+FFFD, like a lone \u escape.
    Data lone = encode(U"[\"x\"]", 2, false);
    lone[4] = 0x3D;
    lone[5] = 0xD8; // "x" → U+D83D
    auto value = JSONDeserializer().deserialize(lone);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->at(0), Value("\uFFFD"));
    // An odd number of UTF-16 bytes does not read past the end.
    Data odd = encode(U"[\"ab\"]", 2, false);
    odd.pop_back();
    EXPECT_FALSE(JSONDeserializer().deserialize(odd));
}

TEST(DataScanner, SingleByteReadsStopAtTheEnd) {
    DataScanner scanner(bytes("ab"));
    EXPECT_EQ(scanner.scanCharacter(), 'a');
    EXPECT_TRUE(scanner.scanCharacter('b'));
    EXPECT_TRUE(scanner.isAtEnd());
    EXPECT_EQ(scanner.currentCharacter(), DataScanner::kEndOfData);
    EXPECT_EQ(scanner.scanCharacter(), DataScanner::kEndOfData);
    EXPECT_FALSE(scanner.scanCharacter('\0'));
    EXPECT_EQ(scanner.scanLocation(), 2u);
    scanner.setScanLocation(99);
    EXPECT_EQ(scanner.scanLocation(), 2u);
}

TEST(DataScanner, RunsStringsNumbersAndComments) {
    DataScanner scanner(bytes("  12.5e1x/* note */ // line\r\nrest*/end"));
    scanner.skipWhitespace();
    double number = 0;
    EXPECT_TRUE(scanner.scanNumber(&number));
    EXPECT_EQ(number, 125.0);
    EXPECT_FALSE(scanner.scanNumber(&number));
    EXPECT_TRUE(scanner.scanUTF8String("x"));
    std::string comment;
    EXPECT_TRUE(scanner.scanCStyleComment(&comment));
    EXPECT_EQ(comment, " note ");
    scanner.skipWhitespace();
    EXPECT_TRUE(scanner.scanCPlusPlusStyleComment(&comment));
    EXPECT_EQ(comment, " line");
    std::string before;
    EXPECT_TRUE(scanner.scanUpToString("*/", &before));
    EXPECT_EQ(before, "rest");
    EXPECT_FALSE(scanner.scanUpToString("zz"));
    EXPECT_EQ(scanner.remainingString(), "*/end");
    EXPECT_TRUE(scanner.scanUpToCharactersFromSet(CharacterSet::characterSetWithCharactersInString("n"), &before));
    EXPECT_EQ(before, "*/e");

    DataScanner unterminated(bytes("/* open"));
    EXPECT_THROW(unterminated.scanCStyleComment(), Exception);
    DataScanner nested(bytes("/* a /* b */"));
    EXPECT_THROW(nested.scanCStyleComment(), Exception);
}

// Text is taken exactly when it is well-formed UTF-8, whichever way the scanner reaches a
// character (after a long ASCII run or right at the start), and for every lead byte against
// the continuation bytes at the edges of each lead's allowed range.
TEST(JSONReader, StringTextIsTakenExactlyWhenWellFormedUTF8) {
    const std::uint8_t edges[] = {0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0};
    const std::string longRun(20, 'a');
    JSONDeserializer reader;
    int checked = 0;
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
        for (std::uint8_t second : edges) {
            for (std::uint8_t third : edges) {
                const std::string sequence{static_cast<char>(lead), static_cast<char>(second), static_cast<char>(third)};
                const auto* s = reinterpret_cast<const std::uint8_t*>(sequence.data());
                const bool valid = isValidUTF8(s, s + sequence.size());
                for (const std::string& before : {std::string(), longRun}) {
                    const std::string text = before + sequence + "z";
                    std::optional<Value> value = reader.deserialize(bytes("[\"" + text + "\"]"));
                    ASSERT_EQ(value.has_value(), valid) << std::hex << lead << ' ' << int(second) << ' ' << int(third);
                    if (valid) {
                        EXPECT_EQ(*value->at(0).string(), text);
                    }
                    ++checked;
                }
            }
        }
    }
    EXPECT_EQ(checked, 128 * 8 * 8 * 2);
}

// The scanner checks sixteen bytes at a time and the last few one by one: each tricky sequence
// is placed at every offset around a block's edge and at the very end of the input, and the
// reader must accept exactly the text that is well-formed UTF-8.
TEST(JSONReader, SequencesAcrossBlockEdgesAreJudgedLikeTheWholeText) {
    const std::vector<std::string> sequences = {
        "\xC0\x80", "\xC1\xBF", "\xC2\x80", "\xDF\xBF", "\xC2", "\xC2\x41", "\x80", "\xBF\x80",
        "\xE0\x80\x80", "\xE0\x9F\xBF", "\xE0\xA0\x80", "\xE1\x80", "\xE1\x80\x41", "\xED\x9F\xBF",
        "\xED\xA0\x80", "\xED\xBF\xBF", "\xEF\xBF\xBF", "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF",
        "\xF0\x90\x80\x80", "\xF1\x80\x80", "\xF3\xBF\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80", "\xFF", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "\xE6\x97\xA5\\n\xC3\xA9",
        "\xE6\x97\\n", "\xF0\x9F\x98\\\"",
    };
    JSONDeserializer reader;
    for (const std::string& sequence : sequences) {
        for (std::size_t before = 0; before <= 33; ++before) {
            for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{17}}) {
                const std::string text = std::string(before, 'a') + sequence + std::string(after, 'b');
                const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
                const bool valid = isValidUTF8(s, s + text.size());
                std::optional<Value> value = reader.deserialize(bytes("[\"" + text + "\"]"));
                ASSERT_EQ(value.has_value(), valid) << before << ' ' << after << ' ' << sequence.size();
                // Cut off before the closing quote, no text is a string.
                EXPECT_FALSE(reader.deserialize(bytes("[\"" + text)).has_value());
            }
        }
    }
}
