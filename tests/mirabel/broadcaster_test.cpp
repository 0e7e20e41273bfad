// Uploads against the python tracking server: the body of each form, runs as the server decodes
// them, every kind of reply, and connections that fail without losing an event.
#include "mirabel_fixture.h"
#include "tracking_server.h"
#include "tests/support/LoopbackHTTPServer.h"
#include "platform/network/URLConnection.h"

#include "platform/foundation/Locale.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/Text.h"
#include "src/formats/MD5.h"

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <set>

namespace mirabel_test {
namespace {

using foundation::Array;
using foundation::Data;
using foundation::Date;
using foundation::Dictionary;
using foundation::Value;
using mirabel::MirabelTrackedEvent;
using mirabel::MMBroadcaster;
using mirabel::Run;

std::string text(const Data& data) { return std::string(data.begin(), data.end()); }

// One TrackingServer is shared by the whole suite, so its recorded uploads and scripted reply
// outlive a single test. Each test therefore starts from server_->reset(), then points the client
// at the server, queues events, uploads them and compares what the server saw with what is left in
// the queue.
class Broadcasting : public MirabelTest {
protected:
    static void SetUpTestSuite() { server_ = new TrackingServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // The base fixture has to be set up first, because the defaults and the tracking server
    // setting written here belong to the state it prepares. A server that did not start fails the
    // ASSERT, and googletest then skips the test body.
    void SetUp() override {
        MirabelTest::SetUp();
        ASSERT_TRUE(server_->started());
        server_->reset();
        defaults()->setString("VERBOSE", "MMLogLevel");
        // The broadcast and run times are compared as strings ending in +0000, so the zone of the
        // machine running the tests must not show. TearDown clears the override again.
        foundation::setSystemTimeZoneName("UTC");
        setTrackingServer(server_->url());
    }
    void TearDown() override {
        foundation::setSystemTimeZoneName("");
        MirabelTest::TearDown();
    }

    // Looked up on every call and not kept in a variable, because several tests call newProcess()
    // in the middle and must not go on using the instance from before it.
    static std::shared_ptr<MMBroadcaster> broadcaster() { return MMBroadcaster::sharedInstance(); }
    // Refers to the database of the current manager. Don't hold the reference across newProcess().
    static mirabel::MirabelTrackedEventDatabase& queue() { return *manager().trackedEventDB(); }

    // Starts the app and queues events of an earlier run (7) beside the run's own start event.
    std::vector<MirabelTrackedEvent> startWithEarlierEvents(int count = 3) {
        startAsTheApplicationDoes();
        for (int i = 0; i < count; ++i) {
            MirabelTrackedEvent event;
            // The keys are numbered and the timestamps rise by one second from 1000 seconds before
            // kStart, so with the default count the rows are Earlier0 to Earlier2 at kStart -
            // 1000, - 999 and - 998.
            event.eventType = "Earlier" + std::to_string(i);
            event.timestamp = Date{kStart - 1000 + i};
            event.runID = 7;
            event.connStatus = "WiFiConnected";
            // This has to be an EXPECT: the ASSERT macros return without a value, which does not
            // compile in a function that returns a vector.
            EXPECT_TRUE(queue().insertTrackedEventToQueue(event));
        }
        // Leaves out the start event of the run now in progress. With a count of 3 the caller gets
        // three events while the queue holds four rows, which is where the totals of 4 in the
        // tests below come from.
        return *queue().retrieveQueuedEventsExcludeCurrentRun(true);
    }

    // Turns the main run loop until the upload has ended or the limit of 30 is reached. It does
    // not report which of the two happened, so tests check the resulting state themselves.
    static void waitForUpload() {
        foundation::RunLoop::main().runUntil([] { return !broadcaster()->isUploading(); }, 30);
    }

    // The ids of all rows still queued, the current run's start event included. They are strings
    // so that they compare directly with ids() and with the ids the server reports.
    static std::set<std::string> unconfirmed() {
        std::set<std::string> ids;
        auto queued = queue().retrieveQueuedEvents();
        for (const auto& event : *queued) ids.insert(std::to_string(event.eventID));
        return ids;
    }
    static std::set<std::string> ids(const std::vector<MirabelTrackedEvent>& events) {
        std::set<std::string> out;
        for (const auto& event : events) out.insert(std::to_string(event.eventID));
        return out;
    }

    // Keeps the order and any duplicates of the parts in the form, so a test can check the
    // position of a part as well as its presence. Each part is an array with the name at 0 and the
    // value at 1.
    static std::vector<std::string> partNames(const Value& upload) {
        std::vector<std::string> names;
        for (const Value& part : *upload["parts"].array()) names.push_back(part.at(0).stringValue());
        return names;
    }
    // Returns the value of the first part with that name. The marker for a missing part keeps it
    // apart from a part that was sent with an empty value.
    static std::string part(const Value& upload, const std::string& name) {
        for (const Value& p : *upload["parts"].array())
            if (p.at(0).stringValue() == name) return p.at(1).stringValue();
        return "<absent>";
    }

    static TrackingServer* server_;
};

TrackingServer* Broadcasting::server_ = nullptr;

// ---- The request ---------------------------------------------------------------------------------------

TEST_F(Broadcasting, TheDefaultFormByteForByte) {
    auto events = startWithEarlierEvents(1);
    auto request = broadcaster()->URLRequestForEvents(events);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->HTTPMethod(), "POST");
    EXPECT_EQ(request->url().absoluteString(), server_->url());
    EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"), "multipart/form-data; boundary=0xKhTmLbOuNdArY");

