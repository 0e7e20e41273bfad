// Markup from feeds made safe to show, and the text of a page.
#include "src/formats/HTMLSanitizer.h"

#include <gtest/gtest.h>

#include <string>

using namespace quillan::formats;

namespace {

struct SanitizerCase {
    const char* name;
    std::string in;
    std::string out;
};
void PrintTo(const SanitizerCase& c, std::ostream* out) { *out << c.name; }

class Sanitizer : public ::testing::TestWithParam<SanitizerCase> {};

TEST_P(Sanitizer, KeepsMarkupAndTakesOutWhatRuns) { EXPECT_EQ(sanitizedHTML(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Table, Sanitizer,
    ::testing::Values(
        SanitizerCase{"PlainMarkupKept",
                      "<p>Departs at <b>7:10</b> from <a href=\"http://example.org/pier\" title=\"Pier\">the pier</a>"
                      "</p><ul><li>one</li></ul><img src=\"http://example.org/a.jpg\" alt=\"A\">",
                      "<p>Departs at <b>7:10</b> from <a href=\"http://example.org/pier\" title=\"Pier\">the pier</a>"
                      "</p><ul><li>one</li></ul><img src=\"http://example.org/a.jpg\" alt=\"A\">"},
        SanitizerCase{"ScriptRemovedWithItsContent", "<p>a<script>alert(1)</script>b</p><SCRIPT src=x></SCRIPT>",
                      "<p>ab</p>"},
        SanitizerCase{"StyleRemoved", "<div><style>body{display:none}</style>text</div>", "<div>text</div>"},
        SanitizerCase{"OnloadAndOtherEventsRemoved",
                      "<img src=\"http://example.org/a.jpg\" onload=\"steal()\" OnError=\"x()\"><p onclick=\"y()\">t</p>",
                      "<img src=\"http://example.org/a.jpg\"><p>t</p>"},
        SanitizerCase{"JavascriptLinkRemoved", "<a href=\"javascript:alert(1)\">x</a><a href=\" JaVa\tScRiPt:y\">z</a>",
                      "<a>x</a><a>z</a>"},
        SanitizerCase{"DataAndVbscriptAddressesRemoved",
                      "<p><img src=\"data:text/html;base64,PHNjcmlwdD4=\"><a href=\"vbscript:msgbox\">v</a></p>",
                      "<p><img><a>v</a></p>"},
        SanitizerCase{"IframeObjectEmbedAndFormRemoved",
                      "<div><iframe src=\"http://evil.example/\"></iframe><object data=\"x.swf\"><embed src=\"y\"></object>"
                      "<form action=\"http://evil.example/\"><input name=\"p\"></form>kept</div>",
                      "<div>kept</div>"},
        SanitizerCase{"CommentsRemoved", "<p>a<!-- <script>x</script> -->b</p>", "<p>ab</p>"},
        SanitizerCase{"TextIsEscaped", "<p>5 < 6 & \"fine\"</p>", "<p>5 &lt; 6 &amp; \"fine\"</p>"},
        SanitizerCase{"EntitiesAndUnicodeKept", "<p>caf&eacute; \xE2\x82\xAC</p>", "<p>caf\xC3\xA9 \xE2\x82\xAC</p>"},
        SanitizerCase{"TextAtTheTopStaysUnwrapped", "Body 1", "Body 1"},
        SanitizerCase{"DocumentWrappersUnwrapped",
                      "<html><head><meta http-equiv=\"refresh\" content=\"0;url=http://evil.example/\"><script>x</script>"
                      "</head><body>in</body></html><p>after</p>",
                      "in<p>after</p>"},
        SanitizerCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlainText, BlocksOnLinesOfTheirOwnWithoutScriptsOrStyles) {
    EXPECT_EQ(plainTextFromHTML("<html><head><title>T</title><style>p{}</style><script>var a;</script></head>"
                                "<body><h1>Title</h1><p>One   two\n three</p><div>Four<br>Five</div></body></html>"),
              "Title\nOne two three\nFour\nFive");
    EXPECT_EQ(plainTextFromHTML(""), "");
    EXPECT_EQ(plainTextFromHTML("just text"), "just text");
}

TEST(PlainText, DeepNestingIsNoProblem) {
    auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += "<div>";
        return text + "deep<script>x</script>";
    };
    EXPECT_EQ(plainTextFromHTML(nested(200)), "deep");
    EXPECT_EQ(sanitizedHTML(nested(200)).find("script"), std::string::npos);
    // Past the parser's depth limit the rest is dropped, never followed down the stack.
    EXPECT_NO_THROW(plainTextFromHTML(nested(100000)));
    EXPECT_EQ(sanitizedHTML(nested(100000)).find("script"), std::string::npos);
}

// A tag of many attributes costs the parser their square, with no clock to stop it (one of 20,000
// took it 13 seconds, a megabyte of tags of 1000 half a second): markup is read up to a tag of more
// than 100, and what follows is left out. A tag at the limit is read.
TEST(PlainText, MarkupIsReadUpToATagOfMoreAttributesThanTheLimit) {
    auto tag = [](int attributes) {
        std::string text = "<p";
        for (int i = 0; i < attributes; ++i) text += " a" + std::to_string(i) + "=\"x\"";
        return text + ">";
    };
    for (const int attributes : {100, 101, 1000, 20000}) {
        SCOPED_TRACE(attributes);
        const std::string html = "<p>Before</p>" + tag(attributes) + "Inside</p><p>After</p>";
        const bool read = attributes <= 100;
        EXPECT_EQ(plainTextFromHTML(html), read ? "Before\nInside\nAfter" : "Before");
        const std::string sanitized = sanitizedHTML(html);
        EXPECT_EQ(sanitized.find("After") != std::string::npos, read) << sanitized.substr(0, 200);
        EXPECT_NE(sanitized.find("Before"), std::string::npos);
    }
}

// An entry's page is made on the main thread as it is shown, with no clock: markup past the cap
// is not read, the cut falls at a character's start (the parser would write half a character out
// as it is) and before a tag it would leave unfinished (it would show as text), and a
// paragraph says how much was left out. Markup at the cap is read whole.
TEST(Sanitizer, AnEntrysMarkupIsReadUpToItsCap) {
    const std::size_t cap = kMaximumEntryMarkup;
    const std::string note = "is too long to show here.]</p>";
    // `length` bytes of markup whose last part is `tail`, a paragraph of filler before it.
    const auto markup = [](std::size_t length, const std::string& tail) {
        std::string out = "<p>";
        out.append(length - out.size() - tail.size(), 'x');
        return out + tail;
    };
    const struct {
        const char* name;
        std::string in;
        bool cut;
        const char* kept;  // the end of what is read
        const char* gone;  // what the cut leaves out
    } cases[] = {
        {"at the cap", markup(cap, "<b>last</b>"), false, "<b>last</b>", ""},
        {"one past, a tag across the cap", markup(cap + 1, "<em>"), true, "xxx", "<em"},
        {"a character across the cap", markup(cap + 1, "\xC3\xA9\xC3\xA9"), true, "xx\xC3\xA9</p>", "\xC3\xA9\xC3"},
        {"much more", markup(cap, "<i>in</i>") + std::string(3 * 1024 * 1024, 'y'), true, "<i>in</i>", "yyy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = sanitizedHTML(c.in);
        EXPECT_EQ(out.find("&lt;"), std::string::npos);
        EXPECT_NE(out.find(c.kept), std::string::npos) << out.substr(out.size() - std::min<std::size_t>(out.size(), 200));
        if (*c.gone) {
            EXPECT_EQ(out.find(c.gone), std::string::npos);
        }
        EXPECT_EQ(out.find("&#"), std::string::npos) << out.substr(out.size() - std::min<std::size_t>(out.size(), 200));
        EXPECT_EQ(out.find(note) != std::string::npos, c.cut);
    }
    EXPECT_NE(sanitizedHTML(markup(cap, "") + std::string(3 * 1024 * 1024, 'y')).find("3072 KiB more"), std::string::npos);
}

} // namespace
