#pragma once
// Main thread only.
// The web view: it loads pages (HTML given, files, http(s) through the platform's URL connection
// with the app's cookies and proxies), runs each page's scripts in a bounded engine of its own
// (platform/ui/web: a small DOM, timers on the main run loop, load and click events; nothing is
// laid out or drawn), asks its delegate before every load and every navigation a page starts
// (with the navigation type), reports start and finish (or failure) on the main run loop, keeps a
// back/forward history, and answers evaluated statements from the page, recording each. Request
// URLs are kept as the text given.
//
// What it keeps is bounded, whatever its pages ask: the history holds the last kMaximumHistory
// entries (and drops the oldest while they hold more than kMaximumHistoryBytes), and each record
// kept for tests (requests asked, HTML loaded, statements evaluated) the last kMaximumRecords, at
// most kMaximumRecordBytes in all (the newest is always kept). Its pages share one budget (see
// web::PageBudget): a page that a page loads (its navigation, its reload, a redirect, a load a
// delegate started while asked about it) starts where the one before left off, and one that the
// app or the user opens begins afresh. Their share of the main thread is the app's, taken together
// with every other view's pages.
//
// How its fetches go out is the view's fetch policy (see WebFetchPolicy): by default each counts
// among the loads the program waits for until it ends, as the app's own pages should; a view whose
// pages come from a third party (an ad's) makes them background traffic with a deadline, so that a
// host trickling a byte now and then holds neither a tab nor the exit. A view whose fetches count
// in a heritable load group loads each page on that group's behalf (network::LoadGroup).
//
// The order of a load, as the platform's view keeps it: the delegate is asked; didStartLoad; on a
// later turn the page's bytes arrive and are parsed; the page before it is left (its unload
// handlers run); the new page's scripts run in document order; DOMContentLoaded; load; then
// didFinishLoad.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/ui/View.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::network {
class LoadGroup;
}

namespace quillan::ui {

struct WebRequest {
    std::string url;
    std::string method = "GET";
    std::map<std::string, std::string> headers;
    foundation::Data body;
    double timeoutInterval = 60;

    WebRequest() = default;
    WebRequest(std::string u) : url(std::move(u)) {}
    WebRequest(const char* u) : url(u) {}
    // The URL's scheme in lower case ("" when none).
    std::string scheme() const;
};

// How a web view's fetches go out: its pages, their scripts and the redirects they follow. A fetch
// takes the policy its view has when the fetch starts. Fetches that never go out (HTML given,
// files) have nothing to take.
struct WebFetchPolicy {
    // Seconds a fetch gets in all, however steadily its server trickles (it then fails as timed
    // out); 0: none but the request's idle time-out.
    double totalTimeoutInterval = 0;
    // Seconds a fetch counts among the loads the program waits for
    // (network::URLConnection::loadingCount), after which it goes on uncounted; 0: until it ends.
    double loadingCountInterval = 0;
    // The app's termination (kApplicationWillTerminateNotification) gives up the fetches still on
    // their way: their replies never come, and the view is told nothing more of them.
    bool givenUpAtTermination = false;
    // The group the fetches count in (network::LoadGroup), instead of each for its own
    // loadingCountInterval: a screen's view whose loads count only while it shows, or all the
    // views and requests of one ad counting for one allowance in all.
    std::shared_ptr<network::LoadGroup> loads;

