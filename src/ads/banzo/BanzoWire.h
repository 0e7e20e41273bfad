#pragma once
// Any thread.
// Where the SDK talks to: the ad server and the static content host, each a setting with a
// neutral default (a host's `quillan --setting` points them elsewhere); and numbers as they are
// written on the wire, in the C locale's form whatever the process's locale says.

#include <string>
#include <string_view>

namespace quillan::banzo {

// The SDK's version, as the server and the strings files know it.
inline constexpr const char* kBanzoVersion = "20100614";
// The version sent with ad requests and analytics.
inline constexpr const char* kBanzoRequestVersion = "20100614-iSDK-4858ca140efeca42";

inline constexpr const char* kBanzoAdServerSetting = "banzo_ad_server";
inline constexpr const char* kBanzoDefaultAdServer = "http://ads.banzo.example";
inline constexpr const char* kBanzoStaticHostSetting = "banzo_static_host";
inline constexpr const char* kBanzoDefaultStaticHost = "http://static.banzo.example";

// The text setting under the key, else the neutral default when it is unset or empty.
std::string banzoSetting(const char* key, const char* fallback);
// The ad server's address with the path appended ("/ad_source.php").
std::string banzoAdServerURL(std::string_view path);
// The static content host's address with the path appended ("/static/iphone/img/close.png").
std::string banzoStaticHostURL(std::string_view path);

// printf's "%.<precision>f" and "%.<precision>g" of a number.
std::string banzoFixed(double value, int precision);
std::string banzoGeneral(double value, int precision);

} // namespace quillan::banzo
