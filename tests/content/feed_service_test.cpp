// The feed service against a loopback feed and image server: configuration → request → parse →
// store → callback, the merge with the stored feed, images saved as JPEG files, the shared queue.
#include "src/content/FeedService.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ProcessorBudget.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/URL.h"
#include "platform/ui/Image.h"
#include "src/content/CoreDataRepository.h"
#include "src/content/Creation.h"
#include "src/content/DataStore.h"
#include "src/formats/MD5.h"
#include "src/net/FormDataRequest.h"
#include "src/net/NetworkQueue.h"
#include "tests/support/LoopbackHTTPServer.h"
#include "tests/support/ThreadClock.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace quillan;
using namespace quillan::content;
using foundation::RunLoop;
using foundation::Value;
using test::HTTPServerReply;
using test::HTTPServerRequest;
using test::LoopbackHTTPServer;

namespace {

// Records every callback, in order, and whether one arrived off the main thread.
struct Recorder : FeedServiceDelegate {
    // The events list uses short names. The failure, malformed and finish callbacks keep no URL or
    // feed, so a test tells two fetches apart by clearing the lists between them.
    void feedServiceDidStartFetchingFeedForUrl(const FeedServicePtr&, const std::string& url) override {
        note("start");
        startedURLs.push_back(url);
    }
    void feedServiceDidFetchFeed(const FeedServicePtr&, const std::shared_ptr<Feed>& feed) override {
        note("fetched");
        feeds.push_back(feed);
    }
    void feedServiceDidFailFetchingFeedWithError(const FeedServicePtr&, const foundation::Error& error) override {
        note("failed");
        errors.push_back(error);
    }
    // Malformed XML is reported besides the fetched feed and not instead of it, so a run may
    // record both "fetched" and "malformed".
    void feedServiceDidReadMalformedFeed(const FeedServicePtr&, const std::string& problem) override {
        note("malformed");
        problems.push_back(problem);
    }
    void feedServiceDidFinishFetchingFeed(const FeedServicePtr&) override { note("finished"); }
    // A null entry is how a failed or cancelled thumbnail is reported. It is pushed as well, so
    // thumbnails grows by one on success and on failure, and fetchThumbnail can wait on its size
    // alone.
    void feedServiceDidFinishFetchingThumbnailForEntry(const FeedServicePtr&, const std::shared_ptr<Entry>& entry) override {
        note(entry ? "thumbnail" : "thumbnail-nil");
        thumbnails.push_back(entry);
    }
    // Full-size images go into the same thumbnails list. A test that fetches both kinds has to
    // tell them apart by the events.
    void feedServiceDidFetchFullSizedImageForEntry(const FeedServicePtr&, const std::shared_ptr<Entry>& entry) override {
        note("full-fetched");
        thumbnails.push_back(entry);
    }
    void feedServiceDidFailFetchingFullSizedImageWithError(const FeedServicePtr&, const foundation::Error& error) override {
        note("full-failed");
        errors.push_back(error);
    }
    void feedServiceDidFinishFetchingFullSizedImage(const FeedServicePtr&) override { note("full-finished"); }

    // Used mostly as a wait condition: a test pumps the run loop until the count of an end event
    // reaches the number it expects.
    int count(const std::string& event) const { return static_cast<int>(std::count(events.begin(), events.end(), event)); }

    std::vector<std::string> events, startedURLs, problems;
    std::vector<std::shared_ptr<Feed>> feeds;
    std::vector<std::shared_ptr<Entry>> thumbnails;
    std::vector<foundation::Error> errors;
    // Once set it stays set, even when a test clears the lists between its cases, so one check at
    // the end covers all callbacks the recorder got.
    bool offMainThread = false;

private:
    // Runs inside every callback before its payload is stored. It notes a wrong thread in a flag
    // instead of failing there, and the tests check that flag once the fetch is over.
    void note(const std::string& event) {
        if (!RunLoop::isMainThread()) offMainThread = true;
        events.push_back(event);
    }
};

// One story of a generated feed. An empty thumbnail or image leaves its media element out of the
// XML, which gives an entry with no such URL.
struct Item {
    std::string guid, title, thumbnail, image;
};

std::string rss(const std::vector<Item>& items, const std::string& site = "http://news.example.com/") {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<rss version=\"2.0\" xmlns:media=\"http://search.yahoo.com/mrss/\"><channel>"
                      "<title>News</title><link>" + site + "</link>";
    for (const auto& i : items) {
        out += "<item><title>" + i.title + "</title><guid>" + i.guid + "</guid><link>" + site + i.guid + "</link>";
        if (!i.thumbnail.empty()) out += "<media:thumbnail url=\"" + i.thumbnail + "\"/>";
        if (!i.image.empty()) out += "<media:content url=\"" + i.image + "\" type=\"image/jpeg\"/>";
        out += "<description>About " + i.title + "</description></item>\n";
    }
    return out + "</channel></rss>";
}

std::string bytes(const foundation::Data& d) { return std::string(d.begin(), d.end()); }

// The picture is served as PNG on purpose: a saved file that reads back as JPEG then proves that
// the service encoded it anew and did not just write the reply to disk. The width of 6 is checked
// again after decoding.
std::string pngBytes() { return bytes(*ui::Image::filled(6, 4, 200, 30, 30)->pngRepresentation()); }
std::string jpegBytes() { return bytes(*ui::Image::filled(8, 8, 20, 90, 200)->jpegRepresentation(0.9)); }

// SetUp removes this whole folder, so a test may count the files in it.
std::string imagesFolder() { return foundation::documentsDirectory() + "/images"; }
std::string imageFile(const std::string& name) { return imagesFolder() + "/" + name; }
bool fileExists(const std::string& path) { return foundation::FileManager::defaultManager().fileExistsAtPath(path); }

// Spells out the name the service is expected to give a saved thumbnail: the MD5 of the guid, "_",
// the MD5 of the image URL and a suffix. Since the URL is part of it, an entry whose thumbnail URL
// changes gets another file name, and the old file can be looked for by its own.
std::string thumbnailName(const std::string& guid, const std::string& url) {
    return formats::MD5::hash(guid) + "_" + formats::MD5::hash(url) + "-thumbnailImage.jpg";
}

// Sorts a copy by the stored order, since the tests do not rely on the order in which entries()
// hands them out. An entry with no order counts as -1 and comes before the one at 0; entries of
// equal order come in no fixed sequence.
std::vector<std::shared_ptr<Entry>> ordered(const std::shared_ptr<Feed>& feed) {
    auto entries = feed->entries();
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a->order().value_or(-1) < b->order().value_or(-1); });
    return entries;
}

// The guids in display order, the form in which most merges are compared. A missing guid shows as
// "?" so that it fails the comparison visibly instead of shortening the list.
std::vector<std::string> guids(const std::shared_ptr<Feed>& feed) {
    std::vector<std::string> out;
    for (auto& e : ordered(feed)) out.push_back(e->guid().value_or("?"));
    return out;
}

// Null when no entry matches. An entry without a guid has an empty optional, which equals no
// string, so it is passed over.
std::shared_ptr<Entry> entryWithGuid(const std::shared_ptr<Feed>& feed, const std::string& guid) {
    for (auto& e : feed->entries())
        if (e->guid() == guid) return e;
    return nullptr;
}

// A feed server whose replies a test sets per path; anything else is a 404.
struct FeedServer {
    FeedServer()
        : server([this](const HTTPServerRequest& r) {
              // The handler and set() may run on different threads, so both take the lock; the
              // reply is copied out while it is held.
              std::lock_guard lock(mutex);
              // The key is the whole request target with its query, so "/merge.xml" and
              // "/merge.xml?lat=2" are two separate replies.
              auto it = replies.find(r.target);
              return it == replies.end() ? HTTPServerReply::status_(404, "Not Found", "missing") : it->second;
          }) {}
    // Replaces the reply for requests still to come, which lets a test change a feed between two
    // fetches of one URL.
    void set(const std::string& path, HTTPServerReply reply) {
        std::lock_guard lock(mutex);
        replies[path] = std::move(reply);
    }
    std::string url(const std::string& path) const { return server.url(path); }

    // The server is declared last so that it is built after the mutex and the map its handler
    // uses, and destroyed before them. Moving it up would let a request reach members that do not
    // exist yet or no longer do.
    std::mutex mutex;
    std::map<std::string, HTTPServerReply> replies;
    LoopbackHTTPServer server;
};

// Gives each test an empty store, no saved images, a loopback server and a service that reports to
// a recorder. Callbacks come through the main run loop, so a test starts a fetch, pumps the loop
// until the expected event is recorded, lets the requests drain and only then looks at the store.
struct FeedServiceTest : ::testing::Test {
    void SetUp() override {
        // The store is shut down before its contents are wiped and then set up again, so the test
        // starts with no rows from the one before.
        DataStore::shutdown();
        DataStore::wipeout();
        DataStore::initializeDataStore();
        // The story limit is a static setting that outlives a service. It is put back here and in
        // TearDown, because the merge tests change it. At 0 an old story still follows the new
        // ones, as the cap test shows with "big", "a".
        FeedService::setMaxStories(0);
        foundation::FileManager::defaultManager().removeItemAtPath(imagesFolder());
        service = FeedService::create();
        recorder = std::make_shared<Recorder>();
        service->setDelegate(recorder);
    }
    void TearDown() override {
        // Nothing may be left running into the next test.
        if (service) {
            service->cancelAllFetchRequests();
            // Cancelling still leads to callbacks on the main loop, so the loop has to run until
            // the list of requests is empty. The store is shut down after that, when no request is
            // left to write into it.
            RunLoop::main().runUntil([&] { return service->outstandingRequestCount() == 0; }, 20);
        }
        FeedService::setMaxStories(0);
        DataStore::shutdown();
    }

