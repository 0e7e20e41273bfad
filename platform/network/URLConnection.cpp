/*
 * Drives one HTTP load on a run loop. start() counts the load, arms the time-out and either
 * answers from the cache or calls send(), which takes a per-host slot before openStream() writes
 * the request. Stream events return through onStreamEvent(); handleResponseHead() settles
 * redirects, 401 challenges and 304 answers before a response is delivered, and a redirect or
 * credential leads back to send(). finish(), fail() and cancel() move state_ to Done and give back
 * slot, count and self-reference. Transfer slots and load counts are shared between threads under
 * locks or atomics; a connection's own fields have no lock.
 */
#include "platform/network/URLConnection.h"

#include "platform/foundation/Text.h"
#include "platform/network/HTTPAuthentication.h"
#include "platform/network/HTTPCookie.h"
#include "platform/network/HTTPMessage.h"
#include "platform/network/HTTPReadStream.h"
#include "platform/network/InputStream.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace quillan::network {

using foundation::Clock;
using foundation::Data;
using foundation::Error;
using foundation::RunLoop;
using foundation::URL;

namespace {

bool isHTTPScheme(const URL& url) {
    return foundation::asciiEqualsIgnoringCase(url.scheme(), "http") ||
           foundation::asciiEqualsIgnoringCase(url.scheme(), "https");
}

// An explicit port wins; otherwise https gives 443 and any other scheme 80. sameOrigin() and
// transferHost() both rely on this, so an address with its port written out matches the same
// address without it.
int defaultPort(const URL& url) {
    if (url.port()) return *url.port();
    return foundation::asciiEqualsIgnoringCase(url.scheme(), "https") ? 443 : 80;
}

// The underlying error is flattened into a dictionary of domain, code and description, so the
// original Error object is not reachable from the result, only those three values.
Error urlError(long long code, const URL& url, std::string description,
               std::optional<Error> underlying = std::nullopt) {
    foundation::Dictionary info;
    info.set(foundation::kLocalizedDescriptionKey, std::move(description));
    info.set(kURLErrorFailingURLStringKey, url.absoluteString());
    if (underlying) {
        foundation::Dictionary u;
        u.set("domain", underlying->domain);
        u.set("code", underlying->code);
        u.set("description", underlying->localizedDescription());
        info.set(foundation::kUnderlyingErrorKey, std::move(u));
    }
    return Error(kURLErrorDomain, code, std::move(info));
}

} // namespace

// Scheme, host and effective port must all agree. http on port 80 matches http with no port, while
// http and https on one host differ even if both name port 443. maybeRedirect() uses this to
// decide which headers and credentials survive a redirect.
bool sameOrigin(const URL& a, const URL& b) {
    return foundation::asciiEqualsIgnoringCase(a.scheme(), b.scheme()) &&
           foundation::asciiEqualsIgnoringCase(a.host(), b.host()) && defaultPort(a) == defaultPort(b);
}

namespace {

// The read stream's failure in the URL-loading domain.
Error urlErrorFromStream(const Error& e, const URL& url) {
    // Stays in force for a domain or code that no branch below names, so an unfamiliar stream
    // error still ends the load with a URL-domain error that carries the original as its
    // underlying one.
    long long code = kURLErrorUnknown;
    std::string text = "An unknown error occurred.";
    if (e.domain == kPOSIXErrorDomain && e.code == kPOSIXConnectionRefused) {
        code = kURLErrorCannotConnectToHost;
        text = "Could not connect to the server.";
    } else if (e.domain == kPOSIXErrorDomain && e.code == kPOSIXTimedOut) {
        code = kURLErrorTimedOut;
        text = "The request timed out.";
    } else if (e.domain == kPOSIXErrorDomain) {
        // Catches the remaining POSIX codes, so it has to stay after the refused and timed-out
        // branches; placed earlier it would swallow both. The bare kOSStatusErrorDomain branch at
        // the end stands after the certificate one for the same reason.
        code = kURLErrorNetworkConnectionLost;
        text = "The network connection was lost.";
    } else if (e.domain == kCFNetworkErrorDomain && e.code == kCFNetworkCannotFindHost) {
        code = kURLErrorCannotFindHost;
        text = "A server with the specified hostname could not be found.";
    } else if (e.domain == kCFNetworkErrorDomain && e.code == kCFNetworkConnectionLost) {
        code = kURLErrorNetworkConnectionLost;
        text = "The network connection was lost.";
    } else if (e.domain == kCFNetworkErrorDomain && e.code == kCFNetworkBadServerResponse) {
        code = kURLErrorBadServerResponse;
        text = "The server returned a response that could not be read.";
    } else if (e.domain == kCFNetworkErrorDomain && e.code == kCFNetworkUnsupportedURL) {
        code = kURLErrorUnsupportedURL;
        text = "unsupported URL";
    } else if (e.domain == kOSStatusErrorDomain && e.code == kSSLCertificateChainInvalid) {
        code = kURLErrorServerCertificateUntrusted;
        text = "The certificate for this server is invalid.";
    } else if (e.domain == kOSStatusErrorDomain) {
        code = kURLErrorSecureConnectionFailed;
        text = "An SSL error has occurred and a secure connection to the server cannot be made.";
    }
    return urlError(code, url, text, e);
}

// Turns the scheme named in the server's challenge into the method stored in the protection space.
// Comparison ignores ASCII case, and an unknown scheme falls to the default method instead of
// failing.
std::string authenticationMethodFor(const std::string& scheme) {
    if (foundation::asciiEqualsIgnoringCase(scheme, kHTTPAuthenticationSchemeBasic)) return kURLAuthenticationMethodHTTPBasic;
    if (foundation::asciiEqualsIgnoringCase(scheme, kHTTPAuthenticationSchemeDigest)) return kURLAuthenticationMethodHTTPDigest;
    if (foundation::asciiEqualsIgnoringCase(scheme, kHTTPAuthenticationSchemeNTLM)) return kURLAuthenticationMethodNTLM;
    return kURLAuthenticationMethodDefault;
}

// Tries a proposed credential once. After a refusal previousFailureCount is above 0 and the
// proposal is the credential just refused, so sending it again would only repeat the failure; the
// 401 reply is delivered instead.
void performDefaultHandling(const std::shared_ptr<URLConnection>& connection, const URLAuthenticationChallenge& c) {
    if (c.proposedCredential && c.previousFailureCount == 0) {
        connection->useCredential(*c.proposedCredential, c);
    } else {
        connection->continueWithoutCredential(c);
    }
}

// The address as it goes on the wire: no fragment, and no user or password (those answer a
// challenge, they are never sent unasked).
std::string wireAddress(const URL& url) {
    // Without user or password the address only loses its fragment. Otherwise it is put together
    // again from its parts, which leaves the user information out.
    if (url.user().empty() && !url.hasPassword()) return url.withoutFragment().absoluteString();
    std::string host = url.host();
    // A colon inside the host means an IPv6 literal, which needs brackets so that its own colons
    // are not read as the start of the port.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    std::string text = url.scheme() + "://" + host;
    if (url.port()) text += ":" + std::to_string(*url.port());
    return text + url.requestTarget();
}

// A body larger than this is never kept for the cache.
std::size_t cacheBodyLimit() { return URLCache::sharedURLCache().memoryCapacity() / 20; }

// Which host a transfer talks to, for the per-host limit.
std::string transferHost(const URL& url) {
    // The key is the lowercased host and the effective port, without the scheme: a host "Media"
    // over https gives "media:443". Two ports on one host therefore have separate limits.
    return foundation::asciiLowercase(url.host()) + ":" + std::to_string(defaultPort(url));
}

// Loads that count and belong to no group. A grouped load is counted by its LoadGroup instead,
// never here, so loadingCount() can add the two without counting a load twice.
std::atomic<std::size_t> gLoading{0};
// Gives each connection the number that the slots know it by. Keying by number and not by pointer
// means a late grant cannot be taken for a newer connection that happens to reuse the same memory.
std::atomic<std::uint64_t> gNextTransferID{1};

// The transfer slots of every host, shared by all threads. A connection holds a slot from its
// first send until it ends (redirects to the same host keep it); the others wait in line, first
// come first served. A synchronous load blocks its thread, so connections delivering on that
// thread's loop cannot end while it waits: it never waits behind them.
class TransferSlots {
public:
    using Grant = std::function<void()>;

