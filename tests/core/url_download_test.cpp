/*
 * Runs URLDownload against a small HTTP server on the loopback address and checks what reaches the
 * callback. A test starts a download, turns the main run loop until the Collector has its
 * deliveries, then compares data, tag, log or the paths the server saw. Server handlers run on
 * httplib's threads and share their state under a mutex, while the Collector takes no lock and
 * relies on callbacks arriving on the thread that turns the loop. The timing test moves a virtual
 * clock instead of sitting out the download window.
 */
#include "src/core/URLDownload.h"

#include "tests/support/RefusedPort.h"

#include "platform/foundation/Date.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace quillan;
using core::URLDownload;
using foundation::Clock;
using foundation::Data;
using foundation::RunLoop;

namespace {

// A loopback server whose "/slow" answers start a body and then hold it until released, and
// which records the path of each request it sees.
class Server {
public:
    Server() {
        server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hello", "text/plain");
        });
        server_.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
        server_.Get("/large", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(1 << 20, 'x'), "text/plain");
        });
        server_.Get(R"(/echo/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("ok", "text/plain");
        });
        server_.Get(R"(/slow/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
                // The provider is called again with the offset reached so far: 0 sends the 7 bytes
                // of "partial", and the next call, at offset 7, blocks until the release and then
                // finishes the body.
                if (offset == 0) return sink.write("partial", 7);
                std::unique_lock lock(mutex_);
                // The 20 second limit ends the hold even if a test never releases it, so a failed
                // test cannot block a server thread for good.
                released_.wait_for(lock, std::chrono::seconds(20), [this] { return release_; });
                sink.write("-rest", 5);
                sink.done();
                return true;
            });
        });
        // Binding comes before the thread starts so that port_ is settled by the time url() is
        // used; the wait below then keeps a test from connecting before the server is listening.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The order matters: a handler still held in "/slow" would keep the server from finishing, so
    // it is released first, then the server is stopped, and only then can the join return.
    ~Server() {
        releaseAll();
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    void releaseAll() {
        std::lock_guard lock(mutex_);
        // The flag stays set, so a "/slow" request that arrives after the release runs through
        // without a wait.
        release_ = true;
        released_.notify_all();
    }
    std::vector<std::string> paths() {
        std::lock_guard lock(mutex_);
        return paths_;
    }

private:
    void record(const httplib::Request& req) {
        std::lock_guard lock(mutex_);
        // The target is kept as it came over the wire, before percent-decoding, which lets a test
        // see how the URL was escaped.
        paths_.push_back(req.target);
    }
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    std::vector<std::string> paths_;
};

struct Delivery {
    std::optional<Data> data;
    std::string tag;
    bool onMainThread = false;
};

struct Collector {
    std::vector<Delivery> deliveries;
    URLDownload::Callback callback() {
        // The callback holds a bare pointer to this collector, so the collector has to outlive
        // every download that may still answer.
        return [this](const std::optional<Data>& data, const std::shared_ptr<URLDownload>& download, const std::any& tag) {
            EXPECT_TRUE(download != nullptr);
            EXPECT_EQ(download->operation(), nullptr); // released before the target hears of it
            deliveries.push_back({data, std::any_cast<std::string>(tag), RunLoop::isMainThread()});
        };
    }
    bool waitFor(size_t count, double seconds = 15) {
        // Reaching more than count also ends the wait, so a test that needs an exact number of
        // deliveries checks the size as well.
        return RunLoop::main().runUntil([&] { return deliveries.size() >= count; }, seconds);
    }
};

// Absent data gets a marker of its own, so it cannot be mistaken for data that is present but
// empty.
std::string text(const std::optional<Data>& data) { return data ? foundation::stringFromData(*data) : "<nothing>"; }

// The worker hands results to the main thread and waits, so the main loop is pumped meanwhile.
void drainQueue() {
    RunLoop::main().runUntil([] { return URLDownload::downloadQueue()->operationCount() == 0; }, 30);
}

class URLDownloadTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Draining comes before the return to the real clock, so leftover operations finish under
        // the clock they ran with and do not hold up the next test's downloads.
        drainQueue();
        Clock::useReal();
    }
};

