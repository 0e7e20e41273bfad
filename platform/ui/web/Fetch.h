#pragma once
// Main thread only.
// What a web view fetches: a page or a script, over http(s) through the platform's URL connection
// (so the shared cookies, proxies and caches are the app's own) or from a file. A reply is at most
// kMaximumBodyLength bytes.
//
// A file is read only within its web view's file reach (WebFileReach), for the app itself or for a
// page that is a file too; a view with no reach reads no file, whoever asks. A page from the network
// reads no file of this machine, and a server's redirect never leads to one. A name outside the
// reach is refused by its text alone (escapes decoded, "." and ".." taken away), before the file
// system is asked anything of it, so that the refusal takes the same time whatever lies on its way;
// a name that passes is judged again where the open found it (links followed). Only regular files
// are read; a FIFO, a device or a folder fails at once, whatever waits behind it.
//
// An http(s) fetch goes out as its web view's fetch policy says (WebFetchPolicy): counted among the
// loads the program waits for until it ends, or only for a while; with a total deadline or none;
// given up or not when the app terminates. The platform knows nothing of why: the views that carry
// a third party's pages (ads) set the policy.
//
// Tests may serve replies themselves (setServer): every http(s) fetch asks the server first and
// goes to the network only when it answers nothing.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/ui/WebView.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillan::ui::web {

struct FetchReply {
    std::optional<foundation::Error> error; // set: the fetch failed, nothing else holds
    std::string url;                        // where the reply came from (after redirects)
    int statusCode = 200;
    std::string contentType; // the Content-Type the server sent ("" for files)
    std::string body;
};

class Fetch {
public:
    static constexpr std::size_t kMaximumBodyLength = 8u << 20;

    // Asked before a redirect is followed: false stops the fetch, which then fails with `error`.
    using RedirectCheck = std::function<bool(const std::string& url, foundation::Error* error)>;

    // Starts fetching for the page at `origin` ("" when the app itself asks), over the network as
    // `policy` says and, for a file, within `reach` (its web view's, when it has one); `done` is
    // called once, on a later turn of the main loop (also for files and failures), unless the fetch
    // is cancelled (or, by its policy, given up at termination) first. Non-http(s), non-file URLs,
    // and files a page of that origin may not read, fail.
    static std::shared_ptr<Fetch> start(const WebRequest& request, std::function<void(FetchReply)> done,
                                        RedirectCheck redirects = {}, const std::string& origin = {},
                                        const WebFetchPolicy& policy = {}, const WebFileReach* reach = nullptr);
    // Whether a page at `origin` ("" for the app) may read files: only a file page may.
    static bool originReadsFiles(const std::string& origin);
    virtual ~Fetch() = default;
    // `done` will not be called.
    virtual void cancel() = 0;

    // Tests: told, just before it is made, of each call on the file system a file fetch makes with
    // the name it was given: "look" (where the name leads, before the file is opened) and "open".
    using FileCallWatch = std::function<void(std::string_view call, const std::string& path)>;
    // Answers the watch set before.
    static FileCallWatch setFileCallWatch(FileCallWatch watch);

    // Tests: replies served without the network, by URL; nullopt lets the fetch go out.
    using Server = std::function<std::optional<FetchReply>(const WebRequest& request)>;
    // Answers the server set before.
    static Server setServer(Server server);

    // The User-Agent the fetches send (unless the request names one) and pages see as theirs.
    static std::string userAgent();
    static void setUserAgent(std::string agent);
};

} // namespace quillan::ui::web
