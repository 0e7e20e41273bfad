#include "src/net/LogRedaction.h"

#include "platform/foundation/Text.h"

namespace quillan::net {

namespace {

// Parameters that carry a device identifier, a key, a token or a signature.
bool isSecretParameter(std::string_view name) {
    const std::string lower = foundation::asciiLowercase(name);
    for (const char* secret : {"udid", "k", "key", "api_key", "apikey", "app_key", "appkey", "secret", "client_secret",
                               "token", "access_token", "auth", "sig", "signature", "device_id", "deviceid", "uid",
                               "oauth_signature", "oauth_token"})
        if (lower == secret) return true;
    return false;
}

// Parameters that carry a password: masked whole, as the address's own password is.
bool isPasswordParameter(std::string_view name) {
    const std::string lower = foundation::asciiLowercase(name);
    return lower == "password" || lower == "pass" || lower == "pwd";
}

constexpr const char* kMaskedPassword = "****";

} // namespace

std::string maskedSecret(std::string_view secret) {
    if (secret.size() <= 4) return "****";
    return "****" + std::string(secret.substr(secret.size() - 4));
}

std::string urlForLog(std::string_view url) {
    std::string out;
    out.reserve(url.size());
    // A password in the address ("scheme://user:password@host").
    std::string_view rest = url;
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        auto authorityStart = scheme + 3;
        auto authorityEnd = url.find_first_of("/?#", authorityStart);
        std::string_view authority = url.substr(authorityStart, authorityEnd == std::string_view::npos
                                                                    ? std::string_view::npos
                                                                    : authorityEnd - authorityStart);
        out.append(url.substr(0, authorityStart));
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userInfo = authority.substr(0, at);
            if (auto colon = userInfo.find(':'); colon != std::string_view::npos) {
                out.append(userInfo.substr(0, colon + 1)).append(kMaskedPassword);
                out.append(authority.substr(at));
            } else {
                out.append(authority);
            }
        } else {
            out.append(authority);
        }
        rest = authorityEnd == std::string_view::npos ? std::string_view() : url.substr(authorityEnd);
    }
    const auto query = rest.find('?');
    if (query == std::string_view::npos) return out.append(rest);
    const auto fragment = rest.find('#', query);
    out.append(rest.substr(0, query + 1));
    std::string_view parameters =
        rest.substr(query + 1, fragment == std::string_view::npos ? std::string_view::npos : fragment - query - 1);
    bool first = true;
    while (true) {
        const auto amp = parameters.find('&');
        std::string_view pair = parameters.substr(0, amp);
        if (!first) out += '&';
        first = false;
        const auto equals = pair.find('=');
        if (equals != std::string_view::npos && isPasswordParameter(pair.substr(0, equals)))
            out.append(pair.substr(0, equals + 1)).append(kMaskedPassword);
        else if (equals != std::string_view::npos && isSecretParameter(pair.substr(0, equals)))
            out.append(pair.substr(0, equals + 1)).append(maskedSecret(pair.substr(equals + 1)));
        else
            out.append(pair);
        if (amp == std::string_view::npos) break;
        parameters.remove_prefix(amp + 1);
    }
    if (fragment != std::string_view::npos) out.append(rest.substr(fragment));
    return out;
}

} // namespace quillan::net
