/*
 * Turns what the host app reports into rows of the tracked event database and decides when those
 * rows go to the server. A start sets the run ID, counters, timers and observers; the trackEvent
 * forms then lead to trackEventWithEvent, which stamps each event and queues it, or holds it in
 * memory while a first location fix is awaited. Timers and app termination lead to
 * attemptBroadcastExcludingCurrentRun, which reads the queue back and hands it to MMBroadcaster.
 * Settings, identity and the lasting shutdown mark live in the user defaults, so they outlive the
 * process. Tracking needs a start first: until the run ID is set, events are discarded.
 */
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/SystemInfo.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "src/formats/MD5.h"
#include "src/mirabel/tracking/MMBroadcaster.h"
#include "src/mirabel/tracking/MMReachability.h"
#include "src/mirabel/tracking/MirabelServers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quillan::mirabel {

using foundation::Date;
using foundation::Dictionary;
using foundation::Timer;
using foundation::Value;

namespace {

std::shared_ptr<MirabelAnalyticsManager>& sharedManager() {
    // Lives for the process: timers and observations may still reach it while statics go away.
    static auto* shared = new std::shared_ptr<MirabelAnalyticsManager>();
    return *shared;
}

std::shared_ptr<foundation::UserDefaults> defaults() { return foundation::UserDefaults::standardUserDefaults(); }

// The manager's own values: written, then saved at once.
void storeDefault(std::string_view key, const Value& value) {
    // A null value is how callers clear a setting; the typed readers below then find no text or
    // date and answer nullopt.
    auto store = defaults();
    store->setObject(value, key);
    store->synchronize();
}

// A value of another type counts as absent, so a number stored under the key gives nullopt rather
// than its digits. The Info and date readers below follow the same rule.
std::optional<std::string> defaultsText(std::string_view key) {
    Value value = defaults()->objectForKey(key);
    if (const std::string* text = value.string()) return *text;
    return std::nullopt;
}

std::optional<std::string> infoText(std::string_view key) {
    Value value = foundation::infoDictionaryValue(key);
    if (const std::string* text = value.string()) return *text;
    return std::nullopt;
}

std::optional<Date> defaultsDate(std::string_view key) {
    Value value = defaults()->objectForKey(key);
    if (const Date* date = value.date()) return *date;
    return std::nullopt;
}

// The SDK's own key decides when it holds text; the general key is only the fallback. Both go
// through stringForKey, so the environment can override what is stored.
std::optional<std::string> logLevel() {
    if (auto level = MirabelAnalyticsManager::stringForKey(kMirabelLogLevelKey)) return level;
    return MirabelAnalyticsManager::stringForKey(kLogLevelKey);
}

// Signed degrees with eight decimals, then metres with two: latitude 37.5, longitude -122.25,
// accuracy 10 and altitude 5 give "<+37.50000000, -122.25000000> +/- 10.00m, altitude 5.00m".
std::string describeLocation(const location::Location& fix) {
    return foundation::stringWithFormat("<%+.8f, %+.8f> +/- %.2fm, altitude %.2fm", fix.coordinate().latitude,
                                        fix.coordinate().longitude, fix.horizontalAccuracy(), fix.altitude());
}

// Exact comparison of position, altitude and horizontal accuracy. The time of the fix is left out,
// so a repeated report from the same spot counts as the same one.
bool sameFix(const location::Location& a, const location::Location& b) {
    return a.coordinate() == b.coordinate() && a.altitude() == b.altitude() &&
           a.horizontalAccuracy() == b.horizontalAccuracy();
}

} // namespace

// ---- Shared instance ---------------------------------------------------------------------------

MirabelAnalyticsManager& MirabelAnalyticsManager::sharedInstance() {
    // Made on first use, and again after resetForTesting. The shared_ptr ownership matters:
    // weak_from_this, which the timers and observers capture, yields a live pointer only for an
    // object owned this way.
    auto& shared = sharedManager();
    if (!shared) shared.reset(new MirabelAnalyticsManager());
    return *shared;
}

// The run is stopped while the object is still owned, so its timers and observers are gone before
// the pointer is dropped. Someone else holding the shared_ptr would keep the object alive, but
// idle.
void MirabelAnalyticsManager::resetForTesting() {
    auto& shared = sharedManager();
    if (shared) shared->stopPreviousStart();
    shared.reset();
}

// Repeats the steps of stopPreviousStart, for an object that goes away while a run is on. The
// host's location delegate is put back, so the location manager is not left pointing at this
// object.
MirabelAnalyticsManager::~MirabelAnalyticsManager() {
    tracking_ = false;
    foundation::NotificationCenter::defaultCenter().removeObserver(this);
    invalidateTimers();
    releaseLocationManager();
}

// ---- Start ---------------------------------------------------------------------------------------

void MirabelAnalyticsManager::initializeWithAppID(const std::optional<std::string>& appID,
                                                  const std::optional<std::string>& appVersion,
                                                  const std::shared_ptr<location::LocationManager>& locationManager,
                                                  bool locationTracking) {
    // The identity has to be stored before the start, which returns without doing anything when
    // the app ID is blank. An argument left out keeps the value stored earlier.
    if (appID) setAppID(appID);
    if (appVersion) setAppVersion(appVersion);
    // A location manager passed in wins over the flag: tracking then uses location even when
    // locationTracking is false.
    if (locationManager) startTrackingWithLocationManager(locationManager);
    else startTracking(locationTracking);
}

void MirabelAnalyticsManager::initializeWithLocationManager(
    const std::shared_ptr<location::LocationManager>& locationManager) {
    startTrackingWithLocationManager(locationManager);
}

void MirabelAnalyticsManager::initializeWithLocationTracking() { startTracking(true); }

void MirabelAnalyticsManager::initialize() { startTracking(false); }

