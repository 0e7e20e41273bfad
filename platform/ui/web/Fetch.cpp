#include "platform/ui/web/Fetch.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/network/URLConnection.h"
#include "platform/ui/Application.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillan::ui::web {

namespace {

constexpr long long kURLErrorFileDoesNotExist = -1100;
constexpr long long kURLErrorFileIsDirectory = -1101;
constexpr long long kURLErrorNoPermissionsToReadFile = -1102;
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

// Where the file open at `fd` lies, as the system found it: every link and ".." on the way, and a
// link at its end, followed. Nothing when that cannot be told.
std::optional<std::string> openedPath(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(4096, '\0');
    for (;;) {
        const ssize_t got = ::readlink(link.c_str(), target.data(), target.size());
        if (got < 0) return std::nullopt;
        if (static_cast<std::size_t>(got) < target.size()) {
            target.resize(static_cast<std::size_t>(got));
            break;
        }
        if (target.size() >= (1u << 20)) return std::nullopt;
        target.resize(target.size() * 2);
    }
    if (target.empty() || target.front() != '/') return std::nullopt; // no path of the file system
    return target;
}

// Why the file at `real` (where it lies, links followed) is outside `reach`; "" when it is within.
std::string outsideReach(const std::string& real, const std::string& named, const WebFileReach& reach) {
    const bool inside = std::any_of(reach.folders.begin(), reach.folders.end(), [&](const std::string& folder) {
        return !folder.empty() && foundation::pathIsInside(real, folder);
    });
    if (!inside) {
        std::string why = "it lies outside the folders this web view's pages may read";
        if (real != named) why += " (it leads to " + real + ")";
        return why;
    }
    return reach.refusal ? reach.refusal(real) : std::string();
}

// Whether the file named `path` (its escapes decoded) may lie in `reach` by its name alone (its "."
// and ".." taken away as text, inside one of the folders as given or where their own links lead).
// The name is never handed to the file system here, so a file refused by its name is refused in the
// same time whatever lies on its way (a walk through a folder that exists would take longer than one
// that ends at a missing folder, and tell the page which it was); only a name that passes is looked
// up and opened, and judged again where that led.
bool mayLieInReach(const std::string& path, const WebFileReach& reach) {
    return std::any_of(reach.folders.begin(), reach.folders.end(),
                       [&](const std::string& folder) { return foundation::pathMayLieInside(path, folder); });
}

// Tests: told of each call on the file system that a file fetch makes with the name it was given.
Fetch::FileCallWatch& fileCallWatch() {
    static Fetch::FileCallWatch watch;
    return watch;
}
void watchFileCall(std::string_view call, const std::string& path) {
    Fetch::FileCallWatch watch;
    {
        std::lock_guard lock(stateMutex());
        watch = fileCallWatch();
    }
    if (watch) watch(call, path);
}

FetchReply readFile(const WebRequest& request, const WebFileReach& reach) {
    FetchReply reply;
    reply.url = request.url;
    auto parsed = foundation::URL::parse(request.url);
    const std::string path = parsed ? parsed->path() : std::string();
    auto fail = [&](long long code, const std::string& description) {
        reply.error = urlError(code, request.url, description);
        return reply;
    };
    if (path.empty() || path.find('\0') != std::string::npos)
        return fail(kURLErrorFileDoesNotExist, "The requested URL was not found on this server.");
    // No file has a longer name (the system would refuse it unread), and a page's address may be
    // megabytes of "../": the name is not even read further.
    if (path.size() >= PATH_MAX)
        return fail(kURLErrorFileDoesNotExist,
                    "its name is " + std::to_string(path.size()) + " bytes long, longer than a file's can be (" +
                        std::to_string(PATH_MAX - 1) + " bytes)");
    if (!mayLieInReach(path, reach))
        return fail(kURLErrorNoPermissionsToReadFile, "it lies outside the folders this web view's pages may read");
    // A file outside the reach is not even opened, when where it leads can be told before (an open
    // of a device may do something of its own); where the open itself led is judged once it is open.
    watchFileCall("look", path);
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        const std::string real(resolved);
        std::free(resolved);
        if (std::string why = outsideReach(real, path, reach); !why.empty())
            return fail(kURLErrorNoPermissionsToReadFile, why);
    }
    // Opened without waiting (a FIFO with no writer would hold the open) and read without waiting
    // (a file of the system's that has no end yet answers at once instead of blocking).
    watchFileCall("open", path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) return fail(kURLErrorNoPermissionsToReadFile, "You do not have permission to read the file.");
        return fail(kURLErrorFileDoesNotExist, "The requested URL was not found on this server.");
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    {
        // What was opened, wherever the name led meanwhile (a link changed since the look above).
        const std::optional<std::string> real = openedPath(fd);
        if (!real) return fail(kURLErrorNoPermissionsToReadFile, "where the file lies cannot be told: it is not read");
        if (std::string why = outsideReach(*real, path, reach); !why.empty())
            return fail(kURLErrorNoPermissionsToReadFile, why);
    }
    struct stat facts {};
    if (::fstat(fd, &facts) != 0) return fail(kURLErrorCannotOpenFile, "The file could not be read.");
    if (S_ISDIR(facts.st_mode)) return fail(kURLErrorFileIsDirectory, "The file is a folder, not a page.");
    if (!S_ISREG(facts.st_mode))
        return fail(kURLErrorCannotOpenFile, "The file is not a regular file (a FIFO, socket or device): not read.");
    if (static_cast<unsigned long long>(facts.st_size) > Fetch::kMaximumBodyLength)
        return fail(network::kURLErrorDataLengthExceedsMaximum, "resource exceeds maximum size");
    std::string body;
    body.reserve(static_cast<std::size_t>(facts.st_size));
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(kURLErrorCannotOpenFile, "The file could not be read.");
        }
        // A file that grows while it is read is held to the same limit.
        if (body.size() + static_cast<std::size_t>(got) > Fetch::kMaximumBodyLength)
            return fail(network::kURLErrorDataLengthExceedsMaximum, "resource exceeds maximum size");
        body.append(buffer, static_cast<std::size_t>(got));
    }
    reply.body = std::move(body);
    return reply;
}

