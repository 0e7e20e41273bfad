// URL connections against the loopback server: delegate events and their order, redirects,
// challenges, the response cache, time-outs on the virtual clock, size limits, certificates,
// synchronous loads.
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/network/HTTPCookie.h"
#include "platform/network/HTTPReadStream.h"
#include "platform/network/URLConnection.h"
#include "tests/support/LoopbackHTTPServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

using namespace quillan;
using namespace quillan::network;
using foundation::Clock;
using foundation::Data;
using foundation::RunLoop;
using test::HTTPServerReply;
using test::HTTPServerRequest;
using test::LoopbackHTTPServer;

namespace {

// A delegate that logs one word for each callback and keeps what came with it, so that a test can
// compare the whole sequence. The function members script its answers to redirects and challenges;
// left empty, redirects are followed as proposed and challenges go to the base class.
class Recorder : public URLConnectionDelegate {
public:
    std::vector<std::string> events;
    std::vector<URLResponse> responses;
    std::vector<URLResponse> redirects;
    std::vector<URLAuthenticationChallenge> challenges;
    std::string body;
    std::optional<foundation::Error> error;
    // Set by note() and not reset, so a single callback off the main thread during the load is
    // enough to show.
    bool offMain = false;

    // Scripted answers.
    std::function<std::optional<URLRequest>(const URLRequest&)> onRedirect;
    std::function<void(const std::shared_ptr<URLConnection>&, const URLAuthenticationChallenge&)> onChallenge;
    bool refuseCaching = false;

    // Looks at the last event alone. A load that was cancelled ends with neither word, so a wait
    // for done() after a cancel would run to its limit.
    bool done() const { return !events.empty() && (events.back() == "finish" || events.back() == "fail"); }

    std::optional<URLRequest> willSendRequest(const std::shared_ptr<URLConnection>&, const URLRequest& request,
                                              const URLResponse& redirect) override {
        note("redirect");
        redirects.push_back(redirect);
        // An empty optional refuses the redirect; a request, changed or not, is what gets loaded
        // next.
        return onRedirect ? onRedirect(request) : std::optional<URLRequest>(request);
    }
    void didReceiveAuthenticationChallenge(const std::shared_ptr<URLConnection>& c,
                                           const URLAuthenticationChallenge& challenge) override {
        note("challenge");
        challenges.push_back(challenge);
        if (onChallenge) onChallenge(c, challenge);
        else URLConnectionDelegate::didReceiveAuthenticationChallenge(c, challenge);
    }
    void didReceiveResponse(const std::shared_ptr<URLConnection>&, const URLResponse& r) override {
        note("response");
        responses.push_back(r);
        // The body belongs to the latest response, so bytes gathered for an earlier one must not
        // stay in front of it.
        body.clear();
    }
    void didReceiveData(const std::shared_ptr<URLConnection>&, const Data& d) override {
        // Neighbouring data callbacks are logged as one, because how a body is cut into pieces
        // depends on the network. A body of 40000 bytes gives a single "data" however many pieces
        // it came in, while body still collects them all.
        if (events.empty() || events.back() != "data") note("data");
        body.append(d.begin(), d.end());
    }
    std::optional<CachedURLResponse> willCacheResponse(const std::shared_ptr<URLConnection>&,
                                                       const CachedURLResponse& c) override {
        note("cache");
        // Returning nothing keeps the response out of the cache; returning it unchanged lets it be
        // stored.
        if (refuseCaching) return std::nullopt;
        return c;
    }
    void connectionDidFinishLoading(const std::shared_ptr<URLConnection>&) override { note("finish"); }
    void didFailWithError(const std::shared_ptr<URLConnection>&, const foundation::Error& e) override {
        note("fail");
        error = e;
    }

private:
    // Each callback goes through here first, which makes this the one place where order and thread
    // are recorded.
    void note(std::string e) {
        if (!RunLoop::isMainThread()) offMain = true;
        events.push_back(std::move(e));
    }
};

// The text must be a valid URL, since the result is dereferenced without a check.
URLRequest requestFor(const std::string& url) { return *URLRequest::withString(url); }

// Starts the request and turns the main loop until the recorder has seen "finish" or "fail". A
// load that has not ended within 20 seconds is reported but does not stop the caller, so the
// checks after it still run. The connection is returned for tests that look at its requests.
std::shared_ptr<URLConnection> load(const URLRequest& request, const std::shared_ptr<Recorder>& r) {
    auto c = URLConnection::connectionWithRequest(request, r);
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return r->done(); }, 20));
    return c;
}

class URLConnectionTest : public ::testing::Test {
protected:
    // The cache, the cookies and the session credentials are shared by the whole process. Without
    // this, a response or cookie left by one test would change how many requests the next one
    // makes.
    void SetUp() override {
        URLCache::sharedURLCache().removeAllCachedResponses();
        HTTPCookieStorage::sharedHTTPCookieStorage().removeAll();
        URLCredentialStorage::sharedCredentialStorage().removeAllSessionCredentials();
    }
    // Runs after a failed assertion too, so a test that left the virtual clock on does not freeze
    // time for those after it.
    void TearDown() override { Clock::useReal(); }
};

} // namespace

TEST_F(URLConnectionTest, EventsArriveOnTheMainLoopInOrder) {
    LoopbackHTTPServer server([](const HTTPServerRequest&) {
        // Sent in chunks, the body has no length announced beforehand, so the client has to find
        // its end from the chunks.
        auto reply = HTTPServerReply::ok(std::string(40000, 'x'), {{"Content-Type", "text/plain; charset=UTF-8"}});
        reply.chunked = true;
        return reply;
    });
    auto r = std::make_shared<Recorder>();
    load(requestFor(server.url("/a")), r);
    // The cache is offered the response after the last data and before the finish; the single
    // "data" is the recorder's folding of all pieces.
    EXPECT_EQ(r->events, (std::vector<std::string>{"response", "data", "cache", "finish"}));
    EXPECT_FALSE(r->offMain);
    EXPECT_EQ(r->body.size(), 40000u);
    ASSERT_EQ(r->responses.size(), 1u);
    EXPECT_EQ(r->responses[0].statusCode(), 200);
    EXPECT_EQ(r->responses[0].MIMEType(), "text/plain");
    // The charset was sent as UTF-8 and is reported in lower case, without the rest of the
    // Content-Type header.
    EXPECT_EQ(r->responses[0].textEncodingName(), "utf-8");
    EXPECT_EQ(server.lastRequest().method, "GET");
}

// An empty contentType means that the request sets no such header, which is different from setting
// it to an empty string.
struct BodyCase {
    const char* name;
    std::optional<std::string> contentType;
    std::string expectedType;
};

