#pragma once
// Runs code in a boxed script heap against a clock, for the tests of the heap and its engine.

#include "platform/script/ScriptHeap.h"

#include <string>

namespace quillan::test {

// Runs `code` in the heap against a clock of `seconds`; the error text, or "" when it succeeded.
inline std::string runInHeap(script::ScriptHeap& heap, const std::string& code, double seconds) {
    heap.startClock(seconds);
    duk_context* ctx = heap.context();
    const bool ok = duk_peval_lstring(ctx, code.data(), code.size()) == DUK_EXEC_SUCCESS;
    std::string error = ok ? "" : duk_safe_to_string(ctx, -1);
    duk_pop(ctx);
    heap.stopClock();
    return error;
}

} // namespace quillan::test
