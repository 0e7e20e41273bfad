/*
 * Exercises the run loop, its timers and sources, the operation queue, the background worker pool
 * and the notification center through what callers can observe: order of execution, run results,
 * counts and the thread used. Timer tests move a virtual clock by hand, while tests that need a
 * loop with nothing else on it start a thread and use that thread's own loop. Results written on
 * such a thread are read after it is joined. The main loop, the clock, the work-ended source and
 * the worker pool are shared between tests, so a test that changes one puts it back or drains it
 * before it ends.
 */
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/WorkEnded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

using namespace quillan::foundation;

namespace {
// Holds the clock at 1000 for the length of a test, so expected dates read as 1000 plus the
// interval. The destructor restores real time even when an assertion leaves the test early; later
// tests take deadlines from Date::now() and need a clock that moves.
struct VirtualClock {
    VirtualClock() { Clock::useVirtual(Date{1000}); }
    ~VirtualClock() { Clock::useReal(); }
};
} // namespace

TEST(RunLoop, PerformsAndTimersRunInOrderOnTheVirtualClock) {
    VirtualClock clock;
    std::vector<std::string> order;
    auto& loop = RunLoop::main();
    // Added in the reverse of their due order, so the result can't come from the order of
    // insertion.
    performAfterDelay([&] { order.push_back("t2"); }, 2.0);
    performAfterDelay([&] { order.push_back("t1"); }, 1.0);
    auto cancelled = performAfterDelay([&] { order.push_back("never"); }, 1.5);
    loop.perform([&] { order.push_back("p"); });
    cancelled->invalidate();

    // The clock stands still at 1000, so neither timer is due and the perform alone can satisfy
    // the condition.
    loop.runUntil([&] { return order.size() == 1; }, 2);
    EXPECT_EQ(order, (std::vector<std::string>{"p"}));
    // At 1001 the timer "t1" is due, but not "t2" at 1002. The next step goes to 1006, past the
    // cancelled 1.5 s timer as well, so an invalidation that had not taken effect would show up as
    // "never" in the list.
    Clock::advance(1.0);
    loop.runUntil([&] { return order.size() == 2; }, 2);
    Clock::advance(5.0);
    loop.runUntil([&] { return order.size() == 3; }, 2);
    EXPECT_EQ(order, (std::vector<std::string>{"p", "t1", "t2"}));
}

TEST(RunLoop, RepeatingTimerSkipsMissedFirings) {
    VirtualClock clock;
    int fired = 0;
    auto timer = Timer::scheduled(0.25, true, [&](Timer&) { ++fired; });
    Clock::advance(1.0); // four intervals pass at once: one firing, as the platform does
    RunLoop::main().runUntil([&] { return fired == 1; }, 2);
    // The condition is never true, so the loop runs out its limit and gets the chance to make any
    // surplus firing before the count is checked.
    RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_EQ(fired, 1);
    // The clock reaches 1001.25, one interval after the last missed date, 1001: the repeats stay
    // on the original 0.25 s grid.
    Clock::advance(0.25);
    RunLoop::main().runUntil([&] { return fired == 2; }, 2);
    timer->invalidate();
    EXPECT_EQ(fired, 2);
}

// What moves the virtual clock timer by timer asks when the first timer of a mode is due: invalid
// timers and those of other modes do not count, those of the common modes do.
TEST(RunLoop, TheNextTimerIsTheFirstValidOneOfTheMode) {
    VirtualClock clock;
    // A loop of its own, with no timer of another test on it.
    std::thread([] {
        auto& loop = RunLoop::current();
        // With no timer to wait for, the result is empty rather than some far date.
        EXPECT_FALSE(loop.nextTimerFireDate());
        auto make = [&](double in, std::string_view mode) {
            auto timer = Timer::create(in, false, [](Timer&) {});
            loop.addTimer(timer, mode);
            return timer;
        };
        // Due at 1005, 1002 and 1001 in turn. The earliest belongs to another mode, so the default
        // mode must answer 1002.
        auto later = make(5, kDefaultRunLoopMode);
        auto sooner = make(2, kDefaultRunLoopMode);
        auto elsewhere = make(1, "PrivateMode");
        EXPECT_EQ(loop.nextTimerFireDate(), Date{1002});
        EXPECT_EQ(loop.nextTimerFireDate("PrivateMode"), Date{1001});
        sooner->invalidate();
        EXPECT_EQ(loop.nextTimerFireDate(), Date{1005});
        // Due at 1003, before the remaining default timer at 1005, so it becomes the default
        // mode's answer only if common-mode timers are counted there.
        auto common = make(3, kRunLoopCommonModes);
        EXPECT_EQ(loop.nextTimerFireDate(), Date{1003});
        for (const auto& timer : {later, elsewhere, common}) timer->invalidate();
        EXPECT_FALSE(loop.nextTimerFireDate());
    }).join();
}

