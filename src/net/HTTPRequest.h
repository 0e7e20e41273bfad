#pragma once
// HTTPRequest: the program's one HTTP client object. One instance is one request (one URL, one
// method, one body). It runs either synchronously on the calling thread (in the private run-loop
// mode "HTTPRequestRunLoopMode") or as an operation of the class-wide queue (at most 4 at once),
// whose work happens on a single network thread that lives for the whole run. Every delegate,
// queue and progress callback reaches its receiver on the main thread; exactly one of the
// finished or failed callbacks is sent per request.

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/Value.h"
#include "platform/network/HTTPAuthentication.h"
#include "platform/network/HTTPCookie.h"
#include "platform/network/HTTPMessage.h"
#include "platform/network/HTTPReadStream.h"
#include "platform/network/URLCredentialStorage.h"
#include "src/net/ConnectionPool.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace quillan::net {

inline constexpr const char* kHTTPRequestErrorDomain = "HTTPRequestErrorDomain";
// The domain of the cause beneath a body that could not be decompressed: its code is the inflater's
// result.
inline constexpr const char* kDecompressionErrorDomain = "DecompressionErrorDomain";
inline constexpr const char* kHTTPRequestRunLoopMode = "HTTPRequestRunLoopMode";

enum HTTPRequestErrorType : int {
    kConnectionFailureErrorType = 1,
    kRequestTimedOutErrorType = 2,
    kAuthenticationErrorType = 3,
    kRequestCancelledErrorType = 4,
    kUnableToCreateRequestErrorType = 5,
    kInternalErrorWhileBuildingRequestType = 6,
    kInternalErrorWhileApplyingCredentialsType = 7,
    kFileManagementError = 8,
    kTooMuchRedirectionErrorType = 9,
    // A redirect that would carry a body holding credentials to another origin.
    kRedirectRefusedErrorType = 10,
};

class HTTPRequest;
using HTTPRequestPtr = std::shared_ptr<HTTPRequest>;

// What a request tells its delegate and its owning queue. Every method is optional.
class HTTPRequestDelegate {
public:
    virtual ~HTTPRequestDelegate() = default;
    virtual void requestStarted(const HTTPRequestPtr&) {}
    virtual void requestReceivedResponseHeaders(const HTTPRequestPtr&) {}
    virtual void requestFinished(const HTTPRequestPtr&) {}
    virtual void requestFailed(const HTTPRequestPtr&) {}
    // A delegate that answers true here takes the body chunk by chunk through
    // requestDidReceiveData, and the request keeps none of it.
    virtual bool respondsToRequestDidReceiveData() const { return false; }
    virtual void requestDidReceiveData(const HTTPRequestPtr&, const foundation::Data&) {}
    // Asked on the main thread when a server (or proxy) challenge finds no credentials, if the
    // matching respondsTo… answers true. The receiver fills in the request's credential fields
    // and calls retryUsingSuppliedCredentials, or calls cancelAuthentication.
    virtual bool respondsToAuthenticationNeeded() const { return false; }
    virtual void authenticationNeededForRequest(const HTTPRequestPtr&) {}
    virtual bool respondsToProxyAuthenticationNeeded() const { return false; }
    virtual void proxyAuthenticationNeededForRequest(const HTTPRequestPtr&) {}
};

// Upload and download progress receivers (the owning queue and the request's own progress
// delegates). Amounts are signed: a negative amount takes back progress reported earlier.
class ProgressDelegate {
public:
    virtual ~ProgressDelegate() = default;
    virtual void setProgress(float) {}
    virtual void requestDidReceiveBytes(const HTTPRequestPtr&, long long) {}
    virtual void requestDidSendBytes(const HTTPRequestPtr&, long long) {}
    virtual void requestIncrementDownloadSizeBy(const HTTPRequestPtr&, long long) {}
    virtual void requestIncrementUploadSizeBy(const HTTPRequestPtr&, long long) {}
};

// Cache policies (a request's cachePolicy): what a request does with its download cache.
enum CachePolicy : int {
    kCachePolicyDefault = 0,         // the cache's own defaultCachePolicy
    kCachePolicyIgnore = 1,          // neither read nor stored
    kCachePolicyRevalidate = 2,      // conditional GET; stored data when the server says current
    kCachePolicyPreferStored = 3,    // stored data whenever they exist, without asking the server
    kCachePolicyStoredOnFailure = 4, // stored data when loading fails
};
// Who asked for credentials in the last response (a request's authenticationNeeded).
enum AuthenticationNeed : int {
    kNoAuthenticationNeeded = 0,
    kServerAuthenticationNeeded = 1, // 401
    kProxyAuthenticationNeeded = 2,  // 407
};

// The life of a request, one state at a time. Every move goes through HTTPRequest::setState,
// which allows only the moves of kRequestStateTransitions below.
enum class RequestState : std::uint8_t {
    Ready,               // made, not started
    Started,             // building the message, consulting the cache, making the read stream
    AwaitingProxyScript, // the proxy script is fetched and run in the background first
    Transferring,        // the read stream is open and on the run loop
    PausedByThrottle,    // the read stream is open, kept off the run loop by the bandwidth throttle
    ResponseEnded,       // the stream reached its end: next the request finishes, follows its
                         // redirect or answers the challenge
    AwaitingCredentials, // a delegate or the dialog was asked; cancel still ends the request
    Finished,            // finished, failed or cancelled; never restarted
};

// The moves a request may make; staying in a state is always allowed.
struct RequestStateTransition {
    RequestState from;
    std::initializer_list<RequestState> to;
};
inline constexpr RequestStateTransition kRequestStateTransitions[] = {
    {RequestState::Ready, {RequestState::Started, RequestState::Finished}},
    {RequestState::Started,
     {RequestState::AwaitingProxyScript, RequestState::Transferring, RequestState::PausedByThrottle,
      RequestState::Finished}},
    {RequestState::AwaitingProxyScript, {RequestState::Started, RequestState::Finished}},
    // Back to Started: a time-out retry, or a dead reused connection tried once more.
    {RequestState::Transferring,
     {RequestState::PausedByThrottle, RequestState::ResponseEnded, RequestState::Started, RequestState::Finished}},
    {RequestState::PausedByThrottle, {RequestState::Transferring, RequestState::Started, RequestState::Finished}},
    // Back to Started: a redirect runs main() again, applied credentials restart the stream.
    {RequestState::ResponseEnded, {RequestState::Started, RequestState::AwaitingCredentials, RequestState::Finished}},
    {RequestState::AwaitingCredentials, {RequestState::Started, RequestState::Finished}},
    {RequestState::Finished, {}},
};
constexpr bool isAllowedRequestStateTransition(RequestState from, RequestState to) {
    if (from == to) return true;
    for (const auto& t : kRequestStateTransitions)
        if (t.from == from)
            for (RequestState allowed : t.to)
                if (allowed == to) return true;
    return false;
}
const char* requestStateName(RequestState state);

