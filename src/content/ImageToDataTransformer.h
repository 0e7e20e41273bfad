#pragma once
// Value transformer for image-valued attributes: forward turns an image into data, reverse turns
// data back into an image. Until the platform image type is available the image travels as its
// encoded bytes, so both directions hand the bytes through unchanged; no entity of the content
// model holds such an attribute.

#include "platform/foundation/Value.h"

#include <string>

namespace quillan::content {

class ImageToDataTransformer {
public:
    static bool allowsReverseTransformation() { return true; }
    static std::string transformedValueClass() { return "NSData"; }

    // Image bytes → data; null for anything that is not data.
    foundation::Value transformedValue(const foundation::Value& image) const;
    // Data → image bytes; null for anything that is not data.
    foundation::Value reverseTransformedValue(const foundation::Value& data) const;
};

} // namespace quillan::content
