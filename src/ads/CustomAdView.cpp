#include "src/ads/CustomAdView.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"

#include <filesystem>
#include <mutex>

namespace quillan::ads {

namespace {

struct OpenerSlot {
    std::mutex lock;
    SlidingPanelOpener opener;
};

OpenerSlot& openerSlot() {
    static OpenerSlot slot;
    return slot;
}

} // namespace

void setSlidingPanelOpener(SlidingPanelOpener opener) {
    auto& slot = openerSlot();
    std::lock_guard lock(slot.lock);
    slot.opener = std::move(opener);
}

CustomAdView::CustomAdView(const ui::Rect& frame) : ui::WebView(frame) {
    setFetchPolicy(ui::WebFetchPolicy::backgroundTraffic(kFetchDeadline));
}

std::shared_ptr<CustomAdView> CustomAdView::create(const ui::Rect& frame, std::weak_ptr<CustomAdViewDelegate> proxy) {
    auto view = std::make_shared<CustomAdView>(frame);
    view->setUserInteractionEnabled(true);
    view->proxyDelegate_ = std::move(proxy);
    view->setDelegate(std::weak_ptr<ui::WebViewDelegate>(view));
    return view;
}

bool CustomAdView::loadBundlePage() {
    const std::string path = foundation::pathForResource(kPageName, kPageType);
    if (path.empty()) {
        pageProblem_ = std::string("the bundle has no ") + kPageName + "." + kPageType + ", the page a custom banner shows";
        QLOG(this, "%s: the custom banner stays empty", pageProblem_.c_str());
        return false;
    }
    pageProblem_.clear();
    std::error_code error;
    const std::string named = std::filesystem::path(path).parent_path().string();
    bundleFolder_ = std::filesystem::weakly_canonical(named, error).string();
    if (error) bundleFolder_.clear();
    // The page and the files it names are the bundle's: no other file is read for it. Its names
    // spell the bundle as the page's address does, which may pass through a link.
    setFileReach(ui::WebFileReach{bundleFolder_.empty() ? std::vector<std::string>{} : std::vector{named, bundleFolder_}, {}});
    loadRequest(ui::WebRequest(foundation::URL::fileURLWithPath(path).absoluteString()));
    return true;
}

void CustomAdView::tearDown() {
    tornDown_ = true;
    proxyDelegate_.reset();
    stopLoading();
}

bool CustomAdView::isOwnOrWebAddress(const ui::WebRequest& request) const {
    const std::string scheme = request.scheme();
    if (scheme == "http" || scheme == "https" || scheme == "about") return true;
    if (scheme != "file" || bundleFolder_.empty()) return false;
    const auto url = foundation::URL::parse(request.url);
    if (!url || (!url->host().empty() && url->host() != "localhost")) return false;
    // By its name first: a file outside the bundle is refused before the system is asked anything
    // of it, in the same time whatever lies on its way.
    const std::string named = url->path();
    if (!foundation::pathMayLieInside(named, bundleFolder_) && !foundation::pathMayLieInside(named, foundation::bundleDirectory()))
        return false;
    std::error_code error;
    const auto path = std::filesystem::weakly_canonical(std::filesystem::path(named), error);
    if (error) return false;
    const auto within = path.lexically_relative(bundleFolder_);
    return !within.empty() && *within.begin() != "..";
}

std::string CustomAdView::whyRefused(const ui::WebRequest& request) {
    const std::string scheme = request.scheme();
    const char* opens = "the banner opens only web pages and its bundle's own files";
    if (scheme.empty() || !foundation::URL::parse(request.url)) return std::string("it is no address: ") + opens;
    if (scheme == "file") return std::string("it is a file outside the bundle: ") + opens;
    return "it is a \"" + scheme + ":\" address: " + opens;
}

bool CustomAdView::webViewShouldStartLoadWithRequest(ui::WebView& webView, const ui::WebRequest& request,
                                                     ui::WebViewNavigationType type) {
    // A banner that has gone loads nothing more, in place or in the panel.
    if (tornDown_) return false;
    if (type != ui::WebViewNavigationType::LinkClicked && type != ui::WebViewNavigationType::FormSubmitted) {
        if (isOwnOrWebAddress(request)) return true;
        // Said within the page's log allowance: a page may ask again and again.
        webView.logAboutPage("the banner's navigation to " + request.url + " refused");
        return false;
    }
    if (!isOwnOrWebAddress(request)) {
        // What the user asked for and did not get is said where the tap is (see lastRefusedTap).
        lastRefusedTap_ = {request.url, whyRefused(request)};
        ++refusedTaps_;
        webView.logAboutPage("the banner's link to " + request.url + " refused (" + lastRefusedTap_.reason + ")");
        return false;
    }
    // What the user chose opens over the whole window; the banner keeps its page. The panel gets
    // a fresh request for the address alone, as a tap opens it.
    SlidingPanelOpener opener;
    {
        auto& slot = openerSlot();
        std::lock_guard lock(slot.lock);
        opener = slot.opener;
    }
    if (opener)
        opener(ui::WebRequest(request.url));
    else
        QLOG(this, "no web panel to open %s in", request.url.c_str());
    return false;
}

void CustomAdView::webViewDidFinishLoad(ui::WebView&) {
    if (tornDown_) return;
    if (auto proxy = proxyDelegate()) proxy->customAdReceivedCallback();
}

} // namespace quillan::ads
