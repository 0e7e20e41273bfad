#include "src/net/HTTPRequest.h"
#include "src/net/ConnectionPool.h"
#include "src/net/HTTPRequestInternal.h"
#include "src/net/ThrottledInputStream.h"
#include "src/net/XMLContentsReader.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/WorkEnded.h"
#include "platform/ui/Application.h"

#include <algorithm>
#include <cmath>
#include <cassert>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <span>
#include <system_error>
#include <thread>
#include <zlib.h>

namespace quillan::net {

using foundation::Data;
using foundation::Date;
using foundation::Dictionary;
using foundation::Error;
using foundation::RunLoop;
using network::HTTPReadStream;

namespace fs = std::filesystem;
using namespace detail;

namespace {

struct ClassState {
    std::recursive_mutex progressLock;
    std::recursive_mutex sessionCookiesLock;
    // Requests whose streams are on a run loop (guarded by connectionsLock, with the pool): a
    // handful at a time, so a list that keeps its room serves every request without allocating.
    std::vector<const HTTPRequest*> runningRequests;
    bool shouldUpdateNetworkActivityIndicator = true;
    std::atomic<double> defaultTimeOutSeconds{10.0};
    std::vector<network::HTTPCookie> sessionCookies;
    std::mutex userAgentMutex;
    HTTPRequest::UserAgentSource userAgentSource;
};

ClassState& classState() {
    // Never destroyed: the network thread may still use it while the process exits.
    static ClassState* s = new ClassState();
    return *s;
}

// The one network thread: started on first use and running its own loop until termination stops
// and joins it (HTTPRequest::stopNetworkThread); a request made after that starts it again.
struct NetworkThread {
    std::mutex mutex;
    std::thread thread;
    RunLoop* loop = nullptr; // the thread's loop while it runs; guarded by mutex
    std::shared_ptr<std::atomic<bool>> stopping;
};

NetworkThread& networkThread() {
    static NetworkThread* t = new NetworkThread(); // never destroyed, as the class state
    return *t;
}

std::recursive_mutex& connectionsLock() { return ConnectionPool::shared().connectionsLock(); }

} // namespace

// Set on the network thread for its whole life.
thread_local bool tOnNetworkThread = false;

// The loop is only touched under the lock, so it cannot end between being found and being given
// the call.
void detail::performOnNetworkThread(std::function<void()> fn, std::string_view mode) {
    NetworkThread& t = networkThread();
    std::lock_guard lock(t.mutex);
    if (!t.loop) {
        std::promise<RunLoop*> ready;
        auto future = ready.get_future();
        auto stopping = std::make_shared<std::atomic<bool>>(false);
        t.thread = std::thread([&ready, stopping] {
            tOnNetworkThread = true;
            RunLoop& mine = RunLoop::current();
            // An empty source keeps the loop waiting when no request is on it.
            mine.addSource(std::make_shared<foundation::RunLoopSource>(), foundation::kDefaultRunLoopMode);
            ready.set_value(&mine);
            while (!stopping->load()) mine.run();
        });
        t.loop = future.get();
        t.stopping = std::move(stopping);
    }
    t.loop->perform(std::move(fn), mode);
}

bool detail::isNetworkThread() { return tOnNetworkThread; }

namespace {
// A callback on its way to the main thread. Those a request makes of its delegate and queue on
// every run are held as they are, not wrapped in a function object of their own: that would be
// an allocation on the network thread and a free on the main thread for each.
struct MainCall {
    std::function<void()> fn; // any other call
    std::shared_ptr<HTTPRequestDelegate> target;
    HTTPRequest::Selector selector; // called on the target when set, else the method
    void (HTTPRequestDelegate::*method)(const HTTPRequestPtr&) = nullptr;
    HTTPRequestPtr request;

    void operator()() const {
        if (fn) fn();
        else if (selector) selector(*target, request);
        else ((*target).*method)(request);
    }
};

// Callbacks on their way to the main thread, in the order they were handed over.
struct MainThreadMailbox {
    std::mutex mutex;
    std::vector<MainCall> calls;
    // The list a drain emptied, kept for the next batch: the network thread then posts into
    // room already made rather than growing a fresh list every batch.
    std::vector<MainCall> spare;
    bool posted = false; // a drain is queued on the main loop and has not yet taken the calls
};

MainThreadMailbox& mainThreadMailbox() {
    static auto* box = new MainThreadMailbox(); // never destroyed: threads may post while exiting
    return *box;
}

void drainMainThreadMailbox() {
    MainThreadMailbox& box = mainThreadMailbox();
    std::vector<MainCall> batch;
    {
        std::lock_guard lock(box.mutex);
        batch.swap(box.calls);
        box.calls.swap(box.spare);
        box.posted = false;
    }
    for (auto& call : batch) {
        call();
        call = MainCall{}; // what it holds (the request) goes as it would have after its own turn
    }
    batch.clear();
    std::lock_guard lock(box.mutex);
    if (box.spare.capacity() < batch.capacity()) box.spare.swap(batch);
}

void post(MainCall&& call) {
    if (RunLoop::isMainThread()) {
        call();
        return;
    }
    MainThreadMailbox& box = mainThreadMailbox();
    {
        std::lock_guard lock(box.mutex);
        box.calls.push_back(std::move(call));
        if (box.posted) return;
        box.posted = true;
    }
    RunLoop::main().perform(&drainMainThreadMailbox);
}

// The selector when there is one, else the method, on the target.
void deliverDelegateCallOnMain(std::shared_ptr<HTTPRequestDelegate> target, const HTTPRequest::Selector* selector,
                               void (HTTPRequestDelegate::*method)(const HTTPRequestPtr&), HTTPRequestPtr request) {
    MainCall call;
    call.target = std::move(target);
    if (selector) call.selector = *selector;
    call.method = method;
    call.request = std::move(request);
    post(std::move(call));
}
} // namespace

void detail::deliverOnMain(std::function<void()> fn) {
    MainCall call;
    call.fn = std::move(fn);
    post(std::move(call));
}

bool detail::isRequest(const foundation::Operation& operation) {
    return dynamic_cast<const HTTPRequest*>(&operation) != nullptr;
}

namespace {

std::string globallyUniqueString() {
    static std::mutex m;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard lock(m);
    std::uint64_t a = rng(), b = rng();
    return foundation::stringWithFormat("%08llX-%04llX-%04llX-%04llX-%012llX", (unsigned long long)(a >> 32),
                                        (unsigned long long)((a >> 16) & 0xFFFF), (unsigned long long)(a & 0xFFFF),
                                        (unsigned long long)(b >> 48), (unsigned long long)(b & 0xFFFFFFFFFFFFull));
}

std::string newTemporaryPath() {
    std::string folder = foundation::temporaryDirectory();
    std::error_code ec;
    fs::create_directories(folder, ec);
    return (fs::path(folder) / globallyUniqueString()).string();
}

bool fileExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::exists(path, ec);
}


void setIndicator(bool visible) { ui::Application::sharedApplication().setNetworkActivityIndicatorVisible(visible); }

} // namespace

// ---- Creation -----------------------------------------------------------------------------

HTTPRequest::HTTPRequest(std::optional<foundation::URL> url) : url_(std::move(url)), timeOutSeconds_(defaultTimeOutSeconds()) {
    didStartSelector_ = [](HTTPRequestDelegate& d, const HTTPRequestPtr& r) { d.requestStarted(r); };
    didReceiveResponseHeadersSelector_ = [](HTTPRequestDelegate& d, const HTTPRequestPtr& r) {
        d.requestReceivedResponseHeaders(r);
    };
    didFinishSelector_ = [](HTTPRequestDelegate& d, const HTTPRequestPtr& r) { d.requestFinished(r); };
    didFailSelector_ = [](HTTPRequestDelegate& d, const HTTPRequestPtr& r) { d.requestFailed(r); };
    didReceiveDataSelector_ = [](HTTPRequestDelegate& d, const HTTPRequestPtr& r, const Data& data) {
        d.requestDidReceiveData(r, data);
    };
}

HTTPRequest::~HTTPRequest() {
    // No authentication is pending any more, so a temporary body file goes too.
    authenticationNeeded_ = kNoAuthenticationNeeded;
    if (statusTimer_) statusTimer_->invalidate();
    cancelLoad();
    if (postBodyWriteStream_) std::fclose(postBodyWriteStream_);
}

HTTPRequestPtr HTTPRequest::requestWithURL(std::optional<foundation::URL> url) {
    return std::make_shared<HTTPRequest>(std::move(url));
}

HTTPRequestPtr HTTPRequest::requestWithURL(std::string_view url) {
    return std::make_shared<HTTPRequest>(foundation::URL::parse(url));
}

HTTPRequestPtr HTTPRequest::newRequestOfSameClass(const std::optional<foundation::URL>& url) const {
    return std::make_shared<HTTPRequest>(url);
}