    // Runs the main run loop until the predicate holds, for at most 30 seconds, and tells whether
    // it held. Sleeping instead would not do, since the callbacks are delivered by this very loop.
    bool pumpUntil(const std::function<bool()>& predicate) { return RunLoop::main().runUntil(predicate, 30); }
    // An event can be recorded while its request is still listed as outstanding. Waiting for an
    // empty list lets the rest of the callbacks come in, such as "finished" after "fetched". It
    // watches the fixture's own service, not others a test creates.
    bool settle() { return pumpUntil([&] { return service->outstandingRequestCount() == 0; }); }

    std::shared_ptr<Feed> fetch(const std::string& url, const std::string& key) {
        // Feeds and errors are added together so that a failed fetch ends the wait too, instead of
        // running into the time limit.
        const std::size_t before = recorder->feeds.size() + recorder->errors.size();
        EXPECT_TRUE(service->fetchFeedFromUrl(url, key));
        EXPECT_TRUE(pumpUntil([&] { return recorder->feeds.size() + recorder->errors.size() > before; }));
        EXPECT_TRUE(settle());
        // This is the last feed recorded so far, which after a failed fetch may come from an
        // earlier one. A test that expects or must rule out a failure therefore looks at the
        // events or errors as well.
        return recorder->feeds.size() > 0 ? recorder->feeds.back() : nullptr;
    }

    void fetchThumbnail(const std::shared_ptr<Entry>& entry) {
        // Success and failure both add one element, a failure adding null, so growth by one means
        // the fetch was reported. A call that leads to no callback would wait out the time limit;
        // tests of such calls use the service directly.
        const std::size_t before = recorder->thumbnails.size();
        service->fetchThumbnailForEntry(entry);
        EXPECT_TRUE(pumpUntil([&] { return recorder->thumbnails.size() > before; }));
        EXPECT_TRUE(settle());
    }

    // The feed under the key as a fresh store front reads it back from the file.
    static std::shared_ptr<Feed> storedFeed(const std::string& key, std::shared_ptr<DataStore>& front) {
        // The caller receives the store front along with the feed and must hold it while it uses
        // the feed, as the feed is an object of that front's context. Passing the same variable
        // again drops the earlier front.
        front = DataStore::create();
        return front->retrieveSingleEntityForClass<Feed>(Value(key), "key");
    }

    // Declared before the service and so destroyed after it: the server still stands while the
    // service goes away.
    FeedServer server;
    FeedServicePtr service;
    std::shared_ptr<Recorder> recorder;
};

// ---- The main road ------------------------------------------------------------------------------

TEST_F(FeedServiceTest, FetchesParsesStoresAndReportsOnTheMainThread) {
    server.set("/news.xml", HTTPServerReply::ok(rss({{"a", "Alpha", "", ""}, {"b", "Beta", "", ""}, {"c", "Gamma", "", ""}}),
                                                {{"Content-Type", "application/rss+xml"}}));
    const std::string url = server.url("/news.xml");

    ASSERT_TRUE(service->fetchFeedFromUrl(url, "News"));
    // The request as it waits on the shared queue.
    auto requests = service->outstandingRequests();
    ASSERT_EQ(requests.size(), 1u);
    // The cast succeeds only for a form-data request, even though the feed is fetched with a plain
    // GET and an empty body.
    EXPECT_NE(std::dynamic_pointer_cast<net::FormDataRequest>(requests[0]), nullptr);
    EXPECT_EQ(requests[0]->requestMethod(), "GET");
    EXPECT_EQ(requests[0]->timeOutSeconds(), 40.0);
    // The request carries the URL and the key in its user info, from where they can be read back
    // when the reply comes.
    EXPECT_EQ(requests[0]->userInfo()["FS_REQUEST_URL_KEY"].stringValue(), url);
    EXPECT_EQ(requests[0]->userInfo()["feedKey"].stringValue(), "News");
    // The test gives up its own reference so that the request's life depends on the queue and the
    // service alone.
    requests.clear();

    ASSERT_TRUE(pumpUntil([&] { return recorder->count("finished") == 1; }));
    ASSERT_TRUE(settle());
    // The exact list shows both the order and that nothing was reported twice.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "fetched", "finished"}));
    EXPECT_EQ(recorder->startedURLs, std::vector<std::string>{url});
    EXPECT_FALSE(recorder->offMainThread);
    EXPECT_EQ(server.server.lastRequest().method, "GET");
    EXPECT_TRUE(server.server.lastRequest().body.empty());

    // The feed handed over belongs to the default store.
    auto feed = recorder->feeds.at(0);
    ASSERT_NE(feed, nullptr);
    // The comparison is by address: the feed must be an object of the default store's own context,
    // the one the main thread's callers use, and not of a context private to the fetch.
    EXPECT_EQ(feed->managedObjectContext(), DataStore::defaultStore()->managedObjectContext().get());
    EXPECT_EQ(guids(feed), (std::vector<std::string>{"a", "b", "c"}));
    // The cache lookup has to return the same object, not an equal copy.
    EXPECT_EQ(service->fetchFeedFromCacheWithKey("News"), feed);

    // And it is in the store file: a fresh front reads it back.
    std::shared_ptr<DataStore> front;
    auto stored = storedFeed("News", front);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->url(), url);
    EXPECT_EQ(stored->key(), "News");
    EXPECT_EQ(stored->host(), "http://news.example.com");
    auto entries = ordered(stored);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]->title(), "Alpha");
    EXPECT_EQ(entries[1]->title(), "Beta");
    EXPECT_EQ(entries[2]->title(), "Gamma");
    // Orders count from 0 in the sequence of the document, so the third item has 2.
    EXPECT_EQ(entries[2]->order(), 2);
    EXPECT_EQ(entries[0]->formattedDescription(), "About Alpha");
    ASSERT_EQ(entries[1]->links().size(), 1u);
    EXPECT_EQ(entries[1]->links()[0]->href(), "http://news.example.com/b");
}

TEST_F(FeedServiceTest, AnEmptyKeyIsLeftOutAndTheFeedIsSavedWithoutOne) {
    server.set("/k.xml", HTTPServerReply::ok(rss({{"a", "Alpha", "", ""}})));
    ASSERT_TRUE(service->fetchFeedFromUrl(server.url("/k.xml"), ""));
    // The key must be absent from the user info, not present with an empty string.
    EXPECT_FALSE(service->outstandingRequests().at(0)->userInfo().contains("feedKey"));
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("finished") == 1; }));
    ASSERT_NE(recorder->feeds.at(0), nullptr);
    EXPECT_FALSE(recorder->feeds.at(0)->key());
    std::shared_ptr<DataStore> front = DataStore::create();
    // A null value as the search term finds the feed that was stored without a key.
    EXPECT_NE(front->retrieveSingleEntityForClass<Feed>(Value(), "key"), nullptr);
}

