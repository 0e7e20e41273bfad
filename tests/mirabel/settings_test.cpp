// The SDK-wide settings lookup, the three server choices, the log switch and the identity the
// uploads carry.
#include "mirabel_fixture.h"

#include "platform/foundation/SystemInfo.h"
#include "src/mirabel/tracking/MirabelServers.h"

#include <sys/utsname.h>

namespace mirabel_test {
namespace {

using foundation::Dictionary;
using foundation::Value;
using mirabel::MirabelAnalyticsManager;

// Checks how SDK settings are looked up and what is built on them: log levels, server URLs and the
// identity used for uploads. A lookup asks the environment, then user defaults, then the
// Info.plist, and the first source that has the key answers, even if its value is of the wrong
// kind. Tests fill those sources, with writeInfo() replacing the whole plist and resetting the
// bundle caches. Dropping the standard defaults between a write and a read shows whether the value
// was saved.
class Settings : public MirabelTest {};

TEST_F(Settings, EnvironmentHidesUserDefaultsWhichHideTheInfoPlist) {
    // The interval is also put in user defaults below and the debug level is not, so one key shows
    // hiding and the other shows the fall through to the plist.
    writeInfo(Dictionary{{"MMCacheLoadInterval", 5.0}, {"MMCacheDebugLevel", "from-plist"}});
    defaults()->setBool(true, "MMCacheLoadDisabled");
    defaults()->setDouble(30.5, "MMCacheLoadInterval");
    EXPECT_TRUE(MirabelAnalyticsManager::boolForKey("MMCacheLoadDisabled"));
    EXPECT_FLOAT_EQ(MirabelAnalyticsManager::floatForKey("MMCacheLoadInterval"), 30.5f);
    EXPECT_EQ(MirabelAnalyticsManager::stringForKey("MMCacheDebugLevel"), "from-plist");

    // Environment values are text: they hide the other two sources and read as NO and 0.
    ::setenv("MMCacheLoadDisabled", "YES", 1);
    ::setenv("MMCacheLoadInterval", "45", 1);
    // The key is found in the environment, so the search ends there and the YES in user defaults
    // is not reached. Text is not turned into a flag, hence false.
    EXPECT_FALSE(MirabelAnalyticsManager::boolForKey("MMCacheLoadDisabled"));
    EXPECT_TRUE(MirabelAnalyticsManager::keyExists("MMCacheLoadDisabled"));
    EXPECT_EQ(MirabelAnalyticsManager::objectForKey("MMCacheLoadDisabled"), Value("YES"));
    EXPECT_EQ(MirabelAnalyticsManager::floatForKey("MMCacheLoadInterval"), 0.0f);
    // The text reader returns the same environment value that the number reader takes as 0.
    EXPECT_EQ(MirabelAnalyticsManager::stringForKey("MMCacheLoadInterval"), "45");

    // Both sources that hide the plist have to go: the defaults value here and the environment
    // variable next.
    defaults()->removeObjectForKey("MMCacheLoadInterval");
    ::unsetenv("MMCacheLoadInterval");
    EXPECT_FLOAT_EQ(MirabelAnalyticsManager::floatForKey("MMCacheLoadInterval"), 5.0f) << "the Info.plist answers last";
    EXPECT_FALSE(MirabelAnalyticsManager::keyExists("MMNoSuchSetting"));
    EXPECT_TRUE(MirabelAnalyticsManager::objectForKey("MMNoSuchSetting").isNull());
}

// Numbers and flags convert to each other, but text stands apart: 2.5 reads as true and 2.5 with
// no text, while "7" reads as text, false and 0. An array has no reading in any of the three.
TEST_F(Settings, TypedReadersTakeOnlyTheirOwnKind) {
    struct Case {
        Value stored;
        std::optional<std::string> text;
        bool flag;
        float number;
    };
    const Case cases[] = {
        {Value(true), std::nullopt, true, 1.0f},   {Value(0), std::nullopt, false, 0.0f},
        {Value(2.5), std::nullopt, true, 2.5f},    {Value("YES"), "YES", false, 0.0f},
        {Value("7"), "7", false, 0.0f},            {Value(foundation::Array{Value(1)}), std::nullopt, false, 0.0f},
    };
    for (const auto& c : cases) {
        // The same key is overwritten in each round, so no case sees the value of the one before.
        defaults()->setObject(c.stored, "MMSetting");
        SCOPED_TRACE(c.stored.description());
        EXPECT_EQ(MirabelAnalyticsManager::stringForKey("MMSetting"), c.text);
        EXPECT_EQ(MirabelAnalyticsManager::boolForKey("MMSetting"), c.flag);
        EXPECT_FLOAT_EQ(MirabelAnalyticsManager::floatForKey("MMSetting"), c.number);
    }
}

// The class's writers save without a separate synchronize() call. The values are read back after
// the defaults in memory have been dropped.
TEST_F(Settings, WritersSaveAtOnce) {
    MirabelAnalyticsManager::setBool(true, "MMSendClearDeviceID");
    MirabelAnalyticsManager::setFloat(12.5f, "MMCacheLoadRetryDelay");
    MirabelAnalyticsManager::setString("http://127.0.0.1:9/ad", "MirabelAdServerURL");
    MirabelAnalyticsManager::setObject(Value(3), "MMSetting");
    foundation::UserDefaults::resetStandardUserDefaults(); // read back from the file
    EXPECT_TRUE(MirabelAnalyticsManager::boolForKey("MMSendClearDeviceID"));
    EXPECT_FLOAT_EQ(MirabelAnalyticsManager::floatForKey("MMCacheLoadRetryDelay"), 12.5f);
    EXPECT_EQ(MirabelAnalyticsManager::stringForKey("MirabelAdServerURL"), "http://127.0.0.1:9/ad");
    // Passing no value removes the key, which is then missing from the file too, while the other
    // settings stay.
    MirabelAnalyticsManager::setString(std::nullopt, "MirabelAdServerURL");
    foundation::UserDefaults::resetStandardUserDefaults();
    EXPECT_FALSE(MirabelAnalyticsManager::keyExists("MirabelAdServerURL"));
    EXPECT_TRUE(MirabelAnalyticsManager::keyExists("MMSetting"));
}

// "MirabelLogLevel", when set, decides alone: "quiet" there silences a VERBOSE in "MMLogLevel".
// Case does not matter but a trailing space does, and the internal and debug switches are never
// both on in these cases.
TEST_F(Settings, LogLevels) {
    struct Case {
        const char* mirabelLevel; // "MirabelLogLevel", or nullptr
        const char* level;        // "MMLogLevel", or nullptr
        bool internal, debug;
    };
    const Case cases[] = {
        {nullptr, nullptr, false, false},   {nullptr, "VERBOSE", true, false}, {nullptr, "verbose", true, false},
        {nullptr, "VeRbOsE", true, false},  {nullptr, "qx7b2ktz", true, false}, {nullptr, "debug", false, true},
        {"DEBUG", "VERBOSE", false, true},  {"quiet", "VERBOSE", false, false}, {"Verbose", nullptr, true, false},
        {nullptr, "VERBOSE ", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mirabelLevel ? c.mirabelLevel : "-") + " / " + (c.level ? c.level : "-"));
        // A null value stands for a level that is not set and clears what the case before left.
        defaults()->setObject(c.mirabelLevel ? Value(c.mirabelLevel) : Value(), mirabel::kMirabelLogLevelKey);
        defaults()->setObject(c.level ? Value(c.level) : Value(), mirabel::kLogLevelKey);
        EXPECT_EQ(MirabelAnalyticsManager::internalLoggingEnabled(), c.internal);
        EXPECT_EQ(MirabelAnalyticsManager::debugLoggingEnabled(), c.debug);
    }
}

TEST_F(Settings, LogLinesCarryTheRunAndKeepOutsideTextAsText) {
    // Started before the capture, so the log lines below carry a real run ID and the start's own
    // lines stay out.
    startAsTheApplicationDoes();
    foundation::LogCapture log;
    defaults()->setString("VERBOSE", "MMLogLevel");
    // The argument holds format characters. It must come out as it is, since text from a server
    // must not be read as a format.
    manager().logInternal("server says %s", "%s%n%x");
    // VERBOSE enables the internal lines only; debug lines need their own level.
    manager().logDebug("not at this level");
    // The doubled percent signs are for stringWithFormat, which turns them into the single ones
    // expected in the log. Only %X is filled in.
    EXPECT_TRUE(log.contains(foundation::stringWithFormat("*MMT* server says %%s%%n%%x  (run ID %X)", manager().runID())))
        << log.text();
    EXPECT_FALSE(log.contains("not at this level"));

    // The manager is started and not shut down, so the tracker is available. After the shutdown
    // below the same call returns true and logs the reason, with the caller's text unchanged.
    EXPECT_FALSE(manager().isUnavailableWithErrorMessage("Cannot do %n"));
    manager().setShutdown(true);
    EXPECT_TRUE(manager().isUnavailableWithErrorMessage("Cannot do %n"));
    EXPECT_TRUE(log.contains("*MMT* Cannot do %n because the Mirabel Tracking Library has been shut down on this device."))
        << log.text();
}

// Being set is not enough: a value other than kDebugCode leaves broadcast debugging off.
TEST_F(Settings, BroadcastDebuggingNeedsTheExactCode) {
    EXPECT_FALSE(manager().broadcastDebugEnabled());
    defaults()->setString("qx7b2ktz", mirabel::kBroadcastDebugLevelKey);
    EXPECT_FALSE(manager().broadcastDebugEnabled());
    defaults()->setString(mirabel::kDebugCode, mirabel::kBroadcastDebugLevelKey);
    EXPECT_TRUE(manager().broadcastDebugEnabled());
}

// ---- Server choice ---------------------------------------------------------------------------

TEST_F(Settings, ServerChoiceStepByStep) {
    using namespace mirabel;
    // The URLs differ in port or path, so a result shows which setting it came from.
    const std::string tracking = "http://127.0.0.1:9/event", lastGiven = "http://127.0.0.1:8/event";
    const std::string ad = "http://127.0.0.1:9/ad", ad2 = "http://127.0.0.1:8/ad", lib = "http://127.0.0.1:9/lib";
    // Each case lists the settings and the three URLs they lead to. Tracking asks its override,
    // then the Mirabel switch, whose NO also decides, then the last given endpoint, then the MM
    // switch. The ad server differs in that a Mirabel NO does not decide and the search goes on to
    // the ad URL setting and the MM switch. The library server looks only at its own URL and the
    // MM switch. With nothing set, all three are production.
    struct Case {
        const char* name;
        Dictionary settings;
        std::string tracking, ad, library;
    };
    const Case cases[] = {
        {"nothing set", {}, kProductionTrackingServerURL, kProductionAdServerURL, kProductionLibraryServerURL},
        {"tracking override", {{kMirabelTrackingServerURLKey, tracking}, {kMirabelUseTestServersKey, true}},
         tracking, kTestAdServerURL, kProductionLibraryServerURL},
        {"Mirabel test servers", {{kMirabelUseTestServersKey, true}, {kTrackingServerURLKey, lastGiven}},
         kTestTrackingServerURL, kTestAdServerURL, kProductionLibraryServerURL},
        {"Mirabel production servers win over the last given endpoint",
         {{kMirabelUseTestServersKey, false}, {kTrackingServerURLKey, lastGiven}, {kAdServerURLKey, ad2}},
         kProductionTrackingServerURL, ad2, kProductionLibraryServerURL},
        {"the last given endpoint", {{kTrackingServerURLKey, lastGiven}, {kUseTestServersKey, true}}, lastGiven,
         kTestAdServerURL, kTestLibraryServerURL},
        {"MM test servers", {{kUseTestServersKey, true}}, kTestTrackingServerURL, kTestAdServerURL,
         kTestLibraryServerURL},
        {"MM production servers", {{kUseTestServersKey, false}}, kProductionTrackingServerURL,
         kProductionAdServerURL, kProductionLibraryServerURL},
        {"ad override first", {{kMirabelAdServerURLKey, ad}, {kMirabelUseTestServersKey, true}},
         kTestTrackingServerURL, ad, kProductionLibraryServerURL},
        {"Mirabel NO goes on for the ad server", {{kMirabelUseTestServersKey, false}, {kUseTestServersKey, true}},
         kProductionTrackingServerURL, kTestAdServerURL, kTestLibraryServerURL},
        {"library override", {{kLibServerURLKey, lib}, {kUseTestServersKey, true}}, kTestTrackingServerURL,
         kTestAdServerURL, lib},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        foundation::UserDefaults::resetStandardUserDefaults();
        // Removes what earlier cases and the fixture may have saved. The defaults in memory are
        // dropped first, so the next access starts from an empty store.
        std::filesystem::remove_all(home_ + "/Library/Preferences");
        for (const auto& [key, value] : c.settings) defaults()->setObject(value, key);
        EXPECT_EQ(trackingServerURL(), c.tracking);
        EXPECT_EQ(adServerURL(), c.ad);
        EXPECT_EQ(libraryServerURL(), c.library);
    }
}

TEST_F(Settings, ServerSettingsFromTheInfoPlistAndTheEnvironment) {
    using namespace mirabel;
    // The plist can supply both a URL and a switch. The URL overrides for tracking, while the
    // library server follows the MM switch.
    writeInfo(Dictionary{{kMirabelTrackingServerURLKey, "http://127.0.0.1:7/event"}, {kUseTestServersKey, true}});
    EXPECT_EQ(trackingServerURL(), "http://127.0.0.1:7/event");
    EXPECT_EQ(libraryServerURL(), kTestLibraryServerURL);
    ::setenv(kMirabelTrackingServerURLKey, "http://127.0.0.1:6/event", 1);
    // The environment is asked before the plist, so its URL replaces the one just read.
    EXPECT_EQ(trackingServerURL(), "http://127.0.0.1:6/event");

    // Present in the environment, "YES" is text and reads NO: the production tracking server,
    // and the ad server's choice goes on to the plist's MMUseTestServers.
    ::unsetenv(kMirabelTrackingServerURLKey);
    // The whole plist is written anew, so the tracking URL from above is gone and only the MM
    // switch remains.
    writeInfo(Dictionary{{kUseTestServersKey, true}});
    ::setenv(kMirabelUseTestServersKey, "YES", 1);
    EXPECT_EQ(trackingServerURL(), kProductionTrackingServerURL);
    EXPECT_EQ(adServerURL(), kTestAdServerURL);
}

// ---- Identity ------------------------------------------------------------------------------

TEST_F(Settings, AppIDFallbacks) {
    // The fields follow the search order: both keys in user defaults first, then both in the
    // Info.plist, with k2AppID ahead of kAppID in each. An empty text in user defaults still
    // counts as found, so the last case gives "" and not "d1".
    struct Case {
        const char *defaults2, *defaults1, *info2, *info1, *expected;
    };
    const Case cases[] = {
        {"d2", "d1", "i2", "i1", "d2"}, {nullptr, "d1", "i2", "i1", "d1"}, {nullptr, nullptr, "i2", "i1", "i2"},
        {nullptr, nullptr, nullptr, "i1", "i1"}, {nullptr, nullptr, nullptr, nullptr, ""},
        {"", "d1", nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Null clears the key, so a case that leaves it out does not see the value of an earlier
        // one.
        defaults()->setObject(c.defaults2 ? Value(c.defaults2) : Value(), mirabel::k2AppID);
        defaults()->setObject(c.defaults1 ? Value(c.defaults1) : Value(), mirabel::kAppID);
        Dictionary info;
        if (c.info2) info.set(mirabel::k2AppID, c.info2);
        if (c.info1) info.set(mirabel::kAppID, c.info1);
        // Written even when empty, to replace the plist of the case before.
        writeInfo(info);
        EXPECT_EQ(manager().appID(), c.expected);
    }
}

// The order shown is "CFBundleShortVersion", then k2AppVersion in user defaults, then the version
// the host set, then "CFBundleVersion". The longer key "CFBundleShortVersionString" is not
// consulted, so 9.9 never appears.
TEST_F(Settings, AppVersionReadsTheExactShortVersionKeyFirst) {
    writeInfo(Dictionary{{"CFBundleVersion", "1.0.3"}, {"CFBundleShortVersionString", "9.9"}});
    EXPECT_EQ(manager().appVersion(), "1.0.3");
    manager().setAppVersion("1.0");
    EXPECT_EQ(manager().appVersion(), "1.0") << "the host's version, as the application passes it";
    defaults()->setString("2.0", mirabel::k2AppVersion);
    EXPECT_EQ(manager().appVersion(), "2.0");
    // The short version key is now present and wins over the 2.0 that is still in user defaults.
    writeInfo(Dictionary{{"CFBundleVersion", "1.0.3"}, {"CFBundleShortVersion", "3.1"}});
    EXPECT_EQ(manager().appVersion(), "3.1");
    // Setting no version removes the saved key instead of storing an empty one.
    manager().setAppVersion(std::nullopt);
    EXPECT_TRUE(defaults()->objectForKey(mirabel::kAppVersion).isNull());
}

// Both identifiers prefer a token and fall back to something plainer: the app's from the saved
// token to the plist token to the app ID, the device's from the saved token to the unique
// identifier.
TEST_F(Settings, TokensAndIdentifiers) {
    ui::Device::currentDevice().setUniqueIdentifier("0123456789abcdef0123456789abcdef01234567");
    manager().setAppID("app-7");
    EXPECT_EQ(manager().appIdentifier(), "app-7");
    EXPECT_EQ(manager().deviceIdentifier(), "0123456789abcdef0123456789abcdef01234567");
    // This digest belongs to the unique identifier set above, so the two have to be changed
    // together.
    EXPECT_EQ(manager().md5DeviceID(), "7a3b1efa99183d93e609f37947304db9");

    writeInfo(Dictionary{{mirabel::kAppToken, "plist-app-token"}});
    EXPECT_EQ(manager().appIdentifier(), "plist-app-token");
    // The plist token is still there, so AT1 below shows that a saved token comes first.
    manager().setAppToken("AT1");
    manager().setDeviceToken("DT1");
    EXPECT_EQ(manager().appIdentifier(), "AT1");
    EXPECT_EQ(manager().deviceIdentifier(), "DT1");
    // Removing the token deletes its key and brings the unique identifier back.
    manager().setDeviceToken(std::nullopt);
    EXPECT_TRUE(defaults()->objectForKey(mirabel::kDeviceToken).isNull());
    EXPECT_EQ(manager().deviceIdentifier(), "0123456789abcdef0123456789abcdef01234567");
    manager().setDeviceToken("");
    EXPECT_EQ(manager().deviceIdentifier(), "0123456789abcdef0123456789abcdef01234567") << "an empty token is none";
}

TEST_F(Settings, DeviceAndSdkFacts) {
    // The expected hardware name is read from the machine running the test, so the check is not
    // tied to one kind of hardware.
    utsname system{};
    ASSERT_EQ(::uname(&system), 0);
    EXPECT_EQ(MirabelAnalyticsManager::deviceHardware(), system.machine);
    // An unknown name gives no value instead of an empty text.
    EXPECT_FALSE(foundation::hardwareInfoString("hw.nothing"));
    ui::Device::currentDevice().setSystemVersion("4.2");
    ui::Device::currentDevice().setModel("Handheld Touch");
    EXPECT_EQ(MirabelAnalyticsManager::deviceSystemVersion(), "4.2");
    EXPECT_EQ(manager().systemVersion(), "4.2");
    EXPECT_EQ(MirabelAnalyticsManager::deviceModel(), "Handheld Touch");
    EXPECT_EQ(MirabelAnalyticsManager::version(), "2.3.2");
    // Lies under the test's own home directory, so files written there stay inside the sandbox.
    EXPECT_EQ(MirabelAnalyticsManager::libraryDirectory(), home_ + "/Library");
}

} // namespace
} // namespace mirabel_test
