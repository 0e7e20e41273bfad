/*
 * Builds the addresses the ad code talks to. Each call reads its user default afresh, so a changed
 * setting shows at the next call, and the script and preference URLs join a fixed path to a base
 * read this way.
 */
#include "src/ads/veltro/VADSettings.h"

#include "platform/foundation/UserDefaults.h"

namespace quillan::veltro {

namespace {
std::string setting(const char* key, const char* fallback) {
    std::string value = foundation::UserDefaults::standardUserDefaults()->stringForKey(key);
    if (value.empty()) value = fallback;
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    return value;
}
} // namespace

std::string VADSettings::adServer() { return setting(kVADAdServerSetting, "http://ads.veltro.example"); }
std::string VADSettings::scriptServer() { return setting(kVADScriptServerSetting, "http://scripts.veltro.example"); }
std::string VADSettings::webServer() { return setting(kVADWebServerSetting, "http://www.veltro.example"); }
std::string VADSettings::reachabilityHost() { return setting(kVADReachabilityHostSetting, "ads.veltro.example"); }

std::string VADSettings::bannerScriptURL() { return scriptServer() + "/pagead/afma_load_ads.js"; }
std::string VADSettings::audioScriptURL() { return scriptServer() + "/pagead/show_afoa_ads.js"; }
std::string VADSettings::preferencesURL() { return webServer() + "/ads/preferences/mobile"; }

} // namespace quillan::veltro
