/*
 * Keeps tracked events in an SQLite table until the server has acknowledged them. Opening moves an
 * older library's file into place, brings the tables up to date and gives queued rows that lack
 * one an event id. An insert then classifies the event against the statistics of its type and
 * stores the row together with the new statistics. Queued rows are read back for upload, marked as
 * broadcast once their ids are confirmed, and deleted in a separate step. The statistics live in
 * eventMaxTimestamps and in mostRecentEvents_, and an insert changes the map after its transaction
 * has committed.
 */
#include "src/mirabel/tracking/MirabelTrackedEventDatabase.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Text.h"
#include "src/formats/AppDocuments.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"

#include <sqlite3.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace quillan::mirabel {

using foundation::Array;
using foundation::Date;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Set when this process moved an older library's database into place.
bool needsMigrationToV2 = false;
// Set before initializeClass() does its work, so the upgrade is tried once per process, whether it
// succeeds or not, unless resetClassForTesting() clears it.
bool classInitialized = false;

// Written to text columns for an absent value. It reads back as this text and not as nullopt, so
// an event without an ad id returns with the adID "(null)", which isAdEvent() does not count as an
// ad id. It also serves as the type name under which events without a type are counted.
constexpr const char* kNullText = "(null)";

// The columns a row is written and read with, in this order (dbID and wasBroadcast aside).
constexpr const char* kInsertSQL =
    "INSERT INTO v2TrackedEvents (wasBroadcast, timestamp, eventType, adID, connStatus, latitude, longitude, altitude, "
    "horizontalAccuracy, verticalAccuracy, isFirstEver, isFirstForMonth, isFirstForDay, isFirstForHour, countForMonth, "
    "countForDay, countForHour, runID, runNumber, runDuration, adExit, userCount, userDuration, userDict, stringValues, "
    "numericValues, durationValues, breadcrumbs, appVersion, systemVersion, hardwareVersion, eventID, adChildAdID, "
    "adParentAdID, adIsAClone) VALUES (0, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
    "?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33, ?34);";
// Shares parameters ?1 to ?34 with the insert, so bindRow() can fill both; ?35 picks the row.
// Setting wasBroadcast to 0 puts the rewritten row back among the queued ones, even if it had been
// marked as sent.
constexpr const char* kUpdateSQL =
    "UPDATE v2TrackedEvents SET wasBroadcast = 0, timestamp = ?1, eventType = ?2, adID = ?3, connStatus = ?4, "
    "latitude = ?5, longitude = ?6, altitude = ?7, horizontalAccuracy = ?8, verticalAccuracy = ?9, isFirstEver = ?10, "
    "isFirstForMonth = ?11, isFirstForDay = ?12, isFirstForHour = ?13, countForMonth = ?14, countForDay = ?15, "
    "countForHour = ?16, runID = ?17, runNumber = ?18, runDuration = ?19, adExit = ?20, userCount = ?21, "
    "userDuration = ?22, userDict = ?23, stringValues = ?24, numericValues = ?25, durationValues = ?26, "
    "breadcrumbs = ?27, appVersion = ?28, systemVersion = ?29, hardwareVersion = ?30, eventID = ?31, "
    "adChildAdID = ?32, adParentAdID = ?33, adIsAClone = ?34 WHERE dbID = ?35;";
// Column 0 is dbID, and columns 1 to 34 carry the same numbers as the insert's parameters: runID
// is ?17 there and column 17 here. eventFromRow() and the run filter in
// retrieveQueuedEventsExcludeCurrentRun() read by these positions, so a column put in the middle
// shifts the ones after it.
constexpr const char* kSelectSQL =
    "SELECT dbID, timestamp, eventType, adID, connStatus, latitude, longitude, altitude, horizontalAccuracy, "
    "verticalAccuracy, isFirstEver, isFirstForMonth, isFirstForDay, isFirstForHour, countForMonth, countForDay, "
    "countForHour, runID, runNumber, runDuration, adExit, userCount, userDuration, userDict, stringValues, "
    "numericValues, durationValues, breadcrumbs, appVersion, systemVersion, hardwareVersion, eventID, adChildAdID, "
    "adParentAdID, adIsAClone FROM v2TrackedEvents WHERE wasBroadcast = 0 ORDER BY dbID;";

// ---- Calendar -----------------------------------------------------------------------------------

// The device's calendar in its time zone, made again when the zone changes.
icu::Calendar* deviceCalendar() {
    // Kept per thread, since partsOf() and startsOf() change the calendar they get by setting its
    // time. The pointer stays owned here and may be replaced by a later call on the same thread
    // that finds another zone, so callers fetch it afresh and set the time before reading fields.
    thread_local std::unique_ptr<icu::Calendar> calendar;
    thread_local std::string zone;
    std::string current = foundation::systemTimeZoneName();
    if (!calendar || zone != current) {
        UErrorCode status = U_ZERO_ERROR;
        calendar = std::make_unique<icu::GregorianCalendar>(
            icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(current)), status);
        // A failed construction leaves null, which callers have to handle. The next call tries
        // again because the pointer is empty, even though the zone name is remembered below.
        if (U_FAILURE(status)) calendar.reset();
        zone = current;
    }
    return calendar.get();
}

struct CalendarParts {
    int year = 0, month = 0, day = 0, hour = 0;
    bool operator==(const CalendarParts&) const = default;
};

// Splits a time into local fields for checkFirstsInEvent(). ICU takes milliseconds, hence the
// factor of 1000, and counts months from 0, so June is 5; that does not matter here, as months are
// just compared with each other. Without a calendar the four fields stay 0, so two such results
// look like the same hour.
CalendarParts partsOf(double unixSeconds) {
    CalendarParts parts;
    icu::Calendar* calendar = deviceCalendar();
    if (!calendar) return parts;
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(unixSeconds * 1000.0, status);
    parts.year = calendar->get(UCAL_EXTENDED_YEAR, status);
    parts.month = calendar->get(UCAL_MONTH, status);
    parts.day = calendar->get(UCAL_DAY_OF_MONTH, status);
    parts.hour = calendar->get(UCAL_HOUR_OF_DAY, status);
    return parts;
}

