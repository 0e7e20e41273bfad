// An ad host per network that answers one byte at a time (a trickle keeps any idle time-out
// away): the feed tab shows its rows without waiting for the banner, and the app quits at once,
// each ad request still on its way given up. So does an ad whose own web view goes to such a host
// (its page navigates there, or names a script there, or its flex element's page is there). The
// program runs as a user runs it, so its time is the real clock's: the bound is generous, and below
// the run's --wait and the ad requests' 30-second deadline, either of which a banner holding the
// tab would reach.
#include "tests/app/app_fixture.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>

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

// Runs the program with one feed tab under an `adType` banner, `settings` sending the network's
// requests to its hosts, and checks what no slow ad host may change: the tab prints its rows, the
// run goes well and nothing was cut short, and it ends within a few seconds (Mirabel's first cache
// load is due 5 seconds after launch, and the run waits for it to start; an ad's web page is waited
// for a second). A banner holding the tab would have kept it the whole --wait. Answers what the run
// printed and logged, for the caller's message.
class SlowAdHostTest : public AppTest {
protected:
    std::string runBannerTab(const char* adType, const std::vector<std::string>& settings) {
        LoopbackHTTPServer feeds([](const HTTPServerRequest&) { return HTTPServerReply::ok(rssFeed(3)); });
        writeConfiguration(Dictionary{{"configuration", Dictionary{{"ad_type", adType}, {"ad_tag", "trickle-7"}}},
                                      {"tarsel_host", "http://127.0.0.1:9"},
                                      {"modules", Array{feedModule("News", feeds.url("/news.xml"))}}});
        std::vector<std::string> arguments = {"--online", "--wait", "25"};
        arguments.insert(arguments.end(), settings.begin(), settings.end());
        const auto started = std::chrono::steady_clock::now();
        auto result = run(arguments, true, 60);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_NE(result.out.find("Tab 1: News (feed list)"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("Item 3"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("still loading"), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find("did not end in time"), std::string::npos) << result.err;
        EXPECT_LT(seconds, 20);
        return result.out + logFileText();
    }
};

class AdHostTest : public SlowAdHostTest, public ::testing::WithParamInterface<Network> {};

TEST_P(AdHostTest, ATricklingAdHostHoldsNeitherTheTabNorTheExit) {
    const Network& network = GetParam();
    HTTPServerReply trickle = HTTPServerReply::ok(std::string(100000, 't'));
    trickle.trickle = 0.2;
    LoopbackHTTPServer ads([&](const HTTPServerRequest&) { return trickle; });
    runBannerTab(network.adType, network.settings(ads.url("")));
    EXPECT_GT(ads.requestCount(), 0) << "the ad host was asked";
}

INSTANTIATE_TEST_SUITE_P(EveryNetwork, AdHostTest, ::testing::ValuesIn(kNetworks),
                         [](const ::testing::TestParamInfo<Network>& info) {
                             std::string name = info.param.adType;
                             std::erase(name, '_');
                             return name;
                         });

// An ad whose own web view leads to the trickling host: what the ad host answers (by path, given
// its own address and the trickling host's), and the bundle's page for the custom banner.
struct AdPage {
    const char* name;
    const char* adType;
    std::optional<std::string> (*serve)(const std::string& path, const std::string& host, const std::string& slow);
    const char* bundlePage; // "{slow}" is the trickling host's address
};

// The Veltro network: its banner script sends the ad view to the ad's page, `page`.
std::optional<std::string> veltroAd(const std::string& path, const std::string& host, const std::string& page) {
    if (path == "/pagead/afma_load_ads.js")
        return "window.location = 'gmsg:///loadAdURL?src=' + encodeURIComponent('" + host + "/ad.html');";
    if (path == "/ad.html") return page;
    return std::nullopt;
}

const AdPage kAdPages[] = {
    {"MeridianPageNavigates", "meridian",
     [](const std::string& path, const std::string&, const std::string& slow) -> std::optional<std::string> {
         if (!path.starts_with("/getAd.php5")) return std::nullopt;
         return "<p>Ferries</p><script>location = '" + slow + "/landing';</script>";
     },
     nullptr},
    {"MeridianScript", "meridian",
     [](const std::string& path, const std::string&, const std::string& slow) -> std::optional<std::string> {
         if (!path.starts_with("/getAd.php5")) return std::nullopt;
         return "<p>Ferries</p><script src='" + slow + "/ad.js'></script>";
     },
     nullptr},
    {"VeltroPageNavigates", "veltro_textads",
     [](const std::string& path, const std::string& host, const std::string& slow) -> std::optional<std::string> {
         return veltroAd(path, host, "<p>Harbour ferry</p><script>location = '" + slow + "/landing';</script>");
     },
     nullptr},
    {"VeltroScript", "veltro_textads",
     [](const std::string& path, const std::string& host, const std::string& slow) -> std::optional<std::string> {
         return veltroAd(path, host, "<p>Harbour ferry</p><script src='" + slow + "/ad.js'></script>");
     },
     nullptr},
    {"BanzoFlexElement", "banzo",
     [](const std::string& path, const std::string& host, const std::string& slow) -> std::optional<std::string> {
         // The icons the SDK fetches before it asks for an ad, from the tests' Banzo fixtures.
         if (path.starts_with("/static/") && path.find("..") == std::string::npos) {
             std::ifstream icon(quillan::test::supportFile("../fixtures/banzo" + path), std::ios::binary);
             if (!icon) return std::nullopt;
             return std::string(std::istreambuf_iterator<char>(icon), {});
         }
         if (!path.starts_with("/ad_source.php")) return std::nullopt;
         return R"({"o":{"a":"url","u":")" + host + R"(/landing.html"},"jsonp_url":")" + host +
                R"(/click/1","refreshInterval":60,"markup":{"ta":[0,0,320,48],"v":[{"t":"l","f":[4,4,200,20],)"
                R"("x":"Ferry times","fs":14,"ut":"headline"},{"t":"wv","f":[236,4,80,40],"u":")" +
                slow + R"(/element.html","ut":"element"}]}})";
     },
     nullptr},
    {"CustomPageNavigates", "custom",
     [](const std::string&, const std::string&, const std::string&) -> std::optional<std::string> { return std::nullopt; },
     "<p>Fresh crab</p><script>location = '{slow}/landing';</script>"},
    {"CustomScript", "custom",
     [](const std::string&, const std::string&, const std::string&) -> std::optional<std::string> { return std::nullopt; },
     "<p>Fresh crab</p><script src='{slow}/ad.js'></script>"},
};

