// The file cache and the 40-image cache on top of it.
#include "kestrel_fixture.h"

#include "src/kestrel/KestrelFileCache.h"

#include <csignal>
#include <sys/resource.h>

using namespace kestrel_test;
using kestrel::KestrelFileCache;
using kestrel::KestrelImageCache;

namespace {

// A stand-in for an ad image record.
class Picture : public foundation::Coding {
public:
    explicit Picture(std::string name) : name(std::move(name)) {}
    std::string classNameForCoder() const override { return "TestPicture"; }
    // The key must match the one that the factory registered in SetUp reads.
    void encodeWithCoder(foundation::KeyedArchiver& coder) const override { coder.encodeObject(foundation::Value(name), "name"); }
    std::string name;
};

std::shared_ptr<Picture> picture(const std::string& name) { return std::make_shared<Picture>(name); }

// A null or foreign object gives an empty name, so a failed lookup shows as a mismatch and not as
// a crash.
std::string nameOf(const std::shared_ptr<foundation::Coding>& object) {
    auto p = std::dynamic_pointer_cast<Picture>(object);
    return p ? p->name : "";
}

} // namespace

class KestrelCaches : public KestrelTest {
protected:
    // The order matters: the base fixture comes first, the class is registered before any picture
    // is read back, and the image cache is built on top of the file cache.
    void SetUp() override {
        KestrelTest::SetUp();
        foundation::KeyedUnarchiver::registerClass("TestPicture", [](foundation::KeyedUnarchiver& d) {
            return std::make_shared<Picture>(d.decodeObjectForKey("name").stringValue());
        });
        files = KestrelFileCache::createInstanceWithApiKey(kKey);
        images = KestrelImageCache::createInstanceWithFileCache(files);
    }
    std::string folder() const { return home_ + "/Library/Caches/Kestrel"; }
    std::shared_ptr<KestrelFileCache> files;
    std::shared_ptr<KestrelImageCache> images;
};

TEST_F(KestrelCaches, TheFileCacheKeepsOneArchivePerPrefix) {
    // The file name joins the prefix and the API key, so each prefix has one file of its own for a
    // key.
    EXPECT_EQ(files->createFilePath("x"), folder() + "/kestrelCache_x_" + kKey + ".archive");
    EXPECT_FALSE(files->get("x")) << "nothing saved yet";
    auto path = files->save(picture("one"), "x");
    ASSERT_TRUE(path);
    EXPECT_TRUE(std::filesystem::exists(*path));
    EXPECT_EQ(nameOf(files->get("x")), "one");
    EXPECT_TRUE(files->remove("x"));
    // The second removal finds nothing and says so by its result.
    EXPECT_FALSE(files->remove("x"));
    EXPECT_TRUE(files->removeCache());
    EXPECT_FALSE(std::filesystem::exists(folder()));
    // A later call with another key gets the existing cache back, which still uses the first key.
    EXPECT_EQ(KestrelFileCache::createInstanceWithApiKey("other"), files) << "made once";
}

TEST_F(KestrelCaches, TheFortyFirstImageEvictsTheLeastRecentlyUsed) {
    // Fills the cache to its limit, with 1 as the oldest entry.
    for (int id = 1; id <= 40; ++id) images->save(picture("p" + std::to_string(id)), id);
    EXPECT_EQ(images->storedIds().size(), 40u);
    EXPECT_EQ(nameOf(images->get(1)), "p1"); // 1 becomes the most recently used; 2 is now the oldest
    images->save(picture("p41"), 41);
    auto ids = images->storedIds();
    EXPECT_EQ(ids.size(), 40u);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 2), 0) << "exactly the least recently used left";
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 1), 1);
    // Eviction has to delete the file as well as the index entry, or the folder would keep
    // growing.
    EXPECT_FALSE(std::filesystem::exists(files->createFilePath(KestrelImageCache::imageIdToFileName(2))));
    images->save(picture("p41 again"), 41);
    EXPECT_EQ(images->storedIds().size(), 40u) << "saving a stored id evicts nothing";
    // The order runs from least to most recently used, so a saved image moves to the back.
    EXPECT_EQ(images->lru().back(), 41);
    EXPECT_EQ(nameOf(images->get(41)), "p41 again");
}

TEST_F(KestrelCaches, AFileDeletedBehindTheCachesBackIsForgotten) {
    images->save(picture("a"), 7);
    std::filesystem::remove(files->createFilePath("kestrelImage7"));
    // The failed lookup also cleans up: the id leaves both the index and the order, so the two
    // stay in step.
    EXPECT_FALSE(images->get(7));
    EXPECT_TRUE(images->storedIds().empty());
    EXPECT_TRUE(images->lru().empty());
    // Missing ids, unknown ids and null pictures are ignored without adding an entry.
    EXPECT_FALSE(images->get(std::nullopt));
    EXPECT_FALSE(images->remove(8));
    images->save(nullptr, 9);
    images->save(picture("no id"), std::nullopt);
    EXPECT_TRUE(images->storedIds().empty());
}

