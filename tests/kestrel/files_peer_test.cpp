// The Library files read by a program we did not write: python3's plistlib.
#include "kestrel_fixture.h"

#include "src/formats/JSONDeserializer.h"
#include "tests/support/ExternalPeer.h"

using namespace kestrel_test;
using foundation::Value;
using kestrel::KestrelSession;

namespace {

// Runs the Python script on the file and parses what it prints as JSON. Both checks are EXPECT
// because an ASSERT cannot be used in a function that returns a value. After a failure the caller
// goes on with a default Value and its own checks then fail too.
Value readWithPlistlib(const std::string& path) {
    auto result = test::runProcess({test::python3Path(), test::supportFile("kestrel_archive.py"), path});
    EXPECT_EQ(result.status, 0) << result.err;
    auto json = formats::JSONDeserializer::deserializer()->deserialize(foundation::dataFromString(result.out));
    EXPECT_TRUE(json) << result.out;
    return json ? *json : Value();
}

std::string hex(const Data& d) { return security::lowercaseHex(d); }

} // namespace

class KestrelFilesPeer : public KestrelTest {};

TEST_F(KestrelFilesPeer, PlistlibReadsTheSavedBlocksByteForByte) {
    auto first = std::make_shared<KestrelSession>(kKey, "1.0");
    first->recordEvent("one", std::nullopt);
    KestrelSession::addToSavedSessions(*first);
    auto second = std::make_shared<KestrelSession>(kKey, "1.1");
    KestrelSession::addToSavedSessions(*second);
    // The script hands block bytes over as lowercase hex, since JSON text cannot carry raw bytes,
    // so the expected side goes through hex() as well.
    Value saved = readWithPlistlib(KestrelSession::sessionsFilePath());
    EXPECT_EQ(saved["kind"].stringValue(), "saved");
    auto blocks = KestrelSession::savedSessions();
    ASSERT_EQ(saved["blocks"].count(), 2u);
    EXPECT_EQ(saved["blocks"].at(0).stringValue(), hex(blocks[0]));
    // Encodes the second session again instead of taking it from savedSessions(). This needs
    // data() to give the same bytes at a later moment, which holds for a session that has not
    // ended because its length is written as -1 and not measured up to now.
    EXPECT_EQ(saved["blocks"].at(1).stringValue(), hex(*second->data()));
}

TEST_F(KestrelFilesPeer, PlistlibReadsTheCurrentSessionsKeysInOrder) {
    // A half second has an exact binary form, so startTime can be compared with no rounding.
    // TearDown puts the real clock back.
    foundation::Clock::useVirtual(foundation::Date::fromUnix(1300000000.5));
    auto session = KestrelSession::createActiveKestrelSession(kKey);
    session->recordEvent("opened", foundation::Dictionary{{"tab", "news"}}, true);
    session->recordError("E7", "failed", std::string("x"));
    session->pauseSession();
    session->setAge(33);
    session->setUserID("reader");
    session->recordAdImpression(std::make_shared<kestrel::KestrelAdImpression>("top", 1, 5));

    // No save is asked for here: the calls above must themselves have brought the file up to date
    // while the session is still active.
    Value file = readWithPlistlib(KestrelSession::currentSessionFilePath());
    EXPECT_EQ(file["kind"].stringValue(), "session");
    EXPECT_EQ(file["class"].stringValue(), "KestrelSession");
    std::vector<std::string> keys;
    foundation::Dictionary values;
    // Values arrive as [key, value] pairs, which keep the archive's order. The vector holds that
    // order for the comparison, and the dictionary serves the lookups by name.
    for (const Value& pair : *file["values"].array()) {
        keys.push_back(pair.at(0).stringValue());
        values.set(pair.at(0).stringValue(), pair.at(1));
    }
    const std::vector<std::string> expected{
        "serializationVersion", "startTime", "pauseTime", "pauseIntervalMillis", "eventCounts", "eventLogComplete",
        "errors", "totalErrorCount", "latitude", "longitude", "accuracy", "crashed", "apiKey", "appVersion", "userID",
        "pageViewCount", "locale", "timeZone", "internetAvailable", "age", "gender"};
    EXPECT_EQ(keys, expected) << "no end time yet; the logs are coded objects";
    EXPECT_EQ(values["serializationVersion"].integerValue(), 1);
    EXPECT_DOUBLE_EQ(values["startTime"].doubleValue(), 1300000000.5);
    EXPECT_EQ(values["apiKey"].stringValue(), kKey);
    // The call that created the session was given no version, so this is the CFBundleVersion that
    // SetUp wrote to Info.plist.
    EXPECT_EQ(values["appVersion"].stringValue(), "2.5");
    // Unset gender is archived as the number -1. In a report block the same fact is the single
    // byte 0xFF.
    EXPECT_EQ(values["gender"].integerValue(), -1);
    EXPECT_EQ(values["eventCounts"]["opened"].integerValue(), 1);
    EXPECT_EQ(values["errors"].at(0).at(1).stringValue(), "E7");
    EXPECT_EQ(values["totalErrorCount"].integerValue(), 1);
    // Coded objects sit under "objects", apart from the plain "values", which is why eventLog and
    // adLog are missing from the expected keys.
    const Value& events = file["objects"]["eventLog"];
    ASSERT_EQ(events.count(), 1u);
    EXPECT_EQ(events.at(0)["class"].stringValue(), "KestrelEvent");
    const Value& impressions = file["objects"]["adLog"];
    ASSERT_EQ(impressions.count(), 1u);
    EXPECT_EQ(impressions.at(0)["objects"]["adStates"].at(0)["class"].stringValue(), "KestrelAdState");
}
