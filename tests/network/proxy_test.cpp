#include "platform/foundation/Date.h"
#include "platform/network/Proxy.h"
#include "platform/network/ProxyAutoConfiguration.h"
#include "tests/support/HostileScripts.h"
#include "tests/support/ThreadClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using namespace quillan;
using namespace quillan::network;
using foundation::URL;

namespace {

std::string describe(const ProxyList& list) {
    std::string out;
    for (const auto& e : list) {
        if (!out.empty()) out += "; ";
        out += proxyEntryType(e);
        if (proxyEntryType(e) == kProxyTypeAutoConfigurationURL) {
            out += " " + *e.find(kProxyAutoConfigurationURLKey)->string();
        } else if (!proxyEntryHost(e).empty()) {
            out += " " + proxyEntryHost(e) + ":" + std::to_string(proxyEntryPort(e));
        }
    }
    return out;
}

PACOptions fixedWorld() {
    PACOptions o;
    o.resolve = [](const std::string& host) -> std::optional<std::string> {
        static const std::map<std::string, std::string> names{{"www.example.test", "10.1.2.3"},
                                                              {"localhost", "127.0.0.1"}};
        auto it = names.find(host);
        if (it == names.end()) return std::nullopt;
        return it->second;
    };
    o.myIpAddress = [] { return std::string("192.168.7.9"); };
    return o;
}

// Sunday 15 March 2026, 14:30:45 UTC.
constexpr double kSundayAfternoon = 1773585045.0;

} // namespace

TEST(ProxyAutoConfiguration, HelperFunctions) {
    foundation::Clock::useVirtual(foundation::Date::fromUnix(kSundayAfternoon));
    struct Case {
        const char* expression;
        bool expected;
    } cases[] = {
        {"isPlainHostName('www')", true},
        {"isPlainHostName('www.example.test')", false},
        {"dnsDomainIs('www.example.test', '.example.test')", true},
        {"dnsDomainIs('www', '.example.test')", false},
        {"localHostOrDomainIs('www.example.test', 'www.example.test')", true},
        {"localHostOrDomainIs('www', 'www.example.test')", true},
        {"localHostOrDomainIs('www.other.test', 'www.example.test')", false},
        {"isResolvable('www.example.test')", true},
        {"isResolvable('nowhere.test')", false},
        {"dnsResolve('www.example.test') == '10.1.2.3'", true},
        {"dnsResolve('nowhere.test') === null", true},
        {"isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0')", true},
        {"isInNet('11.1.2.3', '10.0.0.0', '255.0.0.0')", false},
        {"isInNet('www.example.test', '10.1.0.0', '255.255.0.0')", true},
        {"isInNet('nowhere.test', '0.0.0.0', '0.0.0.0')", false},
        {"isInNet('10.1.2.300', '10.0.0.0', '255.0.0.0')", false},
        {"myIpAddress() == '192.168.7.9'", true},
        {"dnsDomainLevels('www.example.test') == 2", true},
        {"dnsDomainLevels('www') == 0", true},
        {"shExpMatch('http://home.example.test/a/b.html', '*/a/*')", true},
        {"shExpMatch('a.b', 'a?b')", true},
        {"shExpMatch('aXb', 'a.b')", false},
        {"shExpMatch('abc', '*c')", true},
        {"shExpMatch('ab', 'a*b*c')", false},
        {"shExpMatch('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab', '*a*a*a*a*a*a*a*a*a*a*c')", false},
        {"weekdayRange('SUN', 'GMT')", true},
        {"weekdayRange('MON', 'FRI', 'GMT')", false},
        {"weekdayRange('SAT', 'MON', 'GMT')", true},
        {"weekdayRange('BOGUS')", false},
        {"dateRange(15, 'GMT')", true},
        {"dateRange('MAR', 'GMT')", true},
        {"dateRange(2026, 'GMT')", true},
        {"dateRange(1, 14, 'GMT')", false},
        {"dateRange('JAN', 'MAR', 'GMT')", true},
        {"dateRange('NOV', 'FEB', 'GMT')", false},
        {"dateRange('NOV', 'MAR', 'GMT')", true},
        {"dateRange(1, 'MAR', 15, 'MAR', 'GMT')", true},
        {"dateRange('DEC', 2025, 'JAN', 2027, 'GMT')", true},
        {"dateRange(16, 'MAR', 2026, 31, 'DEC', 2026, 'GMT')", false},
        {"timeRange(14, 'GMT')", true},
        {"timeRange(9, 17, 'GMT')", true},
        {"timeRange(15, 16, 'GMT')", false},
        {"timeRange(22, 6, 'GMT')", false},
        {"timeRange(14, 30, 14, 31, 'GMT')", true},
        {"timeRange(14, 30, 46, 15, 0, 0, 'GMT')", false},
    };
    for (const auto& c : cases) {
        const std::string script = std::string("function FindProxyForURL(url, host) { return (") + c.expression +
                                   ") ? 'DIRECT' : 'SOCKS no.test:1'; }";
        std::string error;
        auto list = proxiesForURLFromPACScript(script, *URL::parse("http://www.example.test/"), fixedWorld(), &error);
        ASSERT_TRUE(list) << c.expression << ": " << error;
        EXPECT_EQ(describe(*list), c.expected ? "None" : "SOCKS no.test:1") << c.expression;
    }
    foundation::Clock::useReal();
}

