/*
 * Starts the application, builds its tabs from the configuration and shuts its work down again.
 * Launching prepares process-wide services first, then goes on through a login screen, an intro
 * movie or directly, and these paths meet in continueLaunching. There each module becomes a screen
 * through makeRootScreen and takes its place in the tab bar by the order persistTabOrder saved
 * earlier. Settings for later screens pass through the user defaults, secrets through the
 * keychain. On quitting, stopBackgroundWork cancels and waits within a time limit, and the result
 * is kept for terminateApplication.
 */
#include "src/shell/quillanAppDelegate.h"

#include "platform/ui/WebView.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Media.h"
#include "platform/ui/WebView.h"
#include "src/ads/CustomAdView.h"
#include "src/bridge/OrventWebBridgeDelegate.h"
#include "src/content/AbstractParser.h"
#include "src/content/Archivers.h"
#include "src/content/DataStore.h"
#include "src/formats/KeychainItem.h"
#include "src/core/TarselAnalytics.h"
#include "src/core/TarselLocation.h"
#include "src/kestrel/KestrelAPI.h"
#include "src/kestrel/KestrelSession.h"
#include "src/mirabel/ads/MirabelAdServer.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"
#include "src/net/HTTPRequest.h"
#include "src/social/ShareViewController.h"
#include "src/screens/EntryViewController.h"
#include "src/screens/FeedTableViewController.h"
#include "src/screens/GeoFeedTableViewController.h"
#include "src/screens/MasterController.h"
#include "src/screens/PhotoThumbnailController.h"
#include "src/screens/SnoopWindow.h"
#include "src/screens/WebpageViewController.h"
#include "src/screens/WebSliderViewController.h"
#include "src/screens/NavigationBarBackground.h"
#include "src/messages/EmailViewController.h"
#include "src/messages/MessageViewController.h"
#include "src/messages/SendMessageViewController.h"
#include "src/social/ning/NingScreens.h"


#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace quillan::shell {

using core::GlobalVariables;
using foundation::Dictionary;
using foundation::UserDefaults;
using foundation::Value;

namespace {

// Weak, so this global does not prolong the delegate's life. shared() gives nullptr before
// launching and after the delegate is destroyed.
std::weak_ptr<quillanAppDelegate> gShared;

std::string trimmed(const std::string& text) { return foundation::trimWhitespaceAndNewlines(text); }

// The bundle's Info.plist, or nothing.
Dictionary bundleInfo() {
    auto& files = foundation::FileManager::defaultManager();
    std::string path = foundation::bundleDirectory() + "/Info.plist";
    // A missing file and one whose top level is not a dictionary both end as an empty dictionary,
    // so the caller needs no error path.
    if (!files.fileExistsAtPath(path)) return {};
    auto value = foundation::PropertyList::readFile(path);
    if (value && value->dictionary()) return *value->dictionary();
    return {};
}

void removeAllArchivedFeeds() { content::FeedArchiver::removeAllArchivedData(); }

// The relay's own certificate (a PEM file of the bundle, named as the bundle names it) and
// whether AUTH may cross an unencrypted connection: the configuration decides both, so a value
// an earlier configuration set does not outlive it. Answers what the settings leave wrong ("" when
// nothing is), for the tab to say.
std::string copyRelaySecuritySettings(const Value& settings) {
    auto defaults = UserDefaults::standardUserDefaults();
    const Value& insecure = settings[messages::kEmailAllowInsecureAuthKey];
    // A missing setting removes the stored key, whereas an explicit NO is stored as false.
    if (insecure.isNull()) defaults->removeObjectForKey(messages::kEmailAllowInsecureAuthKey);
    else defaults->setBool(insecure.boolValue(), messages::kEmailAllowInsecureAuthKey);

    // Removed up front, so that the early returns below leave no certificate from an earlier
    // configuration in force.
    defaults->removeObjectForKey(messages::kEmailTrustedCertificateKey);
    const std::string name = settings[messages::kEmailTrustedCertificateKey].stringValue();
    if (name.empty()) return "";
    std::error_code ec;
    const std::filesystem::path bundle = std::filesystem::weakly_canonical(foundation::bundleDirectory(), ec);
    // Resolving links and ".." first means a name such as "certs/../../x.pem" is judged by where
    // it really leads. Joining an absolute name would discard the bundle path altogether, which is
    // why a leading "/" is refused separately.
    const std::filesystem::path pem = std::filesystem::weakly_canonical(bundle / name, ec);
    // Only a file of the bundle: the configuration may come from the network.
    if (ec || name.front() == '/' || !foundation::pathIsInside(pem.string(), bundle.string()) ||
        !std::filesystem::is_regular_file(pem, ec)) {
        const std::string problem = std::string(messages::kEmailTrustedCertificateKey) + " \"" + name +
                                    "\" is no file of the bundle: the relay must present a publicly trusted certificate";
        QLOG(nullptr, "%s", problem.c_str());
        return problem;
    }
    defaults->setString(pem.string(), messages::kEmailTrustedCertificateKey);
    return "";
}

} // namespace

