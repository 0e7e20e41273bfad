// The share screen against its peers: the shortener (a loopback server), the OAuth provider
// (oauthlib checks every signature) and the SocialNet REST server; the screen is presented over a
// root screen in a window, as the entry screen presents it.
#include "platform/foundation/PropertyList.h"
#include "platform/ui/AlertView.h"
#include "src/core/GlobalVariables.h"
#include "src/formats/KeychainItem.h"
#include "src/social/ShareViewController.h"
#include "tests/social/oauth_peer.h"
#include "tests/social/socialnet_fixture.h"
#include "tests/support/LoopbackHTTPServer.h"
#include "tests/support/Sandbox.h"

#include <filesystem>

using namespace quillan;
using namespace quillan::social;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// The screen with a Twitter engine that speaks plain HTTP to the OAuth peer.
class PeerShareScreen : public ShareViewController {
public:
    using ShareViewController::ShareViewController;
    std::shared_ptr<OAuthTwitterEngine> makeTwitterEngine() override {
        // The engine comes from the screen's own method and only its transport and host are
        // changed, so the token addresses in the settings and the configured keys are exercised as
        // well.
        auto engine = ShareViewController::makeTwitterEngine();
        engine->setUsesSecureConnection(false);
        engine->setAPIDomain(test::OAuthPeer::shared().host());
        return engine;
    }
};

// Adds to the SocialNet fixture a shortener, the OAuth peer and a private copy of the application
// bundle. A test arranges settings and stored sign-ins first and then calls present; what arrives
// later is waited for with pump.
class ShareScreenTest : public test::SocialNetTest {
protected:
    void SetUp() override {
        test::SocialNetTest::SetUp();
        oauth().skipEarlierRecords();
        // A copy, because configure writes global.plist into the bundle and must not change the
        // fixture that other tests read.
        std::filesystem::copy(std::string(QUILLAN_FIXTURES) + "/socialnet_bundle", root + "/bundle",
                              std::filesystem::copy_options::recursive);
        foundation::setBundleDirectory(root + "/bundle");
        // Without this, contents cached from the bundle directory used before could still be
        // answered.
        foundation::resetBundleCaches();
        // Alerts are kept in a record shared by all tests, and lastShownAlert would otherwise find
        // one from an earlier test.
        ui::AlertView::clearRecords();
        auto defaults = foundation::UserDefaults::standardUserDefaults();
        defaults->setString(oauth().url("/oauth/request_token"), kTwitterRequestTokenURLSetting);
        defaults->setString(oauth().url("/oauth/access_token"), kTwitterAccessTokenURLSetting);
        defaults->setString(oauth().url("/oauth/authorize"), kTwitterAuthorizeURLSetting);
        defaults->setString(shortener.url("/"), kShortenerHostSetting);
        // Has to follow the copy, since it writes into the copied bundle.
        configure(false);
        presenter = std::make_shared<ui::ViewController>();
        window->setRootViewController(presenter);
    }
    void TearDown() override {
        // The screen and its presenter are let go while the window and the peers of the base
        // fixture still exist, and the turn below comes before the base takes those down.
        screen.reset();
        presenter.reset();
        ui::AlertView::clearRecords();
        turn();
        test::SocialNetTest::TearDown();
        core::GlobalVariables::resetForTesting();
    }

    static test::OAuthPeer& oauth() { return test::OAuthPeer::shared(); }

    // Writes a new global.plist with the keys the two peers expect, company 1 for SocialNet and
    // company 2 for Twitter. The flag decides whether a stream attachment carries its extra
    // property. Call it before the screen is presented.
    void configure(bool tarselPublish) {
        auto company = [](const char* id, const char* key, const char* secret) {
            return Value(Dictionary{{"fields", Dictionary{{"company", id}, {"key", key}, {"secret", secret}}}});
        };
        Dictionary plist{{"modules", Array{}},
                         {"third_party_auths", Array{company("1", test::kSNAppKey, test::kSNAppSecret),
                                                     company("2", "ckey", "csecret")}},
                         {"is_tarsel_publish", tarselPublish}};
        ASSERT_TRUE(foundation::PropertyList::writeFile(Value(plist), root + "/bundle/global.plist"));
        // Both the copy of the file and the values already in memory would hide the new plist, so
        // the two are dropped together.
        std::filesystem::remove(core::GlobalVariables::copyPath());
        core::GlobalVariables::resetForTesting();
    }

