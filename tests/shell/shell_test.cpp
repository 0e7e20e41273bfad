// The launch sequence and tab shell.
#include "src/shell/quillanAppDelegate.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/network/NetworkReachability.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Control.h"
#include "platform/ui/Image.h"
#include "platform/foundation/Date.h"
#include "src/content/DataStore.h"
#include "src/content/FeedParser.h"
#include "src/core/GlobalVariables.h"
#include "src/net/HTTPRequest.h"
#include "src/core/TarselAnalytics.h"
#include "src/kestrel/KestrelAPI.h"
#include "src/kestrel/KestrelSession.h"
#include "src/mirabel/ads/MirabelAdServer.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"
#include "src/core/TarselLocation.h"
#include "src/screens/EntryViewController.h"
#include "src/screens/FeedTableViewController.h"
#include "src/screens/GeoFeedTableViewController.h"
#include "src/screens/LoginViewController.h"
#include "src/screens/MasterController.h"
#include "src/screens/NavigationBarBackground.h"
#include "src/screens/PhotoThumbnailController.h"
#include "src/formats/KeychainItem.h"
#include "src/screens/SnoopWindow.h"
#include "src/screens/WebSliderViewController.h"
#include "src/ads/CustomAdView.h"
#include "src/messages/EmailViewController.h"
#include "src/messages/MessageViewController.h"
#include "src/messages/SendMessageViewController.h"
#include "src/social/ning/NingScreens.h"
#include "tests/support/LoopbackHTTPServer.h"
#include "tests/support/Sandbox.h"
#include "tests/support/OfflineWebPages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <sys/stat.h>

using namespace quillan;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Builds one entry of the "modules" list in the nesting the shell reads: the values sit under
// "fields", and a module's settings sit under a second "fields" inside "settings". The address
// ends in the module's name, so a test can tell whose address it reads back, as the e-mail test
// does with toAddress. Empty settings leave the key out altogether.
Value module(const std::string& name, const std::string& type, Dictionary settings = {}) {
    Dictionary fields{{"name", name}, {"type", type}, {"url", "http://127.0.0.1:9/" + name}, {"icon", "x.png"}};
    if (!settings.empty()) fields.set("settings", Dictionary{{"fields", settings}});
    return Dictionary{{"fields", fields}};
}

// Gives each test a home and a bundle of its own and clears the process-wide singletons around it.
// A test calls writeConfiguration(), stores and synchronizes any defaults it needs, and then calls
// launch(), which may be repeated to play a relaunch. Configuration or defaults changed after
// launch() take effect at the next one.
class Shell : public ::testing::Test {
protected:
    // The singletons outlive a single test, so they are cleared here as well as in TearDown(). The
    // keychain comes first: with no shared store set, the next use opens the one at the default
    // path, which lies in this test's home.
    void SetUp() override {
        security::Keychain::setShared(nullptr); // the keychain file of this (fresh) home
        // The analytics reports go to this machine's port 9, where nobody listens.
        foundation::UserDefaults::standardUserDefaults()->setString("http://127.0.0.1:9/aap.do",
                                                                    kestrel::kReportServerSetting);
        // Written out, so that each launch() (which reads the defaults again) keeps it.
        foundation::UserDefaults::standardUserDefaults()->synchronize();
        // The flag source must be in place before any launch, since the services started there may
        // ask for reachability.
        auto flags = std::make_shared<network::FixedReachabilityFlagSource>(); // offline: nothing is fetched
        network::NetworkReachabilityTarget::setFlagSource(flags);
        ui::Application::sharedApplication().reset();
        ui::AlertView::clearRecords();
        mirabel::MirabelAnalyticsManager::resetForTesting();
        mirabel::MirabelAdServer::resetForTesting();
        // Version 1.0 is the starting point for each test; one that needs another version or a
        // bundle name writes Info.plist again before launching.
        writeInfo("1.0");
    }
    // Runs while the fixture's members still exist, since gtest destroys the fixture object after
    // TearDown(). Whatever is stopped here therefore still finds the sandbox's files. The flag
    // source goes back to the default so that later tests do not inherit the offline one.
    void TearDown() override {
        delegate.reset();
        ui::Application::sharedApplication().reset();
        network::NetworkReachabilityTarget::setFlagSource(nullptr);
        core::GlobalVariables::resetForTesting();
        security::Keychain::setShared(nullptr);
        kestrel::KestrelAPI::resetForTesting(); // the test's report sends end before its files go
        mirabel::MirabelAdServer::resetForTesting();
    }

    // Replaces the bundle's configuration and makes the next read take it. The folder with the
    // saved copy is removed too, and the values in memory are dropped; otherwise a second call in
    // the same test could be answered from the earlier configuration. A failed ASSERT in here
    // returns from this helper alone, so the test is marked failed but its body runs on.
    void writeConfiguration(const Dictionary& root) {
        ASSERT_TRUE(foundation::PropertyList::writeFile(Value(root), bundle + "/global.plist"));
        std::filesystem::remove_all(std::filesystem::path(core::GlobalVariables::copyPath()).parent_path());
        core::GlobalVariables::resetForTesting();
    }
    // Writes the whole file anew, so keys put there by other means are gone afterwards.
    void writeInfo(const std::string& version) {
        ASSERT_TRUE(foundation::PropertyList::writeFile(
            Value(Dictionary{{"CFBundleVersion", version}, {"TarselSVNRevision", "812"}}), bundle + "/Info.plist"));
    }
    // A fresh process: the defaults read again from their file, a new delegate launched.
    void launch() {
        // The old delegate and the application's state are dropped before the new delegate exists,
        // so nothing a previous launch built can be mistaken for the result of this one.
        delegate.reset();
        ui::Application::sharedApplication().reset();
        // Replaces the defaults object. A test must synchronize() what it wants the launch to see,
        // and fetch standardUserDefaults() again afterwards, because a pointer taken earlier
        // refers to the object of the previous run.
        foundation::UserDefaults::resetStandardUserDefaults();
        delegate = std::make_shared<shell::quillanAppDelegate>();
        ui::Application::sharedApplication().setDelegate(delegate);
        ui::Application::sharedApplication().launch();
    }
    // Reads the titles from the tab items in the current tab order, not the configuration order.
    // Without a tab bar the list is empty, which is also what a tab bar without tabs gives, so a
    // test that must tell the two apart asks tabBarController() itself.
    std::vector<std::string> tabTitles() const {
        std::vector<std::string> titles;
        if (auto tabs = delegate->tabBarController())
            for (const auto& c : tabs->viewControllers()) titles.push_back(c->tabBarItem()->title());
        return titles;
    }

    // Declared first on purpose of order: members are initialised from top to bottom, and bundle
    // is taken from sandbox. Destruction runs the other way, so the delegate is released before
    // the sandbox.
    test::Sandbox sandbox{"quillan-shell"};
    std::string bundle = sandbox.bundle();
    std::shared_ptr<shell::quillanAppDelegate> delegate;
};

} // namespace

