#include "tests/net/http_support.h"

#include "platform/network/HTTPAuthentication.h"
#include "platform/network/NTLM.h"
#include "platform/network/URLCredentialStorage.h"
#include "platform/security/Keychain.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "src/net/AuthenticationDialog.h"
#include "src/net/NetworkQueue.h"
#include "tests/support/ExternalPeer.h"

using namespace quillan;
using namespace quillan::net;
using namespace quillan::net::testing;
using quillan::test::HTTPServerReply;
using quillan::test::HTTPServerRequest;
using quillan::test::LoopbackHTTPServer;

namespace {

// Sets only the four fields the cookie test varies; the other fields of the cookie keep their
// defaults.
network::HTTPCookie cookie(std::string name, std::string value, std::string domain, std::string path) {
    network::HTTPCookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    c.domain = std::move(domain);
    c.path = std::move(path);
    return c;
}

// Builds the whole header value, so a server handler can compare it in one step: user and pass
// give "Basic dXNlcjpwYXNz", the base64 form of "user:pass".
std::string basic(const std::string& user, const std::string& pass) {
    return "Basic " + network::base64Encode(user + ":" + pass);
}

// The CHALLENGE message of the published NTLM example, as a server sends it.
const char* kExampleChallengeToken =
    "TlRMTVNTUAACAAAADAAMADgAAAAzgoriASNFZ4mrze8AAAAAAAAAACQAJABEAAAABgBwFwAAAA9TAGUAcgB2AGUAcgACAAwARABvAG0AYQBp"
    "AG4AAQAMAFMAZQByAHYAZQByAAAAAAA=";

// The status chooses the header as well as the reason phrase, because a client looks for a proxy's
// challenge in Proxy-Authenticate and for a server's in WWW-Authenticate. A status other than 407
// gets the server form.
HTTPServerReply challenge(const std::string& value, int status = 401) {
    auto reply = HTTPServerReply::status_(status, status == 407 ? "Proxy Authentication Required" : "Unauthorized",
                                          "denied");
    return reply.with(status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate", value);
}

// A server that wants Basic credentials user/pass in realm "staff".
HTTPServerReply basicServer(const HTTPServerRequest& r) {
    // Echoing the target lets a test tell which request a body belongs to: /two yields "secret
    // /two".
    if (r.header("Authorization") == basic("user", "pass")) return HTTPServerReply::ok("secret " + r.target);
    return challenge("Basic realm=\"staff\"");
}

// A server that checks Digest answers (qop=auth, MD5) for user/pass in realm "vault".
HTTPServerReply digestServer(const HTTPServerRequest& r) {
    // A Digest answer has the same shape as a challenge, a scheme followed by name=value pairs, so
    // the challenge parser can read it too.
    std::string field = r.header("Authorization");
    auto parsed = network::HTTPAuthentication::parseChallenges(field);
    if (parsed.size() == 1 && parsed[0].scheme == "Digest") {
        const auto& c = parsed[0];
        // A parameter the client left out becomes an empty string, so an incomplete answer ends in
        // a failed comparison and a fresh challenge.
        auto p = [&](const char* name) { return c.param(name).value_or(""); };
        // The realm and the password are the server's own, so the hash matches only if the client
        // used "vault" and "pass" as well.
        std::string ha1 = network::hexDigest("MD5", p("username") + ":vault:pass");
        // The method and the uri enter the second hash, which ties an answer to one kind of
        // request for one target.
        std::string ha2 = network::hexDigest("MD5", r.method + ":" + p("uri"));
        std::string expected = network::hexDigest(
            "MD5", ha1 + ":" + p("nonce") + ":" + p("nc") + ":" + p("cnonce") + ":" + p("qop") + ":" + ha2);
        // The uri must equal the full target, query included, and nonce and opaque must come back
        // unchanged. The body repeats the client's nc, which lets a test see how far the client
        // has counted.
        if (p("uri") == r.target && p("nonce") == "n0nce" && p("opaque") == "op" && p("response") == expected)
            return HTTPServerReply::ok("digest ok " + p("nc"));
    }
    // The nonce is the same in each challenge, so a client that keeps it can answer later requests
    // with nc 00000002 and upwards.
    return challenge("Digest realm=\"vault\", nonce=\"n0nce\", qop=\"auth\", opaque=\"op\", algorithm=MD5");
}

// Gives each test empty credential stores and a keychain of its own, and supplies run() for the
// usual case of one request and one delegate.
class AuthenticationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An in-memory keychain stands in for the shared one, so what the tests save does not end
        // up in the user's keychain.
        security::Keychain::setShared(security::Keychain::inMemory());
        network::URLCredentialStorage::sharedCredentialStorage().removeAllSessionCredentials();
        HTTPRequest::clearSession();
        // Proxy credentials are taken out one at a time from the front. The loop ends only because
        // each removal shrinks the store, so a removal that failed to match its entry would hang
        // here.
        while (!HTTPRequest::sessionProxyCredentialsStore().empty())
            HTTPRequest::removeProxyAuthenticationCredentialsFromSessionStore(
                HTTPRequest::sessionProxyCredentialsStore().front()->credentials);
    }
    void TearDown() override {
        // Nobody may be left waiting for a dialog in the next test.
        while (auto left = AuthenticationDialog::sharedDialog()) left->cancelAuthenticationFromDialog(nullptr);
        HTTPRequest::clearSession();
        // Drops the in-memory keychain installed by SetUp, so that its contents do not outlive the
        // test.
        security::Keychain::setShared(nullptr);
    }

