#include "platform/network/HTTPReadStream.h"

#include "platform/foundation/Text.h"
#include "platform/network/HTTPAuthentication.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <string_view>
#include <utility>
#include <vector>

namespace quillan::network {

using foundation::Error;
using foundation::RunLoop;

namespace {

// One lock for every stream and connection: curl handles are driven from whichever thread a
// stream is scheduled on, and a stream may be closed from another thread (a cancel).
std::recursive_mutex& streamsMutex() {
    static std::recursive_mutex m;
    return m;
}

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
void ensureCurl() { static CurlGlobal once; }

// While a socket's callback drives curl on the loop the socket is watched on, the stream that
// owns the socket is not sent a queued call for its events: it gets them as soon as curl has
// returned, in the same callback. That spares each response a queued call and a turn of the
// loop. Any other stream signalled meanwhile is still sent the queued call.
struct InlineDelivery {
    const HTTPReadStream* owner = nullptr;
    RunLoop* loop = nullptr;
    std::weak_ptr<HTTPReadStream> stream; // set once the owner has signalled
    std::uint64_t generation = 0;
};
thread_local InlineDelivery* tInlineDelivery = nullptr;

Error streamErrorFor(int code, long osErrno, const char* detail) {
    const char* domain = kCFNetworkErrorDomain;
    long long value = kCFNetworkUnknown;
    switch (code) {
    case CURLE_COULDNT_CONNECT:
        domain = kPOSIXErrorDomain;
        value = kPOSIXConnectionRefused;
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        value = kCFNetworkCannotFindHost;
        break;
    case CURLE_OPERATION_TIMEDOUT:
        domain = kPOSIXErrorDomain;
        value = kPOSIXTimedOut;
        break;
    case CURLE_SEND_ERROR:
        domain = kPOSIXErrorDomain;
        value = osErrno == ENOTCONN ? kPOSIXSocketNotConnected : kPOSIXBrokenPipe;
        break;
    case CURLE_GOT_NOTHING:
        value = kCFNetworkConnectionLost;
        break;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
        value = (osErrno == ECONNRESET || osErrno == EPIPE || code == CURLE_PARTIAL_FILE)
                    ? kCFNetworkConnectionLost
                    : kCFNetworkBadServerResponse;
        break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
        value = kCFNetworkBadServerResponse;
        break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        value = kCFNetworkUnsupportedURL;
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        domain = kOSStatusErrorDomain;
        value = kSSLCertificateChainInvalid;
        break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
        domain = kOSStatusErrorDomain;
        value = kSSLProtocolError;
        break;
    default:
        break;
    }
    std::string text = curl_easy_strerror(static_cast<CURLcode>(code));
    // curl's detail often ends with the same words ("Failed to connect to 127.0.0.1 port 9
    // after 0 ms: Couldn't connect to server"): they are said once.
    std::string_view more = detail ? std::string_view(detail) : std::string_view();
    const std::string repeated = ": " + text;
    if (more == text) more = {};
    else if (more.size() > repeated.size() && more.substr(more.size() - repeated.size()) == repeated)
        more.remove_suffix(repeated.size());
    if (!more.empty()) text += ": " + std::string(more);
    return Error::withDescription(domain, value, text);
}

} // namespace

// One curl multi handle: its connection cache is the set of sockets the streams with one id
// share. Guarded by streamsMutex().
struct HTTPReadStream::Connection : std::enable_shared_from_this<Connection> {
    struct Watch {
        std::uint64_t id = 0; // registration on `loop`, 0 when not registered
        RunLoop* loop = nullptr;
        std::string_view mode; // the owner's, kept for the whole run
        short events = 0;
        HTTPReadStream* owner = nullptr;
    };

    CURLM* multi = nullptr;
    // A connection's sockets are few (one, while a transfer runs): a list that keeps its room
    // serves each transfer without a node of its own.
    std::vector<std::pair<curl_socket_t, Watch>> sockets;
    std::pair<curl_socket_t, Watch>* findSocket(curl_socket_t fd) {
        for (auto& entry : sockets)
            if (entry.first == fd) return &entry;
        return nullptr;
    }
    std::shared_ptr<foundation::Timer> timer;
    long pendingTimeoutMs = -1; // curl's last request
    std::uint64_t timerTicket = 0; // a queued zero-delay timeout is stale once this moves on
    std::vector<HTTPReadStream*> active;
    bool destroying = false;
    // While a stream that will be driven at once is added: curl's "due now" is only noted.
    bool holdDueNow = false;

