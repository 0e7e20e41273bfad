/*
 * Reads, combines, prints and parses colours. Most operations pass through redGreenBlueAlpha,
 * which reduces a monochrome or RGB colour to four floats and refuses other models; the arithmetic
 * reaches it through arithmeticComponents, which turns the refusal into an exception. Text goes
 * the other way through scanHex or Scanner, where bad input yields an empty optional instead of a
 * throw. Names are looked up in one constant string, and colorWithName keeps the answers in a
 * process-wide cache behind a mutex. That cache and the random generator are the mutable state
 * shared between calls.
 */
#include "src/formats/ColorExpanded.h"

#include "platform/foundation/Error.h"
#include "platform/foundation/Log.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>
#include <random>

namespace quillan::formats {

namespace {

using ui::Color;

// The 147 CSS colour keywords, each "," + name + "#" + six hex digits, in alphabetical order.
constexpr const char* kColorNameTable =
    ",aliceblue#f0f8ff,antiquewhite#faebd7,aqua#00ffff,aquamarine#7fffd4,azure#f0ffff,beige#f5f5dc"
    ",bisque#ffe4c4,black#000000,blanchedalmond#ffebcd,blue#0000ff,blueviolet#8a2be2,brown#a52a2a"
    ",burlywood#deb887,cadetblue#5f9ea0,chartreuse#7fff00,chocolate#d2691e,coral#ff7f50"
    ",cornflowerblue#6495ed,cornsilk#fff8dc,crimson#dc143c,cyan#00ffff,darkblue#00008b"
    ",darkcyan#008b8b,darkgoldenrod#b8860b,darkgray#a9a9a9,darkgreen#006400,darkgrey#a9a9a9"
    ",darkkhaki#bdb76b,darkmagenta#8b008b,darkolivegreen#556b2f,darkorange#ff8c00,darkorchid#9932cc"
    ",darkred#8b0000,darksalmon#e9967a,darkseagreen#8fbc8f,darkslateblue#483d8b,darkslategray#2f4f4f"
    ",darkslategrey#2f4f4f,darkturquoise#00ced1,darkviolet#9400d3,deeppink#ff1493,deepskyblue#00bfff"
    ",dimgray#696969,dimgrey#696969,dodgerblue#1e90ff,firebrick#b22222,floralwhite#fffaf0"
    ",forestgreen#228b22,fuchsia#ff00ff,gainsboro#dcdcdc,ghostwhite#f8f8ff,gold#ffd700"
    ",goldenrod#daa520,gray#808080,green#008000,greenyellow#adff2f,grey#808080,honeydew#f0fff0"
    ",hotpink#ff69b4,indianred#cd5c5c,indigo#4b0082,ivory#fffff0,khaki#f0e68c,lavender#e6e6fa"
    ",lavenderblush#fff0f5,lawngreen#7cfc00,lemonchiffon#fffacd,lightblue#add8e6,lightcoral#f08080"
    ",lightcyan#e0ffff,lightgoldenrodyellow#fafad2,lightgray#d3d3d3,lightgreen#90ee90"
    ",lightgrey#d3d3d3,lightpink#ffb6c1,lightsalmon#ffa07a,lightseagreen#20b2aa,lightskyblue#87cefa"
    ",lightslategray#778899,lightslategrey#778899,lightsteelblue#b0c4de,lightyellow#ffffe0"
    ",lime#00ff00,limegreen#32cd32,linen#faf0e6,magenta#ff00ff,maroon#800000,mediumaquamarine#66cdaa"
    ",mediumblue#0000cd,mediumorchid#ba55d3,mediumpurple#9370db,mediumseagreen#3cb371"
    ",mediumslateblue#7b68ee,mediumspringgreen#00fa9a,mediumturquoise#48d1cc,mediumvioletred#c71585"
    ",midnightblue#191970,mintcream#f5fffa,mistyrose#ffe4e1,moccasin#ffe4b5,navajowhite#ffdead"
    ",navy#000080,oldlace#fdf5e6,olive#808000,olivedrab#6b8e23,orange#ffa500,orangered#ff4500"
    ",orchid#da70d6,palegoldenrod#eee8aa,palegreen#98fb98,paleturquoise#afeeee,palevioletred#db7093"
    ",papayawhip#ffefd5,peachpuff#ffdab9,peru#cd853f,pink#ffc0cb,plum#dda0dd,powderblue#b0e0e6"
    ",purple#800080,red#ff0000,rosybrown#bc8f8f,royalblue#4169e1,saddlebrown#8b4513,salmon#fa8072"
    ",sandybrown#f4a460,seagreen#2e8b57,seashell#fff5ee,sienna#a0522d,silver#c0c0c0,skyblue#87ceeb"
    ",slateblue#6a5acd,slategray#708090,slategrey#708090,snow#fffafa,springgreen#00ff7f"
    ",steelblue#4682b4,tan#d2b48c,teal#008080,thistle#d8bfd8,tomato#ff6347,turquoise#40e0d0"
    ",violet#ee82ee,wheat#f5deb3,white#ffffff,whitesmoke#f5f5f5,yellow#ffff00,yellowgreen#9acd32";

// Callers depend on [[noreturn]]: several leave floats uninitialised and read them straight after
// the check that ends here.
[[noreturn]] void inconsistency(const char* message) {
    throw foundation::Exception(foundation::kInternalInconsistencyException, message);
}

// A component the colour doesn't hold reads as 0 instead of running past the end.
float component(const Color& color, std::size_t index) {
    const auto& c = color.components();
    return index < c.size() ? c[index] : 0.0f;
}

float clamp01(float v) {
    return std::clamp(v, 0.0f, 1.0f);
}

struct RGBA {
    float r = 0, g = 0, b = 0, a = 0;
};

// The common entry of the arithmetic functions. Monochrome input passes too, with its white value
// in r, g and b, so the functions that build their result with Color::rgb turn a grey into an RGB
// colour.
RGBA arithmeticComponents(const Color& color) {
    RGBA c;
    if (!UIColor_Expanded::redGreenBlueAlpha(color, &c.r, &c.g, &c.b, &c.a))
        inconsistency("Must be a RGB color to use arithmatic operations");
    return c;
}

// The cast is required: isxdigit is undefined for negative values, which a plain char above 127
// may have.
bool isHexDigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Expects a character that isHexDigit accepted; others give meaningless numbers. 'F' is lowered to
// 'f', and 'f' - 'a' + 10 = 15.
unsigned hexValue(char c) {
    if (c >= '0' && c <= '9') return unsigned(c - '0');
    return unsigned(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads a hex number at the start of the text after leading blanks; saturates on overflow.
std::optional<std::uint32_t> scanHex(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    // The prefix is skipped only if a hex digit follows it. A bare "0x" is therefore read as the
    // number 0, ending at the 'x'.
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') && isHexDigit(text[i + 2]))
        i += 2;
    if (i >= text.size() || !isHexDigit(text[i])) return std::nullopt;
    std::uint64_t value = 0;
    // The 64-bit value can't overflow, since it is capped before the next multiplication, and once
    // at the cap it stays there. "123456789" ends as 0xFFFFFFFF. Text after the last hex digit is
    // ignored.
    for (; i < text.size() && isHexDigit(text[i]); ++i) value = std::min<std::uint64_t>(value * 16 + hexValue(text[i]), 0xFFFFFFFFull);
    return static_cast<std::uint32_t>(value);
}

// Text scanner for colorWithString: skips blanks before every token.
struct Scanner {
    std::string_view text;
    std::size_t pos = 0;

    void skip() {
        while (pos < text.size() && isBlank(text[pos])) ++pos;
    }
    // Consumes the character only on a match; on a miss just the blanks before it are gone, so the
    // caller can try another token.
    bool literal(char c) {
        skip();
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    // Finds the extent of the number by hand and leaves the conversion to from_chars, which
    // doesn't depend on the locale. At least one digit is needed before or after the point: ".5"
    // and "5." pass, "." and "-" don't.
    std::optional<float> number() {
        skip();
        std::size_t start = pos, i = pos;
        bool negative = false;
        // The sign is taken off here because from_chars doesn't accept a leading '+'.
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        std::size_t digitsStart = i;
        std::size_t digits = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
        if (i < text.size() && text[i] == '.') {
            ++i;
            while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
        }
        if (digits == 0) return std::nullopt;
        // An exponent counts only when it has a digit. In "1e}" the number ends after the 1 and
        // the 'e' stays for the next token, which then fails to match.
        if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
            std::size_t e = i + 1;
            if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
            if (e < text.size() && std::isdigit(static_cast<unsigned char>(text[e]))) {
                while (e < text.size() && std::isdigit(static_cast<unsigned char>(text[e]))) ++e;
                i = e;
            }
        }
        float value = 0;
        auto result = std::from_chars(text.data() + digitsStart, text.data() + i, value, std::chars_format::general);
        if (result.ec == std::errc::invalid_argument) {
            pos = start;
            return std::nullopt;
        }
        pos = i;
        return negative ? -value : value;
    }
    bool atEnd() {
        skip();
        return pos == text.size();
    }
};

// std::less<> lets find take a string_view without building a std::string. Hold the lock for any
// access to colors.
struct NameCache {
    std::mutex lock;
    std::map<std::string, std::optional<Color>, std::less<>> colors; // nullopt: looked up, not found
};

// Built on first use; the language makes that initialisation thread-safe.
NameCache& nameCache() {
    static NameCache cache;
    return cache;
}

} // namespace

namespace UIColor_Expanded {

int colorSpaceModel(const Color& color) {
    return color.model();
}

std::string colorSpaceString(const Color& color) {
    switch (color.model()) {
    case Color::kModelUnknown: return "kCGColorSpaceModelUnknown";
    case Color::kModelMonochrome: return "kCGColorSpaceModelMonochrome";
    case Color::kModelRGB: return "kCGColorSpaceModelRGB";
    case Color::kModelCMYK: return "kCGColorSpaceModelCMYK";
    case Color::kModelLab: return "kCGColorSpaceModelLab";
    case Color::kModelDeviceN: return "kCGColorSpaceModelDeviceN";
    case Color::kModelIndexed: return "kCGColorSpaceModelIndexed";
    case Color::kModelPattern: return "kCGColorSpaceModelPattern";
    default: return "Not a valid color space";
    }
}

// Must name the same models as the switch in redGreenBlueAlpha, as stringFromColor relies on this
// test before it reads components.
bool canProvideRGBComponents(const Color& color) {
    return color.model() == Color::kModelMonochrome || color.model() == Color::kModelRGB;
}

// The outputs are written only after the model has been accepted, so a false return leaves the
// caller's variables as they were.
bool redGreenBlueAlpha(const Color& color, float* red, float* green, float* blue, float* alpha) {
    float r, g, b;
    switch (color.model()) {
    case Color::kModelMonochrome:
        r = g = b = component(color, 0);
        break;
    case Color::kModelRGB:
        r = component(color, 0);
        g = component(color, 1);
        b = component(color, 2);
        break;
    default:
        return false;
    }
    if (red) *red = r;
    if (green) *green = g;
    if (blue) *blue = b;
    if (alpha) *alpha = color.alpha();
    return true;
}

foundation::Array arrayFromRGBAComponents(const Color& color) {
    float r, g, b, a;
    if (!redGreenBlueAlpha(color, &r, &g, &b, &a)) inconsistency("Must be an RGB color to use -arrayFromRGBAComponents");
    return {double(r), double(g), double(b), double(a)};
}

float red(const Color& color) {
    // Stays unset if the call fails, but inconsistency throws before it could be read.
    float r;
    if (!redGreenBlueAlpha(color, &r, nullptr, nullptr, nullptr)) inconsistency("Must be an RGB color to use -red");
    return r;
}

float green(const Color& color) {
    float g;
    if (!redGreenBlueAlpha(color, nullptr, &g, nullptr, nullptr)) inconsistency("Must be an RGB color to use -green");
    return g;
}

float blue(const Color& color) {
    float b;
    if (!redGreenBlueAlpha(color, nullptr, nullptr, &b, nullptr)) inconsistency("Must be an RGB color to use -blue");
    return b;
}

// Stricter than red, green and blue: an RGB colour throws here even when its three components are
// equal.
float white(const Color& color) {
    if (color.model() != Color::kModelMonochrome) inconsistency("Must be a Monochrome color to use -white");
    return component(color, 0);
}

float alpha(const Color& color) {
    return color.alpha();
}

std::uint32_t rgbHex(const Color& color) {
    float r, g, b;
    if (!redGreenBlueAlpha(color, &r, &g, &b, nullptr)) inconsistency("Must be a RGB color to use rgbHex");
    // Clamping comes first, so that a component above 1 can't spill into the neighbouring byte.
    // 0.5 * 255 = 127.5 rounds to 128, or 0x80.
    auto byte = [](float v) { return static_cast<std::uint32_t>(std::lround(clamp01(v) * 255.0f)); };
    return (byte(r) << 16) | (byte(g) << 8) | byte(b);
}

std::string hexStringFromColor(const Color& color) {
    // The precision pads with zeros on the left, so pure blue gives "0000FF" and not "FF".
    return foundation::stringWithFormat("%.6X", rgbHex(color));
}

// The number of values carries the model: two for monochrome, four for RGB, which is how
// colorWithString tells them apart. Rounding to three decimals means that a component such as 1/3
// comes back as 0.333.
std::string stringFromColor(const Color& color) {
    if (!canProvideRGBComponents(color)) inconsistency("Must be an RGB color to use -stringFromColor");
    if (color.model() == Color::kModelMonochrome)
        return foundation::stringWithFormat("{%0.3f, %0.3f}", double(component(color, 0)), double(color.alpha()));
    return foundation::stringWithFormat("{%0.3f, %0.3f, %0.3f, %0.3f}", double(component(color, 0)),
                                        double(component(color, 1)), double(component(color, 2)),
                                        double(color.alpha()));
}

// The weights add up to 1, so white stays 1 and black 0, while pure green becomes 0.7152. The
// result is monochrome and keeps the alpha.
Color colorByLuminanceMapping(const Color& color) {
    RGBA c = arithmeticComponents(color);
    return Color::white(0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b, c.a);
}

// Alpha is scaled along with the colour, so pass 1 to keep it. Results are clamped: 0.8 * 1.5 =
// 1.2 becomes 1.
Color colorByMultiplyingByRed(const Color& color, float red, float green, float blue, float alpha) {
    RGBA c = arithmeticComponents(color);
    return Color::rgb(clamp01(c.r * red), clamp01(c.g * green), clamp01(c.b * blue), clamp01(c.a * alpha));
}

// Negative amounts darken: 0.3 + -0.5 is clamped to 0. Pass an alpha of 0 to leave the opacity
// alone.
Color colorByAddingRed(const Color& color, float red, float green, float blue, float alpha) {
    RGBA c = arithmeticComponents(color);
    return Color::rgb(clamp01(c.r + red), clamp01(c.g + green), clamp01(c.b + blue), clamp01(c.a + alpha));
}

// Takes the larger value channel by channel, so red and blue together give magenta. There is no
// clamping here: an argument above 1 is handed on as it is.
Color colorByLighteningToRed(const Color& color, float red, float green, float blue, float alpha) {
    RGBA c = arithmeticComponents(color);
    return Color::rgb(std::max(c.r, red), std::max(c.g, green), std::max(c.b, blue), std::max(c.a, alpha));
}

// The counterpart with the smaller value of each channel; lowering a channel that is already below
// its limit has no effect.
Color colorByDarkeningToRed(const Color& color, float red, float green, float blue, float alpha) {
    RGBA c = arithmeticComponents(color);
    return Color::rgb(std::min(c.r, red), std::min(c.g, green), std::min(c.b, blue), std::min(c.a, alpha));
}

// The four single-factor forms pass the alpha that is neutral for their operation: 1 for
// multiplying and darkening, 0 for adding and lightening. An alpha between 0 and 1 thus stays
// unchanged.
Color colorByMultiplyingBy(const Color& color, float f) {
    return colorByMultiplyingByRed(color, f, f, f, 1.0f);
}

Color colorByAdding(const Color& color, float f) {
    return colorByAddingRed(color, f, f, f, 0.0f);
}

Color colorByLighteningTo(const Color& color, float f) {
    return colorByLighteningToRed(color, f, f, f, 0.0f);
}

Color colorByDarkeningTo(const Color& color, float f) {
    return colorByDarkeningToRed(color, f, f, f, 1.0f);
}

// The other colour must have components too: reading them from, say, a CMYK colour would
// leave the factors undefined.
Color colorByMultiplyingByColor(const Color& color, const Color& other) {
    RGBA o = arithmeticComponents(other);
    return colorByMultiplyingByRed(color, o.r, o.g, o.b, o.a);
}

// The alphas are added as well, so a half-transparent colour plus an opaque one comes out opaque
// after clamping.
Color colorByAddingColor(const Color& color, const Color& other) {
    RGBA o = arithmeticComponents(other);
    return colorByAddingRed(color, o.r, o.g, o.b, o.a);
}

// The result has the higher of the two alphas; an opaque other colour makes it opaque.
Color colorByLighteningToColor(const Color& color, const Color& other) {
    RGBA o = arithmeticComponents(other);
    return colorByLighteningToRed(color, o.r, o.g, o.b, o.a);
}

Color colorByDarkeningToColor(const Color& color, const Color& other) {
    RGBA o = arithmeticComponents(other);
    return colorByDarkeningToRed(color, o.r, o.g, o.b, o.a);
}

// Dividing by 255 is the inverse of rgbHex: 0x80 becomes 128 / 255, about 0.502, and rounds back
// to 0x80.
Color colorWithRGBHex(std::uint32_t hex) {
    float r = float((hex >> 16) & 0xFF) / 255.0f;
    float g = float((hex >> 8) & 0xFF) / 255.0f;
    float b = float(hex & 0xFF) / 255.0f;
    return Color::rgb(r, g, b, 1.0f);
}

// Short numbers aren't expanded: "f80" is the value 0x000F80, with no red, and not a doubled
// "ff8800".
std::optional<Color> colorWithHexString(std::string_view text) {
    auto hex = scanHex(text);
    if (!hex) return std::nullopt;
    return colorWithRGBHex(*hex);
}

// Accepts blanks around each token. "{0.5, 1}" reads 0.5, a comma and 1, and gives an opaque mid
// grey.
std::optional<Color> colorWithString(std::string_view text) {
    Scanner scanner{text};
    if (!scanner.literal('{')) return std::nullopt;
    float values[4];
    int count = 0;
    auto first = scanner.number();
    if (!first) return std::nullopt;
    values[count++] = *first;
    // The count test also keeps values from overflowing. With a fifth number the loop stops at its
    // comma, and the check for '}' rejects the text.
    while (count < 4 && scanner.literal(',')) {
        auto next = scanner.number();
        if (!next) return std::nullopt;
        values[count++] = *next;
    }
    if (!scanner.literal('}') || !scanner.atEnd()) return std::nullopt;
    if (count == 4) return Color::rgb(values[0], values[1], values[2], values[3]);
    if (count == 2) return Color::white(values[0], values[1]);
    // One or three numbers match neither form, even with correct braces.
    return std::nullopt;
}

std::optional<Color> colorWithName(std::string_view name) {
    NameCache& cache = nameCache();
    // Held during the search as well, so two threads asking for the same new name can't both
    // search. searchForColorByName doesn't take this lock, so calling it here can't deadlock.
    std::lock_guard guard(cache.lock);
    auto found = cache.colors.find(name);
    // A remembered miss is returned here too, as an empty optional.
    if (found != cache.colors.end()) return found->second;
    auto color = searchForColorByName(name);
    cache.colors.emplace(std::string(name), color);
    return color;
}

bool isNameCached(std::string_view name) {
    NameCache& cache = nameCache();
    std::lock_guard guard(cache.lock);
    return cache.colors.find(name) != cache.colors.end();
}

// The generator is seeded once per process and changes with each draw, so the lock must cover all
// three draws.
Color randomColor() {
    static std::mutex lock;
    static std::mt19937 generator{std::random_device{}()};
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::lock_guard guard(lock);
    float r = unit(generator), g = unit(generator), b = unit(generator);
    return Color::rgb(r, g, b, 1.0f);
}

} // namespace UIColor_Expanded

namespace UIColor_Expanded_Support {

std::optional<ui::Color> searchForColorByName(std::string_view name) {
    // A name holding the table's separators could match across entries.
    if (name.find_first_of(",#") != std::string_view::npos) return std::nullopt;
    std::string_view table(kColorNameTable);
    // Both separators are part of the search text, so only whole names match: ",red#" can't hit
    // "darkred" or a name that merely starts with "red". This needs the comma before the first
    // table entry too. An empty name searches for ",#", which doesn't occur.
    std::string needle = "," + std::string(name) + "#";
    std::size_t at = table.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    auto hex = scanHex(table.substr(at + needle.size(), 6));
    if (!hex) return std::nullopt;
    return UIColor_Expanded::colorWithRGBHex(*hex);
}

} // namespace UIColor_Expanded_Support
} // namespace quillan::formats
