#pragma once
// A group of requests run with a limited width, with one place for the owner to hear about them:
// per-request selectors, one queue-finished selector and progress summed over every request. It
// starts suspended and runs only after go(); by default the first failure cancels the rest.

#include "platform/foundation/OperationQueue.h"
#include "src/net/HTTPRequest.h"

#include <cstdint>

namespace quillan::net {

class NetworkQueue;
using NetworkQueuePtr = std::shared_ptr<NetworkQueue>;

class NetworkQueue : public foundation::OperationQueue, public HTTPRequestDelegate, public ProgressDelegate {
public:
    using Selector = HTTPRequest::Selector;
    using QueueSelector = std::function<void(HTTPRequestDelegate&, const NetworkQueuePtr&)>;
    template <class T> static QueueSelector queueSelector(void (T::*method)(const NetworkQueuePtr&)) {
        return [method](HTTPRequestDelegate& d, const NetworkQueuePtr& q) {
            if (auto* t = dynamic_cast<T*>(&d)) (t->*method)(q);
        };
    }

    static constexpr const char* kInvalidRequestException = "AttemptToAddInvalidRequest";

    NetworkQueue();
    static NetworkQueuePtr queue();
    // A fresh (suspended) queue with the same owner settings and no operations.
    NetworkQueuePtr copy() const;

    void go();
    // Raises "AttemptToAddInvalidRequest" for anything but a request.
    void addOperation(const std::shared_ptr<foundation::Operation>& operation) override;
    void cancelAllOperations() override;
    void reset();

    std::shared_ptr<HTTPRequestDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<HTTPRequestDelegate> delegate) { delegate_ = std::move(delegate); }
    void setRequestDidStartSelector(Selector s) { requestDidStartSelector_ = std::move(s); }
    void setRequestDidReceiveResponseHeadersSelector(Selector s) { requestDidReceiveResponseHeadersSelector_ = std::move(s); }
    void setRequestDidFinishSelector(Selector s) { requestDidFinishSelector_ = std::move(s); }
    void setRequestDidFailSelector(Selector s) { requestDidFailSelector_ = std::move(s); }
    void setQueueDidFinishSelector(QueueSelector s) { queueDidFinishSelector_ = std::move(s); }
    std::shared_ptr<ProgressDelegate> uploadProgressDelegate() const { return uploadProgressDelegate_.lock(); }
    void setUploadProgressDelegate(std::weak_ptr<ProgressDelegate> delegate);
    std::shared_ptr<ProgressDelegate> downloadProgressDelegate() const { return downloadProgressDelegate_.lock(); }
    void setDownloadProgressDelegate(std::weak_ptr<ProgressDelegate> delegate);

    bool shouldCancelAllRequestsOnFailure() const { return shouldCancelAllRequestsOnFailure_; }
    void setShouldCancelAllRequestsOnFailure(bool v) { shouldCancelAllRequestsOnFailure_ = v; }
    bool showAccurateProgress() const { return showAccurateProgress_; }
    void setShowAccurateProgress(bool v) { showAccurateProgress_ = v; }
    int requestsCount() const { return requestsCount_; }
    const foundation::Dictionary& userInfo() const { return userInfo_; }
    void setUserInfo(foundation::Dictionary info) { userInfo_ = std::move(info); }
    std::uint64_t bytesUploadedSoFar() const { return bytesUploadedSoFar_; }
    std::uint64_t totalBytesToUpload() const { return totalBytesToUpload_; }
    std::uint64_t bytesDownloadedSoFar() const { return bytesDownloadedSoFar_; }
    std::uint64_t totalBytesToDownload() const { return totalBytesToDownload_; }

    // What the queue's requests tell it, on the main thread.
    void requestStarted(const HTTPRequestPtr& request) override;
    void requestReceivedResponseHeaders(const HTTPRequestPtr& request) override;
    void requestFinished(const HTTPRequestPtr& request) override;
    void requestFailed(const HTTPRequestPtr& request) override;
    void requestDidReceiveBytes(const HTTPRequestPtr& request, long long bytes) override;
    void requestDidSendBytes(const HTTPRequestPtr& request, long long bytes) override;
    void requestIncrementDownloadSizeBy(const HTTPRequestPtr& request, long long bytes) override;
    void requestIncrementUploadSizeBy(const HTTPRequestPtr& request, long long bytes) override;
    // A request without a delegate of its own hands its credential questions to the queue,
    // which answers for them only when its own delegate does.
    bool respondsToAuthenticationNeeded() const override;
    bool respondsToProxyAuthenticationNeeded() const override;
    void authenticationNeededForRequest(const HTTPRequestPtr& request) override;
    void proxyAuthenticationNeededForRequest(const HTTPRequestPtr& request) override;

protected:
    // Requests start on the network thread, where they run.
    void startOperation(const std::shared_ptr<foundation::Operation>& operation) override;

private:
    void addHEADOperation(const HTTPRequestPtr& request);
    void resetProgressDelegate(const std::shared_ptr<ProgressDelegate>& delegate);
    void checkQueueFinished();
    NetworkQueuePtr selfQueue() { return std::static_pointer_cast<NetworkQueue>(shared_from_this()); }

    std::weak_ptr<HTTPRequestDelegate> delegate_;
    Selector requestDidStartSelector_, requestDidReceiveResponseHeadersSelector_, requestDidFinishSelector_,
        requestDidFailSelector_;
    QueueSelector queueDidFinishSelector_;
    std::weak_ptr<ProgressDelegate> uploadProgressDelegate_, downloadProgressDelegate_;
    // Sums over every request; 64-bit and wrapping, so a negative amount takes back.
    std::uint64_t bytesUploadedSoFar_ = 0, totalBytesToUpload_ = 0, bytesDownloadedSoFar_ = 0,
                  totalBytesToDownload_ = 0;
    bool shouldCancelAllRequestsOnFailure_ = true;
    int requestsCount_ = 0;
    bool showAccurateProgress_ = false;
    foundation::Dictionary userInfo_;
};

} // namespace quillan::net
