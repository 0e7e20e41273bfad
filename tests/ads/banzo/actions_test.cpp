// What a click on a Banzo ad opens: the take-over of the screen (presented by the host's screen
// or in a window of its own, the status bar, orientations, stacked screens, closing once), the
// landing page, browser and canvas screens, the page bridge ("banzo:" commands, mail, calls,
// store and movie links, load errors), the click actions with their pings and launches, and the
// full-screen video player with its overlay.
#include "banzo_fixture.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Media.h"
#include "platform/ui/Window.h"
#include "src/ads/banzo/BanzoBrowserController.h"
#include "src/ads/banzo/BanzoClickToCallAlert.h"
#include "src/ads/banzo/BanzoController.h"
#include "src/ads/banzo/BanzoDelegateWrapper.h"
#include "src/ads/banzo/BanzoModalHelper.h"
#include "src/ads/banzo/BanzoModalViewController.h"
#include "src/ads/banzo/BanzoOldSchoolSingleAdView.h"
#include "src/ads/banzo/BanzoOpener.h"
#include "src/ads/banzo/BanzoVideoInfo.h"
#include "src/ads/banzo/BanzoVideoPlayerOverlayView.h"
#include "src/ads/banzo/BanzoVideoViewController.h"
#include "src/ads/banzo/BanzoWebView.h"
#include "src/ads/banzo/BanzoWebViewController.h"

#include <numbers>
#include <thread>

namespace banzo_test {
namespace {

using banzo::BanzoModalHelper;
using banzo::BanzoModalViewController;
using banzo::BanzoOpener;
using M = BanzoDelegateMethod;

// The modal controller's own behaviour, on a screen that shows nothing of its own.
class PlainModal : public BanzoModalViewController {
public:
    // Reports a finished load from the start, so the modal has no page or download to wait for and
    // the tests that use it see only what the base class does about frames, angles, orientations
    // and the status bar.
    ui::LoadOutcome loadOutcome() const override { return ui::LoadOutcome::loaded(); }
};

// A host screen that turns only to the orientations given, noting what it was asked.
class Screen : public ui::ViewController {
public:
    // Only 1, portrait, is allowed unless a test replaces the set, as the form sheet test does
    // with all four orientations to let its sheet turn.
    std::set<int> turns{1};
    // Holds the questions in the order they came, repeats included. Nothing here empties it, so a
    // test that compares the whole list also proves that no question was put before the call it
    // looks at.
    std::vector<int> asked;
    bool shouldAutorotateToInterfaceOrientation(int orientation) override {
        asked.push_back(orientation);
        return turns.count(orientation) > 0;
    }
};

// Puts a host window with one screen in place, answers clicks from the test server, and offers the
// steps that the tests share: showAd() puts a banner on the host's screen and keeps the wrapper of
// the host's delegate, tapAd() clicks it and waits for the take-over, and settled() waits for a
// page. showAd() has to run before tapAd() or any use of banner and wrapper. The tests read
// results from the host's notices, the key window and the list of URLs given to the application.
class ActionsTest : public BanzoTest {
protected:
    void SetUp() override {
        BanzoTest::SetUp();
        cacheIcons();
        // The tests count these five callbacks under the short names "willPresent:",
        // "didPresent:", "willDismiss:", "didDismiss:" and "willTerminate:", so they are switched
        // on before an ad is requested.
        host->implement({M::WillPresentFullScreenModalFromAd, M::DidPresentFullScreenModalFromAd,
                         M::WillDismissFullScreenModalFromAd, M::DidDismissFullScreenModalFromAd,
                         M::ApplicationWillTerminateFromAd});
        screen = std::make_shared<Screen>();
        host->screen = screen;
        window = keyWindowShowing(screen->view());
        server.setClickAnswer(server.fixture("click_answer.json"));
        // With openable left empty each URL can be opened. Once a test fills the set, only exact
        // matches can, so "TEL:5550101" and "tel:5550101" are two different entries.
        ui::Application::sharedApplication().setCanOpenURLHandler([this](const std::string& url) {
            return openable.empty() || openable.count(url) > 0;
        });
    }
    void TearDown() override {
        // The handler captures this test object while the application object is shared and
        // outlives it, so the handler has to go before the test does.
        ui::Application::sharedApplication().setCanOpenURLHandler(nullptr);
        window.reset();
        BanzoTest::TearDown();
    }
    // A text ad shown under the host's screen, its action the one given.
    void showAd(const std::string& action = "screen") {
        // Swaps the action in the fixture's ad text, for example "6":"url" becomes "6":"screen";
        // asking for "url" leaves the text as it was. The function returns void because the
        // assertion below leaves it with a bare return.
        server.setAd(foundation::replacingOccurrences(server.fixture("text_ad.json"), "\"6\":\"url\"",
                                                      "\"6\":\"" + action + "\""));
        banner = requestBanner();
        // Waiting for the notice makes sure that the controller has an ad to click. The notice
        // stays in host->notices, which is why later comparisons of the whole list begin with
        // "didReceiveAd".
        ASSERT_EQ(nextNotice(), "didReceiveAd");
        banner->setFrame(ui::Rect(0, 400, 320, 48));
        screen->view()->addSubview(banner);
        // Openers that a test builds by hand are given this same wrapper, so what they report
        // reaches the same host and is counted together with the banner's own notices.
        wrapper = banner->controller()->pubDelegate();
    }
    // Taps the shown ad and waits until something takes the screen.
    std::shared_ptr<BanzoModalViewController> tapAd() {
        // The click's answer comes over the network, hence the wait. The result is null when
        // nothing arrived in time or when the presented screen is of another type, so callers
        // check it first. It watches the host's screen only: a take-over in a window of its own
        // never shows up there, and such a test has to ask
        // BanzoModalHelper::onScreenModalViewController() instead.
        banner->controller()->currentlyDisplayedAd()->click();
        waitFor([&] { return screen->modalViewController() != nullptr; });
        return std::dynamic_pointer_cast<BanzoModalViewController>(screen->modalViewController());
    }
    // A page's load finished (or the wait ran out).
    bool settled(const std::shared_ptr<ui::WebView>& web) {
        // A web view that is not loading counts as settled at once, so call this after the load
        // has been started. False means that the wait ran out with the page still loading.
        return waitFor([&] { return !web->isLoading(); });
    }

    std::shared_ptr<Screen> screen;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<banzo::BanzoView> banner;
    std::shared_ptr<banzo::BanzoDelegateWrapper> wrapper;
    std::set<std::string> openable;
};

// ---- Modal helper ----------------------------------------------------------------------------------

TEST_F(ActionsTest, ModalHelperPresentationAndOrientations) {
    // Presenting from a controller needs both things at once: a host screen and a system of at
    // least 3.0. The row with 2.2.1 has the screen but not the system, the third row has the
    // system but no screen, and both come out false.
    struct Case {
        std::string version;
        bool withScreen;
        bool controllerBased;
    } cases[] = {{"2.2.1", true, false}, {"3.0", true, true}, {"3.0", false, false}, {"4.0", true, true}};
    for (const auto& c : cases) {
        ui::Device::currentDevice().setSystemVersion(c.version);
        BanzoModalHelper helper(c.withScreen ? screen : nullptr);
        EXPECT_EQ(helper.hasValidViewController(), c.controllerBased) << c.version;
        EXPECT_TRUE(helper.isFirstBanzoModal());
    }
    ui::Device::currentDevice().setSystemVersion("4.0");
    // A portrait-only screen: asked 1, 2, 4, 3; orientation 5 never counts.
    BanzoModalHelper helper(screen);
    // The order of the questions is compared before isPublisherSupportedOrientation() is called,
    // so nothing that those later calls may ask can disturb the list.
    helper.checkPublisherSupportedOrientations();
    EXPECT_EQ(screen->asked, (std::vector<int>{1, 2, 4, 3}));
    EXPECT_TRUE(helper.isPublisherSupportedOrientation(1));
    // 2, 3 and 4 were put to the screen and refused by it, while 5 is outside the four
    // orientations that are asked about.
    for (int o : {2, 3, 4, 5}) EXPECT_FALSE(helper.isPublisherSupportedOrientation(o)) << o;
}

// The helper has to remember how the bar stood before it hid it. In row one the bar was visible,
// is hidden for the full-screen style 0 and comes back; in row two it was hidden already, so
// closing must not bring it out. Under style 2, the form sheet, the bar is left as it was in both
// directions.
TEST_F(ActionsTest, HiddenStatusBarStaysHidden) {
    auto& application = ui::Application::sharedApplication();
    struct Case {
        bool hiddenBefore;
        int style;
        bool hiddenDuring, hiddenAfter;
    } cases[] = {{false, 0, true, false}, {true, 0, true, true}, {true, 2, true, true}, {false, 2, false, false}};
    for (const auto& c : cases) {
        application.setStatusBarHidden(c.hiddenBefore);
        // Helper and modal are made anew for each row, so nothing remembered when one row hid the
        // bar can decide what the next row shows on closing.
        BanzoModalHelper helper(screen);
        PlainModal modal;
        modal.setModalPresentationStyle(c.style);
        helper.hideStatusBarIfNeededBeforeShowing(modal);
        EXPECT_EQ(application.isStatusBarHidden(), c.hiddenDuring) << c.style << c.hiddenBefore;
        helper.showStatusBarIfNeededWhenDismissing(modal);
        EXPECT_EQ(application.isStatusBarHidden(), c.hiddenAfter) << c.style << c.hiddenBefore;
    }
}

TEST_F(ActionsTest, ModalGeometry) {
    using V = BanzoModalViewController;
    constexpr double pi = std::numbers::pi;
    // The exit frame is the given frame moved by its own full size towards the edge that is the
    // bottom for the user: orientation 1 adds the height to y (0 + 480), 2 subtracts it, 3
    // subtracts the width from x (0 - 320) and 4 adds it. The size stays the same.
    EXPECT_EQ(V::getExitFrame(ui::Rect(0, 0, 320, 480), 3), ui::Rect(-320, 0, 320, 480));
    EXPECT_EQ(V::getExitFrame(ui::Rect(0, 0, 320, 480), 1), ui::Rect(0, 480, 320, 480));
    EXPECT_EQ(V::getExitFrame(ui::Rect(0, 0, 320, 480), 2), ui::Rect(0, -480, 320, 480));
    EXPECT_EQ(V::getExitFrame(ui::Rect(0, 0, 320, 480), 4), ui::Rect(320, 0, 320, 480));
    // The angle between two orientations is given from 0 up to a full turn, not as a negative one:
    // from 1 to 4 is a quarter turn backwards, and -pi/2 + 2pi makes 3pi/2. The two functions
    // below have opposite signs for orientation 3, so they cannot stand in for each other.
    EXPECT_DOUBLE_EQ(V::radiansBetweenOrientation(1, 4), 3 * pi / 2);
    EXPECT_DOUBLE_EQ(V::radiansBetweenOrientation(3, 3), 0);
    EXPECT_DOUBLE_EQ(V::radiansFromOrientation(3), pi / 2);
    EXPECT_DOUBLE_EQ(V::radiansFromPortrait(3), -pi / 2);
    EXPECT_EQ(V::stringFromUIInterfaceOrientation(4), "LandscapeLeft");
    EXPECT_FALSE(V::stringFromUIInterfaceOrientation(7));
    // In landscape both pairs of the frame are swapped: origin (0, 20) becomes (20, 0) and size
    // 320 by 460 becomes 460 by 320, so the strip of 20 for the status bar stays off the right
    // edge of the content.
    EXPECT_EQ(V::convertApplicationFrame(ui::Rect(0, 20, 320, 460), 3), ui::Rect(20, 0, 460, 320));
    struct Case {
        // 0 allows the two portrait orientations, 1 the two landscape ones and 2 all four. The
        // answers are indexed from zero, so orientation o is looked up at o - 1.
        int allowed;
        std::vector<bool> answers; // for 1, 2, 3, 4
    } cases[] = {{0, {true, true, false, false}}, {1, {false, false, true, true}}, {2, {true, true, true, true}}};
    for (const auto& c : cases) {
        PlainModal modal;
        modal.setAllowedOrientations(c.allowed);
        for (int o = 1; o <= 4; ++o) EXPECT_EQ(modal.shouldAutorotateToInterfaceOrientation(o), c.answers[o - 1]);
    }
}

// ---- Take-over from a banner click -------------------------------------------------------------------

TEST_F(ActionsTest, LandingPageTakesTheScreenAndClosesOnce) {
    // The raw strings are cut around the address: the first part ends with the opening quote of
    // the JSON value and the last begins with its closing quote, giving
    // {"redirect_url":"<address>"}. The answer has to be set before the tap, which is what fetches
    // it.
    server.setClickAnswer(R"({"redirect_url":")" + server.url("/landing/harbour.html") + R"("})");
    showAd("screen");
    auto page = std::dynamic_pointer_cast<banzo::BanzoWebViewController>(tapAd());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->webView()->request().url, server.url("/landing/harbour.html"));
    // The page is in the screen's content view, on top of the host's screen.
    ASSERT_EQ(page->modalContentView()->superview(), page->view());
    EXPECT_EQ(page->webView()->superview(), page->modalContentView());
    EXPECT_NE(page->view()->treeText().find("BanzoWebView"), std::string::npos) << page->view()->treeText();
    // Comparing the whole list checks three things together: will comes before did, each came
    // once, and nothing else was reported on the way.
    EXPECT_EQ(host->notices, (std::vector<std::string>{"didReceiveAd", "willPresent:", "didPresent:"}));
    EXPECT_TRUE(ui::Application::sharedApplication().isStatusBarHidden());
    // No refresh date means that the banner's automatic refresh is stopped, so the ad is not
    // replaced under the page that it opened. Closing the page sets a date again, as checked
    // further down.
    EXPECT_FALSE(banner->controller()->nextRefreshDate());
    EXPECT_EQ(BanzoModalHelper::onScreenModalViewController(), page);

