// The scan that finds, before libxml2's XML parser reads a byte, what it would take far longer than
// the document's length to read: a start tag of more than 1000 attributes, or a document type
// declaration of more than 2000 marks. It counts at least what the parser reads; the cases where
// a reading of the bytes could count fewer (quoted values, comments the parser ends early, a '<' in
// a value, encodings that do not write ASCII as ASCII) are here.
#include "platform/foundation/XMLShape.h"

#include "platform/foundation/XMLParser.h"

#include <gtest/gtest.h>

#include <span>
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

// A document, and what the scan finds of it.
struct ShapeCase {
    const char* what;
    std::string bytes;
    std::string why;        // "": readable
    std::size_t offset = 0; // where the refused part begins, when given
    int line = 0;           // and its line, when given
};

void expectShapes(std::span<const ShapeCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const XMLShape shape = XMLShape::of(c.bytes);
        EXPECT_EQ(shape.readable, c.why.empty());
        EXPECT_EQ(shape.why, c.why);
        if (!c.why.empty() && c.offset) {
            EXPECT_EQ(shape.offset, c.offset);
        }
        if (!c.why.empty() && c.line) {
            EXPECT_EQ(shape.line, c.line);
        }
    }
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
    const ShapeCase cases[] = {
        // <r> and 133 <a/> cost 134 million steps; the next passes 2^27. So does the 67th use of an
        // entity of 100 tags, 2 million steps each.
        {"1000 defaults on 4000 empty tags", thousand + "<r>" + repeated("<a/>", 4000) + "</r>", tooOften,
         thousand.size() + 3 + 4 * 133},
        {"1000 defaults on 100 tags", thousand + "<r>" + repeated("<a/>", 100) + "</r>", ""},
        {"3 defaults on 200,000 tags", "<!DOCTYPE r [" + defaults(3) + "]><r>" + repeated("<a/>", 200000) + "</r>", ""},
        // (One in four: the references are within their own bound.)
        {"500 named characters on 200,000 tags", "<!DOCTYPE r [\n" + entities(500) + "]>\n<r>" +
             repeated("<a x='&e1;'/><a x='v'/><a x='v'/><a x='v'/>", 50000) + "</r>", ""},
        {"an entity of 100 tags used 1000 times", hundred + "<r>" + repeated("&e;", 1000) + "</r>", tooOften,
         hundred.size() + 3 + 3 * 66},
        {"character references hold no tags", hundred + "<r>" + repeated("&#60;", 1000) + "</r>", ""},
        {"defaults a parameter entity declares", hidden + "<r>" + repeated("<a/>", 4000) + "</r>", tooOften},
    };
    expectShapes(cases);
}

// `count` namespace declarations, "xmlns:p0='u0'" on.
std::string declarations(int count, int first = 0) {
    std::string text;
    for (int i = first; i < first + count; ++i)
        text += " xmlns:p" + std::to_string(i) + "='urn:" + std::to_string(i) + "'";
    return text;
}

