#pragma once
// Main thread only.
// The one way into a page's script heap, and the budget its web view's pages share.
//
// The gate owns the page's heap and hands its context to nothing else: code of the page runs only
// inside a passage through the gate, whatever led there (a script, an event, a timer, an evaluated
// statement, a call or a read of the app's). A passage runs against the page's clock and within its
// memory cap, and the main thread it took is counted in the budget of the page's web view, which
// says whether the view's pages are still within their share of the main thread. So is the main
// thread the app takes outside the heap for what the page asks (its navigations, with the commands
// a bridge runs for them, the files read for it): the page that keeps the app busy on its behalf is
// stopped as one that computes is. Counting takes two readings of the steady clock and no
// allocation. The gate decides whether the page must stop and why; the page carries that out.

#include <duktape.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillan::script {
class ScriptHeap;
}

namespace quillan::ui {
class AlertView;
}

namespace quillan::ui::web {

struct PageLimits {
    // The page's heap and its document together.
    std::size_t memoryBytes = 64u << 20;
    double secondsPerEntry = 1.0;
    std::size_t maximumTimers = 1000;
    // An interval timer fires at most this often.
    double minimumInterval = 0.01;
    // The main thread the app's pages may take together, whichever web views they are in: more
    // than `busyShare` of the last `busyWindow` seconds (their entries and their parses, in wall
    // time) stops the view's page that took the most of it.
    double busyWindow = 10;
    double busyShare = 0.5;
    // Lines a web view's pages may write to the log (console lines and their errors): `logBurst`
    // at once, then `logLinesPerSecond`; each cut at `logLineBytes`.
    double logBurst = 1000;
    double logLinesPerSecond = 2;
    std::size_t logLineBytes = 1000;
    // Alerts of a web view's pages waiting on screen at once (more are dropped); an alert's text
    // is cut at `alertTextBytes`.
    std::size_t alertsWaiting = 4;
    std::size_t alertTextBytes = 4096;
    // The longest address (or form body) a page may ask to go to.
    std::size_t maximumRequestBytes = 2u << 20;
    // Requests refused for the limits above within the busy window that stop the page.
    std::size_t refusalsToStop = 100;

    bool operator==(const PageLimits&) const = default;
};

// What a web view's pages share of the app, whichever of them runs (an ad slot that shows its pages
// in several web views gives them all one). Every budget whose pages run is also counted in the
// app's one share of the main thread. Main thread only.
class PageBudget {
public:
    using Instant = std::chrono::steady_clock::time_point;

    explicit PageBudget(const PageLimits& limits);
    ~PageBudget();
    PageBudget(const PageBudget&) = delete;
    PageBudget& operator=(const PageBudget&) = delete;
    const PageLimits& limits() const { return limits_; }

    enum class Share {
        Within,
        // The view's pages alone took more than the share of the window.
        PassedByView,
        // The app's running pages together took more than the share, and this view's the most.
        PassedByApp,
    };
    // `seconds` of the main thread taken by a page of the view, ending `now`: whether its pages
    // are still within what they may take of the window.
    Share spend(double seconds, Instant now);
    // Runs `work` done for the view's pages outside their heaps and spends the main thread it took,
    // less what was spent within it (by passages into a page, here or in another view).
    template <class Work>
    Share charge(Work&& work);
    // Seconds spent so far by every budget together: what was counted while some work ran is the
    // difference.
    static double spentByAll() { return spentByAll_; }
    // A line may be written to the log now (and is counted).
    bool takeLogLine();
    // An alert of a page may wait on screen now (and is counted while it waits).
    bool admitAlert(const std::shared_ptr<AlertView>& alert);
    // A request refused for a limit; false once the pages keep pushing (too many in the window).
    bool refuse();

    // A page the app or the user opens in the view (not one its pages load themselves): what the
    // view's pages took before no longer counts against it, and a view whose pages were stopped
    // for their share runs pages again. Nothing changes while a page of the budget still runs (in
    // another of the views that share it).
    void beginAfresh();
    // A page of the view starts: it runs among the app's pages. False when the view runs no
    // further page of those its pages load themselves (they were stopped twice for their share).
    bool pageStarts();
    enum class Ending { Left, Stopped, StoppedForShare };
    // A page that started ends: left for another, or stopped. What the view's pages took of the
    // main thread stays counted (the next page starts from where this one left off); while none of
    // them runs it is not held against the app's other pages, whose share it no longer takes. The
    // refusals a stopped page met are forgotten.
    void pageEnds(Ending how);
    bool runsPages() const { return shareStops_ < 2; }
    // What the view's pages took of the main thread over the window ending `now`, by the clocks of
    // their own entries.
    double taken(Instant now) { return busy_.total(now); }

private:
    // Amounts over the last window, in slots of a twentieth of it.
    struct Window {
        std::array<double, 20> slots{};
        long long last = 0;
        double slotSeconds = 0.5;
        double total(Instant now);
        void add(Instant now, double amount);
        void advance(Instant now);
    };

