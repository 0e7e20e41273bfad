/*
 * Keeps the process-wide application, device and screen state in shared objects and plays the
 * platform's part towards the program. A lifecycle call first stores the new state, then tells the
 * delegate, then posts the matching notification, so observers run after the delegate. Mutable
 * fields are read and written under the object's own mutex, which is released before delegates,
 * observers and caller-supplied handlers run, because those commonly call back into the same
 * object. Touch events are passed on to the windows they fall in, and background tasks are tracked
 * until they are ended or expired. Device values come from settable overrides first and from the
 * hardware or a stored file otherwise.
 */
#include "platform/ui/Application.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/SystemInfo.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Window.h"

#include <algorithm>
#include <cstdlib>
#include <random>

namespace quillan::ui {

using foundation::NotificationCenter;

// launch() calls only this form with options. A delegate that overrides just
// applicationDidFinishLaunching is still reached through it, while one that overrides this form
// must call the plain one itself if it wants both.
bool ApplicationDelegate::applicationDidFinishLaunchingWithOptions(Application& app, const foundation::Dictionary&) {
    applicationDidFinishLaunching(app);
    return true;
}

Application& Application::sharedApplication() {
    static Application* app = new Application(); // lives for the run, never destroyed
    return *app;
}

// Returns a shared copy, so a caller can use the delegate without holding the lock, and the
// delegate stays alive through the call even if setDelegate replaces it meanwhile.
std::shared_ptr<ApplicationDelegate> Application::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

void Application::setDelegate(std::shared_ptr<ApplicationDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void Application::post(const char* name, foundation::Dictionary userInfo) {
    NotificationCenter::defaultCenter().post(name, this, std::move(userInfo));
}

// The delegate runs before the notification is posted, so observers it registers while launching
// still receive it. The state turns Active only in the last step, after both have finished, and
// the delegate's return value has no effect on the sequence.
void Application::launch(const foundation::Dictionary& options) {
    if (auto d = delegate()) d->applicationDidFinishLaunchingWithOptions(*this, options);
    post(kApplicationDidFinishLaunchingNotification, options);
    becomeActive();
}

void Application::becomeActive() {
    {
        // The inner scope frees the mutex before the delegate is called. A delegate that asks for
        // applicationState() takes the same mutex, and it already sees the new state. The other
        // state changes follow the same pattern.
        std::lock_guard lock(mutex_);
        state_ = ApplicationState::Active;
    }
    if (auto d = delegate()) d->applicationDidBecomeActive(*this);
    post(kApplicationDidBecomeActiveNotification);
}

void Application::resignActive() {
    {
        std::lock_guard lock(mutex_);
        state_ = ApplicationState::Inactive;
    }
    if (auto d = delegate()) d->applicationWillResignActive(*this);
    post(kApplicationWillResignActiveNotification);
}

void Application::enterBackground() {
    // An active application passes through Inactive first, so the delegate hears of resigning
    // active and then of entering the background. From Inactive the first step is skipped and only
    // the second is told.
    if (applicationState() == ApplicationState::Active) resignActive();
    {
        std::lock_guard lock(mutex_);
        state_ = ApplicationState::Background;
    }
    if (auto d = delegate()) d->applicationDidEnterBackground(*this);
    post(kApplicationDidEnterBackgroundNotification);
}

void Application::enterForeground() {
    {
        std::lock_guard lock(mutex_);
        // Coming back takes two steps, Inactive and then Active. During
        // applicationWillEnterForeground the state therefore reads Inactive, and becomeActive()
        // sends the second pair of messages.
        state_ = ApplicationState::Inactive;
    }
    if (auto d = delegate()) d->applicationWillEnterForeground(*this);
    post(kApplicationWillEnterForegroundNotification);
    becomeActive();
}

// Only tells the delegate and observers; it neither ends the process nor changes the stored state.
void Application::terminate() {
    if (auto d = delegate()) d->applicationWillTerminate(*this);
    post(kApplicationWillTerminateNotification);
}

void Application::receiveMemoryWarning() {
    if (auto d = delegate()) d->applicationDidReceiveMemoryWarning(*this);
    post(kApplicationDidReceiveMemoryWarningNotification);
}

// Goes to the delegate alone: no notification is posted, and without a delegate the payload is
// dropped.
void Application::receiveRemoteNotification(const foundation::Dictionary& payload) {
    if (auto d = delegate()) d->applicationDidReceiveRemoteNotification(*this, payload);
}

ApplicationState Application::applicationState() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Opens nothing: it records the address for openedURLs() and answers whether it could be opened.
// Addresses that cannot be opened are recorded too.
bool Application::openURL(const std::string& url) {
    {
        std::lock_guard lock(mutex_);
        opened_.push_back(url);
        std::size_t bytes = 0, keep = 0;
        // Walks from the newest address back, counting how many fit both limits. The test on keep
        // > 0 retains the newest even when it alone exceeds the byte limit. With a byte limit of
        // 25 and sizes 20 (older) and 10 (newest), the sum goes 10, then 30, and the loop stops
        // with keep at 1.
        for (auto it = opened_.rbegin(); it != opened_.rend(); ++it, ++keep) {
            bytes += it->size();
            if (keep > 0 && (keep >= kMaximumOpenedURLs || bytes > kMaximumOpenedBytes)) break;
        }
        // Erases from the front, where the oldest addresses are, leaving the last keep entries in
        // their order.
        if (keep < opened_.size()) opened_.erase(opened_.begin(), opened_.end() - static_cast<std::ptrdiff_t>(keep));
    }
    QLOG(this, "openURL %s", url.c_str());
    return canOpenURL(url);
}

bool Application::canOpenURL(const std::string& url) const {
    std::function<bool(const std::string&)> handler;
    {
        std::lock_guard lock(mutex_);
        // The handler is copied so that it can run without the lock; it may then call back into
        // the application, or be replaced while it runs.
        handler = canOpen_;
    }
    // A handler that is set decides alone, and the built-in scheme list is not consulted.
    if (handler) return handler(url);
    auto colon = url.find(':');
    if (colon == std::string::npos) return false;
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    static const char* known[] = {"http", "https", "mailto", "tel", "sms", "itms", "itms-apps"};
    return std::any_of(std::begin(known), std::end(known), [&](const char* k) { return scheme == k; });
}

std::vector<std::string> Application::openedURLs() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

// An empty handler brings back the built-in scheme list.
void Application::setCanOpenURLHandler(std::function<bool(const std::string&)> handler) {
    std::lock_guard lock(mutex_);
    canOpen_ = std::move(handler);
}

bool Application::isNetworkActivityIndicatorVisible() const {
    std::lock_guard lock(mutex_);
    return networkActivity_;
}

void Application::setNetworkActivityIndicatorVisible(bool visible) {
    std::lock_guard lock(mutex_);
    // Counts changes from off to on, not calls: true, true, false, true adds 2.
    if (visible && !networkActivity_) ++networkActivityOnCount_;
    networkActivity_ = visible;
}

int Application::networkActivityIndicatorOnCount() const {
    std::lock_guard lock(mutex_);
    return networkActivityOnCount_;
}

bool Application::isStatusBarHidden() const {
    std::lock_guard lock(mutex_);
    return statusBarHidden_;
}

void Application::setStatusBarHidden(bool hidden, bool) {
    std::lock_guard lock(mutex_);
    statusBarHidden_ = hidden;
}

int Application::statusBarOrientation() const {
    std::lock_guard lock(mutex_);
    return statusBarOrientation_;
}

void Application::setStatusBarOrientation(int orientation, bool) {
    {
        std::lock_guard lock(mutex_);
        // Setting the orientation already in place posts nothing. The notification goes out after
        // the lock is released, so an observer can read statusBarOrientation() or
        // statusBarFrame().
        if (statusBarOrientation_ == orientation) return;
        statusBarOrientation_ = orientation;
    }
    post(kApplicationDidChangeStatusBarOrientationNotification);
}

StatusBarStyle Application::statusBarStyle() const {
    std::lock_guard lock(mutex_);
    return statusBarStyle_;
}

void Application::setStatusBarStyle(StatusBarStyle style, bool) {
    std::lock_guard lock(mutex_);
    statusBarStyle_ = style;
}

// An empty rectangle while the bar is hidden. Otherwise the bar is 20 high and as wide as the
// screen's upper edge in the current orientation: a 320 × 480 screen gives a width of 320 in
// portrait and 480 in landscape.
Rect Application::statusBarFrame() const {
    std::lock_guard lock(mutex_);
    // Reads the field directly, since isStatusBarHidden() would take the mutex already held here.
    if (statusBarHidden_) return Rect();
    Rect screen = Screen::mainScreen().bounds();
    double width = isLandscape(statusBarOrientation_) ? screen.height() : screen.width();
    return Rect(0, 0, width, 20);
}

bool Application::isIdleTimerDisabled() const {
    std::lock_guard lock(mutex_);
    return idleTimerDisabled_;
}

void Application::setIdleTimerDisabled(bool disabled) {
    std::lock_guard lock(mutex_);
    idleTimerDisabled_ = disabled;
}

long Application::applicationIconBadgeNumber() const {
    std::lock_guard lock(mutex_);
    return badge_;
}

void Application::setApplicationIconBadgeNumber(long number) {
    std::lock_guard lock(mutex_);
    badge_ = number;
}

// Records the types and counts the call, even when the types are unchanged. The answer does not
// follow by itself: it reaches the delegate through completeRemoteNotificationRegistration or
// failRemoteNotificationRegistration.
void Application::registerForRemoteNotificationTypes(unsigned types) {
    std::lock_guard lock(mutex_);
    remoteTypes_ = types;
    ++registrations_;
}

unsigned Application::enabledRemoteNotificationTypes() const {
    std::lock_guard lock(mutex_);
    return remoteTypes_;
}

int Application::remoteNotificationRegistrationCount() const {
    std::lock_guard lock(mutex_);
    return registrations_;
}

void Application::completeRemoteNotificationRegistration(const foundation::Data& token) {
    if (auto d = delegate()) d->applicationDidRegisterForRemoteNotificationsWithDeviceToken(*this, token);
}

void Application::failRemoteNotificationRegistration(const foundation::Error& error) {
    if (auto d = delegate()) d->applicationDidFailToRegisterForRemoteNotificationsWithError(*this, error);
}

// The application holds its windows weakly, so this list leaves out those already destroyed. The
// returned pointers keep the rest alive while the caller uses them.
std::vector<std::shared_ptr<Window>> Application::windows() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Window>> out;
    for (auto& w : windows_)
        if (auto s = w.lock()) out.push_back(s);
    return out;
}

std::shared_ptr<Window> Application::keyWindow() const {
    std::lock_guard lock(mutex_);
    return keyWindow_.lock();
}

// Windows stay in the order in which they first became visible; showing a listed window again does
// not move it.
void Application::windowBecameVisible(const std::shared_ptr<Window>& window) {
    std::lock_guard lock(mutex_);
    for (auto& w : windows_)
        if (w.lock() == window) return;
    windows_.push_back(window);
}

void Application::windowBecameKey(const std::shared_ptr<Window>& window) {
    std::lock_guard lock(mutex_);
    keyWindow_ = window;
}

// Takes a raw pointer because a window being destroyed can no longer be reached through its weak
// reference. Such entries count as expired and are removed along with the named one. keyWindow_
// needs no change for a destroyed window, as its weak reference then gives null.
void Application::windowGone(const Window* window) {
    std::lock_guard lock(mutex_);
    windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                  [&](const std::weak_ptr<Window>& w) {
                                      auto s = w.lock();
                                      return !s || s.get() == window;
                                  }),
                   windows_.end());
}

