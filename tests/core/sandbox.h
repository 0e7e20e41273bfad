#pragma once
// A fresh sandbox home and bundle folder per test, with the holders of the configuration and
// the user defaults forgotten, so each test starts as a first run.

#include "src/core/GlobalVariables.h"
#include "src/core/TarselAnalytics.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/network/NetworkReachability.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace core_test {

class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillan-core-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        home_ = root_ + "/home";
        bundle_ = root_ + "/bundle";
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(bundle_);
        quillan::foundation::setHomeDirectory(home_);
        quillan::foundation::setBundleDirectory(bundle_);
        quillan::foundation::UserDefaults::resetStandardUserDefaults();
        quillan::core::GlobalVariables::resetForTesting();
        quillan::core::TarselAnalytics::resetForTesting();
        // Online unless a test says otherwise; never the machine's own interfaces.
        reachability_ = std::make_shared<quillan::network::FixedReachabilityFlagSource>();
        reachability_->setFlags("0.0.0.0", quillan::network::kReachabilityFlagsReachable);
        quillan::network::NetworkReachabilityTarget::setFlagSource(reachability_);
    }
    void TearDown() override {
        quillan::network::NetworkReachabilityTarget::setFlagSource(nullptr);
        quillan::core::GlobalVariables::resetForTesting();
        quillan::core::TarselAnalytics::resetForTesting();
        quillan::foundation::UserDefaults::resetStandardUserDefaults();
        quillan::foundation::setHomeDirectory("");
        quillan::foundation::setBundleDirectory("");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Writes the bundle's seed configuration.
    void writeSeed(const quillan::foundation::Dictionary& seed) {
        ASSERT_TRUE(quillan::foundation::PropertyList::writeFile(quillan::foundation::Value(seed), bundle_ + "/global.plist"));
    }
    std::string copyPath() const { return home_ + "/Documents/configuration/global.plist"; }

    std::string root_, home_, bundle_;
    std::shared_ptr<quillan::network::FixedReachabilityFlagSource> reachability_;
};

} // namespace core_test
