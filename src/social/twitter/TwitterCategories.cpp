/*
 * Converts bytes to Base64 text and back by moving three bytes as four 6-bit values through one
 * integer, and passes UUID text on from the platform. The two directions share no state, but
 * kAlphabet and the ranges in decodeValue must describe the same alphabet.
 */
#include "src/social/twitter/TwitterCategories.h"

#include "platform/foundation/UUID.h"
#include "src/social/oauth/OAMutableURLRequest.h"

#include <algorithm>

namespace quillan::social {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character to its place in kAlphabet, so 'a' gives 26 and '0' gives 52; -1 tells the
// decoder to skip the character, as it does with line breaks.
int decodeValue(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
} // namespace

std::string Base64::base64EncodingWithLineLength(const foundation::Data& data, unsigned lineLength) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4 + (lineLength ? data.size() / lineLength + 1 : 0));
    unsigned onLine = 0;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, data.size() - i);
        const unsigned v = (unsigned(data[i]) << 16) | (n > 1 ? unsigned(data[i + 1]) << 8 : 0u) | (n > 2 ? data[i + 2] : 0u);
        // The single byte 0x4D gives v = 0x4D0000, whose top two 6-bit values are 19 and 16, so
        // the output is "TQ==".
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        out += n > 2 ? kAlphabet[v & 63] : '=';
        onLine += 4;
        if (lineLength && onLine >= lineLength) {
            out += '\n';
            onLine = 0;
        }
    }
    return out;
}

foundation::Data Base64::dataWithBase64EncodedString(std::string_view text) {
    foundation::Data out;
    out.reserve(text.size() / 4 * 3);
    unsigned group = 0;
    int count = 0;
    bool padded = false;
    for (unsigned char c : text) {
        if (c == '=') {
            padded = true;
            break;
        }
        const int v = decodeValue(c);
        if (v < 0) continue;
        group = (group << 6) | unsigned(v);
        if (++count == 4) {
            out.push_back(static_cast<std::uint8_t>(group >> 16));
            out.push_back(static_cast<std::uint8_t>(group >> 8));
            out.push_back(static_cast<std::uint8_t>(group));
            group = 0;
            count = 0;
        }
    }
    // Only "=" closes a short last group, which then gives 1 byte for 1 or 2 characters and 2
    // bytes for 3 (a lone character gives its 6 bits as the byte's high ones); one cut off
    // without "=" gives nothing.
    if (padded && count >= 1) {
        // Moves a short group to where a full one would sit: "TWE=" leaves 18 bits, and the shift
        // by 6 makes them 0x4D6100, from which 0x4D and 0x61 are taken.
        group <<= 6 * (4 - count);
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (count == 3) out.push_back(static_cast<std::uint8_t>(group >> 8));
    }
    return out;
}

std::string UUID::stringWithNewUUID() { return foundation::newUUIDString(); }

} // namespace quillan::social
