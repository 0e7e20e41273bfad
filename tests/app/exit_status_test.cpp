// What a run's exit status tells a script: loads that failed, actions that found nothing to act
// on or that the configuration rules out, and the runner printing a tab as soon as its work ends.
#include "tests/app/app_fixture.h"

#include <algorithm>
#include <chrono>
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
    const char* said = ""; // what a tab says, besides "could not load " (4) or "still loading" (6)
    bool stillLoadingToo = false; // a tab still loading besides one that failed
};

void PrintTo(const Loads& loads, std::ostream* out) { *out << loads.name; }

class LoadStatuses : public AppTest, public ::testing::WithParamInterface<Loads> {};

// A tab is loaded when it printed what it came to show: a load that failed (the server's refusal or
// an address that is none) and one still going when the wait ran out are not.
TEST_P(LoadStatuses, ARunWithATabThatDidNotLoadSaysSoInItsStatus) {
    quillan::test::LoopbackHTTPServer server([](const quillan::test::HTTPServerRequest& r) {
        if (r.target == "/news.xml") return quillan::test::HTTPServerReply::ok(rssFeed(2));
        if (r.target == "/slow.xml") {
            auto reply = quillan::test::HTTPServerReply::ok(rssFeed(2));
            reply.delay = 30;
            return reply;
        }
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
    EXPECT_EQ(contains(result.out, "could not load "), GetParam().status == 4) << result.out;
    EXPECT_EQ(contains(result.out, "(still loading when the "), GetParam().status == 6 || GetParam().stillLoadingToo)
        << result.out;
    EXPECT_TRUE(contains(result.out, GetParam().said)) << result.out;
    EXPECT_EQ(result.err, "");
    // Text that is no address is said as such, never as an empty one.
    EXPECT_FALSE(contains(logFileText(), "cannot be null or empty"));
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, LoadStatuses,
    ::testing::Values(Loads{"AllGood", {"/news.xml", "/news.xml"}, {}, 0},
                      Loads{"OneNotFound", {"/news.xml", "/gone.xml"}, {}, 4},
                      Loads{"OneNotAFeed", {"/page.html", "/news.xml"}, {}, 4},
                      Loads{"AllFailed", {"/gone.xml", "http://127.0.0.1:9/refused.xml"}, {}, 4},
                      Loads{"NoAddress", {"/news.xml", "not a url"}, {}, 4, "could not load \"not a url\": it is no address"},
                      Loads{"ATrailingBlank", {"/news.xml ", "/news.xml"}, {}, 4,
                            ".xml \": it is no address (it has a blank at its start or end)"},
                      // The demo bundle as it stands in the checkout, before the demo fills in its server.
                      Loads{"NotFilledIn", {"@BASE@/feeds/harbour.xml"}, {}, 4,
                            "could not load \"@BASE@/feeds/harbour.xml\": \"@BASE@\" is a placeholder that scripts/demo "
                            "fills in"},
                      Loads{"StillLoadingWhenTheWaitRanOut", {"/news.xml", "/slow.xml"}, {"--wait", "1"}, 6},
                      // A failure wins over a tab still loading: the lowest status.
                      Loads{"StillLoadingAndFailed", {"/slow.xml", "/gone.xml"}, {"--wait", "1"}, 4, "", true},
                      // Only the tabs printed load, and only they count.
                      Loads{"TheTabPrintedLoaded", {"/news.xml", "/gone.xml"}, {"--tab", "1"}, 0},
                      Loads{"TheTabPrintedFailed", {"/news.xml", "/gone.xml"}, {"--tab", "2"}, 4},
                      Loads{"TheTabPrintedStillLoading", {"/news.xml", "/slow.xml"}, {"--tab", "2", "--wait", "1"}, 6}),
    [](const ::testing::TestParamInfo<Loads>& info) { return std::string(info.param.name); });

// ---- The wait --------------------------------------------------------------------------------------

// Each tab printed is waited for at most --wait seconds from when it is first shown (the launch's
// wait is the first tab's): a load is never waited for twice, so slow tabs hold the run for --wait
// each, and the exit follows at once.
TEST_F(AppTest, SlowTabsHoldTheRunForTheWaitOfEachTabOnce) {
    quillan::test::LoopbackHTTPServer server([](const quillan::test::HTTPServerRequest&) {
        auto reply = quillan::test::HTTPServerReply::ok(rssFeed(2));
        reply.delay = 60;
        return reply;
    });
    // Long enough that waiting twice for a load would pass the bound below by a margin.
    constexpr double kWait = 6;
    for (int tabs : {1, 3}) {
        SCOPED_TRACE(std::to_string(tabs) + " slow tabs");
        Array modules;
        for (int i = 1; i <= tabs; ++i) modules.push_back(feedModule("Slow" + std::to_string(i), server.url("/slow.xml")));
        writeModules(modules);
        home_ = root_ + "/home-" + std::to_string(tabs);
        const auto start = std::chrono::steady_clock::now();
        auto result = run({"--online", "--wait", "6"});
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(result.status, 6) << result.out << result.err;
        std::size_t said = 0;
        for (std::size_t at = result.out.find("(still loading when the 6-second wait ran out"); at != std::string::npos;
             at = result.out.find("(still loading when the 6-second wait ran out", at + 1))
            ++said;
        EXPECT_EQ(said, static_cast<std::size_t>(tabs)) << result.out;
        // The bound the README gives: --wait for each tab printed, then a prompt exit (a few
        // seconds for the run's own start and end, however busy the machine). Waiting for a load
        // twice would take another --wait.
        EXPECT_GE(took, tabs * kWait);
        EXPECT_LT(took, tabs * kWait + 4.5) << result.out;
    }
}

// Each wait waits for the loads of what it prints: a slow module page on tab 1 (its script never
// comes) holds neither the fast feed tab printed after it nor a --tab that leaves it unprinted.
class SlowFirstTab : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        server_ = std::make_unique<quillan::test::LoopbackHTTPServer>([](const quillan::test::HTTPServerRequest& r) {
            if (r.target == "/slow.js") {
                auto reply = quillan::test::HTTPServerReply::ok("var late = 1;", {{"Content-Type", "text/javascript"}});
                reply.delay = 60;
                return reply;
            }
            return quillan::test::HTTPServerReply::ok(rssFeed(2));
        });
        for (const char* module : {"Guide", "Walks"}) {
            std::filesystem::create_directories(bundle_ + "/webbridge_www/" + module);
            writeBundleFile(std::string("webbridge_www/") + module + "/index.html",
                            "<html><body><p>Harbour</p><script src='" + server_->url("/slow.js") + "'></script></body></html>");
        }
        writeModules(Array{Dictionary{{"fields", Dictionary{{"name", "Guide"}, {"type", "html"}}}},
                           feedModule("News", server_->url("/news.xml")),
                           Dictionary{{"fields", Dictionary{{"name", "Walks"}, {"type", "html"}}}}});
    }
    // Runs with the arguments; answers the result and how long the run took.
    std::pair<quillan::test::ProcessResult, double> timed(std::vector<std::string> arguments) {
        home_ = root_ + "/home-" + std::to_string(++runs_);
        arguments.insert(arguments.begin(), {"--online", "--wait", std::to_string(kWait)});
        const auto start = std::chrono::steady_clock::now();
        auto result = run(arguments);
        return {result, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    }
    static constexpr int kWait = 6;
    std::unique_ptr<quillan::test::LoopbackHTTPServer> server_;
    int runs_ = 0;
};

TEST_F(SlowFirstTab, AFastTabAfterItIsNotCutShortAndCostsNoWaitOfItsOwn) {
    const auto [fast, alone] = timed({"--tab", "2"});
    ASSERT_EQ(fast.status, 0) << fast.out << fast.err;
    writeModules(Array{Dictionary{{"fields", Dictionary{{"name", "Guide"}, {"type", "html"}}}},
                       feedModule("News", server_->url("/news.xml"))});
    const auto [both, took] = timed({});
    EXPECT_EQ(both.status, 6) << both.out << both.err;
    const std::string second = both.out.substr(std::min(both.out.find("Tab 2: News"), both.out.size()));
    EXPECT_TRUE(contains(second, "  - Item 2\n")) << both.out;
    EXPECT_FALSE(contains(second, "still loading")) << both.out;
    EXPECT_TRUE(contains(both.out.substr(0, both.out.find("Tab 2: News")), "(still loading when the 6-second wait ran out"))
        << both.out;
    // The slow tab's one wait more than the fast tab alone, with a margin for a busy machine far
    // below the second wait a held fast tab would add.
    EXPECT_LT(took, alone + kWait + 3) << both.out;
}

TEST_F(SlowFirstTab, ATabPrintedAloneWaitsOnlyForItsOwnLoads) {
    // The launch shows tab 1 first; printing tab 2 alone waits for none of its loads.
    const auto [fast, fastTook] = timed({"--tab", "2"});
    EXPECT_EQ(fast.status, 0) << fast.out << fast.err;
    EXPECT_FALSE(contains(fast.out, "still loading")) << fast.out;
    EXPECT_LT(fastTook, kWait) << fast.out;
    // A slow tab printed alone: one wait, its own (the README's bound), not tab 1's besides.
    const auto [slow, slowTook] = timed({"--tab", "3"});
    EXPECT_EQ(slow.status, 6) << slow.out << slow.err;
    EXPECT_LT(slowTook, kWait + 3) << slow.out;
}

// ---- Links -----------------------------------------------------------------------------------------

struct Link {
    const char* name;
    std::string link; // "@SERVER@" stands for the test server's address
    int status;
    const char* tapped; // what the tap line says after the address
    const char* page;   // the page the tab shows after it
    const char* said = ""; // another line of the tab's summary
};

void PrintTo(const Link& link, std::ostream* out) { *out << link.name; }

class Links : public AppTest, public ::testing::WithParamInterface<Link> {};

// A link that fails is said as a failed load, and the page shown is the one the view holds.
TEST_P(Links, ALinkTappedSaysWhatItLoadedAndTheTabShowsThePageItHolds) {
    quillan::test::LoopbackHTTPServer server([](const quillan::test::HTTPServerRequest& r) {
        if (r.target != "/remote.html") return quillan::test::HTTPServerReply::status_(404, "Not Found", "none");
        return quillan::test::HTTPServerReply::ok("<html><head><title>Remote</title></head><body>Far</body></html>",
                                                  {{"Content-Type", "text/html"}});
    });
    writeModules(Array{Dictionary{{"fields", Dictionary{{"name", "Guide"}, {"type", "html"}}}}});
    for (const char* folder : {"/webbridge_www/Guide", "/webbridge_www/Other"})
        std::filesystem::create_directories(bundle_ + folder);
    writeBundleFile("webbridge_www/Guide/index.html",
                    "<html><head><title>Harbour Guide</title></head><body><p>Guide index</p></body></html>");
    writeBundleFile("webbridge_www/Guide/more.html", "<html><head><title>More</title></head><body>More</body></html>");
    writeBundleFile("webbridge_www/Other/page.html", "<html><head><title>Other</title></head><body>Other</body></html>");
    auto filled = [&](std::string text) {
        if (auto at = text.find("@SERVER@"); at != std::string::npos) text.replace(at, 8, server.url(""));
        return text;
    };
    auto result = run({"--wait", "20", "--tab", "1", "--link", filled(GetParam().link)});
    EXPECT_EQ(result.status, GetParam().status) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, GetParam().tapped)) << result.out;
    const std::string after = result.out.substr(std::min(result.out.find("Tab 1 after the links"), result.out.size()));
    EXPECT_TRUE(contains(after, "\n  page: " + filled(GetParam().page) + "\n")) << result.out;
    EXPECT_TRUE(contains(after, GetParam().said)) << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Links,
    ::testing::Values(
        Link{"APageOfTheModule", "more.html", 0, "/Guide/more.html: loaded in the page",
             "webbridge_www/Guide/more.html (\"More\")"},
        Link{"AMissingFile", "nosuch.html", 4, "/Guide/nosuch.html: could not load it: ",
             "webbridge_www/Guide/index.html (\"Harbour Guide\")",
             "\n  could not load \"webbridge_www/Guide/nosuch.html\": "},
        Link{"AFileOutsideTheModule", "../Other/page.html", 0, "/Other/page.html: loaded in the page",
             "webbridge_www/Other/page.html (\"Other\")"},
        Link{"APageOnTheNetwork", "@SERVER@/remote.html", 0, "/remote.html: loaded in the page",
             "@SERVER@/remote.html (\"Remote\")"},
        Link{"AServerNobodyRuns", "http://127.0.0.1:9/x.html", 4, "http://127.0.0.1:9/x.html: could not load it: ",
             "webbridge_www/Guide/index.html (\"Harbour Guide\")", "\n  could not load \"http://127.0.0.1:9/x.html\": "}),
    [](const ::testing::TestParamInfo<Link>& info) { return std::string(info.param.name); });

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
    for (const char* status : {"\n  4  a load failed", "\n  5  an action found nothing to act on",
                               "\n  6  something printed was still loading when its wait ran out"})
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

