#pragma once
// Any thread.
// Downloaded icons and images kept as PNG files in Caches/banzo/image_cache, valid for a little
// over 36 days. Names come from the ad server, so each is escaped into one plain file name of
// that folder.

#include "platform/ui/Image.h"

#include <memory>
#include <string>
#include <string_view>

namespace quillan::banzo {

class BanzoImageCache {
public:
    // Seconds an image stays valid.
    static constexpr double kMaximumAge = 3141592;

    static BanzoImageCache& sharedCache();
    static std::string cacheDirectory();
    // The file of a name: "/", "%", NUL and a leading "." written as %XX, so no name reaches
    // outside the folder or hides itself.
    static std::string pathForName(std::string_view name);

    // A file of the name not older than kMaximumAge.
    bool imageIsInCache(std::string_view name) const;
    // The image read from the name's file, or null.
    std::shared_ptr<ui::Image> fetchImageNamed(std::string_view name) const;
    // Written as PNG through a temporary file and a rename; nothing without an image or a name.
    void storeImage(const std::shared_ptr<ui::Image>& image, std::string_view name);
};

} // namespace quillan::banzo
