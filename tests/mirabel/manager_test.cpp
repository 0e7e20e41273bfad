// The manager's start: run bookkeeping across launches, refusals, the broadcast and status
// timers, shutdown, the version alert and the host's location manager.
#include "mirabel_fixture.h"

#include "platform/foundation/NotificationCenter.h"

#include <cmath>

namespace mirabel_test {
namespace {

using foundation::Date;
using foundation::Dictionary;
using foundation::Value;
using mirabel::MirabelAnalyticsManager;

// Starts the manager under a virtual clock and checks what it saves, logs, schedules and gives
// back. A test sets up defaults, the Info.plist or reachability flags, starts the manager as the
// application does, then moves time with advance() so that due timers fire. Timer activity is seen
// mainly through log text, which is why verbose logging has to be on before a start. A later
// launch is played by relaunch(), which drops the manager and the defaults in memory and leaves
// the clock and the files alone. ManagerLocation adds a host delegate and a location manager to
// the same set-up.
class Manager : public MirabelTest {
protected:
    // The base set-up has to run first: it clears the environment and resets the manager, so both
    // settings below are in place before the first start reads them.
    void SetUp() override {
        MirabelTest::SetUp();
        // VERBOSE turns on the internal log lines. The log assertions in these tests, and
        // checks(), read those lines.
        defaults()->setString("VERBOSE", "MMLogLevel");
        // The termination upload goes nowhere.
        setTrackingServer("http://127.0.0.1:" + std::to_string(test::refusedPort()) + "/event");
    }
    // A broadcast check logs this text when it runs, so its number of occurrences is the number of
    // checks since the capture began. Compare counts taken from the same capture.
    static int checks(const foundation::LogCapture& log) {
        return occurrences(log.text(), "checking if a broadcast is possible / needed");
    }
    static void relaunch() {
        // Dropping the standard defaults makes the next access read the file, so a value that was
        // set but not saved would be missing in the new run.
        newProcess(); // what was saved, as a new process reads it
        foundation::UserDefaults::standardUserDefaults()->setString("VERBOSE", "MMLogLevel");
    }
};

// Before a start the run ID is 0 and the connection code is 0. Every launch counts as a first run
// until the tracking database file exists.
TEST_F(Manager, NotStartedUntilInitialized) {
    EXPECT_FALSE(manager().isTracking());
    EXPECT_EQ(manager().runID(), 0u);
    EXPECT_TRUE(manager().isFirstRun());
    EXPECT_EQ(manager().internetConnectionStatusCode(), 0);
    EXPECT_EQ(manager().internetConnectionStatus(), "NotConnected");
    foundation::LogCapture log;
    EXPECT_TRUE(manager().isUnavailableWithErrorMessage("Cannot track"));
    EXPECT_TRUE(log.contains("Cannot track because the Mirabel Tracking Library has not been started."));
    // "Not started" and "shut down" are separate refusals: the first holds here and the second
    // does not.
    EXPECT_FALSE(manager().isShutdownWithErrorMessage("Cannot track"));
}

// Plays three launches on one time line: start at kStart, termination at +100, second start at
// +150, third start at +160. The presence of the database file decides whether a run is a first
// run; the run count has no say in it.
TEST_F(Manager, TwoRunsInOneHome) {
    foundation::LogCapture log;
    startAsTheApplicationDoes();
    ASSERT_TRUE(manager().isTracking());
    EXPECT_EQ(manager().runID(), static_cast<std::uint32_t>(kStart));
    EXPECT_TRUE(manager().isFirstRun());
    EXPECT_EQ(manager().runCount(), 1);
    EXPECT_EQ(manager().firstLaunchDate(), Date{kStart});
    EXPECT_FALSE(manager().lastTermDate());
    // No interval has been saved yet, so the built-in 3600 seconds applies.
    EXPECT_EQ(manager().broadcastInterval(), 3600.0);
    EXPECT_EQ(manager().appID(), "app-7");
    EXPECT_EQ(manager().appVersion(), "1.0");
    // Taken from the tracking URL saved in SetUp, with the scheme, port and path left out.
    EXPECT_EQ(mirabel::MMReachability::sharedReachability().hostName(), "127.0.0.1") << "the tracking server's host";
    // Logged before the run is set up, so with run ID 0; the lines after it carry the run.
    EXPECT_TRUE(log.contains("*MMT* starting tracking (2.3 build 2) without location  (run ID 0)"));
    // %X prints the run ID in upper-case hexadecimal: 700000000 appears as 29B92700.
    EXPECT_TRUE(log.contains(foundation::stringWithFormat("*MMT* first run of application on device  (run ID %X)",
                                                          static_cast<unsigned>(kStart))));
    EXPECT_TRUE(log.contains("finished tracking without location start-up"));

    advance(100);
    // Terminating makes the manager's handler record the time, kStart + 100. The second launch
    // reads it back as lastTermDate, so it has to reach the file before relaunch() discards the
    // defaults.
    ui::Application::sharedApplication().terminate();
    EXPECT_TRUE(log.contains("start handling app notification: UIApplicationWillTerminateNotification"));
    EXPECT_TRUE(log.contains("finish handling app notification: UIApplicationWillTerminateNotification"));

    // The next process, with the tracking database in place and an interval the server set.
    createTrackingDatabaseFile();
    // The database file already exists at this point; the start below looks for it to tell a later
    // run from a first one.
    relaunch();
    // Has to be set before the start, which takes the saved interval in place of the 3600 second
    // default.
    defaults()->setInteger(600, mirabel::kBroadcastInterval);
    advance(50);
    startAsTheApplicationDoes();
    EXPECT_FALSE(manager().isFirstRun());
    EXPECT_EQ(manager().runCount(), 2);
    // The clock has moved 100 seconds before termination and 50 after it, and relaunching does not
    // reset it.
    EXPECT_EQ(manager().runID(), static_cast<std::uint32_t>(kStart + 150));
    EXPECT_EQ(manager().firstLaunchDate(), Date{kStart}) << "the first launch is kept";
    EXPECT_EQ(manager().lastTermDate(), Date{kStart + 100});
    EXPECT_EQ(manager().broadcastInterval(), 600.0);

    // Without the database the device counts as new again, and the first launch moves.
    std::filesystem::remove(trackingDatabaseFile());
    // Only the database file is gone. The defaults survive, which is why the run count goes on
    // from 2 to 3 while the first launch date is written anew.
    relaunch();
    advance(10);
    startAsTheApplicationDoes();
    EXPECT_TRUE(manager().isFirstRun());
    EXPECT_EQ(manager().runCount(), 3) << "nothing resets the run count";
    // 100 + 50 + 10 seconds after the first start.
    EXPECT_EQ(manager().firstLaunchDate(), Date{kStart + 160});
}

TEST_F(Manager, RunIDIsWholeSecondsSince2001) {
    // The fraction is cut off and not rounded: 700000000.75 gives 700000000, where rounding would
    // give 700000001.
    foundation::Clock::useVirtual(Date{kStart + 0.75});
    startAsTheApplicationDoes();
    EXPECT_EQ(manager().runID(), static_cast<std::uint32_t>(kStart));
}

// A refused start must leave no trace: no run ID, no run count and no timer. The shutdown refusal
// gives its reason in the log, while a blank or empty app ID is refused without a word.
TEST_F(Manager, StartRefusedWhenShutDownOrWithoutAnAppID) {
    struct Case {
        const char* name;
        std::string appID;
        bool shutdown;
        const char* logged; // nullptr: nothing at all
    };
    const Case cases[] = {
        {"shut down", "app-7", true,
         "Cannot start the tracking library because the Mirabel Tracking Library has been shut down on this device."},
        {"blank app id", " \t\r\n", false, nullptr},
        {"empty app id", "", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A manager left from the case before would carry its state into this one, so each case
        // begins with a new instance.
        MirabelAnalyticsManager::resetForTesting();
        // Written in every case, so the YES of the first case is back to NO before the app ID
        // cases run.
        defaults()->setBool(c.shutdown, mirabel::kShutdown);
        foundation::LogCapture log;
        startAsTheApplicationDoes(c.appID);
        EXPECT_FALSE(manager().isTracking());
        EXPECT_EQ(manager().runID(), 0u);
        // The refusal comes before any run bookkeeping, so the count is not merely 0 but absent.
        EXPECT_TRUE(defaults()->objectForKey(mirabel::kCurrentRunCount).isNull());
        EXPECT_FALSE(manager().broadcastTimer());
        if (c.logged) EXPECT_TRUE(log.contains(c.logged)) << log.text();
        else EXPECT_EQ(log.text(), "");
    }
}

// Two timers lead to the same check: a one-shot at 10 seconds and a repeating one every 120. The
// running totals are 0 at 9 seconds, 1 at 10, 2 at 120 and 3 at 240.
TEST_F(Manager, BroadcastChecksAtTenSecondsThenEveryTwoMinutes) {
    foundation::LogCapture log;
    startAsTheApplicationDoes();
    ASSERT_TRUE(manager().broadcastTimer());
    EXPECT_EQ(manager().broadcastTimer()->interval(), 120.0);
    EXPECT_TRUE(manager().broadcastTimer()->repeats());
    // The connection status has a timer of its own, so changing the broadcast interval need not
    // touch it.
    EXPECT_EQ(manager().connStatusTimer()->interval(), 30.0);
    advance(9);
    EXPECT_EQ(checks(log), 0);
    advance(1);
    EXPECT_EQ(checks(log), 1) << "the one-shot check 10 s after start";
    advance(110);
    EXPECT_EQ(checks(log), 2) << "the repeating check at 120 s";
    advance(120);
    EXPECT_EQ(checks(log), 3);
}

TEST_F(Manager, ServerIntervalBelowTenIsIgnoredTenReplacesTheTimer) {
    foundation::LogCapture log;
    startAsTheApplicationDoes();
    // Holding the pointer keeps the old timer alive after it is replaced, so its identity and
    // validity can still be checked.
    auto first = manager().broadcastTimer();
    // A value under 10 is dropped whole: the interval, the running timer and the saved setting all
    // stay as they were.
    manager().setBroadcastInterval(5);
    EXPECT_EQ(manager().broadcastInterval(), 3600.0);
    EXPECT_EQ(manager().broadcastTimer(), first);
    EXPECT_TRUE(defaults()->objectForKey(mirabel::kBroadcastInterval).isNull());

    manager().setBroadcastInterval(10.9);
    EXPECT_EQ(manager().broadcastInterval(), 10.9);
    // The saved setting is a whole number, so 10.9 is stored as 10 while the running manager goes
    // on with 10.9.
    EXPECT_EQ(defaults()->objectForKey(mirabel::kBroadcastInterval), Value(10));
    // The old timer has to be invalidated when the new one takes over, or both would go on running
    // checks.
    EXPECT_FALSE(first->isValid());
    ASSERT_NE(manager().broadcastTimer(), first);
    EXPECT_EQ(manager().broadcastTimer()->interval(), 10.9);
    // Replacing the repeating timer leaves the one-shot check from the start in place. The new
    // timer is first due at 10.9 seconds, so it has not fired yet at 10.
    advance(10); // the one-shot check
    int before = checks(log);
    // The new timer is due 10.9, 21.8 and 32.7 seconds after the change. At 21 seconds it has
    // fired once, and at 32 seconds twice.
    advance(11);
    EXPECT_EQ(checks(log), before + 1);
    advance(11);
    EXPECT_EQ(checks(log), before + 2);
}

TEST_F(Manager, ConnectionStatusRefreshesEveryThirtySecondsAndBeforeEachCheck) {
    // Set before the start, so the 0 read just after it shows that the start itself does not ask
    // for the status. These flags stand for status 1.
    flags_->setFlags("0.0.0.0", network::kReachabilityFlagsReachable | network::kReachabilityFlagsTransientConnection);
    startAsTheApplicationDoes();
    EXPECT_EQ(manager().internetConnectionStatusCode(), 0) << "not read at start";
    advance(10);
    EXPECT_EQ(manager().internetConnectionStatusCode(), 1) << "read by the broadcast check";
    EXPECT_EQ(manager().internetConnectionStatus(), "CDNConnected");
    // Changing the flags does not reach the manager by itself. It keeps the old code until one of
    // its timers reads the status again.
    flags_->setFlags("0.0.0.0", network::kReachabilityFlagsReachable);
    // The clock is now at 29 seconds, one short of the status timer, so the code read at 10
    // seconds still stands.
    advance(19);
    EXPECT_EQ(manager().internetConnectionStatusCode(), 1);
    advance(1);
    EXPECT_EQ(manager().internetConnectionStatus(), "WiFiConnected") << "read by the 30 s timer";
}

TEST_F(Manager, NoConnectionSkipsTheBroadcast) {
    foundation::LogCapture log;
    // Unreadable flags count as not connected. The check at 10 seconds still runs, reads that
    // status and gives up before sending.
    flags_->clear("0.0.0.0");
    startAsTheApplicationDoes();
    advance(10);
    EXPECT_TRUE(log.contains("skipping broadcast - no connection to server")) << log.text();
}

// A shutdown has to end everything a start set going: the repeating timers, the pending one-shot
// check and the notification observers. The flag itself is saved and can be taken back.
TEST_F(Manager, ShutdownStopsTimersAndObservations) {
    foundation::LogCapture log;
    startAsTheApplicationDoes();
    manager().setShutdown(true);
    EXPECT_TRUE(manager().isShutdown());
    // The manager still holds its timers after the shutdown, so they are tested for validity and
    // not for being absent.
    EXPECT_FALSE(manager().broadcastTimer()->isValid());
    EXPECT_FALSE(manager().connStatusTimer()->isValid());
    // Long enough for the one-shot check at 10 seconds and for the repeating ones at 120 and 240.
    advance(250);
    EXPECT_EQ(checks(log), 0) << "neither the one-shot nor the repeating check runs";

    // A server interval after the shutdown makes a timer that is never scheduled.
    manager().setBroadcastInterval(20);
    // A scheduled 20 second timer would have fired twice by now, at 20 and 40 seconds.
    advance(45);
    EXPECT_EQ(checks(log), 0);

    // With the observer removed the handler does not run, so no termination date is recorded
    // either.
    ui::Application::sharedApplication().terminate();
    EXPECT_FALSE(log.contains("start handling app notification"));
    EXPECT_TRUE(defaults()->objectForKey(mirabel::kLastTermDate).isNull());

    // Makes the next read come from the file, which proves that the shutdown is kept for later
    // processes.
    foundation::UserDefaults::resetStandardUserDefaults();
    EXPECT_TRUE(manager().isShutdown()) << "saved at once";
    manager().setShutdown(false);
    EXPECT_FALSE(manager().isShutdown());
}

// Starting twice in one process must not double the work. The timers, the one-shot check and the
// observers of the first start all go, though the second start counts as a run of its own.
TEST_F(Manager, SecondStartReplacesTheFirstStartsTimersAndObservations) {
    foundation::LogCapture log;
    startAsTheApplicationDoes();
    // Taken before the second start, since the accessors return the new timers afterwards.
    auto firstBroadcastTimer = manager().broadcastTimer();
    auto firstStatusTimer = manager().connStatusTimer();
    advance(5);
    startAsTheApplicationDoes();
    EXPECT_FALSE(firstBroadcastTimer->isValid());
    EXPECT_FALSE(firstStatusTimer->isValid());
    EXPECT_EQ(manager().runCount(), 2);
    // Ten seconds after the first start but only five after the second, so a check here could come
    // only from the old one-shot.
    advance(5);
    EXPECT_EQ(checks(log), 0) << "the first start's one-shot check is gone";
    // Ten seconds after the second start, when its own one-shot check is due.
    advance(5);
    EXPECT_EQ(checks(log), 1);
    ui::Application::sharedApplication().terminate();
    // An observer left from the first start would have handled the notification too, making this
    // 2.
    EXPECT_EQ(occurrences(log.text(), "start handling app notification: UIApplicationWillTerminateNotification"), 1);
}

TEST_F(Manager, LaunchNotificationIsObserved) {
    foundation::LogCapture log;
    startAsTheApplicationDoes();
    // The launch has to follow the start, because it is the start that registers the observers.
    ui::Application::sharedApplication().launch();
    EXPECT_TRUE(log.contains("start handling app notification: UIApplicationDidFinishLaunchingNotification"));
    // Other application notifications are not the manager's.
    ui::Application::sharedApplication().enterBackground();
    EXPECT_FALSE(log.contains("UIApplicationDidEnterBackgroundNotification"));
}

// These setters work without a start. The defaults are dropped after the writes, so each value
// read back comes from the file and shows that its setter saved it.
TEST_F(Manager, ServerStateIsSavedAtOnce) {
    manager().recordBroadcastSuccess();
    manager().setAppToken("AT1");
    // A version message without a URL leaves the URL key absent instead of storing empty text.
    manager().recordVersionMessage("2.4", std::nullopt);
    manager().setV1Upgrade(true);
    foundation::UserDefaults::resetStandardUserDefaults();
    EXPECT_EQ(manager().lastBroadcastDate(), Date{kStart});
    EXPECT_EQ(manager().appToken(), "AT1");
    EXPECT_EQ(defaults()->stringForKey(mirabel::kVersionMsg), "2.4");
    EXPECT_TRUE(defaults()->objectForKey(mirabel::kVersionMsgURL).isNull());
    EXPECT_TRUE(manager().v1Upgrade());
}

// ---- Version alert ----------------------------------------------------------------------------

TEST_F(Manager, VersionAlertWithAUrlOpensItOnOK) {
    // The bundle name becomes the first word of the alert's title, so it has to be written before
    // the alert is built.
    writeInfo(Dictionary{{"CFBundleName", "Harbour"}});
    // Stored before the start, which schedules the alert for a second later if a different version
    // has been announced.
    manager().recordVersionMessage("2.4", "http://127.0.0.1:9/update");
    startAsTheApplicationDoes();
    EXPECT_TRUE(ui::AlertView::shownAlerts().empty()) << "shown a second after start";
    advance(1);
    auto alert = ui::AlertView::lastShownAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Harbour Version Alert");
    EXPECT_EQ(alert->message(),
              "Version 2.4 of this application is now available from the App Store. Would you like to update now?");
    EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Cancel", "OK"}));
    // OK opens the saved URL and then clears both the message and the URL, so the same alert does
    // not come back at the next start.
    alert->pressButtonWithTitle("OK");
    EXPECT_EQ(ui::Application::sharedApplication().openedURLs(), (std::vector<std::string>{"http://127.0.0.1:9/update"}));
    EXPECT_TRUE(defaults()->objectForKey(mirabel::kVersionMsg).isNull());
    EXPECT_TRUE(defaults()->objectForKey(mirabel::kVersionMsgURL).isNull());
}

// With a URL the alert has two buttons and a delegate, and Cancel clears the message but leaves
// the URL. Without a URL there is just Dismiss and no delegate to act on the press, so the message
// stays saved.
TEST_F(Manager, VersionAlertButtons) {
    struct Case {
        const char* name;
        std::optional<std::string> url;
        const char* press;
        std::vector<std::string> buttons;
        bool messageKept, urlKept;
    };
    const Case cases[] = {
        {"cancel", "http://127.0.0.1:9/update", "Cancel", {"Cancel", "OK"}, false, true},
        {"no url", std::nullopt, "Dismiss", {"Dismiss"}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MirabelAnalyticsManager::resetForTesting();
        // Otherwise lastShownAlert() could return the alert of the case before and hide that none
        // was shown in this one.
        ui::AlertView::clearRecords();
        // The cancel case leaves its URL behind. It has to go before the case without a URL, which
        // expects the key to be absent at the end.
        defaults()->removeObjectForKey(mirabel::kVersionMsgURL);
        manager().recordVersionMessage("2.4", c.url);
        // Called directly, so no start and no one second wait are needed.
        manager().displayVersionMessageIfAppropriate();
        auto alert = ui::AlertView::lastShownAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->buttonTitles(), c.buttons);
        // The delegate is there to act on OK, so it is set exactly when there is a URL to open.
        EXPECT_EQ(alert->delegate() != nullptr, c.url.has_value());
        alert->pressButtonWithTitle(c.press);
        EXPECT_TRUE(ui::Application::sharedApplication().openedURLs().empty());
        EXPECT_EQ(!defaults()->objectForKey(mirabel::kVersionMsg).isNull(), c.messageKept);
        EXPECT_EQ(!defaults()->objectForKey(mirabel::kVersionMsgURL).isNull(), c.urlKept);
    }
}

// An announced version equal to the running one is not an update, even with a URL saved beside it.
TEST_F(Manager, NoAlertForTheRunningVersion) {
    manager().setAppVersion("2.4");
    manager().recordVersionMessage("2.4", "http://127.0.0.1:9/update");
    EXPECT_FALSE(manager().haveUpdateVersion());
    manager().displayVersionMessageIfAppropriate();
    EXPECT_TRUE(ui::AlertView::shownAlerts().empty());
}

// ---- Location ------------------------------------------------------------------------------------

class HostDelegate : public location::LocationManagerDelegate, public mirabel::MMLocationUpdatePolicy {
public:
    // Keeps each fix the manager passes on, so a test can count them. The previous location is not
    // looked at.
    void locationManagerDidUpdateToLocation(location::LocationManager&, const location::Location& fix,
                                            const std::optional<location::Location>&) override {
        fixes.push_back(fix);
    }
    void locationManagerDidFailWithError(location::LocationManager&, const foundation::Error& error) override {
        errors.push_back(error.code);
    }
    // The manager asks this after a fix: true stops the updates, false leaves them running.
    bool locationManagerShouldStopUpdatingLocation(location::LocationManager&) override { return stopAfterFix; }

    std::vector<location::Location> fixes;
    std::vector<long long> errors;
    bool stopAfterFix = true;
};

class ManagerLocation : public Manager {
protected:
    void SetUp() override {
        Manager::SetUp();
        // The location manager holds its delegate weakly, so the test keeps the host alive through
        // this member.
        host = std::make_shared<HostDelegate>();
        locationManager = location::LocationManager::create();
        locationManager->setDelegate(host);
        // Coarser than what the manager asks for, so that the change to best accuracy on takeover
        // can be seen.
        locationManager->setDesiredAccuracy(location::kLocationAccuracyHundredMeters);
        // A start with a blank app ID is refused, and initializeWithLocationManager() is not given
        // one, so it has to be set beforehand.
        manager().setAppID("app-7");
    }
    std::shared_ptr<HostDelegate> host;
    std::shared_ptr<location::LocationManager> locationManager;
};

// On takeover the manager puts itself in as delegate, remembers the host's delegate and raises the
// accuracy. A fix then travels from the location manager to the manager, which keeps it as the
// current location and passes it to the host.
TEST_F(ManagerLocation, TheHostsManagerIsTakenOverAndFixesPassedOn) {
    foundation::LogCapture log;
    manager().initializeWithLocationManager(locationManager);
    EXPECT_TRUE(manager().locationTrackingEnabled());
    EXPECT_EQ(manager().internalLocationManager(), locationManager);
    EXPECT_EQ(manager().locationManagerDelegate(), host);
    // The cast gives the address of the manager's delegate part, which is the pointer the location
    // manager holds.
    EXPECT_EQ(locationManager->delegate().lock().get(), static_cast<location::LocationManagerDelegate*>(&manager()));
    EXPECT_EQ(locationManager->desiredAccuracy(), location::kLocationAccuracyBest);
    EXPECT_TRUE(locationManager->isUpdatingLocation()) << "a fix is asked for at start";
    EXPECT_TRUE(log.contains("starting tracking (2.3 build 2) with location"));
    EXPECT_TRUE(log.contains("finished tracking with location start-up"));

    location::Location fix(40.4168, -3.7038);
    EXPECT_TRUE(locationManager->deliverLocation(fix));
    EXPECT_EQ(manager().currentLocation(), fix);
    EXPECT_EQ(host->fixes.size(), 1u);
    EXPECT_FALSE(locationManager->isUpdatingLocation()) << "stopped after the fix";
    // Both coordinates are logged with a sign and eight decimals, so 40.4168 reads +40.41680000.
    EXPECT_TRUE(log.contains("got new location: <+40.41680000, -3.70380000>")) << log.text();
}

TEST_F(ManagerLocation, HostMayKeepUpdatesRunning) {
    host->stopAfterFix = false;
    foundation::LogCapture log;
    manager().initializeWithLocationManager(locationManager);
    location::Location fix(40.4168, -3.7038);
    locationManager->deliverLocation(fix);
    EXPECT_TRUE(locationManager->isUpdatingLocation());
    // An unchanged fix is still passed to the host, which ends up with two, but it is logged just
    // once.
    locationManager->deliverLocation(fix);
    EXPECT_EQ(host->fixes.size(), 2u);
    EXPECT_EQ(occurrences(log.text(), "got new location"), 1) << "the same fix again is not news";
}

TEST_F(ManagerLocation, DeniedAccessStopsTrackingAndHandsTheDelegateBack) {
    foundation::LogCapture log;
    manager().initializeWithLocationManager(locationManager);
    // A network error is passed on to the host and nothing else changes. Only the denied error
    // that follows ends tracking.
    locationManager->deliverError(foundation::Error(location::kLocationErrorDomain, location::kLocationErrorNetwork));
    EXPECT_TRUE(manager().locationTrackingEnabled()) << "other failures leave tracking on";
    locationManager->deliverError(foundation::Error(location::kLocationErrorDomain, location::kLocationErrorDenied));
    EXPECT_FALSE(manager().locationTrackingEnabled());
    EXPECT_FALSE(manager().internalLocationManager());
    EXPECT_FALSE(manager().currentLocation());
    // Once tracking is off the host's own delegate is back in place, so later updates go to it
    // directly.
    EXPECT_EQ(locationManager->delegate().lock(), host);
    // The denied error reaches the host as well, although it is the one that makes the manager let
    // go.
    EXPECT_EQ(host->errors, (std::vector<long long>{location::kLocationErrorNetwork, location::kLocationErrorDenied}));
    EXPECT_TRUE(log.contains("LocationManager did fail with error:"));
    EXPECT_TRUE(log.contains("location tracking disabled"));
}

TEST_F(ManagerLocation, StartingTwiceWithTheSameManagerKeepsTheHostsDelegate) {
    manager().initializeWithLocationManager(locationManager);
    // By now the location manager's delegate is the manager itself. Remembering that as the host's
    // delegate would lose the real one and have the manager pass fixes to itself.
    manager().initializeWithLocationManager(locationManager);
    EXPECT_EQ(manager().locationManagerDelegate(), host);
    locationManager->deliverLocation(location::Location(1, 2));
    // One fix gives one delivery, even after two starts.
    EXPECT_EQ(host->fixes.size(), 1u);
    MirabelAnalyticsManager::resetForTesting();
    EXPECT_EQ(locationManager->delegate().lock(), host) << "given back when the manager goes";
}

TEST_F(ManagerLocation, LocationTrackingOnlyAfterStartAndWithServicesOn) {
    // Has no effect before a start: tracking stays disabled.
    manager().startLocationTracking();
    EXPECT_FALSE(manager().locationTrackingEnabled());
    // Switched off before the start, so the manager creates its location manager but does not ask
    // it for updates.
    location::LocationManager::setLocationServicesEnabled(false);
    manager().initializeWithLocationTracking();
    ASSERT_TRUE(manager().internalLocationManager());
    EXPECT_NE(manager().internalLocationManager(), locationManager) << "a manager of its own";
    EXPECT_FALSE(manager().internalLocationManager()->isUpdatingLocation());
    EXPECT_FALSE(manager().locationServicesEnabled());
    location::LocationManager::setLocationServicesEnabled(true);
    // Asked again now that services are on, the location manager the start created begins
    // updating, with no second start needed.
    manager().startLocationTracking();
    EXPECT_TRUE(manager().internalLocationManager()->isUpdatingLocation());
}

} // namespace
} // namespace mirabel_test
