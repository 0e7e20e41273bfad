#include "platform/foundation/ProcessorBudget.h"
#include "src/formats/XMLDocument.h"
#include "src/formats/XMLReferences.h"

#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

using namespace quillan;
using namespace quillan::formats;
using foundation::Data;
using foundation::Error;

namespace {

std::shared_ptr<XMLDocument> parse(const std::string& xml, const std::string& encoding = "UTF-8") {
    Error error;
    auto doc = XMLDocument::initWithData(foundation::dataFromString(xml), encoding, 0, &error);
    EXPECT_TRUE(doc) << xml;
    return doc;
}

constexpr const char* kAtom = "http://www.w3.org/2005/Atom";

} // namespace

TEST(XMLTree, SameNodeGivesSameWrapperAndWrappersKeepTheirDocument) {
    auto doc = parse("<rss><channel><title>T</title><item>a</item></channel></rss>");
    auto root = doc->rootElement();
    EXPECT_EQ(root, doc->rootElement());
    auto first = root->childAtIndex(0);
    EXPECT_EQ(first, root->childAtIndex(0));
    EXPECT_EQ(first, root->children().front());
    EXPECT_EQ(first->rootDocument(), doc);
    EXPECT_EQ(first->parent(), root);

    // A wrapper kept past the caller's last document reference still reads its node; the
    // document and its libxml2 tree go only with the last wrapper (checked by ASan).
    auto title = first->childAtIndex(0);
    doc.reset();
    root.reset();
    first.reset();
    EXPECT_EQ(title->name(), "title");
    EXPECT_EQ(title->stringValue(), "T");
    ASSERT_TRUE(title->rootDocument());
    EXPECT_EQ(title->rootDocument()->rootElement()->name(), "rss");
}

TEST(XMLTree, NavigationEdges) {
    auto doc = parse("<a><b x='1' y='2'>t</b><c/>tail</a>");
    EXPECT_EQ(doc->level(), 0u);
    auto root = doc->rootElement();
    EXPECT_EQ(root->level(), 1u);
    EXPECT_EQ(root->kind(), kXMLElementKind);
    auto b = std::static_pointer_cast<XMLElement>(root->childAtIndex(0));
    EXPECT_EQ(b->index(), 0u);
    EXPECT_EQ(root->childAtIndex(2)->index(), 2u);
    EXPECT_EQ(root->childAtIndex(3), nullptr);
    EXPECT_EQ(b->previousSibling(), nullptr);
    EXPECT_EQ(b->nextSibling()->name(), "c");
    EXPECT_EQ(root->childAtIndex(2)->nextSibling(), nullptr);
    EXPECT_EQ(b->attributeForName("z"), nullptr);
    EXPECT_EQ(b->attributeForName("y")->stringValue(), "2");
    EXPECT_EQ(b->attributeForName("y")->index(), 1u);
    EXPECT_EQ(b->attributes().size(), 2u);
    EXPECT_TRUE(root->elementsForName("zz").empty());
    EXPECT_EQ(root->elementsForName("c").size(), 1u);
    EXPECT_EQ(b->prefix(), std::nullopt);
    EXPECT_EQ(b->URI(), std::nullopt);
}

TEST(XMLTree, ParentIsOnlyAnAlreadyMadeWrapper) {
    auto doc = parse("<a><b><c/></b></a>");
    auto c = doc->nodesForXPath("//c").at(0);
    EXPECT_EQ(c->parent(), nullptr); // b was never wrapped
    auto root = doc->rootElement();
    auto b = root->childAtIndex(0);
    EXPECT_EQ(b->parent(), root);
    EXPECT_EQ(c->parent(), b);
}

TEST(XMLTree, EveryChildHasAWrapperWhateverItsKind) {
    auto doc = parse("<?xml version='1.0'?><!DOCTYPE a [<!ENTITY e 'ent'>]><?pi data?><!--c--><a>x&e;<?q r?>y</a>");
    ASSERT_TRUE(doc);
    for (const auto& parent : {std::static_pointer_cast<XMLNode>(doc), std::static_pointer_cast<XMLNode>(doc->rootElement())}) {
        auto children = parent->children();
        ASSERT_EQ(children.size(), parent->childCount());
        for (std::size_t i = 0; i < children.size(); ++i) {
            ASSERT_NE(children[i], nullptr);
            EXPECT_EQ(children[i]->index(), i);
            EXPECT_EQ(children[i], parent->childAtIndex(i));
        }
    }
    auto docChildren = doc->children();
    EXPECT_EQ(docChildren[0]->kind(), kXMLDTDKind);
    EXPECT_EQ(docChildren[1]->kind(), kXMLProcessingInstructionKind);
    auto inner = doc->rootElement()->children();
    ASSERT_EQ(inner.size(), 4u);
    EXPECT_EQ(inner[1]->kind(), kXMLEntityReferenceKind);
    EXPECT_EQ(inner[1]->childCount(), 0u);
    EXPECT_EQ(inner[1]->stringValue(), "ent");
    EXPECT_EQ(doc->rootElement()->XMLString(), "<a>xenty</a>");
}

