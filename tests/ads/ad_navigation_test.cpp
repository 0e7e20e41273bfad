// Ad pages from the network never reach a local file: every ad web view (the Meridian banner and
// its landing-page overlay, the Veltro ad view and its browser, the custom banner and its panel)
// refuses a script's, a link's and a redirect's navigation to "file:", and nothing an ad opens
// (an overlay, the browser, the panel, the system) is opened on one. Each ad runs as it does in
// the app, against one loopback server playing the networks.
#include "platform/foundation/Date.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/network/URLConnection.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/ui/web/Page.h"
#include "src/ads/CustomAdView.h"
#include "src/ads/banzo/BanzoFlexWebView.h"
#include "src/ads/banzo/BanzoWebView.h"
#include "src/ads/meridian/MMAd.h"
#include "src/ads/meridian/MMOverlayView.h"
#include "src/ads/meridian/MeridianAdView.h"
#include "src/ads/veltro/VADAdView.h"
#include "src/ads/veltro/VADAdViewController.h"
#include "src/ads/veltro/VADSettings.h"
#include "src/ads/veltro/VADWebsiteViewController.h"
#include "tests/support/LoopbackHTTPServer.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace quillan;
using foundation::RunLoop;

namespace {

constexpr const char* kSecret = "file:///etc/passwd";

struct MeridianHost : meridian::MMAdDelegate {};

struct VeltroHost : veltro::VADAdViewControllerDelegate {
    int finished = 0;
    int action = 1;
    std::shared_ptr<ui::ViewController> presenter;
    void adControllerDidFinishLoading(veltro::VADAdViewController&) override { ++finished; }
    std::optional<int> adControllerActionModelForAdClick(veltro::VADAdViewController&) override { return action; }
    std::shared_ptr<ui::ViewController> viewControllerForModalPresentation(veltro::VADAdViewController&) override {
        return presenter;
    }
};

// One ad web view, ready: the page it shows, what else it has opened ("" nothing), and how its
// ad would open something on a file (the "opened" column).
struct AdPage {
    std::shared_ptr<ui::WebView> page;
    std::function<std::string()> opened;
    std::function<void()> openOnAFile;
    std::shared_ptr<void> keep;
};

class AdNavigationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui::Application::sharedApplication().reset();
        window = std::make_shared<ui::Window>(ui::Rect{0, 0, 320, 480});
        window->makeKeyAndVisible();
        screen = std::make_shared<ui::ViewController>();
        window->setRootViewController(screen);
        ads::setSlidingPanelOpener([this](const ui::WebRequest& request) { panel.push_back(request.url); });
        auto defaults = foundation::UserDefaults::standardUserDefaults();
        defaults->setString(server.url("/mm"), meridian::kMeridianAdServerSetting);
        for (const char* key : {veltro::kVADAdServerSetting, veltro::kVADScriptServerSetting, veltro::kVADWebServerSetting})
            defaults->setString(server.url(""), key);
        defaults->setString("127.0.0.1", veltro::kVADReachabilityHostSetting);
    }
    void TearDown() override {
        foundation::Clock::useReal();
        ads::setSlidingPanelOpener(nullptr);
        ui::Application::sharedApplication().reset();
    }

    test::HTTPServerReply answer(const test::HTTPServerRequest& request) {
        const std::string path = request.target.substr(0, request.target.find('?'));
        if (path == "/mm/getAd.php5") {
            std::lock_guard lock(mutex);
            return test::HTTPServerReply::ok(meridianPage);
        }
        if (path == "/landing") return test::HTTPServerReply::ok("<html><body><p>Landing</p></body></html>");
        if (path == "/pagead/afma_load_ads.js")
            return test::HTTPServerReply::ok("window.location = 'gmsg:///loadAdURL?src=' + encodeURIComponent('" +
                                             server.url("/ad.html") + "');");
        if (path == "/ad.html")
            return test::HTTPServerReply::ok("<html><body><p>Harbour tours</p><a id=go href='" +
                                             server.url("/aclk?ai=1") + "'>Book</a></body></html>");
        if (path == "/aclk") return test::HTTPServerReply::ok("<html><body><p>Booking</p></body></html>");
        return test::HTTPServerReply::status_(404, "Not Found");
    }

    static bool pumpUntil(const std::function<bool()>& condition) { return RunLoop::main().runUntil(condition, 10); }
    static void turns() { RunLoop::main().runUntil([] { return false; }, 0.05); }
    static std::string systemOpened() {
        std::string out;
        for (const auto& url : ui::Application::sharedApplication().openedURLs()) out += "system " + url + " ";
        return out;
    }

    void serveMeridian(const std::string& page) {
        std::lock_guard lock(mutex);
        meridianPage = page;
    }
    // A Meridian banner in the window showing its page; nullptr when it did not come.
    std::shared_ptr<meridian::MMGenericAdView> meridianBanner() {
        auto view = std::static_pointer_cast<meridian::MMGenericAdView>(
            meridian::MeridianAdView::adWithFrame({0, 0, 320, 50}, 2, "apid-1", meridianHost));
        window->addSubview(view);
        if (!pumpUntil([&] { return view->ad() && view->ad()->webView() && !view->ad()->webView()->isLoading(); }))
            return nullptr;
        return view;
    }

    AdPage meridianBannerPage() {
        serveMeridian("<p>Ferries</p><a id=go href='" + server.url("/landing") +
                      "'>Go</a><script>var target = ''; function shouldOpen() { return target; }</script>");
        auto view = meridianBanner();
        if (!view) return {};
        auto page = view->ad()->webView();
        return {page, [view] { return view->overlayView() ? std::string("overlay ") + systemOpened() : systemOpened(); },
                [this, view] {
                    // The next ad asks, once loaded, to be opened on a file.
                    serveMeridian("<p>Ferries</p><script>function shouldOpen() { return '" + std::string(kSecret) +
                                  "'; }</script>");
                    auto before = view->ad();
                    view->refreshAd();
                    pumpUntil([&] { return view->ad() != before && !view->ad()->webView()->isLoading(); });
                    turns();
                },
                view};
    }

    AdPage meridianOverlayPage() {
        serveMeridian("<p>Ferries</p><a id=go href='" + server.url("/landing") + "'>Go</a>");
        auto view = meridianBanner();
        if (!view || !view->ad()->webView()->tapElement("go")) return {};
        if (!pumpUntil([&] { return view->overlayView() && !view->overlayView()->webView()->isLoading(); })) return {};
        auto overlay = view->overlayView();
        return {overlay->webView(),
                [view, overlay] {
                    return (view->overlayView() == overlay ? std::string() : std::string("overlay closed ")) +
                           systemOpened();
                },
                [overlay] {
                    // A map or store address of another scheme is not handed to the system.
                    overlay->webView()->tapLink(std::string("file:///") + meridian::kMeridianMapServiceHost + "/etc/passwd");
                    overlay->webView()->tapLink(std::string("file:///") + meridian::kMeridianStoreHost + "/etc/passwd");
                },
                view};
    }

    // A Veltro ClickServe banner over the screen, its content shown.
    std::shared_ptr<veltro::VADAdViewController> veltroBanner() {
        veltroHost->presenter = screen;
        auto controller = veltro::VADAdViewController::initWithDelegate(veltroHost);
        screen->view()->addSubview(controller->view());
        controller->loadVeltroAd({{"k", foundation::Value("slot")}});
        auto page = controller->adView()->webView();
        if (!pumpUntil([&] {
                return veltroHost->finished > 0 && !page->isLoading() && page->request().url == server.url("/ad.html");
            }))
            return nullptr;
        return controller;
    }

    AdPage veltroAdPage() {
        auto controller = veltroBanner();
        if (!controller) return {};
        return {controller->adView()->webView(),
                [this] { return (screen->modalViewController() ? std::string("browser ") : std::string()) + systemOpened(); },
                [this, controller] {
                    // A click the system would open.
                    veltroHost->action = 0;
                    controller->adView()->webView()->tapLink(std::string(kSecret) + ".mp3");
                    veltroHost->action = 1;
                },
                controller};
    }

    AdPage veltroBrowserPage() {
        auto controller = veltroBanner();
        if (!controller || !controller->adView()->webView()->tapElement("go")) return {};
        if (!pumpUntil([&] { return screen->modalViewController() != nullptr; })) return {};
        auto browser = std::dynamic_pointer_cast<veltro::VADWebsiteViewController>(screen->modalViewController());
        if (!browser) return {};
        auto page = browser->privateObject()->webView();
        pumpUntil([&] { return !page->isLoading(); });
        return {page, [] { return systemOpened(); }, [browser] { browser->loadURL(ui::WebRequest(kSecret)); },
                controller};
    }

    AdPage customPage() {
        std::ofstream(sandbox.bundle() + "/custom_ad_tag.html")
            << "<p>Fresh crab</p><a id=go href='" << server.url("/landing") << "'>Go</a>";
        auto view = ads::CustomAdView::create({0, 0, 320, 50}, {});
        window->addSubview(view);
        if (!view->loadBundlePage() || !pumpUntil([&] { return !view->isLoading(); })) return {};
        return {view,
                [this] {
                    std::string out;
                    for (const auto& url : panel) out += "panel " + url + " ";
                    return out + systemOpened();
                },
                [view] { view->submitForm(ui::WebRequest(kSecret)); }, view};
    }

    struct Row {
        const char* name;
        std::function<AdPage()> make;
    };
    std::vector<Row> rows() {
        return {{"Meridian banner", [this] { return meridianBannerPage(); }},
                {"Meridian overlay", [this] { return meridianOverlayPage(); }},
                {"Veltro ad view", [this] { return veltroAdPage(); }},
                {"Veltro browser", [this] { return veltroBrowserPage(); }},
                {"custom banner", [this] { return customPage(); }}};
    }

    test::Sandbox sandbox{"ad-navigation"};
    test::LoopbackHTTPServer server{[this](const test::HTTPServerRequest& request) { return answer(request); }};
    std::mutex mutex;
    std::string meridianPage;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ui::ViewController> screen;
    std::shared_ptr<MeridianHost> meridianHost = std::make_shared<MeridianHost>();
    std::shared_ptr<VeltroHost> veltroHost = std::make_shared<VeltroHost>();
    std::vector<std::string> panel;
};

} // namespace

