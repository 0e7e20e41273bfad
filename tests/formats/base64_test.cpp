/*
 * Checks the Base64 functions in both their layers, string helpers over calls that fill a caller's
 * buffer, and then AES encryption. Expected values are fixed vectors, worked sizes or a round
 * trip; the last AES test decrypts through OpenSSL directly, so the cipher mode and padding are
 * confirmed by other code than the code under test. Inputs of a given length come from run(),
 * whose bytes depend on their position.
 */
#include "src/formats/AES.h"
#include "src/formats/Base64.h"

#include "platform/foundation/Error.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

using namespace quillan::formats;
using quillan::foundation::Data;
using quillan::foundation::dataFromString;

namespace {

Data bytes(std::initializer_list<int> values) {
    Data d;
    for (int v : values) d.push_back(static_cast<std::uint8_t>(v));
    return d;
}

Data fromHex(const std::string& hex) {
    Data d;
    // Two digits make one byte; a last digit without a partner is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) d.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return d;
}

std::string toHex(const Data& data) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Data run(std::size_t n) {
    Data d(n);
    // The values go 1, 8, 15 and so on modulo 256 and repeat only after 256 bytes, so a shifted,
    // lost or swapped byte shows up in a comparison.
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return d;
}

} // namespace

TEST(Base64Test, Rfc4648VectorsBothWays) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(Base64Additions::encodeBase64ForData(dataFromString(plain)), encoded);
        // The longest vector encodes to 8 characters, well short of a full line, so the wrapped
        // form must equal the plain one.
        EXPECT_EQ(Base64Additions::encodeWrappedBase64ForData(dataFromString(plain)), encoded);
        EXPECT_EQ(Base64Additions::decodeBase64ForString(encoded), dataFromString(plain));
    }
}

TEST(Base64Test, SizeEstimates) {
    const std::tuple<std::size_t, std::size_t, std::size_t> table[] = {
        // input bytes, encoded estimate, decoded estimate of that many characters
        {0, 0, 0}, {1, 4, 3}, {3, 4, 3}, {4, 8, 3}, {5, 8, 6}, {53, 74, 42}, {54, 74, 42}, {57, 78, 45}, {108, 148, 81},
    };
    // Encoding takes 4 characters for each started group of 3 bytes, plus 2 for each full 72
    // characters: 57 bytes give 19 * 4 = 76, plus 2 = 78. Decoding takes 3 bytes for each started
    // group of 4 characters: 57 give 15 * 3 = 45.
    for (auto [n, encoded, decoded] : table) {
        SCOPED_TRACE(n);
        EXPECT_EQ(EstimateBas64EncodedDataSize(n), encoded);
        EXPECT_EQ(EstimateBas64DecodedDataSize(n), decoded);
    }
}

TEST(Base64Test, WrapsWithCrLfAfterEvery72Characters) {
    // 54 bytes make 18 groups, exactly 72 characters, and the line break follows even though no
    // text comes after it.
    std::string wrapped54 = Base64Additions::encodeWrappedBase64ForData(run(54));
    EXPECT_EQ(wrapped54.size(), 74u);
    EXPECT_EQ(wrapped54.substr(72), "\r\n");
    std::string plain54 = Base64Additions::encodeBase64ForData(run(54));
    EXPECT_EQ(plain54.size(), 72u);
    EXPECT_EQ(plain54.find('\r'), std::string::npos);
    EXPECT_EQ(wrapped54.substr(0, 72), plain54);

    std::string wrapped57 = Base64Additions::encodeWrappedBase64ForData(run(57));
    EXPECT_EQ(wrapped57.size(), 78u);
    EXPECT_EQ(wrapped57.substr(72, 2), "\r\n");
    EXPECT_EQ(wrapped57.find('\r', 74), std::string::npos);
    EXPECT_EQ(Base64Additions::decodeBase64ForString(wrapped57), run(57));

    std::string wrapped200 = Base64Additions::encodeWrappedBase64ForData(run(200));
    // 200 bytes make 67 groups, or 268 characters, with 3 full lines: 268 + 6 = 274. The second
    // break sits at 72 + 2 + 72 = 146.
    EXPECT_EQ(wrapped200.size(), EstimateBas64EncodedDataSize(200));
    EXPECT_EQ(wrapped200.substr(146, 2), "\r\n");
    EXPECT_EQ(Base64Additions::decodeBase64ForString(wrapped200), run(200));

    // A last group of one or two bytes that fills its line ends that line too.
    for (std::size_t n : {52u, 53u, 106u, 107u}) {
        SCOPED_TRACE(n);
        std::string wrapped = Base64Additions::encodeWrappedBase64ForData(run(n));
        EXPECT_EQ(wrapped.size(), EstimateBas64EncodedDataSize(n));
        EXPECT_EQ(wrapped.substr(wrapped.size() - 2), "\r\n");
        EXPECT_EQ(Base64Additions::decodeBase64ForString(wrapped), run(n));
    }
}