TEST(ProxyAutoConfiguration, AnswersParsed) {
    struct Case {
        const char* answer;
        const char* scheme;
        const char* expected;
    } cases[] = {
        {"DIRECT", "http", "None"},
        {"PROXY p.test:8080; DIRECT", "http", "HTTP p.test:8080; None"},
        {"proxy p.test", "http", "HTTP p.test:80"},
        {"PROXY p.test:3128", "https", "HTTPS p.test:3128"},
        {" SOCKS s.test:1081 ;; SOCKS5 [::1]:9050", "http", "SOCKS s.test:1081; SOCKS ::1:9050"},
        {"SOCKS4 s.test", "http", "SOCKS s.test:1080"},
        {"HTTPS secure.test:443; DIRECT", "http", "None"},
        {"PROXY bad.test:99999; PROXY :80; PROXY a:b:c; FTP f.test:21", "http", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(parsePACResult(c.answer, c.scheme)), c.expected) << c.answer;
    // An answer is a short list: one as long as an answer may be is read, one a byte longer names nothing.
    const std::string longest = std::string(kMaximumPACAnswerLength - 6, ';') + "DIRECT";
    EXPECT_EQ(describe(parsePACResult(longest, "http")), "None");
    EXPECT_EQ(describe(parsePACResult(";" + longest, "http")), "");
}

TEST(ProxyAutoConfiguration, FailuresAreErrorsNotHangs) {
    PACOptions options = fixedWorld();
    options.timeLimitSeconds = 0.2;
    options.memoryLimitBytes = 4u << 20;
    struct Case {
        const char* script;
        const char* reason;
    } cases[] = {
        {"function FindProxyForURL(url, host) {", "SyntaxError"},
        {"function FindProxyForURL(url, host) { throw new Error('boom'); }", "boom"},
        {"var notAFunction = 1;", "no FindProxyForURL"},
        {"function FindProxyForURL(url, host) { return 42; }", "other than a string"},
        {"function FindProxyForURL(url, host) { return 'BOGUS thing'; }", "no usable proxy"},
        {"function FindProxyForURL(url, host) { for (;;) {} }", "timeout"},
        {"function FindProxyForURL(url, host) { for (;;) { try { for (;;) {} } catch (e) {} } }", "timeout"},
        {"for (;;) {}", "timeout"},
        {"function FindProxyForURL(url, host) { var s = 'x'; for (;;) s = s + s; }",
         "alloc"},
        {"function FindProxyForURL(url, host) { return Array(16380).join(';') + 'DIRECT'; }",
         "answered 16385 bytes, more than the 16384 an answer may be"},
    };
    for (const auto& c : cases) {
        std::string error;
        // Only the endless loops meet the short limit: every other case gets time enough that
        // only its own fault (or the heap limit) can stop it, however loaded the machine.
        options.timeLimitSeconds = std::string(c.reason) == "timeout" ? 0.2 : 30;
        auto list = proxiesForURLFromPACScript(c.script, *URL::parse("http://a.test/"), options, &error);
        EXPECT_FALSE(list) << c.script;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.script << " -> " << error;
    }
}

TEST(ProxyAutoConfiguration, TheTimeLimitIsTheScriptsAlone) {
    // A limit spent before the script starts still lets the helpers be set up: the time-out is
    // the script's, whatever the set-up cost.
    PACOptions options = fixedWorld();
    options.timeLimitSeconds = 1e-9;
    std::string error;
    EXPECT_FALSE(proxiesForURLFromPACScript("function FindProxyForURL(url, host) { for (;;) {} }",
                                            *URL::parse("http://a.test/"), options, &error));
    EXPECT_NE(error.find("timeout"), std::string::npos) << error;
    EXPECT_EQ(error.find("helpers"), std::string::npos) << error;
}

TEST(ProxyAutoConfiguration, ShExpMatchPatterns) {
    struct Case {
        const char* text;
        const char* pattern;
        bool matches;
    } cases[] = {
        {"www.example.test", "*.example.test", true},
        {"example.test", "*.example.test", false},
        {"http://a.test/x/y", "http://*/x/*", true},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"abc", "abc", true},
        {"abcd", "abc", false},
        {"", "*", true},
        {"", "", true},
        {"a", "", false},
        {"aaa", "a*a*a", true},
        {"aa", "a*a*a", false},
        {"mississippi", "*sip*", true},
        {"mississippi", "*ss*ss*pp*", true},
        {"mississippi", "*ss*ss*ss*", false},
        {"mississippi", "m*i?s*p?i", true},
        {"ab*cd", "ab*cd", true},
        {"x.y", "*.y", true},
    };
    PACOptions options = fixedWorld();
    for (const auto& c : cases) {
        const std::string script = std::string("function FindProxyForURL(url, host) { return shExpMatch('") + c.text +
                                   "', '" + c.pattern + "') ? 'DIRECT' : 'SOCKS no.test:1'; }";
        auto list = proxiesForURLFromPACScript(script, *URL::parse("http://a.test/"), options);
        ASSERT_TRUE(list) << c.text << " ~ " << c.pattern;
        EXPECT_EQ(describe(*list) == "None", c.matches) << c.text << " ~ " << c.pattern;
    }
}

