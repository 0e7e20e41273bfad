#include "tests/net/http_support.h"

#include <thread>

using namespace quillan;
using namespace quillan::net;
using namespace quillan::net::testing;
using quillan::test::HTTPServerReply;
using quillan::test::LoopbackHTTPServer;

TEST(HTTPRequestBasic, SynchronousGetOnTheMainThread) {
    LoopbackHTTPServer server([](const auto&) { return HTTPServerReply::ok("hello"); });
    auto r = HTTPRequest::requestWithURL(server.url("/x"));
    r->startSynchronous();
    ASSERT_FALSE(r->error()) << r->error()->localizedDescription();
    EXPECT_EQ(r->responseStatusCode(), 200);
    EXPECT_EQ(bodyText(*r), "hello");
    EXPECT_EQ(server.lastRequest().target, "/x");
}

TEST(HTTPRequestBasic, AsynchronousGetReportsOnTheMainThread) {
    LoopbackHTTPServer server([](const auto&) { return HTTPServerReply::ok("async"); });
    auto d = std::make_shared<RecordingDelegate>();
    auto r = HTTPRequest::requestWithURL(server.url("/a"));
    r->setDelegate(d);
    r->startAsynchronous();
    ASSERT_TRUE(waitFor(*d));
    EXPECT_EQ(d->count("finished"), 1);
    EXPECT_EQ(d->count("failed"), 0);
    EXPECT_FALSE(d->offMainThread);
    EXPECT_EQ(bodyText(*r), "async");
}

// Text properties may be read on one thread while another sets them: every read sees one whole
// value, never a string torn by a concurrent write (the two values differ in length so that a
// write reallocates).
TEST(HTTPRequestBasic, TextPropertiesAreReadWholeWhileAnotherThreadSetsThem) {
    auto r = HTTPRequest::requestWithURL("http://127.0.0.1/");
    const std::string shortName = "ann", longName(200, 'b');
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 5000; ++i) {
            r->setUsername(i % 2 ? longName : shortName);
            r->setProxyHost(i % 2 ? shortName : longName);
        }
        done = true;
    });
    int torn = 0;
    while (!done) {
        std::string user = r->username(), host = r->proxyHost();
        if (user != shortName && user != longName && !user.empty()) ++torn;
        if (host != shortName && host != longName && !host.empty()) ++torn;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
}

// Requests of every kind take turns on one kept-alive connection (and on the transfer handles
// the engine keeps between them): each goes out exactly as it was made, with nothing of the
// method, body or settings of the one before it.
TEST(HTTPRequestBasic, RequestsOfEveryKindTakeTurnsWithNothingLeftFromTheLastOne) {
    LoopbackHTTPServer server([](const test::HTTPServerRequest& q) {
        return HTTPServerReply::ok(q.method + ":" + q.body);
    });
    struct Step {
        const char* method;
        const char* body; // "" for none
        bool persistent;
        const char* expectedBody; // what comes back ("" for HEAD)
    };
    const Step steps[] = {
        {"GET", "", true, "GET:"},     {"HEAD", "", true, ""},         {"GET", "", true, "GET:"},
        {"POST", "a=1", true, "POST:a=1"}, {"GET", "", true, "GET:"},  {"PUT", "put", true, "PUT:put"},
        {"DELETE", "", true, "DELETE:"}, {"GET", "", true, "GET:"},    {"GET", "", false, "GET:"},
        {"GET", "", true, "GET:"},     {"GET", "", true, "GET:"},
    };
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(index++) + ": " + step.method);
        auto r = HTTPRequest::requestWithURL(server.url("/turn"));
        r->setRequestMethod(step.method);
        if (*step.body) r->appendPostData(foundation::dataFromString(step.body));
        r->setShouldAttemptPersistentConnection(step.persistent);
        r->startSynchronous();
        ASSERT_FALSE(r->error()) << r->error()->localizedDescription();
        EXPECT_EQ(bodyText(*r), step.expectedBody);
        const auto seen = server.lastRequest();
        EXPECT_EQ(seen.method, step.method);
        EXPECT_EQ(seen.body, step.body);
        EXPECT_EQ(seen.hasHeader("Content-Length") || seen.hasHeader("Transfer-Encoding"), *step.body != '\0');
    }
    // The one request that would not share its connection closed it; all others shared.
    EXPECT_EQ(server.connectionCount(), 2);
}
