// Hostile pages against the page engine's budgets: each is stopped within its bound and logged
// with its address; what it hands out of its heap (alerts, log lines, the view's records) stays
// bounded, and so does the memory it leaves behind; the view goes on to run the next page.
#include "tests/ui/web_fixture.h"

#include "platform/ui/LoadOutcome.h"
#include "tests/support/HostileMarkup.h"
#include "tests/support/HostileScripts.h"
#include "tests/support/ThreadClock.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count of live allocations (its header is not installed with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

using Steady = std::chrono::steady_clock;

// The bytes the process has allocated and not freed (the allocator's own count: a sanitizer keeps
// freed memory resident for a while, which would blur the resident size).
std::size_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// The most the process has ever held resident (it only grows: what a step adds to it is at least
// what the step held at its peak beyond every earlier peak).
std::size_t peakResidentBytes() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// What the resident peak may grow by besides the page's memory: the process's own allocations
// around the page, and under a sanitizer what it keeps besides (the address sanitizer holds freed
// memory for a while, the thread sanitizer shadows what the process touches several times over).
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kResidentSlack = 1u << 30;
#elif defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kResidentSlack = 320u << 20;
#else
constexpr std::size_t kResidentSlack = 128u << 20;
#endif

// What an entry that sets a page up (thousands of elements, megabytes of text) is given: a second,
// seven times or more what such an entry takes the sanitizer build on a quiet machine, which a busy
// machine needs; the thread sanitizer runs the engine several times slower still. The hostile call
// after it runs on the same clock, and one call must take longer than that to show the clock stops
// it within itself. Set-ups of tens of thousands of names or elements in one entry, before a
// hostile loop, are given more (see roomy below).
#if defined(__SANITIZE_THREAD__)
constexpr double kSetUpSeconds = 6;
#else
constexpr double kSetUpSeconds = 1;
#endif

// The page's clock keeps wall time, as it must, and a machine busy enough holds the main thread
// off the processor for most of a set-up's entry: a set-up stopped for its time while its processor
// time was under three quarters of its wall time is loaded again, as many times as this in all. One
// that spent its time on the processor fails at once, and the hostile call is held to its bound
// whatever its set-up took.
constexpr int kSetUpTries = 5;

double since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A hostile page, and the limit it runs into.
struct HostilePage {
    const char* what;
    std::string html;
    double timers;      // virtual seconds of the page's timers after its load
    const char* reason; // what the stop says
    std::function<void(web::PageLimits&)> adjust = nullptr;
    // The page logs "set up" before its hostile call, its last script: the call met the limit, not
    // the set-up.
    bool logsSetUp = false;
};

// Short limits, so that each page meets its own quickly: the share of the main thread is measured
// over a window too long to matter but where a page says otherwise.
web::PageLimits shortLimits() {
    web::PageLimits limits;
    limits.secondsPerEntry = 0.25;
    limits.busyWindow = 60;
    limits.logBurst = 20;
    limits.logLinesPerSecond = 1;
    limits.refusalsToStop = 10;
    limits.maximumRequestBytes = 256u << 10;
    return limits;
}

class WebBudgets : public test::WebPage {
protected:
    // Loads each page in a view of its own, runs its timers and follows its loads, then checks that
    // it was stopped within its bound, that what it handed out stayed bounded, and that the view
    // goes on to run the next page.
    void expectStopped(const std::vector<HostilePage>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            web::PageLimits limits = shortLimits();
            // A page meant to meet another limit gets time enough on a busy machine to meet it, and
            // one that sets up before its hostile call time enough to set up.
            if (std::string_view(c.reason) != "time limit") limits.secondsPerEntry = 30;
            else if (c.logsSetUp) limits.secondsPerEntry = kSetUpSeconds;
            if (c.adjust) c.adjust(limits);
            WebView::setPageLimits(limits);
            AlertView::clearRecords();
            web = std::make_shared<WebView>(Rect(0, 0, 320, 460));
            web->setDelegate(recorder);
            // Nothing the page asks for is loaded: it stays the page under test.
            recorder->allow = [&](const WebRequest& r) { return r.url == file("page.html"); };
            foundation::Clock::useVirtual(foundation::Date{1000});
            const std::size_t heapBefore = liveHeapBytes();
            const std::size_t peakBefore = peakResidentBytes();
            std::optional<foundation::LogCapture> captured(std::in_place);
            foundation::LogCapture& log = *captured;

            // Every entry ends within its bound, whatever the page does: the processor time of the
            // main thread, where entries run, which a busy machine's waits do not inflate. The step
            // that took the longest is kept with its wall time, to say what held it should it fail.
            struct Step {
                std::string what;
                double processor = 0, wall = 0;
            } longest;
            auto timed = [&](const std::string& what, const std::function<void()>& step) {
                const double start = test::threadSeconds();
                const auto began = Steady::now();
                step();
                const double processor = test::threadSeconds() - start;
                if (processor > longest.processor) longest = {what, processor, since(began)};
            };
            if (c.logsSetUp) {
                // Its set-up scripts (each an entry of its own) load first, then its hostile call,
                // the last script, runs as a statement, timed on its own.
                const std::size_t last = c.html.rfind("<script>");
                ASSERT_TRUE(last != std::string::npos && c.html.ends_with("</script>"));
                for (int tries = 1;; ++tries) {
                    const double setUpStart = test::threadSeconds();
                    const auto setUpBegan = Steady::now();
                    ASSERT_TRUE(load("<title>Hostile</title>" + c.html.substr(0, last)));
                    if (log.contains("console: set up")) break;
                    const double processor = test::threadSeconds() - setUpStart, wall = since(setUpBegan);
                    const bool heldOff = web->isPageStopped() &&
                                         web->pageStopReason().find("time limit") != std::string::npos &&
                                         processor < 0.75 * wall;
                    ASSERT_TRUE(heldOff && tries < kSetUpTries)
                        << "its set-up scripts took " << processor << " s of processor time and " << wall
                        << " s of wall time at try " << tries << ", each entry " << limits.secondsPerEntry << " s; "
                        << (web->isPageStopped() ? "stopped: " + web->pageStopReason() : std::string("not stopped"))
                        << "; its log: " << log.text().substr(0, 2000);
                    // Held off the processor: again in a view of its own, with a log of its own.
                    web = std::make_shared<WebView>(Rect(0, 0, 320, 460));
                    web->setDelegate(recorder);
                    captured.emplace();
                }
                const std::string call = c.html.substr(last + 8, c.html.size() - last - 8 - 9);
                timed("the hostile call", [&] { eval(call); });
            } else {
                timed("its load", [&] { ASSERT_TRUE(load("<title>Hostile</title>" + c.html)); });
            }
            for (double spent = 0; spent < c.timers && !web->isPageStopped(); spent += 0.05)
                timed("its timers", [&] {
                    foundation::Clock::advance(0.05);
                    RunLoop::main().runMode(foundation::kDefaultRunLoopMode, foundation::Clock::now());
                });
            // A page that loads itself again is followed until it stops.
            for (int i = 0; i < 200 && !web->isPageStopped(); ++i) timed("a turn of the run loop", [&] { turn(); });
            EXPECT_LT(longest.processor, limits.secondsPerEntry + 1.0)
                << longest.what << " ran " << longest.processor << " s of processor time and " << longest.wall
                << " s of wall time against entries of " << limits.secondsPerEntry << " s; the page's own account: "
                << web->pageBudget()->taken(Steady::now()) << " s of the main thread over its last "
                << limits.busyWindow << " s, "
                << (web->isPageStopped() ? "stopped: " + web->pageStopReason() : std::string("not stopped"))
                << "; its log: " << log.text().substr(0, 2000);

            EXPECT_TRUE(web->isPageStopped());
            EXPECT_TRUE(log.contains(file("page.html") + ": the page was stopped")) << log.text().substr(0, 2000);
            EXPECT_TRUE(log.contains(c.reason)) << log.text().substr(0, 2000);

            // What it handed out stays bounded: alerts waiting and their texts, log lines and their
            // length, the view's records, and the memory it holds now that it is stopped.
            EXPECT_LE(AlertView::visibleAlerts().size(), limits.alertsWaiting);
            for (const auto& alert : AlertView::shownAlerts())
                EXPECT_LE(alert->message().size(), limits.alertTextBytes + 3);
            const std::string text = log.text();
            EXPECT_LE(count(text, "console: ") + count(text, "failed"), static_cast<std::size_t>(limits.logBurst) + 5);
            EXPECT_LT(text.size(), 200000u);
            EXPECT_LE(web->requestedLoads().size(), WebView::kMaximumRecords);
            std::size_t recorded = 0;
            for (const auto& r : web->requestedLoads()) recorded += r.url.size();
            EXPECT_LE(recorded, WebView::kMaximumRecordBytes + limits.maximumRequestBytes);
            const std::size_t heapAfter = liveHeapBytes();
            EXPECT_LT(heapAfter > heapBefore ? heapAfter - heapBefore : 0,
                      std::max<std::size_t>(limits.memoryBytes, 64u << 20) + (32u << 20));
            // Nor did it hold more while it ran.
            EXPECT_LT(peakResidentBytes() - peakBefore, limits.memoryBytes + kResidentSlack);

            // The app goes on, and so does the view, but a view stopped for its share of the main
            // thread keeps its account for the window: the next page runs in a view of its own.
            foundation::Clock::useReal();
            recorder->allow = [](const WebRequest&) { return true; };
            if (std::string_view(c.reason).find("of the main thread") != std::string_view::npos) {
                web = std::make_shared<WebView>(Rect(0, 0, 320, 460));
                web->setDelegate(recorder);
            }
            ASSERT_TRUE(load("<script>var ok = 40 + 2;</script>", "next.html"));
            EXPECT_FALSE(web->isPageStopped());
            EXPECT_EQ(eval("ok"), "42");
        }
    }
};

} // namespace

