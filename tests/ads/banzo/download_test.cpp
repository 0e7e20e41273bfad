// The SDK's HTTP client against a loopback server, on both of its paths (the main loop and a
// worker thread), and its query helpers read back by python3.
#include "banzo_fixture.h"

#include "platform/security/Digest.h"

namespace banzo_test {
namespace {

using banzo::BanzoURLDownload;

// What one download reported. The selectors and the test share it through a shared_ptr, so a
// report that arrives after the test stopped waiting still writes to live memory.
struct Outcome {
    bool done = false;
    bool succeeded = false;
    foundation::Data data;
    std::optional<foundation::Error> error;
    std::optional<std::string> redirect;
    // Both selectors count here, so a download that reported success and then failure, or the same
    // result twice, shows as 2.
    int calls = 0;
};

class DownloadTest : public BanzoTest {
protected:
    // Starts a download; its result is taken on the main thread.
    std::shared_ptr<Outcome> start(const std::string& url, bool background,
                                   const std::optional<foundation::Data>& body = std::nullopt,
                                   const std::string& type = "", std::size_t maximum = 0) {
        auto outcome = std::make_shared<Outcome>();
        auto download = BanzoURLDownload::create();
        // Zero means no maximum is set here and the download keeps the one it was created with.
        if (maximum) download->setMaximumLength(maximum);
        // Builds a selector for either result. `ok` is fixed when the selector is built, so the
        // one body serves both, and `succeeded` tells which of the two was called.
        auto report = [outcome](bool ok) {
            return [outcome, ok](const std::shared_ptr<BanzoURLDownload>& d) {
                // The results are copied out of the download in the callback itself, and the
                // copies cross to the main thread by value. Outcome is therefore written on one
                // thread, whichever path the download ran on.
                auto data = d->data();
                auto error = d->error();
                auto redirect = d->redirectFreeURL();
                foundation::performOnMainThread(
                    [=] {
                        outcome->done = true;
                        outcome->succeeded = ok;
                        outcome->data = data;
                        outcome->error = error;
                        outcome->redirect = redirect;
                        ++outcome->calls;
                    },
                    false);
            };
        };
        // The delegate is just an object the fixture owns. Its number is never read, and the
        // selectors take what they need from the download they are passed.
        download->setDelegate(token_);
        download->setSuccessSelector(report(true));
        download->setFailureSelector(report(false));
        download->setInBackground(background);
        // Kept before loading starts, so the download lives as long as the fixture and a test can
        // reach the latest one through `downloads_.back()`, as the cancelling test does.
        downloads_.push_back(download);
        download->loadContentsOfURLAtString(url, body, type);
        return outcome;
    }
    // Runs a download to its report. When the wait runs out, the check fails with the URL but the
    // Outcome is still returned with its defaults, so callers must test `error` and `redirect`
    // before dereferencing them.
    std::shared_ptr<Outcome> finished(const std::string& url, bool background,
                                      const std::optional<foundation::Data>& body = std::nullopt,
                                      const std::string& type = "", std::size_t maximum = 0) {
        auto outcome = start(url, background, body, type, maximum);
        EXPECT_TRUE(waitFor([&] { return outcome->done; })) << url;
        return outcome;
    }