// For every start tag the parser looks for its element's namespace, and each prefixed attribute's,
// among the declarations in scope: 250 nested elements of 1000 declarations each, then 900,000 empty
// tags, took it a minute and a half. The scan charges each tag (1 + its prefixed attributes + its
// declarations) times (the declarations in scope + its own), following the scopes as the parser
// closes them, and refuses the document at the tag that passes the bound.
TEST(XMLShape, NamespaceDeclarationsInScopeAreBoundedByTheTagsThatLookThroughThem) {
    const std::string tooMany = "its tags would look through too many namespace declarations in scope";
    constexpr std::size_t kBound = XMLShape::kMaximumNamespaceLookups;
    // A root of 1000 declarations costs 1000 × 1001 lookups, each empty tag under it 1000: the
    // most such tags the bound allows, and one more.
    const std::string root = "<r" + declarations(1000) + ">";
    const int most = static_cast<int>((kBound - 1000 * 1001) / 1000);
    std::string nested;
    for (int i = 0; i < 250; ++i) nested += "<e" + declarations(1000, 1000 * i) + ">";
    // Element k of those costs 1001 × 1000k: the eighth passes the bound.
    std::size_t eighth = 0;
    for (int i = 0; i < 7; ++i) eighth = nested.find("<e", eighth + 1);
    std::string scopes = "<r>";
    for (int i = 0; i < 20; ++i) scopes += "<s" + declarations(1000) + ">" + repeated("<a/>", 100) + "</s>";
    const std::string dtd = "<!DOCTYPE r [<!ENTITY e 'x'>]>";
    const struct {
        const char* what;
        std::string bytes;
        std::string why;        // "": readable
        std::size_t offset = 0; // where the refused part begins, when it matters
    } cases[] = {
        {"250 nested elements of 1000 declarations, then 900,000 empty tags",
         nested + repeated("<a/>", 900000) + repeated("</e>", 250), tooMany, eighth},
        {"empty tags in 1000 declarations, as many as the bound allows",
         root + repeated("<a/>", most) + "</r>", ""},
        {"one more", root + repeated("<a/>", most + 1) + "</r>", tooMany, root.size() + 4 * std::size_t(most)},
        {"a prefixed attribute costs a lookup of its own",
         root + repeated("<a p0:x='1' p0:y='1'/>", most / 3 + 1) + "</r>", tooMany},
        {"declarations go out of scope where their element ends", scopes + "</r>", ""},
        {"an end tag in a comment may be none", "<r><s" + declarations(1000) + "><!-- </s> -->" +
             repeated("<a/>", most + 1) + "</s></r>", tooMany},
        {"nor in a CDATA section", "<r><s" + declarations(1000) + "><![CDATA[</s>]]>" + repeated("<a/>", most + 1) +
             "</s></r>", tooMany},
        {"nor in an instruction", "<r><s" + declarations(1000) + "><?pi </s> ?>" + repeated("<a/>", most + 1) +
             "</s></r>", tooMany},
        {"but closes what opened in it", "<r><!-- <s" + declarations(1000) + "></s> -->" +
             repeated("<a/>", most + 1) + "</r>", ""},
        {"an element the parser reads in a document type it gives up",
         "<!DOCTYPE r [" + root + repeated("<a/>", most + 1) + "</r>]>", tooMany},
        {"each reference to an entity gives it every declaration in scope anew",
         dtd + root + repeated("&e;", most / 3 + 1) + "</r>", tooMany},
        {"the five the language defines and characters are no entities",
         dtd + root + repeated("&amp;&#60;", most) + "</r>", ""},
        {"UTF-16, found by its mark", utf16(root + repeated("<a/>", most + 1) + "</r>"), tooMany},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const XMLShape shape = XMLShape::of(c.bytes);
        EXPECT_EQ(shape.readable, c.why.empty());
        EXPECT_EQ(shape.why, c.why);
        if (c.why.empty()) {
            EXPECT_LE(shape.namespaceLookups, static_cast<double>(kBound));
            continue;
        }
        if (c.offset) {
            EXPECT_EQ(shape.offset, c.offset);
        }
    }
}

// Feeds and replies declare a few namespaces around their root, some of them again inside entries:
// they pass far below the bound, however long.
TEST(XMLShape, RealDocumentsWithNamespacesPass) {
    std::string atom = "<?xml version='1.0'?>\n<feed xmlns='http://www.w3.org/2005/Atom' "
                       "xmlns:media='http://search.yahoo.com/mrss/' xmlns:georss='http://www.georss.org/georss' "
                       "xmlns:gd='http://schemas.google.com/g/2005' xmlns:thr='http://purl.org/syndication/thread/1.0'>";
    for (int i = 0; i < 20000; ++i)
        atom += "<entry><id>tag:" + std::to_string(i) + "</id><title type='text'>T</title><link rel='alternate' "
                "href='http://e/" + std::to_string(i) + "'/><media:thumbnail url='http://e/t.jpg' width='72'/>"
                "<georss:point>45 -71</georss:point><thr:total>3</thr:total><content type='xhtml'><div "
                "xmlns='http://www.w3.org/1999/xhtml'><p>Body <b>bold</b> <a href='x'>link</a></p></div></content>"
                "</entry>";
    atom += "</feed>";
    std::string reply = "<?xml version='1.0' encoding='UTF-8'?>\n<statuses type='array' xmlns:geo='http://www.georss.org/georss' "
                        "xmlns:twitter='http://api.twitter.com' xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'>";
    for (int i = 0; i < 20000; ++i)
        reply += "<status><id>" + std::to_string(i) + "</id><text>words</text><geo:point>1 2</geo:point><user "
                 "xsi:type='user'><id>7</id><screen_name>w</screen_name></user></status>";
    reply += "</statuses>";
    for (const auto& [what, bytes] : {std::pair{"an Atom feed of 20,000 entries, each of XHTML content", atom},
                                      std::pair{"a reply of 20,000 statuses in three namespaces", reply}}) {
        SCOPED_TRACE(what);
        const XMLShape shape = XMLShape::of(bytes);
        EXPECT_TRUE(shape.readable) << shape.why;
        // Eight megabytes of either, a tenth of the bound or less.
        EXPECT_LT(shape.namespaceLookups, XMLShape::kMaximumNamespaceLookups / 10.0);
    }
}

