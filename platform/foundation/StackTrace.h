#pragma once
// The calling thread's stack, as return addresses and what the dynamic loader knows of them.
// Any thread.
//
// Names come from the loader's table of exported symbols: a function shows by name when its
// program or library exports it (the programs here link with their symbols exported), and
// functions with internal linkage (static, anonymous namespaces) show no name.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::foundation {

struct StackFrame {
    const void* address = nullptr;       // the return address
    std::string imagePath;               // the program or library holding it; "" when unknown
    std::string symbol;                  // the nearest exported symbol at or below it, demangled; "" when none
    const void* symbolAddress = nullptr; // where that symbol starts
};

// The calling thread's return addresses, innermost first. The first is in the function that
// called this one; `skip` leaves out that many more (a helper leaves out its own frame with 1).
// At most `limit` of them.
std::vector<const void*> callStackReturnAddresses(std::size_t skip = 0, std::size_t limit = 128);

// What the dynamic loader knows of one address.
StackFrame stackFrameForAddress(const void* address);

// callStackReturnAddresses, each described.
std::vector<StackFrame> callStack(std::size_t skip = 0, std::size_t limit = 128);

// A demangled function name cut at its last scope: "ns::Class::method(int) const" gives
// {"ns::Class", "method"}, "main" gives {"", "main"}. Scopes inside template arguments and
// parameter lists are not cut at.
struct QualifiedName {
    std::string scope;
    std::string name;
    bool operator==(const QualifiedName&) const = default;
};
QualifiedName splitQualifiedName(std::string_view demangled);

} // namespace quillan::foundation
