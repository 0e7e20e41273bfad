/*
 * Carries a view's loads from a request to a finished or failed page, over a bounded history of
 * entries. A request is first put to the delegate by ask; start then records the entry, raises the
 * load generation and queues beginContent on the main run loop, which fails the load, commits
 * content it already has, or fetches it. commit swaps the old page for a new one, and that page's
 * own report leads to complete. Callbacks that come later compare the generation they captured
 * with the current one, so a load that was stopped or replaced cannot touch its successor. Pages
 * reach back through Host, and loads they start are charged to a page budget that can be shared
 * between views.
 */
#include "platform/ui/WebView.h"

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/network/URLConnection.h"
#include "platform/ui/TreeText.h"
#include "platform/ui/web/Fetch.h"
#include "platform/ui/web/Page.h"

#include <algorithm>

namespace quillan::ui {

std::string WebRequest::scheme() const {
    auto colon = url.find(':');
    if (colon == std::string::npos) return "";
    std::string s = url.substr(0, colon);
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return "";
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

WebFetchPolicy WebFetchPolicy::backgroundTraffic(double totalTimeoutInterval,
                                                 std::shared_ptr<network::LoadGroup> loads) {
    // A view made on an ad's behalf (its browser, its overlay) counts in the ad's group.
    if (!loads) loads = network::LoadGroup::current();
    // With no group given and none current, the traffic gets a heritable group of its own. start()
    // enters a heritable group while it tells the delegate, so the group's kind matters beyond
    // counting the fetch itself.
    if (!loads) loads = network::LoadGroup::heritableGroup(network::URLConnection::kBriefLoadingCountInterval);
    return WebFetchPolicy{totalTimeoutInterval, network::URLConnection::kBriefLoadingCountInterval, true, std::move(loads)};
}

namespace {

// One set of limits for all views, made on first use. A page is handed the limits when it is
// created, and pageBudget() compares against them, so a change takes hold from the next page or
// budget lookup.
web::PageLimits& storedLimits() {
    static web::PageLimits limits;
    return limits;
}

// The charset parameter of a Content-Type, "" when none.
std::string charsetOf(const std::string& contentType) {
    const std::string type = foundation::lowercaseString(contentType);
    auto at = type.find("charset=");
    if (at == std::string::npos) return "";
    // 8 is the length of "charset=". For text/html; charset="UTF-8"; x=1 the rest is cut at the
    // semicolon to "utf-8" with its quotes, and the quotes are then dropped. The result is in
    // lower case because the whole type was lowered first.
    std::string name = type.substr(at + 8);
    name = name.substr(0, name.find_first_of("; \t"));
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'')) name = name.substr(1, name.size() - 2);
    return name;
}

// Counts the text a request holds, not the memory around it. bound() picks this overload or the
// one for plain strings by the type of the record.
std::size_t sizeOf(const WebRequest& request) {
    std::size_t bytes = request.url.size() + request.body.size();
    for (const auto& [name, value] : request.headers) bytes += name.size() + value.size();
    return bytes;
}
std::size_t sizeOf(const std::string& text) { return text.size(); }

// Keeps the last WebView::kMaximumRecords of a record list, and no more than
// WebView::kMaximumRecordBytes of them (the newest whatever its size).
template <class T>
void bound(std::vector<T>& records) {
    std::size_t bytes = 0;
    std::size_t keep = 0;
    // Walks from the newest record back and stops at the first that breaks a limit, so what is
    // kept has no gaps. Were the limits 3 records and 100 bytes, sizes 10, 50, 60, 30 (oldest
    // first) would keep 60 and 30: the 50 brings the sum to 140, and the 10 goes with it though it
    // is small.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        bytes += sizeOf(*it);
        if (keep > 0 && (keep >= WebView::kMaximumRecords || bytes > WebView::kMaximumRecordBytes)) break;
        ++keep;
    }
    if (keep < records.size()) records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(keep));
}

// Without a '#', find gives npos and substr returns the whole address.
std::string withoutFragment(const std::string& url) { return url.substr(0, url.find('#')); }

