// Events as the ad side fills them, and tracked events: ids, the wire records they become, the
// visited-link lists, the legacy upload's dictionary and the log texts.
#include "mirabel_fixture.h"

#include "platform/foundation/Locale.h"

#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <cmath>

namespace mirabel_test {
namespace {

using foundation::Array;
using foundation::Date;
using foundation::Dictionary;
using foundation::Value;
using mirabel::AdEvent;
using mirabel::Event;
using mirabel::MirabelEvent;
using mirabel::MirabelTrackedEvent;

// Fixture for the tests below. The time zone and the locale are set through global functions, so a
// test that changes them affects whatever runs after it; the set-up and tear-down here keep those
// changes inside one test.
class Events : public MirabelTest {
protected:
    void SetUp() override {
        MirabelTest::SetUp();
        // The expected texts further down, such as 2023-03-08T20:26:40+0000, hold only in UTC.
        // Without this line they would depend on the machine's own zone.
        foundation::setSystemTimeZoneName("UTC");
    }
    void TearDown() override {
        foundation::setSystemTimeZoneName("");
        // Some tests switch to de_DE or th_TH. Restoring the locale here spares each of them its
        // own clean-up, even when an ASSERT leaves the test early.
        foundation::setCurrentLocaleIdentifier("en_US");
        MirabelTest::TearDown();
    }

