/*
 * Collects small helpers for the ad code: objects kept by address, JSON and query text, web
 * colours, identifiers, and a watermark view. objectAsJSON and dictionaryAsJSON call each other to
 * walk nested values, and appendQueryKey is the single-item form of appendQueryParameters. Colour
 * text is read and written through the same grey or RGB model. Between calls the code keeps the
 * object table and the application identifier, which is also stored in user defaults, besides a
 * few constants built on first use.
 */
#include "src/ads/veltro/VADUtilities.h"

#include "platform/foundation/Locale.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Digest.h"
#include "platform/ui/Application.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Image.h"
#include "platform/ui/View.h"
#include "src/ads/veltro/TKBase64.h"
#include "src/ads/veltro/VADCrypto.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <numbers>

namespace quillan::veltro {

using foundation::Dictionary;
using foundation::Value;

// ---- Private objects ---------------------------------------------------------------------------

namespace {
// Keys are compared as addresses and never followed. An entry holds its object until it is removed
// or replaced, so the owner of a key must remove it before the address can be used again by
// something else.
std::map<const void*, std::shared_ptr<void>>& privateObjects() {
    static std::map<const void*, std::shared_ptr<void>> table;
    return table;
}
} // namespace

void VADUtilities::setPrivateObject(std::shared_ptr<void> object, const void* key) {
    if (!key) return;
    // Setting a null object means removal, so the table holds no null entries and a null answer
    // from privateObjectForKey means nothing was set.
    if (!object) privateObjects().erase(key);
    else privateObjects()[key] = std::move(object);
}

std::shared_ptr<void> VADUtilities::privateObjectForKey(const void* key) {
    const auto found = privateObjects().find(key);
    return found == privateObjects().end() ? nullptr : found->second;
}

void VADUtilities::removePrivateObjectForKey(const void* key) {
    // Taken out first: the private object's teardown may touch the table.
    std::shared_ptr<void> gone;
    if (auto found = privateObjects().find(key); found != privateObjects().end()) {
        gone = std::move(found->second);
        privateObjects().erase(found);
    }
}

// ---- JSON --------------------------------------------------------------------------------------

namespace {

// Quotes and backslashes are escaped, control characters written as \uXXXX, and "</" as "<\/"
// so that no value can close the page's script element.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, so that UTF-8 bytes from 0x80 up don't turn negative and pass for control
        // characters; they are copied unchanged.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else if (c == '/' && i > 0 && text[i - 1] == '<') out += "\\/";
        else out += static_cast<char>(c);
    }
    return out + "\"";
}

std::string numberText(const Value& value) {
    switch (value.type()) {
    // Booleans go out as the numbers 1 and 0, not as JSON's true and false, so the reader must
    // expect numbers.
    case Value::Type::Boolean: return value.boolValue() ? "1" : "0";
    case Value::Type::Real: {
        const double d = value.doubleValue();
        // JSON has no way to write infinity or NaN.
        if (!std::isfinite(d)) return "null";
        return value.stringValue();
    }
    default: return value.stringValue();
    }
}

} // namespace

std::string VADUtilities::objectAsJSON(const Value& value, const std::string* key) {
    std::string out;
    // With a key the result is a member such as "w":320, which is valid only inside braces;
    // without one it is a value by itself.
    if (key) out = quoted(*key) + ":";
    switch (value.type()) {
    case Value::Type::Null: out += "null"; break;
    case Value::Type::Boolean:
    case Value::Type::Integer:
    case Value::Type::Real:
    case Value::Type::Decimal: out += numberText(value); break;
    case Value::Type::Array: {
        out += '[';
        bool first = true;
        for (const Value& element : *value.array()) {
            if (!first) out += ',';
            first = false;
            out += objectAsJSON(element);
        }
        out += ']';
        break;
    }
    case Value::Type::Dictionary: out += dictionaryAsJSON(*value.dictionary()); break;
    case Value::Type::String: out += quoted(*value.string()); break;
    // Types without a JSON form of their own go out as their description, quoted as a string.
    default: out += quoted(value.description()); break;
    }
    return out;
}

