/*
 * Unpacks and packs zip archives from option strings through minizip, and removes or measures
 * folder trees on disk. An extraction parses its command, then walks the archive entry by entry:
 * each name is checked and filtered, its folders are opened one below the other from the
 * destination's descriptor, and its bytes are counted before they are written. Removal and
 * measuring share another walk, down by name and back up by "..", comparing device and inode with
 * those noted on the way down. The limits and the skipped count are process-wide; an extraction
 * copies the limits when it starts, so later changes reach only the next one.
 */
#include "src/mirabel/ads/MirabelZip.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Text.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fnmatch.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quillan::mirabel {

namespace {

MirabelZip::Limits& processLimits() {
    static MirabelZip::Limits limits;
    return limits;
}

// Zeroed at the start of every unzip, even one whose command is then refused, so the count belongs
// to the latest call alone.
int& skippedCount() {
    static int count = 0;
    return count;
}

// Runs of blanks yield empty pieces, which are dropped. There is no quoting: unzip decodes percent
// escapes after this split, while zip takes the pieces as they are.
std::vector<std::string> piecesOf(const std::string& commandLine) {
    std::vector<std::string> pieces;
    for (auto& piece : foundation::componentsSeparatedByString(commandLine, " "))
        if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

// A file descriptor closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    // The source is left at -1, so exactly one object closes the descriptor.
    Descriptor(Descriptor&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Descriptor& operator=(Descriptor&& o) noexcept {
        // Without this test a self-move would close the descriptor and then keep nothing.
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    // Setting -1 makes a second reset, or the destructor after it, do nothing.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// ---- Reading the unzip command -------------------------------------------------------------------------

struct UnzipCommand {
    std::string archive;
    std::string destination = ".";
    bool overwrite = false;
    // Shell patterns for fnmatch, like the members below; an empty member list selects everything.
    std::vector<std::string> excluded;
    std::vector<std::string> members;
};

// Splits first and decodes each piece after, so "a%20b.zip -o -d out -x *.txt *.md" gives the
// archive "a b.zip", the destination "out", overwriting, and two exclusions. Nothing is returned
// for a bad escape, an empty command, an unknown option or an option lacking its value.
std::optional<UnzipCommand> readUnzipCommand(const std::string& commandLine) {
    std::vector<std::string> args;
    for (const auto& piece : piecesOf(commandLine)) {
        // Percent escapes carry blanks (and '%' itself) through the split.
        auto decoded = foundation::removingPercentEncoding(piece);
        if (!decoded) return std::nullopt;
        args.push_back(std::move(*decoded));
    }
    if (args.empty()) return std::nullopt;
    UnzipCommand command;
    command.archive = args[0];
    bool inExclusions = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-q") inExclusions = false;
        else if (arg == "-o") inExclusions = false;
        else if (arg == "-d") {
            if (++i >= args.size()) return std::nullopt;
            command.destination = args[i];
            inExclusions = false;
        } else if (arg == "-x") {
            // The piece right after -x is taken as a pattern whatever it looks like; the ones
            // after it are patterns only until the next option.
            if (++i >= args.size()) return std::nullopt;
            command.excluded.push_back(args[i]);
            inExclusions = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // An unknown option rejects the whole command; a lone "-" is too short to count as one
            // and is taken as a name.
            return std::nullopt;
        } else if (inExclusions) {
            command.excluded.push_back(arg);
        } else {
            command.members.push_back(arg);
        }
        // arg still refers to the piece this round began with, even where ++i consumed a value, so
        // in "-d -o" the "-o" is a folder name and does not turn overwriting on.
        if (arg == "-o") command.overwrite = true;
    }
    return command;
}

// ---- Member names ---------------------------------------------------------------------------------

struct MemberName {
    std::vector<std::string> components;
    bool isFolder = false;
    std::string joined() const { return foundation::componentsJoinedByString(components, "/"); }
};

// The member's path below the destination, or nothing when it would lead elsewhere.
std::optional<MemberName> safeMemberName(const std::string& name) {
    // For example "a//./b/" becomes the components a and b with isFolder set, while "/x" and
    // "../x" give nothing.
    if (name.empty() || name[0] == '/') return std::nullopt;
    MemberName member;
    // Read before the split, because the empty component after a final slash is dropped there.
    member.isFolder = name.back() == '/';
    for (auto& component : foundation::componentsSeparatedByString(name, "/")) {
        if (component.empty() || component == ".") continue;
        // Refused wherever it stands, even in "a/../b", which would stay inside; no path is ever
        // resolved here.
        if (component == "..") return std::nullopt;
        member.components.push_back(std::move(component));
    }
    // Names such as "./" leave no component, and callers rely on there being at least one when
    // they take back() or size() - 1.
    if (member.components.empty()) return std::nullopt;
    return member;
}

// With no flags, fnmatch lets "*" run across slashes, so "*.txt" also matches "docs/a.txt". An
// empty list matches nothing.
bool matchesAny(const std::vector<std::string>& patterns, const std::string& name) {
    for (const auto& pattern : patterns)
        if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
    return false;
}

// The folder `name` inside `parent` (made when missing, *made then set), never through a link.
Descriptor openFolder(int parent, const std::string& name, bool* made) {
    *made = ::mkdirat(parent, name.c_str(), 0700) == 0;
    // EEXIST only says the name is taken. The openat below decides by what: a plain file or a link
    // fails there, and the caller sees an invalid descriptor.
    if (!*made && errno != EEXIST) return Descriptor();
    return Descriptor(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// What a folder takes on disk, counted against the byte limit.
constexpr std::uint64_t kFolderFootprint = MirabelZip::kBlockBytes;

// A file of `bytes` on disk: whole blocks, at least one (an empty file still takes its entry).
std::uint64_t fileFootprint(std::uint64_t bytes) {
    // Rounds up: 1 byte and kBlockBytes bytes both give one block, kBlockBytes + 1 gives two, and
    // 0 is raised to one on the next line.
    const std::uint64_t blocks = (bytes + MirabelZip::kBlockBytes - 1) / MirabelZip::kBlockBytes;
    return (blocks ? blocks : 1) * MirabelZip::kBlockBytes;
}

// What an entry takes on disk: as an extraction counts it, or what the file system holds when more.
std::uint64_t entryFootprint(const struct stat& info) {
    // st_blocks counts units of 512 bytes whatever the file system's own block size, so 8 of them
    // are 4096 bytes.
    const std::uint64_t held = static_cast<std::uint64_t>(info.st_blocks > 0 ? info.st_blocks : 0) * 512;
    const std::uint64_t counted =
        S_ISREG(info.st_mode) ? fileFootprint(static_cast<std::uint64_t>(info.st_size > 0 ? info.st_size : 0))
                              : MirabelZip::kBlockBytes;
    // A sparse file may hold fewer blocks than its size suggests; taking the larger figure keeps
    // the measure from falling below what an extraction would have counted.
    return std::max(held, counted);
}

// ---- Extraction ---------------------------------------------------------------------------------------

class Extraction {
public:
    // Keeps references to the command and the allowance, which must outlive the object, and
    // borrows the archive, which the caller closes. The counters are never reset, so one object
    // serves one run.
    Extraction(const UnzipCommand& command, unzFile archive, const MirabelZip::Limits& limits,
               const MirabelZip::Allowance& allowance)
        : command_(command), archive_(archive), limits_(limits), allowance_(allowance) {}

    int run() {
        if (!foundation::FileManager::defaultManager().createDirectoryAtPath(command_.destination, true))
            return MirabelZip::kCannotWrite;
        // Opened without O_NOFOLLOW, so the destination itself may be a link; everything below it
        // is reached relative to this descriptor.
        root_ = Descriptor(::open(command_.destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root_.valid()) return MirabelZip::kCannotWrite;

        unz_global_info64 global{};
        if (unzGetGlobalInfo64(archive_, &global) != UNZ_OK) return MirabelZip::kDamaged;
        // An early answer from the archive's own entry count. The loop counts again as it goes, so
        // the limit holds even if that figure is too low.
        if (global.number_entry > limits_.maxEntries) return MirabelZip::kTooLarge;
        int rc = unzGoToFirstFile(archive_);
        if (rc == UNZ_END_OF_LIST_OF_FILE) return MirabelZip::kOK;
        std::uint64_t entries = 0;
        while (rc == UNZ_OK) {
            if (++entries > limits_.maxEntries) return MirabelZip::kTooLarge;
            int result = extractCurrent();
            // The first failure ends the run; what earlier entries wrote stays on disk.
            if (result != MirabelZip::kOK) return result;
            rc = unzGoToNextFile(archive_);
        }
        return rc == UNZ_END_OF_LIST_OF_FILE ? MirabelZip::kOK : MirabelZip::kDamaged;
    }

private:
    // Handles the entry the archive stands at. Entries passed over also return kOK so that the run
    // goes on: unusable ones through skip(), which counts them, and those left out by the
    // command's patterns uncounted. The patterns are applied before any folder is made, so an
    // excluded member leaves no trace.
    int extractCurrent() {
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(archive_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
            return MirabelZip::kDamaged;
        // The first call supplied only the length; the second fills a buffer of exactly that size,
        // so the string has no terminator of its own to trim.
        std::string rawName(info.size_filename, '\0');
        if (unzGetCurrentFileInfo64(archive_, &info, rawName.data(), rawName.size(), nullptr, 0, nullptr, 0) != UNZ_OK)
            return MirabelZip::kDamaged;
        // The file calls below take c_str(), which ends at the first zero byte, so the name
        // checked and the name used would differ.
        if (rawName.find('\0') != std::string::npos) return skip();

        // In the zip format the high byte of this field names the system that made the entry, 3
        // being Unix; only then do the upper 16 bits of the external attributes hold a Unix mode.
        const bool madeOnUnix = (info.version >> 8) == 3;
        const unsigned mode = static_cast<unsigned>(info.external_fa >> 16);
        if (madeOnUnix && (mode & S_IFMT) == S_IFLNK) return skip();
        auto name = safeMemberName(rawName);
        if (!name) return skip();
        // The mode can mark a folder whose name lacks the final slash; without this it would be
        // written as a file.
        if (madeOnUnix && (mode & S_IFMT) == S_IFDIR) name->isFolder = true;
        // Exclusions are tried with and without the final slash, so both "docs/" and "docs"
        // exclude the folder entry. Member patterns are tried only without it.
        const std::string joined = name->joined() + (name->isFolder ? "/" : "");
        if (matchesAny(command_.excluded, joined) || matchesAny(command_.excluded, name->joined()))
            return MirabelZip::kOK;
        if (!command_.members.empty() && !matchesAny(command_.members, name->joined())) return MirabelZip::kOK;

        // Walk (and make) the folders, never through a link. Folders are counted as files are:
        // a few bytes of names could otherwise make tens of thousands of them.
        if (name->components.size() > limits_.maxDepth) return MirabelZip::kTooLarge;
        // The last component of a file is not a folder: "a/b/c.txt" has three components and two
        // folders, "a/b/" two and two.
        const std::size_t folders = name->isFolder ? name->components.size() : name->components.size() - 1;
        // A duplicate, because the loop replaces, and so closes, the descriptor at each step,
        // while root_ must remain for the next entry.
        Descriptor folder(::dup(root_.get()));
        for (std::size_t i = 0; i < folders; ++i) {
            // A folder still to be made is allowed for before it is made.
            struct stat existing{};
            if (::fstatat(folder.get(), name->components[i].c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 &&
                !allowed(footprint_ + kFolderFootprint))
                return MirabelZip::kTooLarge;
            bool made = false;
            // The new folder is opened before the assignment closes its parent, so at most the two
            // are held here besides root_.
            folder = openFolder(folder.get(), name->components[i], &made);
            if (!folder.valid()) return MirabelZip::kCannotWrite;
            if (made) {
                total_ += kFolderFootprint;
                footprint_ += kFolderFootprint;
                // Checked once the folder exists, so the one that passes maxFolders is already on
                // disk when the run stops.
                if (++foldersMade_ > limits_.maxFolders || total_ > limits_.maxTotalBytes) return MirabelZip::kTooLarge;
            }
        }
        if (name->isFolder) return MirabelZip::kOK;
        if (info.flag & 1) return MirabelZip::kDamaged; // encrypted: no password is ever given
        return writeFile(folder.get(), name->components.back());
    }

    // Unpacks the current entry into a new file in the given open folder. Any old entry of that
    // name is dealt with first, then the space is asked for, then the file is created, so a
    // refusal by the first allowance check leaves no new file.
    int writeFile(int folder, const std::string& fileName) {
        struct stat existing{};
        if (::fstatat(folder, fileName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            // Without -o an existing entry, whatever its kind, is kept and counts as success.
            if (!command_.overwrite) return MirabelZip::kOK;
            // Replaced, not written through: a link or another name of the file stays untouched.
            if (S_ISDIR(existing.st_mode) || ::unlinkat(folder, fileName.c_str(), 0) != 0) return MirabelZip::kCannotWrite;
        }
        // Counted from its first byte as a whole block, before anything of it is on disk.
        std::uint64_t fileBytes = 0;
        if (!allowed(footprint_ + fileFootprint(0))) return MirabelZip::kTooLarge;
        // O_EXCL demands that the name be free: should something appear there after the check
        // above, the open fails instead of writing into it.
        Descriptor out(::openat(folder, fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.valid()) return MirabelZip::kCannotWrite;
        if (unzOpenCurrentFile(archive_) != UNZ_OK) return MirabelZip::kDamaged;
        std::vector<char> buffer(64 * 1024);
        int result = MirabelZip::kOK;
        while (true) {
            int n = unzReadCurrentFile(archive_, buffer.data(), static_cast<unsigned>(buffer.size()));
            if (n == 0) break;
            // Failures from here on leave by break, not return, so that the archive's entry is
            // closed and the bytes are counted below.
            if (n < 0) {
                result = MirabelZip::kDamaged;
                break;
            }
            // Counts the bytes really unpacked, not the size the archive declares, and does so
            // before they are written.
            total_ += static_cast<std::uint64_t>(n);
            fileBytes += static_cast<std::uint64_t>(n);
            // footprint_ leaves this file out until the end, so the file's whole footprint so far
            // is added each time. A file unpacked in two parts of 64 and 36 KiB is tested at 64
            // KiB and then at 100 KiB, not at their sum.
            if (total_ > limits_.maxTotalBytes || !allowed(footprint_ + fileFootprint(fileBytes))) {
                result = MirabelZip::kTooLarge;
                break;
            }
            // write may take only part of the buffer, so the rest is offered again. Zero bytes
            // taken count as failure, or the loop might never end.
            for (int written = 0; written < n;) {
                ssize_t w = ::write(out.get(), buffer.data() + written, static_cast<std::size_t>(n - written));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    result = MirabelZip::kCannotWrite;
                    break;
                }
                written += static_cast<int>(w);
            }
            // The break above leaves only the inner loop; this one ends the reading.
            if (result != MirabelZip::kOK) break;
        }
        int closed = unzCloseCurrentFile(archive_);
        if (result == MirabelZip::kOK && closed != UNZ_OK) result = MirabelZip::kDamaged; // a bad checksum
        // A later member of the same name is counted besides the file it replaces: the count only grows.
        footprint_ += fileFootprint(fileBytes);
        // After a failure the part already written stays on disk, and it has been counted.
        return result;
    }

    // Receives the total the extraction would then take, not the increase. An empty allowance
    // permits everything.
    bool allowed(std::uint64_t footprint) const { return !allowance_ || allowance_(footprint); }

    int skip() {
        ++skippedCount();
        return MirabelZip::kOK;
    }

    const UnzipCommand& command_;
    unzFile archive_;
    MirabelZip::Limits limits_;
    const MirabelZip::Allowance& allowance_;
    Descriptor root_;
    // Unpacked bytes plus one block per folder made, held against maxTotalBytes. It differs from
    // footprint_ by the rounding: a 10-byte file in one new folder adds kBlockBytes + 10 here and
    // two whole blocks there.
    std::uint64_t total_ = 0;
    // What the files written and the folders made take on disk, as footprint() counts it.
    std::uint64_t footprint_ = 0;
    std::uint64_t foldersMade_ = 0;
};

// ---- Removing ---------------------------------------------------------------------------------------

// One folder on the way down from the tree's top: its name in the folder above, and its identity.
struct Level {
    std::string name;
    dev_t device;
    ino_t inode;
};

std::string failure(const std::string& what, const std::string& name, int error) {
    return what + " " + name + ": " + std::strerror(error);
}

// Removes every entry of the folder open as `folder` that is not a non-empty folder; the first
// such folder is named in *descend (empty when none is left). False with *why on an error.
bool clearFolder(int folder, std::string* descend, std::string* why) {
    // The caller reads an empty name as "this folder is done", so a name from the previous call
    // must not survive.
    descend->clear();
    // closedir closes the descriptor the stream was given, so it gets a duplicate. Duplicates
    // share the read position, so a folder must be opened afresh before it is listed again, as
    // removeTreeAt does on its way up.
    DIR* stream = ::fdopendir(::dup(folder));
    if (!stream) {
        *why = failure("cannot read a folder of", "the tree", errno);
        return false;
    }
    bool ok = true;
    while (dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info{};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            *why = failure("cannot look at", name, errno);
            ok = false;
            break;
        }
        // Links are removed themselves, as info was read without following them. Empty folders go
        // at once, with no descent; an entry that has vanished meanwhile counts as removed.
        if (::unlinkat(folder, name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT) continue;
        // POSIX lets rmdir report a folder with entries by either code.
        if (S_ISDIR(info.st_mode) && (errno == ENOTEMPTY || errno == EEXIST)) {
            *descend = name;
            break;
        }
        *why = failure("cannot remove", name, errno);
        ok = false;
        break;
    }
    ::closedir(stream);
    return ok;
}

// Removes `name` inside the folder open as `parent`: two descriptors (and a listing) at a time.
bool removeTreeAt(int parent, const std::string& name, std::string* why) {
    struct stat info{};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        *why = failure("cannot look at", name, errno);
        return false;
    }
    // One call is enough for a file, a link or an empty folder; only a folder with entries goes on
    // to the walk.
    if (::unlinkat(parent, name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT) return true;
    if (!S_ISDIR(info.st_mode) || (errno != ENOTEMPTY && errno != EEXIST)) {
        *why = failure("cannot remove", name, errno);
        return false;
    }
    Descriptor current(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!current.valid() || ::fstat(current.get(), &info) != 0) {
        *why = failure("cannot open", name, errno);
        return false;
    }
    std::vector<Level> levels{{name, info.st_dev, info.st_ino}};
    std::string child;
    while (true) {
        if (!clearFolder(current.get(), &child, why)) return false;
        if (!child.empty()) {
            Descriptor next(::openat(current.get(), child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid() || ::fstat(next.get(), &info) != 0) {
                *why = failure("cannot open", child, errno);
                return false;
            }
            levels.push_back({child, info.st_dev, info.st_ino});
            current = std::move(next);
            continue;
        }
        // This folder is empty: back up to the folder it lies in and remove it there.
        if (levels.size() == 1) break;
        Descriptor up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Refers into levels, so it is used only before the pop_back below.
        const Level& above = levels[levels.size() - 2];
        // If the emptied folder was moved meanwhile, ".." leads to some other folder; going on
        // would delete entries there.
        if (!up.valid() || ::fstat(up.get(), &info) != 0 || info.st_dev != above.device || info.st_ino != above.inode) {
            *why = "a folder of " + name + " moved while it was removed";
            return false;
        }
        current = std::move(up);
        // Copied, since pop_back destroys the level that holds it.
        const std::string emptied = levels.back().name;
        levels.pop_back();
        if (::unlinkat(current.get(), emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            *why = failure("cannot remove", emptied, errno);
            return false;
        }
    }
    current.reset();
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        *why = failure("cannot remove", name, errno);
        return false;
    }
    return true;
}

// ---- Measuring -------------------------------------------------------------------------------------

// One folder on the way down from the top of a measured tree: its identity, and the folders in it
// still to be measured.
struct MeasuredLevel {
    dev_t device;
    ino_t inode;
    std::vector<std::string> folders;
};

// Adds what the entries of the folder open as `folder` take to *total; the folders among them are
// listed in the level, to be walked.
MeasuredLevel measureFolder(int folder, const struct stat& info, std::uint64_t* total) {
    // The identity is filled in even when the folder cannot be listed, so the walk can treat it as
    // a folder with nothing left to visit.
    MeasuredLevel level{info.st_dev, info.st_ino, {}};
    const int listed = ::dup(folder);
    DIR* stream = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!stream) {
        // fdopendir takes over the descriptor only when it succeeds.
        if (listed >= 0) ::close(listed);
        return level;
    }
    while (dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat child{};
        if (::fstatat(folder, name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) continue;
        *total += entryFootprint(child);
        // Remembered by name, so each folder is listed once; links are counted above but not
        // entered.
        if (S_ISDIR(child.st_mode)) level.folders.push_back(name);
    }
    ::closedir(stream);
    return level;
}

// ---- Packing -------------------------------------------------------------------------------------------

int addFile(zipFile archive, const std::filesystem::path& file, const std::string& nameInArchive, int level) {
    std::error_code error;
    auto size = std::filesystem::file_size(file, error);
    if (error) return MirabelZip::kCannotWrite;
    zip_fileinfo info{};
    struct stat status{};
    // The date is optional: if stat fails, the entry keeps zeroed date fields.
    if (::stat(file.c_str(), &status) == 0) {
        std::tm parts{};
        localtime_r(&status.st_mtime, &parts);
        info.tmz_date.tm_sec = static_cast<unsigned>(parts.tm_sec);
        info.tmz_date.tm_min = static_cast<unsigned>(parts.tm_min);
        info.tmz_date.tm_hour = static_cast<unsigned>(parts.tm_hour);
        info.tmz_date.tm_mday = static_cast<unsigned>(parts.tm_mday);
        info.tmz_date.tm_mon = static_cast<unsigned>(parts.tm_mon);
        // tm_year counts from 1900, so 124 becomes 2024; the month stays zero-based, as minizip
        // expects it.
        info.tmz_date.tm_year = static_cast<unsigned>(parts.tm_year + 1900);
    }
    // Level 0 selects plain storing. The zip64 choice must be made here, before any data, because
    // the entry's local header is written first; sizes from 0xffffffff up do not fit its 32-bit
    // fields.
    if (zipOpenNewFileInZip64(archive, nameInArchive.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                              level == 0 ? 0 : Z_DEFLATED, level, size >= 0xffffffffull ? 1 : 0) != ZIP_OK)
        return MirabelZip::kCannotWrite;
    Descriptor in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // The archive entry is already open, so a file that cannot be read is carried as a result and
    // the entry is still closed below.
    int result = in.valid() ? MirabelZip::kOK : MirabelZip::kCannotWrite;
    std::vector<char> buffer(64 * 1024);
    while (result == MirabelZip::kOK) {
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) result = MirabelZip::kCannotWrite;
        if (n <= 0) break;
        if (zipWriteInFileInZip(archive, buffer.data(), static_cast<unsigned>(n)) != ZIP_OK) result = MirabelZip::kCannotWrite;
    }
    if (zipCloseFileInZip(archive) != ZIP_OK && result == MirabelZip::kOK) result = MirabelZip::kCannotWrite;
    return result;
}

// Entry names are kept relative: "/usr/x" becomes "usr/x" and "././a/b" becomes "a/b"; with
// junkPaths the latter is just "b".
std::string archiveName(const std::string& given, bool junkPaths) {
    if (junkPaths) return foundation::lastPathComponent(given);
    std::string name = given;
    while (!name.empty() && name[0] == '/') name.erase(0, 1);
    while (foundation::hasPrefix(name, "./")) name.erase(0, 2);
    return name;
}

} // namespace

MirabelZip::Limits MirabelZip::limits() { return processLimits(); }

void MirabelZip::setLimits(Limits limits) { processLimits() = limits; }

int MirabelZip::lastSkippedCount() { return skippedCount(); }

// Opens the folder above the item and removes the item by name inside it. Links in the leading
// path are followed, but an item that is itself a link is removed as a link. A null why is
// allowed; the reason is then dropped.
bool MirabelZip::removeItem(const std::string& path, std::string* why) {
    std::string ignored;
    std::string& reason = why ? *why : ignored;
    const std::string name = foundation::lastPathComponent(path);
    if (name.empty() || name == "." || name == ".." || name == "/") {
        reason = "cannot remove " + path;
        return false;
    }
    // A name without a folder lies in the working folder, or in the root for "/name". Made at
    // once, not copied over the emptied string: g++ 12 cannot see that a literal copied into a
    // string's own buffer does not overlap it, and warns.
    const std::string folder = foundation::stringByDeletingLastPathComponent(path);
    const std::string above = !folder.empty() ? folder : path[0] == '/' ? "/" : ".";
    Descriptor parent(::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) {
        // If the folder above does not exist, neither does the item, which is the wanted state.
        if (errno == ENOENT) return true;
        reason = failure("cannot open", above, errno);
        return false;
    }
    return removeTreeAt(parent.get(), name, &reason);
}

// Includes the path itself and gives 0 when it cannot be looked at. Folders that cannot be opened
// add only their own footprint, and a file with several names in the tree is counted once per
// name.
std::uint64_t MirabelZip::footprint(const std::string& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    std::uint64_t total = entryFootprint(info);
    if (!S_ISDIR(info.st_mode)) return total;
    Descriptor current(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!current.valid() || ::fstat(current.get(), &info) != 0) return total;
    // Down by name, back up by "..", checked against the folder it came from, as removeItem goes.
    std::vector<MeasuredLevel> levels{measureFolder(current.get(), info, &total)};
    while (!levels.empty()) {
        // The push_back below may move the levels in memory, so this reference is taken anew each
        // round and not used after it.
        MeasuredLevel& level = levels.back();
        if (!level.folders.empty()) {
            const std::string name = std::move(level.folders.back());
            level.folders.pop_back();
            Descriptor next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid() || ::fstat(next.get(), &info) != 0) continue;
            levels.push_back(measureFolder(next.get(), info, &total));
            current = std::move(next);
            continue;
        }
        // Once the finished level is popped, back() is the folder above, the one that ".." must
        // lead to.
        levels.pop_back();
        if (levels.empty()) break;
        Descriptor up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // A folder moved while it was walked: what is left cannot be reached from here.
        if (!up.valid() || ::fstat(up.get(), &info) != 0 || info.st_dev != levels.back().device ||
            info.st_ino != levels.back().inode)
            break;
        current = std::move(up);
    }
    return total;
}

int MirabelZip::unzip(const std::string& commandLine, const Allowance& allowance) {
    skippedCount() = 0;
    auto command = readUnzipCommand(commandLine);
    if (!command) return kUsage;
    unzFile archive = unzOpen64(command->archive.c_str());
    if (!archive) return kCannotOpen;
    int result = Extraction(*command, archive, processLimits(), allowance).run();
    // Reached for every result of the run, since Extraction only borrows the archive.
    unzClose(archive);
    return result;
}

// Options may stand anywhere after the archive's name: "out.zip -j -9 a/b.txt" stores a/b.txt as
// "b.txt" at level 9. Without files the result is an archive with no new entries.
int MirabelZip::zip(const std::string& commandLine) {
    auto args = piecesOf(commandLine);
    if (args.empty()) return kUsage;
    const std::string archivePath = args[0];
    bool overwrite = false, append = false, junkPaths = false;
    int level = Z_DEFAULT_COMPRESSION;
    std::vector<std::string> files;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-o") overwrite = true;
        else if (arg == "-a") append = true;
        else if (arg == "-j") junkPaths = true;
        else if (arg.size() == 2 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9') level = arg[1] - '0';
        else if (arg[0] == '-') return kUsage;
        else files.push_back(arg);
    }
    if (overwrite && append) return kUsage;
    std::error_code error;
    const bool exists = std::filesystem::exists(archivePath, error);
    if (exists && !overwrite && !append) return kCannotWrite;
    // Appending to an archive that does not exist yet creates it.
    zipFile archive = zipOpen64(archivePath.c_str(), exists && append ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE);
    if (!archive) return kCannotWrite;
    int result = kOK;
    for (const auto& given : files) {
        std::filesystem::path path(given);
        // symlink_status does not follow links, so a link to a folder is not walked as a folder.
        if (std::filesystem::is_directory(std::filesystem::symlink_status(path, error))) {
            for (auto it = std::filesystem::recursive_directory_iterator(path, error);
                 result == kOK && !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
                // is_regular_file follows links, hence the separate test that leaves linked files
                // out.
                if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
                // The walked path begins with the path as given, so "docs" yields names like
                // "docs/a.txt". With -j, equal file names from different folders become equal
                // entry names.
                std::string name = junkPaths ? it->path().filename().string() : archiveName(it->path().string(), false);
                result = addFile(archive, it->path(), name, level);
            }
            if (error) result = kCannotWrite;
        } else {
            result = addFile(archive, path, archiveName(given, junkPaths), level);
        }
        if (result != kOK) break;
    }
    // Closing writes the central directory, without which the archive cannot be read, so its
    // failure counts; an earlier failure keeps its own code.
    if (zipClose(archive, nullptr) != ZIP_OK && result == kOK) result = kCannotWrite;
    return result;
}

} // namespace quillan::mirabel