TEST_F(FeedServiceTest, AURLOfThreeCharactersOrFewerQueuesNothing) {
    foundation::LogCapture log;
    // The longest of these has exactly three characters. "a:b" shows that the length decides, even
    // where the text has a scheme-like colon.
    for (std::string url : {"", "a", "abc", "a:b"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(service->fetchFeedFromUrl(url, "K"));
    }
    // The overload that takes an optional URL refuses an empty optional in the same way.
    EXPECT_FALSE(service->fetchFeedFromUrl(std::optional<foundation::URL>(), "K"));
    EXPECT_EQ(service->outstandingRequestCount(), 0u);
    EXPECT_TRUE(log.contains("Invalid URL for feed. Feed URL cannot be null or empty."));
    // The predicate cannot hold, so the loop runs for the full 0.05 s. A callback or request that
    // was queued in spite of the refusal would show up in that time.
    RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_TRUE(recorder->events.empty());
    EXPECT_EQ(server.server.requestCount(), 0);
}

// What a configured address leaves wrong, said before anything is asked of the network: text that
// is no address of any length, a blank in it, another scheme, the demo's placeholder.
TEST(FeedAddresses, EachProblemIsSaidInAUsersWords) {
    // The table needs no service, store or server, as the check is a static function on the text
    // alone. An empty address counts as no problem here. Non-ASCII letters in the server name or
    // path pass, while a full-width slash inside the server name is refused, and so is a lone byte
    // E9, which is not valid UTF-8.
    const struct {
        const char* url;
        const char* said; // "" when it may be fetched
    } cases[] = {
        {"http://example.com/news.xml", ""},
        {"https://example.com/news.xml", ""},
        {"", ""},
        {"n/a", "it is no address (an address names its scheme and server"},
        {"TBD", "it is no address (an address names its scheme and server"},
        {"-", "it is no address (an address names its scheme and server"},
        {"/", "it is no address (an address names its scheme and server"},
        {"feeds/news.xml", "it is no address (an address names its scheme and server"},
        {"my news.xml", "it is no address (it holds a blank, which an address writes as %20)"},
        {"http://example.com/my news.xml", "it is no address (it holds a blank, which an address writes as %20)"},
        {"http://example.com/news.xml ", "it is no address (it has a blank at its start or end)"},
        {"ftp://example.com/news.xml", "feeds are loaded from http and https addresses, and this one is ftp:"},
        {"file:///etc/hosts", "feeds are loaded from http and https addresses, and this one is file:"},
        {"http:///news.xml", "it is no address (it names no server)"},
        {"http://\u4f8b\u5b50.example/\u65b0\u95fb.xml", ""},
        {"http://a\uff0fb.example/news.xml", "it is no address (its server name \"a\uff0fb.example\" cannot be written in ASCII"},
        {"http://example.com/caf\xE9.xml", "it is no address (it holds bytes that are not UTF-8 text)"},
        {"@BASE@/feeds/harbour.xml", "\"@BASE@\" is a placeholder that scripts/demo fills in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string problem = FeedService::addressProblem(c.url);
        // An address that may be fetched must give exactly the empty string. It needs its own
        // branch, because an empty prefix would match whatever problem came back.
        if (!*c.said) EXPECT_EQ(problem, "");
        else EXPECT_EQ(problem.rfind(c.said, 0), 0u) << problem;
    }
}

// Failures the request engine describes in its own terms (a body that says it is compressed and
// is not, an address it makes no request for): the error keeps the engine's description, and the
// line for the user says what went wrong in its words.
TEST_F(FeedServiceTest, TheEnginesOwnFailuresAreSaidInAUsersWords) {
    // The header promises gzip and the body is plain text, so unpacking fails although the
    // transfer itself succeeds with status 200.
    server.set("/packed.xml", HTTPServerReply::ok("this is no gzip stream").with("Content-Encoding", "gzip"));
    const struct {
        std::string url;
        const char* engine;
        const char* user;
    } cases[] = {
        {server.url("/packed.xml"), "Decompression of", "the server sent a compressed body that could not be unpacked"},
        {"ftp://127.0.0.1/news.xml", "Unable to create request", "it is no address a request can be made for"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Emptied before each case so that index 0 below is the error of this case.
        recorder->errors.clear();
        // The ftp address is accepted here, being longer than three characters; the failure comes
        // later from the engine, through the delegate.
        ASSERT_TRUE(service->fetchFeedFromUrl(c.url, "P"));
        ASSERT_TRUE(pumpUntil([&] { return !recorder->errors.empty(); }));
        const foundation::Error& error = recorder->errors[0];
        EXPECT_EQ(error.domain, net::kHTTPRequestErrorDomain);
        EXPECT_NE(error.localizedDescription().find(c.engine), std::string::npos) << error.description();
        // The find above looks for the engine's words anywhere in the description; here the
        // sentence for the user has to begin with the expected words. What follows them is left
        // open.
        EXPECT_EQ(FeedService::failureReason(error).rfind(c.user, 0), 0u) << FeedService::failureReason(error);
    }
}

TEST_F(FeedServiceTest, AnEmptyBodyIsAFailureAndLetsTheServiceGo) {
    server.set("/empty.xml", HTTPServerReply::ok(""));
    // A weak pointer watches the service's lifetime without extending it.
    std::weak_ptr<FeedService> weak = service;
    ASSERT_TRUE(service->fetchFeedFromUrl(server.url("/empty.xml"), "E"));
    service.reset(); // the screen lets go; the request keeps the service until it is done
    // The fixture has let go, so the service is alive only because the pending request holds it.
    EXPECT_FALSE(weak.expired());
    // Expiry is the sign that the request has finished and dropped its hold. If the two kept each
    // other alive, this wait would run out.
    ASSERT_TRUE(pumpUntil([&] { return weak.expired(); }));
    // Runs the loop a little longer so that a late "finished" or second "failed" would still be
    // recorded before the list is compared.
    RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "failed"}));
    ASSERT_EQ(recorder->errors.size(), 1u);
    EXPECT_EQ(recorder->errors[0].localizedDescription(), "The server's reply was empty");
    // One request in total: an empty reply is not asked for again.
    EXPECT_EQ(server.server.requestCount(), 1);
}

// ---- Replies that are not a feed ------------------------------------------------------------------

TEST_F(FeedServiceTest, RepliesThatAreNoFeedLeaveTheStoredFeedIntact) {
    const std::string url = server.url("/feed.xml");
    server.set("/feed.xml", HTTPServerReply::ok(rss({{"a", "Alpha", "", ""}, {"b", "Beta", "", ""}})));
    // Puts a good copy with two items under the key. Each case below must leave exactly this copy
    // behind.
    ASSERT_NE(fetch(url, "Keep"), nullptr);

    struct Case {
        std::string name;
        HTTPServerReply reply;
        std::string reason; // the failure's description (a status failure: its HTTP status)
    };
    const std::string page = "<!DOCTYPE html><html><head><title>Not here</title></head><body><p>Sorry</p></body></html>";
    std::vector<Case> cases = {
        {"server error", HTTPServerReply::status_(500, "Internal Server Error", ""), "The server answered 500 Internal Server Error"},
        {"HTML 404", HTTPServerReply::status_(404, "Not Found", page).with("Content-Type", "text/html"),
         "The server answered 404 Not Found"},
        {"portal page with 200", HTTPServerReply::ok(page, {{"Content-Type", "text/html"}}),
         "The server's reply is not a feed (a document of <html>)"},
        // XML of other kinds, though an RSS parser would find nothing wrong with them.
        {"a storage service's refusal",
         HTTPServerReply::ok("<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>Access Denied</Message>"
                             "<item><title>Not a story</title></item></Error>",
                             {{"Content-Type", "application/xml"}}),
         "The server's reply is not a feed (a document of <Error>)"},
        {"an outline of feeds",
         HTTPServerReply::ok("<?xml version=\"1.0\"?><opml version=\"2.0\"><body><outline text=\"News\" "
                             "xmlUrl=\"http://news.example.com/rss\"/></body></opml>"),
         "The server's reply is not a feed (a document of <opml>)"},
        {"bytes with no XML root", HTTPServerReply::ok(std::string("\x01\x02 not xml at all \xff", 20)),
         "The server's reply is not a feed (no XML document)"},
        {"an empty reply", HTTPServerReply::ok(""), "The server's reply was empty"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.set("/feed.xml", c.reply);
        // The three lists are emptied so that the wait and the comparisons below concern this case
        // alone.
        recorder->events.clear();
        recorder->feeds.clear();
        recorder->errors.clear();
        ASSERT_TRUE(service->fetchFeedFromUrl(url, "Keep"));
        // Waits for either outcome. A bad reply that was wrongly accepted then fails the
        // comparison at once instead of holding up the test until its time limit.
        ASSERT_TRUE(pumpUntil([&] { return recorder->count("failed") + recorder->count("finished") > 0; }));
        ASSERT_TRUE(settle());
        // A failed fetch ends with "failed"; "finished" belongs to a successful one.
        EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "failed"}));
        ASSERT_EQ(recorder->errors.size(), 1u);
        EXPECT_EQ(recorder->errors[0].domain, kDataStoreErrorDomain);
        EXPECT_EQ(recorder->errors[0].localizedDescription(), c.reason);
        // Applies to the 500 and 404 cases, where the numeric status travels in the error's user
        // info beside the text. The 500 has an empty body too, and the status is what gets
        // reported.
        if (c.reply.status != 200) {
            EXPECT_EQ(recorder->errors[0].userInfo["HTTPStatusCode"].integerValue(), c.reply.status);
        }
        // Read through a new front for each case, so the check sees what is in the file and not
        // objects a merge may have touched in memory.
        std::shared_ptr<DataStore> front;
        auto stored = storedFeed("Keep", front);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(guids(stored), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(stored->host(), "http://news.example.com");
        EXPECT_EQ(stored->links().size(), 1u);
        // A single row also rules out that the bad reply was saved as a second feed under the same
        // key.
        EXPECT_EQ(front->retrieveEntityIDsForClass("Feed")->size(), 1u);
    }
}

