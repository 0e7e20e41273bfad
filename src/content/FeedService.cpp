#include "src/content/FeedService.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Image.h"
#include "src/content/AbstractParser.h"
#include "src/content/Creation.h"
#include "src/content/DataStore.h"
#include "src/content/FeedParser.h"
#include "src/formats/MD5.h"
#include "src/net/FormDataRequest.h"
#include "src/net/NetworkQueue.h"
#include "src/net/WebAddress.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <unordered_map>
#include <unordered_set>

namespace quillan::content {

using foundation::Value;
using net::HTTPRequest;
using net::HTTPRequestPtr;

namespace {

constexpr const char* kInvalidFeedURLMessage = "Invalid URL for feed. Feed URL cannot be null or empty.";

bool isSuccessStatus(int status) { return status >= 200 && status < 300; }

std::atomic<std::size_t> gOutstandingRequests{0};

// A reply that is not 2xx is a failure of the request, whatever its body: a 404 page or a
// portal's login page must never be taken for the feed or the image.
foundation::Error statusError(const HTTPRequestPtr& request) {
    const int status = request->responseStatusCode();
    // The status message is the whole status line ("HTTP/1.1 404 Not Found"): keep its reason.
    std::string reason = request->responseStatusMessage();
    if (reason.rfind("HTTP/", 0) == 0) {
        auto afterVersion = reason.find(' ');
        auto afterCode = afterVersion == std::string::npos ? std::string::npos : reason.find(' ', afterVersion + 1);
        reason = afterCode == std::string::npos ? std::string() : reason.substr(afterCode + 1);
    }
    // The address goes with the failure where it is told (the screen names what it loads).
    auto error = Creation::errorWithMessage("The server answered %d%s%s", status, reason.empty() ? "" : " ",
                                            reason.c_str());
    error.userInfo.set(kFeedServiceHTTPStatusKey, Value(static_cast<long long>(status)));
    return error;
}

// The address a thumbnail's failure names: as its entry gave it, as every address is printed (the
// request's is written as it is sent), unless a redirect took the request elsewhere, where it ended.
std::string failedImageAddress(const std::string& given, const HTTPRequestPtr& request) {
    if (!request->url()) return given; // an address that is none made no URL
    std::string ended = request->url()->absoluteString();
    const auto asked = foundation::URL::parse(given);
    return asked && asked->absoluteString() == ended ? given : ended;
}

} // namespace

// ---- Failed images ------------------------------------------------------------------------------

bool FailedImages::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return keys_.count(key) != 0;
}

void FailedImages::insert(const std::string& key) {
    std::lock_guard lock(mutex_);
    keys_.insert(key);
}

void FailedImages::clear() {
    std::lock_guard lock(mutex_);
    keys_.clear();
}

std::size_t FailedImages::size() const {
    std::lock_guard lock(mutex_);
    return keys_.size();
}

// ---- Class-wide ---------------------------------------------------------------------------------

std::shared_ptr<net::NetworkQueue> FeedService::sharedQueue() {
    static std::shared_ptr<net::NetworkQueue> queue = [] {
        auto q = net::NetworkQueue::queue();
        q->setShouldCancelAllRequestsOnFailure(false);
        q->setMaxConcurrentOperationCount(kFeedServiceQueueWidth);
        q->go();
        return q;
    }();
    return queue;
}

long long FeedService::maxStories() { return AbstractParser::maxEntries(); }

void FeedService::setMaxStories(long long count) { AbstractParser::setMaxEntries(count); }

// ---- Life --------------------------------------------------------------------------------------

FeedServicePtr FeedService::create() { return std::make_shared<FeedService>(); }

FeedService::FeedService()
    : cancelledLock_(std::make_shared<std::recursive_mutex>()), failedImages_(std::make_shared<FailedImages>()) {}

void FeedService::setFailedImages(std::shared_ptr<FailedImages> images) {
    if (images) failedImages_ = std::move(images);
}

FeedService::~FeedService() {
    delegate_.reset();
    QLOG(this, "Canceling requests");
    // Outstanding requests keep the service alive, so there is nothing left to cancel by now;
    // whatever is left is cut loose so that it cannot report to a service that is gone.
    std::vector<HTTPRequestPtr> snapshot;
    {
        std::lock_guard lock(*cancelledLock_);
        for (auto& [raw, record] : outstandingRequests_) snapshot.push_back(record.request);
        gOutstandingRequests -= outstandingRequests_.size();
        outstandingRequests_.clear();
    }
    for (auto& request : snapshot) {
        request->setDelegate({});
        request->cancel();
    }
    QLOG(this, "All request have been canceled.");
}

