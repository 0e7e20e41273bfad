/*
 * Checks the object store end to end: objects are changed in a context, saved through a
 * coordinator into a SQLite file, and read back through another context or a raw connection, so
 * that answers come from the file and not from the first context's memory. The fixture gives a
 * test its own file and a model of shelves, books, notes, covers and bookmarks. A file system
 * layered over SQLite's own counts log syncs, which shows when a save waited for the disk. Other
 * tests prepare old, locked or corrupt files by hand and check what opening and saving make of
 * them.
 */
#include "platform/store/Context.h"

#include "platform/foundation/Error.h"
#include "platform/store/Sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace quillan;
using namespace quillan::store;
using foundation::Error;
using foundation::Value;

namespace {

// SQLite's own file system with the syncs of each log file ("-wal") counted: what a save waits
// for. The default one for SQLite while it lives.
class LogSyncCounter {
public:
    // Copies the sizes and limits of the default file system and hands its calls on to it, so that
    // files behave as they would without the counter. Version 2 of the structure is the one that
    // has xCurrentTimeInt64, which is therefore filled in as well.
    LogSyncCounter() {
        under_ = sqlite3_vfs_find(nullptr);
        vfs_.iVersion = 2;
        // SQLite allocates this many bytes for a file it opens. The room is for our File followed
        // directly by the real system's own file structure, which inner() finds there; with less,
        // the real system would write past the block.
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + under_->szOsFile;
        vfs_.mxPathname = under_->mxPathname;
        vfs_.zName = "log-sync-counter";
        // The lambdas below capture nothing, as they must to become C function pointers, so the
        // real file system travels in pAppData, where real() picks it up.
        vfs_.pAppData = under_;
        vfs_.xOpen = open;
        vfs_.xDelete = [](sqlite3_vfs* v, const char* n, int d) { return real(v)->xDelete(real(v), n, d); };
        vfs_.xAccess = [](sqlite3_vfs* v, const char* n, int f, int* o) { return real(v)->xAccess(real(v), n, f, o); };
        vfs_.xFullPathname = [](sqlite3_vfs* v, const char* n, int size, char* out) {
            return real(v)->xFullPathname(real(v), n, size, out);
        };
        vfs_.xRandomness = [](sqlite3_vfs* v, int n, char* out) { return real(v)->xRandomness(real(v), n, out); };
        vfs_.xSleep = [](sqlite3_vfs* v, int us) { return real(v)->xSleep(real(v), us); };
        vfs_.xCurrentTime = [](sqlite3_vfs* v, double* t) { return real(v)->xCurrentTime(real(v), t); };
        vfs_.xGetLastError = [](sqlite3_vfs* v, int n, char* out) { return real(v)->xGetLastError(real(v), n, out); };
        vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* t) { return real(v)->xCurrentTimeInt64(real(v), t); };
        // The 1 makes this the default, so connections opened afterwards without naming a file
        // system go through it. Files opened earlier keep the methods they were opened with and
        // are not counted.
        sqlite3_vfs_register(&vfs_, 1);
    }
    // Puts the former default back. A connection opened through the counter holds a pointer to
    // vfs_, and uses it even while closing, so such connections must be closed before the counter
    // goes.
    ~LogSyncCounter() {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(under_, 1);
    }
    LogSyncCounter(const LogSyncCounter&) = delete;
    LogSyncCounter& operator=(const LogSyncCounter&) = delete;

    // The count runs on for the whole process and is not set back, so a caller takes it before and
    // after a step and compares the two.
    static int syncs() { return syncs_.load(); }

private:
    struct File {
        // The base has to stay the first member: SQLite hands back a sqlite3_file pointer, which
        // is cast to File, and that holds only while both start at the same address.
        sqlite3_file base;
        bool log;
        // The real system's file begins right after this structure, in the extra bytes that
        // szOsFile asked for.
        sqlite3_file* inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    static sqlite3_vfs* real(sqlite3_vfs* v) { return static_cast<sqlite3_vfs*>(v->pAppData); }
    static sqlite3_file* in(sqlite3_file* f) { return reinterpret_cast<File*>(f)->inner(); }

    // Opens the real file in the room behind ours and gives SQLite our method table, whose entries
    // pass the call on to the inner file. The result code and outFlags come from the real system
    // unchanged.
    static int open(sqlite3_vfs* v, const char* name, sqlite3_file* f, int flags, int* outFlags) {
        // The entries are matched by position, so their order must stay that of
        // sqlite3_io_methods. The leading 3 is the version with the shared-memory methods, which a
        // write-ahead log uses, and with xFetch and xUnfetch at the end.
        static const sqlite3_io_methods methods = {
            3,
            [](sqlite3_file* f) { return in(f)->pMethods->xClose(in(f)); },
            [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return in(f)->pMethods->xRead(in(f), b, n, o); },
            [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return in(f)->pMethods->xWrite(in(f), b, n, o); },
            [](sqlite3_file* f, sqlite3_int64 size) { return in(f)->pMethods->xTruncate(in(f), size); },
            [](sqlite3_file* f, int flags) {
                // Counted before the real sync runs, so a sync that fails counts too. Syncs of the
                // database file itself pass through uncounted.
                if (reinterpret_cast<File*>(f)->log) ++syncs_;
                return in(f)->pMethods->xSync(in(f), flags);
            },
            [](sqlite3_file* f, sqlite3_int64* size) { return in(f)->pMethods->xFileSize(in(f), size); },
            [](sqlite3_file* f, int l) { return in(f)->pMethods->xLock(in(f), l); },
            [](sqlite3_file* f, int l) { return in(f)->pMethods->xUnlock(in(f), l); },
            [](sqlite3_file* f, int* out) { return in(f)->pMethods->xCheckReservedLock(in(f), out); },
            [](sqlite3_file* f, int op, void* arg) { return in(f)->pMethods->xFileControl(in(f), op, arg); },
            [](sqlite3_file* f) { return in(f)->pMethods->xSectorSize(in(f)); },
            [](sqlite3_file* f) { return in(f)->pMethods->xDeviceCharacteristics(in(f)); },
            [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
                return in(f)->pMethods->xShmMap(in(f), page, size, extend, out);
            },
            [](sqlite3_file* f, int offset, int n, int flags) { return in(f)->pMethods->xShmLock(in(f), offset, n, flags); },
            [](sqlite3_file* f) { in(f)->pMethods->xShmBarrier(in(f)); },
            [](sqlite3_file* f, int remove) { return in(f)->pMethods->xShmUnmap(in(f), remove); },
            [](sqlite3_file* f, sqlite3_int64 o, int n, void** out) { return in(f)->pMethods->xFetch(in(f), o, n, out); },
            [](sqlite3_file* f, sqlite3_int64 o, void* p) { return in(f)->pMethods->xUnfetch(in(f), o, p); },
        };
        auto* file = reinterpret_cast<File*>(f);
        // SQLite calls xClose after a failed open if pMethods is set. It stays null until the real
        // open has succeeded, so a half-opened inner file is not closed through our table.
        file->base.pMethods = nullptr;
        // SQLite says in the flags what a file is for, so the log is known without looking at its
        // name.
        file->log = (flags & SQLITE_OPEN_WAL) != 0;
        int rc = real(v)->xOpen(real(v), name, file->inner(), flags, outFlags);
        if (rc == SQLITE_OK) file->base.pMethods = &methods;
        return rc;
    }

