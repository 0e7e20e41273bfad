// Inserting and saving a large feed: 10,000 entries with two links each, in one save through the
// store front, against the same rows written by hand with prepared SQLite inserts in one
// transaction (same file settings: 16 KB pages, write-ahead log, full sync).
#include "bench/support/ratio.h"

#include "platform/foundation/FileManager.h"
#include "src/content/CoreDataRepository.h"
#include "src/content/DataStore.h"
#include "src/content/Entities.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace quillan;
using namespace quillan::content;

namespace {

// One iteration writes 1 feed, 10,000 entries and 20,000 links, 30,001 rows in all.
constexpr int kEntries = 10000;
constexpr int kLinks = 2;

// entryText("guid", 7) gives "guid number 7". Both benchmarks build their strings here, so the two
// sides store the same text.
std::string entryText(const char* what, int i) { return std::string(what) + " number " + std::to_string(i); }

// The clock covers creating the objects, setting their fields and the single save; wiping the old
// file, opening a new one and releasing the store happen while it is paused.
void BM_StoreFront(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        DataStore::wipeout();
        auto store = DataStore::create();
        store->retrieveEntityIDsForClass("Feed"); // opens the fresh file outside the timing
        state.ResumeTiming();

        auto feed = store->createObjectOfClass<Feed>();
        feed->setKey("Bench");
        feed->setUrl("http://example.org/feed.xml");
        feed->setHost("http://example.org");
        for (int i = 0; i < kEntries; ++i) {
            auto entry = store->createObjectOfClass<Entry>();
            entry->setGuid(entryText("guid", i));
            entry->setTitle(entryText("title", i));
            entry->setSummary(entryText("summary", i));
            entry->setUpdated("Sat, 12 Dec 2026 5:00:00 PM");
            entry->setOrder(i);
            for (int l = 0; l < kLinks; ++l) {
                auto link = store->createObjectOfClass<EntryLink>();
                // The product gives links numbers that do not repeat across entries: entry 3 has
                // links 6 and 7. The raw benchmark uses the same formula.
                link->setHref(entryText("http://example.org/item/", i * kLinks + l));
                link->setRel(l == 0 ? "alternate" : "enclosure");
                link->setOrder(l);
                // Relations are set from the "one" side, link to entry and entry to feed, which
                // matches the ZENTRY and ZFEED columns the raw inserts fill.
                link->setEntry(entry);
            }
            entry->setFeed(feed);
        }
        if (!store->save()) state.SkipWithError("save failed");

        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    // An item is an entry; its two links are not counted separately, here or in the raw benchmark.
    state.SetItemsProcessed(state.iterations() * kEntries);
    state.counters["peak_rss_MB"] = quillan::bench::peakResidentMB();
}

void exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
}

