// Whole report bodies, decoded by a program we did not write (python3's struct, strict UTF-8,
// every byte consumed).
#include "kestrel_fixture.h"

#include "platform/foundation/Locale.h"
#include "platform/location/LocationManager.h"
#include "src/formats/JSONDeserializer.h"
#include "src/kestrel/KestrelFileCache.h"
#include "tests/support/ExternalPeer.h"

#include <algorithm>
#include <set>

using namespace kestrel_test;
using foundation::Value;
using kestrel::KestrelReportItem;
using kestrel::KestrelSession;

namespace {

// The smallest object the image cache can store. Its instances have equal contents, which does no
// harm, as the report lists cached items by type and id.
class ReportPicture : public foundation::Coding {
public:
    std::string classNameForCoder() const override { return "TestPicture"; }
    void encodeWithCoder(foundation::KeyedArchiver& coder) const override { coder.encodeObject(Value("p"), "name"); }
};

// Passes the body with its explicit size, because it holds zero bytes that would end a C string.
// Returns the decoder's output on success and its error text otherwise, so a failed check can
// print the reason. The status pointer must not be null.
std::string runDecoder(const Data& body, int* status) {
    auto result = test::runProcess({test::python3Path(), test::supportFile("kestrel_report.py")},
                                   std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    *status = result.status;
    return result.status == 0 ? result.out : result.err;
}

// Decodes a body into a Value and fails the test if the decoder rejects it or its output is not
// JSON. The checks are EXPECT and not ASSERT, because ASSERT cannot be used in a function that
// returns a value. On failure an empty Value goes back, and the caller's own checks then fail too.
Value decode(const Data& body) {
    int status = -1;
    std::string out = runDecoder(body, &status);
    EXPECT_EQ(status, 0) << out;
    auto json = formats::JSONDeserializer::deserializer()->deserialize(foundation::dataFromString(out));
    EXPECT_TRUE(json) << out;
    return json ? *json : Value();
}

// Whole milliseconds since 1970, with any fraction cut off, to compare with the times in a report.
std::int64_t millis(foundation::Date date) { return static_cast<std::int64_t>(date.unix() * 1000); }

} // namespace

class KestrelReport : public KestrelTest {
protected:
    void SetUp() override {
        KestrelTest::SetUp();
        // With the clock held at a known second, every time in a report can be checked exactly.
        // Tests move it only by advancing it.
        foundation::Clock::useVirtual(foundation::Date::fromUnix(1300000000));
    }
    std::shared_ptr<KestrelSession> start() { return KestrelSession::createActiveKestrelSession(kKey); }
};

TEST_F(KestrelReport, AnEmptyListIsTheHeaderAndACountOfZero) {
    auto session = start();
    auto files = kestrel::KestrelFileCache::createInstanceWithApiKey(kKey);
    auto images = kestrel::KestrelImageCache::createInstanceWithFileCache(files);
    // One id needs more than 32 bits and the other is tiny, so a narrowed id field would be
    // caught.
    images->save(std::make_shared<ReportPicture>(), 9000000000LL);
    images->save(std::make_shared<ReportPicture>(), 7);
    images->setCacheUpdateTimestamp(1234567890123LL);
    // Moves the report's own time away from the session's start, so a mix-up of the two shows: the
    // time reads 1300000002500 while the start stays at 1300000000000.
    foundation::Clock::advance(2.5);

    Value report = decode(KestrelSession::dataForSessions({}, false));
    EXPECT_EQ(report["protocol"].integerValue(), 15);
    EXPECT_EQ(report["request_ads"].integerValue(), 0);
    EXPECT_EQ(report["cache_time"].integerValue(), 1234567890123LL);
    ASSERT_EQ(report["cached"].count(), 2u);
    // The ids are gathered in a set because the order of the cached items is not part of what is
    // tested.
    std::set<long long> ids;
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(report["cached"].at(i).at(0).integerValue(), 1) << "item type";
        ids.insert(report["cached"].at(i).at(1).integerValue());
    }
    EXPECT_EQ(ids, (std::set<long long>{7, 9000000000LL}));
    EXPECT_EQ(report["platform"].integerValue(), 2);
    EXPECT_EQ(report["agent"].integerValue(), 42);
    EXPECT_EQ(report["time"].integerValue(), 1300000002500LL);
    EXPECT_EQ(report["api_key"].stringValue(), kKey);
    EXPECT_EQ(report["app_version"].stringValue(), "2.5");
    EXPECT_EQ(report["identity"]["kind"].integerValue(), 0);
    EXPECT_EQ(report["identity"]["phone_id"].stringValue(), "IPHONE" + std::string(40, 'a'));
    EXPECT_EQ(report["first_use"].integerValue(), 1300000000000LL) << "the session's start";
    EXPECT_EQ(report["session_start"].integerValue(), millis(session->startTime()));
    ASSERT_EQ(report["properties"].count(), 1u);
    EXPECT_EQ(report["properties"].at(0).at(0).stringValue(), "device.model.1");
    EXPECT_EQ(report["properties"].at(0).at(1).stringValue(), "iOS4Device");
    EXPECT_EQ(report["sessions"].count(), 0u);
    EXPECT_EQ(decode(KestrelSession::dataForSessions({}))["request_ads"].integerValue(), 1) << "the short form asks";
}

