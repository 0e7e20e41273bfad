/*
 * Turns a cookie's value into percent-escaped text and back, each time returning a new string and
 * leaving the cookie as it was.
 */
#include "src/net/HTTPCookieValueEncoding.h"

#include "platform/foundation/Text.h"

#include <algorithm>

namespace quillan::net::ValueEncodingAdditions {

std::string encodedValue(const network::HTTPCookie& cookie) {
    // The percent sign is not in this set, so it is escaped too: "50%" becomes "50%25".
    static const foundation::CharacterSet allowed = foundation::CharacterSet::fromCharacters(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!$&'()*+,-./:;=?@_~#");
    return foundation::addingPercentEncoding(cookie.value, allowed);
}

std::string decodedValue(const network::HTTPCookie& cookie) {
    std::string value = cookie.value;
    std::replace(value.begin(), value.end(), '+', ' ');
    if (auto decoded = foundation::removingPercentEncoding(value)) return *decoded;
    return value;
}

} // namespace quillan::net::ValueEncodingAdditions
