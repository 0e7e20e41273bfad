#pragma once
// Ad streams written by tests/support/kestrel_ads.py from JSON descriptions, the SDK's caches in
// a fresh sandbox, and a delegate that records what it hears (and on which thread).

#include "platform/foundation/RunLoop.h"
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

    std::string archivePath(const std::string& prefix) const {
        return home_ + "/Library/Caches/Kestrel/kestrelCache_" + prefix + "_" + kKey + ".archive";
    }
};

} // namespace kestrel_ads_test