// While a page's own request is carried out (its navigation, its walk in the history, whatever a
// delegate asked about it starts meanwhile, in any view): a load started then is the page's own.
int pageRequestsUnderWay = 0;
// Counts up for its lifetime, so an early return cannot leave the count raised, and nested
// requests add up. It must be in place before the delegate is asked and before start(), which
// reads the count into loadedByPage_.
struct PageRequest {
    PageRequest() { ++pageRequestsUnderWay; }
    ~PageRequest() { --pageRequestsUnderWay; }
    PageRequest(const PageRequest&) = delete;
    PageRequest& operator=(const PageRequest&) = delete;
};

} // namespace

// What the pages of the view ask of it.
class WebView::Host : public web::PageHost {
public:
    explicit Host(WebView& view) : view_(view) {}
    void pageNavigates(web::Page& page, const WebRequest& request, WebViewNavigationType type, bool replace) override {
        view_.pageNavigates(page, request, type, replace);
    }
    void pageLoaded(web::Page& page) override { view_.pageLoaded(page); }
    void pageGoes(web::Page& page, int delta) override { view_.pageGoes(page, delta); }
    // At least 1, since a page can be shown with no history entry behind it: pageOrEmptyPage()
    // makes one without adding to the history.
    int historyLength() const override { return static_cast<int>(std::max<std::size_t>(1, view_.history_.size())); }
    WebFetchPolicy fetchPolicy() const override { return view_.fetchPolicy(); }
    // The pointer leads into the view's own member, so it holds only while the view lives and its
    // reach is not replaced.
    const WebFileReach* fileReach() const override { return view_.fileReach_ ? &*view_.fileReach_ : nullptr; }

private:
    WebView& view_;
};

WebView::WebView() : WebView(Rect()) {}
WebView::WebView(const Rect& frame) : View(frame), host_(std::make_unique<Host>(*this)) {}

// The page may outlive the view if something else still holds it, and its host points back here,
// so it is detached before the host goes.
WebView::~WebView() {
    if (fetch_) fetch_->cancel();
    if (page_) page_->detach();
}

std::string WebView::userAgent() { return web::Fetch::userAgent(); }
void WebView::setUserAgent(std::string agent) { web::Fetch::setUserAgent(std::move(agent)); }

web::PageLimits WebView::pageLimits() { return storedLimits(); }
void WebView::setPageLimits(const web::PageLimits& limits) { storedLimits() = limits; }

// The same budget is handed out until the limits change; then a new one starts with an empty
// account. Pages made earlier keep the budget they were given.
std::shared_ptr<web::PageBudget> WebView::pageBudget() {
    const web::PageLimits limits = pageLimits();
    if (!budget_ || budget_->limits() != limits) budget_ = std::make_shared<web::PageBudget>(limits);
    return budget_;
}

// Views that pass the same slot share one account. The first finds it empty and puts its own
// budget in; later ones take up what is there. If the limits have changed since, pageBudget()
// makes a new budget and the slot is moved on to it.
void WebView::joinPageBudget(std::shared_ptr<web::PageBudget>& slot) {
    if (slot) budget_ = slot;
    slot = pageBudget();
}

// The request is recorded before the delegate answers, so refused requests are in the list too.
// With no delegate everything is allowed.
bool WebView::ask(const WebRequest& request, WebViewNavigationType type) {
    requested_.push_back(request);
    bound(requested_);
    if (auto d = delegate()) return d->webViewShouldStartLoadWithRequest(*this, request, type);
    return true;
}

