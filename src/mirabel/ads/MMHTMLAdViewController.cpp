#include "src/mirabel/ads/MMHTMLAdViewController.h"

#include "platform/foundation/Log.h"
#include "src/mirabel/ads/MirabelAdView.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"

#include <fstream>
#include <sstream>

namespace quillan::mirabel {

MMHTMLAdViewController::~MMHTMLAdViewController() {
    if (webView_) {
        webView_->setDelegate(std::weak_ptr<ui::WebViewDelegate>());
        webView_->stopLoading();
    }
}

void MMHTMLAdViewController::loadView() {
    ui::Rect frame;
    if (auto host = adView()) frame = ui::Rect(0, 0, host->bounds().width(), host->bounds().height());
    if (frame.isEmpty() && ad()) frame = ui::Rect(0, 0, ad()->width, ad()->height);
    webView_ = std::make_shared<ui::WebView>(frame);
    webView_->setOpaque(false);
    webView_->setBackgroundColor(ui::Color::clearColor());
    setView(webView_);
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
    std::ifstream file(path.value_or(""), std::ios::binary);
    if (!path || !folder || !file) {
        QLOG(this, "ad %s has no main file to show", current->adID.value_or("(null)").c_str());
        return;
    }
    std::stringstream text;
    text << file.rdbuf();
    std::string html = text.str();
    if (auto host = adView()) html = host->updateURLWithKeyValuePairs(html);
    pageRequested_ = true;
    webView_->loadHTMLString(html, foundation::URL::fileURLWithPath(*folder + "/").absoluteString());
}

bool MMHTMLAdViewController::webViewShouldStartLoadWithRequest(ui::WebView&, const ui::WebRequest& request,
                                                               ui::WebViewNavigationType type) {
    // The page itself, loaded by this controller.
    if (pageRequested_) {
        pageRequested_ = false;
        return true;
    }
    auto host = adView();
    if (request.scheme() == "mmbridge") {
        const auto& bridge = mirabelAdHooks().bridgeHandlesURL;
        if (bridge) bridge(request.url);
        return false;
    }
    if (host && !host->willStartLoadWithRequest(request.url, static_cast<unsigned>(type), getPath().value_or("")))
        return false;
    if (type == ui::WebViewNavigationType::LinkClicked) {
        performClickThrough(request.url);
        return false;
    }
    // Frames and resources the page loads of its own.
    return true;
}

void MMHTMLAdViewController::webViewDidFinishLoad(ui::WebView&) {
    if (rendered_) return;
    rendered_ = true;
    adDidFinishRendering();
}

void MMHTMLAdViewController::webViewDidFailLoadWithError(ui::WebView&, const foundation::Error& error) {
    MirabelAnalyticsManager::sharedInstance().logDebug("ad web view failed load with error: %s",
                                                       error.description().c_str());
}

} // namespace quillan::mirabel
