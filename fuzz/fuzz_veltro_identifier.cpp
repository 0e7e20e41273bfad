// Any identifier record offered for decryption: the seed from the first four bytes, the rest as
// the "d" text (as it stands, and as the hexadecimal of its bytes). A record that decrypts must
// hold the fields it was made from.
#include "src/ads/veltro/VADCrypto.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace quillan;
using namespace quillan::veltro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const long long seed = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<long long>(data[3]) << 24);
    const std::string text(reinterpret_cast<const char*>(data + 4), size - 4);
    for (const std::string& d : {text, VADCryptoConvertDataBufferToHexString(data + 4, size - 4)}) {
        const auto record = VADCrypto::decryptMobileIdentifier(
            {{"v", foundation::Value(1)}, {"ivs", foundation::Value(seed)}, {"d", foundation::Value(d)}});
        if (record && ((*record)["t"].integerValue() == 0 || (*record)["id"].string()->size() != 32)) std::abort();
    }
    // A record made from the input decrypts to the same fields.
    const std::string identifier = VADCryptoConvertDataBufferToHexString(data + 4, std::min<std::size_t>(16, size - 4));
    if (seed != 0 && identifier.size() == 32) {
        const auto made = VADCrypto::encryptIdentifier(identifier, 42, static_cast<std::uint32_t>(seed));
        if (!made) std::abort();
        const auto back = VADCrypto::decryptMobileIdentifier(*made);
        if (!back || (*back)["id"] != foundation::Value(identifier)) std::abort();
    }
    return 0;
}
