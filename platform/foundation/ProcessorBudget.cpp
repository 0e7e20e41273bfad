/*
 * Keeps a per-thread chain of nested time limits: construction makes a budget current and links it
 * to the previous one, which destruction restores, so budgets must end on their own thread,
 * innermost first.
 */
#include "platform/foundation/ProcessorBudget.h"

#include <algorithm>
#include <cstdio>
#include <time.h>

namespace quillan::foundation {

namespace {
thread_local ProcessorBudget* tCurrentBudget = nullptr;

std::string exhaustedMessage(double seconds) {
    char text[96];
    std::snprintf(text, sizeof text, "the work took more than %g s of processing", seconds);
    return text;
}
} // namespace

double threadProcessorSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

ProcessorBudget::Exhausted::Exhausted(double seconds) : std::runtime_error(exhaustedMessage(seconds)), seconds_(seconds) {}

ProcessorBudget::ProcessorBudget(double seconds)
    : seconds_(seconds), endsAt_(threadProcessorSeconds() + std::max(seconds, 0.0)), outer_(tCurrentBudget) {
    // Asked for 5 s with 2 s left outside, endsAt_ minus 5 gives back the starting time, and
    // seconds_ becomes 2.
    if (outer_ && outer_->endsAt_ < endsAt_) {
        // What is left of the outer one is this one's: a reader stopped by it says so.
        seconds_ = std::max(outer_->endsAt_ - (endsAt_ - std::max(seconds, 0.0)), 0.0);
        endsAt_ = outer_->endsAt_;
    }
    // Without this, a budget made after the outer one ran out would allow steps until its first
    // clock reading.
    if (outer_) exhausted_ = outer_->exhausted_;
    tCurrentBudget = this;
}

ProcessorBudget::~ProcessorBudget() { tCurrentBudget = outer_; }

ProcessorBudget* ProcessorBudget::current() { return tCurrentBudget; }

// spend() stops calling this once exhausted_ is set, so the assignment cannot clear it.
bool ProcessorBudget::readClock() {
    exhausted_ = threadProcessorSeconds() >= endsAt_;
    return exhausted_;
}

} // namespace quillan::foundation