    Connection() {
        ensureCurl();
        multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Connection::onSocket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Connection::onTimer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }

    ~Connection() {
        destroying = true;
        for (auto& [fd, w] : sockets)
            if (w.id && w.loop) w.loop->removeFileDescriptor(w.id);
        sockets.clear();
        if (timer) timer->invalidate();
        curl_multi_cleanup(multi);
    }

    static short pollEvents(int what) {
        short e = 0;
        if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) e |= POLLIN;
        if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) e |= POLLOUT;
        return e;
    }

    void registerWatch(curl_socket_t fd, Watch& w) {
        HTTPReadStream* owner = w.owner;
        if (!owner || !owner->loop_) return;
        if (w.id && w.loop == owner->loop_ && w.mode == owner->mode_) {
            w.loop->updateFileDescriptor(w.id, w.events);
            return;
        }
        if (w.id && w.loop) w.loop->removeFileDescriptor(w.id);
        std::weak_ptr<Connection> weak = weak_from_this();
        w.loop = owner->loop_;
        w.mode = owner->mode_;
        w.id = w.loop->addFileDescriptor(
            fd, w.events,
            [weak](int sock, short revents) {
                if (auto self = weak.lock()) self->socketReady(sock, revents);
            },
            w.mode);
    }

    void unregisterWatch(Watch& w) {
        if (w.id && w.loop) w.loop->removeFileDescriptor(w.id);
        w.id = 0;
        w.loop = nullptr;
    }

    static int onSocket(CURL* easy, curl_socket_t fd, int what, void* userp, void*) {
        auto* self = static_cast<Connection*>(userp);
        if (self->destroying) return 0;
        if (what == CURL_POLL_REMOVE) {
            if (auto* entry = self->findSocket(fd)) {
                self->unregisterWatch(entry->second);
                *entry = std::move(self->sockets.back());
                self->sockets.pop_back();
            }
            return 0;
        }
        auto* entry = self->findSocket(fd);
        if (!entry) entry = &self->sockets.emplace_back(fd, Watch{});
        Watch& w = entry->second;
        w.events = pollEvents(what);
        HTTPReadStream* owner = nullptr;
        if (easy) curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&owner));
        if (owner) w.owner = owner;
        self->registerWatch(fd, w);
        return 0;
    }

    static int onTimer(CURLM*, long timeoutMs, void* userp) {
        auto* self = static_cast<Connection*>(userp);
        if (self->destroying) return 0;
        self->armTimer(timeoutMs);
        return 0;
    }

    HTTPReadStream* timerHost() const {
        for (auto it = active.rbegin(); it != active.rend(); ++it)
            if ((*it)->loop_) return *it;
        return nullptr;
    }

    void armTimer(long timeoutMs) {
        ++timerTicket;
        if (timer) timer->invalidate();
        timer.reset();
        pendingTimeoutMs = timeoutMs;
        if (timeoutMs < 0 || (timeoutMs == 0 && holdDueNow)) return;
        HTTPReadStream* host = timerHost();
        if (!host) return;
        std::weak_ptr<Connection> weak = weak_from_this();
        if (timeoutMs == 0) {
            // Due now: a perform wakes only this loop, where a timer would wake them all.
            std::uint64_t ticket = ++timerTicket;
            host->loop_->perform(
                [weak, ticket] {
                    if (auto self = weak.lock()) {
                        std::lock_guard lock(streamsMutex());
                        if (self->timerTicket == ticket && self->pendingTimeoutMs == 0) self->timeout();
                    }
                },
                host->mode_);
            return;
        }
        timer = foundation::Timer::create(timeoutMs / 1000.0, false, [weak](foundation::Timer&) {
            if (auto self = weak.lock()) self->timeout();
        });
        host->loop_->addTimer(timer, host->mode_);
    }

    void socketReady(curl_socket_t fd, short revents) {
        InlineDelivery inlineDelivery;
        {
            std::lock_guard lock(streamsMutex());
            auto keep = shared_from_this();
            // Called from the watch's loop, in the mode its owner is scheduled in.
            if (auto* entry = findSocket(fd); entry && entry->second.owner)
                inlineDelivery = InlineDelivery{entry->second.owner, entry->second.loop, {}, 0};
            int mask = 0;
            if (revents & (POLLIN | POLLHUP)) mask |= CURL_CSELECT_IN;
            if (revents & POLLOUT) mask |= CURL_CSELECT_OUT;
            if (revents & (POLLERR | POLLNVAL)) mask |= CURL_CSELECT_ERR;
            int running = 0;
            InlineDelivery* outer = std::exchange(tInlineDelivery, &inlineDelivery);
            curl_multi_socket_action(multi, fd, mask, &running);
            collectFinished();
            tInlineDelivery = outer;
        }
        // Outside the lock and outside curl, as a queued delivery would be.
        if (auto stream = inlineDelivery.stream.lock()) stream->deliver(inlineDelivery.generation);
    }

    void timeout() {
        std::lock_guard lock(streamsMutex());
        auto keep = shared_from_this();
        timer.reset();
        pendingTimeoutMs = -1;
        int running = 0;
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        collectFinished();
    }

    void collectFinished() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            HTTPReadStream* stream = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&stream));
            int code = msg->data.result;
            if (stream) stream->transferDone(code);
        }
    }

    void add(HTTPReadStream* stream) {
        active.push_back(stream);
        curl_multi_add_handle(multi, static_cast<CURL*>(stream->easy_));
    }

    void remove(HTTPReadStream* stream) {
        std::erase(active, stream);
        for (auto& [fd, w] : sockets)
            if (w.owner == stream) w.owner = nullptr;
        curl_multi_remove_handle(multi, static_cast<CURL*>(stream->easy_));
    }

    // A stream was (re)scheduled: its sockets and the timer follow it.
    void streamScheduled(HTTPReadStream* stream) {
        for (auto& [fd, w] : sockets)
            if (w.owner == stream) registerWatch(fd, w);
        if (pendingTimeoutMs >= 0) armTimer(0); // let curl recompute on the new loop
    }

    void streamUnscheduled(HTTPReadStream* stream) {
        for (auto& [fd, w] : sockets)
            if (w.owner == stream) unregisterWatch(w);
        if (!timerHost() && pendingTimeoutMs >= 0) {
            if (timer) timer->invalidate();
            timer.reset();
            ++timerTicket;
            pendingTimeoutMs = 0;
        }
    }
};

