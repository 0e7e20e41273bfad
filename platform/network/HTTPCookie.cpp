/*
 * Turns Set-Cookie header text into cookies for the URL that sent it, and keeps them in a
 * mutex-guarded, insertion-ordered store that answers which cookies go with a request. Parsing
 * splits the header, reads each pair and its attributes, then settles expiry, domain and path
 * against the request URL; a cookie failing a check is dropped without disturbing its neighbours.
 * The store checks storability again, since a caller can hand it a cookie that was not parsed
 * here. The public suffix list serves twice: to refuse cookies spanning unrelated sites and to
 * group cookies for the per-site limit.
 */
#include "platform/network/HTTPCookie.h"

#include "platform/network/HTTPMessage.h"
#include "platform/foundation/Text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <ctime>
#include <iterator>
#include <libpsl.h>

namespace quillan::network {

using foundation::Date;

namespace {

std::string trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

bool isIPAddress(const std::string& host) {
    // Asked of every stored cookie a new one is matched against: a name with a letter in it and
    // no ':' is no address of either form, and is told at once.
    unsigned char buf[16];
    if (host.find(':') != std::string::npos) return inet_pton(AF_INET6, host.c_str(), buf) == 1;
    return host.find_first_not_of("0123456789.") == std::string::npos && inet_pton(AF_INET, host.c_str(), buf) == 1;
}

// The newest list at hand: the system's (Debian's publicsuffix package) or the one built in.
const psl_ctx_t* publicSuffixes() {
    // Loaded on the first call and kept for the life of the process, so callers may hold the
    // pointer but must not free it. It can be null; each caller has a fallback for that.
    static const psl_ctx_t* ctx = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest ? latest : psl_builtin();
    }();
    return ctx;
}

// Control characters (all but tab) end a header line or confuse whoever reads it.
bool hasControlCharacter(std::string_view s) {
    // The unsigned type matters: with a signed char, the bytes of UTF-8 text would be negative and
    // count as below 0x20.
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    return false;
}

// True for the domain itself and names under it. For host "a.example.com" (13) and domain
// "example.com" (11), index 13 - 11 - 1 = 1 holds the dot, so it matches; in "badexample.com" that
// place holds a 'd'. Both arguments must already be in the same letter case.
bool domainMatches(const std::string& host, const std::string& domain) {
    if (host == domain) return true;
    if (isIPAddress(host)) return false;
    return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.';
}

// A prefix counts only at a segment border: "/shop" covers "/shop/cart" but not "/shopping". The
// cookie path must not be empty. Past the prefix test the request path is strictly longer, so the
// index is in range.
bool pathMatches(const std::string& requestPath, const std::string& cookiePath) {
    if (requestPath == cookiePath) return true;
    if (requestPath.rfind(cookiePath, 0) != 0) return false;
    return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

// The directory of the request path, without its final slash: "/a/b" gives "/a", while "/a" gives
// "/".
std::string defaultPath(const std::string& uriPath) {
    if (uriPath.empty() || uriPath[0] != '/') return "/";
    auto slash = uriPath.rfind('/');
    if (slash == 0) return "/";
    return uriPath.substr(0, slash);
}

// Splits joined "Set-Cookie" values: a comma starts a new cookie only when a name=value pair
// follows it (the comma in an Expires date is followed by a day number, not by a pair).
std::vector<std::string> splitJoinedCookies(const std::string& value) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != ',') continue;
        std::size_t j = i + 1;
        while (j < value.size() && value[j] == ' ') ++j;
        std::size_t k = j;
        while (k < value.size() && value[k] != '=' && value[k] != ';' && value[k] != ',' && value[k] != ' ') ++k;
        // In "a=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT, b=2" the scan after the first comma
        // stops at the blank behind "09", so nothing is cut; after the second it stops at the '='
        // of "b=2" and a new cookie starts. k > j refuses an empty name.
        if (k < value.size() && value[k] == '=' && k > j) {
            out.push_back(value.substr(start, i - start));
            start = j;
        }
    }
    // The remainder is always added, so even an empty header yields one (empty) piece, which the
    // caller drops for want of an '='.
    out.push_back(value.substr(start));
    return out;
}

} // namespace

