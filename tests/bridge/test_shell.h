#pragma once
// The application shell the bridge's commands present their screens from: a delegate of the
// shared application whose tab bar controller fills a 320×480 screen.

#include "platform/ui/UI.h"
#include "src/screens/ApplicationShell.h"

#include <memory>

namespace quillan::test {

class TestShell : public ui::ApplicationDelegate, public screens::ApplicationShell {
public:
    TestShell() : tabs(std::make_shared<ui::TabBarController>()) { tabs->view()->setFrame({0, 0, 320, 480}); }
    std::shared_ptr<ui::TabBarController> tabBarController() const override { return tabs; }
    std::shared_ptr<ui::TabBarController> tabs;
};

} // namespace quillan::test
