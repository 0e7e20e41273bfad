/*
 * Fills live events in memory and turns queued ones into the forms the SDK sends, lists and logs.
 * A live event gathers strings, numbers, durations, timers and breadcrumbs, and can be packed into
 * a plain value and rebuilt from it, so that a notification can carry it. A queued event takes its
 * id from a counter shared by the whole process, then becomes a Thrift Event or AdEvent, a
 * dictionary with one of two key sets, or log text. The counter has no lock, so ids must be drawn
 * on one thread.
 */
#include "src/mirabel/tracking/MirabelEvent.h"

#include "platform/foundation/Log.h"
#include "src/mirabel/tracking/MMBroadcaster.h"
#include "src/mirabel/tracking/MMReachability.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"

#include <cmath>
#include <ctime>
#include <map>

namespace quillan::mirabel {

using foundation::Array;
using foundation::Date;
using foundation::Dictionary;
using foundation::Value;

namespace {

// The last id handed out in this process.
std::uint32_t previousEventID = 0;

// Keys of an event carried in a notification's user information.
constexpr const char* kEventClassKey = "MMEventClass";
// The marker that tells a packed event from any other dictionary; fromUserInfoValue() refuses a
// value without it.
constexpr const char* kEventClass = "MirabelEvent";
constexpr const char* kEventKeyKey = "eventKey";
constexpr const char* kStringsKey = "strings";
constexpr const char* kNumbersKey = "numbers";
constexpr const char* kDurationsKey = "durations";
constexpr const char* kTimersKey = "timers";
constexpr const char* kBreadcrumbsKey = "breadcrumbs";
// Present only when the event was packed while an ad view was being timed.
constexpr const char* kAdViewStartTimeKey = "adViewStartTime";

// The pointer leads into the caller's own text, so it must be used before that text changes or
// goes away.
const char* orNull(const std::optional<std::string>& text) { return text ? text->c_str() : "(null)"; }

// An ad id the server can use: there, not empty and not the text a missing id was stored as.
bool isRealID(const std::optional<std::string>& id) { return id && !id->empty() && *id != "(null)"; }

std::uint32_t wholeSecondsSince2001(Date date) {
    double seconds = std::floor(date.seconds);
    // Written as a negated test so that NaN lands here too. Both ends are clamped because casting
    // a double outside the 32-bit range is undefined: 5.9 gives 5, -3.2 gives 0.
    if (!(seconds > 0)) return 0;
    if (seconds >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(seconds);
}

std::string describe(const Dictionary& values) { return Value(values).description(); }

} // namespace

// The time is broken down as UTC by gmtime_r, which is why the "+0000" can be fixed text. Rounding
// goes down, so half a second before 1970 reads 1969-12-31 23:59:59.
std::string dateDescription(Date date) {
    double unix = std::floor(date.unix());
    // NaN and infinity must be caught before the cast to time_t, which is undefined for them.
    if (!std::isfinite(unix)) return "(null)";
    std::time_t t = static_cast<std::time_t>(unix);
    std::tm parts{};
    if (!::gmtime_r(&t, &parts)) return "(null)";
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return buffer;
}

// ---- MirabelEvent --------------------------------------------------------------------------------

void MirabelEvent::setString(const std::optional<std::string>& value, const std::string& key) {
    // A missing value deletes the key, while an empty text is stored like any other.
    if (value) strings_.set(key, Value(*value));
    else strings_.remove(key);
}

void MirabelEvent::setNumber(const Value& value, const std::string& key) {
    // Anything that is not a number, null included, deletes what the key held before.
    if (value.isNumber()) numbers_.set(key, value);
    else numbers_.remove(key);
}

void MirabelEvent::setDuration(double seconds, const std::string& key) { durations_.set(key, Value(seconds)); }

void MirabelEvent::incrementNumberForKey(const std::string& key) {
    // A key not there yet counts from 0, so the first call stores 1.
    const Value* current = numbers_.find(key);
    long long value = current ? current->integerValue() : 0;
    numbers_.set(key, Value(value + 1));
}

// Starting a key again replaces its start time; the earlier start is lost.
void MirabelEvent::startTimerForKey(const std::string& key) { timers_[key] = Date::now(); }

void MirabelEvent::endTimerForKey(const std::string& key) {
    // The timer stays in the map after it is read, so ending the same key again measures from the
    // same start and overwrites the duration with the longer one. A key that was never started
    // leaves the durations untouched.
    auto timer = timers_.find(key);
    if (timer == timers_.end()) return;
    setDuration(Date::now().timeIntervalSince(timer->second), key);
}

void MirabelEvent::addNumbersFromDictionary(const Dictionary& values) {
    for (const auto& [key, value] : values) {
        // Entries are merged: an equal key is overwritten and other keys stay. Unlike setNumber(),
        // a value of the wrong type leaves an existing number in place.
        if (value.isNumber()) numbers_.set(key, value);
        else manager().log("skipping object in dictionary that is not an NSNumber: %s", key.c_str());
    }
}

void MirabelEvent::addStringsFromDictionary(const Dictionary& values) {
    for (const auto& [key, value] : values) {
        if (value.isString()) strings_.set(key, value);
        else manager().log("skipping object in dictionary that is not an NSString: %s", key.c_str());
    }
}

// The durations given become number values, as they always have.
void MirabelEvent::addDurationsFromDictionary(const Dictionary& values) { addNumbersFromDictionary(values); }

void MirabelEvent::trackURLEvent(const std::string& url) {
    if (url.empty()) return;
    // Both limits refuse the new breadcrumb and keep the earlier ones, so a full list holds the
    // first visits, not the latest.
    if (url.size() > kMaximumBreadcrumbBytes || breadcrumbs_.size() >= kMaximumBreadcrumbs) {
        manager().logInternal("not adding a breadcrumb of %zu bytes: an event keeps %zu of at most %zu bytes",
                              url.size(), kMaximumBreadcrumbs, kMaximumBreadcrumbBytes);
        return;
    }
    manager().logInternal("adding breadcrumb: %s", url.c_str());
    // The time is stored as a bare number on Date's own scale; getVisitCounts() subtracts these
    // numbers and builds a Date from them again.
    breadcrumbs_.push_back(Value(Dictionary{{kBreadcrumbURL, Value(url)}, {kBreadcrumbTimestamp, Value(Date::now().seconds)}}));
}

void MirabelEvent::startRecordingViewDuration() {
    // A start while one is already running is ignored, so the time since the first start is not
    // lost.
    if (adViewStartTime_) return;
    adViewStartTime_ = Date::now();
    const Value* adID = strings_.find(kMMAdID);
    manager().logInternal("started/resumed tracking ad view duration for %s",
                          adID && adID->isString() ? adID->string()->c_str() : "(null)");
}

void MirabelEvent::stopRecordingViewDuration() {
    if (!adViewStartTime_) return;
    // If the clock was set back in between, the difference is negative; its size is then counted
    // rather than taken off the total.
    double stretch = std::fabs(Date::now().timeIntervalSince(*adViewStartTime_));
    const Value* sofar = durations_.find(kMMAdViewDuration);
    // Stretches add up: a view of 4 s, a pause and another of 2.5 s leave 6.5 under the one key.
    setDuration((sofar ? sofar->doubleValue() : 0.0) + stretch, kMMAdViewDuration);
    // With the start cleared, a second stop does nothing and the next start opens a new stretch.
    adViewStartTime_.reset();
    const Value* adID = strings_.find(kMMAdID);
    manager().logInternal("paused tracking ad view duration for %s (+%.1f seconds)",
                          adID && adID->isString() ? adID->string()->c_str() : "(null)", stretch);
}

Value MirabelEvent::userInfoValue() const {
    Dictionary timers;
    // Timers travel as their start dates, not as elapsed time, so a timer still running can be
    // ended on the rebuilt event.
    for (const auto& [key, started] : timers_) timers.set(key, Value(started));
    Dictionary out{{kEventClassKey, Value(kEventClass)}, {kEventKeyKey, Value(eventKey_)},
                   {kStringsKey, Value(strings_)},       {kNumbersKey, Value(numbers_)},
                   {kDurationsKey, Value(durations_)},   {kTimersKey, Value(std::move(timers))},
                   {kBreadcrumbsKey, Value(breadcrumbs_)}};
    if (adViewStartTime_) out.set(kAdViewStartTimeKey, Value(*adViewStartTime_));
    return Value(std::move(out));
}

std::optional<MirabelEvent> MirabelEvent::fromUserInfoValue(const Value& value) {
    const Dictionary* fields = value.dictionary();
    // The marker and a text key are required, and anything else yields no event. The fields read
    // below are optional: one that is absent or of another type is left empty.
    if (!fields || (*fields)[kEventClassKey] != Value(kEventClass) || !(*fields)[kEventKeyKey].isString())
        return std::nullopt;
    MirabelEvent event(*(*fields)[kEventKeyKey].string());
    // The adders check each entry's type, so a wrong one is logged and skipped without losing the
    // rest of the event.
    if (const Dictionary* d = (*fields)[kStringsKey].dictionary()) event.addStringsFromDictionary(*d);
    if (const Dictionary* d = (*fields)[kNumbersKey].dictionary()) event.addNumbersFromDictionary(*d);
    // Written straight into durations_, because addDurationsFromDictionary() would file them among
    // the numbers.
    if (const Dictionary* d = (*fields)[kDurationsKey].dictionary())
        for (const auto& [key, seconds] : *d)
            if (seconds.isNumber()) event.durations_.set(key, seconds);
    if (const Dictionary* d = (*fields)[kTimersKey].dictionary())
        for (const auto& [key, started] : *d)
            if (const Date* date = started.date()) event.timers_[key] = *date;
    // The list is taken over whole; entries without a text URL are passed over later, in
    // getVisitCounts().
    if (const Array* a = (*fields)[kBreadcrumbsKey].array()) event.breadcrumbs_ = *a;
    if (const Date* date = (*fields)[kAdViewStartTimeKey].date()) event.adViewStartTime_ = *date;
    return event;
}

// ---- MirabelTrackedEvent ----------------------------------------------------------------------------

MirabelTrackedEvent::MirabelTrackedEvent()
    : eventID(nextEventID()), runNumber(manager().runCount()), appVersion(manager().appVersion()),
      systemVersion(MirabelAnalyticsManager::deviceSystemVersion()),
      hardwareVersion(MirabelAnalyticsManager::deviceHardware()) {}

std::uint32_t MirabelTrackedEvent::nextEventID() {
    // The id is the current second, or one past the last id when that second is already used up.
    // With 100 as the last id, a call at second 100 gives 101, and one at second 250 gives 250.
    // Many events within a second therefore run ahead of the clock until it catches up.
    std::uint32_t now = wholeSecondsSince2001(Date::now());
    // At the top of the range there is nowhere further to go: the last id is handed out again
    // rather than wrapping to 0.
    std::uint32_t id = previousEventID >= now ? (previousEventID == UINT32_MAX ? previousEventID : previousEventID + 1) : now;
    previousEventID = id;
    return id;
}

void MirabelTrackedEvent::reserveEventIDsThrough(std::uint32_t eventID) {
    // Only ever raises the mark. Ids up to the given one, such as those of events stored earlier,
    // are then not handed out again even if the clock stands behind them.
    if (eventID > previousEventID) previousEventID = eventID;
}

// The next id comes from the clock alone, so it may repeat one given before.
void MirabelTrackedEvent::resetEventIDsForTesting() { previousEventID = 0; }

bool MirabelTrackedEvent::isAdEvent() const { return isRealID(adID); }

// Comparing two optionals makes a missing type simply unequal.
bool MirabelTrackedEvent::isRunEvent() const { return eventType == std::optional<std::string>(kMMRunStartEvent); }

bool MirabelTrackedEvent::ageGreaterThan(double seconds) const {
    // Without a timestamp there is no age, so no limit is exceeded.
    if (!timestamp) return false;
    // The distance counts in both directions: a timestamp further ahead than the limit, as after a
    // clock change, is also reported as too old.
    return std::fabs(timestamp->timeIntervalSinceNow()) > seconds;
}

int MirabelTrackedEvent::connStatusEnum() const {
    // A missing status and a text not listed here give the same answer; the texts must match
    // exactly, case included.
    if (!connStatus) return kConnUnknown;
    if (*connStatus == "NotConnected") return kConnNotConnected;
    if (*connStatus == "CDNConnected") return kConnCDNConnected;
    if (*connStatus == "WiFiConnected") return kConnWiFiConnected;
    return kConnUnknown;
}

namespace {

// The fields Event and AdEvent share, under the same names. (A generated setter copies what it is
// given: what is built here is moved into its field, and its presence flag set, instead.)
template <class Record> void fillCommonFields(Record& record, const MirabelTrackedEvent& event) {
    // The numeric id is sent as decimal text.
    record.eventID = std::to_string(event.eventID);
    record.__isset.eventID = true;
    if (event.eventType) record.__set_key(*event.eventType);
    if (event.timestamp) {
        record.time = MMBroadcaster::iso8601stringFromDate(*event.timestamp);
        record.__isset.time = true;
    }
    record.__set_conn(event.connStatusEnum());
    // A negative horizontal accuracy is treated as having no fix, and then all five location
    // fields stay unset.
    if (event.location && event.location->horizontalAccuracy() >= 0) {
        record.__set_lat(event.location->coordinate().latitude);
        record.__set_lon(event.location->coordinate().longitude);
        record.__set_alt(event.location->altitude());
        record.__set_horizontalAccuracy(event.location->horizontalAccuracy());
        record.__set_verticalAccuracy(event.location->verticalAccuracy());
    }
    if (event.userCount > 0) record.__set_uCount(static_cast<std::int16_t>(event.userCount));
    if (event.userDuration != 0) record.__set_uDur(static_cast<std::int16_t>(event.userDuration));
    if (!event.userDict.empty()) {
        // The record's dictionary holds only text, so numbers are written out and nested values
        // are sent as their description.
        std::map<std::string, std::string> dict;
        for (const auto& [key, value] : event.userDict)
            dict[key] = value.isString() || value.isNumber() ? value.stringValue() : value.description();
        record.uDict = std::move(dict);
        record.__isset.uDict = true;
    }
    // The helpers answer nothing for an empty dictionary, which keeps the field and its presence
    // flag unset instead of sending an empty list.
    if (auto strings = MirabelTrackedEvent::thriftStringsArrayFromDictionary(event.stringValues)) {
        record.stringValues = std::move(*strings);
        record.__isset.stringValues = true;
    }
    if (auto numbers = MirabelTrackedEvent::thriftNumbersArrayFromDictionary(event.numericValues)) {
        record.numericValues = std::move(*numbers);
        record.__isset.numericValues = true;
    }
    if (auto durations = MirabelTrackedEvent::thriftNumbersArrayFromDictionary(event.durationValues)) {
        record.durationValues = std::move(*durations);
        record.__isset.durationValues = true;
    }
}

} // namespace

std::variant<Event, AdEvent> MirabelTrackedEvent::thriftRepresentation() const {
    // The ad id alone decides the kind of record: an id that is missing, empty or stored as
    // "(null)" makes a plain Event.
    if (!isAdEvent()) {
        Event record;
        fillCommonFields(record, *this);
        return record;
    }
    AdEvent record;
    // Reading adID without a check relies on the isAdEvent() test above.
    record.__set_adID(*adID);
    record.__set_adExit(adExit);
    // Slot and version are copied, not moved out: both also go up within the full list of string
    // values that fillCommonFields() adds.
    if (const Value* slot = stringValues.find(kMMAdSlot); slot && slot->isString()) record.__set_adSlotName(*slot->string());
    if (const Value* version = stringValues.find(kMMAdVersion); version && (version->isString() || version->isNumber()))
        record.__set_adVersion(version->stringValue());
    std::vector<MMAdEventURL> visits;
    std::vector<MMAdEventBreadcrumb> crumbs;
    getVisitCounts(visits, crumbs, breadcrumbs);
    if (!visits.empty()) {
        record.visitedAdEventLinks = std::move(visits);
        record.__isset.visitedAdEventLinks = true;
    }
    if (!crumbs.empty()) {
        record.breadcrumbs = std::move(crumbs);
        record.__isset.breadcrumbs = true;
    }
    // A queued row keeps "(null)" where an ad had no child or parent: that is no id either.
    if (isRealID(adChildAdID)) record.__set_adChildAdID(*adChildAdID);
    if (isRealID(adParentAdID)) record.__set_adParentAdID(*adParentAdID);
    record.__set_adIsAClone(adIsAClone ? 1 : 0);
    fillCommonFields(record, *this);
    return record;
}

// Works out visits per URL and time spent per page. For A at 0, B at 5, A at 8 and the closing
// marker at 10, A gets id 1 with 2 visits and B id 2 with 1. The crumbs come out newest first: A 2
// s, B 3 s, A 5 s.
void MirabelTrackedEvent::getVisitCounts(std::vector<MMAdEventURL>& visits, std::vector<MMAdEventBreadcrumb>& crumbs,
                                         const Array& breadcrumbs) {
    visits.clear();
    crumbs.clear();
    struct Crumb {
        std::string url;
        double timestamp;
    };
    std::vector<Crumb> list;
    for (const Value& item : breadcrumbs) {
        const Value& url = item[kBreadcrumbURL];
        // Dropped before durations are worked out, so the page before such an entry lasts until
        // the next entry that has a URL.
        if (!url.isString()) continue;
        list.push_back({*url.string(), item[kBreadcrumbTimestamp].doubleValue()});
    }
    if (list.empty()) return;

    // Ids by first appearance, from 1; the closing marker gets none.
    std::map<std::string, std::int16_t> ids;
    std::vector<std::string> urls;
    for (const Crumb& crumb : list) {
        if (crumb.url == kMMEmbeddedBrowserClosed || ids.count(crumb.url)) continue;
        urls.push_back(crumb.url);
        // The size is read after the push, which makes the first id 1.
        ids[crumb.url] = static_cast<std::int16_t>(urls.size());
    }
    std::map<std::string, int> counts;
    // The test compares before it decrements, so the unsigned index runs down to 0 and stops there
    // without wrapping.
    for (std::size_t i = list.size(); i-- > 0;) {
        const Crumb& crumb = list[i];
        ++counts[crumb.url];
        // A page lasts until the next entry, and the last entry has nothing to end it, so it gets
        // 0. The closing marker matters here: it gives the page before it an end.
        double duration = i + 1 < list.size() ? list[i + 1].timestamp - crumb.timestamp : 0.0;
        auto id = ids.find(crumb.url);
        // Only the closing marker has no id. It is counted just above, but that count is not sent
        // because the loop below goes through urls.
        if (id == ids.end()) continue;
        MMAdEventBreadcrumb record;
        record.__set_urlID(id->second);
        record.__set_duration(duration);
        record.viewStart = MMBroadcaster::iso8601stringFromDate(Date{crumb.timestamp});
        record.__isset.viewStart = true;
        crumbs.push_back(std::move(record));
    }
    // Goes through the vector rather than the map to keep the order of first visits, and so rising
    // ids.
    for (const std::string& url : urls) {
        MMAdEventURL record;
        record.__set_id(ids[url]);
        record.__set_url(url);
        record.__set_visitCount(static_cast<std::int16_t>(counts[url]));
        visits.push_back(std::move(record));
    }
}

std::optional<std::vector<MMNumberData>> MirabelTrackedEvent::thriftNumbersArrayFromDictionary(const Dictionary& values) {
    // No list, rather than an empty one, tells the caller to leave the field unset.
    if (values.empty()) return std::nullopt;
    std::vector<MMNumberData> out;
    out.reserve(values.size());
    for (const auto& [key, value] : values) {
        MMNumberData record;
        record.__set_key(key);
        record.__set_value(value.doubleValue());
        out.push_back(std::move(record));
    }
    return out;
}

std::optional<std::vector<MMStringData>> MirabelTrackedEvent::thriftStringsArrayFromDictionary(const Dictionary& values) {
    if (values.empty()) return std::nullopt;
    std::vector<MMStringData> out;
    out.reserve(values.size());
    for (const auto& [key, value] : values) {
        MMStringData record;
        record.__set_key(key);
        record.__set_value(value.isString() || value.isNumber() ? value.stringValue() : value.description());
        out.push_back(std::move(record));
    }
    return out;
}

Dictionary MirabelTrackedEvent::dictionaryRepresentation() const {
    // The setting is looked up on each call, so a change applies from the next event on. It
    // switches the key names and also which fields appear.
    const bool v1 = MirabelAnalyticsManager::stringForKey("MMBroadcastType") == std::optional<std::string>("v1");
    Dictionary out;
    // This is the queue's row id, not the event's own eventID.
    out.set("eventID", Value(dbID));
    if (eventType) out.set(v1 ? "eventKey" : "key", Value(*eventType));
    if (timestamp) {
        // Clamped at 0 because casting a negative double to an unsigned type is undefined; a date
        // before 1970 therefore becomes 0.
        if (v1) out.set("eventTime", Value(dateDescription(*timestamp)));
        else out.set("time", Value(static_cast<unsigned long long>(std::max(0.0, std::floor(timestamp->unix())))));
    }
    // A row can hold the text "(null)" for a missing status. Both cases are listed as not
    // connected here, whereas connStatusEnum() calls them unknown.
    bool noStatus = !connStatus || *connStatus == "(null)";
    out.set(v1 ? "connectionStatus" : "conn",
            Value(noStatus ? MMReachability::stringFromNetworkStatus(kNotConnected) : *connStatus));
    if (isRealID(adID)) out.set(v1 ? "adID" : "ad", Value(*adID));
    if (!v1) {
        out.set("runID", Value(static_cast<unsigned long long>(runID)));
        if (runDuration != 0) out.set("dur", Value(static_cast<unsigned long long>(runDuration)));
        out.set("runNum", Value(runNumber));
    }
    if (location && std::trunc(location->coordinate().latitude) != 0) {
        // The trip through float cuts the value to about seven significant digits before it is
        // widened again.
        out.set(v1 ? "latitude" : "lat", Value(static_cast<double>(static_cast<float>(location->coordinate().latitude))));
        out.set(v1 ? "longitude" : "lon", Value(static_cast<double>(static_cast<float>(location->coordinate().longitude))));
        out.set(v1 ? "alt" : "altitude", Value(static_cast<double>(static_cast<float>(location->altitude()))));
    }
    if (!v1) {
        if (userCount > 0) out.set("uCount", Value(userCount));
        if (userDuration != 0) out.set("uDur", Value(static_cast<unsigned long long>(userDuration)));
    }
    // Under v1 the user dictionary is the entry called "description"; in both forms it is one
    // text, not a nested dictionary.
    if (!userDict.empty()) out.set(v1 ? "description" : "uDict", Value(describe(userDict)));
    // Both version entries are present in either form, as empty text when the event has none.
    out.set("appVersion", Value(appVersion.value_or("")));
    out.set("systemVersion", Value(systemVersion.value_or("")));
    return out;
}

std::string MirabelTrackedEvent::loggingDescription() const {
    // The bracket holds run number, run id and run duration. The temporary texts behind the
    // c_str() calls live until this whole statement ends, so the formatting has to stay within it.
    std::string text = foundation::stringWithFormat(
        "=> [%d:%u:%u] %s: %u \"%s\" (%s)", runNumber, runID, runDuration,
        timestamp ? dateDescription(*timestamp).c_str() : "(null)", eventID, orNull(eventType), orNull(connStatus));
    if (location)
        text += foundation::stringWithFormat("\nLocation: %.2f lat, %.2f lon, %.2f alt", location->coordinate().latitude,
                                             location->coordinate().longitude, location->altitude());
    if (isAdEvent()) text += "\nadId: " + *adID;
    // A negative count is shown here too, while the sent forms carry only counts above 0.
    if (userCount != 0) text += foundation::stringWithFormat("\nuserCount: %d", userCount);
    if (userDuration != 0) text += foundation::stringWithFormat("\nuserDur: %u", userDuration);
    if (!userDict.empty()) text += "\nuserDict: " + describe(userDict);
    if (!stringValues.empty()) text += "\nstringValues: " + describe(stringValues);
    if (!numericValues.empty()) text += "\nnumericValues: " + describe(numericValues);
    if (!durationValues.empty()) text += "\ndurationValues: " + describe(durationValues);
    return text;
}

std::string MirabelTrackedEvent::loggingAdDescription() const {
    const Value* slot = stringValues.find(kMMAdSlot);
    // Ends with a line break, unlike loggingDescription().
    return foundation::stringWithFormat("=> [adID:%s  MMAdSlot:%s]\n", orNull(adID),
                                        slot && slot->isString() ? slot->string()->c_str() : "(null)");
}

std::string MirabelTrackedEvent::description() const {
    // An event without a location prints 0.00/0.00/0.00, so the field count of the line stays the
    // same.
    double latitude = location ? location->coordinate().latitude : 0;
    double longitude = location ? location->coordinate().longitude : 0;
    double altitude = location ? location->altitude() : 0;
    // The arguments must follow the format's order exactly: the %u fields are the unsigned ids and
    // duration, and the four flags are promoted to int and print as 1 or 0.
    return foundation::stringWithFormat(
        "%d %u %u %u %d %s %s %s %d %d %d %d %.2f/%.2f/%.2f %s %s %s", dbID, eventID, runID, runDuration, runNumber,
        timestamp ? dateDescription(*timestamp).c_str() : "(null)", orNull(eventType), orNull(connStatus), isFirstEver,
        isFirstForHour, isFirstForDay, isFirstForMonth, latitude, longitude, altitude,
        userDict.empty() ? "(null)" : describe(userDict).c_str(), orNull(appVersion), orNull(systemVersion));
}

} // namespace quillan::mirabel
