/*
 * Tests the login screen from the pressed return key to its outcome, and the intro movie that
 * precedes the launch. Replies come from a loopback server; the results are read from the delegate
 * recorder, the recorded alerts, the load outcome, the defaults flag and an in-memory keychain.
 * The fixture's submit fills in the fields, presses return and runs the main loop until the
 * progress panel is gone, so checks after it see a finished login.
 */
#include "screens_fixture.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "src/formats/KeychainItem.h"
#include "src/screens/LoginViewController.h"
#include "src/screens/SplashViewController.h"
#include "tests/support/LoopbackHTTPServer.h"
#include "tests/support/RefusedPort.h"

#include <filesystem>
#include <fstream>

using namespace quillan;
using namespace quillan::screens;

namespace {

// Keeps one value per call, so a test can check how often the delegate was called as well as with
// what. A failed login makes no call, which leaves the list empty.
struct LoginRecorder : LoginViewControllerDelegate {
    std::vector<bool> calls;
    void loginViewController(LoginViewController&, bool didAuthenticate) override { calls.push_back(didAuthenticate); }
};

class LoginTest : public ScreensTest {
protected:
    void SetUp() override {
        ScreensTest::SetUp();
        // The in-memory keychain is in place before the screen is created, so that no test touches
        // the system's keychain. The flag is removed as well, since its absence is itself an
        // expected result.
        security::Keychain::setShared(security::Keychain::inMemory());
        foundation::UserDefaults::standardUserDefaults()->removeObjectForKey(kEncryptionKeySetDefaultsKey);
        login = std::make_shared<LoginViewController>();
        login->setDelegate(recorder);
        // Asking for the view loads it, and the tests reach for its text fields straight away.
        login->view();
    }
    void TearDown() override {
        // The screen is released while the in-memory keychain is still the shared one.
        login.reset();
        security::Keychain::setShared(nullptr);
        ScreensTest::TearDown();
    }
    // Searches the subviews instead of asking loginInProgressView, so a panel that was forgotten
    // by the screen but left in the view would still be found.
    bool panelShown() const {
        for (const auto& v : login->view()->subviews())
            if (std::dynamic_pointer_cast<SendingMessageView>(v)) return true;
        return false;
    }
    // Presses return in the password field and waits for the request to end.
    void submit(const std::string& user, const std::string& password) {
        login->usernameField()->setText(user);
        login->passwordField()->setText(password);
        login->passwordField()->pressReturn();
        // The panel has to be there as soon as return is pressed; the reply is dealt with only
        // once the loop runs below.
        ASSERT_TRUE(login->loginInProgressView());
        EXPECT_EQ(login->loginInProgressView()->labelView()->text(), "Loggin in. . .");
        // The panel is centred across the view with its lower edge on the centre line: a centre of
        // 160, 230 gives the frame 85, 80, 150, 150.
        const ui::Point c = login->view()->center();
        EXPECT_EQ(login->loginInProgressView()->frame(), ui::Rect(c.x - 75, c.y - 150, 150, 150));
        EXPECT_TRUE(panelShown());
        // A failed ASSERT leaves only this helper, so the calling test goes on with its own
        // checks.
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !login->loginInProgressView(); }, 20));
    }
    static std::string storedSecret() {
        // A new item on every call reads what the keychain holds now, not what an earlier item had
        // loaded.
        formats::KeychainItem item(kMessageKeyKeychainIdentifier);
        return item.objectForKey(security::kSecValueData).stringValue();
    }

    // The fixture holds its own reference, which keeps the recorder alive for the whole test
    // however the screen refers to it.
    std::shared_ptr<LoginRecorder> recorder = std::make_shared<LoginRecorder>();
    std::shared_ptr<LoginViewController> login;
};

} // namespace

TEST_F(LoginTest, LayoutAndFocus) {
    EXPECT_EQ(login->usernameField()->frame(), ui::Rect(10, 110, 300, 40));
    EXPECT_EQ(login->usernameField()->placeholder(), "Username");
    EXPECT_EQ(login->passwordField()->frame(), ui::Rect(10, 160, 300, 40));
    EXPECT_EQ(login->passwordField()->placeholder(), "Password");
    EXPECT_TRUE(login->passwordField()->isSecureTextEntry());
    EXPECT_FALSE(login->usernameField()->isSecureTextEntry());
    EXPECT_EQ(login->usernameField()->traits().keyboardType, ui::KeyboardType::EmailAddress);
    EXPECT_EQ(login->usernameField()->traits().returnKeyType, ui::ReturnKeyType::Go);
    // Called by hand because the login screen is in no navigation controller here; the focus is
    // checked only after this call.
    login->viewWillAppear(false);
    EXPECT_TRUE(login->usernameField()->isFirstResponder());
}

