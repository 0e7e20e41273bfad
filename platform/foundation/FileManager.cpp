/*
 * Finds and makes the sandbox's folders, computes on path text, and performs file operations whose
 * failures go into an optional Error. The standard folders hang off the home, which comes from an
 * override, the environment or the user's own home, and they are made when asked for. Each run's
 * temporary folder is paired with a locked file beside it, by which a later sweep tells a live run
 * from an ended one. Containment is checked first on names alone, then with links resolved on
 * disk. The overrides, run folders and finished permission checks are process-wide and guarded by
 * mutexes.
 */
#include "platform/foundation/FileManager.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserHome.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quillan::foundation {

namespace {

// Guards both overrides below. As local statics, the three are built on first use, so static
// initializers elsewhere can call in.
std::mutex& pathsMutex() {
    static std::mutex m;
    return m;
}
std::string& homeOverride() {
    static std::string s;
    return s;
}
std::string& bundleOverride() {
    static std::string s;
    return s;
}

std::string withoutTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Every missing folder of the path made private to the user (0700), as the sandbox's are.
void makePrivateFolders(const fs::path& path, std::error_code& ec) {
    ec.clear();
    struct stat existing {};
    // stat follows links, so a link that leads to a folder is accepted as that folder.
    if (::stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return;
    fs::path built;
    // For "/a/b" the built path is "/", then "/a", then "/a/b", so each parent exists before its
    // child is tried.
    for (const auto& piece : path) {
        built /= piece;
        if (piece.empty() || built == built.root_path()) continue;
        // EEXIST also comes from a plain file at that name. In mid-path the next mkdir then fails;
        // at the last piece ec stays clear, so a caller that needs a folder must check for one
        // itself.
        if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
        ec = std::error_code(errno, std::generic_category());
        return;
    }
}

// A standard folder of the sandbox, made on first use. The sandbox is the user's alone: its home
// and its folders are 0700 however they were made (an older version made them readable to all),
// checked once per run.
std::string ensured(const std::string& path) {
    // A failure here is not reported: the path is returned all the same, and the first file
    // operation in it fails instead.
    std::error_code ignored;
    makePrivateFolders(path, ignored);
    static std::mutex mutex;
    static std::set<std::string> done;
    std::lock_guard lock(mutex);
    // The folder is made before this test, so one deleted during the run comes back on the next
    // call; only the permission walk is done once.
    if (done.contains(path)) return path;
    const std::string home = homeDirectory();
    // Climbs from the folder to the home. With home "/u/.quillan", the path
    // "/u/.quillan/Library/Caches" sets Caches, Library and .quillan to 0700 and stops, leaving
    // "/u" as it is.
    for (fs::path folder = path; !folder.empty() && folder.string().size() >= home.size(); folder = folder.parent_path()) {
        ::chmod(folder.c_str(), 0700);
        // The second test ends the climb at the root, whose parent is itself.
        if (folder.string() == home || folder == folder.parent_path()) break;
    }
    done.insert(path);
    return path;
}

Error fileError(long long code, const std::string& path, const std::string& reason) {
    Dictionary info;
    info.set(kFilePathErrorKey, path);
    info.set(kLocalizedDescriptionKey, reason.empty() ? std::string("The file operation failed.") : reason);
    return Error(kCocoaErrorDomain, code, std::move(info));
}

// Maps an errno value from a failed change to the platform's write codes; values not listed fall
// to the unknown-error code.
long long writeCodeOf(int err) {
    switch (err) {
    case ENOENT: case ENOTDIR: return kFileNoSuchFileError;
    case EACCES: case EPERM: case EROFS: return kFileWriteNoPermissionError;
    case ENOSPC: case EFBIG: case EDQUOT: return kFileWriteOutOfSpaceError;
    case EEXIST: return kFileWriteFileExistsError;
    default: return kFileWriteUnknownError;
    }
}

long long readCodeOf(int err) {
    return err == ENOENT || err == ENOTDIR ? kFileReadNoSuchFileError : kFileReadUnknownError;
}

// Returns false so that a failing operation can report and return in one statement. A null `error`
// means the caller wants only the result.
bool report(Error* error, long long code, const std::string& path, const std::string& what, int err) {
    if (error) *error = fileError(code, path, what + ": " + std::strerror(err));
    return false;
}

bool report(Error* error, long long code, const std::string& path, const std::error_code& ec, const std::string& what) {
    if (error) *error = fileError(code, path, what + ": " + ec.message());
    return false;
}

} // namespace

// ---- Sandbox ------------------------------------------------------------------------------------

std::string homeDirectory() {
    {
        // The override is copied out under the lock, which is let go before the environment is
        // read.
        std::lock_guard lock(pathsMutex());
        if (!homeOverride().empty()) return homeOverride();
    }
    // A variable set to empty text counts as not set.
    if (const char* env = std::getenv("QUILLAN_HOME"); env && *env) return withoutTrailingSlash(env);
    if (auto home = userHomeDirectory()) return (fs::path(*home) / ".quillan").string();
    throw Exception(kNoHomeException, "there is no home for the sandbox: HOME is not set and the user database names "
                                      "no home for this user");
}

// A non-empty HOME wins and is taken as it stands, even when relative; the user database's entry
// counts only as an absolute path. An empty function stands for a database without an entry.
std::optional<std::string> userHomeDirectory(const char* home,
                                             const std::function<std::optional<std::string>()>& userDatabase) {
    if (home && *home) return std::string(home);
    auto entry = userDatabase ? userDatabase() : std::nullopt;
    if (!entry || entry->empty() || entry->front() != '/') return std::nullopt;
    return entry;
}

std::optional<std::string> userHomeDirectory() {
    return userHomeDirectory(std::getenv("HOME"), []() -> std::optional<std::string> {
        // sysconf gives -1 when the system names no limit, hence the starting size of 4096.
        const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
        passwd entry{};
        passwd* found = nullptr;
        int error = 0;
        // getpwuid_r returns its error instead of setting errno, and ERANGE means the buffer is
        // too small. Doubling from 4096 ends at 1048576 bytes, the largest size tried on that way.
        while ((error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
               buffer.size() < (1u << 20))
            buffer.resize(buffer.size() * 2);
        // A user without an entry is no error to getpwuid_r: it returns 0 and leaves `found` null.
        if (error != 0 || !found || !entry.pw_dir) return std::nullopt;
        // pw_dir points into the buffer, so the text is copied before the buffer goes away.
        return std::string(entry.pw_dir);
    });
}

// Empty text removes the override. Other text is made absolute now, so that a later change of the
// working directory does not move the sandbox; if that fails, the path is kept as given.
void setHomeDirectory(std::string path) {
    if (!path.empty()) {
        std::error_code ignored;
        fs::path absolute = fs::absolute(path, ignored);
        if (!ignored) path = absolute.string();
    }
    std::lock_guard lock(pathsMutex());
    homeOverride() = withoutTrailingSlash(std::move(path));
}

std::string documentsDirectory() { return ensured(homeDirectory() + "/Documents"); }
std::string libraryDirectory() { return ensured(homeDirectory() + "/Library"); }
std::string cachesDirectory() { return ensured(homeDirectory() + "/Library/Caches"); }
std::string preferencesDirectory() { return ensured(homeDirectory() + "/Library/Preferences"); }
std::string temporaryDirectory() { return ensured(homeDirectory() + "/tmp"); }

namespace {

constexpr const char* kRunFolderPrefix = "run-";
constexpr const char* kRunLockSuffix = ".lock";

// The run folder of each home this process used (tests change homes), its lock held open.
struct RunFolder {
    std::string path;
    // The lock lasts as long as this descriptor stays open. The system closes it when the process
    // ends, even by a crash, which is what marks the run as ended.
    int lock = -1;
};
// Never freed, like the list below, so that code running during static destruction can still use
// them.
std::mutex& runFoldersMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::vector<std::pair<std::string, RunFolder>>& runFolders() {
    static auto* folders = new std::vector<std::pair<std::string, RunFolder>>;
    return *folders;
}

// Whether `fd` is still the file at `path` (a sweeper may have unlinked it before it was locked).
bool sameFile(int fd, const std::string& path) {
    // Device and inode together identify a file; equal names alone would not show that the file
    // was replaced.
    struct stat open {}, named {};
    return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

// Makes the lock file, locks it, then makes the folder of the same name without the suffix. A lost
// race with a sweeper costs one of eight attempts; a failing system call gives up at once.
std::optional<RunFolder> makeRunFolder(const std::string& tmp) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        // The lock comes first and is held before the folder exists: a folder is never without
        // its live lock while its run lives.
        std::string lockPath = tmp + "/" + kRunFolderPrefix + "XXXXXX" + kRunLockSuffix;
        // mkostemps replaces the six X's in place and needs the suffix's length, 5 for ".lock", to
        // find them. Afterwards lockPath holds the real name.
        const int fd = ::mkostemps(lockPath.data(), static_cast<int>(std::strlen(kRunLockSuffix)), O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        // A sweeper can lock or unlink the new file before this run locks it. A lock on an
        // unlinked file would protect nothing, as others look for it by name, so another name is
        // tried.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !sameFile(fd, lockPath)) {
            ::close(fd);
            continue;
        }
        // "run-a1B2c3.lock" gives the folder "run-a1B2c3"; the sweep derives the name in the same
        // way.
        const std::string folder = lockPath.substr(0, lockPath.size() - std::strlen(kRunLockSuffix));
        if (::mkdir(folder.c_str(), 0700) != 0) {
            ::unlink(lockPath.c_str());
            ::close(fd);
            return std::nullopt;
        }
        // The descriptor stays open and now belongs to the caller; closing it would offer the
        // folder to the next sweep.
        return RunFolder{folder, fd};
    }
    return std::nullopt;
}

} // namespace

// Gives the same folder on each call while the home stays the same and the folder exists, and ""
// when none can be made. The mutex is held throughout, so two threads cannot make two folders for
// one home.
std::string runTemporaryDirectory() {
    const std::string home = homeDirectory();
    std::lock_guard lock(runFoldersMutex());
    for (const auto& [owner, folder] : runFolders())
        if (owner == home) {
            // Still there (a test may have emptied the home): else a new one is made.
            if (::access(folder.path.c_str(), F_OK) == 0) return folder.path;
        }
    auto made = makeRunFolder(temporaryDirectory());
    if (!made) return "";
    // An entry already here for this home has lost its folder. Its old descriptor is closed before
    // it is overwritten, or it would stay open until the process ends.
    for (auto& [owner, folder] : runFolders())
        if (owner == home) {
            ::close(folder.lock);
            folder = *made;
            return folder.path;
        }
    runFolders().emplace_back(home, *made);
    return made->path;
}

// Sweeps in two passes: first lock files that can be locked, with their folders, then folders that
// have no lock file. Folders of live runs, this one's included, are passed over.
std::size_t removeTemporaryFoldersOfEndedRuns() {
    // Spelled out instead of asking temporaryDirectory(), which would make the folder just to find
    // it empty.
    const std::string tmp = homeDirectory() + "/tmp";
    std::error_code ec;
    if (!fs::is_directory(tmp, ec)) return 0;
    // Names are collected before anything is deleted, as whether a running directory iteration
    // sees such changes is unspecified.
    std::vector<std::string> locks, folders;
    for (const auto& entry : fs::directory_iterator(tmp, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kRunFolderPrefix, 0) != 0) continue;
        if (name.size() > std::strlen(kRunLockSuffix) && name.ends_with(kRunLockSuffix)) locks.push_back(name);
        else folders.push_back(name);
    }
    std::size_t removed = 0;
    for (const auto& name : locks) {
        const std::string lockPath = tmp + "/" + name;
        // Not through a link at its name: that would open (and lock) a file elsewhere. A run
        // makes its lock a file, so a link there is no run's; it is left alone.
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        // Taken only when no run holds it (a lock of this process's own is held on another
        // descriptor, so it is not taken either).
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && sameFile(fd, lockPath)) {
            const std::string folder = lockPath.substr(0, lockPath.size() - std::strlen(kRunLockSuffix));
            std::error_code ignored;
            fs::remove_all(folder, ignored);
            // The lock file goes only after its folder. If part of the folder could not be
            // deleted, the lock file stays and a later sweep tries again.
            if (!fs::exists(folder, ignored)) {
                ::unlink(lockPath.c_str());
                ++removed;
            }
        }
        ::close(fd);
    }
    // A folder whose lock is gone was left by a clean-up cut short: no run holds it.
    for (const auto& name : folders) {
        const std::string folder = tmp + "/" + name;
        std::error_code ignored;
        // Looked up again after the first pass: a lock file still there means a live run or a
        // folder not fully removed, and both are left. A plain file with the prefix is left too.
        if (fs::exists(folder + kRunLockSuffix, ignored) || !fs::is_directory(folder, ignored)) continue;
        if (fs::remove_all(folder, ignored) > 0) ++removed;
    }
    return removed;
}

