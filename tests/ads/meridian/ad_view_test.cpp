#include "tests/ads/meridian/meridian_fixture.h"

#include "platform/ui/web/PageGate.h"

#include <chrono>
#include <regex>

using namespace meridian_test;
using meridian::MMGenericAdView;

namespace {

class AdViewTest : public MeridianTest {
protected:
    void writeInfo(const foundation::Dictionary& info) {
        ASSERT_TRUE(foundation::PropertyList::writeFile(foundation::Value(info), sandbox.bundle() + "/Info.plist"));
        foundation::resetBundleCaches();
    }
    // A banner in the window showing the served page (whose link "go" leads to `link`), tapped:
    // its overlay shows the landing page (whose script is given).
    std::shared_ptr<MMGenericAdView> tappedBanner(const std::string& bannerScript, const std::string& link,
                                                  const std::string& landingScript) {
        script("{\"body\": " + quoted("<script>" + bannerScript + "</script><a id=go href='" + link + "'>Go</a>") +
               ", \"landing\": " + quoted("<script>" + landingScript + "</script><p>Landing</p>") + "}");
        window->addSubview(makeView());
        auto view = std::static_pointer_cast<MMGenericAdView>(window->subviews().back());
        EXPECT_TRUE(shown(view));
        EXPECT_TRUE(view->webView()->tapElement("go"));
        EXPECT_TRUE(pumpUntil([&] { return view->overlayView() && !view->overlayView()->webView()->isLoading(); }));
        return view;
    }
    static std::vector<std::string> keys(const Request& request) {
        std::vector<std::string> out;
        for (const auto& [key, value] : request.query) out.push_back(key);
        return out;
    }
    std::shared_ptr<ui::Window> window;
};

} // namespace

TEST_F(AdViewTest, TheFactoryWantsADelegate) {
    try {
        meridian::MeridianAdView::adWithFrame({0, 0, 320, 50}, 2, "a", std::weak_ptr<meridian::MMAdDelegate>());
        FAIL() << "no exception";
    } catch (const foundation::Exception& e) {
        EXPECT_EQ(e.name(), "Invalid delegate");
        EXPECT_EQ(e.reason(), "delegate must not be nil");
    }
    EXPECT_EQ(meridian::MeridianAdView::version(), "3.5.8-10.7.1.i");
}

// The request each type sends, decoded by the server, and the URL as written to the log.
TEST_F(AdViewTest, TheRequestUrlPerType) {
    servePage("<p>ad</p>");
    struct Case {
        int type;
        const char* kind;
        const char* adtype;
        const char* width;
        const char* height;
    };
    const Case cases[] = {
        {1, "Banner", "MMBannerAdTop", "320", "50"},         {2, "Banner", "MMBannerAdBottom", "320", "50"},
        {3, "Banner", "MMBannerAdRectangle", "320", "50"},   {4, "Intersticial", "MMFullScreenAdLaunch", "0", "0"},
        {5, "Intersticial", "MMFullScreenAdTransition", "0", "0"}, {9, "Banner", "MMBannerAdTop", "320", "50"},
    };
    // The device's identifier, read once per process.
    const std::regex identifierShape("[0-9a-f]{40}");
    std::string identifier;
    for (const auto& c : cases) {
        post("/reset", "{}");
        servePage("<p>ad</p>");
        foundation::LogCapture log;
        auto view = makeView(c.type, "apid-7");
        ASSERT_TRUE(settled(view)) << c.type;
        EXPECT_EQ(c.kind == std::string("Banner"), std::dynamic_pointer_cast<meridian::MMBannerAdView>(view) != nullptr);
        auto sent = adRequests();
        ASSERT_EQ(sent.size(), 1u) << c.type;
        EXPECT_EQ(sent[0].path, "/mm/getAd.php5");
        EXPECT_EQ(keys(sent[0]), (std::vector<std::string>{"sdkapid", "auid", "mmisdk", "ua", "adtype", "hswd", "hsht",
                                                           "accelerometer"}));
        EXPECT_EQ(sent[0].value("sdkapid"), "apid-7");
        EXPECT_TRUE(std::regex_match(sent[0].value("auid"), identifierShape));
        if (identifier.empty()) identifier = sent[0].value("auid");
        EXPECT_EQ(sent[0].value("auid"), identifier);
        EXPECT_EQ(sent[0].value("mmisdk"), "3.5.8-10.7.1.i");
        EXPECT_EQ(sent[0].value("ua"), "Handheld 4.0");
        EXPECT_EQ(sent[0].value("adtype"), c.adtype) << c.type;
        EXPECT_EQ(sent[0].value("hswd"), c.width) << c.type;
        EXPECT_EQ(sent[0].value("hsht"), c.height) << c.type;
        EXPECT_EQ(sent[0].value("accelerometer"), "true");
        if (c.type == 2) {
            EXPECT_TRUE(log.contains("AD URL: " + base() + "/mm/getAd.php5?sdkapid=apid-7&auid=" + identifier +
                                     "&mmisdk=3.5.8-10.7.1.i&ua=Handheld%204.0&adtype=MMBannerAdBottom&hswd=320&hsht=50"
                                     "&accelerometer=true"))
                << log.text();
        }
    }
}

