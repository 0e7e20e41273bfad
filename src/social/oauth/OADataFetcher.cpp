/*
 * Clears what the previous fetch left, signs the request and blocks on the send, so the accessors
 * already describe this fetch when a callback runs.
 */
#include "src/social/oauth/OADataFetcher.h"

#include "platform/network/URLConnection.h"

namespace quillan::social {

void OADataFetcher::fetchDataWithRequest(std::shared_ptr<OAMutableURLRequest> request, Finish didFinish, Fail didFail) {
    request_ = std::move(request);
    response_.reset();
    error_.reset();
    responseData_.clear();
    if (!request_) return;
    // Signing waits until here because prepare() reads the method, URL and body as they will be
    // sent.
    request_->prepare();
    network::URLResponse response;
    foundation::Error error;
    auto data = network::URLConnection::sendSynchronousRequest(*request_, &response, &error, kMaximumReplyLength);
    // Status 0 counts as no response, so response_ and the ticket's copy stay empty.
    if (response.statusCode() != 0) response_ = response;
    if (data) {
        responseData_ = std::move(*data);
        OAServiceTicket ticket{request_, response_, response.statusCode() < 400};
        if (didFinish) didFinish(ticket, responseData_);
        return;
    }
    error_ = error;
    OAServiceTicket ticket{request_, response_, false};
    if (didFail) didFail(ticket, error);
}

} // namespace quillan::social
