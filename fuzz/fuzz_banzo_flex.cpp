// Arbitrary bytes as the JSON markup of a Banzo flex ad: built, shown for the first time, its
// paged areas scrolled, its movie ended, a click's interactions gathered, the lifecycle notices
// passed down, and destroyed. Every image answers in memory ("bad" in its URL: bytes that are no
// image); web elements load pages only through a proxy on a closed loopback port, so no name is
// ever looked up.
//
// Input: the markup's JSON.
#include "fuzz/banzo_fuzz_sandbox.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Image.h"
#include "platform/ui/WebView.h"
#include "platform/ui/web/Page.h"
#include "src/ads/banzo/BanzoFlexAd.h"
#include "src/ads/banzo/BanzoFlexAdContainerView.h"
#include "src/ads/banzo/BanzoFlexViews.h"
#include "src/ads/banzo/BanzoMovieView.h"
#include "src/ads/banzo/BanzoOpener.h"
#include "src/ads/banzo/BanzoURLDownload.h"
#include "src/formats/JSONDeserializer.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

using namespace quillan;
using namespace quillan::banzo;

namespace {

class Recorder : public BanzoFlexAdDelegate {
public:
    void flexAdDidLoad(const std::shared_ptr<BanzoFlexAd>&) override { ++loaded; }
    void flexAdDidFailLoadWithError(const std::shared_ptr<BanzoFlexAd>&,
                                    const std::optional<foundation::Error>&) override {
        ++failed;
    }
    int loaded = 0, failed = 0;
};

void setUp() {
    static bool done = [] {
        banzo_fuzz::makeSandbox("quillan-fuzz-banzo-flex");
        ui::web::PageLimits limits = ui::WebView::pageLimits();
        limits.secondsPerEntry = 0.05;
        ui::WebView::setPageLimits(limits);
        static const foundation::Data png = *ui::Image::filled(2, 2, 1, 2, 3)->pngRepresentation();
        BanzoURLDownload::answerAllForTesting(
            [](const std::string& url, const std::optional<foundation::Data>&) -> std::optional<foundation::Data> {
                if (url.find("bad") != std::string::npos) return foundation::Data{1, 2, 3};
                return png;
            });
        return true;
    }();
    (void)done;
}

void pump(double seconds) {
    for (double t = 0; t < seconds; t += 0.05) {
        foundation::Clock::advance(0.05);
        foundation::RunLoop::main().runMode(foundation::kDefaultRunLoopMode, foundation::Clock::now(), false);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setUp();
    auto markup = formats::JSONDeserializer::deserializer()->deserializeAsDictionary(foundation::Data(data, data + size));
    if (!markup) return 0;
    auto recorder = std::make_shared<Recorder>();
    {
        auto ad = BanzoFlexAd::create(*markup, recorder, {}, ui::Rect(0, 0, 320, 48));
        auto container = ad->containerView();
        const ui::Rect area = container->touchableArea();
        if (area != container->bounds() && (area.width() < 44 || area.height() < 44)) __builtin_trap();
        pump(0.2);
        if (recorder->loaded > 1) __builtin_trap();
        // Building runs nothing the markup names: no call or message was placed.
        for (const auto& url : ui::Application::sharedApplication().openedURLs())
            if (BanzoOpener::needsConfirmation(url)) __builtin_trap();
        container->recordFirstRenderIfNecessary();
        container->forEachFlexView([](ui::View& view, BanzoFlexAdViewProtocol& flex) {
            if (auto* paged = dynamic_cast<BanzoPagingScrollView*>(&view)) {
                paged->scrollView()->drag(ui::Point{paged->bounds().width(), 0});
                for (const auto& scroll : paged->storedScrolls())
                    if (scroll.empty()) __builtin_trap();
            }
            if (auto group = flex.animation())
                if (!std::isfinite(group->duration())) __builtin_trap();
        });
        if (auto movie = std::dynamic_pointer_cast<BanzoMovieView>(ad->movieView())) {
            movie->moviePlayer()->changeLoadState(3);
            movie->moviePlayer()->finishPlayback();
        }
        auto interactions = container->gatherInteractionHistory();
        if (!interactions.contains("container") && container->userInteractionHistory()) __builtin_trap();
        ad->willPresentFullScreenModal();
        ad->didPresentFullScreenModal();
        ad->willDismissFullScreenModal();
        ad->didDismissFullScreenModal();
        ad->applicationWillTerminate();
    }
    pump(0.1);
    for (int i = 0; i < 100 && foundation::backgroundWorkCount() != 0; ++i) pump(0.1);
    banzo_fuzz::forgetRecords();
    return 0;
}