// The statements that make the tables and indexes of a fresh store front file, read from one.
const std::vector<std::string>& storeSchema() {
    // Runs once: it makes a fresh store file, copies the SQL text out of it through a read-only
    // connection, then wipes the file again. Taking the schema from a real file keeps the raw side
    // in step when the store's tables change.
    static const std::vector<std::string> schema = [] {
        DataStore::wipeout();
        DataStore::create()->retrieveEntityIDsForClass("Feed");
        std::vector<std::string> out;
        sqlite3* db = nullptr;
        sqlite3_open_v2(CoreDataRepository::storePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* st = nullptr;
        // Descending type order puts "table" before "index", since an index can't be created until
        // its table exists. Indexes SQLite makes by itself have NULL sql and are left out; they
        // come back with their tables.
        sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY type DESC, name", -1, &st,
                           nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        sqlite3_close(db);
        DataStore::wipeout();
        return out;
    }();
    return schema;
}

void BM_RawSQLite(benchmark::State& state) {
    std::string path = foundation::stringByAppendingPathComponent(foundation::temporaryDirectory(), "raw.sqlite");
    for (auto _ : state) {
        state.PauseTiming();
        // The write-ahead log and shared-memory files go with the main file, so nothing from the
        // last iteration is left for the new database to pick up. Removing a file that does not
        // exist is no error.
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        // The page size has to be set first: SQLite can't change it once the database is in WAL
        // mode.
        exec(db, "PRAGMA page_size=16384");
        exec(db, "PRAGMA journal_mode=WAL");
        exec(db, "PRAGMA synchronous=FULL");
        // The same tables, columns and indexes as the store front's file.
        for (const std::string& sql : storeSchema()) exec(db, sql.c_str());
        state.ResumeTiming();

        // Statements are prepared, run and finalized with the clock running, so their compile cost
        // counts towards the raw side.
        sqlite3_stmt *feedStmt, *entryStmt, *linkStmt;
        sqlite3_prepare_v2(db, "INSERT INTO ZFEED (Z_PK, Z_ENT, ZKEY, ZURL, ZHOST) VALUES (?, 'Feed', ?, ?, ?)", -1, &feedStmt, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO ZENTRY (Z_PK, Z_ENT, ZGUID, ZTITLE, ZSUMMARY, ZUPDATED, ZORDER, ZFEED) "
                               "VALUES (?, 'Entry', ?, ?, ?, ?, ?, ?)", -1, &entryStmt, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO ZLINK (Z_PK, Z_ENT, ZHREF, ZREL, ZORDER, ZENTRY) VALUES (?, 'EntryLink', ?, ?, ?, ?)", -1, &linkStmt, nullptr);
        // IMMEDIATE takes the write lock at the start, and the single transaction leaves one
        // commit for all 30,001 rows.
        exec(db, "BEGIN IMMEDIATE");
        sqlite3_bind_int64(feedStmt, 1, 1);
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text during the bind, so the
        // caller's buffer need not outlive the call.
        sqlite3_bind_text(feedStmt, 2, "Bench", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(feedStmt, 3, "http://example.org/feed.xml", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(feedStmt, 4, "http://example.org", -1, SQLITE_TRANSIENT);
        sqlite3_step(feedStmt);
        sqlite3_reset(feedStmt);
        for (int i = 0; i < kEntries; ++i) {
            std::string guid = entryText("guid", i), title = entryText("title", i), summary = entryText("summary", i);
            // Keys start at 1, one above the loop index. Entry 3 gets key 4, and its links get
            // keys 3 * 2 + 0 + 1 = 7 and 8, both with ZENTRY = 4.
            sqlite3_bind_int64(entryStmt, 1, i + 1);
            sqlite3_bind_text(entryStmt, 2, guid.c_str(), static_cast<int>(guid.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(entryStmt, 3, title.c_str(), static_cast<int>(title.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(entryStmt, 4, summary.c_str(), static_cast<int>(summary.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(entryStmt, 5, "Sat, 12 Dec 2026 5:00:00 PM", -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(entryStmt, 6, i);
            // Points the entry at the feed, whose key was bound as 1 above.
            sqlite3_bind_int64(entryStmt, 7, 1);
            sqlite3_step(entryStmt);
            // A statement must be reset before new values can be bound. The reset keeps the old
            // bindings, but the next round overwrites all of them.
            sqlite3_reset(entryStmt);
            for (int l = 0; l < kLinks; ++l) {
                std::string href = entryText("http://example.org/item/", i * kLinks + l);
                sqlite3_bind_int64(linkStmt, 1, i * kLinks + l + 1);
                sqlite3_bind_text(linkStmt, 2, href.c_str(), static_cast<int>(href.size()), SQLITE_TRANSIENT);
                sqlite3_bind_text(linkStmt, 3, l == 0 ? "alternate" : "enclosure", -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(linkStmt, 4, l);
                sqlite3_bind_int64(linkStmt, 5, i + 1);
                sqlite3_step(linkStmt);
                sqlite3_reset(linkStmt);
            }
        }
        exec(db, "COMMIT");
        sqlite3_finalize(feedStmt);
        sqlite3_finalize(entryStmt);
        sqlite3_finalize(linkStmt);

        // Closing the last connection to a WAL database normally copies the log back into the main
        // file; the pause leaves that work out of the measure.
        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
    state.counters["peak_rss_MB"] = quillan::bench::peakResidentMB();
}

BENCHMARK(BM_StoreFront)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSQLite)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // The process id in the folder name keeps two runs at the same time from sharing, and wiping,
    // one store.
    std::string home = (std::filesystem::temp_directory_path() / ("quillan-bench-store-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(home);
    foundation::setHomeDirectory(home);
    int rc = quillan::bench::runWithRatio(argc, argv, "store", "BM_StoreFront", "BM_RawSQLite");
    // Shuts the store down before its folder is deleted from under it.
    DataStore::shutdown();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return rc;
}