// A feed's reply is taken up to its cap: one byte more fails the fetch with the reason, whether
// its length is declared or it comes in chunks, and the stored feed stays; one at the cap is read.
TEST_F(FeedServiceTest, AReplyPastTheFeedCapIsRefusedAndTheStoredFeedStays) {
    const std::string url = server.url("/feed.xml");
    server.set("/feed.xml", HTTPServerReply::ok(rss({{"a", "Alpha", "", ""}})));
    ASSERT_NE(fetch(url, "Keep"), nullptr);

    // A feed of `length` bytes: one item, then comments that fill it out (each short of the
    // parser's limit on one text).
    const auto feedOf = [](std::size_t length) {
        const std::string head = rss({{"big", "Big", "", ""}});
        // The 17 bytes are the newline after the last item, "</channel>" (10) and "</rss>" (6).
        // Cutting there puts the comments inside the channel, after the item. It needs at least
        // one item, or the newline would not be there.
        const std::string tail = head.substr(head.size() - 17);
        std::string out = head.substr(0, head.size() - 17);
        // The size is that of the whole comment: "<!--" and "-->" take 7 bytes and the x's the
        // rest, so comment(4096) adds exactly 4096. A size below 7 would wrap around, as it is
        // unsigned.
        const auto comment = [&](std::size_t size) { out += "<!--" + std::string(size - 7, 'x') + "-->"; };
        while (length - out.size() - tail.size() > 8192) comment(4096);
        // Closes the remaining gap exactly. The loop stops at 8192 or fewer and takes off 4096 at
        // a time, so more than 4096 bytes are left: 8193 becomes 4097, and 8192 stays as it is.
        // The length asked for must be well above that of the head.
        comment(length - out.size() - tail.size());
        return out + tail;
    };
    const std::size_t cap = kFeedServiceMaximumFeedLength;
    const struct {
        // The accepted case stands last. It changes the stored feed, while the two refused ones
        // expect to find it with "a" alone.
        const char* name;
        HTTPServerReply reply;
        bool read;
    } cases[] = {
        {"one past, its length declared", HTTPServerReply::ok(feedOf(cap + 1)), false},
        {"one past, in chunks", [&] {
             auto reply = HTTPServerReply::ok(feedOf(cap + 1));
             reply.chunked = true;
             return reply;
         }(), false},
        {"at the cap", HTTPServerReply::ok(feedOf(cap)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Checks the filler arithmetic itself, since a body off by one byte would test the wrong
        // side of the cap.
        ASSERT_EQ(c.reply.body.size(), c.read ? cap : cap + 1);
        server.set("/feed.xml", c.reply);
        recorder->events.clear();
        recorder->errors.clear();
        ASSERT_TRUE(service->fetchFeedFromUrl(url, "Keep"));
        ASSERT_TRUE(pumpUntil([&] { return recorder->count("failed") + recorder->count("finished") > 0; }));
        ASSERT_TRUE(settle());
        std::shared_ptr<DataStore> front;
        auto stored = storedFeed("Keep", front);
        ASSERT_NE(stored, nullptr);
        if (c.read) {
            EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "fetched", "finished"}));
            // The address is the same as before, so the new item comes first and the stored one
            // follows it.
            EXPECT_EQ(guids(stored), (std::vector<std::string>{"big", "a"}));
            continue;
        }
        EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "failed"}));
        ASSERT_EQ(recorder->errors.size(), 1u);
        EXPECT_EQ(FeedService::failureReason(recorder->errors[0]),
                  "The response body is larger than " + std::to_string(cap) + " bytes, the most this request takes");
        EXPECT_EQ(guids(stored), (std::vector<std::string>{"a"}));
    }
}

// A reply whose reading takes more than its processor time changes nothing, and says so; the
// same reply with its time is read. (The reading's budget ends no later than the one it is read
// under: one already spent stops it at its first look at the clock.)
TEST_F(FeedServiceTest, AReplyThatOutrunsItsReadingTimeIsRefusedAndTheStoredFeedStays) {
    const std::string url = server.url("/feed.xml");
    server.set("/feed.xml", HTTPServerReply::ok(rss({{"a", "Alpha", "", ""}})));
    ASSERT_NE(fetch(url, "Keep"), nullptr);
    std::vector<Item> items;
    // Enough items to make the reading real work, so that it looks at the clock before it is
    // through.
    for (int i = 0; i < 2000; ++i) items.push_back({"n" + std::to_string(i), "New " + std::to_string(i), "", ""});
    const std::string body = rss(items);
    {
        // The budget holds for this block, which ends before the second reading; that one then
        // runs with its full time.
        foundation::ProcessorBudget spent(0);
        // Called directly and not through a fetch, so that the reading runs under the budget set
        // up here. It returns the failure, or nothing when the feed was stored.
        const auto failure = FeedService::storeFeedData(foundation::dataFromString(body), url, std::string("Keep"));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->localizedDescription(), "The server's reply took more than 0 s of processing to read");
    }
    std::shared_ptr<DataStore> front;
    EXPECT_EQ(guids(storedFeed("Keep", front)), (std::vector<std::string>{"a"}));
    // Lets go of the front that read the old copy before the feed is stored again.
    front.reset();
    EXPECT_FALSE(FeedService::storeFeedData(foundation::dataFromString(body), url, std::string("Keep")));
    const auto read = guids(storedFeed("Keep", front));
    ASSERT_FALSE(read.empty());
    // The new items go ahead of the stored one, so the first guid tells that the new copy was
    // taken. The length of the list is left unchecked.
    EXPECT_EQ(read.front(), "n0");
}

// Every kind of feed the parser reads is a feed to the service, whatever its root's prefix.
TEST_F(FeedServiceTest, EveryKindOfFeedTheParserReadsIsStored) {
    const std::string url = server.url("/kind.xml");
    struct Kind {
        const char* name;
        std::string body;
    };
    const Kind kinds[] = {
        {"RSS 1.0", "<?xml version=\"1.0\"?><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
                    "xmlns=\"http://purl.org/rss/1.0/\"><channel><title>T</title></channel>"
                    "<item><title>One</title><link>http://news.example.com/1</link></item></rdf:RDF>"},
        {"Atom", "<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\"><title>T</title>"
                 "<entry><id>one</id><title>One</title></entry></feed>"},
        {"RSS 2.0 in a namespace", "<?xml version=\"1.0\"?><x:rss xmlns:x=\"urn:x\" version=\"2.0\"><x:channel>"
                                   "<x:item><x:title>One</x:title></x:item></x:channel></x:rss>"},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        server.set("/kind.xml", HTTPServerReply::ok(kind.body));
        recorder->errors.clear();
        // The kind's name serves as the key, so each document is stored as a feed of its own. With
        // one shared key the second would be merged with the first, and the count of one entry
        // below would not hold.
        auto feed = fetch(url, kind.name);
        // Checked besides the feed, because after a failure fetch may return the feed of the
        // previous kind.
        EXPECT_TRUE(recorder->errors.empty());
        ASSERT_NE(feed, nullptr);
        ASSERT_EQ(feed->entries().size(), 1u);
        EXPECT_EQ(feed->entries()[0]->title(), "One");
    }
}

// ---- Malformed XML and relative links -----------------------------------------------------------

// A feed whose XML is malformed is stored with what the parser recovered, and the delegate and the
// log hear of the parser's first error; a well-formed copy afterwards says nothing of it.
TEST_F(FeedServiceTest, AMalformedFeedIsKeptAndItsFirstErrorReported) {
    const std::string url = server.url("/broken.xml");
    server.set("/broken.xml", HTTPServerReply::ok("<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel><title>T</title>\n"
                                                  "<item><title>Kept</title><guid>k</guid></item>\n"
                                                  "<item><title>Also kept</title><guid>a</guid></channel></rss>\n"));
    foundation::LogCapture log;
    auto feed = fetch(url, "Broken");
    ASSERT_NE(feed, nullptr);
    // The problem is reported after the feed is handed over and before the end, so a delegate
    // already has the feed when it hears of it.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "fetched", "malformed", "finished"}));
    ASSERT_EQ(recorder->problems.size(), 1u);
    EXPECT_EQ(recorder->problems[0], "line 4: Opening and ending tag mismatch: item line 4 and channel");
    // The unclosed item is kept too: its title and guid had been read before the error.
    EXPECT_EQ(guids(feed), (std::vector<std::string>{"k", "a"}));
    EXPECT_TRUE(log.contains("The feed from " + url + " is malformed XML (line 4: Opening and ending tag mismatch"))
        << log.text();

    server.set("/broken.xml", HTTPServerReply::ok(rss({{"k", "Kept", "", ""}})));
    // Clearing the events is enough here, as a second report would show up as "malformed" among
    // them.
    recorder->events.clear();
    ASSERT_NE(fetch(url, "Broken"), nullptr);
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "fetched", "finished"}));
}

// An element of thousands of attributes costs the XML parser their square, on the feed's thread
// and beyond any clock (20,000 took it four seconds): the feed is read up to it, and that is its
// first error, as a part the parser gave up on would be.
TEST_F(FeedServiceTest, AFeedIsReadUpToAnElementOfMoreAttributesThanTheParserReadsInTime) {
    const std::string url = server.url("/wide.xml");
    // The title and guid stand before the oversized element, so the item can be identified by the
    // time the reading stops there.
    std::string wide = "<item><title>Wide</title><guid>w</guid><category";
    for (int i = 0; i < 20000; ++i) wide += " a" + std::to_string(i) + "=\"\"";
    wide += "/></item>\n";
    server.set("/wide.xml", HTTPServerReply::ok("<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel><title>T</title>\n"
                                                "<item><title>Kept</title><guid>k</guid></item>\n" +
                                                wide + "<item><title>After</title><guid>a</guid></item></channel></rss>\n"));
    auto feed = fetch(url, "Wide");
    ASSERT_NE(feed, nullptr);
    ASSERT_EQ(recorder->problems.size(), 1u);
    EXPECT_EQ(recorder->problems[0], "line 4: an element in it has more than 1000 attributes");
    // "w" is kept with what came before its category, while "a", which follows the element, is not
    // reached.
    EXPECT_EQ(guids(feed), (std::vector<std::string>{"k", "w"}));
}

