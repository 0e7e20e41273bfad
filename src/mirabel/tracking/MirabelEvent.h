#pragma once
// What the SDK tracks. A MirabelEvent is the mutable event that ad views, the bridge and the
// embedded browser fill while something happens (counters, durations, timers, visited links, the
// stretches an ad was on screen); the analytics manager turns it into a MirabelTrackedEvent, the
// record that becomes one row of the tracked-event queue and, on upload, an `Event` or `AdEvent`
// wire record (or, for the legacy upload form, a dictionary). Main thread only.

#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"
#include "platform/location/LocationManager.h"
#include "src/mirabel/tracking/WireRecords.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillan::mirabel {

// Keys of the SDK's own values.
inline constexpr const char* kMMUserCount = "MMUserCount";
inline constexpr const char* kMMUserDuration = "MMUserDuration";
inline constexpr const char* kMMAdID = "MMAdID";
inline constexpr const char* kMMAdSlot = "MMAdSlot";
inline constexpr const char* kMMAdVersion = "MMAdVersion";
inline constexpr const char* kMMAdParentAdID = "MMAdParentAdID";
inline constexpr const char* kMMAdChildAdID = "MMAdChildAdID";
inline constexpr const char* kMMAdCloneAdID = "MMAdCloneAdID";
inline constexpr const char* kMMAdExit = "MMAdExit";
inline constexpr const char* kMMAdStartTimeKey = "MMAdStartTimeKey";
inline constexpr const char* kMMAdViewDuration = "MMAdViewDuration";
// The key of an ad view's event, and where a notification carries an event.
inline constexpr const char* kMMAdViewed = "MMAdViewed";
inline constexpr const char* kMMAdEvent = "MMAdEvent";
// The event that starts every run, and the breadcrumb that marks the embedded browser closing.
inline constexpr const char* kMMRunStartEvent = "MMRunStartEvent";
inline constexpr const char* kMMEmbeddedBrowserClosed = "MMEmbeddedBrowserClosed";
// Keys of one breadcrumb.
inline constexpr const char* kBreadcrumbURL = "URL";
inline constexpr const char* kBreadcrumbTimestamp = "Timestamp";

class MirabelEvent {
public:
    MirabelEvent() = default;
    explicit MirabelEvent(std::string key) : eventKey_(std::move(key)) {}

    const std::string& eventKey() const { return eventKey_; }
    void setEventKey(std::string key) { eventKey_ = std::move(key); }
    const foundation::Dictionary& strings() const { return strings_; }
    const foundation::Dictionary& numbers() const { return numbers_; }
    // Seconds, as numbers.
    const foundation::Dictionary& durations() const { return durations_; }
    const std::map<std::string, foundation::Date>& timers() const { return timers_; }
    // {"URL": text, "Timestamp": seconds since 2001}, in the order they were recorded.
    const foundation::Array& breadcrumbs() const { return breadcrumbs_; }
    const std::optional<foundation::Date>& adViewStartTime() const { return adViewStartTime_; }

    // nullopt removes the key.
    void setString(const std::optional<std::string>& value, const std::string& key);
    // A number is kept; null (or anything that is not a number) removes the key.
    void setNumber(const foundation::Value& value, const std::string& key);
    void setDuration(double seconds, const std::string& key);
    // The number's whole value plus one (an absent key becomes 1).
    void incrementNumberForKey(const std::string& key);

    void startTimerForKey(const std::string& key);
    // The seconds since that timer started become the key's duration; the timer keeps running.
    void endTimerForKey(const std::string& key);

    // Values of the wrong kind are skipped, each with a log line naming its key.
    void addNumbersFromDictionary(const foundation::Dictionary& values);
    void addStringsFromDictionary(const foundation::Dictionary& values);
    void addDurationsFromDictionary(const foundation::Dictionary& values);

    // A visited link; nothing for an empty one. An event keeps the first kMaximumBreadcrumbs links,
    // each of kMaximumBreadcrumbBytes at most (what the embedded browser's page visits is a link
    // each time it navigates); past them a link is not kept, and the log says why.
    static constexpr std::size_t kMaximumBreadcrumbs = 32;
    static constexpr std::size_t kMaximumBreadcrumbBytes = 1024;
    void trackURLEvent(const std::string& url);

    // The stretches an ad is on screen add up under "MMAdViewDuration".
    void startRecordingViewDuration();
    void stopRecordingViewDuration();

