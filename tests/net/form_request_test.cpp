// Form posts: exact bodies and content types on the wire, part rules, failures before sending.
#include "src/net/FormDataRequest.h"

#include "tests/net/http_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace quillan;
using namespace quillan::net;
using quillan::test::HTTPServerReply;
using quillan::test::HTTPServerRequest;
using quillan::test::LoopbackHTTPServer;

namespace {

// The boundary is a constant rather than a new value for each request, which is what lets the
// tests compare whole bodies byte for byte.
const std::string B = kFormDataBoundary;

// QUILLAN_HOME must be set before any test calls this: getenv returns null for an unknown
// variable, and a std::string cannot be built from null.
std::string homePath(const std::string& name) { return std::string(std::getenv("QUILLAN_HOME")) + "/" + name; }

std::string writeFile(const std::string& name, const std::string& contents) {
    std::string path = homePath(name);
    // The temporary stream is destroyed at the end of this statement, so the data is flushed and
    // the file closed before the path is returned. An existing file of that name is replaced, and
    // binary mode keeps every byte as given.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}

// What the server saw of one form, plus the client's error. If nothing arrived, requests is 0 and
// the three strings stay empty.
struct Sent {
    std::string method, contentType, body;
    int requests = 0;
    std::optional<foundation::Error> error;
};

// Runs one form against a server that lives only for this call, so everything the test needs is
// copied out before returning. The fill callback gets the request before it starts.
Sent send(const std::function<void(FormDataRequest&)>& fill) {
    LoopbackHTTPServer server([](const HTTPServerRequest&) { return HTTPServerReply::ok("ok"); });
    auto r = FormDataRequest::requestWithURL(server.url("/form"));
    fill(*r);
    r->startSynchronous();
    Sent sent;
    sent.error = r->error();
    sent.requests = server.requestCount();
    // The last request is looked up only when there was one; forms that fail while being built
    // never reach the server.
    if (sent.requests) {
        auto seen = server.lastRequest();
        sent.method = seen.method;
        sent.contentType = seen.header("Content-Type");
        sent.body = seen.body;
    }
    return sent;
}

} // namespace

TEST(FormDataRequest, URLEncodedBodies) {
    struct Case {
        const char* name;
        std::function<void(FormDataRequest&)> fill;
        std::string body;
    };
    // Arguments come value first, then key. A space becomes %20 rather than a plus sign, and é is
    // escaped as its two UTF-8 bytes, C3 and A9. Setting "a" again removes its old entry and
    // appends the new one, hence b=2&a=3, while adding keeps both.
    const Case cases[] = {
        {"two values", [](FormDataRequest& r) { r.setPostValue("1", "a"); r.setPostValue("x y", "b"); }, "a=1&b=x%20y"},
        {"escapes", [](FormDataRequest& r) { r.setPostValue("a&b+c=d/é~", "q"); }, "q=a%26b%2Bc%3Dd%2F%C3%A9%7E"},
        {"one value", [](FormDataRequest& r) { r.addPostValue("v", "k"); }, "k=v"},
        {"number as text", [](FormDataRequest& r) { r.addPostValue(42, "n"); r.addPostValue(2.5, "f"); }, "n=42&f=2.5"},
        {"set replaces and moves last", [](FormDataRequest& r) {
             r.setPostValue("1", "a"); r.setPostValue("2", "b"); r.setPostValue("3", "a"); }, "b=2&a=3"},
        {"add keeps both", [](FormDataRequest& r) { r.addPostValue("1", "a"); r.addPostValue("2", "a"); }, "a=1&a=2"},
    };
    for (const auto& c : cases) {
        Sent sent = send(c.fill);
        ASSERT_FALSE(sent.error) << c.name;
        EXPECT_EQ(sent.method, "POST") << c.name;
        EXPECT_EQ(sent.contentType, "application/x-www-form-urlencoded; charset=utf-8") << c.name;
        EXPECT_EQ(sent.body, c.body) << c.name;
    }
}

TEST(FormDataRequest, NoFieldsSendsNoBodyAndKeepsTheMethod) {
    // An empty form must not turn into a POST: the method stays GET and no content type is sent.
    Sent sent = send([](FormDataRequest&) {});
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.body, "");
    EXPECT_EQ(sent.contentType, "");
}

