// The download cache: keys, what is stored, freshness, the folders, and requests answered from
// stored data (revalidated with a 304, preferred, or after a failure).
#include "tests/net/http_support.h"

#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "src/net/DownloadCache.h"

#include <filesystem>
#include <sys/stat.h>

using namespace quillan;
using namespace quillan::net;
using namespace quillan::net::testing;
using foundation::Clock;
using foundation::Date;
using foundation::Dictionary;
using quillan::test::HTTPServerReply;
using quillan::test::HTTPServerRequest;
using quillan::test::LoopbackHTTPServer;

namespace fs = std::filesystem;

namespace {

// The counter lives as long as the process, so each call gives a different path: "cache-1" for one
// test, "cache-2" for the next. Only the path is built here; creating the folder is left to the
// caller or to setStoragePath.
std::string freshFolder(const std::string& name) {
    static int counter = 0;
    return foundation::stringByAppendingPathComponent(foundation::temporaryDirectory(),
                                                      name + "-" + std::to_string(++counter));
}

// Rebuilds the path the cache uses, storagePath/store/KEY.extension, from a bare request that has
// nothing but a URL. The key comes from keyForRequest itself, so these paths follow that method;
// the literal key values are pinned separately in the first test below.
std::string entryFile(const DownloadCache& cache, const char* store, const std::string& url, const char* extension) {
    auto request = HTTPRequest::requestWithURL(url);
    return cache.storagePath() + "/" + store + "/" + DownloadCache::keyForRequest(*request) + "." + extension;
}

std::string fileText(const std::string& path) {
    auto data = foundation::FileManager::defaultManager().contentsAtPath(path);
    return data ? foundation::stringFromData(*data) : std::string("<none>");
}

// A missing file and one that holds no dictionary both give an empty Dictionary. A lone check that
// a header is absent would therefore pass with nothing stored; pair it with a check for a header
// that must be there.
Dictionary storedHeaders(const DownloadCache& cache, const char* store, const std::string& url) {
    auto value = foundation::PropertyList::readFile(entryFile(cache, store, url, kCachedHeadersExtension));
    return value && value->dictionary() ? *value->dictionary() : Dictionary{};
}

// Gives each test its own cache over its own folder, so entries stored by one test cannot answer
// the requests of another.
class DownloadCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        cache = std::make_shared<DownloadCache>();
        // A new cache has an empty storage path, and entryFile would then build paths that start
        // at "/SessionStore". The path has to be set before a test fetches or writes entries by
        // hand.
        cache->setStoragePath(freshFolder("cache"));
    }
    // The virtual clock is set through static calls and would outlast the test, so it is undone
    // here even for tests that never touched it.
    void TearDown() override { Clock::useReal(); }

    // Runs a GET through the cache and hands back the finished request.
    HTTPRequestPtr fetch(const std::string& url, int policy = kCachePolicyDefault,
                         const std::function<void(HTTPRequest&)>& configure = {}) {
        // The cache is passed with the request, so no class-wide default is needed. The configure
        // callback runs before the start, because settings such as the storage policy or a
        // download path have to be in place when the load begins. The start is synchronous, so
        // callers may look at the store's files as soon as this returns.
        auto request = HTTPRequest::requestWithURL(foundation::URL::parse(url), cache, policy);
        if (configure) configure(*request);
        request->startSynchronous();
        return request;
    }

    std::shared_ptr<DownloadCache> cache;
};

} // namespace

// ---- Keys ---------------------------------------------------------------------------------------

TEST(DownloadCacheKey, IsTheUpperCaseMD5OfTheAbsoluteURL) {
    // The first two rows differ only in the case of one path letter and must get different keys.
    // The third shows that the port and the query string take part in the hash as well.
    struct Case {
        const char* url;
        const char* key;
    } cases[] = {
        {"http://example.com/a", "3E27A17E84F5F8486FBC14488E12E6FF"},
        {"http://example.com/A", "30E18C359D56FFE032A393249073656B"},
        {"http://127.0.0.1:8080/feed?x=1&y=2", "E9CE93D1BFB7435B7E80692273B4BEE7"},
    };
    for (const auto& c : cases) {
        auto request = HTTPRequest::requestWithURL(c.url);
        EXPECT_EQ(DownloadCache::keyForRequest(*request), c.key) << c.url;
        EXPECT_EQ(DownloadCache::keyForRequest(*HTTPRequest::requestWithURL(c.url)), c.key) << "stable: " << c.url;
    }
    // A request without a URL has the empty string as its key, not the MD5 of an empty string.
    EXPECT_EQ(DownloadCache::keyForRequest(*HTTPRequest::requestWithURL(std::optional<foundation::URL>{})), "");
}

