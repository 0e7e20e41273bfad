// What a web view reads from this machine: only regular files, each at most the reply cap, and
// only for the app or for a page that is a file itself. A FIFO, a device or a folder fails the load
// at once; a page from the network (its navigation, its script, its server's redirect) reads no
// file, whatever the delegate answers; a file page reads only within its view's reach, judged where
// the open leads. And how it goes out to the network: as the app's own traffic by default, or as
// background traffic when its pages are a third party's.
#include "tests/ui/web_fixture.h"
#include "tests/support/FilePageWays.h"
#include "tests/support/RefusalTiming.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/network/URLConnection.h"
#include "platform/ui/Application.h"

#include <chrono>
#include <optional>
#include <filesystem>

#include <sys/stat.h>

namespace {

using WebFiles = WebPage;
using WebTraffic = WebPage;

struct Failing : test::Recorder {
    std::optional<foundation::Error> error;
    void webViewDidFailLoadWithError(WebView& w, const foundation::Error& e) override {
        Recorder::webViewDidFailLoadWithError(w, e);
        error = e;
    }
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST_F(WebFiles, OnlyRegularFilesAreReadAndTheOthersFailAtOnce) {
    write("page.html", "<title>Regular</title><p>read</p>");
    write("secret.txt", "the secret");
    const std::string fifo = folder.path() + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(folder.path() + "/folder");
    {
        // Past the reply cap (a sparse file: nothing is written).
        std::ofstream big(folder.path() + "/big.html", std::ios::binary);
        big.seekp(static_cast<std::streamoff>(web::Fetch::kMaximumBodyLength) + 1);
        big.put('x');
    }
    struct Case {
        std::string url;
        long long code; // 0: loads
        const char* said;
    } cases[] = {
        {file("page.html"), 0, ""},
        {"file://" + fifo, -3000, "not a regular file"},
        {"file:///dev/zero", -3000, "not a regular file"},
        {file("folder"), -1101, "folder"},
        {file("big.html"), -1103, "maximum size"},
        {file("missing.html"), -1100, "not found"},
    };
    auto failing = std::make_shared<Failing>();
    // The app's own loads, in a view that reads the folder and the system's devices.
    web->setFileReach(WebFileReach{{folder.path(), "/dev"}, {}});
    web->setDelegate(failing);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        failing->error.reset();
        const auto start = std::chrono::steady_clock::now();
        web->loadRequest(WebRequest(c.url));
        ASSERT_TRUE(settle());
        // At once: the load never waits for a writer or an end that does not come (generous bound).
        EXPECT_LT(secondsSince(start), 2.0);
        const auto& error = failing->error;
        if (c.code == 0) {
            EXPECT_FALSE(error);
            EXPECT_EQ(web->pageTitle(), "Regular");
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, c.code);
            EXPECT_NE(error->localizedDescription().find(c.said), std::string::npos) << error->localizedDescription();
        }
    }
}

