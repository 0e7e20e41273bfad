#pragma once
// Main thread only.
// The message screen of a module that posts its messages as a form to the module's own address.

#include "src/net/HTTPRequest.h"
#include "src/messages/MessageViewController.h"

namespace quillan::messages {

// Posts device_id, application_name, application_id, with locations lat, lng and compass, and
// message as form fields (every value through formatString), and the photo as the file "photo"
// ("selected_picture.jpg", "image/jpeg", through formatData) to the url of the configuration's
// module at moduleIndex, read when the message goes. Only a 2xx reply counts as sent.
class SendMessageViewController : public MessageViewController, public net::HTTPRequestDelegate {
public:
    using MessageViewController::MessageViewController;
    ~SendMessageViewController() override;

    void sendMessage(const std::string& message, const std::optional<foundation::Data>& jpeg,
                     const std::optional<location::Location>& location) override;
    void requestFinished(const net::HTTPRequestPtr& request) override;
    void requestFailed(const net::HTTPRequestPtr& request) override;

    // Adds where the form goes.
    std::vector<std::string> summaryLines() const override;

    // The request in flight, if any.
    net::HTTPRequestPtr request() const { return request_; }

private:
    // The url of this screen's module in the configuration now ("" without one).
    std::string moduleURL() const;

    net::HTTPRequestPtr request_;
};

} // namespace quillan::messages
