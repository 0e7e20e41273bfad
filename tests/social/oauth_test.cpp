// The OAuth consumer library: escapings, parameters, the base string and header, token bodies,
// token storage, and signatures checked by an outside implementation (python3-oauthlib).
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "src/formats/KeychainItem.h"
#include "src/social/oauth/OADataFetcher.h"
#include "tests/social/oauth_peer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace quillan;
using namespace quillan::social;
using foundation::URL;

namespace {

// The parse result is used without a check, so pass only text that parses as a URL.
URL url(const std::string& text) { return *URL::parse(text); }

// Pins the nonce and the timestamp, the two parts of a request that otherwise differ from run to
// run, so that a base string can be compared with literal text. A null provider leaves the request
// on HMAC-SHA1, as CreationDefaults shows.
std::shared_ptr<OAMutableURLRequest> fixedRequest(const std::string& address, std::optional<OAToken> token = std::nullopt,
                                                  std::shared_ptr<OASignatureProviding> provider = nullptr) {
    return std::make_shared<OAMutableURLRequest>(url(address), OAConsumer("ckey", "csecret"), std::move(token),
                                                 std::nullopt, std::move(provider), "NONCE-1", "1300000000");
}

// The items of an Authorization header, in order, as (name, value).
std::vector<std::pair<std::string, std::string>> headerItems(const std::string& header) {
    std::vector<std::pair<std::string, std::string>> items;
    // An EXPECT and not an ASSERT, since gtest's fatal asserts need a function that returns void.
    // A header with the wrong prefix is reported and still split, and one shorter than six
    // characters makes substr throw.
    EXPECT_EQ(header.rfind("OAuth ", 0), 0u);
    for (const auto& part : foundation::componentsSeparatedByString(header.substr(6), ", ")) {
        auto eq = part.find('=');
        // Drops the quotes round the value but leaves its escapes alone. For oauth_nonce="NONCE-1"
        // the = is at 11 and the piece is 21 long, so the value starts at 13 and runs for 21 - 11
        // - 3 = 7 characters.
        items.emplace_back(part.substr(0, eq), part.substr(eq + 2, part.size() - eq - 3));
    }
    return items;
}

} // namespace

struct EscapeCase {
    std::string text;
    std::string urlEncoded; // URLEncodedValue
    std::string oauth;      // URLEncodedString
};

TEST(OAuthEscaping, BothEscapings) {
    const EscapeCase cases[] = {
        {"plain-._~09AZaz", "plain-._~09AZaz", "plain-._~09AZaz"},
        {"a b", "a%20b", "a%20b"},
        {"a&b=c+d#e", "a%26b%3Dc%2Bd%23e", "a%26b%3Dc%2Bd%23e"},
        {"!*'();:@$,/?[]", "%21%2A%27%28%29%3B%3A%40%24%2C%2F%3F%5B%5D", "%21%2A%27%28%29%3B%3A%40%24%2C%2F%3F%5B%5D"},
        {"caf\xc3\xa9", "caf%C3%A9", "caf%C3%A9"},
        {"a%20b", "a%2520b", "a%20b"},   // the OAuth form undoes escapes first
        {"%41", "%2541", "A"},
        {"100%", "100%25", "100%25"},    // an escape that does not decode stays text
    };
    // The two forms part ways where the text already holds an escape. For a%20b the parameter form
    // escapes the percent sign itself and gives a%2520b, while the OAuth form decodes to "a b" and
    // escapes that back to a%20b. Names must come out exactly as values do, so the same text is
    // tried in both places.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        OARequestParameter p("n", c.text);
        EXPECT_EQ(p.URLEncodedValue(), c.urlEncoded);
        EXPECT_EQ(OARequestParameter(c.text, "v").URLEncodedName(), c.urlEncoded);
        EXPECT_EQ(p.URLEncodedNameValuePair(), "n=" + c.urlEncoded);
        EXPECT_EQ(OAMutableURLRequest::URLEncodedString(c.text), c.oauth);
    }
}

