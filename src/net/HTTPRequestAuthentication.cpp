// How a request answers a server's or a proxy's challenge, the credentials it sends before any
// challenge, and the class-wide session stores and persistent credentials.
//
// Where credentials come from, in order: the session store, the request's URL, its main request,
// its own fields, the persistent credential storage, the delegate (or the queue), the dialog.
// Only one request at a time looks for credentials (delegateAuthenticationLock); requests that
// would put the same question to a delegate that is still answering another wait for that answer
// and then look again, so they find what the first one stored instead of asking once more.

#include "src/net/AuthenticationDialog.h"
#include "src/net/HTTPRequestInternal.h"

#include "platform/foundation/Log.h"

namespace quillan::net {

using namespace detail;
using foundation::Dictionary;
using foundation::RunLoop;
using network::HTTPAuthentication;

namespace {

// One question put to a delegate and not yet answered. The target is only compared by address,
// never called through, and the requests are held weakly, so an entry keeps neither a delegate nor
// a request alive. An expired asking request is how askDelegate notices that a question was
// abandoned.
struct DelegateQuestion {
    const HTTPRequestDelegate* target = nullptr;
    std::weak_ptr<HTTPRequest> asking;
    std::vector<std::weak_ptr<HTTPRequest>> waiting;
};

// Guards for the class-wide data. The session lock covers both session stores. The delegate lock
// is recursive because askDelegate may run another request's attempt inline, on the same loop,
// while answerChallenge still holds it. questionsMutex is not recursive, so no request code may
// run while it is held: the waiting lists are moved out first and worked through after it is
// released.
struct AuthenticationState {
    std::recursive_mutex sessionCredentialsLock;
    std::recursive_mutex delegateAuthenticationLock;
    std::vector<HTTPRequest::SessionCredentialsPtr> sessionCredentialsStore;
    std::vector<HTTPRequest::SessionCredentialsPtr> sessionProxyCredentialsStore;
    std::mutex questionsMutex;
    std::vector<DelegateQuestion> questions;
};

AuthenticationState& authState() {
    // Never destroyed: requests on the network thread may still use it while the process exits.
    static auto* s = new AuthenticationState();
    return *s;
}

Error credentialsError(const std::string& text) { return makeError(kInternalErrorWhileApplyingCredentialsType, text); }

const std::string* credential(const HTTPRequest::Credentials& c, const char* key) {
    return c ? (*c)[key].string() : nullptr;
}

// Tells a refused user name or password from other reasons why an authentication object became
// invalid. Only a refusal makes answerChallenge ask again; a missing reason counts as no refusal,
// and the request then fails.
bool rejectedCredentials(const std::optional<Error>& reason) {
    return reason && reason->domain == network::kHTTPStreamErrorDomain &&
           (reason->code == network::kHTTPAuthenticationBadUserName ||
            reason->code == network::kHTTPAuthenticationBadPassword);
}

// Gives 0 when the URL has no origin. Saving to the persistent storage and looking up there both
// take the port from here, so the two always build the same key for a URL.
int effectivePort(const foundation::URL& url) {
    auto origin = originOf(url);
    return origin ? std::get<2>(*origin) : 0;
}

// An empty realm means that none is known, so the protection space is built without one. Saving,
// finding and removing all convert the realm this way; if one of them did not, it would look under
// a different key.
std::optional<std::string> optionalRealm(const std::string& realm) {
    if (realm.empty()) return std::nullopt;
    return realm;
}

} // namespace

// ---- Whose credentials ----------------------------------------------------------------------

std::optional<HTTPRequest::Origin> HTTPRequest::credentialsOrigin() const {
    // Once askDelegate or the dialog has recorded who is asking, that record wins. Otherwise the
    // address from before any redirect counts, and the current URL stands in when no original one
    // was kept.
    if (credentialsOrigin_) return credentialsOrigin_;
    return originOf(originalURL_ ? originalURL_ : url_);
}

// The request's own credentials belong to the server the caller addressed (or, once a delegate
// or the dialog was asked, to the server that asked): after a redirect to another scheme, host
// or port they are neither sent up front nor offered to the new server's challenge.
bool HTTPRequest::ownCredentialsApply() const {
    auto mine = credentialsOrigin();
    // With no origin to compare against, nothing speaks against the credentials and they apply.
    return !mine || mine == originOf(url_);
}

// Drops what the server side of a challenge has collected and leaves the proxy side alone. The
// retry count must go back to 0 with the rest: answerChallenge gives up on an NTLM exchange whose
// count is above 1, so a leftover count would make a fresh exchange fail early.
void HTTPRequest::forgetServerChallenge() {
    requestAuthentication_.reset();
    requestCredentials_.reset();
    authenticationRetryCount_ = 0;
    lockedWrite(authenticationScheme_, std::string());
    lockedWrite(authenticationRealm_, std::string());
}

// ---- Before any challenge -------------------------------------------------------------------

void HTTPRequest::applyAuthorizationHeader() {
    // Leaves before the proxy part as well, so with this switched off no stored proxy credentials
    // are sent up front either.
    if (!shouldPresentCredentialsBeforeChallenge_) return;
    SessionCredentialsPtr entry = useSessionPersistence_ ? findSessionAuthenticationCredentials() : nullptr;
    // The origin comparison last: most requests carry no credentials of their own.
    if (!username_.empty() && !password_.empty() && domain_.empty() && ownCredentialsApply() &&
        (!entry || entry->authenticationScheme == network::kHTTPAuthenticationSchemeBasic))
        addBasicAuthenticationHeader(username_, password_);
    // An Authorization header already among the request headers stays; the stored entry is used
    // only when there is none.
    if (entry && !headerValue(requestHeaders_, "Authorization")) {
        if (entry->authentication) {
            // An entry whose credentials can no longer be applied is dropped from the store, so
            // later requests do not try it again.
            if (!entry->authentication->applyCredentials(request_, *entry->credentials))
                removeAuthenticationCredentialsFromSessionStore(entry->credentials);
        } else {
            // An entry without an authentication object, such as one made by
            // storeUnchallengedCredentials, carries just a user name and password and is sent as
            // Basic. If either is missing, no header is added.
            const std::string* user = credential(entry->credentials, network::kHTTPAuthenticationUsername);
            const std::string* pass = credential(entry->credentials, network::kHTTPAuthenticationPassword);
            if (user && pass) addBasicAuthenticationHeader(*user, *pass);
        }
    }
    if (useSessionPersistence_) {
        if (auto proxyEntry = findSessionProxyAuthenticationCredentials()) {
            // There is no Basic fallback for a proxy: an entry without an authentication object
            // cannot be used here and is removed, just like one that fails to apply.
            if (!proxyEntry->authentication ||
                !proxyEntry->authentication->applyCredentials(request_, *proxyEntry->credentials))
                removeProxyAuthenticationCredentialsFromSessionStore(proxyEntry->credentials);
        }
    }
}

// Remembers the request's own credentials when no challenge came, so that later requests to the
// same server can send them too. After a challenge this does nothing, because applySideCredentials
// has then stored an entry together with its authentication object.
void HTTPRequest::storeUnchallengedCredentials() {
    if (authenticationNeeded_ || requestAuthentication_ || username_.empty() || password_.empty() ||
        !useSessionPersistence_ || !request_ || !url_)
        return;
    // Only credentials that really went out as Basic: ones kept back (a domain was set, or
    // nothing is sent before a challenge) must not start travelling in the clear later.
    auto sent = request_->headerFieldValue("Authorization");
    // The header on the outgoing message is compared in full with what these fields would give.
    // For user "joe" and password "pw" the text "joe:pw" encodes to "am9lOnB3", so only "Basic
    // am9lOnB3" passes. A header set by the caller for another account differs and stores nothing.
    if (!sent || *sent != "Basic " + base64forData(foundation::dataFromString(username_ + ":" + password_))) return;
    auto entry = std::make_shared<SessionCredentials>();
    entry->credentials = std::make_shared<const Dictionary>(Dictionary{
        {network::kHTTPAuthenticationUsername, username_}, {network::kHTTPAuthenticationPassword, password_}});
    // The authentication object and the realm stay unset. The first makes applyAuthorizationHeader
    // resend the entry as Basic, the second lets the entry match whatever realm a later challenge
    // names.
    entry->url = url_;
    entry->authenticationScheme = network::kHTTPAuthenticationSchemeBasic;
    storeAuthenticationCredentialsInSessionStore(entry);
}

// ---- Session lookups ------------------------------------------------------------------------

HTTPRequest::SessionCredentialsPtr HTTPRequest::findSessionAuthenticationCredentials() {
    // Two passes: an entry for exactly this URL is preferred, and only then one for the same
    // scheme, host and port. With entries stored for /a and then /b, a request for /b gets the
    // second although the first also fits its server. The result is shared, so it stays usable
    // after the lock is released, even if another request removes it from the store.
    if (!url_) return nullptr;
    auto& s = authState();
    std::lock_guard lock(s.sessionCredentialsLock);
    // Before any challenge the realm is not known yet, so it cannot rule an entry out.
    auto realmMatches = [&](const SessionCredentials& e) {
        // Once a response has arrived the realms must agree, unless the entry has none. An entry
        // for realm "admin" is thus offered before any challenge, but not to a challenge for realm
        // "users".
        return responseStatusCode_ == 0 || e.authenticationRealm.empty() || e.authenticationRealm == authenticationRealm_;
    };
    for (const auto& e : s.sessionCredentialsStore)
        if (e->url && *e->url == *url_ && realmMatches(*e)) return e;
    for (const auto& e : s.sessionCredentialsStore) {
        if (!e->url) continue;
        if (foundation::asciiLowercase(e->url->host()) == foundation::asciiLowercase(url_->host()) && e->url->port() == url_->port() &&
            foundation::asciiLowercase(e->url->scheme()) == foundation::asciiLowercase(url_->scheme()) && realmMatches(*e))
            return e;
    }
    return nullptr;
}

HTTPRequest::SessionCredentialsPtr HTTPRequest::findSessionProxyAuthenticationCredentials() {
    // Without a proxy host there is no proxy to find credentials for. Proxy entries are matched by
    // host and port alone; the realm plays no part.
    if (proxyHost_.empty()) return nullptr;
    auto& s = authState();
    std::lock_guard lock(s.sessionCredentialsLock);
    for (const auto& e : s.sessionProxyCredentialsStore)
        if (e->host == proxyHost_ && e->port == proxyPort_) return e;
    return nullptr;
}

// ---- The two sides of a challenge -----------------------------------------------------------

// What differs between answering a server (401) and a proxy (407): the fields the flow reads and
// writes, and where it looks for and asks for credentials. The flow itself is one.
struct HTTPRequest::ChallengeSide {
    std::shared_ptr<network::HTTPAuthentication> HTTPRequest::*authentication;
    Credentials HTTPRequest::*credentials;
    std::string HTTPRequest::*scheme;
    std::string HTTPRequest::*realm;
    int HTTPRequest::*retryCount;
    // Looks in the session store only; the next member covers the URL, the request's fields and
    // the persistent storage. answerChallenge tries them in that order.
    SessionCredentialsPtr (HTTPRequest::*findSession)();
    Credentials (HTTPRequest::*find)();
    // Leads back to applySideCredentials with this same side, so the function named here must
    // belong to the side that holds it.
    bool (HTTPRequest::*apply)(const Credentials&);
    // This and showDialog return true when the request is now waiting for an answer, and false
    // when there was nobody to ask.
    bool (HTTPRequest::*askDelegate)();
    bool (HTTPRequest::*showDialog)();
    // The two store functions work on class-wide data and need no request, hence plain function
    // pointers; saving to the keychain reads the request's address and realm.
    void (*removeFromSessionStore)(const Credentials&);
    void (*storeInSessionStore)(const SessionCredentialsPtr&);
    void (HTTPRequest::*saveToKeychain)(const Dictionary&);
    // Decides how a stored entry is identified: by host and port for a proxy, by URL for a server.
    bool isProxy;
    const char* applyFailure;
};

// The values are matched to the members of ChallengeSide by position alone. Several neighbours
// have the same type, such as scheme and realm or askDelegate and showDialog, so swapping two of
// them still compiles and quietly changes the flow. Change the struct and both tables together.
const HTTPRequest::ChallengeSide HTTPRequest::kServerSide{
    &HTTPRequest::requestAuthentication_,
    &HTTPRequest::requestCredentials_,
    &HTTPRequest::authenticationScheme_,
    &HTTPRequest::authenticationRealm_,
    &HTTPRequest::authenticationRetryCount_,
    &HTTPRequest::findSessionAuthenticationCredentials,
    &HTTPRequest::findCredentials,
    &HTTPRequest::applyCredentials,
    &HTTPRequest::askDelegateForCredentials,
    &HTTPRequest::showAuthenticationDialog,
    &HTTPRequest::removeAuthenticationCredentialsFromSessionStore,
    &HTTPRequest::storeAuthenticationCredentialsInSessionStore,
    &HTTPRequest::saveCredentialsToKeychain,
    false,
    "Failed to apply credentials to request",
};

// No request field named here appears in kServerSide. A request can therefore answer its proxy and
// afterwards its server, each with its own credentials, authentication object and retry count.
const HTTPRequest::ChallengeSide HTTPRequest::kProxySide{
    &HTTPRequest::proxyAuthentication_,
    &HTTPRequest::proxyCredentials_,
    &HTTPRequest::proxyAuthenticationScheme_,
    &HTTPRequest::proxyAuthenticationRealm_,
    &HTTPRequest::proxyAuthenticationRetryCount_,
    &HTTPRequest::findSessionProxyAuthenticationCredentials,
    &HTTPRequest::findProxyCredentials,
    &HTTPRequest::applyProxyCredentials,
    &HTTPRequest::askDelegateForProxyCredentials,
    &HTTPRequest::showProxyAuthenticationDialog,
    &HTTPRequest::removeProxyAuthenticationCredentialsFromSessionStore,
    &HTTPRequest::storeProxyAuthenticationCredentialsInSessionStore,
    &HTTPRequest::saveProxyCredentialsToKeychain,
    true,
    "Failed to apply proxy credentials to request",
};

// ---- Finding and applying credentials -------------------------------------------------------

namespace {

using UserAndPassword = std::pair<std::string, std::string>;

// The credentials dictionary for what was found, with the account domain when the scheme
// needs one.
HTTPRequest::Credentials credentialsFrom(const std::optional<UserAndPassword>& found,
                                         const std::shared_ptr<HTTPAuthentication>& authentication,
                                         const std::string& domain) {
    // Null means that nothing was found, and answerChallenge goes on to the delegate or the
    // dialog. An empty password is still a find.
    if (!found) return nullptr;
    Dictionary d;
    // The domain is put in even when it is empty, as long as the scheme asks for one.
    if (authentication && authentication->requiresAccountDomain())
        d.set(network::kHTTPAuthenticationAccountDomain, domain);
    d.set(network::kHTTPAuthenticationUsername, found->first);
    d.set(network::kHTTPAuthenticationPassword, found->second);
    return std::make_shared<const Dictionary>(std::move(d));
}

} // namespace

// The first source that has something wins, and the others are not mixed in. A URL counts only
// with both a user and a password part; one with just a user name falls through to the fields. The
// URL's credentials need no origin check, since they came with the address being asked.
HTTPRequest::Credentials HTTPRequest::findCredentials() {
    std::optional<UserAndPassword> found;
    if (url_ && !url_->user().empty() && url_->hasPassword()) found.emplace(url_->user(), url_->password());
    // A password may be empty (the dialog sends what was typed and the server decides); a
    // user name may not. The request's own fields answer only the origin they are for.
    else if (ownCredentialsApply() && mainRequest_ && !mainRequest_->username_.empty())
        found.emplace(mainRequest_->username_, mainRequest_->password_);
    else if (ownCredentialsApply() && !username_.empty()) found.emplace(username_, password_);
    else if (useKeychainPersistence_ && url_) {
        // The key has to be built exactly as in saveCredentialsToKeychain: host, effective port,
        // lower-case scheme and realm. The realm is that of the current challenge, which
        // answerChallenge writes before it calls this.
        if (auto saved = savedCredentialsForHost(url_->host(), effectivePort(*url_), foundation::asciiLowercase(url_->scheme()),
                                                 authenticationRealm_))
            found.emplace(saved->user, saved->password);
    }
    return credentialsFrom(found, requestAuthentication_, domain_);
}

// Works like findCredentials but without an origin check: the proxy's credentials do not depend on
// which server the request is addressed to, so a redirect does not affect them.
HTTPRequest::Credentials HTTPRequest::findProxyCredentials() {
    std::optional<UserAndPassword> found;
    if (mainRequest_ && !mainRequest_->proxyUsername_.empty())
        found.emplace(mainRequest_->proxyUsername_, mainRequest_->proxyPassword_);
    else if (!proxyUsername_.empty()) found.emplace(proxyUsername_, proxyPassword_);
    else if (url_) {
        if (auto saved = savedCredentialsForProxy(proxyHost_, proxyPort_, foundation::asciiLowercase(url_->scheme()),
                                                  proxyAuthenticationRealm_))
            found.emplace(saved->user, saved->password);
    }
    return credentialsFrom(found, proxyAuthentication_, proxyDomain_);
}

bool HTTPRequest::applyCredentials(const Credentials& credentials) {
    return applySideCredentials(kServerSide, credentials);
}

bool HTTPRequest::applyProxyCredentials(const Credentials& credentials) {
    return applySideCredentials(kProxySide, credentials);
}

// Puts credentials on the outgoing message and, if that works, records them in the stores that are
// switched on and in the request. The stores are filled before the other end has judged the
// credentials; a later refusal makes answerChallenge take them out of the session store again.
bool HTTPRequest::applySideCredentials(const ChallengeSide& side, const Credentials& credentials) {
    // Counted before the checks, so a try that fails counts as well. answerChallenge relies on
    // this number to tell the steps of an NTLM exchange apart.
    ++(this->*side.retryCount);
    const auto& authentication = this->*side.authentication;
    if (!credentials || !authentication || !request_) return false;
    if (!authentication->applyCredentials(request_, *credentials)) {
        // Removal goes by identity, so this affects credentials that came from the store; ones
        // freshly built by a find function are not in it.
        side.removeFromSessionStore(credentials);
        return false;
    }
    if (useKeychainPersistence_) (this->*side.saveToKeychain)(*credentials);
    if (useSessionPersistence_) {
        auto entry = std::make_shared<SessionCredentials>();
        entry->authentication = authentication;
        entry->credentials = credentials;
        if (side.isProxy) {
            entry->host = proxyHost_;
            entry->port = proxyPort_;
        } else {
            entry->url = url_;
        }
        entry->authenticationScheme = this->*side.scheme;
        entry->authenticationRealm = this->*side.realm;
        side.storeInSessionStore(entry);
    }
    // Kept for the next challenge: if the exchange goes on they are applied again, and if they are
    // refused this pointer identifies the entry to remove.
    this->*side.credentials = credentials;
    return true;
}

// ---- Asking for credentials -----------------------------------------------------------------

void HTTPRequest::beginWaitingForCredentials() {
    // Not complete while waiting: cancel must still be able to end the request.
    setState(RequestState::AwaitingCredentials);
}

bool HTTPRequest::askDelegateForCredentials() { return askDelegate(false); }
bool HTTPRequest::askDelegateForProxyCredentials() { return askDelegate(true); }

// Returns true when the request now waits, either for its own question or behind another
// request's, and false when the caller should try the dialog. Questions are grouped by delegate
// only, so a proxy question and a server question to the same delegate also wait for each other.
bool HTTPRequest::askDelegate(bool proxy) {
    std::shared_ptr<HTTPRequestDelegate> target = delegate();
    // The queue steps in only when the request has no delegate at all. A delegate that does not
    // handle this kind of question is not followed by the queue; the dialog comes next.
    if (!target) target = queue();
    if (!target) return false;
    if (!(proxy ? target->respondsToProxyAuthenticationNeeded() : target->respondsToAuthenticationNeeded()))
        return false;
    // What the delegate fills in answers the server asking now.
    if (!proxy) credentialsOrigin_ = originOf(url_);
    // The state has to change before the question is posted, because the answer may come from the
    // main thread as soon as it is.
    beginWaitingForCredentials();
    auto me = self();
    std::vector<std::weak_ptr<HTTPRequest>> orphans;
    {
        auto& s = authState();
        std::lock_guard lock(s.questionsMutex);
        auto q = std::find_if(s.questions.begin(), s.questions.end(),
                              [&](const DelegateQuestion& q) { return q.target == target.get(); });
        if (q == s.questions.end()) {
            s.questions.push_back(DelegateQuestion{target.get(), me, {}});
        } else {
            auto asking = q->asking.lock();
            // Another live request has already asked, so the delegate is not called a second time.
            // If A, B and C share a delegate and A asks first, B and C are queued here, and
            // endCredentialsWait wakes both when A is done.
            if (asking && asking.get() != this) {
                q->waiting.push_back(me);
                return true;
            }
            // The request that asked before is gone without an answer: those that waited
            // behind it look again.
            if (!asking) orphans = std::move(q->waiting);
            q->asking = me;
            q->waiting.clear();
        }
    }
    // Runs after questionsMutex is released: a request on this same loop resumes inline and may
    // come straight back into askDelegate, which locks that mutex again.
    for (const auto& w : orphans)
        if (auto r = w.lock(); r && r.get() != this)
            r->performOnRequestLoop([r] { r->attemptToApplyCredentialsAndResume(); });
    // The captured pointers keep both the delegate and the request alive until the main thread has
    // put the question.
    deliverOnMain([target, me, proxy] {
        if (proxy) target->proxyAuthenticationNeededForRequest(me);
        else target->authenticationNeededForRequest(me);
    });
    return true;
}

// Closes the question this request had open and wakes those behind it. For a request that was not
// the one asking, nothing matches and nothing happens.
void HTTPRequest::endCredentialsWait() {
    std::vector<std::weak_ptr<HTTPRequest>> resume;
    {
        auto& s = authState();
        std::lock_guard lock(s.questionsMutex);
        for (auto it = s.questions.begin(); it != s.questions.end(); ++it) {
            if (it->asking.lock().get() != this) continue;
            // The list is taken out before the entry is erased, so that the requests can be
            // resumed after the lock is released. Resuming them inside it could lock the same
            // mutex twice.
            resume = std::move(it->waiting);
            s.questions.erase(it);
            break;
        }
    }
    // The answer is in (or the question was dropped): the requests that waited behind it look
    // again, and find what it stored in the session store.
    for (const auto& w : resume) {
        auto r = w.lock();
        if (!r) continue;
        // A request that has failed or been cancelled while it waited is harmless here, since its
        // attempt returns at once.
        r->performOnRequestLoop([r] { r->attemptToApplyCredentialsAndResume(); });
    }
}

bool HTTPRequest::showAuthenticationDialog() {
    if (!shouldPresentAuthenticationDialog_) return false;
    credentialsOrigin_ = originOf(url_); // what the user types is for the server asking now
    beginWaitingForCredentials();
    auto me = self();
    deliverOnMain([me] {
        // A dialog answered meanwhile for another request may have stored what this one needs.
        if (me->useSessionPersistence_ && me->findSessionAuthenticationCredentials()) me->retryUsingSuppliedCredentials();
        else AuthenticationDialog::presentAuthenticationDialogForRequest(me);
    });
    return true;
}

// Unlike the server's dialog this records no origin, because what is typed belongs to the proxy
// and not to the server being addressed.
bool HTTPRequest::showProxyAuthenticationDialog() {
    if (!shouldPresentProxyAuthenticationDialog_) return false;
    beginWaitingForCredentials();
    auto me = self();
    deliverOnMain([me] {
        if (me->useSessionPersistence_ && me->findSessionProxyAuthenticationCredentials())
            me->retryUsingSuppliedCredentials();
        else AuthenticationDialog::presentAuthenticationDialogForRequest(me);
    });
    return true;
}

void HTTPRequest::performOnRequestLoop(std::function<void()> fn) {
    // The loop is the one on which the request last tried to answer a challenge. On that loop, or
    // before any such try, the function runs at once, before this call returns. Callers must
    // therefore not hold a non-recursive lock that the function needs. Otherwise it is queued in
    // the request's run loop mode.
    RunLoop* loop = authenticationLoop_;
    if (!loop || loop == &RunLoop::current()) {
        fn();
        return;
    }
    loop->perform(std::move(fn), runLoopMode_);
}

// Called once the credentials have been filled in, or found in the store in place of showing a
// dialog. The attempt must come before endCredentialsWait: it stores the credentials that the
// waiting requests are about to look for. The other way round they would find nothing and ask
// again.
void HTTPRequest::retryUsingSuppliedCredentials() {
    auto me = self();
    performOnRequestLoop([me] {
        me->attemptToApplyCredentialsAndResume();
        me->endCredentialsWait();
    });
}

void HTTPRequest::cancelAuthentication() {
    auto me = self();
    performOnRequestLoop([me] {
        {
            // The lock covers only the ending of this request. It is released before the waiting
            // requests are woken, so their work does not run under this request's lock. A cancel
            // stores no credentials, so the first of them that finds none elsewhere puts the
            // question to the delegate again.
            std::lock_guard lock(me->cancelledLock_);
            me->cancelLoad();
            me->failWithError(authenticationError());
        }
        me->endCredentialsWait();
    });
}

// ---- Challenges ------------------------------------------------------------------------------

void HTTPRequest::attemptToApplyCredentialsAndResume() {
    // The proxy path takes this lock again on the same thread, so it has to remain recursive.
    std::lock_guard lock(cancelledLock_);
    // Keeps the request alive to the end of the call, even if failing or restarting it releases
    // the last outside reference.
    auto keep = self();
    if (error_ || isCancelled()) return;
    // Remembered so that an answer given on the main thread is carried back to this loop by
    // performOnRequestLoop.
    authenticationLoop_ = &RunLoop::current();
    // Saved while the stream still exists. A later attempt, made after waiting for an answer, may
    // have no stream left and then works from this copy.
    if (readStream_) challengeResponse_ = readStream_->responseHeader();
    if (authenticationNeeded_ == kProxyAuthenticationNeeded) attemptToApplyProxyCredentialsAndResume();
    else answerChallenge(kServerSide);
}

void HTTPRequest::attemptToApplyProxyCredentialsAndResume() {
    std::lock_guard lock(cancelledLock_);
    if (error_ || isCancelled()) return;
    answerChallenge(kProxySide);
}

// Answers one challenge for either side. While the authentication object is valid, known
// credentials are applied again or new ones are looked for; when it has become invalid, refused
// credentials are discarded and better ones sought. Each path restarts the request, fails it or
// leaves it waiting, except when the request was found to have ended already.
void HTTPRequest::answerChallenge(const ChallengeSide& side) {
    auto& authentication = this->*side.authentication;
    auto& credentials = this->*side.credentials;
    auto& scheme = this->*side.scheme;
    // The object is kept from one challenge to the next, since a scheme such as NTLM carries its
    // exchange over several messages. It is built from the response only when there is none.
    if (!authentication) {
        if (challengeResponse_) authentication = HTTPAuthentication::createFromResponse(*challengeResponse_);
        if (!authentication) {
            cancelLoad();
            failWithError(credentialsError("Failed to get authentication object from response headers"));
            return;
        }
        lockedWrite(scheme, authentication->method());
    }
    // Must be set before any lookup below, because both the session store and the persistent
    // storage are searched by realm. Schemes with an account domain use an empty one.
    lockedWrite(this->*side.realm, authentication->requiresAccountDomain() ? "" : authentication->realm().value_or(""));

    std::optional<Error> reason;
    if (authentication->isValid(&reason)) {
        cancelLoad();
        if (credentials) {
            bool ntlm = scheme == network::kHTTPAuthenticationSchemeNTLM;
            // Read before apply raises the count. Starting from 0, the first answer to an NTLM
            // challenge makes it 1. The second challenge sees 1, applies again and makes it 2. The
            // third sees 2, applies nothing and fails as an authentication error. Other schemes
            // have no such limit here.
            int tries = this->*side.retryCount;
            if (!(ntlm && tries > 1) && (this->*side.apply)(credentials)) {
                startRequest();
                return;
            }
            // An NTLM exchange has had its two steps; a third challenge means the account
            // was refused.
            if (ntlm && tries == 2) failWithError(authenticationError());
            else failWithError(credentialsError(side.applyFailure));
            return;
        }
        if (!authentication->requiresUserNameAndPassword()) {
            // Nothing a user name and password could answer: fail now rather than leave the
            // request in progress with its stream gone.
            failWithError(authenticationError());
            return;
        }
        // Held only while looking and asking, not while a delegate or user thinks: askDelegate
        // returns as soon as the question is posted. Requests arriving during that longer wait are
        // handled by the list of questions instead.
        std::lock_guard askLock(authState().delegateAuthenticationLock);
        // Getting the lock can take a while, and the request may have ended in the meantime.
        if (error_ || isCancelled()) return;
        if (useSessionPersistence_) {
            // An entry that cannot be applied does not end the request; the search goes on with
            // the other sources.
            if (auto entry = (this->*side.findSession)(); entry && (this->*side.apply)(entry->credentials)) {
                startRequest();
                return;
            }
        }
        if (auto found = (this->*side.find)()) {
            if ((this->*side.apply)(found)) startRequest();
            else failWithError(credentialsError(side.applyFailure));
            return;
        }
        // The dialog is tried only when neither a delegate nor the queue takes the question.
        if ((this->*side.askDelegate)() || (this->*side.showDialog)()) return;
        failWithError(authenticationError());
        return;
    }

    // An invalid object cannot answer anything more. With it cleared, the attempt made after new
    // credentials arrive builds a fresh one from the saved response.
    authentication.reset();
    if (rejectedCredentials(reason)) {
        std::lock_guard askLock(authState().delegateAuthenticationLock);
        // Only the very entry this request used is removed, so different credentials stored by
        // another request survive for the lookup below. The field is cleared too; otherwise the
        // next attempt would apply the refused credentials again instead of looking for new ones.
        if (credentials) {
            side.removeFromSessionStore(credentials);
            credentials.reset();
        }
        // Another request may have stored better credentials meanwhile; answer the same
        // challenge afresh with them.
        if (useSessionPersistence_ && challengeResponse_) {
            if (auto entry = (this->*side.findSession)()) {
                authentication = HTTPAuthentication::createFromResponse(*challengeResponse_);
                if (authentication && (this->*side.apply)(entry->credentials)) {
                    cancelLoad();
                    startRequest();
                    return;
                }
                // Cleared again so that the attempt after the delegate or the dialog has answered
                // starts from a new object, not from this half-used one.
                authentication.reset();
            }
        }
        lastActivityTime_.reset();
        // The request then waits for the answer, for a proxy as for a server.
        if ((this->*side.askDelegate)() || (this->*side.showDialog)()) return;
    }
    cancelLoad();
    failWithError(authenticationError());
}

// ---- Session stores -------------------------------------------------------------------------

std::vector<HTTPRequest::SessionCredentialsPtr> HTTPRequest::sessionCredentialsStore() {
    // Hands out a copy made under the lock. Changing the returned list does not change the store,
    // though the entries themselves are shared.
    auto& s = authState();
    std::lock_guard lock(s.sessionCredentialsLock);
    return s.sessionCredentialsStore;
}

std::vector<HTTPRequest::SessionCredentialsPtr> HTTPRequest::sessionProxyCredentialsStore() {
    auto& s = authState();
    std::lock_guard lock(s.sessionCredentialsLock);
    return s.sessionProxyCredentialsStore;
}

namespace {
// Callers hold the session lock. The store keeps one entry for each distinct set of credentials:
// storing an equal set replaces the older entry, even one for another address. New entries go to
// the end, and lookups start from the front.
void storeEntry(std::vector<HTTPRequest::SessionCredentialsPtr>& store, const HTTPRequest::SessionCredentialsPtr& entry) {
    if (!entry || !entry->credentials) return;
    std::erase_if(store, [&](const HTTPRequest::SessionCredentialsPtr& e) {
        return e->credentials && *e->credentials == *entry->credentials;
    });
    store.push_back(entry);
}

// Compares pointers, not contents, unlike storeEntry. A request can thus take out only the
// credentials object it was given, and an equal one stored since by another request stays. Callers
// hold the session lock.
void removeEntry(std::vector<HTTPRequest::SessionCredentialsPtr>& store, const HTTPRequest::Credentials& credentials) {
    if (!credentials) return;
    auto it = std::find_if(store.begin(), store.end(),
                           [&](const HTTPRequest::SessionCredentialsPtr& e) { return e->credentials == credentials; });
    if (it != store.end()) store.erase(it);
}
} // namespace

void HTTPRequest::storeAuthenticationCredentialsInSessionStore(const SessionCredentialsPtr& entry) {
    auto& s = authState();
    std::lock_guard lock(s.sessionCredentialsLock);
    storeEntry(s.sessionCredentialsStore, entry);
}

void HTTPRequest::storeProxyAuthenticationCredentialsInSessionStore(const SessionCredentialsPtr& entry) {
    auto& s = authState();
    std::lock_guard lock(s.sessionCredentialsLock);
    storeEntry(s.sessionProxyCredentialsStore, entry);
}

void HTTPRequest::removeAuthenticationCredentialsFromSessionStore(const Credentials& credentials) {
    auto& s = authState();
    std::lock_guard lock(s.sessionCredentialsLock);
    removeEntry(s.sessionCredentialsStore, credentials);
}

void HTTPRequest::removeProxyAuthenticationCredentialsFromSessionStore(const Credentials& credentials) {
    auto& s = authState();
    std::lock_guard lock(s.sessionCredentialsLock);
    removeEntry(s.sessionProxyCredentialsStore, credentials);
}

void HTTPRequest::clearSession() {
    auto& s = authState();
    {
        // The lock is released before the cookies and cached responses are cleared, so it is not
        // held during those calls.
        std::lock_guard lock(s.sessionCredentialsLock);
        s.sessionCredentialsStore.clear();
    }
    setSessionCookies({});
    clearDefaultCacheSessionResponses();
}

// ---- Persistent credentials -----------------------------------------------------------------

void HTTPRequest::saveCredentialsForHost(const network::URLCredential& credential, const std::string& host, int port,
                                         const std::string& protocol, const std::string& realm) {
    // Host, port, protocol and realm together form the key, and a lookup has to pass the same four
    // values to find this credential.
    network::URLCredentialStorage::sharedCredentialStorage().setDefaultCredential(
        credential, network::URLProtectionSpace::server(host, port, protocol, optionalRealm(realm)));
}

std::optional<network::URLCredential> HTTPRequest::savedCredentialsForHost(const std::string& host, int port,
                                                                           const std::string& protocol,
                                                                           const std::string& realm) {
    return network::URLCredentialStorage::sharedCredentialStorage().defaultCredentialForProtectionSpace(
        network::URLProtectionSpace::server(host, port, protocol, optionalRealm(realm)));
}

void HTTPRequest::removeCredentialsForHost(const std::string& host, int port, const std::string& protocol,
                                           const std::string& realm) {
    auto space = network::URLProtectionSpace::server(host, port, protocol, optionalRealm(realm));
    auto& storage = network::URLCredentialStorage::sharedCredentialStorage();
    // The storage removes a particular credential, so the one saved for this space is looked up
    // first. If there is none, nothing happens.
    if (auto c = storage.defaultCredentialForProtectionSpace(space)) storage.removeCredential(*c, space);
}

void HTTPRequest::saveCredentialsForProxy(const network::URLCredential& credential, const std::string& host, int port,
                                          const std::string& realm) {
    network::URLCredentialStorage::sharedCredentialStorage().setDefaultCredential(
        credential,
        network::URLProtectionSpace::proxy(host, port, network::kURLProtectionSpaceHTTPProxy, optionalRealm(realm)));
}

std::optional<network::URLCredential> HTTPRequest::savedCredentialsForProxy(const std::string& host, int port,
                                                                            const std::string&,
                                                                            const std::string& realm) {
    // The protocol argument is ignored. Proxy credentials are always filed under the HTTP proxy
    // type, so those saved during an http request are also found for an https one through the same
    // proxy.
    return network::URLCredentialStorage::sharedCredentialStorage().defaultCredentialForProtectionSpace(
        network::URLProtectionSpace::proxy(host, port, network::kURLProtectionSpaceHTTPProxy, optionalRealm(realm)));
}

void HTTPRequest::removeCredentialsForProxy(const std::string& host, int port, const std::string& realm) {
    auto space = network::URLProtectionSpace::proxy(host, port, network::kURLProtectionSpaceHTTPProxy,
                                                    optionalRealm(realm));
    auto& storage = network::URLCredentialStorage::sharedCredentialStorage();
    if (auto c = storage.defaultCredentialForProtectionSpace(space)) storage.removeCredential(*c, space);
}

// Saves the user name and password only. An account domain in the dictionary is not kept, so a
// later request that finds this credential takes the domain from its own field. Without a URL, or
// with either value missing, nothing is saved.
void HTTPRequest::saveCredentialsToKeychain(const Dictionary& credentials) {
    if (!url_) return;
    const std::string* user = credentials[network::kHTTPAuthenticationUsername].string();
    const std::string* pass = credentials[network::kHTTPAuthenticationPassword].string();
    if (!user || !pass) return;
    saveCredentialsForHost(
        network::URLCredential::credentialWithUser(*user, *pass, network::URLCredentialPersistence::Permanent),
        url_->host(), effectivePort(*url_), foundation::asciiLowercase(url_->scheme()), authenticationRealm_);
}

void HTTPRequest::saveProxyCredentialsToKeychain(const Dictionary& credentials) {
    const std::string* user = credentials[network::kHTTPAuthenticationUsername].string();
    const std::string* pass = credentials[network::kHTTPAuthenticationPassword].string();
    // Without a proxy host there is no key to save under.
    if (!user || !pass || proxyHost_.empty()) return;
    saveCredentialsForProxy(
        network::URLCredential::credentialWithUser(*user, *pass, network::URLCredentialPersistence::Permanent),
        proxyHost_, proxyPort_, proxyAuthenticationRealm_);
}

} // namespace quillan::net
