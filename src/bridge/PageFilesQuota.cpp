/*
 * Keeps a running count of the pages' files in Documents and grants or refuses growth against
 * kQuota. A change builds a PageFilesChange before touching the disk, reserves room, writes, then
 * settles; the difference flows through changed() into the shared figure. Walks of the tree
 * replace that figure when it is unknown, has grown far, or may be too high at a refusal. Large
 * folders leave by a rename and are deleted by a worker, their count held apart until it reports
 * back.
 */
#include "src/bridge/PageFilesQuota.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "src/formats/AppDocuments.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace quillan::bridge {

namespace fs = std::filesystem;

namespace {

// Counts what `root` holds (not `root` itself), folder by folder: each folder is read whole and
// closed before the next is opened, so that a deep tree holds no more than one open folder at a
// time. In Documents (`skipAppPlaces`) the app's places are passed over.
void countFolders(const std::string& root, bool skipAppPlaces, std::uint64_t stopPast, PageFilesQuota::Count& c) {
    // An explicit stack instead of recursion: subfolders wait here as paths, so the depth of the
    // tree costs neither call stack nor open folders.
    std::vector<std::string> folders{root};
    while (!folders.empty()) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        // Only entries directly in the root can be the app's places; a page's deeper folder with
        // the same name is counted.
        const bool top = skipAppPlaces && folder == root;
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) {
            // An unreadable folder does not end the walk. The count becomes a lower bound, which
            // `whole` records for changed() and the refusal text.
            c.whole = false;
            continue;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || (top && formats::isAppDocumentsEntry(name))) continue;
            struct stat st {};
            // A link is measured as itself and never entered, so links that form a loop cannot
            // trap the walk.
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue; // gone meanwhile
            c.count += PageFilesQuota::countOf(static_cast<std::uint64_t>(st.st_size));
            ++c.entries;
            if (S_ISDIR(st.st_mode)) folders.push_back(folder + "/" + name);
            // Strictly past the bound: 24,414 one-block entries count 99,999,744 and the walk goes
            // on, while one more makes 100,003,840 and stops it under kQuota.
            if (c.count > stopPast) {
                c.whole = false;
                ::closedir(dir);
                return;
            }
        }
        ::closedir(dir);
    }
}

// The generation file's text ("" when there is none or it cannot be read).
std::string readGeneration(const std::string& path) {
    char text[128];
    // O_NOFOLLOW refuses a link in the file's place, and O_NONBLOCK keeps the open from waiting
    // should a FIFO stand there.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return "";
    const ssize_t got = ::read(fd, text, sizeof text);
    ::close(fd);
    return got > 0 ? std::string(text, static_cast<std::size_t>(got)) : "";
}

} // namespace

PageFilesQuota& PageFilesQuota::shared() {
    // Allocated and never deleted, because the worker and main-thread blocks of removeFolderAside
    // hold a plain `this`.
    static PageFilesQuota* quota = new PageFilesQuota();
    return *quota;
}

std::uint64_t PageFilesQuota::countAt(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return countOf(static_cast<std::uint64_t>(st.st_size));
}

PageFilesQuota::Count PageFilesQuota::countWithin(const std::string& path, std::uint64_t stopPast) {
    Count c;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return c;
    c.count = countOf(static_cast<std::uint64_t>(st.st_size));
    // The entry itself is in the count but not in `entries`, which covers only what lies below it.
    if (S_ISDIR(st.st_mode) && c.count <= stopPast) countFolders(path, false, stopPast, c);
    else if (c.count > stopPast) c.whole = false;
    return c;
}

PageFilesQuota::Count PageFilesQuota::measure(const std::string& documents, std::uint64_t stopPast) {
    Count c;
    struct stat st {};
    // A missing Documents gives a count of 0 with `whole` true, so it is a valid figure and not an
    // unknown one.
    if (documents.empty() || ::lstat(documents.c_str(), &st) != 0) return c;
    countFolders(documents, true, stopPast, c);
    return c;
}