TEST(RunLoop, PrivateModeRunsOnlyItsOwnItems) {
    auto& loop = RunLoop::main();
    bool defaultRan = false, privateRan = false;
    // Queued first on purpose: without the filter by mode it would run before the private item.
    loop.perform([&] { defaultRan = true; }, kDefaultRunLoopMode);
    loop.perform([&] { privateRan = true; }, "PrivateMode");
    auto r = loop.runMode("PrivateMode", Date::now().addingSeconds(1));
    EXPECT_EQ(r, RunLoop::Result::HandledSource);
    EXPECT_TRUE(privateRan);
    EXPECT_FALSE(defaultRan);
    // The item held back is kept, not dropped, and runs once the default mode does. Running it
    // here also matters because it refers to a local of this test and must not stay queued on the
    // main loop.
    loop.runUntil([&] { return defaultRan; }, 2);
    EXPECT_TRUE(defaultRan);
}

TEST(RunLoop, StopEndsTheCurrentRunAndSourcesWakeIt) {
    std::thread::id ranOn;
    bool stopped = false;
    std::thread worker([&] {
        auto& loop = RunLoop::current();
        auto source = std::make_shared<RunLoopSource>([&] {
            ranOn = std::this_thread::get_id();
            RunLoop::current().stop();
        });
        loop.addSource(source);
        // This helper is joined before the loop starts to run, so the signal arrives early and has
        // to stay pending until runMode looks at the source.
        std::thread([source] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            source->signal();
        }).join();
        // With false as the last argument the run goes on after handling a source, and the
        // deadline is out of reach, so it is stop(), called from the source's callback, that ends
        // it.
        stopped = loop.runMode(kDefaultRunLoopMode, Date::distantFuture(), false) == RunLoop::Result::Stopped;
        source->invalidate();
    });
    // Taken before join(), since a joined std::thread no longer has the id of the thread it ran.
    auto id = worker.get_id();
    worker.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(ranOn, id);
}

TEST(RunLoop, WorkAddedByTheRunningThreadIsSeenAndATimerInvalidatedElsewhereWakesItsLoop) {
    std::vector<std::string> order;
    // Each result starts at a value other than the expected one, so a run that never assigned it
    // would fail the test.
    RunLoop::Result chained = RunLoop::Result::Finished, afterInvalidate = RunLoop::Result::Stopped;
    double waited = 0;
    std::thread worker([&] {
        auto& loop = RunLoop::current();
        // A perform that queues the next one: each is seen before the loop waits again.
        loop.perform([&] {
            order.push_back("first");
            RunLoop::current().perform([&] {
                order.push_back("second");
                RunLoop::current().stop();
            });
        });
        // Passing false keeps one run going past "first"; the nested perform has to be picked up
        // by that same run, which its stop() then ends.
        chained = loop.runMode(kDefaultRunLoopMode, Date::now().addingSeconds(10), false);

        // The loop waits only for a timer far off; another thread invalidates it.
        auto timer = Timer::create(3600, false, [](Timer&) {});
        // The timer is all that keeps this mode from being empty. Once it is invalidated nothing
        // is left to wait for, and the run returns Finished instead of lasting to its deadline.
        loop.addTimer(timer);
        std::thread other([timer] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            timer->invalidate();
        });
        const auto start = std::chrono::steady_clock::now();
        afterInvalidate = loop.runMode(kDefaultRunLoopMode, Date::now().addingSeconds(30));
        // A loop that slept through the invalidation would wait about 30 s, until the deadline, so
        // the 10 s bound tells the two cases apart with room for a slow machine.
        waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        other.join();
    });
    worker.join();
    EXPECT_EQ(chained, RunLoop::Result::Stopped);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(afterInvalidate, RunLoop::Result::Finished);
    EXPECT_LT(waited, 10.0);
}