bool storeSecret(const char* item, const std::string& secret) {
    formats::KeychainItem keychainItem(item);
    return keychainItem.setObject(Value(secret), security::kSecValueData);
}

// Takes each secret through the same steps: nothing stored, nothing to do; otherwise the keychain
// must hold a value before the copy in the defaults is deleted. Running it again is harmless,
// since a moved key is no longer found.
void moveSecretsOutOfUserDefaults() {
    auto defaults = UserDefaults::standardUserDefaults();
    bool moved = false;
    for (const char* key : {kRelayPasswordItem, kCommunitySecretItem}) {
        const Value stored = defaults->objectForKey(key);
        if (stored.isNull()) continue;
        // The keychain keeps what the configuration wrote last; the old copy only fills a gap.
        formats::KeychainItem item(key);
        // The write on the right runs only when the keychain holds no text for this item. A value
        // already there wins, and the old copy is then simply dropped.
        const bool kept = !item.objectForKey(security::kSecValueData).stringValue().empty() ||
                          item.setObject(Value(stored.stringValue()), security::kSecValueData);
        if (!kept) {
            QLOG(nullptr, "Could not move a secret from the user defaults to the keychain; it stays where it is");
            continue;
        }
        // A keychain this run cannot use (one it cannot open, or a key file it may not use)
        // keeps them for this run alone: they stay in the defaults too, until a run that can.
        if (security::Keychain::shared()->keptForThisProcessOnly()) continue;
        defaults->removeObjectForKey(key);
        moved = true;
    }
    // The defaults are written out once, after both keys, and not at all when nothing was removed.
    if (moved) defaults->synchronize();
}

// Gives the bar position of each module, in module order. Names News, Photos, Map with a saved
// order of Photos 0, Map 1, News 2 give {2, 0, 1}. nullopt means the configuration's own order
// applies; removeSavedOrder, which may be null, is set just when a name is missing from an order
// of the right size.
std::optional<std::vector<std::size_t>> savedTabSlots(const Value& savedOrder, const std::vector<std::string>& names,
                                                      bool* removeSavedOrder) {
    if (removeSavedOrder) *removeSavedOrder = false;
    const Dictionary* order = savedOrder.dictionary();
    // A different number of modules refuses the saved order but leaves it stored, as the flag is
    // still false here.
    if (!order || order->size() != names.size()) return std::nullopt;
    std::vector<std::size_t> slots;
    std::vector<bool> taken(names.size(), false);
    for (const auto& name : names) {
        const Value* slot = order->find(name);
        if (!slot) {
            // A module was renamed or replaced: the saved order no longer describes these tabs.
            if (removeSavedOrder) *removeSavedOrder = true;
            return std::nullopt;
        }
        // The range test below comes before taken[s], so that the index is valid when it is read.
        // Two modules with one name would both find the same slot; the second sees it taken and
        // the whole order is refused.
        long long s = slot->integerValue();
        // Slots are trusted only as the shell writes them: each of 0..n-1 exactly once.
        if (!slot->isNumber() || s < 0 || static_cast<std::size_t>(s) >= names.size() || taken[s]) return std::nullopt;
        taken[s] = true;
        slots.push_back(static_cast<std::size_t>(s));
    }
    return slots;
}

// Does nothing unless the configured ad type is "mirabel". A missing ad tag is passed on as an
// empty application id.
void quillanAppDelegate::initialize() {
    if (GlobalVariables::textForKeyPath("configuration.ad_type").value_or("") == "mirabel") {
        mirabel::MirabelAnalyticsManager::sharedInstance().initializeWithAppID(
            GlobalVariables::textForKeyPath("configuration.ad_tag").value_or(""), "1.0", nullptr, false);
        QLOG(nullptr, "MM called");
        // The ad cache's cycle (house-keeping, then a first load a few seconds on) starts with
        // the analytics it reports through.
        if (auto adServer = mirabel::MirabelAdServer::sharedServer()) adServer->start();
    }
}

quillanAppDelegate::quillanAppDelegate() = default;

