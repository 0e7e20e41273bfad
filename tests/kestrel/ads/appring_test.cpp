// The public interface's ad calls, each with the ad feature on and off, the heartbeat and the
// shared ad objects a session start makes anew, the canvas a pause closes, and the ad reply of a
// report end to end through the python report server.
#include "ads_fixture.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Runtime.h"
#include "platform/ui/Window.h"
#include "src/kestrel/KestrelAdImpression.h"
#include "src/kestrel/KestrelSession.h"

namespace kestrel_ads_test {
namespace {

using kestrel::KestrelAdAssignment;
using kestrel::KestrelAdCanvasViewController;
using kestrel::KestrelAPI;
using kestrel::KestrelSession;

// Drives the static ad calls of the public interface against a scripted poster, so session reports
// are answered in-process with nothing and the ads come from a stream the test loads by hand.
// start() sets the ad switch, starts a session and drains its sends; loadAds() has to come after
// it, because a session start puts a new, empty parser in place of the one a stream was parsed
// into. Results are then read from the returned banner or offer, the open canvas, the last alert
// and the session's log of impressions. The reply tests near the end use the plain fixture and
// supply their own server or poster.
class AppRingTest : public AdsTest {
protected:
    // The poster goes in through showHost() before any test can start a session. The parent
    // matches a 320 by 480 screen, so a banner 48 high placed at y 432 ends exactly at its lower
    // edge.
    void SetUp() override {
        AdsTest::SetUp();
        showHost();
        parent = std::make_shared<ui::View>(ui::Rect(0, 0, 320, 480));
        host->addSubview(parent);
    }
    // The switch is set before the session begins, since the session's report says whether ads are
    // wanted. awaitSends() covers the sending, and the pump() after it runs what the reply queued
    // on the main loop. A failed ASSERT in here leaves this helper but not the calling test.
    void start(bool appRing) {
        KestrelAPI::setAppRingEnabled(appRing);
        KestrelAPI::startSession(kKey);
        ASSERT_TRUE(KestrelSession::awaitSends(20));
        pump();
    }
    // The newest impression is the last in the current session's log. An empty log gives null, so
    // callers assert on the result before they read it.
    std::shared_ptr<kestrel::KestrelAdImpression> lastImpression() {
        auto log = KestrelSession::currentSession()->adLog();
        return log.empty() ? nullptr : log.back();
    }

    std::shared_ptr<ui::View> parent;
};

TEST_F(AppRingTest, GetHookWithAppRingOffAlertsAndGivesNothing) {
    start(false);
    loadAds();
    // The parser does hold an ad for "home" by now, so the empty result comes from the switch and
    // not from a lookup that failed.
    EXPECT_FALSE(KestrelAPI::getHook("home", 0, 432, parent));
    auto alert = ui::AlertView::lastShownAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "");
    EXPECT_EQ(alert->message(),
              "KestrelAPI: AppRing is disabled. Please enable AppRing from Kestrel SDK before using AppRing banners.");
    EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Cancel"}));
    EXPECT_TRUE(parent->subviews().empty());
}

TEST_F(AppRingTest, GetHookPlacesOneBannerPerHookAndParent) {
    start(true);
    loadAds();
    auto banner = KestrelAPI::getHook("home", 0, 432, parent);
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->superview(), parent);
    EXPECT_FALSE(banner->isHidden());
    // The hook "home" points at block 1, whose ads are 101, 102 and 103 in stream order; the first
    // banner takes the first of them.
    EXPECT_EQ(banner->ad()->adId(), 101);
    EXPECT_EQ(banner->orientation(), "portrait");
    EXPECT_EQ(banner->canvasOrientation(), "portrait");
    EXPECT_FALSE(banner->autoRefresh());
    EXPECT_TRUE(banner->canvasAnimated());
    EXPECT_EQ(banner->parentName(), foundation::objectDescription(*parent));
    // The position differs (y 0 instead of 432), yet the same banner comes back: hook and parent
    // name identify it, not where it was placed.
    EXPECT_EQ(KestrelAPI::getHook("home", 0, 0, parent), banner);
    EXPECT_EQ(parent->subviews().size(), 1u);