    // Runs the request on the network thread and waits for its end.
    static void run(const HTTPRequestPtr& r, const std::shared_ptr<RecordingDelegate>& d) {
        // The delegate must be in place before the start, since waitFor watches it for the end of
        // the request.
        r->setDelegate(d);
        r->setTimeOutSeconds(20);
        r->startAsynchronous();
        // A fatal assertion in a helper leaves only the helper. The calling test goes on after a
        // timeout, so callers still check the delegate's counts or errors themselves.
        ASSERT_TRUE(waitFor(*d));
    }
};

// A delegate that supplies credentials when asked (or, with `answer` off, never answers).
class CredentialsDelegate : public RecordingDelegate {
public:
    // Both questions are answered with true so that the request turns to this delegate for
    // credentials; the plain RecordingDelegate is used where nobody should supply any.
    bool respondsToAuthenticationNeeded() const override { return true; }
    bool respondsToProxyAuthenticationNeeded() const override { return true; }
    void authenticationNeededForRequest(const HTTPRequestPtr& r) override {
        // Counted before the check of answer, so a test can wait for the question even when no
        // answer will follow.
        ++asked;
        if (!answer) return;
        // The credentials have to be on the request before the retry is called, because the retry
        // takes them from there.
        r->setUsername(user);
        r->setPassword(pass);
        r->retryUsingSuppliedCredentials();
    }
    // Works like the server variant but ignores the answer switch, so a proxy question always gets
    // a reply.
    void proxyAuthenticationNeededForRequest(const HTTPRequestPtr& r) override {
        ++proxyAsked;
        r->setProxyUsername(user);
        r->setProxyPassword(pass);
        r->retryUsingSuppliedCredentials();
    }
    std::atomic<int> asked{0}, proxyAsked{0};
    bool answer = true;
    std::string user = "user", pass = "pass";
};

} // namespace