// Starts a load of the current history entry, so when addToHistory is false the caller must have
// set index_ and the entry already, and the argument itself is not read. The view must be owned by
// a shared_ptr, or shared_from_this throws; the local copy keeps it alive if the delegate lets go
// of it.
void WebView::start(Entry entry, bool addToHistory) {
    auto keep = shared_from_this();
    if (addToHistory) push(std::move(entry));
    // Taken after push(), which can move or erase entries and would leave an earlier reference
    // dangling.
    Entry& current = history_[static_cast<std::size_t>(index_)];
    if (current.isHTML) {
        loadedHTML_.push_back(current.html);
        bound(loadedHTML_);
    }
    if (fetch_) fetch_->cancel();
    fetch_.reset();
    loadingPage_ = nullptr;
    loading_ = true;
    lastFailure_.reset();
    lastFailedURL_.clear();
    // From here on, callbacks queued or captured for an earlier load no longer match and return
    // without effect.
    ++loadGeneration_;
    loadedByPage_ = pageRequestsUnderWay > 0;
    // A new entry stands in the history for good once its page comes: a load that fails first
    // leaves the page shown, and the address the view reports, as they were.
    provisionalGeneration_ = addToHistory && index_ > 0 ? loadGeneration_ : 0;
    // A view whose fetches count in a heritable group (an ad's) loads its page on the group's
    // behalf, whoever asked: what the page's scripts start then counts in the group too.
    std::optional<network::LoadGroup::Scope> onGroupsBehalf;
    // The scope sits in an optional declared outside the condition so that it lasts to the end of
    // the method and covers both the delegate's call and scheduleEnd().
    if (fetchPolicy_.loads && fetchPolicy_.loads->isHeritable()) onGroupsBehalf.emplace(fetchPolicy_.loads);
    if (auto d = delegate()) d->webViewDidStartLoad(*this);
    scheduleEnd();
}

void WebView::push(Entry entry) {
    // A new entry cuts off everything ahead of the current one. With entries 0 to 3 and index_ 1,
    // entries 2 and 3 go, the new one becomes entry 2 and index_ is 2.
    if (index_ + 1 < static_cast<int>(history_.size())) history_.erase(history_.begin() + index_ + 1, history_.end());
    history_.push_back(std::move(entry));
    index_ = static_cast<int>(history_.size()) - 1;
    boundHistory();
}

void WebView::boundHistory() {
    // The oldest entries go first; the current one always stays.
    auto bytes = [](const Entry& e) { return sizeOf(e.request) + e.html.size() + e.origin.size(); };
    std::size_t total = 0;
    for (const Entry& e : history_) total += bytes(e);
    // Removing the front shifts the rest down, so index_ drops by one each time to stay on the
    // same entry. The loop ends at index_ 0, so a single entry larger than the byte limit is still
    // kept.
    while (index_ > 0 && (history_.size() > kMaximumHistory || total > kMaximumHistoryBytes)) {
        total -= bytes(history_.front());
        history_.erase(history_.begin());
        --index_;
    }
}

// Content begins on a later turn, so the caller of a load method returns before any page runs. The
// queued work holds the view weakly and does not prolong its life. With autoFinish_ off nothing is
// queued, and the load waits for finishLoad() or failLoad().
void WebView::scheduleEnd() {
    if (!autoFinish_) return;
    std::weak_ptr<View> weak = std::static_pointer_cast<View>(shared_from_this());
    unsigned generation = loadGeneration_;
    foundation::RunLoop::main().perform([weak, generation] {
        if (auto self = std::static_pointer_cast<WebView>(weak.lock())) self->beginContent(generation);
    });
}

void WebView::beginContent(unsigned generation) {
    if (!loading_ || loadGeneration_ != generation || index_ < 0) return;
    const Entry& entry = history_[static_cast<std::size_t>(index_)];
    // Failures registered for an address come before everything else, so they also apply to given
    // HTML and to about: addresses.
    auto failure = failures_.find(entry.request.url);
    if (failure != failures_.end()) {
        failLoad(failure->second);
        return;
    }
    if (entry.isHTML) {
        commit(entry.html, entry.encoding, entry.request.url);
        return;
    }
    const std::string scheme = entry.request.scheme();
    if (scheme == "about") {
        commit("", "", entry.request.url);
        return;
    }
    std::weak_ptr<View> weak = std::static_pointer_cast<View>(shared_from_this());
    // A file a page asked for and did not get is said in that page's log (it is still shown).
    const bool pagesFile = !entry.origin.empty() && scheme == "file";
    // The view may be gone or on another load when the reply comes, hence the weak pointer and the
    // generation check before any member is touched.
    auto done = [weak, generation, pagesFile](web::FetchReply reply) {
        auto self = std::static_pointer_cast<WebView>(weak.lock());
        if (!self || !self->loading_ || self->loadGeneration_ != generation) return;
        self->fetch_.reset();
        if (reply.error) {
            if (pagesFile && self->page_)
                self->page_->logAbout("could not load " + reply.url + ": " + reply.error->localizedDescription());
            self->failLoad(*reply.error);
            return;
        }
        // The reply's address can differ from the one asked for, after redirects for instance, and
        // it becomes the page's address. The status code is passed on for http and https only;
        // other schemes get 0.
        const std::string url = reply.url.empty() ? self->request().url : reply.url;
        const std::string scheme = WebRequest(url).scheme();
        self->commit(reply.body, charsetOf(reply.contentType), url,
                     scheme == "http" || scheme == "https" ? reply.statusCode : 0);
    };
    auto redirects = [weak, generation](const std::string& url, foundation::Error* error) {
        auto self = std::static_pointer_cast<WebView>(weak.lock());
        if (!self || !self->loading_ || self->loadGeneration_ != generation) return false;
        return self->allowRedirect(url, error);
    };
    auto fetch = [&] {
        fetch_ = web::Fetch::start(entry.request, done, redirects, entry.origin, fetchPolicy_,
                                   fileReach_ ? &*fileReach_ : nullptr);
    };
    // A file is read at once: for a load a page started, on its pages' account (the page to come
    // starts from there).
    if (loadedByPage_) pageBudget()->charge(fetch);
    else fetch();
}

