// Choosing the ad a slot shows: the filters in order, keyword targeting and blocking, the
// weighted draw over 101 values, the single-ad checks and the bookkeeping that feeds the caps,
// with the draw and the clock fixed by the test.
#include "platform/foundation/Locale.h"
#include "platform/foundation/Runtime.h"
#include "platform/ui/ViewController.h"
#include "tests/mirabel/ad_fixture.h"

namespace mirabel_test {
namespace {

using foundation::Array;
using foundation::Date;
using foundation::Dictionary;
using foundation::Value;
using mirabel::MMAdSlot;
using mirabel::MMCachedAd;
using mirabel::MMCachedAdList;

// Fixture for the selection tests. The static helpers build slots and ads in memory, while server_
// is the shared ad server that runs the filters and the draw. Tests that need a row or a folder
// store their ads with the base fixture's storeAd instead.
class AdSelection : public AdTest {
protected:
    // The base fixture is set up first. The zone is pinned to UTC because time slices are compared
    // with the local time of day, and the server is taken last, once the library address is in the
    // environment. A failed assertion here keeps the test body from running.
    void SetUp() override {
        AdTest::SetUp();
        foundation::setSystemTimeZoneName("UTC");
        // Close buttons would be fetched from a library server on this machine that answers nothing.
        ::setenv("MMLibServerURL", ("http://127.0.0.1:" + std::to_string(test::refusedPort()) + "/lib").c_str(), 1);
        server_ = mirabel::MirabelAdServer::sharedServer();
        ASSERT_TRUE(server_);
    }
    void TearDown() override {
        // The zone name is a process-wide setting, and the time-slice test leaves it at
        // Asia/Tokyo, so it is replaced here before the next test can see it.
        foundation::setSystemTimeZoneName("");
        AdTest::TearDown();
    }

    // A missing key stays nullopt, which differs from an empty string. The slot's size is left at
    // its default, so these slots are matched by type.
    static MMAdSlot slotOfType(int type, std::optional<std::string> key = std::nullopt,
                               std::vector<std::string> keywords = {}, std::vector<std::string> blocks = {}) {
        MMAdSlot slot;
        slot.adSlotType = type;
        slot.adSlotKey = std::move(key);
        slot.adSlotKeywords = std::move(keywords);
        slot.adBlockKeywords = std::move(blocks);
        return slot;
    }
    // Builds the ad by hand and stores nothing, which is enough for nextAdFromRotation: it is
    // handed the list and needs no row or folder.
    static std::shared_ptr<MMCachedAd> weighted(const std::string& id, float weight) {
        auto ad = std::make_shared<MMCachedAd>();
        ad->adID = id;
        ad->adWeight = weight;
        return ad;
    }
    static std::vector<std::string> ids(const MMCachedAdList& ads) {
        std::vector<std::string> out;
        // An ad without an ID shows up as "?", so a wrong list fails the comparison instead of
        // dereferencing an empty optional.
        for (const auto& ad : ads) out.push_back(ad->adID.value_or("?"));
        return out;
    }
    // The lambda copies r, because the source stays installed on the server class after this call
    // returns. A later call replaces it.
    static void drawAlways(std::uint32_t r) {
        mirabel::MirabelAdServer::setRandomNumberSource([r] { return r; });
    }

