#include "src/ads/AdsViewController.h"

#include "src/ads/banzo/BanzoOldSchoolSingleAdView.h"
#include "src/ads/banzo/BanzoView.h"
#include "src/ads/banzo/BanzoWire.h"
#include "tests/ads/banzo/banzo_fixture.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/network/NetworkReachability.h"
#include "platform/store/Context.h"
#include "platform/ui/Application.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/Window.h"
#include "src/ads/veltro/VADAdView.h"
#include "src/ads/veltro/VADWebsiteViewController.h"
#include "src/core/GlobalVariables.h"
#include "src/mirabel/ads/MMCachedAdDatabase.h"
#include "src/mirabel/ads/MirabelAdServer.h"
#include "src/mirabel/ads/MirabelAdViewController.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"
#include "src/net/Reachability.h"
#include "src/ads/meridian/MMAd.h"
#include "tests/support/ExternalPeer.h"
#include "tests/support/LoopbackHTTPServer.h"
#include "tests/support/RefusalTiming.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

using namespace quillan;
using foundation::RunLoop;

namespace {

class Host : public ads::AdsViewControllerDelegate {
public:
    void adReceivedCallback() override { ++received; }
    int received = 0;
};

// A host that is a screen, as the networks present from it.
class ScreenHost : public ui::ViewController, public ads::AdsViewControllerDelegate {
public:
    void adReceivedCallback() override { ++received; }
    int received = 0;
};

const char* kBannerPage = "<html><head><title>Banner</title></head><body>"
                          "<p id=line>waiting</p>"
                          "<a id=offer href='http://127.0.0.1:1/offer?id=7'>See the offer</a>"
                          "<form id=signup action='http://127.0.0.1:1/signup' method=post>"
                          "<input name=email value='a@b.example'><button id=join>Join</button></form>"
                          "<script>document.getElementById('line').innerHTML = 'Fresh crab at the quay';</script>"
                          "</body></html>";

class AdsTest : public ::testing::Test {
protected:
    void SetUp() override {
        flags = std::make_shared<network::FixedReachabilityFlagSource>();
        network::NetworkReachabilityTarget::setFlagSource(flags);
        net::Reachability::sharedReachability().reset();
        net::NetworkCheck::resetShownMessage();
        setOnline(true);
        ui::Application::sharedApplication().reset();
        ads::setSlidingPanelOpener([this](const ui::WebRequest& request) { opened.push_back(request); });
        // No Meridian server unless a test starts one: its requests are refused on the loopback.
        foundation::UserDefaults::standardUserDefaults()->setObject(foundation::Value("http://127.0.0.1:9"),
                                                                    meridian::kMeridianAdServerSetting);
        writePage(kBannerPage);
        // The Veltro network's hosts: this loopback server, answering nothing until a test says.
        auto defaults = foundation::UserDefaults::standardUserDefaults();
        for (const char* key : {"veltro_ad_server", "veltro_script_server", "veltro_web_server"})
            defaults->setString(veltro.url("/"), key);
        defaults->setString("127.0.0.1", "veltro_reachability_host");
        // Banzo's ad server and static host: the loopback server, which answers nothing by default.
        defaults->setString(banzoServer.base(), banzo::kBanzoAdServerSetting);
        defaults->setString(banzoServer.base(), banzo::kBanzoStaticHostSetting);
    }
    void TearDown() override {
        // Banzo downloads still on their way end first.
        RunLoop::main().runUntil([] { return foundation::backgroundWorkCount() == 0 &&
                   banzo::BanzoURLDownload::backgroundDownloadCount() == 0; }, 20);
        ads::setSlidingPanelOpener(nullptr);
        net::Reachability::sharedReachability().reset();
        network::NetworkReachabilityTarget::setFlagSource(nullptr);
        core::GlobalVariables::resetForTesting();
        ui::Application::sharedApplication().reset();
    }

    void setOnline(bool online) {
        flags->setFlags("0.0.0.0", online ? unsigned(network::kReachabilityFlagsReachable) : 0u);
        net::Reachability::sharedReachability().reset();
    }

    // The bundle's configuration: ad_type and ad_tag as given (nullopt leaves the key out).
    void configure(std::optional<std::string> adType, std::optional<std::string> adTag) {
        foundation::Dictionary configuration;
        if (adType) configuration.set("ad_type", *adType);
        if (adTag) configuration.set("ad_tag", *adTag);
        foundation::Dictionary root;
        root.set("configuration", configuration);
        std::filesystem::remove_all(std::filesystem::path(core::GlobalVariables::copyPath()).parent_path());
        ASSERT_TRUE(foundation::PropertyList::writeFile(foundation::Value(root), sandbox.bundle() + "/global.plist",
                                                        foundation::PropertyListFormat::XML));
        core::GlobalVariables::resetForTesting();
    }

    void writePage(const std::string& html) {
        std::ofstream(sandbox.bundle() + "/custom_ad_tag.html") << html;
    }
    std::string pageURL() const {
        return foundation::URL::fileURLWithPath(sandbox.bundle() + "/custom_ad_tag.html").absoluteString();
    }

    static bool settle(const std::shared_ptr<ads::CustomAdView>& page) {
        return RunLoop::main().runUntil([&] { return !page->isLoading(); }, 10);
    }
    static void turns(int n = 5) {
        for (int i = 0; i < n; ++i) RunLoop::main().runUntil([] { return false; }, 0.01);
    }

    test::Sandbox sandbox{"ads-test"};
    std::map<std::string, std::string> veltroFiles;
    std::mutex veltroMutex;
    test::LoopbackHTTPServer veltro{[this](const test::HTTPServerRequest& request) {
        std::lock_guard lock(veltroMutex);
        auto found = veltroFiles.find(request.target);
        if (found == veltroFiles.end()) return test::HTTPServerReply::status_(404, "Not Found");
        return test::HTTPServerReply::ok(found->second);
    }};
    banzo_test::BanzoServer banzoServer;
    std::shared_ptr<network::FixedReachabilityFlagSource> flags;
    std::vector<ui::WebRequest> opened;
};

} // namespace

