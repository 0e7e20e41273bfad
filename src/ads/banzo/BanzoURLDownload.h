#pragma once
// Any thread.
// The SDK's one HTTP client: every ad request, image, click, pixel, analytics post and strings
// file goes through a download, which carries the SDK's user agent and the hashed device
// identifier (the latter only to the origin it was started for: not past a redirect elsewhere). A download runs either on the main loop (its connection reports there) or, in the
// background, synchronously on a worker thread that reports from itself.
//
// A download counts among the loads the app waits for only briefly: in its ad's load group (the
// banner's: one allowance for everything the banner loads), or else for URLConnection's
// kBriefLoadingCountInterval; then it goes on as background traffic. Each gets
// kTotalTimeoutInterval seconds in all, however steadily a server trickles, and the app's
// termination gives up every download still on its way (a background one runs as an operation of
// the SDK's own queue, which termination cancels with every other queue's, and which is not
// counted as the program's own background work).
//
// The caller creates a download, sets its two callbacks, its delegate, its identifier (and user
// info or cache policy), starts it, keeps it among its active downloads, and in both callbacks
// removes, cancels and releases it. The callbacks run only while the delegate is alive; cancel
// forgets them.

#include "platform/foundation/Error.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Value.h"
#include "platform/network/URLConnection.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillan::banzo {

inline constexpr const char* kBanzoURLDownloadErrorDomain = "kBanzoURLDownloadErrorDomain";
// Codes of the main-loop path (a background download carries the system's own code, except
// for a refused scheme, a status of 400 or more and an over-long answer, which read the same on
// both paths).
inline constexpr long long kBanzoURLDownloadErrorNoURL = -1;        // empty URL, or an unusable one
inline constexpr long long kBanzoURLDownloadErrorNoConnection = -2; // no connection made (a scheme not http(s))
inline constexpr long long kBanzoURLDownloadErrorStatus = -3;       // HTTP status 400 or more
inline constexpr long long kBanzoURLDownloadErrorConnection = -4;   // the connection failed, or the answer ran long

class BanzoURLDownload : public std::enable_shared_from_this<BanzoURLDownload>,
                         public network::URLConnectionDelegate {
public:
    using Callback = std::function<void(const std::shared_ptr<BanzoURLDownload>& download)>;

    // An answer longer than this fails the download (the SDK never needs more for one image).
    static constexpr std::size_t kMaximumLength = 8 * 1024 * 1024;
    // Seconds without progress before a download fails.
    static constexpr double kTimeoutInterval = 15;
    // Seconds a download gets in all.
    static constexpr double kTotalTimeoutInterval = 30;

    static std::shared_ptr<BanzoURLDownload> create();
    // The group the download counts in (see above); set before it starts.
    void setLoadGroup(std::shared_ptr<network::LoadGroup> loads);
    ~BanzoURLDownload() override;

    // The callbacks are called only while the delegate lives (and until cancel).
    void setDelegate(std::weak_ptr<void> delegate);
    std::shared_ptr<void> delegate() const;
    void setSuccessSelector(Callback callback);
    void setFailureSelector(Callback callback);

    // Empty for none.
    void setIdentifier(std::string identifier);
    std::string identifier() const;
    void setUserInfo(foundation::Dictionary userInfo);
    foundation::Dictionary userInfo() const;
    // The platform's cache policies (0 by default; 4 ignores every cache).
    void setCachePolicy(unsigned policy);
    unsigned cachePolicy() const;
    void setInBackground(bool inBackground);
    bool inBackground() const;
    // The longest answer this download takes, for answers that are far shorter than an image (an
    // ad, a click's answer); at most kMaximumLength. Set before it starts.
    void setMaximumLength(std::size_t bytes);
    std::size_t maximumLength() const;

    // A GET, or a POST when a body is given (of the content type, else
    // "application/x-www-form-urlencoded").
    void loadContentsOfURLAtString(const std::string& url);
    void loadContentsOfURLAtString(const std::string& url, const std::optional<foundation::Data>& postBody,
                                   const std::string& contentType);
    // Stops the connection, drops the data and forgets the delegate: no callback follows.
    void cancel();
    // Cancels every download still on its way (the app quits).
    static void cancelAllDownloads();
    // Background downloads not yet ended (tests wait for them).
    static std::size_t backgroundDownloadCount();

    foundation::Data data() const;
    std::optional<foundation::Error> error() const;
    // The URL as started, trimmed.
    std::string targetURL() const;
    // The URL of the last response that answered with a redirect (after A -> B -> C it is B);
    // none before any redirect.
    std::optional<std::string> redirectFreeURL() const;

    // "Mozilla/5.0 (…) … (Banzo-iSDK-20100614…)", built once for the process.
    static std::string userAgent();
    // Upper-case hexadecimal MD5 of the device's unique identifier; none without one.
    static std::optional<std::string> hashedISU();
    // "k=v&k2=v2" of the entries in order, keys and values escaped by encodeURL.
    static std::string queryStringFromDictionary(const foundation::Dictionary& dictionary);
    // Pairs split on "&" and ";", each "key=value" exactly; keys unescaped and lower-cased,
    // values unescaped; a later duplicate wins. A pair whose escapes do not decode is left out.
    static foundation::Dictionary dictionaryFromQueryString(std::string_view query);
    // Escapes (UTF-8) everything not legal in a URL, and also "!*'();:@&=+$,/?%#[]".
    static std::string encodeURL(std::string_view text);

    // Fuzzing and tests only: every download that would open a connection is answered by the
    // function instead (its bytes, or none for a failed connection), a main-loop turn later.
    // An empty function puts the network back.
    using Answerer = std::function<std::optional<foundation::Data>(const std::string& url,
                                                                   const std::optional<foundation::Data>& body)>;
    static void answerAllForTesting(Answerer answerer);

    // URL connection callbacks (the download is its connection's delegate).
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

    BanzoURLDownload() = default;

private:
    class BackgroundLoad;
    // A connection for the request, not started: capped, with its deadline.
    std::shared_ptr<network::URLConnection> makeConnection(const network::URLRequest& request);
    void startOnMainThread(network::URLRequest request);
    void runInBackground(network::URLRequest request);
    // The body of a background download, on its worker thread.
    void loadInBackground(const network::URLRequest& request);
    // Ends the download once: success, or failure with the error (in the SDK's domain).
    void finish();
    // `reason` (what went wrong, in words) goes in the error's description.
    void fail(long long code, const std::string& reason = {});

    mutable std::mutex mutex_;
    std::shared_ptr<network::LoadGroup> loads_;
    std::weak_ptr<void> delegate_;
    Callback success_, failure_;
    std::string identifier_;
    foundation::Dictionary userInfo_;
    unsigned cachePolicy_ = 0;
    bool inBackground_ = false;
    std::size_t maximumLength_ = kMaximumLength;

    foundation::Data data_;
    std::optional<foundation::Error> error_;
    std::string targetURL_;
    std::optional<std::string> redirectFreeURL_;

    std::shared_ptr<network::URLConnection> connection_;
    // The worker loop a background connection runs on, while it runs.
    foundation::RunLoop* backgroundLoop_ = nullptr;
    bool cancelled_ = false;
    std::atomic<bool> ended_{false};
};

} // namespace quillan::banzo