std::vector<std::string> PageFilesQuota::foldersToMake(const std::string& documents, const std::string& path) {
    std::vector<std::string> missing;
    const fs::path base(documents);
    struct stat st {};
    // Climbs from `path` to the first entry that exists, so the result is deepest first: for
    // /d/a/b/c with only /d/a present it is /d/a/b/c, then /d/a/b.
    for (fs::path p(path); p != base && p.has_relative_path() && ::lstat(p.c_str(), &st) != 0; p = p.parent_path())
        missing.push_back(p.string());
    return missing;
}

std::string PageFilesQuota::generationPath(const std::string& documents) {
    // Beside Documents, in the home's Library: no page reaches it, and it counts for nobody.
    return (fs::path(documents).parent_path() / "Library" / "PageFilesQuota.generation").string();
}

void PageFilesQuota::remeasure(const std::string& documents) {
    documents_ = documents;
    // Read before the walk: a removal while it walks is seen at the next refusal.
    generation_ = readGeneration(generationPath(documents));
    measured_ = measure(documents);
    measuredAt_ = std::chrono::steady_clock::now();
    grownSinceMeasured_ = 0;
    ++walks_;
}

// The texts are compared for difference only, not order; a generation file missing both then and
// now reads "" twice and counts as no change.
bool PageFilesQuota::mayHaveShrunk(const std::string& documents) const {
    return readGeneration(generationPath(documents)) != generation_ ||
           std::chrono::steady_clock::now() - measuredAt_ >= std::chrono::duration<double>(refusalRemeasureInterval_);
}

void PageFilesQuota::announceRemoval(const std::string& documents) {
    const std::string path = generationPath(documents);
    // This run's own removal is counted already: its walk need not be made again for it, unless
    // another run's came first.
    const bool missedNone = readGeneration(path) == generation_;
    // Process id, counter and clock together keep the text from repeating an earlier one, so
    // another run sees each announcement as a change.
    const std::string next = std::to_string(::getpid()) + " " + std::to_string(++removals_) + " " +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "\n";
    auto openForWriting = [&] {
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    };
    int fd = openForWriting();
    // ENOENT here can mean that the Library folder is not there yet; it is made and the open tried
    // once more.
    if (fd < 0 && errno == ENOENT) {
        std::error_code ignored;
        fs::create_directories(fs::path(path).parent_path(), ignored);
        fd = openForWriting();
    }
    if (fd < 0) return; // the other runs see it when their walks are old enough
    const bool written = ::write(fd, next.data(), next.size()) == static_cast<ssize_t>(next.size());
    ::close(fd);
    // When another run's text was overwritten or the write fell short, generation_ stays as it
    // was. It then differs from the file, so the next refusal walks again.
    if (written && missedNone && documents == documents_) generation_ = next;
}

std::uint64_t PageFilesQuota::figure(const std::string& documents) {
    if (documents != documents_ || !measured_) remeasure(documents);
    return measured_->count;
}

bool PageFilesQuota::allows(const std::string& documents, std::uint64_t more, std::string* refusal) {
    // A change that adds nothing passes even when the pages are already over the quota.
    if (more == 0) return true;
    bool fresh = false;
    // Growth is tested with the new request included: 4,000,000 bytes since the walk and 200,000
    // more pass 4,194,304, so Documents is walked before answering.
    if (documents != documents_ || !measured_ || grownSinceMeasured_ + more > kRemeasureAfter) {
        remeasure(documents);
        fresh = true;
    }
    const std::uint64_t aside = beingRemoved(documents);
    // Saying yes records nothing; the figure moves only when changed() is told what was really
    // written.
    if (measured_->count + aside + more <= kQuota) return true;
    // After a fresh walk a second one could tell nothing new, so the refusal stands.
    if (!fresh && mayHaveShrunk(documents)) {
        remeasure(documents);
        if (measured_->count + aside + more <= kQuota) return true;
    }
    const std::string reason = "the pages' files in Documents would pass their 100 MB quota (they count " +
                               std::string(measured_->whole ? "" : "at least ") +
                               foundation::withThousands(measured_->count + aside) + " bytes" +
                               (aside ? ", " + foundation::withThousands(aside) + " of them in folders being removed" : "") +
                               ", and this needs " + foundation::withThousands(more) + " more)";
    if (refusal) *refusal = reason;
    return false;
}