// Same order as for the home: the override, then a non-empty variable, and last the working
// directory, which is read anew on each call.
std::string bundleDirectory() {
    {
        std::lock_guard lock(pathsMutex());
        if (!bundleOverride().empty()) return bundleOverride();
    }
    if (const char* env = std::getenv("QUILLAN_BUNDLE"); env && *env) return withoutTrailingSlash(env);
    std::error_code ignored;
    return fs::current_path(ignored).string();
}

void setBundleDirectory(std::string path) {
    if (!path.empty()) {
        std::error_code ignored;
        fs::path absolute = fs::absolute(path, ignored);
        if (!ignored) path = absolute.string();
    }
    std::lock_guard lock(pathsMutex());
    bundleOverride() = withoutTrailingSlash(std::move(path));
}

namespace {
// A name with a NUL byte names no file: the system would read it only up to the NUL, so every
// check made on it would be about another file than the one the name spells.
bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
} // namespace

// "icon" with type "png" looks for "icon.png" in the bundle. Whatever exists at the path counts, a
// folder too, while the form that takes a directory accepts only regular files.
std::string pathForResource(std::string_view name, std::string_view type) {
    if (holdsNul(name) || holdsNul(type)) return "";
    std::string file(name);
    if (!type.empty()) file = stringByAppendingPathExtension(file, type);
    std::string path = stringByAppendingPathComponent(bundleDirectory(), file);
    std::error_code ec;
    return fs::exists(path, ec) ? path : "";
}

