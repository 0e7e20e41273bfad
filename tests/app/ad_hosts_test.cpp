// An ad host per network that answers one byte at a time (a trickle keeps any idle time-out
// away): the feed tab shows its rows without waiting for the banner, and the app quits at once,
// each ad request still on its way given up. So does an ad whose own web view goes to such a host
// (its page navigates there, or names a script there, or its flex element's page is there). The
// program runs as a user runs it, so its time is the real clock's: the bound is generous, and below
// the run's --wait and the ad requests' 30-second deadline, either of which a banner holding the
// tab would reach.
#include "src/mirabel/tracking/WireRecords.h"
#include "tests/app/app_fixture.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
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

// An ad that goes on fetching, by each way a banner can fetch: its page navigates to a trickling
// host at once and again every 0.9 s (the page it leaves stays until the next one comes, its timer
// with it), or names a hundred scripts one after another, each answered in 0.9 s; it asks for a
// sound every 0.5 s under a new id, each trickling; its script clicks a link or sends a form (the
// landing page opens where the network opens it: the custom banner's in the app's sliding panel),
// the landing page trickling and navigating on; a Mirabel ad server lists two hundred bundles,
// each answered in 0.9 s (a few at a time, one after another). Whatever it does, its banner holds
// each feed tab for one second in all: two tabs whose banners each held their tab the whole --wait
// would take 30 seconds, far past the bound.
enum class Fetching { Navigates, Scripts, Sounds, ClicksALink, SendsAForm, Bundles };

struct AdChain {
    const char* name;
    const char* adType;
    Fetching fetching;
};

void PrintTo(const AdChain& chain, std::ostream* out) { *out << chain.name; }

// The ad's page, its chain leading to `host`.
std::string chainPage(Fetching fetching, const std::string& host) {
    std::string page = "<p>Harbour ferry</p>";
    switch (fetching) {
    case Fetching::Navigates:
        return page + "<script>var n = 0; function go() { location = '" + host + "/trickle?' + (n++); }"
                      "go(); setInterval(go, 900);</script>";
    case Fetching::Scripts:
        for (int i = 1; i <= 100; ++i) page += "<script src='" + host + "/late" + std::to_string(i) + ".js'></script>";
        return page;
    case Fetching::Sounds:
        return page + "<script>var n = 0; function load() { location = 'callback:///loadAudio;id=s' + (n++) + ';url=' +"
                      " encodeURIComponent('" + host + "/trickle.mp3?' + n); } load(); setInterval(load, 500);</script>";
    case Fetching::ClicksALink:
        return page + "<a id='go' href='" + host + "/landing'>Ferry times</a>"
                      "<script>document.getElementById('go').click();</script>";
    case Fetching::SendsAForm:
        return page + "<form id='ask' action='" + host + "/landing'><input name='q' value='ferry'></form>"
                      "<script>document.getElementById('ask').submit();</script>";
    case Fetching::Bundles:
        return page;
    }
    return page;
}

// A landing page that navigates on to the trickling host, again and again.
std::string landingPage(const std::string& host) {
    return "<p>Timetable</p><script>var n = 0; function go() { location = '" + host +
           "/trickle?landing' + (n++); } go(); setInterval(go, 900);</script>";
}

// The ad server's slot-zero reply listing `count` bundles at `host`, each its own, under "/slow/".
std::string slotZeroListing(const std::string& host, int count) {
    quillan::mirabel::MMSlotZeroResponse reply;
    std::vector<quillan::mirabel::MMAdDownload> downloads;
    for (int i = 1; i <= count; ++i) {
        quillan::mirabel::MMAdDownload download;
        download.__set_adID("harbour-" + std::to_string(i));
        download.__set_adVersion(1);
        download.__set_bundleURL(host + "/slow/bundle-" + std::to_string(i) + ".zip");
        downloads.push_back(std::move(download));
    }
    reply.__set_adDownloads(std::move(downloads));
    const auto bytes = quillan::mirabel::encodeRecord(reply);
    return std::string(bytes.begin(), bytes.end());
}

class AdChainTest : public AppTest, public ::testing::WithParamInterface<AdChain> {};

