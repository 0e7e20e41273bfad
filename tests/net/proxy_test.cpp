/*
 * Sends real requests between loopback servers to check how a request picks its proxy: from an
 * auto-configuration script, from system settings or from the caller. Origin and proxy answer with
 * different bodies, so the body received shows the route taken, and the servers' request counts
 * show who was left out. Synchronous requests are checked as soon as they return, while
 * asynchronous ones need the main run loop turned until their delegate is done. System proxy
 * settings and script options are shared by the whole process, so a test that changes them puts
 * them back before the next one.
 */
#include "tests/net/http_support.h"

#include "platform/network/Proxy.h"
#include "platform/network/ProxyAutoConfiguration.h"
#include "platform/foundation/OperationQueue.h"

using namespace quillan;
using namespace quillan::net;
using namespace quillan::net::testing;
using quillan::test::HTTPServerReply;
using quillan::test::LoopbackHTTPServer;

namespace {

// Puts system proxy settings in place for one test without touching the process environment.
struct SystemSettings {
    // Parses the given map as if it were the environment, so the real variables of the machine
    // running the tests have no say.
    explicit SystemSettings(std::map<std::string, std::string> env) {
        network::setSystemProxySettings(network::ProxySettings::fromEnvironment(env));
    }
    // Runs on leaving the scope, also when a failed ASSERT returns early, so the settings do not
    // leak into a later test.
    ~SystemSettings() { network::setSystemProxySettings(std::nullopt); }
};

// Wraps the body in the function that an auto-configuration script must define, so a body can use
// url and host directly.
std::string proxyScript(const std::string& body) {
    return "function FindProxyForURL(url, host) { " + body + " }";
}

// The origin the requests are addressed to, a proxy that answers for it, and a server for the
// auto-configuration script.
struct Peers {
    LoopbackHTTPServer origin{[](const auto&) { return HTTPServerReply::ok("from origin"); }};
    LoopbackHTTPServer proxy{[](const auto&) { return HTTPServerReply::ok("from proxy"); }};
    // Read by the pac server's handler at the time of a request, through the captured this. A test
    // can therefore set it after building Peers, but before starting the request, and a Peers
    // object must not be moved. It is declared before pac so that it outlives that server.
    std::string script;
    LoopbackHTTPServer pac{[this](const auto&) {
        return HTTPServerReply::ok(script, {{"Content-Type", "application/x-ns-proxy-autoconfig"}});
    }};
    std::string viaProxy() const { return "return 'PROXY 127.0.0.1:" + std::to_string(proxy.port()) + "';"; }
};

} // namespace

TEST(HTTPRequestProxy, ScriptRoutesTheRequestThroughItsProxy) {
    Peers peers;
    // The proxy statement hangs on the if, so an address ending in /page goes to the proxy and any
    // other falls through to DIRECT.
    peers.script = proxyScript("if (shExpMatch(url, '*/page')) " + peers.viaProxy() + " return 'DIRECT';");
    auto r = HTTPRequest::requestWithURL(peers.origin.url("/page"));
    r->setPACurl(foundation::URL::parse(peers.pac.url("/proxy.pac")));
    EXPECT_EQ(r->copy()->PACurl()->absoluteString(), peers.pac.url("/proxy.pac"));
    r->startSynchronous();
    ASSERT_FALSE(r->error()) << r->error()->localizedDescription();
    EXPECT_EQ(bodyText(*r), "from proxy");
    EXPECT_EQ(peers.proxy.lastRequest().target, peers.origin.url("/page")); // absolute form
    EXPECT_EQ(peers.origin.requestCount(), 0);
    EXPECT_EQ(peers.pac.lastRequest().target, "/proxy.pac");
    // The entry chosen by the script is readable on the request afterwards, just as if the caller
    // had named that proxy.
    EXPECT_EQ(r->proxyHost(), "127.0.0.1");
    EXPECT_EQ(r->proxyPort(), peers.proxy.port());
    EXPECT_EQ(r->proxyType(), "HTTP");
}

