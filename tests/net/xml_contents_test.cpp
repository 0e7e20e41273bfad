// Remote XML documents read through the request engine: XMLDocument's initWithContentsOfURL on
// http URLs, against a loopback server.
#include "src/formats/XMLDocument.h"
#include "src/net/HTTPRequest.h"
#include "tests/support/LoopbackHTTPServer.h"
#include "tests/support/RefusedPort.h"

#include <gtest/gtest.h>

using namespace quillan;
using formats::XMLDocument;
using test::HTTPServerReply;
using test::HTTPServerRequest;
using test::LoopbackHTTPServer;

namespace {

// The handler picks its reply by path, and each case reads one path with a named encoding. An
// empty rootText means a document whose title is looked up by XPath, a filled one is compared with
// the root's text, and nullopt expects no document.
TEST(XMLContentsOfURL, RemoteDocumentsComeThroughTheEngine) {
    LoopbackHTTPServer server([](const HTTPServerRequest& r) {
        if (r.target == "/feed.xml") return HTTPServerReply::ok("<rss><channel><title>Remote</title></channel></rss>");
        // Location is a bare path, so the engine has to resolve it against the server's own
        // address before asking again.
        if (r.target == "/moved") return HTTPServerReply::status_(302, "Found").with("Location", "/feed.xml");
        if (r.target == "/packed") {
            auto reply = HTTPServerReply::ok("<a>gzip</a>");
            reply.gzip = true;
            return reply;
        }
        // A lone E9 byte is not valid UTF-8, so the text can only be read with the encoding the
        // case passes. The two bytes C3 A9 expected back are the same letter in UTF-8.
        if (r.target == "/latin1") return HTTPServerReply::ok("<a>caf\xE9</a>");
        if (r.target == "/empty") return HTTPServerReply::ok("");
        // The body is well-formed markup, so a reader that ignored the status would return a
        // document here.
        return HTTPServerReply::status_(404, "Not Found", "<html>missing</html>");
    });
    struct Case {
        const char* path;
        const char* encoding;
        std::optional<std::string> rootText; // nullopt: no document
        std::string errorDomain;
        long long errorCode;
    };
    const Case cases[] = {
        {"/feed.xml", "UTF-8", "", "", 0},
        // The engine follows the redirect and inflates the body.
        {"/moved", "UTF-8", "", "", 0},
        {"/packed", "UTF-8", "gzip", "", 0},
        {"/latin1", "ISO-8859-1", "caf\xC3\xA9", "", 0},
        {"/empty", "UTF-8", std::nullopt, formats::kXMLErrorDomain, -1},
        {"/missing", "UTF-8", std::nullopt, "NSCocoaErrorDomain", 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The error starts out filled, so the successful cases also prove that a good read clears
        // it to an empty domain and code 0.
        foundation::Error error{"stale", 99};
        auto url = foundation::URL::parse(server.url(c.path));
        ASSERT_TRUE(url);
        auto doc = XMLDocument::initWithContentsOfURL(*url, c.encoding, 0, &error);
        // Stops the test on a mismatch, because the checks below dereference rootText whenever doc
        // is set.
        ASSERT_EQ(bool(doc), bool(c.rootText));
        EXPECT_EQ(error.domain, c.errorDomain);
        EXPECT_EQ(error.code, c.errorCode);
        if (doc && !c.rootText->empty()) {
            EXPECT_EQ(doc->rootElement()->stringValue(), c.rootText);
        }
        if (doc && c.rootText->empty()) {
            EXPECT_EQ(doc->nodesForXPath("//title").at(0)->stringValue(), "Remote");
        }
    }
    // Each read asks the server (nothing is served from a cache).
    const int before = server.requestCount();
    // Neither path redirects, so two reads must add exactly two requests.
    EXPECT_TRUE(XMLDocument::initWithContentsOfURL(*foundation::URL::parse(server.url("/feed.xml"))));
    EXPECT_TRUE(XMLDocument::initWithContentsOfURL(*foundation::URL::parse(server.url("/feed.xml"))));
    EXPECT_EQ(server.requestCount(), before + 2);
    EXPECT_EQ(server.lastRequest().method, "GET");
}

TEST(XMLContentsOfURL, AFailedRequestGivesItsError) {
    const std::string url = test::refusedURL("/gone.xml");
    foundation::Error error;
    EXPECT_FALSE(XMLDocument::initWithContentsOfURL(*foundation::URL::parse(url), 0, &error));
    EXPECT_EQ(error.domain, net::kHTTPRequestErrorDomain);
    EXPECT_NE(error.code, 0);
    // Schemes the engine does not speak are still refused.
    EXPECT_FALSE(XMLDocument::initWithContentsOfURL(*foundation::URL::parse("ftp://127.0.0.1/a.xml"), 0, &error));
    // The error object is reused from the refused connection above, so the later failure has to
    // write its own code.
    EXPECT_EQ(error.code, 262);
}

} // namespace
