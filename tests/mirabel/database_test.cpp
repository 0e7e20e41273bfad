// The tracked-event queue on its SQLite file: where it lives, its tables and their upgrades,
// first-flags and counts, order, confirmation and deletion, values that must come back whole,
// the older library's database, and statements that fail.
#include "mirabel_fixture.h"

#include "platform/foundation/Locale.h"

#include <sqlite3.h>

#include <clocale>
#include <ctime>

namespace mirabel_test {
namespace {

using foundation::Array;
using foundation::Date;
using foundation::Dictionary;
using foundation::Value;
using mirabel::MirabelTrackedEvent;
using Database = mirabel::MirabelTrackedEventDatabase;

// timegm reads the parts as UTC whatever zone the process is in, so the result does not shift
// between machines. The tm struct counts years from 1900 and months from 0: utc(2023, 3, 8, 10,
// 59) sets tm_year 123 and tm_mon 2 and gives 1678273140.
Date utc(int year, int month, int day, int hour, int minute) {
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    return Date::fromUnix(static_cast<double>(::timegm(&parts)));
}

// Pins the zone that decides hour, day and month boundaries, and gives the tests direct SQL
// access, so that they can check what is on the file as well as what the database class answers.
class TrackedEvents : public MirabelTest {
protected:
    void SetUp() override {
        MirabelTest::SetUp();
        defaults()->setString("VERBOSE", "MMLogLevel");
        // The expected first-flags are worked out from utc() dates, so the device's zone must be
        // UTC unless a test sets another.
        foundation::setSystemTimeZoneName("UTC");
    }
    // The zone and locale are put back here rather than in the tests, because a failed ASSERT
    // returns early from a test body but TearDown still runs.
    void TearDown() override {
        foundation::setSystemTimeZoneName("");
        foundation::setCurrentLocaleIdentifier("en_US");
        MirabelTest::TearDown();
    }

    // Tests that care about the event id set it after this call; otherwise the id the constructor
    // gave stays. The run id 100 stands for some run other than the manager's.
    static MirabelTrackedEvent event(const std::string& type, Date at, std::uint32_t runID = 100) {
        MirabelTrackedEvent e;
        e.eventType = type;
        e.timestamp = at;
        e.runID = runID;
        e.connStatus = "WiFiConnected";
        return e;
    }

