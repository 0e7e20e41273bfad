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
