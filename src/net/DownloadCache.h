#pragma once
// DownloadCache: successful GET responses kept on disk, header dictionary and body side by side,
// so a request can be answered from disk, revalidated with a conditional GET, or fall back to
// the stored copy when the network fails. Entries live for the session (cleared whenever the
// store's folder is set) or permanently.
//
// Layout under storagePath: "SessionStore" and "PermanentStore", each holding per entry
// "<key>.cachedheaders" (the response headers as a property list, plus "X-HTTPRequest-Fetch-date")
// and "<key>.cacheddata" (the body, inflated). The key is the MD5 of the URL's absolute string
// as 32 upper-case hex digits. Lookups try the session store first.
//
// One recursive lock serialises every operation; folder conflicts and failures to create, list
// or clear folders throw foundation::Exception with the names below.

#include "src/net/HTTPRequest.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillan::net {

inline constexpr const char* kCacheSessionStoreFolder = "SessionStore";
inline constexpr const char* kCachePermanentStoreFolder = "PermanentStore";
inline constexpr const char* kCachedHeadersExtension = "cachedheaders";
inline constexpr const char* kCachedDataExtension = "cacheddata";
inline constexpr const char* kCacheFetchDateHeader = "X-HTTPRequest-Fetch-date";
inline constexpr const char* kSharedCacheFolderName = "HTTPRequestCache";

inline constexpr const char* kFileExistsAtCachePathException = "FileExistsAtCachePath";
inline constexpr const char* kFailedToCreateCacheDirectoryException = "FailedToCreateCacheDirectory";
inline constexpr const char* kFailedToTraverseCacheDirectoryException = "FailedToTraverseCacheDirectory";
inline constexpr const char* kFailedToRemoveCacheFileException = "FailedToRemoveCacheFile";

class DownloadCache : public CacheDelegate {
public:
    // Writes dates as "EEE, dd MMM yyyy HH:mm:ss 'GMT'" (en_US_POSIX, GMT). Formatters are not
    // shared across threads: each thread has its own.
    class RFC1123DateFormatter {
    public:
        RFC1123DateFormatter();
        ~RFC1123DateFormatter();
        std::string stringFromDate(foundation::Date date) const;

    private:
        struct Impl;
        std::unique_ptr<Impl> impl_;
    };

    // No storage path until one is set; defaultCachePolicy 2; respects Cache-Control.
    DownloadCache();

    // The cache under the sandbox's temporary folder + "HTTPRequestCache", a folder only this
    // user may enter (0700). Created on first use; the same object afterwards.
    static std::shared_ptr<DownloadCache> sharedCache();

    // "" while none is set.
    std::string storagePath() const;
    // Clears the old folder's session store, makes the folder and its two stores (0700 where
    // they are made here), then clears the new session store. Throws FileExistsAtCachePath or
    // FailedToCreateCacheDirectory.
    void setStoragePath(const std::string& path);

    CachePolicy defaultCachePolicy() const override;
    // 0 stores 2.
    void setDefaultCachePolicy(int policy);
    bool shouldRespectCacheControlHeaders() const { return shouldRespectCacheControlHeaders_.load(); }
    void setShouldRespectCacheControlHeaders(bool v) { shouldRespectCacheControlHeaders_.store(v); }
    std::recursive_mutex& accessLock() const { return accessLock_; }

    void storeResponseForRequest(const HTTPRequest& request, double maxAge) override;
    std::optional<foundation::Dictionary> cachedHeadersForRequest(const HTTPRequest& request) override;
    std::optional<foundation::Data> cachedResponseDataForRequest(const HTTPRequest& request) override;
    std::optional<std::string> pathToCachedResponseDataForRequest(const HTTPRequest& request) override;
    // Removes every file of the request's entry from both stores.
    void removeCachedDataForRequest(const HTTPRequest& request) override;
    bool isCachedDataCurrentForRequest(const HTTPRequest& request) override;
    // 1 clears the permanent store, anything else the session store. Throws
    // FailedToTraverseCacheDirectory or FailedToRemoveCacheFile.
    void clearCachedResponsesForStoragePolicy(int storagePolicy) override;

    // No when the response's Cache-Control is exactly "no-cache" or "no-store", or its Pragma
    // exactly "no-cache" (any case).
    static bool serverAllowsResponseCachingForRequest(const HTTPRequest& request);
    // "" for a request without a URL.
    static std::string keyForRequest(const HTTPRequest& request);
    static const RFC1123DateFormatter& rfc1123DateFormatter();

private:
    // The file of that extension for the request in one store ("" without a path or key).
    std::string pathInStore(const char* folder, const HTTPRequest& request, const char* extension) const;

    mutable std::recursive_mutex accessLock_;
    std::string storagePath_;
    CachePolicy defaultCachePolicy_ = kCachePolicyRevalidate;
    std::atomic<bool> shouldRespectCacheControlHeaders_{true};
};

namespace detail {
// Copies a file over `to` through a temporary file beside it, so `to` is never seen half
// written. False (and `to` untouched) on failure.
bool copyFileReplacing(const std::string& from, const std::string& to);
} // namespace detail

} // namespace quillan::net
