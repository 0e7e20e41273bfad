/*
 * Holds the digest functions to fixed hexadecimal answers and to each other. MD4 has two routes,
 * md4() and builtInMD4(), and both must give the same bytes, so the vectors hold with or without
 * OpenSSL's legacy provider. A separate test ties the route md4Implementation() reports to whether
 * the provider library is on disk. The tests share no variables and need no order among
 * themselves.
 */
#include "platform/security/Digest.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <filesystem>

namespace quillan::security {
namespace {

TEST(Digest, MD4MatchesTheRFCVectorsWhicheverImplementationAnswers) {
    const struct {
        std::string text;
        const char* md4;
    } cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hexString(md4(c.text)), c.md4);
        // Called directly, because md4() may be answered by OpenSSL and would then leave the
        // built-in code untested.
        EXPECT_EQ(hexString(builtInMD4(c.text)), c.md4);
    }
    // Lengths around the padding boundary agree between the two.
    for (std::size_t n : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 1000u})
        EXPECT_EQ(builtInMD4(std::string(n, 'q')), md4(std::string(n, 'q'))) << n;
}

TEST(Digest, MD4ComesFromOpenSSLsLegacyProviderWhereItIsInstalled) {
    // "MODULESDIR: \"/usr/lib/.../ossl-modules\"": where the providers are looked for.
    std::string dir = OpenSSL_version(OPENSSL_MODULES_DIR);
    // Keeps what stands between the first two quotes. Without a quote, find() gives npos, npos + 1
    // wraps to 0, and the whole text stays.
    dir = dir.substr(dir.find('"') + 1);
    dir = dir.substr(0, dir.find('"'));
    const bool installed = std::filesystem::exists(std::filesystem::path(dir) / "legacy.so");
    EXPECT_EQ(md4Implementation(),
              installed ? MD4Implementation::OpenSSLLegacyProvider : MD4Implementation::BuiltIn)
        << dir;
    // Loading it into a context of our own leaves the default context as it was: MD4 is still
    // not offered there.
    EVP_MD* plain = EVP_MD_fetch(nullptr, "MD4", nullptr);
    EXPECT_EQ(plain, nullptr);
    // EVP_MD_free accepts null, so this also holds when the fetch found nothing, as expected.
    EVP_MD_free(plain);
}

TEST(Digest, HMACMD5MatchesTheRFCVectors) {
    EXPECT_EQ(hexString(hmacMD5(std::string(16, '\x0b'), "Hi There")), "9294727a3638bb1c13f48ef8158bfc9d");
    EXPECT_EQ(hexString(hmacMD5("Jefe", "what do ya want for nothing?")), "750c783e6ab0b503eaa86e310a5db738");
    EXPECT_EQ(hexString(hmacMD5(std::string(16, '\xaa'), std::string(50, '\xdd'))),
              "56be34521d144c88dbb8c733f0e8b3f6");
    EXPECT_EQ(hexString(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Digest, Sha1OfKnownTexts) {
    EXPECT_EQ(lowercaseHex(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(lowercaseHex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1("abc").size(), 20u);
}

TEST(Digest, ConstantTimeEquality) {
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_TRUE(constantTimeEquals("secret", "secret"));
    EXPECT_FALSE(constantTimeEquals("secret", "secreT"));
    // A text that merely begins with the other one must not count as equal.
    EXPECT_FALSE(constantTimeEquals("secret", "secrets"));
    EXPECT_EQ(lowercaseHex({0x00, 0x0f, 0xf0, 0xff}), "000ff0ff");
}

} // namespace
} // namespace quillan::security
