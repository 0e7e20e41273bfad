/*
 * Exercises the choice of an authentication scheme from a 401 or 407 response, the header fields
 * written in answer, and the storage of credentials by protection space. The authentication tests
 * follow one cycle: build an object from a challenge, apply credentials to a request, hand the
 * server's next response to responseReceived, then look at isValid or apply again.
 * responseReceived is static and is given no authentication object, so the request message is what
 * ties a response to the exchange it belongs to. Which message is passed, and in what order,
 * therefore decides the outcome. The storage test works on a process-wide storage and a shared
 * keychain, which it replaces with an in-memory one.
 */
#include "platform/network/HTTPAuthentication.h"
#include "platform/network/URLCredentialStorage.h"
#include "platform/security/Keychain.h"

#include <gtest/gtest.h>

using namespace quillan;
using namespace quillan::network;
using foundation::Dictionary;

namespace {

// Parses a real header block rather than setting fields by hand; the doubled line break at the end
// closes the block. The check is EXPECT because ASSERT needs a function that returns void, and
// callers dereference the result directly.
std::shared_ptr<HTTPMessage> challenge(int status, const std::string& field, const std::string& value) {
    auto r = HTTPMessage::responseFromHeaderBlock("HTTP/1.1 " + std::to_string(status) + " X\r\n" + field + ": " +
                                                  value + "\r\n\r\n");
    EXPECT_TRUE(r);
    return r;
}

// The domain key is left out when no domain is given, so the dictionary has no entry for it rather
// than an empty one.
Dictionary creds(const std::string& user, const std::string& pass, const std::string& domain = "") {
    Dictionary d{{kHTTPAuthenticationUsername, user}, {kHTTPAuthenticationPassword, pass}};
    if (!domain.empty()) d.set(kHTTPAuthenticationAccountDomain, domain);
    return d;
}

} // namespace

