#pragma once
// Main thread only.
// One loaded web page running: its document and the JavaScript heap its scripts run in (one heap
// per page load). What scripts see is a small DOM: `document`, elements and texts, `window` with
// `location`, timers on the main run loop, load and click events, `navigator.userAgent`, `alert`
// and `console.log`; no layout, styles, images, requests of their own or frames.
//
// Every entry into the heap (a script, an event, a timer, an evaluated statement) runs against
// the page's clock and within its memory cap. A page that passes either is stopped: logged with
// its URL and left inert (no script of it runs again, its timers are gone); the app goes on.
// A script's own error is logged with its line and stops only that script.
//
// The page asks its host to go elsewhere (a location set, a link clicked, a form submitted) on a
// later turn of the main loop, after the script that asked has ended, as the platform's view
// does; the last request of a turn wins.

#include "platform/ui/WebView.h"
#include "platform/ui/web/Document.h"

#include <duktape.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::script {
class ScriptHeap;
}

namespace quillan::foundation {
class Timer;
}

namespace quillan::ui::web {

class Fetch;
class Page;

struct PageLimits {
    std::size_t memoryBytes = 64u << 20;
    double secondsPerEntry = 1.0;
    std::size_t maximumTimers = 1000;
    // An interval timer fires at most this often.
    double minimumInterval = 0.01;
};

class PageHost {
public:
    virtual ~PageHost() = default;
    // The page asks to go to `request`, replacing the current history entry when `replace` is set.
    virtual void pageNavigates(Page& page, const WebRequest& request, WebViewNavigationType type, bool replace) = 0;
    // The page's scripts have run and its load event has been dispatched.
    virtual void pageLoaded(Page& page) = 0;
};

class Page : public std::enable_shared_from_this<Page> {
public:
    // A page for `bytes` (read in `encoding` when given) at `url`. nullptr when not even an empty
    // document fits the limits.
    static std::shared_ptr<Page> create(PageHost* host, std::string url, std::string_view bytes,
                                        const std::string& encoding, const PageLimits& limits);
    ~Page();
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    // Runs the page's scripts in document order (fetching those with a src), then dispatches
    // DOMContentLoaded and load, then tells the host; later turns when a script is fetched.
    void start();
    // Runs the statement in the page; its result as text ("" for undefined, null, an error, or a
    // page that no longer runs).
    std::string evaluate(const std::string& statement);
    // The user taps the element of this id: a click event, and its default action (a link is
    // followed, a form submitted). False when there is no such element or the page no longer runs.
    bool click(const std::string& elementId);
    // The page is left: its unload handlers run, then its timers and pending requests go.
    void unload();
    // The host is gone: nothing more is asked of it.
    void detach() { host_ = nullptr; }

    const std::string& url() const { return url_; }
    std::string title() const;
    // What a reader sees of the page, cut at about `limit` bytes.
    std::string visibleText(std::size_t limit) const;
    // Stopped for passing its time or memory limit.
    bool isStopped() const { return stopped_; }
    bool isLoaded() const { return loaded_; }
    Document& document() { return *document_; }
    std::size_t timerCount() const { return timers_.size(); }

private:
    friend struct Bindings;
    struct TimerEntry {
        std::shared_ptr<foundation::Timer> timer;
        bool repeats = false;
    };

    Page(PageHost* host, std::string url, const PageLimits& limits);
    bool setUp();
    // Runs `body` inside the heap against the clock; false when the page does not run, or the
    // body threw (the error is logged with `what`).
    bool enter(const std::string& what, const std::function<void(duk_context*)>& body);
    void stop(const std::string& reason);
    void stopTimers();
    void logError(duk_context* ctx, const std::string& what);

    void runScripts();
    void scriptArrived(std::uint32_t node, const std::string& url, std::optional<std::string> text);
    void runScriptText(const std::string& text, const std::string& fileName);
    void finishLoading();

    // Inside an entry.
    void dispatchClick(duk_context* ctx, Node* target);
    bool dispatch(duk_context* ctx, Node* target, const char* type, bool bubbles, bool cancelable, bool toWindow);
    void submitForm(Node* form, Node* submitter);
    void navigate(WebRequest request, WebViewNavigationType type, bool replace = false);
    void flushNavigation();
    int addTimer(duk_context* ctx, bool repeats);
    void clearTimer(int id);
    void fireTimer(int id);
    std::string resolve(const std::string& link) const;
    bool styleHidden(const Node& node) const;

    PageHost* host_;
    std::string url_;
    PageLimits limits_;
    std::unique_ptr<script::ScriptHeap> heap_;
    std::unique_ptr<Document> document_;
    std::string readyState_ = "loading";
    int depth_ = 0;
    bool stopped_ = false;
    bool unloaded_ = false;
    bool loaded_ = false;

    // Scripts of the document as parsed, in order; the next to run; whether one is on its way.
    std::vector<std::uint32_t> scripts_;
    std::size_t nextScript_ = 0;
    bool runningScripts_ = false;
    bool awaitingScript_ = false;
    std::shared_ptr<Fetch> scriptFetch_;

    std::map<int, TimerEntry> timers_;
    int nextTimerId_ = 1;

    struct PendingNavigation {
        WebRequest request;
        WebViewNavigationType type = WebViewNavigationType::Other;
        bool replace = false;
    };
    std::optional<PendingNavigation> pendingNavigation_;
    bool navigationQueued_ = false;
};

} // namespace quillan::ui::web
