/*
 * Keeps a signed-in user's credentials in memory and in storage, and paces outgoing requests. A
 * login arrives through begin(), which saves it, or through resume(), which reads it back: id and
 * expiry from the user defaults, key and secret from the keychain. logout() clears both copies
 * along with the web cookies. Requests enter through send(); performRequest() either connects one
 * or leaves it for the queue, which a one-shot timer drains by running the same check again.
 * Sessions must be owned by a shared_ptr, which create() sees to, because several methods call
 * shared_from_this().
 */
#include "src/social/socialnet/SNSession.h"

#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/network/HTTPCookie.h"
#include "platform/security/Keychain.h"
#include "src/formats/KeychainItem.h"
#include "src/social/socialnet/SNRequest.h"
#include "src/social/socialnet/SNSettings.h"

namespace quillan::social {

using foundation::Date;
using foundation::UserDefaults;
using foundation::Value;

namespace {

std::weak_ptr<SNSession>& sharedSession() {
    static std::weak_ptr<SNSession> shared;
    return shared;
}

// A missing item and an empty one both come back as nullopt, so callers have a single "no secret"
// case to test.
std::optional<std::string> keychainSecret(const char* name) {
    std::string text = formats::KeychainItem(name).objectForKey(security::kSecValueData).stringValue();
    if (text.empty()) return std::nullopt;
    return text;
}

// An absent or empty value resets the item, so a secret from an earlier login cannot outlive a
// save without one.
void storeKeychainSecret(const char* name, const std::optional<std::string>& value) {
    formats::KeychainItem item(name);
    if (value && !value->empty()) item.setObject(Value(*value), security::kSecValueData);
    else item.resetKeychainItem();
}

// Session credentials an older version kept in the user defaults move to the keychain.
void moveSecretsOutOfDefaults(UserDefaults& defaults) {
    bool moved = false;
    for (const char* name : {kSNSessionKeyKey, kSNSessionSecretKey}) {
        const Value stored = defaults.objectForKey(name);
        if (stored.isNull()) continue;
        // Values that are not strings, or are empty, are dropped from the defaults without
        // touching the keychain item.
        if (const std::string* text = stored.string(); text && !text->empty()) storeKeychainSecret(name, *text);
        defaults.removeObjectForKey(name);
        moved = true;
    }
    if (moved) defaults.synchronize();
}

} // namespace

// The caller must hold the returned pointer: the shared reference is weak and does not keep the
// session alive.
std::shared_ptr<SNSession> SNSession::sessionForApplication(const std::string& key, const std::string& secret,
                                                            std::weak_ptr<SNSessionDelegate> delegate) {
    auto session = create(key, secret, std::nullopt);
    session->delegates_.addObject(std::move(delegate));
    return session;
}

std::shared_ptr<SNSession> SNSession::sessionForApplicationGetSessionProxy(const std::string& key,
                                                                           const std::string& getSessionProxy,
                                                                           std::weak_ptr<SNSessionDelegate> delegate) {
    auto session = create(key, std::nullopt, getSessionProxy);
    session->delegates_.addObject(std::move(delegate));
    return session;
}

std::shared_ptr<SNSession> SNSession::create(std::string key, std::optional<std::string> secret,
                                             std::optional<std::string> getSessionProxy) {
    auto session = std::make_shared<SNSession>(Passkey{}, std::move(key), std::move(secret), std::move(getSessionProxy));
    // A live shared session is left in place, so a second session takes over only through
    // setSession().
    if (sharedSession().expired()) sharedSession() = session;
    return session;
}

SNSession::SNSession(Passkey, std::string key, std::optional<std::string> secret, std::optional<std::string> proxy)
    : apiKey_(std::move(key)), apiSecret_(std::move(secret)), getSessionProxy_(std::move(proxy)) {}

SNSession::~SNSession() {
    if (requestTimer_) requestTimer_->invalidate();
    // The shared reference never owns its session; it lets go of this one with it.
    if (auto& shared = sharedSession(); shared.expired() || shared.lock().get() == this) shared.reset();
}

std::shared_ptr<SNSession> SNSession::session() { return sharedSession().lock(); }

void SNSession::setSession(const std::shared_ptr<SNSession>& session) { sharedSession() = session; }

std::string SNSession::apiSecureURL() const { return socialNetRESTServer() + "/restserver.php"; }

std::string SNSession::apiURL() const {
    std::string secure = apiSecureURL();
    if (secure.rfind("https://", 0) == 0) return "http://" + secure.substr(8);
    return secure;
}

// ---- Stored state ------------------------------------------------------------------------------

void SNSession::save() {
    auto defaults = UserDefaults::standardUserDefaults();
    // An id of 0 means no user, so it is stored as an absent key, which resume() reads back as 0.
    if (uid_) defaults->setObject(Value(static_cast<long long>(uid_)), kSNUserIdKey);
    else defaults->removeObjectForKey(kSNUserIdKey);
    if (expirationDate_) defaults->setObject(Value(*expirationDate_), kSNSessionExpiresKey);
    else defaults->removeObjectForKey(kSNSessionExpiresKey);
    // A copy left in the defaults would be moved over the newer keychain value by the next
    // resume(), so both are removed here.
    defaults->removeObjectForKey(kSNSessionKeyKey);
    defaults->removeObjectForKey(kSNSessionSecretKey);
    storeKeychainSecret(kSNSessionKeyKey, sessionKey_);
    storeKeychainSecret(kSNSessionSecretKey, sessionSecret_);
    defaults->synchronize();
}

void SNSession::unsave() {
    auto defaults = UserDefaults::standardUserDefaults();
    for (const char* key : {kSNUserIdKey, kSNSessionKeyKey, kSNSessionSecretKey, kSNSessionExpiresKey})
        defaults->removeObjectForKey(key);
    storeKeychainSecret(kSNSessionKeyKey, std::nullopt);
    storeKeychainSecret(kSNSessionSecretKey, std::nullopt);
    defaults->synchronize();
}

bool SNSession::resume() {
    auto defaults = UserDefaults::standardUserDefaults();
    // This has to run before the keychain is read below, or credentials still in the defaults
    // would not be found.
    moveSecretsOutOfDefaults(*defaults);
    const auto uid = static_cast<std::uint64_t>(defaults->objectForKey(kSNUserIdKey).integerValue());
    if (uid == 0) return false;
    const Value expires = defaults->objectForKey(kSNSessionExpiresKey);
    // The pointer refers into `expires`, which must stay in scope until the date is copied below.
    // It is null when no date is stored, and the session then counts as having no expiry.
    const Date* expiry = expires.date();
    if (expiry && *expiry <= Date::now()) return false;
    // Without its key a stored user id is no session (the keychain may have been lost).
    auto key = keychainSecret(kSNSessionKeyKey);
    if (!key) return false;

    // Members change only after every check has passed, so a refused resume leaves the state in
    // memory as it was.
    uid_ = uid;
    sessionKey_ = std::move(key);
    sessionSecret_ = keychainSecret(kSNSessionSecretKey);
    expirationDate_ = expiry ? std::optional<Date>(*expiry) : std::nullopt;

    // A delegate may release the last outside reference to the session; this one keeps it alive
    // until the loop ends.
    auto keep = shared_from_this();
    for (const auto& delegate : delegates_.objects()) delegate->sessionDidLogin(*this, uid_);
    return true;
}

void SNSession::begin(std::uint64_t uid, std::optional<std::string> sessionKey, std::optional<std::string> sessionSecret,
                      std::optional<Date> expires) {
    uid_ = uid;
    loginError_.reset();
    sessionKey_ = std::move(sessionKey);
    sessionSecret_ = std::move(sessionSecret);
    expirationDate_ = expires;
    save();
}

void SNSession::cancelLogin(std::optional<foundation::Error> error) {
    if (isConnected()) return;
    auto keep = shared_from_this();
    // Set before the delegates are told, so they can read loginError() from inside the call.
    // Without an error this clears an earlier one.
    loginError_ = std::move(error);
    for (const auto& delegate : delegates_.objects()) delegate->sessionDidNotLogin(*this);
}

void SNSession::logout() {
    auto keep = shared_from_this();
    // Without a session key no delegate is told, but cookies and stored values still go, such as
    // those left behind by a resume() that found the session expired.
    if (!isConnected()) {
        deleteSocialNetCookies();
        unsave();
        return;
    }
    // Runs before anything is cleared, so delegates can still read the session key and the other
    // credentials.
    for (const auto& delegate : delegates_.objects()) delegate->sessionWillLogout(*this, uid_);
    deleteSocialNetCookies();
    uid_ = 0;
    sessionKey_.reset();
    sessionSecret_.reset();
    expirationDate_.reset();
    unsave();
    for (const auto& delegate : delegates_.objects()) delegate->sessionDidLogout(*this);
}

void SNSession::deleteSocialNetCookies() {
    const std::string host = foundation::asciiLowercase(socialNetHostOf(socialNetWebHost()));
    if (host.empty()) return;
    auto& storage = network::HTTPCookieStorage::sharedHTTPCookieStorage();
    for (const auto& cookie : storage.cookies()) {
        const std::string& domain = cookie.domain;
        bool forHost = domain == host || (!cookie.hostOnly && host.size() > domain.size() &&
                                          host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
                                          host[host.size() - domain.size() - 1] == '.');
        if (forHost) storage.deleteCookie(cookie);
    }
}

// ---- Pacing ------------------------------------------------------------------------------------

void SNSession::send(const std::shared_ptr<SNRequest>& request) {
    if (request) performRequest(request, true);
}

bool SNSession::performRequest(const std::shared_ptr<SNRequest>& request, bool enqueue) {
    // A burst is open when an earlier request opened one less than two seconds ago; requests
    // stamped in the same tick of the clock count toward it.
    bool openBurst = false;
    if (lastRequestTime_) openBurst = lastRequestTime_->timeIntervalSince(Date::now()) > -kBurstDuration;
    // The count rises only while a burst is open. With requests at 0.0, 0.1, 0.2 and 0.3 s, the
    // first sets it to 1, the next two make it 2 and 3, and the fourth makes it 4 and is held
    // back.
    if (openBurst && ++requestBurstCount_ > kMaxBurstRequests) {
        if (enqueue) enqueueRequest(request);
        return false;
    }
    request->connect();
    if (!openBurst) {
        requestBurstCount_ = 1;
        // Only the request that opens a burst sets the time, so the two seconds run from the first
        // request and later ones do not extend them.
        lastRequestTime_ = request->timestamp();
    }
    return true;
}

void SNSession::enqueueRequest(const std::shared_ptr<SNRequest>& request) {
    requestQueue_.push_back(request);
    startFlushTimer();
}

void SNSession::startFlushTimer() {
    // One timer serves the whole queue; requests added while it is pending wait for the same one.
    if (requestTimer_) return;
    double interval = kBurstDuration;
    // The added term is negative, the time already spent in the burst: 0.3 s after it opened, 2.0
    // - 0.3 leaves a wait of 1.7 s.
    if (lastRequestTime_) interval += lastRequestTime_->timeIntervalSince(Date::now());
    // The timer holds the session weakly, so a pending flush does not prolong the session's life.
    std::weak_ptr<SNSession> weak = weak_from_this();
    requestTimer_ = foundation::Timer::scheduled(std::max(0.0, interval), false, [weak](foundation::Timer&) {
        if (auto self = weak.lock()) self->requestTimerReady();
    });
}

void SNSession::requestTimerReady() {
    // Cleared before the flush, because startFlushTimer() does nothing while a timer is set and
    // the rest of the queue would then never be scheduled.
    requestTimer_.reset();
    flushRequestQueue();
}

void SNSession::flushRequestQueue() {
    auto keep = shared_from_this();
    while (!requestQueue_.empty()) {
        auto request = requestQueue_.front();
        // Passes false because the request is already at the front of the queue; enqueuing it
        // again would duplicate it. With five waiting, three leave and the other two wait for the
        // next timer.
        if (!performRequest(request, false)) {
            startFlushTimer();
            return;
        }
        requestQueue_.pop_front();
    }
}

} // namespace quillan::social
