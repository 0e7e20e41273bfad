#pragma once
// The Mirabel SDK's analytics side: one shared manager that starts a run when the app starts,
// keeps the run bookkeeping (first launch, last termination, run count) in the user defaults,
// checks on timers whether queued events should go up to the tracking server, keeps the state the
// server's replies change (interval, tokens, shutdown, version message), watches the network
// status and, when asked, the device's location. It is also the SDK-wide settings lookup (process
// environment, then user defaults, then the bundle's Info.plist), the device identity, the SDK
// version and the SDK's log. Main thread only.

#include "platform/foundation/Date.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Value.h"
#include "platform/location/LocationManager.h"
#include "platform/ui/AlertView.h"
#include "src/mirabel/tracking/MirabelEvent.h"
#include "src/mirabel/tracking/MirabelTrackedEventDatabase.h"

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::mirabel {

// User-defaults keys of the manager's own state.
inline constexpr const char* kFirstLaunchDate = "MMFirstLaunchDate";
inline constexpr const char* kLastTermDate = "MMLastTermDate";
inline constexpr const char* kCurrentRunCount = "MMCurrentRunCount";
inline constexpr const char* kBroadcastInterval = "MMBroadcastInterval";
inline constexpr const char* kShutdown = "MMShutdown";
inline constexpr const char* kVersionMsg = "MMVersionMsg";
inline constexpr const char* kVersionMsgURL = "MMVersionMsgURL";
inline constexpr const char* kAppToken = "MMAppToken";
inline constexpr const char* kAppID = "MMAppID";
inline constexpr const char* kAppVersion = "MMAppVersion";
inline constexpr const char* kDeviceToken = "MMDeviceToken";
inline constexpr const char* kV1Upgrade = "MMV1Upgrade";
inline constexpr const char* kLastBroadcastDate = "MMLastBroadcastDate";
inline constexpr const char* k2AppID = "MirabelAppID";
inline constexpr const char* k2AppVersion = "MirabelAppVersion";

// Settings read through the lookup by this part of the SDK.
inline constexpr const char* kMirabelLogLevelKey = "MirabelLogLevel";
inline constexpr const char* kLogLevelKey = "MMLogLevel";
inline constexpr const char* kBroadcastDebugLevelKey = "MMBroadcastDebugLevel";
// The code that turns on internal logging (as a log level) and broadcast debugging.
inline constexpr const char* kDebugCode = "QX7B2KTZ";

// This run's inventory event.
inline constexpr const char* kInventoryTrackingEventKey = "MMInventoryTrackingForSession";

inline constexpr double kDefaultBroadcastInterval = 3600.0;
inline constexpr double kBroadcastCheckInterval = 120.0;
inline constexpr double kFirstBroadcastCheckDelay = 10.0;
inline constexpr double kMinimumBroadcastInterval = 10.0;

// A host's location delegate may also say whether location updates should stop once the SDK has
// a fix (they stop unless it answers no).
class MMLocationUpdatePolicy {
public:
    virtual ~MMLocationUpdatePolicy() = default;
    virtual bool locationManagerShouldStopUpdatingLocation(location::LocationManager& manager) = 0;
};

class MirabelAnalyticsManager : public location::LocationManagerDelegate,
                                public ui::AlertViewDelegate,
                                public std::enable_shared_from_this<MirabelAnalyticsManager> {
public:
    // The one manager of the process, made on first use.
    static MirabelAnalyticsManager& sharedInstance();
    // Stops the shared manager's timers and observations, hands back a location manager it took
    // and forgets it; the next sharedInstance() is a fresh one (tests).
    static void resetForTesting();

    ~MirabelAnalyticsManager() override;

    // ---- Start ------------------------------------------------------------------------------
    // A given app id and version are stored (setAppID, setAppVersion); then tracking starts with
    // the host's location manager when one is given, else with a new one when `locationTracking`.
    void initializeWithAppID(const std::optional<std::string>& appID, const std::optional<std::string>& appVersion,
                             const std::shared_ptr<location::LocationManager>& locationManager, bool locationTracking);
    void initializeWithLocationManager(const std::shared_ptr<location::LocationManager>& locationManager);
    void initializeWithLocationTracking();
    void initialize();
    void initialize(bool locationTracking);

    // ---- Tracking ------------------------------------------------------------------------------
    // A new event with that key.
    void trackEvent(const std::string& key);
    void trackEvent(const char* key) { trackEvent(std::string(key)); }
    // The event as it is.
    void trackEvent(const MirabelEvent& event);
    // A text is a key, an event carried as a notification carries it is that event; anything
    // else is only logged.
    void trackEvent(const foundation::Value& object);
    // A count and a duration other than 0 become "MMUserCount" and "MMUserDuration"; texts of
    // the dictionary become string values, numbers number values, anything else is skipped.
    void trackEvent(const std::string& key, int userCount, unsigned long userDuration,
                    const foundation::Dictionary& userDict);
    void trackEvent(const std::string& key, int userCount, unsigned long userDuration) {
        trackEvent(key, userCount, userDuration, {});
    }
    void trackEvent(const std::string& key, const foundation::Dictionary& userDict) { trackEvent(key, 0, 0, userDict); }
    void trackEventWithString(const std::string& key) { trackEvent(key); }
    // Dropped when shut down or not started. `endOfRun` only changes how an ad view is logged.
    void trackEventWithEvent(const MirabelEvent& event, bool endOfRun);

    // Every notification of that name (every one, without a name) from that sender (any, without
    // one) becomes an event keyed with its name; an event it carries under "MMAdEvent" is tracked
    // as it is. An empty list of names stands for one observation without a name.
    void observeNotification(const std::optional<std::string>& name, const void* object);
    void observeNotifications(const std::vector<std::string>& names, const void* object);
    void stopObservingNotification(const std::optional<std::string>& name, const void* object);
    void stopObservingNotifications(const std::vector<std::string>& names, const void* object);
    // The user dictionary for observed notifications of that name that carry none.
    void setUserDict(const foundation::Dictionary& userDict, const std::string& eventKey);
    foundation::Dictionary userDictForEventKey(const std::string& eventKey) const;
    // This run's inventory event, tracked at termination; other parts add numbers to it.
    MirabelEvent& getForecastingEvent() { return forecastEvent_; }

    // Events waiting for a first location fix, and the ad views of this run.
    // Events waiting for a location before they are stored, at most kMaximumEventsPendingLocation
    // (later ones are dropped, and the log says so), and the impressions the run's end lists, at
    // most kMaximumImpressionsListed (the rest are counted in the queue all the same).
    static constexpr std::size_t kMaximumEventsPendingLocation = 1000;
    static constexpr std::size_t kMaximumImpressionsListed = 1000;
    const std::vector<MirabelTrackedEvent>& eventsPendingLocation() const { return eventsPendingLocation_; }
    const std::vector<std::string>& activeImpressions() const { return activeImpressions_; }
    void updateEventsPendingLocation();
    void shutDownImpressionDisplay();

    // The queue (nullptr before tracking started); tests and tools may put another in place.
    std::shared_ptr<MirabelTrackedEventDatabase> trackedEventDB() const { return trackedEventDB_; }
    void setTrackedEventDB(std::shared_ptr<MirabelTrackedEventDatabase> db) { trackedEventDB_ = std::move(db); }

    // ---- Broadcast decision and server state ------------------------------------------------
    // What the timers call: a check that leaves the current run's events out, asynchronously.
    void attemptBroadcast(foundation::Timer& timer);
    void attemptBroadcastExcludingCurrentRun(bool excludeCurrentRun, bool synchronously);

    // The server confirmed these event ids; with `among`, only the rows of the upload it
    // answered are marked. Nothing for an empty list.
    void markEventsAsBroadcast(const std::vector<std::string>& eventIDs,
                               const std::vector<MirabelTrackedEventDatabase::SentRow>* among = nullptr);
    // Deletes every queued event.
    void reset();
    void recordBroadcastSuccess();
    std::optional<foundation::Date> lastBroadcastDate() const;
    // Below 10 s ignored; otherwise kept (its whole seconds stored) and the check timer replaced.
    void setBroadcastInterval(double seconds);
    double broadcastInterval() const { return broadcastInterval_; }
    // Shutting down stops location tracking, both repeating timers and every observation.
    void setShutdown(bool shutdown);
    bool isShutdown() const;
    void setAppToken(const std::optional<std::string>& token);
    std::string appToken() const;
    void setDeviceToken(const std::optional<std::string>& token);
    std::string deviceToken() const;
    // The newest version the server knows and where to get it (a missing URL leaves the stored
    // one as it is).
    void recordVersionMessage(const std::optional<std::string>& version, const std::optional<std::string>& url);

    void updateConnStatus();
    void updateConnStatus(foundation::Timer&) { updateConnStatus(); }
    int internetConnectionStatusCode() const { return internetConnectionStatus_; }
    std::string internetConnectionStatus() const;

    // ---- Identity and state -----------------------------------------------------------------
    std::string appID() const;
    void setAppID(const std::optional<std::string>& appID);
    std::string appVersion() const;
    void setAppVersion(const std::optional<std::string>& appVersion);
    // The app token when there is one, else the app id.
    std::string appIdentifier() const;
    // The device token when there is one, else the device's identifier.
    std::string deviceIdentifier() const;
    // MD5 of the device's identifier, 32 lower-case hex digits.
    std::string md5DeviceID() const;
    std::string systemVersion() const { return deviceSystemVersion(); }
    std::uint32_t runID() const { return runID_; }
    int runCount() const { return currentRunCount_; }
    std::optional<foundation::Date> firstLaunchDate() const { return firstLaunchDate_; }
    std::optional<foundation::Date> lastTermDate() const { return lastTermDate_; }
    bool isFirstRun() const { return isFirstRun_; }
    bool isTracking() const { return tracking_; }
    // Whether an operation must not run: logged (always) as "<prefix> because the Mirabel Tracking
    // Library <reason>." when shut down or not started.
    bool isUnavailableWithErrorMessage(const std::string& prefix);
    // The same, but only a shutdown counts.
    bool isShutdownWithErrorMessage(const std::string& prefix);
    bool v1Upgrade() const;
    void setV1Upgrade(bool upgraded);
    bool broadcastDebugEnabled() const;

    // ---- Location -----------------------------------------------------------------------------
    bool locationTrackingEnabled() const { return useLocationTracking_; }
    bool locationServicesEnabled() const;
    // Only once tracking started: turns location tracking on and asks for a fix.
    void startLocationTracking();
    // Turns it off, forgets the fix and gives the location manager its own delegate back.
    void stopLocationTracking();
    void refreshLocation();
    const std::optional<location::Location>& currentLocation() const { return currentLocation_; }
    std::shared_ptr<location::LocationManager> internalLocationManager() const { return internalLocationManager_; }
    std::shared_ptr<location::LocationManagerDelegate> locationManagerDelegate() const {
        return locationManagerDelegate_.lock();
    }
    double connStatusRefreshInterval() const { return connStatusRefreshInterval_; }
    double locRefreshInterval() const { return locRefreshInterval_; }

    void locationManagerDidUpdateToLocation(location::LocationManager& manager, const location::Location& newLocation,
                                            const std::optional<location::Location>& oldLocation) override;
    void locationManagerDidFailWithError(location::LocationManager& manager, const foundation::Error& error) override;

    // ---- Version alert ------------------------------------------------------------------------
    // A stored version message other than this app's version.
    bool haveUpdateVersion() const;
    void displayVersionMessageIfAppropriate();
    // Forgets the message; a button from index 1 on also opens (and forgets) its URL.
    void alertViewClickedButtonAtIndex(ui::AlertView& alertView, int buttonIndex) override;

    // ---- Timers (tests read them) ------------------------------------------------------------
    std::shared_ptr<foundation::Timer> broadcastTimer() const { return broadcastTimer_; }
    std::shared_ptr<foundation::Timer> connStatusTimer() const { return connStatusTimer_; }

    // ---- Settings lookup --------------------------------------------------------------------
    // The first of the process environment, the user defaults and the Info.plist that has the
    // key; null when none has it. An environment value is always text.
    static foundation::Value objectForKey(std::string_view key);
    // The value when it is text.
    static std::optional<std::string> stringForKey(std::string_view key);
    // A number's (or boolean's) value; anything else (text included) is NO / 0.
    static bool boolForKey(std::string_view key);
    static float floatForKey(std::string_view key);
    static bool keyExists(std::string_view key);
    // Writers store in the user defaults and save them at once; null removes the key.
    static void setObject(const foundation::Value& value, std::string_view key);
    static void setString(const std::optional<std::string>& value, std::string_view key);
    static void setBool(bool value, std::string_view key);
    static void setFloat(float value, std::string_view key);

    // ---- SDK and device facts ----------------------------------------------------------------
    static std::string versionString() { return "2.3"; }
    static int buildNumber() { return 2; }
    static std::string version(); // "2.3.2"
    static std::string deviceSystemVersion();
    static std::string deviceSystemName();
    static std::string deviceModel();
    static std::string deviceID();
    // The kernel's "hw.machine".
    static std::string deviceHardware();
    static std::string libraryDirectory();

    // ---- Log ----------------------------------------------------------------------------------
    // One line "*MMT* <message>  (run ID <RunID in upper-case hex>)" each. log() always writes;
    // logInternal() only at level VERBOSE (or the debug code), logDebug() only at DEBUG,
    // logDebugOrInternal() at either. Outside text goes in as an argument, never as the format.
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void logInternal(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void logDebug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void logDebugOrInternal(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void logWithArgs(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    // The level from "MirabelLogLevel", else "MMLogLevel".
    static bool internalLoggingEnabled();
    static bool debugLoggingEnabled();

    // While one lives, the lines the SDK writes on its thread go to it instead of to the log (the
    // ad side routes its lines about a call an ad page made through that page's log allowance).
    // The one made last is used.
    class LogRoute {
    public:
        explicit LogRoute(std::function<void(const std::string& line)> write);
        ~LogRoute();
        LogRoute(const LogRoute&) = delete;
        LogRoute& operator=(const LogRoute&) = delete;

    private:
        friend class MirabelAnalyticsManager;
        std::function<void(const std::string& line)> write_;
        LogRoute* outer_;
    };

private:
    MirabelAnalyticsManager() = default;

    void startTracking(bool withLocationManager);
    void startTrackingWithLocationManager(const std::shared_ptr<location::LocationManager>& locationManager);
    void initializeTracking(const std::shared_ptr<location::LocationManager>& locationManager);
    // What an earlier start left running: its timers, observations and a location manager it took.
    void stopPreviousStart();
    void invalidateTimers();
    void releaseLocationManager();
    void receivedAppNotification(const foundation::Notification& notification);
    void receivedNotification(const foundation::Notification& notification);
    foundation::Dictionary userDictForNotification(const foundation::Notification& notification) const;
    // Stores the event (logging it), answering whether it was stored.
    bool insertTrackedEvent(MirabelTrackedEvent& event);

    std::shared_ptr<foundation::Timer> broadcastTimer_;
    std::shared_ptr<foundation::Timer> connStatusTimer_;
    std::shared_ptr<foundation::Timer> firstBroadcastTimer_;
    std::shared_ptr<foundation::Timer> versionAlertTimer_;
    double broadcastInterval_ = kDefaultBroadcastInterval;
    double connStatusRefreshInterval_ = 30.0;
    double locRefreshInterval_ = 60.0;
    std::optional<location::Location> currentLocation_;
    std::shared_ptr<location::LocationManager> internalLocationManager_;
    std::weak_ptr<location::LocationManagerDelegate> locationManagerDelegate_;
    bool tracking_ = false;

    // The run (one process lifetime), kept here as the manager is the process's only one.
    std::uint32_t runID_ = 0; // whole seconds since 2001 at the run's start; 0 = not started
    bool isFirstRun_ = true;
    bool useLocationTracking_ = false;
    int currentRunCount_ = 0;
    std::optional<foundation::Date> firstLaunchDate_;
    std::optional<foundation::Date> lastTermDate_;
    int internetConnectionStatus_ = 0;

    std::shared_ptr<MirabelTrackedEventDatabase> trackedEventDB_;
    std::map<std::string, foundation::Dictionary> eventKeyUserDict_;
    std::vector<MirabelTrackedEvent> eventsPendingLocation_;
    std::vector<std::string> activeImpressions_;
    bool impressionNameDisplayed_ = false;
    MirabelEvent forecastEvent_{kInventoryTrackingEventKey};
};

// The shared manager, as the rest of the library reaches it.
inline MirabelAnalyticsManager& manager() { return MirabelAnalyticsManager::sharedInstance(); }

} // namespace quillan::mirabel