// Decides with links resolved, so a link inside the folder that leads out of it does not count as
// inside. The folder itself does. A path that cannot be resolved is taken as outside.
bool pathIsInside(const std::string& path, const std::string& folder) {
    if (holdsNul(path) || holdsNul(folder) || !pathMayLieInside(path, folder)) return false;
    std::error_code ec;
    fs::path base = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    // weakly_canonical resolves the part of the path that exists and tidies the rest by name, so a
    // file yet to be made can be checked too.
    fs::path target = fs::weakly_canonical(path, ec);
    if (ec) return false;
    // Compared piece by piece, not as text: "/a/bc" is not inside "/a/b", though its text begins
    // with it.
    auto b = base.begin(), t = target.begin();
    for (; b != base.end(); ++b, ++t) {
        if (b->empty()) continue; // a trailing separator
        if (t == target.end() || *b != *t) return false;
    }
    return true;
}

std::optional<std::uint64_t> fileSystemFreeSize(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    // f_bavail counts the blocks open to ordinary users, without the system's reserve, in units of
    // f_frsize: 1000 blocks of 4096 bytes give 4096000. Both are widened first so that the product
    // cannot overflow a narrower type.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::string pathForResource(std::string_view name, std::string_view type, std::string_view directory) {
    if (directory.empty()) return pathForResource(name, type);
    // A NUL in the name or type is not tested here; pathIsInside refuses it below, as both end up
    // in the path.
    if (name.empty() || name.front() == '/' || directory.front() == '/' || holdsNul(directory)) return "";
    std::string file(name);
    if (!type.empty()) file = stringByAppendingPathExtension(file, type);
    const std::string bundle = bundleDirectory();
    std::string path = stringByAppendingPathComponent(stringByAppendingPathComponent(bundle, directory), file);
    std::error_code ec;
    // Inside first: a name that leads out is refused before anything is looked up on its way.
    if (!pathIsInside(path, bundle) || !fs::is_regular_file(path, ec)) return "";
    return path;
}