    std::shared_ptr<int> token_ = std::make_shared<int>(0);
    std::vector<std::shared_ptr<BanzoURLDownload>> downloads_;
};

// The parameter is handed to setInBackground: false for the main loop, true for the worker thread.
// Each TEST_P below runs once with either value.
class BothPaths : public DownloadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BothPaths, FailuresCarryTheirCodes) {
    const bool background = GetParam();
    test::LoopbackHTTPServer big([](const test::HTTPServerRequest& request) {
        if (request.target == "/missing") return test::HTTPServerReply::status_(404, "Not Found", "gone");
        return test::HTTPServerReply::ok(std::string(9 * 1024 * 1024, 'x'));
    });
    struct Case {
        std::string name, url;
        // The codes differ for the closed port alone: the main loop reports it as -4, the same
        // code as an overlong answer, while the worker thread passes on the network's own code.
        long long mainCode, backgroundCode;
    };
    const std::vector<Case> cases = {
        {"empty URL", "", -1, -1},
        {"404", big.url("/missing"), -3, -3},
        {"9 MiB", big.url("/big"), -4, -4},
        {"closed port", test::refusedURL(), -4, network::kURLErrorCannotConnectToHost},
        {"a file", "file://" + sandbox_->home() + "/Library/Preferences/quillan.plist", -2, -2},
        {"another scheme", "ftp://127.0.0.1/x", -2, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = finished(c.url, background);
        EXPECT_FALSE(outcome->succeeded);
        // ASSERT rather than EXPECT, because the next lines dereference the error. A failure here
        // leaves the test and skips the remaining cases.
        ASSERT_TRUE(outcome->error);
        EXPECT_EQ(outcome->error->domain, banzo::kBanzoURLDownloadErrorDomain);
        EXPECT_EQ(outcome->error->code, background ? c.backgroundCode : c.mainCode);
        EXPECT_TRUE(outcome->data.empty());
        EXPECT_EQ(outcome->calls, 1);
    }
    // Neither the 404's body nor more than the limit was kept; the file was never touched.
    EXPECT_EQ(big.requestCount(), 2);
}

// A download given a maximum of its own takes an answer of that length and fails one a byte
// longer, declared or in chunks, with the reason; none may take more than the SDK's own limit.
TEST_P(BothPaths, ADownloadTakesNoMoreThanItsOwnMaximum) {
    const bool background = GetParam();
    constexpr std::size_t kMaximum = 64 * 1024;
    test::LoopbackHTTPServer server([](const test::HTTPServerRequest& request) {
        const bool chunked = request.target.starts_with("/chunked/");
        // The size is the number after the last slash: "/chunked/65537" has it at index 8, so
        // "65537" is parsed and 65537 bytes are sent.
        auto reply = test::HTTPServerReply::ok(std::string(std::stoul(request.target.substr(request.target.rfind('/') + 1)), 'x'));
        // A chunked answer does not give its length up front, so the excess can be noticed only
        // while the bytes arrive. A declared length can be judged from the headers.
        reply.chunked = chunked;
        return reply;
    });
    for (const char* mode : {"declared", "chunked"}) {
        // The two sides of the boundary: 65536 bytes must be taken whole, 65537 must fail.
        for (const std::size_t size : {kMaximum, kMaximum + 1}) {
            SCOPED_TRACE(std::string(mode) + ", " + std::to_string(size));
            auto outcome = finished(server.url("/" + std::string(mode) + "/" + std::to_string(size)), background,
                                    std::nullopt, "", kMaximum);
            EXPECT_EQ(outcome->calls, 1);
            if (size == kMaximum) {
                EXPECT_TRUE(outcome->succeeded);
                EXPECT_EQ(outcome->data.size(), size);
                continue;
            }
            EXPECT_FALSE(outcome->succeeded);
            // An overlong answer leaves nothing behind, not even the first 65536 bytes that would
            // have fitted.
            EXPECT_TRUE(outcome->data.empty());
            ASSERT_TRUE(outcome->error);
            EXPECT_EQ(outcome->error->code, banzo::kBanzoURLDownloadErrorConnection);
            EXPECT_EQ(outcome->error->localizedDescription(), "the answer is longer than the 65536 bytes the download takes");
        }
    }
    auto download = BanzoURLDownload::create();
    // Asking for more than the SDK's limit is no error; the value is lowered to the limit. This
    // download is never started.
    download->setMaximumLength(BanzoURLDownload::kMaximumLength * 2);
    EXPECT_EQ(download->maximumLength(), BanzoURLDownload::kMaximumLength);
}

// Answers given in memory are held to the same maximum.
TEST_F(DownloadTest, AnswersInMemoryAreHeldToTheMaximumToo) {
    // The hook is set on the class, not on one download, so it answers the downloads of this test
    // without a server. It gives 101 bytes for "/long" and 100 otherwise, against a maximum of
    // 100.
    BanzoURLDownload::answerAllForTesting([](const std::string& url, const std::optional<foundation::Data>&) {
        return std::optional<foundation::Data>(foundation::Data(url.ends_with("/long") ? 101 : 100, 'x'));
    });
    for (const char* path : {"/short", "/long"}) {
        SCOPED_TRACE(path);
        auto outcome = finished(std::string("http://127.0.0.1:9") + path, false, std::nullopt, "", 100);
        EXPECT_EQ(outcome->succeeded, std::string(path) == "/short");
        if (outcome->error) {
            EXPECT_EQ(outcome->error->localizedDescription(), "the answer is longer than the 100 bytes the download takes");
        }
    }
    // Without this the hook would go on answering later tests in the same process. Keep the checks
    // above as EXPECT: a failed ASSERT would return before reaching this line.
    BanzoURLDownload::answerAllForTesting({});
}

TEST_P(BothPaths, RedirectFreeURLIsTheLastURLThatRedirected) {
    const bool background = GetParam();
    test::LoopbackHTTPServer hops([](const test::HTTPServerRequest& request) {
        if (request.target == "/a") return test::HTTPServerReply::status_(302, "Found").with("Location", "/b");
        if (request.target == "/b") return test::HTTPServerReply::status_(302, "Found").with("Location", "/c");
        return test::HTTPServerReply::ok("arrived");
    });
    auto straight = finished(hops.url("/c"), background);
    EXPECT_TRUE(straight->succeeded);
    // With no redirect the value is absent, rather than the address that was asked for.
    EXPECT_FALSE(straight->redirect);

    auto outcome = finished(hops.url("/a"), background);
    EXPECT_TRUE(outcome->succeeded);
    EXPECT_EQ(foundation::stringFromData(outcome->data), "arrived");
    ASSERT_TRUE(outcome->redirect);
    // /a sends the download to /b, and /b sends it to /c, which answers. The last address that
    // redirected is /b: neither the start nor the landing page.
    EXPECT_EQ(*outcome->redirect, hops.url("/b"));
}

TEST_P(BothPaths, HeadersAndPostBodies) {
    const bool background = GetParam();
    auto plain = finished(server.url("/get?x=1"), background);
    EXPECT_TRUE(plain->succeeded);
    // Giving a body is what turns the request into a POST. With the type left empty, the form type
    // checked below is filled in.
    auto form = finished(server.url("/form"), background, foundation::dataFromString("a=1&b=2"));
    auto json = finished(server.url("/json"), background, foundation::dataFromString("{\"k\":1}"), "application/json");

    auto get = server.requests("/get").at(0);
    EXPECT_EQ(get.method, "GET");
    auto& device = ui::Device::currentDevice();
    EXPECT_EQ(get.header("User-Agent"), "Mozilla/5.0 (Handheld; U; CPU Handheld OS 4_0 like Mac OS X; HW " +
                                            device.machine() +
                                            "; en_gb) AppleWebKit/525.18.1 (KHTML, like Gecko) (Banzo-iSDK-20100614)");
    // Python works out the expected value independently of the SDK: the MD5 of the device
    // identifier's ASCII bytes, in upper-case hex.
    auto md5 = test::runProcess({test::python3Path(), "-c",
                                 "import hashlib, sys; print(hashlib.md5(sys.argv[1].encode('ascii')).hexdigest().upper())",
                                 device.uniqueIdentifier()});
    // Python's print ends its output with a newline, so one is added to the header before
    // comparing.
    EXPECT_EQ(get.header("X-Banzo-ISU") + "\n", md5.out);

    auto posted = server.requests("/form").at(0);
    EXPECT_EQ(posted.method, "POST");
    EXPECT_EQ(posted.body, "a=1&b=2");
    EXPECT_EQ(posted.header("Content-Type"), "application/x-www-form-urlencoded");
    auto typed = server.requests("/json").at(0);
    EXPECT_EQ(typed.header("Content-Type"), "application/json");
    EXPECT_TRUE(json->succeeded && form->succeeded);
}

// The hashed device identifier goes to the origin a download was started for and to no other: each
// redirect chain runs over two peers (another port; "localhost" for another host name on the same
// port), and every peer is asked what each request of it carried.
TEST_P(BothPaths, TheDeviceIdentifierStaysWithItsOrigin) {
    const bool background = GetParam();
    // The handler reads the map while serving, and the test adds to it with both servers already
    // up. The mutex and the map are declared before the servers, so they are destroyed after them
    // and the handler's references stay valid.
    std::mutex mutex;
    std::map<std::string, std::string> redirects; // path -> where it sends the download
    auto handler = [&](const test::HTTPServerRequest& request) {
        std::lock_guard lock(mutex);
        // The lookup goes by path alone, and both servers share this handler, so a path must not
        // appear in two cases or at two hops.
        auto to = redirects.find(request.target);
        if (to == redirects.end()) return test::HTTPServerReply::ok("arrived");
        return test::HTTPServerReply::status_(302, "Found").with("Location", to->second);
    };
    test::LoopbackHTTPServer home(handler), other(handler);
    const std::string homeBase = home.url(""), otherPort = other.url("");
    // Reaches the same server as homeBase; only the host name differs, which is enough to make it
    // another origin.
    const std::string otherHost = "http://localhost:" + std::to_string(home.port());
    struct Hop {
        std::string base, path;
        bool carries; // whether the request there carries the identifier
    };
    // In "away and back" the last hop is on home again and still must not carry the identifier:
    // once dropped on the way, it is not put back.
    struct Case {
        const char* name;
        std::string start;     // the path the download starts at, on home
        std::vector<Hop> hops; // where the redirects lead, in order
    } cases[] = {
        {"same origin", "/same", {{homeBase, "/same/land", true}}},
        {"another port", "/port", {{otherPort, "/port/land", false}}},
        {"another host", "/host", {{otherHost, "/host/land", false}}},
        {"away and back", "/back", {{otherPort, "/back/away", false}, {homeBase, "/back/home", false}}},
    };
    const std::string isu = *BanzoURLDownload::hashedISU();
    // Looks on both servers for the request to a path and gives a copy of it, or nothing if none
    // came. Since the paths are unique, it need not say which server was asked.
    auto received = [&](const std::string& path) -> std::optional<test::HTTPServerRequest> {
        for (auto* peer : {&home, &other})
            for (const auto& request : peer->receivedRequests())
                if (request.target == path) return request;
        return std::nullopt;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The lock ends with this block, before the download starts. Held any longer, it would
            // block the handler, and the download would wait for an answer that cannot come.
            std::lock_guard lock(mutex);
            std::string from = c.start;
            for (const auto& hop : c.hops) {
                // For "/back" this stores /back to the other port's /back/away, then /back/away to
                // home's /back/home. The last path gets no entry, so the handler answers it with
                // "arrived".
                redirects[from] = hop.base + hop.path;
                from = hop.path;
            }
        }
        auto outcome = finished(homeBase + c.start, background);
        EXPECT_TRUE(outcome->succeeded);
        auto first = received(c.start);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->header("X-Banzo-ISU"), isu);
        for (const auto& hop : c.hops) {
            SCOPED_TRACE(hop.base + hop.path);
            auto request = received(hop.path);
            ASSERT_TRUE(request);
            EXPECT_EQ(request->header("X-Banzo-ISU"), hop.carries ? isu : "");
        }
    }
    // Another scheme: no connection here trusts a test's certificate, so the request a redirect to
    // https would send is read where the connection asks the download for it.
    auto download = BanzoURLDownload::create();
    auto request = *network::URLRequest::withString(homeBase + "/scheme");
    // Put in by hand, since this download is not started through loadContentsOfURLAtString.
    request.setValueForHTTPHeaderField(isu, "X-BANZO-ISU");
    auto connection = network::URLConnection::connectionWithRequest(request, download, false);
    for (const std::string& target : {"https://127.0.0.1:" + std::to_string(home.port()) + "/scheme/land",
                                      homeBase + "/scheme/land"}) {
        SCOPED_TRACE(target);
        // A fresh copy for each target, with the identifier already in it, so its absence from the
        // answer means willSendRequest took it out.
        network::URLRequest onward = request;
        onward.setURL(*foundation::URL::parse(target));
        auto answer = download->willSendRequest(connection, onward, network::URLResponse(request.url(), 302, "", {}));
        ASSERT_TRUE(answer);
        // The colon matters: "https:" does not start with "http:". The plain target is the
        // counterpart that keeps the identifier, showing that the scheme alone makes the
        // difference.
        EXPECT_EQ(answer->valueForHTTPHeaderField("X-BANZO-ISU").has_value(), target.starts_with("http:"));
    }
}

