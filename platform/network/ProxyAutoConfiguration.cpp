/*
 * Fetches proxy auto-configuration scripts and runs them to learn which proxies a URL should use.
 * Each evaluation gets its own Duktape heap: the natives and JavaScript helpers are installed
 * first, then the clock starts, the script is run, FindProxyForURL is called, and its answer is
 * parsed into a proxy list once the heap is gone. Natives find the options and the lookup cache of
 * their evaluation through the heap's owner pointer. Time limits and stop requests are checked
 * inside the slow natives as well, since these run outside the engine's own steps. Default options
 * are shared by all callers under a mutex.
 */
#include "platform/network/ProxyAutoConfiguration.h"

#include "platform/foundation/Date.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/Text.h"
#include "platform/network/MIMEType.h"
#include "platform/script/ScriptHeap.h"

#include <algorithm>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <duktape.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace quillan::network {

namespace {

// The customary helper functions, written over three natives: dnsResolve, myIpAddress and
// __pacNow (the program clock in milliseconds since 1970). shExpMatch is native too, so a
// pattern cannot make a regular expression backtrack for ever; it runs in time linear in its
// text and stops at the evaluation's deadline.
constexpr const char* kHelpers = R"JS(
function alert() {}
function dnsDomainIs(host, domain) {
  host = String(host); domain = String(domain);
  return host.length >= domain.length && host.substring(host.length - domain.length) == domain;
}
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }
function isPlainHostName(host) { return String(host).indexOf('.') == -1; }
function localHostOrDomainIs(host, hostdom) {
  host = String(host); hostdom = String(hostdom);
  return host == hostdom || hostdom.lastIndexOf(host + '.', 0) == 0;
}
function isResolvable(host) { return dnsResolve(host) !== null; }
function __pacAddress(text) {
  var m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(text));
  if (!m) return null;
  var n = 0;
  for (var i = 1; i <= 4; i++) {
    var b = parseInt(m[i], 10);
    if (b > 255) return null;
    n = n * 256 + b;
  }
  return n;
}
function isInNet(ipaddr, pattern, maskstr) {
  var host = __pacAddress(ipaddr);
  if (host === null) {
    var resolved = dnsResolve(ipaddr);
    if (resolved === null) return false;
    host = __pacAddress(resolved);
    if (host === null) return false;
  }
  var pat = __pacAddress(pattern), mask = __pacAddress(maskstr);
  if (pat === null || mask === null) return false;
  return ((host & mask) >>> 0) == ((pat & mask) >>> 0);
}
var __pacDays = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __pacMonths = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
function __pacArgs(args) {
  var list = Array.prototype.slice.call(args);
  var gmt = list.length > 0 && String(list[list.length - 1]).toUpperCase() === 'GMT';
  if (gmt) list.pop();
  var now = new Date(__pacNow());
  return {
    list: list,
    day: gmt ? now.getUTCDay() : now.getDay(),
    date: gmt ? now.getUTCDate() : now.getDate(),
    month: gmt ? now.getUTCMonth() : now.getMonth(),
    year: gmt ? now.getUTCFullYear() : now.getFullYear(),
    seconds: gmt ? now.getUTCHours() * 3600 + now.getUTCMinutes() * 60 + now.getUTCSeconds()
                 : now.getHours() * 3600 + now.getMinutes() * 60 + now.getSeconds()
  };
}
function __pacInRange(lo, value, hi) {
  return lo <= hi ? (lo <= value && value <= hi) : (value >= lo || value <= hi);
}
function weekdayRange() {
  var a = __pacArgs(arguments), n = a.list.length;
  if (n < 1 || n > 2) return false;
  var d1 = __pacDays.indexOf(String(a.list[0]).toUpperCase());
  var d2 = n == 2 ? __pacDays.indexOf(String(a.list[1]).toUpperCase()) : d1;
  if (d1 < 0 || d2 < 0) return false;
  return __pacInRange(d1, a.day, d2);
}
function dateRange() {
  var a = __pacArgs(arguments), n = a.list.length;
  function field(v) {
    if (typeof v === 'number' || /^\d+$/.test(String(v))) {
      var x = parseInt(v, 10);
      return x < 32 ? { kind: 'd', value: x } : { kind: 'y', value: x };
    }
    var m = __pacMonths.indexOf(String(v).toUpperCase());
    return m < 0 ? null : { kind: 'm', value: m };
  }
  function key(values) {
    var parts = {};
    for (var i = 0; i < values.length; i++) {
      var f = field(values[i]);
      if (!f || parts.hasOwnProperty(f.kind)) return null;
      parts[f.kind] = f.value;
    }
    var kinds = ('y' in parts ? 'y' : '') + ('m' in parts ? 'm' : '') + ('d' in parts ? 'd' : '');
    if (kinds == 'yd') return null;
    return { kinds: kinds, value: (parts.y || 0) * 10000 + (parts.m || 0) * 100 + (parts.d || 0) };
  }
  if (n == 1) {
    var f = field(a.list[0]);
    if (!f) return false;
    return (f.kind == 'd' ? a.date : f.kind == 'm' ? a.month : a.year) == f.value;
  }
  if (n < 2 || n > 6 || n % 2) return false;
  var lo = key(a.list.slice(0, n / 2)), hi = key(a.list.slice(n / 2));
  if (!lo || !hi || lo.kinds != hi.kinds) return false;
  var k = lo.kinds;
  var now = (k.indexOf('y') >= 0 ? a.year : 0) * 10000 + (k.indexOf('m') >= 0 ? a.month : 0) * 100 +
            (k.indexOf('d') >= 0 ? a.date : 0);
  if (k.indexOf('y') >= 0 && lo.value > hi.value) return false;
  return __pacInRange(lo.value, now, hi.value);
}
function timeRange() {
  var a = __pacArgs(arguments), n = a.list.length, v = [];
  for (var i = 0; i < n; i++) {
    var x = parseInt(a.list[i], 10);
    if (isNaN(x)) return false;
    v.push(x);
  }
  var hour = Math.floor(a.seconds / 3600);
  if (n == 1) return hour == v[0];
  if (n == 2) return v[0] <= v[1] ? (v[0] <= hour && hour < v[1]) : (hour >= v[0] || hour < v[1]);
  if (n == 4) return __pacInRange(v[0] * 3600 + v[1] * 60, a.seconds, v[2] * 3600 + v[3] * 60 + 59);
  if (n == 6) return __pacInRange(v[0] * 3600 + v[1] * 60 + v[2], a.seconds, v[3] * 3600 + v[4] * 60 + v[5]);
  return false;
}
)JS";

