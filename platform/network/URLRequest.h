#pragma once
// The URL-loading values of the platform: a request (URL, method, headers, body, cache policy,
// time-out), the response a server gave, and the shared cache of responses that connections
// consult and fill as each request's cache policy allows. A request is a plain value: copying
// it copies everything; classes that sign or shape requests derive from it.

#include "platform/foundation/Date.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/Value.h"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillan::network {

// The platform's URL-loading error domain and the codes its connections report.
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* kURLErrorFailingURLStringKey = "NSErrorFailingURLStringKey";
inline constexpr long long kURLErrorUnknown = -1;
inline constexpr long long kURLErrorCancelled = -999;
inline constexpr long long kURLErrorBadURL = -1000;
inline constexpr long long kURLErrorTimedOut = -1001;
inline constexpr long long kURLErrorUnsupportedURL = -1002;
inline constexpr long long kURLErrorCannotFindHost = -1003;
inline constexpr long long kURLErrorCannotConnectToHost = -1004;
inline constexpr long long kURLErrorNetworkConnectionLost = -1005;
inline constexpr long long kURLErrorHTTPTooManyRedirects = -1007;
inline constexpr long long kURLErrorResourceUnavailable = -1008;
inline constexpr long long kURLErrorBadServerResponse = -1011;
inline constexpr long long kURLErrorUserCancelledAuthentication = -1012;
inline constexpr long long kURLErrorDataLengthExceedsMaximum = -1103;
inline constexpr long long kURLErrorSecureConnectionFailed = -1200;
inline constexpr long long kURLErrorServerCertificateUntrusted = -1202;

enum class URLRequestCachePolicy : int {
    UseProtocolCachePolicy = 0,              // a fresh stored response, else load (revalidating)
    ReloadIgnoringLocalCacheData = 1,        // always load
    ReturnCacheDataElseLoad = 2,             // any stored response, else load
    ReturnCacheDataDontLoad = 3,             // any stored response, else fail
    ReloadIgnoringLocalAndRemoteCacheData = 4,
    ReloadRevalidatingCacheData = 5,         // load, sending the stored validators
};

// What the traffic is for. Background traffic (analytics reports) is what nothing waits on:
// it does not count among the loads that keep a program busy (URLConnection::loadingCount).
enum class URLRequestNetworkServiceType : int { Default = 0, Background = 3 };

class URLRequest {
public:
    static constexpr double kDefaultTimeoutInterval = 60;

    URLRequest() = default;
    explicit URLRequest(foundation::URL url,
                        URLRequestCachePolicy policy = URLRequestCachePolicy::UseProtocolCachePolicy,
                        double timeoutInterval = kDefaultTimeoutInterval);
    // nullopt when the text is not a valid URL.
    static std::optional<URLRequest> withString(std::string_view urlText);
    virtual ~URLRequest() = default;
    URLRequest(const URLRequest&) = default;
    URLRequest& operator=(const URLRequest&) = default;
    URLRequest(URLRequest&&) = default;
    URLRequest& operator=(URLRequest&&) = default;

    const foundation::URL& url() const { return url_; }
    void setURL(foundation::URL url) { url_ = std::move(url); }
    URLRequestCachePolicy cachePolicy() const { return cachePolicy_; }
    void setCachePolicy(URLRequestCachePolicy p) { cachePolicy_ = p; }
    // Seconds without progress after which the load fails (the program's clock).
    double timeoutInterval() const { return timeoutInterval_; }
    void setTimeoutInterval(double seconds) { timeoutInterval_ = seconds; }
    // "GET" unless set.
    const std::string& HTTPMethod() const { return method_; }
    void setHTTPMethod(std::string method) { method_ = method.empty() ? "GET" : std::move(method); }
    const std::optional<foundation::Data>& HTTPBody() const { return body_; }
    void setHTTPBody(std::optional<foundation::Data> body) { body_ = std::move(body); }
    // Cookies of the shared store go out, and those the reply sets are kept, unless switched off.
    bool HTTPShouldHandleCookies() const { return handlesCookies_; }
    void setHTTPShouldHandleCookies(bool handles) { handlesCookies_ = handles; }
    URLRequestNetworkServiceType networkServiceType() const { return serviceType_; }
    void setNetworkServiceType(URLRequestNetworkServiceType type) { serviceType_ = type; }

