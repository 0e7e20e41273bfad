// The ad server client against a loopback ad server (python3-thrift writes its slot-zero replies,
// python3's zipfile its bundles): when the cache loads, how the reply is walked, and what lands
// in the ad cache.
#include "platform/network/URLConnection.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "tests/mirabel/ad_fixture.h"

#include <mutex>
#include <set>

namespace mirabel_test {
namespace {

using foundation::Date;
using foundation::Dictionary;
using foundation::Value;
using mirabel::MirabelAdServer;

// An ad bundle as the ad server keeps it: the ad's folder with its page and property list.
std::string bundleSpec(const std::string& folder, bool macosx = false) {
    // Writes the JSON from which the peer builds a zip. The folder name doubles as the adID in
    // Info.plist, because an ad is looked for under a folder named after its ID. Names are
    // inserted as they are, so they must not contain quotes.
    return "{\"folder\": \"" + folder +
           "\", \"macosx\": " + (macosx ? "true" : "false") +
           ", \"entries\": [{\"name\": \"index.html\", \"text\": \"<p>ad</p>\"}, "
           "{\"name\": \"Info.plist\", \"plist\": {\"adID\": \"" +
           folder + "\"}}]}";
}

// The control list of an ad (old-style text, as property lists in replies are).
std::string control(const std::string& adID, const std::string& more = "") {
    // The quotes are escaped twice: once for C++ and once for the JSON string in which download()
    // places this text. Whatever is passed as more needs its own closing semicolon, since the
    // brace follows directly.
    return "{adID = \\\"" + adID + "\\\"; adSlotType = 2; mainFile = index.html; " + more + "}";
}

// Keeps what the server tells its delegate as pairs of number and count, and can run a hook from
// inside the callback.
class ServerRecorder : public mirabel::AdServerDelegate {
public:
    void downloadingAd(unsigned number, unsigned count) override {
        told.emplace_back(number, count);
        // The hook runs after the pair is stored and before the server goes on, so a test can step
        // in between two entries of the list.
        if (onTold) onTold(number);
    }
    std::vector<std::pair<unsigned, unsigned>> told;
    std::function<void(unsigned)> onTold;
};

// Fixture for the client tests. A scripted loopback peer plays the ad server, the bundle host and
// the close-button library, and the helpers below write its scripts and drive the main run loop
// until the downloads are done.
class AdServerClient : public AdTest {
protected:
    // The peer must run first, because both addresses are built from its base. They are in the
    // environment before the application's start sequence and before the shared server is taken.
    void SetUp() override {
        AdTest::SetUp();
        ASSERT_TRUE(peer_.started());
        ::setenv("MirabelAdServerURL", (peer_.base() + "/ad").c_str(), 1);
        ::setenv("MMLibServerURL", (peer_.base() + "/lib").c_str(), 1);
        // Tracking events go to a port that refuses connections, so they cannot turn up among the
        // requests the tests count at the peer.
        setTrackingServer("http://127.0.0.1:" + std::to_string(test::refusedPort()) + "/event");
        startAsTheApplicationDoes();
        server_ = MirabelAdServer::sharedServer();
        ASSERT_TRUE(server_);
    }

    // Lets the first attempt run and waits until every download has ended.
    void startAndLoad() {
        // Without this the first attempt would wait for its delay on the test's clock, which
        // settle() does not move.
        MirabelAdServer::setCacheLoadAttemptIntervalToZero();
        server_->start();
        settle();
    }
    // Turns the run loop until the server is neither busy nor fetching, for at most 60 seconds.
    // Running into that limit is not reported here; the caller's own expectations have to notice
    // it.
    static void settle() {
        foundation::RunLoop::main().runUntil([] { return !MirabelAdServer::isBusy() && !MirabelAdServer::isFetching(); },
                                             60);
        // A condition that is never true keeps the loop turning for the full 0.05 seconds, so
        // callbacks queued by the last download still run before the test looks.
        foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    }
    // Counts the failed attempts since the last good connection: a good reply sets it back to 0.
    static int attempts() { return MirabelAdServer::cacheLoadAttemptsSinceLastConnect(); }
    // Two ads, "a" and "b", that both name the close button "Corner" of the library.
    void serveTwoAdsWithOneCloseButton() {
        peer_.bundle("bundles/a.zip", bundleSpec("a"));
        peer_.bundle("bundles/b.zip", bundleSpec("b"));
        peer_.bundle("lib/closebuttons/Corner.zip",
                     "{\"folder\": \"Corner\", \"entries\": [{\"name\": \"Corner.plist\", \"plist\": {\"horizonalWidth\": 30}}, "
                     "{\"name\": \"x.png\", \"text\": \"png\"}]}");
        // The button is named in the control lists and not in the bundles, so it is the reply that
        // leads to its download.
        const std::string more = "displaysCloseButton = YES; closeButtonLibID = Corner;";
        scriptDownloads(download("a", "{base}/bundles/a.zip", control("a", more)) + ", " +
                        download("b", "{base}/bundles/b.zip", control("b", more)));
    }

