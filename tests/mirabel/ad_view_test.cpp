// The ad view and its controller: preparing a slot, loading and waiting for ads, the HTML ad in
// its page, placeholders, the full-screen bookkeeping, interstitial geometry, close buttons, the
// web-view launch and its arguments, the controller's event and exit codes, the one-second
// visibility test under the virtual clock, the first display with its tracking pixels (received
// by a loopback server), expansion and the unknown-class case.
#include "platform/ui/Application.h"
#include "platform/ui/WebView.h"
#include "platform/ui/Window.h"
#include "src/mirabel/ads/MMCachedAdLoader.h"
#include "src/mirabel/ads/MMHTMLAdViewController.h"
#include "src/mirabel/ads/MirabelAdView.h"
#include "src/mirabel/ads/MirabelAdViewController.h"
#include "tests/mirabel/ad_page_fixture.h"
#include "tests/support/LoopbackHTTPServer.h"

#include <numbers>

namespace mirabel_test {
namespace {

using foundation::Dictionary;
using foundation::Value;
using mirabel::MirabelAdView;
using mirabel::MirabelAdViewController;

// Counts every callback it receives.
class CountingDelegate : public mirabel::MirabelAdViewDelegate {
public:
    // Names are kept in order of arrival, so a test can compare the whole sequence or only count
    // one name.
    std::vector<std::string> calls;
    // Unset stands for a delegate that gives no answer; false tells the view to keep the ad when
    // it asks whether to hide.
    std::optional<bool> hide;
    // False leaves the loading to the view after the "available" call; true tells the view that
    // the delegate deals with the ad, so it installs no controller.
    bool takesAvailability = false;
    void adViewWillStartFullScreen(MirabelAdView&) override { calls.push_back("willStart"); }
    void adViewDidStartFullScreen(MirabelAdView&) override { calls.push_back("didStart"); }
    void adViewWillEndFullScreen(MirabelAdView&) override { calls.push_back("willEnd"); }
    void adViewDidEndFullScreen(MirabelAdView&) override { calls.push_back("didEnd"); }
    void adViewWillExpand(MirabelAdView&) override { calls.push_back("willExpand"); }
    void adViewDidCollapse(MirabelAdView&) override { calls.push_back("didCollapse"); }
    void adViewWillDisplayEmbeddedBrowser(MirabelAdView&) override { calls.push_back("willBrowser"); }
    void adViewWillDisplayInterstitial(MirabelAdView&) override { calls.push_back("willInterstitial"); }
    void adViewDidDisplayInterstitial(MirabelAdView&) override { calls.push_back("didInterstitial"); }
    void adViewDidFinishRendering(MirabelAdView&) override { calls.push_back("rendered"); }
    bool adViewDidBecomeAvailable(MirabelAdView&) override {
        calls.push_back("available");
        return takesAvailability;
    }
    std::optional<bool> adViewShouldHide(MirabelAdView&) override { return hide; }
    int count(const std::string& name) const { return int(std::count(calls.begin(), calls.end(), name)); }
};

// Fixture for views placed in the base fixture's window. Hooks, the interstitial container and the
// user defaults outlive a single view, so TearDown puts them back between tests.
class AdViewTest : public AdPageTest {
protected:
    // A fatal failure here makes the framework skip the test body, so the tests use the shared
    // server without checking for it again.
    void SetUp() override {
        AdPageTest::SetUp();
        ASSERT_TRUE(mirabel::MirabelAdServer::sharedServer());
    }
    // Runs the base TearDown last, because the container must leave the window while the base
    // fixture still has it. The hooks may hold lambdas that capture a finished test's locals by
    // reference, so they are cleared first.
    void TearDown() override {
        mirabel::mirabelAdHooks() = {};
        if (auto container = MirabelAdView::interstitialContainer()) container->removeFromSuperview();
        foundation::UserDefaults::standardUserDefaults()->removeObjectForKey(mirabel::kMMEnablePatch1);
        AdPageTest::TearDown();
    }

    // Returns the view even when preparation answered no; the answer goes to lastPrepare_, which a
    // test should check before it uses adVC(). The view joins the window before it is prepared. No
    // delegate is set yet, so whatever happens during preparation is not recorded by a delegate
    // set afterwards.
    std::shared_ptr<MirabelAdView> preparedView(bool loadNow, int slotType = 2) {
        auto view = MirabelAdView::initWithFrame(ui::Rect(0, 0, 320, 50));
        window_->addSubview(view);
        lastPrepare_ = view->prepareWithSlotType(slotType, "iphone_feed", {}, {}, loadNow);
        return view;
    }

