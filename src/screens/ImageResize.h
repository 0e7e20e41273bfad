#pragma once
// Values: any thread.
// Cropping and redrawing images at a new size, turned upright on the way.

#include "platform/ui/Geometry.h"
#include "platform/ui/Image.h"
#include "platform/ui/View.h"

#include <memory>

namespace quillan::screens::Resize {

// The part of the image inside the rectangle (pixels of the stored bitmap); null when empty.
std::shared_ptr<ui::Image> croppedImage(const ui::Image& image, const ui::Rect& bounds);
// The image redrawn upright at the size (whole pixels); quality 0 samples the nearest pixel.
std::shared_ptr<ui::Image> resizedImage(const ui::Image& image, ui::Size newSize, int quality);
// Scaled by the larger (aspect fill) or smaller (aspect fit) of the two ratios to the bounds.
// Any other mode throws foundation::Exception{"NSInvalidArgumentException", "Unsupported content mode: N"}.
std::shared_ptr<ui::Image> resizedImageWithContentMode(const ui::Image& image, ui::ContentMode contentMode,
                                                       ui::Size bounds, int quality);
// Draws the stored bitmap into a new one of the integral size through the transform (a
// bottom-up drawing space, as the platform's bitmap contexts have); transposed drawing swaps
// the drawing rectangle's width and height.
std::shared_ptr<ui::Image> resizedImage(const ui::Image& image, ui::Size newSize, const ui::AffineTransform& transform,
                                        bool transpose, int quality);
// The transform that turns the stored image upright when drawn at the size.
ui::AffineTransform transformForOrientation(const ui::Image& image, ui::Size newSize);

} // namespace quillan::screens::Resize
