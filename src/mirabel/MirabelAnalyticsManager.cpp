/*
 * Runs the tracking library inside a host app: it keeps identity, run history and settings in the
 * user defaults, watches network and location, and decides when a version alert is shown. The
 * initialize variants all end in startTrackingWithLocationManager, which refuses to start after a
 * shutdown or without an app ID, clears the previous run, and then sets up timers, observers and
 * the location delegate. Timers and the termination notification lead to the broadcast check,
 * which refreshes the cached network status first. Location events arrive here as delegate calls
 * and are passed on to the delegate the host had set before. Timers go to the run loop that is
 * current at the call, and callbacks hold weak references, so a late one does nothing.
 */
#include "src/mirabel/MirabelAnalyticsManager.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/SystemInfo.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "src/formats/MD5.h"
#include "src/mirabel/MMReachability.h"
#include "src/mirabel/MirabelServers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quillan::mirabel {

using foundation::Date;
using foundation::Timer;
using foundation::Value;

namespace {

std::shared_ptr<MirabelAnalyticsManager>& sharedSlot() {
    // Lives for the process: timers and observations may still reach it while statics go away.
    static auto* shared = new std::shared_ptr<MirabelAnalyticsManager>();
    return *shared;
}

std::shared_ptr<foundation::UserDefaults> defaults() { return foundation::UserDefaults::standardUserDefaults(); }

// The manager's own values: written, then saved at once.
void storeDefault(std::string_view key, const Value& value) {
    // A null Value is how callers clear an entry, as setString does for nullopt. Saving at once
    // costs a write per call but keeps the value if the process ends abruptly.
    auto store = defaults();
    store->setObject(value, key);
    store->synchronize();
}

// A missing entry and one that holds something other than text both give nullopt. The text is
// copied out because the pointer reaches into the local value, which is gone after the return.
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

// The library's own key decides by being present, not by holding a known level: with "INFO" there
// and "DEBUG" under kLogLevelKey the answer is "INFO", and debug logging stays off.
std::optional<std::string> logLevel() {
    if (auto level = MirabelAnalyticsManager::stringForKey(kMirabelLogLevelKey)) return level;
    return MirabelAnalyticsManager::stringForKey(kLogLevelKey);
}

// Signs are always written and coordinates carry eight decimals, for example "<+51.50000000,
// -0.12000000> +/- 10.00m, altitude 35.00m".
std::string describeLocation(const location::Location& fix) {
    return foundation::stringWithFormat("<%+.8f, %+.8f> +/- %.2fm, altitude %.2fm", fix.coordinate().latitude,
                                        fix.coordinate().longitude, fix.horizontalAccuracy(), fix.altitude());
}

// Compares exactly, without a tolerance, and leaves out course. It only decides whether a fix is
// worth a log line; the current location is replaced either way.
bool sameFix(const location::Location& a, const location::Location& b) {
    return a.coordinate() == b.coordinate() && a.altitude() == b.altitude() &&
           a.horizontalAccuracy() == b.horizontalAccuracy();
}

} // namespace

// ---- Shared instance ---------------------------------------------------------------------------

MirabelAnalyticsManager& MirabelAnalyticsManager::sharedInstance() {
    auto& shared = sharedSlot();
    // The object has to be owned by a shared_ptr from the start: timers, observers and the
    // location delegate all take weak_from_this(), which would be empty otherwise.
    if (!shared) shared.reset(new MirabelAnalyticsManager());
    return *shared;
}

// Stops the run before dropping the pointer, so timers and observers end even if something else
// still holds the manager. A reference obtained earlier from sharedInstance() must not be used
// afterwards. Stored defaults stay as they are.
void MirabelAnalyticsManager::resetForTesting() {
    auto& shared = sharedSlot();
    if (shared) shared->stopPreviousStart();
    shared.reset();
}

// The weak callbacks would do nothing after this, but the timers would still sit in the run loop
// and the host's location manager would be left without its own delegate; both are undone here.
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
    // The identity is stored before the start because the start gives up on a blank app ID. A
    // nullopt leaves the stored value alone. When a location manager is given, locationTracking is
    // not looked at.
    if (appID) setAppID(appID);
    if (appVersion) setAppVersion(appVersion);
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