std::mutex& optionsMutex() {
    static std::mutex m;
    return m;
}
// Guarded by optionsMutex. Callers get copies, so changing the defaults does not affect an
// evaluation already under way.
PACOptions& storedOptions() {
    static PACOptions o;
    return o;
}

// What one evaluation's natives need besides the heap; the heap's owner.
struct Sandbox {
    // Borrowed from the caller of proxiesForURLFromPACScript, and must stay alive for the whole
    // evaluation.
    const PACOptions* options = nullptr;
    // Answers by host name, failures included, so a script asking for the same name in a loop
    // costs one lookup. The size of the map is also the count held against maxNameLookups.
    std::map<std::string, std::optional<std::string>> lookups;
};

script::ScriptHeap* heapOf(duk_context* ctx) { return script::ScriptHeap::of(ctx); }
// The cast holds because proxiesForURLFromPACScript creates the heap with the address of its
// Sandbox as owner; a native run on a heap with another owner would read the wrong type.
Sandbox* sandboxOf(duk_context* ctx) { return static_cast<Sandbox*>(heapOf(ctx)->owner()); }

std::optional<std::string> systemResolve(const std::string& host) {
    addrinfo hints{};
    // IPv4 only, which is what makes the cast to sockaddr_in below valid and what the script's
    // isInNet helper can work with.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    // Converted before freeaddrinfo, since sin points into the list being freed.
    const bool ok = inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr;
    freeaddrinfo(result);
    if (!ok) return std::nullopt;
    return std::string(text);
}

// The first IPv4 address of an interface that is up and not loopback, in the order getifaddrs
// lists them. Without one, or when the list cannot be read, the answer is 127.0.0.1.
std::string systemAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "127.0.0.1";
    std::string found = "127.0.0.1";
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface may be listed without an address, so the null check has to come before the
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text)) {
            found = text;
            break;
        }
    }
    freeifaddrs(list);
    return found;
}

