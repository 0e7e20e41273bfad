// The scan that finds, before libxml2's XML parser reads a byte, what it would take far longer than
// the document's length to read: a start tag of more than 1000 attributes, or a document type
// declaration of more than 2000 marks. It counts at least what the parser reads; the cases where
// a reading of the bytes could count fewer (quoted values, comments the parser ends early, a '<' in
// a value, encodings that do not write ASCII as ASCII) are here.
#include "platform/foundation/XMLShape.h"

#include "platform/foundation/XMLParser.h"

#include <gtest/gtest.h>

#include <string>

using quillan::foundation::XMLShape;

namespace {

std::string attributes(int count, const std::string& value = "") {
    std::string text;
    for (int i = 0; i < count; ++i) text += " a" + std::to_string(i) + "='" + value + "'";
    return text;
}

std::string names(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += " n" + std::to_string(i);
    return text;
}

std::string entities(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "<!ENTITY e" + std::to_string(i) + " \"&#160;\">\n";
    return text;
}

// An attribute-list declaration of `count` attributes with a default each.
std::string defaults(int count, const std::string& element = "a") {
    std::string text = "<!ATTLIST " + element;
    for (int i = 0; i < count; ++i) text += " d" + std::to_string(i) + " CDATA 'v'";
    return text + ">";
}

std::string repeated(const std::string& text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
}

// As UTF-16 with its byte-order mark: every character two bytes, the low one first.
std::string utf16(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

TEST(XMLShape, FindsWhatTheParserWouldTakeFarLongerThanItsLengthToRead) {
    const std::string head = "<?xml version=\"1.0\"?>\n<r>\n";
    const std::string latin = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
    const std::string tooMany = "an element in it has more than 1000 attributes";
    const std::string tooLarge = "its document type declaration holds more than 2000 declarations, defaults and references";
    const struct {
        const char* what;
        std::string bytes;
        std::string encoding;
        std::string why;        // "": readable
        std::size_t offset = 0; // where the refused part begins
        int line = 0;
    } cases[] = {
        {"1000 attributes", head + "<a" + attributes(1000) + "/></r>", "", ""},
        {"1001 attributes", head + "<a" + attributes(1001) + "/></r>", "", tooMany, head.size(), 3},
        {"namespace declarations count", head + "<a xmlns:p='u'" + attributes(1000) + "/></r>", "", tooMany,
         head.size(), 3},
        {"names without values count", head + "<a" + names(1001) + "/></r>", "", tooMany, head.size(), 3},
        {"a quoted '>' does not end the tag", head + "<a x='>'" + attributes(1000) + "/></r>", "", tooMany, head.size(), 3},
        {"a '<' in a value ends it, as it ends the parser's reading",
         head + "<a" + attributes(1001, "<") + "/></r>", "", ""},
        // The parser ends these early at a character it does not take, and reads on as markup.
        {"in a comment", head + "<!--\x01<a" + attributes(1001) + "/>--></r>", "", tooMany, head.size() + 5, 3},
        {"in a CDATA section", head + "<![CDATA[\x01<a" + attributes(1001) + "/>]]></r>", "", tooMany, head.size() + 10, 3},
        // Where the parser will end one cannot be told before it reads: a tag in one is counted anyway.
        {"in a well-formed CDATA section", head + "<![CDATA[<a" + attributes(1001) + "/>]]></r>", "", tooMany,
         head.size() + 9, 3},
        {"in an instruction with no name", head + "<? <a" + attributes(1001) + "/>?></r>", "", tooMany,
         head.size() + 3, 3},
        {"a quote in a comment hides no tag", head + "<!-- don't --><a" + attributes(1001) + "/></r>", "", tooMany,
         head.size() + 14, 3},
        {"a table of 500 named characters", "<!DOCTYPE r [\n" + entities(500) + "]>\n<r/>", "", ""},
        {"a document type of 2001 defaults",
         "<!DOCTYPE r [<!ATTLIST a" + [] { std::string t; for (int i = 0; i < 2001; ++i) t += " d" + std::to_string(i) + " CDATA 'v'"; return t; }() +
             ">]><r/>",
         "", tooLarge, 0, 1},
        {"a tag in an entity's text", "<!DOCTYPE r [<!ENTITY e \"<a" + attributes(2001) + "/>\">]><r>&e;</r>", "",
         tooLarge, 0, 1},
        {"the same written with references",
         "<!DOCTYPE r [<!ENTITY e \"&#60;a" + [] { std::string t; for (int i = 0; i < 1001; ++i) t += " x" + std::to_string(i) + "&#61;''"; return t; }() +
             "/>\">]><r>&e;</r>",
         "", tooLarge, 0, 1},
        {"UTF-16, found by its mark", utf16("<r><a" + attributes(1001) + "/></r>"), "", tooMany},
        {"UTF-16 as the caller names it", utf16("<r><a" + attributes(1000) + "/></r>").substr(2), "UTF-16LE", ""},
        {"UTF-16 as the caller names it, one more", utf16("<r><a" + attributes(1001) + "/></r>").substr(2), "UTF-16LE",
         tooMany},
        {"declared ISO-8859-1, read as it stands", latin + "<r><a" + attributes(1001) + "/></r>", "", tooMany,
         latin.size() + 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const XMLShape shape = XMLShape::of(c.bytes, c.encoding);
        EXPECT_EQ(shape.readable, c.why.empty());
        EXPECT_EQ(shape.why, c.why);
        if (c.why.empty()) continue;
        EXPECT_EQ(shape.offset, c.offset);
        if (c.line) {
            EXPECT_EQ(shape.line, c.line);
        }
    }
}

// Defaults a document type declares are given to every start tag of their element, each compared
// with those given before it: what that costs is bounded, with the tags an entity's text adds where
// the entity is used. The parser's time for each refused case grows with the square of its
// defaults: 1000 defaults on 4000 empty tags took it 2.6 seconds.
TEST(XMLShape, DefaultsADocumentTypeGivesAreBoundedByTheTagsTheyAreGivenTo) {
    const std::string tooOften = "the default attributes its document type declares would be given to its elements too many times";
    const std::string thousand = "<!DOCTYPE r [" + defaults(1000) + "]>";
    const std::string hundred = "<!DOCTYPE r [" + defaults(100) + "<!ENTITY e \"" + repeated("<a/>", 100) + "\">]>";
    // The declarations of 500 defaults as a parameter entity's text: "d0 CDATA 'v' ...".
    const std::string declared = defaults(500).substr(12, defaults(500).size() - 13);
    const std::string hidden = "<!DOCTYPE r [<!ENTITY % d \"" + declared + "\"><!ATTLIST a %d;>]>";
    const struct {
        const char* what;
        std::string bytes;
        std::string why;        // "": readable
        std::size_t offset = 0; // where the refused part begins
    } cases[] = {
        // <r> and 133 <a/> cost 134 million steps; the next passes 2^27. So does the 67th use of an
        // entity of 100 tags, 2 million steps each.
        {"1000 defaults on 4000 empty tags", thousand + "<r>" + repeated("<a/>", 4000) + "</r>", tooOften,
         thousand.size() + 3 + 4 * 133},
        {"1000 defaults on 100 tags", thousand + "<r>" + repeated("<a/>", 100) + "</r>", ""},
        {"3 defaults on 200,000 tags", "<!DOCTYPE r [" + defaults(3) + "]><r>" + repeated("<a/>", 200000) + "</r>", ""},
        {"500 named characters on 200,000 tags", "<!DOCTYPE r [\n" + entities(500) + "]>\n<r>" +
             repeated("<a x='&e1;'/>", 200000) + "</r>", ""},
        {"an entity of 100 tags used 1000 times", hundred + "<r>" + repeated("&e;", 1000) + "</r>", tooOften,
         hundred.size() + 3 + 3 * 66},
        {"character references hold no tags", hundred + "<r>" + repeated("&#60;", 1000) + "</r>", ""},
        {"defaults a parameter entity declares", hidden + "<r>" + repeated("<a/>", 4000) + "</r>", tooOften},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const XMLShape shape = XMLShape::of(c.bytes);
        EXPECT_EQ(shape.readable, c.why.empty());
        EXPECT_EQ(shape.why, c.why);
        if (c.why.empty()) continue;
        if (c.offset) {
            EXPECT_EQ(shape.offset, c.offset);
        }
    }
}

// The platform's event-driven parser refuses such a document before reading it, with the reason.
TEST(XMLShape, TheEventDrivenParserRefusesWithTheReason) {
    const std::string document = "<?xml version=\"1.0\"?>\n<r>\n<a" + attributes(20000) + "/></r>";
    quillan::foundation::XMLParser parser(quillan::foundation::Data(document.begin(), document.end()));
    EXPECT_FALSE(parser.parse());
    ASSERT_TRUE(parser.parserError());
    EXPECT_EQ(parser.parserError()->localizedDescription(),
              "The document is refused: an element in it has more than 1000 attributes");
    EXPECT_EQ(parser.parserError()->userInfo[quillan::foundation::kXMLParserErrorLineKey].integerValue(), 3);
}

} // namespace
