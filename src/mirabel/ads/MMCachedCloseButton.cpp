/*
 * Keeps downloaded close buttons: a record with separate layouts for the two orientations, a
 * database with one row per button name, and a loader that fills both the cache folder and the
 * table. The loader takes a name and a URL, expands the bundle once its property list has been
 * found readable, and turns that list into a row. Rows are only inserted or deleted, never
 * changed, so their order is also the buttons' age. The folder and the row are removed by separate
 * methods, and a folder that ends up without a row is taken away again after a download.
 */
#include "src/mirabel/ads/MMCachedCloseButton.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Text.h"
#include "src/mirabel/ads/MMAdStatements.h"
#include "src/mirabel/ads/MMCachedAd.h"
#include "src/mirabel/ads/MMCachedAdDatabase.h"
#include "src/mirabel/ads/MirabelAdServer.h"
#include "src/mirabel/ads/MirabelAdView.h"
#include "src/mirabel/ads/MirabelZip.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"

#include <sqlite3.h>

#include <algorithm>

namespace quillan::mirabel {

using foundation::Array;
using foundation::Date;
using foundation::Dictionary;
using foundation::Error;
using foundation::Value;

using adsql::columnText;

namespace {

// A bundle's property list, when it is a dictionary no longer than a button's list may be.
std::optional<foundation::Value> closeButtonPropertyList(const std::string& path) {
    auto bytes = foundation::FileManager::defaultManager().contentsAtPath(
        path, MMCachedCloseButtonLoader::kMaximumPropertyListLength);
    auto plist = bytes ? foundation::PropertyList::read(*bytes) : std::nullopt;
    // A missing file, unreadable content and a list of another type all end here, so callers may
    // use dictionary() on the result without a further test.
    if (!plist || !plist->isDictionary()) return std::nullopt;
    return plist;
}

// The fields are filled by position, and the first ones are all texts, so a swapped pair would
// still compile. The folder is given as a function, so its path is not worked out while statics
// are being initialized.
const MMBundleCache::Kind kCloseButtonCacheKind{"close button",
                                                "close buttons",
                                                "close-button cache",
                                                kMMCloseButtonCacheDatabaseFile,
                                                &MirabelAdServer::cachedCloseButtonsFolderPath,
                                                MMCachedCloseButtonDatabase::kMaximumCacheBytes,
                                                kMMCloseButtonsRefusedForRoom};

// Returns the slot itself, so that sharedInstance can fill it and resetSharedInstance can empty
// it. The slot is never destroyed, which keeps it usable during exit.
std::shared_ptr<MMCachedCloseButtonDatabase>& sharedCloseButtons() {
    static auto* shared = new std::shared_ptr<MMCachedCloseButtonDatabase>();
    return *shared;
}

// One statement: only the table is made (the index after the first ";" is not run).
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS cachedCloseButtons ( closebuttonName CHAR(50) NOT NULL PRIMARY KEY, "
    "horizonalImageName CHAR(50), horizonalHitImageName CHAR(50), horizonalCornerPlacement INT, horizonalWidth INT, "
    "horizonalHeight INT, horizonalCornerOffsetX INT, horizonalCornerOffsetY INT, horizonalHitX1 INT, horizonalHitY1 "
    "INT, horizonalHitX2 INT, horizonalHitY2 INT, verticalImageName CHAR(50), verticalHitImageName CHAR(50), "
    "verticalCornerPlacement INT, verticalWidth INT, verticalHeight INT, verticalCornerOffsetX INT, "
    "verticalCornerOffsetY INT, verticalHitX1 INT, verticalHitY1 INT, verticalHitX2 INT, verticalHitY2 INT);CREATE "
    "INDEX IF NOT EXISTS closebuttonNameIndx ON cachedCloseButtons(closebuttonName);";
// The 23 columns stand in the order of the values insertCachedCloseButton binds. It is a plain
// INSERT: a name already in the table breaks the primary key and the statement fails, leaving the
// old row as it was.
constexpr const char* kInsert =
    "INSERT INTO cachedCloseButtons (closebuttonName,horizonalImageName,horizonalHitImageName,"
    "horizonalCornerPlacement,horizonalWidth,horizonalHeight,horizonalCornerOffsetX,horizonalCornerOffsetY,"
    "horizonalHitX1,horizonalHitY1,horizonalHitX2,horizonalHitY2, verticalImageName,verticalHitImageName,"
    "verticalCornerPlacement,verticalWidth,verticalHeight,verticalCornerOffsetX,verticalCornerOffsetY,verticalHitX1,"
    "verticalHitY1,verticalHitX2,verticalHitY2) VALUES (?1, ?2, ?3,?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
    "?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23);";
// closebuttonFromQueryStatement reads these columns by position, so a column added or moved here
// must change there too. The text ends in a space so that a WHERE clause can be appended directly.
constexpr const char* kSelect =
    "SELECT closebuttonName,horizonalImageName,horizonalHitImageName,horizonalCornerPlacement,horizonalWidth,"
    "horizonalHeight,horizonalCornerOffsetX,horizonalCornerOffsetY,horizonalHitX1,horizonalHitY1,horizonalHitX2,"
    "horizonalHitY2,verticalImageName,verticalHitImageName,verticalCornerPlacement,verticalWidth,verticalHeight,"
    "verticalCornerOffsetX,verticalCornerOffsetY,verticalHitX1,verticalHitY1,verticalHitX2,verticalHitY2 FROM "
    "cachedCloseButtons ";

// A missing text is stored as the text "(null)", as rows have always held it.
Value nullableText(const std::optional<std::string>& text) { return Value(text.value_or("(null)")); }

// An image name of a button's property list: one plain file name inside the button's folder.
std::optional<std::string> imageNameOf(const Value& value) {
    // A key that is missing or holds something other than text gives no name and is not logged.
    const std::string* text = value.string();
    if (!text) return std::nullopt;
    // Refusing drops this one image name only; the rest of the button is still recorded. For
    // example, "images/close.png" has two components and is refused, while "close.png" is kept.
    if (!isSinglePathComponent(*text)) {
        manager().log("refused the image \"%s\" of a close button: it is not a single file name", text->c_str());
        return std::nullopt;
    }
    return *text;
}

} // namespace

// ---- Record ------------------------------------------------------------------------------------------------

std::shared_ptr<MMCachedCloseButton> MMCachedCloseButton::initWithDictionary(const Dictionary& d) {
    // The keys here are the table's column names. They differ from those of a bundle's own
    // property list, which updateDatabaseWithCloseButtonsPlistFile reads.
    auto button = std::make_shared<MMCachedCloseButton>();
    // Takes a value only when it is text; a number under the key is not converted and leaves the
    // field unset.
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (const std::string* value = d[key].string()) return *value;
        return std::nullopt;
    };
    button->closebuttonName = text("closebuttonName");
    // The record is still returned, but without a name, and insertCachedCloseButton then refuses
    // it.
    if (button->closebuttonName && !isCacheFolderName(*button->closebuttonName)) button->closebuttonName.reset();
    button->horizonalImageName = imageNameOf(d["horizonalImageName"]);
    button->horizonalHitImageName = imageNameOf(d["horizonalHitImageName"]);
    // Expected as a number here, whereas a bundle's list gives the corner as a word that
    // closebuttonCornerPlacement translates.
    button->horizonalCornerPlacement = int32Of(d["horizonalCornerPlacement"]);
    button->horizonalWidth = int32Of(d["horizonalWidth"]);
    button->horizonalHeight = int32Of(d["horizonalHeight"]);
    button->horizonalCornerOffsetX = int32Of(d["horizonalCornerOffsetX"]);
    button->horizonalCornerOffsetY = int32Of(d["horizonalCornerOffsetY"]);
    button->horizonalHitX1 = int32Of(d["horizonalHitX1"]);
    button->horizonalHitY1 = int32Of(d["horizonalHitY1"]);
    button->horizonalHitX2 = int32Of(d["horizonalHitX2"]);
    button->horizonalHitY2 = int32Of(d["horizonalHitY2"]);
    button->verticalImageName = imageNameOf(d["verticalImageName"]);
    button->verticalHitImageName = imageNameOf(d["verticalHitImageName"]);
    button->verticalCornerPlacement = int32Of(d["verticalCornerPlacement"]);
    button->verticalWidth = int32Of(d["verticalWidth"]);
    button->verticalHeight = int32Of(d["verticalHeight"]);
    button->verticalCornerOffsetX = int32Of(d["verticalCornerOffsetX"]);
    button->verticalCornerOffsetY = int32Of(d["verticalCornerOffsetY"]);
    button->verticalHitX1 = int32Of(d["verticalHitX1"]);
    button->verticalHitY1 = int32Of(d["verticalHitY1"]);
    button->verticalHitX2 = int32Of(d["verticalHitX2"]);
    button->verticalHitY2 = int32Of(d["verticalHitY2"]);
    return button;
}

// Nothing when the button has no name or its name cannot name a folder of the cache.
std::optional<std::string> MMCachedCloseButton::path() const {
    return cacheFolderPath(MirabelAdServer::cachedCloseButtonsFolderPath(), closebuttonName);
}

// Asks the disk alone: neither the button's row nor the presence of its images is checked.
bool MMCachedCloseButton::availableInCacheFolder() const {
    auto folder = path();
    return folder && foundation::FileManager::defaultManager().fileExistsAtPath(*folder);
}

// The default answers only a value that is neither number nor text. Numbers and texts go to their
// own readers, which are handed the present time instead of the default.
std::optional<Date> MMCachedCloseButton::dateFromObject(const Value& object, const std::optional<Date>& defaultDate) {
    if (object.isNumber()) return MMCachedAd::dateFromTimeIntervalNumber(object, Date::now());
    if (const std::string* text = object.string()) return dateFromISO8601String(*text, Date::now());
    return defaultDate;
}

// The pattern covers the calendar day alone, as in "2012-03-09".
std::optional<Date> MMCachedCloseButton::dateFromISO8601String(const std::string& text, const std::optional<Date>&) {
    return dateFromLocalText(text, "yyyy-MM-dd");
}


// ---- Database ----------------------------------------------------------------------------------------------

std::shared_ptr<MMCachedCloseButtonDatabase> MMCachedCloseButtonDatabase::sharedInstance() {
    return adsql::sharedDatabase(sharedCloseButtons());
}

// Empties the slot only; code that still holds the shared pointer keeps its database open.
void MMCachedCloseButtonDatabase::resetSharedInstance() { sharedCloseButtons().reset(); }

bool MMCachedCloseButtonDatabase::databaseExists() { return databaseExistsInDocumentsSubdir(kDBName, kDBSubdir); }

MMCachedCloseButtonDatabase::MMCachedCloseButtonDatabase()
    : MMSQLite3DB(kDBName, kDBSubdir), MMBundleCache(kCloseButtonCacheKind) {
    prepare();
}

// The file is opened in the body, before prepare, because prepare creates the table only on a
// database that opened.
MMCachedCloseButtonDatabase::MMCachedCloseButtonDatabase(const std::string& path)
    : MMBundleCache(kCloseButtonCacheKind) {
    openDBAtPath(path);
    prepare();
}

void MMCachedCloseButtonDatabase::prepare() {
    if (dbOK()) createTables();
}

// The primary key already gives SQLite an index on the name, so lookups by name do not depend on
// the index statement that is not run.
bool MMCachedCloseButtonDatabase::createCloseButtonsTable() { return adsql::createTable(database(), kCreateTable); }

// The name becomes a folder name in the cache, so a record without a usable one is turned away
// before any SQL. True means that a new row was made.
bool MMCachedCloseButtonDatabase::insertCachedCloseButton(const MMCachedCloseButton& b) {
    if (!b.closebuttonName || !isCacheFolderName(*b.closebuttonName)) {
        manager().log("refused a close button without a usable name");
        return false;
    }
    // Bound by position: the first value goes to ?1 and the last to ?23. Most neighbours are plain
    // integers, so SQLite would accept two swapped ones without complaint.
    std::vector<Value> values{
        nullableText(b.closebuttonName),   nullableText(b.horizonalImageName), nullableText(b.horizonalHitImageName),
        Value(b.horizonalCornerPlacement), Value(b.horizonalWidth),           Value(b.horizonalHeight),
        Value(b.horizonalCornerOffsetX),   Value(b.horizonalCornerOffsetY),   Value(b.horizonalHitX1),
        Value(b.horizonalHitY1),           Value(b.horizonalHitX2),           Value(b.horizonalHitY2),
        nullableText(b.verticalImageName), nullableText(b.verticalHitImageName), Value(b.verticalCornerPlacement),
        Value(b.verticalWidth),            Value(b.verticalHeight),           Value(b.verticalCornerOffsetX),
        Value(b.verticalCornerOffsetY),    Value(b.verticalHitX1),            Value(b.verticalHitY1),
        Value(b.verticalHitX2),            Value(b.verticalHitY2),
    };
    Error error;
    auto statement = adsql::prepare(database(), kInsert, values, &error);
    if (!statement) {
        manager().logDebug("insert close button failed: '%s'", adsql::message(error).c_str());
        return false;
    }
    // A duplicate name shows up here, when the statement runs, not when it is prepared.
    if (!statement->run(&error)) {
        manager().logInternal("insert close button failed: '%s'", adsql::message(error).c_str());
        return false;
    }
    manager().logDebug("inserted close button with id: %s", b.closebuttonName->c_str());
    return true;
}

// A button already in the table is left untouched and the answer is false, so false does not by
// itself mean that something failed. If the lookup fails, the insert is tried, and the primary key
// still prevents a second row.
bool MMCachedCloseButtonDatabase::updateOrInsertCachedCloseButton(const MMCachedCloseButton& button) {
    if (button.closebuttonName && haveCloseButtonWithID(*button.closebuttonName)) return false;
    return insertCachedCloseButton(button);
}

// A null result means either that there is no such button or that the query failed. The name is
// the primary key, so at most one row sets the result.
std::shared_ptr<MMCachedCloseButton> MMCachedCloseButtonDatabase::closebuttonWithName(const std::string& name) {
    std::shared_ptr<MMCachedCloseButton> button;
    if (!adsql::eachRow(database(), std::string(kSelect) + "WHERE closebuttonName = ?1;", {Value(name)},
                        "Error checking db for ad existance",
                        [&](store::SqliteStatement& row) { button = closebuttonFromQueryStatement(row.handle()); }))
        return nullptr;
    return button;
}

// An empty table gives an empty list; nothing at all means that the query failed, and rows read
// before the failure are dropped.
std::optional<std::vector<std::shared_ptr<MMCachedCloseButton>>> MMCachedCloseButtonDatabase::retrieveAllCloseButtons() {
    std::vector<std::shared_ptr<MMCachedCloseButton>> buttons;
    if (!adsql::eachRow(database(), kSelect, {}, "retrieve all close buttons failed", [&](store::SqliteStatement& row) {
            buttons.push_back(closebuttonFromQueryStatement(row.handle()));
        }))
        return std::nullopt;
    return buttons;
}

// A failed query also answers false, so false means "not known to be held".
bool MMCachedCloseButtonDatabase::haveCloseButtonWithID(const std::string& name) {
    long long count = 0;
    if (!adsql::eachRow(database(), "select count(*) from cachedCloseButtons where closebuttonName = ?1", {Value(name)},
                        "Error checking db for ad existance",
                        [&](store::SqliteStatement& row) { count = row.integer(0); }))
        return false;
    return count != 0;
}

bool MMCachedCloseButtonDatabase::haveCloseButtonWithIDAndLastModDate(const std::string& name,
                                                                      const std::optional<Date>& date) {
    // The table has no date column, so a date can never be matched: with one the answer is false
    // even for a button that is held, and without one the name alone decides.
    if (!date) return haveCloseButtonWithID(name);
    return false;
}

// Deletes rows only; the buttons' folders stay on disk.
bool MMCachedCloseButtonDatabase::deleteAllCloseButtons() {
    return adsql::run(database(), {{"DELETE FROM cachedCloseButtons", {}}}, "delete all close buttons failed", false);
}

// Deletes the folder only; the row is left for deleteEntryRow.
bool MMCachedCloseButtonDatabase::deleteCachedCloseButtonWithID(const std::string& name) {
    auto folder = cacheFolderPath(MirabelAdServer::cachedCloseButtonsFolderPath(), name);
    // Stops before anything is removed: a name that is no plain folder name could otherwise lead
    // the deletion outside this button's folder.
    if (!folder) {
        manager().log("refused to delete the folder of the close button \"%s\": the name cannot name a folder of the cache",
                      name.c_str());
        return false;
    }
    // A folder already gone counts as a failure, so a second call for the same name answers false.
    if (!foundation::FileManager::defaultManager().fileExistsAtPath(*folder)) {
        manager().logInternal("error deleting cached close button folder (%s): %s", name.c_str(), "no such folder");
        return false;
    }
    std::string why;
    if (!MirabelZip::removeItem(*folder, &why)) {
        manager().logInternal("error deleting cached close button folder (%s): %s", name.c_str(), why.c_str());
        return false;
    }
    manager().logInternal("deleted folder for expired close button: %s", name.c_str());
    return true;
}

// A new row gets the highest rowid in use plus one. With rows 1, 2 and 3, deleting 3 lets the next
// button take 3 again, which still sorts last; deleting 1 leaves 2 as the oldest. The query's
// result is not passed on, so a failure can leave the list empty or short.
std::vector<std::string> MMCachedCloseButtonDatabase::entriesOldestFirst() {
    std::vector<std::string> names;
    // A row is never updated: the order the rows were made is the order the buttons came.
    adsql::eachRow(database(), "SELECT closebuttonName FROM cachedCloseButtons ORDER BY rowid", {},
                   "close buttons by age select failed",
                   [&](store::SqliteStatement& row) { names.push_back(row.text(0)); });
    return names;
}

// Several ads may share a button; the set holds its name once. An ad that names no button adds
// nothing.
std::set<std::string> MMCachedCloseButtonDatabase::entriesInUse() {
    // The close buttons of the ads on screen.
    std::set<std::string> names;
    for (const auto& ad : MirabelAdView::adsOnScreen())
        if (ad->closeButtonLibID) names.insert(*ad->closeButtonLibID);
    return names;
}

// Removes the row and leaves the folder alone, the counterpart of deleteCachedCloseButtonWithID.
bool MMCachedCloseButtonDatabase::deleteEntryRow(const std::string& name) {
    return adsql::run(database(), {{"DELETE FROM cachedCloseButtons WHERE closebuttonName = ?1", {Value(name)}}},
                      "delete close button failed", false);
}

// Column numbers follow kSelect and start at 0, while the parameters of kInsert start at 1: the
// name is column 0 here and ?1 there, and the last hit coordinate is column 22 here and ?23 there.
std::shared_ptr<MMCachedCloseButton> MMCachedCloseButtonDatabase::closebuttonFromQueryStatement(sqlite3_stmt* s) {
    auto b = std::make_shared<MMCachedCloseButton>();
    // SQLite's text pointer is valid only until the statement moves on, so each text is taken into
    // a string of the record's own.
    auto text = [&](int column) { return MMCachedAdDatabase::stringFromCStringOrNil(columnText(s, column)); };
    // SQLite gives 0 for a NULL column, so an absent number cannot be told from a stored 0.
    auto number = [&](int column) { return sqlite3_column_int(s, column); };
    b->closebuttonName = text(0);
    b->horizonalImageName = text(1);
    b->horizonalHitImageName = text(2);
    b->horizonalCornerPlacement = number(3);
    b->horizonalWidth = number(4);
    b->horizonalHeight = number(5);
    b->horizonalCornerOffsetX = number(6);
    b->horizonalCornerOffsetY = number(7);
    b->horizonalHitX1 = number(8);
    b->horizonalHitY1 = number(9);
    b->horizonalHitX2 = number(10);
    b->horizonalHitY2 = number(11);
    b->verticalImageName = text(12);
    b->verticalHitImageName = text(13);
    b->verticalCornerPlacement = number(14);
    b->verticalWidth = number(15);
    b->verticalHeight = number(16);
    b->verticalCornerOffsetX = number(17);
    b->verticalCornerOffsetY = number(18);
    b->verticalHitX1 = number(19);
    b->verticalHitY1 = number(20);
    b->verticalHitX2 = number(21);
    b->verticalHitY2 = number(22);
    return b;
}

// ---- Loader ---------------------------------------------------------------------------------------------------

std::string MMCachedCloseButtonLoader::couldNotFetchMessage() const {
    return "could not fetch close button " + closebuttonName_.value_or("(null)") + " from server";
}

// Does not look in the database first: a button that is already held is fetched again, and a
// caller wanting to avoid that must ask beforehand.
bool MMCachedCloseButtonLoader::downloadCloseButton(const std::string& name, const std::string& url) {
    if (!isCacheFolderName(name)) {
        manager().log("refused the close button \"%s\": its name cannot name a folder of the close-button cache", name.c_str());
        return false;
    }
    manager().logInternal("downloading close button %s from closebutton server", name.c_str());
    // Set before the load starts, because the steps after the download and the message for a
    // failed fetch both read it.
    closebuttonName_ = name;
    startCloseButtonLoadFromURL(url);
    return true;
}

void MMCachedCloseButtonLoader::processDownloadedCloseButtonBundle() {
    if (!closebuttonName_ || !isCacheFolderName(*closebuttonName_)) return;
    auto database = MMCachedCloseButtonDatabase::sharedInstance();
    if (!database) {
        // A folder needs its row: without the database nothing is cached (nor counted).
        manager().log("not caching the close button %s: the close-button database cannot be opened",
                      closebuttonName_->c_str());
        return;
    }
    const std::string folder = MirabelAdServer::cachedCloseButtonsFolderPath() + "/" + *closebuttonName_;
    // The folder is looked for as well as the result of the expansion, since the row must not be
    // written for a folder that is not there.
    if (expandDownloadedCloseButtonBundle() && foundation::FileManager::defaultManager().isDirectory(folder)) {
        updateDatabaseWithCloseButtonsPlistFile();
        // The result of the insert is not looked at, so this covers a list that made no row. A
        // name that had a row before keeps that row, as the insert cannot replace it.
        database->removeFolderWithoutRow(*closebuttonName_);
    } else {
        manager().logInternal("folder for downloaded close button not found after unzipping: %s", folder.c_str());
    }
}

bool MMCachedCloseButtonLoader::expandDownloadedCloseButtonBundle() {
    // A file set by a test takes the place of the downloaded one.
    const auto& archive = testFilePath_ ? testFilePath_ : filePath();
    if (!archive || !closebuttonName_) return false;
    auto database = MMCachedCloseButtonDatabase::sharedInstance();
    if (!database) return false;
    // Only the name is given, as a close button carries no version. The object is passed on by
    // address and must live until the expansion has returned.
    auto admission = database->admit(*closebuttonName_);
    // A bundle without its property list would make no row: it is refused before it takes room.
    const std::string plistName = *closebuttonName_ + ".plist";
    // Looks for the list under the button's own name: for a button named "CornerA" it must be
    // "CornerA.plist" at the top of the expanded folder. The same reader is used again when the
    // row is made, so both steps accept the same lists.
    auto hasPropertyList = [&plistName](const std::string& staged) {
        return closeButtonPropertyList(staged + "/" + plistName).has_value();
    };
    return MirabelAdServer::expandZipFileAtPath(*archive, MirabelAdServer::cachedCloseButtonsFolderPath(),
                                                *closebuttonName_, &admission, hasPropertyList);
}

// The words must match exactly, including case. Anything else, such as "MMCloseButtonLowerLeft" or
// an empty text, becomes the other corner.
int MMCachedCloseButtonLoader::closebuttonCornerPlacement(const std::string& placement) {
    if (placement == "MMCloseButtonUpperRight") return kMMCloseButtonUpperRight;
    if (placement == "MMCloseButtonLowerRight") return kMMCloseButtonLowerRight;
    if (placement == "MMCloseButtonUpperLeft") return kMMCloseButtonUpperLeft;
    return kMMCloseButtonOtherCorner;
}

// Reads the list from the folder already moved into the cache, so it has to run after the
// expansion. True only when a new row was inserted; a button that already has one gives false.
bool MMCachedCloseButtonLoader::updateDatabaseWithCloseButtonsPlistFile() {
    if (!closebuttonName_ || !isCacheFolderName(*closebuttonName_)) return false;
    const std::string folder = MirabelAdServer::cachedCloseButtonsFolderPath() + "/" + *closebuttonName_;
    auto plist = closeButtonPropertyList(folder + "/" + *closebuttonName_ + ".plist");
    if (!plist) return false;
    // Refers into plist, which therefore has to stay alive as long as d is used.
    const Dictionary& d = *plist->dictionary();
    MMCachedCloseButton b;
    // The name comes from the loader, not from the list, so the row and the folder always carry
    // the same name.
    b.closebuttonName = closebuttonName_;
    b.horizonalWidth = int32Of(d["horizonalWidth"]);
    b.horizonalHeight = int32Of(d["horizonalHeight"]);
    b.horizonalCornerOffsetX = int32Of(d["horizonalCornerOffsetX"]);
    b.horizonalCornerOffsetY = int32Of(d["horizonalCornerOffsetY"]);
    b.horizonalHitX1 = int32Of(d["horizonalHitX1"]);
    b.horizonalHitY1 = int32Of(d["horizonalHitY1"]);
    b.horizonalHitX2 = int32Of(d["horizonalHitX2"]);
    b.horizonalHitY2 = int32Of(d["horizonalHitY2"]);
    // The list calls its images assets, while the record and the table call them image names; this
    // is where one becomes the other.
    b.horizonalImageName = imageNameOf(d["horizonalAdAsset"]);
    b.horizonalHitImageName = imageNameOf(d["horizonalHitAsset"]);
    // One placement for both orientations, as the bundles have always said it.
    if (const Value* placement = d.find("horizonalcornerplacement"))
        b.horizonalCornerPlacement = closebuttonCornerPlacement(placement->isString() ? *placement->string() : "");
    // Copied after the placement above has been read. When the list has no placement, both
    // orientations keep the record's initial value.
    b.verticalCornerPlacement = b.horizonalCornerPlacement;
    b.verticalImageName = imageNameOf(d["verticalAdAsset "]);
    b.verticalHitImageName = imageNameOf(d["verticalHitAsset"]);
    b.verticalWidth = int32Of(d["verticalWidth"]);
    b.verticalHeight = int32Of(d["verticalHeight"]);
    b.verticalCornerOffsetX = int32Of(d["verticalCornerOffsetX"]);
    b.verticalCornerOffsetY = int32Of(d["verticalCornerOffsetY"]);
    b.verticalHitX1 = int32Of(d["verticallHitX1"]);
    b.verticalHitY1 = int32Of(d["verticallHitY1"]);
    b.verticalHitX2 = int32Of(d["verticallHitX2"]);
    b.verticalHitY2 = int32Of(d["verticallHitY2"]);
    auto database = MMCachedCloseButtonDatabase::sharedInstance();
    // Inserts directly, without asking first whether the name is known; the table's primary key
    // decides.
    return database && database->insertCachedCloseButton(b);
}

// Makes sure that a button has a row without reading its property list: an unknown name gets a row
// with nothing but the name filled in by this method.
std::shared_ptr<MMCachedCloseButton> MMCachedCloseButtonLoader::updateDatabaseWithDownloadedCloseButton() {
    auto database = MMCachedCloseButtonDatabase::sharedInstance();
    if (!database || !closebuttonName_) return nullptr;
    auto button = database->closebuttonWithName(*closebuttonName_);
    if (button) {
        manager().logDebug("downloaded closebutton update: %s", closebuttonName_->c_str());
    } else {
        button = std::make_shared<MMCachedCloseButton>();
        button->closebuttonName = closebuttonName_;
        manager().logDebug("downloaded new closebutton: %s", closebuttonName_->c_str());
    }
    // For a button found above this writes nothing. The result is not looked at, so the returned
    // record does not prove that a row exists.
    database->updateOrInsertCachedCloseButton(*button);
    return button;
}

// Stores a row from the dictionary alone, fetching no bundle and making no folder. A dictionary
// without a usable name is refused by the insert, and a name already known keeps its old row.
void MMCachedCloseButtonLoader::loadCloseButtonFromDictionary(const Dictionary& dictionary) {
    auto button = MMCachedCloseButton::initWithDictionary(dictionary);
    if (auto database = MMCachedCloseButtonDatabase::sharedInstance()) database->updateOrInsertCachedCloseButton(*button);
}

} // namespace quillan::mirabel
