// The cached ad record: both key tables (bundle dictionary, instruction) and the odd cases of
// dates, sizes, names and arrays.
#include "platform/foundation/Locale.h"
#include "platform/ui/Image.h"
#include "tests/mirabel/ad_fixture.h"

namespace mirabel_test {
namespace {

using foundation::Array;
using foundation::Date;
using foundation::Dictionary;
using foundation::Value;
using mirabel::MMCachedAd;

class AdRecord : public AdTest {
protected:
    // The base set-up runs first, so the zone is applied to an already fresh device. Date text in
    // the keys carries no zone and is read in this one, so every expected Unix time below that
    // comes from text depends on Paris and its summer time.
    void SetUp() override {
        AdTest::SetUp();
        foundation::setSystemTimeZoneName("Europe/Paris");
    }
    // Undoes the steps of SetUp in reverse: the zone is put back before the base class tears down,
    // so that later tests do not read their dates as Paris time.
    void TearDown() override {
        foundation::setSystemTimeZoneName("");
        AdTest::TearDown();
    }
    // Turns an optional array of values into plain strings, so that a list can be compared with a
    // vector in one expectation.
    static std::vector<std::string> texts(const std::optional<Array>& array) { return mirabel::stringsOfArray(array); }
};

// Gives real PNG bytes of a one-colour picture. The width and height differ, so a test that reads
// one of them back cannot confuse the two.
foundation::Data pngOf(int width, int height) { return *ui::Image::filled(width, height, 10, 20, 30)->pngRepresentation(); }

// Feeds the bundle's key table once with nearly every key and checks the field each one lands in.
// Some values are given in a looser type on purpose, such as "7" for a version, "YES" for a flag
// and 1 for another flag, because the record has to convert them.
TEST_F(AdRecord, BundleDictionaryKeysBecomeFields) {
    Dictionary keys{
        {"adID", "ad-1"},
        {"adVersion", "7"}, // numeric text counts
        {"mainFile", "index.html"},
        {"expandedMainFile", "big.html"},
        {"expandedTitle", "More"},
        {"fetchDate", 1000000000},
        {"lastModDate", "2024-01-02 03:04:05"},
        {"adType", 4},
        {"adSlotType", 2},
        {"clipType", 3},
        {"expandedWidth", 600},
        {"expandedHeight", 400},
        {"imageData", Value(pngOf(3, 2))},
        {"imageName", "spark"},
        {"clickThroughURLString", "http://127.0.0.1/click"},
        {"htmlResources", Dictionary{{"a", "b"}}},
        {"otherResources", Dictionary{{"c", "d"}}},
        {"impressions", 9}, // not a bundle key: a new record has none
        {"maxImpressions", 10},
        {"maxRunImpressions", 2},
        {"startDate", 1500000000},
        {"endDate", "2030-06-01 12:00:00"},
        {"displayTimeSlices", Array{Value(Dictionary{{"startTime", 60}})}},
        {"blockList", Array{"Cars"}},
        {"slotTargetKey", "Home"},
        {"slotTargetNames", Array{"IPHONE_1"}},
        {"slotTargetKeywords", Array{"News*"}},
        {"avcClassName", "MMCustomController"},
        {"isTest", true},
        {"displaysCloseButton", "YES"},
        {"closeButtonLibID", "Corner2"},
        {"closeButtonOrientation", "Horizonal"},
        {"adWeight", 2.5},
        {"trackingPixels", Array{"http://127.0.0.1/p"}},
        {"notForAdRotation", 1},
        {"transparentView", true},
        {"minNetwork", "WiFiConnected"},
    };
    auto ad = MMCachedAd::initWithDictionary(keys);
    EXPECT_EQ(ad->adID, "ad-1");
    EXPECT_EQ(ad->adVersion, 7);
    EXPECT_EQ(ad->mainFile, "index.html");
    EXPECT_EQ(ad->expandedMainFile, "big.html");
    EXPECT_EQ(ad->expandedTitle, "More");
    // Numeric dates pass through single precision, so the numbers here are ones a float holds
    // exactly: 1000000000 is 64 x 15625000 and 1500000000 is 128 x 11718750. A less round number
    // would come back changed. Dates given as text keep their exact second, as lastModDate shows.
    EXPECT_EQ(ad->fetchDate->unix(), 1000000000.0);
    // Paris is an hour ahead of UTC in January.
    EXPECT_EQ(ad->lastModDate->unix(), 1704164645.0 - 3600);
    EXPECT_EQ(ad->adType, 4u);
    EXPECT_EQ(ad->adSlotType, 2);
    EXPECT_EQ(ad->clipType, 3);
    // The keys hold no frame, size, width or height, so both dimensions fall back to those of slot
    // type 2.
    EXPECT_EQ(ad->width, 300) << "the slot type's size";
    EXPECT_EQ(ad->height, 75);
    EXPECT_EQ(ad->expandedWidth, 600);
    EXPECT_EQ(ad->expandedHeight, 400);
    // The record decodes imageData into a picture while it is being made. The assertion stops the
    // test here if that failed, since the next line dereferences the image.
    ASSERT_TRUE(ad->image);
    EXPECT_EQ(ad->image->pixelWidth(), 3);
    EXPECT_EQ(ad->imageName, "spark");
    EXPECT_EQ(ad->clickThroughURLString, "http://127.0.0.1/click");
    EXPECT_EQ(ad->htmlResources, (Dictionary{{"a", "b"}}));
    EXPECT_EQ(ad->otherResources, (Dictionary{{"c", "d"}}));
    EXPECT_EQ(ad->impressions, 0);
    EXPECT_EQ(ad->maxImpressions, 10);
    EXPECT_EQ(ad->maxRunImpressions, 2);
    EXPECT_EQ(ad->startDate->unix(), 1500000000.0);
    // 12:00 in Paris on 1 June is 10:00 UTC, hence two hours off, where the January date above is
    // only one hour off.
    EXPECT_EQ(ad->endDate->unix(), 1906545600.0 - 7200) << "summer time in June";
    EXPECT_EQ(ad->displayTimeSlices->size(), 1u);
    // The bundle table lowercases the block list, the target names and the target keywords, but
    // leaves slotTargetKey as written. An instruction treats two of these lists differently, see
    // InstructionKeysDifferFromTheBundle.
    EXPECT_EQ(texts(ad->blockList), std::vector<std::string>{"cars"});
    EXPECT_EQ(ad->slotTargetKey, "Home");
    EXPECT_EQ(texts(ad->slotTargetNames), std::vector<std::string>{"iphone_1"});
    EXPECT_EQ(texts(ad->slotTargetKeywords), std::vector<std::string>{"news*"});
    // A class name given in the keys wins over the one that the extension of index.html would
    // pick.
    EXPECT_EQ(ad->avcClassName, "MMCustomController");
    EXPECT_TRUE(ad->isTest);
    EXPECT_TRUE(ad->displaysCloseButton);
    EXPECT_EQ(ad->closeButtonLibID, "Corner2");
    EXPECT_EQ(ad->closeButtonOrientation, 1);
    EXPECT_FLOAT_EQ(ad->adWeight, 2.5f);
    EXPECT_EQ(ad->trackingPixels->size(), 1u);
    EXPECT_TRUE(ad->notForAdRotation);
    // The key is transparentView while the field is transparentBackground, so a search for one
    // name does not find the other.
    EXPECT_TRUE(ad->transparentBackground);
    EXPECT_EQ(ad->minimumNetwork, mirabel::kWiFiConnected);
}

// A record made from an id alone has an open date window, impression limits at the largest 32-bit
// int and a weight of 1, so none of these fields needs a presence check when a bundle leaves its
// key out. Only lastModDate stays unset among the dates.
TEST_F(AdRecord, AbsentKeysGiveTheDefaults) {
    auto ad = MMCachedAd::initWithDictionary(Dictionary{{"adID", "plain"}});
    // The exact match holds only while Date::now() gives the same instant in both calls.
    EXPECT_EQ(ad->fetchDate, Date::now());
    EXPECT_FALSE(ad->lastModDate);
    EXPECT_EQ(ad->startDate, Date::distantPast());
    EXPECT_EQ(ad->endDate, Date::distantFuture());
    EXPECT_EQ(ad->maxImpressions, 2147483647);
    EXPECT_EQ(ad->maxRunImpressions, 2147483647);
    EXPECT_FLOAT_EQ(ad->adWeight, 1.0f);
    EXPECT_TRUE(ad->blockList && ad->blockList->empty()) << "an empty list, not none";
    EXPECT_TRUE(ad->slotTargetNames && ad->slotTargetNames->empty());
    EXPECT_EQ(ad->closeButtonOrientation, 0);
    EXPECT_EQ(ad->minimumNetwork, mirabel::kNotConnected);
    EXPECT_EQ(ad->avcClassName, "MMHTMLAdViewController") << "no main file";
    // With neither a size key nor a slot type there is nothing to take a size from, so it stays 0
    // x 0.
    EXPECT_EQ(ad->width, 0);
    EXPECT_EQ(ad->height, 0);
}

TEST_F(AdRecord, SizeFromFrameThenSizeThenWidthAndHeight) {
    struct Case {
        Dictionary keys;
        int width, height;
    } cases[] = {
        {Dictionary{{"viewFrame", "{{10, 20}, {300, 250}}"}}, 300, 250},
        {Dictionary{{"viewFrame", "{{10, 20}, {300, 250}}"}, {"width", 320}}, 320, 250},
        {Dictionary{{"viewSize", "{468, 60.9}"}}, 468, 60},
        {Dictionary{{"viewFrame", "{{0, 0}, {10, 10}}"}, {"viewSize", "{468, 60}"}}, 10, 10},
        {Dictionary{{"viewFrame", Dictionary{{"X", 1}, {"Y", 2}, {"Width", 50}, {"Height", 40}}}}, 50, 40},
        {Dictionary{{"adSlotType", 5}}, 320, 480},
        {Dictionary{{"adSlotType", 5}, {"height", 460.7}}, 320, 460},
    };
    for (auto& c : cases) {
        auto ad = MMCachedAd::initWithDictionary(c.keys);
        EXPECT_EQ(ad->width, c.width) << Value(c.keys).description();
        EXPECT_EQ(ad->height, c.height) << Value(c.keys).description();
    }
}

// The match is exact, including case, and whatever is not one of the two known spellings gives 2.
// That differs from an absent key, which gives 0. Correcting the spelling in the code would turn
// bundles that say "Horizonal" from 1 into 2.
TEST_F(AdRecord, CloseButtonOrientationIsSpelledTheOldWay) {
    EXPECT_EQ(MMCachedAd::closebuttonOrientationStringtoInt("Vertical"), 0);
    EXPECT_EQ(MMCachedAd::closebuttonOrientationStringtoInt("Horizonal"), 1);
    EXPECT_EQ(MMCachedAd::closebuttonOrientationStringtoInt("Horizontal"), 2);
    EXPECT_EQ(MMCachedAd::closebuttonOrientationStringtoInt("vertical"), 2);
    EXPECT_EQ(MMCachedAd::initWithDictionary(Dictionary{{"closeButtonOrientation", 1}})->closeButtonOrientation, 2)
        << "a number is no orientation name";
}

// Elements that are not text keep their index and value, so 7 is still second. Letters outside
// ASCII are lowercased too, and a value that is no array gives an empty array.
TEST_F(AdRecord, LowercaseArrayKeepsOtherElementsInPlace) {
    Array mixed = MMCachedAd::lowercaseArray(Value(Array{"MiXeD", 7, "ÄB"}));
    ASSERT_EQ(mixed.size(), 3u);
    EXPECT_EQ(mixed[0], Value("mixed"));
    EXPECT_EQ(mixed[1], Value(7));
    EXPECT_EQ(mixed[2], Value("äb"));
    EXPECT_TRUE(MMCachedAd::lowercaseArray(Value()).empty());
}

TEST_F(AdRecord, DatesGoThroughSinglePrecision) {
    // 1,700,000,001 s is no float: it becomes the nearest multiple of 128.
    EXPECT_EQ(MMCachedAd::dateFromObject(Value(1700000001), std::nullopt)->unix(), 1700000000.0);
    // Floats of this size are 128 apart. 1700000000 is a multiple of 128, and 1700000100 lies 100
    // above it, past the halfway mark of 64, so it goes up to 1700000128.
    EXPECT_EQ(MMCachedAd::dateFromObject(Value(1700000100.0), std::nullopt)->unix(), 1700000128.0);
    EXPECT_EQ(MMCachedAd::dateFromTimeIntervalString(std::string("1700000001"), std::nullopt)->unix(), 1700000000.0);
    // The fallback is used when there is no value or one of the wrong type. Text that is present
    // but does not fit the full date and time format gives no date at all, even though a fallback
    // was passed, as the loop below checks.
    EXPECT_EQ(MMCachedAd::dateFromTimeIntervalString(std::nullopt, Date{5}), Date{5});
    EXPECT_EQ(MMCachedAd::dateFromObject(Value(Array{}), Date{5}), Date{5}) << "neither number nor text";
    for (const char* text : {"2024-13-01 00:00:00", "2024-01-02", "2024-01-02 03:04:05 junk", ""})
        EXPECT_FALSE(MMCachedAd::dateFromObject(Value(text), Date{5})) << text;
}

// Both tables share the reading of dates but pass a different fallback. For a value of the wrong
// type, a new record takes the distant past and an instruction keeps the date already held.
// Malformed text clears the date in both.
TEST_F(AdRecord, UnreadableStartDatesInBothTables) {
    auto made = MMCachedAd::initWithDictionary(Dictionary{{"startDate", "2024-13-01 00:00:00"}});
    EXPECT_FALSE(made->startDate) << "a month 13 reads as nothing";
    made = MMCachedAd::initWithDictionary(Dictionary{{"startDate", Array{}}});
    EXPECT_EQ(made->startDate, Date::distantPast());

    MMCachedAd ad;
    ad.startDate = Date{100};
    ad.updateWithDictionary(Dictionary{{"startDate", Array{}}});
    EXPECT_EQ(ad.startDate, Date{100}) << "an instruction keeps the date it cannot read";
    ad.updateWithDictionary(Dictionary{{"startDate", "2024-13-01 00:00:00"}});
    EXPECT_FALSE(ad.startDate);
}

TEST_F(AdRecord, InstructionKeysDifferFromTheBundle) {
    auto ad = MMCachedAd::initWithDictionary(Dictionary{
        {"adID", "ad-1"}, {"mainFile", "pic.png"}, {"maxImpressions", 10}, {"adWeight", 3.0}, {"endDate", 2000000000}});
    EXPECT_EQ(ad->avcClassName, "MMImageAdViewController");
    // An instruction changes only what it names, by its own rules: displayTimes fills
    // displayTimeSlices, impressions is accepted, the block list and keywords keep their case
    // while target names are lowercased, and the orientation is taken as a number instead of a
    // name.
    ad->updateWithDictionary(Dictionary{
        {"impressions", 4},
        {"displayTimes", Array{Value(Dictionary{{"endTime", 3600}})}},
        {"displayTimeSlices", Array{}}, // not the instruction's key
        {"blockList", Array{"UPPER"}},
        {"slotTargetKeywords", Array{"Kept"}},
        {"slotTargetNames", Array{"Lowered"}},
        {"viewSize", "{320, 50}"},
        {"closeButtonLibID", 17},
        {"closeButtonOrientation", 1},
        {"mainFile", "movie.mov"},
    });
    EXPECT_EQ(ad->impressions, 4);
    ASSERT_TRUE(ad->displayTimeSlices);
    EXPECT_EQ((*ad->displayTimeSlices)[0]["endTime"], Value(3600));
    EXPECT_EQ(texts(ad->blockList), std::vector<std::string>{"UPPER"});
    EXPECT_EQ(texts(ad->slotTargetKeywords), std::vector<std::string>{"Kept"});
    EXPECT_EQ(texts(ad->slotTargetNames), std::vector<std::string>{"lowered"});
    EXPECT_EQ(ad->width, 320);
    EXPECT_EQ(ad->height, 50);
    // The number 17 becomes the text "17", since the field holds a name.
    EXPECT_EQ(ad->closeButtonLibID, "17");
    EXPECT_EQ(ad->closeButtonOrientation, 1);
    EXPECT_EQ(ad->avcClassName, "MMMovieAdViewController") << "always replaced, from the new main file";
    // Keys the instruction leaves out stay.
    EXPECT_EQ(ad->maxImpressions, 10);
    EXPECT_FLOAT_EQ(ad->adWeight, 3.0f);
    // The expected value takes the same route through float as the record does. 2000000000 is 128
    // x 15625000, so nothing is lost here.
    EXPECT_EQ(ad->endDate->unix(), static_cast<double>(static_cast<float>(2000000000)));

    // A class name in the instruction wins over the extension of the main file, which is still
    // movie.mov.
    ad->updateWithDictionary(Dictionary{{"avcClassName", "MMOther"}});
    EXPECT_EQ(ad->avcClassName, "MMOther");
}

// Ids and file names are joined into paths below the ad cache, so a name that could step out of
// its folder is dropped when the record is made. Without an id there is no folder either, and
// path() gives nothing.
TEST_F(AdRecord, ServerChosenNamesMustBeSingleComponents) {
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "/abs"}) {
        auto ad = MMCachedAd::initWithDictionary(
            Dictionary{{"adID", bad}, {"mainFile", bad}, {"expandedMainFile", bad}, {"closeButtonLibID", bad}});
        EXPECT_FALSE(ad->adID) << bad;
        EXPECT_FALSE(ad->mainFile) << bad;
        EXPECT_FALSE(ad->expandedMainFile) << bad;
        EXPECT_FALSE(ad->closeButtonLibID) << bad;
        EXPECT_FALSE(ad->path()) << bad;
    }
    // The explicit length is needed: built from the literal alone, the string would end at the
    // zero byte and hold just "a", which is a valid name.
    EXPECT_FALSE(mirabel::isSinglePathComponent(std::string("a\0b", 3)));
    auto ad = MMCachedAd::initWithDictionary(Dictionary{{"adID", "ad 1"}, {"mainFile", "index.html"}});
    EXPECT_EQ(ad->mainFilePath(), adCache() + "/ad 1/index.html");
    EXPECT_FALSE(ad->expandedMainFilePath()) << "no expanded file";
    // Setting the field directly skips the check made at creation, so this shows that
    // mainFilePath() checks the name again when it builds the path.
    ad->mainFile = "../../Preferences/quillan.plist"; // as an old row could hold it
    EXPECT_FALSE(ad->mainFilePath());
}