TEST_F(KestrelReport, WithoutACurrentSessionOrCacheTheHeaderStillReads) {
    // No session was started and no cache made. The fields are still written, as an empty key, a
    // zero start and a count of zero; leaving one out would shift everything after it and the
    // decoder would fail.
    Value report = decode(KestrelSession::dataForSessions({}, true));
    EXPECT_EQ(report["api_key"].stringValue(), "");
    EXPECT_EQ(report["session_start"].integerValue(), 0);
    EXPECT_EQ(report["cached"].count(), 0u);
}

TEST_F(KestrelReport, TheDigestStandsForTheDeviceWhenTheIdentifierIsOff) {
    start();
    // Switched off after the session has started, and the report still follows it: the kind of
    // identity is chosen when the body is built.
    kestrel::KestrelAPI::setUdidEnabledForTesting(false);
    Data body = KestrelSession::dataForSessions({}, false);
    Value report = decode(body);
    std::string digest = security::lowercaseHex(security::sha1("IPHONE" + std::string(40, 'a')));
    EXPECT_EQ(report["identity"]["kind"].integerValue(), 1);
    EXPECT_EQ(report["identity"]["digest"].stringValue(), digest);
    // The bytes themselves: 00 01 00 14 and the digest, after the key and the version.
    Data expected{0x00, 0x01, 0x00, 0x14};
    // A SHA-1 digest is 20 bytes, the 0x14 of the length above, and the 1 before it is the kind of
    // identity. The digest goes in raw, not as hexadecimal text.
    Data raw = security::sha1("IPHONE" + std::string(40, 'a'));
    expected.insert(expected.end(), raw.begin(), raw.end());
    EXPECT_NE(std::search(body.begin(), body.end(), expected.begin(), expected.end()), body.end());
}

