// The ad database: every column back as written, the total cap in every query, the run tables,
// expiry and orphans, older files upgraded, strict statement results, and the tracking server's
// ad instructions reaching it.
#include "platform/ui/Image.h"
#include "tests/mirabel/ad_fixture.h"

#include <sqlite3.h>

namespace mirabel_test {
namespace {

using foundation::Array;
using foundation::Date;
using foundation::Dictionary;
using foundation::Value;
using mirabel::MMCachedAd;

// The tests share this fixture, whose helpers come from AdTest. Most store ads through storeAd()
// or insertCachedAd() and read them back through adDB(), so what they check is the stored row and
// not the object in memory.
class AdDatabase : public AdTest {
protected:
    // Reduces a query result to its IDs in the order the query gave them, so a test can compare
    // against a plain list. A missing result and an empty one both come out as an empty vector, so
    // a comparison cannot tell them apart. An ad without an ID shows up as "?".
    static std::vector<std::string> ids(const std::optional<mirabel::MMCachedAdList>& ads) {
        std::vector<std::string> out;
        if (ads)
            for (const auto& ad : *ads) out.push_back(ad->adID.value_or("?"));
        return out;
    }
};

// One ad gets a distinct value in nearly every field, so that two columns swapped between the
// writing and the reading side would show. A new persistent field should be set here and checked
// below.
TEST_F(AdDatabase, EveryColumnComesBackAsWritten) {
    MMCachedAd ad;
    // The ID holds both kinds of quote, and the same text is used for the lookup below. Spliced
    // into an SQL string unescaped, the single quote would end the literal early.
    ad.adID = "o'brien \"quoted\"";
    ad.adVersion = 3;
    ad.mainFile = "index.html";
    ad.expandedMainFile = "big.html";
    ad.expandedTitle = "It's big";
    ad.fetchDate = Date::fromUnix(1700000000.1234567);
    ad.lastModDate = Date::fromUnix(1700000100);
    ad.lastDisplayDate = Date::fromUnix(1700000200);
    ad.adType = 7;
    ad.adSlotType = 5;
    ad.clipType = 2;
    ad.width = 320;
    ad.height = 480;
    ad.expandedWidth = 640;
    ad.expandedHeight = 960;
    ad.image = ui::Image::filled(4, 3, 200, 100, 50);
    ad.imageName = "built-in";
    ad.clickThroughURLString = "http://127.0.0.1/c?a='1'";
    ad.htmlResources = Dictionary{{"key", "value with ; and \"quotes\""}};
    ad.otherResources = Dictionary{{"n", "1"}};
    // The impressions must stay below maxImpressions: adWithID leaves out an ad that has reached
    // its total cap, and the lookup below would then find nothing.
    ad.impressions = 4;
    ad.maxImpressions = 9;
    ad.maxRunImpressions = 3;
    ad.startDate = Date::fromUnix(1600000000);
    ad.endDate = Date::fromUnix(1900000000);
    ad.displayTimeSlices = Array{Value(Dictionary{{"startTime", "60"}, {"endTime", "120"}})};
    ad.blockList = Array{"a", "b"};
    ad.slotTargetKey = "home";
    ad.slotTargetNames = Array{"iphone_1", "iphone_2"};
    ad.slotTargetKeywords = Array{"news", "sport's"};
    ad.avcClassName = "MMHTMLAdViewController";
    ad.isTest = true;
    ad.minimumNetwork = mirabel::kCDNConnected;
    ad.displaysCloseButton = true;
    ad.closeButtonLibID = "Corner";
    ad.closeButtonOrientation = 1;
    ad.adWeight = 0.1f;
    ad.trackingPixels = Array{"http://127.0.0.1/p1"};
    ad.notForAdRotation = true;
    ad.transparentBackground = true;
    ASSERT_TRUE(adDB()->insertCachedAd(ad));

    auto back = adDB()->adWithID("o'brien \"quoted\"");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->adID, ad.adID);
    EXPECT_EQ(back->adVersion, 3);
    EXPECT_EQ(back->mainFile, "index.html");
    EXPECT_EQ(back->expandedMainFile, "big.html");
    EXPECT_EQ(back->expandedTitle, "It's big");
    // A double near 1.7 billion has steps of about 0.00000024, so the seventh decimal cannot be
    // held exactly. The tolerance of a millionth allows for that but still fails if the fraction
    // is cut to whole seconds or milliseconds.
    EXPECT_NEAR(back->fetchDate->unix(), 1700000000.1234567, 1e-6) << "seven decimals";
    EXPECT_EQ(back->lastModDate, ad.lastModDate);
    EXPECT_EQ(back->lastDisplayDate, ad.lastDisplayDate);
    EXPECT_EQ(back->adType, 7u);
    EXPECT_EQ(back->adSlotType, 5);
    EXPECT_EQ(back->clipType, 2);
    EXPECT_EQ(back->width, 320);
    EXPECT_EQ(back->height, 480);
    EXPECT_EQ(back->expandedWidth, 640);
    EXPECT_EQ(back->expandedHeight, 960);
    ASSERT_TRUE(back->image);
    // Comparing the pixels and not just the size means that whatever form the image is stored in
    // has to be lossless.
    EXPECT_EQ(back->image->pixels(), ad.image->pixels());
    EXPECT_EQ(back->imageName, "built-in");
    EXPECT_EQ(back->clickThroughURLString, ad.clickThroughURLString);
    EXPECT_EQ(back->htmlResources, ad.htmlResources);
    EXPECT_EQ(back->otherResources, ad.otherResources);
    EXPECT_EQ(back->impressions, 4);
    EXPECT_EQ(back->maxImpressions, 9);
    EXPECT_EQ(back->maxRunImpressions, 3);
    EXPECT_EQ(back->startDate, ad.startDate);
    EXPECT_EQ(back->endDate, ad.endDate);
    EXPECT_EQ(back->displayTimeSlices, ad.displayTimeSlices);
    EXPECT_EQ(back->blockList, ad.blockList);
    EXPECT_EQ(back->slotTargetKey, "home");
    EXPECT_EQ(back->slotTargetNames, ad.slotTargetNames);
    EXPECT_EQ(back->slotTargetKeywords, ad.slotTargetKeywords);
    EXPECT_EQ(back->avcClassName, "MMHTMLAdViewController");
    EXPECT_TRUE(back->isTest);
    EXPECT_EQ(back->minimumNetwork, mirabel::kCDNConnected);
    EXPECT_TRUE(back->displaysCloseButton);
    EXPECT_EQ(back->closeButtonLibID, "Corner");
    EXPECT_EQ(back->closeButtonOrientation, 1);
    // Exact equality is right here although 0.1 has no exact binary form: a float widened to a
    // double and narrowed again gives the same float.
    EXPECT_EQ(back->adWeight, 0.1f);
    EXPECT_EQ(back->trackingPixels, ad.trackingPixels);
    EXPECT_TRUE(back->notForAdRotation);
    EXPECT_TRUE(back->transparentBackground);