// A saved order maps module names to slots and is used only when it covers the modules exactly,
// with slots 0 to 2 each taken once. The out-flag is a separate answer: among these cases it is
// set just for the renamed module, where the count fits but a name does not. The other misfits
// leave the order unused without setting it.
TEST(SavedTabOrder, AppliesOnlyAsOnePermutationOfTheModules) {
    const std::vector<std::string> names{"A", "B", "C"};
    struct Case {
        const char* name;
        Value saved;
        bool applies;
        bool removed;
    };
    // Each refused case breaks one rule. "text slot" shows that the text "2" is not converted to a
    // number, and "duplicate slot" that a right count with known names is not enough, as slot 2
    // would stay empty.
    const Case cases[] = {
        {"valid", Dictionary{{"A", 2}, {"B", 0}, {"C", 1}}, true, false},
        {"absent", Value(), false, false},
        {"wrong count", Dictionary{{"A", 0}, {"B", 1}}, false, false},
        {"extra entry", Dictionary{{"A", 0}, {"B", 1}, {"C", 2}, {"D", 3}}, false, false},
        {"renamed module", Dictionary{{"A", 0}, {"B", 1}, {"Z", 2}}, false, true},
        {"duplicate slot", Dictionary{{"A", 0}, {"B", 0}, {"C", 1}}, false, false},
        {"out of range", Dictionary{{"A", 0}, {"B", 1}, {"C", 7}}, false, false},
        {"negative", Dictionary{{"A", 0}, {"B", 1}, {"C", -1}}, false, false},
        {"text slot", Dictionary{{"A", 0}, {"B", 1}, {"C", "2"}}, false, false},
    };
    for (const auto& c : cases) {
        // Starts false on each turn, so an answer from the case before cannot carry over.
        bool removed = false;
        auto slots = shell::savedTabSlots(c.saved, names, &removed);
        EXPECT_EQ(slots.has_value(), c.applies) << c.name;
        EXPECT_EQ(removed, c.removed) << c.name;
    }
    // The result lists the slot of each module in the order of names: A goes to 2, B to 0 and C to
    // 1, hence {2, 0, 1}. The inverse reading, the module in each slot, would be {1, 2, 0}, so
    // these numbers tell the two apart. The call also shows that a null out-flag is accepted.
    EXPECT_EQ(*shell::savedTabSlots(Dictionary{{"A", 2}, {"B", 0}, {"C", 1}}, names, nullptr),
              (std::vector<std::size_t>{2, 0, 1}));
}

TEST_F(Shell, TabOrderPersistsAcrossARelaunch) {
    writeConfiguration(Dictionary{{"modules", Array{module("One", "message"), module("Two", "message"),
                                                    module("Three", "message")}}});
    launch();
    ASSERT_EQ(tabTitles(), (std::vector<std::string>{"One", "Two", "Three"}));
    // Takes the tab at index 2 and puts it at 0: One, Two, Three becomes Three, One, Two.
    delegate->tabBarController()->moveViewController(2, 0);
    // The launch that follows reads the defaults from their file again, so the new order must have
    // been written by the time the application is in the background.
    ui::Application::sharedApplication().enterBackground();
    launch();
    EXPECT_EQ(tabTitles(), (std::vector<std::string>{"Three", "One", "Two"}));
    auto tabs = delegate->tabBarController()->viewControllers();
    // Three now stands at position 0 but was module 2 in the configuration. Code that looks up a
    // module from a tab has to go by the tag, as the position changes when the user moves tabs.
    EXPECT_EQ(tabs[0]->tabBarItem()->tag(), 2) << "the tag stays the module's configuration index";

    // A module renamed since: the saved order is dropped and forgotten.
    writeConfiguration(Dictionary{{"modules", Array{module("One", "message"), module("Two", "message"),
                                                    module("Renamed", "message")}}});
    // The saved order still has three entries, but its "Three" matches no module any more. This is
    // the renamed-module case of savedTabSlots(), in which the stored value is also deleted and
    // the tabs fall back to the configuration order.
    launch();
    EXPECT_EQ(tabTitles(), (std::vector<std::string>{"One", "Two", "Renamed"}));
    EXPECT_TRUE(foundation::UserDefaults::standardUserDefaults()->objectForKey(shell::kTabBarItemOrderKey).isNull());
}

// With encryption on in the configuration, a message module gets a screen only once
// encryption_key_set is true in the defaults. Until then it is skipped with a log line, so there
// can be fewer tabs than modules; the ning module is not affected.
TEST_F(Shell, EncryptedMessageModuleWithoutAKeyGetsNoTab) {
    writeConfiguration(Dictionary{
        {"configuration", Dictionary{{"encryption", true}}},
        {"modules", Array{module("News", "message"), module("Secret", "message"), module("Community", "ning",
                                                                                        Dictionary{{"key", " k \n"}, {"secret", "s"}})}}});
    foundation::LogCapture log;
    launch();
    EXPECT_EQ(tabTitles(), (std::vector<std::string>{"Community"}));
    EXPECT_TRUE(log.contains("root view controller is nil for module: News"));
    EXPECT_TRUE(log.contains("root view controller is nil for module: Secret"));
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    // The configured key is " k \n"; the blanks and the line break around it are removed before it
    // is stored.
    EXPECT_EQ(defaults->stringForKey("NING_CONSUMER_KEY"), "k");
    EXPECT_EQ(defaults->stringForKey("NING_SUBDOMAIN"), "http://127.0.0.1:9/Community");

    // The flag alone is changed between the two launches, so the two extra tabs can be put down to
    // it.
    defaults->setBool(true, "encryption_key_set");
    defaults->synchronize();
    launch();
    EXPECT_EQ(tabTitles(), (std::vector<std::string>{"News", "Secret", "Community"}));
}

TEST_F(Shell, EmailModuleWritesTheRelaySettingsAndKeepsAnAbsentPort) {
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    // Stored before the launch, while the module's settings below name no port. The launch has to
    // leave 2525 standing instead of overwriting it with an empty or zero value.
    defaults->setObject(Value(2525), "portNumber");
    defaults->synchronize();
    writeConfiguration(Dictionary{{"modules", Array{module("Mail", "message",
                                                           Dictionary{{"method", "email"}, {"server", "smtp.local"},
                                                                      {"username", "u"}, {"password", "p"}})}}});
    launch();
    ASSERT_EQ(tabTitles(), (std::vector<std::string>{"Mail"}));
    auto nav = std::dynamic_pointer_cast<ui::NavigationController>(delegate->tabBarController()->viewControllers()[0]);
    // The module's type is "message"; it is the "method" setting of "email" that selects this
    // screen over the one that posts to a server.
    EXPECT_TRUE(std::dynamic_pointer_cast<messages::EmailViewController>(nav->topViewController()));
    // Fetched again because launch() replaced the defaults object that the pointer above referred
    // to.
    defaults = foundation::UserDefaults::standardUserDefaults();
    EXPECT_EQ(defaults->stringForKey("servername"), "smtp.local");
    EXPECT_EQ(defaults->stringForKey("toAddress"), "http://127.0.0.1:9/Mail");
    EXPECT_EQ(defaults->objectForKey("portNumber").integerValue(), 2525);
    EXPECT_FALSE(defaults->objectForKey("password").isString()) << "the password is not kept in the defaults";
    EXPECT_EQ(formats::KeychainItem("password").objectForKey(security::kSecValueData).stringValue(), "p");

    // A password an earlier version left in the defaults is removed at the next launch.
    defaults->setObject(Value("old"), "password");
    defaults->synchronize();
    launch();
    EXPECT_FALSE(foundation::UserDefaults::standardUserDefaults()->objectForKey("password").isString());
}

namespace {
// Makes a new KeychainItem for each call, so the answer comes from the keychain in use at that
// moment. A test that swaps the shared keychain must therefore ask before it puts the usual one
// back.
std::string keychainSecret(const char* item) {
    return formats::KeychainItem(item).objectForKey(security::kSecValueData).stringValue();
}
} // namespace

