// The expanded ad and the embedded browser: a page's expandAd slides the expanded page up (the
// status-bar rule, the navigation bar, the page events, the bridge handed over and back), a page
// that never loads gives up after 10 s, and click-throughs open the browser, whose pages come
// from a loopback server and whose links, failures, transforms and closing follow their rules.
// The ad's pages, in its banner, expanded and in the browser, read no file outside its folder.
#include "platform/foundation/URL.h"
#include "platform/network/URLConnection.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/WebView.h"
#include "platform/ui/Window.h"
#include "src/mirabel/ads/MMEmbeddedBrowserController.h"
#include "src/mirabel/ads/MMHTMLAdViewController.h"
#include "src/mirabel/ads/MMJSBridge.h"
#include "src/mirabel/ads/MMModalAdViewController.h"
#include "src/mirabel/ads/MirabelAdView.h"
#include "src/mirabel/ads/MirabelAdViewController.h"
#include "tests/mirabel/ad_page_fixture.h"
#include "tests/support/FilePageWays.h"
#include "tests/support/LoopbackHTTPServer.h"

#include <numbers>

namespace mirabel_test {
namespace {

using foundation::Dictionary;
using foundation::Value;
using mirabel::MirabelAdView;
using mirabel::MirabelAdViewController;
using mirabel::MMEmbeddedBrowserController;
using mirabel::MMJSBridge;
using mirabel::MMModalAdViewController;

class Recorder : public mirabel::MirabelAdViewDelegate {
public:
    std::vector<std::string> calls;
    void adViewWillExpand(MirabelAdView&) override { calls.push_back("willExpand"); }
    void adViewDidExpand(MirabelAdView&) override { calls.push_back("didExpand"); }
    void adViewWillCollapse(MirabelAdView&) override { calls.push_back("willCollapse"); }
    void adViewDidCollapse(MirabelAdView&) override { calls.push_back("didCollapse"); }
    void adViewWillDisplayEmbeddedBrowser(MirabelAdView&) override { calls.push_back("willBrowser"); }
    void adViewDidDisplayEmbeddedBrowser(MirabelAdView&) override { calls.push_back("didBrowser"); }
    void adViewWillDismissEmbeddedBrowser(MirabelAdView&) override { calls.push_back("willDismissBrowser"); }
    void adViewDidDismissEmbeddedBrowser(MirabelAdView&) override { calls.push_back("didDismissBrowser"); }
};

class ExpandedTest : public AdPageTest {
protected:
    void SetUp() override {
        AdPageTest::SetUp();
        MMJSBridge::resetForTesting();
        MMEmbeddedBrowserController::resetForTesting();
        ui::Screen::mainScreen().setBounds(ui::Rect(0, 0, 320, 480));
        recorder_ = std::make_shared<Recorder>();
    }
    void TearDown() override {
        MMEmbeddedBrowserController::resetForTesting();
        MMJSBridge::resetForTesting();
        ui::Screen::mainScreen().setBounds(ui::Rect(0, 0, 320, 480));
        AdPageTest::TearDown();
    }

    // A banner whose button expands it, with an expanded page of the given height.
    void expandableAd(const std::string& id, int expandedHeight, bool closeButton,
                      const std::string& expanded = "<html><body><p id='big'>big $$_ADID_$$</p>"
                                                    "<button id='close' onclick='Device.dismissAd()'>x</button>"
                                                    "</body></html>") {
        closeButton_ = closeButton;
        const std::string core = "<script>" + MMJSBridge::builtInCoreJS() + "</script>";
        htmlAd(id,
               Dictionary{{"expandedMainFile", Value("big.html")},
                          {"expandedWidth", Value(320)},
                          {"expandedHeight", Value(expandedHeight)}},
               "<html><head>" + core + "</head><body><button id='grow' onclick='Device.expandAd()'>more</button>"
               "<a id='site' href='" + siteURL_ + "'>site</a></body></html>");
        writeFile(adCache() + "/" + id + "/big.html",
                  expanded.find("<head>") == std::string::npos
                      ? "<html><head>" + core + "</head>" + expanded.substr(std::string("<html>").size())
                      : expanded);
    }

