#pragma once
// FeedService: the one road by which feed content enters the program. A screen that shows a feed
// owns one service, makes itself its delegate and asks it for
//   - the feed stored under the screen's key:          fetchFeedFromCacheWithKey(key)
//   - a fresh copy from the network, merged and saved: fetchFeedFromUrl(url, key)
//   - an entry's thumbnail or full-size image, saved as a JPEG file with a store record:
//                                                      fetchThumbnailForEntry(entry),
//                                                      fetchFullSizedImageForEntry(entry)
// and calls cancelAllFetchRequests() when it leaves the screen.
//
// Every download of every service goes through one process-wide queue that runs two requests at
// a time. Each finished request is processed in the background, on the worker pool (a feed is parsed
// into a store front of its own, then merged with the stored copy and saved; an image is decoded
// and written under Documents/images). Every delegate callback arrives on the main thread.
//
// While a request is outstanding it keeps the service and the service's delegate alive, so a
// screen may go away while its requests run; both are let go when the request has reported.

#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"
#include "src/content/Entities.h"
#include "src/net/HTTPRequest.h"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillan::net {
class NetworkQueue;
}

namespace quillan::content {

class DataStore;
class FeedService;
using FeedServicePtr = std::shared_ptr<FeedService>;

// User-information keys of the service's requests.
inline constexpr const char* kFeedServiceRequestURLKey = "FS_REQUEST_URL_KEY";
inline constexpr const char* kFeedServiceFeedKey = "feedKey";
inline constexpr const char* kFeedServiceThumbnailKey = "FS_REQUEST_THUMBNAIL_KEY";
// Seconds of silence after which a request of the service gives up.
inline constexpr double kFeedServiceTimeOutSeconds = 40.0;
// Width of the shared queue.
inline constexpr int kFeedServiceQueueWidth = 2;
// The most of a feed's reply the service takes. Large real feeds (a podcast's whole back
// catalogue, a site's full texts of its last hundred stories) run to a few MiB; 16 MiB leaves
// several times that. A longer reply fails the fetch as soon as its length is known, with the
// reason, and the stored feed stays: no real feed is that long, and the reading's time limit
// (FeedParser::kReadingTimeLimit) is better spent on one that is.
inline constexpr std::size_t kFeedServiceMaximumFeedLength = 16 * 1024 * 1024;
// Failures the service makes itself (a reply that is not a feed or an image) carry this key in
// their user information: the HTTP status of the reply.
inline constexpr const char* kFeedServiceHTTPStatusKey = "HTTPStatusCode";

// What a service tells its delegate, always on the main thread. Every callback is optional: a
// delegate overrides those of the kinds of fetch it starts.
class FeedServiceDelegate {
public:
    virtual ~FeedServiceDelegate() = default;
    // A feed request started; `url` is the feed URL it was asked for.
    virtual void feedServiceDidStartFetchingFeedForUrl(const FeedServicePtr& /*service*/, const std::string& /*url*/) {}
    // A feed body was received, read as a feed and saved. `feed` is the feed now stored under the
    // key, an object of the default store (never null: a body that holds no feed, and a feed that
    // could not be saved or read back, are failures).
    virtual void feedServiceDidFetchFeed(const FeedServicePtr& /*service*/, const std::shared_ptr<Feed>& /*feed*/) {}
    // A feed request failed or was cancelled; the stored feed is untouched.
    virtual void feedServiceDidFailFetchingFeedWithError(const FeedServicePtr& /*service*/,
                                                         const foundation::Error& /*error*/) {}
    // The body was read as a feed, but its XML is malformed: the feed just handed to
    // feedServiceDidFetchFeed holds what the parser could read, and `problem` is the parser's
    // first error ("line 12: Opening and ending tag mismatch: ..."). Sent after
    // feedServiceDidFetchFeed, before feedServiceDidFinishFetchingFeed.
    virtual void feedServiceDidReadMalformedFeed(const FeedServicePtr& /*service*/, const std::string& /*problem*/) {}
    // Right after feedServiceDidFetchFeed (and feedServiceDidReadMalformedFeed).
    virtual void feedServiceDidFinishFetchingFeed(const FeedServicePtr& /*service*/) {}
    // A thumbnail could not be had: its request for `url` failed, or what came is no image (a
    // cancelled request is no failure). `photo` is the address its entry gave when it was asked
    // for; `url` names the failure as it is printed: that address as given, or where a redirect
    // took the request. Sent before the request's end below.
    virtual void feedServiceDidFailFetchingThumbnail(const FeedServicePtr& /*service*/, const std::string& /*photo*/,
                                                     const std::string& /*url*/, const foundation::Error& /*error*/) {}
    // A thumbnail request ended; `entry` is null when it failed or was cancelled.
    virtual void feedServiceDidFinishFetchingThumbnailForEntry(const FeedServicePtr& /*service*/,
                                                               const std::shared_ptr<Entry>& /*entry*/) {}
    // A full-size image was received and processed.
    virtual void feedServiceDidFetchFullSizedImageForEntry(const FeedServicePtr& /*service*/,
                                                           const std::shared_ptr<Entry>& /*entry*/) {}
    virtual void feedServiceDidFailFetchingFullSizedImageWithError(const FeedServicePtr& /*service*/,
                                                                   const foundation::Error& /*error*/) {}
    // Right after feedServiceDidFetchFullSizedImageForEntry.
    virtual void feedServiceDidFinishFetchingFullSizedImage(const FeedServicePtr& /*service*/) {}
};

// The images (thumbnail or full-size, per entry and address) whose fetch failed: an HTTP error
// or bytes that are no image. They are not asked for again until the feed is fetched anew, so a
// list that redraws a row for every finished image cannot fetch a bad one over and over. A
// screen keeps one set for its whole life and hands it to each service it makes.
class FailedImages {
public:
    bool contains(const std::string& key) const;
    void insert(const std::string& key);
    void clear();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> keys_;
};

class FeedService : public net::HTTPRequestDelegate, public std::enable_shared_from_this<FeedService> {
public:
    // The process-wide queue every service's requests run on: two at a time, a failure cancels
    // nothing else, started at once and kept for the run.
    static std::shared_ptr<net::NetworkQueue> sharedQueue();