    static TransferSlots& shared() {
        static auto* slots = new TransferSlots(); // connections end during static destruction
        return *slots;
    }

    // True when the connection may transfer now; otherwise it waits in line, and `grant` runs
    // (on whichever thread frees a slot) once its turn has come.
    bool take(std::uint64_t id, const std::string& host, const RunLoop* loop, bool synchronous, Grant grant) {
        // Collects the grants of waiters released below, so that they run after the mutex is let
        // go. The mutex is not recursive, and a grant that came back into this class while it was
        // held would deadlock.
        std::vector<Grant> granted;
        bool now = false;
        {
            std::lock_guard lock(mutex_);
            auto at = where_.find(id);
            // A resend after a challenge or a redirect to the same host and port arrives here
            // already holding its slot. It goes on at once, and the new grant is dropped unused.
            if (at != where_.end() && at->second == host && holds(hosts_[host], id)) return true;
            // The connection is moving to another host or is still in line. Its old entry goes
            // first, since where_ has room for one host per connection; this may free a slot for
            // someone waiting there.
            if (at != where_.end()) leaveLocked(id, granted);
            Host& h = hosts_[host];
            Waiter w{id, loop, synchronous, std::move(grant)};
            where_[id] = host;
            // An ordinary connection goes only if nobody is in line, which keeps first come first
            // served. A synchronous one may pass the line, because the loads in front of it could
            // be ones its own blocked thread has to finish.
            if (mayGo(h, w) && (synchronous || h.waiters.empty())) {
                h.holders.push_back({id, loop});
                now = true;
            } else {
                h.waiters.push_back(std::move(w));
            }
        }
        for (auto& g : granted) g();
        return now;
    }

    // Gives up the connection's slot or its place in line (nothing when it has neither).
    void leave(std::uint64_t id) {
        std::vector<Grant> granted;
        {
            std::lock_guard lock(mutex_);
            leaveLocked(id, granted);
        }
        for (auto& g : granted) g();
    }

    // Counts connections in line over all hosts; those that already hold a slot are not included.
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& [name, h] : hosts_) n += h.waiters.size();
        return n;
    }

private:
    // The loop pointer is only compared, to tell which holders deliver on a synchronous waiter's
    // own thread. It is never followed here.
    struct Holder {
        std::uint64_t id;
        const RunLoop* loop;
    };
    struct Waiter {
        std::uint64_t id;
        const RunLoop* loop;
        bool synchronous;
        Grant grant;
    };
    struct Host {
        std::vector<Holder> holders;
        std::deque<Waiter> waiters;
    };

    static bool holds(const Host& h, std::uint64_t id) {
        return std::any_of(h.holders.begin(), h.holders.end(), [&](const Holder& x) { return x.id == id; });
    }
    // For a synchronous waiter only holders on other loops count as busy. Suppose the limit is 4
    // and four holders all deliver on the waiter's own loop: busy is 0 and it goes, becoming a
    // fifth holder. An ordinary waiter sees 5 then, and has to wait until fewer than 4 remain.
    static bool mayGo(const Host& h, const Waiter& w) {
        std::size_t busy = h.holders.size();
        if (w.synchronous)
            busy = static_cast<std::size_t>(
                std::count_if(h.holders.begin(), h.holders.end(), [&](const Holder& x) { return x.loop != w.loop; }));
        return busy < static_cast<std::size_t>(URLConnection::kMaximumTransfersPerHost);
    }

    // Needs mutex_ held. It removes the connection from both the holders and the line, then hands
    // any freed slot on; the grants are appended to the caller's list and must be run by the
    // caller after unlocking.
    void leaveLocked(std::uint64_t id, std::vector<Grant>& granted) {
        auto at = where_.find(id);
        if (at == where_.end()) return;
        // A copy, because erasing the where_ entry on the next line destroys the string it was
        // read from.
        const std::string host = at->second;
        where_.erase(at);
        auto found = hosts_.find(host);
        if (found == hosts_.end()) return;
        Host& h = found->second;
        std::erase_if(h.waiters, [&](const Waiter& w) { return w.id == id; });
        // Only a departing holder frees a slot. When a mere waiter leaves, nobody else's chances
        // have changed and the line is not searched.
        if (std::erase_if(h.holders, [&](const Holder& x) { return x.id == id; }) > 0) {
            for (auto w = h.waiters.begin(); w != h.waiters.end();) {
                // Skips this waiter but goes on looking: an ordinary waiter at the front may be
                // blocked by the full count while a synchronous one further back, which ignores
                // its own loop's holders, can go. mayGo() sees the holders added in this same
                // pass, so the limit holds between grants.
                if (!mayGo(h, *w)) {
                    ++w;
                    continue;
                }
                h.holders.push_back({w->id, w->loop});
                granted.push_back(std::move(w->grant));
                w = h.waiters.erase(w);
            }
        }
        // A host is kept only while it has a holder or a waiter, so the map does not grow with
        // every host ever contacted. The reference h is dead after this.
        if (h.holders.empty() && h.waiters.empty()) hosts_.erase(found);
    }

    mutable std::mutex mutex_;
    std::map<std::string, Host> hosts_;
    // Has one entry for each id found among the holders or waiters of hosts_, naming its host. The
    // two maps must change together under mutex_, or leave() would miss a slot and the host would
    // stay short of it.
    std::unordered_map<std::uint64_t, std::string> where_;
};

} // namespace

