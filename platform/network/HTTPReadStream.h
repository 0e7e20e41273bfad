#pragma once
// The platform's HTTP read stream: sends one request message (with an optional streamed body)
// and hands back the response head and body bytes through events on the run loop it is
// scheduled on. Built on libcurl with everything above the wire switched off (no redirects,
// authentication, cookies or content decoding; the caller does those). TLS peers are verified
// unless the stream is told otherwise.
//
// Streams that carry the same stream id share their sockets: a request sent on a stream whose
// id was used before goes over the connection the earlier stream left open, if it is still
// alive. Streams without an id use a connection of their own.

#include "platform/foundation/Error.h"
#include "platform/foundation/RunLoop.h"
#include "platform/network/HTTPMessage.h"
#include "platform/network/InputStream.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillan::network {

// Error domains and codes a read stream reports, as the platform names them.
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kCFNetworkErrorDomain = "kCFErrorDomainCFNetwork";
inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr long long kPOSIXBrokenPipe = 32;
inline constexpr long long kPOSIXSocketNotConnected = 57;
inline constexpr long long kPOSIXTimedOut = 60;
inline constexpr long long kPOSIXConnectionRefused = 61;
inline constexpr long long kCFNetworkCannotFindHost = -1003;
inline constexpr long long kCFNetworkConnectionLost = -1005;
inline constexpr long long kCFNetworkBadServerResponse = -1011;
inline constexpr long long kCFNetworkUnsupportedURL = -1002;
inline constexpr long long kCFNetworkUnknown = -998;
inline constexpr long long kSSLProtocolError = -9800;          // handshake failed
inline constexpr long long kSSLCertificateChainInvalid = -9807; // peer not trusted

class HTTPReadStream : public std::enable_shared_from_this<HTTPReadStream> {
public:
    enum Event : int { kOpenCompleted = 1, kHasBytesAvailable = 2, kErrorOccurred = 8, kEndEncountered = 16 };
    enum class Status { NotOpen, Open, AtEnd, Closed, Error };
    using Client = std::function<void(Event)>;

    // nullptr without a request message.
    static std::shared_ptr<HTTPReadStream> create(std::shared_ptr<HTTPMessage> request);
    // The body is read from `body` while sending; its length is the request's "Content-Length"
    // when present, otherwise the body goes out chunked.
    static std::shared_ptr<HTTPReadStream> createForStreamedRequest(std::shared_ptr<HTTPMessage> request,
                                                                   std::shared_ptr<InputStream> body);
    ~HTTPReadStream();
    HTTPReadStream(const HTTPReadStream&) = delete;
    HTTPReadStream& operator=(const HTTPReadStream&) = delete;

    // Properties; set before open().
    void setValidatesCertificateChain(bool validates) { validatesCertificateChain_ = validates; }
    bool validatesCertificateChain() const { return validatesCertificateChain_; }
    void setHTTPProxy(std::string host, int port);
    void setSOCKSProxy(std::string host, int port);
    void setAttemptPersistentConnection(bool attempt) { attemptPersistentConnection_ = attempt; }
    bool attemptPersistentConnection() const { return attemptPersistentConnection_; }
    void setStreamID(std::optional<long long> id) { streamID_ = id; }
    std::optional<long long> streamID() const { return streamID_; }

    // Events go to the client on the scheduling thread, in the order open, bytes, then the end or
    // an error; the open event comes in the same turn as the first event after it. An empty
    // client stops them.
    void setClient(Client client);
    void scheduleInRunLoop(foundation::RunLoop& loop, std::string_view mode);
    void unscheduleFromRunLoop();
    bool isScheduled() const;

    // Starts sending; false when the transfer cannot be set up, or when a header name is not a
    // token or a header value holds a carriage return, line feed or NUL.
    bool open();
    // Up to `max` body bytes received so far; 0 when none are waiting, -1 after an error.
    long read(std::uint8_t* buffer, std::size_t max);
    bool hasBytesAvailable() const;
    // Ends this stream; a connection shared by id stays open for the next stream with that id.
    void close();
    // Ends this stream and closes the connection it shares with its id.
    void closeConnection();

    Status status() const;
    std::optional<foundation::Error> streamError() const;
    // A copy of the response head received so far (check isHeaderComplete()).
    std::shared_ptr<HTTPMessage> responseHeader() const;
    // Lets `read` look at the response head received so far without copying it. `read` runs
    // under the stream's lock: it must not call back into any stream.
    template <class Read> void readResponseHeader(Read&& read) const {
        std::lock_guard held(lock());
        read(response_ ? *response_ : emptyResponse());
    }
    // Request bytes (body included) handed to the connection so far.
    std::uint64_t requestBytesWritten() const { return bytesWritten_.load(); }
    // The connection was found dead after reuse and the request was sent again on a fresh one.
    bool didRetryOnFreshConnection() const { return attempts_.load() > 1; }

    // Live connections shared by id (tests).
    static std::size_t sharedConnectionCount();
    // Body bytes held for the reader before the stream stops taking more from the socket.
    static constexpr std::size_t kMaxBufferedBytes = 1u << 20;

    struct Connection;

private:
    HTTPReadStream() = default;
    static std::recursive_mutex& lock();
    static const HTTPMessage& emptyResponse();
    void deliver(std::uint64_t generation);
    void signalDelivery();
    void transferDone(int curlCode);
    void closeLocked(bool dropConnection);

    friend struct Connection;
    friend struct CurlCallbacks;

    std::shared_ptr<HTTPMessage> request_;
    std::shared_ptr<InputStream> body_;
    bool validatesCertificateChain_ = true;
    bool attemptPersistentConnection_ = false;
    std::optional<long long> streamID_;
    std::string proxy_;

    std::shared_ptr<Connection> connection_;
    void* easy_ = nullptr;        // CURL*
    void* headerList_ = nullptr;  // curl_slist*
    bool inMulti_ = false;
    char errorBuffer_[256] = {};

    // Shared, so that a delivery holds on to it for a count rather than a copy of the function.
    std::shared_ptr<const Client> client_;
    bool deliveryPending_ = false;
    std::uint64_t scheduleGeneration_ = 0; // performs queued for an earlier scheduling are stale
    foundation::RunLoop* loop_ = nullptr;
    std::string_view mode_; // a name kept for the whole run (see scheduleInRunLoop)

    Status status_ = Status::NotOpen;
    std::shared_ptr<HTTPMessage> response_;
    std::string buffer_;
    std::size_t bufferOffset_ = 0;
    bool done_ = false;
    std::optional<foundation::Error> error_;
    bool openSent_ = false, endSent_ = false, errorSent_ = false;
    bool receivePaused_ = false; // the body outran the reader; read() resumes it
    bool plainTransfer_ = false;  // a GET on a shared connection, with no setting beyond the common ones
    std::atomic<std::uint64_t> bytesWritten_{0};
    std::atomic<int> attempts_{0};
};

} // namespace quillan::network