    // Type 0 is the Twitter screen and type 1 the SocialNet one. The screen is also kept in the
    // fixture, where closed and toolbarTitles look for it.
    std::shared_ptr<PeerShareScreen> present(int type, const std::string& title, const std::string& url) {
        screen = std::make_shared<PeerShareScreen>(type, title, url);
        presenter->presentModalViewController(screen, false);
        return screen;
    }
    // Asks the presenter instead of the screen: the screen counts as closed once it is no longer
    // what the presenter shows.
    bool closed() const { return presenter->modalViewController() != screen; }
    // Turns the toolbar into words so that its order can be compared in one line. The space and
    // cancel items are recognised by identity; an item with a view of its own, such as the
    // SocialNet login button, has no title to give and becomes "<button>".
    std::vector<std::string> toolbarTitles() const {
        std::vector<std::string> out;
        for (const auto& item : screen->toolBar()->items()) {
            if (item == screen->spaceButton()) out.push_back("<space>");
            else if (item == screen->cancelButton()) out.push_back("<cancel>");
            else if (item->customView()) out.push_back("<button>");
            else out.push_back(item->title());
        }
        return out;
    }
    static std::string keychainAuthData() {
        return formats::KeychainItem(kTwitterAuthDataKey).objectForKey(security::kSecValueData).stringValue();
    }

    // Members are built in this order and destroyed in reverse. The root path needs the sandbox,
    // and the shortener stands after the list, lock and reply its handler uses, so it is gone
    // before they are.
    test::Sandbox sandbox{"quillan-share"};
    std::string root = sandbox.root();
    std::vector<test::HTTPServerRequest> shortenRequests;
    // Guards the request list and the reply text, which the server's handler uses while the test
    // may be changing them.
    std::mutex shortenLock;
    std::string shortReply =
        "<bitly><results><nodeKeyVal><shortUrl>http://bit.example/q1</shortUrl></nodeKeyVal></results></bitly>";
    test::LoopbackHTTPServer shortener{[this](const test::HTTPServerRequest& r) {
        std::lock_guard<std::mutex> lock(shortenLock);
        shortenRequests.push_back(r);
        return test::HTTPServerReply::ok(shortReply);
    }};
    std::shared_ptr<ui::ViewController> presenter;
    std::shared_ptr<PeerShareScreen> screen;
};

// ---- Twitter -----------------------------------------------------------------------------------

TEST_F(ShareScreenTest, SignedOutTwitterScreenWithAShortLinkAndNoSendButton) {
    auto s = present(0, "Harbour opens", "http://news.example/a?a=1&b=2");
    EXPECT_EQ(s->title(), "Share...");
    EXPECT_EQ(s->toolBar()->frame(), ui::Rect(0, 0, 320, 44));
    EXPECT_EQ(s->messageView()->frame(), ui::Rect(0, 74, 320, 170));
    EXPECT_EQ(s->characterCountLabel()->frame(), ui::Rect(280, 224, 40, 20));
    EXPECT_EQ(s->messageTitleLabel()->text(), "  Edit your Twitter message (140 character limit):");
    // Signed out, so there is no send button among the items.
    EXPECT_EQ(toolbarTitles(), (std::vector<std::string>{"Login to Twitter", "<space>", "<cancel>"}));
    // The link is 29 units, over the limit of 20, so the message stays empty until the shortener
    // has answered.
    ASSERT_TRUE(pump([&] { return s->messageView()->text() != ""; }));
    EXPECT_EQ(s->messageView()->text(), "Harbour opens: http://bit.example/q1");
    // The address the screen was given is kept as it was; the short one goes into the message
    // only.
    EXPECT_EQ(s->defaultURL(), "http://news.example/a?a=1&b=2");
    ASSERT_EQ(shortenRequests.size(), 1u);
    EXPECT_EQ(shortenRequests[0].target, "/shorten?version=2.0.1&longUrl=http://news.example/a?a%3D1%26b%3D2"
                                         "&login=orvent&apiKey=R_883babe84102a2e3f5b8e2b7b21faec8&format=xml");
    EXPECT_TRUE(s->messageView()->isFirstResponder());
    EXPECT_EQ(s->characterCountLabel()->text(), "") << "empty until the first edit";
}

TEST_F(ShareScreenTest, ShortLinkIsNotSentToTheShortener) {
    auto s = present(0, "Title", "http://sho.rt/abcdef");
    // Checked without waiting: at exactly 20 units the link needs no request, and the message is
    // there as soon as the screen is presented.
    EXPECT_EQ(s->messageView()->text(), "Title: http://sho.rt/abcdef");
    EXPECT_TRUE(shortenRequests.empty());
}