// The extension is compared with its case: "a.MOV" gets the HTML controller, the fallback for
// unknown or absent extensions, whereas "movie.mov" gets the movie controller in the instruction
// test above.
TEST_F(AdRecord, MainFileExtensionPicksTheController) {
    struct Case {
        const char* file;
        const char* controller;
    } cases[] = {
        {"a.gif", "MMImageAdViewController"},  {"a.jpeg", "MMImageAdViewController"},
        {"a.htm", "MMHTMLAdViewController"},   {"a.m4v", "MMMovieAdViewController"},
        {"a.MOV", "MMHTMLAdViewController"},   {"noextension", "MMHTMLAdViewController"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MMCachedAd::initWithDictionary(Dictionary{{"mainFile", c.file}})->avcClassName, c.controller) << c.file;
}

TEST_F(AdRecord, DescriptionNamesTestOrLive) {
    auto ad = MMCachedAd::initWithDictionary(Dictionary{{"adID", "ad-1"}, {"isTest", true}});
    // rfind with position 0 can match only at the very start, so this tests a prefix and leaves
    // the rest of the description free to change.
    EXPECT_EQ(ad->description().rfind("Ad (Test) - adID: ad-1, ", 0), 0u) << ad->description();
    EXPECT_TRUE(ad->dictionaryRepresentation().empty());
}

} // namespace
} // namespace mirabel_test