    // The answer of the latest preparedView() call only; a second call overwrites it.
    bool lastPrepare_ = false;
};

// The slot type can be set once. From 0 to 2 the size becomes 300 by 75 and the origin 10, 20
// stays; from 3 to 2 the second call is ignored, so the view keeps both type 3 and its 320 by 50.
TEST_F(AdViewTest, SetAdSlotTypeOnlyFromNoneToSome) {
    struct Case { int before, after; ui::Size expected; };
    for (const auto& c : std::vector<Case>{{0, 2, {300, 75}}, {0, 0, {320, 50}}, {3, 2, {320, 50}},
                                           {0, 3, {320, 50}}, {0, 42, {320, 50}}}) {
        auto view = MirabelAdView::initWithFrame(ui::Rect(10, 20, 320, 50));
        view->setAdSlotType(c.before);
        view->setAdSlotType(c.after);
        EXPECT_EQ(view->frame(), ui::Rect(ui::Point{10, 20}, c.expected)) << c.before << " -> " << c.after;
        // A type without a size of its own, such as 42, is still stored; only the frame stays as
        // it was.
        EXPECT_EQ(view->adSlotType(), c.before ? c.before : c.after);
    }
}

// With loadNow false and nothing stored, the answer is no, yet a controller without an ad is
// installed. Compare the unknown-class case below, where no controller is left at all.
TEST_F(AdViewTest, LoadLaterWithoutAnAdAnswersNoButInstallsAnEmptyController) {
    auto view = preparedView(false);
    EXPECT_FALSE(lastPrepare_);
    ASSERT_TRUE(view->adVC());
    EXPECT_FALSE(view->adVC()->ad());
    // This is true for the empty controller too, so it must not be read as proof that there is an
    // ad; check adVC()->ad() for that.
    EXPECT_TRUE(view->adIsCurrentlyLoaded());
    EXPECT_EQ(view->adSlotKey(), std::optional<std::string>("iphone_feed"));
    // The size comes from slot type 2, not from an ad: the view started at 320 by 50 and there is
    // no ad to take a size from.
    EXPECT_EQ(view->frame().size, (ui::Size{300, 75}));
}

TEST_F(AdViewTest, LoadNowShowsTheHtmlAdInItsPageAndReportsRenderingOnce) {
    htmlAd("harbour");
    auto delegate = std::make_shared<CountingDelegate>();
    auto view = MirabelAdView::initWithFrame(ui::Rect(0, 0, 320, 50));
    window_->addSubview(view);
    ASSERT_TRUE(view->prepareWithSlotType(2, "iphone_feed", {}, {}, true));
    // Setting the delegate after preparation is early enough, because the page finishes rendering
    // only later, while the event loop is pumped.
    view->setDelegate(delegate);
    auto controller = std::dynamic_pointer_cast<mirabel::MMHTMLAdViewController>(view->adVC());
    ASSERT_TRUE(controller);
    auto page = controller->getWebView();
    ASSERT_TRUE(pumpUntil([&] { return controller->rendered(); }));
    EXPECT_EQ(page->pageText(), "Ferry harbour");
    EXPECT_EQ(page->superview(), view);
    // The page fills the slot's 300 by 75, not the 320 by 50 the view was created with.
    EXPECT_EQ(page->frame(), ui::Rect(0, 0, 300, 75));
    // The base is the ad's own folder with a closing slash, so that relative links in the page
    // resolve inside that folder.
    EXPECT_EQ(page->baseURL(), "file://" + adCache() + "/harbour/");
    // One more turn of the loop gives a wrongly repeated rendering notice the chance to arrive
    // before the count is taken.
    pump();
    EXPECT_EQ(delegate->count("rendered"), 1);
    auto event = controller->event();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->eventKey(), "MMAdViewed");
    EXPECT_EQ(event->strings()["MMAdID"], Value("harbour"));
    EXPECT_EQ(event->strings()["MMAdSlot"], Value("iphone_feed"));
    // 6 is the exit code of an ad that is still loaded; the unload replaces it with 2, as
    // ExitCodesAtUnload shows.
    EXPECT_EQ(event->numbers()["MMAdExit"], Value(6));
}

TEST_F(AdViewTest, AnUnknownControllerClassLeavesTheViewEmptyAndWatching) {
    // An image ad: its kind is not in this system.
    storeAd("picture", Dictionary{{"adType", Value(1)}, {"avcClassName", Value("MMImageAdViewController")}});
    // The ad is found but no controller can be made for its class name, so preparation answers no
    // and the view goes on watching for another ad.
    auto view = preparedView(true);
    EXPECT_FALSE(lastPrepare_);
    EXPECT_FALSE(view->adVC());
    EXPECT_TRUE(view->subviews().empty());
    EXPECT_TRUE(view->isWatchingForAd());
}

TEST_F(AdViewTest, AWaitingViewLoadsWhenAQualifyingAdArrives) {
    auto delegate = std::make_shared<CountingDelegate>();
    // Nothing is stored yet, so loading now fails and the view begins to watch. The delegate is
    // set only after that.
    auto view = preparedView(true);
    view->setDelegate(delegate);
    EXPECT_FALSE(lastPrepare_);
    ASSERT_TRUE(view->isWatchingForAd());
    // A download of an ad for another slot type wakes nothing.
    auto other = storeAd("other-slot", Dictionary{{"adSlotType", Value(5)}});
    // The notification's object is the ad itself, and the view compares it with its own slot. Type
    // 5 against the view's type 2 leaves it watching.
    foundation::NotificationCenter::defaultCenter().post(mirabel::kMMNewAdDidDownloadNotification, other.get());
    EXPECT_FALSE(view->adVC());
    EXPECT_TRUE(view->isWatchingForAd());
    // The notice names the downloaded ad, not a controller: it still wakes the view.
    auto ad = htmlAd("arrived");
    foundation::NotificationCenter::defaultCenter().post(mirabel::kMMNewAdDidDownloadNotification, ad.get());
    // The delegate is told first. It answers false here, so the view loads the ad itself and then
    // stops watching.
    EXPECT_EQ(delegate->count("available"), 1);
    ASSERT_TRUE(view->adVC());
    EXPECT_EQ(view->adVC()->ad()->adID, std::optional<std::string>("arrived"));
    EXPECT_FALSE(view->isWatchingForAd());

    // A delegate that takes the news loads the ad itself.
    auto taker = std::make_shared<CountingDelegate>();
    taker->takesAvailability = true;
    // This view is never prepared and is in no window: slot key, slot type and watching are set by
    // hand, which is all it needs to receive the news.
    auto second = MirabelAdView::initWithFrame(ui::Rect(0, 0, 320, 50));
    second->setAdSlotKey(std::string("x"));
    second->setAdSlotType(5);
    second->setDelegate(taker);
    second->watchForAd();
    auto interstitialAd = storeAd("inter", Dictionary{{"adSlotType", Value(5)}, {"width", Value(320)}, {"height", Value(480)}});
    foundation::NotificationCenter::defaultCenter().post(mirabel::kMMNewAdDidDownloadNotification, interstitialAd.get());
    EXPECT_EQ(taker->count("available"), 1);
    // Answering true hands the loading over to the delegate, and this one does nothing, so the
    // view stays without a controller.
    EXPECT_FALSE(second->adVC());
}

TEST_F(AdViewTest, KeyValuePairsAreNormalisedAndPlaceholdersFilled) {
    // The four keys cover each state of the markers: both missing, only the front one, only the
    // back one, both present. Only the missing part is added, so a complete key is not wrapped
    // twice.
    auto pairs = MirabelAdView::prepareKeyValuePairs(Dictionary{{"A", Value("1")},
                                                                {"$$_B", Value("2")},
                                                                {"C_$$", Value("3")},
                                                                {"$$_D_$$", Value("4")}});
    ASSERT_TRUE(pairs);
    EXPECT_EQ(*pairs, (Dictionary{{"$$_A_$$", Value("1")}, {"$$_B_$$", Value("2")}, {"$$_C_$$", Value("3")},
                                  {"$$_D_$$", Value("4")}}));
    // No pairs in gives no pairs out, which differs from an empty dictionary.
    EXPECT_FALSE(MirabelAdView::prepareKeyValuePairs(std::nullopt));

    htmlAd("kv", Dictionary{{"width", Value(300)}, {"height", Value(75)}});
    auto view = MirabelAdView::initWithFrame(ui::Rect(0, 0, 320, 50));
    // This overload takes the caller's pairs before loadNow. CITY is given bare and is found below
    // as $$_CITY_$$ because the pairs are normalised on the way in.
    ASSERT_TRUE(view->prepareWithSlotType(2, "iphone_kv", {}, {}, Dictionary{{"CITY", Value("Vigo")}}, true));
    // One string mixes the caller's own pair with placeholders that the view fills from the ad,
    // the screen and the application.
    std::string text = view->updateURLWithKeyValuePairs(
        "$$_CITY_$$ $$_ADID_$$ $$_ADWIDTH_$$x$$_ADHEIGHT_$$ [$$_SCREENRES_$$] [$$_APPRES_$$] $$_LAT_$$ "
        "$$_APPVER_$$ $$_RANDOM_$$");
    auto resolution = mirabel::MirabelAdServer::determineAppResolution();
    std::string res = std::to_string(int(resolution.width())) + "x" + std::to_string(int(resolution.height()));
    // Width and height are the ad's 300 and 75, not the view's original frame. The random number
    // is read back from the ad, which makes the expected text predictable.
    EXPECT_EQ(text, "Vigo kv 300x75 [" + res + "] [" + res + "] 0.000000 1.0 " +
                        std::to_string(view->adVC()->ad()->randomValue));
}

// The view counts its overlays as blockers and tells the delegate about full screen only for the
// group. The browser opens and closes inside the expansion, so the list holds one start pair and
// one end pair although the count reached 2.
TEST_F(AdViewTest, TwoOverlaysGiveOneFullScreenPair) {
    auto delegate = std::make_shared<CountingDelegate>();
    auto view = MirabelAdView::initWithFrame(ui::Rect(0, 0, 300, 75));
    view->setDelegate(delegate);
    view->willExpand();
    view->didExpand();
    view->willDisplayEmbeddedBrowser();
    view->didDisplayEmbeddedBrowser();
    EXPECT_EQ(view->blockers(), 2);
    view->willDismissEmbeddedBrowser();
    view->didDismissEmbeddedBrowser();
    view->willCollapse();
    view->didCollapse();
    EXPECT_EQ(view->blockers(), 0);
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"willExpand", "willStart", "didStart", "willBrowser",
                                                         "willEnd", "didCollapse", "didEnd"}));
}

