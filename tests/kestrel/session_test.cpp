// Sessions: their limits, what they record, and the files that keep them across runs.
#include "kestrel_fixture.h"

#include "platform/foundation/Locale.h"
#include "platform/foundation/Text.h"
#include "platform/location/LocationManager.h"
#include "tests/support/ExternalPeer.h"

#include <csignal>
#include <cstdlib>
#include <sys/resource.h>

using namespace kestrel_test;
using foundation::Date;
using foundation::Dictionary;
using kestrel::KestrelSession;

namespace {

// Drives KestrelSession through its recording calls, its limits and its archive files, then checks
// what its accessors and the files report. Limit tests mostly build a bare session, or one read
// back from an edited archive, so they start just under a limit. Storage tests plant, spoil or
// reread files at the paths belonging to the key, then start a session to see how it deals with
// what it finds. The active session, the saved list and the paths are reached through static
// members, so a test's order of creating, ending and reading sessions matters. The last pair runs
// this binary again as a child that is killed.
Dictionary parameters(int count) {
    Dictionary d;
    // The keys differ, so the dictionary holds exactly `count` entries: 11 gives p0 to p10, one
    // more than the limit under test.
    for (int i = 0; i < count; ++i) d.set("p" + std::to_string(i), i);
    return d;
}

// A session read back from an archive whose event log (or ad log) holds `count` copies of one
// entry, "tap" counted as often: a log near its limit without recording (and saving) each entry.
std::shared_ptr<KestrelSession> sessionWithCopies(const std::string& log, std::size_t count) {
    auto model = std::make_shared<KestrelSession>(kKey, "1");
    // One genuine entry is recorded first, so the archive holds a correctly encoded one to copy;
    // nothing here has to know how an entry is encoded.
    if (log == "eventLog") model->recordEvent("tap", std::nullopt);
    else model->recordAdImpression(std::make_shared<kestrel::KestrelAdImpression>("h", 1, 0));
    auto archive = foundation::KeyedArchiver::archivedDataWithRootObject(std::static_pointer_cast<const foundation::Coding>(model));
    auto root = *foundation::PropertyList::read(*archive);
    // The session is nested: the root object has its own $objects, with the logs as arrays, and
    // its own $values, with the counts. Both are reached by reference, since a copy would leave
    // `root`, which is written back below, unchanged.
    auto& entry = *root.dictionary()->find("$objects")->dictionary()->find("root")->dictionary();
    auto& list = *entry.find("$objects")->dictionary()->find(log)->array();
    list.assign(count, list.front());
    // The recorded entry left the count at 1. It is raised to match the log, so that with 999
    // copies the next "tap" counts as number 1000.
    entry.find("$values")->dictionary()->find("eventCounts")->dictionary()->set("tap", static_cast<long long>(count));
    // The edited tree goes back through the session's own reader, so the result is a session as
    // loaded from disk.
    return KestrelSession::sessionWithArchiveData(*foundation::PropertyList::write(root, foundation::PropertyListFormat::Binary));
}

std::int64_t countOf(const KestrelSession& session, const std::string& name) {
    // The dictionary is kept in a local because `find` gives a pointer into it. A name that was
    // never counted has no entry and reads as 0.
    auto counts = session.eventCounts();
    const auto* v = counts.find(name);
    return v ? v->integerValue() : 0;
}

} // namespace

// Adds nothing to the fixture, but its name is part of the filter that starts the child test at
// the end of this file; renaming it means changing that filter too.
class KestrelSessionTest : public KestrelTest {};

TEST_F(KestrelSessionTest, EventNamesBeyondTheHundredthAreNeitherCountedNorLogged) {
    auto session = KestrelSession::createActiveKestrelSession(kKey);
    // name0 to name99 use up the hundred distinct names, and nothing has been refused yet, so the
    // log still counts as complete.
    for (int i = 0; i < 100; ++i) session->recordEvent("name" + std::to_string(i), std::nullopt);
    EXPECT_TRUE(session->eventLogComplete());
    session->recordEvent("name100", std::nullopt);
    EXPECT_EQ(countOf(*session, "name100"), 0);
    EXPECT_EQ(session->eventLog().size(), 100u);
    EXPECT_FALSE(session->eventLogComplete());
    // The limit is on distinct names, not on log entries: name7 is already known, so its count
    // goes from 1 to 2 and the log from 100 entries to 101.
    session->recordEvent("name7", std::nullopt);
    EXPECT_EQ(countOf(*session, "name7"), 2) << "a known name still counts";
    EXPECT_EQ(session->eventLog().size(), 101u);
}

