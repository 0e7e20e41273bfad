// The form-post sender against the python form server: the fields and photo as a server's form
// parser reads them, encrypted values as the server decrypts them, and the outcome per reply.
#include "messages_fixture.h"

#include "platform/foundation/Log.h"
#include "src/net/FormDataRequest.h"

#include <set>

using namespace quillan;
using namespace messages_test;
using messages::SendMessageViewController;

namespace {

// Takes apart the report that FormServer::nextForm() returns: "fields" and "files" keyed by part
// name, and "errors" as a list. A test calls submit() first, which returns once the screen has
// stopped sending, and then reads the report. To field() an absent field and an empty one look
// alike, both giving "", so the tests compare names() as well.
class FormSenderTest : public MessageTest {
protected:
    // Field names of a reported form.
    static std::set<std::string> names(const Dictionary& form, const char* part = "fields") {
        // A report without the part gives an empty set, so a missing "files" key and an empty one
        // read the same.
        std::set<std::string> out;
        if (const auto* fields = form.find(part); fields && fields->dictionary())
            for (const auto& [name, value] : *fields->dictionary()) out.insert(name);
        return out;
    }
    static std::string field(const Dictionary& form, const std::string& name) {
        return Value(form)["fields"][name].stringValue();
    }
    static Data fileBytes(const Dictionary& form, const std::string& name) {
        // The report is JSON text, so file contents arrive as Base64 and are decoded before they
        // are compared with raw JPEG bytes.
        return formats::Base64Additions::decodeBase64ForString(Value(form)["files"][name]["data"].stringValue());
    }
    // What the server could not read or decrypt, or "".
    static std::string errors(const Dictionary& form) {
        std::string out;
        // Held in a named variable so that what array() hands out stays valid through the loop.
        const Value all = Value(form)["errors"];
        // An entry ends with "; ", so two errors read "a; b; " and an empty or absent list reads
        // "".
        if (const auto* list = all.array())
            for (const auto& e : *list) out += e.stringValue() + "; ";
        return out;
    }
};

// Compared as a whole set, so an extra field fails a test as surely as a missing one.
const std::set<std::string> kIdentityAndMessage{"device_id", "application_name", "application_id", "message"};

} // namespace