bool WebView::allowRedirect(const std::string& url, foundation::Error* error) {
    // The server sends the view on: asked as any other load, and in the place of the page that led
    // there when allowed. What the delegate does for a load a page started is on its pages' account.
    bool allowed = false;
    auto decide = [&] { allowed = ask(WebRequest(url), WebViewNavigationType::Other); };
    if (loadedByPage_) pageBudget()->charge(decide);
    else decide();
    if (!allowed) {
        if (error)
            *error = foundation::Error(kWebKitErrorDomain, kWebKitErrorFrameLoadInterrupted,
                                       foundation::Dictionary{{foundation::kLocalizedDescriptionKey, "Frame load interrupted"},
                                                              {"NSErrorFailingURLStringKey", url}});
        return false;
    }
    // The entry is changed in place: if A sends the view to B, the history still has one entry for
    // the load, now with B, and request() and a later reload() use B.
    if (index_ >= 0) history_[static_cast<std::size_t>(index_)].request.url = url;
    return true;
}

void WebView::commit(const std::string& bytes, const std::string& encoding, const std::string& url, int statusCode) {
    auto keep = shared_from_this();
    const unsigned generation = loadGeneration_;
    // Moving out of page_ empties it first, so calls from the old page while it unloads no longer
    // match the current page in pageNavigates() and pageGoes().
    if (auto old = std::move(page_)) {
        old->unload();
        old->detach();
        // Kept to the next turn: its code may be what led here.
        foundation::RunLoop::main().perform([old] {});
    }
    if (loadGeneration_ != generation) return; // its unload handlers started something else
    // Marks the load as having its page. failLoad() then leaves the new history entry in place,
    // and finishLoad() only completes the load instead of committing again.
    committedGeneration_ = generation;
    statusCode_ = statusCode;
    // A page the app or the user opens begins afresh; one its predecessor loaded keeps the view's
    // account (a page that loads itself again starts where it left off).
    auto budget = pageBudget();
    if (!loadedByPage_) budget->beginAfresh();
    page_ = web::Page::create(host_.get(), url.empty() ? "about:blank" : url, bytes, encoding, pageLimits(),
                              std::move(budget));
    if (!page_) {
        complete();
        return;
    }
    // Set before start(), because a page may report its load from inside that call and
    // pageLoaded() ignores any page but this one. The local copy keeps the page alive if its own
    // code replaces page_ meanwhile.
    loadingPage_ = page_.get();
    auto page = page_;
    page->start();
}

void WebView::pageLoaded(web::Page& page) {
    if (&page != loadingPage_) return;
    complete();
}