TEST(XMLTree, StringValueTable) {
    struct Case {
        const char* xml;
        const char* xpath;
        std::optional<std::string> expected;
    } cases[] = {
        {"<a>one<b>two</b>three</a>", "/a", "onethree"},
        {"<a k='v&amp;w'/>", "/a/@k", "v&w"},
        {"<a><![CDATA[x<y]]>z</a>", "/a", "x<yz"},
        {"<a><![CDATA[x<y]]></a>", "/a/node()", "x<y"},
        {"<a/>", "/a", std::nullopt},
        {"<a>&#233;&lt;</a>", "/a", "\xC3\xA9<"},
        {"<a><!--c--></a>", "/a/comment()", std::nullopt},
        {"<!DOCTYPE a [<!ENTITY e 'E<b>in</b>F'>]><a>x&e;y</a>", "/a", "xEFy"},
        {"<!DOCTYPE a [<!ENTITY f 'F'><!ENTITY e 'E&f;'>]><a k='&e;'>&e;</a>", "/a", "EF"},
        {"<!DOCTYPE a [<!ENTITY f 'F'><!ENTITY e 'E&f;'>]><a k='&e;'>&e;</a>", "/a/@k", "EF"},
    };
    for (const auto& c : cases) {
        auto doc = parse(c.xml);
        ASSERT_TRUE(doc);
        auto nodes = doc->nodesForXPath(c.xpath);
        ASSERT_EQ(nodes.size(), 1u) << c.xml;
        EXPECT_EQ(nodes[0]->stringValue(), c.expected) << c.xml;
        // Same text as libxml2's own reading where libxml2 defines one.
        xmlNodePtr n = nodes[0]->node();
        if (n->type != XML_TEXT_NODE && n->type != XML_CDATA_SECTION_NODE) {
            xmlChar* own = xmlNodeListGetString(n->doc, n->children, 1);
            std::optional<std::string> expected;
            if (own) expected = reinterpret_cast<const char*>(own);
            xmlFree(own);
            EXPECT_EQ(nodes[0]->stringValue(), expected) << c.xml;
        }
    }
}

TEST(XMLTree, EntityExpansionIsBoundedAndExternalEntitiesAreNotRead) {
    std::string laughs = "<!DOCTYPE a [<!ENTITY l0 'hahahahahahahahahaha'>";
    for (int i = 1; i <= 9; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " '";
        for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "'>";
    }
    laughs += "]><a>&l9;</a>";
    Error error;
    auto doc = XMLDocument::initWithData(foundation::dataFromString(laughs), 0, &error);
    if (doc && doc->rootElement()) {
        auto value = doc->rootElement()->stringValue();
        EXPECT_LE(value.value_or("").size(), 4u << 20);
    }

    auto secret = std::filesystem::temp_directory_path() / "quillan-xml-secret.txt";
    { std::ofstream(secret) << "SECRET"; }
    std::string xxe = "<!DOCTYPE a [<!ENTITY x SYSTEM 'file://" + secret.string() + "'>]><a>[&x;]</a>";
    auto external = parse(xxe);
    ASSERT_TRUE(external);
    EXPECT_EQ(external->rootElement()->stringValue().value_or("").find("SECRET"), std::string::npos);
    EXPECT_EQ(external->rootElement()->XMLString().find("SECRET"), std::string::npos);
    std::filesystem::remove(secret);
}

// The tree leaves entities unsubstituted: each reference in an attribute's value to one the document
// type declares is a node of its own (3.3 million in one value took the builder 2 seconds and nearly
// 600 MB). A document whose references pass the bound is read up to the tag whose value passes it,
// and that is its first error.
TEST(XMLTree, ADocumentIsReadUpToTheTagWhoseValuePassesTheEntityReferencesBound) {
    std::string references;
    for (int i = 0; i < 65536; ++i) references += "&e;";
    const std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY e \"t\">]>\n<r><a v=\"&e;\"/>\n<b v=\"" +
                            references + "\"/><c/></r>\n";
    auto doc = parse(xml);
    ASSERT_TRUE(doc);
    ASSERT_TRUE(doc->parseError());
    EXPECT_EQ(doc->parseError()->description(),
              "line 4: it refers to the entities its document type declares more than 65536 times");
    auto root = doc->rootElement();
    ASSERT_TRUE(root);
    ASSERT_EQ(root->elementsForName("a").size(), 1u);
    EXPECT_EQ(std::static_pointer_cast<XMLElement>(root->childAtIndex(0))->attributeForName("v")->stringValue(), "t");
    EXPECT_TRUE(root->elementsForName("b").empty());
    EXPECT_TRUE(root->elementsForName("c").empty());
}

