#pragma once
// A JavaScript heap boxed in, for code that came from outside (proxy scripts, web pages): every
// allocation counts against a cap and is refused beyond it, and code runs only against a clock.
// The engine asks the heap whether its time is up every thousand instructions, every few thousand
// steps of a regular expression, every few thousand property reads of a built-in function, and
// after every mebibyte of work done in C on the code's behalf (a search, a comparison, what it
// allocates); native functions of the heap's user ask it at each call (see throwTimeout). Once the
// answer is yes it keeps throwing until the code has unwound completely, so no catch clause can
// swallow the limit. Outside a timed entry the clock is stopped and nothing is ever out of time.
//
// A heap belongs to the thread that made it, except for stop(), which any thread may call to end
// whatever runs in it at the engine's next check (and every later entry) as if its time were up.
//
// Engine errors unwind as C++ exceptions: destructors in native functions run.

#include <duktape.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quillan::script {

class ScriptHeap {
public:
    using Clock = std::chrono::steady_clock;

    // A heap whose allocations together may not pass `memoryLimitBytes`. `owner` is handed back
    // by owner() (natives find their state through it).
    explicit ScriptHeap(std::size_t memoryLimitBytes, void* owner = nullptr);
    ~ScriptHeap();
    ScriptHeap(const ScriptHeap&) = delete;
    ScriptHeap& operator=(const ScriptHeap&) = delete;

    // nullptr when the engine could not set up even its first allocations.
    duk_context* context() const { return ctx_; }
    void* owner() const { return owner_; }
    // The heap a context (or a thread of it) belongs to.
    static ScriptHeap* of(duk_context* ctx);

    // Starts the clock: code runs until `seconds` from now. stopClock() lets it run without limit
    // again (set-up code of our own).
    void startClock(double seconds);
    void stopClock() { deadline_ = Clock::time_point::max(); }
    Clock::time_point deadline() const { return deadline_; }
    // Whether the code running now must stop: its time is up or it was stopped.
    bool outOfTime() const { return checkTime(); }

    // From any thread: whatever runs now stops at the engine's next check; so does every later
    // entry. A heap may share its stop flag with the thing that asked for the work (a request that
    // may be cancelled): the flag given here is watched besides the heap's own.
    void stop() { stopped_.store(true); }
    bool stopped() const { return stopped_.load() || (external_ && external_->load()); }
    void watchStopFlag(std::shared_ptr<const std::atomic<bool>> flag) { external_ = std::move(flag); }

    // Memory: what the engine holds now, the cap, and whether an allocation was refused since the
    // last clearMemoryRefused() (the code ran out of memory even if it caught the error). Small
    // allocations come from blocks of the heap's own, which count whole (what the heap holds of
    // the system, never more than the cap, whatever sizes the code churns through).
    std::size_t memoryUsed() const { return used_; }
    std::size_t memoryLimit() const { return limit_; }
    bool memoryRefused() const { return refused_; }
    void clearMemoryRefused() { refused_ = false; }
    // Memory that lives outside the engine on the heap's behalf (a page's document, its timers)
    // counts against the same cap: reserve() answers false (and marks the heap refused) when the
    // bytes do not fit; release() gives back what was reserved.
    bool reserve(std::size_t bytes);
    void release(std::size_t bytes);

    // Asked by the engine (see cmake/duktape.cmake).
    bool checkTime() const;
    // How many times the clock was asked since the heap was made: where the engine asks, and how
    // often, is what keeps its own loops on the clock (tests count it).
    std::uint64_t timeChecks() const { return timeChecks_; }

    // From a native function that found the time up: throws the engine's "execution timeout", and
    // has the engine check again at its very next instruction, so code that catches the error
    // cannot run on until the next periodic check.
    [[noreturn]] static void throwTimeout(duk_context* ctx);

private:
    static void* allocate(void* udata, duk_size_t size);
    static void* reallocate(void* udata, void* ptr, duk_size_t size);
    static void free(void* udata, void* ptr);
    static void fatal(void* udata, const char* message);
    // A large allocation while code runs counts as work done for it: enough of it, and the engine
    // asks the clock at its next instruction, however few instructions the code takes to ask for it.
    void charge(std::size_t bytes);
    // An allocation or a reservation did not fit the cap.
    void refuse();
    // Whether code of the heap's runs now against a clock.
    bool codeRunsOnTheClock() const;

    // The small allocations' blocks and the free ones of each size.
    struct Pool;

    std::unique_ptr<Pool> pool_;
    duk_context* ctx_ = nullptr;
    void* owner_ = nullptr;
    std::size_t used_ = 0;
    std::size_t limit_ = 0;
    bool refused_ = false;
    mutable std::uint64_t timeChecks_ = 0;
    Clock::time_point deadline_ = Clock::time_point::max();
    std::atomic<bool> stopped_{false};
    std::shared_ptr<const std::atomic<bool>> external_;
};

} // namespace quillan::script