namespace {
std::map<long long, std::weak_ptr<HTTPReadStream::Connection>>& sharedConnections() {
    static std::map<long long, std::weak_ptr<HTTPReadStream::Connection>> m;
    return m;
}

// Handles of closed streams, kept for the next ones: making a handle costs about as much as a
// small transfer's own work. Guarded by streamsMutex(); never destroyed, as streams may close
// while the process exits.
struct SpareEasyHandle {
    CURL* easy;
    // Holds exactly the settings every stream makes alike (see HTTPReadStream::open) and nothing
    // else of its last stream: a plain GET that ended cleanly leaves its handle so, and the next
    // stream sets only what is its own. Any other handle is reset on its way back.
    bool configured;
};
std::vector<SpareEasyHandle>& spareEasyHandles() {
    static auto* spares = new std::vector<SpareEasyHandle>();
    return *spares;
}
constexpr std::size_t kMaxSpareEasyHandles = 8;

SpareEasyHandle takeEasyHandle() {
    auto& spares = spareEasyHandles();
    if (spares.empty()) return {curl_easy_init(), false};
    SpareEasyHandle spare = spares.back();
    spares.pop_back();
    return spare;
}

// The handle must be out of its multi handle. `keepSettings` only for a handle that holds the
// common settings and nothing more.
void giveBackEasyHandle(CURL* easy, bool keepSettings) {
    auto& spares = spareEasyHandles();
    if (spares.size() >= kMaxSpareEasyHandles) {
        curl_easy_cleanup(easy);
        return;
    }
    if (!keepSettings) curl_easy_reset(easy); // nothing of this stream's settings stays with it
    spares.push_back({easy, keepSettings});
}
} // namespace

