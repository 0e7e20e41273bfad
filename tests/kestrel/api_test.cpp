// The public interface: the usage switch, the application's lifecycle, settings and the sends.
#include "kestrel_fixture.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/OperationQueue.h"
#include "src/kestrel/KestrelFileCache.h"

#include <thread>

using namespace kestrel_test;
using foundation::Date;
using kestrel::KestrelAPI;
using kestrel::KestrelSession;

namespace {

// Drives the public KestrelAPI calls and the lifecycle of the shared application, then checks the
// session in memory, the files on disk, the requests a scripted poster received and the log lines.
// Most reports go out on another thread, so a test waits for requests or for the sends to finish
// before it looks at their effects. Session state is static and saved sessions lie on disk, so
// tests that loop over cases reset first. Where times matter, a virtual clock is moved by hand,
// and the lifecycle calls then see exactly that much time pass.
ui::Application& app() { return ui::Application::sharedApplication(); }

// Returns whether the sends finished within the limit. Tests that depend on the outcome of a send
// assert on it.
bool waitForSends() { return KestrelSession::awaitSends(10); }

} // namespace

class KestrelAPITest : public KestrelTest {};

TEST_F(KestrelAPITest, TheUsageSwitch) {
    struct Case {
        const char* name;
        std::optional<foundation::Value> value;
        bool on;
    };
    // An absent setting counts as on; only an explicit off value, as a boolean or as the text NO,
    // turns reporting off.
    const Case cases[] = {{"absent", std::nullopt, true}, {"true", foundation::Value(true), true},
                          {"false", foundation::Value(false), false}, {"text NO", foundation::Value("NO"), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a clean slate: a leftover setting would make "absent" untrue, and a
        // leftover session file would upset the files check.
        KestrelAPI::resetForTesting();
        std::filesystem::remove_all(home_);
        foundation::UserDefaults::resetStandardUserDefaults();
        // The setting is written before startSession, which decides by it whether a session is
        // made at all.
        if (c.value) setDefault(kestrel::kSendUsageInfoKey, *c.value);
        unlockDebugMode();
        // Counted after the reset, so the difference below holds only the observers that this
        // start added.
        std::size_t observersBefore = foundation::NotificationCenter::defaultCenter().observerCount();
        KestrelAPI::startSession(kKey);
        KestrelAPI::logEvent("tap");
        KestrelAPI::setAge(30);
        waitForSends();
        EXPECT_EQ(KestrelAPI::sendUsageInfo(), c.on);
        EXPECT_EQ(static_cast<bool>(KestrelSession::currentSession()), c.on) << "session";
        EXPECT_EQ(std::filesystem::exists(KestrelSession::currentSessionFilePath()), c.on) << "files";
        // A disabled start must leave no observers behind, or later lifecycle events would still
        // reach the library.
        EXPECT_EQ(foundation::NotificationCenter::defaultCenter().observerCount() - observersBefore, c.on ? 3u : 0u)
            << "observers";
        EXPECT_EQ(logHas("Kestrel: startSession disabled."), !c.on) << "lines";
        EXPECT_EQ(logHas("Kestrel: logEvent disabled."), !c.on);
        EXPECT_EQ(logHas("Kestrel: setAge disabled."), !c.on);
        // Exactly one line is looked for in each case, chosen by whether the switch is on.
        EXPECT_EQ(logHas(c.on ? "KestrelSendUsageInfo is NULL or ON" : "KestrelSendUsageInfo is OFF"), true);
    }
}

TEST_F(KestrelAPITest, ObserversAreRegisteredOnceAndDebugLinesHideTheKey) {
    unlockDebugMode();
    std::size_t before = foundation::NotificationCenter::defaultCenter().observerCount();
    KestrelAPI::startSession(kKey);
    // The repeated start is the point of the test: it must add no observers to the first three.
    KestrelAPI::startSession(kKey);
    EXPECT_EQ(foundation::NotificationCenter::defaultCenter().observerCount() - before, 3u);
    waitForSends();
    EXPECT_TRUE(logHas("Kestrel: Start session with apiKey[****D3PA]"));
    // The key is masked down to four characters in the start line, and no other line may show it
    // in full either.
    for (const auto& line : logLines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    // The second start found the first session in the current-session file.
    EXPECT_EQ(KestrelSession::savedSessions().size(), 1u);
    // A doubled observer would handle this event twice and begin two background tasks.
    app().resignActive();
    EXPECT_EQ(app().backgroundTasksBegun(), 1) << "one pause, not two";
}

TEST_F(KestrelAPITest, AResumeAfterMoreThanTheLimitStartsANewSession) {
    foundation::Clock::useVirtual(Date{0});
    struct Case {
        double pause;
        bool newSession;
    };
    // The limit itself still counts as a short pause: after 10.0 seconds the session goes on, and
    // after 10.001 a new one starts.
    for (const Case& c : {Case{10.0, false}, Case{10.001, true}}) {
        SCOPED_TRACE(c.pause);
        KestrelAPI::resetForTesting();
        KestrelAPI::startSession(kKey);
        auto first = KestrelSession::currentSession();
        // The home folder is not cleared between the cases, so the test compares the growth in
        // saved sessions, not their total.
        std::size_t savedBefore = KestrelSession::savedSessions().size();
        app().resignActive();
        foundation::Clock::advance(c.pause);
        app().becomeActive();
        waitForSends();
        auto now = KestrelSession::currentSession();
        ASSERT_TRUE(now);
        EXPECT_EQ(now != first, c.newSession);
        EXPECT_EQ(KestrelSession::savedSessions().size() - savedBefore, c.newSession ? 1u : 0u);
        if (!c.newSession) {
            // The resumed session adds up its pauses in milliseconds, so 10 seconds count as
            // 10000.
            EXPECT_EQ(first->totalPauseIntervalMillis(), 10000);
        }
    }
    // With the limit raised to 60, a pause of 59 seconds keeps the session, though it would have
    // ended it under the limit used above.
    KestrelAPI::setPauseSecondsBeforeStartingNewSession(60);
    auto kept = KestrelSession::currentSession();
    app().resignActive();
    foundation::Clock::advance(59);
    app().becomeActive();
    EXPECT_EQ(KestrelSession::currentSession(), kept);
}

TEST_F(KestrelAPITest, APauseEndsTheSessionInMemoryAndSendsInsideABackgroundTask) {
    unlockDebugMode();
    foundation::Clock::useVirtual(Date{0});
    usePoster();
    KestrelAPI::startSession(kKey);
    // Waiting here fixes the order of the requests: the start report is number 0, so the pause
    // report can be read at index 1.
    ASSERT_TRUE(scripted.waitForRequests(1));
    // A timed event is left open and a plain one is added, to show that the pause closes only the
    // first.
    KestrelAPI::logEvent("watch", true);
    KestrelAPI::logEvent("tap");
    foundation::Clock::advance(3);
    // Holding the pause report on its way gives the test time to look at the session and the
    // background task before the send ends.
    scripted.holdNext(false);
    app().resignActive();
    auto session = KestrelSession::currentSession();
    // The clock started at 0 and moved by 3, so the end, the pause and the timed event's end all
    // fall on 3.
    EXPECT_EQ(session->endTime(), Date{3});
    EXPECT_EQ(session->pauseTime(), Date{3});
    EXPECT_TRUE(session->eventLog()[0]->automaticallyEnded());
    EXPECT_EQ(session->eventLog()[0]->ended(), Date{3});
    EXPECT_FALSE(session->eventLog()[1]->ended());
    ASSERT_TRUE(scripted.waitForRequests(2));
    auto pause = scripted.requests()[1];
    // The pause report gets 5 where the start report gets 20.
    EXPECT_EQ(pause.timeoutInterval, 5);
    ASSERT_EQ(pause.sessionBlocks.size(), 1u) << "the current session's block";
    // Block lengths are in milliseconds: 3 seconds give 3000.
    EXPECT_EQ(readBlock(pause.sessionBlocks[0]).length, 3000);
    EXPECT_EQ(app().backgroundTasks().size(), 1u) << "the task runs while the report is on its way";
    scripted.release();
    ASSERT_TRUE(waitForSends());
    EXPECT_TRUE(app().backgroundTasks().empty()) << "the send ends it";
    EXPECT_TRUE(logHas("Kestrel: start background task"));
    EXPECT_TRUE(logHas("Kestrel: stop background task"));

    // Out of time before the send returns: the expiry handler ends the task.
    app().becomeActive();
    // A second report is held so that the task can run out of time while its send is still under
    // way.
    scripted.holdNext(false);
    app().resignActive();
    ASSERT_TRUE(scripted.waitForRequests(3));
    EXPECT_EQ(app().backgroundTasks().size(), 1u);
    app().expireBackgroundTasks();
    EXPECT_TRUE(app().backgroundTasks().empty());
    // The held send must still be let go after the expiry, or the wait below could not see it
    // finish.
    scripted.release();
    EXPECT_TRUE(waitForSends());

    // With reports on pause off, nothing is sent and no task begins.
    app().becomeActive();
    KestrelAPI::setSessionReportsOnPauseEnabled(false);
    // The earlier pauses already began tasks, so the test compares against this count and not
    // against zero.
    int begun = app().backgroundTasksBegun();
    app().resignActive();
    EXPECT_TRUE(waitForSends());
    EXPECT_EQ(app().backgroundTasksBegun(), begun);
    // The start report and two pause reports make three; the last pause added none.
    EXPECT_EQ(scripted.requests().size(), 3u);
}

TEST_F(KestrelAPITest, AReportWithTheTimeOutFlagChangesNothingOnDisk) {
    usePoster();
    // Delivery succeeds for both reports, so the different results below come from the kind of
    // report and not from a failed send.
    scripted.setDelivered(true);
    ASSERT_TRUE(KestrelSession::setSavedSessions({Data{1}}));
    // Called directly and not as a detached send, so its effects can be checked without waiting.
    KestrelSession::sendSessionsToServerForSessionPause();
    EXPECT_EQ(KestrelSession::savedSessions(), std::vector<Data>{Data{1}});
    EXPECT_FALSE(KestrelSession::sentSession());
    // The same saved block sent without the time-out flag is removed after delivery, and the
    // delivery is recorded.
    KestrelSession::sendSessionsToServerForAppRing();
    EXPECT_TRUE(KestrelSession::savedSessions().empty());
    EXPECT_TRUE(KestrelSession::sentSession());
}

TEST_F(KestrelAPITest, TheStartReportCarriesTheSavedSessionsAndItsOutcomeIsKept) {
    unlockDebugMode();
    usePoster();
    // The blocks must be on disk before the start, because the start report picks them up from
    // there.
    writeSavedForKey({Data{1}, Data{2}});
    KestrelAPI::startSession(kKey);
    ASSERT_TRUE(waitForSends());
    auto request = scripted.requests().at(0);
    EXPECT_EQ(request.sessionBlocks, (std::vector<Data>{Data{1}, Data{2}}));
    EXPECT_EQ(request.serverURL, "http://127.0.0.1:9/aap.do") << "the fixture's setting";
    EXPECT_EQ(request.headerFields["Content-Type"].stringValue(), "application/octet-stream");
    EXPECT_EQ(request.timeoutInterval, 20);
    EXPECT_FALSE(request.requestAds);
    EXPECT_TRUE(request.saveResponse) << "debug mode keeps answers";
    // A failed start report marks the session as offline; it does not stop the session from
    // running.
    EXPECT_FALSE(KestrelSession::currentSession()->internetAvailable());
    EXPECT_TRUE(logHas("Kestrel: Could not connect to server."));
    EXPECT_EQ(KestrelSession::savedSessions().size(), 2u) << "an undelivered report removes nothing";
    EXPECT_TRUE(std::filesystem::exists(KestrelSession::initialTimestampFilePath())) << "first use recorded";
}

TEST_F(KestrelAPITest, TheServerAddressesAreSettings) {
    // Both settings are removed first so that the built-in addresses show through.
    foundation::UserDefaults::standardUserDefaults()->removeObjectForKey(kestrel::kReportServerSetting);
    foundation::UserDefaults::standardUserDefaults()->removeObjectForKey(kestrel::kAdServerSetting);
    EXPECT_EQ(KestrelAPI::serverURL(), "http://report.kestrel.example/aap.do");
    EXPECT_EQ(KestrelAPI::canvasURL(), "http://ads.kestrel.example/getCanvas.do");
    EXPECT_EQ(KestrelAPI::landscapeCanvasURL(), "http://ads.kestrel.example/getCanvasLandscape.do");
    EXPECT_EQ(KestrelAPI::appStoreURL(), "http://ads.kestrel.example/getIPhoneApp.do");
    setDefault(kestrel::kReportServerSetting, "http://127.0.0.1:8123/aap.do");
    // The report setting is a full address, while the ad setting is a base to which the page name
    // is added. Its trailing slash must not lead to a double slash in the canvas address.
    setDefault(kestrel::kAdServerSetting, "http://127.0.0.1:8124/");
    EXPECT_EQ(KestrelAPI::serverURL(), "http://127.0.0.1:8123/aap.do");
    EXPECT_EQ(KestrelAPI::canvasURL(), "http://127.0.0.1:8124/getCanvas.do");
    // An address set in code wins over the stored setting, which still names aap.do.
    KestrelAPI::setServerURL("http://127.0.0.1:9/other.do");
    EXPECT_EQ(KestrelAPI::serverURL(), "http://127.0.0.1:9/other.do");
    EXPECT_FALSE(KestrelAPI::savedResponseURL());
    KestrelAPI::setSavedResponseURL("file:///x");
    EXPECT_EQ(KestrelAPI::savedResponseURL(), "file:///x");
    EXPECT_EQ(KestrelAPI::getKestrelAgentVersion(), "42");
    EXPECT_TRUE(KestrelAPI::udidEnabled());
}

TEST_F(KestrelAPITest, SettingsMadeBeforeTheStartApplyToTheSession) {
    // No session exists yet, so these values have to be kept and handed to the session when it is
    // made.
    KestrelAPI::setAppVersion("9.9");
    KestrelAPI::setUserID("reader");
    KestrelAPI::setGender("m");
    KestrelAPI::setAge(20);
    KestrelAPI::setEventLoggingEnabled(false);
    KestrelAPI::setSessionReportsOnCloseEnabled(false);
    KestrelAPI::startSession(kKey);
    auto session = KestrelSession::currentSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->appVersion(), "9.9");
    EXPECT_EQ(session->userID(), "reader");
    // The gender text is turned into a number on the way: "m" becomes 1.
    EXPECT_EQ(session->gender(), 1);
    EXPECT_TRUE(session->age());
    EXPECT_FALSE(session->eventLoggingEnabled());
    EXPECT_FALSE(session->sessionReportsOnCloseEnabled());
    // The close and pause switches are separate: turning off the close report leaves the pause
    // report on.
    EXPECT_TRUE(session->sessionReportsOnPauseEnabled());
    // Starting a session also creates the two caches.
    EXPECT_TRUE(kestrel::KestrelFileCache::instance());
    EXPECT_TRUE(kestrel::KestrelImageCache::instance());
}

TEST_F(KestrelAPITest, TheAppVersionIsRefusedOnceASessionExists) {
    KestrelAPI::startSession(kKey);
    KestrelAPI::setAppVersion("3.0");
    auto alert = ui::AlertView::lastShownAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "");
    EXPECT_EQ(alert->message(), "KestrelAPI: Please call setAppVersion before startSession.");
    EXPECT_EQ(alert->buttonTitles(), std::vector<std::string>{"Cancel"});
    // The refused version is dropped entirely: the setting stays empty and the running session
    // keeps 2.5.
    EXPECT_FALSE(KestrelAPI::appVersion());
    EXPECT_EQ(KestrelSession::currentSession()->appVersion(), "2.5");
}