TEST(OAuthRequest, CreationDefaults) {
    OAMutableURLRequest r(url("https://h.example/p?q=1"), OAConsumer("k", "s"), std::nullopt, std::nullopt, nullptr);
    EXPECT_EQ(r.cachePolicy(), network::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    EXPECT_EQ(r.timeoutInterval(), 10);
    // Leaving the token out gives a token with an empty key, so token() can be read without asking
    // first whether there is one.
    EXPECT_EQ(r.token().key(), "");
    EXPECT_EQ(r.realm(), "");
    EXPECT_EQ(r.signatureProvider()->name(), "HMAC-SHA1");
    // The nonce has the shape of a random UUID in capitals: groups of 8, 4, 4, 4 and 12 digits
    // with four dashes make 36 characters, and the version digit 4 stands at index 14, right after
    // the second dash.
    EXPECT_EQ(r.nonce().size(), 36u);
    EXPECT_EQ(r.nonce()[14], '4');
    for (char c : r.nonce()) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'A' && c <= 'F'));
    // The timestamp is text holding seconds since 1970; the tolerance of 5 covers the time between
    // making the request and this check.
    EXPECT_NEAR(std::stod(r.timestamp()), foundation::Date::now().unix(), 5);
    EXPECT_NE(r.nonce(), OAMutableURLRequest(url("https://h.example/"), std::nullopt, std::nullopt, std::nullopt, nullptr).nonce());
    EXPECT_EQ(OAMutableURLRequest::URLStringWithoutQueryFromURL(r.url()), "https://h.example/p");
}

TEST(OAuthRequest, ParametersLiveInTheQueryOrTheBody) {
    auto get = fixedRequest("http://h.example/list?old=1");
    // Setting parameters replaces the whole query, so old=1 goes. An empty list still leaves the
    // bare question mark, and an empty query reads back as no parameters at all, not as an empty
    // list.
    get->setParameters({});
    EXPECT_EQ(get->url().absoluteString(), "http://h.example/list?");
    EXPECT_FALSE(get->parameters());
    get->setParameters({{"q", "a b"}, {"tag", "#x&y=z"}});
    EXPECT_EQ(get->url().absoluteString(), "http://h.example/list?q=a%20b&tag=%23x%26y%3Dz");
    // Reading gives the values as they stand in the URL, still escaped: what was set as "a b"
    // comes back as a%20b. Code that sets again what it has read must allow for that.
    auto read = get->parameters();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (std::vector<OARequestParameter>{{"q", "a%20b"}, {"tag", "%23x%26y%3Dz"}}));

    auto post = fixedRequest("http://h.example/update");
    // The method has to be set before the parameters, because setParameters looks at it to choose
    // between the query and the body.
    post->setHTTPMethod("POST");
    post->setParameters({{"status", "caf\xc3\xa9 ok"}});
    EXPECT_EQ(foundation::stringFromData(*post->HTTPBody()), "status=caf%C3%A9%20ok");
    // The length counts the escaped bytes: 7 for status=, 9 for caf%C3%A9 and 5 for %20ok make 21.
    EXPECT_EQ(post->valueForHTTPHeaderField("Content-Length"), "21");
    EXPECT_EQ(post->valueForHTTPHeaderField("Content-Type"), "application/x-www-form-urlencoded");

    // Odd pieces of a body: a name without = gets an empty value, the first = splits and a later
    // one belongs to the value and comes back as %3D, the empty piece between two & is dropped,
    // and a piece starting with = keeps its empty name.
    post->setHTTPBody(foundation::dataFromString("flag&a=b=c&&=v"));
    EXPECT_EQ(*post->parameters(), (std::vector<OARequestParameter>{{"flag", ""}, {"a", "b%3Dc"}, {"", "v"}}));
}

TEST(OAuthRequest, BaseStringEscapesEveryValueTwice) {
    // The address is normalised before it is signed: scheme and host in small letters and the
    // default port 80 left out. The path keeps its own escape, so %20 becomes %2520 when the
    // address is escaped as one part of the base string.
    auto r = fixedRequest("HTTP://H.Example:80/a%20path?x=1");
    r->setHTTPMethod("POST");
    // The space is escaped once in the body, as %20, and once more when the joined parameters are
    // escaped as a whole, which gives %2520. The oauth_ parameters come before status because the
    // list is sorted by name.
    r->setHTTPBody(foundation::dataFromString("status=a%20b"));
    EXPECT_EQ(r->signatureBaseString(),
              "POST&http%3A%2F%2Fh.example%2Fa%2520path&"
              "oauth_consumer_key%3Dckey%26oauth_nonce%3DNONCE-1%26oauth_signature_method%3DHMAC-SHA1%26"
              "oauth_timestamp%3D1300000000%26oauth_version%3D1.0%26status%3Da%2520b");
}