// ---- Path text ----------------------------------------------------------------------------------

std::string stringByAppendingPathComponent(std::string_view path, std::string_view component) {
    std::string base(path);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string_view comp = component;
    while (!comp.empty() && comp.front() == '/') comp.remove_prefix(1);
    if (base.empty()) return std::string(comp);
    if (comp.empty()) return base;
    if (base.back() == '/') return base + std::string(comp);
    return base + "/" + std::string(comp);
}

// Works on text alone, without looking at the disk, and gives "" for a path that is not absolute.
std::string pathWithoutDotSegments(std::string_view path) {
    if (path.empty() || path.front() != '/') return "";
    // Separators made single first: to the system "a//b" is "a/b", where an address's empty
    // segment is one that ".." takes.
    std::string single;
    // "/a//../b" becomes "/a/../b" here and then "/b"; with the double slash kept, ".." would take
    // the empty segment and leave "/a/b".
    single.reserve(path.size());
    for (char c : path)
        if (c != '/' || single.empty() || single.back() != '/') single += c;
    std::string out = removeDotSegments(single);
    // pathIsInsideByName relies on there being no trailing slash, except for the root.
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out.empty() ? "/" : out;
}

bool pathIsInsideByName(std::string_view path, std::string_view folder) {
    const std::string named = pathWithoutDotSegments(path), base = pathWithoutDotSegments(folder);
    if (named.empty() || base.empty()) return false;
    // The root needs its own case: it already ends in the slash that the test below looks for
    // after the folder's name.
    if (base == "/") return true;
    // The character after the folder's name must be a slash: for "/a/b" it is one in "/a/b/c", but
    // "c" in "/a/bc".
    return named.starts_with(base) && (named.size() == base.size() || named[base.size()] == '/');
}

