// The SMTP client against scripted relays held in memory, on the virtual clock: the replies in
// any split, silence, early closes, refusals, STARTTLS offered or withheld, and one report in
// every case.
#include "messages_fixture.h"

#include "platform/foundation/Date.h"
#include "platform/network/SocketStream.h"
#include "src/messages/EmailViewController.h"
#include "src/messages/SMTPMessage.h"

#include <regex>

using namespace quillan;
using namespace messages_test;
using foundation::Clock;
using foundation::Error;
using network::MemoryStreamPair;
using network::SocketStream;
using messages::SMTPMessage;

namespace {

// Plays the relay by hand: a pair factory gives the client in-memory streams in place of sockets,
// reply() feeds it text and written() takes what it answered. settle() runs events that are
// already due, and advance() moves the virtual clock before doing so, so long timeouts cost no
// real time. Connection attempts are noted in pairs and ports, and the helpers talk to the newest
// one, so they follow the client when it moves to another port. Replies have to be given in
// protocol order. The recorder is replaced whenever a test starts counting reports afresh.
struct ScriptedRecorder : messages::SMTPMessageDelegate {
    int sent = 0;
    std::vector<Error> failures;
    std::vector<unsigned> states;
    // Off by default, so the state callbacks are recorded only in a test that asks for them before
    // send().
    bool wantsStates = false;
    void messageSent(SMTPMessage&) override { ++sent; }
    void messageFailed(SMTPMessage&, const Error& error) override { failures.push_back(error); }
    bool respondsToMessageState() const override { return wantsStates; }
    void messageState(SMTPMessage&, unsigned state) override { states.push_back(state); }
    int reports() const { return sent + static_cast<int>(failures.size()); }
    // Gives 0 when nothing has failed, otherwise the code of the latest failure; tests that expect
    // a single failure check the count as well.
    long long code() const { return failures.empty() ? 0 : failures.back().code; }
};

class ScriptedSMTP : public MessageTest {
public:
    void SetUp() override {
        MessageTest::SetUp();
        // Comes before any message exists, so that the timers of a message are set and run on the
        // same virtual clock.
        Clock::useVirtual(foundation::Date{800000000});
        // Called once for each connection attempt. Pair and port are appended together, so
        // ports[i] is always the port of pairs[i].
        SocketStream::setPairFactory([this](const std::string& host, std::uint16_t port) {
            auto pair = MemoryStreamPair::create(host, port);
            pairs.push_back(pair);
            ports.push_back(port);
            return pair->takeStreams();
        });
        recorder = std::make_shared<ScriptedRecorder>();
    }
    // Eight steps of 61 seconds, each longer than the 60-second wait for the body's reply, let
    // stacked timeouts run out one after another. This comes before the factory and the clock are
    // put back, because a message still connecting may open its next port during these steps.
    void TearDown() override {
        // Any message still waiting reports and lets go of itself.
        for (int i = 0; i < 8; ++i) advance(61);
        // The factory captures this fixture, so it must be gone before the fixture is destroyed.
        SocketStream::setPairFactory({});
        Clock::useReal();
        MessageTest::TearDown();
    }

    // No ports are set, so the default list applies. Subject, sender and recipient are filled in
    // so that a test can spoil one setting at a time.
    std::shared_ptr<SMTPMessage> message(bool auth = false) {
        auto m = SMTPMessage::create();
        m->setRelayHost("relay.example");
        m->setFromEmail("me@example.org");
        m->setToEmail("you@example.net");
        m->setSubject("Hello");
        m->setParts({messages::EmailViewController::textPart("Body text")});
        m->setDelegate(recorder);
        if (auth) {
            m->setRequiresAuth(true);
            m->setWantsSecure(true);
            m->setLogin("me@example.org");
            m->setPass("s3cret");
        }
        return m;
    }

    // Runs every queued event (the virtual clock does not move).
    static void settle() {
        // Handling one event can queue another, such as a reply that leads to a write, so one pass
        // is not enough. Thirty is a fixed bound and not a check for idleness: a longer chain of
        // events would be left unfinished.
        for (int i = 0; i < 30; ++i)
            foundation::RunLoop::main().runMode(foundation::kDefaultRunLoopMode, Clock::now(), true);
    }
    // The clock jumps in one step and the due timers fire afterwards, so a timer set while they
    // run counts from the new time.
    static void advance(double seconds) {
        Clock::advance(seconds);
        settle();
    }
    // Needs at least one connection, so it is valid only after a send() that got as far as
    // connecting.
    MemoryStreamPair& pair() { return *pairs.back(); }
    void reply(std::string_view text) {
        pair().send(text);
        settle();
    }
    // Takes the text away as it reads it, so each call returns only what was written since the
    // last one, and an empty result means the client stayed quiet.
    std::string written() { return pair().takeWritten(); }

