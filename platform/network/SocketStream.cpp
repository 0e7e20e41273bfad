/*
 * Byte streams that come in pairs, one end to read and one to write, both holding one shared core
 * that owns the connection. Calls on a SocketStream check that end's own state and pass to the
 * core; events come back through emit() or post() to deliver(), which hands them to the delegate.
 * One core runs TCP with optional TLS over OpenSSL, driven by descriptor readiness on a run loop;
 * the other keeps its bytes in memory and is steered through MemoryStreamPair. The first end
 * opened opens the core, and the core shuts down once as many ends are closed as were opened.
 */
#include "platform/network/SocketStream.h"

#include "platform/foundation/Log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillan::network {

using foundation::Error;
using foundation::RunLoop;

// ---- The shared core --------------------------------------------------------------------

class StreamPairCore : public std::enable_shared_from_this<StreamPairCore> {
public:
    virtual ~StreamPairCore() = default;

    // Weak, because the streams hold the core: strong references here would form a cycle and
    // neither side would ever be freed.
    std::weak_ptr<SocketStream> input, output;
    // The loop of whichever end is scheduled first. Null until then, when post() falls back to the
    // calling thread's loop.
    RunLoop* loop = nullptr;
    std::string mode = foundation::kRunLoopCommonModes;
    // Counts of ends opened and closed, kept by SocketStream::open() and close(). Their comparison
    // decides when the connection goes down.
    int openEnds = 0;
    int closedEnds = 0;

    virtual void open() = 0;
    virtual void shutDown() = 0;
    virtual StreamStatus status() const = 0;
    virtual std::optional<Error> error() const = 0;
    virtual long read(std::uint8_t* buffer, std::size_t max) = 0;
    virtual bool hasBytesAvailable() const = 0;
    virtual long write(const std::uint8_t* bytes, std::size_t length) = 0;
    virtual bool canAcceptBytes() const = 0;
    virtual void startTLS(const SSLSettings& settings) = 0;
    virtual std::optional<SSLSettings> tlsSettings() const = 0;
    virtual bool isSecure() const = 0;
    // Does nothing unless a core has something outside to wait for; the in-memory core leaves it
    // so.
    virtual void waitForProgress(double) {}
    // Called once, when the core gets its loop, so a core opened earlier can begin watching then.
    virtual void scheduled() {}

    std::weak_ptr<SocketStream> end(SocketStream::Kind kind) const {
        return kind == SocketStream::Kind::Input ? input : output;
    }
    // Now, on the loop's thread (from a descriptor callback).
    void emit(SocketStream::Kind kind, StreamEvent event) {
        if (auto stream = end(kind).lock()) stream->deliver(event);
    }
    // On the next turn of the loop: for events raised inside a call the delegate made.
    void post(SocketStream::Kind kind, StreamEvent event) {
        // The queued call holds the stream weakly, so a pending event doesn't keep a dropped
        // stream alive; it is simply lost. deliver() checks the stream's state when the event
        // arrives, not when it was posted.
        RunLoop& target = loop ? *loop : RunLoop::current();
        target.perform(
            [stream = end(kind), event] {
                if (auto s = stream.lock()) s->deliver(event);
            },
            mode);
    }
};

// ---- TCP with OpenSSL -------------------------------------------------------------------

namespace {

Error posixError(int code) {
    return Error::withDescription(kPOSIXErrorDomain, code, std::strerror(code));
}

bool isAddressLiteral(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Empties OpenSSL's error queue for this thread and joins the entries with "; ". Gives an empty
// string when nothing was queued, so callers supply a text of their own.
std::string openSSLErrors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text;
}

// A connection moves from Idle through Connecting to Open, and on to AtEnd when the peer stops
// sending; Closed and Error end it. TLS is not a phase of its own: handshaking_ marks the time
// within Open when neither reads nor writes of the caller go through.
class TCPCore final : public StreamPairCore {
public:
    TCPCore(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}
    ~TCPCore() override { release(); }