// The base delegate class overrides nothing, so its default answers must lead to the same results
// as having no delegate. Both passes run the same steps to show it.
TEST_F(AdViewTest, ADelegateWithNoMethodsIsAsNone) {
    htmlAd("quiet");
    auto silent = std::make_shared<mirabel::MirabelAdViewDelegate>();
    for (bool withDelegate : {false, true}) {
        auto view = preparedView(true);
        ASSERT_TRUE(lastPrepare_);
        if (withDelegate) view->setDelegate(silent);
        view->willExpand();
        view->didExpand();
        EXPECT_TRUE(view->willStartLoadWithRequest("http://127.0.0.1/x", 0, "/"));
        // Not answering adViewShouldHide means hide: the fade ends in an unload.
        auto controller = view->adVC();
        controller->dismissAd();
        // The alpha is 0 as soon as the fade starts, while the controller is still loaded; the
        // unload waits for the end of the animation, hence the second of virtual time that
        // follows.
        EXPECT_EQ(view->alpha(), 0);
        advance(1.0);
        EXPECT_FALSE(controller->loaded()) << withDelegate;
        // The dismissal writes 3 before the unload, and the unload keeps that code instead of
        // turning it into 2.
        EXPECT_EQ(controller->event()->numbers()["MMAdExit"], Value(3));
    }
    // A delegate that keeps the ad.
    auto keeper = std::make_shared<CountingDelegate>();
    // An explicit false is the one answer that keeps the ad; an unset value counts as hide.
    keeper->hide = false;
    auto view = preparedView(true);
    view->setDelegate(keeper);
    view->adVC()->dismissAd();
    pump();
    EXPECT_TRUE(view->adVC()->loaded());
    EXPECT_EQ(view->alpha(), 1);
}

TEST_F(AdViewTest, LandscapeTransformsAndInterstitialGeometry) {
    const double pi = std::numbers::pi;
    using ui::AffineTransform;
    // The shift of 80 is half the difference between the long side 480 and the short side 320. Its
    // signs and the angle depend on the orientation and on whether the content is as wide as the
    // slot.
    struct Case { double slotWidth, contentWidth; int orientation; double angle, tx, ty; };
    for (const auto& c : std::vector<Case>{{480, 320, 1, 90, -80, 80},
                                           {480, 480, 4, 270, -80, -80},
                                           {480, 480, 3, 90, 80, 80}}) {
        auto t = MirabelAdView::landscapeTransform(c.slotWidth, c.contentWidth, c.orientation);
        // The expected matrix is built from an angle in degrees, so the sine and cosine are not
        // exact and the entries are compared with a tolerance.
        auto expected = AffineTransform::rotation(c.angle * pi / 180).translated(c.tx, c.ty);
        EXPECT_NEAR(t.a, expected.a, 1e-9);
        EXPECT_NEAR(t.b, expected.b, 1e-9);
        EXPECT_NEAR(t.tx, expected.tx, 1e-9) << c.orientation;
        EXPECT_NEAR(t.ty, expected.ty, 1e-9) << c.orientation;
    }
    auto& application = ui::Application::sharedApplication();
    EXPECT_EQ(MirabelAdView::contentViewSizeForCurrentOrientation(), (ui::Size{320, 480}));
    application.setStatusBarOrientation(ui::kInterfaceOrientationLandscapeLeft);
    EXPECT_EQ(MirabelAdView::contentViewSizeForCurrentOrientation(), (ui::Size{480, 320}));
    // The orientation belongs to the shared application, and the interstitial below expects the
    // portrait size of 320 by 480.
    application.setStatusBarOrientation(ui::kInterfaceOrientationPortrait);

    // Slot type 5: full-screen container in the first window, the ad untransformed, the status
    // bar hidden while it is up and shown again after.
    htmlAd("tall", Dictionary{{"adSlotType", Value(5)}, {"width", Value(320)}, {"height", Value(480)}});
    auto delegate = std::make_shared<CountingDelegate>();
    auto view = preparedView(true, 5);
    ASSERT_TRUE(lastPrepare_);
    // The flag is set on the loaded ad before display, because the close button is added while the
    // interstitial is being put up.
    view->adVC()->ad()->displaysCloseButton = true;
    view->setDelegate(delegate);
    view->displayInterstitial();
    auto container = MirabelAdView::interstitialContainer();
    ASSERT_TRUE(container);
    EXPECT_EQ(container->superview(), window_);
    EXPECT_EQ(container->frame(), ui::Rect(0, 0, 320, 480));
    // The ad view does not sit directly in the container: an inner view between them carries the
    // rotation, which is the identity for a portrait slot.
    auto inner = view->superview();
    ASSERT_TRUE(inner);
    EXPECT_TRUE(inner->transform().isIdentity());
    EXPECT_EQ(inner->frame().size, (ui::Size{320, 480}));
    EXPECT_TRUE(application.isStatusBarHidden());
    // The standard close button at the bottom-right corner.
    auto button = std::dynamic_pointer_cast<ui::Button>(container->subviews().back());
    ASSERT_TRUE(button);
    // The button is 30 points square, so in 320 by 480 its origin is 320 - 30 = 290 and 480 - 30 =
    // 450.
    EXPECT_EQ(button->frame(), ui::Rect(290, 450, 30, 30));
    // Lets the opening animation run out; the count of blockers and the did-start call are checked
    // after it.
    advance(0.5);
    EXPECT_EQ(view->blockers(), 1);
    EXPECT_EQ(delegate->count("didStart"), 1);
    EXPECT_EQ(delegate->count("willStart"), 1);
    // The standard button reacts to touch-up-inside, unlike the custom one further down, which
    // reacts to touch-down.
    button->sendActionsForControlEvents(ui::kControlEventTouchUpInside);
    advance(0.5);
    EXPECT_FALSE(MirabelAdView::interstitialContainer());
    // The test's own pointer keeps the container alive, so this shows that it really left the
    // window and was not only forgotten by the class.
    EXPECT_FALSE(container->superview());
    EXPECT_FALSE(application.isStatusBarHidden());
    EXPECT_EQ(delegate->count("didEnd"), 1);
    EXPECT_FALSE(view->adVC()) << "dismissed, the ad lets its controller go";

    // A banner is not an interstitial.
    htmlAd("banner");
    auto banner = preparedView(true, 2);
    // The call is ignored for slot type 2, so no container is made.
    banner->displayInterstitial();
    EXPECT_FALSE(MirabelAdView::interstitialContainer());
}

