/*
 * Explains in words why a text is not a usable http or https address, and returns an empty string
 * when it is one. Empty text also returns an empty string, so a caller that needs an address has
 * to test for that itself.
 */
#include "src/net/WebAddress.h"

#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"

#include <algorithm>

namespace quillan::net {

std::string whyNoWebAddress(std::string_view text, std::string_view use, std::string_view example) {
    if (text.empty()) return "";
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    if (auto parsed = foundation::URL::parse(text)) {
        const std::string scheme = foundation::asciiLowercase(parsed->scheme());
        if (scheme.empty())
            return "it is no address (an address names its scheme and server, as in " + std::string(example) + ")";
        if (scheme != "http" && scheme != "https")
            return std::string(use) + " http and https addresses, and this one is " + scheme + ":";
        if (parsed->host().empty()) return "it is no address (it names no server)";
        return "";
    }
    // Blanks are looked for before the parser's own reason, so the user is told about the stray
    // space.
    if (blank(text.front()) || blank(text.back())) return "it is no address (it has a blank at its start or end)";
    if (std::any_of(text.begin(), text.end(), blank))
        return "it is no address (it holds a blank, which an address writes as %20)";
    if (std::string why = foundation::URL::whyRefused(text); !why.empty()) return "it is no address (" + why + ")";
    return "it is no address";
}

} // namespace quillan::net