// Without a domain the first request already carries Basic and one request is enough. With "CORP"
// the first goes out bare, gets a 401, and the second carries the answer, which makes two.
TEST_F(AuthenticationTest, BasicIsSentBeforeAChallengeUnlessADomainIsSet) {
    struct Case {
        std::string domain;
        bool sentAtOnce;
        int requests;
    } cases[] = {{"", true, 1}, {"CORP", false, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        // Removes what the previous case stored, so that an Authorization header in this case can
        // only come from this request's own credentials.
        HTTPRequest::clearSession();
        LoopbackHTTPServer server(basicServer);
        auto d = std::make_shared<RecordingDelegate>();
        auto r = HTTPRequest::requestWithURL(server.url("/a"));
        r->setUsername("user");
        r->setPassword("pass");
        r->setDomain(c.domain);
        run(r, d);
        EXPECT_EQ(d->count("finished"), 1);
        EXPECT_EQ(bodyText(*r), "secret /a");
        EXPECT_EQ(server.requestCount(), c.requests);
        // The first request received is the one that matters, since in the two-request case the
        // last one carries the header as well.
        EXPECT_EQ(server.receivedRequests().front().hasHeader("Authorization"), c.sentAtOnce);
    }
}

TEST_F(AuthenticationTest, SuccessfulBasicIsReusedOnTheSameServerWithoutAChallenge) {
    LoopbackHTTPServer server(basicServer);
    auto d1 = std::make_shared<RecordingDelegate>();
    auto r1 = HTTPRequest::requestWithURL(server.url("/one"));
    r1->setUsername("user");
    r1->setPassword("pass");
    run(r1, d1);
    ASSERT_EQ(d1->count("finished"), 1);
    ASSERT_EQ(HTTPRequest::sessionCredentialsStore().size(), 1u);
    EXPECT_EQ(HTTPRequest::sessionCredentialsStore()[0]->authenticationScheme, "Basic");

    auto d2 = std::make_shared<RecordingDelegate>();
    // No credentials are set here, so the session store is the only source. A total of two
    // requests, one per URL, proves that no 401 came in between.
    auto r2 = HTTPRequest::requestWithURL(server.url("/two"));
    run(r2, d2);
    EXPECT_EQ(d2->count("finished"), 1);
    EXPECT_EQ(bodyText(*r2), "secret /two");
    EXPECT_EQ(server.requestCount(), 2);
}

TEST_F(AuthenticationTest, WrongCredentialsEndWithCodeThreeAfterOneRetry) {
    LoopbackHTTPServer server(basicServer);
    auto d = std::make_shared<RecordingDelegate>();
    auto r = HTTPRequest::requestWithURL(server.url("/"));
    r->setUsername("user");
    r->setPassword("wrong");
    run(r, d);
    ASSERT_EQ(d->errors.size(), 1u);
    EXPECT_EQ(d->errors[0].code, kAuthenticationErrorType);
    EXPECT_EQ(d->errors[0].localizedDescription(), "Authentication needed");
    // The credentials go out up front, are refused, and are tried once more in answer to the
    // challenge; the second 401 ends the request. Refused credentials must not reach the session
    // store, or later requests would send them again.
    EXPECT_EQ(server.requestCount(), 2);
    EXPECT_TRUE(HTTPRequest::sessionCredentialsStore().empty());
}

TEST_F(AuthenticationTest, DigestSucceedsAndTheNextRequestAnswersWithoutAChallenge) {
    LoopbackHTTPServer server(digestServer);
    auto d = std::make_shared<RecordingDelegate>();
    // The query string is there on purpose: the server compares uri with the whole target, so a
    // client that hashed only "/d" would be refused.
    auto r = HTTPRequest::requestWithURL(server.url("/d?x=1"));
    r->setUsername("user");
    r->setPassword("pass");
    run(r, d);
    ASSERT_EQ(d->count("finished"), 1) << (d->errors.empty() ? "" : d->errors[0].localizedDescription());
    EXPECT_EQ(bodyText(*r), "digest ok 00000001");
    EXPECT_EQ(r->authenticationScheme(), "Digest");
    EXPECT_EQ(r->authenticationRealm(), "vault");

    auto d2 = std::make_shared<RecordingDelegate>();
    auto r2 = HTTPRequest::requestWithURL(server.url("/other"));
    run(r2, d2);
    // The count of 2 shows that the second request reused the stored nonce and raised the counter.
    // Starting anew would have given 00000001.
    EXPECT_EQ(bodyText(*r2), "digest ok 00000002");
    // The first request's pre-emptive Basic, its Digest answer, then one request for the second.
    EXPECT_EQ(server.requestCount(), 3);
}

// Follows the handshake by its three requests: a bare one, one with the negotiate message, and one
// with the answer to the CHALLENGE. The server then sends a CHALLENGE again instead of accepting,
// and the client must give up rather than go round in a loop.
TEST_F(AuthenticationTest, NTLMIsAnsweredTwiceThenFailsWithCodeThree) {
    // A server that answers every NTLM message with a CHALLENGE (the published example's).
    LoopbackHTTPServer server([](const HTTPServerRequest& r) {
        return challenge(r.hasHeader("Authorization") ? std::string("NTLM ") + kExampleChallengeToken : "NTLM");
    });
    auto d = std::make_shared<RecordingDelegate>();
    auto r = HTTPRequest::requestWithURL(server.url("/"));
    r->setUsername("user");
    r->setPassword("pass");
    r->setDomain("CORP");
    run(r, d);
    ASSERT_EQ(d->errors.size(), 1u);
    EXPECT_EQ(d->errors[0].code, kAuthenticationErrorType);
    auto seen = server.receivedRequests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen[0].hasHeader("Authorization"));
    // Skips the five characters of "NTLM " to reach the base64 token.
    auto negotiate = network::base64Decode(seen[1].header("Authorization").substr(5));
    auto answer = network::base64Decode(seen[2].header("Authorization").substr(5));
    ASSERT_TRUE(negotiate && answer);
    EXPECT_EQ(*negotiate, network::ntlm::negotiateMessage());
    // The length is given because the text contains NUL bytes, at which a plain literal would
    // stop. The twelve bytes are the eight of the signature, with its closing NUL, and message
    // type 3 as a little-endian 32-bit number.
    EXPECT_EQ(answer->substr(0, 12), std::string("NTLMSSP\0\3\0\0\0", 12));
    // Domain and user travel as UTF-16LE in the answer, so they are searched for in that form.
    EXPECT_NE(answer->find(network::ntlm::utf16le("CORP")), std::string::npos);
    EXPECT_NE(answer->find(network::ntlm::utf16le("user")), std::string::npos);
    // The password must not appear in the message in either encoding, since NTLM sends only a
    // proof derived from it.
    EXPECT_EQ(answer->find("pass"), std::string::npos);
    EXPECT_EQ(answer->find(network::ntlm::utf16le("pass")), std::string::npos);
    EXPECT_EQ(r->authenticationRetryCount(), 2);
}

