#include "platform/ui/WebView.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/URL.h"

#include <algorithm>
#include <fstream>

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

namespace {

// The text of the first <title> element, blanks collapsed.
std::string titleOfHTML(std::string_view html) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    auto find = [&](std::string_view needle, std::size_t from) {
        auto it = std::search(html.begin() + static_cast<std::ptrdiff_t>(std::min(from, html.size())), html.end(),
                              needle.begin(), needle.end(), [&](char a, char b) { return lower(a) == b; });
        return it == html.end() ? std::string_view::npos : static_cast<std::size_t>(it - html.begin());
    };
    std::size_t open = find("<title", 0);
    if (open == std::string_view::npos) return "";
    std::size_t start = html.find('>', open);
    if (start == std::string_view::npos) return "";
    std::size_t close = find("</title", start);
    if (close == std::string_view::npos) return "";
    std::string title;
    bool blank = false;
    for (char c : html.substr(start + 1, close - start - 1)) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            blank = !title.empty();
            continue;
        }
        if (blank) title += ' ';
        blank = false;
        title += c;
    }
    return title;
}

// The title of the local file a file URL names (its first 64 KB are read).
std::string titleOfFile(const std::string& url) {
    auto parsed = foundation::URL::parse(url);
    if (!parsed || !parsed->isFileURL()) return "";
    std::ifstream file(parsed->path(), std::ios::binary);
    if (!file) return "";
    std::string head(64 * 1024, '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(file.gcount()));
    return titleOfHTML(head);
}

} // namespace

WebView::WebView() : WebView(Rect()) {}
WebView::WebView(const Rect& frame) : View(frame) {}

bool WebView::ask(const WebRequest& request, WebViewNavigationType type) {
    requested_.push_back(request);
    if (auto d = delegate()) return d->webViewShouldStartLoadWithRequest(*this, request, type);
    return true;
}

void WebView::start(Entry entry, bool addToHistory) {
    auto keep = shared_from_this();
    if (addToHistory) {
        if (index_ + 1 < static_cast<int>(history_.size())) history_.erase(history_.begin() + index_ + 1, history_.end());
        history_.push_back(std::move(entry));
        index_ = static_cast<int>(history_.size()) - 1;
    }
    Entry& current = history_[static_cast<std::size_t>(index_)];
    if (current.isHTML) loadedHTML_.push_back(current.html);
    current.title = current.isHTML ? titleOfHTML(current.html) : titleOfFile(current.request.url);
    loading_ = true;
    ++loadGeneration_;
    if (auto d = delegate()) d->webViewDidStartLoad(*this);
    scheduleEnd();
}

void WebView::scheduleEnd() {
    if (!autoFinish_) return;
    std::weak_ptr<View> weak = std::static_pointer_cast<View>(shared_from_this());
    unsigned generation = loadGeneration_;
    foundation::RunLoop::main().perform([weak, generation] {
        auto self = std::static_pointer_cast<WebView>(weak.lock());
        if (!self || !self->loading_ || self->loadGeneration_ != generation) return;
        const std::string& url = self->request().url;
        auto failure = self->failures_.find(url);
        if (failure != self->failures_.end()) self->failLoad(failure->second);
        else self->finishLoad();
    });
}

void WebView::loadHTMLString(const std::string& html, const std::string& baseURL) {
    WebRequest request(baseURL.empty() ? "about:blank" : baseURL);
    if (!ask(request, WebViewNavigationType::Other)) return;
    start(Entry{request, true, html, ""}, true);
}

void WebView::loadData(const foundation::Data& data, const std::string&, const std::string&, const std::string& baseURL) {
    loadHTMLString(foundation::stringFromData(data), baseURL);
}

void WebView::loadRequest(const WebRequest& request) {
    if (!ask(request, WebViewNavigationType::Other)) return;
    start(Entry{request, false, "", ""}, true);
}

bool WebView::tapLink(const std::string& url) {
    WebRequest request(url);
    if (!ask(request, WebViewNavigationType::LinkClicked)) return false;
    start(Entry{request, false, "", ""}, true);
    return true;
}

bool WebView::navigateFromScript(const std::string& url) {
    WebRequest request(url);
    if (!ask(request, WebViewNavigationType::Other)) return false;
    start(Entry{request, false, "", ""}, true);
    return true;
}

bool WebView::submitForm(const WebRequest& request) {
    if (!ask(request, WebViewNavigationType::FormSubmitted)) return false;
    start(Entry{request, false, "", ""}, true);
    return true;
}

bool WebView::redirect(const std::string& url) {
    WebRequest request(url);
    if (!ask(request, WebViewNavigationType::Other)) {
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
    Entry entry{request, false, "", ""};
    if (index_ >= 0) {
        // The redirect takes the place of the page that led there.
        history_[static_cast<std::size_t>(index_)] = entry;
        start(history_[static_cast<std::size_t>(index_)], false);
    } else {
        start(std::move(entry), true);
    }
    return true;
}

void WebView::reload() {
    if (index_ < 0) return;
    auto& e = history_[static_cast<std::size_t>(index_)];
    if (!ask(e.request, WebViewNavigationType::Reload)) return;
    start(e, false);
}

void WebView::stopLoading() {
    if (!loading_) return;
    loading_ = false;
    ++loadGeneration_;
}

void WebView::goBack() {
    if (!canGoBack()) return;
    auto& e = history_[static_cast<std::size_t>(index_ - 1)];
    if (!ask(e.request, WebViewNavigationType::BackForward)) return;
    --index_;
    start(history_[static_cast<std::size_t>(index_)], false);
}

void WebView::goForward() {
    if (!canGoForward()) return;
    auto& e = history_[static_cast<std::size_t>(index_ + 1)];
    if (!ask(e.request, WebViewNavigationType::BackForward)) return;
    ++index_;
    start(history_[static_cast<std::size_t>(index_)], false);
}

void WebView::finishLoad() {
    if (!loading_) return;
    auto keep = shared_from_this();
    loading_ = false;
    if (auto d = delegate()) d->webViewDidFinishLoad(*this);
}

void WebView::failLoad(const foundation::Error& error) {
    if (!loading_) return;
    auto keep = shared_from_this();
    loading_ = false;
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

std::string WebView::pageTitle() const {
    if (index_ < 0) return "";
    return history_[static_cast<std::size_t>(index_)].title;
}

std::string WebView::baseURL() const {
    if (index_ < 0 || !history_[static_cast<std::size_t>(index_)].isHTML) return "";
    auto url = history_[static_cast<std::size_t>(index_)].request.url;
    return url == "about:blank" ? "" : url;
}

std::string WebView::stringByEvaluatingJavaScriptFromString(const std::string& script) {
    scripts_.push_back(script);
    auto it = answers_.find(script);
    if (it != answers_.end()) return it->second;
    if (scriptHandler_) return scriptHandler_(script);
    return "";
}

std::string WebView::describeProperties() const {
    std::string out = View::describeProperties();
    out += " url=" + treeQuote(request().url, 200);
    if (index_ >= 0 && history_[static_cast<std::size_t>(index_)].isHTML) out += " html=" + std::to_string(html().size());
    if (std::string title = pageTitle(); !title.empty()) out += " title=" + treeQuote(title);
    if (loading_) out += " loading";
    return out;
}

} // namespace quillan::ui