    // Background traffic: pages a program may wait for briefly and no longer, `totalTimeoutInterval`
    // seconds each, given up at termination. Their fetches count in `loads`, else in the heritable
    // group whose work makes the policy (network::LoadGroup::current: an ad's browser counts in the
    // ad's), else in a heritable group of their own that counts for URLConnection's
    // kBriefLoadingCountInterval in all (what the view's pages start, a sound, a panel's page,
    // counts there too): a view given
    // this policy holds a wait for that long whatever its pages do (a page that navigates again and
    // again, a hundred scripts one after another). What the ad SDKs' views use, with their ad
    // requests' deadline, and the group of their ad.
    static WebFetchPolicy backgroundTraffic(double totalTimeoutInterval,
                                            std::shared_ptr<network::LoadGroup> loads = nullptr);
    bool operator==(const WebFetchPolicy&) const = default;
};

// Which files of this machine a web view reads (WebView::setFileReach): a file lies within it when,
// where the system's open finds it (".." and links on the way, and at its end, followed), it is
// inside one of `folders` (each taken where its own links lead) and `refusal` has nothing against
// it. The platform knows nothing of why: the owner of a view that shows file pages says where
// their content came from.
struct WebFileReach {
    std::vector<std::string> folders;
    // Asked of a file inside the folders, by where it lies: why it is not read all the same ("" to
    // read it).
    std::function<std::string(const std::string& path)> refusal;
};

// The web view's own error domain and the code of a load cut short because the delegate refused
// where a redirect led.
inline constexpr const char* kWebKitErrorDomain = "WebKitErrorDomain";
inline constexpr long long kWebKitErrorFrameLoadInterrupted = 102;

enum class WebViewNavigationType { LinkClicked = 0, FormSubmitted, BackForward, Reload, FormResubmitted, Other };

enum DataDetectorTypes : unsigned {
    kDataDetectorTypeNone = 0,
    kDataDetectorTypePhoneNumber = 1 << 0,
    kDataDetectorTypeLink = 1 << 1,
    kDataDetectorTypeAll = 0xFFFFFFFF,
};

class WebView;

namespace web {
class Fetch;
class Page;
class PageBudget;
struct PageLimits;
} // namespace web

class WebViewDelegate {
public:
    virtual ~WebViewDelegate() = default;
    virtual bool webViewShouldStartLoadWithRequest(WebView&, const WebRequest&, WebViewNavigationType) { return true; }
    virtual void webViewDidStartLoad(WebView&) {}
    virtual void webViewDidFinishLoad(WebView&) {}
    virtual void webViewDidFailLoadWithError(WebView&, const foundation::Error&) {}
};

class WebView : public View {
public:
    WebView();
    explicit WebView(const Rect& frame);
    ~WebView() override;

    std::shared_ptr<WebViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<WebViewDelegate> d) { delegate_ = std::move(d); }
    bool scalesPageToFit() const { return scalesPageToFit_; }
    void setScalesPageToFit(bool on) { scalesPageToFit_ = on; }
    unsigned dataDetectorTypes() const { return dataDetectorTypes_; }
    void setDataDetectorTypes(unsigned types) { dataDetectorTypes_ = types; }
    // How the view's fetches go out from now on (those on their way keep theirs).
    const WebFetchPolicy& fetchPolicy() const { return fetchPolicy_; }
    void setFetchPolicy(const WebFetchPolicy& policy) { fetchPolicy_ = policy; }
    // The files the view reads from now on. With a reach set, the view reads no file outside it,
    // whoever asks (its pages' scripts, links, forms and navigations, a load its owner starts).
    // With none (the default) it reads no file at all, whoever asks: a view that shows files of
    // its own is given the folders they lie in. A file refused so fails its load, and the page's
    // log says why.
    const std::optional<WebFileReach>& fileReach() const { return fileReach_; }
    void setFileReach(std::optional<WebFileReach> reach) { fileReach_ = std::move(reach); }

    // Loading. Each asks the delegate first (navigation type Other); a refused load changes
    // nothing. An accepted load starts at once and finishes on a later turn of the main loop (the
    // next one for HTML given, unless its scripts must be fetched).
    void loadHTMLString(const std::string& html, const std::string& baseURL = "");
    void loadRequest(const WebRequest& request);
    void loadData(const foundation::Data& data, const std::string& mimeType, const std::string& encoding,
                  const std::string& baseURL);
    void reload();
    void stopLoading();
    void goBack();
    void goForward();
    // Walks the history by `delta` entries (asked of the delegate as a back/forward navigation);
    // nothing when there is no such entry.
    void go(int delta);
    bool canGoBack() const { return index_ > 0; }
    bool canGoForward() const { return index_ + 1 < static_cast<int>(history_.size()); }
    bool isLoading() const { return loading_; }