TEST_F(ShareScreenTest, ClosedShortenerLeavesTheLongLink) {
    // Replaces the loopback shortener that SetUp configured, and has to do so before the screen is
    // presented and asks for its link.
    foundation::UserDefaults::standardUserDefaults()->setString("http://127.0.0.1:9", kShortenerHostSetting);
    auto s = present(0, "Title", "http://news.example/a-long-address");
    ASSERT_TRUE(pump([&] { return s->messageView()->text() != ""; }, 15));
    EXPECT_EQ(s->messageView()->text(), "Title: http://news.example/a-long-address");
}

// The shortener's reply is a few hundred bytes: one of 64 KiB is still read, and one longer is not
// taken at all (read on the main thread, 64 MiB of it took seconds), so the long link stays.
TEST_F(ShareScreenTest, AShortenerReplyPast64KiBLeavesTheLongLink) {
    // Kept apart because the loop overwrites the member, and the second round must pad the
    // original reply, not the one already padded.
    const std::string reply = shortReply;
    // The longest reply still read and the one a single byte longer, so the limit is pinned from
    // both sides.
    for (const auto& [length, message] : {std::pair{kShortenerReplyLength, "Title: http://bit.example/q1"},
                                          std::pair{kShortenerReplyLength + 1, "Title: http://news.example/a-long-address"}}) {
        SCOPED_TRACE(length);
        // The 7 are the four characters that open the XML comment and the three that close it.
        // Comment and reply together then have exactly the wanted length, and the parser still
        // finds the short link.
        const std::string comment = "<!--" + std::string(length - reply.size() - 7, 'x') + "-->";
        {
            // Held only for this block. The handler takes the same lock, so holding it while
            // waiting for the screen's message would keep the reply from being sent.
            std::lock_guard<std::mutex> lock(shortenLock);
            shortReply = comment + reply;
            ASSERT_EQ(shortReply.size(), length);
        }
        auto s = present(0, "Title", "http://news.example/a-long-address");
        ASSERT_TRUE(pump([&] { return s->messageView()->text() != ""; }, 15));
        EXPECT_EQ(s->messageView()->text(), message);
        // Clears the presenter so that the next round's screen is presented afresh and asks the
        // shortener again.
        presenter->dismissModalViewControllerAnimated(false);
        turn();
    }
}

TEST_F(ShareScreenTest, EditingCutsTheMessageTo140UnitsAndCountsThem) {
    auto s = present(0, "Title", "http://sho.rt/abcdef");
    s->messageView()->setText(std::string(139, 'a'));
    s->messageView()->typeText("\xF0\x9F\x98\x80"); // two units past 139
    // 139 + 2 is 141, one past the limit. The character goes as a whole, since keeping its first
    // half would leave broken text.
    EXPECT_EQ(s->messageView()->text(), std::string(139, 'a'));
    EXPECT_EQ(s->characterCountLabel()->text(), "139");
    s->messageView()->typeText("bc");
    // One unit was left, so "b" fits and "c" is dropped.
    EXPECT_EQ(s->messageView()->text(), std::string(139, 'a') + "b");
    EXPECT_EQ(s->characterCountLabel()->text(), "140");
}

struct AuthDataCase {
    const char* stored;
    bool signedIn;
};

class AuthDataCases : public ShareScreenTest, public ::testing::WithParamInterface<AuthDataCase> {};

// The length of the stored text alone decides, as "abc" is no token and still counts. The toolbar
// must agree with it: the login button changes its title, and the send button is there only when
// signed in.
TEST_P(AuthDataCases, ThreeCharactersOrMoreCountAsSignedIn) {
    ShareViewController::setStoredTwitterAuthData(std::string(GetParam().stored));
    auto s = present(0, "Title", "http://sho.rt/abcdef");
    EXPECT_EQ(s->isLoggedInToTwitter(), GetParam().signedIn);
    EXPECT_EQ(s->loginButton()->title(), GetParam().signedIn ? "Logout of Twitter" : "Login to Twitter");
    EXPECT_EQ(s->isSendButtonShown(), GetParam().signedIn);
    if (GetParam().signedIn) {
        EXPECT_EQ(s->sendButton()->title(), "Post Tweet");
    }
}

INSTANTIATE_TEST_SUITE_P(Share, AuthDataCases,
                         ::testing::Values(AuthDataCase{"a", false}, AuthDataCase{"ab", false},
                                           AuthDataCase{"abc", true}),
                         [](const ::testing::TestParamInfo<AuthDataCase>& info) {
                             // The names are told apart by the length of the stored text, giving
                             // stored_1, stored_2 and stored_3. Two rows of equal length would
                             // clash.
                             return std::string("stored_") + std::to_string(std::string(info.param.stored).size());
                         });

