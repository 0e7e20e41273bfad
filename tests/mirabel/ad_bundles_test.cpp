// Unpacking bundles: hostile archives (made with python3's zipfile) never write outside the ad
// cache or touch its database, a cut one leaves nothing half-written, and the command lines of
// the unzip and zip entries read as they should. Then the close-button records, database and
// property lists.
#include "platform/foundation/Locale.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "src/mirabel/ads/MMBundleCache.h"
#include "tests/mirabel/ad_page_fixture.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirabel_test {
namespace {

using foundation::Dictionary;
using foundation::Value;
using mirabel::MirabelAdServer;
using mirabel::MirabelZip;

// Reads the bytes unaltered. A file that cannot be opened gives an empty string rather than an
// error, so comparing two missing files would succeed.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test starts with a row for "ad-1" in the ad database but no folder for it, so a folder of
// that name found later came from the test's own steps.
class Bundles : public AdTest {
protected:
    void SetUp() override {
        AdTest::SetUp();
        ASSERT_TRUE(adDB());
        storeAd("ad-1");
        // The row stays while the folder goes. The cache then holds nothing but its database,
        // which is what the listings below expect of a refused archive.
        std::filesystem::remove_all(adCache() + "/ad-1");
        // Taken after the row is stored, so these bytes include it. An expansion that leaves the
        // database alone leaves the file equal to them byte for byte.
        databaseBytes_ = fileText(adCache() + "/MMAdCache.sql");
        std::filesystem::create_directories(root_ + "/zips");
    }
    std::string zip(const std::string& name, const std::string& layout) {
        std::string path = root_ + "/zips/" + name;
        makeZip(path, layout);
        return path;
    }
    // Everything the sandbox's home holds outside the ad cache, and the cache's own entries.
    std::vector<std::string> outsideCache() {
        std::vector<std::string> names;
        // The paths are relative to the home. The staging folders, ".MMStaging..." directly under
        // Library/Mirabel, do not match the prefix, so one left behind by an expansion shows up in
        // this list as a change.
        for (const auto& name : filesBelow(home_))
            if (name.rfind("Library/Mirabel/MMAdCache", 0) != 0) names.push_back(name);
        return names;
    }

    // MMAdCache.sql as it stood at the end of SetUp, the baseline for the tests that must not
    // change the database.
    std::string databaseBytes_;
};

// Runs every layout against the same cache and compares three things: the home outside the cache,
// the database bytes and the full listing of the cache. A hostile member is dropped while the good
// index.html beside it still lands; an archive over a limit, cut short or lacking the ad's folder
// is refused whole.
TEST_F(Bundles, HostileArchivesStayInsideTheCache) {
    // The names in `files` are relative to the ad's folder and include folders, as filesBelow
    // lists them. "./ad-1//sub/./f" therefore gives "sub" and "sub/f": empty and "." components
    // vanish. In the symlink case "link" comes out as a plain folder, which is why "link/evil" can
    // sit inside it.
    struct Case {
        const char* name;
        std::string layout;
        bool stored;                    // the ad's folder lands
        std::vector<std::string> files; // what the ad's folder then holds
    } cases[] = {
        {"dotdot", R"({"entries": [{"name": "../x", "text": "a"}, {"name": "ad-1/a/../../../y", "text": "b"},
                     {"name": "ad-1/index.html", "text": "ok"}]})",
         true, {"index.html"}},
        {"absolute", R"({"entries": [{"name": "/tmp/abs", "text": "a"}, {"name": "ad-1/index.html", "text": "ok"}]})",
         true, {"index.html"}},
        {"symlink", R"({"entries": [{"name": "ad-1/link", "symlink": "../../../../Preferences"},
                      {"name": "ad-1/link/evil", "text": "through the link?"},
                      {"name": "ad-1/index.html", "text": "ok"}]})",
         true, {"index.html", "link", "link/evil"}},
        {"duplicates", R"({"entries": [{"name": "ad-1/index.html", "text": "first"},
                         {"name": "ad-1/index.html", "text": "second"}]})",
         true, {"index.html"}},
        {"database", R"({"entries": [{"name": "MMAdCache.sql", "text": "overwritten"},
                       {"name": "ad-1/index.html", "text": "ok"}]})",
         true, {"index.html"}},
        {"dot-components", R"({"entries": [{"name": "./ad-1//sub/./f", "text": "a"}]})", true, {"sub", "sub/f"}},
        {"many", R"({"repeat": {"count": 20000, "name": "ad-1/f%d", "text": ""}})", false, {}},
        {"truncated", R"({"folder": "ad-1", "entries": [{"name": "index.html", "text": "ok"}], "truncate": 60})", false, {}},
        {"other-folder", R"({"folder": "ad-2", "entries": [{"name": "index.html", "text": "ok"}]})", false, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(adCache() + "/ad-1");
        const std::string archive = zip(std::string(c.name) + ".zip", c.layout);
        // Listed after the archive is written, so that making the archive cannot count as a
        // change.
        const auto before = outsideCache();
        EXPECT_EQ(MirabelAdServer::expandZipFileAtPath(archive, adCache(), "ad-1"), c.stored);
        EXPECT_EQ(outsideCache(), before) << "nothing outside the cache changes";
        EXPECT_EQ(fileText(adCache() + "/MMAdCache.sql"), databaseBytes_);
        std::vector<std::string> cache = filesBelow(adCache());
        // The database is the one entry expected in each case. The list is sorted before the
        // comparison because vectors compare position by position.
        std::vector<std::string> expected{"MMAdCache.sql"};
        if (c.stored) {
            expected.push_back("ad-1");
            for (const auto& f : c.files) expected.push_back("ad-1/" + f);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(cache, expected);
        struct stat info{};
        // lstat looks at the entry itself, where stat would follow a link and hide it. Cases
        // without a "link" entry fail the call and skip the check.
        if (c.stored && ::lstat((adCache() + "/ad-1/link").c_str(), &info) == 0) {
            EXPECT_FALSE(S_ISLNK(info.st_mode)) << "no link is made";
        }
    }
    // The duplicate: the later member wins.
    MirabelAdServer::expandZipFileAtPath(root_ + "/zips/duplicates.zip", adCache(), "ad-1");
    // The last case of the loop removed "ad-1" again, so the archive is expanded afresh just
    // above, and the text can come from nowhere else.
    EXPECT_EQ(fileText(adCache() + "/ad-1/index.html"), "second");
    EXPECT_TRUE(adDB()->haveAdWithID("ad-1")) << "the database still reads";
}

TEST_F(Bundles, AGigabyteOfZerosStopsAtTheLimit) {
    const std::string archive = zip("zeros.zip", R"({"entries": [{"name": "ad-1/zeros", "zeros": 1073741824}]})");
    // Deflate shrinks a run of zeros about a thousandfold, so the gibibyte packs into roughly 1
    // MiB. The size of the download therefore says nothing about the room its contents need, and
    // the limit has to act during expansion.
    EXPECT_LT(std::filesystem::file_size(archive), 20u * 1024 * 1024) << "small enough to be downloaded";
    EXPECT_FALSE(MirabelAdServer::expandZipFileAtPath(archive, adCache(), "ad-1"));
    // The zeros written before the limit was reached must go too: neither the ad's folder nor a
    // part of the file may remain.
    EXPECT_EQ(filesBelow(adCache()), std::vector<std::string>{"MMAdCache.sql"});
    for (const auto& name : filesBelow(home_ + "/Library/Mirabel"))
        EXPECT_EQ(name.find(".MMStaging"), std::string::npos) << "the staging folder goes: " << name;
}

// Expands one archive under five allowances. The callback sees the growing footprint and can
// refuse it; the test checks that the result, the sequence of requests and the bytes left on disk
// agree with one another.
TEST_F(Bundles, AnAllowanceBoundsWhatAnExpansionTakesAsItGrows) {
    // 212 KiB on disk once expanded: the ad's folder and "sub" (a block each), two files of
    // 100 KiB and a short one (a block).
    constexpr std::uint64_t kKiB = 1024, kWhole = 212 * kKiB;
    const std::string archive = zip("grows.zip", R"({"folder": "ad-1", "entries": [{"name": "a", "zeros": 102400},
        {"name": "b", "text": "short"}, {"name": "sub/c", "zeros": 102400}]})");
    const std::string out = root_ + "/out";
    // In entry order the ad's folder and "a" come to 104 KiB, "b" makes it 108 and "sub" 112. So 2
    // KiB is less than the first block, 50 KiB falls inside "a", 150 KiB inside "sub/c", 212 KiB
    // fits exactly and 4 MiB has room to spare.
    for (std::uint64_t allowed : {2 * kKiB, 50 * kKiB, 150 * kKiB, kWhole, 4096 * kKiB}) {
        SCOPED_TRACE(allowed);
        // Files from the previous allowance would otherwise be counted in the footprint measured
        // below.
        std::filesystem::remove_all(out);
        std::vector<std::uint64_t> asked;
        // The request is recorded before it is judged, so a refused footprint is the last element
        // of `asked`.
        const int result = MirabelZip::unzip(archive + " -d " + out, [&](std::uint64_t footprint) {
            asked.push_back(footprint);
            return footprint <= allowed;
        });
        // The bound is inclusive: an allowance of exactly 212 KiB still succeeds.
        EXPECT_EQ(result, allowed >= kWhole ? MirabelZip::kOK : MirabelZip::kTooLarge);
        ASSERT_FALSE(asked.empty());
        // The callback is given the running total, not the size of each step, so the values may
        // repeat but never fall.
        EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end()));
        EXPECT_EQ(asked.back() <= allowed, result == MirabelZip::kOK) << "asked until it was refused";
        // On disk (the destination folder aside), never more than was allowed, however far it got.
        EXPECT_LE(MirabelZip::footprint(out) - MirabelZip::kBlockBytes, std::min(allowed, kWhole));
        if (result == MirabelZip::kOK) {
            // The last total asked for equals the whole size on disk, so what is reported while
            // expanding agrees with what footprint() would measure, with nothing counted twice or
            // left out.
            EXPECT_EQ(asked.back(), kWhole);
        }
    }
}