class AdPageTest : public SlowAdHostTest, public ::testing::WithParamInterface<AdPage> {};

TEST_P(AdPageTest, AnAdPageLeadingToATricklingHostHoldsNeitherTheTabNorTheExit) {
    const AdPage& ad = GetParam();
    // A byte a second: far slower than any page, and never idle long enough to time out.
    HTTPServerReply trickle = HTTPServerReply::ok(std::string(100000, 't'), {{"Content-Type", "text/html"}});
    trickle.trickle = 1;
    LoopbackHTTPServer slow([&](const HTTPServerRequest&) { return trickle; });
    // The handler names its own server by its port, set before it serves: nothing written after
    // the server starts is read on its threads.
    LoopbackHTTPServer ads([&](const HTTPServerRequest& request) {
        if (auto body = ad.serve(request.target, ads.url(""), slow.url("")))
            return HTTPServerReply::ok(*body, {{"Content-Type", request.target.ends_with(".js") ? "text/javascript" : "text/html"}});
        return HTTPServerReply::status_(404, "Not Found");
    });
    const std::string adHost = ads.url("");
    if (ad.bundlePage) {
        std::string page = ad.bundlePage;
        page.replace(page.find("{slow}"), 6, slow.url(""));
        writeBundleFile("custom_ad_tag.html", page);
    }
    std::vector<std::string> settings;
    for (const auto& network : kNetworks)
        if (std::string(network.adType) == ad.adType) settings = network.settings(adHost);
    const std::string printed = runBannerTab(ad.adType, settings);
    EXPECT_GT(slow.requestCount(), 0) << "the ad's web view reached the trickling host\n" << printed;
}

