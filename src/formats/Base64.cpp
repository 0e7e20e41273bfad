/*
 * Turns bytes into Base64 text and back. Encoding goes through encodeInto, which writes whole
 * three-byte groups from a table of character pairs and then the padded remainder;
 * Base64EncodeData puts a capacity check in front of it, while the Base64Additions helpers size a
 * string themselves and call it directly. Decoding goes through Base64DecodeData, which packs four
 * 6-bit values into three bytes. The size estimates must stay in step with these loops, because
 * they are what keeps the writes inside the buffers.
 */
#include "src/formats/Base64.h"

#include "platform/foundation/Error.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quillan::formats {

namespace {

constexpr char kBase64EncodeTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Pad = '=';

// The four markers lie above 63, so none can be mistaken for a 6-bit value in the decode table.
constexpr std::uint8_t xx = 0xFF; // ignore
constexpr std::uint8_t ws = 0xFE; // white space
constexpr std::uint8_t pd = 0xFD; // pad
constexpr std::uint8_t nl = 0xFC; // the NUL byte

// Indexed by the input byte as unsigned char; bytes of 128 and above never reach the table.
constexpr std::uint8_t kBase64DecodeTable[128] = {
    nl, xx, xx, xx, xx, xx, xx, xx, xx, ws, ws, ws, ws, ws, xx, xx, // 0x00
    xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, // 0x10
    ws, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, 62, xx, xx, xx, 63, // 0x20
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, xx, xx, xx, pd, xx, xx, // 0x30
    xx, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, // 0x40
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, xx, xx, xx, xx, xx, // 0x50
    xx, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, // 0x60
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, xx, xx, xx, xx, xx, // 0x70
};

constexpr std::size_t kLineLength = 72;
constexpr std::size_t kLineWithBreak = kLineLength + 2;
// 18 groups, so a full line takes 54 input bytes.
constexpr std::size_t kGroupsPerLine = kLineLength / 4;

// The two characters of every 12-bit value: a group of three bytes is two lookups.
struct CharacterPairs {
    char pair[4096][2];
};

constexpr CharacterPairs makeCharacterPairs() {
    CharacterPairs table{};
    for (int v = 0; v < 4096; ++v) {
        // The high six bits come first, in reading order: v = 0x4D6 gives 'T' (19) and 'W' (22).
        table.pair[v][0] = kBase64EncodeTable[v >> 6];
        table.pair[v][1] = kBase64EncodeTable[v & 0x3F];
    }
    return table;
}

constexpr CharacterPairs kCharacterPairs = makeCharacterPairs();

// Encodes `groups` whole groups of three bytes; answers the end of what it wrote.
inline char* encodeGroups(const std::uint8_t* in, std::size_t groups, char* out) {
    for (std::size_t g = 0; g < groups; ++g, in += 3, out += 4) {
        // "Man" is 0x4D616E: the upper 12 bits, 0x4D6, look up "TW" and the lower, 0x16E, "Fu".
        const std::uint32_t group = (std::uint32_t(in[0]) << 16) | (std::uint32_t(in[1]) << 8) | in[2];
        std::memcpy(out, kCharacterPairs.pair[group >> 12], 2);
        std::memcpy(out + 2, kCharacterPairs.pair[group & 0xFFF], 2);
    }
    return out;
}

// The encoded text of inputLength bytes at output (room for it made by the caller); the number of
// characters written. With wrap, a CR LF follows every complete line of 72 characters, the last
// one included.
std::size_t encodeInto(const std::uint8_t* in, std::size_t inputLength, char* output, bool wrap) {
    char* out = output;
    std::size_t groups = inputLength / 3;
    if (wrap) {
        for (; groups >= kGroupsPerLine; groups -= kGroupsPerLine, in += kGroupsPerLine * 3) {
            out = encodeGroups(in, kGroupsPerLine, out);
            *out++ = '\r';
            *out++ = '\n';
        }
    }
    // When wrapping, at most 17 groups are left here, so they can't fill a line by themselves; a
    // padded group after exactly 17 of them does, which is the case handled at the end.
    out = encodeGroups(in, groups, out);
    in += groups * 3;
    const std::size_t rest = inputLength % 3;
    if (rest > 0) {
        // Absent bytes count as zero bits: a lone 'M' (0x4D) becomes "TQ==".
        std::uint32_t group = std::uint32_t(in[0]) << 16;
        if (rest == 2) group |= std::uint32_t(in[1]) << 8;
        *out++ = kBase64EncodeTable[(group >> 18) & 0x3F];
        *out++ = kBase64EncodeTable[(group >> 12) & 0x3F];
        *out++ = rest == 2 ? kBase64EncodeTable[(group >> 6) & 0x3F] : kBase64Pad;
        *out++ = kBase64Pad;
        // The last group completes a line.
        if (wrap && groups + 1 == kGroupsPerLine) {
            *out++ = '\r';
            *out++ = '\n';
        }
    }
    return static_cast<std::size_t>(out - output);
}

} // namespace