    // What is shown: the current request (for HTML, the base URL), and the HTML text.
    WebRequest request() const;
    std::string html() const;
    std::string baseURL() const;
    // The current page's title as its scripts left it, blanks collapsed ("" when it has none).
    std::string pageTitle() const;
    // What a reader sees of the current page: its body's text as its scripts left it, blanks
    // collapsed, scripts and hidden elements left out, cut at about `limit` bytes.
    std::string pageText(std::size_t limit = 400) const;
    // The current page was stopped for passing its time or memory limit (it is left inert).
    bool isPageStopped() const;
    // Why it was stopped, as its log line says ("" while it runs).
    std::string pageStopReason() const;
    // The HTTP status the current page came with (an error page a server sent is shown as any
    // page); 0 for a page not fetched over http(s).
    int pageStatusCode() const { return statusCode_; }
    // Why the last load failed before its page came, and what it was for; cleared as the next load
    // starts. A load cut short because the delegate refused where a redirect led is no failure.
    const std::optional<foundation::Error>& lastLoadFailure() const { return lastFailure_; }
    const std::string& lastFailedURL() const { return lastFailedURL_; }
    // Entries in the back/forward history.
    std::size_t historyLength() const { return history_.size(); }
    // Every request the view was asked to load (accepted or not), in order.
    const std::vector<WebRequest>& requestedLoads() const { return requested_; }
    // Every HTML string accepted, in order.
    const std::vector<std::string>& loadedHTML() const { return loadedHTML_; }

    // JavaScript: recorded, then run in the current page (an empty page when none is loaded);
    // the result as text, "" for undefined, null or an error. A test's table, else its handler,
    // overrides the answer (the statement still runs).
    std::string stringByEvaluatingJavaScriptFromString(const std::string& script);
    const std::vector<std::string>& evaluatedScripts() const { return scripts_; }
    // Statements evaluated since the view was made (the record keeps the last of them).
    std::size_t evaluatedScriptCount() const { return scriptCount_; }
    void setScriptAnswer(const std::string& script, const std::string& answer) { answers_[script] = answer; }
    void setScriptHandler(std::function<std::string(const std::string&)> handler) { scriptHandler_ = std::move(handler); }
    void clearEvaluatedScripts() { scripts_.clear(); }

    // Writes a line about a call of the current page (the app's line, not the page's own) as the
    // page's own lines go: within the allowance the view's pages share, cut at the same length,
    // after the page's address (an empty page's before any loaded). False when it was dropped.
    bool logAboutPage(const std::string& line);

    // The user taps the element of this id in the page: its click handlers run and its default
    // action follows (a link is asked for with navigation type LinkClicked, a form's submission
    // with FormSubmitted, each on the next turn). False when the page has no such element or
    // does not run.
    bool tapElement(const std::string& elementId);
    // The user types into the page: into the text control of this id, or the page's first one
    // (see web::Page::typeText). False when the page has none or does not run.
    bool typeText(const std::string& text, const std::string& elementId = {});

    // Test drivers: the user taps a link in the page / submits a form (asked with that
    // navigation type, loaded when allowed); a load to a URL fails with the error; loads
    // finish by themselves unless switched off, then the test finishes or fails them (a load
    // finished so has its HTML, if any, parsed and run; nothing is fetched).
    bool tapLink(const std::string& url);
    bool submitForm(const WebRequest& request);
    // As if the page's script navigated (window.location = url): asked at once with navigation
    // type Other.
    bool navigateFromScript(const std::string& url);
    // The page (or its server) sends the view on to another address: asked with navigation type
    // Other and loaded in place of the current page when allowed. A refused redirect interrupts
    // the load in progress, which then fails (on the next turn of the main loop) with
    // kWebKitErrorFrameLoadInterrupted, as the platform's view reports it.
    bool redirect(const std::string& url);
    void setFailureForURL(const std::string& url, const foundation::Error& error) { failures_[url] = error; }
    void setFinishesLoadsAutomatically(bool on) { autoFinish_ = on; }
    void finishLoad();
    // A load that fails before its page comes leaves the page shown: the entry it added to the
    // history goes again, and request() answers the page's address.
    void failLoad(const foundation::Error& error);

