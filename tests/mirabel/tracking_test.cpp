// The manager's event path: what it tracks and how, observed notifications, the decision to
// upload across runs, ad views, events that wait for a location, and the end of a run.
#include "mirabel_fixture.h"
#include "tracking_server.h"

#include "platform/foundation/Locale.h"
#include "platform/foundation/NotificationCenter.h"

namespace mirabel_test {
namespace {

using foundation::Array;
using foundation::Date;
using foundation::Dictionary;
using foundation::Value;
using mirabel::MirabelAnalyticsManager;
using mirabel::MirabelEvent;
using mirabel::MirabelTrackedEvent;

// Fixture for tests that need a real receiver. One python server serves the whole suite; SetUp
// resets it and points the manager at its address. Results are read from two ends: queued() shows
// the rows still in the event database, server_->uploads() what has arrived.
class Tracking : public MirabelTest {
protected:
    // Created once before the first test and deleted after the last, so the python process starts
    // only once. Tests therefore share it, and depend on the reset() in SetUp to keep earlier
    // uploads out of their counts.
    static void SetUpTestSuite() { server_ = new TrackingServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        MirabelTest::SetUp();
        // A fatal failure here ends SetUp, and gtest then skips the test body, so no test goes on
        // to read uploads from a server that did not come up.
        ASSERT_TRUE(server_->started());
        server_->reset();
        // Expected times are written in UTC: kStart, 700000000 seconds after the start of 2001,
        // reads 2023-03-08T20:26:40+0000. In the machine's own zone the comparisons with uploaded
        // text would differ.
        foundation::setSystemTimeZoneName("UTC");
        setLevel("VERBOSE");
        setTrackingServer(server_->url());
    }
    void TearDown() override {
        foundation::setSystemTimeZoneName("");
        MirabelTest::TearDown();
    }

    static void setLevel(const char* level) {
        defaults()->setString(level, "MMLogLevel");
        defaults()->synchronize();
    }
    // Copies the stored rows. The result is dereferenced unchecked, so the retrieval has to
    // succeed. Events that still wait for a location are not rows yet and do not appear here; see
    // eventsPendingLocation().
    static std::vector<MirabelTrackedEvent> queued() { return *manager().trackedEventDB()->retrieveQueuedEvents(); }
    static std::vector<std::string> queuedTypes() {
        std::vector<std::string> out;
        // A row without a type shows as "?" instead of being left out, so a comparison of the
        // whole list still notices it.
        for (const auto& e : queued()) out.push_back(e.eventType.value_or("?"));
        return out;
    }
    // Gives the first match in queue order, by value, so a caller may pass a temporary such as
    // queued() and keep the result.
    static std::optional<MirabelTrackedEvent> find(const std::vector<MirabelTrackedEvent>& events,
                                                   const std::string& type) {
        for (const auto& e : events)
            if (e.eventType == type) return e;
        return std::nullopt;
    }
    // Reads only the run's "events" list; ad views travel in "adEvents" and do not show up here. A
    // run without the list gives an empty result.
    static std::vector<std::string> keys(const Value& run) {
        std::vector<std::string> out;
        if (const Array* events = run["events"].array())
            for (const Value& e : *events) out.push_back(e["key"].stringValue());
        return out;
    }
    // Needed after a check made in the middle of a run, whose upload goes on while the main loop
    // turns. Reaching the limit is not reported here; the assertions that follow have to notice
    // it.
    static void waitForUpload() {
        foundation::RunLoop::main().runUntil([] { return !mirabel::MMBroadcaster::sharedInstance()->isUploading(); }, 30);
    }

