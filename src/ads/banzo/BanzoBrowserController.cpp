#include "src/ads/banzo/BanzoBrowserController.h"

namespace quillan::banzo {

std::vector<std::string> BanzoBrowserController::browserIcons() {
    return {"back", "back_disable", "forward", "forward_disable"};
}

} // namespace quillan::banzo