INSTANTIATE_TEST_SUITE_P(EveryAdWebView, AdPageTest, ::testing::ValuesIn(kAdPages),
                         [](const ::testing::TestParamInfo<AdPage>& info) { return std::string(info.param.name); });

} // namespace
} // namespace app_test

namespace app_test {
namespace {

// An ad whose own page goes on fetching: it navigates to a trickling host at once and again every
// 0.9 s (the page it leaves stays until the next one comes, its timer with it), or names a
// hundred scripts one after another, each answered in 0.9 s. Whatever it does, its banner holds
// each feed tab for one second in all: two tabs whose banners each held their tab the whole --wait
// would take 30 seconds, far past the bound.
struct AdChain {
    const char* name;
    const char* adType;
    bool scripts; // a hundred scripts; else a page that navigates every 0.9 s
};

void PrintTo(const AdChain& chain, std::ostream* out) { *out << chain.name; }

// The ad's page, its chain leading to `host`.
std::string chainPage(bool scripts, const std::string& host) {
    std::string page = "<p>Harbour ferry</p>";
    if (!scripts)
        return page + "<script>var n = 0; function go() { location = '" + host + "/trickle?' + (n++); }"
                      "go(); setInterval(go, 900);</script>";
    for (int i = 1; i <= 100; ++i) page += "<script src='" + host + "/late" + std::to_string(i) + ".js'></script>";
    return page;
}

class AdChainTest : public AppTest, public ::testing::WithParamInterface<AdChain> {};

TEST_P(AdChainTest, AnAdPageThatGoesOnFetchingHoldsEachTabOneSecondInAll) {
    const AdChain& chain = GetParam();
    HTTPServerReply trickle = HTTPServerReply::ok(std::string(100000, 't'), {{"Content-Type", "text/html"}});
    trickle.trickle = 1;
    // The handler names its own server by its port, set before it serves.
    LoopbackHTTPServer ads([&](const HTTPServerRequest& request) {
        const std::string host = ads.url("");
        const std::string& path = request.target;
        if (path.starts_with("/trickle")) return trickle;
        if (path.starts_with("/late")) {
            HTTPServerReply late = HTTPServerReply::ok("var late = 1;", {{"Content-Type", "text/javascript"}});
            late.delay = 0.9;
            return late;
        }
        const std::string page = chainPage(chain.scripts, host);
        std::optional<std::string> body;
        if (path.starts_with("/getAd.php5") || path == "/chain.html") body = page;
        else if (auto veltro = veltroAd(path, host, page)) body = veltro;
        else if (path.starts_with("/static/") && path.find("..") == std::string::npos) {
            std::ifstream icon(quillan::test::supportFile("../fixtures/banzo" + path), std::ios::binary);
            if (icon) body = std::string(std::istreambuf_iterator<char>(icon), {});
        } else if (path.starts_with("/ad_source.php")) {
            body = R"({"o":{"a":"url","u":")" + host + R"(/landing.html"},"jsonp_url":")" + host +
                   R"(/click/1","refreshInterval":60,"markup":{"ta":[0,0,320,48],"v":[{"t":"l","f":[4,4,200,20],)"
                   R"("x":"Ferry times","fs":14,"ut":"headline"},{"t":"wv","f":[236,4,80,40],"u":")" +
                   host + R"(/chain.html","ut":"element"}]}})";
        }
        if (!body) return HTTPServerReply::status_(404, "Not Found");
        return HTTPServerReply::ok(*body, {{"Content-Type", path.ends_with(".js") ? "text/javascript" : "text/html"}});
    });
    const std::string host = ads.url("");
    LoopbackHTTPServer feeds([](const HTTPServerRequest&) { return HTTPServerReply::ok(rssFeed(2)); });
    writeConfiguration(Dictionary{{"configuration", Dictionary{{"ad_type", chain.adType}, {"ad_tag", "chain-7"}}},
                                  {"tarsel_host", "http://127.0.0.1:9"},
                                  {"modules", Array{feedModule("News", feeds.url("/news.xml")),
                                                    feedModule("Tides", feeds.url("/tides.xml"))}}});
    writeBundleFile("custom_ad_tag.html", chainPage(chain.scripts, host));
    std::vector<std::string> arguments = {"--online", "--wait", "15"};
    for (const auto& network : kNetworks)
        if (std::string(network.adType) == chain.adType)
            for (const auto& setting : network.settings(host)) arguments.push_back(setting);
    const auto started = std::chrono::steady_clock::now();
    auto result = run(arguments, true, 90);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("still loading"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Tab 2: Tides (feed list)"), std::string::npos) << result.out;
    // The run's own start and end, a second for each banner, and a wide margin for a busy machine.
    EXPECT_LT(seconds, 12) << result.out;
    EXPECT_GT(ads.requestCount(), 1) << "the ad's page went on fetching\n" << result.out << logFileText();
}