    sqlite3_vfs vfs_{};
    sqlite3_vfs* under_ = nullptr;
    // Static because the io methods get a file and no counter object, and atomic because saves may
    // sync on different threads.
    static inline std::atomic<int> syncs_{0};
};

// A shelf holds books (cascade); a book has notes (abstract parent with two kinds), a cover
// (to-one without inverse) and an optional one-to-one bookmark.
class Book : public ManagedObject {
public:
    static const char* entityName() { return "Book"; }
    // Raised by didSave for any save that touched the book, deletions included; deletedSaves
    // counts the deletions among them.
    int saves = 0;
    int deletedSaves = 0;
    // How many log syncs there had been when the save that deleted the book was over.
    int logSyncsWhenDeleted = -1;
    // The title and one more attribute in one write.
    void setTitleAnd(std::optional<std::string> title, const AttributeKey& other, std::optional<std::string> text,
                     bool presentOnly) {
        // With presentOnly a text that is absent leaves its attribute as it was; without it, an
        // absent text clears the attribute. Passing the title's key as the other key writes the
        // title twice in one call, in list order.
        setStringsForKeys({{titleKey(), title}, {other, text}}, presentOnly);
    }
    // The title, then two values of other kinds, in one write.
    void setTitleAndValues(std::optional<std::string> title, const AttributeKey& first, Value a, const AttributeKey& second,
                           Value b) {
        // The texts go first and the values after them in order, so when a value is refused the
        // title and the values before it have already been written.
        setStringsForKeys({{titleKey(), title}}, true, {{first, a}, {second, b}});
    }
    static const AttributeKey& titleKey() {
        static const AttributeKey key{"title"};
        return key;
    }
    // Runs once a save is over, while isDeleted() still tells whether that save removed the
    // object. The sync count is noted here and not after save() returns, because the question is
    // what had reached the disk by the time the object could clean up.
    void didSave() override {
        ++saves;
        if (isDeleted()) {
            ++deletedSaves;
            logSyncsWhenDeleted = LogSyncCounter::syncs();
        }
    }
};

// Entities may name others that are added further down, as the shelf names Book, because links
// between them are resolved in finalize(). Each to-many names its inverse; the cover is a to-one
// that has none.
std::shared_ptr<ManagedObjectModel> makeModel() {
    auto m = std::make_shared<ManagedObjectModel>();
    m->addEntity("Shelf")
        .addAttribute("name", AttributeType::String)
        .addToMany("books", "Book", "shelf", DeleteRule::Cascade);
    // The factory makes the store create Book objects for this entity, on insertion and on
    // fetching alike. Entities without one get the plain ManagedObject.
    m->addEntity("Book", [] { return std::make_shared<Book>(); })
        .addAttribute("title", AttributeType::String)
        .addAttribute("pages", AttributeType::Integer)
        .addAttribute("rating", AttributeType::Double)
        .addAttribute("lent", AttributeType::Boolean)
        .addAttribute("added", AttributeType::Date)
        .addAttribute("blob", AttributeType::Data)
        .addToOne("shelf", "Shelf", "books")
        .addToMany("notes", "BookNote", "book", DeleteRule::Cascade)
        .addToOne("cover", "Cover")
        .addToOne("bookmark", "Bookmark", "book");
    // Being abstract, Note cannot be inserted, but a fetch for it returns both kinds below it.
    // Their rows share the table ZNOTE, where the Z_ENT column tells the kinds apart.
    m->addEntity("Note").setAbstract(true).addAttribute("text", AttributeType::String).addAttribute("order", AttributeType::Integer);
    m->addEntity("BookNote", {}, "Note").addToOne("book", "Book", "notes");
    m->addEntity("LooseNote", {}, "Note").addAttribute("tag", AttributeType::String);
    m->addEntity("Cover").addAttribute("file", AttributeType::String);
    m->addEntity("Bookmark").addAttribute("page", AttributeType::Integer).addToOne("book", "Book", "bookmark");
    m->finalize();
    return m;
}

// The process id keeps test programs running side by side apart, and the counter keeps apart calls
// within one: process 4242 asking for \"old\" first gets old-4242-1.sqlite. A file left by an
// earlier process of the same id is removed, so the path starts out unused.
std::string freshPath(const std::string& name) {
    const char* home = std::getenv("QUILLAN_HOME");
    std::filesystem::path dir = std::filesystem::path(home ? home : "/tmp") / "store-tests";
    std::filesystem::create_directories(dir);
    static int n = 0;
    auto p = dir / (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + ".sqlite");
    std::filesystem::remove(p);
    return p.string();
}

// Runs `sql` on the file at `path` through a connection of its own, as another program would.
int execRawSQL(const std::string& path, const char* sql) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open(path.c_str(), &raw);
    if (rc == SQLITE_OK) rc = sqlite3_exec(raw, sql, nullptr, nullptr, nullptr);
    // sqlite3_open can hand back a handle even when it fails, so the close is not tied to success;
    // closing a null handle does nothing. The code returned is that of the first step that failed,
    // or SQLITE_OK.
    sqlite3_close(raw);
    return rc;
}

struct StoreTest : ::testing::Test {
    // Declared before the coordinator, which is built from it: members are initialised in the
    // order of declaration.
    std::shared_ptr<ManagedObjectModel> model = makeModel();
    std::shared_ptr<PersistentStoreCoordinator> coordinator = std::make_shared<PersistentStoreCoordinator>(model);
    std::string path;

    void SetUp() override {
        path = freshPath(::testing::UnitTest::GetInstance()->current_test_info()->name());
        Error error;
        ASSERT_TRUE(coordinator->addSQLiteStore(path, &error)) << error.description();
    }
    // Each call makes a new context on the same coordinator. Two of them share the saved rows but
    // neither their objects nor their unsaved changes.
    std::shared_ptr<ManagedObjectContext> context() { return std::make_shared<ManagedObjectContext>(coordinator); }
    // Static so that tests outside the fixture can build requests with it too.
    static FetchRequest request(std::string entity) {
        FetchRequest r;
        r.entityName = std::move(entity);
        return r;
    }
};