// Each way a page from the network could reach a file, with a delegate that allows every load: the
// file's text is never shown and never reaches the page.
TEST_F(WebFiles, APageFromTheNetworkReadsNoFile) {
    write("secret.txt", "the-secret");
    write("secret.js", "document.title = 'the-secret';");
    const std::string secret = file("secret.txt");
    LoopbackHTTPServer server([&](const HTTPServerRequest& r) {
        if (r.target == "/to-file") return HTTPServerReply::status_(302, "Found").with("Location", secret);
        if (r.target == "/script")
            return HTTPServerReply::ok("<title>Remote</title><script src='" + file("secret.js") + "'></script>",
                                       {{"Content-Type", "text/html"}});
        return HTTPServerReply::ok("<title>Remote</title><p>remote</p>", {{"Content-Type", "text/html"}});
    });
    struct Case {
        const char* what;
        std::function<void()> act;
    } cases[] = {
        {"location set by an http page",
         [&] {
             web->loadRequest(WebRequest(server.url("/page")));
             ASSERT_TRUE(settle());
             eval("location = '" + secret + "'");
         }},
        {"a link tapped in an http page",
         [&] {
             web->loadHTMLString("<a id=l href='" + secret + "'>l</a>", server.url("/ad.html"));
             ASSERT_TRUE(settle());
             web->tapElement("l");
         }},
        {"a form of an ad page given an http base",
         [&] {
             web->loadHTMLString("<form id=f action='" + secret + "'></form>", "http://ads.example.test/");
             ASSERT_TRUE(settle());
             eval("document.getElementById('f').submit()");
         }},
        {"a page with no address of its own",
         [&] {
             web->loadHTMLString("<p>blank</p>");
             ASSERT_TRUE(settle());
             eval("location.href = '" + secret + "'");
         }},
        {"a server's redirect", [&] { web->loadRequest(WebRequest(server.url("/to-file"))); }},
        {"a script of an http page", [&] { web->loadRequest(WebRequest(server.url("/script"))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        foundation::LogCapture captured;
        recorder->asked.clear();
        c.act();
        turn();
        ASSERT_TRUE(settle());
        turn();
        EXPECT_EQ(web->pageText().find("the-secret"), std::string::npos) << web->pageText();
        EXPECT_NE(web->pageTitle(), "the-secret");
        // A redirect to a file is refused before anyone is asked about it.
        if (std::string(c.what) == "a server's redirect") {
            for (const auto& asked : recorder->asked) EXPECT_NE(asked.first.url, secret);
        }
    }
    // The app's own loads, and a file page's, read files as before.
    web->loadRequest(WebRequest(file("secret.txt")));
    ASSERT_TRUE(settle());
    EXPECT_EQ(web->pageText(), "the-secret");
    ASSERT_TRUE(load("<script src='secret.js'></script>"));
    EXPECT_EQ(web->pageTitle(), "the-secret");
}

// A file page reads the files of its view's reach and no other, however it names them: a script of
// its markup or any request of its script, a ".." or its escape, a link inside the folder that leads
// out (to a file or a folder), a file the reach's refusal names. Each refusal fails the load and is
// said in the page's log. A view's own loads keep to its reach too.
TEST_F(WebFiles, AFilePageReadsOnlyWithinItsViewsReach) {
    namespace fs = std::filesystem;
    const std::string site = folder.path() + "/site", outside = folder.path() + "/outside";
    test::writeFilePageSecret(outside + "/secret.js", "SECRET-OUTSIDE");
    test::writeFilePageSecret(site + "/private.js", "SECRET-PRIVATE");
    write("site/own.js", "window.own = (window.own || '') + 'own;';");
    fs::create_directories(site + "/sub");
    write("site/sub/deeper.js", "window.own = (window.own || '') + 'deeper;';");
    fs::create_symlink(outside + "/secret.js", site + "/out-link.js");
    fs::create_directory_symlink(outside, site + "/out-folder");
    web->setFileReach(WebFileReach{{site}, [](const std::string& path) {
                                       return path.ends_with("/private.js") ? std::string("it is kept private") : "";
                                   }});
    struct Refused {
        std::string src;
        std::string said;
    } refused[] = {
        {"../outside/secret.js", "outside the folders"},
        {"%2e%2e/outside/secret.js", "outside the folders"},
        {"file://" + outside + "/secret.js", "outside the folders"},
        {"out-link.js", "(it leads to " + outside + "/secret.js)"},
        {"out-folder/secret.js", "(it leads to " + outside + "/secret.js)"},
        {"private.js", "it is kept private"},
    };
    std::string markup = "<script src='own.js'></script><script src='sub/deeper.js'></script>";
    for (const auto& r : refused) markup += "<script src='" + r.src + "'></script>";
    {
        foundation::LogCapture log;
        ASSERT_TRUE(load(test::filePageAttacker(markup), "site/page.html"));
        EXPECT_EQ(eval("window.own"), "own;deeper;");
        EXPECT_EQ(eval("String(window.stolen)"), "undefined");
        for (const auto& r : refused) {
            SCOPED_TRACE(r.src);
            EXPECT_TRUE(log.contains(": could not load the script ")) << log.text();
            EXPECT_TRUE(log.contains(r.said)) << log.text();
        }
    }
    // Every request of its script, to a file outside, through a link that leads out, or refused.
    std::vector<test::FileTarget> targets = {
        {"a file outside", "../outside/secret.js", outside + "/secret.js"},
        {"a link that leads out", "out-link.js", site + "/out-link.js"},
        {"a refused file", "private.js", site + "/private.js"},
    };
    test::expectFilePageNavigationsGetNothing(*web, targets, {"could not load"});
    // Its own files load by every way as before.
    eval("location.href = 'sub/deeper.js'");
    test::settleFilePage(*web, [&] { return web->pageText().find("deeper;") != std::string::npos; });
    EXPECT_EQ(web->request().url, file("site/sub/deeper.js"));

    // The view's own load keeps to its reach.
    auto failing = std::make_shared<Failing>();
    web->setDelegate(failing);
    web->loadRequest(WebRequest("file://" + outside + "/secret.js"));
    ASSERT_TRUE(settle());
    ASSERT_TRUE(failing->error);
    EXPECT_EQ(failing->error->code, -1102);
    EXPECT_EQ(web->pageText().find("SECRET"), std::string::npos);
}

// A view given no reach reads no file at all, whoever asks: the app's own load (a feed's link in the
// in-app browser, an ad's click-through), a link tapped before anything was shown, a file page's
// link, script or navigation. Each fails with why, and nothing of the file is shown.
TEST_F(WebFiles, AViewWithNoReachReadsNoFileWhoeverAsks) {
    std::filesystem::create_directories(folder.path() + "/site");
    write("site/page.html", test::filePageAttacker("<p>SECRET-PAGE</p>"));
    write("site/own.js", "window.own = 'SECRET-SCRIPT';");
    const std::string page = file("site/page.html");
    std::shared_ptr<WebView> bare;
    auto failing = std::make_shared<Failing>();
    auto settled = [&] { return RunLoop::main().runUntil([&] { return !bare->isLoading(); }, 20); };
    // A page of the view whose address is a file (given as text, as an owner may).
    auto filePage = [&] {
        bare->loadHTMLString("<title>own</title><p>own</p>", file("site/other.html"));
        ASSERT_TRUE(settled());
    };
    struct Way {
        const char* what;
        std::function<void()> act;
        const char* said;
    } ways[] = {
        {"the app's load", [&] { bare->loadRequest(WebRequest(page)); }, "this web view shows no file of this machine"},
        {"the app's load of a file of the system", [&] { bare->loadRequest(WebRequest("file:///etc/hostname")); },
         "this web view shows no file of this machine"},
        {"a link tapped before anything was shown", [&] { bare->tapLink(page); }, "shows no file"},
        {"a redirect before anything was shown", [&] { bare->redirect(page); }, "shows no file"},
        {"a file page's link",
         [&] {
             filePage();
             bare->tapLink(page);
         },
         "gives its file pages no folder"},
        {"a file page's navigation",
         [&] {
             filePage();
             bare->stringByEvaluatingJavaScriptFromString("location.href = 'page.html'");
         },
         "gives its file pages no folder"},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        bare = std::make_shared<WebView>(Rect(0, 0, 320, 460));
        bare->setDelegate(failing);
        failing->error.reset();
        way.act();
        // Until it failed, or the file's page came in its place.
        RunLoop::main().runUntil([&] { return failing->error || bare->pageTitle() == "attacker"; }, 10);
        ASSERT_TRUE(settled());
        EXPECT_EQ(bare->pageText().find("SECRET"), std::string::npos) << bare->pageText();
        EXPECT_NE(bare->pageTitle(), "attacker");
        ASSERT_TRUE(failing->error);
        EXPECT_EQ(failing->error->code, -1102);
        EXPECT_NE(failing->error->localizedDescription().find(way.said), std::string::npos)
            << failing->error->localizedDescription();
    }
    // A file page's script is not read.
    foundation::LogCapture log;
    bare->loadHTMLString(test::filePageAttacker("<script src='own.js'></script>"), page);
    ASSERT_TRUE(settled());
    EXPECT_EQ(bare->pageTitle(), "attacker");
    EXPECT_EQ(bare->stringByEvaluatingJavaScriptFromString("String(window.own)"), "undefined");
    EXPECT_TRUE(log.contains("could not load the script " + file("site/own.js") + ": this web view gives its file pages no folder"))
        << log.text();
}

// Watches the calls a file fetch makes on the file system while it lives.
struct FileCalls {
    explicit FileCalls(web::Fetch::FileCallWatch watch = {}) {
        previous = web::Fetch::setFileCallWatch([this, watch](std::string_view call, const std::string& path) {
            calls.push_back(std::string(call) + " " + path);
            if (watch) watch(call, path);
        });
    }
    ~FileCalls() { web::Fetch::setFileCallWatch(std::move(previous)); }
    FileCalls(const FileCalls&) = delete;
    FileCalls& operator=(const FileCalls&) = delete;
    std::vector<std::string> calls;
    web::Fetch::FileCallWatch previous;
};

// A file refused as outside the reach is refused by its name, before the file system is asked
// anything of it: through a folder outside that exists and one that does not, each spelt with
// hundreds of ".." (escaped, as a page may), the refusal is the same, the name never reaches the
// file system, and it takes the same processor time (a walk to the end of a folder that exists
// took eight times as long as one that stopped at a missing folder, and told a page which it was).
TEST_F(WebFiles, ARefusalTellsNothingOfWhatLiesOutsideTheReach) {
    namespace fs = std::filesystem;
    const std::string site = folder.path() + "/site", outside = folder.path() + "/outside";
    fs::create_directories(site);
    fs::create_directories(outside + "/there");
    write("site/own.js", "window.own = 'own';");
    web->setFileReach(WebFileReach{{site}, {}});
    const std::string there = test::nameThroughAgainAndAgain("file://" + outside, "there", "secret.js", "%2e%2e");
    const std::string missing = test::nameThroughAgainAndAgain("file://" + outside, "missing", "secret.js", "%2e%2e");
    const std::string page = file("site/page.html");
    auto refusal = [&](const std::string& url) {
        std::optional<web::FetchReply> got;
        auto fetch = web::Fetch::start(WebRequest(url), [&](web::FetchReply reply) { got = std::move(reply); }, {},
                                       page, {}, &*web->fileReach());
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return got.has_value(); }, 10));
        return got;
    };
    {
        FileCalls watched;
        for (const auto& url : {there, missing}) {
            SCOPED_TRACE(url.substr(0, 120));
            const auto got = refusal(url);
            ASSERT_TRUE(got && got->error);
            EXPECT_EQ(got->error->code, -1102);
            EXPECT_EQ(got->error->localizedDescription(), "it lies outside the folders this web view's pages may read");
        }
        // A name longer than any file's is refused unread, whatever it spells.
        std::string far = "file://" + site + "/";
        while (far.size() < (2u << 20)) far += "%2e%2e/";
        const auto tooLong = refusal(far + "secret.js");
        ASSERT_TRUE(tooLong && tooLong->error);
        EXPECT_NE(tooLong->error->localizedDescription().find("longer than a file's can be"), std::string::npos)
            << tooLong->error->localizedDescription();
        EXPECT_TRUE(watched.calls.empty()) << watched.calls.size() << " calls, the first: " << watched.calls.front().substr(0, 200);
        watched.calls.clear();
        // A file inside is looked up and opened as before.
        const auto own = refusal(file("site/own.js"));
        ASSERT_TRUE(own);
        EXPECT_FALSE(own->error);
        EXPECT_EQ(own->body, "window.own = 'own';");
        EXPECT_EQ(watched.calls, (std::vector<std::string>{"look " + site + "/own.js", "open " + site + "/own.js"}));
    }
    auto refuse = [&](const std::string& url) {
        return [&, url] {
            web::Fetch::start(WebRequest(url), [](web::FetchReply) {}, {}, page, {}, &*web->fileReach())->cancel();
        };
    };
    test::expectRefusalsTakeTheSameTime(refuse(there), refuse(missing), [&] { turn(); });
}