// ---- Delegate defaults ----------------------------------------------------------------------

std::optional<URLRequest> URLConnectionDelegate::willSendRequest(const std::shared_ptr<URLConnection>&,
                                                                 const URLRequest& request, const URLResponse&) {
    // By default the redirect is followed as proposed. An override that returns nothing refuses
    // it, and the redirect response itself is then delivered as the answer.
    return request;
}

void URLConnectionDelegate::didReceiveAuthenticationChallenge(const std::shared_ptr<URLConnection>& connection,
                                                              const URLAuthenticationChallenge& challenge) {
    performDefaultHandling(connection, challenge);
}

// ---- Creation -------------------------------------------------------------------------------

URLConnection::URLConnection(const URLRequest& request, std::weak_ptr<URLConnectionDelegate> delegate)
    : originalRequest_(request), currentRequest_(request), delegate_(std::move(delegate)),
      transferID_(gNextTransferID.fetch_add(1)) {}

// The client is cleared before the stream is closed so that closing cannot call back into an
// object being destroyed. ended() may already have run through finish(), fail() or cancel(); a
// second call changes nothing.
URLConnection::~URLConnection() {
    if (timer_) timer_->invalidate();
    if (stream_) {
        stream_->setClient(nullptr);
        stream_->close();
    }
    ended();
}

// ---- Load groups ----------------------------------------------------------------------------

namespace {
// Every group alive, for loadingCount.
std::mutex& groupsMutex() {
    static std::mutex mutex;
    return mutex;
}
// Holds plain pointers, touched only under groupsMutex(). A group removes itself in its destructor
// under the same lock, so a walk over the list never meets a destroyed group.
std::vector<const LoadGroup*>& liveGroups() {
    static std::vector<const LoadGroup*> groups;
    return groups;
}
} // namespace

LoadGroup::LoadGroup(double allowance, bool counted, bool heritable)
    : allowance_(allowance), heritable_(heritable), counted_(counted) {
    std::lock_guard lock(groupsMutex());
    liveGroups().push_back(this);
}

LoadGroup::~LoadGroup() {
    std::lock_guard lock(groupsMutex());
    std::erase(liveGroups(), this);
}

std::shared_ptr<LoadGroup> LoadGroup::heritableGroup(double allowance) {
    return std::make_shared<LoadGroup>(allowance, true, true);
}

// Null when no work context is current, or when the current one is not a LoadGroup.
std::shared_ptr<LoadGroup> LoadGroup::current() {
    return std::dynamic_pointer_cast<LoadGroup>(foundation::WorkContext::current());
}

// Only a heritable group is handed on. For any other group the scope is given null, so loads
// started inside it do not pick that group up through current().
LoadGroup::Scope::Scope(const std::shared_ptr<LoadGroup>& group)
    : scope_(group && group->heritable_ ? group : nullptr) {}

void LoadGroup::setCounted(bool counted) {
    std::lock_guard lock(mutex_);
    counted_ = counted;
}

// The allowance runs from the first load that joined, not from each one. With an allowance of 10
// and a first join at second 100, the group counts at 109 and no longer at 110. An allowance of 0
// or less sets no limit, and so does a group that no load has joined yet.
bool LoadGroup::isCounted() const {
    std::lock_guard lock(mutex_);
    if (!counted_) return false;
    return allowance_ <= 0 || !started_ || Clock::now().seconds - startedAt_ < allowance_;
}

std::size_t LoadGroup::loads() const {
    std::lock_guard lock(mutex_);
    return loads_;
}

// isCounted() and loads() each take the mutex in turn. Calling them from a method that already
// holds it would deadlock, as the mutex is not recursive.
std::size_t LoadGroup::countedLoads() const { return isCounted() ? loads() : 0; }

void LoadGroup::join() {
    std::lock_guard lock(mutex_);
    // The clock starts once and is not reset when the last load leaves, so a load joining later
    // does not renew the allowance.
    if (!started_) {
        started_ = true;
        startedAt_ = Clock::now().seconds;
    }
    ++loads_;
}

void LoadGroup::leave() {
    std::lock_guard lock(mutex_);
    if (loads_ > 0) --loads_;
}

LoadGroup::Hold::Hold(std::shared_ptr<LoadGroup> group) : group_(std::move(group)) {
    if (group_) group_->join();
}

// Leaves the group held so far before taking over the other's. The join moves with the pointer, so
// the new group is not joined a second time; the self-check keeps a move onto itself from giving
// the group up.
LoadGroup::Hold& LoadGroup::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        release();
        group_ = std::move(other.group_);
    }
    return *this;
}

void LoadGroup::Hold::release() {
    // Moving the pointer out empties group_, so a repeated release finds null and the group is
    // left exactly once.
    if (auto group = std::move(group_)) group->leave();
}

// Holds the list lock while each group takes its own, so the order is always list first, group
// second. Code holding a group's mutex must not take groupsMutex(), or the two could block each
// other.
std::size_t countedLoadsOfGroups() {
    std::lock_guard lock(groupsMutex());
    std::size_t counted = 0;
    for (const LoadGroup* group : liveGroups()) counted += group->countedLoads();
    return counted;
}

std::size_t URLConnection::loadingCount() { return gLoading.load() + countedLoadsOfGroups(); }

std::size_t URLConnection::waitingTransferCount() { return TransferSlots::shared().waiting(); }

namespace {
std::mutex gStartObserverMutex;
std::function<void(const URLConnection&)> gStartObserver;
} // namespace

void URLConnection::setStartObserverForTesting(std::function<void(const URLConnection&)> observer) {
    std::lock_guard lock(gStartObserverMutex);
    gStartObserver = std::move(observer);
}

// The common end of a load: out of the line or slot, and out of the count. It can be called
// repeatedly, since leave() ignores an unknown id and countedAsLoading_ allows one decrement.
// Clearing awaitingTransfer_ makes transferGranted() ignore a grant already on its way.
void URLConnection::ended() {
    awaitingTransfer_ = false;
    TransferSlots::shared().leave(transferID_);
    stopCountingAsLoading();
}

// Runs at the end of the load or earlier, when loadingCountTimer_ fires; in that case the load
// itself goes on and only stops being counted. The flag is cleared first so the end does not
// subtract again.
void URLConnection::stopCountingAsLoading() {
    if (loadingCountTimer_) loadingCountTimer_->invalidate();
    loadingCountTimer_.reset();
    if (countedAsLoading_) {
        countedAsLoading_ = false;
        if (loadGroup_) loadGroup_->leave();
        else gLoading.fetch_sub(1);
    }
}