// Whether the hosting screens make a banner controller, the row it builds and what is at fault:
// one answer for the feed lists, the entry screen and the command line.
TEST_F(AdsTest, TheSlotSettingOfEachAdTypeAndTag) {
    using Fault = ads::AdsViewController::SlotSetting::Fault;
    struct Case {
        std::optional<std::string> adType, adTag;
        bool hosted;
        const char* network;
        Fault fault;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true, "", Fault::NoType},
        {"", "pub-1", false, "", Fault::NoAdsByChoice},
        {"banzo", "", false, "", Fault::EmptyTag},
        {"banzo", " \t ", false, "", Fault::EmptyTag},
        {std::nullopt, "  ", false, "", Fault::EmptyTag},
        {"banzo", std::nullopt, true, "", Fault::NoTag},
        {"banzo", "pub-1", true, "banzo", Fault::None},
        {"meridian", std::nullopt, true, "meridian", Fault::None},
        {"Meridian", "pub-1", true, "", Fault::UnknownType},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adType.value_or("(missing)") + " / " + c.adTag.value_or("(missing)"));
        configure(c.adType, c.adTag);
        const auto setting = ads::AdsViewController::slotSetting();
        EXPECT_EQ(setting.hosted, c.hosted);
        EXPECT_EQ(std::string(setting.network && setting.hosted ? setting.network->adType : ""), c.network);
        EXPECT_EQ(setting.fault, c.fault);
        // A slot the hosts leave out for its settings says why; "" is the app's choice of no ads.
        EXPECT_EQ(setting.problem.empty(), c.fault == Fault::None || c.fault == Fault::NoAdsByChoice ||
                                               (c.fault == Fault::EmptyTag && !c.adType))
            << setting.problem;
    }
}

// What each ad_type and ad_tag make: the row that applies (compared exactly), the banner every
// row builds, adLoaded and the callbacks before any ad comes.
TEST_F(AdsTest, TheNetworkTableByAdTypeAndTag) {
    struct Case {
        std::optional<std::string> adType, adTag;
        bool online;
        std::string row;        // the row that applied ("" none)
        std::string made;       // the banner's kind ("" none)
        bool loadedAtOnce;
    };
    const Case cases[] = {
        {"custom", "pub-1", true, "custom", "CustomAdView", false},
        {"custom", std::nullopt, true, "custom", "CustomAdView", false},
        {"custom", "pub-1", false, "", "", false},
        {"banzo", "pub-1", true, "banzo", "BanzoView", false},
        {"banzo", std::nullopt, true, "", "", false},
        {"banzo", "", true, "", "", false},
        {"mirabel", "pub-1", true, "mirabel", "MirabelAdView", false},
        {"mirabel", std::nullopt, true, "", "", false},
        {"clickserve", "pub-1", true, "clickserve", "VADAdView", false},
        {"veltro_textads", "pub-1", true, "veltro_textads", "VADAdView", false},
        {"clickserve", std::nullopt, true, "clickserve", "VADAdView", false},
        {"meridian", "pub-1", true, "meridian", "MMBannerAdView", true},
        {"Meridian", "pub-1", true, "", "", false},
        {"CUSTOM", "pub-1", true, "", "", false},
        {std::nullopt, "pub-1", true, "", "", false},
        {"", "pub-1", true, "", "", false},
    };
    for (const auto& c : cases) {
        const std::string label = c.adType.value_or("(missing)") + " / " + c.adTag.value_or("(missing)") +
                                  (c.online ? " online" : " offline");
        configure(c.adType, c.adTag);
        setOnline(c.online);
        auto host = std::make_shared<Host>();
        foundation::LogCapture log;
        auto controller = ads::AdsViewController::create("Top_Stories", host);
        EXPECT_EQ(controller->adType(), c.row) << label;
        EXPECT_EQ(controller->banner().kind, c.made) << label;
        EXPECT_EQ(controller->view()->frame(), ui::Rect(0, 0, 320, 50)) << label;
        EXPECT_EQ(controller->view()->subviews().size(), c.made.empty() ? 0u : 1u) << label;
        EXPECT_EQ(controller->adLoaded(), c.loadedAtOnce) << label;
        EXPECT_EQ(host->received, 0) << label;
        if (c.made == "BanzoView") {
            EXPECT_EQ(controller->view()->subviews()[0], controller->banzoView()) << label;
            EXPECT_EQ(controller->banzoView()->frame(), ui::Rect(0, 0, 320, 50)) << label;
            EXPECT_TRUE(log.contains("added the banzo view to the parentView")) << log.text();
        }
        if (c.made == "CustomAdView") {
            // The page is in a scroll view of its size that does not bounce, loading from the bundle.
            auto scroller = std::dynamic_pointer_cast<ui::ScrollView>(controller->view()->subviews()[0]);
            ASSERT_TRUE(scroller) << label;
            EXPECT_FALSE(scroller->bounces());
            EXPECT_EQ(scroller->frame(), ui::Rect(0, 0, 320, 50));
            ASSERT_EQ(scroller->subviews().size(), 1u);
            EXPECT_EQ(scroller->subviews()[0], controller->customAdView());
            EXPECT_EQ(controller->customAdView()->request().url, pageURL());
            ASSERT_TRUE(settle(controller->customAdView()));
            EXPECT_TRUE(controller->adLoaded()) << label;
            EXPECT_EQ(host->received, 1) << label;
        } else if (c.made == "MMBannerAdView") {
            // A type 2 banner of the slot, the controller its delegate, its request under way.
            auto banner = controller->meridianAdView();
            ASSERT_TRUE(banner) << label;
            EXPECT_EQ(controller->view()->subviews()[0], banner);
            EXPECT_EQ(banner->adType(), 2);
            EXPECT_EQ(banner->apid(), "pub-1");
            EXPECT_EQ(banner->delegate(), controller);
            EXPECT_EQ(banner->frame(), ui::Rect(0, 0, 320, 50));
        } else {
            turns();
            EXPECT_EQ(controller->adLoaded(), c.loadedAtOnce) << label;
            EXPECT_EQ(host->received, 0) << label;
        }
    }
}

