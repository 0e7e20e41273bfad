#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/WorkContext.h"
#include "platform/foundation/WorkEnded.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <thread>

namespace quillan::foundation {

namespace {

// Threads that start operations. A finished job leaves its thread waiting for the next one, so
// a busy queue does not pay for a new thread per operation; a thread idle for a while ends. The
// pool keeps every thread it starts so that termination can join them (and joins those that
// ended of idleness as it goes).
class WorkerPool {
public:
    static WorkerPool& shared() {
        static WorkerPool* pool = new WorkerPool(); // lives for the run: workers may outlive main
        return *pool;
    }

    void run(std::function<void()> job) {
        std::vector<std::thread> ended;
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            ended = takeEndedLocked();
            // An idle thread counts until it wakes and takes a job: jobs queued in a row while one
            // thread is idle would all wait for that one (and behind a job that blocks, for good),
            // so a thread is added whenever the jobs waiting outnumber the idle threads.
            if (jobs_.size() <= static_cast<std::size_t>(idle_)) {
                // All: a thread told to stop may be waiting on the same condition.
                wake_.notify_all();
            } else {
                // The generation is taken now: a thread that first runs after a stop() ends at once.
                std::uint64_t id = nextId_++;
                std::uint64_t generation = stopGeneration_;
                threads_.emplace(id, std::thread([this, id, generation] { work(id, generation); }));
            }
        }
        for (auto& thread : ended) thread.join();
    }