// Gives null for a request with an empty address. The caller need not keep the result of a started
// connection, since start() makes it hold itself.
std::shared_ptr<URLConnection> URLConnection::connectionWithRequest(const URLRequest& request,
                                                                   std::weak_ptr<URLConnectionDelegate> delegate,
                                                                   bool startImmediately) {
    if (request.url().absoluteString().empty()) return nullptr;
    auto connection = std::make_shared<URLConnection>(request, std::move(delegate));
    if (startImmediately) connection->start();
    return connection;
}

void URLConnection::scheduleInRunLoop(RunLoop& loop, const std::string& mode) {
    // The loop is fixed once loading begins: stream, timers and performs are already attached to
    // it, and moving only later ones would split the events over two loops.
    if (state_ != State::Idle) return;
    loop_ = &loop;
    mode_ = mode;
}

void URLConnection::start() {
    if (state_ != State::Idle) return;
    if (!loop_) loop_ = &RunLoop::current();
    state_ = State::Loading;
    // Keeps the connection alive while it loads even if the caller drops it, since its callbacks
    // hold only weak references. finish(), fail() and cancel() release this; a path that reached
    // Done without doing so would leak the connection.
    selfRetain_ = shared_from_this();
    onBehalfOf_ = LoadGroup::current();
    // Background requests are not counted at all, neither by a group nor in gLoading.
    if (currentRequest_.networkServiceType() != URLRequestNetworkServiceType::Background) {
        // Started on an ad's behalf (say), it counts as the ad's: there is no way around its group.
        if (!loadGroup_) loadGroup_ = onBehalfOf_;
        countedAsLoading_ = true;
        if (loadGroup_) {
            // The group says how long its loads count.
            loadGroup_->join();
        } else {
            gLoading.fetch_add(1);
            // A load without a group counts for at most this many seconds, after which the timer
            // takes it out of the count while it keeps loading. An interval of 0 or less counts it
            // until it ends.
            if (loadingCountInterval_ > 0) {
                std::weak_ptr<URLConnection> weak = weak_from_this();
                loadingCountTimer_ =
                    foundation::Timer::create(loadingCountInterval_, false, [weak](foundation::Timer&) {
                        if (auto self = weak.lock()) self->stopCountingAsLoading();
                    });
                loop_->addTimer(loadingCountTimer_, mode_);
            }
        }
    }
    {
        // The observer is copied under the lock and called without it, so it may itself install or
        // remove an observer.
        std::function<void(const URLConnection&)> observer;
        {
            std::lock_guard lock(gStartObserverMutex);
            observer = gStartObserver;
        }
        if (observer) observer(*this);
    }
    // What the start leaves for later (its time-out, its first reports) runs on the starter's behalf.
    LoadGroup::Scope onStartersBehalf(onBehalfOf_);
    // Both marks must be set before armTimeout(), which works out the time left from them.
    lastActivity_ = startedAt_ = Clock::now();
    armTimeout();
    if (!isHTTPScheme(currentRequest_.url())) {
        // Reported from the loop, as a failure found while loading would be.
        std::weak_ptr<URLConnection> weak = weak_from_this();
        loop_->perform(
            [weak] {
                if (auto self = weak.lock())
                    self->fail(urlError(kURLErrorUnsupportedURL, self->currentRequest_.url(), "unsupported URL"));
            },
            mode_);
        return;
    }
    if (serveFromCache()) return;
    send();
}

// True means the load is settled here, by a stored answer or a failure already queued on the loop,
// and start() must not send. False means the network is needed, perhaps with revalidating_ set so
// that the request goes out as a conditional one.
bool URLConnection::serveFromCache() {
    const URLRequest& r = currentRequest_;
    if (r.HTTPMethod() != "GET") return false;
    const auto policy = r.cachePolicy();
    // Separate from reading the cache: ReloadIgnoringLocalCacheData skips the stored copy below
    // but may still store the new reply, while the local-and-remote variant does neither.
    mayCache_ = policy != URLRequestCachePolicy::ReloadIgnoringLocalAndRemoteCacheData;
    if (policy == URLRequestCachePolicy::ReloadIgnoringLocalCacheData ||
        policy == URLRequestCachePolicy::ReloadIgnoringLocalAndRemoteCacheData)
        return false;
    auto cached = URLCache::sharedURLCache().cachedResponseForRequest(r);
    bool useStored = false;
    // These two policies take the stored copy however old it is, without asking isFresh(). They
    // differ only when nothing is stored: one goes to the network, the other fails.
    if (policy == URLRequestCachePolicy::ReturnCacheDataElseLoad || policy == URLRequestCachePolicy::ReturnCacheDataDontLoad) {
        useStored = cached.has_value();
        if (!cached && policy == URLRequestCachePolicy::ReturnCacheDataDontLoad) {
            std::weak_ptr<URLConnection> weak = weak_from_this();
            loop_->perform(
                [weak] {
                    if (auto self = weak.lock())
                        self->fail(urlError(kURLErrorResourceUnavailable, self->currentRequest_.url(),
                                            "The requested resource is not in the cache."));
                },
                mode_);
            return true;
        }
    } else if (cached && policy == URLRequestCachePolicy::UseProtocolCachePolicy &&
               URLCache::isFresh(*cached, Clock::now())) {
        useStored = true;
    }
    if (useStored) {
        // The answer came out of the cache, so finish() must not store it again with a new date.
        mayCache_ = false;
        std::weak_ptr<URLConnection> weak = weak_from_this();
        CachedURLResponse stored = *cached;
        // Delivered from the loop so that start() returns before the delegate hears anything. The
        // state is checked between the steps because the delegate may cancel in any of these
        // callbacks.
        loop_->perform(
            [weak, stored] {
                auto self = weak.lock();
                if (!self || self->state_ != State::Loading) return;
                self->deliverResponse(stored.response);
                if (self->state_ != State::Loading) return;
                if (!stored.data.empty()) self->deliverData(stored.data);
                if (self->state_ == State::Loading) self->finish();
            },
            mode_);
        return true;
    }
    // The stored copy cannot be used as it is but can be checked with the server. openStream()
    // turns these fields into conditional headers, and a 304 makes handleResponseHead() deliver
    // this copy.
    if (cached && (cached->response.valueForHTTPHeaderField("Etag") ||
                   cached->response.valueForHTTPHeaderField("Last-Modified")))
        revalidating_ = cached;
    return false;
}

// ---- Sending --------------------------------------------------------------------------------