// What a copy and a HEAD request both carry over: how to reach the server (proxy, TLS, HTTP
// version, connection reuse, time-outs), what to tell it (headers, cookies, credentials) and how
// to answer its challenges.
void HTTPRequest::copySharedSettingsTo(HTTPRequest& r) const {
    r.requestHeaders_ = requestHeaders_;
    r.requestCookies_ = requestCookies_;
    r.useCookiePersistence_ = useCookiePersistence_;
    r.useKeychainPersistence_ = useKeychainPersistence_;
    r.useSessionPersistence_ = useSessionPersistence_;
    r.allowCompressedResponse_ = allowCompressedResponse_;
    r.username_ = username_;
    r.password_ = password_;
    r.domain_ = domain_;
    r.proxyUsername_ = proxyUsername_;
    r.proxyPassword_ = proxyPassword_;
    r.proxyDomain_ = proxyDomain_;
    r.shouldPresentAuthenticationDialog_ = shouldPresentAuthenticationDialog_;
    r.shouldPresentProxyAuthenticationDialog_ = shouldPresentProxyAuthenticationDialog_;
    r.proxyHost_ = proxyHost_;
    r.proxyPort_ = proxyPort_;
    r.proxyType_ = proxyType_;
    r.timeOutSeconds_ = timeOutSeconds_;
    r.totalTimeOutSeconds_ = totalTimeOutSeconds_;
    r.maxResponseBodySize_ = maxResponseBodySize_;
    r.useHTTPVersionOne_ = useHTTPVersionOne_;
    r.validatesSecureCertificate_ = validatesSecureCertificate_;
    r.backgroundTraffic_ = backgroundTraffic_;
    if (const foundation::URL* named = namedProxyScript()) r.setPACurl(*named);
    r.shouldPresentCredentialsBeforeChallenge_ = shouldPresentCredentialsBeforeChallenge_;
    r.numberOfTimesToRetryOnTimeout_ = numberOfTimesToRetryOnTimeout_;
    r.shouldUseRFC2616RedirectBehaviour_ = shouldUseRFC2616RedirectBehaviour_;
    r.shouldAttemptPersistentConnection_ = shouldAttemptPersistentConnection_;
    r.persistentConnectionTimeoutSeconds_ = persistentConnectionTimeoutSeconds_;
    // The credentials go along with the origin they were given for.
    r.credentialsOrigin_ = credentialsOrigin();
}

HTTPRequestPtr HTTPRequest::copy() const {
    std::lock_guard lock(cancelledLock_);
    auto r = newRequestOfSameClass(url_);
    copySharedSettingsTo(*r);
    r->delegate_ = delegate_;
    r->requestMethod_ = requestMethod_;
    r->postBody_ = postBody_;
    r->shouldStreamPostDataFromDisk_ = shouldStreamPostDataFromDisk_;
    r->postBodyFilePath_ = postBodyFilePath_;
    r->postLength_ = postLength_;
    r->haveBuiltPostBody_ = haveBuiltPostBody_;
    r->bodyCarriesCredentials_ = bodyCarriesCredentials_;
    r->downloadDestinationPath_ = downloadDestinationPath_;
    r->temporaryFileDownloadPath_ = temporaryFileDownloadPath_;
    r->uploadProgressDelegate_ = uploadProgressDelegate_;
    r->downloadProgressDelegate_ = downloadProgressDelegate_;
    r->didStartSelector_ = didStartSelector_;
    r->didFinishSelector_ = didFinishSelector_;
    r->didFailSelector_ = didFailSelector_;
    r->shouldResetDownloadProgress_ = shouldResetDownloadProgress_;
    r->shouldResetUploadProgress_ = shouldResetUploadProgress_;
    r->showAccurateProgress_ = showAccurateProgress_;
    r->defaultResponseEncoding_ = defaultResponseEncoding_;
    r->allowResumeForFileDownloads_ = allowResumeForFileDownloads_;
    r->userInfo_ = userInfo_;
    r->shouldRedirect_ = shouldRedirect_;
    return r;
}

HTTPRequestPtr HTTPRequest::HEADRequest() {
    auto r = newRequestOfSameClass(url_);
    copySharedSettingsTo(*r);
    r->mainRequest_ = this;
    r->requestMethod_ = "HEAD";
    return r;
}

void HTTPRequest::setURL(std::optional<foundation::URL> url) {
    std::lock_guard lock(cancelledLock_);
    replaceURL(std::move(url));
}

void HTTPRequest::replaceURL(std::optional<foundation::URL> url) {
    std::lock_guard lock(propertyLock_);
    if (originalIsURL_) {
        originalURL_ = std::move(url_);
        originalIsURL_ = false;
    }
    url_ = std::move(url);
}

std::optional<foundation::URL> HTTPRequest::originalURL() const {
    std::lock_guard lock(propertyLock_);
    return originalIsURL_ ? url_ : originalURL_;
}

// ---- Delegates ------------------------------------------------------------------------------

std::shared_ptr<HTTPRequestDelegate> HTTPRequest::delegate() const {
    std::lock_guard lock(cancelledLock_);
    return delegate_.lock();
}
void HTTPRequest::setDelegate(std::weak_ptr<HTTPRequestDelegate> d) {
    std::lock_guard lock(cancelledLock_);
    delegate_ = std::move(d);
}
std::shared_ptr<HTTPRequestDelegate> HTTPRequest::queue() const {
    std::lock_guard lock(cancelledLock_);
    return queue_.lock();
}
void HTTPRequest::setQueue(std::weak_ptr<HTTPRequestDelegate> q) {
    std::lock_guard lock(cancelledLock_);
    queue_ = std::move(q);
}
std::shared_ptr<ProgressDelegate> HTTPRequest::uploadProgressDelegate() const {
    std::lock_guard lock(cancelledLock_);
    return uploadProgressDelegate_.lock();
}
void HTTPRequest::setUploadProgressDelegate(std::weak_ptr<ProgressDelegate> d) {
    std::lock_guard lock(cancelledLock_);
    uploadProgressDelegate_ = std::move(d);
}
std::shared_ptr<ProgressDelegate> HTTPRequest::downloadProgressDelegate() const {
    std::lock_guard lock(cancelledLock_);
    return downloadProgressDelegate_.lock();
}
void HTTPRequest::setDownloadProgressDelegate(std::weak_ptr<ProgressDelegate> d) {
    std::lock_guard lock(cancelledLock_);
    downloadProgressDelegate_ = std::move(d);
}
void HTTPRequest::setDidReceiveDataSelector(DataSelector s) {
    customDataSelector_ = static_cast<bool>(s);
    didReceiveDataSelector_ = std::move(s);
}

// ---- Class-wide -----------------------------------------------------------------------------

double HTTPRequest::defaultTimeOutSeconds() { return classState().defaultTimeOutSeconds.load(); }
void HTTPRequest::setDefaultTimeOutSeconds(double seconds) { classState().defaultTimeOutSeconds.store(seconds); }

namespace {
// The class-wide queue: its requests start on the network thread (anything else added to it,
// on a worker thread as in any queue). Its twin of background traffic does the same for the
// requests nothing waits for.
class SharedRequestQueue : public foundation::OperationQueue {
public:
    // The one instance of each (HTTPRequest::sharedQueue, and the twin), never destroyed.
    static const std::shared_ptr<SharedRequestQueue>& instance(bool background = false) {
        static auto* made = [] {
            auto* queues = new std::shared_ptr<SharedRequestQueue>[2];
            for (int i = 0; i < 2; ++i) {
                queues[i].reset(new SharedRequestQueue());
                queues[i]->setMaxConcurrentOperationCount(4);
                queues[i]->setBackgroundTraffic(i == 1);
            }
            return queues;
        }();
        return made[background ? 1 : 0];
    }

protected:
    void startOperation(const std::shared_ptr<foundation::Operation>& operation) override {
        if (!isRequest(*operation)) {
            OperationQueue::startOperation(operation);
            return;
        }
        // The call holds only the operation, so that it fits in the function object itself: the
        // queue outlives it.
        const bool background = isBackgroundTraffic();
        performOnNetworkThread([operation, background] { instance(background)->runOperation(operation); });
    }

private:
    SharedRequestQueue() = default;
};
} // namespace

std::shared_ptr<foundation::OperationQueue> HTTPRequest::sharedQueue() { return SharedRequestQueue::instance(); }

bool HTTPRequest::isNetworkInUse() {
    std::lock_guard lock(connectionsLock());
    return !classState().runningRequests.empty();
}

namespace {
// Whether a running request is no background traffic (guarded by connectionsLock): a request is
// made background traffic before it starts, so it is counted as it was when it began to run.
bool anyInForeground(const std::vector<const HTTPRequest*>& running) {
    return std::any_of(running.begin(), running.end(), [](const HTTPRequest* r) { return !r->isBackgroundTraffic(); });
}
} // namespace

bool HTTPRequest::isForegroundNetworkInUse() {
    std::lock_guard lock(connectionsLock());
    return anyInForeground(classState().runningRequests);
}