TEST(OAuthRequest, HeaderWithoutTokenAndWithAPin) {
    auto bare = fixedRequest("https://h.example/r");
    bare->prepare();
    auto items = headerItems(*bare->valueForHTTPHeaderField("Authorization"));
    std::vector<std::string> names;
    for (const auto& [n, v] : items) names.push_back(n);
    // The order matters here, as headerItems keeps it. Without a token the header has no
    // oauth_token item at all, not an empty one.
    EXPECT_EQ(names, (std::vector<std::string>{"realm", "oauth_consumer_key", "oauth_signature_method", "oauth_signature",
                                               "oauth_timestamp", "oauth_nonce", "oauth_version"}));
    EXPECT_EQ(bare->signatureBaseString().find("oauth_token"), std::string::npos);
    // The signing key is the consumer secret and the token secret joined by &. The & stays when
    // there is no token, so the key is "csecret&" and not "csecret".
    EXPECT_EQ(bare->signature(), OAHMAC_SHA1SignatureProvider().signClearText(bare->signatureBaseString(), "csecret&"));
    // An HMAC-SHA1 digest is 20 bytes, which is 28 characters in Base64. signature() therefore
    // gives the plain Base64 text, before the header escapes it.
    EXPECT_EQ(bare->signature().size(), 28u);

    OAToken token("tok", "tsecret");
    // The PIN has to be on the token before the request is made, since fixedRequest takes the
    // token by value.
    token.setPin("9876");
    auto pinned = fixedRequest("https://h.example/r", token);
    pinned->prepare();
    items = headerItems(*pinned->valueForHTTPHeaderField("Authorization"));
    names.clear();
    for (const auto& [n, v] : items) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"realm", "oauth_consumer_key", "oauth_token", "oauth_signature_method",
                                               "oauth_signature", "oauth_timestamp", "oauth_nonce", "oauth_version",
                                               "oauth_verifier"}));
    EXPECT_EQ(items.back().second, "9876");
    // The verifier is signed as well as sent. Its = shows as %3D because the parameters are
    // escaped as a whole in the base string.
    EXPECT_NE(pinned->signatureBaseString().find("oauth_verifier%3D9876"), std::string::npos);
    EXPECT_EQ(pinned->signature(), OAHMAC_SHA1SignatureProvider().signClearText(pinned->signatureBaseString(), "csecret&tsecret"));
}

TEST(OAuthRequest, PlaintextSignsWithTheSecretItself) {
    auto r = fixedRequest("https://h.example/r", OAToken("tok", "t&s"), std::make_shared<OAPlaintextSignatureProvider>());
    r->prepare();
    // Each secret is escaped before the two are joined, so the & inside t&s cannot be taken for
    // the separator: it becomes t%26s.
    EXPECT_EQ(r->signature(), "csecret&t%26s");
    auto items = headerItems(*r->valueForHTTPHeaderField("Authorization"));
    EXPECT_EQ(items[3], (std::pair<std::string, std::string>{"oauth_signature_method", "PLAINTEXT"}));
    // The header escapes the finished signature once more: the joining & turns into %26, and the
    // %26 already inside the token secret into %2526.
    EXPECT_EQ(items[4], (std::pair<std::string, std::string>{"oauth_signature", "csecret%26t%2526s"}));
}

// One reply body and the token expected from it; no pin means that the body held no
// oauth_verifier.
struct TokenBodyCase {
    std::string body;
    std::string key, secret;
    std::optional<std::string> pin;
};

TEST(OAuthToken, ReplyBodiesAreTakenAsReceived) {
    const TokenBodyCase cases[] = {
        {"oauth_token=k&oauth_token_secret=s&user_id=1", "k", "s", std::nullopt},
        {"oauth_token_secret=s&oauth_verifier=v&oauth_token=k", "k", "s", std::string("v")},
        {"oauth_token=a%2Fb&oauth_token_secret=c+d", "a%2Fb", "c+d", std::nullopt},
        {"junk&oauth_token=&screen_name=x", "", "", std::nullopt},
        {"", "", "", std::nullopt},
    };
    // Nothing is decoded on the way in: a%2Fb keeps its escape and the + in c+d does not turn into
    // a space. Fields may come in any order, unknown ones are passed over, and a body without the
    // fields gives a token with an empty key and secret, not an error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto t = OAToken::fromHTTPResponseBody(c.body);
        EXPECT_EQ(t.key(), c.key);
        EXPECT_EQ(t.secret(), c.secret);
        EXPECT_EQ(t.pin(), c.pin);
    }
}

