#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "tests/support/ExternalPeer.h"

#include <limits>

#include <gtest/gtest.h>

using namespace quillan::foundation;

namespace {

Value sample() {
    Dictionary modules;
    modules.set("name", Value("Harbor news"));
    modules.set("type", Value("rss"));
    Dictionary root;
    root.set("title", Value("caf\xC3\xA9 <&> \xF0\x9F\x98\x80"));
    root.set("count", Value(42));
    root.set("negative", Value(-7));
    root.set("large", Value(9007199254740993LL));
    root.set("ratio", Value(0.1));
    root.set("tiny", Value(1e-300));
    root.set("yes", Value(true));
    root.set("no", Value(false));
    root.set("when", Value(Date{600000000}));
    root.set("before", Value(Date{-86400}));
    root.set("blob", Value(Data{0, 1, 2, 0xFF}));
    root.set("empty", Value(Data{}));
    root.set("modules", Value(Array{Value(modules), Value(Array{}), Value(Dictionary{})}));
    return Value(root);
}

TEST(PropertyList, RoundTripsBetweenFormats) {
    const PropertyListFormat formats[] = {PropertyListFormat::XML, PropertyListFormat::Binary};
    for (auto first : formats) {
        for (auto second : formats) {
            auto a = PropertyList::write(sample(), first);
            ASSERT_TRUE(a);
            PropertyListFormat seen;
            auto read1 = PropertyList::read(*a, nullptr, &seen);
            ASSERT_TRUE(read1);
            EXPECT_EQ(seen, first);
            EXPECT_EQ(*read1, sample());
            auto b = PropertyList::write(*read1, second);
            ASSERT_TRUE(b);
            auto read2 = PropertyList::read(*b);
            ASSERT_TRUE(read2);
            EXPECT_EQ(*read2, sample());
            // Key order survives, which the configuration's readers rely on.
            EXPECT_EQ(read2->dictionary()->keys(), sample().dictionary()->keys());
        }
    }
}

TEST(PropertyList, ReadsHandWrittenXML) {
    const char* xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>a</key><integer>-3</integer><key>b</key><real>2.5</real>
  <key>c</key><string>x &amp; y</string><key>d</key><array><true/><false/></array>
  <key>e</key><date>2001-01-02T00:00:00Z</date><key>f</key><data>AQI=</data>
</dict></plist>)";
    auto v = PropertyList::read(dataFromString(xml));
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["a"], Value(-3));
    EXPECT_EQ((*v)["b"], Value(2.5));
    EXPECT_EQ((*v)["c"], Value("x & y"));
    EXPECT_EQ((*v)["d"], Value(Array{Value(true), Value(false)}));
    EXPECT_EQ((*v)["e"], Value(Date{86400}));
    EXPECT_EQ((*v)["f"], Value(Data{1, 2}));
}

TEST(PropertyList, GarbageIsAnError) {
    std::string deepXML = "<plist>";
    for (int i = 0; i < 5000; ++i) deepXML += "<array>";
    Data fullBinary = *PropertyList::write(sample(), PropertyListFormat::Binary);
    Data truncatedBinary(fullBinary.begin(), fullBinary.begin() + static_cast<long>(fullBinary.size() / 2));
    Data badTrailer = *PropertyList::write(sample(), PropertyListFormat::Binary);
    badTrailer[badTrailer.size() - 1] = 0xFF; // offset table beyond the end
    // An array (object 0) that contains itself.
    // Trailer: offset and reference sizes 1, one object, top object 0, offset table at byte 10.
    Data cyclic = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xA1, 0x00, 0x08,
                   0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10};

    const std::pair<const char*, Data> cases[] = {
        {"empty", Data{}},
        {"text", dataFromString("hello, world")},
        {"json", dataFromString("{\"a\": 1}")},
        {"html", dataFromString("<html><body>502 Bad Gateway</body></html>")},
        {"unclosed", dataFromString("<plist><dict><key>a</key><string>x")},
        {"deep", dataFromString(deepXML)},
        {"magic only", dataFromString("bplist00")},
        {"truncated binary", truncatedBinary},
        {"bad trailer", badTrailer},
        {"cyclic", cyclic},
    };
    for (const auto& [name, bytes] : cases) {
        Error error;
        EXPECT_FALSE(PropertyList::read(bytes, &error)) << name;
        EXPECT_EQ(error.domain, kCocoaErrorDomain) << name;
        EXPECT_EQ(error.code, kPropertyListReadCorruptError) << name;
    }
}

