// Life cycle: outcomes, the class-wide queue, threads, the activity flag.
#include "tests/net/http_support.h"

#include "platform/network/HTTPReadStream.h"
#include "platform/ui/Application.h"
#include "src/net/ConnectionPool.h"

#include <algorithm>
#include <atomic>
#include <thread>

using namespace quillan;
using namespace quillan::net;
using namespace quillan::net::testing;
using quillan::test::HTTPServerReply;
using quillan::test::HTTPServerRequest;
using quillan::test::LoopbackHTTPServer;

namespace {
// Runs requests against loopback servers and checks how each one ends: its error code, the events
// its delegate saw, how often the server was asked, and when the work counts and the activity
// indicator fall back to idle. Delegate calls arrive on the main thread, so a test that starts a
// request asynchronously must turn the main run loop, with waitFor or runUntil, before it can see
// them. Tests of long time-outs swap the process-wide clock for a virtual one and move it by hand,
// and a local object's destructor restores the real clock.
HTTPRequestPtr startWith(const std::string& url, const std::shared_ptr<RecordingDelegate>& d) {
    auto r = HTTPRequest::requestWithURL(url);
    r->setDelegate(d);
    r->startAsynchronous();
    return r;
}

// Turns the main run loop until every delegate has its final event, for at most 30 seconds, and
// returns false if that runs out. An empty list counts as done at once.
bool waitForAll(const std::vector<std::shared_ptr<RecordingDelegate>>& delegates) {
    return foundation::RunLoop::main().runUntil(
        [&] { return std::all_of(delegates.begin(), delegates.end(), [](const auto& d) { return d->done(); }); }, 30);
}

// Starts a request with a ten-second time-out, and a body if one is given, and returns it once
// the server has it; null if the server never saw it.
HTTPRequestPtr startTenSecondRequest(LoopbackHTTPServer& server, const std::shared_ptr<RecordingDelegate>& d,
                                     const std::string& body) {
    // Taken before the start, because callers send several requests to one server in turn. The
    // wait below needs one more than before, not merely one.
    const int before = server.requestCount();
    auto r = HTTPRequest::requestWithURL(server.url("/silent"));
    r->setDelegate(d);
    // Ten seconds on the clock in force; the callers have made it virtual, so the time passes only
    // as they advance it.
    r->setTimeOutSeconds(10);
    if (!body.empty()) r->appendPostData(foundation::dataFromString(body));
    r->startAsynchronous();
    if (!foundation::RunLoop::main().runUntil([&] { return server.requestCount() > before; }, 20)) return nullptr;
    return r;
}
} // namespace

// Covers the asynchronous path: starting with an empty URL reports nothing to the caller directly,
// and the error reaches the delegate as a single failure.
TEST(HTTPRequestLifecycle, NoURLFailsAtOnceWithCode5) {
    auto d = std::make_shared<RecordingDelegate>();
    auto r = startWith("", d);
    ASSERT_TRUE(waitFor(*d));
    ASSERT_EQ(d->errors.size(), 1u);
    EXPECT_EQ(d->errors[0].domain, kHTTPRequestErrorDomain);
    EXPECT_EQ(d->errors[0].code, 5);
    EXPECT_EQ(d->errors[0].localizedDescription(), "Unable to create request (bad url?)");
    // The failure is queued for the main thread before the request counts as finished (so work
    // counts never read idle while a call is still on its way), and the network thread may not
    // have got there yet.
    EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return r->complete(); }, 10));
}

// The synchronous path for text that is no URL. Without a delegate, the error is read from the
// request once startSynchronous returns.
TEST(HTTPRequestLifecycle, UnusableURLFailsWithCode5) {
    auto r = HTTPRequest::requestWithURL("not a url");
    r->startSynchronous();
    ASSERT_TRUE(r->error());
    EXPECT_EQ(r->error()->code, 5);
}

// One row of the retry table. The server must see one request more than there are retries, since
// the first try counts as well.
struct TimeoutCase {
    const char* name;
    int retries;
    int expectedRequestsAtServer;
};

void PrintTo(const TimeoutCase& c, std::ostream* out) { *out << c.name; }

class HTTPRequestTimeout : public ::testing::TestWithParam<TimeoutCase> {};