void MirabelAnalyticsManager::initialize(bool locationTracking) { startTracking(locationTracking); }

// Whether a location manager exists is the only sign of location tracking from here on; a null
// pointer means a run without it.
void MirabelAnalyticsManager::startTracking(bool withLocationManager) {
    startTrackingWithLocationManager(withLocationManager ? location::LocationManager::create() : nullptr);
}

void MirabelAnalyticsManager::startTrackingWithLocationManager(
    const std::shared_ptr<location::LocationManager>& locationManager) {
    // A lasting shutdown is logged and refuses the start, while a missing app ID, or one of only
    // white space, refuses it silently. Both checks come before the previous run is stopped, so a
    // refused start leaves a running one alone.
    if (isShutdownWithErrorMessage("Cannot start the tracking library")) return;
    if (foundation::trimWhitespaceAndNewlines(appID()).empty()) return;
    // A second start begins a new run: nothing of the first one may keep firing beside it.
    stopPreviousStart();

    useLocationTracking_ = locationManager != nullptr;
    if (useLocationTracking_)
        logDebugOrInternal("starting tracking (%s build %d) with location", versionString().c_str(), buildNumber());
    else
        logDebugOrInternal("starting tracking (%s build %d) without location", versionString().c_str(), buildNumber());
    // Must come before the first trackEvent: it sets the run ID, without which the event would be
    // discarded, and opens the database the event goes into. With location on and no fix held, the
    // run start event waits in memory.
    initializeTracking(locationManager);
    if (isFirstRun_) log("first run of application on device");
    trackEvent(std::string(kMMRunStartEvent));

    // Timers and observers capture only a weak pointer. A strong one would keep the manager alive
    // for as long as the run loop or notification center held the callback.
    std::weak_ptr<MirabelAnalyticsManager> weak = weak_from_this();
    auto& center = foundation::NotificationCenter::defaultCenter();
    const void* application = &ui::Application::sharedApplication();
    // These two go to receivedAppNotification, which does the termination work; notifications the
    // host asks for through observeNotification go to receivedNotification instead. Only those
    // posted by the application object itself are taken.
    for (const char* name : {ui::kApplicationDidFinishLaunchingNotification, ui::kApplicationWillTerminateNotification}) {
        center.addObserver(this, name, application, [weak](const foundation::Notification& notification) {
            if (auto self = weak.lock()) self->receivedAppNotification(notification);
        });
    }
    // initializeTracking only creates the two repeating timers; they begin to fire once added to
    // the run loop here, so the start has to happen on a thread whose run loop runs.
    auto& loop = foundation::RunLoop::current();
    loop.addTimer(connStatusTimer_, foundation::kDefaultRunLoopMode);
    loop.addTimer(broadcastTimer_, foundation::kDefaultRunLoopMode);
    if (useLocationTracking_) refreshLocation();
    // A single early check beside the repeating one, so that events left from earlier runs need
    // not wait for the first full check interval.
    firstBroadcastTimer_ = Timer::scheduled(kFirstBroadcastCheckDelay, false, [weak](Timer& timer) {
        if (auto self = weak.lock()) self->attemptBroadcast(timer);
    });
    if (useLocationTracking_) log("finished tracking with location start-up");
    else log("finished tracking without location start-up");
    // The version alert is put off by one second, so it is not shown from within the start call.
    // The timer is kept so that a new start can cancel it.
    versionAlertTimer_ = foundation::performAfterDelay(
        [weak] {
            if (auto self = weak.lock()) self->displayVersionMessageIfAppropriate();
        },
        1.0);
    // Set last: until here isUnavailableWithErrorMessage still answers that the library has not
    // been started.
    tracking_ = true;
}

void MirabelAnalyticsManager::initializeTracking(const std::shared_ptr<location::LocationManager>& locationManager) {
    const Date now = Date::now();
    // The run ID is the start time in whole seconds, so 1000.7 gives 1000, and trackEventWithEvent
    // later subtracts it to get the run's duration. The step through a 64-bit integer keeps the
    // conversion defined for values a 32-bit one cannot hold.
    runID_ = static_cast<std::uint32_t>(static_cast<std::int64_t>(std::trunc(now.seconds)));
    // Asked before the database object is made further down, because opening the database creates
    // the file and every run would then look like a later one.
    isFirstRun_ = !MirabelTrackedEventDatabase::databaseExists();
    // Without a database the date is written anew even if an older one is stored. The write comes
    // before firstLaunchDate_ is read back below, so that member has a value on the first run too.
    if (isFirstRun_ || defaults()->objectForKey(kFirstLaunchDate).isNull()) storeDefault(kFirstLaunchDate, Value(now));
    lastTermDate_ = defaultsDate(kLastTermDate);
    firstLaunchDate_ = defaultsDate(kFirstLaunchDate);
    // Counts this run as well: a stored 4 becomes 5 and is saved at once, so a run that ends
    // abruptly is still counted.
    currentRunCount_ = static_cast<int>(defaults()->integerForKey(kCurrentRunCount)) + 1;
    storeDefault(kCurrentRunCount, Value(currentRunCount_));
    Value storedInterval = defaults()->objectForKey(kBroadcastInterval);
    // A missing setting is told apart from a stored number by its null value; only then does the
    // default apply.
    broadcastInterval_ = storedInterval.isNull() ? kDefaultBroadcastInterval : storedInterval.doubleValue();
    forecastEvent_ = MirabelEvent(kInventoryTrackingEventKey);
    connStatusRefreshInterval_ = 30.0;
    locRefreshInterval_ = 60.0;

    // Reachability is checked against the tracking server's host. An address that cannot be parsed
    // gives no host name.
    auto trackingServer = foundation::URL::parse(trackingServerURL());
    MMReachability::sharedReachability().setHostName(trackingServer ? std::optional(trackingServer->host())
                                                                     : std::nullopt);

    trackedEventDB_ = std::make_shared<MirabelTrackedEventDatabase>();

    std::weak_ptr<MirabelAnalyticsManager> weak = weak_from_this();
    // This timer only checks whether a broadcast is due, at kBroadcastCheckInterval;
    // broadcastInterval_ is the age the last success must exceed. Both timers start idle and are
    // scheduled by the caller.
    broadcastTimer_ = Timer::create(kBroadcastCheckInterval, true, [weak](Timer& timer) {
        if (auto self = weak.lock()) self->attemptBroadcast(timer);
    });
    connStatusTimer_ = Timer::create(connStatusRefreshInterval_, true, [weak](Timer& timer) {
        if (auto self = weak.lock()) self->updateConnStatus(timer);
    });

    if (locationManager) {
        internalLocationManager_ = locationManager;
        // The host's own delegate gets every fix and failure passed on; never the manager itself
        // (a manager handed in twice would otherwise pass each fix to itself without end).
        auto kept = locationManager->delegate();
        auto keptObject = kept.lock();
        if (keptObject.get() != static_cast<location::LocationManagerDelegate*>(this)) locationManagerDelegate_ = kept;
        // The previous delegate has been read by now, so it can be replaced; fixes and failures
        // arrive here first and are forwarded from here.
        locationManager->setDelegate(std::weak_ptr<location::LocationManagerDelegate>(weak_from_this()));
        locationManager->setDesiredAccuracy(location::kLocationAccuracyBest);
    }
}