namespace {
// Arrays nested n deep, as XML, binary and old-style text.
Data deepXMLPlist(std::size_t n) {
    std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (std::size_t i = 0; i < n; ++i) text += "<array>";
    for (std::size_t i = 0; i < n; ++i) text += "</array>";
    return dataFromString(text + "</plist>");
}
Data deepBinaryPlist(std::size_t n) {
    // Object i is an array holding object i + 1 (4-byte references); the last is empty.
    auto be = [](Data& d, std::uint64_t v, int bytes) {
        for (int b = bytes - 1; b >= 0; --b) d.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
    };
    Data d = dataFromString("bplist00");
    std::vector<std::uint64_t> offsets;
    for (std::size_t i = 0; i < n; ++i) {
        offsets.push_back(d.size());
        if (i + 1 < n) {
            d.push_back(0xA1);
            be(d, i + 1, 4);
        } else {
            d.push_back(0xA0);
        }
    }
    const std::uint64_t table = d.size();
    for (auto o : offsets) be(d, o, 4);
    d.insert(d.end(), 6, 0);
    d.push_back(4); // offset size
    d.push_back(4); // reference size
    be(d, n, 8);
    be(d, 0, 8);
    be(d, table, 8);
    return d;
}
std::string deepOldStylePlist(std::size_t n) { return std::string(n, '(') + std::string(n, ')'); }
} // namespace

// Outside property lists nested up to a million deep are refused, or read, without running the
// stack out, in every format.
TEST(PropertyList, DeepNestingFailsCleanlyInEveryFormat) {
    for (std::size_t depth : {std::size_t{1000}, std::size_t{60000}, std::size_t{1000000}}) {
        SCOPED_TRACE(depth);
        Error error;
        EXPECT_FALSE(PropertyList::read(deepXMLPlist(depth), &error));
        EXPECT_EQ(error.code, kPropertyListReadCorruptError);
        EXPECT_FALSE(PropertyList::read(deepBinaryPlist(depth), &error));
        EXPECT_EQ(error.code, kPropertyListReadCorruptError);
        EXPECT_FALSE(PropertyList::readOldStyle(deepOldStylePlist(depth), &error));
        EXPECT_EQ(error.code, kPropertyListReadCorruptError);
    }
    // Shallow nesting is no problem.
    EXPECT_TRUE(PropertyList::read(deepXMLPlist(20)));
    EXPECT_TRUE(PropertyList::read(deepBinaryPlist(20)));
    EXPECT_TRUE(PropertyList::readOldStyle(deepOldStylePlist(20)));
}

TEST(PropertyList, NullCannotBeWritten) {
    Error error;
    EXPECT_FALSE(PropertyList::write(Value(Array{Value(1), Value()}), PropertyListFormat::XML, &error));
    EXPECT_EQ(error.code, kPropertyListWriteInvalidError);
}

TEST(PropertyList, FailedFileWriteKeepsTheOldFile) {
    std::string path = temporaryDirectory() + "/settings.plist";
    ASSERT_TRUE(PropertyList::writeFile(sample(), path));
    Error error;
    EXPECT_FALSE(PropertyList::writeFile(Value(Array{Value()}), path, PropertyListFormat::Binary, &error));
    auto back = PropertyList::readFile(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, sample());
    EXPECT_FALSE(PropertyList::readFile(path + ".missing", &error));
    EXPECT_EQ(error.code, kFileReadNoSuchFileError);
}

} // namespace

TEST(PropertyList, BinaryWritingKeepsEveryValueWholeAndPythonReadsIt) {
    // Enough objects for two-byte references, containers past the one-nibble count, text stored
    // once however often it occurs, dates beyond 32-bit seconds, 64-bit integers.
    Array rows;
    for (int i = 0; i < 400; ++i)
        rows.push_back(Value(Dictionary{{"name", Value("row")}, {"index", Value(i)}, {"big", Value(-5000000000LL * i)}}));
    Dictionary root{{"rows", Value(rows)},
                    {"old", Value(Date::fromUnix(-3521318400.0))}, // 1858-06-01
                    {"far", Value(Date::fromUnix(4102444800.5))},  // 2100, half a second in
                    {"min", Value(std::numeric_limits<long long>::min())},
                    {"max", Value(std::numeric_limits<long long>::max())},
                    {"text", Value("caf\xC3\xA9 \xF0\x9F\x98\x80")},
                    {"data", Value(Data(300, 7))},
                    {"flag", Value(false)},
                    {"real", Value(-0.25)}};
    auto bytes = PropertyList::write(Value(root), PropertyListFormat::Binary);
    ASSERT_TRUE(bytes);
    auto back = PropertyList::read(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Value(root));
    EXPECT_LT(bytes->size(), 400u * 40) << "keys and repeated text are stored once";

    std::string path = temporaryDirectory() + "/binary.plist";
    ASSERT_TRUE(FileManager::defaultManager().writeAtomically(path, *bytes));
    auto python = quillan::test::runProcess(
        {quillan::test::python3Path(), "-c",
         "import plistlib, sys\n"
         "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
         "print(len(d['rows']), d['rows'][399]['index'], d['rows'][399]['big'], d['min'], d['max'],\n"
         "      d['old'].year, d['far'].year, d['text'] == 'caf\\u00e9 \\U0001F600', len(d['data']), d['flag'], d['real'])\n",
         path});
    EXPECT_EQ(python.status, 0) << python.err;
    EXPECT_EQ(python.out, "400 399 -1995000000000 -9223372036854775808 9223372036854775807 1858 2100 True 300 False -0.25\n");
}

