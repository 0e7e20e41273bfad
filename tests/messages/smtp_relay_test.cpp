// The SMTP client over real sockets against an aiosmtpd relay on 127.0.0.1: plain delivery,
// STARTTLS with a certificate made for the test, AUTH PLAIN and LOGIN, refusals, and the
// delivered message as python's email package reads it.
#include "messages_fixture.h"

#include "platform/network/SocketStream.h"
#include "src/formats/JSONDeserializer.h"
#include "src/messages/EmailViewController.h"
#include "src/messages/SMTPMessage.h"
#include "tests/support/Sandbox.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sstream>

using namespace quillan;
using namespace messages_test;
using foundation::Error;
using messages::SMTPMessage;

namespace {

// Runs the client end to end against a relay in a child process and judges the outcome from two
// sides: what the delegate was told, and the files the relay leaves in its output folder. The
// fixture starts a Relay on a fresh folder, points a message at the port that process reports, and
// turns the main run loop until the recorder holds a report. The relay has to come first, since
// its port is not known earlier. Message and assertions share the recorder, so a second delivery
// in one test needs a new one, or the wait would end at once on the old report.
struct Recorder : messages::SMTPMessageDelegate {
    int sent = 0;
    std::vector<Error> failures;
    void messageSent(SMTPMessage&) override { ++sent; }
    void messageFailed(SMTPMessage&, const Error& error) override { failures.push_back(error); }
    int reports() const { return sent + static_cast<int>(failures.size()); }
};

// A file that cannot be opened gives no text rather than an error, so authLog() reads the same
// whether the relay wrote an empty log or none at all.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Text that does not parse is recorded as a test failure, but the caller still gets an empty
// dictionary and the test runs on to its other checks.
Dictionary parseJSON(const std::string& text) {
    auto parsed = formats::JSONExtensions::dictionaryWithJSONData(Data(text.begin(), text.end()));
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(Dictionary{});
}

// A certificate for 127.0.0.1 and localhost, made once for the whole program.
struct Certificate {
    test::TemporaryFolder dir{"quillan-smtp-cert"};
    // Both paths are built from dir, so dir must stay declared above them: members are initialized
    // in the order of declaration.
    std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
    Certificate() {
        // An EC key: made in a moment, where an RSA key of 2048 bits may take a second.
        auto r = test::runProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                                   "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
        // The cleared path is the only sign of failure; SetUp() asserts on it, so a machine
        // without a working openssl gets a clear message instead of TLS errors.
        if (r.status != 0) cert.clear();
    }
};

// Made on the first call and kept until the program exits, so the folder with the two files
// outlives the relays and messages that are given their paths.
const Certificate& certificate() {
    static Certificate c;
    return c;
}

class Relay {
public:
    Relay(const std::string& out, std::vector<std::string> options) : out_(out) {
        std::vector<std::string> argv{test::python3Path(), test::supportFile("smtp_peer.py"), "--out", out};
        argv.insert(argv.end(), options.begin(), options.end());
        peer_ = std::make_unique<test::PeerProcess>(argv);
    }
    // A running process is not enough: port() narrows the number to 16 bits without a check, so a
    // port that was never reported must be caught here.
    bool started() const { return peer_->started() && peer_->port() > 0; }
    std::uint16_t port() const { return static_cast<std::uint16_t>(peer_->port()); }
    // Looks once and does not wait, so ask only after the delegate has had its report.
    bool delivered(int n = 1) const { return std::filesystem::exists(out_ + "/msg-" + std::to_string(n) + ".eml"); }
    Dictionary envelope(int n = 1) const { return parseJSON(readFile(out_ + "/msg-" + std::to_string(n) + ".json")); }
    // What python's email package reads in the delivered message.
    Dictionary inspect(int n = 1) const {
        // A second, short-lived run of the same script parses the stored message, so the client's
        // output is judged by a parser other than its own code.
        auto r = test::runProcess({test::python3Path(), test::supportFile("smtp_peer.py"), "--inspect",
                                   out_ + "/msg-" + std::to_string(n) + ".eml"});
        EXPECT_EQ(r.status, 0) << r.err;
        return parseJSON(r.out);
    }
    std::string authLog() const { return readFile(out_ + "/auth.jsonl"); }

private:
    std::string out_;
    std::unique_ptr<test::PeerProcess> peer_;
};

class SMTPRelayTest : public MessageTest {
protected:
    void SetUp() override {
        MessageTest::SetUp();
        ASSERT_FALSE(certificate().cert.empty()) << "openssl could not make a certificate";
        recorder = std::make_shared<Recorder>();
        jpeg.resize(5000);
        // Byte i is the low eight bits of i * 7919 / 8, giving 0, 221, 187, 153 and so on: the
        // same binary data on each run, though not a real picture.
        for (std::size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
    }

    std::unique_ptr<Relay> relay(std::vector<std::string> options, bool tls = true) {
        // The counter gives each relay of a test its own folder, so msg-1.eml of one cannot be
        // taken for a delivery to another.
        std::string out = root + "/relay-" + std::to_string(++relays);
        std::filesystem::create_directories(out);
        if (tls) {
            options.insert(options.end(), {"--cert", certificate().cert, "--key", certificate().key});
        }
        auto r = std::make_unique<Relay>(out, options);
        // EXPECT rather than ASSERT, because ASSERT can only leave a function that returns void. A
        // relay that failed to start is still handed back.
        EXPECT_TRUE(r->started());
        return r;
    }

    std::shared_ptr<SMTPMessage> message(const Relay& relay, bool auth = true) {
        auto m = SMTPMessage::create();
        m->setRelayHost("127.0.0.1");
        m->setRelayPorts({relay.port()});
        m->setFromEmail("me@example.org");
        m->setToEmail("you@example.net");
        m->setSubject("Tarsel Message");
        m->setParts({messages::EmailViewController::textPart(kText), messages::EmailViewController::picturePart(jpeg)});
        m->setDelegate(recorder);
        // The certificate is self-signed, so the handshake passes validation only because the file
        // is named here; the untrusted case clears this list again.
        m->setTrustedCertificateFiles({certificate().cert});
        if (auth) {
            m->setRequiresAuth(true);
            // Authentication brings the wish for TLS with it. A test that wants another
            // combination sets wantsSecure after this call.
            m->setWantsSecure(true);
            m->setLogin("me@example.org");
            m->setPass("pa ss");
        }
        return m;
    }

    // The ASSERT lines leave only this function, not the test that called it, so callers check the
    // recorder again before they read from it.
    void deliver(const std::shared_ptr<SMTPMessage>& m) {
        ASSERT_TRUE(m->send());
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return recorder->reports() > 0; }, 30));
        // The condition never holds, so the loop turns for another 0.05 seconds; a second report
        // for the same message would arrive here and break the count below.
        foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
        EXPECT_EQ(recorder->reports(), 1);
    }

    // The third line is a lone dot, which would end the message early if it were not doubled on
    // the way, and the last character takes two bytes in UTF-8, so the text needs an 8bit part.
    static constexpr const char* kText = ".a leading dot\n..two dots\n.\nend \xC3\xBC";
    // Must match the login and password set in message(), or the relay refuses each authenticated
    // delivery.
    const std::vector<std::string> kAuth{"--user", "me@example.org", "--password", "pa ss"};
    std::shared_ptr<Recorder> recorder;
    Data jpeg;
    int relays = 0;
};

} // namespace

