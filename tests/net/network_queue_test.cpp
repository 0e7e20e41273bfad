// The network queue: width, suspension, one queue-finished call, cancel-on-failure, HEAD requests.
#include "src/net/NetworkQueue.h"

#include "src/net/FormDataRequest.h"
#include "tests/net/http_support.h"

#include <thread>

using namespace quillan;
using namespace quillan::net;
using quillan::test::HTTPServerReply;
using quillan::test::HTTPServerRequest;
using quillan::test::LoopbackHTTPServer;

namespace {

// Tallies what a queue reports, so that a test can wait for a count and then compare it. The
// counters are plain ints, read by the waiting predicates while the main run loop turns, so the
// callbacks have to arrive on that same thread.
class QueueOwner : public HTTPRequestDelegate {
public:
    void started(const HTTPRequestPtr&) { ++startedCount; }
    void finished(const HTTPRequestPtr&) { ++finishedCount; }
    // The codes let a test tell a cancelled request from a refused one. A request without an error
    // still counts as failed, so codes can be shorter than failedCount.
    void failed(const HTTPRequestPtr& r) {
        ++failedCount;
        if (r->error()) codes.push_back(r->error()->code);
    }
    void queueDone(const NetworkQueuePtr& q) {
        ++queueFinishedCount;
        lastQueue = q;
    }
    int startedCount = 0, finishedCount = 0, failedCount = 0, queueFinishedCount = 0;
    std::vector<long long> codes;
    NetworkQueuePtr lastQueue;
};

// The selectors point at members of QueueOwner, so they go in together with a delegate of that
// type. The owner is returned because the tests read their counts from it.
std::shared_ptr<QueueOwner> attachOwner(const NetworkQueuePtr& queue) {
    auto owner = std::make_shared<QueueOwner>();
    queue->setDelegate(owner);
    queue->setRequestDidStartSelector(HTTPRequest::selector(&QueueOwner::started));
    queue->setRequestDidFinishSelector(HTTPRequest::selector(&QueueOwner::finished));
    queue->setRequestDidFailSelector(HTTPRequest::selector(&QueueOwner::failed));
    queue->setQueueDidFinishSelector(NetworkQueue::queueSelector(&QueueOwner::queueDone));
    return owner;
}

// The callbacks come while the main loop runs, so a test has to turn it here rather than sleep.
// The time limit makes a missing callback fail the caller's assertion instead of hanging the
// program.
bool pumpUntil(const std::function<bool()>& done, double seconds = 20) {
    return foundation::RunLoop::main().runUntil(done, seconds);
}

} // namespace

TEST(NetworkQueue, StartsOnlyAfterGoAndNeverExceedsItsWidth) {
    // Both widths are below the six requests added, so the width is what limits how many run
    // together.
    for (int width : {2, 4}) {
        LoopbackHTTPServer server([](const HTTPServerRequest&) {
            HTTPServerReply reply = HTTPServerReply::ok("x");
            // Holding each reply back makes the requests overlap at the server. With instant
            // replies they might pass one after another, and the lower bound of 2 below would not
            // be reached.
            reply.delay = 0.15;
            return reply;
        });
        auto queue = NetworkQueue::queue();
        queue->setMaxConcurrentOperationCount(width);
        auto owner = attachOwner(queue);
        for (int i = 0; i < 6; ++i) queue->addOperation(HTTPRequest::requestWithURL(server.url("/r" + std::to_string(i))));
        EXPECT_EQ(queue->requestsCount(), 6);
        // Accurate progress is not switched on here, so a request weighs one unit in either total
        // whatever its real size: six requests give 6 and 6.
        EXPECT_EQ(queue->totalBytesToDownload(), 6u);
        EXPECT_EQ(queue->totalBytesToUpload(), 6u);
        // The predicate is never true, so the loop runs for the full 0.1 seconds, time in which a
        // request started too early would reach the server.
        foundation::RunLoop::main().runUntil([] { return false; }, 0.1);
        EXPECT_EQ(server.requestCount(), 0) << "suspended until go";

        queue->go();
        ASSERT_TRUE(pumpUntil([&] { return owner->queueFinishedCount == 1; }));
        EXPECT_EQ(owner->finishedCount, 6);
        EXPECT_EQ(server.requestCount(), 6);
        // The width is a strict upper bound. The lower bound stays at 2 even for width 4, as how
        // many really overlap depends on timing.
        EXPECT_LE(server.maxConcurrentRequests(), width);
        EXPECT_GE(server.maxConcurrentRequests(), 2);
        EXPECT_EQ(owner->lastQueue, queue);
    }
}