// A folder of the ad cache holding a file of `bytes` that takes no room on disk: a file is counted
// by its size at least, so it stands for as many bytes written.
void sparseFolder(const std::string& folder, std::uint64_t bytes) {
    // An earlier folder of that name is wiped with its contents, so other files of an ad or a
    // button have to be written after this call.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    int fd = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // A failed ASSERT returns from this helper alone; the calling test carries on with the folder
    // empty.
    ASSERT_GE(fd, 0);
    // Growing an empty file with ftruncate leaves a hole instead of written blocks, so folders of
    // 80 or 100 MiB cost neither time nor disk space.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    ::close(fd);
}

TEST_F(Bundles, TheCacheMakesRoomFromStrayFoldersThenItsOldestAds) {
    using Database = mirabel::MMCachedAdDatabase;
    constexpr std::uint64_t kMiB = 1024 * 1024;
    // A row without a folder would break expectWithinBound, which wants the rows and the folders
    // to be the same list.
    ASSERT_TRUE(adDB()->deleteAllAds()); // the fixture's ad has no folder
    // Feeds a local archive straight to the loader, without a download, and runs its processing to
    // the end before returning. The size is part of the archive's name, so two versions of one ad
    // get separate files.
    auto expand = [this](const std::string& id, int mebibytes) {
        auto loader = mirabel::MMCachedAdLoader::create();
        loader->setAdID(id);
        loader->setFilePathForTesting(
            zip(id + std::to_string(mebibytes) + ".zip",
                R"({"folder": ")" + id + R"(", "entries": [{"name": "filler", "zeros": )" +
                    std::to_string(mebibytes * kMiB) + "}]}"));
        loader->processDownloadedAdBundle();
    };
    // `kept` has to be in sorted order, since it is compared directly with both listings.
    auto expectWithinBound = [](const std::vector<std::string>& kept) {
        EXPECT_EQ(folderNames(adCache()), kept);
        EXPECT_EQ(listedAds(), kept) << "every folder with its row, every row with its folder";
        EXPECT_LE(MirabelZip::footprint(adCache()), Database::kMaximumCacheBytes);
    };
    // Seconds since 1970, as bundles give them.
    auto fetched = [](int hoursAgo) {
        // The greater the number of hours, the older the ad and the sooner it goes: 4 hours ago is
        // the present time less 14400 seconds.
        return Dictionary{{"fetchDate", Value(foundation::Date::now().unix() - 3600.0 * hoursAgo)}};
    };
    // Three ads of 80 MiB fetched in this order hours ago, and a folder no row names: 320 MiB.
    storeAd("old", fetched(4));
    storeAd("middle", fetched(3));
    storeAd("new", fetched(2));
    // sparseFolder replaces whatever storeAd made for the three ads. "stray" has no row, so
    // nothing in the database accounts for its 80 MiB.
    for (const char* name : {"old", "middle", "new", "stray"}) sparseFolder(adCache() + "/" + name, 80 * kMiB);
    EXPECT_GT(MirabelZip::footprint(adCache()), Database::kMaximumCacheBytes);

    // A bundle of 40 MiB: the stray folder goes first, then the oldest ad with its row, and no more.
    expand("fresh", 40);
    // With the new 40 MiB the cache would hold 360. Dropping "stray" leaves 280, still too much;
    // dropping "old" leaves 200, which fits, so "middle" stays.
    expectWithinBound({"fresh", "middle", "new"});

    // A new version of an ad takes the place of its old folder: 90 MiB for 80 fit, nothing goes.
    expand("middle", 90);
    // The old 80 MiB of "middle" must be taken off before the new 90 are added: 200 - 80 + 90 =
    // 210. Counting both versions would give 290 and push out an ad without need.
    expectWithinBound({"fresh", "middle", "new"});
    // The listing alone would look the same if the new version had been refused; the size shows
    // that it took the folder.
    EXPECT_EQ(std::filesystem::file_size(adCache() + "/middle/filler"), 90 * kMiB);

    // Another of 60 MiB needs one more ad's room: the oldest goes, the one fetched two hours ago.
    expand("newer", 60);
    // 210 + 60 = 270 is over the bound, and dropping "new" leaves 190. "middle" was first stored
    // with an earlier date than "new", yet it stays, because its second bundle counts as a fresh
    // fetch.
    expectWithinBound({"fresh", "middle", "newer"});
    for (const auto& name : filesBelow(home_ + "/Library/Mirabel"))
        EXPECT_EQ(name.find(".MMStaging"), std::string::npos) << "the staging folder goes: " << name;

    // A cache an earlier version filled is brought within the bound when the ad server starts,
    // from its oldest ads.
    storeAd("earlier-2", fetched(5));
    storeAd("earlier-1", fetched(6));
    // These bring 190 MiB to 390. Without "earlier-1" it is 290, still over the bound, so
    // "earlier-2" has to go as well; they are the two oldest, at 6 and 5 hours.
    for (const char* name : {"earlier-1", "earlier-2"}) sparseFolder(adCache() + "/" + name, 100 * kMiB);
    startAsTheApplicationDoes();
    MirabelAdServer::sharedServer()->houseKeeping();
    expectWithinBound({"fresh", "middle", "newer"});
}

// Expands three archives for the same ad in turn. A good one takes the place of the folder instead
// of being merged into it, and a damaged one leaves the folder of the version before.
TEST_F(Bundles, AReplacedBundleReplacesTheWholeFolder) {
    const std::string first = zip("v1.zip", R"({"folder": "ad-1", "entries": [{"name": "old.html", "text": "1"}]})");
    const std::string second = zip("v2.zip", R"({"folder": "ad-1", "entries": [{"name": "new.html", "text": "2"}],
                                                  "macosx": true})");
    const std::string cut = zip("v3.zip", R"({"folder": "ad-1", "entries": [{"name": "cut.html", "text": "3"}],
                                               "truncate": 80})");
    ASSERT_TRUE(MirabelAdServer::expandZipFileAtPath(first, adCache(), "ad-1"));
    ASSERT_TRUE(MirabelAdServer::expandZipFileAtPath(second, adCache(), "ad-1"));
    // If the second bundle were written over the first, old.html would still be listed beside
    // new.html.
    EXPECT_EQ(filesBelow(adCache() + "/ad-1"), std::vector<std::string>{"new.html"});
    EXPECT_FALSE(std::filesystem::exists(adCache() + "/__MACOSX"));
    EXPECT_FALSE(MirabelAdServer::expandZipFileAtPath(cut, adCache(), "ad-1"));
    EXPECT_EQ(filesBelow(adCache() + "/ad-1"), std::vector<std::string>{"new.html"}) << "a cut archive changes nothing";
}

TEST_F(Bundles, PathsWithBlanksAndPercentSignsReachTheEntryIntact) {
    // "%41" is the percent escape for "A". The unzip entry takes its arguments as one line, split
    // at blanks and with escapes decoded, so a path has to be escaped exactly once on the way
    // there. Left raw, the line would split at the blanks and "%41" would turn into "A".
    foundation::setHomeDirectory(root_ + "/home with blank %41%");
    mirabel::MirabelAdServer::resetForTesting();
    const std::string archive = zip("my ad %20.zip", R"({"folder": "ad 1", "entries": [{"name": "index.html", "text": "ok"}]})");
    ASSERT_TRUE(MirabelAdServer::expandZipFileAtPath(archive, adCache(), "ad 1"));
    // The path is spelled out instead of taken from adCache(), so a home altered in the same way
    // in both places would still be noticed.
    EXPECT_EQ(fileText(root_ + "/home with blank %41%/Library/Mirabel/MMAdCache/ad 1/index.html"), "ok");
    foundation::setHomeDirectory(home_);
}

