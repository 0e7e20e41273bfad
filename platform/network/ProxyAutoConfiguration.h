#pragma once
// Proxy auto-configuration scripts: fetching one and running its FindProxyForURL(url, host).
//
// A script is code from the network, so it runs boxed in: a fresh JavaScript heap per
// evaluation with a memory cap and a time limit (a script that never returns is stopped with an
// error; the limit is the script's own, from its first statement to FindProxyForURL's answer,
// and the helpers' set-up is not charged to it), and nothing but the language and the customary helpers (isPlainHostName,
// dnsDomainIs, localHostOrDomainIs, isResolvable, isInNet, dnsResolve, myIpAddress,
// dnsDomainLevels, shExpMatch, weekdayRange, dateRange, timeRange; alert does nothing). It can
// read no file, open no connection and keep nothing between evaluations. Name lookups are the
// only outside calls; they are cached per evaluation, limited in number, and share the time
// limit: a lookup still unanswered at the deadline is abandoned and the evaluation fails. The
// natives stop at the deadline too (shExpMatch runs in time linear in its text). An evaluation
// blocks its caller for up to the time limit: callers that serve other work on the same thread
// run it in the background. For https addresses the script sees only
// "https://host[:port]/" (paths and queries of secure pages are none of its business), and
// credentials in an address are never shown to it.

#include "platform/foundation/URL.h"
#include "platform/network/Proxy.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillan::network {

struct PACOptions {
    double timeLimitSeconds = 2.0;
    std::size_t memoryLimitBytes = 32u << 20;
    int maxNameLookups = 32;
    // Host name to dotted IPv4 address; empty means the system resolver.
    std::function<std::optional<std::string>(const std::string& host)> resolve;
    // The machine's own address; empty means the first IPv4 address of an interface that is up
    // and not loopback, else "127.0.0.1".
    std::function<std::string()> myIpAddress;
    // Set (from any thread) when whoever asked no longer wants the answer: the evaluation stops
    // at the engine's next check and fails, as does a download of the script.
    std::shared_ptr<const std::atomic<bool>> stop;
};

// The options evaluations use unless given others (tests swap resolvers and limits here).
PACOptions defaultPACOptions();
void setDefaultPACOptions(PACOptions options);

// Runs `script` and asks it for `url`'s proxies. nullopt (with the reason in `error`) when the
// script does not compile, throws, runs out of time or memory, defines no FindProxyForURL, or
// answers something that is not a string naming at least one usable way.
std::optional<ProxyList> proxiesForURLFromPACScript(const std::string& script, const foundation::URL& url,
                                                    const PACOptions& options, std::string* error = nullptr);
std::optional<ProxyList> proxiesForURLFromPACScript(const std::string& script, const foundation::URL& url,
                                                    std::string* error = nullptr);

// The proxy list a FindProxyForURL answer names, in its order: "DIRECT", "PROXY host[:port]"
// (port 80 when absent), "SOCKS host[:port]", "SOCKS4/SOCKS5 host[:port]" (port 1080 when absent),
// separated by ";". Keywords are case-insensitive; entries that cannot be used (unknown kinds,
// "HTTPS" proxies reached over TLS, bad ports) are skipped. HTTP proxies are typed for `urlScheme`.
// An answer longer than kMaximumPACAnswerLength names nothing (an evaluation that gets one fails,
// saying so).
ProxyList parsePACResult(std::string_view result, const std::string& urlScheme);
// The longest answer taken. An answer is a short list: a few ways at most, some tens of bytes
// ("PROXY cache.example:3128; DIRECT"); a list of a hundred proxies fits ten times over. The
// script's heap would let an answer of 32 MiB through, a second or more of parsing.
inline constexpr std::size_t kMaximumPACAnswerLength = 16 * 1024;

// Fetches a script over http or https (directly, never through a proxy; at most 5 redirects,
// each to http or https; at most 1 MiB), decoding it by the charset the server names, a
// byte-order mark, or else as UTF-8 when valid and ISO Latin-1 otherwise. nullopt when the URL
// is not http(s), the fetch fails or the status is not 2xx, or when `stop` is set meanwhile.
std::optional<std::string> downloadPACScript(const foundation::URL& url, double timeoutSeconds,
                                             std::shared_ptr<const std::atomic<bool>> stop = nullptr);

} // namespace quillan::network
