/*
 * Builds and signs OAuth 1.0 requests whose parameters live in the request itself. prepare() gets
 * the text from signatureBaseString() and the key from signingSecret(), hands both to the provider
 * and writes the result into the "Authorization" header. The text includes the caller's pairs,
 * read back through parameters(), so setParameters() has to run before prepare(). Signature and
 * header are a snapshot: a later change of token or timestamp needs another prepare().
 */
#include "src/social/oauth/OAMutableURLRequest.h"

#include "platform/foundation/Date.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UUID.h"


#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quillan::social {

using foundation::Data;

OAMutableURLRequest::OAMutableURLRequest(foundation::URL url, std::optional<OAConsumer> consumer,
                                         std::optional<OAToken> token, std::optional<std::string> realm,
                                         std::shared_ptr<OASignatureProviding> provider)
    : OAMutableURLRequest(std::move(url), std::move(consumer), std::move(token), std::move(realm), std::move(provider),
                          foundation::newUUIDString(),
                          std::to_string(static_cast<long long>(std::floor(foundation::Date::now().unix())))) {}

// A null provider is replaced here, so later code calls provider_ without a check.
OAMutableURLRequest::OAMutableURLRequest(foundation::URL url, std::optional<OAConsumer> consumer,
                                         std::optional<OAToken> token, std::optional<std::string> realm,
                                         std::shared_ptr<OASignatureProviding> provider, std::string nonce,
                                         std::string timestamp)
    : URLRequest(std::move(url), network::URLRequestCachePolicy::ReloadIgnoringLocalCacheData, kTimeoutInterval),
      consumer_(std::move(consumer)), token_(token.value_or(OAToken())), realm_(realm.value_or("")),
      provider_(provider ? std::move(provider) : std::make_shared<OAHMAC_SHA1SignatureProvider>()),
      nonce_(std::move(nonce)), timestamp_(std::move(timestamp)) {}

// Decoding first keeps text that is already escaped from being escaped twice: "a%2Fb" and "a/b"
// both give "a%2Fb", not "a%252Fb". A stray percent sign, as in "100%", does not decode and
// becomes "100%25".
std::string OAMutableURLRequest::URLEncodedString(std::string_view text) {
    if (auto decoded = foundation::removingPercentEncoding(text)) return OAuthPercentEncode(*decoded);
    return OAuthPercentEncode(text);
}

std::string OAMutableURLRequest::URLStringWithoutQueryFromURL(const foundation::URL& url) {
    const std::string& text = url.absoluteString();
    return text.substr(0, text.find('?'));
}

namespace {
// Reading and writing parameters both ask this, so the method must be set before setParameters():
// pairs written to a GET's query are not found once the method is POST, when parameters() looks at
// the body.
bool parametersInQuery(const std::string& method) { return method == "GET" || method == "DELETE"; }
} // namespace

std::optional<std::vector<OARequestParameter>> OAMutableURLRequest::parameters() const {
    std::string source;
    if (parametersInQuery(HTTPMethod())) {
        if (!url().hasQuery()) return std::nullopt;
        source = url().query();
    } else {
        if (!HTTPBody()) return std::nullopt;
        source.assign(HTTPBody()->begin(), HTTPBody()->end());
    }
    if (source.empty()) return std::nullopt;
    std::vector<OARequestParameter> result;
    for (const auto& component : foundation::componentsSeparatedByString(source, "&")) {
        if (component.empty()) continue;
        const auto eq = component.find('=');
        // Without "=", eq is npos and substr takes the whole component as the name. The first "="
        // splits, so "a=b=c" gives the name "a" and the value "b%3Dc".
        const std::string_view name = std::string_view(component).substr(0, eq);
        const std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(component).substr(eq + 1);
        result.emplace_back(URLEncodedString(name), URLEncodedString(value));
    }
    return result;
}

void OAMutableURLRequest::setParameters(const std::vector<OARequestParameter>& parameters) {
    std::string joined;
    for (const auto& p : parameters) {
        if (!joined.empty()) joined += '&';
        joined += p.URLEncodedNameValuePair();
    }
    if (parametersInQuery(HTTPMethod())) {
        if (auto next = foundation::URL::parse(URLStringWithoutQueryFromURL(url()) + "?" + joined)) setURL(*next);
        return;
    }
    // Every byte of the escaped pairs is ASCII.
    setHTTPBody(Data(joined.begin(), joined.end()));
    setValueForHTTPHeaderField(std::to_string(joined.size()), "Content-Length");
    setValueForHTTPHeaderField("application/x-www-form-urlencoded", "Content-Type");
}