TEST_F(KestrelAPITest, TerminationEndsAndSavesTheSession) {
    usePoster();
    foundation::Clock::useVirtual(Date{0});
    KestrelAPI::startSession(kKey);
    KestrelAPI::logEvent("read", foundation::Dictionary{{"id", 3}});
    KestrelAPI::countPageView();
    foundation::Clock::advance(2);
    // The start report is still on its way when the application terminates.
    ASSERT_TRUE(scripted.waitForRequests(1));
    // The next send is held so that the termination finds one in flight and has to deal with it.
    scripted.holdNext(false, true);
    // Detached, so this thread is free to terminate the application while the send is stuck.
    KestrelSession::performDetachedSend([] { KestrelSession::sendSessionsToServerForAppRing(); });
    ASSERT_TRUE(scripted.waitForRequests(2));
    app().terminate();
    // Termination returns only once nothing is in flight, so the checks below need no wait of
    // their own.
    EXPECT_EQ(KestrelSession::sendsInFlight(), 0u) << "cancelled and awaited";
    EXPECT_FALSE(KestrelSession::currentSession());
    auto saved = KestrelSession::savedSessions();
    ASSERT_EQ(saved.size(), 1u);
    Block block = readBlock(saved[0]);
    // Two seconds on the virtual clock give 2000 milliseconds.
    EXPECT_EQ(block.length, 2000);
    EXPECT_EQ(block.pageViews, 1);
    EXPECT_EQ(block.events.size(), 1u);
    auto requests = scripted.requests();
    ASSERT_EQ(requests.size(), 3u) << "start, the held one, and the end report";
    // The end report is sent after the held one was cancelled, again with the short timeout of 5,
    // and carries the block that was just saved.
    EXPECT_EQ(requests[2].timeoutInterval, 5);
    EXPECT_EQ(requests[2].sessionBlocks.size(), 1u);
}