    // Looks the name up, which blocks the caller, then starts a non-blocking connect. The
    // addresses are tried in the resolver's order until one connect succeeds or is under way;
    // onReady() learns how that one ended. Failures are posted as events, so open() itself reports
    // nothing.
    void open() override {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // The service is the port in digits, so no service name needs looking up.
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        std::string service = std::to_string(port_);
        phase_ = Phase::Connecting;
        if (int rc = getaddrinfo(host_.c_str(), service.c_str(), &hints, &found); rc != 0 || !found) {
            failLater(Error::withDescription(kPOSIXErrorDomain, EHOSTUNREACH, gai_strerror(rc)));
            return;
        }
        int lastErrno = ECONNREFUSED;
        for (addrinfo* a = found; a; a = a->ai_next) {
            int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) {
                lastErrno = errno;
                continue;
            }
            // A connect that succeeds at once is treated like one in progress: the socket then
            // polls as writable and onReady() announces the opening in both cases.
            if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) {
                fd_ = fd;
                break;
            }
            // Saved before close(), which may overwrite errno.
            lastErrno = errno;
            ::close(fd);
        }
        freeaddrinfo(found);
        if (fd_ < 0) {
            failLater(posixError(lastErrno));
            return;
        }
        // Small writes go out at once instead of waiting for earlier data to be acknowledged.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Without a loop this does nothing; scheduled() calls it again when one arrives.
        watch();
    }

    void scheduled() override { watch(); }

    // release() goes first because it sends the TLS closing message only while the phase is still
    // Open. An Error phase is kept.
    void shutDown() override {
        release();
        if (phase_ != Phase::Error) phase_ = Phase::Closed;
    }

    StreamStatus status() const override {
        switch (phase_) {
        case Phase::Idle: return StreamStatus::NotOpen;
        case Phase::Connecting: return StreamStatus::Opening;
        case Phase::Open: return StreamStatus::Open;
        case Phase::AtEnd: return StreamStatus::AtEnd;
        case Phase::Closed: return StreamStatus::Closed;
        case Phase::Error: return StreamStatus::Error;
        }
        return StreamStatus::Error;
    }
    std::optional<Error> error() const override { return error_; }

    // Returns the bytes read, 0 for nothing now, or -1 on failure. 0 also comes back while
    // connecting, during the handshake and after the end, so a caller tells these apart by
    // status() and the events.
    long read(std::uint8_t* buffer, std::size_t max) override {
        if (phase_ == Phase::Error) return -1;
        if (phase_ != Phase::Open || handshaking_ || max == 0) return 0;
        if (ssl_) {
            // SSL_get_error() also looks at this thread's error queue, so an entry left by an
            // earlier call could turn a plain "try again" into a failure.
            ERR_clear_error();
            // SSL_read takes an int, so a request is cut to 1 << 30 bytes; the caller gets the
            // rest by reading again.
            int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(max, 1 << 30)));
            if (n > 0) {
                // Whole records may wait inside OpenSSL where poll cannot see them.
                if (SSL_pending(ssl_) > 0) post(SocketStream::Kind::Input, kStreamEventHasBytesAvailable);
                return n;
            }
            int e = SSL_get_error(ssl_, n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
            if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0)) {
                reachEnd();
                return 0;
            }
            std::string detail = openSSLErrors();
            failLater(Error::withDescription(kStreamSSLErrorDomain, kStreamSSLHandshakeFailed - 1,
                                             detail.empty() ? "TLS read failed" : detail));
            return -1;
        }
        ssize_t n = ::recv(fd_, buffer, max, 0);
        if (n > 0) return static_cast<long>(n);
        // A request for no bytes returned earlier, so 0 here means that the peer has finished
        // sending.
        if (n == 0) {
            reachEnd();
            return 0;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        failLater(posixError(errno));
        return -1;
    }

    // Asks OpenSSL before the socket, since a decrypted remainder is invisible to poll. A hang-up
    // counts as available so that the caller reads and meets the end. Over TLS a readable socket
    // may hold only part of a record, and the read can still give 0.
    bool hasBytesAvailable() const override {
        if (phase_ != Phase::Open || handshaking_) return false;
        if (ssl_ && SSL_pending(ssl_) > 0) return true;
        return pollOnce(POLLIN, 0) & (POLLIN | POLLHUP);
    }

    // Returns how much was taken, which may be less than `length`, 0 when nothing can go now, or
    // -1 on failure. AtEnd still allows writing, because a peer that has stopped sending may go on
    // reading. After a 0 from a full socket, or during connect or handshake, a space-available
    // event follows once writing is possible.
    long write(const std::uint8_t* bytes, std::size_t length) override {
        if (phase_ == Phase::Connecting || phase_ == Phase::Idle || handshaking_) return 0;
        if (phase_ != Phase::Open && phase_ != Phase::AtEnd) return -1;
        if (length == 0) return 0;
        if (ssl_) {
            ERR_clear_error();
            int n = SSL_write(ssl_, bytes, static_cast<int>(std::min<std::size_t>(length, 1 << 30)));
            if (n > 0) return n;
            int e = SSL_get_error(ssl_, n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                // Asks for one writable event, which onReady() clears. Watching for it all the
                // time would wake the loop constantly, as an idle socket is nearly always
                // writable.
                wantWritable_ = true;
                watch();
                return 0;
            }
            std::string detail = openSSLErrors();
            failLater(Error::withDescription(kStreamSSLErrorDomain, kStreamSSLHandshakeFailed - 1,
                                             detail.empty() ? "TLS write failed" : detail));
            return -1;
        }
        // With MSG_NOSIGNAL, writing to a connection the peer has closed gives EPIPE here instead
        // of a SIGPIPE, which by default ends the process.
        ssize_t n = ::send(fd_, bytes, length, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            wantWritable_ = true;
            watch();
            return 0;
        }
        failLater(posixError(errno));
        return -1;
    }

    bool canAcceptBytes() const override {
        if ((phase_ != Phase::Open && phase_ != Phase::AtEnd) || handshaking_) return false;
        return pollOnce(POLLOUT, 0) & POLLOUT;
    }

    // Upgrades the open connection in place, as a client. The settings are stored before anything
    // can fail, so a second call does nothing even after a failed first one. The first handshake
    // step runs here; onReady() takes the later ones.
    void startTLS(const SSLSettings& settings) override {
        if (settings_ || ssl_) return; // one upgrade per connection
        settings_ = settings;
        if (phase_ != Phase::Open) {
            failLater(Error::withDescription(kStreamSSLErrorDomain, kStreamSSLHandshakeFailed,
                                             "TLS cannot start on a connection that is not open"));
            return;
        }
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_ || !SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION)) {
            failTLS("TLS could not be set up");
            return;
        }
        // The named files add to the system's trusted certificates. One that can't be read is
        // logged and passed over, and the handshake then goes by what did load.
        if (settings.validatesCertificateChain) {
            SSL_CTX_set_default_verify_paths(ctx_);
            for (const auto& file : settings.trustedCertificateFiles)
                if (SSL_CTX_load_verify_locations(ctx_, file.c_str(), nullptr) != 1)
                    QLOG(this, "trusted certificate file could not be read: %s", file.c_str());
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        } else {
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        }
        ssl_ = SSL_new(ctx_);
        if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
            failTLS("TLS could not be set up");
            return;
        }
        // A write may return after part of the data has gone, and a retry may pass the same bytes
        // from another address. Without the second mode OpenSSL rejects a retry whose buffer has
        // moved, as happens when a caller's buffer is reallocated.
        SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        const std::string name = settings.peerName.empty() ? host_ : settings.peerName;
        // The server name extension carries host names, not addresses, so a literal sends none and
        // is matched against the certificate's address entries. A host name is sent, so that a
        // server with several certificates can choose, and is matched as a name.
        if (isAddressLiteral(name)) {
            if (settings.validatesCertificateChain)
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl_, name.c_str());
            if (settings.validatesCertificateChain) SSL_set1_host(ssl_, name.c_str());
        }
        SSL_set_connect_state(ssl_);
        // Set before the first step, since stepHandshake() clears it on completion and may be done
        // at once.
        handshaking_ = true;
        stepHandshake();
    }
    std::optional<SSLSettings> tlsSettings() const override { return settings_; }
    bool isSecure() const override { return ssl_ && !handshaking_ && phase_ != Phase::Error; }

    // Moves the connection on without the loop: waits for readiness and handles it just as the
    // loop's callback would. The time is cut to whole milliseconds, so 0.25 waits up to 250 and
    // 0.0005 doesn't wait; -1 becomes a negative timeout, which poll takes as no limit.
    void waitForProgress(double seconds) override {
        if (fd_ < 0 || phase_ == Phase::Error || phase_ == Phase::Closed) return;
        short events = interest();
        // At the end of input with no write owed, interest() is empty; writability is then the one
        // thing left to wait for.
        if (!events) events = POLLOUT;
        short revents = pollOnce(events, static_cast<int>(seconds * 1000));
        if (revents) onReady(revents);
    }

