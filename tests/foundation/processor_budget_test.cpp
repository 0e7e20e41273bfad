// A processor budget: spent by the thread's own work (not by waiting), read at intervals of steps,
// and one made inside another ends no later than it.
#include "platform/foundation/ProcessorBudget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace quillan::foundation;

namespace {

TEST(ProcessorBudget, RunsOutWithTheThreadsWorkNotWithWaiting) {
    EXPECT_EQ(ProcessorBudget::current(), nullptr);
    const double before = threadProcessorSeconds();
    ProcessorBudget budget(0.02);
    EXPECT_EQ(ProcessorBudget::current(), &budget);
    // Waiting spends nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(budget.spend(ProcessorBudget::kStepsBetweenReadings));
    volatile std::size_t work = 0;
    while (!budget.spend()) work = work + 1;
    // Run out only once the thread has worked its 0.02 s since the budget began.
    EXPECT_GE(threadProcessorSeconds() - before, 0.02);
    // Once run out, it stays so.
    EXPECT_TRUE(budget.spend(0));
    EXPECT_THROW(ProcessorBudget::charge(), ProcessorBudget::Exhausted);
}

TEST(ProcessorBudget, OneInsideAnotherEndsNoLaterThanIt) {
    ProcessorBudget outer(0);
    {
        ProcessorBudget inner(60);
        EXPECT_EQ(ProcessorBudget::current(), &inner);
        EXPECT_EQ(inner.seconds(), 0);
        EXPECT_TRUE(inner.spend(ProcessorBudget::kStepsBetweenReadings));
        try {
            ProcessorBudget::charge();
            ADD_FAILURE() << "no exhaustion";
        } catch (const ProcessorBudget::Exhausted& e) {
            EXPECT_EQ(e.seconds(), 0);
        }
    }
    EXPECT_EQ(ProcessorBudget::current(), &outer);
    // Without a budget, charging does nothing.
    std::thread([] {
        EXPECT_EQ(ProcessorBudget::current(), nullptr);
        EXPECT_NO_THROW(ProcessorBudget::charge(ProcessorBudget::kStepsBetweenReadings * 2));
    }).join();
}

} // namespace
