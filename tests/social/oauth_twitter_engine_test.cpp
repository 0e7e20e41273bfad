// The OAuth Twitter engine against the oauthlib peer: both token exchanges, the cache of the
// access-token reply, signed API calls, and what failures report.
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "src/social/twitter/OAuthTwitterEngine.h"
#include "tests/social/oauth_peer.h"

#include <gtest/gtest.h>

using namespace quillan;
using namespace quillan::social;
using foundation::URL;

namespace {

// Plays the application's side of the engine. It answers cache lookups from a map and records
// stores, failures and events in the order they come, so a test can compare whole sequences
// afterwards.
class CachingDelegate : public OAuthTwitterEngineDelegate {
public:
    // When false, lookups answer nullopt. That is a different answer from the empty string a
    // missing entry gives, and AuthorisationFromTheCache tries both.
    bool offersCache = true;
    std::map<std::string, std::string> cache;
    // Keeps each store in turn, where the map keeps just the last one per user. Tests count these
    // to prove that nothing was cached.
    std::vector<std::pair<std::string, std::string>> stores;
    std::vector<foundation::Error> failures;
    std::vector<std::string> events;
    std::vector<foundation::Array> statuses;

    std::optional<std::string> cachedTwitterOAuthDataForUsername(const std::optional<std::string>& user) override {
        if (!offersCache) return std::nullopt;
        // An absent user name looks up the entry under the empty string. Tests plant a reply there
        // for an engine that does not know its user yet.
        auto it = cache.find(user.value_or(""));
        return it == cache.end() ? std::string() : it->second;
    }
    void storeCachedTwitterOAuthData(const std::string& data, const std::string& user) override {
        stores.emplace_back(data, user);
        // Written back as well as recorded, so a later lookup for the same user finds it, as a
        // real cache would.
        cache[user] = data;
    }
    // Failed token exchanges land here, while failed API calls arrive through requestFailed and
    // become events. A test must look in the right list.
    void twitterOAuthConnectionFailedWithData(const foundation::Error& e) override { failures.push_back(e); }
    void requestSucceeded(const std::string&) override { events.push_back("succeeded"); }
    void requestFailed(const std::string&, const foundation::Error& e) override {
        // Domain and code are folded into the text, so a status 401 reads "failed HTTP 401" and
        // can be compared as a plain string.
        events.push_back("failed " + e.domain + " " + std::to_string(e.code));
    }
    void statusesReceived(const foundation::Array& a, const std::string&) override {
        events.push_back("statuses");
        statuses.push_back(a);
    }
};

// Joins a fresh engine and delegate to the one peer that the tests share. The peer's records are
// read in order, so a test has to take the record of each exchange it causes before it can trust
// the next one.
class OAuthTwitterEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs against a peer
        // that did not start.
        ASSERT_TRUE(peer.started());
        // Records an earlier test left unread would otherwise be taken for this test's own.
        peer.skipEarlierRecords();
        delegate = std::make_shared<CachingDelegate>();
        engine = makeEngine("/oauth/access_token");
    }

    // The access path picks the peer's answer: the paths below /oauth/access_token refuse, send
    // bytes that are not text, leave out the name or bring their own verifier. The engine gets
    // whatever the delegate member holds now, so a test that replaces the delegate must do so
    // before calling this.
    std::shared_ptr<OAuthTwitterEngine> makeEngine(const std::string& accessPath) {
        auto e = OAuthTwitterEngine::OAuthTwitterEngineWithDelegate(delegate);
        e->setConsumerKey("ckey");
        e->setConsumerSecret("csecret");
        e->setRequestTokenURL(*URL::parse(peer.url("/oauth/request_token")));
        e->setAccessTokenURL(*URL::parse(peer.url(accessPath)));
        e->setAuthorizeURL(*URL::parse(peer.url("/oauth/authorize")));
        // The peer is reached over plain HTTP, so API calls must be kept off the engine's HTTPS
        // default.
        e->setUsesSecureConnection(false);
        e->setAPIDomain(peer.host());
        return e;
    }

    // Request token, PIN, access token; answers the two records the peer made.
    std::pair<test::OAuthPeerRecord, test::OAuthPeerRecord> authorize(const std::string& pin = "4242") {
        engine->requestRequestToken();
        auto first = peer.nextExchange();
        // The PIN belongs between the two exchanges: it is set on the request token, and the
        // access-token exchange then sends it as the verifier.
        engine->setPin(pin);
        engine->requestAccessToken();
        return {first, peer.nextExchange()};
    }

    // Runs the main loop until the engine has no open connection, for ten seconds at most. False
    // means the time ran out, so callers assert on it before they read the peer's record or the
    // delegate's events.
    bool settle() {
        return foundation::RunLoop::main().runUntil([&] { return engine->numberOfConnections() == 0; }, 10);
    }

    test::OAuthPeer& peer = test::OAuthPeer::shared();
    std::shared_ptr<CachingDelegate> delegate;
    std::shared_ptr<OAuthTwitterEngine> engine;
};

} // namespace