TEST(XMLTree, XPathOnAnAtomDefaultNamespace) {
    auto doc = parse(std::string("<feed xmlns='") + kAtom + "'><title>F</title><entry><title>E1</title></entry>"
                     "<entry><title>E2</title></entry></feed>");
    EXPECT_TRUE(doc->nodesForXPath("//entry").empty());
    foundation::Dictionary mappings{{"atom", kAtom}};
    auto entries = doc->nodesForXPath("//atom:entry", mappings);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1]->localName(), "entry");
    EXPECT_EQ(entries[1]->URI(), kAtom);
    EXPECT_EQ(entries[1]->prefix(), std::nullopt);
    auto titles = entries[1]->nodesForXPath("atom:title", mappings);
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0]->stringValue(), "E2");
    EXPECT_EQ(entries[0], doc->nodesForXPath("/atom:feed/atom:entry[1]", mappings).at(0));

    // Namespace nodes come back as wrappers of their own that outlive the query.
    auto namespaces = doc->rootElement()->nodesForXPath("namespace::*");
    ASSERT_FALSE(namespaces.empty());
    bool sawAtom = false;
    for (const auto& ns : namespaces) {
        EXPECT_EQ(ns->kind(), kXMLNamespaceKind);
        EXPECT_EQ(ns->childCount(), 0u);
        if (ns->stringValue() == kAtom) sawAtom = true;
    }
    EXPECT_TRUE(sawAtom);
}

TEST(XMLTree, XPathErrorsReportAndNonNodeResultsAreEmpty) {
    auto doc = parse("<a><b/></a>");
    Error error;
    auto nodes = doc->nodesForXPath("//[", &error);
    EXPECT_TRUE(nodes.empty());
    EXPECT_EQ(error.domain, kXMLErrorDomain);
    EXPECT_NE(error.code, 0);
    EXPECT_TRUE(doc->nodesForXPath("count(//b)").empty());
    EXPECT_TRUE(doc->nodesForXPath("//p:b").empty()); // unbound prefix
    EXPECT_EQ(doc->nodesForXPath("/").at(0), doc);
}

TEST(XMLTree, SerialiserTable) {
    struct Case {
        const char* xml;
        const char* expected;
    } cases[] = {
        {"<img/>", "<img/>"},
        {"<img src='a.png'></img>", "<img src=\"a.png\"/>"},
        {"<div/>", "<div></div>"},
        {"<br>x</br>", "<br>x</br>"},
        {"<a title='x&quot;y'>t</a>", "<a title=\"x&quot;y\">t</a>"},
        {"<a>&lt;b &amp; c&gt;</a>", "<a><b & c></a>"},
        {"<a>x<!--c-->y</a>", "<a>xy</a>"},
        {"<a><![CDATA[z]]></a>", "<a></a>"},
        {"<p:a xmlns:p='u' p:k='v'><p:b/>t</p:a>", "<a k=\"v\"><b></b>t</a>"},
        {"<a><?pi x?><meta/></a>", "<a><meta/></a>"},
    };
    for (const auto& c : cases) {
        auto doc = parse(c.xml);
        ASSERT_TRUE(doc);
        EXPECT_EQ(doc->rootElement()->XMLString(), c.expected) << c.xml;
        EXPECT_EQ(doc->XMLString(), c.expected) << c.xml;
    }
    auto doc = parse("<a k='1'>t</a>");
    EXPECT_EQ(doc->rootElement()->attributeForName("k")->XMLString(), " k=\"1\"");
    EXPECT_EQ(doc->rootElement()->description().find("<XMLElement "), 0u);
    EXPECT_NE(doc->rootElement()->description().find(" a <a k=\"1\">t</a>>"), std::string::npos);
    EXPECT_EQ(doc->description().find("<XMLDocument "), 0u);
    EXPECT_EQ(foundation::stringFromData(doc->XMLData()), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a k=\"1\">t</a>\n");
}

TEST(XMLTree, ParseTable) {
    struct Case {
        std::string bytes;
        std::string encoding;
        bool parses;
        std::optional<std::string> rootText;
    } cases[] = {
        {"", "UTF-8", false, std::nullopt},
        {"<rss><channel><title>x</title>", "UTF-8", true, std::nullopt},
        // A name nobody declared stays as written.
        {"<a>one &bogus; two</a>", "UTF-8", true, "one &bogus; two"},
        {"<a>x</a><b>trailing junk", "UTF-8", true, "x"},
        {"<a>caf\xE9</a>", "ISO-8859-1", true, "caf\xC3\xA9"},
        {"<?xml version='1.0' encoding='windows-1256'?><a>\xC7\xE1</a>", "windows-1256", true, "\xD8\xA7\xD9\x84"},
        {"<a>\xC3\xA9</a>", "UTF-8", true, "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        Error error{"x", 99};
        auto doc = XMLDocument::initWithData(foundation::dataFromString(c.bytes), c.encoding, 0, &error);
        EXPECT_EQ(bool(doc), c.parses) << c.bytes;
        if (!doc) {
            EXPECT_EQ(error.domain, kXMLErrorDomain);
            EXPECT_EQ(error.code, -1);
            EXPECT_TRUE(error.userInfo.empty());
            continue;
        }
        EXPECT_TRUE(error.domain.empty());
        ASSERT_TRUE(doc->rootElement()) << c.bytes;
        if (c.rootText) {
            EXPECT_EQ(doc->rootElement()->stringValue(), c.rootText) << c.bytes;
        }
    }

    Error error;
    EXPECT_FALSE(XMLDocument::initWithXMLString("<a>", 0, &error));
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.domain, kXMLErrorDomain);
    auto strict = XMLDocument::initWithXMLString("<a>b</a>", 0, &error);
    ASSERT_TRUE(strict);
    EXPECT_EQ(strict->rootElement()->stringValue(), "b");

    auto path = std::filesystem::temp_directory_path() / "quillan-xml-url.xml";
    { std::ofstream(path) << "<a>file</a>"; }
    auto fromFile = XMLDocument::initWithContentsOfURL(foundation::URL::fileURLWithPath(path.string()), 0, &error);
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(fromFile->rootElement()->stringValue(), "file");
    std::filesystem::remove(path);
    EXPECT_FALSE(XMLDocument::initWithContentsOfURL(foundation::URL::fileURLWithPath(path.string()), 0, &error));
    EXPECT_NE(error.code, 0);
    EXPECT_FALSE(XMLDocument::initWithContentsOfURL(*foundation::URL::parse("http://127.0.0.1/feed.xml"), 0, &error));
    EXPECT_EQ(error.code, 262);

    auto latin1 = XMLDocument::initWithData(foundation::dataFromString("<a>caf\xE9</a>"), foundation::kISOLatin1StringEncoding, 0, &error);
    ASSERT_TRUE(latin1);
    EXPECT_EQ(latin1->rootElement()->stringValue(), "caf\xC3\xA9");
}

