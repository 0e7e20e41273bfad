/*
 * Keeps the ad cache's SQLite database: one row per cached ad, plus tables counting impressions
 * and slot requests and noting which web view hosts which slot. A record is turned into a list of
 * forty values for writing and rebuilt from the same forty columns for reading, so the SQL texts,
 * the value list and the row reader depend on one shared order. Both constructors end by creating
 * missing tables and then adding missing columns, and the remaining methods count on that having
 * run. Reads that yield an optional use "nothing" for a failed query and an empty result for no
 * match, except where a single record is looked up. Deleting an ad's folder and deleting its row
 * are separate steps. The helpers that read text treat several spellings of "no value" alike,
 * which lets the writers store missing values in different forms.
 */
#include "src/mirabel/ads/MMCachedAdDatabase.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Image.h"
#include "src/mirabel/ads/MMAdStatements.h"
#include "src/mirabel/ads/MirabelAdServer.h"
#include "src/mirabel/ads/MirabelAdView.h"
#include "src/mirabel/ads/MirabelZip.h"
#include "src/mirabel/tracking/MMReachability.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace quillan::mirabel {

using foundation::Array;
using foundation::Date;
using foundation::Dictionary;
using foundation::Error;
using foundation::Value;

using adsql::columnText;

namespace {

// Both constructors hand this description to MMBundleCache. The folder is given as a function, not
// as a path, so it is asked for when it is needed and not while static objects are being set up.
const MMBundleCache::Kind kAdCacheKind{"ad",
                                       "ads",
                                       "ad cache",
                                       kMMAdCacheDatabaseFile,
                                       &MirabelAdServer::cachedAdsFolderPath,
                                       MMCachedAdDatabase::kMaximumCacheBytes,
                                       kMMAdsRefusedForRoom};

// The pointer is allocated once and never deleted, so it is not destroyed with the other static
// objects at exit and can still be reached from their destructors.
std::shared_ptr<MMCachedAdDatabase>& sharedSlot() {
    static auto* shared = new std::shared_ptr<MMCachedAdDatabase>();
    return *shared;
}

// This shapes new databases only: IF NOT EXISTS leaves an existing table as it is. A column added
// here therefore also needs a line in upgradeTables, and a place in the select, the insert, the
// update, adValues and adFromQueryStatement.
constexpr const char* kCreateCachedAds =
    "CREATE TABLE IF NOT EXISTS cachedAds ( adID CHAR(50) NOT NULL PRIMARY KEY, fetchTimestamp REAL NOT NULL, "
    "lastModTimestamp REAL, lastDisplayTimestamp REAL, adType INTEGER NOT NULL, adSlotType INTEGER NOT NULL, "
    "adClipType INTEGER NOT NULL, width INT NOT NULL, height INT NOT NULL, expandedWidth INT, expandedHeight INT, "
    "image BLOB, imageName TEXT, clickThroughURLString TEXT, htmlResources TEXT, otherResources TEXT, impressions INT "
    "NOT NULL, maxImpressions INT NOT NULL, maxRunImpressions INT NOT NULL, startTimestamp REAL, endTimestamp REAL, "
    "displayTimeSlices TEXT, blockList TEXT, slotTargetKey TEXT, slotTargetNames TEXT, slotTargetKeywords TEXT, "
    "avcClassName TEXT, mainFile TEXT, expandedMainFile TEXT, expandedTitle TEXT, isTest INT NOT NULL, adVersion INT, "
    "minimumNetwork TEXT, displaysCloseButton INT, closeButtonLibID TEXT, closeButtonOrientation INT, adWeight FLOAT, "
    "trackingPixels TEXT, notForAdRotation INT, transparentBackground INT);";
// Run from first to last by createAdsTable. The indexes on cachedAds have to follow the statement
// that creates it, since SQLite cannot index a table that does not exist yet.
constexpr const char* kCreateTableStatements[] = {
    kCreateCachedAds,
    "CREATE INDEX IF NOT EXISTS adIDIndx ON cachedAds(adID);",
    "CREATE INDEX IF NOT EXISTS adSlotTypeIndx ON cachedAds(adSlotType);",
    "CREATE INDEX IF NOT EXISTS lastDisplayIndx ON cachedAds(lastDisplayTimestamp);",
    "CREATE TABLE IF NOT EXISTS runImpressions ( adID CHAR(50) NOT NULL PRIMARY KEY, impressions INT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS runForecasting ( adSlotID CHAR(50) NOT NULL PRIMARY KEY, requests INT NOT NULL, "
    "currentadID TEXT, adSlotType INTEGER NOT NULL, blockList TEXT, slotTargetKeywords TEXT, adSlotWidth INTEGER NOT "
    "NULL, adSlotHeight INTEGER NOT NULL);",
    "CREATE TABLE IF NOT EXISTS webViewLocating ( currentWebView CHAR(50) NOT NULL PRIMARY KEY, requests INT NOT NULL, "
    "currentadID TEXT, adSlotType INTEGER NOT NULL, blockList TEXT, slotTargetKeywords TEXT, adSlotID CHAR(50), "
    "adSlotWidth INTEGER NOT NULL, adSlotHeight INTEGER NOT NULL);",
};

// The 40 columns in the order every statement below writes and reads them.
constexpr const char* kSelectAds =
    "SELECT adID, fetchTimestamp, lastModTimestamp, lastDisplayTimestamp, adType, adSlotType, adClipType, width, "
    "height, expandedWidth, expandedHeight, image, imageName, clickThroughURLString, htmlResources, otherResources, "
    "impressions, maxImpressions, maxRunImpressions, startTimestamp, endTimestamp, displayTimeSlices, blockList, "
    "slotTargetKey, slotTargetNames, slotTargetKeywords, avcClassName, mainFile, expandedMainFile, expandedTitle, "
    "isTest, adVersion, minimumNetwork, displaysCloseButton, closeButtonLibID,closeButtonOrientation,adWeight,"
    "trackingPixels,notForAdRotation,transparentBackground FROM cachedAds ";
// Parameter numbers start at 1, while the entries of adValues and the columns in
// adFromQueryStatement start at 0. The image name, for example, is ?13 here, entry 12 of adValues
// and column 12 when read. A new column is best added at the end, so that none of these numbers
// move.
constexpr const char* kInsertAd =
    "INSERT INTO cachedAds (adID, fetchTimestamp, lastModTimestamp, lastDisplayTimestamp, adType, adSlotType, "
    "adClipType, width, height, expandedWidth, expandedHeight, image, imageName, clickThroughURLString, htmlResources, "
    "otherResources, impressions, maxImpressions, maxRunImpressions, startTimestamp, endTimestamp, displayTimeSlices, "
    "blockList, slotTargetKey, slotTargetNames, slotTargetKeywords, avcClassName, mainFile, expandedMainFile, "
    "expandedTitle, isTest, adVersion, minimumNetwork, displaysCloseButton, closeButtonLibID, closeButtonOrientation, "
    "adWeight,trackingPixels,notForAdRotation,transparentBackground) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, "
    "?32, ?33, ?34, ?35, ?36, ?37, ?38, ?39, ?40);";
// The same values as the insert, by number; impressions (?17) and the last display time (?4)
// are left as they are.
constexpr const char* kUpdateAd =
    "UPDATE cachedAds set fetchTimestamp = ?2, lastModTimestamp = ?3, adType = ?5, adSlotType = ?6, adClipType = ?7, "
    "width = ?8, height = ?9, expandedWidth = ?10, expandedHeight = ?11, image = ?12, imageName = ?13, "
    "clickThroughURLString = ?14, htmlResources = ?15, otherResources = ?16, maxImpressions = ?18, "
    "maxRunImpressions = ?19, startTimestamp = ?20, endTimestamp = ?21, displayTimeSlices = ?22, blockList = ?23, "
    "slotTargetKey = ?24, slotTargetNames = ?25, slotTargetKeywords = ?26, avcClassName = ?27, mainFile = ?28, "
    "expandedMainFile = ?29, expandedTitle = ?30, isTest = ?31, adVersion = ?32, minimumNetwork = ?33, "
    "displaysCloseButton = ?34, closeButtonLibID = ?35,closeButtonOrientation = ?36, adWeight = ?37, "
    "trackingPixels = ?38, notForAdRotation = ?39, transparentBackground = ?40 where adID = ?1;";

// A missing date is stored as 0, which dateFromTimeIntervalOrNil turns back into no date.
double timestamp(const std::optional<Date>& date) { return date ? adsql::sevenDecimals(date->unix()) : 0.0; }

// A missing array, or one that cannot be written, becomes empty text. arrayFromCStringOrNil reads
// that as no array, and it gives the same for an empty array, so the two cannot be told apart once
// stored.
Value arrayText(const std::optional<Array>& array) {
    if (!array) return Value("");
    auto text = foundation::PropertyList::writeOldStyle(Value(*array));
    return Value(text.value_or(""));
}

// Here a missing dictionary gives an empty Value, where arrayText gives empty text. The reader
// makes no difference between them, because stringFromCStringOrNil answers nothing for a null
// pointer and for empty text alike.
Value dictionaryText(const std::optional<Dictionary>& dictionary) {
    if (!dictionary) return Value();
    auto text = foundation::PropertyList::writeOldStyle(Value(*dictionary));
    return text ? Value(*text) : Value();
}

// The picture is encoded as PNG whatever it was made from, and encoded again on each write of the
// ad, including an update that changed something else.
Value imageBytes(const std::shared_ptr<ui::Image>& image) {
    if (!image) return Value();
    auto png = image->pngRepresentation();
    return png ? Value(std::move(*png)) : Value();
}

// An empty list is stored as the same empty text that arrayText gives for a missing array, so
// slots without keywords read back as having no list.
Value textsArray(const std::vector<std::string>& texts) {
    if (texts.empty()) return Value("");
    Array array;
    for (const auto& text : texts) array.push_back(Value(text));
    return arrayText(array);
}

// The position in this list is the binding: entry n goes to parameter ?n+1 of both kInsertAd and
// kUpdateAd. The update does not mention ?4 and ?17, but its highest parameter is ?40, so SQLite
// still accepts values for those two numbers and one list serves both statements. A missing fetch
// date becomes the present time instead of 0, so that entriesOldestFirst ranks such an ad among
// the newest and not as the oldest of all.
std::vector<Value> adValues(const MMCachedAd& ad) {
    return {
        adsql::text(ad.adID),
        Value(ad.fetchDate ? timestamp(ad.fetchDate) : adsql::sevenDecimals(Date::now().unix())),
        Value(timestamp(ad.lastModDate)),
        Value(timestamp(ad.lastDisplayDate)),
        Value(static_cast<long long>(ad.adType)),
        Value(ad.adSlotType),
        Value(ad.clipType),
        Value(ad.width),
        Value(ad.height),
        Value(ad.expandedWidth),
        Value(ad.expandedHeight),
        imageBytes(ad.image),
        adsql::text(ad.imageName),
        adsql::text(ad.clickThroughURLString),
        dictionaryText(ad.htmlResources),
        dictionaryText(ad.otherResources),
        Value(ad.impressions),
        Value(ad.maxImpressions),
        Value(ad.maxRunImpressions),
        Value(timestamp(ad.startDate)),
        Value(timestamp(ad.endDate)),
        arrayText(ad.displayTimeSlices),
        arrayText(ad.blockList),
        adsql::text(ad.slotTargetKey),
        arrayText(ad.slotTargetNames),
        arrayText(ad.slotTargetKeywords),
        adsql::text(ad.avcClassName),
        adsql::text(ad.mainFile),
        adsql::text(ad.expandedMainFile),
        adsql::text(ad.expandedTitle),
        Value(ad.isTest ? 1 : 0),
        Value(ad.adVersion),
        Value(MMReachability::stringFromNetworkStatus(ad.minimumNetwork)),
        Value(ad.displaysCloseButton ? 1 : 0),
        adsql::text(ad.closeButtonLibID),
        Value(ad.closeButtonOrientation),
        Value(adsql::sixDecimals(static_cast<double>(ad.adWeight))),
        arrayText(ad.trackingPixels),
        Value(ad.notForAdRotation ? 1 : 0),
        Value(ad.transparentBackground ? 1 : 0),
    };
}

// SQLite reads NULL as 0 here. Rows written before a column was added by upgradeTables therefore
// give 0, or false for the flags.
int intColumn(sqlite3_stmt* statement, int column) { return sqlite3_column_int(statement, column); }

} // namespace

