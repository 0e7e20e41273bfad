#include "platform/foundation/RunLoop.h"
#include "platform/foundation/WorkContext.h"
#include "platform/foundation/WorkEnded.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quillan::foundation {

namespace {

const std::thread::id kMainThreadId = std::this_thread::get_id();

// Both live for the run: a thread's loop (the network thread's) may still wake every loop
// while the program exits, and must not find the set already destroyed.
std::mutex& liveLoopsMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
std::set<RunLoop*>& liveLoops() {
    static std::set<RunLoop*>* loops = new std::set<RunLoop*>();
    return *loops;
}

double realNow() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

// ---- Timer ------------------------------------------------------------------------------

Timer::Timer(double interval, bool repeats, Callback callback)
    : interval_(interval), repeats_(repeats), callback_(WorkContext::bind(std::move(callback))),
      fireDate_(Clock::now().addingSeconds(std::max(0.0, interval)).seconds) {}

std::shared_ptr<Timer> Timer::create(double interval, bool repeats, Callback callback) {
    // The timer and its count in one allocation (the constructor is private to the class).
    struct Made : Timer {
        Made(double i, bool r, Callback c) : Timer(i, r, std::move(c)) {}
    };
    return std::make_shared<Made>(interval, repeats, std::move(callback));
}

std::shared_ptr<Timer> Timer::scheduled(double interval, bool repeats, Callback callback) {
    auto timer = create(interval, repeats, std::move(callback));
    RunLoop::current().addTimer(timer);
    return timer;
}

void Timer::invalidate() {
    if (!valid_.exchange(false)) return;
    Callback dropped;
    std::vector<RunLoop*> loops;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(callback_);
        loops.swap(loops_);
    }
    // The loops it was on prune it on their next turn (one waiting for it looks again); the
    // others have nothing to do with it.
    RunLoop::wakeIfAlive(loops);
}

Timer::Callback Timer::takeCallbackCopy() const {
    std::lock_guard lock(mutex_);
    return callback_;
}

void Timer::fire() {
    if (!isValid()) return;
    auto keepAlive = shared_from_this();
    Callback callback = takeCallbackCopy();
    if (!repeats_) invalidate();
    if (callback) callback(*this);
}

Date Timer::fireDate() const { return Date{fireDate_.load()}; }

void Timer::setFireDate(Date date) {
    fireDate_.store(date.seconds);
    RunLoop::wakeAll();
}

// ---- RunLoopSource ----------------------------------------------------------------------

RunLoopSource::RunLoopSource(std::function<void()> handler) : handler_(std::move(handler)) {}
RunLoopSource::~RunLoopSource() = default;

void RunLoopSource::signal() {
    signalled_.store(true);
    RunLoop::wakeAll();
}

void RunLoopSource::invalidate() {
    if (!valid_.exchange(false)) return;
    std::function<void()> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(handler_);
    }
    RunLoop::wakeAll();
}

std::function<void()> RunLoopSource::handlerCopy() {
    std::lock_guard lock(mutex_);
    return handler_;
}

// ---- RunLoop ----------------------------------------------------------------------------

RunLoop::ModeRef RunLoop::internMode(std::string_view name) {
    // The two modes nearly every item names are found without a lock.
    static const std::string* const defaultMode = new std::string(kDefaultRunLoopMode);
    static const std::string* const commonModes = new std::string(kRunLoopCommonModes);
    if (name == *defaultMode) return defaultMode;
    if (name == *commonModes) return commonModes;
    // Never destroyed: items on loops that outlive static destruction still point here.
    static std::mutex* mutex = new std::mutex();
    static auto* names = new std::set<std::string, std::less<>>();
    std::lock_guard lock(*mutex);
    auto it = names->find(name);
    if (it == names->end()) it = names->emplace(name).first;
    return &*it;
}

struct RunLoop::Impl {
    struct TimerEntry {
        std::shared_ptr<Timer> timer;
        ModeRef mode;
    };
    struct SourceEntry {
        std::shared_ptr<RunLoopSource> source;
        ModeRef mode;
    };
    struct PerformEntry {
        std::function<void()> fn;
        ModeRef mode;
    };
    struct FdEntry {
        int fd;
        short events;
        FdCallback callback;
        ModeRef mode;
    };
    // What one turn gathers, kept between turns so that a turn allocates nothing once the
    // buffers have grown; one set per depth of nested runs. The loop's thread only.
    struct Scratch {
        std::vector<std::shared_ptr<Timer>> due;
        std::vector<std::function<void()>> toRun;
        std::vector<std::shared_ptr<RunLoopSource>> ready;
        std::vector<pollfd> pfds;
        std::vector<std::uint64_t> ids;
        // What the turn's items hold goes at the end of the turn, as it did with the lists
        // local to it.
        void release() {
            due.clear();
            toRun.clear();
            ready.clear();
        }
    };