    // Greets, answers EHLO with `capabilities` (final line last) and returns what followed.
    std::string greet(const std::string& capabilities) {
        reply("220 relay.example ESMTP\r\n");
        EXPECT_EQ(written(), "EHLO localhost\r\n");
        reply(capabilities);
        return written();
    }

    // Goes through STARTTLS and a second EHLO with `secureCapabilities`.
    std::string greetSecurely(const std::string& secureCapabilities) {
        // No AUTH is offered in this first answer, so a login that follows can only come from the
        // capabilities sent after the handshake.
        EXPECT_EQ(greet("250-relay.example\r\n250-STARTTLS\r\n250 HELP\r\n"), "STARTTLS\r\n");
        reply("220 go ahead\r\n");
        EXPECT_TRUE(pair().tlsSettings());
        EXPECT_EQ(written(), "EHLO localhost\r\n");
        reply(secureCapabilities);
        return written();
    }

    std::vector<std::shared_ptr<MemoryStreamPair>> pairs;
    std::vector<std::uint16_t> ports;
    // The message refers to its delegate weakly, so this member is what keeps the recorder alive
    // during a delivery.
    std::shared_ptr<ScriptedRecorder> recorder;
};

std::string b64(std::string_view text) {
    return formats::Base64Additions::encodeBase64ForData(Data(text.begin(), text.end()));
}

} // namespace


TEST_F(ScriptedSMTP, PlainDeliveryFromGreetingToQuit) {
    auto m = message();
    // Set before send(), since the connecting state is expected as the first entry.
    recorder->wantsStates = true;
    ASSERT_TRUE(m->send());
    settle();
    EXPECT_EQ(m->sendState(), SMTPMessage::kConnecting);
    EXPECT_EQ(greet("250-relay.example\r\n250-8BITMIME\r\n250 HELP\r\n"), "MAIL FROM:<me@example.org>\r\n")
        << "no BODY parameter without AUTH";
    reply("250 OK\r\n");
    EXPECT_EQ(written(), "RCPT TO:<you@example.net>\r\n");
    reply("250 OK\r\n");
    EXPECT_EQ(written(), "DATA\r\n");
    reply("354 go\r\n");
    std::string data = written();
    // A reverse search limited to position 0 returns 0 only if the text begins with the date
    // header.
    EXPECT_EQ(data.rfind("Date: ", 0), 0u);
    EXPECT_TRUE(data.ends_with("Body text\r\n--SMTPMessage--Separator--Delimiter--\r\n.\r\n")) << data;
    reply("250 queued\r\n");
    EXPECT_EQ(written(), "QUIT\r\n");
    // The relay has accepted the message, but success is held back until the QUIT exchange is
    // over.
    EXPECT_EQ(recorder->reports(), 0);
    // The farewell and the close are queued together before the loop runs, so a close right behind
    // the 221 must count as a normal end and not as an interruption.
    pair().send("221 bye\r\n");
    pair().closeFromPeer();
    settle();
    EXPECT_EQ(recorder->sent, 1);
    EXPECT_TRUE(recorder->failures.empty());
    EXPECT_EQ(m->sendState(), SMTPMessage::kMessageSent);
    EXPECT_TRUE(pair().isClosed());
    EXPECT_EQ(recorder->states.front(), SMTPMessage::kConnecting);
    EXPECT_EQ(recorder->states.back(), SMTPMessage::kWaitingQuitReply);
    advance(61);
    EXPECT_EQ(recorder->reports(), 1) << "no timer reports afterwards";
}

