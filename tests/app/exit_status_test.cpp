// What a run's exit status tells a script: loads that failed, actions that found nothing to act
// on or that the configuration rules out, and the runner printing a tab as soon as its work ends.
#include "tests/app/app_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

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

// The seconds of the day a log line was written (its first 23 characters: "2026-12-14 11:02:25.576").
std::optional<double> loggedAt(const std::string& line) {
    int hours = 0, minutes = 0, seconds = 0, millis = 0;
    if (line.size() < 23 || std::sscanf(line.c_str() + 11, "%2d:%2d:%2d.%3d", &hours, &minutes, &seconds, &millis) != 4)
        return std::nullopt;
    return hours * 3600.0 + minutes * 60.0 + seconds + millis / 1000.0;
}

// Moving the clock costs what the timers due on the way cost, never a step for each second: a day
// and ten years over a page with an hourly timer each end within the action's wait (the log says
// when the move began and ended), with every timer due run or the wait said to have run out first.
TEST_F(AppTest, MovingTheClockEndsWithinTheWait) {
    writeModules(Array{Dictionary{{"fields", Dictionary{{"name", "Guide"}, {"type", "html"}}}}});
    std::filesystem::create_directories(bundle_ + "/webbridge_www/Guide");
    writeBundleFile("webbridge_www/Guide/index.html",
                    "<html><body><p id=hours>none</p><script>var n = 0; setInterval(function () { "
                    "document.getElementById('hours').innerText = 'hour ' + ++n; }, 3600000);</script></body></html>");
    constexpr double kWait = 3;
    for (const auto& [seconds, hours] : {std::pair{"86400", "24"}, {"315360000", "87600"}}) {
        SCOPED_TRACE(std::string("--advance ") + seconds);
        home_ = root_ + "/home-" + seconds;
        auto result = run({"--wait", "3", "--tab", "1", "--advance", seconds});
        const bool ranAll = result.status == 0;
        if (ranAll) {
            EXPECT_TRUE(contains(result.out, std::string("\nClock moved on ") + seconds + " seconds in tab 1\n")) << result.out;
            EXPECT_TRUE(contains(result.out, std::string("  text: hour ") + hours + "\n")) << result.out;
        } else {
            EXPECT_EQ(result.status, 6) << result.out << result.err;
            EXPECT_TRUE(contains(result.out, "\n  (the clock had moved on ")) << result.out;
            EXPECT_TRUE(contains(result.out, std::string(" of the ") + seconds + " seconds when the 3-second wait ran out")) << result.out;
        }
        // From the log: when the move began, and when it and what its timers started had ended.
        std::optional<double> began, ended;
        std::stringstream log(logFileText());
        for (std::string line; std::getline(log, line);) {
            if (contains(line, "Moving the program's clock on ")) began = loggedAt(line);
            if (contains(line, "The program's clock moved on ")) ended = loggedAt(line);
        }
        ASSERT_TRUE(began && ended) << logFileText();
        const double took = *ended >= *began ? *ended - *began : *ended + 86400 - *began; // over midnight
        // The wait, and a second's room for a loaded machine.
        EXPECT_LE(took, kWait + 1) << result.out;
    }
}

} // namespace
} // namespace app_test