// Each start tag has the parser look for its namespace among every declaration in scope (250
// nested elements of 1000 declarations, then 900,000 empty tags, took it a minute and a half): a
// feed whose tags would look through them past the bound is read up to the tag that passes it, at
// once, and that is its first error.
TEST_F(FeedServiceTest, AFeedIsReadUpToTheTagWhoseNamespaceLookupsPassTheBound) {
    const std::string url = server.url("/scoped.xml");
    // As in the test above, what identifies the item comes before the costly part.
    std::string scoped = "<item><title>Scoped</title><guid>s</guid><category";
    // Exactly 1000 declarations, not more, so the bound of 1000 attributes is not passed and the
    // one on lookups is what stops the reading.
    for (int i = 0; i < 1000; ++i) scoped += " xmlns:p" + std::to_string(i) + "='u'";
    scoped += ">";
    // With 1000 declarations in scope, 900,000 tags would mean up to 900 million comparisons, from
    // a body of only 4 bytes a tag.
    for (int i = 0; i < 900000; ++i) scoped += "<b/>";
    scoped += "</category></item>\n";
    server.set("/scoped.xml", HTTPServerReply::ok("<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel><title>T</title>\n"
                                                  "<item><title>Kept</title><guid>k</guid></item>\n" +
                                                  scoped + "<item><title>After</title><guid>a</guid></item></channel></rss>\n"));
    // The processor time of the whole process: the feed is read on a thread of the service's.
    const auto processorSeconds = [] {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    };
    // Taken after the body has been built, so that making the 900,000 tags does not count towards
    // the limit.
    const double began = processorSeconds();
    auto feed = fetch(url, "Scoped");
    const double spent = processorSeconds() - began;
    ASSERT_NE(feed, nullptr);
    ASSERT_EQ(recorder->problems.size(), 1u);
    EXPECT_EQ(recorder->problems[0], "line 4: its tags would look through too many namespace declarations in scope");
    // The item with the tags is kept and the one after it is not, which shows where the reading
    // ended.
    EXPECT_EQ(guids(feed), (std::vector<std::string>{"k", "s"}));
    // Well under a second in any build, with the transfer of its 3.6 MB; the parser took minutes.
    EXPECT_LT(spent, 2.0 * test::kSlowBuildFactor);
}

// Relative links are read against the feed's own address; an entry a stored copy knows by the
// link the host's concatenation made of it is the same entry (its saved state carried over),
// not a second one.
TEST_F(FeedServiceTest, RelativeLinksResolveAgainstTheFeedAndStoredEntriesStillMatch) {
    // The feed lies in a folder, so that a link relative to the document and one relative to the
    // server's root lead to different paths.
    const std::string url = server.url("/feeds/rel.xml");
    // The links should carry the server's port, whereas the channel's link names the host without
    // one. The two sources of an address can thus be told apart in the results.
    const std::string site = "http://127.0.0.1:" + std::to_string(foundation::URL::parse(url)->port().value_or(0));
    {
        // The copy an earlier version stored: "http://127.0.0.1" and "p/4" glued together.
        auto store = DataStore::create();
        auto old = store->createObjectOfClass<Feed>();
        // The same address as the fetch below; with another one the stored entries would be
        // dropped instead of matched.
        old->setUrl(url);
        old->setKey(std::string("Rel"));
        old->setHost(std::string("http://127.0.0.1"));
        auto entry = store->createObjectOfClass<Entry>();
        entry->setTitle(std::string("Four"));
        entry->setGuid(std::string("http://127.0.0.1p/4Four"));
        // The type does not occur in the XML. Finding it after the fetch proves that the entry was
        // matched to its stored copy.
        entry->setType(std::string("kept-type"));
        entry->setOrder(0);
        old->addEntriesObject(entry);
        ASSERT_TRUE(store->save());
    }
    server.set("/feeds/rel.xml",
               HTTPServerReply::ok("<rss version=\"2.0\"><channel><title>T</title><link>http://127.0.0.1/</link>"
                                   "<item><title>Four</title><link>p/4</link></item>"
                                   "<item><title>Three</title><link>/p/3</link></item></channel></rss>"));
    auto feed = fetch(url, "Rel");
    ASSERT_NE(feed, nullptr);
    auto entries = ordered(feed);
    ASSERT_EQ(entries.size(), 2u) << "the stored entry is the new one, not a third";
    ASSERT_EQ(entries[0]->linksInOriginalOrder().size(), 1u);
    // "p/4" is resolved against the folder /feeds/ of the feed's address; "/p/3" below starts at
    // the root and loses the folder.
    EXPECT_EQ(entries[0]->linksInOriginalOrder()[0]->href(), site + "/feeds/p/4");
    EXPECT_EQ(entries[0]->type(), "kept-type");
    EXPECT_EQ(entries[1]->linksInOriginalOrder()[0]->href(), site + "/p/3");
    EXPECT_EQ(feed->host(), "http://127.0.0.1");
}

// ---- Merge ----------------------------------------------------------------------------------------

struct MergeCase {
    // One merge: the guids stored before, those of the new copy, and what must be left in memory
    // and in the store file.
    std::string name;
    std::vector<std::string> oldGuids, newGuids;
    // False gives the new copy another address, which makes the merge drop the stored items
    // altogether.
    bool sameURL;
    // Limits how many old items may follow the new ones. The new ones themselves are not cut by
    // it.
    long long cap;
    std::vector<std::string> expected; // guids of the refreshed feed by order
    int entriesLeftInStore;            // after the front is saved
    int storedRowsKept;                // stored entries still the same rows (same object, same key)
};