// A first check that follows no links of the path itself, so a name that plainly leads out is
// refused before the disk is searched along it. A yes is not final: pathIsInside goes on to
// resolve the path.
bool pathMayLieInside(std::string_view path, const std::string& folder) {
    if (path.empty() || folder.empty() || holdsNul(path) || holdsNul(folder)) return false;
    std::error_code ec;
    auto absolute = [&](std::string_view name) {
        if (name.front() == '/') return std::string(name);
        const fs::path working = fs::current_path(ec);
        // Without a working directory the name becomes "", which pathIsInsideByName refuses.
        return ec ? std::string() : (working / name).string();
    };
    const std::string named = absolute(path), base = absolute(folder);
    if (pathIsInsideByName(named, base)) return true;
    // The folder may be reached through a link while the path already spells its real location, so
    // the names are compared once more with the folder resolved.
    const fs::path real = fs::weakly_canonical(base, ec);
    return !ec && pathIsInsideByName(named, real.string());
}

std::string stringByAppendingPathExtension(std::string_view path, std::string_view extension) {
    std::string base = withoutTrailingSlash(std::string(path));
    if (extension.empty()) return base;
    return base + "." + std::string(extension);
}

// "/a/b" gives "/a", "/a" gives "/", and "a" gives "", which writeAtomically reads as the working
// directory.
std::string stringByDeletingLastPathComponent(std::string_view path) {
    std::string p = withoutTrailingSlash(std::string(path));
    if (p == "/") return p;
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string lastPathComponent(std::string_view path) {
    std::string p = withoutTrailingSlash(std::string(path));
    if (p == "/") return p;
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string pathExtension(std::string_view path) {
    std::string last = lastPathComponent(path);
    auto dot = last.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".profile" has none, while "a.tar.gz"
    // has "gz".
    if (dot == std::string::npos || dot == 0) return "";
    return last.substr(dot + 1);
}

std::string stringByDeletingPathExtension(std::string_view path) {
    std::string p = withoutTrailingSlash(std::string(path));
    std::string ext = pathExtension(p);
    if (ext.empty()) return p;
    // Takes off the extension and its dot: "a/b.txt" has 7 characters, 7 - 3 - 1 leaves 3, "a/b".
    // A name such as "a." has an empty extension and keeps its dot.
    return p.substr(0, p.size() - ext.size() - 1);
}

// ---- FileManager ------------------------------------------------------------------------------

FileManager& FileManager::defaultManager() {
    static FileManager manager;
    return manager;
}

// Follows links, so a link that leads nowhere does not exist here. `isDirectory` is written only
// when the answer is true.
bool FileManager::fileExistsAtPath(const std::string& path, bool* isDirectory) const {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
    if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
    return true;
}

bool FileManager::isDirectory(const std::string& path) const {
    bool directory = false;
    return fileExistsAtPath(path, &directory) && directory;
}

// With intermediate folders, a folder already there is a success; without them, it is an error, as
// is a missing parent.
bool FileManager::createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories, Error* error) {
    std::error_code ec;
    if (withIntermediateDirectories) {
        makePrivateFolders(path, ec);
        if (ec) return report(error, writeCodeOf(ec.value()), path, ec, "cannot create folder");
        // makePrivateFolders passes over a plain file at the last name without an error, so it is
        // caught here.
        if (!isDirectory(path)) return report(error, kFileWriteFileExistsError, path, "cannot create folder", EEXIST);
        return true;
    }
    if (::mkdir(path.c_str(), 0700) != 0) return report(error, writeCodeOf(errno), path, "cannot create folder", errno);
    return true;
}

std::optional<std::vector<std::string>> FileManager::contentsOfDirectoryAtPath(const std::string& path,
                                                                               Error* error) const {
    std::error_code ec;
    std::vector<std::string> names;
    fs::directory_iterator it(path, ec);
    if (ec) {
        report(error, readCodeOf(ec.value()), path, ec, "cannot list folder");
        return std::nullopt;
    }
    for (const auto& entry : it) names.push_back(entry.path().filename().string());
    // The system lists a folder in no set order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

bool FileManager::removeItemAtPath(const std::string& path, Error* error) {
    std::error_code ec;
    // The status of the name itself, not of what it leads to, so a dangling link can be removed.
    // remove_all likewise deletes a link and not its target.
    if (!fs::exists(fs::symlink_status(path, ec)))
        return report(error, kFileNoSuchFileError, path, "cannot remove", ENOENT);
    fs::remove_all(path, ec);
    if (ec) return report(error, writeCodeOf(ec.value()), path, ec, "cannot remove");
    return true;
}

bool FileManager::copyItemAtPath(const std::string& from, const std::string& to, Error* error) {
    std::error_code ec;
    if (!fs::exists(from, ec)) return report(error, kFileReadNoSuchFileError, from, "cannot copy", ENOENT);
    // The source is looked up through links but the target by its own name, so even a dangling
    // link there counts as taken.
    if (fs::exists(fs::symlink_status(to, ec))) return report(error, kFileWriteFileExistsError, to, "cannot copy", EEXIST);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return report(error, writeCodeOf(ec.value()), to, ec, "cannot copy");
    return true;
}

bool FileManager::moveItemAtPath(const std::string& from, const std::string& to, Error* error) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(from, ec))) return report(error, kFileReadNoSuchFileError, from, "cannot move", ENOENT);
    // Checked beforehand because rename would replace an existing file without a word.
    if (fs::exists(fs::symlink_status(to, ec))) return report(error, kFileWriteFileExistsError, to, "cannot move", EEXIST);
    fs::rename(from, to, ec);
    // rename cannot cross file systems, so the item is copied instead, and the source is removed
    // only once the copy has succeeded.
    if (ec == std::errc::cross_device_link) {
        if (!copyItemAtPath(from, to, error)) return false;
        return removeItemAtPath(from, error);
    }
    if (ec) return report(error, writeCodeOf(ec.value()), to, ec, "cannot move");
    return true;
}

