#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/PropertyListXML.h"
#include "tests/support/ExternalPeer.h"

#include <plist/plist.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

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
// A refusal says why, with the line where the reader knows it: libplist says nothing, so libxml2
// is asked once the library has refused, and the form of a property list is told from its events.
// Each list here the library refuses.
TEST(PropertyList, ARefusalSaysWhyAndOnWhichLine) {
    using namespace std::string_literals;
    Data badTrailer = *PropertyList::write(sample(), PropertyListFormat::Binary);
    badTrailer[badTrailer.size() - 1] = 0xFF; // the offset table past the end
    const struct {
        const char* what;
        Data list;
        std::string reason;
    } cases[] = {
        {"an end tag not the open one's",
         dataFromString("<?xml version=\"1.0\"?>\n<plist>\n<dict>\n<key>a</key>\n<string>x</strin>\n</dict></plist>"),
         "line 5: Opening and ending tag mismatch: string line 5 and strin"},
        {"cut short", dataFromString("<plist>\n<dict>\n<key>a</key>\n<string>x</string>\n"),
         "line 5: Premature end of data in tag dict line 2"},
        {"a declared entity",
         dataFromString("<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY e \"x\">]>\n<plist><dict>\n<key>a</key>"
                        "\r\n<string>&lt;&#65;&e;</string>\n</dict></plist>"),
         "line 5: the entity reference &e; (a property list expands none but &lt; &gt; &amp; &quot; &apos; and "
         "character references)"},
        {"an element of no property list", dataFromString("<plist><dict>\n<key>a</key>\n<strin>x</strin>\n</dict></plist>"),
         "line 3: <strin> is no element of a property list"},
        {"an element in text", dataFromString("<plist><array>\n<string>a<true/></string></array></plist>"),
         "line 2: a <true> inside a <string>, which holds only text"},
        {"a value where a key should be",
         dataFromString("<plist><dict><key>a</key><string>x</string>\n<string>y</string></dict></plist>"),
         "line 2: a <string> in a <dict> where a <key> should be"},
        {"text between elements", dataFromString("<plist><array>\n<string>a</string>\n\n  stray\n</array></plist>"),
         "line 4: text in an <array> between its elements"},
        {"an empty plist", dataFromString("<plist>\n\n</plist>"), "line 3: <plist> holds no value"},
        // Blanks before the declaration, which the library passes over, count as lines.
        {"blanks first", dataFromString("\n\n  <?xml version=\"1.0\"?>\n<plist><foo/></plist>"),
         "line 4: <foo> is no element of a property list"},
        {"a NUL byte", dataFromString("<plist>\r\n<string>a\0b</string></plist>"s),
         "line 2: a NUL byte, which XML may not hold"},
        {"old-style, a value without its ';'", dataFromString("{\r\n a = b;\r\n c = d\r\n e = f;\r\n}"),
         "line 4: expected ';' after a value"},
        {"binary, its offset table past the end", badTrailer, "bad offset table"},
        {"empty", Data{}, "it is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Error error;
        EXPECT_FALSE(PropertyList::read(c.list, &error));
        EXPECT_EQ(error.code, kPropertyListReadCorruptError);
        EXPECT_EQ(PropertyList::reasonOf(error), c.reason);
        EXPECT_NE(error.localizedDescription().find("(" + c.reason + ")"), std::string::npos) << error.localizedDescription();
    }
    // A list that reads, but not to a dictionary, says what it is instead.
    std::string why;
    EXPECT_FALSE(PropertyList::readDictionary(dataFromString("<plist><array/></plist>"), &why));
    EXPECT_EQ(why, "its root is an array, not a dictionary");
    EXPECT_FALSE(PropertyList::readDictionary(dataFromString("\"text\""), &why));
    EXPECT_EQ(why, "its root is a string, not a dictionary");
}

namespace {

// ASCII text written in UTF-16 or UTF-32 (each character `width` bytes, the low one first unless
// `bigEndian`), after that encoding's byte-order mark when `mark`.
std::string widened(std::string_view ascii, int width, bool bigEndian, bool mark) {
    std::string out;
    const auto put = [&](unsigned code) {
        for (int i = 0; i < width; ++i) {
            const int shift = 8 * (bigEndian ? width - 1 - i : i);
            out += static_cast<char>((code >> shift) & 0xFF);
        }
    };
    if (mark) put(0xFEFF);
    for (char c : ascii) put(static_cast<unsigned char>(c));
    return out;
}

} // namespace

// Lists are read in UTF-8: the byte-order mark some editors write before it is passed over, in
// every form of text; a list in another encoding is refused with a reason that names it. Strings
// files, old-style text, are read in UTF-16 with its mark too, as they often are written.
TEST(PropertyList, TextIsReadInUTF8PastItsMarkAndAnotherEncodingIsNamed) {
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist><dict><key>a</key><string>b</string>"
                            "</dict></plist>\n";
    const std::string latin = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<plist><dict>\n<key>a</key>"
                              "<string>caf\xE9</string></dict></plist>\n";
    const std::string ascii = "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n<plist><dict><key>a</key><string>b"
                              "</string></dict></plist>\n";
    const std::string undeclared = "<plist><dict>\n<key>a</key>\r\n<string>caf\xE9</string></dict></plist>\n";
    const std::string read = "UTF-8";
    const auto other = [](const std::string& encoding) {
        return "it is written in " + encoding + ", and property lists are read in UTF-8";
    };
    const struct {
        const char* what;
        std::string bytes;
        std::string reason; // "UTF-8": it reads to {a = b}
    } cases[] = {
        {"XML", xml, read},
        {"XML after a mark", "\xEF\xBB\xBF" + xml, read},
        {"old-style text after a mark", "\xEF\xBB\xBF{ a = b; }", read},
        {"a strings file after a mark", "\xEF\xBB\xBF\"a\" = \"b\";", read},
        {"a strings file in UTF-16 with its mark", widened("\"a\" = \"b\";", 2, false, true), read},
        {"ISO-8859-1 declared, all ASCII", ascii, read},
        {"XML in UTF-16 with its mark", widened(xml, 2, false, true), other("UTF-16 (little-endian, with a byte-order mark)")},
        {"XML in UTF-16BE with its mark", widened(xml, 2, true, true), other("UTF-16 (big-endian, with a byte-order mark)")},
        {"XML in UTF-16 without a mark", widened(xml, 2, false, false),
         other("UTF-16 (little-endian, without a byte-order mark)")},
        {"XML in UTF-16BE without a mark", widened(xml, 2, true, false),
         other("UTF-16 (big-endian, without a byte-order mark)")},
        {"a strings file in UTF-16 without a mark", widened("\"a\" = \"b\";", 2, false, false),
         other("UTF-16 (little-endian, without a byte-order mark)")},
        {"XML in UTF-32 with its mark", widened(xml, 4, false, true), other("UTF-32 (little-endian, with a byte-order mark)")},
        {"XML in UTF-32BE without a mark", widened(xml, 4, true, false),
         other("UTF-32 (big-endian, without a byte-order mark)")},
        {"ISO-8859-1 declared, with Latin-1 text", latin, other("ISO-8859-1 (as its XML declaration says)")},
        {"Latin-1 text undeclared", undeclared,
         "line 3: it holds bytes that are not UTF-8 (it is written in another encoding, or damaged), and property lists "
         "are read in UTF-8"},
        {"old-style Latin-1 text", "{\n a = caf\xE9; }",
         "line 2: it holds bytes that are not UTF-8 (it is written in another encoding, or damaged), and property lists "
         "are read in UTF-8"},
        {"a mark alone", "\xEF\xBB\xBF", "it is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Error error;
        const auto value = PropertyList::read(dataFromString(c.bytes), &error);
        if (c.reason == read) {
            EXPECT_EQ(value, Value(Dictionary{{"a", "b"}})) << PropertyList::reasonOf(error);
            continue;
        }
        EXPECT_FALSE(value);
        EXPECT_EQ(PropertyList::reasonOf(error), c.reason);
    }
}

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

// Whatever the writers write reads back equal, in both forms, however often its text and data
// occur: text too long to live inside a string is stored at each place (each place decodes to a
// copy of it), so the list grows with what it decodes to. Among the cases, lists that decode to
// more than the readers' floor of kDecodedBytes.
TEST(PropertyList, WhatTheWritersWriteReadsBack) {
    const std::string kilobyte(1000, 'k');
    std::string accented;
    for (int i = 0; i < 1000; ++i) accented += "\xC3\xA9"; // stored as UTF-16 in the binary form
    Dictionary underKeys;
    for (int i = 0; i < 20000; ++i) underKeys.set("key " + std::to_string(i), Value(kilobyte));
    Array megabytes;
    for (int i = 0; i < 17; ++i) megabytes.push_back(Value(Data(1 << 20, static_cast<std::uint8_t>(i))));
    const Value rows(Array(60000, Value(Dictionary{{"title", Value("A harbour in fog")}, {"link", Value("http://127.0.0.1:9/a")}})));
    const struct {
        const char* what;
        Value value;
    } cases[] = {
        {"every kind of value", sample()},
        {"a 1,000-byte text in 20,000 places", Value(Array(20000, Value(kilobyte)))},
        {"a 1,000-byte text under 20,000 keys", Value(underKeys)},
        {"a 1,000-byte key in 20,000 dictionaries", Value(Array(20000, Value(Dictionary{{kilobyte, Value(1)}})))},
        {"1,000 accented letters in 10,000 places", Value(Array(10000, Value(accented)))},
        {"a kilobyte of data in 20,000 places", Value(Array(20000, Value(Data(1024, 7))))},
        {"17 MiB of data", Value(megabytes)},
        {"keys and short texts shared by 60,000 rows", rows},
    };
    for (const auto& c : cases) {
        for (auto format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
            SCOPED_TRACE(std::string(c.what) + (format == PropertyListFormat::Binary ? ", binary" : ", XML"));
            Error error;
            auto bytes = PropertyList::write(c.value, format, &error);
            ASSERT_TRUE(bytes) << error.localizedDescription();
            PropertyListFormat seen;
            auto back = PropertyList::read(*bytes, &error, &seen);
            ASSERT_TRUE(back) << error.localizedDescription();
            EXPECT_EQ(seen, format);
            EXPECT_TRUE(*back == c.value);
        }
    }
    // A decimal is stored as a real in either form, never as nothing.
    const Value decimal(Array{Value(*Decimal::fromDigits("12345678901234567890123", 0, false)), Value(1)});
    for (auto format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
        auto back = PropertyList::read(*PropertyList::write(decimal, format));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, Value(Array{Value(1.2345678901234568e22), Value(1)}));
    }
}

// A value no list of which would read back is not written: the write fails and says why.
TEST(PropertyList, TheWritersRefuseWhatWouldNotReadBack) {
    const Value emptyDictionaries(Array(200000, Value(Dictionary{})));
    for (auto format : {PropertyListFormat::Binary, PropertyListFormat::XML, PropertyListFormat::OldStyle}) {
        SCOPED_TRACE(static_cast<int>(format));
        Error error;
        EXPECT_FALSE(PropertyList::write(emptyDictionaries, format, &error));
        EXPECT_EQ(error.code, kPropertyListWriteInvalidError);
        EXPECT_NE(error.localizedDescription().find("so it would not read back"), std::string::npos)
            << error.localizedDescription();
    }
    EXPECT_FALSE(PropertyList::writeOldStyle(emptyDictionaries));
}

namespace {
// An XML list of `count` entries "kN" under each of which stands an empty dictionary.
Data xmlOfEmptyDictionaries(int count) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>";
    for (int i = 0; i < count; ++i) text += "<key>k" + std::to_string(i) + "</key><dict/>";
    return dataFromString(text + "</dict></plist>");
}
std::string oldStyleOfEmptyDictionaries(int count) {
    std::string text = "(";
    for (int i = 0; i < count; ++i) text += "{},";
    return text + ")";
}
} // namespace

