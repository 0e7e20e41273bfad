#pragma once
// A TCP connection as a pair of streams (one to read, one to write) whose events arrive on the
// run loop they are scheduled in: opened, bytes available, room to write, error, end. The
// connect is non-blocking; setting SSL settings on either stream starts TLS in place (OpenSSL,
// TLS 1.2 or later, the chain and the host name checked against the host the pair was opened
// to unless validation is turned off). Tests swap in a pair held in memory (MemoryStreamPair)
// through setPairFactory and feed the peer's bytes in whatever pieces they like.
// Run-loop thread only: a pair is used from the thread whose loop it is scheduled in.

#include "platform/foundation/Error.h"
#include "platform/foundation/RunLoop.h"
#include "platform/network/HTTPReadStream.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillan::network {

enum StreamEvent : unsigned {
    kStreamEventNone = 0,
    kStreamEventOpenCompleted = 1,
    kStreamEventHasBytesAvailable = 2,
    kStreamEventHasSpaceAvailable = 4,
    kStreamEventErrorOccurred = 8,
    kStreamEventEndEncountered = 16,
};

enum class StreamStatus { NotOpen, Opening, Open, AtEnd, Closed, Error };

// Domains of the errors a socket stream reports: kPOSIXErrorDomain (HTTPReadStream.h) for the
// socket's own failures, and this one for TLS.
inline constexpr const char* kStreamSSLErrorDomain = "kCFStreamErrorDomainSSL";
// The code of a failed TLS handshake or certificate check.
inline constexpr long long kStreamSSLHandshakeFailed = -9806;

struct SSLSettings {
    // Chain and host-name checks; off accepts any certificate (expired ones and unknown roots).
    bool validatesCertificateChain = true;
    // The name the certificate must carry; empty: the host the pair was opened to.
    std::string peerName;
    // PEM files whose certificates are trusted besides the system's roots.
    std::vector<std::string> trustedCertificateFiles;
};

class SocketStream;

class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;
    virtual void streamHandleEvent(SocketStream& stream, StreamEvent event) = 0;
};

// What a pair of streams runs over; one object shared by the two ends.
class StreamPairCore;

class SocketStream : public std::enable_shared_from_this<SocketStream> {
public:
    enum class Kind { Input, Output };
    using Pair = std::pair<std::shared_ptr<SocketStream>, std::shared_ptr<SocketStream>>;
    using PairFactory = std::function<Pair(const std::string& host, std::uint16_t port)>;

    // A pair to host:port, not yet open. Both null when the host cannot be named (empty, or
    // holding a NUL or line break). Goes through the factory a test installed, if any.
    static Pair pairToHost(const std::string& host, std::uint16_t port);
    // Tests: replaces how pairToHost makes pairs (an empty function restores TCP).
    static void setPairFactory(PairFactory factory);

    SocketStream(std::shared_ptr<StreamPairCore> core, Kind kind);
    ~SocketStream();
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    Kind kind() const { return kind_; }
    void setDelegate(std::weak_ptr<StreamDelegate> delegate) { delegate_ = std::move(delegate); }
    // Events are delivered only while the stream is scheduled and open.
    void scheduleInRunLoop(foundation::RunLoop& loop, const std::string& mode);
    void removeFromRunLoop(foundation::RunLoop& loop, const std::string& mode);
    // Starts the connection (the first of the two ends to open starts it). False when the
    // stream was already opened.
    bool open();
    // No event is delivered after this; the connection closes when both ends are closed.
    void close();

    StreamStatus status() const;
    std::optional<foundation::Error> streamError() const;

    // Input: up to `max` bytes; 0 when nothing is there now or at the end (status() says
    // which), -1 on failure.
    long read(std::uint8_t* buffer, std::size_t max);
    bool hasBytesAvailable() const;
    // Output: the bytes accepted (0 when none can be taken now), -1 on failure.
    long write(const std::uint8_t* bytes, std::size_t length);
    bool canAcceptBytes() const;

    // Starts TLS on the connection (setting it on either end applies to both).
    void setSSLSettings(const SSLSettings& settings);
    std::optional<SSLSettings> sslSettings() const;
    // The TLS handshake has completed.
    bool isSecure() const;

    // Waits up to `seconds` of real time for the connection to make progress (room to write, a
    // handshake step), driving a pending handshake. Used by writers that must not busy-wait.
    void waitForProgress(double seconds);

    // Called by the core: hands the event to the delegate when the stream is open and scheduled.
    void deliver(StreamEvent event);

private:
    std::shared_ptr<StreamPairCore> core_;
    Kind kind_;
    std::weak_ptr<StreamDelegate> delegate_;
    foundation::RunLoop* loop_ = nullptr;
    std::string mode_;
    bool opened_ = false;
    bool closed_ = false;
};

// A pair whose peer is the test: what the client writes is collected, and the test sends the
// peer's bytes (in any pieces), closes, refuses TLS or fails the connection. Events are queued
// on the run loop the streams are scheduled in, as a socket's would be.
class MemoryStreamPair : public std::enable_shared_from_this<MemoryStreamPair> {
public:
    static std::shared_ptr<MemoryStreamPair> create(std::string host = "relay.example", std::uint16_t port = 0);
    ~MemoryStreamPair();

    SocketStream::Pair streams() const { return {input_.lock(), output_.lock()}; }
    // Keeps the streams alive with the pair (a test that hands them out may drop its copies).
    SocketStream::Pair takeStreams();

    const std::string& host() const;
    std::uint16_t port() const;
    bool isOpen() const;       // the client opened it and has not closed both ends
    bool isClosed() const;     // the client closed both ends
    // The peer's side.
    void send(std::string_view bytes);
    void closeFromPeer();                          // end of stream after what was sent
    void fail(const foundation::Error& error);     // the connection breaks
    void setTLSFails(bool fails);                  // the next handshake fails
    void failNextWrite(const foundation::Error& error); // that write breaks the connection
    // Everything the client wrote, in order; takeWritten empties it.
    const std::string& written() const;
    std::string takeWritten();
    // The settings TLS was started with, if it was.
    std::optional<SSLSettings> tlsSettings() const;
    // Writes accepted per call (0: no limit), to exercise partial writes.
    void setWriteChunk(std::size_t bytes);
    // Inspection: how many writes the client made.
    std::size_t writeCalls() const;

private:
    MemoryStreamPair() = default;
    std::shared_ptr<StreamPairCore> core_;
    std::weak_ptr<SocketStream> input_, output_;
    std::shared_ptr<SocketStream> heldInput_, heldOutput_;
};

} // namespace quillan::network
