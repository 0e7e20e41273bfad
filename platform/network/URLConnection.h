#pragma once
// The platform's URL connection: loads one request over http or https and tells its delegate
// what happens, on the run loop of the thread that started it (the main loop in the app):
// redirects (the delegate may change or refuse the next request), authentication challenges of
// the server (with a proposed credential when one is known), the response, the body as it
// arrives, whether to cache the response, and the end or the failure. Built on the platform's
// HTTP read stream (libcurl), so certificates and host names are checked, nothing is decoded or
// followed behind the connection's back, and its time-out runs on the program's clock (the
// virtual clock under tests). The time-out measures idleness; a connection may also be given a
// total deadline, which a server sending one byte now and then cannot stretch.
//
// At most kMaximumTransfersPerHost connections (synchronous or not) talk to one host at once;
// the others wait in line for a slot, without their wait counting as idleness.
//
// A connection counts among the loads a program waits for (loadingCount) from start to end,
// unless its request is background traffic (never), it is given a loading-count interval (only
// for that long: traffic a program may wait for briefly, not until it ends) or it belongs to a load
// group (as long as the group counts: see LoadGroup). One started without a group while a
// heritable group's work runs belongs to that group. Its delegate hears from it on behalf of
// whoever started it (the heritable group whose work ran then, or nobody): a click a user made on
// an ad is the user's, whatever group its request counts in.
//
// A started connection keeps itself alive until it finishes, fails or is cancelled; the
// delegate is not owned (the owner of a connection is usually its delegate).

#include "platform/foundation/Error.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/WorkContext.h"
#include "platform/network/URLCredentialStorage.h"
#include "platform/network/URLRequest.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillan::network {

class URLConnection;
class HTTPReadStream;

// Loads that count together among those a program waits for (URLConnection::loadingCount): the
// fetches of one web view, or everything an ad slot loads (its requests and its views' pages). A
// group counts while it is switched on and, when it has an allowance, for that many seconds in all
// from its first load (the program's clock): whatever its loads do after that, one more fetch, one
// more page, they go on uncounted. A hold stands for work of the group that is no connection (an
// ad put together between its downloads). Any thread.
//
// A heritable group is also the work context (foundation::WorkContext) of what is done on its
// behalf: the code run under its Scope, the timers, performs and queued work made there, and the
// reports of the connections started there. Every connection started in that context without a
// group of its own counts in the group, whichever code makes it (an ad's sound, the landing page
// its script opens in a panel of the app's, a bundle its ad list names): what an ad starts cannot
// count on its own, and no code has to remember to say where it counts.
class LoadGroup : public foundation::WorkContext {
public:
    // `allowance` 0: no time limit. `counted` false: switched off until setCounted(true).
    // `heritable`: what runs on the group's behalf joins it (see above).
    explicit LoadGroup(double allowance = 0, bool counted = true, bool heritable = false);
    ~LoadGroup() override;
    LoadGroup(const LoadGroup&) = delete;
    LoadGroup& operator=(const LoadGroup&) = delete;

    // A heritable group with that allowance, counted from the start.
    static std::shared_ptr<LoadGroup> heritableGroup(double allowance);
    // The heritable group whose work runs now on the calling thread (null: none).
    static std::shared_ptr<LoadGroup> current();

    // Runs what follows on `group`'s behalf while it lives: as the work of nobody's when the
    // group is null or not heritable (a connection of no ad reporting inside an ad's code).
    class Scope {
    public:
        explicit Scope(const std::shared_ptr<LoadGroup>& group);

    private:
        foundation::WorkContext::Scope scope_;
    };

    bool isHeritable() const { return heritable_; }

    // Switches the group on or off (a screen's loads count only while it shows, say).
    void setCounted(bool counted);
    // Switched on, and its allowance not spent.
    bool isCounted() const;
    // Connections and holds of the group on their way now, counted or not.
    std::size_t loads() const;
    // Loads of the group that count now: what a program waits for.
    bool isLoading() const { return isCounted() && loads() > 0; }

    // Work of the group that is no connection, for as long as the hold lives.
    class Hold {
    public:
        Hold() = default;
        explicit Hold(std::shared_ptr<LoadGroup> group);
        Hold(Hold&& other) noexcept : group_(std::move(other.group_)) {}
        Hold& operator=(Hold&& other) noexcept;
        ~Hold() { release(); }
        void release();
        explicit operator bool() const { return group_ != nullptr; }