TEST_F(AdViewTest, LandscapeInterstitialIsTurned) {
    htmlAd("wide", Dictionary{{"adSlotType", Value(6)}, {"width", Value(480)}, {"height", Value(320)}});
    auto view = preparedView(true, 6);
    ASSERT_TRUE(lastPrepare_);
    view->displayInterstitial();
    auto inner = view->superview();
    ASSERT_TRUE(inner);
    // Portrait: the slot's 480 differs from the content's 320.
    auto expected = MirabelAdView::landscapeTransform(480, 320, 1);
    EXPECT_EQ(inner->transform(), expected);
    // The frame is that of the turned view: the 480 by 320 content covers 320 by 480 on the
    // portrait screen.
    EXPECT_EQ(inner->frame().size, (ui::Size{320, 480}));
    // Without animation the container and the ad view's parent are gone on return, so no virtual
    // time has to pass.
    view->dismissInterstitialAnimated(false);
    EXPECT_FALSE(MirabelAdView::interstitialContainer());
    EXPECT_FALSE(view->superview());

    // Landscape-left: the content is as wide as the slot, the inner view turns the other way.
    ui::Application::sharedApplication().setStatusBarOrientation(ui::kInterfaceOrientationLandscapeLeft);
    // The same view can be shown again after an unanimated dismissal. A new inner view is fetched,
    // as the geometry is worked out again for the current orientation.
    view->displayInterstitial();
    inner = view->superview();
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->frame().size, (ui::Size{480, 320}));
    // Both widths are 480 here, so the rotation follows the orientation alone, not a difference
    // between slot and content.
    EXPECT_EQ(inner->transform(), MirabelAdView::landscapeTransform(480, 480, ui::kInterfaceOrientationLandscapeLeft));
    view->dismissInterstitialAnimated(false);
}

// A movie slot's interstitial plays the controller's movie between its will- and did-display.
class MovieAdController : public MirabelAdViewController {
public:
    // May be empty, so playMovie() tests it before the call.
    std::function<void()> played;
    void playMovie() override {
        if (played) played();
    }
};

TEST_F(AdViewTest, AMovieSlotPlaysItsMovieAsItsInterstitialShows) {
    // The delegate and the fake movie write to one list, which is what lets the test compare their
    // order.
    auto delegate = std::make_shared<CountingDelegate>();
    // The factory must be registered before the view is prepared, since preparation looks the
    // controller up by the class name stored with the ad.
    mirabel::MirabelAdServer::registerAdViewControllerClass("MMTestMovieController", [delegate] {
        auto controller = std::make_shared<MovieAdController>();
        controller->played = [delegate] { delegate->calls.push_back("playMovie"); };
        return controller;
    });
    storeAd("movie", Dictionary{{"adSlotType", Value(7)}, {"width", Value(480)}, {"height", Value(320)},
                                {"avcClassName", Value("MMTestMovieController")}});
    auto view = preparedView(true, 7);
    EXPECT_TRUE(lastPrepare_);
    ASSERT_TRUE(std::dynamic_pointer_cast<MovieAdController>(view->adVC()));
    view->setDelegate(delegate);
    // The whole sequence is complete on return: with no container to animate, no virtual time is
    // needed before the did-calls.
    view->displayInterstitial();
    EXPECT_EQ(delegate->calls,
              (std::vector<std::string>{"willInterstitial", "willStart", "playMovie", "didInterstitial", "didStart"}));
    EXPECT_FALSE(MirabelAdView::interstitialContainer()) << "the movie shows itself";
    // The controller is unloaded while its class is still registered. The registry is shared by
    // the process, so the name is then taken out to keep it from later tests.
    view->setAdVC(nullptr);
    mirabel::MirabelAdServer::unregisterAdViewControllerClass("MMTestMovieController");
}

// The ad server asks a controller's ad view to load again: the slot's next ad comes with a fresh
// controller. The operations the server keeps for the SDK's callers change nothing.
TEST_F(AdViewTest, TheServerRefreshesTheViewOfAController) {
    htmlAd("first");
    auto view = preparedView(true);
    ASSERT_TRUE(lastPrepare_);
    auto before = view->adVC();
    // Gives null for a controller that is not an HTML one, or for null itself, so the result needs
    // a check before its page is used.
    auto pageOf = [](const std::shared_ptr<MirabelAdViewController>& controller) {
        auto html = std::dynamic_pointer_cast<mirabel::MMHTMLAdViewController>(controller);
        return html ? html->getWebView() : nullptr;
    };
    auto firstPage = pageOf(before);
    auto server = mirabel::MirabelAdServer::sharedServer();
    EXPECT_TRUE(server->refreshAdViewController(before));
    ASSERT_TRUE(view->adVC());
    // Only one ad is stored, so the refreshed view shows "first" again; the new controller, not
    // the ad's ID, is the sign that a reload took place.
    EXPECT_NE(view->adVC(), before);
    EXPECT_FALSE(before->adView()) << "the old controller let go of the view";
    // The slot's ads, one after another, take one share of the main thread.
    ASSERT_TRUE(firstPage && pageOf(view->adVC()));
    EXPECT_NE(pageOf(view->adVC()), firstPage);
    EXPECT_EQ(pageOf(view->adVC())->pageBudget(), firstPage->pageBudget());
    EXPECT_EQ(view->adVC()->ad()->adID, "first");
    // Null and a controller that belongs to no view are both refused with false, as there is
    // nothing to load into.
    EXPECT_FALSE(server->refreshAdViewController(nullptr));
    EXPECT_FALSE(server->refreshAdViewController(std::make_shared<MirabelAdViewController>())) << "no ad view";
    const auto installed = view->adVC();
    server->preloadResourcesForTypes(foundation::Array{Value(1), Value(5)});
    server->doStaticSetup();
    server->writeSharedInternalResourceFilesToPath();
    EXPECT_EQ(view->adVC(), installed);
    // The cache holds only the database, the ad's folder and its page, so the three calls wrote no
    // files into it.
    EXPECT_EQ(filesBelow(adCache()), (std::vector<std::string>{"MMAdCache.sql", "first", "first/index.html"}));
}

