/*
 * Keeps the header fields of requests and responses as ordered lists of names and values, searches
 * them without regard to case, and reads lengths, types and cache directives out of them. It also
 * holds a cache of GET responses, a list in the order they were stored, from which the oldest go
 * first when the bodies outgrow the capacity. isStorable and isFresh judge a response by its
 * headers alone; storing and looking up do not call them, so that is for the cache's user to do.
 */
#include "platform/network/URLRequest.h"

#include "platform/foundation/Text.h"
#include "platform/network/HTTPCookie.h"
#include "platform/network/HTTPMessage.h"

#include <algorithm>
#include <charconv>

namespace quillan::network {

using foundation::asciiEqualsIgnoringCase;
using foundation::asciiLowercase;
using foundation::asciiTrim;

namespace {

// Fields repeated under one name are joined in order: "a" and "b" give "a, b". A field present
// with no text gives "", not nullopt.
std::optional<std::string> fieldIn(const std::vector<std::pair<std::string, std::string>>& fields,
                                   std::string_view name) {
    std::optional<std::string> joined;
    for (const auto& [n, v] : fields) {
        if (!asciiEqualsIgnoringCase(n, name)) continue;
        joined = joined ? *joined + ", " + v : v;
    }
    return joined;
}

// The value of one directive of a "Cache-Control" field ("max-age=60" → "60"); "" for a bare
// directive; nullopt when absent.
std::optional<std::string> cacheDirective(const std::string& field, std::string_view name) {
    for (const auto& part : foundation::componentsSeparatedByString(field, ",")) {
        std::string_view item = asciiTrim(part);
        // Without a "=", find gives npos and the key is the whole item; the equal sizes below then
        // mark a bare directive. The key is kept untrimmed because its length is also the position
        // of the "=".
        std::string_view key = item.substr(0, item.find('='));
        if (!asciiEqualsIgnoringCase(asciiTrim(key), name)) continue;
        if (key.size() == item.size()) return std::string();
        std::string_view value = asciiTrim(item.substr(key.size() + 1));
        // The size test keeps a lone quote from being taken for both the opening and the closing
        // one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}

} // namespace

// ---- URLRequest ---------------------------------------------------------------------------------

URLRequest::URLRequest(foundation::URL url, URLRequestCachePolicy policy, double timeoutInterval)
    : url_(std::move(url)), cachePolicy_(policy), timeoutInterval_(timeoutInterval) {}

std::optional<URLRequest> URLRequest::withString(std::string_view urlText) {
    auto url = foundation::URL::parse(urlText);
    if (!url) return std::nullopt;
    return URLRequest(std::move(*url));
}

std::optional<std::string> URLRequest::valueForHTTPHeaderField(std::string_view name) const {
    return fieldIn(headers_, name);
}

// A new value goes in place, so the field keeps its position and the spelling of its name. nullopt
// removes the first field that matches, and does nothing when there is none.
void URLRequest::setValueForHTTPHeaderField(std::optional<std::string> value, std::string_view name) {
    auto it = std::find_if(headers_.begin(), headers_.end(),
                           [&](const auto& f) { return asciiEqualsIgnoringCase(f.first, name); });
    if (!value) {
        if (it != headers_.end()) headers_.erase(it);
        return;
    }
    if (it != headers_.end()) {
        it->second = std::move(*value);
    } else {
        headers_.emplace_back(std::string(name), std::move(*value));
    }
}

// Extends the one field instead of adding a second: "a" and then "b" leaves "a,b".
void URLRequest::addValueForHTTPHeaderField(const std::string& value, std::string_view name) {
    auto current = valueForHTTPHeaderField(name);
    setValueForHTTPHeaderField(current ? *current + "," + value : value, name);
}

// ---- URLResponse --------------------------------------------------------------------------------

URLResponse::URLResponse(foundation::URL url, int statusCode, std::string statusLine,
                         std::vector<std::pair<std::string, std::string>> headers)
    : url_(std::move(url)), statusCode_(statusCode), statusLine_(std::move(statusLine)), headers_(std::move(headers)) {}

foundation::Dictionary URLResponse::allHeaderFields() const {
    foundation::Dictionary d;
    for (const auto& [name, value] : headers_) {
        std::string key = canonicalHeaderName(name);
        // Names that differ only until they are made canonical share one key, so their values are
        // joined rather than the last one winning.
        if (const auto* old = d.find(key)) {
            d.set(key, old->stringValue() + ", " + value);
        } else {
            d.set(key, value);
        }
    }
    return d;
}

std::optional<std::string> URLResponse::valueForHTTPHeaderField(std::string_view name) const {
    return fieldIn(headers_, name);
}

// Answers -1 for a length that is absent, negative, too large for the type or not wholly a number.
// Two fields of "5" are read as "5, 5" and so give -1 too.
long long URLResponse::expectedContentLength() const {
    auto text = valueForHTTPHeaderField("Content-Length");
    if (!text) return -1;
    std::string_view t = asciiTrim(*text);
    long long n = -1;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // from_chars stops quietly at the first character that is no digit ("12x" reads as 12), hence
    // the test that it reached the end.
    if (ec != std::errc() || end != t.data() + t.size() || n < 0) return -1;
    return n;
}

std::string URLResponse::MIMEType() const {
    auto type = valueForHTTPHeaderField("Content-Type");
    if (!type) return {};
    // With no ";" the whole value is taken. "Text/HTML; charset=UTF-8" gives "text/html".
    return asciiLowercase(asciiTrim(std::string_view(*type).substr(0, type->find(';'))));
}

std::optional<std::string> URLResponse::textEncodingName() const {
    auto type = valueForHTTPHeaderField("Content-Type");
    if (!type) return std::nullopt;
    auto parts = foundation::componentsSeparatedByString(*type, ";");
    // Starts at 1 because the first part is the type itself. An empty charset is passed over, and
    // a later one may still answer.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        std::string_view p = asciiTrim(parts[i]);
        auto eq = p.find('=');
        if (eq == std::string_view::npos || !asciiEqualsIgnoringCase(asciiTrim(p.substr(0, eq)), "charset")) continue;
        std::string_view v = asciiTrim(p.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        if (!v.empty()) return asciiLowercase(v);
    }
    return std::nullopt;
}

std::string URLResponse::localizedStringForStatusCode(int code) {
    switch (code) {
    case 200: return "no error";
    case 201: return "created";
    case 204: return "no content";
    case 301: return "moved permanently";
    case 302: return "found";
    case 303: return "see other";
    case 304: return "not modified";
    case 307: return "temporary redirect";
    case 400: return "bad request";
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "not found";
    case 500: return "internal server error";
    case 502: return "bad gateway";
    case 503: return "service unavailable";
    default: break;
    }
    // Codes without a text of their own get that of their class: 418 gives "client error". The
    // tests depend on their order, each relying on those above having taken the lower codes.
    if (code >= 100 && code < 200) return "informational";
    if (code < 300) return "success";
    if (code < 400) return "redirected";
    if (code < 500) return "client error";
    return "server error";
}

// ---- URLCache -----------------------------------------------------------------------------------

URLCache& URLCache::sharedURLCache() {
    static URLCache cache;
    return cache;
}

std::string URLCache::keyFor(const URLRequest& request) { return request.url().withoutFragment().absoluteString(); }

// Returns a copy made under the lock, which stays good when the entry is dropped later. A hit does
// not move the entry, so being read does not keep it longer. The answer may be stale: see isFresh.
std::optional<CachedURLResponse> URLCache::cachedResponseForRequest(const URLRequest& request) const {
    if (request.HTTPMethod() != "GET") return std::nullopt;
    std::lock_guard lock(mutex_);
    const std::string key = keyFor(request);
    for (const auto& [k, entry] : entries_)
        if (k == key) return entry;
    return std::nullopt;
}

void URLCache::storeCachedResponse(CachedURLResponse response, const URLRequest& request) {
    if (request.HTTPMethod() != "GET" || response.storagePolicy == URLCacheStoragePolicy::NotAllowed) return;
    std::lock_guard lock(mutex_);
    const std::string key = keyFor(request);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
    // The old entry goes before the size test, so a new response too large to keep does not leave
    // the outdated one behind.
    if (it != entries_.end()) {
        usage_ -= it->second.data.size();
        entries_.erase(it);
    }
    // One body may take a twentieth of the capacity at most: of 1000 bytes, 50 are kept and 51
    // refused.
    if (response.data.size() > capacity_ / 20) return;
    // Counted before the move below, after which the size of response.data can no longer be relied
    // on.
    usage_ += response.data.size();
    entries_.emplace_back(key, std::move(response));
    trimLocked();
}

void URLCache::removeCachedResponseForRequest(const URLRequest& request) {
    std::lock_guard lock(mutex_);
    const std::string key = keyFor(request);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
    if (it == entries_.end()) return;
    // usage_ must stay the sum of the body sizes in entries_, so whatever removes an entry
    // subtracts its size first.
    usage_ -= it->second.data.size();
    entries_.erase(it);
}

void URLCache::removeAllCachedResponses() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    usage_ = 0;
}

std::size_t URLCache::memoryCapacity() const {
    std::lock_guard lock(mutex_);
    return capacity_;
}

void URLCache::setMemoryCapacity(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    capacity_ = bytes;
    // A smaller capacity takes effect at once. Entries that stay are not measured again against
    // the twentieth that storing allows.
    trimLocked();
}

std::size_t URLCache::currentMemoryUsage() const {
    std::lock_guard lock(mutex_);
    return usage_;
}

std::size_t URLCache::count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// Call with mutex_ held. Drops from the front, the oldest stored, until the rest fits: bodies of
// 60, 50 and 30 bytes under a capacity of 100 lose the 60 and stop at 80.
void URLCache::trimLocked() {
    while (usage_ > capacity_ && !entries_.empty()) {
        usage_ -= entries_.front().second.data.size();
        entries_.erase(entries_.begin());
    }
}

bool URLCache::isStorable(const URLResponse& response) {
    auto control = response.valueForHTTPHeaderField("Cache-Control");
    // A bare directive comes back as "", which still counts as present. A response without
    // Cache-Control is storable.
    return !(control && cacheDirective(*control, "no-store"));
}

// The first rule that applies decides: no-cache, then max-age, then Expires. With max-age=60 a
// response is fresh 59 seconds after it was stored and stale at 60; Expires is not looked at then.
bool URLCache::isFresh(const CachedURLResponse& cached, foundation::Date now) {
    const URLResponse& r = cached.response;
    if (auto control = r.valueForHTTPHeaderField("Cache-Control")) {
        if (cacheDirective(*control, "no-cache")) return false;
        if (auto maxAge = cacheDirective(*control, "max-age")) {
            long long seconds = 0;
            auto [end, ec] = std::from_chars(maxAge->data(), maxAge->data() + maxAge->size(), seconds);
            // A max-age that is not wholly a number makes the response stale instead of falling
            // back on Expires.
            if (ec != std::errc() || end != maxAge->data() + maxAge->size()) return false;
            return now.timeIntervalSince(cached.stored) < static_cast<double>(seconds);
        }
    }
    if (auto expires = r.valueForHTTPHeaderField("Expires")) {
        if (auto date = HTTPCookie::parseCookieDate(*expires)) return now < *date;
        // An Expires that cannot be read as a date counts as already past.
        return false;
    }
    // With neither header no lifetime is guessed, and the response is not fresh.
    return false;
}

} // namespace quillan::network
