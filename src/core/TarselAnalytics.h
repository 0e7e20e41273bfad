#pragma once
// TarselAnalytics: the install ping, a signed GET to the app-manager server at every launch,
// and the application's analytics settings. The signing salt and the analytics key are
// settings (user defaults) whose defaults are the values the apps ship with, so a build can
// replace them without a code change.

#include "platform/foundation/Value.h"

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillan::core {

class URLDownload;

inline constexpr const char* kHasSentAppDownloadMessageKey = "has_successfully_sent_app_download_message";
// Settings and their defaults.
inline constexpr const char* kInstallPingSaltKey = "install_ping_salt";
inline constexpr const char* kDefaultInstallPingSalt = "plomvek";
inline constexpr const char* kAnalyticsKeyKey = "analytics_key";
inline constexpr const char* kDefaultAnalyticsKey = "Q8M2TZK4RBN7XC5VD3PA";

// The application's analytics key, handed to the analytics session at launch.
std::string analyticsKey();
// The salt that signs the install ping.
std::string installPingSalt();

class TarselAnalytics : public std::enable_shared_from_this<TarselAnalytics> {
public:
    // Sends the install ping and answers its URL text.
    static std::string logApplicationDownload();
    // Always NO: the ping goes out at every launch.
    static bool hasApplicationDownloadBeenTracked() { return false; }
    // The ping's reply: stores "OK" under has_successfully_sent_app_download_message when the
    // reply is exactly "OK"; answers whether it was.
    bool applicationDownloadData(const std::optional<foundation::Data>& data,
                                 const std::shared_ptr<URLDownload>& download, const std::any& tag);

    // The ping URL for a configuration and device identifier, and its signature k (upper-case
    // hexadecimal MD5 of salt + udid + application id).
    static std::string installPingURL(const foundation::Dictionary& configuration, const std::string& udid);
    static std::string installPingSignature(const std::string& udid, const std::string& applicationId);

    // The one instance, made by the first ping (nothing before).
    static std::shared_ptr<TarselAnalytics> sharedInstance();

    // Where the device identifier comes from (the device's own by default).
    using DeviceIdentifierProvider = std::function<std::string()>;
    static void setDeviceIdentifierProvider(DeviceIdentifierProvider provider);
    static std::string deviceIdentifier();

    static void resetForTesting();

private:
    TarselAnalytics() = default;
};

} // namespace quillan::core