TEST(FormDataRequest, MultipartBodies) {
    // The line break at the start of sep and tail belongs to the delimiter, not to the part before
    // it, so a part's content is compared without any trailing newline.
    const std::string head = "--" + B + "\r\n";
    const std::string sep = "\r\n--" + B + "\r\n";
    const std::string tail = "\r\n--" + B + "--\r\n";
    struct Case {
        const char* name;
        std::function<void(FormDataRequest&)> fill;
        std::string body;
    };
    // Format 0 asks for multipart even without files; a data part brings it about by itself. In
    // part names and file names a quote becomes %22 and line breaks are dropped, so the text after
    // them stays inside the quoted name and cannot start a header of its own.
    const Case cases[] = {
        {"one value, no files", [](FormDataRequest& r) { r.setPostFormat(0); r.setPostValue("hello", "msg"); },
         head + "Content-Disposition: form-data; name=\"msg\"\r\n\r\nhello" + tail},
        {"value and data part", [](FormDataRequest& r) {
             r.setPostValue("hi", "msg");
             r.setData(foundation::dataFromString("BYTES"), "photo.jpg", "image/jpeg", "photo"); },
         head + "Content-Disposition: form-data; name=\"msg\"\r\n\r\nhi" + sep +
             "Content-Disposition: form-data; name=\"photo\"; filename=\"photo.jpg\"\r\nContent-Type: image/jpeg\r\n\r\nBYTES" + tail},
        {"addData defaults", [](FormDataRequest& r) { r.addData(foundation::dataFromString("x"), "blob"); },
         head + "Content-Disposition: form-data; name=\"blob\"; filename=\"file\"\r\nContent-Type: application/octet-stream\r\n\r\nx" + tail},
        {"names cannot break the part header", [](FormDataRequest& r) {
             r.addData(foundation::dataFromString("x"), "a\"b\r\nX-Evil: 1.txt", "text/plain", "k\"\r\ney"); },
         head + "Content-Disposition: form-data; name=\"k%22ey\"; filename=\"a%22bX-Evil: 1.txt\"\r\nContent-Type: text/plain\r\n\r\nx" + tail},
    };
    for (const auto& c : cases) {
        Sent sent = send(c.fill);
        ASSERT_FALSE(sent.error) << c.name;
        EXPECT_EQ(sent.contentType, "multipart/form-data; charset=utf-8; boundary=" + B) << c.name;
        EXPECT_EQ(sent.body, c.body) << c.name;
    }
}

TEST(FormDataRequest, AFileMakesTheFormMultipartAndIsCopiedFromDisk) {
    std::string path = writeFile("notes.txt", "file contents");
    FormDataRequestPtr request;
    Sent sent = send([&](FormDataRequest& r) {
        r.setPostValue("1", "a");
        r.setFile(path, "attachment");
        // The request is created inside send, which returns only the Sent record. Keeping a shared
        // pointer lets the test read the post format after the run.
        request = std::static_pointer_cast<FormDataRequest>(r.shared_from_this());
    });
    ASSERT_FALSE(sent.error);
    EXPECT_EQ(request->postFormat(), MultipartFormDataPostFormat);
    // The file name and the text/plain type are both derived from the path, as setFile was given
    // only the path and the field name.
    EXPECT_NE(sent.body.find("name=\"attachment\"; filename=\"notes.txt\"\r\nContent-Type: text/plain\r\n\r\nfile contents"),
              std::string::npos)
        << sent.body;
}

TEST(FormDataRequest, MissingFilesAndFoldersFailBeforeAnythingIsSent) {
    std::filesystem::create_directories(homePath("a-folder"));
    // A folder does exist on disk, yet it must be reported just like a missing file.
    for (const std::string& path : {homePath("absent.bin"), homePath("a-folder")}) {
        // Adding the path raises nothing by itself; the problem surfaces as the request's error
        // once it is started.
        Sent sent = send([&](FormDataRequest& r) { r.addFile(path, "f"); });
        ASSERT_TRUE(sent.error) << path;
        EXPECT_EQ(sent.error->code, kInternalErrorWhileBuildingRequestType);
        EXPECT_EQ(sent.error->localizedDescription(), "No file exists at " + path);
        EXPECT_EQ(sent.requests, 0);
    }
}

