/*
 * Builds the install ping's URL from the current configuration, the device identifier and a salted
 * MD5 signature, starts it as a background download, and records an "OK" reply in the user
 * defaults. The ping creates the shared instance, whose reply method the download's callback
 * calls. That instance and the replaceable identifier provider share one mutex, which is released
 * before any outside code runs. Salt and key are read from the defaults on each call.
 */
#include "src/core/TarselAnalytics.h"

#include "src/core/GlobalVariables.h"
#include "src/core/URLDownload.h"

#include "src/formats/MD5.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"

#include <mutex>

namespace quillan::core {

using foundation::Data;
using foundation::Dictionary;

namespace {

// Function-local statics are built on first use. The mutex is not recursive, and the two slots
// below may be touched only while it is held.
std::mutex& analyticsLock() {
    static std::mutex m;
    return m;
}
std::shared_ptr<TarselAnalytics>& sharedAnalytics() {
    static std::shared_ptr<TarselAnalytics> instance;
    return instance;
}
TarselAnalytics::DeviceIdentifierProvider& providerSlot() {
    static TarselAnalytics::DeviceIdentifierProvider provider;
    return provider;
}

// A stored empty text counts as unset and gives the fallback.
std::string settingOr(const char* key, const char* fallback) {
    auto value = GlobalVariables::textValue(foundation::UserDefaults::standardUserDefaults()->objectForKey(key));
    return value && !value->empty() ? *value : std::string(fallback);
}

// "%@" of a configuration value: its text, or "(null)" when absent.
std::string formatted(const foundation::Value& value) {
    return GlobalVariables::textValue(value).value_or("(null)");
}

} // namespace

std::string analyticsKey() { return settingOr(kAnalyticsKeyKey, kDefaultAnalyticsKey); }
std::string installPingSalt() { return settingOr(kInstallPingSaltKey, kDefaultInstallPingSalt); }

std::shared_ptr<TarselAnalytics> TarselAnalytics::sharedInstance() {
    std::lock_guard lock(analyticsLock());
    return sharedAnalytics();
}

void TarselAnalytics::resetForTesting() {
    std::lock_guard lock(analyticsLock());
    sharedAnalytics().reset();
    providerSlot() = nullptr;
}

void TarselAnalytics::setDeviceIdentifierProvider(DeviceIdentifierProvider provider) {
    std::lock_guard lock(analyticsLock());
    providerSlot() = std::move(provider);
}

std::string TarselAnalytics::deviceIdentifier() {
    DeviceIdentifierProvider provider;
    {
        std::lock_guard lock(analyticsLock());
        // Called from a copy after the lock is released, so a provider may itself use functions
        // here that take the lock.
        provider = providerSlot();
    }
    return provider ? provider() : ui::Device::currentDevice().uniqueIdentifier();
}

std::string TarselAnalytics::installPingSignature(const std::string& udid, const std::string& applicationId) {
    // Joined without separators, so order matters: udid "u1" and application "7" hash the salt
    // followed by "u17".
    return formats::MD5::hash(installPingSalt() + udid + applicationId);
}

std::string TarselAnalytics::installPingURL(const Dictionary& configuration, const std::string& udid) {
    const foundation::Value root(configuration);
    std::string host = formatted(root["tarsel_host"]);
    std::string build = formatted(GlobalVariables::lookup(root, "build.pk"));
    std::string app = formatted(GlobalVariables::lookup(root, "application.pk"));
    // Signs the same text that goes out as app=; the build is sent but not covered by k.
    std::string k = installPingSignature(udid, app);
    return host + "/analytics/log_application_download" + "?udid=" + udid + "&app=" + app + "&build=" + build +
           "&k=" + k;
}

std::string TarselAnalytics::logApplicationDownload() {
    std::shared_ptr<TarselAnalytics> instance;
    {
        std::lock_guard lock(analyticsLock());
        auto& slot = sharedAnalytics();
        // The constructor is private, so std::make_shared could not reach it.
        if (!slot) slot.reset(new TarselAnalytics());
        // The lock must end with this block, because deviceIdentifier() below takes it again and
        // would deadlock.
        instance = slot;
    }
    std::string url = installPingURL(GlobalVariables::getPlist(), deviceIdentifier());
    QLOG(instance.get(), "making call for application install");
    std::weak_ptr<TarselAnalytics> weak = instance;
    // The app's own errand: no screen waits for it, nor for a server that never answers it.
    URLDownload::initBackgroundWithURL(
        url, instance,
        [weak](const std::optional<Data>& data, const std::shared_ptr<URLDownload>& download, const std::any& tag) {
            if (auto self = weak.lock()) self->applicationDownloadData(data, download, tag);
        },
        std::any(instance));
    return url;
}

bool TarselAnalytics::applicationDownloadData(const std::optional<Data>& data, const std::shared_ptr<URLDownload>&,
                                              const std::any&) {
    // A failed or different reply leaves an "OK" stored by an earlier ping in place.
    if (!data) return false;
    // ASCII decoding: any byte outside it makes the reply something other than "OK".
    if (foundation::stringFromData(*data) != "OK") return false;
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    defaults->setObject(foundation::Value("OK"), kHasSentAppDownloadMessageKey);
    defaults->synchronize();
    return true;
}

} // namespace quillan::core