// Leaves no observer, timer or location delegate of the earlier run. Giving the delegate back
// matters when the same location manager is handed in again: the next start then finds the host's
// delegate on it, not this object. The run ID and the events waiting for a location are kept.
void MirabelAnalyticsManager::stopPreviousStart() {
    foundation::NotificationCenter::defaultCenter().removeObserver(this);
    invalidateTimers();
    releaseLocationManager();
    tracking_ = false;
}

void MirabelAnalyticsManager::invalidateTimers() {
    // Each pointer is cleared as well as stopped, and null entries are skipped, so a second call
    // does no harm. setShutdown, by contrast, keeps its stopped timers.
    for (auto* timer : {&broadcastTimer_, &connStatusTimer_, &firstBroadcastTimer_, &versionAlertTimer_}) {
        if (*timer) (*timer)->invalidate();
        timer->reset();
    }
}

void MirabelAnalyticsManager::releaseLocationManager() {
    // Puts the host's delegate back before letting go of the manager, which the host may go on
    // using. Without a manager nothing happens, so repeated calls are harmless.
    if (internalLocationManager_) internalLocationManager_->setDelegate(locationManagerDelegate_);
    internalLocationManager_.reset();
}

void MirabelAnalyticsManager::receivedAppNotification(const foundation::Notification& notification) {
    log("start handling app notification: %s", notification.name.c_str());
    trackEvent(notification.name, userDictForNotification(notification));
    // The order matters on termination. The waiting events are written to the database first,
    // because the broadcast reads only from there. It then includes the current run and is sent
    // synchronously, since the process may be gone before an asynchronous upload ends.
    if (notification.name == ui::kApplicationWillTerminateNotification) {
        trackEvent(forecastEvent_);
        updateEventsPendingLocation();
        attemptBroadcastExcludingCurrentRun(false, true);
        storeDefault(kLastTermDate, Value(Date::now()));
        shutDownImpressionDisplay();
    }
    logInternal("finish handling app notification: %s", notification.name.c_str());
}

void MirabelAnalyticsManager::receivedNotification(const foundation::Notification& notification) {
    logInternal("received notification: %s", notification.name.c_str());
    Dictionary userDict = userDictForNotification(notification);
    // An ad event carried in the user information is tracked as it stands, and the notification's
    // name is not used. Anything else is tracked under the notification's name, with its
    // dictionary as the event's values.
    if (auto event = MirabelEvent::fromUserInfoValue(userDict[kMMAdEvent])) {
        trackEventWithEvent(*event, true);
        return;
    }
    trackEvent(notification.name, userDict);
}

Dictionary MirabelAnalyticsManager::userDictForNotification(const foundation::Notification& notification) const {
    // A notification without user information takes the dictionary set for its name.
    if (!notification.userInfo.empty()) return notification.userInfo;
    return userDictForEventKey(notification.name);
}

// ---- Tracking ------------------------------------------------------------------------------------

void MirabelAnalyticsManager::trackEvent(const std::string& key) { trackEventWithEvent(MirabelEvent(key), false); }

void MirabelAnalyticsManager::trackEvent(const MirabelEvent& event) { trackEventWithEvent(event, false); }

// Text is taken as an event key, then a conversion to an event is tried. A value that is neither
// is only logged, under the name of the Foundation class matching its type, and nothing is
// tracked.
void MirabelAnalyticsManager::trackEvent(const Value& object) {
    if (const std::string* key = object.string()) return trackEvent(*key);
    if (auto event = MirabelEvent::fromUserInfoValue(object)) return trackEvent(*event);
    const char* kind = "NSNull";
    switch (object.type()) {
    case Value::Type::Boolean:
    case Value::Type::Integer:
    case Value::Type::Real: kind = "NSNumber"; break;
    case Value::Type::Data: kind = "NSData"; break;
    case Value::Type::Date: kind = "NSDate"; break;
    case Value::Type::Array: kind = "NSArray"; break;
    case Value::Type::Dictionary: kind = "NSDictionary"; break;
    default: break;
    }
    log("an unexpected event object type was passed to -trackEvent: %s", kind);
}

