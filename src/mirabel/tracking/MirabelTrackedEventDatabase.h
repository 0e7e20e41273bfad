#pragma once
// The tracked-event queue: one row per tracked event in Library/Mirabel/MMTracking/MMTracking.sql
// until the tracking server confirms it (then it is marked, and deleted at the next open), and
// per event type the time of its latest event with its running counts for that hour, day and
// month, from which every new event gets its first-for-hour, -day and -month flags and counts.
// It also takes over the database an older version of the library kept under Documents.
//
// Every value goes into SQL as a bound parameter. A row is written in one transaction with its
// type's statistics, and the statistics held in memory change only once that has committed.
//
// The queue keeps to bounds, whoever tracks (the app, an ad's page through its bridge): a row whose
// texts pass kMaximumRowBytes, an event of a new type once kMaximumEventTypes are known, or any
// row once the queue's file holds kMaximumQueueBytes in use is not stored, and the log says why;
// rows go again as the server confirms them.
// Main thread only.

#include "platform/location/LocationManager.h"
#include "src/mirabel/tracking/MMSQLite3DB.h"
#include "src/mirabel/tracking/MirabelEvent.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillan::mirabel {

class MirabelTrackedEventDatabase : public MMSQLite3DB {
public:
    static constexpr const char* kDBName = "MMTracking";
    static constexpr const char* kV2DBDocSubdir = "Mirabel/MMTracking";
    static constexpr std::size_t kMaximumRowBytes = 64u << 10;
    static constexpr std::size_t kMaximumEventTypes = 1000;
    static constexpr std::uint64_t kMaximumQueueBytes = 4u << 20;

    static constexpr const char* kCreateTableStr =
        "CREATE TABLE IF NOT EXISTS v2TrackedEvents ( dbID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, wasBroadcast "
        "INTEGER NOT NULL, timestamp REAL NOT NULL, eventType CHAR(50) NOT NULL, adID CHAR(50), connStatus CHAR(20) NOT "
        "NULL, latitude REAL NOT NULL, longitude REAL NOT NULL, altitude REAL NOT NULL, horizontalAccuracy REAL NOT NULL, "
        "verticalAccuracy REAL NOT NULL, isFirstEver INT NOT NULL, isFirstForMonth INT NOT NULL, isFirstForDay INT NOT "
        "NULL, isFirstForHour INT NOT NULL, countForMonth INT NOT NULL, countForDay INT NOT NULL, countForHour INT NOT "
        "NULL, runID INT NOT NULL, runNumber INT NOT NULL, runDuration INT NOT NULL, adExit INT NOT NULL, userCount INT, "
        "userDuration INT, userDict TEXT, stringValues TEXT, numericValues TEXT, durationValues TEXT, breadcrumbs TEXT, "
        "appVersion CHAR(20), systemVersion CHAR(20), hardwareVersion CHAR(20), eventID INTEGER,adChildAdID CHAR(50), "
        "adParentAdID CHAR(50), adIsAClone INT);  CREATE INDEX IF NOT EXISTS dbIDIndx ON v2TrackedEvents(dbID);  CREATE "
        "INDEX IF NOT EXISTS timestampIndx ON v2TrackedEvents(timestamp);";
    static constexpr const char* kCreateSummaryTableStr =
        "CREATE TABLE IF NOT EXISTS eventMaxTimestamps (eventType CHAR(50) NOT NULL, maxTimestamp REAL NOT "
        "NULL,countForMonth INT NOT NULL, countForDay INT NOT NULL, countForHour INT NOT NULL );";

    // One row an upload carried: a reply may confirm only these.
    struct SentRow {
        int dbID = -1;
        std::uint32_t eventID = 0;
        std::uint32_t runID = 0;
        bool runMarker = false; // a run's start: in no list of the upload, so never confirmed by id
    };

    // The latest event of a type and its counts (seconds since 1970).
    struct TypeStats {
        double maxTimestamp = 0;
        int countForMonth = 0;
        int countForDay = 0;
        int countForHour = 0;
        bool operator==(const TypeStats&) const = default;
    };

    // Opens (creating when needed) the queue's file and prepares it.
    MirabelTrackedEventDatabase();
    // The same on another file, or ":memory:".
    explicit MirabelTrackedEventDatabase(const std::string& path);

    // The class's one-time set-up, before the first use of the class in a process: moves the
    // older library's database into place when there is one and no new folder yet.
    static void initializeClass();
    // Forgets that the set-up ran (tests that play several processes).
    static void resetClassForTesting();
    // The queue's file exists (after the one-time set-up).
    static bool databaseExists();
    static std::string databasePath();

    // Computes the first-flags and counts into the event, then stores it (and its row id). False
    // when it could not be stored, or the queue's bounds keep it out.
    bool insertTrackedEventToQueue(MirabelTrackedEvent& event);
    // The bytes of the queue's file in use (its free pages not counted); 0 when it cannot be read.
    std::uint64_t queueBytes();
    // Every unconfirmed row, oldest first; with the flag the current run's are left out.
    // nullopt when they cannot be read.
    std::optional<std::vector<MirabelTrackedEvent>> retrieveQueuedEventsExcludeCurrentRun(bool excludeCurrentRun);
    std::optional<std::vector<MirabelTrackedEvent>> retrieveQueuedEvents() {
        return retrieveQueuedEventsExcludeCurrentRun(false);
    }
    // Marks the rows with these event ids as confirmed; with `among`, only rows of that list.
    // Only decimal 32-bit ids count; anything else is logged and left out.
    bool updateEventsAsBroadcast(const std::vector<std::string>& eventIDs, const std::vector<SentRow>* among = nullptr);
    bool deleteBroadcastEvents();
    bool deleteAllEvents();
    bool deleteAllMaxTimestamps();
    // Rewrites row `event.dbID` with the event's values, queued again.
    bool updateTrackedEventInQueue(const MirabelTrackedEvent& event);
    // Sets the coordinates of those rows.
    bool updateEventsWithLocation(const std::vector<int>& rowIDs, const location::Location& location);

    // The steps of preparing the file, each offered on its own.
    bool createTables();
    bool createEventsTable();
    bool migrateDataIfNecessary();
    bool updateStatsForEventType(const std::string& eventType, double maxTimestamp);
    bool getMostRecentEvents();
    void setMostRecentEventStats(const std::string& eventType, const TypeStats& stats);
    void checkFirstsInEvent(MirabelTrackedEvent& event) const;
    // Gives every queued row of an earlier run that has no event id its row id as one.
    bool fixEventIDs();
    // An old row's description text with every value of its "key = value;" entries quoted.
    static std::string fixPropertyListFromStringsString(const std::string& text);
    static std::string idListFromArray(const std::vector<std::string>& ids);

    const std::map<std::string, TypeStats>& mostRecentEvents() const { return mostRecentEvents_; }

private:
    void prepare();
    bool runInTransaction(const std::function<bool(std::string& failure)>& body, std::string& failure);
    bool execute(const std::string& sql, std::string& failure);

    std::map<std::string, TypeStats> mostRecentEvents_;
    // The number of events the last read of the queue found: the next is usually about as long.
    std::size_t lastQueuedCount_ = 0;
};

} // namespace quillan::mirabel
