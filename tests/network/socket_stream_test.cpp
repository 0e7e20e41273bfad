// The TCP stream pair on a loopback listener of the test's own: the open, bytes, room-to-write
// and end events on the run loop, a refused connection, and TLS refused by a peer that does not
// speak it.
#include "platform/foundation/RunLoop.h"
#include "platform/network/SocketStream.h"
#include "tests/support/RefusedPort.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quillan;
using network::SocketStream;
using network::StreamEvent;

namespace {

// Both ends of a pair report to one instance, so each event is stored with the kind of the stream
// that sent it. The log is in order of arrival, and saw() searches it for a single pairing of kind
// and event.
struct Events : network::StreamDelegate {
    std::vector<std::pair<SocketStream::Kind, StreamEvent>> seen;
    std::string received;
    void streamHandleEvent(SocketStream& stream, StreamEvent event) override {
        seen.emplace_back(stream.kind(), event);
        if (event == network::kStreamEventHasBytesAvailable) {
            // One read of at most 64 bytes for each bytes-available event. The texts the peers
            // send here are 8 and 19 bytes long, so one buffer holds either. A result of zero or
            // less adds nothing to received.
            std::uint8_t buffer[64];
            long n = stream.read(buffer, sizeof buffer);
            if (n > 0) received.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
        }
    }
    bool saw(SocketStream::Kind kind, StreamEvent event) const {
        for (const auto& [k, e] : seen)
            if (k == kind && e == event) return true;
        return false;
    }
};

class Listener {
public:
    // The port in the zeroed address stays 0, which lets the kernel pick a free one; getsockname
    // then reads back which it was. Because listen has been called, the kernel completes incoming
    // connections by itself, before accept() takes them.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 4);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() {
        if (peer_ >= 0) ::close(peer_);
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // Keeps the descriptor for the destructor to close. It holds one peer, so call it once per
    // listener.
    int accept() { return peer_ = ::accept(fd_, nullptr, nullptr); }

private:
    int fd_ = -1;
    int peer_ = -1;
    std::uint16_t port_ = 0;
};

// Both ends get their delegate and their run loop before either is opened, so that no early event
// goes unheard. The streams go on the calling thread's loop, and the tests then turn the main
// loop, so call this from the main thread.
SocketStream::Pair openPair(std::uint16_t port, const std::shared_ptr<Events>& events) {
    auto pair = SocketStream::pairToHost("127.0.0.1", port);
    for (auto* s : {pair.first.get(), pair.second.get()}) {
        s->setDelegate(events);
        s->scheduleInRunLoop(foundation::RunLoop::current(), foundation::kRunLoopCommonModes);
    }
    pair.first->open();
    pair.second->open();
    return pair;
}

} // namespace

TEST(SocketStream, OpensReadsWritesAndEnds) {
    Listener listener;
    auto events = std::make_shared<Events>();
    auto [in, out] = openPair(listener.port(), events);
    auto& loop = foundation::RunLoop::main();
    // The client can get this far without accept(), since the listener's backlog completes the
    // connection. Room to write on the output end is awaited because it comes after the open; by
    // then the input end must have reported its open too.
    ASSERT_TRUE(loop.runUntil([&] { return events->saw(SocketStream::Kind::Output, network::kStreamEventHasSpaceAvailable); }, 10));
    EXPECT_TRUE(events->saw(SocketStream::Kind::Input, network::kStreamEventOpenCompleted));
    EXPECT_EQ(out->status(), network::StreamStatus::Open);
    int peer = listener.accept();
    ASSERT_GE(peer, 0);

    const std::string hello = "hello from the client";
    EXPECT_TRUE(out->canAcceptBytes());
    // The text is 21 bytes and must be taken whole: a partial write would return less and fail
    // here.
    EXPECT_EQ(out->write(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()), static_cast<long>(hello.size()));
    char buffer[64] = {};
    EXPECT_EQ(::recv(peer, buffer, sizeof buffer, 0), static_cast<ssize_t>(hello.size()));
    EXPECT_EQ(std::string(buffer, hello.size()), hello);

    ASSERT_EQ(::send(peer, "220 hi\r\n", 8, 0), 8);
    // Compares all the text gathered so far, so it does not matter whether the 8 bytes arrive in
    // one event or in several.
    ASSERT_TRUE(loop.runUntil([&] { return events->received == "220 hi\r\n"; }, 10));
    ::shutdown(peer, SHUT_RDWR);
    ASSERT_TRUE(loop.runUntil([&] { return events->saw(SocketStream::Kind::Input, network::kStreamEventEndEncountered); }, 10));
    EXPECT_EQ(in->status(), network::StreamStatus::AtEnd);
    in->close();
    out->close();
    EXPECT_EQ(in->status(), network::StreamStatus::Closed);
    // Once closed, the stream answers a write with -1 instead of a count of bytes.
    EXPECT_EQ(out->write(reinterpret_cast<const std::uint8_t*>("x"), 1), -1);
}

