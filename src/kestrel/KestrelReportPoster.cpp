/*
 * Delivers one finished report and lets another thread call the delivery off. The answer comes
 * from a saved response or from an HTTP POST and is boiled down to delivered or not, a body, and a
 * reason in words. The cancellation object goes down to that POST; its flag and handler change
 * under one mutex, and the handler is called after the mutex is released.
 */
#include "src/kestrel/KestrelReportPoster.h"

#include "src/kestrel/KestrelHTTP.h"

namespace quillan::kestrel {

void KestrelSendCancellation::setCancelHandler(std::function<void()> handler) {
    {
        std::lock_guard lock(mutex_);
        // The flag is tested under the lock cancel() sets it under, so a handler is either stored
        // in time for cancel() or run here.
        if (!cancelled_.load()) {
            handler_ = std::move(handler);
            return;
        }
    }
    if (handler) handler();
}

void KestrelSendCancellation::cancel() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        // The first call alone gets past the exchange, so a stored handler runs once at most.
        if (cancelled_.exchange(true)) return;
        handler = std::move(handler_);
    }
    if (handler) handler();
}

KestrelReportReply postSessionReport(const KestrelReportRequest& request, KestrelSendCancellation& cancellation) {
    std::optional<KestrelHTTPResponse> response;
    if (!request.savedResponseURL.empty()) {
        // A kept answer stands in for the server's: nothing is sent.
        response = KestrelHTTPResponse::readFromURL(request.savedResponseURL);
    } else {
        response = KestrelHTTPEater::sendMethod("POST", request.serverURL, request.body, request.headerFields,
                                                static_cast<int>(request.timeoutInterval), request.useWebView,
                                                &cancellation, request.deadline);
        if (response && request.saveResponse) response->saveToDisk();
    }
    KestrelReportReply reply;
    if (!response) return reply; // handed to a web view: nobody hears how it went
    reply.delivered = response->isSuccess();
    if (response->body()) reply.body = *response->body();
    if (!reply.delivered) {
        if (response->error()) reply.failure = response->error()->localizedDescription();
        // Status 0 counts as no status and leaves "no answer"; 503 without an error text gives
        // "the server answered 503".
        if (reply.failure.empty() && response->statusCode() != 0)
            reply.failure = "the server answered " + std::to_string(response->statusCode());
        if (reply.failure.empty()) reply.failure = "no answer";
    }
    return reply;
}

} // namespace quillan::kestrel