TEST(Base64Test, FunctionLayerReportsTheEstimateAndRefusesSmallBuffers) {
    Data input = run(57);
    std::string buffer(100, '\0');
    // One less than the estimate of 78. The call is refused although the unwrapped text needs just
    // 76 characters, and the buffer must stay untouched.
    std::size_t length = 77;
    EXPECT_EQ(Base64EncodeData(input.data(), input.size(), buffer.data(), &length, false), 0);
    EXPECT_EQ(buffer, std::string(100, '\0'));
    length = buffer.size();
    EXPECT_EQ(Base64EncodeData(input.data(), input.size(), buffer.data(), &length, false), 1);
    // The length handed back is the estimate, line break included, not the length of the text. The
    // real 76 is found through the first NUL, which works because the buffer was filled with
    // zeros.
    EXPECT_EQ(length, 78u);
    EXPECT_EQ(std::string(buffer.c_str()).size(), 76u);

    const char text[] = "Zm9vYmFy";
    Data out(6);
    std::size_t outLength = 5;
    EXPECT_EQ(Base64DecodeData(text, 8, out.data(), &outLength), 0);
    outLength = 6;
    EXPECT_EQ(Base64DecodeData(text, 8, out.data(), &outLength), 1);
    EXPECT_EQ(outLength, 6u);
}

TEST(Base64Test, DecodingToleratesBlanksPaddingAndStrayBytes) {
    // The literal with the high bytes is split in two because a hex escape takes in every hex
    // digit after it, so the 9 would otherwise become part of \xff.
    const std::pair<std::string, std::string> table[] = {
        {"Zm9v YmFy", "foobar"},
        {" Z m9\r\nvY\tmF\x0by\x0c", "foobar"},
        {"Zm9vYg", "foob"},            // missing padding
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE", "fooba"},
        {"Zm9vYg==Zm9v", "foob"},      // nothing after the first "=" is decoded
        {"Zm9v=YmFy", "foo"},
        {"Zm\x80\xff" "9v", "foo"},   // high bytes are skipped
        {"Zm!9v*", "foo"},             // so is anything outside the alphabet
        {"Z", ""},                     // a lone value gives no byte
    };
    for (const auto& [text, plain] : table) {
        SCOPED_TRACE(text);
        Data out(EstimateBas64DecodedDataSize(text.size()) + 1);
        // The length goes in as the buffer's capacity and comes back as the number of bytes
        // written.
        std::size_t length = out.size();
        ASSERT_EQ(Base64DecodeData(text.data(), text.size(), out.data(), &length), 1);
        out.resize(length);
        EXPECT_EQ(out, dataFromString(plain));
    }
    // A NUL byte counts as the value 0 ("A").
    const char withNul[] = {'Z', 'm', '9', '\0'};
    // Four characters without padding give exactly three bytes. The array has no terminator, so
    // its length is passed by hand.
    Data out(3);
    std::size_t length = 3;
    ASSERT_EQ(Base64DecodeData(withNul, 4, out.data(), &length), 1);
    EXPECT_EQ(out, Base64Additions::decodeBase64ForString("Zm9A"));
}

TEST(Base64Test, TextThatIsNotAsciiDecodesToEmptyData) {
    // The string helper refuses the whole text here, valid "Zm9v" included, while Base64DecodeData
    // skips high bytes and decodes the rest.
    EXPECT_TRUE(Base64Additions::decodeBase64ForString("Zm9v\xc3\xa9").empty());
}