// Uses the real clock: each try lasts about 0.4 seconds, so the row with two retries takes about
// 1.2 seconds for its three tries.
TEST_P(HTTPRequestTimeout, SilentServerTimesOutAfterItsRetries) {
    HTTPServerReply silent;
    silent.silent = true;
    // The handler reads silent by reference from the server's side, so silent is declared first
    // and destroyed after the server.
    LoopbackHTTPServer server([&](const HTTPServerRequest&) { return silent; });
    auto d = std::make_shared<RecordingDelegate>();
    auto r = HTTPRequest::requestWithURL(server.url("/silent"));
    r->setDelegate(d);
    r->setTimeOutSeconds(0.4);
    r->setNumberOfTimesToRetryOnTimeout(GetParam().retries);
    r->startAsynchronous();
    ASSERT_TRUE(waitFor(*d));
    // However many tries were made, the delegate hears of one failure, after the last of them.
    ASSERT_EQ(d->errors.size(), 1u);
    EXPECT_EQ(d->errors[0].code, 2);
    EXPECT_EQ(d->errors[0].localizedDescription(), "The request timed out");
    EXPECT_EQ(server.requestCount(), GetParam().expectedRequestsAtServer);
    // Counts the retries alone: 2 here goes with 3 requests at the server.
    EXPECT_EQ(r->retryCount(), GetParam().retries);
    // Each try started afresh.
    EXPECT_EQ(d->count("started"), GetParam().retries + 1);
}

INSTANTIATE_TEST_SUITE_P(Retries, HTTPRequestTimeout,
                         ::testing::Values(TimeoutCase{"NoRetry", 0, 1}, TimeoutCase{"TwoRetries", 2, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// A time-out of zero switches the limit off; it does not mean that the request expires at once.
// The reply comes after 0.8 seconds and must still be taken whole.
TEST(HTTPRequestLifecycle, ZeroTimeOutNeverTimesOut) {
    HTTPServerReply late = HTTPServerReply::ok("late");
    late.delay = 0.8;
    LoopbackHTTPServer server([&](const HTTPServerRequest&) { return late; });
    auto r = HTTPRequest::requestWithURL(server.url());
    r->setTimeOutSeconds(0);
    r->startSynchronous();
    EXPECT_FALSE(r->error());
    EXPECT_EQ(bodyText(*r), "late");
}

// A body of one byte every 20 ms keeps the idle time-out away for as long as it goes on; the
// total deadline ends it. The virtual clock moves a second for every byte that arrives.
TEST(HTTPRequestLifecycle, ATrickleOutlivesTheIdleTimeOutButNotTheTotalDeadline) {
    // 400 bytes at 0.02 seconds each last about 8 real seconds, far longer than the 20 rounds of
    // the loop below are meant to need, so the body does not end by itself.
    HTTPServerReply trickle = HTTPServerReply::ok(std::string(400, 't'));
    trickle.trickle = 0.02;
    LoopbackHTTPServer server([&](const HTTPServerRequest&) { return trickle; });
    // A failed assertion returns from the test early; the destructor still runs then and gives
    // later tests the real clock.
    struct RealClockAfterwards {
        ~RealClockAfterwards() { foundation::Clock::useReal(); }
    } restore;
    foundation::Clock::useVirtual(foundation::Clock::now());
    // A deadline of 0 means none, so the first round shows the idle time-out alone and the second
    // adds a limit of 8 seconds.
    for (double deadline : {0.0, 8.0}) {
        SCOPED_TRACE(deadline);
        auto d = std::make_shared<RecordingDelegate>();
        // The delegate has to take the data itself, because the loop below watches its chunks to
        // see when something has arrived.
        d->takesData = true;
        auto r = HTTPRequest::requestWithURL(server.url("/trickle"));
        r->setDelegate(d);
        r->setTimeOutSeconds(5);
        r->setTotalTimeOutSeconds(deadline);
        r->startAsynchronous();
        int seconds = 0;
        // Each round waits for a new chunk or for the end, then moves the clock one second. The
        // idle time thus stays well below 5, while the total grows and passes 8 after about eight
        // rounds. Several chunks arriving together count as one round, as seen jumps to the
        // present size.
        for (std::size_t seen = 0; seconds < 20 && !d->done(); ++seconds) {
            ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return d->done() || d->chunks.size() > seen; }, 10));
            seen = d->chunks.size();
            foundation::Clock::advance(1);
        }
        if (deadline == 0) {
            // By now 20 virtual seconds have gone by, four times the idle time-out.
            EXPECT_FALSE(d->done()) << "the idle time-out alone never ends a trickle";
            // The body would otherwise go on into the next round. The wait lets the failure from
            // the cancel arrive before this round's objects go away.
            r->cancel();
            ASSERT_TRUE(waitFor(*d));
            continue;
        }
        ASSERT_TRUE(waitFor(*d));
        ASSERT_EQ(d->errors.size(), 1u);
        EXPECT_EQ(d->errors[0].code, kRequestTimedOutErrorType);
        // The deadline is 8, and the two further rounds allow for a status check that notices it a
        // little late.
        EXPECT_LE(seconds, 10);
        // Far fewer than the 400 bytes of the body, so it was the deadline that ended the request
        // and not the end of the data.
        EXPECT_LT(d->chunks.size(), 20u);
    }
}