    mutable std::mutex mutex;
    int wakeFd = -1;
    // The thread inside a run of the loop, if any. It never needs waking: it is not waiting in
    // poll while it adds something, and each turn looks at what was added before it waits.
    std::atomic<std::thread::id> runner{};
    // Set (under `mutex`) once a turn has looked for performs and is about to wait in poll;
    // cleared when the wait ends. A perform added while it is clear is found by the next
    // look, so only one added while it is set needs to write the wake-up descriptor.
    std::atomic<bool> polling{false};
    std::vector<TimerEntry> timers;
    std::vector<SourceEntry> sources;
    std::deque<PerformEntry> performs;
    std::map<std::uint64_t, FdEntry> fds;
    std::uint64_t nextFdId = 1;
    std::vector<ModeRef> commonModes{internMode(kDefaultRunLoopMode)};
    std::vector<ModeRef> modeStack; // changed by the loop's thread only
    std::deque<Scratch> scratch;    // by depth; a deque keeps each in place as runs nest deeper
    bool stopRequested = false;
    const ModeRef common = internMode(kRunLoopCommonModes);

    bool matches(ModeRef itemMode, ModeRef mode) const {
        return itemMode == mode ||
               (itemMode == common && std::find(commonModes.begin(), commonModes.end(), mode) != commonModes.end());
    }
};

RunLoop::RunLoop() : impl_(std::make_unique<Impl>()) {
    impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::lock_guard lock(liveLoopsMutex());
    liveLoops().insert(this);
}

RunLoop::~RunLoop() {
    {
        std::lock_guard lock(liveLoopsMutex());
        liveLoops().erase(this);
    }
    if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

RunLoop& RunLoop::current() {
    if (isMainThread()) return main();
    thread_local std::unique_ptr<RunLoop> loop(new RunLoop());
    return *loop;
}

RunLoop& RunLoop::main() {
    // Never destroyed: other threads may still post to it while the process exits.
    static RunLoop* loop = new RunLoop();
    return *loop;
}

bool RunLoop::isMainThread() { return std::this_thread::get_id() == kMainThreadId; }

void RunLoop::wakeAll() {
    std::lock_guard lock(liveLoopsMutex());
    for (RunLoop* loop : liveLoops()) loop->wakeUp();
}

void RunLoop::wakeIfAlive(const std::vector<RunLoop*>& loops) {
    if (loops.empty()) return;
    std::lock_guard lock(liveLoopsMutex());
    for (RunLoop* loop : loops)
        if (liveLoops().count(loop)) loop->wakeUp();
}

void RunLoop::wakeUp() {
    if (impl_->runner.load() == std::this_thread::get_id()) return;
    std::uint64_t one = 1;
    ssize_t written = ::write(impl_->wakeFd, &one, sizeof one);
    (void)written; // a full counter already means "awake"
}

std::optional<Date> RunLoop::nextTimerFireDate(std::string_view modeName) const {
    const ModeRef mode = internMode(modeName);
    std::optional<Date> first;
    std::lock_guard lock(impl_->mutex);
    for (const auto& e : impl_->timers)
        if (e.timer->isValid() && impl_->matches(e.mode, mode) && (!first || e.timer->fireDate() < *first))
            first = e.timer->fireDate();
    return first;
}

void RunLoop::addTimer(const std::shared_ptr<Timer>& timer, std::string_view modeName) {
    if (!timer || !timer->isValid()) return;
    const ModeRef mode = internMode(modeName);
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& e : impl_->timers)
            if (e.timer == timer && e.mode == mode) return;
        impl_->timers.push_back({timer, mode});
    }
    {
        std::lock_guard lock(timer->mutex_);
        if (std::find(timer->loops_.begin(), timer->loops_.end(), this) == timer->loops_.end())
            timer->loops_.push_back(this);
    }
    wakeUp();
}