TEST_F(WebBudgets, PagesThatRunPastTheirTimeOrMemoryAreStopped) {
    auto memory = [](web::PageLimits& l) { l.memoryBytes = 32u << 20; };
    expectStopped({
        {"markup set 60 times in one entry",
         "<div id=d></div><script>var m = '<p>harbour</p>'.repeat(40000);"
         "for (var i = 0; i < 60; i++) document.getElementById('d').innerHTML = m;</script>",
         0, "time limit"},
        {"markup set in a loop that swallows the stop",
         "<div id=d></div><script>var m = '<p>harbour</p>'.repeat(40000);"
         "for (;;) { try { document.getElementById('d').innerHTML = m; } catch (e) {} }</script>",
         0, "time limit"},
        {"12.6 MB of markup at once",
         "<div id=d></div><script>document.getElementById('d').innerHTML ="
         " '<div>x</div>'.repeat(1050000);</script>",
         0, "out of memory", memory},
        {"a selector walked over a chain of 20,000 elements",
         "<script>var e = document.body; for (var i = 0; i < 20000; i++)"
         " e = e.appendChild(document.createElement('div'));</script>"
         "<script>for (;;) document.querySelectorAll('p div');</script>",
         0, "time limit"},
    });
}

TEST_F(WebBudgets, PagesThatKeepPushingPastWhatTheyMayHandOutAreStopped) {
    auto busy = [](web::PageLimits& l) { l.busyWindow = 2; };
    expectStopped({
        {"a 1 MiB alert every 10 ms",
         "<script>setInterval(function () { alert('x'.repeat(1 << 20)); }, 10);</script>", 2,
         "kept pushing past its limits (alerts)"},
        {"console lines in a loop",
         "<script>for (;;) console.log('line', 'y'.repeat(100000));</script>", 0,
         "kept pushing past its limits (log lines)"},
        {"a timer that throws every 10 ms",
         "<script>setInterval(function () { throw new Error('z'.repeat(100000)); }, 10);</script>", 2,
         "kept pushing past its limits (log lines)"},
        {"a 1 MiB address every 10 ms",
         "<script>setInterval(function () { location = 'http://127.0.0.1:9/?' + 'a'.repeat(1 << 20); }, 10);"
         "</script>",
         2, "kept pushing past its limits (addresses)"},
        {"an interval busy for most of every entry",
         "<script>setInterval(function () { var t = Date.now(); while (Date.now() - t < 200) {} }, 10);</script>", 3,
         "more than 50% of the main thread over the last 2 seconds", busy},
        {"a page that logs and loads itself again",
         "<script>for (var i = 0; i < 30; i++) console.log('again ' + i); location.reload();</script>", 0,
         "kept pushing past its limits (log lines)"},
    });
}

