/*
 * Exercises encoding, decoding, scaling, drawing, cropping and named lookup of images, using small
 * pictures made in memory whose colours tell where each pixel came from. The helpers build valid
 * input: quadrants gives raw pixels, tinyGif and progressiveJPEG give whole files, and repeated,
 * withInserted and pngChunk pad a valid file with pieces a decoder must step over. Pixels are four
 * bytes in the order red, green, blue, alpha, and pixelAt packs them with red in the top byte, so
 * opaque red reads 0xFF0000FF. Some tests change state held outside any image, such as the current
 * context, the bundle directory and the named image cache, and undo it before they end.
 */
#include "platform/foundation/FileManager.h"
#include "platform/foundation/ProcessorBudget.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Image.h"
#include "tests/support/ThreadClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <jpeglib.h> // after <cstdio>: it uses FILE
#include <zlib.h>

using namespace quillan::ui;
using quillan::foundation::Data;
using quillan::foundation::Error;

namespace {
// A small picture with four coloured quadrants, so orientation and scaling are visible.
std::shared_ptr<Image> quadrants(int w, int h) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            // Top left comes out black, top right red, bottom left green and bottom right white.
            // Other tests name these colours directly, so changing them here changes what those
            // tests must expect. With an odd size the right and bottom halves get the extra column
            // or row.
            bool right = x >= w / 2, bottom = y >= h / 2;
            p[0] = right ? 255 : 0;
            p[1] = bottom ? 255 : 0;
            p[2] = (right && bottom) ? 255 : 0;
            p[3] = 255;
        }
    return std::make_shared<Image>(w, h, std::move(px));
}

// The largest difference in any one of red, green and blue. The shifts 8, 16 and 24 skip the low
// byte, which is alpha, since a JPEG does not store it. Both sides become int before subtracting,
// because an unsigned difference would wrap instead of going negative.
int channelDistance(std::uint32_t a, std::uint32_t b) {
    int worst = 0;
    for (int shift = 8; shift < 32; shift += 8)
        worst = std::max(worst, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
    return worst;
}

// A 3x2 GIF (global palette of four colours), written out by hand.
Data tinyGif() {
    // Tests cut and splice these bytes by offset: the screen header ends at 13, the palette at 25,
    // the graphic control at 33, the image descriptor at 43, and the LZW sub-blocks begin at 44.
    // The codes fill three bytes exactly: 4 (clear), 1, 2, 3 take three bits each, then the table
    // reaches eight entries and 0, 6 (the pair 1 2), 5 (end) take four. The pixels are therefore 1
    // 2 3 over 0 1 2.
    return {'G', 'I', 'F', '8', '9', 'a', 3, 0, 2, 0, 0x81, 0, 0,
            // palette: black, red, green, blue
            0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255,
            // graphic control: transparent index 0
            0x21, 0xF9, 4, 0x01, 0, 0, 0, 0,
            // image descriptor
            0x2C, 0, 0, 0, 0, 3, 0, 2, 0, 0,
            // LZW min code size 2, one sub-block: clear 1 2 3 0 [1 2] end
            2, 3, 0x8C, 0x06, 0x56, 0,
            0x3B};
}
} // namespace

TEST(Image, PngRoundTripKeepsEveryPixelAndAlpha) {
    auto img = quadrants(8, 6);
    std::vector<std::uint8_t> px = img->pixels();
    // Byte 3 is the alpha of the pixel at (0, 0). This one value below 255 is what makes hasAlpha
    // true after the round trip.
    px[3] = 128; // one half-transparent pixel
    Image withAlpha(8, 6, px);
    Error error;
    auto png = withAlpha.pngRepresentation(&error);
    ASSERT_TRUE(png);
    EXPECT_EQ(Image::formatOf(png->data(), png->size()), "png");
    auto back = Image::decode(*png, &error);
    ASSERT_TRUE(back) << error.localizedDescription();
    EXPECT_EQ(back->pixels(), px);
    EXPECT_TRUE(back->hasAlpha());
}

TEST(Image, JpegRoundTripIsCloseAtHighQuality) {
    auto img = quadrants(16, 16);
    auto jpeg = img->jpegRepresentation(0.95);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(Image::formatOf(jpeg->data(), jpeg->size()), "jpeg");
    auto back = Image::imageWithData(*jpeg);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), (Size{16, 16}));
    // The points lie well inside each quadrant, away from the edges at 8, where lossy compression
    // smears neighbouring colours into each other.
    for (auto [x, y] : {std::pair{2, 2}, {13, 2}, {2, 13}, {13, 13}})
        EXPECT_LE(channelDistance(back->pixelAt(x, y), img->pixelAt(x, y)), 24) << x << "," << y;
    auto low = img->jpegRepresentation(0.1);
    ASSERT_TRUE(low);
    EXPECT_LT(low->size(), jpeg->size());
}