    // The ad shown to the recorder; its close button as the test says.
    std::shared_ptr<MirabelAdView> shownAd() {
        auto view = AdPageTest::shownAd(recorder_);
        // A close button needs its library image to be chosen; the record alone says it here.
        auto html = std::dynamic_pointer_cast<mirabel::MMHTMLAdViewController>(view->adVC());
        if (html && html->ad()) html->ad()->displaysCloseButton = closeButton_;
        return view;
    }

    static std::shared_ptr<MMModalAdViewController> modalOf(const std::shared_ptr<MirabelAdView>& view) {
        return std::dynamic_pointer_cast<MMModalAdViewController>(view->adVC()->modalAdVC());
    }
    static bool interactionBlocked() { return ui::Application::sharedApplication().isIgnoringInteractionEvents(); }

    std::shared_ptr<Recorder> recorder_;
    std::string siteURL_ = "http://web.example/";
    bool closeButton_ = false;
};

TEST_F(ExpandedTest, ThePagesButtonExpandsTheAdAndItsDismissCollapsesIt) {
    expandableAd("grows", 420, true);
    auto view = shownAd();
    auto controller = view->adVC();
    auto banner = controller->getWebView();
    ASSERT_TRUE(banner->tapElement("grow"));
    ASSERT_TRUE(pumpUntil([&] { return modalOf(view) != nullptr; }));
    auto modal = modalOf(view);
    EXPECT_TRUE(interactionBlocked());
    ASSERT_TRUE(pumpUntil([&] { return !modal->view()->isHidden(); }));
    advance(0.6);
    pump();
    EXPECT_EQ(recorder_->calls, (std::vector<std::string>{"willExpand", "didExpand"}));
    EXPECT_FALSE(interactionBlocked());
    EXPECT_EQ(modal->webView()->pageText(), "big grows x");
    EXPECT_EQ(modal->webView()->frame(), ui::Rect(0, 60, 320, 420));
    ASSERT_TRUE(modal->navigationBar());
    EXPECT_EQ(modal->navigationBar()->frame(), ui::Rect(0, 16, 320, 44));
    EXPECT_EQ(modal->navigationBar()->topItem()->title(), "Advertisement");
    EXPECT_TRUE(ui::Application::sharedApplication().isStatusBarHidden()) << "420 + 44 > 480 - 20";
    EXPECT_EQ(MMJSBridge::sharedInstance()->delegate().get(), static_cast<mirabel::MMJSBridgeDelegate*>(modal.get()));
    EXPECT_TRUE(controller->event()->numbers().find("MMAdExpand"));
    // The banner's page heard the expansion begin and end.
    auto& sent = banner->evaluatedScripts();
    auto has = [&](const std::string& s) { return std::find(sent.begin(), sent.end(), s) != sent.end(); };
    EXPECT_TRUE(has("if (Device.AdData.onExpandStart.set) Device.AdData.onExpandStart.set();"));
    EXPECT_TRUE(has("if (Device.AdData.onExpandComplete.set) Device.AdData.onExpandComplete.set();"));

    // Orientation changes reach the expanded page; face up does not.
    modal->webView()->clearEvaluatedScripts();
    ui::Device::currentDevice().setOrientation(3);
    foundation::NotificationCenter::defaultCenter().post(ui::kDeviceOrientationDidChangeNotification);
    ui::Device::currentDevice().setOrientation(5);
    foundation::NotificationCenter::defaultCenter().post(ui::kDeviceOrientationDidChangeNotification);
    EXPECT_EQ(modal->webView()->evaluatedScripts(),
              std::vector<std::string>{"if (Device.Orientation.set) Device.Orientation.set('90');"});

    // The expanded page's own dismiss collapses it.
    ASSERT_TRUE(modal->webView()->tapElement("close"));
    ASSERT_TRUE(pumpUntil([&] { return controller->modalAdVC() == nullptr; }));
    EXPECT_TRUE(interactionBlocked());
    advance(0.6);
    pump();
    EXPECT_FALSE(interactionBlocked());
    EXPECT_EQ(recorder_->calls,
              (std::vector<std::string>{"willExpand", "didExpand", "willCollapse", "didCollapse"}));
    EXPECT_FALSE(modal->view()->superview());
    EXPECT_FALSE(ui::Application::sharedApplication().isStatusBarHidden());
    EXPECT_TRUE(controller->event()->numbers().find("MMAdCollapse"));
    EXPECT_EQ(MMJSBridge::sharedInstance()->delegate().get(),
              static_cast<mirabel::MMJSBridgeDelegate*>(std::dynamic_pointer_cast<mirabel::MMHTMLAdViewController>(controller).get()));
    EXPECT_TRUE(has("Device.AdData.onCollapseStart.set();"));
    EXPECT_TRUE(has("Device.AdData.onCollapseComplete.set();"));
    EXPECT_FALSE(MirabelAdViewController::monitoredAds().empty()) << "watched again";
}

TEST_F(ExpandedTest, StatusBarRuleAndNavigationBar) {
    struct Case { int height; bool closeButton; bool hidesStatusBar; };
    // 480 - 20 = 460 is the room left beside the status bar.
    expandableAd("sized", 100, false);
    auto view = shownAd();
    for (auto c : std::vector<Case>{{460, false, false}, {461, false, true}, {416, true, false}, {417, true, true}}) {
        SCOPED_TRACE(c.height);
        ui::Application::sharedApplication().setStatusBarHidden(false);
        view->adVC()->ad()->expandedHeight = c.height;
        view->adVC()->ad()->displaysCloseButton = c.closeButton;
        view->adVC()->expandAd();
        auto modal = modalOf(view);
        ASSERT_TRUE(modal);
        ASSERT_TRUE(pumpUntil([&] { return !modal->view()->isHidden(); }));
        EXPECT_EQ(ui::Application::sharedApplication().isStatusBarHidden(), c.hidesStatusBar);
        EXPECT_EQ(modal->navigationBar() != nullptr, c.closeButton);
        advance(0.6);
        modal->dismissAd();
        advance(0.6);
        pump();
        EXPECT_FALSE(ui::Application::sharedApplication().isStatusBarHidden());
    }
    // A status bar hidden before the expansion stays hidden after it.
    ui::Application::sharedApplication().setStatusBarHidden(true);
    view->adVC()->ad()->expandedHeight = 100;
    view->adVC()->expandAd();
    auto modal = modalOf(view);
    ASSERT_TRUE(pumpUntil([&] { return !modal->view()->isHidden(); }));
    advance(0.6);
    modal->dismissAd();
    advance(0.6);
    EXPECT_TRUE(ui::Application::sharedApplication().isStatusBarHidden());
}

TEST_F(ExpandedTest, EachExpansionLoadsItsPageOnceWithOneGiveUpTimer) {
    expandableAd("once", 300, false);
    auto view = shownAd();
    auto controller = view->adVC();
    for (int expansion = 1; expansion <= 2; ++expansion) {
        SCOPED_TRACE(expansion);
        controller->expandAd();
        auto modal = modalOf(view);
        ASSERT_TRUE(modal);
        ASSERT_TRUE(pumpUntil([&] { return !modal->view()->isHidden(); }));
        EXPECT_EQ(modal->webView()->loadedHTML().size(), 1u);
        EXPECT_EQ(modal->webView()->requestedLoads().size(), 1u);
        // Appearing again (the view moved to another window) starts nothing over.
        modal->viewWillAppear(false);
        EXPECT_EQ(modal->webView()->loadedHTML().size(), 1u);
        advance(0.6);
        modal->dismissAd();
        advance(0.6);
        pump();
        EXPECT_FALSE(controller->modalAdVC());
        // Long after: no timer of this expansion is left to give it up.
        advance(15);
        EXPECT_FALSE(modal->gaveUp());
    }
}

TEST_F(ExpandedTest, APageThatNeverLoadsGivesUpAfterTenSeconds) {
    test::LoopbackHTTPServer silent([](const test::HTTPServerRequest&) {
        test::HTTPServerReply reply;
        reply.silent = true;
        return reply;
    });
    expandableAd("stuck", 300, false,
                 "<html><head><script src='" + silent.url("/never.js") + "'></script></head><body>never</body></html>");
    auto view = shownAd();
    auto controller = view->adVC();
    auto bridge = MMJSBridge::sharedInstance();
    auto before = bridge->delegate();
    controller->expandAd();
    auto modal = modalOf(view);
    ASSERT_TRUE(modal);
    EXPECT_TRUE(interactionBlocked());
    advance(9.0);
    EXPECT_TRUE(interactionBlocked());
    advance(1.5);
    pump();
    EXPECT_TRUE(modal->gaveUp());
    EXPECT_FALSE(interactionBlocked());
    EXPECT_FALSE(controller->modalAdVC());
    EXPECT_FALSE(modal->view()->superview());
    EXPECT_EQ(bridge->delegate(), before);
    EXPECT_FALSE(MirabelAdViewController::monitoredAds().empty());
    EXPECT_TRUE(recorder_->calls.empty());

    // Without an expanded file nothing is made and nothing stays blocked.
    controller->ad()->expandedMainFile = "gone.html";
    controller->expandAd();
    EXPECT_FALSE(controller->modalAdVC());
    EXPECT_FALSE(interactionBlocked());
}

// An ad from the cache tries every way a page names a file on files beyond its own folder: another
// ad's, the home's Library, a place the app keeps in Documents, one outside the home, and one its
// folder holds a link to; in its banner, in its expanded page and in the browser showing one of its
// files. It gets none of them and its log says why each failed; its own files still load.
TEST_F(ExpandedTest, AnAdsPagesReadNoFileOutsideItsFolder) {
    // The bridge's refusals of a page's navigation are said in the page's log at this level.
    ::setenv("MirabelLogLevel", "DEBUG", 1);
    test::TemporaryFolder elsewhere{"quillan-elsewhere"};
    const std::string folder = adCache() + "/harbour";
    const std::string library = foundation::libraryDirectory();
    const std::vector<test::FileTarget> targets = {
        {"another ad's folder", "../tides/prefs.js", adCache() + "/tides/prefs.js"},
        {"the home's Library", "file://" + library + "/Preferences/prefs.js", library + "/Preferences/prefs.js"},
        {"a place the app keeps in Documents", "file://" + foundation::documentsDirectory() + "/feed_archives/archive.js",
         foundation::documentsDirectory() + "/feed_archives/archive.js"},
        {"a file outside the home", "file://" + elsewhere.path() + "/secret.js", elsewhere.path() + "/secret.js"},
        {"a link in the ad's folder that leads out", "link.js", folder + "/link.js"},
    };
    const std::string core = "<script>" + MMJSBridge::builtInCoreJS() + "</script>";
    std::string scripts = "<script src='own.js'></script>";
    for (const auto& target : targets) scripts += "<script src='" + target.url + "'></script>";
    htmlAd("harbour",
           Dictionary{{"expandedMainFile", Value("big.html")}, {"expandedWidth", Value(320)}, {"expandedHeight", Value(420)}},
           test::filePageAttacker(core + "<button id='grow' onclick='Device.expandAd()'>more</button>" + scripts));
    writeFile(folder + "/big.html", test::filePageAttacker(core + scripts));
    writeFile(folder + "/browsed.html", test::filePageAttacker(scripts));
    writeFile(folder + "/own.js", "window.own = 'ad';");
    writeFile(folder + "/second.html", "<p>the ad's second page</p>");
    int n = 0;
    for (const auto& target : targets)
        if (!target.path.ends_with("/link.js")) test::writeFilePageSecret(target.path, "SECRET-" + std::to_string(++n));
    std::filesystem::create_symlink(library + "/Preferences/prefs.js", folder + "/link.js");

    // Each page got the ad's own script and nothing else, and said why of each.
    auto expectOwnScriptAlone = [&](ui::WebView& page, const foundation::LogCapture& log) {
        EXPECT_EQ(page.pageTitle(), "attacker");
        EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("window.own"), "ad");
        EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("String(window.stolen)"), "undefined");
        for (const auto& target : targets) {
            SCOPED_TRACE(target.what);
            EXPECT_TRUE(log.contains("could not load the script file://" + target.path + ": it lies outside the folders"))
                << log.text();
        }
    };
    std::shared_ptr<MirabelAdView> view;
    {
        SCOPED_TRACE("the banner");
        foundation::LogCapture log;
        view = shownAd();
        expectOwnScriptAlone(*view->adVC()->getWebView(), log);
    }
    auto banner = view->adVC()->getWebView();
    banner->stringByEvaluatingJavaScriptFromString("location.href = 'second.html'");
    test::settleFilePage(*banner, [&] { return banner->pageText() == "the ad's second page"; });
    banner->goBack();
    test::settleFilePage(*banner, [&] { return banner->pageTitle() == "attacker"; });
    test::expectFilePageNavigationsGetNothing(*banner, targets, {"could not load", "refused a file outside the ad's folder"});
    {
        SCOPED_TRACE("the expanded page");
        foundation::LogCapture log;
        ASSERT_TRUE(banner->tapElement("grow"));
        ASSERT_TRUE(pumpUntil([&] { return modalOf(view) && modalOf(view)->webView(); }));
        auto page = modalOf(view)->webView();
        ASSERT_TRUE(pumpUntil([&] { return !page->isLoading() && page->pageTitle() == "attacker"; }));
        expectOwnScriptAlone(*page, log);
    }
    {
        SCOPED_TRACE("the browser");
        foundation::LogCapture log;
        auto browser = MMEmbeddedBrowserController::sharedInstance();
        browser->showURL(foundation::URL::fileURLWithPath(folder + "/browsed.html").absoluteString(), std::string("harbour"),
                         view, view->adVC()->event());
        ASSERT_TRUE(pumpUntil([&] { return browser->webView() && !browser->webView()->isLoading() &&
                                           browser->webView()->pageTitle() == "attacker"; }));
        expectOwnScriptAlone(*browser->webView(), log);
        browser->dismiss();
        advance(0.4);
        pump();
    }
}