// Work that ends on a worker thread says so to whoever waits for it: a loop with the work-ended
// source wakes then, though the work sent it nothing of its own and nothing else is due.
TEST(RunLoop, WorkEndingOnAWorkerWakesALoopThatWaitsForIt) {
    RunLoop::Result afterJob = RunLoop::Result::Finished, afterOperation = RunLoop::Result::Finished;
    std::size_t jobsLeft = 1, operationsLeft = 1;
    std::thread waiter([&] {
        auto& loop = RunLoop::current();
        // It has no callback: being signalled is enough to wake the loop and make runMode return
        // HandledSource.
        auto source = std::make_shared<RunLoopSource>();
        loop.addSource(source);
        setWorkEndedSource(source);

        std::atomic<bool> go{false};
        performInBackground([&go] {
            while (!go) std::this_thread::yield();
        });
        go = true;
        afterJob = loop.runMode(kDefaultRunLoopMode, Date::now().addingSeconds(5));
        // Read straight after the wake-up, with no further waiting: the count must already have
        // dropped when the source is signalled, or a waiter would wake, see unfinished work and go
        // back to sleep.
        jobsLeft = backgroundWorkCount();

        auto queue = OperationQueue::create();
        std::atomic<bool> release{false};
        queue->addOperationWithBlock([&release] {
            while (!release) std::this_thread::yield();
        });
        release = true;
        afterOperation = loop.runMode(kDefaultRunLoopMode, Date::now().addingSeconds(5));
        operationsLeft = queue->operationCount();

        // The registration is shared by the whole process, so it is cleared before this thread and
        // its loop end; work finishing in later tests must not signal this source.
        setWorkEndedSource(nullptr);
        loop.removeSource(source);
    });
    waiter.join();
    EXPECT_EQ(afterJob, RunLoop::Result::HandledSource);
    EXPECT_EQ(jobsLeft, 0u);
    EXPECT_EQ(afterOperation, RunLoop::Result::HandledSource);
    EXPECT_EQ(operationsLeft, 0u);
}

TEST(RunLoop, PerformOnMainThreadWaitsFromAWorkerAndRunsInlineOnMain) {
    bool inline_ = false;
    // Called on the main thread with waiting asked for, it has to run the block directly: queueing
    // it and waiting would block the very thread that should run it.
    performOnMainThread([&] { inline_ = true; }, true);
    EXPECT_TRUE(inline_);

    std::atomic<bool> done{false};
    bool ranOnMain = false;
    std::thread worker([&] {
        performOnMainThread([&] { ranOnMain = RunLoop::isMainThread(); }, true);
        done = true; // only after the main thread has run it
    });
    // The main loop must run before the join. The worker is blocked until its block has run here,
    // so joining first would leave both threads waiting for each other.
    RunLoop::main().runUntil([&] { return done.load(); }, 5);
    worker.join();
    EXPECT_TRUE(ranOnMain);
}

TEST(OperationQueue, WidthIsNeverExceededAndDependenciesHold) {
    auto queue = OperationQueue::create();
    queue->setMaxConcurrentOperationCount(2);
    std::atomic<int> running{0}, peak{0};
    std::mutex orderMutex;
    std::vector<int> finished;
    std::vector<std::shared_ptr<Operation>> ops;
    for (int i = 0; i < 8; ++i) {
        ops.push_back(BlockOperation::create([&, i] {
            int now = ++running;
            int p = peak.load();
            // Raises peak to now unless it is already as high. A failed exchange reloads p: with
            // now 2 and p 1, if another thread has just stored 2, p becomes 2 and the loop ends.
            while (now > p && !peak.compare_exchange_weak(p, now)) {
            }
            // Holds the slot for a while so that operations overlap and a queue running too many
            // at once would push peak above 2.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            --running;
            std::lock_guard lock(orderMutex);
            finished.push_back(i);
        }));
    }
    // Operation 0 is added first and 7 last, so nothing but the dependency can put 0 after 7.
    ops[0]->addDependency(ops[7]); // 0 waits for 7
    queue->setSuspended(true);
    for (auto& op : ops) queue->addOperation(op);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(finished.empty()); // suspended
    queue->setSuspended(false);
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_LE(peak.load(), 2);
    // Stops here if a number is missing, since pos() would give the list's size for it and the
    // comparison below would mean nothing.
    ASSERT_EQ(finished.size(), 8u);
    auto pos = [&](int v) { return std::find(finished.begin(), finished.end(), v) - finished.begin(); };
    EXPECT_LT(pos(7), pos(0));
}

