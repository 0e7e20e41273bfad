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
// Every entry into the heap (a script, an event, a timer, an evaluated statement, and every call
// or read the app makes into the page) passes through the page's gate (PageGate), which alone
// holds the heap: it runs against the page's clock and within its memory cap. The clock holds in
// the engine's own loops and in every function of ours a script calls (each asks it first; one
// that goes over a long input or the tree asks it as it goes, as the HTML parse does); the cap
// counts the heap and the document together (the parse builds no tree besides ours), with what a
// call builds from its input while it runs (a selector it reads, the class names it sorts). The
// app's own reads of what scripts left in the heap (a style a script set, for the page's text) run
// no code of the page. A page that passes either limit is stopped: logged with its URL and left
// inert (no script of it runs again, its timers are gone); the app goes on. A script's own error
// is logged with its line and stops only that script.
//
// What a page hands out of its heap is bounded too, by a budget its web view's pages share (so a
// page that loads itself again starts from where it left off, while one the app or the user opens
// begins afresh; see PageBudget::beginAfresh): its log lines (each cut short, a
// burst then a steady allowance), its alerts waiting on screen (the rest dropped, their texts cut
// short), the length of the addresses it asks for, and its part of the main thread over a window
// of time (entries each within their second, but back to back, would starve the app). That share
// of the main thread is the whole app's: the pages of every web view take it together, so each
// further view (a module, a banner) adds no share of its own. A page is stopped when its view's
// pages pass the share alone, or when the app's running pages together pass it and its view's
// took the most of them; a view that took less runs on. What a view's pages took stays counted
// when one is stopped, and a view whose pages are stopped twice for their share runs no further
// page that they load themselves. A page that keeps pushing past the other limits (too many refused in the window) is
// stopped too.
//
// The page asks its host to go elsewhere (a location set, a link clicked, a form submitted) on a
// later turn of the main loop, after the script that asked has ended, as the platform's view
// does; the last request of a turn wins.

#include "platform/ui/WebView.h"
#include "platform/ui/web/Document.h"
#include "platform/ui/web/PageGate.h"

#include <duktape.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::foundation {
class Timer;
}

namespace quillan::ui::web {

class Fetch;
class Page;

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
    // The files the page's scripts may come from (its web view's reach); none when null.
    virtual const WebFileReach* fileReach() const { return nullptr; }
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
    // What a reader sees of the page, cut at about `limit` bytes. No code of the page runs for it.
    std::string visibleText(std::size_t limit);
    // Stopped for passing its time or memory limit, its share of the main thread, or pushing past
    // what it may hand out.
    bool isStopped() const { return stopped_; }
    // Why, as the log line says it ("" while it runs).
    const std::string& stopReason() const { return stopReason_; }
    bool isLoaded() const { return loaded_; }
    Document& document() { return *document_; }
    std::size_t timerCount() const { return timers_.size(); }

private:
    friend struct Bindings;
    struct TimerEntry {
        std::shared_ptr<foundation::Timer> timer;
        bool repeats = false;
    };

    Page(PageHost* host, std::string url, const PageLimits& limits, std::shared_ptr<PageBudget> budget);
    // Reads the page's markup and sets up what scripts see, in one entry; the main thread taken
    // since `began` is counted.
    bool setUp(std::string_view bytes, const std::string& encoding, PageBudget::Instant began);
    // Runs `body` through the page's gate; false when the page does not run, the body threw (the
    // error is logged as `what` and `subject`), or the page was stopped for what the entry took.
    bool enter(std::string_view what, PageGate::Body body, std::string_view subject = {});
    // Carries out what an entry came to: the page is stopped for the limit it met.
    bool passed(const PageGate::Passage& passage);
    void stop(const std::string& reason, PageBudget::Ending how = PageBudget::Ending::Stopped);
    void stopTimers();
    void logError(duk_context* ctx, std::string_view what, std::string_view subject);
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
    void clearTimer(duk_context* ctx, int id);
    void fireTimer(int id);
    std::string resolve(const std::string& link) const;

    PageHost* host_;
    std::string url_;
    PageLimits limits_;
    // The one way into the page's heap, and the budget its view's pages share (the document, made after it, gives its memory back to it).
    PageGate gate_;
    std::unique_ptr<Document> document_;
    std::string readyState_ = "loading";
    std::set<std::string> refusalsLogged_;
    // Counted among its view's running pages (until it is left or stopped).
    bool running_ = false;
    bool stopped_ = false;
    std::string stopReason_;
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