    // The expected body is put together here without the request builder: encode the record,
    // compress it with zlib, then Base64. The record carries the time of the broadcast, so this
    // second encoding matches the one in the request only while the clock stands still between
    // them.
    Data serialized = mirabel::encodeRecord(broadcaster()->broadcastDataForEvents(events));
    // compressBound gives the largest size the output can have. compress then overwrites length
    // with the size really used, and without the resize below the unused tail would be encoded
    // too.
    uLongf length = compressBound(static_cast<uLong>(serialized.size()));
    Data compressed(length);
    // compress works at zlib's default level. Another level in the uploader could give different
    // bytes for the same record and fail the comparison at the end.
    ASSERT_EQ(compress(compressed.data(), &length, serialized.data(), static_cast<uLong>(serialized.size())), Z_OK);
    compressed.resize(length);
    auto textPart = [](const std::string& name, const std::string& value) {
        return "--0xKhTmLbOuNdArY\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    auto& device = ui::Device::currentDevice();
    std::string expected = textPart("v", "2.3M") + textPart("b", "2") + textPart("tok", "MMCLIENT");
    // Device values that are empty have no part at all, so the expected text has to skip them in
    // the same way. The order of the parts counts, since the whole body is compared as one string.
    if (!device.systemName().empty()) expected += textPart("sys", device.systemName());
    if (!device.systemVersion().empty()) expected += textPart("sysv", device.systemVersion());
    // This form sends the lowercase MD5 hex of the device identifier; the old form, checked in the
    // next test, sends the identifier itself.
    expected += textPart("dev", foundation::asciiLowercase(formats::MD5::hash(device.uniqueIdentifier())));
    if (!device.model().empty()) expected += textPart("model", device.model());
    expected += textPart("app", "app-7") + textPart("appv", "1.0") + textPart("data", mirabel::base64Encoding2(compressed)) +
                "--0xKhTmLbOuNdArY--\r\n";
    ASSERT_TRUE(request->HTTPBody());
    EXPECT_EQ(text(*request->HTTPBody()), expected);
}

TEST_F(Broadcasting, EveryFormAsTheServerReadsIt) {
    auto events = startWithEarlierEvents(2);
    // set changes the environment for one case. form is the letter expected after "2.3" in the v
    // part, so "Z" stands for a v of "2.3Z".
    struct Case {
        const char* name;
        std::function<void()> set;
        const char* form;
        const char* dataType; // nullptr: a text part
    };
    // With the debug level set, the letter is D whichever type is chosen, and the type only
    // decides whether data travels as Base64 text or as raw bytes with a content type.
    const Case cases[] = {
        {"no setting: Base64", [] {}, "M", nullptr},
        {"v2z: raw bytes", [] { ::setenv("MMBroadcastType", "v2z", 1); }, "Z", "application/octet-stream"},
        {"debugging, Base64",
         [] {
             ::setenv("MMBroadcastType", "v2m", 1);
             ::setenv("MMBroadcastDebugLevel", "QX7B2KTZ", 1);
         },
         "D", nullptr},
        {"debugging, raw",
         [] {
             ::setenv("MMBroadcastType", "v2z", 1);
             ::setenv("MMBroadcastDebugLevel", "QX7B2KTZ", 1);
         },
         "D", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->reset();
        ::unsetenv("MMBroadcastType");
        ::unsetenv("MMBroadcastDebugLevel");
        // Runs after both variables were removed, so a case sees only its own settings and nothing
        // left by the one before it.
        c.set();
        // The same events can be sent in every round because the default reply does not
        // acknowledge them and leaves the broadcaster available. After a reply that made it
        // unavailable, the next round would send nothing.
        broadcaster()->sendEventsSynchronously(events);
        EXPECT_TRUE(broadcaster()->available()) << "\"You're good\" lets the next upload go";
        auto uploads = server_->uploads();
        ASSERT_EQ(uploads.size(), 1u);
        const Value& upload = uploads[0];
        // The server reports here what it could not decode; null means the form was read without
        // an error. The text is printed when the check fails.
        EXPECT_EQ(upload["error"], Value()) << upload["error"].stringValue();
        EXPECT_EQ(upload["form"], Value(c.form));
        EXPECT_EQ(upload["dataType"], c.dataType ? Value(c.dataType) : Value());
        EXPECT_EQ(part(upload, "v"), std::string("2.3") + c.form);
        auto names = partNames(upload);
        EXPECT_EQ(names.front(), "v");
        EXPECT_EQ(names.back(), "data");
        EXPECT_EQ(std::count(names.begin(), names.end(), "appTok"), 0) << "no token yet: no part at all";
        const Value& runs = upload["broadcast"]["runs"];
        // Both queued events belong to run 7, so they arrive as one run with two events.
        ASSERT_EQ(runs.count(), 1u);
        EXPECT_EQ(runs.at(0)["id"], Value("7"));
        EXPECT_EQ(runs.at(0)["events"].count(), 2u);
        // This is kStart in UTC: the clock has not moved since the app was started.
        EXPECT_EQ(upload["broadcast"]["time"], Value("2023-03-08T20:26:40+0000"));
        EXPECT_EQ(upload["broadcast"]["locTrOn"], Value(false));
    }
    ::unsetenv("MMBroadcastDebugLevel");

    // A type in another case is not one of the two: the old plain form.
    server_->reset();
    ::setenv("MMBroadcastType", "V2M", 1);
    // Set before the old form is sent. The list of names expected below has no appTok, so the old
    // form leaves the token out even when there is one, while the default form at the end of the
    // test carries it.
    manager().setAppToken("AT1");
    broadcaster()->sendEventsSynchronously(events);
    ::unsetenv("MMBroadcastType");
    auto uploads = server_->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["form"], Value("v1"));
    std::vector<std::string> v1 = {"vers",       "clientToken",      "appID",
                                   "appVersion", "deviceID",         "deviceModel",
                                   "deviceSystemName", "deviceSystemVersion", "runCount",
                                   "eventsData"};
    auto names = partNames(uploads[0]);
    // Only the three device values that may be empty are dropped from the expected list, and only
    // when the server did not receive them. Any other missing part still fails the comparison, as
    // does a change of order.
    std::erase_if(v1, [&](const std::string& n) { return std::find(names.begin(), names.end(), n) == names.end() &&
                                                       (n == "deviceModel" || n == "deviceSystemName" ||
                                                        n == "deviceSystemVersion"); });
    EXPECT_EQ(names, v1);
    EXPECT_EQ(part(uploads[0], "vers"), "1.0");
    EXPECT_EQ(part(uploads[0], "deviceID"), ui::Device::currentDevice().uniqueIdentifier());
    EXPECT_NE(part(uploads[0], "eventsData").find("key = Earlier1;"), std::string::npos) << part(uploads[0], "eventsData");

    // The type setting is gone again, so this upload has the default form, and now that a token is
    // stored it has the appTok part that was missing in the loop above.
    server_->reset();
    broadcaster()->sendEventsSynchronously(events);
    EXPECT_EQ(part(server_->uploads()[0], "appTok"), "AT1") << "a token from an earlier reply goes back";
}

// The cases cover each length modulo 3: one left-over byte gives two padding signs, two give one,
// and none gives no padding. The four high bytes also produce '/', so they would catch a URL-safe
// alphabet or sign extension of the bytes.
TEST_F(Broadcasting, Base64) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"}, {"\xff\xfe\xfd\xfc", "//79/A=="}};
    for (const auto& [bytes, encoded] : cases)
        EXPECT_EQ(mirabel::base64Encoding2(Data(bytes.begin(), bytes.end())), encoded);
    // 100 bytes encode to 136 characters, longer than the 64 or 76 at which common encoders break
    // their lines.
    Data long_(100, 'x');
    EXPECT_EQ(mirabel::base64Encoding2(long_).find('\n'), std::string::npos) << "no line breaks";
}

// ---- Runs ----------------------------------------------------------------------------------------------

struct Spec {
    std::uint32_t run;
    const char* key;
    double at = 0; // seconds after kStart
    // 0 stands for an event without a duration; the run's duration then has to come from the
    // timestamps.
    std::uint32_t runDuration = 0;
    const char* adID = nullptr;
};

// Builds events in memory only. They are not stored in the queue, so the grouping can be tested
// with any ids, times and order.
std::vector<MirabelTrackedEvent> make(std::initializer_list<Spec> specs) {
    std::vector<MirabelTrackedEvent> events;
    for (const auto& s : specs) {
        auto event = MirabelTrackedEvent::blank();
        event.runID = s.run;
        event.eventType = s.key;
        event.timestamp = Date{kStart + s.at};
        event.runDuration = s.runDuration;
        if (s.adID) event.adID = s.adID;
        events.push_back(std::move(event));
    }
    return events;
}

// "id:key,key|ads|abEnd" for each run.
std::vector<std::string> shape(const std::vector<Run>& runs) {
    std::vector<std::string> out;
    for (const auto& run : runs) {
        std::string s = run.id + ":";
        // Ad events appear only as a number after the bar, so an event that wrongly landed in both
        // lists would show up in the text.
        for (const auto& e : run.events) s += e.key + ",";
        s += "|" + std::to_string(run.adEvents.size()) + (run.abEnd ? "|abEnd" : "|ended");
        // The __isset flag tells a duration that was left out from one that is 0, which the value
        // alone could not.
        if (run.__isset.dur) s += "|dur " + std::to_string(run.dur);
        out.push_back(s);
    }
    return out;
}

// Events are split in the order given and not collected by id: 5, 6, 5 gives three runs. Within id
// 0 a terminate event closes its run and stays in it, while a launch event closes a run that is
// already open. A run without a terminate event is marked abEnd.
TEST_F(Broadcasting, EventsGroupIntoRuns) {
    const char* launch = "UIApplicationDidFinishLaunchingNotification";
    const char* terminate = "UIApplicationWillTerminateNotification";
    struct Case {
        const char* name;
        std::vector<MirabelTrackedEvent> events;
        std::vector<std::string> runs;
    };
    // In the fourth case A ends at the first launch, which is dropped. The second launch finds no
    // open run and starts one, and B at second 3 ends it with a duration of 3 - 2 = 1. In the case
    // of the low 16 bits, 70000 - 65536 leaves 4464. In the second case the last event's own
    // duration of 6 wins over the one second between the timestamps.
    const Case cases[] = {
        {"ids 0 then 7",
         make({{0, launch}, {0, "A", 1}, {0, terminate, 2}, {0, "B", 3}, {7, "MMRunStartEvent", 10},
               {7, "C", 11, 1}, {7, "MMAdViewed", 12, 2, "ad-1"}}),
         {"0:UIApplicationDidFinishLaunchingNotification,A,UIApplicationWillTerminateNotification,|0|ended|dur 2",
          "0:B,|0|abEnd", "7:C,|1|abEnd|dur 2"}},
        {"ids 7 then 0", make({{7, "C", 0, 5}, {7, terminate, 1, 6}, {0, "A", 3}, {0, launch, 4}, {0, "B", 5}}),
         {"7:C,UIApplicationWillTerminateNotification,|0|ended|dur 6", "0:A,|0|abEnd", "0:B,|0|abEnd"}},
        {"a launch ends a legacy run and goes nowhere", make({{0, "A"}, {0, launch, 1}, {0, "B", 3}}),
         {"0:A,|0|abEnd", "0:B,|0|abEnd"}},
        {"a launch that starts a legacy run stays in it", make({{0, "A"}, {0, launch, 1}, {0, launch, 2}, {0, "B", 3}}),
         {"0:A,|0|abEnd", "0:UIApplicationDidFinishLaunchingNotification,B,|0|abEnd|dur 1"}},
        {"a change of id ends a run", make({{5, "A"}, {6, "B"}, {5, "C"}}), {"5:A,|0|abEnd", "6:B,|0|abEnd", "5:C,|0|abEnd"}},
        {"duration from the times when the last has none", make({{9, "A", 0}, {9, "B", 12.7}}), {"9:A,B,|0|abEnd|dur 12"}},
        {"one event without a duration", make({{9, "A", 0}}), {"9:A,|0|abEnd"}},
        {"the low 16 bits of a long run", make({{9, "A", 0, 70000}}), {"9:A,|0|abEnd|dur 4464"}},
        {"only a run marker", make({{9, "MMRunStartEvent"}}), {"9:|0|abEnd"}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(shape(broadcaster()->runDataForEvents(c.events)), c.runs) << c.name;
    // A run that holds only its start marker still counts as a run, but the marker itself is not
    // listed as an event, so both lists are empty and stay unset in the record.
    auto runs = broadcaster()->runDataForEvents(make({{9, "MMRunStartEvent"}}));
    EXPECT_FALSE(runs[0].__isset.events) << "empty lists are left out";
    EXPECT_FALSE(runs[0].__isset.adEvents);
}

TEST_F(Broadcasting, TheRunHeaderComesFromItsFirstEvent) {
    auto events = make({{300, "MMRunStartEvent"}, {300, "A", 5}});
    // The flags and counts are set on the first event only. The second keeps its blank values, so
    // the header shows which of the two was read.
    events[0].isFirstEver = true;
    events[0].isFirstForHour = true;
    events[0].countForDay = 4;
    events[0].countForMonth = 9;
    events[0].appVersion = "1.0";
    events[0].systemVersion = "3.1";
    // The interval is the time from the last event of the previous run to the first event of this
    // one. It is cut to whole seconds, so 100.6 becomes 100 and not 101.
    broadcaster()->setLastRunLastEventTime(Date{kStart - 100.6});
    mirabel::Run run = broadcaster()->runObjectForEvents(events);
    EXPECT_EQ(run.id, "300");
    EXPECT_EQ(run.interval, 100);
    EXPECT_EQ(run.start, "2023-03-08T20:26:40+0000");
    EXPECT_TRUE(run.first && run.firstHr);
    EXPECT_FALSE(run.firstDay || run.firstMon);
    // No hour count was set above, so the 1 is the value that an untouched event leads to.
    EXPECT_EQ(run.countHr, 1);
    EXPECT_EQ(run.countDay, 4);
    EXPECT_EQ(run.countMon, 9);
    EXPECT_EQ(run.appVersion, "1.0");
    EXPECT_EQ(run.systemVersion, "3.1");
    EXPECT_EQ(run.rev, mirabel::MirabelAnalyticsManager::deviceHardware());
    // Without a previous time the interval is left unset rather than sent as 0, and the stored
    // default is removed as well.
    broadcaster()->setLastRunLastEventTime(std::nullopt);
    EXPECT_FALSE(broadcaster()->runObjectForEvents(events).__isset.interval);
    EXPECT_TRUE(defaults()->objectForKey("MMLastRunLastEventTime").isNull());
}

// ---- Replies ---------------------------------------------------------------------------------------------

TEST_F(Broadcasting, EveryKindOfReply) {
    // What a reply leads to: whether the uploaded rows leave the unconfirmed set, whether another
    // upload may start in this process, and whether a broadcast date is recorded.
    struct Outcome {
        bool allMarked;
        bool available;
        bool success;
    };
    struct Case {
        const char* name;
        std::string script;
        Outcome expect;
        // Text that the log has to contain, or nullptr when no message is checked.
        const char* logged;
    };
    // Only the plain acknowledgement marks rows. A reply that arrives but cannot be used leaves
    // the broadcaster available for another try, while shutdown and an oversized reply stop
    // further uploads. "ailed" matches the message with a capital or a small f.
    const Case cases[] = {
        {"you're good", R"({"reply": "good"})", {false, true, false}, nullptr},
        {"html", R"({"reply": "html"})", {false, true, false},
         "received an unexpected HTML response from the tracking server: <html><body>Service unavailable</body></html>"},
        {"garbage", R"({"reply": "garbage"})", {false, true, false},
         "did not receive an ECActionResponse object from the server"},
        {"an empty address voids the reply", R"({"reply": "ack", "fields": {"broadcastURL": ""}})",
         {false, true, false}, "did not receive an ECActionResponse object from the server"},
        {"shutdown", R"({"reply": "ack", "fields": {"shutdown": true}})", {false, false, false}, nullptr},
        {"a reply that is not 2xx", R"({"reply": "ack", "status": 503})", {false, true, false},
         "the tracking server answered with status 503; the reply is ignored"},
        {"more than 1 MiB", R"({"reply": "big"})", {false, false, false}, "ailed"},
        {"acknowledged", R"({"reply": "ack"})", {true, true, true}, "successfully sent events to server"},
    };
    // Both ways of sending must end in the same state, so the whole table runs twice.
    for (bool synchronously : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (synchronously ? ", synchronously" : ""));
            // The saved state has to go before newProcess(), or the new process would start with
            // the rows, dates or shutdown of the case before. The settings wiped with it are then
            // written again.
            std::filesystem::remove_all(home_ + "/Library"); // a new device: no queue, no saved state
            newProcess();
            setTrackingServer(server_->url());
            defaults()->setString("VERBOSE", "MMLogLevel");
            server_->reset();
            server_->script(c.script);
            auto events = startWithEarlierEvents(3);
            // Begins after the app was started, so messages from the start cannot satisfy the
            // check.
            foundation::LogCapture log;
            if (synchronously) {
                broadcaster()->sendEventsSynchronously(events);
            } else {
                broadcaster()->sendEvents(events);
                EXPECT_FALSE(broadcaster()->available()) << "one upload at a time";
                waitForUpload();
            }
            EXPECT_EQ(server_->uploads().size(), 1u);
            auto left = unconfirmed();
            for (const auto& id : ids(events)) EXPECT_EQ(left.count(id), c.expect.allMarked ? 0u : 1u) << id;
            // Three earlier events and the start event of the current run make 4 rows. An
            // acknowledgement takes the three that were uploaded and leaves 1.
            EXPECT_EQ(left.size(), c.expect.allMarked ? 1u : 4u) << "the current run's start is never marked";
            EXPECT_EQ(broadcaster()->available(), c.expect.available);
            EXPECT_EQ(manager().lastBroadcastDate().has_value(), c.expect.success);
            if (c.logged) {
                EXPECT_TRUE(log.contains(c.logged)) << log.text();
            }
            // Selected by the name of the case, so renaming that row in the table would silently
            // skip this check.
            if (std::string(c.name) == "shutdown") {
                EXPECT_TRUE(manager().isShutdown());
            }
        }
    }
}

TEST_F(Broadcasting, WhatAnAcknowledgementChanges) {
    auto events = startWithEarlierEvents(2);
    std::vector<std::string> instructions;
    MMBroadcaster::setAdInstructionsHandler([&](const std::vector<std::string>& list) { instructions = list; });
    // A row stored after the upload was built, whose id the server names too.
    MirabelTrackedEvent later;
    later.eventType = "Later";
    later.timestamp = Date{kStart};
    later.runID = 7;
    later.connStatus = "WiFiConnected";
    server_->script(R"({"reply": "ack", "fields": {"minBroadcastInterval": 600, "clientToken": "CT1", "appTok": "AT1",
        "devTok": "DT1", "debugMessage": "hello %s %n", "userMessage": "2.4", "userMessageURL": "http://127.0.0.1:9/update",
        "adInstructions": ["expire:ad-1"], "broadcastURL": "http://127.0.0.1:9/elsewhere"}})");
    // The upload is built here, before the next line stores the later row. With the two the other
    // way round, the row would be in the queue before the upload began and the test would not show
    // that confirmation is limited to the events sent.
    broadcaster()->sendEvents(events);
    ASSERT_TRUE(queue().insertTrackedEventToQueue(later));
    foundation::LogCapture log;
    waitForUpload();
    auto left = unconfirmed();
    // Inserting fills in the eventID of the event passed to it, which is why it can be looked up
    // here.
    EXPECT_EQ(left.count(std::to_string(later.eventID)), 1u) << "not in the upload, not confirmed by it";
    for (const auto& id : ids(events)) EXPECT_EQ(left.count(id), 0u);
    EXPECT_EQ(manager().broadcastInterval(), 600);
    EXPECT_EQ(defaults()->stringForKey(mirabel::kTrackingServerURLKey), "http://127.0.0.1:9/elsewhere");
    EXPECT_EQ(MMBroadcaster::broadcastClientToken(), "CT1");
    EXPECT_EQ(manager().appToken(), "AT1");
    EXPECT_EQ(manager().deviceToken(), "DT1");
    EXPECT_EQ(defaults()->stringForKey(mirabel::kVersionMsg), "2.4");
    EXPECT_EQ(defaults()->stringForKey(mirabel::kVersionMsgURL), "http://127.0.0.1:9/update");
    EXPECT_EQ(instructions, (std::vector<std::string>{"expire:ad-1"}));
    // The percent signs have to come out unchanged: the server's text must be logged as data and
    // not used as a format string.
    EXPECT_TRUE(log.contains("tracking server response: hello %s %n"));
    EXPECT_TRUE(log.contains("latest version available: 2.4"));
    // The date is that of the program's clock, which stands still during this test.
    EXPECT_EQ(manager().lastBroadcastDate(), Date{kStart});
    // The setting that names a server still wins over the one the server gave.
    EXPECT_EQ(MMBroadcaster::broadcastURL(), server_->url());
}