// The counterpart of initializeDataStore in applicationDidFinishLaunching. It also runs for a
// delegate that was never launched.
quillanAppDelegate::~quillanAppDelegate() { content::DataStore::shutdown(); }

std::shared_ptr<quillanAppDelegate> quillanAppDelegate::shared() { return gShared.lock(); }

// After the shared setup one of three ways is taken: login, intro movie or straight on. Login is
// tested first, and its end leads directly to continueLaunching, so with both configured the movie
// is not shown.
void quillanAppDelegate::applicationDidFinishLaunching(ui::Application&) {
    // Comes first because shared() answers nullptr until this is set.
    gShared = weak_from_this();
    // What runs of this home that have ended left in tmp (a killed run's downloads and sounds):
    // a run still going keeps its own.
    if (const std::size_t removed = foundation::removeTemporaryFoldersOfEndedRuns())
        QLOG(this, "removed the temporary files of %zu ended run(s)", removed);
    screens::installFeedListRoutes();
    social::installShareScreen();
    // A tap in the custom banner's page slides the web panel out over the whole window.
    ads::setSlidingPanelOpener([](const ui::WebRequest& request) {
        // The delegate is looked up at the time of the tap instead of being captured, so the
        // opener can outlast it; without a delegate the panel gets no window.
        auto delegate = shared();
        screens::WebSliderViewController::popOut(request, delegate ? delegate->window() : nullptr);
    });
    core::TarselAnalytics::logApplicationDownload();
    content::DataStore::initializeDataStore();
    ui::AudioSession::sharedInstance().setCategory(ui::kAudioSessionCategoryPlayback);
    // Has to precede the making of tabs: makeRootScreen stores or resets the same keychain items,
    // and an old copy moved in afterwards could refill one that was just reset.
    moveSecretsOutOfUserDefaults();

    auto defaults = UserDefaults::standardUserDefaults();
    std::optional<std::string> buildNumber = GlobalVariables::textForKeyPath("build.pk");
    Dictionary info = bundleInfo();
    std::string version = info["CFBundleVersion"].stringValue();
    Value revision = info["TarselSVNRevision"];

    std::string storedVersion = defaults->stringForKey(kVersionPreferenceKey);
    // Archives are kept only for the version that wrote them: stored "1.2" against "1.3" clears
    // them, and so does a first run. A bundle without a version stores an empty text, so its
    // archives are cleared at each launch.
    if (storedVersion.empty() || storedVersion != version) removeAllArchivedFeeds();
    defaults->setString(version, kVersionPreferenceKey);
    if (buildNumber) defaults->setString(*buildNumber, core::kBuildNumberPreferenceKey);
    else defaults->removeObjectForKey(core::kBuildNumberPreferenceKey);
    defaults->setObject(revision, kRevisionPreferenceKey);
    // A one-time request: the flag is switched off again here, so the next launch keeps its
    // archives.
    if (defaults->boolForKey(kResetPreferenceKey)) {
        removeAllArchivedFeeds();
        defaults->setBool(false, kResetPreferenceKey);
    }
    defaults->synchronize();

    kestrel::KestrelAPI::startSession(core::analyticsKey());

    // What the configuration and the bundle decide for every later request and parse.
    net::HTTPRequest::setUserAgentSource({info, foundation::localeIdentifierFromEnvironment()});
    // Pages in web views are fetched as the app's requests are, and see that name as theirs.
    if (auto agent = net::HTTPRequest::defaultUserAgentString()) ui::WebView::setUserAgent(*agent);
    content::AbstractParser::setMaxEntries(GlobalVariables::integerForKeyPath("configuration.max_stories"));

    // The window watches touches on the entry page for the entry screen's bar (taps and scrolls).
    window_ = std::make_shared<screens::SnoopWindow>(ui::Screen::mainScreen().bounds());
    if (GlobalVariables::boolForKeyPath("configuration.login")) {
        std::string loginURL = GlobalVariables::textForKeyPath("configuration.login_url").value_or("");
        if (loginURL.empty()) {
            // The configuration cannot be used: say so and show nothing, rather than crash.
            launchError_ = kLoginURLError;
            QLOG(this, "%s", kLoginURLError);
            return;
        }
        auto login = std::make_shared<screens::LoginViewController>();
        login->setDelegate(std::static_pointer_cast<screens::LoginViewControllerDelegate>(shared_from_this()));
        login->setLoginURL(loginURL);
        // addSubview is handed just the view, so this member keeps the controller until
        // loginViewController() releases it.
        loginViewController_ = login;
        window_->addSubview(login->view());
        window_->makeKeyAndVisible();
        return;
    }
    if (GlobalVariables::boolForKeyPath("application.show_intro_video")) {
        // The movie screen sends continueLaunching when the movie ends.
        splashViewController_ = std::make_shared<screens::SplashViewController>();
        window_->addSubview(splashViewController_->view());
        window_->makeKeyAndVisible();
        return;
    }
    continueLaunching();
}