    // What the file holds is what it has always held: texts as texts, a missing one as empty.
    sqlite3_stmt* raw = nullptr;
    // Reads the row with plain SQLite, past the class's own reader. A writer and a reader that
    // changed their format together would still agree with each other, but could no longer read
    // files written earlier.
    ASSERT_EQ(sqlite3_prepare_v2(adDB()->database().handle(),
                                 "SELECT adID, minimumNetwork, typeof(fetchTimestamp), imageName FROM cachedAds", -1, &raw,
                                 nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(raw), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)), "o'brien \"quoted\"");
    // The network is stored by its name and not by its enum number, so renumbering the enum leaves
    // old rows readable, while renaming a value does not.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(raw, 1)), "CDNConnected");
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(raw, 2)), "real");
    // The texts from sqlite3_column_text belong to the statement and are gone once it is
    // finalized, so this has to follow the comparisons.
    sqlite3_finalize(raw);
}

// Covers both ad rows and web view rows. Since an empty list reads back as no list, callers cannot
// use the difference between the two to carry a meaning across a save.
TEST_F(AdDatabase, EmptyAndMissingValuesReadBackAsNothing) {
    MMCachedAd ad;
    ad.adID = "bare";
    ad.slotTargetNames = Array{};
    // Both dates are cleared explicitly, so the result does not depend on what a new ad starts
    // with.
    ad.lastModDate.reset();
    ad.startDate.reset();
    ASSERT_TRUE(adDB()->insertCachedAd(ad));
    auto back = adDB()->adWithID("bare");
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->slotTargetNames) << "an empty list reads back as none";
    EXPECT_FALSE(back->blockList);
    EXPECT_FALSE(back->mainFile);
    EXPECT_FALSE(back->lastModDate);
    EXPECT_FALSE(back->startDate) << "0 is no date";
    EXPECT_FALSE(back->image);
    EXPECT_FALSE(back->htmlResources);

    // The answer tells whether a row was already there, not whether the write worked: this call
    // returns false, yet the row exists afterwards with one request.
    ASSERT_FALSE(adDB()->incrementWebViewLocatingForAdSlotID("slot", "", 2, {300, 75}, {}, {}, "web-1"))
        << "a new row answers no";
    auto slot = adDB()->slotWithWebView("web-1");
    ASSERT_TRUE(slot);
    EXPECT_FALSE(slot->blockList);
    EXPECT_EQ(slot->adSlotID, "slot");
    EXPECT_EQ(slot->adSlotWidth, 300);
    EXPECT_EQ(slot->requests, 1);
    // The row is found by the web view's ID and not by the slot's. Calling again for web-1 with
    // another slot therefore raises requests from 1 to 2 and overwrites the slot and ad in the
    // same row.
    EXPECT_TRUE(adDB()->incrementWebViewLocatingForAdSlotID("slot2", "ad", 2, {320, 50}, {"x"}, {"k"}, "web-1"));
    slot = adDB()->slotWithWebView("web-1");
    EXPECT_EQ(slot->requests, 2);
    EXPECT_EQ(slot->adSlotID, "slot2");
    EXPECT_EQ(slot->adID, "ad");
    EXPECT_EQ(mirabel::stringsOfArray(slot->blockList), std::vector<std::string>{"x"});
    EXPECT_FALSE(adDB()->slotWithWebView("web-2"));
}