// ---- The browser ----------------------------------------------------------------------------------------------

class BrowserTest : public ExpandedTest {
protected:
    void SetUp() override {
        ExpandedTest::SetUp();
        siteURL_ = server_.url("/page");
    }
    static test::HTTPServerReply answer(const test::HTTPServerRequest& request) {
        if (request.target == "/page")
            return test::HTTPServerReply::ok("<html><body><a id='next' href='/second'>next</a> "
                                             "<a id='phone' href='tel:5551234'>call</a></body></html>",
                                             {{"Content-Type", "text/html"}});
        if (request.target == "/slow") {
            test::HTTPServerReply reply;
            reply.silent = true;
            return reply;
        }
        if (request.target == "/bridge")
            return test::HTTPServerReply::ok("<html><body><script>window.location = 'mmbridge:dismissAd';</script></body></html>",
                                             {{"Content-Type", "text/html"}});
        return test::HTTPServerReply::ok("<html><body>second</body></html>", {{"Content-Type", "text/html"}});
    }
    test::LoopbackHTTPServer server_{&BrowserTest::answer};
};

TEST_F(BrowserTest, AClickThroughOpensTheBrowserWhichShowsAfterItsFirstLoad) {
    expandableAd("clicks", 300, false);
    auto view = shownAd();
    auto controller = view->adVC();
    auto banner = controller->getWebView();
    ASSERT_TRUE(banner->tapElement("site"));
    auto browser = MMEmbeddedBrowserController::sharedInstance();
    ASSERT_TRUE(pumpUntil([&] { return browser->webView() && browser->webView()->pageText().find("next") == 0; }));
    advance(0.4);
    pump();
    EXPECT_FALSE(browser->firstPass());
    EXPECT_FALSE(interactionBlocked());
    EXPECT_EQ(browser->webView()->alpha(), 1.0);
    EXPECT_TRUE(browser->toolbarView()->superview());
    EXPECT_EQ(browser->adID(), std::optional<std::string>("clicks"));
    EXPECT_EQ(controller->event()->numbers()["MMAdClickThru_Browser"].doubleValue(), 1);
    EXPECT_TRUE(ui::Application::sharedApplication().isStatusBarHidden());
    EXPECT_FALSE(browser->backButton()->isEnabled());

    // A phone link leaves the app and is not loaded; a web link loads inside.
    ASSERT_TRUE(browser->webView()->tapElement("phone"));
    pump();
    EXPECT_EQ(ui::Application::sharedApplication().openedURLs().back(), "tel:5551234");
    EXPECT_EQ(controller->event()->numbers()["MMAdClickThru_Phone"].doubleValue(), 1);
    ASSERT_TRUE(browser->webView()->tapElement("next"));
    ASSERT_TRUE(pumpUntil([&] { return browser->webView()->pageText() == "second"; }));
    pump();
    EXPECT_TRUE(browser->backButton()->isEnabled());
    browser->goBack();
    ASSERT_TRUE(pumpUntil([&] { return browser->webView()->pageText().find("next") == 0; }));

    // Bridge requests from the site do nothing.
    auto bridgeDelegate = MMJSBridge::sharedInstance()->delegate();
    browser->webView()->loadRequest(ui::WebRequest(server_.url("/bridge")));
    pump(0.3);
    EXPECT_TRUE(view->adVC()); // not dismissed
    EXPECT_EQ(controller->view()->alpha(), 1.0);

    browser->dismiss();
    advance(0.4);
    pump();
    EXPECT_FALSE(ui::Application::sharedApplication().isStatusBarHidden());
    EXPECT_FALSE(interactionBlocked());
    EXPECT_FALSE(browser->isViewLoaded());
    const auto& calls = recorder_->calls;
    EXPECT_EQ(calls, (std::vector<std::string>{"willBrowser", "didBrowser", "willDismissBrowser", "didDismissBrowser"}));
}