    // The long form: not attached, its own layout and canvas.
    auto other = std::make_shared<ui::View>(ui::Rect(0, 0, 480, 320));
    // After the parent come, in order: do not attach, banner layout, canvas orientation, refresh
    // by itself, and no canvas animation. The caller of this form has to add the banner to a view
    // itself.
    auto wide = KestrelAPI::getHook("home", 0, 0, other, false, "landscape", "landscapeLeft", true, false);
    ASSERT_TRUE(wide);
    EXPECT_NE(wide, banner);
    EXPECT_FALSE(wide->superview());
    // The block's turn is shared between parents: 101 went to the first banner, so this one gets
    // 102 although its own parent has shown nothing yet.
    EXPECT_EQ(wide->ad()->adId(), 102);
    // The width is that of the theme's landscape block, [480, 32], where the portrait one has
    // [320, 48].
    EXPECT_EQ(wide->frame().size.width, 480);
    EXPECT_TRUE(wide->autoRefresh());
    EXPECT_FALSE(wide->canvasAnimated());
}

TEST_F(AppRingTest, UpdateHookShowsTheHooksNextAdAndRemoveHookLetsTheBannerGo) {
    start(true);
    loadAds();
    auto banner = KestrelAPI::getHook("home", 0, 432, parent);
    ASSERT_TRUE(banner);
    KestrelAPI::updateHook(banner);
    EXPECT_EQ(banner->ad()->adId(), 102);

    KestrelAPI::removeHook(banner);
    // Assignments are looked up by hook and parent name together, and the removed banner can still
    // tell the name it was filed under.
    EXPECT_FALSE(KestrelAdAssignment::instance()->assignedBanner("home", banner->parentName()));
    auto again = KestrelAPI::getHook("home", 0, 432, parent);
    // The old banner is still held by this test, so a new one cannot reuse its address and the
    // comparison of pointers means something.
    EXPECT_NE(again, banner);
}

TEST_F(AppRingTest, RemoveHookFindsABannerOfANavigationController) {
    start(true);
    loadAds();
    auto screen = std::make_shared<ui::ViewController>();
    auto navigation = ui::NavigationController::create(screen);
    auto banner = KestrelAPI::getHook("home", 0, 0, navigation);
    ASSERT_TRUE(banner);
    // For a navigation controller the name comes from the screen it shows, not from the controller
    // itself. removeHook() receives nothing but the banner, so the name stored in it has to match
    // the one a later getHook() works out.
    EXPECT_EQ(banner->parentName(), foundation::objectDescription(*screen));
    EXPECT_EQ(KestrelAPI::getHook("home", 0, 0, navigation), banner);
    KestrelAPI::removeHook(banner);
    EXPECT_NE(KestrelAPI::getHook("home", 0, 0, navigation), banner);
}

TEST_F(AppRingTest, OpenCatalogOpensTheCanvasOfTheHooksAdWhateverTheSwitch) {
    // Both settings run through the same checks, which shows that openCatalog() ignores the switch
    // that getHook() and getOffer() obey.
    for (bool appRing : {true, false}) {
        SCOPED_TRACE(appRing);
        start(appRing);
        loadAds();
        KestrelAPI::openCatalog("home", "portrait", false);
        auto canvas = KestrelAdCanvasViewController::getOpenCanvasController();
        ASSERT_TRUE(canvas);
        EXPECT_EQ(canvas->ad()->adId(), 101);
        EXPECT_EQ(canvas->webUrl().rfind(KestrelAPI::canvasURL() + "?apik=", 0), 0u) << canvas->webUrl();
        // Ad 101 has no canvas id in this stream, which the address writes as cid=0.
        EXPECT_NE(canvas->webUrl().find("&cid=0&adid=101&"), std::string::npos);
        auto impression = lastImpression();
        ASSERT_TRUE(impression);
        EXPECT_EQ(impression->adFormat(), kestrel::kAdFormatCatalog);
        // State 1 is there as soon as the impression exists, and 2 follows once an ad is found for
        // it; compare the hook without an ad in the next test, which stops at 1.
        EXPECT_EQ(states(*impression), (std::vector<int>{1, 2}));
        EXPECT_EQ(ui::Application::sharedApplication().keyWindow(), KestrelAdCanvasViewController::canvasWindow());
        // Cancelling takes some turns of the main loop to finish, and the canvas has to be gone
        // before the reset, or the next round could find this round's canvas still open.
        canvas->cancel();
        pumpUntil([] { return !KestrelAdCanvasViewController::getOpenCanvasController(); });
        KestrelAPI::resetForTesting();
        // The next round starts another session, which needs the scripted poster in place again
        // after the reset.
        usePoster();
    }
}