// A new database and its journal are the user's alone, whatever the umask.
TEST(StoreFile, ANewDatabaseAndItsJournalAreTheUsersAlone) {
    // With a mask of 0 nothing is taken off the mode a file is created with. Under a mask such as
    // 077 a file asked for as 0644 would come out as 0600 too, and the test would prove nothing.
    const mode_t previous = ::umask(0);
    const std::string path = std::filesystem::temp_directory_path() / ("quillan-store-mode-" + std::to_string(::getpid()) + ".sqlite");
    std::filesystem::remove(path);
    bool journalSeen = false;
    {
        quillan::store::SqliteDb db;
        ASSERT_TRUE(db.open(path, nullptr));
        // The transaction is left open on purpose: the rollback journal exists while the insert is
        // uncommitted, and the COMMIT below ends it.
        ASSERT_EQ(sqlite3_exec(db.handle(), "CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        struct stat info {};
        if (::stat((path + "-journal").c_str(), &info) == 0) {
            journalSeen = true;
            // st_mode holds the file type as well, so 07777 keeps just the permission bits:
            // 0100600 becomes 0600.
            EXPECT_EQ(info.st_mode & 07777, 0600u);
        }
        sqlite3_exec(db.handle(), "COMMIT;", nullptr, nullptr, nullptr);
    }
    ::umask(previous);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Guards the check inside the block, which is passed over in silence if there was no journal
    // to look at.
    EXPECT_TRUE(journalSeen);
    std::filesystem::remove(path);
}

// A bad name is refused as soon as the entity is added, while a missing inverse or parent shows in
// finalize(), once the whole model is there to look through.
TEST(StoreModel, MalformedModelsAreRefused) {
    auto noInverse = std::make_shared<ManagedObjectModel>();
    noInverse->addEntity("A").addToMany("bs", "B", "");
    // B is added so that the empty inverse is what gets refused, and not an unknown target.
    noInverse->addEntity("B");
    EXPECT_THROW(noInverse->finalize(), foundation::Exception);

    auto badName = std::make_shared<ManagedObjectModel>();
    // Entity names become part of table names, as Shelf does in ZSHELF, so a quote in one could
    // end the name early in the SQL.
    EXPECT_THROW(badName->addEntity("A\"; DROP"), foundation::Exception);

    auto unknownParent = std::make_shared<ManagedObjectModel>();
    unknownParent->addEntity("A", {}, "Nowhere");
    EXPECT_THROW(unknownParent->finalize(), foundation::Exception);
}

TEST_F(StoreTest, SavedGraphReadsBackInAFreshContext) {
    auto ctx = context();
    auto shelf = ctx->insertNewObject("Shelf");
    shelf->setValue("Fiction", "name");
    auto book = ctx->insert<Book>();
    ASSERT_TRUE(book);
    // Holds both kinds of quote and the real table name. Were the text spliced into the statement
    // instead of being passed as a value, the save would fail or the table would go.
    book->setValue("It's \"quoted\"'); DROP TABLE ZBOOK; --", "title");
    book->setValue(312, "pages");
    book->setValue(4.5, "rating");
    book->setValue(true, "lent");
    book->setValue(foundation::Date{1234.5}, "added");
    // Begins with a zero byte, so a blob handled as a zero-ended string would come back empty.
    book->setValue(foundation::Data{0, 1, 2, 255}, "blob");
    book->setObject(shelf, "shelf");
    for (int i = 0; i < 3; ++i) {
        auto note = ctx->insertNewObject("BookNote");
        note->setValue("note " + std::to_string(i), "text");
        note->setValue(i, "order");
        book->addObject(note, "notes");
    }
    auto loose = ctx->insertNewObject("LooseNote");
    loose->setValue("loose", "text");
    auto cover = ctx->insertNewObject("Cover");
    cover->setValue("c.jpg", "file");
    book->setObject(cover, "cover");
    auto mark = ctx->insertNewObject("Bookmark");
    mark->setValue(12, "page");
    book->setObject(mark, "bookmark");
    EXPECT_EQ(mark->objectForKey("book"), book); // inverse kept in step before saving
    EXPECT_EQ(shelf->objectsForKey("books").size(), 1u);
    EXPECT_TRUE(book->objectID().isTemporaryID());

    Error error;
    ASSERT_TRUE(ctx->save(&error)) << error.description();
    EXPECT_FALSE(book->objectID().isTemporaryID());
    EXPECT_FALSE(ctx->hasChanges());
    EXPECT_GE(book->saves, 1);

    // A second context has none of the objects made above, so what it returns has to come from the
    // rows.
    auto other = context();
    auto shelves = other->executeFetchRequest(request("Shelf"), &error);
    ASSERT_TRUE(shelves);
    ASSERT_EQ(shelves->size(), 1u);
    auto s = (*shelves)[0];
    EXPECT_EQ(s->valueForKey("name"), Value("Fiction"));
    auto books = s->objectsForKey("books");
    ASSERT_EQ(books.size(), 1u);
    auto b = books[0];
    // The class comes back from a fetch as well, through the factory given in the model.
    EXPECT_TRUE(std::dynamic_pointer_cast<Book>(b));
    EXPECT_EQ(b->valueForKey("title"), Value("It's \"quoted\"'); DROP TABLE ZBOOK; --"));
    EXPECT_EQ(b->valueForKey("pages"), Value(312));
    EXPECT_EQ(b->valueForKey("rating"), Value(4.5));
    EXPECT_EQ(b->valueForKey("lent"), Value(true));
    EXPECT_EQ(b->valueForKey("added"), Value(foundation::Date{1234.5}));
    EXPECT_EQ(b->valueForKey("blob"), Value(foundation::Data{0, 1, 2, 255}));
    EXPECT_EQ(b->objectForKey("shelf"), s);
    EXPECT_EQ(b->objectsForKey("notes").size(), 3u);
    // Compares pointers: within one context a row is stood for by one object, whichever way it is
    // reached.
    for (auto& n : b->objectsForKey("notes")) EXPECT_EQ(n->objectForKey("book"), b);
    EXPECT_EQ(b->objectForKey("cover")->valueForKey("file"), Value("c.jpg"));
    EXPECT_EQ(b->objectForKey("bookmark")->objectForKey("book"), b);

    // The abstract parent fetches every kind below it, each as its own entity.
    auto notes = other->executeFetchRequest(request("Note"), &error);
    ASSERT_TRUE(notes);
    // Three book notes and the loose one.
    EXPECT_EQ(notes->size(), 4u);
    auto looseOnly = other->executeFetchRequest(request("LooseNote"), &error);
    ASSERT_TRUE(looseOnly);
    ASSERT_EQ(looseOnly->size(), 1u);
    EXPECT_EQ((*looseOnly)[0]->entity().name(), "LooseNote");
}

// A save writes rows several to a statement: every row of every count (one, around a statement's
// worth, several statements and a remainder) reads back with its own values, keys and kind.
TEST_F(StoreTest, EveryRowOfALargeSaveReadsBack) {
    // The store is shared by all rounds, so rows of earlier counts are still there. The sizes
    // straddle 32 and its multiples: 100 leaves 4 over after three lots of 32, and 257 leaves a
    // single row after eight.
    for (int count : {1, 2, 31, 32, 33, 64, 100, 257}) {
        SCOPED_TRACE(count);
        auto ctx = context();
        auto shelf = ctx->insertNewObject("Shelf");
        shelf->setValue("shelf " + std::to_string(count), "name");
        std::vector<std::shared_ptr<ManagedObject>> books;
        for (int i = 0; i < count; ++i) {
            auto book = ctx->insertNewObject("Book");
            book->setValue("title " + std::to_string(i), "title");
            if (i % 3) book->setValue(i, "pages"); // some left empty
            // Grows with i and is different for each book of the round, so sorting by it below
            // puts the found books in the order they were made.
            book->setValue(i * 0.5, "rating");
            book->setObject(shelf, "shelf");
            if (i % 5 == 0) { // a key some rows have and others not
                auto cover = ctx->insertNewObject("Cover");
                cover->setValue("cover " + std::to_string(i), "file");
                book->setObject(cover, "cover");
            }
            // Two kinds of the same table, interleaved with the books.
            auto note = ctx->insertNewObject(i % 2 ? "BookNote" : "LooseNote");
            // The count at the front marks the round, since loose notes have no shelf to tell them
            // apart by.
            note->setValue(std::to_string(count) + " note " + std::to_string(i), "text");
            note->setValue(i, "order");
            if (i % 2) note->setObject(book, "book");
            books.push_back(book);
        }
        Error error;
        ASSERT_TRUE(ctx->save(&error)) << error.description();

        auto other = context();
        FetchRequest byShelf = request("Book");
        byShelf.predicate = Predicate::equalObject("shelf", shelf->objectID());
        byShelf.sortDescriptors = {SortDescriptor{"rating", true}};
        auto found = other->executeFetchRequest(byShelf, &error);
        ASSERT_TRUE(found);
        ASSERT_EQ(found->size(), static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            auto& b = (*found)[static_cast<std::size_t>(i)];
            // Rows are matched to objects by key, so a key given to the wrong object of a many-row
            // statement shows up here even if the values are right.
            EXPECT_EQ(b->objectID().pk, books[static_cast<std::size_t>(i)]->objectID().pk);
            EXPECT_EQ(b->valueForKey("title"), Value("title " + std::to_string(i)));
            EXPECT_EQ(b->valueForKey("pages"), i % 3 ? Value(i) : Value());
            EXPECT_EQ(b->valueForKey("rating"), Value(i * 0.5));
            auto cover = b->objectForKey("cover");
            ASSERT_EQ(cover != nullptr, i % 5 == 0);
            if (cover) {
                EXPECT_EQ(cover->valueForKey("file"), Value("cover " + std::to_string(i)));
            }
            auto notes = b->objectsForKey("notes");
            ASSERT_EQ(notes.size(), i % 2 ? 1u : 0u);
            if (i % 2) {
                EXPECT_EQ(notes[0]->valueForKey("text"), Value(std::to_string(count) + " note " + std::to_string(i)));
            }
        }
        FetchRequest loose = request("LooseNote");
        loose.sortDescriptors = {SortDescriptor{"order", true}};
        auto looseNotes = other->executeFetchRequest(loose, &error);
        ASSERT_TRUE(looseNotes);
        int next = 0; // the even positions, in order
        for (auto& n : *looseNotes) {
            // rfind from position 0 matches at the start alone. In the round of 1, \"31 note 0\"
            // from another round would contain \"1 note \" but does not begin with it.
            if (n->valueForKey("text").string()->rfind(std::to_string(count) + " note ", 0) != 0) continue;
            EXPECT_EQ(n->entity().name(), "LooseNote");
            EXPECT_EQ(n->valueForKey("order"), Value(next));
            next += 2;
        }
        // Loose notes stand at the even positions. For 33 books these are 0 to 32, which is 17
        // notes: next ends at 34, and both sides give 17.
        EXPECT_EQ(next / 2, (count + 1) / 2);
    }
}

// Members leaving a long to-many one by one (moved, removed, deleted) between reads and
// additions: the list always holds exactly the members left, in memory and after the save.
TEST_F(StoreTest, ManyMembersLeavingALongListLeaveExactlyTheRest) {
    // For 5 books: 0 is removed and newcomer 5 joins, 1 moves to the other shelf, 2 is deleted, 3
    // stays and 4 is removed. That leaves 3 and 5, and with 0 taken back the shelf holds 0, 3 and
    // 5.
    for (int count : {5, 63, 64, 65, 300}) {
        SCOPED_TRACE(count);
        auto ctx = context();
        auto shelf = ctx->insertNewObject("Shelf");
        auto other = ctx->insertNewObject("Shelf");
        std::vector<std::shared_ptr<ManagedObject>> books;
        for (int i = 0; i < count; ++i) {
            auto book = ctx->insertNewObject("Book");
            book->setValue(i, "pages");
            book->setObject(shelf, "shelf");
            books.push_back(book);
        }
        Error error;
        ASSERT_TRUE(ctx->save(&error)) << error.description();

        // The page number serves as the book's identity. A set drops repeats, so a book listed
        // twice makes it smaller than the list, and so does a null member.
        auto pagesOf = [](const std::vector<std::shared_ptr<ManagedObject>>& list) {
            std::set<long long> pages;
            for (auto& b : list) {
                EXPECT_TRUE(b);
                if (b) pages.insert(b->valueForKey("pages").integerValue());
            }
            EXPECT_EQ(pages.size(), list.size()); // nobody twice
            return pages;
        };
        std::set<long long> expected;
        for (int i = 0; i < count; ++i) expected.insert(i);
        ASSERT_EQ(pagesOf(shelf->objectsForKey("books")), expected);

        for (int i = 0; i < count; ++i) {
            auto& book = books[static_cast<std::size_t>(i)];
            switch (i % 4) {
            case 0: shelf->removeObject(book, "books"); break;
            case 1: book->setObject(other, "shelf"); break;
            case 2: ctx->deleteObject(book); break;
            // Goes on with the for loop, not just out of the switch, so a book that stays is
            // neither struck from the expected set nor followed by a read or a newcomer.
            default: continue; // stays
            }
            expected.erase(i);
            if (i % 7 == 0) { // a read in between closes the gaps
                EXPECT_EQ(pagesOf(shelf->objectsForKey("books")), expected);
            }
            if (i % 11 == 0) { // and newcomers join between the removals
                auto book2 = ctx->insertNewObject("Book");
                // Numbers from count upwards are not used by the first books, and i differs each
                // time, so a newcomer cannot be mistaken for another book.
                book2->setValue(count + i, "pages");
                book2->setObject(shelf, "shelf");
                expected.insert(count + i);
            }
        }
        // One taken back: it rejoins after its removal.
        shelf->addObject(books[0], "books");
        expected.insert(0);
        EXPECT_EQ(pagesOf(shelf->objectsForKey("books")), expected);
        ASSERT_TRUE(ctx->save(&error)) << error.description();
        // The unnamed context lives to the end of the whole expression, so it is still there while
        // pagesOf reads the books.
        EXPECT_EQ(pagesOf(context()->objectWithID(shelf->objectID())->objectsForKey("books")), expected);
    }
}

// Misuse by the calling code throws at the call itself, with no Error to look at. Failures of the
// store and of fetch requests are reported through an Error instead.
TEST_F(StoreTest, WrongTypesAndUnknownKeysAreProgrammerErrors) {
    auto ctx = context();
    auto book = ctx->insertNewObject("Book");
    EXPECT_THROW(book->setValue(3, "title"), foundation::Exception);
    EXPECT_THROW(book->setValue("x", "nope"), foundation::Exception);
    EXPECT_THROW(ctx->insertNewObject("Note"), foundation::Exception);  // abstract
    EXPECT_THROW(ctx->insertNewObject("NSString"), foundation::Exception);
    auto shelf = ctx->insertNewObject("Shelf");
    EXPECT_THROW(book->setObject(shelf, "cover"), foundation::Exception);
    auto other = context();
    auto foreign = other->insertNewObject("Shelf");
    // Objects can be linked only within one context, even when both contexts use the same store.
    EXPECT_THROW(book->setObject(foreign, "shelf"), foundation::Exception);
}

TEST_F(StoreTest, UnsavedWorkIsPrivateToItsContext) {
    auto writer = context();
    auto reader = context();
    auto shelf = writer->insertNewObject("Shelf");
    shelf->setValue("A", "name");
    Error error;
    EXPECT_EQ(reader->executeFetchRequest(request("Shelf"), &error)->size(), 0u);
    EXPECT_EQ(writer->executeFetchRequest(request("Shelf"), &error)->size(), 0u); // fetches read the store
    ASSERT_TRUE(writer->save(&error));
    EXPECT_EQ(reader->executeFetchRequest(request("Shelf"), &error)->size(), 1u);

    shelf->setValue("B", "name");
    auto seen = reader->executeFetchRequest(request("Shelf"), &error);
    // The new name is in the writer's memory alone, so a fetch elsewhere still gives the saved
    // one.
    EXPECT_EQ((*seen)[0]->valueForKey("name"), Value("A"));
    writer->deleteObject(shelf);
    EXPECT_EQ(writer->executeFetchRequestForIDs(request("Shelf"), &error)->size(), 0u); // pending deletion hidden
    EXPECT_EQ(reader->executeFetchRequestForIDs(request("Shelf"), &error)->size(), 1u);
}

TEST_F(StoreTest, PredicatesSortsAndIdentifiers) {
    auto ctx = context();
    const char* titles[] = {"b", "a", "c", "a"};
    for (int i = 0; i < 4; ++i) {
        auto book = ctx->insertNewObject("Book");
        book->setValue(titles[i], "title");
        book->setValue(10 - i, "pages");
    }
    ctx->insertNewObject("Book"); // no title
    Error error;
    ASSERT_TRUE(ctx->save(&error));

    auto r = request("Book");
    r.predicate = Predicate::equal("title", "a");
    r.sortDescriptors = {{"pages", true}};
    // The two books titled \"a\" were made at i = 1 and i = 3 with 9 and 7 pages, so ascending
    // order gives 7 first.
    auto found = ctx->executeFetchRequest(r, &error);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0]->valueForKey("pages"), Value(7));
    EXPECT_EQ((*found)[1]->valueForKey("pages"), Value(9));

    // An empty value has to match rows that have none. In SQL a comparison \"= NULL\" is true for
    // no row, so this needs a test of its own kind.
    r.predicate = Predicate::equal("title", Value());
    EXPECT_EQ(ctx->executeFetchRequestForIDs(r, &error)->size(), 1u);
    r.predicate = Predicate::equal("title", "a") && Predicate::equal("pages", 7);
    EXPECT_EQ(ctx->executeFetchRequestForIDs(r, &error)->size(), 1u);
    // Would match every row if the text were spliced into the condition; as a value it matches no
    // title.
    r.predicate = Predicate::equal("title", "x' OR '1'='1");
    EXPECT_EQ(ctx->executeFetchRequestForIDs(r, &error)->size(), 0u);

    r.predicate.reset();
    // The order is c, b, a with 7 pages, a with 9, then the untitled book: SQLite places NULL
    // below other values, so it comes last when descending.
    r.sortDescriptors = {{"title", false}, {"pages", true}};
    auto ids = ctx->executeFetchRequestForIDs(r, &error);
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 5u);
    auto other = context();
    EXPECT_EQ(other->objectWithID((*ids)[0])->valueForKey("title"), Value("c"));
    EXPECT_EQ(other->objectWithID((*ids)[4])->valueForKey("title"), Value());

    // An unknown key in a request makes the fetch return nothing and fill the Error; it does not
    // throw as setValue does for one.
    r.predicate = Predicate::equal("missing", 1);
    Error keyError;
    EXPECT_FALSE(ctx->executeFetchRequestForIDs(r, &keyError));
    EXPECT_FALSE(keyError.domain.empty());
    Error entityError;
    EXPECT_FALSE(ctx->executeFetchRequest(request("NSString"), &entityError));
    EXPECT_FALSE(entityError.domain.empty());
}