    // Becoming active while it is up restarts no refresh; closing does.
    foundation::NotificationCenter::defaultCenter().post(ui::kApplicationDidBecomeActiveNotification);
    EXPECT_FALSE(banner->controller()->nextRefreshDate());

    // The host's own modal screen under it is not dismissed by a second close.
    page->relinquishScreen();
    // The second call has to do nothing. If it dismissed once more, the host would get a second
    // pair of dismiss notices, and the counts below would be 2.
    page->relinquishScreen();
    EXPECT_FALSE(screen->modalViewController());
    EXPECT_EQ(host->count("willDismiss:"), 1);
    EXPECT_EQ(host->count("didDismiss:"), 1);
    EXPECT_FALSE(ui::Application::sharedApplication().isStatusBarHidden());
    EXPECT_TRUE(banner->controller()->nextRefreshDate());
    EXPECT_FALSE(BanzoModalHelper::onScreenModalViewController());
    // The engagement went into the click record.
    auto record = plistViaPython(banzo::BanzoAd::clickRecordPath());
    EXPECT_TRUE(record.contains("e")) << foundation::Value(record).description();
}

TEST_F(ActionsTest, AStackedScreenIsPresentedByTheFirst) {
    showAd("screen");
    auto first = tapAd();
    ASSERT_TRUE(first);
    auto second = std::make_shared<banzo::BanzoWebViewController>();
    second->load(server.url("/second.html"));
    // The second screen gets the same banner and wrapper as the first, yet it is presented by the
    // first and not by the host's screen, because the first is the top one when the take-over
    // starts. It keeps that one as previousBanzoModal(), and closing it makes the first the top
    // screen again. The host hears of the dismissal only when the bottom screen goes.
    second->commandeerScreenFromAdView(banner, 2, wrapper);
    EXPECT_EQ(first->modalViewController(), second);
    EXPECT_EQ(second->modalHelper()->previousBanzoModal(), first);
    // Only the bottom screen talks to the host.
    EXPECT_EQ(host->count("willPresent:"), 1);
    second->relinquishScreen();
    EXPECT_FALSE(first->modalViewController());
    EXPECT_EQ(host->count("didDismiss:"), 0);
    EXPECT_EQ(BanzoModalHelper::onScreenModalViewController(), first);
    first->relinquishScreen();
    EXPECT_EQ(host->count("didDismiss:"), 1);
}

TEST_F(ActionsTest, WindowBasedTakeOverFadesInAndShrinksBack) {
    // Below 3.0 the helper does not present from the host's controller even though there is one,
    // so this version leads to the window-based take-over. It is set before anything opens.
    ui::Device::currentDevice().setSystemVersion("2.2.1");
    showAd("canvas");
    auto opener = BanzoOpener::createWithDictionary(
        foundation::Value(foundation::Dictionary{{"a", "screen"}, {"u", server.url("/landing.html")}}), wrapper);
    ASSERT_TRUE(opener);
    // The animation and its banner have to be given before open(). The banner is also where the
    // closing animation ends: the background shrinks to the banner's place on screen.
    opener->setOpenAnimation(1, banner);
    opener->open();
    ASSERT_EQ(opener->controllers().size(), 1u);
    auto page = opener->controllers()[0];
    EXPECT_FALSE(page->modalHelper()->hasValidViewController());
    ASSERT_TRUE(page->backgroundView());
    // The background lies in the host's window, not in the modal one, so it can grow from the
    // banner and shrink back to it while the modal window is not there.
    EXPECT_EQ(page->backgroundView()->superview(), window);
    // The clock is moved in two steps and not in one of 0.8 s, so that whatever the end of the
    // first stage schedules gets time of its own to run.
    advance(0.4);
    advance(0.4);
    EXPECT_EQ(host->count("didPresent:"), 1);
    EXPECT_TRUE(page->modalHelper()->modalWindow()->isKeyWindow());
    // Closing has two stages of at most 0.4 s each. After the first the background has shrunk to
    // the banner, and the host has not been told yet; after the second the host hears didDismiss
    // once, and its own window is key again.
    page->relinquishScreen();
    advance(0.4);
    // The grey background shrinks onto the banner before the banner comes back.
    EXPECT_EQ(page->backgroundView()->frame(), banner->convertRectToView(banner->bounds(), nullptr));
    EXPECT_EQ(host->count("didDismiss:"), 0);
    advance(0.4);
    EXPECT_EQ(host->count("didDismiss:"), 1);
    EXPECT_TRUE(window->isKeyWindow());
}

// A hostile ad server answers the click with a command to open a browser of its own. The browser
// that takes the screen is the host's to present, and its first address is no tap on a link: the
// command opens nothing, no window of its own appears, and closing leaves the host as it was.
TEST_F(ActionsTest, AClickAnsweredWithACommandOpensNoWindowOfItsOwn) {
    // The inner address is escaped because it is the value of one query parameter; its own colons,
    // slashes or a query of its own could otherwise be taken for parts of the command.
    server.setClickAnswer(R"({"redirect_url":"banzo://launch?url=)" +
                          banzo::BanzoURLDownload::encodeURL(server.url("/x")) + R"("})");
    showAd("url");
    auto browser = std::dynamic_pointer_cast<banzo::BanzoBrowserController>(tapAd());
    ASSERT_TRUE(browser);
    // The condition is never true, so this simply lets the main loop run for 0.2 s. The checks
    // that follow are about things that must not happen, and without this pause they would pass
    // before the command had any chance to act. The same idiom is used in the tests below.
    waitFor([] { return false; }, 0.2);
    EXPECT_TRUE(browser->modalHelper()->hasValidViewController());
    EXPECT_FALSE(browser->modalViewController());
    EXPECT_TRUE(browser->webView()->openers().empty());
    // The list has to hold the host's window and nothing else, so an extra window is noticed even
    // if it is not key or is hidden behind the others.
    EXPECT_EQ(ui::Application::sharedApplication().windows(), std::vector<std::shared_ptr<ui::Window>>{window});
    EXPECT_EQ(BanzoModalHelper::onScreenModalViewController(), browser);
    browser->relinquishScreen();
    EXPECT_FALSE(screen->modalViewController());
    EXPECT_FALSE(BanzoModalHelper::onScreenModalViewController());
    EXPECT_TRUE(window->isKeyWindow());
    EXPECT_EQ(window->subviews(), std::vector<std::shared_ptr<ui::View>>{screen->view()});
}

// Where the host gives no screen to present from (an old system), the take-over has a window of
// its own, and the screens its page opens stack in that window. The server's landing page opens
// two browsers from a tapped link and then closes itself under them: they close with it, its
// window goes with every view in it, and the host's full-screen views make room for the status
// bar again.
TEST_F(ActionsTest, AWindowOfItsOwnClosesWithScreensStackedInIt) {
    ui::Device::currentDevice().setSystemVersion("2.2.1");
    const std::string more = "banzo://launch?url=" + banzo::BanzoURLDownload::encodeURL(server.url("/plain.html"));
    // The link is there for the test to tap, and the timer closes the page from below. Five
    // seconds on the test's clock leave room for the two taps, which do not move that clock,
    // before the close comes.
    server.route("/landing/stack.html", [more](const test::HTTPServerRequest&) {
        return test::HTTPServerReply::ok("<html><body><a id=\"more\" href=\"" + more +
                                             "\">More</a><script>setTimeout(function () { "
                                             "location.href = 'banzo://closecanvas'; }, 5000);</script></body></html>",
                                         {{"Content-Type", "text/html"}});
    });
    server.setClickAnswer(R"({"redirect_url":")" + server.url("/landing/stack.html") + R"("})");
    // The host's window holds two views laid out over the whole screen.
    screen->view()->setFrame(ui::Rect(0, 0, 320, 480));
    auto overlay = std::make_shared<ui::View>(ui::Rect(0, 0, 320, 480));
    window->addSubview(overlay);
    showAd("url");
    // tapAd() would not do here: with a window of its own the take-over is not presented by the
    // host's screen, so the loop below asks the helper for the top screen.
    banner->controller()->currentlyDisplayedAd()->click();
    // The answer comes over the network; the window's opening runs on the clock.
    std::shared_ptr<BanzoModalViewController> first;
    // Each round gives real time to the network (0.02 s) and moves the test clock for the opening
    // animation (0.1 s). Neither alone would get there. The loop ends as soon as a screen is up,
    // or after 300 rounds, about 6 s of waiting, and the assertion below then reports the missing
    // browser.
    for (int i = 0; i < 300 && !first; ++i) {
        waitFor([] { return false; }, 0.02);
        advance(0.1);
        first = BanzoModalHelper::onScreenModalViewController();
    }
    auto page = std::dynamic_pointer_cast<banzo::BanzoBrowserController>(first);
    ASSERT_TRUE(page);
    // The window is kept in a variable because the page gives up its modal helper when it closes,
    // and the window has to be looked at after that.
    auto modalWindow = page->modalHelper()->modalWindow();
    ASSERT_TRUE(modalWindow);
    EXPECT_FALSE(page->modalHelper()->hasValidViewController());
    settled(page->webView());
    EXPECT_TRUE(ui::Application::sharedApplication().isStatusBarHidden());
    // Two taps on the page's link: two browsers, each stacked on the screen below it.
    std::vector<std::shared_ptr<BanzoModalViewController>> stacked;
    // Both taps are made on the bottom page, but each new browser goes on top of the screen that
    // was topmost just before the tap. The wait compares with that screen, so a browser left from
    // the first round does not count as the second one.
    for (int i = 0; i < 2; ++i) {
        auto below = BanzoModalHelper::onScreenModalViewController();
        ASSERT_TRUE(page->webView()->tapElement("more"));
        ASSERT_TRUE(waitFor([&] { return BanzoModalHelper::onScreenModalViewController() != below; }));
        stacked.push_back(BanzoModalHelper::onScreenModalViewController());
        EXPECT_EQ(below->modalViewController(), stacked.back());
    }
    // Three views: one of the bottom page and one for each of the two stacked browsers. All of
    // them are in the single modal window, and all have to be gone from it after the close.
    EXPECT_EQ(modalWindow->subviews().size(), 3u);
    // The page's timer closes the bottom screen.
    for (int i = 0; i < 70 && page->modalHelper(); ++i) advance(0.1);
    EXPECT_FALSE(page->modalHelper());
    for (const auto& browser : stacked) EXPECT_FALSE(browser->modalHelper());
    EXPECT_FALSE(BanzoModalHelper::onScreenModalViewController());
    EXPECT_TRUE(modalWindow->subviews().empty());
    EXPECT_TRUE(window->isKeyWindow());
    EXPECT_FALSE(ui::Application::sharedApplication().isStatusBarHidden());
    // The application frame is the screen without the status bar. A frame of (0, 20, 320, 460),
    // for instance, gives bounds of 320 by 460 and a centre at (160, 250). Both host views are
    // checked, since both were laid out over the whole screen before the take-over.
    const ui::Rect application = ui::Screen::mainScreen().applicationFrame();
    for (const auto& view : {screen->view(), overlay}) {
        EXPECT_EQ(view->superview(), window);
        EXPECT_EQ(view->bounds(), ui::Rect(0, 0, application.width(), application.height()));
        EXPECT_EQ(view->center(), (ui::Point{application.midX(), application.midY()}));
    }
}

