#include "platform/ui/web/Fetch.h"

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/network/URLConnection.h"
#include "platform/ui/Application.h"

#include <fstream>
#include <mutex>

namespace quillan::ui::web {

namespace {

constexpr long long kURLErrorFileDoesNotExist = -1100;
constexpr long long kURLErrorCannotOpenFile = -3000;

std::mutex& stateMutex() {
    static std::mutex m;
    return m;
}
Fetch::Server& server() {
    static Fetch::Server s;
    return s;
}
std::string& agent() {
    static std::string a;
    return a;
}

foundation::Error urlError(long long code, const std::string& url, const std::string& description) {
    return foundation::Error(network::kURLErrorDomain, code,
                             foundation::Dictionary{{foundation::kLocalizedDescriptionKey, description},
                                                    {network::kURLErrorFailingURLStringKey, url}});
}

std::string schemeOf(const std::string& url) {
    auto parsed = foundation::URL::parse(url);
    return parsed ? foundation::lowercaseString(parsed->scheme()) : "";
}

// A reply handed over on a later turn, unless cancelled meanwhile.
class DeferredFetch : public Fetch, public std::enable_shared_from_this<DeferredFetch> {
public:
    void deliver(FetchReply reply, std::function<void(FetchReply)> done) {
        std::weak_ptr<DeferredFetch> weak = shared_from_this();
        foundation::RunLoop::main().perform([weak, reply = std::move(reply), done = std::move(done)]() mutable {
            auto self = weak.lock();
            if (!self || self->cancelled_) return;
            self->cancelled_ = true;
            done(std::move(reply));
        });
    }
    void cancel() override { cancelled_ = true; }

private:
    bool cancelled_ = false;
};

FetchReply readFile(const WebRequest& request) {
    FetchReply reply;
    reply.url = request.url;
    auto parsed = foundation::URL::parse(request.url);
    std::ifstream file(parsed ? parsed->path() : std::string(), std::ios::binary);
    if (!parsed || !file) {
        reply.error = urlError(kURLErrorFileDoesNotExist, request.url, "The requested URL was not found on this server.");
        return reply;
    }
    std::string body;
    char buffer[64 * 1024];
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
        body.append(buffer, static_cast<std::size_t>(file.gcount()));
        if (body.size() > Fetch::kMaximumBodyLength) {
            reply.error = urlError(network::kURLErrorDataLengthExceedsMaximum, request.url, "resource exceeds maximum size");
            return reply;
        }
    }
    if (file.bad()) {
        reply.error = urlError(kURLErrorCannotOpenFile, request.url, "The file could not be read.");
        return reply;
    }
    reply.body = std::move(body);
    return reply;
}

// An http(s) fetch through the platform's connection.
class NetworkFetch : public Fetch,
                     public network::URLConnectionDelegate,
                     public std::enable_shared_from_this<NetworkFetch> {
public:
    NetworkFetch(std::function<void(FetchReply)> done, RedirectCheck redirects)
        : done_(std::move(done)), redirects_(std::move(redirects)) {}

    void begin(const network::URLRequest& request) {
        connection_ = network::URLConnection::connectionWithRequest(request, weak_from_this(), false);
        if (!connection_) {
            fail(urlError(network::kURLErrorBadURL, request.url().absoluteString(), "bad URL"));
            return;
        }
        connection_->setMaximumResponseLength(kMaximumBodyLength);
        connection_->scheduleInRunLoop(foundation::RunLoop::main(), foundation::kRunLoopCommonModes);
        self_ = shared_from_this(); // alive until it ends
        connection_->start();
    }

    void cancel() override {
        done_ = nullptr;
        if (connection_) connection_->cancel();
        connection_.reset();
        self_.reset();
    }

    std::optional<network::URLRequest> willSendRequest(const std::shared_ptr<network::URLConnection>&,
                                                       const network::URLRequest& request,
                                                       const network::URLResponse&) override {
        foundation::Error refusal;
        if (redirects_ && !redirects_(request.url().absoluteString(), &refusal)) {
            auto keep = shared_from_this();
            if (connection_) connection_->cancel();
            fail(refusal);
            return std::nullopt;
        }
        return request;
    }
    void didReceiveResponse(const std::shared_ptr<network::URLConnection>&, const network::URLResponse& r) override {
        reply_.url = r.url().absoluteString();
        reply_.statusCode = r.statusCode();
        reply_.contentType = r.valueForHTTPHeaderField("Content-Type").value_or("");
        reply_.body.clear();
    }
    void didReceiveData(const std::shared_ptr<network::URLConnection>&, const foundation::Data& data) override {
        reply_.body.append(reinterpret_cast<const char*>(data.data()), data.size());
    }
    void connectionDidFinishLoading(const std::shared_ptr<network::URLConnection>&) override {
        end(std::move(reply_));
    }
    void didFailWithError(const std::shared_ptr<network::URLConnection>&, const foundation::Error& error) override {
        fail(error);
    }

private:
    void fail(foundation::Error error) {
        FetchReply reply;
        reply.url = reply_.url;
        reply.error = std::move(error);
        end(std::move(reply));
    }
    void end(FetchReply reply) {
        auto done = std::move(done_);
        done_ = nullptr;
        connection_.reset();
        auto keep = std::move(self_);
        if (done) done(std::move(reply));
    }

    std::function<void(FetchReply)> done_;
    RedirectCheck redirects_;
    std::shared_ptr<network::URLConnection> connection_;
    std::shared_ptr<NetworkFetch> self_;
    FetchReply reply_;
};

} // namespace

