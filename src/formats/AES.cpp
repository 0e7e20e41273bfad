#include "src/formats/AES.h"

#include "platform/security/Cipher.h"

#include <algorithm>

namespace quillan::formats::AES {

std::optional<foundation::Data> AESEncryptWithKey(const foundation::Data& data, const foundation::Data& key) {
    if (key.empty()) return std::nullopt;
    foundation::Data keyBytes(security::kAES128KeySize, 0);
    std::copy_n(key.begin(), std::min(key.size(), keyBytes.size()), keyBytes.begin());
    return security::aes128CBCEncrypt(data, keyBytes, foundation::Data(security::kAESBlockSize, 0));
}

} // namespace quillan::formats::AES
