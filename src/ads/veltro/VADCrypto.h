#pragma once
// The device identifier for the network's ad-preferences page, not in clear: a 48-byte record
// (version, creation time, the identifier, a checksum) encrypted with AES-128-CBC under a key and
// vector salted with a random seed per record. The two texts the key and vector are salted from
// are settings ("veltro_identifier_key_text", "veltro_identifier_vector_text") whose defaults are
// built in; both sides of the page must share them. Any thread.

#include "platform/foundation/Value.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillan::veltro {

inline constexpr const char* kVADCryptoVersion = "v";
inline constexpr const char* kVADCryptoIdentifier = "id";
inline constexpr const char* kVADCryptoTimestamp = "t";
inline constexpr const char* kVADCryptoInitialVectorSeed = "ivs";
inline constexpr const char* kVADCryptoEncodedData = "d";

inline constexpr const char* kVADCryptoKeyTextSetting = "veltro_identifier_key_text";
inline constexpr const char* kVADCryptoVectorTextSetting = "veltro_identifier_vector_text";
inline constexpr const char* kVADCryptoDefaultKeyText = "qln-veltro-id-key.v1";
inline constexpr const char* kVADCryptoDefaultVectorText = "qln-veltro-id-ivec.v1";

class VADCrypto {
public:
    // {"v", "id", "t", "ivs", "d"}; nothing when encryption fails.
    static std::optional<foundation::Dictionary> encryptMobileIdentifier();
    // The same record made for a given identifier, time and seed (the seed must not be 0).
    static std::optional<foundation::Dictionary> encryptIdentifier(std::string_view identifier, std::uint32_t time,
                                                                   std::uint32_t seed);
    // The record's fields with the given "d"; nothing for a damaged, foreign or empty record.
    static std::optional<foundation::Dictionary> decryptMobileIdentifier(const foundation::Dictionary& encrypted);
};

// The record's checksum: Adler-32's two sums, both starting at 0.
std::uint32_t VADCryptoCalculateCRC(const void* bytes, std::size_t length);
// Two upper-case hexadecimal digits per byte.
std::string VADCryptoConvertDataBufferToHexString(const void* bytes, std::size_t length);
// length/2 bytes, high digit first; digits are read through HexCharacterToInt.
foundation::Data VADCryptoConvertHexStringToDataBuffer(std::string_view text);
// 0-9 for "0"-"9", 10-15 for "A"-"F", 0 for anything else.
int HexCharacterToInt(char c);
// Each byte of source combined by exclusive-or with the seed's bytes in turn, lowest first.
void SaltBuffer(std::uint32_t seed, const void* source, void* destination, std::size_t length);

struct EncryptionSizes {
    std::size_t outputBufferSize = 64; // the 48-byte record and one padding block
    std::size_t keySize = 16;
};

} // namespace quillan::veltro