// Separates the lookups that choose an ad to show, which leave out a spent one, from those that
// ask what is stored, which still count it.
TEST_F(AdDatabase, TheTotalCapHidesAnAdFromQueriesOnly) {
    auto ad = storeAd("capped", Dictionary{{"maxImpressions", 2}});
    storeAd("open");
    // With a cap of 2, the second impression is the one that hides the ad, so a query may return
    // it only while impressions is less than maxImpressions.
    ad->impressions = 2;
    ASSERT_TRUE(adDB()->saveImpressionDataForAd(*ad));
    EXPECT_FALSE(adDB()->adWithID("capped"));
    EXPECT_EQ(ids(adDB()->retrieveAdsForSlotType(2, true)), std::vector<std::string>{"open"});
    EXPECT_EQ(ids(adDB()->retrieveAdsForSlotSize({300, 75})), std::vector<std::string>{"open"});
    // The existence check ignores the cap. A caller can so tell a spent ad from one that was never
    // stored.
    EXPECT_TRUE(adDB()->haveAdWithID("capped"));
    EXPECT_EQ(ids(adDB()->retrieveAllAds()).size(), 2u) << "all ads means all rows";

    // A new bundle for it updates the row and keeps its impressions.
    auto again = MMCachedAd::initWithDictionary(Dictionary{{"adID", "capped"}, {"maxImpressions", 5}, {"adSlotType", 2}});
    // The new dictionary carries no impressions, and the count of 2 in the row survives the
    // update. With the cap raised to 5 the ad is under it again, so adWithID finds it once more.
    ASSERT_TRUE(adDB()->updateOrInsertCachedAd(*again));
    auto back = adDB()->adWithID("capped");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->impressions, 2);
    EXPECT_EQ(back->maxImpressions, 5);
}

