// The e-mail message screen: what it composes from the message, the photo, the location and the
// relay settings, and the whole path through an aiosmtpd relay to the alert the user sees.
#include "messages_fixture.h"

#include "platform/foundation/Date.h"
#include "platform/foundation/Log.h"
#include "platform/network/SocketStream.h"
#include "src/formats/AES.h"
#include "src/formats/JSONDeserializer.h"
#include "src/messages/EmailViewController.h"

#include <fstream>
#include <sstream>

using namespace quillan;
using namespace messages_test;
using foundation::Clock;
using network::MemoryStreamPair;
using network::SocketStream;
using messages::EmailViewController;

namespace {

class EmailSenderTest : public MessageTest {
protected:
    void SetUp() override {
        MessageTest::SetUp();
        setRelay("relay.example", Value(), "me@example.org", "s3cret", "desk@example.net");
    }
    void TearDown() override {
        if (Clock::isVirtual()) {
            for (int i = 0; i < 6; ++i) advance(61);
            Clock::useReal();
        }
        SocketStream::setPairFactory({});
        MessageTest::TearDown();
    }

    static void setRelay(const std::string& host, const Value& port, const std::string& user,
                         const std::string& password, const std::string& to) {
        auto defaults = foundation::UserDefaults::standardUserDefaults();
        defaults->setObject(Value(host), messages::kEmailServerNameKey);
        if (port.isNull()) defaults->removeObjectForKey(messages::kEmailPortNumberKey);
        else defaults->setObject(port, messages::kEmailPortNumberKey);
        defaults->setObject(Value(user), messages::kEmailUsernameKey);
        defaults->setObject(Value(to), messages::kEmailToAddressKey);
        formats::KeychainItem(messages::kEmailPasswordKeychainIdentifier)
            .setObject(Value(password), security::kSecValueData);
    }

    // Scripted relays in memory on the virtual clock, recording the ports asked for.
    void useMemoryRelays() {
        Clock::useVirtual(foundation::Date{800000000});
        SocketStream::setPairFactory([this](const std::string&, std::uint16_t port) {
            auto pair = MemoryStreamPair::create("relay.example", port);
            pairs.push_back(pair);
            ports.push_back(port);
            return pair->takeStreams();
        });
    }
    static void advance(double seconds) {
        Clock::advance(seconds);
        for (int i = 0; i < 30; ++i)
            foundation::RunLoop::main().runMode(foundation::kDefaultRunLoopMode, Clock::now(), true);
    }

    static std::string part(const messages::SMTPMessage& m, std::size_t i, const char* key) {
        return Value(m.parts().at(i))[key].stringValue();
    }

    std::vector<std::shared_ptr<MemoryStreamPair>> pairs;
    std::vector<std::uint16_t> ports;
};

} // namespace

