#pragma once
// The root screens of the sharing and messaging subsystem that the shell creates: the message
// senders (e-mail or form post) and the community profile. Only what the shell hands them is
// wired in so far; the sending itself arrives with the messaging work.

#include "src/screens/MasterController.h"

#include <string>

namespace quillan::social {

class MessageViewController : public screens::MasterController {
public:
    MessageViewController() = default;
    MessageViewController(const std::string& nibName, const std::string& bundle)
        : MasterController(nibName, bundle) {}

    bool useEncryption() const { return useEncryption_; }
    void setUseEncryption(bool on) { useEncryption_ = on; }
    bool includeLocation() const { return includeLocation_; }
    void setIncludeLocation(bool on) { includeLocation_ = on; }

    std::string describeController() const override;
    std::string summaryKind() const override { return "message form"; }
    std::vector<std::string> summaryLines() const override;

private:
    bool useEncryption_ = false;
    bool includeLocation_ = false;
};

// Sends by e-mail through the relay the shell wrote to the user defaults.
class EmailViewController : public MessageViewController {
public:
    using MessageViewController::MessageViewController;
    void viewDidLoad() override;
    const std::string& toAddress() const { return toAddress_; }
    const std::string& serverName() const { return serverName_; }
    const std::string& portNumber() const { return portNumber_; }
    std::string describeController() const override;
    std::string summaryKind() const override { return "e-mail form"; }
    std::vector<std::string> summaryLines() const override;

private:
    std::string toAddress_, serverName_, portNumber_;
};

// Sends as a form post to the module's address.
class SendMessageViewController : public MessageViewController {
public:
    using MessageViewController::MessageViewController;
};

// The community module's profile screen; its settings come from the user defaults.
class NingProfileViewController : public screens::MasterController {
public:
    void viewDidLoad() override;
    const std::string& subdomain() const { return subdomain_; }
    bool hasConsumerCredentials() const { return hasCredentials_; }
    std::string describeController() const override;
    std::string summaryKind() const override { return "community profile"; }
    std::vector<std::string> summaryLines() const override;

private:
    std::string subdomain_;
    bool hasCredentials_ = false;
};

} // namespace quillan::social