    static TrackingServer* server_;
};

TrackingServer* Tracking::server_ = nullptr;

// ---- What is tracked --------------------------------------------------------------------------------------

TEST_F(Tracking, EventsCarryTheRunTheTimeAndTheConnection) {
    startAsTheApplicationDoes();
    advance(30); // the status timer reads the network
    // One value of each kind: the text ends up in stringValues, the number in numericValues, and
    // the list is left out with a log line while the rest of the event is kept.
    Dictionary dict{{"section", "news"}, {"n", 3}, {"list", Array{Value(1)}}};
    foundation::LogCapture log;
    manager().trackEvent("Opened", 2, 40, dict);
    manager().trackEvent("Plain");
    auto events = queued();
    const auto opened = find(events, "Opened");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->runID, manager().runID());
    EXPECT_EQ(opened->runDuration, 30u);
    EXPECT_EQ(opened->timestamp, Date{kStart + 30});
    EXPECT_EQ(opened->connStatus, "WiFiConnected");
    EXPECT_EQ(opened->userCount, 2);
    EXPECT_EQ(opened->userDuration, 40u);
    EXPECT_EQ(opened->stringValues, (Dictionary{{"section", "news"}}));
    // Numbers are stored as text, and the user count of 2 is added under its own key beside the
    // caller's n. The duration of 40 goes to durationValues in the same way.
    EXPECT_EQ(opened->numericValues, (Dictionary{{"MMUserCount", "2"}, {"n", "3"}}));
    EXPECT_EQ(opened->durationValues, (Dictionary{{"MMUserDuration", "40"}}));
    EXPECT_TRUE(log.contains("skipping object in dictionary that is not an NSString or an NSNumber: list"));
    EXPECT_TRUE(log.contains("tracked event => [1:700000000:30] 2023-03-08 20:26:56 +0000") ||
                log.contains("tracked event => [1:700000000:30]"))
        << log.text();
    const auto plain = find(events, "Plain");
    ASSERT_TRUE(plain);
    // Without a count the event stores 0 and gets no MMUserCount entry, unlike "Opened" above.
    EXPECT_EQ(plain->userCount, 0);
    EXPECT_TRUE(plain->numericValues.empty());
    const auto start = find(events, "MMRunStartEvent");
    ASSERT_TRUE(start) << "every run starts with one";
    EXPECT_EQ(start->runDuration, 0u);
}

TEST_F(Tracking, WhatTrackEventAccepts) {
    foundation::LogCapture log;
    // Tracked before the run starts, so it is discarded, not held back: the list of queued types
    // below does not contain it.
    manager().trackEvent("Early");
    EXPECT_TRUE(log.contains("Error: trackEvent called with tracking off. Event discarded."));
    startAsTheApplicationDoes();
    // A value that is neither text nor an event's dictionary is refused, and the log names its
    // class. Neither this one nor the array leaves a row.
    manager().trackEvent(Value(3));
    EXPECT_TRUE(log.contains("an unexpected event object type was passed to -trackEvent: NSNumber"));
    manager().trackEvent(Value(Array{}));
    EXPECT_TRUE(log.contains("an unexpected event object type was passed to -trackEvent: NSArray"));
    manager().trackEvent(Value("AsText"));
    MirabelEvent event("AsEvent");
    // The value comes first and the key second, which is why the stored dictionary is k to v.
    event.setString("v", "k");
    manager().trackEvent(event.userInfoValue());
    EXPECT_EQ(queuedTypes(), (std::vector<std::string>{"MMRunStartEvent", "AsText", "AsEvent"}));
    EXPECT_EQ(find(queued(), "AsEvent")->stringValues, (Dictionary{{"k", "v"}}));

    // Shutdown drops events without a word in the log. The queue stays at the three rows from
    // before: the run's start, AsText and AsEvent.
    manager().setShutdown(true);
    foundation::LogCapture quiet;
    manager().trackEvent("Dropped");
    EXPECT_EQ(queued().size(), 3u);
    EXPECT_FALSE(quiet.contains("Dropped"));
    manager().setShutdown(false);
    manager().reset();
    EXPECT_TRUE(queued().empty());
    // With the queue just emptied and no events passed there is nothing to mark; the call only has
    // to return.
    manager().markEventsAsBroadcast({});
}

TEST_F(Tracking, ObservedNotificationsBecomeEvents) {
    startAsTheApplicationDoes();
    auto& center = foundation::NotificationCenter::defaultCenter();
    // Only the addresses of these two count, as the identity of a sender; their values are not
    // read.
    int sender = 0, other = 0;
    manager().observeNotification("Custom", &sender);
    manager().setUserDict(Dictionary{{"k", "v"}}, "Plain");
    // A null sender means any sender, and an empty list of names in the next call means any name.
    // The dictionary for "Plain" is set beforehand and is used when a post brings none of its own.
    manager().observeNotifications({"Plain"}, nullptr);
    manager().observeNotifications({}, &other); // everything the other sender posts
    center.post("Custom", &sender, Dictionary{{"a", "b"}, {"n", 2}});
    // Posted without a sender, this does not match the observer bound to &sender, so the list
    // below holds "Custom" once.
    center.post("Custom", nullptr); // another sender
    center.post("Plain", nullptr);
    center.post("Anything", &other);
    EXPECT_EQ(queuedTypes(), (std::vector<std::string>{"MMRunStartEvent", "Custom", "Plain", "Anything"}));
    auto events = queued();
    EXPECT_EQ(find(events, "Custom")->stringValues, (Dictionary{{"a", "b"}}));
    EXPECT_EQ(find(events, "Custom")->numericValues, (Dictionary{{"n", "2"}}));
    EXPECT_EQ(find(events, "Plain")->stringValues, (Dictionary{{"k", "v"}})) << "the dictionary set for its name";
    EXPECT_EQ(manager().userDictForEventKey("Plain"), (Dictionary{{"k", "v"}}));

    manager().stopObservingNotification("Custom", &sender);
    manager().stopObservingNotifications({}, &other);
    // Of these three posts only "Plain" still has an observer, so the four rows from before become
    // five.
    center.post("Custom", &sender);
    center.post("Anything", &other);
    center.post("Plain", nullptr);
    EXPECT_EQ(queued().size(), 5u) << "only the one still observed";
}

// ---- Ad views ---------------------------------------------------------------------------------------------

TEST_F(Tracking, AnAdShownTwelveAndAHalfSecondsAgoKeepsThatTime) {
    setLevel("DEBUG");
    startAsTheApplicationDoes();
    advance(60);
    MirabelEvent ad(mirabel::kMMAdViewed);
    ad.setString("ad-1", mirabel::kMMAdID);
    ad.setString("iphone_feed", mirabel::kMMAdSlot);
    ad.setString("3", mirabel::kMMAdVersion);
    ad.setString("ad-0", mirabel::kMMAdParentAdID);
    ad.setString("ad-0", mirabel::kMMAdCloneAdID);
    ad.setNumber(Value(2), mirabel::kMMAdExit);
    // The ad's own start time, 47.5 seconds into the run, becomes the stored timestamp even though
    // the manager tracks the event at 60 seconds.
    ad.setNumber(Value(kStart + 60 - 12.5), mirabel::kMMAdStartTimeKey);
    ad.setDuration(12.5, mirabel::kMMAdViewDuration);
    ad.trackURLEvent("http://127.0.0.1:9/page");
    int controller = 0;
    manager().observeNotification("MMADAdViewedNotification", &controller);
    // The event travels inside the notification's dictionary. What gets stored is that event,
    // under its type MMAdViewed, and not one named after the notification.
    foundation::NotificationCenter::defaultCenter().post("MMADAdViewedNotification", &controller,
                                                         Dictionary{{mirabel::kMMAdEvent, ad.userInfoValue()}});
    const auto stored = find(queued(), "MMAdViewed");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->timestamp, Date{kStart + 60 - 12.5}) << "when it was shown, not when it was tracked";
    EXPECT_EQ(stored->adID, "ad-1");
    EXPECT_EQ(stored->adExit, 2);
    // The stored duration is in whole seconds with the fraction dropped: 12.5 becomes 12.
    EXPECT_EQ(stored->userDuration, 12u);
    EXPECT_EQ(stored->adParentAdID, "ad-0");
    // No child ID was set, and the stored row holds the text "(null)" for it, not an empty
    // optional.
    EXPECT_EQ(stored->adChildAdID, "(null)");
    EXPECT_TRUE(stored->adIsAClone);
    EXPECT_EQ(stored->breadcrumbs.size(), 1u);
    EXPECT_EQ(manager().activeImpressions(), (std::vector<std::string>{"iphone_feed Ad:ad-1"}));