// Gives each storage test an empty keychain in memory and defaults without the two entries it
// uses. Both stores are reached through shared instances, so what one test leaves behind would be
// seen by the next.
class OAuthTokenStorage : public ::testing::Test {
protected:
    void SetUp() override {
        security::Keychain::setShared(security::Keychain::inMemory());
        foundation::UserDefaults::resetStandardUserDefaults();
        defaults = foundation::UserDefaults::standardUserDefaults();
        for (const char* k : {"OAUTH_P_N_KEY", "OAUTH_P_N_SECRET"}) defaults->removeObjectForKey(k);
    }
    // Takes the test's keychain out of the shared place, so that later tests do not find its
    // secrets.
    void TearDown() override { security::Keychain::setShared(nullptr); }
    std::shared_ptr<foundation::UserDefaults> defaults;
};

TEST_F(OAuthTokenStorage, SecretGoesToTheKeychainNotTheDefaults) {
    EXPECT_FALSE(OAToken::fromUserDefaults("N", "P"));
    // The entry names are built with the second argument in front: ("N", "P") gives OAUTH_P_N_KEY
    // and OAUTH_P_N_SECRET. A result of 0 means that the token was stored.
    EXPECT_EQ(OAToken("the key", "the secret").storeInUserDefaults("N", "P"), 0);
    EXPECT_EQ(defaults->objectForKey("OAUTH_P_N_KEY"), foundation::Value("the key"));
    EXPECT_TRUE(defaults->objectForKey("OAUTH_P_N_SECRET").isNull());
    EXPECT_EQ(formats::KeychainItem("OAUTH_P_N_SECRET").objectForKey(security::kSecValueData), foundation::Value("the secret"));
    // What was saved is what a later run reads.
    foundation::UserDefaults::resetStandardUserDefaults();
    auto token = OAToken::fromUserDefaults("N", "P");
    ASSERT_TRUE(token);
    EXPECT_EQ(token->key(), "the key");
    EXPECT_EQ(token->secret(), "the secret");
}

// A keychain this run cannot open (sealed with another key) keeps it for this run alone: the old
// copy stays until a run that can open it.
TEST_F(OAuthTokenStorage, ASecretLeftInTheDefaultsMovesOnFirstRead) {
    // QUILLAN_HOME has to be set in the environment, because a string cannot be made from the null
    // pointer getenv gives for a missing variable.
    const std::string sealedElsewhere = std::string(std::getenv("QUILLAN_HOME")) + "/oauth-keychain-of-another-key.plist";
    for (const bool opens : {false, true}) {
        SCOPED_TRACE(opens ? "a keychain the run opens" : "a keychain sealed with another key");
        // The stream is a temporary and closes at the end of this statement, so the whole file is
        // written before the keychain is pointed at it.
        std::ofstream(sealedElsewhere, std::ios::binary | std::ios::trunc) << "QKC1" << std::string(40, '\x5a');
        // A new keychain each round: the secret moved in one round must not be there already in
        // the next, or the read would prove nothing.
        security::Keychain::setShared(opens ? security::Keychain::inMemory() : security::Keychain::atPath(sealedElsewhere));
        defaults->setObject("old key", "OAUTH_P_N_KEY");
        defaults->setObject("old secret", "OAUTH_P_N_SECRET");
        auto token = OAToken::fromUserDefaults("N", "P");
        ASSERT_TRUE(token);
        EXPECT_EQ(token->secret(), "old secret");
        // The old copy goes when the keychain could be opened and stays when it could not. The
        // keychain item reads back in both rounds, so within this run the two cases look the same
        // to a caller.
        EXPECT_EQ(defaults->objectForKey("OAUTH_P_N_SECRET").isNull(), opens);
        EXPECT_EQ(formats::KeychainItem("OAUTH_P_N_SECRET").objectForKey(security::kSecValueData),
                  foundation::Value("old secret"));
    }
    // The keychain still holds the secret from the last round, so it is the missing key alone that
    // makes the read fail.
    defaults->removeObjectForKey("OAUTH_P_N_KEY");
    EXPECT_FALSE(OAToken::fromUserDefaults("N", "P")); // a key is needed too
}

// ---- Signatures checked by oauthlib ---------------------------------------------------------

struct SignedCase {
    const char* name;
    std::string method;
    std::string path;
    std::vector<OARequestParameter> parameters;
    std::optional<OAToken> token;
    // False leaves the provider null, which means HMAC-SHA1.
    bool plaintext;
    // The peer is started with "csecret", so a request signed with any other consumer secret must
    // be turned down.
    std::string consumerSecret;
    bool accepted;
};