// "0,0,...,0" of `count` zeros.
std::string manyZeros(std::size_t count) {
    std::string out;
    // The comma goes before every zero but the first: 3 gives "0,0,0" and 0 gives an empty text.
    for (std::size_t i = 0; i < count; ++i) out += i ? ",0" : "0";
    return out;
}

// All rows share one screen and one keychain. The flag, alerts and calls are cleared for each row
// but the keychain is not, so the row that stores a key must stay last: the rows before it expect
// an empty secret. For the value limit, the object, true and the array make 3, so 8189 zeros reach
// exactly 8192 and 8190 go one over.
TEST_F(LoginTest, ReplyTable) {
    const std::string key = "c2VjcmV0LWtleS0xNi1ieQ==";
    struct Case {
        const char* what;
        int status;
        std::string body;
        bool refused;
        bool success;
        std::optional<bool> keySet; // nullopt: the flag is not written
        bool keyStored;
        std::string why = ""; // a failure's cause, as its outcome gives it ("*": the connection's)
        std::string keyProblem = ""; // after a success: why the message key was not kept
    };
    const std::string noKey = "the login brought no key for them";
    const std::string unusable = "the key the login brought cannot be used (it is not the Base64 text of a key)";
    const Case cases[] = {
        {"false", 200, R"({"authenticated":false,"encryption_key":"nope"})", false, false, std::nullopt, false,
         "the server did not take the name and password"},
        {"non-JSON", 200, "<html>welcome</html>", false, false, std::nullopt, false,
         "the server's reply is not a JSON object"},
        {"server error", 500, R"({"authenticated":true,"encryption_key":"nope"})", false, false, std::nullopt, false,
         "the server answered 500 internal server error"},
        {"refused", 200, "", true, false, std::nullopt, false, "*"},
        {"absent", 200, R"({"user":"joe"})", false, false, std::nullopt, false,
         "the server's reply does not say \"authenticated\""},
        {"null", 200, R"({"authenticated":null})", false, false, std::nullopt, false,
         "the server's reply does not say \"authenticated\""},
        {"array", 200, R"([{"authenticated":true}])", false, false, std::nullopt, false,
         "the server's reply is not a JSON object"},
        {"text one", 200, R"({"authenticated":"1"})", false, true, false, false, "", noKey},
        {"null key", 200, R"({"authenticated":true,"encryption_key":null})", false, true, false, false, "", noKey},
        // A key no message can be encrypted with is said as it comes, and not kept.
        {"a key that is no Base64", 200, R"({"authenticated":true,"encryption_key":"not a key!"})", false, true, false,
         false, "", unusable},
        {"an empty key", 200, R"({"authenticated":true,"encryption_key":""})", false, true, false, false, "", unusable},
        {"a number for a key", 200, R"({"authenticated":true,"encryption_key":12345})", false, true, false, false, "",
         unusable},
        // Within the bytes a login reply may be, with as many values as it may hold (the object, its
        // two members and the zeros), and with one more.
        {"as many values as it may hold", 200, R"({"authenticated":true,"a":[)" + manyZeros(8189) + "]}", false, true,
         false, false, "", noKey},
        {"too many values", 200, R"({"authenticated":true,"a":[)" + manyZeros(8190) + "]}", false, false, std::nullopt,
         false, "the server's reply is more than a login reply may be: Could not scan document. It holds more than "
                "the 8192 values its reader builds."},
        {"longer than a login reply may be", 200, R"({"authenticated":true,"a":")" + std::string(65536, 'x') + R"("})",
         false, false, std::nullopt, false, "The response body is larger than 65536 bytes, the most this request takes"},
        {"key", 200, R"({"authenticated":true,"encryption_key":")" + key + R"("})", false, true, true, true},
    };
    test::LoopbackHTTPServer server([](const test::HTTPServerRequest&) { return test::HTTPServerReply::ok(""); });
    const std::string closedURL = test::refusedURL("/login");

    // Captures across all rows, because the check after the loop is that the key turns up nowhere
    // in the log.
    foundation::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, a false written by an earlier row would look as if a failed login had
        // written it.
        foundation::UserDefaults::standardUserDefaults()->removeObjectForKey(kEncryptionKeySetDefaultsKey);
        ui::AlertView::clearRecords();
        recorder->calls.clear();
        // The handler refers to the current row. That holds because submit waits for the login to
        // end within the same round, and the handler is replaced before the login after the loop.
        server.setHandler([&](const test::HTTPServerRequest&) {
            auto reply = test::HTTPServerReply::ok(c.body, {{"Content-Type", "application/json"}});
            // The body is sent whatever the status, so the 500 row answers "authenticated": true
            // and must still fail: the status outweighs the body.
            reply.status = c.status;
            return reply;
        });
        login->setLoginURL(c.refused ? closedURL : server.url("/login"));
        // The blank, "@" and "&" are there for the form encoding. A bare "&" would end the
        // password after "pa ss"; the body checked below has %26 in its place.
        submit("joe@example.test", "pa ss&word");

        EXPECT_FALSE(panelShown());
        if (c.success) {
            EXPECT_EQ(recorder->calls, std::vector<bool>{true});
            EXPECT_TRUE(ui::AlertView::shownAlerts().empty());
            EXPECT_EQ(login->keyProblem(), c.keyProblem);
        } else {
            EXPECT_TRUE(recorder->calls.empty());
            auto alert = ui::AlertView::lastShownAlert();
            ASSERT_TRUE(alert);
            EXPECT_EQ(alert->title(), "Login Failed");
            EXPECT_EQ(alert->message(), "Invalid username/password combination.");
            EXPECT_EQ(alert->buttonTitles(), std::vector<std::string>{"OK"});
            EXPECT_EQ(login->loginFailedAlertView(), alert);
            // The outcome says why, where the alert cannot.
            const auto outcome = login->loadOutcome();
            EXPECT_EQ(outcome.kind, ui::LoadOutcome::Kind::Failed);
            const std::string said = "Login Failed: Invalid username/password combination. (";
            // The reason is the alert's title and message followed by the cause in brackets. A
            // refused connection's cause may vary by system, so for "*" it need only be non-empty:
            // longer than the prefix and the closing bracket.
            EXPECT_EQ(outcome.reason.substr(0, said.size()), said) << outcome.reason;
            if (c.why != "*") EXPECT_EQ(outcome.reason, said + c.why + ")");
            else EXPECT_GT(outcome.reason.size(), said.size() + 1) << outcome.reason;
        }
        auto flag = foundation::UserDefaults::standardUserDefaults()->objectForKey(kEncryptionKeySetDefaultsKey);
        // Three outcomes are told apart: true after a key was kept, false after a success without
        // a usable key, and no value after a failure.
        if (c.keySet)
            EXPECT_EQ(flag, foundation::Value(*c.keySet));
        else
            EXPECT_TRUE(flag.isNull());
        EXPECT_EQ(storedSecret(), c.keyStored ? key : "");
        // In the refused row nothing reached this server, and its last request would be the one
        // from the row before.
        if (!c.refused) {
            auto request = server.lastRequest();
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.target, "/login");
            EXPECT_EQ(request.body, "username=joe%40example.test&password=pa%20ss%26word");
        }
    }
    // Read after the last row, the one that stored the key along with its account.
    formats::KeychainItem item(kMessageKeyKeychainIdentifier);
    EXPECT_EQ(item.objectForKey(security::kSecAttrAccount), foundation::Value(kMessageKeyKeychainAccount));
    EXPECT_FALSE(log.contains(key));
    EXPECT_TRUE(log.contains("encryption key received"));

    // A later success without a key leaves the stored key as it was.
    server.setHandler([](const test::HTTPServerRequest&) { return test::HTTPServerReply::ok(R"({"authenticated":true})"); });
    login->setLoginURL(server.url("/login"));
    submit("joe", "pw");
    // The flag speaks of the latest login only: it turns from true to false here while the earlier
    // secret stays in the keychain.
    EXPECT_EQ(storedSecret(), key);
    EXPECT_EQ(foundation::UserDefaults::standardUserDefaults()->objectForKey(kEncryptionKeySetDefaultsKey),
              foundation::Value(false));
}