// Where a response is kept (a request's cacheStoragePolicy).
enum CacheStoragePolicy : int {
    kCacheStorageSession = 0,   // cleared whenever the cache's folder is set
    kCacheStoragePermanent = 1,
};

// How a request uses a download cache. Requests call it from the network thread, so every
// implementation serialises its own operations.
class CacheDelegate {
public:
    virtual ~CacheDelegate() = default;
    virtual CachePolicy defaultCachePolicy() const = 0;
    virtual void removeCachedDataForRequest(const HTTPRequest& request) = 0;
    virtual bool isCachedDataCurrentForRequest(const HTTPRequest& request) = 0;
    // maxAge 0 keeps the server's own expiry.
    virtual void storeResponseForRequest(const HTTPRequest& request, double maxAge) = 0;
    virtual std::optional<foundation::Dictionary> cachedHeadersForRequest(const HTTPRequest& request) = 0;
    virtual std::optional<foundation::Data> cachedResponseDataForRequest(const HTTPRequest& request) = 0;
    virtual std::optional<std::string> pathToCachedResponseDataForRequest(const HTTPRequest& request) = 0;
    virtual void clearCachedResponsesForStoragePolicy(int storagePolicy) = 0;
};

class HTTPRequest : public foundation::Operation {
public:
    // A selector sent to the delegate: the method to call on it with the request. Build one from
    // a member function with HTTPRequest::selector(&Class::method); it is sent only when the
    // delegate is of that class.
    using Selector = std::function<void(HTTPRequestDelegate&, const HTTPRequestPtr&)>;
    using DataSelector = std::function<void(HTTPRequestDelegate&, const HTTPRequestPtr&, const foundation::Data&)>;
    template <class T> static Selector selector(void (T::*method)(const HTTPRequestPtr&)) {
        return [method](HTTPRequestDelegate& d, const HTTPRequestPtr& r) {
            if (auto* t = dynamic_cast<T*>(&d)) (t->*method)(r);
        };
    }

    // What the default User-Agent names besides the device: the main bundle's information
    // (CFBundleDisplayName, CFBundleName, CFBundleShortVersionString, CFBundleVersion) and the
    // current locale. The shell fills it in at launch.
    struct UserAgentSource {
        foundation::Dictionary bundleInfo;
        std::string localeIdentifier = "en_US";
    };

    // Use requestWithURL; the constructor is public for subclasses and make_shared.
    explicit HTTPRequest(std::optional<foundation::URL> url);
    ~HTTPRequest() override;

    // Without a URL the request fails with code 5 when started.
    static HTTPRequestPtr requestWithURL(std::optional<foundation::URL> url);
    // Parses the text first; text that is not a URL gives a request without one.
    static HTTPRequestPtr requestWithURL(std::string_view url);
    // A new request of the same class for the same URL carrying the caller-facing settings.
    virtual HTTPRequestPtr copy() const;
    // A HEAD request that learns this request's sizes and reports through it.
    HTTPRequestPtr HEADRequest();

    // ---- Running ----
    void startAsynchronous();
    void startSynchronous();
    void start() override;
    void main() override;
    void cancel() override;
    bool isConcurrent() const override { return true; }
    bool isExecuting() const override { return inProgress(); }
    bool isFinished() const override { return state() == RequestState::Finished; }

