// The check made before libplist parses an XML property list, held to the library: a document the
// check passes is never built by the library deeper than the check's bound. The bound is small
// here, so that short inputs reach it; the reader's is the same check with a larger one.
#include "platform/foundation/PropertyListXML.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

using namespace quillan::foundation;

namespace {

constexpr int kBound = 2;

// The depth of the deepest node of the library's tree (its root at 0), found without recursion.
int deepest(plist_t root) {
    int found = 0;
    std::vector<std::pair<plist_t, int>> pending{{root, 0}};
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        found = std::max(found, depth);
        for (plist_t child : xmllist::childrenOf(node)) pending.emplace_back(child, depth + 1);
    }
    return found;
}

// Each depth the library builds to, passed by the check or not, is code of its own, so the fuzzer
// keeps the inputs that reach a new one and works from them.
void reached(int depth, bool passed) {
    [[maybe_unused]] static volatile int sink;
    switch (std::min(depth, kBound + 2) * 2 + (passed ? 1 : 0)) {
    case 0: sink = 0; break;
    case 1: sink = 1; break;
    case 2: sink = 2; break;
    case 3: sink = 3; break;
    case 4: sink = 4; break;
    case 5: sink = 5; break;
    case 6: sink = 6; break;
    case 7: sink = 7; break;
    case 8: sink = 8; break;
    default: sink = 9; break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader hands the library no document holding NUL.
    if (std::memchr(data, 0, size) || size > std::numeric_limits<std::uint32_t>::max() / 2) return 0;
    decoded::Budget unbounded(std::numeric_limits<std::uint64_t>::max());
    std::uint64_t treeBytes = 0;
    const bool passed = xmllist::structureProblem(data, size, unbounded, treeBytes, kBound).empty();
    plist_t root = nullptr;
    plist_from_xml(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size), &root);
    if (!root) return 0;
    const int depth = deepest(root);
    xmllist::freeTree(root);
    reached(depth, passed);
    if (passed && depth > kBound) std::abort();
    return 0;
}