TEST_F(KestrelReport, SessionsWithEverythingSetAndNothingSet) {
    // The time zone name is global to the process. It is set here for a known value in the report
    // and set again at the end of the test, so that it does not reach later tests.
    foundation::setSystemTimeZoneName("UTC");
    auto session = start();
    session->recordEvent("open", foundation::Dictionary{{"tab", "news & sport"}}, false);
    // Two timed events start together at time 0. This one is ended by hand after 1.25 seconds;
    // "watch" is left open, and the end of the session closes it at 2.25 seconds.
    session->recordEvent("read", std::nullopt, true);
    session->recordEvent("watch", std::nullopt, true);
    foundation::Clock::advance(1.25);
    session->endTimedEvent("read", std::nullopt);
    // Two more errors than the log keeps. The first ten stay, E0 to E9, while the total still
    // counts all 12.
    for (int i = 0; i < 12; ++i) session->recordError("E" + std::to_string(i), "m", std::string("t"));
    auto impression = std::make_shared<kestrel::KestrelAdImpression>("top", kestrel::kAdFormatBanner, 100);
    impression->setAdId(5);
    // The second state, as the constructor already gave the impression its first.
    impression->appendState(3);
    session->recordAdImpression(impression);
    // Coordinates are cut to three decimals, not rounded: -0.12776 becomes -0.127, where rounding
    // would give -0.128. The accuracy is the mean of the horizontal 5 and the vertical 15, so 10.
    session->setLocation(location::Location(location::LocationCoordinate2D{51.50735, -0.12776}, 0, 5, 15, -1, -1,
                                            foundation::Date::now()));
    session->setUserID("u-1");
    session->setGender("m");
    session->setAge(40);
    session->maybeIncrementPageView();
    // This second and the 1.25 above make the session's length of 2250 milliseconds.
    foundation::Clock::advance(1);
    session->maybeIncrementPageView();
    session->endSessionAndSend(false, false);

    auto plain = std::make_shared<KestrelSession>(kKey, "2.5");
    // The second session is fresh and never ended, which shows the value each field takes when
    // nothing was set.
    Value report = decode(KestrelSession::dataForSessions({KestrelReportItem(session), KestrelReportItem(plain)}, false));
    ASSERT_EQ(report["sessions"].count(), 2u);
    const Value& full = report["sessions"].at(0);
    EXPECT_EQ(full["version"].integerValue(), 1);
    EXPECT_EQ(full["app_version"].stringValue(), "2.5");
    EXPECT_EQ(full["start"].integerValue(), 1300000000000LL);
    EXPECT_EQ(full["length"].integerValue(), 2250);
    EXPECT_EQ(full["time_zone"].stringValue(), "UTC");
    EXPECT_TRUE(full["internet"].boolValue());
    EXPECT_EQ(full["user_id"].stringValue(), "u-1");
    EXPECT_TRUE(full["location_present"].boolValue());
    EXPECT_DOUBLE_EQ(full["latitude"].doubleValue(), 51.507);
    EXPECT_DOUBLE_EQ(full["longitude"].doubleValue(), -0.127);
    EXPECT_DOUBLE_EQ(full["accuracy"].doubleValue(), 10.0);
    EXPECT_EQ(full["page_views"].integerValue(), 2);
    EXPECT_EQ(full["reserved"].at(0).integerValue(), 0);
    EXPECT_EQ(full["reserved"].at(1).integerValue(), 0);
    // "m" is sent as 1. A session with no gender sends 0xFF, as the second one shows.
    EXPECT_EQ(full["gender"].integerValue(), 1);
    EXPECT_TRUE(full["age_present"].boolValue());
    EXPECT_EQ(full["event_counts"].count(), 3u);
    ASSERT_EQ(full["events"].count(), 3u);
    EXPECT_EQ(full["events"].at(0)["parameters"].at(0).at(1).stringValue(), "news & sport");
    EXPECT_EQ(full["events"].at(0)["duration"].integerValue(), 0) << "untimed";
    EXPECT_EQ(full["events"].at(1)["duration"].integerValue(), 1250) << "timed, ended";
    EXPECT_EQ(full["events"].at(2)["duration"].integerValue(), 2250) << "timed, ended with the session";
    EXPECT_TRUE(full["event_log_complete"].boolValue());
    EXPECT_EQ(full["total_errors"].integerValue(), 12);
    EXPECT_EQ(full["errors"].count(), 10u);
    EXPECT_EQ(full["errors"].at(9)["id"].stringValue(), "E9");
    ASSERT_EQ(full["impressions"].count(), 1u);
    EXPECT_EQ(full["impressions"].at(0)["ad_id"].integerValue(), 5);
    EXPECT_EQ(full["impressions"].at(0)["states"].count(), 2u);

    const Value& bare = report["sessions"].at(1);
    EXPECT_EQ(bare["length"].integerValue(), -1) << "never ended";
    EXPECT_EQ(bare["user_id"].stringValue(), "");
    EXPECT_EQ(bare["gender"].integerValue(), 0xFF);
    EXPECT_FALSE(bare["age_present"].boolValue());
    // With the presence flag off there is no age to decode, so the decoder yields null and not 0.
    EXPECT_TRUE(bare["age"].isNull());
    EXPECT_DOUBLE_EQ(bare["latitude"].doubleValue(), 0);
    EXPECT_EQ(bare["events"].count(), 0u);
    foundation::setSystemTimeZoneName("");
}

