#include "platform/foundation/StackTrace.h"

#include "platform/foundation/Runtime.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <climits>

namespace quillan::foundation {

namespace {

// `caller` is the return address into the caller of the public function (its
// __builtin_return_address(0)): the addresses start there, whatever frames of its own the
// unwinder reports before it (a sanitizer's interceptor of backtrace adds one).
std::vector<const void*> returnAddresses(const void* caller, std::size_t skip, std::size_t limit) {
    if (limit == 0 || skip > INT_MAX / 4 || limit > INT_MAX / 4) return {};
    static constexpr std::size_t kOwnFramesAtMost = 8;
    std::vector<void*> buffer(kOwnFramesAtMost + skip + limit);
    const auto count = static_cast<std::size_t>(std::max(0, ::backtrace(buffer.data(), static_cast<int>(buffer.size()))));
    std::size_t first = 0;
    while (first < count && first < kOwnFramesAtMost && buffer[first] != caller) ++first;
    if (first == count || buffer[first] != caller) return {};
    std::vector<const void*> out;
    for (std::size_t i = first + skip; i < count && out.size() < limit; ++i) out.push_back(buffer[i]);
    return out;
}

} // namespace

// Not inlined, so that the address they return to is their caller's.
__attribute__((noinline)) std::vector<const void*> callStackReturnAddresses(std::size_t skip, std::size_t limit) {
    return returnAddresses(__builtin_return_address(0), skip, limit);
}

__attribute__((noinline)) std::vector<StackFrame> callStack(std::size_t skip, std::size_t limit) {
    std::vector<StackFrame> frames;
    for (const void* address : returnAddresses(__builtin_return_address(0), skip, limit))
        frames.push_back(stackFrameForAddress(address));
    return frames;
}

StackFrame stackFrameForAddress(const void* address) {
    StackFrame frame;
    frame.address = address;
    if (!address) return frame;
    // A return address follows its call; where the call was a function's last instruction it is
    // already the next function's first, so the byte before it is looked up.
    const void* lookup = static_cast<const char*>(address) - 1;
    Dl_info info{};
    if (!::dladdr(lookup, &info)) return frame;
    if (info.dli_fname) frame.imagePath = info.dli_fname;
    if (info.dli_sname) {
        frame.symbol = demangle(info.dli_sname);
        frame.symbolAddress = info.dli_saddr;
    }
    return frame;
}

QualifiedName splitQualifiedName(std::string_view text) {
    // Leave out the parameter list and what follows it (const, &, ...): from the last ")" back
    // to its "(". A name without one is taken whole.
    std::string_view name = text;
    if (auto close = text.rfind(')'); close != std::string_view::npos) {
        int depth = 0;
        for (std::size_t i = close + 1; i-- > 0;) {
            if (text[i] == ')') ++depth;
            else if (text[i] == '(' && --depth == 0) {
                name = text.substr(0, i);
                break;
            }
        }
    }
    // The last "::" outside brackets; from an "operator" on, the rest is the name.
    std::size_t cut = std::string_view::npos;
    int depth = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (depth == 0 && name.substr(i).starts_with("operator") &&
            (i == 0 || name[i - 1] == ':' || name[i - 1] == ' '))
            break;
        if (c == '<' || c == '(' || c == '{' || c == '[') ++depth;
        else if ((c == '>' || c == ')' || c == '}' || c == ']') && depth > 0) --depth;
        else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            cut = i;
            ++i;
        }
    }
    if (cut == std::string_view::npos) return {"", std::string(name)};
    return {std::string(name.substr(0, cut)), std::string(name.substr(cut + 2))};
}

} // namespace quillan::foundation