TEST(NetworkQueue, OneQueueFinishedCallForAMixOfOutcomes) {
    LoopbackHTTPServer server([](const HTTPServerRequest&) { return HTTPServerReply::ok("fine"); });
    auto queue = NetworkQueue::queue();
    // With cancelling on, the refused /gone could take /a or /b with it, and the mix of two
    // successes and one failure would be lost.
    queue->setShouldCancelAllRequestsOnFailure(false);
    auto owner = attachOwner(queue);
    queue->addOperation(HTTPRequest::requestWithURL(server.url("/a")));
    queue->addOperation(HTTPRequest::requestWithURL(test::refusedURL("/gone")));
    queue->addOperation(HTTPRequest::requestWithURL(server.url("/b")));
    queue->go();
    // Waits for the three outcomes and not for the queue's own call. The extra 0.1 seconds after
    // it gives a second queue-finished call the chance to show up.
    ASSERT_TRUE(pumpUntil([&] { return owner->finishedCount + owner->failedCount == 3; }));
    foundation::RunLoop::main().runUntil([] { return false; }, 0.1);
    EXPECT_EQ(owner->finishedCount, 2);
    EXPECT_EQ(owner->failedCount, 1);
    EXPECT_EQ(owner->queueFinishedCount, 1);
    EXPECT_EQ(queue->requestsCount(), 0);
}

TEST(NetworkQueue, TheFirstFailureCancelsTheRestOnlyWhenAskedTo) {
    for (bool cancelOnFailure : {true, false}) {
        LoopbackHTTPServer server([](const HTTPServerRequest&) {
            HTTPServerReply reply = HTTPServerReply::ok("slow");
            // Half a second keeps both slow replies outstanding while the refused connection fails
            // at once, so there is still something left to cancel.
            reply.delay = 0.5;
            return reply;
        });
        auto queue = NetworkQueue::queue();
        queue->setShouldCancelAllRequestsOnFailure(cancelOnFailure);
        auto owner = attachOwner(queue);
        queue->addOperation(HTTPRequest::requestWithURL(server.url("/slow1")));
        queue->addOperation(HTTPRequest::requestWithURL(server.url("/slow2")));
        // Added last, so the cancelling case relies on the queue's default width letting this one
        // run beside the two slow requests.
        queue->addOperation(HTTPRequest::requestWithURL(test::refusedURL("/gone")));
        queue->go();
        ASSERT_TRUE(pumpUntil([&] { return owner->queueFinishedCount == 1; }));
        if (cancelOnFailure) {
            // One refusal and two cancellations make three failures, and two of the three codes
            // are the cancellation code. In the other branch the slow requests outlive the refusal
            // and finish.
            EXPECT_EQ(owner->failedCount, 3);
            EXPECT_EQ(std::count(owner->codes.begin(), owner->codes.end(), kRequestCancelledErrorType), 2);
        } else {
            EXPECT_EQ(owner->failedCount, 1);
            EXPECT_EQ(owner->finishedCount, 2);
        }
    }
}

TEST(NetworkQueue, AccurateProgressPutsHeadRequestsAheadOfSuspendedGets) {
    LoopbackHTTPServer server([](const HTTPServerRequest&) { return HTTPServerReply::ok("0123456789"); });
    auto queue = NetworkQueue::queue();
    queue->setShowAccurateProgress(true);
    // One request at a time makes the order in the server's log the order in which the queue ran
    // them.
    queue->setMaxConcurrentOperationCount(1);
    auto owner = attachOwner(queue);
    queue->addOperation(HTTPRequest::requestWithURL(server.url("/get-before-go")));
    auto post = FormDataRequest::requestWithURL(server.url("/post"));
    // The value is the first argument and the key the second. With accurate progress the upload
    // total counts body bytes, so this post adds 3 and the GET before it adds none.
    post->setPostValue("v", "k");
    queue->addOperation(post);
    EXPECT_EQ(queue->totalBytesToUpload(), 3u); // "k=v"
    queue->go();
    ASSERT_TRUE(pumpUntil([&] { return owner->queueFinishedCount == 1; }));
    // The queue has already drained and reported once. A request added now runs without another go
    // and brings a second queue-finished call.
    queue->addOperation(HTTPRequest::requestWithURL(server.url("/get-after-go")));
    ASSERT_TRUE(pumpUntil([&] { return owner->queueFinishedCount == 2; }));

    std::vector<std::string> seen;
    for (const auto& r : server.receivedRequests()) seen.push_back(r.method + " " + r.target);
    // Three requests give four arrivals: the GET added before go is preceded by a HEAD, while the
    // post and the GET added after go are not.
    EXPECT_EQ(seen, (std::vector<std::string>{"HEAD /get-before-go", "GET /get-before-go", "POST /post",
                                              "GET /get-after-go"}));
    EXPECT_EQ(owner->startedCount, 3) << "HEAD requests report through their main request";
}