TEST_F(Shell, ModuleSecretsGoToTheKeychainNeverToFilesInTheClear) {
    writeConfiguration(Dictionary{
        {"modules", Array{module("Mail", "message",
                                 Dictionary{{"method", "email"}, {"server", "smtp.local"}, {"port", 2525},
                                            {"username", "u"}, {"password", "relay-Secret-4711"}}),
                          module("Community", "ning", Dictionary{{"key", "k"}, {"secret", " ning-Secret-0815\n"}})}}});
    launch();
    ASSERT_EQ(tabTitles(), (std::vector<std::string>{"Mail", "Community"}));
    EXPECT_EQ(keychainSecret(shell::kRelayPasswordItem), "relay-Secret-4711");
    // The configured secret has a leading blank and a trailing line break; the keychain gets it
    // without them.
    EXPECT_EQ(keychainSecret(shell::kCommunitySecretItem), "ning-Secret-0815");
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    EXPECT_TRUE(defaults->objectForKey("password").isNull());
    EXPECT_TRUE(defaults->objectForKey("NING_CONSUMER_SECRET").isNull());
    EXPECT_EQ(defaults->stringForKey("username"), "u");
    auto community = std::dynamic_pointer_cast<ui::NavigationController>(delegate->tabBarController()->viewControllers()[1]);
    auto profile = std::dynamic_pointer_cast<social::NingProfileViewController>(community->topViewController());
    ASSERT_TRUE(profile);
    // The service is looked at only after the view has been loaded and told that it will appear,
    // the order in which a tab controller would bring the screen up.
    profile->view();
    profile->viewWillAppear(false);
    ASSERT_TRUE(profile->ningService());
    // An empty problem means the service found its settings complete, although the secret is
    // absent from the defaults as checked above. It is the proof that moving the secret did not
    // cut the screen off from it.
    EXPECT_EQ(profile->ningService()->configurationProblem(), "");

    // On disk the secrets are only in the sealed keychain: the configuration copy, the user's
    // alone, leaves them out too.
    const std::string configurationCopy = core::GlobalVariables::copyPath();
    // The mask drops bits other than the permission bits, and what remains must be exactly read
    // and write for the owner.
    EXPECT_EQ(std::filesystem::status(configurationCopy).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Walks the whole home instead of a list of known files, so a secret that starts to leak into
    // a new file is caught too. The failure message names the file. Files are read as raw bytes,
    // so their format does not matter as long as the text would appear in them unchanged.
    for (const auto& file : std::filesystem::recursive_directory_iterator(foundation::homeDirectory())) {
        if (!file.is_regular_file()) continue;
        std::ifstream in(file.path(), std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(bytes.find("relay-Secret-4711"), std::string::npos) << file.path();
        EXPECT_EQ(bytes.find("ning-Secret-0815"), std::string::npos) << file.path();
    }
}

// The relay's own certificate and the insecure-login switch come from the e-mail module's
// settings as the relay settings do: a bundle file only, and gone when the configuration drops
// them.
TEST_F(Shell, TheRelaysCertificateAndInsecureLoginComeFromTheConfiguration) {
    std::ofstream(bundle + "/relay.pem") << "-----BEGIN CERTIFICATE-----\n";
    // This file really exists beside the bundle, so its refusal is due to where it lies and not to
    // a failed look-up; missing.pem covers the latter.
    std::ofstream(bundle + "/../outside.pem") << "-----BEGIN CERTIFICATE-----\n";
    // Starts from a complete set of e-mail settings and lays the case's own on top, so that a case
    // differs from the others only in what it is about.
    auto mail = [](Dictionary extra) {
        Dictionary settings{{"method", "email"}, {"server", "smtp.local"}, {"username", "u"}, {"password", "p"}};
        for (const auto& [key, value] : extra) settings.set(key, value);
        return module("Mail", "message", settings);
    };
    // The cases run in one home, so the defaults left by one turn are still stored when the next
    // begins. The refused names thus also show that an earlier certificate is cleared, not merely
    // that none is added. An absolute name is refused even when it points at a file inside the
    // bundle, and the text "NO" counts as false.
    struct Case {
        const char* what;
        Dictionary settings;
        std::string certificate; // "" when none is set
        bool insecure;
        bool setBefore;          // the defaults held both from an earlier configuration
    } cases[] = {
        {"both given", Dictionary{{"smtpTrustedCertificate", "relay.pem"}, {"smtpAllowInsecureAuth", true}},
         bundle + "/relay.pem", true, false},
        {"as text", Dictionary{{"smtpTrustedCertificate", "./relay.pem"}, {"smtpAllowInsecureAuth", "NO"}},
         bundle + "/relay.pem", false, false},
        {"a file outside the bundle", Dictionary{{"smtpTrustedCertificate", "../outside.pem"}}, "", false, false},
        {"an absolute name", Dictionary{{"smtpTrustedCertificate", bundle + "/relay.pem"}}, "", false, false},
        {"a file the bundle lacks", Dictionary{{"smtpTrustedCertificate", "missing.pem"}}, "", false, false},
        {"dropped from the configuration", Dictionary{}, "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts both values there directly, so the last case does not depend on what the turns
        // before it left behind.
        if (c.setBefore) {
            auto defaults = foundation::UserDefaults::standardUserDefaults();
            defaults->setString(bundle + "/relay.pem", messages::kEmailTrustedCertificateKey);
            defaults->setBool(true, messages::kEmailAllowInsecureAuthKey);
            ASSERT_TRUE(defaults->synchronize());
        }
        writeConfiguration(Dictionary{{"modules", Array{mail(c.settings)}}});
        launch();
        auto defaults = foundation::UserDefaults::standardUserDefaults();
        const std::string certificate = defaults->stringForKey(messages::kEmailTrustedCertificateKey);
        // Both sides are resolved before they are compared, so "./relay.pem" and a bundle path
        // reached through a link still count as the same file. The empty text is kept out of this
        // because it stands for "none set" and is not a path.
        EXPECT_EQ(certificate.empty() ? "" : std::filesystem::weakly_canonical(certificate).string(),
                  c.certificate.empty() ? "" : std::filesystem::weakly_canonical(c.certificate).string());
        EXPECT_EQ(defaults->boolForKey(messages::kEmailAllowInsecureAuthKey), c.insecure);
    }
}

// A keychain the run cannot open (sealed with another key), or cannot use (its key file is not
// private), keeps them for the run alone: they stay in the defaults until a run that can use it
// moves them.
TEST_F(Shell, SecretsAnOlderVersionLeftInTheDefaultsMoveToTheKeychain) {
    const std::string sealedElsewhere = foundation::libraryDirectory() + "/keychain-of-another-key.plist";
    const std::string readableKey = foundation::homeDirectory() + "/readable-keychain.key";
    enum Store { Opens, SealedWithAnotherKey, KeyReadableByAll };
    // The same old secrets are planted in each turn, and the flag opens is then the expected
    // answer to whether they have left the defaults. In all three turns the secrets must be
    // readable through the keychain during the run; the kinds differ in what stays on disk.
    for (const Store kind : {SealedWithAnotherKey, KeyReadableByAll, Opens}) {
        const bool opens = kind == Opens;
        SCOPED_TRACE(opens ? "a keychain the run opens"
                           : kind == SealedWithAnotherKey ? "a keychain sealed with another key" : "a key readable by all");
        std::filesystem::create_directories(foundation::libraryDirectory());
        // The first four bytes mark a sealed store, and the forty that follow were not sealed with
        // this run's key. The file is written afresh on each turn so that it can be compared byte
        // for byte at the end.
        std::ofstream(sealedElsewhere, std::ios::binary | std::ios::trunc) << "QKC1" << std::string(40, '\x5a');
        if (kind == SealedWithAnotherKey) security::Keychain::setShared(security::Keychain::atPath(sealedElsewhere));
        if (kind == KeyReadableByAll) {
            // The key has the right length of 32 bytes, which leaves the mode 0644 set below as
            // the one thing wrong with it.
            std::ofstream(readableKey, std::ios::binary | std::ios::trunc) << std::string(32, '\x33');
            ::chmod(readableKey.c_str(), 0644);
            ::setenv("QUILLAN_KEYCHAIN_KEY", readableKey.c_str(), 1);
            // Opened while the environment variable points at the readable key, and that variable
            // stays set until the turn's checks are done, because the key may be looked up at
            // opening or at a later use.
            security::Keychain::setShared(security::Keychain::atPath(foundation::libraryDirectory() + "/unused.plist"));
        }
        auto defaults = foundation::UserDefaults::standardUserDefaults();
        defaults->setObject(Value("old-relay"), "password");
        defaults->setObject(Value("old-community"), "NING_CONSUMER_SECRET");
        defaults->setObject(Value("u"), "username");
        ASSERT_TRUE(defaults->synchronize());
        // The single module is a feed list, which has no relay password or community secret in its
        // settings. What the keychain holds after the launch can therefore only have come from the
        // old defaults.
        writeConfiguration(Dictionary{{"modules", Array{module("News", "feed")}}});
        launch();
        defaults = foundation::UserDefaults::standardUserDefaults();
        EXPECT_EQ(defaults->objectForKey("password").isNull(), opens);
        EXPECT_EQ(defaults->objectForKey("NING_CONSUMER_SECRET").isNull(), opens);
        EXPECT_EQ(defaults->stringForKey("username"), "u");
        // Holds in the turns where the keychain cannot write its file too: the secrets are then
        // kept in memory for this run, and the copies in the defaults are what the next run starts
        // from.
        EXPECT_EQ(keychainSecret(shell::kRelayPasswordItem), "old-relay");
        EXPECT_EQ(keychainSecret(shell::kCommunitySecretItem), "old-community");
        // Once moved, the file itself no longer holds them.
        std::ifstream in(foundation::preferencesDirectory() + "/quillan.plist", std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        // Looks at the file itself, since a value could be gone from the defaults in memory and
        // still stand on disk. Where the keychain cannot be used, the text must still be there, or
        // the user's secrets would be lost when the process ends.
        EXPECT_EQ(bytes.find("old-relay") == std::string::npos, opens);
        EXPECT_EQ(bytes.find("old-community") == std::string::npos, opens);
        std::ifstream keychain(sealedElsewhere, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(keychain), {}), "QKC1" + std::string(40, '\x5a'));
        // A store whose key may not be used must not be created on disk either.
        EXPECT_FALSE(std::filesystem::exists(foundation::libraryDirectory() + "/unused.plist"));
        ::unsetenv("QUILLAN_KEYCHAIN_KEY");
        // The variable is removed first, so the usual store that is opened next goes by its own
        // key again.
        security::Keychain::setShared(nullptr);
    }
}

// Runs five launches in one home and follows what each does to the feed archives: cleared, kept,
// cleared for a new version, and cleared by the reset switch. The first launch also has its
// services and stored values checked. The archive folder is made again before a launch that is
// expected to keep or clear it.
TEST_F(Shell, LaunchBookkeepingAndServicesStartedOnce) {
    writeConfiguration(Dictionary{{"build", Dictionary{{"pk", 17}}},
                                  {"configuration", Dictionary{{"ad_type", "mirabel"}, {"ad_tag", "app-7"}}},
                                  {"modules", Array{}}});
    std::string archives = foundation::documentsDirectory() + "/feed_archives";
    // The inner folder makes the archive non-empty, so clearing it has to remove its contents as
    // well.
    std::filesystem::create_directories(archives + "/x");
    shell::quillanAppDelegate::initialize();
    launch();
    EXPECT_FALSE(std::filesystem::exists(archives)) << "a first launch is a new version";
    auto analytics = kestrel::KestrelSession::currentSession();
    ASSERT_TRUE(analytics) << "the launch starts the analytics session";
    // The session and the trackers below take their identity from different places: the session's
    // key from core::analyticsKey(), the tracker's app ID from "ad_tag" in the configuration.
    EXPECT_EQ(analytics->apiKey(), core::analyticsKey());
    EXPECT_EQ(analytics->appVersion(), "1.0");
    EXPECT_TRUE(kestrel::KestrelSession::savedSessions().empty());
    EXPECT_TRUE(mirabel::MirabelAnalyticsManager::sharedInstance().isTracking());
    EXPECT_EQ(mirabel::MirabelAnalyticsManager::sharedInstance().appID(), "app-7");
    EXPECT_EQ(mirabel::MirabelAnalyticsManager::sharedInstance().appVersion(), "1.0");
    EXPECT_TRUE(std::filesystem::is_directory(mirabel::MirabelAdServer::cachedAdsFolderPath()))
        << "the ad server started with the analytics: its house-keeping made the ad cache";
    EXPECT_TRUE(mirabel::MirabelAdServer::isBusy()) << "its first cache load is due";
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    EXPECT_EQ(defaults->stringForKey(shell::kVersionPreferenceKey), "1.0");
    // The configuration gives the build as the number 17; it is stored as text.
    EXPECT_EQ(defaults->stringForKey(core::kBuildNumberPreferenceKey), "17");
    EXPECT_EQ(delegate->tabBarController(), nullptr) << "no modules, no tab bar";
    ASSERT_TRUE(delegate->webpageController()) << "the shared browser is made all the same";
    EXPECT_EQ(delegate->webpageController()->view()->frame().size.height, 480);
    ASSERT_TRUE(delegate->window());
    EXPECT_TRUE(delegate->window()->isKeyWindow());

    // Made anew because the first launch removed it. The version stored is now 1.0 and so is the
    // bundle's, so nothing should be cleared.
    std::filesystem::create_directories(archives + "/x");
    launch(); // same version: archives stay
    EXPECT_TRUE(std::filesystem::exists(archives));
    writeInfo("1.1");
    launch(); // a new version clears them
    EXPECT_FALSE(std::filesystem::exists(archives));

    std::filesystem::create_directories(archives + "/x");
    // Two launches have passed since the pointer was last fetched, so setting the switch through
    // the old one would not reach the current defaults. The stored version is 1.1 by now and
    // matches the bundle, which leaves the switch as the only cause for clearing.
    defaults = foundation::UserDefaults::standardUserDefaults();
    defaults->setBool(true, shell::kResetPreferenceKey);
    defaults->synchronize();
    launch(); // the reset switch clears them once and turns itself off
    EXPECT_FALSE(std::filesystem::exists(archives));
    EXPECT_FALSE(foundation::UserDefaults::standardUserDefaults()->boolForKey(shell::kResetPreferenceKey));
}

TEST_F(Shell, TerminationSavesTheAnalyticsSessionAndARelaunchStartsAnother) {
    writeConfiguration(Dictionary{{"modules", Array{}}});
    launch();
    ASSERT_TRUE(kestrel::KestrelSession::currentSession());
    // Noted while the session runs, so that the same path can be checked again once termination
    // has ended it.
    std::string current = kestrel::KestrelSession::currentSessionFilePath();
    EXPECT_TRUE(std::filesystem::exists(current));
    ui::Application::sharedApplication().terminate();
    EXPECT_FALSE(kestrel::KestrelSession::currentSession());
    EXPECT_FALSE(std::filesystem::exists(current)) << "an ended session leaves no current-session file";
    // Ending the session turns it from the current one into a saved one: one file goes and one
    // record appears. The relaunch then has to start a new session beside that record, without
    // delivering or counting it twice.
    EXPECT_EQ(kestrel::KestrelSession::savedSessions().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(kestrel::KestrelSession::initialTimestampFilePath()));

    launch();
    EXPECT_TRUE(kestrel::KestrelSession::currentSession());
    EXPECT_EQ(kestrel::KestrelSession::savedSessions().size(), 1u) << "undelivered, the first run's session waits";
}

TEST_F(Shell, TheUserAgentNamesTheLocaleOfTheEnvironment) {
    writeConfiguration(Dictionary{{"modules", Array{}}});
    // Replaces the file from SetUp(), which has no bundle name. The name and version given here
    // form the start of the agent text, "Quillan 1.0 (".
    ASSERT_TRUE(foundation::PropertyList::writeFile(
        Value(Dictionary{{"CFBundleName", "Quillan"}, {"CFBundleVersion", "1.0"}}), bundle + "/Info.plist"));
    // The environment as the test found it comes back afterwards.
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    } saved[] = {{"LC_ALL", {}}, {"LC_MESSAGES", {}}, {"LANG", {}}};
    // An optional keeps "not set" apart from "set to an empty text", so that the loop below can
    // remove the variables that were missing and put back the others exactly.
    for (auto& s : saved)
        if (const char* v = std::getenv(s.name)) s.value = v;
    ::unsetenv("LC_ALL");
    ::setenv("LC_MESSAGES", "de_AT.UTF-8", 1);
    ::setenv("LANG", "fr_FR.UTF-8", 1);
    // LC_ALL is removed because it would override the other two, and LC_MESSAGES comes before
    // LANG. The locale expected is therefore de_AT and not fr_FR, with the encoding after the dot
    // dropped.
    launch();
    // Restored before the first ASSERT, which would leave the test early and pass the changed
    // environment on to the tests that follow.
    for (const auto& s : saved) {
        if (s.value) ::setenv(s.name, s.value->c_str(), 1);
        else ::unsetenv(s.name);
    }
    auto agent = net::HTTPRequest::defaultUserAgentString();
    // The source is process-wide and was set by the launch. It is cleared after the text has been
    // taken, so later tests get no agent built from this bundle.
    net::HTTPRequest::setUserAgentSource({});
    ASSERT_TRUE(agent);
    // With a start position of 0, rfind can match at the beginning only, so this compares the
    // prefix.
    EXPECT_EQ(agent->rfind("Quillan 1.0 (", 0), 0u) << *agent;
    EXPECT_TRUE(agent->ends_with("; de_AT)")) << *agent;
}

TEST_F(Shell, ALoginWithoutAnAddressStopsTheLaunchCleanly) {
    // Covers both ways in which an address can be missing: the first turn leaves the key out of
    // the configuration altogether, the second has it with an empty text. Both must end in the
    // same error, with no tabs built.
    for (const Value& url : {Value(), Value("")}) {
        Dictionary configuration{{"login", true}};
        if (!url.isNull()) configuration.set("login_url", url);
        writeConfiguration(Dictionary{{"configuration", configuration}, {"modules", Array{module("A", "message")}}});
        foundation::LogCapture log;
        launch();
        EXPECT_EQ(delegate->launchError(), "Login URL can not be NULL or Empty.");
        EXPECT_FALSE(delegate->tabsBuilt());
        EXPECT_TRUE(log.contains("Login URL can not be NULL or Empty."));
    }
}

// The token's upload is the app's own errand: while its server holds the reply (until the test
// has looked), it is no work a program waits for.
TEST_F(Shell, PushRegistrationPutsTheTokenWithBasicAuthenticationInTheBackground) {
    std::promise<void> looked;
    // The handler is a copyable lambda run on the server's side, and a plain future cannot be
    // copied. The shared one lets each call wait for the same signal.
    std::shared_future<void> held = looked.get_future().share();
    test::LoopbackHTTPServer server([held](const test::HTTPServerRequest&) {
        held.wait();
        return test::HTTPServerReply::ok("");
    });
    // The key and secret are what the request's Basic authentication is made from; the server's
    // address reaches the delegate through the defaults, which must be written out before the
    // launch.
    writeConfiguration(Dictionary{
        {"application", Dictionary{{"urbanairship_app_key", "key"}, {"urbanairship_app_secret", "secret"}}},
        {"modules", Array{module("A", "message")}}});
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    defaults->setString(server.url(""), shell::kPushServiceBaseURLKey);
    defaults->synchronize();
    launch();
    auto& app = ui::Application::sharedApplication();
    EXPECT_EQ(app.remoteNotificationRegistrationCount(), 1);
    EXPECT_EQ(app.enabledRemoteNotificationTypes(), 7u);
    // Three bytes become six lowercase digits, "ab01ff": 0x01 keeps its leading zero, without
    // which the token in the address would be wrong.
    app.completeRemoteNotificationRegistration(foundation::Data{0xab, 0x01, 0xff});
    // The outcome is stored and not asserted yet. Leaving the test here would skip
    // looked.set_value() and keep the server's handler waiting on a reply that is still held back.
    const bool asked = foundation::RunLoop::main().runUntil([&] { return server.requestCount() == 1; }, 20);
    // Checked while the upload is still unanswered. It must count neither as a queued operation
    // nor as foreground network use, whereas isNetworkInUse() below does include it and so can be
    // used to wait for its end.
    EXPECT_EQ(foundation::OperationQueue::operationCountInEveryQueue(), 0u);
    EXPECT_FALSE(net::HTTPRequest::isForegroundNetworkInUse());
    looked.set_value();
    ASSERT_TRUE(asked);
    EXPECT_TRUE(foundation::RunLoop::main().runUntil([] { return !net::HTTPRequest::isNetworkInUse(); }, 20));
    auto seen = server.lastRequest();
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.target, "/api/device_tokens/ab01ff/");
    EXPECT_EQ(seen.header("Authorization"), "Basic a2V5OnNlY3JldA==");
    EXPECT_EQ(seen.body, "");
    EXPECT_EQ(foundation::UserDefaults::standardUserDefaults()->stringForKey(shell::kDeviceTokenKey),
              "Device Token: ab01ff");
}

TEST_F(Shell, PushedAlertsShowTheirTextOrTheirBody) {
    writeConfiguration(Dictionary{{"modules", Array{}}});
    launch();
    auto& app = ui::Application::sharedApplication();
    // The three forms of "alert" in turn: a plain text, a dictionary with a body, and a dictionary
    // without one. The last has nothing to show, so three notifications give two alerts.
    app.receiveRemoteNotification(Dictionary{{"aps", Dictionary{{"alert", "Hello"}}}});
    app.receiveRemoteNotification(Dictionary{{"aps", Dictionary{{"alert", Dictionary{{"body", "From body"}}}}}});
    app.receiveRemoteNotification(Dictionary{{"aps", Dictionary{{"alert", Dictionary{{"loc-key", "X"}}}}}});
    auto shown = ui::AlertView::shownAlerts();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0]->title(), "Remote Notification");
    EXPECT_EQ(shown[0]->message(), "Hello");
    EXPECT_EQ(shown[1]->message(), "From body");
    EXPECT_EQ(shown[1]->buttonTitles(), std::vector<std::string>{"ok"});
}