// What a list decodes to is counted at what the decoded values occupy, containers and their places
// included, in every form: a list of references to one empty container, or of empty containers,
// is refused once it would decode to far more than it holds, and read while it would not.
TEST(PropertyList, ContainersCountAtWhatTheyOccupy) {
    struct Case {
        const char* what;
        Data bytes;
        bool reads;
        const char* why; // part of the refusal
    } cases[] = {
        // Refused on their places alone, before one of them is decoded.
        {"a million one-byte references to one empty dictionary", plistFromPython("d = {}\nvalue = [d] * 1000000"), false,
         "it would decode to more than"},
        {"a million one-byte references to one empty array", plistFromPython("a = []\nvalue = [a] * 1000000"), false,
         "it would decode to more than"},
        {"a million one-byte references to true", plistFromPython("value = [True] * 1000000"), false,
         "it would decode to more than"},
        {"a thousand places each holding one array of a thousand references to one empty dictionary",
         plistFromPython("d = {}\nrow = [d] * 1000\nvalue = [row] * 1000"), false,
         "its references repeat objects past what it holds"},
        {"a thousand references to one empty dictionary", plistFromPython("d = {}\nvalue = [d] * 1000"), true, ""},
        {"300,000 empty dictionaries under keys, in XML", xmlOfEmptyDictionaries(300000), false, "it would decode to more than"},
        {"1,000 empty dictionaries under keys, in XML", xmlOfEmptyDictionaries(1000), true, ""},
        {"300,000 empty dictionaries in old-style text", dataFromString(oldStyleOfEmptyDictionaries(300000)), false,
         "it would decode to more than"},
        {"1,000 empty dictionaries in old-style text", dataFromString(oldStyleOfEmptyDictionaries(1000)), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Error error;
        auto value = PropertyList::read(c.bytes, &error);
        ASSERT_EQ(value.has_value(), c.reads) << error.localizedDescription();
        if (c.reads) {
            EXPECT_EQ(value->count(), 1000u);
            continue;
        }
        EXPECT_EQ(error.code, kPropertyListReadCorruptError);
        EXPECT_NE(error.localizedDescription().find(c.why), std::string::npos) << error.localizedDescription();
    }
}

namespace {
// An XML list of `count` entries under keys of `keyLength` digits, each standing over `value`,
// one a line: the shape of a strings table or a defaults file, in parts of 30,000 entries (a
// dictionary of more keys is refused for the time the library would take to read it).
Data xmlUnderKeys(int count, int keyLength, const std::string& value) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (int i = 0; i < count; ++i) {
        if (i % 30000 == 0) text += (i ? "</dict>\n" : "") + std::string("<key>part ") + std::to_string(i / 30000) + "</key><dict>\n";
        std::string key = std::to_string(i);
        text += "<key>" + std::string(static_cast<std::size_t>(std::max(0, keyLength - static_cast<int>(key.size()))), '0') +
                key + "</key>" + value + "\n";
    }
    return dataFromString(text + (count ? "</dict>\n" : "") + "</dict>\n</plist>\n");
}

// The lists the test below reads, each in a process of its own.
Data xmlListNamed(const std::string& name) {
    // 8 MB: 300,000 empty texts under keys.
    if (name == "strings table") return xmlUnderKeys(300000, 6, "<string/>");
    // 2.4 MB: 100,000 empty dictionaries under keys.
    if (name == "defaults") return xmlUnderKeys(100000, 5, "<dict/>");
    // 13 MB of empty texts under keys of 24 digits: within what a list of its size may take.
    if (name == "long keys") return xmlUnderKeys(300000, 24, "<string/>");
    // About 1 MB of empty texts under short keys: within the floor.
    if (name == "short keys") return xmlUnderKeys(40000, 5, "<string/>");
    return {};
}
} // namespace