// A module page and a banner, each in a web view of its own, take the app's one share of the main
// thread: the module page alone keeps within it, and so would the banner, but together they pass
// it; the module page, which took the most, is stopped, and the banner, a modest one, runs on.
TEST_F(WebBudgets, TheAppsPagesTogetherKeepToOneShareOfTheMainThread) {
    web::PageLimits limits = shortLimits();
    limits.secondsPerEntry = 30;
    limits.busyWindow = 2;
    WebView::setPageLimits(limits);
    const std::string spinner =
        "<script>function spin(ms) { var t = Date.now(); while (Date.now() - t < ms) {} return 'spun'; }</script>";
    ASSERT_TRUE(load(spinner, "module.html"));
    auto banner = std::make_shared<WebView>(Rect(0, 0, 320, 50));
    banner->loadHTMLString(spinner, file("banner.html"));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !banner->isLoading(); }, 20));
    foundation::LogCapture log;

    // Ticks of 200 ms: the module page spins 72 of them (36%), the banner 44 (22%), the rest is
    // idle. Together 58% of the main thread, past the half; the banner takes less than an even
    // piece of it, so the module page's part is what the banner leaves (28%). An entry takes a few
    // milliseconds more of the wall clock than it spins on a loaded machine, which holds the thread
    // off the processor at times: the module page alone keeps well within the half all the same.
    auto ticks = [&, next = Steady::now()](int count, bool withBanner) mutable {
        for (int i = 0; i < count; ++i) {
            next += std::chrono::milliseconds(200);
            eval("spin(72)");
            if (withBanner) {
                EXPECT_EQ(banner->stringByEvaluatingJavaScriptFromString("spin(44)"), "spun");
            }
            std::this_thread::sleep_until(next);
        }
    };
    // Alone, over more than a window, the module page keeps within the share.
    ticks(12, false);
    ASSERT_FALSE(web->isPageStopped()) << log.text();
    // With the banner, their sum passes the share within a window or so.
    for (int i = 0; i < 30 && !web->isPageStopped(); ++i) ticks(1, true);
    EXPECT_TRUE(web->isPageStopped());
    EXPECT_TRUE(log.contains(file("module.html") + ": the page was stopped: the app's pages together took more than "
                                                   "50% of the main thread over the last 2 seconds"))
        << log.text();
    // The banner runs on for another window.
    ticks(10, true);
    EXPECT_FALSE(banner->isPageStopped());
    EXPECT_FALSE(log.contains(file("banner.html") + ": the page was stopped")) << log.text();
}

// One call of the DOM over a long input or a large tree asks the clock as it goes and holds its
// memory within the page's cap: it ends within the entry's time, and the page is stopped for the
// limit it met.
TEST_F(WebBudgets, OneCallOverALongInputOrALargeTreeEndsWithinTheEntry) {
    // Scripts that make a chain of `levels` under the element `start` gives: `level` is given each
    // level's parent and gives back the next (a script for every 2,000, each within its entry).
    auto chain = [](const std::string& start, int levels, const std::string& level) {
        std::string out = "<script>var e = " + start + "; var level = " + level + ";</script>";
        for (int made = 0; made < levels; made += 2000)
            out += "<script>for (var i = 0; i < 2000; i++) e = level(e);</script>";
        return out;
    };
    const std::string body = "document.body";
    const std::string div = "function (p) { return p.appendChild(document.createElement('div')); }";
    // Making tens of thousands of elements or names, or megabytes of text, in one entry takes the
    // sanitizer build up to a tenth of a second, and a loaded machine may leave the main thread a small
    // part of a processor: before a hostile loop, which the clock stops at whatever turn, the entries
    // are given three seconds (more for a slower build).
    auto roomy = [](web::PageLimits& l) { l.secondsPerEntry = 3 * test::kSlowBuildFactor; };
    expectStopped({
        {"a selector that would backtrack over 60 nested elements",
         chain(body, 60, div) +
             "<script>e.appendChild(document.createElement('span')); var sel = 'p' + ' div'.repeat(15) + ' span';"
             "console.log('set up');</script><script>for (;;) document.querySelector(sel);</script>",
         0, "time limit", nullptr, true},
        // Its one call takes some six seconds of the release build, so even a machine several times
        // faster meets the clock within it.
        {"a child chain of 20,000 compounds over 40,000 nested elements",
         chain(body, 40000, div) +
             "<script>e.appendChild(document.createElement('span'));"
             "var sel = 'section' + ' > div'.repeat(20000) + ' span'; console.log('set up');</script>"
             "<script>document.querySelector(sel);</script>",
         0, "time limit", nullptr, true},
        {"a compound of 5,000 classes over 200 elements of 5,000 classes",
         "<script>var c = 'a '.repeat(5000) + 'x'; for (var i = 0; i < 200; i++)"
         " document.body.appendChild(document.createElement('div')).className = c;"
         "var sel = 'div' + '.x'.repeat(5000) + '.y'; console.log('set up');</script>"
         "<script>document.querySelector(sel);</script>",
         0, "time limit", nullptr, true},
        {"a compound of 200,000 classes over 1,000 elements whose class names take 63 bytes",
         "<script>var c = 'x'.repeat(61) + ' z'; for (var i = 0; i < 1000; i++)"
         " document.body.appendChild(document.createElement('div')).className = c;"
         "var sel = 'div' + '.z'.repeat(200000); console.log('set up');</script>"
         "<script>document.querySelectorAll(sel);</script>",
         0, "time limit", nullptr, true},
        // Substring tests whose needle nearly matches everywhere: a search that starts again at each
        // byte would take many seconds each.
        {"a substring test of 1 MB against a value of 2 MB",
         "<script>document.body.appendChild(document.createElement('div')).setAttribute('data-x', 'a'.repeat(2 << 20));"
         "var sel = '[data-x*=\"' + 'a'.repeat((1 << 20) - 1) + 'b\"]'; console.log('set up');</script>"
         "<script>for (;;) document.querySelectorAll(sel);</script>",
         0, "time limit", nullptr, true},
        {"a repeating substring test of 1 MB against a value of 2 MB",
         "<script>var v = 'ab'.repeat(1 << 20);"
         "document.body.appendChild(document.createElement('div')).setAttribute('data-x', v);"
         "var sel = '[data-x*=\"' + 'ab'.repeat(1 << 19) + 'c\"]'; console.log('set up');</script>"
         "<script>for (;;) document.querySelectorAll(sel);</script>",
         0, "time limit", nullptr, true},
        {"a substring test of 1 MB ignoring case against a type of 2 MB",
         "<script>document.body.appendChild(document.createElement('input')).setAttribute('type', 'A'.repeat(2 << 20));"
         "var sel = '[type*=\"' + 'a'.repeat((1 << 20) - 1) + 'b\"]'; console.log('set up');</script>"
         "<script>for (;;) document.querySelectorAll(sel);</script>",
         0, "time limit", nullptr, true},
        {"a list of 8 million selectors (16 MiB)",
         "<script>document.querySelectorAll('a,'.repeat(8 << 20) + 'a');</script>", 0, "out of memory"},
        {"100,000 class names over 8,192 elements",
         "<script>var all = []; for (var i = 0; i < 10; i++) all.push('c' + i); all = all.join(' ');"
         "for (var i = 0; i < 8192; i++) document.body.appendChild(document.createElement('div')).className = all;"
         "var names = (all + ' ').repeat(10000); console.log('set up');</script>"
         "<script>for (;;) document.getElementsByClassName(names);</script>",
         0, "time limit", roomy, true},
        {"50,000 class names added to an element of 50,000",
         "<script>var el = document.body.appendChild(document.createElement('div')); var w = [];"
         "for (var i = 0; i < 50000; i++) w.push('c' + i); el.className = w.join(' ');</script>"
         "<script>var t = []; for (var i = 0; i < 50000; i++) t.push('t' + i); console.log('set up');</script>"
         "<script>for (;;) el.classList.add.apply(el.classList, t);</script>",
         0, "time limit", roomy, true},
        {"a style of 16 million empty declarations",
         "<script>var el = document.body.appendChild(document.createElement('div')); var s = ';'.repeat(16 << 20);"
         "console.log('set up');</script><script>for (;;) { el.setAttribute('style', s); el.style; }</script>",
         0, "time limit", roomy, true},
        {"a radio button checked among 20,000 nested ones",
         chain(body, 20000,
               "function (p) { var r = p.appendChild(document.createElement('input'));"
               " r.setAttribute('type', 'radio'); r.setAttribute('name', 'r');"
               " return p.appendChild(document.createElement('div')); }") +
             "<script>var last = e.appendChild(document.createElement('input')); last.setAttribute('type', 'radio');"
             "last.setAttribute('name', 'r'); console.log('set up');</script>"
             "<script>for (;;) last.checked = true;</script>",
         0, "time limit", roomy, true},
        {"a select's value set among 20,000 nested options",
         chain("document.body.appendChild(document.createElement('select'))", 20000,
               "function (p) { var o = p.appendChild(document.createElement('option'));"
               " o.appendChild(document.createTextNode('x')); return o; }") +
             "<script>var s = document.querySelector('select'); console.log('set up');</script>"
             "<script>s.value = 'none of them';</script>",
         0, "time limit", nullptr, true},
        {"a form of 20,000 nested text areas sent again and again",
         chain("document.body.appendChild(document.createElement('form'))", 20000,
               "function (p) { var t = p.appendChild(document.createElement('textarea'));"
               " t.setAttribute('name', 't'); t.appendChild(document.createTextNode('x')); return t; }") +
             "<script>var f = document.querySelector('form'); console.log('set up');</script>"
             "<script>for (;;) f.submit();</script>",
         0, "kept pushing past its limits (addresses)", nullptr, true},
    });
}