    // A stored-looking event: what the queue hands the broadcaster.
    static MirabelTrackedEvent tracked(const std::string& type, double at = kStart) {
        // blank() takes no id from the shared counter, so building sample events does not disturb
        // id order. Fields not set here keep their blank defaults, and tests that expect something
        // to be absent rely on that.
        auto event = MirabelTrackedEvent::blank();
        event.eventID = 4242;
        event.eventType = type;
        event.timestamp = Date{at};
        event.connStatus = "WiFiConnected";
        return event;
    }
};

TEST_F(Events, ValuesCountersAndTimers) {
    foundation::LogCapture log;
    MirabelEvent event("MMAdViewed");
    event.setString("ad-1", mirabel::kMMAdID);
    event.setString("x", "gone");
    // The value comes first and the key second. A missing value removes the entry, which is why
    // "gone" is absent from the strings compared below.
    event.setString(std::nullopt, "gone");
    event.setNumber(Value(3), "n");
    // An empty Value deletes the key just as a missing string does, so "n" must not show up among
    // the numbers.
    event.setNumber(Value(), "n");
    event.setNumber(Value(4.7), "clicks");
    // The increment works on the whole part of the stored number: 4.7 becomes 4, plus one gives 5,
    // not 5.7. On the next line a key never set counts from zero and becomes 1.
    event.incrementNumberForKey("clicks");
    event.incrementNumberForKey("opens");
    event.setDuration(1.5, "d");
    EXPECT_EQ(event.strings(), (Dictionary{{"MMAdID", "ad-1"}}));
    EXPECT_EQ(event.numbers(), (Dictionary{{"clicks", 5}, {"opens", 1}})) << "the long value plus one";
    EXPECT_EQ(event.durations(), (Dictionary{{"d", 1.5}}));

    event.startTimerForKey("load");
    advance(2.5, 0.5);
    event.endTimerForKey("load");
    EXPECT_EQ(event.durations()["load"], Value(2.5));
    advance(1);
    event.endTimerForKey("load");
    // Ending a timer writes the time since its start and leaves the start in place. The second end
    // therefore replaces 2.5 with 2.5 + 1 = 3.5; adding the two readings would have given 6.
    EXPECT_EQ(event.durations()["load"], Value(3.5)) << "the timer keeps running";
    // Ending a timer that has no start must not create an entry, not even a zero one.
    event.endTimerForKey("never started");
    EXPECT_FALSE(event.durations().contains("never started"));

    // The three bulk setters filter by type entry by entry. A value of the wrong type is logged
    // and skipped, while the good entries beside it are still stored.
    event.addNumbersFromDictionary(Dictionary{{"a", 1}, {"b", "text"}});
    event.addStringsFromDictionary(Dictionary{{"c", "yes"}, {"e", 2}});
    event.addDurationsFromDictionary(Dictionary{{"f", 0.25}, {"g", "no"}});
    EXPECT_EQ(event.numbers()["a"], Value(1));
    // The dictionary form for durations stores into numbers(), unlike setDuration, which fills
    // durations(). Whoever reads "f" back has to look among the numbers.
    EXPECT_EQ(event.numbers()["f"], Value(0.25)) << "durations given as a dictionary become numbers";
    EXPECT_EQ(event.strings()["c"], Value("yes"));
    EXPECT_FALSE(event.numbers().contains("b"));
    EXPECT_FALSE(event.strings().contains("e"));
    EXPECT_TRUE(log.contains("skipping object in dictionary that is not an NSNumber: b"));
    EXPECT_TRUE(log.contains("skipping object in dictionary that is not an NSString: e"));
    EXPECT_TRUE(log.contains("skipping object in dictionary that is not an NSNumber: g"));
}

TEST_F(Events, ViewDurationAddsUpItsStretches) {
    MirabelEvent event("MMAdViewed");
    event.stopRecordingViewDuration();
    EXPECT_TRUE(event.durations().empty()) << "nothing was running";
    event.startRecordingViewDuration();
    advance(3);
    // If a second start moved the start time, the first 3 seconds would be lost and the total
    // would be 1 instead of 3 + 1 = 4.
    event.startRecordingViewDuration(); // already running: the start stays
    advance(1);
    event.stopRecordingViewDuration();
    EXPECT_EQ(event.durations()[mirabel::kMMAdViewDuration], Value(4.0));
    // Stopping clears the start time. That is how a later stop knows nothing is running, and why
    // the 10 seconds off screen are not counted.
    EXPECT_FALSE(event.adViewStartTime());
    advance(10); // off screen
    event.startRecordingViewDuration();
    advance(2);
    event.stopRecordingViewDuration();
    // The repeated stop finds no start and adds nothing, so the total stays at 4 + 2 = 6.
    event.stopRecordingViewDuration();
    EXPECT_EQ(event.durations()[mirabel::kMMAdViewDuration], Value(6.0));
}

TEST_F(Events, BreadcrumbsIgnoreEmptyLinks) {
    MirabelEvent event("MMAdViewed");
    event.trackURLEvent("");
    event.trackURLEvent("http://127.0.0.1:9/a");
    ASSERT_EQ(event.breadcrumbs().size(), 1u);
    // The comparison covers the whole dictionary, so a breadcrumb holds exactly these two keys.
    // The timestamp is the test clock's time, which has not moved from kStart.
    EXPECT_EQ(event.breadcrumbs()[0], Value(Dictionary{{"URL", "http://127.0.0.1:9/a"}, {"Timestamp", kStart}}));
}

// A page in the embedded browser that navigates again and again leaves so many links, each so
// long, and no more.
TEST_F(Events, BreadcrumbsAreBounded) {
    MirabelEvent event("MMAdViewed");
    // The prefix alone takes 19 characters, so this link is 19 over the limit. It is dropped
    // whole, not cut to fit.
    event.trackURLEvent("http://127.0.0.1:9/" + std::string(MirabelEvent::kMaximumBreadcrumbBytes, 'l'));
    EXPECT_TRUE(event.breadcrumbs().empty());
    for (int i = 0; i < 1000; ++i) event.trackURLEvent("http://127.0.0.1:9/" + std::to_string(i));
    ASSERT_EQ(event.breadcrumbs().size(), MirabelEvent::kMaximumBreadcrumbs);
    // Once the list is full, later links are refused and the earliest are kept: the last entry is
    // number kMaximumBreadcrumbs - 1, not 999.
    EXPECT_EQ(event.breadcrumbs().back()["URL"], Value("http://127.0.0.1:9/" + std::to_string(MirabelEvent::kMaximumBreadcrumbs - 1)));
}

TEST_F(Events, TravelsInANotificationsUserInformation) {
    MirabelEvent event("MMAdViewed");
    event.setString("ad-1", mirabel::kMMAdID);
    event.setNumber(Value(2), mirabel::kMMAdExit);
    event.setDuration(3.5, mirabel::kMMAdViewDuration);
    event.trackURLEvent("http://127.0.0.1:9/a");
    event.startTimerForKey("t");
    // A named timer and the view recording are left running on purpose, so that the round trip has
    // to carry unfinished state as well as finished values.
    event.startRecordingViewDuration();
    auto back = MirabelEvent::fromUserInfoValue(event.userInfoValue());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->eventKey(), "MMAdViewed");
    EXPECT_EQ(back->strings(), event.strings());
    EXPECT_EQ(back->numbers(), event.numbers());
    EXPECT_EQ(back->durations(), event.durations());
    EXPECT_EQ(back->breadcrumbs(), event.breadcrumbs());
    EXPECT_EQ(back->timers(), event.timers());
    EXPECT_EQ(back->adViewStartTime(), event.adViewStartTime());
    // Conversion back must yield nothing for a foreign value. The dictionary with only an eventKey
    // shows that having the right key is not enough.
    for (const Value& other : {Value("MMAdViewed"), Value(Dictionary{{"eventKey", "x"}}), Value(3)})
        EXPECT_FALSE(MirabelEvent::fromUserInfoValue(other));
}

// ---- Ids ---------------------------------------------------------------------------------------

TEST_F(Events, IdsIncreaseWithinTheSecondAndWhenTheClockGoesBack) {
    // An id is the clock's whole seconds or the last id plus one, whichever is larger. That keeps
    // ids unique and rising without a stored sequence, provided that no earlier id is already
    // ahead of kStart when the test begins.
    MirabelTrackedEvent first, second;
    EXPECT_EQ(first.eventID, static_cast<std::uint32_t>(kStart));
    EXPECT_EQ(second.eventID, static_cast<std::uint32_t>(kStart) + 1) << "same second";
    // With the clock an hour behind, its seconds lie below the last id, so counting goes on from
    // there: kStart + 1 gives kStart + 2.
    foundation::Clock::useVirtual(Date{kStart - 3600});
    MirabelTrackedEvent third;
    EXPECT_EQ(third.eventID, static_cast<std::uint32_t>(kStart) + 2) << "the clock went back";
    // Here the clock is ahead of the last id again and takes over. The fraction is cut off, not
    // rounded: 100.9 gives 100.
    foundation::Clock::useVirtual(Date{kStart + 100.9});
    EXPECT_EQ(MirabelTrackedEvent().eventID, static_cast<std::uint32_t>(kStart) + 100) << "whole seconds";
    // Reserving raises the floor for new ids. The clock stands at kStart + 100, far below the
    // reserved 5000, so the next id is 5001.
    MirabelTrackedEvent::reserveEventIDsThrough(static_cast<std::uint32_t>(kStart) + 5000);
    EXPECT_EQ(MirabelTrackedEvent().eventID, static_cast<std::uint32_t>(kStart) + 5001);
    EXPECT_EQ(MirabelTrackedEvent::blank().eventID, 0u) << "a row read back takes no id";
    // Getting 5002 straight after 5001 proves that the blank() call in between used up no number.
    EXPECT_EQ(MirabelTrackedEvent().eventID, static_cast<std::uint32_t>(kStart) + 5002);
}

TEST_F(Events, NewEventsCarryTheRunAndTheVersions) {
    setTrackingServer("http://127.0.0.1:" + std::to_string(test::refusedPort()) + "/event");
    // The run number and versions come from the started application, so this call has to come
    // before the event is constructed.
    startAsTheApplicationDoes();
    MirabelTrackedEvent event;
    EXPECT_EQ(event.dbID, -1);
    EXPECT_EQ(event.runNumber, 1);
    EXPECT_EQ(event.appVersion, "1.0");
    // System and hardware are compared with what the manager reports, since literal values would
    // tie the test to one machine.
    EXPECT_EQ(event.systemVersion, mirabel::MirabelAnalyticsManager::deviceSystemVersion());
    EXPECT_EQ(event.hardwareVersion, mirabel::MirabelAnalyticsManager::deviceHardware());
    EXPECT_EQ(event.countForHour, 1);
    // The constructor does not mark an event as the first ever, not even during run 1.
    EXPECT_FALSE(event.isFirstEver);
}

// ---- Kinds and the wire -----------------------------------------------------------------------------

TEST_F(Events, ConnectionStatusOnTheWire) {
    // Only exact names have a wire number of their own. Everything else falls back to 1: the text
    // "(null)", a different spelling such as "wifi", and no status at all.
    const std::pair<std::optional<std::string>, int> cases[] = {
        {"NotConnected", 0}, {"CDNConnected", 2}, {"WiFiConnected", 3}, {"(null)", 1}, {"wifi", 1}, {std::nullopt, 1}};
    for (const auto& [status, wire] : cases) {
        auto event = tracked("x");
        event.connStatus = status;
        EXPECT_EQ(event.connStatusEnum(), wire) << status.value_or("none");
    }
}

TEST_F(Events, KindsOfEvent) {
    // The ad id alone decides the kind, since the event type is the same in each case. The text
    // "(null)" and an empty id count as no id, just like a missing one.
    const std::pair<std::optional<std::string>, bool> ads[] = {
        {"ad-1", true}, {"(null)", false}, {"", false}, {std::nullopt, false}};
    for (const auto& [adID, isAd] : ads) {
        auto event = tracked("MMAdViewed");
        event.adID = adID;
        EXPECT_EQ(event.isAdEvent(), isAd) << adID.value_or("none");
        // The kind also selects which record thriftRepresentation() returns, so code that calls
        // std::get on the result must know the kind first; the wrong alternative throws.
        EXPECT_EQ(std::holds_alternative<AdEvent>(event.thriftRepresentation()), isAd);
    }
    EXPECT_TRUE(tracked("MMRunStartEvent").isRunEvent());
    // The type must match in full; the shorter name is not a run event.
    EXPECT_FALSE(tracked("MMRunStart").isRunEvent());
    auto old = tracked("x", kStart - 100);
    EXPECT_TRUE(old.ageGreaterThan(99));
    // The comparison is strict: an event exactly 100 seconds old is not older than 100. This works
    // because the test clock stands still at kStart.
    EXPECT_FALSE(old.ageGreaterThan(100));
}

TEST_F(Events, PlainEventOnTheWire) {
    auto event = tracked("Launch");
    event.location = location::Location({40.5, -3.25}, 650, 12, 8, -1, -1, Date{kStart});
    event.userCount = 3;
    // 70000 - 65536 = 4464 is what arrives, because the wire field is a 16-bit integer.
    event.userDuration = 70000; // only the low 16 bits travel
    event.userDict = Dictionary{{"k", "v"}, {"n", 2}};
    // The keys are deliberately out of alphabetical order, so that the check on stringValues[0]
    // can tell the dictionary's own order from a sorted one.
    event.stringValues = Dictionary{{"z", "last"}, {"a", "first"}};
    event.numericValues = Dictionary{{"price", "3.5"}}; // as read back from the queue: text
    event.durationValues = Dictionary{{"load", 1.25}};
    auto record = std::get<Event>(event.thriftRepresentation());
    EXPECT_EQ(record.eventID, "4242");
    EXPECT_EQ(record.key, "Launch");
    EXPECT_EQ(record.time, "2023-03-08T20:26:40+0000");
    EXPECT_EQ(record.conn, 3);
    EXPECT_TRUE(record.__isset.lat);
    EXPECT_EQ(record.lat, 40.5);
    EXPECT_EQ(record.lon, -3.25);
    EXPECT_EQ(record.alt, 650);
    EXPECT_EQ(record.horizontalAccuracy, 12);
    EXPECT_EQ(record.verticalAccuracy, 8);
    EXPECT_EQ(record.uCount, 3);
    EXPECT_EQ(record.uDur, static_cast<std::int16_t>(70000 & 0xFFFF));
    // The user dictionary becomes a map of text to text, so the number 2 travels as "2". Numeric
    // values, by contrast, are parsed back from text into numbers.
    EXPECT_EQ(record.uDict, (std::map<std::string, std::string>{{"k", "v"}, {"n", "2"}}));
    ASSERT_EQ(record.stringValues.size(), 2u);
    EXPECT_EQ(record.stringValues[0].key, "z") << "in the dictionary's order";
    ASSERT_EQ(record.numericValues.size(), 1u);
    EXPECT_EQ(record.numericValues[0].value, 3.5);
    ASSERT_EQ(record.durationValues.size(), 1u);
    EXPECT_EQ(record.durationValues[0].value, 1.25);
    EXPECT_FALSE(record.__isset.countHr) << "the run's fields are the broadcaster's";
}

TEST_F(Events, WhatStaysOffTheWire) {
    // Each case changes a fresh event and then asks the finished record whether the field's
    // __isset flag is on. Thrift omits an optional field whose flag is off, so the flag is what
    // matters here, not the field's value.
    struct Case {
        const char* name;
        std::function<void(MirabelTrackedEvent&)> change;
        std::function<bool(const Event&)> isSet;
    };
    // Zero and negative counts are treated as absent, as is a zero duration. A location with
    // negative horizontal accuracy loses latitude, longitude, altitude and that accuracy together,
    // though its vertical accuracy is valid.
    const Case cases[] = {
        {"negative accuracy: no coordinates",
         [](auto& e) { e.location = location::Location({40.5, -3.25}, 650, -1, 8, -1, -1, Date{kStart}); },
         [](const Event& r) { return r.__isset.lat || r.__isset.lon || r.__isset.alt || r.__isset.horizontalAccuracy; }},
        {"no location", [](auto& e) { e.location.reset(); }, [](const Event& r) { return r.__isset.lat; }},
        {"count 0", [](auto& e) { e.userCount = 0; }, [](const Event& r) { return r.__isset.uCount; }},
        {"negative count", [](auto& e) { e.userCount = -4; }, [](const Event& r) { return r.__isset.uCount; }},
        {"duration 0", [](auto& e) { e.userDuration = 0; }, [](const Event& r) { return r.__isset.uDur; }},
        {"empty dictionaries", [](auto&) {},
         [](const Event& r) {
             // The four flags are joined with "or", so a single dictionary sent empty is enough to
             // fail the case. The event needs no change because tracked() fills none of them.
             return r.__isset.uDict || r.__isset.stringValues || r.__isset.numericValues || r.__isset.durationValues;
         }},
        {"no type", [](auto& e) { e.eventType.reset(); }, [](const Event& r) { return r.__isset.key; }},
        {"no time", [](auto& e) { e.timestamp.reset(); }, [](const Event& r) { return r.__isset.time; }},
    };
    for (const auto& c : cases) {
        auto event = tracked("x");
        c.change(event);
        // std::get<Event> is right here because no case sets an ad id; with one, the record would
        // be an AdEvent and this would throw.
        EXPECT_FALSE(c.isSet(std::get<Event>(event.thriftRepresentation()))) << c.name;
    }
}

TEST_F(Events, AdEventOnTheWire) {
    auto event = tracked("MMAdViewed");
    event.adID = "ad-9";
    event.adExit = 4;
    // Slot and version have no fields of their own on the tracked event; the ad record picks them
    // out of the string values by these keys.
    event.stringValues = Dictionary{{"MMAdSlot", "iphone_feed"}, {"MMAdVersion", "3"}};
    event.adParentAdID = "ad-1";
    event.adChildAdID = "(null)"; // as the queue keeps a missing id
    event.adIsAClone = true;
    auto record = std::get<AdEvent>(event.thriftRepresentation());
    EXPECT_EQ(record.adID, "ad-9");
    EXPECT_EQ(record.adExit, 4);
    EXPECT_EQ(record.adSlotName, "iphone_feed");
    EXPECT_EQ(record.adVersion, "3");
    EXPECT_EQ(record.adParentAdID, "ad-1");
    EXPECT_FALSE(record.__isset.adChildAdID) << "no child: not the text (null)";
    EXPECT_EQ(record.adIsAClone, 1);
    EXPECT_EQ(record.eventID, "4242");
    EXPECT_EQ(record.conn, 3);
    EXPECT_FALSE(record.__isset.breadcrumbs);
    EXPECT_FALSE(record.__isset.visitedAdEventLinks);
    event.adIsAClone = false;
    auto plain = std::get<AdEvent>(event.thriftRepresentation());
    EXPECT_TRUE(plain.__isset.adIsAClone) << "always sent";
    // The clone flag goes out as 0 instead of being left off, unlike the counts and durations
    // above, where zero means absent.
    EXPECT_EQ(plain.adIsAClone, 0);
}

TEST_F(Events, VisitCountsAndBreadcrumbsLatestFirst) {
    // A link is on view until the next breadcrumb. From the times below: A lasts 5 - 0 = 5
    // seconds, B 9 - 5 = 4, and the second A 12 - 9 = 3. The browser-closed entry only supplies
    // the last end time; it appears neither as a visit nor in the list.
    const double t = kStart;
    Array crumbs;
    for (auto [url, at] : std::initializer_list<std::pair<const char*, double>>{
             {"A", t}, {"B", t + 5}, {"A", t + 9}, {"MMEmbeddedBrowserClosed", t + 12}})
        crumbs.push_back(Value(Dictionary{{"URL", url}, {"Timestamp", at}}));
    std::vector<mirabel::MMAdEventURL> visits;
    std::vector<mirabel::MMAdEventBreadcrumb> list;
    MirabelTrackedEvent::getVisitCounts(visits, list, crumbs);
    // Visits hold one entry per distinct link with its count, and the breadcrumb list refers to
    // them by id. A was opened twice, so it has one visit entry with count 2 and two list entries
    // with urlID 1.
    ASSERT_EQ(visits.size(), 2u);
    EXPECT_EQ(visits[0].id, 1);
    EXPECT_EQ(visits[0].url, "A");
    EXPECT_EQ(visits[0].visitCount, 2);
    EXPECT_EQ(visits[1].id, 2);
    EXPECT_EQ(visits[1].url, "B");
    EXPECT_EQ(visits[1].visitCount, 1);
    ASSERT_EQ(list.size(), 3u);
    // Each row is link id, seconds on view and start time. The newest comes first, so the starts
    // run backwards: 49, 45, 40.
    const std::tuple<int, double, const char*> expected[] = {
        {1, 3, "2023-03-08T20:26:49+0000"}, {2, 4, "2023-03-08T20:26:45+0000"}, {1, 5, "2023-03-08T20:26:40+0000"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i].urlID, std::get<0>(expected[i]));
        EXPECT_EQ(list[i].duration, std::get<1>(expected[i]));
        EXPECT_EQ(list[i].viewStart, std::get<2>(expected[i]));
    }