void RunLoop::addSource(const std::shared_ptr<RunLoopSource>& source, std::string_view modeName) {
    if (!source) return;
    const ModeRef mode = internMode(modeName);
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& e : impl_->sources)
            if (e.source == source && e.mode == mode) return;
        impl_->sources.push_back({source, mode});
    }
    wakeUp();
}

void RunLoop::removeSource(const std::shared_ptr<RunLoopSource>& source, std::string_view modeName) {
    const ModeRef mode = internMode(modeName);
    std::lock_guard lock(impl_->mutex);
    auto& v = impl_->sources;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const Impl::SourceEntry& e) {
                return e.source == source && e.mode == mode;
            }),
            v.end());
}

std::uint64_t RunLoop::addFileDescriptor(int fd, short events, FdCallback callback, std::string_view modeName) {
    const ModeRef mode = internMode(modeName);
    std::uint64_t id;
    {
        std::lock_guard lock(impl_->mutex);
        id = impl_->nextFdId++;
        impl_->fds[id] = Impl::FdEntry{fd, events, std::move(callback), mode};
    }
    wakeUp();
    return id;
}

void RunLoop::updateFileDescriptor(std::uint64_t id, short events) {
    {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->fds.find(id);
        if (it == impl_->fds.end()) return;
        it->second.events = events;
    }
    wakeUp();
}

void RunLoop::removeFileDescriptor(std::uint64_t id) {
    FdCallback dropped;
    {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->fds.find(id);
        if (it == impl_->fds.end()) return;
        dropped = std::move(it->second.callback);
        impl_->fds.erase(it);
    }
    wakeUp();
}

void RunLoop::perform(std::function<void()> fn, std::string_view modeName) {
    const ModeRef mode = internMode(modeName);
    fn = WorkContext::bind(std::move(fn));
    bool waiting;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->performs.push_back({std::move(fn), mode});
        waiting = impl_->polling.load();
    }
    // A loop that is not waiting (busy, or not being run) finds the perform on its next look
    // without a write to its descriptor.
    if (waiting) wakeUp();
}

void RunLoop::addCommonMode(std::string_view modeName) {
    const ModeRef mode = internMode(modeName);
    std::lock_guard lock(impl_->mutex);
    auto& modes = impl_->commonModes;
    if (std::find(modes.begin(), modes.end(), mode) == modes.end()) modes.push_back(mode);
}

std::string RunLoop::currentMode() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->modeStack.empty() ? std::string() : *impl_->modeStack.back();
}

void RunLoop::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopRequested = true;
    }
    wakeUp();
}

RunLoop::Result RunLoop::runMode(std::string_view mode, Date limit, bool returnAfterSourceHandled) {
    return runOnce(internMode(mode), limit, returnAfterSourceHandled, -1);
}

void RunLoop::run() {
    const ModeRef mode = internMode(kDefaultRunLoopMode);
    while (true) {
        Result r = runOnce(mode, Date::distantFuture(), false, -1);
        if (r == Result::Finished || r == Result::Stopped) return;
    }
}

void RunLoop::runUntilDate(Date limit) {
    while (Clock::now() < limit) {
        if (runMode(kDefaultRunLoopMode, limit) == Result::Finished) return;
    }
}