TEST(XMLTree, CreationBuildsTreesThatOwnTheirNodes) {
    auto root = XMLNode::elementWithName("rss");
    auto channel = root->subelement("channel");
    auto title = XMLNode::elementWithNameStringValue("title", "T");
    channel->addChild(title);
    channel->setStringValue("a");
    channel->setStringValue("b");
    // A copied text node added after another text stays a node of its own (no merging under a
    // live wrapper).
    auto text = channel->childAtIndex(1)->copy();
    channel->addChild(text);
    EXPECT_EQ(channel->childCount(), 4u);
    EXPECT_EQ(text->index(), 3u);
    EXPECT_EQ(root->XMLString(), "<rss><channel><title>T</title>aba</channel></rss>");

    EXPECT_THROW(channel->addChild(title), foundation::Exception);
    EXPECT_THROW(channel->addChild(root), foundation::Exception);
    auto pi = XMLNode::processingInstructionWithName("pi", "v");
    try {
        pi->setStringValue("x");
        FAIL();
    } catch (const foundation::Exception& e) {
        EXPECT_EQ(e.reason(), "TODO");
    }

    auto doc = XMLNode::documentWithRootElement(root);
    EXPECT_EQ(doc->rootElement(), root);
    EXPECT_EQ(title->rootDocument(), doc);
    doc->insertChild(pi, 0);
    EXPECT_EQ(doc->childAtIndex(0), pi);
    EXPECT_THROW(doc->insertChild(XMLNode::processingInstructionWithName("q", ""), 5), foundation::Exception);
    EXPECT_THROW(XMLNode::documentWithRootElement(root), foundation::Exception);

    auto ns = XMLNode::namespaceWithName("geo", "http://www.w3.org/2003/01/geo/wgs84_pos#");
    EXPECT_EQ(ns->kind(), kXMLNamespaceKind);
    EXPECT_EQ(ns->name(), "geo");
    auto lat = channel->subelement("lat");
    lat->addNamespace(ns);
    EXPECT_EQ(lat->prefix(), "geo");
    EXPECT_EQ(lat->URI(), "http://www.w3.org/2003/01/geo/wgs84_pos#");
    EXPECT_EQ(doc->nodesForXPath("//g:lat", {{"g", "http://www.w3.org/2003/01/geo/wgs84_pos#"}}).at(0), lat);

    auto atom = XMLNode::elementWithNameURI("feed", kAtom);
    EXPECT_EQ(atom->URI(), kAtom);

    // Wrappers of a dropped document or tree stay usable.
    doc.reset();
    root.reset();
    EXPECT_EQ(title->stringValue(), "T");
    auto copy = title->copy();
    title.reset();
    EXPECT_EQ(copy->XMLString(), "<title>T</title>");
    EXPECT_EQ(copy->rootDocument(), nullptr);
}

// Short texts of a parsed document are kept inside their nodes: editing, copying, moving and
// dropping them must still work as for any other text.
TEST(XMLTree, ShortParsedTextsCanBeEditedCopiedAndDropped) {
    auto doc = parse("<rss a=\"1\" b=\"tiny\"><t>short</t><u>x</u><v>a text longer than sixteen bytes</v></rss>");
    auto root = doc->rootElement();
    auto t = std::static_pointer_cast<XMLElement>(root->childAtIndex(0));
    t->setStringValue(" more");
    t->setStringValue(std::string(40, 'y'));
    EXPECT_EQ(t->stringValue(), "short more" + std::string(40, 'y'));
    auto shortText = root->childAtIndex(1)->childAtIndex(0)->copy();
    EXPECT_EQ(shortText->stringValue(), "x");
    t->addChild(shortText);
    auto moved = root->childAtIndex(2)->copy();
    auto fresh = XMLNode::elementWithName("w");
    fresh->addChild(moved);
    EXPECT_EQ(root->attributeForName("b")->stringValue(), "tiny");
    EXPECT_EQ(root->XMLString(), "<rss a=\"1\" b=\"tiny\"><t>short more" + std::string(40, 'y') +
                                     "x</t><u>x</u><v>a text longer than sixteen bytes</v></rss>");
    doc.reset();
    EXPECT_EQ(t->stringValue(), "short more" + std::string(40, 'y') + "x");
    root.reset();
    t.reset();
    EXPECT_EQ(fresh->XMLString(), "<w><v>a text longer than sixteen bytes</v></w>");
}