// The unnamed flag is not read, so launching goes on whatever it says. The key problem must be
// stored before continueLaunching, because makeRootScreen quotes it when an encrypted message
// module has to be left out.
void quillanAppDelegate::loginViewController(screens::LoginViewController& controller, bool) {
    keyProblem_ = controller.keyProblem();
    continueLaunching();
    // Released last, as this may be the final reference: do not use `controller` after it.
    loginViewController_.reset();
}

// Returns "" for a known type, else a sentence for the tab and the log. The loop collects the
// names while it compares, so the list is complete exactly when nothing matched. A text "blog" is
// shown in quotes, a value of another kind by its description. A new kind of module has to be
// added here as well as in makeRootScreen, or its name is reported as unknown should it reach the
// feed list.
std::string quillanAppDelegate::moduleTypeProblem(const Value& type) {
    // The kinds the shell makes, and the names publishers give a plain feed list.
    static const char* const kKnown[] = {"album", "feed", "georss", "html", "message", "ning", "rss"};
    std::string known;
    for (const char* name : kKnown) {
        if (type.isString() && type.stringValue() == name) return "";
        known += (known.empty() ? "" : ", ") + std::string(name);
    }
    if (type.isNull()) return "the module has no type (the types are: " + known + "); it is shown as a feed list";
    const std::string written = type.isString() ? "\"" + type.stringValue() + "\"" : type.description();
    return "module type " + written + " is none of " + known + "; it is shown as a feed list";
}

// Returns nullptr to leave a module out, with the reason in *leftOut. *needsLocation is set to
// true where needed and not cleared, so one flag gathers the answer over several modules. Some
// kinds also write their settings under fixed names in the defaults or the keychain, where a later
// module of the same kind replaces the values of an earlier one.
std::shared_ptr<ui::ViewController> quillanAppDelegate::makeRootScreen(const Value& module, std::size_t index,
                                                                       bool* needsLocation, std::string* leftOut) {
    const Value& fields = module["fields"];
    const std::string name = fields["name"].stringValue();
    const std::string type = fields["type"].stringValue();
    const std::string url = fields["url"].stringValue();
    const Value& settings = fields["settings"]["fields"];
    auto defaults = UserDefaults::standardUserDefaults();

    if (type == "album") return screens::PhotoThumbnailController::initWithFeedURL(url, name);
    if (type == "html") {
        auto bridge = std::make_shared<bridge::OrventWebBridgeDelegate>();
        bridge->setModuleName(name);
        bridge->applicationDidFinishLaunching(ui::Application::sharedApplication());
        // The caller receives just the bridge's view controller, so this list is what holds on to
        // the bridge itself.
        bridges_.push_back(bridge);
        return bridge->viewController();
    }
    if (type == "ning") {
        // Key and address go to the defaults, but the secret goes to the keychain. Surrounding
        // blanks and line ends are cut off both key and secret before they are stored.
        defaults->setString(trimmed(settings["key"].stringValue()), "NING_CONSUMER_KEY");
        storeSecret(kCommunitySecretItem, trimmed(settings["secret"].stringValue()));
        defaults->setString(url, "NING_SUBDOMAIN");
        auto screen = std::make_shared<social::NingProfileViewController>();
        screen->setTitle(name);
        return screen;
    }
    if (type == "georss") {
        QLOG(this, "has geo feed");
        *needsLocation = true;
        auto screen = screens::GeoFeedTableViewController::initWithFeed(url, name);
        // This is the module's place in the configuration, which differs from its place in the bar
        // once a saved order applies.
        screen->setTabBarIndex(static_cast<int>(index));
        if (module.isDictionary()) screen->setModule(*module.dictionary());
        return screen;
    }
    if (type == "message") {
        QLOG(this, "is a send message feed");
        // Only the exact text "email" selects the mail relay; another method, or none, gets the
        // plain message screen and leaves the relay settings alone.
        bool email = settings["method"].stringValue() == "email";
        std::string relayProblem;
        if (settings.isDictionary() && email) {
            defaults->setObject(Value(url), "toAddress");
            defaults->setObject(settings["server"], "servername");
            if (settings.dictionary()->contains("port")) defaults->setObject(settings["port"], "portNumber");
            defaults->setObject(settings["username"], "username");
            // The relay password is a secret: it lives in the keychain, never in the defaults.
            if (settings["password"].isString())
                storeSecret(kRelayPasswordItem, settings["password"].stringValue());
            else
                formats::KeychainItem(kRelayPasswordItem).resetKeychainItem();
            // Together with the reset above for a missing password, this makes the current
            // configuration decide: neither an old keychain value nor a plain copy in the defaults
            // outlives it.
            defaults->removeObjectForKey("password");
            relayProblem = copyRelaySecuritySettings(settings);
            defaults->synchronize();
        }
        bool encryption = GlobalVariables::boolForKeyPath("configuration.encryption");
        // With encryption configured and no key recorded, the module gets no screen. The reason is
        // the login's own when it reported one, otherwise a general sentence. Without encryption
        // the key is not looked at.
        if (encryption && !defaults->boolForKey("encryption_key_set")) {
            *leftOut = "its messages are encrypted, and " +
                       (keyProblem_.empty() ? std::string("no login has brought the key for them") : keyProblem_);
            return nullptr;
        }
        std::shared_ptr<messages::MessageViewController> screen;
        if (email) {
            auto mail = std::make_shared<messages::EmailViewController>("", "");
            mail->setRelayProblem(relayProblem);
            screen = mail;
        } else screen = std::make_shared<messages::SendMessageViewController>("", "");
        // Both kinds of message screen share a base class, so the settings from here on are
        // applied once for either.
        screen->setUseEncryption(encryption);
        screen->setModuleIndex(static_cast<int>(index));
        bool includeLocation = settings["include_location"].boolValue();
        screen->setIncludeLocation(includeLocation);
        if (includeLocation) *needsLocation = true;
        return screen;
    }
    // Every other module is a feed list; a type that names no kind of module is said on the tab.
    auto list = screens::FeedTableViewController::create(url, name);
    list->setTabBarIndex(static_cast<int>(index));
    if (module.isDictionary()) list->setModule(*module.dictionary());
    if (std::string problem = moduleTypeProblem(fields["type"]); !problem.empty()) {
        QLOG(this, "Module \"%s\": %s", name.c_str(), problem.c_str());
        list->setModuleProblem(problem);
    }
    return list;
}