// Runs the same POST twice, with and without a Content-Type of its own. The form type may fill a
// gap but must not replace what the caller set, and other headers must pass through unchanged.
TEST_F(URLConnectionTest, PostBodyWithoutTypeGoesAsAForm) {
    const BodyCase cases[] = {
        {"no type", std::nullopt, "application/x-www-form-urlencoded"},
        {"own type", std::string("text/xml"), "text/xml"},
    };
    LoopbackHTTPServer server([](const HTTPServerRequest&) { return HTTPServerReply::ok("done"); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = requestFor(server.url("/post"));
        request.setHTTPMethod("POST");
        request.setHTTPBody(foundation::dataFromString("a=1&b=2"));
        if (c.contentType) request.setValueForHTTPHeaderField(*c.contentType, "Content-Type");
        request.setValueForHTTPHeaderField("yes", "X-Extra");
        auto r = std::make_shared<Recorder>();
        load(request, r);
        auto seen = server.lastRequest();
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.body, "a=1&b=2");
        EXPECT_EQ(seen.header("Content-Type"), c.expectedType);
        // The test sets no length, so it has to come from the body: "a=1&b=2" is 7 bytes.
        EXPECT_EQ(seen.header("Content-Length"), "7");
        EXPECT_EQ(seen.header("X-Extra"), "yes");
        EXPECT_EQ(r->body, "done");
    }
}

// One row for each status: the method sent first, the method the second request must use, and
// whether the body must be sent again.
struct RedirectCase {
    int status;
    std::string method;
    std::string expectedMethod;
    bool bodyKept;
};

TEST_F(URLConnectionTest, RedirectsAskTheDelegateAndFollowTheMethodRules) {
    // A POST answered with 302 or 303 goes on as a GET without its body, while 307 and 308 repeat
    // the method and the body as they were.
    const RedirectCase cases[] = {
        {301, "GET", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
        {307, "POST", "POST", true}, {308, "PUT", "PUT", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        LoopbackHTTPServer server([&](const HTTPServerRequest& q) {
            if (q.target == "/from")
                return HTTPServerReply::status_(c.status, "Moved", "moved").with("Location", "/to");
            // Echoes what the second request really carried, so the client's choice of method and
            // body can be read from the reply.
            return HTTPServerReply::ok("arrived " + q.method + " " + q.body);
        });
        auto request = requestFor(server.url("/from"));
        request.setHTTPMethod(c.method);
        // A GET goes without a body, so its row cannot show one being dropped.
        if (c.method != "GET") request.setHTTPBody(foundation::dataFromString("k=v"));
        auto r = std::make_shared<Recorder>();
        auto connection = load(request, r);
        ASSERT_EQ(r->redirects.size(), 1u);
        EXPECT_EQ(r->redirects[0].statusCode(), c.status);
        EXPECT_EQ(r->events.front(), "redirect");
        // The server puts a space before the body even when that is empty, hence the lone space.
        // The 302 row gives "arrived GET " and the 308 row "arrived PUT k=v".
        EXPECT_EQ(r->body, "arrived " + c.expectedMethod + (c.bodyKept ? " k=v" : " "));
        // The Location header was just "/to", so it had to be resolved against the address that
        // sent it. The original request keeps the first address.
        EXPECT_EQ(connection->currentRequest().url().absoluteString(), server.url("/to"));
        EXPECT_EQ(connection->originalRequest().url().absoluteString(), server.url("/from"));
    }
}

TEST_F(URLConnectionTest, DelegateMayChangeOrRefuseARedirect) {
    LoopbackHTTPServer server([](const HTTPServerRequest& q) {
        if (q.target == "/from") return HTTPServerReply::status_(302, "Found", "the redirect's own body").with("Location", "/to");
        return HTTPServerReply::ok("reached " + q.target);
    });
    auto changed = std::make_shared<Recorder>();
    // Copies the proposed request and changes the URL alone, so whatever else the redirect worked
    // out is kept. "/to" must then not be what answers.
    changed->onRedirect = [&](const URLRequest& proposed) {
        auto other = proposed;
        other.setURL(*foundation::URL::parse(server.url("/elsewhere")));
        return std::optional<URLRequest>(other);
    };
    load(requestFor(server.url("/from")), changed);
    EXPECT_EQ(changed->body, "reached /elsewhere");

    auto refused = std::make_shared<Recorder>();
    // For a redirect to another http address, refusing is not an error: the 302 itself becomes the
    // response, with its own body, and the load finishes normally.
    refused->onRedirect = [](const URLRequest&) { return std::optional<URLRequest>(); };
    load(requestFor(server.url("/from")), refused);
    ASSERT_EQ(refused->responses.size(), 1u);
    EXPECT_EQ(refused->responses[0].statusCode(), 302);
    EXPECT_EQ(refused->body, "the redirect's own body");
    EXPECT_EQ(refused->events.back(), "finish");
}

TEST_F(URLConnectionTest, RedirectLoopsAndOtherSchemesFail) {
    LoopbackHTTPServer server([](const HTTPServerRequest& q) {
        if (q.target == "/ftp") return HTTPServerReply::status_(302, "Found").with("Location", "ftp://127.0.0.1/x");
        // Each target except "/ftp" is sent to "/loop", which is sent to "/loop" again, so the
        // chain has no end of its own.
        return HTTPServerReply::status_(302, "Found").with("Location", "/loop");
    });
    auto loop = std::make_shared<Recorder>();
    load(requestFor(server.url("/loop")), loop);
    ASSERT_TRUE(loop->error);
    EXPECT_EQ(loop->error->domain, kURLErrorDomain);
    EXPECT_EQ(loop->error->code, kURLErrorHTTPTooManyRedirects);
    // The first request plus one for each redirect that was followed; the redirect past the
    // maximum sends nothing. This is read before the second load below, which would add to the
    // count.
    EXPECT_EQ(server.requestCount(), URLConnection::kMaximumRedirects + 1);

    auto ftp = std::make_shared<Recorder>();
    load(requestFor(server.url("/ftp")), ftp);
    ASSERT_TRUE(ftp->error);
    // The server redirects from http to ftp, and the load ends with the same error that a request
    // made directly for such a scheme gets.
    EXPECT_EQ(ftp->error->code, kURLErrorUnsupportedURL);
}

// Each server echoes the Authorization header it received as its reply, so the body shows whether
// the header survived the redirect. The two servers share the loopback host and differ in port,
// and that is already enough for the header to be dropped.
TEST_F(URLConnectionTest, CredentialsStayWithTheirServerAcrossRedirects) {
    // Declared before the first server because that one's handler refers to it, and so also
    // destroyed after it.
    LoopbackHTTPServer other([](const HTTPServerRequest& q) { return HTTPServerReply::ok(q.header("Authorization")); });
    LoopbackHTTPServer first([&](const HTTPServerRequest& q) {
        if (q.target == "/same") return HTTPServerReply::status_(302, "Found").with("Location", "/echo");
        if (q.target == "/echo") return HTTPServerReply::ok(q.header("Authorization"));
        return HTTPServerReply::status_(302, "Found").with("Location", other.url("/echo"));
    });
    auto request = requestFor(first.url("/away"));
    request.setValueForHTTPHeaderField("Bearer secret", "Authorization");
    auto away = std::make_shared<Recorder>();
    load(request, away);
    EXPECT_EQ(away->body, "");

    // The same request with its header still set; just the address changes, to one that redirects
    // within the first server.
    request.setURL(*foundation::URL::parse(first.url("/same")));
    auto same = std::make_shared<Recorder>();
    load(request, same);
    EXPECT_EQ(same->body, "Bearer secret");
}

TEST_F(URLConnectionTest, NonHTTPSchemesFailFromTheLoop) {
    auto r = std::make_shared<Recorder>();
    auto c = URLConnection::connectionWithRequest(requestFor("file:///etc/passwd"), r);
    // Nothing may be reported from inside the creating call. The caller would otherwise hear of a
    // failure before it had the connection in hand.
    EXPECT_TRUE(r->events.empty());
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return r->done(); }, 5));
    EXPECT_EQ(r->error->code, kURLErrorUnsupportedURL);
}