    server_->script(R"({"reply": "ack"})");
    foundation::LogCapture log;
    // The upload is over when terminate() returns, so the server can be asked at once, without
    // waitForUpload(). The reply has to be scripted before this call.
    ui::Application::sharedApplication().terminate();
    EXPECT_TRUE(log.contains("Session Impressions =========================================================="));
    EXPECT_TRUE(log.contains("Impression: Slot:iphone_feed Ad:ad-1"));
    auto uploads = server_->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const Value& adEvents = uploads[0]["broadcast"]["runs"].at(0)["adEvents"];
    ASSERT_EQ(adEvents.count(), 1u);
    EXPECT_EQ(adEvents.at(0)["adID"], Value("ad-1"));
    EXPECT_EQ(adEvents.at(0)["adSlotName"], Value("iphone_feed"));
    // 20:26:40 plus 47.5 seconds is 20:27:27.5, sent without the half second.
    EXPECT_EQ(adEvents.at(0)["time"], Value("2023-03-08T20:27:27+0000")) << "12.5 s before 20:27:40, whole seconds";
    EXPECT_EQ(adEvents.at(0)["visitedAdEventLinks"].count(), 1u);

    // After the summary an ad view that ends the run is logged on its own.
    foundation::LogCapture after;
    manager().trackEventWithEvent(ad, true);
    EXPECT_TRUE(after.contains("Impression: Slot:iphone_feed Ad:ad-1"));
    EXPECT_EQ(manager().activeImpressions().size(), 1u);
}