// Extra parameters right behind the user agent, each key and value escaped on its own, reserved
// keys dropped; test mode before the accelerometer; no motion when the delegate says so.
TEST_F(AdViewTest, RequestDataTestModeAndAccelerometer) {
    servePage("<p>ad</p>");
    foundation::Dictionary data;
    data.set("zip", "10 & 20");
    data.set("mode", "live");
    data.set("k=v", "a=b+c#d%e");
    data.set("adtype", "x");
    recorder->data = data;
    recorder->test = true;
    recorder->accelerometer = false;
    auto view = makeView(2, "ap&id=1");
    ASSERT_TRUE(settled(view));
    auto sent = adRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(keys(sent[0]), (std::vector<std::string>{"sdkapid", "auid", "mmisdk", "ua", "zip", "k=v", "adtype", "hswd",
                                                       "hsht", "mode", "accelerometer"}));
    EXPECT_EQ(sent[0].value("sdkapid"), "ap&id=1");
    EXPECT_EQ(sent[0].value("zip"), "10 & 20");
    EXPECT_EQ(sent[0].value("k=v"), "a=b+c#d%e");
    EXPECT_EQ(sent[0].value("adtype"), "MMBannerAdBottom");
    EXPECT_EQ(sent[0].value("mode"), "inapptest");
    EXPECT_EQ(sent[0].value("accelerometer"), "false");
}

TEST_F(AdViewTest, TheApidFallsBackToInfoThenDefault) {
    servePage("<p>ad</p>");
    auto none = makeView(2, std::nullopt);
    EXPECT_EQ(none->apid(), "357");
    writeInfo(foundation::Dictionary{{"APID", foundation::Value("info-apid")}});
    auto fromInfo = makeView(2, std::nullopt);
    EXPECT_EQ(fromInfo->apid(), "info-apid");
    fromInfo->setApid(std::nullopt);
    EXPECT_EQ(fromInfo->apid(), "info-apid");
    fromInfo->setApid("given");
    EXPECT_EQ(fromInfo->apid(), "given");
    ASSERT_TRUE(settled(none));
    ASSERT_TRUE(settled(fromInfo));
}