TEST_F(ScriptedSMTP, SilentRelayOnEveryDefaultPortThenUnableToConnect) {
    auto m = message();
    ASSERT_TRUE(m->send());
    // There is no settle() before this check: send() itself opens the first connection.
    EXPECT_EQ(ports, (std::vector<std::uint16_t>{587}));
    advance(7.9);
    EXPECT_EQ(ports.size(), 1u) << "the connect timer is 8 seconds";
    // Brings the time to 8.1 seconds, just past the limit, and only then may the second port be
    // tried.
    advance(0.2);
    EXPECT_EQ(ports, (std::vector<std::uint16_t>{587, 465}));
    EXPECT_TRUE(pairs[0]->isClosed());
    // The attempt on port 465 began at 8.1 seconds, so its own 8 seconds end at 16.1, which this
    // step reaches.
    advance(8);
    EXPECT_EQ(ports, (std::vector<std::uint16_t>{587, 465, 25}));
    EXPECT_EQ(recorder->reports(), 0);
    // With the list used up, the third timeout ends the delivery, and it gives one report for the
    // whole list rather than one for each port.
    advance(8);
    ASSERT_EQ(recorder->failures.size(), 1u);
    EXPECT_EQ(recorder->code(), messages::kSMTPErrorConnectionFailed);
    EXPECT_EQ(recorder->failures[0].localizedDescription(), "Unable to connect to the server.");
    EXPECT_EQ(recorder->failures[0].userInfo.find("NSLocalizedRecoverySuggestion")->stringValue(),
              "Try sending your message again later.");
    EXPECT_EQ(recorder->sent, 0);
}

TEST_F(ScriptedSMTP, CloseOrFailureBeforeTheGreetingTriesTheNextPort) {
    auto m = message();
    m->setRelayPorts({2525, 2526, 2527});
    ASSERT_TRUE(m->send());
    settle();
    // The first port closes without a word and the second fails with an error. Both happen before
    // a greeting, so both lead to the next port.
    pair().closeFromPeer();
    settle();
    EXPECT_EQ(ports, (std::vector<std::uint16_t>{2525, 2526}));
    pair().fail(Error::withDescription(network::kPOSIXErrorDomain, 111, "Connection refused"));
    settle();
    EXPECT_EQ(ports, (std::vector<std::uint16_t>{2525, 2526, 2527}));
    EXPECT_EQ(recorder->reports(), 0) << "no interruption reported while connecting";
    reply("220 finally\r\n");
    EXPECT_EQ(written(), "EHLO localhost\r\n");
    // The clock has not moved until now, so a timer left over from the first port would fall due
    // exactly here and open a fourth connection or end the delivery.
    advance(8);
    EXPECT_EQ(ports.size(), 3u) << "the connect timer of the first port does nothing later";
    // After a greeting the client is committed to this relay: the same close that earlier moved it
    // on now ends the delivery.
    pair().closeFromPeer();
    settle();
    ASSERT_EQ(recorder->failures.size(), 1u);
    EXPECT_EQ(recorder->code(), messages::kSMTPErrorConnectionInterrupted);
}

TEST_F(ScriptedSMTP, RepliesSplitAnywhereStillParse) {
    // Inside the code, inside a UTF-8 sequence, and many lines in one piece.
    auto m = message();
    ASSERT_TRUE(m->send());
    settle();
    reply("2");
    reply("20 h\xC3");
    // The carriage return alone does not complete the line; the answer is expected only after the
    // line feed that follows.
    reply("\xA9llo\r");
    EXPECT_EQ(written(), "") << "no line before its end";
    reply("\n");
    EXPECT_EQ(written(), "EHLO localhost\r\n");
    // The dash after the code marks a line with more to come, so nothing may be sent until the
    // line with a space after 250 is complete.
    reply("250-relay.exa");
    reply("mple\r\n250 HE");
    EXPECT_EQ(written(), "");
    reply("LP\r\n");
    EXPECT_EQ(written(), "MAIL FROM:<me@example.org>\r\n");
}

TEST_F(ScriptedSMTP, StartTLSOfferedOnAnyLineIsTaken) {
    // The second answer has STARTTLS on its final line, which a client that looked only at the
    // continued lines would miss.
    for (const std::string& capabilities : {std::string("250-relay\r\n250-STARTTLS\r\n250 HELP\r\n"),
                                            std::string("250-relay\r\n250 STARTTLS\r\n")}) {
        SCOPED_TRACE(capabilities);
        auto m = message(true);
        ASSERT_TRUE(m->send());
        settle();
        EXPECT_EQ(greet(capabilities), "STARTTLS\r\n");
        reply("220 ready\r\n");
        ASSERT_TRUE(pair().tlsSettings());
        EXPECT_TRUE(pair().tlsSettings()->validatesCertificateChain);
        EXPECT_TRUE(m->isSecure());
        EXPECT_EQ(written(), "EHLO localhost\r\n");
        reply("250-relay\r\n250 AUTH PLAIN LOGIN\r\n");
        // The length is given because the text contains zero bytes, at which a plain literal would
        // stop: 1 + 14 for the address + 1 + 6 for the password makes 22.
        EXPECT_EQ(written(), "AUTH PLAIN " + b64(std::string("\0me@example.org\0s3cret", 22)) + "\r\n")
            << "AUTH read from the last line too";
        reply("235 ok\r\n");
        EXPECT_EQ(written(), "MAIL FROM:<me@example.org>\r\n");
        // Ends this message before the next pass, so that no delivery from the first answer is
        // left running beside the second.
        pair().closeFromPeer();
        settle();
        EXPECT_EQ(recorder->code(), messages::kSMTPErrorConnectionInterrupted);
        recorder = std::make_shared<ScriptedRecorder>();
    }
}

