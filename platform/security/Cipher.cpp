/*
 * Encrypts or decrypts a whole buffer in one call: both public functions go through run(), which
 * checks the sizes, takes one OpenSSL context through init, update and final, and answers nullopt
 * for a refused size or an OpenSSL failure.
 */
#include "platform/security/Cipher.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace quillan::security {

namespace {

std::optional<foundation::Data> run(bool encrypt, const foundation::Data& input, const foundation::Data& key,
                                    const foundation::Data& iv) {
    if (key.size() != kAES128KeySize || iv.size() != kAESBlockSize) return std::nullopt;
    // OpenSSL counts in int; taking a block off the limit keeps the padded length, written + last,
    // within int as well.
    if (input.size() > static_cast<std::size_t>(INT_MAX) - kAESBlockSize) return std::nullopt;
    // Padding makes even an empty plaintext one block long, so an empty ciphertext is refused like
    // a partial block.
    if (!encrypt && (input.empty() || input.size() % kAESBlockSize != 0)) return std::nullopt;

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
    if (!context) return std::nullopt;
    if (EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        return std::nullopt;
    foundation::Data out(input.size() + kAESBlockSize);
    int written = 0;
    if (!input.empty() &&
        EVP_CipherUpdate(context.get(), out.data(), &written, input.data(), static_cast<int>(input.size())) != 1)
        return std::nullopt;
    int last = 0;
    // Encrypting, this writes the padded last block: 20 bytes give 16 from the update and 16 here.
    // Decrypting, it fails on bad padding.
    if (EVP_CipherFinal_ex(context.get(), out.data() + written, &last) != 1) return std::nullopt;
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

} // namespace

std::optional<foundation::Data> aes128CBCEncrypt(const foundation::Data& plaintext, const foundation::Data& key,
                                                 const foundation::Data& initializationVector) {
    return run(true, plaintext, key, initializationVector);
}

std::optional<foundation::Data> aes128CBCDecrypt(const foundation::Data& ciphertext, const foundation::Data& key,
                                                 const foundation::Data& initializationVector) {
    return run(false, ciphertext, key, initializationVector);
}

} // namespace quillan::security
