// What a run's exit status tells a script: loads that failed, actions that found nothing to act
// on or that the configuration rules out, and the runner printing a tab as soon as its work ends.
#include "tests/app/app_fixture.h"

#include <algorithm>
#include <iterator>
#include <regex>

namespace app_test {
namespace {

// ---- Loads -----------------------------------------------------------------------------------

struct Loads {
    const char* name;
    std::vector<std::string> feeds; // paths on the test's server, or whole addresses
    std::vector<std::string> arguments;
    int status;
};

void PrintTo(const Loads& loads, std::ostream* out) { *out << loads.name; }

class LoadStatuses : public AppTest, public ::testing::WithParamInterface<Loads> {};

TEST_P(LoadStatuses, ARunWithAFailedLoadSaysSoInItsStatus) {
    quillan::test::LoopbackHTTPServer server([](const quillan::test::HTTPServerRequest& r) {
        if (r.target == "/news.xml") return quillan::test::HTTPServerReply::ok(rssFeed(2));
        if (r.target == "/page.html")
            return quillan::test::HTTPServerReply::ok("<html><body><p>Portal</p></body></html>",
                                                      {{"Content-Type", "text/html"}});
        return quillan::test::HTTPServerReply::status_(404, "Not Found", "no such feed");
    });
    Array modules;
    for (const auto& feed : GetParam().feeds)
        modules.push_back(feedModule("Tab" + std::to_string(modules.size() + 1),
                                     feed.rfind("/", 0) == 0 ? server.url(feed) : feed));
    writeModules(modules);
    std::vector<std::string> arguments = {"--online", "--wait", "20"};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    auto result = run(arguments);
    EXPECT_EQ(result.status, GetParam().status) << result.out << result.err;
    EXPECT_EQ(contains(result.out, "could not load "), GetParam().status != 0) << result.out;
    EXPECT_FALSE(contains(result.out, "still loading")) << result.out;
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, LoadStatuses,
    ::testing::Values(Loads{"AllGood", {"/news.xml", "/news.xml"}, {}, 0},
                      Loads{"OneNotFound", {"/news.xml", "/gone.xml"}, {}, 4},
                      Loads{"OneNotAFeed", {"/page.html", "/news.xml"}, {}, 4},
                      Loads{"AllFailed", {"/gone.xml", "http://127.0.0.1:9/refused.xml"}, {}, 4},
                      // The demo bundle as it stands in the checkout, before the demo fills in its server.
                      Loads{"NotAnAddress", {"@BASE@/feeds/harbour.xml"}, {}, 4},
                      // Only the tabs printed load, and only they count.
                      Loads{"TheTabPrintedLoaded", {"/news.xml", "/gone.xml"}, {"--tab", "1"}, 0},
                      Loads{"TheTabPrintedFailed", {"/news.xml", "/gone.xml"}, {"--tab", "2"}, 4}),
    [](const ::testing::TestParamInfo<Loads>& info) { return std::string(info.param.name); });

// ---- Actions -----------------------------------------------------------------------------------

struct Action {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const char* line; // part of the one line on standard error; "" for none
    const char* adType = "";
};

void PrintTo(const Action& action, std::ostream* out) { *out << action.name; }

// Tabs of each kind: 1 a feed list, 2 an album, 3 an html module, 4 a message form, 5 a community.
class Actions : public AppTest, public ::testing::WithParamInterface<Action> {
protected:
    void SetUp() override {
        AppTest::SetUp();
        server_ = std::make_unique<quillan::test::LoopbackHTTPServer>([](const quillan::test::HTTPServerRequest&) {
            return quillan::test::HTTPServerReply::ok(rssFeed(2));
        });
        Dictionary message{{"fields", Dictionary{{"name", "Contact"}, {"type", "message"}, {"url", server_->url("/m")},
                                                 {"settings", Dictionary{{"fields", Dictionary{{"method", "form"}}}}}}}};
        Dictionary community{{"fields", Dictionary{{"name", "Community"}, {"type", "ning"}, {"url", "harbour"},
                                                   {"settings", Dictionary{{"fields", Dictionary{{"key", "k"},
                                                                                                 {"secret", "s"}}}}}}}};
        writeConfiguration(
            Dictionary{{"configuration", Dictionary{{"ad_type", GetParam().adType}, {"ad_tag", "publisher-7"}}},
                       {"tarsel_host", "http://127.0.0.1:9"},
                       {"modules", Array{feedModule("News", server_->url("/news.xml")),
                                         feedModule("Photos", server_->url("/photos.xml"), "album"),
                                         Dictionary{{"fields", Dictionary{{"name", "Guide"}, {"type", "html"}}}},
                                         Value(message), Value(community)}}});
        std::filesystem::create_directories(bundle_ + "/webbridge_www/Guide");
        writeBundleFile("webbridge_www/Guide/index.html",
                        "<html><body><p id=\"intro\">Harbour Guide</p><a id=\"more\" href=\"more.html\">More</a>"
                        "</body></html>");
    }
    std::unique_ptr<quillan::test::LoopbackHTTPServer> server_;
};

TEST_P(Actions, StatusAndLine) {
    std::vector<std::string> arguments = {"--online", "--wait", "20",
                                          // Where the Banzo rows ask for their ad: nobody listens.
                                          "--setting", "banzo_ad_server=http://127.0.0.1:9"};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    auto result = run(arguments);
    EXPECT_EQ(result.status, GetParam().status) << result.out << result.err;
    if (*GetParam().line) {
        EXPECT_EQ(lineCount(result.err), 1) << result.err;
        EXPECT_TRUE(contains(result.err, GetParam().line)) << result.err;
    } else {
        EXPECT_EQ(result.err, "");
    }
    if (GetParam().status == 2) {
        // Refused before the app ran.
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(contains(logFileText(), "application install")) << "the app started";
        return;
    }
    // With --tab N, that tab alone is printed before what the action did.
    const auto tab = std::find(GetParam().arguments.begin(), GetParam().arguments.end(), "--tab");
    const std::string heading = tab == GetParam().arguments.end() ? "Tab 1: " : "Tab " + *(tab + 1) + ": ";
    EXPECT_EQ(result.out.find(heading), 0u) << result.out;
    const std::regex tabHeading("(^|\n)Tab [0-9]+: ");
    const auto headings = std::distance(std::sregex_iterator(result.out.begin(), result.out.end(), tabHeading),
                                        std::sregex_iterator());
    if (tab != GetParam().arguments.end()) {
        EXPECT_EQ(headings, 1) << result.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Actions,
    ::testing::Values(
        // What the configuration rules out: refused before launch.
        Action{"EntryOnAnAlbum", {"--tab", "2", "--entry", "1"}, 2,
               "--entry needs a feed list, and tab 2 (\"Photos\") is an album"},
        Action{"LinkOnAFeedList", {"--tab", "1", "--link", "foo"}, 2,
               "--link needs an HTML module, and tab 1 (\"News\") is a feed list"},
        Action{"AdvanceOnAMessageForm", {"--tab", "4", "--advance", "1"}, 2,
               "--advance needs an HTML module, and tab 4 (\"Contact\") is a message form"},
        Action{"TapElementOnACommunity", {"--tab", "5", "--tap-element", "x"}, 2,
               "--tap-element needs an HTML module or a feed list whose banner is a page, and tab 5 (\"Community\") "
               "is a community profile"},
        Action{"TapElementOnAFeedListWithoutAPageBanner", {"--tab", "1", "--tap-element", "x"}, 2,
               "--tap-element on a feed list taps its banner's page (ad_type \"custom\" or \"mirabel\"), and ad_type "
               "is \"banzo\"",
               "banzo"},
        Action{"TapAdWithoutAnAdNetwork", {"--tap-ad"}, 2,
               "--tap-ad taps a Banzo banner, and the configuration names no ad_type"},
        Action{"TapAdWithAnotherNetwork", {"--tap-ad"}, 2, "--tap-ad taps a Banzo banner, and ad_type is \"custom\"",
               "custom"},
        Action{"TapAdWithAMisspeltNetwork", {"--tap-ad"}, 2,
               "--tap-ad taps a Banzo banner, and ad_type is \"Banzo\", which names no ad network", "Banzo"},
        Action{"TapAdOnAnHTMLModule", {"--tab", "3", "--tap-ad"}, 2,
               "--tap-ad needs a feed list's Banzo banner, and tab 3 (\"Guide\") is an HTML module", "banzo"},
        Action{"LoginOnAFeedList", {"--tab", "1", "--login", "ada:pw"}, 2,
               "--login needs a community tab, and tab 1 (\"News\") is a feed list"},
        Action{"ShareTheConfigurationDoesNotOffer", {"--tab", "1", "--entry", "1", "--share", "twitter"}, 2,
               "--share twitter needs configuration.share_twitter, which the configuration does not set"},
        // What the screens show: nothing to act on.
        Action{"NoSuchEntry", {"--tab", "1", "--entry", "9"}, 5, "tab 1 has no entry 9"},
        Action{"NoSuchElement", {"--tab", "3", "--tap-element", "nosuch"}, 5,
               "the page of tab 3 has no element \"nosuch\""},
        Action{"NoSuchButton", {"--tab", "4", "--tap", "NoSuchButton"}, 5,
               "tab 4 shows no button or bar item \"NoSuchButton\""},
        Action{"ADisabledButton", {"--tab", "4", "--tap", "Submit"}, 5,
               "the button \"Submit\" of tab 4 is disabled (--type a message first)"},
        Action{"NothingToTypeInto", {"--tab", "2", "--type", "Hello"}, 5, "tab 2 shows nothing to type into"},
        Action{"NoBannerAdToTap", {"--tap-ad"}, 5, "tab 1 shows no Banzo banner with an ad to tap", "banzo"},
        // Found and done.
        Action{"AnEntry", {"--tab", "1", "--entry", "2"}, 0, ""},
        Action{"AnElement", {"--tab", "3", "--tap-element", "intro"}, 0, ""},
        Action{"AButton", {"--tab", "5", "--tap", "Login"}, 0, ""}),
    [](const ::testing::TestParamInfo<Action>& info) { return std::string(info.param.name); });

// ---- Help and trees ------------------------------------------------------------------------------

TEST_F(AppTest, DashHIsHelp) {
    auto h = run({"-h"}, false);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.err, "");
    EXPECT_EQ(h.out.find("usage: quillan --bundle DIR [options]\n"), 0u) << h.out;
    EXPECT_TRUE(contains(h.out, "\n  -h, --help ")) << h.out;
    for (const char* status : {"\n  4  a tab's load failed", "\n  5  an action found nothing to act on"})
        EXPECT_TRUE(contains(h.out, status)) << h.out;
}

// A page whose text runs past what a summary line holds.
class LongPage : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        writeModules(Array{Dictionary{{"fields", Dictionary{{"name", "Guide"}, {"type", "html"}}}}});
        std::filesystem::create_directories(bundle_ + "/webbridge_www/Guide");
        for (int i = 1; i <= 60; ++i) text_ += "Harbour note " + std::to_string(i) + ". ";
        text_.pop_back();
        writeBundleFile("webbridge_www/Guide/index.html", "<html><body><p>" + text_ + "</p></body></html>");
    }
    std::string text_;
};