std::shared_ptr<FeedServiceDelegate> FeedService::delegate() const { return delegate_.lock(); }

void FeedService::setDelegate(std::weak_ptr<FeedServiceDelegate> delegate) { delegate_ = std::move(delegate); }

std::shared_ptr<std::recursive_mutex> FeedService::cancelledLock() const { return cancelledLock_; }

void FeedService::setCancelledLock(std::shared_ptr<std::recursive_mutex> lock) {
    if (lock) cancelledLock_ = std::move(lock);
}

// ---- Public operations -------------------------------------------------------------------------

std::shared_ptr<Feed> FeedService::fetchFeedFromCacheWithKey(const std::string& key) {
    auto store = DataStore::defaultStore();
    if (!store) return nullptr;
    return store->retrieveSingleEntityForClass<Feed>(Value(key), "key");
}

bool FeedService::fetchFeedFromUrl(std::string_view url, const std::string& key) {
    auto parsed = foundation::URL::parse(url);
    if (!parsed && foundation::utf16Length(url) > 3) {
        // Text that is there but makes no address is said as such, not as an empty address.
        QLOG(this, "Invalid URL for feed '%.*s': %s", static_cast<int>(url.size()), url.data(),
             addressProblem(url).c_str());
        return false;
    }
    return fetchFeedFromUrl(parsed, key);
}

std::string FeedService::addressProblem(std::string_view url) {
    if (url.find("@BASE@") != std::string_view::npos)
        return "\"@BASE@\" is a placeholder that scripts/demo fills in with its server's address, and this "
               "bundle was not filled in";
    return net::whyNoWebAddress(url, "feeds are loaded from", "http://example.com/news.xml");
}

bool FeedService::fetchFeedFromUrl(const std::optional<foundation::URL>& url, const std::string& key) {
    const std::string absolute = url ? url->absoluteString() : std::string();
    if (foundation::utf16Length(absolute) <= 3) {
        QLOG(this, "%s", kInvalidFeedURLMessage);
        return false;
    }
    // A fresh copy of the feed is another chance for the images that failed.
    failedImages_->clear();
    auto request = createNewRequestForURL(url);
    foundation::Dictionary info;
    info.set(kFeedServiceRequestURLKey, Value(absolute));
    if (!key.empty()) info.set(kFeedServiceFeedKey, Value(key));
    request->setUserInfo(std::move(info));
    request->setMaxResponseBodySize(kFeedServiceMaximumFeedLength);
    request->setDidStartSelector(HTTPRequest::selector(&FeedService::feedRequestStarted));
    request->setDidFinishSelector(HTTPRequest::selector(&FeedService::feedRequestFinished));
    request->setDidFailSelector(HTTPRequest::selector(&FeedService::feedRequestFailed));
    sharedQueue()->addOperation(request);
    return true;
}

void FeedService::fetchThumbnailForEntry(const std::shared_ptr<Entry>& entry) {
    fetchImageForEntry(entry, ImageKind::Thumbnail);
}

void FeedService::fetchFullSizedImageForEntry(const std::shared_ptr<Entry>& entry) {
    fetchImageForEntry(entry, ImageKind::FullSized);
}