    // ---- Request ----
    std::optional<foundation::URL> url() const { return lockedRead(url_); }
    void setURL(std::optional<foundation::URL> url);
    std::optional<foundation::URL> originalURL() const;
    std::string requestMethod() const { return lockedRead(requestMethod_); }
    void setRequestMethod(std::string v) { lockedWrite(requestMethod_, std::move(v)); }
    // A name that is not a single token, or a value holding a carriage return, line feed or NUL
    // (from here, a cookie or the user agent), fails the request with code 5 before anything is
    // sent: it would end the header early and smuggle in headers or a second request.
    void addRequestHeader(const std::string& name, const std::string& value);
    const foundation::Dictionary& requestHeaders() const { return requestHeaders_; }
    void setRequestHeaders(foundation::Dictionary headers) { requestHeaders_ = std::move(headers); }
    void appendPostData(const foundation::Data& data);
    void appendPostDataFromFile(const std::string& path);
    void setPostBody(std::optional<foundation::Data> body) { postBody_ = std::move(body); }
    const std::optional<foundation::Data>& postBody() const { return postBody_; }
    void setPostLength(unsigned long long length) { postLength_ = length; }
    unsigned long long postLength() const { return postLength_; }
    void setShouldStreamPostDataFromDisk(bool v) { shouldStreamPostDataFromDisk_ = v; }
    bool shouldStreamPostDataFromDisk() const { return shouldStreamPostDataFromDisk_; }
    void setPostBodyFilePath(std::string v) { lockedWrite(postBodyFilePath_, std::move(v)); }
    std::string postBodyFilePath() const { return lockedRead(postBodyFilePath_); }
    void setShouldCompressRequestBody(bool v) { shouldCompressRequestBody_ = v; }
    bool shouldCompressRequestBody() const { return shouldCompressRequestBody_; }
    void setAllowCompressedResponse(bool v) { allowCompressedResponse_ = v; }
    bool allowCompressedResponse() const { return allowCompressedResponse_; }
    void setUseCookiePersistence(bool v) { useCookiePersistence_ = v; }
    bool useCookiePersistence() const { return useCookiePersistence_; }
    void setUseKeychainPersistence(bool v) { useKeychainPersistence_ = v; }
    bool useKeychainPersistence() const { return useKeychainPersistence_; }
    void setUseSessionPersistence(bool v) { useSessionPersistence_ = v; }
    bool useSessionPersistence() const { return useSessionPersistence_; }
    void setRequestCookies(std::vector<network::HTTPCookie> cookies) { requestCookies_ = std::move(cookies); }
    const std::vector<network::HTTPCookie>& requestCookies() const { return requestCookies_; }
    void setUseHTTPVersionOne(bool v) { useHTTPVersionOne_ = v; }
    bool useHTTPVersionOne() const { return useHTTPVersionOne_; }
    void setValidatesSecureCertificate(bool v) { validatesSecureCertificate_ = v; }
    bool validatesSecureCertificate() const { return validatesSecureCertificate_; }
    // Background traffic: an errand of the app's that nothing it shows waits for (the configuration
    // update). Started asynchronously it runs in a queue of background traffic beside the class-wide
    // one, and isForegroundNetworkInUse leaves it out; the activity indicator shows it as any
    // other. Set before the request starts; a copy keeps it.
    void setBackgroundTraffic(bool background) { backgroundTraffic_ = background; }
    bool isBackgroundTraffic() const { return backgroundTraffic_; }
    // Seconds without bytes moving after which the request times out (0: never).
    void setTimeOutSeconds(double s) { timeOutSeconds_ = s; }
    double timeOutSeconds() const { return timeOutSeconds_; }
    // Seconds from the request's start after which it fails with the time-out error however
    // steadily bytes move, redirects, retries and the bandwidth throttle included (the
    // program's clock; the time a delegate or the dialog takes to answer a challenge is left
    // out). 0, the default, sets no such deadline.
    void setTotalTimeOutSeconds(double s) { totalTimeOutSeconds_ = s; }
    double totalTimeOutSeconds() const { return totalTimeOutSeconds_; }
    void setNumberOfTimesToRetryOnTimeout(int n) { numberOfTimesToRetryOnTimeout_ = n; }
    int numberOfTimesToRetryOnTimeout() const { return numberOfTimesToRetryOnTimeout_; }
    int retryCount() const { return retryCount_; }
    void setShouldAttemptPersistentConnection(bool v) { shouldAttemptPersistentConnection_ = v; }
    bool shouldAttemptPersistentConnection() const { return shouldAttemptPersistentConnection_; }
    void setPersistentConnectionTimeoutSeconds(double s) { persistentConnectionTimeoutSeconds_ = s; }
    double persistentConnectionTimeoutSeconds() const { return persistentConnectionTimeoutSeconds_; }
    bool connectionCanBeReused() const { return connectionCanBeReused_; }
    // The "id" of the persistent connection record this request used (0 when none).
    long long connectionID() const;
    unsigned long long requestID() const { return requestID_; }
    // A redirect sends the cookies of its new address. To another scheme, host or port it drops
    // the caller's Cookie, Authorization and Proxy-Authorization headers, and the request's own
    // user name and password are neither sent nor offered to the new server's challenge (its
    // credentials then come from the stores, the delegate or the dialog).
    void setShouldRedirect(bool v) { shouldRedirect_ = v; }
    // The body holds credentials (a signature made of secrets, a password): a redirect that
    // would send it on to another scheme, host or port is not followed, and the request fails
    // with code 10, its status and headers those of the redirect. Redirects that drop the body
    // (a GET after 301, 302 or 303) are followed as ever. Set by the code that puts them there.
    void setBodyCarriesCredentials(bool v) { bodyCarriesCredentials_ = v; }
    bool bodyCarriesCredentials() const { return bodyCarriesCredentials_; }
    bool shouldRedirect() const { return shouldRedirect_; }
    void setShouldUseRFC2616RedirectBehaviour(bool v) { shouldUseRFC2616RedirectBehaviour_ = v; }
    bool shouldUseRFC2616RedirectBehaviour() const { return shouldUseRFC2616RedirectBehaviour_; }
    int redirectCount() const { return redirectCount_; }
    void setProxyHost(std::string v) { lockedWrite(proxyHost_, std::move(v)); }
    std::string proxyHost() const { return lockedRead(proxyHost_); }
    void setProxyPort(int port) { proxyPort_ = port; }
    int proxyPort() const { return proxyPort_; }
    void setProxyType(std::string v) { lockedWrite(proxyType_, std::move(v)); }
    std::string proxyType() const { return lockedRead(proxyType_); }
    void setUserInfo(foundation::Dictionary info) { userInfo_ = std::move(info); }
    const foundation::Dictionary& userInfo() const { return userInfo_; }

    // ---- Authentication ----
    // Server credentials: sent up front as Basic when set without a domain, otherwise offered
    // when the server challenges.
    void setUsername(std::string v) { lockedWrite(username_, std::move(v)); }
    std::string username() const { return lockedRead(username_); }
    void setPassword(std::string v) { lockedWrite(password_, std::move(v)); }
    std::string password() const { return lockedRead(password_); }
    void setDomain(std::string v) { lockedWrite(domain_, std::move(v)); }
    std::string domain() const { return lockedRead(domain_); }
    void setProxyUsername(std::string v) { lockedWrite(proxyUsername_, std::move(v)); }
    std::string proxyUsername() const { return lockedRead(proxyUsername_); }
    void setProxyPassword(std::string v) { lockedWrite(proxyPassword_, std::move(v)); }
    std::string proxyPassword() const { return lockedRead(proxyPassword_); }
    void setProxyDomain(std::string v) { lockedWrite(proxyDomain_, std::move(v)); }
    std::string proxyDomain() const { return lockedRead(proxyDomain_); }
    AuthenticationNeed authenticationNeeded() const { return authenticationNeeded_; }
    std::string authenticationScheme() const { return lockedRead(authenticationScheme_); }
    std::string authenticationRealm() const { return lockedRead(authenticationRealm_); }
    std::string proxyAuthenticationScheme() const { return lockedRead(proxyAuthenticationScheme_); }
    std::string proxyAuthenticationRealm() const { return lockedRead(proxyAuthenticationRealm_); }
    int authenticationRetryCount() const { return authenticationRetryCount_; }
    int proxyAuthenticationRetryCount() const { return proxyAuthenticationRetryCount_; }
    void setShouldPresentAuthenticationDialog(bool v) { shouldPresentAuthenticationDialog_ = v; }
    bool shouldPresentAuthenticationDialog() const { return shouldPresentAuthenticationDialog_; }
    void setShouldPresentProxyAuthenticationDialog(bool v) { shouldPresentProxyAuthenticationDialog_ = v; }
    bool shouldPresentProxyAuthenticationDialog() const { return shouldPresentProxyAuthenticationDialog_; }
    void setShouldPresentCredentialsBeforeChallenge(bool v) { shouldPresentCredentialsBeforeChallenge_ = v; }
    bool shouldPresentCredentialsBeforeChallenge() const { return shouldPresentCredentialsBeforeChallenge_; }
    // Called by whoever was asked for credentials (delegate or dialog) once it has filled in the
    // credential fields, or when the user gave up (the request fails with code 3).
    virtual void retryUsingSuppliedCredentials();
    virtual void cancelAuthentication();
    void addBasicAuthenticationHeader(const std::string& username, const std::string& password);
    // A request waiting for a delegate's or the dialog's answer (it can still be cancelled).
    bool isWaitingForCredentials() const { return state() == RequestState::AwaitingCredentials; }