// Four ways to end up without TLS although a login is required. They must all give the same error,
// close the connection and stop short of the login.
TEST_F(ScriptedSMTP, NoSecureChannelNoCredentials) {
    struct Row {
        const char* name;
        std::function<void(ScriptedSMTP&)> script;
    };
    const std::vector<Row> rows{
        {"STARTTLS not offered", [](ScriptedSMTP& t) { t.greet("250-relay\r\n250-AUTH PLAIN LOGIN\r\n250 HELP\r\n"); }},
        {"STARTTLS refused with 454",
         [](ScriptedSMTP& t) {
             EXPECT_EQ(t.greet("250-relay\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n"), "STARTTLS\r\n");
             t.reply("454 TLS not available\r\n");
         }},
        {"handshake fails",
         [](ScriptedSMTP& t) {
             // Set before the greeting, so the failure is in place when the client starts the
             // handshake on the 220 reply.
             t.pair().setTLSFails(true);
             EXPECT_EQ(t.greet("250-relay\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n"), "STARTTLS\r\n");
             t.reply("220 ready\r\n");
         }},
        {"closed after STARTTLS accepted",
         [](ScriptedSMTP& t) {
             EXPECT_EQ(t.greet("250-relay\r\n250 STARTTLS\r\n"), "STARTTLS\r\n");
             // Both are queued before the loop runs, so the client finds the connection closed
             // just as it begins the handshake. That counts as a missing secure channel and not as
             // a plain interruption.
             t.pair().send("220 ready\r\n");
             t.pair().closeFromPeer();
             settle();
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row expects exactly one failure, so it cannot share a recorder with the row before.
        recorder = std::make_shared<ScriptedRecorder>();
        auto m = message(true);
        ASSERT_TRUE(m->send());
        settle();
        row.script(*this);
        ASSERT_EQ(recorder->failures.size(), 1u);
        EXPECT_EQ(recorder->code(), messages::kSMTPErrorNotSecure);
        EXPECT_EQ(recorder->failures[0].localizedDescription(), "Unable to establish a secure connection.");
        std::string rest = written();
        EXPECT_EQ(rest.find("AUTH"), std::string::npos) << rest;
        EXPECT_EQ(rest.find("MAIL"), std::string::npos) << rest;
        EXPECT_TRUE(pair().isClosed());
    }
}

TEST_F(ScriptedSMTP, PlainDeliveryWithoutAuthWhenNoStartTLSIsOffered) {
    auto m = message();
    // Without a login the secure channel is only a preference: the client goes on in the clear
    // here, where the same answer ends a delivery that needs credentials.
    m->setWantsSecure(true);
    ASSERT_TRUE(m->send());
    settle();
    EXPECT_EQ(greet("250-relay\r\n250 HELP\r\n"), "MAIL FROM:<me@example.org>\r\n");
}

TEST_F(ScriptedSMTP, AuthInTheClearOnlyWhenAllowed) {
    auto m = message(true);
    m->setWantsSecure(false);
    // Turning off wantsSecure only drops the request for TLS; this second switch is the one that
    // permits credentials on an open connection.
    m->setAllowsInsecureAuth(true);
    ASSERT_TRUE(m->send());
    settle();
    EXPECT_EQ(greet("250-relay\r\n250-8BITMIME\r\n250 AUTH LOGIN\r\n"), "AUTH LOGIN\r\n");
    reply("334 VXNlcm5hbWU6\r\n");
    EXPECT_EQ(written(), b64("me@example.org") + "\r\n");
    reply("334 UGFzc3dvcmQ6\r\n");
    EXPECT_EQ(written(), b64("s3cret") + "\r\n");
    reply("235 welcome\r\n");
    // The parameter needs both the relay's 8BITMIME and a login. PlainDeliveryFromGreetingToQuit
    // offers the same capability without a login and gets a MAIL command without it.
    EXPECT_EQ(written(), "MAIL FROM:<me@example.org> BODY=8BITMIME\r\n");
}

TEST_F(ScriptedSMTP, ReplyBytesBeforeTheHandshakeAndEarlierCapabilitiesAreDropped) {
    auto m = message(true);
    ASSERT_TRUE(m->send());
    settle();
    // PLAIN offered in the clear, and an injected reply riding on the STARTTLS answer.
    EXPECT_EQ(greet("250-relay\r\n250-AUTH PLAIN\r\n250-8BITMIME\r\n250 STARTTLS\r\n"), "STARTTLS\r\n");
    // The two extra lines arrive in the same piece as the 220, before the handshake. If they were
    // kept, they would pass for the answer to the second EHLO and start a login from text that
    // never went over TLS.
    reply("220 ready\r\n250-injected\r\n250 AUTH PLAIN\r\n");
    EXPECT_EQ(written(), "EHLO localhost\r\n");
    // Both were offered in the first answer, and must be forgotten until the relay repeats them
    // over TLS.
    EXPECT_FALSE(m->serverAuthPLAIN());
    EXPECT_FALSE(m->server8bitMessages());
    // This answer offers no AUTH, so the login fails for want of a mechanism even though PLAIN was
    // offered before the handshake.
    reply("250-relay\r\n250 HELP\r\n");
    ASSERT_EQ(recorder->failures.size(), 1u);
    EXPECT_EQ(recorder->code(), messages::kSMTPErrorUnsupportedLogin);
    EXPECT_EQ(recorder->failures[0].localizedDescription(), "Unsupported login mechanism.");
}

TEST_F(ScriptedSMTP, AuthenticationRefused) {
    auto m = message(true);
    ASSERT_TRUE(m->send());
    settle();
    // LOGIN is listed first, yet PLAIN is used, so the choice does not follow the relay's order.
    EXPECT_EQ(greetSecurely("250-relay\r\n250 AUTH LOGIN PLAIN\r\n").rfind("AUTH PLAIN ", 0), 0u);
    reply("535 5.7.8 no\r\n");
    ASSERT_EQ(recorder->failures.size(), 1u);
    EXPECT_EQ(recorder->code(), 535);
    EXPECT_EQ(recorder->failures[0].localizedDescription(), "Invalid username or password.");
}

TEST_F(ScriptedSMTP, EveryRecipientGetsItsOwnReplyAndAnyRefusalStopsBeforeData) {
    struct Row {
        std::size_t refused; // which RCPT is refused
        const char* reply;
        long long code;
    };
    // The reported code is not simply the relay's: 553 and 451 both come out as 550 with "To
    // address rejected.", and only 530 keeps its own code and text.
    const std::vector<Row> rows{{0, "550 no such user\r\n", 550}, {1, "553 bad mailbox\r\n", 550},
                                {2, "530 relay denied\r\n", 530}, {3, "451 try later\r\n", 550}};
    // The commands go out in the order To, Cc, Bcc, one at a time, each waiting for the reply to
    // the one before.
    const std::vector<std::string> expected{"RCPT TO:<a@x.example>\r\n", "RCPT TO:<b@y.example>\r\n",
                                            "RCPT TO:<c@z.example>\r\n", "RCPT TO:Dee <d@w.example>\r\n"};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reply);
        recorder = std::make_shared<ScriptedRecorder>();
        auto m = message();
        // Semicolon and comma both separate, and the comma at the end must not produce an empty
        // fifth recipient.
        m->setToEmail("a@x.example; b@y.example,");
        m->setCcEmail(" c@z.example ");
        m->setBccEmail("Dee <d@w.example>");
        ASSERT_TRUE(m->send());
        settle();
        EXPECT_EQ(greet("250 relay\r\n"), "MAIL FROM:<me@example.org>\r\n");
        reply("250 OK\r\n");
        // Accepts the recipients ahead of the refused one: with refused = 2, addresses a and b get
        // 250 and c gets the 530. With 0, the first command is refused at once.
        for (std::size_t i = 0; i < row.refused; ++i) {
            EXPECT_EQ(written(), expected[i]);
            reply("250 OK\r\n");
        }
        EXPECT_EQ(written(), expected[row.refused]);
        reply(row.reply);
        EXPECT_EQ(written(), "") << "no DATA after a refusal";
        ASSERT_EQ(recorder->failures.size(), 1u);
        EXPECT_EQ(recorder->code(), row.code);
        EXPECT_EQ(recorder->failures[0].localizedDescription(),
                  row.code == 530 ? "Relay rejected." : "To address rejected.");
    }
}

