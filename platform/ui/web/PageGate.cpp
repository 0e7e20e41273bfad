/*
 * Meters the main thread time, log lines, alerts and refused requests of a web view's pages, and
 * runs calls into a page's script heap under a clock and a memory cap. An outermost entry starts
 * the clock, runs the body in a protected call, then charges the time since `began` to the shared
 * budget, which weighs it against the view's own share and the app's. The outcome goes back as a
 * passage naming any limit met; acting on it is left to the caller. Nested entries run under the
 * outer one's clock and charge. A heap shut during an entry is freed only when the outermost entry
 * ends.
 */
#include "platform/ui/web/PageGate.h"

#include "platform/script/ScriptHeap.h"
#include "platform/ui/AlertView.h"

#include <algorithm>
#include <cmath>

namespace quillan::ui::web {

// ---- The budget a web view's pages share, and the app's share of the main thread ---------------

void PageBudget::Window::advance(Instant now) {
    const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    const auto slot = static_cast<long long>(std::floor(seconds / slotSeconds));
    // The same slot, or an earlier time, changes nothing, so amounts always go to the newest slot
    // reached.
    if (slot <= last) return;
    const auto count = static_cast<long long>(slots.size());
    if (slot - last >= count) {
        slots.fill(0);
    } else {
        // Slots are reused in a ring, so those entered since `last` must lose their old amounts.
        // With 10 slots, going from 23 to 25 clears indexes 4 and 5.
        for (long long s = last + 1; s <= slot; ++s) slots[static_cast<std::size_t>(s % count)] = 0;
    }
    last = slot;
}

double PageBudget::Window::total(Instant now) {
    advance(now);
    double sum = 0;
    for (double amount : slots) sum += amount;
    return sum;
}

void PageBudget::Window::add(Instant now, double amount) {
    advance(now);
    slots[static_cast<std::size_t>(last % static_cast<long long>(slots.size()))] += amount;
}

std::vector<PageBudget*>& PageBudget::all() {
    // Never destroyed: a view kept by a static may go after it.
    static auto* budgets = new std::vector<PageBudget*>;
    return *budgets;
}

PageBudget::PageBudget(const PageLimits& limits) : limits_(limits), logTokens_(limits.logBurst) {
    // The floor of 0.02 keeps the slot length above zero, as `advance` divides by it; it must be
    // set before the first `advance`.
    const double slot = std::max(limits.busyWindow, 0.02) / static_cast<double>(busy_.slots.size());
    busy_.slotSeconds = refusals_.slotSeconds = slot;
    const auto now = std::chrono::steady_clock::now();
    busy_.advance(now);
    refusals_.advance(now);
    logRefilled_ = now;
    all().push_back(this);
}

PageBudget::~PageBudget() { std::erase(all(), this); }

PageBudget::Share PageBudget::spend(double seconds, Instant now) {
    busy_.add(now, seconds);
    spentByAll_ += seconds;
    const double share = limits_.busyShare * limits_.busyWindow;
    const double own = busy_.total(now);
    if (own > share) return Share::PassedByView;
    // The app's pages together. Past the share, the view that took the most of it is the one
    // stopped (as its page runs): a view that took less runs on, whatever the others took. A view
    // none of whose pages runs (stopped, or gone for another on its way) takes nothing more, so
    // what it took is not held against the others.
    double app = 0;
    double most = 0;
    for (PageBudget* budget : all()) {
        if (budget != this && budget->running_ == 0) continue;
        const double taken = budget == this ? own : budget->busy_.total(now);
        app += taken;
        most = std::max(most, taken);
    }
    if (app <= share) return Share::Within;
    // `most` includes this view's own time, so a tie stops the view now spending. With a share of
    // 5 seconds and views at 3 and 2.5, the first is stopped when it spends, the second is not.
    return own >= most ? Share::PassedByApp : Share::Within;
}

bool PageBudget::takeLogLine() {
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - logRefilled_).count();
    logRefilled_ = now;
    // Fractions of a line carry over: 0.5 left, plus half a second at 2 lines a second, gives 1.5;
    // one line is granted and 0.5 stays.
    logTokens_ = std::min(limits_.logBurst, logTokens_ + elapsed * limits_.logLinesPerSecond);
    if (logTokens_ < 1) return false;
    logTokens_ -= 1;
    return true;
}

bool PageBudget::admitAlert(const std::shared_ptr<AlertView>& alert) {
    std::erase_if(alerts_, [](const std::weak_ptr<AlertView>& a) {
        auto shown = a.lock();
        return !shown || !shown->isVisible();
    });
    if (alerts_.size() >= limits_.alertsWaiting) return false;
    alerts_.push_back(alert);
    return true;
}