TEST_F(KestrelSessionTest, ParameterLimitsAndEmptyNames) {
    struct Case {
        const char* name;
        std::optional<Dictionary> parameters;
        bool recorded;
    };
    // Ten parameters is the last accepted number. Having no parameters at all is fine, while an
    // empty name is refused whatever comes with it.
    const Case cases[] = {
        {"ten parameters", parameters(10), true},
        {"eleven parameters", parameters(11), false},
        {"no parameters", std::nullopt, true},
        {"", std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Each row gets its own session, because a refused event leaves the log marked incomplete
        // and that mark would spoil the rows after it.
        auto session = std::make_shared<KestrelSession>(kKey, "1");
        session->recordEvent(c.name, c.parameters);
        EXPECT_EQ(session->eventLog().size(), c.recorded ? 1u : 0u) << c.name;
        // A refused event is dropped from both log and counts, yet leaves a trace: the log no
        // longer calls itself complete.
        EXPECT_EQ(session->eventLogComplete(), c.recorded) << c.name;
        EXPECT_EQ(session->eventCounts().size(), c.recorded ? 1u : 0u) << c.name;
    }
}

TEST_F(KestrelSessionTest, TheThousandAndFirstEventIsCountedButNotLogged) {
    // 999 entries leave room for exactly one more, so the two events recorded below fall on either
    // side of the limit.
    auto session = sessionWithCopies("eventLog", 999);
    session->setEventLoggingEnabled(true);
    session->recordEvent("tap", std::nullopt);
    EXPECT_EQ(session->eventLog().size(), 1000u);
    EXPECT_TRUE(session->eventLogComplete());
    // Count and log part here: the count goes on to 1001, the log stays at 1000 entries and is
    // marked incomplete.
    session->recordEvent("tap", std::nullopt);
    EXPECT_EQ(countOf(*session, "tap"), 1001);
    EXPECT_EQ(session->eventLog().size(), 1000u);
    EXPECT_FALSE(session->eventLogComplete());

    // A second session with logging off shows that the counts do not depend on the log: one event
    // gives a count of 1 and no entry.
    auto quiet = std::make_shared<KestrelSession>(kKey, "1");
    quiet->setEventLoggingEnabled(false);
    quiet->recordEvent("tap", std::nullopt);
    EXPECT_EQ(countOf(*quiet, "tap"), 1) << "counts are kept with logging off";
    EXPECT_TRUE(quiet->eventLog().empty());
}

TEST_F(KestrelSessionTest, TheEleventhErrorIsCountedButNotKept) {
    // The refusal of the eleventh error is looked up in the log at the end, and the debug mode is
    // unlocked before anything is recorded.
    unlockDebugMode();
    auto session = std::make_shared<KestrelSession>(kKey, "1");
    foundation::Exception exception("BadThing", "it broke");
    foundation::Error error = foundation::Error::withDescription("Net", 3, "No route");
    error.userInfo.set("NSLocalizedFailureReason", "cable out");
    // The three kinds of detail are an exception, an error and a plain string. The first two are
    // turned into text: name and reason for the exception, description and failure reason for the
    // error, each joined by a colon.
    session->recordError("e0", "m", &exception);
    session->recordError("e1", "m", &error);
    // Nine strings, e2 to e10, follow the two errors above and make eleven. The total counts all
    // of them, but only the first ten are kept, so e10 is the one named in the log.
    for (int i = 2; i < 11; ++i) session->recordError("e" + std::to_string(i), "m", std::string("x"));
    EXPECT_EQ(session->totalErrorCount(), 11);
    auto errors = session->errors();
    ASSERT_EQ(errors.size(), 10u);
    EXPECT_EQ(errors[0].text, "BadThing: it broke");
    EXPECT_EQ(errors[1].text, "No route: cable out");
    EXPECT_TRUE(logHas("Kestrel: Error id[e10] not recorded"));
}

TEST_F(KestrelSessionTest, TheThousandAndFirstImpressionIsNotRecorded) {
    auto session = sessionWithCopies("adLog", 999);
    // This pointer is kept to record the same impression again once the log is full.
    auto first = session->adLog().front();
    session->recordAdImpression(std::make_shared<kestrel::KestrelAdImpression>("last", 1, 0));
    ASSERT_EQ(session->adLog().size(), 1000u);
    session->recordAdImpression(std::make_shared<kestrel::KestrelAdImpression>("late", 1, 0));
    ASSERT_EQ(session->adLog().size(), 1000u);
    // "last" took the thousandth place and "late" was dropped: a full log refuses the newcomer
    // rather than letting its oldest entry go.
    EXPECT_EQ(session->adLog().back()->hook(), "last");
    first->appendState(kestrel::kAdStateVisible);
    // An impression that is already in the log may be recorded again even when the log is full. It
    // is not added twice: the size stays 1000 and the front is still the same object, as the
    // pointers are compared.
    session->recordAdImpression(first);
    EXPECT_EQ(session->adLog().size(), 1000u);
    EXPECT_EQ(session->adLog().front(), first);
}

TEST_F(KestrelSessionTest, PageViewsWithinAThirdOfASecondAreIgnored) {
    foundation::Clock::useVirtual(Date{100});
    auto session = std::make_shared<KestrelSession>(kKey, "1");
    session->maybeIncrementPageView();
    EXPECT_EQ(session->pageViewCount(), 1);
    foundation::Clock::advance(0.2);
    session->maybeIncrementPageView();
    EXPECT_EQ(session->pageViewCount(), 1) << "0.2 s after the first";
    // The window runs from the last counted view, not from the last attempt. This view comes 0.5 s
    // after the counted one but only 0.3 s after the ignored one, so it would be dropped if
    // ignored views restarted the window.
    foundation::Clock::advance(0.3);
    session->maybeIncrementPageView();
    EXPECT_EQ(session->pageViewCount(), 2) << "0.5 s after the first counted one";
}

TEST_F(KestrelSessionTest, AgesFromOneTo150BecomeJanuaryFirstOfTheBirthYear) {
    // The first of January is taken in the system time zone, so the zone is fixed to make the
    // expected Unix time exact.
    foundation::setSystemTimeZoneName("America/New_York");
    foundation::Clock::useVirtual(Date::fromUnix(1718000000)); // June 2024
    // Indexed by the age itself, hence 152 places for ages up to 151. An entry stays empty where
    // the session did not accept the age.
    std::optional<Date> ages[152];
    for (int age : {0, 1, 149, 150, 151}) {
        auto session = std::make_shared<KestrelSession>(kKey, "1");
        session->setAge(age);
        ages[age] = session->age();
    }
    EXPECT_FALSE(ages[0]);
    EXPECT_FALSE(ages[151]);
    ASSERT_TRUE(ages[1]);
    // 2024 less 1 is 2023, and midnight in New York is 05:00 UTC in winter, which gives
    // 1672549200.
    EXPECT_EQ(ages[1]->unix(), 1672549200) << "2023-01-01 00:00 in New York";
    ASSERT_TRUE(ages[150]);
    ASSERT_TRUE(ages[149]);
    // Ages 149 and 150 give the first days of 1875 and 1874, 365 days apart. Only the distance is
    // checked, with a day's tolerance, rather than exact times that far back.
    EXPECT_NEAR(ages[149]->timeIntervalSince(*ages[150]), 365 * 86400.0, 86400.0);
    foundation::setSystemTimeZoneName("");
}

TEST_F(KestrelSessionTest, FiftyOneSavedSessionsDropTheOldest) {
    std::vector<Data> blocks;
    // Each block is a single byte holding its own index, so whichever block ends up in front tells
    // how many were dropped.
    for (int i = 0; i < 50; ++i) blocks.push_back(Data{static_cast<std::uint8_t>(i)});
    ASSERT_TRUE(KestrelSession::setSavedSessions(blocks));
    auto session = std::make_shared<KestrelSession>(kKey, "new");
    KestrelSession::addToSavedSessions(*session);
    auto saved = KestrelSession::savedSessions();
    ASSERT_EQ(saved.size(), 50u);
    // Fifty blocks and one new session make 51, so block 0 goes. The new session is added at the
    // back, which keeps the list in order from oldest to newest.
    EXPECT_EQ(saved.front(), Data{1});
    EXPECT_EQ(readBlock(saved.back()).appVersion, "new");

    // A lower maximum takes effect at the next addition, which cuts the list from 51 entries to 3
    // in one go, not just by one.
    KestrelSession::setMaxSessions(3);
    KestrelSession::addToSavedSessions(*session);
    EXPECT_EQ(KestrelSession::savedSessions().size(), 3u);
}

TEST_F(KestrelSessionTest, PauseResumeAndEnd) {
    foundation::Clock::useVirtual(Date{0});
    auto session = KestrelSession::createActiveKestrelSession(kKey);
    EXPECT_EQ(session->appVersion(), "2.5") << "from the bundle";
    // The last argument makes "open" a timed event, which stays open until it is ended; "done" is
    // not timed and never gets an end.
    session->recordEvent("open", std::nullopt, true);
    session->recordEvent("done", std::nullopt, false);
    session->pauseSession();
    foundation::Clock::advance(4);
    session->resumeSession();
    session->resumeSession(); // no pause: nothing
    // Only the first resume ends a pause and adds its 4 seconds. The second finds no pause time
    // and leaves the total alone.
    EXPECT_EQ(session->totalPauseIntervalMillis(), 4000);
    EXPECT_FALSE(session->pauseTime());
    foundation::Clock::advance(1);
    session->endSessionAndSend(false, false);
    // The length runs from start to end with the pause included: 4 s paused and 1 s after it make
    // 5000 ms.
    EXPECT_EQ(session->sessionLength(), 5000);
    auto events = session->eventLog();
    // Ending the session closes the timed event still open, with the session's own end time, and
    // marks it as ended automatically. The untimed event is left as it was.
    EXPECT_EQ(events[0]->ended(), session->endTime());
    EXPECT_TRUE(events[0]->automaticallyEnded());
    EXPECT_FALSE(events[1]->ended());
    // Ending and sending with both flags false leaves the current file in place. Only endSession
    // below removes it, clears the current session and puts the session on the saved list.
    EXPECT_TRUE(std::filesystem::exists(KestrelSession::currentSessionFilePath()));
    session->endSession();
    EXPECT_FALSE(KestrelSession::currentSession());
    EXPECT_FALSE(std::filesystem::exists(KestrelSession::currentSessionFilePath()));
    EXPECT_EQ(KestrelSession::savedSessions().size(), 1u);
}

TEST_F(KestrelSessionTest, SavesToDiskOnExactlyTheListedOperations) {
    auto session = KestrelSession::createActiveKestrelSession(kKey);
    std::string path = KestrelSession::currentSessionFilePath();
    // Reads and decodes the file anew at each call, so the expectations compare what is on disk
    // with what the live session holds. Gives null when there is no file.
    auto stored = [&] {
        auto bytes = foundation::FileManager::defaultManager().contentsAtPath(path);
        return bytes ? KestrelSession::sessionWithArchiveData(*bytes) : nullptr;
    };
    session->setUserID("memory-only");
    session->maybeIncrementPageView();
    EXPECT_EQ(stored()->userID(), "") << "setters change memory only";
    EXPECT_EQ(stored()->pageViewCount(), 0);
    session->recordEvent("e", std::nullopt);
    EXPECT_EQ(stored()->userID(), "memory-only") << "the next save carries them";
    EXPECT_EQ(stored()->pageViewCount(), 1);
    session->recordEvent("t", std::nullopt, true);
    // Starting the timed event was saved, since the stored log already has it at index 1 after
    // "e". Ending it changes memory only, until the next operation that saves.
    session->endTimedEvent("t", Dictionary{{"a", 1}});
    EXPECT_FALSE(stored()->eventLog()[1]->ended());
    // Setting the location does save, and takes the ended event along. The latitude is cut to
    // three decimals, not rounded: 1.23456 becomes 1.234, where rounding would give 1.235.
    session->setLocation(location::Location(1.23456, 2.5));
    EXPECT_TRUE(stored()->eventLog()[1]->ended());
    EXPECT_EQ(stored()->latitude(), 1.234);
}

TEST_F(KestrelSessionTest, FileNamesHashTheKeyAndPreferOlderDotlessNames) {
    KestrelSession::createActiveKestrelSession(kKey);
    int hash = foundation::stableStringHash(kKey);
    std::string dotted = library(".kestrelStored" + std::to_string(hash) + ".archive");
    // With no older file present the dotted name is used. The hash of the key is part of the name,
    // so sessions under different keys use different files.
    EXPECT_EQ(KestrelSession::sessionsFilePath(), dotted);
    EXPECT_EQ(KestrelSession::currentSessionFilePath(), library(".kestrelCurrent" + std::to_string(hash) + ".archive"));
    EXPECT_EQ(KestrelSession::oldSessionsFilePath(), library("kestrelStored" + std::to_string(hash) + ".archive"));
    // An older install's dot-less file wins.
    ASSERT_TRUE(foundation::KeyedArchiver::archiveRootObject(foundation::Value(foundation::Array{foundation::Value(Data{42})}),
                                                             KestrelSession::oldSessionsFilePath()));
    // The path is chosen by looking at the disk at each call: the same function gave the dotted
    // name a moment ago and now gives the dotless one, because that file exists.
    EXPECT_EQ(KestrelSession::sessionsFilePath(), KestrelSession::oldSessionsFilePath());
    EXPECT_EQ(KestrelSession::savedSessions(), std::vector<Data>{Data{42}});
    EXPECT_FALSE(KestrelSession::sentSession());
    KestrelSession::setSentSession();
    EXPECT_TRUE(KestrelSession::sentSession());
    EXPECT_TRUE(std::filesystem::exists(library(".kestrelSent" + std::to_string(hash) + ".archive")));
}

TEST_F(KestrelSessionTest, TheFirstUseDateIsWrittenOnceAndKept) {
    foundation::Clock::useVirtual(Date{1000});
    auto session = KestrelSession::createActiveKestrelSession(kKey);
    foundation::Clock::advance(50);
    // The clock already stands at 1050, so the 1000 comes from the session's start and not from
    // the moment of asking.
    EXPECT_EQ(KestrelSession::initialTimestamp(), Date{1000}) << "the current session's start";
    foundation::Clock::advance(50);
    session->endSession();
    KestrelSession::createActiveKestrelSession(kKey);
    // This session started at 1100, but the date in the file wins over it, so later sessions do
    // not move the first use.
    EXPECT_EQ(KestrelSession::initialTimestamp(), Date{1000}) << "kept from the first use";
    // Something that is not a date is replaced.
    foundation::KeyedArchiver::archiveRootObject(foundation::Value("garbage"), KestrelSession::initialTimestampFilePath());
    // With the stored value unusable, the date is taken again from the current session's start:
    // 1000 + 50 + 50 = 1100.
    EXPECT_EQ(KestrelSession::initialTimestamp(), Date{1100});
}

TEST_F(KestrelSessionTest, AnUnreadableSavedListIsMovedAsideAndTheStartGoesOn) {
    std::string path = keyedPath("kestrelStored");
    auto& files = foundation::FileManager::defaultManager();
    std::filesystem::create_directories(home_ + "/Library");
    ASSERT_TRUE(files.writeAtomically(path, foundation::dataFromString("not an archive")));
    // Left by a crashed run: it still becomes a saved session.
    auto crashed = std::make_shared<KestrelSession>(kKey, "crashed");
    // An archive at the current session's path when a new session starts is what a run that never
    // ended leaves behind.
    ASSERT_TRUE(foundation::KeyedArchiver::archiveRootObject(std::static_pointer_cast<const foundation::Coding>(crashed),
                                                             keyedPath("kestrelCurrent")));
    auto session = KestrelSession::createActiveKestrelSession(kKey);
    ASSERT_TRUE(session);
    // The bytes are kept as they were under a new name, which also frees the path for a new list.
    auto moved = files.contentsAtPath(path + ".corrupt");
    ASSERT_TRUE(moved) << "the unreadable file is kept aside";
    EXPECT_EQ(foundation::stringFromData(*moved), "not an archive");
    auto saved = KestrelSession::savedSessions();
    // The spoiled list did not cost the crashed session: the new list starts empty and takes it in
    // as its only entry.
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(readBlock(saved[0]).appVersion, "crashed");
}

TEST_F(KestrelSessionTest, AnUnreadableCurrentSessionFileIsDeleted) {
    auto& files = foundation::FileManager::defaultManager();
    std::string path = keyedPath("kestrelCurrent");
    std::filesystem::create_directories(home_ + "/Library");
    ASSERT_TRUE(files.writeAtomically(path, Data{1, 2, 3}));
    auto session = KestrelSession::createActiveKestrelSession(kKey);
    // Bytes that cannot be read as a session do not become a saved one, unlike a readable
    // leftover.
    EXPECT_TRUE(KestrelSession::savedSessions().empty());
    auto bytes = files.contentsAtPath(path);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(KestrelSession::sessionWithArchiveData(*bytes)) << "replaced by the new session";
}

// The writers write no session file longer than kMaximumFileLength, so a longer one is none of
// theirs: a saved list that long (an archive the reader would otherwise read) is moved aside and
// the start goes on; a current session that long is removed.
TEST_F(KestrelSessionTest, SessionFilesLongerThanTheWritersWriteAreRefusedUnread) {
    auto& files = foundation::FileManager::defaultManager();
    std::filesystem::create_directories(home_ + "/Library");
    const std::size_t cap = KestrelSession::kMaximumFileLength;
    const std::string list = keyedPath("kestrelStored"), current = keyedPath("kestrelCurrent");
    // A proper archive of one block of `cap` bytes: the block alone fills the allowance, so the
    // archive's own bytes put the file over it.
    ASSERT_TRUE(foundation::KeyedArchiver::archiveRootObject(foundation::Value(foundation::Array{foundation::Value(Data(cap, 7))}), list));
    // A session that is readable but for its length: its version padded by blanks.
    auto crashed = std::make_shared<KestrelSession>(kKey, "crashed" + std::string(cap, ' '));
    ASSERT_TRUE(foundation::KeyedArchiver::archiveRootObject(std::static_pointer_cast<const foundation::Coding>(crashed), current));
    // Makes sure the planted file really is too long; otherwise the refusal below would prove
    // nothing about length.
    ASSERT_GT(*files.fileSizeAtPath(current), cap);
    unlockDebugMode();
    auto session = KestrelSession::createActiveKestrelSession(kKey);
    ASSERT_TRUE(session);
    // The limit in the message is 2 MiB: 2 x 1024 x 1024 = 2097152 bytes.
    EXPECT_TRUE(logHas("Former session unreadable (the file is larger than the 2097152 bytes its reader takes), removed"));
    EXPECT_TRUE(KestrelSession::savedSessions().empty()) << "the crashed session was not read, nor the list";
    EXPECT_TRUE(files.fileExistsAtPath(list + ".corrupt")) << "kept aside";
    EXPECT_TRUE(logHas("Saved sessions unreadable (the file is larger than the 2097152 bytes its reader takes)"));
    // The file now holds the new session.
    auto bytes = files.contentsAtPath(current);
    ASSERT_TRUE(bytes);
    auto now = KestrelSession::sessionWithArchiveData(*bytes);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->appVersion(), session->appVersion());
    // Given the bytes, the readers refuse them as well.
    foundation::Error error;
    // One byte over the limit is enough. The error speaks of the length, so the size is checked
    // before the content is blamed.
    EXPECT_FALSE(KestrelSession::sessionWithArchiveData(Data(cap + 1, 0), &error));
    EXPECT_EQ(error.localizedDescription(), "The archive is 2097153 bytes, more than the 2097152 a session file may be.");
    EXPECT_FALSE(KestrelSession::savedSessionsWithArchiveData(Data(cap + 1, 0), &error));
}

