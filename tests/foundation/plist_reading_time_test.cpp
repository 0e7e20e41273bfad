// XML property lists the library underneath would take far longer than their length to read are
// refused before it reads them, and never written: texts of many references for their length
// (it moves the rest of a text down for each: a string the app wrote of 100,000 '&' took it 1.4 s
// to read back, one of a million three minutes), and a dictionary of more than 32,768 keys (it
// looks each up among those before it, in a table that slows as it grows: 256,000 keys took it six
// seconds). What real lists hold reads as before.
#include "platform/foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <string>

using namespace quillan::foundation;

namespace {

std::string repeated(const std::string& text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

std::string list(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

// `count` dictionaries of `keys` keys each, in an array.
std::string dictionaries(int count, int keys) {
    std::string body = "<array>";
    for (int d = 0; d < count; ++d) {
        body += "<dict>";
        for (int k = 0; k < keys; ++k) body += "<key>k" + std::to_string(k) + "</key><true/>";
        body += "</dict>";
    }
    return list(body + "</array>");
}

TEST(PropertyListReadingTime, ListsTheLibraryWouldTakeFarLongerThanTheirLengthToReadAreRefused) {
    const std::string references = "its texts hold more references (&amp; and the like) than can be read in time for "
                                   "their length";
    const std::string keys = "a dictionary in it holds more than 32768 keys, more than can be read in time";
    const struct {
        const char* what;
        std::string bytes;
        std::string why; // "": read
    } cases[] = {
        {"a megabyte's text of a thousand references",
         list("<string>" + repeated("&amp;" + std::string(995, 'a'), 1000) + "</string>"), ""},
        {"40,000 references in 200 KB", list("<string>" + repeated("&amp;", 40000) + "</string>"), references},
        {"the same as character references", list("<string>" + repeated("&#38;", 40000) + "</string>"), references},
        {"the same in a key", list("<dict><key>" + repeated("&amp;", 40000) + "</key><true/></dict>"), references},
        {"the same in a text left open", list("<string>" + repeated("&amp;", 40000)), references},
        {"in many short texts", list("<array>" + repeated("<string>&amp;&amp;&amp;</string>", 40000) + "</array>"), ""},
        {"in a comment, which the library does not read",
         list("<array><!--" + repeated("&amp;", 40000) + "--><string>x</string></array>"), ""},
        {"a thousand modules of a dozen keys", dictionaries(1000, 12), ""},
        {"one dictionary of 32,768 keys", dictionaries(1, 32768), ""},
        {"one of 32,769", dictionaries(1, 32769), keys},
        {"64 of 300 keys", dictionaries(64, 300), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Error error;
        const auto value = PropertyList::read(Data(c.bytes.begin(), c.bytes.end()), &error);
        EXPECT_EQ(value.has_value(), c.why.empty()) << error.localizedDescription();
        if (!c.why.empty()) {
            EXPECT_NE(error.localizedDescription().find(c.why), std::string::npos) << error.localizedDescription();
        }
    }
}

// A list the reader would refuse is not written as XML, so whatever is written reads back; the
// binary form, read by a reader of our own, takes it.
TEST(PropertyListReadingTime, WhatWouldNotReadBackInTimeIsNotWrittenAsXML) {
    for (const auto& [what, value, written] : {
             std::tuple{"a text of 100,000 '&'", Value(std::string(100000, '&')), false},
             std::tuple{"a text of 1,000 '&'", Value(std::string(1000, '&')), true},
         }) {
        SCOPED_TRACE(what);
        Error error;
        const auto xml = PropertyList::write(value, PropertyListFormat::XML, &error);
        EXPECT_EQ(xml.has_value(), written) << error.localizedDescription();
        if (xml) {
            EXPECT_EQ(PropertyList::read(*xml), value);
        }
        const auto binary = PropertyList::write(value, PropertyListFormat::Binary);
        ASSERT_TRUE(binary);
        EXPECT_EQ(PropertyList::read(*binary), value);
    }
}

} // namespace
