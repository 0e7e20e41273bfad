#pragma once
// The calling thread's stack as readable text, one line per frame: the frame number, the image
// the address lies in, the address, and the method ("-[Class method]") or function ("name()")
// that holds it. Any thread.
//
// A frame's method is the nearest named code at or below its address that the dynamic loader
// knows; a C++ member function shows its class in the brackets. The language keeps no mark of
// a static member in a symbol's name, so every member prints as an instance method ("-").

#include <cstddef>
#include <string>

namespace quillan::veltro {

struct TKStackAddressDescriptor {
    const void* address = nullptr;
    std::string symbol;     // the method or function name; "" when none is known
    std::string className;  // "" for a plain function
    bool isClassMethod = false;
    std::string imageFile;  // the image's path; "" when unknown
};

// The trace of the calling thread, without this function's own frame; "" when the thread reports
// no return addresses.
std::string TKStackTrace();

// Describes `count` addresses into `descriptors`; the number filled (0 when an argument is
// missing).
std::size_t TKGetStackAddressDescriptorsForAddresses(const void* const* addresses,
                                                     TKStackAddressDescriptor* descriptors, std::size_t count);

// The lines of the descriptors, joined by "\n" (none after the last).
std::string TKStackTraceFromAddressDescriptors(const TKStackAddressDescriptor* descriptors, std::size_t count);

} // namespace quillan::veltro