// ---- Screens -----------------------------------------------------------------------------------------

TEST_F(ActionsTest, ScreensLayOutTheirPage) {
    // The limit is a height of 320: up to and including it the bars are 30 high, from 321 on they
    // are 44.
    EXPECT_EQ(banzo::BanzoBrowserController::barHeightForBounds(ui::Rect(0, 0, 480, 320)), 30);
    EXPECT_EQ(banzo::BanzoBrowserController::barHeightForBounds(ui::Rect(0, 0, 480, 321)), 44);

    showAd("screen");
    // A content size centres the page; a close button adds "#sdk_close".
    auto sized = std::make_shared<banzo::BanzoWebViewController>();
    sized->setContentSize(ui::Size{300, 250});
    // The button is asked for before load(), because its marker is added to the address when the
    // load begins.
    sized->setShowCloseButton(true);
    sized->setCloseButtonOrigin(ui::Point{4, 6});
    sized->load(server.url("/landing.html"));
    EXPECT_EQ(sized->webView()->request().url, server.url("/landing.html#sdk_close"));
    sized->view()->setFrame(ui::Rect(0, 0, 320, 460));
    sized->commandeerScreenFromAdView(banner, 0, wrapper);
    // The frame is set again after the take-over so that the figures below rest on 320 by 460 and
    // not on whatever size the view was given while being presented.
    sized->view()->setFrame(ui::Rect(0, 0, 320, 460));
    sized->setModalContentView(sized->modalContentView());
    sized->loadViewWithBounds(ui::Rect(0, 0, 320, 460));
    // Centred in 320 by 460, a page of 300 by 250 starts at x = (320 - 300) / 2 = 10 and y = (460
    // - 250) / 2 = 105.
    EXPECT_EQ(sized->webView()->frame(), ui::Rect(10, 105, 300, 250));
    ASSERT_TRUE(sized->closeButton());
    EXPECT_EQ(sized->closeButton()->frame(), ui::Rect(4, 6, 10, 10));
    sized->closeButton()->tap();
    EXPECT_FALSE(screen->modalViewController());

    // The browser: bars of 44 at full height, toolbar images from the cache, the action sheet.
    auto browser = std::make_shared<banzo::BanzoBrowserController>();
    browser->load(server.url("/landing.html"));
    browser->commandeerScreenFromAdView(banner, 2, wrapper);
    ASSERT_TRUE(browser->toolbar());
    // The browser is taller than 320 here, so its bar has the larger height, and the page begins
    // right where the bar ends, at y = 44.
    EXPECT_EQ(browser->topBar()->frame().height(), 44);
    EXPECT_EQ(browser->webView()->frame().y(), 44);
    // The toolbar is looked at only after the load has ended, because the state of its items is
    // checked for a page at rest: Refresh in the fifth place and the first item disabled.
    ASSERT_TRUE(settled(browser->webView()));
    const auto& items = browser->toolbar()->items();
    ASSERT_EQ(items.size(), 7u);
    EXPECT_FALSE(items[0]->isEnabled());
    EXPECT_EQ(items[4]->systemItem(), ui::BarButtonSystemItem::Refresh);
    browser->systemAction();
    ASSERT_TRUE(browser->actionSheet());
    EXPECT_EQ(browser->actionSheet()->buttonTitles(),
              (std::vector<std::string>{"Launch Safari", "Email link", "Cancel"}));
    browser->actionSheet()->pressButtonWithTitle("Launch Safari");
    auto opened = ui::Application::sharedApplication().openedURLs();
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.back(), server.url("/landing.html"));
    browser->relinquishScreen();
}

TEST_F(ActionsTest, FormSheetCloseButtonStandsInTheWindow) {
    // Idiom 1 is the pad, where a modal screen can stand as a sheet smaller than the screen. The
    // host's screen accepts all four orientations, so it does not stand in the way when the sheet
    // is turned below.
    ui::Device::currentDevice().setUserInterfaceIdiom(1);
    screen->turns = {1, 2, 3, 4};
    showAd("screen");
    // The first two origins lie partly outside the sheet, one to the left of it and one above it.
    // In UIKit a view gets no touches outside its superview's bounds, so such a button is moved to
    // the window. The origin (4, 6) is inside and the button stays where it is.
    struct Case {
        ui::Point origin;
        bool inWindow;
    } cases[] = {{{-10, 6}, true}, {{4, -8}, true}, {{4, 6}, false}};
    for (const auto& c : cases) {
        auto page = std::make_shared<banzo::BanzoWebViewController>();
        page->setModalPresentationStyle(2);
        page->setShowCloseButton(true);
        page->setCloseButtonOrigin(c.origin);
        page->load(server.url("/landing.html"));
        page->commandeerScreenFromAdView(banner, 0, wrapper);
        auto button = page->closeButton();
        ASSERT_TRUE(button);
        auto content = page->modalContentView();
        // The sheet has to be in a window and at rest before places on screen can be compared. The
        // button was fetched earlier and is the same object after the move; only its superview and
        // frame change.
        advance(1);
        ASSERT_TRUE(page->view()->window());
        // One place in two coordinate systems: inContent is the button's frame in the sheet, and
        // onScreen the same frame seen from the window. The first has to hold while the button is
        // in the sheet, the second while it is in the window.
        const ui::Rect inContent(c.origin, button->frame().size);
        const ui::Rect onScreen = content->convertRectToView(inContent, nullptr);
        EXPECT_EQ(page->closeButtonInWindow(), c.inWindow);
        if (!c.inWindow) {
            EXPECT_EQ(button->superview(), content);
        } else {
            // The same place on screen, now in the window; back in the sheet while it turns.
            EXPECT_EQ(button->superview(), page->view()->window());
            EXPECT_EQ(button->frame(), onScreen);
            // While the sheet turns, the button has to be part of it to turn along. The place in
            // the window is worked out again only after the rotation, when the sheet has its new
            // position.
            page->willRotateToInterfaceOrientation(3, 0.3);
            EXPECT_EQ(button->superview(), content);
            EXPECT_EQ(button->frame(), inContent);
            page->didRotateFromInterfaceOrientation(1);
            EXPECT_EQ(button->superview(), page->view()->window());
        }
        // Closing takes it back into the sheet.
        page->relinquishScreen();
        EXPECT_EQ(button->superview(), content);
        EXPECT_FALSE(page->closeButtonInWindow());
        // Lets the work that closing left on the main loop finish before the next row presents its
        // sheet from the same host screen.
        waitFor([] { return false; }, 0.05);
    }
}

TEST_F(ActionsTest, CanvasGetsItsCallbackOrCloses) {
    showAd("canvas");
    // The first page has both parts the canvas looks for, the object "banzo" and the callback
    // cb(u, t), which writes its arguments into the page. The second has neither, and the canvas
    // closes itself once that page has loaded.
    struct Case {
        std::string page;
        bool staysUp;
    } cases[] = {{"<html><body><p id=out></p><script>var banzo = {onEvent: function () {}};"
                  "function cb(u, t) { document.getElementById('out').textContent = u + '|' + t; }</script></body></html>",
                  true},
                 {"<html><body>no bridge here</body></html>", false}};
    // An apostrophe, a backslash, double quotes, a line break and U+2028: each can end or change a
    // JavaScript string literal when it is put in unescaped. If one slipped through, the callback
    // would fail or get another text.
    const std::string title = "Tide's \\' \"end\"\n\u2028done";
    for (const auto& c : cases) {
        // The route is replaced in each row while the canvas loads the same address each time, so
        // the row's page is what decides whether it stays up.
        server.route("/static/iphone/canvas.html", [&](const test::HTTPServerRequest&) {
            return test::HTTPServerReply::ok(c.page, {{"Content-Type", "text/html"}});
        });
        auto canvas = std::make_shared<banzo::BanzoCanvasController>();
        // The canvas is given the offer's address and adds "#sdk" to it. That longer address is
        // also the first argument of the page's callback, before the title.
        canvas->presentCanvasFromView(banner, server.url("/offer"), title, wrapper);
        EXPECT_EQ(canvas->canvasURL(), server.url("/offer#sdk"));
        EXPECT_EQ(canvas->webView()->frame().size, (ui::Size{320, 295}));
        ASSERT_TRUE(settled(canvas->webView()));
        waitFor([] { return false; }, 0.05);
        EXPECT_EQ(screen->modalViewController() == canvas, c.staysUp);
        if (c.staysUp) {
            // The title reaches the page as it is.
            EXPECT_EQ(canvas->webView()->stringByEvaluatingJavaScriptFromString(
                          "document.getElementById('out').textContent"),
                      server.url("/offer#sdk") + "|" + title);
            canvas->relinquishScreen();
        }
    }
}

// The canvas stands over a picture of the app: when its orientation may not change it turns only
// to the orientation that picture was taken in; otherwise it follows its allowed orientations.
TEST_F(ActionsTest, ALockedCanvasTurnsOnlyToItsScreenshotsOrientation) {
    showAd("canvas");
    server.route("/static/iphone/canvas.html", [](const test::HTTPServerRequest&) {
        return test::HTTPServerReply::ok("<html><body><script>var banzo = {}; function cb(u, t) {}</script></body></html>",
                                         {{"Content-Type", "text/html"}});
    });
    auto& application = ui::Application::sharedApplication();
    // The orientation is set before the canvas is presented, because the picture of the app is
    // taken at that moment and the orientation is noted with it.
    application.setStatusBarOrientation(3);
    // A locked canvas answers yes to 3 alone, the orientation of its picture; turned any other
    // way, it would stand over a picture lying on its side. An unlocked one accepts all four here,
    // whatever the picture shows.
    struct Case {
        bool mayChange;
        std::vector<bool> answers; // for 1, 2, 3, 4
    } cases[] = {{false, {false, false, true, false}}, {true, {true, true, true, true}}};
    for (const auto& c : cases) {
        auto canvas = std::make_shared<banzo::BanzoCanvasController>();
        canvas->setShouldChangeOrientation(c.mayChange);
        canvas->presentCanvasFromView(banner, server.url("/offer"), "Tides", wrapper);
        ASSERT_TRUE(canvas->windowScreenshot());
        EXPECT_EQ(canvas->screenshotOrientation(), 3);
        for (int o = 1; o <= 4; ++o)
            EXPECT_EQ(canvas->shouldAutorotateToInterfaceOrientation(o), c.answers[o - 1]) << c.mayChange << " " << o;
        ASSERT_TRUE(settled(canvas->webView()));
        canvas->relinquishScreen();
        // The next row presents from the same host screen, so the wait makes sure that the
        // previous canvas has left it.
        waitFor([&] { return screen->modalViewController() == nullptr; }, 5);
    }
    // The application object is shared between tests, so portrait is put back for the ones that
    // follow.
    application.setStatusBarOrientation(1);
}

// ---- The page bridge ---------------------------------------------------------------------------------