namespace {
// Finishes only when told, like a request running elsewhere.
class AsyncOperation : public Operation {
public:
    // For such an operation the return of start() is not its end; the queue goes by isFinished().
    bool isConcurrent() const override { return true; }
    bool isFinished() const override { return done.load(); }
    void start() override { started = true; }
    void finish() {
        // The flag is set before the queue is told, because the notice makes it ask isFinished()
        // again.
        done = true;
        stateDidChange();
    }
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
};
} // namespace

TEST(OperationQueue, ConcurrentOperationsHoldTheirSlotUntilFinishedAndPriorityOrders) {
    auto queue = OperationQueue::create();
    queue->setMaxConcurrentOperationCount(1);
    queue->setSuspended(true);
    auto low = std::make_shared<AsyncOperation>();
    auto high = std::make_shared<AsyncOperation>();
    high->setQueuePriority(10);
    queue->addOperation(low);
    queue->addOperation(high);
    queue->setSuspended(false);
    auto waitFor = [](auto pred) {
        // Polls for about a second at most, then tests the condition once more, so a failure is
        // reported instead of hanging the test.
        for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return pred();
    };
    EXPECT_TRUE(waitFor([&] { return high->started.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // With a width of 1, start() of the other operation has long returned, yet its slot is still
    // taken because it has not finished.
    EXPECT_FALSE(low->started.load());
    high->finish();
    EXPECT_TRUE(waitFor([&] { return low->started.load(); }));
    low->finish();
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(queue->operationCount(), 0u);
}

TEST(OperationQueue, StartsByPriorityThenOrderAddedPassingOverWhatIsNotReady) {
    auto queue = OperationQueue::create();
    queue->setMaxConcurrentOperationCount(1);
    queue->setSuspended(true);
    std::map<std::string, std::shared_ptr<AsyncOperation>> ops;
    for (const char* name : {"a", "b", "blocked", "urgent", "dropped", "c"}) ops[name] = std::make_shared<AsyncOperation>();
    ops["blocked"]->setQueuePriority(Operation::kPriorityHigh);
    ops["urgent"]->setQueuePriority(Operation::kPriorityHigh);
    auto gate = std::make_shared<AsyncOperation>(); // in no queue: "blocked" waits for it
    ops["blocked"]->addDependency(gate);
    for (const char* name : {"a", "b", "blocked", "urgent", "dropped", "c"}) queue->addOperation(ops[name]);
    EXPECT_EQ(queue->operationCount(), 6u);
    // An operation that finishes before it is started leaves the queue at once.
    ops["dropped"]->finish();
    EXPECT_EQ(queue->operationCount(), 5u);
    queue->setSuspended(false);

    auto waitFor = [](auto pred) {
        for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return pred();
    };
    std::vector<std::string> started;
    // Waits for the one operation that has started but not finished, records it and finishes it to
    // free the slot. If none appears in time nothing is recorded, and the list compared at the end
    // comes out short.
    auto next = [&] {
        std::string found;
        waitFor([&] {
            for (auto& [name, op] : ops)
                if (op->started && !op->done && std::find(started.begin(), started.end(), name) == started.end())
                    found = name;
            return !found.empty();
        });
        if (found.empty()) return;
        started.push_back(found);
        // The gate opens before the running operation frees the slot. The other way round, the
        // queue could start "b" while "blocked" was still not ready.
        if (started.size() == 2) gate->finish(); // "blocked" is ready from now on
        ops[found]->finish();
    };
    for (int i = 0; i < 5; ++i) next();
    // "urgent" passes over "blocked", which has the same priority and was added earlier but isn't
    // ready. "a" follows as the first of normal priority; the gate opens while it runs, so
    // "blocked" then goes ahead of "b" and "c".
    EXPECT_EQ(started, (std::vector<std::string>{"urgent", "a", "blocked", "b", "c"}));
    EXPECT_FALSE(ops["dropped"]->started);
    queue->waitUntilAllOperationsAreFinished();
}

// Operations added alike may change while they wait: a new priority or a dependency still counts.
TEST(OperationQueue, PriorityAndDependenciesChangedWhilePendingStillOrder) {
    auto queue = OperationQueue::create();
    queue->setMaxConcurrentOperationCount(1);
    std::vector<std::shared_ptr<AsyncOperation>> ops;
    for (int i = 0; i < 5; ++i) ops.push_back(std::make_shared<AsyncOperation>());
    auto waitFor = [](auto pred) {
        for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return pred();
    };
    for (auto& op : ops) queue->addOperation(op);
    // From here operation 0 holds the only slot, so the changes below are made while 1 to 4 are
    // still pending.
    ASSERT_TRUE(waitFor([&] { return ops[0]->started.load(); }));
    auto gate = std::make_shared<AsyncOperation>();
    ops[1]->addDependency(gate);
    ops[3]->setQueuePriority(Operation::kPriorityHigh);
    std::vector<int> order;
    for (int step = 0; step < 5; ++step) {
        int running = -1;
        waitFor([&] {
            for (int i = 0; i < 5; ++i)
                if (ops[i]->started && !ops[i]->done) running = i;
            return running != -1;
        });
        ASSERT_NE(running, -1) << "step " << step;
        order.push_back(running);
        if (step == 2) gate->finish(); // ops[1] is ready from now on
        ops[running]->finish();
    }
    // After 0, the raised 3 goes first, then 2, because 1 waits for the gate. The gate opens while
    // 2 runs, and 1 takes its place before 4 by order of adding.
    EXPECT_EQ(order, (std::vector<int>{0, 3, 2, 1, 4}));
    queue->waitUntilAllOperationsAreFinished();
}

namespace {
// Counts the live threads of this process, which Linux lists as one directory entry each. If the
// directory can't be opened the iterator starts at its end and the count is 0.
std::size_t threadCount() {
    std::error_code ignored;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ignored);
         it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}
} // namespace

TEST(OperationQueue, TerminationCancelsEveryQueueThenJoinsThePool) {
    // A sanitizer's runtime starts a thread of its own with the program's first thread: one
    // round of the pool first, so that the count below holds only threads that stay.
    performInBackground([] {});
    ASSERT_TRUE(waitForBackgroundWork(10));
    ASSERT_TRUE(stopWorkerPool(10));
    const std::size_t before = threadCount();
    auto queue = OperationQueue::create();
    // One slot: the first block occupies it until released, so the three blocks added after it are
    // still waiting when everything is cancelled.
    queue->setMaxConcurrentOperationCount(1);
    std::atomic<bool> started{false}, release{false};
    std::atomic<int> ran{0};
    queue->addOperationWithBlock([&] {
        started = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++ran;
    });
    for (int i = 0; i < 3; ++i) queue->addOperationWithBlock([&] { ++ran; });
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // These jobs bypass the queue and go to the pool directly, so there is more for the workers to
    // do than the one held operation.
    for (int i = 0; i < 6; ++i) performInBackground([] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    // One running and three waiting operations make four; the background jobs are not operations
    // of a queue.
    EXPECT_GE(OperationQueue::operationCountInEveryQueue(), 4u);

    OperationQueue::cancelAllOperationsInEveryQueue();
    // A job that does not end holds the pool: stopping gives up at its limit.
    EXPECT_FALSE(stopWorkerPool(0.05));
    // Cancelling does not interrupt a block that is already running, so it has to be let go before
    // the queue can empty and the pool can be joined.
    release = true;
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(ran.load(), 1) << "the waiting operations were cancelled";
    EXPECT_EQ(OperationQueue::operationCountInEveryQueue(), 0u);
    EXPECT_TRUE(stopWorkerPool(10));
    EXPECT_LE(threadCount(), before) << "every worker was joined";

    // Work handed over after the stop runs on new workers.
    std::atomic<bool> done{false};
    performInBackground([&] { done = true; });
    EXPECT_TRUE(waitForBackgroundWork(10));
    EXPECT_TRUE(done.load());
    EXPECT_TRUE(stopWorkerPool(10));
}

TEST(NotificationCenter, FiltersBySenderAndRemovesByOwner) {
    NotificationCenter center;
    int a = 0, b = 0, any = 0;
    int senderA = 0, senderB = 0, owner = 0; // only their addresses matter
    center.addObserver(&owner, "n", &senderA, [&](const Notification&) { ++a; });
    center.addObserver(&owner, "n", &senderB, [&](const Notification&) { ++b; });
    auto token = center.addObserver("n", nullptr, [&](const Notification& n) {
        // The second post carries no "k", which reads as 0, so the sum stays at 2 although this
        // observer, with no sender given, hears both posts.
        any += n.userInfo["k"].integerValue();
    });
    center.post("n", &senderA, Dictionary{{"k", 2}});
    center.post("n", &senderB);
    center.post("other", &senderA);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(any, 2);
    // Removes both observers registered under this owner at once. The third has no owner and goes
    // by its token.
    center.removeObserver(&owner);
    center.removeObserver(token);
    center.post("n", &senderA);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(center.observerCount(), 0u);
}
