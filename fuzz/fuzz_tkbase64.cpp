// The strict Base64 decoders over any bytes: whatever decodes must encode back to text that
// decodes to the same bytes, and encoding any bytes must decode back to them.
#include "src/ads/veltro/TKBase64.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using quillan::veltro::TKBase64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto standard = TKBase64::decodeBytes(data, size);
    const auto webSafe = TKBase64::webSafeDecodeBytes(data, size);
    if (standard) {
        if (standard->empty()) std::abort();
        const auto again = TKBase64::decodeString(*TKBase64::stringByEncodingData(*standard));
        if (again != standard) std::abort();
    }
    if (webSafe) {
        const auto again = TKBase64::webSafeDecodeString(*TKBase64::stringByWebSafeEncodingData(*webSafe, false));
        if (again != webSafe) std::abort();
    }
    if (size > 0) {
        const auto padded = TKBase64::encodeBytes(data, size);
        if (!padded || TKBase64::decodeData(*padded) != quillan::foundation::Data(data, data + size)) std::abort();
        const auto bare = TKBase64::webSafeEncodeBytes(data, size, false);
        if (!bare || TKBase64::webSafeDecodeData(*bare) != quillan::foundation::Data(data, data + size)) std::abort();
    }
    return 0;
}