TEST_F(KestrelAPITest, ADeliveredReportRemovesOnlyTheBlocksItCarried) {
    usePoster();
    foundation::Clock::useVirtual(Date{0});
    writeSavedForKey({Data{42}});
    // This report will count as delivered, but only when it is released, after two more sessions
    // have been saved.
    scripted.holdNext(true);
    KestrelAPI::startSession(kKey);
    ASSERT_TRUE(scripted.waitForRequests(1)) << "the start report is held";
    auto first = KestrelSession::currentSession();
    // A long pause: the first session is saved and a second starts (its start report fails).
    app().resignActive();
    // Eleven seconds is just over the limit of 10, enough to start a second session.
    foundation::Clock::advance(11);
    app().becomeActive();
    auto second = KestrelSession::currentSession();
    ASSERT_NE(first, second);
    // The second session ends as termination would end it, still before the held report returns.
    KestrelAPI::endSession();
    // Block 42, the first session and the second one make three saved blocks.
    ASSERT_EQ(KestrelSession::savedSessions().size(), 3u);
    scripted.release();
    ASSERT_TRUE(waitForSends());
    auto saved = KestrelSession::savedSessions();
    // Emptying the whole store on delivery would leave 0 here and lose two sessions the server
    // never received; removing only block 42 leaves 3 - 1 = 2.
    ASSERT_EQ(saved.size(), 2u) << "the held report carried only the first block";
    EXPECT_NE(saved[0], Data{42});
    EXPECT_NE(saved[1], Data{42});
    EXPECT_TRUE(KestrelSession::sentSession());
}