TEST_F(Broadcasting, AcknowledgedAdEventsLeaveTheQueueAndGoUpOnce) {
    startWithEarlierEvents(1);
    MirabelTrackedEvent viewed;
    viewed.eventType = "MMAdViewed";
    viewed.adID = "ad-1";
    viewed.timestamp = Date{kStart - 500};
    viewed.runID = 7;
    viewed.connStatus = "WiFiConnected";
    ASSERT_TRUE(queue().insertTrackedEventToQueue(viewed));
    server_->script(R"({"reply": "ack"})");
    // Sends the ordinary event and the ad event together. Both have run id 7, so they arrive in
    // one run but in separate lists.
    broadcaster()->sendEventsSynchronously(*queue().retrieveQueuedEventsExcludeCurrentRun(true));
    auto uploads = server_->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const Value& run = uploads[0]["broadcast"]["runs"].at(0);
    ASSERT_TRUE(run["adEvents"].array());
    // The adID is what this event has and the ordinary one lacks; the check makes sure it is
    // reported under adEvents with the id it has in the queue.
    EXPECT_EQ(run["adEvents"].at(0)["eventID"].stringValue(), std::to_string(viewed.eventID)) << "went up as an ad event";
    EXPECT_EQ(unconfirmed().count(std::to_string(viewed.eventID)), 0u);
    EXPECT_TRUE(queue().retrieveQueuedEventsExcludeCurrentRun(true)->empty()) << "nothing of it for the next upload";
}

