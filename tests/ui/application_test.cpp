/*
 * Drives the shared Application and the current Device by hand and checks what they report back.
 * The tests call entry points such as launch() or expireBackgroundTasks() directly, then compare
 * the effect: delegate calls, notification names, opened URLs, counts or rectangles. Both objects
 * come from static accessors, so what one step sets is still there for the next, and the order of
 * steps within a test matters. Device values set by a test last until device.reset(), after which
 * they come from the saved file or the host again.
 */
#include "ui_fixture.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Window.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace quillan::ui;
using quillan::foundation::NotificationCenter;

namespace {
// Keeps one short word per callback in arrival order, so a test can compare the whole sequence at
// once. It has no word for entering the foreground; that step shows only among the notifications.
struct RecordingDelegate : ApplicationDelegate {
    std::vector<std::string> calls;
    quillan::foundation::Data token;
    void applicationDidFinishLaunching(Application&) override { calls.push_back("launch"); }
    void applicationDidBecomeActive(Application&) override { calls.push_back("active"); }
    void applicationWillResignActive(Application&) override { calls.push_back("resign"); }
    void applicationDidEnterBackground(Application&) override { calls.push_back("background"); }
    void applicationWillTerminate(Application&) override { calls.push_back("terminate"); }
    void applicationDidReceiveMemoryWarning(Application&) override { calls.push_back("memory"); }
    void applicationDidRegisterForRemoteNotificationsWithDeviceToken(Application&,
                                                                     const quillan::foundation::Data& t) override {
        token = t;
    }
};
} // namespace

using ApplicationTest = UiTest;

TEST_F(ApplicationTest, LifecycleReachesDelegateAndPostsPlatformNotifications) {
    auto& app = Application::sharedApplication();
    auto delegate = std::make_shared<RecordingDelegate>();
    app.setDelegate(delegate);
    std::vector<std::string> names;
    // Only the address of owner is used, as the key for adding and removing the observer; its
    // value is never read.
    int owner = 0;
    NotificationCenter::defaultCenter().addObserver(&owner, "", &app,
                                                    [&](const auto& n) { names.push_back(n.name); });
    app.launch();
    app.enterBackground();
    app.enterForeground();
    app.receiveMemoryWarning();
    app.terminate();
    // Must happen before the test returns, because the observer's lambda holds a reference to the
    // local names.
    NotificationCenter::defaultCenter().removeObserver(&owner);

    // Five calls on app give seven entries: launch() yields "launch" and "active",
    // enterBackground() yields "resign" and then "background", and the other three yield one each.
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"launch", "active", "resign", "background", "active", "memory",
                                                         "terminate"}));
    EXPECT_EQ(names, (std::vector<std::string>{
                         "UIApplicationDidFinishLaunchingNotification", "UIApplicationDidBecomeActiveNotification",
                         "UIApplicationWillResignActiveNotification", "UIApplicationDidEnterBackgroundNotification",
                         "UIApplicationWillEnterForegroundNotification", "UIApplicationDidBecomeActiveNotification",
                         "UIApplicationDidReceiveMemoryWarningNotification", "UIApplicationWillTerminateNotification"}));
    // enterForeground() made the state Active again, and terminate() does not change it.
    EXPECT_EQ(app.applicationState(), ApplicationState::Active);
}

TEST_F(ApplicationTest, OpenURLIsRecordedAndAnsweredByTheTestsRule) {
    auto& app = Application::sharedApplication();
    EXPECT_TRUE(app.openURL("http://example.com/a"));
    EXPECT_FALSE(app.openURL("unknown-scheme:x"));
    app.setCanOpenURLHandler([](const std::string& url) { return url.rfind("custom:", 0) == 0; });
    EXPECT_TRUE(app.canOpenURL("custom:thing"));
    // An http URL was accepted above, so the handler replaces the built-in rule rather than adding
    // to it.
    EXPECT_FALSE(app.openURL("http://example.com/b"));
    // Refused URLs are recorded as well, in call order; the return value alone tells whether one
    // was accepted.
    EXPECT_EQ(app.openedURLs(),
              (std::vector<std::string>{"http://example.com/a", "unknown-scheme:x", "http://example.com/b"}));
}

TEST_F(ApplicationTest, FlagsStatusBarAndRemoteRegistration) {
    auto& app = Application::sharedApplication();
    auto delegate = std::make_shared<RecordingDelegate>();
    app.setDelegate(delegate);
    EXPECT_FALSE(app.isNetworkActivityIndicatorVisible());
    app.setNetworkActivityIndicatorVisible(true);
    app.setNetworkActivityIndicatorVisible(true);
    app.setNetworkActivityIndicatorVisible(false);
    EXPECT_FALSE(app.isNetworkActivityIndicatorVisible());
    // Counts changes from off to on, not calls: the second true found the indicator already on and
    // added nothing.
    EXPECT_EQ(app.networkActivityIndicatorOnCount(), 1);

    EXPECT_EQ(app.statusBarFrame(), Rect(0, 0, 320, 20));
    // The status bar's 20 points come off the top of the 480 point screen, which leaves 460
    // starting at y 20.
    EXPECT_EQ(Screen::mainScreen().applicationFrame(), Rect(0, 20, 320, 460));
    app.setStatusBarOrientation(kInterfaceOrientationLandscapeLeft);
    EXPECT_EQ(app.statusBarFrame(), Rect(0, 0, 480, 20));
    app.setStatusBarHidden(true);
    EXPECT_EQ(app.statusBarFrame(), Rect());
    // With the bar hidden the whole screen is free. The orientation is still landscape here, yet
    // this frame stays 320 wide and 480 high.
    EXPECT_EQ(Screen::mainScreen().applicationFrame(), Rect(0, 0, 320, 480));

    app.registerForRemoteNotificationTypes(kRemoteNotificationTypeBadge | kRemoteNotificationTypeSound |
                                           kRemoteNotificationTypeAlert);
    // The three flags are separate bits, 1, 2 and 4, so together they make 7.
    EXPECT_EQ(app.enabledRemoteNotificationTypes(), 7u);
    EXPECT_EQ(app.remoteNotificationRegistrationCount(), 1);
    app.completeRemoteNotificationRegistration({0xab, 0x01});
    EXPECT_EQ(delegate->token, (quillan::foundation::Data{0xab, 0x01}));
}

