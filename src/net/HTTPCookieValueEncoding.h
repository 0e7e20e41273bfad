#pragma once
// Encoding and decoding of cookie values, beside the platform cookie class.

#include "platform/network/HTTPCookie.h"

#include <string>

namespace quillan::net::ValueEncodingAdditions {

// The value with percent escapes added for UTF-8 (characters legal in a URL are kept).
std::string encodedValue(const network::HTTPCookie& cookie);
// The value with "+" read as a blank first and percent escapes then replaced (UTF-8), so an
// escaped plus ("%2B") stays a plus. A value with a malformed escape is returned with only the
// blanks restored.
std::string decodedValue(const network::HTTPCookie& cookie);

} // namespace quillan::net::ValueEncodingAdditions