std::optional<Date> HTTPCookie::parseCookieDate(const std::string& text) {
    // RFC 6265 section 5.1.1.
    auto isDelimiter = [](unsigned char c) {
        // ':' (0x3A) is left out on purpose, which keeps "10:18:14" one token, while '-' is a
        // delimiter, so "09-Jun-21" falls into three.
        return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
               (c >= 0x7B && c <= 0x7E);
    };
    bool haveTime = false, haveDay = false, haveMonth = false, haveYear = false;
    int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isDelimiter(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t j = i;
        while (j < text.size() && !isDelimiter(static_cast<unsigned char>(text[j]))) ++j;
        std::string token = text.substr(i, j - i);
        i = j;
        if (token.empty()) continue;
        // Reads up to maxDigits digits from pos and succeeds with at least minDigits. `end` is the
        // first place not read; callers check it to refuse a longer run of digits. The cap also
        // keeps the value far from overflow.
        auto digitsAt = [&](std::size_t pos, int minDigits, int maxDigits, int& value, std::size_t& end) {
            int n = 0;
            value = 0;
            while (pos + n < token.size() && std::isdigit(static_cast<unsigned char>(token[pos + n])) && n < maxDigits) {
                value = value * 10 + (token[pos + n] - '0');
                ++n;
            }
            end = pos + n;
            return n >= minDigits;
        };
        std::size_t end = 0;
        // Each token fills the first field still open that it fits, in the order time, day, month,
        // year. In "Wed, 09 Jun 2021 10:18:14 GMT", "Wed" and "GMT" fit nothing and are skipped,
        // and "09" becomes the day.
        if (!haveTime) {
            int h, m, s;
            std::size_t e1, e2, e3;
            if (digitsAt(0, 1, 2, h, e1) && e1 < token.size() && token[e1] == ':' && digitsAt(e1 + 1, 1, 2, m, e2) &&
                e2 < token.size() && token[e2] == ':' && digitsAt(e2 + 1, 1, 2, s, e3) &&
                (e3 == token.size() || !std::isdigit(static_cast<unsigned char>(token[e3])))) {
                haveTime = true;
                hour = h;
                minute = m;
                second = s;
                continue;
            }
        }
        if (!haveDay) {
            int d;
            // The digit check keeps a year that comes before the day from being taken for it:
            // "2021" reads as 20 with a digit following, so it falls through to the year.
            if (digitsAt(0, 1, 2, d, end) && (end == token.size() || !std::isdigit(static_cast<unsigned char>(token[end])))) {
                haveDay = true;
                day = d;
                continue;
            }
        }
        if (!haveMonth && token.size() >= 3) {
            static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                           "jul", "aug", "sep", "oct", "nov", "dec"};
            std::string prefix = foundation::asciiLowercase(token.substr(0, 3));
            bool found = false;
            for (int m = 0; m < 12; ++m)
                if (prefix == months[m]) {
                    haveMonth = true;
                    month = m + 1;
                    found = true;
                }
            if (found) continue;
        }
        if (!haveYear) {
            int y;
            if (digitsAt(0, 2, 4, y, end) && (end == token.size() || !std::isdigit(static_cast<unsigned char>(token[end])))) {
                haveYear = true;
                year = y;
                continue;
            }
        }
    }
    // Two-digit years: 94 becomes 1994 and 21 becomes 2021. The ranges are tested after this, or
    // each short year would fail the 1601 limit.
    if (haveYear && year >= 70 && year <= 99) year += 1900;
    if (haveYear && year >= 0 && year <= 69) year += 2000;
    if (!haveTime || !haveDay || !haveMonth || !haveYear) return std::nullopt;
    if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC, whatever zone the text named or the machine is set to.
    return Date::fromUnix(static_cast<double>(timegm(&tm)));
}