    static void exec(Database& db, const std::string& sql) {
        char* message = nullptr;
        // ASSERT_EQ returns from this helper only, and needs it to return void; the calling test
        // goes on after a failed statement.
        ASSERT_EQ(sqlite3_exec(db.database().handle(), sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << (message ? message : "") << " in " << sql;
    }

    // One value of the first row an SQL query gives, as text ("NULL" for none).
    static std::string query(sqlite3* db, const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return "error";
        // Starts as the answer for no row, so an empty result can be told from a stored NULL and
        // from SQL that does not prepare. A step that fails also leaves "none".
        std::string out = "none";
        if (sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            // The text belongs to the statement and is gone once it is finalized, so it is copied
            // into the string first.
            out = text ? reinterpret_cast<const char*>(text) : "NULL";
        }
        sqlite3_finalize(statement);
        return out;
    }
    static std::string query(Database& db, const std::string& sql) { return query(db.database().handle(), sql); }

    // Reduces events to their types in the order given, so one comparison checks both which rows
    // came back and their order. An event without a type shows as "?".
    static std::vector<std::string> types(const std::vector<MirabelTrackedEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.eventType.value_or("?"));
        return out;
    }
};

// ---- The file and its tables ------------------------------------------------------------------------

TEST_F(TrackedEvents, FirstOpenMakesTheFolderTheFileAndBothTables) {
    // Asked before the constructor runs, since constructing a Database is what makes the folder
    // and file.
    EXPECT_FALSE(Database::databaseExists());
    Database db;
    ASSERT_TRUE(db.dbOK());
    EXPECT_TRUE(std::filesystem::is_regular_file(home_ + "/Library/Mirabel/MMTracking/MMTracking.sql"));
    EXPECT_TRUE(Database::databaseExists());
    // Vectors compare by position, so this fixes the column order of a new table as well as the
    // names. A column added to the table must be added here in the same place.
    const std::vector<std::string> columns = {
        "dbID", "wasBroadcast", "timestamp", "eventType", "adID", "connStatus", "latitude", "longitude", "altitude",
        "horizontalAccuracy", "verticalAccuracy", "isFirstEver", "isFirstForMonth", "isFirstForDay", "isFirstForHour",
        "countForMonth", "countForDay", "countForHour", "runID", "runNumber", "runDuration", "adExit", "userCount",
        "userDuration", "userDict", "stringValues", "numericValues", "durationValues", "breadcrumbs", "appVersion",
        "systemVersion", "hardwareVersion", "eventID", "adChildAdID", "adParentAdID", "adIsAClone"};
    EXPECT_EQ(db.columnsFromTable("v2TrackedEvents"), columns);
    EXPECT_EQ(db.columnsFromTable("eventMaxTimestamps"),
              (std::vector<std::string>{"eventType", "maxTimestamp", "countForMonth", "countForDay", "countForHour"}));
    // Counts every index in the file, including those SQLite makes by itself for a key, should a
    // table need one.
    EXPECT_EQ(query(db, "SELECT count(*) FROM sqlite_master WHERE type = 'index'"), "2");
}

TEST_F(TrackedEvents, ColumnChecksOfAMissingTableAndAnExistingColumn) {
    foundation::LogCapture log;
    Database db;
    // The check goes through columnsFromTable, as the log shows; a table that cannot be read
    // counts as one without the column.
    EXPECT_FALSE(db.columnNamedExistsInTable("dbID", "noSuchTable"));
    EXPECT_TRUE(log.contains("columnsFromTable select failed: 'no such table: noSuchTable'")) << log.text();
    EXPECT_TRUE(db.columnNamedExistsInTable("dbID", "v2TrackedEvents"));
    // SQLite itself ignores case in column names, so this check is stricter than the database:
    // "dbid" is reported as absent although SQL would find it.
    EXPECT_FALSE(db.columnNamedExistsInTable("dbid", "v2TrackedEvents")) << "names compare with case";
    // A duplicate column is refused by SQLite and answered with false, which is why an upgrade has
    // to look before it adds.
    EXPECT_FALSE(db.addColumnToTable("appVersion CHAR(20)", "v2TrackedEvents"));
    EXPECT_TRUE(log.contains("error adding column (appVersion CHAR(20)): 'duplicate column name: appVersion'"))
        << log.text();
}

TEST_F(TrackedEvents, AnOlderTableGainsItsColumnsInOrderAndEarlierRunsTheirIds) {
    {
        // The table as the first version of this library left it, with rows of two runs.
        std::filesystem::create_directories(home_ + "/Library/Mirabel/MMTracking");
        // A bare connection writes the old table, because opening through Database would create
        // the current one first.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(Database::databasePath().c_str(), &raw), SQLITE_OK);
        // This table has 25 columns, the current one 36; the eleven between them are those listed
        // in added below. The NULL given for dbID lets SQLite number the rows 1 and 2.
        const char* sql =
            "CREATE TABLE v2TrackedEvents ( dbID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, wasBroadcast INTEGER NOT "
            "NULL, timestamp REAL NOT NULL, eventType CHAR(50) NOT NULL, adID CHAR(50), connStatus CHAR(20) NOT NULL, "
            "latitude REAL NOT NULL, longitude REAL NOT NULL, altitude REAL NOT NULL, horizontalAccuracy REAL NOT NULL, "
            "verticalAccuracy REAL NOT NULL, isFirstEver INT NOT NULL, isFirstForMonth INT NOT NULL, isFirstForDay INT "
            "NOT NULL, isFirstForHour INT NOT NULL, countForMonth INT NOT NULL, countForDay INT NOT NULL, countForHour "
            "INT NOT NULL, runID INT NOT NULL, runNumber INT NOT NULL, runDuration INT NOT NULL, adExit INT NOT NULL, "
            "userCount INT, userDuration INT, userDict TEXT);"
            "INSERT INTO v2TrackedEvents VALUES (NULL, 0, 1600000000, 'Old', '(null)', 'WiFiConnected', 0, 0, 0, 0, 0, "
            "0, 1, 1, 1, 1, 1, 1, 500, 1, 0, 0, 0, 0, '{}');"
            "INSERT INTO v2TrackedEvents VALUES (NULL, 0, 1600000010, 'Old2', '(null)', 'WiFiConnected', 0, 0, 0, 0, 0, "
            "0, 1, 1, 1, 1, 1, 1, 500, 1, 10, 0, 0, 0, '{}');";
        ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        // Closed before Database opens the same path, so the upgrade meets no second connection.
        sqlite3_close(raw);
    }
    foundation::LogCapture log;
    Database db;
    // The order matters: a column added by ALTER TABLE goes to the end. Here appVersion follows
    // userDict, while in a new table stringValues does, so the same column can sit at different
    // positions in two files and cannot be read by a fixed index.
    const char* added[] = {"appVersion CHAR(20)", "systemVersion CHAR(20)", "eventID INTEGER", "stringValues TEXT",
                           "numericValues TEXT",  "durationValues TEXT",    "hardwareVersion CHAR(20)",
                           "breadcrumbs TEXT",    "adChildAdID CHAR(50)",   "adParentAdID CHAR(50)",
                           "adIsAClone INTEGER"};
    // Each search begins where the previous message was found, so the messages must appear in the
    // order of the list and not merely be present.
    std::size_t at = 0;
    for (const char* column : added) {
        auto found = log.text().find(std::string("added a column (") + column + ") to the v2TrackedEvents table.", at);
        ASSERT_NE(found, std::string::npos) << column << "\n" << log.text();
        at = found;
    }
    auto queued = db.retrieveQueuedEvents();
    ASSERT_TRUE(queued);
    ASSERT_EQ(queued->size(), 2u);
    EXPECT_EQ((*queued)[0].eventID, 1u) << "an earlier run's row takes its row id";
    EXPECT_EQ((*queued)[1].eventID, 2u);
    EXPECT_EQ((*queued)[1].runDuration, 10u);
    // The table has no mark for a missing location; it is written as zeros, and zeros are read
    // back as none.
    EXPECT_FALSE((*queued)[0].location) << "all zeros: no location";
    // The queued ids 1 and 2 lie far below the clock, so they do not hold new ids back: the next
    // one is kStart itself, 1678307200.
    EXPECT_EQ(MirabelTrackedEvent().eventID, static_cast<std::uint32_t>(kStart)) << "ids near the clock go on";
}

// ---- First-flags and counts -----------------------------------------------------------------------------

TEST_F(TrackedEvents, FirstFlagsAndCountsOfALaterRun) {
    // The file has to be there before the manager starts. That makes this a later run, in which
    // flags come from the statistics instead of all being set.
    createTrackingDatabaseFile();
    // Nothing answers on this port, so uploads fail and no row is confirmed while the test looks
    // at the queue.
    setTrackingServer("http://127.0.0.1:" + std::to_string(test::refusedPort()) + "/event");
    startAsTheApplicationDoes();
    ASSERT_FALSE(manager().isFirstRun());
    auto& db = *manager().trackedEventDB();
    // The fields are the latest timestamp, then the counts for month, day and hour. X therefore
    // starts with 5 events this month, 2 today and 1 in the hour of 10:00.
    db.setMostRecentEventStats("X", {utc(2023, 3, 8, 10, 59).unix(), 5, 2, 1});

    struct Case {
        const char* name;
        const char* type;
        Date at;
        bool hour, day, month;
        int countHour, countDay, countMonth;
    };
    // The cases build on one another and cannot be reordered. At 11:00 the hour is new, so its
    // count restarts at 1, while the day goes from 2 to 3 and the month from 5 to 6; 11:30 then
    // adds one to each, giving 2, 4 and 7. A new day also restarts the day count, and a new month
    // restarts all three. The last case catches a comparison of month numbers without the year.
    const Case cases[] = {
        {"11:00 after 10:59", "X", utc(2023, 3, 8, 11, 0), true, false, false, 1, 3, 6},
        {"11:30 the same hour", "X", utc(2023, 3, 8, 11, 30), false, false, false, 2, 4, 7},
        {"the next day", "X", utc(2023, 3, 9, 11, 30), true, true, false, 1, 1, 8},
        {"a new type", "Y", utc(2023, 3, 9, 11, 31), true, true, true, 1, 1, 1},
        {"the next month", "X", utc(2023, 4, 1, 0, 0), true, true, true, 1, 1, 1},
        {"same month a year on", "X", utc(2024, 4, 1, 0, 10), true, true, true, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = event(c.type, c.at);
        // The insert writes the flags and counts into the event it is passed, so e is checked
        // directly without reading the row back.
        ASSERT_TRUE(db.insertTrackedEventToQueue(e));
        // Holds for the new type Y too: first-ever belongs to the first run, not to the first
        // event of a type.
        EXPECT_FALSE(e.isFirstEver);
        EXPECT_EQ(e.isFirstForHour, c.hour);
        EXPECT_EQ(e.isFirstForDay, c.day);
        EXPECT_EQ(e.isFirstForMonth, c.month);
        EXPECT_EQ(e.countForHour, c.countHour);
        EXPECT_EQ(e.countForDay, c.countDay);
        EXPECT_EQ(e.countForMonth, c.countMonth);
        // The statistics kept in memory move along with each insert, and the next case is counted
        // from them.
        EXPECT_EQ(db.mostRecentEvents().at(c.type),
                  (Database::TypeStats{c.at.unix(), c.countMonth, c.countDay, c.countHour}));
    }
    // The statistics are on the file too, for the next process.
    EXPECT_EQ(query(db, "SELECT countForMonth || '/' || countForDay || '/' || countForHour FROM eventMaxTimestamps "
                        "WHERE eventType = 'Y'"),
              "1/1/1");
}

TEST_F(TrackedEvents, HoursAreTheDevicesHours) {
    // 10:59 and 11:00 UTC are 16:29 and 16:30 in India: the same hour there.
    foundation::setSystemTimeZoneName("Asia/Kolkata");
    createTrackingDatabaseFile();
    setTrackingServer("http://127.0.0.1:" + std::to_string(test::refusedPort()) + "/event");
    startAsTheApplicationDoes();
    auto& db = *manager().trackedEventDB();
    // Judged in UTC, the event at 11:00 would open a new hour with count 1. In the local hour it
    // joins the one at 10:59, so the count goes from 1 to 2 and no flag is set.
    db.setMostRecentEventStats("X", {utc(2023, 3, 8, 10, 59).unix(), 5, 2, 1});
    auto e = event("X", utc(2023, 3, 8, 11, 0));
    ASSERT_TRUE(db.insertTrackedEventToQueue(e));
    EXPECT_FALSE(e.isFirstForHour);
    EXPECT_EQ(e.countForHour, 2);
}

TEST_F(TrackedEvents, EveryEventOfTheFirstRunIsFirstOnlyTheFirstIsFirstEver) {
    // Asked before a Database is made, because that creates the file whose presence marks a later
    // run.
    ASSERT_TRUE(manager().isFirstRun());
    Database db;
    for (int i = 0; i < 3; ++i) {
        // Two events of X and then one of Y, a minute apart. The second X shares hour, day and
        // month with the first, which in a later run would clear its flags.
        auto e = event(i == 2 ? "Y" : "X", utc(2023, 3, 8, 11, i));
        ASSERT_TRUE(db.insertTrackedEventToQueue(e));
        EXPECT_EQ(e.isFirstEver, i == 0) << i;
        EXPECT_TRUE(e.isFirstForHour && e.isFirstForDay && e.isFirstForMonth) << i;
        // A sum of 3 means each count is 1, so the second X does not count up to 2 during the
        // first run.
        EXPECT_EQ(e.countForHour + e.countForDay + e.countForMonth, 3) << i;
    }
}

// ---- Queue, confirmation, deletion ----------------------------------------------------------------------

TEST_F(TrackedEvents, QueueOrderAndTheCurrentRunLeftOut) {
    setTrackingServer("http://127.0.0.1:" + std::to_string(test::refusedPort()) + "/event");
    startAsTheApplicationDoes();
    auto& db = *manager().trackedEventDB();
    const std::uint32_t current = manager().runID();
    // Run 0 is included because rows migrated from the older library carry it; it must count as an
    // earlier run and not as a missing one.
    for (auto [type, run] : std::initializer_list<std::pair<const char*, std::uint32_t>>{
             {"a", 7}, {"b", current}, {"c", 0}, {"d", 7}})
        ASSERT_TRUE(db.insertTrackedEventToQueue(*std::make_unique<MirabelTrackedEvent>(event(type, Date{kStart}, run))));
    auto all = db.retrieveQueuedEventsExcludeCurrentRun(false);
    ASSERT_TRUE(all);
    // Starting the application queued its own run start event first, which is why it leads the
    // list.
    EXPECT_EQ(types(*all), (std::vector<std::string>{"MMRunStartEvent", "a", "b", "c", "d"})) << "in the order stored";
    auto earlier = db.retrieveQueuedEventsExcludeCurrentRun(true);
    ASSERT_TRUE(earlier);
    // The run start event belongs to the current run and is left out with "b".
    EXPECT_EQ(types(*earlier), (std::vector<std::string>{"a", "c", "d"}));
}

TEST_F(TrackedEvents, ConfirmedIdsAreMarkedAndGoneAtTheNextOpen) {
    {
        // The inner scope closes this database, since the confirmed rows are removed by the
        // opening of the next one.
        Database db;
        for (std::uint32_t id : {16u, 17u, 18u, 19u}) {
            auto e = event("X", Date{kStart});
            e.eventID = id;
            ASSERT_TRUE(db.insertTrackedEventToQueue(e));
        }
        // An empty list succeeds and marks nothing. It must not turn into a statement that touches
        // every row or fails to parse.
        EXPECT_TRUE(db.updateEventsAsBroadcast({}));
        ASSERT_TRUE(db.updateEventsAsBroadcast({"17", "18"}));
        EXPECT_EQ(query(db, "SELECT group_concat(eventID) FROM v2TrackedEvents WHERE wasBroadcast = 1"), "17,18");
        auto queued = db.retrieveQueuedEvents();
        ASSERT_TRUE(queued);
        // Retrieval skips marked rows, so a confirmed event is not uploaded again even while its
        // row is still in the table.
        EXPECT_EQ(queued->size(), 2u);
        EXPECT_EQ(query(db, "SELECT count(*) FROM v2TrackedEvents"), "4") << "kept until the next open";
    }
    Database reopened;
    EXPECT_EQ(query(reopened, "SELECT group_concat(eventID) FROM v2TrackedEvents"), "16,19");
}

TEST_F(TrackedEvents, AcknowledgedIdsNeverBecomeSQL) {
    Database db;
    // The ids are chosen so that a loose reading of the strings below would hit a row: 17 for the
    // near-numbers, and 4294967295, which is what -1 becomes as an unsigned 32-bit number.
    for (std::uint32_t id : {1u, 17u, 4294967295u}) {
        auto e = event("X", Date{kStart});
        e.eventID = id;
        ASSERT_TRUE(db.insertTrackedEventToQueue(e));
    }
    foundation::LogCapture log;
    // Only plain digits within 32 bits count as an id. 4294967296 is one past the largest and
    // would wrap to 0; "0x11" is 17 in hexadecimal; blanks and a plus sign are what lenient number
    // parsers skip.
    for (const char* hostile : {"1) OR (1=1", "17 ", " 17", "-1", "+17", "0x11", "4294967296", "99999999999", "",
                                "17;DELETE FROM v2TrackedEvents"})
        EXPECT_TRUE(db.updateEventsAsBroadcast({hostile})) << hostile;
    EXPECT_EQ(query(db, "SELECT count(*) FROM v2TrackedEvents WHERE wasBroadcast = 1"), "0");
    EXPECT_TRUE(log.contains("ignoring a confirmed event id that is not a number: '1) OR (1=1'")) << log.text();
    // One unusable id does not hold back the others in the same answer.
    ASSERT_TRUE(db.updateEventsAsBroadcast({"4294967295", "1) OR (1=1"}));
    EXPECT_EQ(query(db, "SELECT group_concat(eventID) FROM v2TrackedEvents WHERE wasBroadcast = 1"), "4294967295");
}

TEST_F(TrackedEvents, OnlyRowsOfTheUploadAreMarked) {
    // Two rows share id 500 (a queue an older version filled); only the first went up.
    Database db;
    auto sent = event("X", Date{kStart}, 7);
    sent.eventID = 500;
    auto later = event("X", Date{kStart}, 8);
    later.eventID = 500;
    ASSERT_TRUE(db.insertTrackedEventToQueue(sent));
    ASSERT_TRUE(db.insertTrackedEventToQueue(later));
    // Each entry pairs the row id, which the insert wrote into the event, with the event id. The
    // row id is what tells the two rows with event id 500 apart.
    std::vector<Database::SentRow> upload{{sent.dbID, 500}};
    ASSERT_TRUE(db.updateEventsAsBroadcast({"500"}, &upload));
    EXPECT_EQ(query(db, "SELECT group_concat(runID) FROM v2TrackedEvents WHERE wasBroadcast = 1"), "7");
    EXPECT_EQ(query(db, "SELECT group_concat(runID) FROM v2TrackedEvents WHERE wasBroadcast = 0"), "8");
}

TEST_F(TrackedEvents, NewIdsStartAboveEveryQueuedId) {
    {
        Database db;
        auto e = event("X", Date{kStart});
        // If new ids followed the clock alone, they would climb to this value after 900 more and
        // then repeat the id of a queued row.
        e.eventID = static_cast<std::uint32_t>(kStart) + 900; // a clock that was ahead
        ASSERT_TRUE(db.insertTrackedEventToQueue(e));
    }
    // Without this the ids already handed out in this process could decide the result; now it has
    // to come from the file.
    resetProcessState();
    Database reopened;
    EXPECT_EQ(MirabelTrackedEvent().eventID, static_cast<std::uint32_t>(kStart) + 901);
}

// ---- Values in and out ------------------------------------------------------------------------------------

TEST_F(TrackedEvents, ValuesComeBackWholeAndAsText) {
    Database db;
    // A quarter second has an exact binary form, so the timestamp can be compared for equality
    // after the round trip.
    auto e = event("X", Date{kStart + 0.25});
    // The dictionaries are stored as text in the form key = "value"; so these values hold its own
    // signs: quotes, equals signs, semicolons, braces, backslashes and line ends. One also tries
    // to end the SQL literal.
    const std::vector<std::string> hostile = {
        "a = b", "x; y", "say \"hi\"", "line\nend", "semi;\n", "{}", "back\\slash", "ñandú ☃", "'); DROP TABLE v2TrackedEvents; --",
        "", " = \"", "\";\n"};
    Dictionary strings;
    // The keys contain " = ;" as well, so quoting the values alone would not be enough.
    for (std::size_t i = 0; i < hostile.size(); ++i) strings.set("k " + std::to_string(i) + " = ;", Value(hostile[i]));
    e.stringValues = strings;
    e.numericValues = Dictionary{{"price", 3.5}, {"count", 7}};
    e.durationValues = Dictionary{{"load", 0.125}};
    e.breadcrumbs = Array{Value(Dictionary{{"URL", "http://127.0.0.1:9/a?x=1;y=\"2\""}, {"Timestamp", kStart}})};
    e.location = location::Location({40.5, -3.25}, 650, 12, 8, -1, -1, Date{kStart});
    e.adID = "ad'1";
    // The type is written to the statistics table as well as to the event's row, so its apostrophe
    // has to survive in both.
    e.eventType = "it's";
    ASSERT_TRUE(db.insertTrackedEventToQueue(e));
    auto queued = db.retrieveQueuedEvents();
    ASSERT_TRUE(queued);
    ASSERT_EQ(queued->size(), 1u);
    const auto& back = (*queued)[0];
    EXPECT_EQ(back.stringValues, strings);
    EXPECT_EQ(back.numericValues, (Dictionary{{"price", "3.5"}, {"count", "7"}})) << "numbers come back as text";
    EXPECT_EQ(back.durationValues, (Dictionary{{"load", "0.125"}}));
    ASSERT_EQ(back.breadcrumbs.size(), 1u);
    EXPECT_EQ(back.breadcrumbs[0]["URL"], Value("http://127.0.0.1:9/a?x=1;y=\"2\""));
    // Numbers inside breadcrumbs are read through doubleValue, which gives the same number whether
    // the value came back as text or not.
    EXPECT_EQ(back.breadcrumbs[0]["Timestamp"].doubleValue(), kStart);
    EXPECT_EQ(back.adID, "ad'1");
    EXPECT_EQ(back.eventType, "it's");
    EXPECT_EQ(back.timestamp, Date{kStart + 0.25});
    ASSERT_TRUE(back.location);
    EXPECT_EQ(back.location->coordinate().latitude, 40.5);
    EXPECT_EQ(back.location->horizontalAccuracy(), 12);
    EXPECT_EQ(back.eventID, e.eventID);
    EXPECT_EQ(back.dbID, e.dbID);
    EXPECT_EQ(query(db, "SELECT count(*) FROM sqlite_master WHERE name = 'v2TrackedEvents'"), "1");
}

TEST_F(TrackedEvents, StoredContentIsAsBefore) {
    Database db;
    auto e = event("X", Date{kStart});
    e.stringValues = Dictionary{{"a", "b"}};
    e.appVersion.reset();
    ASSERT_TRUE(db.insertTrackedEventToQueue(e));
    // The raw text of the columns is fixed here because rows already on devices have this form. A
    // missing text is stored as the word "(null)", not as SQL NULL, which query would show as
    // "NULL"; an empty breadcrumb array is stored as "{}"; and each entry of a dictionary ends in
    // a semicolon and a space.
    const std::pair<const char*, std::string> columns[] = {
        {"timestamp", "1678307200.0"}, {"adID", "(null)"},   {"latitude", "0.0"},     {"userDict", "{}"},
        {"breadcrumbs", "{}"},         {"wasBroadcast", "0"}, {"appVersion", "(null)"}, {"adChildAdID", "(null)"},
        {"stringValues", "{\"a\" = \"b\"; }"}, {"runID", "100"}};
    for (const auto& [column, text] : columns)
        EXPECT_EQ(query(db, std::string("SELECT ") + column + " FROM v2TrackedEvents"), text) << column;
}

TEST_F(TrackedEvents, NumbersIgnoreTheLocale) {
    // The library's locale and the C library's are set separately, since either could turn 3.5
    // into "3,5".
    foundation::setCurrentLocaleIdentifier("de_DE");
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // The string setlocale returns may be overwritten by the next call, so it is copied before the
    // locale changes.
    std::string saved = previous ? previous : "C";
    bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr; // when the system has it
    Database db;
    auto e = event("X", Date{kStart + 0.5});
    e.numericValues = Dictionary{{"price", 3.5}};
    e.location = location::Location({40.5, -3.25}, 650, 12, 8, -1, -1, Date{kStart});
    // The results of the insert and the read are only kept here; asserting at once could return
    // from the test with the German locale still set for those that follow.
    bool stored = db.insertTrackedEventToQueue(e);
    auto back = db.retrieveQueuedEvents();
    std::setlocale(LC_ALL, saved.c_str());
    ASSERT_TRUE(stored);
    ASSERT_TRUE(back && back->size() == 1u);
    EXPECT_EQ((*back)[0].numericValues["price"], Value("3.5"));
    EXPECT_EQ((*back)[0].timestamp, Date{kStart + 0.5});
    EXPECT_EQ((*back)[0].location->coordinate().longitude, -3.25);
    // A decimal comma in the SQL would have split 40.5 into two values, so the row read back shows
    // that the number was written with a point.
    EXPECT_EQ(query(db, "SELECT latitude FROM v2TrackedEvents"), "40.5") << (german ? "de_DE" : "C") << " locale";
}

TEST_F(TrackedEvents, RowsOfOlderVersionsWithBareValuesAreRead) {
    Database db;
    auto e = event("X", Date{kStart});
    ASSERT_TRUE(db.insertTrackedEventToQueue(e));
    // The row is stored normally and then overwritten with text whose values have no quotes. The
    // bare date holds spaces and colons, so a value has to run to its semicolon and not to the
    // first blank.
    exec(db, "UPDATE v2TrackedEvents SET userDict = '{\n    count = 3.5;\n    when = 2010-06-14 09:30:00 +0000;\n    "
             "\"two words\" = \"a b\";\n}', stringValues = '{\n    plain = text;\n}'");
    auto queued = db.retrieveQueuedEvents();
    ASSERT_TRUE(queued && queued->size() == 1u);
    EXPECT_EQ((*queued)[0].userDict,
              (Dictionary{{"count", "3.5"}, {"when", "2010-06-14 09:30:00 +0000"}, {"two words", "a b"}}));
    EXPECT_EQ((*queued)[0].stringValues, (Dictionary{{"plain", "text"}}));
    // Only the bare value gains quotes; the one already quoted, the keys and the layout stay as
    // they were.
    EXPECT_EQ(Database::fixPropertyListFromStringsString("{\n    a = \"b\";\n    c = d;\n}"),
              "{\n    a = \"b\";\n    c = \"d\";\n}");
    // Text that is not a dictionary passes through unchanged.
    EXPECT_EQ(Database::fixPropertyListFromStringsString("(1, 2)"), "(1, 2)");
    EXPECT_EQ(Database::idListFromArray({"1", "2", "3"}), "1,2,3");
}

// ---- The older library's database ------------------------------------------------------------------------

class LegacyDatabase : public TrackedEvents {
protected:
    std::string legacyFile() const { return home_ + "/Documents/Mirabel/MMTracking/MMTracking.sql"; }
    // The rows are SQL appended to the table's definition, so each test supplies its own INSERT
    // statements with nine values. The type may be NULL here, which the current table forbids.
    void writeLegacy(const std::string& rows) {
        std::filesystem::create_directories(home_ + "/Documents/Mirabel/MMTracking");
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(legacyFile().c_str(), &raw), SQLITE_OK);
        std::string sql = "CREATE TABLE trackedEvents (dbID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, wasBroadcast "
                          "INTEGER NOT NULL, timestamp REAL NOT NULL, eventType CHAR(50), connStatus CHAR(20) NOT NULL, "
                          "latitude REAL NOT NULL, longitude REAL NOT NULL, altitude REAL NOT NULL, userDict TEXT);" +
                          rows;
        ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
};

TEST_F(LegacyDatabase, IsMovedAndMigrated) {
    const double morning = utc(2023, 3, 8, 9, 15).unix();
    // Two launches a minute apart and one other event a day earlier. The ids start at 3, so a
    // migration that numbered the rows afresh from 1 would show.
    writeLegacy(foundation::stringWithFormat(
        "INSERT INTO trackedEvents VALUES (3, 0, %.1f, 'Launch', 'WiFiConnected', 40.5, -3.25, 650, '{\n    a = b;\n}');"
        "INSERT INTO trackedEvents VALUES (4, 0, %.1f, 'Launch', 'CDNConnected', 0, 0, 0, NULL);"
        "INSERT INTO trackedEvents VALUES (5, 0, %.1f, 'Other', 'CDNConnected', 0, 0, 0, NULL);",
        morning, morning + 60, morning - 86400));
    // A second folder beside the tracking one shows that the whole legacy folder is removed and
    // not only the database.
    std::filesystem::create_directories(home_ + "/Documents/Mirabel/Other");
    foundation::LogCapture log;
    // The question itself moves the old file, so it must come before the manager is asked
    // anything; a user of the older library then does not count as new.
    EXPECT_TRUE(Database::databaseExists()) << "moved in before the first-run test";
    EXPECT_TRUE(log.contains("Need to perform tracking database upgrade"));
    EXPECT_TRUE(manager().v1Upgrade());
    EXPECT_FALSE(std::filesystem::exists(home_ + "/Documents/Mirabel")) << "the legacy folder goes whole";

    Database db;
    auto queued = db.retrieveQueuedEvents();
    ASSERT_TRUE(queued);
    ASSERT_EQ(queued->size(), 3u);
    EXPECT_EQ(types(*queued), (std::vector<std::string>{"Launch", "Launch", "Other"}));
    EXPECT_EQ((*queued)[0].dbID, 3);
    // The old table had no event ids, so each row takes its row id for one.
    EXPECT_EQ((*queued)[0].eventID, 3u) << "ids the server can confirm";
    EXPECT_EQ((*queued)[0].userDict, (Dictionary{{"a", "b"}}));
    EXPECT_EQ((*queued)[0].location->coordinate().latitude, 40.5);
    EXPECT_EQ((*queued)[1].runID, 0u);
    // A column the old table lacked comes back as an empty text here, not as a missing value.
    EXPECT_EQ((*queued)[1].appVersion, "");
    EXPECT_EQ((*queued)[1].stringValues, Dictionary());
    // The statistics are rebuilt from the migrated rows: both launches fall in the same hour, so
    // all three counts are 2 and the latest timestamp is the second one's.
    EXPECT_EQ(db.mostRecentEvents().at("Launch"), (Database::TypeStats{morning + 60, 2, 2, 2}));
    EXPECT_EQ(db.mostRecentEvents().at("Other"), (Database::TypeStats{morning - 86400, 1, 1, 1}));
    EXPECT_EQ(query(db, "SELECT count(*) FROM trackedEvents"), "3") << "the old table is left in place";

    // A later process does not migrate again.
    resetProcessState();
    Database again;
    // With the old table still in the file, a second migration would give six rows or clash on the
    // row ids.
    EXPECT_EQ(again.retrieveQueuedEvents()->size(), 3u);
}

TEST_F(LegacyDatabase, IsLeftAloneBesideAnExistingFolder) {
    writeLegacy("INSERT INTO trackedEvents VALUES (1, 0, 1600000000, 'Launch', 'WiFiConnected', 0, 0, 0, NULL);");
    // The folder alone, without a file in it, is enough to stop the move.
    std::filesystem::create_directories(home_ + "/Library/Mirabel/MMTracking");
    EXPECT_FALSE(Database::databaseExists());
    // The upgrade is still reported, though no rows are carried over and the new queue starts
    // empty.
    EXPECT_TRUE(manager().v1Upgrade());
    EXPECT_TRUE(std::filesystem::exists(legacyFile()));
    Database db;
    EXPECT_EQ(db.retrieveQueuedEvents()->size(), 0u);
}

TEST_F(LegacyDatabase, MigrationIsOneTransaction) {
    // The second row has no type, which the new table refuses: nothing of the first stays either.
    writeLegacy("INSERT INTO trackedEvents VALUES (1, 0, 1600000000, 'Launch', 'WiFiConnected', 0, 0, 0, NULL);"
                "INSERT INTO trackedEvents VALUES (2, 0, 1600000001, NULL, 'WiFiConnected', 0, 0, 0, NULL);");
    foundation::LogCapture log;
    Database db;
    EXPECT_TRUE(log.contains("Error upgrading tracking db: create eventMaxTimestamps table failed: 'NOT NULL "
                             "constraint failed: v2TrackedEvents.eventType'"))
        << log.text();
    // The first row is valid by itself; that it is absent too shows the copy was rolled back as a
    // whole.
    EXPECT_EQ(query(db, "SELECT count(*) FROM v2TrackedEvents"), "0");
    EXPECT_EQ(query(db, "SELECT count(*) FROM eventMaxTimestamps"), "0");
    auto e = event("X", Date{kStart});
    EXPECT_TRUE(db.insertTrackedEventToQueue(e)) << "no transaction left open";
}

// ---- Failures -----------------------------------------------------------------------------------------------

TEST_F(TrackedEvents, AFailedInsertAnswersNoAndLeavesNothingBehind) {
    Database db;
    // This insert also creates the statistics row for X, so the later ones update it, which the
    // trigger case relies on.
    auto first = event("X", Date{kStart});
    ASSERT_TRUE(db.insertTrackedEventToQueue(first));
    const auto stats = db.mostRecentEvents();

    struct Case {
        const char* name;
        std::string breakIt, mendIt;
        const char* message;
    };
    const Case cases[] = {
        {"read-only", "PRAGMA query_only = 1;", "PRAGMA query_only = 0;", "attempt to write a readonly database"},
        {"aborting trigger",
         "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON eventMaxTimestamps BEGIN SELECT RAISE(ABORT, 'refused'); END;",
         "DROP TRIGGER refuse;", "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec(db, c.breakIt);
        foundation::LogCapture log;
        auto failing = event("X", Date{kStart + 60});
        EXPECT_FALSE(db.insertTrackedEventToQueue(failing));
        EXPECT_TRUE(log.contains(std::string("insertTrackedEventToQueue insert failed: '") + c.message)) << log.text();
        EXPECT_EQ(db.mostRecentEvents(), stats) << "the statistics change only with a stored row";
        exec(db, c.mendIt);
        EXPECT_EQ(query(db, "SELECT count(*) FROM v2TrackedEvents"), "1") << "the row went with its statistics";
        // Shows that the failure left no transaction open and that inserts work once the cause is
        // gone.
        auto next = event("X", Date{kStart + 120});
        EXPECT_TRUE(db.insertTrackedEventToQueue(next));
        // Puts back the single row, the statistics in memory and the timestamp on the file, so the
        // next case starts from what stats holds.
        exec(db, "DELETE FROM v2TrackedEvents WHERE dbID != " + std::to_string(first.dbID));
        db.setMostRecentEventStats("X", stats.at("X"));
        exec(db, "UPDATE eventMaxTimestamps SET maxTimestamp = " + std::to_string(stats.at("X").maxTimestamp));
    }
}

TEST_F(TrackedEvents, ABusyFileIsAFailureNotASuccess) {
    Database db;
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(Database::databasePath().c_str(), &other), SQLITE_OK);
    // An exclusive transaction on a second connection blocks reading as well as writing, so the
    // retrieval fails too.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    foundation::LogCapture log;
    auto e = event("X", Date{kStart});
    EXPECT_FALSE(db.insertTrackedEventToQueue(e));
    // A failed read gives no result at all, unlike an empty queue, which gives an empty list. A
    // caller must not take the one for the other.
    EXPECT_FALSE(db.retrieveQueuedEvents());
    EXPECT_FALSE(db.updateEventsAsBroadcast({"1"}));
    EXPECT_TRUE(log.contains("database is locked")) << log.text();
    EXPECT_TRUE(db.mostRecentEvents().empty());
    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The same event is stored once the lock is released, so the failed attempt has not spoiled
    // it.
    EXPECT_TRUE(db.insertTrackedEventToQueue(e));
}

TEST_F(TrackedEvents, AnUnopenedDatabaseAnswersNoOrNothing) {
    // Library/Mirabel is a file: the folder cannot be made.
    std::filesystem::create_directories(home_ + "/Library");
    // A plain file where the folder should be makes creating the path fail on any system, without
    // relying on permissions.
    std::FILE* file = std::fopen((home_ + "/Library/Mirabel").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    foundation::LogCapture log;
    Database db;
    EXPECT_FALSE(db.dbOK());
    EXPECT_TRUE(log.contains("Failed to create DB path.")) << log.text();
    auto e = event("X", Date{kStart});
    // Each call on an unopened database must check for that itself and answer false or no result.
    EXPECT_FALSE(db.insertTrackedEventToQueue(e));
    EXPECT_FALSE(db.retrieveQueuedEvents());
    EXPECT_FALSE(db.updateEventsAsBroadcast({"1"}));
    EXPECT_FALSE(db.deleteAllEvents());
    EXPECT_FALSE(db.updateTrackedEventInQueue(e));
    EXPECT_FALSE(db.getMostRecentEvents());
    EXPECT_FALSE(db.columnsFromTable("v2TrackedEvents"));

    // With a path given, the missing folders are not made; the failure comes from opening the file
    // and is logged with the path.
    Database elsewhere(root_ + "/no/such/folder/x.sql");
    EXPECT_FALSE(elsewhere.dbOK());
    EXPECT_TRUE(log.contains("failed to open database '" + root_ + "/no/such/folder/x.sql' with message"));
}

TEST_F(TrackedEvents, RewritingLocatingAndDeleting) {
    Database db;
    auto e = event("X", Date{kStart});
    ASSERT_TRUE(db.insertTrackedEventToQueue(e));
    ASSERT_TRUE(db.updateEventsAsBroadcast({std::to_string(e.eventID)}));
    e.eventType = "Y";
    e.userCount = 9;
    // Rewriting a row clears its broadcast mark: it was confirmed just above, yet the changed
    // event is waiting for upload again.
    ASSERT_TRUE(db.updateTrackedEventInQueue(e));
    auto queued = db.retrieveQueuedEvents();
    ASSERT_TRUE(queued && queued->size() == 1u) << "queued again";
    EXPECT_EQ((*queued)[0].eventType, "Y");
    EXPECT_EQ((*queued)[0].userCount, 9);
    // Rows are chosen by row id here, not by event id, and the location replaces the zeros stored
    // at the insert.
    ASSERT_TRUE(db.updateEventsWithLocation({e.dbID}, location::Location({1.5, 2.5}, 3, 0, 0, -1, -1, Date{kStart})));
    EXPECT_EQ(db.retrieveQueuedEvents()->at(0).location->coordinate().longitude, 2.5);
    ASSERT_TRUE(db.deleteAllEvents());
    // Events and statistics are deleted separately. Deleting the events alone would leave the
    // counts, in memory as on the file.
    ASSERT_TRUE(db.deleteAllMaxTimestamps());
    EXPECT_TRUE(db.retrieveQueuedEvents()->empty());
    EXPECT_TRUE(db.mostRecentEvents().empty());
    // Creating the table again when it is already there is a success, since each open may go
    // through it.
    EXPECT_TRUE(db.createEventsTable());
}

// The queue keeps to its bounds whoever tracks: a row of texts past its bytes, an event of a new
// type once the types are many, or any row once the file holds its bytes is not stored, the log
// says why, and nothing of it stays (its statistics neither).
TEST_F(TrackedEvents, TheQueueKeepsToItsBounds) {
    Database db;
    foundation::LogCapture log;
    auto large = event("Large", Date{kStart});
    // The note alone is as long as a whole row may be, so its key and the text around it take the
    // row past the bound.
    large.userDict.set("note", Value(std::string(Database::kMaximumRowBytes, 'n')));
    EXPECT_FALSE(db.insertTrackedEventToQueue(large));
    EXPECT_TRUE(log.contains("are more than the 65,536 a row keeps")) << log.text();
    EXPECT_EQ(db.mostRecentEvents().count("Large"), 0u);

    // All of these must fit, so the refused "Large" has not used up one of the places.
    for (std::size_t i = 0; i < Database::kMaximumEventTypes; ++i) {
        auto kind = event("T" + std::to_string(i), Date{kStart});
        ASSERT_TRUE(db.insertTrackedEventToQueue(kind)) << i;
    }
    auto another = event("Another", Date{kStart});
    EXPECT_FALSE(db.insertTrackedEventToQueue(another));
    EXPECT_TRUE(log.contains("the queue counts 1000 event types already")) << log.text();
    // The bound is on the number of types, not of events: a type already counted is still
    // accepted.
    auto known = event("T1", Date{kStart + 60});
    EXPECT_TRUE(db.insertTrackedEventToQueue(known));

    // Rows of 60 KiB until the file holds its bytes: it passes them by one row at most.
    int stored = 0;
    // The limit of 200 keeps the loop from running on if nothing is refused. 200 rows of 61,440
    // bytes are about 12 MB, so raising kMaximumQueueBytes near that needs a higher limit here.
    for (; stored < 200; ++stored) {
        auto row = event("T2", Date{kStart + 120 + stored});
        // 60 KiB is 61,440 bytes, under the 65,536 of a row, so a refusal here comes from the size
        // of the file.
        row.userDict.set("note", Value(std::string(60u << 10, 'r')));
        if (!db.insertTrackedEventToQueue(row)) break;
    }
    EXPECT_LT(stored, 200);
    EXPECT_TRUE(log.contains("as many as it keeps until the server has them")) << log.text();
    // The size is checked before a row is written, so the last one accepted may go over by its own
    // length; the 16,384 leave room for SQLite's pages around it.
    EXPECT_LE(db.queueBytes(), Database::kMaximumQueueBytes + Database::kMaximumRowBytes + 16384);
    // Rows the server confirmed go, and make room again.
    exec(db, "DELETE FROM v2TrackedEvents");
    // A DELETE in SQLite normally frees pages without shortening the file, so the bound has to
    // allow for free pages; judged by file length alone, a queue once full could stay closed.
    auto after = event("T2", Date{kStart + 1000});
    EXPECT_TRUE(db.insertTrackedEventToQueue(after));
}

} // namespace
} // namespace mirabel_test
