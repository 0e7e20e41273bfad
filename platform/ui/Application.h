#pragma once
// Main thread only.
// The shared application, its delegate and lifecycle, the status bar, URL opening, remote
// notification registration, the device and the main screen. Tests drive the lifecycle with
// the methods under "what the system does" and inspect what was recorded.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Geometry.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillan::ui {

class Application;
class Window;
class Event;

// Notification names, as the platform spells them.
inline constexpr const char* kApplicationDidFinishLaunchingNotification = "UIApplicationDidFinishLaunchingNotification";
inline constexpr const char* kApplicationDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
inline constexpr const char* kApplicationWillResignActiveNotification = "UIApplicationWillResignActiveNotification";
inline constexpr const char* kApplicationDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* kApplicationWillEnterForegroundNotification = "UIApplicationWillEnterForegroundNotification";
inline constexpr const char* kApplicationWillTerminateNotification = "UIApplicationWillTerminateNotification";
inline constexpr const char* kApplicationDidReceiveMemoryWarningNotification =
    "UIApplicationDidReceiveMemoryWarningNotification";
inline constexpr const char* kApplicationDidChangeStatusBarOrientationNotification =
    "UIApplicationDidChangeStatusBarOrientationNotification";
inline constexpr const char* kDeviceOrientationDidChangeNotification = "UIDeviceOrientationDidChangeNotification";
inline constexpr const char* kKeyboardWillShowNotification = "UIKeyboardWillShowNotification";
inline constexpr const char* kKeyboardDidShowNotification = "UIKeyboardDidShowNotification";
inline constexpr const char* kKeyboardWillHideNotification = "UIKeyboardWillHideNotification";
inline constexpr const char* kKeyboardDidHideNotification = "UIKeyboardDidHideNotification";
// User-info key of the keyboard notifications: the keyboard's bounds as "{{x, y}, {w, h}}".
inline constexpr const char* kKeyboardBoundsUserInfoKey = "UIKeyboardBoundsUserInfoKey";
inline constexpr const char* kApplicationLaunchOptionsURLKey = "UIApplicationLaunchOptionsURLKey";
inline constexpr const char* kApplicationLaunchOptionsRemoteNotificationKey =
    "UIApplicationLaunchOptionsRemoteNotificationKey";

// Interface and device orientations: 1 portrait, 2 upside down, 3 and 4 landscape.
enum InterfaceOrientation : int {
    kInterfaceOrientationPortrait = 1,
    kInterfaceOrientationPortraitUpsideDown = 2,
    kInterfaceOrientationLandscapeRight = 3,
    kInterfaceOrientationLandscapeLeft = 4,
};
inline bool isLandscape(int orientation) { return orientation == 3 || orientation == 4; }
inline bool isPortrait(int orientation) { return orientation == 1 || orientation == 2; }

enum RemoteNotificationType : unsigned {
    kRemoteNotificationTypeNone = 0,
    kRemoteNotificationTypeBadge = 1,
    kRemoteNotificationTypeSound = 2,
    kRemoteNotificationTypeAlert = 4,
};

enum class ApplicationState { Active = 0, Inactive, Background };

// Background tasks: work the application asks to finish after it leaves the screen.
using BackgroundTaskIdentifier = unsigned long;
inline constexpr BackgroundTaskIdentifier kBackgroundTaskInvalid = 0;
enum class StatusBarStyle { Default = 0, BlackTranslucent, BlackOpaque };

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching(Application&) {}
    // Answers whether the launch may handle the options' URL; by default runs
    // applicationDidFinishLaunching, as the platform does for delegates that lack this.
    virtual bool applicationDidFinishLaunchingWithOptions(Application& app, const foundation::Dictionary&);
    virtual void applicationDidBecomeActive(Application&) {}
    virtual void applicationWillResignActive(Application&) {}
    virtual void applicationDidEnterBackground(Application&) {}
    virtual void applicationWillEnterForeground(Application&) {}
    virtual void applicationWillTerminate(Application&) {}
    virtual void applicationDidReceiveMemoryWarning(Application&) {}
    virtual bool applicationHandleOpenURL(Application&, const std::string& /*url*/) { return false; }
    virtual void applicationDidRegisterForRemoteNotificationsWithDeviceToken(Application&, const foundation::Data&) {}
    virtual void applicationDidFailToRegisterForRemoteNotificationsWithError(Application&, const foundation::Error&) {}
    virtual void applicationDidReceiveRemoteNotification(Application&, const foundation::Dictionary&) {}
    // The delegate's main window, when it has one.
    virtual std::shared_ptr<Window> window() const { return nullptr; }
};