// The stored feed takes the new copy in place: its row, and those of the items it keeps (listed
// again or following the new ones), stay the same rows.
TEST_F(FeedServiceTest, MergeTable) {
    // In the first row the new list d, b comes first and the unlisted a, c follow, four entries of
    // which a, b and c keep their rows. In the third, a cap of 4 leaves room for two old items
    // after d, e, so c goes. With repeated guids two of the three new a's take over the two stored
    // rows, the third gets a new one, and b follows.
    const std::vector<MergeCase> cases = {
        {"same URL: old items follow", {"a", "b", "c"}, {"d", "b"}, true, 100, {"d", "b", "a", "c"}, 4, 3},
        {"different URL: nothing survives", {"a", "b", "c"}, {"d", "b"}, false, 100, {"d", "b"}, 2, 0},
        {"filled up to the cap", {"a", "b", "c"}, {"d", "e"}, true, 4, {"d", "e", "a", "b"}, 4, 2},
        {"new items alone reach the cap", {"a", "b"}, {"c", "d", "e"}, true, 3, {"c", "d", "e"}, 3, 0},
        {"new items above the cap are kept", {"a"}, {"b", "c", "d"}, true, 2, {"b", "c", "d"}, 3, 0},
        {"nothing new", {"a", "b"}, {}, true, 100, {"a", "b"}, 2, 2},
        {"repeated guids are matched in turn", {"a", "a", "b"}, {"a", "a", "a"}, true, 100, {"a", "a", "a", "b"}, 4, 3},
        {"the same items again", {"a", "b"}, {"a", "b"}, true, 100, {"a", "b"}, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one test, so the store is emptied for each; otherwise the row counts
        // would add up.
        DataStore::wipeout();
        FeedService::setMaxStories(c.cap);
        auto store = DataStore::create();
        // Builds a feed whose entries have their position as order and "new " plus the guid as
        // title. The stored and the new feed are made in the same store front.
        auto make = [&](const std::vector<std::string>& ids, const std::string& url) {
            auto feed = store->createObjectOfClass<Feed>();
            feed->setUrl(url);
            for (std::size_t i = 0; i < ids.size(); ++i) {
                auto e = store->createObjectOfClass<Entry>();
                e->setGuid(ids[i]);
                e->setTitle("new " + ids[i]);
                e->setOrder(static_cast<long long>(i));
                feed->addEntriesObject(e);
            }
            return feed;
        };
        // In this loop the local variable hides the fixture's method of the same name, which is
        // why the rereading below spells out its lookup.
        auto storedFeed = make(c.oldGuids, "http://x/feed");
        storedFeed->setKey(std::string("K"));
        // Renames the stored entries, so that a title tells after the merge which copy an entry's
        // content came from.
        for (auto& e : storedFeed->entries()) e->setTitle("old " + e->guid().value_or(""));
        ASSERT_TRUE(store->save());
        // The ids are taken after the save and compared further down with those read from the
        // file.
        const auto storedID = storedFeed->objectID();
        std::vector<store::ObjectID> storedRows;
        for (auto& e : storedFeed->entries()) storedRows.push_back(e->objectID());
        auto newFeed = make(c.newGuids, c.sameURL ? "http://x/feed" : "http://x/feed?lat=1");
        // The merge itself does not save; the change reaches the file with the save that follows.
        FeedService::refreshStoredFeed(storedFeed, newFeed);
        ASSERT_TRUE(store->save());
        EXPECT_EQ(guids(storedFeed), c.expected);
        EXPECT_EQ(storedFeed->url(), c.sameURL ? "http://x/feed" : "http://x/feed?lat=1");
        auto orders = ordered(storedFeed);
        // Orders are renumbered without gaps from 0 across new and old items, so old entries do
        // not keep the positions they had.
        for (std::size_t i = 0; i < orders.size(); ++i) EXPECT_EQ(orders[i]->order(), static_cast<long long>(i));
        // An item listed again reads as the new copy wherever its row came from.
        for (std::size_t i = 0; i < c.newGuids.size(); ++i) EXPECT_EQ(orders[i]->title(), "new " + c.newGuids[i]);

        auto front = DataStore::create();
        // Entries cut by the merge have to be gone as rows, not just detached from the feed.
        EXPECT_EQ(front->retrieveEntityIDsForClass("Entry")->size(), static_cast<std::size_t>(c.entriesLeftInStore));
        auto feeds = front->retrieveEntityIDsForClass("Feed");
        ASSERT_EQ(feeds->size(), 1u) << "the fresh feed is no row of its own";
        EXPECT_EQ(feeds->front(), storedID);
        auto reread = front->retrieveSingleEntityForClass<Feed>(Value("K"), "key");
        ASSERT_NE(reread, nullptr);
        EXPECT_EQ(guids(reread), c.expected);
        int kept = 0;
        // Adds 1 for each stored id that still belongs to an entry of the feed as reread. An item
        // that was deleted and inserted again would have the right guid but another id, and would
        // not count.
        for (const auto& id : storedRows)
            for (const auto& entry : reread->entries()) kept += entry->objectID() == id;
        EXPECT_EQ(kept, c.storedRowsKept);
    }
}

TEST_F(FeedServiceTest, MergeKeepsImagesOnlyForUnchangedURLsAndCarriesTheType) {
    auto store = DataStore::create();
    // Makes a reference with a file name alone. No such file is on disk, as this test is about the
    // records.
    auto image = [&](const std::string& name) {
        auto r = store->createObjectOfClass<EntryImageReference>();
        r->setFileName(name);
        return r;
    };
    auto oldFeed = store->createObjectOfClass<Feed>();
    oldFeed->setUrl("http://x/feed");
    auto o = store->createObjectOfClass<Entry>();
    o->setGuid("g");
    // The new copy sets no type, so the value found at the end can only have come from the stored
    // entry.
    o->setType("twitterSearch");
    o->setThumbnailURL("http://x/t1.jpg");
    o->setFullSizedImageURL("http://x/f1.jpg");
    o->setThumbnailImage(image("t1"));
    o->setFullSizedImage(image("f1"));
    oldFeed->addEntriesObject(o);
    ASSERT_TRUE(store->save());

    auto newFeed = store->createObjectOfClass<Feed>();
    newFeed->setUrl("http://x/feed");
    auto e = store->createObjectOfClass<Entry>();
    e->setGuid("g");
    e->setThumbnailURL("http://x/t1.jpg");   // unchanged: keeps its saved thumbnail
    e->setFullSizedImageURL("http://x/f2.jpg"); // changed: the old full-size image goes
    e->setOrder(0);
    newFeed->addEntriesObject(e);

    // After this the new entry's content lives on in the stored object o, which is why the checks
    // read o and not e.
    FeedService::refreshStoredFeed(oldFeed, newFeed);
    ASSERT_TRUE(store->save());
    ASSERT_EQ(oldFeed->entries().size(), 1u);
    EXPECT_EQ(oldFeed->entries()[0], o) << "the stored entry is the item's row";
    ASSERT_NE(o->thumbnailImage(), nullptr);
    EXPECT_EQ(o->thumbnailImage()->fileName(), "t1");
    // No image is left, although a new URL is: the new picture has yet to be fetched.
    EXPECT_EQ(o->fullSizedImage(), nullptr);
    EXPECT_EQ(o->fullSizedImageURL(), "http://x/f2.jpg");
    EXPECT_EQ(o->type(), "twitterSearch");
    auto front = DataStore::create();
    // One of the two references is left, t1; that of the changed URL is deleted and does not stay
    // behind as an orphan.
    EXPECT_EQ(front->retrieveEntityIDsForClass("EntryImageReference")->size(), 1u);
    EXPECT_EQ(front->retrieveEntityIDsForClass("Entry")->size(), 1u);
}

// Two fetches of one feed through the service: saved images survive where their URL did not
// change, and every old entry or image that is dropped takes its file with it.
TEST_F(FeedServiceTest, RefetchMergesAndDeletesWhatIsCutWithItsFiles) {
    const std::string feedURL = server.url("/merge.xml");
    auto thumb = [&](const std::string& n) { return server.url("/img/" + n + ".png"); };
    server.set("/merge.xml", HTTPServerReply::ok(rss({{"1", "One", thumb("1"), ""}, {"2", "Two", thumb("2"), ""},
                                                      {"3", "Three", thumb("3"), ""}})));
    for (auto n : {"1", "2", "2b", "3"}) server.set(std::string("/img/") + n + ".png", HTTPServerReply::ok(pngBytes()));

    auto feed = fetch(feedURL, "M");
    ASSERT_NE(feed, nullptr);
    // The files have to exist before the second fetch, or their deletion could not be observed.
    // Each thumbnail is waited for before the next is asked for.
    for (auto& entry : ordered(feed)) fetchThumbnail(entry);
    // The names are worked out before the merge, from the URLs the entries have at this point.
    const std::string file1 = imageFile(thumbnailName("1", thumb("1")));
    const std::string file2 = imageFile(thumbnailName("2", thumb("2")));
    const std::string file3 = imageFile(thumbnailName("3", thumb("3")));
    ASSERT_TRUE(fileExists(file1) && fileExists(file2) && fileExists(file3));

    // Item 4 is new, 1 keeps its thumbnail URL, 2 changes it, 3 is no longer listed and is cut.
    FeedService::setMaxStories(3);
    server.set("/merge.xml", HTTPServerReply::ok(rss({{"4", "Four", "", ""}, {"1", "One", thumb("1"), ""},
                                                      {"2", "Two", thumb("2b"), ""}})));
    auto merged = fetch(feedURL, "M");
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(guids(merged), (std::vector<std::string>{"4", "1", "2"}));

    std::shared_ptr<DataStore> front;
    auto stored = storedFeed("M", front);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(guids(stored), (std::vector<std::string>{"4", "1", "2"}));
    ASSERT_NE(entryWithGuid(stored, "1")->thumbnailImage(), nullptr);
    EXPECT_EQ(entryWithGuid(stored, "1")->thumbnailImage()->fileName(), thumbnailName("1", thumb("1")));
    // The picture of the old URL is not shown for the new one; the entry has none until 2b is
    // fetched.
    EXPECT_EQ(entryWithGuid(stored, "2")->thumbnailImage(), nullptr);
    EXPECT_TRUE(fileExists(file1));
    EXPECT_FALSE(fileExists(file2));
    EXPECT_FALSE(fileExists(file3));
    EXPECT_EQ(front->retrieveEntityIDsForClass("Entry")->size(), 3u);
    // Only the thumbnail of item 1 survives: that of 2 went with its URL and that of 3 with its
    // entry.
    EXPECT_EQ(front->retrieveEntityIDsForClass("EntryImageReference")->size(), 1u);
    EXPECT_EQ(front->retrieveEntityIDsForClass("Feed")->size(), 1u);

    // The same feed from another URL (a location feed with a new position) replaces it whole.
    server.set("/merge.xml?lat=2", HTTPServerReply::ok(rss({{"5", "Five", "", ""}})));
    // Key "M" stays the same while the address differs by its query, which is enough for the
    // stored feed's items to be dropped.
    auto replaced = fetch(server.url("/merge.xml?lat=2"), "M");
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(guids(replaced), std::vector<std::string>{"5"});
    // Item 1 had survived the merge before with its picture; now its file goes along with the
    // entry.
    EXPECT_FALSE(fileExists(file1));
    front = DataStore::create();
    EXPECT_EQ(front->retrieveEntityIDsForClass("Entry")->size(), 1u);
    EXPECT_EQ(front->retrieveEntityIDsForClass("EntryImageReference")->size(), 0u);
}

// ---- A store shared with other runs ----------------------------------------------------------------

std::vector<std::string> entryTitles(const std::shared_ptr<Feed>& feed) {
    // Titles in display order, with "?" for a missing one. Unlike guids, they reveal whether an
    // entry took the new copy's content.
    std::vector<std::string> out;
    for (auto& e : ordered(feed)) out.push_back(e->title().value_or("?"));
    return out;
}

// Another reader of the store (another run's screen) holds the feed and its entries as they were
// read once; a refresh of the feed, with the same items and then with changes, leaves what it
// holds the live rows of the feed, which read as the new copy.
TEST_F(FeedServiceTest, ARefreshKeepsTheRowsAnotherReaderShows) {
    const std::string url = server.url("/shown.xml");
    server.set("/shown.xml", HTTPServerReply::ok(rss({{"1", "One", "", ""}, {"2", "Two", "", ""}})));
    auto first = fetch(url, "Shown");
    ASSERT_NE(first, nullptr);
    std::shared_ptr<DataStore> viewer;
    // This front is held for the whole test and its objects are not read again by hand, in the way
    // a screen keeps what it shows.
    auto shown = storedFeed("Shown", viewer);
    ASSERT_NE(shown, nullptr);
    // Keeps the entry objects themselves, so that the comparisons below are by identity.
    const auto shownEntries = ordered(shown);
    ASSERT_EQ(shownEntries.size(), 2u);

    auto again = fetch(url, "Shown");
    EXPECT_EQ(again, first) << "the same feed, refreshed";
    EXPECT_EQ(entryTitles(shown), (std::vector<std::string>{"One", "Two"}));
    // Comparing vectors of shared pointers compares addresses: equal content in new objects would
    // not pass.
    EXPECT_EQ(ordered(shown), shownEntries) << "the same rows";

    server.set("/shown.xml",
               HTTPServerReply::ok(rss({{"3", "Three", "", ""}, {"1", "One again", "", ""}, {"2", "Two", "", ""}})));
    ASSERT_NE(fetch(url, "Shown"), nullptr);
    EXPECT_EQ(entryTitles(shown), (std::vector<std::string>{"Three", "One again", "Two"}));
    // The object held since before the refresh has moved from first to second place and shows the
    // new title without being fetched again.
    EXPECT_EQ(shownEntries[0]->title(), "One again");
    ASSERT_EQ(shownEntries[0]->linksInOriginalOrder().size(), 1u);
    EXPECT_EQ(shownEntries[0]->linksInOriginalOrder()[0]->href(), "http://news.example.com/1");
    auto front = DataStore::create();
    EXPECT_EQ(front->retrieveEntityIDsForClass("Feed")->size(), 1u);
    EXPECT_EQ(front->retrieveEntityIDsForClass("Entry")->size(), 3u);
    // One link for each of the three items. The links that were replaced in the refresh must have
    // been deleted with it.
    EXPECT_EQ(front->retrieveEntityIDsForClass("EntryLink")->size(), 3u) << "no link left behind";
    EXPECT_EQ(recorder->count("failed"), 0);
}

// A feed the store will not take (another process holds its write lock past the wait) is a load
// that failed, said as one; the stored copy stays as it was and is refreshed once the store is free.
TEST_F(FeedServiceTest, AFeedTheStoreWillNotTakeIsAFailedLoadAndTheStoredCopyStays) {
    const std::string url = server.url("/locked.xml");
    server.set("/locked.xml", HTTPServerReply::ok(rss({{"1", "One", "", ""}, {"2", "Two", "", ""}})));
    ASSERT_NE(fetch(url, "Locked"), nullptr);
    server.set("/locked.xml", HTTPServerReply::ok(rss({{"3", "Three", "", ""}})));

    auto coordinator = DataStore::defaultStore()->managedObjectContext()->persistentStoreCoordinator();
    // Cuts the wait for the lock short, so that the test does not sit through the usual time; the
    // value is set back below.
    coordinator->setBusyTimeout(20);
    // A second connection to the same file plays the part of the other process.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(CoreDataRepository::storePath().c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without having to write anything. The
    // service can therefore download and parse the feed but not save it.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    recorder->events.clear();
    // The result is ignored, as after a failure it would be the feed of the first fetch.
    fetch(url, "Locked");
    // The lock has to be given up before the fetch at the end of the test, which must be able to
    // save.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    coordinator->setBusyTimeout(5000);

    EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "failed"}));
    ASSERT_FALSE(recorder->errors.empty());
    const std::string reason = FeedService::failureReason(recorder->errors.back());
    EXPECT_EQ(reason.rfind("The feed could not be saved in the content store (", 0), 0u) << reason;
    // The reason for the user also carries the database's own words, so a lock can be told from
    // other failures to save.
    EXPECT_NE(reason.find("locked"), std::string::npos) << reason;
    std::shared_ptr<DataStore> front;
    auto stored = storedFeed("Locked", front);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(entryTitles(stored), (std::vector<std::string>{"One", "Two"}));

    // The server's reply has not changed since the failed load, so what makes the difference is
    // that the store is free again. Item 3 comes first and the stored 1 and 2 follow.
    ASSERT_NE(fetch(url, "Locked"), nullptr);
    stored = storedFeed("Locked", front);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(entryTitles(stored), (std::vector<std::string>{"Three", "One", "Two"}));
}

