// Session reports end to end: the SDK's own sender posting to a python report server on
// 127.0.0.1, which decodes every report it gets.
#include "kestrel_fixture.h"

#include "platform/foundation/Log.h"
#include "src/formats/JSONDeserializer.h"
#include "src/kestrel/KestrelHTTP.h"
#include "tests/support/ExternalPeer.h"

using namespace kestrel_test;
using foundation::Value;
using kestrel::KestrelAPI;
using kestrel::KestrelSession;

// Each test gets a server process of its own, so a report left unread by one test cannot turn up
// in the next.
class KestrelSends : public KestrelTest {
protected:
    void SetUp() override {
        KestrelTest::SetUp();
        server = std::make_unique<test::PeerProcess>(
            std::vector<std::string>{test::python3Path(), test::supportFile("kestrel_report_server.py")});
        // The port becomes part of the address below, so the test stops here if the server gave
        // none.
        ASSERT_GT(server->port(), 0);
        answer("status=200");
    }
    // How the server answers the reports that follow.
    void answer(const std::string& query) {
        // The wanted status travels in the address itself. Changing the setting is therefore
        // enough to change the next answer, without restarting the server, but it must be done
        // before the send begins.
        setDefault(kestrel::kReportServerSetting,
                   "http://127.0.0.1:" + std::to_string(server->port()) + "/aap.do?" + query);
    }
    // The next report the server got, decoded (once the sends running have finished).
    Value nextReport() {
        // The sends need the main run loop to progress, so it is run before reading. Each call
        // takes one line from the server. A test must therefore take the start report before it
        // can see a later one.
        EXPECT_TRUE(sendsFinish());
        std::string line = server->readLine(20);
        auto json = formats::JSONDeserializer::deserializer()->deserialize(foundation::dataFromString(line));
        EXPECT_TRUE(json) << line;
        if (!json) return Value();
        // The server reports a body it could not decode under "error", so each report read here
        // has also passed the decoder.
        EXPECT_TRUE((*json)["error"].isNull()) << line;
        return (*json)["report"];
    }
    static bool sendsFinish() {
        // Runs the main loop until no send is in flight. The result is false if the limit of 30
        // runs out first.
        return foundation::RunLoop::main().runUntil([] { return KestrelSession::sendsInFlight() == 0; }, 30);
    }
    // The block of a session that was never ended. The version given tells it apart from the
    // current session in a decoded report.
    Data savedBlock(const std::string& version) {
        return *std::make_shared<KestrelSession>(kKey, version)->data();
    }
    std::unique_ptr<test::PeerProcess> server;
};

TEST_F(KestrelSends, ADeliveredStartReportEmptiesTheSavedList) {
    // Written before the start, because starting a session sends the saved ones at once.
    writeSavedForKey({savedBlock("0.8")});
    KestrelAPI::startSession(kKey);
    Value report = nextReport();
    ASSERT_TRUE(sendsFinish());
    ASSERT_EQ(report["sessions"].count(), 1u) << "the saved session, not the current one";
    EXPECT_EQ(report["sessions"].at(0)["app_version"].stringValue(), "0.8");
    EXPECT_EQ(report["api_key"].stringValue(), kKey);
    EXPECT_EQ(report["request_ads"].integerValue(), 0) << "the ad feature is off";
    EXPECT_TRUE(KestrelSession::savedSessions().empty());
    EXPECT_TRUE(KestrelSession::sentSession());
    EXPECT_TRUE(KestrelSession::currentSession()->internetAvailable());
}

TEST_F(KestrelSends, ARefusedReportKeepsEverything) {
    unlockDebugMode();
    // Replaces the 200 from the set-up before anything is sent.
    answer("status=500");
    writeSavedForKey({savedBlock("0.8")});
    KestrelAPI::startSession(kKey);
    EXPECT_EQ(nextReport()["sessions"].count(), 1u);
    ASSERT_TRUE(sendsFinish());
    // The server received and decoded the report, yet the session stays saved: the answer's status
    // decides delivery, not arrival.
    EXPECT_EQ(KestrelSession::savedSessions().size(), 1u);
    EXPECT_FALSE(KestrelSession::sentSession());
    // An answer of 500 counts the same as no connection here, although the server was reached.
    EXPECT_FALSE(KestrelSession::currentSession()->internetAvailable());
    EXPECT_TRUE(logHas("Kestrel: Could not connect to server."));
}