TEST(Image, GifDecodesFirstFrameWithTransparency) {
    Error error;
    auto img = Image::decode(tinyGif(), &error);
    ASSERT_TRUE(img) << error.localizedDescription();
    EXPECT_EQ(img->pixelWidth(), 3);
    EXPECT_EQ(img->pixelHeight(), 2);
    EXPECT_EQ(img->pixelAt(0, 0), 0xFF0000FFu);
    EXPECT_EQ(img->pixelAt(1, 0), 0x00FF00FFu);
    EXPECT_EQ(img->pixelAt(2, 0), 0x0000FFFFu);
    EXPECT_EQ(img->pixelAt(0, 1), 0x00000000u); // index 0 is transparent
    // And a GIF re-encoded as PNG decodes to the same pixels.
    auto png = img->pngRepresentation();
    ASSERT_TRUE(png);
    EXPECT_EQ(Image::decode(*png)->pixels(), img->pixels());
}

TEST(Image, TruncatedAndGarbageBytesAreErrors) {
    auto img = quadrants(16, 16);
    Data png = *img->pngRepresentation();
    Data jpeg = *img->jpegRepresentation(0.8);
    Data gif = tinyGif();
    struct Case {
        const char* name;
        Data bytes;
        long long code;
    };
    // Bytes with no known signature must give the unknown format code, while bytes that begin as a
    // known format and then fail must give the corrupt code. The GIF cuts fall inside the graphic
    // control (30) and just before the palette (13); the first 8 bytes of a PNG are its signature
    // alone.
    std::vector<Case> cases = {
        {"empty", {}, kImageErrorUnknownFormat},
        {"text", quillan::foundation::dataFromString("<html>not a picture</html>"), kImageErrorUnknownFormat},
        {"png header only", Data(png.begin(), png.begin() + 8), kImageErrorCorrupt},
        {"png cut in half", Data(png.begin(), png.begin() + static_cast<long>(png.size() / 2)), kImageErrorCorrupt},
        {"jpeg cut in half", Data(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2)), kImageErrorCorrupt},
        {"jpeg signature then garbage", Data{0xFF, 0xD8, 0xFF, 0x00, 0x13, 0x37, 0x42, 0x42}, kImageErrorCorrupt},
        {"gif cut before pixels", Data(gif.begin(), gif.begin() + 30), kImageErrorCorrupt},
        {"gif header only", Data(gif.begin(), gif.begin() + 13), kImageErrorCorrupt},
    };
    // A PNG claiming an absurd size.
    Data huge = png;
    // The width is a big-endian number at offset 16, behind the 8-byte signature and the length
    // and type of the first chunk, 4 bytes each.
    huge[16] = 0x00, huge[17] = 0x01, huge[18] = 0x86, huge[19] = 0xA0; // width 100000
    cases.push_back({"png too wide", huge, kImageErrorCorrupt});
    for (auto& c : cases) {
        // A fresh Error for each case, so that a code left by the case before cannot satisfy these
        // checks.
        Error error;
        EXPECT_EQ(Image::decode(c.bytes, &error), nullptr) << c.name;
        EXPECT_EQ(error.domain, kImageErrorDomain) << c.name;
        EXPECT_EQ(error.code, c.code) << c.name << ": " << error.localizedDescription();
        EXPECT_FALSE(error.localizedDescription().empty());
    }
}