    // A credentials dictionary: network::kHTTPAuthenticationUsername, …Password and, for
    // schemes that need one, …AccountDomain. Entries of the session stores refer to the very
    // dictionary they were made with.
    using Credentials = std::shared_ptr<const foundation::Dictionary>;
    struct SessionCredentials {
        Credentials credentials;
        std::string authenticationScheme;
        std::string authenticationRealm; // "" when not known
        // None for credentials that were sent unchallenged as Basic.
        std::shared_ptr<network::HTTPAuthentication> authentication;
        std::optional<foundation::URL> url; // server entries
        std::string host;                   // proxy entries
        int port = 0;
    };
    using SessionCredentialsPtr = std::shared_ptr<SessionCredentials>;
    const Credentials& requestCredentials() const { return requestCredentials_; }
    const Credentials& proxyCredentials() const { return proxyCredentials_; }

    // Class-wide session stores (guarded by sessionCredentialsLock).
    static std::vector<SessionCredentialsPtr> sessionCredentialsStore();
    static std::vector<SessionCredentialsPtr> sessionProxyCredentialsStore();
    // Replaces an entry holding equal credentials.
    static void storeAuthenticationCredentialsInSessionStore(const SessionCredentialsPtr& entry);
    static void storeProxyAuthenticationCredentialsInSessionStore(const SessionCredentialsPtr& entry);
    // Removes the first entry made with that very dictionary.
    static void removeAuthenticationCredentialsFromSessionStore(const Credentials& credentials);
    static void removeProxyAuthenticationCredentialsFromSessionStore(const Credentials& credentials);
    // Forgets the server credentials and the session cookies of this run, and the default
    // cache's session-only responses.
    static void clearSession();

    // Persistent credentials (the platform's credential storage; permanent ones live in the
    // keychain). Protection spaces use the default authentication method.
    static void saveCredentialsForHost(const network::URLCredential& credential, const std::string& host, int port,
                                       const std::string& protocol, const std::string& realm);
    static std::optional<network::URLCredential> savedCredentialsForHost(const std::string& host, int port,
                                                                         const std::string& protocol,
                                                                         const std::string& realm);
    static void removeCredentialsForHost(const std::string& host, int port, const std::string& protocol,
                                         const std::string& realm);
    static void saveCredentialsForProxy(const network::URLCredential& credential, const std::string& host, int port,
                                        const std::string& realm);
    static std::optional<network::URLCredential> savedCredentialsForProxy(const std::string& host, int port,
                                                                          const std::string& protocol,
                                                                          const std::string& realm);
    static void removeCredentialsForProxy(const std::string& host, int port, const std::string& realm);
    // Saves these credentials permanently for this request's server (or proxy) and realm.
    void saveCredentialsToKeychain(const foundation::Dictionary& credentials);
    void saveProxyCredentialsToKeychain(const foundation::Dictionary& credentials);
    // Tests only: leaves the request as a challenge would (who asked: 1 server, 2 proxy; the
    // schemes and the server realm named), without a server.
    void setAuthenticationChallengeForTesting(int needed, std::string scheme, std::string realm,
                                              std::string proxyScheme = {}) {
        authenticationNeeded_ = static_cast<AuthenticationNeed>(needed);
        lockedWrite(authenticationScheme_, std::move(scheme));
        lockedWrite(authenticationRealm_, std::move(realm));
        lockedWrite(proxyAuthenticationScheme_, std::move(proxyScheme));
    }

    // ---- Proxies ----
    // With no proxy host or port set, the request asks for its proxy: the auto-configuration
    // script at PACurl when set, otherwise the system settings (which may name a script too).
    // An asynchronous request fetches and runs the script in the background and starts once it
    // has answered; a synchronous one does so on its own thread.
    void setPACurl(std::optional<foundation::URL> url);
    std::optional<foundation::URL> PACurl() const;
    // The proxies (entries of platform/network/Proxy.h, best first) that the script at `pacURL`
    // names for `url`: empty (go direct) when the script cannot be fetched, nullopt when it
    // fails to run or answers nothing usable, or when `stop` is set before it has answered.
    static std::optional<std::vector<foundation::Dictionary>> proxiesForURL(
        const foundation::URL& url, const foundation::URL& pacURL,
        std::shared_ptr<const std::atomic<bool>> stop = nullptr);

    // ---- Download cache ----
    // A request that reads and writes `cache` (and, when given, uses `policy`).
    static HTTPRequestPtr requestWithURL(std::optional<foundation::URL> url, std::shared_ptr<CacheDelegate> cache,
                                         int policy = kCachePolicyDefault);
    // Starts as the class default cache; a method other than GET drops it when the request runs.
    std::shared_ptr<CacheDelegate> downloadCache() const;
    void setDownloadCache(std::shared_ptr<CacheDelegate> cache);
    // kCachePolicyDefault becomes the cache's default when the request runs.
    CachePolicy cachePolicy() const { return cachePolicy_; }
    void setCachePolicy(CachePolicy policy) { cachePolicy_ = policy; }
    CacheStoragePolicy cacheStoragePolicy() const { return cacheStoragePolicy_; }
    void setCacheStoragePolicy(CacheStoragePolicy policy) { cacheStoragePolicy_ = policy; }
    // A number that names no policy is the default one.
    static CachePolicy cachePolicyFromNumber(int policy);
    // Seconds the stored response stays current; 0 keeps the server's expiry.
    double secondsToCache() const { return secondsToCache_; }
    void setSecondsToCache(double seconds) { secondsToCache_ = seconds; }
    // The response came from the cache, not (or not wholly) from the network.
    bool didUseCachedResponse() const { return didUseCachedResponse_; }
    // Finishes the request with the stored response; false when the cache cannot answer.
    bool useDataFromCache();
    // The cache every new request starts with (none until set).
    static std::shared_ptr<CacheDelegate> defaultCache();
    static void setDefaultCache(std::shared_ptr<CacheDelegate> cache);
    // What ending a session does to the default cache (if any): its session-only responses go.
    static void clearDefaultCacheSessionResponses();