// String searches whose needle nearly matches everywhere, over megabytes: a search that compared
// the needle again at every byte would take tens of seconds in one call. Each call ends in
// milliseconds, and the loop around it is stopped for its time within the entry.
TEST_F(WebBudgets, StringSearchesOverMegabytesEndWithinTheEntry) {
    auto search = [](const std::string& setUp, const std::string& call) {
        return "<script>" + setUp + "; console.log('set up');</script><script>for (;;) " + call + ";</script>";
    };
    const std::string twoMillion = "var hay = 'a'.repeat(2000000)";
    const std::string oneMillion = "var hay = 'a'.repeat(1000000)";
    expectStopped({
        {"indexOf of 1,000,001 bytes in 2,000,000",
         search(twoMillion + ", needle = 'a'.repeat(1000000) + 'b'", "hay.indexOf(needle)"), 0, "time limit", nullptr,
         true},
        {"lastIndexOf of 1,000,001 bytes in 2,000,000",
         search(twoMillion + ", needle = 'b' + 'a'.repeat(1000000)", "hay.lastIndexOf(needle)"), 0, "time limit",
         nullptr, true},
        {"includes of 1,000,001 bytes in 2,000,000",
         search(twoMillion + ", needle = 'a'.repeat(1000000) + 'b'", "hay.includes(needle)"), 0, "time limit", nullptr,
         true},
        {"split at 500,001 bytes over 1,000,000",
         search(oneMillion + ", needle = 'a'.repeat(500000) + 'b'", "hay.split(needle)"), 0, "time limit", nullptr,
         true},
        {"replace of 500,001 bytes over 1,000,000",
         search(oneMillion + ", needle = 'a'.repeat(500000) + 'b'", "hay.replace(needle, 'x')"), 0, "time limit",
         nullptr, true},
        {"indexOf of a short needle at every place of 8 MB",
         search("var hay = 'a'.repeat(8 << 20)", "hay.indexOf('aaaaaaab')"), 0, "time limit", nullptr, true},
    });
}

// ---- The app's share of the main thread, on instants of the test's own ---------------------------

namespace {

using Instant = web::PageBudget::Instant;

Instant budgetInstant(Instant start, double seconds) {
    return start + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
}

} // namespace

