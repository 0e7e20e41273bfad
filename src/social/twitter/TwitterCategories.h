#pragma once
// The Twitter engine's own Base64 coder and UUID text.

#include "platform/foundation/Value.h"

#include <string>
#include <string_view>

namespace quillan::social {

namespace Base64 {
// Standard alphabet with "=" padding; with a line length other than 0, "\n" follows each group
// of four characters that brings the line to that length.
std::string base64EncodingWithLineLength(const foundation::Data& data, unsigned lineLength);
// Alphabet characters in groups of four; others are skipped; "=" ends the data (a pending group
// of 2 or 3 characters still gives its 1 or 2 bytes).
foundation::Data dataWithBase64EncodedString(std::string_view text);
} // namespace Base64

namespace UUID {
// "8-4-4-4-12" upper-case hexadecimal text of a new random UUID.
std::string stringWithNewUUID();
} // namespace UUID

} // namespace quillan::social
