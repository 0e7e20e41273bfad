#pragma once
// What the SocialNet tests share: the REST server peer (tests/support/socialnet_peer.py, started
// once per test program), its request records read as JSON, recording delegates, and a fixture
// that points the settings at the peer, keeps the keychain in memory, clears the stored session,
// uses the fixture bundle's images and puts a window on screen.
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/network/HTTPCookie.h"
#include "platform/security/Keychain.h"
#include "platform/ui/Application.h"
#include "platform/ui/Image.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "platform/ui/web/Fetch.h"
#include "src/formats/JSONDeserializer.h"
#include "src/social/socialnet/SNDialog.h"
#include "src/social/socialnet/SNRequest.h"
#include "src/social/socialnet/SNSession.h"
#include "src/social/socialnet/SNSettings.h"
#include "tests/support/ExternalPeer.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace quillan::foundation {
// Values print readably in failures.
inline void PrintTo(const Value& value, std::ostream* os) { *os << value.description(); }
} // namespace quillan::foundation

namespace quillan::test {

inline constexpr const char* kSNAppKey = "appkey";
inline constexpr const char* kSNAppSecret = "appsecret";

class SocialNetPeer {
public:
    static SocialNetPeer& shared() {
        static SocialNetPeer peer;
        return peer;
    }
    bool started() const { return process_->started() && process_->port() > 0; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(process_->port()); }
    // The next request the peer saw, as the JSON object it printed (null when none came). Calls
    // of "socialnet.test.cancelled" are skipped: a cancelled request may or may not have reached
    // the peer before it was stopped.
    foundation::Value nextRecord(double timeout = 10) {
        while (true) {
            const std::string line = process_->readLine(timeout);
            auto value = formats::JSONDeserializer::deserializer()->deserialize(foundation::dataFromString(line));
            if (!value) return foundation::Value();
            if ((*value)["params"]["method"] == foundation::Value("socialnet.test.cancelled")) continue;
            return *value;
        }
    }

