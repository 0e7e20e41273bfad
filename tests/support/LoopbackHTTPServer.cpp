/*
 * Runs a small HTTP server on blocking sockets: one thread accepts connections, and each
 * connection gets a worker thread that reads requests and answers them in turn. serve() wraps the
 * socket in a Channel, parses with readRequest, calls the handler, and sends what buildReply makes
 * of the result, unless the reply asks for other behaviour. Bytes read past the end of one request
 * stay in a per-connection string and begin the next. One mutex guards the handler, the worker
 * list and the kept requests, while the counters are atomics. Waiting loops check stopping_
 * between short polls or sleeps, and stop() relies on that when it joins the threads.
 */
#include "tests/support/LoopbackHTTPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace quillan::test {

namespace {
// The size test comes first because the three-iterator std::equal would otherwise run past the end
// of a shorter b. The casts matter too: tolower is undefined for negative char values.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
} // namespace

// An absent header and one with an empty value both give "", so use hasHeader where the difference
// matters.
std::string HTTPServerRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (equalsIgnoringCase(n, name)) return v;
    return {};
}

bool HTTPServerRequest::hasHeader(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (equalsIgnoringCase(n, name)) return true;
    return false;
}

HTTPServerReply HTTPServerReply::ok(std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    HTTPServerReply r;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

// The trailing underscore keeps the name apart from the status field; a class cannot have a data
// member and a function of the same name.
HTTPServerReply HTTPServerReply::status_(int status, std::string reason, std::string body) {
    HTTPServerReply r;
    r.status = status;
    r.reason = std::move(reason);
    r.body = std::move(body);
    return r;
}

std::string gzipString(const std::string& text) {
    z_stream z{};
    // 31 is the largest window size, 15, plus 16, which asks zlib for a gzip header and trailer
    // instead of its own format.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case output size, so a single deflate call with Z_FINISH can
    // complete the stream; the resize below trims the buffer to what was written.
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// ---- TLS ------------------------------------------------------------------------------------

struct LoopbackHTTPServer::Tls {
    SSL_CTX* ctx = nullptr;
    Tls() {
        ctx = SSL_CTX_new(TLS_server_method());
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Offsets are seconds from now: validity starts an hour back, which tolerates small clock
        // differences, and ends a day ahead.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        // Issuer equals subject, which makes the certificate self-signed; it is signed below with
        // its own key.
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        // Clients that check the host look for an IP address among the subject alternative names,
        // so the common name alone would not match 127.0.0.1.
        if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        // Signing comes after every field and extension is set, since the signature covers them
        // all; a later change would invalidate it.
        X509_sign(cert, key, EVP_sha256());
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        // The context holds its own references to the certificate and key, so these local ones can
        // be released.
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    ~Tls() { SSL_CTX_free(ctx); }
};

namespace {

// One accepted connection, plain or TLS, with reads that give up when the server stops.
class Channel {
public:
    // Takes ownership of fd and closes it on destruction. A null ctx means plain HTTP. The
    // stopping flag is held by reference, so it must outlive the channel; the server ensures this
    // by joining its workers before its members go.
    Channel(int fd, SSL_CTX* ctx, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {
        if (ctx) {
            ssl_ = SSL_new(ctx);
            SSL_set_fd(ssl_, fd);
        }
    }
    ~Channel() {
        // SSL_free does not close a descriptor given through SSL_set_fd, hence the separate close
        // afterwards for both kinds of connection.
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }
    // The connection ends with a reset (RST) rather than an orderly close.
    void resetOnClose() {
        ::linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    bool handshake() {
        if (!ssl_) return true;
        while (!stopping_) {
            int r = SSL_accept(ssl_);
            if (r == 1) return true;
            int e = SSL_get_error(ssl_, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                waitReadable(50);
                continue;
            }
            return false;
        }
        return false;
    }
    // Bytes read; 0 on close or stop.
    std::size_t read(char* buffer, std::size_t max) {
        while (!stopping_) {
            // Bytes OpenSSL has already decrypted no longer show up in poll, so SSL_pending is
            // asked first; otherwise the rest of a record could sit unread while poll waits for
            // new traffic.
            if (ssl_ && SSL_pending(ssl_) == 0 && !waitReadable(50)) continue;
            if (!ssl_ && !waitReadable(50)) continue;
            if (ssl_) {
                int n = SSL_read(ssl_, buffer, static_cast<int>(max));
                if (n > 0) return static_cast<std::size_t>(n);
                int e = SSL_get_error(ssl_, n);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
                return 0;
            }
            ssize_t n = ::recv(fd_, buffer, max, 0);
            if (n > 0) return static_cast<std::size_t>(n);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return 0;
        }
        return 0;
    }
    // Loops because a send may take only part of the data. False means the connection failed,
    // possibly after some bytes went out; empty data succeeds without a call.
    bool write(const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            if (ssl_) {
                int n = SSL_write(ssl_, data.data() + sent, static_cast<int>(data.size() - sent));
                if (n <= 0) return false;
                sent += static_cast<std::size_t>(n);
            } else {
                // MSG_NOSIGNAL turns a write to a departed client into an error return rather than
                // a SIGPIPE that would end the test process.
                ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    if (n < 0 && errno == EINTR) continue;
                    return false;
                }
                sent += static_cast<std::size_t>(n);
            }
        }
        return true;
    }
    // Waits for the peer to close (or the server to stop).
    void holdOpen() {
        char scratch[4096];
        while (!stopping_) {
            if (!waitReadable(50)) continue;
            // Whatever the client sends meanwhile is discarded; only a close or an error ends the
            // wait early.
            ssize_t n = ssl_ ? SSL_read(ssl_, scratch, sizeof scratch) : ::recv(fd_, scratch, sizeof scratch, 0);
            if (n <= 0) return;
        }
    }

private:
    // A hangup or socket error also makes poll return a positive count, so the caller goes on to
    // read and discovers the close there.
    bool waitReadable(int ms) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }
    int fd_;
    SSL* ssl_ = nullptr;
    const std::atomic<bool>& stopping_;
};

// Reads one request, leaving any surplus bytes in pending for the next call. False means the
// connection closed, the server is stopping, or the request line has fewer than two spaces.
bool readRequest(Channel& channel, std::string& pending, HTTPServerRequest& request) {
    char buffer[16384];
    std::size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        std::size_t n = channel.read(buffer, sizeof buffer);
        if (n == 0) return false;
        pending.append(buffer, n);
    }
    std::string head = pending.substr(0, headEnd);
    pending.erase(0, headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    auto sp1 = requestLine.find(' ');
    // Searching from the right keeps any stray spaces inside the target. For "GET /a HTTP/1.1",
    // sp1 is 3 and sp2 is 6, so the target is the 2 characters from position 4.
    auto sp2 = requestLine.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    request.method = requestLine.substr(0, sp1);
    request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    request.version = requestLine.substr(sp2 + 1);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        // The last header line has no CRLF of its own here, because head was cut just before the
        // blank line. pos then lands beyond the size and ends the loop.
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers.emplace_back(line.substr(0, colon), value);
    }
    // Reads until pending holds at least size bytes; it may hold more, since a read takes whatever
    // has arrived.
    auto fill = [&](std::size_t size) {
        while (pending.size() < size) {
            std::size_t n = channel.read(buffer, sizeof buffer);
            if (n == 0) return false;
            pending.append(buffer, n);
        }
        return true;
    };
    if (equalsIgnoringCase(request.header("Transfer-Encoding"), "chunked")) {
        while (true) {
            std::size_t crlf;
            while ((crlf = pending.find("\r\n")) == std::string::npos)
                if (!fill(pending.size() + 1)) return false;
            // Parsing stops at the first character that is not a hex digit, so a chunk extension
            // after the size is ignored.
            std::size_t size = std::strtoul(pending.substr(0, crlf).c_str(), nullptr, 16);
            pending.erase(0, crlf + 2);
            // The 2 extra bytes are the CRLF that closes the chunk. For "5\r\nhello\r\n", 3 bytes
            // of size line are erased, 7 are awaited, 5 go to the body and all 7 are dropped.
            if (!fill(size + 2)) return false;
            request.body += pending.substr(0, size);
            pending.erase(0, size + 2);
            if (size == 0) break;
        }
    } else if (request.hasHeader("Content-Length")) {
        std::size_t size = std::strtoul(request.header("Content-Length").c_str(), nullptr, 10);
        if (!fill(size)) return false;
        request.body = pending.substr(0, size);
        pending.erase(0, size);
    }
    return true;
}

// Raw bytes override everything else, even for HEAD. With headRequest the result stops after the
// blank line but still declares the length the body would have; serve() also uses this to get the
// head of a trickled reply.
std::string buildReply(const HTTPServerReply& reply, bool headRequest) {
    if (reply.raw) return *reply.raw;
    std::string body = reply.gzip ? gzipString(reply.body) : reply.body;
    std::string out = reply.version + " " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    bool hasLength = false;
    for (const auto& [n, v] : reply.headers) {
        out += n + ": " + v + "\r\n";
        // A handler's own Content-Length, right or wrong, replaces the computed one, so a test can
        // declare a length that differs from the body.
        if (equalsIgnoringCase(n, "Content-Length")) hasLength = true;
    }
    if (reply.gzip) out += "Content-Encoding: gzip\r\n";
    if (reply.chunked) out += "Transfer-Encoding: chunked\r\n";
    else if (!hasLength && !reply.omitContentLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (reply.closeAfter || reply.omitContentLength) out += "Connection: close\r\n";
    out += "\r\n";
    if (headRequest) return out;
    if (reply.chunked) {
        // Gives at most three chunks: 10 bytes make a step of 4 and pieces of 4, 4 and 2. An empty
        // body skips the loop and sends just the terminating zero chunk.
        std::size_t step = std::max<std::size_t>(1, body.size() / 3 + 1);
        for (std::size_t i = 0; i < body.size(); i += step) {
            std::string piece = body.substr(i, step);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            out += size + piece + "\r\n";
        }
        out += "0\r\n\r\n";
    } else {
        out += body;
    }
    return out;
}

} // namespace

LoopbackHTTPServer::LoopbackHTTPServer(Handler handler, bool tls) : handler_(std::move(handler)) {
    if (tls) tls_ = std::make_unique<Tls>();
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 128) != 0)
        throw std::runtime_error("loopback server: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the TLS context, socket and port are set, since the new thread uses them
    // without a lock.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// Joins the threads before the members they use are destroyed. It is defined here, where Tls is
// complete, as the unique_ptr needs to delete it.
LoopbackHTTPServer::~LoopbackHTTPServer() { stop(); }

void LoopbackHTTPServer::stop() {
    // Only the first call does the work; later ones, including the destructor's, return at once.
    if (stopping_.exchange(true)) return;
    // The accept thread goes first: after that no worker can be added and nobody polls the
    // listening socket, so it can be closed.
    if (acceptThread_.joinable()) acceptThread_.join();
    ::close(listenFd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // The threads are moved out under the lock but joined outside it, because a worker may
        // need the same mutex to finish its current request.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
}

std::string LoopbackHTTPServer::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Affects requests that have not yet copied the handler; one already being answered, on any
// connection, finishes with the old one.
void LoopbackHTTPServer::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<HTTPServerRequest> LoopbackHTTPServer::receivedRequests() const {
    std::lock_guard lock(mutex_);
    return received_;
}

HTTPServerRequest LoopbackHTTPServer::lastRequest() const {
    std::lock_guard lock(mutex_);
    // An empty request comes back when nothing was read or keeping is switched off. With several
    // connections, the last is the one recorded last.
    return received_.empty() ? HTTPServerRequest{} : received_.back();
}

void LoopbackHTTPServer::acceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms limit bounds how long stop() waits for this thread when no client connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Numbered on the accept thread, so numbers follow the order of acceptance whichever
        // worker runs first.
        int number = ++connections_;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd, number] { serve(fd, number); });
    }
}