// What each kind of response makes: an ad, a failure, the refresh timer restarted.
TEST_F(AdViewTest, ResponseHeaders) {
    struct Case {
        const char* label;
        std::string script;
        bool ad;
        int failed;
        std::string transition;
    };
    const std::string page = quoted("<p id=text>Ferry</p>");
    const Case cases[] = {
        {"refresh", "{\"body\": " + page + ", \"refresh\": \"30\"}", true, 0, ""},
        {"transition only", "{\"body\": " + page + ", \"length\": false, \"transition\": \"FlipLeft\"}", true, 0, "FlipLeft"},
        {"neither", "{\"body\": " + page + ", \"length\": false}", false, 1, ""},
        {"500", "{\"body\": " + page + ", \"status\": 500}", false, 1, ""},
        {"empty", "{\"body\": \"\", \"length\": false, \"transition\": \"CurlUp\"}", false, 1, "CurlUp"},
    };
    for (const auto& c : cases) {
        script(c.script);
        recorder = std::make_shared<Recorder>();
        auto view = makeView();
        auto firstTimer = view->refreshAdTimer();
        ASSERT_TRUE(settled(view)) << c.label;
        turns();
        EXPECT_EQ(view->ad() != nullptr, c.ad) << c.label;
        EXPECT_EQ(recorder->failed, c.failed) << c.label;
        EXPECT_EQ(view->XTransition(), c.transition) << c.label;
        // X-MM-Refresh starts the timer anew (same interval).
        EXPECT_EQ(view->refreshAdTimer() != firstTimer, std::string(c.label) == "refresh") << c.label;
        EXPECT_EQ(view->refreshAdTimer()->interval(), 60) << c.label;
        if (c.ad) {
            ASSERT_TRUE(shown(view)) << c.label;
            EXPECT_EQ(view->ad()->webView()->pageText(), "Ferry") << c.label;
            EXPECT_GE(recorder->succeeded, 1) << c.label;
        }
    }
}

// A page that comes in pieces, cut inside a character, is made into one ad, whole.
TEST_F(AdViewTest, APageInPiecesShowsOnceWhole) {
    const std::string page = "<p id=text>Caf\xC3\xA9 on the quay</p>";
    const std::size_t cut = page.find('\xC3') + 1;
    script("{\"body\": " + quoted(page) + ", \"split\": [5, " + std::to_string(cut) + "]}");
    auto view = makeView();
    ASSERT_TRUE(shown(view));
    auto shownIn = view->webView();
    ASSERT_EQ(shownIn->loadedHTML().size(), 1u);
    EXPECT_EQ(shownIn->loadedHTML()[0], meridian::kMMAdStylePrefix + page);
    EXPECT_EQ(shownIn->pageText(), "Caf\xC3\xA9 on the quay");
    EXPECT_TRUE(view->transitionWebView()->loadedHTML().empty());
    // The crossfade: the incoming web view came in over the page's transition time.
    bool crossfaded = false;
    for (const auto& record : ui::View::committedAnimations()) crossfaded |= record.name == "MMCrossfade" && record.duration == 2.0;
    EXPECT_TRUE(crossfaded);
    EXPECT_EQ(shownIn->alpha(), 1);
    EXPECT_EQ(view->transitionWebView()->alpha(), 0);
}

// The banner's two web views take turns showing its ads: their pages take one share of the main
// thread, and another banner's take their own.
TEST_F(AdViewTest, TheBannersTwoWebViewsShareOneBudget) {
    auto view = makeView();
    auto other = makeView();
    EXPECT_EQ(view->webView()->pageBudget(), view->transitionWebView()->pageBudget());
    EXPECT_NE(other->webView()->pageBudget(), view->webView()->pageBudget());
}

// A remote ad that takes what it can of the main thread, and reloads itself with its next page
// already on its way each time it is stopped: a meter page of the app's beside it keeps at least
// 80% of its ticks after the first window, on the real clock.
TEST_F(AdViewTest, ASelfReloadingAdLeavesAMeterPageItsTicks) {
    foundation::Clock::useReal();
    ui::web::PageLimits limits;
    limits.busyWindow = 2;
    ui::WebView::setPageLimits(limits);
    struct Restore {
        ~Restore() { ui::WebView::setPageLimits(ui::web::PageLimits{}); }
    } restore;
    foundation::LogCapture log;
    auto meter = std::make_shared<ui::WebView>(ui::Rect(0, 0, 320, 460));
    meter->loadHTMLString("<script>var ticks = 0; setInterval(function () { ticks++; }, 100);</script>", "");
    ASSERT_TRUE(pumpUntil([&] { return !meter->isLoading(); }));
    const auto began = std::chrono::steady_clock::now();
    servePage("<p>Ferry</p><script>function spin(ms) { var t = Date.now(); while (Date.now() - t < ms) {} }"
              "setTimeout(function () { location.reload(); setTimeout(function () { spin(400); }, 0); }, 0);</script>");
    auto view = makeView();
    ASSERT_TRUE(pumpUntil([&] { return view->ad() && view->ad()->webView() && log.contains("the page was stopped"); }))
        << log.text();
    auto since = [](std::chrono::steady_clock::time_point from) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    };
    turns();
    RunLoop::main().runUntil([] { return false; }, limits.busyWindow - since(began));
    const int before = std::stoi(meter->stringByEvaluatingJavaScriptFromString("ticks"));
    const auto measured = std::chrono::steady_clock::now();
    RunLoop::main().runUntil([] { return false; }, 4);
    const int ticks = std::stoi(meter->stringByEvaluatingJavaScriptFromString("ticks")) - before;
    EXPECT_GE(ticks, static_cast<int>(0.8 * since(measured) / 0.1)) << log.text().substr(0, 3000);
    EXPECT_FALSE(meter->isPageStopped());
    view->tearDown();
}