// A long text against a pattern of many pieces is answered at once: the glob is linear in its
// text. A script that calls it for ever is stopped at the deadline like any other.
TEST(ProxyAutoConfiguration, ShExpMatchIsLinearAndStopsAtTheDeadline) {
    PACOptions options = fixedWorld();
    options.timeLimitSeconds = 2;
    const std::string many = "'*' + new Array(2000).join('a*') + 'b'";
    for (const char* pattern : {"%s", "'*a?a?a?a?a?a?a?a?a?a?a?a?a?a?a?a?a?b*'", "'*' + new Array(3000).join('a') + 'b*'"}) {
        std::string p = pattern;
        if (p == "%s") p = many;
        const std::string script = "function FindProxyForURL(url, host) {"
                                   "  var text = 'a'; for (var i = 0; i < 20; i++) text += text;"
                                   "  var pattern = " + p + ";"
                                   "  return shExpMatch(text, pattern) || !shExpMatch(text + 'b', pattern)"
                                   "      ? 'SOCKS wrong.test:1' : 'DIRECT'; }";
        std::string error;
        auto list = proxiesForURLFromPACScript(script, *URL::parse("http://a.test/"), options, &error);
        ASSERT_TRUE(list) << p << ": " << error;
        EXPECT_EQ(describe(*list), "None") << p;
    }
    options.timeLimitSeconds = 0.3;
    std::string error;
    auto list = proxiesForURLFromPACScript(
        "function FindProxyForURL(url, host) { var t = 'a'; for (var i = 0; i < 20; i++) t += t;"
        "  for (;;) { try { shExpMatch(t, '*b*'); } catch (e) {} } }",
        *URL::parse("http://a.test/"), options, &error);
    EXPECT_FALSE(list);
    EXPECT_NE(error.find("timeout"), std::string::npos) << error;
}