namespace app_test {
namespace {

// ---- Every tab kind and every action against what became of it ----------------------------------

// One tab of a row's bundle. `address` and the arguments hold "@" for the peer's address.
struct OutcomeTab {
    const char* kind;       // feed, album, georss, html, form, email, ning, or another type (a mistake)
    std::string address;    // a feed's url, a form's post address, an e-mail tab's relay (see relayAddress)
    // An html module's start page: "" a plain one, "none", "slow", "spin", "timer" (one that
    // leads to a missing page), "hourly" (a timer that counts the hours), "busy" (one every 10 ms).
    const char* page = "";
    // A file the configuration names and the bundle lacks: a feed tab's custom banner page
    // ("custom_ad_tag.html"), an e-mail tab's relay certificate.
    const char* lacks = "";
};

struct OutcomeRow {
    std::string name;
    std::vector<OutcomeTab> tabs;
    std::vector<std::string> arguments;
    int status;
    // The line that says what became of it: the same in the summary and in the tree ("" when it
    // loaded and did what it was asked, which says nothing), or on standard error for a run refused or
    // an action with nothing to act on.
    std::string line;
    // Other lines both say, each somewhere in what is printed (a row of several tabs or links, one
    // line each; what the configuration leaves wrong).
    std::vector<std::string> more = {};
    // How often `line` is said (one per tab or link of a row that tries several at once).
    int times = 1;
    // The configuration's ad_type ("custom" gives the banner a page of links, see writeBannerPage).
    const char* adType = "";
};

void PrintTo(const OutcomeRow& row, std::ostream* out) { *out << row.name; }

// A relay that speaks first as a failing one does: refuses at its greeting, never greets, or
// resets the connection.
class RawRelay {
public:
    enum class Way { Refuses, Silent, Resets };
    explicit RawRelay(Way way) : way_(way) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listen_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawRelay() {
        stopping_ = true;
        thread_.join();
        for (int fd : held_) ::close(fd);
        ::close(listen_);
    }
    int port() const { return port_; }

private:
    void serve() {
        while (!stopping_) {
            pollfd ready{listen_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (way_ == Way::Refuses) {
                const std::string greeting = "554 5.3.2 No service here\r\n";
                (void)!::write(fd, greeting.data(), greeting.size());
            } else if (way_ == Way::Resets) {
                ::linger hard{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                ::close(fd);
                continue;
            }
            held_.push_back(fd);
        }
    }
    Way way_;
    int listen_ = -1, port_ = 0;
    std::atomic<bool> stopping_{false};
    std::vector<int> held_;
    std::thread thread_;
};

// One peer for every row, serving each path a row names. Under "/k/KIND/NAME" it answers the way
// a row tries: KIND "ok" (what NAME asks for: a feed, a picture, a page, a sound, an ad, a reply of
// the community), 404, 500, 501, "loop" (a redirect to itself), "never" (holds the connection),
// "trickle" (a byte a second), "malformed" (a body that is not what NAME asks for) or "reset".
// An ok feed's query names how its items' sounds ("audio=KIND") or pictures ("photo=KIND") answer;
// a Banzo ad server "banzo.CLICK.LANDING" answers its click CLICK and opens a landing page LANDING.
class Outcomes : public AppTest, public ::testing::WithParamInterface<OutcomeRow> {
protected:
    static void SetUpTestSuite() {
        picture_ = new std::string(banzoTilePicture());
        // A podcast episode as real ones come: lame's MP3 behind a tag with 400 KB of cover art.
        const auto episode = quillan::test::runProcess(
            {quillan::test::python3Path(), quillan::test::supportFile("podcast_mp3.py"), "-", "--cover", "400000"});
        EXPECT_EQ(episode.status, 0) << episode.err;
        episode_ = new std::string(episode.out);
        peer_ = new quillan::test::LoopbackHTTPServer([](const quillan::test::HTTPServerRequest& r) {
            using quillan::test::HTTPServerReply;
            const std::string& path = r.target;
            if (path.starts_with("/k/")) return tried(r);
            if (path.starts_with("/slow")) {
                HTTPServerReply slow = HTTPServerReply::ok(rssFeed(1), {{"Content-Type", "text/javascript"}});
                slow.delay = 30;
                return slow;
            }
            if (path.starts_with("/news.xml")) return HTTPServerReply::ok(rssFeed(2));
            // XML that is no feed: a storage service's refusal and an outline of feeds.
            if (path == "/denied.xml")
                return HTTPServerReply::ok("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
                                           "<Message>Access Denied</Message></Error>",
                                           {{"Content-Type", "application/xml"}});
            if (path == "/outline.xml")
                return HTTPServerReply::ok("<?xml version=\"1.0\"?><opml version=\"2.0\"><head><title>Feeds</title></head>"
                                           "<body><outline text=\"News\" xmlUrl=\"http://127.0.0.1:9/news.xml\"/></body></opml>");
            if (path == "/post") return HTTPServerReply::ok("ok");
            if (path == "/post501") return HTTPServerReply::status_(501, "Not Implemented", "no");
            return HTTPServerReply::status_(404, "Not Found", "<html><body>nothing here</body></html>");
        });
        relays_ = new std::map<std::string, std::unique_ptr<RawRelay>>();
        relays_->emplace("554", std::make_unique<RawRelay>(RawRelay::Way::Refuses));
        relays_->emplace("never", std::make_unique<RawRelay>(RawRelay::Way::Silent));
        relays_->emplace("reset", std::make_unique<RawRelay>(RawRelay::Way::Resets));
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
        delete relays_;
        relays_ = nullptr;
        delete picture_;
        picture_ = nullptr;
        delete episode_;
        episode_ = nullptr;
    }

    // "/k/KIND/NAME?QUERY" answered the KIND way.
    static quillan::test::HTTPServerReply tried(const quillan::test::HTTPServerRequest& r) {
        using quillan::test::HTTPServerReply;
        const std::string rest = r.target.substr(3);
        const std::string kind = rest.substr(0, rest.find('/'));
        const std::string name = rest.substr(std::min(rest.size(), kind.size() + 1));
        if (kind == "ok" && name.starts_with("ningp.")) {
            // A community that lets the member in, then answers the profile the way NAME names
            // ("down": sent on to where nobody listens).
            const std::string way = name.substr(6, name.find('/') - 6);
            const std::string call = name.substr(std::min(name.size(), name.find('/')));
            const bool profile = call.find("/User") != std::string::npos;
            if (profile && way == "down")
                return HTTPServerReply::status_(302, "Found").with("Location", "http://127.0.0.1:9/User");
            quillan::test::HTTPServerRequest asked = r;
            asked.target = "/k/" + (profile ? way : std::string("ok")) + "/ning" + call;
            return tried(asked);
        }
        if (kind == "404") return HTTPServerReply::status_(404, "Not Found", "<html><body>nothing here</body></html>");
        if (kind == "500") return HTTPServerReply::status_(500, "Internal Server Error", "<html><body>oops</body></html>");
        if (kind == "501") return HTTPServerReply::status_(501, "Not Implemented", "<html><body>no</body></html>");
        if (kind == "loop") return HTTPServerReply::status_(302, "Found").with("Location", r.target);
        if (kind == "reset") {
            HTTPServerReply reply;
            reply.reset = true;
            return reply;
        }
        if (kind == "never") {
            HTTPServerReply reply;
            reply.silent = true;
            return reply;
        }
        HTTPServerReply reply = HTTPServerReply::ok(kind == "malformed" ? malformedBody(name) : body(r, name));
        if (name.find(".png") != std::string::npos && kind == "ok") reply.with("Content-Type", "image/png");
        if (name.substr(0, name.find('?')).ends_with(".mp3") && kind == "ok") reply.with("Content-Type", "audio/mpeg");
        if (name.find(".html") != std::string::npos || name.starts_with("login.php")) reply.with("Content-Type", "text/html");
        if (kind == "trickle") reply.trickle = 1;
        return reply;
    }
    static std::string queryValue(const std::string& name, const std::string& key) {
        const auto at = name.find(key + "=");
        if (at == std::string::npos) return "";
        const auto from = at + key.size() + 1;
        return name.substr(from, name.find('&', from) - from);
    }
    static std::string body(const quillan::test::HTTPServerRequest& r, const std::string& name) {
        const std::string base = "http://" + r.header("Host");
        if (name.find(".xml") != std::string::npos) {
            std::string extra;
            // The sound's address answers AUDIO's way, with what "sound" names ("a.wav", a sound).
            if (auto audio = queryValue(name, "audio"); !audio.empty()) {
                const std::string sound = queryValue(name, "sound");
                extra = "<enclosure url=\"" + address(base, audio, sound.empty() ? "a.wav" : sound) + "\" type=\"" +
                        (sound.ends_with(".mp3") ? "audio/mpeg" : "audio/wav") + "\" length=\"10\"/>";
            }
            if (auto photo = queryValue(name, "photo"); !photo.empty())
                extra = "<media:thumbnail xmlns:media=\"http://search.yahoo.com/mrss/\" url=\"" + address(base, photo, "p.png") +
                        "\"/>";
            return rssFeed(2, extra);
        }
        if (name.find(".png") != std::string::npos) return *picture_;
        if (name.find(".wav") != std::string::npos) return waveFile(0.25);
        if (name.find(".mp3") != std::string::npos) return *episode_;
        if (name.starts_with("banzo.")) {
            // The ad, whose click the row tries.
            const auto dot = name.find('.', 6);
            const std::string click = name.substr(6, dot - 6);
            const std::string landing = name.substr(dot + 1, name.find('/') - dot - 1);
            return R"({"text":"Tide tables","6":"screen","18":"url","jsonp_url":")" + address(base, click, "click." + landing) +
                   R"(","204":"/static/tile.png"})";
        }
        if (name.starts_with("banzoflex.")) {
            // A flex ad of one element, a web page that answers the way NAME names.
            const std::string way = name.substr(10, name.find('/') - 10);
            return R"({"text":"Tide tables","6":"screen","jsonp_url":")" + address(base, "ok", "click.ok") +
                   R"(","markup":{"v":[{"t":"wv","f":[0,0,80,40],"u":")" + address(base, way, "element.html") +
                   R"(","ut":"element"}]}})";
        }
        if (name.starts_with("click."))
            return R"({"redirect_url":")" + address(base, name.substr(6), "landing.html") + R"("})";
        if (name.starts_with("ning/") && name.find("/Token") != std::string::npos)
            return R"({"success":true,"entry":{"author":"ada","oauthToken":"t","oauthTokenSecret":"s"}})";
        if (name.starts_with("ning/") && name.find("/User") != std::string::npos)
            return R"({"success":true,"entry":{"statusMessage":"Out sailing","createdDate":"2009-05-14T08:30:00.000Z",)"
                   R"("fullName":"Ada Member","iconUrl":")" +
                   base + R"(/k/ok/p.png"}})";
        if (name.starts_with("ningwrong/")) return R"({"success":false,"reason":"Invalid email or password"})";
        if (name.starts_with("post")) return "ok";
        return "<html><head><title>Harbour</title></head><body><p>Harbour page</p></body></html>";
    }
    // Bytes that are not what `name` asks for.
    static std::string malformedBody(const std::string& name) {
        if (name.find(".xml") != std::string::npos)
            return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>T</title><item><title>Half</title>"
                   "<guid>h</guid></item><item><title>Cut</tit";
        if (name.find(".html") != std::string::npos || name.starts_with("login.php")) return "<html><body><p>Half a page";
        if (name.find(".wav") != std::string::npos) return "no sound at all";
        return "{\"success\": tru";
    }
    // An address that answers KIND (or is none: "down", nobody listens; "notaddr", no address).
    static std::string address(const std::string& base, const std::string& kind, const std::string& name) {
        if (kind == "down") return "http://127.0.0.1:9/" + name;
        if (kind == "notaddr") return "http://not an address/" + name;
        return base + "/k/" + kind + "/" + name;
    }

    static std::string filled(std::string text) {
        if (auto at = text.find('@'); at != std::string::npos && text != "@") text.replace(at, 1, peer_->url(""));
        return text;
    }

    // An e-mail tab's relay: "" one nobody runs, or "554", "never", "reset" (see RawRelay).
    static std::pair<std::string, std::string> relayAddress(const std::string& relay) {
        if (relay.empty()) return {"127.0.0.1", "9"};
        return {"127.0.0.1", std::to_string(relays_->at(relay)->port())};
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
                const auto [server, port] = relayAddress(tab.address);
                Dictionary fields{{"method", "email"}, {"server", server}, {"port", port},
                                  {"username", "reader@example.org"}, {"password", "pass"}};
                if (*tab.lacks) fields.set("smtpTrustedCertificate", Value(tab.lacks));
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
        const bool lacksBannerPage = std::any_of(row.tabs.begin(), row.tabs.end(), [](const OutcomeTab& tab) {
            return std::string(tab.lacks) == "custom_ad_tag.html";
        });
        if (std::string(row.adType) == "custom" && !lacksBannerPage) writeBannerPage();
        writeConfiguration(Dictionary{{"configuration", Dictionary{{"ad_type", row.adType},
                                                                   {"ad_tag", *row.adType ? "publisher-7" : ""},
                                                                   {"share_socialnet", true}}},
                                      {"tarsel_host", "http://127.0.0.1:9"},
                                      {"modules", modules}});
    }

    // Links to every way a page can answer: id "kKIND" leads to "/k/KIND/NAME".
    static std::string kindLinks(const std::string& name) {
        std::string links;
        for (const char* kind : {"ok", "404", "500", "501", "loop", "never", "trickle", "malformed", "reset", "down", "notaddr"})
            links += std::string("<a id=k") + kind + " href='" + address(peer_->url(""), kind, name) + "'>" + kind + "</a>";
        return links;
    }

    void writeModulePage(const std::string& module, const std::string& kind) {
        if (kind == "none") return;
        const std::string folder = "webbridge_www/" + module;
        std::filesystem::create_directories(bundle_ + "/" + folder);
        std::string body = "<p id=intro>Harbour Guide</p><input id=q><a id=more href=more.html>More</a>"
                           "<a id=nosuch href=nosuch.html>Gone</a>" +
                           kindLinks("p.html");
        if (kind == "slow") body += "<script src='" + peer_->url("/slow.js") + "'></script>";
        if (kind == "spin") body += "<script>for (;;) {}</script>";
        if (kind == "timer") body += "<script>setTimeout(function () { location = 'nosuch.html'; }, 500);</script>";
        if (kind == "hourly" || kind == "busy")
            body += std::string("<script>var n = 0; setInterval(function () { document.getElementById('intro').innerText = "
                                "'tick ' + ++n; }, ") +
                    (kind == "hourly" ? "3600000" : "10") + ");</script>";
        writeBundleFile(folder + "/index.html", "<html><head><title>Guide</title></head><body>" + body + "</body></html>");
        writeBundleFile(folder + "/more.html", "<html><head><title>More</title></head><body>More</body></html>");
        writeBundleFile(folder + "/spin.html", "<html><body><script>for (;;) {}</script></body></html>");
    }

    // The custom banner's page: a link to every way its panel's page can answer, and one that is
    // no address (the banner refuses it).
    void writeBannerPage() {
        writeBundleFile("custom_ad_tag.html", "<html><body><p>Harbour offers</p>" + kindLinks("panel.html") +
                                                  "<a id=refused href='not an address/offer.html'>Offer</a></body></html>");
    }

    static quillan::test::LoopbackHTTPServer* peer_;
    static std::string* picture_;
    static std::string* episode_;
    static std::map<std::string, std::unique_ptr<RawRelay>>* relays_;
};

