// The SDK's blocking HTTP sender against a python report server on 127.0.0.1.
#include "kestrel_fixture.h"

#include "platform/foundation/OperationQueue.h"
#include "platform/ui/WebView.h"
#include "src/formats/JSONDeserializer.h"
#include "src/kestrel/KestrelHTTP.h"
#include "tests/support/ExternalPeer.h"
#include "tests/support/LoopbackHTTPServer.h"
#include "tests/support/OfflineWebPages.h"
#include "tests/support/RefusedPort.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <unistd.h>

using namespace kestrel_test;
using foundation::Value;
using kestrel::KestrelHTTPEater;
using kestrel::KestrelHTTPResponse;

namespace {

// Sends real requests through KestrelHTTPEater to local servers and checks both ends: the response
// handed back, and the line of JSON the report server prints for each request. The fixture starts
// that server as a separate process and offers a helper that sends from a worker thread while the
// main run loop turns. Time-outs are reached by moving the virtual clock instead of waiting. The
// remaining tests need no report server: they cover the deadlines a session gives its reports, how
// URLs are put together, and responses saved to property lists. Since the server's lines are read
// in order, each test must read them in the order it sent.
Value jsonLine(const std::string& line) {
    auto json = formats::JSONDeserializer::deserializer()->deserialize(foundation::dataFromString(line));
    // A line that does not parse, an empty one included, becomes a null value, so the caller's
    // comparison fails instead of an empty result being dereferenced.
    return json ? *json : Value();
}

} // namespace

class KestrelTransport : public KestrelTest {
protected:
    void SetUp() override {
        // The base fixture is set up first, before the server process is started.
        KestrelTest::SetUp();
        server = std::make_unique<test::PeerProcess>(
            std::vector<std::string>{test::python3Path(), test::supportFile("kestrel_report_server.py")});
        // The port is known only once the server runs, and `url` builds every address from it.
        ASSERT_GT(server->port(), 0);
    }
    std::string url(const std::string& query = "") const {
        return "http://127.0.0.1:" + std::to_string(server->port()) + "/aap.do" + (query.empty() ? "" : "?" + query);
    }
    // Sends from a worker thread while the main loop turns, as the SDK's report threads do.
    std::optional<KestrelHTTPResponse> sendFromWorker(const std::string& address, int timeout = 20,
                                                      double advanceBy = 0) {
        std::optional<KestrelHTTPResponse> answer;
        std::atomic<bool> done{false};
        foundation::performInBackground([&] {
            answer = KestrelHTTPEater::sendMethod("POST", address, Data{1, 2, 3},
                                                  foundation::Dictionary{{"Content-Type", "application/octet-stream"}},
                                                  timeout, false);
            // Set only after the answer is stored, so once the main thread sees `done` the answer
            // is complete.
            done = true;
        });
        // The clock may only jump once the request is under way, so that the time-out being tested
        // has already begun to run.
        if (advanceBy > 0) {
            // The request goes out as the main loop turns: it turns until the server has logged it.
            std::string arrived;
            // At most 400 turns of about 25 ms each, some 10 seconds. The line read here is used
            // up, so a caller that passes `advanceBy` cannot read it again.
            for (int turn = 0; turn < 400 && arrived.empty(); ++turn) {
                foundation::RunLoop::main().runUntil([] { return false; }, 0.02);
                arrived = server->readLine(0.005);
            }
            EXPECT_FALSE(arrived.empty()) << "the request never reached the server";
            foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
            foundation::Clock::advance(advanceBy);
        }
        EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return done.load(); }, 20));
        return answer;
    }
    std::unique_ptr<test::PeerProcess> server;
};

TEST_F(KestrelTransport, SuccessIsAStatusFrom200To399) {
    // The two edges of the range, 199/200 and 399/400, checked on the response alone without a
    // server.
    for (int status : {199, 200, 302, 399, 400, 500}) {
        KestrelHTTPResponse response(Data{}, status, foundation::Dictionary{}, std::nullopt);
        EXPECT_EQ(response.isSuccess(), status >= 200 && status < 400) << status;
        EXPECT_EQ(response.isError(), !response.isSuccess());
    }
    for (int status : {200, 399, 400, 500}) {
        auto response = sendFromWorker(url("status=" + std::to_string(status)));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusCode(), status);
        EXPECT_EQ(response->isSuccess(), status < 400) << status;
        ASSERT_TRUE(response->body());
        // A failure status is still an answer: body and headers are there for 400 and 500 just as
        // for 200, unlike a failed connection.
        EXPECT_EQ(foundation::stringFromData(*response->body()), "ok") << "kept whatever the status";
        ASSERT_TRUE(response->headers());
        EXPECT_EQ((*response->headers())["Content-Length"].stringValue(), "2");
        // Reading one line per round keeps the records in step with the requests. The length of 3
        // is the body that sendFromWorker posts.
        Value record = jsonLine(server->readLine());
        EXPECT_EQ(record["method"].stringValue(), "POST");
        EXPECT_EQ(record["headers"]["content-type"].stringValue(), "application/octet-stream");
        EXPECT_EQ(record["length"].integerValue(), 3);
    }
}