// The banner line against the ad settings: a row that applies names its banner; a setting that
// makes none names itself, on the line and in the log.
TEST_F(AdsTest, TheBannerLineNamesTheSettingAtFault) {
    const std::string networks = "(they are: custom, banzo, mirabel, clickserve, veltro_textads, meridian)";
    const std::string none = "banner: AdsViewController (no network): ";
    struct Case {
        std::optional<std::string> adType, adTag;
        std::string line; // the whole line, or (ending in ": ") the start of a banner's line
    };
    const Case cases[] = {
        {"custom", "pub-1", "banner: AdsViewController \u203a CustomAdView (custom): "},
        {"custom", std::nullopt, "banner: AdsViewController \u203a CustomAdView (custom): "},
        {"banzo", "pub-1", "banner: AdsViewController \u203a BanzoView (banzo): "},
        {"banzo", std::nullopt, none + "ad_type \"banzo\" needs an ad_tag"},
        {"mirabel", "pub-1", "banner: AdsViewController \u203a MirabelAdView (mirabel): "},
        {"mirabel", std::nullopt, none + "ad_type \"mirabel\" needs an ad_tag"},
        {"clickserve", "pub-1", "banner: AdsViewController \u203a VADAdView (clickserve): "},
        {"clickserve", std::nullopt, "banner: AdsViewController \u203a VADAdView (clickserve): "},
        {"veltro_textads", "pub-1", "banner: AdsViewController \u203a VADAdView (veltro_textads): "},
        {"veltro_textads", std::nullopt, "banner: AdsViewController \u203a VADAdView (veltro_textads): "},
        {"meridian", "pub-1", "banner: AdsViewController \u203a MMBannerAdView (meridian): "},
        {"meridian", std::nullopt, "banner: AdsViewController \u203a MMBannerAdView (meridian): "},
        {"Meridian", "pub-1", none + "ad_type \"Meridian\" names no ad network " + networks + "; did you mean \"meridian\"?"},
        {"BANZO", std::nullopt, none + "ad_type \"BANZO\" names no ad network " + networks + "; did you mean \"banzo\"?"},
        {"none", "pub-1", none + "ad_type \"none\" names no ad network " + networks},
        {"none", std::nullopt, none + "ad_type \"none\" names no ad network " + networks},
        {"", "pub-1", none + "ad_type \"\" names no ad network " + networks},
        {std::nullopt, "pub-1", none + "no ad_type is configured"},
        {std::nullopt, std::nullopt, none + "no ad_type is configured"},
    };
    for (const auto& c : cases) {
        const std::string label = c.adType.value_or("(missing)") + " / " + c.adTag.value_or("(missing)");
        configure(c.adType, c.adTag);
        auto host = std::make_shared<Host>();
        foundation::LogCapture log;
        auto controller = ads::AdsViewController::create("Top_Stories", host);
        const std::string line = controller->summaryLine();
        if (c.line.ends_with(": ")) {
            EXPECT_TRUE(line.starts_with(c.line)) << label << ": " << line;
            EXPECT_EQ(controller->settingProblem(), "") << label;
        } else {
            EXPECT_EQ(line, c.line) << label;
            EXPECT_TRUE(log.contains("No banner: " + controller->settingProblem())) << label << "\n" << log.text();
        }
        controller->tearDown();
    }
    // Offline, the custom page cannot come: the line says so.
    configure("custom", "pub-1");
    setOnline(false);
    auto controller = ads::AdsViewController::create("Top_Stories", std::make_shared<Host>());
    EXPECT_EQ(controller->summaryLine(),
              "banner: AdsViewController (no network): ad_type \"custom\" needs a network connection, and there is none");
}

// An ad request that failed says so, with its reason where the network gives one, instead of
// waiting for a banner that will not come.
TEST_F(AdsTest, AFailedAdRequestSaysWhy) {
    // Meridian's server refuses (port 9 on the loopback).
    configure("meridian", "apid-9");
    auto host = std::make_shared<Host>();
    auto meridianSlot = ads::AdsViewController::create("Top_Stories", host);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !meridianSlot->requestFailure().empty(); }, 10));
    EXPECT_EQ(meridianSlot->summaryLine(), "banner: AdsViewController \u203a MMBannerAdView (meridian): no banner: could "
                                           "not reach the ad server: Could not connect to the server.");
    meridianSlot->tearDown();

    // Veltro's script host answers 404: the library's error is the reason.
    configure("veltro_textads", "cs-42");
    auto veltroSlot = ads::AdsViewController::create("Top_Stories", host);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !veltroSlot->requestFailure().empty(); }, 10))
        << veltroSlot->summaryLine();
    const std::string line = veltroSlot->summaryLine();
    EXPECT_TRUE(line.starts_with("banner: AdsViewController \u203a VADAdView (veltro_textads): no banner: the ad request "
                                 "failed: "))
        << line;
    EXPECT_GT(line.size(), std::string("banner: AdsViewController \u203a VADAdView (veltro_textads): no banner: the ad "
                                       "request failed: ").size());
    veltroSlot->tearDown();
}

// The requests the rows make: both ClickServe names the same one, Meridian a banner of its apid,
// Mirabel the slot named after the placement.
TEST_F(AdsTest, RequestsOfTheRows) {
    auto requestFor = [&](const std::string& adType, std::optional<std::string> tag, const std::string& identifier) {
        configure(adType, std::move(tag));
        return ads::AdsViewController::create(identifier, std::make_shared<Host>())->bannerRequest();
    };
    auto clickserve = requestFor("clickserve", "cs-42", "Detail_View");
    auto textads = requestFor("veltro_textads", "cs-42", "Detail_View");
    EXPECT_EQ(clickserve.parameters, (foundation::Dictionary{{"k", "cs-42"}}));
    EXPECT_EQ(clickserve.adSize, (ui::Size{320, 50}));
    textads.adType = clickserve.adType;
    EXPECT_EQ(textads, clickserve);
    // Without a tag the request carries nothing, as the library then turns it down.
    EXPECT_TRUE(requestFor("clickserve", std::nullopt, "Detail_View").parameters.empty());

    foundation::LogCapture log;
    auto meridian = requestFor("meridian", "apid-9", "Detail_View");
    EXPECT_EQ(meridian.type, 2);
    EXPECT_EQ(meridian.adTag, "apid-9");
    EXPECT_EQ(meridian.frame, ui::Rect(0, 0, 320, 50));
    EXPECT_TRUE(log.contains(" ad tag #apid-9#")) << log.text();

    struct Slot {
        std::string identifier, slotName;
    } slots[] = {{"Detail_View", "iphone_Detail_View"}, {"Harbour_News", "iphone_Harbour_News"}};
    for (const auto& s : slots) {
        auto mirabel = requestFor("mirabel", "m-1", s.identifier);
        EXPECT_EQ(mirabel.slotName, s.slotName);
        EXPECT_EQ(mirabel.slotType, 2);
        EXPECT_TRUE(mirabel.loadNow);
        EXPECT_EQ(mirabel.adTag, "m-1");
    }
}

