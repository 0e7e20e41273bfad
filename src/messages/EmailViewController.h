#pragma once
// Main thread only.
// The message screen of a module whose method is "email": the message goes as an e-mail
// through the module's SMTP relay, with the device and application identity (and the location,
// when the module sends it) in the text part and the photo as a base64 attachment.

#include "src/messages/MessageViewController.h"
#include "src/messages/SMTPMessage.h"

namespace quillan::messages {

// User defaults the shell writes from the module's settings (the password goes to the keychain
// item kEmailPasswordKeychainIdentifier instead).
inline constexpr const char* kEmailServerNameKey = "servername";
inline constexpr const char* kEmailPortNumberKey = "portNumber";
inline constexpr const char* kEmailUsernameKey = "username";
inline constexpr const char* kEmailToAddressKey = "toAddress";
inline constexpr const char* kEmailPasswordKeychainIdentifier = "password";
// Optional: a PEM file whose certificate the relay may present besides publicly trusted ones (a
// relay with its own self-signed certificate), and whether AUTH may cross an unencrypted
// connection (off unless set).
inline constexpr const char* kEmailTrustedCertificateKey = "smtpTrustedCertificate";
inline constexpr const char* kEmailAllowInsecureAuthKey = "smtpAllowInsecureAuth";

inline constexpr const char* kEmailSubject = "Tarsel Message";
inline constexpr const char* kEmailPictureName = "selected_picture.jpg";

class EmailViewController : public MessageViewController, public SMTPMessageDelegate {
public:
    using MessageViewController::MessageViewController;

    void sendMessage(const std::string& message, const std::optional<foundation::Data>& jpeg,
                     const std::optional<location::Location>& location) override;
    void messageSent(SMTPMessage& message) override;
    void messageFailed(SMTPMessage& message, const foundation::Error& error) override;

    // The parts of a message: the text part (content type "text/plain", "8bit") and, with a
    // photo, the attachment "selected_picture.jpg" (base64, folded headers).
    static foundation::Dictionary textPart(std::string text);
    static foundation::Dictionary picturePart(const foundation::Data& jpeg);

    // The message of the last send (it keeps itself alive until it reports).
    std::weak_ptr<SMTPMessage> lastMessage() const { return lastMessage_; }

    void viewDidLoad() override;
    const std::string& toAddress() const { return toAddress_; }
    const std::string& serverName() const { return serverName_; }
    const std::string& portNumber() const { return portNumber_; }
    std::string describeController() const override;
    std::string summaryKind() const override { return "e-mail form"; }
    std::vector<std::string> summaryLines() const override;
    std::vector<std::string> remarkLines() const override;
    // What the module's relay settings leave wrong, as the tab says it ("" when nothing is): set
    // by whoever made the screen from them.
    const std::string& relayProblem() const { return relayProblem_; }
    void setRelayProblem(std::string problem) { relayProblem_ = std::move(problem); }

private:
    std::weak_ptr<SMTPMessage> lastMessage_;
    std::string toAddress_, serverName_, portNumber_;
    std::string relayProblem_;
};

} // namespace quillan::messages