TEST_F(KestrelTransport, ARedirectIsFollowedWithoutAskingAnyone) {
    // The target address is itself passed as a query value, and the server sends the client on to
    // it.
    auto response = sendFromWorker(url("redirect=" + url("status=201")));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode(), 201);
    // Both hops reach the server, so it logs two lines: first the request asking for the redirect,
    // then the one that followed it. The response handed back is that of the second.
    EXPECT_EQ(jsonLine(server->readLine())["query"]["redirect"].stringValue(), url("status=201"));
    EXPECT_EQ(jsonLine(server->readLine())["query"]["status"].stringValue(), "201");
}

TEST_F(KestrelTransport, AClosedPortGivesStatusZeroAndTheError) {
    auto response = sendFromWorker("http://127.0.0.1:" + std::to_string(test::refusedPort()) + "/aap.do");
    ASSERT_TRUE(response);
    // Status 0 stands for no HTTP answer at all. Body and headers are then absent rather than
    // empty, and the error tells why.
    EXPECT_EQ(response->statusCode(), 0);
    EXPECT_FALSE(response->body());
    EXPECT_FALSE(response->headers());
    ASSERT_TRUE(response->error());
    EXPECT_FALSE(response->isSuccess());
    EXPECT_NE(response->description().find("status:0 error:"), std::string::npos) << response->description();
}

TEST_F(KestrelTransport, ASilentServerTimesOutOnTheProgramsClock) {
    for (int timeout : {5, 20}) {
        foundation::Clock::useVirtual(foundation::Date::fromUnix(1300000000));
        // The server would hold its reply for 60 seconds, but the clock is moved one second past
        // the time-out, to 6 or 21, so the test hardly waits.
        auto response = sendFromWorker(url("delay=60"), timeout, timeout + 1);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusCode(), 0) << timeout;
        ASSERT_TRUE(response->error());
        EXPECT_EQ(response->error()->code, network::kURLErrorTimedOut);
        // Each round ends on the real clock and the next sets the virtual one to the same start,
        // so the two time-outs do not add up.
        foundation::Clock::useReal();
    }
}

// A server that answers one byte every 20 ms: the idle time-out (here far away) never comes, the
// send's deadline ends it, on the program's clock, whether the send waits on a worker thread or
// turns the main loop itself (as when quitting). Reports are background traffic: the count of
// loads in flight that the app waits on leaves them out.
TEST_F(KestrelTransport, ATricklingServerIsGivenUpAtTheDeadline) {
    // 5000 bytes at 20 ms each take 100 seconds of real time, far longer than the sends below may
    // last.
    test::HTTPServerReply trickle = test::HTTPServerReply::ok(std::string(5000, 'k'));
    trickle.trickle = 0.02;
    test::LoopbackHTTPServer slow([&](const test::HTTPServerRequest&) { return trickle; });
    foundation::Clock::useVirtual(foundation::Date::fromUnix(1300000000));
    const foundation::Date start = foundation::Clock::now();
    std::atomic<bool> stop{false};
    std::thread clock([&] {
        while (!stop) {
            // One program second passes every 25 ms, about 40 times real speed. Bytes arrive about
            // as often, so the idle time never nears 1000 seconds, while a deadline of 30 comes
            // after less than a second of real time.
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            foundation::Clock::advance(1);
        }
    });
    // Taken before the first send, so only a change caused by the reports would be noticed.
    const std::size_t loading = network::URLConnection::loadingCount();
    std::atomic<bool> done{false};
    std::optional<KestrelHTTPResponse> fromWorker;
    foundation::performInBackground([&] {
        fromWorker = KestrelHTTPEater::sendMethod("POST", slow.url("/aap.do"), Data{1}, {}, 1000, false, nullptr, 30);
        done = true;
    });
    bool counted = false;
    foundation::RunLoop::main().runUntil(
        [&] {
            // Checked at each turn and remembered, because a load that was counted and finished
            // again would not show at the end.
            counted = counted || network::URLConnection::loadingCount() != loading;
            return done.load();
        },
        60);
    const double workerSeconds = foundation::Clock::now().timeIntervalSince(start);
    // Here the main thread is the sender and nothing else turns its loop, so the call has to do
    // that itself to reach its deadline of 3 seconds.
    auto fromMain = KestrelHTTPEater::sendMethod("POST", slow.url("/aap.do"), Data{2}, {}, 1000, false, nullptr, 3);
    // The clock thread has to stay alive until both sends are over, as it alone moves the time,
    // and is joined before the real clock returns.
    stop = true;
    clock.join();
    foundation::Clock::useReal();
    ASSERT_TRUE(done.load());
    EXPECT_FALSE(counted);
    for (const auto& response : {fromWorker, fromMain}) {
        ASSERT_TRUE(response);
        ASSERT_TRUE(response->error());
        EXPECT_EQ(response->error()->code, network::kURLErrorTimedOut);
        EXPECT_EQ(response->statusCode(), 0);
    }
    // Less than 1000 program seconds shows that it was the deadline of 30 and not the idle
    // time-out that ended the send; both give the same error code.
    EXPECT_LT(workerSeconds, 1000);
}

