#pragma once
// Main thread only.
// The bookkeeping that lets a Banzo full-screen screen appear over any host screen.

#include <memory>

namespace quillan::ui {
class ViewController;
}

namespace quillan::banzo {

class BanzoModalHelper {
public:
    // Whether a screen can present a take-over: there is one, and it is a view controller.
    static bool isValidViewController(const std::shared_ptr<ui::ViewController>& controller);
};

} // namespace quillan::banzo
