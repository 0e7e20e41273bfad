// 1,000 small GETs on loopback, 4 at a time: through the request engine (class-wide queue,
// network thread, callbacks on the main thread) beside curl's multi interface doing the same
// transfers on one thread with 4 reused connections. Each reports the process's peak resident
// memory once it has run.
#include "bench/support/ratio.h"
#include "platform/foundation/RunLoop.h"
#include "src/net/HTTPRequest.h"
#include "tests/support/LoopbackHTTPServer.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

namespace {

constexpr int kRequests = 1000;
// This sets the curl side's parallelism and the printed line. The engine is not given it, so if
// the engine's own width changes, this number has to follow by hand.
constexpr int kWidth = 4;

// The server starts on first use and serves both benchmarks until the process ends. The inner
// lambda lets it be configured exactly once, before anyone can send it a request.
quillan::test::LoopbackHTTPServer& server() {
    static quillan::test::LoopbackHTTPServer& s = [] () -> quillan::test::LoopbackHTTPServer& {
        static quillan::test::LoopbackHTTPServer made([](const quillan::test::HTTPServerRequest&) {
            return quillan::test::HTTPServerReply::ok("small body 0123456789");
        });
        // Both sides share the server: it keeps no list of the tens of thousands of requests,
        // whose growth would land on whichever side was running at the time.
        made.setKeepsRequests(false);
        return made;
    }();
    return s;
}

// Tallies one round of engine requests. A failure also counts as done, so the wait in BM_Engine
// ends even when requests fail, and ok then shows the shortfall.
class Counter : public quillan::net::HTTPRequestDelegate {
public:
    void requestFinished(const quillan::net::HTTPRequestPtr& r) override {
        // ok is raised before done. Whoever sees done reach the full count therefore also sees the
        // final ok; in the other order the last success could be missed.
        if (r->responseStatusCode() == 200) ++ok;
        ++done;
    }
    void requestFailed(const quillan::net::HTTPRequestPtr&) override { ++done; }
    std::atomic<int> done{0}, ok{0};
};

void BM_Engine(benchmark::State& state) {
    using namespace quillan;
    for (auto _ : state) {
        auto counter = std::make_shared<Counter>();
        // Holds a reference to each request until the round is over.
        std::vector<net::HTTPRequestPtr> requests;
        requests.reserve(kRequests);
        for (int i = 0; i < kRequests; ++i) {
            auto r = net::HTTPRequest::requestWithURL(server().url("/item/" + std::to_string(i)));
            r->setDelegate(counter);
            requests.push_back(r);
            // The delegate is already set at this point, so even a request that finishes at once
            // is counted.
            r->startAsynchronous();
        }
        // The callbacks come on the main thread, which is this one, so its run loop has to turn
        // for the count to move. If the wait gives up early, ok is short and the check below marks
        // the run as failed.
        foundation::RunLoop::main().runUntil([&] { return counter->done.load() == kRequests; }, 120);
        if (counter->ok.load() != kRequests) state.SkipWithError("engine requests failed");
    }
    state.counters["peak_rss_MB"] = quillan::bench::peakResidentMB();
}

// curl takes any return value other than the size it offered as a write error and aborts the
// transfer, so the whole size is claimed.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_CurlMulti(benchmark::State& state) {
    CURLM* multi = curl_multi_init();
    // The multi handle outlives the rounds and owns the connection cache, so later transfers and
    // later rounds reuse the same four connections.
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(kWidth));
    for (auto _ : state) {
        int started = 0, finished = 0, ok = 0, running = 0;
        auto add = [&] {
            CURL* easy = curl_easy_init();
            // The string may go out of scope when add returns, because curl keeps its own copy of
            // the URL.
            std::string url = server().url("/item/" + std::to_string(started++));
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(easy, CURLOPT_PROXY, "");
            curl_multi_add_handle(multi, easy);
        };
        // Four transfers are started here and one more for each that finishes, so at most four are
        // in flight and started stops at 1,000. kRequests must not be smaller than kWidth.
        for (int i = 0; i < kWidth; ++i) add();
        while (finished < kRequests) {
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                long status = 0;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &status);
                if (msg->data.result == CURLE_OK && status == 200) ++ok;
                curl_multi_remove_handle(multi, msg->easy_handle);
                curl_easy_cleanup(msg->easy_handle);
                ++finished;
                if (started < kRequests) add();
            }
            // Sleeps until a socket is ready, for at most 100 ms, instead of spinning on
            // curl_multi_perform. It is skipped after the last transfer, when there is nothing
            // left to wait for.
            if (finished < kRequests) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
        if (ok != kRequests) state.SkipWithError("curl transfers failed");
    }
    curl_multi_cleanup(multi);
    state.counters["peak_rss_MB"] = quillan::bench::peakResidentMB();
}

// Wall-clock time is used because the engine also works on its network thread, which the main
// thread's CPU time would miss.
BENCHMARK(BM_Engine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlMulti)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char** argv) {
    // Done first, while no other thread of this program is running, as curl's global setup asks.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::printf("requests: %d small GETs, %d at a time\n", kRequests, kWidth);
    return quillan::bench::runWithRatio(argc, argv, "http", "BM_Engine", "BM_CurlMulti");
}
