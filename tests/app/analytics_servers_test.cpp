// An analytics server that answers one byte at a time (a trickle keeps any idle time-out away):
// the app shows its first screen without waiting for it, and quits within a few seconds of being
// told to. The program runs as a user runs it, so its time is the real clock's: the bound is
// generous, and far below what waiting on either server would take.
#include "tests/app/app_fixture.h"

#include <chrono>

namespace app_test {
namespace {

using quillan::test::HTTPServerReply;
using quillan::test::HTTPServerRequest;
using quillan::test::LoopbackHTTPServer;

// One analytics server trickles per run (the other is this machine's port 9, refused at once),
// so each run's time is its own server's.
struct AnalyticsServer {
    const char* name;
    const char* adType; // the Mirabel upload goes out with Mirabel ads
    const char* setting;
    const char* path;
};

const AnalyticsServer kAnalyticsServers[] = {
    {"KestrelReport", "", "kestrel_report_server", "/aap.do"},
    {"MirabelUpload", "mirabel", "MirabelTrackingServerURL", "/event"},
};

class AnalyticsServerTest : public AppTest, public ::testing::WithParamInterface<AnalyticsServer> {};

TEST_P(AnalyticsServerTest, ATricklingOneHoldsNeitherTheLaunchNorTheExit) {
    const AnalyticsServer& server = GetParam();
    LoopbackHTTPServer feeds([](const HTTPServerRequest&) { return HTTPServerReply::ok(rssFeed(3)); });
    HTTPServerReply trickle = HTTPServerReply::ok(std::string(100000, 't'));
    trickle.trickle = 0.2;
    LoopbackHTTPServer analytics([&](const HTTPServerRequest&) { return trickle; });
    Dictionary configuration;
    if (*server.adType) configuration = Dictionary{{"ad_type", server.adType}, {"ad_tag", "trickle-test"}};
    writeConfiguration(Dictionary{{"configuration", configuration},
                                  {"tarsel_host", "http://127.0.0.1:9"},
                                  {"modules", Array{feedModule("News", feeds.url("/news.xml"))}}});
    const auto started = std::chrono::steady_clock::now();
    auto result =
        run({"--online", "--wait", "100", "--setting", std::string(server.setting) + "=" + analytics.url(server.path)},
            true, 200);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Tab 1: News (feed list)"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Item 3"), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find("did not end in time"), std::string::npos) << result.err;
    // The server was reached, and not waited out: the report's deadline alone is 30 seconds, the
    // upload's 60.
    bool reached = false;
    for (const auto& r : analytics.receivedRequests()) reached = reached || r.target == server.path;
    EXPECT_TRUE(reached);
    // Waiting out the report alone would take its 30 seconds on top of the run's own work; the
    // run's own work (a few seconds, and the few that quitting gives the reports) may stretch on
    // a loaded machine, so the bound is that deadline and not a guess at the work.
    EXPECT_LT(seconds, 30);
}

INSTANTIATE_TEST_SUITE_P(EachServer, AnalyticsServerTest, ::testing::ValuesIn(kAnalyticsServers),
                         [](const ::testing::TestParamInfo<AnalyticsServer>& info) { return info.param.name; });

} // namespace
} // namespace app_test