void FeedService::fetchImageForEntry(const std::shared_ptr<Entry>& entry, ImageKind kind) {
    if (!entry) return;
    const OptionalString text = kind == ImageKind::Thumbnail ? entry->thumbnailURL() : entry->fullSizedImageURL();
    std::optional<foundation::URL> url = text ? foundation::URL::parse(*text) : std::nullopt;
    std::string imageKey = (kind == ImageKind::Thumbnail ? "thumbnail\n" : "full-size\n") +
                           entry->guid().value_or(entry->objectID().URIRepresentation()) + "\n" + text.value_or("");
    if (failedImages_->contains(imageKey)) return;
    {
        std::lock_guard lock(*cancelledLock_);
        for (const auto& [raw, record] : outstandingRequests_)
            if (record.imageKey == imageKey) return; // already on its way
    }
    // A request without a URL fails when it starts, which reports through the kind's failure path.
    auto request = createNewRequestForURL(url, entry, std::move(imageKey), text.value_or(""));
    foundation::Dictionary info;
    info.set(kFeedServiceThumbnailKey, Value(entry->objectID().URIRepresentation()));
    request->setUserInfo(std::move(info));
    if (kind == ImageKind::Thumbnail) {
        request->setDidStartSelector(HTTPRequest::selector(&FeedService::thumbnailImageRequestStarted));
        request->setDidFinishSelector(HTTPRequest::selector(&FeedService::thumbnailImageRequestFinished));
        request->setDidFailSelector(HTTPRequest::selector(&FeedService::thumbnailImageRequestFailed));
    } else {
        request->setDidStartSelector(HTTPRequest::selector(&FeedService::fullSizedImageRequestStarted));
        request->setDidFinishSelector(HTTPRequest::selector(&FeedService::fullSizedImageRequestFinished));
        request->setDidFailSelector(HTTPRequest::selector(&FeedService::fullSizedImageRequestFailed));
    }
    sharedQueue()->addOperation(request);
}

void FeedService::cancelAllFetchRequests() {
    // A cancelled request reports at once and lets go of the service: keep it. Each request is
    // cancelled outside the service's lock, which its report takes (after the request's own).
    auto keep = shared_from_this();
    for (auto& request : outstandingRequests()) request->cancel();
}

std::size_t FeedService::outstandingRequestCountOfAllServices() { return gOutstandingRequests.load(); }

std::vector<HTTPRequestPtr> FeedService::outstandingRequests() const {
    std::lock_guard lock(*cancelledLock_);
    std::vector<HTTPRequestPtr> out;
    out.reserve(outstandingRequests_.size());
    for (auto& [raw, record] : outstandingRequests_) out.push_back(record.request);
    return out;
}

std::size_t FeedService::outstandingRequestCount() const {
    std::lock_guard lock(*cancelledLock_);
    return outstandingRequests_.size();
}

std::shared_ptr<Entry> FeedService::entryForRequest(const HTTPRequestPtr& request) const {
    std::lock_guard lock(*cancelledLock_);
    auto it = outstandingRequests_.find(request.get());
    return it == outstandingRequests_.end() ? nullptr : it->second.entry;
}

std::string FeedService::imageAddressForRequest(const HTTPRequestPtr& request) const {
    std::lock_guard lock(*cancelledLock_);
    auto it = outstandingRequests_.find(request.get());
    return it == outstandingRequests_.end() ? std::string() : it->second.imageAddress;
}

// ---- Requests ----------------------------------------------------------------------------------

HTTPRequestPtr FeedService::createNewRequestForURL(const std::optional<foundation::URL>& url,
                                                   std::shared_ptr<Entry> entry, std::string imageKey,
                                                   std::string imageAddress) {
    // A form request with no fields is a plain GET.
    auto request = net::FormDataRequest::requestWithURL(url);
    request->setRequestMethod("GET");
    // Set before the service's lock is taken: a request cancelled elsewhere holds its own lock
    // while it reports to the service, so the service never takes a request's lock under its own.
    request->setDelegate(weak_from_this());
    {
        std::lock_guard lock(*cancelledLock_);
        outstandingRequests_[request.get()] =
            Outstanding{request, shared_from_this(), delegate(), std::move(entry), std::move(imageKey), std::move(imageAddress)};
        ++gOutstandingRequests;
    }
    request->setTimeOutSeconds(kFeedServiceTimeOutSeconds);
    return request;
}

void FeedService::destroyRequest(const HTTPRequestPtr& request) {
    Outstanding released;
    {
        std::lock_guard lock(*cancelledLock_);
        auto it = outstandingRequests_.find(request.get());
        if (it == outstandingRequests_.end()) return;
        released = std::move(it->second);
        outstandingRequests_.erase(it);
        --gOutstandingRequests;
    }
    // `released` goes out of scope after the lock: it may hold the last reference to this service.
}

void FeedService::markImageFailed(const HTTPRequestPtr& request) {
    if (auto error = request->error();
        error && error->domain == net::kHTTPRequestErrorDomain && error->code == net::kRequestCancelledErrorType)
        return;
    std::lock_guard lock(*cancelledLock_);
    auto it = outstandingRequests_.find(request.get());
    if (it != outstandingRequests_.end() && !it->second.imageKey.empty()) failedImages_->insert(it->second.imageKey);
}

