#pragma once
// The analytics SDK's own blocking HTTP sender: it sends one request on the main run loop and
// waits for the whole answer, which comes back as a KestrelHTTPResponse (status, body, headers,
// error) that judges success and can be kept in, and read back from, a property-list file.
//
// A caller on a worker thread waits on a condition that the connection's delegate sets on the
// main loop; a caller on the main thread (termination) turns the main loop until the answer is
// in. Either way the request's time-out runs on the program's clock.

#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/Value.h"
#include "platform/network/URLConnection.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace quillan::ui {
class WebView;
}

namespace quillan::kestrel {

class KestrelSendCancellation;

class KestrelHTTPResponse {
public:
    // The body, status and headers of the response; with no response none of them (status 0).
    KestrelHTTPResponse(const std::optional<network::URLResponse>& response, std::optional<foundation::Data> body,
                        std::optional<foundation::Error> error);
    KestrelHTTPResponse(std::optional<foundation::Data> body, std::int32_t statusCode,
                        std::optional<foundation::Dictionary> headers, std::optional<foundation::Error> error);

    const std::optional<foundation::Data>& body() const { return body_; }
    std::int32_t statusCode() const { return statusCode_; }
    const std::optional<foundation::Error>& error() const { return error_; }
    const std::optional<foundation::Dictionary>& headers() const { return headers_; }
    bool isSuccess() const { return statusCode_ >= 200 && statusCode_ < 400; }
    bool isError() const { return !isSuccess(); }
    // "status:%d error:%@ body:%@".
    std::string description() const;

    // Writes Documents/kestrelResponse<seconds since 1970> (a property list, atomically);
    // answers the path, or nothing when it could not be written.
    std::optional<std::string> saveToDisk() const;
    // The response kept in the property list at `url` (a file URL or a path); a missing or
    // unreadable file gives an empty response (status 0). Other schemes are not fetched.
    static KestrelHTTPResponse readFromURL(const std::string& url);
    static std::string filePath(std::int32_t seconds);

private:
    std::optional<foundation::Data> body_;
    std::int32_t statusCode_ = 0;
    std::optional<foundation::Error> error_;
    std::optional<foundation::Dictionary> headers_;
};

// Collects what one connection delivers (on the main loop) and says when it is over.
class KestrelConnectionDelegate : public network::URLConnectionDelegate {
public:
    // Replies longer than this fail the request: a report's answer is an ad stream of some tens of
    // kilobytes, which its reader refuses past this (KestrelAdParser::kMaximumReplyLength), and the
    // size the server declares is not trusted.
    static constexpr std::size_t kMaximumBodyLength = 1024 * 1024;

    std::optional<network::URLRequest> willSendRequest(const std::shared_ptr<network::URLConnection>& connection,
                                                      const network::URLRequest& request,
                                                      const network::URLResponse& redirectResponse) override;
    void didReceiveAuthenticationChallenge(const std::shared_ptr<network::URLConnection>& connection,
                                           const network::URLAuthenticationChallenge& challenge) override;
    void didReceiveResponse(const std::shared_ptr<network::URLConnection>&, const network::URLResponse& response) override;
    void didReceiveData(const std::shared_ptr<network::URLConnection>&, const foundation::Data& data) override;
    std::optional<network::CachedURLResponse> willCacheResponse(const std::shared_ptr<network::URLConnection>&,
                                                               const network::CachedURLResponse&) override;
    void connectionDidFinishLoading(const std::shared_ptr<network::URLConnection>&) override;
    void didFailWithError(const std::shared_ptr<network::URLConnection>&, const foundation::Error& error) override;
    // Ends the wait with what was received so far (a cancelled challenge, a cancelled send).
    void finishWithError(const std::optional<foundation::Error>& error);

    bool isDone() const;
    // Blocks (a worker thread) until done.
    void waitUntilDone();
    foundation::Data body() const;
    std::optional<network::URLResponse> response() const;
    std::optional<foundation::Error> error() const;

private:
    void markDone();

    mutable std::mutex mutex_;
    std::condition_variable doneChanged_;
    foundation::Data body_;
    std::optional<network::URLResponse> response_;
    std::optional<foundation::Error> error_;
    bool done_ = false;
};

class KestrelHTTPEater {
public:
    using Query = std::variant<std::monostate, foundation::Dictionary, std::string>;

    // Sends and waits. With the web-view flag the request is only handed to a small web view on
    // the main thread and the answer is nothing, at once. A cancellation ends the wait early
    // (the answer then carries the cancellation error). `timeoutInterval` bounds idleness, a
    // `deadline` above 0 the whole send however steadily the server answers. Reports are
    // background traffic: nothing of the app waits for them.
    static std::optional<KestrelHTTPResponse> sendMethod(const std::string& method, const std::string& url,
                                                         const std::optional<foundation::Data>& body,
                                                         const foundation::Dictionary& headerFields,
                                                         int timeoutInterval, bool useWebView,
                                                         KestrelSendCancellation* cancellation = nullptr,
                                                         double deadline = 0);
    static std::optional<KestrelHTTPResponse> get(const std::string& url,
                                                  const foundation::Dictionary& headerFields = {});
    static std::optional<KestrelHTTPResponse> post(const std::string& url, const foundation::Data& body,
                                                   const foundation::Dictionary& headerFields = {});

    // "<protocol>://<host>[:<port>][/<path>][?<query>]", the port left out when 0 or 80 and
    // "http" when no protocol is given; nothing when the text is not a valid URL.
    static std::optional<foundation::URL> urlWithProtocol(const std::optional<std::string>& protocol,
                                                          const std::optional<std::string>& host, std::int32_t port,
                                                          const std::optional<std::string>& path, const Query& query);
    // "key=value" pairs joined by "&", in the table's order, nothing escaped.
    static std::string queryDictionaryToString(const foundation::Dictionary& query);

    // Tests: the web view the last web-view send loaded its request in.
    static std::shared_ptr<ui::WebView> lastWebView();
};

} // namespace quillan::kestrel