    // Takes finished entries separated by commas, as download() makes them. The peer keeps
    // answering with this script until another one is set.
    void scriptDownloads(const std::string& downloads) {
        peer_.script("{\"reply\": \"thrift\", \"downloads\": [" + downloads + "]}");
    }
    // One entry of the reply. The "{base}" in a URL stands for the peer's own address. The control
    // text goes in unchanged, so it has to be escaped already, as control() does it.
    static std::string download(const std::string& id, const std::string& url, const std::string& controlText = "",
                                int version = 1) {
        std::string entry = "{\"adID\": \"" + id + "\", \"adVersion\": " + std::to_string(version) +
                            ", \"bundleURL\": \"" + url + "\"";
        // Without control text the key is left out altogether, so the entry has no control list
        // rather than an empty one.
        if (!controlText.empty()) entry += ", \"adControlPlist\": \"" + controlText + "\"";
        return entry + "}";
    }

    AdServerPeer peer_;
    std::shared_ptr<MirabelAdServer> server_;
};

// These functions are static and need neither a peer nor a server, so the test does without the
// fixture.
TEST(AdServerTables, SlotTypesAndControllerClasses) {
    // The index is the slot type, here and in the sizes below. The two tables must stay in step:
    // type 2, for instance, is the 300x75 banner.
    const char* names[] = {"Other",
                           "300x50 Portrait Banner",
                           "300x75 Portrait Banner",
                           "320x50 Portrait Banner",
                           "480x48 Landscape Banner",
                           "320x480 Portrait Interstitial",
                           "480x320 Landscape Interstitial",
                           "480x320 Landscape Movie",
                           "200x70 Portrait Banner",
                           "320x65 Portrait Banner"};
    const quillan::ui::Size sizes[] = {{0, 0},   {300, 50},  {300, 75},  {320, 50}, {480, 48},
                                       {320, 480}, {480, 320}, {480, 320}, {200, 70}, {320, 65}};
    for (int type = 0; type <= 9; ++type) {
        EXPECT_EQ(MirabelAdServer::nameForSlotType(type), names[type]) << type;
        EXPECT_EQ(MirabelAdServer::frameSizeForSlotType(type), sizes[type]) << type;
    }
    // A type outside the table falls back to the entry of type 0, with the name "Other" and an
    // empty size.
    EXPECT_EQ(MirabelAdServer::nameForSlotType(42), "Other");
    EXPECT_EQ(MirabelAdServer::frameSizeForSlotType(42), (quillan::ui::Size{0, 0}));
    // Indexed by ad type: HTML, image and animated repeat up to type 8, 10 is the movie, and 9 and
    // 11 are HTML again.
    const char* byType[] = {"MMHTMLAdViewController",     "MMImageAdViewController",    "MMAnimatedAdViewController",
                            "MMHTMLAdViewController",     "MMImageAdViewController",    "MMAnimatedAdViewController",
                            "MMHTMLAdViewController",     "MMImageAdViewController",    "MMAnimatedAdViewController",
                            "MMHTMLAdViewController",     "MMMovieAdViewController",    "MMHTMLAdViewController"};
    for (unsigned type = 0; type <= 11; ++type)
        EXPECT_EQ(MirabelAdServer::defaultAvcClassNameForAdType(type), byType[type]) << type;
    EXPECT_EQ(MirabelAdServer::defaultAvcClassNameForMainFile(std::string("clip.MOV")), "MMHTMLAdViewController");
    EXPECT_EQ(MirabelAdServer::defaultAvcClassNameForMainFile(std::string("clip.mqv")), "MMMovieAdViewController");
    EXPECT_EQ(MirabelAdServer::defaultAvcClassNameForMainFile(std::nullopt), "MMHTMLAdViewController");
    EXPECT_TRUE(MirabelAdServer::trackerVersionIsOK());
}

TEST_F(AdServerClient, TheRequestCarriesTheAppAndTheDevice) {
    // The window has to be visible before the load, because the request reports its size: 320x480
    // ends up in both AR and SR. The local pointer keeps it alive until then.
    auto window = std::make_shared<ui::Window>(ui::Rect(0, 0, 320, 480));
    window->makeKeyAndVisible();
    startAndLoad();
    auto requests = peer_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The whole request is compared as one string, so the order of the parameters and the six
    // decimals of the position are fixed too.
    const std::string expected = "/ad?appID=app-7&appv=1.0&p=1&d=" + mirabel::MirabelAnalyticsManager::deviceHardware() +
                                 "&v=" + manager().systemVersion() + "&build=2.3.2&udid=" + manager().md5DeviceID() +
                                 "&lat=0.000000&lon=0.000000&AR=320x480&SR=320x480";
    EXPECT_EQ(requests[0], expected);
    // A good reply leaves no failed attempts and stores the load date. The clock does not move
    // during the load, so that date equals the current time exactly.
    EXPECT_EQ(attempts(), 0);
    ASSERT_TRUE(MirabelAdServer::lastCacheLoadDate());
    EXPECT_EQ(*MirabelAdServer::lastCacheLoadDate(), Date::now());
}

TEST_F(AdServerClient, TheFirstAttemptOfAProcessIgnoresTheInterval) {
    // A load 60 seconds ago lies well within the default interval of 7200, so the request below
    // can come only from the exception for a first attempt.
    mirabel::MirabelAnalyticsManager::setObject(Value(Date::now().addingSeconds(-60)), mirabel::kMMLastCacheLoadDate);
    server_->start(); // five seconds later
    // The start delay is five seconds: nothing may have been sent after four, and the fifth sets
    // the attempt off.
    advance(4);
    EXPECT_TRUE(peer_.requests().empty());
    advance(1);
    settle();
    EXPECT_EQ(peer_.countRequests("/ad?"), 1) << "a minute ago, but the first attempt of a process";

    // A later start in the same process waits for the 7200 s default.
    server_->start();
    // Six seconds are more than the start delay, so the missing request is due to the interval and
    // not to an attempt still waiting.
    advance(6);
    settle();
    EXPECT_EQ(peer_.countRequests("/ad?"), 1);
    // Moves the clock past the interval counted from the last load, after which a new start may
    // ask again.
    foundation::Clock::advance(7200);
    server_->start();
    advance(6);
    settle();
    EXPECT_EQ(peer_.countRequests("/ad?"), 2);
}

TEST_F(AdServerClient, ASetIntervalOverridesBoth) {
    ::setenv("MMCacheLoadInterval", "60", 1);
    // An interval set in the environment also binds the first attempt of a process, which would
    // otherwise go ahead.
    mirabel::MirabelAnalyticsManager::setObject(Value(Date::now().addingSeconds(-30)), mirabel::kMMLastCacheLoadDate);
    startAndLoad();
    EXPECT_TRUE(peer_.requests().empty()) << "30 s ago, less than the 60 s set";
    // Skipping the load still makes the server ready, so ads already in the cache can be shown
    // without waiting.
    EXPECT_TRUE(MirabelAdServer::readyForDisplayingAds());
    // 30 and 31 seconds make 61, just over the 60 that were set.
    foundation::Clock::advance(31);
    startAndLoad();
    EXPECT_EQ(peer_.countRequests("/ad?"), 1);
}

TEST_F(AdServerClient, WithoutAConnectionItRetriesUncounted) {
    // No flag is set, so the server counts as unreachable. The attempt ends before anything is
    // sent.
    flags_->setFlags("0.0.0.0", 0);
    foundation::LogCapture log;
    startAndLoad();
    // Each step of 120 seconds brings one more attempt. With the first from startAndLoad() that
    // makes the three log lines expected below.
    advance(120, 10);
    advance(120, 10);
    EXPECT_EQ(occurrences(log.text(), "skipping cache load - no connection to server"), 3);
    // Being offline is not held against the server, so the count of failed attempts stays at 0.
    EXPECT_EQ(attempts(), 0);
    EXPECT_TRUE(peer_.requests().empty());
    // No new start is needed once the network is back: the retry already scheduled finds it.
    flags_->setFlags("0.0.0.0", network::kReachabilityFlagsReachable);
    advance(120, 10);
    settle();
    EXPECT_EQ(peer_.countRequests("/ad?"), 1);
}

TEST_F(AdServerClient, DisabledOrNotTrackingLoadsNothing) {
    ::setenv("MMCacheLoadDisabled", "YES", 1);
    // Switched off, the load sends nothing, yet the server still reports ready, so callers do not
    // wait for a load that will not come.
    startAndLoad();
    EXPECT_TRUE(peer_.requests().empty());
    EXPECT_TRUE(MirabelAdServer::readyForDisplayingAds());
}

TEST_F(AdServerClient, RepliesThatAreNoListCountAsFailures) {
    struct Case {
        const char* script;
        int counted;
    } cases[] = {
        {"{\"reply\": \"html\"}", 1},
        {"{\"reply\": \"garbage\"}", 1},
        {"{\"reply\": \"big\"}", 0}, // over 1 MiB: the connection fails, which is not counted
    };
    // The count carries over from case to case: 1 after the HTML page, 2 after the garbage, and
    // still 2 after the oversized reply.
    int expected = 0;
    for (const auto& c : cases) {
        peer_.script(c.script);
        // Lets the next case try at once. It leaves the count of failed attempts alone, or the
        // running sum could not hold.
        MirabelAdServer::resetForImmediateAdDownload();
        startAndLoad();
        expected += c.counted;
        EXPECT_EQ(attempts(), expected) << c.script;
        // A failed load must leave the load date unset, or the interval would hold back the next
        // attempt.
        EXPECT_FALSE(MirabelAdServer::lastCacheLoadDate()) << c.script;
    }
    EXPECT_EQ(peer_.countRequests("/ad?"), 3);
    // None of the bad replies may leave a file behind; the cache holds its database and nothing
    // else.
    EXPECT_TRUE(filesBelow(adCache()) == std::vector<std::string>{"MMAdCache.sql"});

    // The next good reply reports the failed attempts and clears them.
    peer_.script("{\"reply\": \"thrift\"}");
    MirabelAdServer::resetForImmediateAdDownload();
    startAndLoad();
    EXPECT_EQ(attempts(), 0);
    auto queued = manager().trackedEventDB()->retrieveQueuedEvents();
    ASSERT_TRUE(queued);
    // Starts as false, so the test also fails when no such event was queued. The userCount of 2 is
    // the sum of the two counted failures.
    bool reported = false;
    for (const auto& event : *queued)
        if (event.eventType == std::optional<std::string>(mirabel::kMMADAdConfigFetch)) reported = event.userCount == 2;
    EXPECT_TRUE(reported);
}

TEST_F(AdServerClient, ABundleLandsInTheCacheWithItsControlList) {
    // The true asks for the extra Mac folder in the archive, which must not reach the cache.
    peer_.bundle("bundles/ad-1.zip", bundleSpec("ad-1", true));
    // The address is followed by further words, and the download must use just the part before the
    // blank. The version 3 comes from the entry, the weight 2 from the control list.
    scriptDownloads(download("ad-1", "{base}/bundles/ad-1.zip more words", control("ad-1", "adWeight = 2;"), 3));
    std::vector<std::string> announced;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        mirabel::kMMNewAdDidDownloadNotification, nullptr, [&](const foundation::Notification& n) {
            // The notification carries the ad as a bare pointer, so the ID is copied out here and
            // the pointer is not kept.
            announced.push_back(static_cast<const mirabel::MMCachedAd*>(n.object)->adID.value_or("?"));
        });
    startAndLoad();
    // The observer refers to a local variable and has to be removed before that goes out of scope.
    foundation::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(peer_.countRequests("/bundles/ad-1.zip"), 1) << "the URL ends at the blank";
    EXPECT_EQ(announced, std::vector<std::string>{"ad-1"});
    auto ad = adDB()->adWithID("ad-1");
    ASSERT_TRUE(ad);
    EXPECT_EQ(ad->adVersion, 3);
    EXPECT_EQ(ad->adSlotType, 2);
    EXPECT_EQ(ad->adWeight, 2.0f);
    EXPECT_TRUE(std::filesystem::exists(adCache() + "/ad-1/index.html"));
    EXPECT_FALSE(std::filesystem::exists(adCache() + "/__MACOSX"));
    EXPECT_TRUE(leftInTmp().empty()) << "the archive is gone";
    EXPECT_EQ(server_->nextAdForAdView(mirabel::MMAdSlot{2, {}, std::nullopt, {}, {}})->adID, "ad-1");