TEST_F(LongPage, TheTreePrintsItsTextWhole) {
    auto tree = run({"--wait", "20", "--tree"});
    ASSERT_EQ(tree.status, 0) << tree.err;
    EXPECT_TRUE(contains(tree.out, " text=\"" + text_ + "\"")) << tree.out;
}

TEST_F(LongPage, TheSummaryCutsItsTextAndSaysSo) {
    auto summary = run({"--wait", "20"});
    ASSERT_EQ(summary.status, 0) << summary.err;
    EXPECT_FALSE(contains(summary.out, text_)) << summary.out;
    EXPECT_TRUE(contains(summary.out, "  text: Harbour note 1. Harbour note 2.")) << summary.out;
    EXPECT_TRUE(contains(summary.out, "  (the page's text is cut short here; --tree prints it whole)\n")) << summary.out;
}

// ---- The runner's wait ---------------------------------------------------------------------------

// A tab whose work ends at once is printed then: the run needs no quiet time on the program's
// clock, which --advance holds still (a wait for the clock to move would last until --wait ran out).
TEST_F(AppTest, ATabWhoseWorkEndsAtOnceIsPrintedWithoutAWait) {
    writeModules(Array{Dictionary{{"fields", Dictionary{{"name", "Guide"}, {"type", "html"}}}}});
    std::filesystem::create_directories(bundle_ + "/webbridge_www/Guide");
    writeBundleFile("webbridge_www/Guide/index.html", "<html><body><p>Harbour Guide</p></body></html>");
    auto result = run({"--wait", "8", "--tab", "1", "--advance", "0"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.find("Tab 1: Guide (HTML module)\n"), 0u) << result.out;
    EXPECT_TRUE(contains(result.out, "  text: Harbour Guide\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "\nClock moved on 0 seconds in tab 1\n")) << result.out;
    EXPECT_FALSE(contains(result.out, "still loading")) << result.out;
}

} // namespace
} // namespace app_test