std::string VADUtilities::dictionaryAsJSON(const Dictionary& dictionary) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : dictionary) {
        if (!first) out += ',';
        first = false;
        out += objectAsJSON(value, &key);
    }
    return out + "}";
}

// ---- Query strings -----------------------------------------------------------------------------

namespace {
// Legal URL characters stay, except those that would end or split a query value.
const foundation::CharacterSet& queryValueAllowed() {
    // Without this, a value "x&y" would split into two items; it is written as x%26y instead.
    static const foundation::CharacterSet allowed = foundation::CharacterSet::urlLegal().removing("&=+#?");
    return allowed;
}
} // namespace

std::string VADUtilities::appendQueryParameters(const Dictionary& parameters, const std::string& url) {
    std::string out = url;
    bool hasQuery = url.find('?') != std::string::npos;
    for (const auto& [key, value] : parameters) {
        out += hasQuery ? '&' : '?';
        hasQuery = true;
        // The key is added as it stands, so it must already be fit for a URL.
        out += key;
        const std::string escaped = foundation::addingPercentEncoding(
            value.isString() ? *value.string() : value.isNull() ? std::string() : value.description(),
            queryValueAllowed());
        // A null or empty value leaves the bare key, with no "=" after it.
        if (!escaped.empty()) out += "=" + escaped;
    }
    return out;
}

std::string VADUtilities::appendQueryKey(const std::string& key, const std::optional<std::string>& value,
                                         const std::string& url) {
    return appendQueryParameters(Dictionary{{key, Value(value.value_or(""))}}, url);
}

// ---- Web colours -------------------------------------------------------------------------------

std::optional<ui::Color> VADUtilities::convertColorToRGBAColor(const ui::Color& color) {
    const auto& c = color.components();
    // Grey is repeated over red, green and blue and its alpha kept. Other models, or colours with
    // too few components, give nothing.
    if (color.model() == ui::Color::kModelMonochrome && c.size() >= 2) return ui::Color::rgb(c[0], c[0], c[0], c[1]);
    if (color.model() == ui::Color::kModelRGB && c.size() >= 4) return color;
    return std::nullopt;
}

std::optional<std::string> VADUtilities::webColorStringFromUIColor(const ui::Color& color) {
    const auto rgba = convertColorToRGBAColor(color);
    if (!rgba) return std::nullopt;
    const auto& c = rgba->components();
    // Rounds down: 0.5 is 127.5 of 255 and becomes 127, or "7f".
    auto channel = [](float component) { return static_cast<int>(std::floor(component * 255.0f)); };
    char text[64];
    // An opaque colour is six hexadecimal digits without "#", the form webColorStringToUIColor
    // reads back. Grey 0.5 at alpha 0.7 gives "rgba(127,127,127,0.70)".
    if (c[3] >= 1.0f)
        std::snprintf(text, sizeof text, "%02x%02x%02x", channel(c[0]), channel(c[1]), channel(c[2]));
    else
        std::snprintf(text, sizeof text, "rgba(%d,%d,%d,%.2f)", channel(c[0]), channel(c[1]), channel(c[2]),
                      static_cast<double>(c[3]));
    return std::string(text);
}

namespace {

bool isPunctuation(char c) { return std::ispunct(static_cast<unsigned char>(c)) != 0; }

// Reads an integer after skipping blanks; false when none is there.
bool readInteger(std::string_view text, std::size_t& at, long long& out) {
    while (at < text.size() && text[at] == ' ') ++at;
    std::size_t start = at;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    // A sign with no digit after it is not a number.
    if (at == start || (at == start + 1 && !std::isdigit(static_cast<unsigned char>(text[start])))) return false;
    // Copied into a string because strtoll needs a terminator. Too many digits give the largest or
    // smallest long long, which the caller clamps to the channel's range.
    out = std::strtoll(std::string(text.substr(start, at - start)).c_str(), nullptr, 10);
    return true;
}

// Stops at "-" and "." because they may begin the next number: in "rgba(255, 0, 0, .5)" the alpha
// must keep its point.
void skipPunctuation(std::string_view text, std::size_t& at) {
    while (at < text.size() && (isPunctuation(text[at]) || text[at] == ' ') && text[at] != '-' && text[at] != '.') ++at;
}

ui::Color makeColor(double red, double green, double blue, double alpha) {
    auto f = [](double v) { return static_cast<float>(v); };
    // Equal channels make a grey colour with two components, so code that needs four should go
    // through convertColorToRGBAColor.
    if (red == green && green == blue) return ui::Color::white(f(red / 255.0), f(alpha));
    return ui::Color::rgb(f(red / 255.0), f(green / 255.0), f(blue / 255.0), f(alpha));
}

} // namespace