// The reports the session sends while the app pauses or quits are given a few seconds in all;
// the others longer, but a bound too.
TEST_F(KestrelTest, EveryReportHasADeadline) {
    std::vector<std::pair<double, double>> seen; // time-out, deadline
    std::mutex mutex;
    // The poster takes the place of the network: it notes the two limits and answers at once. The
    // lock is there because it may be called from a sending thread.
    kestrel::KestrelSession::setReportPoster([&](const kestrel::KestrelReportRequest& request,
                                                 kestrel::KestrelSendCancellation&) {
        std::lock_guard lock(mutex);
        seen.emplace_back(request.timeoutInterval, request.deadline);
        return kestrel::KestrelReportReply{};
    });
    kestrel::KestrelAPI::startSession(kKey);
    // The report of the start must be through before the app quits, or the order of the pairs
    // below would not be certain.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([] { return kestrel::KestrelSession::sendsInFlight() == 0; }, 30));
    ui::Application::sharedApplication().terminate();
    std::lock_guard lock(mutex);
    // First the start report with the ordinary limits, then a single one on quitting with the
    // short ones: 5 seconds idle, 3 in all.
    const std::vector<std::pair<double, double>> expected{{20, kestrel::KestrelSession::kReportDeadline},
                                                          {5, kestrel::KestrelSession::kQuittingReportDeadline}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(kestrel::KestrelSession::kQuittingReportDeadline, 3);
}

TEST_F(KestrelTransport, AReplyOverEightMebibytesFailsTheRequest) {
    auto response = sendFromWorker(url("size=" + std::to_string(9 * 1024 * 1024)));
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->isSuccess());
    ASSERT_TRUE(response->error());
    EXPECT_EQ(response->error()->code, network::kURLErrorDataLengthExceedsMaximum);
    // What had arrived before the limit was passed is not handed out as a partial body.
    EXPECT_FALSE(response->body());
}

TEST_F(KestrelTransport, TheWebViewPathAnswersNothingAtOnce) {
    // The last argument sends the request through a web view. The call returns without a response,
    // so an empty result is no sign of failure here.
    auto response = KestrelHTTPEater::sendMethod("POST", url(), Data{7}, foundation::Dictionary{{"X-A", "1"}}, 5, true);
    EXPECT_FALSE(response);
    auto view = KestrelHTTPEater::lastWebView();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->frame(), ui::Rect(10, 10, 10, 10));
    // The view is asked what it was told to load, which checks method, address and body without
    // waiting for the server.
    ASSERT_EQ(view->requestedLoads().size(), 1u);
    EXPECT_EQ(view->requestedLoads()[0].method, "POST");
    EXPECT_EQ(view->requestedLoads()[0].url, url());
    EXPECT_EQ(view->requestedLoads()[0].body, (Data{7}));
}

TEST_F(KestrelTransport, SendsFromTheMainThreadTurnTheLoop) {
    // Called directly on the main thread, with nobody else turning the run loop while the call
    // blocks.
    auto response = KestrelHTTPEater::post(url("status=204"), Data{9});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode(), 204);
    auto fetched = KestrelHTTPEater::get(url());
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->statusCode(), 200);
    // Both records are read only now, after both calls, and come in the order of sending.
    EXPECT_EQ(jsonLine(server->readLine())["method"].stringValue(), "POST");
    EXPECT_EQ(jsonLine(server->readLine())["method"].stringValue(), "GET");
}

