#pragma once
// Main thread only.
// The ad kind that shows an HTML ad: the ad's main file, its placeholders filled by the ad view,
// in a web view based at the ad's folder, where the page's scripts run. Once the page has
// loaded the first time, the ad view's delegate hears that the ad has rendered. The page's
// requests go through the bridge: its commands run, links are routed, and the web links the user
// follows become click-throughs.

#include "platform/ui/WebView.h"
#include "src/mirabel/ads/MMJSBridge.h"
#include "src/mirabel/ads/MirabelAdViewController.h"

namespace quillan::mirabel {

class MMHTMLAdViewController : public MirabelAdViewController,
                               public ui::WebViewDelegate,
                               public MMAdPageOwner,
                               public MMJSBridgeDelegate {
public:
    MMHTMLAdViewController() = default;
    ~MMHTMLAdViewController() override;

    std::shared_ptr<ui::WebView> getWebView() const override { return webView_; }
    // Whether the first load of the page has finished.
    bool rendered() const { return rendered_; }

    void loadView() override;
    void viewDidLoad() override;

    bool webViewShouldStartLoadWithRequest(ui::WebView& webView, const ui::WebRequest& request,
                                           ui::WebViewNavigationType type) override;
    void webViewDidStartLoad(ui::WebView& webView) override;
    void webViewDidFinishLoad(ui::WebView& webView) override;
    void webViewDidFailLoadWithError(ui::WebView& webView, const foundation::Error& error) override;

    // MMAdPageOwner: the page's web links open as the ad's click-throughs.
    std::shared_ptr<MirabelAdViewController> adViewController() const override;
    void showClickThroughInMiniBrowser(const std::string& url) override { performClickThrough(url); }

    // MMJSBridgeDelegate: while no expanded ad is up, the bridge answers to the ad whose page
    // spoke last, so its "expandAd" and "dismissAd" reach that ad.
    void expandAd() override { MirabelAdViewController::expandAd(); }
    void dismissAd() override { MirabelAdViewController::dismissAd(); }

private:
    void loadMainFile();

    std::shared_ptr<ui::WebView> webView_;
    bool rendered_ = false;
    bool pageRequested_ = false;
};

} // namespace quillan::mirabel