TEST_P(AdChainTest, WhateverABannerFetchesHoldsEachTabOneSecondInAll) {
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
        if (path.starts_with("/landing")) return HTTPServerReply::ok(landingPage(host), {{"Content-Type", "text/html"}});
        if (path.starts_with("/slow/")) {
            // A bundle that takes its time, and then is not there: the next one starts.
            HTTPServerReply late = HTTPServerReply::status_(404, "Not Found");
            late.delay = 0.9;
            return late;
        }
        if (path.starts_with("/ad?"))
            return HTTPServerReply::ok(slotZeroListing(host, 200), {{"Content-Type", "application/octet-stream"}});
        const std::string page = chainPage(chain.fetching, host);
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
    writeBundleFile("custom_ad_tag.html", chainPage(chain.fetching, host));
    std::vector<std::string> arguments = {"--online", "--wait", "15"};
    for (const auto& network : kNetworks)
        if (std::string(network.adType) == chain.adType)
            for (const auto& setting : network.settings(host)) arguments.push_back(setting);
    const auto started = std::chrono::steady_clock::now();
    auto result = run(arguments, true, 120);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("still loading"), std::string::npos) << result.out;
    // Each tab came on screen and shows its feed, whatever the banner opened over them (a page
    // its script clicked open is closed first, as the user would, and said).
    const auto tides = result.out.find("Tab 2: Tides (feed list)");
    ASSERT_NE(tides, std::string::npos) << result.out;
    EXPECT_NE(result.out.find("- Item 2", tides), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("not loaded"), std::string::npos) << result.out;
    // The run's own start and end, a second for each banner (in a Mirabel app, after the first
    // ad cache load, due 5 seconds after launch), and a wide margin for a busy machine.
    const double firstCacheLoad = std::string(chain.adType) == "mirabel" ? 5 : 0;
    EXPECT_LT(seconds, 12 + firstCacheLoad) << result.out;
    // The ad went on fetching: from the trickling host, its scripts one after another, or the
    // landing page its script opened.
    const std::string goesOn = chain.fetching == Fetching::Scripts   ? "/late"
                               : chain.fetching == Fetching::Bundles ? "/slow/"
                               : chain.fetching == Fetching::ClicksALink || chain.fetching == Fetching::SendsAForm
                                   ? "/landing"
                                   : "/trickle";
    int fetched = 0;
    std::string asked;
    for (const auto& request : ads.receivedRequests()) {
        fetched += request.target.starts_with(goesOn);
        asked += request.target + "\n";
    }
    EXPECT_GT(fetched, 0) << "the ad went on fetching\n" << asked << result.out << logFileText();
}

INSTANTIATE_TEST_SUITE_P(EveryWayABannerFetches, AdChainTest,
                         ::testing::Values(AdChain{"MeridianNavigates", "meridian", Fetching::Navigates},
                                           AdChain{"MeridianScripts", "meridian", Fetching::Scripts},
                                           AdChain{"MeridianClicksALink", "meridian", Fetching::ClicksALink},
                                           AdChain{"MeridianSendsAForm", "meridian", Fetching::SendsAForm},
                                           AdChain{"VeltroNavigates", "veltro_textads", Fetching::Navigates},
                                           AdChain{"VeltroScripts", "veltro_textads", Fetching::Scripts},
                                           AdChain{"VeltroSounds", "veltro_textads", Fetching::Sounds},
                                           AdChain{"VeltroClicksALink", "veltro_textads", Fetching::ClicksALink},
                                           AdChain{"VeltroSendsAForm", "veltro_textads", Fetching::SendsAForm},
                                           AdChain{"CustomNavigates", "custom", Fetching::Navigates},
                                           AdChain{"CustomScripts", "custom", Fetching::Scripts},
                                           AdChain{"CustomClicksALink", "custom", Fetching::ClicksALink},
                                           AdChain{"CustomSendsAForm", "custom", Fetching::SendsAForm},
                                           AdChain{"BanzoFlexElementNavigates", "banzo", Fetching::Navigates},
                                           AdChain{"BanzoFlexElementScripts", "banzo", Fetching::Scripts},
                                           AdChain{"BanzoFlexElementClicksALink", "banzo", Fetching::ClicksALink},
                                           AdChain{"MirabelBundles", "mirabel", Fetching::Bundles}),
                         [](const ::testing::TestParamInfo<AdChain>& info) { return std::string(info.param.name); });

} // namespace
} // namespace app_test

namespace app_test {
namespace {

// The files under the home's tmp whose names start with `prefix`, and the run folders there.
std::pair<std::size_t, std::size_t> leftInTmp(const std::string& home, const std::string& prefix) {
    std::size_t files = 0, runFolders = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home + "/tmp", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix)) ++files;
        if (entry.path().parent_path() == std::filesystem::path(home + "/tmp") && name.starts_with("run-")) ++runFolders;
    }
    return {files, runFolders};
}