// A custom close button over an interstitial: its artwork read from the button's folder (the hit
// picture for the selected state), the picture placed by its corner rule, the hit area by its
// box, and a touch on the hit area closes the interstitial.
TEST_F(AdViewTest, ACustomCloseButtonIsPlacedWithItsImages) {
    // The portrait and landscape halves of the record get different offsets and sizes, so that a
    // mix-up of the two would show in the frames.
    mirabel::MMCachedCloseButton record;
    record.closebuttonName = "Corner";
    record.verticalImageName = "v.png", record.verticalHitImageName = "vh.png";
    // The landscape half names one file for both states, so only three pictures are written below.
    record.horizonalImageName = "h.png", record.horizonalHitImageName = "h.png";
    record.verticalCornerPlacement = record.horizonalCornerPlacement = 2;
    record.verticalCornerOffsetX = 3, record.verticalCornerOffsetY = 4, record.verticalWidth = 30, record.verticalHeight = 20;
    record.horizonalCornerOffsetX = 5, record.horizonalCornerOffsetY = 6, record.horizonalWidth = 40, record.horizonalHeight = 24;
    record.verticalHitX1 = 1, record.verticalHitY1 = 2, record.verticalHitX2 = 11, record.verticalHitY2 = 22;
    record.horizonalHitX1 = 1, record.horizonalHitY1 = 2, record.horizonalHitX2 = 11, record.horizonalHitY2 = 22;
    // The record must be in the database before an ad that names it through closeButtonLibID is
    // displayed.
    ASSERT_TRUE(buttonDB()->insertCachedCloseButton(record));
    // Makes a picture of one colour, so that a single pixel is enough to tell which file a button
    // state was read from.
    auto png = [](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        auto bytes = ui::Image::filled(20, 10, r, g, b)->pngRepresentation();
        return std::string(bytes->begin(), bytes->end());
    };
    // The folder has the button's name, here Corner, and the files have the names given in the
    // record.
    writeFile(buttonCache() + "/Corner/v.png", png(255, 0, 0));
    writeFile(buttonCache() + "/Corner/vh.png", png(0, 0, 255));
    writeFile(buttonCache() + "/Corner/h.png", png(0, 255, 0));

    struct Case {
        int slotType, width, height;
        ui::Rect imageFrame, hitFrame;
        std::uint32_t normal, selected;
    };
    // In portrait the hit area starts at the corner offset plus the box's first corner, 3 + 1 = 4
    // and 4 + 2 = 6, and measures 11 - 1 = 10 by 22 - 2 = 20. The colours are red, green, blue,
    // alpha from the top byte down, so opaque red is 0xFF0000FF.
    const Case cases[] = {
        {5, 320, 480, MirabelAdView::verticalPlaceCustomCloseButtonInCorner(record), {3 + 1, 4 + 2, 10, 20},
         0xFF0000FFu, 0x0000FFFFu},
        {6, 480, 320, MirabelAdView::horizonalRightPlaceCustomCloseButtonInCorner(record),
         MirabelAdView::hitBoxForCloseButton(record, MirabelAdView::HitBoxCase::HorizontalRight,
                                             MirabelAdView::horizonalRightPlaceCustomCloseButtonInCorner(record).origin),
         0x00FF00FFu, 0x00FF00FFu}, // one picture for both: the selected state shows the normal one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slotType);
        // The ID differs for each slot type, so the second pass does not replace the first ad.
        const std::string id = "closable" + std::to_string(c.slotType);
        htmlAd(id, Dictionary{{"adSlotType", Value(c.slotType)}, {"width", Value(c.width)}, {"height", Value(c.height)},
                              {"displaysCloseButton", Value(true)}, {"closeButtonLibID", Value("Corner")}});
        auto view = preparedView(true, c.slotType);
        ASSERT_TRUE(lastPrepare_);
        view->displayInterstitial();
        auto container = MirabelAdView::interstitialContainer();
        ASSERT_TRUE(container);
        const auto& views = container->subviews();
        // The inner view with the ad, the picture and the hit area must all be there before the
        // list is indexed from its end.
        ASSERT_GE(views.size(), 3u);
        auto image = std::dynamic_pointer_cast<ui::Button>(views[views.size() - 2]);
        // The hit area is added last and therefore lies above the picture, where it receives the
        // touches.
        auto hit = std::dynamic_pointer_cast<ui::Button>(views.back());
        ASSERT_TRUE(image && hit);
        EXPECT_EQ(image->frame(), c.imageFrame);
        EXPECT_EQ(hit->frame(), c.hitFrame);
        ASSERT_TRUE(image->imageForState(ui::kControlStateNormal));
        EXPECT_EQ(image->imageForState(ui::kControlStateNormal)->pixelAt(0, 0), c.normal);
        ASSERT_TRUE(image->imageForState(ui::kControlStateSelected));
        EXPECT_EQ(image->imageForState(ui::kControlStateSelected)->pixelAt(0, 0), c.selected);
        // The hit area has no picture of its own; it only marks where a touch counts.
        EXPECT_FALSE(hit->imageForState(ui::kControlStateNormal));
        EXPECT_FALSE(image->adjustsImageWhenHighlighted());
        // The custom button closes on touch-down, so no touch-up is sent. Half a second of virtual
        // time then covers the closing animation.
        hit->sendActionsForControlEvents(ui::kControlEventTouchDown);
        advance(0.5);
        EXPECT_FALSE(MirabelAdView::interstitialContainer());
    }
}

TEST_F(AdViewTest, PlaceAdOnPageRefusesInterstitials) {
    struct Case { int slotType, width, height; bool placed; };
    for (const auto& c : std::vector<Case>{{2, 300, 75, true}, {5, 320, 480, false}, {6, 480, 320, false},
                                           {3, 320, 50, true}}) {
        std::string id = "slot" + std::to_string(c.slotType);
        htmlAd(id, Dictionary{{"adSlotType", Value(c.slotType)}, {"width", Value(c.width)}, {"height", Value(c.height)}});
        auto view = preparedView(true, c.slotType);
        ASSERT_TRUE(lastPrepare_) << c.slotType;
        // Taken after preparation, because the slot type may already have changed the size from
        // 320 by 50.
        ui::Rect before = view->frame();
        // The first argument is the vertical position and the second the horizontal one: 40, 7
        // gives an origin of x 7, y 40. The size stays that of the slot, and the full-screen types
        // 5 and 6 do not move.
        view->placeAdOnPage(40, 7);
        if (c.placed)
            EXPECT_EQ(view->frame(), ui::Rect(7, 40, c.width, c.height)) << c.slotType;
        else
            EXPECT_EQ(view->frame(), before) << c.slotType;
    }
}