// The report that ends a session carries it (and the saved blocks): once the server has it, the
// next start does not send it again; when it did not arrive, the next start does.
TEST_F(KestrelAPITest, ASessionDeliveredInItsEndReportIsNotSentAgain) {
    for (bool delivered : {true, false}) {
        SCOPED_TRACE(delivered ? "delivered" : "not delivered");
        KestrelAPI::resetForTesting();
        std::filesystem::remove_all(home_);
        foundation::UserDefaults::resetStandardUserDefaults();
        usePoster();
        // The start report must fail, so that block 42 is still saved when the session ends.
        scripted.setDelivered(false);
        writeSavedForKey({Data{42}});
        KestrelAPI::startSession(kKey);
        ASSERT_TRUE(waitForSends());
        scripted.setDelivered(delivered);
        // The start has already sent a report, so the end report is counted from here.
        const std::size_t before = scripted.requests().size();
        KestrelAPI::endSession();
        // No wait is needed in between: endSession has sent its report by the time it returns.
        ASSERT_EQ(scripted.requests().size(), before + 1);
        EXPECT_EQ(scripted.requests().back().sessionBlocks.size(), 2u) << "the saved block and the ending session";
        EXPECT_EQ(KestrelSession::savedSessions().size(), delivered ? 0u : 2u);
        EXPECT_EQ(KestrelSession::sentSession(), delivered);
        // The current-session file goes in both cases; otherwise the next start could find the
        // ended session there as well.
        EXPECT_FALSE(std::filesystem::exists(KestrelSession::currentSessionFilePath()));

        // The next start sends the saved sessions, if there are any.
        scripted.setDelivered(true);
        const std::size_t mark = scripted.requests().size();
        // This reset plays the part of a restart: memory is cleared but the home folder is kept,
        // so the next start sees what the end report left on disk.
        KestrelAPI::resetForTesting();
        usePoster();
        KestrelAPI::startSession(kKey);
        ASSERT_TRUE(waitForSends());
        const auto requests = scripted.requests();
        // The blocks are summed over the requests sent since the mark, so it does not matter how
        // many requests carry them. An undelivered end gives 2: block 42 and the ended session.
        std::size_t carried = 0;
        for (std::size_t i = mark; i < requests.size(); ++i) carried += requests[i].sessionBlocks.size();
        EXPECT_EQ(carried, delivered ? 0u : 2u);
        KestrelAPI::endSession();
    }
}