TEST_F(OAuthTwitterEngineTest, DefaultsAreOurHostsOverHTTPSUnlessSet) {
    auto fresh = OAuthTwitterEngine::OAuthTwitterEngineWithDelegate(delegate);
    EXPECT_EQ(fresh->requestTokenURL().absoluteString(), kTwitterDefaultRequestTokenURL);
    EXPECT_EQ(fresh->accessTokenURL().scheme(), "https");
    EXPECT_EQ(fresh->authorizeURL().absoluteString(), kTwitterDefaultAuthorizeURL);
    EXPECT_TRUE(fresh->usesSecureConnection());
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    // The setting takes the place of the built-in address for an engine made afterwards.
    defaults->setObject("http://127.0.0.1:9/rt", kTwitterRequestTokenURLSetting);
    EXPECT_EQ(OAuthTwitterEngine(delegate).requestTokenURL().absoluteString(), "http://127.0.0.1:9/rt");
    // The standard defaults outlive this test, so a setting left behind would send later engines
    // to this address.
    defaults->removeObjectForKey(kTwitterRequestTokenURLSetting);
    // No consumer key or secret was given to this engine, and asking for the consumer throws
    // instead of answering an empty one.
    EXPECT_THROW(fresh->consumer(), foundation::Exception);
}

// The exchanges the screens use: sent from a worker, the outcome heard on the main thread once
// the reply is in; each failure says why.
TEST_F(OAuthTwitterEngineTest, ExchangesOffTheMainThreadReportTheirOutcome) {
    // A failure of nullopt means the exchange has to succeed. A string has to occur in the
    // failure's description, and since the empty string occurs in any text, that row asks only
    // that there be a failure.
    struct Case {
        const char* what;
        std::string requestURL, accessPath;
        std::optional<std::string> requestFailure, accessFailure; // part of the failure's description
    } cases[] = {
        {"both succeed", peer.url("/oauth/request_token"), "/oauth/access_token", std::nullopt, std::nullopt},
        {"access refused", peer.url("/oauth/request_token"), "/oauth/access_token/refuse", std::nullopt,
         std::string("HTTP status 403")},
        {"access reply not text", peer.url("/oauth/request_token"), "/oauth/access_token/garbage", std::nullopt,
         std::string("held no token")},
        {"no request token in the reply", peer.url("/oauth/other"), "/oauth/access_token",
         std::string("held no token"), std::nullopt},
        {"nobody listens", "http://127.0.0.1:9/oauth/request_token", "/oauth/access_token", std::string(""),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto e = makeEngine(c.accessPath);
        e->setRequestTokenURL(*URL::parse(c.requestURL));
        // The outer optional says whether the callback has run, the inner one whether it brought a
        // failure. With a single layer, success could not be told from silence.
        std::optional<std::optional<foundation::Error>> heard;
        e->requestRequestToken([&](const std::optional<foundation::Error>& failure) {
            EXPECT_TRUE(foundation::RunLoop::isMainThread());
            heard = failure;
        });
        // The main loop has not run since the call, so an outcome here would mean that the
        // callback ran inside the call itself.
        EXPECT_FALSE(heard) << "heard only once the reply is in";
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return heard.has_value(); }, 15));
        // The address where nobody listens leaves the peer nothing to record. The other rows leave
        // one record, taken here so that the access exchange's record is next.
        if (c.requestURL.find(":9/") == std::string::npos) peer.nextRecord();
        // Fatal, because the lines below dereference either the failure or the request token,
        // depending on the row.
        ASSERT_EQ(heard->has_value(), c.requestFailure.has_value());
        if (c.requestFailure) {
            EXPECT_NE((*heard)->localizedDescription().find(*c.requestFailure), std::string::npos)
                << (*heard)->localizedDescription();
            // Without a request token there is no second exchange, so the access failure of such a
            // row is not looked at.
            continue;
        }
        EXPECT_EQ(e->requestToken()->key(), "rtok");
        e->setPin("4242");
        // Left set, the first outcome would end the second wait at once and be checked as if it
        // were the access exchange's.
        heard.reset();
        e->requestAccessToken([&](const std::optional<foundation::Error>& failure) { heard = failure; });
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return heard.has_value(); }, 15));
        peer.nextRecord();
        ASSERT_EQ(heard->has_value(), c.accessFailure.has_value());
        if (c.accessFailure) {
            EXPECT_NE((*heard)->localizedDescription().find(*c.accessFailure), std::string::npos)
                << (*heard)->localizedDescription();
        }
        EXPECT_EQ(e->isAuthorized(), !c.accessFailure);
    }
}