// The natives.

// One name lookup, run in the background so that waiting for it can end at the evaluation's
// deadline (a resolver has no time-out of its own). A lookup still running then is abandoned:
// it finishes on its own and its answer goes nowhere.
std::optional<std::string> resolveBefore(const std::string& host, const PACOptions& options,
                                         const script::ScriptHeap& heap) {
    struct Call {
        std::mutex mutex;
        std::condition_variable done;
        // The outer optional says whether the lookup has finished, the inner one whether it found
        // an address. A finished lookup that failed is therefore distinct from one still running.
        std::optional<std::optional<std::string>> answer;
    };
    // Shared ownership lets an abandoned lookup write its answer after this function has returned.
    // For the same reason the task captures the host and the resolver by value and not by
    // reference.
    auto call = std::make_shared<Call>();
    foundation::performInBackground([call, host, resolve = options.resolve] {
        // The resolver runs without the lock, which is taken just to publish the answer. Otherwise
        // the waiting thread could not get back from wait_until to notice its deadline.
        auto answer = resolve ? resolve(host) : systemResolve(host);
        std::lock_guard lock(call->mutex);
        call->answer = std::move(answer);
        call->done.notify_all();
    });
    std::unique_lock lock(call->mutex);
    // Waiting in slices: the evaluation may be stopped before its deadline.
    while (!call->answer) {
        // Checked on every pass, so a deadline or a stop request is noticed within about 50 ms.
        // The loop also covers spurious wake-ups, as it goes by the answer and not by why the wait
        // ended.
        if (heap.outOfTime()) return std::nullopt;
        call->done.wait_until(lock,
                              std::min(heap.deadline(), std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    }
    return *call->answer;
}

// Answers the address as a string, or null when there is none. The C++ objects live in an inner
// block because the pushes after it can raise a Duktape error, which may unwind by longjmp and
// skip destructors. Only the plain char buffer crosses that boundary.
duk_ret_t nativeDnsResolve(duk_context* ctx) {
    char address[64] = {};
    bool found = false;
    {
        Sandbox* box = sandboxOf(ctx);
        // Any argument is accepted: this conversion turns even a failing toString into text
        // instead of raising an error, and the std::string is built after it is done.
        std::string host = duk_safe_to_string(ctx, 0);
        auto cached = box->lookups.find(host);
        if (cached == box->lookups.end()) {
            std::optional<std::string> answer;
            // Lookups share the script's time: one that outlasts it leaves the script out of
            // time, and the engine stops it at its next step.
            if (static_cast<int>(box->lookups.size()) < box->options->maxNameLookups && !host.empty() &&
                !heapOf(ctx)->outOfTime())
                answer = resolveBefore(host, *box->options, *heapOf(ctx));
            cached = box->lookups.emplace(host, answer).first;
        }
        // The buffer starts zeroed and the size is strictly smaller, so the copied text keeps a
        // terminating zero. A longer answer counts as not found.
        if (cached->second && cached->second->size() < sizeof address) {
            std::memcpy(address, cached->second->data(), cached->second->size());
            found = true;
        }
    }
    if (found) duk_push_string(ctx, address);
    else duk_push_null(ctx);
    return 1;
}

duk_ret_t nativeMyIpAddress(duk_context* ctx) {
    char address[64] = "127.0.0.1";
    {
        Sandbox* box = sandboxOf(ctx);
        std::string mine = box->options->myIpAddress ? box->options->myIpAddress() : systemAddress();
        // The extra byte copies the terminating zero over the longer default text, whose tail
        // would otherwise remain.
        if (!mine.empty() && mine.size() < sizeof address) std::memcpy(address, mine.c_str(), mine.size() + 1);
    }
    duk_push_string(ctx, address);
    return 1;
}

duk_ret_t nativeNow(duk_context* ctx) {
    duk_push_number(ctx, foundation::Date::now().unix() * 1000.0);
    return 1;
}

// Running out of time is kept apart from NoMatch, so that a script cannot be steered to the wrong
// branch by a comparison that was cut short.
enum class Glob { Match, NoMatch, OutOfTime };

// "*" any run of characters, "?" any one byte; everything else literally. The pattern is cut at
// its stars into pieces, the first and last anchored at the ends, and every piece between is
// found at its leftmost place after the one before (leftmost is always right for stars), so the
// text is scanned once: a plain piece with Knuth-Morris-Pratt, a piece holding "?" with a
// bit-parallel automaton (one machine word per 64 bytes of piece). Only a piece holding "?" and
// longer than kMaxAutomatonPiece is compared place by place. The clock is checked as it goes.
class GlobMatcher {
public:
    // Bounds the automaton's tables: 4096 bytes of piece need 64 words for each of the 256 byte
    // values, 128 KiB in all.
    static constexpr std::size_t kMaxAutomatonPiece = 4096;

    explicit GlobMatcher(const script::ScriptHeap& heap) : heap_(heap) {}

    // Matches the whole text, not a part of it. "a*b?c*d" becomes the pieces "a", "b?c" and "d":
    // the text must start with "a", end with "d" and hold "b?c" in between.
    Glob match(std::string_view text, std::string_view pattern) {
        std::vector<std::string_view> pieces;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= pattern.size(); ++i) {
            // The end of the pattern closes the last piece, so n stars give n + 1 pieces, some
            // perhaps empty. "*.example.com" gives "" and ".example.com".
            if (i == pattern.size() || pattern[i] == '*') {
                pieces.push_back(pattern.substr(start, i - start));
                start = i + 1;
            }
        }
        // With no star the lengths must agree. The length test must also come first, because fits
        // reads as many bytes of text as the piece has.
        if (pieces.size() == 1) return text.size() == pattern.size() && fits(text, pattern) ? Glob::Match : Glob::NoMatch;
        const std::string_view first = pieces.front(), last = pieces.back();
        // The two anchored pieces may not overlap: "ab*ba" does not match "aba", as 2 + 2 is more
        // than 3. This also keeps the substr lengths below from wrapping around.
        if (first.size() + last.size() > text.size()) return Glob::NoMatch;
        if (!fits(text.substr(0, first.size()), first) || !fits(text.substr(text.size() - last.size()), last))
            return Glob::NoMatch;
        std::string_view middle = text.substr(first.size(), text.size() - first.size() - last.size());
        for (std::size_t p = 1; p + 1 < pieces.size(); ++p) {
            // Empty pieces come from neighbouring stars and match anywhere. Skipping them also
            // gives the search functions a piece of at least one byte, which they rely on.
            if (pieces[p].empty()) continue;
            auto end = find(middle, pieces[p]);
            // Has to be asked before looking at the result, because find answers nullopt both for
            // "not there" and for "out of time".
            if (outOfTime_) return Glob::OutOfTime;
            if (!end) return Glob::NoMatch;
            // The next piece is searched for after the end of this one, so the same bytes are not
            // used twice.
            middle.remove_prefix(*end);
        }
        return Glob::Match;
    }

private:
    // Compares the piece with the start of the text. The text must be at least as long as the
    // piece; each caller makes sure of that.
    static bool fits(std::string_view text, std::string_view piece) {
        for (std::size_t i = 0; i < piece.size(); ++i)
            if (piece[i] != '?' && piece[i] != text[i]) return false;
        return true;
    }

    // Reads the clock once in 4096 steps, as asking at every byte would cost more than the
    // matching. The count runs on across pieces, so many short searches are timed too, and once
    // set the result stays set.
    bool late() {
        if (++steps_ % 4096 == 0 && heap_.outOfTime()) outOfTime_ = true;
        return outOfTime_;
    }

    // Where the leftmost occurrence of `piece` in `text` ends.
    std::optional<std::size_t> find(std::string_view text, std::string_view piece) {
        if (piece.find('?') == std::string_view::npos) return findLiteral(text, piece);
        if (piece.size() <= kMaxAutomatonPiece) return findWithAutomaton(text, piece);
        for (std::size_t at = 0; at + piece.size() <= text.size(); ++at) {
            if (fits(text.substr(at), piece)) return at + piece.size();
            if (late()) return std::nullopt;
        }
        return std::nullopt;
    }

    std::optional<std::size_t> findLiteral(std::string_view text, std::string_view piece) {
        // Entry i is the length of the longest proper prefix of the piece that also ends at byte
        // i: "abab" gives 0, 0, 1, 2.
        failure_.assign(piece.size(), 0);
        for (std::size_t i = 1, k = 0; i < piece.size(); ++i) {
            while (k > 0 && piece[i] != piece[k]) k = failure_[k - 1];
            if (piece[i] == piece[k]) ++k;
            failure_[i] = k;
            if (late()) return std::nullopt;
        }
        // k is how many bytes of the piece match so far. On a mismatch it falls back through the
        // table and the text position stays put. Searching "abaabab" for "abab", k reaches 3,
        // falls to 1 at the fourth byte, then climbs to 4 at the last one, and the answer is 7.
        for (std::size_t t = 0, k = 0; t < text.size(); ++t) {
            while (k > 0 && text[t] != piece[k]) k = failure_[k - 1];
            if (text[t] == piece[k]) ++k;
            if (k == piece.size()) return t + 1;
            if (late()) return std::nullopt;
        }
        return std::nullopt;
    }

    // Shift-And: bit i of the state is set when the last i+1 bytes read match the piece's first
    // i+1.
    std::optional<std::size_t> findWithAutomaton(std::string_view text, std::string_view piece) {
        // Rounded up: 64 bytes of piece fit one word, 65 need two.
        const std::size_t words = (piece.size() + 63) / 64;
        // One row of words per byte value; bit i of a row says that this byte is allowed at place
        // i of the piece.
        masks_.assign(256 * words, 0);
        for (std::size_t i = 0; i < piece.size(); ++i) {
            const std::uint64_t bit = std::uint64_t{1} << (i % 64);
            if (piece[i] == '?') {
                // A '?' allows every byte, so its bit is set in all 256 rows.
                for (std::size_t c = 0; c < 256; ++c) masks_[c * words + i / 64] |= bit;
            } else {
                // The cast matters: where char is signed, a byte above 127 would give a negative
                // index.
                masks_[static_cast<unsigned char>(piece[i]) * words + i / 64] |= bit;
            }
        }
        state_.assign(words, 0);
        // A match is complete when the bit of the piece's last byte is set, so only this one bit
        // has to be tested per byte of text.
        const std::size_t lastWord = (piece.size() - 1) / 64;
        const std::uint64_t lastBit = std::uint64_t{1} << ((piece.size() - 1) % 64);
        for (std::size_t t = 0; t < text.size(); ++t) {
            const std::uint64_t* mask = &masks_[static_cast<unsigned char>(text[t]) * words];
            std::uint64_t carry = 1; // a match may start at every byte
            for (std::size_t w = 0; w < words; ++w) {
                // The top bit is saved before the shift drops it and enters the next word as its
                // lowest bit, which makes the words act as one long register.
                const std::uint64_t next = state_[w] >> 63;
                // For the piece "a?c" on the text "xabc" the state goes 0, 1, 2, 4. Bit 2 belongs
                // to the last byte, so the match ends at offset 4.
                state_[w] = ((state_[w] << 1) | carry) & mask[w];
                carry = next;
            }
            if (state_[lastWord] & lastBit) return t + 1;
            if (late()) return std::nullopt;
        }
        return std::nullopt;
    }

    // Asked for the time only. The matcher keeps a reference, so it must not outlive the heap.
    const script::ScriptHeap& heap_;
    std::uint64_t steps_ = 0;
    bool outOfTime_ = false;
    // Working tables kept as members, so that later pieces of the same pattern can reuse their
    // storage.
    std::vector<std::size_t> failure_;
    std::vector<std::uint64_t> masks_, state_;
};

Glob globMatch(std::string_view text, std::string_view pattern, const script::ScriptHeap& heap) {
    return GlobMatcher(heap).match(text, pattern);
}

duk_ret_t nativeShExpMatch(duk_context* ctx) {
    duk_size_t textLength = 0, patternLength = 0;
    // The converted strings stay on the Duktape stack at indexes 0 and 1, which keeps both
    // pointers valid during the match. Lengths are passed on, so a zero byte does not end the
    // text.
    const char* text = duk_safe_to_lstring(ctx, 0, &textLength);
    const char* pattern = duk_safe_to_lstring(ctx, 1, &patternLength);
    const Glob result = globMatch(std::string_view(text, textLength), std::string_view(pattern, patternLength),
                                  *heapOf(ctx));
    // Raised after globMatch has returned, when the matcher's vectors are already destroyed. A
    // script may catch this error, which is why the evaluation checks the clock again at its end.
    if (result == Glob::OutOfTime) return duk_error(ctx, DUK_ERR_RANGE_ERROR, "execution timeout in shExpMatch");
    duk_push_boolean(ctx, result == Glob::Match);
    return 1;
}

// A colon in a host can only come from an IPv6 address, which needs brackets before a port can
// follow: "fe80::1" becomes "[fe80::1]".
std::string bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// What the script is shown of the address: never credentials, and for https only the origin.
std::string addressForScript(const foundation::URL& url) {
    const std::string scheme = foundation::lowercaseString(url.scheme());
    std::string origin = scheme + "://" + bracketed(url.host());
    if (url.port()) origin += ":" + std::to_string(*url.port());
    if (scheme == "https") return origin + "/";
    return origin + url.requestTarget();
}

// Splits "host[:port]" / "[v6]:port".
std::optional<std::pair<std::string, int>> hostAndPort(const std::string& text, int defaultPort) {
    std::string host, portText;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        std::string after = text.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
        }
    } else {
        auto colon = text.find(':');
        // More than one colon without brackets is a bare IPv6 address, where the port could not be
        // told from the last group, so the item is refused.
        if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) return std::nullopt;
        host = text.substr(0, colon);
        if (colon != std::string::npos) portText = text.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    int port = defaultPort;
    if (!portText.empty()) {
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        port = std::atoi(portText.c_str());
    }
    // Catches what five digits still allow: 0, and 65536 to 99999.
    if (port < 1 || port > 65535) return std::nullopt;
    return std::make_pair(host, port);
}

} // namespace