TEST_F(Shell, TheLaunchChoosesLoginThenIntroMovieThenTabs) {
    struct Case {
        const char* name;
        Dictionary configuration, application;
        bool login, splash, tabs;
    };
    // The first case asks for both login and movie, which shows that the login goes first and that
    // the movie does not start behind it. In each case exactly one of the three stages is up after
    // the launch.
    const Case cases[] = {
        {"login and video", {{"login", true}, {"login_url", "http://127.0.0.1:9/login"}}, {{"show_intro_video", true}},
         true, false, false},
        {"video only", {}, {{"show_intro_video", true}}, false, true, false},
        {"neither", {}, {}, false, false, true},
    };
    for (const auto& c : cases) {
        writeConfiguration(Dictionary{{"configuration", c.configuration},
                                      {"application", c.application},
                                      {"modules", Array{module("A", "message")}}});
        launch();
        EXPECT_EQ(delegate->loginViewController() != nullptr, c.login) << c.name;
        EXPECT_EQ(delegate->splashViewController() != nullptr, c.splash) << c.name;
        EXPECT_EQ(delegate->tabsBuilt(), c.tabs) << c.name;
        // Checked in each case, because the window has to be on screen whichever stage fills it.
        ASSERT_TRUE(delegate->window()) << c.name;
        EXPECT_TRUE(delegate->window()->isKeyWindow()) << c.name;
    }
}

