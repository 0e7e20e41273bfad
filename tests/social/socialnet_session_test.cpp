// The SocialNet session: the shared reference, delegate messages, what is stored where and how a
// stored session comes back (also across a relaunch), logout, and the pacing of requests on the
// virtual clock.
#include "src/formats/KeychainItem.h"
#include "tests/social/socialnet_fixture.h"

using namespace quillan;
using namespace quillan::social;
using foundation::Clock;
using foundation::Date;
using foundation::UserDefaults;
using foundation::Value;
using test::RequestRecorder;
using test::SessionRecorder;

namespace {

// An item that is not stored reads as an empty text, which is how the tests below recognise a
// removed secret.
std::string keychainText(const char* name) {
    return formats::KeychainItem(name).objectForKey(security::kSecValueData).stringValue();
}

class SNSessionTest : public test::SocialNetTest {
protected:
    // The session does not keep its delegate alive, so the caller must hold the recorder for as
    // long as it wants messages. A null delegate is allowed.
    std::shared_ptr<SNSession> newSession(const std::shared_ptr<SessionRecorder>& delegate) {
        return SNSession::sessionForApplication(test::kSNAppKey, test::kSNAppSecret, delegate);
    }
    // Asked for anew each time, because some tests reset the standard defaults midway and a
    // pointer kept from before would still lead to the old object.
    std::shared_ptr<UserDefaults> defaults() { return UserDefaults::standardUserDefaults(); }
};

// A new session takes the shared place only when it is empty: the second leaves the first in it,
// and the third gets it because the first is gone.
TEST_F(SNSessionTest, FirstSessionBecomesTheSharedOneWithoutBeingOwned) {
    auto recorder = std::make_shared<SessionRecorder>();
    EXPECT_EQ(SNSession::session(), nullptr);
    auto first = newSession(recorder);
    auto second = newSession(recorder);
    EXPECT_EQ(SNSession::session(), first);
    EXPECT_EQ(first.use_count(), 1) << "the shared reference does not own";
    // Destroying a session that is not the shared one must not disturb the reference.
    second.reset();
    EXPECT_EQ(SNSession::session(), first);
    first.reset();
    EXPECT_EQ(SNSession::session(), nullptr);
    auto third = newSession(recorder);
    EXPECT_EQ(SNSession::session(), third);
    // Clearing works while the session still lives, so an empty shared place does not mean that no
    // session exists.
    SNSession::setSession(nullptr);
    EXPECT_EQ(SNSession::session(), nullptr);
}

// An application that gets its session through a proxy gives the proxy's address in place of a
// secret, so apiSecret() is empty and callers must allow for that. A uid of 0 stands for no user.
TEST_F(SNSessionTest, ProxySessionHasNoSecret) {
    auto s = SNSession::sessionForApplicationGetSessionProxy("k", "http://127.0.0.1:9/proxy", {});
    EXPECT_EQ(s->apiKey(), "k");
    EXPECT_FALSE(s->apiSecret());
    EXPECT_EQ(s->getSessionProxy(), std::optional<std::string>("http://127.0.0.1:9/proxy"));
    EXPECT_FALSE(s->isConnected());
    EXPECT_EQ(s->uid(), 0u);
}

// One session is asked throughout while the setting changes, so the address must be worked out at
// each call and not kept from creation. With the setting absent or not a usable address, the
// default host applies.
TEST_F(SNSessionTest, ServerAddressesComeFromTheSettings) {
    auto s = newSession(nullptr);
    EXPECT_EQ(s->apiSecureURL(), peer().base() + "/restserver.php");
    defaults()->removeObjectForKey(kSocialNetRESTServerSetting);
    EXPECT_EQ(s->apiSecureURL(), "https://api.socialnet.example/restserver.php");
    EXPECT_EQ(s->apiURL(), "http://api.socialnet.example/restserver.php");
    defaults()->setString("not a url", kSocialNetRESTServerSetting);
    EXPECT_EQ(s->apiSecureURL(), "https://api.socialnet.example/restserver.php");
}

// All three recorders write to one list, which makes the order between them visible. cancelLogin()
// serves as the message because it needs no connection.
TEST_F(SNSessionTest, DelegatesAreToldInListOrderAndNotKeptAlive) {
    std::vector<std::string> lines;
    auto a = std::make_shared<SessionRecorder>("a");
    auto b = std::make_shared<SessionRecorder>("b");
    a->shared = b->shared = &lines;
    auto s = newSession(a);
    s->delegates().addObject(b);
    auto gone = std::make_shared<SessionRecorder>("gone");
    gone->shared = &lines;
    s->delegates().addObject(gone);
    // A count of one shows that the list of delegates holds no share, so the reset below really
    // destroys the recorder and the message must pass over its entry.
    EXPECT_EQ(gone.use_count(), 1);
    gone.reset();
    s->cancelLogin();
    EXPECT_EQ(lines, (std::vector<std::string>{"a not login", "b not login"}));
    s->delegates().removeObject(a.get());
    EXPECT_FALSE(s->delegates().containsObject(a.get()));
    // Only b is left: a was removed by hand, and the destroyed recorder is not counted.
    EXPECT_EQ(s->delegates().count(), 1u);
}

// The id is stored as a signed 64-bit number, which the 19 digits used here still fit. Both
// secrets are looked for in the defaults as well, to show they went to the keychain alone.
TEST_F(SNSessionTest, BeginStoresTheIdAndExpiryInDefaultsAndTheSecretsInTheKeychain) {
    auto s = newSession(nullptr);
    const Date expiry = Date::fromUnix(4102444861);
    s->begin(1234567890123456789ull, "skey", "ssecret", expiry);
    EXPECT_TRUE(s->isConnected());
    EXPECT_EQ(defaults()->objectForKey(kSNUserIdKey), Value(1234567890123456789ll));
    EXPECT_EQ(defaults()->objectForKey(kSNSessionExpiresKey), Value(expiry));
    EXPECT_TRUE(defaults()->objectForKey(kSNSessionKeyKey).isNull());
    EXPECT_TRUE(defaults()->objectForKey(kSNSessionSecretKey).isNull());
    EXPECT_EQ(keychainText(kSNSessionKeyKey), "skey");
    EXPECT_EQ(keychainText(kSNSessionSecretKey), "ssecret");
    // Absent values remove what was stored.
    s->begin(5, "k2", std::nullopt, std::nullopt);
    EXPECT_TRUE(defaults()->objectForKey(kSNSessionExpiresKey).isNull());
    EXPECT_EQ(keychainText(kSNSessionSecretKey), "");
}

// expiresFromNow is in seconds from the fixed clock, negative for the past. No value means that no
// expiry is stored, which is not the same as 0.
struct ResumeCase {
    const char* name;
    bool storeUid;
    std::optional<double> expiresFromNow;
    bool storeKey;
    bool resumes;
};

class ResumeCases : public SNSessionTest, public ::testing::WithParamInterface<ResumeCase> {};

// The store is filled by hand and not through begin(), so that each part can be missing by itself.
// The session is created after that and connects only through resume().
TEST_P(ResumeCases, RestoresOnlyALiveStoredSession) {
    const auto& c = GetParam();
    // With the clock standing still, the expiry stored below and the moment resume() compares it
    // with share the same now, which makes the case of 0 seconds exact.
    Clock::useVirtual(Date::fromUnix(2000000000));
    if (c.storeUid) defaults()->setObject(Value(42), kSNUserIdKey);
    if (c.expiresFromNow) defaults()->setObject(Value(Date::now().addingSeconds(*c.expiresFromNow)), kSNSessionExpiresKey);
    if (c.storeKey) formats::KeychainItem(kSNSessionKeyKey).setObject(Value("k"), security::kSecValueData);
    auto recorder = std::make_shared<SessionRecorder>();
    auto s = newSession(recorder);
    EXPECT_EQ(s->resume(), c.resumes);
    EXPECT_EQ(s->isConnected(), c.resumes);
    if (c.resumes) {
        EXPECT_EQ(recorder->events, std::vector<std::string>{"login 42"});
        EXPECT_EQ(s->uid(), 42u);
        // A session stored without an expiry must come back without one, not with a date made up
        // for it.
        EXPECT_EQ(s->expirationDate().has_value(), c.expiresFromNow.has_value());
    } else {
        EXPECT_TRUE(recorder->events.empty());
        // What was stored stays.
        EXPECT_EQ(defaults()->objectForKey(kSNUserIdKey).isNull(), !c.storeUid);
    }
}

// Resuming needs a user id, a session key and an expiry that is absent or still to come. The edge
// belongs to the past: an expiry equal to now is refused, one 60 seconds ahead is accepted.
INSTANTIATE_TEST_SUITE_P(
    SNSession, ResumeCases,
    ::testing::Values(ResumeCase{"no_user_id", false, std::nullopt, true, false},
                      ResumeCase{"expired_a_second_ago", true, -1.0, true, false},
                      ResumeCase{"expiring_now", true, 0.0, true, false},
                      ResumeCase{"no_expiry_never_expires", true, std::nullopt, true, true},
                      ResumeCase{"expires_later", true, 60.0, true, true},
                      ResumeCase{"no_session_key", true, std::nullopt, false, false}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.name); });

