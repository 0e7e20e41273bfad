// The banner's life on the virtual clock: refresh at the server's rate (never closer than 12 s,
// none while inactive), the flip to a new ad, failures, the size guard; and the delegate
// wrapper's forms, defaults and messages.
#include "banzo_fixture.h"

#include "platform/foundation/NotificationCenter.h"
#include "src/ads/banzo/BanzoController.h"
#include "src/ads/banzo/BanzoDelegateWrapper.h"
#include "src/ads/banzo/BanzoSingleAdView.h"

#include <thread>

namespace banzo_test {
namespace {

using banzo::BanzoAd;
using banzo::BanzoController;
using M = BanzoDelegateMethod;

// Adds helpers for the usual opening, a text ad with a chosen refresh rate shown in a banner.
// Tests then move the clock and count the requests that reached the server.
class ControllerTest : public BanzoTest {
protected:
    // The base class goes first, as it resets the shared state. The icons are stored afterwards so
    // that no icon download delays the first ad request.
    void SetUp() override {
        BanzoTest::SetUp();
        cacheIcons();
    }
    // The text ad with the refresh interval given (none: the key left out).
    std::string textAd(std::optional<std::string> interval) {
        // Relies on the fixture spelling the key exactly like this, without spaces; otherwise
        // nothing is replaced. The leading comma belongs to the match, so leaving the key out
        // still gives valid JSON, and "5" gives ,"refreshInterval":5 in its place.
        std::string body = server.fixture("text_ad.json");
        return foundation::replacingOccurrences(body, ",\"refreshInterval\":30",
                                                interval ? ",\"refreshInterval\":" + *interval : "");
    }
    // Reads the host's first notice, so the list has to be empty when this is called. A test that
    // calls it more than once clears the list in between.
    std::shared_ptr<banzo::BanzoView> shown(const std::string& body) {
        server.setAd(body);
        auto view = requestBanner();
        EXPECT_EQ(nextNotice(), "didReceiveAd");
        return view;
    }
    // Tag 1 marks the ad view on display; a view that has been replaced goes back to tag 0. Gives
    // null when the banner holds no ad.
    std::shared_ptr<ui::View> adView(const std::shared_ptr<banzo::BanzoView>& view) {
        for (auto& s : view->subviews())
            if (s->tag() == 1) return s;
        return nullptr;
    }
    int adRequests() { return server.count("/ad_source.php"); }
};

// Follows one banner through a whole refresh: the timer, the request, the swap of ads, the
// animation and the timer set for the ad after it.
TEST_F(ControllerTest, RefreshAtTheServersRateWithAFlip) {
    auto view = shown(textAd("30"));
    auto controller = view->controller();
    EXPECT_EQ(controller->refreshInterval(), 30);
    EXPECT_TRUE(controller->hasServerSuppliedRefreshRate());
    auto first = adView(view);
    auto firstAd = controller->currentlyDisplayedAd();

    // The clock stood still while the first ad was fetched, so its arrival is the zero point here:
    // nothing at 29.9 s, and loading begins at 30 s. The further 0.01 s lets the view controller
    // check run, after which the request goes out.
    advance(29.9);
    EXPECT_EQ(adRequests(), 1);
    advance(0.1);
    ASSERT_TRUE(controller->loadingAd());
    advance(0.01);
    EXPECT_EQ(nextNotice(1), "didReceiveRefreshedAd");
    EXPECT_EQ(adRequests(), 2);
    EXPECT_NE(controller->currentlyDisplayedAd(), firstAd);
    EXPECT_FALSE(controller->loadingAd());
    // The old ad is let go of by its view and the controller.
    EXPECT_FALSE(firstAd->delegate());
    EXPECT_FALSE(std::static_pointer_cast<banzo::BanzoSingleAdView>(first)->ad());

    // The last animation committed is the flip. It is set on the banner itself and not on either
    // ad view, because the banner is what stays while its content changes.
    const auto& animations = ui::View::committedAnimations();
    ASSERT_FALSE(animations.empty());
    const auto& flip = animations.back();
    EXPECT_EQ(flip.name, "newBanzoAd");
    EXPECT_EQ(flip.duration, 0.7);
    EXPECT_EQ(flip.transition, ui::ViewAnimationTransition::FlipFromRight);
    EXPECT_EQ(flip.transitionView.lock(), view);
    EXPECT_TRUE(flip.transitionCached);

    auto second = adView(view);
    ASSERT_TRUE(second);
    // The old ad view has already left the banner while the flip is still running, so a single
    // subview remains.
    EXPECT_NE(second, first);
    EXPECT_EQ(first->tag(), 0);
    EXPECT_FALSE(first->superview());
    EXPECT_EQ(view->subviews().size(), 1u);
    // Touches come back when the flip has ended.
    EXPECT_FALSE(second->isUserInteractionEnabled());
    // Exactly the flip's duration.
    advance(0.7);
    EXPECT_TRUE(second->isUserInteractionEnabled());
    // And the next refresh is 30 s after the new ad arrived (0.7 s ago).
    ASSERT_TRUE(controller->nextRefreshDate());
    // 30 - 0.7 leaves 29.3 s. The tolerance covers rounding and nothing more.
    EXPECT_NEAR(controller->nextRefreshDate()->timeIntervalSinceNow(), 30 - 0.7, 1e-6);
}

// Each row gives the interval in the server's answer and what the controller makes of it. A zero
// is a rate the server supplied that means no refresh, while a missing key is recorded as -1 with
// no server rate. Both leave the next date empty, so the flag is what tells them apart.
TEST_F(ControllerTest, RefreshIntervals) {
    struct Case {
        std::optional<std::string> interval;
        double refresh;
        bool serverRate;
        std::optional<double> next;
    };
    const std::vector<Case> cases = {
        {"30", 30, true, 30},
        // Closer than 12 s counts as 12 s.
        {"5", 12, true, 12},
        {"0", 0, true, std::nullopt},
        {std::nullopt, -1, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval.value_or("none"));
        // The notice from the previous row would otherwise satisfy shown before this row's ad had
        // arrived.
        host->notices.clear();
        auto view = shown(textAd(c.interval));
        auto controller = view->controller();
        EXPECT_EQ(controller->refreshInterval(), c.refresh);
        EXPECT_EQ(controller->hasServerSuppliedRefreshRate(), c.serverRate);
        auto next = controller->nextRefreshDate();
        // Stops the test on a mismatch, so that c.next isn't dereferenced below when it is empty.
        ASSERT_EQ(next.has_value(), c.next.has_value());
        if (next) {
            EXPECT_NEAR(next->timeIntervalSinceNow(), *c.next, 1e-6);
        }
    }
}

TEST_F(ControllerTest, AServerRateOfZeroBlocksTheHost) {
    auto view = shown(textAd("0"));
    // Well past the 12 s that host requests must keep apart, so a refusal can't come from that
    // rule.
    advance(100);
    view->requestFreshAd();
    advance(0.01);
    // A pause in real time, so that a request sent by mistake would reach the server before the
    // count is read.
    waitFor([] { return false; }, 0.2);
    EXPECT_EQ(adRequests(), 1);
    EXPECT_FALSE(view->controller()->loadingAd());
}

TEST_F(ControllerTest, HostRequestsAtLeast12SecondsApart) {
    // Without a server rate the host decides when to refresh, and so its own requests are let
    // through.
    auto view = shown(textAd(std::nullopt));
    foundation::LogCapture log;
    // Accepted though the first ad was requested a moment ago: loading the banner doesn't start
    // the 12 s count, a host request does.
    view->requestFreshAd();
    advance(0.01);
    EXPECT_EQ(nextNotice(1), "didReceiveRefreshedAd");
    EXPECT_EQ(adRequests(), 2);

    // This request comes 5.01 s after the accepted one and is refused. The next comes at 12.01 s;
    // had the refusal restarted the count, only 7 s would have passed and it would be refused as
    // well.
    advance(5);
    view->requestFreshAd();
    EXPECT_TRUE(log.contains("<Banzo> Ad requests must be 12.000000 seconds apart.  Ignoring this request."));
    EXPECT_FALSE(view->controller()->loadingAd());
    // The ignored request did not move the mark: 12 s after the first one goes through.
    advance(7);
    view->requestFreshAd();
    advance(0.01);
    EXPECT_EQ(nextNotice(2), "didReceiveRefreshedAd");
    EXPECT_EQ(adRequests(), 3);
}

// An answer without an ad fails the first load, and after that neither the host nor a timer can
// bring the banner to life.
TEST_F(ControllerTest, AFailedFirstAdLeavesTheViewEmptyForGood) {
    server.setAd("{}");
    auto view = requestBanner();
    EXPECT_EQ(nextNotice(), "didFailToReceiveAd");
    auto controller = view->controller();
    EXPECT_FALSE(controller->currentlyDisplayedAd());
    // The failure is recorded as though the server had given a rate, which blocks the host's
    // requests in the same way as a rate of zero.
    EXPECT_TRUE(controller->hasServerSuppliedRefreshRate());
    EXPECT_FALSE(controller->nextRefreshDate());
    // From here the server would answer with a good ad, so the missing second request is the
    // controller's doing.
    server.setAd(textAd("30"));
    view->requestFreshAd();
    advance(120);
    waitFor([] { return false; }, 0.2);
    EXPECT_EQ(adRequests(), 1);
    EXPECT_TRUE(view->subviews().empty());
    // The refused request isn't reported to the host as another failure.
    EXPECT_EQ(host->notices.size(), 1u);
}

TEST_F(ControllerTest, AFailedRefreshKeepsTheBanner) {
    auto view = shown(textAd("30"));
    auto banner = adView(view);
    auto ad = view->controller()->currentlyDisplayedAd();
    // Not JSON, so the refresh fails while reading the answer and not at the connection.
    server.setAd("not today");
    advance(30);
    advance(0.01);
    EXPECT_EQ(nextNotice(1), "didFailToReceiveRefreshedAd");
    EXPECT_EQ(adView(view), banner);
    EXPECT_EQ(view->controller()->currentlyDisplayedAd(), ad);
    EXPECT_FALSE(view->controller()->loadingAd());
    ASSERT_TRUE(view->controller()->nextRefreshDate());
    // Counted from the failure and not from when the refresh fell due, which would leave 29.99 s.
    EXPECT_NEAR(view->controller()->nextRefreshDate()->timeIntervalSinceNow(), 30, 1e-6);
}

// Going inactive drops the pending refresh, and coming back starts a full interval. With 20 s gone
// before the pause, a timer that was merely suspended would have had 10 s left, not 30.
TEST_F(ControllerTest, NoRefreshWhileInactive) {
    auto view = shown(textAd("30"));
    auto& app = ui::Application::sharedApplication();
    advance(20);
    app.resignActive();
    EXPECT_FALSE(view->controller()->acceptingRequests());
    EXPECT_FALSE(view->controller()->nextRefreshDate());
    // Twice the interval, so a timer that was still running would have fired.
    advance(60);
    EXPECT_EQ(adRequests(), 1);
    app.becomeActive();
    ASSERT_TRUE(view->controller()->nextRefreshDate());
    EXPECT_NEAR(view->controller()->nextRefreshDate()->timeIntervalSinceNow(), 30, 1e-6);
    advance(30);
    advance(0.01);
    EXPECT_EQ(nextNotice(1), "didReceiveRefreshedAd");
}

TEST_F(ControllerTest, ImageBannersAreNotRefreshed) {
    auto view = shown(server.fixture("banner_ad.json"));
    advance(45);
    EXPECT_FALSE(view->controller()->loadingAd());
    // Gives a request, had one been started, the step it needs to reach the server before the
    // count is read.
    advance(0.01);
    EXPECT_EQ(adRequests(), 1);
}

TEST_F(ControllerTest, AGoneViewRequestsNothingMore) {
    auto view = shown(textAd("30"));
    // Held weakly, so the test itself doesn't keep the controller alive. Its end together with the
    // view shows that the pending refresh timer holds no owning reference to it.
    std::weak_ptr<BanzoController> controller = view->controller();
    view.reset();
    EXPECT_TRUE(controller.expired());
    // One second past the refresh that had been due.
    advance(31);
    waitFor([] { return false; }, 0.2);
    EXPECT_EQ(adRequests(), 1);
}

// A banner narrower than the ad hides it and logs why, an exact fit shows it again, and a larger
// banner centres it.
TEST_F(ControllerTest, SizeGuardAndCentring) {
    auto view = shown(textAd("30"));
    auto banner = adView(view);
    foundation::LogCapture log;
    view->setFrame(ui::Rect(0, 0, 300, 48));
    EXPECT_TRUE(banner->isHidden());
    EXPECT_TRUE(log.contains("<Banzo> Ad must be at least 320x48 (it is 300x48 pixels)."));
    view->setFrame(ui::Rect(0, 0, 320, 48));
    EXPECT_FALSE(banner->isHidden());
    view->setFrame(ui::Rect(0, 0, 360, 60));
    view->layoutIfNeeded();
    view->layoutSubviews();
    // Half of the spare room on each side: (360 - 320) / 2 = 20 and (60 - 48) / 2 = 6.
    EXPECT_EQ(banner->frame(), ui::Rect(20, 6, 320, 48));
}

// The size picks the format: the default 320x48 is format 0 and requests a "bar", while 320x50 is
// format 2 and requests a "view".
TEST_F(ControllerTest, ViewAdsAndTheirRequests) {
    server.setAd(textAd("30"));
    auto bar = banzo::BanzoView::requestAdWithDelegate(host);
    auto wide = banzo::BanzoView::requestAdOfSize(ui::Size(320, 50), host);
    EXPECT_EQ(bar->frame(), ui::Rect(0, 0, 320, 48));
    EXPECT_EQ(bar->controller()->format(), 0);
    EXPECT_EQ(wide->controller()->format(), 2);
    EXPECT_EQ(banzo::BanzoView::version(), "20100614");
    // One step serves both banners, as their checks fall due at the same moment.
    advance(0.01);
    waitFor([&] { return host->notices.size() == 2; });
    auto queries = adQueries();
    ASSERT_EQ(queries.size(), 2u);
    // Compared as a set, because the two requests may reach the server in either order. If ad_type
    // is missing from a query, at(0) throws and the test fails.
    std::set<std::string> types{queries[0]["ad_type"].at(0), queries[1]["ad_type"].at(0)};
    EXPECT_EQ(types, (std::set<std::string>{"bar", "view"}));
}

TEST_F(ControllerTest, TheHostsEndpoint) {
    // Answers with the main server's fixture, so links inside the ad still lead to the main server
    // and just the ad request moves. Being local to the test, it is gone before the fixture's
    // server.
    test::LoopbackHTTPServer elsewhere([this](const test::HTTPServerRequest&) {
        return test::HTTPServerReply::ok(server.fixture("text_ad.json"));
    });
    // Without this the endpoint set on the next line wouldn't be asked for.
    host->implement({M::AdserverEndpoint});
    host->endpoint = elsewhere.url("/ads");
    auto view = requestBanner();
    EXPECT_EQ(nextNotice(), "didReceiveAd");
    EXPECT_EQ(adRequests(), 0);
    ASSERT_EQ(elsewhere.requestCount(), 1);
    EXPECT_TRUE(foundation::hasPrefix(elsewhere.lastRequest().target, "/ads?"));
}

// ---- The wrapper ----

class WrapperTest : public BanzoTest {
protected:
    // Uses the wrapper directly, with a view that requests no ad. Both members are built before
    // SetUp runs; host comes from the base class and so exists by then, and view has to stay
    // declared above wrapper, which takes it.
    std::shared_ptr<banzo::BanzoViewInternal> view =
        std::make_shared<banzo::BanzoViewInternal>(ui::Rect(0, 0, 320, 48));
    std::shared_ptr<banzo::BanzoDelegateWrapper> wrapper = banzo::BanzoDelegateWrapper::create(host, view);
};

TEST_F(WrapperTest, DeprecatedFormsAndTheirMessages) {
    // Replaces the whole set, so that the newer forms are absent and the wrapper has to fall back
    // to the older ones.
    host->implemented = {M::PublisherId, M::CurrentViewController, M::AdBackgroundColor, M::PrimaryTextColor,
                         M::SecondaryTextColor, M::TestAdAction, M::WillPresentFullScreenModal,
                         M::DidPresentFullScreenModal, M::WillDismissFullScreenModal, M::DidDismissFullScreenModal,
                         M::ApplicationWillTerminateFromAdWithoutArgument, M::MayAskForLocation, M::Location};
    host->testAction = "url";
    // Has to be in place before the first call, as the lines checked below are logged by the calls
    // in between.
    foundation::LogCapture log;
    EXPECT_EQ(wrapper->publisherId(), "old-pub-harbour-7");
    EXPECT_EQ(wrapper->currentViewController(), host->screen);
    EXPECT_EQ(wrapper->adBackgroundColor(), ui::Color::rgb(0.5f, 0, 0));
    EXPECT_EQ(wrapper->primaryTextColor(), ui::Color::rgb(0, 0.5f, 0));
    EXPECT_EQ(wrapper->secondaryTextColor(), ui::Color::rgb(0, 0, 0.5f));
    EXPECT_EQ(wrapper->testAdAction(), "old-url");
    wrapper->willPresentFullScreenModal();
    wrapper->didPresentFullScreenModal();
    wrapper->willDismissFullScreenModal();
    wrapper->didDismissFullScreenModal();
    wrapper->applicationWillTerminate();
    // Both older location methods count as implemented, yet they supply no position; they cause
    // just the two log lines checked below.
    EXPECT_FALSE(wrapper->locationString());
    EXPECT_EQ(host->notices,
              (std::vector<std::string>{"willPresent", "didPresent", "willDismiss", "didDismiss", "willTerminate"}));
    // Checks that each line was logged, in whatever order. The line is added to the failure
    // message so that the missing one can be told.
    for (const char* line : {
             "<Banzo> -publisherId has been deprecated and can be deleted from your code.  -publisherIdForAd:(BanzoView *)adView is used instead.",
             "<Banzo> -currentViewController has been deprecated and can be deleted from your code.  -currentViewControllerForAd:(BanzoView *)adView is used instead.",
             "<Banzo> The delegate method willPresentFullScreenModal has been replaced by willPresentFullScreenModalFromAd:(BanzoView *)adView.  Please update your code.",
             "<Banzo> The delegate method didPresentFullScreenModal has been replaced by didPresentFullScreenModalFromAd:(BanzoView *)adView.  Please update your code.",
             "<Banzo> The delegate method willDismissFullScreenModal has been replaced by willDismissFullScreenModalFromAd:(BanzoView *)adView.  Please update your code.",
             "<Banzo> The delegate method didDismissFullScreenModal has been replaced by didDismissFullScreenModalFromAd:(BanzoView *)adView.  Please update your code.",
             "<Banzo> The delegate method applicationWillTerminateFromAd has been replaced by applicationWillTerminateFromAd:(BanzoView *)adView.  Please update your code.",
             "<Banzo> The delegate method adBackgroundColor has been replaced by adBackgroundColorForAd:(BanzoView *)adView.  Please update your code.",
             "<Banzo> The delegate method primaryTextColor has been replaced by primaryTextColorForAd:(BanzoView *)adView.  Please update your code.",
             "<Banzo> The delegate method secondaryTextColor has been replaced by secondaryTextColorForAd:(BanzoView *)adView.  Please update your code.",
             "<Banzo> -(BOOL)mayAskForLocation has been deprecated.  Implement -(double)locationLatitude, -(double)locationLongitude, and -(NSDate *)locationTimestamp instead.",
             "<Banzo> -(CLLocation *)location has been deprecated.  Implement -(double)locationLatitude, -(double)locationLongitude, and -(NSDate *)locationTimestamp instead.",
         })
        EXPECT_TRUE(log.contains(line)) << line;
    // The test action's older form is honoured without a word.
    EXPECT_FALSE(log.contains("testAdAction"));
}

TEST_F(WrapperTest, NewFormsWinAndDefaultsFillIn) {
    // The publisher and the will-present notice exist in both forms, and the newer one has to win
    // without a deprecation line. The background and secondary colours exist in neither, so the
    // wrapper must fill them in.
    host->implemented = {M::PublisherIdForAd, M::PublisherId, M::WillPresentFullScreenModalFromAd,
                         M::WillPresentFullScreenModal, M::PrimaryTextColorForAd};
    foundation::LogCapture log;
    EXPECT_EQ(wrapper->publisherId(), "pub-harbour-7");
    wrapper->willPresentFullScreenModal();
    wrapper->didPresentFullScreenModal(); // implemented in neither form
    EXPECT_EQ(host->notices, std::vector<std::string>{"willPresent:"});
    EXPECT_EQ(wrapper->adBackgroundColor(), ui::Color::rgb(0.443f, 0.514f, 0.631f, 1.0f));
    EXPECT_EQ(wrapper->primaryTextColor(), host->primary);
    // The secondary colour falls back to the wrapper's primary one.
    EXPECT_EQ(wrapper->secondaryTextColor(), host->primary);
    // Takes effect on the same wrapper, so it must ask the host again at each call and not
    // remember what was implemented at the start.
    host->implemented.clear();
    EXPECT_EQ(wrapper->primaryTextColor(), ui::Color::whiteColor());
    EXPECT_FALSE(wrapper->currentViewController());
    EXPECT_TRUE(log.contains(
        "<Banzo> Must implement required method -currentViewControllerForAd:(BanzoView *)adView in your delegate."));
    EXPECT_FALSE(log.contains("deprecated"));
    // With no endpoint from the host, the address saved in SetUp is used with the ad path added.
    EXPECT_EQ(wrapper->adserverEndpoint(), server.url("/ad_source.php"));
    EXPECT_TRUE(wrapper->userDemographicInfo().empty());
}

TEST_F(WrapperTest, NoControllerBeforeSystem3) {
    // The version is read at each call, so one wrapper serves all three cases. "10.1" has to count
    // as later than 3: a comparison as text would put it before "3.0" and give no controller.
    // SetUp resets the device, so the version doesn't leak into the next test.
    ui::Device::currentDevice().setSystemVersion("2.2.1");
    EXPECT_FALSE(wrapper->currentViewController());
    ui::Device::currentDevice().setSystemVersion("3.0");
    EXPECT_EQ(wrapper->currentViewController(), host->screen);
    ui::Device::currentDevice().setSystemVersion("10.1");
    EXPECT_EQ(wrapper->currentViewController(), host->screen);
}

TEST_F(WrapperTest, NoticesFromAnotherThreadArriveOnTheMainThread) {
    // Notes for each notice whether it ran on the main thread, then hands over to FakeHost so that
    // it is recorded as usual.
    struct ThreadHost : FakeHost {
        std::vector<bool> onMain;
        void didReceiveAd(banzo::BanzoView& view) override {
            onMain.push_back(foundation::RunLoop::isMainThread());
            FakeHost::didReceiveAd(view);
        }
    };
    auto threadHost = std::make_shared<ThreadHost>();
    wrapper->setDelegate(threadHost);
    // Atomic because the background thread sets it while the main thread polls it.
    std::atomic<bool> returned{false};
    foundation::performInBackground([&, w = wrapper] {
        w->didReceiveAd();
        returned = true;
    });
    // The main loop has to keep running here, since the notice is delivered through it. The check
    // that follows expects the notice to have been handled by the time didReceiveAd returned on
    // the background thread.
    ASSERT_TRUE(waitFor([&] { return returned.load(); }));
    EXPECT_EQ(threadHost->onMain, std::vector<bool>{true});
}

} // namespace
} // namespace banzo_test