void URLConnection::send() {
    std::weak_ptr<URLConnection> weak = weak_from_this();
    const std::string mode = mode_;
    RunLoop* loop = loop_;
    const std::uint64_t id = transferID_;
    // Runs on whichever thread freed the slot, so it only posts to the connection's own loop and
    // touches no member. The id is captured by itself so the slot can be given back even if the
    // connection is gone by then.
    auto grant = [weak, loop, mode, id] {
        loop->perform(
            [weak, id] {
                auto self = weak.lock();
                if (!self) {
                    TransferSlots::shared().leave(id);
                    return;
                }
                self->transferGranted();
            },
            mode);
    };
    if (TransferSlots::shared().take(id, transferHost(currentRequest_.url()), loop_,
                                     mode_ == kSynchronousRunLoopMode, std::move(grant))) {
        awaitingTransfer_ = false;
        openStream();
        return;
    }
    // Setting this after take() loses no grant: the grant only queues work on this connection's
    // loop, and that work runs after send() has returned.
    awaitingTransfer_ = true;
}

void URLConnection::transferGranted() {
    LoadGroup::Scope onStartersBehalf(onBehalfOf_);
    // The load may have ended or been cancelled between the grant and this call, in which case
    // ended() has already given the slot back.
    if (!awaitingTransfer_ || state_ != State::Loading) return;
    awaitingTransfer_ = false;
    noteActivity(); // the time in line was not the server's
    openStream();
}

void URLConnection::openStream() {
    const URLRequest& r = currentRequest_;
    const std::string target = wireAddress(r.url());
    auto message = HTTPMessage::createRequest(r.HTTPMethod(), target);
    if (!message) {
        std::weak_ptr<URLConnection> weak = weak_from_this();
        loop_->perform(
            [weak] {
                if (auto self = weak.lock())
                    self->fail(urlError(kURLErrorBadURL, self->currentRequest_.url(), "bad URL"));
            },
            mode_);
        return;
    }
    for (const auto& [name, value] : r.allHTTPHeaderFields()) message->setHeaderFieldValue(name, value);
    // A Cookie header set by the caller wins over the shared storage. Stored cookies are looked up
    // afresh on each send, so a redirected request carries those set by the redirect response.
    if (r.HTTPShouldHandleCookies() && !r.valueForHTTPHeaderField("Cookie")) {
        std::string cookies;
        for (const auto& c : HTTPCookieStorage::sharedHTTPCookieStorage().cookiesForURL(r.url()))
            cookies += (cookies.empty() ? "" : "; ") + c.name + "=" + c.value;
        if (!cookies.empty()) message->setHeaderFieldValue("Cookie", cookies);
    }
    if (revalidating_) {
        if (auto etag = revalidating_->response.valueForHTTPHeaderField("Etag"))
            message->setHeaderFieldValue("If-None-Match", *etag);
        if (auto modified = revalidating_->response.valueForHTTPHeaderField("Last-Modified"))
            message->setHeaderFieldValue("If-Modified-Since", *modified);
    }
    // Both are set only once a challenge has been answered, so a first request carries no
    // credentials from here. A redirect to another origin clears them again.
    if (authentication_ && appliedCredential_) {
        foundation::Dictionary credentials;
        credentials.set(kHTTPAuthenticationUsername, appliedCredential_->user);
        credentials.set(kHTTPAuthenticationPassword, appliedCredential_->password);
        authentication_->applyCredentials(message, credentials);
    }

    std::shared_ptr<HTTPReadStream> stream;
    if (r.HTTPBody()) {
        // A body without a type goes as a form, as the platform sends it.
        if (!r.valueForHTTPHeaderField("Content-Type"))
            message->setHeaderFieldValue("Content-Type", "application/x-www-form-urlencoded");
        message->setHeaderFieldValue("Content-Length", std::to_string(r.HTTPBody()->size()));
        stream = HTTPReadStream::createForStreamedRequest(message, std::make_shared<DataInputStream>(*r.HTTPBody()));
    } else {
        stream = HTTPReadStream::create(message);
    }
    // Each stream brings its own response head. Without this reset the reply after a redirect or
    // challenge would be read as body of the earlier one.
    headHandled_ = false;
    stream_ = stream;
    std::weak_ptr<URLConnection> weak = weak_from_this();
    // A weak reference, since the connection owns the stream and a strong one would form a cycle
    // that keeps both alive.
    stream->setClient([weak](HTTPReadStream::Event event) {
        if (auto self = weak.lock()) self->onStreamEvent(event);
    });
    stream->scheduleInRunLoop(*loop_, mode_);
    if (!stream->open()) {
        // The stream is dropped at once but the failure is reported from the loop, so a delegate
        // is not called back from inside start() or send().
        closeStream();
        loop_->perform(
            [weak] {
                if (auto self = weak.lock())
                    self->fail(urlError(kURLErrorCannotConnectToHost, self->currentRequest_.url(),
                                        "Could not connect to the server."));
            },
            mode_);
    }
}

// Clearing the client first means that closing cannot bring another event to this connection.
// Calling it without a stream does nothing, so the ending methods need not check.
void URLConnection::closeStream() {
    if (!stream_) return;
    stream_->setClient(nullptr);
    stream_->close();
    stream_.reset();
}

void URLConnection::onStreamEvent(int event) {
    LoadGroup::Scope onStartersBehalf(onBehalfOf_);
    if (state_ != State::Loading || !stream_) return;
    // The delegate may drop its reference or cancel during the calls below, which also releases
    // selfRetain_; this keeps the object alive until the method returns.
    auto keep = shared_from_this();
    noteActivity();
    auto stream = stream_;
    // The head is settled before the event itself is looked at, so response, redirect or challenge
    // come before any body. An error event skips this and is reported as an error even if the head
    // had arrived.
    if (!headHandled_ && event != HTTPReadStream::kErrorOccurred && stream->responseHeader()->isHeaderComplete()) {
        handleResponseHead();
        // A redirect or an answered challenge may have replaced the stream, and an unanswered one
        // leaves the state at Challenged. In each case the event belongs to a reply that is no
        // longer being read.
        if (state_ != State::Loading || stream_ != stream) return;
    }
    switch (event) {
    case HTTPReadStream::kHasBytesAvailable: {
        Data chunk;
        std::uint8_t buffer[16384];
        long n;
        // Reads until the stream has no more for now, and hands the delegate one joined chunk
        // instead of one per 16384 bytes. The break keeps the chunk that crosses the limit, so
        // deliverData() sees the excess and fails the load.
        while ((n = stream->read(buffer, sizeof buffer)) > 0) {
            chunk.insert(chunk.end(), buffer, buffer + n);
            // Past the limit already: no point reading on.
            if (maximumResponseLength_ && received_ + chunk.size() > maximumResponseLength_) break;
        }
        if (chunk.empty() || !headHandled_) return;
        deliverData(std::move(chunk));
        return;
    }
    case HTTPReadStream::kErrorOccurred: {
        Error e = stream->streamError().value_or(Error(kCFNetworkErrorDomain, kCFNetworkUnknown));
        fail(urlErrorFromStream(e, currentRequest_.url()));
        return;
    }
    case HTTPReadStream::kEndEncountered:
        // The connection ended before a complete head arrived, so there is no response to finish
        // with.
        if (!headHandled_) {
            fail(urlError(kURLErrorBadServerResponse, currentRequest_.url(),
                          "The server returned a response that could not be read."));
            return;
        }
        if (state_ == State::Loading) finish();
        return;
    default:
        return;
    }
}