// The configuration asks for the movie too, yet a successful login leads straight to the tabs. The
// movie belongs to a launch without login.
TEST_F(Shell, TabsFollowASuccessfulLoginWithoutAMovie) {
    writeConfiguration(Dictionary{{"configuration", Dictionary{{"login", true}, {"login_url", "http://127.0.0.1:9/l"}}},
                                  {"application", Dictionary{{"show_intro_video", true}}},
                                  {"modules", Array{module("A", "message")}}});
    launch();
    // This local reference keeps the login screen alive during the callback below, which takes it
    // by reference while the delegate lets go of its own pointer to it.
    auto login = std::dynamic_pointer_cast<screens::LoginViewController>(delegate->loginViewController());
    ASSERT_TRUE(login);
    // Reports success to the delegate directly, as no login server is running; the same name
    // without arguments is the getter.
    delegate->loginViewController(*login, true);
    EXPECT_TRUE(delegate->tabsBuilt());
    EXPECT_EQ(delegate->loginViewController(), nullptr);
    EXPECT_EQ(delegate->splashViewController(), nullptr);
    EXPECT_EQ(tabTitles(), std::vector<std::string>{"A"});
}

TEST_F(Shell, TheIntroMovieEndingBuildsTheTabs) {
    writeConfiguration(Dictionary{{"application", Dictionary{{"show_intro_video", true}}},
                                  {"modules", Array{module("A", "message")}}});
    launch();
    // The main loop has not been turned by the test since the launch, so the intro screen is still
    // up here even though the bundle has no movie to play.
    ASSERT_TRUE(delegate->splashViewController());
    // No movie in this bundle: the intro screen reports its end on the next turn.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return delegate->tabsBuilt(); }, 5));
    EXPECT_EQ(tabTitles(), std::vector<std::string>{"A"});
}

