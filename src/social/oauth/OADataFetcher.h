#pragma once
// Sends one signed request and waits for its reply (the request's 10-second time-out at most),
// then reports through one of two callbacks before fetch returns: finish with the ticket and the
// body whenever a reply came, its ticket succeeded only for a status below 400; fail with the
// ticket and the error when none came.

#include "platform/foundation/Error.h"
#include "src/social/oauth/OAMutableURLRequest.h"

#include <functional>
#include <memory>

namespace quillan::social {

class OADataFetcher {
public:
    using Finish = std::function<void(const OAServiceTicket&, const foundation::Data&)>;
    using Fail = std::function<void(const OAServiceTicket&, const foundation::Error&)>;
    // Token replies are short; anything longer than this is refused.
    static constexpr std::size_t kMaximumReplyLength = 1 << 20;

    void fetchDataWithRequest(std::shared_ptr<OAMutableURLRequest> request, Finish didFinish, Fail didFail);

    const std::shared_ptr<OAMutableURLRequest>& request() const { return request_; }
    const std::optional<network::URLResponse>& response() const { return response_; }
    const std::optional<foundation::Error>& error() const { return error_; }
    const foundation::Data& responseData() const { return responseData_; }

private:
    std::shared_ptr<OAMutableURLRequest> request_;
    std::optional<network::URLResponse> response_;
    std::optional<foundation::Error> error_;
    foundation::Data responseData_;
};

} // namespace quillan::social