TEST_F(ScriptedSMTP, RecipientListsSplitTrimmedAndEmptyPiecesSkipped) {
    EXPECT_EQ(SMTPMessage::formatAddresses(""), std::vector<std::string>{});
    EXPECT_EQ(SMTPMessage::formatAddresses("a@x;b@y,"),
              (std::vector<std::string>{"RCPT TO:<a@x>\r\n", "RCPT TO:<b@y>\r\n"}));
    // Three pieces come out of the split. The middle one is only a space and is dropped, and the
    // first already has its angle brackets, so it does not get a second pair.
    EXPECT_EQ(SMTPMessage::formatAddresses(" <a@x> , ,b@y "),
              (std::vector<std::string>{"RCPT TO:<a@x>\r\n", "RCPT TO:<b@y>\r\n"}));
}

TEST_F(ScriptedSMTP, BodyRefusedAndQuitUnansweredAndSilence) {
    // Takes a message as far as the written body, so each of the three cases below starts while
    // the client waits for the relay's verdict on it.
    auto toData = [this](std::shared_ptr<SMTPMessage> m) {
        ASSERT_TRUE(m->send());
        settle();
        greet("250 relay\r\n");
        reply("250 OK\r\n");
        reply("250 OK\r\n");
        reply("354 go\r\n");
        // Throws away the commands and the body, so the next written() shows only what follows the
        // body's reply.
        written();
    };
    toData(message());
    reply("550 refused\r\n");
    ASSERT_EQ(recorder->failures.size(), 1u);
    EXPECT_EQ(recorder->failures[0].localizedDescription(), "Failed to logout.");

    recorder = std::make_shared<ScriptedRecorder>();
    toData(message());
    reply("250 queued\r\n");
    EXPECT_EQ(written(), "QUIT\r\n");
    // The wait after QUIT is 20 seconds: nothing may be reported at 19.9, and the next step to
    // 20.1 ends it. As the relay already accepted the message, running out of time here means
    // success.
    advance(19.9);
    EXPECT_EQ(recorder->reports(), 0);
    advance(0.2);
    EXPECT_EQ(recorder->sent, 1) << "an unanswered QUIT still means sent";
    EXPECT_TRUE(recorder->failures.empty());

    recorder = std::make_shared<ScriptedRecorder>();
    toData(message());
    advance(59);
    EXPECT_EQ(recorder->reports(), 0) << "the body has the long watchdog";
    // Now at 60.1 seconds, so the limit after the body lies between 59 and here, well beyond the
    // 20 seconds allowed for QUIT.
    advance(1.1);
    ASSERT_EQ(recorder->failures.size(), 1u);
    EXPECT_EQ(recorder->code(), messages::kSMTPErrorTimeout);
    // A late acceptance must neither turn the timeout into a success nor draw out a QUIT.
    reply("250 late\r\n");
    pair().closeFromPeer();
    advance(61);
    EXPECT_EQ(recorder->reports(), 1) << "nothing after the report";
    EXPECT_EQ(written(), "");
}