class BridgeTest : public ActionsTest {
protected:
    // Puts a landing page over the host's screen without a click, so the bridge can be tested with
    // a page that is known to be loaded. The banner and wrapper come from showAd() and have to be
    // there first.
    void SetUp() override {
        ActionsTest::SetUp();
        showAd("screen");
        page = std::make_shared<banzo::BanzoWebViewController>();
        page->load(server.url("/landing.html"));
        page->commandeerScreenFromAdView(banner, 0, wrapper);
        web = page->webView();
        settled(web);
    }
    void TearDown() override {
        // The page is closed while the host's window still exists. Tests that have already closed
        // it lose nothing, since closing a second time does nothing.
        page->relinquishScreen();
        page.reset();
        web.reset();
        ActionsTest::TearDown();
    }
    // Navigates the page to the link from its own script: whether the page went there.
    bool follow(const std::string& link) {
        // The address is compared before and after, so a command that was caught reads as false
        // and a real navigation as true. Going to the address that is already shown would read as
        // false too. The page's own script is the sender here, which is not enough for "open" and
        // "launch".
        std::string before = web->request().url;
        web->navigateFromScript(link);
        settled(web);
        return web->request().url != before;
    }
    // The same for a tap on a link of the page.
    bool tap(const std::string& link) {
        // The tap counts as the user's own act, and that is what the commands that open something
        // need. Otherwise the result is worked out as in follow().
        std::string before = web->request().url;
        web->tapLink(link);
        settled(web);
        return web->request().url != before;
    }
    std::shared_ptr<banzo::BanzoWebViewController> page;
    std::shared_ptr<banzo::BanzoWebView> web;
};

TEST_F(BridgeTest, BanzoCommands) {
    // "log" and unknown commands do nothing and never load.
    EXPECT_FALSE(follow("banzo://log?string=hello"));
    EXPECT_FALSE(follow("banzo://dance"));
    EXPECT_EQ(screen->modalViewController(), page);
    // "open" evaluates the page's variable and opens the action it holds.
    web->stringByEvaluatingJavaScriptFromString(
        "var offer = JSON.stringify({a: 'app', u: 'market://details?id=7'});");
    // "vars" names a variable of the page and not the action itself: the web view evaluates
    // "offer", gets the JSON text and builds an opener from it. The command never becomes the
    // page's address, hence false.
    EXPECT_FALSE(tap("banzo://open?vars=offer"));
    auto opened = ui::Application::sharedApplication().openedURLs();
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.back(), "market://details?id=7");
    EXPECT_EQ(host->count("willTerminate:"), 1);
    // "launch" of a plain page shows it in the browser.
    EXPECT_FALSE(tap("banzo://launch?url=" + banzo::BanzoURLDownload::encodeURL(server.url("/more.html"))));
    // The browser is presented by the page that launched it and not by the host's screen, so it
    // stacks on top of it and closes without taking the page along.
    auto browser = std::dynamic_pointer_cast<banzo::BanzoBrowserController>(page->modalViewController());
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->webView()->request().url, server.url("/more.html"));
    // Two "closecanvas" close the top screen once.
    browser->webView()->navigateFromScript("banzo://closecanvas");
    // The second command reaches a browser that is already closing. It must not be passed down to
    // the page below, which is why the page is expected to be still presented afterwards.
    browser->webView()->navigateFromScript("banzo://closecanvas");
    settled(browser->webView());
    EXPECT_FALSE(page->modalViewController());
    EXPECT_EQ(screen->modalViewController(), page);
}

TEST_F(BridgeTest, LinkDecision) {
    auto& application = ui::Application::sharedApplication();
    // A link ends in one of three ways: it loads in the page, it is handed to the application, or
    // neither, as with the file address. The scheme alone does not decide: the server's http page
    // loads, while the http addresses of the video and store hosts are launched.
    struct Case {
        std::string link;
        bool loads;
        std::string launched; // "" none
    } cases[] = {
        {"file:///etc/passwd", false, ""},
        {"about:blank", true, ""},
        {server.url("/page2.html"), true, ""},
        {"http://video.example/watch?v=1", false, "http://video.example/watch?v=1"},
        {"http://store.example/app/7", false, "http://store.example/app/7"},
        {"itms://store/app/8", false, "itms://store/app/8"},
        {"geo:1,2", false, "geo:1,2"},
    };
    for (const auto& c : cases) {
        // Only the number of URLs is taken before each link, so a row notices a launch that should
        // not have happened as well as one that is missing.
        auto before = application.openedURLs().size();
        EXPECT_EQ(web->launchWithOpenerOrReturnYESForBrowser(c.link), c.loads) << c.link;
        auto opened = application.openedURLs();
        if (c.launched.empty()) EXPECT_EQ(opened.size(), before) << c.link;
        else {
            ASSERT_EQ(opened.size(), before + 1) << c.link;
            EXPECT_EQ(opened.back(), c.launched);
        }
    }
    // One opener per store link.
    web->launchWithOpenerOrReturnYESForBrowser("http://store.example/app/7");
    // The openers are kept by address. The same store link was already followed in the table
    // above, so the second time must find its opener and not add another.
    EXPECT_EQ(web->openers().count("http://store.example/app/7"), 1u);

    // A movie loads in the page on the newer player; on the older one the video player takes
    // it, with the platform's own controls.
    EXPECT_TRUE(web->launchWithOpenerOrReturnYESForBrowser(server.url("/clip.mp4")));
    // An SDK name of 3.1 makes the program take the older player. The answer is worked out once
    // and remembered, so it has to be reset for the new value to be seen.
    writeInfo({{"CFBundleIdentifier", "example.harbour.notes"}, {"DTSDKName", "iphoneos3.1"}});
    banzo::BanzoVideoViewController::resetHasNewMovieAPI();
    EXPECT_FALSE(banzo::BanzoVideoViewController::hasNewMovieAPI());
    EXPECT_FALSE(web->launchWithOpenerOrReturnYESForBrowser(server.url("/clip.mp4")));
    ASSERT_EQ(web->openers().count(server.url("/clip.mp4")), 1u);
    auto movieOpener = web->openers().at(server.url("/clip.mp4"));
    // The opener has its controller only some time after the link was refused by the page, so the
    // wait comes before the first element is read.
    ASSERT_TRUE(waitFor([&] { return !movieOpener->controllers().empty(); }));
    auto movie = std::dynamic_pointer_cast<banzo::BanzoVideoViewController>(movieOpener->controllers()[0]);
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->info()->controlMode, 0);
    EXPECT_EQ(movie->allowedOrientations(), 1);
    movie->stop();

    // A call from a page always asks.
    ui::AlertView::clearRecords();
    EXPECT_FALSE(web->launchWithOpenerOrReturnYESForBrowser("tel:5550101"));
    ASSERT_FALSE(ui::AlertView::shownAlerts().empty());
}

TEST_F(BridgeTest, CallFromOpenAlwaysAsks) {
    // What once let a call skip the question ("p" of 0, system 3.0) does not hold for a call a
    // page asks for either.
    struct Case {
        std::string version;
        std::string p; // "" none
    } cases[] = {{"4.0", "0"}, {"3.0", ""}, {"3.0", "0"}};
    for (const auto& c : cases) {
        ui::Device::currentDevice().setSystemVersion(c.version);
        ui::AlertView::clearRecords();
        auto opened = ui::Application::sharedApplication().openedURLs().size();
        web->stringByEvaluatingJavaScriptFromString("var dial = JSON.stringify({a: 'call', u: 'tel:5550101'" +
                                                    (c.p.empty() ? std::string() : ", p: '" + c.p + "'") + "});");
        EXPECT_FALSE(tap("banzo://open?vars=dial"));
        EXPECT_FALSE(ui::AlertView::shownAlerts().empty()) << c.version << " p=" << c.p;
        // The alert is left unanswered, so the list of opened URLs must be no longer than before
        // the tap.
        EXPECT_EQ(ui::Application::sharedApplication().openedURLs().size(), opened) << c.version << " p=" << c.p;
    }
}

// Whatever the action and whoever asks (the ad's own action or a page's "open"), a call or a text
// message waits for the user's yes; the yes then dials, and only then does the host hear that the
// app is being left.
TEST_F(BridgeTest, CallsAndMessagesAskThroughEveryAction) {
    // Only the calls and messages can be opened here. The market and geo addresses of the two
    // fallback rows therefore fail the check, and the opener has to go on to its "ua" list, where
    // a call or message is waiting.
    openable = {"tel:5550101", "sms:5550101", "TEL:5550101"};
    auto& application = ui::Application::sharedApplication();
    struct Case {
        std::string action;
        std::string url;
        std::string fallback; // "ua": tried after a first URL no application opens
    };
    std::vector<Case> cases;
    // Eight actions with three addresses make 24 rows, less the two left out for "call", plus the
    // two with a fallback: 24 again. Each row runs once from the page and once from the ad, 48
    // rounds in all.
    for (const char* action : {"call", "app", "itunes", "map", "video", "audio", "url", "screen"})
        for (const char* url : {"tel:5550101", "sms:5550101", "TEL:5550101"}) {
            if (std::string(action) == "call" && std::string(url) != "tel:5550101") continue;
            cases.push_back({action, url, ""});
        }
    cases.push_back({"app", "market://details?id=7", "tel:5550101"});
    cases.push_back({"map", "geo:1,2", "sms:5550101"});
    int n = 0;
    for (const auto& c : cases)
        for (const bool fromPage : {false, true}) {
            SCOPED_TRACE(c.action + " " + c.url + " " + c.fallback + (fromPage ? " from the page" : " from the ad"));
            ui::AlertView::clearRecords();
            const auto opened = application.openedURLs().size();
            // The count is taken in each round because the host's notices add up over the whole
            // test; what matters is that it grows by one, and only after the yes.
            const int left = host->count("willTerminate:");
            std::string json = R"({"a":")" + c.action + R"(","u":")" + c.url + R"(")" +
                               (c.fallback.empty() ? "" : R"(,"ua":[")" + c.fallback + R"("])") + "}";
            // Declared outside the branches so that an opener built for the ad lives until its
            // alert has been answered further down.
            std::shared_ptr<BanzoOpener> opener;
            if (fromPage) {
                // Each round from the page gets a variable, and so a link, of its own (dial1,
                // dial2 and so on), so no round can be answered by what an earlier one left
                // behind.
                const std::string var = "dial" + std::to_string(++n);
                web->stringByEvaluatingJavaScriptFromString("var " + var + " = JSON.stringify(" + json + ");");
                EXPECT_FALSE(tap("banzo://open?vars=" + var));
            } else {
                opener = BanzoOpener::createWithJSON(foundation::dataFromString(json), wrapper);
                ASSERT_TRUE(opener);
                opener->open();
            }
            ASSERT_TRUE(waitFor([] { return !ui::AlertView::shownAlerts().empty(); }, 5));
            // The alert has to name and dial the address that was really chosen, which is the
            // fallback when there is one. The scheme is compared in lower case, so "TEL:" is
            // treated as a call, but the URL is opened as it was written.
            const std::string target = c.fallback.empty() ? c.url : c.fallback;
            const bool message = foundation::lowercaseString(target).rfind("sms:", 0) == 0;
            auto alert = ui::AlertView::lastShownAlert();
            EXPECT_EQ(ui::AlertView::shownAlerts().size(), 1u);
            EXPECT_EQ(alert->title(), message ? "Send a message to 5550101?" : "Call 5550101?");
            EXPECT_EQ(application.openedURLs().size(), opened);
            EXPECT_EQ(host->count("willTerminate:"), left);
            alert->pressButtonWithTitle(message ? "Message" : "Call");
            ASSERT_TRUE(waitFor([&] { return application.openedURLs().size() > opened; }, 5));
            EXPECT_EQ(application.openedURLs().back(), target);
            EXPECT_EQ(host->count("willTerminate:"), left + 1);
            // A screen the action took over goes again.
            if (auto top = BanzoModalHelper::onScreenModalViewController(); top && top != page) top->relinquishScreen();
            ASSERT_EQ(BanzoModalHelper::onScreenModalViewController(), page);
        }
    // Cancel dials nothing.
    ui::AlertView::clearRecords();
    const auto opened = application.openedURLs().size();
    auto opener = BanzoOpener::createWithJSON(foundation::dataFromString(R"({"a":"app","u":"tel:5550101"})"), wrapper);
    opener->open();
    ASSERT_TRUE(ui::AlertView::lastShownAlert());
    // The last alert is still answered, only with no. The pause after it gives a wrongly started
    // call the time to show up in the list.
    ui::AlertView::lastShownAlert()->pressButtonWithTitle("Cancel");
    waitFor([] { return false; }, 0.2);
    EXPECT_EQ(application.openedURLs().size(), opened);
}

