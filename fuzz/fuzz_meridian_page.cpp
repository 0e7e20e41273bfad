// Bytes as what a Meridian ad page says: read as a colour, a point, a size and a number answer,
// then made into an ad page in a banner's web view (bytes that are not UTF-8 make an empty ad, as
// the banner makes them), its polls run for a few seconds of virtual time, every query asked, a
// motion reading fed, and a modal overlay sized from its answers. No crash, hang or leak.
#include "platform/foundation/Date.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Accelerometer.h"
#include "platform/ui/WebView.h"
#include "platform/ui/web/Page.h"
#include "src/ads/meridian/MMAd.h"
#include "src/ads/meridian/MMOverlayView.h"
#include "src/ads/meridian/MeridianAdView.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

using namespace quillan;

namespace {

void turns(int count) {
    for (int i = 0; i < count; ++i)
        foundation::RunLoop::main().runMode(foundation::kDefaultRunLoopMode, foundation::Clock::now());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        foundation::setLogSink([](const std::string&) {});
        foundation::Clock::useVirtual(foundation::Date{0});
        ui::web::PageLimits limits;
        limits.secondsPerEntry = 0.05;
        limits.memoryBytes = 16u << 20;
        limits.maximumTimers = 100;
        ui::WebView::setPageLimits(limits);
        return true;
    }();
    (void)ready;
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)meridian::MMAd::colorFromAnswer(text);
    (void)meridian::MMAd::pointFromAnswer(text);
    (void)meridian::MMAd::sizeFromAnswer(text);
    (void)foundation::parseDouble(text);
    (void)foundation::parseInteger(text);
    (void)meridian::MMAd::transitionFromHeader(text);
    {
        auto view = std::make_shared<meridian::MMBannerAdView>(ui::Rect(0, 0, 320, 50));
        auto web = std::make_shared<ui::WebView>(ui::Rect(0, 0, 320, 50));
        std::optional<std::string> contents;
        if (foundation::isValidUTF8(text)) contents = text;
        auto ad = meridian::MMAd::create(contents, web, view);
        for (int i = 0; i < 20 && web->isLoading(); ++i) turns(1);
        ad->htmlDidLoad();
        for (int i = 0; i < 3; ++i) {
            foundation::Clock::advance(1.0);
            turns(2);
        }
        (void)ad->shouldShowModal();
        (void)ad->showTitlebar();
        (void)ad->shouldMakeOverlayTransparent();
        (void)ad->overlayTitle();
        (void)ad->overlayTransition();
        (void)ad->transitionDuration();
        (void)ad->alphaForModalBorder();
        (void)ad->titlebarColor();
        (void)ad->modalBorderColor();
        (void)ad->openURL();
        ui::Accelerometer::sharedAccelerometer().injectSample(0.1, 0.2, 0.3);
        ad->startCloseOverlayTimer();
        foundation::Clock::advance(1.0);
        turns(2);
        auto overlay = meridian::MMModalOverlayView::create(ad);
        overlay->sizeToFitOrientation(true);
        overlay->tearDown();
        ad->tearDown();
        view->tearDown();
    }
    turns(2);
    return 0;
}