    // Every budget alive: the app's ledger of the main thread is the busy windows of those whose
    // pages run.
    static std::vector<PageBudget*>& all();
    static inline double spentByAll_ = 0;

    PageLimits limits_;
    Window busy_;
    Window refusals_;
    double logTokens_ = 0;
    Instant logRefilled_;
    std::vector<std::weak_ptr<AlertView>> alerts_;
    // Pages of the view that have started and not ended.
    int running_ = 0;
    int shareStops_ = 0;
};

template <class Work>
PageBudget::Share PageBudget::charge(Work&& work) {
    const double spentBefore = spentByAll_;
    const Instant began = std::chrono::steady_clock::now();
    work();
    const Instant ended = std::chrono::steady_clock::now();
    const double took = std::chrono::duration<double>(ended - began).count() - (spentByAll_ - spentBefore);
    return spend(took > 0 ? took : 0, ended);
}

// A callable lent for the length of one call: no copy, no allocation.
template <class Signature>
class Lent;
template <class R, class... Args>
class Lent<R(Args...)> {
public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Lent>>>
    Lent(F&& f) // implicit: a lambda is lent where a function is passed
        : object_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* object, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
          }) {}
    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

class PageGate {
public:
    using Body = Lent<void(duk_context*)>;
    using Instant = PageBudget::Instant;

    // Why a passage stops the page.
    enum class Stop {
        None,
        PastTime,
        OutOfMemory,
        // Its web view's pages alone took more than the share of the main thread.
        PastViewShare,
        // The app's pages together took more than the share, and its view's the most.
        PastAppShare,
        // The page was stopped while its code ran (a limit it kept pushing past).
        StoppedInside,
    };
    struct Passage {
        // The body ran to its end, and the page runs on.
        bool ran = false;
        Stop stop = Stop::None;
    };

    PageGate(const PageLimits& limits, std::shared_ptr<PageBudget> budget);
    ~PageGate();
    PageGate(const PageGate&) = delete;
    PageGate& operator=(const PageGate&) = delete;

    // Makes the heap, whose natives find `owner` through it; false when the engine could not start.
    bool open(void* owner);
    bool isOpen() const { return heap_ != nullptr && !shutting_; }
    PageBudget& budget() const { return *budget_; }

    // Runs `body` in the heap. The outermost passage starts the clock and counts the main thread
    // taken since `began` (the work that led to it, a parse, included). When the code throws,
    // `failed` is called with the error at the top of the stack, still against the clock. Nothing
    // runs when the gate is shut.
    Passage enter(Body body, Body failed, Instant began);
    Passage enter(Body body, Body failed) { return enter(body, failed, std::chrono::steady_clock::now()); }

    // Runs `work` the app does outside the heap on the page's behalf (what a request of the page
    // makes it do: a bridge's command run as the page navigates, a file read for it) and counts the
    // main thread it takes in the budget, as a passage's is counted, less what passages within it
    // counted themselves (a callback evaluated in the page, or in another). Inside a passage, the
    // work is that passage's. The passage answered says whether the page must stop for its share.
    Passage charge(Lent<void()> work);

    // The heap goes: at once, or, while code of the page runs, once it has unwound (it stops at the
    // engine's next check).
    void shut();

    // Memory outside the engine on the page's behalf (its document, its timers) counts against the
    // same cap.
    bool reserve(std::size_t bytes);
    void release(std::size_t bytes);
    // Whether work done now for the page (a parse inside a passage) must stop.
    bool outOfTime() const;

private:
    PageLimits limits_;
    std::shared_ptr<PageBudget> budget_;
    std::unique_ptr<script::ScriptHeap> heap_;
    int depth_ = 0;
    bool shutting_ = false;
};

} // namespace quillan::ui::web