TEST(XMLTree, MisuseThrowsTheNamedReasons) {
    auto empty = XMLNode::document();
    EXPECT_EQ(empty->rootElement(), nullptr);
    EXPECT_EQ(empty->XMLString(), "");
    try {
        XMLNode::elementWithName("a")->addChild(nullptr);
        FAIL();
    } catch (const foundation::Exception& e) {
        EXPECT_EQ(e.name(), foundation::kInternalInconsistencyException);
        EXPECT_EQ(e.reason(), "_node should not be null");
    }
    auto doc = parse("<a><b/></a>");
    try {
        XMLNode::elementWithName("x")->addChild(doc->rootElement()->childAtIndex(0));
        FAIL();
    } catch (const foundation::Exception& e) {
        EXPECT_EQ(e.reason(), "Cannot addChild with a node that already is part of a document. Copy it first!");
    }
}

TEST(XMLTree, TheTreeKeepsTheWrappersItHandsOut) {
    auto doc = parse("<a><b><c/></b></a>");
    const XMLNode* root = doc->rootElement().get(); // the caller lets the root wrapper go at once
    auto b = doc->rootElement()->childAtIndex(0);
    ASSERT_TRUE(b->parent());
    EXPECT_EQ(b->parent().get(), root);
    EXPECT_EQ(b->parent(), doc->rootElement());

    // Asked for once, a wrapper is the tree's: a query's wrapper is the same object later.
    const XMLNode* c = doc->nodesForXPath("//c").at(0).get();
    EXPECT_EQ(b->childAtIndex(0).get(), c);
    EXPECT_EQ(b->childAtIndex(0)->parent(), b);

    // Any wrapper keeps its whole tree, other wrappers included (checked by ASan).
    doc.reset();
    EXPECT_EQ(b->parent()->name(), "a");
    EXPECT_EQ(b->parent()->parent(), b->rootDocument());
    ASSERT_TRUE(b->rootDocument());
    EXPECT_EQ(b->rootDocument()->rootElement().get(), root);
}

TEST(XMLTree, JoinedTreesShareOneLife) {
    auto root = XMLNode::elementWithName("rss");
    auto item = XMLNode::elementWithName("item");
    const XMLNode* title = item->subelement("title").get(); // the caller keeps no pointer to it
    root->addChild(item);
    auto doc = XMLNode::documentWithRootElement(root);
    EXPECT_EQ(item->childAtIndex(0).get(), title);
    EXPECT_EQ(item->childAtIndex(0)->parent(), item);
    EXPECT_EQ(item->parent(), root);
    EXPECT_EQ(item->rootDocument(), doc);
    // The first pointer handed out for `item` still keeps everything after the others go.
    doc.reset();
    root.reset();
    EXPECT_EQ(item->parent()->name(), "rss");
    EXPECT_EQ(item->rootDocument()->XMLString(), "<rss><item><title></title></item></rss>");
}

namespace {

// Records the elements in the order the parser completes them and gives up the ones named
// `release`, reading each through a view first.
struct Watcher : XMLParseObserver {
    std::string release;
    std::string seen;
    Completion elementCompleted(_xmlNode* element) override {
        auto view = XMLDocument::borrowing(element->doc);
        auto wrapper = XMLNode::nodeWithLibXMLNode(element);
        seen += wrapper->name().value_or("?") + "=" + wrapper->stringValue().value_or("") + " ";
        return wrapper->name() == release ? Completion::GiveUp : Completion::Keep;
    }
};

} // namespace

