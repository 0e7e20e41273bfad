// Old-style property-list text: any bytes give a value or an error, never a crash; what it reads
// writes back as text that reads to the same value (unless the text, tighter than what was read,
// would decode past its allowance, which the writer says).
#include "platform/foundation/PropertyList.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quillan::foundation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Error error;
    auto value = PropertyList::readOldStyle(std::string_view(reinterpret_cast<const char*>(data), size), &error);
    if (!value) {
        if (error.code != kPropertyListReadCorruptError) std::abort();
        return 0;
    }
    auto text = PropertyList::writeOldStyle(*value, &error);
    if (!text) {
        if (error.localizedDescription().find("so it would not read back") == std::string::npos) std::abort();
        return 0;
    }
    auto again = PropertyList::readOldStyle(*text);
    if (!again || !(*again == *value)) std::abort();
    return 0;
}
