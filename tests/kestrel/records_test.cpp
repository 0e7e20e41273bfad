// Events, ad impressions and ad states: their rules and their archives.
#include "kestrel_fixture.h"

#include "src/kestrel/KestrelAdImpression.h"
#include "src/kestrel/KestrelEvent.h"

using namespace kestrel_test;
using foundation::Date;
using kestrel::KestrelAdImpression;
using kestrel::KestrelAdState;
using kestrel::KestrelEvent;

namespace {

// Archives an object and reads it straight back. The classes are registered first because the
// archive names classes as text and the unarchiver has to find them by name. The result is null
// when archiving fails or when the object read back is not a T, so callers assert on it before
// using it.
template <class T> std::shared_ptr<T> roundTrip(const std::shared_ptr<const foundation::Coding>& object) {
    kestrel::KestrelSession::registerArchiveClasses();
    auto data = foundation::KeyedArchiver::archivedDataWithRootObject(object);
    if (!data) return nullptr;
    return std::dynamic_pointer_cast<T>(foundation::KeyedUnarchiver::unarchiveCodingObjectWithData(*data));
}

// An impression archive as an older version wrote it: no states, perhaps no format.
Data oldImpressionArchive(std::optional<int> result, bool withFormat) {
    // The start time has a fraction so that the reader's conversion to whole milliseconds shows:
    // 1234.9 must come out as 1234, where rounding would give 1235.
    foundation::Dictionary values{{"timeIntervalSinceSessionStart", 1234.9}, {"hook", "old"}};
    // A missing result leaves the key out altogether, which is a different archive from one
    // holding 0. Both forms are tried.
    if (result) values.set("adResult", *result);
    if (withFormat) values.set("adFormat", 1);
    // An archived object is a class name beside its own values. Here it is built by hand, because
    // the current encoder would also write the states that this layout lacks.
    foundation::Dictionary entry{{"$class", "KestrelAdImpression"}, {"$values", values}, {"$objects", foundation::Dictionary{}}};
    foundation::Dictionary root{{"$archiver", "QuillanKeyedArchive"},
                                {"$version", 1},
                                {"$values", foundation::Dictionary{}},
                                {"$objects", foundation::Dictionary{{"root", entry}}}};
    // The write result is dereferenced unchecked, so the dictionaries above must hold only values
    // a property list can carry.
    return *foundation::PropertyList::write(foundation::Value(root), foundation::PropertyListFormat::Binary);
}

} // namespace

class KestrelRecords : public KestrelTest {};

TEST_F(KestrelRecords, EventDurationsAndTermination) {
    // The clock is fixed before any event is made, since an event takes its start time, here 1000,
    // from the clock when constructed.
    foundation::Clock::useVirtual(Date{1000});
    KestrelEvent untimed("plain");
    untimed.setEnded(Date{1005});
    EXPECT_EQ(untimed.duration(), 0) << "an untimed event has no duration even when ended";
    EXPECT_FALSE(untimed.isUnterminated());

    KestrelEvent timed("watch", true);
    // Only a timed event waits for an end. Until one is set it counts as unterminated and its
    // duration reads 0.
    EXPECT_TRUE(timed.isUnterminated());
    EXPECT_EQ(timed.duration(), 0);
    // 1002.25 less the start at 1000 is 2.25 seconds, reported as 2250 milliseconds.
    timed.setEnded(Date{1002.25});
    EXPECT_FALSE(timed.isUnterminated());
    EXPECT_EQ(timed.duration(), 2250);
    timed.setAutomaticallyEnded(true);
    EXPECT_FALSE(timed.isUnterminated()) << "ended, whoever ended it";

    // The offset is the event's start less the session's start, in milliseconds: 1000 - 999 gives
    // 1000, and a session that starts after the event gives a negative offset.
    EXPECT_EQ(timed.startOffsetFromSessionStart(Date{999}), 1000);
    EXPECT_EQ(timed.startOffsetFromSessionStart(Date{1001}), -1000);
    // Offsets are 32-bit: 30 days does not fit and saturates rather than wrapping.
    EXPECT_EQ(timed.startOffsetFromSessionStart(Date{1000 - 30 * 86400.0}), std::numeric_limits<std::int32_t>::max());
    Data d;
    KestrelEvent early("early");
    // The event starts at 1000 and the session at 1001, so the offset is -1000. It must be widened
    // to 64 bits with its sign; filling with zeros would read back as 4294966296. The reads below
    // must follow the order of writing: name, a 16-bit zero as there are no parameters, offset,
    // duration.
    early.dataRelativeToSessionStart(Date{1001}, d);
    Reader r(d);
    EXPECT_EQ(r.string(), "early");
    EXPECT_EQ(r.ushort(), 0u);
    EXPECT_EQ(r.int64(), -1000) << "sign-extended";
    EXPECT_EQ(r.int64(), 0);
}