// ---- The shared database ------------------------------------------------------------------------------

std::shared_ptr<MMCachedAdDatabase> MMCachedAdDatabase::sharedInstance() { return adsql::sharedDatabase(sharedSlot()); }

// Only the slot's own reference is given up. A caller that still holds the pointer keeps that
// database object alive.
void MMCachedAdDatabase::resetSharedInstance() { sharedSlot().reset(); }

// Replaces the pointer that sharedInstance works from; passing null leaves the slot just as
// resetSharedInstance does.
void MMCachedAdDatabase::setSharedInstance(std::shared_ptr<MMCachedAdDatabase> database) {
    sharedSlot() = std::move(database);
}

bool MMCachedAdDatabase::databaseExists() { return databaseExistsInDocumentsSubdir(kDBName, kDBSubdir); }

// Both base classes are complete before the body runs, so prepare can already use the connection
// and the cache description.
MMCachedAdDatabase::MMCachedAdDatabase() : MMSQLite3DB(kDBName, kDBSubdir), MMBundleCache(kAdCacheKind) { prepare(); }

// The file has to be opened first, because prepare does nothing while no database is open. From
// then on an object made this way has the same tables as one made from the default name and
// folder.
MMCachedAdDatabase::MMCachedAdDatabase(const std::string& path) : MMBundleCache(kAdCacheKind) {
    openDBAtPath(path);
    prepare();
}

