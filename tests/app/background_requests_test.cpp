// What the app asks for on its own behalf (the install ping, the analytics reports, whatever an ad
// network's library sends for itself) is background traffic, found here by a sweep rather than a
// list: the demo runs with every host off this machine played by one server that never answers
// (a library preloaded into the program sends every such lookup and connection there), and only
// the tabs' and the banner's own hosts pointed at the demo's site; the hosts the demo's Info.plist
// points at its site (Mirabel's tracking, ad and library servers) are the world's again in the
// bundle run. Every tab prints whole, the run goes well, and it ends within the README's bounds:
// its exit, from the summary written out to the program's end, within the analytics reports'
// 6 seconds and a margin for the quitting itself. The program runs as a user runs it, so its time
// is the real clock's: the margins are generous, yet an exit held 3 seconds more stands out.
#include "tests/app/app_fixture.h"

#include <chrono>
#include <cstdlib>

namespace app_test {
namespace {

using quillan::test::HTTPServerReply;
using quillan::test::HTTPServerRequest;
using quillan::test::LoopbackHTTPServer;

// The banner under the feed tabs, and the settings that point it at its own host: the demo's site,
// which serves its ads as scripts/demo does.
struct Banner {
    const char* name;
    const char* adType;
    std::vector<std::pair<std::string, std::string>> ownHosts; // setting, path on the site
};

void PrintTo(const Banner& banner, std::ostream* out) { *out << banner.name; }

const Banner kBanners[] = {
    {"None", "", {}},
    {"Custom", "custom", {}},
    {"Banzo", "banzo", {{"banzo_ad_server", "/ads/banzo"}, {"banzo_static_host", "/ads/banzo"}}},
    {"Meridian", "meridian", {{"meridian_ad_server", "/ads/meridian"}}},
    {"Mirabel", "mirabel", {{"MirabelAdServerURL", "/mirabel/ad"}, {"MMLibServerURL", "/mirabel/lib"}}},
};

class BackgroundRequests : public AppTest, public ::testing::WithParamInterface<Banner> {};

// The most the analytics reports hold the exit (Kestrel's end of session and Mirabel's last upload,
// 3 seconds each), and what quitting takes besides in the sanitizer build on a loaded machine.
constexpr double kExitAnalytics = 6;
constexpr double kQuittingMargin = 2;

TEST_P(BackgroundRequests, HoldNoTabAndNotTheExitWhenTheirHostsNeverAnswer) {
    const Banner& banner = GetParam();
    // The demo's site: its feeds, pictures and ads. The handler names its own server by its port,
    // set before it serves.
    LoopbackHTTPServer site([&](const HTTPServerRequest& request) {
        const std::string path = request.target.substr(0, request.target.find('?'));
        if (auto file = sourceFile("demo" + path)) return HTTPServerReply::ok(withDemoBase(*file, site.url("")));
        return HTTPServerReply::status_(404, "Not Found");
    });
    // Every other host. The configuration update is said on a line of its own, which would say it
    // was still loading: its server answers it, and nothing else.
    HTTPServerReply silent;
    silent.silent = true;
    LoopbackHTTPServer elsewhere([&](const HTTPServerRequest& request) {
        if (request.target.starts_with("/app_manager/edit_app/plexa/update_app_config/"))
            return HTTPServerReply::status_(404, "Not Found");
        return silent;
    });
    useDemoBundle(site.url(""));
    Dictionary root = bundleConfiguration();
    ASSERT_TRUE(root["configuration"].isDictionary());
    Dictionary settings = *root["configuration"].dictionary();
    settings.set("ad_type", banner.adType);
    settings.set("ad_tag", "sweep-7");
    root.set("configuration", settings);
    // A host of the world's: the app manager, which the install ping and the update both ask.
    root.set("tarsel_host", "http://app-manager.example");
    writeConfiguration(root);
    // Mirabel's servers as a bundle of the world names them (a Mirabel banner's own are set below).
    const std::string info = bundle_ + "/Info.plist";
    auto infoList = quillan::foundation::PropertyList::readFile(info);
    ASSERT_TRUE(infoList && infoList->isDictionary());
    Dictionary infoDictionary = *infoList->dictionary();
    infoDictionary.set("MirabelTrackingServerURL", "http://tracking.mirabel.example/event");
    infoDictionary.set("MirabelAdServerURL", "http://ads.mirabel.example/ad");
    infoDictionary.set("MMLibServerURL", "http://lib.mirabel.example/lib");
    ASSERT_TRUE(quillan::foundation::PropertyList::writeFile(Value(infoDictionary), info));

    // Below the ten seconds a request of the app's own may take to give up, so a tab held by one
    // would be cut short.
    constexpr int kWait = 8;
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> arguments = {
        "/usr/bin/env", "LD_PRELOAD=" QUILLAN_ELSEWHERE_LIBRARY,
        "QUILLAN_TEST_ELSEWHERE_PORT=" + std::to_string(elsewhere.port()),
        // The preloaded library comes first, ahead of the address sanitizer's runtime, which would
        // otherwise refuse to start.
        std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") + ":verify_asan_link_order=0", QUILLAN_BINARY,
        "--bundle", bundle_, "--home", home_, "--online", "--location", "40.4168,-3.7038", "--wait",
        std::to_string(kWait)};
    for (const auto& [setting, path] : banner.ownHosts)
        arguments.insert(arguments.end(), {"--setting", setting + "=" + site.url(path)});
    const auto started = std::chrono::steady_clock::now();
    const auto result = quillan::test::runProcess(arguments, {}, 180);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    for (int tab = 1; tab <= 8; ++tab) EXPECT_TRUE(contains(result.out, "Tab " + std::to_string(tab) + ": ")) << tab;
    for (const char* fault :
         {"(still loading", "not loaded", "could not", "(no entries)", "(no photos)", "did not end in time"})
        EXPECT_FALSE(contains(result.out + result.err, fault)) << fault << "\n" << result.out << result.err;
    // The hosts were asked and never answered: the install ping and Mirabel's tracking among them.
    bool pinged = false, tracked = false;
    for (const auto& request : elsewhere.receivedRequests()) {
        pinged = pinged || request.target.starts_with("/analytics/log_application_download");
        tracked = tracked || request.target.starts_with("/event");
    }
    EXPECT_TRUE(pinged);
    // Mirabel's tracking reports go up in a Mirabel app only.
    if (std::string_view(banner.adType) == "mirabel") {
        EXPECT_TRUE(tracked);
    }

    // The tabs' own loads come at once, so together they stay within one wait, where a tab held by a
    // request of the app's own would wait its own out; the exit is the README's: the analytics
    // reports at most about 6 seconds, background work at most 10 more.
    EXPECT_LT(seconds, kWait + 6 + 10) << result.out;
    // The exit itself: the summary is written out as the app starts to quit, and the analytics line
    // as it has quit. The reports' two waits of 3 seconds hold it; whatever else it asked for on its
    // own behalf is given up at once, so what the quitting itself takes (saving, closing, joining,
    // slowed by the sanitizers and a busy machine) is all the margin needs to cover.
    const auto summaryEnd = result.out.find("\nanalytics: ");
    ASSERT_NE(summaryEnd, std::string::npos) << result.out;
    const double quitting = result.ended - result.outArrival(summaryEnd);
    EXPECT_LT(quitting, kExitAnalytics + kQuittingMargin) << result.out;
    RecordProperty("exit_milliseconds", static_cast<int>(quitting * 1000));
}

INSTANTIATE_TEST_SUITE_P(EveryBanner, BackgroundRequests, ::testing::ValuesIn(kBanners),
                         [](const ::testing::TestParamInfo<Banner>& info) { return std::string(info.param.name); });

} // namespace
} // namespace app_test
