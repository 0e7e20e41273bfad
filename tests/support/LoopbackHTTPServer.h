#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 (an ephemeral port) for tests and benchmarks. Each
// request goes to a handler that returns the reply to send, or how to misbehave: stay silent,
// answer late, close after reading, send a chunked or gzip body, keep the connection alive or
// not. It counts connections and requests and remembers every request it read. With `tls` it
// speaks HTTPS with a freshly made self-signed certificate for 127.0.0.1.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillan::test {

struct HTTPServerRequest {
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body; // de-chunked
    int connection = 0;          // 1-based connection number
    int indexOnConnection = 0;   // 1-based request number on that connection

    // First header of that name (any case), or "" when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

struct HTTPServerReply {
    int status = 200;
    std::string reason = "OK";
    std::string version = "HTTP/1.1";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool chunked = false;          // Transfer-Encoding: chunked, in a few chunks
    bool gzip = false;             // gzip the body and say so with Content-Encoding
    bool omitContentLength = false; // body ends when the connection closes
    bool closeAfter = false;       // close the connection once answered
    bool closeWithoutReply = false; // read the request, then close at once
    bool reset = false;            // read the request, then reset the connection (RST)
    bool silent = false;           // never answer; hold the connection open
    double delay = 0;              // seconds to wait before answering
    double trickle = 0;            // the head at once, then the body one byte every this many
                                   // seconds (real time), closing after the last
    std::optional<std::string> raw; // exact bytes to send instead of a built reply

    static HTTPServerReply ok(std::string body, std::vector<std::pair<std::string, std::string>> headers = {});
    static HTTPServerReply status_(int status, std::string reason, std::string body = {});
    HTTPServerReply& with(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

class LoopbackHTTPServer {
public:
    using Handler = std::function<HTTPServerReply(const HTTPServerRequest&)>;

    explicit LoopbackHTTPServer(Handler handler, bool tls = false);
    ~LoopbackHTTPServer();
    LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
    LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port><path>" (https with tls).
    std::string url(const std::string& path = "/") const;
    void setHandler(Handler handler);

    int connectionCount() const { return connections_.load(); }
    int requestCount() const { return requests_.load(); }
    // Most requests being answered at the same moment. A request counts from when it is read until
    // the bytes that end its reply are about to go out, so a client's next request, sent once it
    // has its answer, never meets it still counted.
    int maxConcurrentRequests() const { return maxInFlight_.load(); }
    // Requests being answered now (a trickled reply until its last byte, or until the client has
    // gone and a write fails).
    int requestsInFlight() const { return inFlight_.load(); }
    std::vector<HTTPServerRequest> receivedRequests() const;
    // Whether each request read is kept for receivedRequests and lastRequest (the default). A
    // benchmark that sends many thousands turns it off: the growing list would cost whichever
    // client happened to be running when it moved to a larger block.
    void setKeepsRequests(bool keep) { keepsRequests_.store(keep); }
    HTTPServerRequest lastRequest() const;
    void stop();

private:
    void acceptLoop();
    void serve(int fd, int connectionNumber);

    struct Tls;
    std::unique_ptr<Tls> tls_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<std::thread> workers_;
    std::vector<HTTPServerRequest> received_;
    std::atomic<int> connections_{0}, requests_{0}, inFlight_{0}, maxInFlight_{0};
    std::atomic<bool> keepsRequests_{true};
};

// gzip of `text` (for fixtures).
std::string gzipString(const std::string& text);

} // namespace quillan::test
