#pragma once
// What the two bundle loaders (ads, close buttons) share: one http(s) download streamed into a
// temporary file of its own in the run's temporary folder (so two bundles with the same name never
// mix, and what a killed run left goes at the next start), bounded in size,
// started over when the server answers again, handed to the subclass when complete and removed
// afterwards whatever happened. A running loader keeps itself alive (its owner releases it once
// it is started) until the download ends; the application's termination marks it stopped.
// A few downloads run at once: each holds a connection and a file, and a server may list
// thousands of bundles, so the others wait their turn (holding neither) and start as running
// ones end; a stopped loader that is still waiting never starts. Main thread only.

#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/network/URLConnection.h"
#include "platform/network/URLRequest.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace quillan::mirabel {

// The seconds every request of the ad side (slot-zero list, bundle, close button, tracking pixel)
// gets in all, however steadily a server trickles its bytes. The lists and bundles count among
// the loads the app waits for only briefly (a list and all it names for URLConnection's
// kBriefLoadingCountInterval in all), pixels not at all; the app's termination gives them up. The ad views' fetches (an ad page's scripts and
// navigations, the expanded ad's, the embedded browser's) go as the lists do.
inline constexpr double kMMAdRequestDeadline = 30;

class MMBundleLoader : public network::URLConnectionDelegate, public std::enable_shared_from_this<MMBundleLoader> {
public:
    static constexpr std::size_t kMaximumBundleLength = 20u * 1024 * 1024;
    static constexpr std::size_t kMaximumLoadsInFlight = 4;

    MMBundleLoader();
    ~MMBundleLoader() override;
    MMBundleLoader(const MMBundleLoader&) = delete;
    MMBundleLoader& operator=(const MMBundleLoader&) = delete;

    const std::optional<std::string>& filePath() const { return filePath_; }
    bool loading() const { return loading_; }
    bool stopped() const { return stopped_; }
    // Stopping a running download counts as a failed fetch.
    void setStopped(bool stopped);
    // Stopped, and a download still running is given up (nothing of it stays).
    void appWillTerminate();

    // A plain request with the platform's default cache policy and time-out.
    static network::URLRequest requestForURL(const foundation::URL& url);

    // Loaders whose download is running or waiting its turn (they keep themselves alive).
    static std::size_t activeLoaderCount();
    // Those whose download is running.
    static std::size_t runningLoaderCount();
    // Cancels every running download (tests).
    static void cancelAllForTesting();

    void didReceiveResponse(const std::shared_ptr<network::URLConnection>& connection,
                            const network::URLResponse& response) override;
    void didReceiveData(const std::shared_ptr<network::URLConnection>& connection, const foundation::Data& data) override;
    void connectionDidFinishLoading(const std::shared_ptr<network::URLConnection>& connection) override;
    void didFailWithError(const std::shared_ptr<network::URLConnection>& connection,
                          const foundation::Error& error) override;

protected:
    // Starts the download of an http or https URL into a new temporary file, or queues it while
    // kMaximumLoadsInFlight are running; false when the URL is refused or no connection can be
    // made (both logged and counted as failed fetches).
    bool startLoadFromURL(const std::string& url);
    // The archive is complete at filePath().
    virtual void processDownloadedBundle() = 0;
    // The analytics event of a failed fetch, and the debug line naming what was fetched.
    virtual const char* fetchFailEvent() const = 0;
    virtual std::string couldNotFetchMessage() const = 0;

private:
    bool beginLoad(const foundation::URL& url);
    // Starts waiting loaders while fewer than the maximum run.
    static void startWaitingLoaders();
    void leaveQueue();
    void closeFile();
    void removeFile();
    void finishRunning();
    void fail(const std::optional<foundation::Error>& error);

    std::shared_ptr<network::URLConnection> connection_;
    int fileHandle_ = -1;
    std::optional<std::string> filePath_;
    bool loading_ = false;
    bool stopped_ = false;
    bool writeFailed_ = false;
    std::optional<foundation::URL> waitingURL_;
    // The heritable group whose work made the loader (its ad list's), where its download counts.
    std::shared_ptr<network::LoadGroup> loads_;
    foundation::NotificationCenter::Token terminateObservation_ = 0;
};

} // namespace quillan::mirabel