bool RunLoop::runUntil(const std::function<bool()>& predicate, double timeoutSeconds, std::string_view modeName) {
    const ModeRef mode = internMode(modeName);
    double deadline = realNow() + timeoutSeconds;
    while (!predicate()) {
        double left = deadline - realNow();
        if (left <= 0) {
            // However late this thread got the processor, what is due runs once before the wait
            // is called off: a short wait must not end with due work never looked at.
            runOnce(mode, Date::distantFuture(), true, 0);
            return predicate();
        }
        Result r = runOnce(mode, Date::distantFuture(), true, std::min(left, 0.02));
        if (r == Result::Finished) {
            // Nothing registered: sleep briefly so work on other threads can post to us.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

RunLoop::Result RunLoop::runOnce(ModeRef mode, Date limit, bool returnAfterSourceHandled, double maxRealWait) {
    Impl& d = *impl_;
    std::size_t depth;
    {
        std::lock_guard lock(d.mutex);
        d.modeStack.push_back(mode);
        depth = d.modeStack.size();
    }
    // Only this thread grows the scratch list, and a nested run only adds past this one.
    if (d.scratch.size() < depth) d.scratch.emplace_back();
    Impl::Scratch& turn = d.scratch[depth - 1];
    struct PopMode {
        Impl& d;
        Impl::Scratch& turn;
        std::thread::id outer; // the runner before this run (this thread again when nested)
        ~PopMode() {
            d.polling.store(false);
            turn.release();
            d.runner.store(outer);
            std::lock_guard lock(d.mutex);
            d.modeStack.pop_back();
        }
    } popMode{d, turn, d.runner.exchange(std::this_thread::get_id())};
    // What the loop runs is nobody's work but its own: a run nested inside someone's work (a
    // synchronous load) does not lend it to whatever else comes due meanwhile.
    WorkContext::Scope nobodys(nullptr);

    double realStart = realNow();
    while (true) {
        bool handled = false;
        turn.release();

        // 1. Timers that are due.
        auto& due = turn.due;
        Date now = Clock::now();
        {
            std::lock_guard lock(d.mutex);
            d.timers.erase(std::remove_if(d.timers.begin(), d.timers.end(),
                                          [](const Impl::TimerEntry& e) { return !e.timer->isValid(); }),
                           d.timers.end());
            for (const auto& e : d.timers)
                if (d.matches(e.mode, mode) && e.timer->fireDate() <= now) due.push_back(e.timer);
        }
        for (auto& timer : due) {
            if (!timer->isValid() || timer->fireDate() > Clock::now()) continue;
            if (timer->repeats()) {
                // Skip missed firings, as the platform does.
                Date next = timer->fireDate();
                double step = timer->interval() > 0 ? timer->interval() : 0.0001;
                Date t = Clock::now();
                while (next <= t) next = next.addingSeconds(step);
                timer->fireDate_.store(next.seconds);
            }
            timer->fire();
        }

        // 2. Performs queued for this mode.
        auto& toRun = turn.toRun;
        {
            std::lock_guard lock(d.mutex);
            for (auto it = d.performs.begin(); it != d.performs.end();) {
                if (d.matches(it->mode, mode)) {
                    toRun.push_back(std::move(it->fn));
                    it = d.performs.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& fn : toRun) {
            if (fn) fn();
            handled = true;
        }

        // 3. Signalled sources.
        auto& ready = turn.ready;
        {
            std::lock_guard lock(d.mutex);
            d.sources.erase(std::remove_if(d.sources.begin(), d.sources.end(),
                                           [](const Impl::SourceEntry& e) { return !e.source->isValid(); }),
                            d.sources.end());
            for (const auto& e : d.sources)
                if (d.matches(e.mode, mode) && e.source->signalled_.load()) ready.push_back(e.source);
        }
        for (auto& source : ready) {
            if (!source->signalled_.exchange(false) || !source->isValid()) continue;
            if (auto handler = source->handlerCopy()) handler();
            handled = true;
        }

        // 4. Decide whether this run is over.
        auto& pfds = turn.pfds;
        auto& ids = turn.ids;
        pfds.clear();
        ids.clear();
        double timeout = -1; // seconds; negative = no limit
        bool anything = false;
        // One reading of the clock serves every timer's wait.
        const Date waitFrom = Clock::isVirtual() ? Date{} : Clock::now();
        {
            std::lock_guard lock(d.mutex);
            if (d.stopRequested) {
                d.stopRequested = false;
                return Result::Stopped;
            }
            if (handled && returnAfterSourceHandled) return Result::HandledSource;
            pfds.push_back({d.wakeFd, POLLIN, 0});
            for (const auto& [id, e] : d.fds) {
                if (!d.matches(e.mode, mode)) continue;
                pfds.push_back({e.fd, e.events, 0});
                ids.push_back(id);
                anything = true;
            }
            for (const auto& e : d.sources)
                if (d.matches(e.mode, mode)) anything = true;
            bool pendingPerform = false;
            for (const auto& p : d.performs)
                if (d.matches(p.mode, mode)) pendingPerform = true;
            if (pendingPerform) {
                anything = true;
                timeout = 0;
            }
            for (const auto& e : d.timers) {
                if (!d.matches(e.mode, mode)) continue;
                anything = true;
                if (!Clock::isVirtual()) {
                    double wait = std::max(0.0, e.timer->fireDate().timeIntervalSince(waitFrom));
                    timeout = timeout < 0 ? wait : std::min(timeout, wait);
                }
            }
            // Performs added from here on must wake the wait below (PopMode clears this on the
            // ways out that do not wait).
            if (anything) d.polling.store(true);
        }
        if (!anything) return Result::Finished;
        Date nowAfter = Clock::now();
        if (nowAfter >= limit) return Result::TimedOut;
        if (!Clock::isVirtual()) {
            double toLimit = limit.timeIntervalSince(nowAfter);
            timeout = timeout < 0 ? toLimit : std::min(timeout, toLimit);
        }
        if (maxRealWait >= 0) {
            double left = maxRealWait - (realNow() - realStart);
            if (left <= 0) return Result::TimedOut;
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }

        // 5. Wait for a descriptor, a wake-up or the next timer.
        int ms = timeout < 0 ? -1 : static_cast<int>(std::min(timeout * 1000.0 + 0.999, 3.6e6));
        int n = ::poll(pfds.data(), pfds.size(), ms);
        d.polling.store(false);
        if (n < 0 && errno != EINTR) return Result::Finished;
        if (n > 0) {
            if (pfds[0].revents & POLLIN) {
                std::uint64_t drained;
                while (::read(d.wakeFd, &drained, sizeof drained) > 0) {
                }
            }
            for (std::size_t i = 1; i < pfds.size(); ++i) {
                if (!pfds[i].revents) continue;
                FdCallback callback;
                {
                    std::lock_guard lock(d.mutex);
                    auto it = d.fds.find(ids[i - 1]);
                    if (it == d.fds.end()) continue;
                    callback = it->second.callback;
                }
                if (callback) callback(pfds[i].fd, pfds[i].revents);
                handled = true;
            }
            if (handled && returnAfterSourceHandled) return Result::HandledSource;
        }
    }
}

// ---- Helpers ----------------------------------------------------------------------------

void performOnMainThread(std::function<void()> fn, bool wait) {
    if (RunLoop::isMainThread()) {
        if (wait) fn();
        else RunLoop::main().perform(std::move(fn));
        return;
    }
    if (!wait) {
        RunLoop::main().perform(std::move(fn));
        return;
    }
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    RunLoop::main().perform([fn = std::move(fn), done] {
        fn();
        std::lock_guard lock(done->m);
        done->done = true;
        done->cv.notify_all();
    });
    std::unique_lock lock(done->m);
    done->cv.wait(lock, [&] { return done->done; });
}

std::shared_ptr<Timer> performAfterDelay(std::function<void()> fn, double delay, std::string_view mode) {
    auto timer = Timer::create(delay, false, [fn = std::move(fn)](Timer&) { fn(); });
    RunLoop::current().addTimer(timer, mode);
    return timer;
}

namespace {
// Kept for the program's life: work may end on a worker thread while statics go.
std::mutex& workEndedMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::shared_ptr<RunLoopSource>& workEndedSlot() {
    static auto* slot = new std::shared_ptr<RunLoopSource>;
    return *slot;
}
// Whether a source is set: the work that ends while nobody waits costs one load.
std::atomic<bool> gWorkEndedWatched{false};
} // namespace

void setWorkEndedSource(std::shared_ptr<RunLoopSource> source) {
    std::lock_guard lock(workEndedMutex());
    gWorkEndedWatched.store(source != nullptr);
    workEndedSlot() = std::move(source);
}

void noteWorkEnded() {
    if (!gWorkEndedWatched.load()) return;
    std::shared_ptr<RunLoopSource> source;
    {
        std::lock_guard lock(workEndedMutex());
        source = workEndedSlot();
    }
    if (source) source->signal();
}

// ---- Clock ------------------------------------------------------------------------------

namespace {
std::atomic<bool> gVirtual{false};
std::mutex gClockMutex;
Date gVirtualNow;
} // namespace

Date Date::now() { return Clock::now(); }

Date Clock::now() {
    if (gVirtual.load()) {
        std::lock_guard lock(gClockMutex);
        return gVirtualNow;
    }
    using namespace std::chrono;
    double unixSeconds = duration<double>(system_clock::now().time_since_epoch()).count();
    return Date::fromUnix(unixSeconds);
}

bool Clock::isVirtual() { return gVirtual.load(); }

void Clock::useVirtual(Date start) {
    {
        std::lock_guard lock(gClockMutex);
        gVirtualNow = start;
    }
    gVirtual.store(true);
    RunLoop::wakeAll();
}

void Clock::useReal() {
    gVirtual.store(false);
    RunLoop::wakeAll();
}

void Clock::advance(double seconds) {
    {
        std::lock_guard lock(gClockMutex);
        gVirtualNow = gVirtualNow.addingSeconds(seconds);
    }
    RunLoop::wakeAll();
}

} // namespace quillan::foundation
