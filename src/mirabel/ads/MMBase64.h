#pragma once
// The SDK's own Base64 (RFC 4648 standard alphabet, "=" padding). Encoding writes no line breaks.
// Decoding is strict where the general-purpose decoder of src/formats is lenient: any character
// outside the alphabet, white space and "=" makes the result none, and so does a lone last
// character; white space and "=" are skipped wherever they stand. Any thread.

#include "platform/foundation/Value.h"

#include <optional>
#include <string>
#include <string_view>

namespace quillan::mirabel::MMBase64 {

inline constexpr const char* kInvalidArgumentException = "NSInvalidArgumentException";

// Exactly 4 x ceil(n / 3) characters.
std::string base64Encoding(const foundation::Data& data);
// None for a text that does not decode. A missing text is a caller's fault: it throws
// foundation::Exception named kInvalidArgumentException.
std::optional<foundation::Data> dataWithBase64EncodedString(const std::optional<std::string_view>& text);

} // namespace quillan::mirabel::MMBase64