// A row whose title and text run past a summary line: cut, and said to be; whole in the tree.
TEST_F(AppTest, TheSummaryCutsLongRowsAndSaysSo) {
    std::string title;
    for (int i = 1; i <= 30; ++i) title += "Tide " + std::to_string(i) + " ";
    title.pop_back();
    quillan::test::LoopbackHTTPServer server([&](const quillan::test::HTTPServerRequest&) {
        return quillan::test::HTTPServerReply::ok(
            "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>T</title><item><title>" + title +
            "</title><guid>g</guid></item><item><title>Short</title><guid>h</guid></item></channel></rss>");
    });
    writeModules(Array{feedModule("News", server.url("/news.xml"))});
    auto summary = run({"--online", "--wait", "20"});
    ASSERT_EQ(summary.status, 0) << summary.err;
    EXPECT_FALSE(contains(summary.out, title)) << summary.out;
    EXPECT_TRUE(contains(summary.out, "  - Tide 1 Tide 2 ")) << summary.out;
    EXPECT_TRUE(contains(summary.out, "...\n")) << summary.out;
    EXPECT_TRUE(contains(summary.out, "  (long titles and texts are cut short here, ending in \"...\"; --tree prints them "
                                      "whole)\n"))
        << summary.out;
    auto tree = run({"--online", "--wait", "20", "--tree"});
    ASSERT_EQ(tree.status, 0) << tree.err;
    EXPECT_TRUE(contains(tree.out, title)) << tree.out;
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

namespace app_test {
namespace {

// ---- Every tab kind and every action against what became of it ----------------------------------

// One tab of a row's bundle. `address` and the arguments hold "@" for the peer's address.
struct OutcomeTab {
    const char* kind;       // feed, album, georss, html, form, email, ning
    std::string address;    // a feed's url, a form's post address
    const char* page = "";  // an html module's start page: "" a plain one, "none", "slow", "spin", "timer"
};

struct OutcomeRow {
    const char* name;
    std::vector<OutcomeTab> tabs;
    std::vector<std::string> arguments;
    int status;
    // The line that says what became of it: the same in the summary and in the tree ("" when it
    // loaded and did what it was asked, which says nothing), or on standard error for a run refused or
    // an action with nothing to act on.
    std::string line;
};

void PrintTo(const OutcomeRow& row, std::ostream* out) { *out << row.name; }

// One peer for every row, serving each path a row names.
class Outcomes : public AppTest, public ::testing::WithParamInterface<OutcomeRow> {
protected:
    static void SetUpTestSuite() {
        peer_ = new quillan::test::LoopbackHTTPServer([](const quillan::test::HTTPServerRequest& r) {
            using quillan::test::HTTPServerReply;
            const std::string& path = r.target;
            if (path.starts_with("/slow")) {
                HTTPServerReply slow = HTTPServerReply::ok(rssFeed(1), {{"Content-Type", "text/javascript"}});
                slow.delay = 30;
                return slow;
            }
            if (path.starts_with("/news.xml")) return HTTPServerReply::ok(rssFeed(2));
            if (path == "/post") return HTTPServerReply::ok("ok");
            if (path == "/post501") return HTTPServerReply::status_(501, "Not Implemented", "no");
            return HTTPServerReply::status_(404, "Not Found", "<html><body>nothing here</body></html>");
        });
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    static std::string filled(std::string text) {
        if (auto at = text.find('@'); at != std::string::npos && text != "@") text.replace(at, 1, peer_->url(""));
        return text;
    }

    void writeRow(const OutcomeRow& row) {
        Array modules;
        for (const OutcomeTab& tab : row.tabs) {
            const std::string kind = tab.kind;
            const std::string name = "T" + std::to_string(modules.size() + 1);
            if (kind == "html") {
                modules.push_back(Dictionary{{"fields", Dictionary{{"name", name}, {"type", "html"}}}});
                writeModulePage(name, tab.page);
            } else if (kind == "form") {
                modules.push_back(
                    Dictionary{{"fields", Dictionary{{"name", name}, {"type", "message"}, {"url", filled(tab.address)},
                                                     {"settings", Dictionary{{"fields", Dictionary{{"method", "form"}}}}}}}});
            } else if (kind == "email") {
                // A relay nobody runs.
                const Dictionary fields{{"method", "email"}, {"server", "127.0.0.1"}, {"port", "9"},
                                        {"username", "reader@example.org"}, {"password", "pass"}};
                modules.push_back(Dictionary{{"fields", Dictionary{{"name", name}, {"type", "message"},
                                                                   {"url", "desk@example.org"},
                                                                   {"settings", Dictionary{{"fields", fields}}}}}});
            } else if (kind == "ning") {
                modules.push_back(Dictionary{
                    {"fields", Dictionary{{"name", name}, {"type", "ning"}, {"url", "harbour"},
                                          {"settings", Dictionary{{"fields", Dictionary{{"key", "k"}, {"secret", "s"}}}}}}}});
            } else {
                modules.push_back(feedModule(name, filled(tab.address), kind));
            }
        }
        writeConfiguration(Dictionary{{"configuration", Dictionary{{"ad_type", ""}, {"ad_tag", ""}, {"share_socialnet", true}}},
                                      {"tarsel_host", "http://127.0.0.1:9"},
                                      {"modules", modules}});
    }

    void writeModulePage(const std::string& module, const std::string& kind) {
        if (kind == "none") return;
        const std::string folder = "webbridge_www/" + module;
        std::filesystem::create_directories(bundle_ + "/" + folder);
        std::string body = "<p id=intro>Harbour Guide</p><input id=q><a id=more href=more.html>More</a>"
                           "<a id=nosuch href=nosuch.html>Gone</a>";
        if (kind == "slow") body += "<script src='" + peer_->url("/slow.js") + "'></script>";
        if (kind == "spin") body += "<script>for (;;) {}</script>";
        if (kind == "timer") body += "<script>setTimeout(function () { location = 'nosuch.html'; }, 500);</script>";
        writeBundleFile(folder + "/index.html", "<html><head><title>Guide</title></head><body>" + body + "</body></html>");
        writeBundleFile(folder + "/more.html", "<html><head><title>More</title></head><body>More</body></html>");
    }

    static quillan::test::LoopbackHTTPServer* peer_;
};

quillan::test::LoopbackHTTPServer* Outcomes::peer_ = nullptr;

// What a tab or an action came to is said once, by the same line in the summary and in the tree,
// and the exit status follows from it.
TEST_P(Outcomes, TheSummaryTheTreeAndTheStatusSayWhatBecameOfIt) {
    const OutcomeRow& row = GetParam();
    writeRow(row);
    std::vector<std::string> arguments = {"--online", "--wait", "10", "--setting", "ning_api_base=" + filled("@"),
                                          "--setting", "socialnet_web_host=http://127.0.0.1:9"};
    for (const std::string& argument : row.arguments) arguments.push_back(filled(argument));
    const std::string line = filled(row.line);
    for (const bool tree : {false, true}) {
        SCOPED_TRACE(tree ? "tree" : "summary");
        home_ = root_ + (tree ? "/home-tree" : "/home-summary");
        std::vector<std::string> given = arguments;
        if (tree) given.push_back("--tree");
        auto result = run(given);
        EXPECT_EQ(result.status, row.status) << result.out << result.err;
        if (row.status == 2 || row.status == 5) {
            EXPECT_TRUE(contains(result.err, line)) << result.err;
        } else if (!line.empty()) {
            EXPECT_TRUE(contains(result.out, "\n  " + line)) << result.out;
        } else {
            for (const char* said : {"could not ", "not loaded: ", "(still loading", "the page was stopped"})
                EXPECT_FALSE(contains(result.out, said)) << result.out;
        }
    }
}

const std::string kCutShort = "(still loading when the 1-second wait ran out: shown as it stood)";

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Outcomes,
    ::testing::Values(
        // Each kind of tab.
        OutcomeRow{"FeedLoaded", {{"feed", "@/news.xml"}}, {}, 0, ""},
        OutcomeRow{"FeedFailed", {{"feed", "@/gone.xml"}}, {}, 4,
                   "could not load \"@/gone.xml\": The server answered 404 Not Found"},
        OutcomeRow{"FeedCutShort", {{"feed", "@/slow.xml"}}, {"--wait", "1"}, 6, kCutShort},
        OutcomeRow{"FeedWithoutAnAddress", {{"feed", "n/a"}}, {}, 4,
                   "could not load \"n/a\": it is no address (an address names its scheme and server"},
        OutcomeRow{"FeedWithoutAUrl", {{"feed", ""}}, {}, 4,
                   "not loaded: this feed module has no url: there is nothing to load"},
        OutcomeRow{"FeedRefused", {{"feed", "@/news.xml"}}, {"--tab", "2"}, 2, "--tab 2 is past the last of the 1 tabs"},
        OutcomeRow{"AlbumLoaded", {{"album", "@/news.xml"}}, {}, 0, ""},
        OutcomeRow{"AlbumFailed", {{"album", "@/gone.xml"}}, {}, 4,
                   "could not load \"@/gone.xml\": The server answered 404 Not Found"},
        OutcomeRow{"AlbumCutShort", {{"album", "@/slow.xml"}}, {"--wait", "1"}, 6, kCutShort},
        OutcomeRow{"AlbumWithoutAUrl", {{"album", ""}}, {}, 4,
                   "not loaded: this album module has no url: there is nothing to load"},
        OutcomeRow{"LocationLoaded", {{"georss", "@/news.xml"}}, {"--location", "50.1,-5.5"}, 0, ""},
        OutcomeRow{"LocationWithoutAPosition", {{"georss", "@/news.xml"}}, {}, 4,
                   "not loaded: it waits for the device's first position (a run gives one only with --location "
                   "LAT,LNG)"},
        OutcomeRow{"ModuleLoaded", {{"html", ""}}, {}, 0, ""},
        OutcomeRow{"ModuleWithoutAStartPage", {{"html", "", "none"}}, {}, 4,
                   "could not load \"webbridge_www/T1/index.html\": the bundle has no such file"},
        OutcomeRow{"ModuleCutShort", {{"html", "", "slow"}}, {"--wait", "1"}, 6, kCutShort},
        OutcomeRow{"ModuleStopped", {{"html", "", "spin"}}, {}, 4, "the page was stopped: it ran past its time limit"},
        OutcomeRow{"FormLoaded", {{"form", "@/post"}}, {}, 0, ""},
        OutcomeRow{"FormRefused", {{"form", "@/post"}}, {"--tab", "1", "--entry", "1"}, 2, "--entry needs a feed list"},
        OutcomeRow{"MailLoaded", {{"email", ""}}, {}, 0, ""},
        OutcomeRow{"CommunityLoaded", {{"ning", ""}}, {}, 0, ""},
        // Each action.
        OutcomeRow{"EntryLoaded", {{"feed", "@/news.xml"}}, {"--tab", "1", "--entry", "1"}, 0, ""},
        OutcomeRow{"EntryNothingToActOn", {{"feed", "@/news.xml"}}, {"--tab", "1", "--entry", "9"}, 5,
                   "tab 1 has no entry 9"},
        OutcomeRow{"ShareFailed", {{"feed", "@/news.xml"}}, {"--tab", "1", "--entry", "1", "--share", "socialnet"}, 4,
                   "could not load \"http://127.0.0.1:9/"},
        OutcomeRow{"LinkLoaded", {{"html", ""}}, {"--tab", "1", "--link", "more.html"}, 0, ""},
        OutcomeRow{"LinkToAMissingFile", {{"html", ""}}, {"--tab", "1", "--link", "nosuch.html"}, 4,
                   "could not load \"webbridge_www/T1/nosuch.html\": "},
        OutcomeRow{"LinkToAnErrorPage", {{"html", ""}}, {"--tab", "1", "--link", "@/page404"}, 4,
                   "could not load \"@/page404\": the server answered 404 not found"},
        OutcomeRow{"LinkCutShort", {{"html", ""}}, {"--tab", "1", "--link", "@/slow.html", "--wait", "1"}, 6, kCutShort},
        OutcomeRow{"TapElementLoaded", {{"html", ""}}, {"--tab", "1", "--tap-element", "more"}, 0, ""},
        OutcomeRow{"TapElementFailed", {{"html", ""}}, {"--tab", "1", "--tap-element", "nosuch"}, 4,
                   "could not load \"webbridge_www/T1/nosuch.html\": "},
        OutcomeRow{"TapElementNothingToActOn", {{"html", ""}}, {"--tab", "1", "--tap-element", "absent"}, 5,
                   "the page of tab 1 has no element \"absent\""},
        OutcomeRow{"AdvanceLoaded", {{"html", ""}}, {"--tab", "1", "--advance", "1"}, 0, ""},
        OutcomeRow{"AdvanceFailed", {{"html", "", "timer"}}, {"--tab", "1", "--advance", "1"}, 4,
                   "could not load \"webbridge_www/T1/nosuch.html\": "},
        OutcomeRow{"TypeLoaded", {{"html", ""}}, {"--tab", "1", "--type", "tides"}, 0, ""},
        OutcomeRow{"TapSubmitLoaded", {{"form", "@/post"}}, {"--tab", "1", "--type", "Hi", "--tap", "Submit"}, 0, ""},
        OutcomeRow{"TapSubmitFailed", {{"form", "@/post501"}}, {"--tab", "1", "--type", "Hi", "--tap", "Submit"}, 4,
                   "could not send the message: The message server answered with HTTP status 501."},
        OutcomeRow{"MailFailed", {{"email", ""}}, {"--tab", "1", "--type", "Hi", "--tap", "Submit"}, 4,
                   "could not send the message: "},
        OutcomeRow{"TapNothingToActOn", {{"form", "@/post"}}, {"--tab", "1", "--tap", "Absent"}, 5,
                   "tab 1 shows no button or bar item \"Absent\""},
        OutcomeRow{"LoginFailed", {{"ning", ""}}, {"--tab", "1", "--login", "ada:wrong"}, 4, "could not log in: "}),
    [](const ::testing::TestParamInfo<OutcomeRow>& info) { return std::string(info.param.name); });

// Without --online and with no route off this machine (its own network namespace, where the
// system allows one), a feed tab loads nothing: the once-a-run alert says so, and the tab and
// the status too.
TEST_F(AppTest, WithoutANetworkAFeedTabSaysItLoadedNothing) {
    if (quillan::test::runProcess({"unshare", "-rn", "true"}).status != 0) GTEST_SKIP() << "no network namespace here";
    writeModules(Array{feedModule("News", "http://127.0.0.1:9/news.xml"), feedModule("More", "http://127.0.0.1:9/more.xml")});
    for (const bool tree : {false, true}) {
        SCOPED_TRACE(tree ? "tree" : "summary");
        std::vector<std::string> argv = {"unshare", "-rn", QUILLAN_BINARY, "--bundle", bundle_, "--home", home_,
                                         "--wait", "5"};
        if (tree) argv.push_back("--tree");
        auto result = quillan::test::runProcess(argv, {}, 60);
        EXPECT_EQ(result.status, 4) << result.out << result.err;
        const std::string said = "\n  not loaded: there is no connection to the Internet (a run reaches the network "
                                 "only with --online)\n";
        std::size_t tabs = 0;
        for (auto at = result.out.find(said); at != std::string::npos; at = result.out.find(said, at + 1)) ++tabs;
        EXPECT_EQ(tabs, 2u) << "each tab says it\n" << result.out;
        const auto alert = result.out.find("\n  alert: http error / Unable to download new content because your "
                                           "iphone does not have connectivity to the Internet.\n\n    Please retry "
                                           "when you establish connectivity.\n");
        EXPECT_NE(alert, std::string::npos) << result.out;
        // Once in the run.
        EXPECT_EQ(result.out.find("alert: http error", alert + 10), std::string::npos) << result.out;
    }
}

} // namespace
} // namespace app_test