void MirabelAnalyticsManager::startTracking(bool withLocationManager) {
    // A null manager is what tells the shared start path to run without location.
    startTrackingWithLocationManager(withLocationManager ? location::LocationManager::create() : nullptr);
}

void MirabelAnalyticsManager::startTrackingWithLocationManager(
    const std::shared_ptr<location::LocationManager>& locationManager) {
    // Both refusals come before stopPreviousStart, so a refused start leaves a run already in
    // progress untouched. An app ID of nothing but white space counts as missing.
    if (isShutdownWithErrorMessage("Cannot start the tracking library")) return;
    if (foundation::trimWhitespaceAndNewlines(appID()).empty()) return;
    // A second start begins a new run: nothing of the first one may keep firing beside it.
    stopPreviousStart();

    // The flag follows from the manager alone and is set before the log lines and
    // refreshLocation(), which read it.
    useLocationTracking_ = locationManager != nullptr;
    if (useLocationTracking_)
        logDebugOrInternal("starting tracking (%s build %d) with location", versionString().c_str(), buildNumber());
    else
        logDebugOrInternal("starting tracking (%s build %d) without location", versionString().c_str(), buildNumber());
    // Creates the two repeating timers without scheduling them and assigns the run ID, so it has
    // to come before addTimer below. Log lines written before this call still carry the previous
    // run ID.
    initializeTracking(locationManager);
    if (isFirstRun_) log("first run of application on device");

    // The callbacks capture a weak pointer: a shared one stored in a timer that the manager itself
    // holds would keep both alive for good.
    std::weak_ptr<MirabelAnalyticsManager> weak = weak_from_this();
    auto& center = foundation::NotificationCenter::defaultCenter();
    const void* application = &ui::Application::sharedApplication();
    for (const char* name : {ui::kApplicationDidFinishLaunchingNotification, ui::kApplicationWillTerminateNotification}) {
        // Registered under this as the observer, which is the key removeObserver(this) uses to
        // drop both registrations at once.
        center.addObserver(this, name, application, [weak](const foundation::Notification& notification) {
            if (auto self = weak.lock()) self->receivedAppNotification(notification);
        });
    }
    auto& loop = foundation::RunLoop::current();
    loop.addTimer(connStatusTimer_, foundation::kDefaultRunLoopMode);
    loop.addTimer(broadcastTimer_, foundation::kDefaultRunLoopMode);
    if (useLocationTracking_) refreshLocation();
    // The repeating timer fires for the first time only after a whole kBroadcastCheckInterval;
    // this one-shot adds a check after its own delay.
    firstBroadcastTimer_ = Timer::scheduled(kFirstBroadcastCheckDelay, false, [weak](Timer& timer) {
        if (auto self = weak.lock()) self->attemptBroadcast(timer);
    });
    if (useLocationTracking_) log("finished tracking with location start-up");
    else log("finished tracking without location start-up");
    // The handle is kept so that a new start or the destructor can cancel the alert before its
    // second has passed.
    versionAlertTimer_ = foundation::performAfterDelay(
        [weak] {
            if (auto self = weak.lock()) self->displayVersionMessageIfAppropriate();
        },
        1.0);
    tracking_ = true;
}