    bool stop(double timeout) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        std::vector<std::thread> joinable;
        {
            std::unique_lock lock(mutex_);
            if (!idleCondition_.wait_until(lock, deadline, [this] { return jobs_.empty() && busy_ == 0; }))
                return false;
            // Every thread is idle or gone: the idle ones end at once, and all are joined.
            ++stopGeneration_;
            idle_ = 0; // counts only threads of the current generation
            wake_.notify_all();
            for (auto& [id, thread] : threads_) joinable.push_back(std::move(thread));
            threads_.clear();
            ended_.clear();
        }
        for (auto& thread : joinable) thread.join();
        return true;
    }

private:
    void work(std::uint64_t id, std::uint64_t generation) {
        std::unique_lock lock(mutex_);
        while (true) {
            if (stopGeneration_ != generation) return; // joined by stop()
            if (jobs_.empty()) {
                ++idle_;
                bool woken = wake_.wait_for(lock, std::chrono::seconds(30), [&] {
                    return !jobs_.empty() || stopGeneration_ != generation;
                });
                if (stopGeneration_ != generation) return; // joined by stop()
                --idle_;
                if (!woken) {
                    ended_.push_back(id); // joined by the next run() or stop()
                    return;
                }
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            ++busy_;
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            --busy_;
            if (jobs_.empty() && busy_ == 0) idleCondition_.notify_all();
        }
    }

    std::vector<std::thread> takeEndedLocked() {
        std::vector<std::thread> out;
        for (std::uint64_t id : ended_) {
            auto it = threads_.find(id);
            if (it == threads_.end()) continue;
            out.push_back(std::move(it->second));
            threads_.erase(it);
        }
        ended_.clear();
        return out;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idleCondition_;
    std::deque<std::function<void()>> jobs_;
    std::map<std::uint64_t, std::thread> threads_;
    std::vector<std::uint64_t> ended_;
    std::uint64_t nextId_ = 0;
    std::uint64_t stopGeneration_ = 0;
    int idle_ = 0;
    int busy_ = 0;
};

struct BackgroundWork {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t count = 0;
};

BackgroundWork& backgroundWork() {
    static BackgroundWork* work = new BackgroundWork(); // lives for the run, as the pool does
    return *work;
}

// Both live for the run, as the pool does: a worker finishing an operation while the program
// exits still looks through the live queues, and must not find the set already destroyed.
std::mutex& queuesMutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::set<OperationQueue*>& liveQueues() {
    static auto* queues = new std::set<OperationQueue*>();
    return *queues;
}
// Moves on whenever an operation's priority or dependencies change, wherever it is queued: a
// queue that knows its pending operations were alike as of some epoch need not look at them again
// until this moves.
std::atomic<std::uint64_t>& orderingEpoch() {
    static std::atomic<std::uint64_t> epoch{1};
    return epoch;
}
} // namespace

// ---- Operation --------------------------------------------------------------------------

void Operation::setQueuePriority(int priority) {
    priority_.store(priority);
    orderingEpoch().fetch_add(1);
}

Operation::~Operation() = default;

void Operation::start() {
    if (isFinished()) return;
    if (isCancelled()) {
        setFinished(true);
        return;
    }
    setExecuting(true);
    main();
    executing_.store(false);
    setFinished(true);
}

void Operation::cancel() {
    cancelled_.store(true);
    stateDidChange();
}

bool Operation::isReady() const {
    if (!hasDependencies_.load()) return true;
    std::lock_guard lock(mutex_);
    return std::all_of(dependencies_.begin(), dependencies_.end(),
                       [](const std::shared_ptr<Operation>& d) { return d->isFinished(); });
}

void Operation::addDependency(const std::shared_ptr<Operation>& operation) {
    if (!operation || operation.get() == this) return;
    std::lock_guard lock(mutex_);
    if (std::find(dependencies_.begin(), dependencies_.end(), operation) == dependencies_.end())
        dependencies_.push_back(operation);
    hasDependencies_.store(true);
    orderingEpoch().fetch_add(1);
}

void Operation::removeDependency(const std::shared_ptr<Operation>& operation) {
    {
        std::lock_guard lock(mutex_);
        std::erase(dependencies_, operation);
        hasDependencies_.store(!dependencies_.empty());
    }
    stateDidChange();
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const {
    std::lock_guard lock(mutex_);
    return dependencies_;
}

void Operation::setCompletionBlock(std::function<void()> block) {
    std::lock_guard lock(mutex_);
    completion_ = std::move(block);
}

void Operation::waitUntilFinished() {
    std::unique_lock lock(mutex_);
    finishedCondition_.wait(lock, [this] { return isFinished(); });
}

void Operation::setExecuting(bool executing) {
    executing_.store(executing);
    stateDidChange();
}

void Operation::setFinished(bool finished) {
    finished_.store(finished);
    stateDidChange();
}

void Operation::stateDidChange() {
    std::function<void()> completion;
    {
        std::lock_guard lock(mutex_);
        if (isFinished()) {
            finishedCondition_.notify_all();
            if (!completionSent_.exchange(true)) completion = std::move(completion_);
        }
    }
    if (completion) completion();
    OperationQueue::notifyAllQueues(this);
}

std::shared_ptr<BlockOperation> BlockOperation::create(std::function<void()> block) {
    return std::make_shared<BlockOperation>(std::move(block));
}

// ---- OperationQueue ---------------------------------------------------------------------

// A queue joins the live ones with its first operation, when a shared pointer already owns it:
// registered from its constructor, it was seen by other threads before its weak self was set.
OperationQueue::OperationQueue() = default;

OperationQueue::~OperationQueue() {
    std::lock_guard lock(queuesMutex());
    liveQueues().erase(this);
}

std::shared_ptr<OperationQueue> OperationQueue::create() {
    return std::shared_ptr<OperationQueue>(new OperationQueue());
}

void OperationQueue::notifyAllQueues(const Operation* changed) {
    // A finished operation may free a slot in its own queue or make a dependent ready in
    // another; there are few queues, so every live one looks again.
    // Every operation's every change comes here: the first few queues are held without
    // allocating.
    std::array<std::shared_ptr<OperationQueue>, 8> few;
    std::size_t count = 0;
    std::vector<std::shared_ptr<OperationQueue>> more;
    {
        std::lock_guard lock(queuesMutex());
        for (OperationQueue* q : liveQueues()) {
            auto strong = q->weak_from_this().lock();
            if (!strong) continue;
            if (count < few.size()) few[count++] = std::move(strong);
            else more.push_back(std::move(strong));
        }
    }
    for (std::size_t i = 0; i < count; ++i) few[i]->operationChanged(changed);
    for (auto& q : more) q->operationChanged(changed);
}

void OperationQueue::addOperation(const std::shared_ptr<Operation>& operation) {
    if (!operation) return;
    {
        std::lock_guard lock(queuesMutex());
        liveQueues().insert(this);
    }
    {
        std::lock_guard lock(mutex_);
        if (!members_.insert(operation.get()).second) return;
        // The operation runs on behalf of whoever queued it.
        operation->context_ = WorkContext::current();
        // The epoch is read first: a change racing with the reads below moves it past this one.
        const std::uint64_t epoch = orderingEpoch().load();
        const bool plain = !operation->hasDependencies_.load();
        if (pending_.empty()) {
            orderingEpoch_ = epoch;
            pendingUniform_ = plain;
            uniformPriority_ = operation->queuePriority();
        } else if (!plain || operation->queuePriority() != uniformPriority_) {
            pendingUniform_ = false;
        }
        pending_.push_back(operation);
    }
    dispatch();
}

void OperationQueue::addOperationWithBlock(std::function<void()> block) {
    addOperation(BlockOperation::create(std::move(block)));
}

int OperationQueue::maxConcurrentOperationCount() const {
    std::lock_guard lock(mutex_);
    return width_;
}

void OperationQueue::setMaxConcurrentOperationCount(int count) {
    {
        std::lock_guard lock(mutex_);
        width_ = count;
    }
    dispatch();
}

void OperationQueue::setSuspended(bool suspended) {
    {
        std::lock_guard lock(mutex_);
        suspended_ = suspended;
    }
    dispatch();
}

bool OperationQueue::isSuspended() const {
    std::lock_guard lock(mutex_);
    return suspended_;
}

void OperationQueue::cancelAllOperations() {
    for (auto& op : operations()) op->cancel();
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Operation>> all = running_;
    all.insert(all.end(), pending_.begin(), pending_.end());
    return all;
}

std::size_t OperationQueue::operationCount() const {
    std::lock_guard lock(mutex_);
    return running_.size() + pending_.size();
}

std::size_t OperationQueue::runningCount() const {
    std::lock_guard lock(mutex_);
    return running_.size();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_.empty() && pending_.empty(); });
}