    // The event as a notification's user information carries it under "MMAdEvent", and back:
    // nullopt when the value is not such a dictionary.
    foundation::Value userInfoValue() const;
    static std::optional<MirabelEvent> fromUserInfoValue(const foundation::Value& value);

private:
    std::string eventKey_;
    foundation::Dictionary strings_;
    foundation::Dictionary numbers_;
    foundation::Dictionary durations_;
    std::map<std::string, foundation::Date> timers_;
    foundation::Array breadcrumbs_;
    std::optional<foundation::Date> adViewStartTime_;
};

// Connection status values of the wire ("conn"), numbered otherwise than the network status codes.
inline constexpr int kConnNotConnected = 0;
inline constexpr int kConnUnknown = 1;
inline constexpr int kConnCDNConnected = 2;
inline constexpr int kConnWiFiConnected = 3;

class MirabelTrackedEvent {
public:
    // A new event: no row yet, the next event id, the current run's number, this app's and
    // device's versions.
    MirabelTrackedEvent();
    // A record with nothing filled in and no id taken, for a row read back from the queue.
    static MirabelTrackedEvent blank() { return MirabelTrackedEvent(Blank{}); }

    // Ids increase strictly within a process and stay near the clock (whole seconds since 2001):
    // the last id plus one when the clock has not passed it, else the clock.
    static std::uint32_t nextEventID();
    // Ids from here on are above `eventID` (the queue raises it past every id it still holds,
    // so a server's acknowledgement of an old id cannot match a new event).
    static void reserveEventIDsThrough(std::uint32_t eventID);
    static void resetEventIDsForTesting();

    int dbID = -1; // -1: not stored
    std::uint32_t eventID = 0;
    std::uint32_t runID = 0;
    std::uint32_t runDuration = 0;
    int runNumber = 0;
    int adExit = 0;
    std::optional<foundation::Date> timestamp;
    std::optional<std::string> eventType;
    std::optional<std::string> connStatus;
    std::optional<location::Location> location;
    std::optional<std::string> adID;
    std::optional<std::string> adVersion; // in memory only
    int userCount = 0;
    std::uint32_t userDuration = 0;
    // Empty collections stand for none.
    foundation::Dictionary userDict;
    foundation::Dictionary stringValues;
    foundation::Dictionary numericValues;
    foundation::Dictionary durationValues;
    foundation::Array breadcrumbs;
    bool isFirstEver = false;
    bool isFirstForHour = false;
    bool isFirstForDay = false;
    bool isFirstForMonth = false;
    int countForHour = 1;
    int countForDay = 1;
    int countForMonth = 1;
    std::optional<std::string> appVersion;
    std::optional<std::string> systemVersion;
    std::optional<std::string> hardwareVersion;
    std::optional<std::string> adChildAdID;
    std::optional<std::string> adParentAdID;
    bool adIsAClone = false;

    // An ad id that is there, not empty and not the text "(null)".
    bool isAdEvent() const;
    bool isRunEvent() const;
    bool ageGreaterThan(double seconds) const;
    // "NotConnected" 0, "CDNConnected" 2, "WiFiConnected" 3, anything else 1.
    int connStatusEnum() const;

    // The wire record: an AdEvent for an ad event, else an Event. The run fields are the
    // broadcaster's.
    std::variant<Event, AdEvent> thriftRepresentation() const;
    // The legacy upload's dictionary; its keys depend on "MMBroadcastType" being "v1".
    foundation::Dictionary dictionaryRepresentation() const;

    // Visited links from the breadcrumbs: the distinct URLs with their visit counts, and each
    // breadcrumb with its time on screen, latest first. Both empty without breadcrumbs.
    static void getVisitCounts(std::vector<MMAdEventURL>& visits, std::vector<MMAdEventBreadcrumb>& crumbs,
                               const foundation::Array& breadcrumbs);
    static std::optional<std::vector<MMNumberData>> thriftNumbersArrayFromDictionary(const foundation::Dictionary& values);
    static std::optional<std::vector<MMStringData>> thriftStringsArrayFromDictionary(const foundation::Dictionary& values);

    std::string loggingDescription() const;
    std::string loggingAdDescription() const;
    std::string description() const;

private:
    struct Blank {};
    explicit MirabelTrackedEvent(Blank) {}
};

// The date as the platform describes it: "2010-06-14 07:30:00 +0000".
std::string dateDescription(foundation::Date date);

} // namespace quillan::mirabel