// The meeting point of the launch paths: it places the modules, fills the tab bar, registers the
// shared browser and shows the window. It can be called again, and then just the part above the
// alreadyDidLoad_ test is repeated.
void quillanAppDelegate::continueLaunching() {
    auto& app = ui::Application::sharedApplication();
    app.setStatusBarHidden(false);
    const Value& application = GlobalVariables::valueForKeyPath("application");
    // Push registration is requested only when both key and secret are texts, since the token
    // upload later signs in with the pair.
    if (application["urbanairship_app_key"].isString() && application["urbanairship_app_secret"].isString())
        app.registerForRemoteNotificationTypes(ui::kRemoteNotificationTypeBadge | ui::kRemoteNotificationTypeSound |
                                               ui::kRemoteNotificationTypeAlert);
    // A second pass would build a second set of tabs and append to tabPlaces_ again.
    if (alreadyDidLoad_) return;
    alreadyDidLoad_ = true;

    auto defaults = UserDefaults::standardUserDefaults();
    Value modulesValue = GlobalVariables::valueForKeyPath("modules");
    // Anything but an array counts as no modules, and then no tab bar is made.
    std::vector<Value> modules = modulesValue.array() ? *modulesValue.array() : std::vector<Value>{};
    std::vector<std::string> names;
    for (const auto& m : modules) names.push_back(m["fields"]["name"].stringValue());
    bool removeSaved = false;
    auto slots = savedTabSlots(defaults->objectForKey(kTabBarItemOrderKey), names, &removeSaved);
    if (removeSaved) {
        defaults->removeObjectForKey(kTabBarItemOrderKey);
        defaults->synchronize();
    }

    // A std::map is walked in ascending key order, so storing by slot sorts the tabs. Modules
    // News, Photos, Map with slots {2, 0, 1} come out as Photos, Map, News. Without a saved order
    // the key is the module's own index.
    std::map<std::size_t, TabPlace> bySlot;
    bool needsLocation = false;
    bool headerImage = GlobalVariables::valueForKeyPath("configuration.header_image").type() != Value::Type::Null;
    for (std::size_t i = 0; i < modules.size(); ++i) {
        rootViewController_.reset();
        TabPlace& place = bySlot[slots ? (*slots)[i] : i];
        place.module = i;
        place.name = names[i];
        rootViewController_ = makeRootScreen(modules[i], i, &needsLocation, &place.leftOut);
        // The place stays in bySlot with its reason, so a module without a tab still appears in
        // tabPlaces_.
        if (!rootViewController_) {
            QLOG(this, "root view controller is nil for module: %s", names[i].c_str());
            if (place.leftOut.empty()) place.leftOut = "it made no screen";
            QLOG(this, "Module \"%s\" has no tab: %s", names[i].c_str(), place.leftOut.c_str());
            continue;
        }
        auto navigation = std::make_shared<ui::NavigationController>(rootViewController_);
        navigation->setDelegate(std::static_pointer_cast<ui::NavigationControllerDelegate>(shared_from_this()));
        if (headerImage) addHeaderBorder(navigation);
        std::string icon = modules[i]["fields"]["icon"].stringValue();
        auto image = icon.empty() ? nullptr : ui::Image::imageNamed("/tabbar_images/" + icon);
        // The title must remain the module's name: persistTabOrder saves positions under the tab
        // titles, and savedTabSlots looks them up by module name.
        navigation->setTabBarItem(std::make_shared<ui::TabBarItem>(names[i], image, static_cast<int>(i)));
        // Overwritten in each round, so it ends as the last tab made in configuration order, which
        // need not be the last one in the bar.
        navigationController_ = navigation;
        place.tab = navigation;
    }
    // The member served the loop; clearing it stops the delegate from holding on to the last
    // module's screen.
    rootViewController_.reset();
    // Started once after the loop, however many modules asked for it.
    if (needsLocation) core::TarselLocation::sharedInstance()->start();

    // The test is for modules, not tabs: if every module was left out, an empty tab bar is still
    // made. With no modules tabBarController_ stays null, which the code below and persistTabOrder
    // check for.
    if (!modules.empty()) {
        tabBarController_ = std::make_shared<ui::TabBarController>();
        std::vector<std::shared_ptr<ui::ViewController>> tabs;
        for (auto& [slot, place] : bySlot) {
            // The tab is copied out before the whole place is moved into tabPlaces_, because a
            // moved-from place no longer holds it.
            if (place.tab) tabs.push_back(place.tab);
            tabPlaces_.push_back(std::move(place));
        }
        tabBarController_->setViewControllers(tabs);
        window_->addSubview(tabBarController_->view());
    }
    const Value& configuration = GlobalVariables::valueForKeyPath("configuration");
    // The tint needs all three components; with one missing the bar keeps its own colour. Values
    // of 0 to 255 are scaled to 0 to 1, so 51 becomes 0.2.
    if (tabBarController_ && configuration.dictionary() && configuration.dictionary()->contains("header_bg_red") &&
        configuration.dictionary()->contains("header_bg_green") &&
        configuration.dictionary()->contains("header_bg_blue")) {
        tabBarController_->moreNavigationController()->navigationBar()->setTintColor(
            ui::Color::rgb(static_cast<float>(configuration["header_bg_red"].doubleValue() / 255.0),
                           static_cast<float>(configuration["header_bg_green"].doubleValue() / 255.0),
                           static_cast<float>(configuration["header_bg_blue"].doubleValue() / 255.0), 1.0f));
    }
    auto browser = std::make_shared<screens::WebpageViewController>();
    browser->view()->setFrame(ui::Rect(0, 0, 320, 480));
    // From here shared() returns this browser instead of making its own, so it is registered
    // before the window appears and links can be tapped.
    screens::WebpageViewController::setShared(browser);
    webpageController_ = browser;
    if (tabBarController_)
        tabBarController_->setDelegate(std::static_pointer_cast<ui::TabBarControllerDelegate>(shared_from_this()));
    window_->makeKeyAndVisible();
}