TEST_F(Broadcasting, WhatAReplyMayNotStore) {
    auto events = startWithEarlierEvents(1);
    server_->script(R"({"reply": "ack", "fields": {"broadcastURL": "file:///etc/passwd", "clientToken": "CT\r\nx: y",
        "appTok": "A\u0000B", "devTok": "\r\n--0xKhTmLbOuNdArY"}})");
    foundation::LogCapture log;
    broadcaster()->sendEventsSynchronously(events);
    // A refused field does not void the reply: the uploaded event is still confirmed. That differs
    // from an empty broadcastURL, which makes the whole reply unusable in the table of replies
    // above.
    EXPECT_TRUE(unconfirmed().count(std::to_string(events[0].eventID)) == 0) << "the rest of the reply counts";
    EXPECT_TRUE(defaults()->objectForKey(mirabel::kTrackingServerURLKey).isNull());
    // The token from before the reply is still in use, which shows that the bad one was not stored
    // in part either.
    EXPECT_EQ(MMBroadcaster::broadcastClientToken(), "MMCLIENT");
    EXPECT_EQ(manager().appToken(), "");
    EXPECT_EQ(manager().deviceToken(), "");
    EXPECT_TRUE(log.contains("ignoring a tracking server address that is not an http or https URL"));
    EXPECT_TRUE(log.contains("ignoring a client token with control characters"));
}