namespace {
// Whether a script engine call failed, with its message.
bool failed(duk_context* ctx, duk_int_t rc, const char* what, std::string* error) {
    // On failure Duktape leaves the error value on top of the stack, where the message is read
    // from. It is not popped, since the callers return at once and the heap goes with them.
    if (rc == DUK_EXEC_SUCCESS) return false;
    if (error) *error = std::string(what) + ": " + duk_safe_to_string(ctx, -1);
    return true;
}
} // namespace

PACOptions defaultPACOptions() {
    std::lock_guard lock(optionsMutex());
    return storedOptions();
}

void setDefaultPACOptions(PACOptions options) {
    std::lock_guard lock(optionsMutex());
    storedOptions() = std::move(options);
}

std::optional<ProxyList> proxiesForURLFromPACScript(const std::string& script, const foundation::URL& url,
                                                    std::string* error) {
    // Works on a copy of the defaults that lives until the call returns, as long as the evaluation
    // needs it.
    return proxiesForURLFromPACScript(script, url, defaultPACOptions(), error);
}

std::optional<ProxyList> proxiesForURLFromPACScript(const std::string& script, const foundation::URL& url,
                                                    const PACOptions& options, std::string* error) {
    // Declared outside the block that holds the heap, so it outlives the heap that points to it.
    Sandbox box;
    box.options = &options;
    std::string result;
    {
        // The heap and the helpers are ours and take what they take: the time limit is the
        // script's, and starts when the script does.
        script::ScriptHeap heap(options.memoryLimitBytes, &box); // its frees touch nothing of `box`
        if (options.stop) heap.watchStopFlag(options.stop);
        duk_context* ctx = heap.context();
        if (!ctx) {
            if (error) *error = "cannot create a script heap";
            return std::nullopt;
        }
        // Duktape fills missing arguments with undefined up to the count given here, so a native
        // may read its indexes even when the script passes too few.
        const struct {
            const char* name;
            duk_c_function fn;
            duk_idx_t nargs;
        } natives[] = {{"dnsResolve", nativeDnsResolve, 1},
                       {"myIpAddress", nativeMyIpAddress, 0},
                       {"shExpMatch", nativeShExpMatch, 2},
                       {"__pacNow", nativeNow, 0}};
        for (const auto& n : natives) {
            duk_push_c_function(ctx, n.fn, n.nargs);
            duk_put_global_string(ctx, n.name);
        }
        // Run before the script, so a function the script defines under a helper's name replaces
        // the helper.
        if (failed(ctx, duk_peval_string(ctx, kHelpers), "helpers", error)) return std::nullopt;
        duk_pop(ctx);
        heap.startClock(options.timeLimitSeconds);
        // Runs the script's top level, which defines its functions. This already counts against
        // the time limit, so an endless loop outside any function is caught too.
        if (failed(ctx, duk_peval_lstring(ctx, script.data(), script.size()), "script", error)) return std::nullopt;
        duk_pop(ctx);
        duk_get_global_string(ctx, "FindProxyForURL");
        // Also covers a script that never defined the name, as the lookup then leaves undefined on
        // the stack.
        if (!duk_is_function(ctx, -1)) {
            if (error) *error = "the script defines no FindProxyForURL function";
            return std::nullopt;
        }
        const std::string address = addressForScript(url);
        const std::string host = url.host();
        duk_push_lstring(ctx, address.data(), address.size());
        duk_push_lstring(ctx, host.data(), host.size());
        // The protected call turns an error thrown by the script into a return code, and leaves
        // either the answer or the error on top of the stack.
        if (failed(ctx, duk_pcall(ctx, 2), "FindProxyForURL", error)) return std::nullopt;
        // A script that caught the engine's time-out (or a native's) and answered anyway is
        // still out of time; so is one whose evaluation was stopped.
        if (heap.outOfTime()) {
            if (error) *error = heap.stopped() ? "FindProxyForURL: stopped" : "FindProxyForURL: execution timeout";
            return std::nullopt;
        }
        heap.stopClock();
        // Tested instead of converted: null or undefined would otherwise become the text "null" or
        // "undefined" and be parsed as an answer.
        if (!duk_is_string(ctx, -1)) {
            if (error) *error = "FindProxyForURL answered something other than a string";
            return std::nullopt;
        }
        duk_size_t length = 0;
        const char* text = duk_get_lstring(ctx, -1, &length);
        // Checked before copying, so an oversized answer is not duplicated outside the heap's
        // memory limit.
        if (length > kMaximumPACAnswerLength) {
            if (error)
                *error = "FindProxyForURL answered " + std::to_string(length) + " bytes, more than the " +
                         std::to_string(kMaximumPACAnswerLength) + " an answer may be";
            return std::nullopt;
        }
        // The text belongs to the heap, which is destroyed at the end of this block, so it has to
        // be copied here.
        result.assign(text, length);
    }
    ProxyList proxies = parsePACResult(result, foundation::lowercaseString(url.scheme()));
    // Happens for an empty answer, and for one in which no item could be used. The caller gets
    // nullopt and not an empty list, so a list returned has at least one entry.
    if (proxies.empty()) {
        if (error) *error = "FindProxyForURL named no usable proxy: \"" + result.substr(0, 200) + "\"";
        return std::nullopt;
    }
    return proxies;
}

