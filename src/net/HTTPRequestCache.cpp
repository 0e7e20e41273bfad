// How a request reads and feeds its download cache: the class default cache, the policy and
// conditional headers settled when the request runs, and answering from stored data.

#include "src/net/DownloadCache.h"
#include "src/net/HTTPRequestInternal.h"

#include "platform/foundation/FileManager.h"

#include <filesystem>
#include <mutex>

namespace quillan::net {

using foundation::Data;
using namespace detail;

namespace {

struct DefaultCacheState {
    std::mutex mutex;
    std::shared_ptr<CacheDelegate> cache;
};

DefaultCacheState& defaultCacheState() {
    // Never destroyed: requests on the network thread may read it while the process exits.
    static DefaultCacheState* s = new DefaultCacheState();
    return *s;
}

} // namespace

std::shared_ptr<CacheDelegate> HTTPRequest::defaultCache() {
    std::lock_guard lock(defaultCacheState().mutex);
    return defaultCacheState().cache;
}

void HTTPRequest::setDefaultCache(std::shared_ptr<CacheDelegate> cache) {
    std::lock_guard lock(defaultCacheState().mutex);
    defaultCacheState().cache = std::move(cache);
}

void HTTPRequest::clearDefaultCacheSessionResponses() {
    if (auto cache = defaultCache()) cache->clearCachedResponsesForStoragePolicy(kCacheStorageSession);
}

HTTPRequestPtr HTTPRequest::requestWithURL(std::optional<foundation::URL> url, std::shared_ptr<CacheDelegate> cache,
                                           int policy) {
    auto request = requestWithURL(std::move(url));
    request->setDownloadCache(std::move(cache));
    request->setCachePolicy(cachePolicyFromNumber(policy));
    return request;
}

CachePolicy HTTPRequest::cachePolicyFromNumber(int policy) {
    switch (policy) {
    case kCachePolicyIgnore:
    case kCachePolicyRevalidate:
    case kCachePolicyPreferStored:
    case kCachePolicyStoredOnFailure: return static_cast<CachePolicy>(policy);
    default: return kCachePolicyDefault;
    }
}

std::shared_ptr<CacheDelegate> HTTPRequest::downloadCache() const {
    std::lock_guard lock(cancelledLock_);
    return downloadCache_;
}

void HTTPRequest::setDownloadCache(std::shared_ptr<CacheDelegate> cache) {
    std::lock_guard lock(cancelledLock_);
    downloadCache_ = std::move(cache);
}

bool HTTPRequest::consultDownloadCache() {
    if (!downloadCache_) return false;
    if (cachePolicy_ == kCachePolicyDefault) cachePolicy_ = downloadCache_->defaultCachePolicy();
    // Conditional headers belong to the URL they were stored for; after a redirect that kept the
    // headers they must not ask about another resource.
    if (addedConditionalCacheHeaders_) {
        requestHeaders_.remove("If-None-Match");
        requestHeaders_.remove("If-Modified-Since");
        addedConditionalCacheHeaders_ = false;
    }
    if (cachePolicy_ == kCachePolicyPreferStored) return useDataFromCache();
    if (cachePolicy_ != kCachePolicyRevalidate) return false;
    auto stored = downloadCache_->cachedHeadersForRequest(*this);
    // Without a stored body a "not modified" answer could not be served.
    if (!stored || !downloadCache_->pathToCachedResponseDataForRequest(*this)) return false;
    if (const std::string* etag = headerValue(*stored, "Etag")) {
        addRequestHeader("If-None-Match", *etag);
        addedConditionalCacheHeaders_ = true;
    }
    if (const std::string* modified = headerValue(*stored, "Last-Modified")) {
        addRequestHeader("If-Modified-Since", *modified);
        addedConditionalCacheHeaders_ = true;
    }
    return false;
}

void HTTPRequest::offerResponseToDownloadCache() {
    if (!downloadCache_ || error_) return;
    downloadCache_->storeResponseForRequest(*this, secondsToCache_);
}

bool HTTPRequest::useDataFromCache() {
    auto cache = downloadCache_;
    if (!cache) return false;
    auto headers = cache->cachedHeadersForRequest(*this);
    auto path = cache->pathToCachedResponseDataForRequest(*this);
    if (!headers || !path) return false;
    if (cachePolicy_ == kCachePolicyRevalidate && !cache->isCachedDataCurrentForRequest(*this)) {
        cache->removeCachedDataForRequest(*this);
        return false;
    }

    HTTPRequest* target = mainRequest_ ? mainRequest_ : this;
    if (!target->downloadDestinationPath_.empty()) {
        // The caller's file gets the stored body; the cache's own copy stays the cache's.
        if (!copyFileReplacing(*path, target->downloadDestinationPath_)) return false;
    } else {
        auto body = foundation::FileManager::defaultManager().contentsAtPath(*path);
        if (!body) return false;
        target->rawResponseData_ = std::move(*body);
    }
    // A download to file that had begun is abandoned.
    if (fileDownloadOutputStream_) {
        std::fclose(fileDownloadOutputStream_);
        fileDownloadOutputStream_ = nullptr;
        if (!allowResumeForFileDownloads_ && !temporaryFileDownloadPath_.empty()) {
            std::error_code ignored;
            std::filesystem::remove(temporaryFileDownloadPath_, ignored);
            temporaryFileDownloadPath_.clear();
        }
    }

    didUseCachedResponse_ = true;
    target->didUseCachedResponse_ = true;
    target->responseHeaders_ = *headers;
    // Only successful responses are stored, so the answer is the stored 200 whatever the
    // server said last (304, or nothing at all).
    target->responseStatusCode_ = 200;
    target->lockedWrite(target->responseStatusMessage_, "HTTP/1.1 200 OK");
    target->inflatedResponseData_.reset();
    unsigned long long length = 0;
    if (const std::string* value = headerValue(*headers, "Content-Length"))
        length = static_cast<unsigned long long>(std::max<long long>(foundation::parseInteger(*value), 0));
    target->contentLength_ = length;
    target->totalBytesRead_ = length;
    target->parseStringEncodingFromHeaders();
    if (target->url_) target->responseCookies_ = network::HTTPCookie::cookiesWithResponseHeaderFields(*headers, *target->url_);
    target->updateProgressIndicators();
    target->requestFinished();
    target->markAsFinished();
    if (target != this) markAsFinished();
    return true;
}

} // namespace quillan::net
