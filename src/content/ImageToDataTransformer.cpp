/*
 * Converts between images and bytes by handing both directions to ui::Image; only the forward one
 * tests for a null image first.
 */
#include "src/content/ImageToDataTransformer.h"

namespace quillan::content {

std::optional<foundation::Data> ImageToDataTransformer::transformedValue(const std::shared_ptr<ui::Image>& image) const {
    if (!image) return std::nullopt;
    return image->pngRepresentation();
}

std::shared_ptr<ui::Image> ImageToDataTransformer::reverseTransformedValue(const foundation::Data& data) const {
    return ui::Image::decode(data);
}

} // namespace quillan::content
