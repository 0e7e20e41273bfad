#pragma once
// Value transformer for image-valued attributes: forward turns an image into its PNG data,
// reverse turns data back into an image. No entity of the content model holds such an
// attribute; it is here for the model's use.

#include "platform/foundation/Value.h"
#include "platform/ui/Image.h"

#include <memory>
#include <optional>
#include <string>

namespace quillan::content {

class ImageToDataTransformer {
public:
    static bool allowsReverseTransformation() { return true; }
    static std::string transformedValueClass() { return "NSData"; }

    // PNG data of the image; nullopt for no image or one that cannot be encoded.
    std::optional<foundation::Data> transformedValue(const std::shared_ptr<ui::Image>& image) const;
    // The image decoded from the data; nullptr for bytes that are not an image.
    std::shared_ptr<ui::Image> reverseTransformedValue(const foundation::Data& data) const;
};

} // namespace quillan::content