namespace {
// The binary property list python3's plistlib writes for the value its code leaves in `value`.
// It stores equal texts and data once, and a container that occurs more than once once too.
Data plistFromPython(const std::string& code) {
    auto result = quillan::test::runProcess({quillan::test::python3Path(), "-c",
                                             "import plistlib, sys\n" + code +
                                                 "\nsys.stdout.buffer.write(plistlib.dumps(value, fmt=plistlib.FMT_BINARY))\n"});
    EXPECT_EQ(result.status, 0) << result.err;
    return dataFromString(result.out);
}
} // namespace

// A binary list refers to its objects by number, so a few bytes of it may stand for many copies.
// What it decodes to stays within what it holds, give or take the allowances: past them it is
// refused as corrupt (and quickly: the copies are counted before they are made), within them it
// reads whole, as do lists whose writer stored keys, texts and small containers once.
TEST(PropertyList, SharedObjectsDecodeToNoMoreThanTheListHolds) {
    const std::string mib = std::to_string(1 << 20);
    // As many copies of a MiB of text as a small list may decode to, and one more.
    const std::string within = std::to_string(PropertyList::kDecodedBytes / (1 << 20) - 1);
    const std::string past = std::to_string(PropertyList::kDecodedBytes / (1 << 20) + 1);
    struct Case {
        const char* what;
        Data bytes;
        bool reads;
    } cases[] = {
        {"one MiB of text under 100 keys", plistFromPython("value = {'k%d' % i: 'x' * " + mib + " for i in range(100)}"), false},
        {"one MiB of data in 300 places", plistFromPython("value = [b'\\0' * " + mib + "] * 300"), false},
        {"one MiB of two-byte text in 300 places", plistFromPython("value = ['\\u00e9' * " + std::to_string(1 << 19) + "] * 300"),
         false},
        {"an array holding one array twice, 20 levels deep",
         plistFromPython("value = [True]\nfor _ in range(20): value = [value, value]"), false},
        {"a dictionary holding one dictionary under 16 keys, 6 levels deep",
         plistFromPython("value = {'leaf': 'text'}\nfor _ in range(6): value = {'k%d' % i: value for i in range(16)}"), false},
        {"one MiB of text past the allowance", plistFromPython("value = ['y' * " + mib + "] * " + past), false},
        {"one MiB of text within the allowance", plistFromPython("value = ['y' * " + mib + "] * " + within), true},
        {"keys and a text shared by 20,000 rows",
         plistFromPython("value = [{'name': 'harbour', 'index': i, 'kind': 'row'} for i in range(20000)]"), true},
        {"a small array in 5,000 places", plistFromPython("row = [1, 'two', 3.0]\nvalue = {'rows': [row] * 5000}"), true},
        // Every shared text our own writer stores once reads back too.
        {"our own rows", *PropertyList::write(Value(Array(60000, Value(Dictionary{{"title", Value("A harbour in fog")},
                                                                                  {"link", Value("http://127.0.0.1:9/a")}}))),
                                              PropertyListFormat::Binary),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GT(c.bytes.size(), 8u);
        Error error;
        auto value = PropertyList::read(c.bytes, &error);
        EXPECT_EQ(value.has_value(), c.reads) << error.localizedDescription();
        if (c.reads) continue;
        EXPECT_EQ(error.domain, kCocoaErrorDomain);
        EXPECT_EQ(error.code, kPropertyListReadCorruptError);
        EXPECT_NE(error.localizedDescription().find("its references repeat"), std::string::npos)
            << error.localizedDescription();
    }
}

// An XML list has no references to repeat, and entities of its own (which could) are not read.
TEST(PropertyList, XMLEntitiesAreNotExpanded) {
    std::string entities = "<!ENTITY a0 \"" + std::string(1000, 'a') + "\">";
    for (int i = 1; i < 10; ++i) {
        entities += "<!ENTITY a" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) entities += "&a" + std::to_string(i - 1) + ";";
        entities += "\">";
    }
    const std::string xml = "<?xml version=\"1.0\"?><!DOCTYPE plist [" + entities +
                            "]><plist version=\"1.0\"><string>&a9;</string></plist>";
    Error error;
    EXPECT_FALSE(PropertyList::read(dataFromString(xml), &error));
    EXPECT_EQ(error.code, kPropertyListReadCorruptError);
}