TEST_F(KestrelCaches, EvictionOfAnEntryWhoseFileVanishedStillMakesRoom) {
    for (int id = 1; id <= 40; ++id) images->save(picture("p"), id);
    // Entry 1 is the oldest and so the first to be evicted. If its missing file made the eviction
    // fail, saving image 41 would leave 41 entries.
    std::filesystem::remove(files->createFilePath("kestrelImage1"));
    for (int id = 41; id <= 45; ++id) images->save(picture("p"), id);
    EXPECT_EQ(images->storedIds().size(), 40u) << "the cache never outgrows its limit";
}

TEST_F(KestrelCaches, ASaveThatCannotBeWrittenChangesNothing) {
    images->save(picture("kept"), 1);
    auto index = images->storedIds();
    auto order = images->lru();
    // A file size limit makes the write itself fail, which does not depend on folder permissions.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write just returns an error.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = old;
    // Only the soft limit is lowered; the hard limit stays, so the old value can be set again
    // afterwards.
    tiny.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    images->save(picture(std::string(200, 'x')), 2);
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The handler is put back after the limit, so no write can meet the small limit with the
    // default action in place.
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(images->storedIds(), index);
    EXPECT_EQ(images->lru(), order);
}

TEST_F(KestrelCaches, TheIndexSurvivesARestartAndItsAbsenceWipesTheFolder) {
    images->save(picture("a"), 3);
    images->save(picture("b"), 4);
    images->setCacheUpdateTimestamp(1300000000123);
    // The images are already in files of their own; this saves the index, the order and the
    // timestamp as one more archive under its own prefix.
    ASSERT_TRUE(files->save(images, KestrelImageCache::kArchivePrefix));
    auto restored = KestrelImageCache::recreateInstanceWithFileCache(files);
    ASSERT_NE(restored, images);
    EXPECT_EQ(restored->storedIds(), (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(restored->lru(), (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(restored->cacheUpdateTimestamp(), 1300000000123);
    EXPECT_EQ(restored->fileCache(), files);
    EXPECT_EQ(nameOf(restored->get(4)), "b");

    // Only the index goes; the image files of 3 and 4 are still in the folder when the cache is
    // made again.
    ASSERT_TRUE(files->remove(KestrelImageCache::kArchivePrefix));
    auto fresh = KestrelImageCache::recreateInstanceWithFileCache(files);
    EXPECT_TRUE(fresh->storedIds().empty());
    EXPECT_EQ(fresh->cacheUpdateTimestamp(), 0);
    EXPECT_FALSE(std::filesystem::exists(files->createFilePath("kestrelImage3"))) << "no orphaned image stays";
}

TEST_F(KestrelCaches, ARestoredIndexIsMadeConsistent) {
    foundation::Dictionary index{{"5", "../../elsewhere"}, {"6", "kestrelImage6"}};
    foundation::Dictionary values{{"index", index},
                                  {"lru", foundation::Array{foundation::Value(6), foundation::Value(99), foundation::Value(6)}},
                                  {"maxImageCached", 40},
                                  {"cacheUpdateTimestamp", 8}};
    foundation::Dictionary entry{{"$class", "KestrelImageCache"}, {"$values", values}, {"$objects", foundation::Dictionary{}}};
    foundation::Dictionary root{{"$archiver", "QuillanKeyedArchive"}, {"$version", 1}, {"$values", foundation::Dictionary{}},
                                {"$objects", foundation::Dictionary{{"root", entry}}}};
    auto cache = KestrelImageCache::cacheWithArchiveData(
        *foundation::PropertyList::write(foundation::Value(root), foundation::PropertyListFormat::Binary));
    ASSERT_TRUE(cache);
    // Both indexed ids are kept, although the order list names only one of them.
    EXPECT_EQ(cache->storedIds(), (std::vector<std::int64_t>{5, 6}));
    // From the order 6, 99, 6 the unknown 99 and the second 6 fall out, leaving 6. Id 5 is in the
    // index but not in the order, so it goes to the front: 5, 6.
    EXPECT_EQ(cache->lru(), (std::vector<std::int64_t>{5, 6})) << "unknown and repeated ids dropped, forgotten ones oldest";
    // An index key that is not a number makes the whole archive unusable, not just that entry.
    values.set("index", foundation::Dictionary{{"not a number", "x"}});
    // The changed values are set again at each level, so that the archive written below contains
    // them.
    entry.set("$values", values);
    root.set("$objects", foundation::Dictionary{{"root", entry}});
    EXPECT_FALSE(KestrelImageCache::cacheWithArchiveData(
        *foundation::PropertyList::write(foundation::Value(root), foundation::PropertyListFormat::Binary)));
}

TEST_F(KestrelCaches, LookupsAndSavesFromTwoThreads) {
    std::atomic<bool> done{false};
    std::thread saver([&] {
        // With 120 different ids, three times the limit, evictions run while the other thread is
        // reading.
        for (int id = 0; id < 120; ++id) images->save(picture("t"), id);
        done = true;
    });
    // Image 3 may or may not be there at a given moment, so the results are ignored; the loop is
    // there to overlap with the saves.
    while (!done) {
        images->get(3);
        images->storedIds();
    }
    saver.join();
    EXPECT_EQ(images->storedIds().size(), 40u);
}