struct CurlCallbacks {
    static size_t onHeader(char* data, size_t size, size_t n, void* userp) {
        auto* s = static_cast<HTTPReadStream*>(userp);
        size_t len = size * n;
        s->response_->appendResponseHeaderLine(std::string_view(data, len));
        // A challenge tells the authentication objects whether the credentials they wrote into
        // this request were refused.
        if (len <= 2 && s->response_->isHeaderComplete())
            HTTPAuthentication::responseReceived(s->request_, *s->response_);
        return len;
    }
    static size_t onBody(char* data, size_t size, size_t n, void* userp) {
        auto* s = static_cast<HTTPReadStream*>(userp);
        size_t len = size * n;
        if (s->bufferOffset_ > 0 && s->bufferOffset_ == s->buffer_.size()) {
            s->buffer_.clear();
            s->bufferOffset_ = 0;
        }
        // A reader that falls behind a fast server holds the transfer back instead of letting
        // the body pile up here: the socket is not read again until read() has drained this.
        if (s->buffer_.size() - s->bufferOffset_ >= HTTPReadStream::kMaxBufferedBytes) {
            s->receivePaused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        s->buffer_.append(data, len);
        s->signalDelivery();
        return len;
    }
    static size_t onRead(char* data, size_t size, size_t n, void* userp) {
        auto* s = static_cast<HTTPReadStream*>(userp);
        if (!s->body_) return 0;
        long got = s->body_->read(reinterpret_cast<std::uint8_t*>(data), size * n);
        if (got < 0) return CURL_READFUNC_ABORT;
        s->bytesWritten_ += static_cast<std::uint64_t>(got);
        return static_cast<size_t>(got);
    }
    static int onPrereq(void* userp, char*, char*, int, int) {
        auto* s = static_cast<HTTPReadStream*>(userp);
        if (++s->attempts_ > 1) {
            // Sent again on a fresh connection: the body starts over and so does its count.
            s->bytesWritten_ = 0;
            s->response_ = HTTPMessage::createEmptyResponse();
            if (s->body_) {
                s->body_->close();
                s->body_->open();
            }
        }
        return CURL_PREREQFUNC_OK;
    }
    static size_t onSeek(void* userp, curl_off_t offset, int origin) {
        // Rewind for a resend after a dead reused connection.
        auto* s = static_cast<HTTPReadStream*>(userp);
        if (offset != 0 || origin != SEEK_SET || !s->body_) return CURL_SEEKFUNC_CANTSEEK;
        s->body_->close();
        s->body_->open();
        s->bytesWritten_ = 0;
        return CURL_SEEKFUNC_OK;
    }
};

std::shared_ptr<HTTPReadStream> HTTPReadStream::create(std::shared_ptr<HTTPMessage> request) {
    if (!request || !request->isRequest()) return nullptr;
    // The stream and its count in one allocation (the constructor is private to the class).
    struct Made : HTTPReadStream {};
    std::shared_ptr<HTTPReadStream> s = std::make_shared<Made>();
    s->request_ = std::move(request);
    return s;
}

std::shared_ptr<HTTPReadStream> HTTPReadStream::createForStreamedRequest(std::shared_ptr<HTTPMessage> request,
                                                                        std::shared_ptr<InputStream> body) {
    auto s = create(std::move(request));
    if (s) s->body_ = std::move(body);
    return s;
}

HTTPReadStream::~HTTPReadStream() {
    std::lock_guard lock(streamsMutex());
    closeLocked(false);
}

namespace {
// An IPv6 address in a proxy URL needs its brackets.
std::string proxyAuthority(const std::string& host, int port) {
    const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}
} // namespace

void HTTPReadStream::setHTTPProxy(std::string host, int port) {
    proxy_ = host.empty() ? std::string() : "http://" + proxyAuthority(host, port);
}

void HTTPReadStream::setSOCKSProxy(std::string host, int port) {
    proxy_ = host.empty() ? std::string() : "socks5h://" + proxyAuthority(host, port);
}

void HTTPReadStream::setClient(Client client) {
    std::lock_guard lock(streamsMutex());
    client_ = client ? std::make_shared<const Client>(std::move(client)) : nullptr;
}

void HTTPReadStream::scheduleInRunLoop(RunLoop& loop, std::string_view mode) {
    std::lock_guard lock(streamsMutex());
    if (loop_) unscheduleFromRunLoop();
    loop_ = &loop;
    mode_ = RunLoop::keptModeName(mode);
    ++scheduleGeneration_;
    deliveryPending_ = false;
    if (connection_ && inMulti_) connection_->streamScheduled(this);
    // A stream not yet open has nothing to tell; one open may hold events for the new loop.
    if (status_ != Status::NotOpen) signalDelivery();
}

// Events reach the client from a perform on the scheduling loop: it wakes only that loop, and
// one pending perform at a time covers any number of signals.
void HTTPReadStream::signalDelivery() {
    if (!loop_ || deliveryPending_ || status_ == Status::Closed) return;
    deliveryPending_ = true;
    std::weak_ptr<HTTPReadStream> weak = weak_from_this();
    std::uint64_t generation = scheduleGeneration_;
    if (InlineDelivery* inlineDelivery = tInlineDelivery;
        inlineDelivery && inlineDelivery->owner == this && inlineDelivery->loop == loop_) {
        inlineDelivery->stream = std::move(weak);
        inlineDelivery->generation = generation;
        return;
    }
    loop_->perform(
        [weak, generation] {
            if (auto self = weak.lock()) self->deliver(generation);
        },
        mode_);
}

void HTTPReadStream::unscheduleFromRunLoop() {
    std::lock_guard lock(streamsMutex());
    if (!loop_) return;
    loop_ = nullptr;
    ++scheduleGeneration_;
    deliveryPending_ = false;
    if (connection_ && inMulti_) connection_->streamUnscheduled(this);
}

bool HTTPReadStream::isScheduled() const {
    std::lock_guard lock(streamsMutex());
    return loop_ != nullptr;
}

bool HTTPReadStream::open() {
    std::lock_guard lock(streamsMutex());
    if (status_ != Status::NotOpen) return false;
    // A line break in a header would let the rest of it be read as more headers or as a second
    // request: such a message is never sent.
    for (const auto& [name, value] : request_->headerFieldList())
        if (!isValidHeaderFieldName(name) || !isValidHeaderFieldValue(value)) return false;
    ensureCurl();
    const SpareEasyHandle spare = takeEasyHandle();
    CURL* easy = spare.easy;
    if (!easy) return false;
    easy_ = easy;
    response_ = HTTPMessage::createEmptyResponse();

    if (streamID_ && attemptPersistentConnection_) {
        auto& shared = sharedConnections();
        auto it = shared.find(*streamID_);
        if (it != shared.end()) connection_ = it->second.lock();
        if (!connection_) {
            connection_ = std::make_shared<Connection>();
            shared[*streamID_] = connection_;
        }
    } else {
        connection_ = std::make_shared<Connection>();
    }

    const HTTPMessage& m = *request_;
    // The settings every stream makes alike: a handle kept configured already holds them.
    if (!spare.configured) {
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlCallbacks::onHeader);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlCallbacks::onBody);
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &CurlCallbacks::onPrereq);
    }
    // Every stream sets each of these, so none is left from the handle's last stream.
    curl_easy_setopt(easy, CURLOPT_URL, m.requestURL().c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     m.httpVersion() == kHTTPVersion1_0 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, validatesCertificateChain_ ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, validatesCertificateChain_ ? 2L : 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy_.c_str()); // "" = never a proxy from the environment
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    // Past here a stream sets only what sets it apart from a plain GET on a shared connection;
    // a handle that took any of it is reset on its way back.
    plainTransfer_ = attemptPersistentConnection_;
    if (!attemptPersistentConnection_) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);

    const std::string& method = m.requestMethod();
    curl_slist* headers = nullptr;
    bool hasContentType = false, hasExpect = false;
    // curl copies each line: one buffer serves them all, and every stream opened on this thread
    // (it keeps its room, so a stream's lines take no allocation of their own).
    thread_local std::string line;
    for (const auto& [name, value] : m.headerFieldList()) {
        if (foundation::asciiEqualsIgnoringCase(name, "Content-Type")) hasContentType = true;
        if (foundation::asciiEqualsIgnoringCase(name, "Expect")) hasExpect = true;
        line.assign(name);
        if (value.empty()) {
            line += ';';
        } else {
            line += ": ";
            line += value;
        }
        headers = curl_slist_append(headers, line.c_str());
    }
    if (method == "HEAD") {
        plainTransfer_ = false;
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (body_) {
        plainTransfer_ = false;
        if (!body_->open()) {
            curl_slist_free_all(headers);
            giveBackEasyHandle(easy, false);
            easy_ = nullptr;
            connection_.reset();
            return false;
        }
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &CurlCallbacks::onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, this);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &CurlCallbacks::onSeek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
        curl_off_t length = -1;
        if (auto cl = m.headerFieldValue("Content-Length")) {
            char* end = nullptr;
            unsigned long long v = std::strtoull(cl->c_str(), &end, 10);
            if (end && *end == '\0' && !cl->empty()) length = static_cast<curl_off_t>(v);
        }
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, length);
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        // Only what the caller set goes out: no default form type, no 100-continue wait.
        if (!hasContentType) headers = curl_slist_append(headers, "Content-Type:");
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        if (method != "GET") {
            plainTransfer_ = false;
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    }
    // Only a body could make curl ask to continue first.
    if (!hasExpect && body_) headers = curl_slist_append(headers, "Expect:");
    headerList_ = headers;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    status_ = Status::Open;
    inMulti_ = true;
    // Opened on the thread of the loop it is scheduled on, the stream starts sending now rather
    // than a turn of the loop later.
    const bool driveNow = loop_ && loop_ == &RunLoop::current();
    connection_->holdDueNow = driveNow;
    connection_->add(this);
    connection_->holdDueNow = false;
    // The open event goes out with the first that follows it (bytes, the end or an error): on
    // its own it would cost the loop a turn for every request and tell the client nothing new.
    if (loop_) {
        if (driveNow && connection_->pendingTimeoutMs == 0) connection_->timeout();
        else connection_->streamScheduled(this);
    }
    return true;
}