// Order matters here: the delegate is asked first, then a fragment change is handled without a
// load, then a reload, then a replacement, and a new history entry is the last case.
void WebView::pageNavigates(web::Page& page, const WebRequest& request, WebViewNavigationType type, bool replace) {
    if (&page != page_.get()) return;
    auto keep = shared_from_this();
    PageRequest own;
    if (!ask(request, type)) return; // a refused request leaves the page as it is
    if (type != WebViewNavigationType::Reload && staysInPage(request)) {
        // Only the fragment changes: a new entry in the history (or the same one), and no load.
        Entry entry = history_[static_cast<std::size_t>(index_)];
        entry.request = request;
        if (replace) history_[static_cast<std::size_t>(index_)] = std::move(entry);
        else push(std::move(entry));
        page_->sameDocumentNavigation(request.url);
        return;
    }
    // Reloading the same address keeps the entry as it is. For a page from loadHTMLString() this
    // means its HTML runs again and nothing is fetched.
    if (type == WebViewNavigationType::Reload && index_ >= 0 &&
        history_[static_cast<std::size_t>(index_)].request.url == request.url) {
        start(history_[static_cast<std::size_t>(index_)], false);
        return;
    }
    if (replace && index_ >= 0) {
        history_[static_cast<std::size_t>(index_)] = Entry{request, false, "", "", page.url()};
        start(history_[static_cast<std::size_t>(index_)], false);
        return;
    }
    start(Entry{request, false, "", "", page.url()}, true);
}

// From p.html#a, both p.html#b and p.html stay in the page, since one side has a fragment and the
// rest is equal. From p.html to p.html neither has one, so it is a real load. A page still
// loading, a method other than GET or a request with a body also means a real load.
bool WebView::staysInPage(const WebRequest& request) const {
    if (!page_ || loading_ || index_ < 0 || request.method != "GET" || !request.body.empty()) return false;
    const std::string& current = page_->url();
    if (request.url.find('#') == std::string::npos && current.find('#') == std::string::npos) return false;
    return withoutFragment(request.url) == withoutFragment(current);
}

// A step of 0 is a reload, as history.go(0) is on the web. The PageRequest makes either kind of
// load the page's own, so the budget does not begin afresh.
void WebView::pageGoes(web::Page& page, int delta) {
    if (&page != page_.get()) return;
    auto keep = shared_from_this();
    PageRequest own;
    if (delta == 0) reload();
    else go(delta);
}

web::Page* WebView::currentPage() { return page_.get(); }

void WebView::loadHTMLString(const std::string& html, const std::string& baseURL) {
    // An empty base becomes about:blank here, and baseURL() turns it back into "". The entry's
    // origin stays empty, which marks a load the app asked for and not a page.
    WebRequest request(baseURL.empty() ? "about:blank" : baseURL);
    if (!ask(request, WebViewNavigationType::Other)) return;
    start(Entry{request, true, html, "UTF-8", ""}, true);
}

void WebView::loadData(const foundation::Data& data, const std::string&, const std::string& encoding,
                       const std::string& baseURL) {
    WebRequest request(baseURL.empty() ? "about:blank" : baseURL);
    if (!ask(request, WebViewNavigationType::Other)) return;
    start(Entry{request, true, foundation::stringFromData(data), encoding, ""}, true);
}

void WebView::loadRequest(const WebRequest& request) {
    if (!ask(request, WebViewNavigationType::Other)) return;
    start(Entry{request, false, "", "", ""}, true);
}

// The origin is read before the delegate is asked, since the delegate may start something that
// changes request(). No PageRequest is made: unless one is already under way, a tapped link counts
// as the user's, and commit() begins the budget afresh.
bool WebView::tapLink(const std::string& url) {
    const std::string origin = this->request().url;
    WebRequest request(url);
    if (!ask(request, WebViewNavigationType::LinkClicked)) return false;
    start(Entry{request, false, "", "", origin}, true);
    return true;
}

bool WebView::tapElement(const std::string& elementId) {
    auto keep = shared_from_this();
    web::Page* page = currentPage();
    return page && page->click(elementId);
}

bool WebView::typeText(const std::string& text, const std::string& elementId) {
    auto keep = shared_from_this();
    auto page = page_;
    return page && page->typeText(text, elementId);
}

// Unlike tapLink(), holds a PageRequest, so the load goes on the account of the pages already
// there.
bool WebView::navigateFromScript(const std::string& url) {
    PageRequest own;
    const std::string origin = this->request().url;
    WebRequest request(url);
    if (!ask(request, WebViewNavigationType::Other)) return false;
    start(Entry{request, false, "", "", origin}, true);
    return true;
}