// A request that has sent a body to a silent peer gets half its time-out again before it gives
// up; one without a body gives up when the time-out has passed. The peer reads each request
// whole, so every byte of the body has left before the virtual clock moves.
TEST(HTTPRequestLifecycle, ABodyGetsHalfTheTimeOutAgainFromASilentPeer) {
    HTTPServerReply silent;
    silent.silent = true;
    LoopbackHTTPServer server([&](const HTTPServerRequest&) { return silent; });
    struct RealClockAfterwards {
        ~RealClockAfterwards() { foundation::Clock::useReal(); }
    } restore;
    // Starts at the present time, so switching over makes no jump; from here on the test moves the
    // clock itself.
    foundation::Clock::useVirtual(foundation::Clock::now());
    struct Case {
        const char* name;
        std::string body;
    };
    // The same request with and without 3000 bytes of body, so any difference in when it gives up
    // comes from the body.
    const Case cases[] = {{"no body", ""}, {"a body", std::string(3000, 'b')}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = std::make_shared<RecordingDelegate>();
        auto r = startTenSecondRequest(server, d, c.body);
        ASSERT_TRUE(r);
        // Past the time-out, short of half as long again.
        foundation::Clock::advance(12);
        // At 12 seconds the plain request is past its limit of 10. The one with a body has 10 and
        // half of 10 again, so 15, and must still be waiting.
        if (c.body.empty()) {
            ASSERT_TRUE(waitFor(*d));
        } else {
            // Turns the loop for up to a second so that a status check has the chance to fail the
            // request too early; looking at once would prove nothing.
            EXPECT_FALSE(foundation::RunLoop::main().runUntil([&] { return d->done(); }, 1))
                << "a request that sent a body timed out before half its time-out again";
            // The status checks go on as the clock moves, counting from the one that saw the body
            // leave.
            for (int step = 0; step < 10 && !d->done(); ++step) {
                foundation::Clock::advance(5);
                foundation::RunLoop::main().runUntil([&] { return d->done(); }, 0.2);
            }
            ASSERT_TRUE(waitFor(*d)) << "a request that sent a body never timed out";
        }
        ASSERT_EQ(d->errors.size(), 1u);
        EXPECT_EQ(d->errors[0].code, kRequestTimedOutErrorType);
    }
}

// A running request whose stream is closed under it hears nothing more from it: its idle
// time-out still ends it, the upload's grace included.
TEST(HTTPRequestLifecycle, AStreamClosedUnderARequestTimesOut) {
    // Runs the case with and without a body, since a body would normally put the time-out off.
    HTTPServerReply silent;
    silent.silent = true;
    LoopbackHTTPServer server([&](const HTTPServerRequest&) { return silent; });
    struct RealClockAfterwards {
        ~RealClockAfterwards() { foundation::Clock::useReal(); }
    } restore;
    foundation::Clock::useVirtual(foundation::Clock::now());
    for (const std::string body : {"", "a body"}) {
        SCOPED_TRACE(body);
        auto d = std::make_shared<RecordingDelegate>();
        auto r = startTenSecondRequest(server, d, body);
        ASSERT_TRUE(r);
        // Takes the streams from the pool and closes them behind the request's back. No stream
        // event can end the request after this, so only its own time-out check is left to do it.
        for (auto& stream : ConnectionPool::shared().takeAllStreams()) stream->close();
        // Past the time-out, short of the half again a body is given while its stream runs.
        foundation::Clock::advance(11);
        // Both cases must end at 11 seconds. The one with a body would have until 15 if its stream
        // were still running.
        ASSERT_TRUE(waitFor(*d)) << "the request hung on its closed stream";
        ASSERT_EQ(d->errors.size(), 1u);
        EXPECT_EQ(d->errors[0].code, kRequestTimedOutErrorType);
    }
}