// The text of an entity the document type declares is read anew at each reference to it in the
// text, as a document of its own: 2.8 million references (8 MiB) took the event-driven parser 2 to
// 4 seconds. References past the bound are refused at the one that passes it; the five entities the
// language defines, character references and a text whose document type declares no entity are not
// counted. (References in values: below.)
TEST(XMLShape, ReferencesToDeclaredEntitiesAreBounded) {
    const std::size_t bound = XMLShape::kMaximumEntityReadings;
    const std::string declared = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY e \"<b>t</b>\">]>\n<r>";
    const std::string tooMany = "it refers to the entities its document type declares more than 65536 times";
    const ShapeCase cases[] = {
        {"as many as the bound", declared + repeated("&e;", static_cast<int>(bound)) + "</r>", ""},
        {"one more", declared + repeated("&e;", static_cast<int>(bound) + 1) + "</r>", tooMany, declared.size() + 3 * bound},
        {"among text and tags", declared + repeated("x<a/>&e;\n", static_cast<int>(bound) + 1) + "</r>", tooMany,
         declared.size() + 9 * bound + 5},
        {"an entity of text alone", "<!DOCTYPE r [<!ENTITY e \"t\">]><r>" + repeated("&e;", static_cast<int>(bound) + 1) + "</r>",
         tooMany},
        {"the five the language defines", declared + repeated("&amp;&lt;&gt;&quot;&apos;", 20000) + "</r>", ""},
        {"character references", declared + repeated("&#60;&#x3c;", 50000) + "</r>", ""},
        {"no entity declared", "<!DOCTYPE r [<!ELEMENT r ANY>]><r>" + repeated("&e;", static_cast<int>(bound) + 1) + "</r>", ""},
        {"no document type", "<r>" + repeated("&e;", static_cast<int>(bound) + 1) + "</r>", ""},
    };
    expectShapes(cases);
}

// The tree builder, which leaves entities unsubstituted, gives each reference in an attribute's
// value to an entity the document type declares a node of its own: 3.3 million in one value (10 MB)
// took it 2 seconds and nearly 600 MB. They count with those in the text, and past the bound the
// document is refused at the '<' of the tag whose value passes it, what comes before read; the five
// entities the language defines and character references give only text, and a document whose type
// declares no entity is not counted.
TEST(XMLShape, ReferencesInValuesCountWithThoseInTheText) {
    const int bound = static_cast<int>(XMLShape::kMaximumEntityReadings);
    const std::string declared = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY e \"t\">]>\n<r>\n";
    const std::string tooMany = "it refers to the entities its document type declares more than 65536 times";
    // Three tags on a line of their own, each of `count` references in its value.
    const auto tagged = [](int count, const std::string& reference = "&e;") {
        return "<a v='x'/>\n<a w=\"" + repeated(reference, count) + "\"/>\n";
    };
    // Half the bound in the values of as many tags, each on a line of its own.
    const std::string half = repeated("<a v='&e;'/>\n", bound / 2);
    const ShapeCase cases[] = {
        {"as many as the bound in one value", declared + tagged(bound) + "</r>", ""},
        {"one more in one value", declared + tagged(bound + 1) + "</r>", tooMany, declared.size() + 11, 5},
        {"in a single-quoted value, the tag ending there", declared + "<a v='" + repeated("&e;", bound + 1) + "'>t</a></r>",
         tooMany, declared.size(), 4},
        {"in a value a '<' ends", declared + "<a v='" + repeated("&e;", bound + 1) + "<b/></r>", tooMany,
         declared.size(), 4},
        {"as many as the bound over many tags' values", declared + half + half + "</r>", ""},
        {"one more over many tags' values", declared + half + half + "<a v='&e;'/></r>", tooMany,
         declared.size() + 13 * static_cast<std::size_t>(bound), 4 + bound},
        {"with those in the text", declared + repeated("&e;", bound / 2) + "\n" + half + "<a v='&e;'/></r>", tooMany,
         declared.size() + 3 * static_cast<std::size_t>(bound / 2) + 1 + 13 * static_cast<std::size_t>(bound / 2),
         5 + bound / 2},
        {"the five the language defines", declared + tagged(20000, "&amp;&lt;&gt;&quot;&apos;") + "</r>", ""},
        {"character references", declared + tagged(50000, "&#60;&#x3c;") + "</r>", ""},
        {"no entity declared", "<!DOCTYPE r [<!ELEMENT r ANY>]><r>" + tagged(bound + 1) + "</r>", ""},
        {"no document type", "<r>" + tagged(bound + 1) + "</r>", ""},
    };
    expectShapes(cases);
}