TEST(OAuthSignatures, CheckedByAnOutsideImplementation) {
    auto& peer = test::OAuthPeer::shared();
    ASSERT_TRUE(peer.started());
    OAToken pinned("rtok", "rsecret");
    pinned.setPin("12345");
    // The "a-b and a" row guards the sorting. Sorting the joined pairs as text would put a-b=1
    // before a=1, since - comes before =; sorting by name and then by value gives a=1, a=2, a-b=1,
    // which is the order the signature needs.
    const SignedCase cases[] = {
        {"no token", "POST", "/oauth/request_token", {}, std::nullopt, false, "csecret", true},
        {"token with pin", "POST", "/oauth/access_token", {}, pinned, false, "csecret", true},
        {"plaintext", "POST", "/api/plain", {{"x", "1"}}, OAToken("atok", "asecret"), true, "csecret", true},
        {"a-b and a", "POST", "/api/sort", {{"a-b", "1"}, {"a", "2"}, {"a", "1"}}, OAToken("atok", "asecret"), false, "csecret", true},
        {"reserved characters", "POST", "/api/reserved",
         {{"status", "it's a&b=c+d#e!*()[]/?:@ caf\xc3\xa9 100%"}, {"k&=", "v"}}, OAToken("atok", "asecret"), false, "csecret", true},
        {"GET query", "GET", "/api/list", {{"page", "2"}, {"q", "a b/c"}}, OAToken("atok", "asecret"), false, "csecret", true},
        {"DELETE query", "DELETE", "/api/item", {{"id", "7"}}, OAToken("atok", "asecret"), false, "csecret", true},
        {"wrong secret", "POST", "/api/wrong", {}, OAToken("atok", "asecret"), false, "not it", false},
        {"wrong plaintext", "POST", "/api/wrong", {}, OAToken("atok", "nope"), true, "csecret", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No nonce or timestamp is passed, unlike in fixedRequest, so these requests carry fresh
        // ones as a real call does.
        auto request = std::make_shared<OAMutableURLRequest>(
            url(peer.url(c.path)), OAConsumer("ckey", c.consumerSecret), c.token, std::nullopt,
            c.plaintext ? std::shared_ptr<OASignatureProviding>(std::make_shared<OAPlaintextSignatureProvider>()) : nullptr);
        request->setHTTPMethod(c.method);
        request->setParameters(c.parameters);
        OADataFetcher fetcher;
        std::optional<OAServiceTicket> finished;
        std::string body;
        // The run loop is not turned before finished is read, so the test counts on one of the
        // callbacks having run by the time this returns. Both capture locals of this round by
        // reference.
        fetcher.fetchDataWithRequest(
            request,
            [&](const OAServiceTicket& t, const foundation::Data& d) {
                finished = t;
                body = foundation::stringFromData(d);
            },
            [&](const OAServiceTicket&, const foundation::Error& e) { ADD_FAILURE() << e.description(); });
        ASSERT_TRUE(finished); // a 401 also reaches the finish callback
        EXPECT_EQ(finished->didSucceed, c.accepted);
        ASSERT_TRUE(finished->response);
        EXPECT_EQ(finished->response->statusCode(), c.accepted ? 200 : 401);
        // One record is read for each request sent. Leaving one unread would shift the later
        // cases, which would then be compared with the request before theirs.
        auto seen = peer.nextExchange();
        EXPECT_EQ(seen.verified, c.accepted) << seen.line;
        EXPECT_EQ(seen.method, c.method);
        if (c.token && c.token->hasPin()) {
            EXPECT_EQ(seen.verifier, *c.token->pin());
        }
    }
}

TEST(OAuthFetcher, TransportFailureReachesTheFailCallback) {
    // Nothing is expected to listen on port 1, so the connection itself fails and there is no HTTP
    // status. That is the difference from a 401, which is an answer and goes to the finish
    // callback.
    auto request = fixedRequest("http://127.0.0.1:1/none");
    OADataFetcher fetcher;
    std::optional<foundation::Error> error;
    bool finished = false;
    fetcher.fetchDataWithRequest(
        request, [&](const OAServiceTicket&, const foundation::Data&) { finished = true; },
        [&](const OAServiceTicket& t, const foundation::Error& e) {
            EXPECT_FALSE(t.didSucceed);
            error = e;
        });
    // Just one of the two callbacks may run; a caller that cleans up in both would otherwise do it
    // twice.
    EXPECT_FALSE(finished);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, network::kURLErrorDomain);
    EXPECT_TRUE(request->valueForHTTPHeaderField("Authorization")); // signed by the fetcher
}
