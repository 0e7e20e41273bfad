// Proxy auto-configuration scripts and proxy settings as a network or an environment may give
// them: the input runs as a script (in the engine's box, with a short time limit, a small heap
// and made-up name lookups), is read as a FindProxyForURL answer, and serves as every proxy
// setting of the environment at once.
#include "platform/foundation/URL.h"
#include "platform/network/Proxy.h"
#include "platform/network/ProxyAutoConfiguration.h"

#include <cstdint>
#include <string>

using namespace quillan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    static const auto url = *foundation::URL::parse("http://www.example.test:8080/dir/page?q=1");
    static const auto secure = *foundation::URL::parse("https://10.1.2.3/secret");

    (void)network::parsePACResult(input, "https");

    network::ProxySettings settings;
    settings.httpProxy = settings.httpsProxy = settings.allProxy = settings.noProxy = input;
    (void)network::proxiesForURL(url, settings);
    (void)network::proxiesForURL(secure, settings);

    network::PACOptions options;
    options.timeLimitSeconds = 0.05;
    options.memoryLimitBytes = 8u << 20;
    options.resolve = [](const std::string& host) -> std::optional<std::string> {
        if (host.size() % 2) return std::nullopt;
        return std::string("10.0.0.") + std::to_string(host.size() % 256);
    };
    options.myIpAddress = [] { return std::string("192.168.0.2"); };
    std::string error;
    (void)network::proxiesForURLFromPACScript(input, url, options, &error);
    (void)network::proxiesForURLFromPACScript(input, secure, options, &error);
    return 0;
}
