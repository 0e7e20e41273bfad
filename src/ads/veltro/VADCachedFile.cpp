/*
 * Keeps the content of one URL in a file under Caches and asks the server whether it has changed.
 * validate() leads to beginFetch(), which sends the file's modification time; a 304 leaves the
 * file alone, while a 200 gathers the body in received_ until connectionDidFinishLoading() writes
 * it and stamps it with the server's time for the next request. The state all this turns on is
 * connection_: non-null means a download is under way, and callbacks of another connection change
 * nothing. It is cleared before the delegate hears of the end, so isDownloading() is already false
 * in those calls.
 */
#include "src/ads/veltro/VADCachedFile.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/URL.h"
#include "platform/security/Digest.h"
#include "src/ads/veltro/VADSettings.h"

#include <ctime>

namespace quillan::veltro {

using foundation::FileManager;

namespace {

std::string& sharedUserAgent() {
    static std::string agent;
    return agent;
}

// A host name fit to be a folder name: letters, digits, "-", "." and ":" (a port), no "..".
bool isUsableHost(const std::string& host) {
    // The host becomes a folder under Caches, so a name such as ".." must not lead out of it.
    if (host.empty() || host.size() > 255 || host.find("..") != std::string::npos || host[0] == '.') return false;
    // isalnum() is undefined for negative values, which a plain char can give for bytes above 127,
    // hence the cast.
    for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
    return true;
}

} // namespace

std::shared_ptr<VADCachedFile> VADCachedFile::initWithDelegate(std::weak_ptr<VADCachedFileDelegate> delegate,
                                                               const std::string& url) {
    // Shared ownership is required: beginFetch() uses weak_from_this() and the callbacks
    // shared_from_this().
    return std::make_shared<VADCachedFile>(std::move(delegate), url);
}

VADCachedFile::VADCachedFile(std::weak_ptr<VADCachedFileDelegate> delegate, std::string url)
    : delegate_(std::move(delegate)), sourceURL_(std::move(url)) {
    std::string folder = foundation::cachesDirectory();
    const auto parsed = foundation::URL::parse(sourceURL_);
    if (parsed) {
        const std::string host = parsed->host();
        if (isUsableHost(host)) folder = foundation::stringByAppendingPathComponent(folder, host);
    }
    // The path depends on the URL alone, so a later run finds the same file, and the hash is 64
    // characters long whatever the URL contains.
    filePath_ = foundation::stringByAppendingPathComponent(
        folder, security::lowercaseHex(security::sha256(sourceURL_)));
}

VADCachedFile::~VADCachedFile() {
    if (connection_) connection_->cancel();
}

void VADCachedFile::updateUserAgent(const std::string& agent) {
    // An empty agent does not use up the first call, since emptiness is what marks the value as
    // not yet set.
    if (sharedUserAgent().empty()) sharedUserAgent() = agent;
}
std::string VADCachedFile::userAgent() { return sharedUserAgent(); }
void VADCachedFile::resetUserAgentForTesting() { sharedUserAgent().clear(); }

// Takes the names from its own tables, so the locale has no say. For 0 it gives "Thu, 01 Jan 1970
// 00:00:00": tm_year is 70, plus 1900, and tm_mon is 0 for Jan.
std::string VADCachedFile::httpDateText(double unixSeconds) {
    const std::time_t time = static_cast<std::time_t>(unixSeconds);
    std::tm parts{};
    gmtime_r(&time, &parts);
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d", days[parts.tm_wday], parts.tm_mday,
                  months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// Trailing spaces go first, or the " GMT" test would miss. "Thu, 01 Jan 1970 00:00:10 GMT " gives
// 10; anything but spaces left after the seconds, such as " +0100", gives nothing.
std::optional<double> VADCachedFile::parseHTTPDate(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text.ends_with(" GMT")) text.resize(text.size() - 4);
    std::tm parts{};
    // strptime's names are the C locale's, as the en_US_POSIX formatter's are.
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &parts);
    if (!end) return std::nullopt;
    while (*end == ' ') ++end;
    if (*end != '\0') return std::nullopt;
    // timegm() reads the parts as UTC; mktime() would shift them by the device's time zone.
    return static_cast<double>(timegm(&parts));
}

bool VADCachedFile::hasContent() const { return FileManager::defaultManager().fileExistsAtPath(filePath_); }

std::optional<std::string> VADCachedFile::content() const {
    const auto data = FileManager::defaultManager().contentsAtPath(filePath_);
    if (!data) return std::nullopt;
    return std::string(data->begin(), data->end());
}

std::optional<std::string> VADCachedFile::fileModificationDate() const {
    const auto date = FileManager::defaultManager().modificationDateOfItemAtPath(filePath_);
    if (!date) return std::nullopt;
    return httpDateText(date->unix());
}

void VADCachedFile::validate() {
    if (!connection_) beginFetch();
}

void VADCachedFile::cancel() {
    if (connection_) connection_->cancel();
    // From here on, late callbacks of the old connection fail their comparison with connection_.
    // The delegate is not told of a cancel.
    connection_.reset();
    received_.clear();
}

