// SHA-256 and AES-128-CBC held to python3's hashlib and python3-cryptography over the same bytes.
#include "platform/security/Cipher.h"
#include "platform/security/Digest.h"
#include "tests/support/ExternalPeer.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace quillan::security {
namespace {

using foundation::Data;

// Reads lines "key iv plaintext" (hexadecimal, "-" for empty) and answers, per line,
// "sha256(plaintext) ciphertext".
constexpr const char* kPeer = R"(
import hashlib, sys
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
def unhex(t):
    return b'' if t == '-' else bytes.fromhex(t)
for line in sys.stdin:
    key, iv, plain = (unhex(t) for t in line.split())
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plain) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    print(hashlib.sha256(plain).hexdigest(), (encryptor.update(padded) + encryptor.finalize()).hex())
)";

// Each draw keeps only its low eight bits. The generator comes in by reference, so successive
// calls continue one sequence, and the fixed seed in the test repeats the same cases on each run.
Data randomBytes(std::mt19937& random, std::size_t n) {
    Data out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
}

// The peer splits a line on whitespace and unpacks exactly three fields, so an empty plaintext
// needs a visible token or the unpacking would fail.
std::string hexOrDash(const Data& bytes) { return bytes.empty() ? "-" : lowercaseHex(bytes); }

TEST(Cipher, SHA256AndAESCBCAgreeWithPython) {
    std::mt19937 random(52);
    struct Case {
        Data key, iv, plain;
    };
    // SHA-256 padding takes at least nine bytes, so 55 bytes still fit one 64-byte block and 56
    // spill into a second. For AES the edges are the multiples of 16, where padding adds a whole
    // block.
    std::vector<Case> cases;
    // Around the block boundaries, and one long run.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 48u, 55u, 56u, 63u, 64u, 65u, 1000u, 70000u})
        cases.push_back({randomBytes(random, 16), randomBytes(random, 16), randomBytes(random, n)});
    // One process answers the whole batch, so its output lines pair with the cases by order alone.
    std::string input;
    for (const auto& c : cases) input += hexOrDash(c.key) + " " + hexOrDash(c.iv) + " " + hexOrDash(c.plain) + "\n";

    auto result = test::runProcess({test::python3Path(), "-c", kPeer}, input);
    ASSERT_EQ(result.status, 0) << result.err;
    std::istringstream lines(result.out);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain.size());
        std::string digest, cipher;
        ASSERT_TRUE(lines >> digest >> cipher);
        EXPECT_EQ(lowercaseHex(sha256(c.plain)), digest);
        auto ours = aes128CBCEncrypt(c.plain, c.key, c.iv);
        ASSERT_TRUE(ours);
        EXPECT_EQ(lowercaseHex(*ours), cipher);
        // PKCS#7 pads by 1 to 16 bytes, never by none: 0 and 15 bytes give 16, 16 give 32, and
        // 70000 give 70016.
        EXPECT_EQ(ours->size(), (c.plain.size() / 16 + 1) * 16);
        EXPECT_EQ(aes128CBCDecrypt(*ours, c.key, c.iv), c.plain);
    }
}

TEST(Cipher, SHA256OfKnownTexts) {
    EXPECT_EQ(lowercaseHex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(lowercaseHex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256(Data{}).size(), 32u);
}

TEST(Cipher, TheVectorChangesTheCiphertext) {
    // The text is 50 bytes and pads to 64, so the padding sits in the fourth block, out of reach
    // of a wrong vector.
    const Data key(16, 7), plain = foundation::dataFromString("the same 48 bytes of record, twice over, encrypted");
    Data iv(16, 0);
    auto first = aes128CBCEncrypt(plain, key, iv);
    // CBC XORs the vector into the first block only, so on decryption this one bit turns byte 15
    // from 'e' (0x65) into 'd' (0x64).
    iv[15] = 1;
    auto second = aes128CBCEncrypt(plain, key, iv);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // Decrypting under the wrong vector spoils the first block only.
    auto wrong = aes128CBCDecrypt(*first, key, iv);
    ASSERT_TRUE(wrong);
    EXPECT_NE(Data(wrong->begin(), wrong->begin() + 16), Data(plain.begin(), plain.begin() + 16));
    EXPECT_EQ(Data(wrong->begin() + 16, wrong->end()), Data(plain.begin() + 16, plain.end()));
}

TEST(Cipher, RefusesWhatItCannotUse) {
    // Seven bytes encrypt to a single block of 16, so the rows below that cut or add a byte hand
    // in 15 and 17.
    const Data key(16, 1), iv(16, 2), plain = foundation::dataFromString("message");
    auto cipher = aes128CBCEncrypt(plain, key, iv);
    ASSERT_TRUE(cipher);
    const struct {
        const char* what;
        Data input, key, iv;
        bool encrypt;
    } cases[] = {
        {"short key", plain, Data(15, 1), iv, true},
        {"long key", plain, Data(17, 1), iv, true},
        {"empty key", plain, Data{}, iv, true},
        {"short vector", plain, key, Data(8, 2), true},
        {"no vector", *cipher, key, Data{}, false},
        {"empty ciphertext", Data{}, key, iv, false},
        {"part of a block", Data(cipher->begin(), cipher->end() - 1), key, iv, false},
        {"a block and a byte", [&] { Data d = *cipher; d.push_back(0); return d; }(), key, iv, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.encrypt ? aes128CBCEncrypt(c.input, c.key, c.iv) : aes128CBCDecrypt(c.input, c.key, c.iv));
    }
    // A last block whose padding is not PKCS#7: the plaintext 16 bytes of 0x00 encrypted without
    // padding (the first block of a padded encryption of them) decrypts to a zero pad byte.
    auto zeros = aes128CBCEncrypt(Data(16, 0), key, iv);
    ASSERT_TRUE(zeros);
    // Length, key and vector are all valid here, which leaves the padding as the only ground for
    // refusal: a pad byte must be 1 to 16.
    EXPECT_FALSE(aes128CBCDecrypt(Data(zeros->begin(), zeros->begin() + 16), key, iv));
}

} // namespace
} // namespace quillan::security
