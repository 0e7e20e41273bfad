#include "src/social/MessageViewController.h"

#include "platform/foundation/UserDefaults.h"

namespace quillan::social {

std::string MessageViewController::describeController() const {
    return MasterController::describeController() + (useEncryption_ ? " encrypted" : "") +
           (includeLocation_ ? " with-location" : "");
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

std::string NingProfileViewController::describeController() const {
    return MasterController::describeController() + (subdomain_.empty() ? "" : " subdomain=" + subdomain_);
}

} // namespace quillan::social