// Two kinds of trouble end differently: a script that cannot be fetched lets the request go
// direct, while a script that was fetched but throws, gives nonsense or runs out of time fails the
// request. Among several entries, the HTTPS one is passed over for the PROXY entry after it.
TEST(HTTPRequestProxy, ScriptOutcomes) {
    struct Case {
        const char* name;
        std::string script; // empty: the script's server is down
        const char* body;   // nullptr: the request fails with code 6
    } cases[] = {
        {"unreachable script goes direct", "", "from origin"},
        {"DIRECT", proxyScript("return 'DIRECT';"), "from origin"},
        {"first usable entry wins", proxyScript("return 'HTTPS tls.test:443; PROXY 127.0.0.1:PORT; DIRECT';"),
         "from proxy"},
        {"script error", proxyScript("throw new Error('broken');"), nullptr},
        {"no usable answer", proxyScript("return 'NONSENSE';"), nullptr},
        {"endless loop", proxyScript("for (;;) {}"), nullptr},
    };
    for (const auto& c : cases) {
        // Only the endless loop meets the short limit; the others get time enough that only
        // their own outcome decides, however loaded the machine.
        auto options = network::defaultPACOptions();
        options.timeLimitSeconds = std::string(c.name) == "endless loop" ? 0.3 : 30;
        network::setDefaultPACOptions(options);
        Peers peers;
        // The proxy's port is known only once this round's servers exist, so the table holds the
        // word PORT and it is filled in here.
        peers.script = foundation::replacingOccurrences(c.script, "PORT", std::to_string(peers.proxy.port()));
        auto r = HTTPRequest::requestWithURL(peers.origin.url("/page"));
        r->setPACurl(foundation::URL::parse(c.script.empty() ? test::refusedURL("/proxy.pac") : peers.pac.url("/proxy.pac")));
        r->startSynchronous();
        if (c.body) {
            ASSERT_FALSE(r->error()) << c.name << ": " << r->error()->localizedDescription();
            EXPECT_EQ(bodyText(*r), c.body) << c.name;
        } else {
            ASSERT_TRUE(r->error()) << c.name;
            EXPECT_EQ(r->error()->code, kInternalErrorWhileBuildingRequestType) << c.name;
            EXPECT_EQ(r->error()->localizedDescription(),
                      "Unable to obtain information on proxy servers needed for request")
                << c.name;
            // A failed script must not fall back to a guess: neither the origin nor the proxy may
            // have seen the request.
            EXPECT_EQ(peers.origin.requestCount() + peers.proxy.requestCount(), 0) << c.name;
        }
    }
    network::setDefaultPACOptions(network::PACOptions{});
}

TEST(HTTPRequestProxy, SystemSettingsFromTheEnvironment) {
    struct Case {
        const char* name;
        bool noProxyForLoopback;
        bool viaScript;
        const char* body;
    } cases[] = {
        {"http_proxy", false, false, "from proxy"},
        {"no_proxy names the origin", true, false, "from origin"},
        {"auto_proxy script", false, true, "from proxy"},
    };
    for (const auto& c : cases) {
        Peers peers;
        peers.script = proxyScript(peers.viaProxy());
        std::map<std::string, std::string> env{{"http_proxy", "127.0.0.1:" + std::to_string(peers.proxy.port())}};
        // Covers the origin whether its address is written as localhost or as a number starting
        // with 127.
        if (c.noProxyForLoopback) env["no_proxy"] = "localhost, 127.0.0.0/8";
        // Replaces the whole map, so http_proxy is gone and only the script can lead to the proxy.
        if (c.viaScript) env = {{"auto_proxy", peers.pac.url("/proxy.pac")}};
        SystemSettings settings(env);
        auto r = HTTPRequest::requestWithURL(peers.origin.url("/page"));
        r->startSynchronous();
        ASSERT_FALSE(r->error()) << c.name << ": " << r->error()->localizedDescription();
        EXPECT_EQ(bodyText(*r), c.body) << c.name;
        // One fetch when the settings name a script and none otherwise, which shows that the first
        // two rows were settled without it.
        EXPECT_EQ(peers.pac.requestCount(), c.viaScript ? 1 : 0) << c.name;
    }
}