// A python3-ntlm-auth server on loopback: it makes the challenge and checks the answer.
class NTLMPeer {
public:
    // Builds the command line inside the initializer: interpreter, script, the account's user,
    // password and domain, then options such as --proxy. Tests check started() before they use the
    // port.
    explicit NTLMPeer(std::vector<std::string> options = {})
        : process_([&] {
              std::vector<std::string> argv{quillan::test::python3Path(), quillan::test::supportFile("ntlm_http_peer.py"),
                                            "alice", "S3cret!", "CORP"};
              argv.insert(argv.end(), options.begin(), options.end());
              return argv;
          }()) {}
    bool started() const { return process_.started(); }
    int port() const { return process_.port(); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
    // The peer's verdict on the next AUTHENTICATE message.
    std::string verdict() { return process_.readLine(30); }

private:
    // Each call of verdict() takes one line from this process, so verdicts must be read in the
    // order in which the handshakes took place.
    quillan::test::PeerProcess process_;
};

// The wrong password differs from the right one only in the case of its first letter, while the
// same change to the user name is accepted. The peer reports the name as the client sent it, hence
// CORP\ALICE in the third verdict.
TEST_F(AuthenticationTest, NTLMAgainstAnNTLMServerOfAnotherMake) {
    const struct {
        const char* name;
        std::vector<std::string> peerOptions;
        const char* user;
        const char* password;
        const char* verdict;
    } cases[] = {
        {"right password", {}, "alice", "S3cret!", "ok CORP\\alice mic=no"},
        {"the server's time stamp asks for a MIC", {"--timestamp"}, "alice", "S3cret!", "ok CORP\\alice mic=yes"},
        {"user names are not case-sensitive", {}, "ALICE", "S3cret!", "ok CORP\\ALICE mic=no"},
        {"wrong password", {}, "alice", "s3cret!", "refused wrong NTLMv2 proof"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPRequest::clearSession();
        NTLMPeer peer(c.peerOptions);
        ASSERT_TRUE(peer.started());
        auto d = std::make_shared<RecordingDelegate>();
        auto r = HTTPRequest::requestWithURL(peer.url("/intranet"));
        r->setUsername(c.user);
        r->setPassword(c.password);
        r->setDomain("CORP");
        run(r, d);
        EXPECT_EQ(peer.verdict(), c.verdict);
        // True when the verdict starts with "ok"; this decides whether the request should have
        // finished with a welcome or failed with the authentication error.
        if (std::string(c.verdict).rfind("ok", 0) == 0) {
            ASSERT_EQ(d->count("finished"), 1);
            EXPECT_EQ(r->responseStatusCode(), 200);
            EXPECT_EQ(r->responseString(), std::string("welcome CORP\\") + c.user);
        } else {
            ASSERT_EQ(d->errors.size(), 1u);
            EXPECT_EQ(d->errors[0].code, kAuthenticationErrorType);
        }
    }
}

TEST_F(AuthenticationTest, NTLMSessionCredentialsNegotiateAgainForTheNextRequest) {
    NTLMPeer peer;
    ASSERT_TRUE(peer.started());
    for (const char* path : {"/one", "/two"}) {
        SCOPED_TRACE(path);
        auto d = std::make_shared<RecordingDelegate>();
        auto r = HTTPRequest::requestWithURL(peer.url(path));
        // Only the first request gets credentials. The second must find them in the session store
        // and run a handshake of its own, which the peer confirms with a second verdict.
        if (std::string(path) == "/one") {
            r->setUsername("alice");
            r->setPassword("S3cret!");
            r->setDomain("CORP");
        }
        run(r, d);
        EXPECT_EQ(peer.verdict(), "ok CORP\\alice mic=no");
        ASSERT_EQ(d->count("finished"), 1);
        EXPECT_EQ(r->responseString(), "welcome CORP\\alice");
    }
}

TEST_F(AuthenticationTest, NTLMProxyIsAnswered) {
    NTLMPeer proxy({"--proxy"});
    ASSERT_TRUE(proxy.started());
    auto d = std::make_shared<RecordingDelegate>();
    // The target is the proxy's own address, so nothing leaves the loopback.
    auto r = HTTPRequest::requestWithURL(proxy.url("/page"));
    // Host and port name the peer itself as the proxy, and the credentials go into the proxy
    // properties, which are separate from the username and password for the server.
    r->setProxyHost("127.0.0.1");
    r->setProxyPort(proxy.port());
    r->setProxyUsername("alice");
    r->setProxyPassword("S3cret!");
    r->setProxyDomain("CORP");
    run(r, d);
    EXPECT_EQ(proxy.verdict(), "ok CORP\\alice mic=no");
    ASSERT_EQ(d->count("finished"), 1) << (d->errors.empty() ? "" : d->errors[0].localizedDescription());
    EXPECT_EQ(r->responseString(), "welcome CORP\\alice via proxy");
    EXPECT_EQ(r->proxyAuthenticationScheme(), "NTLM");
}

TEST_F(AuthenticationTest, ClearSessionMakesTheNextRequestBeChallengedAgain) {
    LoopbackHTTPServer server(basicServer);
    auto d1 = std::make_shared<RecordingDelegate>();
    auto r1 = HTTPRequest::requestWithURL(server.url("/one"));
    r1->setUsername("user");
    r1->setPassword("pass");
    run(r1, d1);
    ASSERT_EQ(d1->count("finished"), 1);
    // Added so that the checks below have a cookie to miss; otherwise an empty cookie list would
    // prove nothing.
    HTTPRequest::addSessionCookie(cookie("s", "1", "127.0.0.1", "/"));
    HTTPRequest::clearSession();
    EXPECT_TRUE(HTTPRequest::sessionCredentialsStore().empty());
    EXPECT_TRUE(HTTPRequest::sessionCookies().empty());

    auto d2 = std::make_shared<RecordingDelegate>();
    auto r2 = HTTPRequest::requestWithURL(server.url("/two"));
    run(r2, d2);
    ASSERT_EQ(d2->errors.size(), 1u);
    EXPECT_EQ(d2->errors[0].code, kAuthenticationErrorType);
    // The plain RecordingDelegate offers no credentials, so the request ends on the 401, and the
    // missing header shows that nothing was left over from the first request.
    EXPECT_FALSE(server.lastRequest().hasHeader("Authorization"));
}

TEST_F(AuthenticationTest, DelegateSuppliesCredentials) {
    LoopbackHTTPServer server(basicServer);
    auto d = std::make_shared<CredentialsDelegate>();
    auto r = HTTPRequest::requestWithURL(server.url("/d"));
    run(r, d);
    EXPECT_EQ(d->count("finished"), 1);
    EXPECT_EQ(d->asked.load(), 1);
    // The question and the other callbacks have to arrive on the main thread, although the request
    // itself runs elsewhere.
    EXPECT_FALSE(d->offMainThread);
    EXPECT_EQ(bodyText(*r), "secret /d");
}

TEST_F(AuthenticationTest, DelegateSuppliesCredentialsToASynchronousRequest) {
    LoopbackHTTPServer server(basicServer);
    auto d = std::make_shared<CredentialsDelegate>();
    auto r = HTTPRequest::requestWithURL(server.url("/sync"));
    r->setDelegate(d);
    // Returns only when the whole exchange is over, including the delegate's answer and the retry,
    // so the checks follow without any waiting.
    r->startSynchronous();
    EXPECT_FALSE(r->error());
    EXPECT_EQ(d->asked.load(), 1);
    EXPECT_EQ(bodyText(*r), "secret /sync");
}

TEST_F(AuthenticationTest, QueueDelegateIsAskedForARequestWithoutADelegate) {
    LoopbackHTTPServer server(basicServer);
    auto d = std::make_shared<CredentialsDelegate>();
    auto queue = NetworkQueue::queue();
    queue->setDelegate(d);
    // The queue has to be told which method reports a finished request. The request has no
    // delegate of its own, so waitFor depends on the queue's delegate hearing of the end.
    queue->setRequestDidFinishSelector(HTTPRequest::selector(&RecordingDelegate::requestFinished));
    auto r = HTTPRequest::requestWithURL(server.url("/q"));
    queue->addOperation(r);
    queue->go();
    ASSERT_TRUE(waitFor(*d));
    EXPECT_EQ(d->asked.load(), 1);
    EXPECT_EQ(bodyText(*r), "secret /q");
}

// Three requests meet a 401 at about the same time, yet the delegate may be asked only once: its
// one answer has to serve the other two as well.
TEST_F(AuthenticationTest, ThreeChallengedRequestsAskOneDelegateOnce) {
    LoopbackHTTPServer server([](const HTTPServerRequest& r) {
        auto reply = basicServer(r);
        reply.delay = 0.05; // let all three be under way before the first is answered
        return reply;
    });
    auto d = std::make_shared<CredentialsDelegate>();
    std::vector<HTTPRequestPtr> requests;
    for (int i = 0; i < 3; ++i) {
        auto r = HTTPRequest::requestWithURL(server.url("/" + std::to_string(i)));
        r->setDelegate(d);
        requests.push_back(r);
        r->startAsynchronous();
    }
    // Failures count as ends too, so a request that fails shows up in the next check and not as a
    // timeout.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return d->count("finished") + d->count("failed") == 3; },
                                                     20));
    EXPECT_EQ(d->count("finished"), 3);
    EXPECT_EQ(d->asked.load(), 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bodyText(*requests[i]), "secret /" + std::to_string(i));
}