    private:
        std::shared_ptr<LoadGroup> group_;
    };

private:
    friend class URLConnection;
    friend std::size_t countedLoadsOfGroups();
    // A load of the group starts (its allowance with the first) or ends.
    void join();
    void leave();
    std::size_t countedLoads() const;

    mutable std::mutex mutex_;
    const double allowance_;
    const bool heritable_;
    bool counted_;
    bool started_ = false;
    double startedAt_ = 0; // the program's clock, at the first load
    std::size_t loads_ = 0;
};
class HTTPAuthentication;

// Whether the two addresses have one origin: scheme and host (in any case) and port (the scheme's
// own when none is given). What is meant for one origin (credentials, cookies, an identifier) is
// not sent on to another when a redirect leaves it.
bool sameOrigin(const foundation::URL& a, const foundation::URL& b);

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
    // A redirect to another scheme ("gmsg://…", a message some delegates act on) is asked about
    // too; unless the delegate takes it over (cancels the connection, or answers an http or
    // https request instead) the load then fails as an unsupported URL.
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
    // Transfers to one host (name and port) at once; more wait in line.
    static constexpr int kMaximumTransfersPerHost = 6;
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
    // A `totalTimeoutInterval` above 0 is the connection's total deadline (see below).
    static std::optional<foundation::Data> sendSynchronousRequest(const URLRequest& request,
                                                                  URLResponse* response,
                                                                  foundation::Error* error,
                                                                  std::size_t maximumResponseLength = 0,
                                                                  double totalTimeoutInterval = 0);

    // Connections loading now (from start to their end, or to the end of their loading-count
    // interval, or while their group counts), and the holds of the groups that count, leaving out
    // background traffic: what a program waits for before it calls itself idle.
    static std::size_t loadingCount();
    // The loading-count interval of traffic worth a brief wait and no more (ad requests).
    static constexpr double kBriefLoadingCountInterval = 1;
    // Connections waiting in line for a slot with their host (tests).
    static std::size_t waitingTransferCount();
    // Called with each connection as it starts, its group settled, on the starting thread (tests:
    // what a piece of code fetches, and where it counts). Empty: none.
    static void setStartObserverForTesting(std::function<void(const URLConnection&)> observer);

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
    // Seconds from start() after which the load fails as timed out however steadily bytes
    // arrive (the program's clock); 0, the default, sets no such deadline. Set before start().
    void setTotalTimeoutInterval(double seconds) { totalTimeoutInterval_ = seconds; }
    double totalTimeoutInterval() const { return totalTimeoutInterval_; }
    // Seconds from start() (the program's clock) after which the connection no longer counts
    // among the loads (loadingCount) and goes on as background traffic; 0, the default, counts
    // it until it ends. Set before start().
    void setLoadingCountInterval(double seconds) { loadingCountInterval_ = seconds; }
    double loadingCountInterval() const { return loadingCountInterval_; }
    // The group the connection counts in (its loading-count interval then plays no part); set
    // before start(). Without one, start() takes the heritable group whose work runs then.
    void setLoadGroup(std::shared_ptr<LoadGroup> group) { loadGroup_ = std::move(group); }
    const std::shared_ptr<LoadGroup>& loadGroup() const { return loadGroup_; }
    // Whether it counts among the loads now.
    bool countsAsLoading() const { return countedAsLoading_ && (!loadGroup_ || loadGroup_->isCounted()); }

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

    // Takes a transfer slot with the request's host (or waits in line for one), then sends.
    void send();
    void transferGranted();
    void openStream();
    // The connection is over (finished, failed, cancelled or gone): its slot and its place in
    // the loading count go.
    void ended();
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
    void stopCountingAsLoading();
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
    double totalTimeoutInterval_ = 0;
    double loadingCountInterval_ = 0;
    std::shared_ptr<foundation::Timer> loadingCountTimer_;
    std::shared_ptr<LoadGroup> loadGroup_;
    // The heritable group whose work started the connection (null: nobody's); its reports run on
    // that behalf.
    std::shared_ptr<LoadGroup> onBehalfOf_;
    foundation::Date startedAt_;
    const std::uint64_t transferID_;
    bool awaitingTransfer_ = false;
    bool countedAsLoading_ = false;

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
