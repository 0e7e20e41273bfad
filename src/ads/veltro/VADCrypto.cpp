/*
 * Packs an identifier into a fixed 48-byte record, encrypts it and hands it out as a dictionary of
 * text and numbers, and does the reverse. Encryption fills the record, checksums its first 44
 * bytes, derives key and vector from the seed, and writes the ciphertext as hexadecimal.
 * Decryption derives the same key and vector from the seed carried in the dictionary, then trusts
 * nothing in the result until size, checksum and time have passed. The layout and the two texts
 * must therefore agree on both sides.
 */
#include "src/ads/veltro/VADCrypto.h"

#include "platform/foundation/Date.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Cipher.h"
#include "src/ads/veltro/VADUtilities.h"

#include <cctype>
#include <cstring>
#include <random>

namespace quillan::veltro {
namespace {

// Layout, numbers little-endian: version at 0, time at 4, identifier at 8 to 39, four zero bytes
// at 40, checksum at 44.
constexpr std::size_t kRecordSize = 48;
constexpr std::size_t kIdentifierSize = 32;
constexpr std::uint32_t kRecordVersion = 1;
constexpr std::uint32_t kAdlerModulus = 65521;

void putLittleEndian(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t readLittleEndian(const std::uint8_t* at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t(at[i]) << (8 * i);
    return value;
}

// The bound of 16 is the number of bytes salted() reads from the text, so a shorter one would be
// read past its end. The fallback is not measured, so a new built-in text must have at least 16
// characters too.
std::string settingText(const char* key, const char* fallback) {
    std::string text = foundation::UserDefaults::standardUserDefaults()->stringForKey(key);
    // A text too short to fill a key falls back to the built-in one rather than a weaker key.
    return text.size() >= 16 ? text : std::string(fallback);
}

// Only the first 16 characters of the text take part; the rest of a longer setting changes
// nothing.
foundation::Data salted(std::uint32_t seed, const std::string& text) {
    foundation::Data out(16);
    SaltBuffer(seed, text.data(), out.data(), out.size());
    return out;
}

foundation::Data keyFor(std::uint32_t seed) {
    return salted(seed, settingText(kVADCryptoKeyTextSetting, kVADCryptoDefaultKeyText));
}
foundation::Data vectorFor(std::uint32_t seed) {
    return salted(seed, settingText(kVADCryptoVectorTextSetting, kVADCryptoDefaultVectorText));
}

// Zero is drawn again because encryptIdentifier refuses it: exclusive-or with 0 would leave the
// texts unsalted. Each thread has its own generator, so no lock is needed.
std::uint32_t randomSeed() {
    static thread_local std::mt19937 generator{std::random_device{}()};
    std::uint32_t seed = 0;
    while (seed == 0) seed = static_cast<std::uint32_t>(generator());
    return seed;
}

// A number the record's fields can come from: whole and within 32 bits.
std::optional<std::uint32_t> recordNumber(const foundation::Value& value) {
    if (!value.isNumber() && !value.isString()) return std::nullopt;
    const long long number = value.integerValue();
    // Checked before the cast, which would otherwise wrap: 4294967296 is refused here instead of
    // becoming 0.
    if (number < 0 || number > 0xFFFFFFFFLL) return std::nullopt;
    return static_cast<std::uint32_t>(number);
}

} // namespace

// The bytes 01 02 give a = 1, b = 1, then a = 3, b = 4, so the result is 0x00040003. Null gives 0.
std::uint32_t VADCryptoCalculateCRC(const void* bytes, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::uint32_t a = 0, b = 0;
    if (!p) return 0;
    // 5552 bytes is the most that can be summed before B could pass 32 bits.
    while (length >= 5552) {
        // 347 runs of 16 are the 5552 bytes; both sums are reduced after each such block.
        for (int run = 0; run < 347; ++run)
            for (int i = 0; i < 16; ++i) {
                a += *p++;
                b += a;
            }
        a %= kAdlerModulus;
        b %= kAdlerModulus;
        length -= 5552;
    }
    // Fewer than 5552 bytes are left here, so the sums can wait for the reduction in the return
    // line.
    while (length >= 16) {
        for (int i = 0; i < 16; ++i) {
            a += *p++;
            b += a;
        }
        length -= 16;
    }
    while (length--) {
        a += *p++;
        b += a;
    }
    return ((b % kAdlerModulus) << 16) | (a % kAdlerModulus);
}

std::string VADCryptoConvertDataBufferToHexString(const void* bytes, std::size_t length) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::string text;
    if (!p) return text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        text += kDigits[p[i] >> 4];
        text += kDigits[p[i] & 0x0F];
    }
    return text;
}