// Tables come before columns: upgradeTables looks inside cachedAds, webViewLocating and
// runForecasting, which a new file does not have yet. Without an open database the object still
// exists, but nothing is created.
void MMCachedAdDatabase::prepare() {
    if (!dbOK()) return;
    createTables();
    upgradeTables();
}

// Stops at the first statement that fails and leaves the earlier ones in effect. Running it again
// is harmless, since each statement asks for IF NOT EXISTS.
bool MMCachedAdDatabase::createAdsTable() {
    for (const char* sql : kCreateTableStatements)
        if (!adsql::createTable(database(), sql)) return false;
    return true;
}

// Brings tables made with fewer columns up to the present layout and changes nothing when they
// already have it. Added columns end up behind the old ones, so their physical order can differ
// from that of a new table; this is why the statements name their columns and do not use "SELECT
// *". In rows that already exist the new columns are NULL.
void MMCachedAdDatabase::upgradeTables() {
    auto addWhenMissing = [this](const char* column, const char* definition, const char* table) {
        if (!columnNamedExistsInTable(column, table)) addColumnToTable(definition, table);
    };
    addWhenMissing("adVersion", "adVersion INT", "cachedAds");
    addWhenMissing("minimumNetwork", "minimumNetwork TEXT", "cachedAds");
    // displaysCloseButton stands for the whole group and is added last. If the work stops partway,
    // the next opening enters this block again, and the separate checks pass over the columns that
    // are already there.
    if (!columnNamedExistsInTable("displaysCloseButton", "cachedAds")) {
        // The four came together.
        addWhenMissing("expandedMainFile", "expandedMainFile TEXT", "cachedAds");
        addWhenMissing("expandedWidth", "expandedWidth INT", "cachedAds");
        addWhenMissing("expandedHeight", "expandedHeight INT", "cachedAds");
        addColumnToTable("displaysCloseButton INT", "cachedAds");
    }
    addWhenMissing("expandedTitle", "expandedTitle TEXT", "cachedAds");
    addWhenMissing("slotTargetNames", "slotTargetNames TEXT", "cachedAds");
    if (!columnNamedExistsInTable("closeButtonLibID", "cachedAds")) {
        addColumnToTable("closeButtonLibID TEXT", "cachedAds");
        addWhenMissing("closeButtonOrientation", "closeButtonOrientation INT", "cachedAds");
    }
    addWhenMissing("adWeight", "adWeight FLOAT", "cachedAds");
    addWhenMissing("trackingPixels", "trackingPixels TEXT", "cachedAds");
    addWhenMissing("notForAdRotation", "notForAdRotation INT", "cachedAds");
    addWhenMissing("transparentBackground", "transparentBackground INT", "cachedAds");
    // These widths and heights are added without the NOT NULL that a new table declares, because
    // SQLite refuses to add a NOT NULL column that has no default. Older rows of webViewLocating
    // then read as size 0 by 0 through intColumn.
    addWhenMissing("adSlotWidth", "adSlotWidth INT", "webViewLocating");
    addWhenMissing("adSlotHeight", "adSlotHeight INT", "webViewLocating");
    addWhenMissing("adSlotWidth", "adSlotWidth INT", "runForecasting");
    addWhenMissing("adSlotHeight", "adSlotHeight INT", "runForecasting");
}

// ---- Ad rows ------------------------------------------------------------------------------------------------

bool MMCachedAdDatabase::writeAd(MMCachedAd& ad, bool update) {
    // The id also names the ad's folder, so it is checked before anything is written. A row with
    // an unusable id would describe an ad whose files could not be placed, and whose folder
    // deleteCachedAdWithID would refuse to remove, as it applies the same rule.
    if (!ad.adID || !isCacheFolderName(*ad.adID)) {
        manager().log("attempted to add an ad without a valid ID: %s", ad.adID.value_or("(null)").c_str());
        return false;
    }
    // The default name has to be set before adValues collects the record, or the row would be
    // stored without it; this is also why the ad is not const. The server is asked for the button
    // before the row is written, so the request goes out even when the write then fails. With no
    // shared server the step is skipped.
    if (ad.displaysCloseButton) {
        if (!ad.closeButtonLibID) ad.closeButtonLibID = kDefaultCloseButtonName;
        if (auto server = MirabelAdServer::sharedServer()) server->verfiyThenDownloadCloseButtonByName(*ad.closeButtonLibID);
    }
    const char* failure = update ? "update ad failed: '%s'" : "insert ad failed: '%s'";
    Error error;
    // An insert for an id that already has a row fails when run, because adID is the primary key.
    // An update for an id without a row is no error to SQLite: it changes nothing and still counts
    // as a success. updateOrInsertCachedAd picks the statement that fits.
    auto statement = adsql::prepare(database(), update ? kUpdateAd : kInsertAd, adValues(ad), &error);
    if (!statement) {
        manager().logDebug(failure, adsql::message(error).c_str());
        return false;
    }
    if (!statement->run(&error)) {
        manager().logInternal(failure, adsql::message(error).c_str());
        return false;
    }
    manager().logInternal(update ? "updated ad with id: %s" : "inserted ad with id: %s", ad.adID->c_str());
    return true;
}

bool MMCachedAdDatabase::insertCachedAd(MMCachedAd& ad) { return writeAd(ad, false); }

bool MMCachedAdDatabase::updateCachedAd(MMCachedAd& ad) { return writeAd(ad, true); }