// Views whose pages each take a steady part of every tenth of a second, for 30 seconds: when they
// pass the app's share together, the view that took the most is stopped (as its page runs next),
// and a view that took less never is, whatever the others took before they were stopped.
TEST(PageBudgetShare, TheViewThatTookTheMostIsStoppedAndAModestOneNever) {
    const web::PageLimits limits; // half of the last ten seconds
    struct Case {
        const char* what;
        std::vector<double> parts; // in the order the views' pages run in each tenth
        std::vector<bool> stopped;
    } cases[] = {
        {"a module page at 30% beside a banner at 45%", {0.30, 0.45}, {false, true}},
        {"a banner at 45% beside a module page at 30%", {0.45, 0.30}, {true, false}},
        {"a module page at 42% beside a banner at 18%", {0.42, 0.18}, {true, false}},
        {"views at 10%, 20% and 35%", {0.10, 0.20, 0.35}, {false, false, true}},
        {"a modest page beside two hungry ones", {0.15, 0.45, 0.40}, {false, true, true}},
        {"together within the share", {0.20, 0.25}, {false, false}},
        {"one past the share alone beside a modest one", {0.10, 0.55}, {false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<web::PageBudget>> views;
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            views.push_back(std::make_unique<web::PageBudget>(limits));
            ASSERT_TRUE(views.back()->pageStarts());
        }
        std::vector<bool> stopped(c.parts.size(), false);
        const Instant start = Steady::now();
        for (int tenth = 1; tenth <= 300; ++tenth)
            for (std::size_t i = 0; i < views.size(); ++i) {
                if (stopped[i]) continue;
                const Instant now = budgetInstant(start, tenth * 0.1 + static_cast<double>(i) * 0.001);
                if (views[i]->spend(c.parts[i] * 0.1, now) == web::PageBudget::Share::Within) continue;
                stopped[i] = true;
                views[i]->pageEnds(web::PageBudget::Ending::StoppedForShare);
            }
        EXPECT_EQ(stopped, c.stopped);
    }
}

// What a view's pages took stays counted when one of them is stopped: its next page, already on its
// way, is stopped as it starts, and a view stopped twice for its share runs no further page. A page
// stopped for another limit keeps the account too, but only its share counts those two stops.
TEST(PageBudgetShare, AViewKeepsItsAccountAcrossItsPagesAndOnceStoppedAgainRunsNoMore) {
    const web::PageLimits limits;
    using Share = web::PageBudget::Share;
    const Instant start = Steady::now();

    // A page that takes 95% of the main thread is stopped once its view passes half of ten seconds.
    web::PageBudget view(limits);
    ASSERT_TRUE(view.pageStarts());
    double t = 0;
    Share share = Share::Within;
    while (share == Share::Within && t < 20) share = view.spend(0.095, budgetInstant(start, t += 0.1));
    EXPECT_EQ(share, Share::PassedByView);
    EXPECT_NEAR(t, 5.3, 0.2);
    view.pageEnds(web::PageBudget::Ending::StoppedForShare);
    // The page it reloads comes at once: reading it passes the share still.
    ASSERT_TRUE(view.pageStarts());
    EXPECT_EQ(view.spend(0.001, budgetInstant(start, t += 0.1)), Share::PassedByView);
    view.pageEnds(web::PageBudget::Ending::StoppedForShare);
    EXPECT_FALSE(view.runsPages());
    EXPECT_FALSE(view.pageStarts());

    // A page stopped at its time limit, again and again: its view's account grows until the share
    // stops one, and the next after the window has passed runs until the share stops it again.
    web::PageBudget other(limits);
    t = 0;
    for (int page = 1; page <= 5; ++page) {
        ASSERT_TRUE(other.pageStarts());
        EXPECT_EQ(other.spend(1.0, budgetInstant(start, t += 1.0)), Share::Within) << page;
        other.pageEnds(web::PageBudget::Ending::Stopped);
    }
    ASSERT_TRUE(other.pageStarts());
    EXPECT_EQ(other.spend(1.0, budgetInstant(start, t += 1.0)), Share::PassedByView);
    other.pageEnds(web::PageBudget::Ending::StoppedForShare);
    ASSERT_TRUE(other.pageStarts()) << "stopped once for its share";
    EXPECT_EQ(other.spend(0.001, budgetInstant(start, t += 10.5)), Share::Within) << "the window has passed";
    share = Share::Within;
    while (share == Share::Within && t < 60) share = other.spend(0.09, budgetInstant(start, t += 0.1));
    EXPECT_EQ(share, Share::PassedByView);
    other.pageEnds(web::PageBudget::Ending::StoppedForShare);
    EXPECT_FALSE(other.pageStarts());
}

// A page its view does not run any more is stopped as it comes, and says why as any stopped page
// does: whoever prints what became of it has a reason to give.
TEST_F(WebBudgets, APageItsViewNoLongerRunsSaysWhyItWasStopped) {
    auto budget = std::make_shared<web::PageBudget>(WebView::pageLimits());
    const Instant start = Steady::now();
    double t = 0;
    for (int stops = 0; stops < 2; ++stops) {
        ASSERT_TRUE(budget->pageStarts());
        while (budget->spend(0.095, budgetInstant(start, t += 0.1)) == web::PageBudget::Share::Within && t < 30) {
        }
        budget->pageEnds(web::PageBudget::Ending::StoppedForShare);
    }
    ASSERT_FALSE(budget->runsPages());
    web->setPageBudget(budget);
    // A load the view's own pages start keeps the account (one the app opens would begin afresh).
    write("tide.html", "<html><body><p>High water at noon</p></body></html>");
    ASSERT_TRUE(web->navigateFromScript(file("tide.html")));
    ASSERT_TRUE(settle());
    ASSERT_TRUE(web->isPageStopped());
    EXPECT_NE(web->pageStopReason().find("it was not run"), std::string::npos) << web->pageStopReason();
    const ui::LoadOutcome outcome = ui::webPageOutcome(*web);
    EXPECT_EQ(outcome.kind, ui::LoadOutcome::Kind::Failed);
    EXPECT_EQ(outcome.reason.find("the page was stopped: it was not run"), 0u) << outcome.reason;
}

// ---- Hostile pages beside others, as a module page and as a remote ad ----------------------------

namespace {

// Where a page comes from: the app's own (a module's page, a file) or a third party's (a remote ad:
// served over http from 127.0.0.1 into a view that fetches as an ad's does).
enum class PageSource { ModulePage, RemoteAd };

const char* sourceName(PageSource source) { return source == PageSource::ModulePage ? "as a module page" : "as a remote ad"; }

// Spins the main thread for `ms` milliseconds of wall time.
const char* kSpinScript = "<script>function spin(ms) { var t = Date.now(); while (Date.now() - t < ms) {} }</script>";

class PagesBeside : public WebBudgets {
protected:
    // A web view showing `html` under `name`, loaded; nullptr when it did not load.
    std::shared_ptr<WebView> show(PageSource source, const std::string& name, const std::string& html) {
        auto view = std::make_shared<WebView>(Rect(0, 0, 320, 50));
        if (source == PageSource::RemoteAd) {
            {
                std::lock_guard lock(servedMutex);
                served["/" + name] = html;
            }
            view->setFetchPolicy(WebFetchPolicy::backgroundTraffic(30));
            view->loadRequest(WebRequest(server.url("/" + name)));
        } else {
            write(name, html);
            view->loadRequest(WebRequest(file(name)));
        }
        if (!RunLoop::main().runUntil([&] { return !view->isLoading(); }, 20)) return nullptr;
        return view;
    }
    // Runs the main loop for `seconds` of wall time (the views' timers fire as due).
    static void run(double seconds) { RunLoop::main().runUntil([] { return false; }, seconds); }

    std::mutex servedMutex;
    std::map<std::string, std::string> served;
    LoopbackHTTPServer server{[this](const HTTPServerRequest& r) {
        std::lock_guard lock(servedMutex);
        auto it = served.find(r.target);
        if (it == served.end()) return HTTPServerReply::status_(404, "Not Found");
        return HTTPServerReply::ok(it->second, {{"Content-Type", "text/html"}});
    }};
};

} // namespace

// The app's own reads of a page (its text and title as the program prints them, its tree) run none
// of the page's code, however it rigged its objects; every call the app makes into the page (a
// statement, a tap, typing, leaving it) runs its code against the page's clock. Each ends within
// the entry's limit and a second, and a page whose code ran past it is stopped.
TEST_F(PagesBeside, TheAppsReadsRunNoPageCodeAndItsCallsRunItOnTheClock) {
    web::PageLimits limits;
    limits.secondsPerEntry = 0.5;
    WebView::setPageLimits(limits);
    // Every getter it can put in the app's way takes three seconds, counting its runs.
    const std::string trap = std::string(kSpinScript) +
                             "<title>Trap</title><p id=text>still here</p><input id=field><a id=link href='#x'>x</a>"
                             "<script>var ran = 0; function hang() { ran++; spin(3000); return 'block'; }"
                             "Object.defineProperty(document.getElementById('text').style, 'display',"
                             "  { get: hang, set: hang, enumerable: true, configurable: true });"
                             "Object.defineProperty(Object.prototype, 'value', { get: hang, configurable: true });"
                             "document.getElementById('field').addEventListener('input', hang);"
                             "document.getElementById('link').addEventListener('click', hang);"
                             "window.addEventListener('unload', hang);</script>";
    struct Case {
        const char* what;
        std::function<void(WebView&)> call;
        bool runsPageCode;
    } cases[] = {
        {"its text as the app prints it", [](WebView& v) { EXPECT_EQ(v.pageText(), "still here x"); }, false},
        {"its tree", [](WebView& v) { EXPECT_NE(v.treeText().find("text=\"still here x\""), std::string::npos); }, false},
        {"its title", [](WebView& v) { EXPECT_EQ(v.pageTitle(), "Trap"); }, false},
        {"a statement", [](WebView& v) { v.stringByEvaluatingJavaScriptFromString("hang()"); }, true},
        {"a statement whose answer reads as text slowly",
         [](WebView& v) { v.stringByEvaluatingJavaScriptFromString("({ toString: hang })"); }, true},
        {"a tap", [](WebView& v) { v.tapElement("link"); }, true},
        {"typing", [](WebView& v) { v.typeText("harbour", "field"); }, true},
        {"leaving it",
         [](WebView& v) {
             v.loadHTMLString("<p>next</p>", "about:blank");
             RunLoop::main().runUntil([&] { return !v.isLoading(); }, 20);
         },
         true},
    };
    for (PageSource source : {PageSource::ModulePage, PageSource::RemoteAd})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " " + sourceName(source));
            foundation::LogCapture log;
            auto view = show(source, "trap.html", trap);
            ASSERT_TRUE(view);
            ASSERT_EQ(view->stringByEvaluatingJavaScriptFromString("ran"), "0") << log.text();
            const auto began = Steady::now();
            c.call(*view);
            EXPECT_LT(since(began), limits.secondsPerEntry + 1.0);
            if (c.runsPageCode) {
                EXPECT_TRUE(log.contains("the page was stopped: it ran past its time limit")) << log.text();
            } else {
                EXPECT_FALSE(view->isPageStopped()) << log.text();
                EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString("ran"), "0");
            }
        }
}

