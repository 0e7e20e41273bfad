#include "src/net/HTTPCookieValueEncoding.h"
#include "src/net/ThrottledInputStream.h"
#include "tests/net/http_support.h"

#include "platform/foundation/Date.h"

using namespace quillan;
using namespace quillan::net;
using foundation::Clock;
using foundation::Date;

namespace {

class Throttling : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::useVirtual(Date{1000});
        HTTPRequest::resetBandwidthThrottling();
    }
    void TearDown() override {
        HTTPRequest::resetBandwidthThrottling();
        Clock::useReal();
    }
};

// Records every length a read asks for.
class CountingStream : public network::InputStream {
public:
    bool open() override { return true; }
    long read(std::uint8_t*, std::size_t max) override {
        asked.push_back(max);
        return static_cast<long>(max);
    }
    bool hasBytesAvailable() const override { return true; }
    void close() override {}
    std::vector<std::size_t> asked;
};

} // namespace

TEST_F(Throttling, NoLimitMeansNoThrottleAndNoWakeUp) {
    EXPECT_FALSE(HTTPRequest::isBandwidthThrottled());
    HTTPRequest::incrementBandwidthUsedInLastSecond(1'000'000);
    HTTPRequest::measureBandwidthUsage();
    Clock::advance(1.5);
    HTTPRequest::incrementBandwidthUsedInLastSecond(1'000'000);
    HTTPRequest::measureBandwidthUsage();
    EXPECT_FALSE(HTTPRequest::throttleWakeUpTime());
    EXPECT_EQ(HTTPRequest::throttledReadSize(16384), 16384u);
    // WWAN-only mode on the carrier network with a limit of 0 still throttles nothing.
    HTTPRequest::throttleBandwidthForWWANUsingLimit(0);
    EXPECT_FALSE(HTTPRequest::isBandwidthThrottled());
    EXPECT_EQ(HTTPRequest::throttledReadSize(100), 100u);
}

TEST_F(Throttling, OvershootIsPaidBackAfterTheSecondCloses) {
    HTTPRequest::setMaxBandwidthPerSecond(14800);
    EXPECT_TRUE(HTTPRequest::isBandwidthThrottled());
    HTTPRequest::measureBandwidthUsage(); // opens a measuring second ending at 1001
    HTTPRequest::incrementBandwidthUsedInLastSecond(20000);
    HTTPRequest::measureBandwidthUsage();
    auto wake = HTTPRequest::throttleWakeUpTime();
    ASSERT_TRUE(wake);
    EXPECT_NEAR(wake->seconds, 1001 + 5200.0 / 14800.0, 1e-9);
}

TEST_F(Throttling, AverageOverRecentSecondsAndAnIdleSecondEmptiesIt) {
    struct Step {
        unsigned long bytes;
        unsigned long average;
    };
    const Step steps[] = {{100, 100}, {300, 200}, {500, 300}, {0, 0}, {40, 20}};
    for (const auto& step : steps) {
        HTTPRequest::incrementBandwidthUsedInLastSecond(step.bytes);
        HTTPRequest::recordBandwidthUsage();
        EXPECT_EQ(HTTPRequest::averageBandwidthUsedPerSecond(), step.average) << step.bytes;
        Clock::advance(1.0);
    }
}

TEST_F(Throttling, DownloadReadSizes) {
    struct Case {
        unsigned long used, wanted, expected;
    } cases[] = {
        {0, 16384, 1000},    // a quarter of the 4000 left
        {3000, 16384, 250},  // a quarter of the 1000 left
        {3999, 16384, 1},    // never less than one byte
        {4000, 16384, 1},    // over budget: one byte
        {9000, 16384, 1},
        {0, 10, 10},         // asked for less than the quarter
    };
    HTTPRequest::setMaxBandwidthPerSecond(4000);
    for (const auto& c : cases) {
        HTTPRequest::resetBandwidthThrottling();
        HTTPRequest::setMaxBandwidthPerSecond(4000);
        HTTPRequest::incrementBandwidthUsedInLastSecond(c.used);
        EXPECT_EQ(HTTPRequest::throttledReadSize(c.wanted), c.expected) << c.used;
    }
}

TEST_F(Throttling, ThrottledInputStreamReadSizes) {
    struct Case {
        unsigned long limit, used;
        std::size_t asked, expected;
    } cases[] = {
        {0, 0, 5000, 5000},     // off: the full length, still counted
        {4000, 0, 5000, 1000},  // a quarter of the limit
        {4000, 0, 300, 300},    // allowance above the length asked
        {4000, 3500, 5000, 500},
        {4000, 4000, 5000, 1},  // nothing left: exactly one byte
    };
    for (const auto& c : cases) {
        HTTPRequest::resetBandwidthThrottling();
        HTTPRequest::setMaxBandwidthPerSecond(c.limit);
        HTTPRequest::measureBandwidthUsage();
        HTTPRequest::incrementBandwidthUsedInLastSecond(c.used);
        auto inner = std::make_shared<CountingStream>();
        ThrottledInputStream stream(inner, {});
        std::vector<std::uint8_t> buffer(c.asked);
        EXPECT_EQ(stream.read(buffer.data(), c.asked), static_cast<long>(c.expected)) << c.limit << "/" << c.used;
        ASSERT_EQ(inner->asked.size(), 1u);
        EXPECT_EQ(inner->asked[0], c.expected);
        EXPECT_EQ(HTTPRequest::bandwidthUsedInLastSecond(), c.used + c.expected);
    }
}

