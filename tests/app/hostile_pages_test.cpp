// Hostile pages in an html module, run by the program as a user runs it: each is stopped (or held to
// what it may hand out), the log stays small, and the run prints its screens in good time; a page
// that was stopped says so on its tab, and the run exits 4 for it. A page's text field takes the
// command line's typing, with its input and change events.
#include "tests/app/app_fixture.h"
#include "tests/support/HostileMarkup.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>

namespace app_test {
namespace {

using quillan::test::HTTPServerReply;
using quillan::test::HTTPServerRequest;
using quillan::test::LoopbackHTTPServer;

// Selectors whose matching would hold the main thread for many seconds in one call unless every
// step of it is counted: each page is stopped for its time, within its second.
struct SelectorPage {
    const char* what;
    std::string body;
    // Why the page is stopped.
    const char* reason = "it ran past its time limit";
};

std::vector<SelectorPage> hostileSelectorPages() {
    return {
        {"a compound of 200,000 classes over 1,000 elements of 63-byte class names",
         "<script>var c = 'x'.repeat(61) + ' z'; for (var i = 0; i < 1000; i++)"
         " document.body.appendChild(document.createElement('div')).className = c;</script>"
         "<script>document.querySelectorAll('div' + '.z'.repeat(200000));</script>"},
        {"a substring test of 1 MB against a value of 2 MB",
         "<script>var v = 'a'.repeat(2 << 20);"
         "document.body.appendChild(document.createElement('div')).setAttribute('data-x', v);</script>"
         "<script>for (;;) document.querySelectorAll('[data-x*=\"' + 'a'.repeat((1 << 20) - 1) + 'b\"]');</script>"},
        {"a repeating substring test of 1 MB against a value of 2 MB",
         "<script>var v = 'ab'.repeat(1 << 20);"
         "document.body.appendChild(document.createElement('div')).setAttribute('data-x', v);</script>"
         "<script>for (;;) document.querySelectorAll('[data-x*=\"' + 'ab'.repeat(1 << 19) + 'c\"]');</script>"},
    };
}

// Markup the HTML parser would take far longer than its length to read, and strings built from the
// tree that would pass the page's cap: each page is stopped for what it met, in good time.
std::vector<SelectorPage> hostileMarkupPages() {
    std::vector<SelectorPage> pages;
    for (auto& page : quillan::test::hostileMarkupPages()) pages.push_back({page.what, std::move(page.body), page.reason});
    return pages;
}

// String searches whose needle nearly matches everywhere, over megabytes, each in a loop: a search
// that compared the needle again at every byte would hold the app for minutes in one call; each
// call ends in milliseconds, and the page is stopped for its time.
std::vector<SelectorPage> hostileSearchPages() {
    auto search = [](const std::string& setUp, const std::string& call) {
        return "<script>" + setUp + ";</script><script>for (;;) " + call + ";</script>";
    };
    const std::string eight = "var hay = 'a'.repeat(8000000)";
    const std::string one = "var hay = 'a'.repeat(1000000)";
    return {
        {"indexOf of 4,000,001 bytes in 8,000,000", search(eight + ", needle = 'a'.repeat(4000000) + 'b'", "hay.indexOf(needle)")},
        {"lastIndexOf of 4,000,001 bytes in 8,000,000",
         search(eight + ", needle = 'b' + 'a'.repeat(4000000)", "hay.lastIndexOf(needle)")},
        {"includes of 4,000,001 bytes in 8,000,000",
         search(eight + ", needle = 'a'.repeat(4000000) + 'b'", "hay.includes(needle)")},
        {"split at 500,001 bytes over 1,000,000", search(one + ", needle = 'a'.repeat(500000) + 'b'", "hay.split(needle)")},
        {"replace of 500,001 bytes over 1,000,000",
         search(one + ", needle = 'a'.repeat(500000) + 'b'", "hay.replace(needle, 'x')")},
    };
}

TEST_F(AppTest, HostileModulePagesAreHeldToTheirBudgetsAndTheRunGoesOn) {
    writeModules(Array{Dictionary{{"fields", Dictionary{{"name", "Guide"}, {"type", "html"}, {"icon", "x.png"}}}}});
    std::filesystem::create_directories(bundle_ + "/webbridge_www/Guide");
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::string> steps;
        // Why the page may be stopped (any of them; none when it need not be): a busy machine may
        // meet the time limit before another.
        std::vector<std::string> logged;
    };
    std::vector<Case> cases = {
        {"markup set 60 times in one entry",
         "<div id=d></div><script>var m = '<p>harbour</p>'.repeat(40000);"
         "for (var i = 0; i < 60; i++) document.getElementById('d').innerHTML = m;</script>",
         {}, {"it ran past its time limit"}},
        {"console lines in a loop", "<script>for (;;) console.log('line', 'y'.repeat(2000));</script>", {},
         {"it kept pushing past its limits (log lines)", "it ran past its time limit"}},
        {"a 1 MiB alert every 10 ms",
         "<script>setInterval(function () { alert('x'.repeat(1 << 20)); }, 10);</script>", {"--advance", "2"}, {}},
    };
    for (const auto& page : hostileSelectorPages()) cases.push_back({page.what, page.body, {}, {page.reason}});
    // A busy machine may meet the time limit as a page sets up its attributes.
    for (const auto& page : hostileMarkupPages())
        cases.push_back({page.what, page.body, {}, {page.reason, "it ran past its time limit"}});
    for (const auto& page : hostileSearchPages())
        cases.push_back({page.what, page.body, {}, {page.reason}});
    int run_ = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        home_ = root_ + "/home-" + std::to_string(++run_);
        writeBundleFile("webbridge_www/Guide/index.html", "<html><head><title>Hostile</title></head><body><p>still here</p>" +
                                                              c.body + "</body></html>");
        std::vector<std::string> arguments = {"--wait", "20", "--tab", "1"};
        arguments.insert(arguments.end(), c.steps.begin(), c.steps.end());
        const auto start = std::chrono::steady_clock::now();
        auto result = run(arguments);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Generous: the page's entries end within their second; the rest is the run's own start.
        EXPECT_LT(took, 30.0);
        EXPECT_NE(result.out.find("text: still here"), std::string::npos) << result.out;
        const std::string log = logFileText();
        // The tab says what the log says: the page was stopped, and why.
        const auto stopped = log.find("the page was stopped: ");
        EXPECT_EQ(result.status, stopped == std::string::npos ? 0 : 4) << result.out << result.err;
        if (stopped != std::string::npos) {
            const std::string reason = log.substr(stopped, log.find('\n', stopped) - stopped);
            EXPECT_NE(result.out.find("\n  " + reason + " (webbridge_www/Guide/index.html)\n"), std::string::npos)
                << result.out;
        }
        if (!c.logged.empty()) {
            const bool said = std::any_of(c.logged.begin(), c.logged.end(), [&](const std::string& reason) {
                return log.find("the page was stopped: " + reason) != std::string::npos;
            });
            EXPECT_TRUE(said) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        }
        // A burst of a thousand lines of a thousand bytes at most, and the app's own.
        EXPECT_LT(log.size(), 1500000u);
        // Four alerts wait at most, each cut at 4 KiB.
        std::size_t alerts = 0;
        for (std::size_t at = result.out.find("    alert: "); at != std::string::npos;
             at = result.out.find("    alert: ", at + 1)) {
            ++alerts;
            EXPECT_LT(result.out.find('\n', at) - at, 4200u);
        }
        EXPECT_LE(alerts, 4u);
    }
}