// ---- Images ---------------------------------------------------------------------------------------

struct ImageFixture : FeedServiceTest {
    // Stores a feed with one entry in the default store and returns the entry, the object the
    // service then works on. An empty URL is left unset, not stored as an empty string. It is
    // saved at once, so that the entry has a row which other fronts can read.
    std::shared_ptr<Entry> storedEntry(const std::string& guid, const std::string& thumbnail, const std::string& image) {
        auto store = DataStore::defaultStore();
        auto feed = store->createObjectOfClass<Feed>();
        feed->setKey("Images");
        auto entry = store->createObjectOfClass<Entry>();
        entry->setGuid(guid);
        entry->setOrder(0);
        if (!thumbnail.empty()) entry->setThumbnailURL(thumbnail);
        if (!image.empty()) entry->setFullSizedImageURL(image);
        feed->addEntriesObject(entry);
        EXPECT_TRUE(store->save());
        return entry;
    }
};

TEST_F(ImageFixture, ThumbnailIsSavedAsANamedJPEGWithARecord) {
    server.set("/t.png", HTTPServerReply::ok(pngBytes(), {{"Content-Type", "image/png"}}));
    const std::string url = server.url("/t.png");
    auto entry = storedEntry("guid-1", url, "");
    fetchThumbnail(entry);
    // Image fetches have no start event; a thumbnail is reported by this one callback alone.
    EXPECT_EQ(recorder->events, std::vector<std::string>{"thumbnail"});
    EXPECT_EQ(recorder->thumbnails.at(0), entry);
    EXPECT_FALSE(recorder->offMainThread);

    const std::string name = thumbnailName("guid-1", url);
    auto data = foundation::FileManager::defaultManager().contentsAtPath(imageFile(name));
    ASSERT_TRUE(data);
    // The format is told from the bytes, so a PNG merely saved under a .jpg name would be noticed.
    EXPECT_EQ(ui::Image::formatOf(data->data(), data->size()), "jpeg");
    auto decoded = ui::Image::decode(*data);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->pixelWidth(), 6);

    auto front = DataStore::create();
    // Looks the entry up by its id in a new front, which shows that the link from entry to image
    // reached the file.
    auto again = front->entityWithID<Entry>(entry->objectID());
    ASSERT_NE(again, nullptr);
    ASSERT_NE(again->thumbnailImage(), nullptr);
    EXPECT_EQ(again->thumbnailImage()->fileName(), name);
    EXPECT_EQ(again->thumbnailImage()->URLString(), url);

    // A second fetch replaces the record and the file, leaving one of each.
    fetchThumbnail(entry);
    front = DataStore::create();
    EXPECT_EQ(front->retrieveEntityIDsForClass("EntryImageReference")->size(), 1u);
    // Guid and URL are unchanged, so the second file has the name of the first. Removing the old
    // record must not take the new file with it.
    EXPECT_EQ(foundation::FileManager::defaultManager().contentsOfDirectoryAtPath(imagesFolder())->size(), 1u);
}

// Another run sharing the store saved the entry's thumbnail after this run read the entry: this
// run's save of the same picture replaces that record instead of leaving it behind, and the file
// both name stays.
TEST_F(ImageFixture, AThumbnailAnotherRunSavedIsReplacedNotLeftBehind) {
    server.set("/t.png", HTTPServerReply::ok(pngBytes(), {{"Content-Type", "image/png"}}));
    const std::string url = server.url("/t.png");
    auto entry = storedEntry("guid-3", url, "");
    // The entry has been read with no thumbnail, and nothing tells this run of the record written
    // next.
    ASSERT_EQ(entry->thumbnailImage(), nullptr);
    const std::string name = thumbnailName("guid-3", url);

    // The other run's record, written past this run's store fronts.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(CoreDataRepository::storePath().c_str(), &other), SQLITE_OK);
    // Evaluated anew at each place in the statement. After the update raised it, say from 0 to 1,
    // both the new row's key and the entry's reference read 1.
    const std::string counter = "(SELECT Z_MAX FROM Z_PRIMARYKEY WHERE Z_NAME = 'ImageReference')";
    // Done as one transaction, so that no half-written state can be seen. The key counter is
    // raised as well as the row inserted; otherwise the service's own insert could be given the
    // same key.
    const std::string write =
        "BEGIN IMMEDIATE; UPDATE Z_PRIMARYKEY SET Z_MAX = Z_MAX + 1 WHERE Z_NAME = 'ImageReference';"
        "INSERT INTO ZIMAGEREFERENCE (Z_PK, Z_ENT, ZFILENAME, ZURLSTRING) VALUES (" + counter +
        ", 'EntryImageReference', '" + name + "', '" + url + "');"
        "UPDATE ZENTRY SET ZTHUMBNAILIMAGE = " + counter + " WHERE Z_PK = " + std::to_string(entry->objectID().pk) +
        "; COMMIT;";
    EXPECT_EQ(sqlite3_exec(other, write.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    // Closed before the service saves, so that no second connection is open on the file.
    sqlite3_close(other);

    fetchThumbnail(entry);
    auto front = DataStore::create();
    // Two here would mean that the other run's record was left with no entry pointing to it.
    EXPECT_EQ(front->retrieveEntityIDsForClass("EntryImageReference")->size(), 1u);
    auto again = front->entityWithID<Entry>(entry->objectID());
    ASSERT_NE(again, nullptr);
    ASSERT_NE(again->thumbnailImage(), nullptr);
    EXPECT_EQ(again->thumbnailImage()->fileName(), name);
    // Old and new record share this file name, so deleting the old one must leave the file alone.
    EXPECT_TRUE(fileExists(imageFile(name)));
}

TEST_F(ImageFixture, FullSizedImageCallbacksArriveFetchedThenFinished) {
    server.set("/big.jpg", HTTPServerReply::ok(jpegBytes(), {{"Content-Type", "image/jpeg"}}));
    const std::string url = server.url("/big.jpg");
    auto entry = storedEntry("guid-2", "", url);
    foundation::LogCapture log;
    service->fetchFullSizedImageForEntry(entry);
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("full-finished") == 1; }));
    ASSERT_TRUE(settle());
    // A full-size image is reported by two callbacks, the entry first and then the end, whereas a
    // thumbnail has one.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"full-fetched", "full-finished"}));
    EXPECT_EQ(recorder->thumbnails.at(0), entry);
    EXPECT_TRUE(log.contains("I'm here!!!"));
    // Built like a thumbnail's name but with another suffix, so both pictures of an entry can lie
    // in one folder even when their URL is the same.
    const std::string name =
        formats::MD5::hash("guid-2") + "_" + formats::MD5::hash(url) + "-fullSizedImage.jpg";
    ASSERT_NE(entry->fullSizedImage(), nullptr);
    EXPECT_EQ(entry->fullSizedImage()->fileName(), name);
    auto data = foundation::FileManager::defaultManager().contentsAtPath(imageFile(name));
    ASSERT_TRUE(data);
    EXPECT_EQ(ui::Image::formatOf(data->data(), data->size()), "jpeg");
}

