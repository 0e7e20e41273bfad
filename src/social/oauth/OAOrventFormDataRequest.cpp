/*
 * Signs a form request and attaches the OAuth data in one of two places, chosen by whether the
 * token has a key. startAsynchronous() calls prepare(), which has signatureBaseString() merge the
 * OAuth pairs with the request's own parameters(), signs that text, and then appends the data to
 * the body or adds the "Authorization" header. The body is thus both read and extended by the
 * signing, so the order of steps matters. Caller parameters belong in the request before the
 * start.
 */
#include "src/social/oauth/OAOrventFormDataRequest.h"

#include "platform/foundation/Date.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UUID.h"
#include "src/social/oauth/OAMutableURLRequest.h"

#include <algorithm>
#include <cmath>

namespace quillan::social {

namespace OAURLEncodingAdditions {

std::string URLEncodedString(std::string_view text) { return OAuthPercentEncode(text); }

std::string URLDecodedString(std::string_view text) {
    if (auto decoded = foundation::removingPercentEncoding(text)) return *decoded;
    return std::string(text);
}

} // namespace OAURLEncodingAdditions

namespace OABaseAdditions {

std::string URLStringWithoutQuery(const foundation::URL& url) {
    return OAMutableURLRequest::URLStringWithoutQueryFromURL(url);
}

} // namespace OABaseAdditions

using OAURLEncodingAdditions::URLDecodedString;
using OAURLEncodingAdditions::URLEncodedString;

OAOrventFormDataRequest::OAOrventFormDataRequest(foundation::URL url, OAConsumer consumer,
                                                 std::optional<OAToken> token, std::optional<std::string> realm,
                                                 std::shared_ptr<OASignatureProviding> provider)
    : OAOrventFormDataRequest(std::move(url), std::move(consumer), std::move(token), std::move(realm),
                              std::move(provider), foundation::newUUIDString(),
                              std::to_string(static_cast<long long>(std::floor(foundation::Date::now().unix())))) {}

// provider_ is non-null from here on, because a missing one is replaced by the default; signing
// and naming the method use it unchecked.
OAOrventFormDataRequest::OAOrventFormDataRequest(foundation::URL url, OAConsumer consumer,
                                                 std::optional<OAToken> token, std::optional<std::string> realm,
                                                 std::shared_ptr<OASignatureProviding> provider, std::string nonce,
                                                 std::string timestamp)
    : FormDataRequest(std::move(url)), consumer_(std::move(consumer)), token_(token.value_or(OAToken())),
      realm_(realm.value_or("")),
      provider_(provider ? std::move(provider) : std::make_shared<OAHMAC_SHA1SignatureProvider>()),
      nonce_(std::move(nonce)), timestamp_(std::move(timestamp)) {}

OAOrventFormDataRequestPtr OAOrventFormDataRequest::create(foundation::URL url, OAConsumer consumer,
                                                           std::optional<OAToken> token,
                                                           std::optional<std::string> realm,
                                                           std::shared_ptr<OASignatureProviding> provider) {
    return std::make_shared<OAOrventFormDataRequest>(std::move(url), std::move(consumer), std::move(token),
                                                     std::move(realm), std::move(provider));
}

namespace {
// Decides for both reading and writing where the pairs live, so the request method has to be
// settled before setParameters().
bool sendsParametersInQuery(const std::string& method) { return method == "GET" || method == "DELETE"; }
} // namespace

std::optional<std::vector<OARequestParameter>> OAOrventFormDataRequest::parameters() const {
    std::string source;
    if (sendsParametersInQuery(requestMethod())) {
        auto u = url();
        if (!u || !u->hasQuery()) return std::nullopt;
        source = u->query();
    } else {
        const auto& body = postBody();
        if (!body) return std::nullopt;
        source.assign(body->begin(), body->end());
    }
    if (source.empty()) return std::nullopt;
    std::vector<OARequestParameter> result;
    for (const auto& component : foundation::componentsSeparatedByString(source, "&")) {
        const auto eq = component.find('=');
        const std::string_view whole(component);
        const std::string_view name = whole.substr(0, eq);
        const std::string_view value = eq == std::string::npos ? std::string_view() : whole.substr(eq + 1);
        // Decoded here because URLEncodedNameValuePair() escapes again when the text to sign is
        // built: "%2f" is read as "/" and signed as "%2F".
        result.emplace_back(URLDecodedString(name), URLDecodedString(value));
    }
    return result;
}

void OAOrventFormDataRequest::setParameters(const std::vector<OARequestParameter>& parameters) {
    std::string joined;
    for (const auto& p : parameters) {
        if (!joined.empty()) joined += '&';
        joined += p.URLEncodedNameValuePair();
    }
    if (sendsParametersInQuery(requestMethod())) {
        auto u = url();
        if (!u) return;
        if (auto next = foundation::URL::parse(OABaseAdditions::URLStringWithoutQuery(*u) + "?" + joined)) setURL(*next);
        return;
    }
    // Every byte of the escaped pairs is ASCII.
    appendPostData(foundation::Data(joined.begin(), joined.end()));
}

std::vector<std::string> OAOrventFormDataRequest::oauthParameters() const {
    std::vector<std::string> pairs = {
        OARequestParameter("oauth_consumer_key", consumer_.key()).URLEncodedNameValuePair(),
        OARequestParameter("oauth_signature_method", provider_->name()).URLEncodedNameValuePair(),
        OARequestParameter("oauth_timestamp", timestamp_).URLEncodedNameValuePair(),
        OARequestParameter("oauth_nonce", nonce_).URLEncodedNameValuePair(),
        OARequestParameter("oauth_version", "1.0").URLEncodedNameValuePair(),
    };
    // A token without a key adds no oauth_token, in step with prepare(), which takes the body path
    // on the same test.
    if (!token_.key().empty()) pairs.push_back(OARequestParameter("oauth_token", token_.key()).URLEncodedNameValuePair());
    return pairs;
}

std::string OAOrventFormDataRequest::oauthParameterString() const {
    return foundation::componentsJoinedByString(oauthParameters(), "&");
}

std::string OAOrventFormDataRequest::signatureBaseString() const {
    std::vector<std::string> pairs = oauthParameters();
    if (auto given = parameters())
        for (const auto& p : *given) pairs.push_back(p.URLEncodedNameValuePair());
    std::sort(pairs.begin(), pairs.end());
    const std::string normalized = foundation::componentsJoinedByString(pairs, "&");
    auto u = url();
    const std::string address = u ? OABaseAdditions::URLStringWithoutQuery(*u) : std::string();
    // Escaping the address and the pairs leaves just two bare "&" as separators: with the pair
    // "a=%2F" the last part holds "a%3D%252F".
    return requestMethod() + "&" + URLEncodedString(address) + "&" + URLEncodedString(normalized);
}

void OAOrventFormDataRequest::prepare() {
    // The signature is a secret in its own right (with PLAINTEXT it is the secrets themselves), so
    // neither it nor the body carrying it is ever logged.
    const std::string secret = URLEncodedString(consumer_.secret()) + "&" + URLEncodedString(token_.secret());
    // Signed before anything is attached: parameters() may read the body, and OAuth pairs already
    // appended there would enter the text a second time. The result is kept escaped, a trailing
    // Base64 "=" as "%3D", and so is used below without further escaping.
    signature_ = URLEncodedString(provider_->signClearText(signatureBaseString(), secret));
    // Logged without the query, which keeps the request's parameters out of this line.
    if (auto u = url()) QLOG(this, "URL->%s", OABaseAdditions::URLStringWithoutQuery(*u).c_str());

    if (token_.key().empty()) {
        // The signature travels in the body, which a redirect to another site would carry along.
        setBodyCarriesCredentials(true);
        // These pairs come from the same oauthParameters() that was signed, with the same
        // timestamp and nonce; a server could not rebuild the signed text from other values.
        // oauth_signature itself is not part of that text.
        std::string text = oauthParameterString() + "&oauth_signature=" + signature_;
        const auto& body = postBody();
        // The "&" is needed only after existing content: a body "x=1" continues with
        // "&oauth_consumer_key=", while an empty one starts with the name itself.
        if (body && !body->empty()) text.insert(text.begin(), '&');
        appendPostData(foundation::Data(text.begin(), text.end()));
        return;
    }
    auto item = [](const char* name, const std::string& value) { return std::string(name) + "=\"" + value + "\""; };
    std::vector<std::string> items;
    // Key and token are escaped because a quote inside them would otherwise end the item early.
    items.push_back(item("oauth_consumer_key", URLEncodedString(consumer_.key())));
    items.push_back(item("oauth_token", URLEncodedString(token_.key())));
    items.push_back(item("oauth_signature_method", provider_->name()));
    items.push_back(item("oauth_signature", signature_));
    items.push_back(item("oauth_timestamp", timestamp_));
    items.push_back(item("oauth_nonce", nonce_));
    items.push_back(item("oauth_version", "1.0"));
    addRequestHeader("Authorization", "OAuth " + foundation::componentsJoinedByString(items, ", "));
}

void OAOrventFormDataRequest::startAsynchronous() {
    // Signing must finish before the inherited start, which sends what prepare() attached. A
    // second start of this object would sign with the same nonce and, with no token, append the
    // OAuth pairs to a body that already holds them.
    prepare();
    // The qualified name runs the inherited start; an unqualified call would come back here.
    HTTPRequest::startAsynchronous();
}

} // namespace quillan::social