// The callbacks: a banner in place sets adLoaded and tells the host once per report; failures and
// the rest change nothing; Meridian reports each success to the host.
TEST_F(AdsTest, CallbacksOfTheNetworks) {
    configure("banzo", "pub-1");
    struct Case {
        std::string name;
        std::function<void(ads::AdsViewController&)> callback;
        bool inPlace;
        int hostTold;
    } cases[] = {
        {"custom page loaded", [](auto& c) { c.customAdReceivedCallback(); }, true, 1},
        {"Banzo ad received", [](auto& c) { c.didReceiveAd(); }, true, 1},
        {"Banzo failed", [](auto& c) { c.didFailToReceiveAd(); }, false, 0},
        {"Banzo modal coming", [](auto& c) { c.willPresentFullScreenModalFromAd(); }, false, 0},
        {"Mirabel rendered", [](auto& c) { c.adViewDidFinishRendering(); }, true, 1},
        {"Veltro loaded", [](auto& c) { c.adControllerDidFinishLoading(); }, true, 1},
        {"Veltro failed", [](auto& c) { c.adControllerFailedWithError(foundation::Error("VADErrorDomain", 3)); }, false,
         0},
        {"Meridian succeeded", [](auto& c) { c.adRequestSucceeded(); }, false, 1},
        {"Meridian failed", [](auto& c) { c.adRequestFailed(); }, false, 0},
        {"Meridian refreshed", [](auto& c) { c.adDidRefresh(); }, false, 0},
        {"Meridian tapped", [](auto& c) { c.adWasTapped(); }, false, 0},
    };
    for (const auto& c : cases) {
        auto host = std::make_shared<Host>();
        auto controller = ads::AdsViewController::create("Detail_View", host);
        c.callback(*controller);
        c.callback(*controller);
        EXPECT_EQ(controller->adLoaded(), c.inPlace) << c.name;
        EXPECT_EQ(host->received, 2 * c.hostTold) << c.name;
    }
    // A host that has gone is told nothing.
    auto host = std::make_shared<Host>();
    auto controller = ads::AdsViewController::create("Detail_View", host);
    host.reset();
    controller->didReceiveAd();
    EXPECT_TRUE(controller->adLoaded());
}

// Banzo asks for the publisher id (read anew after the configuration changed) and the screen to
// present from; Veltro's clicks open in its own website view, presented from the same screen; the
// status bar comes back after Banzo's full-screen modal.
TEST_F(AdsTest, WhatTheNetworksAskOfTheController) {
    configure("banzo", "pub-1");
    auto screen = std::make_shared<ScreenHost>();
    auto controller = ads::AdsViewController::create("Detail_View", std::weak_ptr<ads::AdsViewControllerDelegate>(screen));
    {
        foundation::LogCapture log;
        EXPECT_EQ(controller->publisherIdForAd(), "pub-1");
        EXPECT_TRUE(log.contains("my ad tag is: pub-1")) << log.text();
    }
    configure("banzo", "pub-2");
    EXPECT_EQ(controller->publisherIdForAd(), "pub-2");
    EXPECT_EQ(controller->currentViewControllerForAd(), screen);
    EXPECT_EQ(controller->adControllerActionModelForAdClick(), 1);
    EXPECT_EQ(controller->viewControllerForModalPresentation(), screen);

    auto& application = ui::Application::sharedApplication();
    for (bool hidden : {true, false}) {
        application.setStatusBarHidden(hidden);
        foundation::LogCapture log;
        controller->didDismissFullScreenModalFromAd();
        EXPECT_FALSE(application.isStatusBarHidden());
        EXPECT_TRUE(log.contains("Did Dismiss Full Screen Modal"));
        EXPECT_EQ(log.contains("setting status bar hidden to 'no'"), hidden);
    }
}

// The custom page: its first load from the bundle stays; a link tapped and a form sent in the
// running page open the panel with that address and the banner keeps its page; its script's text
// is what the summary shows.
TEST_F(AdsTest, CustomPageTapsOpenThePanel) {
    configure("custom", "pub-1");
    auto host = std::make_shared<Host>();
    auto controller = ads::AdsViewController::create("Detail_View", host);
    auto page = controller->customAdView();
    ASSERT_TRUE(page);
    ASSERT_TRUE(settle(page));
    EXPECT_TRUE(opened.empty()) << opened[0].url;
    EXPECT_EQ(page->request().url, pageURL());
    EXPECT_EQ(page->stringByEvaluatingJavaScriptFromString("document.getElementById('line').innerHTML"),
              "Fresh crab at the quay");
    EXPECT_NE(controller->summaryLine().find("AdsViewController \u203a CustomAdView (custom): \"Fresh crab at the quay"),
              std::string::npos)
        << controller->summaryLine();

    struct Case {
        std::string element, url;
    } cases[] = {{"offer", "http://127.0.0.1:1/offer?id=7"}, {"join", "http://127.0.0.1:1/signup"}};
    for (const auto& c : cases) {
        opened.clear();
        ASSERT_TRUE(page->tapElement(c.element)) << c.element;
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return !opened.empty(); }, 10)) << c.element;
        turns();
        ASSERT_EQ(opened.size(), 1u) << c.element;
        EXPECT_EQ(opened[0].url, c.url);
        // The panel gets a fresh request for the address alone.
        EXPECT_EQ(opened[0].method, "GET");
        EXPECT_TRUE(opened[0].body.empty());
        EXPECT_EQ(page->request().url, pageURL()) << c.element;
        EXPECT_FALSE(page->isLoading());
        EXPECT_EQ(page->stringByEvaluatingJavaScriptFromString("document.getElementById('line').innerHTML"),
                  "Fresh crab at the quay");
    }
    EXPECT_EQ(host->received, 1);
}

// Every finished load reports once: a page whose script sends it on in place reports twice, and a
// page the bundle lacks leaves the slot empty without failing.
TEST_F(AdsTest, EachFinishedLoadReportsOnce) {
    std::ofstream(sandbox.bundle() + "/second.html") << "<p id=line>second page</p>";
    writePage("<p>first</p><script>setTimeout(function () { location.href = 'second.html'; }, 0);</script>");
    configure("custom", std::nullopt);
    auto host = std::make_shared<Host>();
    auto controller = ads::AdsViewController::create("Detail_View", host);
    auto page = controller->customAdView();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return host->received == 2; }, 10));
    turns();
    EXPECT_EQ(host->received, 2);
    EXPECT_TRUE(opened.empty());
    EXPECT_NE(page->request().url.find("second.html"), std::string::npos);
    EXPECT_EQ(page->pageText(), "second page");

    std::filesystem::remove(sandbox.bundle() + "/custom_ad_tag.html");
    foundation::LogCapture log;
    auto empty = ads::AdsViewController::create("Detail_View", host);
    turns();
    EXPECT_FALSE(empty->adLoaded());
    EXPECT_TRUE(log.contains("the bundle has no custom_ad_tag.html")) << log.text();
    // The banner says what the bundle lacks, as what the configuration leaves wrong: it loaded nothing.
    EXPECT_NE(empty->summaryLine().find("(custom): no banner: the bundle has no custom_ad_tag.html"), std::string::npos)
        << empty->summaryLine();
    EXPECT_EQ(empty->loadOutcome().kind, ui::LoadOutcome::Kind::NotLoaded);
    EXPECT_EQ(empty->loadOutcome().reason, empty->customAdView()->pageProblem());
}

