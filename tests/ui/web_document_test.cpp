// The web page's document: what the HTML parser makes of a page, the tree operations scripts use,
// the HTML written back, the text a reader sees, trees of any depth, and the memory budget.
#include "platform/ui/web/Document.h"
#include "platform/ui/web/MarkupShape.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

using namespace quillan::ui::web;

namespace {

std::unique_ptr<Document> parse(const std::string& html) {
    return Document::parse(html, "", nullptr);
}

} // namespace

TEST(WebDocument, AnyBytesGiveAPageWithHeadAndBody) {
    for (const std::string& html : {std::string(), std::string("plain words"), std::string("<p>only a paragraph"),
                                   std::string("<title>T</title>"), std::string("\0\xff<<>>", 6),
                                   std::string("<!DOCTYPE html><html><body><p>x</p></body></html>")}) {
        auto doc = parse(html);
        ASSERT_TRUE(doc) << html;
        ASSERT_TRUE(doc->documentElement()) << html;
        EXPECT_EQ(doc->documentElement()->name, "html");
        ASSERT_TRUE(doc->head()) << html;
        ASSERT_TRUE(doc->body()) << html;
        EXPECT_EQ(doc->documentElement()->first, doc->head()) << html;
    }
    EXPECT_EQ(parse("plain words")->visibleText(100), "plain words");
}

