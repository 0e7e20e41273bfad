/*
 * Starts, pauses, resumes and ends usage sessions for an app, and hands out the ad banners,
 * catalogs and offers that go with them. Operations pass through switched, which skips them while
 * usage info is turned off, and then act on the current KestrelSession or the ad classes. What
 * must outlast one session sits in a single Settings object behind a mutex; createAndSendSession
 * replays it into each session it creates. startSession has to come first: it stores the key,
 * creates the file cache and registers the application observers that later drive pause, resume
 * and termination.
 */
#include "src/kestrel/KestrelAPI.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "src/kestrel/KestrelEvent.h"
#include "src/kestrel/KestrelFileCache.h"
#include "src/kestrel/KestrelLocation.h"
#include "src/kestrel/KestrelPageViewDelegate.h"
#include "src/kestrel/KestrelProtocolData.h"
#include "src/kestrel/KestrelSession.h"
#include "src/kestrel/KestrelUtil.h"
#include "src/kestrel/ads/KestrelAdAssignment.h"
#include "src/kestrel/ads/KestrelAdCanvas.h"
#include "src/kestrel/ads/KestrelAdParser.h"
#include "src/kestrel/ads/KestrelAdView.h"

#include <mutex>

namespace quillan::kestrel {

using foundation::Date;
using foundation::Dictionary;

namespace {

// How long termination waits for the report sends it cancelled.
constexpr double kTerminationWait = 5;

// Process-wide state, shared between the app's calls, the notification handlers and the threads
// that send reports. Access to the other fields goes through the mutex, which is not recursive: a
// thread that holds it must not call store, read or a KestrelAPI setter, since they lock it again.
struct Settings {
    std::mutex mutex;
    std::optional<std::string> serverURL, canvasURL, landscapeCanvasURL, appStoreURL, savedResponseURL;
    // In seconds; resumeSession multiplies it by 1000 to compare it with a pause length. This
    // default and the ones below are repeated in resetForTesting, so change both places together.
    int pauseSeconds = 10;
    bool reportsOnClose = true;
    bool reportsOnPause = true;
    bool eventLogging = true;
    // No "unset" state exists for the age: createAndSendSession passes it to the new session even
    // while it is still -1, whereas userID and gender are passed only once they hold a value.
    int age = -1;
    bool appRing = false;
    std::optional<std::string> appVersion, userID, gender;
    std::string apiKey;
    std::optional<Date> pauseTime;
    ui::BackgroundTaskIdentifier backgroundTask = ui::kBackgroundTaskInvalid;
    bool observing = false;
    bool udid = true;
    // The outer optional tells "never set" from "set to an empty or expired delegate". Only the
    // first is skipped when a new session's parser is given its delegate.
    std::optional<std::weak_ptr<KestrelAdDelegate>> appRingDelegate;
    // A controller holds its delegate weakly: the counting proxies live here while theirs do.
    std::vector<std::pair<std::weak_ptr<ui::ViewController>, std::shared_ptr<KestrelPageViewDelegate>>> pageViewProxies;
};

// The object is created on first use, which the language makes thread-safe for a function's
// static, and it is never deleted. The function takes no lock itself, so it may be called while
// the mutex is held.
Settings& settings() {
    static Settings* s = new Settings(); // report threads read it until the process ends
    return *s;
}

// Identifies the SDK's application observers.
const int gObserverOwner = 0;

// An empty stored string counts as missing and gives the fallback, so a blank user default cannot
// produce an empty server address.
std::string setting(const char* key, const char* fallback) {
    std::string value = foundation::UserDefaults::standardUserDefaults()->stringForKey(key);
    return value.empty() ? std::string(fallback) : value;
}

// Trailing slashes come off the base because the paths passed in start with one: "host/ads//" with
// "/getCanvas.do" gives "host/ads/getCanvas.do".
std::string adServerAddress(const char* path) {
    std::string base = setting(kAdServerSetting, kDefaultAdServer);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + path;
}

// Every switched operation: only its debug line when the switch is off; with the guard, an
// exception goes to the handler.
template <class Body> void switched(const char* disabledLine, bool guarded, Body&& body) {
    // The switch is read again on each call, so a change takes effect with the next operation.
    // Operations that call one another, such as startSession and createAndSendSession, each check
    // it for themselves. When it is off the body does not run, and results the caller declared
    // outside it keep their initial null or false.
    if (!KestrelAPI::sendUsageInfo()) {
        KESTREL_DEBUG("%s", disabledLine);
        return;
    }
    if (guarded) guardedCall(body);
    else body();
}

// For the optional fields: a plain value is wrapped, so storing even an empty string marks the
// field as set. The overload below serves the fields that are not optional.
template <class Value> void store(std::optional<Value> Settings::*field, Value value) {
    std::lock_guard lock(settings().mutex);
    settings().*field = std::move(value);
}

template <class Value> void store(Value Settings::*field, Value value) {
    std::lock_guard lock(settings().mutex);
    settings().*field = std::move(value);
}

// Returns a copy made under the lock, so the caller can go on using it while another thread stores
// a new value.
template <class Value> Value read(Value Settings::*field) {
    std::lock_guard lock(settings().mutex);
    return settings().*field;
}

void applicationWillTerminate() {
    // Reports still on their way are given up (their blocks stay saved) before the session ends.
    KestrelSession::cancelSends();
    // The order matters: sends are cancelled first so that this wait is short, and the session is
    // ended only once the wait is over or has run out.
    KestrelSession::awaitSends(kTerminationWait);
    KestrelAPI::endSession();
}

void observeApplication() {
    {
        // The flag is tested and set under one lock, so of two threads starting at once only one
        // registers. The lock is released before the notification center is called, because the
        // handlers registered below take the same mutex.
        std::lock_guard lock(settings().mutex);
        if (settings().observing) return;
        settings().observing = true;
    }
    // The three observers share the address of gObserverOwner as their owner, which lets
    // resetForTesting remove them with one call.
    auto& center = foundation::NotificationCenter::defaultCenter();
    center.addObserver(&gObserverOwner, ui::kApplicationWillTerminateNotification, nullptr,
                       [](const foundation::Notification&) { applicationWillTerminate(); });
    center.addObserver(&gObserverOwner, ui::kApplicationWillResignActiveNotification, nullptr,
                       [](const foundation::Notification&) { KestrelAPI::pauseSession(); });
    center.addObserver(&gObserverOwner, ui::kApplicationDidBecomeActiveNotification, nullptr,
                       [](const foundation::Notification&) { KestrelAPI::resumeSession(); });
}

} // namespace

// ---- Sessions ----

void KestrelAPI::startSession(const std::string& apiKey) {
    // createAndSendSession reads back the stored key and uses the file cache instance, so both
    // must be in place before it runs.
    switched("Kestrel: startSession disabled.", true, [&] {
        KESTREL_DEBUG("Kestrel: Start session with apiKey[%s]", KestrelUtil::maskedKey(apiKey).c_str());
        store(&Settings::apiKey, apiKey);
        KestrelHeartBeater::createAndStartInstance(1.0);
        KestrelFileCache::createInstanceWithApiKey(apiKey);
        createAndSendSession();
        // Once per process: a second start must not double every pause, resume and end.
        observeApplication();
        KESTREL_DEBUG("Kestrel: Finish starting session with apiKey[%s]", KestrelUtil::maskedKey(apiKey).c_str());
    });
}

std::shared_ptr<location::LocationManager> KestrelAPI::startSessionWithLocationServices(const std::string& apiKey) {
    // Stays null when the switch is off, and is assigned only after the session has been started.
    std::shared_ptr<location::LocationManager> manager;
    switched("Kestrel: startSessionWithLocationServices disabled.", true, [&] {
        KESTREL_DEBUG("Kestrel: Start session with location and apiKey[%s]", KestrelUtil::maskedKey(apiKey).c_str());
        // The location service is fetched and asked for its location before the session starts.
        // startSession goes through the switch and the guard a second time, which changes nothing
        // when the switch is on.
        auto service = KestrelLocation::sharedInstance();
        service->get();
        startSession(apiKey);
        manager = service->locationManager();
    });
    return manager;
}

// Runs for the first session and again from resumeSession after a long pause. It replaces the
// banner table, the image cache and the parser, creates the session, gives it the remembered
// settings, and only then sends.
void KestrelAPI::createAndSendSession() {
    switched("Kestrel: createAndSendSession disabled.", true, [] {
        KestrelAdAssignment::recreateInstance();
        // Relies on startSession having created the file cache, since the new image cache is built
        // on top of it.
        KestrelImageCache::recreateInstanceWithFileCache(KestrelFileCache::instance());
        KestrelAdParser::recreateOldInstance();
        // This session's reply goes to this parser, even when another session has begun (and
        // made another parser current) before the reply came.
        auto parser = KestrelAdParser::recreateInstance();
        KestrelSession::createActiveKestrelSession(read(&Settings::apiKey));
        // Settings cannot be copied whole because it contains a mutex, so the fields to replay are
        // copied one by one. A new setting that should carry over to later sessions must be added
        // both here and to the calls below.
        Settings copy;
        {
            std::lock_guard lock(settings().mutex);
            copy.reportsOnClose = settings().reportsOnClose;
            copy.reportsOnPause = settings().reportsOnPause;
            copy.eventLogging = settings().eventLogging;
            copy.age = settings().age;
            copy.userID = settings().userID;
            copy.gender = settings().gender;
            copy.appRingDelegate = settings().appRingDelegate;
        }
        // These calls come after the lock is released because each setter locks the mutex again
        // and would deadlock. They also come after createActiveKestrelSession, so that they reach
        // the new session and not the one before it. Each stores the value it was given, which
        // leaves the remembered settings as they were.
        setSessionReportsOnCloseEnabled(copy.reportsOnClose);
        setSessionReportsOnPauseEnabled(copy.reportsOnPause);
        setEventLoggingEnabled(copy.eventLogging);
        setAge(copy.age);
        if (copy.appRingDelegate) setAppRingDelegate(*copy.appRingDelegate);
        if (copy.userID) setUserID(*copy.userID);
        if (copy.gender) setGender(*copy.gender);
        // The lambdas hold the parser by shared pointer, so it stays alive until the reply has
        // been handled, even if it has been replaced as the current one by then. It learns whether
        // delivery worked before it is given the body.
        KestrelSession::performDetachedSend([parser] {
            KestrelSession::sendSessionsToServerForAppRing([parser](bool delivered, const foundation::Data* body) {
                parser->setInternetAvailable(delivered);
                parser->parseData(body);
            });
        });
    });
}

void KestrelAPI::pauseSession() {
    switched("Kestrel: pauseSession disabled.", true, [] {
        // Recorded before the session is looked up, so the length of the pause is known on resume
        // even if there was no session when it began.
        store(&Settings::pauseTime, Date::now());
        auto session = KestrelSession::currentSession();
        if (!session) return;
        session->pauseSession();
        if (auto canvas = KestrelAdCanvasViewController::getOpenCanvasController()) canvas->cancel();
        session->endSessionAndSend(false, false);
        // The session has already been paused and ended above; this setting only decides whether a
        // report is sent now. When it is off, no background task is begun either.
        if (!session->sessionReportsOnPauseEnabled()) return;
        auto& application = ui::Application::sharedApplication();
        if (ui::Device::currentDevice().isMultitaskingSupported()) {
            // Ends a task left from an earlier pause first, because storing the new identifier
            // below would overwrite the old one and leave that task with nobody to end it.
            stopBackgroundTask();
            KESTREL_DEBUG("Kestrel: start background task");
            // Asks the system for time to finish the send after the app leaves the foreground. The
            // expiration handler has to end the task, since iOS kills an app that lets one run
            // past its limit.
            auto task = application.beginBackgroundTaskWithExpirationHandler([] { stopBackgroundTask(); });
            store(&Settings::backgroundTask, task);
        }
        KestrelSession::performDetachedSend([] { KestrelSession::sendSessionsToServerForSessionPause(); });
    });
}

void KestrelAPI::stopBackgroundTask() {
    if (!ui::Device::currentDevice().isMultitaskingSupported()) return;
    ui::BackgroundTaskIdentifier task;
    {
        // Taking the identifier and marking it invalid happen under one lock, so if the expiration
        // handler and another caller arrive together, only one of them ends the task. The call to
        // the application is made after the lock is released.
        std::lock_guard lock(settings().mutex);
        task = settings().backgroundTask;
        if (task == ui::kBackgroundTaskInvalid) return;
        settings().backgroundTask = ui::kBackgroundTaskInvalid;
    }
    KESTREL_DEBUG("Kestrel: stop background task");
    ui::Application::sharedApplication().endBackgroundTask(task);
}

// Chooses between carrying on with the session and starting a new one, by how long the app was
// away.
void KestrelAPI::resumeSession() {
    switched("Kestrel: resumeSession disabled.", true, [] {
        auto pause = read(&Settings::pauseTime);
        // With no pause recorded, as when the app becomes active for the first time after launch,
        // the pause counts as 0 and the session simply resumes under the default limit.
        std::int64_t paused = pause ? KestrelProtocolData::timeIntervalFrom(*pause, Date::now()) : 0;
        // Widened before multiplying, because a large setting would overflow an int: 3,000,000
        // seconds is 3,000,000,000 milliseconds.
        std::int64_t limit = static_cast<std::int64_t>(read(&Settings::pauseSeconds)) * 1000;
        auto session = KestrelSession::currentSession();
        // A pause exactly as long as the limit still resumes. With the default of 10 the limit is
        // 10000, so 10000 continues the old session and 10001 starts a new one.
        if (paused > limit) {
            // Saved before createAndSendSession makes a new session, so that what the old one
            // recorded is kept.
            if (session) session->saveSession();
            createAndSendSession();
        } else if (session) {
            session->resumeSession();
        }
    });
}

void KestrelAPI::endSession() {
    switched("Kestrel: endSession disabled.", true, [] {
        if (auto session = KestrelSession::currentSession()) session->endSession();
    });
}

// ---- What the session records ----

void KestrelAPI::logEvent(const std::string& name) {
    // Without a current session the event is dropped, not queued; the same holds for the other
    // recording calls below. The overloads without parameters pass nullopt, which stays distinct
    // from an empty dictionary.
    switched("Kestrel: logEvent disabled.", true, [&] {
        if (auto session = KestrelSession::currentSession()) session->recordEvent(name, std::nullopt, false);
    });
}

void KestrelAPI::logEvent(const std::string& name, const Dictionary& parameters) {
    switched("Kestrel: logEvent:withParameters disabled.", true, [&] {
        if (auto session = KestrelSession::currentSession()) session->recordEvent(name, parameters, false);
    });
}

void KestrelAPI::logEvent(const std::string& name, bool timed) {
    switched("Kestrel: logEvent:timed disabled.", true, [&] {
        if (auto session = KestrelSession::currentSession()) session->recordEvent(name, std::nullopt, timed);
    });
}

void KestrelAPI::logEvent(const std::string& name, const Dictionary& parameters, bool timed) {
    switched("Kestrel: logEvent:withParameters:timed disabled.", true, [&] {
        if (auto session = KestrelSession::currentSession()) session->recordEvent(name, parameters, timed);
    });
}

void KestrelAPI::endTimedEvent(const std::string& name, const std::optional<Dictionary>& parameters) {
    // Matched by name alone: no handle is returned when a timed event is logged, so the caller
    // must pass the same name here.
    switched("Kestrel: endTimedEvent disabled.", true, [&] {
        if (auto session = KestrelSession::currentSession()) session->endTimedEvent(name, parameters);
    });
}

void KestrelAPI::logError(const std::string& errorID, const std::string& message, const foundation::Exception* exception) {
    switched("Kestrel: logError:message:exception disabled.", true, [&] {
        if (auto session = KestrelSession::currentSession()) session->recordError(errorID, message, exception);
    });
}

// A bare nullptr as the last argument fits this overload and the exception one equally well, so
// the pointer's type has to make the choice.
void KestrelAPI::logError(const std::string& errorID, const std::string& message, const foundation::Error* error) {
    switched("Kestrel: logError:message:error disabled.", true, [&] {
        if (auto session = KestrelSession::currentSession()) session->recordError(errorID, message, error);
    });
}

void KestrelAPI::countPageView() {
    switched("Kestrel: countPageView disabled.", true, [] {
        if (auto session = KestrelSession::currentSession()) session->maybeIncrementPageView();
    });
}

void KestrelAPI::countPageViews(const std::shared_ptr<ui::ViewController>& controller) {
    switched("Kestrel: countPageViews disabled.", true, [&] {
        // Made before the lock is taken; a null result means there is nothing to keep, and the
        // list is left alone.
        auto proxy = KestrelPageViewDelegate::createDelegateOnTarget(controller);
        if (!proxy) return;
        std::lock_guard lock(settings().mutex);
        auto& proxies = settings().pageViewProxies;
        // Entries whose controller is gone are swept out only when another is added, so the list
        // stays bounded by the live controllers plus those that went since the last call. The
        // sweep runs under the lock, so releasing a proxy must not call back into the settings.
        std::erase_if(proxies, [](const auto& entry) { return entry.first.expired(); });
        proxies.emplace_back(controller, std::move(proxy));
    });
}

// Unlike the user ID, gender and age, the location is not remembered: it applies to the current
// session only and must be set again after a new one begins.
void KestrelAPI::setLocation(const location::Location& location) {
    switched("Kestrel: setLocation disabled.", true, [&] {
        if (auto session = KestrelSession::currentSession()) session->setLocation(location);
    });
}

// May be called before startSession: the value is stored either way, and createAndSendSession
// applies it to the sessions that follow. setGender, setAge and the reporting setters work the
// same way.
void KestrelAPI::setUserID(const std::string& userID) {
    switched("Kestrel: setUserID disabled.", true, [&] {
        if (auto session = KestrelSession::currentSession()) session->setUserID(userID);
        store(&Settings::userID, userID);
        KESTREL_DEBUG("Kestrel: setUserID[%s]", userID.c_str());
    });
}

void KestrelAPI::setGender(const std::string& gender) {
    switched("Kestrel: setGender disabled.", true, [&] {
        if (auto session = KestrelSession::currentSession()) session->setGender(gender);
        store(&Settings::gender, gender);
        KESTREL_DEBUG("Kestrel: setGender[%s]", gender.c_str());
    });
}

void KestrelAPI::setAge(int age) {
    switched("Kestrel: setAge disabled.", true, [&] {
        store(&Settings::age, age);
        if (auto session = KestrelSession::currentSession()) session->setAge(age);
    });
}

// ---- Settings ----

void KestrelAPI::setAppVersion(const std::string& version) {
    // Once a session exists the call only shows an alert, and the stored version stays as it was.
    switched("Kestrel: setAppVersion disabled.", true, [&] {
        if (KestrelSession::currentSession()) {
            ui::AlertView::create("", "KestrelAPI: Please call setAppVersion before startSession.", {}, "Cancel")->show();
            return;
        }
        store(&Settings::appVersion, version);
        KESTREL_DEBUG("Kestrel: setAppVersion[%s]", version.c_str());
    });
}

void KestrelAPI::setEventLoggingEnabled(bool enabled) {
    switched("Kestrel: setEventLoggingEnabled disabled.", true, [&] {
        store(&Settings::eventLogging, enabled);
        if (auto session = KestrelSession::currentSession()) session->setEventLoggingEnabled(enabled);
    });
}

void KestrelAPI::setSessionReportsOnCloseEnabled(bool enabled) {
    switched("Kestrel: setSessionReportsOnCloseEnabled disabled.", true, [&] {
        store(&Settings::reportsOnClose, enabled);
        if (auto session = KestrelSession::currentSession()) session->setSessionReportsOnCloseEnabled(enabled);
    });
}

void KestrelAPI::setSessionReportsOnPauseEnabled(bool enabled) {
    switched("Kestrel: setSessionReportsOnPauseEnabled disabled.", true, [&] {
        store(&Settings::reportsOnPause, enabled);
        if (auto session = KestrelSession::currentSession()) session->setSessionReportsOnPauseEnabled(enabled);
    });
}

// Overrides the user default and the built-in address for serverURL(). The value is not checked,
// so an empty string is used as given and does not bring the default back. The canvas and app
// store setters follow the same rule.
void KestrelAPI::setServerURL(const std::string& url) {
    switched("Kestrel: setServerURL disabled.", true, [&] { store(&Settings::serverURL, url); });
}

void KestrelAPI::setCanvasURL(const std::string& url) {
    switched("Kestrel: setCanvasURL disabled.", true, [&] { store(&Settings::canvasURL, url); });
}

void KestrelAPI::setLandscapeCanvasURL(const std::string& url) {
    switched("Kestrel: setLandscapeCanvasURL disabled.", true, [&] { store(&Settings::landscapeCanvasURL, url); });
}

void KestrelAPI::setAppStoreURL(const std::string& url) {
    switched("Kestrel: setAppStoreURL disabled.", true, [&] { store(&Settings::appStoreURL, url); });
}

void KestrelAPI::setSavedResponseURL(const std::string& url) {
    switched("Kestrel: setSavedResponseURL disabled.", true, [&] { store(&Settings::savedResponseURL, url); });
}

void KestrelAPI::setAppRingEnabled(bool enabled) {
    switched("Kestrel: setAppRingEnabled disabled.", false, [&] { store(&Settings::appRing, enabled); });
}

// Takes effect at the next resume. A negative value makes the limit negative, so even a pause of 0
// exceeds it and resuming starts a new session.
void KestrelAPI::setPauseSecondsBeforeStartingNewSession(int seconds) {
    switched("Kestrel: setPauseSecondsBeforeStartingNewSession disabled.", false,
             [&] { store(&Settings::pauseSeconds, seconds); });
}

void KestrelAPI::setMaxSessionsSaved(int maximum) {
    switched("Kestrel: setMaxSessionsSaved disabled.", false, [&] { KestrelSession::setMaxSessions(maximum); });
}

void KestrelAPI::setShowErrorInLogEnabled(bool enabled) {
    switched("Kestrel: setShowErrorInLogEnabled disabled.", false,
             [&] { KestrelUtil::setShowErrorInLogEnabled(enabled); });
}

// Does not pass through switched, so it works while usage info is turned off.
void KestrelAPI::unlockDebugMode(const std::string& code, const std::string& apiKey) {
    KestrelUtil::unlockDebugMode(code, apiKey);
}

// ---- Ads (AppRing) ----

std::shared_ptr<KestrelAdView> KestrelAPI::getHook(const std::string& hook, int x, int y,
                                                   const std::shared_ptr<ui::Responder>& parent) {
    // Shorthand for an attached portrait banner with an animated portrait canvas and no automatic
    // refresh. Null when the switch or AppRing is off.
    std::shared_ptr<KestrelAdView> banner;
    switched("Kestrel: getHook:xLoc:yLoc:view disabled.", true,
             [&] { banner = getHook(hook, x, y, parent, true, "portrait", "portrait", false, true); });
    return banner;
}

std::shared_ptr<KestrelAdView> KestrelAPI::getHook(const std::string& hook, int x, int y,
                                                   const std::shared_ptr<ui::Responder>& parent, bool attachToView,
                                                   const std::string& orientation, const std::string& canvasOrientation,
                                                   bool autoRefresh, bool canvasAnimated) {
    std::shared_ptr<KestrelAdView> banner;
    switched("Kestrel: getHook:xLoc:yLoc:view:attachToView:orientation:canvasOrientation:autoRefresh disabled.", true, [&] {
        if (!appRingEnabled()) {
            ui::AlertView::create("",
                                  "KestrelAPI: AppRing is disabled. Please enable AppRing from Kestrel SDK before using "
                                  "AppRing banners.",
                                  {}, "Cancel")
                ->show();
            return;
        }
        // Keyed as the banner keys itself, so removeHook finds the banner again.
        auto parentName = KestrelAdView::parentNameOf(parent);
        auto table = KestrelAdAssignment::createInstance();
        // One banner exists per hook and parent name. A second request returns the first banner
        // unchanged, so the position, orientation and refresh arguments of this call are ignored
        // until removeHook releases it.
        if ((banner = table->assignedBanner(hook, parentName))) return;
        auto ad = KestrelAdParser::fastAdWithHook(hook, parentName);
        banner = KestrelAdView::initWithAd(ad, hook, x, y, parent, attachToView, orientation, canvasOrientation, autoRefresh);
        // A banner takes the delegate the parser holds at this moment, so set the AppRing delegate
        // before asking for banners.
        banner->setAdDelegate(KestrelAdParser::instance()->adDelegate());
        banner->setCanvasAnimated(canvasAnimated);
        table->assignBanner(banner, hook, parentName);
    });
    return banner;
}

void KestrelAPI::updateHook(const std::shared_ptr<KestrelAdView>& banner) {
    switched("Kestrel: updateHook disabled.", true, [&] {
        if (banner) banner->refreshWithAd();
    });
}

void KestrelAPI::removeHook(const std::shared_ptr<KestrelAdView>& banner) {
    switched("Kestrel: removeHook disabled.", true, [&] {
        if (!banner) return;
        // Uses instance() and not createInstance(), so removing a banner does not create a table
        // when there is none to remove it from.
        if (auto table = KestrelAdAssignment::instance()) table->unassignBanner(banner->hook(), banner->parentName());
    });
}

void KestrelAPI::openCatalog(const std::string& hook, const std::string& canvasOrientation, bool canvasAnimated) {
    switched("Kestrel: openCatalog:canvasOrientation disabled.", true, [&] {
        auto ad = KestrelAdParser::fastAdWithHook(hook, std::nullopt);
        // Created before the ad is checked, so an impression is made for the hook even when no ad
        // is found and no canvas opens.
        auto impression = KestrelAdImpression::create(hook, kAdFormatCatalog);
        if (!ad) return;
        impression->updateWithAd(ad);
        std::string url = KestrelAdView::webUrlForCanvas(true, hook, ad, impression, canvasOrientation);
        KESTREL_DEBUG("Kestrel: Click url[%s]", url.c_str());
        auto canvas = KestrelAdCanvasViewController::create(url, impression, ad, KestrelAdParser::instance()->adDelegate(),
                                                            canvasOrientation, canvasAnimated);
        canvas->createCanvasWindow();
    });
}

void KestrelAPI::setAppRingDelegate(std::weak_ptr<KestrelAdDelegate> delegate) {
    switched("Kestrel: setAppRingDelegate disabled.", true, [&] {
        // Given to the current parser at once, and stored below because createAndSendSession
        // replaces the parser for each new session. Only a weak reference is kept, so the app must
        // keep the delegate alive.
        KestrelAdParser::instance()->setAdDelegate(delegate);
        std::lock_guard lock(settings().mutex);
        settings().appRingDelegate = std::move(delegate);
    });
}

bool KestrelAPI::getOffer(const std::string& hook, KestrelOfferContainer* container) {
    bool valid = false;
    switched("Kestrel: getOffer:withKestrelOfferContainer: is disabled.", false, [&] {
        // False is returned with the container untouched when AppRing is off, and a null container
        // is refused here before it can reach the parser.
        if (appRingEnabled() && container) {
            auto impression = KestrelAdImpression::create(hook, kAdFormatOffer);
            KESTREL_DEBUG("Kestrel: getOffer:withKestrelOfferContainer: getting fastOfferWithHook.");
            valid = KestrelAdParser::fastOfferWithHook(hook, impression, container);
        }
        KESTREL_DEBUG("Kestrel: getOffer:withKestrelOfferContainer: offerValid is %d.", valid ? 1 : 0);
    });
    return valid;
}

bool KestrelAPI::getOffer(const std::string& hook, KestrelOfferContainer* container, const Dictionary& userCookies) {
    // The switch is checked inside this call: when it is off the result is false and no cookies
    // are added.
    bool valid = getOffer(hook, container);
    if (valid && container && !userCookies.empty()) {
        // Each pair starts with "&", so it continues a query string already in referralUrl. An
        // entry "plan" with the value "gold" adds "&c_plan=gold".
        for (const auto& [key, value] : userCookies)
            container->referralUrl += "&c_" + escapedQueryValue(key) + "=" + escapedQueryValue(describeValue(value));
        KESTREL_DEBUG("Kestrel: getOfferFromAdBlock:withKestrelOfferContainer:withCookies: kestrelOffer.referralUrl %s",
                      container->referralUrl.c_str());
    }
    return valid;
}

// ---- Not switched ----

bool KestrelAPI::sendUsageInfo() {
    // Reporting is on unless it has been turned off: a missing value counts as on, and only a
    // stored value that reads as false disables the operations.
    foundation::Value value = foundation::UserDefaults::standardUserDefaults()->objectForKey(kSendUsageInfoKey);
    if (value.isNull() || value.boolValue()) {
        KESTREL_DEBUG("Kestrel: sendUsageInfo: KestrelSendUsageInfo is NULL or ON");
        return true;
    }
    KESTREL_DEBUG("Kestrel: sendUsageInfo: KestrelSendUsageInfo is OFF");
    return false;
}

bool KestrelAPI::udidEnabled() { return read(&Settings::udid); }

void KestrelAPI::setUdidEnabledForTesting(bool enabled) { store(&Settings::udid, enabled); }

bool KestrelAPI::appRingEnabled() { return read(&Settings::appRing); }

std::optional<std::string> KestrelAPI::savedResponseURL() { return read(&Settings::savedResponseURL); }

// An address set in code wins, then the user default, then the built-in one. It is worked out on
// each call, so a changed default is picked up without a restart.
std::string KestrelAPI::serverURL() {
    if (auto url = read(&Settings::serverURL)) return *url;
    return setting(kReportServerSetting, kDefaultReportServer);
}

// The override is a complete address and is returned as it stands; the path is appended only to
// the ad server's base. landscapeCanvasURL and appStoreURL do the same with their own paths.
std::string KestrelAPI::canvasURL() {
    if (auto url = read(&Settings::canvasURL)) return *url;
    return adServerAddress("/getCanvas.do");
}

std::string KestrelAPI::landscapeCanvasURL() {
    if (auto url = read(&Settings::landscapeCanvasURL)) return *url;
    return adServerAddress("/getCanvasLandscape.do");
}

std::string KestrelAPI::appStoreURL() {
    if (auto url = read(&Settings::appStoreURL)) return *url;
    return adServerAddress("/getIPhoneApp.do");
}

std::optional<std::string> KestrelAPI::appVersion() { return read(&Settings::appVersion); }

int KestrelAPI::pauseSecondsBeforeStartingNewSession() { return read(&Settings::pauseSeconds); }

std::optional<Date> KestrelAPI::pauseTime() { return read(&Settings::pauseTime); }

void KestrelAPI::resetForTesting() {
    // Removed first, so that a notification posted during the reset no longer pauses or resumes a
    // session.
    foundation::NotificationCenter::defaultCenter().removeObserver(&gObserverOwner);
    KestrelSession::resetForTesting();
    ui::BackgroundTaskIdentifier task;
    {
        std::lock_guard lock(settings().mutex);
        // Remembered before the field is cleared, so the task can be ended further down, once the
        // lock is released.
        task = settings().backgroundTask;
        auto& s = settings();
        s.serverURL.reset();
        s.canvasURL.reset();
        s.landscapeCanvasURL.reset();
        s.appStoreURL.reset();
        s.savedResponseURL.reset();
        s.pauseSeconds = 10;
        s.reportsOnClose = true;
        s.reportsOnPause = true;
        s.eventLogging = true;
        s.age = -1;
        s.appRing = false;
        s.appVersion.reset();
        s.userID.reset();
        s.gender.reset();
        s.apiKey.clear();
        s.pauseTime.reset();
        s.backgroundTask = ui::kBackgroundTaskInvalid;
        // Goes with the removal of the observers above: if it stayed true, the next startSession
        // would register none.
        s.observing = false;
        s.udid = true;
        s.pageViewProxies.clear();
        s.appRingDelegate.reset();
    }
    KestrelAdCanvasViewController::resetForTesting();
    KestrelAdAssignment::resetForTesting();
    KestrelAdParser::resetForTesting();
    KestrelHeartBeater::resetForTesting();
    KestrelAdProperties::resetForTesting();
    if (task != ui::kBackgroundTaskInvalid) ui::Application::sharedApplication().endBackgroundTask(task);
    KestrelFileCache::resetForTesting();
    KestrelImageCache::resetForTesting();
    KestrelUtil::resetForTesting();
    KestrelLocation::resetForTesting();
}

} // namespace quillan::kestrel