namespace {
// Answers with the page for one exact Authorization value. A missing header or any other value
// gets a 401 that names the realm "zone", which is what makes the client raise a challenge. Having
// no state, it can serve several loads in a row.
HTTPServerReply basicProtected(const HTTPServerRequest& q) {
    // "user:pass"
    if (q.header("Authorization") == "Basic dXNlcjpwYXNz") return HTTPServerReply::ok("welcome");
    return HTTPServerReply::status_(401, "Unauthorized", "go away").with("WWW-Authenticate", "Basic realm=\"zone\"");
}
} // namespace

TEST_F(URLConnectionTest, ChallengeAnsweredWithACredential) {
    LoopbackHTTPServer server(basicProtected);
    auto r = std::make_shared<Recorder>();
    r->onChallenge = [](const std::shared_ptr<URLConnection>& c, const URLAuthenticationChallenge& ch) {
        // Answers from inside the callback. The challenge is passed back so that the connection
        // knows which one is being answered.
        c->useCredential(URLCredential::credentialWithUser("user", "pass", URLCredentialPersistence::None), ch);
    };
    load(requestFor(server.url("/p")), r);
    ASSERT_EQ(r->challenges.size(), 1u);
    const auto& ch = r->challenges[0];
    EXPECT_EQ(ch.protectionSpace.realm, "zone");
    EXPECT_EQ(ch.protectionSpace.authenticationMethod, kURLAuthenticationMethodHTTPBasic);
    EXPECT_EQ(ch.protectionSpace.host, "127.0.0.1");
    EXPECT_EQ(ch.previousFailureCount, 0);
    EXPECT_FALSE(ch.proposedCredential);
    // The 401 reaches the delegate inside the challenge. Since the credential works, it is not
    // reported as a response, and the 200 is the single one counted below.
    EXPECT_EQ(ch.failureResponse.statusCode(), 401);
    EXPECT_EQ(r->body, "welcome");
    EXPECT_EQ(r->responses.size(), 1u);
}

TEST_F(URLConnectionTest, ChallengeAnsweredLaterFromTheLoop) {
    LoopbackHTTPServer server(basicProtected);
    auto r = std::make_shared<Recorder>();
    r->onChallenge = [](const std::shared_ptr<URLConnection>& c, const URLAuthenticationChallenge& ch) {
        // The callback returns without an answer, and the load has to stay pending until the timer
        // fires. Capturing the connection and a copy of the challenge keeps both alive until then.
        foundation::performAfterDelay([c, ch] { c->continueWithoutCredential(ch); }, 0.05);
    };
    load(requestFor(server.url("/p")), r);
    ASSERT_EQ(r->responses.size(), 1u);
    // Going on without a credential releases the 401 that was held back: it arrives as an ordinary
    // response with its body, and the load finishes instead of failing.
    EXPECT_EQ(r->responses[0].statusCode(), 401);
    EXPECT_EQ(r->body, "go away");
    EXPECT_EQ(r->events.back(), "finish");
}

TEST_F(URLConnectionTest, CancelledChallengeFails) {
    LoopbackHTTPServer server(basicProtected);
    auto r = std::make_shared<Recorder>();
    r->onChallenge = [](const std::shared_ptr<URLConnection>& c, const URLAuthenticationChallenge& ch) {
        // Cancelling the challenge, unlike going on without a credential, ends the load with an
        // error and not with the 401 page.
        c->cancelAuthenticationChallenge(ch);
    };
    load(requestFor(server.url("/p")), r);
    ASSERT_TRUE(r->error);
    EXPECT_EQ(r->error->code, kURLErrorUserCancelledAuthentication);
}

TEST_F(URLConnectionTest, ProposedCredentialFromTheURLIsTriedOnceByDefault) {
    LoopbackHTTPServer server(basicProtected);
    const std::string base = server.url("/p");
    auto good = std::make_shared<Recorder>();
    load(requestFor("http://user:pass@" + base.substr(7)), good);
    ASSERT_EQ(good->challenges.size(), 1u);
    ASSERT_TRUE(good->challenges[0].proposedCredential);
    EXPECT_EQ(good->challenges[0].proposedCredential->user, "user");
    EXPECT_EQ(good->body, "welcome");

    auto bad = std::make_shared<Recorder>();
    load(requestFor("http://user:wrong@" + base.substr(7)), bad);
    // The default answer uses the proposed credential at the first challenge. The server turns it
    // down, so a second challenge comes with a failure count of 1; this time the default does not
    // try again, and the 401 is delivered as the response.
    ASSERT_EQ(bad->challenges.size(), 2u);
    EXPECT_EQ(bad->challenges[1].previousFailureCount, 1);
    ASSERT_EQ(bad->responses.size(), 1u);
    EXPECT_EQ(bad->responses[0].statusCode(), 401);
}

TEST_F(URLConnectionTest, DelegateRefusingTheCacheKeepsTheResponseOut) {
    int hits = 0;
    LoopbackHTTPServer server([&](const HTTPServerRequest&) {
        ++hits;
        // Numbers the replies, so that a body tells which request it came from.
        return HTTPServerReply::ok("cached body " + std::to_string(hits));
    });
    auto refusing = std::make_shared<Recorder>();
    refusing->refuseCaching = true;
    load(requestFor(server.url("/c")), refusing);
    // The response was offered to the delegate and turned down, so the cache is still empty and
    // the next load has to go to the server.
    EXPECT_EQ(URLCache::sharedURLCache().count(), 0u);

    auto keeping = std::make_shared<Recorder>();
    load(requestFor(server.url("/c")), keeping);
    EXPECT_EQ(URLCache::sharedURLCache().count(), 1u);

    auto fromCache = std::make_shared<Recorder>();
    auto request = requestFor(server.url("/c"));
    request.setCachePolicy(URLRequestCachePolicy::ReturnCacheDataElseLoad);
    load(request, fromCache);
    // The number 2 shows that this is the copy stored by the second load, and the request count,
    // still 2, that the server was not asked a third time.
    EXPECT_EQ(fromCache->body, "cached body 2");
    EXPECT_EQ(server.requestCount(), 2);

    auto offline = std::make_shared<Recorder>();
    auto missing = requestFor(server.url("/never"));
    // With this policy a miss may not fall back on the network. The address was not loaded before,
    // so the only possible outcome is the error.
    missing.setCachePolicy(URLRequestCachePolicy::ReturnCacheDataDontLoad);
    load(missing, offline);
    ASSERT_TRUE(offline->error);
    EXPECT_EQ(offline->error->code, kURLErrorResourceUnavailable);
}