class Application {
public:
    static Application& sharedApplication();

    // The delegate lives as long as the application holds it (the program's main hands it over).
    std::shared_ptr<ApplicationDelegate> delegate() const;
    void setDelegate(std::shared_ptr<ApplicationDelegate> delegate);

    // What the system does: each calls the delegate, then posts the notification (object:
    // this application). Launch ends active (didBecomeActive follows at once).
    void launch(const foundation::Dictionary& options = {});
    void becomeActive();
    void resignActive();
    void enterBackground();
    void enterForeground();
    void terminate();
    void receiveMemoryWarning();
    void receiveRemoteNotification(const foundation::Dictionary& payload);
    ApplicationState applicationState() const;

    // Opening URLs: every call is recorded (the last kMaximumOpenedURLs, and no more than
    // kMaximumOpenedBytes of them but the newest, whatever pages hand the system); the answer is
    // canOpenURL's.
    static constexpr std::size_t kMaximumOpenedURLs = 256;
    static constexpr std::size_t kMaximumOpenedBytes = 4u << 20;
    bool openURL(const std::string& url);
    bool canOpenURL(const std::string& url) const;
    std::vector<std::string> openedURLs() const;
    // Tests decide which URLs open (default: http, https, mailto, tel, sms and itms schemes).
    void setCanOpenURLHandler(std::function<bool(const std::string&)> handler);

    bool isNetworkActivityIndicatorVisible() const;
    void setNetworkActivityIndicatorVisible(bool visible);
    // How often the indicator was switched on (tests).
    int networkActivityIndicatorOnCount() const;

    bool isStatusBarHidden() const;
    void setStatusBarHidden(bool hidden, bool animated = false);
    int statusBarOrientation() const;
    void setStatusBarOrientation(int orientation, bool animated = false);
    // How long the status bar takes to turn to a new orientation.
    double statusBarOrientationAnimationDuration() const { return 0.3; }
    StatusBarStyle statusBarStyle() const;
    void setStatusBarStyle(StatusBarStyle style, bool animated = false);
    // (0, 0, width, 20) in the current orientation, or the empty rectangle when hidden.
    Rect statusBarFrame() const;
    bool isIdleTimerDisabled() const;
    void setIdleTimerDisabled(bool disabled);
    long applicationIconBadgeNumber() const;
    void setApplicationIconBadgeNumber(long number);

    // Remote notifications: registration is recorded; a test completes it with a token or an
    // error, which reaches the delegate.
    void registerForRemoteNotificationTypes(unsigned types);
    unsigned enabledRemoteNotificationTypes() const;
    int remoteNotificationRegistrationCount() const;
    void completeRemoteNotificationRegistration(const foundation::Data& deviceToken);
    void failRemoteNotificationRegistration(const foundation::Error& error);

    // Background tasks. Begin answers a new identifier (never kBackgroundTaskInvalid); end forgets
    // it (an unknown or already ended identifier is ignored). Both are safe from any thread.
    BackgroundTaskIdentifier beginBackgroundTaskWithExpirationHandler(std::function<void()> handler);
    void endBackgroundTask(BackgroundTaskIdentifier identifier);
    // Tests: the tasks begun and not ended, oldest first; how many were begun in all.
    std::vector<BackgroundTaskIdentifier> backgroundTasks() const;
    int backgroundTasksBegun() const;
    // Tests: the system runs out of background time. Calls every running task's expiry handler on
    // the calling thread, then ends (and logs) the tasks their handlers left running, as the system
    // would before suspending the application.
    void expireBackgroundTasks();

    // Windows made visible, in order; the key window.
    std::vector<std::shared_ptr<Window>> windows() const;
    std::shared_ptr<Window> keyWindow() const;
    // Hands an event to the windows of its touches; dropped while interaction events are ignored.
    void sendEvent(const Event& event);

    // Ignoring interaction events: each begin counts up, each end down (never below 0); touches
    // are dropped while the count is above 0.
    void beginIgnoringInteractionEvents();
    void endIgnoringInteractionEvents();
    bool isIgnoringInteractionEvents() const;
    int ignoringInteractionEventsCount() const;

    // The screen tree of every visible window.
    std::string treeText() const;

    // Back to a fresh application (tests): no delegate, windows, records or flags.
    void reset();

private:
    friend class Window;
    Application() = default;
    void windowBecameVisible(const std::shared_ptr<Window>& window);
    void windowBecameKey(const std::shared_ptr<Window>& window);
    void windowGone(const Window* window);
    void post(const char* name, foundation::Dictionary userInfo = {});

