#pragma once
// A URL request that signs itself with OAuth 1.0: prepare() computes the signature over the
// method, the address and every parameter (RFC 5849 section 3.4) and sets the "Authorization"
// header. Created with the cache policy that ignores local data and a 10-second time-out.
// Its parameters are not kept apart: they are read from and written to the URL's query (GET and
// DELETE) or the body (every other method).

#include "platform/network/URLRequest.h"
#include "src/social/oauth/OAuthConsumer.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::social {

class OAMutableURLRequest : public network::URLRequest {
public:
    static constexpr double kTimeoutInterval = 10;

    // A new timestamp (Unix seconds now) and nonce (a new UUID). No token: an empty one; no
    // realm: ""; no provider: HMAC-SHA1.
    OAMutableURLRequest(foundation::URL url, std::optional<OAConsumer> consumer, std::optional<OAToken> token,
                        std::optional<std::string> realm, std::shared_ptr<OASignatureProviding> provider);
    OAMutableURLRequest(foundation::URL url, std::optional<OAConsumer> consumer, std::optional<OAToken> token,
                        std::optional<std::string> realm, std::shared_ptr<OASignatureProviding> provider,
                        std::string nonce, std::string timestamp);

    const std::optional<OAConsumer>& consumer() const { return consumer_; }
    const OAToken& token() const { return token_; }
    void setToken(OAToken token) { token_ = std::move(token); }
    const std::string& realm() const { return realm_; }
    const std::string& signature() const { return signature_; }
    const std::shared_ptr<OASignatureProviding>& signatureProvider() const { return provider_; }
    const std::string& nonce() const { return nonce_; }
    const std::string& timestamp() const { return timestamp_; }
    void setTimestamp(std::string t) { timestamp_ = std::move(t); }

    // The query's or body's name=value pairs, each name and value normalised (unescaped, then
    // escaped as RFC 3986), in their order; none when there is no text. A pair without "=" has
    // an empty value; empty pairs are skipped.
    std::optional<std::vector<OARequestParameter>> parameters() const;
    // GET and DELETE: the URL becomes the URL without its query, "?" and the escaped pairs (the
    // "?" even for none). Other methods: the pairs become the body, with its length and the form
    // content type.
    void setParameters(const std::vector<OARequestParameter>& parameters);
    // Signs and sets "Authorization"; call once method, URL and body are final.
    void prepare();

    // The text that is signed (tests).
    std::string signatureBaseString() const;
    // "%XX" escapes undone (UTF-8), then RFC 3986 escaping; text whose escapes do not decode is
    // escaped as it stands.
    static std::string URLEncodedString(std::string_view text);
    // The URL's text up to, not including, the first "?".
    static std::string URLStringWithoutQueryFromURL(const foundation::URL& url);

private:
    std::string signingSecret() const;

    std::optional<OAConsumer> consumer_;
    OAToken token_;
    std::string realm_;
    std::string signature_;
    std::shared_ptr<OASignatureProviding> provider_;
    std::string nonce_;
    std::string timestamp_;
};

} // namespace quillan::social