// ---- Location ---------------------------------------------------------------------------------------------

TEST_F(Tracking, EventsWaitingForALocationAreStoredAtTermination) {
    location::LocationManager::setLocationServicesEnabled(true);
    manager().setAppID("app-7");
    manager().initializeWithLocationTracking();
    manager().trackEvent("BeforeAFix");
    EXPECT_TRUE(queued().empty()) << "waiting for a fix";
    // With location tracking on and no position yet, events are held in memory in the order
    // tracked, and the database stays empty until a fix arrives or the run ends.
    EXPECT_EQ(manager().eventsPendingLocation().size(), 2u) << "the run's start and the event";
    EXPECT_EQ(manager().eventsPendingLocation()[1].connStatus, "NotConnected") << "the status not read yet";

    server_->script(R"({"reply": "ack"})");
    ui::Application::sharedApplication().terminate();
    EXPECT_TRUE(manager().eventsPendingLocation().empty());
    auto uploads = server_->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const Value& run = uploads[0]["broadcast"]["runs"].at(0);
    // The run's start is stored as well but is not listed among the run's events, so the two
    // waiting events and the two added by termination give three keys.
    EXPECT_EQ(keys(run), (std::vector<std::string>{"BeforeAFix", "UIApplicationWillTerminateNotification",
                                                   "MMInventoryTrackingForSession"}))
        << "every one waited, and is stored in the order tracked before the upload";
    for (const Value& event : *run["events"].array()) {
        EXPECT_EQ(event["lat"], Value()) << "no fix: no position";
        EXPECT_EQ(event["conn"], Value(3)) << "the status read when they were stored";
    }
}

TEST_F(Tracking, OnceAFixIsKnownEventsAreStoredWithIt) {
    location::LocationManager::setLocationServicesEnabled(true);
    manager().setAppID("app-7");
    manager().initializeWithLocationTracking();
    location::LocationManager::simulateLocation(location::Location({40.5, -3.25}, 650, 10, 10, -1, -1, Date{kStart}));
    // The simulated position reaches the manager through the main loop, so the test turns the loop
    // until it is there. An event tracked earlier would be put on the waiting list.
    foundation::RunLoop::main().runUntil([] { return manager().currentLocation().has_value(); }, 5);
    ASSERT_TRUE(manager().currentLocation());
    manager().trackEvent("AfterAFix");
    const auto stored = find(queued(), "AfterAFix");
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->location);
    EXPECT_EQ(stored->location->coordinate().latitude, 40.5);
    EXPECT_EQ(manager().eventsPendingLocation().size(), 1u) << "the run's start waits for the end all the same";
}

// ---- Across runs --------------------------------------------------------------------------------------------

TEST_F(Tracking, TheFirstRunGoesUpWhenItEnds) {
    foundation::LogCapture log;
    startAsTheApplicationDoes();
    ui::Application::sharedApplication().launch();
    manager().trackEvent("Opened");
    // The two steps each bring one check for uploads. Both count 0 events although this run
    // already has rows: a run in progress does not send its own events.
    advance(10);
    advance(110);
    EXPECT_EQ(occurrences(log.text(), "skipping broadcast of 0 events - no events to send"), 2) << log.text();
    EXPECT_EQ(server_->uploads().size(), 0u);

    server_->script(R"({"reply": "ack"})");
    advance(5);
    ui::Application::sharedApplication().terminate();
    // The five rows are the run's start, the launch, Opened, the termination and the inventory
    // event. The start becomes part of the run record, which leaves the four keys checked below.
    EXPECT_TRUE(log.contains("attempting first run broadcast of 5 events"));
    auto uploads = server_->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const Value& runs = uploads[0]["broadcast"]["runs"];
    ASSERT_EQ(runs.count(), 1u);
    const Value& run = runs.at(0);
    EXPECT_EQ(run["id"], Value(std::to_string(manager().runID())));
    EXPECT_EQ(keys(run), (std::vector<std::string>{"UIApplicationDidFinishLaunchingNotification", "Opened",
                                                   "UIApplicationWillTerminateNotification",
                                                   "MMInventoryTrackingForSession"}));
    EXPECT_EQ(run["abEnd"], Value(false));
    EXPECT_EQ(run["first"], Value(true));
    // 10, 110 and 5 seconds of the steps above.
    EXPECT_EQ(run["dur"], Value(125));
    EXPECT_EQ(run["start"], Value("2023-03-08T20:26:40+0000"));
    EXPECT_TRUE(queued().empty()) << "every row confirmed, the run's start with its run";
    EXPECT_EQ(defaults()->objectForKey(mirabel::kLastTermDate), Value(Date{kStart + 125}));
    EXPECT_LT(log.text().find("attempting first run broadcast"), log.text().find("Session Impressions"));
}

