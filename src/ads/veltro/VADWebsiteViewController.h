#pragma once
// Main thread only.
// The SDK's own full-screen browser for ad clicks: a web view over a toolbar (done, back,
// forward, open outside). Links only the system can serve go to the system; "done" (or back on
// the first page) blanks the page and, once "about:blank" has loaded, asks the ad controller to
// dismiss the browser.

#include "platform/ui/Bars.h"
#include "platform/ui/Control.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"

#include <memory>
#include <string>

namespace quillan::veltro {

class VADAdViewController;
class VADWebsiteViewControllerPrivate;

class VADWebsiteViewController : public ui::ViewController {
public:
    static std::shared_ptr<VADWebsiteViewController> initWithAdViewController(
        const std::shared_ptr<VADAdViewController>& adViewController);
    VADWebsiteViewController() = default;
    ~VADWebsiteViewController() override;

    void loadView() override;
    void loadURL(const ui::WebRequest& request);
    bool canBreakOutToSafari() const;
    void setCanBreakOutToSafari(bool can);
    void goBack();
    bool shouldAutorotateToInterfaceOrientation(int orientation) override;

    // The click-to-X lists: begins with (or, without prefix matching, contains) one of the six
    // beginnings; contains one of the seven extensions.
    static bool isClickToXURL(const std::string& url, bool shouldMatchPrefix);
    static bool hasClickToXExtension(const std::string& url);

    std::shared_ptr<VADWebsiteViewControllerPrivate> privateObject() const;
    // The page it shows, or the one it was last asked for.
    ui::LoadOutcome loadOutcome() const override;
    std::string describeController() const override;
};

class VADWebsiteViewControllerPrivate : public ui::WebViewDelegate,
                                        public std::enable_shared_from_this<VADWebsiteViewControllerPrivate> {
public:
    VADWebsiteViewControllerPrivate(const std::shared_ptr<VADWebsiteViewController>& websiteViewController,
                                    const std::shared_ptr<VADAdViewController>& adViewController);

    void loadView();
    void loadToolbar();
    void loadURL(const ui::WebRequest& request);
    bool canBreakOutToSafari() const { return canBreakOut_; }
    void setCanBreakOutToSafari(bool can) { canBreakOut_ = can; }
    void goBack();
    void goForward();
    void done();
    void openInSafari();
    void cancelWebViewLoading();
    void showSpinner();
    void hideSpinner();
    bool delegateApprovesOrientation(int orientation) const;
    bool shouldAutorotateToInterfaceOrientation(int orientation) const;

    bool webViewShouldStartLoadWithRequest(ui::WebView&, const ui::WebRequest&, ui::WebViewNavigationType) override;
    void webViewDidStartLoad(ui::WebView&) override;
    void webViewDidFinishLoad(ui::WebView&) override;
    void webViewDidFailLoadWithError(ui::WebView&, const foundation::Error&) override;

    std::shared_ptr<ui::WebView> webView() const { return webView_; }
    std::shared_ptr<ui::Toolbar> toolbar() const { return toolbar_; }
    std::shared_ptr<ui::BarButtonItem> doneButton() const { return done_; }
    std::shared_ptr<ui::BarButtonItem> backButton() const { return back_; }
    std::shared_ptr<ui::BarButtonItem> forwardButton() const { return forward_; }
    std::shared_ptr<ui::BarButtonItem> outsideButton() const { return outside_; }
    bool willDismiss() const { return willDismiss_; }

    // The toolbar icons, as Base64 text of PNG images.
    static const char* const kBackIconBase64;
    static const char* const kForwardIconBase64;
    static const char* const kOutsideIconBase64;

private:
    std::weak_ptr<VADWebsiteViewController> controller_;
    std::weak_ptr<VADAdViewController> adViewController_;
    std::shared_ptr<ui::WebView> webView_;
    std::shared_ptr<ui::Toolbar> toolbar_;
    std::shared_ptr<ui::BarButtonItem> done_, back_, forward_, outside_;
    std::string initialURL_;
    std::shared_ptr<ui::ActivityIndicatorView> spinner_;
    bool willDismiss_ = false;
    bool canBreakOut_ = true;
};

} // namespace quillan::veltro
