// The login, permission and stream dialogs against the REST peer, and the login button.
#include "src/social/socialnet/SNLoginButton.h"
#include "src/social/socialnet/SNLoginDialog.h"
#include "tests/social/socialnet_fixture.h"

using namespace quillan;
using namespace quillan::social;
using foundation::Date;
using foundation::Value;
using test::DialogRecorder;
using test::SessionRecorder;

namespace {

// Two recorders split what is observed: one takes what the session tells its delegates, the other
// what the dialog tells its own. The dialogs' web pages are empty, so a test plays the page's part
// by calling redirect() on the web view, then runs the main loop until the peer's answer has been
// handled.
class SNLoginTest : public test::SocialNetTest {
protected:
    void SetUp() override {
        // The base comes first, because it clears the stored session and replaces the keychain and
        // the page server. If one of its ASSERT checks fails, only the base function returns; the
        // recorders are still made, and GoogleTest then skips the test body.
        SocialNetTest::SetUp();
        sessionEvents = std::make_shared<SessionRecorder>();
        dialogEvents = std::make_shared<DialogRecorder>();
    }
    // The delegate is set before show(), so nothing the dialog reports from that point on is
    // missed.
    std::shared_ptr<SNLoginDialog> showLogin(const std::shared_ptr<SNSession>& session) {
        auto dialog = std::make_shared<SNLoginDialog>(session);
        dialog->setDelegate(dialogEvents);
        dialog->show();
        return dialog;
    }
    // Turns true on the first dialog event of whatever kind, "fail" and "cancel" included, so
    // callers compare the exact list afterwards. The list is not cleared in between, so this can
    // wait for one ending per test.
    bool finished() const { return !dialogEvents->events.empty(); }