void URLConnection::handleResponseHead() {
    headHandled_ = true;
    auto head = stream_->responseHeader();
    URLResponse response(currentRequest_.url(), head->responseStatusCode(), head->responseStatusLine(),
                         head->headerFieldList());
    // Done before the redirect and challenge checks, so cookies set by such a reply are stored for
    // the request that follows it.
    if (currentRequest_.HTTPShouldHandleCookies())
        HTTPCookieStorage::sharedHTTPCookieStorage().setCookies(
            HTTPCookie::cookiesWithResponseHeaderFields(response.allHeaderFields(), currentRequest_.url()));

    // The order matters: a redirect or challenge that is taken up must not reach the delegate as a
    // response. False from either means this reply is the answer and goes on below.
    if (maybeRedirect(response) || state_ == State::Done) return;
    if (maybeChallenge(response) || state_ == State::Done) return;

    // Any status but 401 after credentials were sent is taken as their acceptance, and only then
    // do they become the default for the space. Ones with persistence None serve this load alone.
    if (appliedCredential_ && response.statusCode() != 401 &&
        appliedCredential_->persistence != URLCredentialPersistence::None) {
        URLCredentialStorage::sharedCredentialStorage().setDefaultCredential(*appliedCredential_, appliedSpace_);
    }
    if (response.statusCode() == 304 && revalidating_) {
        // The stored copy is current: it is the answer.
        CachedURLResponse stored = *revalidating_;
        revalidating_.reset();
        mayCache_ = false;
        // The 304 reply has no body to wait for. The stream goes first so that no event from it
        // mixes with the stored body, which then passes through deliverData() and its size limit
        // like any other.
        closeStream();
        deliverResponse(stored.response);
        if (state_ != State::Loading) return;
        if (!stored.data.empty()) deliverData(stored.data);
        if (state_ == State::Loading) finish();
        return;
    }
    revalidating_.reset();
    long long length = response.expectedContentLength();
    // Fails before the delegate sees a response if the announced length is already too large. The
    // test for length > 0 comes before the cast, as a negative length would turn into a huge
    // unsigned one. Replies of unannounced length are caught by the running total in
    // deliverData().
    if (maximumResponseLength_ && length > 0 && static_cast<unsigned long long>(length) > maximumResponseLength_) {
        fail(urlError(kURLErrorDataLengthExceedsMaximum, currentRequest_.url(), "The resource exceeds the maximum size."));
        return;
    }
    deliverResponse(response);
}

// True means the reply has been dealt with, by a new request, a failure or the delegate ending the
// load. False means it is no redirect, has no usable Location, or was refused by the delegate, and
// it is then delivered as an ordinary response.
bool URLConnection::maybeRedirect(const URLResponse& response) {
    LoadGroup::Scope onStartersBehalf(onBehalfOf_);
    const int status = response.statusCode();
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
    auto location = response.valueForHTTPHeaderField("Location");
    if (!location) return false;
    auto next = URL::parse(foundation::asciiTrim(*location), currentRequest_.url());
    if (!next) return false;
    // The counter covers the whole load and is not reset by a change of host, so a loop between
    // two servers ends here too.
    if (redirects_ >= kMaximumRedirects) {
        fail(urlError(kURLErrorHTTPTooManyRedirects, currentRequest_.url(), "too many HTTP redirects"));
        return true;
    }
    URLRequest proposed = currentRequest_;
    proposed.setURL(*next);
    // 303 turns any method into GET, and 301 and 302 do so for POST only: a PUT answered with 302
    // stays a PUT with its body. 307 and 308 repeat the request as it was. The body's headers go
    // with the body, or a GET would announce a length it does not send.
    if (status == 303 || ((status == 301 || status == 302) && currentRequest_.HTTPMethod() == "POST")) {
        proposed.setHTTPMethod("GET");
        proposed.setHTTPBody(std::nullopt);
        proposed.setValueForHTTPHeaderField(std::nullopt, "Content-Type");
        proposed.setValueForHTTPHeaderField(std::nullopt, "Content-Length");
    }
    // Credentials meant for one server never travel to another.
    if (!sameOrigin(currentRequest_.url(), *next)) {
        proposed.setValueForHTTPHeaderField(std::nullopt, "Authorization");
        proposed.setValueForHTTPHeaderField(std::nullopt, "Cookie");
    }
    std::optional<URLRequest> answer = proposed;
    if (auto d = delegateRef()) answer = d->willSendRequest(shared_from_this(), proposed, response);
    if (state_ == State::Done) return true; // the delegate took it over
    // The delegate has seen the target by now and had the chance to end the load or put an http
    // address in its place. This comes before the check for a refusal, so an unsupported target
    // fails even when the delegate returned nothing.
    if (!isHTTPScheme(*next) && (!answer || !isHTTPScheme(answer->url()))) {
        // Somewhere this connection cannot go, and nobody took the message up.
        fail(urlError(kURLErrorUnsupportedURL, *next, "unsupported URL"));
        return true;
    }
    if (!answer) return false; // the redirect response is the answer
    if (!isHTTPScheme(answer->url())) {
        fail(urlError(kURLErrorUnsupportedURL, answer->url(), "unsupported URL"));
        return true;
    }
    ++redirects_;
    closeStream();
    // Compared with the address the delegate settled on, which may differ from the Location. The
    // failure count goes too, as it concerns the old server's refusals.
    if (!sameOrigin(currentRequest_.url(), answer->url())) {
        authentication_.reset();
        appliedCredential_.reset();
        failures_ = 0;
    }
    currentRequest_ = std::move(*answer);
    // The stored copy belongs to the old address; its validators must not go out with a request
    // for another one.
    revalidating_.reset();
    // Keeps the slot if host and port are the same; otherwise the old slot is freed and the
    // connection may have to wait in the new host's line.
    send();
    return true;
}