// A page's "open" and "launch" follow a tap on its link; the page's own script sending it there
// (at load, on a timer) opens nothing. The commands that open nothing still run from script.
TEST_F(BridgeTest, CommandsThatOpenSomethingFollowOnlyATap) {
    auto& application = ui::Application::sharedApplication();
    web->stringByEvaluatingJavaScriptFromString("var offer = JSON.stringify({a: 'app', u: 'market://details?id=9'});");
    const std::string launch = "banzo://launch?url=" + banzo::BanzoURLDownload::encodeURL(server.url("/more.html"));
    // Each command is sent by script twice, first directly and then from a timer. The test clock
    // has to move for the timer to fire, and the main loop to run for its effects to show. Only
    // then do the checks for "nothing opened" mean something.
    for (const std::string& link : {std::string("banzo://open?vars=offer"), launch}) {
        EXPECT_FALSE(follow(link)) << link;
        web->stringByEvaluatingJavaScriptFromString("setTimeout(function () { location.href = '" + link + "'; }, 10);");
        advance(0.1);
        waitFor([] { return false; }, 0.2);
        EXPECT_TRUE(web->openers().empty()) << link;
        EXPECT_TRUE(application.openedURLs().empty()) << link;
        EXPECT_FALSE(page->modalViewController()) << link;
        EXPECT_EQ(host->count("willTerminate:"), 0) << link;
    }
    EXPECT_FALSE(tap("banzo://open?vars=offer"));
    // The whole list is compared, so the single entry has to come from the tap; anything opened
    // late by the earlier scripted attempts would show up here.
    EXPECT_EQ(application.openedURLs(), std::vector<std::string>{"market://details?id=9"});
    EXPECT_FALSE(tap(launch));
    EXPECT_TRUE(std::dynamic_pointer_cast<banzo::BanzoBrowserController>(page->modalViewController()));
    // "closecanvas" from the page's script still closes the screen on top.
    auto browser = std::dynamic_pointer_cast<banzo::BanzoBrowserController>(page->modalViewController());
    browser->webView()->navigateFromScript("banzo://closecanvas");
    settled(browser->webView());
    waitFor([&] { return !page->modalViewController(); }, 2);
    EXPECT_FALSE(page->modalViewController());
}

TEST_F(BridgeTest, ReleaseOffTheMainThreadDestroysOnTheMainLoop) {
    auto view = banzo::BanzoWebView::create(ui::Rect(0, 0, 320, 480));
    auto child = std::make_shared<ui::View>(ui::Rect(0, 0, 10, 10));
    view->addSubview(child);
    // The view holds the only strong reference to its child once the test's own is dropped, so the
    // weak pointer tells when the view itself is destroyed.
    std::weak_ptr<ui::View> childLeft = child;
    child.reset();
    // The thread takes over the last reference to the view and drops it, and the lambda is mutable
    // because it changes what it captured. After join() the release has certainly happened on the
    // other thread. Since the destruction is passed on to the main loop, which has not run in
    // between, the child has to be alive still.
    std::thread([view = std::move(view)]() mutable { view.reset(); }).join();
    // Still whole until the main loop turns.
    EXPECT_FALSE(childLeft.expired());
    ASSERT_TRUE(waitFor([&] { return childLeft.expired(); }));
}

TEST_F(BridgeTest, MailLinkFillsTheComposer) {
    EXPECT_FALSE(web->launchWithOpenerOrReturnYESForBrowser(
        "mailto:desk@harbour.example?cc=a@harbour.example,b@harbour.example&subject=Ferry%20times&body=Hello"));
    // The composer comes up over the page, and the link itself is not loaded. The "cc" value is
    // split at its comma into two recipients, and %20 in the subject is turned back into a space.
    auto composer = std::dynamic_pointer_cast<ui::MailComposeViewController>(page->modalViewController());
    ASSERT_TRUE(composer);
    EXPECT_EQ(composer->toRecipients(), std::vector<std::string>{"desk@harbour.example"});
    EXPECT_EQ(composer->ccRecipients(), (std::vector<std::string>{"a@harbour.example", "b@harbour.example"}));
    EXPECT_EQ(composer->subject(), "Ferry times");
    EXPECT_EQ(composer->messageBody(), "Hello");
}