TEST_F(URLDownloadTest, DeliversBodyTagAndSelfOnTheMainThread) {
    Server server;
    Collector collector;
    auto target = std::make_shared<int>(0);
    auto download = URLDownload::initWithURL(server.url("/hello"), target, collector.callback(), std::string("t1"));
    ASSERT_TRUE(collector.waitFor(1));
    ASSERT_EQ(collector.deliveries.size(), 1u);
    EXPECT_EQ(text(collector.deliveries[0].data), "hello");
    EXPECT_EQ(collector.deliveries[0].tag, "t1");
    EXPECT_TRUE(collector.deliveries[0].onMainThread);
}

// Background traffic ends on its worker whether or not the main thread turns: quitting joins the
// workers without turning it, and a worker that waited for it there would hold the exit.
TEST_F(URLDownloadTest, ABackgroundDownloadEndsWithoutWaitingForTheMainThread) {
    Server server;
    Collector collector;
    auto target = std::make_shared<int>(0);
    URLDownload::initBackgroundWithURL(server.url("/hello"), target, collector.callback(), std::string("ping"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The loop only sleeps and never turns the main run loop. If the worker waited for its
    // callback to run, the count would stay above 0 until the deadline and the check below would
    // fail.
    while (URLDownload::backgroundDownloadQueue()->operationCount() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(URLDownload::backgroundDownloadQueue()->operationCount(), 0u);
    // The main loop is first turned here, after the operation has ended, so the delivery must have
    // been left queued for it.
    ASSERT_TRUE(collector.waitFor(1));
    EXPECT_EQ(text(collector.deliveries[0].data), "hello");
    EXPECT_TRUE(collector.deliveries[0].onMainThread);
}

TEST_F(URLDownloadTest, EmptyBodyAndFailuresDeliverNothingAsData) {
    Server server;
    int closedPort = test::refusedPort();
    struct Case {
        std::string url;
        std::string expected;
    } cases[] = {
        {server.url("/empty"), "<nothing>"},
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/x", "<nothing>"},
        {"notascheme://", "<nothing>"},
    };
    // These downloads pass a null target and still expect their callback. That differs from a
    // target that was given and has since gone, which silences the download.
    for (const auto& c : cases) {
        Collector collector;
        foundation::LogCapture log;
        auto download = URLDownload::initWithURL(c.url, nullptr, collector.callback(), std::string("t"));
        ASSERT_TRUE(collector.waitFor(1)) << c.url;
        EXPECT_EQ(text(collector.deliveries[0].data), c.expected) << c.url;
        EXPECT_TRUE(log.contains("URLDownload URL: " + c.url));
    }
}

// A body past the longest a download takes is given up as it passes it, and nothing is delivered:
// its reader is never handed more than it was sized for (the link shortener's reply, 64 KiB).
TEST_F(URLDownloadTest, ABodyPastTheLongestTakenDeliversNothing) {
    Server server;
    // The body is 1 << 20 = 1048576 bytes. A limit of 65536 refuses it, a limit of exactly 1048576
    // still takes it whole, so the limit is inclusive, and the default maximum takes it too.
    for (const auto& [most, expected] : {std::pair{std::size_t{64 * 1024}, std::size_t{0}},
                                         std::pair{std::size_t{1 << 20}, std::size_t{1 << 20}},
                                         std::pair{URLDownload::kMaximumLength, std::size_t{1 << 20}}}) {
        SCOPED_TRACE(most);
        Collector collector;
        foundation::LogCapture log;
        URLDownload::initWithEscapedURL(server.url("/large"), nullptr, collector.callback(), std::string("t"),
                                        std::nullopt, most);
        ASSERT_TRUE(collector.waitFor(1));
        EXPECT_EQ(collector.deliveries[0].data ? collector.deliveries[0].data->size() : 0, expected);
        // The message names the limit, 64 * 1024 = 65536, and may appear only in the first case;
        // the other two must not log it.
        EXPECT_EQ(log.contains("its body is longer than the 65536 bytes taken"), expected == 0);
    }
}

TEST_F(URLDownloadTest, EscapesTheURLTextBeforeTheRequest) {
    // The space becomes %20 and é its two UTF-8 bytes, while the separators ? = & # stay as they
    // are.
    EXPECT_EQ(URLDownload::escapedURLText("http://h/a b?x=1&y=é#f"), "http://h/a%20b?x=1&y=%C3%A9#f");
    // A percent sign that starts no escape becomes %25; the %2F in the next check is already an
    // escape and is left alone rather than escaped twice.
    EXPECT_EQ(URLDownload::escapedURLText("a\"<>\\^`{|}%"), "a%22%3C%3E%5C%5E%60%7B%7C%7D%25");
    // An address in another script goes as a browser sends it: its server name is no escaped bytes.
    EXPECT_EQ(URLDownload::escapedURLText("http://b\u00fccher.example/\u6e2f?q=%2F"),
              "http://xn--bcher-kva.example/%E6%B8%AF?q=%2F");
    Server server;
    Collector collector;
    auto download = URLDownload::initWithURL(server.url("/echo/a b"), nullptr, collector.callback(), std::string("t"));
    ASSERT_TRUE(collector.waitFor(1));
    EXPECT_EQ(server.paths(), std::vector<std::string>{"/echo/a%20b"});
}

TEST_F(URLDownloadTest, TargetGoneMeansNoCallback) {
    Server server;
    Collector collector;
    auto target = std::make_shared<int>(0);
    std::weak_ptr<URLDownload> weak;
    {
        auto download = URLDownload::initWithURL(server.url("/hello"), target, collector.callback(), std::string("t"));
        weak = download;
    }
    // The main loop has not been turned since the download began, so its answer cannot have been
    // delivered before the target goes.
    target.reset();
    drainQueue();
    // The condition is never true, so this turns the loop for the full 0.1 and gives a stray
    // callback the chance to show up.
    RunLoop::main().runUntil([] { return false; }, 0.1);
    EXPECT_TRUE(collector.deliveries.empty());
    EXPECT_TRUE(weak.expired()); // nothing keeps an undelivered download alive
}

TEST_F(URLDownloadTest, RunsOneAtATimeAndASlowServerAnswersOnceAtTheWindowsEnd) {
    Server server;
    Collector collector;
    // With the virtual clock the window moves only through advance(), so the server can hold its
    // answer without the window running out by itself.
    Clock::useVirtual(Clock::now());
    auto first = URLDownload::initWithURL(server.url("/slow/1"), nullptr, collector.callback(), std::string("first"));
    auto second = URLDownload::initWithURL(server.url("/slow/2"), nullptr, collector.callback(), std::string("second"));

    // The first download has its opening bytes; the second has not been sent.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return first->urlData().has_value(); }));
    EXPECT_EQ(server.paths(), std::vector<std::string>{"/slow/1"});

    // Inside its window nothing is delivered.
    Clock::advance(URLDownload::kDownloadWindow - 1);
    RunLoop::main().runUntil([&] { return !collector.deliveries.empty(); }, 0.2);
    EXPECT_TRUE(collector.deliveries.empty());
    EXPECT_EQ(server.paths().size(), 1u);

    // The window ends: cancelled, and what arrived is delivered once; the second starts.
    foundation::LogCapture log;
    Clock::advance(2);
    ASSERT_TRUE(collector.waitFor(1));
    EXPECT_EQ(collector.deliveries[0].tag, "first");
    EXPECT_EQ(text(collector.deliveries[0].data), "partial");
    // The second download begins after the last advance, so its own window cannot run out and it
    // is able to finish with the full body.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return second->urlData().has_value(); }));
    EXPECT_EQ(server.paths(), (std::vector<std::string>{"/slow/1", "/slow/2"}));

    // The second completes normally once the server lets go; the first never answers again.
    server.releaseAll();
    ASSERT_TRUE(collector.waitFor(2));
    drainQueue();
    RunLoop::main().runUntil([] { return false; }, 0.1);
    ASSERT_EQ(collector.deliveries.size(), 2u);
    EXPECT_EQ(collector.deliveries[1].tag, "second");
    EXPECT_EQ(text(collector.deliveries[1].data), "partial-rest");
    EXPECT_TRUE(log.contains("window"));
}

TEST_F(URLDownloadTest, CancelledOperationEndsWithoutAnswer) {
    Server server;
    Collector collector;
    auto download = URLDownload::initWithURL(server.url("/slow/c"), nullptr, collector.callback(), std::string("c"));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return download->urlData().has_value(); }));
    // Its opening bytes have arrived by now, yet an explicit cancel delivers nothing, whereas the
    // end of the window hands over what came. The operation is still set because no answer has
    // been given.
    download->operation()->cancel();
    drainQueue();
    RunLoop::main().runUntil([] { return false; }, 0.1);
    EXPECT_TRUE(collector.deliveries.empty());
}

} // namespace
