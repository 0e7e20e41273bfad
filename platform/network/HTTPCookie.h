#pragma once
// Cookies (RFC 6265): parsed from a response's "Set-Cookie" fields for the URL that sent them,
// kept in the shared store, and looked up for a URL when a request is built.
//
// Servers are not trusted with the jar: a cookie may not name a public suffix (the public
// suffix list, through libpsl) as its domain, may not hold control characters, and the store
// keeps at most 4,096 bytes a cookie, 50 cookies a site and 3,000 in all, the oldest going first.

#include "platform/foundation/Date.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/Value.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillan::network {

struct HTTPCookie {
    std::string name;
    std::string value;
    std::string domain; // lower case, no leading dot
    std::string path;
    std::optional<foundation::Date> expiresDate; // none: a session cookie
    bool secure = false;
    bool httpOnly = false;
    bool hostOnly = true; // no Domain attribute: sent to exactly this host
    foundation::Date created;

    bool isSessionOnly() const { return !expiresDate.has_value(); }
    bool sameIdentity(const HTTPCookie& other) const {
        return name == other.name && domain == other.domain && path == other.path;
    }
    bool operator==(const HTTPCookie& other) const {
        return sameIdentity(other) && value == other.value && expiresDate == other.expiresDate &&
               secure == other.secure && httpOnly == other.httpOnly && hostOnly == other.hostOnly;
    }

    // The cookies of every "Set-Cookie" field (repeated fields may arrive joined with ", ")
    // that `url` may set; malformed ones, oversized ones, ones holding control characters and
    // ones for another domain or a public suffix are left out.
    static std::vector<HTTPCookie> cookiesWithResponseHeaderFields(const foundation::Dictionary& headers,
                                                                   const foundation::URL& url);
    static std::vector<HTTPCookie> cookiesFromSetCookieValue(const std::string& value, const foundation::URL& url);
    // RFC 6265 cookie-date; nullopt when it does not parse.
    static std::optional<foundation::Date> parseCookieDate(const std::string& text);
    // Whether this cookie goes with a request to `url`, at `now`.
    bool matchesURL(const foundation::URL& url, foundation::Date now) const;
    // Name and value within kMaxCookieSize, and nothing that could break the header it is sent
    // in (no control character but tab, no ";" in a name or value).
    bool isStorable() const;

    static constexpr std::size_t kMaxCookieSize = 4096; // name and value together
};

// Whether `domain` is a public suffix ("com", "co.uk", "github.io"): nobody's site.
bool isPublicSuffix(const std::string& domain);
// The site a host belongs to (one label below its public suffix); the host itself when it has
// none (an address, a single label).
std::string registrableDomain(const std::string& host);

class HTTPCookieStorage {
public:
    static HTTPCookieStorage& sharedHTTPCookieStorage();

    static constexpr std::size_t kMaxCookiesPerDomain = 50; // per site (registrable domain)
    static constexpr std::size_t kMaxCookies = 3000;

    // Stores each cookie (replacing one with the same name, domain and path); an expired cookie
    // deletes its stored twin instead. A cookie that is not storable is refused; past the limits
    // the oldest cookies of the site, then of the store, are evicted. Answers the cookies taken.
    std::vector<HTTPCookie> setCookies(const std::vector<HTTPCookie>& cookies);
    bool setCookie(const HTTPCookie& cookie);
    void deleteCookie(const HTTPCookie& cookie);
    // Cookies for a request to `url`, longest path first.
    std::vector<HTTPCookie> cookiesForURL(const foundation::URL& url) const;
    std::vector<HTTPCookie> cookies() const;
    void removeAll();

private:
    mutable std::mutex mutex_;
    std::vector<HTTPCookie> cookies_;
};

} // namespace quillan::network
