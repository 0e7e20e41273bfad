/*
 * Exercises the content store through its fronts: objects are made in one front, saved, and read
 * back through another, so that what is checked came from the store file. The fixture shuts the
 * store down, wipes it and sets it up again before each of its tests, in that order. Later tests
 * break or lock the file from outside, run several threads and processes against it, and kill a
 * writer between saves. The last one covers the helpers for errors, predicates, file dates and
 * images, which need no store.
 */
#include "src/content/CoreDataRepository.h"
#include "src/content/Creation.h"
#include "src/content/DataStore.h"
#include "src/content/Entities.h"
#include "src/content/ImageToDataTransformer.h"

#include "platform/foundation/FileLock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "tests/support/ExternalPeer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The environment of this process, as POSIX provides it; the crash test passes it on to the child
// it starts.
extern char** environ;

using namespace quillan;
using namespace quillan::content;
using foundation::Value;

namespace {

// Every test starts from an empty store and a fresh default front.
struct DataStoreTest : ::testing::Test {
    // The order matters: shutdown saves what the default front still holds, so wiping the file
    // first would let old objects be written into the new one.
    void SetUp() override {
        DataStore::shutdown();
        DataStore::wipeout();
        DataStore::initializeDataStore();
    }
    void TearDown() override { DataStore::shutdown(); }
};

// Builds a feed with its entries and their links but does not save it, so the caller decides when,
// and whether, other fronts see it. The same key gives the same guids: "f" with four entries gives
// "f-0" to "f-3".
std::shared_ptr<Feed> makeFeed(DataStore& store, const std::string& key, int entries, int linksPerEntry = 1) {
    auto feed = store.createObjectOfClass<Feed>();
    feed->setKey(key);
    feed->setUrl("http://example.org/" + key + ".xml");
    for (int i = 0; i < entries; ++i) {
        auto entry = store.createObjectOfClass<Entry>();
        entry->setGuid(key + "-" + std::to_string(i));
        entry->setTitle("Entry " + std::to_string(i));
        // The position is stored with the entry, as it is with each link below, so that the order
        // does not depend on how the store returns them.
        entry->setOrder(i);
        for (int l = 0; l < linksPerEntry; ++l) {
            auto link = store.createObjectOfClass<EntryLink>();
            link->setHref("http://example.org/" + std::to_string(i) + "/" + std::to_string(l));
            link->setOrder(l);
            entry->addLinksObject(link);
        }
        feed->addEntriesObject(entry);
    }
    return feed;
}

// Sets a value of each kind, saves, and compares everything in a second front. Relations are set
// from different ends on purpose, and the reading side checks the end that was not set.
TEST_F(DataStoreTest, AFullFeedReadsBackInAFreshFront) {
    auto store = DataStore::create();
    auto feed = store->createObjectOfClass<Feed>();
    feed->setKey("News");
    feed->setUrl("http://example.org/rss");
    feed->setHost("http://example.org");
    auto feedLink = store->createObjectOfClass<FeedLink>();
    feedLink->setHref("http://example.org/");
    feedLink->setRel("alternate");
    feedLink->setType("text/html");
    feedLink->setTitle("Home");
    feedLink->setOrder(0);
    feed->setLinks({feedLink});

    auto entry = store->createObjectOfClass<Entry>();
    entry->setGuid("g1");
    // Curly and straight quotes together: the first need more than one byte each in UTF-8, and the
    // second would end a string in SQL if it were pasted in.
    entry->setTitle("Title ’quoted’ 'x'");
    entry->setAuthor("Ann");
    entry->setUpdated("Sat, 12 Dec 2026 5:00:00 PM");
    entry->setSummary("<p>sum</p>");
    entry->setContent("<p>content</p>");
    entry->setFormattedDescription("sum");
    entry->setMediaSummary("caption");
    entry->setType("twitterSearch");
    entry->setOrder(0);
    entry->setUseHost(true);
    entry->setThumbnailURL("http://example.org/t.jpg");
    entry->setFullSizedImageURL("http://example.org/f.jpg");
    // Set from the entry's side alone. The feed must list the entry all the same, which is checked
    // further down through found->entries().
    entry->setFeed(feed);
    auto link = store->createObjectOfClass<EntryLink>();
    link->setHref("http://example.org/a.mp3");
    link->setType("audio/mpeg");
    link->setOrder(0);
    entry->addLinksObject(link);
    auto point = store->createObjectOfClass<EntryGeoPoint>();
    point->setLat(52.5);
    point->setLng(-13.25);
    entry->setGeoPoint(point);
    // The two pictures are objects of the same class reached through two different relations, so
    // this also shows that the store does not mix them up.
    auto thumb = store->createObjectOfClass<EntryImageReference>();
    thumb->setFileName("A_B-thumbnailImage.jpg");
    thumb->setURLString("http://example.org/t.jpg");
    entry->setThumbnailImage(thumb);
    auto full = store->createObjectOfClass<EntryImageReference>();
    full->setFileName("A_C-fullSizedImage.jpg");
    full->setURLString("http://example.org/f.jpg");
    entry->setFullSizedImage(full);
    ASSERT_TRUE(store->save());

    auto fresh = DataStore::create();
    auto found = fresh->retrieveSingleEntityForClass<Feed>(Value("News"), "key");
    ASSERT_TRUE(found);
    // A front has objects of its own, so the same record is a different object here. Were they the
    // same, the comparisons below would prove nothing about the file.
    EXPECT_NE(found, feed);
    EXPECT_EQ(found->url(), "http://example.org/rss");
    EXPECT_EQ(found->host(), "http://example.org");
    // These two were not set, and they come back as absent and not as a zero date or an empty
    // point.
    EXPECT_EQ(found->expirationDate(), std::nullopt);
    EXPECT_EQ(found->geoPoint(), nullptr);
    ASSERT_EQ(found->links().size(), 1u);
    auto fl = found->links()[0];
    EXPECT_EQ(fl->rel(), "alternate");
    EXPECT_EQ(fl->type(), "text/html");
    EXPECT_EQ(fl->title(), "Home");
    EXPECT_EQ(fl->order(), 0);
    // The way back from the link to its feed leads to the same object that was found above: within
    // one front a record has one object.
    EXPECT_EQ(fl->feed(), found);

    ASSERT_EQ(found->entries().size(), 1u);
    auto e = found->entries()[0];
    EXPECT_EQ(e->feed(), found);
    EXPECT_EQ(e->guid(), "g1");
    EXPECT_EQ(e->title(), "Title ’quoted’ 'x'");
    EXPECT_EQ(e->author(), "Ann");
    EXPECT_EQ(e->updated(), "Sat, 12 Dec 2026 5:00:00 PM");
    EXPECT_EQ(e->summary(), "<p>sum</p>");
    EXPECT_EQ(e->content(), "<p>content</p>");
    EXPECT_EQ(e->formattedDescription(), "sum");
    EXPECT_EQ(e->mediaSummary(), "caption");
    EXPECT_EQ(e->type(), "twitterSearch");
    EXPECT_EQ(e->order(), 0);
    EXPECT_EQ(e->useHost(), true);
    EXPECT_EQ(e->thumbnailURL(), "http://example.org/t.jpg");
    EXPECT_EQ(e->fullSizedImageURL(), "http://example.org/f.jpg");
    ASSERT_EQ(e->links().size(), 1u);
    EXPECT_EQ(e->links()[0]->type(), "audio/mpeg");
    EXPECT_EQ(e->links()[0]->entry(), e);
    ASSERT_TRUE(e->geoPoint());
    EXPECT_DOUBLE_EQ(*e->geoPoint()->lat(), 52.5);
    EXPECT_DOUBLE_EQ(*e->geoPoint()->lng(), -13.25);
    EXPECT_EQ(e->geoPoint()->entry(), e);
    ASSERT_TRUE(e->thumbnailImage());
    EXPECT_EQ(e->thumbnailImage()->fileName(), "A_B-thumbnailImage.jpg");
    EXPECT_EQ(e->thumbnailImage()->URLString(), "http://example.org/t.jpg");
    ASSERT_TRUE(e->fullSizedImage());
    EXPECT_EQ(e->fullSizedImage()->fileName(), "A_C-fullSizedImage.jpg");

    // Links of both kinds come back through the abstract parent.
    auto allLinks = fresh->retrieveEntitiesForClass<Link>();
    // One feed link and one entry link make two: a fetch by the parent class returns the objects
    // of both its subclasses.
    ASSERT_TRUE(allLinks);
    EXPECT_EQ(allLinks->size(), 2u);

    // Deleting the feed takes everything it owns with it.
    fresh->deleteEntity(found);
    ASSERT_TRUE(fresh->save());
    for (const char* cls : {"Feed", "Entry", "Link", "GeoPoint", "ImageReference"})
        EXPECT_EQ(fresh->retrieveEntityIDsForClass(cls)->size(), 0u) << cls;
}

// Fronts share the store file but not their pending objects. The save is the moment at which one
// front's work becomes visible to the others.
TEST_F(DataStoreTest, UnsavedObjectsAreInvisibleToAnotherFront) {
    auto writer = DataStore::create();
    makeFeed(*writer, "k", 3);
    auto reader = DataStore::create();
    EXPECT_EQ(reader->retrieveEntityIDsForClass("Entry")->size(), 0u);
    EXPECT_EQ(reader->retrieveSingleEntityForClass<Feed>(Value("k"), "key"), nullptr);
    ASSERT_TRUE(writer->save());
    // The reader was created before the save and is not made anew, so its next query must go to
    // the store and not rely on what it saw earlier.
    EXPECT_EQ(reader->retrieveEntityIDsForClass("Entry")->size(), 3u);
    auto feed = reader->retrieveSingleEntityForClass<Feed>(Value("k"), "key");
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->entries().size(), 3u);
}

