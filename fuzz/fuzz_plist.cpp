// Property-list reader: any bytes give a value or an error that says why, never a crash. What it
// reads writes back, or the writer says why not (text holding NUL, or a list that would decode
// past its allowance), and what the writers write, in either form, reads again.
#include "platform/foundation/PropertyList.h"

#include <cstdint>
#include <cstdlib>

using namespace quillan::foundation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Data bytes(data, data + size);
    Error error;
    auto value = PropertyList::read(bytes, &error);
    if (!value) {
        if (error.code != kPropertyListReadCorruptError || PropertyList::reasonOf(error).empty()) std::abort();
        return 0;
    }
    auto binary = PropertyList::write(*value, PropertyListFormat::Binary, &error);
    if (!binary) {
        if (error.code != kPropertyListWriteInvalidError) std::abort();
        return 0;
    }
    if (!PropertyList::read(*binary)) std::abort();
    if (auto xml = PropertyList::write(*value, PropertyListFormat::XML); xml && !PropertyList::read(*xml)) std::abort();
    return 0;
}
