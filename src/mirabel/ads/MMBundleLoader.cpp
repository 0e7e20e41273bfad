/*
 * Runs bundle downloads from the check of the address to the removal of the temporary file, on
 * state all loaders share: a set of running ones and a queue of waiting ones. A load passes from
 * startLoadFromURL, perhaps by way of the queue, to beginLoad, which opens the file and starts the
 * connection; the connection's callbacks then fill the file and end in processDownloadedBundle or
 * fail. Both ends go through finishRunning, which frees the place and lets waiting loaders start.
 * A loader must be owned by a shared_ptr, since the containers and the connection take references
 * from shared_from_this.
 */
#include "src/mirabel/ads/MMBundleLoader.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Application.h"
#include "src/mirabel/ads/MMCachedAd.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace quillan::mirabel {

namespace {

// Allocated once and never destroyed, so the end of the process does not run loader destructors
// through a static container. Membership here is what keeps a running loader alive.
std::set<std::shared_ptr<MMBundleLoader>>& runningLoaders() {
    static auto* loaders = new std::set<std::shared_ptr<MMBundleLoader>>();
    return *loaders;
}

// Loaders waiting for a running one to end, in the order they were asked.
std::deque<std::shared_ptr<MMBundleLoader>>& waitingLoaders() {
    static auto* loaders = new std::deque<std::shared_ptr<MMBundleLoader>>();
    return *loaders;
}

// "MMDownload-XXXXXX-<the URL's file name>" made with a unique part, 0600, in the run's own
// temporary folder: what a killed run was downloading goes at the next start.
int createTemporaryFile(const std::string& urlFileName, std::string* path) {
    const std::string folder = foundation::runTemporaryDirectory();
    if (folder.empty()) return -1;
    // The URL's name is used only when it is a single path component under 100 bytes, which keeps
    // the file inside the folder and its name well below the usual 255-byte limit: 17 + 1 + 99 =
    // 117 at the longest.
    std::string suffix = "-" + (isSinglePathComponent(urlFileName) && urlFileName.size() < 100 ? urlFileName
                                                                                              : std::string("bundle.zip"));
    std::string pattern = folder + "/MMDownload-XXXXXX" + suffix;
    // mkostemps needs the suffix length to find the X's before it: for "ad.zip" the suffix is
    // "-ad.zip", 7 bytes. It writes the unique part into the pattern, which is then the real path.
    int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd >= 0) *path = pattern;
    return fd;
}

} // namespace

MMBundleLoader::MMBundleLoader() : loads_(network::LoadGroup::current()) {
    terminateObservation_ = foundation::NotificationCenter::defaultCenter().addObserver(
        this, ui::kApplicationWillTerminateNotification, nullptr, [this](const foundation::Notification&) {
            appWillTerminate();
        });
}

// The containers hold strong references, so a loader gets here only once it is in neither of them.
// The observation must go, because its callback captures this.
MMBundleLoader::~MMBundleLoader() {
    foundation::NotificationCenter::defaultCenter().removeObserver(terminateObservation_);
    if (connection_) connection_->cancel();
    closeFile();
    removeFile();
}

void MMBundleLoader::setStopped(bool stopped) {
    // The queue may hold the last reference, and leaveQueue drops it; this one keeps the object
    // alive until the method returns.
    auto keep = weak_from_this().lock();
    // Must come before leaveQueue, which clears loading_: a waiting loader that is stopped counts
    // as a failed fetch too. The test of stopped_ makes a second stop count nothing.
    if (stopped && !stopped_ && loading_) manager().trackEvent(fetchFailEvent());
    stopped_ = stopped;
    if (stopped) leaveQueue();
}

// Does nothing for a loader that is not waiting, so a running one keeps its place and its loading_
// flag.
void MMBundleLoader::leaveQueue() {
    auto& waiting = waitingLoaders();
    auto it = std::find_if(waiting.begin(), waiting.end(), [this](const auto& loader) { return loader.get() == this; });
    if (it == waiting.end()) return;
    waiting.erase(it);
    waitingURL_.reset();
    loading_ = false;
}