TEST_F(Throttling, ThrottledInputStreamPassesDataThrough) {
    auto stream = ThrottledInputStream::inputStreamWithData(foundation::Data{'a', 'b', 'c'}, {});
    ASSERT_TRUE(stream->open());
    std::uint8_t buffer[8];
    EXPECT_EQ(stream->read(buffer, sizeof buffer), 3);
    EXPECT_FALSE(stream->hasBytesAvailable());
    EXPECT_EQ(stream->read(buffer, sizeof buffer), 0);
}

TEST(CookieValueEncoding, DecodeAndEncode) {
    struct Case {
        const char* value;
        const char* decoded;
    } cases[] = {
        {"a+b%20c", "a b c"},
        {"1%2B1", "1+1"},      // an escaped plus stays a plus
        {"caf%C3%A9", "caf\xC3\xA9"},
        {"bad%zz+x", "bad%zz x"},
    };
    for (const auto& c : cases) {
        network::HTTPCookie cookie;
        cookie.value = c.value;
        EXPECT_EQ(ValueEncodingAdditions::decodedValue(cookie), c.decoded) << c.value;
    }
    network::HTTPCookie cookie;
    cookie.value = "a b\xC3\xA9";
    EXPECT_EQ(ValueEncodingAdditions::encodedValue(cookie), "a%20b%C3%A9");
}

TEST(ThrottledRequest, UploadAndDownloadStillCompleteUnderALimit) {
    HTTPRequest::resetBandwidthThrottling();
    HTTPRequest::setMaxBandwidthPerSecond(1'000'000);
    std::string body(20000, 'x');
    quillan::test::LoopbackHTTPServer server([&](const auto& req) {
        return quillan::test::HTTPServerReply::ok(std::to_string(req.body.size()) + ":" + body);
    });
    auto r = HTTPRequest::requestWithURL(server.url("/up"));
    r->appendPostData(foundation::Data(5000, 'y'));
    r->startSynchronous();
    HTTPRequest::resetBandwidthThrottling();
    ASSERT_FALSE(r->error()) << r->error()->localizedDescription();
    EXPECT_EQ(quillan::net::testing::bodyText(*r), "5000:" + body);
}

// A download several times the per-second budget is paused and resumed rather than timed out:
// its own time-out is shorter than the time the budget makes it take.
TEST(ThrottledRequest, ALongDownloadIsHeldToItsBudgetWithoutTimingOut) {
    constexpr unsigned long kLimit = 8000;
    HTTPRequest::resetBandwidthThrottling();
    HTTPRequest::setMaxBandwidthPerSecond(kLimit);
    std::string body(3 * kLimit, 'z');
    quillan::test::LoopbackHTTPServer server([&](const auto&) { return quillan::test::HTTPServerReply::ok(body); });
    auto r = HTTPRequest::requestWithURL(server.url("/big"));
    r->setTimeOutSeconds(1.5);
    r->startSynchronous();
    unsigned long average = HTTPRequest::averageBandwidthUsedPerSecond();
    bool wasPaused = HTTPRequest::throttleWakeUpTime().has_value();
    HTTPRequest::resetBandwidthThrottling();
    ASSERT_FALSE(r->error()) << r->error()->localizedDescription();
    EXPECT_EQ(r->responseString(), body);
    EXPECT_TRUE(wasPaused);
    // Unthrottled, the whole body would land in one measuring second.
    EXPECT_LE(average, 2 * kLimit);
}

// A stream is not put on the run loop while a throttle pause is in force: nothing of the
// response is read until the pause ends, and the request is not counted as using the network.
TEST_F(Throttling, ARequestStartedDuringAPauseWaitsForItsEnd) {
    quillan::test::LoopbackHTTPServer server([](const auto&) { return quillan::test::HTTPServerReply::ok("ok"); });
    HTTPRequest::setMaxBandwidthPerSecond(1000);
    HTTPRequest::recordBandwidthUsage();             // the measuring second ends at 1001
    HTTPRequest::incrementBandwidthUsedInLastSecond(3000);
    HTTPRequest::measureBandwidthUsage();            // 2,000 bytes over: paused until 1003
    ASSERT_EQ(HTTPRequest::throttleWakeUpTime(), Date{1003});

    auto d = std::make_shared<quillan::net::testing::RecordingDelegate>();
    auto r = HTTPRequest::requestWithURL(server.url("/during-pause"));
    r->setDelegate(d);
    r->startAsynchronous();
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return r->state() == RequestState::PausedByThrottle; }, 10));
    foundation::RunLoop::main().runUntil([] { return false; }, 0.3);
    EXPECT_EQ(r->state(), RequestState::PausedByThrottle);
    EXPECT_EQ(r->totalBytesRead(), 0u);
    EXPECT_FALSE(r->responseHeaders());
    EXPECT_FALSE(HTTPRequest::isNetworkInUse());

    Clock::advance(3.5); // past the wake-up time: the status timer puts the stream on the loop
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return d->done(); }, 10));
    EXPECT_EQ(d->count("finished"), 1);
    EXPECT_EQ(r->responseString(), "ok");
}
