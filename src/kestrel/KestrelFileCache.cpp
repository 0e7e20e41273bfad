/*
 * Stores archivable objects as files named by prefix and API key, and builds on that an image
 * store that evicts by order of use. The image cache keeps two structures in step under one lock:
 * a map from image id to file prefix, and a list of ids from oldest to newest use. Saving writes
 * the file first, then evicts, then updates both structures; a look-up moves the id to the newest
 * end. Index and order are themselves archived through the file cache, and creating the shared
 * image cache restores them from there.
 */
#include "src/kestrel/KestrelFileCache.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Text.h"
#include "src/kestrel/KestrelSession.h"
#include "src/kestrel/KestrelUtil.h"

#include <algorithm>
#include <charconv>

namespace quillan::kestrel {

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::FileManager;
using foundation::Value;

namespace {

// A static inside a function is built on first use and only once even with several threads, so the
// lock is ready whatever the order in which other globals start.
std::mutex& fileCacheClassLock() {
    static std::mutex m;
    return m;
}
std::shared_ptr<KestrelFileCache>& sharedFileCache() {
    static std::shared_ptr<KestrelFileCache> instance;
    return instance;
}

// createInstanceWithFileCache holds this lock while it reads the archive from disk. The mutex is
// not recursive, so nothing run during that read may ask for the shared image cache.
std::mutex& imageCacheClassLock() {
    static std::mutex m;
    return m;
}
std::shared_ptr<KestrelImageCache>& sharedImageCache() {
    static std::shared_ptr<KestrelImageCache> instance;
    return instance;
}

std::string describe(const foundation::Coding& object) { return "<" + object.classNameForCoder() + ">"; }

// An image id written as an index key: optional '-' and decimal digits, nothing else.
std::optional<std::int64_t> idFromKey(std::string_view key) {
    // from_chars takes no leading space or plus sign and reports overflow. "-12" gives -12; "12a"
    // stops before the end and gives nothing, as does a number too large for 64 bits.
    std::int64_t id = 0;
    auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
    if (error != std::errc() || end != key.data() + key.size() || key.empty()) return std::nullopt;
    return id;
}

} // namespace

// ---- KestrelFileCache ----

std::shared_ptr<KestrelFileCache> KestrelFileCache::createInstanceWithApiKey(const std::string& apiKey) {
    std::lock_guard lock(fileCacheClassLock());
    // Test and creation share one lock, so two threads cannot make two caches. A different API key
    // passed later is ignored.
    if (!sharedFileCache()) sharedFileCache() = std::make_shared<KestrelFileCache>(apiKey);
    return sharedFileCache();
}

std::shared_ptr<KestrelFileCache> KestrelFileCache::instance() {
    std::lock_guard lock(fileCacheClassLock());
    return sharedFileCache();
}

void KestrelFileCache::resetForTesting() {
    std::lock_guard lock(fileCacheClassLock());
    sharedFileCache().reset();
}

std::string KestrelFileCache::createDirectoryPath() const {
    std::string folder = foundation::stringByAppendingPathComponent(foundation::cachesDirectory(), "Kestrel");
    // Runs each time a path is built, so the folder comes back by itself after removeCache has
    // deleted it.
    FileManager::defaultManager().createDirectoryAtPath(folder, true);
    return folder;
}

std::string KestrelFileCache::createFilePath(const std::string& prefix) const {
    // With prefix "kestrelImage7" and key "K" the file is kestrelCache_kestrelImage7_K.archive.
    // Changing this pattern leaves files already on disk unfound.
    return foundation::stringByAppendingPathComponent(createDirectoryPath(),
                                                      "kestrelCache_" + prefix + "_" + apiKey_ + ".archive");
}

std::string KestrelFileCache::shown(const std::string& path) const {
    // With an empty key there is nothing to mask, and an empty search text is never handed to the
    // replacement.
    if (apiKey_.empty()) return path;
    return foundation::replacingOccurrences(path, apiKey_, KestrelUtil::maskedKey(apiKey_));
}

std::optional<std::string> KestrelFileCache::save(const std::shared_ptr<const foundation::Coding>& object,
                                                  const std::string& prefix) const {
    if (!object) return std::nullopt;
    std::string path = createFilePath(prefix);
    if (!foundation::KeyedArchiver::archiveRootObject(object, path)) {
        KESTREL_DEBUG("Kestrel: object[%s] cannot be saved to disk", describe(*object).c_str());
        return std::nullopt;
    }
    KESTREL_DEBUG("Kestrel: object[%s] saved to disk at path[%s]", describe(*object).c_str(), shown(path).c_str());
    return path;
}

std::shared_ptr<foundation::Coding> KestrelFileCache::get(const std::string& prefix) const {
    // The unarchiver makes objects by class name, so the classes must be registered before
    // anything is decoded.
    KestrelSession::registerArchiveClasses();
    KestrelImageCache::registerArchiveClass();
    std::string path = createFilePath(prefix);
    auto& files = FileManager::defaultManager();
    // No file is an ordinary miss, such as the image index on a first run, and is answered without
    // trying to decode.
    if (!files.fileExistsAtPath(path)) return nullptr;
    auto object = foundation::KeyedUnarchiver::unarchiveCodingObjectWithFile(path);
    if (object) KESTREL_DEBUG("Kestrel: object[%s] retrieved from disk at path[%s]", describe(*object).c_str(), shown(path).c_str());
    return object;
}

bool KestrelFileCache::remove(const std::string& prefix) const {
    std::string path = createFilePath(prefix);
    bool removed = FileManager::defaultManager().removeItemAtPath(path);
    KESTREL_DEBUG("Kestrel: object at path[%s] removed from disk successful[%d]", shown(path).c_str(), removed ? 1 : 0);
    return removed;
}

bool KestrelFileCache::removeCache() const {
    // The folder is shared by all API keys, so files saved under another key go too.
    std::string folder = createDirectoryPath();
    bool removed = FileManager::defaultManager().removeItemAtPath(folder);
    KESTREL_DEBUG("Kestrel: object at path[%s] removed from disk successful[%d]", folder.c_str(), removed ? 1 : 0);
    return removed;
}

// ---- KestrelImageCache ----

KestrelImageCache::KestrelImageCache(std::shared_ptr<KestrelFileCache> fileCache) : fileCache_(std::move(fileCache)) {
    lru_.reserve(kMaxImageCached);
}

std::shared_ptr<KestrelImageCache> KestrelImageCache::createInstanceWithFileCache(std::shared_ptr<KestrelFileCache> fileCache) {
    std::lock_guard lock(imageCacheClassLock());
    auto& shared = sharedImageCache();
    // Once a shared cache exists it is returned as it is, and the file cache passed in is not
    // used.
    if (shared) return shared;
    // An archive that decodes to some other class fails the cast and is treated like a missing
    // one.
    auto restored = fileCache ? std::dynamic_pointer_cast<KestrelImageCache>(fileCache->get(kArchivePrefix)) : nullptr;
    if (restored) {
        // The archive does not contain the file cache, so a restored cache has none until this
        // line. Without it every save would be dropped and every look-up would miss.
        restored->setFileCache(fileCache);
        shared = restored;
    } else {
        // Without its index no image file can be found again: start from an empty folder.
        if (fileCache) fileCache->removeCache();
        shared = std::make_shared<KestrelImageCache>(fileCache);
    }
    return shared;
}

std::shared_ptr<KestrelImageCache> KestrelImageCache::recreateInstanceWithFileCache(std::shared_ptr<KestrelFileCache> fileCache) {
    KESTREL_DEBUG("Kestrel: recreate KestrelImageCache");
    {
        // The lock is let go before createInstanceWithFileCache takes it again; holding on to it
        // would deadlock. If another thread creates the shared cache in between, that one is
        // returned. Holders of the old cache keep their own pointer to it.
        std::lock_guard lock(imageCacheClassLock());
        sharedImageCache().reset();
    }
    return createInstanceWithFileCache(std::move(fileCache));
}

std::shared_ptr<KestrelImageCache> KestrelImageCache::instance() {
    std::lock_guard lock(imageCacheClassLock());
    return sharedImageCache();
}

void KestrelImageCache::resetForTesting() {
    std::lock_guard lock(imageCacheClassLock());
    sharedImageCache().reset();
}

void KestrelImageCache::registerArchiveClass() {
    static std::once_flag once;
    std::call_once(once, [] {
        foundation::KeyedUnarchiver::registerClass(
            kClassName, [](foundation::KeyedUnarchiver& d) -> std::shared_ptr<foundation::Coding> { return initWithCoder(d); });
    });
}

std::shared_ptr<KestrelImageCache> KestrelImageCache::cacheWithArchiveData(const Data& data, foundation::Error* error) {
    KestrelSession::registerArchiveClasses();
    registerArchiveClass();
    auto object = foundation::KeyedUnarchiver::unarchiveCodingObjectWithData(data, error);
    auto cache = std::dynamic_pointer_cast<KestrelImageCache>(object);
    // Only an archive that decoded to the wrong class gets this error. When nothing decoded at
    // all, whatever the unarchiver put in the error stays.
    if (!cache && object && error)
        *error = foundation::Error::withDescription(foundation::kCocoaErrorDomain, foundation::kCoderReadCorruptError,
                                                    "The archive does not hold an image cache.");
    return cache;
}

std::shared_ptr<KestrelImageCache> KestrelImageCache::initWithCoder(foundation::KeyedUnarchiver& decoder) {
    // Made without a file cache; whoever restores the cache must set one before using it.
    auto cache = std::make_shared<KestrelImageCache>(nullptr);
    Value index = decoder.decodeObjectForKey("index");
    if (!index.isNull() && !index.isDictionary()) return nullptr;
    if (const Dictionary* table = index.dictionary()) {
        for (const auto& [key, prefix] : *table) {
            auto id = idFromKey(key);
            // One key that is not an id rejects the whole archive. For the shared cache that means
            // the folder is wiped and an empty cache takes its place.
            if (!id) return nullptr;
            // The file name follows from the id; a stored name is not trusted to point elsewhere.
            cache->index_[*id] = imageIdToFileName(*id);
        }
    }
    Value lru = decoder.decodeObjectForKey("lru");
    if (!lru.isNull() && !lru.isArray()) return nullptr;
    if (const Array* order = lru.array()) {
        for (const auto& entry : *order) {
            auto id = archivedInteger(entry);
            // Ids without an index entry are passed over, and a repeated id keeps its first
            // position, so the order holds each id once.
            if (!id || !cache->index_.count(*id)) continue;
            if (std::find(cache->lru_.begin(), cache->lru_.end(), *id) == cache->lru_.end()) cache->lru_.push_back(*id);
        }
    }
    // Every indexed id has a place in the order; ids the order forgot count as the oldest.
    std::vector<std::int64_t> forgotten;
    for (const auto& [id, prefix] : cache->index_)
        if (std::find(cache->lru_.begin(), cache->lru_.end(), id) == cache->lru_.end()) forgotten.push_back(id);
    // With index ids 1, 2, 3 and a stored order of 3, 1, the forgotten id is 2 and the order
    // becomes 2, 3, 1, so 2 is evicted first.
    cache->lru_.insert(cache->lru_.begin(), forgotten.begin(), forgotten.end());
    auto maximum = archivedInteger(decoder.decodeObjectForKey("maxImageCached"));
    // A missing limit, or one outside 1 to 40, leaves the default of 40 in place.
    if (maximum && *maximum > 0 && *maximum <= kMaxImageCached) cache->maxImageCached_ = static_cast<int>(*maximum);
    cache->cacheUpdateTimestamp_ = archivedInteger(decoder.decodeObjectForKey("cacheUpdateTimestamp")).value_or(0);
    return cache;
}

void KestrelImageCache::encodeWithCoder(foundation::KeyedArchiver& coder) const {
    KESTREL_DEBUG("Kestrel: Encode KestrelImageCache");
    // Held for the whole encoding, so the archived index and order describe the same moment.
    std::lock_guard lock(mutex_);
    Dictionary index;
    for (const auto& [id, prefix] : index_) index.set(std::to_string(id), Value(prefix));
    coder.encodeObject(Value(std::move(index)), "index");
    coder.encodeInteger(maxImageCached_, "maxImageCached");
    Array order;
    // Written oldest first, the order initWithCoder and eviction both rely on.
    for (std::int64_t id : lru_) order.emplace_back(static_cast<long long>(id));
    coder.encodeObject(Value(std::move(order)), "lru");
    coder.encodeInteger(cacheUpdateTimestamp_, "cacheUpdateTimestamp");
}

std::string KestrelImageCache::imageIdToFileName(std::int64_t imageId) { return "kestrelImage" + std::to_string(imageId); }

void KestrelImageCache::touchLocked(std::int64_t imageId) {
    // Removes the id from its old place before appending it, so it never appears twice: 4, 7, 9
    // with 7 touched becomes 4, 9, 7. The caller must hold the lock.
    lru_.erase(std::remove(lru_.begin(), lru_.end(), imageId), lru_.end());
    lru_.push_back(imageId);
}

void KestrelImageCache::setAsMostRecentlyUsed(std::int64_t imageId) {
    KESTREL_DEBUG("Kestrel: Image cache setting imageId[%lld] as most recently used", static_cast<long long>(imageId));
    std::lock_guard lock(mutex_);
    // Only a stored id has a place in the order: an unknown one would stand first in line for
    // eviction while nothing of it can be removed, and the cache would grow past its limit.
    if (index_.count(imageId)) touchLocked(imageId);
}

void KestrelImageCache::save(const std::shared_ptr<const foundation::Coding>& image, std::optional<std::int64_t> imageId) {
    KESTREL_DEBUG("Kestrel: Image cache saving imageId[%s]", imageId ? std::to_string(*imageId).c_str() : "(null)");
    if (!image || !imageId) return;
    std::lock_guard lock(mutex_);
    // Saving again under a stored id overwrites its file and takes no extra room, so it must not
    // evict another image.
    bool isNew = !index_.count(*imageId);
    std::string prefix = imageIdToFileName(*imageId);
    // Written first, so a save that fails leaves the cache as it was (nothing evicted for it).
    if (!fileCache_ || !fileCache_->save(image, prefix)) return;
    // With 40 images stored, a new one first pushes out the front of the order and the count stays
    // at 40.
    if (isNew && index_.size() >= static_cast<std::size_t>(maxImageCached_) && !lru_.empty()) {
        std::int64_t oldest = lru_.front();
        KESTREL_DEBUG("Kestrel: Image cache full, remove oldest entry[%lld]", static_cast<long long>(oldest));
        removeLocked(oldest);
    }
    index_[*imageId] = prefix;
    touchLocked(*imageId);
}

std::shared_ptr<foundation::Coding> KestrelImageCache::get(std::optional<std::int64_t> imageId) {
    KESTREL_DEBUG("Kestrel: Image cache retrieving imageId[%s]", imageId ? std::to_string(*imageId).c_str() : "(null)");
    if (!imageId) return nullptr;
    std::lock_guard lock(mutex_);
    auto it = index_.find(*imageId);
    if (it == index_.end()) return nullptr;
    // Touching changes only the order, not the index, so the iterator is still valid on the next
    // line.
    touchLocked(*imageId);
    auto image = fileCache_ ? fileCache_->get(it->second) : nullptr;
    // A file that is gone or unreadable makes the cache forget the id, so later look-ups miss
    // without going to disk. Having no file cache set has the same effect.
    if (!image) {
        index_.erase(*imageId);
        lru_.erase(std::remove(lru_.begin(), lru_.end(), *imageId), lru_.end());
    }
    return image;
}

bool KestrelImageCache::remove(std::optional<std::int64_t> imageId) {
    KESTREL_DEBUG("Kestrel: Image cache removing imageId[%s]", imageId ? std::to_string(*imageId).c_str() : "(null)");
    if (!imageId) return false;
    std::lock_guard lock(mutex_);
    return removeLocked(*imageId);
}

bool KestrelImageCache::removeLocked(std::int64_t imageId) {
    auto it = index_.find(imageId);
    // The caller must hold the lock. An unknown id and a cache without a file cache both answer
    // false and change nothing.
    if (it == index_.end() || !fileCache_) return false;
    bool removed = fileCache_->remove(it->second);
    // A file already gone counts as removed: else its entry could never be evicted and every
    // later image would add to the cache beyond its limit.
    if (!removed && !FileManager::defaultManager().fileExistsAtPath(fileCache_->createFilePath(it->second))) removed = true;
    if (removed) {
        index_.erase(it);
        lru_.erase(std::remove(lru_.begin(), lru_.end(), imageId), lru_.end());
    }
    return removed;
}

std::vector<std::int64_t> KestrelImageCache::storedIds() const {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> ids;
    ids.reserve(index_.size());
    // Ids come out in ascending order, as the map keeps them; lru() gives the order of use.
    for (const auto& [id, prefix] : index_) ids.push_back(id);
    return ids;
}

std::shared_ptr<KestrelFileCache> KestrelImageCache::fileCache() const {
    std::lock_guard lock(mutex_);
    return fileCache_;
}
void KestrelImageCache::setFileCache(std::shared_ptr<KestrelFileCache> fileCache) {
    std::lock_guard lock(mutex_);
    fileCache_ = std::move(fileCache);
}
std::int64_t KestrelImageCache::cacheUpdateTimestamp() const {
    std::lock_guard lock(mutex_);
    return cacheUpdateTimestamp_;
}
void KestrelImageCache::setCacheUpdateTimestamp(std::int64_t timestamp) {
    std::lock_guard lock(mutex_);
    cacheUpdateTimestamp_ = timestamp;
}
int KestrelImageCache::maxImageCached() const {
    std::lock_guard lock(mutex_);
    return maxImageCached_;
}
std::vector<std::int64_t> KestrelImageCache::lru() const {
    // Returns a copy, so the caller can walk it while other threads go on changing the order.
    std::lock_guard lock(mutex_);
    return lru_;
}

} // namespace quillan::kestrel