std::optional<ui::Color> VADUtilities::webColorStringToUIColor(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // "rgba(300,0,0,.5)" reads 300, 0 and 0, then .5; the red is clamped to 255, giving full red
    // at half alpha.
    if (text.starts_with("rgba")) {
        std::size_t at = text.find('(');
        if (at == std::string_view::npos) return std::nullopt;
        ++at;
        long long channels[3] = {0, 0, 0};
        for (int i = 0; i < 3; ++i) {
            if (!readInteger(text, at, channels[i])) return std::nullopt;
            skipPunctuation(text, at);
        }
        while (at < text.size() && text[at] == ' ') ++at;
        const std::string rest(text.substr(at));
        char* end = nullptr;
        const double alpha = std::strtod(rest.c_str(), &end);
        // strtod also accepts "nan" and "inf", which clamping would not turn into a sensible
        // alpha.
        if (end == rest.c_str() || !std::isfinite(alpha)) return std::nullopt;
        for (long long& channel : channels) channel = std::clamp(channel, 0LL, 255LL);
        return makeColor(double(channels[0]), double(channels[1]), double(channels[2]), std::clamp(alpha, 0.0, 1.0));
    }
    // A hexadecimal number, read as far as it goes ("#" or "0x" in front are not digits).
    std::uint32_t value = 0;
    std::size_t digits = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else break;
        // Each digit moves the earlier ones up four bits: "ff8000" ends as 0xFF8000, that is red
        // 255, green 128, blue 0. With more than six digits only the last six count.
        value = (value << 4) | static_cast<std::uint32_t>(digit);
        ++digits;
    }
    // Text that begins with "#" ends the loop at once and gives nothing, so callers must strip it
    // first.
    if (digits == 0) return std::nullopt;
    return makeColor((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF, 1.0);
}

// ---- Identifiers -------------------------------------------------------------------------------

std::string VADUtilities::deviceIdentifier() {
    const std::string digest = security::md5(ui::Device::currentDevice().uniqueIdentifier());
    return VADCryptoConvertDataBufferToHexString(digest.data(), digest.size());
}

std::string VADUtilities::deviceIdentifierBase64() {
    // The same digest as in deviceIdentifier, spelt in web-safe Base64 instead of hexadecimal.
    const std::string digest = security::md5(ui::Device::currentDevice().uniqueIdentifier());
    return TKBase64::stringByWebSafeEncodingBytes(digest.data(), digest.size(), false).value_or("");
}

namespace {
std::optional<std::string>& applicationIdentifierSlot() {
    static std::optional<std::string> identifier;
    return identifier;
}
} // namespace

std::string VADUtilities::applicationIdentifier() {
    auto& slot = applicationIdentifierSlot();
    // Looked for in memory, then in the user defaults, and made anew only when both are empty, so
    // one identifier lasts as long as the defaults keep it.
    if (!slot) {
        auto defaults = foundation::UserDefaults::standardUserDefaults();
        std::string identifier = defaults->stringForKey(kVADApplicationIdentifierKey);
        if (identifier.empty()) {
            identifier = foundation::newUUIDString();
            defaults->setString(identifier, kVADApplicationIdentifierKey);
            defaults->synchronize();
        }
        slot = identifier;
    }
    return *slot;
}

// Clears only the copy in memory; the next call reads the stored identifier again.
void VADUtilities::resetApplicationIdentifierForTesting() { applicationIdentifierSlot().reset(); }