// A link the banner will not open slides no panel out: the banner keeps what the tap asked for and
// why, for whoever tapped to say.
TEST_F(AdsTest, CustomPageTapsItRefusesAreKeptWithWhy) {
    writePage("<a id=blank href='not an address/offer.html'>a</a><a id=file href='file:///etc/hostname'>b</a>"
              "<a id=other href='tel:555'>c</a><a id=web href='http://127.0.0.1:1/offer'>d</a>");
    configure("custom", "pub-1");
    auto host = std::make_shared<Host>();
    auto controller = ads::AdsViewController::create("Detail_View", host);
    auto page = controller->customAdView();
    ASSERT_TRUE(settle(page));
    struct Case {
        const char* element;
        std::string address;
        const char* reason; // its start
    } cases[] = {
        {"blank", "not an address/offer.html", "it is no address"},
        {"file", "file:///etc/hostname", "it is a file outside the bundle"},
        {"other", "tel:555", "it is a \"tel:\" address"},
    };
    std::size_t refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        ASSERT_TRUE(page->tapElement(c.element));
        turns();
        EXPECT_TRUE(opened.empty());
        EXPECT_EQ(page->refusedTapCount(), ++refused);
        EXPECT_EQ(page->lastRefusedTap().address, c.address);
        EXPECT_EQ(page->lastRefusedTap().reason.rfind(c.reason, 0), 0u) << page->lastRefusedTap().reason;
    }
    // A link it opens is no refusal.
    ASSERT_TRUE(page->tapElement("web"));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !opened.empty(); }, 10));
    EXPECT_EQ(page->refusedTapCount(), refused);
}

// A file outside the bundle that the banner's page links to is refused by its name: through a folder
// outside that exists and one that does not, hundreds of times over, the refusal takes the same time.
// A bundle named through a link shows its banner and opens its own files as before.
TEST_F(AdsTest, CustomPageRefusesAFileOutsideTheBundleByItsName) {
    namespace fs = std::filesystem;
    const std::string outside = sandbox.root() + "/outside";
    fs::create_directories(outside + "/there");
    const std::string there = "file://" + test::nameThroughAgainAndAgain(outside, "there", "offer.html");
    const std::string missing = "file://" + test::nameThroughAgainAndAgain(outside, "missing", "offer.html");
    // The bundle as a link names it.
    const std::string linked = sandbox.root() + "/linked-bundle";
    fs::create_directory_symlink(sandbox.bundle(), linked);
    foundation::setBundleDirectory(linked);
    writePage("<title>Banner</title><a id=own href='offer.html'>own</a>");
    std::ofstream(sandbox.bundle() + "/offer.html") << "<p>offer</p>";
    configure("custom", "pub-1");
    auto controller = ads::AdsViewController::create("Detail_View", std::make_shared<Host>());
    auto page = controller->customAdView();
    ASSERT_TRUE(settle(page));
    EXPECT_EQ(page->pageTitle(), "Banner");
    EXPECT_FALSE(page->lastLoadFailure());
    ASSERT_TRUE(page->tapElement("own"));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !opened.empty(); }, 10));
    EXPECT_EQ(opened.back().url, foundation::URL::fileURLWithPath(linked + "/offer.html").absoluteString());

    foundation::LogCapture log;
    auto tap = [&](const std::string& url) {
        return [&, url] { page->webViewShouldStartLoadWithRequest(*page, ui::WebRequest(url), ui::WebViewNavigationType::LinkClicked); };
    };
    for (const auto& url : {there, missing}) {
        const std::size_t refused = page->refusedTapCount();
        tap(url)();
        EXPECT_EQ(page->refusedTapCount(), refused + 1);
        EXPECT_EQ(page->lastRefusedTap().reason.rfind("it is a file outside the bundle", 0), 0u);
    }
    test::expectRefusalsTakeTheSameTime(tap(there), tap(missing));
}

// A controller let go while its page still waits for a script: the page stops, the host hears
// nothing, nothing of the banner stays alive and it asks for nothing more.
TEST_F(AdsTest, LeavingWithARequestInFlight) {
    std::atomic<int> asked{0};
    test::LoopbackHTTPServer server([&](const test::HTTPServerRequest&) {
        ++asked;
        test::HTTPServerReply reply = test::HTTPServerReply::ok("document.title = 'late';");
        reply.delay = 0.5;
        return reply;
    });
    writePage("<p>banner</p><script src='" + server.url("/slow.js") + "'></script>"
              "<script>setInterval(function () { location.href = 'again.html'; }, 10);</script>");
    configure("custom", "pub-1");
    auto host = std::make_shared<Host>();
    auto controller = ads::AdsViewController::create("Detail_View", host);
    std::weak_ptr<ads::CustomAdView> page = controller->customAdView();
    std::weak_ptr<ui::View> slot = controller->view();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return asked.load() == 1; }, 10));
    EXPECT_TRUE(page.lock()->isLoading());
    {
        foundation::LogCapture log;
        controller.reset();
        EXPECT_TRUE(log.contains("XXXX Deallocating AdsViewController XXX"));
    }
    EXPECT_TRUE(page.expired());
    EXPECT_TRUE(slot.expired());
    RunLoop::main().runUntil([] { return false; }, 1.0);
    EXPECT_EQ(host->received, 0);
    EXPECT_EQ(asked.load(), 1);
}

// Torn down by its host, the controller tells nobody anything more, whoever still holds it.
TEST_F(AdsTest, TornDownControllerIsQuiet) {
    configure("custom", "pub-1");
    auto host = std::make_shared<Host>();
    auto controller = ads::AdsViewController::create("Detail_View", host);
    auto page = controller->customAdView();
    controller->tearDown();
    EXPECT_TRUE(controller->view()->subviews().empty());
    EXPECT_FALSE(controller->customAdView());
    EXPECT_FALSE(page->isLoading());
    EXPECT_FALSE(page->superview());
    turns();
    controller->didReceiveAd();
    controller->adRequestSucceeded();
    EXPECT_FALSE(controller->adLoaded());
    EXPECT_EQ(host->received, 0);
    // A tap the page still gets goes nowhere.
    EXPECT_FALSE(page->webViewShouldStartLoadWithRequest(*page, ui::WebRequest("http://127.0.0.1:1/x"),
                                                         ui::WebViewNavigationType::LinkClicked));
    EXPECT_TRUE(opened.empty());
}

