// SocialNet and Twitter replies of 600 MB from a hostile server: each call fails once its reply
// passes 8 MiB, declared or not, and what the process holds meanwhile is bounded by that cap
// (the reply kept up to it, and the transfer's own buffers), not by the reply. The peer
// (tests/support/hostile_http_peer.py) streams the bytes; each case runs in a process of its own
// so that its peak resident size is that call's.
#include "platform/foundation/RunLoop.h"
#include "platform/network/URLConnection.h"
#include "platform/network/URLRequest.h"
#include "src/social/socialnet/SNRequest.h"
#include "src/social/socialnet/SNSession.h"
#include "src/social/twitter/TwitterEngine.h"
#include "tests/net/hostile_peer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace quillan;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr long long kHugeReply = 600LL * 1000 * 1000;

// The most this process has held resident so far (VmHWM), in bytes.
long peakResident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
    return -1;
}

struct SNOutcome : social::SNRequestDelegate {
    bool done = false;
    std::optional<foundation::Error> error;
    void requestDidLoad(social::SNRequest&, const foundation::Value&) override { done = true; }
    void requestDidFailWithError(social::SNRequest&, const foundation::Error& e) override {
        error = e;
        done = true;
    }
};

struct TwitterOutcome : social::TwitterEngineDelegate {
    bool done = false;
    std::optional<foundation::Error> error;
    void requestSucceeded(const std::string&) override { done = true; }
    void requestFailed(const std::string&, const foundation::Error& e) override {
        error = e;
        done = true;
    }
};

} // namespace

// One call against the peer, chosen by the environment; run by the test below.
TEST(HugeReplies, DISABLED_ResidentMemoryOfOneCall) {
    const char* client = std::getenv("QUILLAN_HUGE_CLIENT");
    const char* mode = std::getenv("QUILLAN_HUGE_MODE");
    if (!client || !mode) GTEST_SKIP();
    net::testing::HostilePeer peer;
    ASSERT_TRUE(peer.started());
    const std::string size = std::to_string(kHugeReply);
    const std::string declared = std::string(mode) == "undeclared" ? "undeclared" : "declared";
    std::optional<foundation::Error> error;
    // What the first transfer sets up once (the TLS library, the transfer machinery) is not the
    // reply's.
    {
        network::URLResponse response;
        auto warm = network::URLConnection::sendSynchronousRequest(*network::URLRequest::withString(peer.url(0, "/warm-up")),
                                                                  &response, nullptr);
        ASSERT_TRUE(warm);
        peer.next();
    }
    long before = 0;
    if (std::string(client) == "socialnet") {
        auto session = social::SNSession::create("key", std::string("secret"), std::nullopt);
        auto outcome = std::make_shared<SNOutcome>();
        before = peakResident();
        auto request = social::SNRequest::requestWithSession(session, outcome);
        request->post(peer.url(0, "/big?size=" + size + (declared == "undeclared" ? "&undeclared=1" : "")), {});
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return outcome->done; }, 120));
        error = outcome->error;
    } else {
        auto outcome = std::make_shared<TwitterOutcome>();
        auto engine = social::TwitterEngine::twitterEngineWithDelegate(outcome);
        engine->setUsesSecureConnection(false);
        engine->setAPIDomain("127.0.0.1:" + std::to_string(peer.port(0)) + "/big/" + size + "/" + declared);
        before = peakResident();
        ASSERT_TRUE(engine->getPublicTimelineSinceID(0));
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return outcome->done; }, 120));
        error = outcome->error;
    }
    ASSERT_TRUE(error);
    std::printf("error: %s %lld\n", error->domain.c_str(), error->code);
    std::printf("resident growth: %ld\n", peakResident() - before);
}

TEST(HugeReplies, FailPastEightMiBWithLittleMemory) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's shadow of every page touched counts as resident here";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "ThreadSanitizer's shadow of every page touched counts as resident here";
#endif
#endif
    char self[4096] = {};
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    for (const char* client : {"socialnet", "twitter"}) {
        for (const char* mode : {"declared", "undeclared"}) {
            SCOPED_TRACE(std::string(client) + ", " + mode);
            auto result = quillan::test::runProcess(
                {"/usr/bin/env", std::string("QUILLAN_HUGE_CLIENT=") + client, std::string("QUILLAN_HUGE_MODE=") + mode,
                 // Freed memory is handed back at once, so what is resident is what is held.
                 "ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=0:abort_on_error=1", std::string(self, length),
                 "--gtest_also_run_disabled_tests", "--gtest_filter=HugeReplies.DISABLED_ResidentMemoryOfOneCall"},
                {}, 240);
            ASSERT_EQ(result.status, 0) << result.out << result.err;
            EXPECT_NE(result.out.find("error: " + std::string(network::kURLErrorDomain) + " " +
                                      std::to_string(network::kURLErrorDataLengthExceedsMaximum)),
                      std::string::npos)
                << result.out;
            auto at = result.out.find("resident growth: ");
            ASSERT_NE(at, std::string::npos) << result.out;
            const long growth = std::atol(result.out.c_str() + at + 17);
            std::printf("%s, %s: resident growth %ld\n", client, mode, growth);
            // A declared length past the cap fails before any of the body is read.
            EXPECT_LT(growth, static_cast<long>((std::string(mode) == "declared" ? 8 : 24) * kMiB));
        }
    }
}
