/*
 * Turns a composed message into an e-mail and hands it to an SMTP relay, then passes the relay's
 * answer back to the base screen. sendMessage builds the body, runs text and photo through the
 * inherited formatString and formatData, wraps them as MIME parts, and reads the relay settings
 * from user defaults and the keychain. Every way out of it has to reach one of the base's outcome
 * methods, directly or through the delegate calls messageSent and messageFailed, because these
 * unlock the screen for the next message. The strings viewDidLoad copies serve the descriptions,
 * not the sending.
 */
#include "src/messages/EmailViewController.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "src/formats/Base64.h"
#include "src/formats/KeychainItem.h"

#include <charconv>

namespace quillan::messages {

using foundation::Dictionary;
using foundation::Value;

namespace {

// The port setting, when it names one; otherwise the client's own list.
std::optional<std::uint16_t> portFrom(const Value& value) {
    // Kept wider than a port so that the range check below sees the number as it was written:
    // 65561 cast straight to 16 bits would come out as 25.
    long long port = 0;
    if (value.isString()) {
        const std::string text(foundation::asciiTrim(value.stringValue()));
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        // The number has to fill the whole trimmed text. " 587 " gives 587, while "587x" stops at
        // the x and gives nothing, as do an empty text and a number too large for long long.
        if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    } else if (value.type() == Value::Type::Integer || value.type() == Value::Type::Real) {
        port = value.integerValue();
    } else {
        return std::nullopt;
    }
    // Zero, negative numbers and anything above 65535 count as no port, so sendMessage then leaves
    // the relay ports unset.
    if (port <= 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// The argument is put into the sentence the user reads, so pass a plain noun: "server" gives "The
// e-mail relay is not set up (server missing)."
foundation::Error notConfigured(const std::string& what) {
    return foundation::Error::withDescription(kMessageErrorDomain, kMessageSenderNotConfigured,
                                              "The e-mail relay is not set up (" + what + " missing).");
}

} // namespace

Dictionary EmailViewController::textPart(std::string text) {
    Dictionary part;
    part[kSMTPPartContentTypeKey] = Value("text/plain");
    part[kSMTPPartContentTransferEncodingKey] = Value("8bit");
    // The text goes in unencoded, as "8bit" declares, so UTF-8 bytes outside ASCII stay as they
    // are.
    part[kSMTPPartMessageKey] = Value(std::move(text));
    return part;
}

Dictionary EmailViewController::picturePart(const foundation::Data& jpeg) {
    // The quotes belong to the header value and are shared by both headers below. Each "\r\n\t"
    // there folds the header: the tab marks the next line as a continuation, and without it the
    // line would read as a new header.
    const std::string name = std::string("\"") + kEmailPictureName + "\"";
    Dictionary part;
    part[kSMTPPartContentDispositionKey] = Value("attachment;\r\n\tfilename=" + name);
    part[kSMTPPartContentTypeKey] = Value("image/jpeg;\r\n\tx-unix-mode=0644;\r\n\tname=" + name);
    part[kSMTPPartContentTransferEncodingKey] = Value("base64");
    // In lines of 72 characters: SMTP relays refuse lines over 1000, and MIME asks for 76 at most.
    part[kSMTPPartMessageKey] = Value(formats::Base64Additions::encodeWrappedBase64ForData(jpeg));
    return part;
}

void EmailViewController::sendMessage(const std::string& message, const std::optional<foundation::Data>& jpeg,
                                      const std::optional<location::Location>& location) {
    // The identity lines become part of the body before it is formatted, so with encryption on
    // they are encrypted together with the message, and so are the location lines.
    std::string body = foundation::stringWithFormat("%s\nDevice ID:%s\nApplication Name:%s\nApplication ID: %s",
                                                    message.c_str(), deviceID().c_str(), applicationName().c_str(),
                                                    applicationID().c_str());
    // Without a fix there is no position to send: the lines are left out, never sent as 0, 0.
    if (includeLocation() && location)
        body += foundation::stringWithFormat("\nlat: %f \nlng: %f \ncompass:%f", location->coordinate().latitude,
                                             location->coordinate().longitude, location->course());

    // A value that cannot be encrypted stops the message rather than let it out in the clear or
    // in part.
    std::vector<Dictionary> parts;
    // An empty optional means the encryption failed, not that the text is empty. Test the optional
    // itself, since an empty text is a valid result.
    auto text = formatString(std::move(body));
    if (!text) return messageDidFail(encryptionMissingError(false));
    parts.push_back(textPart(std::move(*text)));
    if (jpeg) {
        // With encryption on, this is the base64 text of the cipher, and picturePart encodes it
        // once more for transport. A reader has to undo the transport encoding first, then the
        // inner base64, then the cipher.
        auto photo = formatData(*jpeg);
        if (!photo) return messageDidFail(encryptionMissingError(true));
        parts.push_back(picturePart(*photo));
    }
    if (parts.empty()) return messageWasCanceled();

    auto defaults = foundation::UserDefaults::standardUserDefaults();
    const std::string host = defaults->objectForKey(kEmailServerNameKey).stringValue();
    const std::string user = defaults->objectForKey(kEmailUsernameKey).stringValue();
    const std::string to = defaults->objectForKey(kEmailToAddressKey).stringValue();
    const std::string password =
        formats::KeychainItem(kEmailPasswordKeychainIdentifier).objectForKey(security::kSecValueData).stringValue();
    // The first missing setting is the one reported, in this order, and nothing has been handed to
    // the relay yet. With both password and recipient absent the user reads about the password
    // first.
    if (host.empty()) return messageDidFail(notConfigured("server"));
    if (user.empty()) return messageDidFail(notConfigured("user name"));
    if (password.empty()) return messageDidFail(notConfigured("password"));
    if (to.empty()) return messageDidFail(notConfigured("recipient"));

    auto smtp = SMTPMessage::create();
    smtp->setRelayHost(host);
    if (auto port = portFrom(defaults->objectForKey(kEmailPortNumberKey))) smtp->setRelayPorts({*port});
    // One setting serves as both sender address and login, so it must be a value the relay accepts
    // in both roles.
    smtp->setFromEmail(user);
    smtp->setLogin(user);
    smtp->setPass(password);
    smtp->setToEmail(to);
    smtp->setRequiresAuth(true);
    smtp->setWantsSecure(true);
    if (std::string pem = defaults->objectForKey(kEmailTrustedCertificateKey).stringValue(); !pem.empty())
        smtp->setTrustedCertificateFiles({pem});
    smtp->setAllowsInsecureAuth(defaults->boolForKey(kEmailAllowInsecureAuthKey));
    smtp->setSubject(kEmailSubject);
    // The message holds the screen weakly, so a send under way does not keep the screen alive.
    // shared_from_this needs the screen to be owned by a shared_ptr.
    smtp->setDelegate(std::weak_ptr<SMTPMessageDelegate>(std::static_pointer_cast<EmailViewController>(shared_from_this())));
    smtp->setParts(std::move(parts));
    // Stored before send, because send may report a failure before it returns.
    lastMessage_ = smtp;
    // An immediate failure has already reached messageFailed.
    smtp->send();
}

void EmailViewController::messageSent(SMTPMessage&) {
    QLOG(this, "delegate - message sent");
    messageWasSent();
}

void EmailViewController::messageFailed(SMTPMessage&, const foundation::Error& error) {
    QLOG(this, "delegate - error(%lld): %s", error.code, error.localizedDescription().c_str());
    messageDidFail(error);
}

// These are copies taken at load time. sendMessage reads the defaults again, so a setting changed
// later affects the next message but not these strings.
void EmailViewController::viewDidLoad() {
    MessageViewController::viewDidLoad();
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    toAddress_ = defaults->objectForKey(kEmailToAddressKey).stringValue();
    serverName_ = defaults->objectForKey(kEmailServerNameKey).stringValue();
    portNumber_ = defaults->objectForKey(kEmailPortNumberKey).stringValue();
}

std::string EmailViewController::describeController() const {
    return MessageViewController::describeController() + (toAddress_.empty() ? "" : " to=" + toAddress_);
}

std::vector<std::string> EmailViewController::summaryLines() const {
    std::vector<std::string> lines = {"to: " + toAddress_};
    // Reads "relay: mail:587" for host "mail" and port "587", or "relay: mail" without a port. No
    // host means no line, even if a port is set.
    if (!serverName_.empty()) lines.push_back("relay: " + serverName_ + (portNumber_.empty() ? "" : ":" + portNumber_));
    for (auto& line : remarkLines()) lines.push_back(std::move(line));
    for (auto& line : MessageViewController::summaryLines()) lines.push_back(std::move(line));
    return lines;
}

// An empty problem gives no line at all, so summaryLines shows no blank entry.
std::vector<std::string> EmailViewController::remarkLines() const {
    if (relayProblem_.empty()) return {};
    return {relayProblem_};
}

} // namespace quillan::messages