TEST_F(ScriptedSMTP, SilenceAfterEHLOTimesOut) {
    auto m = message();
    ASSERT_TRUE(m->send());
    settle();
    reply("220 hi\r\n");
    advance(10);
    // Neither line finishes a reply, so neither may restart the timer. If one did, the limit would
    // move from 20 to 30 seconds and the step to 20.1 would show no failure.
    reply("garbage\r\n");
    reply("250-still talking\r\n");
    advance(10.1);
    ASSERT_EQ(recorder->failures.size(), 1u) << "lines that answer nothing do not hold the delivery open";
    EXPECT_EQ(recorder->failures[0].localizedDescription(), "Timeout sending message.");
}

TEST_F(ScriptedSMTP, HeaderBlockAndPartsByteForByte) {
    auto m = message();
    // The carriage return and the line feed each become a space, so the would-be header stays
    // inside the Subject line, as the two spaces after "Line" in the pattern show.
    m->setSubject("Line\r\nBcc: evil@example.com");
    m->setCcEmail("c@z.example");
    m->setReplyToEmail("r@z.example");
    Dictionary picture;
    picture[messages::kSMTPPartContentDispositionKey] = Value("attachment;\r\n\tfilename=\"p.jpg\"");
    picture[messages::kSMTPPartContentTypeKey] = Value("image/jpeg");
    picture[messages::kSMTPPartContentTransferEncodingKey] = Value("base64");
    picture[messages::kSMTPPartMessageKey] = Value("AAAA");
    // The text mixes LF, CRLF and a lone CR, each of which must become CRLF. A dot is doubled only
    // at the start of a line, so "..second" becomes "...second" while the dot that ends "third."
    // stays single.
    m->setParts({messages::EmailViewController::textPart(".\nfirst\r\n..second\rthird.\n."), picture});
    const std::string header = m->headerBlock();
    std::smatch match;
    // The date and the message id cannot be known beforehand, so they are matched by their form;
    // the remaining lines are fixed, including their order.
    const std::regex shape(
        "Date: ([A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4})\r\n"
        "Message-id: <([0-9A-F]{32})@relay\\.example>\r\n"
        "From:me@example.org\r\nTo:you@example.net\r\nReply-To:r@z.example\r\nCc:c@z.example\r\n"
        "Content-Type: multipart/mixed; boundary=SMTPMessage--Separator--Delimiter\r\n"
        "Mime-Version: 1\\.0 \\(SMTPMessage 1\\.0\\)\r\n"
        "Subject:Line  Bcc: evil@example\\.com\r\n\r\n"
        "--SMTPMessage--Separator--Delimiter\r\n");
    EXPECT_TRUE(std::regex_match(header, match, shape)) << header;
    EXPECT_EQ(m->partsBlock(),
              "Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
              "..\r\nfirst\r\n...second\r\nthird.\r\n..\r\n--SMTPMessage--Separator--Delimiter\r\n"
              "Content-Disposition: attachment;\r\n\tfilename=\"p.jpg\"\r\n"
              "Content-Type: image/jpeg\r\nContent-Transfer-Encoding: base64\r\n\r\nAAAA\r\n"
              "--SMTPMessage--Separator--Delimiter--\r\n.\r\n");
}