TEST_F(ApplicationTest, DeviceIdentifierIsKeptInTheSandboxLibrary) {
    auto& device = Device::currentDevice();
    std::string id = device.uniqueIdentifier();
    ASSERT_EQ(id.size(), 40u);
    // The identifier has to be asked for before this file is looked for. QUILLAN_HOME must be set,
    // since the path is built straight from what getenv returns.
    auto file = std::filesystem::path(std::getenv("QUILLAN_HOME")) / "Library" / "device_identifier";
    ASSERT_TRUE(std::filesystem::exists(file));
    device.reset(); // a new run of the same install
    EXPECT_EQ(device.uniqueIdentifier(), id);
    // A damaged file gets a new identifier rather than garbage.
    std::ofstream(file, std::ios::trunc) << "not an identifier\n";
    // The temporary stream above is closed at the end of its statement, so the damaged text is on
    // disk before the device is asked again.
    device.reset();
    std::string fresh = device.uniqueIdentifier();
    EXPECT_EQ(fresh.size(), 40u);
    EXPECT_NE(fresh, "not an identifier");
    // A set identifier is returned as given, with no check of its length: "injected" has 8
    // characters, not 40.
    device.setUniqueIdentifier("injected");
    EXPECT_EQ(device.uniqueIdentifier(), "injected");
}

TEST_F(ApplicationTest, HardwareFactsComeFromTheSystemUnlessSet) {
    auto& device = Device::currentDevice();
    device.reset();
    EXPECT_FALSE(device.machine().empty());
    // A loose lower bound of 16 MiB, because the real figure depends on the machine running the
    // test.
    EXPECT_GT(device.physicalMemory(), 16ull * 1024 * 1024);
    device.setMachine("iPhone1,1");
    device.setPhysicalMemory(128ull << 20);
    device.setCpuFrequency(412000000);
    EXPECT_EQ(device.machine(), "iPhone1,1");
    EXPECT_EQ(device.physicalMemory(), 128ull << 20);
    EXPECT_EQ(device.cpuFrequency(), 412000000u);
    device.reset();
    // The host's own name varies, so the test can only check that the set one is gone.
    EXPECT_NE(device.machine(), "iPhone1,1");
}

TEST_F(ApplicationTest, BackgroundTasksEndOrExpire) {
    auto& app = Application::sharedApplication();
    int expired = 0;
    BackgroundTaskIdentifier first = app.beginBackgroundTaskWithExpirationHandler([&] { ++expired; });
    // Declared before the handler, which captures it by reference and reads it only on expiry,
    // when the assignment has long been made.
    BackgroundTaskIdentifier second = 0;
    second = app.beginBackgroundTaskWithExpirationHandler([&] {
        ++expired;
        app.endBackgroundTask(second); // a handler that ends its task, as it should
    });
    EXPECT_NE(first, kBackgroundTaskInvalid);
    EXPECT_NE(first, second);
    EXPECT_EQ(app.backgroundTasks(), (std::vector<BackgroundTaskIdentifier>{first, second}));
    app.endBackgroundTask(first);
    app.endBackgroundTask(first); // ended twice: ignored
    app.endBackgroundTask(kBackgroundTaskInvalid);
    EXPECT_EQ(app.backgroundTasks(), std::vector<BackgroundTaskIdentifier>{second});
    app.beginBackgroundTaskWithExpirationHandler([&] { ++expired; }); // never ended by its handler
    app.expireBackgroundTasks();
    // The two are second and the unnamed third task. first was ended before the expiry, so its
    // handler never ran.
    EXPECT_EQ(expired, 2);
    EXPECT_TRUE(app.backgroundTasks().empty()) << "the system ends what is left";
    // Counts every begin so far, whether or not the task has ended.
    EXPECT_EQ(app.backgroundTasksBegun(), 3);
    // Ended from another thread, as a report thread does.
    BackgroundTaskIdentifier task = app.beginBackgroundTaskWithExpirationHandler(nullptr);
    // join() makes sure the other thread has finished before the list is checked and before task
    // goes out of scope.
    std::thread([&] { app.endBackgroundTask(task); }).join();
    EXPECT_TRUE(app.backgroundTasks().empty());
}

TEST_F(ApplicationTest, WindowsRegisterWhenVisibleAndTheLastKeyWins) {
    auto& app = Application::sharedApplication();
    auto a = std::make_shared<Window>();
    auto b = std::make_shared<Window>(Rect(0, 0, 100, 100));
    EXPECT_TRUE(app.windows().empty());
    a->makeKeyAndVisible();
    b->makeKeyAndVisible();
    EXPECT_EQ(app.windows().size(), 2u);
    EXPECT_EQ(app.keyWindow(), b);
    a->makeKeyWindow();
    EXPECT_TRUE(a->isKeyWindow());
    // This drops the last pointer to the second window, and the list shrinks to one: the
    // application lists windows without keeping them alive.
    b.reset();
    EXPECT_EQ(app.windows().size(), 1u);
}
