#pragma once
// Main thread only.
// The ad kind that shows an HTML ad: the ad's main file, its placeholders filled by the ad view,
// in a web view based at the ad's folder, where the page's scripts run. Once the page has
// loaded the first time, the ad view's delegate hears that the ad has rendered. Links the user
// follows become click-throughs; the bridge's own URLs go to the bridge.

#include "platform/ui/WebView.h"
#include "src/mirabel/ads/MirabelAdViewController.h"

namespace quillan::mirabel {

class MMHTMLAdViewController : public MirabelAdViewController, public ui::WebViewDelegate {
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
    void webViewDidFinishLoad(ui::WebView& webView) override;
    void webViewDidFailLoadWithError(ui::WebView& webView, const foundation::Error& error) override;

private:
    void loadMainFile();

    std::shared_ptr<ui::WebView> webView_;
    bool rendered_ = false;
    bool pageRequested_ = false;
};

} // namespace quillan::mirabel