// The saved list lets its oldest blocks go to keep its file within what its reader takes, and a
// session whose archive would be longer is not written: the file there stays.
TEST_F(KestrelSessionTest, TheWritersKeepSessionFilesWithinTheirLength) {
    const std::size_t cap = KestrelSession::kMaximumFileLength;
    // A third of the limit is 699050 bytes. Three such blocks come to 2097150, only 2 bytes short
    // of the limit, which the archive's own bytes exceed, so no more than two fit.
    const std::vector<Data> blocks{Data(cap / 3, 1), Data(cap / 3, 2), Data(cap / 3, 3), Data(cap / 3, 4)};
    const auto kept = KestrelSession::removeOldSessionsIfNecessary(blocks);
    ASSERT_EQ(kept.size(), 2u) << "three thirds and the archive's own bytes are more than the whole";
    EXPECT_EQ(kept[0], blocks[2]);
    EXPECT_EQ(kept[1], blocks[3]);
    ASSERT_TRUE(KestrelSession::setSavedSessions(kept));
    EXPECT_EQ(KestrelSession::savedSessions(), kept);
    // A single block that fills the limit cannot be made to fit by dropping older ones. The call
    // reports failure and the list written before stays readable.
    EXPECT_FALSE(KestrelSession::setSavedSessions({Data(cap, 5)}));
    EXPECT_EQ(KestrelSession::savedSessions(), kept);

    auto session = KestrelSession::createActiveKestrelSession(kKey);
    const std::string current = KestrelSession::currentSessionFilePath();
    const auto before = foundation::FileManager::defaultManager().contentsAtPath(current);
    ASSERT_TRUE(before);
    foundation::Dictionary long_{{"text", std::string(cap, 'x')}};
    session->recordEvent("long", long_);
    // recordEvent gives no sign of a failed save, so the session is saved again directly to see
    // the refusal.
    EXPECT_FALSE(session->saveToDisk());
    EXPECT_EQ(foundation::FileManager::defaultManager().contentsAtPath(current), before);
}