TEST_F(Shell, ModuleLoopMakesOneTabPerModuleByType) {
    // The count of location starts checked at the end must begin with this launch, not with what
    // earlier tests started.
    core::TarselLocation::resetSharedInstanceForTesting();
    writeConfiguration(Dictionary{
        {"configuration", Dictionary{{"encryption", true}}},
        {"modules", Array{module("Feed", "rss"), module("Locked", "message"), module("Odd", "something-else"),
                          module("Photos", "album"),
                          module("Places", "georss"),
                          module("Here", "message", Dictionary{{"include_location", true}})}}});
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    defaults->setBool(true, "encryption_key_set"); // "Here" may be made; "Locked" too
    defaults->synchronize();
    launch();
    std::vector<std::string> titles = tabTitles();
    // Each module gets its tab here, even the one of unknown type, because encryption_key_set lets
    // both message modules through.
    EXPECT_EQ(titles, (std::vector<std::string>{"Feed", "Locked", "Odd", "Photos", "Places", "Here"}));
    auto tabs = delegate->tabBarController()->viewControllers();
    // No order was saved, so the tags run along with the positions; they would keep these values
    // if the tabs were moved.
    EXPECT_EQ(tabs[2]->tabBarItem()->tag(), 2);
    EXPECT_EQ(tabs.back()->tabBarItem()->tag(), 5);
    // Each tab is a navigation controller, and the module's own screen is found at its top. The
    // casts below tell which class a type leads to.
    auto photos = std::dynamic_pointer_cast<ui::NavigationController>(tabs[3])->topViewController();
    EXPECT_TRUE(std::dynamic_pointer_cast<screens::PhotoThumbnailController>(photos));
    auto places = std::dynamic_pointer_cast<ui::NavigationController>(tabs[4])->topViewController();
    EXPECT_TRUE(std::dynamic_pointer_cast<screens::GeoFeedTableViewController>(places));
    auto odd = std::dynamic_pointer_cast<ui::NavigationController>(tabs[2])->topViewController();
    EXPECT_TRUE(std::dynamic_pointer_cast<screens::FeedTableViewController>(odd)) << "any other type is a feed list";
    auto here = std::dynamic_pointer_cast<ui::NavigationController>(tabs.back())->topViewController();
    auto message = std::dynamic_pointer_cast<messages::SendMessageViewController>(here);
    ASSERT_TRUE(message);
    // Location comes from the module's own settings, encryption from the configuration as a whole.
    EXPECT_TRUE(message->includeLocation());
    EXPECT_TRUE(message->useEncryption());
    EXPECT_EQ(core::TarselLocation::sharedInstance()->locationManager()->startCount(), 1)
        << "started once for the geo list and the located message together";
}

namespace {
// Collects the error code of each failed request in order, with 0 for a failure that carries no
// error. Keeping a list lets a test see a request that reports its failure twice.
struct FailureRecorder : net::HTTPRequestDelegate {
    std::vector<long long> failures;
    void requestFailed(const net::HTTPRequestPtr& request) override {
        failures.push_back(request->error() ? request->error()->code : 0);
    }
};
} // namespace

TEST_F(Shell, TerminationCancelsRequestsAndLetsBackgroundWorkHandItsResultBack) {
    // The server takes the request but never answers, so the request is certain to be still open
    // when the termination begins.
    test::HTTPServerReply silent;
    silent.silent = true;
    test::LoopbackHTTPServer server([&](const test::HTTPServerRequest&) { return silent; });
    writeConfiguration(Dictionary{{"modules", Array{module("News", "feed")}}});
    launch();
    auto recorder = std::make_shared<FailureRecorder>();
    auto request = net::HTTPRequest::requestWithURL(server.url("/never"));
    request->setDelegate(recorder);
    request->startAsynchronous();
    // Waits until the request has reached the server; cancelled earlier, it would show nothing
    // about a transfer that is under way.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return server.requestCount() == 1; }, 10));
    // A parse-like job that hands its result to the main thread and waits for it there.
    std::atomic<bool> handedBack{false};
    // The job sleeps long enough to be still running when terminate() starts, then blocks until
    // the main thread has run its closure. terminate() runs on that same main thread, so it has to
    // go on serving it while it waits; a plain wait would leave both sides waiting for each other.
    foundation::performInBackground([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        foundation::performOnMainThread([&] { handedBack = true; }, true);
    });

    ui::Application::sharedApplication().terminate();
    EXPECT_TRUE(delegate->terminatedOrderly());
    // Exactly one failure with the cancellation code: the delegate is told, and told once.
    EXPECT_EQ(recorder->failures, std::vector<long long>{net::kRequestCancelledErrorType});
    EXPECT_TRUE(handedBack.load());
    EXPECT_EQ(foundation::backgroundWorkCount(), 0u);
    EXPECT_EQ(foundation::OperationQueue::operationCountInEveryQueue(), 0u);
}

// An observer of the termination (the analytics report turns the main loop while it waits) may
// set background work going after the delegate stopped it: that work has ended, too, before the
// run may let its statics go.
TEST_F(Shell, WorkTheTerminationsObserversSetGoingEndsBeforeTheTerminationDoes) {
    writeConfiguration(Dictionary{{"modules", Array{module("News", "feed")}}});
    launch();
    std::atomic<bool> ended{false};
    // Only its address matters: it identifies the observer for addObserver() and removeObserver().
    int owner = 0;
    foundation::NotificationCenter::defaultCenter().addObserver(
        &owner, ui::kApplicationWillTerminateNotification, nullptr, [&](const foundation::Notification&) {
            // Started from within the termination notice. The closure writes to a local of this
            // test, so a termination that returned before the job ended would also leave it
            // writing to a variable that no longer exists.
            foundation::performInBackground([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                ended = true;
            });
        });
    const bool orderly = shell::terminateApplication(ui::Application::sharedApplication());
    // The notification centre outlives this test, while the observer refers to its locals, so it
    // has to be taken off before the test returns.
    foundation::NotificationCenter::defaultCenter().removeObserver(&owner);
    EXPECT_TRUE(orderly);
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(foundation::backgroundWorkCount(), 0u);
}

TEST_F(Shell, MessageScreensPostToTheirOwnModuleWhateverTheTabOrder) {
    test::LoopbackHTTPServer server([](const test::HTTPServerRequest&) { return test::HTTPServerReply{}; });
    // Like module(), but with an address on the loopback server, so that the path of each post
    // names the module it was meant for.
    auto message = [&](const std::string& name) {
        return Value(Dictionary{{"fields", Dictionary{{"name", name}, {"type", "message"}, {"url", server.url("/" + name)}}}});
    };
    writeConfiguration(Dictionary{{"modules", Array{module("Feed", "rss"), message("contact"), message("other")}}});
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    // Puts the tabs in the order other, contact, Feed, against Feed, contact, other in the
    // configuration. A screen that used its tab position as module index would, for "other" at
    // position 0, post to the address of Feed.
    defaults->setObject(Value(Dictionary{{"other", 0}, {"contact", 1}, {"Feed", 2}}), shell::kTabBarItemOrderKey);
    defaults->synchronize();
    launch();
    ASSERT_EQ(tabTitles(), (std::vector<std::string>{"other", "contact", "Feed"}));
    auto tabs = delegate->tabBarController();
    tabs->setSelectedIndex(2); // the feed list's tab is the one selected
    for (std::size_t tab : {0u, 1u}) {
        auto nav = std::dynamic_pointer_cast<ui::NavigationController>(tabs->viewControllers()[tab]);
        auto screen = std::dynamic_pointer_cast<messages::SendMessageViewController>(nav->topViewController());
        ASSERT_TRUE(screen);
        // Loads the view first, since the text view that is typed into belongs to it.
        screen->view();
        screen->textView()->typeText("hello");
        screen->submitButtonTapped();
        // Each post is finished before the next begins, so the requests arrive in tab order and
        // can be compared by index below.
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !screen->isSending(); }, 20));
    }
    auto requests = server.receivedRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/other");
    EXPECT_EQ(requests[1].target, "/contact");
}

