#pragma once
// What the Banzo fuzz targets share: a private home, the virtual clock, no log, Banzo's hosts
// on a closed loopback port, pages loaded only through a proxy there (so no name is ever looked
// up), and giving back whatever screen an input made take over.
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/View.h"
#include "src/ads/banzo/BanzoModalHelper.h"
#include "src/ads/banzo/BanzoModalViewController.h"
#include "src/ads/banzo/BanzoWire.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace banzo_fuzz {

inline constexpr const char* kHost = "http://127.0.0.1:9";

inline void makeSandbox(const std::string& name) {
    using namespace quillan;
    std::string home = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (!::mkdtemp(home.data())) std::abort();
    foundation::setHomeDirectory(home);
    for (const char* variable : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::setenv(variable, kHost, 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    foundation::Clock::useVirtual(foundation::Date{700000000});
    foundation::setLogSink([](const std::string&) {});
    (void)foundation::RunLoop::main();
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    defaults->setString(kHost, banzo::kBanzoAdServerSetting);
    defaults->setString(kHost, banzo::kBanzoStaticHostSetting);
}

// Lets openings finish, then closes the Banzo screens still up, top first, letting their
// closing run on the clock.
inline void giveBackScreens() {
    using namespace quillan;
    for (int step = 0; step < 12; ++step) {
        foundation::Clock::advance(0.1);
        foundation::RunLoop::main().runMode(foundation::kDefaultRunLoopMode, foundation::Clock::now(), false);
    }
    for (int i = 0; i < 8; ++i) {
        auto onScreen = banzo::BanzoModalHelper::onScreenModalViewController();
        if (!onScreen) return;
        onScreen->relinquishScreen();
        for (int step = 0; step < 40 && banzo::BanzoModalHelper::onScreenModalViewController() == onScreen; ++step) {
            foundation::Clock::advance(0.1);
            foundation::RunLoop::main().runMode(foundation::kDefaultRunLoopMode, foundation::Clock::now(), false);
        }
    }
}

// The records the platform keeps for tests (URLs opened, alerts shown, animations committed)
// start empty for each input, so they do not grow over a run.
inline void forgetRecords() {
    using namespace quillan;
    for (const auto& alert : ui::AlertView::shownAlerts())
        if (alert->isVisible()) alert->dismissWithClickedButtonIndex(0, false);
    ui::AlertView::clearRecords();
    ui::View::clearCommittedAnimations();
    ui::Application::sharedApplication().reset();
}

} // namespace banzo_fuzz
