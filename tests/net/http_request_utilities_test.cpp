// The gzip codec, Base64, RFC 1123 dates and MIME types.
#include "src/net/HTTPRequest.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace quillan;
using namespace quillan::net;
using foundation::Data;
using foundation::dataFromString;

namespace {
// The codec and MIME tests create their files in this folder, so the variable must name an
// existing, writable one.
std::string homeFolder() { return std::getenv("QUILLAN_HOME"); }
// A missing file comes back as an empty string, so comparisons should be made against text that is
// not empty.
std::string fileContents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
} // namespace

TEST(GzipCodec, RoundTripsInMemory) {
    // The last text starts with a zero byte, so it needs its explicit length of 4; built from the
    // literal alone it would be empty. It shows that the codec goes by size and not by a
    // terminator.
    for (std::string text : {std::string("a"), std::string("hello hello hello"), std::string(100000, 'z'),
                             std::string("\0\1\2\3", 4)}) {
        auto packed = HTTPRequest::compressData(dataFromString(text));
        ASSERT_TRUE(packed);
        // A gzip stream has at least a 10-byte header and an 8-byte trailer, which makes 18. The
        // check also guards the indexing below.
        ASSERT_GE(packed->size(), 18u);
        EXPECT_EQ((*packed)[0], 0x1f);
        EXPECT_EQ((*packed)[1], 0x8b);
        auto back = HTTPRequest::uncompressZippedData(*packed);
        ASSERT_TRUE(back);
        EXPECT_EQ(foundation::stringFromData(*back), text);
    }
}

TEST(GzipCodec, EmptyInputsAndTheEmptyGzipBody) {
    // Empty input is not an error in either direction: the result is present and holds no bytes,
    // unlike the nil given for bad data.
    EXPECT_EQ(HTTPRequest::compressData({}), Data{});
    EXPECT_EQ(HTTPRequest::uncompressZippedData({}), Data{});
    // The 20-byte gzip encoding of nothing.
    Data empty = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,
                  0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    auto out = HTTPRequest::uncompressZippedData(empty);
    // Success with nothing in it has to be told apart from failure, so the optional is checked
    // before the data inside it.
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
}

TEST(GzipCodec, BadInputInMemoryIsNil) {
    auto packed = *HTTPRequest::compressData(dataFromString(std::string(5000, 'q')));
    Data truncated(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
    Data flipped = packed;
    // A plain gzip header takes 10 bytes, so index 12 lies in the compressed data behind it. The
    // header stays valid and the damage is met only while inflating.
    flipped[12] ^= 0xff;
    for (const Data& bad : {truncated, flipped, dataFromString("not gzip at all")}) {
        // The code starts at 0 in each round, so a nonzero value afterwards was set by that call.
        int code = 0;
        EXPECT_FALSE(HTTPRequest::uncompressZippedData(bad, &code));
        EXPECT_NE(code, 0);
    }
    // zlib-wrapped data is accepted too.
    Data zlibWrapped = {0x78, 0x9c, 0x4b, 0x04, 0x00, 0x00, 0x62, 0x00, 0x62};
    auto z = HTTPRequest::uncompressZippedData(zlibWrapped);
    ASSERT_TRUE(z);
    EXPECT_EQ(foundation::stringFromData(*z), "a");
}

// A body inflates up to its limit and not one byte past, whether it states its length (gzip's
// trailer, which sizes the buffer it inflates into) or not (zlib's wrapping); a stated length that
// is not the body's is refused, whatever buffer it asked for.
TEST(GzipCodec, ABodyInflatesUpToItsLimitAndNoBytePast) {
    constexpr std::size_t kLimit = 1 << 20;
    // compressBound gives the largest size the output can need. compress2 takes that as the
    // capacity and writes back the real length, to which the buffer is then cut.
    const auto zlibWrapped = [](const Data& plain) {
        Data out(compressBound(static_cast<uLong>(plain.size())));
        uLongf length = out.size();
        EXPECT_EQ(compress2(out.data(), &length, plain.data(), static_cast<uLong>(plain.size()), 9), Z_OK);
        out.resize(length);
        return out;
    };
    // The limit is 1048576 bytes, so 1048575 and 1048576 must inflate completely and 1048577 must
    // be refused.
    for (const std::size_t size : {kLimit - 1, kLimit, kLimit + 1}) {
        const Data plain(size, 'z');
        for (const Data& packed : {*HTTPRequest::compressData(plain), zlibWrapped(plain)}) {
            SCOPED_TRACE(std::to_string(size) + (packed[0] == 0x1f ? " bytes, gzip" : " bytes, zlib"));
            int code = 0;
            const auto out = HTTPRequest::uncompressZippedData(packed, kLimit, &code);
            EXPECT_EQ(out.has_value(), size <= kLimit);
            if (out) EXPECT_EQ(*out, plain);
            else EXPECT_EQ(code, Z_MEM_ERROR);
        }
    }
    // The real body is 5000 bytes. The stated lengths are one that is too large but within the
    // limit, one that is too small, and the largest the field can hold.
    for (const std::uint32_t stated : {std::uint32_t{kLimit}, std::uint32_t{100}, std::uint32_t{0xFFFFFFFF}}) {
        SCOPED_TRACE(stated);
        Data packed = *HTTPRequest::compressData(Data(5000, 'q'));
        // Gzip keeps the uncompressed length in its last four bytes, lowest byte first, so 100 is
        // written as 64 00 00 00 in hexadecimal.
        for (int i = 0; i < 4; ++i) packed[packed.size() - 4 + i] = static_cast<std::uint8_t>(stated >> (8 * i));
        int code = 0;
        EXPECT_FALSE(HTTPRequest::uncompressZippedData(packed, kLimit, &code));
        // Only a nonzero code is asked for, as the three false lengths need not fail in the same
        // way.
        EXPECT_NE(code, 0);
    }
}

TEST(GzipCodec, FilesRoundTripAndReportFailures) {
    std::string source = homeFolder() + "/plain.txt", packed = homeFolder() + "/plain.txt.gz",
                back = homeFolder() + "/back.txt";
    std::string text(70000, 'f');
    std::ofstream(source, std::ios::binary) << text;
    EXPECT_EQ(HTTPRequest::compressDataFromFile(source, packed), 0);
    EXPECT_EQ(HTTPRequest::uncompressZippedDataFromFile(packed, back), 0);
    EXPECT_EQ(fileContents(back), text);

    std::string gz = fileContents(packed);
    std::ofstream(homeFolder() + "/short.gz", std::ios::binary) << gz.substr(0, gz.size() / 2);
    // The results are zlib's codes where they apply: -3 is Z_DATA_ERROR for the half file. An
    // output that cannot be created gives 1, and a source that does not exist gives -1.
    EXPECT_EQ(HTTPRequest::uncompressZippedDataFromFile(homeFolder() + "/short.gz", back), -3);
    EXPECT_EQ(HTTPRequest::uncompressZippedDataFromFile(packed, homeFolder() + "/no/such/folder/out"), 1);
    EXPECT_EQ(HTTPRequest::compressDataFromFile(homeFolder() + "/absent", back), -1);
}

TEST(Base64, Table) {
    // The rows cover two, one and no padding characters. The last holds a zero byte, hence its
    // explicit length, and its slashes show that the standard alphabet is used and not the URL
    // variant.
    struct Case {
        std::string in, out;
    } cases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"user:secret", "dXNlcjpzZWNyZXQ="},
                 {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const auto& c : cases) EXPECT_EQ(HTTPRequest::base64forData(dataFromString(c.in)), c.out);
}

