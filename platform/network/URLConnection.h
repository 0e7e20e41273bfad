#pragma once
// The platform's URL connection: loads one request over http or https and tells its delegate
// what happens, on the run loop of the thread that started it (the main loop in the app):
// redirects (the delegate may change or refuse the next request), authentication challenges of
// the server (with a proposed credential when one is known), the response, the body as it
// arrives, whether to cache the response, and the end or the failure. Built on the platform's
// HTTP read stream (libcurl), so certificates and host names are checked, nothing is decoded or
// followed behind the connection's back, and its time-out runs on the program's clock (the
// virtual clock under tests).
//
// A started connection keeps itself alive until it finishes, fails or is cancelled; the
// delegate is not owned (the owner of a connection is usually its delegate).

#include "platform/foundation/Error.h"
#include "platform/foundation/RunLoop.h"
#include "platform/network/URLCredentialStorage.h"
#include "platform/network/URLRequest.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quillan::network {

class URLConnection;
class HTTPReadStream;
class HTTPAuthentication;

struct URLAuthenticationChallenge {
    URLProtectionSpace protectionSpace;
    std::optional<URLCredential> proposedCredential;
    int previousFailureCount = 0;
    URLResponse failureResponse; // the 401 that asked
    std::uint64_t id = 0;        // which challenge an answer is for
};

class URLConnectionDelegate {
public:
    virtual ~URLConnectionDelegate() = default;
    // Asked before following a redirect: answer the request to send (the proposed one, a changed
    // one) or nullopt to stop; stopping makes the redirect response itself the final response.
    // A redirect to a scheme other than http(s) is asked too; sent on, it fails as unsupported.
    virtual std::optional<URLRequest> willSendRequest(const std::shared_ptr<URLConnection>& connection,
                                                      const URLRequest& request,
                                                      const URLResponse& redirectResponse);
    // The server asked for credentials. Answer, now or later, with the connection's
    // useCredential, continueWithoutCredential or cancelAuthenticationChallenge. The default
    // uses the proposed credential once and otherwise continues without one.
    virtual void didReceiveAuthenticationChallenge(const std::shared_ptr<URLConnection>& connection,
                                                   const URLAuthenticationChallenge& challenge);
    virtual void didReceiveResponse(const std::shared_ptr<URLConnection>&, const URLResponse&) {}
    virtual void didReceiveData(const std::shared_ptr<URLConnection>&, const foundation::Data&) {}
    // Answer the response to store, or nullopt to keep it out of the cache.
    virtual std::optional<CachedURLResponse> willCacheResponse(const std::shared_ptr<URLConnection>&,
                                                               const CachedURLResponse& cached) {
        return cached;
    }
    virtual void connectionDidFinishLoading(const std::shared_ptr<URLConnection>&) {}
    virtual void didFailWithError(const std::shared_ptr<URLConnection>&, const foundation::Error&) {}
};

class URLConnection : public std::enable_shared_from_this<URLConnection> {
public:
    static constexpr int kMaximumRedirects = 16;
    // The private mode synchronous loads run their loop in, so nothing else on it runs meanwhile.
    static constexpr const char* kSynchronousRunLoopMode = "URLConnectionSynchronousMode";

    // A connection for the request, started at once on the current thread's run loop unless
    // `startImmediately` is false. nullptr when the request has no URL.
    static std::shared_ptr<URLConnection> connectionWithRequest(const URLRequest& request,
                                                               std::weak_ptr<URLConnectionDelegate> delegate,
                                                               bool startImmediately = true);

    // Loads the request on the calling thread, running its loop in a private mode until the
    // reply has come, failed or timed out. The body on success (also for a status of 400 or
    // more); nullopt with `error` set on failure. `response` receives the last response.
    static std::optional<foundation::Data> sendSynchronousRequest(const URLRequest& request,
                                                                  URLResponse* response,
                                                                  foundation::Error* error,
                                                                  std::size_t maximumResponseLength = 0);

    // Subclasses create through make_shared and call start() themselves.
    URLConnection(const URLRequest& request, std::weak_ptr<URLConnectionDelegate> delegate);
    virtual ~URLConnection();
    URLConnection(const URLConnection&) = delete;
    URLConnection& operator=(const URLConnection&) = delete;

    // Before start(): where the delegate hears from the connection (default: the current
    // thread's loop in the common modes).
    void scheduleInRunLoop(foundation::RunLoop& loop, const std::string& mode);
    void start();
    // Stops loading; the delegate hears nothing more.
    void cancel();

    // Replies longer than this many bytes fail with kURLErrorDataLengthExceedsMaximum; 0 means
    // no limit. Set before start().
    void setMaximumResponseLength(std::size_t bytes) { maximumResponseLength_ = bytes; }
    std::size_t maximumResponseLength() const { return maximumResponseLength_; }

    // The request as first given, and as currently being sent (after redirects).
    const URLRequest& originalRequest() const { return originalRequest_; }
    const URLRequest& currentRequest() const { return currentRequest_; }
    bool isLoading() const { return state_ == State::Loading || state_ == State::Challenged; }

    // Answers to an authentication challenge (ignored when `challenge` is not the one pending).
    void useCredential(const URLCredential& credential, const URLAuthenticationChallenge& challenge);
    void continueWithoutCredential(const URLAuthenticationChallenge& challenge);
    void cancelAuthenticationChallenge(const URLAuthenticationChallenge& challenge);

private:
    enum class State { Idle, Loading, Challenged, Done };

    void send();
    void onStreamEvent(int event);
    void handleResponseHead();
    bool maybeRedirect(const URLResponse& response);
    bool maybeChallenge(const URLResponse& response);
    void deliverResponse(const URLResponse& response);
    void deliverData(foundation::Data data);
    void finish();
    void fail(foundation::Error error);
    void closeStream();
    void armTimeout();
    void noteActivity();
    void onTimeoutCheck();
    bool serveFromCache();
    std::shared_ptr<URLConnectionDelegate> delegateRef() const { return delegate_.lock(); }

    URLRequest originalRequest_;
    URLRequest currentRequest_;
    std::weak_ptr<URLConnectionDelegate> delegate_;
    foundation::RunLoop* loop_ = nullptr;
    std::string mode_ = foundation::kRunLoopCommonModes;
    std::size_t maximumResponseLength_ = 0;

    State state_ = State::Idle;
    std::shared_ptr<URLConnection> selfRetain_;
    std::shared_ptr<HTTPReadStream> stream_;
    std::shared_ptr<foundation::Timer> timer_;
    foundation::Date lastActivity_;
    bool headHandled_ = false;
    bool responseDelivered_ = false;
    std::size_t received_ = 0;
    int redirects_ = 0;

    // Caching of the final response.
    std::optional<URLResponse> finalResponse_;
    foundation::Data cacheBody_;
    bool mayCache_ = false;
    std::optional<CachedURLResponse> revalidating_; // stored response whose validators went out

    // Authentication.
    std::shared_ptr<HTTPAuthentication> authentication_;
    std::optional<URLAuthenticationChallenge> pendingChallenge_;
    std::optional<URLCredential> appliedCredential_;
    URLProtectionSpace appliedSpace_;
    std::uint64_t nextChallengeId_ = 1;
    int failures_ = 0;
};

} // namespace quillan::network