void MirabelAnalyticsManager::trackEvent(const std::string& key, int userCount, unsigned long userDuration,
                                         const Dictionary& userDict) {
    MirabelEvent event(key);
    // Zero means not given for both count and duration, so an event with a count of 0 carries no
    // count at all.
    if (userCount != 0) event.setNumber(Value(userCount), kMMUserCount);
    if (userDuration != 0) event.setDuration(static_cast<double>(userDuration), kMMUserDuration);
    // Only text and numbers can be stored in an event; an entry of another type is logged and
    // skipped, and the rest of the event is still tracked.
    for (const auto& [name, value] : userDict) {
        if (value.isString()) event.setString(*value.string(), name);
        else if (value.isNumber()) event.setNumber(value, name);
        else log("skipping object in dictionary that is not an NSString or an NSNumber: %s", name.c_str());
    }
    trackEventWithEvent(event, false);
}

// All tracking ends here. The event is copied into a row with run ID, time and connection status,
// ad views get their extra columns, and the row is queued or held for a location. After a shutdown
// the event is dropped silently. endOfRun affects only how an ad impression is logged.
void MirabelAnalyticsManager::trackEventWithEvent(const MirabelEvent& event, bool endOfRun) {
    if (isShutdown()) return;
    if (runID_ == 0) {
        log("Error: trackEvent called with tracking off. Event discarded.");
        return;
    }
    const Date now = Date::now();
    MirabelTrackedEvent tracked;
    tracked.eventType = event.eventKey();
    tracked.runID = runID_;
    tracked.timestamp = now;
    // The status last fetched by updateConnStatus, not a fresh query; the connection timer
    // refreshes it every 30 seconds.
    tracked.connStatus = internetConnectionStatus();
    // Whole seconds since the run began: with run ID 1000, an event at 1065.2 gets 1065 - 1000 =
    // 65. If the clock was set back to 990 the difference is -10 and 0 is stored, as a negative
    // value would wrap to a huge unsigned one.
    long long elapsed = static_cast<long long>(std::floor(now.seconds)) - static_cast<long long>(runID_);
    tracked.runDuration = elapsed > 0 ? static_cast<std::uint32_t>(elapsed) : 0;

    const Dictionary& strings = event.strings();
    const Dictionary& numbers = event.numbers();
    const Dictionary& durations = event.durations();
    if (const Value* count = numbers.find(kMMUserCount)) tracked.userCount = static_cast<int>(count->integerValue());
    if (const Value* duration = durations.find(kMMUserDuration))
        tracked.userDuration = static_cast<std::uint32_t>(duration->integerValue());

    // For an ad view the duration comes from the view itself and replaces the general user
    // duration set above. The run duration still counts to the moment of tracking, even when the
    // timestamp is moved back to when the ad was shown.
    if (event.eventKey() == kMMAdViewed) {
        auto text = [&](const char* key) -> std::optional<std::string> {
            const Value* value = strings.find(key);
            if (value && value->isString()) return *value->string();
            return std::nullopt;
        };
        tracked.adID = text(kMMAdID);
        tracked.adExit = static_cast<int>(numbers[kMMAdExit].integerValue());
        tracked.userDuration = static_cast<std::uint32_t>(durations[kMMAdViewDuration].integerValue());
        // Stored at the moment the ad was shown, not when its view was over. Without a start
        // the event keeps the time it was tracked.
        if (const Value* shown = numbers.find(kMMAdStartTimeKey)) tracked.timestamp = Date{shown->doubleValue()};
        tracked.adVersion = text(kMMAdVersion);
        if (auto parent = text(kMMAdParentAdID)) tracked.adParentAdID = parent;
        if (auto child = text(kMMAdChildAdID)) tracked.adChildAdID = child;
        tracked.adIsAClone = strings.contains(kMMAdCloneAdID);
        std::string slot = text(kMMAdSlot).value_or("(null)");
        std::string adID = tracked.adID.value_or("(null)");
        // Impressions are collected for the list printed at termination. Once that list has been
        // printed, an ad event arriving by notification is logged directly, as adding it would no
        // longer show it. The list is capped, so a long run cannot grow it without limit.
        if (endOfRun && impressionNameDisplayed_) logDebug("Impression: Slot:%s Ad:%s", slot.c_str(), adID.c_str());
        else if (activeImpressions_.size() < kMaximumImpressionsListed) activeImpressions_.push_back(slot + " Ad:" + adID);
    }

    if (!strings.empty()) tracked.stringValues = strings;
    if (!numbers.empty()) tracked.numericValues = numbers;
    if (!durations.empty()) tracked.durationValues = durations;
    if (!event.breadcrumbs().empty()) tracked.breadcrumbs = event.breadcrumbs();

    // A row goes straight to the database when location is off or a fix is held. Otherwise it
    // waits in memory for updateEventsPendingLocation, up to a fixed number; beyond that, new
    // events are dropped and the older ones stay.
    if (!useLocationTracking_ || currentLocation_) {
        tracked.location = currentLocation_;
        insertTrackedEvent(tracked);
    } else if (eventsPendingLocation_.size() < kMaximumEventsPendingLocation) {
        eventsPendingLocation_.push_back(std::move(tracked));
    } else {
        logInternal("an event of type '%s' is dropped: %zu events wait for a location already",
                    event.eventKey().substr(0, 64).c_str(), eventsPendingLocation_.size());
    }
}

bool MirabelAnalyticsManager::insertTrackedEvent(MirabelTrackedEvent& event) {
    if (!trackedEventDB_ || !trackedEventDB_->insertTrackedEventToQueue(event)) return false;
    // The level is checked here although logInternal checks it too, so that the description is not
    // built for each event when nobody will read it.
    if (internalLoggingEnabled()) logInternal("tracked event %s", event.loggingDescription().c_str());
    return true;
}