TEST(HTTPRequestLifecycle, CancelInFlightFailsOnceWithCode4) {
    HTTPServerReply silent;
    silent.silent = true;
    LoopbackHTTPServer server([&](const HTTPServerRequest&) { return silent; });
    auto d = std::make_shared<RecordingDelegate>();
    auto r = startWith(server.url(), d);
    // Waits until the server has the request, so the cancel meets one in flight and not one still
    // in the queue.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return server.requestCount() == 1; }, 20));
    r->cancel();
    r->cancel(); // a second cancel of a complete request does nothing
    ASSERT_TRUE(waitFor(*d));
    // Anything late would arrive within a few more turns.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.3);
    EXPECT_EQ(d->count("failed"), 1);
    EXPECT_EQ(d->count("finished"), 0);
    ASSERT_EQ(d->errors.size(), 1u);
    EXPECT_EQ(d->errors[0].code, 4);
    EXPECT_EQ(d->errors[0].localizedDescription(), "The request was cancelled");
    EXPECT_TRUE(r->isFinished());
}

// The first outcome stands: after the time-out the cancel must neither replace code 2 with code 4
// nor call the delegate again.
TEST(HTTPRequestLifecycle, ALaterFailureIsNeverReported) {
    HTTPServerReply silent;
    silent.silent = true;
    LoopbackHTTPServer server([&](const HTTPServerRequest&) { return silent; });
    auto d = std::make_shared<RecordingDelegate>();
    auto r = HTTPRequest::requestWithURL(server.url());
    r->setDelegate(d);
    r->setTimeOutSeconds(0.3);
    r->startSynchronous();
    ASSERT_TRUE(r->error());
    EXPECT_EQ(r->error()->code, 2);
    r->cancel();
    EXPECT_EQ(r->error()->code, 2);
    // The run loop is not turned here, so the one failure must have reached the delegate by the
    // time startSynchronous returned.
    EXPECT_EQ(d->count("failed"), 1);
}

// The caller sees a general code and message, and the stream's own error stays available in
// userInfo under kUnderlyingErrorKey.
TEST(HTTPRequestLifecycle, RefusedConnectionIsCode1WithTheStreamErrorUnderneath) {
    auto r = HTTPRequest::requestWithURL(test::refusedURL());
    r->startSynchronous();
    ASSERT_TRUE(r->error());
    EXPECT_EQ(r->error()->code, 1);
    EXPECT_EQ(r->error()->localizedDescription(), "A connection failure occurred");
    EXPECT_TRUE(r->error()->userInfo.contains(foundation::kUnderlyingErrorKey));
}

TEST(HTTPRequestLifecycle, SixAsynchronousRequestsNeverMoreThanFourAtOnce) {
    HTTPServerReply slow = HTTPServerReply::ok("slow");
    // Each reply takes a quarter of a second, long enough for requests that run side by side to
    // overlap at the server.
    slow.delay = 0.25;
    LoopbackHTTPServer server([&](const HTTPServerRequest&) { return slow; });
    std::vector<std::shared_ptr<RecordingDelegate>> delegates;
    std::vector<HTTPRequestPtr> requests;
    for (int i = 0; i < 6; ++i) {
        delegates.push_back(std::make_shared<RecordingDelegate>());
        requests.push_back(startWith(server.url("/" + std::to_string(i)), delegates.back()));
    }
    // The indicator and the in-use flag are checked only once a request has reached the server,
    // when work is certain to be going on.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return server.requestCount() >= 1; }, 20));
    EXPECT_TRUE(ui::Application::sharedApplication().isNetworkActivityIndicatorVisible());
    EXPECT_TRUE(HTTPRequest::isNetworkInUse());
    ASSERT_TRUE(waitForAll(delegates));
    EXPECT_EQ(server.requestCount(), 6);
    // Four is the queue's limit. The lower bound of two guards against the opposite case, where
    // the requests pass the first check by running one after another.
    EXPECT_LE(server.maxConcurrentRequests(), 4);
    EXPECT_GE(server.maxConcurrentRequests(), 2);
    for (auto& d : delegates) {
        EXPECT_EQ(d->count("finished"), 1);
        EXPECT_EQ(d->count("started"), 1);
        EXPECT_FALSE(d->offMainThread);
    }
    // The last delegate call can come before the work counts drop, so the indicator is given up to
    // five seconds to go off.
    EXPECT_TRUE(foundation::RunLoop::main().runUntil([] { return !ui::Application::sharedApplication().isNetworkActivityIndicatorVisible(); }, 5));
    EXPECT_FALSE(HTTPRequest::isNetworkInUse());
}

