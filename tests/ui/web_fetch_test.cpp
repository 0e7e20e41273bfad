// What a web view reads from this machine: only regular files, each at most the reply cap, and
// only for the app or for a page that is a file itself. A FIFO, a device or a folder fails the load
// at once; a page from the network (its navigation, its script, its server's redirect) reads no
// file, whatever the delegate answers.
#include "tests/ui/web_fixture.h"

#include <chrono>
#include <optional>
#include <filesystem>

#include <sys/stat.h>

namespace {

using WebFiles = WebPage;

struct Failing : test::Recorder {
    std::optional<foundation::Error> error;
    void webViewDidFailLoadWithError(WebView& w, const foundation::Error& e) override {
        Recorder::webViewDidFailLoadWithError(w, e);
        error = e;
    }
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST_F(WebFiles, OnlyRegularFilesAreReadAndTheOthersFailAtOnce) {
    write("page.html", "<title>Regular</title><p>read</p>");
    write("secret.txt", "the secret");
    const std::string fifo = folder.path() + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(folder.path() + "/folder");
    {
        // Past the reply cap (a sparse file: nothing is written).
        std::ofstream big(folder.path() + "/big.html", std::ios::binary);
        big.seekp(static_cast<std::streamoff>(web::Fetch::kMaximumBodyLength) + 1);
        big.put('x');
    }
    struct Case {
        std::string url;
        long long code; // 0: loads
        const char* said;
    } cases[] = {
        {file("page.html"), 0, ""},
        {"file://" + fifo, -3000, "not a regular file"},
        {"file:///dev/zero", -3000, "not a regular file"},
        {file("folder"), -1101, "folder"},
        {file("big.html"), -1103, "maximum size"},
        {file("missing.html"), -1100, "not found"},
    };
    auto failing = std::make_shared<Failing>();
    web->setDelegate(failing);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        failing->error.reset();
        const auto start = std::chrono::steady_clock::now();
        web->loadRequest(WebRequest(c.url));
        ASSERT_TRUE(settle());
        // At once: the load never waits for a writer or an end that does not come (generous bound).
        EXPECT_LT(secondsSince(start), 2.0);
        const auto& error = failing->error;
        if (c.code == 0) {
            EXPECT_FALSE(error);
            EXPECT_EQ(web->pageTitle(), "Regular");
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, c.code);
            EXPECT_NE(error->localizedDescription().find(c.said), std::string::npos) << error->localizedDescription();
        }
    }
}

// Each way a page from the network could reach a file, with a delegate that allows every load: the
// file's text is never shown and never reaches the page.
TEST_F(WebFiles, APageFromTheNetworkReadsNoFile) {
    write("secret.txt", "the-secret");
    write("secret.js", "document.title = 'the-secret';");
    const std::string secret = file("secret.txt");
    LoopbackHTTPServer server([&](const HTTPServerRequest& r) {
        if (r.target == "/to-file") return HTTPServerReply::status_(302, "Found").with("Location", secret);
        if (r.target == "/script")
            return HTTPServerReply::ok("<title>Remote</title><script src='" + file("secret.js") + "'></script>",
                                       {{"Content-Type", "text/html"}});
        return HTTPServerReply::ok("<title>Remote</title><p>remote</p>", {{"Content-Type", "text/html"}});
    });
    struct Case {
        const char* what;
        std::function<void()> act;
    } cases[] = {
        {"location set by an http page",
         [&] {
             web->loadRequest(WebRequest(server.url("/page")));
             ASSERT_TRUE(settle());
             eval("location = '" + secret + "'");
         }},
        {"a link tapped in an http page",
         [&] {
             web->loadHTMLString("<a id=l href='" + secret + "'>l</a>", server.url("/ad.html"));
             ASSERT_TRUE(settle());
             web->tapElement("l");
         }},
        {"a form of an ad page given an http base",
         [&] {
             web->loadHTMLString("<form id=f action='" + secret + "'></form>", "http://ads.example.test/");
             ASSERT_TRUE(settle());
             eval("document.getElementById('f').submit()");
         }},
        {"a page with no address of its own",
         [&] {
             web->loadHTMLString("<p>blank</p>");
             ASSERT_TRUE(settle());
             eval("location.href = '" + secret + "'");
         }},
        {"a server's redirect", [&] { web->loadRequest(WebRequest(server.url("/to-file"))); }},
        {"a script of an http page", [&] { web->loadRequest(WebRequest(server.url("/script"))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        foundation::LogCapture captured;
        recorder->asked.clear();
        c.act();
        turn();
        ASSERT_TRUE(settle());
        turn();
        EXPECT_EQ(web->pageText().find("the-secret"), std::string::npos) << web->pageText();
        EXPECT_NE(web->pageTitle(), "the-secret");
        // A redirect to a file is refused before anyone is asked about it.
        if (std::string(c.what) == "a server's redirect") {
            for (const auto& asked : recorder->asked) EXPECT_NE(asked.first.url, secret);
        }
    }
    // The app's own loads, and a file page's, read files as before.
    web->loadRequest(WebRequest(file("secret.txt")));
    ASSERT_TRUE(settle());
    EXPECT_EQ(web->pageText(), "the-secret");
    ASSERT_TRUE(load("<script src='secret.js'></script>"));
    EXPECT_EQ(web->pageTitle(), "the-secret");
}