TEST_F(KestrelReport, StoredBlocksGoByteForByteBesideALiveSession) {
    auto live = start();
    Data stored{0xDE, 0xAD, 0xBE, 0xEF}; // the server reads it; the report carries it as it is
    auto other = std::make_shared<KestrelSession>(kKey, "0.9");
    Data otherBlock = *other->data();
    // A report item holds either a finished block or a session to be encoded now. Both kinds go
    // into one list here, and the report must keep the order given.
    Data body = KestrelSession::dataForSessions({KestrelReportItem(otherBlock), KestrelReportItem(live)}, false);
    Value report = decode(body);
    ASSERT_EQ(report["sessions"].count(), 2u);
    EXPECT_EQ(report["sessions"].at(0)["app_version"].stringValue(), "0.9");
    EXPECT_EQ(report["sessions"].at(1)["app_version"].stringValue(), "2.5");
    // Joins the two blocks in list order and compares from the last byte backwards, so the length
    // of the header before them does not matter.
    Data tail = otherBlock;
    Data liveBlock = *live->data();
    tail.insert(tail.end(), liveBlock.begin(), liveBlock.end());
    // The comparison below walks the whole tail, so the body must be at least that long.
    ASSERT_GE(body.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), body.rbegin())) << "the blocks end the body, unchanged";

    Data withGarbage = KestrelSession::dataForSessions({KestrelReportItem(stored)}, false);
    EXPECT_TRUE(std::equal(stored.rbegin(), stored.rend(), withGarbage.rbegin()));
    // Starts at 0 so that the 1 expected below can only come from the decoder. It fails on the
    // four bytes, which shows that they were sent without being parsed first.
    int status = 0;
    runDecoder(withGarbage, &status);
    EXPECT_EQ(status, 1) << "a stored block is not re-read";
}

TEST_F(KestrelReport, LongStringsAreCutWithoutSplittingAPair) {
    struct Case {
        std::string userID;
        std::size_t bytes;
    };
    // Four bytes in UTF-8 but two units in UTF-16. The limit of 255 counts units, while the sizes
    // in the table count bytes.
    std::string emoji = "\xF0\x9F\x98\x80"; // one pair of UTF-16 units
    // With 254 letters the emoji would take units 255 and 256, so it is dropped whole and 254
    // bytes remain. With 253 letters it ends exactly at 255, so it stays, giving 253 + 4 = 257
    // bytes, and only the "y" is lost.
    std::vector<Case> cases{
        {std::string(255, 'x'), 255},
        {std::string(256, 'x'), 255},
        {std::string(254, 'x') + emoji, 254},        // the cut would fall inside the pair
        {std::string(253, 'x') + emoji + "y", 257},  // the pair ends at 255 units
        {std::string(300, 'x'), 255},
    };
    for (const auto& c : cases) {
        auto session = std::make_shared<KestrelSession>(kKey, "1");
        session->setUserID(c.userID);
        Value report = decode(KestrelSession::dataForSessions({KestrelReportItem(session)}, false));
        EXPECT_EQ(report["sessions"].at(0)["user_id"].stringValue().size(), c.bytes) << c.userID.size();
    }
}

TEST_F(KestrelReport, ASessionWhoseBlockCannotBeBuiltIsLeftOutAndTheCountAgrees) {
    auto session = std::make_shared<KestrelSession>(kKey, "1");
    session->recordEvent("e", std::nullopt);
    auto archive = foundation::KeyedArchiver::archivedDataWithRootObject(
        std::static_pointer_cast<const foundation::Coding>(session));
    ASSERT_TRUE(archive);
    auto root = foundation::PropertyList::read(*archive);
    ASSERT_TRUE(root);
    foundation::Value copy = *root;
    // Puts a bare number where an error record belongs. The archive still loads, as the assertion
    // below confirms, but the session cannot be encoded, and that is the state this test needs.
    copy.dictionary()->find("$objects")->dictionary()->find("root")->dictionary()->find("$values")->dictionary()->set(
        "errors", foundation::Array{foundation::Value(3)});
    auto corrupted = KestrelSession::sessionWithArchiveData(
        *foundation::PropertyList::write(copy, foundation::PropertyListFormat::Binary));
    ASSERT_TRUE(corrupted);
    auto good = std::make_shared<KestrelSession>(kKey, "7");
    // A broken session, a good one and a null pointer. Only the good one may be written, and the
    // count in front must say 1. A count of 3 would make the decoder look for blocks that are not
    // there.
    Value report = decode(KestrelSession::dataForSessions(
        {KestrelReportItem(corrupted), KestrelReportItem(good), KestrelReportItem(std::shared_ptr<const KestrelSession>())},
        false));
    ASSERT_EQ(report["sessions"].count(), 1u);
    EXPECT_EQ(report["sessions"].at(0)["app_version"].stringValue(), "7");
}
