// The PIN screen: geometry, reading the PIN off each page, refusal, Cancel, and when it closes
// (on the virtual clock).
#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Window.h"
#include "src/social/twitter/OAuthTwitterController.h"
#include "tests/social/oauth_peer.h"

#include <gtest/gtest.h>

using namespace quillan;
using namespace quillan::social;
using foundation::Clock;
using foundation::RunLoop;
using foundation::URL;

namespace {

// The web view's answers are set by script text, so this has to be the very text the screen
// evaluates. If the screen's script changes, change it here too, or the PIN is not found.
const std::string kPinScript = "document.getElementById('oauth-pin').innerHTML";
// The second spelling of the element's id, whose answer counts when the first gives nothing but
// blanks.
const std::string kOtherPinScript = "document.getElementById('oauth_pin').innerHTML";

// Keeps the delegate calls as text in the order they came, so comparing the whole list also
// catches a call made twice or one that should not have come.
class Outcome : public OAuthTwitterControllerDelegate {
public:
    std::vector<std::string> events;
    void OAuthTwitterControllerAuthenticatedWithUsername(OAuthTwitterController&,
                                                         const std::optional<std::string>& name) override {
        events.push_back("authenticated " + name.value_or("<none>"));
    }
    void OAuthTwitterControllerFailed(OAuthTwitterController&) override { events.push_back("failed"); }
    void OAuthTwitterControllerCanceled(OAuthTwitterController&) override { events.push_back("canceled"); }
};

// Starts each test with a window on show, an engine that already holds a request token, and no
// unread records from the peer. Tests that need another engine replace the member before calling
// present(), which hands over whatever engine is there.
class PinScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so no test runs against a peer that
        // did not start.
        ASSERT_TRUE(peer.started());
        // Must come before the engine is made: its request for a token writes a record too, and
        // engineWithAccessPath would otherwise read an older one in its place.
        peer.skipEarlierRecords();
        window = std::make_shared<ui::Window>(ui::Rect{0, 0, 320, 480});
        root = std::make_shared<ui::ViewController>();
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        outcome = std::make_shared<Outcome>();
        engine = engineWithAccessPath("/oauth/access_token");
    }
    // Runs after a failed assert as well, so a virtual clock does not stay on for the next test.
    void TearDown() override { Clock::useReal(); }

    // Only the path of the access token varies, so that a test can send that one step to an
    // address where the peer refuses.
    std::shared_ptr<OAuthTwitterEngine> engineWithAccessPath(const std::string& path) {
        auto e = OAuthTwitterEngine::OAuthTwitterEngineWithDelegate({});
        e->setConsumerKey("ckey");
        e->setConsumerSecret("csecret");
        e->setRequestTokenURL(*URL::parse(peer.url("/oauth/request_token")));
        e->setAccessTokenURL(*URL::parse(peer.url(path)));
        e->setAuthorizeURL(*URL::parse(peer.url("/oauth/authorize")));
        e->requestRequestToken();
        // Reads the record of the request token, so the next exchange a test reads is the one for
        // the access token.
        peer.nextExchange();
        return e;
    }

    // Gives null when the engine needs no credentials, and then nothing is presented. Otherwise
    // root presents the screen, and presented() follows it from there.
    std::shared_ptr<OAuthTwitterController> present(int orientation = 1) {
        auto c = OAuthTwitterController::controllerToEnterCredentialsWithTwitterEngine(engine, outcome, orientation);
        if (!c) return nullptr;
        root->presentModalViewController(c, true);
        return c;
    }

    bool presented() const { return root->modalViewController() != nullptr; }
    // The condition is never met, so the loop runs for the full 0.05 seconds and gets through work
    // already queued.
    void turn() { RunLoop::main().runUntil([] { return false; }, 0.05); }

    test::OAuthPeer& peer = test::OAuthPeer::shared();
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ui::ViewController> root;
    std::shared_ptr<Outcome> outcome;
    std::shared_ptr<OAuthTwitterEngine> engine;
};

// The frames expected for one orientation; backgroundShown tells whether the background view is in
// the screen's view.
struct GeometryCase {
    int orientation;
    ui::Rect view, web, bar;
    bool backgroundShown;
};

} // namespace