// The engine's loops in C are held to the clock too: a regular expression whose character class
// holds 8,000 code points, run where it backtracks over a long text, would take hours in the
// engine's own step limit; built-in functions looping over a claimed length of two billion
// would take minutes. Each is stopped at the deadline, also when the script catches the error.
TEST(ProxyAutoConfiguration, HostileLoopsInsideTheEngineStopAtTheDeadline) {
    PACOptions options = fixedWorld();
    // Time enough to build the class (a few hundredths of a second) however loaded the machine.
    options.timeLimitSeconds = 1;
    const std::string hostileClass =
        "var a = []; for (var i = 0; i < 8000; i++) a.push(String.fromCharCode(0x4e00 + 2 * i)); var cls = a.join('');"
        "var re = new RegExp('[' + cls + 'a]*b');"
        "var text = new Array(20001).join('a');";
    for (const std::string& body : {
             hostileClass + "re.test(text); return 'DIRECT';",
             hostileClass + "for (;;) { try { re.exec(text); } catch (e) {} }",
             hostileClass + "return text.replace(re, 'x') ? 'DIRECT' : 'DIRECT';",
             std::string("Array.prototype.indexOf.call({ length: 2147483647 }, 1); return 'DIRECT';"),
             std::string("Array.prototype.lastIndexOf.call({ length: 2147483647 }, 1); return 'DIRECT';"),
         }) {
        std::string error;
        auto list = proxiesForURLFromPACScript("function FindProxyForURL(url, host) { " + body + " }",
                                               *URL::parse("http://a.test/"), options, &error);
        EXPECT_FALSE(list) << body;
        EXPECT_NE(error.find("timeout"), std::string::npos) << body << " -> " << error;
    }
    // The same class against a text it matches at once is answered.
    options.timeLimitSeconds = 30;
    std::string error;
    auto list = proxiesForURLFromPACScript("function FindProxyForURL(url, host) { " + hostileClass +
                                               "return re.test('aab') ? 'DIRECT' : 'SOCKS wrong.test:1'; }",
                                           *URL::parse("http://a.test/"), options, &error);
    ASSERT_TRUE(list) << error;
    EXPECT_EQ(describe(*list), "None");
}

namespace {

// A script that sets `script` up at its top level and makes its call in FindProxyForURL: what it
// answered (or why it failed), and the processor time of the thread it ran on, which a busy machine
// does not inflate.
struct HostileRun {
    std::optional<ProxyList> list;
    std::string error;
    double seconds;
};
HostileRun runHostile(const quillan::test::HostileScript& script, const PACOptions& options) {
    HostileRun run;
    const double start = quillan::test::threadSeconds();
    run.list = proxiesForURLFromPACScript(
        script.setUp + " function FindProxyForURL(url, host) { return (" + script.call + ") ? 'DIRECT' : 'PROXY no.test:1'; }",
        *URL::parse("http://a.test/"), options, &run.error);
    run.seconds = quillan::test::threadSeconds() - start;
    return run;
}

} // namespace

// Scripts the engine would work through in its own code for far longer than their size (strings a
// weak hash would file alike, keys an insertion sort would order): they take time in proportion to
// their input, so each is answered, or refused for memory, within the sandbox's own two seconds. Such
// work must run to its end, and a loaded machine stretches its wall time as it likes: the clock is
// given a minute, and the two seconds bound the processor time it took (more for a slower build).
TEST(ProxyAutoConfiguration, WorkInTheEnginesOwnCodeEndsWithinTheLimit) {
    PACOptions options = fixedWorld();
    options.timeLimitSeconds = 60;
    const double limit = PACOptions{}.timeLimitSeconds * quillan::test::kSlowBuildFactor;
    for (const auto& script : quillan::test::hostileEngineScripts()) {
        SCOPED_TRACE(script.what);
        const HostileRun run = runHostile(script, options);
        EXPECT_LT(run.seconds, limit) << "ended with \"" << run.error << "\"";
        if (run.list) {
            EXPECT_EQ(describe(*run.list), "None");
        } else {
            EXPECT_NE(run.error.find("alloc failed"), std::string::npos) << run.error;
        }
    }
}