TEST(HTTPAuthentication, DigestsAndBase64) {
    EXPECT_EQ(hexDigest("MD5", ""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hexDigest("SHA-256", "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(base64Encode("user:pass"), "dXNlcjpwYXNz");
    EXPECT_EQ(base64Decode("dXNlcjpwYXNz"), "user:pass");
    // Three characters are not a whole group of four, so decoding yields no value rather than a
    // shortened string.
    EXPECT_FALSE(base64Decode("abc"));
}

// Each row gives one response and the scheme expected to be picked from it. When a field offers
// several schemes, Digest wins over Basic whichever is listed first, unless its qop leaves nothing
// this client can use. A row with created set to false stops after the creation check, so its
// remaining columns are placeholders.
TEST(HTTPAuthentication, ChallengeChoiceTable) {
    struct Case {
        int status;
        std::string field, value;
        bool created;
        std::string method;
        std::optional<std::string> realm;
        bool valid, needsDomain, needsPassword;
    } cases[] = {
        {401, "WWW-Authenticate", "Basic realm=\"Staff, only\"", true, "Basic", "Staff, only", true, false, true},
        {401, "WWW-Authenticate", "Basic realm=\"a\", Digest realm=\"b\", nonce=\"n\", qop=\"auth,auth-int\"", true,
         "Digest", "b", true, false, true},
        // Integrity protection alone is not offered by this client: Basic is the better answer.
        {401, "WWW-Authenticate", "Digest realm=\"b\", nonce=\"n\", qop=\"auth-int\", Basic realm=\"a\"", true,
         "Basic", "a", true, false, true},
        {401, "WWW-Authenticate", "NTLM", true, "NTLM", std::nullopt, true, true, true},
        {401, "WWW-Authenticate", "Negotiate", true, "Negotiate", std::nullopt, true, false, false},
        {401, "WWW-Authenticate", "Bearer realm=\"x\"", true, "Bearer", "x", false, false, false},
        {407, "Proxy-Authenticate", "Basic realm=\"proxy\"", true, "Basic", "proxy", true, false, true},
        // The field must suit the status.
        {401, "Proxy-Authenticate", "Basic realm=\"p\"", false, "", std::nullopt, false, false, false},
        {200, "WWW-Authenticate", "Basic realm=\"p\"", false, "", std::nullopt, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto auth = HTTPAuthentication::createFromResponse(*challenge(c.status, c.field, c.value));
        ASSERT_EQ(static_cast<bool>(auth), c.created);
        if (!auth) continue;
        EXPECT_EQ(auth->method(), c.method);
        EXPECT_EQ(auth->realm(), c.realm);
        std::optional<foundation::Error> reason;
        EXPECT_EQ(auth->isValid(&reason), c.valid);
        // Only the Bearer row gets here: an object is created and reports its method and realm,
        // yet it is invalid because the scheme is unsupported. The reason is read only in this
        // case, since a valid object need not set it.
        if (!c.valid) {
            EXPECT_EQ(reason->code, kHTTPAuthenticationTypeUnsupported);
        }
        EXPECT_EQ(auth->requiresAccountDomain(), c.needsDomain);
        EXPECT_EQ(auth->requiresUserNameAndPassword(), c.needsPassword);
        // Whether the object answers a proxy follows from the status, 407 for a proxy and 401 for
        // a server.
        EXPECT_EQ(auth->isProxy(), c.status == 407);
    }
}

TEST(HTTPAuthentication, BasicTurnsInvalidWhenItsMessageIsChallengedAgain) {
    auto auth = HTTPAuthentication::createFromResponse(*challenge(401, "WWW-Authenticate", "Basic realm=\"r\""));
    auto message = HTTPMessage::createRequest("GET", "http://127.0.0.1/x");
    auto other = HTTPMessage::createRequest("GET", "http://127.0.0.1/y");
    // Applying the credentials ties this message to the object, and the later responses are judged
    // by that tie.
    ASSERT_TRUE(auth->applyCredentials(message, creds("user", "pass")));
    // The token is the base64 form of user, colon and password, the same pair encoded in the first
    // test.
    EXPECT_EQ(message->headerFieldValue("Authorization"), "Basic dXNlcjpwYXNz");

    // A challenge to a message it did not touch, or a proxy's, says nothing about it.
    HTTPAuthentication::responseReceived(other, *challenge(401, "WWW-Authenticate", "Basic realm=\"r\""));
    HTTPAuthentication::responseReceived(message, *challenge(407, "Proxy-Authenticate", "Basic realm=\"p\""));
    EXPECT_TRUE(auth->isValid());

    // The message already carried the credentials, so a second 401 from the server means they were
    // refused.
    HTTPAuthentication::responseReceived(message, *challenge(401, "WWW-Authenticate", "Basic realm=\"r\""));
    std::optional<foundation::Error> reason;
    EXPECT_FALSE(auth->isValid(&reason));
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->domain, kHTTPStreamErrorDomain);
    EXPECT_EQ(reason->code, kHTTPAuthenticationBadPassword);
    // An invalid object does not recover: even the same credentials are turned away, and a caller
    // needs a new object from a new challenge.
    EXPECT_FALSE(auth->applyCredentials(message, creds("user", "pass")));
}

TEST(HTTPAuthentication, DigestStaleNonceContinuesAndLineBreaksAreRefused) {
    auto auth = HTTPAuthentication::createFromResponse(
        *challenge(401, "WWW-Authenticate", "Digest realm=\"r\", nonce=\"one\", qop=\"auth\", opaque=\"o\""));
    auto message = HTTPMessage::createRequest("GET", "http://127.0.0.1/p?q=1");
    // A line break inside the name would end the header field and begin another, so nothing is
    // applied. The refusal does not spoil the object, as the next call succeeds.
    EXPECT_FALSE(auth->applyCredentials(message, creds("us\r\nX-Injected: 1", "pass")));
    ASSERT_TRUE(auth->applyCredentials(message, creds("us\"er", "pass")));
    auto field = *message->headerFieldValue("Authorization");
    // The quote in the name is escaped with a backslash, otherwise it would close the quoted
    // username early.
    EXPECT_NE(field.find("username=\"us\\\"er\""), std::string::npos) << field;
    // The digest names the path with its query, not the absolute URL the message was created with.
    EXPECT_NE(field.find("uri=\"/p?q=1\""), std::string::npos) << field;
    // The nonce count is eight hex digits and starts at 1 for a new nonce; the refused attempt
    // above did not use one up.
    EXPECT_NE(field.find("nc=00000001"), std::string::npos) << field;
    EXPECT_NE(field.find("opaque=\"o\""), std::string::npos) << field;

    HTTPAuthentication::responseReceived(
        message, *challenge(401, "WWW-Authenticate", "Digest realm=\"r\", nonce=\"two\", qop=\"auth\", stale=true"));
    // stale=true says that the nonce has expired, not that the password is wrong, so the object
    // stays valid and the next answer must use the new nonce.
    ASSERT_TRUE(auth->isValid());
    ASSERT_TRUE(auth->applyCredentials(message, creds("user", "pass")));
    EXPECT_NE(message->headerFieldValue("Authorization")->find("nonce=\"two\""), std::string::npos);
    // The same kind of challenge without the stale flag counts as a refusal of the credentials,
    // even though it brings a new nonce.
    HTTPAuthentication::responseReceived(message,
                                         *challenge(401, "WWW-Authenticate", "Digest realm=\"r\", nonce=\"three\""));
    EXPECT_FALSE(auth->isValid());

    // Every nonce called stale: the exchange is given up after a few renewals.
    auto endless = HTTPAuthentication::createFromResponse(
        *challenge(401, "WWW-Authenticate", "Digest realm=\"r\", nonce=\"a\", qop=\"auth\""));
    int answered = 0;
    // Each pass answers and is then told that its nonce is stale. The limit of 10 only keeps the
    // loop finite should the object never give up.
    while (endless->applyCredentials(message, creds("user", "pass")) && answered < 10) {
        ++answered;
        HTTPAuthentication::responseReceived(
            message, *challenge(401, "WWW-Authenticate", "Digest realm=\"r\", nonce=\"b\", qop=\"auth\", stale=true"));
    }
    // Four answers are the first one plus three renewals; after the fourth stale reply
    // applyCredentials returns false and the loop ends.
    EXPECT_EQ(answered, 4);
}

// Credentials are looked up by protection space, and their persistence decides where they are
// kept: nowhere, in memory for the session, or in the keychain. The in-memory keychain keeps the
// test away from the user's own, and the session store is emptied first because it is shared
// across the process.
TEST(URLCredentialStorage, SessionAndPermanentCredentials) {
    security::Keychain::setShared(security::Keychain::inMemory());
    auto& storage = URLCredentialStorage::sharedCredentialStorage();
    storage.removeAllSessionCredentials();
    auto space = URLProtectionSpace::server("Example.org", 443, "https", std::string("realm"));
    auto otherRealm = URLProtectionSpace::server("example.org", 443, "https", std::nullopt);
    auto proxy = URLProtectionSpace::proxy("example.org", 443, kURLProtectionSpaceHTTPProxy, std::string("realm"));

    storage.setDefaultCredential(URLCredential::credentialWithUser("a", "x", URLCredentialPersistence::None), space);
    // With persistence None, setting a default credential leaves nothing to look up afterwards.
    EXPECT_FALSE(storage.defaultCredentialForProtectionSpace(space));

    storage.setDefaultCredential(URLCredential::credentialWithUser("a", "x", URLCredentialPersistence::ForSession),
                                 space);
    // The lookup uses a separately built space with a lower-case host, while the credential was
    // saved under "Example.org", so spaces match by value and the case of the host does not
    // matter.
    EXPECT_EQ(storage.defaultCredentialForProtectionSpace(
                  URLProtectionSpace::server("example.org", 443, "https", std::string("realm")))
                  ->password,
              "x");
    // Host, port and scheme agree here but the realm is missing, which is enough to make it a
    // different space. The proxy space below differs from the saved one in the same way by its
    // kind.
    EXPECT_FALSE(storage.defaultCredentialForProtectionSpace(otherRealm));
    EXPECT_FALSE(storage.defaultCredentialForProtectionSpace(proxy));
    EXPECT_EQ(security::Keychain::shared()->itemCount(), 0u);

    // Permanent credentials live in the keychain and outlast the session's memory.
    storage.setDefaultCredential(URLCredential::credentialWithUser("b", "y", URLCredentialPersistence::Permanent),
                                 proxy);
    // The check asks for more than zero because the number of items one credential takes is not
    // part of what is tested.
    EXPECT_GT(security::Keychain::shared()->itemCount(), 0u);
    storage.removeAllSessionCredentials();
    // Clearing the session drops the first credential, while the permanent one is still found
    // below through the keychain.
    EXPECT_FALSE(storage.defaultCredentialForProtectionSpace(space));
    auto saved = storage.defaultCredentialForProtectionSpace(proxy);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->user, "b");
    EXPECT_EQ(saved->password, "y");
    EXPECT_EQ(storage.credentialsForProtectionSpace(proxy).size(), 1u);
    storage.removeCredential(*saved, proxy);
    EXPECT_FALSE(storage.defaultCredentialForProtectionSpace(proxy));
    // Removing the credential must take out everything saved for it, so the count returns to zero.
    EXPECT_EQ(security::Keychain::shared()->itemCount(), 0u);
    security::Keychain::setShared(nullptr);
}

namespace {
// The CHALLENGE message of the published NTLM example, as a server sends it.
const char* kExampleChallengeToken =
    "TlRMTVNTUAACAAAADAAMADgAAAAzgoriASNFZ4mrze8AAAAAAAAAACQAJABEAAAABgBwFwAAAA9TAGUAcgB2AGUAcgACAAwARABvAG0AYQBp"
    "AG4AAQAMAFMAZQByAHYAZQByAAAAAAA=";

// Returns the raw bytes of the NTLM message in the given field, with the five characters of the
// scheme prefix cut off. A token that is not base64 gives an empty string.
std::string ntlmMessage(const HTTPMessage& request, const char* field = "Authorization") {
    std::string value = request.headerFieldValue(field).value_or("");
    EXPECT_EQ(value.rfind("NTLM ", 0), 0u) << value;
    return base64Decode(value.substr(5)).value_or("");
}
} // namespace

TEST(HTTPAuthentication, NTLMNegotiatesThenAnswersTheChallengeOnTheSameMessageOnce) {
    auto auth = HTTPAuthentication::createFromResponse(*challenge(401, "WWW-Authenticate", "NTLM"));
    ASSERT_TRUE(auth);
    auto message = HTTPMessage::createRequest("GET", "http://127.0.0.1/x");
    ASSERT_TRUE(auth->applyCredentials(message, creds("User", "Password", "Domain")));
    // An NTLM message starts with an eight-byte signature followed by its type as a four-byte
    // little-endian number, so offset 8 tells which step was sent: 1 to negotiate, 3 to
    // authenticate. The explicit length of 4 is needed because the literal contains zero bytes, at
    // which the string would otherwise end.
    EXPECT_EQ(ntlmMessage(*message).substr(8, 4), std::string("\1\0\0\0", 4)); // NEGOTIATE

    // The server's CHALLENGE to another message continues nothing.
    auto other = HTTPMessage::createRequest("GET", "http://127.0.0.1/y");
    HTTPAuthentication::responseReceived(
        other, *challenge(401, "WWW-Authenticate", std::string("NTLM ") + kExampleChallengeToken));
    HTTPAuthentication::responseReceived(
        message, *challenge(401, "WWW-Authenticate", std::string("NTLM ") + kExampleChallengeToken));
    ASSERT_TRUE(auth->isValid());
    // The same call that sent type 1 now sends type 3, because the challenge received for this
    // message has moved the exchange on.
    ASSERT_TRUE(auth->applyCredentials(message, creds("User", "Password", "Domain")));
    const std::string authenticate = ntlmMessage(*message);
    EXPECT_EQ(authenticate.substr(8, 4), std::string("\3\0\0\0", 4));
    EXPECT_EQ(authenticate.find("Password"), std::string::npos);

    // After the AUTHENTICATE message any challenge, even another CHALLENGE, is a refusal.
    HTTPAuthentication::responseReceived(
        message, *challenge(401, "WWW-Authenticate", std::string("NTLM ") + kExampleChallengeToken));
    std::optional<foundation::Error> reason;
    // The challenge text is the same one that was accepted before; only the stage of the exchange
    // makes it a refusal now.
    EXPECT_FALSE(auth->isValid(&reason));
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->code, kHTTPAuthenticationBadPassword);
}

// Covers where an NTLM exchange starts: with a token in the first response the negotiate step is
// skipped, and a different message begins again at type 1. The 407 status also moves the answer to
// the Proxy-Authorization field.
TEST(HTTPAuthentication, NTLMStartsAfreshOnANewMessageAndRefusesABadChallenge) {
    // A challenge that came with the first response answers the first message.
    auto auth = HTTPAuthentication::createFromResponse(
        *challenge(407, "Proxy-Authenticate", std::string("NTLM ") + kExampleChallengeToken));
    auto first = HTTPMessage::createRequest("GET", "http://127.0.0.1/x");
    ASSERT_TRUE(auth->applyCredentials(first, creds("User", "Password", "Domain")));
    EXPECT_EQ(ntlmMessage(*first, "Proxy-Authorization").substr(8, 4), std::string("\3\0\0\0", 4));
    // A later message (a new request sent with the stored credentials) negotiates again.
    auto later = HTTPMessage::createRequest("GET", "http://127.0.0.1/y");
    ASSERT_TRUE(auth->applyCredentials(later, creds("User", "Password", "Domain")));
    EXPECT_EQ(ntlmMessage(*later, "Proxy-Authorization").substr(8, 4), std::string("\1\0\0\0", 4));

    // A token that is not a CHALLENGE message cannot be answered.
    auto garbled = HTTPAuthentication::createFromResponse(*challenge(401, "WWW-Authenticate", "NTLM c2VydmVy"));
    auto message = HTTPMessage::createRequest("GET", "http://127.0.0.1/x");
    EXPECT_FALSE(garbled->applyCredentials(message, creds("User", "Password", "Domain")));
    // A failed call leaves the message without the field, so no half-built answer can be sent.
    EXPECT_FALSE(message->headerFieldValue("Authorization"));
}