// Run alone by the test below (its peak resident size is then this reading's).
TEST(PropertyList, DISABLED_ResidentMemoryOfReadingOneXMLList) {
    const char* name = std::getenv("QUILLAN_PLIST_XML");
    if (!name) GTEST_SKIP();
    const Data bytes = xmlListNamed(name);
    ASSERT_FALSE(bytes.empty());
    const long before = quillan::test::peakResident();
    Error error;
    const bool read = PropertyList::read(bytes, &error).has_value();
    std::printf("resident growth: %ld\n", quillan::test::peakResident() - before);
    std::printf("read: %s\n", read ? "yes" : error.localizedDescription().c_str());
    std::printf("allowed: %llu\n",
                static_cast<unsigned long long>(PropertyList::decodedSizeAllowed(PropertyListFormat::XML, bytes.size())));
}

// The XML reader builds a tree of the document before any value is made of it, several times what
// the values of short elements take: it is counted with them. A list of many short elements past
// what its size allows is refused before the tree is built (at little cost: it grows the process
// by next to nothing), and one within it reads whole, the process growing by no more than that.
TEST(PropertyList, WhatTheXMLReaderBuildsIsCountedWithTheValues) {
    if (quillan::test::underThreadSanitizer())
        GTEST_SKIP() << "ThreadSanitizer's shadow of every page touched counts as resident here";
    // The allocator adds its own to every node: an address sanitizer's red zones most.
    const double slack = quillan::test::underAddressSanitizer() ? 2.5 : 1.15;
    const struct {
        const char* name;
        bool reads;
    } cases[] = {{"strings table", false}, {"defaults", false}, {"long keys", true}, {"short keys", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = quillan::test::runTestAlone("PropertyList.DISABLED_ResidentMemoryOfReadingOneXMLList",
                                                  {std::string("QUILLAN_PLIST_XML=") + c.name});
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        const long growth = quillan::test::printedResidentGrowth(result.out);
        ASSERT_GE(growth, 0) << result.out;
        const auto at = result.out.find("allowed: ");
        ASSERT_NE(at, std::string::npos) << result.out;
        const double allowed = std::atof(result.out.c_str() + at + 9);
        if (c.reads) {
            EXPECT_NE(result.out.find("read: yes\n"), std::string::npos) << result.out;
            EXPECT_LT(growth, slack * allowed) << result.out;
        } else {
            EXPECT_NE(result.out.find("read: The data couldn’t be read because it isn’t in the correct format. (it would "
                                      "decode to more than"),
                      std::string::npos)
                << result.out;
            EXPECT_LT(growth, 4 << 20) << result.out;
        }
    }
}

// The writers count the reader's tree too: a value whose XML list only the tree would put past its
// allowance is not written in XML (it would not read back), while its binary list is written and
// reads back.
TEST(PropertyList, TheXMLWriterRefusesWhatTheReadersTreeWouldPutPastItsAllowance) {
    Dictionary emptyDictionaries;
    for (int i = 0; i < 100000; ++i) emptyDictionaries.set(std::to_string(i), Value(Dictionary{}));
    const Value value(emptyDictionaries);
    Error error;
    EXPECT_FALSE(PropertyList::write(value, PropertyListFormat::XML, &error));
    EXPECT_EQ(error.code, kPropertyListWriteInvalidError);
    EXPECT_NE(error.localizedDescription().find("so it would not read back"), std::string::npos)
        << error.localizedDescription();
    auto binary = PropertyList::write(value, PropertyListFormat::Binary, &error);
    ASSERT_TRUE(binary) << error.localizedDescription();
    auto back = PropertyList::read(*binary);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == value);
}