// A lookup that expects one match also puts duplicates right: with two feeds of the same key it
// keeps the newer one, deletes the other and logs it.
TEST_F(DataStoreTest, SingleLookupResolvesZeroOneAndTwoMatches) {
    struct Case {
        int stored;
        bool found;
        bool logsDuplicates;
    };
    for (Case c : {Case{0, false, false}, Case{1, true, false}, Case{2, true, true}}) {
        SCOPED_TRACE(c.stored);
        // The fixture wipes the store once per test, so each pass of this loop has to do it again.
        DataStore::wipeout();
        std::vector<store::ObjectID> ids;
        for (int i = 0; i < c.stored; ++i) {
            // Each feed is saved by a front of its own, one after the other, which makes the
            // second one the newer. Their addresses end in /0 and /1 to tell them apart.
            auto writer = DataStore::create();
            auto feed = makeFeed(*writer, "Tab", 1);
            feed->setUrl("http://example.org/" + std::to_string(i));
            ASSERT_TRUE(writer->save());
            ids.push_back(feed->objectID());
        }
        auto store = DataStore::create();
        // Capturing starts just before the lookup, so the message found can only come from it and
        // not from the setup.
        foundation::LogCapture log;
        auto feed = store->retrieveSingleEntityForClass<Feed>(Value("Tab"), "key");
        EXPECT_EQ(feed != nullptr, c.found);
        EXPECT_EQ(log.contains("Found 2 Feed entities with the same key (Tab)"), c.logsDuplicates) << log.text();
        if (c.stored == 2) {
            EXPECT_EQ(feed->url(), "http://example.org/1"); // the newest
            // The lookup deletes the older copy in this front alone. This save carries the
            // deletion to the file, where the next front checks it.
            ASSERT_TRUE(store->save());
            auto check = DataStore::create();
            EXPECT_EQ(check->retrieveEntityIDsForClass("Feed", Value("Tab"), "key")->size(), 1u);
            EXPECT_EQ(check->retrieveEntityIDsForClass("Entry")->size(), 1u); // the old copy's entries went too
            EXPECT_EQ(check->retrieveSingleEntityForClass<Feed>(Value("Tab"), "key")->url(), "http://example.org/1");
        }
    }
}