TEST_F(URLConnectionTest, StoredResponsesAreRevalidatedOrUsedWhileFresh) {
    // Three kinds of answer: one that stays fresh for 60 seconds, one that carries a tag, and a
    // 304 without a body for a request that already holds this tag.
    LoopbackHTTPServer server([&](const HTTPServerRequest& q) {
        if (q.target == "/fresh") return HTTPServerReply::ok("fresh").with("Cache-Control", "max-age=60");
        if (q.header("If-None-Match") == "\"v1\"") return HTTPServerReply::status_(304, "Not Modified");
        return HTTPServerReply::ok("tagged").with("ETag", "\"v1\"");
    });
    // The first round stores the reply and its tag. The second sends the tag along and gets the
    // 304, yet the delegate still sees a 200 with the stored body, so a revalidation cannot be
    // told from a full load.
    for (int i = 0; i < 2; ++i) {
        auto r = std::make_shared<Recorder>();
        load(requestFor(server.url("/tagged")), r);
        EXPECT_EQ(r->body, "tagged");
        ASSERT_EQ(r->responses.size(), 1u);
        EXPECT_EQ(r->responses[0].statusCode(), 200);
    }
    EXPECT_EQ(server.lastRequest().header("If-None-Match"), "\"v1\"");
    EXPECT_EQ(server.requestCount(), 2);

    // With the clock standing still, the age of the stored reply changes just when the test says
    // so, however slowly the loads run.
    Clock::useVirtual(Clock::now());
    for (int i = 0; i < 2; ++i) {
        auto r = std::make_shared<Recorder>();
        load(requestFor(server.url("/fresh")), r);
        EXPECT_EQ(r->body, "fresh");
    }
    // Two tagged loads made two requests. The two fresh loads add one between them, as the second
    // is served from the cache.
    EXPECT_EQ(server.requestCount(), 3);
    // One second past the 60 that the reply allowed, so the next load has to ask the server again.
    Clock::advance(61);
    auto stale = std::make_shared<Recorder>();
    load(requestFor(server.url("/fresh")), stale);
    EXPECT_EQ(server.requestCount(), 4);
}

TEST_F(URLConnectionTest, CancelStopsEveryEvent) {
    HTTPServerReply slow = HTTPServerReply::ok("late");
    slow.delay = 0.3;
    LoopbackHTTPServer server([&](const HTTPServerRequest&) { return slow; });
    auto r = std::make_shared<Recorder>();
    auto c = URLConnection::connectionWithRequest(requestFor(server.url("/slow")), r);
    // Waits until the server has the request, so that the cancel meets a load that is really under
    // way and whose reply is still to come.
    RunLoop::main().runUntil([&] { return server.requestCount() > 0; }, 5);
    c->cancel();
    EXPECT_FALSE(c->isLoading());
    // Turns the loop for twice the server's delay of 0.3 seconds. A late reply would have arrived
    // by then and shown up as an event.
    RunLoop::main().runUntil([] { return false; }, 0.6);
    EXPECT_TRUE(r->events.empty());
}

TEST_F(URLConnectionTest, SilenceTimesOutOnTheVirtualClock) {
    HTTPServerReply silent;
    silent.silent = true;
    LoopbackHTTPServer server([&](const HTTPServerRequest&) { return silent; });
    // Ten seconds of silence are played by moving the clock, so the test need not wait for them.
    Clock::useVirtual(Clock::now());
    auto request = requestFor(server.url("/quiet"));
    request.setTimeoutInterval(10);
    auto r = std::make_shared<Recorder>();
    auto c = URLConnection::connectionWithRequest(request, r);
    // The clock may not move until the request has reached the server; otherwise the silence being
    // measured would include the connecting.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return server.requestCount() > 0; }, 10));
    // Nine seconds are inside the interval of 10. The short turn of the loop gives a time-out that
    // fired too early the chance to show itself.
    Clock::advance(9);
    RunLoop::main().runUntil([] { return false; }, 0.1);
    EXPECT_TRUE(r->events.empty());
    // Now 10.5 seconds in all, just past the interval.
    Clock::advance(1.5);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return r->done(); }, 5));
    EXPECT_EQ(r->error->code, kURLErrorTimedOut);
    EXPECT_EQ(r->error->domain, kURLErrorDomain);
}

TEST_F(URLConnectionTest, RepliesOverTheLimitFail) {
    LoopbackHTTPServer server([](const HTTPServerRequest& q) {
        auto reply = HTTPServerReply::ok(std::string(5000, 'z'));
        // By the rules of HTTP a chunked reply carries no Content-Length, so there the limit can
        // be found just by counting what arrives. Both ways of going over it must give the same
        // error.
        reply.chunked = q.target == "/chunked";
        return reply;
    });
    for (const char* path : {"/sized", "/chunked"}) {
        SCOPED_TRACE(path);
        auto r = std::make_shared<Recorder>();
        // The last argument keeps the connection from starting, so that the limit is in place
        // before the first byte can come.
        auto c = URLConnection::connectionWithRequest(requestFor(server.url(path)), r, false);
        c->setMaximumResponseLength(1000);
        c->start();
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return r->done(); }, 10));
        ASSERT_TRUE(r->error);
        EXPECT_EQ(r->error->code, kURLErrorDataLengthExceedsMaximum);
        // Some data may already have been delivered when the limit is hit, but not more than the
        // limit itself.
        EXPECT_LE(r->body.size(), 1000u);
    }
    URLResponse response;
    foundation::Error error;
    // The limit is inclusive: 5000 bytes fail against 4999 and pass against 5000.
    EXPECT_FALSE(URLConnection::sendSynchronousRequest(requestFor(server.url("/sized")), &response, &error, 4999));
    EXPECT_EQ(error.code, kURLErrorDataLengthExceedsMaximum);
    EXPECT_TRUE(URLConnection::sendSynchronousRequest(requestFor(server.url("/sized")), &response, &error, 5000));
}

TEST_F(URLConnectionTest, UntrustedCertificatesFail) {
    LoopbackHTTPServer server([](const HTTPServerRequest&) { return HTTPServerReply::ok("secret"); }, true);
    auto r = std::make_shared<Recorder>();
    load(requestFor(server.url("/tls")), r);
    ASSERT_TRUE(r->error);
    EXPECT_EQ(r->error->code, kURLErrorServerCertificateUntrusted);
    // The load fails before any of the reply is handed on, so the delegate must not have seen a
    // byte of it.
    EXPECT_TRUE(r->body.empty());
}

TEST_F(URLConnectionTest, CookiesGoOutOnlyWhenHandled) {
    LoopbackHTTPServer server([](const HTTPServerRequest& q) {
        if (q.target == "/set") return HTTPServerReply::ok("set").with("Set-Cookie", "session=abc; Path=/");
        return HTTPServerReply::ok(q.header("Cookie"));
    });
    auto setter = std::make_shared<Recorder>();
    auto noCookies = requestFor(server.url("/set"));
    // The switch works in both directions: with handling off, a Set-Cookie in the reply is not
    // stored and no stored cookie is sent.
    noCookies.setHTTPShouldHandleCookies(false);
    load(noCookies, setter);
    EXPECT_TRUE(HTTPCookieStorage::sharedHTTPCookieStorage().cookies().empty());
    // The same page once more with handling left on, which fills the shared storage for the two
    // loads that follow.
    load(requestFor(server.url("/set")), std::make_shared<Recorder>());

    auto with = std::make_shared<Recorder>();
    load(requestFor(server.url("/echo")), with);
    EXPECT_EQ(with->body, "session=abc");
    auto without = std::make_shared<Recorder>();
    auto request = requestFor(server.url("/echo"));
    request.setHTTPShouldHandleCookies(false);
    // The cookie is in the storage by now, so an empty echo comes from the switch and not from a
    // lack of cookies.
    load(request, without);
    EXPECT_EQ(without->body, "");
}