TEST_F(AdViewTest, RefreshIntervalIsLimited) {
    servePage("<p>ad</p>");
    const std::pair<std::optional<long long>, double> cases[] = {{5, 15}, {600, 60}, {30, 30}, {std::nullopt, 60}};
    for (const auto& [answer, interval] : cases) {
        recorder->refresh = answer;
        auto view = makeView();
        EXPECT_EQ(view->refreshAdTime(), interval);
        EXPECT_EQ(view->refreshAdTimer()->interval(), interval);
        ASSERT_TRUE(settled(view));
    }
}

// The timer asks again only while the view is in a window and the application is active.
TEST_F(AdViewTest, NoTickOutsideAWindowOrWhileInactive) {
    servePage("<p>ad</p>");
    recorder->refresh = 20;
    auto view = makeView();
    ASSERT_TRUE(settled(view));
    advance(60, 5);
    EXPECT_EQ(recorder->refreshed, 0);
    EXPECT_EQ(adRequests().size(), 1u);

    auto window = showWindow();
    window->addSubview(view);
    advance(20, 5);
    ASSERT_TRUE(settled(view));
    EXPECT_EQ(recorder->refreshed, 1);
    EXPECT_EQ(adRequests().size(), 2u);

    ui::Application::sharedApplication().resignActive();
    EXPECT_FALSE(view->refreshAdTimer());
    advance(60, 5);
    EXPECT_EQ(recorder->refreshed, 1);
    ui::Application::sharedApplication().becomeActive();
    advance(20, 5);
    ASSERT_TRUE(settled(view));
    EXPECT_EQ(recorder->refreshed, 2);
    EXPECT_EQ(adRequests().size(), 3u);
}

// The page's resize poll repeats a small height every second; while the application is inactive
// that starts no refresh, and becoming active again brings the refresh back on its period.
TEST_F(AdViewTest, TheResizePollStartsNoRefreshWhileInactive) {
    servePage("<script>function shouldResizeAdTo() { return '40'; }</script><p>ad</p>");
    recorder->refresh = 20;
    auto window = showWindow();
    auto view = makeView();
    window->addSubview(view);
    ASSERT_TRUE(shown(view));
    advance(1);
    ASSERT_EQ(view->frame().size.height, 53);
    const auto sent = adRequests().size();
    const int refreshed = recorder->refreshed;
    ui::Application::sharedApplication().resignActive();
    advance(120, 4);
    EXPECT_TRUE(view->isAdRefreshEnabled());
    EXPECT_FALSE(view->refreshAdTimer());
    EXPECT_EQ(recorder->refreshed, refreshed);
    EXPECT_EQ(adRequests().size(), sent);
    ui::Application::sharedApplication().becomeActive();
    ASSERT_TRUE(view->refreshAdTimer());
    advance(20);
    ASSERT_TRUE(settled(view));
    EXPECT_EQ(recorder->refreshed, refreshed + 1);
    EXPECT_EQ(adRequests().size(), sent + 1);
}

