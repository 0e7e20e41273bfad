/*
 * Takes URLs apart and resolves references with libcurl's URL parser. Each call works on a handle
 * of its own, which UrlHandle frees on every return, so calls share no state.
 */
#include "platform/network/URLParts.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace quillan::network {

namespace {
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Copies libcurl's string and frees it. A missing part and a failed read both give "".
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, flags) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
} // namespace

std::optional<URLParts> parseURL(const std::string& url) {
    UrlHandle u(curl_url());
    // The flags admit schemes libcurl cannot transfer, such as "gmsg", and keep dot segments:
    // "/a/../b" is not reduced to "/b".
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
        return std::nullopt;
    URLParts p;
    p.scheme = lower(part(u.get(), CURLUPART_SCHEME));
    p.host = lower(part(u.get(), CURLUPART_HOST));
    // "[::1]" becomes "::1".
    if (p.host.size() > 1 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
    std::string port = part(u.get(), CURLUPART_PORT);
    if (!port.empty()) p.port = std::atoi(port.c_str());
    p.path = part(u.get(), CURLUPART_PATH);
    if (p.path.empty()) p.path = "/";
    p.query = part(u.get(), CURLUPART_QUERY);
    // User and password are percent-decoded ("a%40b" gives "a@b"); path and query stay as encoded.
    p.user = part(u.get(), CURLUPART_USER, CURLU_URLDECODE);
    p.password = part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
    p.absolute = part(u.get(), CURLUPART_URL);
    if (p.scheme.empty()) return std::nullopt;
    return p;
}

std::optional<std::string> resolveURL(const std::string& base, const std::string& reference) {
    UrlHandle u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    std::string out = part(u.get(), CURLUPART_URL);
    if (out.empty()) return std::nullopt;
    return out;
}

} // namespace quillan::network