// ---- What is stored -----------------------------------------------------------------------------

struct StoreCase {
    // Also becomes the suffix of the generated test name, so it must be unique in the table and
    // hold only characters googletest accepts there.
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    // Handed to the cache before the fetch. When false, a no-store answer is stored all the same,
    // as the NoStoreIgnored row expects.
    bool respectCacheControl;
    int cachePolicy;
    bool stored;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StoreCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const StoreCase& c, std::ostream* out) { *out << c.name; }

// WithParamInterface is used instead of TestWithParam because DownloadCacheTest already derives
// from ::testing::Test, and TestWithParam would bring in that base a second time.
class DownloadCacheStoreRules : public DownloadCacheTest, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(DownloadCacheStoreRules, StoresOnlyAllowedSuccessfulResponses) {
    const auto& c = GetParam();
    LoopbackHTTPServer server([&](const HTTPServerRequest&) {
        HTTPServerReply reply = HTTPServerReply::status_(c.status, "Answer", "body");
        for (const auto& [name, value] : c.headers) reply.with(name, value);
        return reply;
    });
    cache->setShouldRespectCacheControlHeaders(c.respectCacheControl);
    auto url = server.url("/page");
    auto request = fetch(url, c.cachePolicy);
    // Holds for the 404 and 500 rows too: an answer with a failing status is still a completed
    // request without an error. What keeps those bodies out of the store is the status code.
    ASSERT_FALSE(request->error()) << request->error()->localizedDescription();
    EXPECT_EQ(request->responseStatusCode(), c.status);
    auto& files = foundation::FileManager::defaultManager();
    // An entry is a pair of files, data and headers. Both must exist or neither, and the lookup
    // through the cache's own interface has to agree with what is on disk.
    EXPECT_EQ(files.fileExistsAtPath(entryFile(*cache, kCacheSessionStoreFolder, url, kCachedDataExtension)), c.stored);
    EXPECT_EQ(files.fileExistsAtPath(entryFile(*cache, kCacheSessionStoreFolder, url, kCachedHeadersExtension)),
              c.stored);
    EXPECT_EQ(cache->cachedResponseDataForRequest(*request).has_value(), c.stored);
}