// The page's resize: below 54 points the banner is 53 with refresh on, from 54 its height with
// refresh off; the current web view follows and comes to the front.
TEST_F(AdViewTest, ThePageResizesTheBanner) {
    servePage("<script>var to = '40'; function shouldResizeAdTo() { return to; }</script><p>ad</p>");
    auto window = showWindow();
    auto view = makeView();
    window->addSubview(view);
    ASSERT_TRUE(shown(view));
    advance(1);
    EXPECT_EQ(view->frame(), ui::Rect(0, 0, 320, 53));
    EXPECT_TRUE(view->isAdRefreshEnabled());
    // Asked again each second, the small height leaves the running refresh on its schedule.
    const auto sent = adRequests().size();
    advance(60);
    ASSERT_TRUE(shown(view));
    EXPECT_EQ(adRequests().size(), sent + 1);
    view->webView()->stringByEvaluatingJavaScriptFromString("to = '300'");
    advance(1);
    EXPECT_EQ(view->frame(), ui::Rect(0, 0, 320, 300));
    EXPECT_EQ(view->webView()->frame(), ui::Rect(0, 0, 320, 300));
    EXPECT_EQ(view->subviews().back(), view->webView());
    EXPECT_FALSE(view->isAdRefreshEnabled());
    EXPECT_FALSE(view->refreshAdTimer());
    EXPECT_EQ(view->backgroundColor(), ui::Color::whiteColor());
    bool resized = false;
    for (const auto& record : ui::View::committedAnimations()) resized |= record.name == "MMResize" && record.duration == 0.6;
    EXPECT_TRUE(resized);

    // However tall the page asks to be, the banner stays on the 480-point screen.
    struct Case {
        const char* answer;
        double height;
    } cases[] = {{"1e999", 480}, {"100000", 480}, {"480", 480}, {"479.5", 479.5}, {"250", 250}};
    for (const auto& c : cases) {
        view->webView()->stringByEvaluatingJavaScriptFromString("to = " + quoted(c.answer));
        advance(1);
        EXPECT_EQ(view->frame(), ui::Rect(0, 0, 320, c.height)) << c.answer;
        EXPECT_EQ(view->webView()->frame().size.height, c.height) << c.answer;
    }
}

// One conversion per install: recorded only after a successful reply with a body.
TEST_F(AdViewTest, ConversionIsSentOncePerInstall) {
    writeInfo(foundation::Dictionary{{"CFBundleDisplayName", foundation::Value("Harbour")}});
    script("{\"body\": \"<p>ad</p>\", \"conversion_status\": 500}");
    auto view = makeView();
    auto conversions = [&] {
        std::vector<Request> out;
        for (auto& r : requests())
            if (r.path == "/conv/handleConversion") out.push_back(r);
        return out;
    };
    view->startConversionTrackerWithGoalId("goal&1");
    ASSERT_TRUE(pumpUntil([&] { return !view->isConversionInFlight(); }));
    EXPECT_FALSE(foundation::UserDefaults::standardUserDefaults()->boolForKey("Harbour_MMIRegister"));
    script("{\"body\": \"<p>ad</p>\"}");
    view->startConversionTrackerWithGoalId("goal&1");
    ASSERT_TRUE(pumpUntil([&] { return !view->isConversionInFlight(); }));
    EXPECT_TRUE(foundation::UserDefaults::standardUserDefaults()->boolForKey("Harbour_MMIRegister"));
    view->startConversionTrackerWithGoalId("goal&1");
    EXPECT_FALSE(view->isConversionInFlight());
    auto sent = conversions();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].value("goalid"), "goal&1");
    EXPECT_EQ(sent[1].value("auid"), adRequests()[0].value("auid"));
    ASSERT_TRUE(settled(view));
}

TEST_F(AdViewTest, DeviceValuesAndFrame) {
    auto& device = ui::Device::currentDevice();
    device.setMachine("x86_64");
    device.setModelNumber("");
    auto values = MMGenericAdView::UIDeviceValues();
    EXPECT_EQ(values["device_model"].stringValue(), "x86_64");
    EXPECT_EQ(values["device_model_number"].stringValue(), "");
    EXPECT_EQ(values["device_type"].stringValue(), device.systemName());
    device.setMachine(std::string(40, 'm'));
    device.setModelNumber("Board-7");
    values = MMGenericAdView::UIDeviceValues();
    EXPECT_EQ(values["device_model"].stringValue(), device.model());
    EXPECT_EQ(values["device_model_number"].stringValue(), "Board-7");

    servePage("<p>ad</p>");
    auto view = makeView();
    ASSERT_TRUE(settled(view));
    view->setFrame({0, 10, 300, 60});
    EXPECT_EQ(view->webView()->frame(), ui::Rect(0, 0, 300, 60));
    EXPECT_EQ(view->subviews().back(), view->webView());
    EXPECT_EQ(view->frame(), ui::Rect(0, 10, 300, 60));
}