TEST_F(Bundles, UnzipCommandLines) {
    const std::string archive = zip("plain.zip", R"({"entries": [{"name": "a/one.txt", "text": "1"},
        {"name": "a/two.log", "text": "2"}, {"name": "__MACOSX/a/._one.txt", "text": "meta"}]})");
    const std::string out = root_ + "/out";
    struct Case {
        std::string line;
        int result;
        std::vector<std::string> files;
    } cases[] = {
        {"", MirabelZip::kUsage, {}},
        {archive + " -d", MirabelZip::kUsage, {}},
        {archive + " -z", MirabelZip::kUsage, {}},
        {archive + "%zz -d " + out, MirabelZip::kUsage, {}},
        {root_ + "/missing.zip -d " + out, MirabelZip::kCannotOpen, {}},
        {archive + " -q -o -d " + out, MirabelZip::kOK, {"__MACOSX", "__MACOSX/a", "__MACOSX/a/._one.txt", "a", "a/one.txt", "a/two.log"}},
        {archive + " -q -o -d " + out + " -x __MACOSX/*", MirabelZip::kOK, {"a", "a/one.txt", "a/two.log"}},
        {archive + " -o -d " + out + " -x __MACOSX/* *.log", MirabelZip::kOK, {"a", "a/one.txt"}},
        {archive + " -o -d " + out + " a/two.log", MirabelZip::kOK, {"a", "a/two.log"}},
    };
    for (const auto& c : cases) {
        // Each line starts without an output folder. For the empty line nothing creates one, so
        // filesBelow has to give an empty list for a folder that does not exist.
        std::filesystem::remove_all(out);
        EXPECT_EQ(MirabelZip::unzip(c.line), c.result) << c.line;
        EXPECT_EQ(filesBelow(out), c.files) << c.line;
    }
    // Without -o a file there stays.
    writeFile(out + "/a/one.txt", "mine");
    // Keeping the existing file is not an error: the result is kOK although "a/one.txt" was not
    // extracted.
    EXPECT_EQ(MirabelZip::unzip(archive + " -d " + out), MirabelZip::kOK);
    EXPECT_EQ(fileText(out + "/a/one.txt"), "mine");
    EXPECT_EQ(MirabelZip::unzip(archive + " -o -d " + out), MirabelZip::kOK);
    EXPECT_EQ(fileText(out + "/a/one.txt"), "1");
    struct stat info{};
    ASSERT_EQ(::stat((out + "/a/one.txt").c_str(), &info), 0);
    // The mask drops the file-type bits. An extracted file may be read and written by its owner
    // and by nobody else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Makes an archive, meets it again as an existing file, replaces it, and reads the result back
// through unzip and through an independent reader, so a mistake shared by zip and unzip would
// still show.
TEST_F(Bundles, ZipMakesWhatUnzipReads) {
    writeFile(root_ + "/src/dir/a.txt", "alpha");
    writeFile(root_ + "/src/b.txt", "beta");
    const std::string archive = root_ + "/made.zip";
    ASSERT_EQ(MirabelZip::zip(archive + " -9 " + root_ + "/src/dir " + root_ + "/src/b.txt"), MirabelZip::kOK);
    // The archive now exists. Without a flag saying whether to replace it or add to it, zip
    // refuses to touch it.
    EXPECT_EQ(MirabelZip::zip(archive + " " + root_ + "/src/b.txt"), MirabelZip::kCannotWrite) << "no -o, no -a";
    // "-j" stores bare file names, so a.txt lands at the top instead of below its folders. "-o"
    // starts a new archive; had the earlier members been kept, the listing of "back" would hold
    // more than these two files.
    ASSERT_EQ(MirabelZip::zip(archive + " -o -j " + root_ + "/src/dir/a.txt " + root_ + "/src/b.txt"), MirabelZip::kOK);
    ASSERT_EQ(MirabelZip::unzip(archive + " -d " + root_ + "/back"), MirabelZip::kOK);
    EXPECT_EQ(filesBelow(root_ + "/back"), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(fileText(root_ + "/back/a.txt"), "alpha");
    // python3's zipfile reads it too.
    auto listed = test::runProcess(
        {test::python3Path(), "-c", "import sys, zipfile; print(sorted(zipfile.ZipFile(sys.argv[1]).namelist()))", archive});
    // The text is Python's own printing of a sorted list, quotes and brackets included, followed
    // by the newline print adds.
    EXPECT_EQ(listed.out, "['a.txt', 'b.txt']\n") << listed.err;
    // Replacing and adding exclude each other, so giving both flags is a usage error even though
    // the file operand is present.
    EXPECT_EQ(MirabelZip::zip(archive + " -o -a x"), MirabelZip::kUsage);
}

// Runs one loader twice. A bundle with another ad's folder is refused without touching the row or
// the cache; the right bundle then succeeds on the same loader, so a refusal does not spoil it.
TEST_F(Bundles, TheLoaderExpandsOnlyItsAdsFolder) {
    ::setenv("MirabelLogLevel", "DEBUG", 1);
    auto loader = mirabel::MMCachedAdLoader::create();
    loader->setAdID("ad-1");
    loader->setAdVersion(4);
    loader->setFilePathForTesting(zip("wrong.zip", R"({"folder": "ad-2", "entries": [{"name": "a", "text": "x"}]})"));
    // Set up before the bundle is processed, because it has to be there when the message is
    // logged.
    foundation::LogCapture log;
    loader->processDownloadedAdBundle();
    EXPECT_TRUE(log.contains("folder for downloaded ad not found after unzipping: ad-1"));
    // The row keeps version 0. The loader was already set to version 4, so that number may reach
    // the database only after the ad's folder has been found.
    EXPECT_EQ(adDB()->adWithID("ad-1")->adVersion, 0) << "the database is untouched";
    EXPECT_EQ(filesBelow(adCache()), std::vector<std::string>{"MMAdCache.sql"});

    loader->setFilePathForTesting(zip("right.zip", R"({"folder": "ad-1", "entries": [{"name": "a", "text": "x"}]})"));
    loader->processDownloadedAdBundle();
    EXPECT_EQ(adDB()->adWithID("ad-1")->adVersion, 4);
    EXPECT_TRUE(std::filesystem::exists(adCache() + "/ad-1/a"));
}

// Names of the files each cache keeps beside its folders: the database and SQLite's journals.
const std::vector<std::string> kCachesOwnFiles{
    "MMAdCache.sql",          "MMAdCache.sql-journal",          "MMAdCache.sql-wal",          "MMAdCache.sql-shm",
    "MMCloseButtonCache.sql", "MMCloseButtonCache.sql-journal", "MMCloseButtonCache.sql-wal", "MMCloseButtonCache.sql-shm",
};

// Takes each name through every step where an ad or a button could bring it in: loader, bundle,
// direct expansion, record, insertion and deletion. Each step has to refuse on its own, since the
// test calls many of them directly, without the checks of the one before. Both caches refuse the
// names of both databases.
TEST_F(Bundles, NoAdAndNoCloseButtonTakesTheNameOfACachesOwnFile) {
    ASSERT_TRUE(buttonDB());
    // Read after buttonDB() has opened the database, so the file exists and the comparison is not
    // between two empty strings.
    const std::string buttonDatabase = fileText(buttonCache() + "/MMCloseButtonCache.sql");
    for (const auto& name : kCachesOwnFiles) {
        SCOPED_TRACE(name);
        const std::string archive =
            zip(name + ".zip", R"({"folder": ")" + name + R"(", "entries": [{"name": ")" + name + R"(.plist", "plist": {}},
                                                                             {"name": "index.html", "text": "ok"}]})");
        // As an ad: the server's id, the bundle's folder, a record and its expiry.
        auto ads = mirabel::MMCachedAdLoader::create();
        // The URL is well formed, so it is the name that has to cause the refusal.
        EXPECT_FALSE(ads->downloadAd(name, 1, std::nullopt, "http://127.0.0.1:9/" + name + ".zip"));
        EXPECT_FALSE(ads->loadAd(name, std::nullopt, "http://127.0.0.1:9/" + name + ".zip"));
        ads->setAdID(name);
        ads->setFilePathForTesting(archive);
        ads->processDownloadedAdBundle();
        EXPECT_FALSE(MirabelAdServer::expandZipFileAtPath(archive, adCache(), name));
        auto record = mirabel::MMCachedAd::initWithDictionary(Dictionary{{"adID", Value(name)}});
        EXPECT_FALSE(record->adID);
        // Setting the field directly goes round the check in initWithDictionary. path() then has
        // to refuse by itself, and insertCachedAd has to reject the record.
        record->adID = name;
        EXPECT_FALSE(record->path());
        EXPECT_FALSE(adDB()->insertCachedAd(*record));
        EXPECT_FALSE(adDB()->deleteCachedAdWithID(name));
        // As a close button: the name an ad gives, its download, its bundle and its folder.
        EXPECT_FALSE(mirabel::MMCachedAd::initWithDictionary(Dictionary{{"adID", "x"}, {"closeButtonLibID", Value(name)}})
                         ->closeButtonLibID);
        EXPECT_FALSE(mirabel::MMCachedCloseButtonLoader::create()->downloadCloseButton(name, "http://127.0.0.1:9/b.zip"));
        auto buttons = mirabel::MMCachedCloseButtonLoader::create();
        buttons->setClosebuttonName(name);
        buttons->setFilePathForTesting(archive);
        buttons->processDownloadedCloseButtonBundle();
        // Called directly as well, since the bundle processing above may have stopped before it
        // reached this step.
        EXPECT_FALSE(buttons->updateDatabaseWithCloseButtonsPlistFile());
        EXPECT_FALSE(MirabelAdServer::expandZipFileAtPath(archive, buttonCache(), name));
        // A record built by hand skips the loader and its name check, leaving the database method
        // as the one place that can refuse.
        mirabel::MMCachedCloseButton button;
        button.closebuttonName = name;
        EXPECT_FALSE(buttonDB()->insertCachedCloseButton(button));
        // Deleting a button also removes the folder of its name in the cache. Here that path would
        // be a database or one of its journals, so the name has to be turned down before anything
        // is removed.
        EXPECT_FALSE(buttonDB()->deleteCachedCloseButtonWithID(name));
        // Both databases stand where they were, unchanged, and nothing else was made.
        EXPECT_EQ(fileText(adCache() + "/MMAdCache.sql"), databaseBytes_);
        EXPECT_EQ(fileText(buttonCache() + "/MMCloseButtonCache.sql"), buttonDatabase);
        EXPECT_EQ(filesBelow(adCache()), std::vector<std::string>{"MMAdCache.sql"});
        EXPECT_EQ(filesBelow(buttonCache()), std::vector<std::string>{"MMCloseButtonCache.sql"});
    }
    EXPECT_TRUE(adDB()->haveAdWithID("ad-1"));
    EXPECT_TRUE(buttonDB()->retrieveAllCloseButtons());
}