TEST(Base64Test, UrlSafeForms) {
    // These bytes split into the 6-bit values 62, 63, 62, 63, 63 and 32, so both characters that
    // differ between the two alphabets occur.
    Data data = bytes({0xfb, 0xff, 0xbf, 0xfe});
    EXPECT_EQ(Base64Additions::encodeBase64ForData(data), "+/+//g==");
    EXPECT_EQ(Base64Additions::encodeWebSafeBase64ForData(data), "-_-__g==");
    EXPECT_EQ(Base64Additions::decodeWebSafeBase64ForString("-_-__g=="), data);
    EXPECT_EQ(Base64Additions::decodeWebSafeBase64ForString("-_-__g"), data);
    // The web-safe decoder takes the ordinary alphabet as well, and the line above shows that it
    // does not need the padding.
    EXPECT_EQ(Base64Additions::decodeWebSafeBase64ForString("+/+//g=="), data);
}

TEST(AESTest, KnownAnswer) {
    Data key = fromHex("000102030405060708090a0b0c0d0e0f");
    Data plain = fromHex("00112233445566778899aabbccddeeff");
    auto cipher = AES::AESEncryptWithKey(plain, key);
    ASSERT_TRUE(cipher);
    // The plaintext is exactly one block, so padding adds a whole second one and the result is 32
    // bytes, or 64 hex digits.
    EXPECT_EQ(toHex(*cipher), "69c4e0d86a7b0430d8cdb78070b4c55a9e978e6d16b086570ef794ef97984232");
}

TEST(AESTest, SizesFollowPkcs7Padding) {
    Data key = dataFromString("0123456789abcdef");
    const std::pair<std::size_t, std::size_t> table[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {100, 112}};
    // Padding adds at least one byte, so the size is (n / 16 + 1) * 16: 15 gives 16, 16 gives 32
    // and 100 gives 112.
    for (auto [n, expected] : table) {
        SCOPED_TRACE(n);
        auto cipher = AES::AESEncryptWithKey(run(n), key);
        ASSERT_TRUE(cipher);
        EXPECT_EQ(cipher->size(), expected);
    }
}

TEST(AESTest, KeyIsZeroPaddedOrCutTo16Bytes) {
    Data plain = dataFromString("attack at dawn");
    Data shortKey = dataFromString("secret");
    Data padded = shortKey;
    padded.resize(16, 0);
    EXPECT_EQ(AES::AESEncryptWithKey(plain, shortKey), AES::AESEncryptWithKey(plain, padded));
    Data longKey = padded;
    // Bytes 17 and 18 of the key must make no difference to the result.
    longKey.push_back('X');
    longKey.push_back('Y');
    EXPECT_EQ(AES::AESEncryptWithKey(plain, longKey), AES::AESEncryptWithKey(plain, padded));
}

TEST(AESTest, EmptyKeyGivesNoCiphertext) {
    EXPECT_FALSE(AES::AESEncryptWithKey(dataFromString("message"), Data{}));
    // The key as the message screens get it: Base64 text from the keychain; nothing stored means
    // nothing decoded, which must not turn into encryption under the all-zero key.
    EXPECT_FALSE(AES::AESEncryptWithKey(dataFromString("message"), Base64Additions::decodeBase64ForString("")));
}

TEST(AESTest, DecryptsBackWithTheSameParameters) {
    // OpenSSL reads 16 bytes straight from this key below, with no padding or cutting, so it has
    // to decode to the full length: 24 characters less two pads give 16 bytes.
    Data key = Base64Additions::decodeBase64ForString("AAECAwQFBgcICQoLDA0ODw==");
    Data plain = run(45);
    auto cipher = AES::AESEncryptWithKey(plain, key);
    ASSERT_TRUE(cipher);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char iv[16] = {};
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv), 1);
    // A decrypting update may write up to one block more than its input, hence the extra 16 bytes.
    Data out(cipher->size() + 16);
    int n = 0, last = 0;
    ASSERT_EQ(EVP_DecryptUpdate(ctx, out.data(), &n, cipher->data(), static_cast<int>(cipher->size())), 1);
    // The final call writes behind the n bytes already there and fails if the padding is wrong; n
    // + last is then the 45 bytes of the plaintext.
    ASSERT_EQ(EVP_DecryptFinal_ex(ctx, out.data() + n, &last), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + last));
    EXPECT_EQ(out, plain);
}
