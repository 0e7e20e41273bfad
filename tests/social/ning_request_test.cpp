// The OAuth-signed form request: escaping, the address without its query, and signatures that
// oauthlib (in the community peer) accepts, with the OAuth data in the body or in the header.
#include "tests/social/ning_fixture.h"

#include "src/social/oauth/OAOrventFormDataRequest.h"

#include <gtest/gtest.h>

namespace {

using namespace ning_test;
using quillan::foundation::URL;
using quillan::social::OAConsumer;
using quillan::social::OAOrventFormDataRequest;
using quillan::social::OAPlaintextSignatureProvider;
using quillan::social::OARequestParameter;
using quillan::social::OAToken;
namespace Encoding = quillan::social::OAURLEncodingAdditions;
namespace Base = quillan::social::OABaseAdditions;

// Also used for the address cases below, where the second field holds the address expected once
// the query is cut off.
struct EncodingCase {
    const char* text;
    const char* encoded;
};

TEST(OAURLEncoding, EscapesReservedBlankAndNonASCII) {
    const EncodingCase cases[] = {
        {"/", "%2F"},         {"?", "%3F"},          {"=", "%3D"},     {"&", "%26"},
        {" ", "%20"},         {"caf\xC3\xA9", "caf%C3%A9"},           {"%", "%25"},
        {"a-b._~Z9", "a-b._~Z9"}, {"!*'();:@+$,#[]", "%21%2A%27%28%29%3B%3A%40%2B%24%2C%23%5B%5D"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // Escaping works on UTF-8 bytes, not characters: the two bytes C3 A9 of the accented
        // letter become %C3%A9. Letters, digits and - . _ ~ pass unchanged.
        EXPECT_EQ(Encoding::URLEncodedString(c.text), c.encoded) << c.text;
        EXPECT_EQ(Encoding::URLDecodedString(c.encoded), c.text) << c.encoded;
    }
    // An escape that does not decode to UTF-8 leaves the text as it is.
    EXPECT_EQ(Encoding::URLDecodedString("a%FFb"), "a%FFb");
}

TEST(OABaseAdditions, URLStringWithoutQuery) {
    const EncodingCase cases[] = {
        {"http://h.example/p/q?x=1&y=2", "http://h.example/p/q"},
        {"http://h.example/p/q", "http://h.example/p/q"},
        {"https://h.example:8443/p?a?b", "https://h.example:8443/p"},
        {"http://h.example/p?", "http://h.example/p"},
    };
    // The first "?" starts the query, so "/p?a?b" gives "/p", and a "?" with nothing after it is
    // dropped too. The port stays.
    for (const auto& c : cases) EXPECT_EQ(Base::URLStringWithoutQuery(*URL::parse(c.text)), c.encoded) << c.text;
}

class SignedRequest : public NingTest {
protected:
    // The nonce and timestamp are fixed so that tests can compare a whole body or header with a
    // literal. The path may carry a query, as it is simply appended to the peer's base address.
    std::shared_ptr<OAOrventFormDataRequest> make(const std::string& path, std::optional<OAToken> token,
                                                  std::optional<std::string> realm = std::nullopt) {
        return std::make_shared<OAOrventFormDataRequest>(
            *URL::parse(CommunityPeer::shared().base() + path), OAConsumer(kConsumerKey, kConsumerSecret),
            std::move(token), std::move(realm), std::make_shared<OAPlaintextSignatureProvider>(), "NONCE-1",
            "1260000000");
    }
    // A timeout fails the test but returns only from this helper, so the caller's next lines still
    // run.
    void run(const std::shared_ptr<OAOrventFormDataRequest>& request) {
        request->startAsynchronous();
        ASSERT_TRUE(waitFor([&] { return request->isFinished(); }));
    }
};

TEST_F(SignedRequest, WithoutATokenTheOAuthDataEndTheBodyAndAGetGoesAsPost) {
    auto request = make("/xn/rest/harbour/1.0/Token?xn_pretty=true", std::nullopt);
    // OAuth counts the parameters of a body only under the form content type, and this request has
    // no form field of its own.
    request->addRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    // The login goes into the Authorization header as Basic credentials, while the OAuth data
    // travel in the body.
    request->setUsername(kMemberName);
    request->setPassword(kMemberPassword);
    run(request);
    Dictionary seen = CommunityPeer::shared().next();
    EXPECT_TRUE(flag(seen, "verified")) << text(seen, "exception");
    EXPECT_EQ(text(seen, "method"), "POST");
    EXPECT_EQ(text(seen, "oauth_in"), "body");
    EXPECT_EQ(text(seen, "authorization").rfind("Basic ", 0), 0u); // the member's, not OAuth
    const std::string body = text(seen, "body");
    // The blank of the consumer secret is escaped twice, the "&" after it once.
    const std::string tail = "&oauth_signature=csec%2520ret%26";
    // Without this check a body shorter than the tail would make the unsigned subtraction below
    // wrap around, and substr would throw.
    ASSERT_GE(body.size(), tail.size());
    EXPECT_EQ(body.substr(body.size() - tail.size()), tail) << body;
    EXPECT_EQ(body, "oauth_consumer_key=ckey&oauth_signature_method=PLAINTEXT&oauth_timestamp=1260000000"
                    "&oauth_nonce=NONCE-1&oauth_version=1.0" + tail);
    // signature() returns the text already escaped for the wire. The secret "csec ret" becomes
    // csec%20ret, then "&" and an empty token secret follow, and escaping the whole gives
    // csec%2520ret%26.
    EXPECT_EQ(request->signature(), "csec%2520ret%26");
    EXPECT_EQ(request->responseStatusCode(), 200);
}

TEST_F(SignedRequest, WithATokenTheHeaderCarriesTheOAuthDataInOrderAndNoRealm) {
    // The token secret is escaped by itself first, so "asecret 1&2" becomes asecret%201%262. It is
    // joined to the consumer secret by "&" and the result is escaped again, giving the
    // asecret%25201%25262 in the header below. The realm is passed in to show that the header
    // leaves it out.
    auto request = make("/xn/rest/harbour/1.0/User", OAToken("atok-1", "asecret 1&2"), std::string("Photos"));
    request->setRequestMethod("PUT");
    request->setPostValue(Value("Out & about = fine"), "statusMessage");
    run(request);
    Dictionary seen = CommunityPeer::shared().next();
    EXPECT_TRUE(flag(seen, "verified")) << text(seen, "exception");
    EXPECT_EQ(text(seen, "oauth_in"), "header");
    EXPECT_EQ(text(seen, "authorization"),
              "OAuth oauth_consumer_key=\"ckey\", oauth_token=\"atok-1\", oauth_signature_method=\"PLAINTEXT\", "
              "oauth_signature=\"csec%2520ret%26asecret%25201%25262\", oauth_timestamp=\"1260000000\", "
              "oauth_nonce=\"NONCE-1\", oauth_version=\"1.0\"");
    // The peer gives the field back decoded, so the blank, "&" and "=" inside the value did not
    // split it into several fields.
    EXPECT_EQ(text(dict(seen, "fields"), "statusMessage"), "Out & about = fine");
    EXPECT_EQ(text(seen, "body").find("oauth_"), std::string::npos);
}

// Shows that the peer really compares signatures, without which "verified" in the other tests
// would prove little. The secret here is the right one escaped once too often, so its "%" is
// escaped again and the signature no longer matches.
TEST_F(SignedRequest, AWrongSecretIsRefusedByThePeer) {
    auto request = std::make_shared<OAOrventFormDataRequest>(
        *URL::parse(CommunityPeer::shared().base() + "/xn/rest/harbour/1.0/User"), OAConsumer(kConsumerKey, "csec%20ret"),
        OAToken("atok-1", "asecret 1&2"), std::nullopt, std::make_shared<OAPlaintextSignatureProvider>());
    request->setRequestMethod("GET");
    run(request);
    EXPECT_FALSE(flag(CommunityPeer::shared().next(), "verified"));
    EXPECT_EQ(request->responseStatusCode(), 401);
}

// The expected pairs are escaped and must be listed in sorted order, since the test sorts what it
// gets before comparing.
struct SignedParametersCase {
    const char* name;
    const char* method;
    const char* path;
    bool withField;
    std::vector<std::string> expected; // the request's own parameters as signed
};

// Nothing is sent here: the test reads parameters() and the signature base string of a request
// that was never started. A query counts for GET and DELETE; for POST neither the query nor the
// fields are reported as parameters.
TEST_F(SignedRequest, AGetQueryIsSignedPostFieldsAreNot) {
    const SignedParametersCase cases[] = {
        {"get query", "GET", "/p?b=2%2F3&a=x%20y", false, {"a=x%20y", "b=2%2F3"}},
        {"delete query", "DELETE", "/p?z=1", false, {"z=1"}},
        {"post fields", "POST", "/p", true, {}},
        {"post with query", "POST", "/p?q=1", true, {}},
        {"get without query", "GET", "/p", false, {}},
    };
    for (const auto& c : cases) {
        auto request = make(c.path, OAToken("atok-1", "s"));
        request->setRequestMethod(c.method);
        // The word "field" is in both the name and the value, so the one search further down finds
        // either of them in the base string.
        if (c.withField) request->setPostValue(Value("secret field"), "field");
        const std::string base = request->signatureBaseString();
        std::vector<std::string> signedPairs;
        // No parameters at all leaves the list empty, which is what the cases with an empty
        // expectation compare with.
        if (auto given = request->parameters())
            for (const auto& p : *given) signedPairs.push_back(p.URLEncodedNameValuePair());
        // The first query has b before a, so sorting keeps the comparison independent of the order
        // in which the parameters come.
        std::sort(signedPairs.begin(), signedPairs.end());
        EXPECT_EQ(signedPairs, c.expected) << c.name;
        // The base string escapes the pairs once more: a=x%20y has to appear there as a%3Dx%2520y.
        for (const auto& pair : c.expected)
            EXPECT_NE(base.find(Encoding::URLEncodedString(pair)), std::string::npos) << c.name << ": " << base;
        EXPECT_EQ(base.find("field"), std::string::npos) << c.name;
        // The base string starts with the method and the escaped address, joined by "&". The
        // address ends at /p even when the path has a query.
        EXPECT_EQ(base.rfind(std::string(c.method) + "&" +
                                 Encoding::URLEncodedString(CommunityPeer::shared().base() + "/p") + "&",
                             0),
                  0u)
            << c.name << ": " << base;
    }
}

TEST_F(SignedRequest, SetParametersReplacesTheQueryOrExtendsTheBody) {
    auto get = make("/p?old=1", std::nullopt);
    get->setRequestMethod("GET");
    get->setParameters({OARequestParameter("a b", "c&d"), OARequestParameter("e", "")});
    // The old query is gone, not merged. The "&" inside a value is escaped so that it does not
    // separate pairs, and an empty value keeps its "=".
    EXPECT_EQ(get->url()->absoluteString(), CommunityPeer::shared().base() + "/p?a%20b=c%26d&e=");
    auto params = get->parameters();
    ASSERT_TRUE(params);
    // Reading the parameters back from the address gives the unescaped names and values again, in
    // the order they were set.
    EXPECT_EQ(*params, (std::vector<OARequestParameter>{OARequestParameter("a b", "c&d"), OARequestParameter("e", "")}));

    auto post = make("/p", std::nullopt);
    post->setRequestMethod("POST");
    post->setParameters({OARequestParameter("x", "1"), OARequestParameter("y", "2 3")});
    ASSERT_TRUE(post->postBody());
    // The blank is written as %20 in the body, not as the "+" that form encoding often uses.
    EXPECT_EQ(std::string(post->postBody()->begin(), post->postBody()->end()), "x=1&y=2%203");
    // With no token, preparing the request appends the OAuth data to the body, after the request's
    // own parameters and not in place of them.
    post->prepare();
    EXPECT_EQ(std::string(post->postBody()->begin(), post->postBody()->end()).rfind("x=1&y=2%203&oauth_consumer_key=ckey&", 0),
              0u);
}

TEST_F(SignedRequest, NonceAndTimestampAreFixedAtCreation) {
    // Neither a nonce, a timestamp nor a signature provider is given, so the request makes the
    // first two itself and falls back to HMAC-SHA1.
    auto a = std::make_shared<OAOrventFormDataRequest>(*URL::parse("http://h.example/p"), OAConsumer("k", "s"),
                                                       std::nullopt, std::nullopt, nullptr);
    auto b = std::make_shared<OAOrventFormDataRequest>(*URL::parse("http://h.example/p"), OAConsumer("k", "s"),
                                                       std::nullopt, std::nullopt, nullptr);
    EXPECT_NE(a->nonce(), b->nonce());
    EXPECT_EQ(a->nonce().size(), 36u);
    EXPECT_FALSE(a->timestamp().empty());
    EXPECT_EQ(a->signatureProvider()->name(), "HMAC-SHA1");
    // Copies taken before prepare(), so that the checks after it compare with the earlier values.
    const std::string nonce = a->nonce(), timestamp = a->timestamp();
    a->prepare();
    EXPECT_EQ(a->nonce(), nonce);
    EXPECT_EQ(a->timestamp(), timestamp);
    // The string has no oauth_signature, which cannot be part of what it signs, and no
    // oauth_token, as the request was made without one.
    EXPECT_EQ(a->oauthParameterString(), "oauth_consumer_key=k&oauth_signature_method=HMAC-SHA1&oauth_timestamp=" +
                                             timestamp + "&oauth_nonce=" + nonce + "&oauth_version=1.0");
}

} // namespace
