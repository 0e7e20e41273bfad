#include "src/bridge/FileCommand.h"
#include "src/bridge/PageFilesQuota.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "src/formats/AppDocuments.h"
#include "src/formats/JavaScript.h"

#include <climits>
#include <fcntl.h>
#include <unicode/utf8.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace quillan::bridge {

namespace fs = std::filesystem;

namespace {

// The first piece of `path` below `folder` ("" for the folder itself or a path outside it).
std::string entryOfDocuments(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_relative(folder);
    if (relative.empty() || *relative.begin() == "." || *relative.begin() == "..") return {};
    return relative.begin()->string();
}

// The app's own entry of Documents that `entry` (a name in `folder`) is: by its name, compared as
// file systems compare names, or, when it exists, as the same file or folder as one of the app's
// (another spelling a file system takes for the same name, a second link to the same file).
std::optional<std::string> appEntryNamed(const fs::path& folder, const std::string& entry) {
    if (entry.empty()) return std::nullopt;
    if (formats::isAppDocumentsEntry(entry)) return entry;
    struct stat wanted {};
    if (::lstat((folder / entry).c_str(), &wanted) != 0) return std::nullopt;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        struct stat own {};
        if (formats::isAppDocumentsEntry(name) && ::lstat(it->path().c_str(), &own) == 0 && own.st_dev == wanted.st_dev &&
            own.st_ino == wanted.st_ino)
            return name;
    }
    return std::nullopt;
}

// Whether the name has more pieces than a page's name may: ".", and the empty piece of a repeated
// or final '/', are no pieces.
bool hasTooManyPieces(std::string_view name) {
    std::size_t pieces = 0;
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        const std::string_view piece = name.substr(start, slash - start);
        if (!piece.empty() && piece != "." && ++pieces > File::kMaximumNamePieces) return true;
        start = slash + 1;
    }
    return false;
}

} // namespace

File::File(std::shared_ptr<ui::WebView> webView, std::weak_ptr<WebBridgeDelegate> gapDelegate,
           std::optional<foundation::Dictionary> settings)
    : WebBridgeCommand(std::move(webView), std::move(gapDelegate), std::move(settings)),
      appDocsPath_(foundation::documentsDirectory()), appTempPath_(foundation::temporaryDirectory()) {
    QLOG(this, "Docs Path:%s", appDocsPath_.c_str());
}

// ---- Names inside Documents ------------------------------------------------------------------

std::optional<std::string> File::resolveInside(const std::string& folder, std::string_view name) {
    if (folder.empty() || name.find('\0') != std::string_view::npos || (!name.empty() && name.front() == '/') ||
        hasTooManyPieces(name))
        return std::nullopt;
    const fs::path base(folder);
    std::error_code ec;
    // The pieces joined onto the folder one by one, so that neither ".." nor a link can lead out:
    // a link whose target does not exist yet (which a write would create) leads out, whatever it
    // names; anything else is looked at where it leads.
    //
    // Below a folder the walk knows to be inside (where the path so far leads, a folder reached
    // through plain folders and not through a link), a piece that is a plain folder or file there
    // is inside too: only that piece is looked at, not the whole path again.
    auto walkInside = [&](const fs::path& pieces) -> std::optional<fs::path> {
        fs::path p = base;
        std::optional<fs::path> knownFolder;
        for (const auto& piece : pieces) {
            if (piece.empty() || piece == ".") continue;
            p /= piece;
            struct stat entry {};
            if (knownFolder && piece != ".." && p.native().size() < PATH_MAX &&
                ::lstat((*knownFolder / piece).c_str(), &entry) == 0 && !S_ISLNK(entry.st_mode)) {
                if (S_ISDIR(entry.st_mode)) *knownFolder /= piece;
                else knownFolder.reset();
                continue;
            }
            if ((fs::is_symlink(fs::symlink_status(p, ec)) && !fs::exists(p, ec)) ||
                !foundation::pathIsInside(p.string(), folder))
                return std::nullopt;
            knownFolder.reset();
            if (fs::is_directory(p, ec)) {
                fs::path where = fs::canonical(p, ec);
                if (!ec) knownFolder = std::move(where);
            }
        }
        return p;
    };
    const std::optional<fs::path> walked = walkInside(fs::path(name));
    if (!walked) return std::nullopt;
    const fs::path& path = *walked;
    if (path == base) return path.string();
    // The name as the system will take it: "." and ".." (and links) on the way resolved, the
    // folder spelt as given, and a last piece that is a link left a link (it is what is meant).
    const fs::path canonicalBase = fs::weakly_canonical(base, ec);
    if (ec) return std::nullopt;
    auto rebased = [&](const fs::path& p) -> std::optional<fs::path> {
        const fs::path resolved = fs::weakly_canonical(p, ec);
        if (ec) return std::nullopt;
        const fs::path relative = resolved.lexically_relative(canonicalBase);
        if (relative.empty() || *relative.begin() == "..") return std::nullopt;
        return relative == "." ? base : base / relative;
    };
    const fs::path last = path.filename();
    std::optional<fs::path> resolved;
    if (last == "..") {
        resolved = rebased(path);
    } else if (auto parent = rebased(path.parent_path())) {
        resolved = *parent / last;
    }
    if (!resolved) return std::nullopt;
    // Resolving changed the path the system will follow: what comes back is walked again, as it
    // stands. Past a piece the system cannot look into (missing, a file, a folder it may not
    // read) the walk above read the name only as text: "missing/../link/x" was never looked at
    // through the link, yet comes back as "link/x".
    if (!walkInside(resolved->lexically_relative(base))) return std::nullopt;
    return resolved->string();
}

