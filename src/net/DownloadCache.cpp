/*
 * Keeps HTTP responses on disk as pairs of files, a property list of headers and a body, named
 * after a digest of the request's URL and held in a session or a permanent folder under the
 * storage path. Lookups try the session folder before the permanent one, and the currency check
 * weighs the stored headers against the clock and the server's answer. Settings, storing, lookups
 * and removal take accessLock_, which has to be recursive because these methods call one another
 * while holding it. Until a storage path is set, nothing is stored or found.
 */
#include "src/net/DownloadCache.h"
#include "src/net/HTTPRequestInternal.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "src/formats/MD5.h"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace quillan::net {

using foundation::Data;
using foundation::Date;
using foundation::Dictionary;
using foundation::Exception;
using foundation::FileManager;
using foundation::stringWithFormat;
using namespace detail;

namespace fs = std::filesystem;

namespace {

std::string joinPath(const std::string& folder, const std::string& name) {
    return foundation::stringByAppendingPathComponent(folder, name);
}

// Seconds of a "max-age" directive at the start of a Cache-Control value: nullopt when the
// value does not begin with it, 0 when it carries no number.
std::optional<double> leadingMaxAge(const std::string* cacheControl) {
    // For " Max-Age = 3600, public" the text is lowercased, the blanks around the name and the
    // equals sign are skipped, and strtod reads 3600 and stops at the comma. "public, max-age=60"
    // gives nullopt, since the directive does not come first.
    if (!cacheControl) return std::nullopt;
    std::string text = foundation::asciiLowercase(*cacheControl);
    std::size_t i = text.find_first_not_of(" \t");
    if (i == std::string::npos || text.compare(i, 7, "max-age") != 0) return std::nullopt;
    i += 7;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] != '=') return 0.0;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const char* start = text.c_str() + i;
    char* end = nullptr;
    double seconds = std::strtod(start, &end);
    // strtod also accepts words such as "inf" and "nan"; those count as no number. A result of 0
    // makes the entry out of date at once, as its fetch date plus 0 is never later than now.
    if (end == start || !std::isfinite(seconds)) return 0.0;
    return seconds;
}

// Returns 16 hexadecimal digits for temporary file names. The generator is shared by all threads
// and changes with each draw, hence the mutex.
std::string uniqueSuffix() {
    static std::mutex m;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard lock(m);
    return stringWithFormat("%016llX", static_cast<unsigned long long>(rng()));
}

// Makes a folder (and its parents) for the cache; the folder itself only its owner may enter.
void makeCacheFolder(const std::string& path) {
    bool isDirectory = false;
    if (FileManager::defaultManager().fileExistsAtPath(path, &isDirectory)) {
        if (!isDirectory)
            throw Exception(kFileExistsAtCachePathException,
                            stringWithFormat("Cannot create a directory for the cache at '%s', because a file "
                                             "already exists",
                                             path.c_str()));
        // An existing folder is accepted as it is; its permissions are left alone.
        return;
    }
    std::error_code ec;
    fs::create_directories(path, ec);
    if (!ec) fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (!FileManager::defaultManager().isDirectory(path))
        throw Exception(kFailedToCreateCacheDirectoryException,
                        stringWithFormat("Failed to create a directory for the cache at '%s'", path.c_str()));
}

} // namespace

// ---- Dates ----------------------------------------------------------------------------------

struct DownloadCache::RFC1123DateFormatter::Impl {
    std::unique_ptr<icu::SimpleDateFormat> format;
};

// Sets up the fixed English form used in HTTP headers, for example "Sun, 06 Nov 1994 08:49:37
// GMT". The POSIX locale keeps day and month names independent of the user's language. If ICU
// cannot build the format, it is dropped and stringFromDate returns an empty string.
DownloadCache::RFC1123DateFormatter::RFC1123DateFormatter() : impl_(std::make_unique<Impl>()) {
    UErrorCode status = U_ZERO_ERROR;
    impl_->format = std::make_unique<icu::SimpleDateFormat>(
        icu::UnicodeString::fromUTF8("EEE, dd MMM yyyy HH:mm:ss 'GMT'"), icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) {
        impl_->format.reset();
        return;
    }
    // The quoted 'GMT' in the pattern is plain text and converts nothing; without this zone, local
    // time would be printed under a GMT label. The format takes ownership of the zone object.
    impl_->format->adoptTimeZone(icu::TimeZone::createTimeZone("GMT"));
}

