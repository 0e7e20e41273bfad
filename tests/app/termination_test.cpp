// Quitting while work is in flight: the program ends cleanly (under the sanitizers: no report)
// and never hangs, however its requests, parses and saves stand when it is told to quit.
#include "tests/app/app_fixture.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

namespace app_test {
namespace {

using quillan::test::HTTPServerReply;
using quillan::test::HTTPServerRequest;
using quillan::test::LoopbackHTTPServer;

// Twenty runs, each an instance of its own (the odd ones quit at once, the even ones after 0.3 s),
// so that ctest spreads them over its jobs.
class Quitting : public AppTest, public ::testing::WithParamInterface<int> {};

TEST_P(Quitting, WithRequestsParsesAndSavesInFlightIsOrderly) {
    const std::string big = rssFeed(1500, "<media:thumbnail xmlns:media=\"http://search.yahoo.com/mrss/\" "
                                          "url=\"http://127.0.0.1:9/never.jpg\"/>");
    LoopbackHTTPServer server([&](const HTTPServerRequest& request) {
        if (request.target == "/big.xml") return HTTPServerReply::ok(big); // parsed and saved as we quit
        HTTPServerReply slow = HTTPServerReply::ok(rssFeed(3));
        slow.delay = 3; // still downloading as we quit
        return slow;
    });
    writeModules(Array{feedModule("Big", server.url("/big.xml")), feedModule("Slow", server.url("/slow.xml")),
                       feedModule("Album", server.url("/album.xml"), "album")});
    const int run = GetParam();
    // The first tab's feed arrives at once; the program quits as soon as it has printed (the slow
    // tab printed still loading, as the status says).
    auto result = this->run({"--online", "--wait", run % 2 ? "0" : "0.3"}, true, 60);
    ASSERT_EQ(result.status, 6) << "run " << run << "\n" << result.err;
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << "run " << run << "\n" << result.err;
    EXPECT_EQ(result.err.find("did not end in time"), std::string::npos) << "run " << run << "\n" << result.err;
    EXPECT_NE(result.out.find("Tab 2: Slow (feed list)"), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(TwentyRuns, Quitting, ::testing::Range(1, 21));

// Work that does not end in the time quitting gives it: here the time is none at all (the
// setting says so) and a feed's request is still fetching its proxy script in the background, from
// a server that is slow to answer. The run says so and exits with status 3. The run waits two
// seconds for the load before it quits, so the request is surely under way on a busy machine too
// (quitting before it started would leave nothing to wait for: a third of a second once did), and
// the script takes long enough to come that it is still on its way then, however slowly the run
// starts (the wait counts from when the tab is shown).
TEST_F(AppTest, WorkLeftRunningAtQuitExitsWithStatus3) {
    LoopbackHTTPServer server([&](const HTTPServerRequest& request) {
        HTTPServerReply reply = request.target == "/proxy.pac"
                                    ? HTTPServerReply::ok("function FindProxyForURL(url, host) { return 'DIRECT'; }")
                                    : HTTPServerReply::ok(rssFeed(3));
        reply.delay = request.target == "/proxy.pac" ? 5 : 2;
        return reply;
    });
    writeModules(Array{feedModule("Slow", server.url("/slow.xml"))});
    ::setenv("auto_proxy", server.url("/proxy.pac").c_str(), 1);
    auto result = run({"--online", "--wait", "2", "--setting", "termination_timeout=0"}, true, 60);
    ::unsetenv("auto_proxy");
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_NE(result.err.find("quillan: background work did not end in time; leaving without tearing it down "
                              "(exit status 3)"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.out.find("Tab 1: Slow (feed list)"), std::string::npos) << result.out;
}

// Ended by Ctrl-C or by kill while a tab still loads, with its output going to a file: the tab
// printed before is in the file whole, and the run ended by the signal, as it would have. (A file
// holds what the program writes only once it is written out.) The second tab's feed never comes,
// so the run is signalled once that tab is shown, after the first was printed.
TEST_F(AppTest, WhatWasPrintedReachesAFileWhenASignalEndsTheRun) {
    HTTPServerReply silent;
    silent.silent = true;
    LoopbackHTTPServer server([&](const HTTPServerRequest& request) {
        return request.target == "/news.xml" ? HTTPServerReply::ok(rssFeed(3)) : silent;
    });
    writeModules(Array{feedModule("News", server.url("/news.xml")), feedModule("Slow", server.url("/slow.xml"))});
    auto slowAsked = [&] {
        const auto requests = server.receivedRequests();
        return std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.target == "/slow.xml"; });
    };
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        const std::string home = root_ + "/home-" + std::to_string(signal), out = home + ".out", err = home + ".err";
        const auto before = slowAsked();
        quillan::test::RedirectedProcess program(commandLine({"--online", "--wait", "120"}, true, home), out, err);
        ASSERT_TRUE(program.started());
        const auto started = std::chrono::steady_clock::now();
        while (slowAsked() == before && std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_GT(slowAsked(), before);
        program.signal(signal);
        EXPECT_EQ(program.endingSignal(60), signal);
        std::ifstream file(out, std::ios::binary);
        const std::string printed((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(contains(printed, "Tab 1: News (feed list)\n")) << printed;
        EXPECT_TRUE(contains(printed, "  - Item 3\n")) << printed;
    }
}

} // namespace
} // namespace app_test
