#pragma once
// The application delegate: the launch sequence that turns the configuration into a tab bar with
// one tab per configured module, the saved tab order, push registration, and the configuration
// update each time the application becomes active.

#include "platform/foundation/OperationQueue.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "src/content/Entities.h"
#include "src/content/FeedParser.h"
#include "src/core/GlobalVariables.h"
#include "src/screens/ApplicationShell.h"
#include "src/screens/LoginViewController.h"
#include "src/screens/SplashViewController.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillan::bridge {
class OrventWebBridgeDelegate;
}

namespace quillan::shell {

inline constexpr const char* kTabBarItemOrderKey = "tabBarItemOrder";
inline constexpr const char* kVersionPreferenceKey = "version_preference";
inline constexpr const char* kRevisionPreferenceKey = "revision_preference";
inline constexpr const char* kResetPreferenceKey = "reset_preference";
inline constexpr const char* kDeviceTokenKey = "device_token";
inline constexpr const char* kLoginURLError = "Login URL can not be NULL or Empty.";
// The push service's base URL: an HTTPS origin without a trailing slash (a setting).
inline constexpr const char* kPushServiceBaseURLKey = "push_service_base_url";
inline constexpr const char* kDefaultPushServiceBaseURL = "https://push.example.invalid";

// The keychain items holding the secrets the configuration gives the message and community
// modules (never the user defaults): the e-mail relay's password and the community secret.
inline constexpr const char* kRelayPasswordItem = "password";
inline constexpr const char* kCommunitySecretItem = "NING_CONSUMER_SECRET";
// Stores the secret as the keychain item's value; false when the keychain cannot be written.
bool storeSecret(const char* item, const std::string& secret);
// Moves those secrets out of the user defaults, where older versions kept them, into their
// keychain items.
void moveSecretsOutOfUserDefaults();

// Seconds termination gives running requests and background work to end, unless the setting
// (user default) "termination_timeout" gives another number of seconds (0 or more).
inline constexpr double kTerminationTimeout = 10.0;
inline constexpr const char* kTerminationTimeoutSetting = "termination_timeout";
double terminationTimeout();

// The orderly end of the run's background work: cancels every request of every queue and gives
// up the analytics reports still being sent, keeps the main loop turning (cancelled requests
// report there, background parses and saves hand their results back there) until no request and
// no background job is left, then stops and joins the network thread and the worker pool. True
// when everything ended within `timeout` seconds; then no thread of ours outlives the call.
bool stopBackgroundWork(double timeout);

// Ends the run: the delegate (which stops the background work), then the termination
// notification's observers. An observer may turn the main loop (the analytics report waits there
// for its answer), which hands out requests that ended meanwhile, and their parses start on the
// worker pool again: the work is stopped once more after the observers, so that no thread of ours
// outlives the call. True when all of it ended in time.
bool terminateApplication(ui::Application& app);

// The saved order applies only when it is exactly one permutation of the module slots.
std::optional<std::vector<std::size_t>> savedTabSlots(const foundation::Value& savedOrder,
                                                      const std::vector<std::string>& moduleNames,
                                                      bool* removeSavedOrder);

class quillanAppDelegate : public ui::ApplicationDelegate,
                           public ui::TabBarControllerDelegate,
                           public ui::NavigationControllerDelegate,
                           public core::GlobalVariablesDelegate,
                           public screens::LoginViewControllerDelegate,
                           public screens::LaunchContinuation,
                           public screens::ApplicationShell,
                           public std::enable_shared_from_this<quillanAppDelegate> {
public:
    // The class initialiser: starts the ad network's analytics when the configuration names it.
    static void initialize();

    quillanAppDelegate();
    ~quillanAppDelegate() override;

    void applicationDidFinishLaunching(ui::Application& application) override;
    void applicationDidBecomeActive(ui::Application& application) override;
    void applicationWillTerminate(ui::Application& application) override;
    void applicationDidEnterBackground(ui::Application& application) override;
    void applicationDidRegisterForRemoteNotificationsWithDeviceToken(ui::Application&,
                                                                     const foundation::Data& token) override;
    void applicationDidFailToRegisterForRemoteNotificationsWithError(ui::Application&,
                                                                     const foundation::Error& error) override;
    void applicationDidReceiveRemoteNotification(ui::Application&, const foundation::Dictionary& payload) override;
    std::shared_ptr<ui::Window> window() const override { return window_; }

    // Builds the tabs (once per process; push registration runs on every call).
    void continueLaunching() override;
    // The login screen's answer: the tabs follow a successful login, and the screen is let go.
    void loginViewController(screens::LoginViewController& controller, bool didAuthenticate) override;
    void persistTabOrder();
    void addHeaderBorder(const std::shared_ptr<ui::NavigationController>& navigationController);

    bool tabBarControllerShouldSelectViewController(ui::TabBarController&,
                                                    const std::shared_ptr<ui::ViewController>&) override {
        return true;
    }
    void navigationControllerDidShowViewController(ui::NavigationController& navigationController,
                                                   const std::shared_ptr<ui::ViewController>&, bool) override;
    void globalVarsUpdateCompleted() override {}

    std::shared_ptr<ui::TabBarController> tabBarController() const override { return tabBarController_; }
    std::shared_ptr<ui::NavigationController> navigationController() const { return navigationController_; }
    std::shared_ptr<ui::ViewController> rootViewController() const { return rootViewController_; }
    std::shared_ptr<ui::ViewController> webpageController() const { return webpageController_; }
    // Setters of the shell's strong references (the launch sets them itself).
    void setWindow(std::shared_ptr<ui::Window> window) { window_ = std::move(window); }
    void setNavigationController(std::shared_ptr<ui::NavigationController> c) { navigationController_ = std::move(c); }
    void setRootViewController(std::shared_ptr<ui::ViewController> c) { rootViewController_ = std::move(c); }
    void setTabBarController(std::shared_ptr<ui::TabBarController> c) { tabBarController_ = std::move(c); }
    void setWebpageController(std::shared_ptr<ui::ViewController> c) { webpageController_ = std::move(c); }

    // A feed parser's report of a finished feed: logs its entry count; the parser is let go.
    void theFeed(const std::shared_ptr<content::Feed>& feed, std::shared_ptr<content::FeedParser> parser);
    std::shared_ptr<ui::ViewController> loginViewController() const { return loginViewController_; }
    std::shared_ptr<ui::ViewController> splashViewController() const { return splashViewController_; }
    // Why the launch stopped (the configuration error), or empty.
    const std::string& launchError() const { return launchError_; }
    bool tabsBuilt() const { return alreadyDidLoad_; }
    // Whether the last termination ended every request and background job in time.
    bool terminatedOrderly() const { return terminatedOrderly_; }

    // A module's place among the tabs, in the order the tab bar has them (the user's saved order
    // applied): its tab, or, for a module the shell made no tab of, why.
    struct TabPlace {
        std::size_t module = 0; // its index in the configuration's "modules"
        std::string name;
        std::shared_ptr<ui::ViewController> tab; // null when it has none
        std::string leftOut;                     // why it has none ("" when it has one)
    };
    // Every module's place, once the tabs are built.
    const std::vector<TabPlace>& tabPlaces() const { return tabPlaces_; }

    // The delegate of the running application (for screens that reach the shell).
    static std::shared_ptr<quillanAppDelegate> shared();

    // What a module's `type` leaves wrong, as its tab says it ("" for a type the shell knows).
    static std::string moduleTypeProblem(const foundation::Value& type);

private:
    // Null, `leftOut` saying why, for a module that gets no tab.
    std::shared_ptr<ui::ViewController> makeRootScreen(const foundation::Value& module, std::size_t index,
                                                       bool* needsLocation, std::string* leftOut);

    std::shared_ptr<ui::Window> window_;
    std::shared_ptr<ui::NavigationController> navigationController_;
    std::shared_ptr<ui::ViewController> rootViewController_;
    std::shared_ptr<ui::TabBarController> tabBarController_;
    std::shared_ptr<ui::ViewController> webpageController_;
    std::shared_ptr<ui::ViewController> splashViewController_;
    std::shared_ptr<ui::ViewController> loginViewController_;
    std::vector<std::shared_ptr<bridge::OrventWebBridgeDelegate>> bridges_;
    std::shared_ptr<foundation::OperationQueue> pushQueue_;
    std::vector<TabPlace> tabPlaces_;
    // Why the message key is not set, as the login that let the tabs come said it ("" when no
    // login did).
    std::string keyProblem_;
    std::string launchError_;
    bool alreadyDidLoad_ = false;
    bool terminatedOrderly_ = false;
};

} // namespace quillan::shell
