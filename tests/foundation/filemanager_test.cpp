/*
 * Checks the sandbox's folders, the path-text helpers and the file operations, mostly against the
 * real file system. Many tests start from scratch(), which gives them an empty folder under the
 * temporary directory, and act through the one shared FileManager. The home and bundle
 * directories, the umask, the file-size limit and the signal handler belong to the whole process,
 * so a test that changes one sets it back for those that follow. The run-folder tests also need a
 * second process, since they turn on who holds a lock.
 */
#include "platform/foundation/FileManager.h"
#include "platform/foundation/UserHome.h"
#include "tests/support/ExternalPeer.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quillan::foundation;

namespace {

// Gives an empty folder of that name. What an earlier run left there is removed first, and the
// result of the removal is ignored because on a first run there is nothing to remove. Two tests
// that use the same name would wipe each other's files.
std::string scratch(const std::string& name) {
    std::string dir = stringByAppendingPathComponent(temporaryDirectory(), name);
    FileManager::defaultManager().removeItemAtPath(dir);
    FileManager::defaultManager().createDirectoryAtPath(dir, true);
    return dir;
}

TEST(Sandbox, FoldersLiveUnderTheHome) {
    std::string home = homeDirectory();
    // QUILLAN_HOME has to be set before the tests start, since the home is expected to come from
    // it.
    ASSERT_EQ(home, std::getenv("QUILLAN_HOME"));
    auto& fm = FileManager::defaultManager();
    for (const auto& [folder, suffix] : std::vector<std::pair<std::string, std::string>>{
             {documentsDirectory(), "/Documents"},
             {libraryDirectory(), "/Library"},
             {cachesDirectory(), "/Library/Caches"},
             {preferencesDirectory(), "/Library/Preferences"},
             {temporaryDirectory(), "/tmp"}}) {
        EXPECT_EQ(folder, home + suffix);
        // The test makes none of these folders itself, so they must exist by the time their paths
        // have been handed out.
        EXPECT_TRUE(fm.isDirectory(folder)) << folder;
    }
    std::string other = scratch("otherhome");
    setHomeDirectory(other);
    EXPECT_EQ(documentsDirectory(), other + "/Documents");
    // An empty path ends the override: the home is again the one from before, not an empty one.
    setHomeDirectory("");
    EXPECT_EQ(homeDirectory(), home);
}

// The user's home is HOME, else what the user database gives (an absolute path), else none: the
// database is asked only without HOME, and nothing stands in for a home that is not there.
TEST(Sandbox, TheUsersHomeIsHOMEElseTheUserDatabases) {
    using Entry = std::optional<std::string>;
    // In each case home is the value of HOME (null for unset), entry is what the database would
    // answer, found is the expected home, and asked tells whether the database may be consulted at
    // all.
    const struct {
        const char* name;
        const char* home;
        Entry entry;
        Entry found;
        bool asked;
    } cases[] = {
        {"HOME", "/home/ann", "/home/db", "/home/ann", false},
        {"HOME, no entry", "/home/ann", std::nullopt, "/home/ann", false},
        {"no HOME, an entry", nullptr, "/home/db", "/home/db", true},
        {"an empty HOME, an entry", "", "/home/db", "/home/db", true},
        {"no HOME, no entry", nullptr, std::nullopt, std::nullopt, true},
        {"no HOME, an entry without a home", nullptr, "", std::nullopt, true},
        {"no HOME, an entry whose home is relative", nullptr, "home/db", std::nullopt, true},
    };
    for (const auto& c : cases) {
        bool asked = false;
        // The lookup is passed in as a function, so the test can see whether it was called: asked
        // stays false unless the lambda runs.
        const auto found = userHomeDirectory(c.home, [&] {
            asked = true;
            return c.entry;
        });
        EXPECT_EQ(found, c.found) << c.name;
        EXPECT_EQ(asked, c.asked) << c.name;
    }
}

// The sandbox is the user's alone, whoever makes what is in it and whatever the umask: its
// folders 0700 (an older install's 0755 ones too, once the app looks at them) and the files the
// platform writes 0600.
TEST(Sandbox, FoldersAndFilesAreTheUsersAlone) {
    // With a umask of 0 nothing is masked out, so the modes seen below are the ones the platform
    // asked for. Under a umask of 077 even a folder made with 0777 would come out as 0700 and the
    // test would prove nothing. The destructor puts the old umask back even when an ASSERT leaves
    // the test early.
    struct UmaskZero {
        mode_t previous = ::umask(0);
        ~UmaskZero() { ::umask(previous); }
    } umaskZero;
    // Gives the permission bits, or 0 when the path cannot be read; 0 matches neither 0700 nor
    // 0600, so a missing file fails the check.
    auto mode = [](const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
    };
    // Imitates an older install: the home and its Library are forced to 0755 here, before the home
    // is switched to them, so that the platform finds them too open and has to tighten them.
    const std::string older = scratch("olderhome");
    ::mkdir((older + "/Library").c_str(), 0755);
    ::chmod(older.c_str(), 0755);
    setHomeDirectory(older);
    struct Back {
        ~Back() { setHomeDirectory(""); }
    } back;
    // The whole list is built before the loop starts, so every folder function has been called by
    // the time the first mode, that of the home itself, is read.
    for (const std::string& folder : {older, libraryDirectory(), documentsDirectory(), cachesDirectory(),
                                      preferencesDirectory(), temporaryDirectory()})
        EXPECT_EQ(mode(folder), 0700u) << folder;

    auto& fm = FileManager::defaultManager();
    const std::string deep = documentsDirectory() + "/a/b/c";
    ASSERT_TRUE(fm.createDirectoryAtPath(deep, true));
    // The folders made on the way to the deepest one count too, not just the last.
    for (const std::string& folder : {documentsDirectory() + "/a", documentsDirectory() + "/a/b", deep})
        EXPECT_EQ(mode(folder), 0700u) << folder;
    ASSERT_TRUE(fm.createDirectoryAtPath(documentsDirectory() + "/single", false));
    EXPECT_EQ(mode(documentsDirectory() + "/single"), 0700u);
    // Both ways of writing a file must end at 0600; under this umask a file opened with the
    // customary 0666 would stay readable and writable for everyone.
    ASSERT_TRUE(fm.writeAtomically(deep + "/atomic", Data{1}));
    ASSERT_TRUE(fm.createFileAtPath(deep + "/plain", Data{2}));
    EXPECT_EQ(mode(deep + "/atomic"), 0600u);
    EXPECT_EQ(mode(deep + "/plain"), 0600u);
}

// Each run has a temporary folder of its own, held by a lock for as long as the run lives: a
// start removes those of the runs that ended however they ended (their lock is free, a clean-up
// that stopped half way left no lock), and never one a live run holds, in this process or another.
TEST(Sandbox, RunFoldersOfEndedRunsGoAndThoseOfLiveRunsStay) {
    namespace fs = std::filesystem;
    const std::string tmp = temporaryDirectory();
    auto touch = [](const std::string& path) { std::ofstream(path) << "x"; };
    // This process holds its own run folder from here on, so the sweep below meets a live run in
    // the same process as well as one in another.
    const std::string ours = runTemporaryDirectory();
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(ours, runTemporaryDirectory()) << "one folder for the run";
    EXPECT_EQ(fs::path(ours).parent_path(), fs::path(tmp));
    touch(ours + "/AudioFile1.mp3");
    // The peer plays another live run. It takes the lock before it makes the folder, and prints
    // only when both are in place. The variable f keeps the lock file open, and with it the lock,
    // until the process ends.
    quillan::test::PeerProcess live({quillan::test::python3Path(), "-c",
                                     "import fcntl, os, sys, time\n"
                                     "d = sys.argv[1]\n"
                                     "f = open(d + '/run-live01.lock', 'w'); fcntl.flock(f, fcntl.LOCK_EX)\n"
                                     "os.makedirs(d + '/run-live01', exist_ok=True)\n"
                                     "open(d + '/run-live01/MMDownload-x-file', 'w').write('x')\n"
                                     "print('holding', flush=True); time.sleep(600)\n",
                                     tmp});
    ASSERT_TRUE(live.started());
    // Three leftovers: run-dead01 has a lock file that nobody holds, run-half01 has a folder but
    // no lock file, and notarun.txt does not carry the name of a run and must be left alone.
    fs::create_directories(tmp + "/run-dead01");
    touch(tmp + "/run-dead01.lock");
    touch(tmp + "/run-dead01/AudioFile2.mp3");
    fs::create_directories(tmp + "/run-half01/sub");
    touch(tmp + "/notarun.txt");

    // The count is of runs, not of files: run-dead01 together with its lock file is one, and
    // run-half01 is the other.
    EXPECT_EQ(removeTemporaryFoldersOfEndedRuns(), 2u);
    EXPECT_TRUE(fs::exists(ours + "/AudioFile1.mp3"));
    EXPECT_TRUE(fs::exists(tmp + "/run-live01/MMDownload-x-file"));
    EXPECT_TRUE(fs::exists(tmp + "/notarun.txt"));
    for (const char* gone : {"/run-dead01", "/run-dead01.lock", "/run-half01"}) EXPECT_FALSE(fs::exists(tmp + gone)) << gone;

    // The other run is killed: its lock is free, and its folder goes with the next start.
    live.stop();
    // The kernel drops a flock lock when its holder dies, so the peer needs no clean-up of its
    // own. The two earlier leftovers are already gone, which leaves run-live01 as the only one to
    // count.
    EXPECT_EQ(removeTemporaryFoldersOfEndedRuns(), 1u);
    EXPECT_FALSE(fs::exists(tmp + "/run-live01"));
    EXPECT_FALSE(fs::exists(tmp + "/run-live01.lock"));
    EXPECT_TRUE(fs::exists(ours + "/AudioFile1.mp3"));
}

// A link planted at a run folder's lock name is not followed: the file it names outside the home
// is not opened (let alone locked), and the sweep goes on with the runs that did end.
TEST(Sandbox, TheSweepOfEndedRunsFollowsNoLink) {
    namespace fs = std::filesystem;
    quillan::test::Sandbox sandbox("quillan-sweep");
    const std::string tmp = temporaryDirectory(), outside = sandbox.root() + "/outside";
    fs::create_directories(tmp);
    fs::create_directories(outside);
    std::ofstream(outside + "/target") << "not the app's";
    // Together with the folder made next, this looks like a run that has a lock file. Opening the
    // name without care would open the target instead.
    fs::create_symlink(outside + "/target", tmp + "/run-link01.lock");
    fs::create_directories(tmp + "/run-link01");
    fs::create_directories(tmp + "/run-dead02");
    std::ofstream(tmp + "/run-dead02.lock") << "x";
    // Taken before the sweep, so that the comparison afterwards shows an entry or a mode that
    // changed outside the home.
    const auto before = quillan::test::entriesWithModesUnder(outside);

    // Non-blocking, because the good outcome is that no event arrives: the read below then fails
    // at once instead of waiting for ever. The watch is set after the target was written, so the
    // test's own writing does not show up as an event.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (outside + "/target").c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY), 0);
    // Only run-dead02 counts; run-link01 is passed over and does not stop the sweep.
    EXPECT_EQ(removeTemporaryFoldersOfEndedRuns(), 1u);
    char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "the file outside the home was opened";
    ::close(watch);
    EXPECT_EQ(quillan::test::entriesWithModesUnder(outside), before);
    EXPECT_TRUE(fs::is_symlink(tmp + "/run-link01.lock"));
    EXPECT_FALSE(fs::exists(tmp + "/run-dead02"));
    EXPECT_FALSE(fs::exists(tmp + "/run-dead02.lock"));
}

TEST(Sandbox, BundleResources) {
    std::string bundle = scratch("bundle");
    ASSERT_TRUE(FileManager::defaultManager().createFileAtPath(bundle + "/global.plist", dataFromString("x")));
    setBundleDirectory(bundle);
    EXPECT_EQ(bundleDirectory(), bundle);
    EXPECT_EQ(pathForResource("global", "plist"), bundle + "/global.plist");
    // A resource that is not there gives an empty string, not the path where it would have been.
    EXPECT_EQ(pathForResource("missing", "plist"), "");
    // A NUL byte cuts the name where the system reads it: "sub/a.txt" exists, the name spelled
    // past the NUL does not, and no check may take one for the other.
    ASSERT_TRUE(FileManager::defaultManager().createDirectoryAtPath(bundle + "/sub", true));
    ASSERT_TRUE(FileManager::defaultManager().createFileAtPath(bundle + "/sub/a.txt", dataFromString("x")));
    // The length is given because a string built from the bare literal would end at the NUL: 5
    // characters, the NUL and 19 after it make 25. The lengths 7 and 13 below serve the same end.
    const std::string cut("a.txt\0/../../../elsewhere", 25);
    EXPECT_EQ(pathForResource(cut, ""), "");
    // The NUL is tried in each argument in turn: the name, the type and the subfolder.
    EXPECT_EQ(pathForResource("global", std::string("plist\0x", 7)), "");
    EXPECT_EQ(pathForResource(cut, "", "sub"), "");
    EXPECT_EQ(pathForResource("x", "", std::string("sub/a.txt\0/..", 13)), "");
    EXPECT_TRUE(pathIsInside(bundle + "/sub/a.txt", bundle));
    EXPECT_FALSE(pathIsInside(bundle + "/sub/" + cut, bundle));
    // A NUL in the folder's own path is refused as well, not just one in the path being judged.
    EXPECT_FALSE(pathIsInside(bundle + "/sub/a.txt", bundle + std::string("\0", 1)));
    setBundleDirectory("");
}

TEST(PathText, Table) {
    // The two parts are joined by exactly one slash, whether both, one or neither brings its own.
    EXPECT_EQ(stringByAppendingPathComponent("/a/", "/b"), "/a/b");
    EXPECT_EQ(stringByAppendingPathComponent("", "b"), "b");
    EXPECT_EQ(stringByAppendingPathComponent("/", "b"), "/b");
    EXPECT_EQ(stringByAppendingPathExtension("/a/b", "png"), "/a/b.png");
    EXPECT_EQ(stringByDeletingLastPathComponent("/a/b/"), "/a");
    // The root is the parent of "/a", while a bare name has no parent to give and yields an empty
    // string.
    EXPECT_EQ(stringByDeletingLastPathComponent("/a"), "/");
    EXPECT_EQ(stringByDeletingLastPathComponent("a"), "");
    // Only the last extension goes: "b.tar.gz" becomes "b.tar".
    EXPECT_EQ(stringByDeletingPathExtension("/a/b.tar.gz"), "/a/b.tar");
    EXPECT_EQ(lastPathComponent("/a/b.txt"), "b.txt");
    // A leading dot marks a hidden name and starts no extension, and a dot in a parent folder, as
    // in "/a.d/b", does not count for the last component.
    EXPECT_EQ(pathExtension("/a/.hidden"), "");
    EXPECT_EQ(pathExtension("/a.d/b"), "");
}

// A path judged by its name alone: its dot segments taken away as the system would walk them were
// there no links, nothing looked up (the folders here need not exist).
TEST(PathText, InsideByNameAlone) {
    // The cases near the edge: "/srv/site-beside" shares the folder's text but not its boundary,
    // ".." at the root stays at the root, "..." is an ordinary name, and a relative or empty path
    // has no normal form and is inside nothing.
    const struct {
        const char* path;
        const char* normal;
        bool insideSite; // of "/srv/site"
    } cases[] = {
        {"/srv/site", "/srv/site", true},
        {"/srv/site/", "/srv/site", true},
        {"//srv//site//a.js", "/srv/site/a.js", true},
        {"/srv/site/./sub/../a.js", "/srv/site/a.js", true},
        {"/srv/site/../site/a.js", "/srv/site/a.js", true},
        {"/srv/site/..", "/srv", false},
        {"/srv/site/../outside/a.js", "/srv/outside/a.js", false},
        {"/srv/site-beside/a.js", "/srv/site-beside/a.js", false},
        {"/srv/sit", "/srv/sit", false},
        {"/../../srv/site/a.js", "/srv/site/a.js", true},
        {"/", "/", false},
        {"/..", "/", false},
        {"srv/site/a.js", "", false},
        {"", "", false},
        {"/srv/site/...", "/srv/site/...", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathWithoutDotSegments(c.path), c.normal) << c.path;
        EXPECT_EQ(pathIsInsideByName(c.path, "/srv/site"), c.insideSite) << c.path;
        // The folder is normalised like the path: "/srv/./site/" must give the same answers as
        // "/srv/site".
        EXPECT_EQ(pathIsInsideByName(c.path, "/srv/./site/"), c.insideSite) << c.path;
    }
    // The root already ends in a slash, so a plain check for the folder plus "/" would look for
    // "//" and miss everything.
    EXPECT_TRUE(pathIsInsideByName("/anything", "/"));
    EXPECT_FALSE(pathIsInsideByName("/srv/site/a.js", "srv/site"));
}

TEST(FileManager, CreateListCopyMoveRemove) {
    auto& fm = FileManager::defaultManager();
    std::string dir = scratch("ops");
    Error error;
    ASSERT_TRUE(fm.createDirectoryAtPath(dir + "/x/y/z", true, &error)) << error.description();
    EXPECT_TRUE(fm.createDirectoryAtPath(dir + "/x/y/z", true)); // already there
    // Without the flag for parents the missing "/p" is an error, and nothing is made in its place.
    EXPECT_FALSE(fm.createDirectoryAtPath(dir + "/p/q", false, &error));
    EXPECT_EQ(error.code, kFileNoSuchFileError);
    ASSERT_TRUE(fm.createFileAtPath(dir + "/x/f.txt", dataFromString("hello")));

    // Starts as true, so that the false expected below can only have been written by the call.
    bool isDir = true;
    EXPECT_TRUE(fm.fileExistsAtPath(dir + "/x/f.txt", &isDir));
    EXPECT_FALSE(isDir);
    // The listing holds names, not paths, and only the direct children: "z" inside "y" is not in
    // it. The comparison also fixes the order.
    EXPECT_EQ(fm.contentsOfDirectoryAtPath(dir + "/x"), (std::vector<std::string>{"f.txt", "y"}));
    EXPECT_EQ(fm.fileSizeAtPath(dir + "/x/f.txt"), 5u);

    ASSERT_TRUE(fm.copyItemAtPath(dir + "/x", dir + "/copy", &error)) << error.description();
    EXPECT_EQ(stringFromData(*fm.contentsAtPath(dir + "/copy/f.txt")), "hello");
    EXPECT_TRUE(fm.isDirectory(dir + "/copy/y/z"));
    // An existing destination is refused, neither replaced nor merged into.
    EXPECT_FALSE(fm.copyItemAtPath(dir + "/x", dir + "/copy", &error));
    EXPECT_EQ(error.code, kFileWriteFileExistsError);

    ASSERT_TRUE(fm.moveItemAtPath(dir + "/copy/f.txt", dir + "/moved.txt", &error));
    EXPECT_FALSE(fm.fileExistsAtPath(dir + "/copy/f.txt"));
    // The source went with the move above, so this fails on the reading side; removing a missing
    // path, further down, reports kFileNoSuchFileError instead.
    EXPECT_FALSE(fm.moveItemAtPath(dir + "/copy/f.txt", dir + "/again.txt", &error));
    EXPECT_EQ(error.code, kFileReadNoSuchFileError);

    ASSERT_TRUE(fm.removeItemAtPath(dir + "/x"));
    EXPECT_FALSE(fm.fileExistsAtPath(dir + "/x"));
    EXPECT_FALSE(fm.removeItemAtPath(dir + "/x", &error));
    EXPECT_EQ(error.code, kFileNoSuchFileError);
    // A folder that cannot be listed gives nullopt, which a caller can tell from an empty folder.
    EXPECT_EQ(fm.contentsOfDirectoryAtPath(dir + "/nothing", &error), std::nullopt);
    EXPECT_EQ(error.domain, kCocoaErrorDomain);
    EXPECT_EQ(fm.contentsAtPath(dir + "/nothing", &error), std::nullopt);
    EXPECT_EQ(error.code, kFileReadNoSuchFileError);
    EXPECT_EQ(error.userInfo[kFilePathErrorKey].stringValue(), dir + "/nothing");
}

TEST(FileManager, ModificationDate) {
    auto& fm = FileManager::defaultManager();
    std::string file = scratch("dates") + "/f";
    ASSERT_TRUE(fm.createFileAtPath(file, {}));
    // The half second shows that fractions survive: a date cut to whole seconds would be off by
    // 0.5, far beyond the tolerance of 0.001.
    ASSERT_TRUE(fm.setModificationDate(file, Date{1000.5}));
    EXPECT_NEAR(fm.modificationDateOfItemAtPath(file)->seconds, 1000.5, 1e-3);
    EXPECT_EQ(fm.modificationDateOfItemAtPath(file + ".none"), std::nullopt);
}

TEST(FileManager, AtomicWriteReplacesWholeFile) {
    auto& fm = FileManager::defaultManager();
    std::string dir = scratch("atomic");
    ASSERT_TRUE(fm.writeAtomically(dir + "/f", dataFromString("first")));
    ASSERT_TRUE(fm.writeAtomically(dir + "/f", dataFromString("second")));
    EXPECT_EQ(stringFromData(*fm.contentsAtPath(dir + "/f")), "second");
    // The folder holds the file alone, so no temporary file stays behind after a write that
    // worked.
    EXPECT_EQ(fm.contentsOfDirectoryAtPath(dir), (std::vector<std::string>{"f"}));
}

TEST(FileManager, FailedAtomicWriteLeavesOldFileIntact) {
    auto& fm = FileManager::defaultManager();
    std::string dir = scratch("atomicfail");
    ASSERT_TRUE(fm.writeAtomically(dir + "/f", dataFromString("old contents")));

    // A file-size limit makes the write itself fail half-way, as a full disk would.
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit previous;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    struct rlimit small = previous;
    // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
    // again. SIGXFSZ is ignored above because by default it would kill the process; ignored, the
    // write fails with an error instead.
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Error error;
    // Of 4096 bytes only 4 fit. The result is kept and judged after the limit is back, as the
    // limit holds for every file the process writes, a test log included.
    bool written = fm.writeAtomically(dir + "/f", Data(4096, 'x'), &error);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(written);
    EXPECT_EQ(error.code, kFileWriteOutOfSpaceError);
    EXPECT_EQ(stringFromData(*fm.contentsAtPath(dir + "/f")), "old contents");
    EXPECT_EQ(fm.contentsOfDirectoryAtPath(dir), (std::vector<std::string>{"f"})); // no temp left
    // Here the failure comes from the missing folder, before any size matters, and has a code of
    // its own.
    EXPECT_FALSE(fm.writeAtomically(dir + "/missing/f", dataFromString("x"), &error));
    EXPECT_EQ(error.code, kFileNoSuchFileError);
}

} // namespace