bool URLConnection::maybeChallenge(const URLResponse& response) {
    LoadGroup::Scope onStartersBehalf(onBehalfOf_);
    if (response.statusCode() != 401) return false;
    auto head = stream_->responseHeader();
    auto authentication = HTTPAuthentication::createFromResponse(*head);
    if (!authentication || !authentication->isValid() || !authentication->requiresUserNameAndPassword()) return false;
    const URL& url = currentRequest_.url();
    URLProtectionSpace space = URLProtectionSpace::server(url.host(), defaultPort(url), foundation::asciiLowercase(url.scheme()),
                                                          authentication->realm(),
                                                          authenticationMethodFor(authentication->method()));
    // Counts a refusal only when credentials were sent for this same space; a first 401, or one
    // from a different realm, does not add to it. The first eight refusals still raise a
    // challenge, and the ninth makes the count 9 and lets the 401 through.
    if (appliedCredential_ && appliedSpace_ == space) ++failures_;
    if (failures_ > 8) return false; // a server that refuses everything gets its 401 delivered
    URLAuthenticationChallenge challenge;
    challenge.protectionSpace = space;
    challenge.previousFailureCount = failures_;
    challenge.failureResponse = response;
    challenge.id = nextChallengeId_++;
    // After a refusal the proposal is the credential just refused. On a first challenge a user in
    // the address comes before the stored default, and is kept for this load only.
    if (failures_ > 0) {
        challenge.proposedCredential = appliedCredential_;
    } else if (!url.user().empty()) {
        challenge.proposedCredential = URLCredential::credentialWithUser(url.user(), url.password(),
                                                                          URLCredentialPersistence::None);
    } else {
        challenge.proposedCredential = URLCredentialStorage::sharedCredentialStorage().defaultCredentialForProtectionSpace(space);
    }
    // Stop reading this reply: it is dropped if credentials follow and delivered if not.
    authentication_ = authentication;
    // State and pendingChallenge_ must be in place before the delegate is called, since it may
    // answer inside the callback and the answering methods ignore anything that does not match
    // them. The stream is only unscheduled, not closed, because its body is still needed if the
    // load goes on without credentials.
    state_ = State::Challenged;
    stream_->unscheduleFromRunLoop();
    pendingChallenge_ = challenge;
    if (auto d = delegateRef()) {
        d->didReceiveAuthenticationChallenge(shared_from_this(), challenge);
    } else {
        performDefaultHandling(shared_from_this(), challenge);
    }
    return true;
}

// An answer counts once and only for the challenge now pending. A second answer or one to an
// earlier challenge has another state or id and is ignored. The open reply is dropped and the
// request sent again in the slot already held.
void URLConnection::useCredential(const URLCredential& credential, const URLAuthenticationChallenge& challenge) {
    if (state_ != State::Challenged || !pendingChallenge_ || pendingChallenge_->id != challenge.id) return;
    appliedCredential_ = credential;
    appliedSpace_ = challenge.protectionSpace;
    pendingChallenge_.reset();
    state_ = State::Loading;
    noteActivity();
    closeStream();
    send();
}

void URLConnection::continueWithoutCredential(const URLAuthenticationChallenge& challenge) {
    if (state_ != State::Challenged || !pendingChallenge_ || pendingChallenge_->id != challenge.id) return;
    // Copied out first, because resetting pendingChallenge_ destroys the response it holds.
    URLResponse response = pendingChallenge_->failureResponse;
    pendingChallenge_.reset();
    state_ = State::Loading;
    noteActivity();
    deliverResponse(response);
    // The body goes on from where the stream was paused.
    if (state_ == State::Loading && stream_) stream_->scheduleInRunLoop(*loop_, mode_);
}

// Ends the load through fail(), so the delegate is told of it, unlike cancel(), which is silent.
void URLConnection::cancelAuthenticationChallenge(const URLAuthenticationChallenge& challenge) {
    if (state_ != State::Challenged || !pendingChallenge_ || pendingChallenge_->id != challenge.id) return;
    pendingChallenge_.reset();
    state_ = State::Loading;
    fail(urlError(kURLErrorUserCancelledAuthentication, currentRequest_.url(), "cancelled"));
}

// ---- Delivery -------------------------------------------------------------------------------

void URLConnection::deliverResponse(const URLResponse& response) {
    LoadGroup::Scope onStartersBehalf(onBehalfOf_);
    finalResponse_ = response;
    responseDelivered_ = true;
    received_ = 0;
    cacheBody_.clear();
    if (auto d = delegateRef()) d->didReceiveResponse(shared_from_this(), response);
}

void URLConnection::deliverData(Data data) {
    LoadGroup::Scope onStartersBehalf(onBehalfOf_);
    // The total is raised before the check, so a chunk that crosses the limit is not handed on. A
    // limit of 0 means none, and a body of exactly the limit passes.
    received_ += data.size();
    if (maximumResponseLength_ && received_ > maximumResponseLength_) {
        fail(urlError(kURLErrorDataLengthExceedsMaximum, currentRequest_.url(), "The resource exceeds the maximum size."));
        return;
    }
    if (mayCache_) {
        // The limit is a twentieth of the cache's memory capacity: 4,000,000 bytes of capacity
        // allow a body of 200,000. One byte more gives up caching for this load and drops what was
        // collected, so that a partial body is never stored; delivery goes on.
        if (cacheBody_.size() + data.size() <= cacheBodyLimit()) {
            cacheBody_.insert(cacheBody_.end(), data.begin(), data.end());
        } else {
            mayCache_ = false;
            cacheBody_.clear();
        }
    }
    if (auto d = delegateRef()) d->didReceiveData(shared_from_this(), data);
}

// Stores the reply if allowed, then ends the load and tells the delegate last. By then slot, count
// and self-reference are given back, so a delegate that starts another load at once finds them
// free.
void URLConnection::finish() {
    LoadGroup::Scope onStartersBehalf(onBehalfOf_);
    if (state_ != State::Loading) return;
    auto keep = shared_from_this();
    closeStream();
    if (timer_) timer_->invalidate();
    timer_.reset();
    auto d = delegateRef();
    if (mayCache_ && finalResponse_ && finalResponse_->statusCode() == 200 && URLCache::isStorable(*finalResponse_)) {
        // cacheBody_ is moved out, not copied; it is not needed after this.
        CachedURLResponse cached{*finalResponse_, std::move(cacheBody_), URLCacheStoragePolicy::Allowed, Clock::now()};
        std::optional<CachedURLResponse> answer = cached;
        if (d) answer = d->willCacheResponse(keep, cached);
        // The delegate may return nothing to prevent storing, or cancel inside the callback, which
        // the state shows. The entry is filed under currentRequest_, so after a redirect under the
        // final address.
        if (answer && state_ == State::Loading) URLCache::sharedURLCache().storeCachedResponse(std::move(*answer), currentRequest_);
    }
    if (state_ != State::Loading) return;
    state_ = State::Done;
    ended();
    selfRetain_.reset();
    if (d) d->connectionDidFinishLoading(keep);
}