// A request of background traffic, held by its server, is no work a program waits for: neither the
// queues' count nor the foreground's network holds it, though the activity indicator shows it. A
// request beside it that is no background traffic is waited for, and each ends as any request does.
TEST(HTTPRequestLifecycle, BackgroundTrafficIsNotWaitedForAndTheForegroundIs) {
    // Written by the test and read by the server's handler at the same time, hence atomic. It is
    // declared before the server so that it outlives the handler.
    std::atomic<bool> release{false};
    LoopbackHTTPServer server([&](const HTTPServerRequest& r) {
        HTTPServerReply reply = HTTPServerReply::ok("answer of " + r.target);
        if (r.target == "/held") reply.silent = true;
        // Holds the foreground reply until the test lets it go. The limit of 600 sleeps of 10 ms,
        // about 6 seconds, keeps the handler from waiting for ever if the test ends before release
        // is set.
        for (int i = 0; i < 600 && r.target == "/foreground" && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return reply;
    });
    auto held = std::make_shared<RecordingDelegate>();
    auto background = HTTPRequest::requestWithURL(server.url("/held"));
    background->setDelegate(held);
    background->setBackgroundTraffic(true);
    // A copy must keep the mark, or the copied request would be counted as foreground work.
    EXPECT_TRUE(background->copy()->isBackgroundTraffic());
    background->startAsynchronous();
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return server.requestCount() == 1; }, 20));
    // With only the background request running, the general in-use flag is on, while the
    // foreground flag and the operation count say that nothing is being waited for.
    EXPECT_TRUE(HTTPRequest::isNetworkInUse());
    EXPECT_FALSE(HTTPRequest::isForegroundNetworkInUse());
    EXPECT_EQ(foundation::OperationQueue::operationCountInEveryQueue(), 0u);

    auto waited = std::make_shared<RecordingDelegate>();
    auto foreground = startWith(server.url("/foreground"), waited);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return server.requestCount() == 2; }, 20));
    EXPECT_TRUE(HTTPRequest::isForegroundNetworkInUse());
    // Two requests are in flight, but only the foreground one is counted.
    EXPECT_EQ(foundation::OperationQueue::operationCountInEveryQueue(), 1u);
    release = true;
    ASSERT_TRUE(waitFor(*waited));
    EXPECT_EQ(waited->count("finished"), 1);
    // Polled, because the delegate can hear of the end before the request leaves the counts.
    EXPECT_TRUE(foundation::RunLoop::main().runUntil([] { return !HTTPRequest::isForegroundNetworkInUse(); }, 10));
    EXPECT_EQ(held->count("finished") + held->count("failed"), 0) << "the background request is still held";
    EXPECT_TRUE(HTTPRequest::isNetworkInUse());

    // The server never answers /held, so the request is cancelled here rather than left to its
    // time-out; after that the network as a whole must read idle.
    background->cancel();
    ASSERT_TRUE(waitFor(*held));
    EXPECT_TRUE(foundation::RunLoop::main().runUntil([] { return !HTTPRequest::isNetworkInUse(); }, 10));
}

TEST(HTTPRequestLifecycle, ManyQueuedRequestsEachReportInOrderOnTheMainThread) {
    LoopbackHTTPServer server([](const HTTPServerRequest& r) { return HTTPServerReply::ok("body of " + r.target); });
    // Far more requests than the queue runs at once, so most of them wait for their turn.
    constexpr int kCount = 60;
    std::vector<std::shared_ptr<RecordingDelegate>> delegates;
    std::vector<HTTPRequestPtr> requests;
    for (int i = 0; i < kCount; ++i) {
        delegates.push_back(std::make_shared<RecordingDelegate>());
        requests.push_back(startWith(server.url("/" + std::to_string(i)), delegates.back()));
    }
    ASSERT_TRUE(waitForAll(delegates));
    for (int i = 0; i < kCount; ++i) {
        // The delegate guards its events with this mutex, so it is held while they are compared.
        std::lock_guard lock(delegates[i]->mutex);
        // The whole list is compared, so a missing, doubled or misplaced event fails the test.
        EXPECT_EQ(delegates[i]->events, (std::vector<std::string>{"started", "headers", "finished"})) << i;
        EXPECT_FALSE(delegates[i]->offMainThread) << i;
        // Each body names its own target, so a reply delivered to the wrong request would show.
        EXPECT_EQ(bodyText(*requests[i]), "body of /" + std::to_string(i));
    }
}