// A built-in that loops in C over work it charges or chains it walks, with little or no bytecode
// between its steps, is stopped where it works: the evaluation fails for its time (or the sandbox's
// memory) within a second of the limit.
TEST(ProxyAutoConfiguration, BuiltInsLoopingInTheEnginesOwnCodeStopOnTheClock) {
    PACOptions options = fixedWorld();
    options.timeLimitSeconds = 2;
    for (const auto& script : quillan::test::clockedEngineScripts()) {
        SCOPED_TRACE(script.what);
        const HostileRun run = runHostile(script, options);
        EXPECT_LT(run.seconds, options.timeLimitSeconds + 1.0);
        EXPECT_FALSE(run.list);
        EXPECT_TRUE(run.error.find("timeout") != std::string::npos || run.error.find("alloc failed") != std::string::npos)
            << run.error;
    }
}

// Whoever asked may stop an evaluation from another thread: a script far from its deadline
// (in a loop of its own, in a regular expression, in a name lookup) fails at once.
TEST(ProxyAutoConfiguration, AStoppedEvaluationEndsBeforeItsDeadline) {
    for (const std::string& body :
         {std::string("for (;;) {}"),
          std::string("var a = []; for (var i = 0; i < 8000; i++) a.push(String.fromCharCode(0x4e00 + 2 * i)); var cls = a.join('');"
                      "new RegExp('[' + cls + 'a]*b').test(new Array(20001).join('a'));"),
          std::string("dnsResolve('slow.test');")}) {
        PACOptions options = fixedWorld();
        options.timeLimitSeconds = 600;
        options.resolve = [](const std::string&) -> std::optional<std::string> {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return std::nullopt;
        };
        auto stop = std::make_shared<std::atomic<bool>>(false);
        options.stop = stop;
        std::thread stopper([stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stop->store(true);
        });
        std::string error;
        auto list = proxiesForURLFromPACScript("function FindProxyForURL(url, host) { " + body + " for (;;) {} }",
                                               *URL::parse("http://a.test/"), options, &error);
        stopper.join();
        EXPECT_FALSE(list) << body;
        EXPECT_NE(error.find("timeout"), std::string::npos) << body << " -> " << error;
    }
}

// Name lookups share the script's time: a slow resolver cannot stretch an evaluation, and a
// lookup still running at the deadline is abandoned.
TEST(ProxyAutoConfiguration, NameLookupsShareTheTimeLimit) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    PACOptions options;
    options.timeLimitSeconds = 0.5;
    options.resolve = [calls](const std::string&) -> std::optional<std::string> {
        ++*calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return "10.0.0.1";
    };
    std::string error;
    auto list = proxiesForURLFromPACScript(
        "function FindProxyForURL(url, host) {"
        "  dnsResolve('a.test'); dnsResolve('b.test'); dnsResolve('c.test'); dnsResolve('d.test');"
        "  return 'DIRECT'; }",
        *URL::parse("http://a.test/"), options, &error);
    EXPECT_FALSE(list);
    EXPECT_NE(error.find("timeout"), std::string::npos) << error;
    // The third was never begun: the time was up. (The second begins only if the script got to
    // its first lookup quickly, which a loaded or instrumented build may not.)
    EXPECT_GE(calls->load(), 1);
    EXPECT_LE(calls->load(), 2);
}

TEST(ProxyAutoConfiguration, ScriptSeesNoCredentialsAndOnlyTheOriginOfSecurePages) {
    struct Case {
        const char* url;
        const char* seen;
        const char* host;
    } cases[] = {
        {"http://user:pw@h.test/a/b?q=1", "http://h.test/a/b?q=1", "h.test"},
        {"https://h.test:8443/secret/path?token=1", "https://h.test:8443/", "h.test"},
        {"http://[::1]:8080/x", "http://[::1]:8080/x", "::1"},
    };
    for (const auto& c : cases) {
        const std::string script = std::string("function FindProxyForURL(url, host) { return url == '") + c.seen +
                                   "' && host == '" + c.host + "' ? 'DIRECT' : 'SOCKS wrong.test:1'; }";
        auto list = proxiesForURLFromPACScript(script, *URL::parse(c.url), fixedWorld());
        ASSERT_TRUE(list) << c.url;
        EXPECT_EQ(describe(*list), "None") << c.url;
    }
}