void LoopbackHTTPServer::serve(int fd, int connectionNumber) {
    Channel channel(fd, tls_ ? tls_->ctx : nullptr, stopping_);
    if (!channel.handshake()) return;
    std::string pending;
    int index = 0;
    while (!stopping_) {
        HTTPServerRequest request;
        if (!readRequest(channel, pending, request)) return;
        request.connection = connectionNumber;
        request.indexOnConnection = ++index;
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the handler runs, so a handler can already find its own request
            // among those kept.
            if (keepsRequests_.load()) received_.push_back(request);
            // Copied so that it runs without the lock: a slow handler does not hold up other
            // connections, and it may itself call setHandler or receivedRequests.
            handler = handler_;
        }
        ++requests_;
        int now = ++inFlight_;
        int seen = maxInFlight_.load();
        // Raises the maximum without a lock. A failed exchange reloads seen: if now is 3 and
        // another worker has just stored 4, the loop ends and 4 stays.
        while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
        }
        // A request stops counting before the bytes that end its reply go out: a client that has
        // its answer and sends the next request at once must not find this one still counted.
        bool counted = true;
        // Can be called repeatedly but lowers the count once, so the trickle path can call it both
        // before the last byte and again on its way out.
        auto answered = [&] {
            if (std::exchange(counted, false)) --inFlight_;
        };
        HTTPServerReply reply = handler ? handler(request) : HTTPServerReply::status_(404, "Not Found");
        auto waitUntil = std::chrono::steady_clock::now() + std::chrono::duration<double>(reply.delay);
        // Sleeps in short slices so that a long delay does not hold up stop().
        while (!stopping_ && std::chrono::steady_clock::now() < waitUntil)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (reply.closeWithoutReply || reply.reset) {
            // Must be set before returning, since the channel's destructor is what closes the
            // socket.
            if (reply.reset) channel.resetOnClose();
            answered();
            return;
        }
        if (reply.silent) {
            channel.holdOpen();
            answered();
            return;
        }
        if (reply.trickle > 0 && !reply.raw && request.method != "HEAD") {
            // Single bytes are sent without chunk framing, so the chunked header must go too.
            // Closing afterwards also marks the end of a body sent without a length.
            reply.chunked = false;
            reply.closeAfter = true;
            const std::string body = reply.gzip ? gzipString(reply.body) : reply.body;
            // With no body, the head itself ends the reply, so the request stops counting before
            // it is written.
            if (body.empty()) answered();
            bool sent = channel.write(buildReply(reply, true));
            for (std::size_t i = 0; sent && i < body.size() && !stopping_; ++i) {
                auto next = std::chrono::steady_clock::now() + std::chrono::duration<double>(reply.trickle);
                while (!stopping_ && std::chrono::steady_clock::now() < next)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                if (i + 1 == body.size()) answered();
                sent = channel.write(body.substr(i, 1));
            }
            answered();
            return;
        }
        answered();
        bool ok = channel.write(buildReply(reply, request.method == "HEAD"));
        // HTTP/1.0 on either side closes by default; only a Connection: keep-alive header in the
        // reply keeps such a connection open.
        bool http10 = request.version == "HTTP/1.0" || reply.version == "HTTP/1.0";
        bool keepAlive10 = false;
        for (const auto& [n, v] : reply.headers)
            if (equalsIgnoringCase(n, "Connection") && equalsIgnoringCase(v, "keep-alive")) keepAlive10 = true;
        if (!ok || reply.closeAfter || reply.omitContentLength || (http10 && !keepAlive10) ||
            equalsIgnoringCase(request.header("Connection"), "close"))
            return;
    }
}

} // namespace quillan::test