// Covers a store in which the key and the secret still lie in the defaults. resume() must use
// them, copy them to the keychain and take them out of the defaults.
TEST_F(SNSessionTest, SecretsLeftInTheDefaultsMoveToTheKeychain) {
    defaults()->setObject(Value(9), kSNUserIdKey);
    defaults()->setString("old-key", kSNSessionKeyKey);
    defaults()->setString("old-secret", kSNSessionSecretKey);
    // Writes the old values to the file, so that they would come back at the reset below if
    // resume() had removed them from memory only.
    defaults()->synchronize();
    auto recorder = std::make_shared<SessionRecorder>();
    auto s = newSession(recorder);
    ASSERT_TRUE(s->resume());
    EXPECT_EQ(s->sessionKey(), std::optional<std::string>("old-key"));
    EXPECT_EQ(s->sessionSecret(), std::optional<std::string>("old-secret"));
    EXPECT_EQ(keychainText(kSNSessionKeyKey), "old-key");
    EXPECT_EQ(keychainText(kSNSessionSecretKey), "old-secret");
    // Drops the copy in memory, so the two checks that follow read what the file holds.
    UserDefaults::resetStandardUserDefaults();
    EXPECT_TRUE(defaults()->objectForKey(kSNSessionKeyKey).isNull());
    EXPECT_TRUE(defaults()->objectForKey(kSNSessionSecretKey).isNull());
}

