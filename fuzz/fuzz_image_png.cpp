// Decodes arbitrary bytes as a PNG image: any input must end in a picture or an error.
#include "platform/ui/Image.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quillan::foundation::Error error;
    auto image = quillan::ui::Image::decodePNG(data, size, &error);
    if (image && image->pixelWidth() > 0 && image->pixelWidth() < 64 && image->pixelHeight() < 64) {
        auto png = image->pngRepresentation();
        (void)png;
    }
    return 0;
}