    std::shared_ptr<SessionRecorder> sessionEvents;
    std::shared_ptr<DialogRecorder> dialogEvents;
};

// The host comes from the web host setting made by the base fixture, not from the REST peer. The
// next parameter is the address that the other login tests redirect to when they act out a
// successful login.
TEST_F(SNLoginTest, LoginPageAddress) {
    auto session = SNSession::sessionForApplication(test::kSNAppKey, test::kSNAppSecret, sessionEvents);
    auto dialog = showLogin(session);
    EXPECT_EQ(dialog->webView()->request().url,
              "http://127.0.0.1:9/login.php?snconnect=1&connect_display=touch&api_key=appkey&next=snconnect://success");
}

struct TokenCase {
    const char* name;
    const char* address;
    // nullopt means the address carries no token at all, which is a different result from an empty
    // token.
    std::optional<std::string> token;
};

class TokenCases : public ::testing::TestWithParam<TokenCase> {};

// Calls the parser directly, so it needs no dialog, peer or window and uses the plain GoogleTest
// base. For "?x=1&auth_token=abc123" the token is the last parameter and runs to the end of the
// address.
TEST_P(TokenCases, TokenRunsToTheNextAmpersandOrTheEnd) {
    EXPECT_EQ(SNLoginDialog::authTokenOfURL(GetParam().address), GetParam().token);
}

// The last case has "auth_token=" in the path, where a bare text search would return "t"; only the
// query may count. The name of each case becomes part of the test's name, so it must be unique
// within the list.
INSTANTIATE_TEST_SUITE_P(
    SNLoginDialog, TokenCases,
    ::testing::Values(TokenCase{"followed_by_more", "snconnect://success?auth_token=abc123&expires=0", "abc123"},
                      TokenCase{"to_the_end", "snconnect://success?x=1&auth_token=abc123", "abc123"},
                      TokenCase{"empty", "snconnect://success?auth_token=", ""},
                      TokenCase{"fragment_left_out", "snconnect://success?auth_token=t#frag", "t"},
                      TokenCase{"none", "snconnect://success?session=1", std::nullopt},
                      TokenCase{"not_in_a_query", "snconnect://success/auth_token=t", std::nullopt}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

// A success address without a token starts no exchange and ends nothing: the delegate hears
// nothing and the dialog stays on the window.
TEST_F(SNLoginTest, SuccessWithoutTokenLeavesTheDialogOpen) {
    auto session = SNSession::sessionForApplication(test::kSNAppKey, test::kSNAppSecret, sessionEvents);
    auto dialog = showLogin(session);
    dialog->webView()->redirect("snconnect://success?nothing=1");
    EXPECT_FALSE(dialog->getSessionRequest());
    EXPECT_TRUE(dialogEvents->events.empty());
    EXPECT_EQ(dialog->superview(), window);
}

TEST_F(SNLoginTest, TokenIsExchangedForAStoredSessionAndEveryoneIsTold) {
    auto session = SNSession::sessionForApplication(test::kSNAppKey, test::kSNAppSecret, sessionEvents);
    auto dialog = showLogin(session);
    dialog->webView()->redirect("snconnect://success?auth_token=tok1&x=y");
    // Checked before the main loop runs, so the redirect itself must create the request. The
    // ASSERT also saves a ten second wait when there is nothing to wait for.
    ASSERT_TRUE(dialog->getSessionRequest());
    ASSERT_TRUE(pump([&] { return finished(); }));
    Value record = peer().nextRecord();
    EXPECT_EQ(record["params"]["method"], Value("socialnet.auth.getSession"));
    EXPECT_EQ(record["params"]["auth_token"], Value("tok1"));
    EXPECT_TRUE(record["sig_ok"].boolValue());
    // The server is asked to generate a secret only when the session has no application secret.
    // This one has it, so the parameter must be absent, and the session ends up without a session
    // secret of its own.
    EXPECT_FALSE(record["params"].dictionary()->contains("generate_session_secret"));

    EXPECT_EQ(sessionEvents->events, std::vector<std::string>{"login 1234567890123456789"});
    EXPECT_EQ(dialogEvents->events, std::vector<std::string>{"succeed"});
    EXPECT_TRUE(session->isConnected());
    // This id is above 2^53, so passing it through a double would give 1234567890123456768, which
    // is 21 too low. The exact comparison shows that it stays an integer from the JSON answer to
    // the session.
    EXPECT_EQ(session->uid(), 1234567890123456789ull);
    EXPECT_EQ(session->sessionKey(), std::optional<std::string>("skey-tok1"));
    EXPECT_FALSE(session->sessionSecret());
    // Read in full: 4102444861 as a float would be 61 s earlier.
    EXPECT_EQ(session->expirationDate(), std::optional<Date>(Date::fromUnix(4102444861)));
    // The stored id is a signed 64-bit value; this one is below 2^63 and keeps every digit.
    EXPECT_EQ(foundation::UserDefaults::standardUserDefaults()->objectForKey(kSNUserIdKey),
              Value(1234567890123456789ll));
    // The delegate can hear of the success while the dialog is still on the window, so its removal
    // needs a wait of its own.
    ASSERT_TRUE(pump([&] { return dialog->superview() == nullptr; }));
}

// A session without an expiration date stores no entry for it, and resume() must read that absence
// as still valid. The later run is played by a second session object, which finds the first one's
// data in the same defaults and in-memory keychain.
TEST_F(SNLoginTest, NeverExpiringSessionResumesOnALaterRun) {
    auto session = SNSession::sessionForApplication(test::kSNAppKey, test::kSNAppSecret, sessionEvents);
    auto dialog = showLogin(session);
    dialog->webView()->redirect("snconnect://success?auth_token=never");
    ASSERT_TRUE(pump([&] { return finished(); }));
    peer().nextRecord();
    EXPECT_FALSE(session->expirationDate());
    EXPECT_TRUE(foundation::UserDefaults::standardUserDefaults()->objectForKey(kSNSessionExpiresKey).isNull());
    // A recorder of its own keeps the login message of resume() apart from the one the first
    // session has already sent.
    auto later = std::make_shared<SessionRecorder>();
    auto next = SNSession::sessionForApplication(test::kSNAppKey, test::kSNAppSecret, later);
    EXPECT_TRUE(next->resume());
    EXPECT_EQ(later->events, std::vector<std::string>{"login 1234567890123456789"});
}

// With a proxy the application holds no secret. The exchange goes to the proxy's address as a GET
// whose query has just the token and the request for a generated secret, and the secret that comes
// back is kept in the session.
TEST_F(SNLoginTest, ProxySessionAsksThroughAGetWithAGeneratedSecret) {
    auto session = SNSession::sessionForApplicationGetSessionProxy(test::kSNAppKey, peer().base() + "/proxy/getSession",
                                                                   sessionEvents);
    auto dialog = showLogin(session);
    dialog->webView()->redirect("snconnect://success?auth_token=p1");
    ASSERT_TRUE(pump([&] { return finished(); }));
    Value record = peer().nextRecord();
    EXPECT_EQ(record["method"], Value("GET"));
    EXPECT_EQ(record["path"], Value("/proxy/getSession"));
    EXPECT_EQ(record["query"], Value("auth_token=p1&generate_session_secret=1"));
    EXPECT_EQ(dialogEvents->events, std::vector<std::string>{"succeed"});
    EXPECT_EQ(session->sessionSecret(), std::optional<std::string>("ssecret-p1"));
    EXPECT_EQ(sessionEvents->events, std::vector<std::string>{"login 1234567890123456789"});
}

TEST_F(SNLoginTest, FailedExchangeEndsWithTheErrorAndNoLogin) {
    // No application secret and no proxy: the server refuses the signature.
    auto session = SNSession::create(test::kSNAppKey, std::nullopt, std::nullopt);
    // create() takes no delegate, so the recorder is added by hand.
    session->delegates().addObject(sessionEvents);
    auto dialog = showLogin(session);
    dialog->webView()->redirect("snconnect://success?auth_token=t2");
    ASSERT_TRUE(dialog->getSessionRequest());
    EXPECT_EQ(dialog->getSessionRequest()->params()["generate_session_secret"], Value("1"));
    ASSERT_TRUE(pump([&] { return finished(); }));
    EXPECT_EQ(peer().nextRecord()["params"]["generate_session_secret"], Value("1"));
    EXPECT_EQ(dialogEvents->events, std::vector<std::string>{"fail 127.0.0.1 104"});
    EXPECT_EQ(sessionEvents->events, std::vector<std::string>{"not login"});
    EXPECT_FALSE(session->isConnected());
    // The dialog lets go of its request after a failure too, not just after a cancel.
    EXPECT_FALSE(dialog->getSessionRequest());
}

// Closing counts as a cancel for the dialog's delegate and as "not login" for the session's. The
// script takes the focus off the page's email field; it is searched for in the list, so other
// scripts may run before or after it.
TEST_F(SNLoginTest, ClosingBeforeLoginBlursTheFormAndTellsTheSession) {
    auto session = SNSession::sessionForApplication(test::kSNAppKey, test::kSNAppSecret, sessionEvents);
    auto dialog = showLogin(session);
    dialog->closeButton()->tap();
    EXPECT_EQ(dialogEvents->events, std::vector<std::string>{"cancel"});
    EXPECT_EQ(sessionEvents->events, std::vector<std::string>{"not login"});
    const auto& scripts = dialog->webView()->evaluatedScripts();
    EXPECT_NE(std::find(scripts.begin(), scripts.end(), "email.blur();"), scripts.end());
}

TEST_F(SNLoginTest, ClosingDuringTheExchangeCancelsTheRequest) {
    auto session = SNSession::sessionForApplication(test::kSNAppKey, test::kSNAppSecret, sessionEvents);
    auto dialog = showLogin(session);
    dialog->webView()->redirect("snconnect://success?auth_token=t3");
    // Held here because the dialog drops its own reference on cancel, and the test still has to
    // ask the request whether it stopped.
    auto request = dialog->getSessionRequest();
    ASSERT_TRUE(request && request->loading());
    dialog->cancel();
    EXPECT_FALSE(request->loading());
    EXPECT_FALSE(dialog->getSessionRequest());
    EXPECT_EQ(sessionEvents->events, std::vector<std::string>{"not login"});
    // Gives the main loop some turns so that an answer already on its way would be handled now,
    // and would show up as a connected session.
    turn(10);
    EXPECT_FALSE(session->isConnected());
    // The request may or may not have reached the peer before the cancel. This waits up to two
    // seconds for its record and ignores the result, so that the next test is less likely to meet
    // it.
    peer().nextRecord(2);
}

// ---- Permission and stream ---------------------------------------------------------------------

TEST_F(SNLoginTest, PermissionPageAndOrdinarySuccess) {
    auto session = connectedSession();
    auto dialog = std::make_shared<SNPermissionDialog>(session);
    dialog->setPermission("publish_stream");
    dialog->setDelegate(dialogEvents);
    dialog->show();
    EXPECT_EQ(dialog->webView()->request().url,
              "http://127.0.0.1:9/connect/prompt_permission.php?display=touch&api_key=appkey&session_key=skey-x"
              "&ext_perm=publish_stream&next=snconnect:success&cancel=snconnect:cancel");
    dialog->webView()->redirect("snconnect:success");
    EXPECT_EQ(dialogEvents->events, std::vector<std::string>{"succeed"});
}

TEST_F(SNLoginTest, OfflineAccessGoesOnToTheLoginPageAfterAHundredthOfASecond) {
    // With a virtual clock the delay passes only when the test advances it, so the state before
    // the timer fires can be checked without a race.
    foundation::Clock::useVirtual(Date::fromUnix(1600000000));
    auto session = connectedSession();
    session->delegates().addObject(sessionEvents);
    auto dialog = std::make_shared<SNPermissionDialog>(session);
    dialog->setPermission("offline_access");
    dialog->setDelegate(dialogEvents);
    dialog->show();
    // The result is false because the dialog stops this navigation; it reports no success yet and
    // waits for its timer instead.
    EXPECT_FALSE(dialog->webView()->redirect("snconnect:success"));
    EXPECT_TRUE(dialogEvents->events.empty());
    EXPECT_TRUE(dialog->hasPendingRedirect());
    // The loop turns while the clock stands still, so a redirect that skipped the delay would show
    // up in the next check.
    turn();
    EXPECT_EQ(dialog->webView()->request().url.find("/login.php"), std::string::npos);
    foundation::Clock::advance(0.01);
    ASSERT_TRUE(pump([&] { return dialog->webView()->request().url.find("/login.php") != std::string::npos; }));
    EXPECT_EQ(dialog->superview(), window);
    // The login page's own success then logs in anew.
    dialog->webView()->redirect("snconnect://success?auth_token=off1");
    ASSERT_TRUE(pump([&] { return finished(); }));
    peer().nextRecord();
    EXPECT_EQ(dialogEvents->events, std::vector<std::string>{"succeed"});
    // The session began with the key "skey-x", so the new key proves that the second login
    // replaced it.
    EXPECT_EQ(session->sessionKey(), std::optional<std::string>("skey-off1"));
    EXPECT_EQ(sessionEvents->events, std::vector<std::string>{"login 1234567890123456789"});
}

// The timer must not keep the dialog alive, and the dialog's end must invalidate the timer. The
// test keeps its own reference to the timer so that it can be examined after the dialog has gone.
TEST_F(SNLoginTest, DestroyedPermissionDialogStopsItsTimer) {
    foundation::Clock::useVirtual(Date::fromUnix(1600000000));
    auto session = connectedSession();
    std::weak_ptr<SNPermissionDialog> weak;
    std::shared_ptr<foundation::Timer> timer;
    {
        auto dialog = std::make_shared<SNPermissionDialog>(session);
        dialog->setPermission("offline_access");
        dialog->redirectToLogin();
        timer = dialog->redirectTimer();
        ASSERT_TRUE(timer);
        ASSERT_TRUE(timer->isValid());
        weak = dialog;
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(timer->isValid()) << "the dialog's end stops its timer";
    // Goes past the 0.01 s delay and runs the loop, so a timer that was still live would fire here
    // on a destroyed dialog.
    foundation::Clock::advance(0.02);
    turn();
}

TEST_F(SNLoginTest, StreamDialogPostsTheFormFields) {
    auto session = connectedSession();
    // Must come before the dialog is made, since a dialog created without a session takes the
    // shared one at that moment.
    SNSession::setSession(session);
    auto dialog = std::make_shared<SNStreamDialog>();
    EXPECT_EQ(dialog->session(), session) << "plain creation takes the shared session";
    dialog->setMessageInForm("Nice & short");
    dialog->setUserMessagePrompt("Say something");
    dialog->setDelegate(dialogEvents);
    dialog->show();
    const auto& load = dialog->webView()->requestedLoads().at(0);
    EXPECT_EQ(load.url, "http://127.0.0.1:9/connect/prompt_feed.php?display=touch");
    EXPECT_EQ(load.method, "POST");
    const std::string b = SNDialog::kStringBoundary;
    // The body opens with one boundary line, and each field is followed by another that also
    // introduces the next. The whole text is compared, so the order of the fields counts. Fields
    // that were not set are sent empty, and values go in as they are: the "&" in the message is
    // not escaped.
    std::string expected = "--" + b + "\r\n";
    for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"api_key", "appkey"}, {"session_key", "skey-x"}, {"preview", "1"}, {"callback", "snconnect:success"},
             {"cancel", "snconnect:cancel"}, {"attachment", ""}, {"action_links", ""}, {"target_id", ""},
             {"user_message_prompt", "Say something"}, {"message", "Nice & short"}})
        expected += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n--" + b + "\r\n";
    EXPECT_EQ(foundation::stringFromData(load.body), expected);
    dialog->webView()->redirect("snconnect:cancel");
    EXPECT_EQ(dialogEvents->events, std::vector<std::string>{"cancel"});
}

// ---- Login button ------------------------------------------------------------------------------

struct ImageCase {
    const char* name;
    bool connected;
    int style;
    bool highlighted;
    const char* image; // nullptr: none
};

// The base is already a GoogleTest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class ButtonImages : public SNLoginTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ButtonImages, ImageFollowsStateStyleAndHighlight) {
    const auto& c = GetParam();
    auto session = SNSession::sessionForApplication(test::kSNAppKey, test::kSNAppSecret, sessionEvents);
    // The session is connected before the button exists, so the button has to read the state when
    // it is created and cannot rely on a login message.
    if (c.connected) session->begin(1, "k", std::nullopt, std::nullopt);
    auto button = SNLoginButton::buttonWithFrame(ui::Rect(0, 0, 100, 40));
    EXPECT_EQ(button->session(), session);
    button->setStyle(c.style);
    button->setHighlighted(c.highlighted);
    auto expected = c.image ? ui::Image::imageNamed(c.image) : nullptr;
    if (c.image) {
        // Without this check an image missing from the fixture bundle would make the expected
        // value null, and a button that shows nothing would pass.
        ASSERT_TRUE(expected) << c.image;
    }
    EXPECT_EQ(button->imageView()->image(), expected);
}

