// Arbitrary bytes as a Banzo click action and as a link a page follows. As an action dictionary
// the bytes make an opener or none: a made one has a known action and a first URL, and is opened
// (pings, screens, the video player, launches), with no call or message ever placed unasked. As a
// link they go through the web view's link decision and its "banzo:" commands, as a tap would:
// launches are only recorded, mail is never sent, every download is answered in memory, and a
// screen that took over is given back before the next input. Pages load only through a proxy
// on a closed loopback port, so no name is ever looked up.
//
// Input: the action's JSON; its first line (all of it when it has none) is also the link.
#include "fuzz/banzo_fuzz_sandbox.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/Image.h"
#include "platform/ui/WebView.h"
#include "platform/ui/web/Page.h"
#include "src/ads/banzo/BanzoOpener.h"
#include "src/ads/banzo/BanzoURLDownload.h"
#include "src/ads/banzo/BanzoVideoInfo.h"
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

void setUp() {
    static bool done = [] {
        banzo_fuzz::makeSandbox("quillan-fuzz-banzo-action");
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

// Nothing the input made has dialled or started a message: those wait for a yes no one gave.
void checkNothingDialled() {
    for (const auto& url : ui::Application::sharedApplication().openedURLs())
        if (BanzoOpener::needsConfirmation(url)) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setUp();
    std::string input(reinterpret_cast<const char*>(data), size);

    // As an action dictionary.
    if (auto opener = BanzoOpener::createWithJSON(foundation::Data(input.begin(), input.end()), {})) {
        if (opener->action() == BanzoOpener::kActionNone || opener->urlArray().empty()) __builtin_trap();
        if (BanzoOpener::actionFromString(*opener->openParameters()["a"].string()) != opener->action()) __builtin_trap();
        // And as the video it would play, its images all present.
        auto image = ui::Image::filled(2, 2, 1, 2, 3);
        std::map<std::string, std::shared_ptr<ui::Image>> assets;
        if (const auto* named = opener->openParameters()["$"].dictionary())
            for (const auto& [name, entry] : *named) assets[name] = image;
        auto info = BanzoVideoInfo::fromAction(opener->openParameters(), opener->urlArray().front(), opener->title(),
                                               opener->movieControls(), assets, {});
        if (info->controlMode != 2 && (info->hasReplayButton() || info->hasInteractionButtons() ||
                                       info->doneButtonOnSplash))
            __builtin_trap();
        // Opened as a tap would open it.
        opener->open();
        pump([] { return foundation::backgroundWorkCount() == 0; });
        checkNothingDialled();
        banzo_fuzz::giveBackScreens();
        checkNothingDialled();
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
        checkNothingDialled();
    }
    // Whatever took the screen gives it back.
    banzo_fuzz::giveBackScreens();
    banzo_fuzz::forgetRecords();
    pump([] { return foundation::backgroundWorkCount() == 0; });
    return 0;
}