TEST_F(StoreTest, DeletionCascadesNullifiesAndRunsTheSaveHook) {
    auto ctx = context();
    auto shelf = ctx->insertNewObject("Shelf");
    auto book = ctx->insert<Book>();
    book->setObject(shelf, "shelf");
    auto note = ctx->insertNewObject("BookNote");
    note->setObject(book, "book");
    auto cover = ctx->insertNewObject("Cover");
    book->setObject(cover, "cover");
    auto mark = ctx->insertNewObject("Bookmark");
    mark->setObject(book, "book");
    auto keeper = ctx->insertNewObject("Book");
    // Two books share this cover, so that deleting it has more than one holder to clear.
    keeper->setObject(cover, "cover");
    Error error;
    ASSERT_TRUE(ctx->save(&error));

    // A cover deleted on its own: the books pointing at it let go (no inverse to do it).
    ctx->deleteObject(cover);
    // The holder lets go in memory at once; the save and the fresh context after it show that the
    // row was cleared too.
    EXPECT_EQ(keeper->objectForKey("cover"), nullptr);
    ASSERT_TRUE(ctx->save(&error));
    auto fresh = context();
    EXPECT_EQ(fresh->objectWithID(keeper->objectID())->objectForKey("cover"), nullptr);

    int savesBefore = book->saves;
    // The deletion runs down the cascades, from shelf to book to note. The bookmark's link has no
    // cascade, so the bookmark stays and merely loses its book.
    ctx->deleteObject(shelf);
    EXPECT_TRUE(book->isDeleted());
    EXPECT_TRUE(note->isDeleted());
    EXPECT_FALSE(mark->isDeleted());
    EXPECT_EQ(mark->objectForKey("book"), nullptr);
    ASSERT_TRUE(ctx->save(&error));
    EXPECT_EQ(book->deletedSaves, 1);
    // The hook runs once for the deletion, although the book was reached through its shelf and not
    // deleted directly.
    EXPECT_EQ(book->saves, savesBefore + 1);
    EXPECT_EQ(book->managedObjectContext(), nullptr);
    EXPECT_EQ(fresh->executeFetchRequestForIDs(request("Note"), &error)->size(), 0u);
    // The one left is keeper, which was on no shelf.
    EXPECT_EQ(fresh->executeFetchRequestForIDs(request("Book"), &error)->size(), 1u);
    EXPECT_EQ(fresh->executeFetchRequestForIDs(request("Bookmark"), &error)->size(), 1u);

    // An object inserted and deleted before any save leaves nothing.
    auto ghost = ctx->insertNewObject("Shelf");
    // No row was ever written for it, so there is nothing to delete and the context counts as
    // unchanged.
    ctx->deleteObject(ghost);
    EXPECT_FALSE(ctx->hasChanges());
}