TEST_F(ShareScreenTest, AuthDataLeftInTheDefaultsMovesToTheKeychain) {
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    // Puts the data where it must no longer stay; presenting the screen is what moves it.
    defaults->setString("oauth_token=atok&oauth_token_secret=asecret", kTwitterAuthDataKey);
    auto s = present(0, "Title", "http://sho.rt/abcdef");
    EXPECT_TRUE(s->isLoggedInToTwitter());
    // The move must also take the entry out of the defaults, or the token would go on lying there
    // in plain settings.
    EXPECT_TRUE(defaults->objectForKey(kTwitterAuthDataKey).isNull());
    EXPECT_EQ(keychainAuthData(), "oauth_token=atok&oauth_token_secret=asecret");
}

TEST_F(ShareScreenTest, LoginAsksForARequestTokenAndPresentsThePinScreenThenPinSuccessSignsIn) {
    auto s = present(0, "Title", "http://sho.rt/abcdef");
    s->twitterLoginTapped();
    // The exchange goes on off the main thread: the tap has returned before its reply is in.
    EXPECT_FALSE(s->modalViewController());
    s->twitterLoginTapped(); // a second tap while it is out starts no second exchange
    // The sign-in screen comes up only when the request token is in, which needs the main loop to
    // run.
    ASSERT_TRUE(pump([&] { return s->modalViewController() != nullptr; }));
    auto record = oauth().nextExchange();
    EXPECT_EQ(record.path, "/oauth/request_token");
    EXPECT_TRUE(record.verified) << record.line;
    auto pin = std::dynamic_pointer_cast<OAuthTwitterController>(s->modalViewController());
    ASSERT_TRUE(pin);
    // Calls the delegate method directly, as if the PIN had been accepted, so no access-token
    // exchange takes place in this test.
    s->OAuthTwitterControllerAuthenticatedWithUsername(*pin, std::string("quill_user"));
    EXPECT_TRUE(s->isLoggedInToTwitter());
    // Signing in changes the open toolbar: the login button turns into a logout and the send
    // button appears before cancel.
    EXPECT_EQ(toolbarTitles(), (std::vector<std::string>{"Logout of Twitter", "<space>", "Post Tweet", "<cancel>"}));
}

TEST_F(ShareScreenTest, SignedInPostIsSignedAndTheReplyClosesTheScreen) {
    ShareViewController::setStoredTwitterAuthData("oauth_token=atok&oauth_token_secret=asecret&screen_name=q");
    // Hidden before the screen is made, because the frames below depend on it: the toolbar starts
    // at 20 instead of 0, and the message view is 190 high instead of 170.
    ui::Application::sharedApplication().setStatusBarHidden(true);
    auto s = present(0, "Title", "http://sho.rt/abcdef");
    EXPECT_EQ(s->toolBar()->frame(), ui::Rect(0, 20, 320, 44)) << "made while the status bar was hidden";
    EXPECT_EQ(s->messageView()->frame(), ui::Rect(0, 74, 320, 190));
    // Set back by hand, so that the last check proves the screen itself hides the bar again on
    // closing.
    ui::Application::sharedApplication().setStatusBarHidden(false);
    s->messageView()->setText("Caf\xC3\xA9 \"quoted\" & more");
    s->send();
    EXPECT_FALSE(closed()) << "open until the post succeeds";
    ASSERT_TRUE(pump([&] { return closed(); }));
    // The post makes two exchanges even with a stored access token, and this one has to be taken
    // first to reach the post's record.
    EXPECT_EQ(oauth().nextExchange().path, "/oauth/request_token") << "a request token every time";
    auto post = oauth().nextExchange();
    EXPECT_EQ(post.path, "/statuses/update.xml");
    EXPECT_TRUE(post.verified) << post.line;
    // The accented letter goes out as its two UTF-8 bytes, each escaped once, as are the quotes,
    // spaces and ampersand.
    EXPECT_NE(post.body.find("status=Caf%C3%A9%20%22quoted%22%20%26%20more"), std::string::npos) << post.body;
    EXPECT_TRUE(ui::Application::sharedApplication().isStatusBarHidden()) << "restored as it was";
}

