#pragma once
// Main thread only.
// One loaded web page running: its document and the JavaScript heap its scripts run in (one heap
// per page load). What scripts see is a small DOM: `document` (by id, tag, class and simple
// selectors), elements and texts (attributes, class names and lists, text, innerText, innerHTML,
// links resolved against the page, form controls whose setters work), events (load, click, input,
// change, hashchange, and those a page makes and dispatches), `window` with `location`, `history`
// and `open` (each asked of the host), timers on the main run loop, `navigator.userAgent`,
// `alert` and `console.log`. There is no layout or styles: a read of a size or position, or of
// computed styles, throws a TypeError that names it. No images, requests of their own or frames.
//
// Every entry into the heap (a script, an event, a timer, an evaluated statement) runs against
// the page's clock and within its memory cap. The clock holds in the engine's own loops and in
// every function of ours a script calls (each asks it first; one that goes over a long input or
// the tree asks it as it goes, as the HTML parse does); the cap counts the heap and the document
// together (the parse builds no tree besides ours), with what a call builds from its input while
// it runs (a selector it reads, the class names it sorts). A page that passes either is stopped:
// logged with its URL and left inert (no script of it runs again, its timers are gone); the app
// goes on. A script's own error is logged with its line and stops only that script.
//
// What a page hands out of its heap is bounded too, by a budget its web view's pages share (so a
// page that loads itself again starts from where it left off): its log lines (each cut short, a
// burst then a steady allowance), its alerts waiting on screen (the rest dropped, their texts cut
// short), the length of the addresses it asks for, and its part of the main thread over a window
// of time (entries each within their second, but back to back, would starve the app). That share
// of the main thread is the whole app's: the pages of every web view take it together, so each
// further view (a module, a banner) adds no share of its own. A page is stopped when its view's
// pages pass the share alone, or when the app's pages together pass it and its view's took more
// than their part (an even piece of the share, the views that took less leaving the rest of theirs
// to the others); a page within its part runs on. A page that keeps pushing past the other limits
// (too many refused in the window) is stopped too.
//
// The page asks its host to go elsewhere (a location set, a link clicked, a form submitted) on a
// later turn of the main loop, after the script that asked has ended, as the platform's view
// does; the last request of a turn wins.

#include "platform/ui/WebView.h"
#include "platform/ui/web/Document.h"

#include <duktape.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::script {
class ScriptHeap;
}

namespace quillan::foundation {
class Timer;
}

namespace quillan::ui {
class AlertView;
}

namespace quillan::ui::web {

class Fetch;
class Page;

struct PageLimits {
    // The page's heap and its document together.
    std::size_t memoryBytes = 64u << 20;
    double secondsPerEntry = 1.0;
    std::size_t maximumTimers = 1000;
    // An interval timer fires at most this often.
    double minimumInterval = 0.01;
    // The main thread the app's pages may take together, whichever web views they are in: more
    // than `busyShare` of the last `busyWindow` seconds (their entries and their parses, in wall
    // time) stops the page that runs when its view's pages are over their part of it.
    double busyWindow = 10;
    double busyShare = 0.5;
    // Lines a web view's pages may write to the log (console lines and their errors): `logBurst`
    // at once, then `logLinesPerSecond`; each cut at `logLineBytes`.
    double logBurst = 1000;
    double logLinesPerSecond = 2;
    std::size_t logLineBytes = 1000;
    // Alerts of a web view's pages waiting on screen at once (more are dropped); an alert's text
    // is cut at `alertTextBytes`.
    std::size_t alertsWaiting = 4;
    std::size_t alertTextBytes = 4096;
    // The longest address (or form body) a page may ask to go to.
    std::size_t maximumRequestBytes = 2u << 20;
    // Requests refused for the limits above within the busy window that stop the page.
    std::size_t refusalsToStop = 100;

    bool operator==(const PageLimits&) const = default;
};

// What a web view's pages share of the app, whichever of them runs. Every budget alive is also
// counted in the app's one share of the main thread (a budget that goes takes its time with it).
// Main thread only.
class PageBudget {
public:
    explicit PageBudget(const PageLimits& limits);
    ~PageBudget();
    PageBudget(const PageBudget&) = delete;
    PageBudget& operator=(const PageBudget&) = delete;
    const PageLimits& limits() const { return limits_; }

    enum class Share {
        Within,
        // The view's pages alone took more than the share of the window.
        PassedByView,
        // The app's pages together took more than the share, and this view's more than their part.
        PassedByApp,
    };
    // `seconds` of the main thread taken just now by a page of the view: whether its pages are
    // still within what they may take of the window.
    Share spend(double seconds);
    // A line may be written to the log now (and is counted).
    bool takeLogLine();
    // An alert of a page may wait on screen now (and is counted while it waits).
    bool admitAlert(const std::shared_ptr<AlertView>& alert);
    // A request refused for a limit; false once the pages keep pushing (too many in the window).
    bool refuse();
    // A page of the view was stopped: what it took of the main thread (the app's share included)
    // and the refusals it met are forgotten (the next page starts afresh; the log allowance
    // refills with time).
    void pageStopped();

private:
    // Amounts over the last window, in slots of a twentieth of it.
    struct Window {
        std::array<double, 20> slots{};
        long long last = 0;
        double slotSeconds = 0.5;
        double total(std::chrono::steady_clock::time_point now);
        void add(std::chrono::steady_clock::time_point now, double amount);
        void advance(std::chrono::steady_clock::time_point now);
    };