// The event-driven parser reads an entity's text anew at every reference, and the texts of the
// entities it refers to at each of theirs: an entity whose tag held 1000 references in a value, used
// 65,536 times (196 KB), took it 6 seconds. So each reference weighs one reading, and one more for
// every 16 bytes of the entity's text, plus what the references in that text weigh; past the bound
// the document is refused at the reference that passes it. An entity shorter than 16 bytes weighs
// one: the bound on references holds for it as before. An entity declared and not used weighs
// nothing.
TEST(XMLShape, ReferencesWeighWhatReadingTheEntitysTextCosts) {
    const int bound = static_cast<int>(XMLShape::kMaximumEntityReadings);
    const std::string tooLong = "it refers to the entities its document type declares more often than the length of "
                                "their texts allows";
    const std::string tooMany = "it refers to the entities its document type declares more than 65536 times";
    // 1000 bytes: 1 + 1000 / 16 = 63 readings each, 1040 of them within the bound.
    const std::string longType = "<!DOCTYPE r [<!ENTITY e \"" + std::string(1000, 'x') + "\">]>\n<r>";
    // 160 bytes (11 readings) used four times in another's text of 12 bytes: 1 + 4 * 11 = 45 each,
    // 1456 of them within the bound.
    const std::string nestedType =
        "<!DOCTYPE r [<!ENTITY a \"" + std::string(160, 'x') + "\"><!ENTITY b \"&a;&a;&a;&a;\">]>\n<r>";
    // 15 bytes: one reading.
    const std::string shortType = "<!DOCTYPE r [<!ENTITY e \"<b/><b/><b/>xyz\">]>\n<r>";
    const std::string unusedType =
        "<!DOCTYPE r [<!ENTITY big \"" + std::string(100000, 'x') + "\"><!ENTITY e \"t\">]>\n<r>";
    const ShapeCase cases[] = {
        {"a long entity, as often as its length allows", longType + repeated("&e;", 1040) + "</r>", ""},
        {"a long entity, once more", longType + repeated("&e;", 1041) + "</r>", tooLong, longType.size() + 3 * 1040, 2},
        {"a long entity in a value", longType + "<a v='" + repeated("&e;", 1041) + "'/></r>", tooLong, longType.size(), 2},
        {"nested references, as often as they allow", nestedType + repeated("&b;", 1456) + "</r>", ""},
        {"nested references, once more", nestedType + repeated("&b;", 1457) + "</r>", tooLong,
         nestedType.size() + 3 * 1456, 2},
        {"a short entity as many times as the bound", shortType + repeated("&e;", bound) + "</r>", ""},
        {"a short entity once more", shortType + repeated("&e;", bound + 1) + "</r>", tooMany,
         shortType.size() + 3 * static_cast<std::size_t>(bound), 2},
        {"a long entity declared, unused", unusedType + repeated("&e;", bound) + "</r>", ""},
        {"a cycle read once", "<!DOCTYPE r [<!ENTITY a \"&b;\"><!ENTITY b \"&a;\">]><r>&a;</r>", ""},
        {"a '&' a character reference writes weighs as the costliest text",
         "<!DOCTYPE r [<!ENTITY e \"" + std::string(1000, 'x') + "\"><!ENTITY c \"&#38;e;\">]>\n<r>" +
             repeated("&c;", 1041) + "</r>",
         tooLong},
    };
    expectShapes(cases);
}

// The platform's event-driven parser refuses such a document before reading it, with the reason.
TEST(XMLShape, TheEventDrivenParserRefusesWithTheReason) {
    const struct {
        std::string document;
        std::string why;
        long long line;
    } cases[] = {
        {"<?xml version=\"1.0\"?>\n<r>\n<a" + attributes(20000) + "/></r>", "an element in it has more than 1000 attributes", 3},
        {"<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY e \"<b>t</b>\">]>\n<r>\n" + repeated("&e;", 2800000) + "</r>",
         "it refers to the entities its document type declares more than 65536 times", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        quillan::foundation::XMLParser parser(quillan::foundation::Data(c.document.begin(), c.document.end()));
        EXPECT_FALSE(parser.parse());
        ASSERT_TRUE(parser.parserError());
        EXPECT_EQ(parser.parserError()->localizedDescription(), "The document is refused: " + c.why);
        EXPECT_EQ(parser.parserError()->userInfo[quillan::foundation::kXMLParserErrorLineKey].integerValue(), c.line);
    }
}

} // namespace