TEST_F(DataStoreTest, EntriesFilterInMemoryByTheEqualityPredicate) {
    auto store = DataStore::create();
    auto feed = makeFeed(*store, "f", 4); // unsaved: the filter reads the objects, not the store
    // The guid "f-2" belongs to the third entry, counting from 0, which is why its title is "Entry
    // 2".
    auto matches = store::filteredArray(feed->entries(), Creation::predicateWithValue(Value("f-2"), "guid"));
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0]->title(), "Entry 2");
    EXPECT_TRUE(store::filteredArray(feed->entries(), Creation::predicateWithValue(Value("nope"), "guid")).empty());
}

TEST_F(DataStoreTest, AnAbsentKeyFindsTheFeedSavedWithoutOne) {
    auto writer = DataStore::create();
    auto feed = makeFeed(*writer, "x", 1);
    // Clears the key that makeFeed set, so the feed is stored with none.
    feed->setKey(std::nullopt);
    ASSERT_TRUE(writer->save());
    auto reader = DataStore::create();
    // An empty Value asks for records whose key is absent. SQL does not match nulls with a plain
    // equals sign, so the lookup has to treat this case apart.
    EXPECT_TRUE(reader->retrieveSingleEntityForClass<Feed>(Value(), "key"));
}

// A class name the store does not know, or an abstract one, gives no object and no list. The front
// logs the trouble, while the repository below it hands the error back to its caller.
TEST_F(DataStoreTest, ANonEntityClassGivesNilAndTheInvalidTypeError) {
    auto store = DataStore::create();
    foundation::LogCapture log;
    EXPECT_EQ(store->createObjectOfClass("NSString"), nullptr);
    EXPECT_EQ(store->createObjectOfClass("Link"), nullptr); // abstract
    EXPECT_TRUE(log.contains("Data Store error:")) << log.text();

    foundation::Error error;
    // Asked directly, so that the error object itself can be checked; the front's own calls return
    // just an empty result.
    auto found = store->repository()->retrieveEntitiesForClass("NSString", {}, std::nullopt, &error);
    EXPECT_FALSE(found);
    EXPECT_EQ(error.domain, "Vantry Harbor");
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.localizedDescription(), "Attempted to fetch a class of invalid type 'NSString' from Core Data");
    EXPECT_FALSE(store->retrieveEntityIDsForClass("NSString"));
    EXPECT_EQ(store->retrieveSingleEntityForClass("NSString", Value("a"), "key"), nullptr);
    // Here the class is known but the attribute is not, and that too gives no result rather than
    // an empty list.
    EXPECT_FALSE(store->retrieveEntityIDsForClass("Feed", Value("a"), "nokey"));
}