TEST_F(ShareScreenTest, SignOutClearsCookiesKeychainAndEngine) {
    ShareViewController::setStoredTwitterAuthData("oauth_token=atok&oauth_token_secret=asecret");
    // A cookie for the provider's host, so that the empty store checked at the end means
    // something.
    network::HTTPCookie cookie;
    cookie.name = "session";
    cookie.value = "1";
    cookie.domain = "127.0.0.1";
    cookie.path = "/oauth";
    network::HTTPCookieStorage::sharedHTTPCookieStorage().setCookie(cookie);
    auto s = present(0, "Title", "http://sho.rt/abcdef");
    // The post is what gives the screen an engine. Without it, the later check that sign-out drops
    // the engine would prove nothing.
    s->send();
    ASSERT_TRUE(pump([&] { return closed(); }));
    // The request token and the post, taken so that they do not stay in the peer's records.
    oauth().nextExchange();
    oauth().nextExchange();
    ASSERT_TRUE(s->engine());
    // The same button signs out when the screen is signed in. All of it is done when the tap
    // returns, as the checks do not wait.
    s->twitterLoginTapped();
    EXPECT_FALSE(s->isLoggedInToTwitter());
    EXPECT_FALSE(s->engine());
    EXPECT_EQ(keychainAuthData(), "");
    EXPECT_TRUE(network::HTTPCookieStorage::sharedHTTPCookieStorage().cookies().empty());
    EXPECT_EQ(toolbarTitles(), (std::vector<std::string>{"Login to Twitter", "<space>", "<cancel>"}));
}

// What a user is told when Twitter fails: each failure is an alert with its reason, the screen
// stays open with the message, and a failed request-token exchange presents no sign-in screen.
TEST_F(ShareScreenTest, TwitterFailuresAreToldAndTheMessageStays) {
    // Each row arranges its failure through the settings or the stored sign-in, before the screen
    // is made. An empty reason fits any message, so that row pins the title alone.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* title;
        const char* reason;       // part of the alert's message
        bool signInScreenShown;
    } cases[] = {
        {"the request-token exchange cannot connect",
         [] {
             foundation::UserDefaults::standardUserDefaults()->setString("http://127.0.0.1:9/oauth/request_token",
                                                                          kTwitterRequestTokenURLSetting);
         },
         "Twitter Sign-In Failed", "Twitter could not be reached to sign in", false},
        {"the post is refused",
         [] { ShareViewController::setStoredTwitterAuthData("oauth_token=stale&oauth_token_secret=stale&screen_name=q"); },
         "Post to Twitter Failed", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The wait below ends at any recorded alert, so the one from the row before must be gone.
        ui::AlertView::clearRecords();
        c.arrange();
        auto s = present(0, "Title", "http://sho.rt/abcdef");
        s->messageView()->setText("Keep this");
        // The arranged sign-in chooses the path: with stored data the screen posts, without it the
        // tap starts a sign-in.
        if (s->isLoggedInToTwitter()) s->send();
        else s->twitterLoginTapped();
        ASSERT_TRUE(pump([&] { return ui::AlertView::lastShownAlert() != nullptr; }, 20));
        auto alert = ui::AlertView::lastShownAlert();
        EXPECT_EQ(alert->title(), c.title);
        EXPECT_NE(alert->message().find(c.reason), std::string::npos) << alert->message();
        EXPECT_EQ(static_cast<bool>(std::dynamic_pointer_cast<OAuthTwitterController>(s->modalViewController())),
                  c.signInScreenShown);
        // Pressed before the checks below, because answering the alert must not close the screen
        // or touch the message.
        alert->pressButtonWithTitle("Ok");
        turn();
        EXPECT_FALSE(closed()) << "the screen stays for another try";
        EXPECT_EQ(s->messageView()->text(), "Keep this");
        presenter->dismissModalViewControllerAnimated(false);
        turn();
        // Drain what the peer recorded for this case.
        while (!oauth().nextRecord(0.5).line.empty()) {
        }
    }
}

TEST_F(ShareScreenTest, ASignInThePinScreenCouldNotFinishIsToldWithItsReason) {
    foundation::UserDefaults::standardUserDefaults()->setString(oauth().url("/oauth/access_token/refuse"),
                                                                 kTwitterAccessTokenURLSetting);
    auto s = present(0, "Title", "http://sho.rt/abcdef");
    s->twitterLoginTapped();
    ASSERT_TRUE(pump([&] { return s->modalViewController() != nullptr; }));
    auto pin = std::dynamic_pointer_cast<OAuthTwitterController>(s->modalViewController());
    ASSERT_TRUE(pin);
    // Runs the real access-token exchange with this PIN, which the peer's path answers with a 403.
    // That number has to reach the alert.
    pin->gotPin("777");
    ASSERT_TRUE(pump([&] { return ui::AlertView::lastShownAlert() != nullptr; }));
    EXPECT_EQ(ui::AlertView::lastShownAlert()->title(), "Twitter Sign-In Failed");
    EXPECT_NE(ui::AlertView::lastShownAlert()->message().find("403"), std::string::npos)
        << ui::AlertView::lastShownAlert()->message();
    EXPECT_FALSE(s->isLoggedInToTwitter());
    // Takes the two exchanges of this test, the request token and the refused access token, out of
    // the peer's records.
    oauth().nextRecord();
    oauth().nextRecord();
}