TEST_F(SNSessionTest, PersistedSessionReconnectsAfterARelaunch) {
    // The keychain in its file, as the app keeps it.
    security::Keychain::setShared(nullptr);
    // A file left by an earlier run would otherwise supply secrets this test did not store.
    std::filesystem::remove(security::Keychain::defaultPath());
    {
        // The block ends the first session before the relaunch, so what the second one knows can
        // come only from the two files.
        auto s = newSession(nullptr);
        // The hour ahead keeps the stored session alive until resume() looks at it.
        s->begin(77, "stored-key", "stored-secret", Date::now().addingSeconds(3600));
    }
    // Relaunch: both stores read again from their files.
    UserDefaults::resetStandardUserDefaults();
    security::Keychain::setShared(security::Keychain::atPath(security::Keychain::defaultPath()));
    auto recorder = std::make_shared<SessionRecorder>();
    auto s = newSession(recorder);
    ASSERT_TRUE(s->resume());
    EXPECT_EQ(recorder->events, std::vector<std::string>{"login 77"});
    EXPECT_EQ(s->sessionKey(), std::optional<std::string>("stored-key"));
    EXPECT_EQ(s->sessionSecret(), std::optional<std::string>("stored-secret"));
    // The secrets are not in the defaults file.
    auto bytes = ui::readFileBytes(defaults()->path());
    ASSERT_TRUE(bytes);
    // Both the key and the secret begin with stored-, so one search of the raw bytes covers the
    // two.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()).find("stored-"), std::string::npos);
    // Empties both stores again, and the keychain file goes after it, so nothing is left for the
    // next test to resume.
    s->logout();
    std::filesystem::remove(security::Keychain::defaultPath());
}