// haveAdWithID counts an ad that has used up its impressions, which adWithID would not return, so
// such an ad is updated and does not run into the primary key. If the count itself fails it reads
// as 0 and the insert is tried, which the primary key refuses when the row is there. An ad without
// an id goes to the insert too, where writeAd logs it and turns it down.
bool MMCachedAdDatabase::updateOrInsertCachedAd(MMCachedAd& ad) {
    if (ad.adID && haveAdWithID(*ad.adID)) return updateCachedAd(ad);
    return insertCachedAd(ad);
}

// The ad's own dictionary lies under "resourceDict", and a "className" beside it takes precedence
// over whatever class name the record got from that dictionary. Without "resourceDict" the record
// is made from an empty dictionary, and having no id it is turned down by writeAd.
bool MMCachedAdDatabase::updateOrInsertCachedAdFromDictionary(const Dictionary& wrapper) {
    const Dictionary* resources = wrapper["resourceDict"].dictionary();
    auto ad = MMCachedAd::initWithDictionary(resources ? *resources : Dictionary());
    if (const std::string* className = wrapper["className"].string()) ad->avcClassName = *className;
    return updateOrInsertCachedAd(*ad);
}

// Each instruction stands alone: one that does not parse, is no dictionary, has no "adID" or names
// an ad that is not found is passed over, and the next is tried. The stored record is loaded first
// and then changed, so keys the instruction leaves out keep their stored values. adWithID does not
// return ads that have reached their impression cap, so instructions for those have no effect.
void MMCachedAdDatabase::updateAdInfo(const std::vector<std::string>& instructions) {
    for (const auto& text : instructions) {
        auto instruction = foundation::PropertyList::read(foundation::dataFromString(text));
        manager().log("ad control update from EC: %s", instruction ? instruction->description().c_str() : "(null)");
        if (!instruction || !instruction->isDictionary()) continue;
        const std::string* adID = (*instruction)["adID"].string();
        if (!adID) continue;
        auto ad = adWithID(*adID);
        if (!ad) continue;
        ad->updateWithDictionary(*instruction->dictionary());
        updateOrInsertCachedAd(*ad);
        manager().logDebugOrInternal("updated ad info: %s", adID->c_str());
    }
}

// The condition is appended to kSelectAds as it stands, so it should be fixed text that ends the
// statement, with anything variable passed in values and bound from ?1 on. When the query fails
// the rows read so far are dropped and nothing is returned; an empty list means that no ad
// matched.
std::optional<MMCachedAdList> MMCachedAdDatabase::selectAds(const std::string& where, const std::vector<Value>& values,
                                                             const char* failure) {
    MMCachedAdList ads;
    if (!adsql::eachRow(database(), std::string(kSelectAds) + where, values, failure,
                        [&](store::SqliteStatement& row) { ads.push_back(adFromQueryStatement(row.handle())); }))
        return std::nullopt;
    return ads;
}

// Null can mean three things: no such row, an ad that has reached its cap, or a failed query. With
// a cap of 3, the ad is found at 0, 1 or 2 impressions and no longer at 3. Use haveAdWithID to
// learn whether a row exists at all.
std::shared_ptr<MMCachedAd> MMCachedAdDatabase::adWithID(const std::string& adID) {
    auto ads = selectAds("WHERE impressions < maxImpressions and adID = ?1;", {Value(adID)},
                         "Error checking db for ad existance");
    if (!ads || ads->empty()) return nullptr;
    return ads->front();
}

// No condition is set here, so ads that have used up their impressions are included, unlike in the
// queries by slot type, by size or by id.
std::optional<MMCachedAdList> MMCachedAdDatabase::retrieveAllAds() {
    return selectAds(";", {}, "retrieve all ads failed");
}

// Ads shown longest ago come first within one slot type. With recursive set, types 5 and 6 stand
// in for each other and type 7 is added: asking for 5 gives the ads of 5, then 6, then 7, and
// asking for 6 gives 6, 5, 7. The joined list is not sorted again, so the order by display time
// holds only inside each group.
std::optional<MMCachedAdList> MMCachedAdDatabase::retrieveAdsForSlotType(int slotType, bool recursive) {
    auto ads = selectAds("WHERE impressions < maxImpressions and adSlotType = ?1 ORDER BY lastDisplayTimestamp ASC;",
                         {Value(slotType)}, "ads for slot type select failed");
    if (ads && recursive && (slotType == 5 || slotType == 6)) {
        // The inner calls pass false; otherwise 5 and 6 would call each other without end. A
        // failed query for one of the added types only leaves its ads out, while a failure for the
        // requested type makes the whole call return nothing.
        for (int other : {slotType == 5 ? 6 : 5, 7})
            if (auto more = retrieveAdsForSlotType(other, false)) ads->insert(ads->end(), more->begin(), more->end());
    }
    return ads;
}

// The table holds whole numbers and the comparison is exact, so the size is rounded first. In the
// usual rounding mode halves go to the even neighbour: 49.5 and 50.5 both become 50. An infinite
// or undefined measure becomes 0.
std::optional<MMCachedAdList> MMCachedAdDatabase::retrieveAdsForSlotSize(ui::Size size) {
    // Whole points, rounded as "%.0f" rounds.
    auto whole = [](double v) { return std::isfinite(v) ? static_cast<long long>(std::nearbyint(v)) : 0LL; };
    return selectAds("WHERE impressions < maxImpressions and width = ?1 and height = ?2 ORDER BY lastDisplayTimestamp ASC;",
                     {Value(whole(size.width)), Value(whole(size.height))}, "ads for slot size select failed");
}

// A query without "adSlotType" and a failed read both give an empty list, so a caller cannot tell
// them from a slot type that has no ads. Types 5 and 6 are widened as in retrieveAdsForSlotType.
MMCachedAdList MMCachedAdDatabase::retrieveAdsMatchingQueryDictionary(const Dictionary& query) {
    const Value* type = query.find("adSlotType");
    if (!type) return {};
    return retrieveAdsForSlotType(static_cast<int>(type->integerValue()), true).value_or(MMCachedAdList());
}

// An ad counts as expired from the very second of its end time, as the comparison includes
// equality. Only the ids are read, which spares building whole records with their pictures and
// property lists.
std::optional<std::vector<std::string>> MMCachedAdDatabase::retrieveExpiredAds() {
    std::vector<std::string> ids;
    if (!adsql::eachRow(database(), "SELECT adID FROM cachedAds WHERE endTimestamp <= ?1", {Value(Date::now().unix())},
                        "expired ads select failed", [&](store::SqliteStatement& row) {
                            if (auto id = stringFromCStringOrNil(columnText(row.handle(), 0))) ids.push_back(*id);
                        }))
        return std::nullopt;
    return ids;
}

