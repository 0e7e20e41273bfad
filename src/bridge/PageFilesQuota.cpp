#include "src/bridge/PageFilesQuota.h"

#include "src/formats/AppDocuments.h"

#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

namespace quillan::bridge {

namespace fs = std::filesystem;

namespace {

// Counts what `root` holds (not `root` itself), folder by folder: each folder is read whole and
// closed before the next is opened, so that a deep tree holds no more than one open folder at a
// time. In Documents (`skipAppPlaces`) the app's places are passed over.
void countFolders(const std::string& root, bool skipAppPlaces, std::uint64_t stopPast, PageFilesQuota::Count& c) {
    std::vector<std::string> folders{root};
    while (!folders.empty()) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        const bool top = skipAppPlaces && folder == root;
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) {
            c.whole = false;
            continue;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || (top && formats::isAppDocumentsEntry(name))) continue;
            struct stat st {};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue; // gone meanwhile
            c.count += PageFilesQuota::countOf(static_cast<std::uint64_t>(st.st_size));
            if (S_ISDIR(st.st_mode)) folders.push_back(folder + "/" + name);
            if (c.count > stopPast) {
                c.whole = false;
                ::closedir(dir);
                return;
            }
        }
        ::closedir(dir);
    }
}

std::string withThousands(std::uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

} // namespace

PageFilesQuota& PageFilesQuota::shared() {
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
    if (S_ISDIR(st.st_mode) && c.count <= stopPast) countFolders(path, false, stopPast, c);
    else if (c.count > stopPast) c.whole = false;
    return c;
}

PageFilesQuota::Count PageFilesQuota::measure(const std::string& documents, std::uint64_t stopPast) {
    Count c;
    struct stat st {};
    if (documents.empty() || ::lstat(documents.c_str(), &st) != 0) return c;
    countFolders(documents, true, stopPast, c);
    return c;
}

std::vector<std::string> PageFilesQuota::foldersToMake(const std::string& documents, const std::string& path) {
    std::vector<std::string> missing;
    const fs::path base(documents);
    struct stat st {};
    for (fs::path p(path); p != base && p.has_relative_path() && ::lstat(p.c_str(), &st) != 0; p = p.parent_path())
        missing.push_back(p.string());
    return missing;
}

void PageFilesQuota::remeasure(const std::string& documents) {
    documents_ = documents;
    measured_ = measure(documents);
    grownSinceMeasured_ = 0;
}

std::uint64_t PageFilesQuota::figure(const std::string& documents) {
    if (documents != documents_ || !measured_) remeasure(documents);
    return measured_->count;
}

bool PageFilesQuota::allows(const std::string& documents, std::uint64_t more, std::string* refusal) {
    if (more == 0) return true;
    bool fresh = false;
    if (documents != documents_ || !measured_ || grownSinceMeasured_ + more > kRemeasureAfter) {
        remeasure(documents);
        fresh = true;
    }
    if (measured_->count + more <= kQuota) return true;
    if (!fresh) {
        remeasure(documents);
        if (measured_->count + more <= kQuota) return true;
    }
    const std::string reason = "the pages' files in Documents would pass their 100 MB quota (they count " +
                               std::string(measured_->whole ? "" : "at least ") + withThousands(measured_->count) +
                               " bytes, and this needs " + withThousands(more) + " more)";
    if (refusal) *refusal = reason;
    return false;
}

void PageFilesQuota::changed(const std::string& documents, std::int64_t count) {
    if (documents != documents_ || !measured_) return; // measured when next asked
    if (count >= 0) {
        measured_->count += static_cast<std::uint64_t>(count);
        grownSinceMeasured_ += static_cast<std::uint64_t>(count);
    } else if (!measured_->whole) {
        // A walk that stopped early counted less than there is: less than that is no figure.
        forget();
    } else {
        measured_->count -= std::min(measured_->count, static_cast<std::uint64_t>(-count));
    }
}

PageFilesChange::PageFilesChange(std::string documents, std::vector<std::string> paths)
    : documents_(std::move(documents)), paths_(std::move(paths)) {
    for (const auto& path : paths_) before_.push_back(PageFilesQuota::countAt(path));
}

bool PageFilesChange::reserve(std::uint64_t more, std::string* refusal) {
    return PageFilesQuota::shared().allows(documents_, more, refusal);
}

void PageFilesChange::settle() {
    std::int64_t difference = 0;
    for (std::size_t i = 0; i < paths_.size(); ++i)
        difference += static_cast<std::int64_t>(PageFilesQuota::countAt(paths_[i])) - static_cast<std::int64_t>(before_[i]);
    PageFilesQuota::shared().changed(documents_, difference);
}

} // namespace quillan::bridge