TEST_F(AdDatabase, LastModifiedMatchesWithinThirtySeconds) {
    MMCachedAd ad;
    ad.adID = "ad";
    ad.lastModDate = Date::fromUnix(1700000000);
    ASSERT_TRUE(adDB()->insertCachedAd(ad));
    // The window is open at both ends: 29 seconds either way still matches, exactly 30 does not.
    struct Case {
        double offset;
        bool held;
    } cases[] = {{0, true}, {29, true}, {-29, true}, {30, false}, {-30, false}};
    for (auto c : cases)
        EXPECT_EQ(adDB()->haveAdWithIDAndLastModDate("ad", Date::fromUnix(1700000000 + c.offset)), c.held) << c.offset;
    // Without a date only the ID is compared, so a stored ad matches whatever its date, and an
    // unknown ID still fails.
    EXPECT_TRUE(adDB()->haveAdWithIDAndLastModDate("ad", std::nullopt));
    EXPECT_FALSE(adDB()->haveAdWithIDAndLastModDate("other", std::nullopt));
    EXPECT_TRUE(adDB()->haveAdWithIDAndVersion("ad", 0));
    EXPECT_FALSE(adDB()->haveAdWithIDAndVersion("ad", 1));
}

TEST_F(AdDatabase, RunTablesCountAndHouseKeepingResetsThem) {
    storeAd("ad-1");
    // As with the web view rows, false here means that the row was new. The impression is counted
    // all the same, which is why two calls add up to 2.
    EXPECT_FALSE(adDB()->incrementRunImpressionsForAdWithID("ad-1")) << "the first makes the row";
    EXPECT_TRUE(adDB()->incrementRunImpressionsForAdWithID("ad-1"));
    EXPECT_EQ(adDB()->runImpressionsForAdID("ad-1"), 2);
    EXPECT_EQ(adDB()->runImpressionsForAdID("none"), 0);
    auto rows = adDB()->runImpressionData();
    // There is one row, so asking for the unknown ID above answered 0 without creating a row for
    // it.
    ASSERT_TRUE(rows && rows->size() == 1);
    EXPECT_EQ((*rows)[0]["impressions"], Value(2));

    // Unlike the impression counter, this one answers true even on a slot's first request, so its
    // result cannot be used to detect a new row.
    EXPECT_TRUE(adDB()->incrementRunForecastingForAdSlotID("iphone_1", "ad-1", 2, {300, 75}, {"b"}, {"k"}));
    EXPECT_TRUE(adDB()->incrementRunForecastingForAdSlotID("iphone_1", "ad-2", 3, {320, 50}, {}, {}));
    // Requests are counted per slot, whatever the ad, type or size: two calls with different ads
    // give iphone_1 a count of 2. The ad named last becomes the slot's current one.
    EXPECT_EQ(adDB()->runForecastingData(), (Dictionary{{"iphone_1", 2}}));
    EXPECT_EQ(adDB()->retrieveCurrentAdForSlotName("iphone_1"), "ad-2");
    EXPECT_FALSE(adDB()->retrieveCurrentAdForSlotName("iphone_9"));

    // Stands for a bundle whose unpacking was cut off, leaving its staging folder behind with no
    // one to finish it.
    writeFile(home_ + "/Library/Mirabel/.MMStaging-x1Y2z3/ad-9/index.html", "cut short");
    auto server = mirabel::MirabelAdServer::sharedServer();
    ASSERT_TRUE(server);
    server->houseKeeping();
    EXPECT_FALSE(std::filesystem::exists(home_ + "/Library/Mirabel/.MMStaging-x1Y2z3")) << "an interrupted expansion";
    EXPECT_EQ(adDB()->runImpressionsForAdID("ad-1"), 0);
    // After the reset the queries still return a value, only an empty one. The dereference relies
    // on that.
    EXPECT_TRUE(adDB()->runForecastingData()->empty());
    EXPECT_TRUE(adDB()->runImpressionData()->empty());
}