void PageFilesQuota::changed(const std::string& documents, std::int64_t count) {
    // Before the early return, so the other runs hear of a removal even when this one keeps no
    // figure for these Documents.
    if (count < 0) announceRemoval(documents);
    if (documents != documents_ || !measured_) return; // measured when next asked
    if (count >= 0) {
        measured_->count += static_cast<std::uint64_t>(count);
        // Removals do not lower this sum: it is all that was added since the walk, and it decides
        // when to walk again.
        grownSinceMeasured_ += static_cast<std::uint64_t>(count);
    } else if (!measured_->whole) {
        // A walk that stopped early counted less than there is: less than that is no figure.
        measured_.reset();
    } else {
        // Capped at what is there, since the unsigned count would wrap: 8,192 less 12,288 gives 0.
        measured_->count -= std::min(measured_->count, static_cast<std::uint64_t>(-count));
    }
}

void PageFilesQuota::forget(const std::string& documents) {
    announceRemoval(documents);
    measured_.reset();
}

bool PageFilesQuota::removeFolderAside(const std::string& documents, const std::string& path, std::uint64_t count) {
    // Moved within the home's file system, never copied: a folder that cannot be renamed there is
    // not taken out.
    const std::string runFolder = foundation::runTemporaryDirectory();
    if (runFolder.empty()) return false;
    // mkdtemp fills in the X's within this string, giving each removal a directory of its own, so
    // several may be under way together.
    std::string aside = runFolder + "/removing-XXXXXX";
    if (!::mkdtemp(aside.data())) return false;
    if (::rename(path.c_str(), (aside + "/folder").c_str()) != 0) {
        ::rmdir(aside.c_str());
        return false;
    }
    // The count moves from the figure to this sum, so the total that allows() tests stays the same
    // and the move alone frees no room.
    beingRemoved_[documents] += count;
    if (documents == documents_ && measured_) {
        // Documents holds it no more; a walk that stopped early counted less than there was.
        if (measured_->whole) measured_->count -= std::min(measured_->count, count);
        else measured_.reset();
    }
    // The worker touches only the disk and its own copies; the map and the figure belong to the
    // main thread, hence the hop back.
    foundation::performInBackground([this, aside, documents, count] {
        std::error_code ignored;
        fs::remove_all(aside, ignored);
        foundation::performOnMainThread([this, documents, count] { folderRemoved(documents, count); }, false);
    });
    return true;
}

void PageFilesQuota::folderRemoved(const std::string& documents, std::uint64_t count) {
    if (auto it = beingRemoved_.find(documents); it != beingRemoved_.end()) {
        it->second -= std::min(it->second, count);
        if (it->second == 0) beingRemoved_.erase(it);
    }
    announceRemoval(documents);
}

std::uint64_t PageFilesQuota::beingRemoved(const std::string& documents) const {
    auto it = beingRemoved_.find(documents);
    return it == beingRemoved_.end() ? 0 : it->second;
}

PageFilesChange::PageFilesChange(std::string documents, std::vector<std::string> paths)
    : documents_(std::move(documents)), paths_(std::move(paths)) {
    // Same order as paths_, which settle() relies on. A missing entry counts 0, and a folder
    // counts without its contents, so entries changed inside it must be listed too.
    for (const auto& path : paths_) before_.push_back(PageFilesQuota::countAt(path));
}

bool PageFilesChange::reserve(std::uint64_t more, std::string* refusal) {
    return PageFilesQuota::shared().allows(documents_, more, refusal);
}

// A new file of 5,000 bytes goes from 0 to 8,192; cutting it to 100 bytes in a later change gives
// -4,096. Call it once per change: before_ is not renewed, so a second call would add the
// difference again.
void PageFilesChange::settle() {
    std::int64_t difference = 0;
    for (std::size_t i = 0; i < paths_.size(); ++i)
        difference += static_cast<std::int64_t>(PageFilesQuota::countAt(paths_[i])) - static_cast<std::int64_t>(before_[i]);
    PageFilesQuota::shared().changed(documents_, difference);
}

} // namespace quillan::bridge
