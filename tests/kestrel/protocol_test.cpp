// The report's primitives and the blocks saved sessions are kept in.
#include "kestrel_fixture.h"

#include "platform/foundation/Locale.h"
#include "platform/foundation/Text.h"
#include "platform/location/LocationManager.h"
#include "src/kestrel/KestrelProtocolData.h"

#include <cmath>
#include <limits>

using namespace kestrel_test;
using kestrel::KestrelProtocolData;
using P = kestrel::KestrelProtocolData;

namespace {

// Takes ints so that expected bytes such as 0xFF can be listed without a cast at the place of use.
Data bytes(std::initializer_list<int> values) {
    Data d;
    for (int v : values) d.push_back(static_cast<std::uint8_t>(v));
    return d;
}

// The append functions write to the end of a buffer they are given. Starting from an empty one
// leaves exactly the bytes of that single call to compare.
template <class Append> Data written(Append append) {
    Data d;
    append(d);
    return d;
}

} // namespace

TEST(KestrelProtocolData, PrimitivesAreBigEndian) {
    struct Case {
        const char* name;
        Data data;
        Data expected;
    };
    // Some rows worked through: 0x12345 loses its top digit and leaves 23 45. 1.5 s is 1500 ms,
    // which is 0x05DC. -0.0019 s is -1.9 ms, which truncates to -1 and so to eight FF bytes, where
    // rounding down would give -2 and end in FE. An absent string and an empty one have the same
    // bytes, so a reader cannot tell them apart.
    const Case cases[] = {
        {"true", written([](Data& d) { P::appendBoolean(true, d); }), bytes({1})},
        {"false", written([](Data& d) { P::appendBoolean(false, d); }), bytes({0})},
        {"byte keeps the low 8 bits", written([](Data& d) { P::appendByte(0x1FF, d); }), bytes({0xFF})},
        {"byte of -1", written([](Data& d) { P::appendByte(-1, d); }), bytes({0xFF})},
        {"ushort", written([](Data& d) { P::appendUshort(0x1234, d); }), bytes({0x12, 0x34})},
        {"ushort cut to 16 bits", written([](Data& d) { P::appendUshort(0x12345, d); }), bytes({0x23, 0x45})},
        {"int", written([](Data& d) { P::appendInt(0x01020304, d); }), bytes({1, 2, 3, 4})},
        {"negative int", written([](Data& d) { P::appendInt(-2, d); }), bytes({0xFF, 0xFF, 0xFF, 0xFE})},
        {"long", written([](Data& d) { P::appendLong(0x0102030405060708LL, d); }), bytes({1, 2, 3, 4, 5, 6, 7, 8})},
        {"long -1", written([](Data& d) { P::appendLong(-1, d); }), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"float 1.5", written([](Data& d) { P::appendFloat(1.5f, d); }), bytes({0x3F, 0xC0, 0, 0})},
        {"double -2", written([](Data& d) { P::appendDouble(-2.0, d); }), bytes({0xC0, 0, 0, 0, 0, 0, 0, 0})},
        {"timestamp", written([](Data& d) { P::appendTimestamp(foundation::Date::fromUnix(1.5), d); }),
         bytes({0, 0, 0, 0, 0, 0, 0x05, 0xDC})},
        {"timestamp before 1970 truncates toward zero",
         written([](Data& d) { P::appendTimestamp(foundation::Date::fromUnix(-0.0019), d); }),
         bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"absent timestamp", written([](Data& d) { P::appendTimestamp(std::nullopt, d); }), bytes({0, 0, 0, 0, 0, 0, 0, 0})},
        {"string", written([](Data& d) { P::appendString("hé", d); }), bytes({0, 3, 'h', 0xC3, 0xA9})},
        {"empty string", written([](Data& d) { P::appendString("", d); }), bytes({0, 0})},
        {"absent string", written([](Data& d) { P::appendString(std::nullopt, d); }), bytes({0, 0})},
        {"tiny data", written([](Data& d) { Data x = bytes({7, 8}); P::appendTinyData(&x, d); }), bytes({2, 7, 8})},
        {"absent tiny data", written([](Data& d) { P::appendTinyData(nullptr, d); }), bytes({0})},
        {"short data", written([](Data& d) { Data x = bytes({9}); P::appendShortData(&x, d); }), bytes({0, 1, 9})},
    };
    // The row's name is printed on a mismatch, since the byte lists alone would not show which
    // call went wrong.
    for (const auto& c : cases) EXPECT_EQ(c.data, c.expected) << c.name;
}

