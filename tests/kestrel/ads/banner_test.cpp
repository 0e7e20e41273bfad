// The banner: hidden until it has an ad, its two layouts, refresh only while visible in the key
// window, its impression, one ad per parent, what a tap does, and the addresses it opens.
#include "ads_fixture.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Window.h"
#include "src/kestrel/KestrelAdImpression.h"
#include "src/kestrel/KestrelSession.h"

#include <atomic>
#include <thread>

namespace kestrel_ads_test {
namespace {

using kestrel::KestrelAdCanvasViewController;
using kestrel::KestrelAdView;
using kestrel::KestrelAPI;
using kestrel::KestrelSession;
using ui::Rect;

// Builds banners directly with initWithAd() and drives them by hand: heartBeat() posts the
// notification at which a banner checks whether it is on screen and, lacking an ad, looks for one,
// while advance() moves the virtual clock that the refresh delay runs on. Setup starts a session
// before any stream is loaded, because a session start replaces the parser. What a banner did is
// read from its frames, its address and the list of states its impression went through. Taps go in
// through the host window, so they reach whatever lies at that point.
class BannerTest : public AdsTest {
protected:
    // The clock turns virtual before the session starts, so session, impressions and refresh
    // delays share one time that moves only when a test advances it. The parent clips, so a banner
    // moved beyond its 480 points is out of view.
    void SetUp() override {
        AdsTest::SetUp();
        foundation::Clock::useVirtual(foundation::Date::fromUnix(1300000000));
        startSessionWithHost();
        parent = std::make_shared<ui::View>(Rect(0, 0, 320, 480));
        parent->setClipsToBounds(true);
        host->addSubview(parent);
    }
    // A banner on the parent, after its first heartbeat: made before it is attached, it finds
    // itself on screen only then.
    std::shared_ptr<KestrelAdView> banner(const std::string& hook = "home", bool autoRefresh = false,
                                          const std::string& orientation = "portrait",
                                          std::shared_ptr<ui::Responder> on = nullptr, int y = 432) {
        // Without an explicit place the banner goes on the fixture's parent.
        auto where = on ? on : std::static_pointer_cast<ui::Responder>(parent);
        // The lookup is given the parent's name so that an ad already showing on that parent is
        // passed over.
        auto ad = KestrelAdParser::fastAdWithHook(hook, KestrelAdView::parentNameOf(where));
        auto made = KestrelAdView::initWithAd(ad, hook, 0, y, where, true, orientation, "portrait", autoRefresh);
        if (made->ad()) {
            EXPECT_TRUE(made->refreshTimerPaused()) << "not yet in the window when first checked";
        }
        // The check made during construction came too early; this one finds the banner attached
        // and starts its refresh.
        heartBeat();
        return made;
    }
    // Leaves the clock alone, so a test can have the visibility checked without using up any of
    // the refresh delay.
    void heartBeat() {
        foundation::NotificationCenter::defaultCenter().post(kestrel::kHeartBeatNotification);
        pump();
    }
    // Timers that fall due are run by the pump. Among them is the session's own one-second
    // heartbeat, so advancing a second also brings a visibility check.
    void advance(double seconds) {
        foundation::Clock::advance(seconds);
        pump();
    }
    std::shared_ptr<ui::View> parent;
};

TEST_F(BannerTest, WithoutAnAdTheBannerHidesAndRetriesAtEveryHeartbeat) {
    auto b = banner();
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->isHidden());
    EXPECT_FALSE(b->ad());
    // Even without an ad or a theme the banner has the portrait default of 320 by 48; the blue
    // background marks that nothing has been laid out, where a banner with an ad is gray.
    EXPECT_EQ(b->frame(), Rect(0, 432, 320, 48));
    EXPECT_EQ(b->backgroundColor(), ui::Color::blueColor());
    // Nothing has been loaded yet, so this retry must fail without harm and leave the banner ready
    // for the next one.
    heartBeat();
    EXPECT_TRUE(b->isHidden());