TEST_F(BrowserTest, ARevealAfterTwoSecondsWhenThePageIsSlow) {
    expandableAd("slow", 300, false);
    auto view = shownAd();
    auto browser = MMEmbeddedBrowserController::sharedInstance();
    ui::Application::sharedApplication().beginIgnoringInteractionEvents();
    browser->showURL(server_.url("/slow"), std::string("slow"), view, view->adVC()->event());
    EXPECT_TRUE(browser->firstPass());
    advance(1.9);
    EXPECT_EQ(browser->webView()->alpha(), 0.0);
    EXPECT_TRUE(interactionBlocked());
    advance(0.2);
    EXPECT_FALSE(browser->firstPass());
    EXPECT_FALSE(interactionBlocked());
    EXPECT_EQ(browser->webView()->alpha(), 1.0);
    EXPECT_EQ(browser->notifyDict(), (Dictionary{{"MMAdUrlString", Value(server_.url("/slow"))}, {"MMAdID", Value("slow")}}));
}

TEST_F(BrowserTest, FailuresAlertOrNot) {
    expandableAd("fails", 300, false);
    auto view = shownAd();
    auto browser = MMEmbeddedBrowserController::sharedInstance();
    browser->showURL(server_.url("/second"), std::nullopt, view, view->adVC()->event());
    pump();
    auto fail = [&](const std::string& description) {
        browser->webViewDidFailLoadWithError(*browser->webView(),
                                             foundation::Error("NSURLErrorDomain", -1, Dictionary{{"NSLocalizedDescription", Value(description)}}));
    };
    ui::AlertView::clearRecords();
    fail("Frame load interrupted");
    fail("");
    EXPECT_TRUE(ui::AlertView::shownAlerts().empty());
    fail("The host is gone");
    ASSERT_EQ(ui::AlertView::shownAlerts().size(), 1u);
    auto alert = ui::AlertView::lastShownAlert();
    EXPECT_EQ(alert->title(), "Couldn't load web page");
    EXPECT_EQ(alert->message(), "The host is gone");
    alert->pressButtonWithTitle("OK");
    advance(0.4);
    pump();
    EXPECT_FALSE(browser->isViewLoaded());
    EXPECT_TRUE(browser->dismissed());
}