// 300 modulo 256 is 44, so one length byte and 44 data bytes are expected. Writing the full 300
// behind a length of 44 would make a reader take the other 256 bytes for the fields that follow.
TEST(KestrelProtocolData, TinyDataWritesItsLengthModulo256AndThatManyBytes) {
    Data cookie(300, 0xAB);
    Data d;
    P::appendTinyData(&cookie, d);
    ASSERT_EQ(d.size(), 1u + 44u);
    EXPECT_EQ(d[0], 44);
}

// The limit counts UTF-16 units, while the strings are held as UTF-8. A character outside the
// basic plane is a pair of two units and is kept or dropped as a whole.
TEST(KestrelProtocolData, StringsAreCutAt255UnitsWithoutSplittingAPair) {
    std::string a255(255, 'a'), a256(256, 'a');
    EXPECT_EQ(P::limitStringLength(a255), a255);
    EXPECT_EQ(P::limitStringLength(a256), a255);
    // 254 units and then a pair: the 255th unit would be half of it, so 254 stay.
    std::string pair = "\xF0\x9F\x98\x80"; // U+1F600
    std::string text = std::string(254, 'b') + pair + "c";
    EXPECT_EQ(P::limitStringLength(text), std::string(254, 'b'));
    // Three-byte characters: 255 of them take 765 bytes.
    std::string wide;
    // A euro sign is one unit but three bytes, so the 300 are cut to 255 and the length prefix,
    // which counts bytes, is 765: 2 * 256 + 253.
    for (int i = 0; i < 300; ++i) wide += "\xE2\x82\xAC"; // €
    Data d;
    P::appendString(wide, d);
    EXPECT_EQ(d[0] * 256 + d[1], 765);
    // Skips the two prefix bytes. A cut made by bytes could end inside a character and leave
    // invalid UTF-8.
    EXPECT_TRUE(foundation::isValidUTF8(std::string(d.begin() + 2, d.end())));
}

