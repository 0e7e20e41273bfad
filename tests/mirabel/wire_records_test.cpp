// The wire records against a python thrift peer reading the same IDL and checking it against the
// field tables, the encoder's and decoder's edge cases, bounded decoding and the descriptions.
#include "src/mirabel/tracking/WireRecords.h"

#include "src/formats/JSONDeserializer.h"
#include "tests/support/ExternalPeer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace quillan;
using namespace quillan::mirabel;
using foundation::Data;
using foundation::Value;

std::string idlPath() { return std::string(QUILLAN_SOURCE_DIR) + "/src/mirabel/tracking/MirabelWire.thrift"; }

// Command line for one run of the peer. The command comes last, so its own arguments can be
// appended, as replies() does with the names.
std::vector<std::string> peer(const std::string& command) {
    return {test::python3Path(), test::supportFile("mirabel_wire_peer.py"), QUILLAN_THRIFT_COMPILER, idlPath(), command};
}

// Two lowercase digits a byte, high half first: 0x0b gives "0b". The peer takes one record a line,
// so the bytes must travel as text.
std::string hex(const Data& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Reverses hex(): "0b" gives 11. An odd last digit is ignored, and a pair that does not begin with
// a hex digit makes std::stoi throw.
Data unhex(std::string_view text) {
    Data out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// The python peer's scripted replies, by name.
std::map<std::string, Data> replies() {
    const std::vector<std::string> names = {"response-full",  "response-empty", "response-some",
                                            "response-unknown", "slotzero-full", "slotzero-empty",
                                            "slotzero-downloads-as-string"};
    // The peer answers with one line of hex for each name, in the order of the arguments. The loop
    // below pairs them by position, so the order of names is part of the exchange.
    auto args = peer("reply");
    args.insert(args.end(), names.begin(), names.end());
    auto result = test::runProcess(args);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void. After a failure the map lacks names, and the caller's at() throws.
    EXPECT_EQ(result.status, 0) << result.err;
    std::map<std::string, Data> out;
    std::istringstream lines(result.out);
    std::string line;
    for (const auto& name : names)
        if (std::getline(lines, line)) out[name] = unhex(line);
    return out;
}

// ---- Full records of every kind ------------------------------------------------------------

MMStringData stringData(const std::string& key, const std::string& value) {
    // The setters store the value and also raise the field's __isset flag. The encoder goes by the
    // flag, so a plain assignment to the member would not reach the bytes.
    MMStringData d;
    d.__set_key(key);
    d.__set_value(value);
    return d;
}

MMNumberData numberData(const std::string& key, double value) {
    MMNumberData d;
    d.__set_key(key);
    d.__set_value(value);
    return d;
}

MMAdEventURL adEventURL() {
    MMAdEventURL u;
    u.__set_id(1);
    u.__set_url("http://127.0.0.1:9/a");
    u.__set_visitCount(2);
    return u;
}

MMAdEventBreadcrumb breadcrumb() {
    MMAdEventBreadcrumb b;
    b.__set_urlID(1);
    b.__set_duration(3.5);
    b.__set_viewStart("2023-03-07T10:00:00+0100");
    return b;
}

// Sets all 20 fields, the number the peer test later expects to read. The values include a
// negative duration and a dictionary key with a space, so sign and quoting are covered too.
Event fullEvent() {
    Event e;
    e.__set_eventID("700000001");
    e.__set_key("MMRunStartEvent");
    e.__set_time("2023-03-07T10:00:00+0100");
    e.__set_conn(3);
    e.__set_countHr(1);
    e.__set_countDay(2);
    e.__set_countMon(3);
    e.__set_lat(40.4168);
    e.__set_lon(-3.7038);
    e.__set_alt(650.5);
    e.__set_uCount(4);
    e.__set_uDur(-5);
    e.__set_uDict({{"a", "b"}, {"c d", "e"}});
    e.__set_horizontalAccuracy(10);
    e.__set_verticalAccuracy(12);
    e.__set_stringValues({stringData("MMAdSlot", "iphone_1")});
    e.__set_numericValues({numberData("n", 1.25)});
    e.__set_durationValues({numberData("d", 0.5), numberData("e", 2)});
    e.__set_direction(90);
    e.__set_directionAccuracy(5);
    return e;
}

AdEvent fullAdEvent() {
    AdEvent e;
    e.__set_eventID("700000002");
    e.__set_key("MMAdViewed");
    e.__set_time("2023-03-07T10:00:12+0100");
    e.__set_adID("ad-1");
    e.__set_conn(2);
    e.__set_lat(1);
    e.__set_lon(2);
    e.__set_alt(3);
    e.__set_uCount(1);
    e.__set_uDur(12);
    e.__set_uDict({{"k", "v"}});
    e.__set_horizontalAccuracy(4);
    e.__set_verticalAccuracy(5);
    // A negative count checks that the 16-bit map values keep their sign on both sides.
    e.__set_urlCounts({{"http://127.0.0.1:9/a", 3}, {"http://127.0.0.1:9/b", -1}});
    e.__set_adExit(2);
    e.__set_countHr(1);
    e.__set_countDay(1);
    e.__set_countMon(1);
    e.__set_stringValues({stringData("MMAdSlot", "iphone_1"), stringData("MMAdID", "ad-1")});
    e.__set_numericValues({numberData("MMAdExit", 2)});
    e.__set_breadcrumbs({breadcrumb()});
    e.__set_visitedAdEventLinks({adEventURL()});
    e.__set_durationValues({numberData("MMAdViewDuration", 12.5)});
    // Zero is set on purpose: a field whose flag is raised is written even when its value equals
    // the default.
    e.__set_direction(0);
    e.__set_directionAccuracy(0);
    e.__set_adSlotName("iphone_1");
    e.__set_adVersion("3");
    e.__set_adChildAdID("ad-1c");
    e.__set_adParentAdID("ad-0");
    e.__set_adIsAClone(1);
    return e;
}

mirabel::Run fullRun() {
    mirabel::Run r;
    r.__set_id("700000000");
    r.__set_appVersion("1.0");
    // Too large for 32 bits, so an interval cut to an i32 anywhere on the way would show.
    r.__set_interval(5000000000LL);
    r.__set_start("2023-03-07T10:00:00+0100");
    r.__set_dur(12);
    r.__set_abEnd(true);
    r.__set_first(true);
    r.__set_firstHr(false);
    r.__set_firstDay(true);
    r.__set_firstMon(false);
    r.__set_countHr(1);
    r.__set_countDay(2);
    r.__set_countMon(3);
    r.__set_adEvents({fullAdEvent()});
    // The second event has no field set and takes up a single stop byte in the list. The reader
    // must still count it as an element.
    r.__set_events({fullEvent(), Event()});
    r.__set_systemVersion("4.0");
    r.__set_rev("x86_64");
    return r;
}

BroadcastData fullBroadcast() {
    BroadcastData b;
    b.__set_time("2023-03-07T10:00:30+0100");
    // Set to false, which is not the same as unset: the field is in the bytes and the peer reads
    // it.
    b.__set_locTrOn(false);
    b.__set_locSrvOn(true);
    b.__set_lat(1.5);
    b.__set_lon(2.5);
    b.__set_alt(3.5);
    b.__set_horizontalAccuracy(4.5);
    b.__set_verticalAccuracy(5.5);
    b.__set_runs({fullRun()});
    b.__set_rev("x86_64");
    return b;
}

ECActionResponse fullResponse() {
    ECActionResponse r;
    r.__set_receivedEvents({"17", "18"});
    // Set but empty. It has to arrive as an empty list, and not as an absent field.
    r.__set_receivedAdEvents({});
    r.__set_minBroadcastInterval(600);
    r.__set_broadcastURL("http://127.0.0.1:9/event");
    r.__set_clientToken("CT1");
    r.__set_appTok("AT1");
    r.__set_devTok("DT1");
    r.__set_debugMessage("debug");
    r.__set_userMessage("2.4");
    r.__set_userMessageURL("http://127.0.0.1:9/update");
    r.__set_shutdown(false);
    r.__set_kill(true);
    r.__set_dcEnabled(false);
    r.__set_receivedRuns({"700000000"});
    r.__set_adInstructions({"expire:ad-1"});
    return r;
}

MMAdDownload fullDownload() {
    MMAdDownload d;
    d.__set_adID("ad-1");
    d.__set_adVersion(3);
    d.__set_bundleURL("http://127.0.0.1:9/lib/ad-1.zip");
    MMAdUpdate update;
    update.__set_adVersion(4);
    update.__set_updateBundleURL("http://127.0.0.1:9/u.zip");
    d.__set_updates({update});
    d.__set_adControlPlist("<plist/>");
    MMAdControl control;
    control.__set_adControl("c");
    d.__set_adControl(control);
    return d;
}

MMSlotZeroResponse fullSlotZero() {
    MMSlotZeroResponse r;
    // One download with its nested records and one with nothing set, so the list holds both
    // extremes.
    r.__set_adDownloads({fullDownload(), MMAdDownload()});
    return r;
}

// One record as the peer test needs it: its name in the IDL, its bytes, and our description to
// compare with the peer's.
struct Encoded {
    std::string record;
    Data bytes;
    std::string description;
};

// The bytes carry no record type, so the name given here tells the peer how to read them. It must
// match the type of the record passed in.
template <class Record> Encoded encoded(const char* name, const Record& record) {
    return {name, encodeRecord(record), description(record)};
}

// The order matters: the peer test picks results by index, for example 4, 5 and 6 for the full,
// the empty and the partly set Event, and 15 for the full slot response. Add new records at the
// end or adjust those indexes.
std::vector<Encoded> everyKind() {
    Event someEvent;
    someEvent.__set_key("UIApplicationWillTerminateNotification");
    someEvent.__set_conn(1);
    return {
        encoded("MMStringData", stringData("k", "v")), encoded("MMNumberData", numberData("k", -1.5)),
        encoded("MMAdEventURL", adEventURL()),         encoded("MMAdEventBreadcrumb", breadcrumb()),
        encoded("Event", fullEvent()),                 encoded("Event", Event()),
        encoded("Event", someEvent),                   encoded("AdEvent", fullAdEvent()),
        encoded("Run", fullRun()),                     encoded("BroadcastData", fullBroadcast()),
        encoded("ECActionResponse", fullResponse()),   encoded("ECActionResponse", ECActionResponse()),
        encoded("MMAdUpdate", fullDownload().updates[0]), encoded("MMAdControl", fullDownload().adControl),
        encoded("MMAdDownload", fullDownload()),       encoded("MMSlotZeroResponse", fullSlotZero()),
        encoded("MMSlotZeroResponse", MMSlotZeroResponse()),
    };
}

// ---- The python peer -------------------------------------------------------------------------

TEST(WirePeer, TheIdlMatchesTheFieldTables) {
    // The peer compares the IDL with the field tables itself; the test only checks its exit status
    // and its answer.
    auto result = test::runProcess(peer("fields"));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "ok\n");
}

TEST(WirePeer, PeerDecodesWhatWeEncodeAndDescribesItAlike) {
    auto records = everyKind();
    std::string input;
    // One line a record, the name, a space and the hex; an empty Event is sent as "Event 00". The
    // peer answers with one JSON object a line in the same order.
    for (const auto& r : records) input += r.record + " " + hex(r.bytes) + "\n";
    auto result = test::runProcess(peer("decode"), input);
    ASSERT_EQ(result.status, 0) << result.err;
    std::istringstream lines(result.out);
    std::string line;
    std::size_t index = 0;
    std::vector<Value> decoded;
    while (std::getline(lines, line)) {
        // Stops when the peer returns more lines than records were sent, before the index runs
        // past the end. The check after the loop catches too few.
        ASSERT_LT(index, records.size());
        auto value = formats::JSONDeserializer::deserializer()->deserialize(foundation::dataFromString(line));
        ASSERT_TRUE(value) << line;
        const auto& expected = records[index++];
        SCOPED_TRACE(expected.record);
        EXPECT_EQ((*value)["record"], Value(expected.record));
        EXPECT_EQ((*value)["errors"].count(), 0u) << (*value)["errors"].description();
        // The peer builds its own text from the fields it decoded, so this compares the two
        // implementations of the description as well as the bytes.
        EXPECT_EQ((*value)["description"], Value(expected.description));
        decoded.push_back((*value)["fields"]);
    }
    ASSERT_EQ(index, records.size());

    // All fields, none and some, as the peer's own classes read them.
    const Value& event = decoded[4];
    EXPECT_EQ(event.count(), 20u);
    EXPECT_EQ(event["uDur"], Value(-5));
    EXPECT_EQ(event["uDict"]["c d"], Value("e"));
    EXPECT_EQ(event["durationValues"].at(1)["value"], Value(2.0));
    // No field was set, so the peer finds none: defaults are not sent as values.
    EXPECT_EQ(decoded[5].count(), 0u) << "an empty record";
    EXPECT_EQ(decoded[6].count(), 2u);
    EXPECT_EQ(decoded[7]["urlCounts"]["http://127.0.0.1:9/b"], Value(-1));
    EXPECT_EQ(decoded[8]["interval"], Value(5000000000LL));
    EXPECT_EQ(decoded[8]["events"].count(), 2u);
    EXPECT_EQ(decoded[9]["runs"].at(0)["adEvents"].at(0)["breadcrumbs"].at(0)["duration"], Value(3.5));
    EXPECT_EQ(decoded[10]["receivedAdEvents"].count(), 0u);
    EXPECT_FALSE(decoded[10]["receivedAdEvents"].isNull()) << "an empty list that is set is written";
    EXPECT_EQ(decoded[15]["adDownloads"].at(0)["adControl"]["adControl"], Value("c"));
}

TEST(WirePeer, RepliesFromThePeerDecode) {
    auto scripted = replies();
    // at() throws for a reply that never came, so a short answer from the peer fails the test
    // instead of being decoded as an empty one.
    auto reply = [&](const std::string& name) { return scripted.at(name); };
    auto full = decodeRecord<ECActionResponse>(reply("response-full"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->receivedEvents, (std::vector<std::string>{"17", "18"}));
    EXPECT_EQ(full->minBroadcastInterval, 600);
    // The percent signs come through as plain text; nothing on the way treats the message as a
    // format.
    EXPECT_EQ(full->debugMessage, "debug %s %n");
    // The flag and the value are checked separately, since shutdown set to false and shutdown
    // absent both leave the member false.
    EXPECT_TRUE(full->__isset.shutdown);
    EXPECT_FALSE(full->shutdown);
    EXPECT_TRUE(full->dcEnabled);
    EXPECT_EQ(full->adInstructions, (std::vector<std::string>{"expire:ad-1"}));

    auto empty = decodeRecord<ECActionResponse>(reply("response-empty"));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->__isset.shutdown) << "an absent shutdown leaves the state alone";
    EXPECT_FALSE(empty->__isset.broadcastURL);

    auto some = decodeRecord<ECActionResponse>(reply("response-some"));
    ASSERT_TRUE(some);
    // The list is there and empty; the flag is all that tells it from a reply without the list.
    EXPECT_TRUE(some->__isset.receivedEvents);
    EXPECT_TRUE(some->receivedEvents.empty());
    EXPECT_TRUE(some->shutdown);
    EXPECT_FALSE(some->__isset.minBroadcastInterval);

    // An unknown id and a known id of another type are skipped; the fields after them are read.
    auto unknown = decodeRecord<ECActionResponse>(reply("response-unknown"));
    ASSERT_TRUE(unknown);
    // The peer sends this field with another type. The decoder passes over its value by the type
    // in the bytes, leaves the flag clear, and is then at the right place to read broadcastURL.
    EXPECT_FALSE(unknown->__isset.minBroadcastInterval);
    EXPECT_EQ(unknown->broadcastURL, "http://127.0.0.1:9/event");
    EXPECT_TRUE(unknown->__isset.shutdown);

    auto slots = decodeRecord<MMSlotZeroResponse>(reply("slotzero-full"));
    ASSERT_TRUE(slots);
    ASSERT_EQ(slots->adDownloads.size(), 2u);
    EXPECT_EQ(slots->adDownloads[0].adID, "ad-1");
    EXPECT_EQ(slots->adDownloads[0].updates.at(0).adVersion, 4);
    EXPECT_TRUE(slots->adDownloads[0].__isset.adControlPlist);
    EXPECT_FALSE(slots->adDownloads[1].__isset.adControlPlist) << "no control settings: flag clear";
    EXPECT_FALSE(slots->adDownloads[1].__isset.updates);

    auto none = decodeRecord<MMSlotZeroResponse>(reply("slotzero-empty"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->__isset.adDownloads);
    EXPECT_TRUE(none->adDownloads.empty());

    auto wrongType = decodeRecord<MMSlotZeroResponse>(reply("slotzero-downloads-as-string"));
    // A field of the wrong type does not fail the record. It counts as absent, so the result is
    // the same as for the empty reply above.
    ASSERT_TRUE(wrongType);
    EXPECT_FALSE(wrongType->__isset.adDownloads);
}

// ---- Encoder and decoder edge cases --------------------------------------------------------------

TEST(WireRecords, AllClearIsOnlyTheStopByte) {
    EXPECT_EQ(encodeRecord(Event()), Data{0x00});
    EXPECT_EQ(encodeRecord(BroadcastData()), Data{0x00});
    EXPECT_EQ(encodeRecord(MMSlotZeroResponse()), Data{0x00});
}

TEST(WireRecords, UnsetKeepsTheMemberButNotTheBytes) {
    Event event;
    event.__set_uCount(7);
    // 06 is the type i16, 00 0b the field id 11, 00 07 the value, and the last 00 ends the record.
    EXPECT_EQ(encodeRecord(event), (Data{0x06, 0x00, 0x0b, 0x00, 0x07, 0x00}));
    // Clearing the flag takes the field out of the bytes but leaves the member at 7, so code that
    // reads the member has to look at the flag too.
    event.__isset.uCount = false;
    EXPECT_EQ(event.uCount, 7);
    EXPECT_EQ(encodeRecord(event), Data{0x00});
}

TEST(WireRecords, FieldsInIdOrderWithTheirTypeCodes) {
    MMAdEventURL url;
    url.__set_visitCount(2); // set out of order: written in id order
    url.__set_url("u");
    // First the string: type 0b, id 2, a four-byte length of 1, and u. Then the i16: type 06, id
    // 3, value 2. The id field was not set and is left out.
    EXPECT_EQ(encodeRecord(url), (Data{0x0b, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 'u', 0x06, 0x00, 0x03, 0x00, 0x02, 0x00}));
    AdEvent ad;
    ad.__set_urlCounts({{"a", 3}});
    // map header: key type 11, value type 6 (i16), one entry.
    EXPECT_EQ(encodeRecord(ad), (Data{0x0d, 0x00, 0x0e, 0x0b, 0x06, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 'a',
                                      0x00, 0x03, 0x00}));
    auto back = decodeRecord<AdEvent>(encodeRecord(ad));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->urlCounts.at("a"), 3);
}

TEST(WireRecords, ListElementTypesAreNotChecked) {
    // receivedEvents (id 1) announced as a list of i32 holding one string's bytes: read as strings.
    Data bytes{0x0f, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, '1', '7', 0x00};
    // The element type comes from the field table and not from the list header. A wrong type on
    // the field itself gets the field skipped, but here the string is read: length 2, then 1 and
    // 7.
    auto response = decodeRecord<ECActionResponse>(bytes);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->receivedEvents, (std::vector<std::string>{"17"}));
}

