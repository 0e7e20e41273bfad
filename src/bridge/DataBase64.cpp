/*
 * Appends bytes to a string as Base64: the string grows to the encoder's estimate, is encoded in
 * place, and is cut to the exact length.
 */
#include "src/bridge/DataBase64.h"

#include "src/formats/Base64.h"

#include <stdexcept>

namespace quillan::bridge::NSData_Base64 {

std::size_t base64WorkingRoom(std::size_t byteCount) {
    // The encoder asks for room for line breaks even when it inserts none.
    return formats::EstimateBas64EncodedDataSize(byteCount);
}

void appendBase64EncodedString(std::string& out, const foundation::Data& data) {
    const std::size_t start = out.size();
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    const std::size_t length = (data.size() + 2) / 3 * 4;
    std::size_t room = base64WorkingRoom(data.size());
    out.resize(start + room);
    if (!formats::Base64EncodeData(data.data(), data.size(), out.data() + start, &room, false)) {
        // The caller's text gets its old length back before the throw.
        out.resize(start);
        throw std::length_error("Base64 text too long");
    }
    out.resize(start + length);
}

std::string base64EncodedString(const foundation::Data& data) {
    std::string out;
    appendBase64EncodedString(out, data);
    return out;
}

} // namespace quillan::bridge::NSData_Base64