TEST(HTTPRequestProxy, CallerNamedProxyIsUsedWithoutAsking) {
    Peers peers;
    // A wrong proxy is put in place on purpose: if the system settings won over the caller's, the
    // body could not be "from proxy".
    SystemSettings settings(std::map<std::string, std::string>{{"http_proxy", "127.0.0.1:1"}}); // never asked
    auto r = HTTPRequest::requestWithURL(peers.origin.url("/page"));
    r->setProxyHost("127.0.0.1");
    r->setProxyPort(peers.proxy.port());
    r->startSynchronous();
    ASSERT_FALSE(r->error()) << r->error()->localizedDescription();
    EXPECT_EQ(bodyText(*r), "from proxy");
}

// An asynchronous request's script runs off the network thread; the request then goes on there
// through the proxy the script named.
TEST(HTTPRequestProxy, AsynchronousRequestsAskTheScriptInTheBackground) {
    Peers peers;
    peers.script = proxyScript(peers.viaProxy());
    auto delegate = std::make_shared<RecordingDelegate>();
    auto r = HTTPRequest::requestWithURL(peers.origin.url("/page"));
    r->setPACurl(foundation::URL::parse(peers.pac.url("/proxy.pac")));
    r->setDelegate(delegate);
    r->startAsynchronous();
    ASSERT_TRUE(waitFor(*delegate));
    ASSERT_FALSE(r->error()) << r->error()->localizedDescription();
    EXPECT_EQ(bodyText(*r), "from proxy");
    // Waiting for the script must not make the request report its start a second time.
    EXPECT_EQ(delegate->count("started"), 1);
}

// A script that spends its whole time limit holds up nobody else: a request started beside it
// finishes (within its own time-out) while the script is still running, and the script's
// request then fails as a failed script does.
TEST(HTTPRequestProxy, ABusyScriptNeverHoldsUpOtherRequests) {
    auto options = network::defaultPACOptions();
    // The times are chosen to fit together: the unrelated reply takes 0.2 seconds, its request
    // gives up after 1, and the script spins for 2. If the second request had to wait for the
    // script, it would time out first.
    options.timeLimitSeconds = 2;
    network::setDefaultPACOptions(options);
    Peers peers;
    peers.script = proxyScript("for (;;) {}");
    LoopbackHTTPServer slow([](const auto&) {
        HTTPServerReply reply = HTTPServerReply::ok("unrelated");
        reply.delay = 0.2;
        return reply;
    });
    auto scripted = std::make_shared<RecordingDelegate>();
    auto unrelated = std::make_shared<RecordingDelegate>();
    auto a = HTTPRequest::requestWithURL(peers.origin.url("/page"));
    a->setPACurl(foundation::URL::parse(peers.pac.url("/proxy.pac")));
    a->setDelegate(scripted);
    a->startAsynchronous();
    // The second request is started only after the script has been asked for, so that the first is
    // already under way beside it.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return peers.pac.requestCount() > 0; }, 10));

    auto b = HTTPRequest::requestWithURL(slow.url("/"));
    b->setTimeOutSeconds(1);
    b->setDelegate(unrelated);
    b->startAsynchronous();
    ASSERT_TRUE(waitFor(*unrelated));
    EXPECT_EQ(unrelated->count("finished"), 1);
    EXPECT_EQ(bodyText(*b), "unrelated");
    EXPECT_FALSE(scripted->done()); // still running its script
    EXPECT_EQ(a->state(), RequestState::AwaitingProxyScript);

    ASSERT_TRUE(waitFor(*scripted));
    ASSERT_TRUE(a->error());
    EXPECT_EQ(a->error()->code, kInternalErrorWhileBuildingRequestType);
    network::setDefaultPACOptions(network::PACOptions{});
}