std::shared_ptr<const foundation::Data> FeedService::takeResponseBody(const HTTPRequestPtr& request) {
    std::lock_guard lock(*cancelledLock_);
    auto body = request->responseData();
    if (!body || body->empty()) return nullptr;
    return std::make_shared<const foundation::Data>(std::move(*body));
}

void FeedService::workInBackground(const HTTPRequestPtr& request, void (FeedService::*work)(const HTTPRequestPtr&)) {
    foundation::performInBackground([self = shared_from_this(), request, work]() mutable {
        try {
            ((*self).*work)(request);
        } catch (const std::exception& e) {
            QLOG(self.get(), "Feed service work failed: %s", e.what());
        }
        // The request is let go on the main thread, so the service and its delegate (which it
        // keeps alive) are never released on this thread.
        foundation::performOnMainThread(
            [self = std::move(self), request = std::move(request)]() mutable {
                self->destroyRequest(request);
                request.reset();
                self.reset();
            },
            true);
    });
}

void FeedService::feedRequestStarted(const HTTPRequestPtr& request) {
    const std::string url = request->userInfo()[kFeedServiceRequestURLKey].stringValue();
    if (auto d = delegate()) d->feedServiceDidStartFetchingFeedForUrl(shared_from_this(), url);
}

void FeedService::feedRequestFinished(const HTTPRequestPtr& request) {
    if (!isSuccessStatus(request->responseStatusCode())) {
        reportFeedFailure(statusError(request));
        destroyRequest(request);
        return;
    }
    workInBackground(request, &FeedService::parseFeedData);
}

void FeedService::feedRequestFailed(const HTTPRequestPtr& request) {
    reportFeedFailure(request->error().value_or(foundation::Error(net::kHTTPRequestErrorDomain,
                                                                  net::kConnectionFailureErrorType)));
    destroyRequest(request);
}

void FeedService::thumbnailImageRequestStarted(const HTTPRequestPtr&) {}

void FeedService::thumbnailImageRequestFinished(const HTTPRequestPtr& request) {
    if (!isSuccessStatus(request->responseStatusCode())) {
        markImageFailed(request);
        reportThumbnailFailure(request, statusError(request));
        destroyRequest(request);
        return;
    }
    workInBackground(request, &FeedService::parseThumbnailData);
}

void FeedService::thumbnailImageRequestFailed(const HTTPRequestPtr& request) {
    markImageFailed(request);
    reportThumbnailFailure(request, request->error().value_or(foundation::Error(
                                        net::kHTTPRequestErrorDomain, net::kConnectionFailureErrorType)));
    destroyRequest(request);
}

void FeedService::fullSizedImageRequestStarted(const HTTPRequestPtr&) {}

void FeedService::fullSizedImageRequestFinished(const HTTPRequestPtr& request) {
    if (!isSuccessStatus(request->responseStatusCode())) {
        markImageFailed(request);
        reportFullSizedImageFailure(statusError(request));
        destroyRequest(request);
        return;
    }
    workInBackground(request, &FeedService::parseFullsizedImage);
}

void FeedService::fullSizedImageRequestFailed(const HTTPRequestPtr& request) {
    markImageFailed(request);
    reportFullSizedImageFailure(request->error().value_or(
        foundation::Error(net::kHTTPRequestErrorDomain, net::kConnectionFailureErrorType)));
    destroyRequest(request);
}

// ---- Feed body (background) --------------------------------------------------------------------

