// The request engine against a hostile server (tests/support/hostile_http_peer.py): what it
// refuses to send, what it keeps from another origin, what it refuses to hold in memory and what
// it refuses to store. The peer tells every byte it read, so "nothing was sent" is checked on
// the wire: a sentinel request is the next thing it reads.

#include "tests/net/hostile_peer.h"
#include "tests/net/http_support.h"

#include "platform/foundation/FileManager.h"
#include "platform/network/HTTPCookie.h"
#include "src/net/HTTPRequest.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

using namespace quillan;
using namespace quillan::net;
using namespace quillan::net::testing;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

network::HTTPCookieStorage& jar() { return network::HTTPCookieStorage::sharedHTTPCookieStorage(); }

void freshSession() {
    HTTPRequest::clearSession();
    jar().removeAll();
}

// Sets the class-wide in-memory body limit for one test.
struct BodyLimit {
    explicit BodyLimit(std::size_t bytes) : old(HTTPRequest::maxInMemoryBodySize()) {
        HTTPRequest::setMaxInMemoryBodySize(bytes);
    }
    ~BodyLimit() { HTTPRequest::setMaxInMemoryBodySize(old); }
    std::size_t old;
};

HTTPRequestPtr run(const std::string& url, const std::function<void(HTTPRequest&)>& setUp = {}) {
    auto r = HTTPRequest::requestWithURL(url);
    r->setTimeOutSeconds(30);
    if (setUp) setUp(*r);
    r->startSynchronous();
    return r;
}

// Nothing reached the peer since the last request read: the next thing it reads is a sentinel.
::testing::AssertionResult nothingElseArrived(HostilePeer& peer) {
    auto r = run(peer.url(0, "/sentinel"));
    if (r->error()) return ::testing::AssertionFailure() << "sentinel failed: " << r->error()->localizedDescription();
    PeerRequest next = peer.next();
    if (next.target() != "/sentinel")
        return ::testing::AssertionFailure() << "the peer read " << ::testing::PrintToString(next.raw);
    return ::testing::AssertionSuccess();
}

std::string cookieHeaderFor(const std::string& url) {
    std::string header;
    for (const auto& c : jar().cookiesForURL(*foundation::URL::parse(url))) {
        if (!header.empty()) header += "; ";
        header += c.name + "=" + c.value;
    }
    return header;
}

network::HTTPCookie cookie(std::string name, std::string value, std::string host, bool secure = false) {
    network::HTTPCookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    c.domain = std::move(host);
    c.path = "/";
    c.secure = secure;
    return c;
}

std::string basicAuthorization(const std::string& user, const std::string& password) {
    return "Basic " + HTTPRequest::base64forData(foundation::dataFromString(user + ":" + password));
}

} // namespace

// ---- Request splitting ----------------------------------------------------------------------

