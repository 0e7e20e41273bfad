// SocialNet and Twitter replies of 600 MB from a hostile server: each call fails once its reply
// passes its cap (1 MiB, 2 MiB), declared or not, and what the process holds meanwhile is bounded
// by that cap (the reply kept up to it, and the transfer's own buffers), not by the reply. The peer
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
#include <string>

using namespace quillan;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr long long kHugeReply = 600LL * 1000 * 1000;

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
        before = quillan::test::peakResident();
        auto request = social::SNRequest::requestWithSession(session, outcome);
        request->post(peer.url(0, "/big?size=" + size + (declared == "undeclared" ? "&undeclared=1" : "")), {});
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return outcome->done; }, 120));
        error = outcome->error;
    } else {
        auto outcome = std::make_shared<TwitterOutcome>();
        auto engine = social::TwitterEngine::twitterEngineWithDelegate(outcome);
        engine->setUsesSecureConnection(false);
        engine->setAPIDomain("127.0.0.1:" + std::to_string(peer.port(0)) + "/big/" + size + "/" + declared);
        before = quillan::test::peakResident();
        ASSERT_TRUE(engine->getPublicTimelineSinceID(0));
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return outcome->done; }, 120));
        error = outcome->error;
    }
    ASSERT_TRUE(error);
    std::printf("error: %s %lld\n", error->domain.c_str(), error->code);
    std::printf("resident growth: %ld\n", quillan::test::peakResident() - before);
}

// Each client and way of sending is a ctest entry of its own, so that the four runs go in parallel.
struct HugeReplyCase {
    const char* client;
    const char* mode;
};

class HugeRepliesFail : public ::testing::TestWithParam<HugeReplyCase> {};

TEST_P(HugeRepliesFail, PastTheirCapWithLittleMemory) {
    if (quillan::test::underThreadSanitizer())
        GTEST_SKIP() << "ThreadSanitizer's shadow of every page touched counts as resident here";
    const char* client = GetParam().client;
    const char* mode = GetParam().mode;
    auto result = quillan::test::runTestAlone(
        "HugeReplies.DISABLED_ResidentMemoryOfOneCall",
        {std::string("QUILLAN_HUGE_CLIENT=") + client, std::string("QUILLAN_HUGE_MODE=") + mode});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("error: " + std::string(network::kURLErrorDomain) + " " +
                              std::to_string(network::kURLErrorDataLengthExceedsMaximum)),
              std::string::npos)
        << result.out;
    const long growth = quillan::test::printedResidentGrowth(result.out);
    ASSERT_GE(growth, 0) << result.out;
    std::printf("%s, %s: resident growth %ld\n", client, mode, growth);
    // A declared length past the cap fails before any of the body is read.
    EXPECT_LT(growth, static_cast<long>((std::string(mode) == "declared" ? 8 : 24) * kMiB));
}

INSTANTIATE_TEST_SUITE_P(EveryClient, HugeRepliesFail,
                         ::testing::Values(HugeReplyCase{"socialnet", "declared"}, HugeReplyCase{"socialnet", "undeclared"},
                                           HugeReplyCase{"twitter", "declared"}, HugeReplyCase{"twitter", "undeclared"}),
                         [](const ::testing::TestParamInfo<HugeReplyCase>& info) {
                             return std::string(info.param.client) + "_" + info.param.mode;
                         });