TEST_F(StoreTest, RefreshWithAndWithoutMerging) {
    auto main = context();
    auto shelf = main->insertNewObject("Shelf");
    shelf->setValue("one", "name");
    Error error;
    ASSERT_TRUE(main->save(&error));

    auto worker = context();
    auto same = worker->objectWithID(shelf->objectID());
    same->setValue("two", "name");
    auto book = worker->insertNewObject("Book");
    book->setObject(same, "shelf");
    ASSERT_TRUE(worker->save(&error));

    // A clean object follows the saved state on its own.
    EXPECT_EQ(shelf->valueForKey("name"), Value("two"));
    EXPECT_EQ(shelf->objectsForKey("books").size(), 1u);

    shelf->setValue("local", "name");
    same->setValue("three", "name");
    ASSERT_TRUE(worker->save(&error));
    EXPECT_EQ(shelf->valueForKey("name"), Value("local")); // unsaved change wins
    // Merging takes in the saved state but keeps the unsaved change on top. Without merging, as
    // below, the change is thrown away and the saved \"three\" shows.
    main->refreshObject(shelf, true);
    EXPECT_EQ(shelf->valueForKey("name"), Value("local"));
    EXPECT_TRUE(shelf->hasChanges());
    main->refreshObject(shelf, false);
    EXPECT_FALSE(shelf->hasChanges());
    EXPECT_EQ(shelf->valueForKey("name"), Value("three"));
}

// An object asked for by a key no row has yet reads as empty; once another context saves new
// rows (a run of consecutive keys, the asked-for one among them), the object reads its row, and
// so does one whose key ends the run.
TEST_F(StoreTest, AnObjectAskedForBeforeItsRowExistsReadsItOnceSaved) {
    auto writer = context();
    auto first = writer->insertNewObject("Shelf");
    first->setValue("first", "name");
    Error error;
    ASSERT_TRUE(writer->save(&error));

    const EntityDescription* shelf = model->entity("Shelf");
    const std::int64_t firstKey = first->objectID().pk;
    auto reader = context();
    // Keys go up by one in the order of insertion, so the four shelves saved below get firstKey +
    // 1 to firstKey + 4: this one will be \"new 2\" and the next \"new 4\". Asking by key gives an
    // object whether or not a row is there.
    auto early = reader->objectWithID(ObjectID{shelf, firstKey + 2});
    auto last = reader->objectWithID(ObjectID{shelf, firstKey + 4});
    // Reading before the rows exist matters: the object has now looked and found nothing, and the
    // later save must make it look again.
    EXPECT_TRUE(early->valueForKey("name").isNull());
    EXPECT_TRUE(last->valueForKey("name").isNull());

    for (int i = 1; i <= 4; ++i) writer->insertNewObject("Shelf")->setValue("new " + std::to_string(i), "name");
    ASSERT_TRUE(writer->save(&error));
    EXPECT_EQ(early->valueForKey("name"), Value("new 2"));
    EXPECT_EQ(last->valueForKey("name"), Value("new 4"));
}

// A shelf is made with room for its values in its own block; a book's factory makes it alone,
// and its values get a block apart. Either way the values live as long as the object, read back
// after a fetch, and stay readable once the context is gone.
TEST_F(StoreTest, ValuesLiveAsLongAsTheirObjectHoweverItIsMade) {
    const std::string longName(100, 'n');
    std::shared_ptr<ManagedObject> shelf, book, fetched;
    {
        auto ctx = context();
        shelf = ctx->insertNewObject("Shelf");
        book = ctx->insertNewObject("Book");
        shelf->setValue(longName, "name");
        shelf->setValue(longName + "!", "name");
        book->setValue(longName, "title");
        book->setValue(7, "pages");
        Error error;
        ASSERT_TRUE(ctx->save(&error)) << error.description();
        auto other = context();
        fetched = other->objectWithID(book->objectID());
        ASSERT_TRUE(fetched);
        EXPECT_EQ(fetched->valueForKey("title"), Value(longName));
        // Drops the values read so far, so the next read has to fill them in again from the row.
        // The checks after the block then read what that second filling left behind.
        other->refreshObject(fetched, false);
        EXPECT_EQ(fetched->valueForKey("pages"), Value(7));
    }
    EXPECT_EQ(shelf->valueForKey("name"), Value(longName + "!"));
    EXPECT_EQ(book->valueForKey("title"), Value(longName));
    // An attribute that was never set reads as empty, also without a context.
    EXPECT_EQ(book->valueForKey("rating"), Value());
    EXPECT_EQ(fetched->valueForKey("title"), Value(longName));
    // An object of the class made outside a context has no values until one prepares it.
    EXPECT_FALSE(newObject<Book>()->managedObjectContext());
}