quillan::test::LoopbackHTTPServer* Outcomes::peer_ = nullptr;
std::string* Outcomes::picture_ = nullptr;
std::string* Outcomes::episode_ = nullptr;
std::map<std::string, std::unique_ptr<RawRelay>>* Outcomes::relays_ = nullptr;

// What a tab or an action came to is said once, by the same line in the summary and in the tree,
// and the exit status follows from it. No screen a tab or an action shows may say nothing of its
// load.
TEST_P(Outcomes, TheSummaryTheTreeAndTheStatusSayWhatBecameOfIt) {
    const OutcomeRow& row = GetParam();
    writeRow(row);
    std::vector<std::string> arguments = {"--online", "--wait", "10", "--setting", "ning_api_base=" + filled("@"),
                                          "--setting", "socialnet_web_host=http://127.0.0.1:9"};
    for (const std::string& argument : row.arguments) arguments.push_back(filled(argument));
    const std::string line = filled(row.line);
    // The summary and the tree, each in a home of its own, run at once.
    std::vector<std::future<quillan::test::ProcessResult>> runs;
    for (const bool tree : {false, true}) {
        std::vector<std::string> given = arguments;
        if (tree) given.push_back("--tree");
        runs.push_back(std::async(std::launch::async, [this, given, tree] {
            return run(given, true, 120, root_ + (tree ? "/home-tree" : "/home-summary"));
        }));
    }
    for (const bool tree : {false, true}) {
        SCOPED_TRACE(tree ? "tree" : "summary");
        const auto result = runs[tree ? 1 : 0].get();
        EXPECT_EQ(result.status, row.status) << result.out << result.err;
        if (row.status == 2 || row.status == 5) {
            EXPECT_TRUE(contains(result.err, line)) << result.err;
        } else if (!line.empty()) {
            int said = 0;
            for (auto at = result.out.find("\n  " + line); at != std::string::npos;
                 at = result.out.find("\n  " + line, at + 1))
                ++said;
            // A machine busy enough may cut the tab printed before a slow action short too.
            if (row.status == 6) EXPECT_GE(said, row.times) << line << "\n" << result.out;
            else EXPECT_EQ(said, row.times) << line << "\n" << result.out;
        } else {
            for (const char* said : {"could not ", "not loaded: ", "(still loading", "the page was stopped"})
                EXPECT_FALSE(contains(result.out, said)) << result.out;
        }
        for (const std::string& more : row.more)
            EXPECT_TRUE(contains(result.out, filled(more))) << filled(more) << "\n" << result.out;
        EXPECT_FALSE(contains(result.out, "says nothing of what became of its load")) << result.out;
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
        // XML that is no feed is no feed loaded, whatever its root holds.
        OutcomeRow{"FeedNotAFeed", {{"feed", "@/denied.xml"}}, {}, 4,
                   "could not load \"@/denied.xml\": The server's reply is not a feed (a document of <Error>)"},
        OutcomeRow{"AlbumLoaded", {{"album", "@/news.xml"}}, {}, 0, ""},
        OutcomeRow{"AlbumNotAFeed", {{"album", "@/outline.xml"}}, {}, 4,
                   "could not load \"@/outline.xml\": The server's reply is not a feed (a document of <opml>)"},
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
        // A file the configuration names that the bundle lacks is said on the tab.
        OutcomeRow{"MailCertificateMissing", {{"email", "", "", "relay.pem"}}, {}, 0, "",
                   {"\n  smtpTrustedCertificate \"relay.pem\" is no file of the bundle: the relay must present a publicly "
                    "trusted certificate\n"}},
        OutcomeRow{"BannerPageMissing", {{"feed", "@/news.xml", "", "custom_ad_tag.html"}}, {}, 0, "",
                   {"\n  banner: AdsViewController \u203a CustomAdView (custom): no banner: the bundle has no "
                    "custom_ad_tag.html"},
                   1, "custom"},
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
        // A day of hourly timers runs them all; a day of timers every 10 ms cannot run in the wait.
        OutcomeRow{"AdvanceADay", {{"html", "", "hourly"}}, {"--tab", "1", "--advance", "86400"}, 0, "",
                   {"\nClock moved on 86400 seconds in tab 1\n", "tick 24"}},
        OutcomeRow{"AdvancePastTheWait", {{"html", "", "busy"}}, {"--tab", "1", "--advance", "86400", "--wait", "2"}, 6,
                   "(the clock had moved on ", {"\nClock moved on "}},
        OutcomeRow{"TypeLoaded", {{"html", ""}}, {"--tab", "1", "--type", "tides"}, 0, ""},
        OutcomeRow{"TapSubmitLoaded", {{"form", "@/post"}}, {"--tab", "1", "--type", "Hi", "--tap", "Submit"}, 0, ""},
        OutcomeRow{"TapSubmitFailed", {{"form", "@/post501"}}, {"--tab", "1", "--type", "Hi", "--tap", "Submit"}, 4,
                   "could not send the message: The message server answered with HTTP status 501."},
        OutcomeRow{"MailFailed", {{"email", ""}}, {"--tab", "1", "--type", "Hi", "--tap", "Submit"}, 4,
                   "could not send the message: "},
        OutcomeRow{"MailFailedWithoutItsCertificate", {{"email", "", "", "relay.pem"}},
                   {"--tab", "1", "--type", "Hi", "--tap", "Submit"}, 4, "could not send the message: ",
                   {"Tab 1 after tapping Submit", "\n  smtpTrustedCertificate \"relay.pem\" is no file of the bundle"}},
        // A link the custom banner refuses is a tap that opened nothing it asked for.
        OutcomeRow{"BannerLinkRefused", {{"feed", "@/news.xml"}}, {"--tab", "1", "--tap-element", "refused"}, 4,
                   "could not load \"not an address/offer.html\": the banner refused it: it is no address",
                   {"#refused: tapped, and the banner refused what it asked to open"}, 1, "custom"},
        OutcomeRow{"TapNothingToActOn", {{"form", "@/post"}}, {"--tab", "1", "--tap", "Absent"}, 5,
                   "tab 1 shows no button or bar item \"Absent\""},
        OutcomeRow{"LoginFailed", {{"ning", ""}}, {"--tab", "1", "--login", "ada:wrong"}, 4, "could not log in: "}),
    [](const ::testing::TestParamInfo<OutcomeRow>& info) { return std::string(info.param.name); });