// One row for each synchronous load. The status counts when ok is true and the error code when it
// is false; the field that does not apply holds 0 and is not checked.
struct SyncCase {
    const char* name;
    std::string path;
    bool ok;
    int status;
    long long errorCode;
};

TEST_F(URLConnectionTest, SynchronousLoads) {
    HTTPServerReply silent;
    silent.silent = true;
    LoopbackHTTPServer server([&](const HTTPServerRequest& q) {
        if (q.target == "/missing") return HTTPServerReply::status_(404, "Not Found", "nothing here");
        if (q.target == "/silent") return silent;
        return HTTPServerReply::ok("body of " + q.target);
    });
    // A 404 is an answer like any other: it returns its body and no error. The refused row depends
    // on nothing listening on port 1 of the loopback host.
    const SyncCase cases[] = {
        {"ok", server.url("/x"), true, 200, 0},
        {"404 still answers", server.url("/missing"), true, 404, 0},
        {"time-out", server.url("/silent"), false, 0, kURLErrorTimedOut},
        {"refused", "http://127.0.0.1:1/", false, 0, kURLErrorCannotConnectToHost},
        {"other scheme", "ftp://127.0.0.1/", false, 0, kURLErrorUnsupportedURL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = requestFor(c.path);
        // The real clock is in use here, so the silent server holds the test up for about this
        // long. The same interval applies to the rows that succeed, which therefore have to be
        // answered within it.
        request.setTimeoutInterval(0.3);
        URLResponse response;
        foundation::Error error;
        auto data = URLConnection::sendSynchronousRequest(request, &response, &error);
        EXPECT_EQ(data.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(response.statusCode(), c.status);
            EXPECT_FALSE(data->empty());
        } else {
            EXPECT_EQ(error.code, c.errorCode);
        }
    }
}

TEST_F(URLConnectionTest, SynchronousLoadLeavesTheMainLoopsOtherWorkWaiting) {
    LoopbackHTTPServer server([](const HTTPServerRequest&) { return HTTPServerReply::ok("sync"); });
    bool ran = false;
    // Queued before the load starts, so it would run first if the load turned the main loop in its
    // default mode while it waited.
    RunLoop::main().perform([&] { ran = true; }, foundation::kDefaultRunLoopMode);
    // Null pointers for the response and the error are allowed when the caller does not want them.
    auto data = URLConnection::sendSynchronousRequest(requestFor(server.url("/s")), nullptr, nullptr);
    ASSERT_TRUE(data);
    EXPECT_EQ(foundation::stringFromData(*data), "sync");
    // The load is over and the queued block has still not run; the loop turn below then shows that
    // it was kept waiting and not lost.
    EXPECT_FALSE(ran);
    RunLoop::main().runUntil([&] { return ran; }, 2);
    EXPECT_TRUE(ran);
}

// ---- Total deadline ------------------------------------------------------------------------------

// A body of one byte every 20 ms: each byte keeps the idle time-out away however long it goes
// on, so only the total deadline ends it. The virtual clock moves a second for every byte.
TEST_F(URLConnectionTest, ATrickleOutlivesTheIdleTimeOutButNotTheTotalDeadline) {
    // At 20 ms a byte the 400 bytes take about 8 seconds to send. The loop below needs some 20 of
    // them, so the body cannot come to its natural end first.
    HTTPServerReply trickle = HTTPServerReply::ok(std::string(400, 't'));
    trickle.trickle = 0.02;
    LoopbackHTTPServer server([&](const HTTPServerRequest&) { return trickle; });
    Clock::useVirtual(Clock::now());
    // A deadline of 0 means none at all; it is the round in which the idle time-out alone has to
    // leave the load running.
    for (double deadline : {0.0, 8.0}) {
        SCOPED_TRACE(deadline);
        auto request = requestFor(server.url("/trickle"));
        request.setTimeoutInterval(5);
        auto r = std::make_shared<Recorder>();
        // Created directly and started by hand, so that the total deadline is set before the load
        // begins.
        auto connection = std::make_shared<URLConnection>(request, r);
        connection->setTotalTimeoutInterval(deadline);
        connection->start();
        int seconds = 0;
        for (std::size_t seen = 0; seconds < 20 && !r->done(); ++seconds) {
            // Waits for at least one new byte before the clock moves on by a second. The gap
            // between two bytes thus stays far below the idle time-out of 5 seconds, while the
            // total grows to 20.
            ASSERT_TRUE(RunLoop::main().runUntil([&] { return r->done() || r->body.size() > seen; }, 10));
            seen = r->body.size();
            Clock::advance(1);
        }
        if (deadline == 0) {
            EXPECT_FALSE(r->done()) << "the idle time-out alone never ends a trickle";
            connection->cancel();
            continue;
        }
        // The clock may have passed the deadline without the loop having reported it yet, so one
        // more wait collects the failure.
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return r->done(); }, 10));
        ASSERT_TRUE(r->error);
        EXPECT_EQ(r->error->code, kURLErrorTimedOut);
        // The deadline of 8 is passed after about eight steps of a second. The margin leaves room
        // for bytes that were delivered before the time-out was.
        EXPECT_LE(seconds, 10);
    }
}

// The same for a synchronous load on a thread of its own, whose idle time-out is far away: the
// virtual clock alone ends it, at its deadline.
TEST_F(URLConnectionTest, ASynchronousLoadKeepsItsTotalDeadline) {
    HTTPServerReply trickle = HTTPServerReply::ok(std::string(400, 't'));
    trickle.trickle = 0.02;
    LoopbackHTTPServer server([&](const HTTPServerRequest&) { return trickle; });
    Clock::useVirtual(Clock::now());
    auto request = requestFor(server.url("/trickle"));
    request.setTimeoutInterval(1000);
    std::optional<foundation::Error> error;
    std::atomic<bool> done{false};
    std::thread load([&] {
        foundation::Error e;
        // The error is written before done is set and read after the thread is joined, so it needs
        // no lock. The last argument is the total deadline of 8 seconds.
        if (!URLConnection::sendSynchronousRequest(request, nullptr, &e, 0, 8)) error = e;
        done = true;
    });
    // The load must be under way before the clock is moved; seconds that passed before its start
    // would not count towards its deadline.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return server.requestCount() > 0; }, 10));
    // Seven seconds in small steps stay inside the deadline of 8, so the load must still be
    // running after the pause. The 1.5 added later make 8.5 and end it.
    for (int second = 0; second < 7; ++second) Clock::advance(1);
    RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_FALSE(done.load());
    Clock::advance(1.5);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return done.load(); }, 10));
    load.join();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kURLErrorTimedOut);
}

// ---- Redirects to other schemes -------------------------------------------------------------------