TEST_F(KestrelSessionTest, FailedWritesKeepTheOldFiles) {
    auto session = KestrelSession::createActiveKestrelSession(kKey);
    ASSERT_TRUE(KestrelSession::setSavedSessions({Data{7}}));
    std::string current = KestrelSession::currentSessionFilePath();
    auto before = foundation::FileManager::defaultManager().contentsAtPath(current);
    ASSERT_TRUE(before);
    // Files may not grow past a few bytes: every write fails half-way.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past the file size limit raises SIGXFSZ, which by default ends the process. Ignored,
    // it lets the write fail with an error instead.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = old;
    // Only the soft limit is lowered. The hard limit stays, because an unprivileged process could
    // not raise it again afterwards.
    tiny.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    // Results are only collected while the limit is in force and checked once it is lifted, since
    // it applies to every file the process writes.
    bool savedList = KestrelSession::setSavedSessions({Data(100, 1), Data(100, 2)});
    session->recordEvent("lost", std::nullopt);
    bool savedSession = session->saveToDisk();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(savedList);
    EXPECT_FALSE(savedSession);
    EXPECT_EQ(KestrelSession::savedSessions(), std::vector<Data>{Data{7}});
    EXPECT_EQ(foundation::FileManager::defaultManager().contentsAtPath(current), before);
}

