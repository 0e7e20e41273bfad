// The strict Base64 coder: the encoding and decoding rules case by case, and random buffers held
// against python3's base64 module.
#include "src/ads/veltro/TKBase64.h"
#include "src/ads/veltro/TKStackTrace.h"
#include "tests/support/ExternalPeer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Outside the anonymous namespace: the loader names only code with external linkage.
class VeltroStackTrace : public testing::Test {
public:
    std::string traceFromMethod();
};

// Must stay a real call with its own frame, or the first line of the trace would name the test
// body that called it.
__attribute__((noinline)) std::string VeltroStackTrace::traceFromMethod() {
    std::string trace = quillan::veltro::TKStackTrace();
    asm volatile("" ::: "memory"); // keeps the call from becoming a tail call
    return trace;
}

namespace {

using quillan::foundation::Data;
using quillan::veltro::TKBase64;

// Takes the length from the view, so a NUL inside a std::string is carried over and does not cut
// the buffer short.
Data bytes(std::string_view text) { return Data(text.begin(), text.end()); }
std::string text(const Data& data) { return std::string(data.begin(), data.end()); }

// Decodes nothing itself. It turns an optional buffer into optional text, so that a missing result
// stays apart from an empty one and a failed comparison prints readable characters.
std::optional<std::string> decoded(std::optional<Data> data) {
    if (!data) return std::nullopt;
    return text(*data);
}

TEST(VeltroBase64, EncodesPaddedStandardAndUnpaddedOrPaddedWebSafe) {
    struct Case {
        // Two bytes show all the differences at once: fb ff splits into the six-bit values 62, 63
        // and 60. The standard form writes them as "+/8=", the web-safe form as "-_8=", and
        // without padding that is "-_8".
        std::string input, standard, webSafePadded, webSafe;
    };
    const std::vector<Case> cases = {
        {"abc", "YWJj", "YWJj", "YWJj"},
        {"a", "YQ==", "YQ==", "YQ"},
        {"ab", "YWI=", "YWI=", "YWI"},
        {"abcd", "YWJjZA==", "YWJjZA==", "YWJjZA"},
        {"\xfb\xff\xbf", "+/+/", "-_-_", "-_-_"},
        {"\xfb\xff", "+/8=", "-_8=", "-_8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(TKBase64::stringByEncodingData(bytes(c.input)), c.standard);
        // The encoder's result is itself a byte buffer here, and decoded() only makes text of it.
        // The same input goes through the buffer and the pointer forms, which must agree.
        EXPECT_EQ(decoded(TKBase64::encodeBytes(c.input.data(), c.input.size())), c.standard);
        EXPECT_EQ(TKBase64::stringByWebSafeEncodingData(bytes(c.input), true), c.webSafePadded);
        EXPECT_EQ(TKBase64::stringByWebSafeEncodingBytes(c.input.data(), c.input.size(), false), c.webSafe);
        EXPECT_EQ(decoded(TKBase64::webSafeEncodeData(bytes(c.input), false)), c.webSafe);
    }
    // Empty input gives no result, not an empty string, so a caller has to allow for nullopt even
    // when nothing is wrong with its data.
    EXPECT_EQ(TKBase64::stringByEncodingData({}), std::nullopt);
    EXPECT_EQ(TKBase64::webSafeEncodeBytes("", 0, true), std::nullopt);
}

TEST(VeltroBase64, DecodesStrictly) {
    // nullopt: no result.
    struct Case {
        std::string input;
        // What each decoder should give for the same input. They differ on the two alphabets and
        // on padding, which the web-safe one also does without.
        std::optional<std::string> standard, webSafe;
    };
    const std::nullopt_t none = std::nullopt;
    const std::vector<Case> cases = {
        {"YWJj", "abc", "abc"},
        {"YQ==", "a", "a"},
        {"YQ", none, "a"},                       // padding required only by the standard decoder
        {"YWI", none, "ab"},
        {"YWI=", "ab", "ab"},
        {"YW\nJj", "abc", "abc"},                // white space inside is skipped
        {" Y W J j ", "abc", "abc"},
        {"\tYWJj\r\n\v\f", "abc", "abc"},
        {"YQ==\n  ", "a", "a"},                  // and after the padding
        {"YQ=\n =", "a", "a"},                   // between the two padding characters
        {"YWJj\xa0", "abc", "abc"},              // 0xA0 and 0xFF count as white space in bytes
        {"YWJj\xff", "abc", "abc"},
        {"YQ==x", none, none},                   // only white space may follow the padding
        {"YQ=", none, none},                     // one "=" where two are needed
        {"YQ= ", none, none},
        {"YQ=x", none, none},
        {"YWJ*", none, none},                    // outside the alphabet
        {"+/+/", "\xfb\xff\xbf", none},          // "+" fails web-safe decoding
        {"-_-_", none, "\xfb\xff\xbf"},          // "-" fails standard decoding
        {"YR==", none, none},                    // left-over bits in the last character
        {"YWJ", none, none},
        {"YWK", none, none},
        {"=", none, none},                       // a lone "="
        {"=YWJ", none, none},                    // "=" first in a group
        {"Y=WJ", none, none},                    // "=" second in a group
        {"YWJjZ", none, none},                   // one character of a group
        {"YWJj=", none, none},                   // "=" first in the next group
        {"YWI=", "ab", "ab"},
        {"YWI=  ", "ab", "ab"},
        {"YWJ=", none, none},
        {"YWJ=x", none, none},
        {std::string("YWJj\0garbage", 12), "abc", "abc"}, // a NUL ends the text
        {std::string("YQ==\0x", 6), "a", "a"},
        {"", none, none},
        {"    ", none, none},                    // decodes to nothing
        // After whole groups, which are decoded several at a time.
        {"YWJjYWJjYWJjYWJj*WJj", none, none},
        {"YWJjYWJjYWJjYWJj-_-_", none, "abcabcabcabc\xfb\xff\xbf"},
        {"YWJjYWJjYWJjYWJjYW Jj YQ==", "abcabcabcabcabca", "abcabcabcabcabca"},
    };
    for (const Case& c : cases) {
        // Prints control bytes and NULs as escapes, so the trace tells apart cases that differ
        // only in white space.
        SCOPED_TRACE(testing::PrintToString(c.input));
        // The length is passed along with the pointer, so the bytes after a NUL do reach the
        // decoder, and it is the decoder that stops there.
        EXPECT_EQ(decoded(TKBase64::decodeBytes(c.input.data(), c.input.size())), c.standard);
        EXPECT_EQ(decoded(TKBase64::decodeData(bytes(c.input))), c.standard);
        EXPECT_EQ(decoded(TKBase64::webSafeDecodeBytes(c.input.data(), c.input.size())), c.webSafe);
        EXPECT_EQ(decoded(TKBase64::webSafeDecodeData(bytes(c.input))), c.webSafe);
    }
}

TEST(VeltroBase64, StringDecodersTakeOnlyASCIIText) {
    // Trailing white space is skipped in text just as it is in bytes.
    EXPECT_EQ(decoded(TKBase64::decodeString("YWJj \n")), "abc");
    EXPECT_EQ(decoded(TKBase64::webSafeDecodeString("YQ")), "a");
    // The same white space as a byte decodes, but is not ASCII text.
    EXPECT_EQ(TKBase64::decodeString("YWJj\xc2\xa0"), std::nullopt);
    // decodeBytes takes this very input and gives "abc", as the table above shows. The string form
    // refuses it because of the one byte above 0x7F.
    EXPECT_EQ(TKBase64::webSafeDecodeString("YWJj\xa0"), std::nullopt);
    // Wherever it stands in a longer text.
    const std::string groups = "YWJjYWJjYWJjYWJjYWJjYWJj";
    EXPECT_EQ(decoded(TKBase64::decodeString(groups + groups)), "abcabcabcabcabcabcabcabcabcabcabcabc");
    // The two bytes stand after 24 characters here and the single one after 4 in the next line, so
    // a check that looked only at the beginning or the end of the text would miss one of them.
    EXPECT_EQ(TKBase64::decodeString(groups + "\xc2\xa0" + groups), std::nullopt);
    EXPECT_EQ(TKBase64::decodeString("YWJj\xa0" + groups), std::nullopt);
}

TEST(VeltroBase64, ShortBuffersFailRatherThanOverflow) {
    // Four input bytes need two groups of four characters, so the output is 8 long and cannot fit.
    // The coder returns 0, which means failure; otherwise it returns the number of bytes written.
    char out[4];
    EXPECT_EQ(TKBase64::baseEncode(reinterpret_cast<const unsigned char*>("abcd"), 4, out, sizeof out,
                                   TKBase64::kStandardCharset, true),
              0u);
    // "YWJj" stands for three bytes, one more than there is room for.
    unsigned char plain[2];
    EXPECT_EQ(TKBase64::baseDecode(reinterpret_cast<const unsigned char*>("YWJj"), 4, plain, sizeof plain,
                                   TKBase64::kStandardCharset, true),
              0u);
    // The same small buffer is enough here, because the padded group gives only two bytes. The
    // room is measured against what is really written and not against three bytes a group.
    EXPECT_EQ(TKBase64::baseDecode(reinterpret_cast<const unsigned char*>("YWI="), 4, plain, sizeof plain,
                                   TKBase64::kStandardCharset, true),
              2u);
    EXPECT_EQ(std::string(plain, plain + 2), "ab");
}

// Writes the high half of each byte first, the order in which Python's bytes.fromhex reads them.
std::string hex(const Data& data) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto byte : data) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

TEST(VeltroBase64, RandomBuffersAgreeWithPython) {
    // The seed is fixed, so each run makes the same buffers and a failure can be repeated.
    std::mt19937 random(55);
    std::vector<Data> buffers;
    // The lengths leave all three remainders on division by three, and so all three paddings, both
    // for tiny buffers and around 64. None is zero: an empty line would vanish in Python's split
    // and move the later answers up by one.
    for (std::size_t length : {1u, 2u, 3u, 4u, 5u, 17u, 63u, 64u, 65u, 255u, 1000u, 4097u}) {
        Data data(length);
        for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
        buffers.push_back(std::move(data));
    }
    std::string input;
    // One line for each buffer, all given to a single Python process, whose answers come back in
    // the same order.
    for (const Data& data : buffers) input += hex(data) + "\n";
    const std::string script =
        "import base64, sys\n"
        "for line in sys.stdin.read().split():\n"
        "    b = bytes.fromhex(line)\n"
        "    print(base64.b64encode(b).decode(), base64.urlsafe_b64encode(b).decode().rstrip('='))\n";
    const auto result = quillan::test::runProcess({quillan::test::python3Path(), "-c", script}, input);
    ASSERT_EQ(result.status, 0) << result.err;
    std::istringstream lines(result.out);
    for (const Data& data : buffers) {
        std::string standard, webSafe;
        // Each answer line holds two words, the padded standard form and the web-safe form with
        // its padding stripped.
        lines >> standard >> webSafe;
        SCOPED_TRACE(data.size());
        EXPECT_EQ(TKBase64::stringByEncodingData(data), standard);
        EXPECT_EQ(TKBase64::stringByWebSafeEncodingData(data, false), webSafe);
        // Python's text is decoded too, and not only our own, so a mistake shared by the encoder
        // and the decoder cannot cancel itself out.
        EXPECT_EQ(TKBase64::decodeString(standard), data);
        EXPECT_EQ(TKBase64::webSafeDecodeString(webSafe), data);
    }
}

TEST_F(VeltroStackTrace, NamesTheCallingMethodAndNotItself) {
    const std::string trace = traceFromMethod();
    ASSERT_FALSE(trace.empty());
    const std::string first = trace.substr(0, trace.find('\n'));
    // rfind with position 0 can match only at the very start, so this asks whether the line begins
    // with "#0 ".
    EXPECT_EQ(first.rfind("#0 ", 0), 0u) << first;
    EXPECT_NE(first.find("-[VeltroStackTrace traceFromMethod]"), std::string::npos) << trace;
    // The whole trace is searched, not just its first line: the tracing function must leave itself
    // out everywhere.
    EXPECT_EQ(trace.find("TKStackTrace"), std::string::npos) << trace;
    // The frame carries the name of the binary it lies in, so this check depends on what the test
    // program is called.
    EXPECT_NE(first.find("test_ads_veltro"), std::string::npos) << first;
    EXPECT_NE(trace.back(), '\n');
    EXPECT_NE(trace.find("\n#1 "), std::string::npos);
}

TEST(VeltroStackTraceText, FormatsMethodFunctionAndUnknownFrames) {
    using quillan::veltro::TKStackAddressDescriptor;
    // The flag chooses the sign before the bracket, "+" when true and "-" when false. An empty
    // class name makes the frame a plain function, and the last frame, with nothing known, must
    // still give a full line.
    const TKStackAddressDescriptor frames[] = {
        {reinterpret_cast<const void*>(0x1234), "load", "Loader", false, "/usr/lib/libthing.so"},
        {reinterpret_cast<const void*>(0x10), "shared", "Loader", true, "/bin/app"},
        {reinterpret_cast<const void*>(0xabcdef), "main", "", false, "/bin/app"},
        {nullptr, "", "", false, ""},
    };
    // The library column is the last part of the path filled up to 35 characters: 11 for
    // libthing.so and 24 blanks. Addresses have at least eight hex digits. The backslash in the
    // last row keeps two question marks and a parenthesis from being read as a trigraph.
    EXPECT_EQ(quillan::veltro::TKStackTraceFromAddressDescriptors(frames, 4),
              "#0  libthing.so" + std::string(35 - 11, ' ') + " 0x00001234 -[Loader load]\n"
              "#1  app" + std::string(32, ' ') + " 0x00000010 +[Loader shared]\n"
              "#2  app" + std::string(32, ' ') + " 0x00abcdef main()\n"
              "#3  ??" + std::string(33, ' ') + " 0x00000000 ?\?()");
    const void* address = reinterpret_cast<const void*>(&quillan::veltro::TKStackTrace);
    TKStackAddressDescriptor descriptor;
    // A null list on either side gives 0 descriptors. With both present, the result is the number
    // filled in.
    EXPECT_EQ(quillan::veltro::TKGetStackAddressDescriptorsForAddresses(nullptr, &descriptor, 1), 0u);
    EXPECT_EQ(quillan::veltro::TKGetStackAddressDescriptorsForAddresses(&address, nullptr, 1), 0u);
    EXPECT_EQ(quillan::veltro::TKGetStackAddressDescriptorsForAddresses(&address, &descriptor, 1), 1u);
    EXPECT_EQ(descriptor.address, address);
}

} // namespace
