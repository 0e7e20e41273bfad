#pragma once
// A limit on the processor time the calling thread spends on one piece of work that reads outside
// input (a feed, read on a worker): the readers it runs charge their steps to it, and stop once it
// has run out. A library call (libxml2's parse) is reached only through its callbacks, so a reader
// charges each of them, and bounds what may happen between two of them before it calls the library.
//
// Processor time, not the wall's: a busy machine holds the work off the processor without spending
// its budget, so a reader that fits its budget on a quiet machine fits it on a loaded one. The clock
// is read every kStepsBetweenReadings steps (a step is about an element, an attribute or 256 bytes
// of text: well under a microsecond of the parser's), so the readings cost nothing beside the work.

#include <cstddef>
#include <stdexcept>
#include <string>

namespace quillan::foundation {

// The processor time the calling thread has used, in seconds.
double threadProcessorSeconds();

class ProcessorBudget {
public:
    static constexpr std::size_t kStepsBetweenReadings = 4096;

    // What a reader throws, where it cannot simply stop, when the budget has run out.
    class Exhausted : public std::runtime_error {
    public:
        explicit Exhausted(double seconds);
        double seconds() const { return seconds_; }

    private:
        double seconds_;
    };

    // `seconds` of this thread's processor time from now, the thread's budget until it goes. One
    // made while another is current ends no later than that one does.
    explicit ProcessorBudget(double seconds);
    ~ProcessorBudget();
    ProcessorBudget(const ProcessorBudget&) = delete;
    ProcessorBudget& operator=(const ProcessorBudget&) = delete;

    // The calling thread's budget (null: none).
    static ProcessorBudget* current();

    // Charges `steps`; whether the budget has run out (once it has, it stays so).
    bool spend(std::size_t steps = 1) {
        if (exhausted_) return true;
        steps_ += steps;
        if (steps_ < kStepsBetweenReadings) return false;
        steps_ = 0;
        return readClock();
    }
    // Charges `steps` and throws Exhausted once the budget has run out.
    void spendOrThrow(std::size_t steps = 1) {
        if (spend(steps)) throw Exhausted(seconds_);
    }
    // The same for the thread's budget, if any.
    static void charge(std::size_t steps = 1) {
        if (ProcessorBudget* budget = current()) budget->spendOrThrow(steps);
    }

    double seconds() const { return seconds_; }
    bool exhausted() const { return exhausted_; }

private:
    bool readClock();

    double seconds_;
    double endsAt_;
    std::size_t steps_ = 0;
    bool exhausted_ = false;
    ProcessorBudget* outer_;
};

} // namespace quillan::foundation