// The ids are collected in full before the first folder is removed, so no query is still open
// during the file work. The rows stay in the table; removing one is the task of deleteEntryRow.
void MMCachedAdDatabase::deleteExpiredAds() {
    auto ids = retrieveExpiredAds();
    if (!ids) return;
    for (const auto& id : *ids) deleteCachedAdWithID(id);
}

// Removes the ad's folder but not its row. The path is built by cacheFolderPath because the
// deletion takes everything below it: an id such as ".." would otherwise reach outside the ad's
// own folder, and the name of a database file would hit the database itself.
bool MMCachedAdDatabase::deleteCachedAdWithID(const std::string& adID) {
    auto folder = cacheFolderPath(MirabelAdServer::cachedAdsFolderPath(), adID);
    if (!folder) {
        manager().log("refused to delete the folder of the ad \"%s\": the id cannot name a folder of the cache", adID.c_str());
        return false;
    }
    // A folder that is already gone counts as success, so the call can be repeated for the same
    // ad.
    if (!foundation::FileManager::defaultManager().fileExistsAtPath(*folder)) return true;
    std::string why;
    if (!MirabelZip::removeItem(*folder, &why)) {
        manager().logInternal("error deleting cached ad folder (%s): %s", adID.c_str(), why.c_str());
        return false;
    }
    manager().logInternal("deleted folder for expired ad: %s", adID.c_str());
    return true;
}

// Empties cachedAds only. The ads' folders and the rows of the other three tables stay.
bool MMCachedAdDatabase::deleteAllAds() {
    return adsql::run(database(), {{"DELETE FROM cachedAds", {}}}, "delete all ads failed", false);
}

// Gives the first column of the last row read, which suits the count queries and also the single
// value runImpressionsForAdID asks for. A failed query gives 0, the same as a true zero; a caller
// that must tell them apart passes ok.
long long MMCachedAdDatabase::countRows(const std::string& sql, const std::vector<Value>& values, const char* failure,
                                        bool* ok) {
    long long count = 0;
    const bool read = adsql::eachRow(database(), sql, values, failure,
                                     [&](store::SqliteStatement& row) { count = row.integer(0); });
    if (ok) *ok = read;
    return read ? count : 0;
}

// A failed query answers false, as if there were no such ad.
bool MMCachedAdDatabase::haveAdWithID(const std::string& adID) {
    return countRows("select count(*) from cachedAds where adID = ?1", {Value(adID)},
                     "Error checking db for ad existance") != 0;
}

// A stored version 3 satisfies a request for 2 or 3 but not for 4. A row whose adVersion is NULL,
// as in tables from before that column, never matches, because SQL does not count a comparison
// with NULL as true.
bool MMCachedAdDatabase::haveAdWithIDAndVersion(const std::string& adID, int version) {
    return countRows("select count(*) from cachedAds where adID = ?1 and adVersion >= ?2", {Value(adID), Value(version)},
                     "Error checking db for ad existance") != 0;
}

// The stored time may differ from the given one by less than 30 seconds either way, both ends
// excluded: for 1000 the row must lie above 970 and below 1030. Without a date the id alone
// decides.
bool MMCachedAdDatabase::haveAdWithIDAndLastModDate(const std::string& adID, const std::optional<Date>& date) {
    if (!date) return haveAdWithID(adID);
    // Whole seconds, as a 32-bit count.
    double unix = date->unix();
    // The fraction is cut off, so 1000.9 counts as 1000, and a date that is not finite counts as
    // 0. The result is widened again so that adding or subtracting 30 cannot overflow at the ends
    // of the 32-bit range.
    long long t = std::isfinite(unix) ? static_cast<long long>(static_cast<std::int32_t>(static_cast<long long>(unix))) : 0;
    return countRows("select count(*) from cachedAds where adID = ?1 and lastModTimestamp > ?2 and lastModTimestamp < ?3",
                     {Value(adID), Value(t - 30), Value(t + 30)}, "Error checking db for ad existance") != 0;
}

bool MMCachedAdDatabase::saveImpressionDataForAd(const MMCachedAd& ad) {
    if (!adsql::run(database(),
                    {{"UPDATE cachedAds set impressions = ?1 where adID = ?2;", {Value(ad.impressions), adsql::text(ad.adID)}}},
                    "error updating ad impressions", false))
        return false;
    incrementRunImpressionsForAdWithID(ad.adID.value_or(""));
    manager().logInternal("updated ad impressions for: %s", ad.adID.value_or("(null)").c_str());
    return true;
}

// updateCachedAd leaves the display time alone, so a change to it reaches an existing row through
// here. Without a date on the record the present time is stored. As the queries by slot type and
// size sort by this column, an ad just selected moves behind those shown earlier.
bool MMCachedAdDatabase::saveSelectionDateForAd(const MMCachedAd& ad) {
    double when = adsql::sevenDecimals((ad.lastDisplayDate ? *ad.lastDisplayDate : Date::now()).unix());
    if (!adsql::run(database(),
                    {{"UPDATE cachedAds set lastDisplayTimestamp = ?1 where adID = ?2;", {Value(when), adsql::text(ad.adID)}}},
                    "error updating ad display timestamp", false))
        return false;
    manager().logInternal("updated ad display timestamp for: %s", ad.adID.value_or("(null)").c_str());
    return true;
}

// Rewrites only ads that show a close button but have no name for it. Going through updateCachedAd
// also makes the server look for that button, once for each ad repaired.
void MMCachedAdDatabase::fixCloseButtonNameValues() {
    auto ads = retrieveAllAds();
    if (!ads) return;
    for (auto& ad : *ads) {
        if (ad->displaysCloseButton && !ad->closeButtonLibID) {
            ad->closeButtonLibID = kDefaultCloseButtonName;
            updateCachedAd(*ad);
        }
    }
}

// Turns the close button on for each stored ad that has it off. A missing button name needs no
// care here, since writeAd fills in the default once the flag is set.
void MMCachedAdDatabase::fixCloseButtonValues() {
    auto ads = retrieveAllAds();
    if (!ads) return;
    for (auto& ad : *ads) {
        if (!ad->displaysCloseButton) {
            ad->displaysCloseButton = true;
            updateCachedAd(*ad);
        }
    }
}

// ---- Run tables -----------------------------------------------------------------------------------------