TEST(XMLTree, AWatchedParseHearsOfEachCompletedElementAndDropsTheOnesGivenUp) {
    struct Case {
        const char* markup;
        const char* seen;     // completed elements, in order
        const char* remains;  // the document afterwards
    } cases[] = {
        {"<r> <b>1</b> <c><b>2</b></c> <b>3</b> </r>", "b=1 b=2 c= b=3 r=     ", "<r>  <c></c>  </r>"},
        // Text on both sides of a dropped element joins up, as it goes on arriving.
        {"<r>a<b>x</b>b<b>y</b>c<i>d</i>e</r>", "b=x b=y i=d r=abce ", "<r>abc<i>d</i>e</r>"},
        // Recovery: a mismatched end tag completes the element open; what stays open is never
        // completed, and stays.
        {"<r><b>1</b><b>2<i>3</b>", "b=1 i=3 ", "<r><b>2<i>3</i></b></r>"},
        // An entity's content is parsed on its own: its elements are not the document's.
        {"<!DOCTYPE r [<!ENTITY e \"<b>in</b>\">]><r>&e;<b>out</b></r>", "b=out r= ", "<r></r>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.markup);
        Watcher watcher;
        watcher.release = "b";
        auto doc = XMLDocument::initWithData(foundation::dataFromString(c.markup), "UTF-8", 0, nullptr, &watcher);
        ASSERT_TRUE(doc);
        EXPECT_EQ(watcher.seen, c.seen);
        EXPECT_EQ(doc->rootElement()->XMLString(), c.remains);
    }
}

TEST(XMLTree, AWatchedParseStopsOnTheObserversException) {
    struct Thrower : XMLParseObserver {
        Completion elementCompleted(_xmlNode*) override { throw std::runtime_error("observer failed"); }
    } thrower;
    EXPECT_THROW(XMLDocument::initWithData(foundation::dataFromString("<r><b/></r>"), "UTF-8", 0, nullptr, &thrower),
                 std::runtime_error);
    // The same for an element being built in the block, and for one the block holds, open, when
    // an element within it fails.
    struct BlockThrower : XMLParseObserver {
        bool hints = true;
        bool givesUp(const _xmlNode*, const unsigned char*, const unsigned char*) override { return hints; }
        Completion elementCompleted(_xmlNode* element) override {
            if (element->name[0] == 'x') throw std::runtime_error("observer failed");
            return element->name[0] == 'h' ? Completion::Hold : Completion::Keep;
        }
    } blockThrower;
    // Elements held, in the block or not, when the observer fails go with the document.
    for (bool hints : {true, false}) {
        blockThrower.hints = hints;
        for (const char* markup : {"<r><x><b>t</b></x></r>", "<r><b><c>t</c><x/>u</b></r>", "<r><h>1</h><h>2</h><x/></r>",
                                   "<r><h>1</h><b><h>2</h><x/></b></r>"})
            EXPECT_THROW(XMLDocument::initWithData(foundation::dataFromString(markup), "UTF-8", 0, nullptr, &blockThrower),
                         std::runtime_error);
    }
}

// Under the thread's processor budget the parse is charged, callback by callback, and stops where
// the budget runs out, whatever the document is made of: a budget already spent stops it at its
// first reading of the clock, long before the end.
TEST(XMLTree, AParseUnderAProcessorBudgetStopsWhereItRunsOut) {
    struct Counter : XMLParseObserver {
        std::size_t completed = 0;
        Completion elementCompleted(_xmlNode*) override {
            ++completed;
            return Completion::GiveUp;
        }
    };
    const auto repeat = [](const std::string& piece, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += piece;
        return out;
    };
    constexpr std::size_t kMany = 100000;
    const struct {
        const char* shape;
        std::string body;
    } shapes[] = {
        {"empty elements", repeat("<a/>", kMany)},
        {"elements of attributes", repeat("<a x='1' y='2' z='3'/>", kMany)},
        {"comments", repeat("<!--c-->", kMany)},
        {"text in short lines", "<a>" + repeat("x\n", kMany * 10) + "</a>"},
        {"CDATA sections", repeat("<![CDATA[x]]>", kMany)},
        {"instructions", repeat("<?p x?>", kMany)},
        {"references to an entity", repeat("&e;", 60000)},
        {"an entity's elements", repeat("&f;", 60000)},
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.shape);
        const Data document = foundation::dataFromString(
            "<?xml version='1.0'?><!DOCTYPE r [<!ENTITY e 'text'><!ENTITY f '<b/><b/>'>]><r>" + s.body + "<z/></r>");
        for (bool observed : {false, true}) {
            Counter counter;
            {
                foundation::ProcessorBudget spent(0);
                EXPECT_THROW(XMLDocument::initWithData(document, "UTF-8", 0, nullptr, observed ? &counter : nullptr),
                             foundation::ProcessorBudget::Exhausted);
            }
            EXPECT_LT(counter.completed, kMany / 10);
            // With time to spare the same document is read to its end.
            foundation::ProcessorBudget ample(600);
            Counter whole;
            auto read = XMLDocument::initWithData(document, "UTF-8", 0, nullptr, observed ? &whole : nullptr);
            ASSERT_NE(read, nullptr);
            EXPECT_FALSE(ample.exhausted());
            if (observed) EXPECT_GT(whole.completed, 0u);
            else EXPECT_GT(read->rootElement()->childCount(), 0u);
        }
    }
}