// A file whose name led inside the reach as it was looked up and outside once it was opened (a link
// in the folder swapped in between) is judged where it was opened: it is not read, by a script of the
// page or by the view's own load, and the page's log says where it led.
TEST_F(WebFiles, AFileSwappedBetweenTheLookAndTheOpenIsJudgedWhereItWasOpened) {
    namespace fs = std::filesystem;
    const std::string site = folder.path() + "/site", outside = folder.path() + "/outside";
    test::writeFilePageSecret(outside + "/secret.js", "SECRET-OUTSIDE");
    fs::create_directories(site);
    write("site/own.js", "window.own = 'own';");
    fs::create_symlink(site + "/own.js", site + "/swapped.js");
    web->setFileReach(WebFileReach{{site}, {}});
    // Between the look at swapped.js and its open, the link is made to lead outside; it leads back
    // inside once the fetch is over.
    FileCalls watched([&](std::string_view call, const std::string& path) {
        if (call != "open" || !path.ends_with("/swapped.js")) return;
        fs::remove(site + "/swapped.js");
        fs::create_symlink(outside + "/secret.js", site + "/swapped.js");
    });
    auto leadInside = [&] {
        fs::remove(site + "/swapped.js");
        fs::create_symlink(site + "/own.js", site + "/swapped.js");
    };
    {
        foundation::LogCapture log;
        ASSERT_TRUE(load(test::filePageAttacker("<script src='swapped.js'></script>"), "site/page.html"));
        EXPECT_EQ(eval("String(window.stolen)"), "undefined");
        EXPECT_TRUE(log.contains("could not load the script " + file("site/swapped.js") + ": ")) << log.text();
        EXPECT_TRUE(log.contains("(it leads to " + outside + "/secret.js)")) << log.text();
    }
    leadInside();
    auto failing = std::make_shared<Failing>();
    web->setDelegate(failing);
    web->loadRequest(WebRequest(file("site/swapped.js")));
    ASSERT_TRUE(settle());
    ASSERT_TRUE(failing->error);
    EXPECT_EQ(failing->error->code, -1102);
    EXPECT_EQ(web->pageText().find("SECRET"), std::string::npos) << web->pageText();
    EXPECT_EQ(watched.calls.size(), 4u);
}