// Plants two expired rows named like the database and its journal, then runs the two clean-up
// steps that remove files by name. The database file, the good row and even the planted row have
// to survive.
TEST_F(Bundles, ARowOfAnEarlierVersionNamedLikeTheDatabaseNeverRemovesIt) {
    // An earlier version stored any single name; such a row, expired, must not take the file.
    for (const auto& name : {std::string("MMAdCache.sql"), std::string("MMAdCache.sql-journal")}) {
        // Plain SQL is needed because insertCachedAd refuses these names. An endTimestamp of 1 is
        // one second after the start of 1970, so the rows have long expired.
        ASSERT_EQ(sqlite3_exec(adDB()->database().handle(),
                               ("INSERT INTO cachedAds (adID, fetchTimestamp, adType, adSlotType, adClipType, width, "
                                "height, impressions, maxImpressions, maxRunImpressions, isTest, endTimestamp) VALUES ('" +
                                name + "', 0, 0, 2, 0, 300, 75, 0, 10, 10, 0, 1)")
                                   .c_str(),
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    adDB()->deleteExpiredAds();
    adDB()->cleanUpCacheFolder();
    EXPECT_TRUE(std::filesystem::is_regular_file(adCache() + "/MMAdCache.sql"));
    EXPECT_TRUE(adDB()->haveAdWithID("ad-1"));
    auto stored = adDB()->adWithID("MMAdCache.sql");
    // The expired row is still there: deletion refuses the name, so neither the row nor the file
    // is taken.
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->path()) << "such an ad has no folder";
    EXPECT_FALSE(stored->availableInCacheFolder());
}

// A chain of `depth` folders below `top` (as an earlier version could leave one), a file at its end.
void makeFolderChain(const std::string& top, int depth) {
    std::filesystem::create_directories(top);
    // Each step works relative to the open parent, so the depth is not bounded by the longest path
    // the system accepts. At most two folders are open at once, which lets the helper build 400
    // levels while only 128 descriptors are allowed.
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
        int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(file, 0);
    ::close(file);
    ::close(fd);
}

// Tries chains far beyond the limits first, then archives exactly at each limit and one step past
// it. A refusal has to leave no staging folder and no change to the ad's folder.
TEST_F(Bundles, DeepFolderChainsAreRefusedAndLeaveNothingBehind) {
    // Two chains in each archive, each one member whose name is the whole chain; then archives
    // at the limits (a member 32 components deep; folders, their limit lowered to 40 here) and
    // one past each.
    const std::string zips = root_ + "/zips/";
    // The depth counts the folders below "ad-1", so a chain of 30 has a member name of 32
    // components: the ad's folder, the 30 and the file.
    auto chains = [](int count, int depth) {
        return R"({"folder": "ad-1", "chains": {"count": )" + std::to_string(count) + R"(, "depth": )" +
               std::to_string(depth) + "}}";
    };
    auto folders = [](int count) { return R"({"repeat": {"count": )" + std::to_string(count) + R"(, "name": "ad-1/d%d/", "dir": true}})"; };
    // One run of the script makes all six archives; its arguments are pairs of a path and a
    // layout.
    auto made = test::runProcess({test::python3Path(), test::supportFile("mirabel_bundles.py"),
                                  zips + "2000.zip", chains(2, 2000), zips + "30000.zip", chains(2, 30000),
                                  zips + "deep.zip", chains(1, 30), zips + "deeper.zip", chains(1, 31),
                                  zips + "wide.zip", folders(39), zips + "wider.zip", folders(40)},
                                 {}, 300);
    ASSERT_EQ(made.status, 0) << made.err;
    for (const char* depth : {"2000", "30000"}) {
        SCOPED_TRACE(depth);
        const std::string archive = zips + depth + ".zip";
        // A ZIP member name holds at most 65535 bytes, so 30000 one-letter components with their
        // slashes, 60000 bytes, come close to the longest possible. The name is stored twice for
        // each member: two members make about 240000 bytes, under the 256000 allowed here. A small
        // download can thus ask for 60000 folders.
        EXPECT_LT(std::filesystem::file_size(archive), 250u * 1024);
        const auto before = outsideCache();
        EXPECT_FALSE(MirabelAdServer::expandZipFileAtPath(archive, adCache(), "ad-1"));
        EXPECT_EQ(outsideCache(), before);
        EXPECT_EQ(filesBelow(adCache()), std::vector<std::string>{"MMAdCache.sql"});
        // Looks at the top level alone. A staging folder left behind shows there by its name,
        // without walking down a chain of thousands.
        for (const auto& entry : std::filesystem::directory_iterator(home_ + "/Library/Mirabel"))
            EXPECT_EQ(entry.path().filename().string().find(".MMStaging"), std::string::npos) << entry.path();
    }
    // Within the limits: 31 folders deep (the ad's among them), and 40 folders.
    EXPECT_EQ(MirabelZip::limits().maxDepth, 32u);
    // The two defaults are checked first, because the archives made above are sized around a depth
    // of 32. A changed default fails here and not in the puzzling results further down.
    EXPECT_EQ(MirabelZip::limits().maxFolders, 1000u);
    // setLimits takes the whole set, so the current one is copied and a single field changed; the
    // depth limit stays at 32 for the next two archives.
    auto limits = MirabelZip::limits();
    limits.maxFolders = 40;
    MirabelZip::setLimits(limits);
    EXPECT_TRUE(MirabelAdServer::expandZipFileAtPath(zips + "deep.zip", adCache(), "ad-1"));
    EXPECT_TRUE(MirabelAdServer::expandZipFileAtPath(zips + "wide.zip", adCache(), "ad-1"));
    // 39 folders together with "ad-1" make exactly 40. The exact count also shows that the chain
    // from deep.zip was replaced and not kept beside them.
    EXPECT_EQ(filesBelow(adCache() + "/ad-1").size(), 39u);
    // One level more, or one folder more, is refused, and the ad keeps its folder.
    EXPECT_FALSE(MirabelAdServer::expandZipFileAtPath(zips + "deeper.zip", adCache(), "ad-1"));
    EXPECT_FALSE(MirabelAdServer::expandZipFileAtPath(zips + "wider.zip", adCache(), "ad-1"));
    // The refused archives have 33 components and 41 folders. The count is still that of wide.zip,
    // the last one accepted.
    EXPECT_EQ(filesBelow(adCache() + "/ad-1").size(), 39u);
}

// The descriptors the process may hold, lowered while it lives.
class DescriptorLimit {
public:
    // Saves the limits first, since the destructor puts back exactly this structure.
    explicit DescriptorLimit(rlim_t most) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        // Only the soft limit is lowered. The hard limit stays as it was, which lets an ordinary
        // process raise the soft one again in the destructor.
        lowered.rlim_cur = most;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

// Measures, replaces and removes chains of 400 folders while no more than 128 descriptors may be
// open. Code that kept one descriptor open for each level would fail before it reached the bottom.
TEST_F(Bundles, TreesDeeperThanTheDescriptorsAFolderMayHoldAreRemoved) {
    startAsTheApplicationDoes();
    auto server = MirabelAdServer::sharedServer();
    ASSERT_TRUE(server);
    const std::string fresh = zip("fresh.zip", R"({"folder": "ad-1", "entries": [{"name": "index.html", "text": "ok"}]})");
    // Trees an earlier version could leave: an ad's folder and a staging folder, each a chain of
    // folders far deeper than the descriptors the process may open.
    const std::string mirabel = home_ + "/Library/Mirabel";
    // Lowered once the server is running and the archive has been made, so the limit bears on the
    // work with the deep trees. It ends with the test's scope, after the last check.
    DescriptorLimit limit(128);
    makeFolderChain(adCache() + "/ad-1", 400);
    // The name starts with ".MMStaging", the mark by which house-keeping recognises what an
    // interrupted expansion left behind.
    makeFolderChain(mirabel + "/.MMStaging-old", 400);
    // Measured whole all the same: the ad's folder, the chain's 400 and the file, a block each.
    EXPECT_EQ(MirabelZip::footprint(adCache() + "/ad-1"), 402 * MirabelZip::kBlockBytes);
    // A new bundle replaces the deep folder of its ad.
    ASSERT_TRUE(MirabelAdServer::expandZipFileAtPath(fresh, adCache(), "ad-1"));
    EXPECT_EQ(filesBelow(adCache() + "/ad-1"), std::vector<std::string>{"index.html"});
    // House-keeping clears the staging folder an interrupted expansion left.
    server->houseKeeping();
    EXPECT_FALSE(std::filesystem::exists(mirabel + "/.MMStaging-old"));
    for (const auto& entry : std::filesystem::directory_iterator(mirabel))
        EXPECT_EQ(entry.path().filename().string().find(".MMStaging"), std::string::npos) << entry.path();
}

// Removal deletes the links inside a tree and does not go through them. The folder behind "link"
// and the file behind "file-link" must outlive the tree.
TEST_F(Bundles, RemovalLeavesWhatLinksPointAt) {
    writeFile(root_ + "/elsewhere/keep.txt", "kept");
    writeFile(root_ + "/tree/a/file.txt", "x");
    // A link to a folder is the riskier of the two: a walk that took it for a real folder would go
    // on to delete keep.txt.
    std::filesystem::create_directory_symlink(root_ + "/elsewhere", root_ + "/tree/a/link");
    std::filesystem::create_symlink(root_ + "/elsewhere/keep.txt", root_ + "/tree/file-link");
    std::string why;
    EXPECT_TRUE(MirabelZip::removeItem(root_ + "/tree", &why)) << why;
    EXPECT_FALSE(std::filesystem::exists(root_ + "/tree"));
    EXPECT_EQ(fileText(root_ + "/elsewhere/keep.txt"), "kept");
    // A path that does not exist counts as removed, so a clean-up may be repeated without checking
    // first.
    EXPECT_TRUE(MirabelZip::removeItem(root_ + "/tree")) << "nothing there is nothing left";
    EXPECT_TRUE(MirabelZip::removeItem(root_ + "/elsewhere/keep.txt"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/elsewhere/keep.txt"));
}

// Asks for an ad at the version already stored. No bundle is fetched; the one question is whether
// the values from the server's control list are copied onto the row, and the environment variable
// decides that.
TEST_F(Bundles, AnAdCachedAtThatVersion) {
    auto held = mirabel::MMCachedAd::initWithDictionary(Dictionary{{"adID", "held"}, {"adVersion", 2}});
    ASSERT_TRUE(adDB()->insertCachedAd(*held));
    const Dictionary control{{"adID", "held"}, {"adWeight", 4}};
    ::setenv("MirabelDisableAdDataOverride", "1", 1);
    auto loader = mirabel::MMCachedAdLoader::create();
    // The version matches, so there is nothing to download, and with the override off nothing to
    // apply either: the call returns false. The weight stays at 1, the value the row has when its
    // dictionary gives none.
    EXPECT_FALSE(loader->downloadAd("held", 2, control, "http://127.0.0.1:9/held.zip"));
    EXPECT_EQ(adDB()->adWithID("held")->adWeight, 1.0f) << "override off: the control list is not applied";
    ::setenv("MirabelDisableAdDataOverride", "0", 1);
    // The same request with the override on returns true and writes the weight 4 to the row, still
    // without a download.
    EXPECT_TRUE(loader->downloadAd("held", 2, control, "http://127.0.0.1:9/held.zip"));
    EXPECT_EQ(adDB()->adWithID("held")->adWeight, 4.0f);
    EXPECT_EQ(adDB()->adWithID("held")->adVersion, 2);
    EXPECT_EQ(mirabel::MMBundleLoader::activeLoaderCount(), 0u) << "nothing was fetched";
    // Version 3 is not the stored one, so this request could lead to a download. It is the path
    // step in the id that stops it.
    EXPECT_FALSE(loader->downloadAd("../held", 3, control, "http://127.0.0.1:9/held.zip"));
}

// ---- Close buttons ---------------------------------------------------------------------------------

class CloseButtons : public AdTest {
protected:
    // With an image of `imageBytes` zeros beside the property list, when some.
    std::shared_ptr<mirabel::MMCachedCloseButton> loadButton(const std::string& name, const std::string& plistJSON,
                                                             std::uint64_t imageBytes = 0) {
        std::filesystem::create_directories(root_ + "/zips");
        const std::string archive = root_ + "/zips/" + name + ".zip";
        // The fragment brings its own leading comma, so the list of entries stays well formed when
        // there is no image.
        const std::string image =
            imageBytes ? ", {\"name\": \"x.png\", \"zeros\": " + std::to_string(imageBytes) + "}" : "";
        // The property list carries the button's name and sits in a folder of that name, the
        // layout under which the loader finds it.
        makeZip(archive, "{\"folder\": \"" + name + "\", \"entries\": [{\"name\": \"" + name +
                             ".plist\", \"plist\": " + plistJSON + "}" + image + "]}");
        auto loader = mirabel::MMCachedCloseButtonLoader::create();
        loader->setClosebuttonName(name);
        loader->setFilePathForTesting(archive);
        loader->processDownloadedCloseButtonBundle();
        // Read back from the database, not from the loader, so the result shows what was really
        // recorded. It is null when the bundle was refused.
        return buttonDB()->closebuttonWithName(name);
    }
};

// The odd keys are the ones the loader reads: "horizonal" throughout, "verticallHit..." with a
// double l, and "verticalAdAsset " with a blank at its end. Correcting one in the loader would
// make existing bundles lose that value.
TEST_F(CloseButtons, PropertyListKeysAsBundlesSpellThem) {
    auto button = loadButton("Corner", R"({
        "horizonalWidth": 30, "horizonalHeight": 31, "horizonalCornerOffsetX": 2, "horizonalCornerOffsetY": 3,
        "horizonalHitX1": 4, "horizonalHitY1": 5, "horizonalHitX2": 6, "horizonalHitY2": 7,
        "horizonalAdAsset": "h.png", "horizonalHitAsset": "hh.png",
        "horizonalcornerplacement": "MMCloseButtonLowerRight",
        "verticalAdAsset ": "v.png", "verticalHitAsset": "vh.png",
        "verticalWidth": 40, "verticalHeight": 41, "verticalCornerOffsetX": 8, "verticalCornerOffsetY": 9,
        "verticallHitX1": 10, "verticallHitY1": 11, "verticallHitX2": 12, "verticallHitY2": 13,
        "verticalHitX1": 99})");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->closebuttonName, "Corner");
    EXPECT_EQ(button->horizonalWidth, 30);
    EXPECT_EQ(button->horizonalHeight, 31);
    EXPECT_EQ(button->horizonalCornerOffsetX, 2);
    EXPECT_EQ(button->horizonalCornerOffsetY, 3);
    EXPECT_EQ(button->horizonalHitX1, 4);
    EXPECT_EQ(button->horizonalHitY2, 7);
    EXPECT_EQ(button->horizonalImageName, "h.png");
    EXPECT_EQ(button->horizonalHitImageName, "hh.png");
    // "MMCloseButtonLowerRight" is stored as 1. The list has no placement key for the vertical
    // layout, so this one value fills both fields.
    EXPECT_EQ(button->horizonalCornerPlacement, 1);
    EXPECT_EQ(button->verticalCornerPlacement, 1) << "one placement for both";
    EXPECT_EQ(button->verticalImageName, "v.png") << "the key with its trailing blank";
    EXPECT_EQ(button->verticalHitImageName, "vh.png");
    EXPECT_EQ(button->verticalWidth, 40);
    EXPECT_EQ(button->verticalCornerOffsetY, 9);
    // The list holds both spellings, 10 under the double-l key and 99 under the plain one, so the
    // check can tell which of them was read.
    EXPECT_EQ(button->verticalHitX1, 10) << "the double-l key, not the plain one";
    EXPECT_EQ(button->verticalHitY2, 13);
    EXPECT_EQ(button->description(), "CloseButton (Corner)");
}

// Together with the lower-right case above, this covers the mapping of the placement key: absent
// or upper right gives 0, upper left 2, and anything else 3, including a value that is not a
// string.
TEST_F(CloseButtons, PlacementsAndMissingKeys) {
    struct Case {
        const char* name;
        const char* plist;
        int placement;
    } cases[] = {
        {"None", R"({"verticalAdAsset": "v.png"})", 0},
        {"UpperRight", R"({"horizonalcornerplacement": "MMCloseButtonUpperRight"})", 0},
        {"UpperLeft", R"({"horizonalcornerplacement": "MMCloseButtonUpperLeft"})", 2},
        {"Elsewhere", R"({"horizonalcornerplacement": "MMCloseButtonLowerLeft"})", 3},
        {"Number", R"({"horizonalcornerplacement": 1})", 3},
    };
    for (const auto& c : cases) {
        auto button = loadButton(c.name, c.plist);
        ASSERT_TRUE(button) << c.name;
        EXPECT_EQ(button->horizonalCornerPlacement, c.placement) << c.name;
        EXPECT_EQ(button->verticalCornerPlacement, c.placement) << c.name;
        EXPECT_FALSE(button->verticalImageName) << "the key without its blank names nothing";
        EXPECT_EQ(button->horizonalWidth, 0);
    }
    // An image name that climbs out of the folder is dropped, but the button itself is still
    // recorded without an image.
    EXPECT_FALSE(loadButton("Escaping", R"({"horizonalAdAsset": "../../../secret"})")->horizonalImageName);
}

// The name identifies the row. A second record of the same name is refused, and the first keeps
// its values.
TEST_F(CloseButtons, ARowIsWrittenOnce) {
    mirabel::MMCachedCloseButton first;
    first.closebuttonName = "Corner";
    first.horizonalWidth = 1;
    ASSERT_TRUE(buttonDB()->insertCachedCloseButton(first));
    mirabel::MMCachedCloseButton second = first;
    second.horizonalWidth = 2;
    EXPECT_FALSE(buttonDB()->insertCachedCloseButton(second)) << "a duplicate is a failure";
    // Despite its name this method does not change an existing row either, as the width of 1 read
    // back below shows.
    EXPECT_FALSE(buttonDB()->updateOrInsertCachedCloseButton(second));
    EXPECT_EQ(buttonDB()->closebuttonWithName("Corner")->horizonalWidth, 1);
    EXPECT_FALSE(buttonDB()->closebuttonWithName("Corner")->horizonalImageName) << "\"(null)\" reads as nothing";
    EXPECT_EQ(buttonDB()->retrieveAllCloseButtons()->size(), 1u);
    EXPECT_TRUE(buttonDB()->haveCloseButtonWithName("Corner"));
    // No date matches a row that was stored without one, while the present moment on the next line
    // does not.
    EXPECT_TRUE(buttonDB()->haveCloseButtonWithIDAndLastModDate("Corner", std::nullopt));
    EXPECT_FALSE(buttonDB()->haveCloseButtonWithIDAndLastModDate("Corner", foundation::Date::now()));
    EXPECT_TRUE(buttonDB()->deleteAllCloseButtons());
    // An empty table gives an empty list, which differs from the null result a failed query would
    // need.
    EXPECT_TRUE(buttonDB()->retrieveAllCloseButtons()->empty());
    // Only the table was made: the index after the first ";" never ran.
    EXPECT_FALSE(buttonDB()->columnNamedExistsInTable("closebuttonName", "closebuttonNameIndx"));
}

TEST_F(CloseButtons, CleanUpKeepsTheDatabaseAndRowedFolders) {
    mirabel::MMCachedCloseButton button;
    button.closebuttonName = "Corner";
    ASSERT_TRUE(buttonDB()->insertCachedCloseButton(button));
    // Three kinds of entry: a folder with a row, a folder without one, and a loose file that
    // merely begins with a row's name. Only the first may stay beside the database.
    writeFile(buttonCache() + "/Corner/x.png", "x");
    writeFile(buttonCache() + "/Stray/x.png", "x");
    writeFile(buttonCache() + "/Corner.zip", "x");
    buttonDB()->cleanUpCacheFolder();
    EXPECT_EQ(filesBelow(buttonCache()), (std::vector<std::string>{"Corner", "Corner/x.png", "MMCloseButtonCache.sql"}));
    // ".." would name the folder above the cache, so it is refused before any path is removed.
    EXPECT_FALSE(buttonDB()->deleteCachedCloseButtonWithID(".."));
    EXPECT_TRUE(buttonDB()->deleteCachedCloseButtonWithID("Corner"));
    EXPECT_EQ(filesBelow(buttonCache()), std::vector<std::string>{"MMCloseButtonCache.sql"});
}

// The buttons follow the same rule as the ads, with 8 MiB as the bound: folders without a row go
// first, then the oldest buttons, each with its row. It is checked at house-keeping, for a new
// button, and for one that can never fit.
TEST_F(CloseButtons, TheCacheKeepsWithinItsBoundFromItsOldestButtons) {
    using Buttons = mirabel::MMCachedCloseButtonDatabase;
    constexpr std::uint64_t kMiB = 1024 * 1024;
    // Three buttons of 3 MiB recorded in this order, and a folder no row names: 12 MiB, as an
    // earlier version could leave the cache.
    for (const char* name : {"Old", "Middle", "New"}) {
        // No date is given, so the order in which the rows are inserted decides which button is
        // the oldest.
        mirabel::MMCachedCloseButton button;
        button.closebuttonName = name;
        ASSERT_TRUE(buttonDB()->insertCachedCloseButton(button));
    }
    for (const char* name : {"Old", "Middle", "New", "Stray"}) sparseFolder(buttonCache() + "/" + name, 3 * kMiB);
    EXPECT_GT(MirabelZip::footprint(buttonCache()), Buttons::kMaximumCacheBytes);
    startAsTheApplicationDoes();
    MirabelAdServer::sharedServer()->houseKeeping();
    // Of 12 MiB "Stray" goes first, leaving 9, which is still over 8. Then "Old" goes with its
    // row, leaving 6.
    EXPECT_EQ(folderNames(buttonCache()), (std::vector<std::string>{"Middle", "New"}));
    EXPECT_EQ(listedCloseButtons(), folderNames(buttonCache()));
    EXPECT_LE(MirabelZip::footprint(buttonCache()), Buttons::kMaximumCacheBytes);

    // A new button pushes out the oldest.
    ASSERT_TRUE(loadButton("Newest", "{}", 3 * kMiB));
    // 6 + 3 = 9 MiB is over the bound once more, so "Middle", now the oldest, makes room.
    EXPECT_EQ(folderNames(buttonCache()), (std::vector<std::string>{"New", "Newest"}));
    EXPECT_EQ(listedCloseButtons(), folderNames(buttonCache()));
    EXPECT_LE(MirabelZip::footprint(buttonCache()), Buttons::kMaximumCacheBytes);

    // One larger than the whole cache is refused, and nothing of it is recorded: the two stay.
    foundation::LogCapture log;
    // At 9 MiB this bundle would not fit even in an empty cache, so pushing out the two others
    // would gain nothing.
    EXPECT_FALSE(loadButton("Huge", "{}", 9 * kMiB));
    EXPECT_TRUE(log.contains("refused the close button Huge: its bundle does not fit in the close-button cache's "
                             "8 MiB beside the close buttons it keeps"))
        << log.text();
    EXPECT_EQ(folderNames(buttonCache()), (std::vector<std::string>{"New", "Newest"}));
    EXPECT_EQ(listedCloseButtons(), folderNames(buttonCache()));
    EXPECT_LE(MirabelZip::footprint(buttonCache()), Buttons::kMaximumCacheBytes);
    for (const auto& name : filesBelow(home_ + "/Library/Mirabel"))
        EXPECT_EQ(name.find(".MMStaging"), std::string::npos) << "the staging folder goes: " << name;
}

// Two runs sharing a home, each refusing a button for room: this run read the settings before the
// other saved its refusal, and saves its own after. Both are remembered, and so is everything
// else the other saved.
TEST_F(CloseButtons, RefusalsOfRunsSharingAHomeAreAllRemembered) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    {
        // A second object on the same file plays the part of the other run. It is saved and gone
        // before this run refuses its own button, but the shared defaults were obtained earlier.
        foundation::UserDefaults other(defaults->path());
        other.setDictionaryEntry(mirabel::kMMCloseButtonsRefusedForRoom, "TheOthersHuge",
                                 Value(Dictionary{{"version", Value(0)}, {"bytes", Value(20 * kMiB)}}));
        other.setString("the other's", "otherSetting");
        ASSERT_TRUE(other.synchronize());
    }
    startAsTheApplicationDoes();
    EXPECT_FALSE(loadButton("Huge", "{}", 9 * kMiB));

    // A new object reads the file again, so the checks see what was saved and not what this run
    // holds in memory.
    const foundation::UserDefaults stored(defaults->path());
    const Dictionary refusals = stored.dictionaryForKey(mirabel::kMMCloseButtonsRefusedForRoom);
    // The other run's refusal comes first and this run's is added after it. Saving this run's own
    // copy over the file would have lost "TheOthersHuge".
    EXPECT_EQ(refusals.keys(), (std::vector<std::string>{"TheOthersHuge", "Huge"}));
    EXPECT_GT(refusals["Huge"]["bytes"].integerValue(), static_cast<long long>(mirabel::MMBundleCache::kMaximumCloseButtonBytes));
    EXPECT_EQ(stored.stringForKey("otherSetting"), "the other's");
    // Saving also brings the other run's entries into this run's memory, so a later save will not
    // drop them.
    EXPECT_EQ(defaults->dictionaryForKey(mirabel::kMMCloseButtonsRefusedForRoom), refusals);
}

TEST_F(CloseButtons, RecordFromDictionary) {
    auto button = mirabel::MMCachedCloseButton::initWithDictionary(
        Dictionary{{"closebuttonName", "B"}, {"verticalWidth", "12"}, {"horizonalImageName", "h.png"}});
    EXPECT_EQ(button->closebuttonName, "B");
    // The value was given as the string "12"; numbers written as text are converted.
    EXPECT_EQ(button->verticalWidth, 12);
    EXPECT_EQ(button->horizonalImageName, "h.png");
    EXPECT_EQ(button->path(), buttonCache() + "/B");
    EXPECT_FALSE(button->availableInCacheFolder());
    // A button's dates are days, read in the device's zone: midnight there. A number is seconds
    // since 1970 through a float.
    foundation::setSystemTimeZoneName("Europe/Berlin");
    // The zone is set just before the call, since the text names a day without one. Berlin is an
    // hour ahead of UTC in January, so its midnight falls 3600 seconds before the 1704153600
    // expected under UTC below.
    auto day = mirabel::MMCachedCloseButton::dateFromObject(Value("2024-01-02"), std::nullopt);
    ASSERT_TRUE(day);
    EXPECT_EQ(day->unix(), 1704150000.0) << "2024-01-01 23:00 UTC";
    foundation::setSystemTimeZoneName("UTC");
    EXPECT_EQ(mirabel::MMCachedCloseButton::dateFromObject(Value("2024-01-02"), std::nullopt)->unix(), 1704153600.0);
    foundation::setSystemTimeZoneName("");
    // A float has 24 significant bits, so near 1.7 billion its neighbours lie 128 apart.
    // 1700000000 is 128 times 13281250 and can be held exactly; 1700000001 rounds down to it.
    EXPECT_EQ(mirabel::MMCachedCloseButton::dateFromObject(Value(1700000001), std::nullopt)->unix(), 1700000000.0);
    // A time of day after the date is not accepted. The text is not cut to its date part; the
    // default, here nothing, is returned.
    EXPECT_FALSE(mirabel::MMCachedCloseButton::dateFromObject(Value("2024-01-02 10:00:00"), std::nullopt));
    // A dictionary is neither text nor a number, so the caller's default comes back unchanged.
    EXPECT_EQ(mirabel::MMCachedCloseButton::dateFromObject(Value(Dictionary{}), foundation::Date{3}), foundation::Date{3});
}

// ---- Room in the caches ------------------------------------------------------------------------------

// Both caches near their bounds: ads "a", "b", "c" of 80 MiB (fetched 6, 5 and 4 hours ago), close
// buttons "X" and "Y" of 3 MiB, each folder with its row.
class CacheRoom : public AdPageTest {
protected:
    static constexpr std::uint64_t kMiB = 1024 * 1024;

    void SetUp() override {
        AdPageTest::SetUp();
        std::filesystem::create_directories(root_ + "/zips");
    }

    // Given an id, `shown` makes that ad one that can be put on screen and lets it name the close
    // button "X". Without one, the three ads are plain rows.
    void fill(const std::string& shown = "") {
        int hoursAgo = 6;
        for (const std::string id : {"a", "b", "c"}) {
            Dictionary keys{{"fetchDate", Value(foundation::Date::now().unix() - 3600.0 * hoursAgo--)},
                            {"adSlotType", Value(5)}};
            // The shown ad gets a new set of keys but keeps its fetch date. For "a" that means it
            // is still the oldest and would be the first to go if it were not on screen.
            if (id == shown) {
                keys = Dictionary{{"fetchDate", keys["fetchDate"]}, {"closeButtonLibID", Value("X")}};
                htmlAd(id, keys);
            } else {
                storeAd(id, keys);
            }
            // Has to follow the storing of the ad, because sparseFolder clears the folder before
            // it writes the filler.
            sparseFolder(adCache() + "/" + id, 80 * kMiB);
        }
        // Written after the loop for the same reason: sparseFolder would have deleted a page put
        // there earlier.
        if (!shown.empty()) writeFile(adCache() + "/" + shown + "/index.html", "<p>shown</p>");
        // "X" is inserted before "Y" and is therefore the older button, the one to go first under
        // the usual order.
        for (const char* name : {"X", "Y"}) {
            mirabel::MMCachedCloseButton button;
            button.closebuttonName = name;
            ASSERT_TRUE(buttonDB()->insertCachedCloseButton(button));
            sparseFolder(buttonCache() + "/" + name, 3 * kMiB);
        }
    }

    // The counter gives each archive a file of its own, even when a test expands the same ad
    // several times.
    std::string zip(const std::string& layout) {
        const std::string path = root_ + "/zips/" + std::to_string(++zips_) + ".zip";
        makeZip(path, layout);
        return path;
    }
    void expandAd(const std::string& id, const std::string& layout) {
        auto loader = mirabel::MMCachedAdLoader::create();
        loader->setAdID(id);
        loader->setFilePathForTesting(zip(layout));
        loader->processDownloadedAdBundle();
    }
    void expandButton(const std::string& name, const std::string& layout) {
        auto loader = mirabel::MMCachedCloseButtonLoader::create();
        loader->setClosebuttonName(name);
        loader->setFilePathForTesting(zip(layout));
        loader->processDownloadedCloseButtonBundle();
    }
    // A bundle of the folder holding a file of `mebibytes` zeros (last), after the entries given.
    static std::string bundle(const std::string& folder, int mebibytes, const std::string& entries = "",
                              const std::string& more = "") {
        // `entries` has to end with a comma and `more` has to begin with one, since both are
        // pasted into the JSON as they stand. The filler comes last, so the members given before
        // it are met first.
        return R"({"folder": ")" + folder + R"(", "entries": [)" + entries + R"({"name": "filler", "zeros": )" +
               std::to_string(mebibytes * kMiB) + "}]" + more + "}";
    }
    static std::string buttonBundle(const std::string& name, int mebibytes, const std::string& more = "") {
        return bundle(name, mebibytes, R"({"name": ")" + name + R"(.plist", "plist": {"horizonalWidth": 30}}, )", more);
    }

    // Checks both caches whichever one a test has worked on, so a change in the other is noticed
    // as well.
    void expectRowsMatchFolders() {
        EXPECT_EQ(listedAds(), folderNames(adCache()));
        EXPECT_EQ(listedCloseButtons(), folderNames(buttonCache()));
        for (const auto& name : filesBelow(home_ + "/Library/Mirabel"))
            EXPECT_EQ(name.find(".MMStaging"), std::string::npos) << "the staging folder goes: " << name;
    }

    int zips_ = 0;
};

// Each bundle here fails for a different reason and at a different stage. Making room may
// therefore not begin until a bundle is known to be good and to fit; otherwise an ad or a button
// would be lost for nothing. A wrong checksum, for instance, shows only once the member's data has
// been read.
TEST_F(CacheRoom, RefusedBundlesAndButtonsLeaveEveryFolderAndRowAsTheyWere) {
    fill();
    // Each needs more room than the cache has free, so that anything taken before it is refused
    // would show.
    struct Case {
        // `button` selects the cache and the loader. In the property-list case the padding alone
        // is as long as the longest list allowed, so the keys around it push the list past the
        // limit.
        const char* what;
        bool button;
        std::string layout;
        // Lowered to 20 MiB for an ad of 21, and to 4 MiB for a button of 5, so that the unzip
        // limit refuses them. Raised to 300 MiB for the ad of 249, so that the cache's own bound
        // has to do it.
        std::uint64_t unzipLimit; // 0: the usual
    } cases[] = {
        {"an ad over the unzip limit", false, bundle("incoming", 21), 20 * kMiB},
        {"a damaged ad", false, bundle("incoming", 40, "", R"(, "badcrc": true)"), 0},
        {"a misnamed ad", false, bundle("other", 40), 0},
        {"an ad bigger than the cache", false, bundle("incoming", 249), 300 * kMiB},
        {"a close button over the unzip limit", true, buttonBundle("Incoming", 5), 4 * kMiB},
        {"a damaged close button", true, buttonBundle("Incoming", 4, R"(, "badcrc": true)"), 0},
        {"a misnamed close button", true, buttonBundle("Other", 4), 0},
        {"a close button without its property list", true, bundle("Incoming", 4), 0},
        {"a close button whose property list is longer than a button's may be", true,
         bundle("Incoming", 4,
                R"({"name": "Incoming.plist", "plist": {"horizonalWidth": 30, "pad": ")" +
                    std::string(mirabel::MMCachedCloseButtonLoader::kMaximumPropertyListLength, 'x') + R"("}}, )"),
         0},
        {"a close button bigger than the cache", true, buttonBundle("Incoming", 9), 0},
    };
    // The listings are kept from before the first case, and every later one is compared with them,
    // so a loss cannot pass unnoticed into the next round.
    const auto ads = filesBelow(adCache()), buttons = filesBelow(buttonCache());
    const auto adRows = listedAds(), buttonRows = listedCloseButtons();
    ASSERT_EQ(adRows, (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_EQ(buttonRows, (std::vector<std::string>{"X", "Y"}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mirabel::MirabelZip::Limits limits;
        // `limits` starts from the defaults in each round, so the bound of one case does not carry
        // over to the next.
        if (c.unzipLimit) limits.maxTotalBytes = c.unzipLimit;
        mirabel::MirabelZip::setLimits(limits);
        if (c.button) expandButton("Incoming", c.layout);
        else expandAd("incoming", c.layout);
        mirabel::MirabelZip::setLimits({});
        EXPECT_EQ(filesBelow(adCache()), ads);
        EXPECT_EQ(filesBelow(buttonCache()), buttons);
        EXPECT_EQ(listedAds(), adRows);
        EXPECT_EQ(listedCloseButtons(), buttonRows);
        expectRowsMatchFolders();
    }
}

// The usual order, oldest first, must pass over the ad on screen and the button it names. When the
// rest cannot give enough room, the newcomer is refused and nothing is removed.
TEST_F(CacheRoom, AnAdOnScreenAndItsCloseButtonSurviveABundleThatNeedsTheirRoom) {
    fill("a");
    auto view = shownAd();
    ASSERT_TRUE(view->adVC() && view->adVC()->ad());
    ASSERT_EQ(view->adVC()->ad()->adID, "a") << "the oldest ad, and its button the oldest button";

    // 40 MiB more needs one ad's room: the oldest but the one on screen goes.
    expandAd("incoming", bundle("incoming", 40));
    // 240 + 40 = 280 MiB is too much. "a" is the oldest but is showing, so "b" goes instead and
    // 200 remain.
    EXPECT_EQ(folderNames(adCache()), (std::vector<std::string>{"a", "c", "incoming"}));
    EXPECT_TRUE(std::filesystem::exists(adCache() + "/a/index.html"));
    // A button of 3 MiB needs one button's room: not the one the ad on screen names.
    expandButton("Incoming", buttonBundle("Incoming", 3));
    // "X" is older than "Y", but the shown ad names it, so "Y" gives up its 3 MiB: 3 + 3 = 6 of
    // the 8 allowed.
    EXPECT_EQ(folderNames(buttonCache()), (std::vector<std::string>{"Incoming", "X"}));
    expectRowsMatchFolders();

    // One that fits only in the room of the button on screen is refused, and nothing goes.
    expandButton("Wide", buttonBundle("Wide", 6));
    // The 6 MiB of "Wide" would fit only with both buttons gone. Removing "Incoming" alone gives 3
    // + 6 = 9, over 8, so "Incoming" is not sacrificed for an attempt that cannot succeed.
    EXPECT_EQ(folderNames(buttonCache()), (std::vector<std::string>{"Incoming", "X"}));
    expectRowsMatchFolders();

    // Once the view has gone, its ad may make room like any other.
    view->removeFromSuperview();
    view.reset();
    expandAd("later", bundle("later", 80));
    // The ad of 80 MiB would bring 200 to 280. With its view gone, "a" is again the first to go.
    EXPECT_EQ(folderNames(adCache()), (std::vector<std::string>{"c", "incoming", "later"}));
    expectRowsMatchFolders();
}

// A bundle for the ad being shown is held back instead of replacing files in use. The folder and
// the row change together once the view has gone, and only the latest waiting version is applied.
TEST_F(CacheRoom, ANewVersionOfTheAdOnScreenLeavesTheShownFolderWholeUntilTheAdLeavesTheScreen) {
    fill("a");
    auto view = shownAd();
    ASSERT_TRUE(view->adVC() && view->adVC()->ad());
    ASSERT_EQ(view->adVC()->ad()->adID, "a");
    const auto shown = filesBelow(adCache() + "/a");
    const int shownVersion = adDB()->adWithID("a")->adVersion;
    // Each version writes its own number into the page, so the text shows which bundle ended up in
    // the folder.
    auto newVersion = [&](int version) {
        auto loader = mirabel::MMCachedAdLoader::create();
        loader->setAdID("a");
        loader->setAdVersion(version);
        loader->setFilePathForTesting(zip(R"({"folder": "a", "entries": [{"name": "index.html", "text": "<p>version )" +
                                          std::to_string(version) + R"(</p>"}]})"));
        loader->processDownloadedAdBundle();
    };
    // Two new versions while the ad shows: its folder and its record stay as they are, the
    // later version waiting in place of the earlier.
    newVersion(shownVersion + 1);
    newVersion(shownVersion + 2);
    // The condition is never true, so the run loop turns for the full 0.2 seconds. A waiting
    // version applied too early would show in the checks that follow.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.2);
    EXPECT_EQ(filesBelow(adCache() + "/a"), shown);
    EXPECT_EQ(fileText(adCache() + "/a/index.html"), "<p>shown</p>");
    EXPECT_EQ(adDB()->adWithID("a")->adVersion, shownVersion);
    // The id is listed once although two versions arrived: the second took the place of the first.
    EXPECT_EQ(mirabel::MMCachedAdLoader::adsWaitingToLeaveScreen(), std::vector<std::string>{"a"});
    expectRowsMatchFolders();

    // The ad leaves the screen: the latest version takes its folder, and nothing of the waiting
    // versions stays behind.
    view->removeFromSuperview();
    view.reset();
    // The change is made from the run loop and not inside removeFromSuperview, so the test has to
    // let the loop run, for at most ten seconds.
    EXPECT_TRUE(foundation::RunLoop::main().runUntil(
        [] { return mirabel::MMCachedAdLoader::adsWaitingToLeaveScreen().empty(); }, 10));
    // The filler has gone with the old folder, so the waiting version replaced the folder whole.
    EXPECT_EQ(filesBelow(adCache() + "/a"), std::vector<std::string>{"index.html"});
    EXPECT_EQ(fileText(adCache() + "/a/index.html"), "<p>version " + std::to_string(shownVersion + 2) + "</p>");
    EXPECT_EQ(adDB()->adWithID("a")->adVersion, shownVersion + 2);
    expectRowsMatchFolders();
    for (const auto& name : filesBelow(home_ + "/tmp"))
        EXPECT_EQ(name.find("MMWaiting"), std::string::npos) << name;
}

