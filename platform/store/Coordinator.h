#pragma once
// PersistentStoreCoordinator: one per process in practice, shared by every context. It owns the
// one SQLite connection to the store file (write-ahead log, busy time-out), creates
// and extends the tables for the model, and serialises every statement through its lock, so a
// save is one transaction that no other context's read can see half-done.

#include "platform/foundation/Error.h"
#include "platform/store/Model.h"
#include "platform/store/Sqlite.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillan::store {

class PersistentStoreCoordinator {
public:
    explicit PersistentStoreCoordinator(std::shared_ptr<const ManagedObjectModel> model);
    ~PersistentStoreCoordinator();
    PersistentStoreCoordinator(const PersistentStoreCoordinator&) = delete;
    PersistentStoreCoordinator& operator=(const PersistentStoreCoordinator&) = delete;

    const std::shared_ptr<const ManagedObjectModel>& managedObjectModel() const { return model_; }

    // Opens the SQLite store at path (created when missing) and brings its tables up to the
    // model. False with *error when the file cannot be opened or is not a store (for example a
    // corrupt file); the coordinator then has no store.
    bool addSQLiteStore(const std::string& path, foundation::Error* error);
    bool hasStore() const;
    std::string storePath() const;
    // Closes the store and removes its files (with the log and shared-memory files). The store is
    // reopened, empty, at the same path on the next use. False with *error when a file could not
    // be removed.
    bool destroyStore(foundation::Error* error);
    // Closes the store's connection; the next use opens the file again, as a new run would.
    void closeStore();

    // Called (under the coordinator's lock: log only) when the store file cannot be opened;
    // answering true has the file (and its log files) moved aside to "<path>.corrupt" and a
    // fresh, empty store opened in its place; false leaves the file as it is.
    using RecoveryHandler = std::function<bool(const foundation::Error& error)>;
    void setRecoveryHandler(RecoveryHandler handler);

    // Milliseconds a statement waits for another connection's lock (default 5000).
    void setBusyTimeout(int milliseconds);

    // How far a save is on the disk when it returns.
    enum class Durability {
        // The log is synced at every commit: a save that returned survives a power loss.
        EverySave,
        // The log is synced for a save that deletes rows, before the deleted objects' didSave
        // removes what they kept beside the store (their files), so that nothing a row still
        // names is gone. Any other save reaches the disk with the next synced one or the next
        // checkpoint: a power loss can undo it, never tear it. For a store of what servers send
        // again.
        Deletions,
    };
    // Default EverySave; a change holds from the next save.
    void setDurability(Durability durability);
    // Called by a context's save, inside withDatabase and before its transaction, with whether
    // it deletes rows.
    bool prepareSaveLocked(bool deletes, foundation::Error* error);

    // Runs fn with the connection under the coordinator's lock (contexts use this).
    using DatabaseWork = std::function<void(SqliteDb& db)>;
    void withDatabase(const DatabaseWork& fn);

    // Change tracking for contexts of this process: every commit moves the generation on; a
    // context re-reads a clean object only when its row (or, for to-many caches, its table)
    // changed after the object was read.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    // Moves on each time the store file is destroyed or replaced: contexts then forget the
    // objects they read from it (keys start over in the new file).
    std::uint64_t storeEpoch() const { return epoch_.load(std::memory_order_acquire); }
    // One row (pk), the rows with keys pk..last (new rows of a save take consecutive keys), or,
    // with pk 0, any row of the table.
    struct RowChange {
        const EntityDescription* root;
        std::int64_t pk;
        std::int64_t last = 0;
    };
    // Called with the lock held, inside withDatabase, right after a commit.
    std::uint64_t noteCommitLocked(const std::vector<RowChange>& rows);
    bool rowChangedSinceLocked(const EntityDescription* root, std::int64_t pk, std::uint64_t since) const;
    bool tableChangedSinceLocked(const EntityDescription* root, std::uint64_t since) const;

private:
    bool openLocked(foundation::Error* error);
    bool openOnceLocked(foundation::Error* error);
    void removeFilesLocked(foundation::Error* error, bool* ok);
    void moveFilesAsideLocked(foundation::Error* error, bool* ok);
    bool createSchemaLocked(foundation::Error* error);

    std::shared_ptr<const ManagedObjectModel> model_;
    mutable std::mutex mutex_;
    SqliteDb db_;
    std::string path_;
    bool wanted_ = false; // a store was added (reopen on use after destroyStore)
    int busyTimeout_ = 5000;
    Durability durability_ = Durability::EverySave;
    bool syncsEveryCommit_ = true; // the connection's level as last set
    RecoveryHandler recovery_;
    std::atomic<std::uint64_t> generation_{1};
    std::atomic<std::uint64_t> epoch_{0};
    std::uint64_t wipeGeneration_ = 0;
    std::unordered_map<const EntityDescription*, std::unordered_map<std::int64_t, std::uint64_t>> rowVersion_;
    // Runs of keys that one commit gave its new rows, in key order: one entry per save and table
    // rather than one per row.
    struct KeyRun {
        std::int64_t first;
        std::int64_t last;
        std::uint64_t generation;
    };
    std::unordered_map<const EntityDescription*, std::vector<KeyRun>> keyRuns_;
    std::unordered_map<const EntityDescription*, std::uint64_t> tableVersion_;
    std::unordered_map<const EntityDescription*, std::uint64_t> tableCleared_;
};

} // namespace quillan::store