// A background view's fetches against a host that trickles a byte every 50 ms (which keeps any idle
// time-out away), each way the view fetches: its page, a page's navigation, a page's script and a
// redirect's target. The program waits for each only for the brief interval, the load fails at the
// policy's deadline, and the page whose script failed finishes without it. A view of the default
// policy (an html module's) is waited for until its fetch ends, as before.
TEST_F(WebTraffic, BackgroundFetchesCountBrieflyAndEndAtTheirDeadline) {
    HTTPServerReply trickle = HTTPServerReply::ok(std::string(100000, 't'), {{"Content-Type", "text/html"}});
    trickle.trickle = 0.05;
    LoopbackHTTPServer slow([&](const HTTPServerRequest&) { return trickle; });
    LoopbackHTTPServer site([&](const HTTPServerRequest& r) {
        if (r.target == "/moved") return HTTPServerReply::status_(302, "Found").with("Location", slow.url("/page"));
        return HTTPServerReply::ok("<title>Ad</title><p>ad</p>", {{"Content-Type", "text/html"}});
    });
    constexpr double kDeadline = 5;
    struct Case {
        const char* what;
        std::function<void()> act;
        const char* ends; // what the view reports at the deadline
    } cases[] = {
        {"its page", [&] { web->loadRequest(WebRequest(slow.url("/page"))); }, "fail -1001"},
        {"a page's navigation",
         [&] {
             web->loadRequest(WebRequest(site.url("/ad.html")));
             ASSERT_TRUE(settle());
             eval("location = '" + slow.url("/page") + "'");
         },
         "fail -1001"},
        {"a page's script",
         [&] { web->loadHTMLString("<script src='" + slow.url("/ad.js") + "'></script><p>ad</p>", site.url("/ad.html")); },
         "finish"},
        {"a redirect's target", [&] { web->loadRequest(WebRequest(site.url("/moved"))); }, "fail -1001"},
    };
    foundation::Clock::useVirtual(foundation::Clock::now());
    const std::size_t before = network::URLConnection::loadingCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        web = std::make_shared<WebView>(Rect(0, 0, 320, 50));
        web->setDelegate(recorder);
        web->setFetchPolicy(WebFetchPolicy::backgroundTraffic(kDeadline));
        const int asked = slow.requestCount();
        c.act();
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return slow.requestCount() > asked; }, 10));
        EXPECT_EQ(network::URLConnection::loadingCount(), before + 1);
        advance(0.9);
        EXPECT_EQ(network::URLConnection::loadingCount(), before + 1);
        advance(0.2);
        EXPECT_EQ(network::URLConnection::loadingCount(), before);
        EXPECT_TRUE(web->isLoading());
        recorder->log.clear();
        advance(kDeadline - 1);
        ASSERT_TRUE(settle());
        EXPECT_EQ(recorder->log, std::vector<std::string>{c.ends});
        if (std::string(c.ends) == "finish") {
            EXPECT_EQ(web->pageText(), "ad");
        }
    }
    web = std::make_shared<WebView>(Rect(0, 0, 320, 50));
    web->loadRequest(WebRequest(slow.url("/page")));
    advance(kDeadline + 1);
    EXPECT_EQ(network::URLConnection::loadingCount(), before + 1);
    EXPECT_TRUE(web->isLoading());
    web->stopLoading();
    EXPECT_EQ(network::URLConnection::loadingCount(), before);
}

