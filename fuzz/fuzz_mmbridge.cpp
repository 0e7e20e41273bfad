// Reads arbitrary text as an ad page's bridge request: the method, the arguments and, for a
// batch, every request it names, each recorded as the command table would receive it. Nothing
// may read out of bounds or loop; a batch never names a batch; and every value, put into a page
// statement, stays one string literal. The method read as a link's scheme is routed out of the
// app as mail, a message or a call only when it is that scheme exactly.
#include "src/mirabel/ads/MMJSBridge.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <strings.h>
#include <string>
#include <vector>

using quillan::mirabel::MMBridgeArgs;
using quillan::mirabel::MMJSBridge;

namespace {

struct Recorded {
    std::string method;
    std::size_t argumentCount = 0;
};

// True when `body`, put between single quotes, is exactly one literal on one line.
bool oneLiteral(const std::string& body) {
    for (std::size_t i = 0; i < body.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(body[i]);
        if (c == '\\') {
            if (++i == body.size()) return false;
            continue;
        }
        if (c == '\'' || c == '"' || c == '\n' || c == '\r') return false;
        if (c == '<' && i + 1 < body.size() && body[i + 1] == '/') return false;
        if (c == 0xe2 && i + 2 < body.size() && static_cast<unsigned char>(body[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(body[i + 2]) & 0xfe) == 0xa8)
            return false;
    }
    return true;
}

void check(const std::string& value) {
    if (!oneLiteral(quillan::mirabel::mmJavaScriptString(value))) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string url = "mmbridge:" + std::string(reinterpret_cast<const char*>(bytes), size);
    std::vector<Recorded> table;
    std::string method = MMJSBridge::methodFromBridgeURL(url);
    if (method.find('?') != std::string::npos) std::abort();
    auto args = MMJSBridge::argumentsFromBridgeString(url.substr(9));
    table.push_back({method, args ? args->size() : 0});
    check(method);
    if (MMJSBridge::externalLinkKey("", method)) {
        std::string scheme = method;
        for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (scheme != "mailto" && scheme != "sms" && scheme != "tel") std::abort();
    }
    if (!args) return 0;
    for (const auto& [key, value] : *args) {
        check(key);
        check(value);
    }
    for (const auto& request : MMJSBridge::batchedRequests(*args)) {
        if (request.method.find('?') != std::string::npos) std::abort();
        if (request.method.size() == 13 && strcasecmp(request.method.c_str(), "batchedEvents") == 0) std::abort();
        table.push_back({request.method, request.args ? request.args->size() : 0});
        if (request.args)
            for (const auto& [key, value] : *request.args) check(value);
    }
    if (table.size() > args->size() + 1) std::abort();
    return 0;
}