// A meter page (the app's own, ticking ten times a second) beside a hostile page that takes what
// it can of the main thread, or one that reloads itself with its next page already on its way each
// time it is stopped: after the first window the meter keeps at least 80% of its ticks.
TEST_F(PagesBeside, AMeterPageKeepsItsTicksBesideAHostileOrSelfReloadingPage) {
    web::PageLimits limits;
    limits.busyWindow = 2;
    WebView::setPageLimits(limits);
    struct Case {
        const char* what;
        std::string html;
    } cases[] = {
        {"a page busy for most of every entry", "<script>setInterval(function () { spin(400); }, 10);</script>"},
        {"a page that reloads itself and spins while its next page comes",
         "<script>setTimeout(function () { location.reload(); setTimeout(function () { spin(400); }, 0); }, 0);"
         "</script>"},
        {"a page that spins as it loads, then reloads itself",
         "<script>spin(400); setTimeout(function () { location.reload(); }, 0);</script>"},
    };
    for (PageSource source : {PageSource::ModulePage, PageSource::RemoteAd})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " " + sourceName(source));
            foundation::LogCapture log;
            auto meter = show(PageSource::ModulePage, "meter.html",
                              "<script>var ticks = 0; setInterval(function () { ticks++; }, 100);</script>");
            ASSERT_TRUE(meter);
            const auto began = Steady::now();
            auto hostile = show(source, "hostile.html", kSpinScript + c.html);
            ASSERT_TRUE(hostile);
            run(limits.busyWindow - since(began));
            const int before = std::stoi(meter->stringByEvaluatingJavaScriptFromString("ticks"));
            const auto measured = Steady::now();
            run(4);
            const int ticks = std::stoi(meter->stringByEvaluatingJavaScriptFromString("ticks")) - before;
            EXPECT_GE(ticks, static_cast<int>(0.8 * since(measured) / 0.1)) << log.text().substr(0, 3000);
            EXPECT_FALSE(meter->isPageStopped());
            EXPECT_TRUE(log.contains("hostile.html: the page was stopped")) << log.text().substr(0, 3000);
        }
}

// A modest page (30% of the main thread) beside a hungry one (45%): together they pass the app's
// share, and the hungry one is stopped; the modest one, as a module page or as a remote ad, never.
TEST_F(PagesBeside, AModestPageBesideAHungryOneIsNeverTheOneStopped) {
    web::PageLimits limits;
    limits.busyWindow = 2;
    WebView::setPageLimits(limits);
    for (PageSource modestSource : {PageSource::ModulePage, PageSource::RemoteAd}) {
        const PageSource hungrySource = modestSource == PageSource::ModulePage ? PageSource::RemoteAd : PageSource::ModulePage;
        SCOPED_TRACE(std::string("the modest one ") + sourceName(modestSource));
        foundation::LogCapture log;
        auto modest = show(modestSource, "modest.html",
                           kSpinScript + std::string("<script>setInterval(function () { spin(30); }, 100);</script>"));
        auto hungry = show(hungrySource, "hungry.html",
                           kSpinScript + std::string("<script>setInterval(function () { spin(45); }, 100);</script>"));
        ASSERT_TRUE(modest && hungry);
        const auto began = Steady::now();
        while (!hungry->isPageStopped() && !modest->isPageStopped() && since(began) < 30) run(0.1);
        EXPECT_TRUE(hungry->isPageStopped()) << log.text().substr(0, 3000);
        // The modest one runs on alone, for windows more.
        run(3 * limits.busyWindow);
        EXPECT_FALSE(modest->isPageStopped()) << log.text().substr(0, 3000);
        EXPECT_FALSE(log.contains("modest.html: the page was stopped")) << log.text().substr(0, 3000);
    }
}