TEST_F(KestrelSessionTest, DeviceFactsAndIdentity) {
    auto& device = ui::Device::currentDevice();
    device.setMachine("iPhone1,2");
    device.setPhysicalMemory(128ull * 1048576 + 5);
    device.setCpuFrequency(412000000);
    device.setUniqueIdentifier("0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(KestrelSession::devicePlatform(), "iPhone1,2");
    // Whole mebibytes, rounded down: the 5 bytes beyond 128 MiB vanish.
    EXPECT_EQ(KestrelSession::deviceMemory(), 128);
    EXPECT_EQ(KestrelSession::deviceCPUFrequency(), 412000000);
    EXPECT_EQ(KestrelSession::phoneID(), "IPHONE0123456789abcdef0123456789abcdef01234567");
    Data id = KestrelSession::kestrelID();
    ASSERT_EQ(id.size(), 20u);
    // The identifier is the raw 20-byte SHA-1 of the phone ID, so its hex form must match a digest
    // computed here separately.
    EXPECT_EQ(KestrelSession::hashDataToHexString(id, 20), security::lowercaseHex(security::sha1(KestrelSession::phoneID())));
    // The second argument limits how many bytes are written out: two of the three here, each as
    // two lowercase digits with its leading zero.
    EXPECT_EQ(KestrelSession::hashDataToHexString(Data{0x0A, 0xFF, 0x10}, 2), "0aff");
    EXPECT_EQ(KestrelSession::getAgentVersion(), "42");
    // Digits are cut towards zero for negative values too: -3.70379 gives -3.703, where rounding
    // down would give -3.704.
    EXPECT_EQ(KestrelSession::reduceLocationPrecision(-3.70379), -3.703);
    // A value too large for 32 bits once multiplied by 1000 is held at the largest one: 2147483647
    // / 1000 = 2147483.647.
    EXPECT_EQ(KestrelSession::reduceLocationPrecision(1e300), std::numeric_limits<std::int32_t>::max() / 1000.0);
}

// ---- A run that dies mid-session ----

// Run only as the child of the test below: starts a session, logs, and is killed.
TEST_F(KestrelSessionTest, DISABLED_ChildStartsASessionAndIsKilled) {
    const char* home = std::getenv("KESTREL_CHILD_HOME");
    ASSERT_TRUE(home);
    // The parent names the directory, so that it can start a session there later and find what
    // this run left.
    foundation::setHomeDirectory(home);
    auto session = KestrelSession::createActiveKestrelSession(kKey);
    session->recordEvent("before the crash", std::nullopt);
    // SIGKILL cannot be caught, so no destructor or exit handler gets to end the session. What
    // remains is what recordEvent had already saved.
    std::raise(SIGKILL);
}

TEST_F(KestrelSessionTest, AChildKilledMidSessionLeavesACrashedSavedSession) {
    std::string childHome = root_ + "/child";
    std::filesystem::create_directories(childHome);
    ::setenv("KESTREL_CHILD_HOME", childHome.c_str(), 1);
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    std::string tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", root_.c_str(), 1); // the killed child's own temporary home goes with ours
    // /proc/self/exe is this very test binary on Linux. Disabled tests must be allowed explicitly,
    // and the filter keeps the child to the one test.
    auto result = test::runProcess({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                    "--gtest_filter=KestrelSessionTest.DISABLED_ChildStartsASessionAndIsKilled"},
                                   {}, 60);
    ::unsetenv("KESTREL_CHILD_HOME");
    if (tmp.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", tmp.c_str(), 1);
    EXPECT_EQ(result.status, -1) << "killed: " << result.out << result.err;

    // Moving to the child's home and starting a session there plays the next launch after the
    // crash: the current file left behind becomes a saved block.
    foundation::setHomeDirectory(childHome);
    auto session = KestrelSession::createActiveKestrelSession(kKey);
    auto saved = KestrelSession::savedSessions();
    ASSERT_EQ(saved.size(), 1u);
    Block block = readBlock(saved[0]);
    EXPECT_EQ(block.length, -1) << "it never ended";
    ASSERT_EQ(block.counts.size(), 1u);
    EXPECT_EQ(block.counts[0].first, "before the crash");
    EXPECT_TRUE(session->eventLog().empty()) << "the new session starts empty";
}