    // The most entries a merged feed is filled up to with older entries: the configuration's
    // `max_stories`, which the shell sets at launch. 0, a negative number or never set gives 100.
    // It is the same setting that caps the stories a parser creates.
    static long long maxStories();
    static void setMaxStories(long long count);

    static FeedServicePtr create();
    FeedService();
    ~FeedService() override;
    FeedService(const FeedService&) = delete;
    FeedService& operator=(const FeedService&) = delete;

    std::shared_ptr<FeedServiceDelegate> delegate() const;
    void setDelegate(std::weak_ptr<FeedServiceDelegate> delegate);
    // Guards the outstanding requests and the moment a finished request's body is taken.
    std::shared_ptr<std::recursive_mutex> cancelledLock() const;
    void setCancelledLock(std::shared_ptr<std::recursive_mutex> lock);

    // The feed stored under the key in the default store, or null. No network.
    std::shared_ptr<Feed> fetchFeedFromCacheWithKey(const std::string& key);
    // Queues a download of the feed, saved under `key` (an empty key saves the feed with no
    // key). A URL of 3 characters or fewer queues nothing and logs "Invalid URL for feed. Feed
    // URL cannot be null or empty."; the answer says whether a request was queued.
    bool fetchFeedFromUrl(const std::optional<foundation::URL>& url, const std::string& key);
    bool fetchFeedFromUrl(std::string_view url, const std::string& key);
    // Queue a GET of the entry's thumbnailURL / fullSizedImageURL. An entry without a usable URL
    // reports the failure through the kind's failure callback. An image already being fetched, or
    // one that failed since the feed was last fetched (see FailedImages), is not asked for again
    // and nothing is reported for it.
    void fetchThumbnailForEntry(const std::shared_ptr<Entry>& entry);
    void fetchFullSizedImageForEntry(const std::shared_ptr<Entry>& entry);
    // Cancels every outstanding request; each reports through its failure callback.
    void cancelAllFetchRequests();
    // The failed images this service skips; a fetch of the feed (a refresh) forgets them.
    std::shared_ptr<FailedImages> failedImages() const { return failedImages_; }
    void setFailedImages(std::shared_ptr<FailedImages> images);

    // The stored feed takes the freshly parsed one in place (both belong to one store front), so
    // that the rows of the feed and of the items it keeps stay the same rows: a run sharing the
    // store that shows them keeps showing them. When both have the same URL, a stored entry of an
    // item listed again takes the new copy's texts, links and position (its `type` stays, and its
    // saved images where their URLs did not change), the new items are added, and the stored
    // entries no longer listed follow the new ones until the feed holds maxStories() entries; of
    // another URL, the new entries replace the stored ones. Every stored entry that is not carried
    // over is deleted from the store front, and so is the fresh feed, emptied.
    // Each stored entry is looked up by its guid once, so a refresh costs in step with the
    // number of entries, stored and new.
    static void refreshStoredFeed(const std::shared_ptr<Feed>& stored, const std::shared_ptr<Feed>& fresh);
    // The same, where a new entry whose identity is a key of `formerIdentities` also takes the
    // stored entry known by the identity it maps to (the parse resolved a relative link that
    // earlier parses had joined to the feed's host).
    static void refreshStoredFeed(const std::shared_ptr<Feed>& stored, const std::shared_ptr<Feed>& fresh,
                                  const std::unordered_map<std::string, std::string>& formerIdentities);
    // What a feed reply's body becomes (on any thread): parsed into a store front of its own
    // (relative addresses resolved against `url`), and the feed stored under `key` refreshed with
    // it (see refreshStoredFeed) and saved, or saved under `key` when none is stored. A body that
    // holds no feed (no XML document, or a web page) changes nothing and answers why; so does a
    // store that cannot be read or saved to (the stored feed stays as it was). A feed read from
    // malformed XML is stored with what could be read, and `malformed`, when given, is set to the
    // parser's first error ("line 12: ..."). A body whose reading takes more than its processor
    // time (FeedParser::kReadingTimeLimit) changes nothing either, and says so.
    static std::optional<foundation::Error> storeFeedData(const foundation::Data& body, const std::string& url,
                                                          const OptionalString& key, std::string* malformed = nullptr);

