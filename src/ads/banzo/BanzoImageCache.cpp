/*
 * Keeps images by name on disk with no index in memory: the age check, the read and the write each
 * go through pathForName(), so a file and its modification date are the whole state. Ask
 * imageIsInCache() before fetchImageNamed(), which reads a file of whatever age.
 */
#include "src/ads/banzo/BanzoImageCache.h"

#include "platform/foundation/FileManager.h"

namespace quillan::banzo {

BanzoImageCache& BanzoImageCache::sharedCache() {
    static BanzoImageCache* shared = [] {
        // The initializer runs once even when threads race here, and the object is not deleted, so
        // it stays usable during exit.
        foundation::FileManager::defaultManager().createDirectoryAtPath(cacheDirectory(), true);
        return new BanzoImageCache();
    }();
    return *shared;
}

std::string BanzoImageCache::cacheDirectory() {
    return foundation::stringByAppendingPathComponent(foundation::cachesDirectory(), "banzo/image_cache");
}

std::string BanzoImageCache::pathForName(std::string_view name) {
    static const char* hex = "0123456789ABCDEF";
    std::string file;
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // "../a" becomes "%2E.%2Fa". Escaping "%" itself keeps a name that already holds "%2F"
        // apart from one with a slash.
        if (c == '/' || c == '%' || c == '\0' || (i == 0 && c == '.')) {
            file += '%';
            file += hex[c >> 4];
            file += hex[c & 15];
        } else {
            file += static_cast<char>(c);
        }
    }
    return foundation::stringByAppendingPathComponent(cacheDirectory(), file);
}

bool BanzoImageCache::imageIsInCache(std::string_view name) const {
    if (name.empty()) return false;
    auto modified = foundation::FileManager::defaultManager().modificationDateOfItemAtPath(pathForName(name));
    if (!modified) return false;
    // A modification date in the future gives a negative age, which passes.
    return foundation::Date::now().timeIntervalSince(*modified) <= kMaximumAge;
}

std::shared_ptr<ui::Image> BanzoImageCache::fetchImageNamed(std::string_view name) const {
    if (name.empty()) return nullptr;
    return ui::Image::imageWithContentsOfFile(pathForName(name));
}

void BanzoImageCache::storeImage(const std::shared_ptr<ui::Image>& image, std::string_view name) {
    if (!image || name.empty()) return;
    auto png = image->pngRepresentation();
    if (!png) return;
    auto& files = foundation::FileManager::defaultManager();
    files.createDirectoryAtPath(cacheDirectory(), true);
    files.writeAtomically(pathForName(name), *png);
}

} // namespace quillan::banzo
