#pragma once
// The analytics SDK's caches in Library/Caches/Kestrel: keyed archives of objects, one file per
// prefix (KestrelFileCache), and on top of it the ad images received, at most 40, the least
// recently used leaving first (KestrelImageCache). The ad parser saves images on a report thread
// while banners look them up on the main thread, so every image-cache operation takes its lock.

#include "platform/foundation/Error.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Value.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillan::kestrel {

class KestrelFileCache {
public:
    // The shared cache, made once (later calls answer the first one).
    static std::shared_ptr<KestrelFileCache> createInstanceWithApiKey(const std::string& apiKey);
    static std::shared_ptr<KestrelFileCache> instance();

    explicit KestrelFileCache(std::string apiKey) : apiKey_(std::move(apiKey)) {}

    const std::string& apiKey() const { return apiKey_; }
    // Library/Caches/Kestrel, made when missing.
    std::string createDirectoryPath() const;
    // "<folder>/kestrelCache_<prefix>_<API key>.archive"
    std::string createFilePath(const std::string& prefix) const;
    // Archives the object to its file; the path, or nothing when it could not be written.
    std::optional<std::string> save(const std::shared_ptr<const foundation::Coding>& object,
                                    const std::string& prefix) const;
    // The object archived under the prefix; nothing when there is none or it cannot be read.
    std::shared_ptr<foundation::Coding> get(const std::string& prefix) const;
    bool remove(const std::string& prefix) const;
    // Deletes the whole folder.
    bool removeCache() const;

    static void resetForTesting();

private:
    // A path as debug lines show it: the API key reduced to its last four characters.
    std::string shown(const std::string& path) const;

    std::string apiKey_;
};

class KestrelImageCache : public foundation::Coding, public std::enable_shared_from_this<KestrelImageCache> {
public:
    static constexpr const char* kClassName = "KestrelImageCache";
    static constexpr int kMaxImageCached = 40;
    // The prefix under which the cache's own index is archived.
    static constexpr const char* kArchivePrefix = "imageCache";

    // The shared cache: the one archived in the file cache, else (after wiping the SDK's cache
    // folder, so no orphaned image stays) a new empty one.
    static std::shared_ptr<KestrelImageCache> createInstanceWithFileCache(std::shared_ptr<KestrelFileCache> fileCache);
    static std::shared_ptr<KestrelImageCache> recreateInstanceWithFileCache(std::shared_ptr<KestrelFileCache> fileCache);
    static std::shared_ptr<KestrelImageCache> instance();

    explicit KestrelImageCache(std::shared_ptr<KestrelFileCache> fileCache);
    static void registerArchiveClass();
    // The archive's form; nullptr when its index is not a table of image ids.
    static std::shared_ptr<KestrelImageCache> initWithCoder(foundation::KeyedUnarchiver& decoder);
    // A cache from the bytes of its archive file; nullptr (and the error) when unreadable.
    static std::shared_ptr<KestrelImageCache> cacheWithArchiveData(const foundation::Data& data,
                                                                   foundation::Error* error = nullptr);

    // Keeps the image record under its id, evicting the least recently used when full.
    void save(const std::shared_ptr<const foundation::Coding>& image, std::optional<std::int64_t> imageId);
    std::shared_ptr<foundation::Coding> get(std::optional<std::int64_t> imageId);
    bool remove(std::optional<std::int64_t> imageId);
    void setAsMostRecentlyUsed(std::int64_t imageId);
    std::vector<std::int64_t> storedIds() const;
    static std::string imageIdToFileName(std::int64_t imageId);

    std::shared_ptr<KestrelFileCache> fileCache() const;
    void setFileCache(std::shared_ptr<KestrelFileCache> fileCache);
    std::int64_t cacheUpdateTimestamp() const;
    void setCacheUpdateTimestamp(std::int64_t timestamp);
    int maxImageCached() const;
    // Least recently used first.
    std::vector<std::int64_t> lru() const;

    std::string classNameForCoder() const override { return kClassName; }
    void encodeWithCoder(foundation::KeyedArchiver& coder) const override;

    static void resetForTesting();

private:
    bool removeLocked(std::int64_t imageId);
    void touchLocked(std::int64_t imageId);

    mutable std::recursive_mutex mutex_;
    std::shared_ptr<KestrelFileCache> fileCache_;
    std::map<std::int64_t, std::string> index_;
    int maxImageCached_ = kMaxImageCached;
    std::vector<std::int64_t> lru_;
    std::int64_t cacheUpdateTimestamp_ = 0;
};

} // namespace quillan::kestrel
