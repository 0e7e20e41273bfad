// Reading responses: redirects, read sizes, charsets, downloads, the data delegate, progress.
#include "tests/net/http_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace quillan;
using namespace quillan::net;
using namespace quillan::net::testing;
using quillan::test::gzipString;
using quillan::test::HTTPServerReply;
using quillan::test::HTTPServerRequest;
using quillan::test::LoopbackHTTPServer;

namespace {
// QUILLAN_HOME must be set before these tests run, because getenv gives null for an unset variable
// and a std::string cannot be built from null.
std::string home() { return std::getenv("QUILLAN_HOME"); }

// Binary mode keeps the bytes as they are on disk, so the result can be compared exactly. A file
// that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The body is never empty, so a test that reads the final page's text knows it did not get the
// body of the redirect itself. The location goes out as given, relative or absolute.
HTTPServerReply redirect(int status, const std::string& location) {
    HTTPServerReply r = HTTPServerReply::status_(status, "Moved", "moved");
    r.with("Location", location);
    return r;
}
} // namespace

// One row of the redirect table: the status the server answers a POST with, the RFC 2616 switch,
// and what the second request must then look like.
struct RedirectCase {
    const char* name;
    int status;
    bool rfc2616;
    std::string expectedMethod;
    bool bodyKept;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing case would be printed as raw bytes rather than by name.
void PrintTo(const RedirectCase& c, std::ostream* out) { *out << c.name; }

class HTTPRequestRedirects : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(HTTPRequestRedirects, MethodAndBodyAfterARedirectedPost) {
    const auto& c = GetParam();
    LoopbackHTTPServer server([&](const HTTPServerRequest& req) {
        if (req.target == "/form") return redirect(c.status, "/done");
        return HTTPServerReply::ok("landed");
    });
    auto r = HTTPRequest::requestWithURL(server.url("/form"));
    r->setShouldUseRFC2616RedirectBehaviour(c.rfc2616);
    r->appendPostData(foundation::dataFromString("field=1"));
    r->startSynchronous();
    // The streamed text is evaluated only when the assertion fails, so the error is dereferenced
    // only when there is one.
    ASSERT_FALSE(r->error()) << r->error()->localizedDescription();
    EXPECT_EQ(bodyText(*r), "landed");
    EXPECT_EQ(r->url()->absoluteString(), server.url("/done"));
    EXPECT_EQ(r->originalURL()->absoluteString(), server.url("/form"));
    EXPECT_EQ(r->redirectCount(), 1);
    // The server has seen two requests by now, and the last is the one made after the redirect.
    // Its method, body and headers are what the table row describes.
    auto seen = server.lastRequest();
    EXPECT_EQ(seen.target, "/done");
    EXPECT_EQ(seen.method, c.expectedMethod);
    EXPECT_EQ(seen.body, c.bodyKept ? "field=1" : "");
    // When the body is dropped its length header has to go as well. A GET that still announced the
    // 7 bytes of "field=1" would leave a server waiting for them.
    EXPECT_EQ(seen.hasHeader("Content-Length"), c.bodyKept);
}

// Without the switch 301, 302 and 303 turn the POST into a bodiless GET, and 307 repeats it whole.
// With the switch 302 keeps the POST too, while 303 still becomes a GET. The last argument turns
// each row's name into the test's suffix, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, HTTPRequestRedirects,
                         ::testing::Values(RedirectCase{"Found302BecomesGet", 302, false, "GET", false},
                                           RedirectCase{"SeeOther303BecomesGet", 303, false, "GET", false},
                                           RedirectCase{"Moved301BecomesGet", 301, false, "GET", false},
                                           RedirectCase{"Temporary307KeepsPost", 307, false, "POST", true},
                                           RedirectCase{"Found302KeepsPostByRFC2616", 302, true, "POST", true},
                                           RedirectCase{"SeeOther303BecomesGetByRFC2616", 303, true, "GET", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The last segment of /a/b/start is dropped to give /a/b/, the ".." climbs to /a/, and c/next?x=1
// is added. The server echoes the target it was asked for, so the body shows the resolved path
// together with its query.
TEST(HTTPRequestRedirect, RelativeLocationResolvesAgainstTheCurrentURL) {
    LoopbackHTTPServer server([](const HTTPServerRequest& req) {
        if (req.target == "/a/b/start") return redirect(302, "../c/next?x=1");
        return HTTPServerReply::ok(req.target);
    });
    auto r = HTTPRequest::requestWithURL(server.url("/a/b/start"));
    r->startSynchronous();
    EXPECT_EQ(bodyText(*r), "/a/c/next?x=1");
}

TEST(HTTPRequestRedirect, FiveHopsAreFollowedTheSixthFailsWithCode9) {
    for (int hops : {5, 6}) {
        LoopbackHTTPServer server([&](const HTTPServerRequest& req) {
            // The path is a counter: skipping the slash turns "/3" into 3, and each answer below
            // the hop count points to the next number.
            int n = std::atoi(req.target.c_str() + 1);
            if (n < hops) return redirect(302, "/" + std::to_string(n + 1));
            return HTTPServerReply::ok("end");
        });
        auto d = std::make_shared<RecordingDelegate>();
        auto r = HTTPRequest::requestWithURL(server.url("/0"));
        r->setDelegate(d);
        r->startSynchronous();
        if (hops == 5) {
            EXPECT_FALSE(r->error());
            EXPECT_EQ(bodyText(*r), "end");
        } else {
            ASSERT_TRUE(r->error());
            EXPECT_EQ(r->error()->code, 9);
            EXPECT_EQ(r->error()->localizedDescription(),
                      "The request failed because it redirected too many times");
            // Paths /0 to /5 are each requested once. The redirect from /5 to /6 would be the
            // sixth, so it is refused and /6 is never asked for.
            EXPECT_EQ(server.requestCount(), 6);
        }
        // Callbacks may still be waiting on the main loop when startSynchronous returns, so the
        // loop is pumped until the end is recorded and only then are the events counted.
        foundation::RunLoop::main().runUntil([&] { return d->done(); }, 5);
        // A start is reported for the first request and again for each redirect that is followed.
        // That makes 5 + 1 = 6 in both rounds, since the refused sixth hop starts nothing.
        EXPECT_EQ(d->count("started"), std::min(hops, 5) + 1);
    }
}

TEST(HTTPRequestRedirect, StatusesThatAreNotFollowed) {
    // Both replies carry a Location header, so it is the status alone that decides against
    // following. The request count of 1 shows that /elsewhere was not tried.
    for (int status : {300, 304}) {
        LoopbackHTTPServer server([&](const auto&) { return redirect(status, "/elsewhere"); });
        auto r = HTTPRequest::requestWithURL(server.url("/here"));
        r->startSynchronous();
        EXPECT_EQ(r->responseStatusCode(), status);
        EXPECT_EQ(server.requestCount(), 1);
    }
}

TEST(HTTPRequestRedirect, NoRedirectWhenSwitchedOff) {
    LoopbackHTTPServer server([](const auto&) { return redirect(302, "/x"); });
    auto r = HTTPRequest::requestWithURL(server.url("/"));
    r->setShouldRedirect(false);
    r->startSynchronous();
    // With following switched off the 302 itself is the final response, and its Location is left
    // for the caller to deal with.
    EXPECT_EQ(r->responseStatusCode(), 302);
    EXPECT_EQ(server.requestCount(), 1);
}

TEST(HTTPRequestRedirect, CredentialsStayWithTheirServer) {
    // Same host, another port: another origin.
    LoopbackHTTPServer other([](const auto&) { return HTTPServerReply::ok("other"); });
    // The chain is /start, then /same on the same server, then /away on the other one. Each status
    // runs it afresh with a new origin, while the other server lives through both rounds, which is
    // why its last request is the one examined.
    for (int status : {302, 307}) {
        LoopbackHTTPServer origin([&](const HTTPServerRequest& req) {
            if (req.target == "/start") return redirect(status, "/same");
            if (req.target == "/same") return redirect(status, other.url("/away"));
            return HTTPServerReply::ok("?");
        });
        auto r = HTTPRequest::requestWithURL(origin.url("/start"));
        r->setUsername("user");
        r->setPassword("secret");
        // A hand-set Authorization header competes with the user name and password here. The
        // origin must see the Basic value made from user:secret, and the other server must see
        // neither that nor the bearer token.
        r->addRequestHeader("Authorization", "Bearer token");
        r->startSynchronous();
        ASSERT_FALSE(r->error());
        EXPECT_EQ(bodyText(*r), "other");
        auto atOrigin = origin.receivedRequests();
        // This has to be an assertion that stops the test, because the next lines index both
        // entries.
        ASSERT_EQ(atOrigin.size(), 2u);
        EXPECT_EQ(atOrigin[0].header("Authorization"), "Basic dXNlcjpzZWNyZXQ=");
        EXPECT_EQ(atOrigin[1].header("Authorization"), "Basic dXNlcjpzZWNyZXQ=") << "same origin keeps them";
        auto away = other.lastRequest();
        EXPECT_FALSE(away.hasHeader("Authorization")) << status << ": " << away.header("Authorization");
    }
}

TEST(HTTPRequestResponse, ReadSizeByExpectedLength) {
    struct Case {
        unsigned long long length;
        std::size_t size;
    } cases[] = {{0, 16384}, {1000, 16384}, {65536, 16384}, {100000, 65536}, {262144, 65536}, {300000, 262144}};
    for (const auto& c : cases) EXPECT_EQ(HTTPRequest::readSizeForContentLength(c.length), c.size) << c.length;
}

TEST(HTTPRequestResponse, DataDelegateGetsEveryChunkAndTheRequestKeepsNone) {
    std::string big(100000, 'd');
    // Every seventh byte is replaced by a changing letter, for instance 'h' at index 7 and 'o' at
    // index 14. In a body of one repeated letter, chunks joined in the wrong order would go
    // unnoticed.
    for (int i = 0; i < 100000; i += 7) big[i] = static_cast<char>('a' + i % 26);
    LoopbackHTTPServer server([&](const auto&) { return HTTPServerReply::ok(big); });
    auto d = std::make_shared<RecordingDelegate>();
    // This must be set before the request starts, since it is the delegate's answer to whether it
    // wants the data handed to it.
    d->takesData = true;
    auto r = HTTPRequest::requestWithURL(server.url());
    r->setDelegate(d);
    r->startAsynchronous();
    ASSERT_TRUE(waitFor(*d));
    std::string joined;
    for (const auto& chunk : d->chunks) {
        // The body of 100000 bytes falls in the step that reads at most 65536 at a time, so no
        // chunk may be larger than that.
        EXPECT_LE(chunk.size(), 65536u);
        joined += foundation::stringFromData(chunk);
    }
    EXPECT_EQ(joined, big);
    // Bytes handed to the delegate are not also stored in the request, yet they still count in
    // totalBytesRead.
    EXPECT_TRUE(r->rawResponseData().empty());
    EXPECT_EQ(r->totalBytesRead(), big.size());
    // The request runs asynchronously, but each callback the delegate noted must have arrived on
    // the main thread.
    EXPECT_FALSE(d->offMainThread);
}

// The text is the expected string in UTF-8, and "<nil>" in it means that decoding must give no
// string at all.
struct CharsetCase {
    const char* name;
    std::string contentType;
    std::string body;
    unsigned long encoding;
    std::string text;
};

void PrintTo(const CharsetCase& c, std::ostream* out) { *out << c.name; }

class HTTPRequestCharsets : public ::testing::TestWithParam<CharsetCase> {};

TEST_P(HTTPRequestCharsets, ResponseStringDecodesByContentType) {
    const auto& c = GetParam();
    LoopbackHTTPServer server([&](const auto&) {
        auto reply = HTTPServerReply::ok(c.body);
        // An empty contentType in the table means that the test adds no such header to the reply.
        if (!c.contentType.empty()) reply.with("Content-Type", c.contentType);
        return reply;
    });
    auto r = HTTPRequest::requestWithURL(server.url());
    r->startSynchronous();
    // The encoding is checked apart from the text because it is reported even when the body cannot
    // be decoded with it, as in the InvalidUtf8 row.
    EXPECT_EQ(r->responseEncoding(), c.encoding);
    EXPECT_EQ(r->responseString().value_or("<nil>"), c.text);
}

// A missing or unknown charset falls back to Latin-1, where the single byte E9 is an accented e
// and comes out as the two UTF-8 bytes C3 A9. A declared UTF-8 has no such fallback: FF cannot
// occur in UTF-8, so that body gives no string.
INSTANTIATE_TEST_SUITE_P(
    Table, HTTPRequestCharsets,
    ::testing::Values(CharsetCase{"Utf8", "text/html; charset=utf-8", "caf\xc3\xa9", foundation::kUTF8StringEncoding, "caf\xc3\xa9"},
                      CharsetCase{"Utf8UpperCaseWithParameter", "text/html; charset=UTF-8; x=y", "\xe2\x82\xac", foundation::kUTF8StringEncoding, "\xe2\x82\xac"},
                      CharsetCase{"QuotedAfterBlanks", "text/html; charset=  \"utf-8\"", "caf\xc3\xa9", foundation::kUTF8StringEncoding, "caf\xc3\xa9"},
                      CharsetCase{"UnknownCharsetIsLatin1", "text/html; charset=no-such-set", "caf\xe9", foundation::kISOLatin1StringEncoding, "caf\xc3\xa9"},
                      CharsetCase{"NoCharsetIsLatin1", "text/plain", "caf\xe9", foundation::kISOLatin1StringEncoding, "caf\xc3\xa9"},
                      CharsetCase{"NoContentType", "", "plain", foundation::kISOLatin1StringEncoding, "plain"},
                      CharsetCase{"InvalidUtf8", "text/plain; charset=utf-8", "bad \xff", foundation::kUTF8StringEncoding, "<nil>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HTTPRequestResponse, GzipAndChunkedBodiesInMemory) {
    std::string text = "the quick brown fox " + std::string(3000, 'f');
    // The same compressed body is sent with and without chunked framing. The framing has to come
    // off before inflating, or the chunk sizes would end up in the gzip stream.
    for (bool chunked : {false, true}) {
        LoopbackHTTPServer server([&](const auto&) {
            auto reply = HTTPServerReply::ok(text);
            reply.gzip = true;
            reply.chunked = chunked;
            return reply;
        });
        auto r = HTTPRequest::requestWithURL(server.url());
        r->startSynchronous();
        ASSERT_FALSE(r->error());
        EXPECT_TRUE(r->isResponseCompressed());
        EXPECT_EQ(bodyText(*r), text);
    }
}

TEST(HTTPRequestResponse, CorruptGzipBodyInMemoryFailsWithCode8) {
    LoopbackHTTPServer server([](const auto&) {
        auto reply = HTTPServerReply::ok("");
        std::string gz = gzipString(std::string(2000, 'x'));
        // The flipped bits damage the compressed data, and the cut below takes 6 of the 8 bytes of
        // gzip's trailer.
        gz[gz.size() / 2] ^= 0x55;
        gz.resize(gz.size() - 6);
        // Content-Length is computed after the cut, so the transfer itself is complete and only
        // the decompression can fail.
        reply.raw = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) +
                    "\r\n\r\n" + gz;
        return reply;
    });
    auto d = std::make_shared<RecordingDelegate>();
    auto r = HTTPRequest::requestWithURL(server.url());
    r->setDelegate(d);
    r->startSynchronous();
    ASSERT_TRUE(r->error());
    EXPECT_EQ(r->error()->code, 8);
    EXPECT_NE(r->error()->localizedDescription().find("Decompression of"), std::string::npos);
    EXPECT_FALSE(r->responseData());
    foundation::RunLoop::main().runUntil([&] { return d->done(); }, 5);
    // The damage shows only once the whole body has arrived, yet the delegate must hear a single
    // failure and no success.
    EXPECT_EQ(d->count("finished"), 0);
    EXPECT_EQ(d->count("failed"), 1);
}

TEST(HTTPRequestResponse, MalformedResponseIsAConnectionFailureNotACrash) {
    // The first reply has no status line, the second has a status that is not a number, and the
    // third has a chunk size that is not hexadecimal. Each must end in error code 1.
    for (std::string raw : {std::string("garbage\r\n\r\n"), std::string("HTTP/1.1 abc\r\n\r\n"),
                            std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")}) {
        LoopbackHTTPServer server([&](const auto&) {
            HTTPServerReply reply;
            reply.raw = raw;
            reply.closeAfter = true;
            return reply;
        });
        auto r = HTTPRequest::requestWithURL(server.url());
        r->setShouldAttemptPersistentConnection(false);
        r->startSynchronous();
        ASSERT_TRUE(r->error()) << raw;
        EXPECT_EQ(r->error()->code, 1);
    }
}

TEST(HTTPRequestDownload, PlainAndGzipDownloadsLandAtTheDestination) {
    std::string text = "downloaded " + std::string(70000, 'p');
    for (bool gzip : {false, true}) {
        LoopbackHTTPServer server([&](const auto&) {
            auto reply = HTTPServerReply::ok(text);
            reply.gzip = gzip;
            return reply;
        });
        std::string dest = home() + (gzip ? "/gz.txt" : "/plain.txt");
        // Old contents are put in place first, so the test also shows that a finished download
        // replaces an existing file.
        std::ofstream(dest) << "old";
        auto r = HTTPRequest::requestWithURL(server.url());
        r->setDownloadDestinationPath(dest);
        r->startSynchronous();
        ASSERT_FALSE(r->error()) << r->error()->localizedDescription();
        EXPECT_EQ(readFile(dest), text);
        // Once the file is in place the request no longer names a temporary file, and the body was
        // not kept in memory either.
        EXPECT_TRUE(r->temporaryFileDownloadPath().empty());
        EXPECT_TRUE(r->rawResponseData().empty());
    }
}

TEST(HTTPRequestDownload, CorruptGzipDownloadLeavesThePreviousFileAlone) {
    LoopbackHTTPServer server([](const auto&) {
        HTTPServerReply reply;
        std::string gz = gzipString(std::string(5000, 'y'));
        // Half of a gzip stream ends before its data does. The length header matches the shortened
        // size, so the loss is noticed by the decompressor and not by the connection.
        gz.resize(gz.size() / 2);
        reply.raw = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) +
                    "\r\n\r\n" + gz;
        return reply;
    });
    std::string dest = home() + "/kept.txt";
    std::ofstream(dest) << "previous contents";
    auto r = HTTPRequest::requestWithURL(server.url());
    r->setDownloadDestinationPath(dest);
    r->startSynchronous();
    ASSERT_TRUE(r->error());
    EXPECT_EQ(r->error()->code, 8);
    EXPECT_NE(r->error()->localizedDescription().find("Decompression of "), std::string::npos);
    // The number is zlib's Z_DATA_ERROR, passed on in the text, while the request's own code stays
    // 8.
    EXPECT_NE(r->error()->localizedDescription().find(" failed with code -3"), std::string::npos);
    EXPECT_EQ(readFile(dest), "previous contents");
    // Nothing half-written is left beside it.
    int files = 0;
    // The prefix test also catches names such as kept.txt with a suffix added, so a leftover
    // working file would raise the count above 1.
    for (const auto& entry : std::filesystem::directory_iterator(home()))
        if (entry.path().filename().string().rfind("kept.txt", 0) == 0) ++files;
    EXPECT_EQ(files, 1);
}

TEST(HTTPRequestDownload, ResumeAsksForTheRestWithRange) {
    std::string full = "0123456789abcdefghij";
    LoopbackHTTPServer server([&](const HTTPServerRequest& req) {
        std::string range = req.header("Range");
        if (range.rfind("bytes=", 0) == 0) {
            // The 6 skips "bytes=", and strtoul stops at the dash, so "bytes=8-" gives 8.
            std::size_t from = std::strtoul(range.c_str() + 6, nullptr, 10);
            auto reply = HTTPServerReply::status_(206, "Partial Content", full.substr(from));
            return reply;
        }
        return HTTPServerReply::ok(full);
    });
    std::string partial = home() + "/partial.download";
    // The temporary stream closes at the end of the statement, so the 8 bytes "01234567" are on
    // disk before the request looks at the file.
    std::ofstream(partial, std::ios::binary) << full.substr(0, 8);
    std::string dest = home() + "/resumed.txt";
    auto r = HTTPRequest::requestWithURL(server.url());
    r->setDownloadDestinationPath(dest);
    r->setTemporaryFileDownloadPath(partial);
    r->setAllowResumeForFileDownloads(true);
    r->startSynchronous();
    ASSERT_FALSE(r->error());
    EXPECT_EQ(server.lastRequest().header("Range"), "bytes=8-");
    EXPECT_EQ(r->partialDownloadSize(), 8u);
    // The server sends only the 12 characters from "89" on. The file can equal the full text only
    // if they were appended to the first 8 and not written over them.
    EXPECT_EQ(readFile(dest), full);
}

TEST(HTTPRequestProgress, DownloadAndUploadAmountsAddUp) {
    std::string body(150000, 'b');
    LoopbackHTTPServer server([&](const auto&) { return HTTPServerReply::ok(body); });
    auto d = std::make_shared<RecordingDelegate>();
    // Uploads get a recorder of their own, so the progress values checked below on the first one
    // come from the download alone.
    auto up = std::make_shared<RecordingDelegate>();
    auto r = HTTPRequest::requestWithURL(server.url());
    r->setDelegate(d);
    r->setDownloadProgressDelegate(d);
    r->setUploadProgressDelegate(up);
    r->appendPostData(foundation::dataFromString(std::string(2000, 'u')));
    r->startAsynchronous();
    ASSERT_TRUE(waitFor(*d));
    // The end of the request may be heard before the last byte counts, so the loop is pumped again
    // until they add up.
    foundation::RunLoop::main().runUntil([&] { return d->received.load() >= (long long)body.size(); }, 5);
    EXPECT_EQ(d->downloadSize.load(), (long long)body.size());
    EXPECT_EQ(d->received.load(), (long long)body.size());
    {
        // The progress list is guarded by this mutex, which setProgress also takes. The block
        // releases it before the remaining checks.
        std::lock_guard lock(d->mutex);
        ASSERT_FALSE(d->progress.empty());
        EXPECT_FLOAT_EQ(d->progress.back(), 1.0f);
        EXPECT_FLOAT_EQ(d->progress.front(), 0.0f);
    }
    EXPECT_EQ(up->uploadSize.load(), 2000);
    EXPECT_EQ(up->sent.load(), up->uploadSize.load());
}

TEST(HTTPRequestProgress, UnknownLengthReportsOnceAtTheEnd) {
    LoopbackHTTPServer server([](const auto&) {
        auto reply = HTTPServerReply::ok("no length here");
        // A chunked reply states no length in advance, so there is no total to measure progress
        // against.
        reply.chunked = true;
        return reply;
    });
    auto d = std::make_shared<RecordingDelegate>();
    auto r = HTTPRequest::requestWithURL(server.url());
    r->setDelegate(d);
    r->setDownloadProgressDelegate(d);
    r->startAsynchronous();
    ASSERT_TRUE(waitFor(*d));
    foundation::RunLoop::main().runUntil([&] { return d->received.load() >= 1; }, 5);
    // In place of real byte counts the size is reported as 1 and so is the amount received, which
    // makes a bar jump from empty to full at the end.
    EXPECT_EQ(d->downloadSize.load(), 1);
    EXPECT_EQ(d->received.load(), 1);
    EXPECT_FALSE(r->showAccurateProgress());
}
