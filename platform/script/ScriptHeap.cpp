#include "platform/script/ScriptHeap.h"

#include "platform/foundation/Log.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

// The engine's own (see cmake/duktape.cmake).
extern "C" void quillan_duk_interrupt_soon(duk_context* ctx);

namespace quillan::script {

namespace {
// Allocations carry their size in front so the heap's total can be capped.
constexpr std::size_t kHeader = alignof(std::max_align_t);
} // namespace

ScriptHeap::ScriptHeap(std::size_t memoryLimitBytes, void* owner) : owner_(owner), limit_(memoryLimitBytes) {
    ctx_ = duk_create_heap(allocate, reallocate, free, this, fatal);
    if (!ctx_) return;
    // The engine's own object lets code set finalizers, which would run outside any entry (as the
    // heap goes, for one): code sees only the language.
    auto hide = [](duk_context* ctx, void*) -> duk_ret_t {
        duk_push_global_object(ctx);
        duk_del_prop_string(ctx, -1, "Duktape");
        return 0;
    };
    if (duk_safe_call(ctx_, hide, nullptr, 0, 1) != DUK_EXEC_SUCCESS) {
        duk_destroy_heap(ctx_);
        ctx_ = nullptr;
        return;
    }
    duk_pop(ctx_);
}

ScriptHeap::~ScriptHeap() {
    // Nothing of the code's should run as the heap goes; if anything did, it would stop at once.
    deadline_ = Clock::time_point::min();
    if (ctx_) duk_destroy_heap(ctx_);
}

ScriptHeap* ScriptHeap::of(duk_context* ctx) {
    duk_memory_functions funcs;
    duk_get_memory_functions(ctx, &funcs);
    return static_cast<ScriptHeap*>(funcs.udata);
}

void ScriptHeap::startClock(double seconds) {
    deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool ScriptHeap::checkTime() const {
    if (stopped()) return true;
    if (deadline_ == Clock::time_point::max()) return false;
    // Asked at every native call and often inside the engine: the coarse clock (the same clock as
    // the steady one, read from the last tick, a few milliseconds late at most) costs a fraction of
    // a precise reading.
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return Clock::now() >= deadline_;
    const auto sinceEpoch = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(sinceEpoch)) >= deadline_;
}

bool ScriptHeap::reserve(std::size_t bytes) {
    if (bytes > limit_ - used_) {
        refused_ = true;
        return false;
    }
    used_ += bytes;
    return true;
}

void ScriptHeap::release(std::size_t bytes) { used_ -= bytes < used_ ? bytes : used_; }

void* ScriptHeap::allocate(void* udata, duk_size_t size) {
    auto* heap = static_cast<ScriptHeap*>(udata);
    if (size == 0) return nullptr;
    if (size > heap->limit_ - heap->used_) {
        heap->refused_ = true;
        return nullptr;
    }
    auto* base = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (!base) return nullptr;
    std::memcpy(base, &size, sizeof size);
    heap->used_ += size;
    return base + kHeader;
}

void ScriptHeap::free(void* udata, void* ptr) {
    if (!ptr) return;
    auto* heap = static_cast<ScriptHeap*>(udata);
    auto* base = static_cast<unsigned char*>(ptr) - kHeader;
    std::size_t size;
    std::memcpy(&size, base, sizeof size);
    heap->used_ -= size;
    std::free(base);
}

void* ScriptHeap::reallocate(void* udata, void* ptr, duk_size_t size) {
    if (!ptr) return allocate(udata, size);
    if (size == 0) {
        free(udata, ptr);
        return nullptr;
    }
    auto* heap = static_cast<ScriptHeap*>(udata);
    auto* base = static_cast<unsigned char*>(ptr) - kHeader;
    std::size_t old;
    std::memcpy(&old, base, sizeof old);
    if (size > old && size - old > heap->limit_ - heap->used_) {
        heap->refused_ = true;
        return nullptr;
    }
    auto* grown = static_cast<unsigned char*>(std::realloc(base, size + kHeader));
    if (!grown) return nullptr;
    std::memcpy(grown, &size, sizeof size);
    heap->used_ = heap->used_ - old + size;
    return grown + kHeader;
}

void ScriptHeap::fatal(void*, const char* message) {
    QLOG(nullptr, "The script engine failed fatally: %s", message ? message : "");
    std::abort();
}

void ScriptHeap::throwTimeout(duk_context* ctx) {
    quillan_duk_interrupt_soon(ctx);
    (void)duk_range_error(ctx, "execution timeout");
    std::abort(); // not reached: the engine's errors unwind
}

} // namespace quillan::script

// The engine's time check (see cmake/duktape.cmake): every heap's user data is its ScriptHeap.
extern "C" int quillan_duk_exec_timeout_check(void* udata) {
    const auto* heap = static_cast<const quillan::script::ScriptHeap*>(udata);
    return heap && heap->checkTime() ? 1 : 0;
}
