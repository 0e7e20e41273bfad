#pragma once
// The app's sandbox and file operations. The sandbox lives under a home folder given by
// `--home` (setHomeDirectory) or the QUILLAN_HOME environment variable; its standard folders are
// created on first use. The bundle (the app's read-only resources) is a folder of its own.
// Failures are reported as Error values in the "NSCocoaErrorDomain" with the platform's file
// error codes and the path under "NSFilePath".

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::foundation {

inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* kFilePathErrorKey = "NSFilePath";
inline constexpr long long kFileNoSuchFileError = 4;
inline constexpr long long kFileReadUnknownError = 256;
inline constexpr long long kFileReadNoSuchFileError = 260;
inline constexpr long long kFileReadCorruptFileError = 259;
inline constexpr long long kFileReadTooLargeError = 263;
inline constexpr long long kFileWriteUnknownError = 512;
inline constexpr long long kFileWriteNoPermissionError = 513;
inline constexpr long long kFileWriteFileExistsError = 516;
inline constexpr long long kFileWriteOutOfSpaceError = 640;

// ---- Sandbox folders (no trailing '/') ----------------------------------------------------------

// The explicit home (from --home), else $QUILLAN_HOME, else .quillan in the user's home (UserHome.h).
std::string homeDirectory();
// Overrides the home folder ("" goes back to the environment).
void setHomeDirectory(std::string path);
std::string documentsDirectory();   // <home>/Documents
std::string libraryDirectory();     // <home>/Library
std::string cachesDirectory();      // <home>/Library/Caches
std::string preferencesDirectory(); // <home>/Library/Preferences
std::string temporaryDirectory();   // <home>/tmp
// This run's own temporary folder, <home>/tmp/run-XXXXXX (unique), made on first use and held
// for the whole run by a lock on <home>/tmp/run-XXXXXX.lock: what a run writes for itself alone
// (downloads on their way, sounds it plays) goes there, so that what a killed run left can be told
// from what a run of the same home still uses. "" when it cannot be made.
std::string runTemporaryDirectory();
// Removes the run folders of <home>/tmp whose run has ended, however it ended (its lock is free):
// never one a live run holds, in this process or another, and no lock that is a symbolic link is
// followed. Answers how many went.
std::size_t removeTemporaryFoldersOfEndedRuns();
// The bundle folder (from --bundle), else $QUILLAN_BUNDLE, else the working folder.
std::string bundleDirectory();
void setBundleDirectory(std::string path);
// <bundle>/<name>.<type> (type may be empty) when that file exists, else "".
std::string pathForResource(std::string_view name, std::string_view type);
// <bundle>/<directory>/<name>.<type> when that file exists inside the bundle, else "": names or
// folders that lead out of the bundle (absolute, "..", or a link pointing outside) give "".
std::string pathForResource(std::string_view name, std::string_view type, std::string_view directory);
// True when `path`, with links resolved, is `folder` itself or lies inside it. A path outside the
// folder by its name (pathMayLieInside) is refused before the system is asked anything of it.
bool pathIsInside(const std::string& path, const std::string& folder);
// Whether `path` may lie inside `folder` by its name: read as pathIsInsideByName reads it (a
// relative one against the working folder), inside the folder as given or where the folder's own
// links lead. The folder is looked up, the path never: a path refused by this is refused in the
// same time whatever lies on its way, and one that passes is still to be judged where the system
// finds it (pathIsInside).
bool pathMayLieInside(std::string_view path, const std::string& folder);
// Bytes free to an unprivileged user on the file system that holds the path; nothing when it
// cannot be read.
std::optional<std::uint64_t> fileSystemFreeSize(const std::string& path);

// ---- Path text ----------------------------------------------------------------------------------

std::string stringByAppendingPathComponent(std::string_view path, std::string_view component);
std::string stringByAppendingPathExtension(std::string_view path, std::string_view extension);
std::string stringByDeletingLastPathComponent(std::string_view path);
std::string stringByDeletingPathExtension(std::string_view path);
std::string lastPathComponent(std::string_view path);
std::string pathExtension(std::string_view path);
// An absolute path as text alone: its "." and ".." segments taken away and its separators single,
// without a trailing separator ("/" stays); "" for a relative path. Nothing is asked of the file
// system, so its cost tells nothing of what lies on the way, and it grows with the path alone.
std::string pathWithoutDotSegments(std::string_view path);
// Whether `path` is `folder` or lies inside it by their names alone, each read as
// pathWithoutDotSegments reads it (false for a relative one). Where a name is looked up on the
// way and where links lead is pathIsInside's to judge: a name outside its folder is refused by
// this before the system is asked anything of it.
bool pathIsInsideByName(std::string_view path, std::string_view folder);

// ---- File operations ----------------------------------------------------------------------------

class FileManager {
public:
    static FileManager& defaultManager();

    bool fileExistsAtPath(const std::string& path, bool* isDirectory = nullptr) const;
    bool isDirectory(const std::string& path) const;
    // Succeeds when the folder exists already (with intermediates) or was made.
    bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories, Error* error = nullptr);
    // Names of the entries, sorted; nullopt (and the error) when the folder cannot be read.
    std::optional<std::vector<std::string>> contentsOfDirectoryAtPath(const std::string& path,
                                                                      Error* error = nullptr) const;
    // Removes a file or a whole folder tree.
    bool removeItemAtPath(const std::string& path, Error* error = nullptr);
    // Copy and move refuse to replace an existing destination (kFileWriteFileExistsError).
    bool copyItemAtPath(const std::string& from, const std::string& to, Error* error = nullptr);
    bool moveItemAtPath(const std::string& from, const std::string& to, Error* error = nullptr);
    std::optional<Date> modificationDateOfItemAtPath(const std::string& path) const;
    bool setModificationDate(const std::string& path, Date date);
    std::optional<std::uint64_t> fileSizeAtPath(const std::string& path) const;

    // Whole-file read; nullopt (and the error) when it cannot be read.
    std::optional<Data> contentsAtPath(const std::string& path, Error* error = nullptr) const;
    // The same for a reader that takes at most `maxBytes`: a longer file is refused
    // (kFileReadTooLargeError, saying how long a file may be) once that many bytes are read, so
    // a file that grows while it is read is refused too.
    std::optional<Data> contentsAtPath(const std::string& path, std::uint64_t maxBytes, Error* error = nullptr) const;
    // Writes through a temporary file in the same folder, flushed and renamed over the target,
    // so readers see the old contents or the new, never a part; on failure the old file stays.
    // The file has the given permissions from its first byte (by default the user's alone, as
    // every file of the sandbox is).
    bool writeAtomically(const std::string& path, const Data& data, Error* error = nullptr,
                         unsigned permissions = 0600);
    // Plain (non-atomic) write, replacing the file; a new file is the user's alone (0600).
    bool createFileAtPath(const std::string& path, const Data& data, Error* error = nullptr);

private:
    FileManager() = default;
};

} // namespace quillan::foundation