class NetworkFetch;

// The fetches on their way that the app's termination gives up (main thread only).
// Never destroyed: a web view a static holds (a shared browser screen) may cancel its fetch as
// the program's statics go, after this list would have gone.
std::vector<std::weak_ptr<NetworkFetch>>& fetchesEndingAtTermination() {
    static auto* fetches = new std::vector<std::weak_ptr<NetworkFetch>>();
    return *fetches;
}

// An http(s) fetch through the platform's connection.
class NetworkFetch : public Fetch,
                     public network::URLConnectionDelegate,
                     public std::enable_shared_from_this<NetworkFetch> {
public:
    NetworkFetch(std::function<void(FetchReply)> done, RedirectCheck redirects)
        : done_(std::move(done)), redirects_(std::move(redirects)) {}

    void begin(const network::URLRequest& request, const WebFetchPolicy& policy) {
        connection_ = network::URLConnection::connectionWithRequest(request, weak_from_this(), false);
        if (!connection_) {
            fail(urlError(network::kURLErrorBadURL, request.url().absoluteString(), "bad URL"));
            return;
        }
        connection_->setMaximumResponseLength(kMaximumBodyLength);
        connection_->setTotalTimeoutInterval(policy.totalTimeoutInterval);
        connection_->setLoadingCountInterval(policy.loadingCountInterval);
        connection_->setLoadGroup(policy.loads);
        connection_->scheduleInRunLoop(foundation::RunLoop::main(), foundation::kRunLoopCommonModes);
        self_ = shared_from_this(); // alive until it ends
        if (policy.givenUpAtTermination) endAtTermination();
        connection_->start();
    }

    void cancel() override {
        done_ = nullptr;
        if (connection_) connection_->cancel();
        connection_.reset();
        forget();
        self_.reset();
    }

    std::optional<network::URLRequest> willSendRequest(const std::shared_ptr<network::URLConnection>&,
                                                       const network::URLRequest& request,
                                                       const network::URLResponse&) override {
        const std::string target = request.url().absoluteString();
        const std::string scheme = schemeOf(target);
        foundation::Error refusal;
        bool refused = false;
        if (scheme == "file") {
            // A reply from the network sends nobody to a file of this machine; the host is not
            // even asked about it (it would keep the address as the page's).
            refusal = urlError(kURLErrorNoPermissionsToReadFile, target,
                               "a redirect from the network to a file is not followed");
            refused = true;
        } else if (redirects_ && !redirects_(target, &refusal)) {
            refused = true;
        }
        if (refused) {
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
        forget();
        auto keep = std::move(self_);
        if (done) done(std::move(reply));
    }

    // Listed among the fetches termination gives up, until it ends. The app's notification is
    // observed from the first such fetch on; the platform need not know whose fetches they are.
    void endAtTermination() {
        static const bool observing = [] {
            static int owner;
            foundation::NotificationCenter::defaultCenter().addObserver(
                &owner, kApplicationWillTerminateNotification, nullptr, [](const foundation::Notification&) {
                    auto fetches = std::move(fetchesEndingAtTermination());
                    fetchesEndingAtTermination().clear();
                    for (const auto& weak : fetches)
                        if (auto fetch = weak.lock()) fetch->cancel();
                });
            return true;
        }();
        (void)observing;
        auto& fetches = fetchesEndingAtTermination();
        std::erase_if(fetches, [](const std::weak_ptr<NetworkFetch>& fetch) { return fetch.expired(); });
        fetches.push_back(weak_from_this());
        listed_ = true;
    }
    void forget() {
        if (!listed_) return;
        listed_ = false;
        std::erase_if(fetchesEndingAtTermination(), [this](const std::weak_ptr<NetworkFetch>& fetch) {
            auto other = fetch.lock();
            return !other || other.get() == this;
        });
    }

    std::function<void(FetchReply)> done_;
    RedirectCheck redirects_;
    std::shared_ptr<network::URLConnection> connection_;
    std::shared_ptr<NetworkFetch> self_;
    FetchReply reply_;
    bool listed_ = false;
};

} // namespace

