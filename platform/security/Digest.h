#pragma once
// Message digests over OpenSSL, and the comparison of secrets that takes the same time whatever
// the bytes (so a caller cannot learn a secret one correct byte at a time).

#include "platform/foundation/Value.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace quillan::security {

// The 20-byte SHA-1 digest.
foundation::Data sha1(const void* bytes, std::size_t size);
inline foundation::Data sha1(const foundation::Data& data) { return sha1(data.data(), data.size()); }
inline foundation::Data sha1(std::string_view text) { return sha1(text.data(), text.size()); }

// Two lower-case hexadecimal digits per byte.
std::string lowercaseHex(const foundation::Data& bytes);

// True when both texts are the same; the time taken depends only on their lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

} // namespace quillan::security