std::optional<std::string> File::resolveForPage(const std::string& folder, std::string_view name, std::string* refusal) {
    if (hasTooManyPieces(name)) {
        if (refusal)
            *refusal = "the name has more than " + std::to_string(kMaximumNamePieces) +
                       " pieces (folders, \"..\", the file): more than a page's name may have";
        return std::nullopt;
    }
    auto path = resolveInside(folder, name);
    if (!path) return std::nullopt;
    // The path as the system will take it, and where a link at its end leads (a link that leads
    // nowhere the system can tell opens nothing).
    std::error_code folderError, targetError;
    const fs::path canonicalFolder = fs::weakly_canonical(folder, folderError);
    const fs::path target = fs::weakly_canonical(*path, targetError);
    std::optional<std::string> own = appEntryNamed(folder, entryOfDocuments(*path, folder));
    if (!own && !folderError && !targetError)
        own = appEntryNamed(canonicalFolder, entryOfDocuments(target, canonicalFolder));
    if (!own) return path;
    if (refusal) *refusal = "Documents/" + *own + " is kept by the app for itself: a page may not read, write or delete it";
    return std::nullopt;
}

bool File::fileExists(std::string_view name, std::string* refusal) const {
    auto path = resolveForPage(appDocsPath_, name, refusal);
    return path && foundation::FileManager::defaultManager().fileExistsAtPath(*path);
}

bool File::directoryExists(std::string_view name, std::string* refusal) const {
    auto path = resolveForPage(appDocsPath_, name, refusal);
    return path && foundation::FileManager::defaultManager().contentsOfDirectoryAtPath(*path).has_value();
}

long long File::writeToFile(std::string_view name, std::string_view text, bool append, std::string* refusal) const {
    auto path = resolveForPage(appDocsPath_, name, refusal);
    if (!path) return -1;
    // A write the pages' quota has no room for writes nothing: the file is neither cut nor grown.
    PageFilesChange change(appDocsPath_, {*path});
    struct stat held {};
    const bool appendsToFile = append && ::lstat(path->c_str(), &held) == 0 && S_ISREG(held.st_mode);
    const std::uint64_t after =
        PageFilesQuota::countOf((appendsToFile ? static_cast<std::uint64_t>(held.st_size) : 0) + text.size());
    if (after > change.before().front() && !change.reserve(after - change.before().front(), refusal)) return -1;
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0600);
    if (fd < 0) return -1;
    // One write, as the page asked for one: a short write is reported, not retried.
    ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
    change.settle();
    return written;
}

std::string File::decodeRead(std::string_view bytes, bool cutAtLimit) {
    std::string text;
    text.reserve(bytes.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c >= 0) {
            text.append(bytes.substr(start, i - start));
        } else if (i == length && cutAtLimit) {
            break; // the letter continues past what was read
        } else {
            text += "\xEF\xBF\xBD";
            i = start + 1; // one replacement per bad byte
        }
    }
    return text;
}

// ---- Page calls ------------------------------------------------------------------------------

void File::answer(const char* format, bool ok) { writeJavascript(foundation::stringWithFormat(format, ok ? "1" : "0")); }

void File::answerSuccess(bool ok, const std::string& refusal) {
    if (refusal.empty()) return answer("navigator.fileMgr.successCallback(%s);", ok);
    QLOG(this, "Refused: %s", refusal.c_str());
    writeJavascript("navigator.fileMgr.successCallback(0,\"" + formats::escapeJavaScriptString(refusal) + "\");");
}

void File::getFileBasePaths(const Arguments&, const Options&) {
    writeJavascript("navigator.fileMgr._setPaths('" + formats::escapeJavaScriptString(appDocsPath_) + "','" +
                    formats::escapeJavaScriptString(appTempPath_) + "');");
}