// New objects share their memory with the others their context made, yet each one lives as long
// as it is held: past a reset and past the context, let go of on another thread, in any order.
TEST_F(StoreTest, NewObjectsLiveAsLongAsHeldWhateverTheirNeighboursDo) {
    const std::string longName(40, 'n');
    std::vector<std::shared_ptr<ManagedObject>> kept;
    {
        auto ctx = context();
        for (int i = 0; i < 300; ++i) {
            auto shelf = ctx->insertNewObject("Shelf");
            shelf->setValue(longName + std::to_string(i), "name");
            // Keeps the shelves 0, 37, 74 and so on up to 296, nine in all; the cover added after
            // the reset makes ten. Everything around them is let go of.
            if (i % 37 == 0) kept.push_back(shelf);
        }
        ctx->reset();
        auto cover = ctx->insertNewObject("Cover");
        cover->setValue(longName, "file");
        kept.push_back(cover);
    }
    ASSERT_EQ(kept.size(), 10u);
    // Stops short of the last one, the cover, which has no name.
    for (std::size_t k = 0; k + 1 < kept.size(); ++k) {
        EXPECT_FALSE(kept[k]->managedObjectContext());
        EXPECT_EQ(kept[k]->valueForKey("name"), Value(longName + std::to_string(k * 37)));
    }
    EXPECT_EQ(kept.back()->valueForKey("file"), Value(longName));
    // The last of them go on other threads, the newest first.
    std::vector<std::shared_ptr<ManagedObject>> later(kept.begin() + 5, kept.end());
    kept.resize(5);
    // Takes the five newest, starting with the cover. Each thread is joined before the next
    // begins, so the test is about letting go on another thread and not about two doing so at
    // once.
    std::thread([taken = std::move(later)]() mutable {
        while (!taken.empty()) taken.pop_back();
    }).join();
    std::thread([taken = std::move(kept)]() mutable { taken.clear(); }).join();
}

// Texts written together act as the same texts written one by one: absent ones passed over or
// cleared, the changes saved, and a key of another kind refused as a single write refuses it.
TEST_F(StoreTest, TextsWrittenTogetherActAsWrittenOneByOne) {
    static const AttributeKey kPages{"pages"};
    auto ctx = context();
    auto book = ctx->insert<Book>();
    ASSERT_TRUE(book);
    // The second entry is for the title again but absent, so it is passed over and \"first\"
    // stands.
    book->setTitleAnd("first", Book::titleKey(), std::nullopt, true);
    EXPECT_EQ(book->valueForKey("title"), Value("first"));
    Error error;
    ASSERT_TRUE(ctx->save(&error)) << error.description();

    auto other = context();
    auto same = std::dynamic_pointer_cast<Book>(other->objectWithID(book->objectID()));
    ASSERT_TRUE(same);
    same->setTitleAnd(std::nullopt, Book::titleKey(), std::nullopt, true);
    EXPECT_FALSE(other->hasChanges());
    EXPECT_EQ(same->valueForKey("title"), Value("first"));
    // Now an absent text clears, and that counts as a change to save.
    same->setTitleAnd(std::nullopt, Book::titleKey(), std::nullopt, false);
    EXPECT_TRUE(same->hasChanges());
    ASSERT_TRUE(other->save(&error)) << error.description();
    // The first context's book has no unsaved changes, so it follows what the other context saved.
    EXPECT_EQ(book->valueForKey("title"), Value());

    // Text is refused for an integer attribute even when it reads as a number.
    EXPECT_THROW(same->setTitleAnd("t", kPages, "12", true), foundation::Exception);
}

// Values written with texts act as setValue one by one: stored and saved, converted to their
// attribute's kind, or refused (after the writes before them) as setValue refuses them.
TEST_F(StoreTest, ValuesWrittenWithTextsActAsWrittenOneByOne) {
    static const AttributeKey kPages{"pages"};
    static const AttributeKey kRating{"rating"};
    struct Case {
        const char* name;
        Value pages, rating;
        Value storedPages, storedRating;
        bool refused;
    };
    const Case cases[] = {
        {"kinds as stored", Value(12LL), Value(2.5), Value(12LL), Value(2.5), false},
        {"numbers converted", Value(3.0), Value(4LL), Value(3LL), Value(4.0), false},
        {"absent values clear", Value(), Value(), Value(), Value(), false},
        {"text for a number", Value(7LL), Value("high"), Value(7LL), Value(), true},
    };
    for (const Case& c : cases) {
        auto ctx = context();
        auto book = ctx->insert<Book>();
        ASSERT_TRUE(book) << c.name;
        // Starts from a value, so that a cleared rating and one left alone after a refusal can be
        // told apart.
        book->setValue(Value(1.0), "rating");
        if (c.refused) {
            EXPECT_THROW(book->setTitleAndValues("kept", kPages, c.pages, kRating, c.rating), foundation::Exception) << c.name;
            // Title and pages were written before the rating was refused and stay written, as the
            // checks below the branch show; the rating keeps what it had.
            EXPECT_EQ(book->valueForKey("rating"), Value(1.0)) << c.name;
        } else {
            book->setTitleAndValues("kept", kPages, c.pages, kRating, c.rating);
            EXPECT_EQ(book->valueForKey("rating"), c.storedRating) << c.name;
            // The kind is checked apart from the value: the integer 4 given for a Double must be
            // held as the real 4.0.
            EXPECT_EQ(book->valueForKey("rating").isReal(), c.storedRating.isReal()) << c.name;
        }
        EXPECT_EQ(book->valueForKey("title"), Value("kept")) << c.name;
        EXPECT_EQ(book->valueForKey("pages"), c.storedPages) << c.name;
        EXPECT_EQ(book->valueForKey("pages").isInteger(), c.storedPages.isInteger()) << c.name;
        Error error;
        ASSERT_TRUE(ctx->save(&error)) << c.name << ": " << error.description();
        auto other = context();
        auto same = other->objectWithID(book->objectID());
        ASSERT_TRUE(same) << c.name;
        EXPECT_EQ(same->valueForKey("pages"), c.storedPages) << c.name;
        EXPECT_EQ(same->valueForKey("rating"), c.refused ? Value(1.0) : c.storedRating) << c.name;
    }
}

// A store that syncs for deletions only does not wait for the disk to add or change rows, but a
// save that deletes rows is on the disk before the deleted objects clean up after themselves.
TEST(StoreDurability, ASaveWaitsForTheDiskWhenItsCleanUpNeedsIt) {
    using Durability = PersistentStoreCoordinator::Durability;
    // Declared ahead of the coordinators, so it is in place before their files are opened and goes
    // after they are closed.
    LogSyncCounter counter;
    for (Durability durability : {Durability::EverySave, Durability::Deletions}) {
        SCOPED_TRACE(durability == Durability::EverySave ? "every save" : "deletions");
        const bool syncsEverySave = durability == Durability::EverySave;
        auto coordinator = std::make_shared<PersistentStoreCoordinator>(makeModel());
        coordinator->setDurability(durability);
        Error error;
        ASSERT_TRUE(coordinator->addSQLiteStore(freshPath("durability"), &error)) << error.description();
        auto ctx = std::make_shared<ManagedObjectContext>(coordinator);
        // Makes a change, saves it and returns how many log syncs that took. Callers ask just
        // whether there were any, since the exact number is up to SQLite.
        auto syncsOf = [&](const std::function<void()>& change) {
            const int before = LogSyncCounter::syncs();
            change();
            EXPECT_TRUE(ctx->save(&error)) << error.description();
            return LogSyncCounter::syncs() - before;
        };

        auto shelf = ctx->insertNewObject("Shelf");
        auto book = ctx->insert<Book>();
        EXPECT_EQ(syncsOf([&] { book->setObject(shelf, "shelf"); }) > 0, syncsEverySave);
        EXPECT_EQ(syncsOf([&] { book->setValue("Changed", "title"); }) > 0, syncsEverySave);
        const int beforeDeletion = LogSyncCounter::syncs();
        syncsOf([&] { ctx->deleteObject(shelf); });
        // The book goes with its shelf. Its hook must have seen a higher count than before the
        // save, meaning that the log was synced before the hook ran; a hook that never ran leaves
        // -1 and fails too.
        EXPECT_GT(book->logSyncsWhenDeleted, beforeDeletion);
        // The next save that deletes nothing is back to not waiting.
        EXPECT_EQ(syncsOf([&] { ctx->insertNewObject("Shelf"); }) > 0, syncsEverySave);

        // Every save reads back, synced or not.
        auto fresh = std::make_shared<ManagedObjectContext>(coordinator);
        // One shelf was deleted and one added since, and the only book went with its shelf.
        EXPECT_EQ(fresh->executeFetchRequestForIDs(StoreTest::request("Shelf"), &error)->size(), 1u);
        EXPECT_EQ(fresh->executeFetchRequestForIDs(StoreTest::request("Book"), &error)->size(), 0u);
    }
}