    // ---- Downloads ----
    void setDownloadDestinationPath(std::string v) { lockedWrite(downloadDestinationPath_, std::move(v)); }
    std::string downloadDestinationPath() const { return lockedRead(downloadDestinationPath_); }
    void setTemporaryFileDownloadPath(std::string v) { lockedWrite(temporaryFileDownloadPath_, std::move(v)); }
    std::string temporaryFileDownloadPath() const { return lockedRead(temporaryFileDownloadPath_); }
    void setAllowResumeForFileDownloads(bool v) { allowResumeForFileDownloads_ = v; }
    bool allowResumeForFileDownloads() const { return allowResumeForFileDownloads_; }

    // ---- Delegates and callbacks ----
    std::shared_ptr<HTTPRequestDelegate> delegate() const;
    void setDelegate(std::weak_ptr<HTTPRequestDelegate> delegate);
    std::shared_ptr<HTTPRequestDelegate> queue() const;
    void setQueue(std::weak_ptr<HTTPRequestDelegate> queue);
    std::shared_ptr<ProgressDelegate> uploadProgressDelegate() const;
    void setUploadProgressDelegate(std::weak_ptr<ProgressDelegate> delegate);
    std::shared_ptr<ProgressDelegate> downloadProgressDelegate() const;
    void setDownloadProgressDelegate(std::weak_ptr<ProgressDelegate> delegate);
    // Empty selectors send nothing.
    void setDidStartSelector(Selector s) { didStartSelector_ = std::move(s); }
    void setDidReceiveResponseHeadersSelector(Selector s) { didReceiveResponseHeadersSelector_ = std::move(s); }
    void setDidFinishSelector(Selector s) { didFinishSelector_ = std::move(s); }
    void setDidFailSelector(Selector s) { didFailSelector_ = std::move(s); }
    // A custom data selector counts as understood by the delegate.
    void setDidReceiveDataSelector(DataSelector s);
    void setShowAccurateProgress(bool v) { showAccurateProgress_ = v; }
    bool showAccurateProgress() const { return showAccurateProgress_; }
    void setShouldResetUploadProgress(bool v) { shouldResetUploadProgress_ = v; }
    void setShouldResetDownloadProgress(bool v) { shouldResetDownloadProgress_ = v; }
    HTTPRequest* mainRequest() const { return mainRequest_; }

    // ---- Response ----
    RequestState state() const { return state_.load(); }
    // The stream has ended (the request may still go on: a redirect, a challenge) or the
    // request is finished.
    bool complete() const {
        const RequestState s = state();
        return s == RequestState::ResponseEnded || s == RequestState::Finished;
    }
    bool inProgress() const {
        const RequestState s = state();
        return s != RequestState::Ready && s != RequestState::Finished;
    }
    const std::optional<foundation::Error>& error() const { return error_; }
    int responseStatusCode() const { return responseStatusCode_; }
    std::string responseStatusMessage() const { return lockedRead(responseStatusMessage_); }
    const std::optional<foundation::Dictionary>& responseHeaders() const { return responseHeaders_; }
    const std::vector<network::HTTPCookie>& responseCookies() const { return responseCookies_; }
    // The body, inflated when it came gzip-encoded; nullopt when it cannot be inflated.
    std::optional<foundation::Data> responseData() const;
    std::optional<std::string> responseString() const;
    const foundation::Data& rawResponseData() const { return rawResponseData_; }
    bool isResponseCompressed() const;
    unsigned long responseEncoding() const { return responseEncoding_; }
    void setDefaultResponseEncoding(unsigned long e) { defaultResponseEncoding_ = e; }
    unsigned long defaultResponseEncoding() const { return defaultResponseEncoding_; }
    unsigned long long contentLength() const { return contentLength_; }
    unsigned long long partialDownloadSize() const { return partialDownloadSize_; }
    unsigned long long totalBytesRead() const { return totalBytesRead_; }
    unsigned long long totalBytesSent() const { return totalBytesSent_; }
    // Bytes asked of the stream per read, by the expected length.
    static std::size_t readSizeForContentLength(unsigned long long contentLength);
    // The most a response body may take in memory, class-wide (16 MiB unless set): a body kept
    // in memory that grows past it, or a gzip body that inflates past it, fails the request
    // (code 8). Downloads to a file keep their size; their inflation stops past this limit
    // and past 100 times the compressed size. The largest reply read in memory is a feed's, held
    // to 16 MiB; a reader that takes less says so with setMaxResponseBodySize, and none takes more,
    // so a reply no reader would take is neither held nor inflated.
    static constexpr std::size_t kDefaultMaxInMemoryBodySize = std::size_t{16} << 20;
    static std::size_t maxInMemoryBodySize();
    static void setMaxInMemoryBodySize(std::size_t bytes);
    // The most this request keeps of a body in memory, for a reader that takes less than the
    // class-wide limit: a body declared or grown past it, or inflating past it, fails the request
    // (code 8) as soon as that is known, so a reply its reader would refuse is neither read whole
    // nor held. 0, the default, leaves the class-wide limit alone; downloads to a file are not
    // held in memory and keep their size. Set before the request starts; a copy keeps it.
    void setMaxResponseBodySize(std::size_t bytes) { maxResponseBodySize_ = bytes; }
    // What this request keeps at most: its own limit, or the class-wide one when that is lower.
    std::size_t maxResponseBodySize() const;

