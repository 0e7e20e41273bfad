// The SDK's location service and its page-view counting delegate.
#include "kestrel_fixture.h"

#include "platform/location/LocationManager.h"
#include "platform/ui/ViewController.h"
#include "src/kestrel/KestrelLocation.h"
#include "src/kestrel/KestrelPageViewDelegate.h"

#include <cmath>

using namespace kestrel_test;
using kestrel::KestrelAPI;
using kestrel::KestrelLocation;
using kestrel::KestrelPageViewDelegate;
using kestrel::KestrelSession;

namespace {

// A fix at one fixed place, dated the given number of seconds before now. Its age counts from the
// moment of this call, so the clock must be advanced first.
location::Location fix(double horizontal, double vertical, double ageSeconds) {
    return location::Location(location::LocationCoordinate2D{48.85837, 2.29448}, 30, horizontal, vertical, -1, -1,
                              foundation::Date::now().addingSeconds(-ageSeconds));
}

} // namespace

class KestrelLocationTest : public KestrelTest {
protected:
    void SetUp() override {
        KestrelTest::SetUp();
        // The simulated location manager keeps its state in statics, so it is reset before and
        // after each test.
        location::LocationManager::resetSimulation();
        foundation::Clock::useVirtual(foundation::Date::fromUnix(1300000000));
    }
    void TearDown() override {
        // Drops the shared service so that the next test starts without one; the first test below
        // relies on that.
        KestrelLocation::resetForTesting();
        location::LocationManager::resetSimulation();
        KestrelTest::TearDown();
    }
};

TEST_F(KestrelLocationTest, OneInstanceAskingForAHundredMetres) {
    // Asking for the existing instance must not create one. Only sharedInstance() does, and it
    // then returns the same object each time.
    EXPECT_FALSE(KestrelLocation::existingInstance());
    auto service = KestrelLocation::sharedInstance();
    EXPECT_EQ(KestrelLocation::sharedInstance(), service);
    EXPECT_EQ(KestrelLocation::existingInstance(), service);
    EXPECT_EQ(service->locationManager()->desiredAccuracy(), location::kLocationAccuracyHundredMeters);
    // The delegate is held weakly, so the manager alone does not keep the service alive.
    EXPECT_EQ(service->locationManager()->delegate().lock(), service);
    // Creating the service does not begin a search; get() does.
    EXPECT_FALSE(service->locationManager()->isUpdatingLocation());
}

TEST_F(KestrelLocationTest, FixesOlderThanHalfAnHourAreIgnored) {
    auto service = KestrelLocation::sharedInstance();
    service->get();
    // The 1 returned shows that the fix reached a manager. It was the service that turned it away,
    // as 31 minutes is past the limit of 30, and the search goes on.
    EXPECT_EQ(location::LocationManager::simulateLocation(fix(50, 50, 31 * 60)), 1);
    EXPECT_FALSE(service->location());
    EXPECT_TRUE(service->locationManager()->isUpdatingLocation());
    location::LocationManager::simulateLocation(fix(50, 50, 29 * 60));
    ASSERT_TRUE(service->location());
    EXPECT_FALSE(service->locationManager()->isUpdatingLocation()) << "accurate enough";
}

TEST_F(KestrelLocationTest, AnInaccurateFixIsKeptUntilTheSearchTimesOut) {
    struct Case {
        double horizontal, vertical, after;
        bool stops;
    };
    // A fix ends the search when both accuracies are within 100, with 100 itself still good
    // enough. Otherwise it is kept and the search goes on until its time is up: not yet at 10
    // seconds, but at 31. A NaN accuracy never counts as good, since comparisons with NaN are
    // false.
    for (const Case& c : {Case{50, 200, 10, false}, Case{50, 200, 31, true}, Case{NAN, 10, 10, false},
                          Case{NAN, 10, 31, true}, Case{100, 100, 10, true}}) {
        auto service = KestrelLocation::sharedInstance();
        service->get();
        // Advanced before the fix is made, so the fix is always fresh and only the search has
        // aged.
        foundation::Clock::advance(c.after);
        location::LocationManager::simulateLocation(fix(c.horizontal, c.vertical, 0));
        EXPECT_TRUE(service->location()) << c.horizontal << "/" << c.vertical << " at " << c.after;
        EXPECT_EQ(service->locationManager()->isUpdatingLocation(), !c.stops)
            << c.horizontal << "/" << c.vertical << " at " << c.after;
        // The rounds share one service. Stopping here lets the next get() begin a new search with
        // its own start time.
        service->locationManager()->stopUpdatingLocation();
    }
}

TEST_F(KestrelLocationTest, AnErrorEndsTheSearchAndANewSearchForgetsIt) {
    auto service = KestrelLocation::sharedInstance();
    service->get();
    location::LocationManager::simulateError(
        foundation::Error::withDescription(location::kLocationErrorDomain, location::kLocationErrorDenied, "denied"));
    ASSERT_TRUE(service->locationError());
    EXPECT_EQ(service->locationError()->code, location::kLocationErrorDenied);
    EXPECT_FALSE(service->locationManager()->isUpdatingLocation());
    // A new search clears the old error and notes its start. The clock has not moved since the
    // set-up, so that is still 1300000000.
    service->get();
    EXPECT_FALSE(service->locationError());
    EXPECT_EQ(service->startedSearchingAt(), 1300000000);
}

