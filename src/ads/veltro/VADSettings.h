#pragma once
// Where the Veltro ads code talks to: base addresses read from user defaults (a launch can set
// them with --setting), with neutral defaults. Main thread only.

#include <cstddef>
#include <string>

namespace quillan::veltro {

// What one download of the SDK (an ad script, an ad's content, an audio file) may bring: beyond
// it the download fails.
inline constexpr std::size_t kVADMaximumDownloadLength = 8 * 1024 * 1024;
// The seconds each download gets in all, however steadily a server trickles its bytes. A banner's
// downloads (its scripts, its ad's content) and the fetches of its web view count among the loads
// the app waits for in the group its host gives it (network::LoadGroup: briefly, one allowance for
// them all, whatever the ad's page does), then go on as background traffic. A download of no
// banner, and the browser's pages, count briefly each on their own.
inline constexpr double kVADDownloadDeadline = 30;
// What a run holds of the sounds ad pages load (callback "loadAudio"), whatever they ask: at most
// this many at once, on their way or kept in their files, and this many bytes of files in all. A
// load past either fails, and the page is told through its load callback; a sound goes (and its
// file with it) when its id is loaded again or deleted, or its ad controller goes.
inline constexpr std::size_t kVADMaximumAudios = 16;
inline constexpr std::size_t kVADMaximumAudioBytes = 64 * 1024 * 1024;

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
