#pragma once
// Main thread only.
// The bridge the application shell creates for each "html" module. It hands its web view over to
// the module's tab (its own window stays hidden) and routes the page's links for an app: links
// holding "browser://" open in the system browser as "http://", mailto links open the in-app mail
// composer, gap and file URLs go to the bridge, and any other page loads in place.

#include "src/bridge/WebBridgeDelegate.h"

namespace quillan::bridge {

class OrventWebBridgeDelegate : public WebBridgeDelegate {
public:
    using WebBridgeDelegate::WebBridgeDelegate;

    // The bridge's launch, then the screen leaves the bridge's window, which is hidden: the shell
    // shows the screen in the module's tab.
    void applicationDidFinishLaunching(ui::Application& application) override;
    bool webViewShouldStartLoadWithRequest(ui::WebView& webView, const ui::WebRequest& request,
                                           ui::WebViewNavigationType type) override;
};

} // namespace quillan::bridge