    // Offered again at the same version: nothing is fetched, the control list is applied.
    scriptDownloads(download("ad-1", "{base}/bundles/ad-1.zip", control("ad-1", "adWeight = 5;"), 3));
    // Without this the second load would fall within the interval and the new control list would
    // not be asked for.
    MirabelAdServer::resetForImmediateAdDownload();
    startAndLoad();
    // The count is still 1 although the ad was offered twice, while the weight went from 2 to 5.
    EXPECT_EQ(peer_.countRequests("/bundles/ad-1.zip"), 1);
    EXPECT_EQ(adDB()->adWithID("ad-1")->adWeight, 5.0f);
}

TEST_F(AdServerClient, BundlesOfTheSameNameDoNotMix) {
    // Both addresses end in the same file name. If downloads were stored under that name alone,
    // one archive could overwrite the other and an ad would be lost.
    peer_.bundle("a/bundle.zip", bundleSpec("ad-a"));
    peer_.bundle("b/bundle.zip", bundleSpec("ad-b"));
    scriptDownloads(download("ad-a", "{base}/a/bundle.zip", control("ad-a")) + ", " +
                    download("ad-b", "{base}/b/bundle.zip", control("ad-b")));
    startAndLoad();
    EXPECT_TRUE(adDB()->haveAdWithID("ad-a"));
    EXPECT_TRUE(adDB()->haveAdWithID("ad-b"));
    EXPECT_TRUE(std::filesystem::exists(adCache() + "/ad-a/index.html"));
    EXPECT_TRUE(std::filesystem::exists(adCache() + "/ad-b/index.html"));
    EXPECT_TRUE(leftInTmp().empty());
}

// The list, each bundle it names and the close button those name all count in one group of the
// app's loads, whichever connection's report started them.
TEST_F(AdServerClient, TheListItsBundlesAndTheirCloseButtonCountInOneGroup) {
    serveTwoAdsWithOneCloseButton();
    // Guards started, which the observer fills while the connections begin and the test reads
    // afterwards.
    std::mutex startedMutex;
    std::vector<std::pair<std::string, const network::LoadGroup*>> started;
    // The observer is held by the connection class and captures locals by reference, so it must be
    // cleared before this test returns.
    network::URLConnection::setStartObserverForTesting([&](const network::URLConnection& connection) {
        std::lock_guard lock(startedMutex);
        // The group is kept as a bare pointer that is compared for identity and not dereferenced.
        started.emplace_back(connection.originalRequest().url().path(), connection.loadGroup().get());
    });
    startAndLoad();
    network::URLConnection::setStartObserverForTesting(nullptr);
    std::lock_guard lock(startedMutex);
    std::set<std::string> paths;
    for (const auto& [path, group] : started) paths.insert(path);
    for (const char* path : {"/bundles/a.zip", "/bundles/b.zip", "/lib/closebuttons/Corner.zip"})
        EXPECT_TRUE(paths.count(path)) << path;
    ASSERT_FALSE(started.empty());
    // Without this check the comparison below would also pass if none of the connections had a
    // group.
    ASSERT_NE(started.front().second, nullptr);
    for (const auto& [path, group] : started) EXPECT_EQ(group, started.front().second) << path;
}

TEST_F(AdServerClient, OneCloseButtonDownloadForTwoAds) {
    serveTwoAdsWithOneCloseButton();
    startAndLoad();
    // Both ads are blocked without the button, but the second request for the same name must join
    // the first instead of fetching again.
    EXPECT_EQ(peer_.countRequests("/lib/closebuttons/Corner.zip"), 1);
    auto button = buttonDB()->closebuttonWithName("Corner");
    ASSERT_TRUE(button);
    // The width comes from the property list in the button's own bundle, which shows that the list
    // was read and not merely unpacked.
    EXPECT_EQ(button->horizonalWidth, 30);
    EXPECT_TRUE(std::filesystem::exists(buttonCache() + "/Corner/x.png"));
    EXPECT_FALSE(server_->blockedByCloseButtonNameAvailability("Corner"));
    EXPECT_TRUE(server_->blockedByCloseButtonNameAvailability("Other"));
}

TEST_F(AdServerClient, AnOnboardBundleExpandsOnce) {
    // The archive lies in the application's own bundle, so no reply from the peer is involved.
    makeZip(bundle_ + "/abc.zip", bundleSpec("abc"));
    server_->start();
    // Looked at directly after start(), without turning the run loop: the expansion is finished
    // when the call returns.
    EXPECT_TRUE(std::filesystem::exists(adCache() + "/abc/index.html"));
    auto ad = adDB()->adWithID("abc");
    ASSERT_TRUE(ad) << "its Info.plist is recorded";
    EXPECT_EQ(ad->avcClassName, "MMHTMLAdViewController");

    // The next process finds the folder and leaves it as it is.
    std::filesystem::remove(adCache() + "/abc/index.html");
    // The page deleted above serves as a marker: a second expansion would bring it back. The old
    // server is given up before the start sequence runs again, as in a real restart.
    newProcess();
    MirabelAdServer::resetForTesting();
    startAsTheApplicationDoes();
    MirabelAdServer::sharedServer()->start();
    EXPECT_TRUE(std::filesystem::exists(adCache() + "/abc/Info.plist"));
    EXPECT_FALSE(std::filesystem::exists(adCache() + "/abc/index.html"));
}

TEST_F(AdServerClient, ACappedEntryIsSkippedYetNumbered) {
    peer_.bundle("bundles/b.zip", bundleSpec("b"));
    peer_.bundle("bundles/a.zip", bundleSpec("a"));
    // A maxImpressions of 0 counts as used up, so "a" is not fetched, unlike a maxRunImpressions
    // of 0, which means no limit. "b" may run once and has not run yet, so it is fetched.
    scriptDownloads(download("a", "{base}/bundles/a.zip", "{maxImpressions = 0;}") + ", " +
                    download("b", "{base}/bundles/b.zip", "{maxRunImpressions = 1;}"));
    auto recorder = std::make_shared<ServerRecorder>();
    server_->setDelegate(recorder);
    startAndLoad();
    // The skipped entry still takes number 1 and counts in the total, so the progress told to the
    // delegate runs through to the end.
    EXPECT_EQ(recorder->told, (std::vector<std::pair<unsigned, unsigned>>{{1, 2}, {2, 2}}));
    EXPECT_EQ(peer_.countRequests("/bundles/a.zip"), 0);
    EXPECT_EQ(peer_.countRequests("/bundles/b.zip"), 1);
}

TEST_F(AdServerClient, ManualModePausesAndResumes) {
    ::setenv("MMManualMediaDownload", "1", 1);
    std::string downloads;
    for (int i = 1; i <= 5; ++i) {
        const std::string id = "ad" + std::to_string(i);
        peer_.bundle("bundles/" + id + ".zip", bundleSpec(id));
        downloads += (i > 1 ? ", " : "") + download(id, "{base}/bundles/" + id + ".zip");
    }
    scriptDownloads(downloads);
    auto recorder = std::make_shared<ServerRecorder>();
    // Pauses from within the callback for the second ad. That ad is still completed and the third
    // is not begun, so exactly two bundles are requested.
    recorder->onTold = [this](unsigned number) {
        if (number == 2) server_->pauseMediaDownload();
    };
    server_->setDelegate(recorder);
    // Returns although three ads are outstanding, because a paused server counts as neither busy
    // nor fetching.
    startAndLoad();
    EXPECT_EQ(peer_.countRequests("/bundles/"), 2);
    EXPECT_TRUE(adDB()->haveAdWithID("ad2"));
    EXPECT_FALSE(adDB()->haveAdWithID("ad3"));

    // The hook is taken off before resuming. The download goes on with the third ad and neither
    // fetches nor announces the first two again.
    recorder->onTold = nullptr;
    server_->resumeMediaDownload();
    settle();
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(peer_.countRequests("/bundles/ad" + std::to_string(i) + ".zip"), 1) << i;
    EXPECT_EQ(recorder->told.back(), (std::pair<unsigned, unsigned>{5, 5}));
    // Five calls for five ads: a repeated announcement would make it six or more.
    EXPECT_EQ(recorder->told.size(), 5u);
}

// The descriptors the process holds open.
std::size_t openFiles() {
    std::size_t count = 0;
    std::error_code error;
    // The error_code overloads end the count on a failure instead of throwing. The descriptor the
    // iterator opens for itself is counted as well, which cancels out when two counts are
    // subtracted.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

TEST_F(AdServerClient, ThousandsOfListedAdsOpenAFewFilesAtATime) {
    using mirabel::MMBundleLoader;
    std::string downloads;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = "ad-" + std::to_string(i);
        // Sixty bundles exist although fifty are to be taken. Were the limit passed, ads 50 to 59
        // would load and show up below.
        if (i < 60) peer_.bundle("bundles/" + id + ".zip", bundleSpec(id));
        downloads += (i ? ", " : "") + download(id, "{base}/bundles/" + id + ".zip", control(id));
    }
    scriptDownloads(downloads);
    foundation::LogCapture log;
    // Taken with the peer and the databases already open, so that the difference shows what the
    // downloads add.
    const std::size_t before = openFiles();
    std::size_t most = before, mostRunning = 0;
    // The steps of startAndLoad() are written out here because the peaks have to be sampled on
    // each check of the run loop's condition.
    MirabelAdServer::setCacheLoadAttemptIntervalToZero();
    server_->start();
    foundation::RunLoop::main().runUntil(
        [&] {
            most = std::max(most, openFiles());
            mostRunning = std::max(mostRunning, MMBundleLoader::runningLoaderCount());
            return !MirabelAdServer::isBusy() && !MirabelAdServer::isFetching();
        },
        60);
    settle();
    // Equality proves both halves: the limit is not exceeded, and the downloads really do use it
    // in full.
    EXPECT_EQ(mostRunning, MMBundleLoader::kMaximumLoadsInFlight);
    EXPECT_LE(most - before, 8 * MMBundleLoader::kMaximumLoadsInFlight) << "a connection and a file per download";
    // The first fifty of the reply are taken, and every one of them arrives.
    EXPECT_TRUE(log.contains("taking the first 50 of the 2000 ads the ad server listed")) << log.text();
    // The count shows that the cut is made before fetching, not when the ads are stored.
    EXPECT_EQ(peer_.countRequests("/bundles/"), 50);
    EXPECT_EQ(adDB()->retrieveAllAds()->size(), 50u);
    EXPECT_TRUE(adDB()->haveAdWithID("ad-49"));
    EXPECT_FALSE(adDB()->haveAdWithID("ad-50"));
    EXPECT_EQ(MMBundleLoader::activeLoaderCount(), 0u);
    EXPECT_TRUE(leftInTmp().empty());
}

TEST_F(AdServerClient, AWaitingDownloadStoppedByTerminationNeverStarts) {
    using mirabel::MMBundleLoader;
    std::string downloads;
    for (int i = 0; i < 6; ++i) {
        const std::string id = "ad-" + std::to_string(i);
        peer_.bundle("bundles/" + id + ".zip", bundleSpec(id));
        downloads += (i ? ", " : "") + download(id, "{base}/bundles/" + id + ".zip", control(id));
    }
    scriptDownloads(downloads);
    MirabelAdServer::setCacheLoadAttemptIntervalToZero();
    server_->start();
    // Active loaders include the waiting ones, so six here means that the whole list is queued. It
    // is an assertion, because the rest has no meaning if that point is not reached.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([] { return MMBundleLoader::activeLoaderCount() == 6; }, 20));
    EXPECT_EQ(MMBundleLoader::runningLoaderCount(), MMBundleLoader::kMaximumLoadsInFlight);
    // Observers run within this call, so the count of loaders can be read on the next line without
    // turning the run loop.
    foundation::NotificationCenter::defaultCenter().post(ui::kApplicationWillTerminateNotification);
    // Termination gives up the running downloads, and the waiting two never start.
    EXPECT_EQ(MMBundleLoader::activeLoaderCount(), 0u);
    settle();
    // At most four, not exactly four: a download stopped early may not have reached the peer yet.
    // The run loop was turned first, to give a waiting loader the chance to start if it still
    // could.
    EXPECT_LE(peer_.countRequests("/bundles/"), 4);
    EXPECT_FALSE(adDB()->haveAdWithID("ad-4"));
    EXPECT_FALSE(adDB()->haveAdWithID("ad-5"));
}

TEST_F(AdServerClient, TheCacheKeepsTheAdsTheServerListsFirstAndFetchesNoneAgain) {
    using Database = mirabel::MMCachedAdDatabase;
    // Bundles of about 40 KB that expand to 40 MiB each: six fit in the cache's 248 MiB, not seven.
    const std::string filler = std::to_string(40u * 1024 * 1024);
    // Scripts a reply that lists the given IDs in order and loads it. The bundles are offered each
    // time, so an ad that is not requested was left out by the client and not missing at the peer.
    auto load = [&](const std::vector<std::string>& ids) {
        std::string downloads;
        for (const auto& id : ids) {
            peer_.bundle("bundles/" + id + ".zip",
                         R"({"folder": ")" + id + R"(", "entries": [{"name": "index.html", "text": "<p>ad</p>"},
                             {"name": "filler.bin", "zeros": )" + filler + "}]}");
            downloads += (downloads.empty() ? "" : ", ") + download(id, "{base}/bundles/" + id + ".zip", control(id));
        }
        scriptDownloads(downloads);
        MirabelAdServer::resetForImmediateAdDownload();
        startAndLoad();
    };
    // Plays a restart on the same cache directory. server_ has to be taken again because the reset
    // gives up the old one, and the caller checks it, since an assertion inside a lambda would
    // leave just the lambda.
    auto nextProcess = [&] {
        newProcess();
        MirabelAdServer::resetForTesting();
        foundation::Clock::advance(60);
        startAsTheApplicationDoes();
        server_ = MirabelAdServer::sharedServer();
    };
    // The rule that must hold after each load: a row for each folder and a folder for each row, a
    // total within the bound, and no staging entries left behind.
    auto expectRowsMatchFoldersWithinBound = [this] {
        EXPECT_EQ(listedAds(), folderNames(adCache()));
        EXPECT_LE(mirabel::MirabelZip::footprint(adCache()), Database::kMaximumCacheBytes);
        for (const auto& name : filesBelow(home_ + "/Library/Mirabel"))
            EXPECT_EQ(name.find(".MMStaging"), std::string::npos) << name;
    };

    // Ten ads in one list: the six the server lists first stay, in whatever order they landed.
    const std::vector<std::string> listed{"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"};
    const std::vector<std::string> firstSix(listed.begin(), listed.begin() + 6);
    load(listed);
    EXPECT_EQ(folderNames(adCache()), firstSix);
    expectRowsMatchFoldersWithinBound();
    const int fetched = peer_.countRequests("/bundles/");
    // In the first load all ten are fetched, although four of them find no lasting place.
    EXPECT_EQ(fetched, 10);

    // Later loads of the same list fetch nothing again: the six are held, the four would not fit.
    for (int process = 0; process < 2; ++process) {
        nextProcess();
        ASSERT_TRUE(server_);
        load(listed);
        // The count must not grow by a single request. Otherwise the four that do not fit would be
        // fetched and dropped again in each process.
        EXPECT_EQ(peer_.countRequests("/bundles/"), fetched);
        EXPECT_EQ(folderNames(adCache()), firstSix);
        expectRowsMatchFoldersWithinBound();
    }

    // A list of four new ads: they take the room of four the server no longer lists.
    nextProcess();
    ASSERT_TRUE(server_);
    load({"b0", "b1", "b2", "b3"});
    // folderNames() returns the names sorted, which binary_search below depends on.
    const auto kept = folderNames(adCache());
    ASSERT_EQ(kept.size(), 6u);
    for (const char* id : {"b0", "b1", "b2", "b3"}) EXPECT_TRUE(std::binary_search(kept.begin(), kept.end(), id)) << id;
    // Four new ads of 40 MiB leave room for two old ones, so exactly two of the first six survive.
    // Which two is left open.
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(),
                            [&](const std::string& id) { return std::count(firstSix.begin(), firstSix.end(), id); }),
              2);
    expectRowsMatchFoldersWithinBound();
}