    // Read back from the queue every value is text; the ad event carries both lists.
    Array asText;
    // The timestamps are turned into text too, so durations can only come out right if they are
    // parsed before subtracting.
    for (const Value& crumb : crumbs)
        asText.push_back(Value(Dictionary{{"URL", crumb["URL"]}, {"Timestamp", crumb["Timestamp"].stringValue()}}));
    auto event = tracked("MMAdViewed");
    event.adID = "ad-9";
    event.breadcrumbs = asText;
    auto record = std::get<AdEvent>(event.thriftRepresentation());
    ASSERT_EQ(record.breadcrumbs.size(), 3u);
    EXPECT_EQ(record.breadcrumbs[1].duration, 4);
    EXPECT_EQ(record.visitedAdEventLinks.size(), 2u);

    // Both vectors still hold the earlier results. An empty input must clear them, or a caller
    // reusing its vectors would send old links again.
    MirabelTrackedEvent::getVisitCounts(visits, list, Array{});
    EXPECT_TRUE(visits.empty());
    EXPECT_TRUE(list.empty());
}

TEST_F(Events, TimesAreTheDevicesZoneWithTheWiresDigits) {
    foundation::setSystemTimeZoneName("Europe/Madrid");
    foundation::setCurrentLocaleIdentifier("de_DE");
    // Madrid is one hour ahead of UTC in March, so 20:26:40 becomes 21:26:40 and the offset is
    // written as +0100, without a colon.
    EXPECT_EQ(mirabel::MMBroadcaster::iso8601stringFromDate(Date{kStart}), "2023-03-08T21:26:40+0100");
    foundation::setCurrentLocaleIdentifier("th_TH"); // a Buddhist calendar would give 2566
    EXPECT_EQ(mirabel::MMBroadcaster::iso8601stringFromDate(Date{kStart + 0.9}), "2023-03-08T21:26:40+0100");
}