struct PeriodStarts {
    double month = 0, day = 0, hour = 0; // seconds since 1970
};

// Rounds a time down by clearing fields on one calendar, from small to large, so the order of the
// steps matters: 14 June 07:30:12 gives 07:00 that day, then 00:00, then 1 June 00:00. Each
// getTime() takes in the fields cleared so far. Without a calendar the three starts equal the
// given time itself.
PeriodStarts startsOf(double unixSeconds) {
    PeriodStarts starts{unixSeconds, unixSeconds, unixSeconds};
    icu::Calendar* calendar = deviceCalendar();
    if (!calendar) return starts;
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(unixSeconds * 1000.0, status);
    calendar->set(UCAL_MILLISECOND, 0);
    calendar->set(UCAL_SECOND, 0);
    calendar->set(UCAL_MINUTE, 0);
    starts.hour = calendar->getTime(status) / 1000.0;
    calendar->set(UCAL_HOUR_OF_DAY, 0);
    starts.day = calendar->getTime(status) / 1000.0;
    calendar->set(UCAL_DAY_OF_MONTH, 1);
    starts.month = calendar->getTime(status) / 1000.0;
    return starts;
}

// ---- Column texts ---------------------------------------------------------------------------------

std::string textOrNull(const std::optional<std::string>& text) { return text ? *text : kNullText; }

// A dictionary or array column: its old-style text with every key and string quoted, "{}" for
// none (as rows have always held it, breadcrumbs included).
std::string collectionText(const Value& value) {
    if (value.count() == 0) return "{}";
    auto text = foundation::PropertyList::writeOldStyle(value);
    // A collection that the property list writer cannot express is stored as "{}" too, so the row
    // still goes in, without that collection.
    return text ? *text : "{}";
}

// A column's text back as a property list: as it stands, and when that does not read (a row an
// older version wrote with bare values), with its values quoted.
std::optional<Value> readCollection(const std::string& text) {
    // Has to come before parsing: an empty breadcrumbs column also holds "{}", which would
    // otherwise read as a dictionary where an array is expected.
    if (text.empty() || text == "{}") return std::nullopt;
    if (auto value = foundation::PropertyList::readOldStyle(text)) return value;
    return foundation::PropertyList::readOldStyle(MirabelTrackedEventDatabase::fixPropertyListFromStringsString(text));
}

// Text that is unreadable or holds another kind of value gives an empty dictionary, so one bad
// column does not keep the rest of the row from being read.
Dictionary dictionaryColumn(const std::string& text) {
    auto value = readCollection(text);
    if (!value || !value->isDictionary()) return {};
    return std::move(*value->dictionary());
}

// The same leniency for breadcrumbs: a value that is not an array counts as no breadcrumbs.
Array arrayColumn(const std::string& text) {
    auto value = readCollection(text);
    if (!value || !value->isArray()) return {};
    return std::move(*value->array());
}