// "gmsg://x" is a message to whoever asked, not an address: the delegate sees it, and the load
// fails unless the delegate takes it over (cancels, or sends an http request instead).
TEST_F(URLConnectionTest, ARedirectToAnotherSchemeIsShownToTheDelegateFirst) {
    LoopbackHTTPServer server([](const HTTPServerRequest& q) {
        if (q.target == "/message") return HTTPServerReply::status_(302, "Found").with("Location", "gmsg://x");
        return HTTPServerReply::ok("reached " + q.target);
    });
    // The ways a delegate can deal with a proposed request: end the load itself, accept the
    // request as it is, return nothing, or return a different one.
    enum class Answer { Cancel, Follow, Refuse, Elsewhere };
    struct Case {
        const char* name;
        Answer answer;
        std::vector<std::string> events;
        std::string body;
    };
    // Following and refusing both fail, as there is no http page to go to. Cancelling leaves
    // "redirect" as the last event, with no failure after it, and another http request runs to a
    // normal finish.
    const Case cases[] = {
        {"taken over", Answer::Cancel, {"redirect"}, ""},
        {"followed", Answer::Follow, {"redirect", "fail"}, ""},
        {"refused", Answer::Refuse, {"redirect", "fail"}, ""},
        {"sent elsewhere", Answer::Elsewhere, {"redirect", "response", "data", "cache", "finish"}, "reached /instead"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = std::make_shared<Recorder>();
        // Declared ahead of the script, which reaches it by reference to cancel. It is filled when
        // the creating call returns, and the callback comes later from the loop, so it is set by
        // the time the script runs.
        std::shared_ptr<URLConnection> connection;
        std::vector<std::string> seen;
        r->onRedirect = [&](const URLRequest& proposed) -> std::optional<URLRequest> {
            seen.push_back(proposed.url().absoluteString());
            switch (c.answer) {
            case Answer::Cancel: connection->cancel(); return std::nullopt;
            case Answer::Follow: return proposed;
            case Answer::Refuse: return std::nullopt;
            case Answer::Elsewhere: return requestFor(server.url("/instead"));
            }
            return std::nullopt;
        };
        connection = URLConnection::connectionWithRequest(requestFor(server.url("/message")), r);
        // A cancelled load reports no end, so done() would stay false in the first row; the second
        // condition ends the wait there.
        RunLoop::main().runUntil([&] { return r->done() || !connection->isLoading(); }, 10);
        // The delegate was asked exactly once and saw the address as the server had sent it.
        EXPECT_EQ(seen, std::vector<std::string>{"gmsg://x"});
        EXPECT_EQ(r->events, c.events);
        EXPECT_EQ(r->body, c.body);
        if (r->error) {
            EXPECT_EQ(r->error->code, kURLErrorUnsupportedURL);
        }
        EXPECT_FALSE(connection->isLoading());
    }
}

// ---- Loads in flight and transfers per host ---------------------------------------------------------

TEST_F(URLConnectionTest, LoadingCountFollowsConnectionsButNotBackgroundTraffic) {
    // A server that keeps silent holds one load in flight for as long as the test needs it.
    HTTPServerReply silent;
    silent.silent = true;
    LoopbackHTTPServer server([&](const HTTPServerRequest& q) {
        return q.target == "/quiet" ? silent : HTTPServerReply::ok("ok");
    });
    // The count covers the whole process, so each check is made relative to where it stood at the
    // start.
    const std::size_t before = URLConnection::loadingCount();
    auto quiet = std::make_shared<Recorder>();
    auto held = URLConnection::connectionWithRequest(requestFor(server.url("/quiet")), quiet);
    auto report = requestFor(server.url("/report"));
    report.setNetworkServiceType(URLRequestNetworkServiceType::Background);
    auto background = std::make_shared<Recorder>();
    auto reporting = URLConnection::connectionWithRequest(report, background);
    auto plain = std::make_shared<Recorder>();
    auto answered = URLConnection::connectionWithRequest(requestFor(server.url("/ok")), plain);
    // Three loads were started, but the one marked as background is left out, which makes two.
    // They count from their start, before the loop has turned once.
    EXPECT_EQ(URLConnection::loadingCount(), before + 2);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return plain->done() && background->done(); }, 10));
    EXPECT_EQ(URLConnection::loadingCount(), before + 1);
    // A cancel takes the load out of the count at once, without a turn of the loop.
    held->cancel();
    EXPECT_EQ(URLConnection::loadingCount(), before);
    auto failing = std::make_shared<Recorder>();
    auto refused = URLConnection::connectionWithRequest(requestFor("http://127.0.0.1:1/"), failing);
    // A load that is bound to fail counts like any other until its failure has been reported.
    EXPECT_EQ(URLConnection::loadingCount(), before + 1);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return failing->done(); }, 10));
    EXPECT_EQ(URLConnection::loadingCount(), before);

    // Traffic worth a brief wait counts for its interval on the program's clock, then goes on
    // loading uncounted.
    Clock::useVirtual(Clock::now());
    auto brief = std::make_shared<Recorder>();
    auto briefly = URLConnection::connectionWithRequest(requestFor(server.url("/quiet")), brief, false);
    // Set before the start, so that the interval covers the load from its first moment.
    briefly->setLoadingCountInterval(1);
    briefly->start();
    EXPECT_EQ(URLConnection::loadingCount(), before + 1);
    Clock::advance(0.9);
    RunLoop::main().runUntil([] { return false; }, 0.1);
    EXPECT_TRUE(briefly->countsAsLoading());
    // The steps add up to 1.1 seconds: at 0.9 the load still counts, and past 1 it stops doing so.
    Clock::advance(0.2);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !briefly->countsAsLoading(); }, 5));
    EXPECT_EQ(URLConnection::loadingCount(), before);
    // Running out of the interval ends the counting, not the load, which goes on waiting for its
    // reply without any event.
    EXPECT_TRUE(briefly->isLoading());
    EXPECT_TRUE(brief->events.empty());
    briefly->cancel();
    // The load had already left the count, so cancelling it must not take one off a second time.
    EXPECT_EQ(URLConnection::loadingCount(), before);
}