// Draws the header picture with a black line along its lower edge into one 320 by 44 image, then
// uses that image for the navigation bar and, where the root is a MasterController, for the root
// as well.
void quillanAppDelegate::addHeaderBorder(const std::shared_ptr<ui::NavigationController>& navigationController) {
    auto header = ui::Image::imageNamed("header_image.png");
    // Opens an off-screen context that becomes the current one. It must be closed by
    // endImageContext, and the finished image has to be taken before that.
    ui::beginImageContext(ui::Size{320, 44});
    // Without a header picture the image holds just the line.
    if (header) ui::currentContext()->drawImage(*header, ui::Rect(0, 0, 320, 44));
    auto* context = ui::currentContext();
    context->setStrokeColor(ui::Color::black());
    context->setLineWidth(1.0);
    context->beginPath();
    context->moveToPoint(0, 44);
    context->addLineToPoint(320, 44);
    context->closePath();
    context->drawPath();
    auto image = ui::imageFromCurrentImageContext();
    ui::endImageContext();
    auto root = navigationController->viewControllers().empty() ? nullptr : navigationController->viewControllers()[0];
    if (auto master = std::dynamic_pointer_cast<screens::MasterController>(root)) master->setHeaderImage(image);
    screens::UINavigationBarCategory::setBackgroundImage(*navigationController->navigationBar(), image,
                                                         screens::UINavigationBarCategory::kHeaderBackgroundTag);
    // The title is blanked so that no text competes with the picture in the bar.
    if (root) root->setTitle("");
}