// The controller's own store: made only when asked for; a Documents folder that cannot hold it
// gives no context and the log line, and the banner goes on.
TEST_F(AdsTest, TheLazyStore) {
    configure("custom", "pub-1");
    const std::string path = foundation::documentsDirectory() + "/MMAdViewClient.sqlite";
    {
        auto controller = ads::AdsViewController::create("Detail_View", std::make_shared<Host>());
        EXPECT_FALSE(std::filesystem::exists(path));
        auto context = controller->managedObjectContext();
        ASSERT_TRUE(context);
        EXPECT_EQ(controller->managedObjectContext(), context);
        EXPECT_EQ(controller->persistentStoreCoordinator(), context->persistentStoreCoordinator());
        EXPECT_TRUE(controller->managedObjectModel());
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    // Documents is a file: nothing can be made in it.
    auto controller = ads::AdsViewController::create("Detail_View", std::make_shared<Host>());
    const std::string documents = foundation::documentsDirectory();
    std::filesystem::remove_all(documents);
    std::ofstream(documents) << "not a folder";
    foundation::LogCapture log;
    EXPECT_FALSE(controller->managedObjectContext());
    EXPECT_FALSE(controller->persistentStoreCoordinator());
    EXPECT_TRUE(log.contains("Unresolved error")) << log.text();
    ASSERT_TRUE(settle(controller->customAdView()));
    EXPECT_TRUE(controller->adLoaded());
    std::filesystem::remove(documents);
    std::filesystem::create_directories(documents);
}

// The Meridian row against a python3 ad server: the banner's request carries the tag, its page
// shows, each load tells the host, the summary names the banner and its text; torn down, the
// banner asks nothing more.
TEST_F(AdsTest, MeridianBannerShowsItsPage) {
    test::PeerProcess peer({test::python3Path(), test::supportFile("meridian_ad_server.py")});
    ASSERT_TRUE(peer.started());
    const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
    httplib::Client client("127.0.0.1", peer.port());
    ASSERT_TRUE(client.Post("/script", "{\"body\": \"<p>Harbour ferry tickets</p>\"}", "application/json"));
    foundation::UserDefaults::standardUserDefaults()->setObject(foundation::Value(base + "/meridian"),
                                                                meridian::kMeridianAdServerSetting);
    configure("meridian", "apid-9");
    auto host = std::make_shared<ScreenHost>();
    auto controller = ads::AdsViewController::create("Top_Stories", host);
    auto banner = controller->meridianAdView();
    ASSERT_TRUE(banner);
    EXPECT_TRUE(controller->adLoaded());
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return host->received > 0; }, 10));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return banner->ad() && !banner->ad()->webView()->isLoading(); }, 10));
    EXPECT_EQ(controller->summaryLine(),
              "banner: AdsViewController \u203a MMBannerAdView (meridian): \"Harbour ferry tickets\"");
    auto requests = client.Get("/requests");
    ASSERT_TRUE(requests);
    EXPECT_NE(requests->body.find("[\"sdkapid\", \"apid-9\"]"), std::string::npos) << requests->body;
    EXPECT_NE(requests->body.find("[\"adtype\", \"MMBannerAdBottom\"]"), std::string::npos) << requests->body;

    controller->tearDown();
    EXPECT_FALSE(banner->refreshAdTimer());
    EXPECT_FALSE(banner->isRequestInFlight());
    EXPECT_FALSE(banner->delegate());
    EXPECT_FALSE(banner->superview());
}

// Mirabel's row: the ad view of slot type 2 named after the placement, holding the cached HTML
// ad's controller; the rendered page puts the banner in place once; teardown lets the ad go and
// clears the view's delegate.
TEST_F(AdsTest, MirabelShowsTheCachedAdInItsSlot) {
    configure("mirabel", "m-1");
    mirabel::MirabelAnalyticsManager::resetForTesting();
    mirabel::MirabelAdServer::resetForTesting();
    ::setenv("MMCacheLoadDisabled", "YES", 1);
    mirabel::MirabelAnalyticsManager::sharedInstance().initializeWithAppID("m-1", "1.0", nullptr, false);
    ASSERT_TRUE(mirabel::MirabelAdServer::sharedServer());
    auto ad = mirabel::MMCachedAd::initWithDictionary(foundation::Dictionary{
        {"adID", foundation::Value("quay")}, {"adSlotType", foundation::Value(2)},
        {"mainFile", foundation::Value("index.html")}, {"width", foundation::Value(300)},
        {"height", foundation::Value(75)}});
    ASSERT_TRUE(mirabel::MMCachedAdDatabase::sharedInstance()->updateOrInsertCachedAd(*ad));
    const std::string folder = mirabel::MirabelAdServer::cachedAdsFolderPath() + "/quay";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/index.html") << "<html><body><p>Crab at the quay</p></body></html>";

    auto host = std::make_shared<Host>();
    auto controller = ads::AdsViewController::create("Top_Stories", host);
    auto adView = controller->mirabelAdView();
    ASSERT_TRUE(adView);
    EXPECT_EQ(controller->banner().view, adView);
    EXPECT_EQ(adView->adSlotType(), 2);
    EXPECT_EQ(adView->adSlotKey(), std::optional<std::string>("iphone_Top_Stories"));
    EXPECT_EQ(adView->frame(), ui::Rect(0, 0, 300, 75));
    EXPECT_EQ(adView->delegate().get(), static_cast<mirabel::MirabelAdViewDelegate*>(controller.get()));
    auto adVC = adView->adVC();
    ASSERT_TRUE(adVC);
    EXPECT_EQ(adVC->className(), "MMHTMLAdViewController");
    EXPECT_FALSE(controller->adLoaded());
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return controller->adLoaded(); }, 10));
    turns();
    EXPECT_EQ(host->received, 1);
    EXPECT_EQ(controller->summaryLine(),
              "banner: AdsViewController \u203a MirabelAdView \u203a MMHTMLAdViewController (mirabel): \"Crab at the quay\"");

    controller->tearDown();
    EXPECT_FALSE(adView->adVC());
    EXPECT_FALSE(adView->delegate());
    EXPECT_FALSE(adVC->loaded());
    EXPECT_FALSE(adView->superview());
    ::unsetenv("MMCacheLoadDisabled");
    mirabel::MirabelAdServer::resetForTesting();
    mirabel::MirabelAnalyticsManager::resetForTesting();
}