void Application::sendEvent(const Event& event) {
    // The ignore count is checked once, before delivery. A window that begins ignoring events
    // while handling this one does not stop it from reaching the remaining windows.
    if (isIgnoringInteractionEvents()) return;
    // Each window gets the whole event once, however many touches it has: with two touches in one
    // window and one in another, there are two deliveries. The pointers kept here serve only for
    // comparison, and touches without a window are skipped.
    std::vector<Window*> done;
    for (auto& t : event.allTouches()) {
        auto w = t->window();
        if (!w || std::find(done.begin(), done.end(), w.get()) != done.end()) continue;
        done.push_back(w.get());
        w->sendEvent(event);
    }
}

void Application::beginIgnoringInteractionEvents() {
    std::lock_guard lock(mutex_);
    ++ignoringInteractionEvents_;
}

void Application::endIgnoringInteractionEvents() {
    std::lock_guard lock(mutex_);
    // Calls nest, so two begins need two ends before events flow again. A surplus end is ignored
    // and cannot cancel a later begin.
    if (ignoringInteractionEvents_ > 0) --ignoringInteractionEvents_;
}

bool Application::isIgnoringInteractionEvents() const { return ignoringInteractionEventsCount() > 0; }

int Application::ignoringInteractionEventsCount() const {
    std::lock_guard lock(mutex_);
    return ignoringInteractionEvents_;
}