std::string OAMutableURLRequest::signingSecret() const {
    const std::string consumerSecret = consumer_ ? consumer_->secret() : std::string();
    // Escaping both halves leaves the joining "&" as the sole one: secrets "a&b" and "c" give
    // "a%26b&c". The "&" stays even when a half is empty.
    return OAuthPercentEncode(consumerSecret) + "&" + OAuthPercentEncode(token_.secret());
}

std::string OAMutableURLRequest::signatureBaseString() const {
    // RFC 5849 3.4.1: every name and value escaped once, sorted by name and then value, joined,
    // and the whole escaped again beside the method and the base address.
    std::vector<std::pair<std::string, std::string>> pairs;
    auto add = [&](const char* name, const std::string& raw) { pairs.emplace_back(name, OAuthPercentEncode(raw)); };
    add("oauth_consumer_key", consumer_ ? consumer_->key() : std::string());
    add("oauth_signature_method", provider_->name());
    add("oauth_timestamp", timestamp_);
    add("oauth_nonce", nonce_);
    add("oauth_version", "1.0");
    // The conditions for token and verifier match those in prepare(): a server rebuilds this text
    // from the header it receives, and a pair present in just one of them would break the match.
    if (!token_.key().empty()) add("oauth_token", token_.key());
    if (token_.hasPin()) add("oauth_verifier", *token_.pin());
    // parameters() has escaped these already, so they bypass add(), which would escape them a
    // second time.
    if (auto given = parameters())
        for (const auto& p : *given) pairs.emplace_back(p.name(), p.value());
    // Comparing pairs orders by name first, so "a" comes before "a-b"; as joined text "a-b=1"
    // would precede "a=1", since '-' is below '='.
    std::sort(pairs.begin(), pairs.end());
    std::string joined;
    for (const auto& [name, value] : pairs) {
        if (!joined.empty()) joined += '&';
        joined += name + "=" + value;
    }
    // The base address: scheme and host in lower case, no default port, no query or fragment.
    const foundation::URL& u = url();
    const std::string scheme = foundation::asciiLowercase(u.scheme());
    std::string host = foundation::asciiLowercase(u.host());
    // A host containing a colon is an IPv6 literal and needs brackets to keep it apart from the
    // port.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    std::string base = scheme + "://" + host;
    if (u.port() && !((scheme == "http" && *u.port() == 80) || (scheme == "https" && *u.port() == 443)))
        base += ":" + std::to_string(*u.port());
    base += u.percentEncodedPath().empty() ? "/" : u.percentEncodedPath();
    // The second escaping turns the pair "a=%2F" into "a%3D%252F", so the two bare "&" added here
    // remain the only separators.
    return HTTPMethod() + "&" + OAuthPercentEncode(base) + "&" + OAuthPercentEncode(joined);
}

void OAMutableURLRequest::prepare() {
    signature_ = provider_->signClearText(signatureBaseString(), signingSecret());
    auto item = [](const char* name, const std::string& value) { return std::string(name) + "=\"" + value + "\""; };
    std::vector<std::string> items;
    // The realm goes into the header but not into the signed text, as RFC 5849 leaves it out of
    // the signature.
    items.push_back(item("realm", OAuthPercentEncode(realm_)));
    items.push_back(item("oauth_consumer_key", OAuthPercentEncode(consumer_ ? consumer_->key() : std::string())));
    if (!token_.key().empty()) items.push_back(item("oauth_token", OAuthPercentEncode(token_.key())));
    items.push_back(item("oauth_signature_method", OAuthPercentEncode(provider_->name())));
    items.push_back(item("oauth_signature", OAuthPercentEncode(signature_)));
    items.push_back(item("oauth_timestamp", timestamp_));
    items.push_back(item("oauth_nonce", nonce_));
    items.push_back(item("oauth_version", "1.0"));
    if (token_.hasPin()) items.push_back(item("oauth_verifier", OAuthPercentEncode(*token_.pin())));
    setValueForHTTPHeaderField("OAuth " + foundation::componentsJoinedByString(items, ", "), "Authorization");
}

} // namespace quillan::social