namespace {

// Each row is a ctest entry of its own (a relay each), so that the rows run in parallel.
struct DeliveryRow {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    bool tls, auth;
    const char* mechanisms;
};

class SMTPRelayDelivery : public SMTPRelayTest, public ::testing::WithParamInterface<DeliveryRow> {};

} // namespace

TEST_P(SMTPRelayDelivery, DeliveredMessageAsPythonReadsIt) {
    const DeliveryRow& row = GetParam();
    SCOPED_TRACE(row.name);
    recorder = std::make_shared<Recorder>();
    std::vector<std::string> options = kAuth;
    // A row with no mechanisms leaves the option out altogether rather than passing an empty
    // value.
    if (*row.mechanisms) options.insert(options.end(), {"--mechanisms", row.mechanisms});
    auto r = relay(options, row.tls);
    auto m = message(*r, row.auth);
    // Overrides what message() chose, which makes the row with TLS but no login possible.
    m->setWantsSecure(row.tls);
    m->setCcEmail("cc@example.net");
    m->setBccEmail("hidden@example.net");
    deliver(m);
    ASSERT_EQ(recorder->sent, 1) << (recorder->failures.empty() ? "" : recorder->failures[0].localizedDescription());
    ASSERT_TRUE(r->delivered());

    Value envelope(r->envelope());
    EXPECT_EQ(envelope["mail_from"].stringValue(), "me@example.org");
    // One each for To, Cc and Bcc. The hidden address has to be in the envelope to be delivered,
    // while the header check further down makes sure it is not in the message.
    EXPECT_EQ(envelope["rcpt_tos"].array()->size(), 3u);
    EXPECT_EQ(envelope["tls"].boolValue(), row.tls);
    EXPECT_EQ(envelope["login"].stringValue(), row.auth ? "me@example.org" : "");
    // The list is tested for being empty first, because a MAIL command without parameters leaves
    // no element 0 to read.
    const bool eightBit = !envelope["mail_options"].array()->empty() &&
                          (*envelope["mail_options"].array())[0].stringValue() == "BODY=8BITMIME";
    EXPECT_EQ(eightBit, row.auth) << "BODY=8BITMIME goes after AUTH only";
    if (row.auth) {
        EXPECT_NE(r->authLog().find(std::string("\"mechanism\": \"") + row.mechanisms), std::string::npos);
    }

    Value mail(r->inspect());
    EXPECT_EQ(mail["defects"].array()->size(), 0u) << Value(mail).description();
    EXPECT_TRUE(mail["multipart"].boolValue());
    EXPECT_EQ(mail["boundary"].stringValue(), "SMTPMessage--Separator--Delimiter");
    EXPECT_TRUE(mail["date_ok"].boolValue());
    EXPECT_EQ(mail["headers"]["From"].stringValue(), "me@example.org");
    EXPECT_EQ(mail["headers"]["To"].stringValue(), "you@example.net");
    EXPECT_EQ(mail["headers"]["Cc"].stringValue(), "cc@example.net");
    EXPECT_FALSE(mail["headers"]["Bcc"].isString()) << "no Bcc header";
    EXPECT_EQ(mail["headers"]["Subject"].stringValue(), "Tarsel Message");
    const auto& parts = *mail["parts"].array();
    ASSERT_EQ(parts.size(), 2u);
    std::string text = parts[0]["text"].stringValue();
    // Lines travel with CRLF ends while kText has bare line feeds, so the carriage returns go
    // before the comparison.
    std::erase(text, '\r');
    EXPECT_EQ(text, kText) << "leading dots intact";
    EXPECT_EQ(parts[0]["cte"].stringValue(), "8bit");
    EXPECT_EQ(parts[1]["content_type"].stringValue(), "image/jpeg");
    EXPECT_EQ(parts[1]["filename"].stringValue(), "selected_picture.jpg");
    EXPECT_EQ(parts[1]["name_param"].stringValue(), "selected_picture.jpg");
    EXPECT_EQ(parts[1]["mode_param"].stringValue(), "0644");
    EXPECT_EQ(formats::Base64Additions::decodeBase64ForString(parts[1]["payload"].stringValue()), jpeg);
}

