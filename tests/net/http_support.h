/*
 * Records what a request reports and lets a test wait for its end. One object can serve as both
 * request delegate and progress delegate: lifecycle and data callbacks go through a common note
 * that stores the event name and checks the thread, while byte counts add up in atomics. A test
 * sets the delegate up, starts the request, pumps the main loop until an end is recorded, and then
 * reads the fields.
 */
#pragma once
// Shared pieces of the request-engine tests: a delegate that records what reaches it (and on
// which thread), and a pump for the main run loop.

#include "platform/foundation/RunLoop.h"
#include "src/net/HTTPRequest.h"
#include "tests/support/LoopbackHTTPServer.h"
#include "tests/support/RefusedPort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace quillan::net::testing {

class RecordingDelegate : public HTTPRequestDelegate, public ProgressDelegate {
public:
    void requestStarted(const HTTPRequestPtr&) override { note("started"); }
    void requestReceivedResponseHeaders(const HTTPRequestPtr&) override { note("headers"); }
    void requestFinished(const HTTPRequestPtr& r) override {
        note("finished");
        finished = r;
    }
    void requestFailed(const HTTPRequestPtr& r) override {
        note("failed");
        failed = r;
        // The error is copied, so it can be examined apart from the request. Failures without an
        // error add no entry, so this list can be shorter than the count of "failed".
        if (r->error()) errors.push_back(*r->error());
    }
    bool respondsToRequestDidReceiveData() const override { return takesData; }
    void requestDidReceiveData(const HTTPRequestPtr&, const foundation::Data& data) override {
        note("data");
        // Chunks are added without the mutex, unlike event names and progress. Reading them is
        // meant for the main thread, after the end has been heard.
        chunks.push_back(data);
    }
    void setProgress(float p) override {
        std::lock_guard lock(mutex);
        progress.push_back(p);
    }
    void requestDidReceiveBytes(const HTTPRequestPtr&, long long n) override { received += n; }
    void requestDidSendBytes(const HTTPRequestPtr&, long long n) override { sent += n; }
    void requestIncrementDownloadSizeBy(const HTTPRequestPtr&, long long n) override { downloadSize += n; }
    void requestIncrementUploadSizeBy(const HTTPRequestPtr&, long long n) override { uploadSize += n; }

    int count(const std::string& event) const {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& e : events)
            if (e == event) ++n;
        return n;
    }
    // This takes the mutex through count, once for each call, so it must not be called while the
    // mutex is held.
    bool done() const { return count("finished") + count("failed") > 0; }

    bool takesData = false;
    std::atomic<bool> offMainThread{false};
    // It is mutable so that the const methods count and done can lock it.
    mutable std::mutex mutex;
    std::vector<std::string> events;
    std::vector<foundation::Error> errors;
    std::vector<foundation::Data> chunks;
    std::vector<float> progress;
    // These keep the request alive for as long as the recorder holds them.
    HTTPRequestPtr finished, failed;
    std::atomic<long long> received{0}, sent{0}, downloadSize{0}, uploadSize{0};

private:
    void note(const std::string& event) {
        // The flag is only ever raised here, so a single call on another thread stays visible to
        // the end.
        if (!foundation::RunLoop::isMainThread()) offMainThread = true;
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
};

// Pumps the main loop until the delegate has heard the end (generous window).
inline bool waitFor(const RecordingDelegate& d, double seconds = 20) {
    return foundation::RunLoop::main().runUntil([&] { return d.done(); }, seconds);
}

// A missing body gives "<nil>", which keeps it apart from a body that is present but empty.
inline std::string bodyText(const HTTPRequest& r) {
    auto data = r.responseData();
    return data ? foundation::stringFromData(*data) : std::string("<nil>");
}

} // namespace quillan::net::testing