// Markup whose reading would take the HTML parser far longer than its length, and strings built
// from the tree outside the heap (a read of its markup, a form's body), as a module page and as a
// remote ad: each page is stopped within its entries' time for the limit it met (its text before
// the hostile part still read), and the process grows by no more than the page's cap.
TEST_F(PagesBeside, HostileMarkupAndStringsBuiltFromTheTreeEndWithinTheEntryAndTheCap) {
    // 64 MiB, and time enough on the clock that only the limit each page is meant to meet stops it,
    // however busy the machine (setting up tens of MiB of attributes takes a loaded machine seconds).
    web::PageLimits limits;
    limits.secondsPerEntry = 30;
    WebView::setPageLimits(limits);
    const auto cases = test::hostileMarkupPages();
    for (PageSource source : {PageSource::ModulePage, PageSource::RemoteAd})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " " + sourceName(source));
            foundation::LogCapture log;
            const std::size_t peakBefore = peakResidentBytes();
            const double began = test::threadSeconds();
            auto view = show(source, "hostile.html", "<p>still here</p>" + c.body);
            ASSERT_TRUE(view) << log.text().substr(0, 2000);
            // Its set-up and its hostile entry, each within the page engine's own second of the
            // main thread's processor time, and a second besides (more for a slower build).
            const double spent = test::threadSeconds() - began;
            EXPECT_LT(spent, 2 * web::PageLimits{}.secondsPerEntry + 1.0 * test::kSlowBuildFactor);
            EXPECT_TRUE(view->isPageStopped());
            const std::string text = log.text();
            const auto stop = text.find("hostile.html: the page was stopped: ");
            EXPECT_TRUE(log.contains("hostile.html: the page was stopped: " + std::string(c.reason)))
                << (stop == std::string::npos ? text.substr(0, 2000) : text.substr(stop, 300));
            EXPECT_NE(view->pageText().find("still here"), std::string::npos) << view->pageText();
            EXPECT_LT(peakResidentBytes() - peakBefore, limits.memoryBytes + kResidentSlack);
        }
}

// Work the script engine and the HTML parser do in their own code, whose cost a crafted input would
// make grow faster than the input, as a module page and as a remote ad. The engine's calls (strings
// that a weak hash files alike, keys an insertion sort orders) take time in proportion to their input
// now, so those pages run to their end, each entry within the page engine's own second of processor
// time (their clock is given the room a loaded machine needs for work that must run to its end).
// Markup the parser works through slowly is read against the clock a slice at a time, so those pages
// are read whole or stopped for their time, the text before the slow part read; and a built-in that
// loops in C over work it charges or chains it walks is stopped where it works, for its time or its
// memory: each entry within its clock and the stop a second after it.
TEST_F(PagesBeside, WorkInTheEnginesAndTheParsersOwnCodeEndsWithinTheEntry) {
    enum class End { RunsToItsEnd, ReadOrStopped, Stopped };
    struct Case {
        std::string what;
        std::string body;
        int entries;
        End end;
    };
    std::vector<Case> cases;
    auto calls = [&](const std::vector<test::HostileScript>& scripts, int entries, End end) {
        for (const auto& script : scripts)
            cases.push_back({script.what,
                             "<script>" + script.setUp + "</script><script>document.body.appendChild("
                                 "document.createTextNode('answered ' + (" + script.call + ")));</script>",
                             entries, end});
    };
    calls(test::hostileEngineScripts(), 3, End::RunsToItsEnd);
    for (const auto& markup : test::slowMarkupPages())
        cases.push_back({markup.what, markup.body, markup.entries, End::ReadOrStopped});
    // Addresses the page resolves against its own before anything else is done with them: 2 MiB of
    // dot segments each (resolving them took 17 seconds when each segment was erased from the
    // front of the rest).
    std::string dots;
    for (int i = 0; i < 400000; ++i) dots += "a/../";
    cases.push_back({"a script and a link of 2 MiB of dot segments each",
                     "<script src='" + dots + "x.js'></script><a id=l href='" + dots + "y.html'>l</a><script>"
                     "document.body.appendChild(document.createTextNode('answered ' + "
                     "document.getElementById('l').href.length));</script>",
                     3, End::RunsToItsEnd});
    calls(test::clockedEngineScripts(), 2, End::Stopped);
    const double second = web::PageLimits{}.secondsPerEntry;
    for (PageSource source : {PageSource::ModulePage, PageSource::RemoteAd})
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what + " " + sourceName(source));
            web::PageLimits limits;
            // Where the clock must stop the work, the page engine's own second an entry: its
            // entries take that, and the stop a second more (more for a slower build). Where the
            // work must run to its end, room on the clock and a share of the main thread measured
            // over ten minutes, and its entries take a second each (more for a slower build).
            double processor = c.entries * second + 1.0 * test::kSlowBuildFactor;
            if (c.end == End::RunsToItsEnd) {
                limits.secondsPerEntry = 60;
                limits.busyWindow = 600;
                processor = c.entries * second * test::kSlowBuildFactor;
            }
            WebView::setPageLimits(limits);
            foundation::LogCapture log;
            const double began = test::threadSeconds();
            auto view = show(source, "slow.html", "<p>still here</p>" + c.body);
            ASSERT_TRUE(view) << log.text().substr(0, 2000);
            // The processor time of the main thread, where the page's entries run.
            const double spent = test::threadSeconds() - began;
            EXPECT_LT(spent, processor) << "its " << c.entries << " entries took " << spent << " s of processor time";
            const std::string text = log.text();
            // The text before the slow part is read, unless the machine held the main thread off for
            // most of the page's first entry: markup that is its page's slow part is scanned whole
            // before the parser reads a byte of it (a tenth of a second in the sanitizer build), and
            // a stop before then reads nothing.
            if (c.end != End::ReadOrStopped || !view->isPageStopped() || spent >= 0.5 * second) {
                EXPECT_NE(view->pageText().find("still here"), std::string::npos)
                    << view->pageText() << text.substr(0, 2000);
            }
            switch (c.end) {
            case End::RunsToItsEnd:
                EXPECT_FALSE(view->isPageStopped()) << text.substr(0, 2000);
                EXPECT_NE(view->pageText().find("answered "), std::string::npos) << text.substr(0, 2000);
                break;
            case End::ReadOrStopped:
                if (view->isPageStopped()) {
                    EXPECT_TRUE(log.contains("slow.html: the page was stopped: it ran past its time limit"))
                        << text.substr(0, 2000);
                }
                break;
            case End::Stopped:
                EXPECT_TRUE(log.contains("slow.html: the page was stopped: it ran past its time limit") ||
                            log.contains("slow.html: the page was stopped: it ran out of memory"))
                    << text.substr(0, 2000);
                EXPECT_EQ(view->pageText().find("answered "), std::string::npos) << text.substr(0, 2000);
                break;
            }
        }
}