BackgroundTaskIdentifier Application::beginBackgroundTaskWithExpirationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    BackgroundTaskIdentifier identifier = nextBackgroundTask_++;
    // When the counter arrives at the invalid identifier it moves on to 1, so that value is not
    // handed out as a running task.
    if (nextBackgroundTask_ == kBackgroundTaskInvalid) nextBackgroundTask_ = 1;
    backgroundTasks_.push_back(BackgroundTask{identifier, std::move(handler)});
    ++backgroundTasksBegun_;
    return identifier;
}

// An unknown or already ended identifier does nothing, so ending a task twice is harmless.
void Application::endBackgroundTask(BackgroundTaskIdentifier identifier) {
    std::function<void()> handler; // released outside the lock: it may own objects that end tasks
    std::lock_guard lock(mutex_);
    auto it = std::find_if(backgroundTasks_.begin(), backgroundTasks_.end(),
                           [&](const BackgroundTask& task) { return task.identifier == identifier; });
    if (it == backgroundTasks_.end()) return;
    // Moved out before the erase, which would otherwise destroy the handler while the mutex is
    // held. Being declared before the lock, the local is destroyed after the unlocking.
    handler = std::move(it->expirationHandler);
    backgroundTasks_.erase(it);
}

std::vector<BackgroundTaskIdentifier> Application::backgroundTasks() const {
    std::lock_guard lock(mutex_);
    std::vector<BackgroundTaskIdentifier> out;
    for (const auto& task : backgroundTasks_) out.push_back(task.identifier);
    return out;
}

