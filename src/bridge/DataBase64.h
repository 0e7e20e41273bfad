#pragma once
// Base64 text of bytes for module pages: the standard alphabet, "=" padding, one line. Built on
// the formats encoder, written straight into the caller's text so a photo of several megabytes is
// encoded once and copied never.

#include "platform/foundation/Value.h"

#include <string>

namespace quillan::bridge::NSData_Base64 {

// The bytes as Base64 text.
std::string base64EncodedString(const foundation::Data& data);
// Appends the bytes' Base64 text to `out`. While it works, `out` briefly grows by
// `base64WorkingRoom(data.size())`: reserve that beyond the rest of a text to build it in place.
void appendBase64EncodedString(std::string& out, const foundation::Data& data);
std::size_t base64WorkingRoom(std::size_t byteCount);

} // namespace quillan::bridge::NSData_Base64