void VADCachedFile::invalidate() {
    // Cancelled first, so that a download under way cannot write the file again after it is
    // deleted.
    cancel();
    FileManager::defaultManager().removeItemAtPath(filePath_);
}

void VADCachedFile::beginFetch() {
    auto request = network::URLRequest::withString(sourceURL_);
    if (request) {
        // The file is this class's own cache, so the answer must come from the server and not from
        // the loading system's store.
        request->setCachePolicy(network::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
        request->setHTTPShouldHandleCookies(true);
        if (!userAgent().empty()) request->setValueForHTTPHeaderField(userAgent(), "User-Agent");
        // Sent only when the file exists: a 304 is of use only if there is content to keep.
        if (auto modified = fileModificationDate()) request->setValueForHTTPHeaderField(*modified, "If-Modified-Since");
        received_.clear();
        lastModified_.clear();
        connection_ = network::URLConnection::connectionWithRequest(*request, weak_from_this(), false);
        if (connection_) {
            connection_->setMaximumResponseLength(kVADMaximumDownloadLength);
            connection_->setTotalTimeoutInterval(kVADDownloadDeadline);
            connection_->setLoadingCountInterval(network::URLConnection::kBriefLoadingCountInterval);
            connection_->setLoadGroup(loads_);
            connection_->start();
        }
    }
    // Reached when the URL made no request or the request no connection. The delegate then hears
    // of it before validate() returns.
    if (!connection_) {
        if (auto delegate = delegate_.lock()) delegate->cachedFileDownloadDidFail(*this, std::nullopt);
    }
}

std::optional<network::URLRequest> VADCachedFile::willSendRequest(
    const std::shared_ptr<network::URLConnection>& connection, const network::URLRequest& request,
    const network::URLResponse& redirectResponse) {
    // A status of 0 means no redirect response came with the request, so the delegate is not
    // asked.
    if (connection != connection_ || redirectResponse.statusCode() == 0) return request;
    // Keeps this object alive while the delegate runs, as it may drop the last reference; the
    // other callbacks do the same.
    auto self = shared_from_this();
    std::optional<foundation::Error> refusal;
    if (auto delegate = delegate_.lock()) refusal = delegate->cachedFileShouldRedirectToURL(*this, request.url().description());
    if (!refusal) return request;
    cancel();
    if (auto delegate = delegate_.lock()) delegate->cachedFileDownloadDidFail(*this, refusal);
    return std::nullopt;
}

void VADCachedFile::didReceiveResponse(const std::shared_ptr<network::URLConnection>& connection,
                                       const network::URLResponse& response) {
    if (connection != connection_) return;
    auto self = shared_from_this();
    received_.clear();
    statusCode_ = response.statusCode();
    if (statusCode_ == 200) {
        std::string modified = response.valueForHTTPHeaderField("Last-Modified").value_or("");
        // Cuts the zone and all after it; the space left at the end is stripped by
        // parseHTTPDate().
        if (const auto gmt = modified.find("GMT"); gmt != std::string::npos) modified.resize(gmt);
        lastModified_ = modified;
    } else if (statusCode_ == 304) {
        cancel();
        if (auto delegate = delegate_.lock()) delegate->cachedFileDownloadDidEnd(*this);
    } else {
        // Other statuses, 404 for instance, end the download here, before a body is kept, so the
        // file from an earlier run stays readable.
        cancel();
        if (auto delegate = delegate_.lock()) delegate->cachedFileDownloadDidFail(*this, std::nullopt);
    }
}

void VADCachedFile::didReceiveData(const std::shared_ptr<network::URLConnection>& connection,
                                   const foundation::Data& data) {
    if (connection != connection_) return;
    received_.insert(received_.end(), data.begin(), data.end());
}

void VADCachedFile::connectionDidFinishLoading(const std::shared_ptr<network::URLConnection>& connection) {
    if (connection != connection_) return;
    auto self = shared_from_this();
    const foundation::Data data = std::move(received_);
    connection_.reset();
    // A moved-from container has no guaranteed content, so it is emptied explicitly.
    received_.clear();
    auto& files = FileManager::defaultManager();
    foundation::Error error;
    // The host's folder may not exist yet. The result is not checked here because a missing folder
    // makes the write below fail.
    files.createDirectoryAtPath(foundation::stringByDeletingLastPathComponent(filePath_), true);
    if (!files.writeAtomically(filePath_, data, &error)) {
        if (auto delegate = delegate_.lock()) delegate->cachedFileDownloadDidFail(*this, error);
        return;
    }
    // Without a readable Last-Modified the file keeps its time of writing, and the next request
    // sends that instead.
    if (!lastModified_.empty())
        if (const auto seconds = parseHTTPDate(lastModified_))
            files.setModificationDate(filePath_, foundation::Date::fromUnix(*seconds));
    if (auto delegate = delegate_.lock()) delegate->cachedFileDownloadDidEnd(*this);
}

void VADCachedFile::didFailWithError(const std::shared_ptr<network::URLConnection>& connection,
                                     const foundation::Error& error) {
    if (connection != connection_) return;
    auto self = shared_from_this();
    connection_.reset();
    received_.clear();
    if (auto delegate = delegate_.lock()) delegate->cachedFileDownloadDidFail(*this, error);
}

} // namespace quillan::veltro