bool PageBudget::refuse() {
    const auto now = std::chrono::steady_clock::now();
    refusals_.add(now, 1);
    // The new refusal is already in the total, so with a limit of 3 the fourth within the window
    // returns false.
    return refusals_.total(now) <= static_cast<double>(limits_.refusalsToStop);
}

void PageBudget::beginAfresh() {
    // Does nothing while a page of the view runs; the log allowance and waiting alerts are never
    // reset here.
    if (running_ > 0) return;
    busy_.slots.fill(0);
    refusals_.slots.fill(0);
    shareStops_ = 0;
}

bool PageBudget::pageStarts() {
    if (!runsPages()) return false;
    ++running_;
    return true;
}

void PageBudget::pageEnds(Ending how) {
    if (running_ > 0) --running_;
    if (how == Ending::Left) return;
    // A stopped page's refusals are cleared so they don't count against the next page; its busy
    // time stays.
    refusals_.slots.fill(0);
    if (how == Ending::StoppedForShare) ++shareStops_;
}

// ---- The gate ------------------------------------------------------------------------------------

PageGate::PageGate(const PageLimits& limits, std::shared_ptr<PageBudget> budget)
    : limits_(limits), budget_(std::move(budget)) {}

PageGate::~PageGate() = default;

bool PageGate::open(void* owner) {
    heap_ = std::make_unique<script::ScriptHeap>(limits_.memoryBytes, owner);
    if (heap_->context()) return true;
    heap_.reset();
    return false;
}

PageGate::Passage PageGate::enter(Body body, Body failed, Instant began) {
    Passage passage;
    if (!isOpen()) return passage;
    duk_context* ctx = heap_->context();
    const bool outer = depth_ == 0;
    if (outer) {
        heap_->clearMemoryRefused();
        heap_->startClock(limits_.secondsPerEntry);
    }
    ++depth_;
    const duk_idx_t top = duk_get_top(ctx);
    auto run = [](duk_context* c, void* data) -> duk_ret_t {
        (*static_cast<Body*>(data))(c);
        return 0;
    };
    const duk_int_t rc = duk_safe_call(ctx, run, &body, 0, 1);
    if (rc != DUK_EXEC_SUCCESS && !shutting_) failed(ctx);
    // Drops the call's one result or error, and whatever `failed` left, so entries don't grow the
    // value stack.
    duk_set_top(ctx, top);
    --depth_;
    if (!outer) {
        passage.ran = rc == DUK_EXEC_SUCCESS && !shutting_;
        return passage;
    }
    // Both limits are read before the clock is stopped.
    const bool late = !shutting_ && heap_->outOfTime();
    const bool full = heap_->memoryRefused();
    heap_->stopClock();
    const Instant ended = std::chrono::steady_clock::now();
    const PageBudget::Share share = budget_->spend(std::chrono::duration<double>(ended - began).count(), ended);
    if (shutting_) {
        // Stopped while it ran: its memory goes now.
        heap_.reset();
        shutting_ = false;
        passage.stop = Stop::StoppedInside;
    } else if (late || full) {
        passage.stop = full ? Stop::OutOfMemory : Stop::PastTime;
    } else if (share != PageBudget::Share::Within) {
        passage.stop = share == PageBudget::Share::PassedByView ? Stop::PastViewShare : Stop::PastAppShare;
    }
    passage.ran = rc == DUK_EXEC_SUCCESS && passage.stop == Stop::None;
    return passage;
}

PageGate::Passage PageGate::charge(Lent<void()> work) {
    Passage passage;
    // Inside an entry the outermost `enter` already counts this time, so charging it here would
    // count it twice.
    if (depth_ > 0) {
        work();
        passage.ran = true;
        return passage;
    }
    // The budget stays while the work runs, whatever becomes of the page meanwhile.
    const std::shared_ptr<PageBudget> budget = budget_;
    switch (budget->charge(work)) {
    case PageBudget::Share::Within: passage.ran = true; break;
    case PageBudget::Share::PassedByView: passage.stop = Stop::PastViewShare; break;
    case PageBudget::Share::PassedByApp: passage.stop = Stop::PastAppShare; break;
    }
    return passage;
}

void PageGate::shut() {
    if (!heap_) return;
    if (depth_ == 0) {
        heap_.reset();
        return;
    }
    // The engine is still on the call stack, so the heap can't be freed yet; the outermost `enter`
    // does it.
    shutting_ = true;
    heap_->stop();
}

bool PageGate::reserve(std::size_t bytes) { return heap_ && heap_->reserve(bytes); }

void PageGate::release(std::size_t bytes) {
    // Memory may be given back after the heap has gone; then there is nothing to adjust.
    if (heap_) heap_->release(bytes);
}

bool PageGate::outOfTime() const { return heap_ && heap_->outOfTime(); }

} // namespace quillan::ui::web