TEST_F(AuthenticationTest, CancelEndsARequestWhoseDelegateNeverAnswers) {
    LoopbackHTTPServer server(basicServer);
    auto d = std::make_shared<CredentialsDelegate>();
    d->answer = false;
    auto r = HTTPRequest::requestWithURL(server.url("/"));
    r->setDelegate(d);
    r->startAsynchronous();
    // Cancelling before the question was asked would test a different path, so the main run loop
    // turns until the delegate has been called.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return d->asked.load() == 1; }, 20));
    EXPECT_TRUE(r->isWaitingForCredentials());
    r->cancel();
    ASSERT_TRUE(waitFor(*d));
    ASSERT_EQ(d->errors.size(), 1u);
    EXPECT_EQ(d->errors[0].code, kRequestCancelledErrorType);
    EXPECT_FALSE(r->isWaitingForCredentials());
    // A late answer changes nothing.
    r->retryUsingSuppliedCredentials();
    // The condition is never true, so this just lets the main loop run for 0.2 seconds, long
    // enough for a stray callback to arrive and spoil the counts below.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.2);
    EXPECT_EQ(d->count("failed"), 1);
    EXPECT_EQ(d->count("finished"), 0);
    // Only the challenged request reached the server; the late retry sent nothing.
    EXPECT_EQ(server.requestCount(), 1);
}