// Does nothing before start() or after an end, so queued failures that arrive late are ignored and
// the delegate hears of at most one end. The state changes before any cleanup, which keeps calls
// made along the way from ending the load again.
void URLConnection::fail(Error error) {
    LoadGroup::Scope onStartersBehalf(onBehalfOf_);
    if (state_ == State::Done || state_ == State::Idle) return;
    auto keep = shared_from_this();
    state_ = State::Done;
    pendingChallenge_.reset();
    closeStream();
    if (timer_) timer_->invalidate();
    timer_.reset();
    ended();
    selfRetain_.reset();
    if (auto d = delegateRef()) d->didFailWithError(keep, error);
}

// Ends the load without telling the delegate. On a connection that was never started it also goes
// to Done, so a later start() does nothing.
void URLConnection::cancel() {
    if (state_ == State::Done) return;
    auto keep = shared_from_this();
    state_ = State::Done;
    pendingChallenge_.reset();
    closeStream();
    if (timer_) timer_->invalidate();
    timer_.reset();
    ended();
    selfRetain_.reset();
}

// ---- Time-out -------------------------------------------------------------------------------

void URLConnection::noteActivity() { lastActivity_ = Clock::now(); }

// Sets one timer for the earliest moment the load could be out of time. Activity only moves
// lastActivity_ and leaves the timer alone; when it fires too early, onTimeoutCheck() arms it
// again. With an interval of 60 and the last activity 45 seconds ago it waits 15, or 5 if a total
// of 50 began at the same time.
void URLConnection::armTimeout() {
    double interval = currentRequest_.timeoutInterval();
    if (interval <= 0) interval = URLRequest::kDefaultTimeoutInterval;
    const foundation::Date now = Clock::now();
    double remaining = interval - now.timeIntervalSince(lastActivity_);
    if (totalTimeoutInterval_ > 0)
        remaining = std::min(remaining, totalTimeoutInterval_ - now.timeIntervalSince(startedAt_));
    if (timer_) timer_->invalidate();
    std::weak_ptr<URLConnection> weak = weak_from_this();
    // The time left can be negative when the moment has already passed; it is raised to 0 so the
    // check runs at the next chance.
    timer_ = foundation::Timer::create(std::max(remaining, 0.0), false, [weak](foundation::Timer&) {
        if (auto self = weak.lock()) self->onTimeoutCheck();
    });
    loop_->addTimer(timer_, mode_);
}

void URLConnection::onTimeoutCheck() {
    LoadGroup::Scope onStartersBehalf(onBehalfOf_);
    if (state_ == State::Done) return;
    double interval = currentRequest_.timeoutInterval();
    if (interval <= 0) interval = URLRequest::kDefaultTimeoutInterval;
    const foundation::Date now = Clock::now();
    // Comes before the allowances below, so the total limit also runs during a challenge or a wait
    // in line. Only the inactivity limit is held back for those.
    if (totalTimeoutInterval_ > 0 && now.timeIntervalSince(startedAt_) >= totalTimeoutInterval_) {
        fail(urlError(kURLErrorTimedOut, currentRequest_.url(), "The request timed out."));
        return;
    }
    // The delegate's time to answer a challenge, and the time in line for a slot, do not count
    // against the server.
    if (state_ == State::Challenged || awaitingTransfer_) noteActivity();
    if (state_ == State::Loading && now.timeIntervalSince(lastActivity_) >= interval) {
        fail(urlError(kURLErrorTimedOut, currentRequest_.url(), "The request timed out."));
        return;
    }
    armTimeout();
}

// ---- Synchronous loading --------------------------------------------------------------------

namespace {
// Collects a load's result for a caller that blocks. It does not override the challenge or
// redirect methods here, so those take the defaults.
struct SynchronousLoad : URLConnectionDelegate {
    bool done = false;
    std::optional<URLResponse> response;
    Data data;
    std::optional<Error> error;
    RunLoop* loop = nullptr;

    // An end reached from a timer (a time-out) handles no source, so the run would go on
    // waiting: a perform ends it.
    void end() {
        done = true;
        if (loop) loop->perform([] {}, URLConnection::kSynchronousRunLoopMode);
    }

    void didReceiveResponse(const std::shared_ptr<URLConnection>&, const URLResponse& r) override {
        response = r;
        // Keeps data and response together: what is collected always follows the latest response.
        data.clear();
    }
    void didReceiveData(const std::shared_ptr<URLConnection>&, const Data& d) override {
        data.insert(data.end(), d.begin(), d.end());
    }
    void connectionDidFinishLoading(const std::shared_ptr<URLConnection>&) override { end(); }
    void didFailWithError(const std::shared_ptr<URLConnection>&, const Error& e) override {
        error = e;
        end();
    }
};
} // namespace

std::optional<Data> URLConnection::sendSynchronousRequest(const URLRequest& request, URLResponse* response,
                                                          Error* error, std::size_t maximumResponseLength,
                                                          double totalTimeoutInterval) {
    // Kept in a local because the connection refers to its delegate only weakly; without this
    // reference the callbacks would go nowhere and done would never be set.
    auto load = std::make_shared<SynchronousLoad>();
    auto connection = std::make_shared<URLConnection>(request, load);
    connection->setMaximumResponseLength(maximumResponseLength);
    connection->setTotalTimeoutInterval(totalTimeoutInterval);
    RunLoop& loop = RunLoop::current();
    load->loop = &loop;
    // The mode does two things: the load's timers, stream and performs run in the loop below, and
    // send() recognises the load by it as synchronous when asking for a slot.
    connection->scheduleInRunLoop(loop, kSynchronousRunLoopMode);
    connection->start();
    while (!load->done) {
        auto result = loop.runMode(kSynchronousRunLoopMode, foundation::Date::distantFuture());
        // Leaves if the loop has nothing more to run and the connection is no longer loading
        // although no end was reported, which would otherwise repeat forever. The caller then gets
        // the unknown error below.
        if (result == RunLoop::Result::Finished && !load->done && !connection->isLoading()) break;
    }
    // Filled in on failure too, so a caller can see the status of a reply whose body broke off.
    // Without any response the caller's object is left as it was.
    if (response && load->response) *response = *load->response;
    if (load->error || !load->done) {
        if (error) *error = load->error.value_or(urlError(kURLErrorUnknown, request.url(), "An unknown error occurred."));
        return std::nullopt;
    }
    return std::move(load->data);
}

} // namespace quillan::network
