#pragma once
// One-call AES encryption of a byte buffer, as the message server expects it: AES-128-CBC,
// sixteen zero bytes of initialisation vector, PKCS#7 padding, the key zero-padded (or cut) to
// 16 bytes. There is no decryption counterpart.

#include "platform/foundation/Value.h"

#include <optional>
#include <string_view>

namespace quillan::formats::AES {

// The ciphertext (input length rounded up to the next multiple of 16, a whole padding block
// when already a multiple), or nothing on failure. An empty key is a failure: encrypting under
// the all-zero key would send the text as good as clear.
std::optional<foundation::Data> AESEncryptWithKey(const foundation::Data& data, const foundation::Data& key);

// The key bytes of a message key as a login brings it and the keychain keeps it (Base64 text), or
// nothing unless the text is standard Base64 (line breaks and blanks aside) of at least one byte.
// The shared decoder skips stray characters, which would turn a damaged text into some other key
// rather than into no key.
std::optional<foundation::Data> messageKeyFromText(std::string_view text);

} // namespace quillan::formats::AES