// Schemes that a user name and password cannot satisfy end with the authentication error. A 401
// that carries no challenge at all gets a different code, the one for an internal error while
// applying credentials.
TEST_F(AuthenticationTest, ChallengesNoPasswordCanAnswerEndWithCodeThree) {
    struct Case {
        std::string field;
        int code;
    } cases[] = {{"Negotiate", kAuthenticationErrorType},
                 {"Bearer realm=\"api\"", kAuthenticationErrorType},
                 {"", kInternalErrorWhileApplyingCredentialsType}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        LoopbackHTTPServer server([&](const HTTPServerRequest&) {
            if (c.field.empty()) return HTTPServerReply::status_(401, "Unauthorized");
            return challenge(c.field);
        });
        auto d = std::make_shared<CredentialsDelegate>();
        auto r = HTTPRequest::requestWithURL(server.url("/"));
        run(r, d);
        ASSERT_EQ(d->errors.size(), 1u);
        EXPECT_EQ(d->errors[0].code, c.code);
        // The delegate is able to supply credentials, but asking for them would be pointless here,
        // so it must not be called.
        EXPECT_EQ(d->asked.load(), 0);
    }
}

TEST_F(AuthenticationTest, ProxyChallengeIsAnswered) {
    struct Case {
        bool ownCredentials;
        int asked;
    } cases[] = {{true, 0}, {false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ownCredentials);
        // Called again by hand because the first case leaves an entry in the proxy store, and the
        // check below expects exactly one.
        SetUp();
        LoopbackHTTPServer proxy([](const HTTPServerRequest& r) {
            if (r.header("Proxy-Authorization") == basic("user", "pass")) return HTTPServerReply::ok("via proxy");
            return challenge("Basic realm=\"gate\"", 407);
        });
        auto d = std::make_shared<CredentialsDelegate>();
        // The target is the proxy's own address, so nothing leaves the loopback.
        auto r = HTTPRequest::requestWithURL(proxy.url("/p"));
        r->setProxyHost("127.0.0.1");
        r->setProxyPort(proxy.port());
        if (c.ownCredentials) {
            r->setProxyUsername("user");
            r->setProxyPassword("pass");
        }
        run(r, d);
        EXPECT_EQ(d->count("finished"), 1);
        EXPECT_EQ(bodyText(*r), "via proxy");
        EXPECT_EQ(d->proxyAsked.load(), c.asked);
        EXPECT_EQ(r->proxyAuthenticationScheme(), "Basic");
        EXPECT_EQ(r->proxyAuthenticationRealm(), "gate");
        // Two requests in both cases: even credentials set on the request are held back until the
        // proxy sends its 407, unlike Basic credentials for a server.
        EXPECT_EQ(proxy.requestCount(), 2);
        ASSERT_EQ(HTTPRequest::sessionProxyCredentialsStore().size(), 1u);

        // The next request through that proxy answers at once.
        auto d2 = std::make_shared<RecordingDelegate>();
        auto r2 = HTTPRequest::requestWithURL(proxy.url("/q"));
        r2->setProxyHost("127.0.0.1");
        r2->setProxyPort(proxy.port());
        run(r2, d2);
        EXPECT_EQ(d2->count("finished"), 1);
        // Going from two to three means that the stored proxy credentials went out with the first
        // attempt and no further 407 was needed.
        EXPECT_EQ(proxy.requestCount(), 3);
    }
}

