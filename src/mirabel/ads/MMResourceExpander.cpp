/*
 * Looks up a built-in image's Base64 text by file name, decodes it on first use and keeps the
 * bytes. imageNamed goes through one shared expander, so what it decodes stays in memory for the
 * life of the process.
 */
#include "src/mirabel/ads/MMResourceExpander.h"

#include "platform/ui/Image.h"
#include "src/mirabel/ads/MMBase64.h"
#include "src/mirabel/ads/MMResourceStrings.h"

namespace quillan::mirabel {

MMResourceExpander::MMResourceExpander() {
    using namespace resources;
    // The suffix sits in different places on the two sides: the key "back_iPad.png" maps to the
    // constant back_png_iPad. Lookup is by exact key, so a misspelt one is simply an unknown file.
    resourceStrings_ = {
        {"back.png", back_png},
        {"back_iPad.png", back_png_iPad},
        {"back_disabled.png", back_disabled_png},
        {"back_disabled_iPad.png", back_disabled_png_iPad},
        {"forward.png", forward_png},
        {"forward_iPad.png", forward_png_iPad},
        {"forward_disabled.png", forward_disabled_png},
        {"forward_disabled_iPad.png", forward_disabled_png_iPad},
        {"close.png", close_png},
        {"close_iPad.png", close_png_iPad},
        {"toolbar_slice.png", toolbar_slice_png},
        {"toolbar_slice_iPad.png", toolbar_slice_png_iPad},
        {"closebtn.png", closebtn_png},
        {"AdsByMirabelOverlay.png", AdsByMirabelOverlay_png},
        {"More.png", More_png},
        {"Skip.png", Skip_png},
        {"bg_a.jpg", bg_a_jpg},
        {"bg_b.jpg", bg_b_jpg},
        {"bg_c.jpg", bg_c_jpg},
        {"ml_logo_a.png", ml_logo_a_png},
        {"ml_logo_b.png", ml_logo_b_png},
    };
}

std::optional<foundation::Data> MMResourceExpander::dataForKey(const std::string& fileName) {
    if (auto found = resourceData_.find(fileName); found != resourceData_.end()) return found->second;
    auto text = resourceStrings_.find(fileName);
    if (text == resourceStrings_.end()) return std::nullopt;
    ++decodeCount_;
    auto bytes = MMBase64::dataWithBase64EncodedString(std::string_view(text->second));
    // Only a success is kept. Text that does not decode is tried again, and counted again, on the
    // next request.
    if (bytes) resourceData_[fileName] = *bytes;
    return bytes;
}

std::shared_ptr<ui::Image> MMResourceExpander::imageNamed(const std::string& fileName) {
    static MMResourceExpander expander;
    auto bytes = expander.dataForKey(fileName);
    return bytes ? ui::Image::imageWithData(*bytes) : nullptr;
}

} // namespace quillan::mirabel