// Reads an answer such as "PROXY p:3128; DIRECT" into entries, keeping the script's order of
// preference. Items that cannot be understood are left out, so one bad item does not spoil the
// rest.
ProxyList parsePACResult(std::string_view result, const std::string& urlScheme) {
    ProxyList list;
    if (result.size() > kMaximumPACAnswerLength) return list;
    for (std::size_t start = 0; start <= result.size();) {
        // Without another semicolon find answers npos and min picks the end. start then becomes
        // size + 1, which ends the loop after the last item.
        const std::size_t end = std::min(result.find(';', start), result.size());
        const std::string item = foundation::trimWhitespaceAndNewlines(result.substr(start, end - start));
        start = end + 1;
        if (item.empty()) continue;
        const auto space = item.find_first_of(" \t");
        const std::string keyword = foundation::uppercaseString(item.substr(0, space));
        const std::string rest =
            space == std::string::npos ? std::string() : foundation::trimWhitespaceAndNewlines(item.substr(space));
        if (keyword == "DIRECT") {
            // DIRECT takes no argument; "DIRECT x" is dropped, not read as a direct connection.
            if (rest.empty()) list.push_back(directProxyEntry());
            continue;
        }
        std::string type;
        int defaultPort = 0;
        if (keyword == "PROXY" || keyword == "HTTP") {
            // As for environment values, the type follows the scheme of the URL being loaded.
            type = urlScheme == "https" ? kProxyTypeHTTPS : kProxyTypeHTTP;
            defaultPort = 80;
        } else if (keyword == "SOCKS" || keyword == "SOCKS4" || keyword == "SOCKS5") {
            type = kProxyTypeSOCKS;
            defaultPort = 1080;
        } else {
            // An unknown keyword is passed over and not guessed at, leaving any later item as the
            // fallback.
            continue;
        }
        if (auto hp = hostAndPort(rest, defaultPort)) list.push_back(proxyEntry(type, hp->first, hp->second));
    }
    return list;
}

