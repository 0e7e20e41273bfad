#pragma once
// Main thread only.
// The full-screen video ad player.

#include <optional>
#include <string>

namespace quillan::banzo {

class BanzoVideoViewController {
public:
    // Where sound goes now, as the ad request reports it: 1 headphones or headset, 0 the
    // speaker, 4 any other route, 2 none named; 0 when the audio session cannot tell.
    static int audioRoute();
    static int audioRouteForName(const std::optional<std::string>& routeName);
    // Whether the newer movie player is there: the platform's player offers it, unless the app
    // was built against a system below 3.2 (Info.plist "DTSDKName").
    static bool hasNewMovieAPI();
    static bool hasNewMovieAPIForSDKName(const std::optional<std::string>& sdkName);
};

} // namespace quillan::banzo
