#pragma once
// A fresh device for each test: its own home and bundle, no user defaults, the network reachable
// unless the test says otherwise, a virtual clock, and no Mirabel manager or reachability
// watcher left from another test.

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/location/LocationManager.h"
#include "platform/network/NetworkReachability.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "src/mirabel/tracking/MMBroadcaster.h"
#include "src/mirabel/tracking/MMReachability.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"
#include "src/mirabel/tracking/MirabelEvent.h"
#include "src/mirabel/tracking/MirabelServers.h"
#include "src/mirabel/tracking/MirabelTrackedEventDatabase.h"
#include "tests/support/RefusedPort.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace mirabel_test {

using namespace quillan;

// Settings the tests set in the process environment; cleared around every test.
inline constexpr const char* kEnvironmentKeys[] = {
    "MMCacheLoadDisabled", "MMCacheLoadInterval", "MirabelUseTestServers", "MMUseTestServers",
    "MirabelLogLevel",     "MMLogLevel",          "MirabelTrackingServerURL", "MMBroadcastClientToken",
    "MMSendClearDeviceID", "MMBroadcastType",     "MMBroadcastDebugLevel",
};

// A moment well after 2001, so a run's id is not 0.
inline constexpr double kStart = 700000000.0;

class MirabelTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* key : kEnvironmentKeys) ::unsetenv(key);
        flags_ = std::make_shared<network::FixedReachabilityFlagSource>();
        flags_->setFlags("0.0.0.0", network::kReachabilityFlagsReachable);
        network::NetworkReachabilityTarget::setFlagSource(flags_);
        mirabel::MirabelAnalyticsManager::resetForTesting();
        mirabel::MMReachability::resetSharedReachability();
        resetProcessState();
        ui::Application::sharedApplication().reset();
        ui::AlertView::clearRecords();
        ui::Device::currentDevice().reset();
        location::LocationManager::resetSimulation();
        foundation::Clock::useVirtual(foundation::Date{kStart});
    }

    // What a process of the SDK keeps beside the manager: the broadcaster, the queue's one-time
    // set-up and the last event id handed out.
    static void resetProcessState() {
        mirabel::MMBroadcaster::resetForTesting();
        mirabel::MirabelTrackedEventDatabase::resetClassForTesting();
        mirabel::MirabelTrackedEvent::resetEventIDsForTesting();
    }

    // The app ends and a new process of it starts, with what the last one saved.
    static void newProcess() {
        mirabel::MirabelAnalyticsManager::resetForTesting();
        resetProcessState();
        ui::Application::sharedApplication().reset();
        foundation::UserDefaults::resetStandardUserDefaults();
    }

    // Uploads go to 127.0.0.1 (saved, so later processes keep it).
    static void setTrackingServer(const std::string& url) {
        defaults()->setString(url, mirabel::kMirabelTrackingServerURLKey);
        defaults()->synchronize();
    }

    void TearDown() override {
        mirabel::MirabelAnalyticsManager::resetForTesting();
        mirabel::MMReachability::resetSharedReachability();
        resetProcessState();
        foundation::Clock::useReal();
        for (const char* key : kEnvironmentKeys) ::unsetenv(key);
        network::NetworkReachabilityTarget::setFlagSource(nullptr);
        ui::Application::sharedApplication().reset();
        ui::AlertView::clearRecords();
        ui::Device::currentDevice().reset();
        location::LocationManager::resetSimulation();
    }

    static mirabel::MirabelAnalyticsManager& manager() { return mirabel::MirabelAnalyticsManager::sharedInstance(); }
    static std::shared_ptr<foundation::UserDefaults> defaults() {
        return foundation::UserDefaults::standardUserDefaults();
    }

    void writeInfo(const foundation::Dictionary& info) {
        ASSERT_TRUE(foundation::PropertyList::writeFile(foundation::Value(info), bundle_ + "/Info.plist"));
        foundation::resetBundleCaches();
    }

    // The file whose presence makes a start a later run rather than the device's first.
    std::string trackingDatabaseFile() const { return home_ + "/Library/Mirabel/MMTracking/MMTracking.sql"; }
    void createTrackingDatabaseFile() const {
        std::filesystem::create_directories(home_ + "/Library/Mirabel/MMTracking");
        std::FILE* file = std::fopen(trackingDatabaseFile().c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }

    // Starts as the application does: its ad tag as app id, version "1.0", no location.
    void startAsTheApplicationDoes(const std::string& appID = "app-7") {
        manager().initializeWithAppID(appID, "1.0", nullptr, false);
    }

    // Moves the virtual clock in steps of at most `step` seconds, letting due timers fire.
    static void advance(double seconds, double step = 1.0) {
        while (seconds > 0) {
            double by = seconds < step ? seconds : step;
            foundation::Clock::advance(by);
            seconds -= by;
            foundation::RunLoop::main().runUntil([] { return false; }, 0.002);
        }
    }

    static int occurrences(const std::string& text, const std::string& needle) {
        int count = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
        return count;
    }

    test::Sandbox sandbox_{"quillan-mirabel"};
    std::string root_ = sandbox_.root(), home_ = sandbox_.home(), bundle_ = sandbox_.bundle();
    std::shared_ptr<network::FixedReachabilityFlagSource> flags_;
};

} // namespace mirabel_test