TEST_F(AppRingTest, OpenCatalogWithoutAnAdRecordsTheImpressionOnly) {
    start(true);
    loadAds();
    // The theme of "wide" names landscape image 77, which no images chunk supplies, so the lookup
    // yields no ad even though block 1 has three.
    KestrelAPI::openCatalog("wide", "portrait", false);
    EXPECT_FALSE(KestrelAdCanvasViewController::getOpenCanvasController());
    auto impression = lastImpression();
    ASSERT_TRUE(impression);
    EXPECT_EQ(impression->hook(), "wide");
    EXPECT_EQ(states(*impression), (std::vector<int>{1}));
}

TEST_F(AppRingTest, TheAppRingDelegateReachesTheParserAndEveryLaterSession) {
    auto delegate = std::make_shared<RecordingAdDelegate>();
    // The delegate is set before there is a session, so it has to be kept and handed to each
    // parser made later.
    KestrelAPI::setAppRingDelegate(delegate);
    start(true);
    EXPECT_EQ(KestrelAdParser::instance()->adDelegate(), delegate);
    // The report's empty answer is no ad data.
    EXPECT_EQ(delegate->messages, (std::vector<std::string>{"unavailable"}));
    // This puts another parser in place; the delegate must move on to it without being set again.
    KestrelAPI::createAndSendSession();
    ASSERT_TRUE(KestrelSession::awaitSends(20));
    EXPECT_EQ(KestrelAdParser::instance()->adDelegate(), delegate);
    loadAds();
    auto banner = KestrelAPI::getHook("home", 0, 432, parent);
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->adDelegate(), delegate);
}

TEST_F(AppRingTest, GetOfferFillsTheContainerOnlyWithAppRingOn) {
    start(false);
    loadAds();
    kestrel::KestrelOfferContainer offer;
    // A refused call leaves the container as it was and logs no impression.
    EXPECT_FALSE(KestrelAPI::getOffer("home", &offer));
    EXPECT_FALSE(offer.appName);
    EXPECT_TRUE(KestrelSession::currentSession()->adLog().empty());

    // No new session is started here: the switch is read at the call, and the ads loaded before
    // remain usable.
    KestrelAPI::setAppRingEnabled(true);
    EXPECT_FALSE(KestrelAPI::getOffer("home", nullptr));
    ASSERT_TRUE(KestrelAPI::getOffer("home", &offer));
    EXPECT_EQ(offer.appName, "One");
    EXPECT_TRUE(offer.appIcon);
    EXPECT_EQ(offer.referralUrl.rfind(KestrelAPI::appStoreURL() + "?apik=" + kKey + "&cid=0&adid=101&pid=IPHONE", 0), 0u)
        << offer.referralUrl;
    // The ad has no cookie, so ac stays in the address with an empty value instead of being
    // dropped.
    EXPECT_NE(offer.referralUrl.find("&hid=home&ac=&ats="), std::string::npos) << offer.referralUrl;
    auto impression = lastImpression();
    ASSERT_TRUE(impression);
    EXPECT_EQ(impression->adFormat(), kestrel::kAdFormatOffer);
    EXPECT_EQ(states(*impression), (std::vector<int>{1, 2}));
    EXPECT_FALSE(KestrelAPI::getOffer("wide", &offer));
}

TEST_F(AppRingTest, OfferCookiesAreAppendedEscaped) {
    start(true);
    loadAds();
    kestrel::KestrelOfferContainer plain;
    ASSERT_TRUE(KestrelAPI::getOffer("home", &plain, foundation::Dictionary{}));
    // An empty dictionary adds nothing to the address. This also shows that "&c_" does not occur
    // in it otherwise, which the search for the tail further down relies on.
    EXPECT_EQ(plain.referralUrl.find("&c_"), std::string::npos);

    kestrel::KestrelOfferContainer offer;
    foundation::Dictionary cookies;
    // Key and value are both escaped byte by byte as UTF-8, so "ü" becomes %C3%BC and a space %20,
    // while the "c_" prefix stays plain. The number 7 is written as text, and the cookies appear
    // in the order they were set.
    cookies.set("user id", foundation::Value("a&b=c/d?e#f"));
    cookies.set("n", foundation::Value(7));
    cookies.set("ü", foundation::Value("!*'();:@+$,%[]"));
    ASSERT_TRUE(KestrelAPI::getOffer("home", &offer, cookies));
    std::string tail = offer.referralUrl.substr(offer.referralUrl.find("&c_"));
    EXPECT_EQ(tail, "&c_user%20id=a%26b%3Dc%2Fd%3Fe%23f&c_n=7&c_%C3%BC=%21%2A%27%28%29%3B%3A%40%2B%24%2C%25%5B%5D");
    // Nothing is appended to an offer that is not there.
    kestrel::KestrelOfferContainer none;
    EXPECT_FALSE(KestrelAPI::getOffer("wide", &none, cookies));
    EXPECT_EQ(none.referralUrl, "");
}

