/*
 * Supplies what the OAuth requests share: percent escaping, tokens and the default signature. A
 * token is parsed from a reply body or loaded from storage, where its key lives in the user
 * defaults and its secret in the keychain, both under names built by userDefaultsKey(). Loading
 * also moves a secret found in the defaults to the keychain, so storing has to clear that old
 * copy.
 */
#include "src/social/oauth/OAuthConsumer.h"

#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "src/formats/Base64.h"
#include "src/formats/KeychainItem.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace quillan::social {

using foundation::UserDefaults;

std::string OAuthPercentEncode(std::string_view text) {
    // Built once, on the first call, and reused.
    static const foundation::CharacterSet unreserved = foundation::CharacterSet::urlUnreserved();
    return foundation::addingPercentEncoding(text, unreserved);
}

// ---- Tokens -----------------------------------------------------------------------------------

OAToken OAToken::fromHTTPResponseBody(std::string_view body) {
    OAToken token;
    for (const auto& component : foundation::componentsSeparatedByString(body, "&")) {
        auto eq = component.find('=');
        // A piece without "=" is skipped and unknown names are ignored, so a reply with none of
        // the three names gives an empty token; a repeated name keeps its last value.
        if (eq == std::string::npos) continue;
        std::string name = component.substr(0, eq);
        std::string value = component.substr(eq + 1);
        if (name == "oauth_token") token.key_ = std::move(value);
        else if (name == "oauth_token_secret") token.secret_ = std::move(value);
        else if (name == "oauth_verifier") token.pin_ = std::move(value);
    }
    return token;
}

std::string OAToken::userDefaultsKey(const std::string& providerName, const std::string& prefix, const char* what) {
    // Prefix "app" and provider "svc" give "OAUTH_app_svc_KEY". Stored tokens are found by this
    // exact text, so changing it loses them.
    return "OAUTH_" + prefix + "_" + providerName + "_" + what;
}

std::optional<OAToken> OAToken::fromUserDefaults(const std::string& providerName, const std::string& prefix) {
    auto defaults = UserDefaults::standardUserDefaults();
    const std::string keyName = userDefaultsKey(providerName, prefix, "KEY");
    const std::string secretName = userDefaultsKey(providerName, prefix, "SECRET");
    formats::KeychainItem item(secretName);
    // A secret kept in the clear by an older version moves to the keychain now; a keychain this
    // run cannot use keeps it for this run alone, so the old copy stays until a run that can.
    const foundation::Value inDefaults = defaults->objectForKey(secretName);
    if (inDefaults.isString()) {
        // The read-back covers a write that reports failure although the keychain already holds
        // this very secret.
        if ((item.setObject(inDefaults, security::kSecValueData) ||
             item.objectForKey(security::kSecValueData).stringValue() == *inDefaults.string()) &&
            !security::Keychain::shared()->keptForThisProcessOnly()) {
            defaults->removeObjectForKey(secretName);
            defaults->synchronize();
        }
    }
    const foundation::Value key = defaults->objectForKey(keyName);
    std::string secret = item.objectForKey(security::kSecValueData).stringValue();
    // Key and secret count only together; an empty secret is treated as missing.
    if (!key.isString() || secret.empty()) return std::nullopt;
    return OAToken(*key.string(), std::move(secret));
}

int OAToken::storeInUserDefaults(const std::string& providerName, const std::string& prefix) const {
    auto defaults = UserDefaults::standardUserDefaults();
    const std::string secretName = userDefaultsKey(providerName, prefix, "SECRET");
    defaults->setObject(key_, userDefaultsKey(providerName, prefix, "KEY"));
    // A secret left here would replace the new one, since the next fromUserDefaults() copies it
    // into the keychain.
    defaults->removeObjectForKey(secretName);
    formats::KeychainItem(secretName).setObject(secret_, security::kSecValueData);
    defaults->synchronize();
    return 0;
}

// ---- Signatures -------------------------------------------------------------------------------

std::string OAHMAC_SHA1SignatureProvider::signClearText(const std::string& text, const std::string& secret) const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), digest, &length);
    // 20 bytes give 28 characters; the buffer has room for them and the zero the encoder expects.
    char output[33] = {};
    // The capacity is one less than the array, so the last byte stays zero and ends the string
    // built below.
    std::size_t capacity = 32;
    // A failed encoding comes back as an empty signature.
    if (!formats::Base64EncodeData(digest, length, output, &capacity, false)) return {};
    return std::string(output);
}

} // namespace quillan::social