TEST_F(EmailSenderTest, ComposesBodyPartsAndRelaySettings) {
    useMemoryRelays();
    struct Row {
        bool includeLocation;
        bool fix;
        bool photo;
        Value port;
    };
    const Data jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'};
    for (const Row& row : {Row{false, false, false, Value()}, Row{true, true, true, Value(2525)},
                           Row{true, false, false, Value("465")}, Row{false, true, true, Value("junk")}}) {
        SCOPED_TRACE(std::to_string(row.includeLocation) + std::to_string(row.fix) + std::to_string(row.photo));
        setRelay("relay.example", row.port, "me@example.org", "s3cret", "desk@example.net");
        ports.clear();
        auto s = show<EmailViewController>(false, row.includeLocation);
        std::optional<location::Location> fix;
        if (row.fix)
            fix = location::Location({52.5, 13.25}, 0, 5, 5, 90.5, 0, Clock::now());
        s->sendMessage("Hello there", row.photo ? std::optional<Data>(jpeg) : std::nullopt, fix);
        auto m = s->lastMessage().lock();
        ASSERT_TRUE(m);
        std::string expected = "Hello there\nDevice ID:0123456789abcdef0123456789abcdef01234567\n"
                               "Application Name:Harbour Notes\nApplication ID: 4021";
        if (row.includeLocation && row.fix) expected += "\nlat: 52.500000 \nlng: 13.250000 \ncompass:90.500000";
        ASSERT_EQ(m->parts().size(), row.photo ? 2u : 1u);
        EXPECT_EQ(part(*m, 0, messages::kSMTPPartMessageKey), expected);
        EXPECT_EQ(part(*m, 0, messages::kSMTPPartContentTypeKey), "text/plain");
        EXPECT_EQ(part(*m, 0, messages::kSMTPPartContentTransferEncodingKey), "8bit");
        EXPECT_FALSE(Value(m->parts()[0])[messages::kSMTPPartContentDispositionKey].isString());
        if (row.photo) {
            EXPECT_EQ(part(*m, 1, messages::kSMTPPartContentDispositionKey),
                      "attachment;\r\n\tfilename=\"selected_picture.jpg\"");
            EXPECT_EQ(part(*m, 1, messages::kSMTPPartContentTypeKey),
                      "image/jpeg;\r\n\tx-unix-mode=0644;\r\n\tname=\"selected_picture.jpg\"");
            EXPECT_EQ(part(*m, 1, messages::kSMTPPartContentTransferEncodingKey), "base64");
            EXPECT_EQ(formats::Base64Additions::decodeBase64ForString(part(*m, 1, messages::kSMTPPartMessageKey)), jpeg);
        }
        EXPECT_EQ(m->fromEmail(), "me@example.org");
        EXPECT_EQ(m->login(), "me@example.org");
        EXPECT_EQ(m->pass(), "s3cret");
        EXPECT_EQ(m->toEmail(), "desk@example.net");
        EXPECT_EQ(m->relayHost(), "relay.example");
        EXPECT_EQ(m->subject(), "Tarsel Message");
        EXPECT_TRUE(m->requiresAuth());
        EXPECT_TRUE(m->wantsSecure());
        EXPECT_TRUE(m->validateSSLChain());
        const std::uint16_t first = row.port.isNull() || row.port.stringValue() == "junk" ? 587 : row.port.integerValue();
        EXPECT_EQ(ports, std::vector<std::uint16_t>{first});
        EXPECT_EQ(m->relayPorts().empty(), first != 587) << "a set port is the only one";
        advance(61);
        advance(61);
        advance(61);
        EXPECT_EQ(lastAlert()->title(), "send message error");
        EXPECT_EQ(lastAlert()->message(), "Unable to connect to the server.");
    }
}

TEST_F(EmailSenderTest, EncryptedBodyAndDoublyEncodedPhoto) {
    useMemoryRelays();
    storeKeyText("0123456789abcdef");
    auto s = show<EmailViewController>(true);
    const Data jpeg{0xFF, 0xD8, 1, 2, 3};
    s->sendMessage("secret words", jpeg, std::nullopt);
    auto m = s->lastMessage().lock();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->parts().size(), 2u);
    const std::string body = part(*m, 0, messages::kSMTPPartMessageKey);
    EXPECT_EQ(body.find("secret"), std::string::npos);
    EXPECT_EQ(*s->formatString("secret words\nDevice ID:0123456789abcdef0123456789abcdef01234567\n"
                               "Application Name:Harbour Notes\nApplication ID: 4021"),
              body);
    const Data photo = formats::Base64Additions::decodeBase64ForString(part(*m, 1, messages::kSMTPPartMessageKey));
    EXPECT_EQ(photo, *s->formatData(jpeg)) << "the Base64 of the Base64 text of the ciphertext";
}