TEST_F(Broadcasting, WithoutAHandlerAdInstructionsAreIgnored) {
    auto events = startWithEarlierEvents(1);
    server_->script(R"({"reply": "ack", "fields": {"adInstructions": ["x"]}})");
    broadcaster()->sendEventsSynchronously(events);
    EXPECT_TRUE(broadcaster()->available());
    EXPECT_TRUE(manager().lastBroadcastDate());
}

// ---- Failures and the next process ------------------------------------------------------------------------

TEST_F(Broadcasting, FailedUploadsKeepEveryRowAndALaterProcessSendsEachEventOnce) {
    // The name is more than a label: a case whose name starts with "silent" also gets the thread
    // that moves the clock.
    struct Case {
        const char* name;
        const char* script; // nullptr: a closed port
        bool synchronously;
    };
    const Case cases[] = {
        {"refused connection", nullptr, false}, {"refused, synchronously", nullptr, true},
        {"cut reply", R"({"reply": "cut"})", false}, {"cut, synchronously", R"({"reply": "cut"})", true},
        {"silent server", R"({"reply": "silent"})", false}, {"silent, synchronously", R"({"reply": "silent"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(home_ + "/Library");
        newProcess();
        server_->reset();
        // A refused port gives a connection that fails at once, without the server taking part.
        // The other cases reach the server, which then cuts its reply or stays silent.
        setTrackingServer(c.script ? server_->url()
                                   : "http://127.0.0.1:" + std::to_string(test::refusedPort()) + "/event");
        if (c.script) server_->script(c.script);
        auto events = startWithEarlierEvents(3);
        std::atomic<bool> done{false};
        if (std::string(c.name).find("silent") == 0) {
            // The clock moves while the upload waits, as it would for a minute.
            foundation::performInBackground([&done] {
                // Each 100 ms of real time adds 20 seconds to the program's clock, so a wait of a
                // minute is over after about 0.3 seconds.
                while (!done) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    foundation::Clock::advance(20);
                }
            });
        }
        if (c.synchronously) broadcaster()->sendEventsSynchronously(events);
        else {
            broadcaster()->sendEvents(events);
            waitForUpload();
        }
        // The flag must be set before the wait below, or the background loop would not end. The
        // loop holds a reference to done, a local of this round, so it has to finish before the
        // round does.
        done = true;
        foundation::waitForBackgroundWork(5);
        EXPECT_FALSE(broadcaster()->isUploading());
        EXPECT_FALSE(broadcaster()->available()) << "no second upload in this process";
        // Three earlier events and the current run's start: a failed upload confirms nothing.
        EXPECT_EQ(unconfirmed().size(), 4u);
        // Taken as a reading and not as a fixed number, because uploads to the refused port do not
        // show up on this server.
        std::size_t before = server_->uploads().size();
        broadcaster()->sendEvents(events);
        EXPECT_EQ(server_->uploads().size(), before);
        EXPECT_FALSE(manager().lastBroadcastDate());

        // Each later process sends, at its first check, what earlier runs left: the failed upload's
        // events once, and then the run before it (the end of a run obeys the interval too, so a
        // run goes with the next process). No event and no run goes twice.
        server_->reset();
        server_->script(R"({"reply": "ack"})");
        setTrackingServer(server_->url());
        // Each round starts a new process on the saved state of the last one, lets it make its
        // first check and quits it. The queue is not wiped here, since it carries the unsent
        // events forward.
        for (int process = 0; process < 3; ++process) {
            newProcess();
            foundation::Clock::advance(3700);
            startAsTheApplicationDoes();
            advance(10);
            waitForUpload();
            ui::Application::sharedApplication().terminate();
        }
        auto uploads = server_->uploads();
        // One upload for each process. A further one while quitting would make the number larger.
        ASSERT_EQ(uploads.size(), 3u);
        // Multisets keep duplicates; the comparisons with a plain set below find an id that was
        // sent twice.
        std::multiset<std::string> sent, runs;
        for (const Value& upload : uploads)
            for (const Value& run : *upload["broadcast"]["runs"].array()) {
                runs.insert(run["id"].stringValue());
                // A run with no events besides its start marker has no events list, so a missing
                // one is skipped and is not an error.
                if (const Array* list = run["events"].array())
                    for (const Value& event : *list) sent.insert(event["eventID"].stringValue());
            }
        for (const auto& id : ids(events)) EXPECT_EQ(sent.count(id), 1u) << id;
        EXPECT_EQ(sent.size(), std::set<std::string>(sent.begin(), sent.end()).size()) << "no event twice";
        EXPECT_EQ(runs.size(), std::set<std::string>(runs.begin(), runs.end()).size()) << "no run twice";
        // The third process's own run is not among them, as nothing has been started after it to
        // send it.
        EXPECT_EQ(runs.size(), 4u) << "run 7, the failed process's and the next two";
    }
}