TEST_F(BrowserTest, LocationAndTheAlternateAddress) {
    EXPECT_EQ(MMEmbeddedBrowserController::urlString("http://a.example/x?q=1", true),
              "http://a.example/x?q=1?lat=0.0000000&long=0.0000000&alt=0.0000000");
    EXPECT_EQ(MMEmbeddedBrowserController::urlString("http://a.example/x", false), "http://a.example/x");

    expandableAd("alt", 300, false);
    auto view = shownAd();
    auto browser = MMEmbeddedBrowserController::sharedInstance();
    browser->showURL(server_.url("/page"), std::nullopt, view, view->adVC()->event());
    pump();
    auto bridge = MMJSBridge::sharedInstance();
    ui::Application::sharedApplication().setCanOpenURLHandler([](const std::string&) { return false; });
    // Without an alternate address the web view tries the link itself.
    EXPECT_TRUE(browser->webViewShouldStartLoadWithRequest(*browser->webView(), ui::WebRequest("weird:thing"),
                                                           ui::WebViewNavigationType::LinkClicked));
    bridge->setAlternateURL(server_.url("/second"));
    EXPECT_TRUE(browser->webViewShouldStartLoadWithRequest(*browser->webView(), ui::WebRequest("weird:thing"),
                                                           ui::WebViewNavigationType::LinkClicked));
    EXPECT_FALSE(bridge->alternateURL());
    EXPECT_EQ(browser->currentURLString(), server_.url("/second"));
    // Local files only from inside the ad's folder.
    EXPECT_FALSE(browser->webViewShouldStartLoadWithRequest(*browser->webView(), ui::WebRequest("file:///etc/hostname"),
                                                            ui::WebViewNavigationType::LinkClicked));
    EXPECT_TRUE(browser->webViewShouldStartLoadWithRequest(*browser->webView(),
                                                           ui::WebRequest("file://" + adCache() + "/alt/big.html"),
                                                           ui::WebViewNavigationType::LinkClicked));
}