TEST(SocketStream, RefusedConnectionIsAnErrorEventOnBothEnds) {
    auto events = std::make_shared<Events>();
    auto [in, out] = openPair(static_cast<std::uint16_t>(test::refusedPort()), events);
    // The failure is not returned by the open; it arrives through the loop, once for each end, so
    // both are awaited before the status is looked at.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil(
        [&] {
            return events->saw(SocketStream::Kind::Input, network::kStreamEventErrorOccurred) &&
                   events->saw(SocketStream::Kind::Output, network::kStreamEventErrorOccurred);
        },
        10));
    EXPECT_EQ(in->status(), network::StreamStatus::Error);
    ASSERT_TRUE(in->streamError());
    EXPECT_EQ(in->streamError()->domain, network::kPOSIXErrorDomain);
    // In the POSIX domain the code is the system's own errno value.
    EXPECT_EQ(in->streamError()->code, ECONNREFUSED);
}

TEST(SocketStream, TLSWithAPeerThatDoesNotSpeakItFails) {
    Listener listener;
    auto events = std::make_shared<Events>();
    auto [in, out] = openPair(listener.port(), events);
    auto& loop = foundation::RunLoop::main();
    // TLS is asked for on a connection that is already open in the clear, so the open has to be
    // finished first.
    ASSERT_TRUE(loop.runUntil([&] { return events->saw(SocketStream::Kind::Output, network::kStreamEventOpenCompleted); }, 10));
    int peer = listener.accept();
    ASSERT_GE(peer, 0);
    network::SSLSettings settings;
    // Handing over settings, even default ones, puts the open stream into its handshake. Until
    // that is over the stream is neither secure nor ready for bytes.
    out->setSSLSettings(settings);
    EXPECT_FALSE(out->isSecure());
    EXPECT_FALSE(out->canAcceptBytes()) << "no writing while the handshake runs";
    // Nineteen bytes of plain text arrive where the client expects the server's side of the
    // handshake.
    ASSERT_EQ(::send(peer, "this is not TLS\r\n\r\n", 19, 0), 19);
    ASSERT_TRUE(loop.runUntil([&] { return events->saw(SocketStream::Kind::Output, network::kStreamEventErrorOccurred); }, 10));
    ASSERT_TRUE(out->streamError());
    // The TLS domain, not the POSIX one, shows that the handshake failed and not the socket
    // beneath it.
    EXPECT_EQ(out->streamError()->domain, network::kStreamSSLErrorDomain);
    EXPECT_EQ(events->received, "") << "nothing of the failed handshake is handed on";
}

TEST(SocketStream, HostsThatCannotBeNamedMakeNoPair) {
    // An empty name, one with a line break inside and one with a NUL inside. The last needs its
    // length of 3 spelled out: built from the bare literal, the string would stop at the NUL and
    // be the valid name "a".
    for (const std::string& host : {std::string(), std::string("relay\r\n.example"), std::string("a\0b", 3)}) {
        auto pair = SocketStream::pairToHost(host, 25);
        EXPECT_FALSE(pair.first);
        EXPECT_FALSE(pair.second);
    }
}