// Among these rows only status 200 is stored; a 206 holds just part of the resource and could not
// stand for the whole. Header values compare without regard to case, so "No-Cache" blocks storing,
// while "private, no-store" is expected to be stored because the directive is only one item of a
// list. IgnorePolicy shows that the request's own policy can keep a plain 200 out.
INSTANTIATE_TEST_SUITE_P(
    Table, DownloadCacheStoreRules,
    ::testing::Values(StoreCase{"Plain200", 200, {}, true, kCachePolicyDefault, true},
                      StoreCase{"NotFound", 404, {}, true, kCachePolicyDefault, false},
                      StoreCase{"Partial", 206, {{"Content-Range", "bytes 0-3/10"}}, true, kCachePolicyDefault, false},
                      StoreCase{"ServerError", 500, {}, true, kCachePolicyDefault, false},
                      StoreCase{"NoStore", 200, {{"Cache-Control", "no-store"}}, true, kCachePolicyDefault, false},
                      StoreCase{"NoStoreIgnored", 200, {{"Cache-Control", "no-store"}}, false, kCachePolicyDefault,
                                true},
                      StoreCase{"NoCacheAnyCase", 200, {{"Cache-Control", "No-Cache"}}, true, kCachePolicyDefault,
                                false},
                      StoreCase{"PragmaNoCache", 200, {{"Pragma", "no-cache"}}, true, kCachePolicyDefault, false},
                      StoreCase{"ListWithNoStore", 200, {{"Cache-Control", "private, no-store"}}, true,
                                kCachePolicyDefault, true},
                      StoreCase{"IgnorePolicy", 200, {}, true, kCachePolicyIgnore, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadCacheTest, PermanentStoragePolicyStoresInThePermanentStore) {
    LoopbackHTTPServer server([](const HTTPServerRequest&) { return HTTPServerReply::ok("kept"); });
    auto url = server.url("/p");
    // The storage policy belongs to the request, not to the cache, so one cache can fill both
    // stores. The later fetch of /s leaves it alone and lands in the session store.
    fetch(url, kCachePolicyDefault, [](HTTPRequest& r) { r.setCacheStoragePolicy(kCacheStoragePermanent); });
    EXPECT_EQ(fileText(entryFile(*cache, kCachePermanentStoreFolder, url, kCachedDataExtension)), "kept");
    EXPECT_FALSE(fs::exists(entryFile(*cache, kCacheSessionStoreFolder, url, kCachedDataExtension)));

    // A new storage path (here the same one) clears the session store only.
    fetch(server.url("/s"));
    // By now /p is in the permanent store and /s in the session store, so this single call shows
    // both outcomes: the first file survives and the second goes. Setting an unchanged path is not
    // a no-op.
    cache->setStoragePath(cache->storagePath());
    EXPECT_TRUE(fs::exists(entryFile(*cache, kCachePermanentStoreFolder, url, kCachedDataExtension)));
    EXPECT_FALSE(fs::exists(entryFile(*cache, kCacheSessionStoreFolder, server.url("/s"), kCachedDataExtension)));
}

TEST_F(DownloadCacheTest, AGzipResponseIsStoredInflatedWithoutItsEncoding) {
    LoopbackHTTPServer server([](const HTTPServerRequest&) {
        HTTPServerReply reply = HTTPServerReply::ok("a body worth compressing, compressing, compressing");
        reply.gzip = true;
        return reply;
    });
    auto url = server.url("/z");
    auto request = fetch(url);
    ASSERT_FALSE(request->error());
    // Proves that the reply really travelled compressed; otherwise the checks on the stored file
    // would pass without any inflating.
    ASSERT_TRUE(request->isResponseCompressed());
    EXPECT_EQ(fileText(entryFile(*cache, kCacheSessionStoreFolder, url, kCachedDataExtension)),
              "a body worth compressing, compressing, compressing");
    // The stored bytes are already plain, so a Content-Encoding header kept beside them would make
    // a later reader try to inflate them again. The fetch date check shows that the header file
    // was found and is not just an empty dictionary.
    Dictionary headers = storedHeaders(*cache, kCacheSessionStoreFolder, url);
    EXPECT_FALSE(headers.contains("Content-Encoding"));
    EXPECT_TRUE(headers.contains(kCacheFetchDateHeader));

    // Served back, it reads as the plain body.
    auto again = fetch(url, kCachePolicyPreferStored);
    EXPECT_TRUE(again->didUseCachedResponse());
    EXPECT_EQ(bodyText(*again), "a body worth compressing, compressing, compressing");
}

TEST_F(DownloadCacheTest, APostNeitherReadsNorWritesTheCache) {
    LoopbackHTTPServer server([](const HTTPServerRequest&) { return HTTPServerReply::ok("posted"); });
    auto url = server.url("/form");
    auto request = fetch(url, kCachePolicyDefault, [](HTTPRequest& r) {
        r.setRequestMethod("POST");
        r.appendPostData(foundation::dataFromString("a=1"));
    });
    EXPECT_EQ(bodyText(*request), "posted");
    // The cache was handed over when the request was made, yet after a POST the request no longer
    // holds it. That keeps both directions closed: nothing is looked up and nothing is written.
    EXPECT_FALSE(request->downloadCache());
    EXPECT_FALSE(fs::exists(entryFile(*cache, kCacheSessionStoreFolder, url, kCachedDataExtension)));
}

// ---- Freshness ----------------------------------------------------------------------------------

struct FreshnessCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers; // "<now+N>" is replaced by a date
    // Seconds the virtual clock moves between writing the entry and asking about it, which makes
    // it the age of the entry.
    double advance;
    // Whether the entry should still count as fresh at that age.
    bool current;
};

void PrintTo(const FreshnessCase& c, std::ostream* out) { *out << c.name; }

class DownloadCacheFreshness : public DownloadCacheTest, public ::testing::WithParamInterface<FreshnessCase> {};

// No server is involved: the entry's two files are written by hand and only the freshness decision
// is exercised.
TEST_P(DownloadCacheFreshness, FollowsExpiresAndMaxAgeOnAVirtualClock) {
    const auto& c = GetParam();
    // A whole number of seconds, because the RFC 1123 text in the headers carries no fractions and
    // must read back as exactly this instant.
    const Date start = Date::fromUnix(1700000000);
    Clock::useVirtual(start);
    const std::string url = "http://example.com/fresh";
    // The moment of fetching is the point from which max-age counts. Written as the start time, it
    // makes the entry's age equal to the row's advance value.
    Dictionary headers{{kCacheFetchDateHeader, DownloadCache::rfc1123DateFormatter().stringFromDate(start)}};
    for (const auto& [name, value] : c.headers) {
        std::string text = value;
        // For "<now+60>" the text after the five-character prefix is "60>"; std::stod reads 60 and
        // stops at the bracket. Other values, such as "soon, perhaps", go into the headers
        // unchanged.
        if (text.rfind("<now+", 0) == 0)
            text = DownloadCache::rfc1123DateFormatter().stringFromDate(start.addingSeconds(std::stod(text.substr(5))));
        headers.set(name, text);
    }
    // The entry goes into the permanent store, so the check has to find entries there too, not
    // just in the session store that the fetching tests use.
    ASSERT_TRUE(foundation::PropertyList::writeFile(
        foundation::Value(headers), entryFile(*cache, kCachePermanentStoreFolder, url, kCachedHeadersExtension)));
    ASSERT_TRUE(foundation::FileManager::defaultManager().createFileAtPath(
        entryFile(*cache, kCachePermanentStoreFolder, url, kCachedDataExtension), foundation::dataFromString("x")));
    Clock::advance(c.advance);
    EXPECT_EQ(cache->isCachedDataCurrentForRequest(*HTTPRequest::requestWithURL(url)), c.current);
}

// With max-age=300 an age of 299 is fresh and 301 is stale. The directive is read only at the
// start of the value, after blanks and in any case: "private, max-age=1" is still fresh after 100
// seconds. A max-age without a number is stale at once, even at age 0, whereas an Expires date
// that cannot be read sets no limit.
INSTANTIATE_TEST_SUITE_P(
    Table, DownloadCacheFreshness,
    ::testing::Values(FreshnessCase{"NoExpiry", {}, 1e6, true},
                      FreshnessCase{"MaxAgeBefore", {{"Cache-Control", "max-age=300"}}, 299, true},
                      FreshnessCase{"MaxAgeAfter", {{"Cache-Control", "max-age=300"}}, 301, false},
                      FreshnessCase{"MaxAgeLeadingBlanksAndCase", {{"Cache-Control", "  Max-Age=60, private"}}, 59,
                                    true},
                      FreshnessCase{"MaxAgeWithoutNumber", {{"Cache-Control", "max-age"}}, 0, false},
                      FreshnessCase{"MaxAgeNotFirst", {{"Cache-Control", "private, max-age=1"}}, 100, true},
                      FreshnessCase{"ExpiresAhead", {{"Expires", "<now+60>"}}, 30, true},
                      FreshnessCase{"ExpiresPassed", {{"Expires", "<now+60>"}}, 61, false},
                      FreshnessCase{"ExpiresUnreadable", {{"Expires", "soon, perhaps"}}, 1e6, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadCacheTest, SecondsToCacheReplacesTheServersExpiry) {
    const Date start = Date::fromUnix(1700000000);
    // Set before the fetch, so the stored fetch date is the start time exactly and can be compared
    // as text below.
    Clock::useVirtual(start);
    LoopbackHTTPServer server([](const HTTPServerRequest&) {
        return HTTPServerReply::ok("timed").with("Expires", "Thu, 01 Jan 2099 00:00:00 GMT");
    });
    auto url = server.url("/t");
    // The fraction is cut off, so 300.7 becomes max-age=300. The server's Expires of 2099 must
    // disappear from the stored headers, or the entry would carry two contradicting expiry times.
    fetch(url, kCachePolicyDefault, [](HTTPRequest& r) { r.setSecondsToCache(300.7); });
    Dictionary headers = storedHeaders(*cache, kCacheSessionStoreFolder, url);
    EXPECT_EQ(headers["Cache-Control"].stringValue(), "max-age=300");
    EXPECT_FALSE(headers.contains("Expires"));
    EXPECT_EQ(headers[kCacheFetchDateHeader].stringValue(), "Tue, 14 Nov 2023 22:13:20 GMT");
    // The two advances add up: the first check happens at an age of 299 seconds and the second at
    // 301, one on each side of the 300 second limit.
    Clock::advance(299);
    EXPECT_TRUE(cache->isCachedDataCurrentForRequest(*HTTPRequest::requestWithURL(url)));
    Clock::advance(2);
    EXPECT_FALSE(cache->isCachedDataCurrentForRequest(*HTTPRequest::requestWithURL(url)));
}

// ---- Answering from the cache -------------------------------------------------------------------

TEST_F(DownloadCacheTest, ANotModifiedAnswerIsServedFromTheCache) {
    // A 304 is sent only if both validators come back exactly as this server issued them, so
    // getting one proves that the ETag and the Last-Modified date were both stored and sent. With
    // max-age=0 the copy has no fresh life of its own.
    LoopbackHTTPServer server([](const HTTPServerRequest& req) {
        if (req.header("If-None-Match") == "\"v1\"" &&
            req.header("If-Modified-Since") == "Mon, 06 Nov 2023 08:00:00 GMT")
            return HTTPServerReply::status_(304, "Not Modified");
        return HTTPServerReply::ok("stored body")
            .with("ETag", "\"v1\"")
            .with("Last-Modified", "Mon, 06 Nov 2023 08:00:00 GMT")
            .with("Cache-Control", "max-age=0");
    });
    auto url = server.url("/doc");
    auto first = fetch(url);
    ASSERT_FALSE(first->didUseCachedResponse());
    // With nothing stored yet there is no tag to offer, so the first request must go out
    // unconditionally.
    EXPECT_FALSE(server.lastRequest().hasHeader("If-None-Match"));

    // Stale by its age, yet the server's 304 vouches for it.
    auto delegate = std::make_shared<RecordingDelegate>();
    auto second = fetch(url, kCachePolicyDefault, [&](HTTPRequest& r) { r.setDelegate(delegate); });
    EXPECT_EQ(server.requestCount(), 2);
    EXPECT_EQ(server.lastRequest().header("If-None-Match"), "\"v1\"");
    ASSERT_FALSE(second->error());
    EXPECT_TRUE(second->didUseCachedResponse());
    // The request was made with the default policy and reports the concrete one it ended up using,
    // which here is revalidation.
    EXPECT_EQ(second->cachePolicy(), kCachePolicyRevalidate);
    // The caller sees the stored answer's 200; the 304 stays an internal matter between the
    // request and the server.
    EXPECT_EQ(second->responseStatusCode(), 200);
    EXPECT_EQ(bodyText(*second), "stored body");
    // Wait for the delegate before reading its counts, so that the checks do not run ahead of its
    // messages.
    EXPECT_TRUE(waitFor(*delegate));
    EXPECT_EQ(delegate->count("finished"), 1);
    EXPECT_EQ(delegate->count("failed"), 0);
    // This flag is shared by all requests. A request that ends by way of the cache has to release
    // it just as a normal load does.
    EXPECT_FALSE(HTTPRequest::isNetworkInUse());
}

TEST_F(DownloadCacheTest, AChangedResourceReplacesTheStoredOne) {
    std::string version = "v1";
    LoopbackHTTPServer server([&](const HTTPServerRequest& req) {
        // The second request still offers "v1" while the server has moved on to "v2", so the tags
        // differ and a full 200 with the new body follows.
        if (req.header("If-None-Match") == "\"" + version + "\"") return HTTPServerReply::status_(304, "Not Modified");
        return HTTPServerReply::ok("body " + version).with("ETag", "\"" + version + "\"");
    });
    auto url = server.url("/doc");
    fetch(url);
    version = "v2";
    auto second = fetch(url);
    EXPECT_FALSE(second->didUseCachedResponse());
    EXPECT_EQ(bodyText(*second), "body v2");
    // The key depends on the URL, so the new body overwrites the old entry in place.
    EXPECT_EQ(fileText(entryFile(*cache, kCacheSessionStoreFolder, url, kCachedDataExtension)), "body v2");
}

TEST_F(DownloadCacheTest, AnUnchangedTagAnswersFromTheCacheAndTheNextRequestStillRuns) {
    // Counts full replies, which makes each body show which reply it came from.
    int served = 0;
    LoopbackHTTPServer server([&](const HTTPServerRequest&) {
        // This server ignores conditional headers and resends the whole resource.
        return HTTPServerReply::ok("copy " + std::to_string(++served))
            .with("ETag", "\"same\"")
            .with("Last-Modified", "Mon, 06 Nov 2023 08:00:00 GMT");
    });
    auto url = server.url("/same");
    fetch(url);
    auto second = fetch(url);
    // The server did send "copy 2", but with the same tag and date as the stored entry. That match
    // is enough for the request to answer with the stored "copy 1".
    EXPECT_TRUE(second->didUseCachedResponse());
    EXPECT_EQ(bodyText(*second), "copy 1");
    EXPECT_FALSE(HTTPRequest::isNetworkInUse());
    auto third = fetch(server.url("/other"));
    EXPECT_FALSE(third->error());
    // Number 3 confirms that the second request reached the server and used up number 2. It also
    // shows that ending that request from the cache did not block the one after it.
    EXPECT_EQ(bodyText(*third), "copy 3");
}

TEST_F(DownloadCacheTest, StoredDataAnswerATimeOut) {
    LoopbackHTTPServer server([](const HTTPServerRequest&) { return HTTPServerReply::ok("before the outage"); });
    auto url = server.url("/slow");
    fetch(url);
    // From here on the server accepts requests but never replies, so only the time-out can end the
    // next one.
    server.setHandler([](const HTTPServerRequest&) {
        HTTPServerReply reply;
        reply.silent = true;
        return reply;
    });
    // Started after the store has been filled. Time now moves only when the test says so, and the
    // five second limit needs no real waiting.
    Clock::useVirtual(Clock::now());
    auto delegate = std::make_shared<RecordingDelegate>();
    auto request = HTTPRequest::requestWithURL(foundation::URL::parse(url), cache, kCachePolicyStoredOnFailure);
    request->setTimeOutSeconds(5);
    request->setDelegate(delegate);
    // Asynchronous because this thread must advance the clock while the request is pending; a
    // synchronous start would block here.
    request->startAsynchronous();
    // The fill was the first request, so a count of 2 means that the one under test is in flight.
    // Advancing earlier could move the clock before the request had begun to wait.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return server.requestCount() == 2; }));
    Clock::advance(6);
    ASSERT_TRUE(waitFor(*delegate));
    // Stored data turns the time-out into a success: the delegate hears "finished" and the request
    // keeps no error.
    EXPECT_EQ(delegate->count("finished"), 1);
    EXPECT_FALSE(request->error());
    EXPECT_TRUE(request->didUseCachedResponse());
    EXPECT_EQ(bodyText(*request), "before the outage");
}

TEST_F(DownloadCacheTest, PreferStoredAsksTheServerOnlyOnce) {
    LoopbackHTTPServer server([](const HTTPServerRequest&) { return HTTPServerReply::ok("once"); });
    auto url = server.url("/once");
    // Nothing is stored yet, so this policy falls back to the server and fills the cache; the
    // second fetch is then answered without any contact.
    fetch(url, kCachePolicyPreferStored);
    auto second = fetch(url, kCachePolicyPreferStored);
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_TRUE(second->didUseCachedResponse());
    EXPECT_EQ(bodyText(*second), "once");
}

TEST_F(DownloadCacheTest, PreferStoredFillsTheCallersDownloadFile) {
    LoopbackHTTPServer server([](const HTTPServerRequest&) { return HTTPServerReply::ok("file body"); });
    auto url = server.url("/f");
    fetch(url);
    std::string destination = foundation::temporaryDirectory() + "/download.txt";
    auto second = fetch(url, kCachePolicyPreferStored, [&](HTTPRequest& r) { r.setDownloadDestinationPath(destination); });
    EXPECT_TRUE(second->didUseCachedResponse());
    // The path must remain the caller's own and not turn into that of the cache's file: the stored
    // body is delivered to the destination.
    EXPECT_EQ(second->downloadDestinationPath(), destination);
    EXPECT_EQ(fileText(destination), "file body");
    EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(DownloadCacheTest, StoredDataAnswerAFailedLoadButNotACancel) {
    auto server = std::make_unique<LoopbackHTTPServer>([](const HTTPServerRequest&) { return HTTPServerReply::ok("fallback"); });
    auto url = server->url("/gone");
    fetch(url);
    // The connection now closes without an answer, which makes the next load fail while the stored
    // entry is still in place.
    server->setHandler([](const HTTPServerRequest&) {
        HTTPServerReply reply;
        reply.closeWithoutReply = true;
        return reply;
    });
    auto failed = fetch(url, kCachePolicyStoredOnFailure);
    EXPECT_FALSE(failed->error());
    EXPECT_TRUE(failed->didUseCachedResponse());
    EXPECT_EQ(bodyText(*failed), "fallback");

    auto cancelled = HTTPRequest::requestWithURL(foundation::URL::parse(url), cache, kCachePolicyStoredOnFailure);
    // Cancelled before it was ever started. A cancel is the caller's decision and not a failed
    // load, so the error stays and the stored data is not used, although the policy and the entry
    // are the same as above.
    cancelled->cancel();
    ASSERT_TRUE(cancelled->error());
    EXPECT_EQ(cancelled->error()->code, kRequestCancelledErrorType);
    EXPECT_FALSE(cancelled->didUseCachedResponse());
}

// ---- Folders and housekeeping -------------------------------------------------------------------

TEST(DownloadCacheFolders, APlainFileWhereAStoreShouldBeIsRefused) {
    std::string root = freshFolder("conflict");
    fs::create_directories(root);
    // Occupies the name the session store needs with an ordinary file, so the folder cannot be
    // created.
    ASSERT_TRUE(foundation::FileManager::defaultManager().createFileAtPath(root + "/SessionStore",
                                                                           foundation::dataFromString("x")));
    DownloadCache cache;
    // Caught by hand instead of with EXPECT_THROW because the exception's name and full reason are
    // checked too; FAIL covers the case where nothing is thrown.
    try {
        cache.setStoragePath(root);
        FAIL() << "no exception";
    } catch (const foundation::Exception& e) {
        EXPECT_EQ(e.name(), "FileExistsAtCachePath");
        EXPECT_EQ(e.reason(), "Cannot create a directory for the cache at '" + root +
                                  "/SessionStore', because a file already exists");
    }
}

TEST(DownloadCacheFolders, DefaultPolicyZeroReadsBackAsRevalidate) {
    DownloadCache cache;
    EXPECT_EQ(cache.defaultCachePolicy(), 2);
    cache.setDefaultCachePolicy(3);
    EXPECT_EQ(cache.defaultCachePolicy(), 3);
    // Zero is not kept as a policy of its own. It brings back the initial value 2, even after 3
    // had been set.
    cache.setDefaultCachePolicy(0);
    EXPECT_EQ(cache.defaultCachePolicy(), 2);
    EXPECT_TRUE(cache.shouldRespectCacheControlHeaders());
    EXPECT_EQ(cache.storagePath(), "");
}

TEST(DownloadCacheFolders, TheSharedCacheLivesInAPrivateFolder) {
    auto shared = DownloadCache::sharedCache();
    EXPECT_EQ(shared, DownloadCache::sharedCache());
    EXPECT_EQ(shared->storagePath(), foundation::temporaryDirectory() + "/HTTPRequestCache");
    for (const std::string& folder : {shared->storagePath(), shared->storagePath() + "/SessionStore",
                                      shared->storagePath() + "/PermanentStore"}) {
        struct stat info {};
        // An assertion, not an expectation: if stat fails, info is never filled in and its mode
        // would mean nothing.
        ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
        // The mask drops the file type bits from the mode. What remains must be 0700, access for
        // the owner alone, because temporary directories are often shared between users.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
}

TEST_F(DownloadCacheTest, RemovingAnEntryLeavesNoFileOfItInEitherStore) {
    const std::string url = "http://example.com/both";
    const std::string other = "http://example.com/other";
    auto& files = foundation::FileManager::defaultManager();
    // Creates eight empty files: two stores, two URLs, two extensions. Half belong to the entry to
    // be removed, and the others must survive, which rules out a removal that simply empties the
    // folders.
    for (const char* store : {kCacheSessionStoreFolder, kCachePermanentStoreFolder})
        for (const std::string& u : {url, other})
            for (const char* extension : {kCachedDataExtension, kCachedHeadersExtension})
                ASSERT_TRUE(files.createFileAtPath(entryFile(*cache, store, u, extension), {}));
    cache->removeCachedDataForRequest(*HTTPRequest::requestWithURL(url));
    for (const char* store : {kCacheSessionStoreFolder, kCachePermanentStoreFolder})
        for (const char* extension : {kCachedDataExtension, kCachedHeadersExtension}) {
            EXPECT_FALSE(files.fileExistsAtPath(entryFile(*cache, store, url, extension))) << store << extension;
            EXPECT_TRUE(files.fileExistsAtPath(entryFile(*cache, store, other, extension))) << store << extension;
        }
}

TEST_F(DownloadCacheTest, ClearingAStoreRemovesOnlyCacheFiles) {
    auto& files = foundation::FileManager::defaultManager();
    std::string folder = cache->storagePath() + "/PermanentStore";
    // Clearing goes by file extension: the first two names carry the cache's own, while notes.txt
    // stands for a file someone else put in the folder.
    for (const char* name : {"A.cacheddata", "A.cachedheaders", "notes.txt"})
        ASSERT_TRUE(files.createFileAtPath(folder + "/" + name, {}));
    cache->clearCachedResponsesForStoragePolicy(kCacheStoragePermanent);
    EXPECT_EQ(*files.contentsOfDirectoryAtPath(folder), std::vector<std::string>{"notes.txt"});
}

TEST_F(DownloadCacheTest, TheClassDefaultCacheIsGivenToNewRequests) {
    EXPECT_FALSE(HTTPRequest::requestWithURL("http://example.com/")->downloadCache());
    // The default is class-wide state. It applies to requests made after this call and has to be
    // taken back at the end of the test.
    HTTPRequest::setDefaultCache(cache);
    EXPECT_EQ(HTTPRequest::requestWithURL("http://example.com/")->downloadCache(), cache);

    // Ending a session clears the default cache's session store, not its permanent one.
    auto& files = foundation::FileManager::defaultManager();
    for (const char* store : {kCacheSessionStoreFolder, kCachePermanentStoreFolder})
        ASSERT_TRUE(files.createFileAtPath(cache->storagePath() + "/" + store + "/K.cacheddata", {}));
    HTTPRequest::clearDefaultCacheSessionResponses();
    EXPECT_FALSE(files.fileExistsAtPath(cache->storagePath() + "/SessionStore/K.cacheddata"));
    EXPECT_TRUE(files.fileExistsAtPath(cache->storagePath() + "/PermanentStore/K.cacheddata"));

    // Without this reset, requests made by later tests in the same process would pick up this
    // test's cache.
    HTTPRequest::setDefaultCache(nullptr);
    EXPECT_FALSE(HTTPRequest::requestWithURL("http://example.com/")->downloadCache());
}