void MirabelAnalyticsManager::initializeTracking(const std::shared_ptr<location::LocationManager>& locationManager) {
    const Date now = Date::now();
    // Going through a 64-bit integer keeps the conversion defined when the seconds do not fit 32
    // bits: 4294967301.7 is cut to 4294967301 and wraps to 5. startLocationTracking() reads 0 as
    // "no run yet".
    runID_ = static_cast<std::uint32_t>(static_cast<std::int64_t>(std::trunc(now.seconds)));
    // A first run is judged by the absence of the database file, not by the stored date. While the
    // file is absent, the first launch date is therefore written anew at each start.
    isFirstRun_ = !trackingDatabaseExists();
    if (isFirstRun_ || defaults()->objectForKey(kFirstLaunchDate).isNull()) storeDefault(kFirstLaunchDate, Value(now));
    // This is the date left by an earlier termination notification. The first launch date is read
    // back after the write above, so it is set on a first run too.
    lastTermDate_ = defaultsDate(kLastTermDate);
    firstLaunchDate_ = defaultsDate(kFirstLaunchDate);
    // Counts starts, not processes: a stored 4 becomes 5, and a second start in the same process
    // makes it 6.
    currentRunCount_ = static_cast<int>(defaults()->integerForKey(kCurrentRunCount)) + 1;
    storeDefault(kCurrentRunCount, Value(currentRunCount_));
    Value storedInterval = defaults()->objectForKey(kBroadcastInterval);
    broadcastInterval_ = storedInterval.isNull() ? kDefaultBroadcastInterval : storedInterval.doubleValue();
    connStatusRefreshInterval_ = 30.0;
    locRefreshInterval_ = 60.0;

    // An address that does not parse passes nullopt as the host name instead of leaving the one
    // from an earlier start in place.
    auto trackingServer = foundation::URL::parse(trackingServerURL());
    MMReachability::sharedReachability().setHostName(trackingServer ? std::optional(trackingServer->host())
                                                                     : std::nullopt);

    std::weak_ptr<MirabelAnalyticsManager> weak = weak_from_this();
    // Only created here; the start puts it on the run loop once the rest of the set-up is done.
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
        // Locked only to compare identities. What is kept is the weak pointer, so the manager does
        // not prolong the life of the host's delegate.
        auto keptObject = kept.lock();
        if (keptObject.get() != static_cast<location::LocationManagerDelegate*>(this)) locationManagerDelegate_ = kept;
        locationManager->setDelegate(std::weak_ptr<location::LocationManagerDelegate>(weak_from_this()));
        locationManager->setDesiredAccuracy(location::kLocationAccuracyBest);
    }
}

bool MirabelAnalyticsManager::trackingDatabaseExists() {
    std::string file = libraryDirectory() + "/Mirabel/MMTracking/MMTracking.sql";
    return foundation::FileManager::defaultManager().fileExistsAtPath(file);
}

// Also hands the location manager back to the host's delegate. A restart with the same location
// manager relies on that: initializeTracking then finds the host's delegate there again and not
// this object.
void MirabelAnalyticsManager::stopPreviousStart() {
    foundation::NotificationCenter::defaultCenter().removeObserver(this);
    invalidateTimers();
    releaseLocationManager();
    tracking_ = false;
}

void MirabelAnalyticsManager::invalidateTimers() {
    // Invalidating takes a timer off its run loop; resetting the pointer alone would leave a
    // scheduled one firing. Timers that were never created are skipped.
    for (auto* timer : {&broadcastTimer_, &connStatusTimer_, &firstBroadcastTimer_, &versionAlertTimer_}) {
        if (*timer) (*timer)->invalidate();
        timer->reset();
    }
}

// Gives the location manager its earlier delegate back before letting go of it. Calling it again
// is harmless, since the pointer is empty by then.
void MirabelAnalyticsManager::releaseLocationManager() {
    if (internalLocationManager_) internalLocationManager_->setDelegate(locationManagerDelegate_);
    internalLocationManager_.reset();
}

void MirabelAnalyticsManager::receivedAppNotification(const foundation::Notification& notification) {
    log("start handling app notification: %s", notification.name.c_str());
    // The check runs before the date is stored. Because the date is written only here, a process
    // that is killed without this notification leaves the date of an earlier orderly end.
    if (notification.name == ui::kApplicationWillTerminateNotification) {
        attemptBroadcastExcludingCurrentRun(false, true);
        storeDefault(kLastTermDate, Value(Date::now()));
    }
    logInternal("finish handling app notification: %s", notification.name.c_str());
}

// ---- Broadcast decision and server state ----------------------------------------------------------

void MirabelAnalyticsManager::attemptBroadcast(Timer&) { attemptBroadcastExcludingCurrentRun(true, false); }

void MirabelAnalyticsManager::attemptBroadcastExcludingCurrentRun(bool /*excludeCurrentRun*/, bool /*synchronously*/) {
    logInternal("checking if a broadcast is possible / needed");
    // Asks for the status anew, since the cached one may be as old as the last connection timer
    // tick.
    updateConnStatus();
    if (internetConnectionStatus_ == kNotConnected) {
        log("skipping broadcast - no connection to server");
        return;
    }
}

void MirabelAnalyticsManager::recordBroadcastSuccess() { storeDefault(kLastBroadcastDate, Value(Date::now())); }

std::optional<Date> MirabelAnalyticsManager::lastBroadcastDate() const { return defaultsDate(kLastBroadcastDate); }