int Application::backgroundTasksBegun() const {
    std::lock_guard lock(mutex_);
    return backgroundTasksBegun_;
}

// Works in three stages: copy the tasks, run their handlers, then drop and log those still open.
// If the handler of task 1 ends it, while that of task 2 begins task 3 and does not end its own,
// then task 2 is removed and logged and task 3 stays.
void Application::expireBackgroundTasks() {
    std::vector<BackgroundTask> expiring;
    {
        std::lock_guard lock(mutex_);
        // A copy, because handlers usually call endBackgroundTask, which takes the mutex and
        // erases from the list. The copy also keeps a handler alive when it ends its own task.
        expiring = backgroundTasks_;
    }
    for (const auto& task : expiring)
        if (task.expirationHandler) task.expirationHandler();
    std::vector<BackgroundTask> left;
    {
        std::lock_guard lock(mutex_);
        // Goes by the copied identifiers rather than clearing the list, so tasks begun by the
        // handlers survive.
        for (const auto& task : expiring) {
            auto it = std::find_if(backgroundTasks_.begin(), backgroundTasks_.end(),
                                   [&](const BackgroundTask& t) { return t.identifier == task.identifier; });
            if (it == backgroundTasks_.end()) continue;
            // Moved to a list outside this scope so that the handlers are released after the
            // mutex.
            left.push_back(std::move(*it));
            backgroundTasks_.erase(it);
        }
    }
    for (const auto& task : left)
        QLOG(this, "background task %lu was not ended before its time ran out", task.identifier);
}

// Visible windows come first, then alerts, then action sheets. windows() returns a copy, so the
// application's mutex is not held while the trees are written.
std::string Application::treeText() const {
    std::string out;
    for (auto& w : windows())
        if (!w->isHidden()) out += w->treeText();
    for (auto& a : AlertView::visibleAlerts()) out += a->treeText();
    for (auto& s : ActionSheet::visibleSheets()) out += s->treeText();
    return out;
}