TEST_F(AdDatabase, ExpiryRemovesFoldersAndKeepsRows) {
    // The dictionary takes its end date in Unix seconds, while kStart counts from Foundation's
    // reference date, hence the added offset. The four ads end before, at and after the test's
    // current time, and not at all.
    storeAd("gone", Dictionary{{"endDate", kStart - 100 + foundation::kReferenceDateOffset}});
    storeAd("now", Dictionary{{"endDate", kStart + foundation::kReferenceDateOffset}});
    storeAd("later", Dictionary{{"endDate", kStart + 100000 + foundation::kReferenceDateOffset}});
    storeAd("forever");
    std::vector<std::string> expired = adDB()->retrieveExpiredAds().value_or(std::vector<std::string>{});
    // Sorted because the test does not depend on the order in which the query returns its rows.
    std::sort(expired.begin(), expired.end());
    EXPECT_EQ(expired, (std::vector<std::string>{"gone", "now"})) << "an end of now is expired here";
    // Only the folders go. The row of an expired ad stays, so haveAdWithID still knows it
    // afterwards.
    adDB()->deleteExpiredAds();
    EXPECT_FALSE(std::filesystem::exists(adCache() + "/gone"));
    EXPECT_FALSE(std::filesystem::exists(adCache() + "/now"));
    EXPECT_TRUE(std::filesystem::exists(adCache() + "/later"));
    EXPECT_TRUE(std::filesystem::exists(adCache() + "/forever"));
    EXPECT_TRUE(adDB()->haveAdWithID("gone"));
}

TEST_F(AdDatabase, OrphansGoAndDeletionStaysInTheCache) {
    storeAd("kept");
    writeFile(adCache() + "/stray/file.txt", "x");
    writeFile(adCache() + "/stray.zip", "x");
    // This file lies one level above the cache and shows whether a cleanup or deletion reaches too
    // far.
    writeFile(home_ + "/Library/Mirabel/outside.txt", "x");
    adDB()->cleanUpCacheFolder();
    // Both strays go because no row names them. The database file lies in the same folder and has
    // no row either, so the cleanup has to spare it by itself.
    EXPECT_EQ(filesBelow(adCache()), (std::vector<std::string>{"MMAdCache.sql", "kept"}));

    // An ad's ID is also its folder name, so an ID can act as a path. An empty one or "." would
    // name the cache itself, and ".." its parent; "kept/../.." starts in a real ad folder and
    // climbs out from there. All are refused before anything is removed.
    for (const char* id : {"..", "../MMAdCache", "kept/../..", "", "."})
        EXPECT_FALSE(adDB()->deleteCachedAdWithID(id)) << id;
    EXPECT_TRUE(std::filesystem::exists(home_ + "/Library/Mirabel/outside.txt"));
    EXPECT_TRUE(std::filesystem::exists(adCache() + "/kept"));
    EXPECT_TRUE(adDB()->deleteCachedAdWithID("kept"));
    EXPECT_FALSE(std::filesystem::exists(adCache() + "/kept"));
}