    mutable std::recursive_mutex mutex_;
    std::shared_ptr<ApplicationDelegate> delegate_;
    ApplicationState state_ = ApplicationState::Inactive;
    std::vector<std::string> opened_;
    std::function<bool(const std::string&)> canOpen_;
    bool networkActivity_ = false;
    int networkActivityOnCount_ = 0;
    bool statusBarHidden_ = false;
    int statusBarOrientation_ = kInterfaceOrientationPortrait;
    StatusBarStyle statusBarStyle_ = StatusBarStyle::Default;
    bool idleTimerDisabled_ = false;
    long badge_ = 0;
    unsigned remoteTypes_ = 0;
    int registrations_ = 0;
    int ignoringInteractionEvents_ = 0;
    std::vector<std::weak_ptr<Window>> windows_;
    std::weak_ptr<Window> keyWindow_;
    struct BackgroundTask {
        BackgroundTaskIdentifier identifier;
        std::function<void()> expirationHandler;
    };
    std::vector<BackgroundTask> backgroundTasks_;
    BackgroundTaskIdentifier nextBackgroundTask_ = 1;
    int backgroundTasksBegun_ = 0;
};

// Device facts. The identifier is made once per install and kept in the sandbox's
// "Library/device_identifier"; tests may set any of the facts.
class Device {
public:
    static Device& currentDevice();

    std::string model() const;
    std::string localizedModel() const { return model(); }
    std::string name() const;
    std::string systemName() const;
    std::string systemVersion() const;
    // 40 lower-case hexadecimal digits, stable across runs of one install.
    std::string uniqueIdentifier();
    // 0 phone, 1 tablet.
    int userInterfaceIdiom() const;
    int orientation() const;
    bool isGeneratingDeviceOrientationNotifications() const;
    void beginGeneratingDeviceOrientationNotifications();
    void endGeneratingDeviceOrientationNotifications();
    bool isMultitaskingSupported() const { return true; }
    // The kernel's hardware facts (foundation's hardwareInfo "hw.machine", "hw.physmem",
    // "hw.cpufrequency"): the machine name ("x86_64"), the physical memory in bytes and the CPU's
    // clock in hertz (0 when the system does not say).
    std::string machine() const;
    std::uint64_t physicalMemory() const;
    std::uint64_t cpuFrequency() const;
    // "hw.model": the machine's product name as its firmware gives it; "" when it does not say.
    std::string modelNumber() const;
    // The charge from 0 to 1; -1 while unknown (a headless machine reports none until set).
    float batteryLevel() const;

    void setModel(std::string model);
    void setName(std::string name);
    void setSystemName(std::string name);
    void setSystemVersion(std::string version);
    void setUniqueIdentifier(std::string identifier);
    void setUserInterfaceIdiom(int idiom);
    // Tests: fixed hardware facts in place of the system's.
    void setMachine(std::string machine);
    void setPhysicalMemory(std::uint64_t bytes);
    void setCpuFrequency(std::uint64_t hertz);
    void setModelNumber(std::string modelNumber);
    void setBatteryLevel(float level);
    // Turns the device: posts the orientation notification when notifications are on.
    void setOrientation(int orientation);
    // Back to the defaults; the stored identifier is read again on next use.
    void reset();

private:
    Device() = default;
    mutable std::mutex mutex_;
    std::string model_ = "Handheld";
    std::string name_ = "Quillan Handheld";
    std::string systemName_ = "Handheld OS";
    std::string systemVersion_ = "4.0";
    std::string identifier_;
    int idiom_ = 0;
    int orientation_ = kInterfaceOrientationPortrait;
    int orientationNotifications_ = 0;
    std::optional<std::string> machine_;
    std::optional<std::uint64_t> physicalMemory_;
    std::optional<std::uint64_t> cpuFrequency_;
    std::optional<std::string> modelNumber_;
    float batteryLevel_ = -1;
};

// The main screen: 320 × 480 points; the application frame leaves the status bar out.
class Screen {
public:
    static Screen& mainScreen();
    Rect bounds() const { return bounds_; }
    Rect applicationFrame() const;
    double scale() const { return scale_; }
    void setBounds(const Rect& bounds) { bounds_ = bounds; }
    void setScale(double scale) { scale_ = scale; }

private:
    Rect bounds_{0, 0, 320, 480};
    double scale_ = 1.0;
};

// The sandbox home (the file manager's home folder).
std::string sandboxHome();

} // namespace quillan::ui