// ---- Every tab kind and every action, against every way a server can answer ---------------------

// The ways a server answers a row: as asked, with an error status, a redirect to itself, never, a
// byte a second, a body that is not what was asked for, a reset; and nobody listening, and an
// address that is none.
const char* const kEveryWay[] = {"ok", "404", "500", "501", "loop", "never", "trickle", "malformed", "reset", "down", "notaddr"};

// The address at which `way` answers `name` ("@" the peer).
std::string triedAt(const std::string& way, const std::string& name) {
    if (way == "down") return "http://127.0.0.1:9/" + name;
    if (way == "notaddr") return "http://not an address/" + name;
    return "@/k/" + way + "/" + name;
}

// What a load that failed `way` says after its address, as far as every such load says the same.
std::string failedBecause(const std::string& way, bool page) {
    if (way == "404") return page ? "the server answered 404 not found" : "The server answered 404 Not Found";
    if (way == "500") return page ? "the server answered 500 internal server error" : "The server answered 500 Internal Server Error";
    if (way == "501") return page ? "the server answered 501 server error" : "The server answered 501 Not Implemented";
    return "";
}

bool slowWay(const std::string& way) { return way == "never" || way == "trickle"; }

// One row for each way a single target can be tried (an action of its own per run): `make` gives
// the row's tabs and arguments, `status` what a way comes to and `line` what it says.
// A row cut short waits 2 seconds: a tab's banner counts for one second, so the tab printed before
// the action is not cut short with it.
template <typename Make, typename Status, typename Line>
void eachWay(std::vector<OutcomeRow>& rows, const std::string& target, Make make, Status status, Line line,
             const std::vector<std::string>& except = {}) {
    for (const char* way : kEveryWay) {
        if (std::find(except.begin(), except.end(), way) != except.end()) continue;
        OutcomeRow row = make(std::string(way));
        row.name = target + "_" + way;
        row.status = status(std::string(way));
        row.line = row.status == 6 ? "(still loading when the 2-second wait ran out: shown as it stood)" : line(std::string(way));
        if (row.status == 6) row.arguments.insert(row.arguments.end(), {"--wait", "2"});
        rows.push_back(std::move(row));
    }
}