    loadAds();
    heartBeat();
    ASSERT_TRUE(b->ad());
    EXPECT_FALSE(b->isHidden());
    EXPECT_EQ(b->ad()->adId(), 101);
    EXPECT_EQ(b->appNameLabel()->text(), "One");
    // Shown in the key window: viewed.
    EXPECT_EQ(states(*b->adImpression()), (std::vector<int>{1, 2, 3}));
}

TEST_F(BannerTest, BeforeTheReplyIsInTheBannerTakesTheOldParsersAds) {
    // The previous session's reply left its archive; this session's has not come yet.
    {
        // This parser lives just for the block. What remains of it is the archive that parsing
        // wrote, which is what the old instance is then made from.
        auto previous = std::make_shared<KestrelAdParser>();
        Data data = adStream(kHookStream);
        ASSERT_TRUE(previous->parseData(&data));
    }
    KestrelAdParser::recreateOldInstance();
    KestrelAdParser::recreateInstance();
    ASSERT_FALSE(KestrelAdParser::isAdParserFinished());
    // No ad is passed in, so whatever the banner shows later must come from its own retry.
    auto b = KestrelAdView::initWithAd(nullptr, "home", 0, 432, parent, true, "portrait", "portrait", false);
    heartBeat();
    ASSERT_TRUE(b->ad()) << "the heartbeat's retry looks where the lookups look";
    EXPECT_EQ(b->ad()->adId(), 101);
    EXPECT_FALSE(b->isHidden());
}

TEST_F(BannerTest, HeartbeatsWhileTheReplyIsParsedOnTheReportThread) {
    // Run under the thread sanitizer: the report thread fills the current parser while the
    // banner's heartbeat retries on the main thread; the banner must not read it before it is
    // published.
    auto b = banner();
    ASSERT_FALSE(b->ad());
    Data data = adStream(kHookStream);
    auto parser = KestrelAdParser::instance();
    // Atomic because the report thread sets it while the main thread polls it. The thread refers
    // to locals of the test, so it has to be joined before they go.
    std::atomic<bool> parsed{false};
    std::thread report([&] {
        parser->parseData(&data);
        parsed = true;
    });
    int beats = 0;
    while (!parsed) {
        // Posted directly and not through heartBeat(), whose pump would take real time and leave
        // few beats during the parse. If the parse ends before the loop starts, there are no beats
        // and the test still holds.
        foundation::NotificationCenter::defaultCenter().post(kestrel::kHeartBeatNotification);
        ++beats;
    }
    report.join();
    // Once the thread has been joined the reply is published, so this beat has to find the ad.
    heartBeat();
    ASSERT_TRUE(b->ad()) << "after " << beats << " heartbeats during the parse";
    EXPECT_EQ(b->ad()->adId(), 101);
}

TEST_F(BannerTest, PortraitAndLandscapeLayoutsFollowTheTheme) {
    loadAds();
    auto b = banner();
    ASSERT_FALSE(b->isHidden());
    EXPECT_EQ(b->backgroundColor(), ui::Color::grayColor());
    EXPECT_EQ(b->frame(), Rect(0, 432, 320, 48));
    // The theme's blocks come as sizes and positions: the icon has size [40, 40] at [4, 4] in
    // portrait, and [28, 28] at [2, 2] in landscape.
    EXPECT_EQ(b->icon()->frame(), Rect(4, 4, 40, 40));
    // The label's position is the block [50, 24] and its size [260, 20]. In landscape the same
    // label takes [40, 2] and [420, 12] from the later blocks.
    EXPECT_EQ(b->sellMessageLabel()->frame(), Rect(50, 24, 260, 20));
    EXPECT_EQ(b->appNameLabel()->frame(), Rect(50, 4, 260, 20));
    EXPECT_EQ(b->advertiserLabel()->frame(), Rect(50, 34, 260, 14));
    // The advertiser label gets its frame in portrait as well but stays hidden; landscape shows
    // it.
    EXPECT_TRUE(b->advertiserLabel()->isHidden());
    EXPECT_TRUE(b->landscapeBackground()->isHidden());
    EXPECT_FALSE(b->portraitBackground()->isHidden());
    EXPECT_EQ(b->appNameLabel()->font()->fontName(), "Helvetica");
    // The portrait name is Helvetica 12, a size that none of the theme's three styles (9, 13 and
    // 8) has. The landscape name does follow the theme, with its second style, Helvetica-Bold 13.
    EXPECT_EQ(b->appNameLabel()->font()->pointSize(), 12);
    EXPECT_EQ(b->sellMessageLabel()->numberOfLines(), 2);
    EXPECT_TRUE(b->sellMessageLabel()->adjustsFontSizeToFitWidth());
    // Icon, backgrounds, then the labels on top.
    ASSERT_EQ(b->subviews().size(), 6u);
    EXPECT_EQ(b->subviews()[0], b->icon());
    EXPECT_EQ(b->subviews()[2], b->portraitBackground());
    EXPECT_EQ(b->subviews()[5], b->advertiserLabel());

    // The orientation is compared without regard to case. At y 288 a banner 32 high ends at 320,
    // the height of a screen on its side.
    auto wide = banner("home", false, "LANDSCAPE", nullptr, 288);
    EXPECT_EQ(wide->frame(), Rect(0, 288, 480, 32));
    EXPECT_EQ(wide->icon()->frame(), Rect(2, 2, 28, 28));
    EXPECT_EQ(wide->sellMessageLabel()->frame(), Rect(40, 2, 420, 12));
    EXPECT_EQ(wide->advertiserLabel()->frame(), Rect(40, 18, 420, 12));
    EXPECT_FALSE(wide->advertiserLabel()->isHidden());
    EXPECT_FALSE(wide->landscapeBackground()->isHidden());
    EXPECT_TRUE(wide->portraitBackground()->isHidden());
    EXPECT_EQ(wide->appNameLabel()->font()->fontName(), "Helvetica-Bold");
    EXPECT_EQ(wide->appNameLabel()->font()->pointSize(), 13);

    // Turning the device only lays the banner out again as its own orientation says.
    wide->icon()->setFrame(Rect());
    ui::Device::currentDevice().setOrientation(ui::kInterfaceOrientationLandscapeLeft);
    pump();
    EXPECT_EQ(wide->icon()->frame(), Rect(2, 2, 28, 28));
    EXPECT_EQ(wide->frame().size.width, 480);
}

TEST_F(BannerTest, ARebuildReplacesTheElements) {
    loadAds();
    auto b = banner();
    b->refreshWithAd();
    b->refreshWithAd();
    // The banner has been built three times by now; if a rebuild added to the old elements, there
    // would be 18 subviews.
    EXPECT_EQ(b->subviews().size(), 6u);
}

TEST_F(BannerTest, OffScreenTheRefreshPausesAndComesBackOneFullDelayLater) {
    loadAds();
    // Starts refreshing at the heartbeat in banner(), with the clock standing still, so the delay
    // counts from the present time.
    auto b = banner("home", true);
    ASSERT_EQ(b->ad()->adId(), 101);
    EXPECT_TRUE(b->hasScheduledRefresh());
    // Heartbeats fall due within these 19.5 seconds and must not restart the delay, or the ad
    // would not change at 20.
    advance(19.5);
    EXPECT_EQ(b->ad()->adId(), 101);
    advance(0.5);
    EXPECT_EQ(b->ad()->adId(), 102) << "rotated after the 20-second delay";

    // Scrolled out of its parent: the next check pauses it.
    b->setFrame(Rect(0, 600, 320, 48));
    heartBeat();
    EXPECT_TRUE(b->refreshTimerPaused());
    EXPECT_FALSE(b->hasScheduledRefresh());
    // Three full delays go by, and the ad must not rotate while the banner is paused.
    advance(60);
    EXPECT_EQ(b->ad()->adId(), 102);

    // Back in view: a full delay from now.
    b->setFrame(Rect(0, 432, 320, 48));
    // The session's heartbeat in this second notices the banner and resumes it. The delay counts
    // from there: after 19 more seconds it is still 102, and one second later, at 20, it becomes
    // 103.
    advance(1);
    EXPECT_FALSE(b->refreshTimerPaused());
    advance(19);
    EXPECT_EQ(b->ad()->adId(), 102);
    advance(1);
    EXPECT_EQ(b->ad()->adId(), 103);
}

TEST_F(BannerTest, OnlyTheKeyWindowCounts) {
    loadAds();
    auto b = banner("home", true);
    auto other = std::make_shared<ui::Window>(ui::Screen::mainScreen().bounds());
    // The banner's own window stays as it was and just stops being key, which is enough to pause
    // the refresh.
    other->makeKeyAndVisible();
    heartBeat();
    EXPECT_TRUE(b->refreshTimerPaused());
    host->makeKeyAndVisible();
    heartBeat();
    EXPECT_FALSE(b->refreshTimerPaused());
    // Hidden by its host, it does not count either.
    parent->setHidden(true);
    b->setHidden(true);
    heartBeat();
    EXPECT_TRUE(b->refreshTimerPaused());
}

TEST_F(BannerTest, TheImpressionIsViewedOnceAndANewAdGetsANewImpression) {
    loadAds();
    auto b = banner();
    auto first = b->adImpression();
    EXPECT_EQ(first->adFormat(), kestrel::kAdFormatBanner);
    EXPECT_EQ(states(*first), (std::vector<int>{1, 2, 3}));
    // The banner stays on screen through these beats, and state 3 must not be recorded a second
    // time.
    heartBeat();
    heartBeat();
    EXPECT_EQ(states(*first), (std::vector<int>{1, 2, 3}));
    // The refresh takes the hook's next ad, 102. Its fresh impression reaches state 3 without
    // another heartbeat, since the banner is already in view.
    b->refreshWithAd();
    EXPECT_NE(b->adImpression(), first);
    EXPECT_EQ(b->adImpression()->adId(), 102);
    EXPECT_EQ(states(*b->adImpression()), (std::vector<int>{1, 2, 3}));
}

TEST_F(BannerTest, AParentNeverShowsOneAdTwice) {
    loadAds();
    auto a = banner("home");
    auto b = banner("home", false, "portrait", nullptr, 0);
    auto c = banner("home", false, "portrait", nullptr, 100);
    std::set<std::int64_t> ids{*a->ad()->adId(), *b->ad()->adId(), *c->ad()->adId()};
    EXPECT_EQ(ids.size(), 3u);
    // The hook's block has three ads and all are showing on this parent, so the fourth banner
    // comes up empty instead of repeating one.
    EXPECT_FALSE(banner("home", false, "portrait", nullptr, 200)->ad());
    // A banner that goes gives its ad back.
    auto given = *c->ad()->adId();
    // The ad is free again once the banner itself is gone, so it is taken off its parent and the
    // test's own reference is dropped too.
    c->removeFromSuperview();
    c.reset();
    // The lookup inside banner() comes before its heartbeat, so the freed ad goes to this banner
    // before the empty fourth one gets a chance to retry.
    auto d = banner("home", false, "portrait", nullptr, 300);
    ASSERT_TRUE(d->ad());
    EXPECT_EQ(d->ad()->adId(), given);
}

// One row of the tap table: the action is written into the hook's info entry, the canvas id into
// ad 101, and the last field names where the tap should lead.
struct Click {
    int action;
    int canvasId;
    const char* expected; // "canvas", "alert" or "store"
};

TEST_F(BannerTest, WhatATapDoes) {
    // Actions 0 and 1 open the canvas if the ad has one and go to the store if its canvas id is 0.
    // Action 2 asks through an alert whatever the canvas id is. Action 4 goes straight to the
    // store, and so does 9, which stands for a value without handling of its own.
    for (const Click& c : {Click{0, 1, "canvas"}, Click{1, 1, "canvas"}, Click{2, 1, "alert"}, Click{4, 1, "store"},
                           Click{0, 0, "store"}, Click{1, 0, "store"}, Click{2, 0, "alert"}, Click{4, 0, "store"},
                           Click{9, 1, "store"}}) {
        SCOPED_TRACE(std::to_string(c.action) + "/" + std::to_string(c.canvasId));
        // With a fresh parser the block starts over, so ad 101 comes first in each round.
        KestrelAdParser::recreateInstance();
        std::string json = kHookStream;
        // The stream is changed as text, so the text searched for must match the constant exactly;
        // if it does not, the replacement leaves the stream as it is.
        json = foundation::replacingOccurrences(json, R"("adId": 101, "text": "One")",
                                                R"("adId": 101, "canvasId": )" + std::to_string(c.canvasId) +
                                                    R"(, "text": "One")");
        // The hook's info has to be placed ahead of the end chunk, which closes the stream.
        json = foundation::replacingOccurrences(
            json, R"({"kind": "end"})",
            R"({"kind": "hookInfo", "hooks": [{"name": "home", "entries": [[1793, )" + std::to_string(c.action) +
                R"(]]}]}, {"kind": "end"})");
        loadAds(json);
        // Alerts are remembered across rounds; without this the rows that expect none would find
        // an earlier round's alert.
        ui::AlertView::clearRecords();
        auto b = banner();
        ASSERT_EQ(b->ad()->adId(), 101);
        // The count goes up over the rounds, so a round can only check the difference.
        int referralsBefore = ui::Application::sharedApplication().networkActivityIndicatorOnCount();
        // The middle of the banner: half of 320 across, and 432 plus half of 48 down.
        host->tap({160, 456});
        pump();
        auto impression = b->adImpression();
        std::string kind = c.expected;
        if (kind == "canvas") {
            auto canvas = KestrelAdCanvasViewController::getOpenCanvasController();
            ASSERT_TRUE(canvas);
            EXPECT_EQ(b->webUrl().rfind(KestrelAPI::canvasURL() + "?", 0), 0u) << b->webUrl();
            EXPECT_EQ(canvas->webUrl(), b->webUrl());
            EXPECT_EQ(canvas->adImpression(), impression);
            auto seen = states(*impression);
            // Keeps the first four states, up to the click; opening the canvas may record further
            // ones.
            seen.resize(4);
            EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
            canvas->removeCanvasWindow();
            // The next round's banner counts as visible only in the key window, so the host has to
            // be key again.
            host->makeKeyAndVisible();
        } else if (kind == "alert") {
            auto alert = ui::AlertView::lastShownAlert();
            ASSERT_TRUE(alert);
            EXPECT_EQ(alert->message(), "You will now be taken to the App Store. There is no obligation to purchase.");
            EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Don't Allow", "OK"}));
            // State 4 is the click, and 7 is added when the question appears. The rows that go
            // directly to the store have 6 after the click and no 7.
            EXPECT_EQ(states(*impression), (std::vector<int>{1, 2, 3, 4, 7}));
            alert->pressButtonWithTitle("Don't Allow");
            // Declining records nothing further, although the store address has already been set
            // on the banner.
            EXPECT_EQ(states(*impression), (std::vector<int>{1, 2, 3, 4, 7}));
            EXPECT_EQ(b->webUrl().rfind(KestrelAPI::appStoreURL() + "?", 0), 0u) << b->webUrl();
            // The banner still answers taps after a refusal, and the second question is answered
            // with OK to reach the store.
            host->tap({160, 456});
            pump();
            ui::AlertView::lastShownAlert()->pressButtonWithTitle("OK");
            EXPECT_EQ(impression->currentState(), kestrel::kAdStateStoreReferralOpened);
        } else {
            EXPECT_FALSE(KestrelAdCanvasViewController::getOpenCanvasController());
            EXPECT_FALSE(ui::AlertView::lastShownAlert());
            EXPECT_EQ(b->webUrl().rfind(KestrelAPI::appStoreURL() + "?", 0), 0u) << b->webUrl();
            EXPECT_EQ(states(*impression), (std::vector<int>{1, 2, 3, 4, 6}));
            EXPECT_EQ(ui::Application::sharedApplication().networkActivityIndicatorOnCount(), referralsBefore + 1);
        }
        // Taken off the parent so that the next round's tap at the same point reaches the new
        // banner.
        b->removeFromSuperview();
    }
}

TEST_F(BannerTest, ACanvasClickOnANavigationControllerIsPushedOnIt) {
    loadAds(foundation::replacingOccurrences(kHookStream, R"("adId": 101, "text": "One")",
                                             R"("adId": 101, "canvasId": 3, "text": "One")"));
    auto screen = std::make_shared<ui::ViewController>();
    auto navigation = ui::NavigationController::create(screen);
    host->addSubview(navigation->view());
    // Passing no parent name skips the check for ads already on the parent. The controller stands
    // in for a parent view, and the banner lands in the view it manages.
    auto b = KestrelAdView::initWithAd(KestrelAdParser::fastAdWithHook("home", std::nullopt), "home", 0, 300, navigation,
                                       true, "portrait", "landscapeLeft", false);
    ASSERT_EQ(b->superview(), navigation->view());
    host->tap({160, 320});
    pump();
    // The canvas goes on the controller's stack as a second entry, so no separate canvas window is
    // made and the key window does not change.
    ASSERT_EQ(navigation->viewControllers().size(), 2u);
    auto canvas = std::dynamic_pointer_cast<KestrelAdCanvasViewController>(navigation->topViewController());
    ASSERT_TRUE(canvas);
    EXPECT_EQ(canvas->canvasOrientation(), "landscapeLeft");
    EXPECT_EQ(b->webUrl().rfind(KestrelAPI::landscapeCanvasURL() + "?", 0), 0u);
    EXPECT_FALSE(KestrelAdCanvasViewController::canvasWindow());
    // Closing pops it and leaves the host as it was.
    canvas->cancel();
    pump();
    EXPECT_EQ(navigation->viewControllers().size(), 1u);
    EXPECT_EQ(ui::Application::sharedApplication().keyWindow(), host);
}

TEST_F(BannerTest, TheClickAddresses) {
    loadAds(foundation::replacingOccurrences(kHookStream, R"("adId": 101, "text": "One")",
                                             R"("adId": 101, "canvasId": 12, "projectId": 4, "cookie": "0aff10", "text": "One")"));
    auto ad = KestrelAdParser::fastAdWithHook("home", std::nullopt);
    auto impression = kestrel::KestrelAdImpression::create("home", 1);
    // Separates the click time from the session start: the session began at 1300000000 seconds, so
    // sid is 1300000000000 and ats 1300000002500. The impression was created before the advance,
    // at the session's start time, which gives its=0.
    foundation::Clock::advance(2.5);
    auto session = KestrelSession::currentSession();
    long long sid = static_cast<long long>(session->startTime().unix() * 1000);
    long long now = static_cast<long long>(foundation::Date::now().unix() * 1000);
    // The hook name is escaped in full, with "é" as its two UTF-8 bytes, while the cookie goes in
    // as it stands. The pid field carries the phone's id; the ad's projectId of 4 does not appear
    // in the address.
    std::string query = "?apik=" + std::string(kKey) + "&cid=12&adid=101&pid=" + KestrelSession::phoneID() +
                        "&sid=" + std::to_string(sid) + "&its=0&hid=my%20hook%2F%26%3D%C3%A9&ac=0aff10&ats=" +
                        std::to_string(now);
    struct Case {
        bool canvas;
        std::optional<std::string> orientation;
        std::string base;
    };
    // For the canvas, portrait in either case and a missing orientation give the normal address,
    // and both landscape directions share the other one. The store address ignores the
    // orientation. The query is the same in each case.
    for (const Case& c : {Case{true, "portrait", KestrelAPI::canvasURL()}, Case{true, "PORTRAIT", KestrelAPI::canvasURL()},
                          Case{true, std::nullopt, KestrelAPI::canvasURL()},
                          Case{true, "landscapeLeft", KestrelAPI::landscapeCanvasURL()},
                          Case{true, "landscapeRight", KestrelAPI::landscapeCanvasURL()},
                          Case{false, "portrait", KestrelAPI::appStoreURL()},
                          Case{false, "landscapeLeft", KestrelAPI::appStoreURL()}})
        EXPECT_EQ(KestrelAdView::webUrlForCanvas(c.canvas, "my hook/&=é", ad, impression, c.orientation), c.base + query)
            << c.orientation.value_or("(none)");
    std::string offer = KestrelAdView::webUrlForOffer("my hook/&=é", ad, impression);
    // An offer has no canvas, so its address says cid=0 even for this ad, whose canvas id is 12.
    EXPECT_EQ(offer, KestrelAPI::appStoreURL() + foundation::replacingOccurrences(query, "&cid=12&", "&cid=0&"));
}

} // namespace
} // namespace kestrel_ads_test