namespace {

// Cuts the fraction off, so 49.9 becomes 49, where retrieveAdsForSlotSize would round it to 50.
// The limits are applied before the cast because converting a double outside the range of int is
// undefined, and the check for finite values comes first because clamp would let NaN through.
int wholePoints(double points) {
    if (!std::isfinite(points)) return 0;
    return static_cast<int>(std::clamp(points, -2147483648.0, 2147483647.0));
}

} // namespace

// Gives 0 for an ad not shown in this run, for an ad without a row and for a failed query alike.
int MMCachedAdDatabase::runImpressionsForAdID(const std::string& adID) {
    return static_cast<int>(countRows("select impressions from runImpressions where adID = ?1", {Value(adID)},
                                      "run impressions select failed"));
}

// True means that an existing row was raised by one. The first impression of an ad makes a row
// with count 1 and returns false, so false alone does not mean that nothing was counted.
bool MMCachedAdDatabase::incrementRunImpressionsForAdWithID(const std::string& adID) {
    bool ok = false;
    long long rows = countRows("select count(*) from runImpressions where adID = ?1", {Value(adID)},
                               "Error checking run impressions for ad existance", &ok);
    // A failed count also reads as 0, so without this check it would lead to an insert for an ad
    // that may already have its row.
    if (!ok) return false;
    if (rows) {
        return adsql::run(database(), {{"update runImpressions set impressions = impressions+1 where adID =?1;", {Value(adID)}}},
                      "Error updating impression record for ad");
    }
    adsql::run(database(), {{"insert into runImpressions (adID, impressions) values (?1, 1);", {Value(adID)}}},
           "Error creating impression record for ad");
    return false;
}

// clearRunImpressions sets counts to 0 and keeps the rows, so the condition leaves out ads not
// shown since then. Nothing is returned only when the query fails; a run without impressions gives
// an empty array.
std::optional<Array> MMCachedAdDatabase::runImpressionData() {
    Array rows;
    if (!adsql::eachRow(database(), "select adID, impressions from runImpressions where impressions > 0", {},
                        "run impressions select failed", [&](store::SqliteStatement& row) {
                            rows.push_back(Value(Dictionary{{"adID", Value(row.text(0))},
                                                            {"impressions", Value(row.integer(1))}}));
                        }))
        return std::nullopt;
    return rows;
}

// Reads all counts in one query, for callers that test many ads and would otherwise call
// runImpressionsForAdID for each. Rows with 0 are included, and an ad missing from the map has no
// row. A failure is not reported: the map then holds only what was read before it.
std::map<std::string, int> MMCachedAdDatabase::runImpressionsByAdID() {
    std::map<std::string, int> counts;
    adsql::eachRow(database(), "select adID, impressions from runImpressions", {}, "run impressions select failed",
                   [&](store::SqliteStatement& row) { counts[row.text(0)] = static_cast<int>(row.integer(1)); });
    return counts;
}

// Maps each slot id to its number of requests. Slots at 0 since clearRunForecasting are left out.
std::optional<Dictionary> MMCachedAdDatabase::runForecastingData() {
    Dictionary rows;
    if (!adsql::eachRow(database(), "select adSlotID, requests from runForecasting where requests > 0", {},
                        "run impressions select failed",
                        [&](store::SqliteStatement& row) { rows.set(row.text(0), Value(row.integer(1))); }))
        return std::nullopt;
    return rows;
}

// The first request of a slot makes its row with count 1. Later ones raise the count and replace
// the current ad, the two lists and the size, so the row describes the latest request while the
// count covers them all. The slot type is written only by the insert and keeps its first value.
bool MMCachedAdDatabase::incrementRunForecastingForAdSlotID(const std::string& slotID, const std::string& currentAdID,
                                                            int slotType, ui::Size slotSize,
                                                            const std::vector<std::string>& blockList,
                                                            const std::vector<std::string>& slotTargetKeywords) {
    const Value slot(slotID), ad(currentAdID), blocks = textsArray(blockList), keywords = textsArray(slotTargetKeywords);
    const Value width(wholePoints(slotSize.width)), height(wholePoints(slotSize.height));
    if (countRows("select count(*) from runForecasting where adSlotID = ?1", {slot},
                  "Error checking run forecasting for adSlot existance")) {
        return adsql::run(database(),
                      {{"update runForecasting set requests = requests+1 where adSlotID =?1;", {slot}},
                       {"update runForecasting set currentadID = ?1 where adSlotID =?2;", {ad, slot}},
                       {"update runForecasting set blockList = ?1 where adSlotID =?2;", {blocks, slot}},
                       {"update runForecasting set slotTargetKeywords = ?1 where adSlotID =?2;", {keywords, slot}},
                       {"update runForecasting set adSlotWidth = ?1, adSlotHeight = ?2 where adSlotID =?3;",
                        {width, height, slot}}},
                      "Error updating forecasting record for adSlot");
    }
    return adsql::run(database(),
                  {{"insert into runForecasting (adSlotID, requests, currentadID, adSlotType, blockList, "
                    "slotTargetKeywords, adSlotWidth, adSlotHeight) values (?1, 1, ?2, ?3, ?4, ?5, ?6, ?7);",
                    {slot, ad, Value(slotType), blocks, keywords, width, height}}},
                  "Error creating forecasting record for adSlot");
}

// Works like incrementRunForecastingForAdSlotID, but the row belongs to the web view, so the slot
// id is replaced as well when the same view comes to host another slot. The slot type keeps its
// first value here too. True is returned only when an existing row was updated; making a new row
// returns false, whether or not the insert worked.
bool MMCachedAdDatabase::incrementWebViewLocatingForAdSlotID(const std::string& slotID, const std::string& currentAdID,
                                                             int slotType, ui::Size slotSize,
                                                             const std::vector<std::string>& blockList,
                                                             const std::vector<std::string>& slotTargetKeywords,
                                                             const std::string& currentWebView) {
    const Value web(currentWebView), slot(slotID), ad(currentAdID), blocks = textsArray(blockList),
        keywords = textsArray(slotTargetKeywords);
    const Value width(wholePoints(slotSize.width)), height(wholePoints(slotSize.height));
    if (countRows("select count(*) from webViewLocating where currentWebView = ?1", {web},
                  "Error checking run webViewLocating for currentWebView existance")) {
        return adsql::run(
            database(),
            {{"update webViewLocating set requests = requests+1 where currentWebView =?1;", {web}},
             {"update webViewLocating set currentadID = ?1 where currentWebView =?2;", {ad, web}},
             {"update webViewLocating set blockList = ?1 where currentWebView =?2;", {blocks, web}},
             {"update webViewLocating set slotTargetKeywords = ?1 where currentWebView =?2;", {keywords, web}},
             {"update webViewLocating set adSlotID = ?1 where currentWebView =?2;", {slot, web}},
             {"update webViewLocating set adSlotWidth = ?1, adSlotHeight = ?2 where currentWebView =?3;",
              {width, height, web}}},
            "Error updating webViewLocating record for currentWebView");
    }
    adsql::run(database(),
           {{"insert into webViewLocating (currentWebView, requests, currentadID, adSlotType, blockList, "
             "slotTargetKeywords,adSlotID,adSlotWidth,adSlotHeight ) values (?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8);",
             {web, ad, Value(slotType), blocks, keywords, slot, width, height}}},
           "Error creating webViewLocating record for adSlot");
    return false;
}