TEST_F(DataStoreTest, InitializingTwiceKeepsTheOneDefaultStore) {
    auto first = DataStore::defaultStore();
    ASSERT_TRUE(first);
    // The second call must keep the existing front: replacing it would cut off callers that hold
    // the first one and lose its unsaved objects.
    DataStore::initializeDataStore();
    EXPECT_EQ(DataStore::defaultStore(), first);
}

TEST_F(DataStoreTest, ShutdownSavesAndLaterSavesHaveNoStore) {
    auto store = DataStore::defaultStore();
    ASSERT_TRUE(store);
    makeFeed(*store, "kept", 2);
    // Gives up our own reference, so that the shutdown deals with a front nobody else holds. The
    // feed made above is still unsaved at this point.
    store.reset();
    DataStore::shutdown();
    EXPECT_EQ(DataStore::defaultStore(), nullptr);
    // After a shutdown there is no default front, but a new one can still be created and opens the
    // file again. It finds the feed, so the shutdown did save.
    auto reader = DataStore::create();
    EXPECT_TRUE(reader->retrieveSingleEntityForClass<Feed>(Value("kept"), "key"));
    EXPECT_EQ(reader->retrieveEntityIDsForClass("Entry")->size(), 2u);
}

// A save that cannot get the write lock returns false and logs the error, and the front keeps its
// changes so that the same save can be tried again.
TEST_F(DataStoreTest, AFailedSaveIsLoggedAndRolledBackNotFatal) {
    auto store = DataStore::create();
    auto coordinator = store->managedObjectContext()->persistentStoreCoordinator();
    // The lock below is held until the test lets it go, so waiting longer would just slow the
    // failure down.
    coordinator->setBusyTimeout(20);
    // The first query creates the file, which the plain SQLite connection below then opens.
    store->retrieveEntityIDsForClass("Feed"); // the file exists
    makeFeed(*store, "late", 2);

    sqlite3* other = nullptr; // another process holding the write lock
    ASSERT_EQ(sqlite3_open(CoreDataRepository::storePath().c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, whereas a plain BEGIN would wait for the first
    // write and leave the save free to succeed.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    {
        foundation::LogCapture log;
        EXPECT_FALSE(store->save());
        EXPECT_TRUE(log.contains("Data Store error:")) << log.text();
    }
    // Ends the transaction and with it the lock, before the second try of the save.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    coordinator->setBusyTimeout(5000);

    // Nothing of the failed save is in the file, not even a part of it.
    EXPECT_EQ(DataStore::create()->retrieveEntityIDsForClass("Feed")->size(), 0u);
    EXPECT_TRUE(store->save()); // the changes were kept for another try
    EXPECT_EQ(DataStore::create()->retrieveEntityIDsForClass("Entry")->size(), 2u);
}

// Wiping works while a front is still in use: the file goes, and the old front carries on with an
// empty store.
TEST_F(DataStoreTest, WipeoutRemovesTheFile) {
    auto store = DataStore::create();
    makeFeed(*store, "w", 1);
    ASSERT_TRUE(store->save());
    ASSERT_TRUE(foundation::FileManager::defaultManager().fileExistsAtPath(CoreDataRepository::storePath()));
    DataStore::wipeout();
    EXPECT_FALSE(foundation::FileManager::defaultManager().fileExistsAtPath(CoreDataRepository::storePath()));
    // The feed this front saved earlier is no longer found, so the front does not answer from
    // objects left over from the wiped file.
    EXPECT_EQ(store->retrieveEntityIDsForClass("Feed")->size(), 0u);
    makeFeed(*store, "again", 1);
    // This save makes the file again, and the single feed counted below is the new one.
    EXPECT_TRUE(store->save());
    EXPECT_EQ(DataStore::create()->retrieveEntityIDsForClass("Feed")->size(), 1u);
}

// ---- Opening a store file that will not open -----------------------------------------------------

// Mode bits bind root only without its file-override capabilities: they are dropped for the
// calling thread (capabilities are per thread), where the store is opened, and given back after.
class WithoutFileOverride {
public:
    // Has an effect only for root. If the capabilities cannot be read or changed, dropped_ stays
    // false, nothing is altered, and works() tells the test to skip.
    WithoutFileOverride() {
        if (::geteuid() != 0) return;
        // This version of the interface uses 64 capability bits in two 32-bit halves, which is why
        // the arrays here have two elements.
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        // A changed copy, as saved_ must keep the original state for the destructor.
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        // The number of a capability picks the half by division and the bit by remainder: number 3
        // gives half 0 and bit 3. Just the effective bits are cleared; the permitted ones stay,
        // and they are what allows the destructor to raise the effective ones again.
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            lowered[cap / 32].effective &= ~(1u << (cap % 32));
        dropped_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutFileOverride() {
        // Runs on every way out of the test, including a failed ASSERT or a skip, so the thread
        // gets its rights back for the tests that follow.
        if (dropped_) ::syscall(SYS_capset, &header_, saved_);
    }
    // True when mode bits really restrict this thread: either it was not root to begin with, or
    // the capabilities were dropped.
    bool works() const { return ::geteuid() != 0 || dropped_; }

private:
    // Zeroed, so its process number is 0, which in these calls means the calling thread.
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

// Reads the file whole and in binary. A file that cannot be opened gives an empty string, so a
// missing .corrupt file shows up as a difference from the bytes it is compared with.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One way of spoiling the store file, with how to prepare it, how to undo it, and which of the two
// outcomes the test expects.
struct StoreOpenCase {
    const char* name;
    // Leaves the store file as the case needs it (a good store with one feed is there before).
    void (*prepare)(const std::string& storePath);
    // Undoes what prepare did to the file system, after the check.
    void (*restore)(const std::string& storePath);
    bool damaged; // moved aside and replaced by an empty store
    // Set for the cases that work by chmod, which are skipped when the process can write
    // regardless of mode bits.
    bool needsModeBits;
};
// GoogleTest calls this to print a parameter, so a failure shows the name of the case and not its
// raw bytes.
void PrintTo(const StoreOpenCase& c, std::ostream* out) { *out << c.name; }

// For the damaged files, where the store replaces the file itself and there are no mode bits to
// put back.
void nothing(const std::string&) {}
// Everything before the last slash: "/a/b.sqlite" gives "/a".
std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

class StoreOpenFailures : public DataStoreTest, public ::testing::WithParamInterface<StoreOpenCase> {};

// A damaged file is moved to a ".corrupt" name and an empty store takes its place. A file that
// merely cannot be opened for writing must stay where it is, since its contents are good and would
// be lost from view.
TEST_P(StoreOpenFailures, OnlyADamagedFileIsSetAsideAndNothingElseIsTouched) {
    const auto& c = GetParam();
    const std::string path = CoreDataRepository::storePath();
    {
        auto store = DataStore::create();
        makeFeed(*store, "kept", 2);
        ASSERT_TRUE(store->save());
    }
    DataStore::shutdown();
    // The file has to be closed before it is spoiled, so that the query below opens it afresh and
    // meets the problem.
    CoreDataRepository::closeStore();
    // Removes what an earlier case may have left, as the second branch checks that no such file
    // was made.
    std::filesystem::remove(path + ".corrupt");
    // Created after the good store has been written, and before prepare, so that the opening below
    // runs under the lowered rights.
    WithoutFileOverride modeBitsBind;
    if (c.needsModeBits && !modeBitsBind.works()) GTEST_SKIP() << "mode bits cannot bind this process";
    c.prepare(path);
    // Taken after prepare, so it is the spoiled file that must be found unchanged later. The modes
    // used below still allow reading.
    const std::string before = fileBytes(path);

    foundation::LogCapture log;
    // Creating the front and asking it something is what opens the file; what happens then is in
    // the log and in ids.
    auto ids = DataStore::create()->retrieveEntityIDsForClass("Feed");
    // Undone at once and ahead of the checks, because an ASSERT that fails would leave the test
    // with the folder still read-only.
    c.restore(path);

    if (c.damaged) {
        EXPECT_EQ(fileBytes(path + ".corrupt"), before) << "the damaged file is moved aside whole";
        EXPECT_TRUE(log.contains("is damaged")) << log.text();
        EXPECT_TRUE(log.contains(path + ".corrupt")) << log.text();
        ASSERT_TRUE(ids);
        EXPECT_EQ(ids->size(), 0u);
        // The replacement must be a working store, not just an empty answer: a feed saved now is
        // found by another front.
        auto store = DataStore::create();
        makeFeed(*store, "after", 1);
        EXPECT_TRUE(store->save());
        EXPECT_EQ(DataStore::create()->retrieveEntityIDsForClass("Feed")->size(), 1u);
    } else {
        EXPECT_EQ(fileBytes(path), before) << "the file is left as it is";
        EXPECT_FALSE(std::filesystem::exists(path + ".corrupt"));
        EXPECT_TRUE(log.contains("Cannot open the store file " + path)) << log.text();
        EXPECT_FALSE(log.contains("is damaged")) << log.text();
        // Once it can be opened again, everything stored is there.
        EXPECT_EQ(DataStore::create()->retrieveEntityIDsForClass("Feed")->size(), 1u);
    }
}

// Two cases damage the contents and two take away the right to write, one on the folder and one on
// the file. Mode 0555 on the folder lets the file be reached but no new file be made beside it,
// such as a journal.
INSTANTIATE_TEST_SUITE_P(
    Table, StoreOpenFailures,
    ::testing::Values(
        StoreOpenCase{"NotADatabase",
                      [](const std::string& path) {
                          // Replaces the whole file. The temporary stream is closed at the end of
                          // the statement, so the bytes are on file before the test reads them
                          // back.
                          std::ofstream(path, std::ios::binary | std::ios::trunc)
                              << "this is not a database" << std::string(8192, '\x7f');
                      },
                      nothing, true, false},
        StoreOpenCase{"CorruptFile",
                      [](const std::string& path) {
                          // The header stays; the schema page after it is overwritten.
                          std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
                          // The header of a SQLite file takes its first 100 bytes, so writing
                          // starts just after it. The file still looks like a database and the
                          // damage is met when the schema is read.
                          file.seekp(100);
                          file << std::string(3000, '\xA5');
                      },
                      nothing, true, false},
        StoreOpenCase{"ReadOnlyFolder",
                      [](const std::string& path) { ::chmod(folderOf(path).c_str(), 0555); },
                      [](const std::string& path) { ::chmod(folderOf(path).c_str(), 0755); }, false, true},
        StoreOpenCase{"ReadOnlyFile", [](const std::string& path) { ::chmod(path.c_str(), 0444); },
                      [](const std::string& path) { ::chmod(path.c_str(), 0644); }, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A worker writes image records into the default store under its lock while a parse front saves
// a feed on another thread; the main thread keeps finding and refreshing the feed.
TEST_F(DataStoreTest, BackgroundSavesReachTheMainFrontWhileAWorkerWritesUnderTheLock) {
    auto main = DataStore::defaultStore();
    {
        // This front is gone before the threads start, so the feed with its three entries reaches
        // the others through the file alone.
        auto seed = DataStore::create();
        makeFeed(*seed, "Tab", 3);
        ASSERT_TRUE(seed->save());
    }
    auto mainFeed = main->retrieveSingleEntityForClass<Feed>(Value("Tab"), "key");
    ASSERT_TRUE(mainFeed);
    // Taken on the main thread before the worker starts; the worker then sets pictures on this one
    // entry again and again.
    auto firstEntry = mainFeed->entries().front();

    std::atomic<bool> parsed{false};
    std::thread worker([&] {
        for (int i = 0; i < 20; ++i) {
            // The default front is shared with the main thread, so the lock is held from creating
            // the record to saving it. Let go in between, another thread's save could write a
            // record that is only half filled in.
            main->lock();
            auto ref = main->createObjectOfClass<EntryImageReference>();
            ref->setFileName("img" + std::to_string(i) + ".jpg");
            firstEntry->setThumbnailImage(ref);
            main->save();
            main->unlock();
        }
    });
    std::thread parser([&] {
        // Declared before the front, so it is destroyed after it: the key stays locked until the
        // save is done and the front is gone.
        auto guard = DataStore::lockForKey("Tab");
        auto store = DataStore::create();
        // The old feed is looked up before the new one is made, as both carry the same key and a
        // later lookup would see two.
        auto old = store->retrieveSingleEntityForClass<Feed>(Value("Tab"), "key");
        auto fresh = makeFeed(*store, "Tab", 5);
        // The deletion and the new feed go out in one save, so another front finds the old feed or
        // the new one but not both.
        if (old) store->deleteEntity(old);
        store->save();
        parsed = true;
    });
    while (!parsed) {
        auto feed = main->retrieveSingleEntityForClass<Feed>(Value("Tab"), "key");
        if (feed) {
            // Drops the values this front holds for the feed, and reading the titles then loads
            // them again. Doing this while the parser replaces the feed is the point of the loop.
            main->refreshEntity(feed, true);
            for (auto& e : feed->entries()) (void)e->title();
        }
    }
    parser.join();
    worker.join();
    auto feed = main->retrieveSingleEntityForClass<Feed>(Value("Tab"), "key");
    ASSERT_TRUE(feed);
    // Refreshed once more after both threads have ended, so the five entries counted next are the
    // parser's and not the three from the seed.
    main->refreshEntity(feed, true);
    EXPECT_EQ(feed->entries().size(), 5u);
    EXPECT_EQ(DataStore::create()->retrieveEntityIDsForClass("Feed")->size(), 1u);
}

// Two threads replace the feed of one key five times each. If the lock did not span lookup and
// save, both could find the same old feed and each add a new one, leaving two.
TEST_F(DataStoreTest, SavesOfOneKeyAreSerialised) {
    auto replace = [] {
        for (int i = 0; i < 5; ++i) {
            auto guard = DataStore::lockForKey("Same");
            auto store = DataStore::create();
            auto old = store->retrieveSingleEntityForClass<Feed>(Value("Same"), "key");
            // The new feed is made while the old one is still there, and the old one is deleted
            // afterwards. Both changes are saved together, so ten rounds leave one feed with its
            // two entries.
            makeFeed(*store, "Same", 2);
            if (old) store->deleteEntity(old);
            store->save();
        }
    };
    std::thread a(replace), b(replace);
    a.join();
    b.join();
    auto check = DataStore::create();
    EXPECT_EQ(check->retrieveEntityIDsForClass("Feed", Value("Same"), "key")->size(), 1u);
    EXPECT_EQ(check->retrieveEntityIDsForClass("Entry")->size(), 2u);
}

// The lock a feed's save holds from its look-up to its save is one on the store file for every
// run sharing it: another process holding it (a python3 one here) holds off the save of any key
// until it lets go, and a save of another key in this run waits for it as well.
TEST_F(DataStoreTest, AFeedsSaveHoldsOffEveryOtherSaveOfTheStoreInAnyRun) {
    DataStore::create()->retrieveEntityIDsForClass("Feed"); // the store and its folder exist
    const std::string path = DataStore::storeLockPath();
    {
        // The script opens the lock file for appending, which creates it if needed and does not
        // empty it. It reports once it has the lock, and the lock is released when it ends a
        // second later.
        test::PeerProcess holder({test::python3Path(), "-c",
                                  "import fcntl, sys, time\n"
                                  "f = open(sys.argv[1], 'a')\n"
                                  "fcntl.flock(f, fcntl.LOCK_EX)\n"
                                  "print('held', flush=True)\n"
                                  "time.sleep(1)\n",
                                  path});
        // Waits for the script's report. Without it, our own lock could be taken first and nothing
        // would be tested.
        ASSERT_EQ(holder.firstLine(), "held");
        EXPECT_TRUE(foundation::FileLock(path, 0).heldElsewhere());
        // Waits here until the script ends. The empty line read below shows that its output is
        // closed, so the lock was not had any earlier.
        auto lock = DataStore::lockForKey("Other run");
        EXPECT_TRUE(lock.holdsStore()) << "had once the other process let go";
        EXPECT_EQ(holder.readLine(), "") << "the other process has ended";
    }

    // Held through a pointer so that it can be released in the middle of the test and not just at
    // its end.
    auto first = std::make_unique<DataStore::KeyLock>(DataStore::lockForKey("A"));
    ASSERT_TRUE(first->holdsStore());
    EXPECT_TRUE(foundation::FileLock(path, 0).heldElsewhere());
    std::atomic<bool> had{false};
    std::thread second([&] {
        auto lock = DataStore::lockForKey("B");
        had = lock.holdsStore();
    });
    // Gives the second thread time to reach the lock. It asks for a different key, so what holds
    // it up is the lock on the store file.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(had) << "the save of another key waits";
    // Must come before the join: the second thread waits for this lock, and joining first would
    // wait forever.
    first.reset();
    second.join();
    EXPECT_TRUE(had);
}

// Run only as the child of the crash test: saves feeds one after another, reporting each.
TEST(DataStoreCrashWriter, Child) {
    // In an ordinary run the variable is not set and the test is skipped. The loop below has no
    // end of its own, so it must not run unless a parent is there to stop it.
    const char* home = std::getenv("QUILLAN_CRASH_HOME");
    if (!home) GTEST_SKIP() << "runs as the crash test's writer process";
    // Set before the first front is created, so that the child writes to the same store file the
    // parent will read.
    foundation::setHomeDirectory(home);
    for (int i = 0;; ++i) {
        auto store = DataStore::create();
        makeFeed(*store, "crash" + std::to_string(i), 50, 2);
        // Leaves at once with its own exit code. The parent then reads the end of the output and
        // fails on too few reports.
        if (!store->save()) std::_Exit(3);
        std::printf("saved %d\n", i);
        // Output to a pipe is buffered in blocks, so without the flush the parent would not see a
        // report until many saves later.
        std::fflush(stdout);
    }
}

// Starts this same program again as a writer, kills it after a few reported saves, and checks that
// those saves are in the file and that no feed is there in part.
TEST_F(DataStoreTest, ACrashBetweenSavesLosesNothingSaved) {
    // The parent closes its own default front first, so that the child is the one writing to the
    // store.
    DataStore::shutdown();
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the writing end of the pipe, which is where its reports
    // go. It has no use for the reading end and closes it.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string home = foundation::homeDirectory();
    // The sanitizer's leak check is switched off for the child. An existing ASAN_OPTIONS is left
    // out of the copy below, so the name does not appear twice; 13 is the length of
    // "ASAN_OPTIONS=".
    std::vector<std::string> env{"QUILLAN_CRASH_HOME=" + home, "ASAN_OPTIONS=detect_leaks=0"};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    // These pointers lead into the strings of env, so env must not change from here until the
    // child has been started. The list ends with a null pointer, as the system call requires.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Kept as named strings because argv takes pointers to writable characters, which must stay
    // valid through the call.
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=DataStoreCrashWriter.Child";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    // Kill it once a few saves are reported, most likely in the middle of the next one.
    FILE* reader = ::fdopen(out[0], "r");
    // The test framework's own lines also arrive here. They do not match "saved %d" and leave the
    // number as it is. The loop ends at save 3, the fourth, or when the child's output ends.
    char line[128];
    int reported = -1;
    while (reported < 3 && std::fgets(line, sizeof line, reader)) std::sscanf(line, "saved %d", &reported);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::fclose(reader);
    // Fails when the child ended before it had reported four saves, in which case the checks below
    // would say nothing about a crash.
    ASSERT_GE(reported, 3);

    // The first opening after the kill, so SQLite has to recover here from whatever the child left
    // half done.
    auto store = DataStore::create();
    auto feeds = store->retrieveEntitiesForClass<Feed>();
    ASSERT_TRUE(feeds);
    // Saves are numbered from 0, so a last report of 3 means at least four feeds. There may be
    // more, as the child could finish another save between its report and the kill.
    EXPECT_GE(static_cast<int>(feeds->size()), reported + 1);
    for (int i = 0; i <= reported; ++i)
        EXPECT_TRUE(store->retrieveSingleEntityForClass<Feed>(Value("crash" + std::to_string(i)), "key")) << i;
    for (auto& feed : *feeds) { // each save is whole or absent
        auto entries = feed->entries();
        // Fifty entries with two links each is what one save writes. A smaller number would mean
        // that part of a save had survived.
        EXPECT_EQ(entries.size(), 50u) << *feed->key();
        for (auto& e : entries) EXPECT_EQ(e->links().size(), 2u);
    }
}

// These helpers work on values and single files. The store is not opened, so the test does without
// the fixture.
TEST(StoreHelpers, ErrorsPredicatesAndPaths) {
    auto e = Creation::errorWithMessage("bad %s %d", "thing", 3);
    EXPECT_EQ(e.domain, "Vantry Harbor");
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.localizedDescription(), "bad thing 3");
    // The description is the outer message alone. The inner error travels in userInfo under the
    // key for underlying errors, where its domain can still be read.
    auto wrapped = Creation::errorWithMessageContainingError("outer", foundation::Error("inner", 7));
    EXPECT_EQ(wrapped.localizedDescription(), "outer");
    EXPECT_EQ(wrapped.userInfo[foundation::kUnderlyingErrorKey]["domain"], Value("inner"));
    auto valued = Creation::errorWithValue(Value(5), "count");
    EXPECT_EQ(valued.userInfo.size(), 1u);
    // The value is filed under the name given with it and is the one thing in userInfo.
    EXPECT_EQ(valued.userInfo["count"], Value(5));

    auto p = Creation::predicateWithValue(Value("k"), "key");
    ASSERT_EQ(p.comparisons().size(), 1u);
    // A single comparison, with the text in double quotes, as the written form of a predicate has
    // it.
    EXPECT_EQ(p.predicateFormat(), "key == \"k\"");

    const std::string documents = foundation::documentsDirectory();
    foundation::Error error;
    // A missing file gives no date and fills in the error with the domain of the file functions,
    // not the store's own.
    EXPECT_FALSE(Metadata::lastModifiedDateForPath(documents + "/missing", &error));
    EXPECT_EQ(error.domain, foundation::kCocoaErrorDomain);
    foundation::FileManager::defaultManager().createFileAtPath(documents + "/here", foundation::Data{1});
    // The error pointer may be null when the caller does not need the reason.
    EXPECT_TRUE(Metadata::lastModifiedDateForPath(documents + "/here", nullptr));

    ImageToDataTransformer t;
    EXPECT_TRUE(ImageToDataTransformer::allowsReverseTransformation());
    // The image is deliberately not square: 3 by 2 would come back as 2 by 3 if width and height
    // were swapped on the way.
    auto png = t.transformedValue(ui::Image::filled(3, 2, 10, 20, 30));
    ASSERT_TRUE(png);
    EXPECT_EQ(ui::Image::formatOf(png->data(), png->size()), "png");
    auto back = t.reverseTransformedValue(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pixelWidth(), 3);
    EXPECT_EQ(back->pixelHeight(), 2);
    // Three bytes that are no image give a null image, and a null image gives no data, so both
    // directions report failure by an absent result.
    EXPECT_EQ(t.reverseTransformedValue(foundation::Data{1, 2, 3}), nullptr);
    EXPECT_FALSE(t.transformedValue(nullptr));
}

} // namespace
