// Analytics servers that answer one byte at a time (a trickle keeps any idle time-out away): the
// app shows its first screen without waiting for them, and quits within a few seconds of being
// told to. The program runs as a user runs it, so its time is the real clock's: the bound is
// generous, and far below what waiting on either server would take.
#include "tests/app/app_fixture.h"

#include <chrono>

namespace app_test {
namespace {

using quillan::test::HTTPServerReply;
using quillan::test::HTTPServerRequest;
using quillan::test::LoopbackHTTPServer;

TEST_F(AppTest, TricklingAnalyticsServersHoldNeitherTheLaunchNorTheExit) {
    LoopbackHTTPServer feeds([](const HTTPServerRequest&) { return HTTPServerReply::ok(rssFeed(3)); });
    HTTPServerReply trickle = HTTPServerReply::ok(std::string(100000, 't'));
    trickle.trickle = 0.2;
    LoopbackHTTPServer analytics([&](const HTTPServerRequest&) { return trickle; });
    writeConfiguration(Dictionary{{"configuration", Dictionary{{"ad_type", "mirabel"}, {"ad_tag", "trickle-test"}}},
                                  {"tarsel_host", "http://127.0.0.1:9"},
                                  {"modules", Array{feedModule("News", feeds.url("/news.xml"))}}});
    const auto started = std::chrono::steady_clock::now();
    auto result = run({"--online", "--wait", "100", "--setting", "kestrel_report_server=" + analytics.url("/aap.do"),
                       "--setting", "MirabelTrackingServerURL=" + analytics.url("/event")},
                      true, 200);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Tab 1: News (feed list)"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Item 3"), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find("did not end in time"), std::string::npos) << result.err;
    // Both servers were reached, and neither was waited out: the report's deadline alone is 30
    // seconds, the upload's 60.
    bool report = false, upload = false;
    for (const auto& r : analytics.receivedRequests()) {
        report = report || r.target == "/aap.do";
        upload = upload || r.target == "/event";
    }
    EXPECT_TRUE(report);
    EXPECT_TRUE(upload);
    // Waiting out the report alone would take its 30 seconds on top of the run's own work; the
    // run's own work (a few seconds, and the few that quitting gives the reports) may stretch on
    // a loaded machine, so the bound is that deadline and not a guess at the work.
    EXPECT_LT(seconds, 30);
}

} // namespace
} // namespace app_test