void FeedService::parseFeedData(const HTTPRequestPtr& request) {
    const foundation::Dictionary info = request->userInfo();
    const std::string url = info[kFeedServiceRequestURLKey].stringValue();
    const Value* keyValue = info.find(kFeedServiceFeedKey);
    const OptionalString key = keyValue && keyValue->isString() ? OptionalString(keyValue->stringValue()) : std::nullopt;
    auto self = shared_from_this();

    auto body = takeResponseBody(request);
    std::optional<foundation::Error> failure;
    std::string malformed;
    if (!body) failure = Creation::errorWithMessage("The server's reply was empty");
    else failure = storeFeedData(*body, url, key, &malformed);
    if (failure) {
        QLOG(this, "Nothing from %s was stored (%s); the stored feed is kept", url.c_str(),
             failure->localizedDescription().c_str());
        foundation::performOnMainThread([self, failure] { self->reportFeedFailure(*failure); }, true);
        return;
    }

    std::shared_ptr<Feed> handed;
    foundation::Error lookup;
    if (auto shared = DataStore::defaultStore()) {
        shared->lock();
        handed = shared->retrieveSingleEntityForClass<Feed>(key ? Value(*key) : Value(), "key", &lookup);
        if (handed) shared->refreshEntity(handed, true);
        shared->unlock();
    }
    if (!handed) {
        // What was saved is not there to show: the load failed, whatever the screen had before.
        const auto failure =
            lookup.domain.empty()
                ? Creation::errorWithMessage("The feed was saved, but the content store no longer holds it")
                : Creation::errorWithMessage("The feed was saved, but the content store could not be read (%s)",
                                             lookup.localizedDescription().c_str());
        QLOG(this, "%s: %s", url.c_str(), failure.localizedDescription().c_str());
        foundation::performOnMainThread([self, failure] { self->reportFeedFailure(failure); }, true);
        return;
    }
    foundation::performOnMainThread([self, handed, malformed] { self->fetchFinished(handed, malformed); }, true);
}

std::optional<foundation::Error> FeedService::storeFeedData(const foundation::Data& body, const std::string& url,
                                                            const OptionalString& key, std::string* malformed) {
    auto store = DataStore::create();
    auto parser = FeedParser::initWithData(body);
    parser->setObjectStore(store);
    parser->setDocumentAddress(url);
    std::shared_ptr<Feed> feed = parser->startProcessingData();
    const std::string root = parser->rootElementName();
    const FormerIdentities formerIdentities = parser->formerIdentities();
    const std::optional<formats::XMLParseError> parseError = parser->parseError();
    const std::optional<double> ranOutOfTime = parser->ranOutOfTime();
    parser.reset();
    // Nothing of this parse may reach the store unless it is saved below: the repository saves
    // what is left in its front when it goes.
    auto discard = [&] {
        if (auto context = store->managedObjectContext()) context->reset();
    };
    if (ranOutOfTime) {
        discard();
        return Creation::errorWithMessage("The server's reply took more than %g s of processing to read", *ranOutOfTime);
    }

    // A body that is no feed of a kind the parser reads (an empty or garbled reply, a portal's
    // page, a storage service's error document, an outline) leaves the stored feed as it is
    // instead of replacing it with an empty one.
    if (!feed || !FeedParser::isFeedRootName(root)) {
        discard();
        if (root.empty()) return Creation::errorWithMessage("The server's reply is not a feed (no XML document)");
        return Creation::errorWithMessage("The server's reply is not a feed (a document of <%s>)", root.c_str());
    }
    feed->setUrl(url);
    const std::size_t read = feed->entries().size();

    // From the look-up to the save, no other fetch of the key (in this run or another sharing the
    // store) saves: the stored copy found is the one replaced.
    auto keyLock = DataStore::lockForKey(key.value_or(std::string()));
    foundation::Error failure;
    auto stored = store->retrieveSingleEntityForClass<Feed>(key ? Value(*key) : Value(), "key", &failure);
    if (!stored && !failure.domain.empty()) {
        discard();
        return Creation::errorWithMessage("The content store could not be read (%s)",
                                          failure.localizedDescription().c_str());
    }
    // The stored feed takes the new copy in place: a run sharing the store may be showing its
    // rows, which must not go from under it.
    if (stored) refreshStoredFeed(stored, feed, formerIdentities);
    else feed->setKey(key);
    if (!store->repository()->save(&failure)) {
        discard();
        return Creation::errorWithMessage("The feed could not be saved in the content store (%s)",
                                          failure.localizedDescription().c_str());
    }
    if (parseError) {
        const std::string problem = parseError->description();
        QLOG(nullptr, "The feed from %s is malformed XML (%s); the %zu items read before the parser gave up on them are "
                      "kept", url.c_str(), problem.c_str(), read);
        if (malformed) *malformed = problem;
    }
    return std::nullopt;
}