DownloadCache::RFC1123DateFormatter::~RFC1123DateFormatter() = default;

std::string DownloadCache::RFC1123DateFormatter::stringFromDate(Date date) const {
    if (!impl_->format) return {};
    icu::UnicodeString text;
    // ICU counts milliseconds since 1970 where the date gives seconds, hence the factor of 1000.
    impl_->format->format(date.unix() * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

// An ICU date format changes internal state while formatting, so each thread gets its own. The
// reference must not be passed to another thread or kept beyond the life of this one.
const DownloadCache::RFC1123DateFormatter& DownloadCache::rfc1123DateFormatter() {
    thread_local RFC1123DateFormatter formatter;
    return formatter;
}

// ---- Creation -------------------------------------------------------------------------------

DownloadCache::DownloadCache() = default;

std::shared_ptr<DownloadCache> DownloadCache::sharedCache() {
    // Filled in only once everything below has succeeded, so after an exception the next call
    // tries again. The pointer is never deleted, which keeps the cache usable while the process
    // exits.
    static std::shared_ptr<DownloadCache>* shared = nullptr;
    if (shared) return *shared;
    std::string root = joinPath(foundation::temporaryDirectory(), kSharedCacheFolderName);
    std::error_code ec;
    fs::create_directories(foundation::temporaryDirectory(), ec);
    // Stored responses may hold private pages: the folder is this user's alone, and one that
    // is a link or belongs to another user is never used. A plain file there is left to
    // setStoragePath to refuse.
    auto refuse = [&root] {
        return Exception(kFailedToCreateCacheDirectoryException,
                         stringWithFormat("Failed to create a directory for the cache at '%s'", root.c_str()));
    };
    // A plain mkdir applies the private mode from the moment the folder exists and reports an
    // entry already there as EEXIST, which the checks below then examine.
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) throw refuse();
    struct stat info {};
    // lstat describes the entry itself; stat would follow a link and describe its target, and the
    // link would go unnoticed.
    if (::lstat(root.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) throw refuse();
    // The chmod narrows a folder that an earlier run left with wider permissions. Failing to do so
    // is treated like a foreign owner.
    if (S_ISDIR(info.st_mode) && (info.st_uid != ::geteuid() || ::chmod(root.c_str(), 0700) != 0)) throw refuse();
    auto cache = std::make_shared<DownloadCache>();
    cache->setStoragePath(root);
    shared = new std::shared_ptr<DownloadCache>(cache);
    return *shared;
}

// ---- Settings -------------------------------------------------------------------------------

std::string DownloadCache::storagePath() const {
    std::lock_guard lock(accessLock_);
    return storagePath_;
}

// Moves the cache to another folder, or turns it off when the path is empty. Session responses do
// not outlive the change: they are cleared in the old place and in the new one, while permanent
// ones stay in both. Throws when a folder cannot be made or a store cannot be cleared.
void DownloadCache::setStoragePath(const std::string& path) {
    std::lock_guard lock(accessLock_);
    // Has to come before the assignment, because the clearing works on whatever storagePath_ holds
    // at that moment.
    clearCachedResponsesForStoragePolicy(kCacheStorageSession);
    storagePath_ = path;
    if (path.empty()) return;
    for (const std::string& folder : {path, joinPath(path, kCacheSessionStoreFolder),
                                      joinPath(path, kCachePermanentStoreFolder)})
        makeCacheFolder(folder);
    // The new folder may hold session responses from an earlier run; they end here.
    clearCachedResponsesForStoragePolicy(kCacheStorageSession);
}

CachePolicy DownloadCache::defaultCachePolicy() const {
    std::lock_guard lock(accessLock_);
    return defaultCachePolicy_;
}

void DownloadCache::setDefaultCachePolicy(int policy) {
    std::lock_guard lock(accessLock_);
    const CachePolicy p = HTTPRequest::cachePolicyFromNumber(policy);
    // A request whose policy is the default one is resolved through this field, so the field must
    // never hold the default itself; revalidation takes its place.
    defaultCachePolicy_ = p == kCachePolicyDefault ? kCachePolicyRevalidate : p;
}

// ---- Keys and paths -------------------------------------------------------------------------

std::string DownloadCache::keyForRequest(const HTTPRequest& request) {
    if (!request.url()) return {};
    return formats::MD5::hash(request.url()->absoluteString());
}

// Builds storage path, store folder, then key and extension: "/c", "s", key "k" and extension "e"
// give "/c/s/k.e". An empty result means there is no place for the entry, and callers must test
// for it before touching the disk. It reads storagePath_ without locking, so the caller holds
// accessLock_.
std::string DownloadCache::pathInStore(const char* folder, const HTTPRequest& request, const char* extension) const {
    std::string key = keyForRequest(request);
    if (storagePath_.empty() || key.empty()) return {};
    return joinPath(joinPath(storagePath_, folder), key + "." + extension);
}

// ---- Storing --------------------------------------------------------------------------------

bool DownloadCache::serverAllowsResponseCachingForRequest(const HTTPRequest& request) {
    if (!request.responseHeaders()) return true;
    const Dictionary& headers = *request.responseHeaders();
    std::string cacheControl = foundation::asciiLowercase(foundation::trimWhitespace(
        headerValue(headers, "Cache-Control") ? *headerValue(headers, "Cache-Control") : std::string()));
    std::string pragma = foundation::asciiLowercase(foundation::trimWhitespace(
        headerValue(headers, "Pragma") ? *headerValue(headers, "Pragma") : std::string()));
    return cacheControl != "no-cache" && cacheControl != "no-store" && pragma != "no-cache";
}

// Writes one entry, replacing what the chosen store had for the URL. Requests that failed, have no
// headers or ended with a status other than 200 are passed over silently, as are those the server
// or the ignore policy keeps out. A nonzero maxAge replaces the server's own lifetime for the
// entry.
void DownloadCache::storeResponseForRequest(const HTTPRequest& request, double maxAge) {
    std::lock_guard lock(accessLock_);
    if (request.error() || !request.responseHeaders() || request.responseStatusCode() != 200) return;
    if (shouldRespectCacheControlHeaders() && !serverAllowsResponseCachingForRequest(request)) return;
    const CachePolicy policy =
        request.cachePolicy() == kCachePolicyDefault ? defaultCachePolicy_ : request.cachePolicy();
    if (policy == kCachePolicyIgnore) return;
    const char* folder =
        request.cacheStoragePolicy() != kCacheStorageSession ? kCachePermanentStoreFolder : kCacheSessionStoreFolder;
    std::string headersPath = pathInStore(folder, request, kCachedHeadersExtension);
    std::string dataPath = pathInStore(folder, request, kCachedDataExtension);
    if (headersPath.empty()) return;

    Dictionary headers = *request.responseHeaders();
    // The stored body is the inflated one.
    if (request.isResponseCompressed()) removeHeader(headers, "Content-Encoding");
    // Both lifetime headers must go, because the currency check looks at each of them: an old
    // Expires left here could end the entry before the new max-age does. The cast drops fractions,
    // so 90.7 is stored as "max-age=90". With 0 the server's headers stay as they came.
    if (maxAge != 0) {
        removeHeader(headers, "Expires");
        removeHeader(headers, "Cache-Control");
        headers.set("Cache-Control", stringWithFormat("max-age=%i", static_cast<int>(maxAge)));
    }
    // A max-age counts from this date; without it the currency check treats such an entry as out
    // of date.
    headers.set(kCacheFetchDateHeader, rfc1123DateFormatter().stringFromDate(Date::now()));

    // The headers file is what makes an entry visible, so it goes first and comes back last:
    // a reader never pairs new headers with an old or half-written body. Write failures leave
    // an incomplete entry, which the lookups treat as missing.
    std::error_code ec;
    fs::remove(headersPath, ec);
    FileManager& files = FileManager::defaultManager();
    bool bodyWritten = false;
    auto body = request.responseData();
    // A response that went straight to a file has no raw data in memory, so its body is copied
    // from the download destination. Otherwise the body in memory is written.
    if (request.rawResponseData().empty() && !request.downloadDestinationPath().empty()) {
        bodyWritten = copyFileReplacing(request.downloadDestinationPath(), dataPath);
    } else if (body) {
        bodyWritten = files.writeAtomically(dataPath, *body);
    }
    if (!bodyWritten) {
        // The old headers are already gone, so an old body left here would be an orphan that the
        // path lookup could still return.
        fs::remove(dataPath, ec);
        QLOG(this, "Could not store the body of %s", request.url()->absoluteString().c_str());
        return;
    }
    if (!foundation::PropertyList::writeFile(foundation::Value(std::move(headers)), headersPath))
        QLOG(this, "Could not store the headers of %s", request.url()->absoluteString().c_str());
}

// ---- Lookups --------------------------------------------------------------------------------

std::optional<Dictionary> DownloadCache::cachedHeadersForRequest(const HTTPRequest& request) {
    std::lock_guard lock(accessLock_);
    for (const char* folder : {kCacheSessionStoreFolder, kCachePermanentStoreFolder}) {
        std::string path = pathInStore(folder, request, kCachedHeadersExtension);
        if (path.empty() || !FileManager::defaultManager().fileExistsAtPath(path)) continue;
        // A damaged headers file counts as no entry.
        auto value = foundation::PropertyList::readFile(path);
        if (value && value->dictionary()) return *value->dictionary();
    }
    return std::nullopt;
}

// Checks only that a body file exists, not its headers or age; isCachedDataCurrentForRequest is
// the one that decides whether it may be used.
std::optional<std::string> DownloadCache::pathToCachedResponseDataForRequest(const HTTPRequest& request) {
    std::lock_guard lock(accessLock_);
    for (const char* folder : {kCacheSessionStoreFolder, kCachePermanentStoreFolder}) {
        std::string path = pathInStore(folder, request, kCachedDataExtension);
        if (!path.empty() && FileManager::defaultManager().fileExistsAtPath(path)) return path;
    }
    return std::nullopt;
}

// Finding the path and reading the file happen under one hold of the lock, so no store or removal
// through this cache can come between them.
std::optional<Data> DownloadCache::cachedResponseDataForRequest(const HTTPRequest& request) {
    std::lock_guard lock(accessLock_);
    auto path = pathToCachedResponseDataForRequest(request);
    if (!path) return std::nullopt;
    return FileManager::defaultManager().contentsAtPath(*path);
}

// Says whether the stored copy may answer the request. It needs both headers and body on disk,
// then applies up to two tests: age by the stored headers, and, once the server has answered, a
// comparison with the fresh headers. Before there is an answer, age alone decides.
bool DownloadCache::isCachedDataCurrentForRequest(const HTTPRequest& request) {
    std::lock_guard lock(accessLock_);
    if (storagePath_.empty()) return false;
    auto stored = cachedHeadersForRequest(request);
    if (!stored || !pathToCachedResponseDataForRequest(request)) return false;
    const auto& answer = request.responseHeaders();
    // A 304 is the server's own word that the stored copy is current, whatever its age.
    bool notModified = answer && request.responseStatusCode() == 304;
    if (shouldRespectCacheControlHeaders() && !notModified) {
        Date now = Date::now();
        // An Expires date that cannot be read is ignored, whereas a max-age without a readable
        // fetch date makes the copy out of date. Either header alone is enough to reject it.
        if (const std::string* expires = headerValue(*stored, "Expires"))
            if (auto date = HTTPRequest::dateFromRFC1123String(*expires); date && *date <= now) return false;
        if (auto maxAge = leadingMaxAge(headerValue(*stored, "Cache-Control"))) {
            const std::string* fetched = headerValue(*stored, kCacheFetchDateHeader);
            auto fetchDate = fetched ? HTTPRequest::dateFromRFC1123String(*fetched) : std::nullopt;
            // With "max-age=60" and a fetch at 12:00:00, the copy is current at 12:00:59 and out
            // of date from 12:01:00 on, as the comparison includes equality.
            if (!fetchDate || fetchDate->addingSeconds(*maxAge) <= now) return false;
        }
    }
    if (answer && !notModified) {
        for (const char* name : {"Etag", "Last-Modified"}) {
            const std::string* fresh = headerValue(*answer, name);
            const std::string* kept = headerValue(*stored, name);
            // Both headers have to be present on both sides and match exactly; one that is missing
            // counts as a change.
            if (!fresh || !kept || *fresh != *kept) return false;
        }
    }
    return true;
}

// ---- Removing -------------------------------------------------------------------------------

void DownloadCache::removeCachedDataForRequest(const HTTPRequest& request) {
    std::lock_guard lock(accessLock_);
    // Every file of the entry goes, in both stores, so no stale half of it can answer later.
    for (const char* folder : {kCacheSessionStoreFolder, kCachePermanentStoreFolder})
        for (const char* extension : {kCachedDataExtension, kCachedHeadersExtension}) {
            std::string path = pathInStore(folder, request, extension);
            std::error_code ec;
            // The error code overload keeps a file that is missing or cannot be removed from
            // throwing, so the loop goes on to the others.
            if (!path.empty()) fs::remove(path, ec);
        }
}

// Empties one store: the permanent one for its own policy, the session store for any other number.
// With no storage path or no such folder there is nothing to do. It throws at the first file it
// cannot remove, leaving the rest in place.
void DownloadCache::clearCachedResponsesForStoragePolicy(int storagePolicy) {
    std::lock_guard lock(accessLock_);
    if (storagePath_.empty()) return;
    std::string folder = joinPath(
        storagePath_, storagePolicy == kCacheStoragePermanent ? kCachePermanentStoreFolder : kCacheSessionStoreFolder);
    FileManager& files = FileManager::defaultManager();
    if (!files.isDirectory(folder)) return;
    auto names = files.contentsOfDirectoryAtPath(folder);
    if (!names)
        throw Exception(kFailedToTraverseCacheDirectoryException,
                        stringWithFormat("Listing cache directory failed at path '%s'", folder.c_str()));
    for (const auto& name : *names) {
        std::string extension = foundation::pathExtension(name);
        // Only files with the cache's two extensions are deleted; anything else in the folder
        // stays.
        if (extension != kCachedDataExtension && extension != kCachedHeadersExtension) continue;
        if (!files.removeItemAtPath(joinPath(folder, name)))
            throw Exception(kFailedToRemoveCacheFileException,
                            stringWithFormat("Failed to remove cached data at path '%s'", folder.c_str()));
    }
}

// ---- Files ----------------------------------------------------------------------------------

bool detail::copyFileReplacing(const std::string& from, const std::string& to) {
    // The temporary file shares the target's folder because a rename cannot cross file systems.
    // The random suffix keeps simultaneous copies to one target apart.
    std::string temporary = joinPath(foundation::stringByDeletingLastPathComponent(to),
                                     "." + foundation::lastPathComponent(to) + "." + uniqueSuffix());
    std::error_code ec;
    if (!fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec) || ec) {
        fs::remove(temporary, ec);
        return false;
    }
    fs::rename(temporary, to, ec);
    if (ec) {
        // A separate code is used so that the cleanup does not overwrite the rename's own error.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return false;
    }
    return true;
}

} // namespace quillan::net