// Tags that run on without their '>' are looked through once: 2.4 MB of "</array " took the check
// made before the parse two minutes, each tag searched to the end of the document. The budget
// leaves room for the slowest build; it takes milliseconds.
TEST(PropertyList, TagsWithoutTheirEndAreLookedThroughOnce) {
    for (const char* tag : {"</array ", "<array ", "<string ", "</dict "}) {
        SCOPED_TRACE(tag);
        std::string text = "<?xml version=\"1.0\"?><plist>";
        for (int i = 0; i < 300000; ++i) text += tag;
        const auto start = std::chrono::steady_clock::now();
        Error error;
        EXPECT_FALSE(PropertyList::read(dataFromString(text + ">"), &error));
        EXPECT_EQ(error.code, kPropertyListReadCorruptError);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
}

// The check made before libplist parses an XML list counts nesting as the library will read the
// document: closing tags inside a comment, a CDATA section, a processing instruction, a document
// type declaration or a quoted attribute value close nothing (they let a 250,000-deep tree through,
// whose freeing ran the stack out), and opening tags there open nothing. The library keeps the
// first container open for the values after it. Here with a bound of 2 containers. A closing tag
// read at the first level closes nothing either way, so the hidden ones stand two levels deep, two
// of them: a misread that ends the hiding markup at the first '>' still reads the second. The
// library builds each row below the blank line deeper than the bound.
TEST(PropertyList, TheXMLCheckReadsTheMarkupAsTheLibraryDoes) {
    const struct {
        const char* document;
        bool passes;
    } cases[] = {
        {"<plist><array><array><string>a</string></array></array></plist>", true},
        {"<plist><array><array><array/></array></array></plist>", true},
        {"<plist><array><array><array></array></array></array></plist>", false},
        {"<plist></array></array><array><array><array></array></array></array></plist>", false},
        {"<plist><!-- </array></array> --><array><array><array></array></array></array></plist>", false},
        {"<plist><array><string><![CDATA[</array></array>]]></string><array><array></array></array></array></plist>",
         false},
        {"<plist><array><?pi </array> \"?>\" </array> ?><array><array></array></array></array></plist>", false},
        {"<!DOCTYPE plist [ </array> \"]>\" </array> ]><plist><array><array><array></array></array></array></plist>",
         false},
        {"<plist><array x=\"</array>\"><array y=\"</array>\"><array></array></array></array></plist>", false},
        {"<plist><array x=\"/>\"><array x=\"/>\"><array></array></array></array></plist>", false},
        {"<plist><array><plist x=\"</array>\"><array><array></array></array></plist></array></plist>", false},
        {"<plist><array/><array><array><string/></array></array></plist>", false},
        {"<plist><array></array><array><array><string/></array></array></plist>", false},
        {"<plist><string/><array><array><string/></array></array></plist>", false},
        {"<plist><!-- <array><array><array> --><array><array></array></array></plist>", true},
        {"<!DOCTYPE plist [ <array><array><array> ]><plist><array><array></array></array></plist>", true},
        {"<plist><array><?pi <array><array> ?><array></array></array></plist>", true},

        {"<plist><array><array><!-- </array></array> --><array><true/></array></array></array></plist>", false},
        {"<plist><array><array><string><![CDATA[</array></array>]]></string><array><true/></array></array></array>"
         "</plist>",
         false},
        {"<plist><array><array><?pi </array></array> ?><array><true/></array></array></array></plist>", false},
        {"<plist><array><array><?pi \"?>\" </array></array> ?><array><true/></array></array></array></plist>", false},
        {"<plist><array><array><!DOCTYPE x [ </array></array> ]><array><true/></array></array></array></plist>", false},
        {"<plist><array><array><!DOCTYPE x [ \"]>\" </array></array> ]><array><true/></array></array></array></plist>",
         false},
        {"<plist><array><array x=\"</array></array>\"><array><true/></array></array></array></plist>", false},
        // "<?>" is a whole processing instruction: what follows it is read.
        {"<plist><array><?><array><array><true/></array></array></array></plist>", false},
        // A tag's name ends at a blank as at '>'.
        {"<plist><array><array><array ><true/></array></array></array></plist>", false},
        {"<plist><array><array><array\t><true/></array></array></array></plist>", false},
        {"<plist><array><array><array\r><true/></array></array></array></plist>", false},
        {"<plist><array><array><array\n><true/></array></array></array></plist>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        const std::string_view text(c.document);
        decoded::Budget budget(std::numeric_limits<std::uint64_t>::max());
        std::uint64_t treeBytes = 0;
        const std::string why = xmllist::structureProblem(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                          text.size(), budget, treeBytes, 2);
        EXPECT_EQ(why, c.passes ? "" : "nested too deeply");
    }
}

// The library frees its trees a level of the stack per level. However deep the tree it is handed,
// the reader frees it without following more levels than it reads: a chain 250,000 deep under a
// wide array and under a dictionary, each beside short values.
TEST(PropertyList, TheXMLLibrarysTreeIsFreedHoweverDeep) {
    for (bool dictionary : {false, true}) {
        SCOPED_TRACE(dictionary ? "under a dictionary" : "under an array");
        plist_t root = dictionary ? plist_new_dict() : plist_new_array();
        for (int i = 0; i < 3; ++i) {
            plist_t chain = plist_new_array();
            plist_t end = chain;
            for (int level = 0; level < 250000; ++level) {
                plist_t inner = level % 2 ? plist_new_array() : plist_new_dict();
                if (plist_get_node_type(end) == PLIST_ARRAY) {
                    plist_array_append_item(end, plist_new_bool(1));
                    plist_array_append_item(end, inner);
                } else {
                    plist_dict_set_item(end, "short", plist_new_string("value"));
                    plist_dict_set_item(end, "deeper", inner);
                }
                end = inner;
            }
            const std::string key = std::to_string(i);
            if (dictionary) {
                plist_dict_set_item(root, (key + "a").c_str(), plist_new_uint(1));
                plist_dict_set_item(root, key.c_str(), chain);
            } else {
                plist_array_append_item(root, plist_new_uint(1));
                plist_array_append_item(root, chain);
            }
        }
        xmllist::freeTree(root);
    }
}
