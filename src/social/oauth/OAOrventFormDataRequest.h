#pragma once
// A form request that signs itself with OAuth 1.0 just before it starts, for services that take
// their OAuth data in the form body (no token yet) or in the "Authorization" header (with a
// token). Its timestamp and nonce are fixed when it is made, so one object is signed for one
// start. A free-text tag lets the caller tell its replies apart.

#include "src/net/FormDataRequest.h"
#include "src/social/oauth/OAuthConsumer.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::social {

namespace OAURLEncodingAdditions {
// The UTF-8 bytes of every character but letters, digits and "-._~" as "%XX" (upper case): the
// characters a URL does not allow and every one of "!*'();:@&=+$,/?%#[]".
std::string URLEncodedString(std::string_view text);
// Every "%XX" escape replaced by the byte it stands for; text whose escapes do not decode to
// UTF-8 comes back as it is.
std::string URLDecodedString(std::string_view text);
} // namespace OAURLEncodingAdditions

namespace OABaseAdditions {
// The URL's absolute text up to, not including, the first "?".
std::string URLStringWithoutQuery(const foundation::URL& url);
} // namespace OABaseAdditions

class OAOrventFormDataRequest;
using OAOrventFormDataRequestPtr = std::shared_ptr<OAOrventFormDataRequest>;

class OAOrventFormDataRequest : public net::FormDataRequest {
public:
    // No token: an empty one; no realm: ""; no provider: HMAC-SHA1. A new timestamp (whole Unix
    // seconds) and nonce (a new UUID).
    OAOrventFormDataRequest(foundation::URL url, OAConsumer consumer, std::optional<OAToken> token,
                            std::optional<std::string> realm, std::shared_ptr<OASignatureProviding> provider);
    OAOrventFormDataRequest(foundation::URL url, OAConsumer consumer, std::optional<OAToken> token,
                            std::optional<std::string> realm, std::shared_ptr<OASignatureProviding> provider,
                            std::string nonce, std::string timestamp);
    static OAOrventFormDataRequestPtr create(foundation::URL url, OAConsumer consumer, std::optional<OAToken> token,
                                             std::optional<std::string> realm,
                                             std::shared_ptr<OASignatureProviding> provider);

    const std::string& requestNameTag() const { return requestNameTag_; }
    void setRequestNameTag(std::string tag) { requestNameTag_ = std::move(tag); }
    const OAConsumer& consumer() const { return consumer_; }
    const OAToken& token() const { return token_; }
    const std::string& realm() const { return realm_; }
    // Empty until prepare.
    const std::string& signature() const { return signature_; }
    const std::shared_ptr<OASignatureProviding>& signatureProvider() const { return provider_; }
    const std::string& nonce() const { return nonce_; }
    const std::string& timestamp() const { return timestamp_; }

    // The request's own parameters as the signature sees them: the URL's query for GET and
    // DELETE, the body built so far for other methods (form fields become the body only when
    // the request starts, so they are not among them). None when the source is empty.
    std::optional<std::vector<OARequestParameter>> parameters() const;
    // GET and DELETE: the URL's query becomes the pairs (any earlier query replaced); other
    // methods: the pairs are appended to the body.
    void setParameters(const std::vector<OARequestParameter>& parameters);
    // The escaped "name=value" pairs of the OAuth data, oauth_token only with a token key.
    std::vector<std::string> oauthParameters() const;
    std::string oauthParameterString() const;
    // The text a signature method that reads it signs.
    std::string signatureBaseString() const;

    // Signs and attaches the OAuth data: to the body without a token (a GET so becomes a POST;
    // the request is then marked as carrying credentials in its body, so no redirect takes it to
    // another site), in "Authorization" with one. Once per start.
    void prepare();
    // prepare, then the form request's own start.
    void startAsynchronous();

private:
    std::string requestNameTag_;
    OAConsumer consumer_;
    OAToken token_;
    std::string realm_;
    std::string signature_;
    std::shared_ptr<OASignatureProviding> provider_;
    std::string nonce_;
    std::string timestamp_;
};

} // namespace quillan::social