TEST_F(BrowserTest, ClosingBeforeShowingStillRestoresTheStatusBarAndCounts) {
    expandableAd("early", 300, false);
    auto view = shownAd();
    auto browser = MMEmbeddedBrowserController::sharedInstance();
    browser->showURL(server_.url("/slow"), std::nullopt, view, view->adVC()->event());
    EXPECT_TRUE(ui::Application::sharedApplication().isStatusBarHidden());
    browser->dismiss();
    EXPECT_FALSE(ui::Application::sharedApplication().isStatusBarHidden());
    const auto& crumbs = view->adVC()->event()->breadcrumbs();
    ASSERT_FALSE(crumbs.empty());
    EXPECT_EQ((*crumbs.back().dictionary())[mirabel::kBreadcrumbURL], Value("MMEmbeddedBrowserClosed"));
}

TEST(BrowserTransforms, PerOrientationAndScreen) {
    const double pi = std::numbers::pi;
    struct Case { int orientation; ui::Size screen; ui::AffineTransform expected; };
    const std::vector<Case> cases{
        {1, {320, 480}, ui::AffineTransform::identity()},
        {2, {320, 480}, ui::AffineTransform::rotation(pi)},
        {3, {320, 480}, ui::AffineTransform{0, 1, -1, 0, -80, 80}},
        {4, {320, 480}, ui::AffineTransform{0, -1, 1, 0, -80, 80}},
        {2, {768, 1024}, ui::AffineTransform::rotation(pi)},
        {3, {768, 1024}, ui::AffineTransform::rotation(pi / 2).translated(128, 128)},
        {4, {1024, 768}, ui::AffineTransform::rotation(3 * pi / 2).translated(-128, -128)},
    };
    for (const auto& c : cases) {
        auto t = MMEmbeddedBrowserController::transformFor(c.orientation, c.screen);
        EXPECT_NEAR(t.a, c.expected.a, 1e-9) << c.orientation;
        EXPECT_NEAR(t.b, c.expected.b, 1e-9) << c.orientation;
        EXPECT_NEAR(t.c, c.expected.c, 1e-9) << c.orientation;
        EXPECT_NEAR(t.d, c.expected.d, 1e-9) << c.orientation;
        EXPECT_NEAR(t.tx, c.expected.tx, 1e-9) << c.orientation;
        EXPECT_NEAR(t.ty, c.expected.ty, 1e-9) << c.orientation;
    }
}

