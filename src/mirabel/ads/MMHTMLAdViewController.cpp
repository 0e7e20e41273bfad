#include "src/mirabel/ads/MMHTMLAdViewController.h"

#include "platform/foundation/Log.h"
#include "src/mirabel/ads/MMBundleLoader.h"
#include "src/mirabel/ads/MMModalAdViewController.h"
#include "src/mirabel/ads/MirabelAdView.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"

namespace quillan::mirabel {

MMHTMLAdViewController::~MMHTMLAdViewController() {
    if (webView_) {
        webView_->setDelegate(std::weak_ptr<ui::WebViewDelegate>());
        webView_->stopLoading();
    }
}

void MMHTMLAdViewController::loadView() {
    ui::Rect frame;
    auto host = adView();
    if (host) frame = ui::Rect(0, 0, host->bounds().width(), host->bounds().height());
    if (frame.isEmpty() && ad()) frame = ui::Rect(0, 0, ad()->width, ad()->height);
    webView_ = std::make_shared<ui::WebView>(frame);
    webView_->setFetchPolicy(ui::WebFetchPolicy::backgroundTraffic(kMMAdRequestDeadline, host ? host->loadGroup() : nullptr));
    webView_->setFileReach(MMJSBridge::adFolderReach(ad() ? ad()->path() : std::nullopt));
    webView_->setOpaque(false);
    webView_->setBackgroundColor(ui::Color::clearColor());
    setView(webView_);
    if (host) host->sharePagesWith(*webView_);
}

void MMHTMLAdViewController::viewDidLoad() {
    MirabelAdViewController::viewDidLoad();
    webView_->setDelegate(std::static_pointer_cast<MMHTMLAdViewController>(self()));
    loadMainFile();
}

void MMHTMLAdViewController::loadMainFile() {
    auto current = ad();
    if (!current) return;
    auto path = current->mainFilePath();
    auto folder = current->path();
    auto html = path && folder ? MirabelAdView::adPageHTML(*path, adView()) : std::nullopt;
    if (!html) {
        QLOG(this, "ad %s has no main file to show", current->adID.value_or("(null)").c_str());
        return;
    }
    pageRequested_ = true;
    webView_->setFileReach(MMJSBridge::adFolderReach(folder));
    webView_->loadHTMLString(*html, foundation::URL::fileURLWithPath(*folder + "/").absoluteString());
}

bool MMHTMLAdViewController::webViewShouldStartLoadWithRequest(ui::WebView& webView, const ui::WebRequest& request,
                                                               ui::WebViewNavigationType type) {
    MMPageCallLogScope lines(webView);
    // The page itself, loaded by this controller.
    if (pageRequested_) {
        pageRequested_ = false;
        return true;
    }
    if (request.scheme() == "mmbridge" && mirabelAdHooks().bridgeHandlesURL) {
        mirabelAdHooks().bridgeHandlesURL(request.url);
        return false;
    }
    auto bridge = MMJSBridge::sharedInstance();
    // While an expanded ad is up it answers for the bridge; otherwise the ad whose page speaks.
    if (!std::dynamic_pointer_cast<MMModalAdViewController>(bridge->delegate()))
        bridge->setDelegate(std::static_pointer_cast<MMHTMLAdViewController>(self()));
    return bridge->webViewShouldStartLoad(webView, request, type, adView(), getPath().value_or(""));
}

std::shared_ptr<MirabelAdViewController> MMHTMLAdViewController::adViewController() const {
    return std::const_pointer_cast<MMHTMLAdViewController>(
        std::static_pointer_cast<const MMHTMLAdViewController>(shared_from_this()));
}

void MMHTMLAdViewController::webViewDidStartLoad(ui::WebView& webView) {
    MMJSBridge::sharedInstance()->webViewDidStartLoad(webView);
}

void MMHTMLAdViewController::webViewDidFinishLoad(ui::WebView& webView) {
    MMJSBridge::sharedInstance()->webViewDidFinishLoad(webView);
    if (rendered_) return;
    rendered_ = true;
    adDidFinishRendering();
}

void MMHTMLAdViewController::webViewDidFailLoadWithError(ui::WebView&, const foundation::Error& error) {
    MirabelAnalyticsManager::sharedInstance().logDebug("ad web view failed load with error: %s",
                                                       error.description().c_str());
}

} // namespace quillan::mirabel