// A tracking server that answers one byte every 20 ms keeps any idle time-out away; the upload
// ends at its deadline on the program's clock (the one sent while quitting after a few seconds),
// keeps every row for a later upload, and is background traffic the app never waits on.
TEST_F(Broadcasting, ATricklingServerIsGivenUpAtTheDeadline) {
    // At one byte every 20 ms, 100000 bytes would take 2000 seconds of real time, far beyond both
    // deadlines.
    test::HTTPServerReply trickle = test::HTTPServerReply::ok(std::string(100000, 'm'));
    trickle.trickle = 0.02;
    test::LoopbackHTTPServer slow([&](const test::HTTPServerRequest&) { return trickle; });
    for (bool synchronously : {false, true}) {
        SCOPED_TRACE(synchronously ? "synchronously" : "in the background");
        std::filesystem::remove_all(home_ + "/Library");
        newProcess();
        setTrackingServer(slow.url("/event"));
        auto events = startWithEarlierEvents(2);
        const Date start = foundation::Clock::now();
        std::atomic<bool> done{false};
        // Adds one second to the program's clock every 25 ms, about 40 times real speed. No ASSERT
        // may stand between here and the join: it would return early and destroy a thread that can
        // still be joined, which ends the whole program.
        std::thread clock([&] {
            while (!done) {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
                foundation::Clock::advance(1);
            }
        });
        // Read before the upload starts, so that other connections don't matter and only a change
        // during the upload is noticed.
        const std::size_t loading = network::URLConnection::loadingCount();
        bool counted = false;
        if (synchronously) {
            broadcaster()->sendEventsSynchronously(events);
        } else {
            broadcaster()->sendEvents(events);
            foundation::RunLoop::main().runUntil(
                [&] {
                    // Looked at on each turn of the run loop and kept once true, because a
                    // connection counted only for a moment would be gone from the number when the
                    // upload ends.
                    counted = counted || network::URLConnection::loadingCount() != loading;
                    return !broadcaster()->isUploading();
                },
                60);
        }
        done = true;
        clock.join();
        // Measured on the program's clock, the one the deadline is set against. Real time would
        // read about 40 times less. The margin of 10 seconds in the check below allows for the
        // clock running on until the thread is joined.
        const double seconds = foundation::Clock::now().timeIntervalSince(start);
        EXPECT_FALSE(counted);
        EXPECT_FALSE(broadcaster()->isUploading());
        // Well before the reply could have ended (and than any idle time-out).
        EXPECT_LT(seconds, (synchronously ? MMBroadcaster::kFinalUploadDeadline : MMBroadcaster::kUploadDeadline) + 10);
        const auto left = unconfirmed();
        for (const auto& id : ids(events)) EXPECT_EQ(left.count(id), 1u) << id << ": every row stays for a later upload";
    }
    EXPECT_EQ(MMBroadcaster::kFinalUploadDeadline, 3);
}

