/*
 * Turns proxy settings into the list of proxies a URL's traffic goes through. Settings come from
 * injected values when there are any, and otherwise from a snapshot of the process environment
 * taken once and kept. proxiesForURL then checks the no_proxy list, an auto-configuration script
 * and the value for the URL's scheme, in that order, and ends at a direct entry when none of them
 * gives a proxy. The injected settings are shared between threads under one mutex, with an atomic
 * flag beside them so the common question "is everything direct?" needs no lock.
 */
#include "platform/network/Proxy.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quillan::network {

using foundation::Dictionary;

Dictionary directProxyEntry() {
    return Dictionary{{kProxyTypeKey, kProxyTypeNone}};
}

Dictionary proxyEntry(const std::string& type, const std::string& host, int port) {
    return Dictionary{{kProxyTypeKey, type}, {kProxyHostNameKey, host}, {kProxyPortNumberKey, port}};
}

Dictionary autoConfigurationProxyEntry(const std::string& scriptURL) {
    return Dictionary{{kProxyTypeKey, kProxyTypeAutoConfigurationURL}, {kProxyAutoConfigurationURLKey, scriptURL}};
}

// An entry without a type, or whose type is not a string, reads as the empty string, which equals
// none of the kProxyType constants.
std::string proxyEntryType(const Dictionary& entry) {
    const auto* v = entry.find(kProxyTypeKey);
    return v && v->string() ? *v->string() : std::string();
}

bool proxyEntryHasType(const Dictionary& entry, std::string_view type) {
    const auto* v = entry.find(kProxyTypeKey);
    return v && v->string() && *v->string() == type;
}

std::string proxyEntryHost(const Dictionary& entry) {
    const auto* v = entry.find(kProxyHostNameKey);
    return v && v->string() ? *v->string() : std::string();
}

// 0 stands for a missing or non-numeric port. It cannot be confused with a port parsed from a
// setting, since entryForValue accepts 1 to 65535 only.
int proxyEntryPort(const Dictionary& entry) {
    const auto* v = entry.find(kProxyPortNumberKey);
    return v && v->isNumber() ? static_cast<int>(v->integerValue()) : 0;
}

ProxySettings ProxySettings::fromEnvironment(const Lookup& lookup) {
    auto first = [&](std::initializer_list<const char*> names) {
        for (const char* name : names)
            if (auto v = lookup(name); v && !v->empty()) return *v;
        return std::string();
    };
    ProxySettings s;
    s.httpProxy = first({"http_proxy"});
    s.httpsProxy = first({"https_proxy", "HTTPS_PROXY"});
    s.allProxy = first({"all_proxy", "ALL_PROXY"});
    s.noProxy = first({"no_proxy", "NO_PROXY"});
    s.autoConfigurationURL = first({"auto_proxy"});
    return s;
}

ProxySettings ProxySettings::fromEnvironment(const std::map<std::string, std::string>& environment) {
    return fromEnvironment([&](const std::string& name) -> std::optional<std::string> {
        auto it = environment.find(name);
        if (it == environment.end()) return std::nullopt;
        return it->second;
    });
}

ProxySettings ProxySettings::fromProcessEnvironment() {
    return fromEnvironment([](const std::string& name) -> std::optional<std::string> {
        // The value is copied out at once, because the pointer getenv returns may stop being valid
        // when the environment is changed.
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    });
}