    // ---- Class-wide ----
    static double defaultTimeOutSeconds();
    static void setDefaultTimeOutSeconds(double seconds);
    static std::shared_ptr<foundation::OperationQueue> sharedQueue();
    // Whether any request runs (the activity indicator shows then).
    static bool isNetworkInUse();
    // Whether a request runs that is no background traffic: what a program waits for.
    static bool isForegroundNetworkInUse();
    static void setShouldUpdateNetworkActivityIndicator(bool update);
    static std::optional<std::string> defaultUserAgentString();
    static void setUserAgentSource(UserAgentSource source);
    static void expirePersistentConnections();
    // Program termination, once every request has ended: closes the idle connections and stops
    // and joins the network thread. A request started later starts a new one.
    static void stopNetworkThread();
    // Records in the persistent-connection pool (tests).
    static std::size_t persistentConnectionCount();
    static std::vector<network::HTTPCookie> sessionCookies();
    static void setSessionCookies(std::vector<network::HTTPCookie> cookies);
    static void addSessionCookie(const network::HTTPCookie& cookie);

    // ---- Utilities: gzip, Base64, dates, MIME types ----
    static std::optional<foundation::Data> compressData(const foundation::Data& data);
    static int compressDataFromFile(const std::string& source, const std::string& destination);
    static int compressDataFromSource(std::FILE* source, std::FILE* destination);
    // nullopt on any error; `zlibResult`, when given, receives the inflater's result. Output
    // beyond maxInMemoryBodySize() stops the inflation with Z_MEM_ERROR.
    static std::optional<foundation::Data> uncompressZippedData(const foundation::Data& data, int* zlibResult = nullptr);
    // The same with output beyond `limit` stopping the inflation.
    static std::optional<foundation::Data> uncompressZippedData(const foundation::Data& data, std::size_t limit,
                                                                int* zlibResult);
    // Output beyond both maxInMemoryBodySize() and 100 times the compressed size stops the
    // inflation with Z_MEM_ERROR (what was written stays for the caller to remove).
    static int uncompressZippedDataFromFile(const std::string& source, const std::string& destination);
    static int uncompressZippedDataFromSource(std::FILE* source, std::FILE* destination);
    static std::string base64forData(const foundation::Data& data);
    static std::optional<foundation::Date> dateFromRFC1123String(const std::string& text);
    static std::optional<std::string> mimeTypeForFileAtPath(const std::string& path);

    // ---- Bandwidth throttling (class-wide; a limit of 0 means no limit) ----
    static constexpr unsigned long kWWANBandwidthLimit = 14800;
    static bool isBandwidthThrottled();
    static unsigned long maxBandwidthPerSecond();
    static void setMaxBandwidthPerSecond(unsigned long bytes);
    static unsigned long averageBandwidthUsedPerSecond();
    static unsigned long bandwidthUsedInLastSecond();
    static std::optional<foundation::Date> throttleWakeUpTime();
    static void incrementBandwidthUsedInLastSecond(unsigned long bytes);
    static void measureBandwidthUsage();
    static void recordBandwidthUsage();
    // Bytes an upload may read now; sets the wake-up time when the second's budget is spent.
    static unsigned long maxUploadReadLength();
    // What a download read of `wanted` bytes is cut to under the current budget.
    static std::size_t throttledReadSize(std::size_t wanted);
    static void setShouldThrottleBandwidthForWWAN(bool throttle);
    static void throttleBandwidthForWWANUsingLimit(unsigned long limit);
    static void reachabilityChanged();
    // Tests: forget every measurement and setting.
    static void resetBandwidthThrottling();
    // The timeout of a "Keep-Alive" header that makes a connection reusable (max above 5).
    static std::optional<double> keepAliveTimeout(const std::string& keepAliveHeader);

protected:
    virtual HTTPRequestPtr newRequestOfSameClass(const std::optional<foundation::URL>& url) const;
    HTTPRequestPtr self() { return std::static_pointer_cast<HTTPRequest>(shared_from_this()); }

    // Seams for the authentication, throttling and cache work.
    virtual void applyAuthorizationHeader();
    virtual void attemptToApplyCredentialsAndResume();
    void attemptToApplyProxyCredentialsAndResume();
    virtual void performThrottling();
    friend class ThrottledInputStream;

    void failWithError(const foundation::Error& error);
    // Text and address properties are read and written whole under the property lock, so a
    // caller on one thread never sees one half-written by another (the request's own thread
    // writes some of them while it runs: a redirect's URL, the status line, a challenge's scheme).
    template <class T> T lockedRead(const T& field) const {
        std::lock_guard lock(propertyLock_);
        return field;
    }
    template <class T, class V> void lockedWrite(T& field, V&& value) {
        std::lock_guard lock(propertyLock_);
        field = std::forward<V>(value);
    }
    void markAsFinished();
    // Turns what the caller added into the body, once; subclasses that assemble a body of their
    // own (forms) do so here and then call this.
    virtual void buildPostBody();
    bool haveBuiltPostBody() const { return haveBuiltPostBody_; }

    friend class NetworkQueue;

public:
    // A record of the persistent-connection pool.
    using ConnectionRecord = net::ConnectionRecord;

private:
    // The one way the request changes state; a move kRequestStateTransitions does not allow is
    // a fault of the engine's (logged, and stopped in debug builds).
    void setState(RequestState next);

    // Authentication.
    struct ChallengeSide;
    static const ChallengeSide kServerSide, kProxySide;
    void answerChallenge(const ChallengeSide& side);
    bool applySideCredentials(const ChallengeSide& side, const Credentials& credentials);
    SessionCredentialsPtr findSessionAuthenticationCredentials();
    SessionCredentialsPtr findSessionProxyAuthenticationCredentials();
    Credentials findCredentials();
    Credentials findProxyCredentials();
    bool applyCredentials(const Credentials& credentials);
    bool applyProxyCredentials(const Credentials& credentials);
    bool askDelegateForCredentials();
    bool askDelegateForProxyCredentials();
    bool askDelegate(bool proxy);
    bool showAuthenticationDialog();
    bool showProxyAuthenticationDialog();
    void beginWaitingForCredentials();
    void endCredentialsWait();
    void performOnRequestLoop(std::function<void()> fn);
    void storeUnchallengedCredentials();
    // Scheme, host and effective port.
    using Origin = std::tuple<std::string, std::string, int>;
    // The origin the request's own user name and password (and its main request's) answer for.
    std::optional<Origin> credentialsOrigin() const;
    bool ownCredentialsApply() const;
    // After a redirect to another origin: what was learnt from the old server's challenge.
    void forgetServerChallenge();

