#include "platform/network/HTTPMessage.h"

#include <gtest/gtest.h>

using namespace quillan::network;

TEST(HTTPMessage, RequestNeedsAMethodAndAnHTTPURL) {
    EXPECT_TRUE(HTTPMessage::createRequest("GET", "http://example.test/a"));
    EXPECT_TRUE(HTTPMessage::createRequest("PUT", "HTTPS://example.test:8443/"));
    EXPECT_FALSE(HTTPMessage::createRequest("", "http://example.test/"));
    EXPECT_FALSE(HTTPMessage::createRequest("G ET", "http://example.test/"));
    EXPECT_FALSE(HTTPMessage::createRequest("GET", "ftp://example.test/"));
    EXPECT_FALSE(HTTPMessage::createRequest("GET", "http:///nohost"));
    EXPECT_FALSE(HTTPMessage::createRequest("GET", "http://example.test/a b"));
    EXPECT_FALSE(HTTPMessage::createRequest("GET", "http://example.test/", "HTTP/2"));
}

TEST(HTTPMessage, RequestHeadersReplaceCaseInsensitively) {
    auto m = HTTPMessage::createRequest("GET", "http://example.test/");
    m->setHeaderFieldValue("X-One", "1");
    m->setHeaderFieldValue("x-one", "2");
    m->setHeaderFieldValue("X-Two", "t");
    m->setHeaderFieldValue("X-Two", std::nullopt);
    EXPECT_EQ(m->headerFieldValue("X-ONE"), "2");
    EXPECT_FALSE(m->headerFieldValue("X-Two"));
    EXPECT_EQ(m->headerFieldList().size(), 1u);
}

TEST(HTTPMessage, HeaderFieldsThatWouldSplitTheMessage) {
    EXPECT_TRUE(isValidHeaderFieldName("X-Test"));
    for (std::string name : {"", "X Test", "X-Test:", "X-Test\r\nX-Injected", "X\tTest"})
        EXPECT_FALSE(isValidHeaderFieldName(name)) << name;
    EXPECT_TRUE(isValidHeaderFieldValue("a\tb; c=\"d\" \xC3\xA9"));
    EXPECT_TRUE(isValidHeaderFieldValue(""));
    for (std::string value : {std::string("a\r\nX: 1"), std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)})
        EXPECT_FALSE(isValidHeaderFieldValue(value)) << value.size();
}

struct HeadCase {
    const char* name;
    std::string block;
    bool complete;
    int status;
    std::string statusLine;
};

void PrintTo(const HeadCase& c, std::ostream* out) { *out << c.name; }

class HTTPMessageHeads : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HTTPMessageHeads, ParsesOrRejects) {
    const auto& c = GetParam();
    auto m = HTTPMessage::responseFromHeaderBlock(c.block);
    ASSERT_EQ(static_cast<bool>(m), c.complete) << c.block;
    if (!m) return;
    EXPECT_EQ(m->responseStatusCode(), c.status);
    EXPECT_EQ(m->responseStatusLine(), c.statusLine);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HTTPMessageHeads,
    ::testing::Values(HeadCase{"Complete", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", true, 200, "HTTP/1.1 200 OK"},
                      HeadCase{"BareLineFeeds", "HTTP/1.0 404 Not Found\n\n", true, 404, "HTTP/1.0 404 Not Found"},
                      HeadCase{"NoReasonPhrase", "HTTP/1.1 204\r\n\r\n", true, 204, "HTTP/1.1 204"},
                      HeadCase{"InterimResponseSkipped",
                               "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nX: y\r\n\r\n", true, 201,
                               "HTTP/1.1 201 Created"},
                      HeadCase{"Unfinished", "HTTP/1.1 200 OK\r\nA: b\r\n", false, 0, ""},
                      HeadCase{"StatusNotANumber", "HTTP/1.1 2x0 OK\r\n\r\n", false, 0, ""},
                      HeadCase{"HeaderWithoutColon", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", false, 0, ""},
                      HeadCase{"NoStatusLine", "A: b\r\n\r\n", false, 0, ""},
                      HeadCase{"Empty", "", false, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HTTPMessage, ResponseHeaderNamesAreCanonicalAndRepeatsJoined) {
    auto m = HTTPMessage::responseFromHeaderBlock(
        "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\nETag: \"x\"\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\n"
        "X-Folded: one\r\n two\r\n\r\n");
    ASSERT_TRUE(m);
    auto all = m->allHeaderFields();
    EXPECT_EQ(all["Content-Type"].stringValue(), "text/html");
    EXPECT_EQ(all["Etag"].stringValue(), "\"x\"");
    EXPECT_EQ(all["Set-Cookie"].stringValue(), "a=1, b=2");
    EXPECT_EQ(all["X-Folded"].stringValue(), "one two");
    EXPECT_EQ(canonicalHeaderName("www-authenticate"), "Www-Authenticate");
}

TEST(HTTPMessage, ManyRepeatsOfOneFieldJoinInOrder) {
    std::string head = "HTTP/1.1 200 OK\r\nA: first\r\n";
    constexpr int kRepeats = 5000;
    for (int i = 0; i < kRepeats; ++i) head += (i % 2 ? "x-many: " : "X-Many: ") + std::to_string(i) + "\r\n";
    head += "B: last\r\n\r\n";
    auto m = HTTPMessage::responseFromHeaderBlock(head);
    ASSERT_TRUE(m);
    auto all = m->allHeaderFields();
    ASSERT_EQ(all.keys(), (std::vector<std::string>{"A", "X-Many", "B"}));
    std::string expected;
    for (int i = 0; i < kRepeats; ++i) expected += (i ? ", " : "") + std::to_string(i);
    EXPECT_EQ(all["X-Many"].stringValue(), expected);
}