namespace {
// What the curl callbacks share with downloadPACScript. It lives on that function's stack, which
// is enough because curl_easy_perform does not return until the transfer is over.
struct Download {
    std::string body;
    bool tooLarge = false;
    std::shared_ptr<const std::atomic<bool>> stop;
};

// Non-zero ends the transfer: nobody wants the script any more.
int stopWhenAsked(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* d = static_cast<Download*>(userdata);
    // Without a flag the transfer is never ended from here.
    return d->stop && d->stop->load() ? 1 : 0;
}
constexpr std::size_t kMaxScriptBytes = 1u << 20;

size_t collect(char* data, size_t size, size_t count, void* userdata) {
    auto* d = static_cast<Download*>(userdata);
    const size_t n = size * count;
    // Tested before appending, so the body does not grow beyond the limit.
    if (d->body.size() + n > kMaxScriptBytes) {
        d->tooLarge = true;
        // A count other than the one curl handed over makes the transfer fail with a write error;
        // tooLarge keeps the real reason for the log.
        return 0;
    }
    d->body.append(data, n);
    return n;
}

} // namespace

// Blocks until the script is fetched, the time is up or the stop flag is set, and answers nullopt
// on any failure. It belongs on a thread that may wait.
std::optional<std::string> downloadPACScript(const foundation::URL& url, double timeoutSeconds,
                                             std::shared_ptr<const std::atomic<bool>> stop) {
    const std::string scheme = foundation::lowercaseString(url.scheme());
    if (scheme != "http" && scheme != "https") {
        QLOG(nullptr, "Not fetching a proxy script from a %s URL", scheme.c_str());
        return std::nullopt;
    }
    CURL* easy = curl_easy_init();
    if (!easy) return std::nullopt;
    Download d;
    d.stop = std::move(stop);
    // curl wants milliseconds: 2.5 seconds becomes 2500. Zero or a negative time means the default
    // of 10 seconds.
    const long timeoutMs = timeoutSeconds > 0 ? static_cast<long>(timeoutSeconds * 1000) : 10000;
    // curl copies string options, so the temporary string may go away right after the call.
    curl_easy_setopt(easy, CURLOPT_URL, url.absoluteString().c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed, so the scheme check above would not cover their targets; this keeps
    // them to http and https as well.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(easy, CURLOPT_PROXY, ""); // the script is how proxies are found: fetch it directly
    // Keeps curl from using signals for its time-outs, which would not go well with other threads
    // running.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &d);
    if (d.stop) {
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, stopWhenAsked);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &d);
        // curl calls the progress function only when progress reporting is switched on, which it
        // is not by default.
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    }
    const CURLcode rc = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    const char* contentType = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &contentType);
    // Copied before the cleanup, because the string curl returns belongs to the handle.
    const std::string type = contentType ? contentType : "";
    curl_easy_cleanup(easy);
    // curl reports success for an error page too, so the status must be checked as well, or the
    // body of a 404 would be run as a script.
    if (rc != CURLE_OK || status < 200 || status > 299) {
        // Logs the host alone, as the full URL could carry credentials or a query.
        QLOG(nullptr, "Could not fetch the proxy script from %s (%s, status %ld)", url.host().c_str(),
             d.tooLarge ? "larger than 1 MiB" : curl_easy_strerror(rc), status);
        return std::nullopt;
    }
    return scriptTextFromBytes(d.body, type);
}

} // namespace quillan::network