// ---- SocialNet ---------------------------------------------------------------------------------

TEST_F(ShareScreenTest, StoredSessionResumesQueriesTheFirstNameAndShowsThePreview) {
    {
        auto stored = SNSession::create(test::kSNAppKey, std::string(test::kSNAppSecret), std::nullopt);
        // Starting a session also stores it. The shared session is dropped on the next line, so
        // the screen can only be connected by resuming what was stored.
        stored->begin(7, "skey-x", std::string("ssecret-x"), std::nullopt);
        SNSession::setSession(nullptr);
    }
    auto s = present(1, "Harbour opens", "http://news.example/a");
    // Resuming needs no reply from the server: the session is connected as soon as the screen is
    // up.
    EXPECT_TRUE(s->session()->isConnected());
    EXPECT_EQ(toolbarTitles(), (std::vector<std::string>{"<button>", "<space>", "Post to SocialNet", "<cancel>"}));
    EXPECT_EQ(s->messageTitleLabel()->text(), "  Enter additional SocialNet comments...");
    // The preview needs the user's first name, so its text arrives only with the reply to the
    // query checked below.
    ASSERT_TRUE(pump([&] { return !s->staticUpdateLabel()->text().empty(); }));
    auto record = peer().nextRecord();
    EXPECT_EQ(record["params"]["method"], Value("socialnet.fql.query"));
    EXPECT_EQ(record["params"]["query"], Value("SELECT first_name FROM user WHERE uid = 7"));
    EXPECT_EQ(record["params"]["name"], Value("user_query"));
    EXPECT_EQ(s->staticUpdateLabel()->text(), "  Message Preview:\n  \"Ann shared this link: Harbour opens\"");
    // The preview takes 50 points under the toolbar. The title label moves from 44 to 94 and the
    // message view from 74 to 124, while that view shrinks from 170 to 120, so its lower edge
    // stays at 244.
    EXPECT_EQ(s->staticUpdateLabel()->frame(), ui::Rect(0, 44, 320, 50));
    EXPECT_EQ(s->messageTitleLabel()->frame(), ui::Rect(0, 94, 320, 30));
    EXPECT_EQ(s->messageView()->frame(), ui::Rect(0, 124, 320, 120));
    EXPECT_EQ(ui::View::committedAnimations().back().duration, 0.25);

    // The screen hears the logout from the session and drops the send button without being shown
    // again.
    s->session()->logout();
    EXPECT_FALSE(s->isSendButtonShown());
}

// The entry screen's share screen and the browser's, both open: they work on the one session the
// login button and the dialogs use, so a login from either connects both, and showing either
// again never takes the other's login for a reason to log out.
TEST_F(ShareScreenTest, TwoShareScreensShareOneSession) {
    auto first = present(1, "Harbour opens", "http://news.example/a");
    // This presenter is not in the window, so the steps of an appearance are made by hand on the
    // screen it presents.
    auto otherPresenter = std::make_shared<ui::ViewController>();
    auto second = std::make_shared<PeerShareScreen>(1, "Harbour opens", "http://news.example/a");
    otherPresenter->presentModalViewController(second, false);
    second->view();
    second->viewWillAppear(false); // as its presenter shows it
    // The same object, not just equal contents. Fatal, because all that follows relies on a login
    // through one being seen by the other.
    ASSERT_EQ(first->session(), second->session());
    EXPECT_EQ(SNSession::session(), first->session());
    EXPECT_FALSE(second->isSendButtonShown());

    // The login the second screen's dialog makes.
    second->session()->begin(7, "skey-x", std::string("ssecret-x"), std::nullopt);
    // Begin has set the user and keys; after this call both screens show their send buttons,
    // though only the second one's session was addressed.
    second->session()->resume();
    EXPECT_TRUE(first->isSendButtonShown());
    EXPECT_TRUE(second->isSendButtonShown());
    // Each screen makes its own preview, so both labels are waited for.
    ASSERT_TRUE(pump([&] { return !first->staticUpdateLabel()->text().empty() && !second->staticUpdateLabel()->text().empty(); }));

    // Showing the second again: still logged in, nothing logged out, the stored user kept.
    otherPresenter->dismissModalViewControllerAnimated(false);
    otherPresenter->presentModalViewController(second, false);
    second->viewWillAppear(false);
    EXPECT_TRUE(second->session()->isConnected());
    EXPECT_TRUE(second->isSendButtonShown());
    EXPECT_TRUE(first->isSendButtonShown());
    // The stored user id would be gone if showing the screen again had logged the session out.
    EXPECT_EQ(foundation::UserDefaults::standardUserDefaults()->integerForKey(kSNUserIdKey), 7);

    // A logout from one is seen by both.
    first->session()->logout();
    EXPECT_FALSE(first->isSendButtonShown());
    EXPECT_FALSE(second->isSendButtonShown());
    // Removes the name queries the two screens sent, which this test does not read.
    peer().drain();
}