// The two cookies differ in name and domain and share the rest, so the one that remains shows that
// logout goes by the server's host and leaves other sites alone.
TEST_F(SNSessionTest, LogoutWhenConnectedTellsDelegatesAndClearsEverything) {
    network::HTTPCookie login;
    login.name = "c_user";
    login.value = "7";
    login.domain = "127.0.0.1";
    login.path = "/login";
    network::HTTPCookie other = login;
    other.name = "elsewhere";
    other.domain = "other.example";
    auto& cookies = network::HTTPCookieStorage::sharedHTTPCookieStorage();
    cookies.setCookie(login);
    cookies.setCookie(other);

    std::vector<std::string> lines;
    auto recorder = std::make_shared<SessionRecorder>("r");
    recorder->shared = &lines;
    auto s = newSession(recorder);
    s->begin(7, "k", "s", std::nullopt);
    s->logout();
    // The first message comes while the user is still known, hence the 7, and the second once the
    // session is closed. A delegate that needs the uid has to read it in the first.
    EXPECT_EQ(lines, (std::vector<std::string>{"r will logout 7", "r logout"}));
    EXPECT_FALSE(s->isConnected());
    EXPECT_EQ(s->uid(), 0u);
    EXPECT_FALSE(s->sessionSecret());
    EXPECT_TRUE(defaults()->objectForKey(kSNUserIdKey).isNull());
    EXPECT_EQ(keychainText(kSNSessionKeyKey), "");
    ASSERT_EQ(cookies.cookies().size(), 1u);
    EXPECT_EQ(cookies.cookies().front().name, "elsewhere");
}

// The session is created but never resumed, so it is not connected although the store is filled.
// Logging out still has to clear the defaults, the keychain and the login cookie, and no delegate
// hears of it.
TEST_F(SNSessionTest, LogoutWhenNotConnectedClearsTheStoreSilently) {
    defaults()->setObject(Value(3), kSNUserIdKey);
    formats::KeychainItem(kSNSessionKeyKey).setObject(Value("k"), security::kSecValueData);
    network::HTTPCookie login;
    login.name = "c_user";
    login.value = "7";
    login.domain = "127.0.0.1";
    login.path = "/";
    network::HTTPCookieStorage::sharedHTTPCookieStorage().setCookie(login);
    auto recorder = std::make_shared<SessionRecorder>();
    auto s = newSession(recorder);
    s->logout();
    EXPECT_TRUE(recorder->events.empty());
    EXPECT_TRUE(defaults()->objectForKey(kSNUserIdKey).isNull());
    EXPECT_EQ(keychainText(kSNSessionKeyKey), "");
    EXPECT_TRUE(network::HTTPCookieStorage::sharedHTTPCookieStorage().cookies().empty());
}

// The first call finds no connection and sends the message. The second comes after begin(), must
// leave the session alone and adds nothing.
TEST_F(SNSessionTest, CancelLoginOnlyWhileNotConnected) {
    auto recorder = std::make_shared<SessionRecorder>();
    auto s = newSession(recorder);
    s->cancelLogin();
    s->begin(1, "k", std::nullopt, std::nullopt);
    s->cancelLogin();
    EXPECT_EQ(recorder->events, std::vector<std::string>{"not login"});
}

// ---- Pacing ------------------------------------------------------------------------------------

class SNPacingTest : public SNSessionTest {
protected:
    // The clock then stands still until a test moves it, so the gaps between requests are exactly
    // the ones the test sets.
    void SetUp() override {
        SNSessionTest::SetUp();
        Clock::useVirtual(Date::fromUnix(1500000000));
        session = connectedSession();
    }
    // Recorders are named by their place in the list, r0, r1 and so on, so the start log can be
    // compared with the order of sending. A caller may drop the returned request even while it
    // waits in the queue.
    std::shared_ptr<SNRequest> send(const std::string& name) {
        auto recorder = std::make_shared<RequestRecorder>();
        recorder->name = "r" + std::to_string(recorders.size());
        recorder->startLog = &startLog;
        recorders.push_back(recorder);
        auto request = SNRequest::requestWithSession(session, recorder);
        request->call("socialnet.fql.query", foundation::Dictionary{{"query", name}});
        return request;
    }
    // The names of the requests that have started, in the order they started.
    const std::vector<std::string>& started() const { return startLog; }
    std::size_t startedCount() const { return started().size(); }
    // Lets every started request finish against the peer.
    void settle() {
        // Requests that never started are passed over, since they would never be done and the wait
        // could not end. Afterwards one record is taken from the peer for each that did start.
        pump([&] {
            for (auto& r : recorders)
                if (!r->loadingTimes.empty() && !r->done()) return false;
            return true;
        });
        for (auto& r : recorders)
            if (!r->loadingTimes.empty()) peer().nextRecord();
    }
    std::shared_ptr<SNSession> session;
    std::vector<std::shared_ptr<RequestRecorder>> recorders;
    std::vector<std::string> startLog;
};

