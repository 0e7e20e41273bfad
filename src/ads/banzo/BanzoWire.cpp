/*
 * Builds server addresses from settings with built-in defaults, and writes numbers as text that
 * does not depend on the locale.
 */
#include "src/ads/banzo/BanzoWire.h"

#include "platform/foundation/UserDefaults.h"

#include <charconv>
#include <cmath>

namespace quillan::banzo {

namespace {

std::string address(const char* setting, const char* fallback, std::string_view path) {
    std::string base = banzoSetting(setting, fallback);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(path);
}

std::string format(double value, std::chars_format form, int precision) {
    // Returned before formatting, so a NaN's sign bit does not show.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // In fixed form the largest double takes 309 digits before the point; with sign and point, 400
    // characters leave room for 89 decimals. What does not fit comes back as "0".
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, form, precision);
    if (result.ec != std::errc()) return "0";
    return std::string(buffer, result.ptr);
}

} // namespace

std::string banzoSetting(const char* key, const char* fallback) {
    std::string value = foundation::UserDefaults::standardUserDefaults()->stringForKey(key);
    return value.empty() ? fallback : value;
}

std::string banzoAdServerURL(std::string_view path) {
    return address(kBanzoAdServerSetting, kBanzoDefaultAdServer, path);
}

std::string banzoStaticHostURL(std::string_view path) {
    return address(kBanzoStaticHostSetting, kBanzoDefaultStaticHost, path);
}

std::string banzoFixed(double value, int precision) { return format(value, std::chars_format::fixed, precision); }

std::string banzoGeneral(double value, int precision) {
    return format(value, std::chars_format::general, precision);
}

} // namespace quillan::banzo
