// The test programs' guard: a name off this machine is never looked up and an address off it
// never connected to, so a default server address a test forgot fails at once, whatever the
// machine's network can reach.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

int connectTo(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const int error = result == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

TEST(LoopbackGuard, RefusesWhatLeavesTheMachineAndPassesWhatStays) {
    addrinfo* found = nullptr;
    EXPECT_EQ(::getaddrinfo("feeds.example", "80", nullptr, &found), EAI_NONAME);
    ASSERT_EQ(::getaddrinfo("localhost", "80", nullptr, &found), 0);
    ::freeaddrinfo(found);
    EXPECT_EQ(connectTo("192.0.2.1"), ENETUNREACH);
    // Port 9 of this machine has no listener: the connection is tried, and refused by the kernel.
    EXPECT_EQ(connectTo("127.0.0.1"), ECONNREFUSED);
}

} // namespace