TEST(ProxySettings, EnvironmentVariables) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        const char* url;
        const char* expected;
    } cases[] = {
        {{}, "http://a.test/", "None"},
        {{{"http_proxy", "http://p.test:3128"}}, "http://a.test/", "HTTP p.test:3128"},
        {{{"http_proxy", "http://p.test:3128"}}, "https://a.test/", "None"},
        // A CGI program finds a client's "Proxy:" header here; it must not pick the proxy.
        {{{"HTTP_PROXY", "http://evil.test:80"}}, "http://a.test/", "None"},
        {{{"HTTPS_PROXY", "p.test:8443"}}, "https://a.test/", "HTTPS p.test:8443"},
        {{{"https_proxy", "p.test:1"}, {"HTTPS_PROXY", "q.test:2"}}, "https://a.test/", "HTTPS p.test:1"},
        {{{"all_proxy", "socks5h://s.test"}}, "http://a.test/", "SOCKS s.test:1080"},
        {{{"ALL_PROXY", "p.test:9"}, {"http_proxy", "h.test:8"}}, "http://a.test/", "HTTP h.test:8"},
        {{{"http_proxy", "http://user:secret@p.test:3128/"}}, "http://a.test/", "HTTP p.test:3128"},
        {{{"http_proxy", "[::1]:3128"}}, "http://a.test/", "HTTP ::1:3128"},
        {{{"http_proxy", "https://tls.test:443"}}, "http://a.test/", "None"},
        {{{"http_proxy", "p.test:99999"}}, "http://a.test/", "None"},
        {{{"http_proxy", "p.test:1"}, {"no_proxy", "example.test"}}, "http://www.example.test/", "None"},
        {{{"http_proxy", "p.test:1"}, {"no_proxy", "example.test"}}, "http://example.test./", "None"},
        {{{"http_proxy", "p.test:1"}, {"no_proxy", "example.test"}}, "http://notexample.test/", "HTTP p.test:1"},
        {{{"http_proxy", "p.test:1"}, {"no_proxy", ".example.test"}}, "http://EXAMPLE.test/", "None"},
        {{{"http_proxy", "p.test:1"}, {"NO_PROXY", "a.test, b.test"}}, "http://b.test/", "None"},
        {{{"http_proxy", "p.test:1"}, {"no_proxy", "*"}}, "http://any.test/", "None"},
        {{{"http_proxy", "p.test:1"}, {"no_proxy", "*.example.test"}}, "http://www.example.test/", "HTTP p.test:1"},
        {{{"http_proxy", "p.test:1"}, {"no_proxy", "10.0.0.0/8"}}, "http://10.2.3.4/", "None"},
        {{{"http_proxy", "p.test:1"}, {"no_proxy", "10.0.0.0/8"}}, "http://11.0.0.1/", "HTTP p.test:1"},
        {{{"http_proxy", "p.test:1"}, {"no_proxy", "10.0.0.0/8"}}, "http://ten.test/", "HTTP p.test:1"},
        {{{"http_proxy", "p.test:1"}, {"no_proxy", "127.0.0.1"}}, "http://127.0.0.1:8080/", "None"},
        {{{"http_proxy", "p.test:1"}, {"no_proxy", "::1"}}, "http://[::1]:8080/", "None"},
        {{{"http_proxy", "p.test:1"}, {"auto_proxy", "http://pac.test/p.pac"}}, "http://a.test/",
         "AutoConfigurationURL http://pac.test/p.pac"},
        {{{"auto_proxy", "http://pac.test/p.pac"}, {"no_proxy", "a.test"}}, "http://a.test/", "None"},
    };
    for (const auto& c : cases) {
        auto settings = ProxySettings::fromEnvironment(c.env);
        EXPECT_EQ(describe(proxiesForURL(*URL::parse(c.url), settings)), c.expected) << c.url;
    }
}
