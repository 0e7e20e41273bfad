#include "src/ads/banzo/BanzoVideoViewController.h"

namespace quillan::banzo {

int BanzoVideoViewController::audioRouteForName(const std::optional<std::string>& routeName) {
    if (!routeName) return 0;
    if (*routeName == "Headphone" || *routeName == "Headset") return 1;
    if (*routeName == "Speaker") return 0;
    if (routeName->empty()) return 2;
    return 4;
}

int BanzoVideoViewController::audioRoute() { return audioRouteForName(std::nullopt); }

} // namespace quillan::banzo