// Writes out the events held for a location. Each gets the current fix, or none if there still is
// none, and the connection status of now instead of the one at tracking time; its timestamp is
// unchanged.
void MirabelAnalyticsManager::updateEventsPendingLocation() {
    if (eventsPendingLocation_.empty()) return;
    updateConnStatus();
    // The list is taken over whole before the inserts. The clear is needed because a moved-from
    // vector has no guaranteed content.
    auto pending = std::move(eventsPendingLocation_);
    eventsPendingLocation_.clear();
    for (auto& event : pending) {
        event.location = currentLocation_;
        event.connStatus = internetConnectionStatus();
        insertTrackedEvent(event);
    }
}

// Prints the impressions gathered so far and sets the flag that makes trackEventWithEvent log
// later end-of-run ones directly.
void MirabelAnalyticsManager::shutDownImpressionDisplay() {
    logDebugOrInternal("Session Impressions ==========================================================");
    for (const auto& impression : activeImpressions_) logDebugOrInternal("Impression: Slot:%s", impression.c_str());
    impressionNameDisplayed_ = true;
}

// Registered under this object, so stopPreviousStart and setShutdown remove the host's
// observations together with the manager's own. After a new start the host has to ask for them
// again.
void MirabelAnalyticsManager::observeNotification(const std::optional<std::string>& name, const void* object) {
    std::weak_ptr<MirabelAnalyticsManager> weak = weak_from_this();
    foundation::NotificationCenter::defaultCenter().addObserver(
        this, name.value_or(""), object, [weak](const foundation::Notification& notification) {
            if (auto self = weak.lock()) self->receivedNotification(notification);
        });
}

void MirabelAnalyticsManager::observeNotifications(const std::vector<std::string>& names, const void* object) {
    // An empty list means one observation without a name, not none at all. The stop method below
    // treats an empty list the same way, so the two calls pair up.
    if (names.empty()) return observeNotification(std::nullopt, object);
    for (const auto& name : names) observeNotification(name, object);
}

void MirabelAnalyticsManager::stopObservingNotification(const std::optional<std::string>& name, const void* object) {
    foundation::NotificationCenter::defaultCenter().removeObserver(this, name.value_or(""), object);
}

void MirabelAnalyticsManager::stopObservingNotifications(const std::vector<std::string>& names, const void* object) {
    if (names.empty()) return stopObservingNotification(std::nullopt, object);
    for (const auto& name : names) stopObservingNotification(name, object);
}

// Replaces the dictionary set earlier for the key. It is used when a notification of that name
// arrives without user information of its own.
void MirabelAnalyticsManager::setUserDict(const Dictionary& userDict, const std::string& eventKey) {
    eventKeyUserDict_[eventKey] = userDict;
}

Dictionary MirabelAnalyticsManager::userDictForEventKey(const std::string& eventKey) const {
    auto found = eventKeyUserDict_.find(eventKey);
    return found == eventKeyUserDict_.end() ? Dictionary() : found->second;
}

// ---- Broadcast decision and server state ----------------------------------------------------------

void MirabelAnalyticsManager::attemptBroadcast(Timer&) { attemptBroadcastExcludingCurrentRun(true, false); }

// Reads the queue and sends it only if there is a connection, at least one event, and a reason:
// the first run, no success recorded yet, the interval passed, or debugging on. The timers leave
// out the current run's events; termination includes them.
void MirabelAnalyticsManager::attemptBroadcastExcludingCurrentRun(bool excludeCurrentRun, bool synchronously) {
    logInternal("checking if a broadcast is possible / needed");
    updateConnStatus();
    if (internetConnectionStatus_ == kNotConnected) {
        log("skipping broadcast - no connection to server");
        return;
    }
    auto last = lastBroadcastDate();
    // The 0.0 is never compared with the interval: without an earlier success the test below lets
    // the broadcast through before it looks at the elapsed time.
    double elapsed = last ? Date::now().timeIntervalSince(*last) : 0.0;
    std::vector<MirabelTrackedEvent> queued;
    if (trackedEventDB_)
        if (auto events = trackedEventDB_->retrieveQueuedEventsExcludeCurrentRun(excludeCurrentRun))
            queued = std::move(*events);
    // The server acknowledges at most this many ids in a list; the rest go with a later upload.
    if (queued.size() > MMBroadcaster::kMaximumEventsPerUpload) queued.resize(MMBroadcaster::kMaximumEventsPerUpload);
    const int count = static_cast<int>(queued.size());
    if (queued.empty()) {
        log("skipping broadcast of %d events - no events to send", count);
        return;
    }
    const bool debugging = broadcastDebugEnabled();
    // The age is that of the last recorded success, and it must exceed the interval. With an
    // interval of 3600, a success 1800 or exactly 3600 seconds ago holds the events back, and one
    // 3601 seconds ago lets them go.
    if (!isFirstRun_ && last && !(elapsed > broadcastInterval_) && !debugging) {
        log("skipping broadcast of %d events - max queued event age < %.2f seconds", count, broadcastInterval_);
        return;
    }
    if (isFirstRun_) logInternal("attempting first run broadcast of %d events", count);
    else if (!last) logInternal("never connected - attempting broadcast of %d events", count);
    else if (elapsed > broadcastInterval_) logInternal("max queued event age reached - attempting broadcast of %d events", count);
    else logInternal("debugging - attempting broadcast of %d events", count);

    auto broadcaster = MMBroadcaster::sharedInstance();
    if (synchronously) broadcaster->sendEventsSynchronously(queued);
    else broadcaster->sendEvents(queued);
}

void MirabelAnalyticsManager::markEventsAsBroadcast(const std::vector<std::string>& eventIDs,
                                                    const std::vector<MirabelTrackedEventDatabase::SentRow>* among) {
    // With no IDs or no database there is nothing to mark. A second argument, if given, is passed
    // through to the database unchanged.
    if (eventIDs.empty() || !trackedEventDB_) return;
    trackedEventDB_->updateEventsAsBroadcast(eventIDs, among);
}