// A login no request can be made for says why, never that the name or password was wrong.
TEST_F(LoginTest, ALoginAtNoAddressSaysSoAndBlamesNoPassword) {
    // Each address fails for a different reason: a blank in it, a scheme that is not http or
    // https, no scheme and server, and nothing at all. The address is quoted in the message as it
    // was given.
    const struct {
        const char* url;
        std::string why;
    } cases[] = {
        {"not an address", "it is no address (it holds a blank, which an address writes as %20)"},
        {"ftp://127.0.0.1/login", "a login is posted to http and https addresses, and this one is ftp:"},
        {"/login", "it is no address (an address names its scheme and server, as in https://example.com/login)"},
        {"", "it is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        ui::AlertView::clearRecords();
        login->setLoginURL(c.url);
        // The fields are filled in here and not through submit, which insists on a progress panel
        // right after return. The wait below also passes at once if no panel was ever shown.
        login->usernameField()->setText("joe");
        login->passwordField()->setText("pw");
        login->passwordField()->pressReturn();
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !login->loginInProgressView(); }, 20));
        EXPECT_FALSE(panelShown());
        EXPECT_TRUE(recorder->calls.empty());
        const std::string said =
            "the login address \"" + std::string(c.url) + "\" is no address to log in at: " + c.why;
        auto alert = ui::AlertView::lastShownAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->title(), "Login Failed");
        EXPECT_EQ(alert->message(), said);
        const auto outcome = login->loadOutcome();
        EXPECT_EQ(outcome.kind, ui::LoadOutcome::Kind::Failed);
        // The outcome repeats the alert's title and message in full, with no further cause in
        // brackets, since the message already gives it.
        EXPECT_EQ(outcome.reason, "Login Failed: " + said);
    }
}