void MirabelAnalyticsManager::setBroadcastInterval(double seconds) {
    // NaN, infinities and intervals below the minimum are ignored, and the old interval stays in
    // force.
    if (!std::isfinite(seconds) || seconds < kMinimumBroadcastInterval) return;
    broadcastInterval_ = seconds;
    // Stored in whole seconds: 90.7 is used as it is in this run but read back as 90 at the next
    // start.
    storeDefault(kBroadcastInterval, Value(static_cast<long long>(seconds)));
    std::weak_ptr<MirabelAnalyticsManager> weak = weak_from_this();
    auto timer = Timer::create(seconds, true, [weak](Timer& fired) {
        if (auto self = weak.lock()) self->attemptBroadcast(fired);
    });
    // A stopped timer (after a shutdown) is replaced by one that is kept but never scheduled.
    if (broadcastTimer_ && broadcastTimer_->isValid()) {
        // The old timer must be stopped before it is replaced, or both would go on firing. The
        // same test covers a call before the first start, when there is no timer yet: the interval
        // is stored and nothing is scheduled.
        broadcastTimer_->invalidate();
        foundation::RunLoop::current().addTimer(timer, foundation::kDefaultRunLoopMode);
    }
    broadcastTimer_ = std::move(timer);
}

void MirabelAnalyticsManager::setShutdown(bool shutdown) {
    // The flag is saved first and outlives the process, so later starts are refused until it is
    // cleared. Clearing it restarts nothing; that takes a new call to one of the initialize
    // methods.
    storeDefault(kShutdown, Value(shutdown));
    if (!shutdown) return;
    stopLocationTracking();
    // The timers are invalidated but not reset: setBroadcastInterval tells a stopped timer by
    // isValid() and then schedules no new one.
    for (auto* timer : {&connStatusTimer_, &broadcastTimer_, &firstBroadcastTimer_})
        if (*timer) (*timer)->invalidate();
    foundation::NotificationCenter::defaultCenter().removeObserver(this);
}

bool MirabelAnalyticsManager::isShutdown() const { return defaults()->boolForKey(kShutdown); }

void MirabelAnalyticsManager::setAppToken(const std::optional<std::string>& token) { setString(token, kAppToken); }

std::string MirabelAnalyticsManager::appToken() const {
    // A stored token wins over the bundle's even when it is an empty string; appIdentifier() then
    // falls back to the app ID.
    return defaultsText(kAppToken).value_or(infoText(kAppToken).value_or(""));
}

void MirabelAnalyticsManager::setDeviceToken(const std::optional<std::string>& token) { setString(token, kDeviceToken); }

std::string MirabelAnalyticsManager::deviceToken() const {
    return defaultsText(kDeviceToken).value_or(infoText(kDeviceToken).value_or(""));
}

void MirabelAnalyticsManager::recordVersionMessage(const std::optional<std::string>& version,
                                                   const std::optional<std::string>& url) {
    // The two arguments treat nullopt differently: a missing version clears the stored one and so
    // withdraws the alert, while a missing url leaves the url of an earlier message in place.
    setString(version, kVersionMsg);
    if (url) setString(url, kVersionMsgURL);
}

void MirabelAnalyticsManager::updateConnStatus() {
    internetConnectionStatus_ = MMReachability::sharedReachability().internetConnectionStatus();
}

std::string MirabelAnalyticsManager::internetConnectionStatus() const {
    // Describes the cached status, without asking the network again.
    return MMReachability::stringFromNetworkStatus(internetConnectionStatus_);
}

// ---- Identity and state ---------------------------------------------------------------------------