std::optional<Date> FileManager::modificationDateOfItemAtPath(const std::string& path) const {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Date::fromUnix(static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
}

bool FileManager::setModificationDate(const std::string& path, Date date) {
    double unix = date.unix();
    struct timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves the access time as it is.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(unix);
    times[1].tv_nsec = static_cast<long>((unix - static_cast<double>(times[1].tv_sec)) * 1e9);
    // The cast cuts toward zero, so a time before 1970 leaves a negative fraction, which utimensat
    // does not accept. For -1.25 the parts are -1 s and -250000000 ns, and become -2 s and
    // 750000000 ns.
    if (times[1].tv_nsec < 0) {
        times[1].tv_sec -= 1;
        times[1].tv_nsec += 1000000000L;
    }
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

std::optional<std::uint64_t> FileManager::fileSizeAtPath(const std::string& path) const {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<Data> FileManager::contentsAtPath(const std::string& path, Error* error) const {
    return contentsAtPath(path, UINT64_MAX, error);
}

std::optional<Data> FileManager::contentsAtPath(const std::string& path, std::uint64_t maxBytes, Error* error) const {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report(error, readCodeOf(errno), path, "cannot read", errno);
        return std::nullopt;
    }
    // Closes the file itself, so each use must return at once.
    const auto tooLarge = [&] {
        ::close(fd);
        if (error)
            *error = fileError(kFileReadTooLargeError, path,
                               "the file is larger than the " + std::to_string(maxBytes) + " bytes its reader takes");
        return std::nullopt;
    };
    struct stat st;
    const bool known = ::fstat(fd, &st) == 0;
    // Opening a folder for reading succeeds, so it is turned away here with a fitting reason.
    if (known && S_ISDIR(st.st_mode)) {
        ::close(fd);
        report(error, kFileReadUnknownError, path, "cannot read", EISDIR);
        return std::nullopt;
    }
    // Refused before a byte is read when its length says so.
    if (known && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > maxBytes) return tooLarge();
    Data data;
    std::uint8_t buffer[65536];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept because close may change errno.
            int err = errno;
            ::close(fd);
            report(error, kFileReadUnknownError, path, "cannot read", err);
            return std::nullopt;
        }
        if (n == 0) break;
        // The length is not enough: a file can grow while it is read, and a pipe has none to tell.
        // As the data never exceeds maxBytes, the subtraction cannot wrap. With 100000 allowed and
        // 65536 read, 34464 remain, and a longer chunk is refused.
        if (static_cast<std::uint64_t>(n) > maxBytes - data.size()) return tooLarge();
        data.insert(data.end(), buffer, buffer + n);
    }
    ::close(fd);
    return data;
}

