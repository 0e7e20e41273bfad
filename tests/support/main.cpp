// Test main: every test program runs on the main thread (whose run loop is RunLoop::main())
// with a fresh, private sandbox home, removed at exit.
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace quillan::test {
void keepLoopbackGuard();
}

int main(int argc, char** argv) {
    quillan::test::keepLoopbackGuard();
    ::testing::InitGoogleTest(&argc, argv);
    // Requests honour the proxy settings of the environment; the tests' peers are all on the
    // loopback interface and must be reached directly whatever proxy the machine uses. Tests of
    // proxies inject their own settings.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "auto_proxy"})
        ::unsetenv(name);
    quillan::test::TemporaryFolder home("quillan-test");
    ::setenv("QUILLAN_HOME", home.path().c_str(), 1);
    // The keychain's sealing key lives in the user's configuration folder: keep it in the
    // test's own home, never the real one.
    ::setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 1);
    ::unsetenv("QUILLAN_KEYCHAIN_KEY");
    int result = RUN_ALL_TESTS();
    // Work a test left running in the background (a report still being sent) ends before the
    // program's statics and the home go, as the app's own termination waits for it, with the
    // main loop turning meanwhile: such work may hand a step to the main thread and wait for it.
    // Then the pool's threads end and are joined (a worker that retired after idling would be
    // left unjoined at exit). A queued operation (an analytics download) is pool work of its own,
    // and may be waiting on the main thread too: the loop keeps turning until the pool is idle.
    quillan::foundation::RunLoop::main().runUntil([] { return quillan::foundation::backgroundWorkCount() == 0; }, 30);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!quillan::foundation::stopWorkerPool(0.01) && std::chrono::steady_clock::now() < deadline)
        quillan::foundation::RunLoop::main().runUntil([] { return false; }, 0.01);
    return result;
}