bool WebView::submitForm(const WebRequest& request) {
    const std::string origin = this->request().url;
    if (!ask(request, WebViewNavigationType::FormSubmitted)) return false;
    start(Entry{request, false, "", "", origin}, true);
    return true;
}

bool WebView::redirect(const std::string& url) {
    PageRequest own;
    WebRequest request(url);
    if (!ask(request, WebViewNavigationType::Other)) {
        // Refused while a load is under way, that load fails as interrupted, but on a later turn
        // and only if it is still the same load. With nothing loading, the refusal changes
        // nothing.
        if (!loading_) return false;
        std::weak_ptr<View> weak = std::static_pointer_cast<View>(shared_from_this());
        unsigned generation = loadGeneration_;
        foundation::RunLoop::main().perform([weak, generation, url] {
            auto self = std::static_pointer_cast<WebView>(weak.lock());
            if (!self || !self->loading_ || self->loadGeneration_ != generation) return;
            foundation::Dictionary info{{foundation::kLocalizedDescriptionKey, "Frame load interrupted"},
                                        {"NSErrorFailingURLStringKey", url}};
            self->failLoad(foundation::Error(kWebKitErrorDomain, kWebKitErrorFrameLoadInterrupted, std::move(info)));
        });
        return false;
    }
    // Sent on by the page (or its server): what it reaches is what the page may.
    Entry entry{request, false, "", "", this->request().url};
    if (index_ >= 0) {
        // The redirect takes the place of the page that led there.
        history_[static_cast<std::size_t>(index_)] = entry;
        start(history_[static_cast<std::size_t>(index_)], false);
    } else {
        start(std::move(entry), true);
    }
    return true;
}

// The delegate is asked again with the Reload type; if it refuses, the page and any load under way
// stay as they were.
void WebView::reload() {
    if (index_ < 0) return;
    auto& e = history_[static_cast<std::size_t>(index_)];
    if (!ask(e.request, WebViewNavigationType::Reload)) return;
    start(e, false);
}

// Ends the load without telling the delegate, and leaves the history entry where it is. Raising
// the generation makes queued work and late replies fall through.
void WebView::stopLoading() {
    if (!loading_) return;
    if (fetch_) fetch_->cancel();
    fetch_.reset();
    loadingPage_ = nullptr;
    loading_ = false;
    ++loadGeneration_;
}

void WebView::goBack() { go(-1); }

void WebView::goForward() { go(1); }

void WebView::go(int delta) {
    // Worked out in long long so that a huge delta from a script cannot overflow. A target outside
    // the history is ignored: from entry 2, a step of -3 gives -1 and nothing happens.
    const long long target = static_cast<long long>(index_) + delta;
    if (delta == 0 || index_ < 0 || target < 0 || target >= static_cast<long long>(history_.size())) return;
    auto keep = shared_from_this();
    // A copy, because the delegate may change the history while it is being asked and a reference
    // into it could dangle.
    const WebRequest request = history_[static_cast<std::size_t>(target)].request;
    if (!ask(request, WebViewNavigationType::BackForward)) return;
    if (target >= static_cast<long long>(history_.size())) return; // the delegate changed the history
    index_ = static_cast<int>(target);
    start(history_[static_cast<std::size_t>(index_)], false);
}

// Before the page has come, commits the entry's HTML, or an empty page for an entry that would
// have been fetched, and leaves it to that page's report to complete the load. Once the page is
// committed, completes at once without waiting for the report.
void WebView::finishLoad() {
    if (!loading_) return;
    auto keep = shared_from_this();
    if (committedGeneration_ != loadGeneration_ && index_ >= 0) {
        // A load the test finishes before its page came: the HTML it was given runs now (nothing
        // is fetched), and the page reports its load.
        if (fetch_) fetch_->cancel();
        fetch_.reset();
        const Entry entry = history_[static_cast<std::size_t>(index_)];
        commit(entry.isHTML ? entry.html : std::string(), entry.encoding, entry.request.url);
        return;
    }
    complete();
}

void WebView::complete() {
    if (!loading_) return;
    auto keep = shared_from_this();
    // Cleared before the delegate hears of it: a load it starts from the callback is then not
    // undone here, and a second report finds loading_ false and does nothing.
    loadingPage_ = nullptr;
    loading_ = false;
    if (auto d = delegate()) d->webViewDidFinishLoad(*this);
}

