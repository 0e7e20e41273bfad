#include "src/ads/banzo/BanzoModalHelper.h"

#include "platform/ui/ViewController.h"

namespace quillan::banzo {

bool BanzoModalHelper::isValidViewController(const std::shared_ptr<ui::ViewController>& controller) {
    return controller != nullptr;
}

} // namespace quillan::banzo