// A hostile script whose regular expression would run for hours is stopped at the script's
// deadline, and its request reports the failure.
TEST(HTTPRequestProxy, AHostileRegularExpressionFailsItsRequest) {
    auto options = network::defaultPACOptions();
    options.timeLimitSeconds = 0.5;
    network::setDefaultPACOptions(options);
    Peers peers;
    // The characters lie two apart, so the class holds 8000 separate ranges besides the a. The
    // text is 20000 times a without any b: from each start a backtracking matcher runs to the end
    // and back in vain, about 20000 * 20000 / 2 = 200 million character tests, each against that
    // large class.
    peers.script = proxyScript("var a = []; for (var i = 0; i < 8000; i++) a.push(String.fromCharCode(0x4e00 + 2 * i)); var cls = a.join('');"
                               "new RegExp('[' + cls + 'a]*b').test(new Array(20001).join('a'));" +
                               peers.viaProxy());
    auto delegate = std::make_shared<RecordingDelegate>();
    auto r = HTTPRequest::requestWithURL(peers.origin.url("/page"));
    r->setPACurl(foundation::URL::parse(peers.pac.url("/proxy.pac")));
    r->setDelegate(delegate);
    r->startAsynchronous();
    ASSERT_TRUE(waitFor(*delegate));
    ASSERT_TRUE(r->error());
    EXPECT_EQ(r->error()->code, kInternalErrorWhileBuildingRequestType);
    // The script would return the proxy if the match ever ended, so an untouched proxy shows that
    // it was cut off before that.
    EXPECT_EQ(peers.origin.requestCount() + peers.proxy.requestCount(), 0);
    network::setDefaultPACOptions(network::PACOptions{});
}

// A request cancelled while its script runs in the background takes the script with it: the
// evaluation ends long before its own (here ten-minute) limit. The script says it has started
// through a name lookup.
TEST(HTTPRequestProxy, CancellingARequestStopsItsScript) {
    // The lookup callback sets this while the script runs in the background, hence the atomic.
    // Shared ownership keeps it alive for as long as the options hold the callback.
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto options = network::defaultPACOptions();
    options.timeLimitSeconds = 600;
    // Returning no address is enough, since the script ignores the answer and the call serves as a
    // signal.
    options.resolve = [started](const std::string&) -> std::optional<std::string> {
        started->store(true);
        return std::nullopt;
    };
    network::setDefaultPACOptions(options);
    // The first body spins in script statements, the second sits inside a single regular
    // expression match, and cancelling has to reach both. The second builds its expression and
    // text before the lookup, so the signal comes right before the match.
    for (const std::string& body :
         {std::string("dnsResolve('started.test'); for (;;) {}"),
          std::string("var a = []; for (var i = 0; i < 8000; i++) a.push(String.fromCharCode(0x4e00 + 2 * i));"
                      "var re = new RegExp('[' + a.join('') + 'a]*b'); var text = new Array(20001).join('a');"
                      "dnsResolve('started.test'); re.test(text);")}) {
        // Without this the second round would see the first round's signal and cancel before its
        // own script had begun.
        started->store(false);
        Peers peers;
        peers.script = proxyScript(body);
        auto delegate = std::make_shared<RecordingDelegate>();
        auto r = HTTPRequest::requestWithURL(peers.origin.url("/page"));
        r->setPACurl(foundation::URL::parse(peers.pac.url("/proxy.pac")));
        r->setDelegate(delegate);
        r->startAsynchronous();
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return started->load(); }, 30)) << body;
        r->cancel();
        // The wait of 30 seconds is far below the script's limit of 600, so the background work
        // can reach zero in time only because of the cancellation.
        EXPECT_TRUE(foundation::RunLoop::main().runUntil([] { return foundation::backgroundWorkCount() == 0; }, 30))
            << body;
        EXPECT_TRUE(r->isCancelled());
        EXPECT_EQ(peers.origin.requestCount() + peers.proxy.requestCount(), 0);
    }
    network::setDefaultPACOptions(network::PACOptions{});
}