TEST_F(AdViewTest, CornerFramesAndHitBoxes) {
    mirabel::MMCachedCloseButton b;
    b.verticalCornerOffsetX = 3, b.verticalCornerOffsetY = 4, b.verticalWidth = 30, b.verticalHeight = 20;
    b.horizonalCornerOffsetX = 5, b.horizonalCornerOffsetY = 6, b.horizonalWidth = 40, b.horizonalHeight = 24;
    // W = 320, H = 480.
    struct Case { int placement; ui::Rect vertical, left, right; };
    // The offsets also enlarge the frame: 30 + 3 = 33 by 20 + 4 = 24. Vertical placement 1 gives x
    // = 320 - 30 + 3 = 293 and y = 480 - 20 + 4 = 464. The landscape rules work on the portrait
    // screen, so the axes swap: left placement 1 gives x = 320 - 24 + 6 = 302, y = 5, and a size
    // of 24 + 6 = 30 by 40 + 5 = 45.
    for (const auto& c : std::vector<Case>{
             {0, {323, 4, 33, 24}, {6, 5, 30, 45}, {285, 462, 45, 30}},
             {1, {293, 464, 33, 24}, {302, 5, 30, 45}, {5, 462, 45, 30}},
             {2, {3, 4, 33, 24}, {6, 445, 30, 45}, {302, 5, 30, 45}},
             {3, {3, 484, 33, 24}, {302, 445, 30, 45}, {5, 6, 45, 30}},
             {7, {3, 4, 33, 24}, {6, 445, 30, 45}, {302, 5, 30, 45}}, // unknown: the top-left rule
         }) {
        // Both placements get the same number, so each row checks the three rules for one corner
        // code.
        b.verticalCornerPlacement = b.horizonalCornerPlacement = c.placement;
        EXPECT_EQ(MirabelAdView::verticalPlaceCustomCloseButtonInCorner(b), c.vertical) << c.placement;
        EXPECT_EQ(MirabelAdView::horizonalLeftPlaceCustomCloseButtonInCorner(b), c.left) << c.placement;
        EXPECT_EQ(MirabelAdView::horizonalRightPlaceCustomCloseButtonInCorner(b), c.right) << c.placement;
    }
    // Both halves get the same box, so the differences in the table below come only from the case
    // and the placement.
    b.verticalHitX1 = 1, b.verticalHitY1 = 2, b.verticalHitX2 = 11, b.verticalHitY2 = 22;
    b.horizonalHitX1 = 1, b.horizonalHitY1 = 2, b.horizonalHitX2 = 11, b.horizonalHitY2 = 22;
    using Which = MirabelAdView::HitBoxCase;
    struct HitCase { Which which; int placement; ui::Rect expected; };
    // From the origin 100, 200 the vertical box starts at 101, 202 and measures 10 by 20. The
    // horizontal ones swap the axes: 102, 201 and 20 by 10. For the left case with placement 0 or
    // 2 the distance is taken from the far end, so y = 200 + 480 - 11 = 669.
    for (const auto& c : std::vector<HitCase>{
             {Which::Vertical, 0, {101, 202, 10, 20}},
             {Which::HorizontalRight, 0, {102, 201, 20, 10}},
             {Which::HorizontalRight, 2, {102, 201, 20, 10}},
             {Which::HorizontalLeft, 1, {102, 201, 20, 10}},
             {Which::HorizontalLeft, 3, {102, 201, 20, 10}},
             {Which::HorizontalLeft, 0, {102, 200 + 480 - 11, 20, 10}},
             {Which::HorizontalLeft, 2, {102, 200 + 480 - 11, 20, 10}},
         }) {
        // Only the horizontal placement changes; the vertical box is worked out from the origin
        // and the hit corners.
        b.horizonalCornerPlacement = c.placement;
        EXPECT_EQ(MirabelAdView::hitBoxForCloseButton(b, c.which, ui::Point{100, 200}), c.expected)
            << int(c.which) << "/" << c.placement;
    }
}

TEST_F(AdViewTest, BridgeArgumentsAndTheLaunchFromAWebPage) {
    // One string covers the parsing rules: blanks around names and values are cut off, %20 is
    // decoded, a name without an equals sign gets an empty value, and the later of two equal names
    // wins.
    auto args = MirabelAdView::argumentsFromBridgeString("launchAd?a=1&b& c = x%20y &a=2");
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, (std::map<std::string, std::string>{{"a", "2"}, {"b", ""}, {"c", "x y"}}));
    // Without a question mark there is no argument list, which is answered with no value and not
    // with an empty map.
    EXPECT_FALSE(MirabelAdView::argumentsFromBridgeString("launchAd"));
    EXPECT_EQ(*MirabelAdView::argumentsFromBridgeString("m?q=1"), (std::map<std::string, std::string>{{"q", "1"}}));

    auto page = std::make_shared<ui::WebView>(ui::Rect(0, 0, 300, 75));
    auto view = MirabelAdView::initWithFrame(ui::Rect(0, 0, 300, 75));
    // False means the address is not a launch. The scheme, the command and the separator are each
    // wrong in one of these three calls.
    EXPECT_FALSE(view->adInterrogator("http://127.0.0.1/launchAd?adID=x", page, 0));
    EXPECT_FALSE(view->adInterrogator("mirabel:other?adID=x", page, 0));
    EXPECT_FALSE(view->adInterrogator("mirabel", page, 0));
    // "launchAd" right after "mirabel:" is the launch; an ad the page has no slot for shows the
    // alternate HTML.
    EXPECT_TRUE(view->adInterrogator("mirabel:launchAd?adID=none&alternate=%3Cp%3Enothing%3C%2Fp%3E", page, 0));
    ASSERT_FALSE(page->loadedHTML().empty());
    EXPECT_EQ(page->loadedHTML().back(), "<p>nothing</p>");
    // A doubled colon is accepted as well, and a missing alternate does not change the answer.
    EXPECT_TRUE(view->adInterrogator("mirabel::launchAd?adID=none", page, 0));
}

TEST_F(AdViewTest, RunJSAnswersThePagesJsonForValuesAndErrors) {
    auto page = std::make_shared<ui::WebView>(ui::Rect(0, 0, 300, 75));
    page->loadHTMLString("<html><body><p id='t'>Harbour</p><script>var ferry = {at: 9};</script></body></html>");
    // The expressions use the page's element and its global variable, which exist only once the
    // page has loaded.
    ASSERT_TRUE(pumpUntil([&] { return !page->isLoading(); }));
    struct Case { std::string expression, answer; };
    // Answers are JSON text, so a string comes back with its quotes and escapes while a number
    // comes back bare. An exception does not fail the call: the thrown value is turned into JSON
    // in the same way, here the object with code 7.
    for (const auto& c : std::vector<Case>{
             {"1 + 2", "3"},
             {"ferry", "{\"at\":9}"},
             {"document.getElementById('t').textContent", "\"Harbour\""},
             {"\"quote \\\" and \\\\ backslash\"", "\"quote \\\" and \\\\ backslash\""},
             {"'line\\nbreak'", "\"line\\nbreak\""},
             {"(function () { throw {code: 7}; })()", "{\"code\":7}"},
             {"\"); alert(1); (\"", "\"); alert(1); (\""}, // stays one expression, no breaking out
         }) {
        EXPECT_EQ(MirabelAdView::runJS(c.expression, *page), c.answer) << c.expression;
    }
}

