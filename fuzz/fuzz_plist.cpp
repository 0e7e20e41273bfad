// Property-list reader: any bytes give a value or an error, never a crash. What it reads writes
// back (text holding NUL is the one thing the writer refuses) and reads again.
#include "platform/foundation/PropertyList.h"

#include <cstdint>
#include <cstdlib>

using namespace quillan::foundation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Data bytes(data, data + size);
    Error error;
    auto value = PropertyList::read(bytes, &error);
    if (!value) {
        if (error.code != kPropertyListReadCorruptError) std::abort();
        return 0;
    }
    auto binary = PropertyList::write(*value, PropertyListFormat::Binary, &error);
    if (!binary) {
        if (error.code != kPropertyListWriteInvalidError) std::abort();
        return 0;
    }
    if (!PropertyList::read(*binary)) std::abort();
    PropertyList::write(*value, PropertyListFormat::XML);
    return 0;
}