// nextBackgroundTask_ keeps its value, so an identifier kept from before the reset does not match
// the first tasks begun after it. The delegate is dropped without being told, and no notification
// is posted.
void Application::reset() {
    std::lock_guard lock(mutex_);
    delegate_.reset();
    state_ = ApplicationState::Inactive;
    opened_.clear();
    canOpen_ = nullptr;
    networkActivity_ = false;
    networkActivityOnCount_ = 0;
    statusBarHidden_ = false;
    statusBarOrientation_ = kInterfaceOrientationPortrait;
    statusBarStyle_ = StatusBarStyle::Default;
    idleTimerDisabled_ = false;
    badge_ = 0;
    remoteTypes_ = 0;
    registrations_ = 0;
    ignoringInteractionEvents_ = 0;
    windows_.clear();
    keyWindow_.reset();
    backgroundTasks_.clear();
    backgroundTasksBegun_ = 0;
}

// ---- Device ----

std::string sandboxHome() { return foundation::homeDirectory(); }

Device& Device::currentDevice() {
    static Device* device = new Device();
    return *device;
}

std::string Device::model() const {
    std::lock_guard lock(mutex_);
    return model_;
}
std::string Device::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}
std::string Device::systemName() const {
    std::lock_guard lock(mutex_);
    return systemName_;
}
std::string Device::systemVersion() const {
    std::lock_guard lock(mutex_);
    return systemVersion_;
}
int Device::userInterfaceIdiom() const {
    std::lock_guard lock(mutex_);
    return idiom_;
}
int Device::orientation() const {
    std::lock_guard lock(mutex_);
    return orientation_;
}
// Begin and end calls are counted, so notifications stay on until each begin has its end; surplus
// ends are ignored.
bool Device::isGeneratingDeviceOrientationNotifications() const {
    std::lock_guard lock(mutex_);
    return orientationNotifications_ > 0;
}
void Device::beginGeneratingDeviceOrientationNotifications() {
    std::lock_guard lock(mutex_);
    ++orientationNotifications_;
}
void Device::endGeneratingDeviceOrientationNotifications() {
    std::lock_guard lock(mutex_);
    if (orientationNotifications_ > 0) --orientationNotifications_;
}

namespace {
// Exactly 40 lowercase hexadecimal digits; uppercase letters are refused.
bool isIdentifier(const std::string& s) {
    return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}
} // namespace

// Looks in memory, then in the stored file, and only then makes a new identifier. The mutex is
// held throughout, so two threads asking for the first time get the same value.
std::string Device::uniqueIdentifier() {
    std::lock_guard lock(mutex_);
    if (!identifier_.empty()) return identifier_;
    auto& files = foundation::FileManager::defaultManager();
    std::string dir = foundation::libraryDirectory();
    std::string file = foundation::stringByAppendingPathComponent(dir, "device_identifier");
    if (auto stored = files.contentsAtPath(file)) {
        std::string text = foundation::stringFromData(*stored);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // The line end written with the identifier has been stripped by now. Stored text of any
        // other form is passed over, and the new identifier is written in its place.
        if (isIdentifier(text)) {
            identifier_ = text;
            return identifier_;
        }
    }
    std::random_device rd;
    static const char* hex = "0123456789abcdef";
    std::string id;
    // Each of the 40 digits takes one of 16 values, which gives a string that isIdentifier accepts
    // when it is read back.
    for (int i = 0; i < 40; ++i) id += hex[rd() % 16];
    foundation::Error error;
    // The file is written only if the directory could be made. A failure is logged and no more:
    // the identifier still serves from memory for this run, but a later run will not find it.
    if (!files.createDirectoryAtPath(dir, true, &error) ||
        !files.writeAtomically(file, foundation::dataFromString(id + "\n"), &error))
        QLOG(this, "could not keep the device identifier in %s: %s", file.c_str(),
             error.localizedDescription().c_str());
    identifier_ = id;
    return identifier_;
}


// A value from setMachine wins, even if the hardware was asked earlier. Otherwise the hardware is
// asked once per run and the answer kept in the function's static, with "unknown" standing in when
// there is none. The memory, frequency and model number getters work alike, falling back to 0, 0
// and an empty string.
std::string Device::machine() const {
    {
        std::lock_guard lock(mutex_);
        if (machine_) return *machine_;
    }
    static const std::string value = foundation::hardwareInfoString("hw.machine").value_or("unknown");
    return value;
}