// The loads of a group count together: for its allowance in all from its first load, whatever
// starts after it; not while the group is switched off; and a hold counts as one of its loads.
TEST_F(URLConnectionTest, ALoadGroupCountsItsLoadsForItsAllowanceInAll) {
    HTTPServerReply silent;
    silent.silent = true;
    LoopbackHTTPServer server([&](const HTTPServerRequest&) { return silent; });
    Clock::useVirtual(Clock::now());
    const std::size_t before = URLConnection::loadingCount();
    // One recorder serves all the loads here. Since the server stays silent and a cancel reports
    // nothing, it must still be empty at the end.
    auto recorder = std::make_shared<Recorder>();
    // Puts the connection in its group before starting it, so that the load is counted by the
    // group's rules from the beginning.
    auto start = [&](const std::shared_ptr<LoadGroup>& group) {
        auto connection = URLConnection::connectionWithRequest(requestFor(server.url("/quiet")), recorder, false);
        connection->setLoadGroup(group);
        connection->start();
        return connection;
    };

    // The group has an allowance of 1 second, which starts to run with its first load and not with
    // the creation of the group.
    auto ad = std::make_shared<LoadGroup>(1);
    auto first = start(ad);
    EXPECT_EQ(URLConnection::loadingCount(), before + 1);
    Clock::advance(0.9);
    // Started before the allowance is spent: it counts only for what is left of it.
    auto second = start(ad);
    EXPECT_EQ(URLConnection::loadingCount(), before + 2);
    // Now 1.1 seconds after the first load. The second is just 0.2 seconds old, but the allowance
    // belongs to the group, so both drop out together. The loop is not turned in between: the
    // count follows the clock directly.
    Clock::advance(0.2);
    EXPECT_EQ(URLConnection::loadingCount(), before);
    EXPECT_FALSE(second->countsAsLoading());
    EXPECT_TRUE(second->isLoading());
    // The group's own tally goes by loads in flight, so the two are still in it although neither
    // counts any more.
    EXPECT_EQ(ad->loads(), 2u);
    // Started after the allowance was spent, so it adds nothing to the count, though it is
    // loading.
    auto third = start(ad);
    EXPECT_EQ(URLConnection::loadingCount(), before);
    for (const auto& connection : {first, second, third}) connection->cancel();
    EXPECT_EQ(ad->loads(), 0u);

    // An allowance of 0 sets no limit, and the second argument creates the group switched off.
    auto screen = std::make_shared<LoadGroup>(0, false);
    auto page = start(screen);
    EXPECT_EQ(URLConnection::loadingCount(), before);
    screen->setCounted(true);
    Clock::advance(60);
    // After 60 seconds the load still counts. Switching the group on and off takes effect at once
    // on a load that is already running.
    EXPECT_EQ(URLConnection::loadingCount(), before + 1);
    screen->setCounted(false);
    EXPECT_EQ(URLConnection::loadingCount(), before);
    page->cancel();

    auto banner = std::make_shared<LoadGroup>(1);
    {
        // The hold counts from here to the end of the block without any connection behind it, and
        // the group reports itself as loading meanwhile.
        LoadGroup::Hold hold(banner);
        EXPECT_EQ(URLConnection::loadingCount(), before + 1);
        EXPECT_TRUE(banner->isLoading());
    }
    EXPECT_EQ(URLConnection::loadingCount(), before);
    EXPECT_TRUE(recorder->events.empty());
}

// What is done on a heritable group's behalf joins it, whichever way the work got there: a
// connection started under its scope, from a timer or a perform made there, from a queued operation
// or background job made there, or from the reports of one of its own connections. A group that is
// not heritable, a connection's explicit group and the work of nobody's stay as they are.
TEST_F(URLConnectionTest, WhatAHeritableGroupsWorkStartsCountsInTheGroup) {
    LoopbackHTTPServer server([](const HTTPServerRequest&) { return HTTPServerReply::ok("ok"); });
    // Made by its own factory function, which is what sets it apart from the plain group below
    // that has the same allowance.
    auto ad = LoadGroup::heritableGroup(1);
    auto other = std::make_shared<LoadGroup>(1);
    std::mutex startedMutex;
    std::map<std::string, const LoadGroup*> started;
    // Notes the group each connection has at its start, under its path. The paths must therefore
    // all differ, or one load would overwrite another's entry. Pointers are enough, as both groups
    // outlive the comparison.
    URLConnection::setStartObserverForTesting([&](const URLConnection& connection) {
        std::lock_guard lock(startedMutex);
        started[connection.originalRequest().url().path()] = connection.loadGroup().get();
    });
    std::vector<std::shared_ptr<URLConnection>> keep;
    std::mutex keepMutex;
    // Keeps each connection in the list so that it can be cancelled at the end. It has no
    // delegate; what matters is the group it was started in.
    auto fetch = [&](const std::string& path) {
        auto connection = URLConnection::connectionWithRequest(requestFor(server.url(path)), {});
        std::lock_guard lock(keepMutex);
        keep.push_back(connection);
    };
    // A delegate that starts another load when its own ends.
    struct Chain : URLConnectionDelegate {
        std::function<void()> next;
        void connectionDidFinishLoading(const std::shared_ptr<URLConnection>&) override {
            // Takes the function out before calling it, so that it runs at most once.
            if (next) std::exchange(next, nullptr)();
        }
    };
    auto chain = std::make_shared<Chain>();
    chain->next = [&] { fetch("/after-a-report"); };
    auto queue = foundation::OperationQueue::create();
    std::atomic<int> backgroundDone{0};
    {
        // While this object lives, the group is the current one on this thread. The timer, the
        // perform and the jobs below are set up inside the scope but may run after it has ended,
        // so they have to carry the group with them.
        LoadGroup::Scope onTheAdsBehalf(ad);
        EXPECT_EQ(LoadGroup::current(), ad);
        fetch("/in-scope");
        foundation::performAfterDelay([&] { fetch("/from-a-timer"); }, 0.01);
        RunLoop::main().perform([&] { fetch("/from-a-perform"); });
        // Work handed to a worker thread hands its load back to the main thread.
        queue->addOperationWithBlock([&] {
            foundation::performOnMainThread([&] { fetch("/from-an-operation"); }, false);
            ++backgroundDone;
        });
        foundation::performInBackground([&] {
            foundation::performOnMainThread([&] { fetch("/from-a-background-job"); }, false);
            ++backgroundDone;
        });
        // Its finish is reported from the loop, after the scope has closed. The load that chain
        // then starts can get the group just from the connection that made the report.
        auto first = URLConnection::connectionWithRequest(requestFor(server.url("/reports")), chain);
        keep.push_back(first);
        auto own = URLConnection::connectionWithRequest(requestFor(server.url("/its-own-group")), {}, false);
        // A group set by hand takes precedence over the one in scope.
        own->setLoadGroup(other);
        own->start();
        keep.push_back(own);
        {
            // A scope for a group that is not heritable does not let the outer one show through:
            // inside it there is no current group at all.
            LoadGroup::Scope notHeritable(other);
            EXPECT_EQ(LoadGroup::current(), nullptr);
            fetch("/in-a-plain-groups-scope");
        }
    }
    EXPECT_EQ(LoadGroup::current(), nullptr);
    fetch("/nobodys");
    ASSERT_TRUE(RunLoop::main().runUntil(
        [&] {
            std::lock_guard lock(startedMutex);
            // Ten paths are expected, one for each way of starting a load. The two jobs are
            // counted as well, because they refer to variables of this test.
            return started.size() == 10 && backgroundDone == 2;
        },
        10));
    // The observer refers to variables of this test, so it has to be removed before they go out of
    // scope.
    URLConnection::setStartObserverForTesting(nullptr);
    queue->waitUntilAllOperationsAreFinished();
    const std::map<std::string, const LoadGroup*> expected = {
        {"/in-scope", ad.get()},           {"/from-a-timer", ad.get()},         {"/from-a-perform", ad.get()},
        {"/from-an-operation", ad.get()},  {"/from-a-background-job", ad.get()}, {"/reports", ad.get()},
        {"/after-a-report", ad.get()},     {"/its-own-group", other.get()},     {"/in-a-plain-groups-scope", nullptr},
        {"/nobodys", nullptr}};
    EXPECT_EQ(started, expected);
    // Loads that have started may still be waiting for their replies; the test ends without them.
    for (const auto& connection : keep)
        if (connection) connection->cancel();
}