// A grey progressive JPEG of `scans` scans, a valid script the library writes without complaint:
// the DC coefficient in one, each of the 63 others in one or more that refine it a bit at a time.
Data progressiveJPEG(int scans) {
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    // The library's standard error handler exits the process on a fatal error, so a script it
    // rejects ends the whole test run rather than failing one test.
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = 64;
    c.image_height = 64;
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    // This needs the colour space set beforehand, and it clears any scan script, so the script can
    // be attached only afterwards.
    jpeg_set_defaults(&c);
    // The first entry is the DC coefficient at full precision; a progressive file must send it
    // apart from the others.
    std::vector<jpeg_scan_info> script{{1, {0}, 0, 0, 0, 0}};
    // Needs scans to be at least 64, one for DC and one for each of the 63 others; below that the
    // precision shifts would go negative.
    int left = scans - 64; // past one scan a coefficient
    for (int k = 1; k <= 63; ++k) {
        // Extra scans go to the lowest coefficients first, ten at most to each. For 101 scans 37
        // are left over: coefficients 1 to 3 take ten each, the fourth takes seven and the rest
        // none. The ceiling is 64 + 630 = 694, which is what a request for 700 yields.
        const int extra = std::min(left, 10);
        left -= extra;
        script.push_back({1, {0}, k, k, 0, extra});
        // The scan above sends the coefficient without its lowest extra bits, and each scan here
        // adds one bit back. With extra 2 the pairs of previous and new shift run (0, 2), (2, 1),
        // (1, 0); each must start where the last one stopped or the library rejects the script.
        for (int al = extra - 1; al >= 0; --al) script.push_back({1, {0}, k, k, al + 1, al});
    }
    // The compressor keeps this pointer, not a copy, so the script must neither grow nor go away
    // before compression finishes.
    c.scan_info = script.data();
    c.num_scans = static_cast<int>(script.size());
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(64);
    JSAMPROW rows[1] = {row.data()};
    while (c.next_scanline < c.image_height) {
        for (unsigned x = 0; x < 64; ++x) row[x] = static_cast<unsigned char>((x * 4) ^ c.next_scanline);
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // The buffer address and size are final only once jpeg_finish_compress has run. The library
    // allocated the buffer with malloc and leaves it to the caller, hence the copy and then free.
    Data data(out, out + size);
    std::free(out);
    return data;
}

// Every scan of a progressive JPEG passes over the whole picture, and one takes a few bytes: past
// 100 scans (a real picture has a few dozen at most) the decoder's time grows far faster than the
// file, so such a file is refused as corrupt, saying why.
TEST(Image, AProgressiveJPEGOfMoreScansThanAPictureNeedsIsRefused) {
    // 100 and 101 pin the limit from both sides; 64 is the fewest the helper can build.
    for (const int scans : {64, 100, 101, 700}) {
        SCOPED_TRACE(scans);
        Error error;
        const auto image = Image::decode(progressiveJPEG(scans), &error);
        EXPECT_EQ(image != nullptr, scans <= 100) << error.localizedDescription();
        if (scans <= 100) continue;
        EXPECT_EQ(error.code, kImageErrorCorrupt);
        EXPECT_NE(error.localizedDescription().find("it has more than 100 scans"), std::string::npos)
            << error.localizedDescription();
    }
}

namespace {
Data repeated(const Data& piece, std::size_t n) {
    Data out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

// Puts the new bytes before offset at, which must not exceed the size of bytes. The callers choose
// offsets that fall between two complete parts of the file, so the result is still valid.
Data withInserted(const Data& bytes, std::size_t at, const Data& inserted) {
    Data out(bytes.begin(), bytes.begin() + static_cast<long>(at));
    out.insert(out.end(), inserted.begin(), inserted.end());
    out.insert(out.end(), bytes.begin() + static_cast<long>(at), bytes.end());
    return out;
}

// Builds a whole PNG chunk: length, type, body, checksum. Only the lowest length byte is filled
// in, so the body must be shorter than 256 bytes.
Data pngChunk(const std::string& type, const std::string& body) {
    Data out{0, 0, 0, static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), body.begin(), body.end());
    // The checksum covers the type and body but not the four length bytes, and is stored with its
    // highest byte first.
    const auto crc = crc32(0, out.data() + 4, static_cast<uInt>(out.size() - 4));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(crc >> shift));
    return out;
}
} // namespace