TEST_F(KestrelRecords, EventsRoundTripThroughTheArchive) {
    auto event = std::make_shared<KestrelEvent>("buy", true, foundation::Dictionary{{"item", "book"}, {"price", 12}});
    // The end is a whole number of seconds, so it can be compared exactly below, while the start
    // comes from the clock and is compared within a microsecond.
    event->setEnded(Date{77});
    event->setAutomaticallyEnded(true);
    auto back = roundTrip<KestrelEvent>(event);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name(), "buy");
    EXPECT_NEAR(back->started().seconds, event->started().seconds, 1e-6) << "kept to the microsecond";
    EXPECT_EQ(back->ended(), event->ended());
    EXPECT_TRUE(back->timed());
    EXPECT_TRUE(back->automaticallyEnded());
    EXPECT_EQ(back->parameters(), event->parameters());

    // An end and parameters that were never set must come back absent, not as a zero date or an
    // empty dictionary.
    auto bare = roundTrip<KestrelEvent>(std::make_shared<KestrelEvent>("bare"));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->ended());
    EXPECT_FALSE(bare->parameters());
}

TEST_F(KestrelRecords, ImpressionsGainStatesAndKeepTheirPlaceInTheLog) {
    foundation::Clock::useVirtual(Date{0});
    auto session = kestrel::KestrelSession::createActiveKestrelSession(kKey);
    foundation::Clock::advance(2);
    // Creating an impression also records it in the current session's log, so the session must
    // exist first. Two seconds have passed since it started, hence the first state's time of 2000.
    auto first = KestrelAdImpression::create("top", kestrel::kAdFormatBanner);
    auto second = KestrelAdImpression::create("bottom", kestrel::kAdFormatBanner);
    foundation::Clock::advance(1);
    first->appendState(kestrel::kAdStateAdAssigned);
    // A result is appended as one more state stamped with the current time, 3000, and the
    // impression is recorded again. The log has to recognise it and keep its position ahead of the
    // second one.
    first->updateWithResult(kestrel::kAdStateVisible);
    auto log = session->adLog();
    ASSERT_EQ(log.size(), 2u) << "recorded again, replaced in place";
    EXPECT_EQ(log[0], first);
    EXPECT_EQ(log[1], second);
    auto states = first->adStates();
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[0].state(), 1);
    EXPECT_EQ(states[0].timeIntervalSinceSessionStart(), 2000);
    EXPECT_EQ(states[1].state(), 2);
    EXPECT_EQ(states[2].state(), 3);
    EXPECT_EQ(states[2].timeIntervalSinceSessionStart(), 3000);
    EXPECT_EQ(first->currentState(), 3);
    EXPECT_FALSE(first->adResult()) << "a result is a state now, not a result code";
}

TEST_F(KestrelRecords, ImpressionsRoundTripThroughTheArchive) {
    // Built directly and not through create, so no session is needed and the time is given by
    // hand.
    auto impression = std::make_shared<KestrelAdImpression>("hook", kestrel::kAdFormatOffer, 4200);
    // This id does not fit in 32 bits, so it would come back changed if the archive narrowed it.
    impression->setAdId(9000000000LL);
    impression->setCanvasId(3);
    // A zero byte and a byte above 127 show that the cookie is kept as raw bytes and not as text.
    impression->setAdCookie(Data{0, 255});
    auto back = roundTrip<KestrelAdImpression>(impression);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->hook(), "hook");
    EXPECT_EQ(back->adFormat(), 3);
    EXPECT_EQ(back->adId(), 9000000000LL);
    EXPECT_EQ(back->canvasId(), 3);
    EXPECT_EQ(back->adCookie(), (Data{0, 255}));
    EXPECT_EQ(back->timeIntervalSinceSessionStart(), 4200);
    // The constructor supplies the first state. Reading the archive must restore that one and not
    // add another to it.
    ASSERT_EQ(back->adStates().size(), 1u);
    EXPECT_EQ(back->adStates()[0].timeIntervalSinceSessionStart(), 4200);
}