TEST_F(AdServerClient, TheCloseButtonCacheKeepsItsNewestButtonsWithinItsBound) {
    using Buttons = mirabel::MMCachedCloseButtonDatabase;
    // Ten ads, each naming a close button of its own whose bundle of a few KB expands to 3 MiB:
    // two fit in the close-button cache, not three.
    std::string downloads;
    // Each button has a name of its own, so none can share a download, and the ads' bundles are
    // small enough to play no part in the bound.
    for (int i = 0; i < 10; ++i) {
        const std::string id = "ad-" + std::to_string(i), button = "Button" + std::to_string(i);
        peer_.bundle("bundles/" + id + ".zip", bundleSpec(id));
        peer_.bundle("lib/closebuttons/" + button + ".zip",
                     R"({"folder": ")" + button + R"(", "entries": [{"name": ")" + button +
                         R"(.plist", "plist": {"horizonalWidth": 30}}, {"name": "x.png", "zeros": 3145728}]})");
        const std::string more = "displaysCloseButton = YES; closeButtonLibID = " + button + ";";
        downloads += (i ? ", " : "") + download(id, "{base}/bundles/" + id + ".zip", control(id, more));
    }
    scriptDownloads(downloads);
    ::setenv("MirabelLogLevel", "DEBUG", 1);
    // Opened after the level is raised, because the landing order is read from a debug line.
    foundation::LogCapture log;
    startAndLoad();
    // An ad is stored whether or not its button keeps its place in the other cache.
    ASSERT_EQ(adDB()->retrieveAllAds()->size(), 10u) << "every ad landed";

    // The buttons in the order they landed: the last two stay, each with its row.
    std::vector<std::string> landed;
    // Downloads overlap, so the order of landing is not the order of the list. The log is the
    // witness for it.
    const std::string text = log.text(), marker = "inserted close button with id: ";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        // The name runs from the end of the marker to the next blank or line end. The search then
        // goes on one character further, so the same line is not found twice.
        const auto name = at + marker.size();
        landed.push_back(text.substr(name, text.find_first_of("\n ", name) - name));
    }
    ASSERT_EQ(landed.size(), 10u) << text;
    EXPECT_LE(mirabel::MirabelZip::footprint(buttonCache()), Buttons::kMaximumCacheBytes);
    // The two that landed last are the ones to stay. They are sorted because the folder names and
    // the listed rows come back in that order.
    std::vector<std::string> newest(landed.end() - 2, landed.end());
    std::sort(newest.begin(), newest.end());
    EXPECT_EQ(folderNames(buttonCache()), newest);
    EXPECT_EQ(listedCloseButtons(), newest) << "no row names an evicted button";
    for (const auto& name : filesBelow(home_ + "/Library/Mirabel"))
        EXPECT_EQ(name.find(".MMStaging"), std::string::npos) << name;
}