TEST_F(BrowserTest, TheLargeScreenGetsItsOwnToolbar) {
    ui::Screen::mainScreen().setBounds(ui::Rect(0, 0, 768, 1024));
    ui::Application::sharedApplication().setStatusBarOrientation(ui::kInterfaceOrientationLandscapeRight);
    expandableAd("tablet", 300, false);
    auto view = shownAd();
    auto browser = MMEmbeddedBrowserController::sharedInstance();
    browser->showURL(server_.url("/second"), std::nullopt, view, view->adVC()->event());
    EXPECT_EQ(browser->toolbarView()->frame(), ui::Rect(0, 768 - 49, 1024, 49));
    EXPECT_EQ(browser->dismissButton()->frame(), ui::Rect(1024 - 90, 0, 70, 49));
    EXPECT_EQ(browser->webView()->frame(), ui::Rect(0, 0, 1024, 768 - 49));
    EXPECT_EQ(browser->currentOrientation(), 3);
    browser->dismiss();
}

// Every page of an ad (the banner's, the expanded ad's, the browser's a click-through opens) is
// fetched as the ad side's requests are: a host that trickles a byte now and then is counted among
// the loads the app waits for only for the brief interval, then goes on in the background.
TEST_F(BrowserTest, AnAdsPagesAreWaitedForOnlyBriefly) {
    test::HTTPServerReply trickle = test::HTTPServerReply::ok(std::string(100000, 't'), {{"Content-Type", "text/html"}});
    trickle.trickle = 0.05;
    test::LoopbackHTTPServer slow([&](const test::HTTPServerRequest&) { return trickle; });
    siteURL_ = slow.url("/site");
    struct Case {
        const char* what;
        std::function<std::shared_ptr<MirabelAdView>()> show;
    } cases[] = {
        {"the banner's script",
         [&] {
             htmlAd("banner", {}, "<html><body><p>ad</p><script src='" + slow.url("/ad.js") + "'></script></body></html>");
             auto view = MirabelAdView::initWithFrame(ui::Rect(0, 0, 320, 50));
             window_->addSubview(view);
             EXPECT_TRUE(view->prepareWithSlotType(2, "iphone_feed", {}, {}, true));
             return view;
         }},
        {"the expanded ad's script",
         [&] {
             expandableAd("expands", 300, false,
                          "<html><body><script src='" + slow.url("/big.js") + "'></script></body></html>");
             auto view = shownAd();
             EXPECT_TRUE(view->adVC()->getWebView()->tapElement("grow"));
             return view;
         }},
        {"the browser's page",
         [&] {
             expandableAd("clicks", 300, false);
             auto view = shownAd();
             EXPECT_TRUE(view->adVC()->getWebView()->tapElement("site"));
             return view;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int asked = slow.requestCount();
        const std::size_t before = network::URLConnection::loadingCount();
        auto view = c.show();
        ASSERT_TRUE(pumpUntil([&] { return slow.requestCount() > asked; }));
        EXPECT_EQ(network::URLConnection::loadingCount(), before + 1);
        advance(1.1, 0.1);
        EXPECT_EQ(network::URLConnection::loadingCount(), before);
        MMEmbeddedBrowserController::resetForTesting();
        view->removeFromSuperview();
    }
}

} // namespace
} // namespace mirabel_test
