#pragma once
// AES-128 in CBC mode with PKCS#7 padding over OpenSSL, under the caller's key and
// initialisation vector. Any thread.

#include "platform/foundation/Value.h"

#include <cstddef>
#include <optional>

namespace quillan::security {

inline constexpr std::size_t kAES128KeySize = 16;
inline constexpr std::size_t kAESBlockSize = 16;

// The ciphertext: the plaintext's length rounded up to the next multiple of 16, a whole padding
// block more when it already is one. Nothing when the key or the vector is not 16 bytes.
std::optional<foundation::Data> aes128CBCEncrypt(const foundation::Data& plaintext, const foundation::Data& key,
                                                 const foundation::Data& initializationVector);

// The plaintext. Nothing when the key or the vector is not 16 bytes, the ciphertext is not a
// whole number of blocks, or its last block does not end in valid padding (a wrong key usually
// shows that way; the padding is no integrity check, so callers that must know keep their own).
std::optional<foundation::Data> aes128CBCDecrypt(const foundation::Data& ciphertext, const foundation::Data& key,
                                                 const foundation::Data& initializationVector);

} // namespace quillan::security