TEST_F(EmailSenderTest, MissingRelaySettingsAreReportedNotFatal) {
    useMemoryRelays();
    struct Row {
        const char* host;
        const char* user;
        const char* password;
        const char* to;
        const char* missing;
    };
    for (const Row& row : {Row{"", "u@x", "p", "t@x", "server"}, Row{"h", "", "p", "t@x", "user name"},
                           Row{"h", "u@x", "", "t@x", "password"}, Row{"h", "u@x", "p", "", "recipient"}}) {
        setRelay(row.host, Value(), row.user, row.password, row.to);
        auto s = show<EmailViewController>();
        s->sendMessage("Hello", std::nullopt, std::nullopt);
        ASSERT_TRUE(lastAlert());
        EXPECT_EQ(lastAlert()->title(), "send message error");
        EXPECT_NE(lastAlert()->message().find(row.missing), std::string::npos) << lastAlert()->message();
        EXPECT_TRUE(ports.empty());
    }
}

TEST_F(EmailSenderTest, ThroughARealRelayToTheAlert) {
    // A relay with its own certificate, trusted through the setting; AUTH PLAIN under TLS.
    const std::string cert = root + "/cert.pem", key = root + "/key.pem";
    ASSERT_EQ(test::runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                                "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"})
                  .status,
              0);
    const std::string out = root + "/relay";
    std::filesystem::create_directories(out);
    test::PeerProcess peer({test::python3Path(), test::supportFile("smtp_peer.py"), "--out", out, "--cert", cert, "--key",
                            key, "--user", "me@example.org", "--password", "s3cret"});
    ASSERT_TRUE(peer.started());
    setRelay("127.0.0.1", Value(peer.port()), "me@example.org", "s3cret", "desk@example.net");
    foundation::UserDefaults::standardUserDefaults()->setObject(Value(cert), messages::kEmailTrustedCertificateKey);
    auto s = show<EmailViewController>();
    foundation::LogCapture logs;
    s->setSelectedImageTo(ui::Image::filled(12, 9, 250, 120, 10));
    submit("Hello harbour");
    ASSERT_TRUE(lastAlert());
    EXPECT_EQ(lastAlert()->title(), "send message") << lastAlert()->message();
    EXPECT_TRUE(logs.contains("delegate - message sent"));
    EXPECT_EQ(s->textView()->text(), "");
    std::ifstream in(out + "/msg-1.json");
    std::stringstream envelope;
    envelope << in.rdbuf();
    const std::string envelopeText = envelope.str();
    auto parsed = formats::JSONExtensions::dictionaryWithJSONData(Data(envelopeText.begin(), envelopeText.end()));
    ASSERT_TRUE(parsed) << envelopeText;
    EXPECT_EQ(Value(*parsed)["login"].stringValue(), "me@example.org");
    EXPECT_EQ(Value(*parsed)["mail_from"].stringValue(), "me@example.org");
    EXPECT_TRUE(Value(*parsed)["tls"].boolValue());
    auto inspected = test::runProcess(
        {test::python3Path(), test::supportFile("smtp_peer.py"), "--inspect", out + "/msg-1.eml"});
    auto mail = formats::JSONExtensions::dictionaryWithJSONData(Data(inspected.out.begin(), inspected.out.end()));
    ASSERT_TRUE(mail) << inspected.err;
    EXPECT_EQ(Value(*mail)["parts"].array()->size(), 2u);
    EXPECT_EQ(Value(*mail)["headers"]["From"].stringValue(), "me@example.org");
    EXPECT_EQ(Value(*mail)["defects"].array()->size(), 0u);

    formats::KeychainItem(messages::kEmailPasswordKeychainIdentifier).setObject(Value("wrong"), security::kSecValueData);
    submit("Hello again");
    EXPECT_EQ(lastAlert()->title(), "send message error");
    EXPECT_EQ(lastAlert()->message(), "Invalid username or password.");
    EXPECT_TRUE(logs.contains("delegate - error(535): Invalid username or password."));
    EXPECT_EQ(s->textView()->text(), "Hello again") << "the text stays for another try";
}