std::optional<std::string> textColumn(sqlite3_stmt* statement, int column) {
    // Null stands for SQL NULL, as in a row older than the column. The text is fetched before its
    // size, because SQLite may convert the value for this call and sqlite3_column_bytes() then
    // counts the converted text. Using that size also keeps a text with zero bytes inside whole.
    const unsigned char* text = sqlite3_column_text(statement, column);
    if (!text) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// Read as 64 bits, since an unsigned value such as 3000000000 does not fit a signed 32-bit read;
// the cast then gives it back unchanged.
std::uint32_t unsignedColumn(sqlite3_stmt* statement, int column) {
    return static_cast<std::uint32_t>(sqlite3_column_int64(statement, column));
}

int columnInt(sqlite3_stmt* statement, int column) { return static_cast<int>(sqlite3_column_int64(statement, column)); }

// Binds the 34 values a row is written with, from `first` on, in the order of the statements above;
// answers the bytes of the texts bound.
std::size_t bindRow(store::SqliteStatement& statement, const MirabelTrackedEvent& event, int first) {
    // One running index serves the 34 calls below, so their order is the binding: adding, dropping
    // or moving a call shifts the values after it and has to be matched in the insert, update and
    // select statements and in eventFromRow().
    int i = first;
    std::size_t bytes = 0;
    // Counts a text on its way to the statement. Numbers add nothing, so the sum that
    // insertTrackedEventToQueue() holds against kMaximumRowBytes covers texts alone; an absent
    // text counts the 6 bytes of "(null)" and an empty collection the 2 of "{}".
    auto text = [&](std::string value) {
        bytes += value.size();
        return value;
    };
    const auto& fix = event.location;
    // An absent timestamp is stored as 0, so it comes back as the start of 1970 and not as absent.
    statement.bind(i++, Value(event.timestamp ? event.timestamp->unix() : 0.0));
    statement.bindText(i++, text(textOrNull(event.eventType)));
    statement.bindText(i++, text(textOrNull(event.adID)));
    statement.bindText(i++, text(textOrNull(event.connStatus)));
    statement.bind(i++, Value(fix ? fix->coordinate().latitude : 0.0));
    statement.bind(i++, Value(fix ? fix->coordinate().longitude : 0.0));
    statement.bind(i++, Value(fix ? fix->altitude() : 0.0));
    statement.bind(i++, Value(fix ? fix->horizontalAccuracy() : 0.0));
    statement.bind(i++, Value(fix ? fix->verticalAccuracy() : 0.0));
    statement.bindInt(i++, event.isFirstEver);
    statement.bindInt(i++, event.isFirstForMonth);
    statement.bindInt(i++, event.isFirstForDay);
    statement.bindInt(i++, event.isFirstForHour);
    statement.bindInt(i++, event.countForMonth);
    statement.bindInt(i++, event.countForDay);
    statement.bindInt(i++, event.countForHour);
    statement.bindInt(i++, event.runID);
    statement.bindInt(i++, event.runNumber);
    statement.bindInt(i++, event.runDuration);
    statement.bindInt(i++, event.adExit);
    statement.bindInt(i++, event.userCount);
    statement.bindInt(i++, event.userDuration);
    statement.bindText(i++, text(collectionText(Value(event.userDict))));
    statement.bindText(i++, text(collectionText(Value(event.stringValues))));
    statement.bindText(i++, text(collectionText(Value(event.numericValues))));
    statement.bindText(i++, text(collectionText(Value(event.durationValues))));
    statement.bindText(i++, text(collectionText(Value(event.breadcrumbs))));
    statement.bindText(i++, text(textOrNull(event.appVersion)));
    statement.bindText(i++, text(textOrNull(event.systemVersion)));
    statement.bindText(i++, text(textOrNull(event.hardwareVersion)));
    statement.bindInt(i++, event.eventID);
    statement.bindText(i++, text(textOrNull(event.adChildAdID)));
    statement.bindText(i++, text(textOrNull(event.adParentAdID)));
    statement.bindInt(i++, event.adIsAClone);
    return bytes;
}

// Rebuilds an event from a row of kSelectSQL. It starts from a blank one, because the default
// constructor would use up a new event id and fill in the current run and versions. The adVersion
// field has no column and stays unset.
MirabelTrackedEvent eventFromRow(sqlite3_stmt* row) {
    auto event = MirabelTrackedEvent::blank();
    event.dbID = columnInt(row, 0);
    // Set before the location is made, which takes this time as its own, since the table has no
    // column for the time of the fix.
    event.timestamp = Date::fromUnix(sqlite3_column_double(row, 1));
    event.eventType = textColumn(row, 2);
    event.adID = textColumn(row, 3);
    event.connStatus = textColumn(row, 4);
    double latitude = sqlite3_column_double(row, 5), longitude = sqlite3_column_double(row, 6);
    double altitude = sqlite3_column_double(row, 7);
    double horizontal = sqlite3_column_double(row, 8), vertical = sqlite3_column_double(row, 9);
    // A row written without a fix holds zeros in all five: that is no location, not a position
    // off the coast of Africa measured to the metre.
    if (latitude != 0 || longitude != 0 || altitude != 0 || horizontal != 0 || vertical != 0)
        event.location = location::Location({latitude, longitude}, altitude, horizontal, vertical, -1, -1, *event.timestamp);
    event.isFirstEver = columnInt(row, 10) != 0;
    event.isFirstForMonth = columnInt(row, 11) != 0;
    event.isFirstForDay = columnInt(row, 12) != 0;
    event.isFirstForHour = columnInt(row, 13) != 0;
    event.countForMonth = columnInt(row, 14);
    event.countForDay = columnInt(row, 15);
    event.countForHour = columnInt(row, 16);
    event.runID = unsignedColumn(row, 17);
    event.runNumber = columnInt(row, 18);
    event.runDuration = unsignedColumn(row, 19);
    event.adExit = columnInt(row, 20);
    event.userCount = columnInt(row, 21);
    event.userDuration = unsignedColumn(row, 22);
    // A NULL in a collection column becomes empty text here, which readCollection() takes as none.
    event.userDict = dictionaryColumn(textColumn(row, 23).value_or(""));
    event.stringValues = dictionaryColumn(textColumn(row, 24).value_or(""));
    event.numericValues = dictionaryColumn(textColumn(row, 25).value_or(""));
    event.durationValues = dictionaryColumn(textColumn(row, 26).value_or(""));
    event.breadcrumbs = arrayColumn(textColumn(row, 27).value_or(""));
    event.appVersion = textColumn(row, 28);
    event.systemVersion = textColumn(row, 29);
    event.hardwareVersion = textColumn(row, 30);
    event.eventID = unsignedColumn(row, 31);
    event.adChildAdID = textColumn(row, 32);
    event.adParentAdID = textColumn(row, 33);
    event.adIsAClone = columnInt(row, 34) != 0;
    return event;
}

// An acknowledged id as the server should send it: decimal digits of a 32-bit value.
std::optional<std::uint32_t> parseEventID(const std::string& text) {
    // The largest 32-bit value, 4294967295, has 10 digits, so longer text is refused at once and
    // the 64-bit sum, 9999999999 at most, cannot overflow. "4294967296" passes the loop and is
    // refused by the range test after it. A sign, a blank or another character that is not a digit
    // gives nullopt.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

} // namespace

// ---- Class set-up ---------------------------------------------------------------------------------

void MirabelTrackedEventDatabase::initializeClass() {
    // Looks for an older library's file and, when the new folder does not exist yet, moves the
    // file to where databasePath() points. The constructors and databaseExists() call this before
    // they look at the new place; later calls return here.
    if (classInitialized) return;
    classInitialized = true;
    auto& files = foundation::FileManager::defaultManager();
    std::string legacyFolder = formats::appDocumentsPath(formats::AppDocumentsPlace::MirabelTrackingV1);
    std::string legacyFile = legacyFolder + "/" + kDBName + "/" + kDBName + ".sql";
    if (!files.fileExistsAtPath(legacyFile)) return;
    manager().logDebugOrInternal("Need to perform tracking database upgrade");
    // Reported before the check for the new folder, so the manager learns of an older library even
    // when nothing is moved.
    manager().setV1Upgrade(true);

    std::string folder = MirabelAnalyticsManager::libraryDirectory() + "/" + kV2DBDocSubdir;
    if (files.fileExistsAtPath(folder)) return; // the new library already has its own: leave the old one be
    foundation::Error error;
    if (!files.createDirectoryAtPath(folder, true, &error)) {
        manager().logDebugOrInternal("Error upgrading tracking db: error while creating path '%s': %s", folder.c_str(),
                                     error.localizedDescription().c_str());
        return;
    }
    std::string file = databasePath();
    if (!files.moveItemAtPath(legacyFile, file, &error)) {
        manager().logDebugOrInternal("Error upgrading tracking db: error while moving from '%s' to '%s': '%s'",
                                     legacyFile.c_str(), file.c_str(), error.localizedDescription().c_str());
        return;
    }
    if (!files.removeItemAtPath(legacyFolder, &error)) {
        manager().logDebugOrInternal("Error upgrading tracking db: error while removing: '%s'", legacyFolder.c_str());
        return;
    }
    // Picked up by the next prepare(). The move alone changes no table: the old rows still sit in
    // trackedEvents inside the moved file until migrateDataIfNecessary() copies them.
    needsMigrationToV2 = true;
}

void MirabelTrackedEventDatabase::resetClassForTesting() {
    classInitialized = false;
    needsMigrationToV2 = false;
}

bool MirabelTrackedEventDatabase::databaseExists() {
    // Set-up comes first, so a database that has just been moved from the old place counts as
    // existing.
    initializeClass();
    return databaseExistsInDocumentsSubdir(kDBName, kV2DBDocSubdir);
}

std::string MirabelTrackedEventDatabase::databasePath() { return pathForDatabase(kDBName, kV2DBDocSubdir); }

// ---- Opening ----------------------------------------------------------------------------------------

MirabelTrackedEventDatabase::MirabelTrackedEventDatabase() {
    // May move an older file to the very path opened next. Opening first could create a new
    // database there and get in the way of the move.
    initializeClass();
    if (openDBNamed(kDBName, kV2DBDocSubdir)) prepare();
}

MirabelTrackedEventDatabase::MirabelTrackedEventDatabase(const std::string& path) {
    initializeClass();
    if (openDBAtPath(path)) prepare();
}

// Brings an opened database up to the present layout: tables, missing columns, event ids, the
// older library's rows, statistics, and last the removal of sent rows and the lower bound for new
// ids. The order counts: the id repair needs its column, and the highest id is read once the sent
// rows have been dealt with.
void MirabelTrackedEventDatabase::prepare() {
    if (!createTables()) return;
    const char* table = "v2TrackedEvents";
    // Answers true when the column was missing and has now been added; false covers both a column
    // already there and an addition that failed.
    auto addMissing = [&](const char* column, const char* definition) {
        if (columnNamedExistsInTable(column, table)) return false;
        return addColumnToTable(definition, table);
    };
    addMissing("appVersion", "appVersion CHAR(20)");
    addMissing("systemVersion", "systemVersion CHAR(20)");
    // Remembered because rows older than this column have no event id, and
    // updateEventsAsBroadcast() finds rows by that id.
    bool addedEventIDs = addMissing("eventID", "eventID INTEGER");
    // These three columns are added as a group, so the presence of the first stands for the other
    // two.
    if (!columnNamedExistsInTable("stringValues", table)) {
        addColumnToTable("stringValues TEXT", table);
        addColumnToTable("numericValues TEXT", table);
        addColumnToTable("durationValues TEXT", table);
    }
    addMissing("hardwareVersion", "hardwareVersion CHAR(20)");
    addMissing("breadcrumbs", "breadcrumbs TEXT");
    addMissing("adChildAdID", "adChildAdID CHAR(50)");
    addMissing("adParentAdID", "adParentAdID CHAR(50)");
    addMissing("adIsAClone", "adIsAClone INTEGER");
    // Rows get their ids once every column is there (the repair reads whole rows).
    if (addedEventIDs) fixEventIDs();
    if (needsMigrationToV2) {
        // Cleared before the attempt, so another database opened later in this process does not
        // start the migration again.
        needsMigrationToV2 = false;
        // Rows taken over have no event id either; without one no acknowledgement could match them.
        if (migrateDataIfNecessary()) fixEventIDs();
    }
    // Loads the statistics that checkFirstsInEvent() and the insert work from. When there was
    // nothing to migrate, they have not been read before this point.
    getMostRecentEvents();
    deleteBroadcastEvents();

    // New events get ids above every id still queued, whatever the clock says now.
    std::unique_ptr<store::SqliteStatement> statement;
    foundation::Error error;
    if (database().prepare("SELECT max(eventID) FROM v2TrackedEvents;", statement, &error) && statement->step(&error)) {
        // On a table without rows max() still answers one row, holding NULL, and just a positive
        // maximum raises the bound. A value too large for 32 bits is cut to 4294967295 before the
        // cast, which would otherwise wrap 4294967297 round to 1.
        long long highest = statement->integer(0);
        if (highest > 0) MirabelTrackedEvent::reserveEventIDsThrough(
            static_cast<std::uint32_t>(std::min<long long>(highest, std::numeric_limits<std::uint32_t>::max())));
    }
}

bool MirabelTrackedEventDatabase::execute(const std::string& sql, std::string& failure) {
    foundation::Error error;
    if (database().exec(sql, &error)) return true;
    failure = error.localizedDescription();
    return false;
}

// Runs the body between BEGIN and COMMIT, so its changes are kept together or not at all. The body
// signals failure by returning false with a reason in its argument; a COMMIT that fails is rolled
// back as well. SQLite refuses a BEGIN inside an open transaction, so a body must not call this
// method again, directly or through another method.
bool MirabelTrackedEventDatabase::runInTransaction(const std::function<bool(std::string& failure)>& body,
                                                   std::string& failure) {
    if (!dbOK()) {
        failure = "no database is open";
        return false;
    }
    if (!execute("BEGIN;", failure)) return false;
    if (body(failure) && execute("COMMIT;", failure)) return true;
    // Left open, the transaction would take every later statement with it.
    std::string ignored;
    // The rollback's own error goes into a separate text, so the caller's still names what broke
    // the transaction.
    execute("ROLLBACK;", ignored);
    return false;
}

bool MirabelTrackedEventDatabase::createTables() {
    std::string failure;
    if (!dbOK()) failure = "no database is open";
    // A closed database skips the statement and shares its log line, with the reason set just
    // above.
    if (!failure.empty() || !execute(kCreateTableStr, failure)) {
        manager().logInternal("Error upgrading tracking db: create v2TrackedEvents table failed: '%s'", failure.c_str());
        return false;
    }
    if (!execute(kCreateSummaryTableStr, failure)) {
        manager().logInternal("Error upgrading tracking db: create eventMaxTimestamps table failed: '%s'", failure.c_str());
        return false;
    }
    return true;
}

bool MirabelTrackedEventDatabase::createEventsTable() {
    if (!dbOK()) return false;
    // Only the table, without the indexes that follow it in the same text.
    std::string sql(kCreateTableStr);
    // Keeps the text up to and including the first semicolon. There has to be one: without it
    // find() answers npos, npos + 1 wraps to 0, and nothing is left to prepare.
    sql = sql.substr(0, sql.find(';') + 1);
    std::unique_ptr<store::SqliteStatement> statement;
    foundation::Error error;
    if (!database().prepare(sql, statement, &error)) {
        manager().logInternal("Error upgrading tracking db: failed to prepare statement with message '%s'.",
                              error.localizedDescription().c_str());
        return false;
    }
    if (!statement->run(&error)) {
        manager().logInternal("Error upgrading tracking db: failed to create v2TrackedEvents table with message '%s'.",
                              error.localizedDescription().c_str());
        return false;
    }
    return true;
}

// Copies the older library's trackedEvents table and builds the statistics from it in one
// transaction, so a failure part way leaves neither. A database without that table counts as
// success. After a copy, mostRecentEvents_ is loaded from the new figures.
bool MirabelTrackedEventDatabase::migrateDataIfNecessary() {
    if (!dbOK()) return false;
    std::unique_ptr<store::SqliteStatement> check;
    foundation::Error error;
    if (!database().prepare("select count(*) from sqlite_master where type = 'table' and name = 'trackedEvents'", check,
                            &error)) {
        manager().logInternal("Error upgrading tracking db: checkTable select failed: '%s'",
                              error.localizedDescription().c_str());
        return false;
    }
    bool present = check->step(&error) && check->integer(0) > 0;
    // Ends the query on the schema before the transaction begins.
    check.reset();
    if (!present) return true;

    std::string failure;
    bool copied = runInTransaction(
        [&](std::string& why) {
            // The two column lists pair up by position, with userDict straight after altitude in
            // both. Values the old table is not asked for are filled with 0, "{}" or empty text.
            // Row ids are carried over, and the later id repair turns them into event ids for rows
            // still queued.
            if (!execute("INSERT INTO v2TrackedEvents (dbID, wasBroadcast, timestamp, eventType, connStatus, latitude, "
                         "longitude, altitude, userDict, horizontalAccuracy, verticalAccuracy, isFirstEver, "
                         "isFirstForMonth, isFirstForDay, isFirstForHour, countForMonth, countForDay, countForHour, runID, "
                         "runNumber, runDuration, adExit, userCount, userDuration, stringValues, numericValues, "
                         "durationValues, appVersion, systemVersion) SELECT dbID, wasBroadcast, timestamp, eventType, "
                         "connStatus, latitude, longitude, altitude, userDict, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
                         "0, '{}', '{}', '{}', '', '' FROM trackedEvents;",
                         why))
                return false;
            // Makes one row per event type with its latest time and counts of 0. It has to come
            // before the loop below, because updateStatsForEventType() updates an existing row and
            // adds none.
            if (!execute("INSERT INTO eventMaxTimestamps (eventType, maxTimestamp, countForMonth, countForDay, "
                         "countForHour) SELECT eventType, max(timestamp), 0, 0, 0 FROM trackedEvents group by eventType;",
                         why))
                return false;
            // The counts of each type in the month, day and hour of its latest event.
            std::vector<std::pair<std::string, double>> latest;
            {
                // The types are collected first, and the query ends with this block, because the
                // updates that follow change the same table. Changing rows under an open SELECT
                // leaves it undefined in SQLite whether the reader sees the old or the new ones.
                std::unique_ptr<store::SqliteStatement> types;
                foundation::Error readError;
                if (!database().prepare("SELECT eventType, maxTimestamp FROM eventMaxTimestamps;", types, &readError)) {
                    why = readError.localizedDescription();
                    return false;
                }
                while (types->step(&readError)) latest.emplace_back(types->text(0), types->real(1));
                // The loop ends alike after the last row and on an error, so the error code has to
                // tell a complete list from a broken one.
                if (readError.code != 0) {
                    why = readError.localizedDescription();
                    return false;
                }
            }
            for (const auto& [type, maxTimestamp] : latest)
                if (!updateStatsForEventType(type, maxTimestamp)) {
                    why = errorMessage();
                    return false;
                }
            return true;
        },
        failure);
    if (!copied) {
        manager().logInternal("Error upgrading tracking db: create eventMaxTimestamps table failed: '%s'", failure.c_str());
        return false;
    }
    return getMostRecentEvents();
}

// Recounts a type's events in the month, day and hour of its latest one. For a latest event at 14
// June 07:30:12 the subqueries count the rows later than 1 June 00:00, 14 June 00:00 and 14 June
// 07:00. It begins no transaction of its own, since the migration calls it inside one.
bool MirabelTrackedEventDatabase::updateStatsForEventType(const std::string& eventType, double maxTimestamp) {
    if (!dbOK()) return false;
    PeriodStarts starts = startsOf(maxTimestamp);
    std::unique_ptr<store::SqliteStatement> statement;
    foundation::Error error;
    const char* sql =
        "update eventMaxTimestamps set countForMonth = (select count(*) from v2TrackedEvents where eventType = ?1 and "
        "timestamp > ?2), countForDay = (select count(*) from v2TrackedEvents where eventType = ?1 and timestamp > ?3), "
        "countForHour = (select count(*) from v2TrackedEvents where eventType = ?1 and timestamp > ?4) where eventType = "
        "?1;";
    if (!database().prepare(sql, statement, &error)) {
        manager().logInternal("Error upgrading tracking db: update eventMaxTimestamps table failed: '%s'",
                              error.localizedDescription().c_str());
        return false;
    }
    statement->bindText(1, eventType);
    statement->bind(2, Value(starts.month));
    statement->bind(3, Value(starts.day));
    statement->bind(4, Value(starts.hour));
    if (!statement->run(&error)) {
        manager().logInternal("Error upgrading tracking db: update eventMaxTimestamps table failed: '%s'",
                              error.localizedDescription().c_str());
        return false;
    }
    return true;
}

// Reads into a local map and replaces mostRecentEvents_ once the whole table has been read, so
// after a failure the former figures stand.
bool MirabelTrackedEventDatabase::getMostRecentEvents() {
    std::unique_ptr<store::SqliteStatement> statement;
    foundation::Error error;
    if (!dbOK() || !database().prepare("SELECT eventType, maxTimestamp, countForMonth, countForDay, countForHour FROM "
                                       "eventMaxTimestamps;",
                                       statement, &error)) {
        manager().logInternal("getMostRecentEvents select failed: '%s'",
                              dbOK() ? error.localizedDescription().c_str() : "no database is open");
        return false;
    }
    std::map<std::string, TypeStats> stats;
    while (statement->step(&error)) {
        TypeStats entry;
        entry.maxTimestamp = statement->real(1);
        entry.countForMonth = static_cast<int>(statement->integer(2));
        entry.countForDay = static_cast<int>(statement->integer(3));
        entry.countForHour = static_cast<int>(statement->integer(4));
        stats[statement->text(0)] = entry;
    }
    if (error.code != 0) {
        manager().logInternal("getMostRecentEvents select failed: '%s'", error.localizedDescription().c_str());
        return false;
    }
    mostRecentEvents_ = std::move(stats);
    return true;
}

// Changes the map alone; a later getMostRecentEvents() replaces it with what the table holds.
void MirabelTrackedEventDatabase::setMostRecentEventStats(const std::string& eventType, const TypeStats& stats) {
    mostRecentEvents_[eventType] = stats;
}

// ---- Writing --------------------------------------------------------------------------------------

void MirabelTrackedEventDatabase::checkFirstsInEvent(MirabelTrackedEvent& event) const {
    // Begins with the answer for an event that has no predecessor: first in its periods, with
    // counts of 1. During a first run the event is also the first ever as long as no type has been
    // counted.
    event.isFirstEver = manager().isFirstRun() && mostRecentEvents_.empty();
    event.isFirstForHour = event.isFirstForDay = event.isFirstForMonth = true;
    event.countForHour = event.countForDay = event.countForMonth = 1;
    // In a first run these defaults stand, whatever the map holds for the type.
    if (manager().isFirstRun()) return;
    event.isFirstEver = false;
    auto stored = mostRecentEvents_.find(event.eventType.value_or(kNullText));
    if (stored == mostRecentEvents_.end()) return;
    CalendarParts last = partsOf(stored->second.maxTimestamp);
    CalendarParts now = partsOf(event.timestamp ? event.timestamp->unix() : 0.0);
    // Narrows from month to day to hour and stops at the first difference, since a new day also
    // means a new hour. With a last event on 14 June at 07:50 and counts of 9, 3 and 2, an event
    // at 08:10 that day gets countForMonth 10 and countForDay 4, and stays first for its hour with
    // a count of 1.
    if (last.year != now.year || last.month != now.month) return;
    event.isFirstForMonth = false;
    event.countForMonth = stored->second.countForMonth + 1;
    if (last.day != now.day) return;
    event.isFirstForDay = false;
    event.countForDay = stored->second.countForDay + 1;
    if (last.hour != now.hour) return;
    event.isFirstForHour = false;
    event.countForHour = stored->second.countForHour + 1;
}

// Works in this order: limits, firsts and counts, one transaction for the row and its type's
// statistics, then the map and dbID. Neither the map nor dbID changes before the commit, so a
// failed insert does not skew later counts. The event's first flags and counts may already be
// filled in by then.
bool MirabelTrackedEventDatabase::insertTrackedEventToQueue(MirabelTrackedEvent& event) {
    if (!dbOK()) {
        manager().logInternal("insertTrackedEventToQueue insert failed: '%s'", "no database is open");
        return false;
    }
    const std::string type = event.eventType.value_or(kNullText);
    const bool known = mostRecentEvents_.count(type) > 0;
    auto refuse = [&](const std::string& why) {
        manager().logInternal("insertTrackedEventToQueue refused an event of type '%s': %s",
                              type.substr(0, 64).c_str(), why.c_str());
        return false;
    };
    // The limit holds back new type names; an event of a type already counted goes on.
    if (!known && mostRecentEvents_.size() >= kMaximumEventTypes)
        return refuse("the queue counts " + std::to_string(kMaximumEventTypes) +
                      " event types already, as many as it keeps");
    // Measured before the insert, so the row that takes the queue past the limit is still accepted
    // and the next one is refused.
    if (const std::uint64_t held = queueBytes(); held >= kMaximumQueueBytes)
        return refuse("the queue holds " + foundation::withThousands(held) +
                      " bytes, as many as it keeps until the server has them");
    checkFirstsInEvent(event);
    // Taken after checkFirstsInEvent(), whose counts already include this event, so they can be
    // stored as they are.
    TypeStats stats{event.timestamp ? event.timestamp->unix() : 0.0, event.countForMonth, event.countForDay,
                    event.countForHour};
    long long rowID = -1;
    std::string failure;
    bool stored = runInTransaction(
        [&](std::string& why) {
            std::unique_ptr<store::SqliteStatement> row;
            foundation::Error error;
            if (!database().prepare(kInsertSQL, row, &error)) {
                why = error.localizedDescription();
                return false;
            }
            // The size is known once the values are bound, because collections are turned into
            // text on the way. The insert has not run at this point, and returning false rolls the
            // transaction back.
            if (const std::size_t bytes = bindRow(*row, event, 1); bytes > kMaximumRowBytes) {
                why = "its texts of " + foundation::withThousands(bytes) + " bytes are more than the " +
                      foundation::withThousands(kMaximumRowBytes) + " a row keeps";
                return false;
            }
            if (!row->run(&error)) {
                why = error.localizedDescription();
                return false;
            }
            // Has to be read before the summary statement runs: for a new type that is an INSERT
            // too, and it would replace the connection's last row id.
            rowID = sqlite3_last_insert_rowid(database().handle());
            row.reset();
            std::unique_ptr<store::SqliteStatement> summary;
            // Both statements number their parameters alike, so the bindings below fit either. The
            // choice rests on the map, which therefore has to list the same types as the table.
            const char* sql = known ? "UPDATE eventMaxTimestamps set maxTimestamp = ?2, countForMonth = ?3, countForDay = "
                                      "?4, countForHour = ?5 where eventType = ?1;"
                                    : "INSERT INTO eventMaxTimestamps (eventType, maxTimestamp, countForMonth, "
                                      "countForDay, countForHour) VALUES (?1, ?2, ?3, ?4, ?5);";
            if (!database().prepare(sql, summary, &error)) {
                why = error.localizedDescription();
                return false;
            }
            summary->bindText(1, type);
            summary->bind(2, Value(stats.maxTimestamp));
            summary->bindInt(3, stats.countForMonth);
            summary->bindInt(4, stats.countForDay);
            summary->bindInt(5, stats.countForHour);
            if (!summary->run(&error)) {
                why = error.localizedDescription();
                return false;
            }
            return true;
        },
        failure);
    if (!stored) {
        manager().logInternal("insertTrackedEventToQueue insert failed: '%s'", failure.c_str());
        return false;
    }
    // The newest event of the type sets its time, even when an older time was stored.
    mostRecentEvents_[type] = stats;
    // From here on updateTrackedEventInQueue() can find the event's row.
    event.dbID = static_cast<int>(rowID);
    return true;
}

// Counts the pages in use and not the file's size, so deleting rows makes room even if the file
// does not shrink: 500 pages with 120 free at 4096 bytes give 380 * 4096 = 1556480. Indexes and
// the summary table are included. A failed query answers 0, which lets inserts go on.
std::uint64_t MirabelTrackedEventDatabase::queueBytes() {
    std::unique_ptr<store::SqliteStatement> statement;
    if (!dbOK() || !database().prepare("SELECT (page_count - freelist_count) * page_size FROM pragma_page_count(), "
                                       "pragma_freelist_count(), pragma_page_size()",
                                       statement, nullptr) ||
        !statement->step(nullptr))
        return 0;
    const long long bytes = statement->integer(0);
    return bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
}

// An empty vector means that nothing is queued, while nullopt means that the read failed. An error
// part way drops the events read so far, so a caller does not take a partial list for the whole
// queue.
std::optional<std::vector<MirabelTrackedEvent>>
MirabelTrackedEventDatabase::retrieveQueuedEventsExcludeCurrentRun(bool excludeCurrentRun) {
    std::unique_ptr<store::SqliteStatement> statement;
    foundation::Error error;
    if (!dbOK() || !database().prepare(kSelectSQL, statement, &error)) {
        manager().logInternal("queuedEvents select failed: '%s'",
                              dbOK() ? error.localizedDescription().c_str() : "no database is open");
        return std::nullopt;
    }
    const std::uint32_t currentRun = manager().runID();
    std::vector<MirabelTrackedEvent> events;
    // Room for as many as last time (within reason), so the events are not moved as it grows.
    constexpr std::size_t kMostReserved = 100'000;
    events.reserve(std::min(lastQueuedCount_, kMostReserved));
    while (statement->step(&error)) {
        sqlite3_stmt* row = statement->handle();
        // Tested on the raw column before the event is built, which spares parsing the collections
        // of a row that is left out.
        if (excludeCurrentRun && unsignedColumn(row, 17) == currentRun) continue;
        events.push_back(eventFromRow(row));
    }
    lastQueuedCount_ = events.size();
    if (error.code != 0) {
        manager().logInternal("queuedEvents select failed: '%s'", error.localizedDescription().c_str());
        return std::nullopt;
    }
    return events;
}

// Marks acknowledged rows without deleting them; deleteBroadcastEvents() does that. With `among`,
// event id and row id must both match a row that was sent, so another row holding the same event
// id stays queued. Texts that are not ids are logged and skipped. The marks are made in one
// transaction, so a failure leaves none of them.
bool MirabelTrackedEventDatabase::updateEventsAsBroadcast(const std::vector<std::string>& eventIDs,
                                                          const std::vector<SentRow>* among) {
    if (eventIDs.empty()) return true;
    std::vector<std::uint32_t> ids;
    ids.reserve(eventIDs.size());
    for (const auto& text : eventIDs) {
        if (auto id = parseEventID(text)) ids.push_back(*id);
        else manager().logInternal("ignoring a confirmed event id that is not a number: '%s'", text.c_str());
    }
    std::string failure;
    bool marked = runInTransaction(
        [&](std::string& why) {
            std::unique_ptr<store::SqliteStatement> statement;
            foundation::Error error;
            const char* sql = among ? "UPDATE v2TrackedEvents set wasBroadcast = 1 WHERE eventID = ?1 AND dbID = ?2;"
                                    : "UPDATE v2TrackedEvents set wasBroadcast = 1 WHERE eventID = ?1;";
            if (!database().prepare(sql, statement, &error)) {
                why = error.localizedDescription();
                return false;
            }
            auto mark = [&](std::uint32_t id, int dbID) {
                statement->bindInt(1, id);
                // The statement that goes by event id alone has no second parameter, and a row id
                // of -1 skips the binding.
                if (dbID >= 0) statement->bindInt(2, dbID);
                bool ok = statement->run(&error);
                // Makes the statement ready to run again for the next id; it comes after the run
                // has filled in the error.
                sqlite3_reset(statement->handle());
                if (!ok) why = error.localizedDescription();
                return ok;
            };
            if (!among) {
                for (std::uint32_t id : ids)
                    if (!mark(id, -1)) return false;
                return true;
            }
            std::vector<std::uint32_t> confirmed = ids;
            // Sorted for the binary search below, which goes through the sent rows and not the
            // ids. With rows 3 and 4 sent as events 7 and 8, a confirmed "8" marks row 4 alone.
            std::sort(confirmed.begin(), confirmed.end());
            for (const SentRow& sent : *among)
                if (std::binary_search(confirmed.begin(), confirmed.end(), sent.eventID) && !mark(sent.eventID, sent.dbID))
                    return false;
            return true;
        },
        failure);
    if (!marked) manager().logInternal("updateEventsAsBroadcast failed: '%s'.", failure.c_str());
    return marked;
}

namespace {

// Runs one statement without parameters, logging a failure. The format must hold exactly one %s,
// which receives the reason.
bool runLogged(MirabelTrackedEventDatabase& db, store::SqliteDb& connection, const char* sql, const char* failureFormat) {
    foundation::Error error;
    if (db.dbOK() && connection.exec(sql, &error)) return true;
    manager().logInternal(failureFormat, db.dbOK() ? error.localizedDescription().c_str() : "no database is open");
    return false;
}

} // namespace

bool MirabelTrackedEventDatabase::deleteBroadcastEvents() {
    return runLogged(*this, database(), "DELETE FROM v2TrackedEvents where wasBroadcast != 0",
                     "Error: failed to delete broadcast events: '%s'.");
}

// Empties the queue but leaves the statistics in the table and the map, so counts for the month,
// day and hour go on from where they were.
bool MirabelTrackedEventDatabase::deleteAllEvents() {
    return runLogged(*this, database(), "DELETE FROM v2TrackedEvents", "Error: failed to delete broadcast events: '%s'.");
}

// Clears the map after the table, and just when that succeeded, so the two do not come apart; the
// insert relies on the map to choose between INSERT and UPDATE.
bool MirabelTrackedEventDatabase::deleteAllMaxTimestamps() {
    if (!runLogged(*this, database(), "DELETE FROM eventMaxTimestamps", "Error: failed to delete broadcast events: '%s'."))
        return false;
    mostRecentEvents_.clear();
    return true;
}

// Rewrites a whole stored row from the event and leaves the type's statistics alone. The event
// needs the dbID its insert gave it: SQLite counts an UPDATE that matches no row as a success, so
// a dbID of -1 changes nothing and is not reported.
bool MirabelTrackedEventDatabase::updateTrackedEventInQueue(const MirabelTrackedEvent& event) {
    std::unique_ptr<store::SqliteStatement> statement;
    foundation::Error error;
    if (dbOK() && database().prepare(kUpdateSQL, statement, &error)) {
        bindRow(*statement, event, 1);
        statement->bindInt(35, event.dbID);
        if (statement->run(&error)) return true;
    }
    manager().logInternal("updateTrackedEventInQueue insert failed: '%s'",
                          dbOK() ? error.localizedDescription().c_str() : "no database is open");
    return false;
}

// Fills in a position for rows stored earlier, in one transaction, so the list is updated as a
// whole or not at all. The accuracy columns keep what the rows had.
bool MirabelTrackedEventDatabase::updateEventsWithLocation(const std::vector<int>& rowIDs,
                                                           const location::Location& location) {
    std::string failure;
    bool updated = runInTransaction(
        [&](std::string& why) {
            std::unique_ptr<store::SqliteStatement> statement;
            foundation::Error error;
            if (!database().prepare("UPDATE v2TrackedEvents set latitude = ?1, longitude = ?2, altitude = ?3 WHERE "
                                    "dbID = ?4;",
                                    statement, &error)) {
                why = error.localizedDescription();
                return false;
            }
            for (int rowID : rowIDs) {
                statement->bind(1, Value(location.coordinate().latitude));
                statement->bind(2, Value(location.coordinate().longitude));
                statement->bind(3, Value(location.altitude()));
                statement->bindInt(4, rowID);
                bool ok = statement->run(&error);
                // Resetting lets the same statement run for the next row; the four values are
                // bound again at the top of the loop.
                sqlite3_reset(statement->handle());
                if (!ok) {
                    why = error.localizedDescription();
                    return false;
                }
            }
            return true;
        },
        failure);
    if (!updated) manager().logInternal("updateEventsWithLocation: failed: '%s'.", failure.c_str());
    return updated;
}

bool MirabelTrackedEventDatabase::fixEventIDs() {
    // What rewriting each such row with its row id as event id comes to, in one statement. Before
    // tracking starts there is no current run to leave out.
    std::unique_ptr<store::SqliteStatement> statement;
    foundation::Error error;
    if (dbOK() && database().prepare("UPDATE v2TrackedEvents SET eventID = dbID WHERE wasBroadcast = 0 AND "
                                     "IFNULL(eventID, 0) = 0 AND (?1 = 0 OR runID != ?1);",
                                     statement, &error)) {
        // The one bound value is used twice: 0 switches the run test off, and another value leaves
        // that run's rows alone. IFNULL treats a column just added like an id of 0, so a queued
        // row 12 without an event id gets 12.
        statement->bindInt(1, manager().runID());
        if (statement->run(&error)) return true;
    }
    manager().logInternal("updateTrackedEventInQueue insert failed: '%s'",
                          dbOK() ? error.localizedDescription().c_str() : "no database is open");
    return false;
}

std::string MirabelTrackedEventDatabase::fixPropertyListFromStringsString(const std::string& text) {
    // Brings bare and quoted values to one form by first removing the quotes at both ends and then
    // adding them, so quoted values do not get a second pair: a = b; and a = "b"; at a line's end
    // both become a = "b"; here. Keys are left as they are, and text without " = " is returned
    // unchanged.
    if (text.find(" = ") == std::string::npos) return text;
    std::string fixed = foundation::replacingOccurrences(text, " = \"", " = ");
    fixed = foundation::replacingOccurrences(fixed, " = ", " = \"");
    fixed = foundation::replacingOccurrences(fixed, "\";\n", ";\n");
    return foundation::replacingOccurrences(fixed, ";\n", "\";\n");
}

// Joins the texts as they stand, without quoting: "3" and "5" give 3,5, and an empty list gives
// empty text.
std::string MirabelTrackedEventDatabase::idListFromArray(const std::vector<std::string>& ids) {
    return foundation::componentsJoinedByString(ids, ",");
}

} // namespace quillan::mirabel