namespace {

std::mutex& settingsMutex() {
    static std::mutex m;
    return m;
}
// Read and written under settingsMutex only; settingsInjected mirrors whether it holds a value.
std::optional<ProxySettings>& injectedSettings() {
    static std::optional<ProxySettings> s;
    return s;
}
// Whether settings are injected, read without the lock: every request asks, and nearly always
// none are.
std::atomic<bool>& settingsInjected() {
    static std::atomic<bool> injected{false};
    return injected;
}

// An address in network byte order; 4 or 16 bytes, none when `text` is not an address.
std::optional<std::vector<unsigned char>> parseAddress(const std::string& text) {
    // The buffer fits either family. The length of the result, 4 or 16, is what later tells IPv4
    // from IPv6.
    std::array<unsigned char, 16> buf{};
    if (inet_pton(AF_INET, text.c_str(), buf.data()) == 1) return std::vector<unsigned char>(buf.begin(), buf.begin() + 4);
    if (inet_pton(AF_INET6, text.c_str(), buf.data()) == 1) return std::vector<unsigned char>(buf.begin(), buf.end());
    return std::nullopt;
}

bool addressInRange(const std::vector<unsigned char>& address, const std::string& token) {
    std::string base = token;
    std::optional<int> bits;
    if (auto slash = token.find('/'); slash != std::string::npos) {
        base = token.substr(0, slash);
        const std::string digits = token.substr(slash + 1);
        // Checked by hand because atoi would read "8x" as 8 and an empty string as 0, and a prefix
        // of 0 matches every address of the family.
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        bits = std::atoi(digits.c_str());
    }
    if (base.size() > 2 && base.front() == '[' && base.back() == ']') base = base.substr(1, base.size() - 2);
    auto range = parseAddress(base);
    // Families are not compared with each other: a 4-byte address is never inside a 16-byte range.
    if (!range || range->size() != address.size()) return false;
    const int total = static_cast<int>(address.size()) * 8;
    const int n = bits.value_or(total);
    if (n < 0 || n > total) return false;
    for (int i = 0; i < n; ++i) {
        const int byte = i / 8, mask = 0x80 >> (i % 8);
        if (((*range)[byte] & mask) != (address[byte] & mask)) return false;
    }
    return true;
}

std::string withoutTrailingDot(std::string s) {
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// One proxy value of the environment as an entry for traffic of `urlScheme`, or none when the
// value cannot be used.
std::optional<Dictionary> entryForValue(const std::string& value, const std::string& urlScheme) {
    std::string rest = foundation::trimWhitespaceAndNewlines(value);
    std::string scheme = "http";
    if (auto sep = rest.find("://"); sep != std::string::npos) {
        scheme = foundation::lowercaseString(rest.substr(0, sep));
        rest = rest.substr(sep + 3);
    }
    std::string type;
    if (scheme == "http") type = urlScheme == "https" ? kProxyTypeHTTPS : kProxyTypeHTTP;
    else if (scheme == "socks" || scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h")
        type = kProxyTypeSOCKS;
    else {
        // Names the scheme alone, since the rest of the value may hold a password.
        QLOG(nullptr, "Ignoring a proxy setting of unsupported kind \"%s\"", scheme.c_str());
        return std::nullopt;
    }
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1); // credentials
    std::string host;
    std::string portText;
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos) return std::nullopt;
        // Brackets are dropped from the stored host: "[::1]:3128" gives host "::1" and port text
        // "3128".
        host = rest.substr(1, close - 1);
        std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
        }
    } else {
        auto colon = rest.rfind(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos) portText = rest.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    int port = 1080;
    if (!portText.empty()) {
        // Five digits at most keeps atoi far from overflow; the range check then refuses 0 and
        // values such as 70000. An empty port, as in "proxy:", keeps the default.
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        port = std::atoi(portText.c_str());
        if (port < 1 || port > 65535) return std::nullopt;
    }
    return proxyEntry(type, host, port);
}

// Read once: every request asks, and eight look-ups through the environment per request would
// cost more than the rest of choosing its proxy.
const ProxySettings& environmentSettings() {
    static const ProxySettings environment = ProxySettings::fromProcessEnvironment();
    return environment;
}

// noProxy is left out on purpose: exceptions alone, with no proxy or script to be exempt from,
// still mean that everything is direct.
bool namesNothing(const ProxySettings& s) {
    return s.httpProxy.empty() && s.httpsProxy.empty() && s.allProxy.empty() && s.autoConfigurationURL.empty();
}
} // namespace