// A request name and the result handed to the screen for it. No row may lead to a preview.
struct PreviewCase {
    const char* name;
    const char* requestName;
    Value result;
};

class PreviewCases : public ShareScreenTest, public ::testing::WithParamInterface<PreviewCase> {};

TEST_P(PreviewCases, NoPreviewWithoutAFirstNameForTheUserQuery) {
    auto s = present(1, "Harbour opens", "http://news.example/a");
    // A request that never leaves (no session key) still carries its parameters.
    auto request = SNRequest::requestWithDelegate({});
    // The screen tells its requests apart by the "name" parameter, so the request must carry one
    // even though it is not sent.
    request->call("socialnet.fql.query", Dictionary{{"name", GetParam().requestName}});
    // Hands the result straight to the screen, so the checks need no wait.
    s->requestDidLoad(*request, GetParam().result);
    EXPECT_EQ(s->staticUpdateLabel()->text(), "");
    // The layout must not have made room for a preview that is not there.
    EXPECT_EQ(s->messageView()->frame(), ui::Rect(0, 74, 320, 170));
}

// The first three rows use the right request name with a result that has no usable first name. The
// last has a good result under another name, which must be ignored.
INSTANTIATE_TEST_SUITE_P(
    Share, PreviewCases,
    ::testing::Values(PreviewCase{"null_first_name", "user_query", Value(Array{Value(Dictionary{{"first_name", Value()}})})},
                      PreviewCase{"empty_list", "user_query", Value(Array{})},
                      PreviewCase{"not_a_list", "user_query", Value(Dictionary{{"first_name", "Ann"}})},
                      PreviewCase{"other_request", "other", Value(Array{Value(Dictionary{{"first_name", "Ann"}})})}),
    [](const ::testing::TestParamInfo<PreviewCase>& info) { return std::string(info.param.name); });

TEST_F(ShareScreenTest, NotConnectedOpensTheLoginDialogOnAppearance) {
    auto s = present(1, "Harbour opens", "http://news.example/a");
    EXPECT_FALSE(s->isSendButtonShown());
    std::shared_ptr<SNLoginDialog> dialog;
    // The dialog is placed in the window itself, not presented by the screen, so it is looked for
    // among the window's subviews.
    for (const auto& v : window->subviews())
        if (auto d = std::dynamic_pointer_cast<SNLoginDialog>(v)) dialog = d;
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->loadingURL()->rfind("http://127.0.0.1:9/login.php?", 0), 0u);
}