// Without rows the caches could neither track the age of what they hold nor remove it by name, so
// a bundle is turned away when the database does not open, and the log says so for each cache.
TEST_F(CacheRoom, WithoutItsDatabaseACacheTakesNothing) {
    // Each database file is a folder: neither database opens.
    mirabel::MirabelAdServer::resetForTesting();
    for (const auto& file : {adCache() + "/MMAdCache.sql", buttonCache() + "/MMCloseButtonCache.sql"}) {
        // SQLite cannot open a folder as a database. Putting one at the path makes the opening
        // fail without depending on file permissions.
        std::filesystem::remove_all(file);
        std::filesystem::create_directories(file);
    }
    ASSERT_FALSE(adDB());
    ASSERT_FALSE(buttonDB());
    foundation::LogCapture log;
    expandAd("incoming", bundle("incoming", 1));
    expandButton("Incoming", buttonBundle("Incoming", 1));
    EXPECT_EQ(filesBelow(adCache()), std::vector<std::string>{"MMAdCache.sql"});
    EXPECT_EQ(filesBelow(buttonCache()), std::vector<std::string>{"MMCloseButtonCache.sql"});
    EXPECT_TRUE(log.contains("not caching the ad incoming: the ad database cannot be opened")) << log.text();
    EXPECT_TRUE(log.contains("not caching the close button Incoming: the close-button database cannot be opened"));
}

} // namespace
} // namespace mirabel_test