TEST(HTTPRequestLifecycle, IndicatorIsLeftAloneWhenTheEngineIsToldNotToTouchIt) {
    auto& app = ui::Application::sharedApplication();
    LoopbackHTTPServer server([](const auto&) { return HTTPServerReply::ok("x"); });
    // The count only tells how often the indicator was switched on, and earlier tests have added
    // to it, so the checks compare against this starting value.
    int before = app.networkActivityIndicatorOnCount();
    HTTPRequest::setShouldUpdateNetworkActivityIndicator(false);
    auto quiet = HTTPRequest::requestWithURL(server.url());
    quiet->startSynchronous();
    // The switch belongs to the class, so it is turned on again at once, for the second request
    // here and for later tests.
    HTTPRequest::setShouldUpdateNetworkActivityIndicator(true);
    EXPECT_EQ(app.networkActivityIndicatorOnCount(), before);
    auto loud = HTTPRequest::requestWithURL(server.url());
    loud->startSynchronous();
    // The second request shows that the count does move when updating is allowed; without it, the
    // unchanged count above could mean that nothing is ever counted.
    EXPECT_GT(app.networkActivityIndicatorOnCount(), before);
    EXPECT_FALSE(app.isNetworkActivityIndicatorVisible());
}

TEST(HTTPRequestLifecycle, SynchronousRequestFromAWorkerThread) {
    LoopbackHTTPServer server([](const auto&) { return HTTPServerReply::ok("worker"); });
    std::string body;
    // The worker writes body and the main thread reads it only after join, so it needs no lock.
    std::thread worker([&] {
        auto r = HTTPRequest::requestWithURL(server.url());
        r->startSynchronous();
        body = bodyText(*r);
    });
    // The worker's delegate-less request needs nothing from the main thread.
    worker.join();
    EXPECT_EQ(body, "worker");
}

// The main request is never started. Its HEAD request does the work and passes the length, 1234,
// back to it, while the main request's delegate hears neither a start nor a finish.
TEST(HTTPRequestLifecycle, HeadRequestReportsThroughItsMainRequest) {
    LoopbackHTTPServer server([](const auto&) { return HTTPServerReply::ok(std::string(1234, 'x')); });
    auto d = std::make_shared<RecordingDelegate>();
    auto main = HTTPRequest::requestWithURL(server.url("/sized"));
    main->setDelegate(d);
    auto head = main->HEADRequest();
    head->startSynchronous();
    EXPECT_FALSE(head->error());
    EXPECT_EQ(server.lastRequest().method, "HEAD");
    EXPECT_EQ(main->contentLength(), 1234u);
    // Turns the run loop for a moment, so that a delegate call queued by mistake would be
    // delivered before the counts are checked.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.1);
    EXPECT_EQ(d->count("started"), 0);
    EXPECT_EQ(d->count("finished"), 0);
}

TEST(HTTPRequestLifecycle, NetworkThreadStopsWithItsIdleConnectionsAndStartsAgain) {
    LoopbackHTTPServer server([](const HTTPServerRequest&) { return HTTPServerReply::ok("here"); });
    auto first = std::make_shared<RecordingDelegate>();
    // The returned pointer is dropped, so the request has to stay alive without the caller until
    // it has reported.
    startWith(server.url("/1"), first);
    ASSERT_TRUE(waitFor(*first));
    ASSERT_TRUE(first->errors.empty());
    // At least one and not exactly one, since the pool is shared and may hold idle connections of
    // earlier tests.
    EXPECT_GE(HTTPRequest::persistentConnectionCount(), 1u);

    HTTPRequest::stopNetworkThread();
    EXPECT_EQ(HTTPRequest::persistentConnectionCount(), 0u);

    auto second = std::make_shared<RecordingDelegate>();
    // Nothing starts the thread explicitly; starting a request must be enough to bring it back.
    auto r = startWith(server.url("/2"), second);
    ASSERT_TRUE(waitFor(*second));
    EXPECT_TRUE(second->errors.empty());
    EXPECT_EQ(bodyText(*r), "here");
    EXPECT_EQ(server.connectionCount(), 2) << "the idle connection was closed with the thread";
}
