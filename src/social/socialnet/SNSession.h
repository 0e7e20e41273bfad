#pragma once
// The SocialNet Connect session: the application's key and secret (or the address of a session
// proxy), the signed-in user's id and session credentials, kept across runs, the delegates told of
// logins and logouts, and the pacing of REST requests: at most three leave within two seconds of
// the first of a burst; later ones wait in order for a one-shot timer.
//
// Stored state: the user id ("SNUserId") and the expiry ("SNSessionExpires") in the standard user
// defaults; the session key and secret in keychain items named "SNSessionKey" and
// "SNSessionSecret" (values an older version left in the user defaults move there on `resume`).
//
// The shared session is a non-owning reference: the first session created while none is alive
// becomes it, and it is empty again once that session is gone.
//
// Main thread only.

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/RunLoop.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::social {

class SNSession;
class SNRequest;

inline constexpr const char* kSNUserIdKey = "SNUserId";
inline constexpr const char* kSNSessionKeyKey = "SNSessionKey";
inline constexpr const char* kSNSessionSecretKey = "SNSessionSecret";
inline constexpr const char* kSNSessionExpiresKey = "SNSessionExpires";

class SNSessionDelegate {
public:
    virtual ~SNSessionDelegate() = default;
    virtual void sessionDidLogin(SNSession& session, std::uint64_t uid) = 0;
    virtual void sessionDidNotLogin(SNSession&) {}
    virtual void sessionWillLogout(SNSession&, std::uint64_t /*uid*/) {}
    virtual void sessionDidLogout(SNSession&) {}
};

// A list that never keeps its elements alive: an element gone before it was removed is skipped.
// Duplicates are allowed, as in any array; `removeObject` removes every occurrence.
template <class T>
class SNNonRetainingArray {
public:
    void addObject(std::weak_ptr<T> object) { items_.push_back(std::move(object)); }
    void removeObject(const T* object) {
        std::erase_if(items_, [object](const std::weak_ptr<T>& item) {
            auto held = item.lock();
            return !held || held.get() == object;
        });
    }
    bool containsObject(const T* object) const {
        return std::any_of(items_.begin(), items_.end(),
                           [object](const std::weak_ptr<T>& item) { return item.lock().get() == object; });
    }
    // The elements still alive, in order (a snapshot: the list may change while it is walked).
    std::vector<std::shared_ptr<T>> objects() const {
        std::vector<std::shared_ptr<T>> out;
        for (const auto& item : items_)
            if (auto held = item.lock()) out.push_back(std::move(held));
        return out;
    }
    std::size_t count() const { return objects().size(); }

private:
    std::vector<std::weak_ptr<T>> items_;
};

template <class T>
SNNonRetainingArray<T> SNCreateNonRetainingArray() {
    return {};
}

class SNSession : public std::enable_shared_from_this<SNSession> {
    struct Passkey {};

public:
    static constexpr int kMaxBurstRequests = 3;
    static constexpr double kBurstDuration = 2.0;

    static std::shared_ptr<SNSession> sessionForApplication(const std::string& key, const std::string& secret,
                                                            std::weak_ptr<SNSessionDelegate> delegate);
    static std::shared_ptr<SNSession> sessionForApplicationGetSessionProxy(const std::string& key,
                                                                           const std::string& getSessionProxy,
                                                                           std::weak_ptr<SNSessionDelegate> delegate);
    // initWithKey:secret:getSessionProxy: — not connected, no burst; becomes the shared session
    // when there is none.
    static std::shared_ptr<SNSession> create(std::string key, std::optional<std::string> secret,
                                             std::optional<std::string> getSessionProxy);

    static std::shared_ptr<SNSession> session();
    static void setSession(const std::shared_ptr<SNSession>& session);

    SNSession(Passkey, std::string key, std::optional<std::string> secret, std::optional<std::string> proxy);
    ~SNSession();
    SNSession(const SNSession&) = delete;
    SNSession& operator=(const SNSession&) = delete;

    SNNonRetainingArray<SNSessionDelegate>& delegates() { return delegates_; }

    bool isConnected() const { return sessionKey_.has_value(); }
    // Restores the stored session: false when there is no user id or session key, or the expiry
    // has passed (the stored values stay); else every delegate hears sessionDidLogin.
    bool resume();
    // Stores the values and saves them; tells no delegate.
    void begin(std::uint64_t uid, std::optional<std::string> sessionKey, std::optional<std::string> sessionSecret,
               std::optional<foundation::Date> expires);
    // Not connected: every delegate hears sessionDidNotLogin; `error` says why when the login
    // failed rather than being cancelled (loginError() holds it until the next login attempt ends).
    void cancelLogin(std::optional<foundation::Error> error = std::nullopt);
    const std::optional<foundation::Error>& loginError() const { return loginError_; }
    void logout();
    // Sends now, or queues behind the burst limit.
    void send(const std::shared_ptr<SNRequest>& request);

    const std::string& apiKey() const { return apiKey_; }
    const std::optional<std::string>& apiSecret() const { return apiSecret_; }
    const std::optional<std::string>& getSessionProxy() const { return getSessionProxy_; }
    std::uint64_t uid() const { return uid_; }
    const std::optional<std::string>& sessionKey() const { return sessionKey_; }
    const std::optional<std::string>& sessionSecret() const { return sessionSecret_; }
    const std::optional<foundation::Date>& expirationDate() const { return expirationDate_; }
    // "/restserver.php" on the REST server over plain HTTP, and as configured (HTTPS by
    // default). Calls go to the secure one.
    std::string apiURL() const;
    std::string apiSecureURL() const;

    // Inspection.
    std::size_t queuedRequestCount() const { return requestQueue_.size(); }
    int requestBurstCount() const { return requestBurstCount_; }
    const std::optional<foundation::Date>& lastRequestTime() const { return lastRequestTime_; }
    bool hasPendingFlush() const { return requestTimer_ != nullptr; }

private:
    void save();
    void unsave();
    void deleteSocialNetCookies();
    bool performRequest(const std::shared_ptr<SNRequest>& request, bool enqueue);
    void enqueueRequest(const std::shared_ptr<SNRequest>& request);
    void startFlushTimer();
    void flushRequestQueue();
    void requestTimerReady();

    SNNonRetainingArray<SNSessionDelegate> delegates_ = SNCreateNonRetainingArray<SNSessionDelegate>();
    std::string apiKey_;
    std::optional<std::string> apiSecret_;
    std::optional<std::string> getSessionProxy_;
    std::uint64_t uid_ = 0;
    std::optional<std::string> sessionKey_;
    std::optional<std::string> sessionSecret_;
    std::optional<foundation::Date> expirationDate_;
    std::deque<std::shared_ptr<SNRequest>> requestQueue_;
    std::optional<foundation::Date> lastRequestTime_;
    std::optional<foundation::Error> loginError_;
    int requestBurstCount_ = 0;
    std::shared_ptr<foundation::Timer> requestTimer_;
};

} // namespace quillan::social