// Return in the username field logs in too, without moving on to the password. The empty password
// is still sent as a field of its own, and the server decides.
TEST_F(LoginTest, ReturnInTheUsernameFieldPostsAnEmptyPassword) {
    test::LoopbackHTTPServer server(
        [](const test::HTTPServerRequest&) { return test::HTTPServerReply::ok(R"({"authenticated":true})"); });
    login->setLoginURL(server.url("/in"));
    login->usernameField()->setText("joe");
    login->usernameField()->pressReturn();
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !login->loginInProgressView(); }, 20));
    EXPECT_EQ(server.lastRequest().body, "username=joe&password=");
    EXPECT_EQ(recorder->calls, std::vector<bool>{true});
}

TEST_F(LoginTest, IntroMovieContinuesTheLaunchOnce) {
    // One object is both application delegate and launch continuation, so the splash screen can
    // reach it through the application. It counts the calls, because continuing twice would be as
    // wrong as not at all.
    struct Launcher : ui::ApplicationDelegate, LaunchContinuation {
        int continued = 0;
        void continueLaunching() override { ++continued; }
    };
    auto launcher = std::make_shared<Launcher>();
    ui::Application::sharedApplication().setDelegate(launcher);

    for (bool present : {true, false}) {
        SCOPED_TRACE(present);
        launcher->continued = 0;
        // Each round has its own directory, so the second does not find the movie written by the
        // first.
        auto bundle = std::filesystem::path(foundation::homeDirectory()) / (present ? "with-movie" : "without-movie");
        std::filesystem::create_directories(bundle);
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before the splash screen looks for it. Its content is no real movie; the end of
        // playback is triggered by hand.
        if (present) std::ofstream(bundle / "splashBasic.m4v") << "movie";
        // Must come before the splash screen is created, as the movie's address is built from the
        // bundle directory.
        foundation::setBundleDirectory(bundle.string());

        auto splash = std::make_shared<SplashViewController>();
        splash->view();
        auto movie = splash->theMovie();
        ASSERT_TRUE(movie);
        EXPECT_EQ(movie->contentURL(), "file://" + (bundle / "splashBasic.m4v").string());
        EXPECT_EQ(movie->controlStyle(), ui::MovieControlStyle::None);
        EXPECT_EQ(movie->scalingMode(), ui::MovieScalingMode::AspectFill);
        EXPECT_EQ(movie->backgroundColor(), ui::Color::whiteColor());
        EXPECT_FALSE(splash->shouldAutorotateToInterfaceOrientation(3));
        if (present) {
            EXPECT_EQ(movie->playbackState(), ui::MoviePlaybackState::Playing);
            // While the movie plays the launch waits; finishPlayback then continues it at once,
            // without the loop having to run.
            EXPECT_EQ(launcher->continued, 0);
            movie->finishPlayback();
        } else {
            // With no movie file there is no end to trigger, so the launch has to continue by
            // itself once the loop runs.
            ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return launcher->continued > 0; }, 5));
        }
        EXPECT_EQ(launcher->continued, 1);
        // A second end of playback, or one that comes after the missing-file continuation, must
        // not continue the launch again.
        movie->finishPlayback();
        EXPECT_EQ(launcher->continued, 1);
    }
    foundation::setBundleDirectory("");
}
