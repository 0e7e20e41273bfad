/*
 * Turns bytes into Base64 text and back, through two raw-buffer routines to which the public
 * helpers lead. Encoding sizes the output exactly, then packs three bytes into four characters at
 * a time. Decoding takes whole groups of four through lookup tables built at compile time, and
 * drops to a character-by-character state machine for spaces, padding, bad bytes or a nearly full
 * buffer. The helpers only choose alphabet, padding rule and result type, and turn a written count
 * of 0 into nullopt. No mutable state is shared between calls.
 */
#include "src/ads/veltro/TKBase64.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>

namespace quillan::veltro {
namespace {

// Real values stop at 63, so this marker can't collide with one. Padding, spaces and NUL carry it
// too, as they are not in either alphabet.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPadding = '=';

using DecodingTable = std::array<std::uint8_t, 256>;

// The charset must hold at least 64 characters, since the loop reads that many without looking for
// an end. The index is cast to unsigned char because a plain char may be negative.
constexpr DecodingTable makeTable(const char* charset) {
    DecodingTable table{};
    for (auto& entry : table) entry = kInvalid;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(charset[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr DecodingTable kStandardTable = makeTable(TKBase64::kStandardCharset);
constexpr DecodingTable kWebSafeTable = makeTable(TKBase64::kWebSafeCharset);

// The values of a group's four characters shifted into place, one table per position, so that a
// group is four lookups ORed together; a byte outside the alphabet sets bit 24 wherever it is.
struct GroupTables {
    std::uint32_t at[4][256];
};

// Four 6-bit values fill bits 0 to 23, so bit 24 is free to survive the OR as a marker.
constexpr std::uint32_t kNotInGroup = 1u << 24;

// The shifts are 18, 12, 6 and 0 for positions 0 to 3, so 'T' (19) in first place is stored as 19
// << 18.
constexpr GroupTables makeGroupTables(const DecodingTable& table) {
    GroupTables tables{};
    for (int position = 0; position < 4; ++position)
        for (int c = 0; c < 256; ++c)
            tables.at[position][c] =
                table[c] == kInvalid ? kNotInGroup : std::uint32_t(table[c]) << (18 - 6 * position);
    return tables;
}

constexpr GroupTables kStandardGroups = makeGroupTables(kStandardTable);
constexpr GroupTables kWebSafeGroups = makeGroupTables(kWebSafeTable);

// Compares the text, not the pointer. In decoding, any charset other than the web-safe one selects
// the standard tables.
bool isWebSafe(const char* charset) { return std::string_view(charset) == TKBase64::kWebSafeCharset; }

// 0xA0 and 0xFF matter only to the calls that take raw bytes: the string decoders refuse non-ASCII
// text beforehand.
bool isSkippedSpace(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0xA0 || c == 0xFF;
}

// Bits rounded up to whole 6-bit characters, then to whole groups of four if padded: 1 byte gives
// 13 / 6 = 2 characters, or 4 with padding; 4 bytes give 6, or 8.
std::size_t encodedLength(std::size_t length, bool padded) {
    std::size_t n = (length * 8 + 5) / 6;
    if (padded) n = (n + 3) / 4 * 4;
    return n;
}

// An upper bound, not the exact size: each started group of four counts as three bytes, though
// padding and spaces yield none.
std::size_t decodedCapacity(std::size_t length) { return (length + 3) / 4 * 3; }

bool isASCII(std::string_view text) {
    // Eight bytes at a time, their bits gathered, and the high bits looked at once at the end.
    const char* p = text.data();
    const std::size_t n = text.size();
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        seen |= word;
    }
    for (; i < n; ++i) seen |= static_cast<unsigned char>(p[i]);
    // The mask picks the top bit of every byte in the word, so byte order doesn't matter; the tail
    // bytes were ORed into the lowest one. Empty text passes.
    return (seen & 0x8080808080808080ULL) == 0;
}

std::optional<foundation::Data> toData(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    return foundation::Data(text->begin(), text->end());
}

} // namespace

std::size_t TKBase64::baseEncode(const unsigned char* src, std::size_t srcLength, char* dest, std::size_t destLength,
                                 const char* charset, bool padded) {
    if (!src || !dest || srcLength == 0) return 0;
    const std::size_t needed = encodedLength(srcLength, padded);
    // Checked once up front, so the writes below need no bounds tests and a short buffer is left
    // untouched. No terminating NUL is counted or written.
    if (destLength < needed) return 0;
    char* out = dest;
    std::size_t i = 0;
    for (; i + 3 <= srcLength; i += 3) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
        const std::uint32_t group = (std::uint32_t(src[i]) << 16) | (std::uint32_t(src[i + 1]) << 8) | src[i + 2];
        out[0] = charset[(group >> 18) & 0x3F];
        out[1] = charset[(group >> 12) & 0x3F];
        out[2] = charset[(group >> 6) & 0x3F];
        out[3] = charset[group & 0x3F];
        out += 4;
    }
    const std::size_t rest = srcLength - i;
    // Missing low bits are filled with zeros, which the decoder insists on: "M" becomes "TQ==" and
    // "Ma" becomes "TWE=".
    if (rest == 1) {
        *out++ = charset[src[i] >> 2];
        *out++ = charset[(src[i] & 0x03) << 4];
        if (padded) {
            *out++ = kPadding;
            *out++ = kPadding;
        }
    } else if (rest == 2) {
        *out++ = charset[src[i] >> 2];
        *out++ = charset[((src[i] & 0x03) << 4) | (src[i + 1] >> 4)];
        *out++ = charset[(src[i + 1] & 0x0F) << 2];
        if (padded) *out++ = kPadding;
    }
    const std::size_t written = static_cast<std::size_t>(out - dest);
    assert(written == needed && "our calc for encoded length was wrong");
    return written;
}

std::size_t TKBase64::baseDecode(const unsigned char* src, std::size_t srcLength, unsigned char* dest,
                                 std::size_t destLength, const char* charset, bool requirePadding) {
    if (!src || !dest || srcLength == 0) return 0;
    const bool webSafe = isWebSafe(charset);
    const DecodingTable& table = webSafe ? kWebSafeTable : kStandardTable;
    const GroupTables& groups = webSafe ? kWebSafeGroups : kStandardGroups;
    // Counts the characters of the current group taken so far, 0 to 3. The bulk loop may run only
    // at 0, when no bits are waiting in `pending`.
    int state = 0;
    std::size_t destIndex = 0;
    bool stoppedAtPadding = false;
    // The partial output byte is built in `pending` so that a short buffer is never written past.
    unsigned pending = 0;
    auto put = [&](unsigned byte) {
        if (destIndex >= destLength) return false;
        dest[destIndex++] = static_cast<unsigned char>(byte);
        return true;
    };
    std::size_t at = 0;
    for (; at < srcLength; ++at) {
        // Whole groups of four alphabet characters, the common case, go at once.
        if (state == 0) {
            // Through local cursors, which stay in registers.
            const unsigned char* in = src + at;
            unsigned char* out = dest + destIndex;
            // Bounded by both input and room for three bytes, so the loop needs no further checks.
            // With less room left, the slow path writes byte by byte until `put` refuses.
            std::size_t count = std::min((srcLength - at) / 4, (destLength - destIndex) / 3);
            for (; count > 0; --count, in += 4, out += 3) {
                const std::uint32_t group = groups.at[0][in[0]] | groups.at[1][in[1]] | groups.at[2][in[2]] |
                                            groups.at[3][in[3]];
                // Leaves before writing, so both cursors still stand at the start of this group
                // and the slow path takes it from its first character. Bulk decoding resumes once
                // the state is back at 0, for instance after a line break.
                if (group & kNotInGroup) break;
                out[0] = static_cast<unsigned char>(group >> 16);
                out[1] = static_cast<unsigned char>(group >> 8);
                out[2] = static_cast<unsigned char>(group);
            }
            at = static_cast<std::size_t>(in - src);
            destIndex = static_cast<std::size_t>(out - dest);
        }
        // The bulk loop may have used up the input, and src[at] would then lie past its end.
        if (at >= srcLength) break;
        const unsigned char c = src[at];
        // NUL, spaces and padding must be tested before the table lookup, which would reject them
        // as invalid. A NUL ends the text, and whatever follows it is ignored.
        if (c == '\0') break;
        if (isSkippedSpace(c)) continue;
        if (c == kPadding) {
            stoppedAtPadding = true;
            ++at;
            break;
        }
        const unsigned value = table[c];
        // Bytes decoded earlier stay in `dest` on failure; only the returned 0 tells the caller to
        // disregard them.
        if (value == kInvalid) return 0;
        switch (state) {
        case 0:
            pending = value << 2;
            state = 1;
            break;
        case 1:
            if (!put((pending | (value >> 4)) & 0xFF)) return 0;
            // The low four bits wait at the top of the next byte. For "TQ==" they are 0 after 'M'
            // is written; for "TR==" they are 16, which the final check refuses.
            pending = (value & 0x0F) << 4;
            state = 2;
            break;
        case 2:
            if (!put((pending | (value >> 2)) & 0xFF)) return 0;
            pending = (value & 0x03) << 6;
            state = 3;
            break;
        default:
            if (!put((pending | value) & 0xFF)) return 0;
            pending = 0;
            state = 0;
            break;
        }
    }

    if (stoppedAtPadding) {
        // Padding can follow only two or three characters of a group; fewer don't make up a byte.
        if (state == 0 || state == 1) return 0;
        const bool nothingBehind = at >= srcLength || src[at] == '\0';
        if (nothingBehind) {
            // After two characters a second '=' is due, so "TQ=" fails even where padding is
            // optional, while "TWE=" ends here properly.
            if (state == 2) return 0;
        } else {
            if (state == 2) {
                while (at < srcLength && src[at] != '\0' && isSkippedSpace(src[at])) ++at;
                if (at >= srcLength || src[at] != kPadding) return 0;
                ++at;
            }
            for (; at < srcLength && src[at] != '\0'; ++at)
                if (!isSkippedSpace(src[at])) return 0;
        }
    } else {
        // With padding required, the text must end on a whole group. Otherwise only a lone
        // character fails, as its six bits can't fill a byte.
        if (requirePadding ? state != 0 : state == 1) return 0;
    }

    // Left-over bits in the last character mean the text was not made by an encoder.
    if (state != 0 && (pending & 0xFF) != 0) return 0;
    // Input of nothing but spaces also arrives here with 0, which callers can't tell from a
    // failure.
    return destIndex;
}

std::optional<std::string> TKBase64::baseEncode(const void* bytes, std::size_t length, const char* charset,
                                                bool padded) {
    if (!bytes || length == 0) return std::nullopt;
    std::string text(encodedLength(length, padded), '\0');
    const std::size_t written =
        baseEncode(static_cast<const unsigned char*>(bytes), length, text.data(), text.size(), charset, padded);
    if (written == 0) return std::nullopt;
    assert(written == text.size() && "how did we calc the length wrong?");
    text.resize(written);
    return text;
}

std::optional<foundation::Data> TKBase64::baseDecode(const void* bytes, std::size_t length, const char* charset,
                                                     bool requirePadding) {
    if (!bytes || length == 0) return std::nullopt;
    // Sized for the worst case and trimmed afterwards: "TQ==" gets three bytes and keeps one.
    foundation::Data data(decodedCapacity(length));
    const std::size_t written = baseDecode(static_cast<const unsigned char*>(bytes), length, data.data(), data.size(),
                                           charset, requirePadding);
    if (written == 0) return std::nullopt;
    assert(written <= data.size() && "our calc for decoded length was wrong");
    data.resize(written);
    return data;
}

std::optional<foundation::Data> TKBase64::encodeData(const foundation::Data& data) {
    return encodeBytes(data.data(), data.size());
}
std::optional<foundation::Data> TKBase64::encodeBytes(const void* bytes, std::size_t length) {
    return toData(baseEncode(bytes, length, kStandardCharset, true));
}
std::optional<std::string> TKBase64::stringByEncodingData(const foundation::Data& data) {
    return stringByEncodingBytes(data.data(), data.size());
}
std::optional<std::string> TKBase64::stringByEncodingBytes(const void* bytes, std::size_t length) {
    return baseEncode(bytes, length, kStandardCharset, true);
}

std::optional<foundation::Data> TKBase64::decodeData(const foundation::Data& data) {
    return decodeBytes(data.data(), data.size());
}
std::optional<foundation::Data> TKBase64::decodeBytes(const void* bytes, std::size_t length) {
    return baseDecode(bytes, length, kStandardCharset, true);
}
std::optional<foundation::Data> TKBase64::decodeString(std::string_view text) {
    // Without this test, 0xA0 and 0xFF in the text would be skipped as spaces instead of failing
    // it.
    if (!isASCII(text)) return std::nullopt;
    return decodeBytes(text.data(), text.size());
}

std::optional<foundation::Data> TKBase64::webSafeEncodeData(const foundation::Data& data, bool padded) {
    return webSafeEncodeBytes(data.data(), data.size(), padded);
}
std::optional<foundation::Data> TKBase64::webSafeEncodeBytes(const void* bytes, std::size_t length, bool padded) {
    return toData(baseEncode(bytes, length, kWebSafeCharset, padded));
}
std::optional<std::string> TKBase64::stringByWebSafeEncodingData(const foundation::Data& data, bool padded) {
    return stringByWebSafeEncodingBytes(data.data(), data.size(), padded);
}
std::optional<std::string> TKBase64::stringByWebSafeEncodingBytes(const void* bytes, std::size_t length,
                                                                  bool padded) {
    return baseEncode(bytes, length, kWebSafeCharset, padded);
}

std::optional<foundation::Data> TKBase64::webSafeDecodeData(const foundation::Data& data) {
    return webSafeDecodeBytes(data.data(), data.size());
}
std::optional<foundation::Data> TKBase64::webSafeDecodeBytes(const void* bytes, std::size_t length) {
    // Passing false lets both "TQ" and "TQ==" decode to "M"; the standard decoder accepts only the
    // second.
    return baseDecode(bytes, length, kWebSafeCharset, false);
}
std::optional<foundation::Data> TKBase64::webSafeDecodeString(std::string_view text) {
    if (!isASCII(text)) return std::nullopt;
    return webSafeDecodeBytes(text.data(), text.size());
}

} // namespace quillan::veltro