void OperationQueue::cancelAllOperationsInEveryQueue() {
    std::vector<std::shared_ptr<OperationQueue>> queues;
    {
        std::lock_guard lock(queuesMutex());
        for (OperationQueue* q : liveQueues())
            if (auto strong = q->weak_from_this().lock()) queues.push_back(std::move(strong));
    }
    for (auto& q : queues) q->cancelAllOperations();
}

std::size_t OperationQueue::operationCountInEveryQueue() {
    std::vector<std::shared_ptr<OperationQueue>> queues;
    {
        std::lock_guard lock(queuesMutex());
        for (OperationQueue* q : liveQueues())
            if (auto strong = q->weak_from_this().lock()) queues.push_back(std::move(strong));
    }
    std::size_t count = 0;
    for (auto& q : queues)
        if (!q->isBackgroundTraffic()) count += q->operationCount();
    return count;
}

void OperationQueue::operationChanged(const Operation* changed) {
    bool ended = false;
    {
        std::lock_guard lock(mutex_);
        auto finished = [this](const std::shared_ptr<Operation>& op) {
            if (!op->isFinished()) return false;
            members_.erase(op.get());
            return true;
        };
        auto isChanged = [changed](const std::shared_ptr<Operation>& op) { return op.get() == changed; };
        const bool changedWasRunning = changed && std::any_of(running_.begin(), running_.end(), isChanged);
        const std::size_t before = members_.size();
        std::erase_if(running_, finished);
        // Only an operation that has just finished can leave the pending list (one cancelled
        // before it started), so a known change spares a walk over a long list.
        if (!changed) std::erase_if(pending_, finished);
        else if (!changedWasRunning && changed->isFinished() && std::erase_if(pending_, isChanged))
            members_.erase(changed);
        if (running_.empty() && pending_.empty()) idle_.notify_all();
        ended = members_.size() < before;
    }
    if (ended) noteWorkEnded();
    dispatch();
}