TEST_F(BridgeTest, LoadedEventAndErrors) {
    // The page hears "loaded" with its payload.
    server.route("/events.html", [](const test::HTTPServerRequest&) {
        return test::HTTPServerReply::ok(
            "<html><head><title>Events</title></head><body><script>var seen = [];"
            "var banzo = {onEvent: function (name, payload) { seen.push(name + ':' + JSON.stringify(payload)); }};"
            "</script></body></html>",
            {{"Content-Type", "text/html"}});
    });
    EXPECT_TRUE(follow(server.url("/events.html")));
    // The page collects each event as name:payload. follow() returned only after the load had
    // ended, so "loaded" is in the list by the time it is read.
    std::string seen = web->stringByEvaluatingJavaScriptFromString("seen.join('\\n')");
    EXPECT_NE(seen.find("loaded:{\"sdkVersion\":\"20100614\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"width\":320"), std::string::npos) << seen;

    // Two failures show the one alert twice, with the new message.
    page->webView()->setListener({});
    web->webViewDidFailLoadWithError(*web, foundation::Error("NSURLErrorDomain", -1009));
    auto alert = web->failAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->message(), "Couldn't connect to that page.");
    web->webViewDidFailLoadWithError(*web, foundation::Error("NSURLErrorDomain", -1202));
    // The same alert object is used again with its message replaced, so repeated failures do not
    // pile up alerts over the page.
    EXPECT_EQ(web->failAlert(), alert);
    EXPECT_EQ(alert->message(), "That page is not secure.");
    // An empty key means that no message is shown for the code, as for -999 and -42.
    struct Case {
        long long code;
        std::optional<std::string> key;
    } cases[] = {{-999, std::nullopt}, {-1103, "That page is too large to load."}, {-1002, "That page is not supported."},
                 {-3003, "That file can't be displayed."}, {-42, std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(banzo::BanzoWebView::messageKeyForError(foundation::Error("NSURLErrorDomain", c.code)), c.key);
    EXPECT_FALSE(banzo::BanzoWebView::messageKeyForError(foundation::Error(ui::kWebKitErrorDomain, 102)));
}

// ---- Click actions -----------------------------------------------------------------------------------

TEST_F(ActionsTest, UnusableDictionariesMakeNoOpener) {
    // One flaw for each text: no address, the action in capitals, no action, a list where an
    // object is needed, an unknown action, and a fallback list whose only entry is a number. The
    // capitals show that action names are compared exactly.
    const char* cases[] = {R"({"a":"url"})", R"({"a":"URL","u":"http://127.0.0.1:9/"})", R"({"u":"http://127.0.0.1:9/"})",
                           R"(["a"])", R"({"a":"banana","u":"x"})", R"({"a":"map","ua":[501]})"};
    for (const char* json : cases)
        EXPECT_FALSE(BanzoOpener::createWithJSON(foundation::dataFromString(json), {})) << json;
    auto opener = BanzoOpener::createWithJSON(
        foundation::dataFromString(R"({"a":"screen","u":"u1","ua":["u2","u3"],"fss":[-5,400],"cs":[300,250],"co":[4,6]})"),
        {});
    ASSERT_TRUE(opener);
    // The first address and the fallbacks form one list, with "u" ahead of the entries of "ua" in
    // their order. Launching tries them in that order.
    EXPECT_EQ(opener->urlArray(), (std::vector<std::string>{"u1", "u2", "u3"}));
    // A negative side of the form sheet is raised to 0, while the other side is kept, so [-5, 400]
    // becomes 0 by 400.
    EXPECT_EQ(opener->formSheetModalSize(), (ui::Size{0, 400}));
    EXPECT_EQ(opener->contentSize(), (ui::Size{300, 250}));
    EXPECT_EQ(opener->closeButtonOrigin(), (ui::Point{4, 6}));
}

// A page hands over an action of up to the bytes and values an action may be; more makes no opener.
TEST_F(ActionsTest, ActionsPastWhatAnActionMayBeMakeNoOpener) {
    constexpr std::size_t kCap = BanzoOpener::kMaximumJSONLength;
    // Fills a member with as many x as are missing, so the whole text is exactly size bytes long
    // and the limit can be met to the byte.
    auto padded = [](std::size_t size) {
        const std::string before = R"({"a":"url","u":"http://127.0.0.1:9/","pad":")", after = R"("})";
        return before + std::string(size - before.size() - after.size(), 'x') + after;
    };
    // The object, its three members, the list and its fallbacks.
    auto fallbacks = [](std::size_t count) {
        std::string json = R"({"a":"url","u":"http://127.0.0.1:9/","ua":["x")";
        for (std::size_t i = 1; i < count; ++i) json += R"(,"x")";
        return json + "]}";
    };
    EXPECT_TRUE(BanzoOpener::createWithJSON(foundation::dataFromString(padded(kCap)), {}));
    EXPECT_FALSE(BanzoOpener::createWithJSON(foundation::dataFromString(padded(kCap + 1)), {}));
    // The object, its "a", its "u" and the list are four values. With kCap / 8 - 4 fallbacks the
    // sum is exactly kCap / 8, which is accepted; one more is refused.
    EXPECT_TRUE(BanzoOpener::createWithJSON(foundation::dataFromString(fallbacks(kCap / 8 - 4)), {}));
    EXPECT_FALSE(BanzoOpener::createWithJSON(foundation::dataFromString(fallbacks(kCap / 8 - 3)), {}));
}

TEST_F(ActionsTest, ApplicationLaunchesTryEachURLAfterThePings) {
    auto& application = ui::Application::sharedApplication();
    // "u1" cannot be opened, so the opener goes on to "u2" and stops there. That "u3" could be
    // opened as well makes sure that the opener's order counts and that only one URL is launched.
    openable = {"u3", "u2"};
    auto opener = BanzoOpener::createWithJSON(
        foundation::dataFromString(R"({"a":"map","u":"u1","ua":["u2","u3"],"au":")" + server.url("/pixel/acct") + R"("})"),
        {});
    ASSERT_TRUE(opener);
    // The ping's reply waits on the server until the test lets it go.
    std::atomic<bool> answerPing{false};
    server.route("/pixel/acct", [&](const test::HTTPServerRequest&) {
        // The wait in the handler ends by itself after 2000 turns of 5 ms, at least 10 s, so a
        // failing test cannot leave the server hanging in it.
        for (int i = 0; i < 2000 && !answerPing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return test::HTTPServerReply::ok("");
    });
    opener->open();
    ASSERT_TRUE(waitFor([&] { return server.count("/pixel/acct") == 1; }));
    // The ping is still on its way: nothing is launched yet.
    waitFor([] { return false; }, 0.2);
    // The request has arrived but has no answer, so a download is in flight. The launch has to
    // wait for it, because leaving the app could cut the ping off.
    EXPECT_GT(BanzoOpener::downloadsInFlight(), 0);
    EXPECT_TRUE(application.openedURLs().empty());
    answerPing = true;
    ASSERT_TRUE(waitFor([&] { return !application.openedURLs().empty(); }));
    EXPECT_EQ(application.openedURLs(), std::vector<std::string>{"u2"});
    EXPECT_EQ(server.count("/pixel/acct"), 1);
    // A second open pings no more.
    opener->open();
    waitFor([] { return false; }, 0.2);
    EXPECT_EQ(server.count("/pixel/acct"), 1);
}

TEST_F(ActionsTest, AffiliateLinksResolveBeforeTheStore) {
    auto& application = ui::Application::sharedApplication();
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    // The setting makes the test server's address count as an affiliate host. Its links are then
    // followed first, and not handed to the application as they are.
    defaults->setString("127.0.0.1", BanzoOpener::kAffiliateHostSetting);
    // A → B → C: the last address that answered with a redirect is B.
    server.route("/aff/a", [&](const test::HTTPServerRequest&) {
        return test::HTTPServerReply::status_(302, "Found").with("Location", server.url("/aff/b"));
    });
    server.route("/aff/b", [&](const test::HTTPServerRequest&) {
        return test::HTTPServerReply::status_(302, "Found").with("Location", server.url("/aff/c"));
    });
    auto opener = BanzoOpener::createWithDictionary(
        foundation::Value(foundation::Dictionary{{"a", "itunes"}, {"u", server.url("/aff/a")}}), {});
    opener->open();
    ASSERT_TRUE(waitFor([&] { return !application.openedURLs().empty(); }));
    EXPECT_EQ(application.openedURLs(), std::vector<std::string>{server.url("/aff/b")});
    // A store host opens at once.
    auto store = BanzoOpener::createWithDictionary(
        foundation::Value(foundation::Dictionary{{"a", "app"}, {"u", "http://store.example/app/1"}}), {});
    // No wait is needed: the store's host is not an affiliate one, so there is nothing to resolve,
    // and the URL is launched within open().
    store->open();
    EXPECT_EQ(application.openedURLs().back(), "http://store.example/app/1");
}

// The ad's own call asks on every system and whatever its "p" says: neither 3.0, which did not
// ask, nor a "p" of 0 lets an ad server's answer dial on its own.
TEST_F(ActionsTest, CallsAlwaysAsk) {
    struct Case {
        std::string version;
        std::optional<std::string> p;
    } cases[] = {{"4.0", std::nullopt}, {"3.0", std::nullopt}, {"3.0.1", std::nullopt},
                 {"3.1", std::nullopt}, {"4.0", "0"}, {"3.0", "1"}, {"3.0", "0"}};
    for (const auto& c : cases) {
        ui::Device::currentDevice().setSystemVersion(c.version);
        ui::AlertView::clearRecords();
        foundation::Dictionary action{{"a", "call"}, {"u", "tel:5550101"}};
        // Without a value the member is left out, which is not the same as "0". Both have to lead
        // to the question.
        if (c.p) action.set("p", *c.p);
        auto opener = BanzoOpener::createWithDictionary(foundation::Value(action), {});
        opener->open();
        EXPECT_FALSE(ui::AlertView::shownAlerts().empty()) << c.version << c.p.value_or("-");
        EXPECT_TRUE(ui::Application::sharedApplication().openedURLs().empty()) << c.version << c.p.value_or("-");
    }
}

TEST_F(ActionsTest, VideoDescriptions) {
    auto image = ui::Image::filled(4, 4, 1, 2, 3);
    // The pictures are found by the names that the action gives them: "s" for the splash, "rd" and
    // "ru" for the replay button, "b" for the icon of the interaction button.
    std::map<std::string, std::shared_ptr<ui::Image>> assets{{"s", image}, {"rd", image}, {"ru", image}, {"b", image}};
    auto parameters = [](std::optional<int> mc) {
        auto json = std::string(R"({"a":"movie","u":"http://127.0.0.1:9/v.mp4","splash":"s","replay_down":"rd",)") +
                    R"("replay_up":"ru","buttons":[{"$":"b","x":"More","o":{"a":"url","u":"http://127.0.0.1:9/m"},)" +
                    R"("analytics_page_name":"more"}])" + (mc ? ",\"mc\":" + std::to_string(*mc) : "") + "}";
        return foundation::Value(*formats::JSONDeserializer::deserializer()->deserializeAsDictionary(
            foundation::dataFromString(json)));
    };
    // An "mc" in the action wins over the player's own setting: 1 over 2 gives 1, and 2 over 0
    // gives 2. Without it the setting is used as it is. The replay button, the interaction buttons
    // and the done button on the splash count only in mode 2.
    struct Case {
        std::optional<int> mc;
        int movieControls;
        int controlMode;
        bool extras;
    } cases[] = {{1, 2, 1, false}, {std::nullopt, 2, 2, true}, {std::nullopt, 0, 0, false}, {2, 0, 2, true}};
    for (const auto& c : cases) {
        auto info = banzo::BanzoVideoInfo::fromAction(parameters(c.mc), "http://127.0.0.1:9/v.mp4", "Tides",
                                                      c.movieControls, assets, {});
        EXPECT_EQ(info->controlMode, c.controlMode);
        EXPECT_EQ(info->hasReplayButton(), c.extras);
        EXPECT_EQ(info->hasInteractionButtons(), c.extras);
        EXPECT_EQ(info->doneButtonOnSplash, c.extras);
        EXPECT_EQ(info->splashDuration, 1.5);
        EXPECT_EQ(info->splash, image);
        // The button is read from the action in each mode, even where hasInteractionButtons() says
        // no, so code that shows buttons has to ask that method and not just look at the list.
        ASSERT_EQ(info->overlayButtons.size(), 1u);
        EXPECT_EQ(info->overlayButtons[0].text, "More");
        EXPECT_EQ(info->overlayButtons[0].analyticsPageName, "more");
        ASSERT_TRUE(info->overlayButtons[0].opener);
        EXPECT_EQ(info->overlayButtons[0].opener->action(), BanzoOpener::kActionURL);
    }
}

// ---- Video player --------------------------------------------------------------------------------

using banzo::BanzoVideoPlayerOverlayView;
using banzo::BanzoVideoViewController;

// A video description with `buttons` interaction buttons whose taps launch a map link.
std::shared_ptr<banzo::BanzoVideoInfo> videoInfo(int buttons, bool donePictures = false) {
    // The description is put together directly and not read from an action, so the overlay tests
    // have pictures of known size and do not need the server. Each button's opener launches
    // "maps:" and its index.
    auto info = std::make_shared<banzo::BanzoVideoInfo>();
    info->videoURL = "http://127.0.0.1:9/tides.mp4";
    info->title = "Tides";
    for (int i = 0; i < buttons; ++i) {
        banzo::BanzoVideoPlayerButtonInfo button;
        button.image = ui::Image::filled(30, 20, 9, 9, 9);
        button.text = "More " + std::to_string(i);
        button.highlight = ui::Image::filled(4, 4, 1, 1, 1);
        button.opener = BanzoOpener::createWithDictionary(
            foundation::Value(foundation::Dictionary{{"a", "map"}, {"u", "maps:" + std::to_string(i)}}), {});
        button.analyticsPageName = "more" + std::to_string(i);
        info->overlayButtons.push_back(std::move(button));
    }
    if (donePictures) info->doneButtonDownState = info->doneButtonUpState = ui::Image::filled(50, 30, 0, 0, 0);
    return info;
}

TEST_F(ActionsTest, VideoOverlayLaysOutItsBars) {
    // The title bar is 30 high in the upright size and 44 in the wide one, the other way round
    // from the browser's bars.
    struct Case {
        double width, height, bar;
    } cases[] = {{320, 480, 30}, {480, 320, 44}};
    for (const auto& c : cases) {
        auto overlay = BanzoVideoPlayerOverlayView::create(ui::Rect(0, 0, c.width, c.height), videoInfo(3), nullptr);
        EXPECT_EQ(overlay->titleBar()->frame(), ui::Rect(0, 0, c.width, c.bar)) << c.width;
        ASSERT_EQ(overlay->buttons().size(), 3u);
        // The buttons stand side by side along the bottom edge, each 64 wide and 50 high: the
        // third one in a height of 480 is at (128, 430).
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(overlay->buttons()[i]->frame(), ui::Rect(64.0 * i, c.height - 50, 64, 50)) << i;
        // The control strip gets what the buttons leave: three of 64 take 192, so a width of 320
        // leaves 128.
        EXPECT_EQ(overlay->controlStrip()->frame(), ui::Rect(192, c.height - 50, c.width - 192, 50));
        // The done button is placed in the strip's own coordinates, 5 from its right edge: 128 -
        // 50 - 5 = 73 for a width of 320. Its height of 30 is centred in 50, which gives y = 10.
        EXPECT_EQ(overlay->doneButton()->frame(), ui::Rect(c.width - 192 - 55, 10, 50, 30));
        EXPECT_EQ(overlay->doneButton()->titleForState(ui::kControlStateNormal), "Done");
        // Everything waits for the overlay to show.
        EXPECT_EQ(overlay->titleBar()->alpha(), 0);
        EXPECT_FALSE(overlay->showing());
    }
    // The button's icon and caption sit centred, the highlight in the centred square.
    auto overlay = BanzoVideoPlayerOverlayView::create(ui::Rect(0, 0, 320, 480), videoInfo(1), nullptr);
    auto button = overlay->buttons()[0];
    // The icon is centred across the button: (64 - 30) / 2 = 17. Icon and caption together are 20
    // + 11.5 = 31.5 high; centred in 50 that comes to 9.25, and the icon stands at 9 with the
    // caption right below it at 29. The highlight is a square of 50, so it starts at (64 - 50) / 2
    // = 7.
    EXPECT_EQ(button->iconView()->frame(), ui::Rect(17, 9, 30, 20));
    EXPECT_EQ(button->buttonLabel()->frame().origin, (ui::Point{1, 29}));
    EXPECT_EQ(button->buttonLabel()->frame().width(), 62);
    EXPECT_DOUBLE_EQ(button->buttonLabel()->frame().height(), 11.5);
    EXPECT_EQ(button->highlightView()->frame(), ui::Rect(7, 0, 50, 50));
    EXPECT_TRUE(button->highlightView()->isHidden());
    // Without pictures the done button's text is red (orange while pressed); with them, white.
    auto plain = BanzoVideoPlayerOverlayView::createSkipButton(*videoInfo(0));
    EXPECT_EQ(plain->titleColorForState(ui::kControlStateNormal), ui::Color::rgb(1, 0, 0));
    EXPECT_EQ(plain->titleColorForState(ui::kControlStateHighlighted), ui::Color::rgb(1, 0.5f, 0));
    auto pictured = BanzoVideoPlayerOverlayView::createSkipButton(*videoInfo(0, true));
    EXPECT_EQ(pictured->titleColorForState(ui::kControlStateNormal), ui::Color::whiteColor());
    EXPECT_TRUE(pictured->backgroundImageForState(ui::kControlStateHighlighted));
    BanzoVideoPlayerOverlayView::changeSkipButton(*plain, true);
    EXPECT_EQ(plain->titleForState(ui::kControlStateNormal), "Skip");
}

TEST_F(ActionsTest, VideoOverlayShowsAndHidesOnTaps) {
    auto overlay = BanzoVideoPlayerOverlayView::create(ui::Rect(0, 0, 320, 480), videoInfo(0), nullptr);
    window->addSubview(overlay);
    // A timed overlay, hidden: a tap shows it for 3 s; the checker hides it then.
    window->tap(ui::Point{160, 200});
    EXPECT_TRUE(overlay->showing());
    EXPECT_EQ(overlay->titleBar()->alpha(), 1);
    ASSERT_TRUE(overlay->showUntil());
    // An exact 3 can be expected because the time moves only with advance().
    EXPECT_EQ(overlay->showUntil()->timeIntervalSinceNow(), 3);
    // 2.9 s is just short of the end and 3.3 s past it. The hiding is done by a check that runs
    // from time to time, so the second step leaves some room after the 3 s.
    advance(2.9);
    EXPECT_TRUE(overlay->showing());
    advance(0.4);
    EXPECT_FALSE(overlay->showing());
    EXPECT_EQ(overlay->titleBar()->alpha(), 0);
    // Shown, a second tap hides it at once.
    window->tap(ui::Point{160, 200});
    window->tap(ui::Point{160, 200});
    EXPECT_FALSE(overlay->showing());
    // Shown until tapped away: no timer; always: taps do nothing.
    overlay->setAlwaysShow(BanzoVideoPlayerOverlayView::kShowUntilTapped);
    window->tap(ui::Point{160, 200});
    EXPECT_TRUE(overlay->showing());
    EXPECT_FALSE(overlay->showUntil());
    overlay->setAlwaysShow(BanzoVideoPlayerOverlayView::kShowAlways);
    window->tap(ui::Point{160, 200});
    EXPECT_TRUE(overlay->showing());
    overlay->removeFromSuperview();
}

// Adds a way to open a movie action on the real path, with its pictures downloaded from the test
// server, and to read back the analytics that were posted. The movie is played by the test:
// advance() takes it past the splash, and finishPlayback() or failPlayback() ends it.
class VideoTest : public ActionsTest {
protected:
    void SetUp() override {
        ActionsTest::SetUp();
        // The choice between the two players is remembered for the whole process, so what an
        // earlier test made of it has to be forgotten before a player is opened, and again when
        // the test is over.
        BanzoVideoViewController::resetHasNewMovieAPI();
        showAd("movie");
        server.route("/video/splash.png", [](const test::HTTPServerRequest&) {
            // The size of 100 by 60 matters: the stretch caps in the caching test are worked out
            // from it.
            auto png = ui::Image::filled(100, 60, 200, 10, 10)->pngRepresentation();
            return test::HTTPServerReply::ok(std::string(png->begin(), png->end()), {{"Content-Type", "image/png"}});
        });
    }
    void TearDown() override {
        // This switch belongs to the platform and not to the test, so it is put back even if a
        // test has failed halfway.
        ui::MoviePlayer::setOffersView(true);
        BanzoVideoViewController::resetHasNewMovieAPI();
        ActionsTest::TearDown();
    }
    // A movie action (with the "mc" given, a replay picture and buttons when asked), opened;
    // the player once it took the screen.
    std::shared_ptr<BanzoVideoViewController> openMovie(int mc, int buttons, bool replay = false) {
        // "$" lists the pictures to fetch by name, and "splash", the replay members and each
        // button's "$" refer to those names. The address in "stats" becomes the first part of the
        // analytics pages, as in "tides.example/video".
        foundation::Dictionary action{{"a", "movie"},
                                      {"u", "http://127.0.0.1:9/tides.mp4"},
                                      {"title", "Tides"},
                                      {"mc", mc},
                                      {"splash", "splash"},
                                      {"stats", foundation::Dictionary{{"id", "7"}, {"url", "tides.example"}}},
                                      {"$", foundation::Dictionary{{"splash", foundation::Dictionary{
                                                                                  {"u", server.url("/video/splash.png")}}},
                                                                   {"icon", foundation::Dictionary{
                                                                                {"u", server.url("/video/splash.png")}}}}}};
        foundation::Array list;
        for (int i = 0; i < buttons; ++i)
            list.push_back(foundation::Value(foundation::Dictionary{
                {"$", "icon"}, {"x", "More"}, {"analytics_page_name", "more" + std::to_string(i)},
                {"o", foundation::Dictionary{{"a", "map"}, {"u", "maps:" + std::to_string(i)}}}}));
        action.set("buttons", list);
        if (replay) {
            action.set("replay_up", "splash");
            action.set("replay_down", "splash");
        }
        opener = BanzoOpener::createWithDictionary(foundation::Value(action), wrapper);
        EXPECT_TRUE(opener);
        if (!opener) return nullptr;
        opener->open();
        // The controller appears only after the pictures have been fetched, hence the wait.
        // Failures are noted with EXPECT and answered with null, because ASSERT cannot be used in
        // a function that returns a value; callers assert on the result.
        EXPECT_TRUE(waitFor([&] { return !opener->controllers().empty(); }));
        if (opener->controllers().empty()) return nullptr;
        return std::dynamic_pointer_cast<BanzoVideoViewController>(opener->controllers()[0]);
    }
    // The analytics pages posted (host/event) with their extra fields, sorted.
    std::vector<std::string> visits(size_t expected) {
        // The same address may get other requests too, so only the POST ones are taken. The wait
        // is for at least the expected number, but all that have arrived are returned, so a
        // surplus post fails the comparison. They are sorted because the order of arrival is not
        // fixed.
        auto posts = [&] {
            std::vector<test::HTTPServerRequest> out;
            for (auto& r : server.requests("/ad_source.php"))
                if (r.method == "POST") out.push_back(r);
            return out;
        };
        waitFor([&] { return posts().size() >= expected; });
        std::vector<std::string> out;
        for (auto& r : posts()) {
            auto fields = parseQuery(r.body);
            // Makes lines such as "tides.example/done event=completed": the page first, then those
            // of the two fields that were sent.
            std::string line = fields["p"].empty() ? "" : fields["p"][0];
            for (const char* key : {"event", "startvisit"})
                if (!fields[key].empty()) line += std::string(" ") + key + "=" + fields[key][0];
            out.push_back(line);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    bool closed() const { return !screen->modalViewController(); }

    std::shared_ptr<BanzoOpener> opener;
};

TEST_F(VideoTest, ControlModesPickThePlayersControls) {
    // Mode 0 gives the platform's own controls, 1 none at all, and 2 none from the platform but
    // the overlay in their place. Only mode 2 offers a skip button during the splash.
    struct Case {
        int mc;
        ui::MovieControlStyle style;
        bool overlay;
    } cases[] = {{0, ui::MovieControlStyle::Fullscreen, false}, {1, ui::MovieControlStyle::None, false},
                 {2, ui::MovieControlStyle::None, true}};
    for (const auto& c : cases) {
        auto player = openMovie(c.mc, 0);
        ASSERT_TRUE(player);
        ASSERT_TRUE(player->moviePlayer());
        EXPECT_EQ(player->moviePlayer()->controlStyle(), c.style) << c.mc;
        // The splash (the downloaded picture, centred) shows for 1.5 s before the movie plays.
        ASSERT_TRUE(player->logoView());
        EXPECT_EQ(player->logoView()->superview(), player->modalContentView());
        EXPECT_EQ(player->skipButton() != nullptr, c.mc == 2);
        // The splash lasts 1.5 s: at 1.4 the movie has not been told to play, at 1.6 it has been,
        // once.
        advance(1.4);
        EXPECT_EQ(player->moviePlayer()->playCount(), 0);
        advance(0.2);
        EXPECT_EQ(player->moviePlayer()->playCount(), 1);
        EXPECT_EQ(player->moviePlayer()->view()->superview(), player->modalContentView());
        EXPECT_EQ(player->logoView()->alpha(), 0);
        // Moving the clock by nothing runs the work that is already due. The overlay is set up in
        // such a step after the movie has started, so looking for it without this would be too
        // early.
        advance(0);
        EXPECT_EQ(player->overlay() != nullptr, c.overlay) << c.mc;
        if (c.overlay) {
            // Portrait: shown until tapped away.
            EXPECT_TRUE(player->overlay()->showing());
            EXPECT_EQ(player->overlay()->alwaysShow(), BanzoVideoPlayerOverlayView::kShowUntilTapped);
        }
        EXPECT_EQ(BanzoVideoViewController::lastPlayerOrNil(), player);
        // Without replay or buttons the take-over closes as the movie ends.
        player->moviePlayer()->finishPlayback();
        EXPECT_TRUE(closed()) << c.mc;
        // Lets the closing finish before the next row opens a player from the same host screen.
        advance(1);
    }
}

TEST_F(VideoTest, LandingPageAfterTheEndAndItsAnalytics) {
    auto player = openMovie(2, 2, true);
    ASSERT_TRUE(player);
    advance(1.6);
    advance(0);
    ASSERT_TRUE(player->overlay());
    player->moviePlayer()->finishPlayback();
    // The overlay stays on a landing page with a replay button, always shown, and nothing
    // closes it.
    EXPECT_FALSE(closed());
    // The movie player is let go at the end of the movie, so after this only the landing page is
    // left, and a replay has to make a new one.
    EXPECT_FALSE(player->moviePlayer());
    EXPECT_EQ(player->overlay()->superview(), player->modalContentView());
    EXPECT_EQ(player->overlay()->alwaysShow(), BanzoVideoPlayerOverlayView::kShowAlways);
    ASSERT_TRUE(player->replayButton());
    EXPECT_EQ(player->replayButton()->titleForState(ui::kControlStateNormal), "Replay");
    EXPECT_FALSE(player->closePending());
    // The same button twice is reported once, as an interaction.
    auto button = player->overlay()->buttons()[0];
    // Each press launches its URL, so "maps:0" is opened twice, but the analytics below have
    // "more0" once.
    button->buttonPressed();
    button->buttonPressed();
    EXPECT_EQ(ui::Application::sharedApplication().openedURLs(), (std::vector<std::string>{"maps:0", "maps:0"}));
    // A touch that leaves the button before it ends presses nothing.
    auto second = player->overlay()->buttons()[1];
    // Touches are given in the window's coordinates, so a point inside the button of 64 by 50 is
    // converted first. Moving it up by 200 takes it well clear of the button.
    const ui::Point inside = second->convertPointToView(ui::Point{30, 25}, nullptr);
    window->touchesBeganAt({inside}, 1);
    EXPECT_FALSE(second->highlightView()->isHidden());
    window->touchesMovedTo({ui::Point{inside.x, inside.y - 200}}, 2);
    EXPECT_TRUE(second->highlightView()->isHidden());
    window->touchesEndedAt({ui::Point{inside.x, inside.y - 200}}, 3);
    EXPECT_EQ(ui::Application::sharedApplication().openedURLs().size(), 2u);
    // Leaving reports "done" with the completed run.
    player->overlay()->doneButton()->sendActionsForControlEvents(ui::kControlEventTouchUpInside);
    EXPECT_TRUE(closed());
    // The page where the visit begins carries startvisit, here the video itself; the later pages
    // carry an event. Since the movie ran to its end, "done" is reported as completed.
    EXPECT_EQ(visits(3), (std::vector<std::string>{"tides.example/done event=completed", "tides.example/more0 event=interaction",
                                                   "tides.example/video startvisit=1"}));
}

TEST_F(VideoTest, InterstitialClosesAfterSevenAndAHalfSeconds) {
    // Left alone it closes; a button press or a replay before then keeps it.
    enum class Then { Nothing, Press, Replay };
    struct Case {
        Then then;
        bool closes;
    } cases[] = {{Then::Nothing, true}, {Then::Press, false}, {Then::Replay, false}};
    for (const auto& c : cases) {
        auto player = openMovie(2, 1, true);
        ASSERT_TRUE(player);
        // What matters here is that an interstitial is set, not what it is, so a shared int is
        // enough. It starts the countdown after the end of the movie and makes the done button say
        // "Skip".
        player->setInterstitialAd(std::make_shared<int>(1));
        EXPECT_TRUE(player->info()->doneButtonSaysSkip);
        advance(1.6);
        advance(0);
        player->moviePlayer()->finishPlayback();
        EXPECT_TRUE(player->closePending());
        // The press or replay comes at 7.4 s, just before the limit, and the step of 0.2 s then
        // passes 7.5. A countdown that had not been cancelled would close the player there.
        advance(7.4);
        if (c.then == Then::Press) player->overlay()->buttons()[0]->buttonPressed();
        if (c.then == Then::Replay) {
            ASSERT_TRUE(player->replayButton());
            player->replayButton()->sendActionsForControlEvents(ui::kControlEventTouchUpInside);
            ASSERT_TRUE(player->moviePlayer());
            // A replay starts at once, without the splash and its 1.5 s. The overlay is back after
            // the next turn of the loop, and can again be tapped away instead of being fixed.
            EXPECT_EQ(player->moviePlayer()->playbackState(), ui::MoviePlaybackState::Playing);
            advance(0);
            ASSERT_TRUE(player->overlay());
            EXPECT_EQ(player->overlay()->superview(), player->modalContentView());
            EXPECT_EQ(player->overlay()->alwaysShow(), BanzoVideoPlayerOverlayView::kShowUntilTapped);
        }
        EXPECT_FALSE(closed());
        advance(0.2);
        EXPECT_EQ(closed(), c.closes) << static_cast<int>(c.then);
        // Where the player stays up, it is closed by hand so that the next row finds the host's
        // screen free.
        if (!closed()) player->stop();
        advance(1);
    }
}

TEST_F(VideoTest, LeavingBeforeTheStartIsASkip) {
    auto player = openMovie(2, 0);
    ASSERT_TRUE(player);
    ASSERT_TRUE(player->skipButton());
    player->skipButton()->sendActionsForControlEvents(ui::kControlEventTouchUpInside);
    EXPECT_TRUE(closed());
    // Two seconds go past the 1.5 s of the splash. The start that was planned for then must have
    // been dropped, or a movie player would appear for a screen that is gone.
    advance(2);
    EXPECT_FALSE(player->moviePlayer());
    EXPECT_EQ(visits(1), (std::vector<std::string>{"tides.example/skip startvisit=1"}));
}

TEST_F(VideoTest, LandscapeOverlayHidesAfterFiveSeconds) {
    // Set before opening, because the overlay's way of showing follows from the orientation: timed
    // in landscape, until tapped in portrait.
    ui::Application::sharedApplication().setStatusBarOrientation(3);
    auto player = openMovie(2, 1);
    ASSERT_TRUE(player);
    advance(1.6);
    advance(0);
    ASSERT_TRUE(player->overlay());
    EXPECT_TRUE(player->overlay()->showing());
    EXPECT_EQ(player->overlay()->alwaysShow(), BanzoVideoPlayerOverlayView::kShowTimed);
    // The movie's first overlay stays for 5 s and not for the 3 s that a tap gives. 4.8 s is
    // before the end, and 5.2 s after it.
    advance(4.8);
    EXPECT_TRUE(player->overlay()->showing());
    advance(0.4);
    EXPECT_FALSE(player->overlay()->showing());
    player->stop();
}

TEST_F(VideoTest, PlaybackErrorAlertsThenSkips) {
    // The one interaction button would keep a landing page open after a normal end. That the
    // player closes all the same shows that an error takes another path.
    auto player = openMovie(2, 1);
    ASSERT_TRUE(player);
    advance(1.6);
    player->moviePlayer()->failPlayback(foundation::Error::withDescription("media", 7, "no codec"));
    ASSERT_EQ(ui::AlertView::shownAlerts().size(), 1u);
    EXPECT_EQ(ui::AlertView::shownAlerts()[0]->title(), "This movie could not be played.");
    // The close comes later than 1.0 s after the error and by 1.2 s, so the alert is seen before
    // the screen goes.
    advance(1.0);
    EXPECT_FALSE(closed());
    advance(0.2);
    EXPECT_TRUE(closed());
}

TEST_F(VideoTest, OlderPlayerWindow) {
    // Has to come before the first player is opened, since the choice of player is remembered from
    // then on.
    ui::MoviePlayer::setOffersView(false);
    // The window shows up: the overlay goes into it and the spinner into its movie background.
    auto player = openMovie(2, 1);
    ASSERT_TRUE(player);
    EXPECT_FALSE(player->usesNewPlayer());
    EXPECT_EQ(player->moviePlayer()->movieControlMode(), ui::MovieControlMode::Hidden);
    advance(1.6);
    // The older player shows in a window of its own that has to be found first, so the overlay is
    // not there until a little after the start.
    advance(0.1);
    ASSERT_TRUE(player->mpWindow());
    ASSERT_TRUE(player->overlay());
    EXPECT_EQ(player->overlay()->superview(), player->mpWindow());
    ASSERT_TRUE(player->spinner());
    EXPECT_TRUE(std::dynamic_pointer_cast<ui::MPVideoBackgroundView>(player->spinner()->superview()));
    player->moviePlayer()->finishPlayback();
    // When the movie ends, the overlay is moved out of the player's window and into the modal
    // screen, where the landing page needs it.
    EXPECT_EQ(player->overlay()->superview(), player->modalContentView());
    player->stop();
    EXPECT_TRUE(closed());
    advance(1);

    // A window that never shows up (the player pauses as soon as it is told to play): skipped
    // after 10 s.
    int token = 0;
    auto observer = foundation::NotificationCenter::defaultCenter().addObserver(
        &token, ui::kMoviePlayerPlaybackStateDidChangeNotification, nullptr, [](const foundation::Notification& n) {
            auto* movie = static_cast<ui::MoviePlayer*>(const_cast<void*>(n.object));
            // The pause posts the same notification again, but the state is then no longer
            // Playing, so the handler does not call itself without end.
            if (movie->playbackState() == ui::MoviePlaybackState::Playing) movie->pause();
        });
    auto waiting = openMovie(2, 0);
    ASSERT_TRUE(waiting);
    advance(1.6);
    ASSERT_TRUE(waiting->moviePlayer());
    // 98 steps make 9.8 s, still inside the limit, and the two steps after the checks bring it to
    // 10 s. Small steps let the repeated search for the window run as it does in real time.
    for (int i = 0; i < 98; ++i) advance(0.1);
    EXPECT_FALSE(closed());
    EXPECT_TRUE(waiting->moviePlayer());
    advance(0.1);
    advance(0.1);
    EXPECT_TRUE(closed());
    EXPECT_FALSE(waiting->mpWindow());
    // The notification centre is shared; if the observer stayed, it would pause the movies of
    // later tests too.
    foundation::NotificationCenter::defaultCenter().removeObserver(observer);
}

TEST_F(VideoTest, AssetsAreCachedUnderTheirEscapedName) {
    // Three kinds of picture: "../x" has "c" and "s" and comes out both cached and stretchable,
    // "plain" has neither and comes out neither, and "gone" has an address that the server does
    // not know.
    foundation::Dictionary action{
        {"a", "movie"},
        {"u", "http://127.0.0.1:9/tides.mp4"},
        {"$", foundation::Dictionary{{"../x", foundation::Dictionary{{"u", server.url("/video/splash.png")},
                                                                      {"c", 1}, {"s", 1}}},
                                     {"plain", foundation::Dictionary{{"u", server.url("/video/splash.png")}}},
                                     {"gone", foundation::Dictionary{{"u", server.url("/static/none.png")}}}}}};
    opener = BanzoOpener::createWithDictionary(foundation::Value(action), wrapper);
    ASSERT_TRUE(opener);
    opener->open();
    ASSERT_TRUE(waitFor([&] { return !opener->controllers().empty(); }));
    // A failed picture is left out; the player still opens.
    EXPECT_EQ(opener->assets().count("gone"), 0u);
    ASSERT_EQ(opener->assets().count("../x"), 1u);
    // Stretch caps at half the size less one.
    EXPECT_EQ(opener->assets().at("../x")->leftCapWidth(), 49);
    EXPECT_EQ(opener->assets().at("../x")->topCapHeight(), 29);
    EXPECT_EQ(opener->assets().at("plain")->leftCapWidth(), 0);
    auto& files = foundation::FileManager::defaultManager();
    const std::string path = banzo::BanzoImageCache::pathForName("../x");
    // Used as it is, the name "../x" would lead out of the cache directory. The path has to begin
    // with that directory, and no file may exist where the raw name points.
    EXPECT_EQ(path.rfind(banzo::BanzoImageCache::cacheDirectory() + "/", 0), 0u) << path;
    EXPECT_TRUE(files.fileExistsAtPath(path));
    EXPECT_FALSE(files.fileExistsAtPath(banzo::BanzoImageCache::cacheDirectory() + "/../x"));
    EXPECT_FALSE(banzo::BanzoImageCache::sharedCache().imageIsInCache("plain"));
    // Cached, it is used at once the next time.
    auto again = BanzoOpener::createWithDictionary(foundation::Value(action), wrapper);
    // From here on the server refuses the picture, so the second opener can have "../x" only from
    // the cache. "plain" was not cached, is asked for again, and is left out like any failed
    // picture.
    server.route("/video/splash.png", [](const test::HTTPServerRequest&) {
        return test::HTTPServerReply::status_(404, "Not Found");
    });
    opener->controllers()[0]->relinquishScreen();
    advance(1);
    again->open();
    ASSERT_TRUE(waitFor([&] { return !again->controllers().empty(); }));
    ASSERT_EQ(again->assets().count("../x"), 1u);
    EXPECT_EQ(again->assets().at("../x")->leftCapWidth(), 49);
    EXPECT_EQ(again->assets().count("plain"), 0u);
    again->controllers()[0]->relinquishScreen();
}

TEST_F(VideoTest, AudioRouteAndPlayerGeneration) {
    auto& session = ui::AudioSession::sharedInstance();
    // The route's name decides the number: headphones and headsets give 1, the speaker 0, no name
    // 2 and AirTunes 4. A failed start of the session usually gives 0 even with a headset, but the
    // failure in the sixth row is let pass and the route is read all the same. A failed read gives
    // 0.
    struct Case {
        std::string route;
        int initFailure, readFailure, expected;
    } cases[] = {{"Headphone", 0, 0, 1}, {"Headset", 0, 0, 1},      {"Speaker", 0, 0, 0},      {"", 0, 0, 2},
                 {"AirTunes", 0, 0, 4},  {"Headset", 0x696e6974, 0, 1}, {"Headset", -50, 0, 0}, {"Headset", 0, -50, 0}};
    for (const auto& c : cases) {
        // The session is shared, so each row starts from a clean one and sets its own failures.
        session.reset();
        session.setRouteName(c.route);
        session.setInitializeFailure(c.initFailure);
        session.setRouteReadFailure(c.readFailure);
        EXPECT_EQ(BanzoVideoViewController::audioRoute(), c.expected) << c.route << " " << c.initFailure;
    }
    session.reset();
    // Decided once: a later change of the platform is not seen until reset.
    EXPECT_TRUE(BanzoVideoViewController::hasNewMovieAPI());
    ui::MoviePlayer::setOffersView(false);
    EXPECT_TRUE(BanzoVideoViewController::hasNewMovieAPI());
    BanzoVideoViewController::resetHasNewMovieAPI();
    EXPECT_FALSE(BanzoVideoViewController::hasNewMovieAPI());
    // The platform offers the view again, so that the SDK name alone is left to decide the last
    // answer.
    ui::MoviePlayer::setOffersView(true);
    BanzoVideoViewController::resetHasNewMovieAPI();
    writeInfo({{"DTSDKName", "iphoneos3.1"}});
    EXPECT_FALSE(BanzoVideoViewController::hasNewMovieAPI());
}

// The click actions a page's links make are kept for the web view's life: so many and no more, its
// script navigating to a new store link each time or not; a link it made one for before keeps it.
TEST_F(BridgeTest, ThePagesLinksMakeABoundedNumberOfClickActions) {
    foundation::LogCapture log;
    const std::size_t most = banzo::BanzoWebView::kMaximumOpeners;
    // Each link is new, so each would need an opener of its own. Numbers 0 to most - 1 fill the
    // store, and the last ten are turned away.
    for (std::size_t i = 0; i < most + 10; ++i)
        web->launchWithOpenerOrReturnYESForBrowser("http://store.example/app/" + std::to_string(i));
    EXPECT_EQ(web->openers().size(), most);
    // The first link refused is the one numbered most, since the count starts at 0.
    EXPECT_TRUE(log.contains("Ignoring http://store.example/app/" + std::to_string(most) + ": the page's links have made " +
                             std::to_string(most) + " click actions already."))
        << log.text();
    // The limit is on making openers, not on using them: number 3 got its own early in the loop,
    // so the link still launches although the store is full.
    web->launchWithOpenerOrReturnYESForBrowser("http://store.example/app/3");
    EXPECT_EQ(ui::Application::sharedApplication().openedURLs().back(), "http://store.example/app/3");
}

} // namespace
} // namespace banzo_test