TEST_P(BothPaths, CancelledDownloadsSayNothing) {
    const bool background = GetParam();
    test::LoopbackHTTPServer slow([](const test::HTTPServerRequest&) {
        test::HTTPServerReply reply = test::HTTPServerReply::ok("late");
        reply.delay = 0.3;
        return reply;
    });
    auto outcome = start(slow.url("/"), background);
    // Cancelling waits until the server has the request, so it hits a download under way and not
    // one still to be sent.
    ASSERT_TRUE(waitFor([&] { return slow.requestCount() == 1; }));
    downloads_.back()->cancel();
    // The condition is never true, so this simply lets 0.8 seconds pass, well beyond the 0.3 the
    // server delays its answer. A report that escaped the cancel would have arrived by then.
    waitFor([] { return false; }, 0.8);
    EXPECT_FALSE(outcome->done);
    EXPECT_TRUE(downloads_.back()->data().empty());
}

INSTANTIATE_TEST_SUITE_P(Paths, BothPaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Background" : "MainLoop"; });

TEST_F(DownloadTest, DictionaryFromQueryString) {
    using foundation::Dictionary;
    struct Case {
        std::string query;
        Dictionary expected;
    };
    // Keys come back in lower case, and both "&" and ";" separate pairs. A part with no "=" ("c")
    // or with two ("x=1=2") is dropped, an empty value is kept, and the later of two equal keys
    // wins. "%20" is decoded but "+" stays a plus. "%E9" alone is not valid UTF-8, so its pair is
    // left out.
    const std::vector<Case> cases = {
        {"A=1;b=2&c", {{"a", "1"}, {"b", "2"}}},
        {"", {}},
        {"k=1&k=2", {{"k", "2"}}},
        {"x=1=2&y=", {{"y", ""}}},
        {"Name%20Key=caf%C3%A9&plus=a+b", {{"name key", "café"}, {"plus", "a+b"}}},
        // Escapes that do not decode leave their pair out, and nothing else.
        {"bad=%zz&%E9=1&ok=1", {{"ok", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(BanzoURLDownload::dictionaryFromQueryString(c.query), c.expected);
    }
}

TEST_F(DownloadTest, QueryStringsReadBackByPython) {
    foundation::Dictionary values{
        {"plain", "abc"},
        {"reserved", "!*'();:@&=+$,/?%#[]"},
        {"blank and unicode", "café au lait"},
        {"d[coord]", "52.1,-0.5"},
        {"n", 3},
    };
    std::string query = BanzoURLDownload::queryStringFromDictionary(values);
    // Blanks must be escaped, not sent as they are.
    EXPECT_EQ(query.find(' '), std::string::npos);
    auto decoded = parseQuery(query);
    EXPECT_EQ(decoded["plain"], std::vector<std::string>{"abc"});
    // Left unescaped, the "&" and "=" in this value would split it into further pairs, and its "%"
    // would be taken for the start of an escape.
    EXPECT_EQ(decoded["reserved"], std::vector<std::string>{"!*'();:@&=+$,/?%#[]"});
    EXPECT_EQ(decoded["blank and unicode"], std::vector<std::string>{"café au lait"});
    EXPECT_EQ(decoded["d[coord]"], std::vector<std::string>{"52.1,-0.5"});
    EXPECT_EQ(decoded["n"], std::vector<std::string>{"3"});
    // Exactly the five keys put in: a value that had broken apart would have added more.
    EXPECT_EQ(decoded.size(), 5u);
    // "/" and "?" are escaped too, so a whole address can travel as the value of one query
    // parameter.
    EXPECT_EQ(BanzoURLDownload::encodeURL("a b/c?d"), "a%20b%2Fc%3Fd");
}

} // namespace
} // namespace banzo_test