// Six transfers to one host hold their replies; a seventh, asynchronous or synchronous, waits in
// line until one of the six ends, and its idle time-out does not run meanwhile. Another host is
// not held up.
TEST_F(URLConnectionTest, TheSeventhTransferToOneHostWaitsForTheFirstSix) {
    std::mutex gate;
    std::condition_variable opened;
    // Works as a number of permits: each held request waits for one and uses it up. The wait is
    // limited to 30 seconds, so the server's handlers cannot hang forever if the test ends early.
    int released = 0;
    auto handler = [&](const HTTPServerRequest& q) {
        if (q.target.starts_with("/held")) {
            std::unique_lock lock(gate);
            opened.wait_for(lock, std::chrono::seconds(30), [&] { return released > 0; });
            --released;
        }
        return HTTPServerReply::ok("answer to " + q.target);
    };
    LoopbackHTTPServer server(handler);
    // The same handler on a second port of the loopback host. For the limit per host, a different
    // port already makes it another host.
    LoopbackHTTPServer other(handler);
    // Adding n permits lets n of the held requests answer; which of them is left open, so the test
    // does not rely on the order.
    auto release = [&](int n) {
        std::lock_guard lock(gate);
        released += n;
        opened.notify_all();
    };
    Clock::useVirtual(Clock::now());
    for (bool synchronous : {false, true}) {
        SCOPED_TRACE(synchronous ? "synchronous seventh" : "asynchronous seventh");
        // The server's count goes on from the first round to the second, so the checks are made
        // against its value here.
        const int before = server.requestCount();
        std::vector<std::shared_ptr<Recorder>> recorders;
        std::vector<std::shared_ptr<URLConnection>> connections;
        for (int i = 0; i < URLConnection::kMaximumTransfersPerHost; ++i) {
            recorders.push_back(std::make_shared<Recorder>());
            auto request = requestFor(server.url("/held" + std::to_string(i)));
            // Long enough that the 30 seconds added below do not end the six held loads as well.
            request.setTimeoutInterval(1000);
            connections.push_back(URLConnection::connectionWithRequest(request, recorders.back()));
        }
        // All six have to be at the server before the seventh starts, or it might find a free
        // place and not wait.
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return server.requestCount() == before + 6; }, 10));

        auto seventh = std::make_shared<Recorder>();
        std::optional<std::string> syncBody;
        std::atomic<bool> syncDone{false};
        std::thread syncLoad;
        auto request = requestFor(server.url("/seventh"));
        request.setTimeoutInterval(5);
        if (synchronous) {
            // The request is copied into the thread. The body is written before syncDone is set
            // and read after the join, so the two threads do not meet on it.
            syncLoad = std::thread([&, request] {
                if (auto data = URLConnection::sendSynchronousRequest(request, nullptr, nullptr))
                    syncBody = std::string(data->begin(), data->end());
                syncDone = true;
            });
        } else {
            connections.push_back(URLConnection::connectionWithRequest(request, seventh));
        }
        // Shows that the seventh has really joined the line; checks made before that would pass
        // even if it had not started yet.
        ASSERT_TRUE(RunLoop::main().runUntil([] { return URLConnection::waitingTransferCount() == 1; }, 10));
        // Another host goes at once.
        auto elsewhere = std::make_shared<Recorder>();
        auto otherConnection = URLConnection::connectionWithRequest(requestFor(other.url("/free")), elsewhere);
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return elsewhere->done(); }, 10));
        EXPECT_EQ(elsewhere->body, "answer to /free");
        // Waiting is not idleness: well past its 5-second time-out, the seventh is still in line.
        Clock::advance(30);
        // Turns the loop so that a time-out, had one been running, would be delivered before the
        // checks. In each round one of the two checks on the seventh has a load behind it.
        RunLoop::main().runUntil([] { return false; }, 0.05);
        EXPECT_EQ(URLConnection::waitingTransferCount(), 1u);
        EXPECT_TRUE(seventh->events.empty());
        EXPECT_FALSE(syncDone.load());
        // The server has not heard of the seventh: it is held back on the client's side, before
        // any request is sent.
        EXPECT_EQ(server.requestCount(), before + 6);

        // One permit ends one of the six, and that must be enough for the seventh to be sent and
        // answered while five are still held.
        release(1);
        auto seventhDone = [&] { return synchronous ? syncDone.load() : seventh->done(); };
        ASSERT_TRUE(RunLoop::main().runUntil(seventhDone, 10));
        if (syncLoad.joinable()) syncLoad.join();
        EXPECT_EQ(synchronous ? syncBody.value_or("(failed)") : seventh->body, "answer to /seventh");
        // Permits for the five that remain, whose loads must all finish normally after the long
        // wait.
        release(5);
        ASSERT_TRUE(RunLoop::main().runUntil(
            [&] { return std::all_of(recorders.begin(), recorders.end(), [](const auto& r) { return r->done(); }); }, 10));
        for (const auto& r : recorders) EXPECT_EQ(r->events.back(), "finish");
        // The highest number the server saw at any one time, over both rounds so far: the limit is
        // reached but not passed.
        EXPECT_EQ(server.maxConcurrentRequests(), URLConnection::kMaximumTransfersPerHost);
        EXPECT_EQ(URLConnection::waitingTransferCount(), 0u);
    }
}

// A synchronous load on the main thread blocks the loop that six asynchronous transfers to the
// same host deliver on: it does not wait behind them (they could never end).
TEST_F(URLConnectionTest, ASynchronousLoadDoesNotWaitBehindTransfersItsThreadHolds) {
    // Keeps the handlers of the held requests waiting until it is set. It is atomic because they
    // read it outside the test's thread.
    std::atomic<bool> open{false};
    LoopbackHTTPServer server([&](const HTTPServerRequest& q) {
        if (q.target.starts_with("/held"))
            while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return HTTPServerReply::ok("answer to " + q.target);
    });
    std::vector<std::shared_ptr<Recorder>> recorders;
    std::vector<std::shared_ptr<URLConnection>> connections;
    for (int i = 0; i < URLConnection::kMaximumTransfersPerHost; ++i) {
        recorders.push_back(std::make_shared<Recorder>());
        connections.push_back(URLConnection::connectionWithRequest(requestFor(server.url("/held")), recorders.back()));
    }
    // The six transfers are now at the server, and their replies can be delivered just by the main
    // loop, which the next call blocks.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return server.requestCount() == 6; }, 10));
    // Goes out as a seventh transfer to the host, beyond the usual limit. The six are still held,
    // so an answer here proves that it did not wait for one of them.
    auto data = URLConnection::sendSynchronousRequest(requestFor(server.url("/now")), nullptr, nullptr);
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->begin(), data->end()), "answer to /now");
    // Lets the six go only after the synchronous load has returned; they must still finish once
    // the loop turns again.
    open = true;
    ASSERT_TRUE(RunLoop::main().runUntil(
        [&] { return std::all_of(recorders.begin(), recorders.end(), [](const auto& r) { return r->done(); }); }, 10));
}