TEST_F(StoreTest, FailedSaveRollsBackAndKeepsTheChanges) {
    // Keeps the wait for the lock short, since the save below is meant to run into it.
    coordinator->setBusyTimeout(50);
    auto ctx = context();
    auto shelf = ctx->insertNewObject("Shelf");
    shelf->setValue("kept", "name");

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // Takes the write lock at once without writing anything, so the store's own save finds the
    // file busy.
    ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    Error error;
    EXPECT_FALSE(ctx->save(&error));
    EXPECT_EQ(error.domain, kSQLiteErrorDomain);
    EXPECT_TRUE(ctx->hasChanges());
    // A permanent key is given only by a save that succeeds, so the same context can save again
    // below as if for the first time.
    EXPECT_TRUE(shelf->objectID().isTemporaryID());
    sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(raw);

    ASSERT_TRUE(ctx->save(&error)) << error.description();
    auto other = context();
    auto found = other->executeFetchRequest(request("Shelf"), &error);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0]->valueForKey("name"), Value("kept"));
}

// A row that cannot be written part-way through a statement of many rows (here: its key is
// taken by a row the key counter does not know of) leaves none of the save behind.
TEST_F(StoreTest, ARowFailingMidStatementRollsTheWholeSaveBack) {
    auto ctx = context();
    for (int i = 0; i < 40; ++i) ctx->insertNewObject("Shelf")->setValue("first " + std::to_string(i), "name");
    Error error;
    ASSERT_TRUE(ctx->save(&error)) << error.description();

    // The first save took keys 1 to 40 and left the counter at 40. The next will hand out 41 to
    // 80, so its twentieth row meets the key 60 planted here.
    ASSERT_EQ(execRawSQL(path, "INSERT INTO ZSHELF (Z_PK, Z_ENT, ZNAME) VALUES (60, 'Shelf', 'planted')"), SQLITE_OK);

    auto next = context();
    for (int i = 0; i < 40; ++i) next->insertNewObject("Shelf")->setValue("second " + std::to_string(i), "name");
    EXPECT_FALSE(next->save(&error));
    EXPECT_EQ(error.domain, kSQLiteErrorDomain);
    EXPECT_TRUE(next->hasChanges());

    auto reader = context();
    auto found = reader->executeFetchRequest(request("Shelf"), &error);
    ASSERT_TRUE(found);
    // The forty of the first save and the planted one.
    ASSERT_EQ(found->size(), 41u);
    for (auto& shelf : *found) EXPECT_NE(shelf->valueForKey("name").string()->rfind("second ", 0), 0u);
    // Reads the counter through its own connection, so it sees what is committed in the file; -1
    // means that the row could not be read.
    auto counter = [&] {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT Z_MAX FROM Z_PRIMARYKEY WHERE Z_NAME = 'Shelf'", -1, &st, nullptr);
        long long max = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
        sqlite3_finalize(st);
        sqlite3_close(db);
        return max;
    };
    EXPECT_EQ(counter(), 40); // the counter's move was undone with the rows
}

TEST_F(StoreTest, KeysAreNeverReusedAfterDeletion) {
    auto ctx = context();
    auto a = ctx->insertNewObject("Shelf");
    Error error;
    ASSERT_TRUE(ctx->save(&error));
    auto firstID = a->objectID();
    ctx->deleteObject(a);
    ASSERT_TRUE(ctx->save(&error));
    auto b = ctx->insertNewObject("Shelf");
    ASSERT_TRUE(ctx->save(&error));
    // The table was empty after the deletion, and SQLite left to choose a key would start again at
    // 1. The store's own counter, which deletions do not lower, prevents that.
    EXPECT_GT(b->objectID().pk, firstID.pk);
}

// Each table's keys go on from its counter: one a file from before counters came with their tables
// has no row for (the shelves'), one that stands where it was left (the books'), one made with a
// table new to the file (the covers'). A second save goes on from where the first left each.
TEST_F(StoreTest, KeysGoOnFromEachTableCounterWithOrWithoutItsRow) {
    std::string old = freshPath("counters");
    ASSERT_EQ(execRawSQL(old, "CREATE TABLE ZSHELF (Z_PK INTEGER PRIMARY KEY, Z_ENT TEXT NOT NULL);"
                              "CREATE TABLE ZBOOK (Z_PK INTEGER PRIMARY KEY, Z_ENT TEXT NOT NULL);"
                              "CREATE TABLE Z_PRIMARYKEY (Z_NAME TEXT PRIMARY KEY, Z_MAX INTEGER NOT NULL);"
                              "INSERT INTO Z_PRIMARYKEY VALUES ('Book', 7);"),
              SQLITE_OK);
    auto c = std::make_shared<PersistentStoreCoordinator>(model);
    Error error;
    ASSERT_TRUE(c->addSQLiteStore(old, &error)) << error.description();
    struct Counter {
        const char* entity;
        std::int64_t first; // the first key handed out
    };
    const Counter counters[] = {{"Shelf", 1}, {"Book", 8}, {"Cover", 1}};
    for (std::int64_t save = 0; save < 2; ++save) {
        auto ctx = std::make_shared<ManagedObjectContext>(c);
        std::vector<std::shared_ptr<ManagedObject>> made;
        for (const Counter& k : counters)
            for (int i = 0; i < 2; ++i) made.push_back(ctx->insertNewObject(k.entity));
        ASSERT_TRUE(ctx->save(&error)) << error.description();
        // The objects stand in pairs in the order of counters, so i / 2 finds the entity and i % 2
        // the place in its pair. The second book of the second save gets 8 + 2 + 1 = 11.
        for (std::size_t i = 0; i < made.size(); ++i)
            EXPECT_EQ(made[i]->objectID().pk, counters[i / 2].first + 2 * save + static_cast<std::int64_t>(i % 2))
                << counters[i / 2].entity << " save " << save;
    }
    c->closeStore();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(old.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    for (const Counter& k : counters) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT Z_MAX FROM Z_PRIMARYKEY WHERE Z_NAME = ?", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, k.entity, -1, SQLITE_STATIC);
        // Two saves of two objects hand out four keys, so the counter ends on the first plus 3: 4
        // for shelves and covers, 11 for books.
        EXPECT_EQ(sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1, k.first + 3) << k.entity;
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
}

TEST_F(StoreTest, ACorruptFileIsReportedNotFatal) {
    std::string bad = freshPath("corrupt");
    {
        std::ofstream out(bad, std::ios::binary);
        out << std::string(4096, 'x');
    }
    auto c = std::make_shared<PersistentStoreCoordinator>(model);
    Error error;
    EXPECT_FALSE(c->addSQLiteStore(bad, &error));
    EXPECT_EQ(error.domain, kSQLiteErrorDomain);
    EXPECT_FALSE(c->hasStore());
    // The store was not opened, yet the file of the failed attempt can still be destroyed, which
    // frees the path for a new one.
    ASSERT_TRUE(c->destroyStore(&error));
    EXPECT_FALSE(std::filesystem::exists(bad));
    ASSERT_TRUE(c->addSQLiteStore(bad, &error)) << error.description();
}

TEST_F(StoreTest, DestroyedStoreComesBackEmpty) {
    auto ctx = context();
    auto shelf = ctx->insertNewObject("Shelf");
    shelf->setValue("gone", "name");
    Error error;
    ASSERT_TRUE(ctx->save(&error));
    ASSERT_TRUE(coordinator->destroyStore(&error));
    EXPECT_FALSE(std::filesystem::exists(path));
    auto fresh = context();
    // The coordinator is still usable: no store has to be added again before reading or saving.
    EXPECT_EQ(fresh->executeFetchRequestForIDs(request("Shelf"), &error)->size(), 0u);
    EXPECT_EQ(shelf->valueForKey("name"), Value()); // its row is gone
    auto again = fresh->insertNewObject("Shelf");
    ASSERT_TRUE(fresh->save(&error));
    EXPECT_TRUE(std::filesystem::exists(path));
}

// Lists the indexes that have SQL of their own. Those SQLite makes by itself, as for the text
// primary key of Z_PRIMARYKEY, have none and are left out. Opening read-only keeps the look from
// creating or changing the file.
std::set<std::string> indexesOf(const std::string& path) {
    std::set<std::string> names;
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) names.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return names;
}

