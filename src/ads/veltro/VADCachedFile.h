#pragma once
// Main thread only.
// A file fetched over HTTP and kept in Caches, revalidated with If-Modified-Since: the ad
// scripts (which a later run can use at once while they revalidate) and each ad's content.
// Its modification time is the server's Last-Modified time.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/network/URLConnection.h"

#include <memory>
#include <optional>
#include <string>

namespace quillan::veltro {

class VADCachedFile;

class VADCachedFileDelegate {
public:
    virtual ~VADCachedFileDelegate() = default;
    // The file is current: fresh content was written, or the server answered 304.
    virtual void cachedFileDownloadDidEnd(VADCachedFile& file) = 0;
    // A null error: the download could not start or the server answered another status.
    virtual void cachedFileDownloadDidFail(VADCachedFile& file, const std::optional<foundation::Error>& error) = 0;
    // An error refuses the redirect (and is the download's failure); nothing follows it.
    virtual std::optional<foundation::Error> cachedFileShouldRedirectToURL(VADCachedFile& file,
                                                                           const std::string& url) = 0;
};

class VADCachedFile : public network::URLConnectionDelegate, public std::enable_shared_from_this<VADCachedFile> {
public:
    static std::shared_ptr<VADCachedFile> initWithDelegate(std::weak_ptr<VADCachedFileDelegate> delegate,
                                                           const std::string& url);
    VADCachedFile(std::weak_ptr<VADCachedFileDelegate> delegate, std::string url);
    ~VADCachedFile() override;

    // The group its downloads count in (see VADSettings.h); set before validate().
    void setLoadGroup(std::shared_ptr<network::LoadGroup> loads) { loads_ = std::move(loads); }
    // Starts a download unless one is under way.
    void validate();
    bool hasContent() const;
    // The file as UTF-8 text; nothing when it is absent or cannot be read.
    std::optional<std::string> content() const;
    // Caches/<host>/<SHA-256 of the URL, hexadecimal>; without a usable host, Caches/<hash>.
    const std::string& filePath() const { return filePath_; }
    // The file's modification time as an HTTP date text ("EEE, dd MMM yyyy HH:mm:ss", UTC).
    std::optional<std::string> fileModificationDate() const;
    const std::string& sourceURL() const { return sourceURL_; }
    int httpStatusCode() const { return statusCode_; }
    bool isDownloading() const { return connection_ != nullptr; }

    // Drops the download; invalidate() also deletes the file.
    void cancel();
    void invalidate();

    // The User-Agent of every later download; only the first call counts.
    static void updateUserAgent(const std::string& agent);
    static std::string userAgent();
    static void resetUserAgentForTesting();

    // Connection callbacks.
    std::optional<network::URLRequest> willSendRequest(const std::shared_ptr<network::URLConnection>& connection,
                                                       const network::URLRequest& request,
                                                       const network::URLResponse& redirectResponse) override;
    void didReceiveResponse(const std::shared_ptr<network::URLConnection>& connection,
                            const network::URLResponse& response) override;
    void didReceiveData(const std::shared_ptr<network::URLConnection>& connection,
                        const foundation::Data& data) override;
    void connectionDidFinishLoading(const std::shared_ptr<network::URLConnection>& connection) override;
    void didFailWithError(const std::shared_ptr<network::URLConnection>& connection,
                          const foundation::Error& error) override;

    // HTTP dates as this file writes and reads them (a trailing " GMT" is accepted).
    static std::string httpDateText(double unixSeconds);
    static std::optional<double> parseHTTPDate(std::string text);

private:
    void beginFetch();
    std::weak_ptr<VADCachedFileDelegate> delegate_;
    std::shared_ptr<network::LoadGroup> loads_;
    std::string sourceURL_;
    std::string filePath_;
    std::shared_ptr<network::URLConnection> connection_;
    foundation::Data received_;
    std::string lastModified_;
    int statusCode_ = 0;
};

} // namespace quillan::veltro