namespace {

// Everything libxml2's own readings look at in a node and below it: kinds, names, namespaces
// (the one in use and the declarations), attributes and their value nodes, contents, lines.
std::string structureOf(xmlNodePtr n) {
    auto str = [](const xmlChar* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string("~"); };
    if (n->type == XML_DTD_NODE) return "DTD";
    if (n->type == XML_DOCUMENT_NODE) {
        std::string out = std::to_string(n->type) + " (";
        for (xmlNodePtr c = n->children; c; c = c->next) out += structureOf(c) + " ";
        return out + ")";
    }
    // Attributes have no line.
    std::string out = std::to_string(n->type) + ":" + str(n->name);
    if (n->type != XML_ATTRIBUTE_NODE) out += "@" + std::to_string(n->line);
    if (n->type == XML_ELEMENT_NODE || n->type == XML_ATTRIBUTE_NODE) {
        if (n->ns) out += "{" + str(n->ns->prefix) + "=" + str(n->ns->href) + "}";
    }
    if (n->type == XML_ELEMENT_NODE) {
        for (xmlNsPtr ns = n->nsDef; ns; ns = ns->next) out += " xmlns:" + str(ns->prefix) + "=" + str(ns->href);
        for (xmlAttrPtr a = n->properties; a; a = a->next) {
            out += " [" + structureOf(reinterpret_cast<xmlNodePtr>(a));
            for (xmlNodePtr v = a->children; v; v = v->next) out += " " + structureOf(v);
            out += "]";
        }
    } else if (n->type != XML_ATTRIBUTE_NODE) {
        out += "'" + str(n->content) + "'";
    }
    if (n->type == XML_ELEMENT_NODE) {
        out += " (";
        for (xmlNodePtr c = n->children; c; c = c->next) out += structureOf(c) + " ";
        out += ")";
    }
    return out;
}

bool namedB(xmlNodePtr n) { return n && n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, BAD_CAST "b"); }

// Gives up the "b" elements without a "keep" attribute, and says beforehand (when `hints`) that
// every "b" will go, so that those it keeps are built in the block and copied after all. When
// `holds`, it holds those of them inside no other "b" (the block's roots) and gives them up two at
// a time, or when a "c" completes, reading each again then; it reads the ones held before any
// other element goes.
struct BlockWatcher : XMLParseObserver {
    bool hints = false;
    bool holds = false;
    std::string seen;
    std::vector<xmlNodePtr> held;
    bool givesUp(const _xmlNode*, const unsigned char* localName, const unsigned char*) override {
        return hints && std::string(reinterpret_cast<const char*>(localName)) == "b";
    }
    void read(xmlNodePtr element) {
        seen += structureOf(element) + "\n";
        // Read through the wrappers too, as the feed readers do.
        auto view = XMLDocument::borrowing(element->doc);
        auto wrapper = XMLNode::nodeWithLibXMLNode(element);
        seen += wrapper->XMLString() + " = " + wrapper->stringValue().value_or("~") + "\n";
    }
    void readHeld() {
        for (xmlNodePtr h : held) {
            seen += "held ";
            read(h);
        }
        held.clear();
    }
    Completion elementCompleted(_xmlNode* element) override {
        read(element);
        const bool goes = namedB(element) && !xmlHasProp(element, BAD_CAST "keep");
        if (!holds) return goes ? Completion::GiveUp : Completion::Keep;
        bool inB = false;
        for (xmlNodePtr p = element->parent; p; p = p->parent) inB = inB || namedB(p);
        if (goes && !inB) {
            held.push_back(element);
            if (held.size() < 2) return Completion::Hold;
        }
        if (goes || (xmlStrEqual(element->name, BAD_CAST "c") && !held.empty())) {
            readHeld();
            return goes ? Completion::GiveUp : Completion::ReleaseHeld;
        }
        return Completion::Keep;
    }
};

} // namespace

// A subtree the observer gives up is built in a block of the parse's own: what the observer reads
// of it, and the document that remains, are the ones libxml2's own builder gives.
TEST(XMLTree, SubtreesBuiltInTheBlockReadAsLibxml2BuildsThem) {
    std::string longText;
    for (int i = 0; i < 3000; ++i) longText += "a&amp;";
    const std::string cases[] = {
        // Namespaces declared outside and inside, a default one, an undeclared prefix.
        "<r xmlns:m=\"urn:m\"><b xmlns:n=\"urn:n\" m:a=\"1\" n:b=\"2\" c=\"3\" u:d=\"4\"><m:x/>"
        "<n:y xmlns=\"urn:d\"><z/></n:y><u:v/><m:w xmlns:m=\"urn:m2\" m:e=\"5\"/></b></r>",
        // Text in pieces, CDATA sections that join, a comment and a processing instruction.
        "<r>\n <b>a&amp;b&#233;<![CDATA[c]]><![CDATA[d]]>e<!-- c --><?pi data?>f</b>\n</r>",
        // Attribute values the parser rewrote, and a reference to no entity.
        "<r><b href=\"x?a=1&amp;b=2\" t=\"&lt;&#65;\" e=\"\">x &undeclared; y &#x20AC;</b></r>",
        // Kept, given up, nested in one another, around text that joins up.
        "<r>a<b keep=\"1\">kept <i>x</i><b>inner</b></b>b<b>gone<b keep=\"\">inner kept</b></b>c</r>",
        // Recovery inside the block: mismatched end tags, then an end in the middle of it.
        "<r><b><i>x</b><b>y</b><b><c>open",
        // Start tags the parser cannot finish: it drops the element without ending it.
        "<r><b href=&amp;b>t<c>u</c></b><b><c a=x>v</c>w</b>z</r>",
        "<r><b xml:base=\"http://a/\" xml:lang=\"en\"><c xml:space=\"preserve\"> </c></b></r>",
        // A document that declares entities is left to libxml2's builder.
        "<!DOCTYPE r [<!ENTITY e \"v\">]><r><b>&e;</b></r>",
        // A long text, grown from many pieces.
        "<r><b>" + longText + "</b><b keep=\"1\">" + longText + "</b></r>",
    };
    for (const auto& markup : cases) {
        for (bool holds : {false, true}) {
            SCOPED_TRACE(markup.substr(0, 200) + (holds ? " (held)" : ""));
            BlockWatcher plain, block;
            block.hints = true;
            plain.holds = block.holds = holds;
            auto plainDoc = XMLDocument::initWithData(foundation::dataFromString(markup), "UTF-8", 0, nullptr, &plain);
            auto blockDoc = XMLDocument::initWithData(foundation::dataFromString(markup), "UTF-8", 0, nullptr, &block);
            ASSERT_TRUE(plainDoc && blockDoc);
            EXPECT_EQ(block.seen, plain.seen);
            EXPECT_EQ(structureOf(blockDoc->node()), structureOf(plainDoc->node()));
            EXPECT_EQ(blockDoc->XMLString(), plainDoc->XMLString());
        }
    }
}

