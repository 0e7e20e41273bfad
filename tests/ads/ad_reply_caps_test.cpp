// Ad replies of 9 MiB and 600 MiB, with a declared length and chunked, against every network's
// fetches: each fails cleanly (the network's failure path, nothing kept) once it passes its cap,
// and what the process holds meanwhile stays small: a declared length past the cap fails before
// the body is read, a chunked one is kept no further than the cap. The peer
// (tests/support/hostile_http_peer.py) streams the bytes; each case runs in a process of its own
// so that its peak resident size is that fetch's.
#include "platform/foundation/Bundle.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/network/URLConnection.h"
#include "platform/network/URLRequest.h"
#include "src/ads/banzo/BanzoURLDownload.h"
#include "src/ads/meridian/MeridianAdView.h"
#include "src/ads/veltro/VADCachedFile.h"
#include "src/ads/veltro/VADCallbacks.h"
#include "src/kestrel/KestrelHTTP.h"
#include "src/mirabel/ads/MMCachedAdDatabase.h"
#include "src/mirabel/ads/MMCachedAdLoader.h"
#include "src/mirabel/ads/MirabelAdServer.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"
#include "src/mirabel/tracking/MirabelServers.h"
#include "tests/net/hostile_peer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace quillan;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

bool pumpUntil(const std::function<bool()>& condition) { return foundation::RunLoop::main().runUntil(condition, 120); }

struct MeridianCapsHost : meridian::MMAdDelegate {
    int failed = 0;
    void adRequestFailed(meridian::MeridianAdView&) override { ++failed; }
};

struct VeltroFileOwner : veltro::VADCachedFileDelegate {
    bool ended = false;
    std::optional<foundation::Error> error;
    bool done = false;
    void cachedFileDownloadDidEnd(veltro::VADCachedFile&) override { ended = done = true; }
    void cachedFileDownloadDidFail(veltro::VADCachedFile&, const std::optional<foundation::Error>& e) override {
        error = e;
        done = true;
    }
    std::optional<foundation::Error> cachedFileShouldRedirectToURL(veltro::VADCachedFile&, const std::string&) override {
        return std::nullopt;
    }
};

struct VeltroSoundOwner : veltro::VADAudioDelegate {
    std::optional<std::string> failure;
    bool loaded = false;
    void loadOfAudioFailed(veltro::VADAudio&, const std::string& why) override { failure = why; }
    void loadOfAudioFinished(veltro::VADAudio&) override { loaded = true; }
    void playOfAudioFailed(veltro::VADAudio&) override {}
    void playOfAudioFinished(veltro::VADAudio&) override {}
};

// What a fetch needs set up first (its memory is not the reply's).
void prepare(const std::string& which) {
    if (which.starts_with("mirabel")) {
        ::setenv(mirabel::kMirabelTrackingServerURLKey, "http://127.0.0.1:9/event", 1);
        mirabel::MirabelAnalyticsManager::sharedInstance().initializeWithAppID("app-7", "1.0", nullptr, false);
        mirabel::MirabelAdServer::sharedServer();
        mirabel::MMCachedAdDatabase::sharedInstance();
    }
}

// The fetch of one network against `base` (a base address the peer answers whatever follows it):
// how it ended, "failed" when it failed cleanly.
std::string fetch(const std::string& which, const std::string& base) {
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    if (which == "meridian ad" || which == "meridian conversion") {
        const bool conversion = which == "meridian conversion";
        defaults->setString(conversion ? "http://127.0.0.1:9" : base, meridian::kMeridianAdServerSetting);
        defaults->setString(base, meridian::kMeridianConversionServerSetting);
        auto host = std::make_shared<MeridianCapsHost>();
        auto view = std::static_pointer_cast<meridian::MMGenericAdView>(
            meridian::MeridianAdView::adWithFrame({0, 0, 320, 50}, 2, "apid", host));
        if (conversion) view->startConversionTrackerWithGoalId("goal");
        if (!pumpUntil([&] { return !view->isRequestInFlight() && !view->isConversionInFlight(); })) return "still loading";
        const bool registered = defaults->boolForKey(
            foundation::infoDictionaryValue("CFBundleDisplayName").stringValue() + "_MMIRegister");
        view->tearDown();
        if (conversion) return registered ? "conversion recorded" : "failed";
        return host->failed == 1 && !view->ad() ? "failed" : "an ad was made";
    }
    if (which == "veltro file") {
        auto owner = std::make_shared<VeltroFileOwner>();
        auto file = veltro::VADCachedFile::initWithDelegate(owner, base + "/pagead/afma_load_ads.js");
        file->validate();
        if (!pumpUntil([&] { return owner->done; })) return "still loading";
        if (owner->ended || file->hasContent()) return "kept";
        return owner->error && owner->error->code == network::kURLErrorDataLengthExceedsMaximum ? "failed" : "other failure";
    }
    if (which == "veltro sound") {
        auto owner = std::make_shared<VeltroSoundOwner>();
        auto audio = veltro::VADAudio::audioFromUrl(base + "/ad.mp3", owner);
        if (!pumpUntil([&] { return owner->failure || owner->loaded; })) return "still loading";
        return owner->failure && owner->failure->starts_with("Connection failed!") && audio->localFileName().empty()
                   ? "failed"
                   : "kept";
    }
    if (which == "banzo" || which == "banzo in background") {
        auto token = std::make_shared<int>();
        auto download = banzo::BanzoURLDownload::create();
        std::optional<bool> succeeded;
        download->setDelegate(token);
        download->setSuccessSelector([&](const std::shared_ptr<banzo::BanzoURLDownload>&) {
            foundation::performOnMainThread([&] { succeeded = true; }, false);
        });
        download->setFailureSelector([&](const std::shared_ptr<banzo::BanzoURLDownload>&) {
            foundation::performOnMainThread([&] { succeeded = false; }, false);
        });
        download->setInBackground(which == "banzo in background");
        download->loadContentsOfURLAtString(base + "/ad_source.php");
        if (!pumpUntil([&] { return succeeded.has_value(); })) return "still loading";
        pumpUntil([] { return banzo::BanzoURLDownload::backgroundDownloadCount() == 0; });
        return !*succeeded && download->data().empty() ? "failed" : "kept";
    }
    if (which == "mirabel ad list" || which == "mirabel bundle") {
        ::setenv(mirabel::kMirabelAdServerURLKey, (base + "/ad").c_str(), 1);
        auto server = mirabel::MirabelAdServer::sharedServer();
        if (!server) return "no ad server";
        if (which == "mirabel ad list") server->startCacheLoad();
        else mirabel::MMCachedAdLoader::create()->downloadAd("ad-9", 1, std::nullopt, base + "/ad-9.zip");
        if (!pumpUntil([] { return !mirabel::MirabelAdServer::isFetching(); })) return "still loading";
        if (which == "mirabel ad list") return mirabel::MirabelAdServer::lastCacheLoadDate() ? "read" : "failed";
        return mirabel::MMCachedAdDatabase::sharedInstance()->haveAdWithID("ad-9") ? "kept" : "failed";
    }
    if (which == "kestrel ads") {
        auto response = kestrel::KestrelHTTPEater::get(base + "/aap.do");
        return response && response->error() && !response->isSuccess() ? "failed" : "kept";
    }
    return "no such fetch";
}

} // namespace

