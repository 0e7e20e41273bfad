#pragma once
// A fresh sandbox home and bundle folder per test, with the holders of the configuration and
// the user defaults forgotten, so each test starts as a first run.

#include "src/core/GlobalVariables.h"
#include "src/core/TarselAnalytics.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/network/NetworkReachability.h"
#include "platform/security/Keychain.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace core_test {

class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox_.emplace("quillan-core");
        root_ = sandbox_->root();
        home_ = sandbox_->home();
        bundle_ = sandbox_->bundle();
        quillan::core::GlobalVariables::resetForTesting();
        quillan::core::TarselAnalytics::resetForTesting();
        // Online unless a test says otherwise; never the machine's own interfaces.
        reachability_ = std::make_shared<quillan::network::FixedReachabilityFlagSource>();
        reachability_->setFlags("0.0.0.0", quillan::network::kReachabilityFlagsReachable);
        quillan::network::NetworkReachabilityTarget::setFlagSource(reachability_);
        // The device's keychain for this test alone (it outlives relaunches within the test).
        quillan::security::Keychain::setShared(quillan::security::Keychain::inMemory());
    }
    void TearDown() override {
        quillan::network::NetworkReachabilityTarget::setFlagSource(nullptr);
        quillan::core::GlobalVariables::resetForTesting();
        quillan::security::Keychain::setShared(nullptr);
        quillan::core::TarselAnalytics::resetForTesting();
        sandbox_.reset();
    }

    // Writes the bundle's seed configuration.
    void writeSeed(const quillan::foundation::Dictionary& seed) {
        ASSERT_TRUE(quillan::foundation::PropertyList::writeFile(quillan::foundation::Value(seed), bundle_ + "/global.plist"));
    }
    std::string copyPath() const { return home_ + "/Library/configuration/global.plist"; }
    // Where older versions kept the copy.
    std::string legacyCopyPath() const { return home_ + "/Documents/configuration/global.plist"; }

    // Made again by every SetUp: a test may tear down and set up again for a fresh one.
    std::optional<quillan::test::Sandbox> sandbox_;
    std::string root_, home_, bundle_;
    std::shared_ptr<quillan::network::FixedReachabilityFlagSource> reachability_;
};

} // namespace core_test