// A background view holds the program's wait for one second in all, however its pages go on: a
// load started just before the second is up counts only for what is left of it; so do the views
// that share one group (an ad's).
TEST_F(WebTraffic, ABackgroundViewCountsForOneSecondInAll) {
    HTTPServerReply trickle = HTTPServerReply::ok(std::string(100000, 't'), {{"Content-Type", "text/html"}});
    trickle.trickle = 0.05;
    LoopbackHTTPServer slow([&](const HTTPServerRequest&) { return trickle; });
    foundation::Clock::useVirtual(foundation::Clock::now());
    const std::size_t before = network::URLConnection::loadingCount();
    auto group = std::make_shared<network::LoadGroup>(network::URLConnection::kBriefLoadingCountInterval);
    auto other = std::make_shared<WebView>(Rect(0, 0, 320, 50));
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "two views of one ad" : "one view");
        web = std::make_shared<WebView>(Rect(0, 0, 320, 50));
        web->setFetchPolicy(WebFetchPolicy::backgroundTraffic(30, shared ? group : nullptr));
        other->setFetchPolicy(WebFetchPolicy::backgroundTraffic(30, group));
        auto& next = shared ? other : web;
        const int asked = slow.requestCount();
        web->loadRequest(WebRequest(slow.url("/page")));
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return slow.requestCount() > asked; }, 10));
        advance(0.9);
        // The page goes on to another: as a page of an ad does that navigates again and again.
        next->loadRequest(WebRequest(slow.url("/next")));
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return slow.requestCount() > asked + 1; }, 10));
        EXPECT_GT(network::URLConnection::loadingCount(), before);
        advance(0.2);
        EXPECT_EQ(network::URLConnection::loadingCount(), before);
        EXPECT_TRUE(next->isLoading());
        web->stopLoading();
        other->stopLoading();
    }
}