TEST(RFC1123Dates, Table) {
    // The weekday and the seconds may each be left out. Without seconds the time counts from the
    // full minute, so 784111777 becomes 784111740, which is 37 less.
    struct Case {
        const char* text;
        double unix;
    } good[] = {{"Sun, 06 Nov 1994 08:49:37 GMT", 784111777}, {"06 Nov 1994 08:49 GMT", 784111740},
                {"Sun, 06 Nov 1994 08:49 GMT", 784111740}, {"06 Nov 1994 08:49:37 GMT", 784111777}};
    for (const auto& c : good) {
        auto d = HTTPRequest::dateFromRFC1123String(c.text);
        ASSERT_TRUE(d) << c.text;
        EXPECT_EQ(d->unix(), c.unix) << c.text;
    }
    // A date without a time is refused, and so is the older form with a full weekday name, dashes
    // and a two-digit year.
    for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994", "Sunday, 06-Nov-94 08:49:37 GMT"})
        EXPECT_FALSE(HTTPRequest::dateFromRFC1123String(bad)) << bad;
    // A header's hundred kilobytes of digits are no date, refused before ICU's parser, whose time
    // grows with the square of a run of them.
    EXPECT_FALSE(HTTPRequest::dateFromRFC1123String("Sun, 06 Nov " + std::string(100000, '1') + " 08:49:37 GMT"));
}

TEST(MimeTypes, ByExtension) {
    // Each file holds just "x", so the type can only come from the extension, which is matched in
    // any case.
    auto make = [](const std::string& name) {
        std::string path = homeFolder() + "/" + name;
        std::ofstream(path) << "x";
        return path;
    };
    EXPECT_EQ(HTTPRequest::mimeTypeForFileAtPath(make("photo.png")), "image/png");
    EXPECT_EQ(HTTPRequest::mimeTypeForFileAtPath(make("PHOTO.JPG")), "image/jpeg");
    EXPECT_EQ(HTTPRequest::mimeTypeForFileAtPath(make("file.nosuchext")), "application/octet-stream");
    EXPECT_EQ(HTTPRequest::mimeTypeForFileAtPath(make("noextension")), "application/octet-stream");
    // The extension is a known one, but without a file there is no type at all, not even the
    // general one given for unknown extensions.
    EXPECT_FALSE(HTTPRequest::mimeTypeForFileAtPath(homeFolder() + "/missing.png"));
}

TEST(KeepAliveTerms, Table) {
    // A timeout is returned only when it comes first and is followed by a max that is large
    // enough: 6 is accepted and 5 is not. A missing max, the reverse order or a timeout that is
    // not a number gives nothing.
    struct Case {
        const char* header;
        std::optional<double> timeout;
    } cases[] = {{"timeout=15, max=100", 15.0}, {"timeout=15, max=5", std::nullopt}, {"timeout=5, max=6", 5.0},
                 {"max=100, timeout=15", std::nullopt}, {"timeout=15", std::nullopt}, {"", std::nullopt},
                 {"timeout=abc, max=100", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(HTTPRequest::keepAliveTimeout(c.header), c.timeout) << c.header;
}
