/*
 * Carries out the OAuth 1.0 token exchanges for the Twitter engine and signs its API calls. The
 * order is fixed: consumer key and secret, request token, authorisation page, setPin(), access
 * token. Each exchange has a form that blocks the caller and one that fetches in the background
 * and answers on the main thread; both build the request in exchangeRequest() and store the reply
 * through setRequestToken() or setAccessToken(). The delegate caches the access token's text, from
 * which isAuthorized() can restore it.
 */
#include "src/social/twitter/OAuthTwitterEngine.h"

#include "platform/foundation/Error.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"

namespace quillan::social {

using foundation::Data;
using foundation::Error;
using foundation::URL;

namespace {

// An unset, empty or unparsable setting gives way to the fallback, which must itself be a valid
// URL because its result is used directly. The constructor does the reading, so a changed setting
// reaches engines made later.
URL settingURL(const char* setting, const char* fallback) {
    const std::string text = foundation::UserDefaults::standardUserDefaults()->stringForKey(setting);
    if (auto url = URL::parse(text); url && !text.empty()) return *url;
    return *URL::parse(fallback);
}

std::optional<std::string> utf8Text(const Data& data) {
    std::string text(data.begin(), data.end());
    if (!foundation::isValidUTF8(text)) return std::nullopt;
    return text;
}

} // namespace

std::shared_ptr<OAuthTwitterEngine> OAuthTwitterEngine::OAuthTwitterEngineWithDelegate(
    std::weak_ptr<TwitterEngineDelegate> delegate) {
    return std::make_shared<OAuthTwitterEngine>(std::move(delegate));
}

OAuthTwitterEngine::OAuthTwitterEngine(std::weak_ptr<TwitterEngineDelegate> delegate)
    : TwitterEngine(std::move(delegate)),
      requestTokenURL_(settingURL(kTwitterRequestTokenURLSetting, kTwitterDefaultRequestTokenURL)),
      accessTokenURL_(settingURL(kTwitterAccessTokenURLSetting, kTwitterDefaultAccessTokenURL)),
      authorizeURL_(settingURL(kTwitterAuthorizeURLSetting, kTwitterDefaultAuthorizeURL)) {}

// Null when the delegate is gone or does not implement the OAuth interface, so callers test it
// before use.
std::shared_ptr<OAuthTwitterEngineDelegate> OAuthTwitterEngine::oauthDelegate() const {
    return std::dynamic_pointer_cast<OAuthTwitterEngineDelegate>(delegate());
}

void OAuthTwitterEngine::setPin(std::optional<std::string> pin) {
    pin_ = std::move(pin);
    if (!pin_ || pin_->empty()) return;
    if (accessToken_) accessToken_->setPin(pin_);
    if (requestToken_) requestToken_->setPin(pin_);
}

// Built on first use and then kept. exchangeRequest() and sendRequest() call it, so a missing key
// or secret throws on the caller's thread, even for a background exchange.
const OAConsumer& OAuthTwitterEngine::consumer() {
    if (!consumer_) {
        if (consumerKey_.empty() || consumerSecret_.empty())
            throw foundation::Exception(foundation::kInternalInconsistencyException,
                                        "You must first set your Consumer Key and Consumer Secret properties. Register "
                                        "this application on the service's page for client applications to get them.");
        consumer_ = OAConsumer(consumerKey_, consumerSecret_);
    }
    return *consumer_;
}

// Looks in memory first, then in the delegate's cache, from which it replaces both token and
// username. A token needs a key and a secret to count. On failure accessToken_ is set to an empty
// token, so a value there does not by itself mean access.
bool OAuthTwitterEngine::isAuthorized() {
    if (accessToken_ && !accessToken_->key().empty() && !accessToken_->secret().empty()) return true;
    std::string cached;
    if (auto d = oauthDelegate()) cached = d->cachedTwitterOAuthDataForUsername(username()).value_or("");
    if (!cached.empty()) {
        accessToken_ = OAToken::fromHTTPResponseBody(cached);
        setUsername(extractUsernameFromHTTPBody(cached), std::nullopt);
        if (!accessToken_->key().empty() && !accessToken_->secret().empty()) return true;
    }
    accessToken_ = OAToken();
    return false;
}

std::shared_ptr<OAMutableURLRequest> OAuthTwitterEngine::authorizeURLRequest() const {
    if (!requestToken_ || requestToken_->key().empty()) return nullptr;
    auto request = std::make_shared<OAMutableURLRequest>(authorizeURL_, std::nullopt, requestToken_, std::nullopt, nullptr);
    request->setParameters({OARequestParameter("oauth_token", requestToken_->key())});
    return request;
}

void OAuthTwitterEngine::requestRequestToken() { requestURL(requestTokenURL_, std::nullopt, Exchange::RequestToken); }

void OAuthTwitterEngine::requestAccessToken() { requestURL(accessTokenURL_, requestToken_, Exchange::AccessToken); }

// The empty text overwrites the cached token, which isAuthorized() could otherwise restore at its
// next call.
void OAuthTwitterEngine::clearAccessToken() {
    if (auto d = oauthDelegate()) d->storeCachedTwitterOAuthData("", username().value_or(""));
    accessToken_.reset();
}

std::shared_ptr<OAMutableURLRequest> OAuthTwitterEngine::exchangeRequest(const URL& url, std::optional<OAToken> token) {
    // A working copy, so the PIN set below does not touch requestToken_. The request-token
    // exchange passes no token and is signed with an empty one.
    OAToken signingToken = token.value_or(OAToken());
    // With a PIN the exchange is signed with oauth_verifier.
    if (pin_ && !pin_->empty()) signingToken.setPin(pin_);
    auto request = std::make_shared<OAMutableURLRequest>(url, consumer(), signingToken, std::nullopt,
                                                         std::make_shared<OAHMAC_SHA1SignatureProvider>());
    request->setHTTPMethod("POST");
    request->setHTTPBody(Data());
    return request;
}

void OAuthTwitterEngine::requestRequestToken(ExchangeDone done) {
    requestURLInBackground(requestTokenURL_, std::nullopt, Exchange::RequestToken, std::move(done));
}

void OAuthTwitterEngine::requestAccessToken(ExchangeDone done) {
    requestURLInBackground(accessTokenURL_, requestToken_, Exchange::AccessToken, std::move(done));
}

void OAuthTwitterEngine::requestURLInBackground(const URL& url, std::optional<OAToken> token, Exchange exchange,
                                                ExchangeDone done) {
    struct Outcome {
        OAServiceTicket ticket;
        Data data;
        std::optional<Error> error; // set when no reply came
    };
    // Built before leaving this thread, since it reads pin_ and may create consumer_; the fetch
    // then works on just the request and the outcome.
    auto request = exchangeRequest(url, std::move(token));
    auto keep = std::static_pointer_cast<OAuthTwitterEngine>(shared_from_this());
    foundation::performInBackground([keep = std::move(keep), request, exchange, done = std::move(done)]() mutable {
        auto outcome = std::make_shared<Outcome>();
        OADataFetcher fetcher;
        // The handlers capture by reference, which relies on the fetch being complete when this
        // call returns.
        fetcher.fetchDataWithRequest(
            request,
            [&](const OAServiceTicket& ticket, const Data& data) {
                outcome->ticket = ticket;
                outcome->data = data;
            },
            [&](const OAServiceTicket& ticket, const Error& error) {
                outcome->ticket = ticket;
                outcome->error = error;
            });
        // The engine goes back with the reply, so its last reference is never dropped here.
        foundation::performOnMainThread(
            [keep = std::move(keep), outcome, exchange, done = std::move(done)]() mutable {
                std::optional<Error> failure;
                if (outcome->error) {
                    keep->outhTicketFailed(outcome->ticket, *outcome->error);
                    failure = outcome->error;
                } else {
                    const int status = outcome->ticket.response ? outcome->ticket.response->statusCode() : 0;
                    const auto text = utf8Text(outcome->data);
                    // The engine takes in the reply before done runs, so a callback such as the
                    // sign-in screen's can ask isAuthorized() and see the new token.
                    if (exchange == Exchange::RequestToken) keep->setRequestToken(outcome->ticket, outcome->data);
                    else keep->setAccessToken(outcome->ticket, outcome->data);
                    // The setters return nothing, so the failure for done is worked out here. A
                    // 401 reply reaches the delegate through the setter and done as "HTTP status
                    // 401"; a successful reply without a token key is reported as a failure to
                    // done alone.
                    if (!outcome->ticket.didSucceed)
                        failure = Error::withDescription(kTwitterErrorDomain, status,
                                                         "The service answered with HTTP status " +
                                                             std::to_string(status) + ".");
                    else if (!text || OAToken::fromHTTPResponseBody(*text).key().empty())
                        failure = Error::withDescription(kTwitterErrorDomain, status,
                                                         "The service's reply held no token.");
                }
                if (done) done(failure);
                // Releases the engine on the main thread, after done, whenever the block itself is
                // destroyed.
                keep.reset();
            },
            false);
    });
}

// Blocks until the reply is in, and reports a failure through the delegate alone. The handlers use
// a bare this, so keep holds the engine in case a delegate call drops the last outside reference.
void OAuthTwitterEngine::requestURL(const URL& url, std::optional<OAToken> token, Exchange exchange) {
    auto request = exchangeRequest(url, std::move(token));
    auto keep = std::static_pointer_cast<OAuthTwitterEngine>(shared_from_this());
    OADataFetcher fetcher;
    fetcher.fetchDataWithRequest(
        request,
        [this, exchange](const OAServiceTicket& ticket, const Data& data) {
            if (exchange == Exchange::RequestToken) setRequestToken(ticket, data);
            else setAccessToken(ticket, data);
        },
        [this](const OAServiceTicket& ticket, const Error& error) { outhTicketFailed(ticket, error); });
}

// A refused or undecodable reply leaves the earlier token in place. The error's code is the HTTP
// status, or 0 without a response.
void OAuthTwitterEngine::setRequestToken(const OAServiceTicket& ticket, const Data& data) {
    if (!ticket.didSucceed) {
        outhTicketFailed(ticket, Error(kTwitterErrorDomain, ticket.response ? ticket.response->statusCode() : 0));
        return;
    }
    auto text = utf8Text(data);
    if (!text) return;
    requestToken_ = OAToken::fromHTTPResponseBody(*text);
    // Covers a PIN that setPin() received before this token existed.
    if (pin_ && !pin_->empty()) requestToken_->setPin(pin_);
}

void OAuthTwitterEngine::setAccessToken(const OAServiceTicket& ticket, const Data& data) {
    if (!ticket.didSucceed) {
        outhTicketFailed(ticket, Error(kTwitterErrorDomain, ticket.response ? ticket.response->statusCode() : 0));
        return;
    }
    auto text = utf8Text(data);
    if (!text) return;
    // The PIN joins the text before it is cached and parsed: with PIN 123,
    // "oauth_token=a&screen_name=b" becomes "oauth_token=a&screen_name=b&oauth_verifier=123". A
    // reply that already names a verifier stays as it is.
    if (pin_ && !pin_->empty() && text->find("oauth_verifier") == std::string::npos)
        *text += "&oauth_verifier=" + *pin_;
    auto name = extractUsernameFromHTTPBody(*text);
    // Caching is by name, so without a screen_name the token lives in this engine alone. The
    // delegate is called before accessToken_ changes, so it must not expect the new token there
    // yet.
    if (name && !name->empty()) {
        setUsername(name, std::nullopt);
        if (auto d = oauthDelegate()) d->storeCachedTwitterOAuthData(*text, *name);
    }
    accessToken_ = OAToken::fromHTTPResponseBody(*text);
}

void OAuthTwitterEngine::outhTicketFailed(const OAServiceTicket&, const Error& error) {
    if (auto d = oauthDelegate()) d->twitterOAuthConnectionFailedWithData(error);
}

// Returns the first screen_name value as sent, with no percent-decoding. A pair must split into
// exactly two pieces: "screen_name=a=b" is passed over, while "screen_name=" yields an empty name,
// which setAccessToken() checks for.
std::optional<std::string> OAuthTwitterEngine::extractUsernameFromHTTPBody(const std::optional<std::string>& body) {
    if (!body) return std::nullopt;
    for (const auto& component : foundation::componentsSeparatedByString(*body, "&")) {
        auto pieces = foundation::componentsSeparatedByString(component, "=");
        if (pieces.size() == 2 && pieces[0] == "screen_name") return pieces[1];
    }
    return std::nullopt;
}

void OAuthTwitterEngine::didReceiveAuthenticationChallenge(const std::shared_ptr<network::URLConnection>& connection,
                                                           const network::URLAuthenticationChallenge& challenge) {
    connection->continueWithoutCredential(challenge);
}

TwitterEngine::Identifier OAuthTwitterEngine::sendRequest(const std::string& method, const std::string& path,
                                                          const TwitterParameters& queryParameters,
                                                          const std::optional<std::string>& body, int requestType,
                                                          int responseType) {
    const std::string verb = method.empty() ? "GET" : method;
    // A GET keeps its query, which is signed with the rest; a POST carries its parameters in the
    // body alone.
    std::string fullPath = path;
    if ((verb == "GET" || verb == "DELETE") && !queryParameters.empty())
        fullPath = queryStringWithBase(path, queryParameters, true);
    auto url = URL::parse(baseURLString(fullPath));
    if (!url) return std::nullopt;
    // Without an access token the call is signed with the consumer and an empty token.
    OAMutableURLRequest request(*url, consumer(), accessToken_.value_or(OAToken()), std::nullopt,
                                std::make_shared<OAHMAC_SHA1SignatureProvider>());
    request.setHTTPMethod(verb);
    request.setHTTPShouldHandleCookies(false);
    addClientHeaders(request);
    if (verb == "POST") {
        const std::string text = postBody(body);
        request.setHTTPBody(Data(text.begin(), text.end()));
    }
    // Comes last because an OAuth 1.0 signature covers the method, address and parameters; a
    // change made after it would no longer match.
    request.prepare();
    return startConnection(request, requestType, responseType);
}

} // namespace quillan::social