namespace {
// The parts of a URL that cookie rules look at. Scheme and host are in lower case, so they can be
// compared byte by byte; the path is never empty.
struct CookieURL {
    std::string scheme, host, path;
};

CookieURL cookieURL(const foundation::URL& url) {
    std::string path = url.percentEncodedPath();
    // (Appended, not assigned: g++ 12 at -O2 warns falsely of an overlapping copy otherwise.)
    if (path.empty()) path.push_back('/');
    return {foundation::lowercaseString(url.scheme()), foundation::lowercaseString(url.host()), path};
}
} // namespace

// Without a list, only names with no dot count as suffixes. PSL_TYPE_ANY takes in both the ICANN
// and the private section of the list.
bool isPublicSuffix(const std::string& domain) {
    const psl_ctx_t* psl = publicSuffixes();
    if (!psl) return domain.find('.') == std::string::npos;
    return psl_is_public_suffix2(psl, domain.c_str(), PSL_TYPE_ANY) != 0;
}

std::string registrableDomain(const std::string& host) {
    const psl_ctx_t* psl = publicSuffixes();
    if (!psl || isIPAddress(host)) return host;
    const char* site = psl_registrable_domain(psl, host.c_str());
    return site ? std::string(site) : host;
}

bool HTTPCookie::isStorable() const {
    if (name.empty() || name.size() + value.size() > kMaxCookieSize) return false;
    // A ';' would end the pair in a Cookie header, and the rest would read as another cookie.
    if (name.find(';') != std::string::npos || value.find(';') != std::string::npos) return false;
    return !hasControlCharacter(name) && !hasControlCharacter(value) && !hasControlCharacter(domain) &&
           !hasControlCharacter(path);
}

