#include "platform/foundation/Value.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <clocale>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>

using namespace quillan::foundation;

TEST(ValueReaders, TextFollowsThePlatformRules) {
    struct Case {
        const char* text;
        bool asBool;
        long long asInteger;
        double asDouble;
    };
    const Case cases[] = {
        {"", false, 0, 0},
        {"YES", true, 0, 0},
        {"yes", true, 0, 0},
        {"true", true, 0, 0},
        {"  T", true, 0, 0},
        {"NO", false, 0, 0},
        {"false", false, 0, 0},
        {"0", false, 0, 0},
        {"000", false, 0, 0},
        {"007", true, 7, 7},
        {"-1", true, -1, -1},
        {"+5", true, 5, 5},
        {"  42abc", true, 42, 42},
        {"3.75", true, 3, 3.75},
        {"-0.5e1x", false, 0, -5},
        {"abc", false, 0, 0},
        {"1e3", true, 1, 1000},
        {"99999999999999999999", true, 9223372036854775807LL, 1e20},
    };
    for (const auto& c : cases) {
        Value v(c.text);
        EXPECT_EQ(v.boolValue(), c.asBool) << c.text;
        EXPECT_EQ(v.integerValue(), c.asInteger) << c.text;
        EXPECT_DOUBLE_EQ(v.doubleValue(), c.asDouble) << c.text;
    }
}

// Decimals are read to the double nearest their value, whichever way the reader takes: plain ones
// have a quick way of their own, which must give what the general one gives.
TEST(ValueReaders, DecimalsReadToTheNearestDouble) {
    auto general = [](std::string_view text) {
        double value = 0;
        std::from_chars(text.data(), text.data() + text.size(), value);
        return value;
    };
    for (const char* text : {"45.123", "-71.0625", ".5", "5.", "0.1", "0.3", "-0", "-0.0", "9007199254740992",
                             "9007199254740993", "900719925474099.3", "1.0000000000000000000001", "123456789012345678901",
                             "0.0000000000000000000001", "0.00000000000000000000001", "2.2250738585072014",
                             "1.7976931348623157", "4.9406564584124654", "1.2.3", "7e", "3.25e2"})
        EXPECT_EQ(std::bit_cast<std::uint64_t>(parseDouble(text)), std::bit_cast<std::uint64_t>(general(text))) << text;
    // Random decimals of every length up to the quick way's limits and past them.
    std::mt19937_64 random(12345);
    for (int i = 0; i < 200000; ++i) {
        std::string text = (random() & 1) ? "-" : "";
        const int digits = 1 + static_cast<int>(random() % 21);
        const int point = static_cast<int>(random() % (digits + 1));
        for (int d = 0; d < digits; ++d) {
            if (d == point) text += '.';
            text += static_cast<char>('0' + random() % 10);
        }
        ASSERT_EQ(std::bit_cast<std::uint64_t>(parseDouble(text)), std::bit_cast<std::uint64_t>(general(text))) << text;
    }
}

TEST(ValueReaders, IndependentOfTheProcessLocale) {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    std::string saved = previous ? previous : "C";
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) std::setlocale(LC_NUMERIC, "C.UTF-8");
    EXPECT_DOUBLE_EQ(Value("2.5").doubleValue(), 2.5);
    EXPECT_EQ(Value(2.5).stringValue(), "2.5");
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(ValueReaders, NumbersAndAbsentValues) {
    EXPECT_TRUE(Value(1).boolValue());
    EXPECT_FALSE(Value(0.0).boolValue());
    EXPECT_EQ(Value(2.9).integerValue(), 2);
    EXPECT_EQ(Value(true).integerValue(), 1);
    EXPECT_EQ(Value().integerValue(), 0);
    EXPECT_FALSE(Value(Array{}).boolValue());
    EXPECT_EQ(Value(7).stringValue(), "7");
}

TEST(ValueText, EveryWayOfMakingTextKeepsEveryByte) {
    // Short text stays inside the string, long text gets a block of its own; a zero byte inside
    // a view is text like any other.
    const std::string shortText = "caf\xC3\xA9";
    const std::string longText(300, 'x');
    const std::string withZero("a\0b", 3);
    const char* absent = nullptr;
    struct Case {
        Value value;
        std::string expected;
    };
    const Case cases[] = {
        {Value(absent), ""},
        {Value(""), ""},
        {Value(shortText.c_str()), shortText},
        {Value(longText.c_str()), longText},
        {Value(std::string_view(withZero)), withZero},
        {Value(std::string_view(longText).substr(1)), longText.substr(1)},
        {Value(std::string(longText)), longText},
        {Value(std::string_view()), ""},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.value.isString());
        EXPECT_EQ(*c.value.string(), c.expected);
    }
}

