// Lookups in the two process-wide parsers: which one answers, hooks and their themes, ads in
// rotation with the placement check, offers, images by id and by code.
#include "ads_fixture.h"

#include "src/kestrel/KestrelAdImpression.h"

#include <filesystem>

namespace kestrel_ads_test {
namespace {

using kestrel::KestrelAdAssignment;
using kestrel::KestrelImageCache;

class LookupsTest : public AdsTest {
protected:
    // The stream parsed into the current parser, which is then published.
    std::shared_ptr<KestrelAdParser> loadCurrent(const std::string& json = kHookStream) {
        Data data = adStream(json);
        auto parser = KestrelAdParser::instance();
        EXPECT_TRUE(parser->parseData(&data));
        return parser;
    }
    static std::vector<std::int64_t> ids(const KestrelAdParser::AdBlock& block) {
        std::vector<std::int64_t> out;
        for (const auto& ad : block) out.push_back(*ad->adId());
        return out;
    }
};

TEST_F(LookupsTest, BeforeTheReplyTheOldParserAnswersAndWithoutAnArchiveNothingDoes) {
    EXPECT_FALSE(KestrelAdParser::fastHookWithName("home"));
    EXPECT_FALSE(KestrelAdParser::fastAdWithHook("home", std::nullopt));

    // A previous reply left its archive; the next session restores it as the old parser.
    {
        auto previous = std::make_shared<KestrelAdParser>();
        Data data = adStream(kHookStream);
        ASSERT_TRUE(previous->parseData(&data));
    }
    KestrelAdParser::recreateOldInstance();
    KestrelAdParser::recreateInstance();
    EXPECT_FALSE(KestrelAdParser::isAdParserFinished());
    auto hook = KestrelAdParser::fastHookWithName("home");
    ASSERT_TRUE(hook);
    EXPECT_EQ(hook->adBlockId(), 1);
    auto ad = KestrelAdParser::fastAdWithHook("home", std::nullopt);
    ASSERT_TRUE(ad);
    EXPECT_EQ(ad->adId(), 101);
    ASSERT_TRUE(ad->adImage());
    EXPECT_TRUE(KestrelAdParser::fastImageWithCode(1));

    // Once this session's reply is in, it answers alone.
    loadCurrent(R"({"chunks": [{"kind": "themes", "themes": [{"id": 4}]},
                               {"kind": "hooks", "hooks": [{"name": "fresh", "themeId": 4}]}]})");
    EXPECT_TRUE(KestrelAdParser::isAdParserFinished());
    EXPECT_TRUE(KestrelAdParser::fastHookWithName("fresh"));
    EXPECT_FALSE(KestrelAdParser::fastHookWithName("home"));
}

TEST_F(LookupsTest, TheOldParserIsAskedForAgainWhileThereIsNone) {
    EXPECT_FALSE(KestrelAdParser::oldInstance());
    auto previous = std::make_shared<KestrelAdParser>();
    Data data = adStream(kHookStream);
    ASSERT_TRUE(previous->parseData(&data));
    // No recreate: the next call finds the archive that has appeared meanwhile.
    auto old = KestrelAdParser::oldInstance();
    ASSERT_TRUE(old);
    EXPECT_EQ(old, KestrelAdParser::oldInstance());
    EXPECT_TRUE(KestrelAdAssignment::instance());
}

TEST_F(LookupsTest, AnUnknownHookFallsBackToTheOneNamedEmpty) {
    loadCurrent();
    auto hook = KestrelAdParser::fastHookWithName("never-sent");
    ASSERT_TRUE(hook);
    EXPECT_EQ(hook->name(), "");
    ASSERT_TRUE(hook->adTheme());
    EXPECT_EQ(hook->adTheme()->portraitAdImage()->pixelWidth(), 320);
}

TEST_F(LookupsTest, ThemeImagesAreNeededOnlyWhenTheirIdIsOneOrMore) {
    loadCurrent();
    auto home = KestrelAdParser::fastHookWithName("home");
    ASSERT_TRUE(home); // landscape id 0: no landscape image needed
    EXPECT_FALSE(home->adTheme()->landscapeAdImage());
    EXPECT_FALSE(KestrelAdParser::fastHookWithName("wide"));  // landscape image 77 missing
    EXPECT_FALSE(KestrelAdParser::fastHookWithName("nopic")); // portrait image 66 missing
    EXPECT_FALSE(KestrelAdParser::fastAdWithHook("wide", std::nullopt));
}

TEST_F(LookupsTest, AdsComeInRotationAndFiveRefusalsGiveNone) {
    auto parser = loadCurrent();
    std::vector<std::int64_t> seen;
    for (int i = 0; i < 4; ++i) seen.push_back(*KestrelAdParser::fastAdWithHook("home", std::nullopt)->adId());
    EXPECT_EQ(seen, (std::vector<std::int64_t>{101, 102, 103, 101}));
    EXPECT_EQ(ids(parser->adBlockMap().at(1)), (std::vector<std::int64_t>{102, 103, 101}));

    // One parent never shows an ad twice: after the three, five refusals in a row end the search.
    std::vector<std::int64_t> placed;
    for (int i = 0; i < 3; ++i) placed.push_back(*KestrelAdParser::fastAdWithHook("home", "P")->adId());
    std::sort(placed.begin(), placed.end());
    EXPECT_EQ(placed, (std::vector<std::int64_t>{101, 102, 103}));
    EXPECT_FALSE(KestrelAdParser::fastAdWithHook("home", "P"));
    // Another parent may still show them.
    EXPECT_TRUE(KestrelAdParser::fastAdWithHook("home", "Q"));
    // Given back, an ad can be placed again.
    auto one = std::make_shared<kestrel::KestrelAd>();
    one->setAdId(102);
    KestrelAdAssignment::instance()->removeAd(one, "P");
    EXPECT_EQ(KestrelAdParser::fastAdWithHook("home", "P")->adId(), 102);
}

