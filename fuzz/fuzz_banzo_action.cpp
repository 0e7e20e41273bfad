// Arbitrary bytes as a Banzo click action and as a link a page follows. As an action dictionary
// the bytes make an opener or none (never opened): a made one has a known action and a first
// URL. As a link they go through the web view's link decision and its "banzo:" commands:
// launches are only recorded, mail is never sent, every download is answered in memory, and a
// screen that took over is given back before the next input. Pages load only through a proxy
// on a closed loopback port, so no name is ever looked up.
//
// Input: the action's JSON; its first line (all of it when it has none) is also the link.
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/WebView.h"
#include "platform/ui/web/Page.h"
#include "src/ads/banzo/BanzoModalHelper.h"
#include "src/ads/banzo/BanzoModalViewController.h"
#include "src/ads/banzo/BanzoOpener.h"
#include "src/ads/banzo/BanzoURLDownload.h"
#include "src/ads/banzo/BanzoWebView.h"
#include "src/ads/banzo/BanzoWire.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

using namespace quillan;
using namespace quillan::banzo;

namespace {

constexpr const char* kHost = "http://127.0.0.1:9";

void setUp() {
    static bool done = [] {
        std::string home = (std::filesystem::temp_directory_path() / "quillan-fuzz-banzo-action-XXXXXX").string();
        if (!::mkdtemp(home.data())) std::abort();
        foundation::setHomeDirectory(home);
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::setenv(name, kHost, 1);
        ::unsetenv("no_proxy");
        ::unsetenv("NO_PROXY");
        foundation::Clock::useVirtual(foundation::Date{700000000});
        foundation::setLogSink([](const std::string&) {});
        (void)foundation::RunLoop::main();
        auto defaults = foundation::UserDefaults::standardUserDefaults();
        defaults->setString(kHost, kBanzoAdServerSetting);
        defaults->setString(kHost, kBanzoStaticHostSetting);
        ui::web::PageLimits limits = ui::WebView::pageLimits();
        limits.secondsPerEntry = 0.05;
        ui::WebView::setPageLimits(limits);
        BanzoURLDownload::answerAllForTesting(
            [](const std::string&, const std::optional<foundation::Data>&) -> std::optional<foundation::Data> {
                return foundation::Data();
            });
        return true;
    }();
    (void)done;
}

template <typename Condition> void pump(Condition condition) {
    for (int i = 0; i < 100 && !condition(); ++i) {
        foundation::Clock::advance(0.1);
        foundation::RunLoop::main().runMode(foundation::kDefaultRunLoopMode, foundation::Clock::now(), false);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setUp();
    std::string input(reinterpret_cast<const char*>(data), size);

    // As an action dictionary.
    if (auto opener = BanzoOpener::createWithJSON(foundation::Data(input.begin(), input.end()), {})) {
        if (opener->action() == BanzoOpener::kActionNone || opener->urlArray().empty()) __builtin_trap();
        if (BanzoOpener::actionFromString(*opener->openParameters()["a"].string()) != opener->action()) __builtin_trap();
    }

    // As a link a page follows.
    const std::string link = input.substr(0, input.find('\n'));
    {
        auto web = BanzoWebView::create(ui::Rect(0, 0, 320, 480));
        const auto before = ui::Application::sharedApplication().openedURLs().size();
        const bool loads = web->webViewShouldStartLoadWithRequest(*web, ui::WebRequest(link),
                                                                  ui::WebViewNavigationType::LinkClicked);
        // A command never loads in the page, nor does a file.
        const std::string scheme = foundation::lowercaseString(ui::WebRequest(link).scheme());
        if (loads && (scheme == "banzo" || scheme == "file")) __builtin_trap();
        if (ui::Application::sharedApplication().openedURLs().size() > before + 1) __builtin_trap();
        pump([] { return foundation::backgroundWorkCount() == 0; });
    }
    // Whatever took the screen gives it back.
    for (int i = 0; i < 8; ++i) {
        auto onScreen = BanzoModalHelper::onScreenModalViewController();
        if (!onScreen) break;
        onScreen->relinquishScreen();
        pump([&] { return BanzoModalHelper::onScreenModalViewController() != onScreen; });
    }
    for (const auto& alert : ui::AlertView::shownAlerts())
        if (alert->isVisible()) alert->dismissWithClickedButtonIndex(0, false);
    ui::AlertView::clearRecords();
    pump([] { return foundation::backgroundWorkCount() == 0; });
    return 0;
}