    // A failure of a feed fetch as a line for the user: its description, and the cause beneath
    // it when it has one ("A connection failure occurred (Connection refused)"); a failure the
    // request engine describes in its own terms (an address it cannot request, a body it cannot
    // decompress) in a user's words. The error itself keeps its domain, code and description.
    static std::string failureReason(const foundation::Error& error);
    // Why a feed's configured address cannot be fetched at all ("" when it may be): text that is
    // no address (a blank in it makes none; so does a relative one, which names no scheme and no
    // server, and a server name IDNA cannot write), an address of a scheme other than http and
    // https, or one that still holds the demo's "@BASE@" placeholder. Letters of any script are
    // fetched as a browser writes them. Empty text is not judged here (see fetchFeedFromUrl).
    static std::string addressProblem(std::string_view url);

    // Requests of every service created and not yet done with: while one is counted its download,
    // parse, save or main-thread report is still to come. Zero when all feed work is idle.
    static std::size_t outstandingRequestCountOfAllServices();

    // The requests created and not yet done with (a snapshot).
    std::vector<net::HTTPRequestPtr> outstandingRequests() const;
    std::size_t outstandingRequestCount() const;
    // The entry an image request was made for (its "FS_REQUEST_THUMBNAIL_KEY").
    std::shared_ptr<Entry> entryForRequest(const net::HTTPRequestPtr& request) const;

    // What the requests tell the service, on the main thread.
    void feedRequestStarted(const net::HTTPRequestPtr& request);
    void feedRequestFinished(const net::HTTPRequestPtr& request);
    void feedRequestFailed(const net::HTTPRequestPtr& request);
    void thumbnailImageRequestStarted(const net::HTTPRequestPtr& request);
    void thumbnailImageRequestFinished(const net::HTTPRequestPtr& request);
    void thumbnailImageRequestFailed(const net::HTTPRequestPtr& request);
    void fullSizedImageRequestStarted(const net::HTTPRequestPtr& request);
    void fullSizedImageRequestFinished(const net::HTTPRequestPtr& request);
    void fullSizedImageRequestFailed(const net::HTTPRequestPtr& request);

private:
    enum class ImageKind { Thumbnail, FullSized };

    // What an outstanding request holds: the service and its delegate stay alive while it runs.
    struct Outstanding {
        net::HTTPRequestPtr request;
        FeedServicePtr service;
        std::shared_ptr<FeedServiceDelegate> delegate;
        std::shared_ptr<Entry> entry;
        std::string imageKey;     // image requests: which image (FailedImages' key)
        std::string imageAddress; // image requests: the address the entry gave
    };

    net::HTTPRequestPtr createNewRequestForURL(const std::optional<foundation::URL>& url,
                                               std::shared_ptr<Entry> entry = nullptr, std::string imageKey = {},
                                               std::string imageAddress = {});
    // The address an image request was made for, as its entry gave it.
    std::string imageAddressForRequest(const net::HTTPRequestPtr& request) const;
    // Marks the image of an image request failed (a cancelled request marks nothing).
    void markImageFailed(const net::HTTPRequestPtr& request);
    void destroyRequest(const net::HTTPRequestPtr& request);
    void fetchImageForEntry(const std::shared_ptr<Entry>& entry, ImageKind kind);
    // The body of a finished request, taken under cancelledLock; null when absent or empty.
    std::shared_ptr<const foundation::Data> takeResponseBody(const net::HTTPRequestPtr& request);
    // Runs `work` on a background worker; the request is destroyed on the main thread after it.
    void workInBackground(const net::HTTPRequestPtr& request, void (FeedService::*work)(const net::HTTPRequestPtr&));

    // Background work.
    void parseFeedData(const net::HTTPRequestPtr& request);
    void parseThumbnailData(const net::HTTPRequestPtr& request);
    void parseFullsizedImage(const net::HTTPRequestPtr& request);
    void saveImageData(const net::HTTPRequestPtr& request, ImageKind kind);

    // Main-thread reports.
    void fetchFinished(const std::shared_ptr<Feed>& feed, const std::string& malformed = {});
    void thumbnailedFinished(const std::shared_ptr<Entry>& entry);
    // What came for a thumbnail is no image (or nothing): said as a failure of its address.
    void reportUnreadableThumbnail(const std::string& photo, const std::string& url);
    void fullSizedImageFinished(const std::shared_ptr<Entry>& entry);
    void reportFeedFailure(const foundation::Error& error);
    void reportThumbnailFailure(const net::HTTPRequestPtr& request, const foundation::Error& error);
    void reportFullSizedImageFailure(const foundation::Error& error);

    std::weak_ptr<FeedServiceDelegate> delegate_;
    std::shared_ptr<std::recursive_mutex> cancelledLock_;
    std::map<const net::HTTPRequest*, Outstanding> outstandingRequests_;
    std::shared_ptr<FailedImages> failedImages_;
};

} // namespace quillan::content
