#pragma once
// Main thread only.
// What screens and commands below the shell need of the application delegate: its tab bar
// controller (one tab per module), reached through the shared application's delegate. The shell's
// delegate implements it; folders listed before src/shell reach the delegate only through here.

#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"

#include <memory>

namespace quillan::screens {

class ApplicationShell {
public:
    virtual ~ApplicationShell() = default;
    // The application's tab bar controller; null before the tabs are built.
    virtual std::shared_ptr<ui::TabBarController> tabBarController() const = 0;
};

// The shared application's delegate as the shell, or null when the delegate is not one (tests
// that run a screen on its own).
inline std::shared_ptr<ApplicationShell> applicationShell() {
    return std::dynamic_pointer_cast<ApplicationShell>(ui::Application::sharedApplication().delegate());
}

} // namespace quillan::screens
