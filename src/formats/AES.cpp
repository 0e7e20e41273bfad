#include "src/formats/AES.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

namespace quillan::formats::AES {

std::optional<foundation::Data> AESEncryptWithKey(const foundation::Data& data, const foundation::Data& key) {
    if (key.empty()) return std::nullopt;
    std::array<unsigned char, 16> keyBytes{};
    std::copy_n(key.begin(), std::min(key.size(), keyBytes.size()), keyBytes.begin());
    const std::array<unsigned char, 16> iv{};
    if (data.size() > static_cast<std::size_t>(INT_MAX) - 16) return std::nullopt;

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
    if (!context) return std::nullopt;
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, keyBytes.data(), iv.data()) != 1)
        return std::nullopt;
    foundation::Data out(data.size() + 16);
    int written = 0;
    if (!data.empty() &&
        EVP_EncryptUpdate(context.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1)
        return std::nullopt;
    int last = 0;
    if (EVP_EncryptFinal_ex(context.get(), out.data() + written, &last) != 1) return std::nullopt;
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

} // namespace quillan::formats::AES