// The row's name ends the test's name, as in
// Rows/SMTPRelayDelivery.DeliveredMessageAsPythonReadsIt/STARTTLS_PLAIN.
INSTANTIATE_TEST_SUITE_P(Rows, SMTPRelayDelivery,
                         ::testing::Values(DeliveryRow{"plain", false, false, ""},
                                           DeliveryRow{"STARTTLS_PLAIN", true, true, "PLAIN"},
                                           DeliveryRow{"STARTTLS_LOGIN", true, true, "LOGIN"},
                                           DeliveryRow{"STARTTLS_no_AUTH", true, false, ""}),
                         [](const ::testing::TestParamInfo<DeliveryRow>& info) { return std::string(info.param.name); });

namespace {

// The options go to the relay's command line and setup changes the message. Code and description
// are what the delegate must receive, which can differ from the relay's wording: a refused body is
// reported as a failed logout.
struct RefusalRow {
    const char* name;
    std::vector<std::string> options;
    std::function<void(SMTPMessage&)> setup;
    long long code;
    const char* description;
};

// A static inside a function is built on first use, so the table is ready when the suite below is
// registered during static initialization.
const std::vector<RefusalRow>& refusalRows() {
    static const std::vector<RefusalRow> rows{
        {"wrong password", {}, [](SMTPMessage& m) { m.setPass("wrong"); }, 535, "Invalid username or password."},
        {"first recipient", {"--refuse", "you@example.net"}, nullptr, 550, "To address rejected."},
        {"second recipient", {"--refuse", "two@example.net"},
         [](SMTPMessage& m) { m.setToEmail("you@example.net, two@example.net"); }, 550, "To address rejected."},
        {"cc", {"--refuse", "cc@example.net"}, [](SMTPMessage& m) { m.setCcEmail("cc@example.net"); }, 550,
         "To address rejected."},
        {"bcc", {"--refuse", "bcc@example.net"}, [](SMTPMessage& m) { m.setBccEmail("bcc@example.net"); }, 550,
         "To address rejected."},
        {"relay denied", {"--deny", "you@example.net"}, nullptr, 530, "Relay rejected."},
        {"body refused", {"--refuse-body"}, nullptr, 550, "Failed to logout."},
    };
    return rows;
}

class SMTPRelayRefusal : public SMTPRelayTest, public ::testing::WithParamInterface<std::size_t> {};

} // namespace