void HTTPReadStream::transferDone(int code) {
    // Called with the lock held, from the connection's processing.
    if (!inMulti_) return;
    if (code != CURLE_OK) {
        long osErrno = 0;
        curl_easy_getinfo(static_cast<CURL*>(easy_), CURLINFO_OS_ERRNO, &osErrno);
        error_ = streamErrorFor(code, osErrno, errorBuffer_);
    } else if (!response_->isHeaderComplete()) {
        error_ = streamErrorFor(CURLE_WEIRD_SERVER_REPLY, 0, "incomplete response head");
    }
    inMulti_ = false;
    connection_->remove(this);
    done_ = true;
    signalDelivery();
}

void HTTPReadStream::deliver(std::uint64_t generation) {
    auto keep = shared_from_this();
    // Events that are ready one after the other (the open, the bytes, the end of a small
    // response) go out in this one turn rather than a turn of the loop each. The lock is taken
    // once per event: what follows one event and picks the next is one look.
    std::unique_lock lock(streamsMutex());
    if (generation != scheduleGeneration_ || !loop_) return;
    deliveryPending_ = false;
    while (true) {
        if (status_ == Status::Closed || !client_) return;
        std::shared_ptr<const Client> client = client_;
        if (status_ == Status::NotOpen) return;
        Event event = kOpenCompleted;
        if (!openSent_) {
            openSent_ = true;
            event = kOpenCompleted;
        } else if (bufferOffset_ < buffer_.size()) {
            event = kHasBytesAvailable;
        } else if (done_ && error_ && !errorSent_) {
            errorSent_ = true;
            status_ = Status::Error;
            event = kErrorOccurred;
        } else if (done_ && !error_ && !endSent_) {
            endSent_ = true;
            status_ = Status::AtEnd;
            event = kEndEncountered;
        } else {
            return;
        }
        const std::size_t before = bufferOffset_;
        lock.unlock();
        (*client)(event);
        client.reset();
        lock.lock();
        if (status_ == Status::Closed || !loop_ || generation != scheduleGeneration_) return;
        bool more = event == kOpenCompleted || (event == kHasBytesAvailable && bufferOffset_ != before) ||
                    (event == kHasBytesAvailable && done_);
        if (!more || !(bufferOffset_ < buffer_.size() || (done_ && !endSent_ && !errorSent_))) return;
        // A delivery queued meanwhile finds nothing left once this one has gone on.
    }
}