TEST(WireRecords, RoundTripKeepsEveryKind) {
    // The run holds an event, an ad event and their nested records, the broadcast holds that run,
    // and the slot response the download records. Between them the three pass through the nested
    // types in both directions.
    auto run = decodeRecord<mirabel::Run>(encodeRecord(fullRun()));
    ASSERT_TRUE(run);
    EXPECT_EQ(*run, fullRun());
    auto broadcast = decodeRecord<BroadcastData>(encodeRecord(fullBroadcast()));
    ASSERT_TRUE(broadcast);
    EXPECT_EQ(*broadcast, fullBroadcast());
    auto slots = decodeRecord<MMSlotZeroResponse>(encodeRecord(fullSlotZero()));
    ASSERT_TRUE(slots);
    EXPECT_EQ(*slots, fullSlotZero());
}

// ---- Bounded decoding --------------------------------------------------------------------------

TEST(WireRecords, HostileSizesFailTheDecode) {
    // One damaged or oversized input. slotZero chooses the record type, because the size of a list
    // of records is only put to use where id 1 is such a list.
    struct Case {
        const char* name;
        Data bytes;
        bool slotZero; // decode as MMSlotZeroResponse, else ECActionResponse
    };
    // Sizes are signed 32-bit numbers, high byte first: 7f ff ff ff is 2^31-1 and ff ff ff ff is
    // -1. 20 00 00 00 is 2^29, and times 8 bytes a double that makes 2^32, or 0 in 32 bits. The
    // list of 64 records cannot fit either: a record takes at least its stop byte, and two bytes
    // are left. Id 63 hex is unknown to the record, so that map tests the skipping of values.
    const Case cases[] = {
        {"string list of 2^31-1", {0x0f, 0x00, 0x01, 0x0b, 0x7f, 0xff, 0xff, 0xff, 0x00}, false},
        // 2^30 strings of at least 4 bytes: 2^32 bytes, which a 32-bit check wraps to 0.
        {"string list whose byte count wraps", {0x0f, 0x00, 0x01, 0x0b, 0x40, 0x00, 0x00, 0x00, 0x00}, false},
        {"doubles whose byte count wraps", {0x0f, 0x00, 0x01, 0x04, 0x20, 0x00, 0x00, 0x00, 0x00}, false},
        {"record list of 2^31-1", {0x0f, 0x00, 0x01, 0x0c, 0x7f, 0xff, 0xff, 0xff, 0x00}, true},
        {"record list longer than the bytes", {0x0f, 0x00, 0x01, 0x0c, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00}, true},
        {"negative list size", {0x0f, 0x00, 0x01, 0x0b, 0xff, 0xff, 0xff, 0xff, 0x00}, false},
        {"string of 2^31-1 bytes", {0x0b, 0x00, 0x04, 0x7f, 0xff, 0xff, 0xff, 'h', 't', 0x00}, false},
        {"unknown map of 2^28 entries", {0x0d, 0x00, 0x63, 0x0b, 0x0b, 0x10, 0x00, 0x00, 0x00, 0x00}, false},
        {"truncated", {0x0b, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05, 'h', 't'}, false},
        {"no stop byte", {0x02, 0x00, 0x0b, 0x01}, false},
        {"empty", {}, false},
        {"unknown type code", {0x11, 0x00, 0x63, 0x00}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        bool decoded = c.slotZero ? decodeRecord<MMSlotZeroResponse>(c.bytes, &error).has_value()
                                  : decodeRecord<ECActionResponse>(c.bytes, &error).has_value();
        EXPECT_FALSE(decoded);
        // A refusal has to come with a message, not just an empty result.
        EXPECT_FALSE(error.empty());
    }
}

TEST(WireRecords, NestingStopsAtTheRecursionLimit) {
    // An unknown field holding records nested 100 deep.
    Data deep{0x0c, 0x00, 0x63};
    // Each three bytes open a record in field 1 of the one before. With the unknown field that
    // makes 100 levels.
    for (int i = 0; i < 99; ++i) deep.insert(deep.end(), {0x0c, 0x00, 0x01});
    // 101 stop bytes: one for each of the 100 nested records and one for the outer one. The input
    // is complete, so only its depth can be the reason for refusing it.
    deep.insert(deep.end(), 101, 0x00);
    EXPECT_FALSE(decodeRecord<ECActionResponse>(deep));
    // A million deep stops at the same place.
    Data hostile{0x0c, 0x00, 0x63};
    // Skipping a value goes down one level for each nested record. Without a limit, a million
    // levels would use up the stack instead of returning a failure.
    for (int i = 0; i < 999999; ++i) hostile.insert(hostile.end(), {0x0c, 0x00, 0x01});
    hostile.insert(hostile.end(), 1000001, 0x00);
    EXPECT_FALSE(decodeRecord<ECActionResponse>(hostile));
    EXPECT_FALSE(decodeRecord<MMSlotZeroResponse>(hostile));
    // 20 deep is fine.
    Data shallow{0x0c, 0x00, 0x63};
    // 19 levels and the unknown field make 20, closed by 21 stop bytes. Together with the case
    // above this places the limit at 20 or more and below 100.
    for (int i = 0; i < 19; ++i) shallow.insert(shallow.end(), {0x0c, 0x00, 0x01});
    shallow.insert(shallow.end(), 21, 0x00);
    EXPECT_TRUE(decodeRecord<ECActionResponse>(shallow));
}

// Bytes that name no type where a field, list, set or map says its type (a server's reply of
// "ok" is one) give no record; they never become a type.
TEST(WireRecords, TypeBytesThatNameNoTypeAreRefused) {
    // The type is read as a signed byte, so ff is -1 and 80 is -128. The letter o is 111, no type
    // either. Id 1 is known to both records and id 99 to neither, so the check has to hold when a
    // field is matched as well as when it is skipped.
    const std::vector<Data> replies = {
        Data{'o', 'k'},
        Data{0x12, 0x00, 0x01, 0x00},                               // a field of type 18
        Data{0xff, 0x00, 0x01, 0x00},                               // and of type -1
        Data{0x0f, 0x00, 0x63, 0x40, 0, 0, 0, 1, 0x00},             // a list of type 64
        Data{0x0e, 0x00, 0x63, 0x80, 0, 0, 0, 1, 0x00},             // a set of type -128
        Data{0x0d, 0x00, 0x63, 0x08, 0x7f, 0, 0, 0, 1, 0x00},       // a map to type 127
    };
    for (const auto& reply : replies) {
        // Prints the bytes of the input, since these cases have no names.
        SCOPED_TRACE(testing::PrintToString(reply));
        EXPECT_FALSE(decodeRecord<ECActionResponse>(reply));
        EXPECT_FALSE(decodeRecord<MMSlotZeroResponse>(reply));
    }
}

TEST(WireRecords, ElementLimitIsAParameter) {
    ECActionResponse response;
    // 100 elements pass under the default limits and fail when the limit is 99, so the refusal
    // comes from the limit and not from the bytes.
    response.__set_receivedEvents(std::vector<std::string>(100, "1"));
    Data bytes = encodeRecord(response);
    EXPECT_TRUE(decodeRecord<ECActionResponse>(bytes));
    EXPECT_FALSE(decodeRecord<ECActionResponse>(bytes, nullptr, DecodeLimits{99}));
}

TEST(WireRecords, EveryTruncationFailsAndYieldsNothing) {
    Data bytes = encodeRecord(fullResponse());
    // Every proper prefix, from no bytes to all but the last. Even the longest lacks the outer
    // stop byte, so none is a complete record, and fields already read must not be handed out as a
    // partial result.
    for (std::size_t size = 0; size < bytes.size(); ++size)
        EXPECT_FALSE(decodeRecord<ECActionResponse>(std::span(bytes.data(), size))) << size;
    // Shows that the loop failed because of the missing bytes and not because of the record
    // itself.
    EXPECT_TRUE(decodeRecord<ECActionResponse>(bytes));
}

// ---- Descriptions --------------------------------------------------------------------------------

TEST(WireRecords, DescriptionOfEachKind) {
    // These records are set only in part, so each text shows set and unset fields side by side.
    // Unset text reads "(null)" in quotes, unset lists, maps and records (null) without them, and
    // unset numbers 0.
    MMAdEventURL url;
    url.__set_url("http://127.0.0.1:9/a");
    MMAdControl noControl;
    MMAdDownload download;
    download.__set_adID("ad-1");
    // Set to an empty list, which is described as a pair of brackets with a line break between
    // them. An unset list reads (null), as in the slot response below.
    download.__set_updates({});
    Event event;
    event.__set_uCount(4);
    event.__set_lat(1.5);
    AdEvent adEvent;
    // The space makes the description put the key in quotes. The list entry 17 further down needs
    // none and appears bare.
    adEvent.__set_urlCounts({{"a b", 2}});
    mirabel::Run run;
    run.__set_abEnd(true);
    // Checks that the 64-bit interval prints its sign; abEnd beside it shows that a flag prints as
    // 1 and not as true.
    run.__set_interval(-3);
    BroadcastData broadcast;
    broadcast.__set_runs({});
    ECActionResponse response;
    response.__set_receivedEvents({"17"});
    response.__set_shutdown(true);
    MMAdUpdate update;
    update.__set_adVersion(2);
    MMSlotZeroResponse slots;
    // A record inside a list is described in full, indented by four spaces.
    slots.__set_adDownloads({MMAdDownload()});

    // The raw strings use the delimiter d because the text contains a closing bracket followed by
    // a quote, in "(null)", which would end a raw string without one. Doubles print with six
    // decimals, so -1.5 is -1.500000.
    const std::pair<std::string, std::string> cases[] = {
        {description(stringData("k", "v")), R"d(MMStringData(key:"k",value:"v"))d"},
        {description(numberData("k", -1.5)), R"d(MMNumberData(key:"k",value:-1.500000))d"},
        {description(MMStringData()), R"d(MMStringData(key:"(null)",value:"(null)"))d"},
        {description(url), R"d(MMAdEventURL(id:0,url:"http://127.0.0.1:9/a",visitCount:0))d"},
        {description(breadcrumb()), R"d(MMAdEventBreadcrumb(urlID:1,duration:3.500000,viewStart:"2023-03-07T10:00:00+0100"))d"},
        {description(event),
         R"d(Event(eventID:"(null)",key:"(null)",time:"(null)",conn:0,countHr:0,countDay:0,countMon:0,lat:1.500000,)d"
         R"d(lon:0.000000,alt:0.000000,uCount:4,uDur:0,uDict:(null),horizontalAccuracy:0.000000,)d"
         R"d(verticalAccuracy:0.000000,stringValues:(null),numericValues:(null),durationValues:(null),)d"
         R"d(direction:0.000000,directionAccuracy:0.000000))d"},
        {description(adEvent),
         "AdEvent(eventID:\"(null)\",key:\"(null)\",time:\"(null)\",adID:\"(null)\",conn:0,lat:0.000000,"
         "lon:0.000000,alt:0.000000,uCount:0,uDur:0,uDict:(null),horizontalAccuracy:0.000000,"
         "verticalAccuracy:0.000000,urlCounts:{\n    \"a b\" = 2;\n},adExit:0,countHr:0,countDay:0,countMon:0,"
         "stringValues:(null),numericValues:(null),breadcrumbs:(null),visitedAdEventLinks:(null),"
         "durationValues:(null),direction:0.000000,directionAccuracy:0.000000,adSlotName:\"(null)\","
         "adVersion:\"(null)\",adChildAdID:\"(null)\",adParentAdID:\"(null)\",adIsAClone:0)"},
        {description(run),
         R"d(Run(id:"(null)",appVersion:"(null)",interval:-3,start:"(null)",dur:0,abEnd:1,first:0,firstHr:0,)d"
         R"d(firstDay:0,firstMon:0,countHr:0,countDay:0,countMon:0,adEvents:(null),events:(null),)d"
         R"d(systemVersion:"(null)",rev:"(null)"))d"},
        {description(broadcast),
         "BroadcastData(time:\"(null)\",locTrOn:0,locSrvOn:0,lat:0.000000,lon:0.000000,alt:0.000000,"
         "horizontalAccuracy:0.000000,verticalAccuracy:0.000000,runs:(\n),rev:\"(null)\")"},
        {description(response),
         "ECActionResponse(receivedEvents:(\n    17\n),receivedAdEvents:(null),minBroadcastInterval:0,"
         "broadcastURL:\"(null)\",clientToken:\"(null)\",appTok:\"(null)\",devTok:\"(null)\","
         "debugMessage:\"(null)\",userMessage:\"(null)\",userMessageURL:\"(null)\",shutdown:1,kill:0,"
         "dcEnabled:0,receivedRuns:(null),adInstructions:(null))"},
        {description(update), R"d(MMAdUpdate(adVersion:2,updateBundleURL:"(null)"))d"},
        {description(noControl), R"d(MMAdControl(adControl:"(null)"))d"},
        {description(download),
         "MMAdDownload(adID:\"ad-1\",adVersion:0,bundleURL:\"(null)\",updates:(\n),adControlPlist:\"(null)\","
         "adControl:(null))"},
        {description(slots),
         "MMSlotZeroResponse(adDownloads:(\n    MMAdDownload(adID:\"(null)\",adVersion:0,bundleURL:\"(null)\","
         "updates:(null),adControlPlist:\"(null)\",adControl:(null))\n))"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run shows every description that
    // differs.
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

} // namespace