std::uint64_t Device::physicalMemory() const {
    {
        std::lock_guard lock(mutex_);
        if (physicalMemory_) return *physicalMemory_;
    }
    static const std::uint64_t value = foundation::hardwareInfoInteger("hw.physmem").value_or(0);
    return value;
}

std::uint64_t Device::cpuFrequency() const {
    {
        std::lock_guard lock(mutex_);
        if (cpuFrequency_) return *cpuFrequency_;
    }
    static const std::uint64_t value = foundation::hardwareInfoInteger("hw.cpufrequency").value_or(0);
    return value;
}

std::string Device::modelNumber() const {
    {
        std::lock_guard lock(mutex_);
        if (modelNumber_) return *modelNumber_;
    }
    static const std::string value = foundation::hardwareInfoString("hw.model").value_or("");
    return value;
}

float Device::batteryLevel() const {
    std::lock_guard lock(mutex_);
    return batteryLevel_;
}

void Device::setModelNumber(std::string v) {
    std::lock_guard lock(mutex_);
    modelNumber_ = std::move(v);
}

void Device::setBatteryLevel(float level) {
    std::lock_guard lock(mutex_);
    batteryLevel_ = level;
}

void Device::setMachine(std::string v) {
    std::lock_guard lock(mutex_);
    machine_ = std::move(v);
}
void Device::setPhysicalMemory(std::uint64_t v) {
    std::lock_guard lock(mutex_);
    physicalMemory_ = v;
}
void Device::setCpuFrequency(std::uint64_t v) {
    std::lock_guard lock(mutex_);
    cpuFrequency_ = v;
}

void Device::setModel(std::string v) {
    std::lock_guard lock(mutex_);
    model_ = std::move(v);
}
void Device::setName(std::string v) {
    std::lock_guard lock(mutex_);
    name_ = std::move(v);
}
void Device::setSystemName(std::string v) {
    std::lock_guard lock(mutex_);
    systemName_ = std::move(v);
}
void Device::setSystemVersion(std::string v) {
    std::lock_guard lock(mutex_);
    systemVersion_ = std::move(v);
}
// Changes only the value in memory, not the stored file. Setting an empty string makes
// uniqueIdentifier() look in the file again.
void Device::setUniqueIdentifier(std::string v) {
    std::lock_guard lock(mutex_);
    identifier_ = std::move(v);
}
void Device::setUserInterfaceIdiom(int idiom) {
    std::lock_guard lock(mutex_);
    idiom_ = idiom;
}
// The new orientation is stored whether or not notifications are on.
void Device::setOrientation(int orientation) {
    bool post;
    {
        std::lock_guard lock(mutex_);
        if (orientation_ == orientation) return;
        orientation_ = orientation;
        // Decided under the lock but posted after it, so an observer can call orientation() and
        // find the new value.
        post = orientationNotifications_ > 0;
    }
    if (post) NotificationCenter::defaultCenter().post(kDeviceOrientationDidChangeNotification, this);
}
// Clearing the identifier does not delete its file, so the next uniqueIdentifier() reads the same
// one back if it was stored. Clearing the optional overrides brings the hardware values back, and
// the orientation changes without a notification.
void Device::reset() {
    std::lock_guard lock(mutex_);
    model_ = "Handheld";
    name_ = "Quillan Handheld";
    systemName_ = "Handheld OS";
    systemVersion_ = "4.0";
    identifier_.clear();
    idiom_ = 0;
    orientation_ = kInterfaceOrientationPortrait;
    orientationNotifications_ = 0;
    machine_.reset();
    physicalMemory_.reset();
    cpuFrequency_.reset();
    modelNumber_.reset();
    batteryLevel_ = -1;
}

// ---- Screen ----

Screen& Screen::mainScreen() {
    static Screen* screen = new Screen();
    return *screen;
}

// The screen less a bar of 20 at the top: 320 × 480 gives origin (0, 20) and size 320 × 460, or
// the full screen when the bar is hidden. The interface orientation is not considered here, unlike
// in statusBarFrame().
Rect Screen::applicationFrame() const {
    double bar = Application::sharedApplication().isStatusBarHidden() ? 0 : 20;
    return Rect(0, bar, bounds_.width(), bounds_.height() - bar);
}

} // namespace quillan::ui