std::string VADUtilities::requestLanguage() {
    const foundation::Array languages =
        foundation::UserDefaults::standardUserDefaults()->arrayForKey(foundation::kAppleLanguagesKey);
    if (languages.empty()) return "";
    // Only the first entry, the preferred language, counts. Four codes are changed to the ones
    // requests use; others, such as "en", pass unchanged.
    const std::string first = languages.front().stringValue();
    if (first == "zh-Hans") return "zh-CN";
    if (first == "zh-Hant") return "zh-TW";
    if (first == "pt") return "pt-BR";
    if (first == "nb") return "no";
    return first;
}

void VADUtilities::getOSMajor(int* major, int* minor, int* bugFix) {
    const std::string version = ui::Device::currentDevice().systemVersion();
    int parts[3] = {0, 0, 0};
    std::size_t start = 0;
    // Reads up to three parts between dots, and those not there stay 0: "5.1" gives 5, 1, 0. The
    // condition lets start equal the size, so "5." reads an empty last part as 0.
    for (int i = 0; i < 3 && start <= version.size(); ++i) {
        const std::size_t dot = version.find('.', start);
        const std::string part = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        parts[i] = static_cast<int>(std::strtol(part.c_str(), nullptr, 10));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // Callers may pass null for parts they don't need.
    if (major) *major = parts[0];
    if (minor) *minor = parts[1];
    if (bugFix) *bugFix = parts[2];
}

} // namespace quillan::veltro

namespace quillan::veltro {
namespace {

// The watermark's ground: a 50 x 25 point tile of "TEST AD" (grey 0.5 at alpha 0.7, Arial 11,
// turned 18 degrees and moved 6 points right) over clear white, repeated from the view's corner.
// Our colours hold no pattern, so the view paints its tiles itself; the tile is drawn once.
constexpr double kWatermarkTileWidth = 50;
constexpr double kWatermarkTileHeight = 25;

std::shared_ptr<ui::Image> watermarkTile() {
    static const std::shared_ptr<ui::Image> tile = [] {
        ui::GraphicsContext context(ui::Size{kWatermarkTileWidth, kWatermarkTileHeight});
        context.setFillColor(ui::Color::white(1.0f, 0.0f));
        context.fillRect({0, 0, kWatermarkTileWidth, kWatermarkTileHeight});
        // Moved before it is turned, so the 6 points run along the tile's own x axis and not along
        // the slanted text.
        context.translateCTM(6, 0);
        context.rotateCTM(std::numbers::pi / 10);
        context.setFillColor(ui::Color::white(0.5f, 0.7f));
        context.drawTextAtPoint("TEST AD", {0, 0}, ui::Font("Arial", 11));
        return context.makeImage();
    }();
    return tile;
}

class VADWatermarkView : public ui::View {
public:
    using ui::View::View;
    void drawRect(ui::GraphicsContext& context, const ui::Rect& rect) override {
        const auto tile = watermarkTile();
        if (!tile) return;
        // Tiles are counted from the view's origin and not from the dirty rectangle, so a partial
        // redraw lines up with what is already there. For a rectangle from y 30 to 60, the row at
        // 0 is skipped and those at 25 and 50 are drawn.
        for (double y = 0; y < rect.maxY(); y += kWatermarkTileHeight) {
            if (y + kWatermarkTileHeight <= rect.minY()) continue;
            for (double x = 0; x < rect.maxX(); x += kWatermarkTileWidth) {
                if (x + kWatermarkTileWidth <= rect.minX()) continue;
                context.drawImage(*tile, {x, y, kWatermarkTileWidth, kWatermarkTileHeight});
            }
        }
    }
    std::string describeProperties() const override { return ui::View::describeProperties() + " text=\"TEST AD\""; }
};

} // namespace

std::shared_ptr<ui::View> VADUtilities::watermarkView(const ui::Rect& frame) {
    auto view = std::make_shared<VADWatermarkView>(frame);
    // Not opaque and with a clear background, so the ad beneath shows between the letters.
    view->setOpaque(false);
    // Lets touches through to the ad under the watermark.
    view->setUserInteractionEnabled(false);
    // Follows its parent's size; a larger view shows more tiles, not stretched ones.
    view->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
    view->setBackgroundColor(ui::Color::clear());
    return view;
}

} // namespace quillan::veltro