TEST_F(KestrelLocationTest, WithServicesOffNothingArrives) {
    // Must come before the service is created, because the service sets itself as the manager's
    // delegate then, and only if location is available.
    location::LocationManager::setLocationServicesEnabled(false);
    auto service = KestrelLocation::sharedInstance();
    EXPECT_FALSE(service->canGeolocate());
    EXPECT_FALSE(service->locationManager()->delegate().lock());
    service->get();
    // Turning location on again does not revive the earlier request: the manager has no delegate,
    // so the fix cannot reach the service.
    location::LocationManager::setLocationServicesEnabled(true);
    location::LocationManager::simulateLocation(fix(10, 10, 0));
    EXPECT_FALSE(service->location());
}

TEST_F(KestrelLocationTest, TheSessionsEndTakesTheFix) {
    auto manager = KestrelAPI::startSessionWithLocationServices(kKey);
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager, KestrelLocation::sharedInstance()->locationManager());
    EXPECT_TRUE(manager->isUpdatingLocation());
    auto session = KestrelSession::currentSession();
    ASSERT_TRUE(session);
    // Arrives while the session runs and is read when it ends. Coordinates are cut to three
    // decimals, 48.85837 to 48.858, and the accuracy is the mean of 20 and 40.
    location::LocationManager::simulateLocation(fix(20, 40, 0));
    session->endSessionAndSend(false, false);
    EXPECT_DOUBLE_EQ(session->latitude(), 48.858);
    EXPECT_DOUBLE_EQ(session->longitude(), 2.294);
    EXPECT_FLOAT_EQ(session->accuracy(), 30.0f);
}

// ---- Page views ----

namespace {

// Stands for the delegate an app had already set. It notes the calls in order, so a test can see
// what the proxy passes on, and its answer to a tab selection can be changed.
class RecordingDelegate : public ui::NavigationControllerDelegate, public ui::TabBarControllerDelegate {
public:
    void navigationControllerWillShowViewController(ui::NavigationController&, const std::shared_ptr<ui::ViewController>&,
                                                    bool) override {
        calls.push_back("willShow");
    }
    void navigationControllerDidShowViewController(ui::NavigationController&, const std::shared_ptr<ui::ViewController>&,
                                                   bool) override {
        calls.push_back("didShow");
    }
    bool tabBarControllerShouldSelectViewController(ui::TabBarController&, const std::shared_ptr<ui::ViewController>&) override {
        calls.push_back("shouldSelect");
        // Returned to the controller through the proxy; false must stop the selection.
        return allow;
    }
    void tabBarControllerDidSelectViewController(ui::TabBarController&, const std::shared_ptr<ui::ViewController>&) override {
        calls.push_back("didSelect");
    }
    void tabBarControllerWillBeginCustomizingViewControllers(ui::TabBarController&,
                                                             const std::vector<std::shared_ptr<ui::ViewController>>&) override {
        calls.push_back("willBegin");
    }
    void tabBarControllerWillEndCustomizingViewControllers(ui::TabBarController&,
                                                           const std::vector<std::shared_ptr<ui::ViewController>>&,
                                                           bool) override {
        calls.push_back("willEnd");
    }
    void tabBarControllerDidEndCustomizingViewControllers(ui::TabBarController&,
                                                          const std::vector<std::shared_ptr<ui::ViewController>>&,
                                                          bool) override {
        calls.push_back("didEnd");
    }
    std::vector<std::string> calls;
    bool allow = true;
};

std::shared_ptr<ui::ViewController> screen(const std::string& title) {
    auto c = std::make_shared<ui::ViewController>();
    c->setTitle(title);
    return c;
}

} // namespace

class KestrelPageViews : public KestrelTest {
protected:
    void SetUp() override {
        KestrelTest::SetUp();
        foundation::Clock::useVirtual(foundation::Date::fromUnix(1300000000));
        KestrelAPI::startSession(kKey);
        // Waits for the start report to finish so that no send is still running when a test
        // begins.
        waitForSends();
    }
    static bool waitForSends() {
        return foundation::RunLoop::main().runUntil([] { return KestrelSession::sendsInFlight() == 0; }, 30);
    }
    // Looks up the current session on each call, so after a change of session it reads the new
    // one's count.
    static int count() { return KestrelSession::currentSession()->pageViewCount(); }
};

