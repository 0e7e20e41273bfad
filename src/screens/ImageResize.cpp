/*
 * Crops bitmaps and redraws them upright at a new size. A content mode is first turned into a
 * size, a size is then turned into a transform and a transpose flag by the image's orientation,
 * and one drawing loop makes the pixels. That loop walks the output and maps each pixel back into
 * the source through the inverted transform, so enlarging leaves no gaps between drawn pixels. The
 * source is only read, and no state is kept between calls.
 */
#include "src/screens/ImageResize.h"

#include "platform/foundation/Error.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quillan::screens::Resize {

std::shared_ptr<ui::Image> croppedImage(const ui::Image& image, const ui::Rect& bounds) {
    return image.cropped(bounds);
}

std::shared_ptr<ui::Image> resizedImage(const ui::Image& image, ui::Size newSize, int quality) {
    const bool transpose = ui::orientationIsTransposed(image.imageOrientation());
    return resizedImage(image, newSize, transformForOrientation(image, newSize), transpose, quality);
}

std::shared_ptr<ui::Image> resizedImageWithContentMode(const ui::Image& image, ui::ContentMode contentMode,
                                                       ui::Size bounds, int quality) {
    const ui::Size size = image.size();
    const double horizontal = bounds.width / size.width;
    const double vertical = bounds.height / size.height;
    // One ratio for both sides keeps the proportions. A 400x200 image in 100x100 bounds has ratios
    // 0.25 and 0.5: fill takes 0.5 and gives 200x100, which spills over the width, while fit takes
    // 0.25 and gives 100x50.
    double ratio = 0;
    switch (contentMode) {
    case ui::ContentMode::ScaleAspectFill: ratio = std::max(horizontal, vertical); break;
    case ui::ContentMode::ScaleAspectFit: ratio = std::min(horizontal, vertical); break;
    default:
        throw foundation::Exception{"NSInvalidArgumentException",
                                    "Unsupported content mode: " + std::to_string(static_cast<int>(contentMode))};
    }
    return resizedImage(image, ui::Size{size.width * ratio, size.height * ratio}, quality);
}

std::shared_ptr<ui::Image> resizedImage(const ui::Image& image, ui::Size newSize, const ui::AffineTransform& transform,
                                        bool transpose, int quality) {
    // Rounds to whole pixels and keeps at least one, so a thin image scaled to a width of 0.3
    // still gets a column.
    const int width = std::max(1, static_cast<int>(std::lround(newSize.width)));
    const int height = std::max(1, static_cast<int>(std::lround(newSize.height)));
    const int sw = image.pixelWidth();
    const int sh = image.pixelHeight();
    // The product is taken in 64 bits, as 65536 x 65536 would wrap to 0 in 32 and pass the limit.
    // The check comes before the buffer is allocated, and callers must expect null.
    if (sw <= 0 || sh <= 0 || static_cast<std::uint64_t>(width) * height > ui::kMaxImagePixels) return nullptr;
    // The drawing rectangle, in a drawing space whose y grows upwards.
    const double dw = transpose ? height : width;
    const double dh = transpose ? width : height;
    const ui::AffineTransform inverse = transform.inverted();
    const auto& src = image.pixels();
    // Starts as zeros in all four channels; pixels the drawing rectangle does not cover stay that
    // way.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4, 0);

    auto sample = [&](double fx, double fy, int channel) -> double {
        if (quality <= 0) {
            // A point on the far edge gives fx equal to sw, one past the last column, so the index
            // is clamped.
            int x = std::clamp(static_cast<int>(std::floor(fx)), 0, sw - 1);
            int y = std::clamp(static_cast<int>(std::floor(fy)), 0, sh - 1);
            return src[(static_cast<std::size_t>(y) * sw + x) * 4 + channel];
        }
        // Pixel centres lie at halves, hence the 0.5: fx 2.0 becomes gx 1.5, an equal mix of
        // columns 1 and 2. At the borders the clamp repeats the edge pixel.
        const double gx = std::clamp(fx - 0.5, 0.0, sw - 1.0);
        const double gy = std::clamp(fy - 0.5, 0.0, sh - 1.0);
        const int x0 = static_cast<int>(gx), y0 = static_cast<int>(gy);
        const int x1 = std::min(x0 + 1, sw - 1), y1 = std::min(y0 + 1, sh - 1);
        const double ax = gx - x0, ay = gy - y0;
        auto at = [&](int x, int y) { return static_cast<double>(src[(static_cast<std::size_t>(y) * sw + x) * 4 + channel]); };
        return (at(x0, y0) * (1 - ax) + at(x1, y0) * ax) * (1 - ay) + (at(x0, y1) * (1 - ax) + at(x1, y1) * ax) * ay;
    };

    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Pixel centre in the bottom-up output space, back into the drawing rectangle.
            const ui::Point q = inverse.apply(ui::Point{x + 0.5, height - (y + 0.5)});
            if (q.x < 0 || q.y < 0 || q.x > dw || q.y > dh) continue;
            // The image is drawn with its first row at the top of the rectangle.
            const double fx = q.x / dw * sw;
            const double fy = (dh - q.y) / dh * sh;
            std::uint8_t* d = &out[(static_cast<std::size_t>(y) * width + x) * 4];
            for (int c = 0; c < 4; ++c) d[c] = static_cast<std::uint8_t>(std::lround(std::clamp(sample(fx, fy, c), 0.0, 255.0)));
        }
    }
    // The turn is already in the pixels, so the result is marked Up; keeping the source's
    // orientation would turn it twice.
    return std::make_shared<ui::Image>(width, height, std::move(out), ui::ImageOrientation::Up, 1.0);
}

ui::AffineTransform transformForOrientation(const ui::Image& image, ui::Size newSize) {
    return ui::transformForOrientation(image.imageOrientation(), newSize);
}

} // namespace quillan::screens::Resize