// The parts go to the stream in pieces, an attachment's text straight from the part: the bytes
// that arrive are still those of partsBlock(), whatever the size of the pieces or of the writes.
TEST_F(ScriptedSMTP, PartsWrittenToAStreamAreThePartsBlock) {
    std::string lines; // in wire form already, longer than what is gathered, a dotted line inside
    for (int i = 0; lines.size() < 50'000; ++i) lines += (i % 97 == 5 ? ".dot" : "QUJD") + std::string(68, 'x') + "\r\n";
    std::string bare; // lone line feeds, a dot at the start of each line
    for (int i = 0; bare.size() < 40'000; ++i) bare += ".line " + std::to_string(i) + "\n";
    Dictionary picture;
    picture[messages::kSMTPPartContentDispositionKey] = Value("attachment; filename=\"p.jpg\"");
    picture[messages::kSMTPPartContentTypeKey] = Value("image/jpeg");
    picture[messages::kSMTPPartContentTransferEncodingKey] = Value("base64");
    picture[messages::kSMTPPartMessageKey] = Value(lines);
    // The second size is not a multiple of the 74-byte line, so the writes end at shifting places
    // within lines, including around the added dots.
    for (std::size_t chunk : {std::size_t{0}, std::size_t{4093}}) {
        SCOPED_TRACE(chunk);
        auto m = message();
        m->setParts({messages::EmailViewController::textPart(".\nfirst\r\n..second\rthird.\n."), picture,
                     messages::EmailViewController::textPart(bare), messages::EmailViewController::textPart("")});
        auto memory = MemoryStreamPair::create();
        memory->setWriteChunk(chunk);
        auto [in, out] = memory->streams();
        out->scheduleInRunLoop(foundation::RunLoop::current(), foundation::kRunLoopCommonModes);
        out->open();
        // The block built in memory is the reference, whose own form the previous test checks byte
        // for byte.
        const std::string expected = m->partsBlock();
        EXPECT_EQ(m->writeParts(*out), static_cast<long>(expected.size()));
        // Compared as a plain condition, because EXPECT_EQ would print both texts on a mismatch,
        // each more than 90,000 bytes long.
        EXPECT_TRUE(memory->written() == expected);
        out->close();
    }
}

TEST_F(ScriptedSMTP, AddressesWithLineBreaksAreRefusedBeforeConnecting) {
    // Each of the five address setters is tried alone on an otherwise valid message, so a check
    // missing for one field cannot hide behind another.
    for (auto setter : std::vector<void (SMTPMessage::*)(std::string)>{
             &SMTPMessage::setFromEmail, &SMTPMessage::setToEmail, &SMTPMessage::setCcEmail,
             &SMTPMessage::setBccEmail, &SMTPMessage::setReplyToEmail}) {
        recorder = std::make_shared<ScriptedRecorder>();
        auto m = message();
        ((*m).*setter)("a@x.example>\r\nRCPT TO:<victim@y.example");
        // The report is there as soon as send() returns false; the run loop is not needed.
        EXPECT_FALSE(m->send());
        ASSERT_EQ(recorder->failures.size(), 1u);
        EXPECT_EQ(recorder->code(), messages::kSMTPErrorInvalidAddress);
    }
    // The factory notes each attempt, so an empty list shows that no connection was opened for any
    // of the five.
    EXPECT_TRUE(ports.empty());
}

TEST_F(ScriptedSMTP, MisuseThrowsWithItsReason) {
    auto m = message();
    m->setSubject("");
    try {
        m->send();
        // Reached only if send() did not throw.
        FAIL();
    } catch (const foundation::Exception& e) {
        EXPECT_EQ(e.reason(), "send requires subject");
    }
    auto twice = message();
    ASSERT_TRUE(twice->send());
    // The first delivery is still connecting, and a message can carry only one at a time.
    EXPECT_THROW(twice->send(), foundation::Exception);
    auto noPass = message(true);
    // The password is demanded only because this message requires a login; the earlier ones have
    // none set and are accepted.
    noPass->setPass("");
    EXPECT_THROW(noPass->send(), foundation::Exception);
    auto noPorts = message();
    // An empty port list is not treated as misuse: send() returns false and the delegate gets an
    // ordinary connection failure, with no exception.
    noPorts->setRelayPorts({});
    EXPECT_FALSE(noPorts->send());
    EXPECT_EQ(recorder->code(), messages::kSMTPErrorConnectionFailed);
}

TEST_F(ScriptedSMTP, WritesInPiecesAndAFailedWrite) {
    auto m = message();
    ASSERT_TRUE(m->send());
    settle();
    // Can be set only once the connection exists. From here a single write call takes at most
    // three bytes, so the client must keep the rest and go on with it later.
    pair().setWriteChunk(3);
    EXPECT_EQ(greet("250 relay\r\n"), "MAIL FROM:<me@example.org>\r\n");
    // "EHLO localhost" with its line end is 16 bytes, six writes at three bytes each, so even the
    // first command takes more than five calls.
    EXPECT_GT(pair().writeCalls(), 5u);
    reply("250 OK\r\n");
    reply("250 OK\r\n");
    // The next write is the start of the message after the 354, so the failure strikes in the
    // middle of the delivery, with nothing left to retry.
    pair().failNextWrite(Error::withDescription(network::kPOSIXErrorDomain, 32, "Broken pipe"));
    reply("354 go\r\n");
    ASSERT_EQ(recorder->failures.size(), 1u);
    EXPECT_EQ(recorder->failures[0].localizedDescription(), "Broken pipe") << "the stream's own error";

    recorder = std::make_shared<ScriptedRecorder>();
    auto broken = message();
    ASSERT_TRUE(broken->send());
    settle();
    greet("250 relay\r\n");
    // The error arrives here as an event on the connection and not from a write, and it is
    // reported as an interruption instead of by the stream's own text.
    pair().fail(Error::withDescription(network::kPOSIXErrorDomain, 104, "Connection reset by peer"));
    settle();
    ASSERT_EQ(recorder->failures.size(), 1u);
    EXPECT_EQ(recorder->code(), messages::kSMTPErrorConnectionInterrupted);
}

TEST_F(ScriptedSMTP, CopyCarriesTheSettingsNotTheProgress) {
    auto m = message(true);
    m->setCcEmail("c@x");
    m->setBccEmail("b@x");
    m->setReplyToEmail("r@x");
    m->setValidateSSLChain(false);
    // The port list is the one setting here that is not carried over: the copy starts again from
    // the default ports, so it does not inherit a list changed on the original.
    m->setRelayPorts({25});
    auto c = m->copy();
    EXPECT_EQ(c->relayPorts(), SMTPMessage::defaultPorts());
    EXPECT_EQ(c->connectTimeout(), 8.0);
    EXPECT_EQ(c->login(), "me@example.org");
    EXPECT_EQ(c->pass(), "s3cret");
    EXPECT_EQ(c->ccEmail(), "c@x");
    EXPECT_EQ(c->bccEmail(), "b@x");
    EXPECT_EQ(c->replyToEmail(), "r@x");
    EXPECT_FALSE(c->validateSSLChain());
    EXPECT_TRUE(c->requiresAuth());
    EXPECT_TRUE(c->wantsSecure());
    EXPECT_EQ(c->parts().size(), 1u);
    // The copy reports to the same recorder as the original, so a test or caller that sends both
    // gets their reports mixed in one place.
    EXPECT_EQ(c->delegate().lock(), recorder);
}
