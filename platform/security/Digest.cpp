#include "platform/security/Digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace quillan::security {

foundation::Data sha1(const void* bytes, std::size_t size) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes, size, out, &length, EVP_sha1(), nullptr) != 1) return {};
    return foundation::Data(out, out + length);
}

std::string lowercaseHex(const foundation::Data& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace quillan::security