Fetch::Server Fetch::setServer(Server s) {
    std::lock_guard lock(stateMutex());
    std::swap(server(), s);
    return s;
}

std::string Fetch::userAgent() {
    {
        std::lock_guard lock(stateMutex());
        if (!agent().empty()) return agent();
    }
    const Device& device = Device::currentDevice();
    return "Mozilla/5.0 (" + device.model() + "; " + device.systemName() + " " + device.systemVersion() + ")";
}

void Fetch::setUserAgent(std::string a) {
    std::lock_guard lock(stateMutex());
    agent() = std::move(a);
}

std::shared_ptr<Fetch> Fetch::start(const WebRequest& request, std::function<void(FetchReply)> done,
                                    RedirectCheck redirects) {
    const std::string scheme = schemeOf(request.url);
    if (scheme == "http" || scheme == "https") {
        Server serve;
        {
            std::lock_guard lock(stateMutex());
            serve = server();
        }
        if (serve)
            if (auto served = serve(request)) {
                if (served->url.empty()) served->url = request.url;
                auto fetch = std::make_shared<DeferredFetch>();
                fetch->deliver(std::move(*served), std::move(done));
                return fetch;
            }
        auto url = foundation::URL::parse(request.url);
        network::URLRequest r(*url, network::URLRequestCachePolicy::UseProtocolCachePolicy,
                              request.timeoutInterval > 0 ? request.timeoutInterval : 60);
        r.setHTTPMethod(request.method);
        if (!request.body.empty()) r.setHTTPBody(request.body);
        for (const auto& [name, value] : request.headers) r.setValueForHTTPHeaderField(value, name);
        if (!r.valueForHTTPHeaderField("User-Agent")) r.setValueForHTTPHeaderField(userAgent(), "User-Agent");
        auto fetch = std::make_shared<NetworkFetch>(std::move(done), std::move(redirects));
        fetch->begin(r);
        return fetch;
    }
    auto fetch = std::make_shared<DeferredFetch>();
    if (scheme == "file") {
        fetch->deliver(readFile(request), std::move(done));
    } else {
        FetchReply reply;
        reply.url = request.url;
        reply.error = urlError(network::kURLErrorUnsupportedURL, request.url, "unsupported URL");
        fetch->deliver(std::move(reply), std::move(done));
    }
    return fetch;
}

} // namespace quillan::ui::web