void WebView::failLoad(const foundation::Error& error) {
    if (!loading_) return;
    auto keep = shared_from_this();
    if (fetch_) fetch_->cancel();
    fetch_.reset();
    loadingPage_ = nullptr;
    loading_ = false;
    // An interrupted load was refused by the delegate, so it is not kept as the view's last
    // failure. The failed address must be read before the entry is removed below, since request()
    // would then give the previous one.
    if (!(error.domain == kWebKitErrorDomain && error.code == kWebKitErrorFrameLoadInterrupted)) {
        lastFailure_ = error;
        lastFailedURL_ = request().url;
    }
    // Undoes the entry of a new load that never got its page. With A shown and B failing, the
    // history goes from A, B back to A and request() reports A again. An entry loaded by reload or
    // by a step in the history is not provisional and stays, as does the very first one.
    if (provisionalGeneration_ == loadGeneration_ && committedGeneration_ != loadGeneration_ && index_ > 0 &&
        static_cast<std::size_t>(index_) + 1 == history_.size()) {
        history_.pop_back();
        --index_;
    }
    provisionalGeneration_ = 0;
    if (auto d = delegate()) d->webViewDidFailLoadWithError(*this, error);
}

WebRequest WebView::request() const {
    if (index_ < 0) return WebRequest("");
    return history_[static_cast<std::size_t>(index_)].request;
}

std::string WebView::html() const {
    if (index_ < 0) return "";
    return history_[static_cast<std::size_t>(index_)].html;
}

std::string WebView::pageTitle() const { return page_ ? page_->title() : ""; }

std::string WebView::pageText(std::size_t limit) const { return page_ ? page_->visibleText(limit) : ""; }

bool WebView::isPageStopped() const { return page_ && page_->isStopped(); }

std::string WebView::pageStopReason() const { return page_ ? page_->stopReason() : std::string(); }

std::string WebView::baseURL() const {
    if (index_ < 0 || !history_[static_cast<std::size_t>(index_)].isHTML) return "";
    auto url = history_[static_cast<std::size_t>(index_)].request.url;
    return url == "about:blank" ? "" : url;
}

// The script runs in the page even when the answer comes from elsewhere, so its effects happen
// either way. A registered answer wins over the handler, and the handler over the page's own
// result. scripts_ is trimmed, while scriptCount_ goes on counting.
std::string WebView::stringByEvaluatingJavaScriptFromString(const std::string& script) {
    auto keep = shared_from_this();
    scripts_.push_back(script);
    ++scriptCount_;
    bound(scripts_);
    std::string answer;
    if (auto page = pageOrEmptyPage()) answer = page->evaluate(script);
    auto it = answers_.find(script);
    if (it != answers_.end()) return it->second;
    if (scriptHandler_) return scriptHandler_(script);
    return answer;
}

std::shared_ptr<web::Page> WebView::pageOrEmptyPage() {
    // Neither the history nor loading_ changes for this page. Its load report does not match
    // loadingPage_, so the delegate hears nothing, and the next commit() unloads it like any other
    // page.
    if (!page_) {
        // Nothing loaded yet: statements run (and lines about the page are counted) in an empty page.
        page_ = web::Page::create(host_.get(), "about:blank", "", "", pageLimits(), pageBudget());
        if (auto page = page_) page->start();
    }
    return page_;
}

bool WebView::logAboutPage(const std::string& line) {
    auto keep = shared_from_this();
    auto page = pageOrEmptyPage();
    return page && page->logAbout(line);
}

std::string WebView::describeProperties() const {
    std::string out = View::describeProperties();
    out += " url=" + treeQuote(request().url, 200);
    if (index_ >= 0 && history_[static_cast<std::size_t>(index_)].isHTML) out += " html=" + std::to_string(html().size());
    if (std::string title = pageTitle(); !title.empty()) out += " title=" + treeQuote(title);
    if (std::string text = pageText(treeTextsWhole() ? std::string::npos : 400); !text.empty())
        out += " text=" + treeQuote(text, 400);
    if (isPageStopped()) out += " stopped";
    if (loading_) out += " loading";
    return out;
}

} // namespace quillan::ui