TEST_F(KestrelPageViews, AShownScreenCountsOnceAfterItsForwarded) {
    auto navigation = ui::NavigationController::create(screen("root"));
    navigation->view(); // on screen
    auto previous = std::make_shared<RecordingDelegate>();
    // Set before counting begins, because the proxy takes over whatever delegate the controller
    // has at that moment and forwards to it.
    navigation->setDelegate(previous);
    KestrelAPI::countPageViews(navigation);
    auto proxy = std::dynamic_pointer_cast<KestrelPageViewDelegate>(navigation->delegate());
    ASSERT_TRUE(proxy) << "kept by the SDK while the controller lives";
    EXPECT_EQ(proxy->navigationDelegate(), previous);
    EXPECT_EQ(proxy->session(), KestrelSession::currentSession());
    foundation::Clock::advance(1);
    // Forgets calls from the set-up, so the list holds only what the push causes.
    previous->calls.clear();
    navigation->pushViewController(screen("second"), false);
    // Both callbacks are forwarded, but one shown screen adds only one view.
    EXPECT_EQ(previous->calls, (std::vector<std::string>{"willShow", "didShow"}));
    EXPECT_EQ(count(), 1);
}

TEST_F(KestrelPageViews, TabsCountAfterSelectionAndANoStillBlocks) {
    auto tabs = std::make_shared<ui::TabBarController>();
    tabs->setViewControllers({screen("a"), screen("b"), screen("c")});
    auto previous = std::make_shared<RecordingDelegate>();
    tabs->setDelegate(previous);
    KestrelAPI::countPageViews(tabs);
    ASSERT_TRUE(std::dynamic_pointer_cast<KestrelPageViewDelegate>(tabs->delegate()));
    foundation::Clock::advance(1);
    // The previous delegate is asked first. The view is counted only once the selection has taken
    // place.
    tabs->tapTab(1);
    EXPECT_EQ(previous->calls, (std::vector<std::string>{"shouldSelect", "didSelect"}));
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(tabs->selectedIndex(), 1u);

    previous->allow = false;
    previous->calls.clear();
    foundation::Clock::advance(1);
    tabs->tapTab(2);
    // After a refusal there is no didSelect call, so nothing is counted either.
    EXPECT_EQ(previous->calls, (std::vector<std::string>{"shouldSelect"}));
    EXPECT_EQ(tabs->selectedIndex(), 1u) << "the previous delegate's NO stands";
    EXPECT_EQ(count(), 1);

    previous->calls.clear();
    foundation::Clock::advance(1);
    // Moving a tab runs the three customizing callbacks. The proxy must forward them all, though
    // none of them is a page view.
    tabs->moveViewController(0, 2);
    EXPECT_EQ(previous->calls, (std::vector<std::string>{"willBegin", "willEnd", "didEnd"}));
    EXPECT_EQ(count(), 1) << "customizing counts nothing";
}

TEST_F(KestrelPageViews, WithoutAPreviousDelegateTabsAreSelectable) {
    auto tabs = std::make_shared<ui::TabBarController>();
    tabs->setViewControllers({screen("a"), screen("b")});
    auto proxy = KestrelPageViewDelegate::createDelegateOnTarget(tabs);
    ASSERT_TRUE(proxy);
    EXPECT_FALSE(proxy->tabBarDelegate());
    // With no earlier delegate to ask, the proxy answers yes itself; a no here would leave every
    // tab blocked.
    EXPECT_TRUE(proxy->tabBarControllerShouldSelectViewController(*tabs, tabs->viewControllers()[1]));
    foundation::Clock::advance(1);
    tabs->tapTab(1);
    EXPECT_EQ(tabs->selectedIndex(), 1u);
    EXPECT_EQ(count(), 1);
}

TEST_F(KestrelPageViews, APlainScreenGetsNoProxy) {
    auto plain = screen("plain");
    // A proxy is made only for navigation and tab bar controllers. Other screens, and a null
    // target, give null.
    EXPECT_FALSE(KestrelPageViewDelegate::createDelegateOnTarget(plain));
    KestrelAPI::countPageViews(plain); // changes nothing, raises nothing
    EXPECT_FALSE(KestrelPageViewDelegate::createDelegateOnTarget(nullptr));
}

TEST_F(KestrelPageViews, CountsGoToTheSessionCurrentAtTheView) {
    auto navigation = ui::NavigationController::create(screen("root"));
    navigation->view(); // on screen
    KestrelAPI::countPageViews(navigation);
    // Held here so that its count can still be read once it is no longer the current session.
    auto first = KestrelSession::currentSession();
    // A long pause: the first session is saved away and a new one starts.
    ui::Application::sharedApplication().resignActive();
    waitForSends();
    // Eleven seconds away is long enough for the return to start a new session instead of resuming
    // this one.
    foundation::Clock::advance(11);
    ui::Application::sharedApplication().becomeActive();
    waitForSends();
    auto second = KestrelSession::currentSession();
    ASSERT_NE(first, second);
    // The proxy was installed while the first session was current, yet the view goes to the
    // second. The session is looked up at each view, not remembered from the start.
    navigation->pushViewController(screen("next"), false);
    EXPECT_EQ(second->pageViewCount(), 1);
    EXPECT_EQ(first->pageViewCount(), 0);
}