// A burst holds three requests. The fourth waits for a timer that runs from the first, so it is
// still queued at 1.999 s and leaves at 2.000 s.
TEST_F(SNPacingTest, ThreeLeaveAtOnceTheFourthTwoSecondsAfterTheFirst) {
    const Date t0 = Date::now();
    for (int i = 0; i < 4; ++i) send("q" + std::to_string(i));
    EXPECT_EQ(startedCount(), 3u);
    EXPECT_EQ(session->queuedRequestCount(), 1u);
    EXPECT_TRUE(session->hasPendingFlush());
    Clock::advance(1.999);
    // Lets the loop run once, so that a timer set too early would show itself here.
    turn();
    EXPECT_EQ(startedCount(), 3u);
    Clock::advance(0.001);
    ASSERT_TRUE(pump([&] { return startedCount() == 4; }));
    EXPECT_EQ(recorders[3]->loadingTimes.front(), t0.addingSeconds(2.0));
    EXPECT_EQ(session->queuedRequestCount(), 0u);
    EXPECT_EQ(session->requestBurstCount(), 1) << "the fourth opened a new burst";
    EXPECT_EQ(session->lastRequestTime(), t0.addingSeconds(2.0));
    settle();
}

// Eight requests leave as 3, 3 and 2, at 0, 2 and 4 seconds. Each flush may send no more than one
// burst and must set the timer again while requests remain.
TEST_F(SNPacingTest, QueuedRequestsLeaveInOrderAcrossBursts) {
    for (int i = 0; i < 8; ++i) send("q" + std::to_string(i));
    EXPECT_EQ(startedCount(), 3u);
    EXPECT_EQ(session->queuedRequestCount(), 5u);
    Clock::advance(2.0);
    ASSERT_TRUE(pump([&] { return startedCount() == 6; }));
    EXPECT_EQ(session->queuedRequestCount(), 2u);
    Clock::advance(2.0);
    ASSERT_TRUE(pump([&] { return startedCount() == 8; }));
    EXPECT_EQ(started(), (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7"}));
    // The second burst leaves as a whole, so r3, r4 and r5 carry the same time.
    for (int i = 3; i < 6; ++i) EXPECT_EQ(recorders[i]->loadingTimes.front(), recorders[3]->loadingTimes.front());
    settle();
}

// The burst of a and b had room for one more, but at 2.5 s its two seconds are over, so c starts a
// new one with a count of 1. Then d and e fill it, and f has to wait for the next.
TEST_F(SNPacingTest, RequestAfterTwoAndAHalfSecondsOpensANewBurst) {
    send("a");
    send("b");
    Clock::advance(2.5);
    send("c");
    EXPECT_EQ(session->requestBurstCount(), 1);
    EXPECT_EQ(session->lastRequestTime(), Date::now());
    send("d");
    send("e");
    EXPECT_EQ(startedCount(), 5u);
    send("f");
    EXPECT_EQ(startedCount(), 5u);
    EXPECT_EQ(session->queuedRequestCount(), 1u);
    Clock::advance(2.0);
    ASSERT_TRUE(pump([&] { return startedCount() == 6; }));
    settle();
}

TEST_F(SNPacingTest, RequestsStampedInOneTickCountTowardTheBurst) {
    // The clock does not move at all: the second and third requests are 0 s after the first and
    // still belong to its burst.
    send("a");
    // Trace of the count: a makes it 1, b and c bring it to 3, and d finds the burst full and is
    // queued until the clock has moved by two seconds.
    EXPECT_EQ(session->requestBurstCount(), 1);
    send("b");
    send("c");
    EXPECT_EQ(session->requestBurstCount(), 3);
    send("d");
    EXPECT_EQ(startedCount(), 3u);
    EXPECT_EQ(session->queuedRequestCount(), 1u);
    Clock::advance(2.0);
    ASSERT_TRUE(pump([&] { return startedCount() == 4; }));
    settle();
}

// Requests do not keep their session alive, so the reset destroys it with one request still
// queued.
TEST_F(SNPacingTest, DestroyedSessionDropsItsQueueAndTimer) {
    for (int i = 0; i < 4; ++i) send("q" + std::to_string(i));
    session.reset();
    // Three seconds is past the two at which the flush was due, so a timer that outlived the
    // session would fire in the turn below.
    Clock::advance(3.0);
    turn();
    EXPECT_EQ(startedCount(), 3u);
    // The three requests already under way must still finish without their session.
    settle();
}

} // namespace