TEST(KestrelProtocolData, IntervalsAreWholeMillisecondsTowardZero) {
    using foundation::Date;
    // 10.001 has no exact binary form, so a product that fell just short of 10001 would be
    // truncated to 10000. The exact value expected here guards against losing that millisecond.
    EXPECT_EQ(P::timeIntervalFrom(Date{0}, Date{10.001}), 10001);
    EXPECT_EQ(P::timeIntervalFrom(Date{0}, Date{10.0}), 10000);
    EXPECT_EQ(P::timeIntervalFrom(Date{0}, Date{0.0009}), 0);
    // An end before the start gives a negative interval and is not raised to 0. A missing date on
    // either side does give 0.
    EXPECT_EQ(P::timeIntervalFrom(Date{1}, Date{0}), -1000);
    EXPECT_EQ(P::timeIntervalFrom(std::nullopt, Date{5}), 0);
    EXPECT_EQ(P::timeIntervalFrom(Date{5}, std::nullopt), 0);
    // Converting NaN or a number beyond the integer's range is undefined in C++, so both have to
    // be caught before the cast.
    EXPECT_EQ(P::millisecondsOf(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_GT(P::millisecondsOf(1e300), 0) << "clamped, not undefined";
    // 2^40 is far above the 32-bit maximum. Keeping just its low 32 bits would give 0, which would
    // pass for a real value.
    EXPECT_EQ(P::clampToInt32(std::int64_t{1} << 40), std::numeric_limits<std::int32_t>::max());
}

// ---- Session blocks ----

class KestrelBlock : public KestrelTest {};

TEST_F(KestrelBlock, ANewSessionWritesEveryFieldInOrder) {
    // The frozen clock makes the start predictable: 1300000000 s is written as 1300000000000 ms.
    foundation::Clock::useVirtual(foundation::Date::fromUnix(1300000000));
    auto session = std::make_shared<kestrel::KestrelSession>(kKey, "3.1");
    auto data = session->data();
    ASSERT_TRUE(data);
    Block b = readBlock(*data);
    EXPECT_EQ(b.version, 1u);
    EXPECT_EQ(b.appVersion, "3.1");
    EXPECT_EQ(b.start, 1300000000000LL);
    EXPECT_EQ(b.length, -1) << "never ended";
    EXPECT_EQ(b.paused, 0);
    EXPECT_EQ(b.locale, foundation::currentLocaleIdentifier());
    EXPECT_EQ(b.timeZone, foundation::systemTimeZoneName());
    EXPECT_TRUE(b.internet);
    EXPECT_EQ(b.userID, "");
    // The flag is set even though no location was given, and the coordinates are then zeros. They
    // take up their bytes in either case, and readBlock() reads them without looking at the flag.
    EXPECT_TRUE(b.locationPresent);
    EXPECT_EQ(b.latitude, 0);
    EXPECT_EQ(b.pageViews, 0);
    EXPECT_EQ(b.reserved1, 0);
    EXPECT_EQ(b.reserved2, 0);
    // The byte is the low eight bits of -1, which byte() returns as 255.
    EXPECT_EQ(b.gender, 0xFF) << "unknown gender";
    EXPECT_FALSE(b.agePresent) << "no age: one 0 byte and no birth date";
    EXPECT_TRUE(b.counts.empty());
    EXPECT_TRUE(b.complete);
    EXPECT_EQ(b.totalErrors, 0);
    // The never-ended length is eight 0xFF bytes right after the start.
    Data never(data->begin() + 2 + 2 + 3 + 8, data->begin() + 2 + 2 + 3 + 16);
    // The slice starts at 15: two bytes of version, two of string length, three for "3.1" and
    // eight for the start. Looking at the raw bytes checks the position without relying on
    // readBlock().
    EXPECT_EQ(never, Data(8, 0xFF));
}

TEST_F(KestrelBlock, RecordsAndUserFactsAreWrittenRelativeToTheStart) {
    foundation::setSystemTimeZoneName("UTC");
    // The whole test runs on this clock: "open" happens at 0 s, "read" lasts from 1.5 to 3.5 s,
    // the error falls at 3.5 s, and the session ends at 4.5 s. The expected offsets, durations and
    // length below follow from these steps.
    foundation::Clock::useVirtual(foundation::Date::fromUnix(1300000000));
    auto session = std::make_shared<kestrel::KestrelSession>(kKey, "3.1");
    session->recordEvent("open", foundation::Dictionary{{"screen", "home"}, {"n", 3}}, false);
    foundation::Clock::advance(1.5);
    session->recordEvent("read", std::nullopt, true);
    foundation::Clock::advance(2);
    session->endTimedEvent("read", std::nullopt);
    session->recordError("E1", "broke", std::string("Boom: why"));
    session->setUserID("reader-9");
    session->setGender("f");
    session->setAge(30);
    session->setLocation(location::Location(location::LocationCoordinate2D{40.41689, -3.70379}, 0, 10, 30, -1, -1,
                                            foundation::Date::now()));
    auto impression = std::make_shared<kestrel::KestrelAdImpression>("top", kestrel::kAdFormatBanner, 1500);
    impression->setAdId(77);
    impression->setAdCookie(Data{1, 2, 3});
    session->recordAdImpression(impression);
    foundation::Clock::advance(1);
    // Has to come before data(), since a session that has not ended writes -1 as its length.
    session->endSessionAndSend(false, false);

    Block b = readBlock(*session->data());
    EXPECT_EQ(b.length, 4500);
    EXPECT_EQ(b.userID, "reader-9");
    EXPECT_EQ(b.gender, 0);
    ASSERT_TRUE(b.agePresent);
    // Coordinates are cut to three decimals toward zero. Rounding would turn 40.41689 into 40.417,
    // and rounding down would turn -3.70379 into -3.704.
    EXPECT_EQ(b.latitude, 40.416);
    EXPECT_EQ(b.longitude, -3.703);
    // 20 is the mean of the two accuracies, 10 and 30, given to the Location above.
    EXPECT_FLOAT_EQ(b.accuracy, 20.0f);
    ASSERT_EQ(b.counts.size(), 2u);
    ASSERT_EQ(b.events.size(), 2u);
    EXPECT_EQ(b.events[0].name, "open");
    // The number 3 is written as the text "3", because parameter values are strings in a block.
    // Comparing vectors also fixes the order of the pairs.
    EXPECT_EQ(b.events[0].parameters, (std::vector<std::pair<std::string, std::string>>{{"screen", "home"}, {"n", "3"}}));
    EXPECT_EQ(b.events[0].offset, 0);
    EXPECT_EQ(b.events[0].duration, 0) << "untimed";
    EXPECT_EQ(b.events[1].parameters.size(), 0u);
    EXPECT_EQ(b.events[1].offset, 1500);
    EXPECT_EQ(b.events[1].duration, 2000);
    ASSERT_EQ(b.errors.size(), 1u);
    EXPECT_EQ(b.errors[0].id, "E1");
    EXPECT_EQ(b.errors[0].text, "Boom: why");
    // Absolute time: the start of 1300000000000 ms plus the 3500 ms that had passed on the clock.
    EXPECT_EQ(b.errors[0].time, 1300000003500LL);
    ASSERT_EQ(b.impressions.size(), 1u);
    EXPECT_EQ(b.impressions[0].hook, "top");
    EXPECT_EQ(b.impressions[0].format, 1);
    EXPECT_EQ(b.impressions[0].adId, 77);
    EXPECT_EQ(b.impressions[0].canvasId, 0) << "absent";
    EXPECT_EQ(b.impressions[0].cookie, (Data{1, 2, 3}));
    // The impression begins with state 1 at the time handed to its constructor. That 1500 is taken
    // as given, although the clock already stood at 3.5 s.
    EXPECT_EQ(b.impressions[0].states, (std::vector<std::pair<int, std::int64_t>>{{1, 1500}}));
    foundation::setSystemTimeZoneName("");
}

TEST_F(KestrelBlock, GenderBytes) {
    struct Case {
        const char* gender;
        int byte;
    };
    // Matching is exact and case-sensitive: "M" is as unknown as "x". A new session per case keeps
    // one gender from carrying over to the next.
    for (const Case& c : {Case{"m", 1}, Case{"f", 0}, Case{"x", 0xFF}, Case{"M", 0xFF}, Case{"", 0xFF}}) {
        auto session = std::make_shared<kestrel::KestrelSession>(kKey, "1");
        session->setGender(c.gender);
        EXPECT_EQ(readBlock(*session->data()).gender, c.byte) << c.gender;
    }
}

TEST_F(KestrelBlock, ARecordOfTheWrongKindFromAnArchiveDiscardsTheBlock) {
    unlockDebugMode();
    // An archived session whose error list holds a three-element entry, and one whose event log
    // holds an ad state.
    auto session = std::make_shared<kestrel::KestrelSession>(kKey, "1");
    session->recordEvent("e", std::nullopt);
    auto archive = foundation::KeyedArchiver::archivedDataWithRootObject(
        std::static_pointer_cast<const foundation::Coding>(session));
    ASSERT_TRUE(archive);
    auto root = foundation::PropertyList::read(*archive);
    ASSERT_TRUE(root);
    // Changes a fresh copy of the archive's root entry and writes it out as a binary property
    // list, so the two kinds of damage never end up in the same archive.
    auto tamper = [&](auto change) {
        foundation::Value copy = *root;
        change(*copy.dictionary()->find("$objects")->dictionary()->find("root")->dictionary());
        return *foundation::PropertyList::write(copy, foundation::PropertyListFormat::Binary);
    };
    Data badError = tamper([](foundation::Dictionary& entry) {
        // Replaces the error list with a single entry, itself an array of one string. An error
        // archived by recordError() has its id at index 1, which this entry lacks.
        entry.find("$values")->dictionary()->set("errors", foundation::Array{foundation::Array{foundation::Value("a")}});
    });
    Data badEvent = tamper([](foundation::Dictionary& entry) {
        auto* log = entry.find("$objects")->dictionary()->find("eventLog")->array();
        foundation::Dictionary state{{"$class", "KestrelAdState"},
                                     {"$values", foundation::Dictionary{{"state", 1}}},
                                     {"$objects", foundation::Dictionary{}}};
        // The log still begins with the valid event, so the encoder meets the wrong object after a
        // good one and must give up the whole block, not just skip the entry.
        log->push_back(foundation::Value(state));
    });
    auto withBadError = kestrel::KestrelSession::sessionWithArchiveData(badError);
    auto withBadEvent = kestrel::KestrelSession::sessionWithArchiveData(badEvent);
    // Loading succeeds for both archives. The wrong kind is noticed when data() encodes the
    // records, so the two sessions must exist for that step to be tested.
    ASSERT_TRUE(withBadError);
    ASSERT_TRUE(withBadEvent);
    EXPECT_FALSE(withBadError->data());
    EXPECT_FALSE(withBadEvent->data());
    EXPECT_TRUE(logHas("Kestrel: error corrupted, session discarded"));
    EXPECT_TRUE(logHas("Kestrel: event corrupted, session discarded"));
    // A saved list is not given a block for it.
    kestrel::KestrelSession::addToSavedSessions(*withBadEvent);
    EXPECT_TRUE(kestrel::KestrelSession::savedSessions().empty());
}

TEST_F(KestrelBlock, ImpressionRecordsCarryTheirStatesInOrder) {
    kestrel::KestrelAdImpression impression("catalog", kestrel::kAdFormatCatalog, 250);
    impression.setCanvasId(5);
    Data d;
    // Encodes the impression on its own, with no session around it, by appending to the buffer.
    impression.data(d);
    Reader r(d);
    ImpressionRecord i = readImpression(r);
    // Nothing may be left over, because in a block the next impression starts right after this
    // one.
    EXPECT_TRUE(r.atEnd());
    EXPECT_EQ(i.hook, "catalog");
    EXPECT_EQ(i.format, 2);
    EXPECT_EQ(i.adId, 0);
    EXPECT_EQ(i.canvasId, 5);
    EXPECT_TRUE(i.cookie.empty());
    EXPECT_EQ(i.states, (std::vector<std::pair<int, std::int64_t>>{{1, 250}}));
}