void HTTPRequest::setShouldUpdateNetworkActivityIndicator(bool update) {
    std::lock_guard lock(connectionsLock());
    classState().shouldUpdateNetworkActivityIndicator = update;
}

void HTTPRequest::setUserAgentSource(UserAgentSource source) {
    std::lock_guard lock(classState().userAgentMutex);
    classState().userAgentSource = std::move(source);
}

std::optional<std::string> HTTPRequest::defaultUserAgentString() {
    // Asked for every request: only what the string needs is read, under the lock.
    std::string name, shortVersion, bundleVersion, localeIdentifier;
    {
        std::lock_guard lock(classState().userAgentMutex);
        const UserAgentSource& s = classState().userAgentSource;
        const Dictionary& info = s.bundleInfo;
        name = info["CFBundleDisplayName"].stringValue();
        if (name.empty()) name = info["CFBundleName"].stringValue();
        if (name.empty()) return std::nullopt;
        shortVersion = info["CFBundleShortVersionString"].stringValue();
        bundleVersion = info["CFBundleVersion"].stringValue();
        localeIdentifier = s.localeIdentifier;
    }
    std::string version = shortVersion;
    if (!shortVersion.empty() && !bundleVersion.empty() && bundleVersion != shortVersion)
        version = shortVersion + " rv:" + bundleVersion;
    else if (shortVersion.empty())
        version = bundleVersion;
    const ui::Device& device = ui::Device::currentDevice();
    return name + " " + version + " (" + device.model() + "; " + device.systemName() + " " + device.systemVersion() +
           "; " + localeIdentifier + ")";
}

std::vector<network::HTTPCookie> HTTPRequest::sessionCookies() {
    std::lock_guard lock(classState().sessionCookiesLock);
    return classState().sessionCookies;
}

void HTTPRequest::setSessionCookies(std::vector<network::HTTPCookie> cookies) {
    std::lock_guard lock(classState().sessionCookiesLock);
    for (const auto& old : classState().sessionCookies)
        network::HTTPCookieStorage::sharedHTTPCookieStorage().deleteCookie(old);
    classState().sessionCookies = std::move(cookies);
}

void HTTPRequest::addSessionCookie(const network::HTTPCookie& cookie) {
    std::lock_guard lock(classState().sessionCookiesLock);
    auto& list = classState().sessionCookies;
    for (auto& c : list)
        if (c.sameIdentity(cookie)) {
            c = cookie;
            return;
        }
    list.push_back(cookie);
    // The list is bounded as the store is, the oldest going first (a quarter at a time, so a
    // flood of cookies costs no more per cookie than a trickle).
    constexpr std::size_t most = network::HTTPCookieStorage::kMaxCookies;
    if (list.size() > most) list.erase(list.begin(), list.begin() + static_cast<long>(list.size() - most * 3 / 4));
}

std::size_t HTTPRequest::persistentConnectionCount() { return ConnectionPool::shared().size(); }

long long HTTPRequest::connectionID() const {
    std::lock_guard lock(connectionsLock());
    return connectionInfo_ ? connectionInfo_->id : 0;
}

void HTTPRequest::stopNetworkThread() {
    NetworkThread& t = networkThread();
    std::thread thread;
    {
        std::lock_guard lock(t.mutex);
        if (!t.loop) return;
        RunLoop* loop = t.loop;
        auto stopping = t.stopping;
        // The idle connections' streams belong to the network thread: they are closed there,
        // then its loop ends.
        loop->perform([loop, stopping] {
            for (auto& stream : ConnectionPool::shared().takeAllStreams()) stream->closeConnection();
            stopping->store(true);
            loop->stop();
        });
        t.loop = nullptr;
        t.stopping.reset();
        thread = std::move(t.thread);
    }
    thread.join();
}

void HTTPRequest::expirePersistentConnections() { ConnectionPool::shared().expire(); }

// ---- State ----------------------------------------------------------------------------------

const char* requestStateName(RequestState state) {
    switch (state) {
    case RequestState::Ready: return "Ready";
    case RequestState::Started: return "Started";
    case RequestState::AwaitingProxyScript: return "AwaitingProxyScript";
    case RequestState::Transferring: return "Transferring";
    case RequestState::PausedByThrottle: return "PausedByThrottle";
    case RequestState::ResponseEnded: return "ResponseEnded";
    case RequestState::AwaitingCredentials: return "AwaitingCredentials";
    case RequestState::Finished: return "Finished";
    }
    return "?";
}

void HTTPRequest::setState(RequestState next) {
    const RequestState current = state_.load();
    if (!isAllowedRequestStateTransition(current, next)) {
        QLOG(this, "request state cannot go from %s to %s", requestStateName(current), requestStateName(next));
        assert(!"a request state move the transition table does not allow");
        return;
    }
    state_.store(next);
    // The total deadline leaves out the time someone takes to answer a challenge.
    if (next == RequestState::AwaitingCredentials && current != next) {
        waitingForCredentialsSince_.store(Date::now().seconds);
    } else if (current == RequestState::AwaitingCredentials && next != current) {
        const double since = waitingForCredentialsSince_.exchange(std::numeric_limits<double>::quiet_NaN());
        const double started = startedAt_.load();
        if (!std::isnan(since) && !std::isnan(started)) startedAt_.store(started + (Date::now().seconds - since));
    }
}

// ---- Running --------------------------------------------------------------------------------

void HTTPRequest::startAsynchronous() {
    SharedRequestQueue::instance(backgroundTraffic_)->addOperation(shared_from_this());
}

void HTTPRequest::start() {
    // A request that failed before it was started (a form's missing file) stays finished; its
    // main() reports that to the queue.
    if (state() == RequestState::Ready) setState(RequestState::Started);
    // Queues look again only when an operation finishes (or is cancelled, which calls them
    // itself); a request that merely began spares every queue a look.
    if (isFinished()) stateDidChange();
    auto me = self();
    // A queue that starts its requests on the network thread spares the second hand-off.
    if (isNetworkThread()) main();
    else performOnNetworkThread([me] { me->main(); });
}