INSTANTIATE_TEST_SUITE_P(EveryAdWebView, AdChainTest,
                         ::testing::Values(AdChain{"MeridianNavigates", "meridian", false},
                                           AdChain{"MeridianScripts", "meridian", true},
                                           AdChain{"VeltroNavigates", "veltro_textads", false},
                                           AdChain{"VeltroScripts", "veltro_textads", true},
                                           AdChain{"CustomNavigates", "custom", false},
                                           AdChain{"CustomScripts", "custom", true},
                                           AdChain{"BanzoFlexElementNavigates", "banzo", false},
                                           AdChain{"BanzoFlexElementScripts", "banzo", true}),
                         [](const ::testing::TestParamInfo<AdChain>& info) { return std::string(info.param.name); });

} // namespace
} // namespace app_test

namespace app_test {
namespace {

// A Banzo ad server that never answers holds each feed tab one second, its banner's allowance, and
// no more: against one that answers at once, three tabs take about three seconds more, where the
// banner's own wait of three seconds a tab would take nine.
TEST_F(AppTest, AHangingBanzoAdServerHoldsEachTabOneSecond) {
    HTTPServerReply silent;
    silent.silent = true;
    LoopbackHTTPServer hanging([&](const HTTPServerRequest&) { return silent; });
    LoopbackHTTPServer refusing([](const HTTPServerRequest&) { return HTTPServerReply::status_(404, "Not Found"); });
    LoopbackHTTPServer feeds([](const HTTPServerRequest&) { return HTTPServerReply::ok(rssFeed(2)); });
    Array modules;
    for (const char* name : {"News", "Tides", "Ferries"}) modules.push_back(feedModule(name, feeds.url("/news.xml")));
    writeConfiguration(Dictionary{{"configuration", Dictionary{{"ad_type", "banzo"}, {"ad_tag", "pub-7"}}},
                                  {"tarsel_host", "http://127.0.0.1:9"},
                                  {"modules", modules}});
    auto timed = [&](const LoopbackHTTPServer& ads, const std::string& home) {
        home_ = root_ + home;
        const auto started = std::chrono::steady_clock::now();
        auto result = run({"--online", "--wait", "20", "--setting", "banzo_ad_server=" + ads.url(""), "--setting",
                           "banzo_static_host=" + ads.url("")},
                          true, 90);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.out.find("still loading"), std::string::npos) << result.out;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    const double prompt = timed(refusing, "/home-prompt");
    const double held = timed(hanging, "/home-held");
    EXPECT_GT(hanging.requestCount(), 0);
    EXPECT_LT(held - prompt, 3 + 3.0);
}

} // namespace
} // namespace app_test