TEST_F(KestrelRecords, OlderImpressionArchivesAreTranslated) {
    // This test calls the unarchiver itself and not through roundTrip, so it has to register the
    // classes.
    kestrel::KestrelSession::registerArchiveClasses();
    struct Case {
        std::optional<int> result;
        std::vector<int> states;
    };
    // Each list starts with state 1. No result, or 0, adds nothing, since 0 translates to the
    // state already there. Result 2 adds 4, result 4 adds 8, and 9, which has no translation, adds
    // 0.
    const Case cases[] = {{std::nullopt, {1}}, {0, {1}}, {2, {1, 4}}, {4, {1, 8}}, {9, {1, 0}}};
    for (const auto& c : cases) {
        auto object = foundation::KeyedUnarchiver::unarchiveCodingObjectWithData(oldImpressionArchive(c.result, false));
        auto impression = std::dynamic_pointer_cast<KestrelAdImpression>(object);
        ASSERT_TRUE(impression);
        EXPECT_EQ(impression->adFormat(), 0) << "absent format reads as unknown";
        EXPECT_EQ(impression->timeIntervalSinceSessionStart(), 1234) << "the double truncated";
        std::vector<int> states;
        for (const auto& s : impression->adStates()) {
            states.push_back(s.state());
            EXPECT_EQ(s.timeIntervalSinceSessionStart(), 1234) << "at the impression's own time";
        }
        EXPECT_EQ(states, c.states) << "result " << c.result.value_or(-1);
    }
    auto withFormat = std::dynamic_pointer_cast<KestrelAdImpression>(
        foundation::KeyedUnarchiver::unarchiveCodingObjectWithData(oldImpressionArchive(1, true)));
    ASSERT_TRUE(withFormat);
    EXPECT_EQ(withFormat->adFormat(), 1);
}

TEST(KestrelAdState, OldResultCodesTranslate) {
    // Codes 0 to 4 have a translation. The values just outside that range, -1 and 5, both become
    // 0.
    const std::pair<int, int> table[] = {{0, 1}, {1, 3}, {2, 4}, {3, 5}, {4, 8}, {5, 0}, {-1, 0}};
    for (auto [old, now] : table) EXPECT_EQ(KestrelAdState::translateAdStateFromOldToNew(old), now) << old;
}

TEST_F(KestrelRecords, SessionsRoundTripThroughTheirArchive) {
    foundation::Clock::useVirtual(Date{500});
    auto session = std::make_shared<kestrel::KestrelSession>(kKey, "7.0");
    session->recordEvent("a", foundation::Dictionary{{"k", "v"}}, true);
    // The cast selects the exception form of the call. With no exception to describe, the error's
    // text is recorded as "nil", which is checked after the round trip.
    session->recordError("E", "m", static_cast<const foundation::Exception*>(nullptr));
    session->recordAdImpression(std::make_shared<KestrelAdImpression>("h", 1, 10));
    session->setUserID("u");
    session->setGender("m");
    session->setAge(40);
    session->pauseSession();
    // The clock moves only between pause and resume, so the whole 3 seconds count as paused time:
    // 3000 milliseconds.
    foundation::Clock::advance(3);
    session->resumeSession();
    session->endSessionAndSend(false, false);
    auto back = roundTrip<kestrel::KestrelSession>(session);
    ASSERT_TRUE(back);
    // Comparing the encoded blocks checks every field the report carries at once, so a field lost
    // in the archive shows here even without a check of its own.
    EXPECT_EQ(back->data(), session->data()) << "the same block before and after";
    EXPECT_EQ(back->totalPauseIntervalMillis(), 3000);
    EXPECT_EQ(back->errors()[0].text, "nil");
    EXPECT_EQ(back->apiKey(), kKey);

    // A newer version than this one understands reads as nothing.
    auto data = foundation::KeyedArchiver::archivedDataWithRootObject(std::static_pointer_cast<const foundation::Coding>(session));
    auto root = *foundation::PropertyList::read(*data);
    // The archived values lie under $objects, then root, then $values. The chain of finds is
    // unchecked, so a change to the archive layout makes this line fail before the version test is
    // reached.
    root.dictionary()->find("$objects")->dictionary()->find("root")->dictionary()->find("$values")->dictionary()->set(
        "serializationVersion", 2);
    EXPECT_FALSE(kestrel::KestrelSession::sessionWithArchiveData(
        *foundation::PropertyList::write(root, foundation::PropertyListFormat::Binary)));
}
