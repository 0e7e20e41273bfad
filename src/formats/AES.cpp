/*
 * Encrypts a buffer under a key fitted to the AES-128 size, and separately turns Base64 key text
 * into bytes, giving nothing for text that is malformed.
 */
#include "src/formats/AES.h"

#include "platform/foundation/Error.h"
#include "platform/security/Cipher.h"
#include "src/formats/Base64.h"

#include <algorithm>

namespace quillan::formats::AES {

std::optional<foundation::Data> AESEncryptWithKey(const foundation::Data& data, const foundation::Data& key) {
    if (key.empty()) return std::nullopt;
    foundation::Data keyBytes(security::kAES128KeySize, 0);
    // A 5-byte key is followed by 11 zeros; a 20-byte key loses its last 4 bytes.
    std::copy_n(key.begin(), std::min(key.size(), keyBytes.size()), keyBytes.begin());
    return security::aes128CBCEncrypt(data, keyBytes, foundation::Data(security::kAESBlockSize, 0));
}

namespace {

bool isBase64Letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

} // namespace

std::optional<foundation::Data> messageKeyFromText(std::string_view text) {
    std::string letters;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') letters += c;
    std::size_t padding = 0;
    while (padding < 2 && !letters.empty() && letters.back() == '=') {
        letters.pop_back();
        ++padding;
    }
    // A single letter left over after groups of four carries 6 bits, less than a byte, so 5
    // letters are refused.
    if (letters.empty() || letters.size() % 4 == 1) return std::nullopt;
    // Padding may be left out, but when present it must complete a group: 3 letters with one "="
    // make 4 and pass, with two they make 5 and fail.
    if (padding && (letters.size() + padding) % 4 != 0) return std::nullopt;
    for (char c : letters)
        if (!isBase64Letter(c)) return std::nullopt;
    try {
        foundation::Data key = Base64Additions::decodeBase64ForString(text);
        if (key.empty()) return std::nullopt;
        return key;
    } catch (const foundation::Exception&) {
        return std::nullopt;
    }
}

} // namespace quillan::formats::AES