namespace {

// The target takes the source's attribute values (of the same entity), but those named in
// `kept`. A value that is the same is not written: an item that did not change costs the save
// nothing.
void takeAttributes(store::ManagedObject& target, const store::ManagedObject& source,
                    std::initializer_list<std::string_view> kept = {}) {
    for (const auto& attribute : target.entity().attributes()) {
        if (std::find(kept.begin(), kept.end(), attribute.name) != kept.end()) continue;
        Value value = source.valueForKey(attribute.name);
        if (target.valueForKey(attribute.name) == value) continue;
        target.setValue(std::move(value), attribute.name);
    }
}

// The target's links take those of the source, paired in their order: a link beyond the target's
// is moved over, one beyond the source's is deleted. Those of the source that were taken go with
// it.
template <class Owner> void takeLinks(Owner& target, Owner& source, store::ManagedObjectContext& context) {
    const auto kept = target.linksInOriginalOrder();
    const auto fresh = source.linksInOriginalOrder();
    std::size_t i = 0;
    for (; i < kept.size() && i < fresh.size(); ++i) takeAttributes(*kept[i], *fresh[i]);
    for (std::size_t j = i; j < fresh.size(); ++j) target.addLinksObject(fresh[j]);
    for (std::size_t j = i; j < kept.size(); ++j) context.deleteObject(kept[j]);
}

// The same for the position, a one-to-one.
template <class Owner> void takeGeoPoint(Owner& target, Owner& source, store::ManagedObjectContext& context) {
    auto kept = target.geoPoint();
    auto fresh = source.geoPoint();
    if (kept && fresh) takeAttributes(*kept, *fresh);
    else if (fresh) target.setGeoPoint(fresh);
    else if (kept) context.deleteObject(kept);
}

// A stored image is kept only while the new copy names the same address for it.
void keepImageIfUnchanged(const std::shared_ptr<EntryImageReference>& image, const OptionalString& storedURL,
                          const OptionalString& freshURL, store::ManagedObjectContext& context) {
    if (image && !(freshURL && freshURL == storedURL)) context.deleteObject(image);
}

// A stored entry takes the new copy of its item: its texts, links and position; its `type` stays,
// and so do its saved images where their addresses did not change.
void takeEntry(Entry& stored, Entry& fresh, store::ManagedObjectContext& context) {
    keepImageIfUnchanged(stored.thumbnailImage(), stored.thumbnailURL(), fresh.thumbnailURL(), context);
    keepImageIfUnchanged(stored.fullSizedImage(), stored.fullSizedImageURL(), fresh.fullSizedImageURL(), context);
    takeAttributes(stored, fresh, {"type"});
    takeLinks(stored, fresh, context);
    takeGeoPoint(stored, fresh, context);
}

} // namespace

void FeedService::refreshStoredFeed(const std::shared_ptr<Feed>& stored, const std::shared_ptr<Feed>& fresh) {
    refreshStoredFeed(stored, fresh, {});
}

void FeedService::refreshStoredFeed(const std::shared_ptr<Feed>& stored, const std::shared_ptr<Feed>& fresh,
                                    const std::unordered_map<std::string, std::string>& formerIdentities) {
    if (!stored || !fresh || stored == fresh) return;
    auto* context = stored->managedObjectContext();
    if (!context || fresh->managedObjectContext() != context) return;

    const auto newEntries = fresh->entriesInOriginalOrder();
    const long long n = static_cast<long long>(newEntries.size());
    const auto storedInOrder = stored->entriesInOriginalOrder();
    // Of another address (a location feed at a new position), nothing stored is carried over.
    const bool sameAddress = fresh->url() == stored->url();

    // The stored entries by the key the merge compares: for each guid the first stored entry not
    // yet taken, and after each entry the next stored one of its guid, so that a new entry takes
    // the first of its guid in the stored order (entries without a guid match each other the
    // same way).
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    const auto storedEntries = sameAddress ? stored->entries() : std::vector<std::shared_ptr<Entry>>{};
    std::unordered_map<std::string, std::size_t> firstWithGuid;
    firstWithGuid.reserve(storedEntries.size());
    std::size_t firstWithoutGuid = kNone;
    std::vector<std::size_t> nextOfSameGuid(storedEntries.size(), kNone);
    for (std::size_t i = storedEntries.size(); i-- > 0;) {
        const auto guid = storedEntries[i]->guid();
        std::size_t* first = &firstWithoutGuid;
        if (guid) first = &firstWithGuid.try_emplace(*guid, kNone).first->second;
        nextOfSameGuid[i] = *first;
        *first = i;
    }
    std::unordered_set<const Entry*> taken;
    taken.reserve(std::min(storedEntries.size(), newEntries.size()));

    for (const auto& entry : newEntries) {
        const auto guid = entry->guid();
        std::size_t* first = &firstWithoutGuid;
        if (guid) {
            auto it = firstWithGuid.find(*guid);
            // Not stored under its identity: perhaps under the one it had before.
            if (it == firstWithGuid.end() || it->second == kNone)
                if (auto former = formerIdentities.find(*guid); former != formerIdentities.end())
                    if (auto old = firstWithGuid.find(former->second); old != firstWithGuid.end()) it = old;
            first = it == firstWithGuid.end() ? nullptr : &it->second;
        }
        if (!first || *first == kNone) {
            stored->addEntriesObject(entry); // a new item
            continue;
        }
        const std::shared_ptr<Entry>& old = storedEntries[*first];
        *first = nextOfSameGuid[*first];
        takeEntry(*old, *entry, *context);
        taken.insert(old.get());
        context->deleteObject(entry);
    }

    // The stored entries no longer listed follow the new ones up to the cap; the rest go, with
    // their image records (their files go when the save goes through).
    const long long cap = maxStories();
    long long order = n;
    for (const auto& entry : storedInOrder) {
        if (taken.count(entry.get())) continue;
        if (sameAddress && order < cap) entry->setOrder(order++);
        else context->deleteObject(entry);
    }

    takeAttributes(*stored, *fresh, {"key"});
    takeLinks(*stored, *fresh, *context);
    takeGeoPoint(*stored, *fresh, *context);
    context->deleteObject(fresh); // emptied: what it still holds was taken by value
}

