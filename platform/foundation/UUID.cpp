/*
 * Draws sixteen bytes from the kernel, mixes in the clock if they fall short, then stamps the
 * version and variant bits and formats the text.
 */
#include "platform/foundation/UUID.h"

#include "platform/foundation/Date.h"

#include <sys/random.h>

#include <cstdio>

namespace quillan::foundation {

std::string newUUIDString() {
    unsigned char b[16] = {};
    std::size_t got = 0;
    while (got < sizeof b) {
        const ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof b) {
        // Without the kernel's generator there is no unguessable identifier; the clock still
        // makes one unique here.
        const auto now = static_cast<unsigned long long>(Date::now().unix() * 1e6);
        // XOR, not assignment, so random bytes that did arrive still count.
        for (int i = 0; i < 8; ++i) b[i] ^= static_cast<unsigned char>(now >> (8 * i));
    }
    // Version 4 goes in the high half: 0xAB becomes 0x4B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // The variant, binary 10, goes in the top two bits: 0xFF becomes 0xBF.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // 32 digits, 4 hyphens and the closing NUL.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

} // namespace quillan::foundation