// Pixels, and chunks, comments or extensions that a decoder reads and passes over, each cost it
// time; a decode's clock stops all of them where it runs out, and the same picture decodes whole
// within its own.
TEST(Image, ADecodeStopsWhereItsClockRunsOut) {
    const auto big = quadrants(2000, 2000);
    const Data smallPng = *quadrants(2, 2)->pngRepresentation(), smallJpeg = *quadrants(8, 8)->jpegRepresentation(0.8);
    constexpr std::size_t kPieces = 100'000;
    // Each insertion point follows a complete part: 33 is past the PNG signature (8) and header
    // chunk (25), 2 is past the JPEG start marker, 25 is past the GIF palette, and 44 is past the
    // LZW code size byte. The text chunk's body is given an explicit length because it holds a
    // zero byte.
    const struct {
        const char* name;
        Data bytes;
    } cases[] = {
        {"PNG of 4 M pixels", *big->pngRepresentation()},
        {"JPEG of 4 M pixels", *big->jpegRepresentation(0.8)},
        {"PNG of many text chunks", withInserted(smallPng, 33, repeated(pngChunk("tEXt", std::string("k\0v", 3)), kPieces))},
        {"JPEG of many comments", withInserted(smallJpeg, 2, repeated(Data{0xFF, 0xFE, 0, 5, 'a', 'b', 'c'}, kPieces))},
        {"GIF of many comment extensions", withInserted(tinyGif(), 25, repeated(Data{0x21, 0xFE, 3, 'a', 'b', 'c', 0}, kPieces))},
        // Eight clear codes in three bytes, in sub-blocks of 255, before the picture's own codes.
        {"GIF of many clear codes", withInserted(tinyGif(), 44, repeated([] {
                                                     Data block{255};
                                                     // The clear code is 4 in three bits, and eight of
                                                     // them fill 24 bits exactly. A block of 255 bytes
                                                     // thus holds 85 runs, or 680 codes, and ends on a
                                                     // code boundary, so the picture's own codes after it
                                                     // still line up.
                                                     const Data run = repeated(Data{0x24, 0x49, 0x92}, 85);
                                                     block.insert(block.end(), run.begin(), run.end());
                                                     return block;
                                                 }(), 40))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        // The full decode comes first, before the short budget exists, to show that the file
        // itself is valid. The failure below can then only come from the time allowed.
        EXPECT_NE(Image::decode(c.bytes, &error), nullptr) << error.localizedDescription();
        // A thread's own budget that ends sooner ends the decode's too.
        quillan::foundation::ProcessorBudget shorter(0.0002);
        EXPECT_EQ(Image::decode(c.bytes, &error), nullptr);
        EXPECT_EQ(error.code, kImageErrorTooLarge);
        EXPECT_NE(error.localizedDescription().find("of processing to decode"), std::string::npos)
            << error.localizedDescription();
    }
}

TEST(Image, ScalingTableWithOrientation) {
    auto img = quadrants(40, 20);
    struct Case {
        ImageOrientation orientation;
        Size pointSize;         // reported upright size
        Size target;
        std::uint32_t topLeft;  // colour at the top-left of the scaled, upright result
    };
    const std::uint32_t red = 0xFF0000FF, black = 0x000000FF, green = 0x00FF00FF, white = 0xFFFFFFFF;
    // Each colour is expected twice, and the two rows that share it differ in upright size: Up and
    // LeftMirrored both give black, but one is 40 x 20 and the other 20 x 40. Colour and size
    // together tell all eight orientations apart. The targets shrink, enlarge and keep the size.
    std::vector<Case> cases = {
        {ImageOrientation::Up, {40, 20}, {20, 10}, black},
        {ImageOrientation::Down, {40, 20}, {80, 40}, white},
        {ImageOrientation::Left, {20, 40}, {10, 20}, red},
        {ImageOrientation::Right, {20, 40}, {10, 20}, green},
        {ImageOrientation::UpMirrored, {40, 20}, {40, 20}, red},
        {ImageOrientation::DownMirrored, {40, 20}, {40, 20}, green},
        {ImageOrientation::LeftMirrored, {20, 40}, {20, 40}, black},
        {ImageOrientation::RightMirrored, {20, 40}, {20, 40}, white},
    };
    for (auto& c : cases) {
        auto oriented = img->withOrientation(c.orientation);
        EXPECT_EQ(oriented->size(), c.pointSize) << static_cast<int>(c.orientation);
        auto scaled = oriented->scaledToSize(c.target);
        ASSERT_TRUE(scaled);
        // Scaling draws the turn or mirroring into the pixels, so the result must report Up or it
        // would be turned a second time.
        EXPECT_EQ(scaled->imageOrientation(), ImageOrientation::Up);
        EXPECT_EQ(scaled->pixelWidth(), static_cast<int>(c.target.width));
        EXPECT_EQ(scaled->pixelHeight(), static_cast<int>(c.target.height));
        EXPECT_EQ(scaled->pixelAt(0, 0), c.topLeft) << static_cast<int>(c.orientation);
    }
    // Fitting a 150 x 100 thumbnail into a 75-point box keeps its proportions.
    auto thumb = Image::filled(150, 100, 10, 20, 30);
    // The larger ratio wins so that both sides fit: the ratios are 2 and 1.33, and dividing by 2
    // gives 75 x 50.
    double f = std::max(150.0 / 75, 100.0 / 75);
    auto fitted = thumb->scaledToSize({150 / f, 100 / f});
    EXPECT_EQ(fitted->size(), (Size{75, 50}));
    EXPECT_EQ(fitted->pixelAt(30, 30), 0x0A141EFFu);
}

TEST(Image, OrientationTransformTurnsStoredImagesUpright) {
    Size s{40, 20};
    // Down is a half turn, so the origin lands on the opposite corner, (40, 20). Left moves it
    // along the width only, to (40, 0).
    auto down = transformForOrientation(ImageOrientation::Down, s);
    Point p = down.apply(Point{0, 0});
    EXPECT_NEAR(p.x, 40, 1e-9);
    EXPECT_NEAR(p.y, 20, 1e-9);
    auto left = transformForOrientation(ImageOrientation::Left, s);
    p = left.apply(Point{0, 0});
    EXPECT_NEAR(p.x, 40, 1e-9);
    EXPECT_NEAR(p.y, 0, 1e-9);
    EXPECT_TRUE(orientationIsTransposed(ImageOrientation::RightMirrored));
    EXPECT_FALSE(orientationIsTransposed(ImageOrientation::DownMirrored));
}

TEST(Image, ImageContextDrawsPicturesAndLines) {
    auto header = Image::filled(10, 10, 0, 0, 255);
    beginImageContext({320, 44});
    auto* c = currentContext();
    ASSERT_TRUE(c);
    c->drawImage(*header, Rect(0, 0, 320, 44));
    c->setStrokeColor(Color::blackColor());
    c->setLineWidth(1.0);
    // A line one unit wide centred on 43.5 covers 43 to 44, which is exactly the last pixel row.
    // Centred on 43 it would straddle two rows and blend with the blue.
    c->strokeLine({0, 43.5}, {320, 43.5});
    // The picture has to be taken while the context is still current; after endImageContext there
    // is none, as the last check shows.
    auto result = imageFromCurrentImageContext();
    endImageContext();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size(), (Size{320, 44}));
    EXPECT_EQ(result->pixelAt(100, 10), 0x0000FFFFu);
    EXPECT_EQ(result->pixelAt(100, 43), 0x000000FFu);
    EXPECT_EQ(currentContext(), nullptr);
}

