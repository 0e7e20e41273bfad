/*
 * Hashes the part of a string before its first zero byte with OpenSSL's one-shot digest call and
 * returns the digest as hex text.
 */
#include "src/formats/MD5.h"

#include "platform/foundation/Error.h"

#include <openssl/evp.h>

namespace quillan::formats {

std::string MD5::hash(std::string_view text) {
    std::size_t end = text.find('\0');
    if (end != std::string_view::npos) text = text.substr(0, end);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed call or another digest length throws, so no partial name is returned.
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1 || length != 16)
        throw foundation::Exception(foundation::kInternalInconsistencyException, "MD5 digest unavailable");
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(32);
    for (unsigned int i = 0; i < length; ++i) {
        // The high nibble comes first: the byte 0x3F gives "3F".
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

} // namespace quillan::formats
