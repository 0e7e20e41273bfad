#pragma once
// Where the Veltro ads code talks to: base addresses read from user defaults (a launch can set
// them with --setting), with neutral defaults. Main thread only.

#include <cstddef>
#include <string>

namespace quillan::veltro {

// What one download of the SDK (an ad script, an ad's content, an audio file) may bring: beyond
// it the download fails.
inline constexpr std::size_t kVADMaximumDownloadLength = 8 * 1024 * 1024;
// The seconds each download gets in all, however steadily a server trickles its bytes. A download
// counts among the loads the app waits for only briefly (URLConnection's
// kBriefLoadingCountInterval), then goes on as background traffic. So do the fetches of the SDK's
// web views (the ad's pages and scripts, the browser's pages).
inline constexpr double kVADDownloadDeadline = 30;

// "veltro_ad_server": the pages' base URL and the click paths "/aclk", "/pagead/iclk".
inline constexpr const char* kVADAdServerSetting = "veltro_ad_server";
// "veltro_script_server": where the two ad scripts are fetched.
inline constexpr const char* kVADScriptServerSetting = "veltro_script_server";
// "veltro_web_server": the network's main web host (click redirects "/url…", ad preferences).
inline constexpr const char* kVADWebServerSetting = "veltro_web_server";
// "veltro_reachability_host": the host whose reachability names the network type.
inline constexpr const char* kVADReachabilityHostSetting = "veltro_reachability_host";

struct VADSettings {
    // Base URLs without a trailing "/" ("http://ads.veltro.example").
    static std::string adServer();
    static std::string scriptServer();
    static std::string webServer();
    static std::string reachabilityHost();

    static std::string bannerScriptURL(); // <script server>/pagead/afma_load_ads.js
    static std::string audioScriptURL();  // <script server>/pagead/show_afoa_ads.js
    static std::string preferencesURL();  // <web server>/ads/preferences/mobile
};

} // namespace quillan::veltro