    // The User-Agent pages are fetched with and see as navigator.userAgent (by default one made of
    // the device's model and system); the app sets its request engine's.
    static std::string userAgent();
    static void setUserAgent(std::string agent);
    // The limits every page runs within (tests and fuzzing shorten them).
    static web::PageLimits pageLimits();
    static void setPageLimits(const web::PageLimits& limits);
    // The budget the view's pages share (made again when the page limits change). An ad slot that
    // shows its pages in several web views gives them one budget: they take their share of the main
    // thread together, whichever of them shows the ad.
    std::shared_ptr<web::PageBudget> pageBudget();
    void setPageBudget(std::shared_ptr<web::PageBudget> budget) { budget_ = std::move(budget); }
    // The view takes the budget `slot` holds, and `slot` the view's when it holds none (or one made
    // for other limits): the web views an ad slot makes, one after another, share one.
    void joinPageBudget(std::shared_ptr<web::PageBudget>& slot);

    std::string describeProperties() const override;

    static constexpr std::size_t kMaximumHistory = 50;
    static constexpr std::size_t kMaximumHistoryBytes = 16u << 20;
    static constexpr std::size_t kMaximumRecords = 64;
    static constexpr std::size_t kMaximumRecordBytes = 4u << 20;

private:
    class Host;
    friend class Host;
    struct Entry {
        WebRequest request;
        bool isHTML = false;
        std::string html;
        std::string encoding;
        // The page that asked for it ("" when the app did): what that page may reach decides what
        // is fetched (a page from the network reads no file).
        std::string origin;
    };
    bool ask(const WebRequest& request, WebViewNavigationType type);
    void start(Entry entry, bool addToHistory);
    void scheduleEnd();
    void beginContent(unsigned generation);
    // The page's bytes have come (with the HTTP status they came with, 0 for none): the old page
    // is left and the new one runs.
    void commit(const std::string& bytes, const std::string& encoding, const std::string& url, int statusCode = 0);
    // The load is over: didFinishLoad.
    void complete();
    void pageNavigates(web::Page& page, const WebRequest& request, WebViewNavigationType type, bool replace);
    void pageLoaded(web::Page& page);
    void pageGoes(web::Page& page, int delta);
    // Whether going to `request` only moves within the current page (its fragment).
    bool staysInPage(const WebRequest& request) const;
    // The history's new current entry (forward entries dropped), the oldest dropped past the bounds.
    void push(Entry entry);
    void boundHistory();
    web::Page* currentPage();
    // The current page, an empty one made when nothing is loaded yet.
    std::shared_ptr<web::Page> pageOrEmptyPage();
    bool allowRedirect(const std::string& url, foundation::Error* error);

    std::weak_ptr<WebViewDelegate> delegate_;
    bool scalesPageToFit_ = false;
    unsigned dataDetectorTypes_ = kDataDetectorTypePhoneNumber;
    WebFetchPolicy fetchPolicy_;
    std::optional<WebFileReach> fileReach_;
    std::vector<Entry> history_;
    int index_ = -1;
    bool loading_ = false;
    int statusCode_ = 0;
    std::optional<foundation::Error> lastFailure_;
    std::string lastFailedURL_;
    bool autoFinish_ = true;
    unsigned loadGeneration_ = 0;
    std::vector<WebRequest> requested_;
    std::vector<std::string> loadedHTML_;
    std::vector<std::string> scripts_;
    std::size_t scriptCount_ = 0;
    std::map<std::string, std::string> answers_;
    std::function<std::string(const std::string&)> scriptHandler_;
    std::map<std::string, foundation::Error> failures_;
    std::unique_ptr<Host> host_;
    std::shared_ptr<web::Page> page_;
    web::Page* loadingPage_ = nullptr;
    unsigned committedGeneration_ = 0;
    // The load under way was started by a page's own request (see commit).
    bool loadedByPage_ = false;
    // The load that added the newest history entry, until its page comes (0: none).
    unsigned provisionalGeneration_ = 0;
    std::shared_ptr<web::Fetch> fetch_;
    std::shared_ptr<web::PageBudget> budget_;
};

} // namespace quillan::ui