TEST_F(PinScreenTest, GeometryByOrientation) {
    const GeometryCase cases[] = {
        {1, {0, 0, 320, 416}, {0, 44, 320, 416}, {0, 0, 320, 44}, true},
        {2, {0, 0, 320, 416}, {0, 44, 320, 416}, {0, 0, 320, 44}, true},
        {3, {0, 0, 480, 288}, {0, 32, 480, 288}, {0, 0, 480, 32}, false},
        {4, {0, 0, 480, 288}, {0, 32, 480, 288}, {0, 0, 480, 32}, false},
    };
    // Orientations 1 and 2 are upright with a bar 44 high, 3 and 4 sideways with a bar 32 high,
    // and the web view begins where the bar ends. The blocker keeps its size and moves to the
    // middle: (160, 208) upright and (240, 144) sideways.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        auto screen = OAuthTwitterController::create(engine, c.orientation, outcome);
        auto view = screen->view();
        EXPECT_EQ(view->frame(), c.view);
        EXPECT_EQ(screen->webView()->frame(), c.web);
        EXPECT_EQ(screen->navigationBar()->frame(), c.bar);
        // The background view exists in both cases, so the test is whether it was added to the
        // view, not whether it is null.
        EXPECT_EQ(screen->backgroundView()->superview() == view, c.backgroundShown);
        EXPECT_EQ(screen->blockerView()->frame().size, (ui::Size{200, 60}));
        EXPECT_EQ(screen->blockerView()->center(), (ui::Point{c.view.size.width / 2, c.view.size.height / 2}));
        EXPECT_EQ(screen->blockerView()->alpha(), 0);
        EXPECT_EQ(screen->navigationBar()->topItem()->title(), "Twitter Info");
        ASSERT_TRUE(screen->navigationBar()->topItem()->leftBarButtonItem());
        EXPECT_EQ(screen->navigationBar()->topItem()->leftBarButtonItem()->systemItem(), ui::BarButtonSystemItem::Cancel);
        EXPECT_TRUE(screen->shouldAutorotateToInterfaceOrientation(3));
    }
}

TEST_F(PinScreenTest, LoadsTheAuthorisationPageHidden) {
    auto screen = present();
    ASSERT_TRUE(screen);
    auto web = screen->webView();
    ASSERT_FALSE(web->requestedLoads().empty());
    // The request token the peer handed out, rtok, is passed on in the query; this is how the page
    // knows which request is being authorised.
    EXPECT_EQ(web->requestedLoads().front().url, peer.url("/oauth/authorize?oauth_token=rtok"));
    EXPECT_EQ(web->dataDetectorTypes(), ui::kDataDetectorTypeNone);
    // The page stays invisible until a load has ended without a PIN on it.
    EXPECT_EQ(web->alpha(), 0);
    RunLoop::main().runUntil([&] { return !web->isLoading(); }, 2);
    turn();
    // No PIN on the page: the page shows, the screen waits, the first load scrolled.
    EXPECT_EQ(web->alpha(), 1);
    EXPECT_TRUE(outcome->events.empty());
    EXPECT_NE(std::find(web->evaluatedScripts().begin(), web->evaluatedScripts().end(), "window.scrollBy(0,200)"),
              web->evaluatedScripts().end());
    EXPECT_TRUE(presented());
}

// What the page answers to the two PIN scripts, and the delegate calls that should follow. An
// empty list means that the screen goes on waiting.
struct PinCase {
    const char* name;
    std::string dashed, underscored;
    std::vector<std::string> events;
};