// ClickServe by either name: the Veltro banner asks for the slot named by the tag, runs the
// network's script, shows the ad's content and tells the host; the summary prints the ad's text;
// a click opens the library's browser over the hosting screen.
TEST_F(AdsTest, VeltroRowShowsTheAdAndOpensClicksInItsBrowser) {
    {
        std::lock_guard lock(veltroMutex);
        veltroFiles["/pagead/afma_load_ads.js"] =
            "window.location = 'gmsg:///loadAdURL?src=' + encodeURIComponent('" + veltro.url("/ad.html") +
            "') + '&k=' + window.veltro_afma_request.k;";
        veltroFiles["/ad.html"] = "<html><body><p>Harbour tours daily</p><a id=go href='" + veltro.url("/aclk?ai=1") +
                                  "'>Book</a></body></html>";
        veltroFiles["/aclk?ai=1"] = "<html><body><p>Booking</p></body></html>";
    }
    configure("veltro_textads", "cs-42");
    auto host = std::make_shared<ScreenHost>();
    auto window = std::make_shared<ui::Window>(ui::Rect{0, 0, 320, 480});
    window->makeKeyAndVisible();
    window->setRootViewController(host);
    auto controller = ads::AdsViewController::create("Top_Stories", host);
    host->view()->addSubview(controller->view());
    EXPECT_EQ(controller->summaryLine(), "banner: AdsViewController \u203a VADAdView (veltro_textads): waiting for a banner");
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return host->received == 1; }, 10)) << controller->summaryLine();
    EXPECT_TRUE(controller->adLoaded());
    EXPECT_EQ(controller->summaryLine(),
              "banner: AdsViewController \u203a VADAdView (veltro_textads): \"Harbour tours daily Book\"");
    auto ad = std::dynamic_pointer_cast<veltro::VADAdView>(controller->banner().view);
    ASSERT_TRUE(ad);
    EXPECT_EQ(ad->frame(), ui::Rect(0, 0, 320, 50));
    EXPECT_NE(ad->webView()->html().find("Harbour tours daily"), std::string::npos);

    ASSERT_TRUE(ad->webView()->tapElement("go"));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return host->modalViewController() != nullptr; }, 10));
    auto browser = std::dynamic_pointer_cast<veltro::VADWebsiteViewController>(host->modalViewController());
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->privateObject()->webView()->request().url, veltro.url("/aclk?ai=1"));
    EXPECT_TRUE(ui::Application::sharedApplication().openedURLs().empty());

    // Gone quiet: the browser and the banner leave, and nothing reaches the host any more.
    browser->privateObject()->doneButton()->tap();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return host->modalViewController() == nullptr; }, 10));
    controller->tearDown();
    EXPECT_FALSE(ad->superview());
    turns();
    EXPECT_EQ(host->received, 1);
}

// The Banzo row: the banner asks the loopback ad server with the configured publisher id, shows
// the text ad in the slot and puts the banner in place once; the host is the screen Banzo
// presents from.
TEST_F(AdsTest, BanzoBannerInPlace) {
    // A text short enough to leave room for the line under it.
    banzoServer.setAd(foundation::replacingOccurrences(banzoServer.fixture("text_ad.json"),
                                                       "Harbour tide tables, free for a week", "Tide tables"));
    configure("banzo", "pub-harbour-7");
    auto screen = std::make_shared<ScreenHost>();
    auto controller = ads::AdsViewController::create("Top_Stories", std::weak_ptr<ads::AdsViewControllerDelegate>(screen));
    auto banner = controller->banzoView();
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->superview(), controller->view());
    EXPECT_EQ(banner->delegate(), controller->banzoDelegate());
    EXPECT_EQ(controller->summaryLine(), "banner: AdsViewController \u203a BanzoView (banzo): waiting for a banner");
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return screen->received > 0; }, 15));
    turns();
    EXPECT_EQ(screen->received, 1);
    EXPECT_TRUE(controller->adLoaded());

    auto requests = banzoServer.requests("/ad_source.php");
    ASSERT_EQ(requests.size(), 1u);
    auto query = banzo_test::parseQuery(requests[0].target.substr(requests[0].target.find('?') + 1));
    EXPECT_EQ(query["s"], std::vector<std::string>{"pub-harbour-7"});

    // The ad's view sits in the banner, drawing the text ad.
    std::shared_ptr<banzo::BanzoOldSchoolSingleAdView> shown;
    for (auto& subview : banner->subviews())
        if (subview->tag() == 1) shown = std::dynamic_pointer_cast<banzo::BanzoOldSchoolSingleAdView>(subview);
    ASSERT_TRUE(shown);
    ASSERT_TRUE(shown->ad());
    EXPECT_EQ(controller->summaryLine(),
              "banner: AdsViewController \u203a BanzoView \u203a BanzoOldSchoolSingleAdView (banzo): "
              "\"Tide tables\" \"Ads by Banzo\"");
    EXPECT_NE(controller->view()->treeText().find("BanzoOldSchoolSingleAdView"), std::string::npos)
        << controller->view()->treeText();

    // Leaving clears Banzo's delegate and takes the banner out of the slot.
    controller->tearDown();
    EXPECT_FALSE(banner->delegate());
    EXPECT_FALSE(banner->superview());
    EXPECT_FALSE(controller->banzoView());
}

// The demo's recorded flex ad in the Banzo row: the summary names the flex container and each
// tagged view under it with its class, depth first (the paged area's pages included).
TEST_F(AdsTest, BanzoFlexBannerNamesItsTaggedViews) {
    const std::string demo = std::string(QUILLAN_SOURCE_DIR) + "/demo/ads/banzo-flex/";
    banzoServer.setAd(foundation::replacingOccurrences(banzo_test::readFile(demo + "ad_source.php"), "@BASE@",
                                                       banzoServer.base()));
    const std::string element = banzo_test::readFile(demo + "flex-element.html");
    banzoServer.route("/flex-element.html", [element](const test::HTTPServerRequest&) {
        return test::HTTPServerReply::ok(element, {{"Content-Type", "text/html"}});
    });
    configure("banzo", "pub-harbour-7");
    auto screen = std::make_shared<ScreenHost>();
    auto controller = ads::AdsViewController::create("Top_Stories", std::weak_ptr<ads::AdsViewControllerDelegate>(screen));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return screen->received > 0; }, 15)) << controller->summaryLine();
    turns();
    EXPECT_EQ(controller->summaryLine(),
              "banner: AdsViewController \u203a BanzoView \u203a BanzoFlexAdContainerView (banzo): [background "
              "BanzoGradientView, tile BanzoImageView, headline BanzoLabelView, page-one BanzoLabelView, page-two "
              "BanzoLabelView, element BanzoFlexWebView]");
    controller->tearDown();
}