    // Building and sending.
    void copySharedSettingsTo(HTTPRequest& r) const;
    void setupPostBody();
    void buildRequestHeaders();
    void applyCookieHeader();
    // The reason the message cannot go on the wire as it is (a header that would split it).
    std::optional<foundation::Error> unsendableRequestError() const;
    void startRequest();
    // The steps of startRequest, in order.
    void resetForNewStream();
    bool createReadStream();
    void applySecureTransportSettings();
    std::shared_ptr<network::HTTPReadStream> attachToPersistentConnection();
    void scheduleUnlessThrottlePaused();
    bool openReadStream(const std::shared_ptr<network::HTTPReadStream>& previousStream);
    void startStatusTimer();
    void resetProgress();
    // Whether a bandwidth-throttle pause is in force now.
    static bool throttlePauseInForce();
    // The request's stream is on the run loop.
    bool readStreamIsScheduled() const;
    void retryUsingNewConnection();
    void scheduleReadStream();
    void unscheduleReadStream();
    void destroyReadStream();
    void cancelLoad();
    void setStatusTimer(std::shared_ptr<foundation::Timer> timer);
    void checkRequestStatus();
    bool shouldTimeOut() const;
    bool pastTotalDeadline() const;

    // Reading.
    void handleNetworkEvent(network::HTTPReadStream::Event event);
    void handleStreamError();
    void readResponseHeaders();
    void parseStringEncodingFromHeaders();
    // Whether the connection may carry another request, from the response's version and its
    // "Connection" and "Keep-Alive" fields.
    void readKeepAliveTerms(bool http10, const std::string* connection, const std::string* keepAlive);
    void handleBytesAvailable();
    void handleStreamComplete();
    void performRedirect();
    void removeTemporaryDownloadFile();
    void removePostDataFile();
    std::optional<foundation::Error> moveDownloadIntoPlace();

    // Notifications.
    void requestStarted();
    void requestReceivedResponseHeaders();
    void requestFinished();
    void sendToDelegate(const Selector& selector, bool toQueue,
                        void (HTTPRequestDelegate::*queueMethod)(const HTTPRequestPtr&));

    // Progress.
    void updateProgressIndicators();
    void updateUploadProgress();
    void updateDownloadProgress();
    // Each returns the request's own progress delegate it reported to (when there is one).
    std::shared_ptr<ProgressDelegate> incrementUploadSizeBy(long long amount);
    std::shared_ptr<ProgressDelegate> incrementDownloadSizeBy(long long amount);
    void removeUploadProgressSoFar();
    // Reports to the queue, when it follows progress, and to the request's own delegate (`own`
    // names which), both read under one lock.
    std::shared_ptr<ProgressDelegate> reportProgress(void (ProgressDelegate::*method)(const HTTPRequestPtr&, long long),
                                                     long long amount,
                                                     std::weak_ptr<ProgressDelegate> HTTPRequest::*own);
    static void updateProgressIndicator(const std::shared_ptr<ProgressDelegate>& indicator, double progress,
                                        double total);

    mutable std::recursive_mutex cancelledLock_;
    mutable std::mutex propertyLock_;

    std::optional<foundation::URL> url_, originalURL_;
    // The original address is the current one (set when a stream starts before any redirect):
    // it is kept apart only once the address changes, sparing a copy of it for every request.
    // Written under the property lock.
    bool originalIsURL_ = false;
    // Changes the address under the property lock, keeping the original one apart first.
    void replaceURL(std::optional<foundation::URL> url);
    std::weak_ptr<HTTPRequestDelegate> delegate_, queue_;
    std::weak_ptr<ProgressDelegate> uploadProgressDelegate_, downloadProgressDelegate_;
    std::string requestMethod_ = "GET";
    std::optional<foundation::Data> postBody_, compressedPostBody_;
    bool shouldStreamPostDataFromDisk_ = false;
    std::string postBodyFilePath_, compressedPostBodyFilePath_;
    bool didCreateTemporaryPostDataFile_ = false;
    std::FILE* postBodyWriteStream_ = nullptr;
    foundation::Dictionary requestHeaders_;
    bool haveBuiltRequestHeaders_ = false, haveBuiltPostBody_ = false;
    std::optional<foundation::Dictionary> responseHeaders_;
    std::vector<network::HTTPCookie> requestCookies_, responseCookies_;
    // The "Cookie" header the request built from cookies (rebuilt for each redirect's address).
    std::string builtCookieHeader_;
    bool useCookiePersistence_ = true, useKeychainPersistence_ = false, useSessionPersistence_ = true;
    bool allowCompressedResponse_ = true, shouldCompressRequestBody_ = false;
    std::string downloadDestinationPath_, temporaryFileDownloadPath_;
    std::FILE* fileDownloadOutputStream_ = nullptr;
    bool allowResumeForFileDownloads_ = false;
    std::atomic<RequestState> state_{RequestState::Ready};
    std::optional<foundation::Error> error_;
    // Authentication state.
    std::string username_, password_, domain_, proxyUsername_, proxyPassword_, proxyDomain_;
    // Set when a delegate or the dialog is asked for the server's credentials: what they fill in
    // is for the server that asked. Until then the fields are for the original URL's origin.
    std::optional<Origin> credentialsOrigin_;
    std::string authenticationScheme_, authenticationRealm_, proxyAuthenticationScheme_, proxyAuthenticationRealm_;
    int authenticationRetryCount_ = 0, proxyAuthenticationRetryCount_ = 0;
    bool shouldPresentAuthenticationDialog_ = false, shouldPresentProxyAuthenticationDialog_ = true;
    std::shared_ptr<network::HTTPAuthentication> requestAuthentication_, proxyAuthentication_;
    Credentials requestCredentials_, proxyCredentials_;
    // The head of the last challenge, kept while credentials are sought.
    std::shared_ptr<network::HTTPMessage> challengeResponse_;
    // The loop the request runs on (answers from the main thread are handed back to it).
    std::atomic<foundation::RunLoop*> authenticationLoop_{nullptr};