TEST_F(PinScreenTest, PinsReadOffThePage) {
    const PinCase cases[] = {
        {"blank counts as none", " \n\t ", "", {}},
        {"dashed", "\n  8675309 \n", "", {"authenticated quill_user"}},
        {"underscored fallback", "", " 1234\n", {"authenticated quill_user"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine for each case, since one that has exchanged its PIN is authorised and would
        // carry that into the next.
        engine = engineWithAccessPath("/oauth/access_token");
        outcome->events.clear();
        auto screen = OAuthTwitterController::create(engine, 1, outcome);
        auto web = screen->webView();
        // The answers have to be in place before the loop runs, because the scripts are evaluated
        // once the page has loaded.
        web->setScriptAnswer(kPinScript, c.dashed);
        web->setScriptAnswer(kOtherPinScript, c.underscored);
        RunLoop::main().runUntil([&] { return !web->isLoading(); }, 2);
        // The access token is fetched off the main thread: its outcome comes a moment later.
        if (!c.events.empty()) RunLoop::main().runUntil([&] { return !outcome->events.empty(); }, 10);
        EXPECT_EQ(outcome->events, c.events);
        if (!c.events.empty()) {
            // Read only when a PIN was found. Without one there is no exchange, and the call would
            // wait out its ten seconds and give an empty record.
            auto record = peer.nextExchange();
            EXPECT_TRUE(record.verified);
            EXPECT_FALSE(record.verifier.empty());
            // Once a PIN is read the page is not brought into view, unlike a page without one.
            EXPECT_EQ(web->alpha(), 0);
        }
    }
}

TEST_F(PinScreenTest, SuccessClosesAfterOneSecond) {
    // Starts from the present time and then moves only by advance(), so the one second delay can
    // be tested on both sides without waiting for it.
    Clock::useVirtual(Clock::now());
    auto screen = present();
    screen->webView()->setScriptAnswer(kPinScript, "777");
    RunLoop::main().runUntil([&] { return !outcome->events.empty(); }, 5);
    peer.nextExchange();
    EXPECT_EQ(outcome->events, std::vector<std::string>{"authenticated quill_user"});
    // The PIN read off the page is handed to the engine, which sends it as the verifier.
    EXPECT_EQ(engine->pin(), "777");
    turn();
    // After 0.9 seconds the screen must still be there; another 0.2 makes 1.1, just past the
    // second after which it closes.
    Clock::advance(0.9);
    turn();
    EXPECT_TRUE(presented());
    Clock::advance(0.2);
    RunLoop::main().runUntil([&] { return !presented(); }, 2);
    EXPECT_FALSE(presented());
}

TEST_F(PinScreenTest, APinTheServiceRefusesIsAFailure) {
    // Replaces the engine from SetUp before present() uses it. The request token is granted as
    // usual, and it is the exchange of the PIN that the peer refuses.
    engine = engineWithAccessPath("/oauth/access_token/refuse");
    auto screen = present();
    screen->webView()->setScriptAnswer(kPinScript, "777");
    RunLoop::main().runUntil([&] { return !outcome->events.empty(); }, 5);
    peer.nextExchange();
    EXPECT_EQ(outcome->events, std::vector<std::string>{"failed"});
    EXPECT_FALSE(engine->isAuthorized());
    ASSERT_TRUE(screen->failure());
    // The screen keeps the error, and its text names the HTTP status, so 403 shows that the
    // refusal came from the service and not from a broken connection.
    EXPECT_NE(screen->failure()->localizedDescription().find("403"), std::string::npos)
        << screen->failure()->localizedDescription();
}

TEST_F(PinScreenTest, RefusalOnThePageIsNotLoadedAndClosesAfterOneSecond) {
    Clock::useVirtual(Clock::now());
    auto screen = present();
    auto web = screen->webView();
    // The first page has to be in place, or the check below that the web view still shows it would
    // mean nothing.
    RunLoop::main().runUntil([&] { return !web->isLoading(); }, 2);
    // Builds by hand the form that the page's Deny button would send: a POST to the authorise
    // address with a cancel field in the body.
    ui::WebRequest deny(peer.url("/oauth/authorize"));
    deny.method = "POST";
    deny.body = foundation::dataFromString("oauth_token=rtok&cancel=Deny");
    // False means that the screen stopped the load, so the web view's request is still that of the
    // authorise page. The failure is reported within this call, while the closing waits for the
    // clock.
    EXPECT_FALSE(web->submitForm(deny));
    EXPECT_EQ(web->request().url, peer.url("/oauth/authorize?oauth_token=rtok"));
    EXPECT_EQ(outcome->events, std::vector<std::string>{"failed"});
    // Half a second leaves the screen up; 0.6 more makes 1.1 and passes the one second limit.
    Clock::advance(0.5);
    turn();
    EXPECT_TRUE(presented());
    Clock::advance(0.6);
    RunLoop::main().runUntil([&] { return !presented(); }, 2);
    EXPECT_FALSE(presented());
}

TEST_F(PinScreenTest, CancelClosesAtTheNextTurn) {
    Clock::useVirtual(Clock::now());
    auto screen = present();
    screen->navigationBar()->topItem()->leftBarButtonItem()->tap();
    // The delegate hears of it during the tap itself, before the screen has gone; the closing is
    // left to the run loop.
    EXPECT_EQ(outcome->events, std::vector<std::string>{"canceled"});
    RunLoop::main().runUntil([&] { return !presented(); }, 2);
    EXPECT_FALSE(presented()); // without the clock moving
    // A second cancel, after the screen has closed, must not reach the delegate again, so the
    // count stays at one.
    screen->cancel();
    EXPECT_EQ(outcome->events.size(), 1u);
}

TEST_F(PinScreenTest, LinkTapDimsThePageUntilItLoads) {
    auto screen = present();
    auto web = screen->webView();
    RunLoop::main().runUntil([&] { return !web->isLoading(); }, 2);
    turn();
    ASSERT_EQ(web->alpha(), 1);
    // Holds the next load open until finishLoad(), as the dimmed state would otherwise be over
    // before it could be looked at.
    web->setFinishesLoadsAutomatically(false);
    EXPECT_TRUE(web->tapLink(peer.url("/oauth/help")));
    // While a followed link loads, the page fades to 0.1 and the blocker shows fully; the end of
    // the load swaps them back.
    EXPECT_DOUBLE_EQ(web->alpha(), 0.1);
    EXPECT_DOUBLE_EQ(screen->blockerView()->alpha(), 1);
    web->finishLoad();
    EXPECT_EQ(web->alpha(), 1);
    EXPECT_EQ(screen->blockerView()->alpha(), 0);
}

TEST_F(PinScreenTest, WithoutARequestTokenTheScreenFailsAtOnce) {
    auto bare = OAuthTwitterEngine::OAuthTwitterEngineWithDelegate({});
    bare->setConsumerKey("ckey");
    bare->setConsumerSecret("csecret");
    // This engine never asked for a request token, so there is no authorise address to open. The
    // screen is still made and presented, but it starts no load and reports the failure instead.
    engine = bare;
    auto screen = present();
    ASSERT_TRUE(screen);
    EXPECT_TRUE(screen->webView()->requestedLoads().empty());
    RunLoop::main().runUntil([&] { return !outcome->events.empty(); }, 2);
    EXPECT_EQ(outcome->events, std::vector<std::string>{"failed"});
}

TEST_F(PinScreenTest, NoScreenWhenAlreadyAuthorised) {
    // Holding a request token is not enough: credentials are still needed until the access token
    // has been fetched.
    EXPECT_TRUE(OAuthTwitterController::credentialEntryRequiredWithTwitterEngine(engine));
    // The PIN has to be set first, since the exchange sends it along.
    engine->setPin("1");
    engine->requestAccessToken();
    peer.nextExchange();
    EXPECT_FALSE(OAuthTwitterController::credentialEntryRequiredWithTwitterEngine(engine));
    // No screen at all is the sign that the engine is ready, so callers have to check for null
    // before they present it.
    EXPECT_FALSE(OAuthTwitterController::controllerToEnterCredentialsWithTwitterEngine(engine, outcome));
}

TEST_F(PinScreenTest, InjectionRunsTheBundleScriptOfTheOrientation) {
    // The bundle directory is shared by the whole program, so it is kept here and put back at the
    // end.
    const std::string before = foundation::bundleDirectory();
    const std::string bundle = std::string(QUILLAN_SOURCE_DIR) + "/demo/bundle";
    for (int orientation : {1, 3}) {
        SCOPED_TRACE(orientation);
        auto screen = OAuthTwitterController::create(engine, orientation, outcome);
        auto web = screen->webView();
        RunLoop::main().runUntil([&] { return !web->isLoading(); }, 2);
        // Loading the page evaluates scripts too; clearing them leaves just those of the two
        // injections to count.
        web->clearEvaluatedScripts();
        foundation::setBundleDirectory(bundle);
        screen->performInjection();
        // The second injection finds no file, yet it must still evaluate something, so two entries
        // are expected in all.
        foundation::setBundleDirectory("/nonexistent-bundle");
        screen->performInjection();
        ASSERT_EQ(web->evaluatedScripts().size(), 2u);
        // The script differs by orientation: the one for upright names 320px, the one for sideways
        // 480px, matching the widths of the view.
        EXPECT_NE(web->evaluatedScripts()[0].find(orientation == 1 ? "320px" : "480px"), std::string::npos);
        EXPECT_EQ(web->evaluatedScripts()[1], ""); // unreadable: logged, and an empty script runs
    }
    foundation::setBundleDirectory(before);
}