TEST(FormDataRequest, AValueHoldingTheBoundaryLineIsRefused) {
    for (bool asData : {false, true}) {
        Sent sent = send([&](FormDataRequest& r) {
            // Sent as it is, this text would end its own part and open another one named "admin".
            // The body cannot be built unambiguously, so the request has to fail instead.
            std::string forged = "x\r\n--" + B + "\r\nContent-Disposition: form-data; name=\"admin\"\r\n\r\n1";
            if (asData) r.addData(foundation::dataFromString(forged), "f");
            else {
                // A lone text value would otherwise go out URL-encoded, where the boundary has no
                // meaning. The data variant needs no such call.
                r.setPostFormat(0);
                r.setPostValue(forged, "msg");
            }
        });
        ASSERT_TRUE(sent.error);
        EXPECT_EQ(sent.error->code, kInternalErrorWhileBuildingRequestType);
        EXPECT_EQ(sent.requests, 0);
    }
}

TEST(FormDataRequest, LargeFilesGoInChunksAndTheBoundaryIsFoundAcrossThem) {
    // The border cases below only hit a border if this equals the chunk size used when the form
    // copies a file.
    constexpr std::size_t kChunk = 262144;
    const std::string line = "--" + B;
    // Positions are chosen around the chunk borders. Starting at kChunk - 5 leaves five bytes of
    // the line in the first chunk. Starting at 2 * kChunk - line.size() + 1 leaves all but the
    // last byte before the second border, the longest piece a search must carry over.
    struct Case {
        const char* name;
        std::size_t size;
        std::optional<std::size_t> boundaryAt; // where the boundary line starts, if anywhere
    } cases[] = {
        {"two and a half chunks, no boundary", 2 * kChunk + kChunk / 2, std::nullopt},
        {"exactly one chunk", kChunk, std::nullopt},
        {"boundary in the first chunk", kChunk + 10, 100},
        {"boundary straddling the first border", 2 * kChunk, kChunk - 5},
        {"boundary just after a border", 2 * kChunk, kChunk},
        {"boundary straddling the second border", 3 * kChunk, 2 * kChunk - line.size() + 1},
        {"boundary ending the file", kChunk + line.size(), kChunk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string contents(c.size, 'a');
        // Marks every 97th byte with a letter that depends on its position, so lost, repeated or
        // swapped chunks change the body. A chunk is 97 × 2702 + 50 bytes, so the marks fall at
        // different offsets in the next chunk.
        for (std::size_t i = 0; i < contents.size(); i += 97) contents[i] = static_cast<char>('b' + i % 20);
        // Replaces as many bytes as it inserts, so the file keeps the size given in the row.
        if (c.boundaryAt) contents.replace(*c.boundaryAt, line.size(), line);
        const std::string path = writeFile("big.bin", contents);
        Sent sent = send([&](FormDataRequest& r) { r.addFile(path, "big.bin", "application/octet-stream", "f"); });
        if (c.boundaryAt) {
            ASSERT_TRUE(sent.error);
            EXPECT_EQ(sent.error->code, kInternalErrorWhileBuildingRequestType);
            EXPECT_EQ(sent.requests, 0);
            continue;
        }
        ASSERT_FALSE(sent.error) << sent.error->localizedDescription();
        const std::string head = "--" + B + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n" +
                                 "Content-Type: application/octet-stream\r\n\r\n";
        EXPECT_EQ(sent.body, head + contents + "\r\n--" + B + "--\r\n");
    }
}

TEST(FormDataRequest, ATemporaryRedirectSendsTheBodyAgain) {
    LoopbackHTTPServer server([](const HTTPServerRequest& r) {
        // Unlike older redirect codes, 307 requires the method and the body to be repeated
        // unchanged at the new address.
        if (r.target == "/first") return HTTPServerReply::status_(307, "Temporary Redirect").with("Location", "/second");
        return HTTPServerReply::ok("done");
    });
    auto r = FormDataRequest::requestWithURL(server.url("/first"));
    r->setPostValue("v", "k");
    r->startSynchronous();
    ASSERT_FALSE(r->error());
    auto seen = server.receivedRequests();
    // Must hold before seen[1] is read below.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "/second");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, "k=v");
}

TEST(FormDataRequest, CopiesAreIndependent) {
    auto r = FormDataRequest::requestWithURL("http://127.0.0.1:9/x");
    r->setPostValue("1", "a");
    // Nothing is started in this test, so the address is never contacted. The copy begins with the
    // original's value and then gains a value and a data part, neither of which may show up in the
    // original.
    auto copy = std::static_pointer_cast<FormDataRequest>(r->copy());
    copy->addPostValue("2", "b");
    copy->addData(foundation::dataFromString("d"), "f");
    EXPECT_EQ(r->postData().size(), 1u);
    EXPECT_TRUE(r->fileData().empty());
    EXPECT_EQ(copy->postData().size(), 2u);
    EXPECT_EQ(copy->postData()[0].value, "1");
}
