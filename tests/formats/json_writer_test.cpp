/*
 * Checks the compact text that the JSON writers produce and that JSONDeserializer can read it
 * back. The first test gives the same values to the string writer and the data writer, so their
 * output must agree byte for byte. Later tests place ready-made JSON inside arrays and
 * dictionaries, feed in values that have no JSON form, and take a nested document through writing,
 * reading and writing again. Key order is part of the compared text.
 */
#include "src/formats/JSONDataSerializer.h"
#include "src/formats/JSONDeserializer.h"

#include "platform/foundation/Error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quillan::foundation;
using namespace quillan::formats;

TEST(JSONWriter, WritesCompactTextInTheDictionarysOrder) {
    // The keys are set as z, a, m, which is neither ascending nor descending, so a writer that
    // sorted them would fail here.
    Dictionary ordered;
    ordered.set("z", 1);
    ordered.set("a", 2);
    ordered.set("m", Array{Value("x"), Value()});
    struct Case {
        Value value;
        std::string text;
    };
    const Case cases[] = {
        {Dictionary{{"k", true}}, R"({"k":true})"},
        {Value(false), "false"},
        {Value(), "null"},
        {Value(3), "3"},
        {Value(-42LL), "-42"},
        {Value(0.5), "0.5"},
        {Value(3.0), "3"},
        {Value(1e100), "1e100"},     // no '+': the reader's number run stops there
        {Value(-2.5e-300), "-2.5e-300"},
        {Value("/\"\\\n"), R"("\/\"\\\n")"},
        {Value("\b\f\r\t"), R"("\b\f\r\t")"},
        {Value(std::string("\x01\x1f\0", 3)), R"("\u0001\u001f\u0000")"},
        {Value("caf\u00e9 \U0001F600 \x7f"), "\"caf\u00e9 \U0001F600 \x7f\""},
        {Value(""), R"("")"},
        {Value(Array{}), "[]"},
        {Value(Dictionary{}), "{}"},
        {Value(Array{1, "two", Array{3.5}}), R"([1,"two",[3.5]])"},
        {Value(ordered), R"({"z":1,"a":2,"m":["x",null]})"},
        {Value(Dictionary{{"a\"b", Dictionary{{"c", Array{}}}}}), R"({"a\"b":{"c":[]}})"},
        {Value(dataFromString("bytes \u00e9")), "\"bytes \u00e9\""},
    };
    // One string writer serves the whole loop, so text left over from one value would show up in
    // the next result.
    JSONSerializer serializer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(serializer.serializeObject(c.value), c.text);
        EXPECT_EQ(JSONDataSerializer().serializeObject(c.value), dataFromString(c.text));
    }
    EXPECT_EQ(serializer.serializeDictionary(ordered), R"({"z":1,"a":2,"m":["x",null]})");
    EXPECT_EQ(serializer.serializeArray(Array{true, 2}), "[true,2]");
    EXPECT_EQ(JSONDataSerializer().serializeNull(), dataFromString("null"));
    EXPECT_EQ(JSONDataSerializer().serializeString("a/b"), dataFromString(R"("a\/b")"));
    EXPECT_EQ(JSONDataSerializer().serializeNumber(Value(true)), dataFromString("true"));
}

TEST(JSONWriter, InsertsSerializedDataVerbatim) {
    // The uneven spacing is what proves the point: parsing and rewriting this text would drop the
    // spaces.
    SerializedJSONData raw(dataFromString(R"({"pre" : [1, 2]})"));
    JSONSerializer serializer;
    EXPECT_EQ(serializer.serializeArray(JSONItemArray{Value(1), raw, Value("x")}), R"([1,{"pre" : [1, 2]},"x"])");
    EXPECT_EQ(serializer.serializeDictionary(JSONItemDictionary{{"raw", raw}, {"n", Value()}}),
              R"({"raw":{"pre" : [1, 2]},"n":null})");
    EXPECT_EQ(JSONDataSerializer().serializeObject(raw), raw.data());
}

TEST(JSONWriter, UnwritableValuesRaise) {
    // Returns the reason of the raised exception, or a fixed text when none came, so a value that
    // gets written after all shows up as a plain mismatch below.
    auto reasonOf = [](const Value& value) -> std::string {
        try {
            JSONSerializer().serializeObject(value);
        } catch (const Exception& e) {
            EXPECT_EQ(e.name(), "NSGenericException");
            return e.reason();
        }
        return "(no exception)";
    };
    EXPECT_EQ(reasonOf(Value(Date{0})), "Cannot serialize data of type 'NSDate'");
    EXPECT_EQ(reasonOf(Value(std::numeric_limits<double>::infinity())), "Could not serialize object 'inf'");
    // The reason names the nan inside the array, not the array that holds it.
    EXPECT_EQ(reasonOf(Value(Array{std::nan("")})), "Could not serialize object 'nan'");
    // 0xff cannot begin a UTF-8 sequence, so these bytes have no text form and the reason shows
    // them in hex.
    EXPECT_EQ(reasonOf(Value(Data{0xff, 0xfe})), "Could not serialize object '<fffe>'");
    EXPECT_EQ(reasonOf(Value(Dictionary{{"when", Date{1}}})), "Cannot serialize data of type 'NSDate'");
}

TEST(JSONWriter, WriterOutputReadsBackToTheSameValue) {
    Dictionary inner;
    inner.set("escapes", "\"\\/\b\f\n\r\t\x01 caf\u00e9 \U0001F600");
    inner.set("numbers", Array{0, -1, 2.5, 1e-7, 123456789.0, 1e175, -1e21});
    inner.set("flags", Array{true, false, Value()});
    Dictionary document;
    document.set("title", "Round trip");
    document.set("inner", inner);
    document.set("empty", Dictionary{});
    document.set("list", Array{Array{}, Array{Dictionary{{"deep", Array{"x"}}}}});

    std::string text = JSONSerializer().serializeObject(document);
    Error error;
    auto back = JSONDeserializer().deserializeAsDictionary(dataFromString(text), &error);
    ASSERT_TRUE(back) << error.description() << "\n" << text;
    EXPECT_EQ(Value(*back), Value(document));
    // Keys are also compared as a list, so the same entries in another order would be caught
    // whatever Value equality makes of order.
    EXPECT_EQ(back->keys(), document.keys());
    EXPECT_EQ(JSONSerializer().serializeObject(*back), text);
}