TEST_F(AdNavigationTest, NoAdPageReachesAFile) {
    const char* kinds[] = {"script", "link", "redirect", "opened"};
    for (const auto& row : rows()) {
        for (const char* kind : kinds) {
            SCOPED_TRACE(std::string(row.name) + " \u00d7 " + kind);
            ui::Application::sharedApplication().reset();
            panel.clear();
            AdPage ad = row.make();
            ASSERT_TRUE(ad.page);
            const std::string shown = ad.page->request().url;
            const std::string kind_ = kind;
            bool loaded = false;
            if (kind_ == "script") loaded = ad.page->navigateFromScript(kSecret);
            else if (kind_ == "link") loaded = ad.page->tapLink(kSecret);
            else if (kind_ == "redirect") loaded = ad.page->redirect(kSecret);
            else ad.openOnAFile();
            turns();
            EXPECT_FALSE(loaded);
            EXPECT_EQ(ad.opened(), "");
            EXPECT_NE(ad.page->request().url.rfind("file:///etc", 0), 0u) << ad.page->request().url;
            if (kind_ != "opened") {
                EXPECT_EQ(ad.page->request().url, shown);
            }
        }
    }
}

// What the ads may still do: web pages load and open, a Veltro call goes to the system, and the
// custom page moves among the bundle's own files.
TEST_F(AdNavigationTest, WebPagesCallsAndTheBundlesOwnFilesStillWork) {
    auto meridian = meridianBannerPage();
    ASSERT_TRUE(meridian.page);
    EXPECT_TRUE(meridian.page->navigateFromScript(server.url("/landing")));

    auto veltro = veltroAdPage();
    ASSERT_TRUE(veltro.page);
    EXPECT_FALSE(veltro.page->tapLink("tel:5551234"));
    EXPECT_EQ(systemOpened(), "system tel:5551234 ");

    std::ofstream(sandbox.bundle() + "/second.html") << "<p>second</p>";
    auto custom = customPage();
    ASSERT_TRUE(custom.page);
    const std::string second = foundation::URL::fileURLWithPath(sandbox.bundle() + "/second.html").absoluteString();
    EXPECT_TRUE(custom.page->navigateFromScript(second));
    EXPECT_FALSE(custom.page->tapLink(server.url("/landing")));
    EXPECT_EQ(panel, std::vector<std::string>{server.url("/landing")});
}

