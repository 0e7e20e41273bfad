#pragma once
// The consumer side of OAuth 1.0 (RFC 5849): the two credential pairs, request parameters, the
// two signature methods, and the ticket a fetch reports with. The signed request and the fetcher
// are in OAMutableURLRequest.h and OADataFetcher.h.

#include "platform/network/URLRequest.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::social {

// RFC 3986 percent-encoding: every byte but A-Z, a-z, 0-9 and "-._~" as "%XX" (upper case).
std::string OAuthPercentEncode(std::string_view text);

class OAConsumer {
public:
    OAConsumer(std::string key, std::string secret) : key_(std::move(key)), secret_(std::move(secret)) {}
    const std::string& key() const { return key_; }
    const std::string& secret() const { return secret_; }
    void setKey(std::string k) { key_ = std::move(k); }
    void setSecret(std::string s) { secret_ = std::move(s); }

private:
    std::string key_, secret_;
};

class OAToken {
public:
    // Empty key and secret, no pin.
    OAToken() = default;
    OAToken(std::string key, std::string secret) : key_(std::move(key)), secret_(std::move(secret)) {}
    // From a token reply ("oauth_token=k&oauth_token_secret=s&..."): oauth_token, oauth_token_secret
    // and oauth_verifier set key, secret and pin exactly as received (no percent-decoding);
    // anything else is skipped.
    static OAToken fromHTTPResponseBody(std::string_view body);
    // The token stored for provider and prefix: its key under the user default "OAUTH_P_N_KEY",
    // its secret in the keychain item "OAUTH_P_N_SECRET". A secret an older version left in the
    // user defaults moves to the keychain on this first read. None when either is missing.
    static std::optional<OAToken> fromUserDefaults(const std::string& providerName, const std::string& prefix);
    // Stores as above and saves the user defaults; answers 0.
    int storeInUserDefaults(const std::string& providerName, const std::string& prefix) const;

    const std::string& key() const { return key_; }
    const std::string& secret() const { return secret_; }
    const std::optional<std::string>& pin() const { return pin_; }
    void setKey(std::string k) { key_ = std::move(k); }
    void setSecret(std::string s) { secret_ = std::move(s); }
    void setPin(std::optional<std::string> p) { pin_ = std::move(p); }
    bool hasPin() const { return pin_ && !pin_->empty(); }

    // "OAUTH_<prefix>_<provider>_KEY" / "..._SECRET".
    static std::string userDefaultsKey(const std::string& providerName, const std::string& prefix, const char* what);

private:
    std::string key_, secret_;
    std::optional<std::string> pin_;
};

class OARequestParameter {
public:
    OARequestParameter(std::string name, std::string value) : name_(std::move(name)), value_(std::move(value)) {}
    static OARequestParameter requestParameterWithName(std::string name, std::string value) {
        return OARequestParameter(std::move(name), std::move(value));
    }
    const std::string& name() const { return name_; }
    const std::string& value() const { return value_; }
    void setName(std::string n) { name_ = std::move(n); }
    void setValue(std::string v) { value_ = std::move(v); }
    // Escaped for a query or form body: every byte but letters, digits and "-._~" as "%XX", so
    // "&", "=", "+" and "#" in a value stay inside it.
    std::string URLEncodedName() const { return OAuthPercentEncode(name_); }
    std::string URLEncodedValue() const { return OAuthPercentEncode(value_); }
    // "name=value", both escaped.
    std::string URLEncodedNameValuePair() const { return URLEncodedName() + "=" + URLEncodedValue(); }
    bool operator==(const OARequestParameter& o) const { return name_ == o.name_ && value_ == o.value_; }

private:
    std::string name_, value_;
};

class OASignatureProviding {
public:
    virtual ~OASignatureProviding() = default;
    // The method name sent as oauth_signature_method.
    virtual std::string name() const = 0;
    virtual std::string signClearText(const std::string& text, const std::string& secret) const = 0;
};

// HMAC-SHA1 keyed with the secret over the text, in Base64 (28 characters).
class OAHMAC_SHA1SignatureProvider : public OASignatureProviding {
public:
    std::string name() const override { return "HMAC-SHA1"; }
    std::string signClearText(const std::string& text, const std::string& secret) const override;
};

// The secret itself.
class OAPlaintextSignatureProvider : public OASignatureProviding {
public:
    std::string name() const override { return "PLAINTEXT"; }
    std::string signClearText(const std::string&, const std::string& secret) const override { return secret; }
};

class OAMutableURLRequest;

struct OAServiceTicket {
    std::shared_ptr<OAMutableURLRequest> request;
    std::optional<network::URLResponse> response;
    bool didSucceed = false;
};

} // namespace quillan::social