// The sessions kept for the next run's report are counted in one short sentence that says when
// this run's report was not delivered; where it went and why are in the log.
TEST_F(KestrelSends, TheWaitingCountSaysWhenSessionsAreKeptAndTheLogSaysWhy) {
    // Must equal the address that answer() builds, character for character, because the log line
    // quotes it in full.
    const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/aap.do?status=500";
    const std::string undelivered = "1 session waits for the next run's report, as this run's was not delivered "
                                    "(the log says why)";
    // The capture begins before the first send so that its failure is in it.
    foundation::LogCapture log;
    answer("status=500");
    writeSavedForKey({savedBlock("0.8")});
    KestrelAPI::startSession(kKey);
    nextReport();
    ASSERT_TRUE(sendsFinish());
    EXPECT_EQ(KestrelSession::waitingSessionsLine(), undelivered);
    EXPECT_TRUE(log.contains("Kestrel: the report to " + url + " was not delivered: the server answered 500; each run"));

    // Nobody listening: the connection's failure is the reason.
    setDefault(kestrel::kReportServerSetting, "http://127.0.0.1:9/aap.do");
    kestrel::KestrelSession::sendSessionsToServerForAppRing();
    ASSERT_TRUE(sendsFinish());
    // Still one session: a second failed attempt must not save the same one again.
    EXPECT_EQ(KestrelSession::waitingSessionsLine(), undelivered);
    // Only the fixed part of the line is compared, as the words after it depend on the
    // connection's error. The next check makes sure that a real reason stands there.
    EXPECT_TRUE(log.contains("Kestrel: the report to http://127.0.0.1:9/aap.do was not delivered: "));
    EXPECT_FALSE(log.contains("was not delivered: no answer"));

    // Delivered: the saved session goes with it, and the line says only the count.
    answer("status=200");
    kestrel::KestrelSession::sendSessionsToServerForAppRing();
    nextReport();
    ASSERT_TRUE(sendsFinish());
    EXPECT_EQ(KestrelSession::waitingSessionsLine(), "no session waits for the next run's report");
}

TEST_F(KestrelSends, APauseReportCarriesTheCurrentSessionAndChangesNothingOnDisk) {
    KestrelAPI::startSession(kKey);
    // Takes the start report out of the way; otherwise the read after the pause would return it
    // instead.
    nextReport();
    ASSERT_TRUE(sendsFinish());
    KestrelAPI::logEvent("read");
    ui::Application::sharedApplication().resignActive();
    Value report = nextReport();
    ASSERT_TRUE(sendsFinish());
    ASSERT_EQ(report["sessions"].count(), 1u);
    EXPECT_EQ(report["sessions"].at(0)["events"].at(0)["name"].stringValue(), "read");
    EXPECT_NE(report["sessions"].at(0)["length"].integerValue(), -1) << "paused sessions have an end";
    // The pause report was delivered, but the session may still resume. It is not moved to the
    // saved list, and its own file stays for a later launch.
    EXPECT_TRUE(KestrelSession::savedSessions().empty());
    EXPECT_TRUE(std::filesystem::exists(KestrelSession::currentSessionFilePath()));
}

