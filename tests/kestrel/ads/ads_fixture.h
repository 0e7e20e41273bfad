#pragma once
// Ad streams written by tests/support/kestrel_ads.py from JSON descriptions, the SDK's caches in
// a fresh sandbox, and a delegate that records what it hears (and on which thread).

#include "platform/foundation/RunLoop.h"
#include "platform/ui/Window.h"
#include "src/kestrel/KestrelAdImpression.h"
#include "src/kestrel/KestrelSession.h"
#include "src/kestrel/KestrelFileCache.h"
#include "src/kestrel/ads/KestrelAdAssignment.h"
#include "src/kestrel/ads/KestrelAdCanvas.h"
#include "src/kestrel/ads/KestrelAdParser.h"
#include "src/kestrel/ads/KestrelAdView.h"
#include "tests/kestrel/kestrel_fixture.h"
#include "tests/support/ExternalPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace kestrel_ads_test {

using namespace quillan;
using namespace kestrel_test;
using foundation::Data;
using kestrel::KestrelAdParser;

// A stream for lookups and banners: three ads on block 1 and hooks over themes that name present and missing images.
inline constexpr const char* kHookStream = R"({"chunks": [
  {"kind": "images", "images": [{"id": 11, "png": {}}, {"id": 20, "png": {"width": 320, "height": 48}}, {"id": 30, "png": {}}]},
  {"kind": "themes", "themes": [{"id": 1, "portraitImageId": 20, "landscapeImageId": 0},
                                {"id": 2, "portraitImageId": 20, "landscapeImageId": 77},
                                {"id": 3, "portraitImageId": 66, "landscapeImageId": 0}]},
  {"kind": "themeExtension", "entries": [{"themeId": 1,
     "styles": [{"font": "Helvetica", "size": 9}, {"font": "Helvetica-Bold", "size": 13}, {"font": "Helvetica", "size": 8}],
     "blocks": [[320, 48], [40, 40], [4, 4], [480, 32], [28, 28], [2, 2], [50, 24], [50, 4], [50, 34],
                [260, 20], [260, 20], [260, 14], [40, 2], [40, 2], [40, 18], [420, 12], [420, 12], [420, 12]]}]},
  {"kind": "adBlock", "id": 1, "ads": [{"adId": 101, "text": "One", "imageId": 11}, {"adId": 102, "text": "Two", "imageId": 11},
                                       {"adId": 103, "text": "Three", "imageId": 11}]},
  {"kind": "adBlock", "id": 2, "ads": [{"adId": 201, "imageId": 99}]},
  {"kind": "hooks", "hooks": [{"name": "home", "adBlockId": 1, "themeId": 1}, {"name": "", "adBlockId": 1, "themeId": 1},
                              {"name": "wide", "adBlockId": 1, "themeId": 2}, {"name": "nopic", "adBlockId": 1, "themeId": 3},
                              {"name": "noimage", "adBlockId": 2, "themeId": 1}, {"name": "empty", "adBlockId": 5, "themeId": 1}]},
  {"kind": "imageInfo", "entries": [[30, 1]]},
  {"kind": "end"}]})";

// The stream of the JSON description (cut after `cut` bytes when given).
inline Data adStream(const std::string& json, std::optional<int> cut = std::nullopt) {
    std::vector<std::string> argv{test::python3Path(), test::supportFile("kestrel_ads.py")};
    if (cut) argv.insert(argv.end(), {"--cut", std::to_string(*cut)});
    auto result = test::runProcess(argv, json);
    EXPECT_EQ(result.status, 0) << result.err;
    return Data(result.out.begin(), result.out.end());
}

// The script's sample: every chunk kind (see kestrel_ads.py).
inline Data sampleStream(std::optional<int> cut = std::nullopt) {
    std::vector<std::string> argv{test::python3Path(), test::supportFile("kestrel_ads.py"), "--sample"};
    if (cut) argv.insert(argv.end(), {"--cut", std::to_string(*cut)});
    auto result = test::runProcess(argv);
    EXPECT_EQ(result.status, 0) << result.err;
    return Data(result.out.begin(), result.out.end());
}

class RecordingAdDelegate : public kestrel::KestrelAdDelegate {
public:
    void dataAvailable() override { heard("available"); }
    void dataUnavailable() override { heard("unavailable"); }
    void canvasWillDisplay(const std::string& hook) override { heard("display " + hook); }
    void canvasWillClose() override { heard("close"); }

    std::vector<std::string> messages;
    bool offMainThread = false;

private:
    void heard(const std::string& what) {
        if (!foundation::RunLoop::isMainThread()) offMainThread = true;
        messages.push_back(what);
    }
};

class AdsTest : public KestrelTest {
protected:
    void SetUp() override {
        KestrelTest::SetUp();
        kestrel::KestrelImageCache::createInstanceWithFileCache(kestrel::KestrelFileCache::createInstanceWithApiKey(kKey));
    }

    // Runs the main loop until `done` holds (or some seconds of real time pass).
    static bool pumpUntil(const std::function<bool()>& done, double seconds = 20) {
        return foundation::RunLoop::main().runUntil(done, seconds);
    }
    // A few turns of the main loop (performs queued for the next turn run).
    static void pump() { foundation::RunLoop::main().runUntil([] { return false; }, 0.05); }

    // A session started (its report delivered and answered with nothing) and a key window on
    // the screen, as a host application has.
    void startSessionWithHost() {
        showHost();
        kestrel::KestrelAPI::startSession(kKey);
        ASSERT_TRUE(kestrel::KestrelSession::awaitSends(20));
    }
    // Reports answered (with nothing) by the scripted poster, and the host's key window.
    void showHost() {
        usePoster();
        scripted.setDelivered(true);
        host = std::make_shared<ui::Window>(ui::Screen::mainScreen().bounds());
        host->makeKeyAndVisible();
    }
    // The stream parsed into the current parser, which publishes it.
    static void loadAds(const std::string& json = kHookStream) {
        Data data = adStream(json);
        ASSERT_TRUE(KestrelAdParser::instance()->parseData(&data));
    }
    static std::vector<int> states(const kestrel::KestrelAdImpression& impression) {
        std::vector<int> out;
        for (const auto& s : impression.adStates()) out.push_back(s.state());
        return out;
    }

    std::shared_ptr<ui::Window> host;

    std::string archivePath(const std::string& prefix) const {
        return home_ + "/Library/Caches/Kestrel/kestrelCache_" + prefix + "_" + kKey + ".archive";
    }
};

} // namespace kestrel_ads_test