// The same selectors, and the same string searches, in a remote ad's page (a Meridian banner over a
// feed tab): each page is stopped for its time, and the tab prints its rows in good time.
TEST_F(AppTest, HostileSelectorsInARemoteAdPageAreStoppedAndTheRunGoesOn) {
    LoopbackHTTPServer feeds([](const HTTPServerRequest&) { return HTTPServerReply::ok(rssFeed(3)); });
    writeConfiguration(Dictionary{{"configuration", Dictionary{{"ad_type", "meridian"}, {"ad_tag", "apid-7"}}},
                                  {"tarsel_host", "http://127.0.0.1:9"},
                                  {"modules", Array{feedModule("News", feeds.url("/news.xml"))}}});
    std::vector<SelectorPage> pages = hostileSelectorPages();
    for (auto& page : hostileMarkupPages()) pages.push_back(std::move(page));
    for (auto& page : hostileSearchPages()) pages.push_back(std::move(page));
    int run_ = 0;
    for (const auto& c : pages) {
        SCOPED_TRACE(c.what);
        home_ = root_ + "/home-" + std::to_string(++run_);
        const std::string page = "<p>Ferries</p>" + c.body;
        LoopbackHTTPServer ads([page](const HTTPServerRequest& request) {
            if (!request.target.starts_with("/getAd.php5")) return HTTPServerReply::status_(404, "Not Found");
            return HTTPServerReply::ok(page, {{"Content-Type", "text/html"}});
        });
        const auto start = std::chrono::steady_clock::now();
        auto result = run({"--online", "--wait", "25", "--setting", "meridian_ad_server=" + ads.url("")}, true, 60);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_LT(took, 30.0);
        EXPECT_NE(result.out.find("Item 3"), std::string::npos) << result.out;
        // A busy machine may meet the time limit first, as a page sets up what it then meets.
        const std::string log = logFileText();
        EXPECT_TRUE(log.find("the page was stopped: " + std::string(c.reason)) != std::string::npos ||
                    log.find("the page was stopped: it ran past its time limit") != std::string::npos)
            << result.out << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }
}

