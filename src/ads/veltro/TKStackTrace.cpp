/*
 * Turns return addresses into a readable stack trace in two steps: each address is resolved into a
 * descriptor of its image, class and symbol, and the descriptors are then laid out as one padded
 * line each. The parts of a C++ name that do not belong in the brackets are stripped between the
 * two. A caller can also run either step alone on its own arrays. Nothing is kept between calls.
 */
#include "src/ads/veltro/TKStackTrace.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/StackTrace.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace quillan::veltro {
namespace {

// "%-2u %-35s" and friends, on std::string.
std::string padRight(std::string text, std::size_t width) {
    // Text at or over the width stays whole, so a long image name pushes the rest of its line to
    // the right.
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string addressText(const void* address) {
    // The address zero-padded to ten characters, "0x" included.
    char buffer[32];
    // The 8 counts hex digits only: 0x1a2b prints as 0x00001a2b, while a longer address prints in
    // full.
    std::snprintf(buffer, sizeof buffer, "0x%08" PRIxPTR, reinterpret_cast<std::uintptr_t>(address));
    return buffer;
}

// "name[abi:cxx11]" shows as "name": the tag says nothing to a reader of the trace.
std::string withoutABITags(std::string symbol) {
    // Searches afresh after each erase, so repeated tags all go. A tag with no closing bracket
    // must end the loop, which would otherwise find the same spot forever.
    for (std::size_t at; (at = symbol.find("[abi:")) != std::string::npos;) {
        const std::size_t end = symbol.find(']', at);
        if (end == std::string::npos) break;
        symbol.erase(at, end - at + 1);
    }
    return symbol;
}

// A function template's name comes with its return type ("void ns::Class::run<T>"): the class
// is what follows the last blank outside angle brackets.
std::string withoutReturnType(const std::string& scope) {
    // For "void ns::Box<int, char>" the blank at 4 sets start to 5, and the blank after the comma
    // is skipped at depth 1, leaving "ns::Box<int, char>". With no outer blank the whole scope is
    // returned.
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < scope.size(); ++i) {
        if (scope[i] == '<') ++depth;
        else if (scope[i] == '>') --depth;
        else if (scope[i] == ' ' && depth == 0) start = i + 1;
    }
    return scope.substr(start);
}

} // namespace

std::size_t TKGetStackAddressDescriptorsForAddresses(const void* const* addresses,
                                                     TKStackAddressDescriptor* descriptors, std::size_t count) {
    if (!addresses || !descriptors || count == 0) return 0;
    for (std::size_t i = 0; i < count; ++i) {
        const foundation::StackFrame frame = foundation::stackFrameForAddress(addresses[i]);
        TKStackAddressDescriptor& descriptor = descriptors[i];
        // Clears whatever the caller's entry held before, since an address without a symbol skips
        // the class name below.
        descriptor = {};
        descriptor.address = addresses[i];
        descriptor.imageFile = frame.imagePath;
        if (frame.symbol.empty()) {
            descriptor.symbol = "???";
            continue;
        }
        const foundation::QualifiedName name = foundation::splitQualifiedName(withoutABITags(frame.symbol));
        descriptor.symbol = name.name;
        descriptor.className = withoutReturnType(name.scope);
    }
    return count;
}

std::string TKStackTraceFromAddressDescriptors(const TKStackAddressDescriptor* descriptors, std::size_t count) {
    std::string text;
    if (!descriptors) return text;
    for (std::size_t i = 0; i < count; ++i) {
        const TKStackAddressDescriptor& d = descriptors[i];
        const std::string image = d.imageFile.empty() ? "??" : foundation::lastPathComponent(d.imageFile);
        const std::string symbol = d.symbol.empty() ? "??" : d.symbol;
        if (i > 0) text += '\n';
        // The "#" stands outside the padded two characters, so frames 7 and 12 keep their columns
        // aligned.
        text += '#' + padRight(std::to_string(i), 2) + ' ' + padRight(image, 35) + ' ' + addressText(d.address) + ' ';
        if (!d.className.empty())
            text += std::string(d.isClassMethod ? "+" : "-") + '[' + d.className + ' ' + symbol + ']';
        else
            text += symbol + "()";
    }
    return text;
}

// Without noinline this function might have no frame of its own, and skipping one frame would then
// drop the caller's.
__attribute__((noinline)) std::string TKStackTrace() {
    // Leaves out this function's own frame.
    const std::vector<const void*> addresses = foundation::callStackReturnAddresses(1);
    if (addresses.empty()) return "";
    std::vector<TKStackAddressDescriptor> descriptors(addresses.size());
    const std::size_t filled =
        TKGetStackAddressDescriptorsForAddresses(addresses.data(), descriptors.data(), addresses.size());
    return TKStackTraceFromAddressDescriptors(descriptors.data(), filled);
}

} // namespace quillan::veltro