void MMBundleLoader::appWillTerminate() {
    auto self = weak_from_this().lock();
    // Whichever loader hears it first stops every waiting one, so that the end of a running one
    // cannot start a loader that has not heard it yet.
    const auto waiting = waitingLoaders();
    // Goes over a copy, because setStopped erases loaders from the queue itself.
    for (const auto& loader : waiting) loader->setStopped(true);
    setStopped(true);
    if (!connection_) return;
    // Torn down here and not through fail, which would count a second failed fetch after the one
    // setStopped has counted.
    connection_->cancel();
    connection_.reset();
    closeFile();
    removeFile();
    loading_ = false;
    finishRunning();
}

network::URLRequest MMBundleLoader::requestForURL(const foundation::URL& url) { return network::URLRequest(url); }

std::size_t MMBundleLoader::activeLoaderCount() { return runningLoaders().size() + waitingLoaders().size(); }

std::size_t MMBundleLoader::runningLoaderCount() { return runningLoaders().size(); }

void MMBundleLoader::cancelAllForTesting() {
    // The containers are emptied before any loader is touched, so nothing reached from cancel
    // finds these loaders still listed. The temporary files go when the loaders are destroyed.
    auto waiting = std::move(waitingLoaders());
    waitingLoaders().clear();
    for (const auto& loader : waiting) {
        loader->waitingURL_.reset();
        loader->loading_ = false;
    }
    auto loaders = std::move(runningLoaders());
    runningLoaders().clear();
    for (const auto& loader : loaders) {
        if (loader->connection_) loader->connection_->cancel();
        loader->connection_.reset();
        loader->loading_ = false;
    }
}

bool MMBundleLoader::startLoadFromURL(const std::string& text) {
    auto url = foundation::URL::parse(text);
    const std::string scheme = url ? foundation::asciiLowercase(url->scheme()) : "";
    if (!url || (scheme != "http" && scheme != "https") || url->host().empty()) {
        // Bundles come from web servers only: a file or other address is never read.
        manager().logInternal("can't create a connection for %s", text.c_str());
        manager().logDebug("Ad Server connection could not be established");
        manager().trackEvent(fetchFailEvent());
        return false;
    }
    // True here means accepted, not started. No connection or file exists yet, and a failure in
    // beginLoad later reaches the caller only through the log and the analytics event.
    if (runningLoaders().size() >= kMaximumLoadsInFlight) {
        waitingURL_ = *url;
        loading_ = true;
        waitingLoaders().push_back(shared_from_this());
        return true;
    }
    return beginLoad(*url);
}

bool MMBundleLoader::beginLoad(const foundation::URL& url) {
    // A loader waiting its turn starts when another ends, inside that one's reports: it starts on
    // behalf of whoever made it.
    network::LoadGroup::Scope onMakersBehalf(loads_);
    const std::string text = url.absoluteString();
    // The connection gets a weak reference to its delegate; the set of running loaders holds the
    // strong one. It is made unstarted, so the limits below are in place before start.
    auto connection = network::URLConnection::connectionWithRequest(
        requestForURL(url), std::weak_ptr<network::URLConnectionDelegate>(shared_from_this()), false);
    if (!connection) {
        manager().logInternal("can't create a connection for %s", text.c_str());
        manager().logDebug("Ad Server connection could not be established");
        manager().trackEvent(fetchFailEvent());
        // A loader from the queue already has loading_ set, so each early return has to clear it.
        // It was not yet in the running set, so finishRunning is not needed.
        loading_ = false;
        return false;
    }
    std::string path;
    int fd = createTemporaryFile(url.lastPathComponent(), &path);
    if (fd < 0) {
        manager().logInternal("can't create a file for the download of %s", text.c_str());
        manager().trackEvent(fetchFailEvent());
        loading_ = false;
        return false;
    }
    fileHandle_ = fd;
    filePath_ = path;
    writeFailed_ = false;
    loading_ = true;
    connection_ = connection;
    connection_->setMaximumResponseLength(kMaximumBundleLength);
    connection_->setTotalTimeoutInterval(kMMAdRequestDeadline);
    connection_->setLoadingCountInterval(network::URLConnection::kBriefLoadingCountInterval);
    // Before start, so that a connection which fails at once finds the loader in the set and
    // finishRunning can take it out.
    runningLoaders().insert(shared_from_this());
    manager().logDebug("Dumping file here %s", path.c_str());
    connection_->start();
    return true;
}