// fakeResponse() looks for a file in the bundle on each call: there is none at first, so it
// returns nothing, and once the encoded reply is written the same call decodes it.
TEST_F(Broadcasting, TheDiagnosticReplyFromTheBundle) {
    EXPECT_FALSE(broadcaster()->fakeResponse());
    mirabel::ECActionResponse reply;
    reply.__set_broadcastURL("http://127.0.0.1:9/event");
    reply.__set_minBroadcastInterval(60);
    Data bytes = mirabel::encodeRecord(reply);
    // Opened in binary mode because the record is not text, and closed before the next call so
    // that the buffered bytes are really in the file.
    std::FILE* file = std::fopen((bundle_ + "/ECResponse.thrifty").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    auto decoded = broadcaster()->fakeResponse();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->broadcastURL, "http://127.0.0.1:9/event");
    EXPECT_EQ(decoded->minBroadcastInterval, 60);
}

TEST_F(Broadcasting, StoredValuesAndTheirOverrides) {
    EXPECT_EQ(MMBroadcaster::broadcastClientToken(), "MMCLIENT");
    MMBroadcaster::setBroadcastClientToken("CT9");
    // Drops the defaults object in memory, so the next read can only find the token if the setter
    // already saved it.
    foundation::UserDefaults::resetStandardUserDefaults();
    EXPECT_EQ(defaults()->stringForKey("MMBroadcastClientToken"), "CT9") << "saved at once";
    ::setenv("MMBroadcastClientToken", "ENV", 1);
    // The environment wins over the token that was just stored, without changing the stored one.
    EXPECT_EQ(MMBroadcaster::broadcastClientToken(), "ENV");
    EXPECT_TRUE(MMBroadcaster::sendClearDeviceID());
    MMBroadcaster::setSendClearDeviceID(false);
    EXPECT_FALSE(MMBroadcaster::sendClearDeviceID());
    ::setenv("MMSendClearDeviceID", "YES", 1);
    // The stored value is false at this point, so a true answer can only come from the
    // environment.
    EXPECT_TRUE(MMBroadcaster::sendClearDeviceID());
}

} // namespace
} // namespace mirabel_test