TEST_F(Tracking, LaterRunsSendEarlierRunsOnceTheIntervalHasPassed) {
    // The first run's end finds no server that confirms anything.
    startAsTheApplicationDoes();
    manager().trackEvent("One");
    // No reply is scripted, so the upload arrives but confirms nothing, and the first run's rows
    // stay queued for the next run.
    ui::Application::sharedApplication().terminate();
    ASSERT_EQ(server_->uploads().size(), 1u);

    // The second run: never a good reply yet, so its first check sends the first run.
    server_->reset();
    server_->script(R"({"reply": "ack"})");
    newProcess();
    // Time passes between the processes, so the second run begins later than the first.
    foundation::Clock::advance(100);
    foundation::LogCapture log;
    startAsTheApplicationDoes();
    EXPECT_FALSE(manager().isFirstRun());
    manager().trackEvent("Two");
    advance(10);
    waitForUpload();
    // Four rows of the first run: its start, One, the termination and the inventory event. The
    // second run's own rows are not counted.
    EXPECT_TRUE(log.contains("never connected - attempting broadcast of 4 events")) << log.text();
    auto uploads = server_->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(keys(uploads[0]["broadcast"]["runs"].at(0)),
              (std::vector<std::string>{"One", "UIApplicationWillTerminateNotification", "MMInventoryTrackingForSession"}));
    advance(110);
    EXPECT_TRUE(log.contains("skipping broadcast of 0 events - no events to send"));
    // At the end of the run its own four rows do count, but the age limit of 3600 seconds now
    // holds them back: only the first run goes up regardless of it.
    ui::Application::sharedApplication().terminate();
    EXPECT_TRUE(log.contains("skipping broadcast of 4 events - max queued event age < 3600.00 seconds"));

    // The third, within the hour: still waiting; with the debug code it goes at once.
    newProcess();
    foundation::Clock::advance(1000);
    startAsTheApplicationDoes();
    advance(10);
    EXPECT_TRUE(log.contains("skipping broadcast of 4 events - max queued event age < 3600.00 seconds"));
    ::setenv("MMBroadcastDebugLevel", "QX7B2KTZ", 1);
    // The variable is set after the run has started and still takes effect, so it is looked at
    // when a check is made. This second check sends the second run's four rows.
    advance(110);
    waitForUpload();
    ::unsetenv("MMBroadcastDebugLevel");
    EXPECT_TRUE(log.contains("debugging - attempting broadcast of 4 events"));
    EXPECT_EQ(server_->uploads().size(), 2u);

    // The fourth, after the interval: the third run goes.
    ui::Application::sharedApplication().terminate();
    newProcess();
    // 3700 seconds alone exceed the limit of 3600, so the first check of this run sends the third
    // run: its start, the termination and the inventory event, as it tracked nothing else.
    foundation::Clock::advance(3700);
    startAsTheApplicationDoes();
    advance(10);
    waitForUpload();
    EXPECT_TRUE(log.contains("max queued event age reached - attempting broadcast of 3 events")) << log.text();
    EXPECT_EQ(server_->uploads().size(), 3u);
}

TEST_F(Tracking, NoConnectionNoUploadEvenAtTheEnd) {
    // Cleared before the start, so this run finds no connection at any time. Even the upload at
    // the end of a first run is then skipped, and its three rows stay in the database.
    flags_->clear("0.0.0.0");
    foundation::LogCapture log;
    startAsTheApplicationDoes();
    ui::Application::sharedApplication().terminate();
    EXPECT_TRUE(log.contains("skipping broadcast - no connection to server"));
    EXPECT_EQ(server_->uploads().size(), 0u);
    EXPECT_EQ(queued().size(), 3u) << "kept for a later run";
}

} // namespace
} // namespace mirabel_test
