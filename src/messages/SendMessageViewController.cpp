#include "src/messages/SendMessageViewController.h"

#include "platform/foundation/Log.h"
#include "src/core/GlobalVariables.h"
#include "src/net/FormDataRequest.h"

#include <utility>
#include <vector>

namespace quillan::messages {

SendMessageViewController::~SendMessageViewController() {
    if (request_) {
        request_->setDelegate({});
        request_->cancel();
    }
}

std::string SendMessageViewController::moduleURL() const {
    if (moduleIndex() < 0) return "";
    return core::GlobalVariables::textForKeyPath("modules." + std::to_string(moduleIndex()) + ".fields.url").value_or("");
}

std::vector<std::string> SendMessageViewController::summaryLines() const {
    std::vector<std::string> lines{"posts to: " + (moduleURL().empty() ? std::string("(no address)") : moduleURL())};
    for (auto& line : MessageViewController::summaryLines()) lines.push_back(std::move(line));
    return lines;
}

void SendMessageViewController::sendMessage(const std::string& message, const std::optional<foundation::Data>& jpeg,
                                            const std::optional<location::Location>& location) {
    // This screen's own module, whatever tab is selected, and its address as configured now.
    const std::string url = moduleURL();
    QLOG(this, "url is %s", url.c_str());

    std::vector<std::pair<const char*, std::string>> fields{
        {"device_id", deviceID()}, {"application_name", applicationName()}, {"application_id", applicationID()}};
    // Without a fix there is no position to send: the fields are left out, never sent as 0, 0.
    if (includeLocation() && location) {
        fields.emplace_back("lat", foundation::stringWithFormat("%f", location->coordinate().latitude));
        fields.emplace_back("lng", foundation::stringWithFormat("%f", location->coordinate().longitude));
        fields.emplace_back("compass", foundation::stringWithFormat("%f", location->course()));
    }
    fields.emplace_back("message", message);

    // Every value is formatted before anything goes: a value that cannot be encrypted stops the
    // whole message rather than let it out in the clear or in part.
    auto request = net::FormDataRequest::requestWithURL(std::string_view(url));
    for (auto& [name, value] : fields) {
        auto formatted = formatString(std::move(value));
        if (!formatted) return messageDidFail(encryptionMissingError(false));
        request->setPostValue(foundation::Value(std::move(*formatted)), name);
    }
    if (jpeg) {
        auto photo = formatData(*jpeg);
        if (!photo) return messageDidFail(encryptionMissingError(true));
        request->setData(*photo, "selected_picture.jpg", "image/jpeg", "photo");
    }
    request->setDelegate(std::weak_ptr<net::HTTPRequestDelegate>(
        std::static_pointer_cast<SendMessageViewController>(shared_from_this())));
    request_ = request;
    request->startAsynchronous();
    QLOG(this, "submitting request for send message");
}

void SendMessageViewController::requestFinished(const net::HTTPRequestPtr& request) {
    if (request != request_) return;
    request_.reset();
    const int status = request->responseStatusCode();
    if (status >= 200 && status < 300) return messageWasSent();
    // An error page is no delivery: the user keeps the message and can send it again.
    messageDidFail(foundation::Error::withDescription(
        kHTTPStatusErrorDomain, status,
        foundation::stringWithFormat("The message server answered with HTTP status %d.", status)));
}

void SendMessageViewController::requestFailed(const net::HTTPRequestPtr& request) {
    if (request != request_) return;
    request_.reset();
    messageDidFail(request->error().value_or(foundation::Error::withDescription(
        net::kHTTPRequestErrorDomain, net::kConnectionFailureErrorType, "The message could not be sent.")));
}

} // namespace quillan::messages