TEST_F(AppRingTest, WithTheUsageSwitchOffTheAdCallsDoNothing) {
    // The ads are loaded and the ad switch is on, so the refusals below are due to the usage
    // switch. Unlike a disabled ad switch, it refuses without an alert.
    setDefault(kestrel::kSendUsageInfoKey, false);
    KestrelAPI::setAppRingEnabled(true);
    loadAds();
    EXPECT_FALSE(KestrelAPI::getHook("home", 0, 432, parent));
    kestrel::KestrelOfferContainer offer;
    EXPECT_FALSE(KestrelAPI::getOffer("home", &offer));
    KestrelAPI::openCatalog("home", "portrait", false);
    EXPECT_FALSE(KestrelAdCanvasViewController::getOpenCanvasController());
    EXPECT_FALSE(ui::AlertView::lastShownAlert());
}

TEST_F(AppRingTest, StartingASessionStartsTheOneSecondHeartbeat) {
    // The virtual clock has to be in place before the session starts, so that the heartbeat's
    // timer runs on it and beats when the test advances time.
    foundation::Clock::useVirtual(foundation::Date::fromUnix(1300000000));
    int beats = 0;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        kestrel::kHeartBeatNotification, nullptr, [&](const foundation::Notification&) { ++beats; });
    start(false);
    auto beater = kestrel::KestrelHeartBeater::instance();
    ASSERT_TRUE(beater);
    for (int i = 0; i < 3; ++i) {
        // One second is advanced at a time with a pump after each, so three steps must give
        // exactly three beats.
        foundation::Clock::advance(1.0);
        pump();
    }
    EXPECT_EQ(beats, 3);
    // A second start keeps the one heartbeat.
    KestrelAPI::startSession(kKey);
    ASSERT_TRUE(KestrelSession::awaitSends(20));
    EXPECT_EQ(kestrel::KestrelHeartBeater::instance(), beater);
    // The observer writes to a local variable by reference, so it has to be removed before the
    // test returns.
    foundation::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(AppRingTest, ANewSessionMakesTheAssignmentAndBothParsersAnew) {
    start(true);
    loadAds();
    auto banner = KestrelAPI::getHook("home", 0, 432, parent);
    // The old table and parser are held here, so the comparisons below cannot be fooled by a new
    // object at the same address.
    auto table = KestrelAdAssignment::instance();
    auto current = KestrelAdParser::instance();
    ASSERT_FALSE(table->bannerAssignmentMap().empty());

    KestrelAPI::createAndSendSession();
    ASSERT_TRUE(KestrelSession::awaitSends(20));
    EXPECT_NE(KestrelAdAssignment::instance(), table);
    EXPECT_TRUE(KestrelAdAssignment::instance()->bannerAssignmentMap().empty());
    EXPECT_NE(KestrelAdParser::instance(), current);
    // The new session's report was answered with nothing, so its parser has no finished reply.
    EXPECT_FALSE(KestrelAdParser::isAdParserFinished());
    // The reply the earlier parser archived is the old parser now, and answers meanwhile.
    ASSERT_TRUE(KestrelAdParser::oldInstance());
    // Lookups fall back to the old parser while the current one is unfinished.
    EXPECT_TRUE(KestrelAdParser::fastHookWithName("home"));
    // A new banner for the same hook and parent.
    EXPECT_NE(KestrelAPI::getHook("home", 0, 432, parent), banner);
}

TEST_F(AppRingTest, PausingClosesTheOpenCanvas) {
    start(true);
    loadAds();
    KestrelAPI::openCatalog("home", "portrait", false);
    ASSERT_TRUE(KestrelAdCanvasViewController::getOpenCanvasController());
    // The close runs over later turns of the main loop, hence the wait. After it the host's window
    // must be key again, or banners in it would count as off screen.
    ui::Application::sharedApplication().resignActive();
    EXPECT_TRUE(pumpUntil([] { return !KestrelAdCanvasViewController::getOpenCanvasController(); }));
    EXPECT_EQ(ui::Application::sharedApplication().keyWindow(), host);
    EXPECT_FALSE(KestrelAdCanvasViewController::canvasWindow());
    ASSERT_TRUE(KestrelSession::awaitSends(20));
}

