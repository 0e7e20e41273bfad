/*
 * Runs a group of HTTP requests and folds their reports into one set of callbacks and one upload
 * and one download total. Requests can be added while the queue is suspended; go() releases them,
 * and each starts on the network thread. Reports are passed on to a weakly held delegate. Adding a
 * request raises requestsCount_, a finish or failure lowers it, and at zero the queue-finished
 * selector is called. The queue hands out shared pointers to itself, so a shared_ptr has to own it
 * before requests are added.
 */
#include "src/net/NetworkQueue.h"

#include "platform/foundation/Error.h"
#include "src/net/HTTPRequestInternal.h"

namespace quillan::net {

NetworkQueue::NetworkQueue() {
    setMaxConcurrentOperationCount(4);
    // Starting suspended lets a whole batch be added first; it is also the only state in which
    // addOperation() puts a HEAD before a GET.
    setSuspended(true);
}

NetworkQueuePtr NetworkQueue::queue() { return std::make_shared<NetworkQueue>(); }

NetworkQueuePtr NetworkQueue::copy() const {
    // The constructor gives the new queue a width of four and leaves it suspended; counts and byte
    // totals start at zero.
    auto q = std::make_shared<NetworkQueue>();
    q->delegate_ = delegate_;
    q->requestDidStartSelector_ = requestDidStartSelector_;
    q->requestDidFinishSelector_ = requestDidFinishSelector_;
    q->requestDidFailSelector_ = requestDidFailSelector_;
    q->queueDidFinishSelector_ = queueDidFinishSelector_;
    q->uploadProgressDelegate_ = uploadProgressDelegate_;
    q->downloadProgressDelegate_ = downloadProgressDelegate_;
    q->shouldCancelAllRequestsOnFailure_ = shouldCancelAllRequestsOnFailure_;
    q->showAccurateProgress_ = showAccurateProgress_;
    q->userInfo_ = userInfo_;
    return q;
}

void NetworkQueue::go() { setSuspended(false); }

void NetworkQueue::addOperation(const std::shared_ptr<foundation::Operation>& operation) {
    auto request = std::dynamic_pointer_cast<HTTPRequest>(operation);
    if (!request)
        throw foundation::Exception(kInvalidRequestException,
                                    "Attempted to add an object that was not an HTTPRequest to an NetworkQueue");
    ++requestsCount_;
    if (showAccurateProgress_) {
        // The body has to be built before postLength() is added to the upload total below.
        request->buildPostBody();
        if (request->requestMethod() == "GET" && isSuspended()) {
            // A suspended queue starts nothing, so the dependency is in place before either
            // request can run. In a running queue the GET goes in alone.
            auto head = request->HEADRequest();
            addHEADOperation(head);
            request->addDependency(head);
            if (request->shouldResetDownloadProgress_) {
                resetProgressDelegate(request->downloadProgressDelegate());
                request->shouldResetDownloadProgress_ = false;
            }
        }
        totalBytesToUpload_ += request->postLength();
    } else {
        // Without accurate progress a request weighs one unit each way whatever its size, so three
        // requests raise each total by 3.
        totalBytesToDownload_ += 1;
        totalBytesToUpload_ += 1;
    }
    if (request->shouldResetUploadProgress_) {
        resetProgressDelegate(request->uploadProgressDelegate());
        request->shouldResetUploadProgress_ = false;
    }
    request->setShowAccurateProgress(showAccurateProgress_);
    request->setQueue(std::static_pointer_cast<HTTPRequestDelegate>(selfQueue()));
    OperationQueue::addOperation(request);
}

void NetworkQueue::startOperation(const std::shared_ptr<foundation::Operation>& operation) {
    auto self = selfQueue();
    // The captured pointers keep queue and operation alive until the network thread gets to them.
    detail::performOnNetworkThread([self, operation] { self->runOperation(operation); });
}

// Goes straight to the base class, because the override above would count the HEAD in
// requestsCount_ as one of the owner's requests.
void NetworkQueue::addHEADOperation(const HTTPRequestPtr& request) {
    request->setRequestMethod("HEAD");
    request->setQueuePriority(10); // ahead of everything the platform names
    request->setShowAccurateProgress(true);
    request->setQueue(std::static_pointer_cast<HTTPRequestDelegate>(selfQueue()));
    OperationQueue::addOperation(request);
}

void NetworkQueue::cancelAllOperations() {
    // Only the byte sums restart here; requestsCount_ is lowered by requestFinished() and
    // requestFailed() alone.
    bytesUploadedSoFar_ = totalBytesToUpload_ = bytesDownloadedSoFar_ = totalBytesToDownload_ = 0;
    OperationQueue::cancelAllOperations();
}

void NetworkQueue::reset() {
    cancelAllOperations();
    delegate_.reset();
    uploadProgressDelegate_.reset();
    downloadProgressDelegate_.reset();
    requestDidStartSelector_ = nullptr;
    requestDidReceiveResponseHeadersSelector_ = nullptr;
    requestDidFinishSelector_ = nullptr;
    requestDidFailSelector_ = nullptr;
    queueDidFinishSelector_ = nullptr;
    setSuspended(true);
}

void NetworkQueue::setUploadProgressDelegate(std::weak_ptr<ProgressDelegate> delegate) {
    uploadProgressDelegate_ = std::move(delegate);
    // Read back through the getter, since the parameter has been moved from.
    resetProgressDelegate(uploadProgressDelegate());
}

void NetworkQueue::setDownloadProgressDelegate(std::weak_ptr<ProgressDelegate> delegate) {
    downloadProgressDelegate_ = std::move(delegate);
    resetProgressDelegate(downloadProgressDelegate());
}

void NetworkQueue::resetProgressDelegate(const std::shared_ptr<ProgressDelegate>& delegate) {
    if (!delegate) return;
    detail::deliverOnMain([delegate] { delegate->setProgress(0.0f); });
}

void NetworkQueue::requestStarted(const HTTPRequestPtr& request) {
    auto d = delegate();
    if (d && requestDidStartSelector_) requestDidStartSelector_(*d, request);
}

void NetworkQueue::requestReceivedResponseHeaders(const HTTPRequestPtr& request) {
    auto d = delegate();
    if (d && requestDidReceiveResponseHeadersSelector_) requestDidReceiveResponseHeadersSelector_(*d, request);
}

void NetworkQueue::checkQueueFinished() {
    auto d = delegate();
    if (requestsCount_ == 0 && d && queueDidFinishSelector_) queueDidFinishSelector_(*d, selfQueue());
}

void NetworkQueue::requestFinished(const HTTPRequestPtr& request) {
    // Holds the queue through the callbacks, where the owner may drop its last reference.
    auto keep = selfQueue();
    --requestsCount_;
    auto d = delegate();
    // Called between the decrement and the finish check: if the delegate adds a request here, the
    // count goes 1, 0, 1 and the queue is not reported as finished.
    if (d && requestDidFinishSelector_) requestDidFinishSelector_(*d, request);
    checkQueueFinished();
}

void NetworkQueue::requestFailed(const HTTPRequestPtr& request) {
    auto keep = selfQueue();
    --requestsCount_;
    auto d = delegate();
    if (d && requestDidFailSelector_) requestDidFailSelector_(*d, request);
    checkQueueFinished();
    // With three requests, the first failure leaves a count of 2 and cancels the others; after the
    // last one the count is 0 and there is nothing to cancel.
    if (shouldCancelAllRequestsOnFailure_ && requestsCount_ > 0) cancelAllOperations();
}

void NetworkQueue::requestDidReceiveBytes(const HTTPRequestPtr&, long long bytes) {
    // A negative amount wraps and so subtracts: 500 plus -100 gives 400.
    bytesDownloadedSoFar_ += static_cast<std::uint64_t>(bytes);
    if (auto d = downloadProgressDelegate())
        HTTPRequest::updateProgressIndicator(d, static_cast<double>(bytesDownloadedSoFar_),
                                             static_cast<double>(totalBytesToDownload_));
}

void NetworkQueue::requestDidSendBytes(const HTTPRequestPtr&, long long bytes) {
    bytesUploadedSoFar_ += static_cast<std::uint64_t>(bytes);
    if (auto d = uploadProgressDelegate())
        HTTPRequest::updateProgressIndicator(d, static_cast<double>(bytesUploadedSoFar_),
                                             static_cast<double>(totalBytesToUpload_));
}

void NetworkQueue::requestIncrementDownloadSizeBy(const HTTPRequestPtr&, long long bytes) {
    totalBytesToDownload_ += static_cast<std::uint64_t>(bytes);
}

void NetworkQueue::requestIncrementUploadSizeBy(const HTTPRequestPtr&, long long bytes) {
    totalBytesToUpload_ += static_cast<std::uint64_t>(bytes);
}

bool NetworkQueue::respondsToAuthenticationNeeded() const {
    auto d = delegate();
    return d && d->respondsToAuthenticationNeeded();
}

bool NetworkQueue::respondsToProxyAuthenticationNeeded() const {
    auto d = delegate();
    return d && d->respondsToProxyAuthenticationNeeded();
}

void NetworkQueue::authenticationNeededForRequest(const HTTPRequestPtr& request) {
    auto d = delegate();
    // Asked again because the delegate is weakly held and may have gone since the first question.
    if (d && d->respondsToAuthenticationNeeded()) d->authenticationNeededForRequest(request);
}

void NetworkQueue::proxyAuthenticationNeededForRequest(const HTTPRequestPtr& request) {
    auto d = delegate();
    if (d && d->respondsToProxyAuthenticationNeeded()) d->proxyAuthenticationNeededForRequest(request);
}

} // namespace quillan::net