// ---- Image body (background) -------------------------------------------------------------------

void FeedService::parseThumbnailData(const HTTPRequestPtr& request) { saveImageData(request, ImageKind::Thumbnail); }

void FeedService::parseFullsizedImage(const HTTPRequestPtr& request) {
    QLOG(this, "I'm here!!!");
    saveImageData(request, ImageKind::FullSized);
}

void FeedService::saveImageData(const HTTPRequestPtr& request, ImageKind kind) {
    auto body = takeResponseBody(request);
    const std::string photo = imageAddressForRequest(request);
    const std::string imageURL = failedImageAddress(photo, request);
    if (!body) {
        markImageFailed(request); // an empty reply is no image either
        if (kind == ImageKind::Thumbnail) {
            auto self = shared_from_this();
            foundation::performOnMainThread([self, photo, imageURL] { self->reportUnreadableThumbnail(photo, imageURL); },
                                            true);
        }
        return;
    }
    auto entry = entryForRequest(request);
    if (!entry) return;

    foundation::Error decodeError;
    std::shared_ptr<ui::Image> image = ui::Image::decode(*body, &decodeError);
    if (!image) {
        QLOG(this, "Undecodable image: %s", decodeError.localizedDescription().c_str());
        markImageFailed(request);
    }

    if (auto shared = DataStore::defaultStore()) {
        // Another run sharing the store may have saved an image of the entry meanwhile: it is read
        // and replaced under the store's lock, so that no record of it is left behind.
        auto storeLock = DataStore::lockStore("the save of an image");
        shared->lock();
        // The entry as the default store sees it (the caller may hold it from another front).
        std::shared_ptr<Entry> target = entry;
        if (auto* context = entry->managedObjectContext(); context != shared->managedObjectContext().get()) {
            target = entry->objectID().isTemporaryID() ? nullptr : shared->entityWithID<Entry>(entry->objectID());
        }
        if (target) {
            shared->refreshEntity(target, true);
            const OptionalString url =
                kind == ImageKind::Thumbnail ? target->thumbnailURL() : target->fullSizedImageURL();
            const std::string fileName =
                foundation::stringWithFormat(kind == ImageKind::Thumbnail ? "%s_%s-thumbnailImage.jpg"
                                                                          : "%s_%s-fullSizedImage.jpg",
                                             formats::MD5::hash(target->guid().value_or("")).c_str(),
                                             formats::MD5::hash(url.value_or("")).c_str());
            auto reference = shared->createObjectOfClass<EntryImageReference>();
            if (reference) {
                reference->setFileName(fileName);
                reference->setURLString(url);
                if (image && reference->saveImage(image)) {
                    auto earlier = kind == ImageKind::Thumbnail ? target->thumbnailImage() : target->fullSizedImage();
                    if (kind == ImageKind::Thumbnail) target->setThumbnailImage(reference);
                    else target->setFullSizedImage(reference);
                    if (earlier && earlier != reference) {
                        // The earlier record goes, and its file with it, unless the new image
                        // was written under the same name.
                        if (earlier->fileName() == reference->fileName()) earlier->setFileName(std::nullopt);
                        shared->deleteEntity(earlier);
                    }
                } else {
                    if (image) markImageFailed(request); // could not be written
                    shared->deleteEntity(reference);
                }
            }
            shared->save();
        }
        shared->unlock();
    }

    auto self = shared_from_this();
    if (kind == ImageKind::Thumbnail)
        foundation::performOnMainThread(
            [self, entry, unreadable = !image, photo, imageURL] {
                if (unreadable) self->reportUnreadableThumbnail(photo, imageURL);
                self->thumbnailedFinished(entry);
            },
            true);
    else
        foundation::performOnMainThread([self, entry] { self->fullSizedImageFinished(entry); }, true);
}