// One fetch against the peer, chosen by the environment; run by the tests below.
TEST(AdReplyCaps, DISABLED_OneHugeReply) {
    const char* which = std::getenv("QUILLAN_AD_FETCH");
    const char* size = std::getenv("QUILLAN_AD_REPLY_SIZE");
    const char* mode = std::getenv("QUILLAN_AD_REPLY_MODE");
    if (!which || !size || !mode) GTEST_SKIP();
    net::testing::HostilePeer peer;
    ASSERT_TRUE(peer.started());
    // What the first transfer sets up once (the transfer machinery, the TLS library) is not the
    // reply's.
    {
        network::URLResponse response;
        ASSERT_TRUE(network::URLConnection::sendSynchronousRequest(
            *network::URLRequest::withString(peer.url(0, "/warm-up")), &response, nullptr));
        peer.next();
    }
    // A download in the background first sets up the thread it runs on: not the reply's either.
    if (std::string_view(which) == "banzo in background") {
        fetch(which, peer.url(0, "/warm-up"));
        peer.next();
    }
    // Neither is the first ad view a Meridian fetch makes, with what its page needs: a fetch
    // from a closed port makes one and fails at once, registering nothing.
    if (std::string_view(which).starts_with("meridian")) fetch(which, "http://127.0.0.1:9");
    prepare(which);
    const long before = quillan::test::peakResident();
    const std::string outcome = fetch(which, peer.url(0, std::string("/big/") + size + "/" + mode));
    std::printf("outcome: %s\n", outcome.c_str());
    std::printf("resident growth: %ld\n", quillan::test::peakResident() - before);
}

struct Fetch {
    const char* which;
    std::size_t size;
};

class AdReplyCaps : public ::testing::TestWithParam<Fetch> {};

TEST_P(AdReplyCaps, FailPastTheCapWithLittleMemory) {
    if (quillan::test::underThreadSanitizer())
        GTEST_SKIP() << "ThreadSanitizer's shadow of every page touched counts as resident here";
    const Fetch& fetch = GetParam();
    for (const char* mode : {"declared", "chunked"}) {
        SCOPED_TRACE(std::string(fetch.which) + ", " + std::to_string(fetch.size / kMiB) + " MiB " + mode);
        auto result = quillan::test::runTestAlone(
            "AdReplyCaps.DISABLED_OneHugeReply",
            {std::string("QUILLAN_AD_FETCH=") + fetch.which, "QUILLAN_AD_REPLY_SIZE=" + std::to_string(fetch.size),
             std::string("QUILLAN_AD_REPLY_MODE=") + mode});
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_NE(result.out.find("outcome: failed\n"), std::string::npos) << result.out;
        const long growth = quillan::test::printedResidentGrowth(result.out);
        ASSERT_GE(growth, 0) << result.out;
        std::printf("%s, %zu MiB %s: resident growth %ld\n", fetch.which, fetch.size / kMiB, mode, growth);
        // A declared length past the cap fails before any of the body is read; a chunked reply is
        // held up to the cap at most (8 MiB, in a buffer that grows by doubling).
        EXPECT_LT(growth, static_cast<long>((std::string(mode) == "declared" ? 8 : 24) * kMiB));
    }
}

std::vector<Fetch> everyFetch() {
    std::vector<Fetch> fetches;
    for (const char* which : {"meridian ad", "meridian conversion", "veltro file", "veltro sound", "banzo",
                              "banzo in background", "mirabel ad list", "mirabel bundle", "kestrel ads"})
        for (std::size_t size : {9 * kMiB, 600 * kMiB}) fetches.push_back({which, size});
    return fetches;
}

INSTANTIATE_TEST_SUITE_P(EveryNetwork, AdReplyCaps, ::testing::ValuesIn(everyFetch()),
                         [](const ::testing::TestParamInfo<Fetch>& info) {
                             std::string name;
                             for (const char* c = info.param.which; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name + "_" + std::to_string(info.param.size / kMiB) + "MiB";
                         });