TEST_F(KestrelSends, TerminationSendsTheEndReportAndASecondLaunchDoesNotSendItAgain) {
    KestrelAPI::startSession(kKey);
    nextReport();
    ASSERT_TRUE(sendsFinish());
    KestrelAPI::logEvent("one");
    ui::Application::sharedApplication().terminate();
    Value end = nextReport();
    ASSERT_EQ(end["sessions"].count(), 1u);
    // An ended session has a length of 0 or more, where one still running would show -1.
    EXPECT_GE(end["sessions"].at(0)["length"].integerValue(), 0);
    EXPECT_EQ(end["sessions"].at(0)["event_counts"].at(0).at(0).stringValue(), "one");
    EXPECT_TRUE(KestrelSession::savedSessions().empty()) << "the server has it: it is not kept to be sent again";

    // The next launch on the same home reports no session twice.
    KestrelAPI::resetForTesting();
    answer("status=200");
    KestrelAPI::startSession(kKey);
    ASSERT_TRUE(sendsFinish());
    // An empty line after a one-second wait means nothing more has come. The second launch may
    // send a report without sessions or none at all; both pass, and only a repeated session fails.
    for (std::string line = server->readLine(1); !line.empty(); line = server->readLine(1)) {
        auto json = formats::JSONDeserializer::deserializer()->deserialize(foundation::dataFromString(line));
        ASSERT_TRUE(json) << line;
        EXPECT_EQ((*json)["report"]["sessions"].count(), 0u) << line;
    }
    EXPECT_TRUE(KestrelSession::savedSessions().empty());
}

TEST_F(KestrelSends, AnEndReportThatDidNotArriveIsSentAtTheNextLaunch) {
    KestrelAPI::startSession(kKey);
    nextReport();
    ASSERT_TRUE(sendsFinish());
    // Kept before termination, since the start time is what identifies this session in the next
    // launch's report.
    auto first = KestrelSession::currentSession()->startTime();
    KestrelAPI::logEvent("one");
    answer("status=500");
    ui::Application::sharedApplication().terminate();
    // The report reaches the server but is answered with 500, so the ended session must now be on
    // the saved list.
    nextReport();
    EXPECT_EQ(KestrelSession::savedSessions().size(), 1u);

    KestrelAPI::resetForTesting();
    answer("status=200");
    KestrelAPI::startSession(kKey);
    Value next = nextReport();
    ASSERT_TRUE(sendsFinish());
    ASSERT_EQ(next["sessions"].count(), 1u);
    EXPECT_EQ(next["sessions"].at(0)["start"].integerValue(), static_cast<long long>(first.unix() * 1000));
    EXPECT_EQ(next["sessions"].at(0)["event_counts"].at(0).at(0).stringValue(), "one");
    EXPECT_TRUE(KestrelSession::savedSessions().empty());
}

TEST_F(KestrelSends, ASavedResponseAddressAnswersInsteadOfTheServer) {
    // A success with an empty body, written to disk to stand in for the server's answer.
    kestrel::KestrelHTTPResponse kept(Data{}, 200, foundation::Dictionary{}, std::nullopt);
    auto path = kept.saveToDisk();
    ASSERT_TRUE(path);
    writeSavedForKey({savedBlock("0.8")});
    KestrelAPI::setSavedResponseURL("file://" + *path);
    KestrelAPI::startSession(kKey);
    // Waits on the sends alone and not through nextReport(), which expects a line from the server;
    // here none may come.
    ASSERT_TRUE(sendsFinish());
    EXPECT_TRUE(KestrelSession::savedSessions().empty()) << "the kept answer was a success";
    EXPECT_EQ(server->readLine(1), "") << "nothing was sent";
}

TEST_F(KestrelSends, InDebugModeEveryAnswerIsKept) {
    unlockDebugMode();
    KestrelAPI::startSession(kKey);
    nextReport();
    ASSERT_TRUE(sendsFinish());
    // The loop checks nothing if no file matches, so the flag is what proves that an answer was
    // kept.
    bool kept = false;
    for (const auto& entry : std::filesystem::directory_iterator(home_ + "/Documents"))
        if (entry.path().filename().string().rfind("kestrelResponse", 0) == 0) {
            // Reached only for names that begin with the prefix, since rfind from position 0 can
            // match nowhere else. The rest of the name is left open.
            kept = true;
            EXPECT_EQ(kestrel::KestrelHTTPResponse::readFromURL(entry.path().string()).statusCode(), 200);
        }
    EXPECT_TRUE(kept);
}