void HTTPRequest::startSynchronous() {
    runLoopMode_ = kHTTPRequestRunLoopMode;
    if (!isCancelled() && state() == RequestState::Ready) {
        setState(RequestState::Started);
        main();
        while (!complete()) {
            auto result = RunLoop::current().runMode(runLoopMode_, Date::distantFuture());
            // Nothing to wait on (waiting for credentials): let other threads move on.
            if (result == RunLoop::Result::Finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void HTTPRequest::main() {
    std::lock_guard lock(cancelledLock_);
    auto keep = self();
    if (error_) {
        markAsFinished();
        return;
    }
    setState(RequestState::Started);
    if (std::isnan(startedAt_.load())) startedAt_.store(Date::now().seconds);
    if (!url_) {
        failWithError(unableToCreateRequestError());
        return;
    }
    if (!mainRequest_) {
        buildPostBody();
        if (error_) return;
    }
    // A method other than GET never reads or writes the download cache.
    if (requestMethod_ != "GET") downloadCache_.reset();
    request_ = network::HTTPMessage::createRequest(requestMethod_, url_->absoluteString(),
                                                   useHTTPVersionOne_ ? network::kHTTPVersion1_0
                                                                      : network::kHTTPVersion1_1);
    if (!request_) {
        failWithError(unableToCreateRequestError());
        return;
    }
    if (mainRequest_) mainRequest_->buildRequestHeaders();
    buildRequestHeaders();
    if (error_) return;
    if (consultDownloadCache()) return;
    applyAuthorizationHeader();
    request_->reserveHeaderFields(requestHeaders_.size());
    for (const auto& [name, value] : requestHeaders_) request_->setHeaderFieldValue(name, value.stringValue());
    startRequest();
}

void HTTPRequest::cancel() {
    {
        std::lock_guard lock(cancelledLock_);
        if (isCancelled() || complete()) return;
        auto keep = self();
        failWithError(requestCancelledError());
        cancelLoad();
    }
    endCredentialsWait();
    Operation::cancel();
}

void HTTPRequest::failWithError(const Error& theError) {
    auto keep = self();
    // Time-outs and cancellation end here: a proxy script still at work for the request stops.
    stopProxyScript();
    if (theError.code != kAuthenticationErrorType && theError.code != kTooMuchRedirectionErrorType) {
        std::lock_guard lock(connectionsLock());
        ConnectionPool::shared().remove(connectionInfo_, requestID_);
        destroyReadStream();
    }
    if (connectionCanBeReused_ && connectionInfo_) {
        std::lock_guard lock(connectionsLock());
        connectionInfo_->expires = Date::now().addingSeconds(persistentConnectionTimeoutSeconds_);
    }
    if (isCancelled() || error_) return;
    // A load that fails may be answered from the cache; a cancelled one never is.
    if (theError.code != kRequestCancelledErrorType && downloadCache_ &&
        cachePolicy_ == kCachePolicyStoredOnFailure && useDataFromCache())
        return;
    error_ = theError;
    HTTPRequest* reporter = this;
    if (mainRequest_) {
        mainRequest_->error_ = theError;
        reporter = mainRequest_;
    }
    HTTPRequestPtr target = reporter->self();
    // A delegate is often a screen. The hold this thread takes on it goes to the main thread with
    // the call: had this thread kept a copy, a screen let go meanwhile would end here, off the main
    // thread.
    if (target->didFailSelector_) {
        if (auto d = target->delegate()) deliverDelegateCallOnMain(std::move(d), &target->didFailSelector_, nullptr, target);
    }
    if (auto q = target->queue())
        deliverDelegateCallOnMain(std::move(q), nullptr, &HTTPRequestDelegate::requestFailed, target);
    // Finished only once the calls are queued: whoever waits for the counts of work in flight to
    // reach nought (the command line's runner) then finds them on the main loop.
    markAsFinished();
}

void HTTPRequest::markAsFinished() {
    auto keep = self();
    setState(RequestState::Finished);
    setStatusTimer(nullptr);
    stateDidChange();
    RunLoop::current().stop();
}

void HTTPRequest::sendToDelegate(const Selector& selector, bool toQueue,
                                 void (HTTPRequestDelegate::*queueMethod)(const HTTPRequestPtr&)) {
    if (error_ || mainRequest_) return;
    auto me = self();
    std::shared_ptr<HTTPRequestDelegate> d, q;
    {
        std::lock_guard lock(cancelledLock_); // both under one look
        if (selector) d = delegate_.lock();
        if (toQueue) q = queue_.lock();
    }
    if (d) deliverDelegateCallOnMain(std::move(d), &selector, nullptr, me);
    if (q) deliverDelegateCallOnMain(std::move(q), nullptr, queueMethod, std::move(me));
}

void HTTPRequest::requestStarted() {
    sendToDelegate(didStartSelector_, true, &HTTPRequestDelegate::requestStarted);
}
void HTTPRequest::requestReceivedResponseHeaders() {
    sendToDelegate(didReceiveResponseHeadersSelector_, true, &HTTPRequestDelegate::requestReceivedResponseHeaders);
}
void HTTPRequest::requestFinished() {
    sendToDelegate(didFinishSelector_, true, &HTTPRequestDelegate::requestFinished);
}

// ---- Building -------------------------------------------------------------------------------

void HTTPRequest::addRequestHeader(const std::string& name, const std::string& value) {
    requestHeaders_.set(name, value);
}

void HTTPRequest::addBasicAuthenticationHeader(const std::string& user, const std::string& pass) {
    addRequestHeader("Authorization", "Basic " + base64forData(foundation::dataFromString(user + ":" + pass)));
}

void HTTPRequest::setupPostBody() {
    if (shouldStreamPostDataFromDisk_) {
        if (postBodyFilePath_.empty()) {
            lockedWrite(postBodyFilePath_, newTemporaryPath());
            didCreateTemporaryPostDataFile_ = true;
        }
        if (!postBodyWriteStream_) postBodyWriteStream_ = std::fopen(postBodyFilePath_.c_str(), "wb");
    } else if (!postBody_) {
        postBody_ = Data{};
    }
}

void HTTPRequest::appendPostData(const Data& data) {
    setupPostBody();
    if (data.empty()) return;
    if (shouldStreamPostDataFromDisk_) {
        if (postBodyWriteStream_) std::fwrite(data.data(), 1, data.size(), postBodyWriteStream_);
    } else {
        postBody_->insert(postBody_->end(), data.begin(), data.end());
    }
}

void HTTPRequest::appendPostDataFromFile(const std::string& path) {
    setupPostBody();
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return;
    Data chunk(262144);
    while (true) {
        std::size_t n = std::fread(chunk.data(), 1, chunk.size(), in);
        if (n == 0) break;
        if (shouldStreamPostDataFromDisk_) {
            if (postBodyWriteStream_) std::fwrite(chunk.data(), 1, n, postBodyWriteStream_);
        } else {
            postBody_->insert(postBody_->end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
        }
    }
    std::fclose(in);
}

void HTTPRequest::buildPostBody() {
    if (haveBuiltPostBody_) return;
    if (!postBodyFilePath_.empty()) {
        if (postBodyWriteStream_) {
            std::fclose(postBodyWriteStream_);
            postBodyWriteStream_ = nullptr;
        }
        std::string sent = postBodyFilePath_;
        if (shouldCompressRequestBody_) {
            compressedPostBodyFilePath_ = newTemporaryPath();
            compressDataFromFile(postBodyFilePath_, compressedPostBodyFilePath_);
            sent = compressedPostBodyFilePath_;
        }
        std::error_code ec;
        auto size = fs::file_size(sent, ec);
        if (ec) {
            failWithError(makeError(kFileManagementError,
                                    foundation::stringWithFormat("Failed to get attributes for file at path '%s'",
                                                                 sent.c_str())));
            return;
        }
        postLength_ = size;
    } else {
        if (shouldCompressRequestBody_ && postBody_) {
            compressedPostBody_ = compressData(*postBody_);
            postLength_ = compressedPostBody_ ? compressedPostBody_->size() : 0;
        } else {
            postLength_ = postBody_ ? postBody_->size() : 0;
        }
    }
    if (postLength_ > 0) {
        if (requestMethod_ == "GET" || requestMethod_ == "DELETE" || requestMethod_ == "HEAD") lockedWrite(requestMethod_, "POST");
        addRequestHeader("Content-Length", std::to_string(postLength_));
    }
    haveBuiltPostBody_ = true;
}

void HTTPRequest::buildRequestHeaders() {
    if (haveBuiltRequestHeaders_) return;
    haveBuiltRequestHeaders_ = true;
    if (mainRequest_) {
        for (const auto& [name, value] : mainRequest_->requestHeaders_) requestHeaders_.set(name, value);
        return;
    }
    applyCookieHeader();
    if (!requestHeaders_.contains("User-Agent"))
        if (auto ua = defaultUserAgentString()) addRequestHeader("User-Agent", *ua);
    if (allowCompressedResponse_) addRequestHeader("Accept-Encoding", "gzip");
    if (shouldCompressRequestBody_) addRequestHeader("Content-Encoding", "gzip");
    if (allowResumeForFileDownloads_ && !downloadDestinationPath_.empty() && !temporaryFileDownloadPath_.empty() &&
        fileExists(temporaryFileDownloadPath_)) {
        std::error_code ec;
        auto size = fs::file_size(temporaryFileDownloadPath_, ec);
        if (ec) {
            failWithError(makeError(kFileManagementError,
                                    foundation::stringWithFormat("Failed to get attributes for file at path '%s'",
                                                                 temporaryFileDownloadPath_.c_str())));
            return;
        }
        partialDownloadSize_ = size;
        addRequestHeader("Range", foundation::stringWithFormat("bytes=%llu-", (unsigned long long)size));
    }
}

void HTTPRequest::applyCookieHeader() {
    if (useCookiePersistence_) {
        auto stored = network::HTTPCookieStorage::sharedHTTPCookieStorage().cookiesForURL(*url_);
        requestCookies_.insert(requestCookies_.end(), stored.begin(), stored.end());
    }
    const auto& cookies = mainRequest_ ? mainRequest_->requestCookies_ : requestCookies_;
    if (cookies.empty()) return;
    std::string header;
    for (const auto& c : cookies) {
        if (!header.empty()) header += "; ";
        header += c.name + "=" + c.value;
    }
    addRequestHeader("Cookie", header);
    builtCookieHeader_ = header;
}

std::optional<Error> HTTPRequest::unsendableRequestError() const {
    if (!request_) return std::nullopt;
    for (const auto& [name, value] : request_->headerFieldList()) {
        if (!network::isValidHeaderFieldName(name))
            return makeError(kUnableToCreateRequestErrorType,
                             "Unable to create request (a header name is not a single token)");
        if (!network::isValidHeaderFieldValue(value))
            return makeError(kUnableToCreateRequestErrorType,
                             foundation::stringWithFormat("Unable to create request (the value of header '%s' holds "
                                                          "a carriage return, line feed or NUL)",
                                                          name.c_str()));
    }
    return std::nullopt;
}

// Opens the stream that sends the request: on the first run, and again after a time-out, a dead
// reused connection, applied credentials or the proxy script's answer.
void HTTPRequest::startRequest() {
    if (isCancelled()) return;
    auto keep = self();
    // Checked here, where every (re)start passes with the message exactly as it will be sent
    // (after credentials were applied to it too): nothing of it reaches the server.
    if (auto unsendable = unsendableRequestError()) {
        failWithError(*unsendable);
        return;
    }
    if (proxyLookup_) proxyLookup_->systemProxies.reset(); // the settings may have changed since the last start
    if (awaitingProxyScript()) return;
    resetForNewStream();                          // 1. tell the delegate; forget the last response
    if (!createReadStream()) return;              // 2-3. the stream, with the body streamed into it
    applySecureTransportSettings();               // 4. certificate checking
    if (!applyProxySettings()) return;            // 5. the proxy
    auto previous = attachToPersistentConnection(); // 6. a connection left open, or a new one
    scheduleUnlessThrottlePaused();               // 7. on the run loop, unless the throttle pauses
    // The time-out clock runs before the stream opens: opening can send at once, and a server
    // that then says nothing must still time out.
    startStatusTimer();
    if (!openReadStream(previous)) {              // 8-9. open it
        setStatusTimer(nullptr);
        return;
    }
    resetProgress();                              // 10. progress from zero
}

void HTTPRequest::resetForNewStream() {
    requestStarted();
    setState(RequestState::Started);
    totalBytesRead_ = 0;
    lastBytesRead_ = 0;
    if (redirectCount_ == 0) {
        std::lock_guard lock(propertyLock_);
        originalURL_.reset();
        originalIsURL_ = true;
    }
    if (lastBytesSent_ > 0) removeUploadProgressSoFar();
    lastBytesSent_ = 0;
    contentLength_ = 0;
    responseHeaders_.reset();
    inflatedResponseData_.reset();
    if (downloadDestinationPath_.empty()) rawResponseData_.clear();
}

bool HTTPRequest::createReadStream() {
    std::shared_ptr<network::InputStream> body;
    if (shouldStreamPostDataFromDisk_ && fileExists(postBodyFilePath_)) {
        body = std::make_shared<network::FileInputStream>(
            fileExists(compressedPostBodyFilePath_) ? compressedPostBodyFilePath_ : postBodyFilePath_);
    } else if (postBody_ && !postBody_->empty()) {
        body = std::make_shared<network::DataInputStream>(shouldCompressRequestBody_ && compressedPostBody_
                                                              ? *compressedPostBody_
                                                              : *postBody_);
    }
    if (body) body = std::make_shared<ThrottledInputStream>(std::move(body), self());
    readStream_ = body ? HTTPReadStream::createForStreamedRequest(request_, body) : HTTPReadStream::create(request_);
    if (readStream_) return true;
    failWithError(makeError(kInternalErrorWhileBuildingRequestType, "Unable to create read stream"));
    return false;
}

void HTTPRequest::applySecureTransportSettings() {
    if (!validatesSecureCertificate_ && foundation::asciiLowercase(url_->scheme()) == "https")
        readStream_->setValidatesCertificateChain(false);
}

std::shared_ptr<HTTPReadStream> HTTPRequest::attachToPersistentConnection() {
    const std::string scheme = foundation::asciiLowercase(url_->scheme());
    const std::string host = foundation::asciiLowercase(url_->host());
    auto& pool = ConnectionPool::shared();
    std::lock_guard lock(connectionsLock());
    pool.expire();
    if (host.empty() || scheme.empty()) {
        connectionInfo_.reset();
        shouldAttemptPersistentConnection_ = false;
    }
    if (!shouldAttemptPersistentConnection_) return nullptr;
    std::shared_ptr<HTTPReadStream> previous;
    if (!requestID_) requestID_ = pool.nextRequestID();
    connectionInfo_ = pool.choose(connectionInfo_, requestID_, scheme, host, url_->port().value_or(0), &previous);
    connectionInfo_->stream = readStream_;
    readStream_->setAttemptPersistentConnection(true);
    readStream_->setStreamID(connectionInfo_->id);
    return previous;
}

bool HTTPRequest::throttlePauseInForce() {
    if (!isBandwidthThrottled()) return false;
    auto wake = throttleWakeUpTime();
    return wake && *wake > Date::now();
}

void HTTPRequest::scheduleUnlessThrottlePaused() {
    // A paused stream waits for performThrottling to put it on the loop when the pause ends.
    if (throttlePauseInForce()) {
        setState(RequestState::PausedByThrottle);
        return;
    }
    scheduleReadStream();
    setState(RequestState::Transferring);
}

bool HTTPRequest::openReadStream(const std::shared_ptr<HTTPReadStream>& previousStream) {
    std::weak_ptr<HTTPRequest> weak = self();
    readStream_->setClient([weak](HTTPReadStream::Event event) {
        if (auto me = weak.lock()) me->handleNetworkEvent(event);
    });
    const bool opened = readStream_->open();
    // The stream a reused connection carried before goes once the new one is open.
    if (previousStream && previousStream != readStream_) previousStream->close();
    if (opened) return true;
    connectionCanBeReused_ = false;
    destroyReadStream();
    failWithError(makeError(kInternalErrorWhileBuildingRequestType, "Unable to start HTTP connection"));
    return false;
}

void HTTPRequest::resetProgress() {
    if (!mainRequest_) {
        if (shouldResetUploadProgress_) {
            auto own = incrementUploadSizeBy(showAccurateProgress_ ? static_cast<long long>(postLength_) : 1);
            updateProgressIndicator(own, 0, 1);
        }
        if (shouldResetDownloadProgress_ && partialDownloadSize_ == 0)
            updateProgressIndicator(downloadProgressDelegate(), 0, 1);
    }
}

void HTTPRequest::startStatusTimer() {
    lastActivityTime_ = Date::now();
    std::weak_ptr<HTTPRequest> weakTimer = self();
    auto timer = foundation::Timer::create(0.25, true, [weakTimer](foundation::Timer&) {
        if (auto me = weakTimer.lock()) {
            me->checkRequestStatus();
            if (!me->inProgress()) me->setStatusTimer(nullptr);
        }
    });
    RunLoop::current().addTimer(timer, runLoopMode_);
    setStatusTimer(timer);
}

void HTTPRequest::setStatusTimer(std::shared_ptr<foundation::Timer> timer) {
    std::lock_guard lock(cancelledLock_);
    if (statusTimer_ && statusTimer_ != timer) statusTimer_->invalidate();
    statusTimer_ = std::move(timer);
}

bool HTTPRequest::readStreamIsScheduled() const { return readStream_ && readStream_->isScheduled(); }

namespace {
// The request's stream runs (or stops running): the activity indicator shows while any does, and
// a program waits while any that is no background traffic does.
void countAsRunning(const HTTPRequest* request, bool running) {
    ClassState& s = classState();
    bool quiet = false;
    {
        std::lock_guard lock(connectionsLock());
        auto& list = s.runningRequests;
        auto found = std::find(list.begin(), list.end(), request);
        if (running) {
            if (found == list.end()) list.push_back(request);
            if (s.shouldUpdateNetworkActivityIndicator) setIndicator(true);
        } else if (found != list.end()) {
            *found = list.back();
            list.pop_back();
            // The foreground falls quiet (whatever background traffic goes on), or all of it does.
            quiet = (!request->isBackgroundTraffic() && !anyInForeground(list)) || list.empty();
            if (list.empty() && s.shouldUpdateNetworkActivityIndicator) setIndicator(false);
        }
    }
    // The stream stops on the network thread: whoever waits for the network to fall quiet hears it.
    if (quiet) foundation::noteWorkEnded();
}
} // namespace

void HTTPRequest::scheduleReadStream() {
    if (!readStream_ || readStreamIsScheduled()) return;
    countAsRunning(this, true);
    lastActivityTime_ = Date::now();
    readStream_->scheduleInRunLoop(RunLoop::current(), runLoopMode_);
}

void HTTPRequest::unscheduleReadStream() {
    if (!readStreamIsScheduled()) return;
    countAsRunning(this, false);
    readStream_->unscheduleFromRunLoop();
}

void HTTPRequest::destroyReadStream() {
    if (!readStream_) return;
    readStream_->setClient(nullptr);
    {
        std::lock_guard lock(connectionsLock());
        countAsRunning(this, false);
        if (!connectionCanBeReused_) {
            readStream_->unscheduleFromRunLoop();
            // The server will not take another request on this connection.
            readStream_->closeConnection();
        }
    }
    readStream_.reset();
}

void HTTPRequest::cancelLoad() {
    destroyReadStream();
    if (fileDownloadOutputStream_) {
        std::fclose(fileDownloadOutputStream_);
        fileDownloadOutputStream_ = nullptr;
        if (!allowResumeForFileDownloads_) removeTemporaryDownloadFile();
    } else {
        rawResponseData_.clear();
    }
    if (didCreateTemporaryPostDataFile_ && !authenticationNeeded_) removePostDataFile();
    responseHeaders_.reset();
}

void HTTPRequest::removeTemporaryDownloadFile() {
    if (temporaryFileDownloadPath_.empty()) return;
    std::error_code ec;
    if (fileExists(temporaryFileDownloadPath_) && !fs::remove(temporaryFileDownloadPath_, ec) && ec)
        failWithError(makeErrorWithUnderlying(
            kFileManagementError,
            foundation::stringWithFormat("Failed to delete file at path '%s'", temporaryFileDownloadPath_.c_str()),
            Error::withDescription("NSPOSIXErrorDomain", ec.value(), ec.message())));
    temporaryFileDownloadPath_.clear();
}

void HTTPRequest::removePostDataFile() {
    for (std::string* path : {&postBodyFilePath_, &compressedPostBodyFilePath_}) {
        if (path->empty()) continue;
        std::error_code ec;
        if (fileExists(*path) && !fs::remove(*path, ec) && ec)
            failWithError(makeErrorWithUnderlying(
                kFileManagementError,
                foundation::stringWithFormat("Failed to delete file at path '%s'", path->c_str()),
                Error::withDescription("NSPOSIXErrorDomain", ec.value(), ec.message())));
        path->clear();
    }
    didCreateTemporaryPostDataFile_ = false;
}

// ---- Status timer ---------------------------------------------------------------------------

void HTTPRequest::checkRequestStatus() {
    std::lock_guard lock(cancelledLock_);
    if (isCancelled() || complete()) return;
    auto keep = self();
    performThrottling();
    if (pastTotalDeadline()) {
        // No retry: the deadline is the caller's for the whole request.
        failWithError(requestTimedOutError());
        if (!didUseCachedResponse_) cancelLoad();
        return;
    }
    if (shouldTimeOut()) {
        if (retryCount_ < numberOfTimesToRetryOnTimeout_) {
            ++retryCount_;
            unscheduleReadStream();
            startRequest();
            return;
        }
        failWithError(requestTimedOutError());
        // Stored data that answered the time-out stay in place.
        if (!didUseCachedResponse_) cancelLoad();
        return;
    }
    if (readStream_ && postLength_ > 0) {
        lastBytesSent_ = totalBytesSent_;
        totalBytesSent_ = readStream_->requestBytesWritten();
        if (totalBytesSent_ > lastBytesSent_) {
            // Upload bytes are counted as ThrottledInputStream hands them out.
            lastActivityTime_ = Date::now();
        }
    }
    updateProgressIndicators();
}

bool HTTPRequest::pastTotalDeadline() const {
    const double started = startedAt_.load();
    if (totalTimeOutSeconds_ <= 0 || std::isnan(started) || state() == RequestState::AwaitingCredentials) return false;
    return Date::now().seconds - started >= totalTimeOutSeconds_;
}

bool HTTPRequest::shouldTimeOut() const {
    // A transferring request whose stream was closed under it (or that has none) hears no more
    // events: only the idle clock can end it, and no upload buffer can hide progress from it.
    const bool running = readStreamIsScheduled();
    const bool stranded = !running && state() == RequestState::Transferring;
    if ((!running && !stranded) || !lastActivityTime_) return false;
    double idle = Date::now().timeIntervalSince(*lastActivityTime_);
    if (timeOutSeconds_ <= 0 || idle <= timeOutSeconds_) return false;
    if (stranded || postLength_ == 0) return true;
    if (uploadBufferSize_ && totalBytesSent_ > uploadBufferSize_) return true;
    return idle > timeOutSeconds_ * 1.5;
}

// ---- Stream events --------------------------------------------------------------------------

void HTTPRequest::handleNetworkEvent(HTTPReadStream::Event event) {
    auto keep = self();
    {
        std::lock_guard lock(cancelledLock_);
        if (complete() || isCancelled()) return;
        switch (event) {
        case HTTPReadStream::kEndEncountered: handleStreamComplete(); break;
        case HTTPReadStream::kHasBytesAvailable: handleBytesAvailable(); break;
        case HTTPReadStream::kErrorOccurred: handleStreamError(); break;
        case HTTPReadStream::kOpenCompleted: break;
        }
        performThrottling();
    }
    // What the response asked for, once its body has ended.
    if (state() != RequestState::ResponseEnded) return;
    if (needsRedirect_) performRedirect();
    else if (authenticationNeeded_) attemptToApplyCredentialsAndResume();
}

void HTTPRequest::handleStreamError() {
    auto streamError = readStream_ ? readStream_->streamError() : std::nullopt;
    bool platformRetried = readStream_ && readStream_->didRetryOnFreshConnection();
    cancelLoad();
    if (!error_ && streamError) {
        bool dropped = (streamError->domain == network::kPOSIXErrorDomain &&
                        (streamError->code == network::kPOSIXSocketNotConnected ||
                         streamError->code == network::kPOSIXBrokenPipe)) ||
                       (streamError->domain == network::kCFNetworkErrorDomain &&
                        streamError->code == network::kCFNetworkConnectionLost);
        // A dead connection is worth one silent retry on a fresh one, unless the platform
        // has already spent it.
        if (dropped && retryCount_ == 0 && !platformRetried) {
            retryUsingNewConnection();
            checkRequestStatus();
            return;
        }
        std::string reason = "A connection failure occurred";
        if (streamError->domain == network::kOSStatusErrorDomain && streamError->code >= -9818 &&
            streamError->code <= -9800)
            reason = reason + ": SSL problem (possibly a bad/expired/self-signed certificate)";
        failWithError(makeErrorWithUnderlying(kConnectionFailureErrorType, reason, *streamError));
    } else if (!error_) {
        failWithError(makeError(kConnectionFailureErrorType, "A connection failure occurred"));
    }
    checkRequestStatus();
}

void HTTPRequest::retryUsingNewConnection() {
    if (retryCount_ != 0) return;
    {
        std::lock_guard lock(connectionsLock());
        ConnectionPool::shared().remove(connectionInfo_, requestID_);
        connectionInfo_.reset();
    }
    ++retryCount_;
    startRequest();
}

// ---- Response ----------------------------------------------------------------------------

std::size_t HTTPRequest::readSizeForContentLength(unsigned long long length) {
    if (length > 262144) return 262144;
    if (length > 65536) return 65536;
    return 16384;
}

std::optional<double> HTTPRequest::keepAliveTimeout(const std::string& header) {
    auto t = header.find("timeout=");
    if (t == std::string::npos) return std::nullopt;
    const char* p = header.c_str() + t + 8;
    char* end = nullptr;
    long timeout = std::strtol(p, &end, 10);
    if (end == p) return std::nullopt;
    auto m = header.find("max=", static_cast<std::size_t>(end - header.c_str()));
    if (m == std::string::npos) return std::nullopt;
    const char* q = header.c_str() + m + 4;
    long max = std::strtol(q, &end, 10);
    if (end == q || max <= 5) return std::nullopt;
    return static_cast<double>(timeout);
}

void HTTPRequest::readKeepAliveTerms(bool http10, const std::string* connectionField, const std::string* keepAlive) {
    if (!shouldAttemptPersistentConnection_) return;
    std::string connection = connectionField ? foundation::asciiLowercase(*connectionField) : std::string();
    if (http10 && connection != "keep-alive") return;
    if (connection == "close") return;
    if (keepAlive) {
        if (auto timeout = keepAliveTimeout(*keepAlive)) {
            connectionCanBeReused_ = true;
            persistentConnectionTimeoutSeconds_ = *timeout;
        }
    } else {
        connectionCanBeReused_ = true;
    }
}

void HTTPRequest::parseStringEncodingFromHeaders() {
    responseEncoding_ = defaultResponseEncoding_;
    if (!responseHeaders_) return;
    const std::string* type = headerValue(*responseHeaders_, "Content-Type");
    if (!type) return;
    auto pos = foundation::asciiLowercase(*type).find("charset=");
    if (pos == std::string::npos) return;
    std::string name = type->substr(pos + 8);
    name = name.substr(0, name.find(';'));
    while (!name.empty() && (name.back() == ' ' || name.back() == '"')) name.pop_back();
    // Taken off the front at once: one at a time moved the rest of the header's text each time.
    name.erase(0, std::min(name.find_first_not_of(" \""), name.size()));
    if (auto e = foundation::stringEncodingOfIANACharsetName(name); e != foundation::kInvalidStringEncoding)
        responseEncoding_ = e;
}

void HTTPRequest::readResponseHeaders() {
    authenticationNeeded_ = kNoAuthenticationNeeded;
    if (!readStream_) return;
    // The head is read in place, not copied: only what this request keeps of it leaves.
    bool complete = false, http10 = false;
    std::string statusLine;
    readStream_->readResponseHeader([&](const network::HTTPMessage& message) {
        if (!message.isHeaderComplete()) return;
        complete = true;
        responseHeaders_ = message.allHeaderFields();
        responseStatusCode_ = message.responseStatusCode();
        statusLine = message.responseStatusLine();
        http10 = message.httpVersion() == network::kHTTPVersion1_0;
    });
    if (!complete) return;
    lockedWrite(responseStatusMessage_, std::move(statusLine));
    if (downloadCache_ && cachePolicy_ == kCachePolicyRevalidate && useDataFromCache()) {
        // The rest of this reply is never read, so its connection cannot carry another request.
        connectionCanBeReused_ = false;
        ConnectionPool::shared().remove(connectionInfo_, requestID_);
        destroyReadStream();
        return;
    }
    if (responseStatusCode_ == 401) authenticationNeeded_ = kServerAuthenticationNeeded;
    else if (responseStatusCode_ == 407) authenticationNeeded_ = kProxyAuthenticationNeeded;
    storeUnchallengedCredentials();
    parseStringEncodingFromHeaders();

    responseCookies_ = network::HTTPCookie::cookiesWithResponseHeaderFields(*responseHeaders_, *url_);
    if (useCookiePersistence_) {
        // Only what the store took (it refuses cookies for public suffixes and past its
        // limits) joins this run's session cookies.
        for (const auto& c : network::HTTPCookieStorage::sharedHTTPCookieStorage().setCookies(responseCookies_))
            addSessionCookie(c);
    }

    const std::string* location = headerValue(*responseHeaders_, "Location");
    int code = responseStatusCode_;
    if (shouldRedirect_ && location && (code == 301 || code == 302 || code == 303 || code == 307)) {
        auto target = foundation::URL::parse(*location, *url_);
        if (target) {
            const bool keepsMethod = code == 307 || (shouldUseRFC2616RedirectBehaviour_ && code != 303);
            const bool sameOrigin = originOf(target) == originOf(url_);
            if (keepsMethod && !sameOrigin && bodyCarriesCredentials_) {
                // The credentials in the body are for the server they were made for.
                connectionCanBeReused_ = false;
                failWithError(makeError(kRedirectRefusedErrorType,
                                        foundation::stringWithFormat("The request was not redirected: its body holds "
                                                                     "credentials and the redirect (HTTP %d) leads "
                                                                     "to another site",
                                                                     code)));
                return;
            }
            if (keepsMethod) {
                if (!sameOrigin) {
                    // What the caller set for one server never travels to another.
                    for (const char* secret : {"Cookie", "Authorization", "Proxy-Authorization"})
                        removeHeader(requestHeaders_, secret);
                } else if (const std::string* sent = headerValue(requestHeaders_, "Cookie");
                           sent && *sent == builtCookieHeader_) {
                    removeHeader(requestHeaders_, "Cookie"); // built again below for the new address
                }
            } else {
                lockedWrite(requestMethod_, "GET");
                postBody_.reset();
                postLength_ = 0;
                // A body streamed from disk must not follow a GET either.
                shouldStreamPostDataFromDisk_ = false;
                const foundation::Value* ua = requestHeaders_.find("User-Agent");
                Dictionary kept;
                if (ua) kept.set("User-Agent", *ua);
                requestHeaders_ = kept;
                haveBuiltRequestHeaders_ = false;
            }
            if (!sameOrigin) forgetServerChallenge();
            builtCookieHeader_.clear();
            replaceURL(target);
            needsRedirect_ = true;
            requestCookies_.clear();
            // The cookies sent are those of the new address, whichever way the request goes on.
            if (keepsMethod) applyCookieHeader();
        }
    }

    if (!needsRedirect_) {
        HTTPRequest* owner = mainRequest_ ? mainRequest_ : this;
        if (const std::string* length = headerValue(*responseHeaders_, "Content-Length")) {
            long long v = foundation::parseInteger(*length);
            v = std::clamp<long long>(v, INT32_MIN, INT32_MAX);
            if (mainRequest_ && allowCompressedResponse_ && showAccurateProgress_ && shouldResetDownloadProgress_ &&
                v == 20) {
                mainRequest_->showAccurateProgress_ = false;
                mainRequest_->incrementDownloadSizeBy(1);
            } else {
                owner->contentLength_ = static_cast<unsigned long long>(std::max<long long>(v, 0));
                if (showAccurateProgress_ && shouldResetDownloadProgress_)
                    owner->incrementDownloadSizeBy(
                        static_cast<long long>(owner->contentLength_ + owner->partialDownloadSize_));
            }
        } else if (showAccurateProgress_ && shouldResetDownloadProgress_) {
            owner->showAccurateProgress_ = false;
            owner->incrementDownloadSizeBy(1);
        }
    }
    // The joined fields: a repeated "Connection" or "Keep-Alive" reads as all its values.
    readKeepAliveTerms(http10, headerValue(*responseHeaders_, "Connection"), headerValue(*responseHeaders_, "Keep-Alive"));
    requestReceivedResponseHeaders();
}

void HTTPRequest::handleBytesAvailable() {
    if (!responseHeaders_) readResponseHeaders();
    if (complete() || !readStream_) return;
    if (!readStream_->hasBytesAvailable()) return;
    std::size_t size = throttledReadSize(readSizeForContentLength(contentLength_));
    // One read buffer per thread, grown once: a fresh one per read would be cleared for nothing.
    thread_local Data readBuffer;
    if (readBuffer.size() < size) readBuffer.resize(size);
    long n = readStream_->read(readBuffer.data(), size);
    if (n < 0) {
        handleStreamError();
        return;
    }
    if (n == 0) return;
    const std::span<const std::uint8_t> buffer(readBuffer.data(), static_cast<std::size_t>(n));
    totalBytesRead_ += static_cast<unsigned long long>(n);
    incrementBandwidthUsedInLastSecond(static_cast<unsigned long>(n));
    lastActivityTime_ = Date::now();
    if (needsRedirect_ && shouldRedirect_ && allowResumeForFileDownloads_) return;

    auto d = delegate();
    if (d && didReceiveDataSelector_ && (customDataSelector_ || d->respondsToRequestDidReceiveData())) {
        auto me = self();
        auto sel = didReceiveDataSelector_;
        deliverOnMain([d, sel, me, chunk = Data(buffer.begin(), buffer.end())] { sel(*d, me, chunk); });
        return;
    }
    if (!downloadDestinationPath_.empty()) {
        if (!fileDownloadOutputStream_) {
            bool append = !temporaryFileDownloadPath_.empty() && allowResumeForFileDownloads_;
            if (temporaryFileDownloadPath_.empty() || !allowResumeForFileDownloads_)
                lockedWrite(temporaryFileDownloadPath_, newTemporaryPath());
            fileDownloadOutputStream_ = std::fopen(temporaryFileDownloadPath_.c_str(), append ? "ab" : "wb");
        }
        if (fileDownloadOutputStream_) std::fwrite(buffer.data(), 1, buffer.size(), fileDownloadOutputStream_);
        return;
    }
    const std::size_t limit = maxResponseBodySize();
    // A declared length past the limit fails at its first bytes rather than after reading up to it.
    if (rawResponseData_.size() + buffer.size() > limit || contentLength_ > limit) {
        // A body without end must not take the whole memory: the request stops reading here.
        rawResponseData_ = Data{};
        failWithError(makeError(kFileManagementError,
                                foundation::stringWithFormat("The response body is larger than %zu bytes, the most %s",
                                                             limit,
                                                             maxResponseBodySize_ != 0 && maxResponseBodySize_ <= limit
                                                                 ? "this request takes"
                                                                 : "a request keeps in memory")));
        return;
    }
    // Grow by doubling, but never past the limit: near it, doubling would hold half as much again
    // as the request may keep.
    const std::size_t needed = rawResponseData_.size() + buffer.size();
    if (needed > rawResponseData_.capacity()) {
        std::size_t wanted = std::max(needed, rawResponseData_.capacity() * 2);
        if (contentLength_ >= needed) wanted = std::max<std::size_t>(needed, contentLength_);
        rawResponseData_.reserve(std::min(wanted, limit));
    }
    rawResponseData_.insert(rawResponseData_.end(), buffer.begin(), buffer.end());
}

namespace {
// A body that stops inflating because it would grow past the limits says so; any other failure
// names the inflater's result.
Error decompressionError(const std::string& what, int result, unsigned long long allowed) {
    if (result == Z_MEM_ERROR)
        return makeError(kFileManagementError,
                         foundation::stringWithFormat("Decompression of %s stopped: it inflates to more than the "
                                                      "%llu bytes allowed",
                                                      what.c_str(), allowed));
    // The inflater's result goes along beneath, for whoever words the failure for a user.
    return makeErrorWithUnderlying(
        kFileManagementError,
        foundation::stringWithFormat("Decompression of %s failed with code %hi", what.c_str(), static_cast<short>(result)),
        Error::withDescription(kDecompressionErrorDomain, result, "the compressed data is damaged"));
}
} // namespace

std::optional<Error> HTTPRequest::moveDownloadIntoPlace() {
    const std::string temp = temporaryFileDownloadPath_;
    const std::string dest = downloadDestinationPath_;
    std::error_code ec;
    if (isResponseCompressed()) {
        // Inflate beside the destination and move into place only when the whole body
        // inflated, so a corrupt download never replaces a good file.
        std::string inflating = dest + "." + globallyUniqueString() + ".inflating";
        int result = uncompressZippedDataFromFile(temp, inflating);
        std::optional<Error> failure;
        if (result != 0) {
            std::error_code ignored;
            const unsigned long long compressed = fs::file_size(temp, ignored);
            failure = decompressionError(temp, result, inflationAllowance(ignored ? 0 : compressed));
            fs::remove(inflating, ec);
        } else {
            fs::rename(inflating, dest, ec);
            if (ec) {
                failure = makeErrorWithUnderlying(
                    kFileManagementError,
                    foundation::stringWithFormat("Failed to move file from '%s' to '%s'", inflating.c_str(),
                                                 dest.c_str()),
                    Error::withDescription("NSPOSIXErrorDomain", ec.value(), ec.message()));
                fs::remove(inflating, ec);
            }
        }
        fs::remove(temp, ec);
        temporaryFileDownloadPath_.clear();
        return failure;
    }
    if (fileExists(dest) && !fs::remove(dest, ec)) {
        return makeErrorWithUnderlying(
            kFileManagementError, foundation::stringWithFormat("Unable to remove file at path '%s'", dest.c_str()),
            Error::withDescription("NSPOSIXErrorDomain", ec.value(), ec.message()));
    }
    if (temp.empty() || !fileExists(temp)) {
        // An empty body never opened a temporary file.
        std::FILE* f = std::fopen(dest.c_str(), "wb");
        if (f) std::fclose(f);
        temporaryFileDownloadPath_.clear();
        return std::nullopt;
    }
    fs::rename(temp, dest, ec);
    if (ec) {
        std::error_code ignored;
        fs::copy_file(temp, dest, fs::copy_options::overwrite_existing, ignored);
        if (ignored)
            return makeErrorWithUnderlying(
                kFileManagementError,
                foundation::stringWithFormat("Failed to move file from '%s' to '%s'", temp.c_str(), dest.c_str()),
                Error::withDescription("NSPOSIXErrorDomain", ec.value(), ec.message()));
        fs::remove(temp, ignored);
    }
    temporaryFileDownloadPath_.clear();
    return std::nullopt;
}

void HTTPRequest::handleStreamComplete() {
    if (!responseHeaders_) readResponseHeaders();
    if (complete()) return; // the stored response finished it
    std::optional<Error> fileError;
    {
        std::lock_guard lock(classState().progressLock);
        lastBytesSent_ = totalBytesSent_;
        if (readStream_) totalBytesSent_ = readStream_->requestBytesWritten();
        setState(RequestState::ResponseEnded);
        updateProgressIndicators();
        if (didCreateTemporaryPostDataFile_ && !authenticationNeeded_) removePostDataFile();
        if (!downloadDestinationPath_.empty()) {
            if (fileDownloadOutputStream_) {
                std::fclose(fileDownloadOutputStream_);
                fileDownloadOutputStream_ = nullptr;
            }
            if (!(needsRedirect_ && allowResumeForFileDownloads_) && !authenticationNeeded_)
                fileError = moveDownloadIntoPlace();
        } else if (!needsRedirect_ && !authenticationNeeded_ && isResponseCompressed()) {
            // A body that does not inflate is a failed download, as it is for a file.
            int result = 0;
            auto inflated = uncompressZippedData(rawResponseData_, maxResponseBodySize(), &result);
            inflatedResponseData_ = inflated;
            if (!inflated) fileError = decompressionError("the response body", result, maxResponseBodySize());
        }
        // A failed response is never stored.
        if (!fileError) offerResponseToDownloadCache();
    }
    {
        std::lock_guard lock(connectionsLock());
        if (!connectionCanBeReused_) unscheduleReadStream();
        ConnectionPool::shared().release(connectionInfo_, requestID_,
                                         Date::now().addingSeconds(persistentConnectionTimeoutSeconds_));
    }
    if (!authenticationNeeded_) destroyReadStream();
    if (authenticationNeeded_) {
        setStatusTimer(nullptr);
        RunLoop::current().stop();
        return;
    }
    if (needsRedirect_) return;
    if (fileError) failWithError(*fileError);
    else requestFinished();
    markAsFinished();
}

void HTTPRequest::performRedirect() {
    needsRedirect_ = false;
    ++redirectCount_;
    if (redirectCount_ < 6) {
        main();
    } else {
        std::lock_guard lock(cancelledLock_);
        failWithError(tooMuchRedirectionError());
    }
}

bool HTTPRequest::isResponseCompressed() const {
    if (!responseHeaders_) return false;
    const std::string* enc = headerValue(*responseHeaders_, "Content-Encoding");
    return enc && enc->find("gzip") != std::string::npos;
}

std::optional<Data> HTTPRequest::responseData() const {
    if (!isResponseCompressed()) return rawResponseData_;
    if (!inflatedResponseData_) inflatedResponseData_ = uncompressZippedData(rawResponseData_, maxResponseBodySize(), nullptr);
    return *inflatedResponseData_;
}

// ---- Progress -------------------------------------------------------------------------------

std::shared_ptr<ProgressDelegate> HTTPRequest::reportProgress(
    void (ProgressDelegate::*method)(const HTTPRequestPtr&, long long), long long amount,
    std::weak_ptr<ProgressDelegate> HTTPRequest::*ownMember) {
    std::shared_ptr<HTTPRequestDelegate> queued;
    std::shared_ptr<ProgressDelegate> own;
    {
        std::lock_guard lock(cancelledLock_);
        queued = queue_.lock();
        own = (this->*ownMember).lock();
    }
    auto me = self();
    if (auto q = std::dynamic_pointer_cast<ProgressDelegate>(std::move(queued)))
        deliverOnMain([q, method, me, amount] { ((*q).*method)(me, amount); });
    if (own) deliverOnMain([own, method, me, amount] { ((*own).*method)(me, amount); });
    return own;
}

void HTTPRequest::updateProgressIndicator(const std::shared_ptr<ProgressDelegate>& indicator, double progress,
                                          double total) {
    if (!indicator) return;
    float value = total > 0 ? static_cast<float>(progress / total) : 0.0f;
    deliverOnMain([indicator, value] {
        std::lock_guard lock(classState().progressLock);
        indicator->setProgress(value);
    });
}

std::shared_ptr<ProgressDelegate> HTTPRequest::incrementUploadSizeBy(long long amount) {
    return reportProgress(&ProgressDelegate::requestIncrementUploadSizeBy, amount, &HTTPRequest::uploadProgressDelegate_);
}

std::shared_ptr<ProgressDelegate> HTTPRequest::incrementDownloadSizeBy(long long amount) {
    return reportProgress(&ProgressDelegate::requestIncrementDownloadSizeBy, amount,
                          &HTTPRequest::downloadProgressDelegate_);
}

void HTTPRequest::removeUploadProgressSoFar() {
    auto own = reportProgress(&ProgressDelegate::requestDidSendBytes, -static_cast<long long>(totalBytesSent_),
                              &HTTPRequest::uploadProgressDelegate_);
    updateProgressIndicator(own, 0, static_cast<double>(postLength_));
}

void HTTPRequest::updateProgressIndicators() {
    if (mainRequest_) return;
    if (!showAccurateProgress_ && !(complete() && !updatedProgress_)) return;
    updateUploadProgress();
    updateDownloadProgress();
}

void HTTPRequest::updateUploadProgress() {
    if (isCancelled() || totalBytesSent_ == 0) return;
    if (uploadBufferSize_ == 0 && totalBytesSent_ < postLength_) {
        // The platform's first buffer fills at once; it does not count as progress.
        uploadBufferSize_ = totalBytesSent_;
        incrementUploadSizeBy(-static_cast<long long>(uploadBufferSize_));
    }
    long long amount;
    if (showAccurateProgress_) {
        if (totalBytesSent_ < postLength_ && lastBytesSent_ == 0) return;
        amount = static_cast<long long>(totalBytesSent_) - static_cast<long long>(lastBytesSent_);
    } else {
        amount = 1;
        updatedProgress_ = true;
    }
    if (amount == 0) return;
    auto own = reportProgress(&ProgressDelegate::requestDidSendBytes, amount, &HTTPRequest::uploadProgressDelegate_);
    double denominator = static_cast<double>(postLength_) - static_cast<double>(uploadBufferSize_);
    updateProgressIndicator(own, static_cast<double>(totalBytesSent_) - static_cast<double>(uploadBufferSize_),
                            denominator);
}

void HTTPRequest::updateDownloadProgress() {
    if (!responseHeaders_ || needsRedirect_) return;
    if (contentLength_ == 0 && !complete()) return;
    unsigned long long received = totalBytesRead_ + partialDownloadSize_;
    long long amount;
    if (showAccurateProgress_ && contentLength_ > 0) {
        if (received == lastBytesRead_) return;
        amount = static_cast<long long>(received) - static_cast<long long>(lastBytesRead_);
    } else {
        amount = 1;
        updatedProgress_ = true;
    }
    if (amount == 0) return;
    auto own =
        reportProgress(&ProgressDelegate::requestDidReceiveBytes, amount, &HTTPRequest::downloadProgressDelegate_);
    updateProgressIndicator(own, static_cast<double>(received),
                            static_cast<double>(contentLength_ + partialDownloadSize_));
    lastBytesRead_ = received;
}

// Wherever the engine is part of the program, the XML tree reads remote documents through it.
[[maybe_unused]] static const bool gXMLReadsThroughEngine = registerXMLContentsReader();

} // namespace quillan::net