std::string MirabelAnalyticsManager::appID() const {
    // The first entry that holds text wins, even empty text. Stored values come before the
    // bundle's, and k2AppID before kAppID, so an ID passed to setAppID, which writes kAppID, is
    // hidden while k2AppID is stored.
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

// Lowered so that the result has one fixed form, whatever letter case the hash comes in.
std::string MirabelAnalyticsManager::md5DeviceID() const { return foundation::asciiLowercase(formats::MD5::hash(deviceID())); }

// A guard for calls that need a running library: true means "do not go on", with the reason
// already logged. A shutdown is named before a missing start when both apply.
bool MirabelAnalyticsManager::isUnavailableWithErrorMessage(const std::string& prefix) {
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
    // An exact, case-sensitive match, unlike internalLoggingEnabled(), which accepts the same code
    // in either case. A missing setting compares unequal and gives false.
    return stringForKey(kBroadcastDebugLevelKey) == std::optional<std::string>(kDebugCode);
}

// ---- Location ------------------------------------------------------------------------------------

bool MirabelAnalyticsManager::locationServicesEnabled() const {
    return location::LocationManager::locationServicesEnabled();
}

void MirabelAnalyticsManager::startLocationTracking() {
    // Without a start there is no run for the location to belong to, so the call is ignored.
    if (runID_ == 0) return;
    useLocationTracking_ = true;
    refreshLocation();
}

void MirabelAnalyticsManager::stopLocationTracking() {
    // The flag goes first, so refreshLocation() does nothing from here on. The last fix is dropped
    // as well, and the location manager returns to the host's delegate.
    useLocationTracking_ = false;
    currentLocation_.reset();
    releaseLocationManager();
    log("location tracking disabled");
}

void MirabelAnalyticsManager::refreshLocation() {
    // All three conditions are needed. After stopLocationTracking() no manager is held, so setting
    // the flag again does not by itself bring updates back; a new start with a manager does.
    if (useLocationTracking_ && internalLocationManager_ && location::LocationManager::locationServicesEnabled())
        internalLocationManager_->startUpdatingLocation();
}

void MirabelAnalyticsManager::locationManagerDidUpdateToLocation(location::LocationManager& manager,
                                                                 const location::Location& newLocation,
                                                                 const std::optional<location::Location>& oldLocation) {
    if (!currentLocation_ || !sameFix(*currentLocation_, newLocation))
        logDebugOrInternal("got new location: %s", describeLocation(newLocation).c_str());
    currentLocation_ = newLocation;
    // Locked for the whole call, so the host's delegate cannot go away between the question below
    // and the fix being passed on.
    auto kept = locationManagerDelegate_.lock();
    // The cast gives null both for a host delegate without a policy and for no delegate at all. In
    // both cases updating stops after this fix, which makes each refreshLocation() worth a single
    // fix.
    auto* policy = dynamic_cast<MMLocationUpdatePolicy*>(kept.get());
    if (!policy || policy->locationManagerShouldStopUpdatingLocation(manager)) manager.stopUpdatingLocation();
    // Passed on after the stop, so a host that starts updating again in its callback is not
    // overruled.
    if (kept) kept->locationManagerDidUpdateToLocation(manager, newLocation, oldLocation);
}

void MirabelAnalyticsManager::locationManagerDidFailWithError(location::LocationManager& manager,
                                                              const foundation::Error& error) {
    log("LocationManager did fail with error: %s", error.localizedDescription().c_str());
    auto kept = locationManagerDelegate_.lock();
    // Only a denial ends tracking; after other errors the location manager keeps going. The host
    // hears of the failure in both cases, through the pointer locked above.
    if (error.code == location::kLocationErrorDenied) stopLocationTracking();
    if (kept) kept->locationManagerDidFailWithError(manager, error);
}

// ---- Version alert ---------------------------------------------------------------------------------

bool MirabelAnalyticsManager::haveUpdateVersion() const {
    auto version = defaultsText(kVersionMsg);
    // A difference in the text is enough, not a higher number: a stored "1.2" against a running
    // "1.3" also counts as an update.
    return version && *version != appVersion();
}

void MirabelAnalyticsManager::displayVersionMessageIfAppropriate() {
    if (!haveUpdateVersion()) return;
    std::string title = infoText("CFBundleName").value_or("") + " Version Alert";
    std::string message = "Version " + defaultsText(kVersionMsg).value_or("") +
                          " of this application is now available from the App Store. Would you like to update now?";
    std::shared_ptr<ui::AlertView> alert;
    // Two forms: with a url the alert has "OK" and reports its button here; without one it has a
    // single button and no delegate, so the stored version is not cleared and the alert comes up
    // again at the next start.
    if (defaultsText(kVersionMsgURL))
        alert = ui::AlertView::create(title, message, weak_from_this(), "Cancel", {"OK"});
    else
        alert = ui::AlertView::create(title, message, {}, "Dismiss");
    alert->show();
}

void MirabelAnalyticsManager::alertViewClickedButtonAtIndex(ui::AlertView&, int buttonIndex) {
    // Either button settles this message, so the alert stays away until another version is
    // recorded. Cancel leaves the url stored.
    storeDefault(kVersionMsg, Value());
    if (buttonIndex < 1) return;
    // The url has to be read before the next line clears it. An empty one gets the two-button
    // alert but opens nothing.
    auto url = defaultsText(kVersionMsgURL);
    storeDefault(kVersionMsgURL, Value());
    if (url && !url->empty()) ui::Application::sharedApplication().openURL(*url);
}

// ---- Settings lookup ------------------------------------------------------------------------------

Value MirabelAnalyticsManager::objectForKey(std::string_view key) {
    // getenv needs a terminated string, which a string_view does not promise. The order is
    // environment, then stored defaults, then the bundle, so a value can be overridden for one
    // launch without touching what is stored.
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
    // Text does not count, not even "1" or "YES". Environment values arrive as text, so a variable
    // of this name gives false and hides a stored number.
    return value.isNumber() && value.boolValue();
}

float MirabelAnalyticsManager::floatForKey(std::string_view key) {
    Value value = objectForKey(key);
    // A missing or non-numeric value also gives 0; keyExists() tells a missing entry from a stored
    // zero.
    return value.isNumber() ? static_cast<float>(value.doubleValue()) : 0.0f;
}

bool MirabelAnalyticsManager::keyExists(std::string_view key) { return !objectForKey(key).isNull(); }

void MirabelAnalyticsManager::setObject(const Value& value, std::string_view key) { storeDefault(key, value); }

void MirabelAnalyticsManager::setString(const std::optional<std::string>& value, std::string_view key) {
    // Clearing the stored entry lets a lookup fall through to the bundle's value for the same key.
    storeDefault(key, value ? Value(*value) : Value());
}

void MirabelAnalyticsManager::setBool(bool value, std::string_view key) { storeDefault(key, Value(value)); }

void MirabelAnalyticsManager::setFloat(float value, std::string_view key) {
    storeDefault(key, Value(static_cast<double>(value)));
}

// ---- SDK and device facts --------------------------------------------------------------------------

std::string MirabelAnalyticsManager::version() {
    // The build number becomes the last component: version string "3.1" and build 42 give
    // "3.1.42".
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

std::string MirabelAnalyticsManager::documentsDirectory() { return foundation::documentsDirectory(); }

// ---- Log ----------------------------------------------------------------------------------------------

bool MirabelAnalyticsManager::internalLoggingEnabled() {
    // "VERBOSE" turns on internal lines but not logDebug(), and "DEBUG" does the reverse. Lines
    // meant for both levels go through logDebugOrInternal().
    auto level = logLevel();
    return level && (foundation::asciiEqualsIgnoringCase(*level, "VERBOSE") ||
                     foundation::asciiEqualsIgnoringCase(*level, kDebugCode));
}

bool MirabelAnalyticsManager::debugLoggingEnabled() {
    auto level = logLevel();
    return level && foundation::asciiEqualsIgnoringCase(*level, "DEBUG");
}

void MirabelAnalyticsManager::logWithArgs(const char* format, va_list args) {
    // The text is formatted twice, first to measure and then to write. The first pass uses up its
    // argument list, so it gets a copy and args stays fresh for the second.
    va_list copy;
    va_copy(copy, args);
    int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string message;
    if (size > 0) {
        // vsnprintf counts without the terminating zero but writes it: for a 5-character text the
        // buffer is 6 bytes and is then cut back to 5. If measuring fails, the size is negative
        // and the line goes out with an empty message.
        message.resize(static_cast<std::size_t>(size) + 1);
        std::vsnprintf(message.data(), message.size(), format, args);
        message.resize(static_cast<std::size_t>(size));
    }
    QLOG(this, "*MMT* %s  (run ID %X)", message.c_str(), runID_);
}

// A macro because va_start must run in the variadic function itself, on its own last named
// parameter, here called format. The return leaves that function before anything is formatted, so
// a disabled level costs only the settings lookup.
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
    MIRABEL_LOG_IF(debugLoggingEnabled() || internalLoggingEnabled());
}

#undef MIRABEL_LOG_IF

} // namespace quillan::mirabel