// Wherever an ad page goes, the app waits for it only briefly: a host that trickles a byte now and
// then counts among the loads the app waits for during the brief interval alone, and the load fails
// at the ad requests' deadline however steadily it sends (the virtual clock moves; the bytes come
// in real time). Banzo's web view (its landing pages, canvases and flex elements) goes the same way.
TEST_F(AdNavigationTest, AnAdPageIsWaitedForOnlyBriefly) {
    test::HTTPServerReply trickle = test::HTTPServerReply::ok(std::string(100000, 't'), {{"Content-Type", "text/html"}});
    trickle.trickle = 0.05;
    test::LoopbackHTTPServer slow([&](const test::HTTPServerRequest&) { return trickle; });
    auto banzoPage = [this](std::shared_ptr<ui::WebView> page) -> AdPage {
        page->loadHTMLString("<p>Ferry times</p>", server.url("/ad.html"));
        if (!pumpUntil([&] { return !page->isLoading(); })) return {};
        return {page, [] { return std::string(); }, [] {}, page};
    };
    auto all = rows();
    all.push_back({"Banzo web view", [&] { return banzoPage(banzo::BanzoWebView::create({0, 0, 320, 50})); }});
    all.push_back({"Banzo flex element", [&] { return banzoPage(banzo::BanzoFlexWebView::create({0, 0, 80, 40})); }});
    for (const auto& row : all) {
        SCOPED_TRACE(row.name);
        AdPage ad = row.make();
        ASSERT_TRUE(ad.page);
        foundation::Clock::useVirtual(foundation::Clock::now());
        const int asked = slow.requestCount();
        const std::size_t before = network::URLConnection::loadingCount();
        EXPECT_TRUE(ad.page->navigateFromScript(slow.url("/landing")));
        ASSERT_TRUE(pumpUntil([&] { return slow.requestCount() > asked; }));
        EXPECT_EQ(network::URLConnection::loadingCount(), before + 1);
        foundation::Clock::advance(network::URLConnection::kBriefLoadingCountInterval + 0.1);
        turns();
        EXPECT_EQ(network::URLConnection::loadingCount(), before);
        EXPECT_TRUE(ad.page->isLoading());
        foundation::Clock::advance(30);
        EXPECT_TRUE(pumpUntil([&] { return !ad.page->isLoading(); }));
        foundation::Clock::useReal();
    }
}

// A page that asks again and again for what its ad refuses is told of it within its own log
// allowance: the lines about the refusals take the allowance its web view's pages share, and the
// rest are dropped, said once.
TEST_F(AdNavigationTest, RefusedNavigationsAreLoggedWithinThePagesAllowance) {
    ui::web::PageLimits limits;
    limits.logBurst = 5;
    limits.logLinesPerSecond = 0.001;
    ui::WebView::setPageLimits(limits);
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        ui::Application::sharedApplication().reset();
        AdPage ad = row.make();
        ASSERT_TRUE(ad.page);
        foundation::LogCapture log;
        for (int i = 0; i < 50; ++i) ad.page->navigateFromScript(std::string(kSecret) + "?" + std::to_string(i));
        turns();
        const std::string text = log.text();
        std::size_t refusals = 0;
        for (std::size_t at = text.find("/etc/passwd?"); at != std::string::npos; at = text.find("/etc/passwd?", at + 1))
            ++refusals;
        EXPECT_GE(refusals, 1u) << text;
        EXPECT_LE(refusals, static_cast<std::size_t>(limits.logBurst)) << text;
    }
    ui::WebView::setPageLimits(ui::web::PageLimits{});
}