TEST_F(AuthenticationTest, KeychainPersistenceSavesAndFindsCredentials) {
    LoopbackHTTPServer server(basicServer);
    auto d = std::make_shared<RecordingDelegate>();
    auto r = HTTPRequest::requestWithURL(server.url("/first"));
    r->setUsername("user");
    r->setPassword("pass");
    // Forces a 401 first. The challenge brings the realm "staff", which is part of the key used
    // for the lookup below.
    r->setShouldPresentCredentialsBeforeChallenge(false);
    r->setUseKeychainPersistence(true);
    run(r, d);
    ASSERT_EQ(d->count("finished"), 1);
    auto saved = HTTPRequest::savedCredentialsForHost("127.0.0.1", server.port(), "http", "staff");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->user, "user");
    EXPECT_EQ(saved->persistence, network::URLCredentialPersistence::Permanent);

    // Empties the session store, so that the second request can succeed only with what the
    // keychain holds.
    HTTPRequest::clearSession();
    auto d2 = std::make_shared<RecordingDelegate>();
    auto r2 = HTTPRequest::requestWithURL(server.url("/second"));
    r2->setUseKeychainPersistence(true);
    run(r2, d2);
    EXPECT_EQ(d2->count("finished"), 1);

    // Host, port, scheme and realm together select the entry, so the removal has to name the same
    // four values as the lookup.
    HTTPRequest::removeCredentialsForHost("127.0.0.1", server.port(), "http", "staff");
    EXPECT_FALSE(HTTPRequest::savedCredentialsForHost("127.0.0.1", server.port(), "http", "staff"));
}