TEST_F(KestrelAPITest, AThrowingGuardedCallReturnsAndLogs) {
    unlockDebugMode();
    KestrelAPI::startSession(kKey);
    // The start report must be over before the poster is swapped, so that only the call below
    // meets the throwing one.
    waitForSends();
    KestrelSession::setReportPoster([](const kestrel::KestrelReportRequest&, kestrel::KestrelSendCancellation&)
                                        -> kestrel::KestrelReportReply {
        throw foundation::Exception("NSInternalInconsistencyException", "poster broke", {{"where", "test"}});
    });
    // The exception must stop inside this call; if it got out, the test would fail here.
    KestrelSession::sendSessionsToServerForAppRing();
    EXPECT_TRUE(logHas("Kestrel: Caught Exception in Kestrel Analytics Code"));
    EXPECT_TRUE(logHas("Kestrel: Name:NSInternalInconsistencyException Reason:poster broke"));
    // The exception's extra information is logged too, one pair in the form key = value.
    EXPECT_TRUE(logHas("where = test"));
    EXPECT_EQ(KestrelSession::savedSessions().size(), 0u);
}

TEST_F(KestrelAPITest, LoggingWhileAPauseReportIsSent) {
    // Main-thread debug lines and session changes race the report thread's encoding and lines
    // (the ThreadSanitizer build runs this too).
    unlockDebugMode();
    usePoster();
    KestrelAPI::startSession(kKey);
    // The pauses are far shorter than the limit, so all five rounds stay in one session.
    for (int round = 0; round < 5; ++round) {
        app().resignActive();
        // There is no wait after the pause, so these events can change the session while its
        // report is still being encoded.
        for (int i = 0; i < 20; ++i) KestrelAPI::logEvent("busy", foundation::Dictionary{{"i", i}});
        // The cast gives the null pointer a type, which selects the overload that takes an error
        // object.
        KestrelAPI::logError("E", "message", static_cast<const foundation::Error*>(nullptr));
        app().becomeActive();
    }
    ASSERT_TRUE(waitForSends());
    // One start report and one report for each of the five pauses: 1 + 5 = 6.
    EXPECT_EQ(scripted.requests().size(), 6u);
    EXPECT_TRUE(app().backgroundTasks().empty());
    EXPECT_TRUE(logHas("Kestrel: stop background task"));
}
