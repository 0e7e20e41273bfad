#pragma once
// The Twitter engine with OAuth 1.0 in place of Basic credentials: it gets an access token
// through the PIN flow (request token, the authorisation page shown by OAuthTwitterController,
// access token), keeps the access-token reply in a cache its delegate provides, and signs every
// call with HMAC-SHA1. The two token exchanges come in two forms: one that waits for the reply
// (10 seconds at most) on the calling thread, and one that sends from a worker and finishes on
// the main thread, which the screens use so that the main thread never waits on the network.
//
// Main thread.

#include "src/social/oauth/OADataFetcher.h"
#include "src/social/oauth/OAMutableURLRequest.h"
#include "src/social/twitter/TwitterEngine.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillan::social {

// User defaults naming the three token addresses (defaults below).
inline constexpr const char* kTwitterRequestTokenURLSetting = "twitter_request_token_url";
inline constexpr const char* kTwitterAccessTokenURLSetting = "twitter_access_token_url";
inline constexpr const char* kTwitterAuthorizeURLSetting = "twitter_authorize_url";
inline constexpr const char* kTwitterDefaultRequestTokenURL = "https://twitter.example/oauth/request_token";
inline constexpr const char* kTwitterDefaultAccessTokenURL = "https://twitter.example/oauth/access_token";
inline constexpr const char* kTwitterDefaultAuthorizeURL = "https://twitter.example/oauth/authorize";

// The engine's delegate may also keep the access-token reply per user name. Every operation is
// optional; a cache that answers none is a cache that holds nothing.
class OAuthTwitterEngineDelegate : public TwitterEngineDelegate {
public:
    virtual std::optional<std::string> cachedTwitterOAuthDataForUsername(const std::optional<std::string>& /*username*/) {
        return std::nullopt;
    }
    virtual void storeCachedTwitterOAuthData(const std::string& /*data*/, const std::string& /*username*/) {}
    // A token exchange failed: the transport's error, or domain "HTTP" with the status.
    virtual void twitterOAuthConnectionFailedWithData(const foundation::Error&) {}
};

class OAuthTwitterEngine : public TwitterEngine {
public:
    static std::shared_ptr<OAuthTwitterEngine> OAuthTwitterEngineWithDelegate(std::weak_ptr<TwitterEngineDelegate> delegate);
    explicit OAuthTwitterEngine(std::weak_ptr<TwitterEngineDelegate> delegate);

    const std::string& consumerKey() const { return consumerKey_; }
    void setConsumerKey(std::string key) { consumerKey_ = std::move(key); }
    const std::string& consumerSecret() const { return consumerSecret_; }
    void setConsumerSecret(std::string secret) { consumerSecret_ = std::move(secret); }
    const foundation::URL& requestTokenURL() const { return requestTokenURL_; }
    void setRequestTokenURL(foundation::URL url) { requestTokenURL_ = std::move(url); }
    const foundation::URL& accessTokenURL() const { return accessTokenURL_; }
    void setAccessTokenURL(foundation::URL url) { accessTokenURL_ = std::move(url); }
    const foundation::URL& authorizeURL() const { return authorizeURL_; }
    void setAuthorizeURL(foundation::URL url) { authorizeURL_ = std::move(url); }
    const std::optional<std::string>& pin() const { return pin_; }
    // A non-empty PIN also becomes the pin of both tokens held.
    void setPin(std::optional<std::string> pin);
    const std::optional<OAToken>& requestToken() const { return requestToken_; }
    const std::optional<OAToken>& accessToken() const { return accessToken_; }

    // Made on first use from key and secret and kept; both must be set by then (an exception
    // named NSInternalInconsistencyException otherwise).
    const OAConsumer& consumer();
    // Whether an access token with key and secret is held, restoring one from the delegate's
    // cache when it has the user's.
    bool isAuthorized();
    // The unsigned request the PIN screen loads: the authorisation page with the request token.
    // None while no request token with a key is held.
    std::shared_ptr<OAMutableURLRequest> authorizeURLRequest() const;
    void requestRequestToken();
    void requestAccessToken();
    // The same exchanges without holding the calling thread: the signed request is made here, sent
    // from a worker, and its reply taken on the main thread, where `done` then hears why it
    // failed (the transport's error, a status of 400 or more, or a reply without a token), or
    // nothing when the token is held.
    using ExchangeDone = std::function<void(const std::optional<foundation::Error>& failure)>;
    void requestRequestToken(ExchangeDone done);
    void requestAccessToken(ExchangeDone done);
    // Empties the cache for the user and drops the access token.
    void clearAccessToken();
    // The screen_name of a token reply, or none.
    static std::optional<std::string> extractUsernameFromHTTPBody(const std::optional<std::string>& body);

    // Always without credentials: calls are signed, not challenged.
    void didReceiveAuthenticationChallenge(const std::shared_ptr<network::URLConnection>& connection,
                                           const network::URLAuthenticationChallenge& challenge) override;

protected:
    Identifier sendRequest(const std::string& method, const std::string& path, const TwitterParameters& queryParameters,
                           const std::optional<std::string>& body, int requestType, int responseType) override;

private:
    enum class Exchange { RequestToken, AccessToken };
    std::shared_ptr<OAMutableURLRequest> exchangeRequest(const foundation::URL& url, std::optional<OAToken> token);
    void requestURL(const foundation::URL& url, std::optional<OAToken> token, Exchange exchange);
    void requestURLInBackground(const foundation::URL& url, std::optional<OAToken> token, Exchange exchange,
                                ExchangeDone done);
    void setRequestToken(const OAServiceTicket& ticket, const foundation::Data& data);
    void setAccessToken(const OAServiceTicket& ticket, const foundation::Data& data);
    void outhTicketFailed(const OAServiceTicket& ticket, const foundation::Error& error);
    std::shared_ptr<OAuthTwitterEngineDelegate> oauthDelegate() const;

    std::string consumerKey_, consumerSecret_;
    foundation::URL requestTokenURL_, accessTokenURL_, authorizeURL_;
    std::optional<std::string> pin_;
    std::optional<OAConsumer> consumer_;
    std::optional<OAToken> requestToken_;
    std::optional<OAToken> accessToken_;
};

} // namespace quillan::social