TEST(ValueContainers, DictionaryKeepsInsertionOrderAndDeepCopies) {
    Dictionary d{{"b", 1}, {"a", "x"}};
    d.set("c", Array{Value(1), Value("two")});
    d.set("b", 5); // replaced in place
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "a", "c"}));
    Value v(d);
    Value copy = v;
    copy.dictionary()->set("a", "changed");
    EXPECT_EQ(v["a"].stringValue(), "x");
    EXPECT_EQ(v["c"].at(1).stringValue(), "two");
    EXPECT_TRUE(v["missing"]["deeper"].isNull());
    EXPECT_TRUE(v["c"].at(9).isNull());
}

TEST(ValueEquality, NumbersCompareByValueOtherTypesStrictly) {
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_EQ(Value(true), Value(1));
    EXPECT_NE(Value("1"), Value(1));
    EXPECT_EQ((Dictionary{{"a", 1}, {"b", 2}}), (Dictionary{{"b", 2}, {"a", 1}}));
    EXPECT_NE(Value(Array{1, 2}), Value(Array{2, 1}));
}

TEST(ValueDescription, IsReadable) {
    Value v(Dictionary{{"name", "My App"}, {"n", 3}, {"list", Array{Value(true)}}});
    EXPECT_EQ(v.description(), "{\n    name = \"My App\";\n    n = 3;\n    list = (\n        1\n    );\n}");
}