TEST_F(OAuthTwitterEngineTest, PinFlowExchangesBothTokensAndCachesTheReply) {
    EXPECT_FALSE(engine->authorizeURLRequest()); // no request token yet
    engine->requestRequestToken();
    auto requestRecord = peer.nextExchange();
    EXPECT_TRUE(requestRecord.verified) << requestRecord.line;
    EXPECT_EQ(requestRecord.method, "POST");
    ASSERT_TRUE(engine->requestToken());
    EXPECT_EQ(engine->requestToken()->key(), "rtok");

    auto page = engine->authorizeURLRequest();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->url().absoluteString(), peer.url("/oauth/authorize?oauth_token=rtok"));
    // The sign-in page carries its token in the query and no signature header.
    EXPECT_FALSE(page->valueForHTTPHeaderField("Authorization"));

    engine->setPin("4242");
    EXPECT_EQ(engine->requestToken()->pin(), "4242");
    engine->requestAccessToken();
    auto accessRecord = peer.nextExchange();
    EXPECT_TRUE(accessRecord.verified) << accessRecord.line;
    EXPECT_EQ(accessRecord.verifier, "4242");
    ASSERT_TRUE(engine->accessToken());
    EXPECT_EQ(engine->accessToken()->key(), "atok");
    // The access token takes over the PIN from the request token, and later API calls are signed
    // with it as their verifier.
    EXPECT_EQ(engine->accessToken()->pin(), "4242");
    EXPECT_EQ(engine->username(), "quill_user");
    EXPECT_FALSE(engine->password());
    ASSERT_EQ(delegate->stores.size(), 1u);
    // The cached text ends with the PIN as oauth_verifier, which lets an engine restored from the
    // cache sign as this one does. A reply that brings its own verifier keeps that one, as
    // AccessReplies shows.
    EXPECT_EQ(delegate->stores[0].first,
              "oauth_token=atok&oauth_token_secret=asecret&user_id=7&screen_name=quill_user&oauth_verifier=4242");
    EXPECT_EQ(delegate->stores[0].second, "quill_user");
    EXPECT_TRUE(engine->isAuthorized());
    EXPECT_TRUE(delegate->failures.empty());
}

// One peer answer and the state it must leave behind. No cached text means that no store happened
// at all, and no failure code means that the delegate heard of no failure.
struct AccessReplyCase {
    const char* name;
    std::string path;
    std::optional<std::string> cached;
    std::optional<std::string> username;
    bool tokenSet;
    std::optional<long long> failure;
};