    // Proxy state.
    // Gives the new read stream its proxy, looking one up when none is set; false when the
    // request failed for want of proxy information.
    bool applyProxySettings();
    // The auto-configuration script that names this request's proxies, if any does.
    std::optional<foundation::URL> proxyScriptURL() const;
    // The system's proxies for url_: looked up once per start of the stream, for both the
    // script check and the choice of proxy.
    const std::vector<foundation::Dictionary>& systemProxies() const;
    // What the script answered, and for which URL (a redirect asks it again).
    struct ScriptProxies {
        foundation::URL url;
        std::optional<std::vector<foundation::Dictionary>> proxies;
    };
    // What a request learns about proxies beyond its own host and port: the script the caller
    // named, the system's proxies and the script's answer. A request that goes direct (nearly
    // every one) needs none of it, so it is made on first use rather than with every request.
    struct ProxyLookup {
        std::optional<foundation::URL> PACurl;
        std::optional<std::pair<foundation::URL, std::vector<foundation::Dictionary>>> systemProxies;
        std::optional<ScriptProxies> scriptProxies;
        std::shared_ptr<std::atomic<bool>> stop; // see proxyScriptStop
    };
    // Made under the property lock (the caller may name a script from its own thread).
    mutable std::unique_ptr<ProxyLookup> proxyLookup_;
    ProxyLookup& proxyLookup() const;
    ProxyLookup& proxyLookupLocked() const; // the property lock held
    // The script the caller named, if any.
    const foundation::URL* namedProxyScript() const {
        return proxyLookup_ && proxyLookup_->PACurl ? &*proxyLookup_->PACurl : nullptr;
    }
    // The script's answer when it was for the current URL.
    const ScriptProxies* scriptProxiesForURL() const {
        return proxyLookup_ && proxyLookup_->scriptProxies && url_ && proxyLookup_->scriptProxies->url == *url_
                   ? &*proxyLookup_->scriptProxies
                   : nullptr;
    }
    // Set when the request fails or is cancelled: a proxy script still being fetched or run for
    // it stops then. The flag the script's work watches is made with that work (under the
    // property lock, as is proxyScriptStopped_), not with every request.
    bool proxyScriptStopped_ = false;
    std::shared_ptr<std::atomic<bool>> proxyScriptStop() const;
    void stopProxyScript();
    // True when the proxies must first come from a script: it is fetched and run off the
    // request's thread (an asynchronous request's network thread serves other streams
    // meanwhile) and startRequest runs again with the answer.
    bool awaitingProxyScript();

    // Download cache state.
    std::shared_ptr<CacheDelegate> downloadCache_ = defaultCache();
    CachePolicy cachePolicy_ = kCachePolicyDefault;
    CacheStoragePolicy cacheStoragePolicy_ = kCacheStorageSession;
    double secondsToCache_ = 0;
    bool didUseCachedResponse_ = false;
    // The conditional headers came from the cache (so a later run for another URL drops them).
    bool addedConditionalCacheHeaders_ = false;
    // Settles the policy and adds the conditional headers; true when stored data finished the
    // request instead.
    bool consultDownloadCache();
    void offerResponseToDownloadCache();

    foundation::Data rawResponseData_;
    mutable std::optional<std::optional<foundation::Data>> inflatedResponseData_;
    std::shared_ptr<network::HTTPMessage> request_;
    std::shared_ptr<network::HTTPReadStream> readStream_;
    // What the last response head asked for: credentials (acted on once its body has ended)…
    AuthenticationNeed authenticationNeeded_ = kNoAuthenticationNeeded;
    bool shouldPresentCredentialsBeforeChallenge_ = true;
    int responseStatusCode_ = 0;
    std::string responseStatusMessage_;
    unsigned long long contentLength_ = 0, partialDownloadSize_ = 0, postLength_ = 0, totalBytesRead_ = 0,
                       totalBytesSent_ = 0, lastBytesRead_ = 0, lastBytesSent_ = 0, uploadBufferSize_ = 0;
    Selector didStartSelector_, didReceiveResponseHeadersSelector_, didFinishSelector_, didFailSelector_;
    DataSelector didReceiveDataSelector_;
    bool customDataSelector_ = false;
    std::optional<foundation::Date> lastActivityTime_;
    double timeOutSeconds_;
    double totalTimeOutSeconds_ = 0;
    std::size_t maxResponseBodySize_ = 0;
    // When the total deadline's clock started (the first run of main(), moved on by every wait
    // for credentials), and when the current such wait began; NaN: not yet. Seconds of the
    // program's clock, read on the request's thread and written where the answer comes.
    std::atomic<double> startedAt_{std::numeric_limits<double>::quiet_NaN()};
    std::atomic<double> waitingForCredentialsSince_{std::numeric_limits<double>::quiet_NaN()};
    bool shouldResetUploadProgress_ = true, shouldResetDownloadProgress_ = true, showAccurateProgress_ = true,
         updatedProgress_ = false;
    HTTPRequest* mainRequest_ = nullptr;
    unsigned long defaultResponseEncoding_ = foundation::kISOLatin1StringEncoding,
                  responseEncoding_ = foundation::kISOLatin1StringEncoding;
    foundation::Dictionary userInfo_;
    bool useHTTPVersionOne_ = false;
    bool shouldRedirect_ = true, shouldUseRFC2616RedirectBehaviour_ = false;
    bool bodyCarriesCredentials_ = false;
    // …or a redirect, to the address already in url_ (followed once its body has ended).
    bool needsRedirect_ = false;
    int redirectCount_ = 0;
    bool validatesSecureCertificate_ = true;
    bool backgroundTraffic_ = false;
    std::string proxyHost_, proxyType_;
    int proxyPort_ = 0;
    int numberOfTimesToRetryOnTimeout_ = 0, retryCount_ = 0;
    bool shouldAttemptPersistentConnection_ = true;
    double persistentConnectionTimeoutSeconds_ = 60.0;
    bool connectionCanBeReused_ = false;
    ConnectionRecordPtr connectionInfo_;
    unsigned long long requestID_ = 0;
    // One of the two modes a request runs in (both names live for the whole run), so that a
    // request neither copies the name when it is made nor for each stream and watch it starts.
    const char* runLoopMode_ = foundation::kDefaultRunLoopMode;
    std::shared_ptr<foundation::Timer> statusTimer_;
};

} // namespace quillan::net