// The app's window is the touch watcher: a tap on an entry page slides the entry screen's bar
// away and back, and scrolling the page (a touch that moves) hides it half a second later.
TEST_F(Shell, TouchesOnTheWindowMoveTheEntryScreensBar) {
    // The bar reacts to a scroll half a second later. With a virtual clock the test moves that
    // time forward itself instead of waiting for it.
    foundation::Clock::useVirtual(foundation::Date{1000});
    writeConfiguration(Dictionary{{"modules", Array{module("News", "rss")}}});
    launch();
    auto window = std::dynamic_pointer_cast<screens::SnoopWindow>(delegate->window());
    ASSERT_TRUE(window);
    auto tabs = delegate->tabBarController();
    auto nav = std::dynamic_pointer_cast<ui::NavigationController>(tabs->viewControllers()[0]);
    ASSERT_TRUE(nav);
    auto store = content::DataStore::defaultStore();
    // The device is offline and no feed is fetched, so a feed with one entry is put into the store
    // by hand for the entry screen to find.
    auto feed = store->createObjectOfClass<content::Feed>();
    feed->setKey("News");
    auto entry = store->createObjectOfClass<content::Entry>();
    entry->setTitle("Story");
    entry->setOrder(0);
    entry->setFeed(feed);
    auto screen = std::make_shared<screens::EntryViewController>(feed, 0, false);
    nav->pushViewController(screen, false);
    ASSERT_EQ(window->webView(), screen->webView()) << "the entry screen hands the window its page";
    auto bar = nav->navigationBar();
    // Window touches are given in the window's coordinates; converting to a null view yields these
    // from a point inside the page.
    const ui::Point onThePage = screen->webView()->convertPointToView({160, 200}, nullptr);

    struct Step {
        const char* what;
        ui::Point to;
        const char* pageYOffset; // where the page stands when the bar asks
        bool hidden;
    };
    // The steps build on each other: each starts with the bar as the one before left it. That is
    // why the two identical taps have opposite results, and why the second scroll has a hidden bar
    // to bring back.
    const Step steps[] = {
        {"a scroll in the page hides it", {onThePage.x, onThePage.y - 80}, "300", true},
        {"a scroll back to the top shows it", {onThePage.x, onThePage.y + 80}, "0", false},
        {"a tap hides it", onThePage, "0", true},
        {"a second tap brings it back", onThePage, "0", false},
    };
    // Answers the page's script queries in place of a real layout: a page 2000 high is far taller
    // than the screen, so it can be scrolled.
    screen->webView()->setScriptAnswer("document.body.offsetHeight", "2000");
    double t = 0;
    for (const auto& step : steps) {
        screen->webView()->setScriptAnswer("window.pageYOffset", step.pageYOffset);
        window->touchesBeganAt({onThePage}, t);
        window->touchesMovedTo({step.to}, t + 0.1);
        window->touchesEndedAt({step.to}, t + 0.2);
        t += 1;
        // Moves past the half second, after which the loop is turned briefly with a condition that
        // is never met, so that timers now due get to run.
        foundation::Clock::advance(0.6);
        foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
        EXPECT_EQ(screen->navBarFrameIsHidden(), step.hidden) << step.what;
        // A hidden bar sits exactly its own height above the top edge; a shown one starts at 20,
        // not at 0.
        EXPECT_EQ(bar->frame().y(), step.hidden ? -bar->frame().height() : 20.0) << step.what;
    }

    // Outside the page (on the bar itself) a tap does nothing to it.
    window->tap(bar->convertPointToView({160, 22}, nullptr), t);
    foundation::Clock::advance(0.6);
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_FALSE(screen->navBarFrameIsHidden());
    // The clock is shared by the whole process and must run normally again for later tests.
    foundation::Clock::useReal();
}