void OperationQueue::dispatch() {
    // Nearly always one operation starts (a finished one's slot): it needs no list.
    std::shared_ptr<Operation> firstToStart;
    std::vector<std::shared_ptr<Operation>> toStart;
    {
        std::lock_guard lock(mutex_);
        if (suspended_) return;
        std::size_t width = width_ < 0 ? std::max(2u, std::thread::hardware_concurrency()) * 16u
                                       : static_cast<std::size_t>(width_);
        while (running_.size() < width && !pending_.empty()) {
            auto best = pending_.end();
            if (pendingUniform_ && orderingEpoch_ == orderingEpoch().load()) {
                // Alike and without dependencies: all are ready, the earliest added goes first.
                best = pending_.begin();
            } else {
                // Highest priority first; among equals, the earliest added. A cancelled
                // operation is ready at once so that it can finish. Only an operation that
                // would beat the best so far is asked whether it can start, so a long list of
                // equals costs one look at each priority.
                const std::uint64_t epoch = orderingEpoch().load();
                bool uniform = true;
                const int firstPriority = pending_.front()->queuePriority();
                int bestPriority = 0;
                for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                    const int priority = (*it)->queuePriority();
                    if (priority != firstPriority || (*it)->hasDependencies_.load()) uniform = false;
                    if (best != pending_.end() && priority <= bestPriority) continue;
                    if (!(*it)->isCancelled() && !(*it)->isReady()) continue;
                    best = it;
                    bestPriority = priority;
                }
                pendingUniform_ = uniform;
                uniformPriority_ = firstPriority;
                orderingEpoch_ = epoch;
            }
            if (best == pending_.end()) break;
            running_.push_back(*best);
            if (!firstToStart) firstToStart = *best;
            else toStart.push_back(*best);
            pending_.erase(best);
        }
    }
    if (firstToStart) startOperation(firstToStart);
    for (auto& op : toStart) startOperation(op);
}

void OperationQueue::startOperation(const std::shared_ptr<Operation>& operation) {
    auto self = shared_from_this();
    WorkerPool::shared().run([self, operation] { self->runOperation(operation); });
}

void OperationQueue::runOperation(const std::shared_ptr<Operation>& operation) {
    WorkContext::Scope scope(std::move(operation->context_));
    operation->start();
    operationChanged(operation.get());
}

// ---- Background work ------------------------------------------------------------------------

void performInBackground(std::function<void()> fn) {
    auto& work = backgroundWork();
    {
        std::lock_guard lock(work.mutex);
        ++work.count;
    }
    WorkerPool::shared().run([fn = std::move(fn), context = WorkContext::current()]() mutable {
        WorkContext::Scope scope(std::move(context));
        struct Done {
            ~Done() {
                auto& work = backgroundWork();
                {
                    std::lock_guard lock(work.mutex);
                    if (--work.count == 0) work.idle.notify_all();
                }
                noteWorkEnded();
            }
        } done;
        fn();
        fn = nullptr; // captured state goes before the job counts as finished
    });
}

std::size_t backgroundWorkCount() {
    auto& work = backgroundWork();
    std::lock_guard lock(work.mutex);
    return work.count;
}

bool waitForBackgroundWork(double timeout) {
    auto& work = backgroundWork();
    std::unique_lock lock(work.mutex);
    return work.idle.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return work.count == 0; });
}

bool stopWorkerPool(double timeout) { return WorkerPool::shared().stop(timeout); }

} // namespace quillan::foundation
