/*
 * Encodes through the shared encoder of src/formats and decodes with a lookup table of its own.
 * The table sorts a character into a six-bit value, one to skip or one that rejects the text. Four
 * values make three bytes, and what is left after the loop decides whether the text ends validly.
 */
#include "src/mirabel/ads/MMBase64.h"

#include "platform/foundation/Error.h"
#include "src/formats/Base64.h"

#include <array>
#include <cstdint>

namespace quillan::mirabel::MMBase64 {

namespace {

// Both markers lie above 63, the largest six-bit value, so they cannot be mistaken for one.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kSkipped = 0xFE;

// Built once, on first use: every byte to its value, to "skipped" (white space, "=") or "invalid".
const std::array<std::uint8_t, 256>& decodingTable() {
    static const std::array<std::uint8_t, 256> table = [] {
        std::array<std::uint8_t, 256> t{};
        t.fill(kInvalid);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
        for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r', '='}) t[c] = kSkipped;
        return t;
    }();
    return table;
}

} // namespace

std::string base64Encoding(const foundation::Data& data) { return formats::Base64Additions::encodeBase64ForData(data); }

std::optional<foundation::Data> dataWithBase64EncodedString(const std::optional<std::string_view>& text) {
    // Missing differs from empty: an empty text decodes to empty data.
    if (!text) throw foundation::Exception(kInvalidArgumentException, "dataWithBase64EncodedString: nil string");
    const auto& table = decodingTable();
    foundation::Data out;
    // An upper bound that avoids regrowth; the 3 covers what the division drops. Ten characters
    // reserve 9 bytes and yield at most 7.
    out.reserve(text->size() / 4 * 3 + 3);
    std::uint32_t group = 0;
    int count = 0;
    for (unsigned char c : *text) {
        if (c >= 0x80) return std::nullopt; // not ASCII
        std::uint8_t value = table[c];
        if (value == kSkipped) continue;
        if (value == kInvalid) return std::nullopt;
        // "TWFu" gives 19, 22, 5 and 46, which together are 0x4D616E, the bytes of "Man".
        group = (group << 6) | value;
        if (++count == 4) {
            out.push_back(std::uint8_t(group >> 16));
            out.push_back(std::uint8_t(group >> 8));
            out.push_back(std::uint8_t(group));
            group = 0;
            count = 0;
        }
    }
    switch (count) {
    // One character carries six bits, too few for a byte.
    case 1: return std::nullopt;
    // Twelve bits hold one byte and four spare bits: "TQ" gives 1232, and shifted by 4 that is 77,
    // "M".
    case 2: out.push_back(std::uint8_t(group >> 4)); break;
    case 3:
        // Eighteen bits hold two bytes; the low two bits are dropped.
        out.push_back(std::uint8_t(group >> 10));
        out.push_back(std::uint8_t(group >> 2));
        break;
    default: break;
    }
    return out;
}

} // namespace quillan::mirabel::MMBase64
