// Decodes arbitrary bytes as Base64 text (standard and URL-safe) and checks that whatever
// decodes re-encodes and decodes back to the same bytes; stray and high bytes must be skipped,
// never read out of bounds. The ad SDK's strict decoder gets the same bytes: it answers none or
// bytes that round-trip, never partial bytes of a text it refuses.
#include "src/formats/Base64.h"
#include "src/mirabel/ads/MMBase64.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quillan::formats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    quillan::foundation::Data out(EstimateBas64DecodedDataSize(size));
    std::size_t length = out.size();
    if (!Base64DecodeData(bytes, size, out.data(), &length) || length > out.size()) std::abort();
    out.resize(length);
    Base64Additions::decodeWebSafeBase64ForString(text);
    auto decoded = Base64Additions::decodeBase64ForString(text);
    if (Base64Additions::decodeBase64ForString(Base64Additions::encodeWrappedBase64ForData(decoded)) != decoded)
        std::abort();
    if (Base64Additions::decodeWebSafeBase64ForString(Base64Additions::encodeWebSafeBase64ForData(decoded)) != decoded)
        std::abort();
    if (auto strict = quillan::mirabel::MMBase64::dataWithBase64EncodedString(text)) {
        std::string again = quillan::mirabel::MMBase64::base64Encoding(*strict);
        if (again.size() != (strict->size() + 2) / 3 * 4) std::abort();
        if (quillan::mirabel::MMBase64::dataWithBase64EncodedString(std::string_view(again)) != strict) std::abort();
        // Whatever the strict decoder accepts, the lenient one reads the same way when it holds
        // no padding (the lenient one stops at the first "=").
        if (text.find('=') == std::string_view::npos && decoded != *strict) std::abort();
    }
    return 0;
}