TEST_F(AdServerClient, ServerChosenNamesNeverLeaveTheCache) {
    peer_.bundle("bundles/x.zip", bundleSpec("x"));
    // Four entries that must be turned down before any request: an ID that climbs out of the
    // cache, one that names a subfolder, an address that is not on the web, and an empty ID.
    scriptDownloads(download("../x", "{base}/bundles/x.zip") + ", " + download("a/b", "{base}/bundles/x.zip") + ", " +
                    download("ok", "file:///etc/passwd") + ", " + download("", "{base}/bundles/x.zip"));
    startAndLoad();
    EXPECT_EQ(peer_.countRequests("/bundles/"), 0);
    // The complete tree is compared, so a stray file or folder anywhere below it would fail the
    // test. What remains are the three databases and their folders.
    EXPECT_EQ(filesBelow(home_ + "/Library/Mirabel"),
              (std::vector<std::string>{"MMAdCache", "MMAdCache/MMAdCache.sql", "MMCloseButtonCache",
                                        "MMCloseButtonCache/MMCloseButtonCache.sql", "MMTracking",
                                        "MMTracking/MMTracking.sql"}));
    EXPECT_TRUE(adDB()->retrieveAllAds()->empty());
}

TEST_F(AdServerClient, ABundleWithoutItsFolderStoresNothing) {
    // The archive itself is sound, but its folder is called "other" and not "ad-1", so the ad
    // cannot be found after unpacking. The second one is cut short, and the third names a bundle
    // the peer does not have.
    peer_.bundle("bundles/ad-1.zip", bundleSpec("other"));
    peer_.bundle("bundles/ad-2.zip", "{\"truncate\": 100, \"folder\": \"ad-2\", \"entries\": [{\"name\": \"a\", \"text\": \"x\"}]}");
    scriptDownloads(download("ad-1", "{base}/bundles/ad-1.zip", control("ad-1")) + ", " +
                    download("ad-2", "{base}/bundles/ad-2.zip", control("ad-2")) + ", " +
                    download("ad-3", "{base}/bundles/missing.zip", control("ad-3")));
    foundation::LogCapture log;
    ::setenv("MirabelLogLevel", "DEBUG", 1);
    startAndLoad();
    EXPECT_TRUE(log.contains("folder for downloaded ad not found after unzipping: ad-1")) << log.text();
    EXPECT_TRUE(log.contains("folder for downloaded ad not found after unzipping: ad-2"));
    // All three entries came with a control list, so this shows that a control list alone does not
    // create a row.
    EXPECT_TRUE(adDB()->retrieveAllAds()->empty());
    // The folder "other" must be gone as well, although it was unpacked without error.
    EXPECT_EQ(filesBelow(adCache()), std::vector<std::string>{"MMAdCache.sql"});
    EXPECT_TRUE(leftInTmp().empty());
}

} // namespace
} // namespace mirabel_test
