#pragma once
// Run loops, timers and cross-thread performs. Every thread has its own RunLoop, created on
// first use; the main thread's is RunLoop::main(). A loop runs in one mode at a time and only
// the timers, sources, performs and file descriptors added for that mode (or for the common
// modes, when the mode is one of them) take part in that run. A timer or a perform runs under
// the work context it was made under (WorkContext).

#include "platform/foundation/Date.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::foundation {

inline constexpr const char* kDefaultRunLoopMode = "kCFRunLoopDefaultMode";
// Items added for this pseudo-mode take part in every mode marked common (initially the
// default mode only; see RunLoop::addCommonMode).
inline constexpr const char* kRunLoopCommonModes = "kCFRunLoopCommonModes";

class RunLoop;

class Timer : public std::enable_shared_from_this<Timer> {
public:
    using Callback = std::function<void(Timer&)>;

    // A timer that first fires `interval` seconds from now; not yet on any run loop.
    static std::shared_ptr<Timer> create(double interval, bool repeats, Callback callback);
    // Creates and adds to the current thread's run loop in the default mode.
    static std::shared_ptr<Timer> scheduled(double interval, bool repeats, Callback callback);

    // Removes the timer from every loop; it never fires again. Safe from any thread.
    void invalidate();
    bool isValid() const { return valid_.load(); }
    // Calls the callback now without changing the schedule (a one-shot timer is invalidated).
    void fire();
    Date fireDate() const;
    void setFireDate(Date date);
    double interval() const { return interval_; }
    bool repeats() const { return repeats_; }

private:
    friend class RunLoop;
    Timer(double interval, bool repeats, Callback callback);

    Callback takeCallbackCopy() const;

    const double interval_;
    const bool repeats_;
    std::atomic<bool> valid_{true};
    mutable std::mutex mutex_;
    Callback callback_; // guarded by mutex_; dropped on invalidate
    // Seconds since the reference date. Every loop reads it on every turn, so it is read
    // without taking the lock.
    std::atomic<double> fireDate_;
    // The loops the timer was added to (guarded by mutex_): invalidating wakes only these.
    std::vector<RunLoop*> loops_;
};

// A source some thread signals; each loop it is on then calls the handler on the loop's own
// thread during a turn in one of the source's modes.
class RunLoopSource : public std::enable_shared_from_this<RunLoopSource> {
public:
    explicit RunLoopSource(std::function<void()> handler = {});
    ~RunLoopSource();
    // Marks the source ready and wakes the loops it is on. Safe from any thread.
    void signal();
    // Removes the source from every loop.
    void invalidate();
    bool isValid() const { return valid_.load(); }

private:
    friend class RunLoop;
    std::function<void()> handlerCopy();

    std::atomic<bool> valid_{true};
    std::atomic<bool> signalled_{false};
    std::mutex mutex_;
    std::function<void()> handler_; // guarded by mutex_; dropped on invalidate
};

class RunLoop {
public:
    enum class Result { Finished, Stopped, TimedOut, HandledSource };

    static RunLoop& current();
    static RunLoop& main();
    static bool isMainThread();

    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;
    ~RunLoop();

    void addTimer(const std::shared_ptr<Timer>& timer, std::string_view mode = kDefaultRunLoopMode);
    void addSource(const std::shared_ptr<RunLoopSource>& source, std::string_view mode = kDefaultRunLoopMode);
    void removeSource(const std::shared_ptr<RunLoopSource>& source, std::string_view mode = kDefaultRunLoopMode);

    // Watches a descriptor with poll(2) events while the loop runs in `mode`; the callback
    // gets the returned events. Safe from any thread. Returns an id for update/remove.
    using FdCallback = std::function<void(int fd, short revents)>;
    std::uint64_t addFileDescriptor(int fd, short events, FdCallback callback,
                                    std::string_view mode = kDefaultRunLoopMode);
    void updateFileDescriptor(std::uint64_t id, short events);
    void removeFileDescriptor(std::uint64_t id);

    // Queues a call for the next turn in `mode`. Safe from any thread.
    void perform(std::function<void()> fn, std::string_view mode = kRunLoopCommonModes);

    // One run in `mode` until a source or perform is handled, the loop is stopped or `limit`
    // passes (timers fire meanwhile but do not end the run). Finished at once when the mode
    // has nothing to wait for.
    Result runMode(std::string_view mode, Date limit, bool returnAfterSourceHandled = true);
    // Runs the default mode until stopped or nothing is left to wait for.
    void run();
    void runUntilDate(Date limit);
    // Ends the current (innermost) run of this loop, or the next one if none is running.
    void stop();
    void wakeUp();
    void addCommonMode(std::string_view mode);
    // The mode of the innermost running run, or empty when not running.
    std::string currentMode() const;
    // A mode's name kept for the whole run (the same view for the same name): what holds a mode
    // for long, such as a stream scheduled in it, keeps this rather than a copy.
    static std::string_view keptModeName(std::string_view mode) { return *internMode(mode); }

    // Tests: pumps this loop in `mode` until the predicate holds or `timeoutSeconds` of real
    // time pass, whatever the clock; returns the predicate's last answer.
    bool runUntil(const std::function<bool()>& predicate, double timeoutSeconds = 10.0,
                  std::string_view mode = kDefaultRunLoopMode);

    // When the first of the valid timers that take part in `mode` falls due (none when there is
    // none): what moves the virtual clock moves it there, rather than step by step.
    std::optional<Date> nextTimerFireDate(std::string_view mode = kDefaultRunLoopMode) const;

    // All loops alive (the virtual clock wakes them when it moves).
    static void wakeAll();

private:
    friend class Timer;
    friend class RunLoopSource;
    struct Impl;
    RunLoop();
    // Wakes each of `loops` that still exists.
    static void wakeIfAlive(const std::vector<RunLoop*>& loops);
    // A mode's name kept once for the run; loops compare modes by this address.
    using ModeRef = const std::string*;
    static ModeRef internMode(std::string_view name);
    Result runOnce(ModeRef mode, Date limit, bool returnAfterSourceHandled, double maxRealWait);

    std::unique_ptr<Impl> impl_;
};

// Runs fn on the main thread. From the main thread with wait, it runs at once; otherwise it is
// queued on the main loop (common modes) and, with wait, the caller blocks until it has run.
void performOnMainThread(std::function<void()> fn, bool wait);
// Runs fn on the current thread's loop after `delay` seconds (0: the next turn). Invalidate
// the returned timer to cancel.
std::shared_ptr<Timer> performAfterDelay(std::function<void()> fn, double delay,
                                         std::string_view mode = kDefaultRunLoopMode);

} // namespace quillan::foundation