std::size_t EstimateBas64EncodedDataSize(std::size_t inputLength) {
    std::size_t characters = (inputLength + 2) / 3 * 4;
    // 54 bytes make 72 characters, 74 with the break; 100 bytes make 136, which is 64 + 74 = 138.
    return characters % kLineLength + characters / kLineLength * kLineWithBreak;
}

std::size_t EstimateBas64DecodedDataSize(std::size_t inputLength) {
    return (inputLength + 3) / 4 * 3;
}

int Base64EncodeData(const void* input, std::size_t inputLength, char* output, std::size_t* ioOutputLength,
                     bool wrap) {
    if (!ioOutputLength) return 0;
    std::size_t estimate = EstimateBas64EncodedDataSize(inputLength);
    if (*ioOutputLength < estimate) return 0;
    // Empty input has an estimate of 0 and may come with a null output.
    if (estimate > 0 && !output) return 0;
    *ioOutputLength = estimate;
    encodeInto(static_cast<const std::uint8_t*>(input), inputLength, output, wrap);
    return 1;
}

int Base64DecodeData(const void* input, std::size_t inputLength, void* output, std::size_t* ioOutputLength) {
    if (!ioOutputLength) return 0;
    // Room is checked once, for the worst case where each character is a digit, so the loop below
    // can write without checking again.
    if (*ioOutputLength < EstimateBas64DecodedDataSize(inputLength)) return 0;
    const auto* in = static_cast<const unsigned char*>(input);
    auto* out = static_cast<std::uint8_t*>(output);
    std::size_t produced = 0;
    // Pending values outlive skipped characters, so a group may straddle a line break.
    std::uint32_t values[4] = {0, 0, 0, 0};
    std::size_t count = 0;
    for (std::size_t i = 0; i < inputLength; ++i) {
        unsigned char c = in[i];
        if (c >= 0x80) continue;
        std::uint8_t v = kBase64DecodeTable[c];
        if (v == ws || v == xx) continue;
        if (v == pd) break;
        values[count++] = v == nl ? 0 : v;
        if (count == 4) {
            std::uint32_t group = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
            out[produced++] = std::uint8_t(group >> 16);
            out[produced++] = std::uint8_t(group >> 8);
            out[produced++] = std::uint8_t(group);
            count = 0;
        }
    }
    // An unfinished group gives only its whole bytes: two values (12 bits) make one byte, three
    // (18 bits) make two, and a single value is dropped. "TWE" gives 0x4D6100, of which 0x4D and
    // 0x61 are kept.
    if (count >= 2) {
        std::uint32_t group = (values[0] << 18) | (values[1] << 12) | (count == 3 ? values[2] << 6 : 0);
        out[produced++] = std::uint8_t(group >> 16);
        if (count == 3) out[produced++] = std::uint8_t(group >> 8);
    }
    *ioOutputLength = produced;
    return 1;
}

namespace Base64Additions {

namespace {

// Needed because the function layer would skip such bytes and decode the rest, whereas the string
// helpers give empty data.
bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string encode(const foundation::Data& data, bool wrap) {
    // Written at its exact size: the wrapped estimate is exact, the unwrapped text has no breaks.
    const std::size_t length = wrap ? EstimateBas64EncodedDataSize(data.size()) : (data.size() + 2) / 3 * 4;
    std::string text(length, '\0');
    if (!data.empty()) text.resize(encodeInto(data.data(), data.size(), text.data(), wrap));
    return text;
}

} // namespace

foundation::Data decodeBase64ForString(std::string_view text) {
    if (!isAscii(text)) text = {};
    std::size_t length = EstimateBas64DecodedDataSize(text.size());
    foundation::Data buffer(length, 0);
    // length goes in as the room in the buffer and comes back as the bytes produced, which may be
    // fewer because of padding and skipped characters; hence the resize afterwards.
    if (!Base64DecodeData(text.data(), text.size(), buffer.data(), &length))
        throw foundation::Exception(kExceptionName, "Unable to decode data!");
    buffer.resize(length);
    return buffer;
}

foundation::Data decodeWebSafeBase64ForString(std::string_view text) {
    std::string standard(text);
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    return decodeBase64ForString(standard);
}

std::string encodeBase64ForData(const foundation::Data& data) {
    return encode(data, false);
}

std::string encodeWebSafeBase64ForData(const foundation::Data& data) {
    // The replacements can't clash, as standard text holds no '-' or '_'. The "=" padding is kept.
    std::string text = encode(data, false);
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

std::string encodeWrappedBase64ForData(const foundation::Data& data) {
    return encode(data, true);
}

} // namespace Base64Additions
} // namespace quillan::formats