private:
    enum class Phase { Idle, Connecting, Open, AtEnd, Closed, Error };

    // Gives the ready bits, or 0 on a timeout, a failure or when there is no descriptor. The
    // result may hold POLLERR or POLLHUP, which poll reports unasked. A wait broken by a signal
    // starts over with the full time.
    short pollOnce(short events, int ms) const {
        if (fd_ < 0) return 0;
        pollfd p{fd_, events, 0};
        int n;
        do n = ::poll(&p, 1, ms);
        while (n < 0 && errno == EINTR);
        return n > 0 ? p.revents : 0;
    }

    // What the current state needs from poll. A handshake waits just for the direction OpenSSL
    // named; an open connection wants input, and output too after a write that found no room.
    short interest() const {
        switch (phase_) {
        case Phase::Connecting: return POLLOUT;
        case Phase::Open:
            if (handshaking_) return handshakeWants_;
            return static_cast<short>((readerGone_ ? 0 : POLLIN) | (wantWritable_ ? POLLOUT : 0));
        case Phase::AtEnd: return wantWritable_ ? POLLOUT : 0;
        default: return 0;
        }
    }

    // Brings the loop's registration in line with interest(). Call it after changing phase_,
    // handshaking_, handshakeWants_, wantWritable_ or readerGone_, or the loop goes on waiting for
    // the old events.
    void watch() {
        if (fd_ < 0 || !loop) return;
        short events = interest();
        // poll reports a hang-up even for no events: a descriptor nobody waits on is not watched.
        if (!events) {
            unwatch();
            return;
        }
        if (watching_) {
            loop->updateFileDescriptor(watchId_, events);
            return;
        }
        // The loop keeps the callback, so a strong reference in it would hold the core, and with
        // it the socket, for as long as it was watched.
        std::weak_ptr<StreamPairCore> weak = weak_from_this();
        watchId_ = loop->addFileDescriptor(
            fd_, events,
            [weak](int, short revents) {
                if (auto self = weak.lock()) static_cast<TCPCore&>(*self).onReady(revents);
            },
            mode);
        watching_ = true;
    }

    void unwatch() {
        if (watching_ && loop) loop->removeFileDescriptor(watchId_);
        watching_ = false;
    }

    // Handles readiness, from the loop or from waitForProgress(), by state: first the connect's
    // outcome, then the handshake, then ordinary traffic. The local reference keeps the core alive
    // while a delegate, called from here, may drop both streams.
    void onReady(short revents) {
        auto keep = shared_from_this();
        if (phase_ == Phase::Connecting) {
            // SO_ERROR holds the outcome of a non-blocking connect: 0 once connected, else the
            // errno it failed with.
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            if (err == 0 && !(revents & (POLLOUT | POLLERR | POLLHUP))) return;
            if (err != 0 || (revents & POLLERR)) {
                fail(posixError(err ? err : ECONNREFUSED));
                return;
            }
            // Set before the events go out, so a delegate can write from inside them. A delegate
            // may also close a stream there; deliver() then drops what remains for it.
            phase_ = Phase::Open;
            watch();
            emit(SocketStream::Kind::Input, kStreamEventOpenCompleted);
            emit(SocketStream::Kind::Output, kStreamEventOpenCompleted);
            emit(SocketStream::Kind::Output, kStreamEventHasSpaceAvailable);
            return;
        }
        if (handshaking_) {
            stepHandshake();
            return;
        }
        if ((revents & POLLOUT) && wantWritable_) {
            // Cleared before the event, because the delegate's write may find the socket full
            // again and set it anew.
            wantWritable_ = false;
            watch();
            emit(SocketStream::Kind::Output, kStreamEventHasSpaceAvailable);
        }
        // The phase is tested afresh, since the delegate just called may have closed the
        // connection. Hang-ups and errors are announced as bytes available: the read that follows
        // finds the end or the error.
        if (phase_ == Phase::Open && (revents & (POLLIN | POLLHUP | POLLERR))) {
            auto stream = input.lock();
            if (!stream) {
                // Nobody reads: stop watching for input rather than spin on it.
                readerGone_ = true;
                watch();
                return;
            }
            emit(SocketStream::Kind::Input, kStreamEventHasBytesAvailable);
        }
    }

    // Takes the handshake as far as it goes without blocking. Completion announces space to the
    // writer, whose writes have returned 0 until now; a wait records the direction needed;
    // anything else fails the connection.
    void stepHandshake() {
        ERR_clear_error();
        int r = SSL_do_handshake(ssl_);
        if (r == 1) {
            handshaking_ = false;
            watch();
            emit(SocketStream::Kind::Output, kStreamEventHasSpaceAvailable);
            // Data that came along with the last handshake messages may already sit inside
            // OpenSSL, where no poll would announce it.
            if (SSL_pending(ssl_) > 0) post(SocketStream::Kind::Input, kStreamEventHasBytesAvailable);
            return;
        }
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            handshakeWants_ = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            watch();
            return;
        }
        std::string detail;
        // The certificate's verdict comes first, as it says more than the queue: "TLS handshake
        // failed: certificate has expired; " and then OpenSSL's own entries.
        long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) detail = X509_verify_cert_error_string(verify);
        std::string more = openSSLErrors();
        if (!more.empty()) detail += (detail.empty() ? "" : "; ") + more;
        failTLS(detail.empty() ? "TLS handshake failed" : "TLS handshake failed: " + detail);
    }

    void failTLS(const std::string& description) {
        handshaking_ = false;
        failLater(Error::withDescription(kStreamSSLErrorDomain, kStreamSSLHandshakeFailed, description));
    }

    // Acts on the first call alone, so repeated reads at the end give one event. Leaving Open also
    // drops POLLIN from interest(); a socket at its end stays readable and would wake the loop
    // without pause.
    void reachEnd() {
        if (phase_ != Phase::Open) return;
        phase_ = Phase::AtEnd;
        watch();
        post(SocketStream::Kind::Input, kStreamEventEndEncountered);
    }

    void fail(const Error& error) { failLater(error); }
    // Both ends hear of it on the next turn (never inside the call that found it).
    void failLater(const Error& error) {
        // The first error stands; later ones neither replace it nor raise more events. The
        // descriptor stays open until release().
        if (phase_ == Phase::Error) return;
        phase_ = Phase::Error;
        error_ = error;
        unwatch();
        post(SocketStream::Kind::Input, kStreamEventErrorOccurred);
        post(SocketStream::Kind::Output, kStreamEventErrorOccurred);
    }

    // Runs from shutDown() and again from the destructor, so each handle is reset once freed. The
    // order matters: the loop must let go of the descriptor before its number can be reused, and
    // the TLS closing message needs the socket still open.
    void release() {
        unwatch();
        if (ssl_) {
            if (!handshaking_ && phase_ == Phase::Open) SSL_shutdown(ssl_); // one close_notify; no wait
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (ctx_) {
            SSL_CTX_free(ctx_);
            ctx_ = nullptr;
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::string host_;
    std::uint16_t port_;
    Phase phase_ = Phase::Idle;
    int fd_ = -1;
    std::uint64_t watchId_ = 0; // ids start at 0: watching_ says whether it is one
    bool watching_ = false;
    // A write found no room and a space-available event is owed.
    bool wantWritable_ = false;
    // The input stream has been destroyed, so arriving data is no longer watched for.
    bool readerGone_ = false;
    bool handshaking_ = false;
    short handshakeWants_ = POLLIN;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::optional<SSLSettings> settings_;
    std::optional<Error> error_;
};

// ---- In memory ---------------------------------------------------------------------------

class MemoryCore final : public StreamPairCore {
public:
    MemoryCore(std::string host, std::uint16_t port) : host(std::move(host)), port(port) {}

    // Events are posted, not emitted, since the caller is still inside open(). Whatever the peer
    // did beforehand is announced now: waiting bytes first, the end only if there are none, as
    // read() posts it after the last byte.
    void open() override {
        phase = StreamStatus::Open;
        post(SocketStream::Kind::Input, kStreamEventOpenCompleted);
        post(SocketStream::Kind::Output, kStreamEventOpenCompleted);
        post(SocketStream::Kind::Output, kStreamEventHasSpaceAvailable);
        if (!inbound.empty()) post(SocketStream::Kind::Input, kStreamEventHasBytesAvailable);
        else if (peerClosed) postEnd();
    }
    void shutDown() override {
        if (phase != StreamStatus::Error) phase = StreamStatus::Closed;
    }
    StreamStatus status() const override { return phase; }
    std::optional<Error> error() const override { return err; }

    // Hands out the bytes from `offset` on and posts another event while any remain, as no
    // descriptor would announce them. With 10 bytes waiting and room for 4, three reads give 4, 4
    // and 2; the last empties the buffer and, if the peer has closed, posts the end.
    long read(std::uint8_t* buffer, std::size_t max) override {
        if (phase == StreamStatus::Error) return -1;
        if (phase != StreamStatus::Open) return 0;
        std::size_t n = std::min(max, inbound.size() - offset);
        std::memcpy(buffer, inbound.data() + offset, n);
        offset += n;
        if (offset == inbound.size()) {
            inbound.clear();
            offset = 0;
            if (peerClosed) postEnd();
        } else {
            post(SocketStream::Kind::Input, kStreamEventHasBytesAvailable);
        }
        return static_cast<long>(n);
    }
    bool hasBytesAvailable() const override { return phase == StreamStatus::Open && offset < inbound.size(); }

    long write(const std::uint8_t* bytes, std::size_t length) override {
        if (phase != StreamStatus::Open && phase != StreamStatus::AtEnd) return -1;
        // Counts refused writes as well as taken ones, but not calls made before opening or after
        // closing or failure.
        ++writeCalls;
        if (writeFailure) {
            failWith(*std::exchange(writeFailure, std::nullopt));
            return -1;
        }
        // A chunk of 0 means no limit; a chunk of 4 takes 4 of 10 bytes, leaving the caller to
        // send the rest.
        std::size_t n = chunk ? std::min(chunk, length) : length;
        // Room beyond a large write for what usually follows it (a message's last lines), so
        // that is not a copy of everything held so far; small writes still double the room.
        if (n > written.capacity() - written.size())
            written.reserve(std::max(written.size() + n + (written.size() + n) / 8, 2 * written.capacity()));
        // The room is there by now. With 1000 bytes filling a capacity of 1000, a write of 8000
        // reserves 9000 + 1125 = 10125, while one of 10 reserves the doubled 2000.
        written.append(reinterpret_cast<const char*>(bytes), n);
        return static_cast<long>(n);
    }
    bool canAcceptBytes() const override { return phase == StreamStatus::Open || phase == StreamStatus::AtEnd; }

    // No handshake takes place: the outcome is settled within the call by `tlsFails`, which must
    // therefore be set beforehand.
    void startTLS(const SSLSettings& settings) override {
        if (tls) return;
        tls = settings;
        if (tlsFails) failWith(Error::withDescription(kStreamSSLErrorDomain, kStreamSSLHandshakeFailed, "TLS handshake failed"));
        else secure = true;
    }
    std::optional<SSLSettings> tlsSettings() const override { return tls; }
    bool isSecure() const override { return secure; }

    // Posts an event only when nothing was waiting; otherwise read() posts the next one itself.
    // Bytes sent before opening are announced by open().
    void peerSend(std::string_view bytes) {
        if (bytes.empty()) return;
        bool wasEmpty = offset >= inbound.size();
        inbound.append(bytes);
        if (phase == StreamStatus::Open && wasEmpty) post(SocketStream::Kind::Input, kStreamEventHasBytesAvailable);
    }
    // With bytes still unread the end is held back until read() has handed out the last of them.
    void peerClose() {
        peerClosed = true;
        if (phase == StreamStatus::Open && offset >= inbound.size()) postEnd();
    }
    void failWith(const Error& e) {
        if (phase == StreamStatus::Error) return;
        phase = StreamStatus::Error;
        err = e;
        post(SocketStream::Kind::Input, kStreamEventErrorOccurred);
        post(SocketStream::Kind::Output, kStreamEventErrorOccurred);
    }

    std::string host;
    std::uint16_t port;
    StreamStatus phase = StreamStatus::NotOpen;
    std::optional<Error> err;
    std::string inbound;
    std::size_t offset = 0;
    bool peerClosed = false;
    // Keeps the end to a single event, though a read of the empty buffer comes by postEnd() each
    // time.
    bool endPosted = false;
    std::string written;
    std::size_t chunk = 0;
    std::size_t writeCalls = 0;
    bool tlsFails = false;
    std::optional<Error> writeFailure;
    bool secure = false;
    std::optional<SSLSettings> tls;

private:
    void postEnd() {
        if (endPosted) return;
        endPosted = true;
        post(SocketStream::Kind::Input, kStreamEventEndEncountered);
    }
};

// Built on first use, so a factory can be set even while other static objects are being
// constructed.
std::mutex& factoryMutex() {
    static std::mutex m;
    return m;
}
SocketStream::PairFactory& factory() {
    static SocketStream::PairFactory f;
    return f;
}

// The returned pair is what keeps the streams alive, and they keep the core; the core can merely
// find them.
SocketStream::Pair makePair(const std::shared_ptr<StreamPairCore>& core) {
    auto in = std::make_shared<SocketStream>(core, SocketStream::Kind::Input);
    auto out = std::make_shared<SocketStream>(core, SocketStream::Kind::Output);
    core->input = in;
    core->output = out;
    return {in, out};
}

} // namespace

// ---- SocketStream -----------------------------------------------------------------------

SocketStream::Pair SocketStream::pairToHost(const std::string& host, std::uint16_t port) {
    // The length 3 is given because the literal would otherwise end at its NUL. A NUL inside a
    // host would cut the name short at c_str(). A refused host gives a pair of null streams.
    if (host.empty() || host.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return {};
    PairFactory f;
    {
        // Copied under the lock but called outside it, so a factory may itself call
        // setPairFactory() without deadlock.
        std::lock_guard lock(factoryMutex());
        f = factory();
    }
    if (f) return f(host, port);
    return makePair(std::make_shared<TCPCore>(host, port));
}

// An empty factory brings back TCP connections.
void SocketStream::setPairFactory(PairFactory f) {
    std::lock_guard lock(factoryMutex());
    factory() = std::move(f);
}

SocketStream::SocketStream(std::shared_ptr<StreamPairCore> core, Kind kind) : core_(std::move(core)), kind_(kind) {}

// An end dropped without close() must still be counted, or closing the other end would not shut
// the core down.
SocketStream::~SocketStream() {
    if (opened_ && !closed_) close();
}

// The first end scheduled gives the core its loop and mode. Later calls change just this end's
// own, where a loop must be set for deliver() to pass events on.
void SocketStream::scheduleInRunLoop(foundation::RunLoop& loop, const std::string& mode) {
    loop_ = &loop;
    mode_ = mode;
    if (!core_->loop) {
        core_->loop = &loop;
        core_->mode = mode;
        core_->scheduled();
    }
}

// Silences this end, as deliver() needs a loop; the core stays registered for the other end.
void SocketStream::removeFromRunLoop(foundation::RunLoop& loop, const std::string&) {
    if (loop_ == &loop) loop_ = nullptr;
}

bool SocketStream::open() {
    if (opened_) return false;
    opened_ = true;
    // The first end to open starts the connection; the second only adds to the count.
    if (core_->openEnds++ == 0) core_->open();
    return true;
}

void SocketStream::close() {
    if (!opened_ || closed_) return;
    closed_ = true;
    // With both ends open, the first close gives 1 of 2 and the connection stays up; the second
    // gives 2 of 2 and ends it. If just one end was opened, its close is enough.
    if (++core_->closedEnds == core_->openEnds) core_->shutDown();
}

// This end's own state comes first, since the other end may still be using the connection.
StreamStatus SocketStream::status() const {
    if (closed_) return StreamStatus::Closed;
    if (!opened_) return StreamStatus::NotOpen;
    return core_->status();
}

std::optional<foundation::Error> SocketStream::streamError() const { return core_->error(); }

long SocketStream::read(std::uint8_t* buffer, std::size_t max) {
    if (kind_ != Kind::Input || !opened_ || closed_) return -1;
    return core_->read(buffer, max);
}

bool SocketStream::hasBytesAvailable() const {
    return kind_ == Kind::Input && opened_ && !closed_ && core_->hasBytesAvailable();
}

long SocketStream::write(const std::uint8_t* bytes, std::size_t length) {
    if (kind_ != Kind::Output || !opened_ || closed_) return -1;
    return core_->write(bytes, length);
}

bool SocketStream::canAcceptBytes() const {
    return kind_ == Kind::Output && opened_ && !closed_ && core_->canAcceptBytes();
}

// Either end may ask; the upgrade covers the connection, and so both directions.
void SocketStream::setSSLSettings(const SSLSettings& settings) {
    if (closed_) return;
    core_->startTLS(settings);
}

std::optional<SSLSettings> SocketStream::sslSettings() const { return core_->tlsSettings(); }

bool SocketStream::isSecure() const { return core_->isSecure(); }

void SocketStream::waitForProgress(double seconds) {
    if (opened_ && !closed_) core_->waitForProgress(seconds);
}

// The one gate to the delegate: events that arrive after close(), or with no loop or delegate, are
// dropped. The extra reference lets the delegate release its last hold on the stream during the
// call.
void SocketStream::deliver(StreamEvent event) {
    if (!opened_ || closed_ || !loop_) return;
    auto delegate = delegate_.lock();
    if (!delegate) return;
    auto keep = shared_from_this();
    delegate->streamHandleEvent(*this, event);
}

// ---- MemoryStreamPair -------------------------------------------------------------------

std::shared_ptr<MemoryStreamPair> MemoryStreamPair::create(std::string host, std::uint16_t port) {
    std::shared_ptr<MemoryStreamPair> pair(new MemoryStreamPair());
    pair->core_ = std::make_shared<MemoryCore>(std::move(host), port);
    auto [in, out] = makePair(pair->core_);
    pair->input_ = in;
    pair->output_ = out;
    // Held so that the streams live until takeStreams() hands them over.
    pair->heldInput_ = in;
    pair->heldOutput_ = out;
    return pair;
}

MemoryStreamPair::~MemoryStreamPair() = default;

// The first call passes ownership to the caller; later ones fall back on streams().
SocketStream::Pair MemoryStreamPair::takeStreams() {
    SocketStream::Pair out{heldInput_, heldOutput_};
    if (!out.first) out = streams();
    heldInput_.reset();
    heldOutput_.reset();
    return out;
}

// The cast holds because create() gives the pair a MemoryCore.
static MemoryCore& memory(const std::shared_ptr<StreamPairCore>& core) { return static_cast<MemoryCore&>(*core); }

const std::string& MemoryStreamPair::host() const { return memory(core_).host; }
std::uint16_t MemoryStreamPair::port() const { return memory(core_).port; }
// Before any end is opened, both this and isClosed() are false. One of two open ends closed still
// counts as open.
bool MemoryStreamPair::isOpen() const { return core_->openEnds > 0 && core_->closedEnds < core_->openEnds; }
bool MemoryStreamPair::isClosed() const { return core_->openEnds > 0 && core_->closedEnds == core_->openEnds; }
void MemoryStreamPair::send(std::string_view bytes) { memory(core_).peerSend(bytes); }
void MemoryStreamPair::closeFromPeer() { memory(core_).peerClose(); }
void MemoryStreamPair::fail(const foundation::Error& error) { memory(core_).failWith(error); }
void MemoryStreamPair::setTLSFails(bool fails) { memory(core_).tlsFails = fails; }
void MemoryStreamPair::failNextWrite(const foundation::Error& error) { memory(core_).writeFailure = error; }
const std::string& MemoryStreamPair::written() const { return memory(core_).written; }
// Leaves the record empty, so the next call returns just what was written in between.
std::string MemoryStreamPair::takeWritten() { return std::exchange(memory(core_).written, {}); }
std::optional<SSLSettings> MemoryStreamPair::tlsSettings() const { return memory(core_).tls; }
void MemoryStreamPair::setWriteChunk(std::size_t bytes) { memory(core_).chunk = bytes; }
std::size_t MemoryStreamPair::writeCalls() const { return memory(core_).writeCalls; }

} // namespace quillan::network