namespace {
// write may take only part of the bytes, so it goes on from where it stopped, and again after a
// signal. On false, errno still holds the reason.
bool writeAll(int fd, const Data& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}
} // namespace

// Writes a hidden temporary file, then renames it over the path, so that a reader finds the old
// contents or the new, never a part.
bool FileManager::writeAtomically(const std::string& path, const Data& data, Error* error, unsigned permissions) {
    std::string folder = stringByDeletingLastPathComponent(path);
    // "dir/a.txt" gives "dir/.a.txt.XXXXXX". It must lie in the same folder, since a rename
    // replaces in one step only within one file system.
    std::string pattern = stringByAppendingPathComponent(folder.empty() ? "." : folder,
                                                         "." + lastPathComponent(path) + ".XXXXXX");
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return report(error, writeCodeOf(errno), path, "cannot write", errno);
    // The bytes reach the disk before the rename; otherwise a crash could leave the name on a file
    // whose contents were never stored.
    bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
    int err = errno;
    // A failed close counts as a failed write, but does not hide an earlier error.
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // Set before the rename, so the file never appears at its path with the wrong permissions.
    if (ok && permissions != 0600) ::chmod(pattern.c_str(), permissions); // mkstemp makes it 0600
    if (ok && ::rename(pattern.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(pattern.c_str());
        return report(error, writeCodeOf(err), path, "cannot write", err);
    }
    return true;
}

// Writes in place, unlike writeAtomically: an existing file is emptied first and keeps its
// permissions, as 0600 applies only to a new one. Readers can see it half written.
bool FileManager::createFileAtPath(const std::string& path, const Data& data, Error* error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return report(error, writeCodeOf(errno), path, "cannot write", errno);
    bool ok = writeAll(fd, data);
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) return report(error, writeCodeOf(err), path, "cannot write", err);
    return true;
}

} // namespace quillan::foundation