void MirabelAnalyticsManager::reset() {
    if (trackedEventDB_) trackedEventDB_->deleteAllEvents();
}

// Starts the interval over. Only this date counts for the next decision, so a failed attempt does
// not delay the following one.
void MirabelAnalyticsManager::recordBroadcastSuccess() { storeDefault(kLastBroadcastDate, Value(Date::now())); }

std::optional<Date> MirabelAnalyticsManager::lastBroadcastDate() const { return defaultsDate(kLastBroadcastDate); }

void MirabelAnalyticsManager::setBroadcastInterval(double seconds) {
    // The finite check is needed beside the minimum: a NaN compares false with everything and
    // would pass the second test alone.
    if (!std::isfinite(seconds) || seconds < kMinimumBroadcastInterval) return;
    broadcastInterval_ = seconds;
    // The stored value loses its fraction: 90.5 is used as such in this run but stored as 90,
    // which the next start reads.
    storeDefault(kBroadcastInterval, Value(static_cast<long long>(seconds)));
    std::weak_ptr<MirabelAnalyticsManager> weak = weak_from_this();
    auto timer = Timer::create(seconds, true, [weak](Timer& fired) {
        if (auto self = weak.lock()) self->attemptBroadcast(fired);
    });
    // A stopped timer (after a shutdown) is replaced by one that is kept but never scheduled.
    if (broadcastTimer_ && broadcastTimer_->isValid()) {
        broadcastTimer_->invalidate();
        foundation::RunLoop::current().addTimer(timer, foundation::kDefaultRunLoopMode);
    }
    broadcastTimer_ = std::move(timer);
}

// The mark is saved and read back on each check, so a shutdown also holds in later launches.
// Clearing it restarts nothing; that takes a new start.
void MirabelAnalyticsManager::setShutdown(bool shutdown) {
    storeDefault(kShutdown, Value(shutdown));
    if (!shutdown) return;
    stopLocationTracking();
    // The timers are stopped but kept, which lets setBroadcastInterval see from isValid that it
    // must not schedule a new one.
    for (auto* timer : {&connStatusTimer_, &broadcastTimer_, &firstBroadcastTimer_})
        if (*timer) (*timer)->invalidate();
    foundation::NotificationCenter::defaultCenter().removeObserver(this);
}

bool MirabelAnalyticsManager::isShutdown() const { return defaults()->boolForKey(kShutdown); }

void MirabelAnalyticsManager::setAppToken(const std::optional<std::string>& token) { setString(token, kAppToken); }

std::string MirabelAnalyticsManager::appToken() const {
    // A stored token decides, even an empty one; the bundle's Info value is used only when no text
    // is stored.
    return defaultsText(kAppToken).value_or(infoText(kAppToken).value_or(""));
}

void MirabelAnalyticsManager::setDeviceToken(const std::optional<std::string>& token) { setString(token, kDeviceToken); }

std::string MirabelAnalyticsManager::deviceToken() const {
    return defaultsText(kDeviceToken).value_or(infoText(kDeviceToken).value_or(""));
}

void MirabelAnalyticsManager::recordVersionMessage(const std::optional<std::string>& version,
                                                   const std::optional<std::string>& url) {
    // A missing version clears the message, while a missing URL leaves the one recorded earlier.
    setString(version, kVersionMsg);
    if (url) setString(url, kVersionMsgURL);
}

void MirabelAnalyticsManager::updateConnStatus() {
    internetConnectionStatus_ = MMReachability::sharedReachability().internetConnectionStatus();
}

std::string MirabelAnalyticsManager::internetConnectionStatus() const {
    return MMReachability::stringFromNetworkStatus(internetConnectionStatus_);
}

// ---- Identity and state ---------------------------------------------------------------------------

std::string MirabelAnalyticsManager::appID() const {
    // Stored values come before those of the bundle, and within each the k2AppID key comes first.
    // setAppID writes kAppID, so a stored k2AppID takes precedence over it.
    if (auto id = defaultsText(k2AppID)) return *id;
    if (auto id = defaultsText(kAppID)) return *id;
    if (auto id = infoText(k2AppID)) return *id;
    return infoText(kAppID).value_or("");
}

void MirabelAnalyticsManager::setAppID(const std::optional<std::string>& appID) { setString(appID, kAppID); }

std::string MirabelAnalyticsManager::appVersion() const {
    // The key is "CFBundleShortVersion" as the SDK has always read it (not the usual
    // "...VersionString"), so the version the host passes in normally decides.
    if (auto version = infoText("CFBundleShortVersion")) return *version;
    if (auto version = defaultsText(k2AppVersion)) return *version;
    if (auto version = defaultsText(kAppVersion)) return *version;
    return infoText("CFBundleVersion").value_or("");
}

void MirabelAnalyticsManager::setAppVersion(const std::optional<std::string>& appVersion) {
    setString(appVersion, kAppVersion);
}

std::string MirabelAnalyticsManager::appIdentifier() const {
    std::string token = appToken();
    return token.empty() ? appID() : token;
}

std::string MirabelAnalyticsManager::deviceIdentifier() const {
    std::string token = deviceToken();
    return token.empty() ? deviceID() : token;
}

std::string MirabelAnalyticsManager::md5DeviceID() const { return foundation::asciiLowercase(formats::MD5::hash(deviceID())); }

bool MirabelAnalyticsManager::isUnavailableWithErrorMessage(const std::string& prefix) {
    // The shutdown is named first, as it is the reason a start alone cannot remove. True means the
    // caller should give up; the prefix begins the logged sentence.
    const char* reason = isShutdown() ? "has been shut down on this device" : !tracking_ ? "has not been started" : nullptr;
    if (!reason) return false;
    log("%s because the Mirabel Tracking Library %s.", prefix.c_str(), reason);
    return true;
}