void quillanAppDelegate::navigationControllerDidShowViewController(ui::NavigationController& navigationController,
                                                                   const std::shared_ptr<ui::ViewController>&, bool) {
    // The tag must be the one addHeaderBorder used, as it is what identifies the background to
    // reset.
    screens::UINavigationBarCategory::resetBackground(*navigationController.navigationBar(),
                                                      screens::UINavigationBarCategory::kHeaderBackgroundTag);
}

void quillanAppDelegate::applicationDidBecomeActive(ui::Application&) {
    // Asked for at each activation, not just at launch, so returning to the application also looks
    // for a newer configuration.
    GlobalVariables::vars()->startUpdateWithDelegate(
        std::static_pointer_cast<core::GlobalVariablesDelegate>(shared_from_this()));
}

void quillanAppDelegate::applicationWillTerminate(ui::Application&) {
    // The order is saved first, so a slow or failed stop of the background work cannot lose it.
    persistTabOrder();
    terminatedOrderly_ = stopBackgroundWork(terminationTimeout());
}

// Reads the limit in seconds, falling back to kTerminationTimeout for whatever is not a usable
// number. Text "5" gives 5 and "0" gives 0, meaning no wait; "5s" is refused because parsing stops
// at the "s", "-1" is negative, and "inf" parses but is not finite.
double terminationTimeout() {
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    const foundation::Value setting = defaults->objectForKey(kTerminationTimeoutSetting);
    double seconds = setting.doubleValue();
    if (const std::string* text = setting.string()) {
        // From the command line the setting is text: all of it must be the number.
        char* end = nullptr;
        seconds = std::strtod(text->c_str(), &end);
        // Empty text needs its own test: strtod then stops at the start, which is also the end,
        // and would pass as a complete number.
        if (text->empty() || end != text->c_str() + text->size()) return kTerminationTimeout;
    } else if (!setting.isNumber()) {
        return kTerminationTimeout;
    }
    return std::isfinite(seconds) && seconds >= 0 ? seconds : kTerminationTimeout;
}

// Terminating lets the delegate stop its work, and the second stop here catches what is still
// running or was started meanwhile. Each stop has its own full time limit, so the wait can
// approach twice the setting. The answer is true only if both went well; a delegate of another
// type is not asked.
bool terminateApplication(ui::Application& app) {
    app.terminate();
    const auto delegate = std::dynamic_pointer_cast<quillanAppDelegate>(app.delegate());
    const bool stopped = stopBackgroundWork(terminationTimeout());
    return stopped && (!delegate || delegate->terminatedOrderly());
}

// Cancels first, then waits, then stops the network thread and the worker pool. True means that
// the work ran out in time and the pool's threads were joined.
bool stopBackgroundWork(double timeout) {
    using Clock = std::chrono::steady_clock;
    // One deadline covers both waits: with a limit of 5 seconds, 3 spent on the requests leave 2
    // for the pool. The steady clock keeps a change of the system time from stretching or cutting
    // it, and remaining() stops at 0.
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
    auto remaining = [&] { return std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count()); };

    foundation::OperationQueue::cancelAllOperationsInEveryQueue();
    // Analytics reports still on their way are given up (what they carried stays saved for the
    // next run): quitting does not wait for a slow report server.
    kestrel::KestrelSession::cancelSends();
    // The main loop keeps running during the wait instead of blocking, so that work which reports
    // back on the main thread can finish. Queued operations, background jobs and the network must
    // all be idle at the same moment.
    const bool quiet = foundation::RunLoop::main().runUntil(
        [] {
            return foundation::OperationQueue::operationCountInEveryQueue() == 0 &&
                   foundation::backgroundWorkCount() == 0 && !net::HTTPRequest::isNetworkInUse();
        },
        remaining());
    if (!quiet)
        QLOG(nullptr, "Quitting with %zu requests and %zu background jobs still running",
             foundation::OperationQueue::operationCountInEveryQueue(), foundation::backgroundWorkCount());
    // Done even when the wait ran out, and after it, because requests still finishing need the
    // network thread.
    net::HTTPRequest::stopNetworkThread();
    const bool joined = foundation::stopWorkerPool(remaining());
    return quiet && joined;
}
// Saved here too, since the system may end an application in the background without calling
// applicationWillTerminate.
void quillanAppDelegate::applicationDidEnterBackground(ui::Application&) { persistTabOrder(); }