void MMBundleLoader::didReceiveResponse(const std::shared_ptr<network::URLConnection>& connection,
                                        const network::URLResponse&) {
    if (connection != connection_ || fileHandle_ < 0) return;
    // Each answer (after a redirect, or a restart) starts the file over.
    if (::ftruncate(fileHandle_, 0) != 0 || ::lseek(fileHandle_, 0, SEEK_SET) < 0) writeFailed_ = true;
}

void MMBundleLoader::didReceiveData(const std::shared_ptr<network::URLConnection>& connection,
                                    const foundation::Data& data) {
    // Callbacks of a connection this loader has let go are ignored. After a failed write the rest
    // of the data is dropped, and the failure is reported when the connection finishes.
    if (connection != connection_ || fileHandle_ < 0 || writeFailed_) return;
    std::size_t written = 0;
    // write may take fewer bytes than asked: if 3000 of 8000 go out, the next turn writes the
    // other 5000 from offset 3000.
    while (written < data.size()) {
        ssize_t n = ::write(fileHandle_, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            writeFailed_ = true;
            return;
        }
        written += static_cast<std::size_t>(n);
    }
}

void MMBundleLoader::connectionDidFinishLoading(const std::shared_ptr<network::URLConnection>& connection) {
    if (connection != connection_) return;
    // finishRunning takes the loader out of the set, which may hold the last reference; this keeps
    // it valid to the end of the method.
    auto self = shared_from_this();
    connection_.reset();
    closeFile();
    if (writeFailed_) {
        fail(foundation::Error::withDescription(foundation::kCocoaErrorDomain, foundation::kFileWriteUnknownError,
                                                "the download could not be written"));
        return;
    }
    // The file is closed but still there while the subclass reads it, and the place is given up
    // only afterwards, so a waiting download starts after this bundle has been handled.
    processDownloadedBundle();
    removeFile();
    loading_ = false;
    finishRunning();
}

void MMBundleLoader::didFailWithError(const std::shared_ptr<network::URLConnection>& connection,
                                      const foundation::Error& error) {
    if (connection != connection_) return;
    auto self = shared_from_this();
    connection_.reset();
    closeFile();
    fail(error);
}

// Callers hold a reference to the loader and have closed the file already. finishRunning comes
// last, since it may start other loaders.
void MMBundleLoader::fail(const std::optional<foundation::Error>& error) {
    removeFile();
    if (error) {
        manager().logInternal("Ad Server connection failed: %s %s", error->localizedDescription().c_str(),
                              error->userInfo[network::kURLErrorFailingURLStringKey].stringValue().c_str());
    } else {
        manager().logInternal("Ad Server connection failed");
    }
    manager().logDebug("%s", couldNotFetchMessage().c_str());
    manager().trackEvent(fetchFailEvent());
    loading_ = false;
    finishRunning();
}

void MMBundleLoader::closeFile() {
    if (fileHandle_ >= 0) ::close(fileHandle_);
    fileHandle_ = -1;
}

void MMBundleLoader::removeFile() {
    // A file that is already gone is no failure.
    if (filePath_ && ::unlink(filePath_->c_str()) != 0 && errno != ENOENT)
        manager().logInternal("could not remove the download %s: %s", filePath_->c_str(), std::strerror(errno));
    filePath_.reset();
}

void MMBundleLoader::finishRunning() {
    auto& loaders = runningLoaders();
    for (auto it = loaders.begin(); it != loaders.end(); ++it) {
        if (it->get() == this) {
            // The iterator is invalid after the erase, so the search ends here.
            loaders.erase(it);
            break;
        }
    }
    startWaitingLoaders();
}

void MMBundleLoader::startWaitingLoaders() {
    // A start that fails at once ends its turn inside this loop: the loop takes the next one.
    static bool starting = false;
    if (starting) return;
    starting = true;
    auto& waiting = waitingLoaders();
    while (runningLoaders().size() < kMaximumLoadsInFlight && !waiting.empty()) {
        // Popping drops the queue's reference; next keeps the loader alive until the running set
        // takes it, or destroys it here if the start failed and no one else holds it.
        auto next = std::move(waiting.front());
        waiting.pop_front();
        auto url = std::move(next->waitingURL_);
        next->waitingURL_.reset();
        if (next->stopped_ || !url) {
            next->loading_ = false;
            continue;
        }
        next->beginLoad(*url);
    }
    starting = false;
}

} // namespace quillan::mirabel