    // Every budget alive: the app's ledger of the main thread is their busy windows together.
    static std::vector<PageBudget*>& all();

    PageLimits limits_;
    Window busy_;
    Window refusals_;
    double logTokens_ = 0;
    std::chrono::steady_clock::time_point logRefilled_;
    std::vector<std::weak_ptr<AlertView>> alerts_;
};

class PageHost {
public:
    virtual ~PageHost() = default;
    // The page asks to go to `request`, replacing the current history entry when `replace` is set.
    virtual void pageNavigates(Page& page, const WebRequest& request, WebViewNavigationType type, bool replace) = 0;
    // The page's scripts have run and its load event has been dispatched.
    virtual void pageLoaded(Page& page) = 0;
    // The page asks to walk the history by `delta` entries (history.back(), forward(), go(n)).
    virtual void pageGoes(Page&, int /*delta*/) {}
    // The entries of the history the page is in.
    virtual int historyLength() const { return 1; }
    // How the page's scripts are fetched (its web view's policy).
    virtual WebFetchPolicy fetchPolicy() const { return {}; }
};

class Page : public std::enable_shared_from_this<Page> {
public:
    // A page for `bytes` (read in `encoding` when given) at `url`, within `budget` (its web view's,
    // shared with the pages before and after it; a budget of its own when none). nullptr when not
    // even an empty document fits the limits.
    static std::shared_ptr<Page> create(PageHost* host, std::string url, std::string_view bytes,
                                        const std::string& encoding, const PageLimits& limits,
                                        std::shared_ptr<PageBudget> budget = nullptr);
    ~Page();
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    // Runs the page's scripts in document order (fetching those with a src), then dispatches
    // DOMContentLoaded and load, then tells the host; later turns when a script is fetched.
    void start();
    // Runs the statement in the page; its result as text ("" for undefined, null, an error, or a
    // page that no longer runs).
    std::string evaluate(const std::string& statement);
    // Writes a line about the page that is not its own (the app's, about a call the page made) as
    // its own lines go: within the budget, cut at the same length, after its address. False when
    // it was dropped (which, unlike its own lines, never counts as the page pushing).
    bool logAbout(const std::string& line);
    // The user taps the element of this id: a click event, and its default action (a link is
    // followed, a form submitted). False when there is no such element or the page no longer runs.
    bool click(const std::string& elementId);
    // The user types `text` into the text control of this id (or, with no id, the page's first
    // one that takes typing): it is added to the control's value, then the page's input and change
    // events run. False when there is no such control or the page no longer runs.
    bool typeText(const std::string& text, const std::string& elementId = {});
    // The host went to `url` within this page (only its fragment changed): no load, the page's
    // address changes and its hashchange event runs.
    void sameDocumentNavigation(const std::string& url);
    // The page is left: its unload handlers run, then its timers and pending requests go.
    void unload();
    // The host is gone: nothing more is asked of it.
    void detach() { host_ = nullptr; }

    const std::string& url() const { return url_; }
    std::string title() const;
    // What a reader sees of the page, cut at about `limit` bytes.
    std::string visibleText(std::size_t limit) const;
    // Stopped for passing its time or memory limit, its share of the main thread, or pushing past
    // what it may hand out.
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
    // The page's address as its log lines give it (a very long one cut short).
    std::string logAddress() const;
    // Writes a line of the page's to the log within its allowance; false when it was dropped.
    bool log(const std::string& line);
    // Something the page asked for was refused for a limit (`what`): said once per page, counted
    // against the budget, and the page stopped once it keeps pushing.
    void refuse(const std::string& what, const std::string& saying);
    // Whether the page may ask for an address (or form) of this many bytes.
    bool admitAddress(std::size_t length);

    void runScripts();
    void scriptArrived(std::uint32_t node, const std::string& url, std::optional<std::string> text);
    void runScriptText(const std::string& text, const std::string& fileName);
    void finishLoading();

    // Inside an entry.
    void dispatchClick(duk_context* ctx, Node* target);
    bool dispatch(duk_context* ctx, Node* target, const char* type, bool bubbles, bool cancelable, bool toWindow);
    // Dispatches the event object at `event` to `target` (the window when null); false when it was
    // cancelled.
    bool dispatchObject(duk_context* ctx, Node* target, duk_idx_t event, bool toWindow);
    void submitForm(duk_context* ctx, Node* form, Node* submitter);
    void navigate(WebRequest request, WebViewNavigationType type, bool replace = false);
    void goInHistory(int delta);
    void queueNavigation();
    void flushNavigation();
    int addTimer(duk_context* ctx, bool repeats);
    void clearTimer(int id);
    void fireTimer(int id);
    std::string resolve(const std::string& link) const;
    bool styleHidden(const Node& node) const;

    PageHost* host_;
    std::string url_;
    PageLimits limits_;
    std::shared_ptr<PageBudget> budget_;
    std::unique_ptr<script::ScriptHeap> heap_;
    std::unique_ptr<Document> document_;
    std::string readyState_ = "loading";
    int depth_ = 0;
    std::set<std::string> refusalsLogged_;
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
        std::optional<int> historyDelta; // set: a walk in the history instead of the request
    };
    std::optional<PendingNavigation> pendingNavigation_;
    bool navigationQueued_ = false;
};

} // namespace quillan::ui::web