// A page the app or the user opens in a view begins afresh, whatever the view's pages took before;
// one that a page loads itself keeps the view's account, so that after a page past its share the
// next is stopped as it starts, and the view then runs none of those; the app's next page runs.
TEST_F(WebBudgets, APageTheAppOrTheUserOpensBeginsAfreshAndOneAPageLoadsKeepsTheAccount) {
    const web::PageLimits limits; // half of the last ten seconds
    WebView::setPageLimits(limits);
    const std::string page = "<p>page</p><script>var ran = 1;</script>";
    struct Case {
        const char* what;
        std::function<void(WebBudgets&)> open;
        bool afresh;
    } cases[] = {
        {"the page reloads itself", [](WebBudgets& t) { t.eval("location.reload()"); }, false},
        {"the page goes to another page", [](WebBudgets& t) { t.eval("location.href = 'next.html'"); }, false},
        {"the page walks its history", [](WebBudgets& t) { t.eval("history.go(0)"); }, false},
        {"the app opens a page", [&](WebBudgets& t) { t.web->loadHTMLString(page, t.file("next.html")); }, true},
        {"the app loads a file", [](WebBudgets& t) { t.web->loadRequest(WebRequest(t.file("next.html"))); }, true},
        {"the app reloads the view", [](WebBudgets& t) { t.web->reload(); }, true},
        {"the user taps a link", [](WebBudgets& t) { t.web->tapLink(t.file("next.html")); }, true},
    };
    write("next.html", page);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        web = folderView(Rect(0, 0, 320, 460));
        web->setDelegate(recorder);
        ASSERT_TRUE(load(page, "hungry.html"));
        foundation::LogCapture log;
        c.open(*this);
        // Meanwhile the view's pages take more than their share: the hungry page is stopped as it
        // is left.
        web->pageBudget()->spend(limits.busyWindow, Steady::now());
        for (int i = 0; i < 10; ++i) turn();
        ASSERT_TRUE(settle());
        EXPECT_TRUE(log.contains("hungry.html: the page was stopped: its web view's pages took more than")) << log.text();
        if (c.afresh) {
            EXPECT_FALSE(web->isPageStopped()) << log.text();
            EXPECT_EQ(eval("ran"), "1");
            continue;
        }
        EXPECT_TRUE(web->isPageStopped());
        EXPECT_EQ(eval("ran"), "");
        // Stopped twice for its share, the view runs no page its pages load; the app's next page runs.
        web->navigateFromScript(file("next.html"));
        ASSERT_TRUE(settle());
        EXPECT_TRUE(log.contains("it runs no further page")) << log.text();
        web->loadHTMLString(page, file("next.html"));
        ASSERT_TRUE(settle());
        EXPECT_FALSE(web->isPageStopped()) << log.text();
        EXPECT_EQ(eval("ran"), "1");
    }
}

// What the app does at a page's request counts against the page as the page's own work does: a
// page whose every request keeps the delegate waiting (a command that writes and waits for the
// disk, or work as its load ends) is stopped for its share of the main thread as a page that
// computes is. And what a statement evaluated in the page meanwhile counted itself is not counted
// again: the view's pages never take more of the main thread than the time that passed.
TEST_F(WebBudgets, WhatTheAppDoesAtAPagesRequestsCountsAgainstThePage) {
    web::PageLimits limits;
    limits.busyWindow = 4; // a share of two seconds
    WebView::setPageLimits(limits);
    constexpr double kWait = 0.02; // each request keeps the main thread waiting, off the processor
    auto wait = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    struct Case {
        const char* what;
        std::string html;
        std::function<bool(const WebRequest&)> allow;
        std::function<void(WebView&)> onFinish;
    };
    int requests = 0;
    const Case cases[] = {
        {"a command at each request, whose answer asks again",
         "<script>var n = 0; function again() { location = 'cmd:' + (++n); } again();</script>",
         [&](const WebRequest& r) {
             if (!r.url.starts_with("cmd:")) return true;
             ++requests;
             wait();
             web->stringByEvaluatingJavaScriptFromString("again();");
             return false;
         },
         nullptr},
        {"a page that reloads itself as it loads, waited on as each load ends",
         "<script>onload = function () { location.reload(); };</script>", nullptr,
         [&](WebView&) {
             ++requests;
             wait();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        web = folderView(Rect(0, 0, 320, 460));
        web->setDelegate(recorder);
        recorder->allow = c.allow ? c.allow : [](const WebRequest&) { return true; };
        recorder->onFinish = c.onFinish;
        requests = 0;
        foundation::LogCapture log;
        write("busy.html", c.html);
        web->loadRequest(WebRequest(file("busy.html")));
        RunLoop::main().runUntil([&] { return web->isPageStopped() && !web->isLoading(); }, 60);
        EXPECT_TRUE(log.contains("busy.html: the page was stopped: its web view's pages took more than 50% of the "
                                 "main thread over the last 4 seconds"))
            << log.text().substr(0, 2000);
        // Stopped once the requests' waits alone came to its share, if not before.
        EXPECT_LE(requests * kWait, limits.busyShare * limits.busyWindow + kWait) << requests;
    }
    recorder->onFinish = nullptr;

    // A request whose command runs a statement that computes in the page: counted once.
    limits.busyWindow = 1000;
    WebView::setPageLimits(limits);
    web = folderView(Rect(0, 0, 320, 460));
    web->setDelegate(recorder);
    requests = 0;
    recorder->allow = [&](const WebRequest& r) {
        if (!r.url.starts_with("cmd:")) return true;
        ++requests;
        wait();
        web->stringByEvaluatingJavaScriptFromString("var t = Date.now(); while (Date.now() - t < 20) {} again();");
        return false;
    };
    const auto start = Steady::now();
    write("counted.html",
          "<script>var n = 0; function again() { if (n < 40) location = 'cmd:' + (++n); } again();</script>");
    web->loadRequest(WebRequest(file("counted.html")));
    RunLoop::main().runUntil([&] { return requests >= 40; }, 60);
    for (int i = 0; i < 5; ++i) turn();
    const double passed = since(start);
    ASSERT_EQ(requests, 40);
    const double taken = web->pageBudget()->taken(Steady::now());
    EXPECT_GE(taken, requests * (kWait + 0.015));
    EXPECT_LE(taken, passed);
}
