// An ad host per network that answers one byte at a time (a trickle keeps any idle time-out
// away): the feed tab shows its rows without waiting for the banner, and the app quits at once,
// each ad request still on its way given up. The program runs as a user runs it, so its time is
// the real clock's: the bound is generous, and below the run's --wait and the ad requests'
// 30-second deadline, either of which a banner holding the tab would reach.
#include "tests/app/app_fixture.h"

#include <chrono>

namespace app_test {
namespace {

using quillan::test::HTTPServerReply;
using quillan::test::HTTPServerRequest;
using quillan::test::LoopbackHTTPServer;

struct Network {
    const char* adType;
    // The settings that send the network's requests to the host.
    std::vector<std::string> (*settings)(const std::string& host);
};

const Network kNetworks[] = {
    {"banzo",
     [](const std::string& host) {
         return std::vector<std::string>{"--setting", "banzo_ad_server=" + host, "--setting", "banzo_static_host=" + host};
     }},
    {"meridian",
     [](const std::string& host) {
         return std::vector<std::string>{"--setting", "meridian_ad_server=" + host, "--setting",
                                         "meridian_conversion_server=" + host};
     }},
    {"veltro_textads",
     [](const std::string& host) {
         return std::vector<std::string>{"--setting", "veltro_ad_server=" + host, "--setting",
                                         "veltro_script_server=" + host, "--setting", "veltro_web_server=" + host,
                                         "--setting", "veltro_reachability_host=127.0.0.1"};
     }},
    {"mirabel",
     [](const std::string& host) {
         return std::vector<std::string>{"--setting", "MirabelAdServerURL=" + host + "/ad", "--setting",
                                         "MMLibServerURL=" + host + "/lib", "--setting",
                                         "MirabelTrackingServerURL=http://127.0.0.1:9/event"};
     }},
};

class AdHostTest : public AppTest, public ::testing::WithParamInterface<Network> {};

TEST_P(AdHostTest, ATricklingAdHostHoldsNeitherTheTabNorTheExit) {
    const Network& network = GetParam();
    LoopbackHTTPServer feeds([](const HTTPServerRequest&) { return HTTPServerReply::ok(rssFeed(3)); });
    HTTPServerReply trickle = HTTPServerReply::ok(std::string(100000, 't'));
    trickle.trickle = 0.2;
    LoopbackHTTPServer ads([&](const HTTPServerRequest&) { return trickle; });
    writeConfiguration(Dictionary{{"configuration", Dictionary{{"ad_type", network.adType}, {"ad_tag", "trickle-7"}}},
                                  {"tarsel_host", "http://127.0.0.1:9"},
                                  {"modules", Array{feedModule("News", feeds.url("/news.xml"))}}});
    std::vector<std::string> arguments = {"--online", "--wait", "25"};
    for (const auto& setting : network.settings(ads.url(""))) arguments.push_back(setting);
    const auto started = std::chrono::steady_clock::now();
    auto result = run(arguments, true, 60);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Tab 1: News (feed list)"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Item 3"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("still loading"), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find("did not end in time"), std::string::npos) << result.err;
    EXPECT_GT(ads.requestCount(), 0) << "the ad host was asked";
    // A few seconds (Mirabel's first cache load is due 5 seconds after launch, and the run waits
    // for it to start); a banner holding the tab would have kept it the whole --wait.
    EXPECT_LT(seconds, 20);
}

INSTANTIATE_TEST_SUITE_P(EveryNetwork, AdHostTest, ::testing::ValuesIn(kNetworks),
                         [](const ::testing::TestParamInfo<Network>& info) {
                             std::string name = info.param.adType;
                             std::erase(name, '_');
                             return name;
                         });

} // namespace
} // namespace app_test