// The configuration's header image goes behind every tab's navigation bar, with a dark line along
// its foot, and each tab's first screen keeps it and shows no title over it; the header colour
// tints the "More" list's bar. Without them the bars stay as they are.
TEST_F(Shell, TheHeaderImageAndColourDressTheNavigationBars) {
    // A single colour throughout, so that a sampled pixel can be compared with a known value. The
    // size of 320 by 44 is the one checked on the bar's image below.
    auto picture = ui::Image::filled(320, 44, 200, 30, 40);
    auto png = picture->pngRepresentation();
    ASSERT_TRUE(png);
    std::ofstream(bundle + "/header_image.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    // The plain turn comes second, so it also shows that nothing of the dressed launch stays on
    // the bars.
    for (bool dressed : {true, false}) {
        SCOPED_TRACE(dressed ? "dressed" : "plain");
        Dictionary configuration;
        if (dressed)
            configuration = Dictionary{{"header_image", "header_image.png"},
                                       {"header_bg_red", 51},
                                       {"header_bg_green", 102},
                                       {"header_bg_blue", 153}};
        writeConfiguration(Dictionary{{"configuration", configuration},
                                      {"modules", Array{module("News", "rss"), module("Post", "message")}}});
        // The header image is looked up by name; clearing the cache makes the launch read it from
        // this bundle and not reuse a picture loaded earlier.
        ui::Image::clearNamedImageCache();
        launch();
        auto tabs = delegate->tabBarController()->viewControllers();
        ASSERT_EQ(tabs.size(), 2u);
        for (const auto& tab : tabs) {
            auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(tab);
            ASSERT_TRUE(navigation);
            auto bar = navigation->navigationBar();
            auto background = std::dynamic_pointer_cast<ui::ImageView>(
                bar->viewWithTag(screens::UINavigationBarCategory::kHeaderBackgroundTag));
            auto root = std::dynamic_pointer_cast<screens::MasterController>(navigation->viewControllers().front());
            ASSERT_TRUE(root);
            if (!dressed) {
                EXPECT_FALSE(background);
                EXPECT_FALSE(root->headerImage());
                // The title is checked for the feed list alone, since that is the screen here
                // whose title is known to be the module's name.
                if (std::dynamic_pointer_cast<screens::FeedTableViewController>(root)) {
                    EXPECT_EQ(root->title(), "News");
                }
                continue;
            }
            ASSERT_TRUE(background) << tab->tabBarItem()->title();
            EXPECT_EQ(bar->subviews().front(), background) << "behind the bar's items";
            auto image = background->image();
            ASSERT_TRUE(image);
            // The very same image object is expected in both places, not an equal copy.
            EXPECT_EQ(root->headerImage(), image);
            ASSERT_EQ(image->pixelWidth(), 320);
            ASSERT_EQ(image->pixelHeight(), 44);
            // Pixels are packed as red, green, blue and alpha from the top byte down: 200, 30 and
            // 40 are c8, 1e and 28 in hexadecimal, followed by ff for opaque.
            EXPECT_EQ(image->pixelAt(160, 20), 0xc81e28ffu) << "the bundle's picture";
            // Row 43 is the last of the 44. Shifting by 24 leaves the red byte, which is 200 in
            // the plain picture and must fall below 150 under the line.
            EXPECT_LT(image->pixelAt(160, 43) >> 24, 150u) << "the line along the foot darkens it";
            EXPECT_EQ(root->title(), "");
        }
        auto tint = delegate->tabBarController()->moreNavigationController()->navigationBar()->tintColor();
        if (!dressed) {
            EXPECT_FALSE(tint);
            continue;
        }
        ASSERT_TRUE(tint);
        EXPECT_EQ(tint->model(), ui::Color::kModelRGB);
        // The configuration gives the parts from 0 to 255 and the colour holds them from 0 to 1:
        // 51, 102 and 153 become 0.2, 0.4 and 0.6, with full opacity added.
        const std::vector<float> expected{51 / 255.0f, 102 / 255.0f, 153 / 255.0f, 1.0f};
        ASSERT_EQ(tint->components().size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ(tint->components()[i], expected[i]) << i;
    }
}

TEST_F(Shell, FeedListsAreHandedTheirModule) {
    writeConfiguration(Dictionary{{"modules", Array{module("News", "rss"), module("Near", "georss")}}});
    launch();
    auto tabs = delegate->tabBarController();
    ASSERT_EQ(tabs->viewControllers().size(), 2u);
    // The expected values are read back from the loaded configuration, so each list is compared
    // with the complete module entry and not just with its name. No order is saved in this home,
    // which lets one index serve both the tabs and the modules.
    const Value modules = core::GlobalVariables::valueForKeyPath("modules");
    for (std::size_t i = 0; i < 2; ++i) {
        auto nav = std::dynamic_pointer_cast<ui::NavigationController>(tabs->viewControllers()[i]);
        auto list = std::dynamic_pointer_cast<screens::FeedTableViewController>(nav->topViewController());
        ASSERT_TRUE(list) << i;
        EXPECT_EQ(Value(list->module()), (*modules.array())[i]) << i;
    }
}

// A module whose type names no kind of module is shown as a feed list, and its tab and the log
// say so; the types the shell knows say nothing.
TEST_F(Shell, AModuleOfNoKnownTypeSaysSoOnItsTab) {
    // The list is part of the message itself, in alphabetical order, so a type added to the shell
    // has to be added here as well.
    const std::string known = "album, feed, georss, html, message, ning, rss";
    struct Case {
        Value type;
        std::string problem;
    };
    // "RSS" is refused although "rss" is known, so the comparison heeds upper and lower case. An
    // empty type and a missing one are told apart: the first is quoted as an unknown name, the
    // second gets a message of its own.
    const Case cases[] = {
        {Value("rss"), ""},
        {Value("feed"), ""},
        {Value("georss"), ""},
        {Value("RSS"), "module type \"RSS\" is none of " + known + "; it is shown as a feed list"},
        {Value("photos"), "module type \"photos\" is none of " + known + "; it is shown as a feed list"},
        {Value(""), "module type \"\" is none of " + known + "; it is shown as a feed list"},
        {Value(), "the module has no type (the types are: " + known + "); it is shown as a feed list"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shell::quillanAppDelegate::moduleTypeProblem(c.type), c.problem) << c.type.description();

    // Written out by hand because module() puts a type into each entry it makes.
    Dictionary untyped{{"fields", Dictionary{{"name", "Plain"}, {"url", "http://127.0.0.1:9/plain.xml"}}}};
    writeConfiguration(Dictionary{{"modules", Array{module("News", "rss"), module("Odd", "photos"), untyped}}});
    foundation::LogCapture log;
    launch();
    auto tabs = delegate->tabBarController()->viewControllers();
    ASSERT_EQ(tabs.size(), 3u);
    // Gives null when the tab's top screen is not a feed list, which the assertion below relies on
    // to check the fallback for all three tabs.
    auto listOf = [&](std::size_t i) {
        auto nav = std::dynamic_pointer_cast<ui::NavigationController>(tabs[i]);
        return std::dynamic_pointer_cast<screens::FeedTableViewController>(nav->topViewController());
    };
    ASSERT_TRUE(listOf(0) && listOf(1) && listOf(2));
    EXPECT_EQ(listOf(0)->moduleProblem(), "");
    EXPECT_EQ(listOf(1)->moduleProblem(), "module type \"photos\" is none of " + known + "; it is shown as a feed list");
    // The problem also has to be the first line of the list's summary, where it is seen ahead of
    // the other details.
    EXPECT_EQ(listOf(1)->summaryLines().front(), listOf(1)->moduleProblem());
    EXPECT_EQ(listOf(2)->moduleProblem(), "the module has no type (the types are: " + known + "); it is shown as a feed list");
    EXPECT_TRUE(log.contains("Module \"Odd\": module type \"photos\" is none of")) << log.text();
}

TEST_F(Shell, AFinishedFeedParseIsLoggedWithItsEntryCount) {
    writeConfiguration(Dictionary{{"modules", Array{module("News", "rss")}}});
    launch();
    // Parsed directly from a short text with two items, so the number in the log line is known
    // without fetching anything.
    auto parser = content::FeedParser::initWithData(foundation::dataFromString(
        "<rss version=\"2.0\"><channel><title>T</title><item><title>a</title></item><item><title>b</title></item>"
        "</channel></rss>"));
    auto feed = parser->startProcessingData();
    ASSERT_TRUE(feed);
    // A weak reference does not keep the parser alive. As the strong one is moved into the call
    // below, the parser expires unless the delegate holds on to it.
    std::weak_ptr<content::FeedParser> weakParser = parser;
    foundation::LogCapture log;
    delegate->theFeed(feed, std::move(parser));
    EXPECT_TRUE(log.contains("amount of feed items is: 2")) << log.text();
    EXPECT_TRUE(weakParser.expired()) << "the parser is let go";
    // Neither a feed nor a parser is a legal call and is logged as zero entries.
    delegate->theFeed(nullptr, nullptr);
    EXPECT_TRUE(log.contains("amount of feed items is: 0")) << log.text();
}

TEST_F(Shell, TheShellsReferencesHaveSetters) {
    writeConfiguration(Dictionary{{"modules", Array{module("News", "rss")}}});
    launch();
    // The objects are new ones, different from those the launch installed, so a setter that did
    // nothing would be noticed when its getter is compared.
    auto window = std::make_shared<screens::SnoopWindow>(ui::Rect(0, 0, 320, 480));
    auto nav = std::make_shared<ui::NavigationController>(std::make_shared<ui::ViewController>());
    auto tabs = std::make_shared<ui::TabBarController>();
    auto page = std::make_shared<ui::ViewController>();
    delegate->setWindow(window);
    delegate->setNavigationController(nav);
    delegate->setRootViewController(page);
    delegate->setTabBarController(tabs);
    delegate->setWebpageController(page);
    EXPECT_EQ(delegate->window(), window);
    EXPECT_EQ(delegate->navigationController(), nav);
    EXPECT_EQ(delegate->rootViewController(), page);
    EXPECT_EQ(delegate->tabBarController(), tabs);
    EXPECT_EQ(delegate->webpageController(), page);
}

// The custom banner's one way out: a link tapped in its page slides the web panel out over the
// application's window with that address, and the banner keeps its page.
TEST_F(Shell, ACustomBannerLinkSlidesThePanelOverTheWindow) {
    writeConfiguration(Dictionary{{"modules", Array{module("News", "feed")}}});
    launch();
    // The panel is a single object for the whole process. It is cleared here so that the panel
    // found later must come from this banner's link, and cleared again at the end so that none is
    // left to the next test.
    screens::WebSliderViewController::resetForTesting();
    std::ofstream(bundle + "/custom_ad_tag.html") << "<a id=offer href='http://127.0.0.1:9/offer.html'>offer</a>";
    auto page = ads::CustomAdView::create(ui::Rect(0, 0, 320, 50), {});
    ASSERT_TRUE(page->loadBundlePage());
    const std::string shown = foundation::URL::fileURLWithPath(bundle + "/custom_ad_tag.html").absoluteString();
    // The link can be tapped only once the page around it has loaded, and the panel in turn
    // appears on a later turn of the loop, hence the two waits.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !page->isLoading(); }, 10));
    ASSERT_TRUE(page->tapElement("offer"));
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([] { return screens::WebSliderViewController::panel() != nullptr; }, 10));
    auto panel = screens::WebSliderViewController::panel();
    EXPECT_EQ(panel->view()->superview(), delegate->window());
    EXPECT_EQ(panel->webpageView()->requestedLoads().back().url, "http://127.0.0.1:9/offer.html");
    // Compared with the address noted before the tap: the link must open in the panel and not
    // replace the banner's own page.
    EXPECT_EQ(page->request().url, shown);
    // Nobody answers at the link's address, so the load is ended before the panel is dropped.
    panel->webpageView()->stopLoading();
    screens::WebSliderViewController::resetForTesting();
}
