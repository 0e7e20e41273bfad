#include "platform/store/Coordinator.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <sqlite3.h>

namespace quillan::store {

using foundation::Error;

PersistentStoreCoordinator::PersistentStoreCoordinator(std::shared_ptr<const ManagedObjectModel> model)
    : model_(std::move(model)) {
    if (!model_ || !model_->isFinalized())
        throw foundation::Exception(foundation::kInvalidArgumentException,
                                    "a coordinator needs a finalised object model");
}

PersistentStoreCoordinator::~PersistentStoreCoordinator() = default;

bool PersistentStoreCoordinator::addSQLiteStore(const std::string& path, Error* error) {
    std::lock_guard lock(mutex_);
    path_ = path;
    wanted_ = true;
    return openLocked(error);
}

bool PersistentStoreCoordinator::hasStore() const {
    std::lock_guard lock(mutex_);
    return db_.isOpen();
}

std::string PersistentStoreCoordinator::storePath() const {
    std::lock_guard lock(mutex_);
    return path_;
}

void PersistentStoreCoordinator::setBusyTimeout(int milliseconds) {
    std::lock_guard lock(mutex_);
    busyTimeout_ = milliseconds;
    db_.setBusyTimeout(milliseconds);
}

void PersistentStoreCoordinator::setDurability(Durability durability) {
    std::lock_guard lock(mutex_);
    durability_ = durability;
}

bool PersistentStoreCoordinator::prepareSaveLocked(bool deletes, Error* error) {
    const bool full = durability_ == Durability::EverySave || deletes;
    if (full == syncsEveryCommit_) return true;
    if (!db_.exec(full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", error)) return false;
    syncsEveryCommit_ = full;
    return true;
}

void PersistentStoreCoordinator::setRecoveryHandler(RecoveryHandler handler) {
    std::lock_guard lock(mutex_);
    recovery_ = std::move(handler);
}

bool PersistentStoreCoordinator::openLocked(Error* error) {
    if (db_.isOpen()) return true;
    Error first;
    if (openOnceLocked(&first)) return true;
    if (!recovery_ || !recovery_(first)) {
        if (error) *error = first;
        return false;
    }
    bool moved = true;
    wipeGeneration_ = generation_.fetch_add(1) + 1;
    epoch_.fetch_add(1, std::memory_order_release);
    moveFilesAsideLocked(error, &moved);
    if (!moved) return false;
    return openOnceLocked(error);
}

bool PersistentStoreCoordinator::openOnceLocked(Error* error) {
    if (path_.empty()) {
        if (error) *error = Error::withDescription(kSQLiteErrorDomain, SQLITE_MISUSE, "no store path");
        return false;
    }
    std::error_code ec;
    auto parent = std::filesystem::path(path_).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (!db_.open(path_, error)) return false;
    if (db_.isReadOnly()) {
        // A store nothing can be saved to is no store: say so now, not at the first save.
        if (error)
            *error = Error(kSQLiteErrorDomain, SQLITE_READONLY,
                           foundation::Dictionary{{foundation::kLocalizedDescriptionKey,
                                                   foundation::Value("the store file cannot be written")},
                                                  {"NSSQLiteErrorCode", foundation::Value(static_cast<long long>(SQLITE_READONLY))},
                                                  {"NSFilePath", foundation::Value(path_)}});
        db_.close();
        return false;
    }
    db_.setBusyTimeout(busyTimeout_);
    // A new file gets 16 KB pages: a feed's save writes thousands of rows at once, and larger
    // pages mean fewer pages to split, fill and write to the log (an existing file keeps its
    // own size; the setting reads nothing).
    // The journal mode query is the first read of the file, so a file that is not a database
    // fails here rather than later in a fetch.
    if (!db_.exec("PRAGMA page_size=16384", error) || !db_.exec("PRAGMA journal_mode=WAL", error) ||
        !db_.exec("PRAGMA synchronous=FULL", error) || !createSchemaLocked(error)) {
        db_.close();
        return false;
    }
    // The schema is made durable whatever the store's durability; saves set their own level.
    syncsEveryCommit_ = true;
    return true;
}

bool PersistentStoreCoordinator::createSchemaLocked(Error* error) {
    if (!db_.exec("BEGIN IMMEDIATE", error)) return false;
    auto fail = [&] {
        db_.exec("ROLLBACK", nullptr);
        return false;
    };
    if (!db_.exec("CREATE TABLE IF NOT EXISTS Z_PRIMARYKEY (Z_NAME TEXT PRIMARY KEY, Z_MAX INTEGER NOT NULL)", error))
        return fail();
    for (const EntityDescription* root : model_->rootEntities()) {
        const std::string& table = root->table();
        std::set<std::string> present;
        {
            std::unique_ptr<SqliteStatement> st;
            if (!db_.prepare("SELECT name FROM pragma_table_info(?)", st, error)) return fail();
            st->bindText(1, table);
            Error stepError;
            while (st->step(&stepError)) present.insert(st->text(0));
            if (!stepError.domain.empty()) {
                if (error) *error = stepError;
                return fail();
            }
        }
        if (present.empty()) {
            // A new table is made whole: each ALTER TABLE makes SQLite read the whole schema
            // again, which made a new store's first open quadratic in its columns.
            std::string create = "CREATE TABLE \"" + table + "\" (Z_PK INTEGER PRIMARY KEY, Z_ENT TEXT NOT NULL";
            for (auto& [column, type] : model_->tableColumns(root)) create += ", \"" + column + "\" " + type;
            if (!db_.exec(create + ")", error)) return fail();
            // The table's key counter comes with it, at none handed out yet (the same as no
            // row), so that every save of the table moves it in place.
            std::unique_ptr<SqliteStatement> counter;
            if (!db_.prepare("INSERT OR IGNORE INTO Z_PRIMARYKEY (Z_NAME, Z_MAX) VALUES (?, 0)", counter, error))
                return fail();
            counter->bindText(1, root->name());
            if (!counter->run(error)) return fail();
        } else {
            // Columns the file lacks (a store written by an older model) are added empty.
            for (auto& [column, type] : model_->tableColumns(root)) {
                if (present.count(column)) continue;
                if (!db_.exec("ALTER TABLE \"" + table + "\" ADD COLUMN \"" + column + "\" " + type, error))
                    return fail();
            }
        }
        // No index on the kind: rows are read by key, and by their holder's key for a to-many,
        // never by kind alone but in a fetch of one class of a table shared by several, which
        // reads the table through (the app fetches no such class). Such an index held the kind's
        // name for every row, the widest key in the file, and every insert wrote to it. A file
        // that has one keeps it.
    }
    for (const RelationshipDescription* r : model_->allToOneRelationships()) {
        // A key is looked up by value only to find the members of its inverse to-many, or, with
        // no inverse, to clear it when its target is deleted. A one-to-one is read from the
        // row that holds it, so its index would cost every insert and serve no read.
        if (r->inverse && !r->inverse->toMany) continue;
        const std::string& table = r->owner->table();
        // Both look a key up by value, never for rows without one: the index leaves out the
        // rows whose key is empty (most rows of a table shared by kinds that do not have the key,
        // and every row whose optional key is unset) and costs their inserts nothing.
        const std::string column = "\"" + r->column + "\"";
        if (!db_.exec("CREATE INDEX IF NOT EXISTS \"" + table + "_" + r->column + "\" ON \"" + table + "\" (" + column +
                          ") WHERE " + column + " IS NOT NULL",
                      error))
            return fail();
    }
    if (!db_.exec("COMMIT", error)) return fail();
    return true;
}

bool PersistentStoreCoordinator::destroyStore(Error* error) {
    std::lock_guard lock(mutex_);
    db_.close();
    wipeGeneration_ = generation_.fetch_add(1) + 1;
    epoch_.fetch_add(1, std::memory_order_release);
    rowVersion_.clear();
    keyRuns_.clear();
    tableVersion_.clear();
    tableCleared_.clear();
    bool ok = true;
    removeFilesLocked(error, &ok);
    return ok;
}

void PersistentStoreCoordinator::removeFilesLocked(Error* error, bool* ok) {
    if (path_.empty()) return;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::error_code ec;
        std::filesystem::remove(path_ + suffix, ec);
        if (ec && *ok) {
            *ok = false;
            if (error) {
                foundation::Dictionary info{
                    {foundation::kLocalizedDescriptionKey, foundation::Value(ec.message())},
                    {"NSLocalizedFailureReason", foundation::Value("could not remove " + path_ + suffix)},
                    {"NSFilePath", foundation::Value(path_ + suffix)},
                };
                *error = Error("NSCocoaErrorDomain", 512, std::move(info));
            }
        }
    }
}

void PersistentStoreCoordinator::closeStore() {
    std::lock_guard lock(mutex_);
    db_.close();
}

void PersistentStoreCoordinator::moveFilesAsideLocked(Error* error, bool* ok) {
    if (path_.empty()) return;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string from = path_ + suffix;
        const std::string to = path_ + ".corrupt" + suffix;
        std::error_code ec;
        if (!std::filesystem::exists(from, ec)) {
            std::filesystem::remove(to, ec); // no stale companion beside the file moved aside
            continue;
        }
        std::filesystem::rename(from, to, ec);
        if (ec && *ok) {
            *ok = false;
            if (error) {
                foundation::Dictionary info{
                    {foundation::kLocalizedDescriptionKey, foundation::Value(ec.message())},
                    {"NSLocalizedFailureReason", foundation::Value("could not move " + from + " to " + to)},
                    {"NSFilePath", foundation::Value(from)},
                };
                *error = Error("NSCocoaErrorDomain", 512, std::move(info));
            }
        }
    }
}

void PersistentStoreCoordinator::withDatabase(const DatabaseWork& fn) {
    std::lock_guard lock(mutex_);
    if (wanted_ && !db_.isOpen()) openLocked(nullptr); // after destroyStore: a fresh, empty store
    fn(db_);
}

std::uint64_t PersistentStoreCoordinator::noteCommitLocked(const std::vector<RowChange>& rows) {
    std::uint64_t g = generation_.load() + 1;
    // A save lists its rows table by table: each run of one table looks its maps up once, and its
    // rows go into a map made large enough for them at once.
    for (std::size_t i = 0; i < rows.size();) {
        const EntityDescription* root = rows[i].root;
        std::size_t end = i;
        while (end < rows.size() && rows[end].root == root) ++end;
        std::unordered_map<std::int64_t, std::uint64_t>* versions = nullptr;
        for (; i < end; ++i) {
            if (rows[i].pk == 0) {
                tableCleared_[root] = g; // rows of the whole table may have changed
                continue;
            }
            if (rows[i].last > rows[i].pk) {
                // Keys only grow within one file: runs that do not end before this one are of a
                // file since replaced, older than any snapshot taken since (see wipeGeneration_).
                auto& runs = keyRuns_[root];
                while (!runs.empty() && runs.back().last >= rows[i].pk) runs.pop_back();
                runs.push_back({rows[i].pk, rows[i].last, g});
                continue;
            }
            if (!versions) {
                versions = &rowVersion_[root];
                versions->reserve(versions->size() + (end - i));
            }
            (*versions)[rows[i].pk] = g;
        }
        tableVersion_[root] = g;
    }
    generation_.store(g, std::memory_order_release);
    return g;
}

bool PersistentStoreCoordinator::rowChangedSinceLocked(const EntityDescription* root, std::int64_t pk,
                                                       std::uint64_t since) const {
    if (since < wipeGeneration_) return true;
    auto c = tableCleared_.find(root);
    if (c != tableCleared_.end() && c->second > since) return true;
    if (auto k = keyRuns_.find(root); k != keyRuns_.end()) {
        const auto& runs = k->second;
        auto run = std::upper_bound(runs.begin(), runs.end(), pk, [](std::int64_t key, const KeyRun& r) { return key < r.first; });
        if (run != runs.begin() && pk <= (--run)->last && run->generation > since) return true;
    }
    auto t = rowVersion_.find(root);
    if (t == rowVersion_.end()) return false;
    auto r = t->second.find(pk);
    return r != t->second.end() && r->second > since;
}

bool PersistentStoreCoordinator::tableChangedSinceLocked(const EntityDescription* root, std::uint64_t since) const {
    if (since < wipeGeneration_) return true;
    auto t = tableVersion_.find(root);
    return t != tableVersion_.end() && t->second > since;
}

} // namespace quillan::store
