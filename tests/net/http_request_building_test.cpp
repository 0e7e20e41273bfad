// What goes on the wire: methods, bodies, headers, persistent connections, TLS.
#include "tests/net/http_support.h"

#include "platform/network/HTTPCookie.h"
#include "platform/network/HTTPReadStream.h"
#include "src/net/ConnectionPool.h"

#include <cstdlib>
#include <fstream>

using namespace quillan;
using namespace quillan::net;
using namespace quillan::net::testing;
using quillan::test::HTTPServerReply;
using quillan::test::HTTPServerRequest;
using quillan::test::LoopbackHTTPServer;

namespace {
// Sends real requests to a loopback HTTP server, usually with startSynchronous, and compares what
// the server recorded (method, headers, body, connection count) with what the caller set; one test
// drives the connection pool directly. Temporary body files go under the directory named by
// QUILLAN_HOME, which must be set, since a std::string cannot be built from a null pointer. The
// user agent source, cookie storage, connection pool and clock are shared by the whole process, so
// a test that changes one of them puts it back or clears up after itself.
std::string tempFile(const std::string& name, const std::string& contents) {
    std::string path = std::string(std::getenv("QUILLAN_HOME")) + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}

// Unpacks with the request class's own decompressor. Data that does not unpack gives the text
// "<corrupt>", so a comparison fails with a readable message and no empty result is dereferenced.
std::string inflate(const std::string& gz) {
    auto out = HTTPRequest::uncompressZippedData(foundation::dataFromString(gz));
    return out ? foundation::stringFromData(*out) : "<corrupt>";
}
} // namespace