// ---- The ad reply end to end ----

class AppRingReplyTest : public AdsTest {};

// The host setup is left out here, and with it the scripted poster, so the report travels over
// HTTP to the python server and the stream comes back as its answer.
TEST_F(AppRingReplyTest, AReportAskingForAdsIsAnsweredWithTheStreamAndParsed) {
    test::PeerProcess server({test::python3Path(), test::supportFile("kestrel_report_server.py"), "--ads", "sample"});
    ASSERT_GT(server.port(), 0);
    KestrelAPI::setServerURL("http://127.0.0.1:" + std::to_string(server.port()) + "/aap.do");
    auto delegate = std::make_shared<RecordingAdDelegate>();
    KestrelAPI::setAppRingDelegate(delegate);
    KestrelAPI::setAppRingEnabled(true);
    KestrelAPI::startSession(kKey);
    ASSERT_TRUE(KestrelSession::awaitSends(30));
    // awaitSends() covers the report, but the delegate hears its messages on the main loop, so the
    // loop has to turn until both are in.
    ASSERT_TRUE(pumpUntil([&] { return delegate->messages.size() == 2; }));
    // The sample's error chunk, then the whole reply.
    EXPECT_EQ(delegate->messages, (std::vector<std::string>{"unavailable", "available"}));
    EXPECT_FALSE(delegate->offMainThread);
    EXPECT_TRUE(KestrelAdParser::isAdParserFinished());
    EXPECT_TRUE(KestrelAdParser::instance()->internetAvailable());
    auto ad = KestrelAdParser::fastAdWithHook("home", std::nullopt);
    ASSERT_TRUE(ad);
    EXPECT_EQ(ad->adText(), "Sky Maps");
    // The server prints what it received. The request for ads in the report comes from the switch
    // set above.
    std::string line = server.readLine(20);
    EXPECT_NE(line.find("\"request_ads\": 1"), std::string::npos) << line;
}

TEST_F(AppRingReplyTest, AReplyForASessionThatHasGoneStaysInItsOwnParser) {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool released = false;
    // Built before the poster is installed, so that no script runs inside a report.
    Data stream = sampleStream();
    // The first call is held until the test releases it and then answers with the stream; later
    // calls are answered at once with nothing. The closure refers to locals of this test, so the
    // sends have to be over before it returns.
    KestrelSession::setReportPoster([&](const kestrel::KestrelReportRequest&, kestrel::KestrelSendCancellation&) {
        std::unique_lock lock(mutex);
        int call = ++calls;
        changed.notify_all();
        if (call > 1) return kestrel::KestrelReportReply{true, {}};
        // Waiting gives up the mutex, which lets the second call get in and lets the test read the
        // counter.
        changed.wait(lock, [&] { return released; });
        return kestrel::KestrelReportReply{true, stream};
    });
    auto waitForCalls = [&](int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return calls >= n; });
    };
    KestrelAPI::setAppRingEnabled(true);
    KestrelAPI::startSession(kKey);
    // The first report has to be inside the poster before the next session begins, otherwise the
    // second session's report could become call 1 and receive the stream.
    ASSERT_TRUE(waitForCalls(1));
    auto first = KestrelAdParser::instance();
    // A new session begins while the first one's report is still out.
    KestrelAPI::createAndSendSession();
    ASSERT_TRUE(waitForCalls(2));
    auto second = KestrelAdParser::instance();
    ASSERT_NE(first, second);
    {
        // The flag changes under the mutex, so the held call cannot miss the wakeup between its
        // check and its wait.
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    ASSERT_TRUE(KestrelSession::awaitSends(20));
    // The first reply went to the first session's parser, and the current one is untouched.
    EXPECT_EQ(first->adParsingPhase(), 1);
    EXPECT_TRUE(first->hookMap().count("home"));
    EXPECT_EQ(KestrelAdParser::instance(), second);
    // Phase 0 means nothing was parsed into this parser, against 1 in the first after its complete
    // reply.
    EXPECT_EQ(second->adParsingPhase(), 0);
    EXPECT_TRUE(second->hookMap().empty());
    EXPECT_FALSE(KestrelAdParser::isAdParserFinished());
}

} // namespace
} // namespace kestrel_ads_test
