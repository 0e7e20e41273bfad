#include "tests/net/http_support.h"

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
