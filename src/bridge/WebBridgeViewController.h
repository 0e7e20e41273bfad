#pragma once
// Main thread only.
// The screen of an "html" module: it hosts the bridge's web view and becomes the module tab's
// root screen. The module page fills the tab (the navigation bar is hidden while it shows), turns
// with the device, and hears of each rotation; mail composers opened from the page's mailto links
// are dismissed here.

#include "platform/network/URLConnection.h"
#include "platform/ui/Application.h"
#include "platform/ui/Media.h"
#include "platform/ui/WebView.h"
#include "src/screens/MasterController.h"

#include <memory>
#include <string>
#include <vector>

namespace quillan::bridge {

class WebBridgeViewController : public screens::MasterController, public ui::MailComposeViewControllerDelegate {
public:
    WebBridgeViewController() = default;

    // The hosted web view (the bridge owns it).
    std::shared_ptr<ui::WebView> webView() const { return webView_.lock(); }
    // The group the module's pages count in among the loads the app waits for (the web view's
    // fetch policy): only while the screen shows, so a module's slow page holds no other tab.
    const std::shared_ptr<network::LoadGroup>& loadGroup() const { return loads_; }
    void setWebView(const std::shared_ptr<ui::WebView>& webView) { webView_ = webView; }
    // Kept, not consulted: the screen turns to every orientation.
    const std::vector<int>& supportedOrientations() const { return supportedOrientations_; }
    void setSupportedOrientations(std::vector<int> orientations) { supportedOrientations_ = std::move(orientations); }

    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    bool shouldAutorotateToInterfaceOrientation(int) override { return true; }
    // Tells the page the angle of the orientation it turns to.
    void willRotateToInterfaceOrientation(int orientation, double duration) override;
    void mailComposeControllerDidFinishWithResult(ui::MailComposeViewController&, ui::MailComposeResult,
                                                  const foundation::Error*) override;

    // What the last finished page received: the device facts, and the settings when they could be
    // written (the screen tree shows it).
    void setInjected(bool deviceInfo, bool settings) {
        injectedDeviceInfo_ = deviceInfo;
        injectedSettings_ = settings;
    }
    // The page shown: bundle-relative when it comes from the bundle, else its URL; "" before one.
    std::string pageShown() const;
    // The last load failed: where it went (as pageShown names a page) and why; before its page
    // came, the page before it stays, else (an error page a server sent, a missing start page)
    // it does not. Cleared as the next load starts.
    void setLoadFailure(const std::string& url, const std::string& reason, bool pageBeforeStays = true);
    const std::string& failedLoad() const { return failedLoad_; }
    const std::string& loadFailure() const { return loadFailure_; }
    // The page (bundle-relative when it comes from the bundle) and what it received.
    std::string describeController() const override;
    std::string summaryKind() const override { return "HTML module"; }
    std::vector<std::string> summaryLines() const override;
    // Failed: the last load (see setLoadFailure), or a page stopped for passing its limits.
    screens::LoadOutcome loadOutcome() const override;

private:
    std::weak_ptr<ui::WebView> webView_;
    std::shared_ptr<network::LoadGroup> loads_ = std::make_shared<network::LoadGroup>(0, false);
    std::vector<int> supportedOrientations_;
    bool injectedDeviceInfo_ = false;
    bool injectedSettings_ = false;
    std::string failedLoad_, loadFailure_;
    bool pageBeforeStays_ = true;
};

// The angle, in degrees, the page is told for an interface orientation.
double orientationAngle(int orientation);

} // namespace quillan::bridge