std::string FeedService::failureReason(const foundation::Error& error) {
    if (error.domain == net::kHTTPRequestErrorDomain) {
        if (error.code == net::kUnableToCreateRequestErrorType)
            return "it is no address a request can be made for (feeds are loaded from http and https addresses)";
        if (const Value* under = error.userInfo.find(foundation::kUnderlyingErrorKey);
            under && (*under)["domain"].stringValue() == net::kDecompressionErrorDomain)
            return "the server sent a compressed body that could not be unpacked (it is damaged, or not compressed "
                   "as the server said)";
    }
    std::string reason = error.localizedDescription();
    if (const Value* under = error.userInfo.find(foundation::kUnderlyingErrorKey); under && under->isDictionary()) {
        const std::string cause = (*under)[foundation::kLocalizedDescriptionKey].stringValue();
        if (!cause.empty() && reason.find(cause) == std::string::npos) reason += " (" + cause + ")";
    }
    return reason;
}

// ---- Main-thread reports -----------------------------------------------------------------------

void FeedService::fetchFinished(const std::shared_ptr<Feed>& feed, const std::string& malformed) {
    auto self = shared_from_this();
    if (auto d = delegate()) {
        d->feedServiceDidFetchFeed(self, feed);
        if (!malformed.empty()) d->feedServiceDidReadMalformedFeed(self, malformed);
        d->feedServiceDidFinishFetchingFeed(self);
    }
}

void FeedService::thumbnailedFinished(const std::shared_ptr<Entry>& entry) {
    if (auto d = delegate()) d->feedServiceDidFinishFetchingThumbnailForEntry(shared_from_this(), entry);
}

void FeedService::fullSizedImageFinished(const std::shared_ptr<Entry>& entry) {
    auto self = shared_from_this();
    if (auto d = delegate()) {
        QLOG(this, "Retain count %ld", d.use_count());
        d->feedServiceDidFetchFullSizedImageForEntry(self, entry);
        d->feedServiceDidFinishFetchingFullSizedImage(self);
    }
}

void FeedService::reportFeedFailure(const foundation::Error& error) {
    if (auto d = delegate()) d->feedServiceDidFailFetchingFeedWithError(shared_from_this(), error);
}

void FeedService::reportThumbnailFailure(const HTTPRequestPtr& request, const foundation::Error& error) {
    const std::string photo = imageAddressForRequest(request);
    const std::string url = failedImageAddress(photo, request);
    QLOG(this, "Thumnail Request Failed: %s - %s", error.localizedDescription().c_str(), url.empty() ? "(null)" : url.c_str());
    auto d = delegate();
    if (!d) return;
    const bool cancelled = error.domain == net::kHTTPRequestErrorDomain && error.code == net::kRequestCancelledErrorType;
    if (!cancelled) d->feedServiceDidFailFetchingThumbnail(shared_from_this(), photo, url, error);
    d->feedServiceDidFinishFetchingThumbnailForEntry(shared_from_this(), nullptr);
}

void FeedService::reportUnreadableThumbnail(const std::string& photo, const std::string& url) {
    if (auto d = delegate())
        d->feedServiceDidFailFetchingThumbnail(
            shared_from_this(), photo, url,
            Creation::errorWithMessage("%s", "what came is no image this app can read"));
}

void FeedService::reportFullSizedImageFailure(const foundation::Error& error) {
    if (auto d = delegate()) d->feedServiceDidFailFetchingFullSizedImageWithError(shared_from_this(), error);
}

} // namespace quillan::content