std::vector<HTTPCookie> HTTPCookie::cookiesFromSetCookieValue(const std::string& header, const foundation::URL& url) {
    std::vector<HTTPCookie> out;
    auto parts = std::optional<CookieURL>(cookieURL(url));
    if (parts->host.empty()) return out;
    // One time for the whole header: its cookies share a creation date, and the stable sort in
    // cookiesForURL then leaves those with equally long paths in stored order.
    Date now = Date::now();
    for (const std::string& one : splitJoinedCookies(header)) {
        // A cookie carrying a control character is dropped whole (a bare CR would travel back
        // in the Cookie header).
        if (hasControlCharacter(one)) continue;
        std::string_view rest(one);
        auto semi = rest.find(';');
        std::string_view pair = rest.substr(0, semi);
        std::string_view attrs = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        // Only the first '=' separates, so "a=b=c" is the name "a" with the value "b=c".
        auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        HTTPCookie c;
        c.name = trimBlanks(pair.substr(0, eq));
        c.value = trimBlanks(pair.substr(eq + 1));
        if (c.name.empty()) continue;
        c.created = now;
        std::optional<Date> expires, maxAgeDate;
        std::string domainAttr;
        std::string pathAttr;
        while (!attrs.empty()) {
            auto next = attrs.find(';');
            std::string_view av = attrs.substr(0, next);
            // Advanced before the attribute is looked at, so a `continue` below skips one bad
            // attribute and cannot loop forever. A repeated attribute overwrites the earlier one.
            attrs = next == std::string_view::npos ? std::string_view() : attrs.substr(next + 1);
            auto aeq = av.find('=');
            std::string name = foundation::asciiLowercase(trimBlanks(av.substr(0, aeq)));
            std::string value = aeq == std::string_view::npos ? std::string() : trimBlanks(av.substr(aeq + 1));
            if (name == "expires") {
                if (auto d = parseCookieDate(value)) expires = d;
            } else if (name == "max-age") {
                if (value.empty() || !(std::isdigit(static_cast<unsigned char>(value[0])) || value[0] == '-')) continue;
                bool ok = true;
                for (std::size_t k = 1; k < value.size(); ++k)
                    if (!std::isdigit(static_cast<unsigned char>(value[k]))) ok = false;
                if (!ok) continue;
                long long seconds = foundation::parseInteger(value);
                // Zero or less gives a date long past, which makes setCookie remove the stored
                // cookie instead of adding one. "Max-Age=3600" expires an hour from now.
                maxAgeDate = seconds <= 0 ? Date::distantPast() : now.addingSeconds(static_cast<double>(seconds));
            } else if (name == "domain") {
                std::string d = foundation::asciiLowercase(value);
                // ".example.com" and "example.com" mean the same.
                if (!d.empty() && d[0] == '.') d.erase(0, 1);
                domainAttr = d;
            } else if (name == "path") {
                pathAttr = value;
            } else if (name == "secure") {
                c.secure = true;
            } else if (name == "httponly") {
                c.httpOnly = true;
            }
        }
        // Max-Age wins over Expires whichever came first. With neither, no expiry date is set.
        if (maxAgeDate) c.expiresDate = maxAgeDate;
        else if (expires) c.expiresDate = expires;
        if (!domainAttr.empty() && domainAttr == parts->host && isPublicSuffix(domainAttr)) {
            // A host that is itself a public suffix may set cookies for itself alone.
            domainAttr.clear();
        }
        if (!domainAttr.empty()) {
            // A cookie may widen itself to a parent domain of the host, never to another site, a
            // bare top-level name or a public suffix shared by other sites.
            if (!domainMatches(parts->host, domainAttr)) continue;
            // For host "shop.example.com", "example.com" passes, "com" stops here for want of a
            // dot, and "other.com" has already failed the match above. A suffix with a dot, such
            // as "co.uk" for "shop.co.uk", is left to the list.
            if (domainAttr != parts->host && domainAttr.find('.') == std::string::npos) continue;
            const psl_ctx_t* psl = publicSuffixes();
            if (domainAttr != parts->host &&
                (psl ? !psl_is_cookie_domain_acceptable(psl, parts->host.c_str(), domainAttr.c_str())
                     : isPublicSuffix(domainAttr)))
                continue;
            c.domain = domainAttr;
            c.hostOnly = false;
        } else {
            c.domain = parts->host;
            c.hostOnly = true;
        }
        // A Path that does not start with '/' is ignored like a missing one: a response from
        // "/shop/cart" then gives "/shop".
        c.path = (!pathAttr.empty() && pathAttr[0] == '/') ? pathAttr : defaultPath(parts->path);
        if (!c.isStorable()) continue;
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<HTTPCookie> HTTPCookie::cookiesWithResponseHeaderFields(const foundation::Dictionary& headers,
                                                                    const foundation::URL& url) {
    std::vector<HTTPCookie> out;
    for (const auto& [name, value] : headers) {
        // Field names are matched in any letter case, and a single field may hold several joined
        // cookies.
        if (!foundation::asciiEqualsIgnoringCase(name, "Set-Cookie")) continue;
        auto some = cookiesFromSetCookieValue(value.stringValue(), url);
        if (out.empty()) out = std::move(some);
        else out.insert(out.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
    }
    return out;
}

// Decides whether a request to the URL carries the cookie at time `now`; a cookie expiring at
// exactly `now` is already gone. The stored domain is compared as it is, so it must be in lower
// case, as the parser leaves it.
bool HTTPCookie::matchesURL(const foundation::URL& url, Date now) const {
    auto parts = std::optional<CookieURL>(cookieURL(url));
    if (expiresDate && *expiresDate <= now) return false;
    if (hostOnly ? parts->host != domain : !domainMatches(parts->host, domain)) return false;
    if (!pathMatches(parts->path, path)) return false;
    if (secure && parts->scheme != "https") return false;
    return true;
}

HTTPCookieStorage& HTTPCookieStorage::sharedHTTPCookieStorage() {
    // Built on first use and never deleted, so it remains usable while other static objects are
    // destroyed at exit.
    static HTTPCookieStorage* storage = new HTTPCookieStorage();
    return *storage;
}

bool HTTPCookieStorage::setCookie(const HTTPCookie& cookie) {
    if (!cookie.isStorable()) return false;
    std::lock_guard lock(mutex_);
    // Removal comes before the expiry test: this is how a server deletes a cookie, by sending it
    // again with a past date. The result is then false, though the store may have changed. A live
    // replacement goes to the end and counts as the newest.
    std::erase_if(cookies_, [&](const HTTPCookie& c) { return c.sameIdentity(cookie); });
    const Date now = Date::now();
    if (cookie.expiresDate && *cookie.expiresDate <= now) return false;
    // Expired cookies go before anything is counted.
    std::erase_if(cookies_, [&](const HTTPCookie& c) { return c.expiresDate && *c.expiresDate <= now; });
    cookies_.push_back(cookie);
    // The store keeps insertion order, so the first cookie found is the oldest. Cookies of one
    // site are the site itself and everything under it.
    const std::string site = registrableDomain(cookie.domain);
    auto ofSite = [&](const HTTPCookie& c) { return c.domain == site || domainMatches(c.domain, site); };
    // The new cookie is already in the count and sits last, so evicting from the front reaches it
    // after the older ones of its site.
    std::size_t count = std::count_if(cookies_.begin(), cookies_.end(), ofSite);
    for (auto it = cookies_.begin(); count > kMaxCookiesPerDomain && it != cookies_.end();) {
        if (ofSite(*it)) {
            it = cookies_.erase(it);
            --count;
        } else {
            ++it;
        }
    }
    // The overall limit drops the oldest cookies of whatever site, after the site's own limit has
    // had its turn.
    if (cookies_.size() > kMaxCookies)
        cookies_.erase(cookies_.begin(), cookies_.begin() + static_cast<long>(cookies_.size() - kMaxCookies));
    return true;
}

// Takes no lock itself, since setCookie locks for each cookie; other threads may get in between.
// The result lists what was accepted, even if a later cookie of the same batch pushed it out.
std::vector<HTTPCookie> HTTPCookieStorage::setCookies(const std::vector<HTTPCookie>& cookies) {
    std::vector<HTTPCookie> taken;
    taken.reserve(cookies.size());
    for (const auto& c : cookies)
        if (setCookie(c)) taken.push_back(c);
    return taken;
}

void HTTPCookieStorage::deleteCookie(const HTTPCookie& cookie) {
    std::lock_guard lock(mutex_);
    std::erase_if(cookies_, [&](const HTTPCookie& c) { return c.sameIdentity(cookie); });
}

std::vector<HTTPCookie> HTTPCookieStorage::cookiesForURL(const foundation::URL& url) const {
    std::lock_guard lock(mutex_);
    Date now = Date::now();
    std::vector<HTTPCookie> out;
    // Expired cookies are passed over here, not erased; that happens in setCookie.
    for (const auto& c : cookies_)
        if (c.matchesURL(url, now)) out.push_back(c);
    std::stable_sort(out.begin(), out.end(), [](const HTTPCookie& a, const HTTPCookie& b) {
        // Longer paths go first, so a cookie for "/shop/cart" precedes one of the same name for
        // "/shop"; equal lengths go oldest first.
        if (a.path.size() != b.path.size()) return a.path.size() > b.path.size();
        return a.created < b.created;
    });
    return out;
}

std::vector<HTTPCookie> HTTPCookieStorage::cookies() const {
    std::lock_guard lock(mutex_);
    // A copy made under the lock, so the caller can walk it while the store changes. It may still
    // hold expired cookies.
    return cookies_;
}

void HTTPCookieStorage::removeAll() {
    std::lock_guard lock(mutex_);
    cookies_.clear();
}

} // namespace quillan::network
