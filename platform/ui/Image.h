#pragma once
// Values: any thread (images are decoded on background workers).
// Images: RGBA pixels with an orientation, decoded from JPEG, PNG or GIF bytes and encoded as
// JPEG or PNG. Hostile bytes give an Error, never a crash.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Geometry.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::ui {

inline constexpr const char* kImageErrorDomain = "QuillanImageErrorDomain";
enum ImageErrorCode { kImageErrorUnknownFormat = 1, kImageErrorCorrupt = 2, kImageErrorTooLarge = 3, kImageErrorEncode = 4 };

// The platform's orientation numbers.
enum class ImageOrientation {
    Up = 0, Down = 1, Left = 2, Right = 3, UpMirrored = 4, DownMirrored = 5, LeftMirrored = 6, RightMirrored = 7
};

// Pictures larger than this many pixels are refused (a bomb guard; far above any screen's needs).
inline constexpr std::uint64_t kMaxImagePixels = 40'000'000;

class Image {
public:
    // Straight (not premultiplied) RGBA, 8 bits per component, rows top to bottom.
    Image(int pixelWidth, int pixelHeight, std::vector<std::uint8_t> rgba,
          ImageOrientation orientation = ImageOrientation::Up, double scale = 1.0);
    // A plain image of one colour (tests, placeholders).
    static std::shared_ptr<Image> filled(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                         std::uint8_t a = 255);

    // Decoders: the format is told by its signature. On failure the error says why. A picture
    // of more than `maxPixels` pixels (never more than kMaxImagePixels) is refused from its
    // header, before its pixels are allocated (kImageErrorTooLarge). A decode runs under a clock
    // of kDecodingTimeLimit seconds of the thread's processor time (less when the thread's own
    // budget ends sooner), charged as the decoder reads its input and writes its rows: one that
    // outruns it is given up (kImageErrorTooLarge). Pixels, scans and chunks multiply what a
    // picture costs; the clock bounds their product, which no one bound of them does.
    // The largest picture (40 M pixels) takes about a third of this on a quiet machine, most of it
    // in writing its pixels; a progressive JPEG of a hundred scans over as many, or a GIF of 16 MiB
    // of codes that each undo the ones before, would take several times it.
    static constexpr double kDecodingTimeLimit = 2.0;
    static std::shared_ptr<Image> decode(const foundation::Data& bytes, foundation::Error* error = nullptr,
                                         std::uint64_t maxPixels = kMaxImagePixels);
    static std::shared_ptr<Image> decodeJPEG(const std::uint8_t* bytes, std::size_t size, foundation::Error* error = nullptr,
                                             std::uint64_t maxPixels = kMaxImagePixels);
    static std::shared_ptr<Image> decodePNG(const std::uint8_t* bytes, std::size_t size, foundation::Error* error = nullptr,
                                            std::uint64_t maxPixels = kMaxImagePixels);
    static std::shared_ptr<Image> decodeGIF(const std::uint8_t* bytes, std::size_t size, foundation::Error* error = nullptr,
                                            std::uint64_t maxPixels = kMaxImagePixels);
    // The platform's imageWithData / imageWithContentsOfFile: null on any failure.
    static std::shared_ptr<Image> imageWithData(const foundation::Data& bytes);
    static std::shared_ptr<Image> imageWithContentsOfFile(const std::string& path);
    // A picture of the app bundle by name ("header_image.png", "/tabbar_images/news.png"; a
    // name without extension tries ".png"), cached after the first load; null when missing
    // or unreadable.
    static std::shared_ptr<Image> imageNamed(const std::string& name);
    static void clearNamedImageCache();
    // "jpeg", "png", "gif" or "" from the leading bytes.
    static std::string formatOf(const std::uint8_t* bytes, std::size_t size);

    // Encoders (the pixels as stored; orientation is not applied). JPEG quality 0.0-1.0.
    std::optional<foundation::Data> jpegRepresentation(double quality, foundation::Error* error = nullptr) const;
    std::optional<foundation::Data> pngRepresentation(foundation::Error* error = nullptr) const;

    int pixelWidth() const { return width_; }
    int pixelHeight() const { return height_; }
    const std::vector<std::uint8_t>& pixels() const { return rgba_; }
    ImageOrientation imageOrientation() const { return orientation_; }
    double scale() const { return scale_; }
    // Size in points, upright: width and height swap for the left and right orientations.
    Size size() const;
    bool hasAlpha() const;
    // The pixel at (x, y) of the stored bitmap as 0xRRGGBBAA.
    std::uint32_t pixelAt(int x, int y) const;

    // The same pixels with another orientation or scale.
    std::shared_ptr<Image> withOrientation(ImageOrientation orientation) const;
    // The stored pixels turned upright (orientation Up).
    std::shared_ptr<Image> upright() const;
    // The upright image redrawn at a size in points (rounded to whole pixels, at least 1x1),
    // bilinear when quality > 0, else nearest.
    std::shared_ptr<Image> scaledToSize(Size size, int interpolationQuality = 3) const;
    // The part inside the rectangle (pixels of the stored bitmap), clipped; null when empty.
    std::shared_ptr<Image> cropped(const Rect& rect) const;
    // Stretchable image: the caps are recorded (drawing stretches the whole image).
    std::shared_ptr<Image> stretchableImage(int leftCapWidth, int topCapHeight) const;
    int leftCapWidth() const { return leftCap_; }
    int topCapHeight() const { return topCap_; }

    // Name given when loaded from a bundle file (for the screen tree), else empty.
    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }
    std::string description() const;

private:
    int width_;
    int height_;
    std::vector<std::uint8_t> rgba_;
    ImageOrientation orientation_;
    double scale_;
    int leftCap_ = 0;
    int topCap_ = 0;
    std::string name_;
};

// The transform that turns a stored image of the given upright size the right way up
// (the orientation helper screens use when redrawing images).
AffineTransform transformForOrientation(ImageOrientation orientation, Size uprightSize);
// Whether drawing the orientation swaps width and height.
bool orientationIsTransposed(ImageOrientation orientation);

// Whole-file bytes (empty optional when unreadable).
std::optional<foundation::Data> readFileBytes(const std::string& path);

} // namespace quillan::ui