bool MirabelAnalyticsManager::isShutdownWithErrorMessage(const std::string& prefix) {
    if (!isShutdown()) return false;
    log("%s because the Mirabel Tracking Library %s.", prefix.c_str(), "has been shut down on this device");
    return true;
}

bool MirabelAnalyticsManager::v1Upgrade() const { return defaults()->boolForKey(kV1Upgrade); }

void MirabelAnalyticsManager::setV1Upgrade(bool upgraded) { storeDefault(kV1Upgrade, Value(upgraded)); }

bool MirabelAnalyticsManager::broadcastDebugEnabled() const {
    // Compared exactly, case included, unlike the log level check further down. A missing setting
    // never equals the code.
    return stringForKey(kBroadcastDebugLevelKey) == std::optional<std::string>(kDebugCode);
}

// ---- Location ------------------------------------------------------------------------------------

bool MirabelAnalyticsManager::locationServicesEnabled() const {
    return location::LocationManager::locationServicesEnabled();
}

void MirabelAnalyticsManager::startLocationTracking() {
    if (runID_ == 0) return;
    useLocationTracking_ = true;
    refreshLocation();
}

// Dropping the flag and the fix together means that later events go straight to the database
// without a location instead of waiting for one.
void MirabelAnalyticsManager::stopLocationTracking() {
    useLocationTracking_ = false;
    currentLocation_.reset();
    releaseLocationManager();
    log("location tracking disabled");
}

void MirabelAnalyticsManager::refreshLocation() {
    if (useLocationTracking_ && internalLocationManager_ && location::LocationManager::locationServicesEnabled())
        internalLocationManager_->startUpdatingLocation();
}

void MirabelAnalyticsManager::locationManagerDidUpdateToLocation(location::LocationManager& manager,
                                                                 const location::Location& newLocation,
                                                                 const std::optional<location::Location>& oldLocation) {
    if (!currentLocation_ || !sameFix(*currentLocation_, newLocation))
        logDebugOrInternal("got new location: %s", describeLocation(newLocation).c_str());
    // The newest fix replaces the old one even when it is not logged, and from now on events are
    // queued at once.
    currentLocation_ = newLocation;
    auto kept = locationManagerDelegate_.lock();
    // The host's delegate may also implement MMLocationUpdatePolicy and ask to keep updates
    // running. Without such a delegate, updates stop after this fix.
    auto* policy = dynamic_cast<MMLocationUpdatePolicy*>(kept.get());
    if (!policy || policy->locationManagerShouldStopUpdatingLocation(manager)) manager.stopUpdatingLocation();
    if (kept) kept->locationManagerDidUpdateToLocation(manager, newLocation, oldLocation);
}

void MirabelAnalyticsManager::locationManagerDidFailWithError(location::LocationManager& manager,
                                                              const foundation::Error& error) {
    log("LocationManager did fail with error: %s", error.localizedDescription().c_str());
    // Locked before location tracking is stopped, so the host's delegate stays alive to receive
    // the error. Only a denial ends location tracking; after other errors it stays on.
    auto kept = locationManagerDelegate_.lock();
    if (error.code == location::kLocationErrorDenied) stopLocationTracking();
    if (kept) kept->locationManagerDidFailWithError(manager, error);
}

// ---- Version alert ---------------------------------------------------------------------------------

bool MirabelAnalyticsManager::haveUpdateVersion() const {
    auto version = defaultsText(kVersionMsg);
    // Any difference counts, not just a higher number: with "2.0" stored, an app at "2.1" is still
    // told of it. No stored message means no alert.
    return version && *version != appVersion();
}

void MirabelAnalyticsManager::displayVersionMessageIfAppropriate() {
    if (!haveUpdateVersion()) return;
    std::string title = infoText("CFBundleName").value_or("") + " Version Alert";
    std::string message = "Version " + defaultsText(kVersionMsg).value_or("") +
                          " of this application is now available from the App Store. Would you like to update now?";
    std::shared_ptr<ui::AlertView> alert;
    // Only the alert with a URL has the manager as delegate, as only there is a choice to act on.
    // The plain one has a single button and reports to nobody, so its message stays stored.
    if (defaultsText(kVersionMsgURL))
        alert = ui::AlertView::create(title, message, weak_from_this(), "Cancel", {"OK"});
    else
        alert = ui::AlertView::create(title, message, {}, "Dismiss");
    alert->show();
}

void MirabelAnalyticsManager::alertViewClickedButtonAtIndex(ui::AlertView&, int buttonIndex) {
    // The message is cleared whichever button was pressed, so it is not shown again. Index 0 is
    // Cancel and ends here with the URL kept; OK is 1 and goes on to open it.
    storeDefault(kVersionMsg, Value());
    if (buttonIndex < 1) return;
    // Read before it is cleared on the next line, otherwise there would be nothing left to open.
    auto url = defaultsText(kVersionMsgURL);
    storeDefault(kVersionMsgURL, Value());
    if (url && !url->empty()) ui::Application::sharedApplication().openURL(*url);
}

// ---- Settings lookup ------------------------------------------------------------------------------

Value MirabelAnalyticsManager::objectForKey(std::string_view key) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy. The
    // environment comes before the stored defaults and those before the bundle's Info, so a
    // setting can be overridden for one launch.
    std::string name(key);
    if (const char* environment = std::getenv(name.c_str())) return Value(std::string(environment));
    Value value = defaults()->objectForKey(key);
    if (!value.isNull()) return value;
    return foundation::infoDictionaryValue(key);
}

std::optional<std::string> MirabelAnalyticsManager::stringForKey(std::string_view key) {
    Value value = objectForKey(key);
    if (const std::string* text = value.string()) return *text;
    return std::nullopt;
}