TEST_F(FormSenderTest, PlainFormWithoutLocation) {
    FormServer server;
    ASSERT_TRUE(server.started());
    configure(server.url());
    auto s = show();
    // Started after show(), so the lines looked for below come from the submit.
    foundation::LogCapture logs;
    // A two-byte UTF-8 letter, spaces and an ampersand, which must reach the server unchanged.
    submit("Hello harbour \xC3\xA9 & co");
    EXPECT_TRUE(logs.contains("url is " + server.url()));
    EXPECT_TRUE(logs.contains("submitting request for send message"));
    auto form = server.nextForm();
    EXPECT_EQ(Value(form)["path"].stringValue(), "/messages");
    EXPECT_EQ(names(form), kIdentityAndMessage) << "exactly four fields";
    EXPECT_TRUE(names(form, "files").empty());
    EXPECT_EQ(field(form, "device_id"), "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(field(form, "application_name"), "Harbour Notes");
    EXPECT_EQ(field(form, "application_id"), "4021");
    EXPECT_EQ(field(form, "message"), "Hello harbour \xC3\xA9 & co");
    EXPECT_EQ(errors(form), "");
    EXPECT_EQ(lastAlert()->title(), "send message");
}

TEST_F(FormSenderTest, PhotoIsAFilePartOfAMultipartForm) {
    FormServer server;
    ASSERT_TRUE(server.started());
    configure(server.url());
    auto s = show();
    auto photo = ui::Image::filled(12, 9, 250, 120, 10);
    s->setSelectedImageTo(photo);
    submit("with a photo");
    auto form = server.nextForm();
    // Finding the text at position 0 is a prefix test: a multipart content type goes on with its
    // boundary parameter.
    EXPECT_EQ(Value(form)["content_type"].stringValue().rfind("multipart/form-data", 0), 0u);
    // The photo must not turn up among the fields, so the four names stay as they are without one.
    EXPECT_EQ(names(form), kIdentityAndMessage);
    EXPECT_EQ(names(form, "files"), std::set<std::string>{"photo"});
    EXPECT_EQ(Value(form)["files"]["photo"]["filename"].stringValue(), "selected_picture.jpg");
    EXPECT_EQ(Value(form)["files"]["photo"]["content_type"].stringValue(), "image/jpeg");
    // The screen encodes at quality 1.0 too, so encoding the same image here has to give the same
    // bytes.
    EXPECT_EQ(fileBytes(form, "photo"), *photo->jpegRepresentation(1.0));
    EXPECT_EQ(errors(form), "");
}

// The location fields come all together or not at all: the setting without a fix, or a fix without
// the setting, leaves the four basic fields.
TEST_F(FormSenderTest, LocationFieldsOnlyWithTheSettingAndAFix) {
    struct Case {
        const char* name;
        bool include;
        std::optional<location::Location> fix;
        std::set<std::string> extra;
        const char *lat, *lng, *compass;
    };
    // Of the numbers after the coordinates, the form shows 87.25, as compass "87.250000". A
    // location made from coordinates alone gives "-1.000000".
    const location::Location moving({40.4168, -3.7038}, 650, 10, 10, 87.25, 3, foundation::Date{});
    // Numbers travel as text with six decimals, so 40.4168 is expected as "40.416800". Empty text
    // stands for a field that is not in the form.
    const Case cases[] = {
        {"off", false, location::Location(40.4168, -3.7038), {}, "", "", ""},
        {"on, course unknown", true, location::Location(40.4168, -3.7038), {"lat", "lng", "compass"}, "40.416800",
         "-3.703800", "-1.000000"},
        {"on, moving", true, moving, {"lat", "lng", "compass"}, "40.416800", "-3.703800", "87.250000"},
        {"on, no fix yet", true, std::nullopt, {}, "", "", ""},
    };
    FormServer server;
    ASSERT_TRUE(server.started());
    configure(server.url());
    for (const auto& c : cases) {
        // The last fix is shared state that outlives a screen, so each case sets it, and the last
        // case clears what the one before left.
        core::TarselLocation::sharedInstance()->setLastKnownLocation(c.fix);
        auto s = show(false, c.include);
        submit(c.name);
        auto form = server.nextForm();
        // With extra holding lat, lng and compass, the four names grow to seven.
        std::set<std::string> expected = kIdentityAndMessage;
        expected.insert(c.extra.begin(), c.extra.end());
        EXPECT_EQ(names(form), expected) << c.name;
        EXPECT_EQ(field(form, "lat"), c.lat) << c.name;
        EXPECT_EQ(field(form, "lng"), c.lng) << c.name;
        EXPECT_EQ(field(form, "compass"), c.compass) << c.name;
    }
}

TEST_F(FormSenderTest, EncryptedValuesAndPhotoDecryptAtTheServer) {
    struct Case {
        const char* name;
        Data key;
    };
    // The lengths lie below, at and above the 16 bytes of an AES-128 key, so sender and server
    // must agree on how to pad a short key and cut a long one.
    const Case cases[] = {
        {"5-byte key", Data{'s', 'h', 'o', 'r', 't'}},
        {"16-byte key", Data{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'}},
        {"20-byte key", Data{'t', 'w', 'e', 'n', 't', 'y', '-', 'b', 'y', 't', 'e', 's', '-', 'o', 'f', '-', 'k', 'e', 'y',
                             '!'}},
    };
    // Set once, since nothing in the loop changes it. Both numbers are exact in binary, so their
    // six-decimal text involves no rounding.
    core::TarselLocation::sharedInstance()->setLastKnownLocation(location::Location(51.5, -0.125));
    for (const auto& c : cases) {
        const std::string keyText = formats::Base64Additions::encodeBase64ForData(c.key);
        // The script gets its key when it starts, so each key needs a server of its own.
        FormServer server(keyText);
        ASSERT_TRUE(server.started());
        configure(server.url());
        // A new keychain drops the key of the case before. The new key is the same Base64 text the
        // server was given, and it is stored before the screen is made.
        security::Keychain::setShared(security::Keychain::inMemory());
        storeKeyText(keyText);
        auto s = show(true, true);
        auto photo = ui::Image::filled(6, 6, 1, 2, 3);
        s->setSelectedImageTo(photo);
        foundation::LogCapture logs;
        submit("secret words");
        // The length logged is that of the decoded key before it is cut or padded: 5, 16 or 20,
        // not 16 throughout.
        EXPECT_TRUE(logs.contains("key leng: " + std::to_string(c.key.size()))) << c.name;
        EXPECT_FALSE(logs.contains(keyText)) << c.name << ": the key is never logged";
        EXPECT_FALSE(logs.contains("secret words")) << c.name;
        auto form = server.nextForm();
        EXPECT_EQ(errors(form), "") << c.name;
        std::set<std::string> expected = kIdentityAndMessage;
        expected.insert({"lat", "lng", "compass"});
        EXPECT_EQ(names(form), expected) << c.name << ": names stay in clear";
        EXPECT_EQ(Value(form)["files"]["photo"]["filename"].stringValue(), "selected_picture.jpg") << c.name;
        EXPECT_EQ(Value(form)["files"]["photo"]["content_type"].stringValue(), "image/jpeg") << c.name;
        // The raw field has to differ from the typed text while the decrypted copy below equals
        // it. Either check alone would pass for a value that was sent in clear or damaged on the
        // way.
        EXPECT_NE(field(form, "message"), "secret words") << c.name;
        const Value plain = Value(form)["decrypted"];
        EXPECT_EQ(plain["fields"]["message"].stringValue(), "secret words") << c.name;
        EXPECT_EQ(plain["fields"]["device_id"].stringValue(), "0123456789abcdef0123456789abcdef01234567") << c.name;
        EXPECT_EQ(plain["fields"]["application_name"].stringValue(), "Harbour Notes") << c.name;
        EXPECT_EQ(plain["fields"]["application_id"].stringValue(), "4021") << c.name;
        EXPECT_EQ(plain["fields"]["lat"].stringValue(), "51.500000") << c.name;
        EXPECT_EQ(plain["fields"]["lng"].stringValue(), "-0.125000") << c.name;
        EXPECT_EQ(plain["fields"]["compass"].stringValue(), "-1.000000") << c.name;
        // Under "decrypted" a file is the Base64 text itself, not a dictionary with a "data"
        // entry, so fileBytes() does not fit here.
        EXPECT_EQ(formats::Base64Additions::decodeBase64ForString(plain["files"]["photo"].stringValue()),
                  *photo->jpegRepresentation(1.0))
            << c.name;
        EXPECT_EQ(lastAlert()->title(), "send message") << c.name;
    }
}

TEST_F(FormSenderTest, WithoutAUsableKeyNothingIsSent) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
    };
    // With nullopt no item is stored at all, which is a different path from an item holding empty
    // text. "==" is padding alone and decodes to no bytes.
    const Case cases[] = {
        {"no item", std::nullopt},
        {"empty", std::string()},
        {"not base64", std::string("not base64!")},
        {"decodes empty", std::string("==")},
    };
    // One server serves all the cases and its count is read once after the loop, so a post from
    // any of them would show there.
    FormServer server;
    ASSERT_TRUE(server.started());
    configure(server.url());
    for (const auto& c : cases) {
        security::Keychain::setShared(security::Keychain::inMemory());
        if (c.stored) storeKeyText(*c.stored);
        auto s = show(true);
        s->setSelectedImageTo(ui::Image::filled(3, 3, 0, 0, 0));
        // Returns although no form goes out, because the failure also ends the sending that
        // submit() waits for.
        submit("must not leave in the clear");
        EXPECT_EQ(lastAlert()->title(), "send message error") << c.name;
        EXPECT_EQ(lastAlert()->message(), "NSString: Encryption String can not be nil") << c.name;
        // A failure leaves text and photo in place, so the user loses nothing by it.
        EXPECT_EQ(s->textView()->text(), "must not leave in the clear") << c.name;
        EXPECT_TRUE(s->selectedImage()) << c.name;
    }
    EXPECT_EQ(server.count(), 0);
}

TEST_F(FormSenderTest, ReplyStatusDecidesTheOutcome) {
    struct Case {
        const char* query;
        bool sent;
    };
    // The query tells the server which status to answer with. 204 counts as sent just like 200.
    const Case cases[] = {{"?status=200", true}, {"?status=204", true}, {"?status=404", false}, {"?status=500", false}};
    FormServer server;
    ASSERT_TRUE(server.started());
    for (const auto& c : cases) {
        configure(server.url("/messages" + std::string(c.query)));
        auto s = show();
        s->setSelectedImageTo(ui::Image::filled(2, 2, 9, 9, 9));
        submit("status");
        // Read and dropped, so that this report is not left waiting in the server's output.
        server.nextForm();
        if (c.sent) {
            EXPECT_EQ(lastAlert()->title(), "send message") << c.query;
            EXPECT_EQ(lastAlert()->message(), "message was successfully sent") << c.query;
            EXPECT_EQ(s->textView()->text(), "") << c.query;
            // A sent message takes its photo with it, so the paperclip goes. After a failure it
            // must still show.
            EXPECT_TRUE(s->paperClipImageView()->isHidden()) << c.query;
            EXPECT_TRUE(s->textView()->isFirstResponder()) << c.query << ": keyboard up";
        } else {
            // "?status=" is 8 characters long, so "?status=404" leaves "404", which must appear
            // somewhere in the alert.
            const std::string status = std::string(c.query).substr(8);
            EXPECT_EQ(lastAlert()->title(), "send message error") << c.query;
            EXPECT_NE(lastAlert()->message().find(status), std::string::npos) << lastAlert()->message();
            EXPECT_EQ(s->textView()->text(), "status") << c.query;
            EXPECT_FALSE(s->paperClipImageView()->isHidden()) << c.query;
            EXPECT_TRUE(s->submitButton()->isEnabled()) << c.query << ": ready to try again";
        }
        EXPECT_TRUE(s->sendingMessageView()->isHidden()) << c.query;
    }
}

TEST_F(FormSenderTest, ErrorStatusIsAnHTTPError) {
    FormServer server;
    ASSERT_TRUE(server.started());
    configure(server.url("/messages?status=503"));
    auto s = show();
    submit("x");
    // Checks the full wording, where the test above only looks for the number.
    EXPECT_EQ(lastAlert()->message(), "The message server answered with HTTP status 503.");
}

TEST_F(FormSenderTest, ClosedPortFailsAndKeepsTheMessage) {
    // No server answers at this address, so the failure comes from the connection and not from a
    // reply status.
    configure(test::refusedURL("/messages"));
    auto s = show();
    submit("nobody listens");
    EXPECT_EQ(lastAlert()->title(), "send message error");
    EXPECT_EQ(s->textView()->text(), "nobody listens");
}

TEST_F(FormSenderTest, ValueHoldingTheFormBoundaryIsRefused) {
    FormServer server;
    ASSERT_TRUE(server.started());
    configure(server.url());
    auto s = show();
    s->setSelectedImageTo(ui::Image::filled(2, 2, 9, 9, 9));
    // The text holds a complete delimiter line, CRLF, two dashes and the boundary, and then the
    // header of another device_id part. Copied into the body as it stands, it would end the
    // message part early and add a second device_id, so the sender has to refuse it before
    // posting.
    submit(std::string("a\r\n--") + net::kFormDataBoundary + "\r\nContent-Disposition: form-data; name=\"device_id\"\r\n\r\nforged");
    EXPECT_EQ(lastAlert()->title(), "send message error");
    EXPECT_EQ(server.count(), 0);
}

TEST_F(FormSenderTest, DoubleTapSendsOneMessage) {
    FormServer server;
    ASSERT_TRUE(server.started());
    configure(server.url());
    auto s = show();
    // submit() does not fit here, since it waits after a single tap. All the taps below must come
    // before the main loop turns.
    s->textView()->typeText("once");
    s->submitButton()->tap();
    EXPECT_FALSE(s->submitButton()->isEnabled());
    s->submitButton()->tap();
    // A direct call passes by the disabled button, so the screen itself must ignore a submit while
    // it is sending.
    s->submitButtonTapped(); // even called directly
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !s->isSending(); }, 30));
    // Waits until the first form has been reported before the count is asked for.
    server.nextForm();
    EXPECT_EQ(server.count(), 1);
}

TEST_F(FormSenderTest, AddressIsReadWhenTheMessageGoes) {
    // With two servers, the place where the form lands tells which configuration was read.
    FormServer first, second;
    ASSERT_TRUE(first.started() && second.started());
    configure(first.url("/first"));
    auto s = show();
    configure(second.url("/second")); // the configuration was replaced after the screen was made
    submit("where to");
    EXPECT_EQ(Value(second.nextForm())["path"].stringValue(), "/second");
    EXPECT_EQ(first.count(), 0);
}