// ---- The controller ----------------------------------------------------------------------------------------

class AdControllerTest : public AdViewTest {
protected:
    // Returns copies in order of arrival, so a result stays valid when notes_ is cleared or grows.
    std::vector<foundation::Notification> received(const char* name) {
        std::vector<foundation::Notification> out;
        for (const auto& n : notes_)
            if (n.name == name) out.push_back(n);
        return out;
    }
    // The clicked notice is added by hand to the controller's own list. The null object means that
    // notices from any sender are taken, so a test with several controllers sees all of theirs.
    void listen() {
        auto names = MirabelAdViewController::notifications();
        names.push_back(mirabel::kAdVCAdClickedNotification);
        for (const auto& name : names)
            foundation::NotificationCenter::defaultCenter().addObserver(this, name, nullptr,
                                                                         [this](const foundation::Notification& n) {
                                                                             // The lambda holds a bare pointer to the fixture, so
                                                                             // the observer has to be removed before the fixture
                                                                             // is destroyed.
                                                                             notes_.push_back(n);
                                                                         });
    }
    // The observer goes first, so that notices posted while the base fixtures are taken down no
    // longer reach this object. This also runs for tests that never called listen().
    void TearDown() override {
        foundation::NotificationCenter::defaultCenter().removeObserver(this);
        AdViewTest::TearDown();
    }
    std::vector<foundation::Notification> notes_;
};

TEST_F(AdControllerTest, ExitCodesAtUnload) {
    htmlAd("exits");
    listen();
    struct Case { std::optional<int> set; int expected; };
    // At unload an unset code, 0 and 6 all become 2, while 1, 3 and 4 are kept because they
    // already name a reason. The unset row leaves the event as loading made it.
    for (const auto& c : std::vector<Case>{{std::nullopt, 2}, {0, 2}, {6, 2}, {1, 1}, {3, 3}, {4, 4}}) {
        // Each pass expects exactly one viewed notice, so those of the pass before must go.
        notes_.clear();
        auto view = preparedView(true);
        ASSERT_TRUE(lastPrepare_);
        auto controller = view->adVC();
        if (c.set) controller->event()->setNumber(Value(*c.set), "MMAdExit");
        // Taking the controller away unloads it. That settles the exit code and posts both the
        // viewed and the unload notice before the call returns.
        view->setAdVC(nullptr);
        auto viewed = received(mirabel::kAdVCAdViewedNotification);
        ASSERT_EQ(viewed.size(), 1u);
        // The event travels in the notice's user info and is rebuilt from there, which checks what
        // an observer receives and not just the controller's own copy.
        auto event = mirabel::MirabelEvent::fromUserInfoValue(viewed[0].userInfo["MMAdEvent"]);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->numbers()["MMAdExit"], Value(c.expected)) << c.set.value_or(-1);
        EXPECT_EQ(received(mirabel::kAdVCDidUnload).size(), 1u);
        EXPECT_FALSE(controller->ad()) << "the ad goes, the event stays";
        EXPECT_TRUE(controller->event());
    }
}

// Nothing listens for the test here: the result is read back from the tracking database, so the
// whole path from controller through manager to store is covered.
TEST_F(AdControllerTest, TheViewedEventReachesTheQueueThroughTheManager) {
    htmlAd("queued");
    auto view = preparedView(true);
    ASSERT_TRUE(lastPrepare_);
    // The application ends: exit code 4, the event goes to the tracking store.
    foundation::NotificationCenter::defaultCenter().post(ui::kApplicationWillTerminateNotification,
                                                         &ui::Application::sharedApplication());
    EXPECT_FALSE(view->adVC()->loaded());
    // Other kinds of events may be in the queue too, so the loop picks out the viewed ones and
    // expects a single one for this ad.
    auto queued = manager().trackedEventDB()->retrieveQueuedEvents();
    ASSERT_TRUE(queued);
    int viewed = 0;
    for (const auto& event : *queued)
        if (event.eventType == std::optional<std::string>("MMAdViewed")) {
            ++viewed;
            EXPECT_EQ(event.adID, std::optional<std::string>("queued"));
            EXPECT_EQ(event.adExit, 4);
        }
    EXPECT_EQ(viewed, 1);
}

TEST_F(AdControllerTest, VisibilityIsTestedEverySecondOnTheVirtualClock) {
    htmlAd("seen");
    listen();
    auto view = preparedView(true);
    ASSERT_TRUE(lastPrepare_);
    auto controller = view->adVC();
    // Being in the window is not enough: the flag changes only when the timed test has run for the
    // first time.
    EXPECT_FALSE(controller->visible());
    advance(1.0);
    EXPECT_TRUE(controller->visible());
    EXPECT_TRUE(controller->firstView());
    EXPECT_EQ(received(mirabel::kAdVCDidAppear).size(), 1u);
    // The start time is written into the event when the ad is first seen.
    EXPECT_TRUE(controller->event()->numbers().find("MMAdStartTimeKey"));
    // Two more tests find the same state; notices are posted for changes only.
    advance(2.0);
    EXPECT_EQ(received(mirabel::kAdVCDidAppear).size(), 1u) << "no change, no notice";

    // Covered by another view: newly not visible.
    auto cover = std::make_shared<ui::View>(ui::Rect(0, 0, 320, 480));
    window_->addSubview(cover);
    advance(1.0);
    EXPECT_FALSE(controller->visible());
    EXPECT_EQ(received(mirabel::kAdVCDidDisappear).size(), 1u);
    cover->removeFromSuperview();

    // A hidden ad view is skipped: nothing changes while it is hidden.
    view->setHidden(true);
    advance(2.0);
    EXPECT_FALSE(controller->visible());
    EXPECT_EQ(received(mirabel::kAdVCDidAppear).size(), 1u);
}

TEST_F(AdControllerTest, EnablePatchCountsEveryAdAsDisplayedAndPostsNothing) {
    htmlAd("patched");
    listen();
    // Set before the view is prepared. The value lives in the shared user defaults, from which
    // TearDown removes it.
    foundation::UserDefaults::standardUserDefaults()->setBool(true, mirabel::kMMEnablePatch1);
    auto view = preparedView(true);
    ASSERT_TRUE(lastPrepare_);
    // Without the patch a hidden view would be skipped and would never get its first view; with it
    // the ad counts after one second all the same.
    view->setHidden(true);
    advance(1.0);
    EXPECT_TRUE(view->adVC()->firstView());
    EXPECT_TRUE(received(mirabel::kAdVCDidAppear).empty());
    EXPECT_TRUE(received(mirabel::kAdVCDidDisappear).empty());
}

