#include "src/kestrel/KestrelReportPoster.h"

namespace quillan::kestrel {

void KestrelSendCancellation::setCancelHandler(std::function<void()> handler) {
    {
        std::lock_guard lock(mutex_);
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
        if (cancelled_.exchange(true)) return;
        handler = std::move(handler_);
    }
    if (handler) handler();
}

KestrelReportReply postSessionReport(const KestrelReportRequest&, KestrelSendCancellation&) { return {}; }

} // namespace quillan::kestrel
