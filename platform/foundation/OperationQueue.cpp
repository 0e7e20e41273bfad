#include "platform/foundation/OperationQueue.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>
#include <thread>

namespace quillan::foundation {

namespace {

// Threads that start operations. A finished job leaves its thread waiting for the next one, so
// a busy queue does not pay for a new thread per operation; a thread idle for a while ends.
class WorkerPool {
public:
    static WorkerPool& shared() {
        static WorkerPool* pool = new WorkerPool(); // lives for the run: workers may outlive main
        return *pool;
    }

    void run(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (idle_ > 0) {
            wake_.notify_one();
            return;
        }
        std::thread([this] { work(); }).detach();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            if (jobs_.empty()) {
                ++idle_;
                bool woken = wake_.wait_for(lock, std::chrono::seconds(30), [this] { return !jobs_.empty(); });
                --idle_;
                if (!woken) return;
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    int idle_ = 0;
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
} // namespace

// ---- Operation --------------------------------------------------------------------------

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
    std::lock_guard lock(mutex_);
    return std::all_of(dependencies_.begin(), dependencies_.end(),
                       [](const std::shared_ptr<Operation>& d) { return d->isFinished(); });
}

void Operation::addDependency(const std::shared_ptr<Operation>& operation) {
    if (!operation || operation.get() == this) return;
    std::lock_guard lock(mutex_);
    if (std::find(dependencies_.begin(), dependencies_.end(), operation) == dependencies_.end())
        dependencies_.push_back(operation);
}

void Operation::removeDependency(const std::shared_ptr<Operation>& operation) {
    {
        std::lock_guard lock(mutex_);
        std::erase(dependencies_, operation);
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
    OperationQueue::notifyAllQueues();
}

std::shared_ptr<BlockOperation> BlockOperation::create(std::function<void()> block) {
    return std::make_shared<BlockOperation>(std::move(block));
}

// ---- OperationQueue ---------------------------------------------------------------------

OperationQueue::OperationQueue() {
    std::lock_guard lock(queuesMutex());
    liveQueues().insert(this);
}

OperationQueue::~OperationQueue() {
    std::lock_guard lock(queuesMutex());
    liveQueues().erase(this);
}

std::shared_ptr<OperationQueue> OperationQueue::create() {
    return std::shared_ptr<OperationQueue>(new OperationQueue());
}

void OperationQueue::notifyAllQueues() {
    // A finished operation may free a slot in its own queue or make a dependent ready in
    // another; there are few queues, so every live one looks again.
    std::vector<std::shared_ptr<OperationQueue>> queues;
    {
        std::lock_guard lock(queuesMutex());
        for (OperationQueue* q : liveQueues())
            if (auto strong = q->weak_from_this().lock()) queues.push_back(std::move(strong));
    }
    for (auto& q : queues) q->operationChanged();
}

void OperationQueue::addOperation(const std::shared_ptr<Operation>& operation) {
    if (!operation) return;
    {
        std::lock_guard lock(mutex_);
        if (std::find(pending_.begin(), pending_.end(), operation) != pending_.end() ||
            std::find(running_.begin(), running_.end(), operation) != running_.end())
            return;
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

void OperationQueue::operationChanged() {
    {
        std::lock_guard lock(mutex_);
        std::erase_if(running_, [](const std::shared_ptr<Operation>& op) { return op->isFinished(); });
        std::erase_if(pending_, [](const std::shared_ptr<Operation>& op) { return op->isFinished(); });
        if (running_.empty() && pending_.empty()) idle_.notify_all();
    }
    dispatch();
}

void OperationQueue::dispatch() {
    std::vector<std::shared_ptr<Operation>> toStart;
    {
        std::lock_guard lock(mutex_);
        if (suspended_) return;
        std::size_t width = width_ < 0 ? std::max(2u, std::thread::hardware_concurrency()) * 16u
                                       : static_cast<std::size_t>(width_);
        while (running_.size() < width) {
            // Highest priority first; among equals, the earliest added. A cancelled operation
            // is ready at once so that it can finish.
            auto best = pending_.end();
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                if (!(*it)->isCancelled() && !(*it)->isReady()) continue;
                if (best == pending_.end() || (*it)->queuePriority() > (*best)->queuePriority()) best = it;
            }
            if (best == pending_.end()) break;
            running_.push_back(*best);
            toStart.push_back(*best);
            pending_.erase(best);
        }
    }
    for (auto& op : toStart) {
        auto self = shared_from_this();
        WorkerPool::shared().run([self, op] {
            op->start();
            self->operationChanged();
        });
    }
}

// ---- Background work ------------------------------------------------------------------------

void performInBackground(std::function<void()> fn) {
    auto& work = backgroundWork();
    {
        std::lock_guard lock(work.mutex);
        ++work.count;
    }
    WorkerPool::shared().run([fn = std::move(fn)]() mutable {
        struct Done {
            ~Done() {
                auto& work = backgroundWork();
                std::lock_guard lock(work.mutex);
                if (--work.count == 0) work.idle.notify_all();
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

} // namespace quillan::foundation
