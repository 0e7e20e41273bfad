/*
 * Turns the settings of the message and community screens into the text that describes them. The
 * e-mail and community screens copy their settings from the user defaults in viewDidLoad, and the
 * description and summary methods read only those copies. Before the view loads the copies are
 * empty, and a later change to the defaults stays unseen until viewDidLoad runs again.
 */
#include "src/social/MessageViewController.h"

#include "platform/foundation/UserDefaults.h"

namespace quillan::social {

// Flags append in a fixed order: with both on, the base text gains " encrypted with-location".
std::string MessageViewController::describeController() const {
    return MasterController::describeController() + (useEncryption_ ? " encrypted" : "") +
           (includeLocation_ ? " with-location" : "");
}

std::vector<std::string> MessageViewController::summaryLines() const {
    std::vector<std::string> lines;
    if (useEncryption_) lines.push_back("fields are encrypted");
    if (includeLocation_) lines.push_back("sends the location");
    return lines;
}

std::vector<std::string> EmailViewController::summaryLines() const {
    std::vector<std::string> lines = {"to: " + toAddress_};
    // A port shows only behind a server name: "relay.local" and "25" give "relay: relay.local:25",
    // while a port alone adds no line.
    if (!serverName_.empty()) lines.push_back("relay: " + serverName_ + (portNumber_.empty() ? "" : ":" + portNumber_));
    // The loop keeps the returned temporary vector alive, so its strings can be moved out.
    for (auto& line : MessageViewController::summaryLines()) lines.push_back(std::move(line));
    return lines;
}

void EmailViewController::viewDidLoad() {
    MessageViewController::viewDidLoad();
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    toAddress_ = defaults->objectForKey("toAddress").stringValue();
    serverName_ = defaults->objectForKey("servername").stringValue();
    portNumber_ = defaults->objectForKey("portNumber").stringValue();
}

std::string EmailViewController::describeController() const {
    return MessageViewController::describeController() + (toAddress_.empty() ? "" : " to=" + toAddress_);
}

void NingProfileViewController::viewDidLoad() {
    MasterController::viewDidLoad();
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    subdomain_ = defaults->objectForKey("NING_SUBDOMAIN").stringValue();
    hasCredentials_ = !defaults->objectForKey("NING_CONSUMER_KEY").stringValue().empty() &&
                      !defaults->objectForKey("NING_CONSUMER_SECRET").stringValue().empty();
}

std::vector<std::string> NingProfileViewController::summaryLines() const {
    // An empty subdomain still yields a line here, whereas describeController leaves it out.
    return {"community: " + (subdomain_.empty() ? std::string("(none)") : subdomain_)};
}

std::string NingProfileViewController::describeController() const {
    return MasterController::describeController() + (subdomain_.empty() ? "" : " subdomain=" + subdomain_);
}

} // namespace quillan::social