    // Header fields keep the case they were set with; names compare without case.
    std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const;
    // Replaces a field of the same name; nullopt removes it.
    void setValueForHTTPHeaderField(std::optional<std::string> value, std::string_view name);
    // Appends to a field of the same name with ",", as the platform does.
    void addValueForHTTPHeaderField(const std::string& value, std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& allHTTPHeaderFields() const { return headers_; }

private:
    foundation::URL url_;
    URLRequestCachePolicy cachePolicy_ = URLRequestCachePolicy::UseProtocolCachePolicy;
    double timeoutInterval_ = kDefaultTimeoutInterval;
    std::string method_ = "GET";
    std::optional<foundation::Data> body_;
    bool handlesCookies_ = true;
    URLRequestNetworkServiceType serviceType_ = URLRequestNetworkServiceType::Default;
    std::vector<std::pair<std::string, std::string>> headers_;
};

// What the server answered: the URL it answered for, the status and the header fields.
class URLResponse {
public:
    URLResponse() = default;
    URLResponse(foundation::URL url, int statusCode, std::string statusLine,
                std::vector<std::pair<std::string, std::string>> headers);

    const foundation::URL& url() const { return url_; }
    int statusCode() const { return statusCode_; }
    const std::string& statusLine() const { return statusLine_; }
    // Repeated names joined with ", ".
    foundation::Dictionary allHeaderFields() const;
    std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const;
    // "Content-Length", or -1 when the server did not say.
    long long expectedContentLength() const;
    // The type of "Content-Type" without parameters, lower case ("" when absent).
    std::string MIMEType() const;
    // Its "charset" parameter, lower case, or nullopt.
    std::optional<std::string> textEncodingName() const;
    // The platform's reason text for a status ("not found" for 404).
    static std::string localizedStringForStatusCode(int statusCode);

private:
    foundation::URL url_;
    int statusCode_ = 0;
    std::string statusLine_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

enum class URLCacheStoragePolicy : int { Allowed = 0, AllowedInMemoryOnly = 1, NotAllowed = 2 };

struct CachedURLResponse {
    URLResponse response;
    foundation::Data data;
    URLCacheStoragePolicy storagePolicy = URLCacheStoragePolicy::Allowed;
    foundation::Date stored;
};

// The shared response cache, held in memory, bounded by total body bytes (oldest out first).
// Keyed by the request's URL without its fragment; only GET requests take part.
class URLCache {
public:
    static URLCache& sharedURLCache();

    std::optional<CachedURLResponse> cachedResponseForRequest(const URLRequest& request) const;
    // NotAllowed responses, bodies larger than a twentieth of the capacity and non-GET requests
    // are not kept.
    void storeCachedResponse(CachedURLResponse response, const URLRequest& request);
    void removeCachedResponseForRequest(const URLRequest& request);
    void removeAllCachedResponses();
    std::size_t memoryCapacity() const;
    void setMemoryCapacity(std::size_t bytes);
    std::size_t currentMemoryUsage() const;
    std::size_t count() const;

    // A stored response still fresh by its "Cache-Control: max-age" or "Expires" at `now`.
    static bool isFresh(const CachedURLResponse& cached, foundation::Date now);
    // Whether a response may be stored at all ("Cache-Control: no-store" forbids it).
    static bool isStorable(const URLResponse& response);

private:
    static std::string keyFor(const URLRequest& request);
    void trimLocked();

    mutable std::mutex mutex_;
    std::size_t capacity_ = 4 * 1024 * 1024;
    std::size_t usage_ = 0;
    std::vector<std::pair<std::string, CachedURLResponse>> entries_; // oldest first
};

} // namespace quillan::network