long HTTPReadStream::read(std::uint8_t* out, std::size_t max) {
    std::lock_guard lock(streamsMutex());
    if (status_ == Status::Error || (done_ && error_ && bufferOffset_ >= buffer_.size())) return -1;
    std::size_t n = std::min(max, buffer_.size() - bufferOffset_);
    if (n) std::memcpy(out, buffer_.data() + bufferOffset_, n);
    bufferOffset_ += n;
    if (bufferOffset_ == buffer_.size()) {
        buffer_.clear();
        bufferOffset_ = 0;
    } else if (bufferOffset_ >= kMaxBufferedBytes) {
        // A reader that keeps up but never quite drains the buffer must not leave all it has read
        // in front of what it has not.
        buffer_.erase(0, bufferOffset_);
        bufferOffset_ = 0;
    }
    if (receivePaused_ && easy_ && buffer_.size() - bufferOffset_ < kMaxBufferedBytes / 2) {
        // Room again: the transfer resumes (curl may hand over what it held back at once).
        receivePaused_ = false;
        curl_easy_pause(static_cast<CURL*>(easy_), CURLPAUSE_CONT);
    }
    return static_cast<long>(n);
}

bool HTTPReadStream::hasBytesAvailable() const {
    std::lock_guard lock(streamsMutex());
    return bufferOffset_ < buffer_.size();
}

