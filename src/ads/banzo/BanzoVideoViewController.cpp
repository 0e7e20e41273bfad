#include "src/ads/banzo/BanzoVideoViewController.h"

#include "platform/foundation/Bundle.h"

#include <cstdlib>

namespace quillan::banzo {

int BanzoVideoViewController::audioRouteForName(const std::optional<std::string>& routeName) {
    if (!routeName) return 0;
    if (*routeName == "Headphone" || *routeName == "Headset") return 1;
    if (*routeName == "Speaker") return 0;
    if (routeName->empty()) return 2;
    return 4;
}

bool BanzoVideoViewController::hasNewMovieAPIForSDKName(const std::optional<std::string>& sdkName) {
    if (!sdkName) return true;
    auto digit = sdkName->find_first_of("0123456789");
    if (digit == std::string::npos) return true;
    return std::strtod(sdkName->c_str() + digit, nullptr) >= 3.2;
}

bool BanzoVideoViewController::hasNewMovieAPI() {
    const foundation::Value value = foundation::infoDictionaryValue("DTSDKName");
    return hasNewMovieAPIForSDKName(value.isString() ? std::optional(*value.string()) : std::nullopt);
}

int BanzoVideoViewController::audioRoute() { return audioRouteForName(std::nullopt); }

} // namespace quillan::banzo