// A page's console text with line breaks is one line of the log, on standard error with --verbose
// and in the log file without: a line break in it cannot forge a line of the program's.
TEST_F(AppTest, AConsoleLineWithLineBreaksIsOneLineOfTheLog) {
    writeModules(Array{Dictionary{{"fields", Dictionary{{"name", "Guide"}, {"type", "html"}, {"icon", "x.png"}}}}});
    std::filesystem::create_directories(bundle_ + "/webbridge_www/Guide");
    writeBundleFile("webbridge_www/Guide/index.html",
                    "<html><body><p>still here</p><script>"
                    "console.log('first\\nquillan: FORGED line\\r\\n2025-01-01 00:00:00.000 FORGED too\\n');"
                    "</script></body></html>");
    for (bool verbose : {true, false}) {
        SCOPED_TRACE(verbose ? "on standard error" : "in the log file");
        home_ = root_ + (verbose ? "/home-verbose" : "/home-file");
        std::vector<std::string> arguments = {"--wait", "20", "--tab", "1"};
        if (verbose) arguments.push_back("--verbose");
        auto result = run(arguments);
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string log = verbose ? result.err : logFileText();
        EXPECT_NE(log.find("console: first\\nquillan: FORGED line\\r\\n2025-01-01 00:00:00.000 FORGED too"),
                  std::string::npos)
            << log;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_FALSE(line.starts_with("quillan: FORGED")) << line;
            EXPECT_FALSE(line.starts_with("2025-01-01 00:00:00.000 FORGED")) << line;
        }
    }
}

// A page that puts a getter of twenty seconds on Object.prototype, and makes its text's style an
// accessor, so that a read of its text that ran page code would run the getter: as a module page and
// as a remote Meridian banner, the program prints the page's text at once and ends in good time.
TEST_F(AppTest, AGetterAPagePutsInTheWayOfItsTextNeverRunsAsTheProgramPrintsIt) {
    const std::string trap =
        "<p id=text>still here</p><script>"
        "function hang() { var t = Date.now(); while (Date.now() - t < 20000) {} return 'block'; }"
        "Object.defineProperty(document.getElementById('text').style, 'display',"
        "  { get: hang, set: hang, enumerable: true, configurable: true });"
        "Object.defineProperty(Object.prototype, 'value', { get: hang, configurable: true });</script>";
    using quillan::test::HTTPServerReply;
    using quillan::test::HTTPServerRequest;
    quillan::test::LoopbackHTTPServer feeds([](const HTTPServerRequest&) { return HTTPServerReply::ok(rssFeed(1)); });
    quillan::test::LoopbackHTTPServer ads([&](const HTTPServerRequest& request) {
        if (!request.target.starts_with("/getAd.php5")) return HTTPServerReply::status_(404, "Not Found");
        return HTTPServerReply::ok(trap, {{"Content-Type", "text/html"}});
    });
    struct Case {
        const char* what;
        std::function<void()> configure;
        std::vector<std::string> arguments;
        std::string printed;
    } cases[] = {
        {"a module page",
         [&] {
             writeModules(Array{Dictionary{{"fields", Dictionary{{"name", "Guide"}, {"type", "html"}, {"icon", "x.png"}}}}});
             std::filesystem::create_directories(bundle_ + "/webbridge_www/Guide");
             writeBundleFile("webbridge_www/Guide/index.html", "<html><body>" + trap + "</body></html>");
         },
         {"--wait", "20", "--tab", "1"},
         "text: still here"},
        {"a remote Meridian banner",
         [&] {
             writeConfiguration(Dictionary{{"configuration", Dictionary{{"ad_type", "meridian"}, {"ad_tag", "apid-7"}}},
                                           {"tarsel_host", "http://127.0.0.1:9"},
                                           {"modules", Array{feedModule("News", feeds.url("/news.xml"))}}});
         },
         {"--online", "--wait", "20", "--setting", "meridian_ad_server=" + ads.url(""), "--setting",
          "meridian_conversion_server=" + ads.url("")},
         "MMBannerAdView (meridian): \"still here\""},
    };
    int run_ = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        home_ = root_ + "/home-getter-" + std::to_string(++run_);
        c.configure();
        const auto start = std::chrono::steady_clock::now();
        auto result = run(c.arguments);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_NE(result.out.find(c.printed), std::string::npos) << result.out;
        // Generous, and well below the getter's twenty seconds.
        EXPECT_LT(took, 15.0);
        EXPECT_EQ(logFileText().find("the page was stopped"), std::string::npos) << logFileText();
    }
}

TEST_F(AppTest, TypingIntoAModulePageRaisesItsInputAndChangeEvents) {
    writeModules(Array{Dictionary{{"fields", Dictionary{{"name", "Guide"}, {"type", "html"}, {"icon", "x.png"}}}}});
    std::filesystem::create_directories(bundle_ + "/webbridge_www/Guide");
    writeBundleFile("webbridge_www/Guide/index.html",
                    "<html><head><title>Search</title></head><body><input id=q><p id=heard></p><script>"
                    "var q = document.getElementById('q'), heard = document.getElementById('heard');"
                    "q.addEventListener('input', function () { heard.textContent = 'input ' + q.value; });"
                    "q.addEventListener('change', function () { heard.textContent += ', change'; });"
                    "</script></body></html>");
    auto result = run({"--wait", "20", "--tab", "1", "--type", "lighthouse"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Typed \"lighthouse\" into the page of tab 1"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("text: input lighthouse, change"), std::string::npos) << result.out;
}

} // namespace
} // namespace app_test