// A run killed while its ad fetches leaves what it had in tmp: no more than a run keeps (sounds
// an ad page loads without end, each a file; bundles a Mirabel ad server lists by the fifty, each
// downloading into a file), and all of it is gone once the next run of the home has started.
struct KilledRun {
    const char* name;
    const char* adType;
    const char* prefix; // of the files it leaves
    std::size_t most;   // that a run keeps at once
};

void PrintTo(const KilledRun& run, std::ostream* out) { *out << run.name; }

class KilledRunTest : public AppTest, public ::testing::WithParamInterface<KilledRun> {};

TEST_P(KilledRunTest, WhatARunKeepsInTmpIsBoundedAndGoesAfterTheNextStartWhenItWasKilled) {
    const KilledRun& killed = GetParam();
    HTTPServerReply trickle = HTTPServerReply::ok(std::string(100000, 't'));
    trickle.trickle = 1;
    const std::string sound = waveFile(0.5);
    LoopbackHTTPServer ads([&](const HTTPServerRequest& request) {
        const std::string host = ads.url("");
        const std::string& path = request.target;
        // Bundles that trickle, each holding its file until the run is killed.
        if (path.starts_with("/slow/")) return trickle;
        if (path.starts_with("/sound.wav")) return HTTPServerReply::ok(sound, {{"Content-Type", "audio/wav"}});
        if (path.starts_with("/ad?")) return HTTPServerReply::ok(slotZeroListing(host, 50));
        const std::string page = "<p>Harbour ferry</p><script>var n = 0; function load() { location = "
                                 "'callback:///loadAudio;id=s' + (n++) + ';url=' + encodeURIComponent('" +
                                 host + "/sound.wav?' + n); } load(); setInterval(load, 200);</script>";
        if (auto body = veltroAd(path, host, page))
            return HTTPServerReply::ok(*body, {{"Content-Type", path.ends_with(".js") ? "text/javascript" : "text/html"}});
        return HTTPServerReply::status_(404, "Not Found");
    });
    // A feed that never answers keeps the run going until it is killed.
    HTTPServerReply silent;
    silent.silent = true;
    LoopbackHTTPServer hanging([&](const HTTPServerRequest&) { return silent; });
    writeConfiguration(Dictionary{{"configuration", Dictionary{{"ad_type", killed.adType}, {"ad_tag", "kill-7"}}},
                                  {"tarsel_host", "http://127.0.0.1:9"},
                                  {"modules", Array{feedModule("News", hanging.url("/news.xml"))}}});
    std::vector<std::string> arguments = {"--online", "--wait", "120"};
    for (const auto& network : kNetworks)
        if (std::string(network.adType) == killed.adType)
            for (const auto& setting : network.settings(ads.url(""))) arguments.push_back(setting);
    // Killed well after Mirabel's first cache load (5 seconds after launch) and many sounds.
    auto result = run(arguments, true, 15);
    EXPECT_EQ(result.status, -1) << "killed\n" << result.out << result.err;
    const auto [files, runFolders] = leftInTmp(home_, killed.prefix);
    EXPECT_GT(files, 0u) << "the killed run left its files\n" << logFileText();
    EXPECT_LE(files, killed.most);
    EXPECT_EQ(runFolders, 2u) << "its folder and the folder's lock";

    // The next run of the home, with no ads at all.
    LoopbackHTTPServer feeds([](const HTTPServerRequest&) { return HTTPServerReply::ok(rssFeed(2)); });
    writeConfiguration(Dictionary{{"configuration", Dictionary{{"ad_type", ""}, {"ad_tag", ""}}},
                                  {"tarsel_host", "http://127.0.0.1:9"},
                                  {"modules", Array{feedModule("News", feeds.url("/news.xml"))}}});
    auto next = run({"--online", "--wait", "10"}, true, 60);
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(leftInTmp(home_, killed.prefix), (std::pair<std::size_t, std::size_t>{0, 0})) << logFileText();
}

INSTANTIATE_TEST_SUITE_P(EveryFileAnAdLeaves, KilledRunTest,
                         ::testing::Values(KilledRun{"VeltroSounds", "veltro_textads", "AudioFile", 16},
                                           KilledRun{"MirabelBundles", "mirabel", "MMDownload-", 4}),
                         [](const ::testing::TestParamInfo<KilledRun>& info) { return std::string(info.param.name); });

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