int HexCharacterToInt(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// "4F" becomes 4 * 16 + 15 = 79. An odd last character is ignored, and a character that is no
// digit counts as 0 without an error, so damaged text only shows up later, in decryption or the
// checksum.
foundation::Data VADCryptoConvertHexStringToDataBuffer(std::string_view text) {
    foundation::Data data(text.size() / 2);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // HexCharacterToInt knows upper case only, hence toupper; the cast keeps negative char
        // values out of it, which would be undefined.
        const char high = static_cast<char>(std::toupper(static_cast<unsigned char>(text[2 * i])));
        const char low = static_cast<char>(std::toupper(static_cast<unsigned char>(text[2 * i + 1])));
        data[i] = static_cast<std::uint8_t>(HexCharacterToInt(high) * 16 + HexCharacterToInt(low));
    }
    return data;
}

void SaltBuffer(std::uint32_t seed, const void* source, void* destination, std::size_t length) {
    const auto* in = static_cast<const std::uint8_t*>(source);
    auto* out = static_cast<std::uint8_t*>(destination);
    // With seed 0x01020304 the bytes meet 04, 03, 02, 01, then 04 again. Applying the same seed
    // twice restores the source.
    for (std::size_t i = 0; i < length; ++i) out[i] = in[i] ^ static_cast<std::uint8_t>(seed >> (8 * (i % 4)));
}

std::optional<foundation::Dictionary> VADCrypto::encryptIdentifier(std::string_view identifier, std::uint32_t time,
                                                                   std::uint32_t seed) {
    if (seed == 0) return std::nullopt;
    foundation::Data record(kRecordSize, 0);
    putLittleEndian(&record[0], kRecordVersion);
    putLittleEndian(&record[4], time);
    // A longer identifier is cut to 32 bytes; a shorter one leaves the zeros the record was filled
    // with.
    std::memcpy(&record[8], identifier.data(), std::min(identifier.size(), kIdentifierSize));
    putLittleEndian(&record[44], VADCryptoCalculateCRC(record.data(), 44));
    const auto ciphertext = security::aes128CBCEncrypt(record, keyFor(seed), vectorFor(seed));
    // 48 is a whole number of 16-byte blocks, so padding adds a full one: 64 bytes, or 128
    // hexadecimal digits.
    if (!ciphertext || ciphertext->size() != EncryptionSizes{}.outputBufferSize) return std::nullopt;
    return foundation::Dictionary{
        {kVADCryptoVersion, foundation::Value(static_cast<long long>(kRecordVersion))},
        {kVADCryptoIdentifier, foundation::Value(std::string(identifier.substr(0, kIdentifierSize)))},
        {kVADCryptoTimestamp, foundation::Value(static_cast<long long>(time))},
        {kVADCryptoInitialVectorSeed, foundation::Value(static_cast<long long>(seed))},
        {kVADCryptoEncodedData,
         foundation::Value(VADCryptoConvertDataBufferToHexString(ciphertext->data(), ciphertext->size()))},
    };
}

std::optional<foundation::Dictionary> VADCrypto::encryptMobileIdentifier() {
    const auto now = static_cast<std::uint32_t>(foundation::Clock::now().unix());
    return encryptIdentifier(VADUtilities::deviceIdentifier(), now, randomSeed());
}

std::optional<foundation::Dictionary> VADCrypto::decryptMobileIdentifier(const foundation::Dictionary& encrypted) {
    const foundation::Value* version = encrypted.find(kVADCryptoVersion);
    const foundation::Value* seedValue = encrypted.find(kVADCryptoInitialVectorSeed);
    const foundation::Value* data = encrypted.find(kVADCryptoEncodedData);
    // The version only has to be present; the one returned is read from the decrypted record, as
    // are the identifier and time.
    if (!version || !seedValue || !data || !data->isString()) return std::nullopt;
    const auto seed = recordNumber(*seedValue);
    if (!seed) return std::nullopt;
    const auto plain =
        security::aes128CBCDecrypt(VADCryptoConvertHexStringToDataBuffer(*data->string()), keyFor(*seed), vectorFor(*seed));
    // The fixed offsets read below rely on this size.
    if (!plain || plain->size() != kRecordSize) return std::nullopt;
    if (VADCryptoCalculateCRC(plain->data(), 44) != readLittleEndian(&(*plain)[44])) return std::nullopt;
    const std::uint32_t time = readLittleEndian(&(*plain)[4]);
    // A record of zeros alone passes the checksum, since both sums start at 0 and stay there; this
    // test is what refuses it.
    if (time == 0) return std::nullopt;
    return foundation::Dictionary{
        {kVADCryptoVersion, foundation::Value(static_cast<long long>(readLittleEndian(&(*plain)[0])))},
        {kVADCryptoIdentifier, foundation::Value(std::string(plain->begin() + 8, plain->begin() + 8 + kIdentifierSize))},
        {kVADCryptoTimestamp, foundation::Value(static_cast<long long>(time))},
        {kVADCryptoInitialVectorSeed, foundation::Value(static_cast<long long>(*seed))},
        {kVADCryptoEncodedData, *data},
    };
}

} // namespace quillan::veltro