// The old file has to be in place before the first adDB() call, since opening the database is what
// adds the columns.
TEST_F(AdDatabase, AnOlderFileGainsItsColumns) {
    std::filesystem::create_directories(adCache());
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((adCache() + "/MMAdCache.sql").c_str(), &raw), SQLITE_OK);
    // This cachedAds lacks the fourteen columns listed below, and runForecasting lacks the slot
    // width. The row has 1 impression of 10, so the cap does not hide it from adWithID later.
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE cachedAds ( adID CHAR(50) NOT NULL PRIMARY KEY, fetchTimestamp REAL NOT NULL, "
                           "lastModTimestamp REAL, lastDisplayTimestamp REAL, adType INTEGER NOT NULL, adSlotType "
                           "INTEGER NOT NULL, adClipType INTEGER NOT NULL, width INT NOT NULL, height INT NOT NULL, "
                           "image BLOB, imageName TEXT, clickThroughURLString TEXT, htmlResources TEXT, otherResources "
                           "TEXT, impressions INT NOT NULL, maxImpressions INT NOT NULL, maxRunImpressions INT NOT NULL, "
                           "startTimestamp REAL, endTimestamp REAL, displayTimeSlices TEXT, blockList TEXT, "
                           "slotTargetKey TEXT, slotTargetKeywords TEXT, avcClassName TEXT, mainFile TEXT, isTest INT "
                           "NOT NULL);"
                           "INSERT INTO cachedAds (adID, fetchTimestamp, adType, adSlotType, adClipType, width, height, "
                           "impressions, maxImpressions, maxRunImpressions, endTimestamp, isTest) VALUES ('old', "
                           "1600000000, 0, 2, 0, 300, 75, 1, 10, 5, 1900000000, 0);"
                           "CREATE TABLE runForecasting ( adSlotID CHAR(50) NOT NULL PRIMARY KEY, requests INT NOT NULL, "
                           "currentadID TEXT, adSlotType INTEGER NOT NULL, blockList TEXT, slotTargetKeywords TEXT);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);

    ASSERT_TRUE(adDB());
    for (const char* column : {"adVersion", "minimumNetwork", "expandedMainFile", "expandedWidth", "expandedHeight",
                               "displaysCloseButton", "expandedTitle", "slotTargetNames", "closeButtonLibID",
                               "closeButtonOrientation", "adWeight", "trackingPixels", "notForAdRotation",
                               "transparentBackground"})
        EXPECT_TRUE(adDB()->columnNamedExistsInTable(column, "cachedAds")) << column;
    EXPECT_TRUE(adDB()->columnNamedExistsInTable("adSlotWidth", "runForecasting"));
    auto old = adDB()->adWithID("old");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->adWeight, 0.0f) << "an old row has no weight, not the default 1";
    EXPECT_EQ(old->impressions, 1);
    EXPECT_FALSE(old->displaysCloseButton);
    // Writing a slot with its size shows that the upgraded table takes a full row, not just that
    // the column is listed.
    EXPECT_TRUE(adDB()->incrementRunForecastingForAdSlotID("s", "old", 2, {300, 75}, {}, {}));
}

