#pragma once
// The analytics SDK's public front: starting, pausing, resuming and ending sessions, logging
// events, errors and page views, what the user tells about themselves, and the process-wide
// settings (server addresses, report switches). It forwards the work to the current session.
//
// Every switched operation first reads the user default "KestrelSendUsageInfo" (absent counts
// as on); when it is off the operation only writes its "disabled" debug line. Guarded operations
// hand any exception to KestrelUtil's handler and return normally. Main thread, apart from the
// getters, which report threads read.

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

#include <memory>
#include <optional>
#include <string>

namespace quillan::location {
class Location;
class LocationManager;
} // namespace quillan::location

namespace quillan::ui {
class Responder;
class ViewController;
} // namespace quillan::ui

namespace quillan::kestrel {

class KestrelAdDelegate;
class KestrelAdView;
struct KestrelOfferContainer;

inline constexpr const char* kSendUsageInfoKey = "KestrelSendUsageInfo";
// Settings (user defaults) with the servers' initial addresses.
inline constexpr const char* kReportServerSetting = "kestrel_report_server";
inline constexpr const char* kDefaultReportServer = "http://report.kestrel.example/aap.do";
inline constexpr const char* kAdServerSetting = "kestrel_ad_server";
inline constexpr const char* kDefaultAdServer = "http://ads.kestrel.example";
inline constexpr const char* kAgentVersion = "42";

class KestrelAPI {
public:
    // ---- Sessions ----
    static void startSession(const std::string& apiKey);
    // Starts a search for a fix, then the session; answers the SDK's location manager.
    static std::shared_ptr<location::LocationManager> startSessionWithLocationServices(const std::string& apiKey);
    static void createAndSendSession();
    static void pauseSession();
    static void resumeSession();
    static void endSession();
    // Ends the background task of a pause report, when one is running.
    static void stopBackgroundTask();

    // ---- What the session records ----
    static void logEvent(const std::string& name);
    static void logEvent(const std::string& name, const foundation::Dictionary& parameters);
    static void logEvent(const std::string& name, bool timed);
    static void logEvent(const std::string& name, const foundation::Dictionary& parameters, bool timed);
    static void endTimedEvent(const std::string& name, const std::optional<foundation::Dictionary>& parameters);
    static void logError(const std::string& errorID, const std::string& message, const foundation::Exception* exception);
    static void logError(const std::string& errorID, const std::string& message, const foundation::Error* error);
    static void countPageView();
    // Counts the screens a navigation controller shows and the tabs a tab-bar controller
    // selects (the SDK keeps the counting delegate while the controller lives).
    static void countPageViews(const std::shared_ptr<ui::ViewController>& controller);
    static void setLocation(const location::Location& location);
    static void setUserID(const std::string& userID);
    static void setGender(const std::string& gender);
    static void setAge(int age);

    // ---- Settings ----
    // Refused (with an alert) once a session exists.
    static void setAppVersion(const std::string& version);
    static void setEventLoggingEnabled(bool enabled);
    static void setSessionReportsOnCloseEnabled(bool enabled);
    static void setSessionReportsOnPauseEnabled(bool enabled);
    static void setServerURL(const std::string& url);
    static void setCanvasURL(const std::string& url);
    static void setLandscapeCanvasURL(const std::string& url);
    static void setAppStoreURL(const std::string& url);
    static void setSavedResponseURL(const std::string& url);
    static void setAppRingEnabled(bool enabled);
    static void setPauseSecondsBeforeStartingNewSession(int seconds);
    static void setMaxSessionsSaved(int maximum);
    static void setShowErrorInLogEnabled(bool enabled);
    static void unlockDebugMode(const std::string& code, const std::string& apiKey);

    // ---- Ads (AppRing) ----
    // The banner of the hook on the parent (a view controller or a view): the one already there,
    // else a new one. Nothing, after an alert, while AppRing is off.
    static std::shared_ptr<KestrelAdView> getHook(const std::string& hook, int x, int y,
                                                  const std::shared_ptr<ui::Responder>& parent);
    static std::shared_ptr<KestrelAdView> getHook(const std::string& hook, int x, int y,
                                                  const std::shared_ptr<ui::Responder>& parent, bool attachToView,
                                                  const std::string& orientation, const std::string& canvasOrientation,
                                                  bool autoRefresh, bool canvasAnimated);
    static void updateHook(const std::shared_ptr<KestrelAdView>& banner);
    static void removeHook(const std::shared_ptr<KestrelAdView>& banner);
    // Opens the ad catalogue of the hook in its own window.
    static void openCatalog(const std::string& hook, const std::string& canvasOrientation, bool canvasAnimated);
    static void setAppRingDelegate(std::weak_ptr<KestrelAdDelegate> delegate);
    // Fills the container with the hook's next offer; false when there is none (or AppRing is off).
    static bool getOffer(const std::string& hook, KestrelOfferContainer* container);
    // The same, the cookies appended to the referral address as "&c_<key>=<value>", escaped.
    static bool getOffer(const std::string& hook, KestrelOfferContainer* container, const foundation::Dictionary& userCookies);

    // ---- Not switched ----
    static bool sendUsageInfo();
    static std::string getKestrelAgentVersion() { return kAgentVersion; }
    // Whether reports name the device by its identifier (else by a digest of it). Always on in
    // the application; tests turn it off.
    static bool udidEnabled();
    static void setUdidEnabledForTesting(bool enabled);
    static bool appRingEnabled();
    static std::optional<std::string> savedResponseURL();
    // The addresses set, else the servers' settings with the paths appended.
    static std::string serverURL();
    static std::string canvasURL();
    static std::string landscapeCanvasURL();
    static std::string appStoreURL();
    static std::optional<std::string> appVersion();
    static int pauseSecondsBeforeStartingNewSession();
    static std::optional<foundation::Date> pauseTime();

    // Tests: no session, observers, settings or debug mode; sends cancelled and awaited.
    static void resetForTesting();
};

} // namespace quillan::kestrel
