/*
 * Prepares text for embedding in JavaScript source. One path turns raw bytes into the body of a
 * string literal, without adding the surrounding quotes: it copies runs of plain ASCII whole and
 * stops at each byte that needs a decision, where a UTF-8 check chooses between copying, escaping
 * and replacing. The other path takes finished JSON and rewrites just U+2028 and U+2029, which
 * JSON allows raw in strings but JavaScript before ES2019 treats as line ends.
 */
#include "src/formats/JavaScript.h"

namespace quillan::formats {

namespace {

// Length of the well-formed UTF-8 character at the start of `text`, or 0.
std::size_t characterLength(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    // Reads the first byte unchecked, so `text` must not be empty.
    unsigned char b = byte(0);
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return continuation(1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        if (!continuation(1) || !continuation(2)) return 0;
        // E0 followed by less than A0 is an overlong form; ED followed by A0 or more encodes a
        // surrogate (ED A0 80 would be U+D800).
        if ((b == 0xE0 && byte(1) < 0xA0) || (b == 0xED && byte(1) >= 0xA0)) return 0;
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
        // Likewise F0 below 90 is overlong, and F4 from 90 up lies past U+10FFFF.
        if ((b == 0xF0 && byte(1) < 0x90) || (b == 0xF4 && byte(1) >= 0x90)) return 0;
        return 4;
    }
    return 0;
}

// Bytes from 0x80 up merely end the plain run here; most well-formed characters are then copied
// unchanged.
bool needsEscape(unsigned char b) { return b < 0x20 || b == 0x7F || b == '"' || b == '\'' || b == '\\' || b >= 0x80; }

} // namespace

std::string escapeJavaScriptString(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t run = i;
        while (i < text.size() && !needsEscape(static_cast<unsigned char>(text[i]))) ++i;
        out.append(text, run, i - run);
        if (i == text.size()) break;
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b >= 0x80) {
            std::size_t length = characterLength(text.substr(i));
            if (length == 0) {
                // U+FFFD stands in for one bad byte, and scanning resumes at the very next: E2 41
                // gives U+FFFD, then "A".
                out += "\xEF\xBF\xBD";
                ++i;
            } else if (length == 3 && b == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                       (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
                out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                i += 3;
            } else {
                out.append(text, i, length);
                i += length;
            }
            continue;
        }
        switch (b) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\'': out += "\\'"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: {
            char escape[6] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 15]};
            out.append(escape, 6);
        }
        }
        ++i;
    }
    return out;
}

std::string scriptSafeJSON(std::string json) {
    // Both are E2 80 A8/A9; outside strings JSON text never holds them. The text is copied once
    // around them (a replacement in place moved the rest of the text for each).
    std::size_t at = json.find("\xE2\x80");
    std::string out;
    std::size_t copied = 0;
    while (at != std::string::npos) {
        if (at + 2 < json.size() && (json[at + 2] == '\xA8' || json[at + 2] == '\xA9')) {
            if (out.empty()) out.reserve(json.size() + json.size() / 4);
            out.append(json, copied, at - copied).append(json[at + 2] == '\xA8' ? "\\u2028" : "\\u2029");
            copied = at + 3;
            at = json.find("\xE2\x80", copied);
        } else {
            at = json.find("\xE2\x80", at + 2);
        }
    }
    // A replacement leaves `copied` at 3 or more, so zero means nothing matched.
    if (copied == 0) return json;
    return out.append(json, copied, std::string::npos);
}

} // namespace quillan::formats