void quillanAppDelegate::theFeed(const std::shared_ptr<content::Feed>& feed, std::shared_ptr<content::FeedParser> parser) {
    QLOG(this, "amount of feed items is: %zu", feed ? feed->entries().size() : std::size_t{0});
    // The parser was passed by value, so this gives up just the reference held by this call.
    parser.reset(); // its work is done
}

// Saves the bar's present order as title and position, counting from 0. Tabs with the same title
// share one entry, and modules without a tab have none; the order is then shorter than the module
// list, and savedTabSlots falls back to the configuration's order. Without a tab bar nothing is
// written and the earlier order stays.
void quillanAppDelegate::persistTabOrder() {
    if (!tabBarController_) return;
    Dictionary order;
    long long position = 0;
    for (const auto& tab : tabBarController_->viewControllers()) order.set(tab->tabBarItem()->title(), position++);
    auto defaults = UserDefaults::standardUserDefaults();
    defaults->setObject(Value(order), kTabBarItemOrderKey);
    defaults->synchronize();
}

void quillanAppDelegate::applicationDidRegisterForRemoteNotificationsWithDeviceToken(ui::Application&,
                                                                                     const foundation::Data& token) {
    static const char* hex = "0123456789abcdef";
    std::string tokenText;
    for (auto b : token) {
        // High half first, and two digits for each byte, so that leading zeros survive: 0xaf
        // becomes "af" and 0x05 becomes "05".
        tokenText += hex[b >> 4];
        tokenText += hex[b & 15];
    }
    auto defaults = UserDefaults::standardUserDefaults();
    std::string base = defaults->stringForKey(kPushServiceBaseURLKey);
    // A base address in the defaults takes precedence over the built-in one.
    if (base.empty()) base = kDefaultPushServiceBaseURL;
    auto request = net::HTTPRequest::requestWithURL(base + "/api/device_tokens/" + tokenText + "/");
    request->setRequestMethod("PUT");
    request->setUsername(GlobalVariables::textForKeyPath("application.urbanairship_app_key").value_or(""));
    request->setPassword(GlobalVariables::textForKeyPath("application.urbanairship_app_secret").value_or(""));
    // The reply is not used; the queue keeps the request alive until it ends. It is the app's own
    // errand: no screen waits for it.
    request->setBackgroundTraffic(true);
    // Made at the first registration and reused afterwards. It is a member because the queue has
    // to outlast this call for the upload to finish.
    if (!pushQueue_) {
        pushQueue_ = foundation::OperationQueue::create();
        pushQueue_->setBackgroundTraffic(true);
    }
    pushQueue_->addOperation(request);
    // The stored text includes the "Device Token: " prefix, so a reader of this key does not get
    // the bare token.
    defaults->setString("Device Token: " + tokenText, kDeviceTokenKey);
    defaults->synchronize();
    QLOG(this, "device token = %s", tokenText.c_str());
}

void quillanAppDelegate::applicationDidFailToRegisterForRemoteNotificationsWithError(ui::Application&,
                                                                                     const foundation::Error& error) {
    // A failed registration is just logged; the application carries on without push messages.
    QLOG(this, "Error in registration. Error: %s", error.description().c_str());
}

void quillanAppDelegate::applicationDidReceiveRemoteNotification(ui::Application&, const Dictionary& payload) {
    QLOG(this, "remote notification: %s", Value(payload).description().c_str());
    // The alert may be a text or a dictionary whose body is the text; anything else shows nothing.
    const Value root(payload);
    // `alert` refers into `root`, so the payload is wrapped in a named local that lives to the end
    // of the call. Both {"aps": {"alert": "Hi"}} and {"aps": {"alert": {"body": "Hi"}}} show "Hi".
    const Value& alert = root["aps"]["alert"];
    std::string message;
    if (alert.isString()) message = *alert.string();
    else if (alert["body"].isString()) message = *alert["body"].string();
    else return;
    ui::AlertView::create("Remote Notification", message, {}, "ok")->show();
}

} // namespace quillan::shell