// Name, domain and path together identify a cookie. Only the first case matches "old" in all three
// and replaces it, leaving one cookie; a difference in any one of them leaves two, with "old"
// still in front.
TEST_F(AuthenticationTest, SessionCookieWithTheSameIdentityIsReplaced) {
    struct Case {
        network::HTTPCookie second;
        std::size_t count;
        std::string firstValue;
    } cases[] = {
        {cookie("id", "new", "example.org", "/"), 1, "new"},
        {cookie("id", "new", "example.org", "/other"), 2, "old"},
        {cookie("id", "new", "other.org", "/"), 2, "old"},
        {cookie("id2", "new", "example.org", "/"), 2, "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second.domain + c.second.path + c.second.name);
        // Starts each case from an empty list, since the expected counts include the "old" cookie
        // added next.
        HTTPRequest::setSessionCookies({});
        HTTPRequest::addSessionCookie(cookie("id", "old", "example.org", "/"));
        HTTPRequest::addSessionCookie(c.second);
        auto cookies = HTTPRequest::sessionCookies();
        ASSERT_EQ(cookies.size(), c.count);
        EXPECT_EQ(cookies[0].value, c.firstValue);
    }
}

TEST_F(AuthenticationTest, CredentialsTypedIntoTheDialogRetryEveryWaitingRequest) {
    // The dialog needs a window on screen, so one is set up before any request can ask for it.
    auto window = std::make_shared<ui::Window>(ui::Screen::mainScreen().bounds());
    window->makeKeyAndVisible();
    LoopbackHTTPServer server(basicServer);
    auto d = std::make_shared<RecordingDelegate>();
    std::vector<HTTPRequestPtr> requests;
    auto start = [&](const char* path) {
        auto r = HTTPRequest::requestWithURL(server.url(path));
        r->setShouldPresentAuthenticationDialog(true);
        r->setDelegate(d);
        r->startAsynchronous();
        requests.push_back(r);
    };
    // The second request starts once the first waits for its dialog: it takes the connection the
    // first left idle, and both come back to that connection when the credentials are typed.
    start("/x");
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([] { return AuthenticationDialog::sharedDialog() != nullptr; }, 20));
    start("/y");
    // The first request already has its dialog, so the single entry in this list is the second
    // one, waiting its turn.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil(
        [&] { return AuthenticationDialog::requestsNeedingAuthentication().size() == 1; }, 20));
    ASSERT_EQ(requests[1]->connectionID(), requests[0]->connectionID());
    auto dialog = AuthenticationDialog::sharedDialog();
    dialog->usernameField()->typeText("user");
    dialog->passwordField()->typeText("pass");
    // Credentials are typed once, for the dialog of the first request, and both requests must
    // finish with them; no second dialog may remain.
    dialog->loginWithCredentialsFromDialog(nullptr);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return d->count("finished") + d->count("failed") == 2; }, 20));
    EXPECT_EQ(d->count("finished"), 2);
    EXPECT_FALSE(AuthenticationDialog::sharedDialog());
    EXPECT_EQ(bodyText(*requests[0]), "secret /x");
    EXPECT_EQ(bodyText(*requests[1]), "secret /y");
    // Releases the window and the shared application, so that this test's user interface does not
    // carry over into later ones.
    window.reset();
    ui::Application::sharedApplication().reset();
}