TEST_F(OAuthTwitterEngineTest, AccessReplies) {
    const AccessReplyCase cases[] = {
        {"verifier in the reply: cached as it came", "/oauth/access_token/verifier",
         std::string("oauth_token=atok&oauth_token_secret=asecret&user_id=7&screen_name=quill_user&oauth_verifier=fromserver"),
         std::string("quill_user"), true, std::nullopt},
        {"no screen_name: not cached, still the token", "/oauth/access_token/noname", std::nullopt, std::nullopt, true,
         std::nullopt},
        {"refused: an HTTP error reaches the delegate", "/oauth/access_token/refuse", std::nullopt, std::nullopt, false, 403},
        {"not UTF-8: nothing changes", "/oauth/access_token/garbage", std::nullopt, std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate = std::make_shared<CachingDelegate>();
        engine = makeEngine(c.path);
        auto [first, second] = authorize();
        // Holds for the refused row too: the signature was good, and the 403 comes from the path
        // alone.
        EXPECT_TRUE(second.verified) << second.line;
        if (c.cached) {
            ASSERT_EQ(delegate->stores.size(), 1u);
            EXPECT_EQ(delegate->stores[0].first, *c.cached);
        } else {
            EXPECT_TRUE(delegate->stores.empty());
        }
        EXPECT_EQ(engine->username(), c.username);
        // A token with an empty key counts as no token, so it is not enough that one is present.
        EXPECT_EQ(engine->accessToken().has_value() && !engine->accessToken()->key().empty(), c.tokenSet);
        if (c.failure) {
            ASSERT_EQ(delegate->failures.size(), 1u);
            EXPECT_EQ(delegate->failures[0].domain, "HTTP");
            EXPECT_EQ(delegate->failures[0].code, *c.failure);
        } else {
            // Covers the reply that is not UTF-8: the delegate hears nothing of it, though the
            // callback form of the same exchange reports that the reply held no token.
            EXPECT_TRUE(delegate->failures.empty());
        }
    }
}

TEST_F(OAuthTwitterEngineTest, TransportFailureOfAnExchangeIsReported) {
    engine->setRequestTokenURL(*URL::parse("http://127.0.0.1:1/oauth/request_token"));
    engine->requestRequestToken();
    // Checked with no run of the main loop in between: this form of the call has finished, and has
    // told the delegate, by the time it returns.
    ASSERT_EQ(delegate->failures.size(), 1u);
    // A connection that fails has the transport's domain, where a refusing status has the domain
    // "HTTP".
    EXPECT_EQ(delegate->failures[0].domain, network::kURLErrorDomain);
    EXPECT_FALSE(engine->requestToken());
}

TEST_F(OAuthTwitterEngineTest, AuthorisationFromTheCache) {
    delegate->offersCache = false;
    EXPECT_FALSE(engine->isAuthorized());
    delegate->offersCache = true;
    EXPECT_FALSE(engine->isAuthorized()); // an empty cache
    delegate->cache[""] = "oauth_token=&oauth_token_secret=s&screen_name=x";
    EXPECT_FALSE(engine->isAuthorized()); // no key: not a token
    EXPECT_EQ(engine->username(), "x");    // the cache is asked for the user it names from now on
    // Planted under "x" because the reply read before named that user. Reading this one moves the
    // engine on to quill_user.
    delegate->cache["x"] = "oauth_token=atok&oauth_token_secret=asecret&screen_name=quill_user&oauth_verifier=4242";
    EXPECT_TRUE(engine->isAuthorized());
    EXPECT_EQ(engine->username(), "quill_user");
    EXPECT_EQ(engine->accessToken()->pin(), "4242");

    engine->clearAccessToken();
    // Clearing stores an empty text under the current user's name instead of asking the delegate
    // to remove the entry.
    ASSERT_EQ(delegate->stores.back(), (std::pair<std::string, std::string>{"", "quill_user"}));
    // The good reply still lies in the map under "x", yet it does not bring the authorisation
    // back.
    EXPECT_FALSE(engine->isAuthorized());
}

TEST_F(OAuthTwitterEngineTest, RestoredTokenSignsWithTheSameVerifier) {
    // A PIN other than the helper's default, so a verifier that did not come from this exchange
    // would show.
    authorize("5150");
    engine->sendUpdate("after the exchange");
    ASSERT_TRUE(settle());
    auto fresh = peer.nextExchange();
    const std::string cached = delegate->cache["quill_user"];

    auto restoredDelegate = std::make_shared<CachingDelegate>();
    // The new engine knows no user name yet, so its first lookup is for the empty one.
    restoredDelegate->cache[""] = cached;
    delegate = restoredDelegate;
    engine = makeEngine("/oauth/access_token");
    ASSERT_TRUE(engine->isAuthorized());
    engine->sendUpdate("from the cache");
    ASSERT_TRUE(settle());
    auto restored = peer.nextExchange();

    for (const auto* r : {&fresh, &restored}) {
        EXPECT_TRUE(r->verified) << r->line;
        EXPECT_EQ(r->verifier, "5150");
        EXPECT_EQ(r->path, "/statuses/update.xml");
    }
    // The order is part of the check: success is reported first, then the statuses read from the
    // reply.
    EXPECT_EQ(restoredDelegate->events, (std::vector<std::string>{"succeeded", "statuses"}));
    ASSERT_EQ(restoredDelegate->statuses.size(), 1u);
    EXPECT_EQ(restoredDelegate->statuses[0][0]["text"], foundation::Value("posted"));
}

TEST_F(OAuthTwitterEngineTest, SignedCallsOnTheWire) {
    authorize();
    struct Call {
        const char* name;
        std::function<TwitterEngine::Identifier()> call;
        std::string method, path, body;
    };
    // The first row's text would break the form body if sent raw: the percent sign, ampersand and
    // hash become %25, %26 and %23, each escaped just once. The timeline row does the same for the
    // space in the path and the date in the query.
    const Call calls[] = {
        {"status with reserved characters", [&] { return engine->sendUpdate("50% off & more #deal!", 9); }, "POST",
         "/statuses/update.xml", "status=50%25%20off%20%26%20more%20%23deal%21&in_reply_to_status_id=9&source=twitterengine"},
        {"GET keeps its query", [&] { return engine->getUserTimelineFor("quill user", foundation::Date::fromUnix(0), 2, 5); },
         "GET", "/statuses/user_timeline/quill%20user.xml?since=Thu%2C%2001%20Jan%201970%2000%3A00%3A00%20GMT&page=2&count=5", ""},
        {"POST without body", [&] { return engine->enableUpdatesFor("pen"); }, "POST", "/friendships/create/pen.xml",
         "?source=twitterengine"},
        {"end session", [&] { return engine->endUserSession(); }, "GET", "/account/end_session", ""},
    };
    // Each call is finished before the next begins, so the record read belongs to the call in this
    // row.
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.call());
        ASSERT_TRUE(settle());
        auto r = peer.nextExchange();
        EXPECT_TRUE(r.verified) << r.line;
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.signatureMethod, "HMAC-SHA1");
    }
    // One success for each of the four calls. The token exchanges in authorize add no event, so
    // they do not disturb the count.
    EXPECT_EQ(std::count(delegate->events.begin(), delegate->events.end(), "succeeded"), 4);
}

TEST_F(OAuthTwitterEngineTest, UnauthorisedCallsAreRefusedByThePeer) {
    // The engine does not hold the call back for want of a token. It goes out, and the peer's 401
    // comes back as an event.
    engine->sendUpdate("no token");
    ASSERT_TRUE(settle());
    EXPECT_FALSE(peer.nextExchange().verified);
    EXPECT_EQ(delegate->events, std::vector<std::string>{"failed HTTP 401"});
}

TEST(OAuthTwitterEngineUsername, FromAReplyBody) {
    // A body without the field gives nullopt, while a field with nothing after the equals sign
    // gives an empty string, so callers can tell the two apart.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {std::string("a=1&screen_name=quill&x=2"), std::string("quill")},
        {std::string("screen_name=a=b&screen_name=second"), std::string("second")},
        {std::string("oauth_token=t"), std::nullopt},
        {std::string("screen_name="), std::string("")},
    };
    for (const auto& [body, name] : cases) EXPECT_EQ(OAuthTwitterEngine::extractUsernameFromHTTPBody(body), name);
}
