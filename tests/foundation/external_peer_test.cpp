// The harness that runs the tests' outside peers.
#include "tests/support/ExternalPeer.h"

#include <gtest/gtest.h>

using namespace quillan::test;

TEST(ExternalPeer, RunsAProgramAndAPeerThatPrintsItsPort) {
    // The input is larger than the 64 KiB a Linux pipe holds by default, so it cannot be handed
    // over whole before the child starts to read.
    auto echo = runProcess({python3Path(), "-c", "import sys; d = sys.stdin.read(); print(len(d)); sys.exit(3)"},
                           std::string(200000, 'x'));
    EXPECT_EQ(echo.status, 3);
    EXPECT_EQ(echo.out, "200000\n");

    // Port 0 lets the kernel pick a free port; each print is flushed because Python holds back
    // output that goes to a pipe.
    PeerProcess peer({python3Path(), "-c",
                      "import socket, sys\n"
                      "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
                      "print(s.getsockname()[1], flush=True)\n"
                      "print('ready', flush=True)\n"
                      "s.accept()\n"});
    ASSERT_TRUE(peer.started());
    EXPECT_GT(peer.port(), 0);
    EXPECT_EQ(peer.readLine(), "ready");
    peer.stop(); // a peer blocked in accept() still goes

    // A program that cannot be started gives -1, which no exit status (0 to 255) can be.
    EXPECT_EQ(runProcess({"/nonexistent/program"}).status, -1);
}