TEST_P(SMTPRelayRefusal, EndsTheDeliveryWithItsError) {
    const RefusalRow& row = refusalRows()[GetParam()];
    SCOPED_TRACE(row.name);
    recorder = std::make_shared<Recorder>();
    std::vector<std::string> options = kAuth;
    options.insert(options.end(), row.options.begin(), row.options.end());
    auto r = relay(options);
    auto m = message(*r);
    // Rows that need no change to the message hold an empty function, and calling one would throw.
    if (row.setup) row.setup(*m);
    deliver(m);
    ASSERT_EQ(recorder->failures.size(), 1u);
    EXPECT_EQ(recorder->failures[0].domain, "SMTPMessageError");
    EXPECT_EQ(recorder->failures[0].code, row.code);
    EXPECT_EQ(recorder->failures[0].localizedDescription(), row.description);
    // Matters most for the second recipient, cc and bcc rows, where an earlier address was already
    // accepted before the refusal.
    EXPECT_FALSE(r->delivered()) << "nothing delivered to part of the list";
}

// The range excludes its end, so it covers the valid indexes exactly and a row added to the table
// is run without a change here.
INSTANTIATE_TEST_SUITE_P(Rows, SMTPRelayRefusal, ::testing::Range<std::size_t>(0, refusalRows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             std::string name = refusalRows()[info.param].name;
                             // Test names may not contain spaces, so "wrong password" becomes
                             // "wrong_password".
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

TEST_F(SMTPRelayTest, UntrustedCertificateEndsBeforeAnyCredentials) {
    auto r = relay(kAuth);
    auto m = message(*r);
    // Takes back the trust that message() gave, while the login stays set, so the client has
    // credentials it must hold back.
    m->setTrustedCertificateFiles({});
    deliver(m);
    ASSERT_EQ(recorder->failures.size(), 1u);
    EXPECT_EQ(recorder->failures[0].code, messages::kSMTPErrorNotSecure);
    EXPECT_EQ(r->authLog(), "") << "no AUTH reached the relay";
    EXPECT_FALSE(r->delivered());

    // With validation turned off the same relay takes the message.
    recorder = std::make_shared<Recorder>();
    auto unchecked = message(*r);
    unchecked->setTrustedCertificateFiles({});
    unchecked->setValidateSSLChain(false);
    deliver(unchecked);
    EXPECT_EQ(recorder->sent, 1);
}

TEST_F(SMTPRelayTest, ClosedPortMovesToTheNextOne) {
    auto r = relay({}, false);
    auto m = message(*r, false);
    // The refusing port comes first, so a delivery proves the move to the second. The single
    // report that deliver() insists on also shows that the refusal itself was not reported.
    m->setRelayPorts({static_cast<std::uint16_t>(test::refusedPort()), r->port()});
    deliver(m);
    EXPECT_EQ(recorder->sent, 1);
    EXPECT_TRUE(r->delivered());
}
