#pragma once
// Operations and the queues that run them on threads of their own, with a width, suspension,
// dependencies and priorities. An operation that says it is concurrent may return from start()
// at once; it keeps its place in the queue's width until it reports that it has finished.

#include "platform/foundation/WorkContext.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace quillan::foundation {

class OperationQueue;

class Operation : public std::enable_shared_from_this<Operation> {
public:
    // The platform's named priorities; any integer is allowed (higher runs first).
    static constexpr int kPriorityVeryLow = -8;
    static constexpr int kPriorityLow = -4;
    static constexpr int kPriorityNormal = 0;
    static constexpr int kPriorityHigh = 4;
    static constexpr int kPriorityVeryHigh = 8;

    Operation() = default;
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    virtual ~Operation();

    // Default: a cancelled operation finishes without running main(); otherwise executing,
    // main(), finished.
    virtual void start();
    virtual void main() {}
    virtual bool isConcurrent() const { return false; }
    virtual bool isExecuting() const { return executing_.load(); }
    virtual bool isFinished() const { return finished_.load(); }
    virtual bool isCancelled() const { return cancelled_.load(); }
    virtual void cancel();

    // All dependencies have finished.
    bool isReady() const;
    void addDependency(const std::shared_ptr<Operation>& operation);
    void removeDependency(const std::shared_ptr<Operation>& operation);
    std::vector<std::shared_ptr<Operation>> dependencies() const;

    int queuePriority() const { return priority_.load(); }
    void setQueuePriority(int priority);

    void setCompletionBlock(std::function<void()> block);
    // Blocks the calling thread until the operation has finished.
    void waitUntilFinished();

protected:
    // Operations that keep their own executing/finished state call this after changing it, so
    // that queues and waiters look again.
    void stateDidChange();
    void setExecuting(bool executing);
    void setFinished(bool finished);

private:
    friend class OperationQueue;

    std::atomic<bool> cancelled_{false};
    std::atomic<bool> executing_{false};
    std::atomic<bool> finished_{false};
    std::atomic<int> priority_{kPriorityNormal};
    std::atomic<bool> completionSent_{false};
    // Whether dependencies_ is non-empty: a queue asks every pending operation whether it is
    // ready each time a slot frees, and most have no dependency to look at.
    std::atomic<bool> hasDependencies_{false};
    mutable std::mutex mutex_;
    std::condition_variable finishedCondition_;
    std::vector<std::shared_ptr<Operation>> dependencies_;
    std::function<void()> completion_;
    // On whose behalf it runs (WorkContext): set as a queue takes it, under the queue's lock.
    std::shared_ptr<WorkContext> context_;
};

class BlockOperation : public Operation {
public:
    static std::shared_ptr<BlockOperation> create(std::function<void()> block);
    explicit BlockOperation(std::function<void()> block) : block_(std::move(block)) {}
    void main() override {
        if (block_) block_();
    }

private:
    std::function<void()> block_;
};

class OperationQueue : public std::enable_shared_from_this<OperationQueue> {
public:
    static constexpr int kDefaultMaxConcurrentOperationCount = -1;

    static std::shared_ptr<OperationQueue> create();
    virtual ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    virtual void addOperation(const std::shared_ptr<Operation>& operation);
    void addOperationWithBlock(std::function<void()> block);

    int maxConcurrentOperationCount() const;
    void setMaxConcurrentOperationCount(int count);
    virtual void setSuspended(bool suspended);
    bool isSuspended() const;
    virtual void cancelAllOperations();
    // Operations added and not yet finished, in the order added.
    std::vector<std::shared_ptr<Operation>> operations() const;
    std::size_t operationCount() const;
    // Operations started and not yet finished (never above the width).
    std::size_t runningCount() const;
    void waitUntilAllOperationsAreFinished();

    // Program termination: every live queue cancels all its operations.
    static void cancelAllOperationsInEveryQueue();
    // Operations added to any live queue and not yet finished, leaving out queues of background
    // traffic: what a program waits for before it calls itself idle.
    static std::size_t operationCountInEveryQueue();
    // A queue of background traffic (ad downloads): termination cancels its operations with every
    // queue's, but nothing waits for them to end.
    void setBackgroundTraffic(bool background) { backgroundTraffic_ = background; }
    bool isBackgroundTraffic() const { return backgroundTraffic_; }

protected:
    OperationQueue();

    // Starts an operation the queue has taken off its pending list. The default hands it to a
    // thread of the shared worker pool; a queue whose operations are better started on the
    // thread they run on overrides this and calls runOperation there.
    virtual void startOperation(const std::shared_ptr<Operation>& operation);
    // Starts the operation on the calling thread, then lets the queue look at it again.
    void runOperation(const std::shared_ptr<Operation>& operation);

private:
    friend class Operation;
    void dispatch();
    // `changed` is the operation whose state moved (null: look at every operation).
    void operationChanged(const Operation* changed = nullptr);
    static void notifyAllQueues(const Operation* changed);

    std::atomic<bool> backgroundTraffic_{false};
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<std::shared_ptr<Operation>> pending_;  // added, not started
    // Set when every pending operation had one priority and no dependency as of
    // orderingEpoch_ (see Operation::setQueuePriority): then the first pending operation is the
    // one to start, and a long list costs nothing to look through.
    bool pendingUniform_ = true;
    int uniformPriority_ = Operation::kPriorityNormal;
    std::uint64_t orderingEpoch_ = 0;
    std::vector<std::shared_ptr<Operation>> running_; // started, not finished
    // Everything in pending_ and running_: adding a thousand operations asks whether each is
    // already there, which must not mean a walk over the list under the lock each time.
    std::unordered_set<const Operation*> members_;
    int width_ = kDefaultMaxConcurrentOperationCount;
    bool suspended_ = false;
};

// The one door for background work: runs `fn` on a thread of the shared worker pool (the
// threads that run queued operations). Results go back with performOnMainThread.
void performInBackground(std::function<void()> fn);
// Jobs handed to performInBackground that have not finished yet.
std::size_t backgroundWorkCount();
// Blocks until every job handed to performInBackground has finished or `timeout` seconds have
// passed; true when none is left. Termination calls it so no job outlives the program's statics.
bool waitForBackgroundWork(double timeout);
// Program termination: waits (up to `timeout` seconds) until the worker pool has no job left,
// then ends its threads and joins them. True when every thread was joined; false leaves the
// busy ones running. Work handed over later starts new threads.
bool stopWorkerPool(double timeout);

} // namespace quillan::foundation