// One row of the method table: method is what the caller sets, expectedMethod is what the server
// must see. The two differ only where a body turns the request into a POST.
struct MethodCase {
    const char* name;
    std::string method;
    std::string body;
    std::string expectedMethod;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MethodCase. Failures then show the row's name and not a dump of its bytes.
void PrintTo(const MethodCase& c, std::ostream* out) { *out << c.name; }

class HTTPRequestMethods : public ::testing::TestWithParam<MethodCase> {};

// Runs once per row and reads the outcome from the server's record of the last request, so it is
// the wire that is checked and not the request object's own idea of its method.
TEST_P(HTTPRequestMethods, BodyDecidesTheMethodAndLength) {
    const auto& c = GetParam();
    LoopbackHTTPServer server([](const auto&) { return HTTPServerReply::ok("ok"); });
    auto r = HTTPRequest::requestWithURL(server.url("/m"));
    r->setRequestMethod(c.method);
    // For an empty body appendPostData is not called at all, so those rows show the method left
    // just as it was set.
    if (!c.body.empty()) r->appendPostData(foundation::dataFromString(c.body));
    r->startSynchronous();
    ASSERT_FALSE(r->error()) << r->error()->localizedDescription();
    auto seen = server.lastRequest();
    EXPECT_EQ(seen.method, c.expectedMethod);
    EXPECT_EQ(seen.body, c.body);
    // The length is counted in bytes: "put body" must be announced as "8". The rows without a body
    // make no claim about these headers.
    if (!c.body.empty()) {
        EXPECT_EQ(seen.header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_FALSE(seen.hasHeader("Content-Type")) << "nothing the caller did not set";
        EXPECT_FALSE(seen.hasHeader("Expect"));
    }
}

// PUT and POST keep their method with a body, while GET and DELETE become POST; without a body GET
// and DELETE go out unchanged. The last argument turns each row's name into the test's suffix, so
// names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, HTTPRequestMethods,
                         ::testing::Values(MethodCase{"PutWithBody", "PUT", "put body", "PUT"},
                                           MethodCase{"GetWithBodyPosts", "GET", "get body", "POST"},
                                           MethodCase{"DeleteWithBodyPosts", "DELETE", "x", "POST"},
                                           MethodCase{"PostWithBody", "POST", "a=1", "POST"},
                                           MethodCase{"GetWithoutBody", "GET", "", "GET"},
                                           MethodCase{"DeleteWithoutBody", "DELETE", "", "DELETE"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The body is 5000 equal characters, so its packed size differs plainly from its text size and a
// wrong Content-Length cannot pass by chance.
TEST(HTTPRequestBuilding, CompressedRequestBody) {
    LoopbackHTTPServer server([](const auto&) { return HTTPServerReply::ok("ok"); });
    auto r = HTTPRequest::requestWithURL(server.url());
    r->setShouldCompressRequestBody(true);
    std::string text(5000, 'z');
    r->appendPostData(foundation::dataFromString(text));
    r->startSynchronous();
    ASSERT_FALSE(r->error());
    auto seen = server.lastRequest();
    EXPECT_EQ(seen.header("Content-Encoding"), "gzip");
    EXPECT_EQ(inflate(seen.body), text);
    // The length must count the gzip bytes that were sent, not the 5000 bytes of text.
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(seen.body.size()));
}

// Builds one body from a file and a piece of memory while streaming from disk, first plain and
// then compressed. Each round has its own server and writes source.bin afresh.
TEST(HTTPRequestBuilding, BodyStreamedFromDiskPlainAndCompressed) {
    for (bool compress : {false, true}) {
        LoopbackHTTPServer server([](const auto&) { return HTTPServerReply::ok("ok"); });
        std::string text(300000, 'q');
        std::string source = tempFile("source.bin", text);
        auto r = HTTPRequest::requestWithURL(server.url());
        r->setShouldStreamPostDataFromDisk(true);
        r->setShouldCompressRequestBody(compress);
        // The order of the two calls is the order on the wire: 300000 bytes from the file, then
        // "END", which makes 300003 bytes before any compression.
        r->appendPostDataFromFile(source);
        r->appendPostData(foundation::dataFromString("END"));
        r->startSynchronous();
        ASSERT_FALSE(r->error());
        auto seen = server.lastRequest();
        // No method was set, so the POST comes from the body alone.
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(compress ? inflate(seen.body) : seen.body, text + "END");
        // postLength is the size as sent. In the compressed round it is therefore the packed size,
        // not 300003.
        EXPECT_EQ(r->postLength(), seen.body.size());
    }
}

TEST(HTTPRequestBuilding, MissingBodyFileFailsBeforeAnythingIsSent) {
    LoopbackHTTPServer server([](const auto&) { return HTTPServerReply::ok("ok"); });
    auto r = HTTPRequest::requestWithURL(server.url());
    // Nothing creates absent.bin, so the request cannot learn the size of its body.
    r->setPostBodyFilePath(std::string(std::getenv("QUILLAN_HOME")) + "/absent.bin");
    r->startSynchronous();
    ASSERT_TRUE(r->error());
    EXPECT_EQ(r->error()->code, 8);
    EXPECT_NE(r->error()->localizedDescription().find("Failed to get attributes for file at path '"), std::string::npos);
    // The server runs and could answer; a count of zero shows that the request gave up before
    // sending rather than failing halfway through its body.
    EXPECT_EQ(server.requestCount(), 0);
}

TEST(HTTPRequestBuilding, CookiesUserAgentAndCompressionHeaders) {
    LoopbackHTTPServer server([](const auto&) { return HTTPServerReply::ok("ok"); });
    // The source belongs to the class and not to one request, so it affects every request made
    // until it is replaced.
    HTTPRequest::UserAgentSource source;
    source.bundleInfo = {{"CFBundleDisplayName", "App"},
                         {"CFBundleShortVersionString", "1.0"},
                         {"CFBundleVersion", "42"}};
    HTTPRequest::setUserAgentSource(source);
    auto r = HTTPRequest::requestWithURL(server.url("/c"));
    network::HTTPCookie a, b;
    a.name = "a";
    a.value = "1";
    b.name = "b";
    b.value = "2";
    r->setRequestCookies({a, b});
    // With persistence off, the header is expected to hold just the two cookies given here, in the
    // order they were given.
    r->setUseCookiePersistence(false);
    r->startSynchronous();
    // Put back ahead of the checks. The next test sets no source of its own and relies on finding
    // an empty one.
    HTTPRequest::setUserAgentSource({});
    auto seen = server.lastRequest();
    EXPECT_EQ(seen.header("Cookie"), "a=1; b=2");
    // rfind with position 0 can match only at the start, so this is a prefix test. Display name,
    // short version and bundle version give "App 1.0 rv:42 ("; what follows the bracket is left
    // open.
    EXPECT_EQ(seen.header("User-Agent").rfind("App 1.0 rv:42 (", 0), 0u) << seen.header("User-Agent");
    EXPECT_EQ(seen.header("Accept-Encoding"), "gzip");
}

// Relies on the user agent source being empty, as the test before leaves it. Accept-Encoding is
// missing for another reason: this request refuses compressed responses, whereas the default sends
// "gzip".
TEST(HTTPRequestBuilding, NoUserAgentWithoutABundleName) {
    LoopbackHTTPServer server([](const auto&) { return HTTPServerReply::ok("ok"); });
    auto r = HTTPRequest::requestWithURL(server.url());
    r->setAllowCompressedResponse(false);
    r->startSynchronous();
    EXPECT_FALSE(server.lastRequest().hasHeader("User-Agent"));
    EXPECT_FALSE(server.lastRequest().hasHeader("Accept-Encoding"));
}

TEST(HTTPRequestBuilding, HTTPVersionOne) {
    LoopbackHTTPServer server([](const auto&) { return HTTPServerReply::ok("ok"); });
    auto r = HTTPRequest::requestWithURL(server.url());
    r->setUseHTTPVersionOne(true);
    r->startSynchronous();
    EXPECT_EQ(server.lastRequest().version, "HTTP/1.0");
}

TEST(HTTPRequestBuilding, CookiesSetByTheServerComeBack) {
    // The storage is shared by the process. A cookie left in it by an earlier test could join the
    // header that is compared as a whole below.
    network::HTTPCookieStorage::sharedHTTPCookieStorage().removeAll();
    LoopbackHTTPServer server([](const HTTPServerRequest& req) {
        // Path=/ makes the cookie valid for /page as well as for /login, where it was set.
        if (req.target == "/login") return HTTPServerReply::ok("in").with("Set-Cookie", "session=abc; Path=/");
        return HTTPServerReply::ok("page");
    });
    auto login = HTTPRequest::requestWithURL(server.url("/login"));
    login->startSynchronous();
    ASSERT_EQ(login->responseCookies().size(), 1u);
    EXPECT_EQ(login->responseCookies()[0].value, "abc");
    // No cookie is set on this request, so the one the server sees can only have come from what
    // the login stored.
    auto page = HTTPRequest::requestWithURL(server.url("/page"));
    page->startSynchronous();
    EXPECT_EQ(server.lastRequest().header("Cookie"), "session=abc");
    // The class keeps its own list of session cookies beside the shared storage, and the cookie
    // must appear there too. The list may hold others, so it is searched by name.
    bool inSession = false;
    for (const auto& c : HTTPRequest::sessionCookies())
        if (c.name == "session") inSession = true;
    EXPECT_TRUE(inSession);
    // Keeps the session cookie out of the requests of later tests.
    network::HTTPCookieStorage::sharedHTTPCookieStorage().removeAll();
}

// One row of reply headers and the reuse they should lead to. The timeout is compared only when
// reusable is true, so the 0 in the other rows is a filler and not an expected value.
struct KeepAliveCase {
    const char* name;
    std::string version;
    std::string connection; // "" = none
    std::string keepAlive;  // "" = none
    bool reusable;
    double timeout;
};

void PrintTo(const KeepAliveCase& c, std::ostream* out) { *out << c.name; }

class HTTPRequestKeepAlive : public ::testing::TestWithParam<KeepAliveCase> {};

// Checks reuse twice: by what the first request concluded from the reply, and by whether a second
// request really arrived over the same connection. One connection at the server means reuse, two
// mean a fresh one was opened.
TEST_P(HTTPRequestKeepAlive, TermsDecideReuse) {
    const auto& c = GetParam();
    LoopbackHTTPServer server([&](const auto&) {
        HTTPServerReply reply = HTTPServerReply::ok("k");
        reply.version = c.version;
        // An empty string leaves the header out altogether, which is not the same as sending it
        // with an empty value.
        if (!c.connection.empty()) reply.with("Connection", c.connection);
        if (!c.keepAlive.empty()) reply.with("Keep-Alive", c.keepAlive);
        return reply;
    });
    auto first = HTTPRequest::requestWithURL(server.url("/1"));
    first->startSynchronous();
    ASSERT_FALSE(first->error());
    EXPECT_EQ(first->connectionCanBeReused(), c.reusable);
    if (c.reusable) {
        EXPECT_EQ(first->persistentConnectionTimeoutSeconds(), c.timeout);
    }
    auto second = HTTPRequest::requestWithURL(server.url("/2"));
    second->startSynchronous();
    ASSERT_FALSE(second->error());
    EXPECT_EQ(server.connectionCount(), c.reusable ? 1 : 2);
}

// HTTP/1.1 allows reuse by default, for 60 seconds, while HTTP/1.0 needs an explicit keep-alive. A
// Keep-Alive header can also rule reuse out: with max=5 too few requests are left, though max=100
// and max=50 are enough, and terms that cannot be read count as a refusal.
INSTANTIATE_TEST_SUITE_P(
    Table, HTTPRequestKeepAlive,
    ::testing::Values(KeepAliveCase{"Http11Default", "HTTP/1.1", "", "", true, 60.0},
                      KeepAliveCase{"Http11Timeout15", "HTTP/1.1", "", "timeout=15, max=100", true, 15.0},
                      KeepAliveCase{"Http11FewRequestsLeft", "HTTP/1.1", "", "timeout=15, max=5", false, 0},
                      KeepAliveCase{"Http11NonsenseTerms", "HTTP/1.1", "", "nonsense", false, 0},
                      KeepAliveCase{"Http11ConnectionClose", "HTTP/1.1", "close", "", false, 0},
                      KeepAliveCase{"Http10Default", "HTTP/1.0", "", "", false, 0},
                      KeepAliveCase{"Http10KeepAlive", "HTTP/1.0", "keep-alive", "timeout=5, max=50", true, 5.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HTTPRequestConnections, SameServerReusesTheIdleRecord) {
    LoopbackHTTPServer server([](const auto&) { return HTTPServerReply::ok("r"); });
    auto first = HTTPRequest::requestWithURL(server.url("/1"));
    first->startSynchronous();
    auto second = HTTPRequest::requestWithURL(server.url("/2"));
    second->startSynchronous();
    // An ID of 0 stands for no persistent connection, so two zeros would be equal without proving
    // any reuse.
    EXPECT_NE(first->connectionID(), 0);
    EXPECT_EQ(first->connectionID(), second->connectionID());
    EXPECT_NE(first->requestID(), second->requestID());
    EXPECT_EQ(server.connectionCount(), 1);
    auto seen = server.receivedRequests();
    ASSERT_EQ(seen.size(), 2u);
    // The index counts from 1 on each connection, so 2 means the second request followed the first
    // on the same one.
    EXPECT_EQ(seen[1].indexOnConnection, 2);
}

// An idle connection is reused only while the server's keep-alive lasts; after that the next
// request opens a fresh one.
TEST(HTTPRequestConnections, AnIdleConnectionExpiresWithTheServersKeepAlive) {
    LoopbackHTTPServer server([](const auto&) { return HTTPServerReply::ok("r").with("Keep-Alive", "timeout=5, max=100"); });
    // The destructor runs on every way out of the test, a failed assertion included, so later
    // tests do not inherit the virtual clock.
    struct RealClockAfterwards {
        ~RealClockAfterwards() { foundation::Clock::useReal(); }
    } restore;
    foundation::Clock::useVirtual(foundation::Clock::now());
    // Returns the connection's ID, so that two calls can be compared to see whether they shared a
    // connection.
    auto get = [&](const char* path) {
        auto r = HTTPRequest::requestWithURL(server.url(path));
        r->startSynchronous();
        EXPECT_FALSE(r->error());
        return r->connectionID();
    };
    // The requests run at virtual seconds 0, 4 and 10. The second falls inside the 5 seconds
    // granted at 0. The third is too late whether the time is counted from the first reply, ending
    // at 5, or from the second, ending at 9.
    const long long first = get("/1");
    foundation::Clock::advance(4);
    EXPECT_EQ(get("/2"), first) << "within the keep-alive";
    foundation::Clock::advance(6);
    EXPECT_NE(get("/3"), first) << "past the keep-alive";
    EXPECT_EQ(server.connectionCount(), 2);
}

// A request that left its record idle (to wait for credentials, say) and comes back to it after
// another took it gets a record of its own; what it does with the one it remembers (let it go,
// throw it out) leaves the other's hold alone.
TEST(HTTPRequestConnections, ARecordAnotherRequestHoldsIsNeverHandedOut) {
    auto& pool = ConnectionPool::shared();
    const std::string scheme = "http", host = "127.0.0.1";
    const int port = 9; // no server: the records are never sent over
    const auto x = pool.nextRequestID(), y = pool.nextRequestID();
    // A minute ahead, so a released record stays idle for the whole test and does not expire
    // during it.
    const auto later = foundation::Date::now().addingSeconds(60);
    // The first argument is the record the request remembers from before, null if it has none. The
    // second is the ID of the request that will hold the result.
    auto shared = pool.choose(nullptr, x, scheme, host, port, nullptr);
    EXPECT_EQ(pool.choose(shared, x, scheme, host, port, nullptr)->id, shared->id) << "its own record, still held";
    pool.release(shared, x, later);
    // Now y holds the record that x still remembers. The remaining steps depend on this, hence the
    // assertion that ends the test.
    ASSERT_EQ(pool.choose(nullptr, y, scheme, host, port, nullptr)->id, shared->id);

    // x offers its old record, but y has it, so the pool must make a new one for x rather than
    // share.
    auto own = pool.choose(shared, x, scheme, host, port, nullptr);
    EXPECT_NE(own->id, shared->id);
    EXPECT_EQ(own->request, x);
    // Both calls name x while y is the holder, so they must change nothing. If they went by the
    // record alone, y would lose its connection in the middle of a request.
    pool.release(shared, x, later);
    pool.remove(shared, x);
    EXPECT_EQ(shared->request, y);
    pool.release(own, x, later);
    // Two records match the address at this point: shared, held by y, and own, idle. Only the idle
    // one may be given out.
    EXPECT_EQ(pool.choose(nullptr, x, scheme, host, port, nullptr)->id, own->id) << "the idle one, not the held one";

    pool.release(shared, y, later);
    EXPECT_EQ(pool.choose(shared, y, scheme, host, port, nullptr)->id, shared->id) << "idle again, so free to take";
    // Each record is removed by its present holder, y for shared and x for own, so the
    // process-wide pool keeps no records for this made-up address.
    pool.remove(shared, y);
    pool.remove(own, x);
}

// Two requests in a row to one server must use two connections, and an ID of 0 marks each as
// having no persistent connection.
TEST(HTTPRequestConnections, NoPersistentConnectionWhenNotAsked) {
    LoopbackHTTPServer server([](const auto&) { return HTTPServerReply::ok("r"); });
    for (int i = 0; i < 2; ++i) {
        auto r = HTTPRequest::requestWithURL(server.url());
        r->setShouldAttemptPersistentConnection(false);
        r->startSynchronous();
        EXPECT_EQ(r->connectionID(), 0);
    }
    EXPECT_EQ(server.connectionCount(), 2);
}

TEST(HTTPRequestConnections, ADroppedReusedConnectionIsRetriedOnceOnAFreshOne) {
    LoopbackHTTPServer server([](const HTTPServerRequest& req) {
        HTTPServerReply reply = HTTPServerReply::ok("fine");
        // Drops only the second request on the first connection. The retry comes in as the first
        // request on connection 2 and is answered.
        if (req.connection == 1 && req.indexOnConnection == 2) reply.closeWithoutReply = true;
        return reply;
    });
    auto first = HTTPRequest::requestWithURL(server.url("/1"));
    first->startSynchronous();
    auto second = HTTPRequest::requestWithURL(server.url("/2"));
    second->startSynchronous();
    // The drop stays hidden from the caller: the second request ends without an error and with the
    // full body.
    ASSERT_FALSE(second->error()) << second->error()->localizedDescription();
    EXPECT_EQ(bodyText(*second), "fine");
    EXPECT_EQ(server.connectionCount(), 2);
    // Three requests arrive: the first, the one that was dropped, and its retry.
    EXPECT_EQ(server.requestCount(), 3);
}

TEST(HTTPRequestConnections, ASecondDropFailsWithCode1) {
    LoopbackHTTPServer server([](const HTTPServerRequest& req) {
        HTTPServerReply reply = HTTPServerReply::ok("fine");
        // Only the very first request gets an answer. The second is dropped on the reused
        // connection, and its retry is dropped again on the fresh one.
        if (!(req.connection == 1 && req.indexOnConnection == 1)) reply.closeWithoutReply = true;
        return reply;
    });
    auto first = HTTPRequest::requestWithURL(server.url("/1"));
    first->startSynchronous();
    auto second = HTTPRequest::requestWithURL(server.url("/2"));
    second->startSynchronous();
    ASSERT_TRUE(second->error());
    EXPECT_EQ(second->error()->code, 1);
    EXPECT_EQ(server.requestCount(), 3); // the first, the drop, its one retry
}

// No request is ever answered here, so no idle connection can be involved. The retry therefore
// applies to new connections too, and it stops after one: two requests in all, then code 1.
TEST(HTTPRequestConnections, ADroppedFreshConnectionIsRetriedOnce) {
    LoopbackHTTPServer server([](const HTTPServerRequest&) {
        HTTPServerReply reply;
        reply.closeWithoutReply = true;
        return reply;
    });
    auto r = HTTPRequest::requestWithURL(server.url("/1"));
    r->startSynchronous();
    ASSERT_TRUE(r->error());
    EXPECT_EQ(r->error()->code, 1);
    EXPECT_EQ(server.requestCount(), 2);
}

// Runs two requests against one TLS server, differing only in the validation setting, so the
// certificate check alone decides between failure and success.
TEST(HTTPRequestTLS, SelfSignedCertificateFailsUnlessValidationIsOff) {
    LoopbackHTTPServer server([](const auto&) { return HTTPServerReply::ok("secret"); }, /*tls=*/true);
    auto checked = HTTPRequest::requestWithURL(server.url("/s"));
    checked->startSynchronous();
    ASSERT_TRUE(checked->error());
    EXPECT_EQ(checked->error()->code, 1);
    EXPECT_EQ(checked->error()->localizedDescription(),
              "A connection failure occurred: SSL problem (possibly a bad/expired/self-signed certificate)");
    // The certificate is rejected during the handshake, before the request goes out, so the server
    // has counted nothing.
    EXPECT_EQ(server.requestCount(), 0);

    auto trusting = HTTPRequest::requestWithURL(server.url("/s"));
    // The setting is made on this request object; the request before it kept the default, which
    // validates.
    trusting->setValidatesSecureCertificate(false);
    trusting->startSynchronous();
    ASSERT_FALSE(trusting->error()) << trusting->error()->localizedDescription();
    EXPECT_EQ(bodyText(*trusting), "secret");
}
