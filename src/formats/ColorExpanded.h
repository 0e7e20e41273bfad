#pragma once
// Colour toolkit over ui::Color: component access, arithmetic, text and hexadecimal forms and
// the 147 CSS colour keywords by name. Only monochrome and RGB colours have components here;
// asking another model for them is programmer misuse and throws
// foundation::Exception(NSInternalInconsistencyException).

#include "platform/foundation/Value.h"
#include "platform/ui/Color.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillan::formats {

namespace UIColor_Expanded {

using ui::Color;

int colorSpaceModel(const Color& color);
// "kCGColorSpaceModelRGB" and the like; "Not a valid color space" for an unknown number.
std::string colorSpaceString(const Color& color);
bool canProvideRGBComponents(const Color& color);

// Any output may be null. Monochrome gives red = green = blue = white. False, outputs
// untouched, for the other models.
bool redGreenBlueAlpha(const Color& color, float* red, float* green, float* blue, float* alpha);
// Four numbers: red, green, blue, alpha.
foundation::Array arrayFromRGBAComponents(const Color& color);
float red(const Color& color);
float green(const Color& color);
float blue(const Color& color);
float white(const Color& color); // monochrome only
float alpha(const Color& color);

// 0xRRGGBB of the clamped, rounded components.
std::uint32_t rgbHex(const Color& color);
// Six upper-case hex digits, no prefix.
std::string hexStringFromColor(const Color& color);
// "{r, g, b, a}" or, monochrome, "{w, a}", three decimals each; colorWithString reads it back.
std::string stringFromColor(const Color& color);

Color colorByLuminanceMapping(const Color& color);
Color colorByMultiplyingByRed(const Color& color, float red, float green, float blue, float alpha);
Color colorByAddingRed(const Color& color, float red, float green, float blue, float alpha);
Color colorByLighteningToRed(const Color& color, float red, float green, float blue, float alpha);
Color colorByDarkeningToRed(const Color& color, float red, float green, float blue, float alpha);
Color colorByMultiplyingBy(const Color& color, float f);
Color colorByAdding(const Color& color, float f);
Color colorByLighteningTo(const Color& color, float f);
Color colorByDarkeningTo(const Color& color, float f);
Color colorByMultiplyingByColor(const Color& color, const Color& other);
Color colorByAddingColor(const Color& color, const Color& other);
Color colorByLighteningToColor(const Color& color, const Color& other);
Color colorByDarkeningToColor(const Color& color, const Color& other);

// Bits 16-23 red, 8-15 green, 0-7 blue; higher bits ignored; opaque.
Color colorWithRGBHex(std::uint32_t hex);
// A hex number at the start of the text, "0x"/"0X" allowed ("ff8000", "0xFF8000"; not "#ff8000").
std::optional<Color> colorWithHexString(std::string_view text);
// The inverse of stringFromColor: four numbers give RGB, two monochrome, anything else nothing.
std::optional<Color> colorWithString(std::string_view text);
// A lower-case CSS colour keyword ("aliceblue", "gray" and "grey"); looked up once, then cached
// (misses too). Safe from any thread.
std::optional<Color> colorWithName(std::string_view name);
// True when colorWithName has already answered for this name (found or not).
bool isNameCached(std::string_view name);
// Opaque colour with random components.
Color randomColor();

} // namespace UIColor_Expanded

namespace UIColor_Expanded_Support {

// The uncached table search: exact, case-sensitive match of the name.
std::optional<ui::Color> searchForColorByName(std::string_view name);

} // namespace UIColor_Expanded_Support

namespace UIColor_Expanded {
using UIColor_Expanded_Support::searchForColorByName;
}

} // namespace quillan::formats
