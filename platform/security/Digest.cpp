/*
 * Hashes raw bytes with OpenSSL's one-shot calls and writes bytes out as hexadecimal. MD4 takes
 * its own path: legacyMD4() looks for OpenSSL's version once, and md4() and md4Implementation()
 * both go by that remembered answer, so they agree for the whole run; without it the MD4 class
 * does the work. An OpenSSL failure shows in two ways: the functions returning strings throw
 * std::runtime_error, while sha1() and sha256() return empty Data.
 */
#include "platform/security/Digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <array>
#include <cstring>
#include <stdexcept>

namespace quillan::security {

namespace {

// OpenSSL's MD4 from its legacy provider, loaded once into a library context of our own; null
// when the provider is not installed.
const EVP_MD* legacyMD4() {
    // The static's initialiser runs once even when several threads arrive together. A null result
    // is remembered too, so a provider that failed to load is not tried again.
    static const EVP_MD* md = [] () -> const EVP_MD* {
        OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
        if (!context) return nullptr;
        if (!OSSL_PROVIDER_load(context, "legacy")) {
            OSSL_LIB_CTX_free(context);
            return nullptr;
        }
        // The context and the fetched digest live for the run.
        return EVP_MD_fetch(context, "MD4", nullptr);
    }();
    return md;
}

std::string digest(const EVP_MD* md, std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!md || EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr) != 1)
        throw std::runtime_error("digest unavailable");
    return std::string(reinterpret_cast<const char*>(out), length);
}

// RFC 1320.
class MD4 {
public:
    // Feeds the whole 64-byte blocks straight from the input, then one or two padded blocks from
    // `tail`. For 150 bytes, whole is 128 and rest is 22. state_ is not reset afterwards, so an
    // object serves for one message only.
    std::string digest(std::string_view bytes) {
        const std::uint64_t bitLength = static_cast<std::uint64_t>(bytes.size()) * 8;
        std::size_t whole = bytes.size() / 64 * 64;
        for (std::size_t i = 0; i < whole; i += 64) block(reinterpret_cast<const unsigned char*>(bytes.data()) + i);
        unsigned char tail[128] = {};
        const std::size_t rest = bytes.size() - whole;
        // An empty view may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (rest) std::memcpy(tail, bytes.data() + whole, rest);
        tail[rest] = 0x80;
        // The 0x80 byte and the 8 length bytes need 9 places after the rest: 55 bytes just fit in
        // 64, 56 need a second block.
        const std::size_t tailLength = rest < 56 ? 64 : 128;
        // The length is in bits, low byte first: a 3-byte message puts 24 in tail[56] and zeros
        // after it.
        for (int i = 0; i < 8; ++i) tail[tailLength - 8 + i] = static_cast<unsigned char>(bitLength >> (8 * i));
        for (std::size_t i = 0; i < tailLength; i += 64) block(tail + i);
        std::string out(16, '\0');
        for (int i = 0; i < 4; ++i)
            for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>(state_[i] >> (8 * b));
        return out;
    }

private:
    // s must stay within 1 to 31, since a shift by 32 is undefined; the shift tables hold 3 to 15
    // and 19.
    static std::uint32_t rotate(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

    void block(const unsigned char* p) {
        std::uint32_t x[16];
        // Words are put together byte by byte, low byte first, so the result depends on neither
        // the machine's byte order nor the alignment of p.
        for (int i = 0; i < 16; ++i)
            x[i] = std::uint32_t{p[i * 4]} | std::uint32_t{p[i * 4 + 1]} << 8 | std::uint32_t{p[i * 4 + 2]} << 16 |
                   std::uint32_t{p[i * 4 + 3]} << 24;
        std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        // f takes y's bit where x is set and z's where it is not; g gives the bit that at least
        // two of the three hold.
        auto f = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); };
        auto g = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (x & z) | (y & z); };
        auto h = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };
        static constexpr int kShift1[4] = {3, 7, 11, 19}, kShift2[4] = {3, 5, 9, 13}, kShift3[4] = {3, 9, 11, 15};
        static constexpr int kOrder2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
        static constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
        // Each step updates one of a, b, c, d in turn (a, d, c, b as the rounds name them).
        std::uint32_t* regs[4] = {&a, &d, &c, &b};
        // At i = 0, r is a and s1, s2, s3 are b, c, d; at i = 1, r is d and they are a, b, c. Each
        // step needs the values just written, so the steps cannot be reordered.
        for (int i = 0; i < 16; ++i) {
            std::uint32_t& r = *regs[i % 4];
            std::uint32_t& s1 = *regs[(i + 3) % 4]; // the register after r in a, b, c, d order
            std::uint32_t& s2 = *regs[(i + 2) % 4];
            std::uint32_t& s3 = *regs[(i + 1) % 4];
            r = rotate(r + f(s1, s2, s3) + x[i], kShift1[i % 4]);
        }
        for (int i = 0; i < 16; ++i) {
            std::uint32_t& r = *regs[i % 4];
            std::uint32_t& s1 = *regs[(i + 3) % 4];
            std::uint32_t& s2 = *regs[(i + 2) % 4];
            std::uint32_t& s3 = *regs[(i + 1) % 4];
            r = rotate(r + g(s1, s2, s3) + x[kOrder2[i]] + 0x5A827999u, kShift2[i % 4]);
        }
        for (int i = 0; i < 16; ++i) {
            std::uint32_t& r = *regs[i % 4];
            std::uint32_t& s1 = *regs[(i + 3) % 4];
            std::uint32_t& s2 = *regs[(i + 2) % 4];
            std::uint32_t& s3 = *regs[(i + 1) % 4];
            r = rotate(r + h(s1, s2, s3) + x[kOrder3[i]] + 0x6ED9EBA1u, kShift3[i % 4]);
        }
        // Adding the block's result to the state it began from, modulo 2^32, carries every earlier
        // block into the next.
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
    }

    std::array<std::uint32_t, 4> state_{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
};

} // namespace

std::string builtInMD4(std::string_view bytes) { return MD4().digest(bytes); }

MD4Implementation md4Implementation() {
    return legacyMD4() ? MD4Implementation::OpenSSLLegacyProvider : MD4Implementation::BuiltIn;
}

std::string md4(std::string_view bytes) {
    if (const EVP_MD* md = legacyMD4()) return digest(md, bytes);
    return builtInMD4(bytes);
}

std::string md5(std::string_view bytes) { return digest(EVP_md5(), bytes); }

std::string hmacMD5(std::string_view key, std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // HMAC returns null on failure. Passing our own `out` keeps it from using a static buffer that
    // threads would share.
    if (!HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
              bytes.size(), out, &length))
        throw std::runtime_error("HMAC-MD5 unavailable");
    return std::string(reinterpret_cast<const char*>(out), length);
}

std::string hexString(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The bytes are taken as unsigned, because a negative char would index before the table; 0xAF
    // gives "af".
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

namespace {
foundation::Data digestData(const EVP_MD* md, const void* bytes, std::size_t size) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // No digest is empty, so a caller can tell failure by the size of the result.
    if (EVP_Digest(bytes, size, out, &length, md, nullptr) != 1) return {};
    return foundation::Data(out, out + length);
}
} // namespace

foundation::Data sha1(const void* bytes, std::size_t size) { return digestData(EVP_sha1(), bytes, size); }

foundation::Data sha256(const void* bytes, std::size_t size) { return digestData(EVP_sha256(), bytes, size); }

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
    // CRYPTO_memcmp goes through all the bytes instead of stopping at the first difference, and
    // needs the equal sizes checked above. Two empty views are equal without their pointers being
    // passed on.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace quillan::security