TEST(Image, NamedImagesComeFromTheBundle) {
    // QUILLAN_HOME must be set in the environment, since a path cannot be built from a null
    // pointer.
    auto dir = std::filesystem::path(std::getenv("QUILLAN_HOME")) / "bundle";
    std::filesystem::create_directories(dir / "tabbar_images");
    auto png = *Image::filled(30, 30, 1, 2, 3)->pngRepresentation();
    std::ofstream(dir / "tabbar_images" / "news.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    std::ofstream(dir / "broken.png") << "not a picture";
    quillan::foundation::setBundleDirectory(dir.string());
    auto icon = Image::imageNamed("/tabbar_images/news.png");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->size(), (Size{30, 30}));
    EXPECT_EQ(icon->name(), "news.png");
    // Compares pointers, not pixels: the second lookup must return the same object.
    EXPECT_EQ(Image::imageNamed("/tabbar_images/news.png"), icon); // cached
    EXPECT_TRUE(Image::imageNamed("tabbar_images/news"));
    // The first name has no file at all, while the second has one that does not decode. Both give
    // null.
    EXPECT_EQ(Image::imageNamed("header_image.png"), nullptr);
    EXPECT_EQ(Image::imageNamed("broken.png"), nullptr);
    // A configuration's name is cut of its leading '/' at once: one at a time, a million of them took
    // five seconds.
    const double start = quillan::test::threadSeconds();
    EXPECT_TRUE(Image::imageNamed(std::string(1000000, '/') + "tabbar_images/news.png"));
    EXPECT_LT(quillan::test::threadSeconds() - start, 0.25 * quillan::test::kSlowBuildFactor);
    // The cache outlives this test, so the entries made from its bundle are dropped before another
    // test looks up a name.
    Image::clearNamedImageCache();
    quillan::foundation::setBundleDirectory("");
}

TEST(Image, CroppingClipsToThePicture) {
    auto img = quadrants(10, 10);
    // The rectangle reaches to 25 but the picture ends at 10, so a 5 x 5 piece is left, taken
    // wholly from the white quadrant. A rectangle that misses the picture gives null, not an empty
    // image.
    auto part = img->cropped(Rect(5, 5, 20, 20));
    ASSERT_TRUE(part);
    EXPECT_EQ(part->pixelWidth(), 5);
    EXPECT_EQ(part->pixelAt(0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(img->cropped(Rect(50, 50, 5, 5)), nullptr);
}