// A tap opens an overlay (refresh off, loads refused meanwhile); the landing page closes it.
TEST_F(AdViewTest, ATapOpensAnOverlayTheLandingPageCloses) {
    window = showWindow();
    auto view = tappedBanner("", base() + "/mm/handleClick.php5?id=4",
                             "var done = 'false'; function shouldCloseOverlay() { return done; }");
    ASSERT_TRUE(view->overlayView());
    EXPECT_EQ(recorder->tapped, 1);
    EXPECT_TRUE(view->isShowingOverlay());
    EXPECT_FALSE(view->isAdRefreshEnabled());
    EXPECT_TRUE(view->ad()->isClosePollRunning());
    auto overlay = view->overlayView();
    EXPECT_TRUE(std::dynamic_pointer_cast<meridian::MMFullscreenOverlayView>(overlay));
    EXPECT_EQ(overlay->superview(), window);
    EXPECT_EQ(recorder->willAppear, 1);
    EXPECT_EQ(recorder->didAppear, 1);
    EXPECT_FALSE(view->webView()->navigateFromScript("http://127.0.0.1:1/other"));
    EXPECT_EQ(overlay->webView()->pageText(), "Landing");
    EXPECT_TRUE(ui::Accelerometer::sharedAccelerometer().isDelegate(overlay.get()));
    advance(2);
    EXPECT_TRUE(view->overlayView());
    overlay->webView()->stringByEvaluatingJavaScriptFromString("done = 'true'");
    advance(1);
    EXPECT_FALSE(view->overlayView());
    EXPECT_FALSE(overlay->superview());
    EXPECT_FALSE(view->isShowingOverlay());
    EXPECT_TRUE(view->isAdRefreshEnabled());
    EXPECT_EQ(recorder->dismissed, 1);
    // The overlay had the accelerometer; the banner's page has it again.
    EXPECT_TRUE(ui::Accelerometer::sharedAccelerometer().isDelegate(view->ad().get()));
}

// Gone with a request in flight, a tick due, both polls and an overlay running: nothing more
// reaches the delegate or the server, and nothing is left behind (the sanitizer build checks).
TEST_F(AdViewTest, TeardownLeavesNothingRunning) {
    window = showWindow();
    auto view = tappedBanner("function shouldResizeAdTo() { return '20'; }", base() + "/mm/landing",
                             "function shouldCloseOverlay() { return 'false'; } function shouldAccelerate() { return true; }");
    ASSERT_TRUE(view->overlayView());
    turns();
    std::weak_ptr<meridian::MMOverlayView> overlay = view->overlayView();
    std::weak_ptr<meridian::MMAd> ad = view->ad();
    ASSERT_TRUE(overlay.lock()->isClosePollRunning());
    ASSERT_TRUE(ad.lock()->isResizePollRunning());
    // A slow reply is under way and the tick is due.
    script("{\"body\": " + quoted(std::string(4000, 'x')) + ", \"split\": [100, 200, 300]}");
    view->enableAdRefresh();
    view->refreshAd();
    ASSERT_TRUE(view->isRequestInFlight());
    const auto before = recorder->total();
    const auto sentBefore = adRequests().size();
    window->removeFromSuperview();
    view->removeFromSuperview();
    std::weak_ptr<MMGenericAdView> weakView = view;
    view.reset();
    EXPECT_TRUE(weakView.expired());
    EXPECT_TRUE(overlay.expired());
    EXPECT_TRUE(ad.expired());
    EXPECT_FALSE(ui::Accelerometer::sharedAccelerometer().delegate());
    advance(600, 10);
    EXPECT_EQ(recorder->total(), before);
    EXPECT_EQ(adRequests().size(), sentBefore);
}
