#pragma once
// Proxy lists and the system proxy settings.
//
// A proxy list is what a URL's traffic should go through, best choice first. Each entry is a
// dictionary: kProxyTypeKey gives the kind (none = connect directly, an HTTP proxy for http or
// https traffic, a SOCKS proxy, or the address of an auto-configuration script that must be run
// to learn the real list), with the proxy's host and port, or the script's URL.
//
// The system settings come from the environment, as command-line tools read it:
//   http_proxy                 proxy for http URLs. Only the lower-case name: a CGI program
//                              gets the client's "Proxy:" request header as HTTP_PROXY, so
//                              honouring the upper-case name would let any client pick the
//                              proxy for the program's own outgoing requests.
//   https_proxy, HTTPS_PROXY   proxy for https URLs
//   all_proxy, ALL_PROXY       proxy for either when the scheme's own variable is unset
//   no_proxy, NO_PROXY         hosts reached directly: "*" for all, else a list separated by
//                              commas or blanks of domain names (matching the name and every
//                              name below it, a leading dot optional) and IP addresses or
//                              CIDR ranges (matched against hosts written as addresses only;
//                              names are never resolved for this)
//   auto_proxy                 http(s) URL of an auto-configuration script
// A proxy value is "[scheme://][user:password@]host[:port]": no scheme or "http" is an HTTP
// proxy, "socks", "socks4", "socks4a", "socks5" and "socks5h" a SOCKS proxy; the port defaults
// to 1080. Values naming anything else (a TLS connection to the proxy, say) are ignored rather
// than quietly sent in the clear. Credentials in a value are never used or logged: a proxy that
// wants them asks, and the request answers through its own credential handling.

#include "platform/foundation/URL.h"
#include "platform/foundation/Value.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::network {

inline constexpr const char* kProxyTypeKey = "ProxyType";
inline constexpr const char* kProxyHostNameKey = "ProxyHostName";
inline constexpr const char* kProxyPortNumberKey = "ProxyPortNumber";
inline constexpr const char* kProxyAutoConfigurationURLKey = "ProxyAutoConfigurationURL";

inline constexpr const char* kProxyTypeNone = "None";
inline constexpr const char* kProxyTypeHTTP = "HTTP";
inline constexpr const char* kProxyTypeHTTPS = "HTTPS";
inline constexpr const char* kProxyTypeSOCKS = "SOCKS";
inline constexpr const char* kProxyTypeAutoConfigurationURL = "AutoConfigurationURL";

using ProxyList = std::vector<foundation::Dictionary>;

// Entry builders and readers.
foundation::Dictionary directProxyEntry();
foundation::Dictionary proxyEntry(const std::string& type, const std::string& host, int port);
foundation::Dictionary autoConfigurationProxyEntry(const std::string& scriptURL);
std::string proxyEntryType(const foundation::Dictionary& entry);
// Whether the entry is of `type`, without copying its type out.
bool proxyEntryHasType(const foundation::Dictionary& entry, std::string_view type);
std::string proxyEntryHost(const foundation::Dictionary& entry);
int proxyEntryPort(const foundation::Dictionary& entry);

// The proxy settings of the system, in the raw form the environment gives them.
struct ProxySettings {
    std::string httpProxy, httpsProxy, allProxy, noProxy, autoConfigurationURL;

    using Lookup = std::function<std::optional<std::string>(const std::string& name)>;
    static ProxySettings fromEnvironment(const Lookup& lookup);
    static ProxySettings fromEnvironment(const std::map<std::string, std::string>& environment);
    // The process environment as it is now.
    static ProxySettings fromProcessEnvironment();
};

// The settings requests use: the process environment as it was when first asked, unless
// replaced (tests inject their own this way instead of changing the environment under running
// threads). nullopt restores the environment's.
ProxySettings systemProxySettings();
void setSystemProxySettings(std::optional<ProxySettings> settings);
// Whether the system's settings name no proxy and no script, so that every URL goes direct:
// asked for every request, it copies no settings.
bool systemProxiesAreDirect();
// The one-entry list that says "direct", made once.
const ProxyList& directProxyList();

// The proxy list for `url` under `settings`: always one entry (direct, a proxy, or the
// auto-configuration script to run).
ProxyList proxiesForURL(const foundation::URL& url, const ProxySettings& settings);

// Whether `host` is reached directly under the no_proxy value `noProxy`.
bool hostMatchesNoProxy(const std::string& host, const std::string& noProxy);

} // namespace quillan::network