// An ad server that answers no ad (an error status, or no JSON): a diagnostic line, the slot
// keeps its empty banner, the host hears nothing and adLoaded stays NO.
TEST_F(AdsTest, BanzoWithoutAnAd) {
    struct Case {
        std::string body;
        int status;
        const char* why;
    } cases[] = {{"", 500, "could not get an ad from Banzo's ad server: the server answered 500"},
                 {"<html>not an ad</html>", 200,
                  "Banzo's ad server sent no ad (its answer is no JSON object with an ad in it)"}};
    configure("banzo", "pub-harbour-7");
    for (const auto& c : cases) {
        banzoServer.setAd(c.body, c.status);
        auto screen = std::make_shared<ScreenHost>();
        foundation::LogCapture log;
        auto controller =
            ads::AdsViewController::create("Detail_View", std::weak_ptr<ads::AdsViewControllerDelegate>(screen));
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return log.contains("Banzo did not receive an ad"); }, 15))
            << c.status << "\n" << log.text();
        turns();
        EXPECT_FALSE(controller->adLoaded());
        EXPECT_EQ(screen->received, 0);
        EXPECT_EQ(controller->banzoView()->superview(), controller->view());
        EXPECT_EQ(controller->summaryLine(), std::string("banner: AdsViewController \u203a BanzoView (banzo): no banner: ") + c.why);
    }
}

// A controller dropped while its first ad is on its way: the ad arrives to nobody.
TEST_F(AdsTest, BanzoControllerGoneBeforeTheAd) {
    banzoServer.setAdFixture("text_ad.json");
    configure("banzo", "pub-harbour-7");
    auto screen = std::make_shared<ScreenHost>();
    auto controller = ads::AdsViewController::create("Detail_View", std::weak_ptr<ads::AdsViewControllerDelegate>(screen));
    std::weak_ptr<banzo::BanzoView> banner = controller->banzoView();
    controller.reset();
    RunLoop::main().runUntil([] { return foundation::backgroundWorkCount() == 0 &&
                   banzo::BanzoURLDownload::backgroundDownloadCount() == 0; }, 15);
    turns(20);
    EXPECT_EQ(screen->received, 0);
    EXPECT_TRUE(banner.expired());
}

// Whatever a banner's ad does, every connection it starts counts in the banner's group, whichever
// code makes it: the ad's requests and pages, a script its page names, a page it sends itself to,
// the sounds it loads, and the landing page of a link its script clicks (in the network's browser).
TEST_F(AdsTest, EveryConnectionABannerStartsCountsInTheBannersGroup) {
    const std::string base = veltro.url("");
    {
        std::lock_guard lock(veltroMutex);
        veltroFiles["/pagead/afma_load_ads.js"] =
            "window.location = 'gmsg:///loadAdURL?src=' + encodeURIComponent('" + veltro.url("/ad.html") + "');";
        veltroFiles["/ad.html"] =
            "<p>Harbour tours</p><a id=go href='" + base + "/aclk?ai=1'>Book</a><script src='" + base +
            "/late.js'></script><script>var n = 0; function load() { location = 'callback:///loadAudio;id=s' + (n++) +"
            " ';url=' + encodeURIComponent('" + base + "/sound.wav?' + n); } load(); setTimeout(load, 50);"
            " setTimeout(function () { document.getElementById('go').click(); }, 100);</script>";
        veltroFiles["/late.js"] = "var late = 1;";
        veltroFiles["/sound.wav?1"] = veltroFiles["/sound.wav?2"] = "not a sound";
        veltroFiles["/aclk?ai=1"] = "<p>Booking</p><script src='" + base + "/late.js'></script>";
        veltroFiles["/moved.html"] = "<p>Moved</p>";
    }
    struct Case {
        const char* adType;
        const char* page; // the custom banner's
        std::vector<std::string> fetched;
    } cases[] = {
        {"veltro_textads", "",
         {"/pagead/afma_load_ads.js", "/ad.html", "/late.js", "/sound.wav?1", "/sound.wav?2", "/aclk?ai=1"}},
        {"custom", "<p>Crab</p><script src='{base}/late.js'></script><script>setTimeout(function () { location = "
                   "'{base}/moved.html'; }, 50);</script>",
         {"/late.js", "/moved.html"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adType);
        std::string page = c.page;
        for (std::size_t at; (at = page.find("{base}")) != std::string::npos;) page.replace(at, 6, base);
        writePage(page);
        configure(c.adType, "cs-42");
        std::mutex startedMutex;
        std::vector<std::pair<std::string, const network::LoadGroup*>> started;
        network::URLConnection::setStartObserverForTesting([&](const network::URLConnection& connection) {
            if (connection.originalRequest().networkServiceType() == network::URLRequestNetworkServiceType::Background)
                return;
            std::lock_guard lock(startedMutex);
            started.emplace_back(connection.originalRequest().url().absoluteString(), connection.loadGroup().get());
        });
        auto host = std::make_shared<ScreenHost>();
        auto window = std::make_shared<ui::Window>(ui::Rect{0, 0, 320, 480});
        window->makeKeyAndVisible();
        window->setRootViewController(host);
        auto controller = ads::AdsViewController::create("Top_Stories", host);
        host->view()->addSubview(controller->view());
        auto fetchedAll = [&] {
            std::lock_guard lock(startedMutex);
            for (const auto& path : c.fetched)
                if (std::none_of(started.begin(), started.end(), [&](const auto& s) { return s.first == base + path; }))
                    return false;
            return true;
        };
        EXPECT_TRUE(RunLoop::main().runUntil(fetchedAll, 10));
        turns(20);
        network::URLConnection::setStartObserverForTesting(nullptr);
        EXPECT_GE(started.size(), c.fetched.size());
        for (const auto& [url, group] : started) EXPECT_EQ(group, controller->loadGroup().get()) << url;
        controller->tearDown();
        if (host->modalViewController()) host->dismissModalViewControllerAnimated(false);
        turns();
    }
}