Fetch::FileCallWatch Fetch::setFileCallWatch(FileCallWatch watch) {
    std::lock_guard lock(stateMutex());
    std::swap(fileCallWatch(), watch);
    return watch;
}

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

bool Fetch::originReadsFiles(const std::string& origin) { return origin.empty() || schemeOf(origin) == "file"; }

std::shared_ptr<Fetch> Fetch::start(const WebRequest& request, std::function<void(FetchReply)> done,
                                    RedirectCheck redirects, const std::string& origin,
                                    const WebFetchPolicy& policy, const WebFileReach* reach) {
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
        // A failure at the address asked for names it as it was given (the connection names it as
        // written to be sent, in escapes and IDNA); one past a redirect names where that led.
        auto named = [done = std::move(done), given = request.url, written = url->absoluteString()](FetchReply reply) {
            constexpr const char* key = network::kURLErrorFailingURLStringKey;
            if (reply.error)
                if (const foundation::Value* failing = reply.error->userInfo.find(key);
                    failing && failing->stringValue() == written)
                    reply.error->userInfo.set(key, foundation::Value(given));
            done(std::move(reply));
        };
        auto fetch = std::make_shared<NetworkFetch>(std::move(named), std::move(redirects));
        fetch->begin(r, policy);
        return fetch;
    }
    auto fetch = std::make_shared<DeferredFetch>();
    FetchReply reply;
    if (scheme == "file" && originReadsFiles(origin) && reach) {
        reply = readFile(request, *reach);
    } else if (scheme == "file" && originReadsFiles(origin)) {
        // Whoever asks: a view given no folder shows no file (an address from a feed, an entry's
        // link, an ad's click is no reason to read this machine's files).
        reply.url = request.url;
        reply.error = urlError(kURLErrorNoPermissionsToReadFile, request.url,
                               origin.empty() ? "this web view shows no file of this machine: it was given no folder to read"
                                              : "this web view gives its file pages no folder to read: a page reads no other file");
    } else if (scheme == "file") {
        reply.url = request.url;
        reply.error = urlError(kURLErrorNoPermissionsToReadFile, request.url,
                               "a page from " + origin.substr(0, std::min<std::size_t>(origin.size(), 200)) +
                                   " reads no file of this machine");
    } else {
        reply.url = request.url;
        const std::string why = foundation::URL::whyRefused(request.url);
        reply.error = urlError(network::kURLErrorUnsupportedURL, request.url,
                               why.empty() ? std::string("unsupported URL") : "it is no address (" + why + ")");
    }
    fetch->deliver(std::move(reply), std::move(done));
    return fetch;
}

} // namespace quillan::ui::web