// The queue's progress bars add up its requests: each of two posts counts half of each bar.
TEST(NetworkQueue, ProgressDelegatesShowTheSumOverEveryRequest) {
    LoopbackHTTPServer server([](const HTTPServerRequest& r) { return HTTPServerReply::ok("body of " + r.target); });
    auto queue = NetworkQueue::queue();
    queue->setMaxConcurrentOperationCount(1);
    auto owner = attachOwner(queue);
    auto download = std::make_shared<net::testing::RecordingDelegate>();
    auto upload = std::make_shared<net::testing::RecordingDelegate>();
    queue->setDownloadProgressDelegate(download);
    queue->setUploadProgressDelegate(upload);
    for (const char* path : {"/first", "/second"}) {
        auto r = HTTPRequest::requestWithURL(server.url(path));
        r->appendPostData(foundation::dataFromString(path));
        queue->addOperation(r);
    }
    queue->go();
    ASSERT_TRUE(pumpUntil([&] { return owner->queueFinishedCount == 1; }));
    // With two requests of equal weight the bar reads 0/2, 1/2 and 2/2. Comparing whole vectors
    // also rules out repeated or in-between values, and these three floats are exact.
    EXPECT_EQ(download->progress, (std::vector<float>{0.0f, 0.5f, 1.0f}));
    EXPECT_EQ(upload->progress, (std::vector<float>{0.0f, 0.5f, 1.0f}));
}

TEST(NetworkQueue, ResetLeavesItSuspendedAndUnconfigured) {
    LoopbackHTTPServer server([](const HTTPServerRequest&) { return HTTPServerReply::ok("x"); });
    auto queue = NetworkQueue::queue();
    auto owner = attachOwner(queue);
    queue->setShouldCancelAllRequestsOnFailure(false);
    queue->go();
    queue->reset();
    EXPECT_TRUE(queue->isSuspended());
    // The owner is still held by this test, so the null comes from reset and not from an expired
    // delegate.
    EXPECT_EQ(queue->delegate(), nullptr);
    EXPECT_FALSE(queue->shouldCancelAllRequestsOnFailure());
    queue->addOperation(HTTPRequest::requestWithURL(server.url("/later")));
    foundation::RunLoop::main().runUntil([] { return false; }, 0.1);
    EXPECT_EQ(server.requestCount(), 0);
    queue->go();
    // Reset took the delegate away, so no counter moves. The server's log and the queue's own
    // count show that the request ran.
    ASSERT_TRUE(pumpUntil([&] { return server.requestCount() == 1 && queue->requestsCount() == 0; }));
}

TEST(NetworkQueue, OnlyRequestsMayJoin) {
    auto queue = NetworkQueue::queue();
    try {
        queue->addOperation(foundation::BlockOperation::create([] {}));
        FAIL() << "no exception";
    } catch (const foundation::Exception& e) {
        EXPECT_EQ(e.name(), "AttemptToAddInvalidRequest");
        EXPECT_EQ(e.reason(), "Attempted to add an object that was not an HTTPRequest to an NetworkQueue");
    }
    // The refused operation must leave no trace in the count, which a queue-finished call would
    // otherwise wait on.
    EXPECT_EQ(queue->requestsCount(), 0);
}

TEST(NetworkQueue, CopyCarriesTheOwnerSettingsButNoOperations) {
    auto queue = NetworkQueue::queue();
    auto owner = attachOwner(queue);
    queue->setShouldCancelAllRequestsOnFailure(false);
    queue->setUserInfo(foundation::Dictionary{{"tag", 7}});
    queue->addOperation(HTTPRequest::requestWithURL("http://127.0.0.1:9/x"));
    auto copy = queue->copy();
    EXPECT_TRUE(copy->isSuspended());
    EXPECT_EQ(copy->delegate(), owner);
    EXPECT_FALSE(copy->shouldCancelAllRequestsOnFailure());
    EXPECT_EQ(copy->userInfo()["tag"].integerValue(), 7);
    EXPECT_EQ(copy->operationCount(), 0u);
    // The queue is still suspended, so go follows the cancellation to let the cancelled operation
    // leave. This is tidying up, so the result of the wait is not checked.
    queue->cancelAllOperations();
    queue->go();
    pumpUntil([&] { return queue->operationCount() == 0; }, 5);
}
