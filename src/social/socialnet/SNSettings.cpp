/*
 * Reads the service's base addresses from the user defaults, falling back to built-in ones, and
 * offers helpers that take the host out of an address and escape query text. Settings are read
 * again at each call, so a change applies to the next address built.
 */
#include "src/social/socialnet/SNSettings.h"

#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"

namespace quillan::social {

namespace {

std::string setting(const char* key, const char* fallback) {
    std::string text(foundation::asciiTrim(foundation::UserDefaults::standardUserDefaults()->stringForKey(key)));
    auto url = foundation::URL::parse(text);
    // An address needs both a scheme and a host, so a bare "localhost" gives the fallback.
    if (text.empty() || !url || url->scheme().empty() || url->host().empty()) text = fallback;
    while (!text.empty() && text.back() == '/') text.pop_back();
    // Callers can append a path that starts with "/" without doubling the slash.
    return text;
}

} // namespace

std::string socialNetRESTServer() { return setting(kSocialNetRESTServerSetting, kSocialNetDefaultRESTServer); }

std::string socialNetVideoRESTServer() {
    return setting(kSocialNetVideoRESTServerSetting, kSocialNetDefaultVideoRESTServer);
}

std::string socialNetWebHost() { return setting(kSocialNetWebHostSetting, kSocialNetDefaultWebHost); }

std::string socialNetHostOf(const std::string& base) {
    auto url = foundation::URL::parse(base);
    return url ? url->host() : std::string();
}

std::string socialNetEscapeQueryComponent(const std::string& text) {
    static const foundation::CharacterSet allowed =
        foundation::CharacterSet::urlUnreserved().unionWith(foundation::CharacterSet::fromCharacters("!$'()*,:@/?"));
    // For example, "a&b=c" becomes "a%26b%3Dc".
    return foundation::addingPercentEncoding(text, allowed);
}

} // namespace quillan::social