    // Drops records an earlier test left unread, so each test reads only its own.
    void drain() {
        while (!process_->readLine(0.02).empty()) {
        }
    }

private:
    SocialNetPeer()
        : process_(std::make_unique<PeerProcess>(
              std::vector<std::string>{python3Path(), supportFile("socialnet_peer.py"), kSNAppKey, kSNAppSecret})) {}
    std::unique_ptr<PeerProcess> process_;
};

// Records every session message as a line ("login 7", "not login", "will logout 7", "logout").
class SessionRecorder : public social::SNSessionDelegate {
public:
    explicit SessionRecorder(std::string name = "") : name_(std::move(name)) {}
    std::vector<std::string>* shared = nullptr; // when set, lines go there (with the name)
    std::vector<std::string> events;
    void sessionDidLogin(social::SNSession&, std::uint64_t uid) override { note("login " + std::to_string(uid)); }
    void sessionDidNotLogin(social::SNSession&) override { note("not login"); }
    void sessionWillLogout(social::SNSession&, std::uint64_t uid) override {
        note("will logout " + std::to_string(uid));
    }
    void sessionDidLogout(social::SNSession&) override { note("logout"); }

private:
    void note(std::string line) {
        if (shared) shared->push_back(name_ + " " + line);
        events.push_back(std::move(line));
    }
    std::string name_;
};

class RequestRecorder : public social::SNRequestDelegate {
public:
    std::vector<std::string> events;
    foundation::Value result;
    std::optional<foundation::Error> error;
    std::vector<foundation::Date> loadingTimes;
    std::string name;                         // written to startLog when the request starts
    std::vector<std::string>* startLog = nullptr;
    void requestLoading(social::SNRequest& r) override {
        if (startLog) startLog->push_back(name);
        events.push_back("loading " + r.description());
        loadingTimes.push_back(foundation::Date::now());
    }
    void requestDidReceiveResponse(social::SNRequest&, const network::URLResponse& response) override {
        events.push_back("response " + std::to_string(response.statusCode()));
    }
    void requestDidLoad(social::SNRequest&, const foundation::Value& value) override {
        events.push_back("load");
        result = value;
    }
    void requestDidFailWithError(social::SNRequest&, const foundation::Error& e) override {
        events.push_back("fail " + e.domain + " " + std::to_string(e.code));
        error = e;
    }
    void requestWasCancelled(social::SNRequest&) override { events.push_back("cancelled"); }
    bool done() const {
        return !events.empty() && (events.back() == "load" || events.back().rfind("fail", 0) == 0);
    }
};

class DialogRecorder : public social::SNDialogDelegate {
public:
    std::vector<std::string> events;
    bool allowExternal = true;
    void dialogDidSucceed(social::SNDialog&) override { events.push_back("succeed"); }
    void dialogDidCancel(social::SNDialog&) override { events.push_back("cancel"); }
    void dialogDidFailWithError(social::SNDialog&, const foundation::Error& e) override {
        events.push_back("fail " + e.domain + " " + std::to_string(e.code));
    }
    bool dialogShouldOpenURLInExternalBrowser(social::SNDialog&, const std::string& url) override {
        events.push_back("ask " + url);
        return allowExternal;
    }
};

class SocialNetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer().started());
        peer().drain();
        auto defaults = foundation::UserDefaults::standardUserDefaults();
        for (const char* key : {social::kSNUserIdKey, social::kSNSessionKeyKey, social::kSNSessionSecretKey,
                                social::kSNSessionExpiresKey})
            defaults->removeObjectForKey(key);
        defaults->setString(peer().base(), social::kSocialNetRESTServerSetting);
        defaults->setString(peer().base() + "/video", social::kSocialNetVideoRESTServerSetting);
        defaults->setString("http://127.0.0.1:9", social::kSocialNetWebHostSetting);
        security::Keychain::setShared(security::Keychain::inMemory());
        // A dialog an earlier test left fading out may still hold that test's session.
        social::SNSession::setSession(nullptr);
        network::HTTPCookieStorage::sharedHTTPCookieStorage().removeAll();
        foundation::setBundleDirectory(std::string(QUILLAN_FIXTURES) + "/socialnet_bundle");
        foundation::resetBundleCaches();
        ui::Image::clearNamedImageCache();
        ui::Application::sharedApplication().reset();
        ui::View::clearCommittedAnimations();
        window = std::make_shared<ui::Window>(ui::Rect{0, 0, 320, 480});
        window->makeKeyAndVisible();
        // The dialogs' pages (at the web host above) are served by the test: an empty page each.
        previousServer_ = ui::web::Fetch::setServer(nullptr);
        ui::web::Fetch::setServer(
            [previous = previousServer_](const ui::WebRequest& request) -> std::optional<ui::web::FetchReply> {
                if (request.url.rfind("http://127.0.0.1:9/", 0) == 0) return ui::web::FetchReply{};
                return previous ? previous(request) : std::nullopt;
            });
    }
    void TearDown() override {
        ui::web::Fetch::setServer(previousServer_);
        foundation::Clock::useReal();
        ui::Application::sharedApplication().reset();
        security::Keychain::setShared(nullptr);
        foundation::setBundleDirectory("");
        foundation::resetBundleCaches();
        ui::Image::clearNamedImageCache();
    }

    static SocialNetPeer& peer() { return SocialNetPeer::shared(); }
    static bool pump(const std::function<bool()>& until, double seconds = 10) {
        return foundation::RunLoop::main().runUntil(until, seconds);
    }
    // Runs what is queued on the main loop now (animation ends, finished loads).
    static void turn(int turns = 4) {
        int n = 0;
        foundation::RunLoop::main().runUntil([&] { return ++n > turns; }, 2);
    }

    // A connected session (without touching the store).
    static std::shared_ptr<social::SNSession> connectedSession(std::optional<std::string> secret = "ssecret-x") {
        auto session = social::SNSession::create(kSNAppKey, std::string(kSNAppSecret), std::nullopt);
        session->begin(7, "skey-x", std::move(secret), std::nullopt);
        return session;
    }

    std::shared_ptr<ui::Window> window;

private:
    ui::web::Fetch::Server previousServer_;
};

} // namespace quillan::test