TEST(KestrelURLs, BuiltFromTheirParts) {
    struct Case {
        std::optional<std::string> protocol, host;
        int port;
        std::optional<std::string> path;
        KestrelHTTPEater::Query query;
        std::string expected;
    };
    // A missing protocol means http. Port 80 is left out with it, and so is port 0, while 443
    // under http stays visible. A path gets its leading slash, and without one the query follows
    // the host directly.
    std::vector<Case> cases{
        {std::nullopt, "ads.example", 80, "getCanvas.do", foundation::Dictionary{{"hook", "top"}},
         "http://ads.example/getCanvas.do?hook=top"},
        {std::nullopt, "ads.example", 8080, "p", std::monostate{}, "http://ads.example:8080/p"},
        {"https", "ads.example", 0, std::nullopt, std::string("a=b c"), "https://ads.example?a=b c"},
        {"http", "h", 443, "x/y", std::monostate{}, "http://h:443/x/y"},
    };
    for (const auto& c : cases) {
        auto url = KestrelHTTPEater::urlWithProtocol(c.protocol, c.host, c.port, c.path, c.query);
        // A blank in the expected text marks the row that must yield no URL: the blank in the
        // query is not escaped but makes the whole address invalid.
        if (c.expected.find(' ') != std::string::npos) {
            EXPECT_FALSE(url) << "a space is not a valid URL";
            continue;
        }
        ASSERT_TRUE(url) << c.expected;
        EXPECT_EQ(url->absoluteString(), c.expected);
    }
    EXPECT_EQ(KestrelHTTPEater::queryDictionaryToString(foundation::Dictionary{{"q", "a b&c"}, {"n", 2}}), "q=a b&c&n=2");
    // An empty query gives an empty string, without a stray question mark or ampersand.
    EXPECT_EQ(KestrelHTTPEater::queryDictionaryToString({}), "");
}

TEST_F(KestrelTest, SavedResponsesRoundTripThroughTheirPropertyList) {
    foundation::Clock::useVirtual(foundation::Date::fromUnix(1300000000.7));
    KestrelHTTPResponse response(Data{0, 1, 2}, 302, foundation::Dictionary{{"Location", "/x"}}, std::nullopt);
    auto path = response.saveToDisk();
    ASSERT_TRUE(path);
    // The name carries the time in whole seconds, cut and not rounded: 1300000000.7 gives
    // 1300000000.
    EXPECT_EQ(*path, home_ + "/Documents/kestrelResponse1300000000");
    EXPECT_EQ(KestrelHTTPResponse::filePath(5), home_ + "/Documents/kestrelResponse5");
    // The reader takes a plain path as well as a file URL, and both must give back the same
    // response.
    for (const std::string& address : {*path, "file://" + *path}) {
        auto back = KestrelHTTPResponse::readFromURL(address);
        EXPECT_EQ(back.statusCode(), 302);
        EXPECT_EQ(back.body(), (Data{0, 1, 2}));
        ASSERT_TRUE(back.headers());
        EXPECT_EQ((*back.headers())["Location"].stringValue(), "/x");
        EXPECT_FALSE(back.error());
    }
    // A file that does not exist is no exception: the result is a response with status 0 and
    // neither body nor headers.
    auto missing = KestrelHTTPResponse::readFromURL(home_ + "/Documents/none");
    EXPECT_EQ(missing.statusCode(), 0);
    EXPECT_FALSE(missing.body());
    EXPECT_FALSE(missing.headers());
    EXPECT_EQ(KestrelHTTPResponse::readFromURL("http://127.0.0.1:1/x").statusCode(), 0) << "only files are read";
    EXPECT_EQ(missing.description(), "status:0 error:(null) body:(null)");
    // No body and no headers leave their keys out.
    KestrelHTTPResponse bare(std::optional<network::URLResponse>(), Data{1}, std::nullopt);
    // Names are made from the second, so the clock moves on by one to give this response a file of
    // its own.
    foundation::Clock::advance(1);
    auto barePath = bare.saveToDisk();
    ASSERT_TRUE(barePath);
    auto plist = foundation::PropertyList::readFile(*barePath);
    ASSERT_TRUE(plist);
    // Built without a URL response, it is saved as its status code alone, here 0; absent parts get
    // no key rather than an empty value.
    EXPECT_EQ(plist->count(), 1u);
    EXPECT_EQ((*plist)["statusCode"].integerValue(), 0);
}