TEST_F(ImageFixture, FailedImageRequestsReportThroughTheirKind) {
    // No reply is set for this path, so the server answers 404.
    const std::string missing = server.url("/missing.jpg"); // 404
    server.set("/junk.jpg", HTTPServerReply::ok("this is not an image"));
    auto a = storedEntry("a", missing, missing);
    auto b = storedEntry("b", server.url("/junk.jpg"), "");

    foundation::LogCapture log;
    fetchThumbnail(a);
    EXPECT_EQ(recorder->events.back(), "thumbnail-nil");
    // The search text has to match the service's log line letter for letter, its spelling
    // included.
    EXPECT_TRUE(log.contains("Thumnail Request Failed: "));

    // A full-size failure hands the delegate an error, which the thumbnail callback has no room
    // for.
    service->fetchFullSizedImageForEntry(a);
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("full-failed") == 1; }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(recorder->errors.back().userInfo["HTTPStatusCode"].integerValue(), 404);

    // Bytes that are no image: the fetch is still reported, and nothing is stored.
    fetchThumbnail(b);
    // The download went well, so the callback carries the entry even though the bytes gave no
    // picture; whether there is one has to be seen from the entry.
    EXPECT_EQ(recorder->events.back(), "thumbnail");
    EXPECT_EQ(b->thumbnailImage(), nullptr);
    auto front = DataStore::create();
    EXPECT_EQ(front->retrieveEntityIDsForClass("EntryImageReference")->size(), 0u);
    EXPECT_EQ(recorder->count("full-fetched"), 0);

    // No URL at all: the request fails as it starts.
    auto c = storedEntry("c", "", "");
    // With no URL nothing can be sent, yet the caller still hears of it through the nil callback.
    fetchThumbnail(c);
    EXPECT_EQ(recorder->events.back(), "thumbnail-nil");
}

TEST_F(ImageFixture, AFailedImageIsFetchedOnceUntilTheFeedIsFetchedAnew) {
    std::string noise(3072, '\0');
    // Fixed noise, the same in every run: byte 0 is 0 and byte 1 is 187. A JPEG starts with 0xFF,
    // so this cannot be read as one in spite of its content type.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    server.set("/noise.jpg", HTTPServerReply::ok(noise, {{"Content-Type", "image/jpeg"}}));
    server.set("/feed.xml", HTTPServerReply::ok(rss({{"x", "X", "", ""}})));
    auto undecodable = storedEntry("u", server.url("/noise.jpg"), server.url("/noise.jpg"));
    auto missing = storedEntry("m", server.url("/missing.jpg"), ""); // 404
    // Counts what reached the server, which is the real measure here: callbacks would not show
    // whether a picture was downloaded again.
    auto requestsFor = [&](const std::string& path) {
        int n = 0;
        for (const auto& r : server.server.receivedRequests()) n += r.target == path;
        return n;
    };

    // A list redraws its rows after every image: each asks again, as often as it likes.
    fetchThumbnail(undecodable);
    fetchThumbnail(missing);
    for (int i = 0; i < 5; ++i) {
        // Calls the service directly, since fetchThumbnail would wait for a callback and these
        // calls should start no request.
        service->fetchThumbnailForEntry(undecodable);
        service->fetchThumbnailForEntry(missing);
        ASSERT_TRUE(settle());
    }
    EXPECT_EQ(requestsFor("/noise.jpg"), 1);
    EXPECT_EQ(requestsFor("/missing.jpg"), 1);
    // Both kinds of failure are remembered, the picture that could not be decoded and the one that
    // was missing.
    EXPECT_EQ(service->failedImages()->size(), 2u);

    // The full-size image of the same address is a fetch of its own.
    service->fetchFullSizedImageForEntry(undecodable);
    ASSERT_TRUE(settle());
    EXPECT_EQ(requestsFor("/noise.jpg"), 2);

    // A screen hands its failures to its next service; a fetch of the feed forgets them.
    auto next = FeedService::create();
    next->setDelegate(recorder);
    // The collection is shared, not copied: further down the new service's feed fetch empties it,
    // and the old service sees it empty.
    next->setFailedImages(service->failedImages());
    next->fetchThumbnailForEntry(undecodable);
    // The refusal happens in the call itself; nothing is put on the queue.
    EXPECT_EQ(next->outstandingRequestCount(), 0u);
    ASSERT_TRUE(next->fetchFeedFromUrl(server.url("/feed.xml"), "Other"));
    // Waits on the new service by name, because settle and TearDown watch the fixture's one.
    ASSERT_TRUE(pumpUntil([&] { return next->outstandingRequestCount() == 0; }));
    EXPECT_EQ(service->failedImages()->size(), 0u);
    next->fetchThumbnailForEntry(undecodable);
    ASSERT_TRUE(pumpUntil([&] { return next->outstandingRequestCount() == 0; }));
    // The three are the first thumbnail, the full-size image and the thumbnail asked for after the
    // feed was fetched.
    EXPECT_EQ(requestsFor("/noise.jpg"), 3);
}

TEST_F(ImageFixture, AnImageOnItsWayIsNotAskedForTwice) {
    HTTPServerReply slow = HTTPServerReply::ok(pngBytes(), {{"Content-Type", "image/png"}});
    // Holds the reply back long enough for the four calls to fall into the time the first request
    // is under way.
    slow.delay = 0.3;
    server.set("/slow.png", slow);
    auto entry = storedEntry("s", server.url("/slow.png"), "");
    for (int i = 0; i < 4; ++i) service->fetchThumbnailForEntry(entry);
    // The four calls run without pumping the loop in between, so the later three meet a request
    // that is still outstanding.
    EXPECT_EQ(service->outstandingRequestCount(), 1u);
    ASSERT_TRUE(pumpUntil([&] { return recorder->thumbnails.size() == 1; }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(server.server.requestCount(), 1);
    ASSERT_NE(entry->thumbnailImage(), nullptr);
}

TEST_F(ImageFixture, ACancelledThumbnailGivesTheNilCallback) {
    HTTPServerReply hold;
    // The server takes the request and does not answer, so the fetch can end only by being
    // cancelled.
    hold.silent = true;
    server.set("/slow.png", hold);
    auto entry = storedEntry("slow", server.url("/slow.png"), "");
    service->fetchThumbnailForEntry(entry);
    // Cancels only after the request has reached the server, so the test covers a transfer in
    // progress and not one still waiting in the queue.
    ASSERT_TRUE(pumpUntil([&] { return server.server.requestCount() == 1; }));
    service->cancelAllFetchRequests();
    ASSERT_TRUE(pumpUntil([&] { return !recorder->thumbnails.empty(); }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(recorder->events, std::vector<std::string>{"thumbnail-nil"});
    // A cancelled thumbnail looks to the delegate like a failed one: the callback comes, with no
    // entry.
    EXPECT_EQ(recorder->thumbnails.at(0), nullptr);
}

// ---- The shared queue -----------------------------------------------------------------------------

TEST_F(FeedServiceTest, SixRequestsFromThreeServicesRunTwoAtATime) {
    // Two calls must give the same queue. The limit of two holds across services only because they
    // share it.
    EXPECT_EQ(FeedService::sharedQueue(), FeedService::sharedQueue());
    EXPECT_EQ(FeedService::sharedQueue()->maxConcurrentOperationCount(), 2);
    EXPECT_FALSE(FeedService::sharedQueue()->shouldCancelAllRequestsOnFailure());
    EXPECT_FALSE(FeedService::sharedQueue()->isSuspended());

    for (int i = 0; i < 6; ++i) {
        auto reply = HTTPServerReply::ok(rss({{"g" + std::to_string(i), "T", "", ""}}));
        // The delay makes requests overlap at the server. With instant replies even an unlimited
        // queue might not show more than two at once.
        reply.delay = 0.15;
        server.set("/q" + std::to_string(i) + ".xml", reply);
    }
    std::vector<FeedServicePtr> services;
    std::vector<std::shared_ptr<Recorder>> recorders;
    for (int s = 0; s < 3; ++s) {
        services.push_back(FeedService::create());
        recorders.push_back(std::make_shared<Recorder>());
        // A recorder for each service, so that a callback sent to the wrong service's delegate
        // would upset the counts at the end.
        services.back()->setDelegate(recorders.back());
    }
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(services[i % 3]->fetchFeedFromUrl(server.url("/q" + std::to_string(i) + ".xml"), "Q" + std::to_string(i)));
    ASSERT_TRUE(pumpUntil([&] {
        int done = 0;
        for (auto& r : recorders) done += r->count("finished");
        return done == 6;
    }));
    // TearDown drains the fixture's service alone, so these three have to be emptied here.
    for (auto& s : services) EXPECT_TRUE(pumpUntil([&] { return s->outstandingRequestCount() == 0; }));
    EXPECT_EQ(server.server.requestCount(), 6);
    // The peak is measured by the server and covers all three services together. It is an upper
    // bound, as a slow machine may not reach two.
    EXPECT_LE(server.server.maxConcurrentRequests(), 2);
    // Request i went to service i % 3, so the first had q0 and q3, and each recorder must have
    // heard of exactly two feeds.
    for (auto& r : recorders) EXPECT_EQ(r->count("fetched"), 2);
}

} // namespace