std::vector<OutcomeRow> everyWay() {
    std::vector<OutcomeRow> rows;
    const auto failing = [](const std::string& way) { return way == "ok" ? 0 : slowWay(way) ? 6 : 4; };

    // The tabs that load from the network, many at once: those that fail, those cut short, those
    // that load; an album's photos are what it shows, so they are tried too.
    {
        OutcomeRow failed{"Tabs_failed", {}, {"--location", "50.1,-5.5"}, 4, "could not load \""};
        OutcomeRow slow{"Tabs_cut_short", {}, {"--location", "50.1,-5.5", "--wait", "1"}, 6, kCutShort};
        OutcomeRow loaded{"Tabs_loaded", {}, {"--location", "50.1,-5.5"}, 0, ""};
        for (const char* way : kEveryWay)
            for (const auto& [kind, name] : {std::pair{"feed", "f.xml"}, {"album", "a.xml"}, {"georss", "g.xml"}}) {
                const std::string address = triedAt(way, name);
                OutcomeRow& row = std::string(way) == "ok" ? loaded : slowWay(way) ? slow : failed;
                row.tabs.push_back({kind, address});
                if (&row != &failed) continue;
                // A location list asks with its position added to the address.
                if (std::string(kind) == "georss") {
                    failed.more.push_back("could not load \"" + address + "?&lat=50.1");
                    continue;
                }
                std::string said = "could not load \"" + address + "\": " + failedBecause(way, false);
                if (std::string(way) == "malformed") said += "the feed is malformed XML (line 1: ";
                if (std::string(way) == "notaddr") said += "it is no address";
                failed.more.push_back(said);
            }
        for (const char* way : kEveryWay) {
            const std::string address = "@/k/ok/a.xml?photo=" + std::string(way);
            OutcomeRow& row = std::string(way) == "ok" ? loaded : slowWay(way) ? slow : failed;
            row.tabs.push_back({"album", address});
            if (&row == &failed)
                failed.more.push_back("could not load \"" + triedAt(way, "p.png") + "\": " + failedBecause(way, false));
        }
        // A feed read only in part keeps the rows it could read.
        failed.more.push_back("Half");
        failed.times = static_cast<int>(failed.tabs.size());
        slow.times = static_cast<int>(slow.tabs.size());
        for (OutcomeRow* row : {&failed, &slow, &loaded}) rows.push_back(*row);
    }

    // Links tapped in a module's page, and its elements that lead to pages: many in one run.
    {
        OutcomeRow failed{"Links_failed", {{"html", ""}}, {"--tab", "1"}, 4, "could not load \""};
        OutcomeRow slow{"Links_cut_short", {{"html", ""}}, {"--tab", "1", "--wait", "1"}, 6, ""};
        OutcomeRow loaded{"Links_loaded", {{"html", ""}}, {"--tab", "1"}, 0, ""};
        for (const char* way : kEveryWay) {
            const std::string address = triedAt(way, "p.html");
            const int status = std::string(way) == "malformed" ? 0 : failing(way);
            OutcomeRow& row = status == 0 ? loaded : status == 6 ? slow : failed;
            row.arguments.insert(row.arguments.end(), {"--link", address});
            row.more.push_back(address + (status == 0   ? ": loaded in the page"
                                          : status == 6 ? ": still loading"
                                                        : ": could not load it: " + failedBecause(way, true)));
        }
        slow.line = kCutShort;
        slow.times = 2;
        for (OutcomeRow* row : {&failed, &slow, &loaded}) rows.push_back(*row);
    }
    // An element that leads to a page: a tap that leads away leaves the next element behind, so
    // each such tap has a run of its own; those that never reach a page leave the module's page
    // shown, and go together.
    {
        std::vector<OutcomeRow> each;
        eachWay(
            each, "Element",
            [](const std::string& way) { return OutcomeRow{"", {{"html", ""}}, {"--tab", "1", "--tap-element", "k" + way}, 0, ""}; },
            [&](const std::string& way) { return way == "malformed" ? 0 : failing(way); },
            [](const std::string& way) {
                return way == "ok" || way == "malformed"
                           ? std::string()
                           : "could not load \"" + triedAt(way, "p.html") + "\": " + failedBecause(way, true);
            });
        OutcomeRow unreached{"Element_unreached", {{"html", ""}}, {"--tab", "1"}, 4, "could not load \"", {}, 0};
        for (OutcomeRow& row : each) {
            const std::string way = row.name.substr(row.name.find('_') + 1);
            if (way != "loop" && way != "reset" && way != "down" && way != "notaddr") {
                rows.push_back(std::move(row));
                continue;
            }
            unreached.arguments.insert(unreached.arguments.end(), {"--tap-element", "k" + way});
            unreached.more.push_back(row.line);
            ++unreached.times;
        }
        rows.push_back(std::move(unreached));
    }

    // The custom banner's links slide its panel out: the panel's page is what the tap opened.
    {
        OutcomeRow failed{"BannerPanel_failed", {{"feed", "@/news.xml"}}, {"--tab", "1"}, 4, "could not load \"", {}, 0, "custom"};
        OutcomeRow slow{"BannerPanel_cut_short", {{"feed", "@/news.xml"}}, {"--tab", "1", "--wait", "1"}, 6, kCutShort, {}, 0, "custom"};
        OutcomeRow loaded{"BannerPanel_loaded", {{"feed", "@/news.xml"}}, {"--tab", "1"}, 0, "", {}, 0, "custom"};
        for (const char* way : kEveryWay) {
            const std::string address = triedAt(way, "panel.html");
            const int status = std::string(way) == "malformed" ? 0 : failing(way);
            OutcomeRow& row = status == 0 ? loaded : status == 6 ? slow : failed;
            row.arguments.insert(row.arguments.end(), {"--tap-element", std::string("k") + way});
            ++row.times;
            if (status == 4) row.more.push_back("could not load \"" + address + "\": " + failedBecause(way, true));
            else row.more.push_back("    panel: " + address);
        }
        loaded.times = 1;
        for (OutcomeRow* row : {&failed, &slow, &loaded}) rows.push_back(*row);
    }

    // A podcast row plays its sound: the player asks for it, and says it played only a sound that
    // came and decodes.
    eachWay(
        rows, "EntryAudio",
        [](const std::string& way) {
            const std::string did = way == "ok" ? "played" : slowWay(way) ? "was still loading" : "could not play";
            return OutcomeRow{"", {{"feed", "@/k/ok/f.xml?audio=" + way}}, {"--tab", "1", "--entry", "1"}, 0, "",
                              {"Row 1 of tab 1 " + did + " the audio " + triedAt(way, "a.wav")}};
        },
        [&](const std::string& way) { return failing(way); },
        [](const std::string& way) {
            if (way == "ok") return std::string();
            if (way == "malformed")
                return "could not play \"" + triedAt(way, "a.wav") + "\": what came is no sound a player can decode";
            return "could not load \"" + triedAt(way, "a.wav") + "\": " + failedBecause(way, true);
        });
    // A podcast's sound: an MP3 whose cover art puts its first frame 400 KB in.
    rows.push_back(OutcomeRow{"EntryAudio_podcast", {{"feed", "@/k/ok/f.xml?audio=ok&sound=episode.mp3"}}, {"--tab", "1", "--entry", "1"}, 0,
                              "", {"Row 1 of tab 1 played the audio @/k/ok/episode.mp3"}});
    // The sound's address answers a web page.
    rows.push_back(OutcomeRow{"EntryAudio_page", {{"feed", "@/k/ok/f.xml?audio=ok&sound=a.html"}}, {"--tab", "1", "--entry", "1"}, 4,
                              "could not play \"@/k/ok/a.html\": the server answered with a web page (text/html), not a sound",
                              {"Row 1 of tab 1 could not play the audio @/k/ok/a.html"}});

    // Sharing to SocialNet lays its login page over the window.
    eachWay(
        rows, "ShareSocialNet",
        [](const std::string& way) {
            const std::string host = way == "down" ? "http://127.0.0.1:9" : "@/k/" + way;
            return OutcomeRow{"", {{"feed", "@/news.xml"}}, {"--tab", "1", "--entry", "1", "--share", "socialnet", "--setting", "socialnet_web_host=" + host}, 0, ""};
        },
        [&](const std::string& way) { return way == "malformed" ? 0 : failing(way); },
        [](const std::string& way) {
            return way == "ok" || way == "malformed" ? std::string() : "could not load \"" + triedAt(way, "login.php?");
        },
        // A host setting that is no address leaves the service's own host in its place, which is
        // off this machine.
        {"notaddr"});

    // A Banzo banner tapped: its ad server, the click's answer and the landing page the answer opens.
    const auto banzo = [](const std::string& server, const std::string& click, const std::string& landing) {
        const std::string ads = server == "down" ? "http://127.0.0.1:9" : server == "notaddr" ? "http://not an address" : "@/k/" + server + "/banzo." + click + "." + landing;
        // The tab's banner line is printed under its tree too.
        return OutcomeRow{"", {{"feed", "@/news.xml"}}, {"--tab", "1", "--tap-ad", "--setting", "banzo_ad_server=" + ads, "--setting", "banzo_static_host=@/k/ok"}, 0, "", {"banner: AdsViewController \u203a BanzoView"}, 1, "banzo"};
    };
    eachWay(
        rows, "TapAdServer", [&](const std::string& way) { return banzo(way, "ok", "ok"); },
        [&](const std::string& way) { return failing(way); },
        [](const std::string& way) {
            return way == "ok" ? std::string() : way == "malformed" ? "Banzo's ad server sent no ad" : "could not get an ad from Banzo's ad server";
        });
    eachWay(
        rows, "TapAdClick", [&](const std::string& way) { return banzo("ok", way, "ok"); },
        [&](const std::string& way) { return failing(way); },
        [](const std::string& way) { return way == "ok" ? std::string() : "could not load \"" + triedAt(way, "click.ok") + "\": "; });
    // A Banzo flex ad whose element, a web page, answers each way: an element that failed is an ad
    // that failed, said with its address and why (an ad that loaded shows no text or picture to tap).
    eachWay(
        rows, "TapAdFlexElement",
        [](const std::string& way) {
            return OutcomeRow{"", {{"feed", "@/news.xml"}}, {"--tab", "1", "--tap-ad", "--setting", "banzo_ad_server=@/k/ok/banzoflex." + way, "--setting", "banzo_static_host=@/k/ok"}, 0, "", {"banner: AdsViewController \u203a BanzoView"}, 1, "banzo"};
        },
        [&](const std::string& way) { return failing(way); },
        [](const std::string& way) {
            return "the flex ad could not be built: its element \"" + triedAt(way, "element.html") + "\" could not be loaded: " +
                   failedBecause(way, true);
        },
        {"ok", "malformed"});
    eachWay(
        rows, "TapAdLanding", [&](const std::string& way) { return banzo("ok", "ok", way); },
        [&](const std::string& way) { return way == "malformed" ? 0 : failing(way); },
        [](const std::string& way) {
            if (way == "notaddr")
                return "could not load \"" + triedAt("ok", "click.notaddr") +
                       "\": Banzo's ad server answered the click with a page that is no address";
            return way == "ok" || way == "malformed" ? std::string() : "could not load \"" + triedAt(way, "landing.html");
        });

    // A form posted.
    eachWay(
        rows, "FormPost",
        [](const std::string& way) {
            return OutcomeRow{"", {{"form", triedAt(way, "post")}}, {"--tab", "1", "--type", "Hi", "--tap", "Submit"}, 0, ""};
        },
        [&](const std::string& way) { return way == "malformed" ? 0 : failing(way); },
        [](const std::string& way) { return way == "ok" || way == "malformed" ? std::string() : "could not send the message: "; });

    // A login to the community, and the profile a logged-in community tab loads.
    eachWay(
        rows, "Login",
        [](const std::string& way) {
            const std::string base = way == "down" ? "http://127.0.0.1:9" : "@/k/" + way + "/ning";
            return OutcomeRow{"", {{"ning", ""}}, {"--tab", "1", "--login", "ada:pw", "--setting", "ning_api_base=" + base}, 0, ""};
        },
        [&](const std::string& way) { return failing(way); },
        [](const std::string& way) {
            return way == "ok" ? std::string() : "could not log in: Invalid Login: Could not login into this network at this time. (" + (failedBecause(way, true));
        },
        // A base that is no address leaves the service's own in its place, which is off this machine.
        {"notaddr"});
    // Logged in, the community tab loads the member's profile.
    eachWay(
        rows, "CommunityProfile",
        [](const std::string& way) {
            return OutcomeRow{"", {{"ning", ""}}, {"--tab", "1", "--login", "ada:pw", "--setting", "ning_api_base=@/k/ok/ningp." + way}, 0, ""};
        },
        [&](const std::string& way) { return failing(way); },
        [](const std::string& way) { return way == "ok" ? std::string() : "could not load the profile: "; }, {"notaddr"});

    // A wrong password: the community's own reason goes with the system's message.
    rows.push_back(OutcomeRow{"Login_refused", {{"ning", ""}}, {"--tab", "1", "--login", "ada:nope", "--setting", "ning_api_base=@/k/ok/ningwrong"}, 4,
                              "could not log in: Invalid Login: Could not login into this network at this time. (Invalid email or password)"});
    // A relay that refuses at its greeting, never greets, or resets (nobody listening: MailFailed).
    rows.push_back(OutcomeRow{"MailRelay_refuses", {{"email", "554"}}, {"--tab", "1", "--type", "Hi", "--tap", "Submit"}, 4,
                              "could not send the message: The server refused the connection. It said: 554 5.3.2 No service here"});
    rows.push_back(OutcomeRow{"MailRelay_never", {{"email", "never"}}, {"--tab", "1", "--type", "Hi", "--tap", "Submit", "--wait", "2"}, 6,
                              "(still loading when the 2-second wait ran out: shown as it stood)"});
    rows.push_back(OutcomeRow{"MailRelay_resets", {{"email", "reset"}}, {"--tab", "1", "--type", "Hi", "--tap", "Submit"}, 4,
                              "could not send the message: "});
    // A page stopped for its limits is no page loaded, in the link's line as in the tab's.
    rows.push_back(OutcomeRow{"Link_stopped", {{"html", ""}}, {"--tab", "1", "--link", "spin.html"}, 4,
                              "the page was stopped: it ran past its time limit (webbridge_www/T1/spin.html)",
                              {"/T1/spin.html: the page was stopped: it ran past its time limit"}});
    // What the configuration leaves wrong is said under the tree as in the summary.
    rows.push_back(OutcomeRow{"ConfigurationMistakes", {{"weird", "@/news.xml"}}, {}, 0, "",
                              {"  module type \"weird\" is none of", "  banner: AdsViewController (no network): ad_type \"Meridian\" names no ad network"}, 1, "Meridian"});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryWay, Outcomes, ::testing::ValuesIn(everyWay()),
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