TEST_F(LookupsTest, AnAdWhoseImageIsMissingOrABlockThatIsMissingGivesNone) {
    loadCurrent();
    EXPECT_FALSE(KestrelAdParser::fastAdWithHook("noimage", std::nullopt));
    EXPECT_FALSE(KestrelAdParser::fastAdWithHook("empty", std::nullopt));
}

TEST_F(LookupsTest, WithoutInternetNoAdEvenWhenTheOldParserHasSome) {
    {
        auto previous = std::make_shared<KestrelAdParser>();
        Data data = adStream(kHookStream);
        ASSERT_TRUE(previous->parseData(&data));
    }
    KestrelAdParser::recreateOldInstance();
    KestrelAdParser::instance()->setInternetAvailable(false);
    EXPECT_FALSE(KestrelAdParser::fastAdWithHook("home", std::nullopt));
    kestrel::KestrelOfferContainer offer;
    EXPECT_FALSE(KestrelAdParser::fastOfferWithHook("home", nullptr, &offer));
    // Hooks and images still answer.
    EXPECT_TRUE(KestrelAdParser::fastHookWithName("home"));
}

TEST_F(LookupsTest, AnOfferRotatesTheBlockAsABannerDoesAndFillsTheContainer) {
    auto parser = loadCurrent();
    auto impression = kestrel::KestrelAdImpression::create("home", kestrel::kAdFormatOffer);
    kestrel::KestrelOfferContainer offer;
    ASSERT_TRUE(KestrelAdParser::fastOfferWithHook("home", impression, &offer));
    EXPECT_EQ(offer.appName, "One");
    ASSERT_TRUE(offer.appIcon);
    EXPECT_NE(offer.referralUrl.find("&cid=0&adid=101&"), std::string::npos) << offer.referralUrl;
    EXPECT_EQ(impression->adId(), 101);
    EXPECT_EQ(impression->currentState(), kestrel::kAdStateAdAssigned);
    EXPECT_EQ(ids(parser->adBlockMap().at(1)), (std::vector<std::int64_t>{102, 103, 101}));
    EXPECT_EQ(KestrelAdParser::fastAdWithHook("home", std::nullopt)->adId(), 102);
    EXPECT_FALSE(KestrelAdParser::fastOfferWithHook("home", impression, nullptr));
}

TEST_F(LookupsTest, ImagesByCodeAndByIdTouchTheCache) {
    auto parser = loadCurrent();
    EXPECT_TRUE(KestrelAdParser::fastImageWithCode(1));
    EXPECT_FALSE(KestrelAdParser::fastImageWithCode(2));
    EXPECT_EQ(KestrelImageCache::instance()->lru().back(), 30);
    parser->getImage(11);
    EXPECT_EQ(KestrelImageCache::instance()->lru().back(), 11);
    // An id the cache does not hold is not put in its order.
    parser->getImage(9999);
    auto lru = KestrelImageCache::instance()->lru();
    EXPECT_EQ(std::count(lru.begin(), lru.end(), 9999), 0);
    EXPECT_FALSE(parser->getImage(std::nullopt));
}

TEST_F(LookupsTest, MakingTheCurrentParserMakesTheAssignmentTable) {
    EXPECT_FALSE(KestrelAdAssignment::instance());
    auto first = KestrelAdParser::instance();
    EXPECT_TRUE(KestrelAdAssignment::instance());
    EXPECT_EQ(first, KestrelAdParser::instance());
    EXPECT_NE(first, KestrelAdParser::recreateInstance());
}

TEST(AdAssignment, OneAdPerParentAndOneBannerPerHook) {
    KestrelAdAssignment table;
    auto ad = std::make_shared<kestrel::KestrelAd>();
    ad->setAdId(5);
    EXPECT_EQ(table.assignAd(ad, "P"), ad);
    EXPECT_FALSE(table.assignAd(ad, "P"));
    EXPECT_EQ(table.assignAd(ad, std::nullopt), ad);
    EXPECT_EQ(table.assignAd(ad, std::nullopt), ad);
    table.removeAdsOnParentName("P");
    EXPECT_EQ(table.assignAd(ad, "P"), ad);
    // An ad without an id cannot be kept: it is answered and not recorded.
    auto anonymous = std::make_shared<kestrel::KestrelAd>();
    EXPECT_EQ(table.assignAd(anonymous, "P"), anonymous);
    EXPECT_EQ(table.assignAd(anonymous, "P"), anonymous);
}

} // namespace
} // namespace kestrel_ads_test