// What ICU's own formatter writes for the same instant, the reference for the table below.
std::string icuReference(const std::string& zone, double unixSeconds) {
    UErrorCode status = U_ZERO_ERROR;
    // The fixed POSIX locale keeps the reference independent of the current locale, which other
    // tests change.
    icu::SimpleDateFormat formatter(icu::UnicodeString::fromUTF8("yyyy-MM-dd'T'HH:mm:ssZ"), icu::Locale("en_US_POSIX"),
                                    status);
    // The formatter takes ownership of the calendar and of the zone, so neither is deleted here.
    // The order matters: the zone is set on the formatter's current calendar, and swapping the
    // calendar afterwards would lose it.
    formatter.adoptCalendar(new icu::GregorianCalendar(status));
    formatter.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
    icu::UnicodeString text;
    // ICU counts in milliseconds. Rounding down instead of towards zero matters before 1970:
    // -2000000000.5 belongs to second -2000000001.
    formatter.format(std::floor(unixSeconds) * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

TEST_F(Events, TimesMatchTheCalendarInEveryZone) {
    // Several zones are chosen for offsets that are not whole hours: St. John's and Kolkata are
    // half an hour off, Chatham three quarters. Lord Howe moves its clocks by only half an hour,
    // and Monrovia's offset included seconds until 1972.
    const char* zones[] = {"UTC", "Europe/Madrid", "America/St_Johns", "Asia/Kolkata", "Pacific/Chatham",
                           "America/Los_Angeles", "Australia/Lord_Howe", "Africa/Monrovia"};
    // Most values sit on an edge. For instance, 951782399 is the last second before 29 February
    // 2000 and 951868800 the first of 1 March, while 253402300799 is the last second of the year
    // 9999 in UTC.
    const double instants[] = {
        0, -1, 59, 951782399, 951782400, 951868800, // the epoch, a leap day of a century year
        1679792399, 1679792400, 1698541200,         // either side of Madrid's summer time
        1710054000, 4107542400, -2208988800,        // a US change, 2100 (not a leap year), 1900
        -12219292800.0,                             // the day the Gregorian calendar began
        -14000000000.0, 253402300799.0, 253402300800.0 + 86400 * 400, // outside: ICU writes them
        -2000000000.5, 1700000000.75};
    for (const char* zone : zones) {
        // The zone changes within one process, so an offset remembered from the previous zone
        // would show up as a mismatch.
        foundation::setSystemTimeZoneName(zone);
        for (double instant : instants) {
            SCOPED_TRACE(std::string(zone) + " " + std::to_string(instant));
            EXPECT_EQ(mirabel::MMBroadcaster::iso8601stringFromDate(Date::fromUnix(instant)),
                      icuReference(zone, instant));
        }
    }
}

// ---- Legacy dictionary and log texts ------------------------------------------------------------------

TEST_F(Events, LegacyDictionaryInBothForms) {
    auto event = tracked("Launch");
    event.dbID = 17;
    event.adID = "ad-1";
    event.runID = 300;
    event.runDuration = 12;
    event.runNumber = 4;
    event.userCount = 2;
    event.userDuration = 9;
    event.userDict = Dictionary{{"k", "v"}};
    event.location = location::Location({40.5, -3.25}, 650, 12, 8, -1, -1, Date{kStart});
    event.appVersion = "1.0";
    event.systemVersion = "3.1";
    const double unix = Date{kStart}.unix();

    // In the legacy form "eventID" is the database id, 17, not the event's own id 4242. The time
    // is whole Unix seconds, and the user dictionary is sent as its printed text, not as a nested
    // dictionary.
    Dictionary v2{{"eventID", 17},        {"key", "Launch"},  {"time", static_cast<long long>(unix)},
                  {"conn", "WiFiConnected"}, {"ad", "ad-1"},   {"runID", 300},
                  {"dur", 12},            {"runNum", 4},      {"lat", 40.5},
                  {"lon", -3.25},         {"altitude", 650.0}, {"uCount", 2},
                  {"uDur", 9},            {"uDict", Value(Dictionary{{"k", "v"}}).description()},
                  {"appVersion", "1.0"},  {"systemVersion", "3.1"}};
    EXPECT_EQ(event.dictionaryRepresentation(), v2);

    ::setenv("MMBroadcastType", "v1", 1);
    // The v1 form renames most keys, writes the time as text and puts the user dictionary under
    // "description". Comparing whole dictionaries also proves that the run fields, the user count
    // and the user duration are left out.
    Dictionary v1{{"eventID", 17},
                  {"eventKey", "Launch"},
                  {"eventTime", "2023-03-08 20:26:40 +0000"},
                  {"connectionStatus", "WiFiConnected"},
                  {"adID", "ad-1"},
                  {"latitude", 40.5},
                  {"longitude", -3.25},
                  {"alt", 650.0},
                  {"description", Value(Dictionary{{"k", "v"}}).description()},
                  {"appVersion", "1.0"},
                  {"systemVersion", "3.1"}};
    EXPECT_EQ(event.dictionaryRepresentation(), v1);

    // Near the equator (under one degree) and without a status or an ad.
    ::unsetenv("MMBroadcastType");
    // The variable has to be unset before this point, because it is read at each call and the keys
    // checked below belong to the default form.
    event.location = location::Location({0.5, 30}, 0, 5, 5, -1, -1, Date{kStart});
    event.connStatus = "(null)";
    event.adID = "(null)";
    event.runDuration = 0;
    auto bare = event.dictionaryRepresentation();
    EXPECT_FALSE(bare.contains("lat"));
    EXPECT_FALSE(bare.contains("ad"));
    EXPECT_FALSE(bare.contains("dur"));
    // The legacy form turns a missing status into "NotConnected". The wire record differs: there a
    // missing status is 1, while "NotConnected" is 0.
    EXPECT_EQ(bare["conn"], Value("NotConnected"));
}

TEST_F(Events, LogTexts) {
    auto event = tracked("Launch");
    event.runNumber = 2;
    event.runID = 300;
    event.runDuration = 5;
    event.userCount = 1;
    event.stringValues = Dictionary{{"a", "b"}};
    // The bracket holds run number, run id and run duration; after the time come the event id,
    // type and status. Further lines appear only for fields that have a value, so no location or
    // ad line is printed yet.
    EXPECT_EQ(event.loggingDescription(), "=> [2:300:5] 2023-03-08 20:26:40 +0000: 4242 \"Launch\" (WiFiConnected)"
                                          "\nuserCount: 1\nstringValues: {\n    a = b;\n}");
    event.adID = "ad-1";
    event.location = location::Location({40.5, -3.25}, 650, 12, 8, -1, -1, Date{kStart});
    EXPECT_TRUE(event.loggingDescription().find("\nLocation: 40.50 lat, -3.25 lon, 650.00 alt\nadId: ad-1") !=
                std::string::npos);
    // The string values hold only "a", so the slot is printed as (null) instead of being dropped.
    EXPECT_EQ(event.loggingAdDescription(), "=> [adID:ad-1  MMAdSlot:(null)]\n");
    // This one-line form has fixed positions, so missing values are printed as (null) or 0. It
    // begins with the database id, -1 for a blank event, and gives the run as id, duration,
    // number: 300 5 2, a different order from the bracket above.
    EXPECT_EQ(event.description(),
              "-1 4242 300 5 2 2023-03-08 20:26:40 +0000 Launch WiFiConnected 0 0 0 0 40.50/-3.25/650.00 (null) (null) (null)");
}

} // namespace
} // namespace mirabel_test