// A write counts as done only when its statement ran to completion. The test makes statements fail
// in two ways: by a duplicate key, and by a connection that refuses writes.
TEST_F(AdDatabase, OnlyDoneCountsAsDone) {
    MMCachedAd ad;
    ad.adID = "twice";
    ASSERT_TRUE(adDB()->insertCachedAd(ad));
    ::setenv("MirabelLogLevel", "VERBOSE", 1);
    foundation::LogCapture log;
    EXPECT_FALSE(adDB()->insertCachedAd(ad)) << "a constraint failure is no success";
    EXPECT_TRUE(log.contains("insert ad failed: 'UNIQUE constraint failed: cachedAds.adID'")) << log.text();

    // A file that may not be written: every write answers no.
    ASSERT_EQ(sqlite3_exec(adDB()->database().handle(), "PRAGMA query_only = 1;", nullptr, nullptr, nullptr), SQLITE_OK);
    ad.adID = "new";
    EXPECT_FALSE(adDB()->insertCachedAd(ad));
    ad.adID = "twice";
    // The changed width is the marker: reading 0 at the end proves that the refused update left
    // the row as it was.
    ad.width = 5;
    EXPECT_FALSE(adDB()->updateCachedAd(ad));
    EXPECT_FALSE(adDB()->saveImpressionDataForAd(ad));
    EXPECT_FALSE(adDB()->saveSelectionDateForAd(ad));
    EXPECT_FALSE(adDB()->clearRunImpressions());
    EXPECT_FALSE(adDB()->incrementRunForecastingForAdSlotID("s", "a", 2, {1, 1}, {}, {}));
    EXPECT_FALSE(adDB()->deleteAllAds());
    // The setting lasts as long as the connection, so it is switched off again for whatever uses
    // the database next.
    ASSERT_EQ(sqlite3_exec(adDB()->database().handle(), "PRAGMA query_only = 0;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(adDB()->adWithID("twice")->width, 0);
}

// Both ways of storing refuse such an ad: one has no ID at all, the other an ID that would lead
// out of the cache folder once used as a folder name.
TEST_F(AdDatabase, AnAdWithoutAUsableIDIsNeverStored) {
    MMCachedAd ad;
    EXPECT_FALSE(adDB()->insertCachedAd(ad));
    ad.adID = "../escape";
    EXPECT_FALSE(adDB()->updateOrInsertCachedAd(ad));
    EXPECT_TRUE(adDB()->retrieveAllAds()->empty());
}

TEST_F(AdDatabase, CloseButtonsGetTheDefaultName) {
    auto unnamed = storeAd("unnamed", Dictionary{{"displaysCloseButton", true}});
    EXPECT_EQ(unnamed->closeButtonLibID, "PageCurlCornerCloseAd1") << "insert names it";
    // This ad is stored without asking for a close button, so the flag reads back false until
    // fixCloseButtonValues turns it on.
    MMCachedAd raw;
    raw.adID = "raw";
    ASSERT_TRUE(adDB()->insertCachedAd(raw));
    ASSERT_TRUE(adDB()->adWithID("raw"));
    EXPECT_FALSE(adDB()->adWithID("raw")->displaysCloseButton);
    adDB()->fixCloseButtonValues();
    EXPECT_TRUE(adDB()->adWithID("raw")->displaysCloseButton);
    EXPECT_EQ(adDB()->adWithID("raw")->closeButtonLibID, "PageCurlCornerCloseAd1") << "the update names it";
}

TEST_F(AdDatabase, InstructionsChangeKnownAdsOnly) {
    storeAd("ad-1", Dictionary{{"maxImpressions", 10}});
    // Each text is handled by itself: the old-style list changes ad-1, while the XML for an
    // unknown ad, the broken text and the array are passed over without adding a row or undoing
    // the first change.
    adDB()->updateAdInfo({
        "{adID = \"ad-1\"; maxImpressions = 20; slotTargetKey = Promo; blockList = (X, Y);}",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>adID</key><string>unknown</string>"
        "<key>maxImpressions</key><integer>1</integer></dict></plist>",
        "not a property list {",
        "(\"an array\")",
    });
    auto ad = adDB()->adWithID("ad-1");
    ASSERT_TRUE(ad);
    // An old-style property list has no number type, so the 20 arrives as text and has to be
    // converted on its way into the integer field.
    EXPECT_EQ(ad->maxImpressions, 20);
    EXPECT_EQ(ad->slotTargetKey, "Promo");
    EXPECT_EQ(mirabel::stringsOfArray(ad->blockList), (std::vector<std::string>{"X", "Y"}));
    EXPECT_FALSE(adDB()->haveAdWithID("unknown"));
    EXPECT_EQ(adDB()->retrieveAllAds()->size(), 1u);
}

// Follows an instruction along its whole path: encoded reply, broadcaster, ad server, database
// row.
TEST_F(AdDatabase, TheTrackingServersInstructionsReachTheAdCache) {
    startAsTheApplicationDoes();
    storeAd("ad-1", Dictionary{{"maxImpressions", 10}});
    ASSERT_TRUE(mirabel::MirabelAdServer::sharedServer()) << "the ad side takes the instructions once it is up";
    mirabel::ECActionResponse reply;
    reply.__set_broadcastURL("http://127.0.0.1:9/event");
    reply.__set_adInstructions({"{adID = \"ad-1\"; maxImpressions = 3;}"});
    // The encoded reply is handed straight to the broadcaster, as if it had just arrived, so no
    // server has to answer. The new cap is read right after the call, so the instructions must be
    // applied before it returns.
    mirabel::MMBroadcaster::sharedInstance()->processReceivedData(mirabel::encodeRecord(reply));
    EXPECT_EQ(adDB()->adWithID("ad-1")->maxImpressions, 3);
}

} // namespace
} // namespace mirabel_test
