/*
 * Lets a test send real signed requests to a local peer process and check what arrived there. A
 * test starts a request, spins the main run loop with waitFor() until it ends, then takes the
 * peer's record of it with next(), one JSON line at a time. Since the peer outlives a single test,
 * SetUp() drains leftover records before it resets the shared state and calls configure(). The
 * helpers text(), flag() and dict() read such records without null checks.
 */
#pragma once
// The community network's API peer (tests/support/community_peer.py: oauthlib checks every
// PLAINTEXT signature), started once per test program, and a fresh sandbox, keychain and
// configuration pointing the community service at it for each test.

#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "platform/ui/UI.h"
#include "src/core/GlobalVariables.h"
#include "src/formats/JSONDeserializer.h"
#include "src/formats/KeychainItem.h"
#include "src/social/ning/NingDomainService.h"
#include "tests/support/ExternalPeer.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ning_test {

using quillan::foundation::Dictionary;
using quillan::foundation::Value;

// Goes to the peer on its command line and to the service through configure(), so both sides work
// with the same key and secret.
inline constexpr const char* kConsumerKey = "ckey";
// A blank in the secret: it must reach the wire escaped twice.
inline constexpr const char* kConsumerSecret = "csec ret";
inline constexpr const char* kMemberName = "member@example.com";
inline constexpr const char* kMemberPassword = "s3cret pw";
inline constexpr const char* kAuthor = "3ix8x kuk/4j";

class CommunityPeer {
public:
    static CommunityPeer& shared() {
        static CommunityPeer peer;
        return peer;
    }
    bool started() const { return process_->started() && process_->port() > 0; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(process_->port()); }
    // The peer's record of the next request it got.
    Dictionary next(double timeout = 20) {
        // A line that does not parse is a non-fatal failure and yields an empty dictionary, so the
        // caller runs on and its text() and flag() reads give "" and false.
        std::string line = process_->readLine(timeout);
        auto parsed = quillan::formats::JSONExtensions::dictionaryWithJSONData(
            quillan::foundation::Data(line.begin(), line.end()));
        EXPECT_TRUE(parsed) << "no request record: " << line;
        return parsed.value_or(Dictionary{});
    }

    // Forgets the records not read (a request the HTTP engine repeated, a picture fetched).
    void drain() {
        // The first read that gets nothing within 50 ms ends the loop; a record that comes later
        // than that is left for the following next().
        while (!process_->readLine(0.05).empty()) {
        }
    }

    // Whether no request arrives within the time.
    bool quietFor(double seconds) { return process_->readLine(seconds).empty(); }

private:
    CommunityPeer()
        : process_(std::make_unique<quillan::test::PeerProcess>(std::vector<std::string>{
              quillan::test::python3Path(), quillan::test::supportFile("community_peer.py"), kConsumerKey,
              kConsumerSecret})) {}
    std::unique_ptr<quillan::test::PeerProcess> process_;
};

// A missing key and a value that is not a string both give "", so comparing with "" cannot tell
// them from an empty string.
inline std::string text(const Dictionary& d, const char* key) {
    const Value* v = d.find(key);
    return v && v->isString() ? *v->string() : std::string();
}
inline bool flag(const Dictionary& d, const char* key) {
    const Value* v = d.find(key);
    return v && v->boolValue();
}
inline Dictionary dict(const Dictionary& d, const char* key) {
    const Value* v = d.find(key);
    return v && v->isDictionary() ? *v->dictionary() : Dictionary{};
}

class Recorder : public quillan::social::NingDomainServiceDelegate {
public:
    void serviceCallBack(const quillan::social::NingServiceResult& result) override { results.push_back(result); }
    std::vector<quillan::social::NingServiceResult> results;
};

class NingTest : public ::testing::Test {
protected:
    void SetUp() override {
        using namespace quillan;
        // A fatal failure here makes GoogleTest skip the test body, though TearDown() still runs.
        ASSERT_TRUE(CommunityPeer::shared().started());
        CommunityPeer::shared().drain();
        core::GlobalVariables::resetForTesting();
        // Comes before configure(), which writes the consumer secret to the keychain.
        security::Keychain::setShared(security::Keychain::inMemory());
        resetUi();
        configure("harbour");
    }
    void TearDown() override {
        using namespace quillan;
        // The condition is never true, so the loop turns for 10 ms and callbacks still due can run
        // before the state they may use is reset.
        foundation::RunLoop::main().runUntil([] { return false; }, 0.01);
        resetUi();
        security::Keychain::setShared(nullptr);
        core::GlobalVariables::resetForTesting();
    }
    static void resetUi() {
        using namespace quillan;
        ui::Application::sharedApplication().reset();
        ui::Device::currentDevice().reset();
        ui::AlertView::clearRecords();
        ui::ActionSheet::clearRecords();
        // The camera starts out unavailable; a test that needs it has to switch it on itself.
        ui::ImagePickerController::setSourceTypeAvailable(ui::ImagePickerSourceType::Camera, false);
    }

    // What the shell writes for a "ning" module, with the service pointed at the peer.
    static void configure(const std::string& network, const std::string& key = kConsumerKey,
                          const std::string& secret = kConsumerSecret) {
        using namespace quillan;
        auto defaults = foundation::UserDefaults::standardUserDefaults();
        defaults->setString(key, social::kNingConsumerKeyDefault);
        defaults->setString(network, social::kNingSubdomainDefault);
        defaults->setString(CommunityPeer::shared().base(), social::kNingAPIBaseSetting);
        defaults->synchronize();
        formats::KeychainItem item(social::kNingConsumerSecretItem);
        // An empty secret clears the item instead of storing an empty string, which is how a test
        // sets up a service without a secret.
        if (secret.empty()) item.resetKeychainItem();
        else item.setObject(Value(secret), security::kSecValueData);
    }
    // A stored login, as a login reply leaves it.
    static void storeLogin(const std::string& network = "harbour") {
        using namespace quillan;
        // The network is part of what the token is stored under, so it has to match the one given
        // to configure(); both use "harbour" unless told otherwise.
        social::OAToken("atok-1", "asecret 1&2").storeInUserDefaults(social::kNingServiceProviderName, network);
        auto defaults = foundation::UserDefaults::standardUserDefaults();
        defaults->setString(kAuthor, social::kNingAuthorDefault);
        defaults->synchronize();
    }

    static bool waitFor(const std::function<bool()>& done, double timeout = 20) {
        return quillan::foundation::RunLoop::main().runUntil(done, timeout);
    }

    // As a member it is built before SetUp() and destroyed after TearDown(), so the defaults
    // written in between fall within its lifetime.
    quillan::test::Sandbox sandbox{"quillan-ning"};
};

} // namespace ning_test
