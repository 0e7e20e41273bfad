// Reads arbitrary bytes as a SocialNet REST reply: the XML reader builds its values and the
// request maps them to a result or an error. A reply is exactly one of the two, a failure always
// names its domain, and the reader's values stay within the shapes it promises.
#include "src/social/socialnet/SNRequest.h"

#include <cstddef>
#include <cstdint>

using namespace quillan;

namespace {

// Only null, text, arrays and dictionaries come out of the reader.
void checkShape(const foundation::Value& value, int depth) {
    if (depth > 10000) __builtin_trap();
    if (value.isNull() || value.isString()) return;
    if (const auto* array = value.array()) {
        for (const auto& item : *array) checkShape(item, depth + 1);
        return;
    }
    if (const auto* dictionary = value.dictionary()) {
        for (const auto& [key, item] : *dictionary) checkShape(item, depth + 1);
        return;
    }
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    foundation::Data reply(data, data + size);
    foundation::Error error;
    auto result = social::SNRequest::parseXMLResponse(reply, "api.socialnet.example", &error);
    if (result) checkShape(*result, 0);
    else if (error.domain.empty()) __builtin_trap();
    return 0;
}