ProxySettings systemProxySettings() {
    {
        std::lock_guard lock(settingsMutex());
        // Returned as a copy made under the lock, so a later setSystemProxySettings cannot change
        // what the caller holds.
        if (injectedSettings()) return *injectedSettings();
    }
    return environmentSettings();
}

bool systemProxiesAreDirect() {
    if (settingsInjected().load()) {
        std::lock_guard lock(settingsMutex());
        // Asked again under the lock, because the injected settings may have been removed since
        // the flag was read.
        if (injectedSettings()) return namesNothing(*injectedSettings());
    }
    // Can be worked out once, as the environment snapshot does not change after its first reading.
    static const bool environmentNamesNothing = namesNothing(environmentSettings());
    return environmentNamesNothing;
}

const ProxyList& directProxyList() {
    // Allocated and not freed, so the reference stays valid even for code running while static
    // objects are destroyed at exit.
    static const ProxyList* direct = new ProxyList{directProxyEntry()};
    return *direct;
}

void setSystemProxySettings(std::optional<ProxySettings> settings) {
    std::lock_guard lock(settingsMutex());
    injectedSettings() = std::move(settings);
    // Stored while the lock is still held, so two concurrent calls cannot leave the flag
    // disagreeing with the settings.
    settingsInjected().store(injectedSettings().has_value());
}

bool hostMatchesNoProxy(const std::string& rawHost, const std::string& noProxy) {
    const std::string list = foundation::trimWhitespaceAndNewlines(noProxy);
    if (list.empty()) return false;
    // The star is a wildcard only as the entire value. Inside a list it is compared like any other
    // name.
    if (list == "*") return true;
    std::string host = foundation::lowercaseString(rawHost);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    host = withoutTrailingDot(host);
    if (host.empty()) return false;
    const auto address = parseAddress(host);

    std::string token;
    auto matches = [&](std::string t) {
        t = foundation::lowercaseString(t);
        if (t.empty()) return false;
        // A host written as an address is compared with addresses and ranges only, so name
        // suffixes do not apply to it.
        if (address) return addressInRange(*address, t);
        if (t.front() == '.') t.erase(0, 1);
        t = withoutTrailingDot(t);
        if (t.empty()) return false;
        if (host == t) return true;
        return host.size() > t.size() && host.compare(host.size() - t.size(), t.size(), t) == 0 &&
               host[host.size() - t.size() - 1] == '.';
    };
    // The added comma closes the last token, so it is tested inside the loop like the others.
    // Empty tokens, as between a comma and a blank, match nothing.
    for (char c : list + ",") {
        if (c == ',' || c == ' ' || c == '\t') {
            if (matches(token)) return true;
            token.clear();
        } else {
            token += c;
        }
    }
    return false;
}

ProxyList proxiesForURL(const foundation::URL& url, const ProxySettings& settings) {
    // Nothing set (the usual case): direct, whatever the URL.
    if (namesNothing(settings)) return {directProxyEntry()};
    const std::string scheme = foundation::asciiLowercase(url.scheme());
    const std::string host = url.host();
    // Exceptions come before the script, so a host listed in no_proxy goes direct without any
    // script being run.
    if (host.empty() || hostMatchesNoProxy(host, settings.noProxy)) return {directProxyEntry()};
    if (!settings.autoConfigurationURL.empty()) return {autoConfigurationProxyEntry(settings.autoConfigurationURL)};
    std::string value;
    if (scheme == "http") value = settings.httpProxy;
    else if (scheme == "https") value = settings.httpsProxy;
    // Other schemes get no value here and so go direct, even when all_proxy is set.
    if (value.empty() && (scheme == "http" || scheme == "https")) value = settings.allProxy;
    if (value.empty()) return {directProxyEntry()};
    if (auto entry = entryForValue(value, scheme)) return {*entry};
    // A value that could not be parsed falls back to a direct connection instead of failing the
    // request.
    return {directProxyEntry()};
}

} // namespace quillan::network
