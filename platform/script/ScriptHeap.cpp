#include "platform/script/ScriptHeap.h"

#include "platform/foundation/Log.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

// The engine's own (see cmake/duktape.cmake).
extern "C" void quillan_duk_charge(duk_context* ctx, duk_size_t bytes);
extern "C" void quillan_duk_check_soon(duk_context* ctx);

namespace quillan::script {

namespace {
// Allocations carry their size in front so the heap's total can be capped, and whether they came
// from the pool.
constexpr std::size_t kHeader = alignof(std::max_align_t);
struct Header {
    std::size_t size;
    std::size_t pooled;
};
static_assert(sizeof(Header) <= kHeader);

// The engine makes thousands of small objects for every heap (its built-ins alone) and frees them
// all when it goes: they are carved from blocks of the heap's own, and freed ones wait by size to
// be used again, instead of a trip to the system's allocator each way.
constexpr std::size_t kGranule = 16;
constexpr std::size_t kLargestPooled = 512;
constexpr std::size_t kBlock = 64 * 1024;

std::size_t sizeClass(std::size_t size) { return (size + kGranule - 1) / kGranule; }

Header headerOf(const void* ptr) {
    Header header;
    std::memcpy(&header, static_cast<const unsigned char*>(ptr) - kHeader, sizeof header);
    return header;
}

void* stamp(unsigned char* base, std::size_t size, bool pooled) {
    const Header header{size, pooled ? 1u : 0u};
    std::memcpy(base, &header, sizeof header);
    return base + kHeader;
}
} // namespace

struct ScriptHeap::Pool {
    std::vector<void*> blocks;
    unsigned char* next = nullptr;
    unsigned char* end = nullptr;
    // Free allocations of each size class, linked through their first word.
    std::array<void*, kLargestPooled / kGranule + 1> free{};

    ~Pool() {
        for (void* block : blocks) std::free(block);
    }
};

ScriptHeap::ScriptHeap(std::size_t memoryLimitBytes, void* owner)
    : pool_(std::make_unique<Pool>()), owner_(owner), limit_(memoryLimitBytes) {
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
    ++timeChecks_;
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
        refuse();
        return false;
    }
    used_ += bytes;
    return true;
}

void ScriptHeap::release(std::size_t bytes) { used_ -= bytes < used_ ? bytes : used_; }

void* ScriptHeap::allocate(void* udata, duk_size_t size) {
    auto* heap = static_cast<ScriptHeap*>(udata);
    if (size == 0) return nullptr;
    if (size <= kLargestPooled) {
        Pool& pool = *heap->pool_;
        const std::size_t sizeClassOf = sizeClass(size);
        void*& waiting = pool.free[sizeClassOf];
        unsigned char* base;
        if (waiting) {
            base = static_cast<unsigned char*>(waiting);
            std::memcpy(&waiting, base, sizeof waiting);
        } else {
            const std::size_t need = kHeader + sizeClassOf * kGranule;
            if (static_cast<std::size_t>(pool.end - pool.next) < need) {
                // A new block counts whole against the cap.
                if (kBlock > heap->limit_ - heap->used_) {
                    heap->refuse();
                    return nullptr;
                }
                auto* block = static_cast<unsigned char*>(std::malloc(kBlock));
                if (!block) return nullptr;
                pool.blocks.push_back(block);
                heap->used_ += kBlock;
                pool.next = block;
                pool.end = block + kBlock;
            }
            base = pool.next;
            pool.next += need;
        }
        return stamp(base, size, true);
    }
    if (size > heap->limit_ - heap->used_) {
        heap->refuse();
        return nullptr;
    }
    auto* base = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (!base) return nullptr;
    heap->used_ += size;
    heap->charge(size);
    return stamp(base, size, false);
}

void ScriptHeap::free(void* udata, void* ptr) {
    if (!ptr) return;
    auto* heap = static_cast<ScriptHeap*>(udata);
    auto* base = static_cast<unsigned char*>(ptr) - kHeader;
    const Header header = headerOf(ptr);
    if (header.pooled) {
        void*& waiting = heap->pool_->free[sizeClass(header.size)];
        std::memcpy(base, &waiting, sizeof waiting);
        waiting = base;
        return;
    }
    heap->used_ -= header.size;
    std::free(base);
}

void* ScriptHeap::reallocate(void* udata, void* ptr, duk_size_t size) {
    if (!ptr) return allocate(udata, size);
    if (size == 0) {
        free(udata, ptr);
        return nullptr;
    }
    auto* heap = static_cast<ScriptHeap*>(udata);
    const Header header = headerOf(ptr);
    if (header.pooled || size <= kLargestPooled) {
        // Within its size class it stays where it is; otherwise it moves.
        if (header.pooled && size <= kLargestPooled && sizeClass(size) == sizeClass(header.size))
            return stamp(static_cast<unsigned char*>(ptr) - kHeader, size, true);
        void* moved = allocate(udata, size);
        if (!moved) return nullptr;
        std::memcpy(moved, ptr, header.size < size ? header.size : size);
        free(udata, ptr);
        return moved;
    }
    auto* base = static_cast<unsigned char*>(ptr) - kHeader;
    const std::size_t old = header.size;
    if (size > old && size - old > heap->limit_ - heap->used_) {
        heap->refuse();
        return nullptr;
    }
    auto* grown = static_cast<unsigned char*>(std::realloc(base, size + kHeader));
    if (!grown) return nullptr;
    heap->used_ = heap->used_ - old + size;
    heap->charge(size);
    return stamp(grown, size, false);
}

bool ScriptHeap::codeRunsOnTheClock() const {
    // Not as the heap is made (no context yet), in our own set-up, or as it goes (the clock at its
    // minimum).
    return ctx_ && deadline_ != Clock::time_point::max() && deadline_ != Clock::time_point::min();
}

void ScriptHeap::charge(std::size_t bytes) {
    if (codeRunsOnTheClock()) quillan_duk_charge(ctx_, bytes);
}

void ScriptHeap::refuse() {
    refused_ = true;
    // Code that catches the refusal and asks again would otherwise run many turns, each of them
    // collecting the whole heap, between two looks at the clock.
    if (codeRunsOnTheClock()) quillan_duk_check_soon(ctx_);
}

void ScriptHeap::fatal(void*, const char* message) {
    QLOG(nullptr, "The script engine failed fatally: %s", message ? message : "");
    std::abort();
}

void ScriptHeap::throwTimeout(duk_context* ctx) {
    quillan_duk_check_soon(ctx);
    (void)duk_range_error(ctx, "execution timeout");
    std::abort(); // not reached: the engine's errors unwind
}

} // namespace quillan::script

// The engine's time check (see cmake/duktape.cmake): every heap's user data is its ScriptHeap.
extern "C" int quillan_duk_exec_timeout_check(void* udata) {
    const auto* heap = static_cast<const quillan::script::ScriptHeap*>(udata);
    return heap && heap->checkTime() ? 1 : 0;
}