// A login page that cannot be loaded ends the dialog with the reason, which the dialog's page line
// and the share screen's alert both say; a login the user closes says nothing.
TEST_F(ShareScreenTest, ALoginPageThatCannotBeLoadedIsToldWithItsReason) {
    // Skips dialogs that were dismissed, so the one found is the one still open.
    auto loginDialog = [&] {
        std::shared_ptr<SNLoginDialog> dialog;
        for (const auto& v : window->subviews())
            if (auto d = std::dynamic_pointer_cast<SNLoginDialog>(v); d && !d->isDismissed()) dialog = d;
        return dialog;
    };
    auto s = present(1, "Harbour opens", "http://news.example/a");
    auto dialog = loginDialog();
    ASSERT_TRUE(dialog);
    // Copied while the dialog is open, as the expected texts after the failure and after the
    // closing are both built from it.
    const std::string address = *dialog->loadingURL();
    // While the page is loading the line shows the address alone; an outcome is added to it later.
    EXPECT_EQ(dialog->pageStatus(), address);
    dialog->webView()->failLoad(
        foundation::Error::withDescription("NSURLErrorDomain", -1003, "A server with the specified hostname could not be found."));
    // The failed load ends the dialog by itself, with no tap by the user.
    EXPECT_TRUE(dialog->isDismissed());
    EXPECT_EQ(dialog->pageStatus(), address + " could not be loaded: A server with the specified hostname could not be found.");
    auto alert = ui::AlertView::lastShownAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "SocialNet Login Failed");
    EXPECT_EQ(alert->message(),
              "The SocialNet login page could not be loaded: A server with the specified hostname could not be found.");
    EXPECT_FALSE(s->isSendButtonShown());

    // Without this, the alert from the failed load would still be the last one, and the check for
    // silence at the end would fail.
    ui::AlertView::clearRecords();
    // Made on the shared session, the one the screen follows, so an alert on closing would come up
    // here too.
    auto again = std::make_shared<SNLoginDialog>(SNSession::session());
    again->show();
    again->closeButton()->tap();
    EXPECT_EQ(again->pageStatus(), address + " (the dialog has closed)");
    EXPECT_FALSE(ui::AlertView::lastShownAlert());
}

TEST_F(ShareScreenTest, CancelledStreamDialogAlertsThenCloses) {
    // Leaves a stored session behind and then drops the shared one, so the screen comes up
    // connected and opens no login dialog of its own.
    SNSession::create(test::kSNAppKey, std::string(test::kSNAppSecret), std::nullopt)
        ->begin(7, "skey-x", std::string("ssecret-x"), std::nullopt);
    SNSession::setSession(nullptr);
    // Sets the publication flag that puts the properties into the attachment, and has to come
    // before the screen is made.
    configure(true);
    auto s = present(1, "Say \"hi\"", "http://news.example/a");
    // Description and thumbnail go into the attachment, so both are set before send builds it.
    s->setDescription("D");
    s->setThumbnailURL("http://img.example/t.png");
    s->messageView()->setText("my comment");
    s->send();
    auto dialog = s->streamDialog();
    ASSERT_TRUE(dialog);
    // The user's comment travels in its own form field and is no part of the attachment.
    EXPECT_EQ(dialog->messageInForm(), "my comment");
    // Slashes are written with a backslash before them, which JSON reads as a plain slash, and the
    // quotes in the title stay escaped.
    EXPECT_EQ(dialog->attachment(),
              "{\"name\":\"Say \\\"hi\\\"\",\"href\":\"http:\\/\\/news.example\\/a\",\"description\":\"D\",\"media\":"
              "[{\"type\":\"image\",\"src\":\"http:\\/\\/img.example\\/t.png\",\"href\":\"http:\\/\\/news.example\\/a\"}],"
              "\"properties\":{\"Brought to you by\":{\"text\":\"quillan\",\"href\":\"http:\\/\\/www.quillan.example\\/\"}}}");
    // Imitates the page's own way of reporting a cancel, a redirect to an address the dialog
    // catches.
    dialog->webView()->redirect("snconnect:cancel");
    auto alert = ui::AlertView::lastShownAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Post to SocialNet Failed");
    EXPECT_EQ(alert->message(), "An error occured when posting this story to SocialNet. Please try again later.");
    // The screen waits for the alert to be answered; closing earlier would take the message away
    // while the user is still reading why.
    EXPECT_FALSE(closed());
    alert->pressButtonWithTitle("Ok");
    EXPECT_TRUE(closed());
}

// An empty string stands for the missing title or link.
struct InvalidCase {
    const char* name;
    int type;
    const char* title;
    const char* url;
};

class InvalidCases : public ShareScreenTest, public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(InvalidCases, MissingTitleOrLinkAlertsThenCloses) {
    present(GetParam().type, GetParam().title, GetParam().url);
    auto alert = ui::AlertView::lastShownAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Invalid Data");
    EXPECT_EQ(alert->message(), "An error occured, either the article title or article URL is null.");
    // The alert's button is what closes the screen, just as after a failed post to SocialNet.
    alert->pressButtonWithTitle("Ok");
    EXPECT_TRUE(closed());
}

// Each service is tried with a different missing field, so both checks are covered by two rows.
INSTANTIATE_TEST_SUITE_P(Share, InvalidCases,
                         ::testing::Values(InvalidCase{"twitter_no_title", 0, "", "http://sho.rt/abcdef"},
                                           InvalidCase{"socialnet_no_link", 1, "Title", ""}),
                         [](const ::testing::TestParamInfo<InvalidCase>& info) { return std::string(info.param.name); });

} // namespace
