#include "src/content/ImageToDataTransformer.h"

namespace quillan::content {

foundation::Value ImageToDataTransformer::transformedValue(const foundation::Value& image) const {
    return image.isData() ? image : foundation::Value();
}

foundation::Value ImageToDataTransformer::reverseTransformedValue(const foundation::Value& data) const {
    return data.isData() ? data : foundation::Value();
}

} // namespace quillan::content