TEST(HostileServer, HeaderSplittingIsRefusedBeforeAnythingIsSent) {
    HostilePeer peer;
    ASSERT_TRUE(peer.started());
    struct Case {
        const char* name;
        std::function<void(HTTPRequest&)> setUp;
    } cases[] = {
        {"a second request in a value",
         [](HTTPRequest& r) { r.addRequestHeader("X-Test", "a\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"); }},
        {"a bare line feed in a value", [](HTTPRequest& r) { r.addRequestHeader("X-Test", "a\nX-Injected: 1"); }},
        {"a bare carriage return in a value", [](HTTPRequest& r) { r.addRequestHeader("X-Test", "a\rX-Injected: 1"); }},
        {"a NUL in a value", [](HTTPRequest& r) { r.addRequestHeader("X-Test", std::string("a\0b", 3)); }},
        {"a line break in a name", [](HTTPRequest& r) { r.addRequestHeader("X-Test\r\nX-Injected", "1"); }},
        {"a colon in a name", [](HTTPRequest& r) { r.addRequestHeader("X-Injected: 1", "1"); }},
        {"a line break in a caller's cookie",
         [](HTTPRequest& r) { r.setRequestCookies({cookie("c", "1\r\nX-Injected: 1", "127.0.0.1")}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshSession();
        auto r = run(peer.url(0, "/target"), c.setUp);
        ASSERT_TRUE(r->error());
        EXPECT_EQ(r->error()->code, kUnableToCreateRequestErrorType);
        EXPECT_THAT(r->error()->localizedDescription(), HasSubstr("Unable to create request"));
        EXPECT_TRUE(nothingElseArrived(peer));
    }

    // The user agent comes from the bundle, which the app does not write but does not vouch for.
    HTTPRequest::UserAgentSource source;
    source.bundleInfo.set("CFBundleDisplayName", "App\r\nX-Injected: 1");
    HTTPRequest::setUserAgentSource(source);
    auto r = run(peer.url(0, "/target"));
    HTTPRequest::setUserAgentSource({});
    ASSERT_TRUE(r->error());
    EXPECT_THAT(r->error()->localizedDescription(), HasSubstr("User-Agent"));
    EXPECT_TRUE(nothingElseArrived(peer));

    // Tabs and UTF-8 are ordinary header text and go out as they are.
    r = run(peer.url(0, "/target"), [](HTTPRequest& r) { r.addRequestHeader("X-Test", "a\tb \xC3\xA9"); });
    ASSERT_FALSE(r->error());
    EXPECT_EQ(peer.next().header("X-Test"), "a\tb \xC3\xA9");
}

TEST(HostileServer, CookiesHoldingControlCharactersAreNotStored) {
    HostilePeer peer;
    ASSERT_TRUE(peer.started());
    freshSession();
    auto r = run(peer.url(0, "/cookies?set=a%3D1%0Db%3D2&set=c%3D3&set=e%3D5%01"));
    ASSERT_FALSE(r->error()) << r->error()->localizedDescription();
    peer.next();
    ASSERT_EQ(jar().cookies().size(), 1u);
    EXPECT_EQ(jar().cookies()[0].name, "c");

    r = run(peer.url(0, "/again"));
    PeerRequest again = peer.next();
    EXPECT_EQ(again.header("Cookie"), "c=3");
    std::string head = again.head();
    for (std::size_t at = head.find('\r'); at != std::string::npos; at = head.find('\r', at + 1))
        EXPECT_EQ(head[at + 1], '\n') << "a bare CR went out";
}

// ---- Redirects ------------------------------------------------------------------------------

// Every redirect status to the same origin and to another (port, host, and a secure page to a
// plain one): the cookies sent are built for the new address, and what the caller set for one
// origin (Cookie, Authorization, Proxy-Authorization, its user name and password) never reaches
// another. 308 is not followed at all.
TEST(HostileServer, RedirectsRebuildCookiesAndKeepSecretsAtHome) {
    HostilePeer peer;
    ASSERT_TRUE(peer.started());
    struct Target {
        const char* name;
        std::string from, to;
        bool sameOrigin;
    };
    std::vector<Target> targets = {
        {"same origin", peer.url(0, "/redirect"), peer.url(0, "/land"), true},
        {"another port", peer.url(0, "/redirect"), peer.url(1, "/land"), false},
        {"another host", peer.url(0, "/redirect"), peer.url(0, "/land", "localhost"), false},
    };
    if (peer.hasTLS())
        targets.push_back({"a secure page to a plain one", peer.url(2, "/redirect", "localhost"), peer.url(0, "/land"),
                           false});
    enum Variant { kStoredCookiesAndCallerSecrets, kCallerCookie, kOwnCredentials };

    for (int status : {301, 302, 303, 307, 308}) {
        for (const auto& t : targets) {
            for (Variant variant : {kStoredCookiesAndCallerSecrets, kCallerCookie, kOwnCredentials}) {
                SCOPED_TRACE(std::to_string(status) + " to " + t.name + ", variant " + std::to_string(variant));
                freshSession();
                jar().setCookie(cookie("plain", "1", "127.0.0.1"));
                jar().setCookie(cookie("local", "2", "localhost"));
                jar().setCookie(cookie("secure", "3", "localhost", true));
                auto r = run(t.from + "?status=" + std::to_string(status) + "&to=" + t.to, [&](HTTPRequest& r) {
                    r.setValidatesSecureCertificate(false);
                    if (variant == kStoredCookiesAndCallerSecrets) {
                        r.addRequestHeader("Authorization", "Bearer caller-token");
                        r.addRequestHeader("Proxy-Authorization", "Basic Y2FsbGVyOnNlY3JldA==");
                    } else if (variant == kCallerCookie) {
                        r.setUseCookiePersistence(false);
                        r.addRequestHeader("cookie", "caller=1");
                    } else {
                        r.setUseCookiePersistence(false);
                        r.setUsername("user");
                        r.setPassword("pass");
                    }
                });
                ASSERT_FALSE(r->error()) << r->error()->localizedDescription();
                PeerRequest first = peer.next();
                ASSERT_THAT(first.target(), HasSubstr("/redirect")) << first.raw;
                if (status == 308) {
                    EXPECT_EQ(r->responseStatusCode(), 308);
                    EXPECT_TRUE(nothingElseArrived(peer));
                    continue;
                }
                PeerRequest landed = peer.next();
                ASSERT_EQ(landed.target(), "/land") << landed.raw;
                const bool keeps = status == 307 && t.sameOrigin;
                if (variant == kStoredCookiesAndCallerSecrets) {
                    const std::string expected = cookieHeaderFor(t.to);
                    EXPECT_EQ(landed.header("Cookie").value_or(""), expected);
                    EXPECT_EQ(landed.header("Authorization").has_value(), keeps);
                    EXPECT_EQ(landed.header("Proxy-Authorization").has_value(), keeps);
                } else if (variant == kCallerCookie) {
                    EXPECT_EQ(landed.header("Cookie").has_value(), keeps);
                } else {
                    // Sent up front to the origin they were given for, never elsewhere.
                    EXPECT_EQ(first.header("Authorization"), basicAuthorization("user", "pass"));
                    EXPECT_EQ(landed.header("Authorization").has_value(), t.sameOrigin);
                }
                if (!keeps) {
                    EXPECT_EQ(landed.raw.find("caller-token"), std::string::npos);
                }
            }
        }
    }
}

// A body marked as holding credentials is never taken to another origin: the redirects that
// would carry it (307, or 302 under the old rules) fail with code 10 and the redirect's status,
// and the other origin gets nothing; redirects that drop the body, or stay at home, are
// followed. Unmarked bodies follow as before.
TEST(HostileServer, ABodyHoldingCredentialsStaysWithItsOrigin) {
    HostilePeer peer;
    ASSERT_TRUE(peer.started());
    struct Case {
        const char* name;
        int status;
        bool rfc2616;
        bool marked;
        bool sameOrigin;
        bool followed;
    };
    const Case cases[] = {
        {"307 elsewhere", 307, false, true, false, false},
        {"302 elsewhere, old rules", 302, true, true, false, false},
        {"302 elsewhere (the body goes)", 302, false, true, false, true},
        {"303 elsewhere (the body goes)", 303, false, true, false, true},
        {"307 at home", 307, false, true, true, true},
        {"307 elsewhere, unmarked", 307, false, false, false, true},
    };
    const std::string secret = "oauth_signature=consumer%2520secret%26";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshSession();
        const std::string to = c.sameOrigin ? peer.url(0, "/land") : peer.url(1, "/land");
        auto r = run(peer.url(0, "/redirect?status=" + std::to_string(c.status) + "&to=" + to), [&](HTTPRequest& r) {
            r.setRequestMethod("POST");
            r.appendPostData(foundation::Data(secret.begin(), secret.end()));
            r.setShouldUseRFC2616RedirectBehaviour(c.rfc2616);
            r.setBodyCarriesCredentials(c.marked);
        });
        PeerRequest first = peer.next();
        EXPECT_THAT(first.raw, HasSubstr(secret));
        if (!c.followed) {
            ASSERT_TRUE(r->error());
            EXPECT_EQ(r->error()->code, kRedirectRefusedErrorType);
            EXPECT_EQ(r->responseStatusCode(), c.status);
            EXPECT_TRUE(nothingElseArrived(peer));
            continue;
        }
        ASSERT_FALSE(r->error()) << r->error()->localizedDescription();
        PeerRequest landed = peer.next();
        EXPECT_EQ(landed.target(), "/land");
        EXPECT_EQ(landed.port, c.sameOrigin ? peer.port(0) : peer.port(1));
        const bool bodyKept = c.status == 307 || c.rfc2616;
        EXPECT_EQ(landed.raw.find(secret) != std::string::npos, bodyKept);
    }
}

// B's challenge after a redirect from A is not answered with what the caller set for A, and
// nothing of it is stored for B; a delegate asked by B answers for B.
TEST(HostileServer, AChallengeAfterARedirectGetsNoneOfTheOriginalCredentials) {
    HostilePeer peer;
    ASSERT_TRUE(peer.started());
    const std::string challenge = peer.url(1, "/challenge");
    for (bool upFront : {true, false}) {
        SCOPED_TRACE(upFront ? "sent up front" : "kept for a challenge");
        freshSession();
        auto r = run(peer.url(0, "/redirect?status=302&to=" + challenge), [&](HTTPRequest& r) {
            r.setUsername("user");
            r.setPassword("pass");
            r.setShouldPresentCredentialsBeforeChallenge(upFront);
        });
        ASSERT_TRUE(r->error());
        EXPECT_EQ(r->error()->code, kAuthenticationErrorType);
        EXPECT_EQ(peer.next().header("Authorization").has_value(), upFront);
        PeerRequest atB = peer.next();
        EXPECT_EQ(atB.port, peer.port(1));
        EXPECT_FALSE(atB.header("Authorization")) << atB.raw;
        EXPECT_TRUE(nothingElseArrived(peer));
        for (const auto& entry : HTTPRequest::sessionCredentialsStore())
            EXPECT_NE(entry->url->port().value_or(0), peer.port(1)) << "the password was stored for the other server";
    }

    // A delegate asked by B fills in B's credentials, and those are what B gets.
    struct Answering : RecordingDelegate {
        int asked = 0;
        bool respondsToAuthenticationNeeded() const override { return true; }
        void authenticationNeededForRequest(const HTTPRequestPtr& r) override {
            if (asked++ == 0) {
                r->setUsername("b-user");
                r->setPassword("b-pass");
                r->retryUsingSuppliedCredentials();
            } else {
                r->cancelAuthentication();
            }
        }
    };
    freshSession();
    auto delegate = std::make_shared<Answering>();
    auto r = HTTPRequest::requestWithURL(peer.url(0, "/redirect?status=302&to=" + challenge));
    r->setUsername("user");
    r->setPassword("pass");
    r->setDelegate(delegate);
    r->startAsynchronous();
    ASSERT_TRUE(waitFor(*delegate));
    EXPECT_EQ(delegate->asked, 2);
    EXPECT_EQ(peer.next().header("Authorization"), basicAuthorization("user", "pass")); // A's own, at A
    EXPECT_FALSE(peer.next().header("Authorization"));                    // B, unasked
    EXPECT_EQ(peer.next().header("Authorization"), basicAuthorization("b-user", "b-pass"));
    EXPECT_TRUE(nothingElseArrived(peer));
}

// A password kept for later (keychain persistence) is in no file under the home but the sealed
// keychain.
TEST(HostileServer, KeptCredentialsAreSealed) {
    HostilePeer peer;
    ASSERT_TRUE(peer.started());
    freshSession();
    const std::string secret = "correct-horse-battery-staple";
    auto r = run(peer.url(0, "/challenge"), [&](HTTPRequest& r) {
        r.setUsername("user");
        r.setPassword(secret);
        r.setUseKeychainPersistence(true);
        r.setShouldPresentCredentialsBeforeChallenge(false);
    });
    ASSERT_TRUE(r->error()); // the peer refuses every password
    ASSERT_TRUE(HTTPRequest::savedCredentialsForHost("127.0.0.1", peer.port(0), "http", "peer"));
    const fs::path home = std::getenv("QUILLAN_HOME");
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
    }
    EXPECT_GT(files, 0);
}

// ---- Bodies ---------------------------------------------------------------------------------

TEST(HostileServer, BodiesKeptInMemoryAndInflationAreBounded) {
    HostilePeer peer;
    ASSERT_TRUE(peer.started());
    BodyLimit limit(4 * kMiB);
    const std::string folder = foundation::temporaryDirectory() + "/bodies";
    fs::create_directories(folder);
    struct Case {
        const char* name;
        std::string path;
        bool toFile;
        const char* failure; // nullptr: succeeds
        std::size_t size;    // of what arrives
        std::size_t own = 0; // the request's own limit (0: none)
    } cases[] = {
        {"a plain body past the limit", "/big?size=" + std::to_string(64 * kMiB), false, "larger than 4194304", 0},
        {"a plain body at the limit", "/big?size=" + std::to_string(4 * kMiB), false, nullptr, 4 * kMiB},
        {"a gzip bomb in memory", "/bomb?size=" + std::to_string(256 * kMiB), false, "inflates to more than the 4194304 bytes",
         0},
        {"a gzip body within the limit", "/bomb?size=" + std::to_string(4 * kMiB), false, nullptr, 4 * kMiB},
        {"a gzip bomb to a file", "/bomb?size=" + std::to_string(256 * kMiB), true, "inflates to more than", 0},
        {"a large plain body to a file", "/big?size=" + std::to_string(24 * kMiB), true, nullptr, 24 * kMiB},
        {"a large gzip body to a file", "/gzip?size=" + std::to_string(8 * kMiB), true, nullptr, 8 * kMiB},
        // A request's own limit, below the class-wide one, holds as that one does; above it, it
        // changes nothing.
        {"a declared body past the request's own limit", "/big?size=" + std::to_string(kMiB), false,
         "larger than 65536 bytes, the most this request takes", 0, 64 * 1024},
        {"a chunked body past the request's own limit", "/big?chunked=1&size=" + std::to_string(kMiB), false,
         "larger than 65536 bytes, the most this request takes", 0, 64 * 1024},
        {"a body at the request's own limit", "/big?size=65536", false, nullptr, 64 * 1024, 64 * 1024},
        {"a gzip body inflating past the request's own limit", "/bomb?size=" + std::to_string(kMiB), false,
         "inflates to more than the 65536 bytes", 0, 64 * 1024},
        {"an own limit above the class-wide one", "/big?size=" + std::to_string(5 * kMiB), false,
         "larger than 4194304 bytes, the most a request keeps in memory", 0, 8 * kMiB},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string destination = folder + "/download-" + std::to_string(++n);
        auto r = run(peer.url(0, c.path), [&](HTTPRequest& r) {
            if (c.toFile) r.setDownloadDestinationPath(destination);
            r.setMaxResponseBodySize(c.own);
        });
        peer.next();
        if (c.failure) {
            ASSERT_TRUE(r->error());
            EXPECT_EQ(r->error()->code, kFileManagementError);
            EXPECT_THAT(r->error()->localizedDescription(), HasSubstr(c.failure));
            EXPECT_FALSE(fs::exists(destination));
            // Reading stopped at the limit, a read's worth past it at most.
            if (c.own) {
                EXPECT_LE(r->totalBytesRead(), c.own + 256 * 1024);
            }
            continue;
        }
        ASSERT_FALSE(r->error()) << r->error()->localizedDescription();
        if (c.toFile) {
            EXPECT_EQ(fs::file_size(destination), c.size);
        } else {
            auto data = r->responseData();
            ASSERT_TRUE(data);
            EXPECT_EQ(data->size(), c.size);
        }
    }
    // Nothing half-inflated is left beside the destinations.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_THAT(left, ::testing::ElementsAre("download-6", "download-7"));
}

namespace {
constexpr std::size_t kMemoryLimit = 32 * kMiB;
} // namespace

// Run in a process of its own by the test below (its peak resident size is then this request's).
TEST(HostileServer, DISABLED_ResidentMemoryOfOneHostileBody) {
    const char* which = std::getenv("QUILLAN_HOSTILE_BODY");
    if (!which) GTEST_SKIP();
    HostilePeer peer;
    ASSERT_TRUE(peer.started());
    BodyLimit limit(kMemoryLimit);
    ASSERT_FALSE(run(peer.url(0, "/warm-up"))->error());
    peer.next();
    const long before = quillan::test::peakResident();
    auto r = run(peer.url(0, std::string(which) == "bomb" ? "/bomb?size=1073741824" : "/big?size=536870912"));
    ASSERT_TRUE(r->error());
    EXPECT_EQ(r->error()->code, kFileManagementError);
    std::printf("resident growth: %ld\n", quillan::test::peakResident() - before);
}

// 1 MiB of gzip that would inflate to 1 GiB, and a plain body of 512 MiB, with a 32 MiB limit:
// each fails with a clear error, and what the process holds meanwhile stays under twice the
// limit.
TEST(HostileServer, ResidentMemoryStaysUnderTwiceTheLimit) {
    if (quillan::test::underThreadSanitizer())
        GTEST_SKIP() << "ThreadSanitizer's shadow of every page touched counts as resident here";
    for (const char* which : {"bomb", "plain"}) {
        SCOPED_TRACE(which);
        auto result = quillan::test::runTestAlone("HostileServer.DISABLED_ResidentMemoryOfOneHostileBody",
                                                  {std::string("QUILLAN_HOSTILE_BODY=") + which});
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        const long growth = quillan::test::printedResidentGrowth(result.out);
        ASSERT_GE(growth, 0) << result.out;
        EXPECT_GT(growth, 0);
        EXPECT_LT(growth, static_cast<long>(2 * kMemoryLimit));
    }
}

// ---- The cookie jar -------------------------------------------------------------------------

// 10,000 cookies from one site for the whole site: the jar keeps 50 of them (the newest), and a
// sibling host still gets answers, with those 50.
TEST(HostileServer, OneSiteCannotFillTheJarOrBreakItsSiblings) {
    HostilePeer peer;
    ASSERT_TRUE(peer.started());
    freshSession();
    for (int batch = 0; batch < 20; ++batch) {
        auto r = run(peer.url(0, "/many-cookies?count=500&size=16&domain=site.localhost&prefix=b" +
                                     std::to_string(batch) + "_",
                              "x.site.localhost"));
        ASSERT_FALSE(r->error()) << r->error()->localizedDescription();
        peer.next();
    }
    EXPECT_EQ(jar().cookies().size(), network::HTTPCookieStorage::kMaxCookiesPerDomain);
    EXPECT_LE(HTTPRequest::sessionCookies().size(), network::HTTPCookieStorage::kMaxCookies);

    auto r = run(peer.url(0, "/sibling", "y.site.localhost"));
    ASSERT_FALSE(r->error()) << r->error()->localizedDescription();
    std::string sent = peer.next().header("Cookie").value_or("");
    EXPECT_THAT(sent, HasSubstr("b19_499="));
    EXPECT_THAT(sent, ::testing::Not(HasSubstr("b19_449=")));

    // Cookies at the size limit still fit a request; a larger one is refused.
    r = run(peer.url(0, "/many-cookies?count=60&size=4000&domain=site.localhost&prefix=big", "x.site.localhost"));
    peer.next();
    r = run(peer.url(0, "/many-cookies?count=1&size=4100&domain=site.localhost&prefix=huge", "x.site.localhost"));
    peer.next();
    EXPECT_EQ(jar().cookies().size(), network::HTTPCookieStorage::kMaxCookiesPerDomain);
    r = run(peer.url(0, "/sibling", "y.site.localhost"));
    ASSERT_FALSE(r->error()) << r->error()->localizedDescription();
    sent = peer.next().header("Cookie").value_or("");
    EXPECT_THAT(sent, HasSubstr("big59="));
    EXPECT_THAT(sent, ::testing::Not(HasSubstr("huge")));

    // The site itself is no public suffix, but "localhost" is nobody's: refused.
    r = run(peer.url(0, "/cookies?set=wide%3D1%3B%20Domain%3Dlocalhost", "x.site.localhost"));
    peer.next();
    for (const auto& c : jar().cookies()) EXPECT_NE(c.name, "wide");
}