// Each index of a new file serves a read of the store: finding the members of a to-many, the
// holders of a key without inverse when its target goes. The rows of one kind of a shared table
// are read through the table. A file that has more (written before) keeps them and works as before.
TEST_F(StoreTest, IndexesAreThoseTheStoreReadsBy) {
    // The shelf and book keys find the members of a to-many, and the cover key finds the books to
    // clear when a cover goes. The one-to-one bookmark has a key on either side and no index on
    // them.
    EXPECT_EQ(indexesOf(path), (std::set<std::string>{"ZBOOK_ZCOVER", "ZBOOK_ZSHELF", "ZNOTE_ZBOOK"}));
    // The key indexes leave out rows without a key, and still serve the store's lookups by key.
    struct Lookup {
        const char* sql;
        const char* index;
    };
    for (const Lookup& lookup : {Lookup{"SELECT Z_PK, Z_ENT FROM ZNOTE WHERE ZBOOK = ?", "ZNOTE_ZBOOK"},
                                 Lookup{"SELECT Z_PK, Z_ENT FROM ZBOOK WHERE ZSHELF = ?", "ZBOOK_ZSHELF"},
                                 Lookup{"UPDATE ZBOOK SET ZCOVER = NULL WHERE ZCOVER = ?", "ZBOOK_ZCOVER"}}) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        // EXPLAIN QUERY PLAN only describes the statement, so the UPDATE changes nothing and can
        // be prepared on a read-only connection.
        ASSERT_EQ(sqlite3_prepare_v2(db, (std::string("EXPLAIN QUERY PLAN ") + lookup.sql).c_str(), -1, &st, nullptr),
                  SQLITE_OK)
            << lookup.sql;
        std::string plan;
        while (sqlite3_step(st) == SQLITE_ROW) plan += reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
        sqlite3_finalize(st);
        sqlite3_close(db);
        // Column 3 is the plan's text, such as \"SEARCH ZNOTE USING INDEX ZNOTE_ZBOOK (ZBOOK=?)\".
        // Asking for the bracket too makes the whole index name match and requires a search by
        // key, not a walk along the index.
        EXPECT_NE(plan.find(std::string("INDEX ") + lookup.index + " ("), std::string::npos) << lookup.sql << ": " << plan;
    }

    std::string old = freshPath("all-indexes");
    ASSERT_EQ(execRawSQL(old, "CREATE TABLE ZBOOK (Z_PK INTEGER PRIMARY KEY, Z_ENT TEXT NOT NULL, ZTITLE TEXT, ZBOOKMARK INTEGER);"
                          "CREATE INDEX ZBOOK_Z_ENT ON ZBOOK (Z_ENT);"
                          "CREATE INDEX ZBOOK_ZBOOKMARK ON ZBOOK (ZBOOKMARK);"
                          "CREATE TABLE ZBOOKMARK (Z_PK INTEGER PRIMARY KEY, Z_ENT TEXT NOT NULL, ZBOOK INTEGER);"
                          "CREATE INDEX ZBOOKMARK_ZBOOK ON ZBOOKMARK (ZBOOK);"
                          "INSERT INTO ZBOOK VALUES (1, 'Book', 'old', 1);"
                          "INSERT INTO ZBOOKMARK VALUES (1, 'Bookmark', 1);"
                          "CREATE TABLE Z_PRIMARYKEY (Z_NAME TEXT PRIMARY KEY, Z_MAX INTEGER NOT NULL);"
                          "INSERT INTO Z_PRIMARYKEY VALUES ('Book', 1), ('Bookmark', 1);"),
              SQLITE_OK);
    auto c = std::make_shared<PersistentStoreCoordinator>(model);
    Error error;
    ASSERT_TRUE(c->addSQLiteStore(old, &error)) << error.description();
    auto before = indexesOf(old);
    for (const char* kept : {"ZBOOK_Z_ENT", "ZBOOK_ZBOOKMARK", "ZBOOKMARK_ZBOOK"}) EXPECT_TRUE(before.count(kept)) << kept;
    {
        auto ctx = std::make_shared<ManagedObjectContext>(c);
        auto books = ctx->executeFetchRequest(request("Book"), &error);
        ASSERT_TRUE(books);
        ASSERT_EQ(books->size(), 1u);
        auto book = (*books)[0];
        auto mark = ctx->insertNewObject("Bookmark");
        // The old book already has bookmark 1 from the file, so this has to part that pair as well
        // as join the new one.
        book->setObject(mark, "bookmark");
        ctx->insertNewObject("Book")->setValue("new", "title");
        ASSERT_TRUE(ctx->save(&error)) << error.description();
    }
    // A new context, so that both ends of the bookmark are read from the file. By title, \"new\"
    // comes before \"old\", which makes the second book the one from the old file.
    auto ctx = std::make_shared<ManagedObjectContext>(c);
    FetchRequest titled = request("Book");
    titled.sortDescriptors = {SortDescriptor{"title", true}};
    auto books = ctx->executeFetchRequest(titled, &error);
    ASSERT_TRUE(books);
    ASSERT_EQ(books->size(), 2u);
    EXPECT_EQ((*books)[0]->valueForKey("title"), Value("new"));
    auto mark = (*books)[1]->objectForKey("bookmark");
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->objectForKey("book"), (*books)[1]);
    EXPECT_NE(mark->objectID().pk, 1); // the old bookmark let go of it
}

TEST_F(StoreTest, OlderFilesGainNewColumns) {
    {
        std::string old = freshPath("old");
        // The table has just the key and kind columns, and there is no counter table at all.
        // Opening the file adds what the model needs, and the row already there reads as having no
        // name.
        ASSERT_EQ(execRawSQL(old, "CREATE TABLE ZSHELF (Z_PK INTEGER PRIMARY KEY, Z_ENT TEXT NOT NULL);"
                                  "INSERT INTO ZSHELF VALUES (1, 'Shelf');"),
                  SQLITE_OK);
        auto c = std::make_shared<PersistentStoreCoordinator>(model);
        Error error;
        ASSERT_TRUE(c->addSQLiteStore(old, &error)) << error.description();
        auto ctx = std::make_shared<ManagedObjectContext>(c);
        auto found = ctx->executeFetchRequest(request("Shelf"), &error);
        ASSERT_TRUE(found);
        ASSERT_EQ(found->size(), 1u);
        EXPECT_EQ((*found)[0]->valueForKey("name"), Value());
    }
}

} // namespace
