#pragma once
// What a session send hands to the transport, and what it gets back. The send routine decides
// what to send and what to do with the answer; the poster only delivers the report.

#include "platform/foundation/Value.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quillan::kestrel {

struct KestrelReportRequest {
    std::string serverURL;        // where the report is posted
    std::string savedResponseURL; // when set, the answer is read from there and nothing is sent
    foundation::Dictionary headerFields;
    // The finished session blocks the report carries, in order: the saved ones, then (for pause
    // and end reports) the current session's.
    std::vector<foundation::Data> sessionBlocks;
    foundation::Data body; // the report: its header, then those blocks
    bool requestAds = false;
    double timeoutInterval = 20;  // idleness
    double deadline = 0;          // the whole send, however steadily the server answers (0: none)
    bool useWebView = false;
    bool saveResponse = false; // debug mode keeps every answer on disk
};

struct KestrelReportReply {
    bool delivered = false; // the server took the report
    foundation::Data body;
    // Why a report was not delivered, as a user reads it ("" when it was, or when nobody heard).
    std::string failure = {};
};

// Termination cancels the sends still running; a poster that waits on the network checks
// isCancelled() or registers a handler and then answers promptly (without needing the main
// loop, which termination may be blocking).
class KestrelSendCancellation {
public:
    bool isCancelled() const { return cancelled_.load(); }
    // Runs at once when already cancelled; otherwise when cancel() is called (on its thread).
    void setCancelHandler(std::function<void()> handler);
    void cancel();

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::function<void()> handler_;
};

using KestrelReportPoster =
    std::function<KestrelReportReply(const KestrelReportRequest& request, KestrelSendCancellation& cancellation)>;

// The SDK's own poster: POSTs the body to the server address (or reads the answer kept at the
// saved-response address, sending nothing); delivered means a status from 200 to 399.
KestrelReportReply postSessionReport(const KestrelReportRequest& request, KestrelSendCancellation& cancellation);

} // namespace quillan::kestrel