TEST(WebDocument, TreeOperations) {
    auto doc = parse("<html><head><title> The  Page </title></head><body><p id=a class=x>Hi <b>there</b> &amp; "
                     "caf&eacute;</p><ul><li>1<li>2</ul><script>var s = '<b>';</script></body></html>");
    EXPECT_EQ(doc->title(), "The Page");
    Node* a = doc->elementById("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(doc->textContent(a), "Hi there & café");
    EXPECT_EQ(doc->innerHTML(a), "Hi <b>there</b> &amp; café");
    EXPECT_EQ(doc->elementsByTagName(doc->root(), "LI").size(), 2u);
    EXPECT_EQ(doc->elementsByTagName(doc->root(), "*").size(), 10u);
    // Scripts keep their text as written.
    EXPECT_EQ(doc->innerHTML(doc->elementsByTagName(doc->root(), "script")[0]), "var s = '<b>';");

    ASSERT_TRUE(doc->setInnerHTML(a, "<i title='q\"'>new</i><br>text<!-- note -->"));
    EXPECT_EQ(doc->innerHTML(a), "<i title=\"q&quot;\">new</i><br>text<!-- note -->");
    EXPECT_EQ(doc->textContent(a), "newtext");
    ASSERT_TRUE(doc->setTextContent(a, "<plain>"));
    EXPECT_EQ(doc->innerHTML(a), "&lt;plain&gt;");

    Node* div = doc->createElement("DIV");
    EXPECT_EQ(div->name, "div");
    ASSERT_TRUE(doc->setAttribute(div, "ID", "made"));
    EXPECT_EQ(*div->attribute("id"), "made");
    EXPECT_EQ(doc->elementById("made"), nullptr) << "not in the tree yet";
    ASSERT_TRUE(doc->appendChild(doc->body(), div));
    EXPECT_EQ(doc->elementById("made"), div);
    EXPECT_FALSE(doc->appendChild(div, doc->body())) << "a node cannot hold its ancestor";
    EXPECT_FALSE(doc->appendChild(div, div));
    Node* text = doc->createTextNode("t");
    EXPECT_FALSE(doc->appendChild(text, doc->createTextNode("u"))) << "a text holds no children";
    // Moving a node takes it from its old place.
    ASSERT_TRUE(doc->appendChild(div, a));
    EXPECT_EQ(a->parent, div);
    EXPECT_EQ(doc->body()->last, div);
    EXPECT_FALSE(doc->removeChild(doc->body(), a)) << "not the body's child";
    div->pinned = true;
    EXPECT_TRUE(doc->removeChild(doc->body(), div));
    EXPECT_EQ(doc->elementById("made"), nullptr);
    ASSERT_TRUE(doc->setTitle("Another"));
    EXPECT_EQ(doc->title(), "Another");
    doc->removeAttribute(div, "id");
    EXPECT_EQ(div->attribute("id"), nullptr);
}

TEST(WebDocument, VisibleTextLeavesOutWhatIsNotShown) {
    auto doc = parse("<html><head><title>T</title><style>p{}</style></head><body>"
                     "<h1>Harbour   Guide</h1><p>First\nline</p><script>hidden()</script>"
                     "<div hidden>not shown</div><p style=\"color: red; DISPLAY : none\">gone</p>"
                     "<ul><li>one</li><li>two</li></ul><p>caf&eacute;</p><span>a</span><span>b</span></body></html>");
    EXPECT_EQ(doc->visibleText(300), "Harbour Guide First line one two café ab");
    // Cut at a character's end.
    EXPECT_EQ(doc->visibleText(38), "Harbour Guide First line one two café…");
    EXPECT_EQ(doc->visibleText(37), "Harbour Guide First line one two caf…");
    auto marked = [](const Node& n) { return n.isElement("ul"); };
    EXPECT_EQ(doc->visibleText(300, marked), "Harbour Guide First line café ab");
    // Title setting makes a title where there was none.
    auto bare = parse("<p>x</p>");
    ASSERT_TRUE(bare->setTitle("Made"));
    EXPECT_EQ(bare->title(), "Made");
    EXPECT_EQ(bare->visibleText(300), "x");
}

// A script may build a tree as deep as it likes: every walk is iterative.
TEST(WebDocument, DeepTreesAreWalkedWithoutRecursion) {
    auto doc = parse("<body></body>");
    Node* at = doc->body();
    constexpr int kDepth = 200000;
    for (int i = 0; i < kDepth; ++i) {
        Node* child = doc->createElement("div");
        ASSERT_TRUE(doc->appendChild(at, child));
        at = child;
    }
    ASSERT_TRUE(doc->appendChild(at, doc->createTextNode("bottom")));
    EXPECT_EQ(doc->textContent(doc->body()), "bottom");
    EXPECT_EQ(doc->visibleText(300), "bottom");
    EXPECT_EQ(doc->innerHTML(doc->body()).size(), kDepth * std::string("<div></div>").size() + 6);
    EXPECT_EQ(doc->elementsByTagName(doc->root(), "div").size(), static_cast<std::size_t>(kDepth));
    EXPECT_EQ(doc->elementById("none"), nullptr);
    // Deeply nested markup: the parser gives up at a depth of its own choosing, and the document
    // stands.
    std::string nested = "<p>top</p>";
    for (int i = 0; i < 20000; ++i) nested += "<span>";
    auto parsed = parse(nested + "deep");
    ASSERT_TRUE(parsed && parsed->body());
    EXPECT_EQ(parsed->visibleText(3), "top");
    ASSERT_TRUE(doc->setTextContent(doc->body(), "flat"));
    EXPECT_EQ(doc->innerHTML(doc->body()), "flat");
}

// A subtree taken out of the tree is freed unless something still refers to a node of it; what
// the nodes take is charged to the budget and given back when they go.
TEST(WebDocument, MemoryIsBudgetedAndGivenBack) {
    std::size_t used = 0;
    const std::size_t cap = 200000;
    auto doc = Document::parse(
        "<body><div id=keep><p>a</p><p>b</p></div><div id=drop><p>c</p></div></body>", "",
        [&](std::size_t bytes) {
            if (bytes > cap - used) return false;
            used += bytes;
            return true;
        },
        [&](std::size_t bytes) { used -= bytes; });
    ASSERT_TRUE(doc);
    const std::size_t before = doc->liveNodeCount();
    const std::size_t usedBefore = used;
    Node* keep = doc->elementById("keep");
    keep->first->pinned = true; // a script holds its first paragraph
    ASSERT_TRUE(doc->removeChild(doc->body(), keep));
    EXPECT_EQ(doc->liveNodeCount(), before) << "kept: a node of it is held";
    ASSERT_TRUE(doc->removeChild(doc->body(), doc->elementById("drop")));
    EXPECT_EQ(doc->liveNodeCount(), before - 3);
    EXPECT_LT(used, usedBefore);
    // Replacing text again and again takes nothing for good.
    Node* body = doc->body();
    const std::size_t steady = used;
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(doc->setTextContent(body, "tick " + std::to_string(i)));
    EXPECT_LE(used, steady + 1000);
    // Past the budget, nothing more is made and the tree stays as it was.
    std::string big(cap, 'x');
    EXPECT_FALSE(doc->setInnerHTML(body, "<p>" + big + "</p>"));
    EXPECT_EQ(doc->textContent(body), "tick 9999");
    EXPECT_EQ(doc->createTextNode(big), nullptr);
}

// An element of more attributes than the HTML parser may be given is refused wherever the parser
// would read it as a tag, and only there: in a quoted value, a comment, a script's text or a
// document type's literal it is text; after the turns the parser's reading takes (a comment ended
// by "--!>", a style a body closes, "</" after a document type out of place) it is a tag again.
TEST(WebDocument, MarkupWithAnElementOfTooManyAttributesIsRefusedWhereTheParserWouldReadIt) {
    std::string big = "<b";
    for (std::size_t i = 0; i <= MarkupShape::kMaximumAttributes; ++i) big += " a" + std::to_string(i);
    big += ">";
    std::string most = "<b";
    for (std::size_t i = 0; i < MarkupShape::kMaximumAttributes; ++i) most += " a" + std::to_string(i);
    most += ">";
    const struct {
        std::string markup;
        bool refused;
    } cases[] = {
        {"<p>before</p>" + big + "after", true},
        {"<p>before</p>" + most + "after", false},
        {"<p title=\"" + big + "\">", false},
        {"<p title='" + big + "'>", false},
        {"<p title=x\"" + big, true}, // an unquoted value ends at a blank: the rest are p's attributes
        {"<!-- " + big + " -->", false},
        {"<!-- a --!> " + big, true},
        {"<!-- a -- b <p title=\" -->" + big, true}, // "--" alone does not end a comment
        {"<script>" + big + "</script>", false},
        {"<script>x</script>" + big, true},
        {"<script><body>" + big, false},
        {"<style><body>" + big, true},
        {"<script></p x='" + big, true}, // an end tag of an element that may be open: refused unsure
        {"<!DOCTYPE x SYSTEM \"" + big + "\">", false},
        {"<!DOCTYPE html>" + big, true},
        {"t<!DOCTYPE x></p x='" + big, true}, // "</" right after a misplaced document type is text
        {"<?pi " + big, false},
        {"<?\"" + big, true},
        {"</p x='" + big, false}, // an end tag runs to its first '>'
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.markup.substr(0, 60));
        const MarkupShape shape = MarkupShape::of(c.markup);
        EXPECT_EQ(!shape.readable, c.refused);
        auto doc = parse(c.markup);
        ASSERT_TRUE(doc);
        EXPECT_EQ(doc->parseEnd() == Document::ParseEnd::Refused, c.refused);
        if (c.refused) {
            EXPECT_EQ(doc->refusal(), shape.why);
        }
    }
    // What came before the element is read.
    auto doc = parse("<p id=before>still here</p>" + big + "<p id=after>after</p>");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->textContent(doc->elementById("before")), "still here");
    EXPECT_EQ(doc->elementById("after"), nullptr);
    EXPECT_EQ(doc->refusal(), "an element in its markup has more than 1000 attributes");
    // The same in UTF-16 is read in what it decodes to.
    std::string wide = "\xFF\xFE";
    for (char c : "<p>x</p>" + big) {
        wide += c;
        wide += '\0';
    }
    EXPECT_EQ(parse(wide)->parseEnd(), Document::ParseEnd::Refused);
    // Ordinary pages are read whole: the demo's.
    std::ifstream in(std::string(QUILLAN_SOURCE_DIR) + "/demo/bundle/webbridge_www/Guide/index.html", std::ios::binary);
    std::stringstream page;
    page << in.rdbuf();
    ASSERT_FALSE(page.str().empty());
    EXPECT_TRUE(MarkupShape::of(page.str()).readable);
}
