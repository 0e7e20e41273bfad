// Arbitrary bytes as what the Banzo ad server says: the ad response, the click answer and a
// query string. Every download is answered in memory (the ad server with the response, the
// click URL with the answer, the static host with a small image). Whatever the bytes, the ad
// ends loaded or failed, a loaded ad can be clicked twice, and the query string reads back.
//
// Input: the ad response, then optionally "\n#\n" and the click answer, then optionally
// "\n#\n" and the query string; parts left out repeat the ad response.
#include "fuzz/banzo_fuzz_sandbox.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/Image.h"
#include "platform/ui/ViewController.h"
#include "src/ads/banzo/BanzoAd.h"
#include "src/ads/banzo/BanzoController.h"
#include "src/ads/banzo/BanzoDelegate.h"
#include "src/ads/banzo/BanzoImageCache.h"
#include "src/ads/banzo/BanzoURLDownload.h"
#include "src/ads/banzo/BanzoView.h"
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

using banzo_fuzz::kHost;

class Host : public BanzoDelegate {
public:
    std::shared_ptr<ui::ViewController> screen = std::make_shared<ui::ViewController>();
    bool respondsTo(BanzoDelegateMethod method) const override {
        return method == BanzoDelegateMethod::PublisherIdForAd || method == BanzoDelegateMethod::CurrentViewControllerForAd;
    }
    std::string publisherIdForAd(BanzoView&) override { return "fuzz"; }
    std::shared_ptr<ui::ViewController> currentViewControllerForAd(BanzoView&) override { return screen; }
};

struct Exchange {
    foundation::Data response, clickAnswer;
};
Exchange gExchange;
foundation::Data gImage;

void setUp() {
    static bool done = [] {
        banzo_fuzz::makeSandbox("quillan-fuzz-banzo");
        gImage = ui::Image::filled(8, 8, 10, 20, 30)->pngRepresentation().value_or(foundation::Data());
        // The icons are in the cache, so each ad goes straight to the server.
        for (const char* name : {"back", "back_disable", "forward", "forward_disable", "close"})
            BanzoImageCache::sharedCache().storeImage(ui::Image::filled(4, 4, 1, 2, 3), name);
        BanzoURLDownload::answerAllForTesting(
            [](const std::string& url, const std::optional<foundation::Data>&) -> std::optional<foundation::Data> {
                if (url.find("/ad_source.php") != std::string::npos) return gExchange.response;
                if (url.find("/static/") != std::string::npos) return gImage;
                if (url.find("/click") != std::string::npos) return gExchange.clickAnswer;
                return foundation::Data();
            });
        return true;
    }();
    (void)done;
}

// Runs what fell due, moving the virtual clock in small steps, until the condition holds.
template <typename Condition> void pump(Condition condition) {
    for (int i = 0; i < 200 && !condition(); ++i) {
        foundation::Clock::advance(0.05);
        foundation::RunLoop::main().runMode(foundation::kDefaultRunLoopMode, foundation::Clock::now(), false);
    }
}

bool settled(const std::shared_ptr<BanzoAd>& ad) {
    return ad->state() == BanzoAd::kLoaded || ad->state() == BanzoAd::kFailed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setUp();
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string parts[3];
    std::size_t start = 0;
    int count = 0;
    for (; count < 2; ++count) {
        auto at = input.find("\n#\n", start);
        if (at == std::string::npos) break;
        parts[count] = input.substr(start, at - start);
        start = at + 3;
    }
    parts[count] = input.substr(start);
    for (int i = count + 1; i < 3; ++i) parts[i] = parts[0];
    gExchange.response = foundation::Data(parts[0].begin(), parts[0].end());
    gExchange.clickAnswer = foundation::Data(parts[1].begin(), parts[1].end());

    auto host = std::make_shared<Host>();
    // Bar and view ads read "d" differently.
    ui::Size adSize = (size % 2) ? ui::Size{300, 250} : ui::Size{320, 48};
    {
        auto view = BanzoView::requestAdOfSize(adSize, host);
        auto controller = view->controller();
        auto ad = controller->currentlyDisplayedAd();
        if (!ad) __builtin_trap();
        pump([&] { return settled(ad); });
        if (!settled(ad)) __builtin_trap();
        if (ad->state() == BanzoAd::kLoaded) {
            const bool nowhereToGo = !ad->openerIsSet() && !ad->jsonpUrl();
            ad->loadAccountingPixel();
            ad->click();
            pump([&] { return settled(ad); });
            ad->click();
            pump([&] { return settled(ad); });
            if (!settled(ad)) __builtin_trap();
            // A click with nowhere to go fails, and the next tap starts over.
            if (nowhereToGo && ad->clicked()) __builtin_trap();
        }
        controller->cancelRefreshes();
    }
    // A screen the click opened is given back.
    banzo_fuzz::giveBackScreens();
    banzo_fuzz::forgetRecords();
    // Whatever is still queued ends before the next input.
    pump([] { return foundation::backgroundWorkCount() == 0; });

    auto query = BanzoURLDownload::dictionaryFromQueryString(parts[2]);
    auto again = BanzoURLDownload::dictionaryFromQueryString(BanzoURLDownload::queryStringFromDictionary(query));
    // Keys come back lower-cased; the values as they were. A key or value that begins with a
    // byte-order mark loses it when read again, as any text decoded from bytes does.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    for (const auto& [key, value] : query) {
        const std::string* text = value.string();
        if (key.starts_with(kByteOrderMark) || (text && text->starts_with(kByteOrderMark))) continue;
        const foundation::Value* back = again.find(key);
        if (key == foundation::lowercaseString(key) && (!back || *back != value)) __builtin_trap();
    }
    return 0;
}