    std::shared_ptr<mirabel::MirabelAdServer> server_;
};

TEST_F(AdSelection, WeightsShareTheHundredAndOneDraws) {
    // The weights add up to 4, so "light" has a quarter of 100: the 25 draws 0 to 24. "heavy"
    // takes the other 76, 25 to 100.
    MMCachedAdList ads{weighted("light", 1), weighted("heavy", 3)};
    for (std::uint32_t r = 0; r <= 100; ++r) {
        // 707 is 7 times 101, so r = 24 is drawn as 731 and must still count as 24.
        drawAlways(r + 101 * 7); // only the value modulo 101 counts
        EXPECT_EQ(server_->nextAdFromRotation(ads)->adID, r <= 24 ? "light" : "heavy") << r;
    }
    // With a weight sum of zero there are no shares to divide, so the low, middle and high draws
    // must all fall through to the same ad.
    MMCachedAdList none{weighted("a", 0), weighted("b", 0), weighted("c", 0)};
    for (std::uint32_t r : {0u, 50u, 100u}) {
        drawAlways(r);
        EXPECT_EQ(server_->nextAdFromRotation(none)->adID, "c") << "no weight at all: the last";
    }
    // Equal weights split the draws 0 to 99 into halves, which leaves 100 as the one value beyond
    // both shares.
    MMCachedAdList even{weighted("a", 1), weighted("b", 1)};
    drawAlways(100);
    EXPECT_EQ(server_->nextAdFromRotation(even)->adID, "b") << "100 goes to the last";
    // A single ad is returned even with weight 0, and an empty list gives a null pointer, so
    // callers have to check the result.
    EXPECT_EQ(server_->nextAdFromRotation({weighted("only", 0)})->adID, "only");
    EXPECT_FALSE(server_->nextAdFromRotation({}));
}

TEST_F(AdSelection, AKeyMatchAnswersAtOnce) {
    // The slot key is "home" and its keyword "cars". The first ad has the right key but its block
    // list hits "cars", the second has another key, and the third matches because keys are
    // compared without regard to case. The fourth names no key at all.
    MMCachedAdList ads{
        MMCachedAd::initWithDictionary(Dictionary{{"adID", "blocked"}, {"slotTargetKey", "Home"}, {"blockList", Array{"cars"}}}),
        MMCachedAd::initWithDictionary(Dictionary{{"adID", "other"}, {"slotTargetKey", "away"}}),
        MMCachedAd::initWithDictionary(Dictionary{{"adID", "third"}, {"slotTargetKey", "HOME"}, {"adWeight", 0.01}}),
        MMCachedAd::initWithDictionary(Dictionary{{"adID", "heavy"}, {"adWeight", 1000}}),
    };
    drawAlways(0);
    // After the list come the slot's key, the slot's own keywords, and the patterns the slot
    // blocks.
    auto ad = server_->nextAdFromList(ads, std::string("home"), {"cars"}, {});
    ASSERT_TRUE(ad);
    EXPECT_EQ(ad->adID, "third");
}

TEST_F(AdSelection, KeywordsTargetAndBlock) {
    // One ad targets by wildcard, one by a plain word, and one targets nothing but carries a block
    // pattern. An ad without target keywords is open to any slot its block list does not stop.
    auto news = MMCachedAd::initWithDictionary(Dictionary{{"adID", "news"}, {"slotTargetKeywords", Array{"News*"}}});
    auto sport = MMCachedAd::initWithDictionary(Dictionary{{"adID", "sport"}, {"slotTargetKeywords", Array{"sport"}}});
    auto general = MMCachedAd::initWithDictionary(Dictionary{{"adID", "general"}, {"blockList", Array{"c?r[sz]"}}});
    // The order matters: once "sport" is dropped, "news" is first and "general" last, so draw 0
    // must give the one and draw 100 the other.
    MMCachedAdList ads{news, sport, general};
    drawAlways(0);
    // "news*" matches "NEWSROOM" (wildcards, case ignored); sport targets a keyword the slot lacks.
    EXPECT_EQ(server_->nextAdFromList(ads, std::nullopt, {"NEWSROOM"}, {})->adID, "news");
    drawAlways(100);
    EXPECT_EQ(server_->nextAdFromList(ads, std::nullopt, {"NEWSROOM"}, {})->adID, "general");
    // The general ad's block list stops a slot about cars.
    EXPECT_FALSE(server_->nextAdFromList(ads, std::nullopt, {"Cars"}, {})) << "'Cars' matches 'c?r[sz]'";
    // With "general" as the sole candidate, its block list alone must empty the choice, so the
    // result is null and not some fallback ad.
    EXPECT_FALSE(server_->nextAdFromList({general}, std::nullopt, {"cars"}, {}));
    // A slot blocking "news*" drops the ad that targets it.
    EXPECT_FALSE(server_->nextAdFromList({news}, std::nullopt, {"newsroom"}, {"news*"}));
    // Nothing but patterns: a regular expression means nothing here.
    EXPECT_FALSE(MMCachedAd::stringMatchesWithPattern("news", "n.*s"));
    // The star stands for a run of characters, and case is ignored on both sides. In the pattern
    // above the dot is an ordinary character, and "news" contains none.
    EXPECT_TRUE(MMCachedAd::stringMatchesWithPattern("News", "n*S"));
    // Without key and keywords the first of the list comes, weights aside.
    EXPECT_EQ(server_->nextAdFromList({sport, news}, std::string(), {}, {"ignored"})->adID, "sport");
}

TEST_F(AdSelection, LeastRecentlyShownFirstAndSelectionMovesIt) {
    auto a = storeAd("a"), b = storeAd("b"), c = storeAd("c");
    // Selections are recorded for c, a and b, one second apart. The clock moves before each one so
    // that no two ads share a display date, which would leave their order open.
    for (const auto& ad : {c, a, b}) {
        advance(1);
        ad->recordSelection();
    }
    // The slot has neither key nor keywords, so the head of the list is taken and no draw blurs
    // the order under test.
    auto slot = slotOfType(2);
    std::vector<std::string> order;
    for (int i = 0; i < 4; ++i) {
        auto ad = server_->nextAdForAdView(slot);
        ASSERT_TRUE(ad);
        order.push_back(*ad->adID);
        // The clock must move between the choice and its record. Otherwise the first pick would
        // get the same date as b, which was recorded last.
        advance(1);
        ad->recordSelection();
    }
    // The dates start as c=1, a=2, b=3. Showing c makes it 4, a becomes 5 and b 6, so c is the
    // oldest again in the fourth round.
    EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b", "c"}));
    EXPECT_EQ(adDB()->adWithID("c")->lastDisplayDate, Date::now());
}

TEST_F(AdSelection, TheFiltersInOrderWithTheirLogLines) {
    ::setenv("MirabelLogLevel", "VERBOSE", 1);
    // Each ad from here to "button" is set up to fail a different condition, so a log line can be
    // traced to its ad. "future" and "ended" share the date condition from its two sides.
    storeAd("rotation-off", Dictionary{{"notForAdRotation", true}});
    storeAd("named", Dictionary{{"slotTargetNames", Array{"iphone_other"}}});
    auto folderless = storeAd("folderless");
    // Only the folder goes. The row stays in the database, so the ad is still a candidate when the
    // filters start.
    std::filesystem::remove_all(adCache() + "/folderless");
    storeAd("fast", Dictionary{{"minNetwork", "WiFiConnected"}});
    // Dates in an ad's dictionary count from the Unix epoch, hence the offset added to kStart.
    // This ad begins 1000 seconds after it, and the next one ended 1000 seconds before.
    storeAd("future", Dictionary{{"startDate", kStart + foundation::kReferenceDateOffset + 1000}});
    storeAd("ended", Dictionary{{"endDate", kStart + foundation::kReferenceDateOffset - 1000}});
    storeAd("sliced", Dictionary{{"displayTimeSlices", Array{Value(Dictionary{{"endTime", 60}})}}});
    // "Corner" is not in the close-button database yet. That blocks the ad for now and starts a
    // download of the button.
    storeAd("button", Dictionary{{"displaysCloseButton", true}, {"closeButtonLibID", "Corner"}});
    storeAd("ok", Dictionary{{"slotTargetNames", Array{"IPHONE_Feed"}}});
    // The connection is reachable but over the mobile network, which falls short of the
    // WiFiConnected that "fast" asks for.
    flags_->setFlags("0.0.0.0", network::kReachabilityFlagsReachable | network::kReachabilityFlagsTransientConnection |
                                   network::kReachabilityFlagsIsWWAN);

    foundation::LogCapture log;
    auto slot = slotOfType(2, std::string("iphone_feed"));
    EXPECT_EQ(ids(server_->availableAdsForAdView(slot)), std::vector<std::string>{"ok"});
    for (const char* line : {
             "qualifiedAds - blocked ad because the ad is not for primary display, only 3rd party ad serving (rotation-off)",
             "qualifiedAds - blocked ad because the slot name didn't qualify (named)",
             "qualifiedAds - blocked ad because it doesn't exist in the cached ads folder (folderless)",
             "qualifiedAds - blocked ad because the network is not fast enough (CDNConnected)",
             "qualifiedAds - blocked ad because current time not within start and end dates (",
             "qualifiedAds - blocked ad because current time not within display time slices (",
         })
        EXPECT_TRUE(log.contains(line)) << line;
    // One line for "future" and one for "ended"; the loop above would be content with a single
    // one.
    EXPECT_EQ(occurrences(log.text(), "not within start and end dates"), 2);
    EXPECT_EQ(mirabel::MirabelAdServer::activeCloseButtonDownloads(), std::set<std::string>{"Corner"})
        << "a missing close button is fetched";

    // Once the button is cached, the ad qualifies.
    mirabel::MMCachedCloseButton button;
    // The row alone is enough, without any files for the button. Its name has to equal the ad's
    // closeButtonLibID.
    button.closebuttonName = "Corner";
    ASSERT_TRUE(buttonDB()->insertCachedCloseButton(button));
    EXPECT_EQ(ids(server_->availableAdsForAdView(slot)), (std::vector<std::string>{"button", "ok"}));
}

TEST_F(AdSelection, DatesAreInclusiveAndUnreadableOnesBlockNothing) {
    const double now = Date::now().unix();
    auto ad = MMCachedAd::initWithDictionary(Dictionary{{"adID", "x"}});
    // The test's clock stands still, so this is exactly the instant the check compares with, and
    // the boundary itself is tested.
    ad->endDate = Date::now();
    EXPECT_FALSE(ad->blockedByStartEndDates()) << "an end of now still qualifies";
    ad->startDate = Date::now();
    EXPECT_FALSE(ad->blockedByStartEndDates());
    // One second ahead is enough to block, although the end date still qualifies.
    ad->startDate = Date::fromUnix(now + 1);
    EXPECT_TRUE(ad->blockedByStartEndDates());
    ad->startDate.reset();
    ad->endDate.reset();
    EXPECT_FALSE(ad->blockedByStartEndDates());
}

TEST_F(AdSelection, TimeSlicesAreSecondsOfTheLocalDay) {
    const double midnight = 1678233600; // 2023-03-08 00:00:00 UTC
    // The slice has no start, so it begins at midnight, and its end is inclusive: 3600 passes and
    // 3601 is blocked.
    auto ad = MMCachedAd::initWithDictionary(Dictionary{{"adID", "x"}, {"displayTimeSlices", Array{Value(Dictionary{{"endTime", 3600}})}}});
    struct Case {
        double at;
        bool blocked;
    } cases[] = {{0, false}, {3600, false}, {3601, true}, {86399, true}};
    for (auto c : cases) {
        foundation::Clock::useVirtual(Date::fromUnix(midnight + c.at));
        EXPECT_EQ(ad->blockedByTimeSlices(), c.blocked) << c.at;
    }
    foundation::setSystemTimeZoneName("Asia/Tokyo"); // 09:00 local at midnight UTC
    foundation::Clock::useVirtual(Date::fromUnix(midnight));
    // Tokyo is nine hours ahead of UTC, so the instant that was second 0 in the first case is now
    // second 32400. That lies past the slice's end at 3600, and the same ad is blocked.
    EXPECT_EQ(MMCachedAd::secondsSinceStartOfDay(Date::now()), 9 * 3600);
    EXPECT_TRUE(ad->blockedByTimeSlices());
    // The slice starts at exactly the current second, 32400, so its start is inclusive as well.
    ad->displayTimeSlices = Array{Value(Dictionary{{"startTime", 9 * 3600}})};
    EXPECT_FALSE(ad->blockedByTimeSlices()) << "a slice without an end runs to midnight";
    // An empty list of slices means no restriction, not that there is no time at which the ad may
    // run.
    ad->displayTimeSlices = Array{};
    EXPECT_FALSE(ad->blockedByTimeSlices());
}

TEST_F(AdSelection, RunCapsCountThisRunsImpressions) {
    auto unlimited = storeAd("unlimited", Dictionary{{"maxRunImpressions", 0}});
    auto two = storeAd("two", Dictionary{{"maxRunImpressions", 2}});
    for (int i = 0; i < 3; ++i) unlimited->recordImpression();
    EXPECT_FALSE(unlimited->blockedByRunImpressions()) << "0 is no limit";
    // recordImpression raises the run count and the stored total together. With a cap of 2, the
    // first impression leaves room for one more and the second uses it up.
    two->recordImpression();
    EXPECT_FALSE(two->blockedByRunImpressions());
    two->recordImpression();
    EXPECT_TRUE(two->blockedByRunImpressions()) << "blocked after its second impression";
    EXPECT_EQ(adDB()->adWithID("two")->impressions, 2) << "the total is stored too";
    EXPECT_EQ(ids(server_->availableAdsForAdView(slotOfType(2))), std::vector<std::string>{"unlimited"});

    // A new process starts a new run.
    mirabel::MirabelAdServer::resetForTesting();
    // The reset gives up the shared server, so server_ must be taken again before it is used.
    server_ = mirabel::MirabelAdServer::sharedServer();
    server_->houseKeeping();
    // The ad is read from the database again, because the object held in two still carries the
    // count of the earlier run.
    EXPECT_FALSE(adDB()->adWithID("two")->blockedByRunImpressions());
}

TEST_F(AdSelection, InterstitialsTakeTheOtherKindThenMovies) {
    // The movie is stored first and the slot's own kind later, so the expected orders cannot come
    // from the order of insertion.
    storeAd("movie", Dictionary{{"adSlotType", 7}});
    storeAd("portrait", Dictionary{{"adSlotType", 5}});
    storeAd("landscape", Dictionary{{"adSlotType", 6}});
    storeAd("banner", Dictionary{{"adSlotType", 2}});
    EXPECT_EQ(ids(server_->availableAdsForAdView(slotOfType(6))),
              (std::vector<std::string>{"landscape", "portrait", "movie"}));
    EXPECT_EQ(ids(server_->availableAdsForAdView(slotOfType(5))),
              (std::vector<std::string>{"portrait", "landscape", "movie"}));
    // A movie slot does not fall back to interstitials, although interstitial slots do fall back
    // to movies.
    EXPECT_EQ(ids(server_->availableAdsForAdView(slotOfType(7))), std::vector<std::string>{"movie"});
    EXPECT_EQ(server_->nextAdForSlotType(6)->adID, "landscape");

    // No type is set here, so the size has to find the ad: 300.4 rounds down to 300 and 74.6 up to
    // 75, the frame of slot type 2.
    MMAdSlot bySize;
    bySize.adSlotSize = {300.4, 74.6};
    EXPECT_EQ(ids(server_->availableAdsForAdView(bySize)), std::vector<std::string>{"banner"}) << "rounded to 300 x 75";
    foundation::LogCapture log;
    // A slot with neither type nor size gets nothing, even when the ad is named by ID. The variant
    // without a slot skips that condition and finds the banner.
    EXPECT_FALSE(server_->nextAdForAdView(MMAdSlot{}));
    EXPECT_FALSE(server_->nextAdForAdViewWithID(MMAdSlot{}, "banner"));
    EXPECT_EQ(server_->nextAdForAdViewWithIDWithoutSlot("banner")->adID, "banner");
}

TEST_F(AdSelection, SingleAdChecks) {
    storeAd("fits", Dictionary{{"slotTargetKeywords", Array{"news"}}});
    // Type 9 differs from the slot's type 2, but the ad's own width and height equal the slot's,
    // and that is enough to fit.
    storeAd("sized", Dictionary{{"adSlotType", 9}, {"width", 300}, {"height", 75}});
    storeAd("blocked", Dictionary{{"blockList", Array{"cars"}}});
    mirabel::MMSlotData slot;
    slot.adSlotType = 2;
    slot.adSlotWidth = 300;
    slot.adSlotHeight = 75;
    slot.adSlotID = "iphone_1";
    slot.slotTargetKeywords = Array{"news"};
    EXPECT_TRUE(server_->adFitsSlot(slot, "fits"));
    EXPECT_TRUE(server_->adFitsSlot(slot, "sized")) << "fits by size";
    // Changing the keyword turns two results around: "fits" loses the word it targets, and
    // "blocked" now meets its block list. An ID that is not stored answers false as well.
    slot.slotTargetKeywords = Array{"cars"};
    EXPECT_FALSE(server_->adFitsSlot(slot, "fits")) << "targets keywords the slot does not have";
    EXPECT_FALSE(server_->adFitsSlot(slot, "blocked"));
    EXPECT_FALSE(server_->adFitsSlot(slot, "unknown"));
    // Now neither the type nor the width matches. The keywords are cleared so that the size is
    // what refuses the ad.
    slot.adSlotType = 5;
    slot.adSlotWidth = 1;
    slot.slotTargetKeywords.reset();
    EXPECT_FALSE(server_->adFitsSlot(slot, "sized"));

    // The ad asks for a close button but names none, so there is nothing to look up. It borrows
    // the ID "fits", for which an ad is already stored.
    auto unnamed = MMCachedAd::initWithDictionary(Dictionary{{"adID", "fits"}, {"displaysCloseButton", true}});
    EXPECT_TRUE(server_->qualifiedAd(*unnamed, std::nullopt)) << "an unnamed button passes the single check";
}

TEST_F(AdSelection, ViewControllersComeFromTheRegistry) {
    auto ad = MMCachedAd::initWithDictionary(Dictionary{{"adID", "x"}, {"avcClassName", "MMTestController"}});
    foundation::LogCapture log;
    // Nothing is registered under this name yet, so the result is null and the log says which
    // class could not be loaded.
    EXPECT_FALSE(server_->adViewControllerForAd(*ad));
    EXPECT_TRUE(log.contains("Failed to load class: Make sure -ObjC linker flag set: MMTestController"));
    mirabel::MirabelAdServer::registerAdViewControllerClass("MMTestController", [] {
        return std::make_shared<ui::ViewController>();
    });
    EXPECT_TRUE(server_->adViewControllerForAd(*ad));
    EXPECT_TRUE(foundation::classExists("MMTestController"));
    // Ad type 10 stands for the movie controller class, which nobody has registered in this test.
    EXPECT_FALSE(server_->adViewControllerOfType(10)) << "no movie controller here";
    // The registry belongs to the server class, not to one server object, so the entry is taken
    // out again before other tests run.
    mirabel::MirabelAdServer::unregisterAdViewControllerClass("MMTestController");
    EXPECT_FALSE(server_->adViewControllerForAd(*ad));
    EXPECT_FALSE(foundation::classExists("MMTestController"));
}

TEST_F(AdSelection, AdsFromDictionaries) {
    const std::string file = root_ + "/ad.plist";
    // Ad type 10 alone would mean the movie controller. The dictionary names no main file, and
    // that decides for the HTML controller instead.
    ASSERT_TRUE(foundation::PropertyList::writeFile(Value(Dictionary{{"adID", "listed"}, {"adType", 10}}), file));
    EXPECT_TRUE(server_->setUpAdFromURL(foundation::URL::fileURLWithPath(file)));
    EXPECT_EQ(adDB()->adWithID("listed")->avcClassName, "MMHTMLAdViewController") << "no main file: the HTML kind";
    // An ID that is already stored is refused, so this path does not overwrite an existing ad. A
    // file that cannot be read gives false too.
    EXPECT_FALSE(server_->setUpAdFromDictionary(Dictionary{{"adID", "listed"}})) << "known already";
    EXPECT_FALSE(server_->setUpAdFromURL(foundation::URL::fileURLWithPath(root_ + "/missing.plist")));
    auto loader = mirabel::MMCachedAdLoader::create();
    // The loader follows the same rule: type 1 by itself would mean the image controller.
    loader->loadAdFromDictionary(Dictionary{{"adID", "plain"}, {"adType", 1}});
    EXPECT_EQ(adDB()->adWithID("plain")->avcClassName, "MMHTMLAdViewController");
}

TEST_F(AdSelection, ForecastingFeedsTheInventoryEvent) {
    EXPECT_TRUE(server_->incrementRunForecastingForAdSlotID("iphone_1", "ad", 2, {300, 75}, {}, {}));
    EXPECT_TRUE(server_->incrementRunForecastingForAdSlotID("iphone_1", "ad", 2, {300, 75}, {}, {}));
    // Both calls name the same slot ID, so they add up to 2 under one key of the event.
    EXPECT_EQ(manager().getForecastingEvent().numbers()["iphone_1"], Value(2));
}

} // namespace
} // namespace mirabel_test