bool MirabelAnalyticsManager::boolForKey(std::string_view key) {
    Value value = objectForKey(key);
    // Only a number or boolean counts; text gives false, as it gives 0 in floatForKey. Values from
    // the environment arrive as text.
    return value.isNumber() && value.boolValue();
}

float MirabelAnalyticsManager::floatForKey(std::string_view key) {
    Value value = objectForKey(key);
    return value.isNumber() ? static_cast<float>(value.doubleValue()) : 0.0f;
}

bool MirabelAnalyticsManager::keyExists(std::string_view key) { return !objectForKey(key).isNull(); }

void MirabelAnalyticsManager::setObject(const Value& value, std::string_view key) { storeDefault(key, value); }

void MirabelAnalyticsManager::setString(const std::optional<std::string>& value, std::string_view key) {
    // No value is stored as null, which clears the setting; empty text is stored as text and still
    // counts as present.
    storeDefault(key, value ? Value(*value) : Value());
}

void MirabelAnalyticsManager::setBool(bool value, std::string_view key) { storeDefault(key, Value(value)); }

void MirabelAnalyticsManager::setFloat(float value, std::string_view key) {
    // Widened to double for storage: 0.1f is kept as about 0.10000000149, and floatForKey narrows
    // it to the same float again.
    storeDefault(key, Value(static_cast<double>(value)));
}

// ---- SDK and device facts --------------------------------------------------------------------------

std::string MirabelAnalyticsManager::version() {
    // The build number follows the version after a dot: "3.1" with build 42 gives "3.1.42".
    return foundation::stringWithFormat("%s.%d", versionString().c_str(), buildNumber());
}

std::string MirabelAnalyticsManager::deviceSystemVersion() { return ui::Device::currentDevice().systemVersion(); }

std::string MirabelAnalyticsManager::deviceSystemName() { return ui::Device::currentDevice().systemName(); }

std::string MirabelAnalyticsManager::deviceModel() { return ui::Device::currentDevice().model(); }

std::string MirabelAnalyticsManager::deviceID() { return ui::Device::currentDevice().uniqueIdentifier(); }

std::string MirabelAnalyticsManager::deviceHardware() {
    return foundation::hardwareInfoString("hw.machine").value_or("");
}

std::string MirabelAnalyticsManager::libraryDirectory() { return foundation::libraryDirectory(); }

// ---- Log ----------------------------------------------------------------------------------------------

bool MirabelAnalyticsManager::internalLoggingEnabled() {
    // The level is looked up on each call, so a changed setting takes effect with the next line
    // logged.
    auto level = logLevel();
    return level && (foundation::asciiEqualsIgnoringCase(*level, "VERBOSE") ||
                     foundation::asciiEqualsIgnoringCase(*level, kDebugCode));
}

bool MirabelAnalyticsManager::debugLoggingEnabled() {
    auto level = logLevel();
    return level && foundation::asciiEqualsIgnoringCase(*level, "DEBUG");
}

namespace {

// One chain of routes per thread: a route catches only the lines logged by the thread that made
// it.
thread_local MirabelAnalyticsManager::LogRoute* currentLogRoute = nullptr;

} // namespace

MirabelAnalyticsManager::LogRoute::LogRoute(std::function<void(const std::string& line)> write)
    : write_(std::move(write)), outer_(currentLogRoute) {
    // The new route becomes the innermost, with the previous one kept as its outer. Routes must
    // therefore be destroyed in reverse order, on the thread that made them.
    currentLogRoute = this;
}

MirabelAnalyticsManager::LogRoute::~LogRoute() { currentLogRoute = outer_; }

// Formats in two passes, the first only measuring. Measuring uses up an argument list, so it works
// on a copy and leaves the original for the real pass. For "abc" the size is 3; the buffer gets 4
// for the terminator and is cut back to 3.
void MirabelAnalyticsManager::logWithArgs(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string message;
    if (size > 0) {
        message.resize(static_cast<std::size_t>(size) + 1);
        std::vsnprintf(message.data(), message.size(), format, args);
        message.resize(static_cast<std::size_t>(size));
    }
    if (LogRoute* route = currentLogRoute) {
        // Taken off while it writes: a line the route's own writing logs goes to the log as ever.
        currentLogRoute = route->outer_;
        // The run ID is added in hexadecimal, so 255 shows as FF; before the first start it is 0.
        route->write_(foundation::stringWithFormat("*MMT* %s  (run ID %X)", message.c_str(), runID_));
        currentLogRoute = route;
        return;
    }
    QLOG(this, "*MMT* %s  (run ID %X)", message.c_str(), runID_);
}

// A macro because va_start must be used in the variadic function itself. The condition is tested
// before anything is formatted, and a false one returns from the logging method.
#define MIRABEL_LOG_IF(condition)                                                                            \
    do {                                                                                                     \
        if (!(condition)) return;                                                                            \
        va_list args;                                                                                        \
        va_start(args, format);                                                                              \
        logWithArgs(format, args);                                                                           \
        va_end(args);                                                                                        \
    } while (false)

void MirabelAnalyticsManager::log(const char* format, ...) { MIRABEL_LOG_IF(true); }

void MirabelAnalyticsManager::logInternal(const char* format, ...) { MIRABEL_LOG_IF(internalLoggingEnabled()); }

void MirabelAnalyticsManager::logDebug(const char* format, ...) { MIRABEL_LOG_IF(debugLoggingEnabled()); }

void MirabelAnalyticsManager::logDebugOrInternal(const char* format, ...) {
    // Debug and internal logging are separate levels, neither including the other, so lines meant
    // for both have to ask for either.
    MIRABEL_LOG_IF(debugLoggingEnabled() || internalLoggingEnabled());
}

#undef MIRABEL_LOG_IF

} // namespace quillan::mirabel