// Style matters only while disconnected: 0 and 1 have their own images and 2 has none. Once
// connected, all three styles share the logout images, and only the highlight makes a difference.
INSTANTIATE_TEST_SUITE_P(
    SNLoginButton, ButtonImages,
    ::testing::Values(ImageCase{"off_normal", false, 0, false, SNLoginButton::kLoginImage},
                      ImageCase{"off_normal_down", false, 0, true, SNLoginButton::kLoginDownImage},
                      ImageCase{"off_wide", false, 1, false, SNLoginButton::kLogin2Image},
                      ImageCase{"off_wide_down", false, 1, true, SNLoginButton::kLogin2DownImage},
                      ImageCase{"off_unknown_style", false, 2, false, nullptr},
                      ImageCase{"off_unknown_style_down", false, 2, true, nullptr},
                      ImageCase{"on_normal", true, 0, false, SNLoginButton::kLogoutImage},
                      ImageCase{"on_normal_down", true, 0, true, SNLoginButton::kLogoutDownImage},
                      ImageCase{"on_wide", true, 1, false, SNLoginButton::kLogoutImage},
                      ImageCase{"on_unknown_style", true, 2, false, SNLoginButton::kLogoutImage},
                      ImageCase{"on_unknown_style_down", true, 2, true, SNLoginButton::kLogoutDownImage}),
    [](const ::testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

// An empty frame makes the button take its image's size. After layout the image view fills the
// button with the image centred, and sizeThatFits() returns the image's size however much room is
// offered, here 500 by 500.
TEST_F(SNLoginTest, ZeroFrameButtonTakesTheSizeOfItsImage) {
    auto session = SNSession::sessionForApplication(test::kSNAppKey, test::kSNAppSecret, sessionEvents);
    auto button = SNLoginButton::buttonWithFrame(ui::Rect());
    EXPECT_EQ(button->frame().size, ui::Image::imageNamed(SNLoginButton::kLoginImage)->size());
    window->addSubview(button);
    ui::View::runDisplayPass();
    button->layoutIfNeeded();
    EXPECT_EQ(button->imageView()->frame(), button->bounds());
    EXPECT_EQ(button->imageView()->contentMode(), ui::ContentMode::Center);
    EXPECT_EQ(button->sizeThatFits({500, 500}), button->frame().size);
}

TEST_F(SNLoginTest, TapWhileConnectedLogsOutAndTheImageReturns) {
    auto session = SNSession::sessionForApplication(test::kSNAppKey, test::kSNAppSecret, sessionEvents);
    // begin() connects the session without telling the delegates, which is why the expected events
    // below start with the logout.
    session->begin(5, "k", std::nullopt, std::nullopt);
    auto button = SNLoginButton::buttonWithFrame(ui::Rect());
    EXPECT_EQ(button->imageView()->image(), ui::Image::imageNamed(SNLoginButton::kLogoutImage));
    button->tap();
    EXPECT_EQ(sessionEvents->events, (std::vector<std::string>{"will logout 5", "logout"}));
    EXPECT_FALSE(session->isConnected());
    // The test never touches the image itself. The button is one of the session's delegates and
    // changes it during the tap, with no turn of the main loop.
    EXPECT_EQ(button->imageView()->image(), ui::Image::imageNamed(SNLoginButton::kLoginImage));
}

TEST_F(SNLoginTest, TapWhileDisconnectedOpensTheLoginDialogAndLoginSwapsTheImage) {
    auto session = SNSession::sessionForApplication(test::kSNAppKey, test::kSNAppSecret, sessionEvents);
    auto button = SNLoginButton::buttonWithFrame(ui::Rect());
    button->tap();
    // The button was never added to the window, so the one subview must be the dialog that the tap
    // opened.
    ASSERT_EQ(window->subviews().size(), 1u);
    auto dialog = std::dynamic_pointer_cast<SNLoginDialog>(window->subviews().front());
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->session(), session);
    dialog->webView()->redirect("snconnect://success?auth_token=b1");
    // Waits on the session and not on finished(), because the button made this dialog and
    // dialogEvents is not its delegate.
    ASSERT_TRUE(pump([&] { return session->isConnected(); }));
    peer().nextRecord();
    EXPECT_EQ(button->imageView()->image(), ui::Image::imageNamed(SNLoginButton::kLogoutImage));
}

// The label is read before and after connecting on the same button, so it has to follow the
// session's state and not be fixed at creation.
TEST_F(SNLoginTest, ButtonIsAnAccessibleImageButtonWithALocalizedLabel) {
    auto session = SNSession::sessionForApplication(test::kSNAppKey, test::kSNAppSecret, sessionEvents);
    auto button = SNLoginButton::buttonWithFrame(ui::Rect());
    EXPECT_TRUE(button->isAccessibilityElement());
    EXPECT_EQ(button->accessibilityTraits(), ui::kAccessibilityTraitButton | ui::kAccessibilityTraitImage);
    EXPECT_EQ(button->accessibilityLabel(), "Sign in to SocialNet");
    session->begin(5, "k", std::nullopt, std::nullopt);
    EXPECT_EQ(button->accessibilityLabel(), "Disconnect from SocialNet") << "no translation: the key itself";
    EXPECT_NE(button->treeText().find("accessible traits=button|image label=\"Disconnect from SocialNet\""),
              std::string::npos)
        << button->treeText();
}

// A button belongs to the delegates of one session at a time, so setSession() has to leave the old
// list as well as join the new one.
TEST_F(SNLoginTest, ButtonLeavesItsSessionWhenGoneOrMoved) {
    auto session = SNSession::sessionForApplication(test::kSNAppKey, test::kSNAppSecret, sessionEvents);
    auto button = SNLoginButton::buttonWithFrame(ui::Rect());
    EXPECT_TRUE(session->delegates().containsObject(button.get()));
    auto other = SNSession::create("k2", std::string("s2"), std::nullopt);
    button->setSession(other);
    EXPECT_FALSE(session->delegates().containsObject(button.get()));
    EXPECT_TRUE(other->delegates().containsObject(button.get()));
    // This is the last reference to the button. If the session's list owned its delegates, the
    // button would live on and the count would stay at 1.
    button.reset();
    EXPECT_EQ(other->delegates().count(), 0u);
}

} // namespace
