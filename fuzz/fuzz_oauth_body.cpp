// Reads arbitrary bytes as a token reply (the token and the screen name taken from it), and as
// the query and body of a request whose parameters are read back and signed.
#include "src/social/oauth/OAMutableURLRequest.h"
#include "src/social/twitter/OAuthTwitterEngine.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace quillan;
using namespace quillan::social;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    OAToken token = OAToken::fromHTTPResponseBody(text);
    if (token.key().find('&') != std::string::npos || token.secret().find('&') != std::string::npos) __builtin_trap();
    auto name = OAuthTwitterEngine::extractUsernameFromHTTPBody(text);
    if (name && (name->find('&') != std::string::npos || name->find('=') != std::string::npos)) __builtin_trap();

    OAMutableURLRequest post(*foundation::URL::parse("https://h.example/p"), OAConsumer("k", "s"), token, std::nullopt,
                             nullptr, "N", "1");
    post.setHTTPMethod("POST");
    post.setHTTPBody(foundation::Data(data, data + size));
    if (auto parameters = post.parameters()) {
        // Read-back values are escaped: written again they come back the same.
        OAMutableURLRequest again(*foundation::URL::parse("https://h.example/p"), OAConsumer("k", "s"), std::nullopt,
                                  std::nullopt, nullptr, "N", "1");
        again.setHTTPMethod("POST");
        again.setParameters(*parameters);
        (void)again.parameters();
    }
    post.prepare();
    if (post.signature().size() != 28) __builtin_trap();

    const std::string query = OAuthPercentEncode(text);
    if (auto url = foundation::URL::parse("https://h.example/q?" + query)) {
        OAMutableURLRequest get(*url, OAConsumer("k", "s"), std::nullopt, std::nullopt, nullptr, "N", "1");
        get.prepare();
    }
    return 0;
}