void HTTPReadStream::closeLocked(bool dropConnection) {
    ++scheduleGeneration_;
    if (connection_ && inMulti_) {
        connection_->streamUnscheduled(this);
        connection_->remove(this);
    }
    inMulti_ = false;
    loop_ = nullptr;
    // Only a plain transfer that ran to its clean end leaves its handle as it found it (a paused
    // or failed one may hold state of its own).
    if (easy_) giveBackEasyHandle(static_cast<CURL*>(easy_), plainTransfer_ && done_ && !error_ && !receivePaused_);
    easy_ = nullptr;
    if (headerList_) curl_slist_free_all(static_cast<curl_slist*>(headerList_));
    headerList_ = nullptr;
    if (body_) body_->close();
    if (dropConnection && connection_ && streamID_) {
        auto& shared = sharedConnections();
        auto it = shared.find(*streamID_);
        if (it != shared.end() && it->second.lock() == connection_) shared.erase(it);
    }
    // The connection a finished stream leaves behind stays shared through this stream object
    // until it is released, so the next stream with the same id finds it; an unfinished
    // transfer took its connection down with it.
    if (dropConnection || !done_ || error_) connection_.reset();
    client_ = nullptr;
    status_ = Status::Closed;
}

void HTTPReadStream::close() {
    std::lock_guard lock(streamsMutex());
    if (status_ == Status::Closed) return;
    closeLocked(false);
}

void HTTPReadStream::closeConnection() {
    std::lock_guard lock(streamsMutex());
    closeLocked(true);
}

HTTPReadStream::Status HTTPReadStream::status() const {
    std::lock_guard lock(streamsMutex());
    return status_;
}

std::optional<Error> HTTPReadStream::streamError() const {
    std::lock_guard lock(streamsMutex());
    return error_;
}

std::shared_ptr<HTTPMessage> HTTPReadStream::responseHeader() const {
    std::lock_guard lock(streamsMutex());
    if (!response_) return HTTPMessage::createEmptyResponse();
    return std::make_shared<HTTPMessage>(*response_);
}

std::recursive_mutex& HTTPReadStream::lock() { return streamsMutex(); }

const HTTPMessage& HTTPReadStream::emptyResponse() {
    static const auto* empty = new std::shared_ptr<HTTPMessage>(HTTPMessage::createEmptyResponse());
    return **empty;
}

std::size_t HTTPReadStream::sharedConnectionCount() {
    std::lock_guard lock(streamsMutex());
    std::size_t n = 0;
    for (auto& [id, weak] : sharedConnections())
        if (!weak.expired()) ++n;
    return n;
}

} // namespace quillan::network