void File::readFile(const Arguments& arguments, const Options&) {
    if (arguments.empty()) return;
    const std::string& name = arguments.front();
    const std::string quotedName = formats::escapeJavaScriptString(name);
    writeJavascript("navigator.fileMgr.reader_onloadstart(\"" + quotedName + "\");");
    std::string bytes, refusal;
    if (auto path = resolveForPage(appDocsPath_, name, &refusal)) {
        // Non-blocking: a pipe planted in Documents must not hang the page.
        int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            bytes.resize(kReadLimit);
            // One read, as the platform's stream would do; a regular file gives all it has up to
            // the limit.
            ssize_t got = ::read(fd, bytes.data(), bytes.size());
            bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            ::close(fd);
        }
    } else {
        QLOG(this, "Refused to read %s: %s", name.c_str(), refusal.empty() ? "not inside Documents" : refusal.c_str());
    }
    const std::string content =
        foundation::addingPercentEncoding(decodeRead(bytes, bytes.size() == kReadLimit), foundation::CharacterSet::urlLegal());
    writeJavascript("navigator.fileMgr.reader_onload(\"" + quotedName + "\",\"" + formats::escapeJavaScriptString(content) +
                    (refusal.empty() ? "" : "\",\"" + formats::escapeJavaScriptString(refusal)) + "\");");
}

void File::write(const Arguments& arguments, const Options&) {
    if (arguments.size() < 2) return;
    const std::string& name = arguments[0];
    const std::string& text = arguments[1];
    const bool append = arguments.size() > 2 && arguments[2] == "true";
    std::string refusal;
    const long long written = writeToFile(name, text, append, &refusal);
    const char* callback = written == static_cast<long long>(text.size()) ? "navigator.fileMgr.writer_oncomplete"
                                                                          : "navigator.fileMgr.writer_onerror";
    if (!refusal.empty()) QLOG(this, "Refused to write %s: %s", name.c_str(), refusal.c_str());
    writeJavascript(std::string(callback) + "(\"" + formats::escapeJavaScriptString(name) + "\"," + std::to_string(written) +
                    (refusal.empty() ? "" : ",\"" + formats::escapeJavaScriptString(refusal) + "\"") + ");");
}

void File::testFileExists(const Arguments& arguments, const Options&) {
    if (arguments.empty()) return;
    std::string refusal;
    const bool exists = fileExists(arguments.front(), &refusal);
    answerSuccess(exists, refusal);
}

void File::testDirectoryExists(const Arguments& arguments, const Options&) {
    if (arguments.empty()) return;
    std::string refusal;
    const bool exists = directoryExists(arguments.front(), &refusal);
    answerSuccess(exists, refusal);
}

void File::createDirectory(const Arguments& arguments, const Options&) {
    if (arguments.empty()) return;
    std::string refusal;
    bool ok = false;
    if (auto path = resolveForPage(appDocsPath_, arguments.front(), &refusal)) {
        // Each folder made counts against the pages' quota.
        PageFilesChange change(appDocsPath_, PageFilesQuota::foldersToMake(appDocsPath_, *path));
        if (change.reserve(change.before().size() * PageFilesQuota::kBlock, &refusal)) {
            ok = foundation::FileManager::defaultManager().createDirectoryAtPath(*path, true);
            change.settle();
        }
    }
    answerSuccess(ok, refusal);
}

bool File::isDocumentsItself(const std::string& path) const {
    // Compared where the names lead, not as written: "x/..", "./", a link to "." all name it.
    std::error_code ec;
    const fs::path documents = fs::weakly_canonical(appDocsPath_, ec);
    if (ec) return true;
    const fs::path target = fs::weakly_canonical(path, ec);
    if (ec || target == documents) return true;
    return fs::equivalent(path, appDocsPath_, ec) && !ec;
}

void File::deleteDirectory(const Arguments& arguments, const Options&) {
    if (arguments.empty()) return;
    std::string refusal;
    auto path = resolveForPage(appDocsPath_, arguments.front(), &refusal);
    // Documents itself is not the page's to delete, by any spelling.
    bool ok = false;
    if (path && !isDocumentsItself(*path)) {
        const PageFilesQuota::Count counted = PageFilesQuota::countWithin(*path);
        struct stat held {};
        // A folder of many entries leaves Documents at once and is removed off the main thread.
        if (counted.whole && counted.entries > PageFilesQuota::kRemovedAtOnce && ::lstat(path->c_str(), &held) == 0 &&
            S_ISDIR(held.st_mode) && PageFilesQuota::shared().removeFolderAside(appDocsPath_, *path, counted.count)) {
            ok = true;
        } else {
            ok = foundation::FileManager::defaultManager().removeItemAtPath(*path);
            // What went no longer counts; when that cannot be told, the pages' files are counted again.
            if (ok && counted.whole) PageFilesQuota::shared().changed(appDocsPath_, -static_cast<std::int64_t>(counted.count));
            else if (counted.count > 0) PageFilesQuota::shared().forget(appDocsPath_);
        }
    }
    answerSuccess(ok, refusal);
}

void File::deleteFile(const Arguments& arguments, const Options& options) { deleteDirectory(arguments, options); }

void File::getFreeDiskSpace(const Arguments&, const Options&) {
    std::string free = std::to_string(foundation::fileSystemFreeSize(appDocsPath_).value_or(0));
    QLOG(this, "Free space is %s", free.c_str());
    writeJavascript("navigator.file._setFreeDiskSpace(" + free + "); navigator.file.successCallback(" + free + ");");
}

} // namespace quillan::bridge