// currentWebView is the primary key, so there is at most one row. An unknown web view and a failed
// query both give nothing.
std::optional<MMSlotData> MMCachedAdDatabase::slotWithWebView(const std::string& currentWebView) {
    std::optional<MMSlotData> slot;
    if (!adsql::eachRow(database(),
                        "SELECT currentWebView,requests,currentadID,adSlotType,blockList,slotTargetKeywords,adSlotID,"
                        "adSlotWidth,adSlotHeight FROM webViewLocating  WHERE currentWebView = ?1;",
                        {Value(currentWebView)}, "Error checking db for ad existance",
                        [&](store::SqliteStatement& row) { slot = slotFromQueryStatement(row.handle()); }))
        return std::nullopt;
    return slot;
}

// Gives nothing for a slot without a row, and also when the stored ad id is empty, since
// stringFromCStringOrNil takes empty text as no value.
std::optional<std::string> MMCachedAdDatabase::retrieveCurrentAdForSlotName(const std::string& slotName) {
    std::optional<std::string> current;
    bool first = true;
    adsql::eachRow(database(), "select currentadID from runForecasting where adSlotID = ?1", {Value(slotName)},
                   "retrive current ad for slotname failed", [&](store::SqliteStatement& row) {
                       if (first) current = stringFromCStringOrNil(columnText(row.handle(), 0));
                       first = false;
                   });
    return current;
}

// The rows stay with count 0, so the next impression of such an ad takes the update path of
// incrementRunImpressionsForAdWithID.
bool MMCachedAdDatabase::clearRunImpressions() {
    return adsql::run(database(), {{"update runImpressions set impressions = 0", {}}}, "Error clearing run impressions");
}

// Only the counts go back to 0. Each slot keeps its current ad, so retrieveCurrentAdForSlotName
// still answers after this.
bool MMCachedAdDatabase::clearRunForecasting() {
    return adsql::run(database(), {{"update runForecasting set requests = 0", {}}}, "Error clearing run impressions");
}

bool MMCachedAdDatabase::clearWebViewLocating() {
    return adsql::run(database(), {{"update webViewLocating set currentWebView = 0", {}}}, "Error clearing webViewLocating");
}

// ---- Folder -----------------------------------------------------------------------------------------------

std::vector<std::string> MMCachedAdDatabase::entriesOldestFirst() {
    // The later of the two times decides: an ad fetched at 100 and modified at 300 comes after one
    // fetched at 200 that has no modification time. The ifnull is needed because SQLite's max of
    // two values is NULL when either is NULL, and NULL sorts first, which would make such an ad
    // the oldest.
    std::vector<std::string> ids;
    // The time an ad's files last came (a download, or the ad server's control list), then the
    // order the rows were made.
    adsql::eachRow(database(),
                   "SELECT adID FROM cachedAds ORDER BY max(fetchTimestamp, ifnull(lastModTimestamp, 0)), rowid", {},
                   "cached ads by age select failed", [&](store::SqliteStatement& row) { ids.push_back(row.text(0)); });
    return ids;
}

// Collects the ids of the ads now on screen. An ad without an id is left out, as it has no folder
// or row that could be found by one.
std::set<std::string> MMCachedAdDatabase::entriesInUse() {
    std::set<std::string> ids;
    for (const auto& ad : MirabelAdView::adsOnScreen())
        if (ad->adID) ids.insert(*ad->adID);
    return ids;
}

// Removes the row alone; deleteCachedAdWithID takes care of the folder. The ad's count in
// runImpressions is kept.
bool MMCachedAdDatabase::deleteEntryRow(const std::string& adID) {
    return adsql::run(database(), {{"DELETE FROM cachedAds WHERE adID = ?1", {Value(adID)}}}, "delete ad failed",
                      false);
}

// ---- Reading rows ---------------------------------------------------------------------------------------

std::optional<std::string> MMCachedAdDatabase::stringFromCStringOrNil(const char* text) {
    // Besides a null pointer and empty text, the words "(null)" and "null" count as no value, so a
    // real title or file name spelled that way cannot be read back. The comparison is exact:
    // "Null" is kept as text.
    if (!text || !*text) return std::nullopt;
    std::string value(text);
    if (value == "(null)" || value == "null") return std::nullopt;
    return value;
}

// Text that does not parse, a value that is not an array and an empty array all give nothing, so a
// caller that gets an array can count on at least one element.
std::optional<Array> MMCachedAdDatabase::arrayFromCStringOrNil(const char* text) {
    auto value = stringFromCStringOrNil(text);
    if (!value) return std::nullopt;
    // Ads of one campaign share their keyword and slot lists: a candidate list parses each text once.
    thread_local std::unordered_map<std::string, std::optional<Array>> parsedTexts;
    // Failed parses are remembered as well, so a bad text shared by many ads is parsed once. The
    // caller gets a copy, which stays valid when the table is emptied later.
    if (auto it = parsedTexts.find(*value); it != parsedTexts.end()) return it->second;
    std::optional<Array> array;
    auto parsed = foundation::PropertyList::readOldStyle(*value);
    if (parsed && parsed->isArray() && !parsed->array()->empty()) array = *parsed->array();
    // Keeps the table from growing without limit: once 512 texts are held, all are dropped before
    // the next is added. The only cost is parsing them again.
    if (parsedTexts.size() >= 512) parsedTexts.clear();
    parsedTexts.emplace(*value, array);
    return array;
}