// Elements held stay as they are while the parse goes on, and go with the next one given up, or
// when the observer releases them; those still held at the end stay in the document.
TEST(XMLTree, HeldElementsGoTogetherLaterOrStay) {
    struct Case {
        const char* markup;
        const char* held;    // the texts of the held elements, as read when they went
        const char* remains; // the document afterwards
    } cases[] = {
        {"<r><b>1</b><b>2</b><b>3</b><c/><b>4</b></r>", "1 2 3 ", "<r><c></c><b>4</b></r>"},
        // Truncated: the one held and the one open stay.
        {"<r><b>1</b>t<b>2</b>u<b>3</b>v<b>4", "1 2 ", "<r>tu<b>3</b>v<b>4</b></r>"},
        // A "b" inside another goes at once, and takes the ones held with it.
        {"<r><b>1</b><b keep=\"\">2<b>3</b></b></r>", "1 ", "<r><b keep=\"\">2</b></r>"},
    };
    for (const auto& c : cases) {
        for (bool hints : {false, true}) {
            SCOPED_TRACE(std::string(c.markup) + (hints ? " (block)" : ""));
            BlockWatcher watcher;
            watcher.hints = hints;
            watcher.holds = true;
            auto doc = XMLDocument::initWithData(foundation::dataFromString(c.markup), "UTF-8", 0, nullptr, &watcher);
            ASSERT_TRUE(doc);
            std::string held;
            for (std::size_t at = watcher.seen.find("held "); at != std::string::npos; at = watcher.seen.find("held ", at + 1)) {
                const std::size_t eq = watcher.seen.find(" = ", at);
                held += watcher.seen.substr(eq + 3, watcher.seen.find('\n', eq) - eq - 3) + " ";
            }
            EXPECT_EQ(held, c.held);
            EXPECT_EQ(doc->rootElement()->XMLString(), c.remains);
        }
    }
}

// UTF-8 text is read without naming its encoding to libxml2 (which would copy it through a
// converter); the document must be the one the named reading gives, byte for byte.
TEST(XMLTree, UTF8ReadsAsTheNamedReadingDoes) {
    const std::string cases[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r a=\"\xC3\xA9\">caf\xC3\xA9 \xE2\x82\xAC<![CDATA[x<y]]></r>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\xC3\xA9 named otherwise</r>",
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?><r>named UTF-16</r>",
        "\xEF\xBB\xBF<r>byte-order mark</r>",
        "<r>no declaration &#233; &amp; &lt;<!-- c --><?pi x?></r>",
        "<r><a>truncated \xF0\x9F\x98\x80",
        "<r><a>mismatched</b></r>",
        "<!DOCTYPE r [<!ENTITY e \"\xC3\xA9\">]><r>&e;</r>",
        // Not taken as UTF-8 as it is: invalid bytes, and first bytes libxml2 reads as another encoding.
        "<r>caf\xE9</r>",
        std::string("<\0r\0>\0<\0/\0r\0>\0", 14),
        std::string("\0\0\0<", 4),
    };
    auto dump = [](xmlDocPtr doc) {
        if (!doc) return std::string("no document");
        xmlChar* text = nullptr;
        int size = 0;
        xmlDocDumpMemory(doc, &text, &size);
        std::string out(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
        xmlFree(text);
        return out;
    };
    for (const auto& markup : cases) {
        SCOPED_TRACE(markup);
        auto doc = XMLDocument::initWithData(Data(markup.begin(), markup.end()), "UTF-8", 0);
        std::string resolved = XMLReferences::resolvingReferences(markup).value_or(markup);
        xmlDocPtr named = xmlReadMemory(resolved.data(), static_cast<int>(resolved.size()), nullptr, "UTF-8",
                                        XML_PARSE_RECOVER | XML_PARSE_NOWARNING | XML_PARSE_NOERROR | XML_PARSE_NONET |
                                            XML_PARSE_COMPACT | XML_PARSE_IGNORE_ENC);
        EXPECT_EQ(dump(doc ? reinterpret_cast<xmlDocPtr>(doc->node()) : nullptr), dump(named));
        if (named) xmlFreeDoc(named);
    }
}