TEST_F(AdControllerTest, FirstDisplayCountsOnceAndSendsTheTrackingPixels) {
    test::LoopbackHTTPServer server([](const test::HTTPServerRequest&) { return test::HTTPServerReply::ok("GIF89a"); });
    auto ad = htmlAd("pixels", Dictionary{{"trackingPixels",
                                           Value(foundation::Array{
                                               Value(server.url("/px?d=[MM_DEVICEID]&r=[MM_RANDOM]")),
                                               Value(server.url("/plain")),
                                               Value("file:///etc/hostname"),
                                           })}});
    auto view = preparedView(true);
    ASSERT_TRUE(lastPrepare_);
    auto controller = view->adVC();
    // The count is compared with its value before the call, so the test does not depend on where
    // it starts.
    const int before = controller->ad()->impressions;
    // Called directly instead of through the timed test. The second call must neither raise the
    // count nor send the pixels again.
    controller->firstTimeDisplayed();
    controller->firstTimeDisplayed();
    EXPECT_EQ(controller->ad()->impressions, before + 1);
    ASSERT_TRUE(pumpUntil([&] { return server.requestCount() >= 2; }));
    // Waiting ends at the second request; this extra turn lets a repeated or unwanted one arrive
    // before the total is checked.
    pump();
    auto requests = server.receivedRequests();
    ASSERT_EQ(requests.size(), 2u) << "the file URL is not requested";
    std::vector<std::string> targets{requests[0].target, requests[1].target};
    // The two requests may reach the server in either order. Sorting puts /plain before /px,
    // because l comes before x.
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets[0], "/plain");
    EXPECT_EQ(targets[1], "/px?d=" + mirabel::MirabelAnalyticsManager::deviceID() + "&r=" +
                              std::to_string(controller->ad()->randomValue));
    EXPECT_EQ(requests[0].method, "GET");
}

TEST_F(AdControllerTest, ExpandingTwiceOpensOneExpandedAd) {
    htmlAd("grows", Dictionary{{"expandedMainFile", Value("big.html")}, {"expandedWidth", Value(320)},
                               {"expandedHeight", Value(400)}});
    int made = 0;
    // The hook stands in for the real expanded ad and counts how often one is made. It refers to a
    // local variable, so it must not be called after this test; TearDown clears it.
    mirabel::mirabelAdHooks().makeModalAd = [&](MirabelAdViewController&) {
        ++made;
        return std::make_shared<ui::ViewController>();
    };
    auto view = preparedView(true);
    ASSERT_TRUE(lastPrepare_);
    auto controller = view->adVC();
    // The first call opens the expanded ad; the two that follow find it up and do nothing, so the
    // count stays at 1.
    controller->expandAd();
    controller->expandAd();
    view->expandAd(); // the application's own expansion is ignored too while it is up
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(controller->event()->numbers().find("MMAdExpand"));
    // This key belongs to an expansion started by the application. It is missing because the
    // view's own call was ignored, not merely left unmarked.
    EXPECT_FALSE(controller->event()->numbers().find("MMAdAppForceExpand"));
    EXPECT_TRUE(MirabelAdViewController::monitoredAds().empty()) << "not tested while expanded";
    // The expansion has stopped user interaction in the shared application, so the stop is ended
    // here by hand before the next view is used.
    ui::Application::sharedApplication().endIgnoringInteractionEvents();

    // Without an expanded file nothing opens.
    htmlAd("flat");
    auto flat = preparedView(true);
    // The count of 1 is the one from the first ad; an ad without expandedMainFile adds nothing to
    // it.
    flat->adVC()->expandAd();
    EXPECT_EQ(made, 1);
}

TEST_F(AdControllerTest, MoviesPlayOnlyFromTheAdsFolderOrTheWeb) {
    htmlAd("movie");
    // The content does not matter, since the test looks only at which address is accepted and
    // given to the player.
    writeFile(adCache() + "/movie/clip.mp4", "not really a movie");
    auto view = preparedView(true);
    auto controller = view->adVC();
    // A path that climbs out of the ad's folder is refused, and so is a direct file address.
    // Neither attempt may leave a player behind.
    EXPECT_FALSE(controller->createAndPlayVideo("../../../../etc/hostname"));
    EXPECT_FALSE(controller->createAndPlayVideo("file:///etc/hostname"));
    EXPECT_FALSE(controller->embeddedMoviePlayer());
    // A bare name is resolved against the ad's own folder, which gives the full file address
    // checked below.
    EXPECT_TRUE(controller->createAndPlayVideo("clip.mp4"));
    ASSERT_TRUE(controller->embeddedMoviePlayer());
    EXPECT_EQ(controller->embeddedMoviePlayer()->contentURL(), "file://" + adCache() + "/movie/clip.mp4");
    // The controller lets the player go when playback ends, so a null player means that nothing is
    // playing.
    controller->embeddedMoviePlayer()->finishPlayback();
    EXPECT_FALSE(controller->embeddedMoviePlayer());
}

TEST_F(AdControllerTest, ClickThroughIsCountedAndDownloadsLinkParentAndChild) {
    htmlAd("parent", Dictionary{{"clickThroughURLString", Value("http://127.0.0.1/offer")}});
    listen();
    auto view = preparedView(true);
    auto controller = view->adVC();
    // One click posts one notice and stores the target address in the controller's event.
    controller->performClickThrough();
    auto clicked = received(mirabel::kAdVCAdClickedNotification);
    ASSERT_EQ(clicked.size(), 1u);
    EXPECT_EQ(controller->event()->strings()["MMAdUrlString"], Value("http://127.0.0.1/offer"));

    htmlAd("child", Dictionary{{"notForAdRotation", Value(true)}});
    // The child is asked for by its ID and replaces the parent in the same view. The parent's
    // controller is kept alive by this test's pointer, so its event can still be read afterwards.
    ASSERT_TRUE(controller->downloadNewAdIntoBrowser("child", std::nullopt));
    EXPECT_EQ(controller->event()->strings()["MMAdChildAdID"], Value("child"));
    // The link is stored on both sides: the old controller's event names the child, the new
    // controller's event names the parent.
    ASSERT_NE(view->adVC(), controller);
    EXPECT_EQ(view->adVC()->event()->strings()["MMAdParentAdID"], Value("parent"));

    // The handler accepts only addresses that begin with maps:, because rfind with position 0 can
    // match at the start alone. The second launch below is therefore refused.
    ui::Application::sharedApplication().setCanOpenURLHandler([](const std::string& url) { return url.rfind("maps:", 0) == 0; });
    EXPECT_TRUE(view->adVC()->launchAnotherApp("maps:harbour", std::nullopt));
    EXPECT_FALSE(view->adVC()->launchAnotherApp("unknown:thing", std::nullopt));
}

} // namespace
} // namespace mirabel_test