// Not remembered between calls, unlike the arrays, and each failure is logged. An empty dictionary
// counts as a failure too, so a caller never receives one.
std::optional<Dictionary> MMCachedAdDatabase::dictionaryFromCStringOrNil(const char* text) {
    auto value = stringFromCStringOrNil(text);
    if (!value) return std::nullopt;
    Error error;
    auto parsed = foundation::PropertyList::read(foundation::dataFromString(*value), &error);
    if (parsed && parsed->isDictionary() && !parsed->dictionary()->empty()) return *parsed->dictionary();
    // Only a text that did not parse has an error worth adding; a value of another kind or an
    // empty dictionary parsed well and is logged without one.
    if (!parsed) manager().log("could not extract dictionary from string: %s (%s)", value->c_str(),
                               error.localizedDescription().c_str());
    else manager().log("could not extract dictionary from string: %s:", value->c_str());
    return std::nullopt;
}

// 0 marks a missing date, and so does anything within a tenth of a second of it, which avoids
// comparing doubles for equality: 0.05 gives nothing, while -5 gives a date just before 1970. A
// NULL column is read by SQLite as 0.0 and so gives nothing too.
std::optional<Date> MMCachedAdDatabase::dateFromTimeIntervalOrNil(double seconds) {
    if (std::fabs(seconds) > 0.1) return Date::fromUnix(seconds);
    return std::nullopt;
}

// The bytes belong to the SQLite statement and stay valid only until it moves on, so they are
// copied before the image is made. SQLite gives a null pointer for NULL and for a blob of length
// zero, and both mean no image.
std::shared_ptr<ui::Image> MMCachedAdDatabase::imageFromCStringOrNil(const void* bytes, int length) {
    if (!bytes || length <= 0) return nullptr;
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    return ui::Image::imageWithData(foundation::Data(p, p + length));
}

// Column numbers follow kSelectAds. Each stored property is overwritten, so a NULL column gives
// nothing, 0 or false and not the default of a new record. Properties without a column keep what
// the constructor gave them: randomValue, for instance, is drawn afresh each time a row is read,
// and two reads of one ad give separate records.
std::shared_ptr<MMCachedAd> MMCachedAdDatabase::adFromQueryStatement(sqlite3_stmt* s) {
    auto ad = std::make_shared<MMCachedAd>();
    ad->adID = stringFromCStringOrNil(columnText(s, 0));
    // Read without the check for a missing date, since the column is NOT NULL and adValues puts in
    // the present time when the record has none.
    ad->fetchDate = Date::fromUnix(sqlite3_column_double(s, 1));
    ad->lastModDate = dateFromTimeIntervalOrNil(sqlite3_column_double(s, 2));
    ad->lastDisplayDate = dateFromTimeIntervalOrNil(sqlite3_column_double(s, 3));
    // The type is unsigned and was written as a 64-bit number, so it is read as one; a value above
    // 2147483647 comes back unchanged.
    ad->adType = static_cast<unsigned>(sqlite3_column_int64(s, 4));
    ad->adSlotType = intColumn(s, 5);
    ad->clipType = intColumn(s, 6);
    ad->width = intColumn(s, 7);
    ad->height = intColumn(s, 8);
    ad->expandedWidth = intColumn(s, 9);
    ad->expandedHeight = intColumn(s, 10);
    // While the column holds a blob, asking for its length converts nothing and leaves the pointer
    // valid, so it does not matter which of the two arguments is evaluated first.
    ad->image = imageFromCStringOrNil(sqlite3_column_blob(s, 11), sqlite3_column_bytes(s, 11));
    ad->imageName = stringFromCStringOrNil(columnText(s, 12));
    ad->clickThroughURLString = stringFromCStringOrNil(columnText(s, 13));
    ad->htmlResources = dictionaryFromCStringOrNil(columnText(s, 14));
    ad->otherResources = dictionaryFromCStringOrNil(columnText(s, 15));
    ad->impressions = intColumn(s, 16);
    ad->maxImpressions = intColumn(s, 17);
    ad->maxRunImpressions = intColumn(s, 18);
    ad->startDate = dateFromTimeIntervalOrNil(sqlite3_column_double(s, 19));
    ad->endDate = dateFromTimeIntervalOrNil(sqlite3_column_double(s, 20));
    ad->displayTimeSlices = arrayFromCStringOrNil(columnText(s, 21));
    ad->blockList = arrayFromCStringOrNil(columnText(s, 22));
    ad->slotTargetKey = stringFromCStringOrNil(columnText(s, 23));
    ad->slotTargetNames = arrayFromCStringOrNil(columnText(s, 24));
    ad->slotTargetKeywords = arrayFromCStringOrNil(columnText(s, 25));
    ad->avcClassName = stringFromCStringOrNil(columnText(s, 26));
    ad->mainFile = stringFromCStringOrNil(columnText(s, 27));
    ad->expandedMainFile = stringFromCStringOrNil(columnText(s, 28));
    ad->expandedTitle = stringFromCStringOrNil(columnText(s, 29));
    ad->isTest = intColumn(s, 30) != 0;
    ad->adVersion = intColumn(s, 31);
    // The network is stored as the text that stringFromNetworkStatus gives, not as its number, so
    // both conversions have to keep agreeing on the spelling. A missing value is passed on as
    // empty text.
    ad->minimumNetwork = MMReachability::networkStatusFromString(stringFromCStringOrNil(columnText(s, 32)).value_or(""));
    ad->displaysCloseButton = intColumn(s, 33) != 0;
    ad->closeButtonLibID = stringFromCStringOrNil(columnText(s, 34));
    ad->closeButtonOrientation = intColumn(s, 35);
    ad->adWeight = static_cast<float>(sqlite3_column_double(s, 36));
    ad->trackingPixels = arrayFromCStringOrNil(columnText(s, 37));
    ad->notForAdRotation = intColumn(s, 38) != 0;
    ad->transparentBackground = intColumn(s, 39) != 0;
    return ad;
}

// Column numbers follow the SELECT in slotWithWebView, not the order in which the table declares
// its columns, so the two have to be changed together. Lists that were stored empty come back as
// nothing.
MMSlotData MMCachedAdDatabase::slotFromQueryStatement(sqlite3_stmt* s) {
    MMSlotData slot;
    slot.currentWebView = stringFromCStringOrNil(columnText(s, 0));
    slot.requests = intColumn(s, 1);
    slot.adID = stringFromCStringOrNil(columnText(s, 2));
    slot.adSlotType = intColumn(s, 3);
    slot.blockList = arrayFromCStringOrNil(columnText(s, 4));
    slot.slotTargetKeywords = arrayFromCStringOrNil(columnText(s, 5));
    slot.adSlotID = stringFromCStringOrNil(columnText(s, 6));
    slot.adSlotWidth = intColumn(s, 7);
    slot.adSlotHeight = intColumn(s, 8);
    return slot;
}

} // namespace quillan::mirabel
