#include "src/core/TarselAnalytics.h"

#include "src/core/URLDownload.h"

#include "tests/support/RefusedPort.h"
#include "tests/core/sandbox.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "tests/support/LoopbackHTTPServer.h"

#include <httplib.h>

#include <thread>

using namespace quillan;
using core::TarselAnalytics;
using foundation::Dictionary;
using foundation::Value;

namespace {

// The pings sent have ended and their results reached the main thread: a result is handed over
// before its download's queue lets it go, and what was handed over before a marker has run once
// the marker has.
bool pingsSettled() {
    if (!foundation::RunLoop::main().runUntil(
            [] { return core::URLDownload::backgroundDownloadQueue()->operationCount() == 0; }, 30))
        return false;
    bool ran = false;
    foundation::RunLoop::main().perform([&] { ran = true; });
    return foundation::RunLoop::main().runUntil([&] { return ran; }, 30);
}

const std::string kUdid = "0123456789abcdef0123456789abcdef01234567";

class TarselAnalyticsTest : public core_test::SandboxTest {
protected:
    void SetUp() override {
        core_test::SandboxTest::SetUp();
        TarselAnalytics::setDeviceIdentifierProvider([] { return kUdid; });
    }
};

TEST_F(TarselAnalyticsTest, PingURLAndSignatureAreExact) {
    Dictionary config{{"tarsel_host", "http://apps.example"},
                      {"build", Dictionary{{"pk", 7}}},
                      {"application", Dictionary{{"pk", 42}}}};
    EXPECT_EQ(TarselAnalytics::installPingURL(config, kUdid),
              "http://apps.example/analytics/log_application_download?udid=" + kUdid +
                  "&app=42&build=7&k=391C17D8A298197F1D2C4FD1A25F0CE8");
    // Ids given as text read the same.
    config.set("build", Dictionary{{"pk", "7"}});
    config.set("application", Dictionary{{"pk", "42"}});
    EXPECT_EQ(TarselAnalytics::installPingURL(config, kUdid),
              "http://apps.example/analytics/log_application_download?udid=" + kUdid +
                  "&app=42&build=7&k=391C17D8A298197F1D2C4FD1A25F0CE8");
    // Absent values read "(null)", in the URL and in the signature.
    EXPECT_EQ(TarselAnalytics::installPingURL(Dictionary{}, kUdid),
              "(null)/analytics/log_application_download?udid=" + kUdid +
                  "&app=(null)&build=(null)&k=787648098205F46E121E5DFDE1ECE8A0");
}

TEST_F(TarselAnalyticsTest, SaltAndAnalyticsKeyAreSettingsWithTheShippedDefaults) {
    EXPECT_EQ(core::installPingSalt(), "plomvek");
    EXPECT_EQ(core::analyticsKey(), "Q8M2TZK4RBN7XC5VD3PA");
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    defaults->setObject(Value("pepper"), core::kInstallPingSaltKey);
    defaults->setObject(Value("ANOTHERKEY0000000000"), core::kAnalyticsKeyKey);
    EXPECT_EQ(TarselAnalytics::installPingSignature(kUdid, "42"), "B665B945C5A5F67500A79D8285C471D4");
    EXPECT_EQ(core::analyticsKey(), "ANOTHERKEY0000000000");
}

TEST_F(TarselAnalyticsTest, EveryLaunchPingsAndOnlyAnExactOKIsRemembered) {
    httplib::Server server;
    std::mutex mutex;
    std::vector<std::string> queries;
    std::string answer = "OK\n";
    server.Get("/analytics/log_application_download", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        queries.push_back(req.get_param_value("udid") + " " + req.get_param_value("app") + " " +
                          req.get_param_value("build") + " " + req.get_param_value("k"));
        res.set_content(answer, "text/plain");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    std::string origin = "http://127.0.0.1:" + std::to_string(port);
    writeSeed(Dictionary{{"tarsel_host", origin}, {"build", Dictionary{{"pk", 7}}}, {"application", Dictionary{{"pk", 42}}}});

    auto defaults = foundation::UserDefaults::standardUserDefaults();
    EXPECT_FALSE(TarselAnalytics::hasApplicationDownloadBeenTracked());
    EXPECT_EQ(TarselAnalytics::sharedInstance(), nullptr);
    foundation::LogCapture log;
    std::string url = TarselAnalytics::logApplicationDownload();
    EXPECT_EQ(url, origin + "/analytics/log_application_download?udid=" + kUdid +
                       "&app=42&build=7&k=391C17D8A298197F1D2C4FD1A25F0CE8");
    auto instance = TarselAnalytics::sharedInstance();
    ASSERT_NE(instance, nullptr);
    ASSERT_TRUE(pingsSettled());
    // The log shows the ping with the identifier and the key masked to their last four.
    EXPECT_TRUE(log.contains("?udid=****" + kUdid.substr(kUdid.size() - 4) + "&app=42&build=7&k=****0CE8")) << log.text();
    EXPECT_FALSE(log.contains(kUdid)) << log.text();
    EXPECT_FALSE(log.contains("391C17D8A298197F1D2C4FD1A25F0CE8")) << log.text();
    EXPECT_TRUE(defaults->objectForKey(core::kHasSentAppDownloadMessageKey).isNull()); // "OK\n" is not "OK"

    {
        std::lock_guard lock(mutex);
        answer = "OK";
    }
    TarselAnalytics::logApplicationDownload();
    ASSERT_TRUE(pingsSettled());
    EXPECT_EQ(defaults->objectForKey(core::kHasSentAppDownloadMessageKey), Value("OK"));
    EXPECT_EQ(TarselAnalytics::sharedInstance(), instance);

    // A later launch pings again even after "OK".
    TarselAnalytics::logApplicationDownload();
    ASSERT_TRUE(pingsSettled());
    server.stop();
    thread.join();
    ASSERT_EQ(queries.size(), 3u);
    for (const auto& q : queries) EXPECT_EQ(q, kUdid + " 42 7 391C17D8A298197F1D2C4FD1A25F0CE8");
}

// The ping is the app's own errand: while its server holds the reply, it is no work a program
// waits for, and a download a screen asks for meanwhile (a profile's picture) does not wait
// behind it. Quitting gives it up.
TEST_F(TarselAnalyticsTest, ThePingIsBackgroundTrafficNoDownloadWaitsBehind) {
    quillan::test::LoopbackHTTPServer held([](const quillan::test::HTTPServerRequest&) {
        quillan::test::HTTPServerReply reply;
        reply.silent = true;
        return reply;
    });
    quillan::test::LoopbackHTTPServer pictures(
        [](const quillan::test::HTTPServerRequest&) { return quillan::test::HTTPServerReply::ok("picture"); });
    writeSeed(Dictionary{{"tarsel_host", held.url("")}});
    TarselAnalytics::logApplicationDownload();
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return held.requestCount() > 0; }, 30));
    EXPECT_EQ(foundation::OperationQueue::operationCountInEveryQueue(), 0u);

    std::optional<foundation::Data> picture;
    auto target = std::make_shared<int>(0);
    core::URLDownload::initWithURL(
        pictures.url("/me.jpg"), target,
        [&](const std::optional<foundation::Data>& data, const std::shared_ptr<core::URLDownload>&, const std::any&) {
            picture = data.value_or(foundation::Data());
        },
        {});
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return picture.has_value(); }, 30));
    EXPECT_EQ(foundation::stringFromData(*picture), "picture");
    EXPECT_EQ(core::URLDownload::backgroundDownloadQueue()->operationCount(), 1u) << "the ping is still waiting";

    foundation::OperationQueue::cancelAllOperationsInEveryQueue();
    EXPECT_TRUE(foundation::RunLoop::main().runUntil(
        [] { return core::URLDownload::backgroundDownloadQueue()->operationCount() == 0; }, 30));
}

TEST_F(TarselAnalyticsTest, ReplyTable) {
    // The first ping makes the instance; against a closed port it fails quietly.
    writeSeed(Dictionary{{"tarsel_host", "http://127.0.0.1:" + std::to_string(test::refusedPort())}});
    TarselAnalytics::logApplicationDownload();
    auto instance = TarselAnalytics::sharedInstance();
    ASSERT_TRUE(pingsSettled());
    struct Case {
        std::optional<std::string> reply;
        bool ok;
    } cases[] = {{std::nullopt, false}, {"", false}, {"ok", false}, {"OK ", false}, {"OK", true}};
    for (const auto& c : cases) {
        auto data = c.reply ? std::optional(foundation::dataFromString(*c.reply)) : std::nullopt;
        EXPECT_EQ(instance->applicationDownloadData(data, nullptr, {}), c.ok) << c.reply.value_or("<nothing>");
    }
}

} // namespace