TEST(Dictionary, LargeDictionariesKeepOrderAndFindEveryKey) {
    Dictionary d;
    const int n = 1000;
    for (int i = 0; i < n; ++i) d.set("key" + std::to_string(i), i);
    d.set("key5", 55); // replaced in place
    ASSERT_EQ(d.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(d.keys()[5], "key5");
    EXPECT_EQ(d["key5"].integerValue(), 55);
    for (int i = 0; i < n; i += 97) EXPECT_EQ(std::as_const(d).find("key" + std::to_string(i)) != nullptr, true);
    EXPECT_FALSE(d.contains("missing"));
    EXPECT_TRUE(d.remove("key0"));
    EXPECT_FALSE(d.contains("key0"));
    EXPECT_EQ(d["key999"].integerValue(), 999);
    EXPECT_EQ(d.keys().front(), "key1");

    // Keys renamed through mutable iteration are found under their new names.
    for (auto& entry : d) entry.first = "renamed" + entry.first;
    EXPECT_TRUE(std::as_const(d).contains("renamedkey7"));
    EXPECT_FALSE(std::as_const(d).contains("key7"));
    d.set("fresh", 1);
    EXPECT_TRUE(d.contains("renamedkey7"));
    EXPECT_FALSE(d.contains("key7"));
    EXPECT_EQ(d.keys().back(), "fresh");

    Dictionary copy = d;
    EXPECT_EQ(copy, d);
    EXPECT_EQ(copy["renamedkey500"].integerValue(), 500);
    d.clear();
    EXPECT_FALSE(d.contains("fresh"));
    d.set("a", 1);
    EXPECT_EQ(d.size(), 1u);
}

TEST(Dictionary, BuiltFromEntriesLikeSuccessiveSets) {
    // Entry counts (with the repeat) either side of those where settling checks keys another way.
    for (int n : {3, 11, 15, 30, 40}) {
        SCOPED_TRACE(n);
        std::vector<Dictionary::Entry> entries;
        for (int i = 0; i < n; ++i) entries.emplace_back("k" + std::to_string(i), i);
        entries.emplace_back("k1", "last");
        Dictionary d(entries);
        EXPECT_EQ(d.size(), static_cast<std::size_t>(n));
        const Dictionary& reader = d; // finds every key before anything may build an index
        for (int i = 0; i < n; ++i) EXPECT_TRUE(reader.contains("k" + std::to_string(i))) << i;
        EXPECT_FALSE(reader.contains("k" + std::to_string(n)));
        EXPECT_EQ(d.keys()[1], "k1");
        EXPECT_EQ(d["k1"], Value("last"));
        EXPECT_EQ(d[("k" + std::to_string(n - 1))].integerValue(), n - 1);
    }
}

TEST(Dictionary, LookalikeKeysFromEntriesStayDistinct) {
    // Same length, first and last byte, yet different keys; and the empty key twice.
    for (int n : {0, 20}) {
        std::vector<Dictionary::Entry> entries;
        for (int i = 0; i < n; ++i) entries.emplace_back("pad" + std::to_string(i), i);
        entries.emplace_back("abc", 1);
        entries.emplace_back("axc", 2);
        entries.emplace_back("", 3);
        entries.emplace_back("a", 4);
        entries.emplace_back("", 5);
        Dictionary d(entries);
        EXPECT_EQ(d.size(), static_cast<std::size_t>(n) + 4);
        EXPECT_EQ(d["abc"].integerValue(), 1);
        EXPECT_EQ(d["axc"].integerValue(), 2);
        EXPECT_EQ(d[""].integerValue(), 5);
        EXPECT_EQ(d.keys()[static_cast<std::size_t>(n) + 2], "");
    }
}

// A dictionary made from entries lives with them in one block inside its value: moving the value
// keeps the dictionary where it is, and a dictionary taken out of the value, grown past its
// room, assigned from one of its own members or copied stays whole.
TEST(Dictionary, HeldInOneBlockBehavesLikeAnyOther) {
    auto entries = [] {
        std::vector<Dictionary::Entry> inner{{"inner", 1}, {"more", 2}};
        std::vector<Dictionary::Entry> out;
        out.emplace_back("title", "a title longer than the short-string room");
        out.emplace_back("nested", Value::fromDictionaryEntries(inner));
        out.emplace_back("title", "again, and last");
        out.emplace_back("n", 3);
        return out;
    };
    auto fresh = [&] {
        auto list = entries();
        return Value::fromDictionaryEntries(list);
    };
    Value v = fresh();
    ASSERT_TRUE(v.isDictionary());
    EXPECT_EQ(v.dictionary()->keys(), (std::vector<std::string>{"title", "nested", "n"}));
    EXPECT_EQ(v["title"], Value("again, and last"));

    const Dictionary* where = v.dictionary();
    Value moved = std::move(v);
    EXPECT_EQ(moved.dictionary(), where);

    Value copy = moved;
    EXPECT_NE(copy.dictionary(), moved.dictionary());
    EXPECT_EQ(copy, moved);

    // Grown past its room, then emptied of one key.
    for (int i = 0; i < 20; ++i) copy.dictionary()->set("k" + std::to_string(i), i);
    EXPECT_EQ(copy.count(), 23u);
    EXPECT_TRUE(copy.dictionary()->remove("nested"));
    EXPECT_EQ(copy["k19"].integerValue(), 19);
    EXPECT_EQ(copy.dictionary()->keys().front(), "title");
    EXPECT_EQ(moved["nested"]["more"].integerValue(), 2); // the copy was deep

    // Taken out whole; the value keeps an empty dictionary.
    Dictionary taken = std::move(*moved.dictionary());
    EXPECT_EQ(taken["n"].integerValue(), 3);
    EXPECT_EQ(moved.count(), 0u);

    // Assigned from a dictionary that one of its own values holds.
    Value outer = fresh();
    *outer.dictionary() = std::move(*outer.dictionary()->find("nested")->dictionary());
    EXPECT_EQ(outer.dictionary()->keys(), (std::vector<std::string>{"inner", "more"}));

    // Looked up by text that one of its values holds, while it grows.
    Value grown = fresh();
    for (int i = 0; i < 4; ++i) {
        Dictionary& d = *grown.dictionary();
        d[*d["title"].string() + std::to_string(i)] = i;
    }
    EXPECT_EQ(grown["again, and last3"].integerValue(), 3);
}

TEST(Dictionary, ValueAssignedFromOneOfItsOwnMembers) {
    Value inner(Dictionary{{"leaf", 1}});
    Value outer(Dictionary{{"inner", inner}, {"other", 2}});
    outer = std::move(*outer.dictionary()->find("inner"));
    EXPECT_EQ(outer, inner);
    Value copied(Dictionary{{"inner", inner}});
    copied = *copied.dictionary()->find("inner");
    EXPECT_EQ(copied, inner);
}

// A value given one of its own elements or members, of its own kind or another, copied or
// moved: the one taken must be read before the old contents go.
TEST(Value, AssignedFromSomethingItHolds) {
    const Value members[] = {Value(Array{Value("deep"), Value(1)}), Value(Dictionary{{"leaf", 1}}),
                             Value("a string longer than the short-string room"), Value(2.5)};
    for (const Value& member : members) {
        for (bool inArray : {true, false}) {
            auto holder = [&] {
                return inArray ? Value(Array{member, Value("other")}) : Value(Dictionary{{"m", member}, {"o", 3}});
            };
            auto held = [&](Value& v) -> Value& {
                return inArray ? (*v.array())[0] : *v.dictionary()->find("m");
            };
            Value copied = holder();
            copied = held(copied);
            EXPECT_EQ(copied, member) << member.description();
            Value moved = holder();
            moved = std::move(held(moved));
            EXPECT_EQ(moved, member) << member.description();
        }
    }
}