// The app's termination gives up a background view's fetches (its page's, its page's script's), and
// the view hears nothing more of them; the app's own views are left to the app.
TEST_F(WebTraffic, TerminationGivesUpBackgroundFetches) {
    HTTPServerReply trickle = HTTPServerReply::ok(std::string(100000, 't'), {{"Content-Type", "text/html"}});
    trickle.trickle = 0.05;
    LoopbackHTTPServer slow([&](const HTTPServerRequest&) { return trickle; });
    LoopbackHTTPServer own([&](const HTTPServerRequest&) { return trickle; });
    web->setFetchPolicy(WebFetchPolicy::backgroundTraffic(30));
    web->loadRequest(WebRequest(slow.url("/page")));
    auto scripted = std::make_shared<WebView>(Rect(0, 0, 320, 50));
    scripted->setFetchPolicy(WebFetchPolicy::backgroundTraffic(30));
    auto scriptRecorder = std::make_shared<test::Recorder>();
    scripted->setDelegate(scriptRecorder);
    scripted->loadHTMLString("<script src='" + slow.url("/ad.js") + "'></script>", "http://ads.example.test/");
    auto module = std::make_shared<WebView>(Rect(0, 0, 320, 50));
    module->loadRequest(WebRequest(own.url("/page")));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return slow.requestsInFlight() == 2 && own.requestsInFlight() == 1; }, 10));
    recorder->log.clear();
    scriptRecorder->log.clear();
    foundation::NotificationCenter::defaultCenter().post(kApplicationWillTerminateNotification);
    // The host sees its readers go (a write fails once the connection is closed).
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return slow.requestsInFlight() == 0; }, 10));
    EXPECT_EQ(own.requestsInFlight(), 1);
    EXPECT_TRUE(recorder->log.empty()) << recorder->log.front();
    EXPECT_TRUE(scriptRecorder->log.empty()) << scriptRecorder->log.front();
    module->stopLoading();
}
