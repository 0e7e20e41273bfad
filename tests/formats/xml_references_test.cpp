// References as the web writes them: the rewriting before the XML parser, and what the tree then
// reads from such documents.
#include "src/formats/XMLDocument.h"
#include "src/formats/XMLReferences.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace quillan;
using namespace quillan::formats;

namespace {

TEST(XMLReferences, RewritingTable) {
    struct Case {
        const char* in;
        std::optional<std::string> out; // nullopt: nothing to rewrite
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"<a>plain</a>", std::nullopt},
        {"&#8217; &#x2019;", std::nullopt},
        {"&amp;&lt;&gt;&quot;&apos;", "&#38;&#60;&#62;&#34;&#39;"},
        {"Caf&eacute; &Eacute;&nbsp;&mdash;&hellip;", "Caf&#233; &#201;&#160;&#8212;&#8230;"},
        {"?a=1&b=2", "?a=1&#38;b=2"},
        {"a & b", "a &#38; b"},
        {"end&", "end&#38;"},
        {"&;", "&#38;;"},
        {"&#;", "&#38;#;"},
        {"&#X41;", "&#38;#X41;"},
        {"&#12 ", "&#38;#12 "},
        {"&#xZ;", "&#38;#xZ;"},
        {"&nbsp here", "&#38;nbsp here"},
        {"&foo;", "&#38;foo;"},
        {"&EACUTE;", "&#38;EACUTE;"},
        {"&caf\xC3\xA9;", "&#38;caf\xC3\xA9;"},
        {"<a href=\"?a=1&b=2&amp;c\">", "<a href=\"?a=1&#38;b=2&#38;c\">"},
        // Comments, CDATA sections and instructions are copied as they are.
        {"<![CDATA[a & b &eacute;]]>&eacute;", "<![CDATA[a & b &eacute;]]>&#233;"},
        {"<!-- & &eacute; -->&", "<!-- & &eacute; -->&#38;"},
        {"<?pi a&b?>&b", "<?pi a&b?>&#38;b"},
        {"<![CDATA[ & unterminated", std::nullopt},
        {"<!-- & unterminated", std::nullopt},
        {"<!ELEMENT & ", "<!ELEMENT &#38; "},
        // Names the document declares keep their own meaning; parameter entities are no names.
        {"<!DOCTYPE r [<!ENTITY eacute \"E\"><!-- ] > & --><!ENTITY % nbsp 'x'>]><r>&eacute;&nbsp;&amp;</r>",
         "<!DOCTYPE r [<!ENTITY eacute \"E\"><!-- ] > & --><!ENTITY % nbsp 'x'>]><r>&eacute;&#160;&#38;</r>"},
        {"<!DOCTYPE r SYSTEM \"a&b.dtd\"><r>&copy;</r>", "<!DOCTYPE r SYSTEM \"a&b.dtd\"><r>&#169;</r>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(XMLReferences::resolvingReferences(c.in), c.out);
    }
}

TEST(XMLReferences, EncodingsItCanRead) {
    for (const char* name : {"UTF-8", "utf8", "US-ASCII", "ascii", "ISO-8859-1", "iso-8859-15", "windows-1256", "WINDOWS-1252"})
        EXPECT_TRUE(XMLReferences::isASCIICompatibleEncoding(name)) << name;
    for (const char* name : {"", "UTF-16", "UTF-16BE", "UTF-32", "UTF-7", "ISO-2022-JP", "IBM037"})
        EXPECT_FALSE(XMLReferences::isASCIICompatibleEncoding(name)) << name;
}

std::optional<std::string> textOf(const std::shared_ptr<XMLDocument>& doc, const std::string& xpath) {
    auto nodes = doc->nodesForXPath(xpath);
    if (nodes.empty()) return std::nullopt;
    return nodes[0]->stringValue();
}

TEST(XMLReferences, TheTreeReadsTheTextAsWritten) {
    const std::string xml = "<r a=\"x&eacute;y&b\"><t>Caf&eacute;</t><l>http://example.org/?a=1&b=2</l>"
                            "<m>Tom &amp; Jerry</m><u>&undeclared;</u><c><![CDATA[&eacute;]]></c></r>";
    auto doc = XMLDocument::initWithData(foundation::dataFromString(xml), "UTF-8", 0);
    ASSERT_TRUE(doc);
    EXPECT_EQ(textOf(doc, "/r/@a"), "x\xC3\xA9y&b");
    EXPECT_EQ(textOf(doc, "/r/t"), "Caf\xC3\xA9");
    EXPECT_EQ(textOf(doc, "/r/l"), "http://example.org/?a=1&b=2");
    EXPECT_EQ(textOf(doc, "/r/m"), "Tom & Jerry");
    EXPECT_EQ(textOf(doc, "/r/u"), "&undeclared;");
    EXPECT_EQ(textOf(doc, "/r/c"), "&eacute;");

    // Another error earlier in the document no longer costs later references.
    auto broken = XMLDocument::initWithData(foundation::dataFromString("<r><a></b><m>x&amp;y&eacute;</m></r>"), "UTF-8", 0);
    ASSERT_TRUE(broken);
    EXPECT_EQ(textOf(broken, "//m"), "x&y\xC3\xA9");

    // A name the document declares is its own.
    auto declared = XMLDocument::initWithData(
        foundation::dataFromString("<!DOCTYPE r [<!ENTITY eacute \"E!\">]><r>&eacute;</r>"), "UTF-8", 0);
    ASSERT_TRUE(declared);
    EXPECT_EQ(declared->rootElement()->stringValue(), "E!");

    // The same in a single-byte encoding.
    auto latin1 = XMLDocument::initWithData(foundation::dataFromString("<r>caf\xE9 &amp; th&eacute;</r>"), "ISO-8859-1", 0);
    ASSERT_TRUE(latin1);
    EXPECT_EQ(latin1->rootElement()->stringValue(), "caf\xC3\xA9 & th\xC3\xA9");
}

TEST(XMLReferences, TheEncodingGivenHoldsOverTheDeclaration) {
    // A declared name the parser does not know no longer stops it.
    auto doc = XMLDocument::initWithData(
        foundation::dataFromString("<?xml version=\"1.0\" encoding=\"x-no-such\"?><r>caf\xC3\xA9</r>"), "UTF-8", 0);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->rootElement()->stringValue(), "caf\xC3\xA9");
}

} // namespace
