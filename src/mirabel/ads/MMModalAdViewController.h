#pragma once
// Main thread only.
// The expanded form of an ad: its expanded HTML page slides up from the bottom of the screen
// over the app (under a navigation bar with Done when the ad shows a close button) while the ad
// view reports the expansion; the bridge serves the page and answers to this controller while it
// is up, and "dismissAd" slides it away again. Click-throughs open the embedded browser.
//
// A page that does not load (no file, a load error, nothing after 10 s) gives up: interaction
// is taken again, the bridge and status bar restored and the controller removed.

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Bars.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"
#include "src/mirabel/ads/MMJSBridge.h"

#include <memory>

namespace quillan::mirabel {

class MirabelAdViewController;
class MirabelAdView;
class MirabelEvent;

inline constexpr double kMMModalAdLoadTimeout = 10.0;

class MMModalAdViewController : public ui::ViewController,
                                public ui::WebViewDelegate,
                                public MMJSBridgeDelegate,
                                public MMAdPageOwner {
public:
    // The expanded ad of a controller: made, its view put into the application's first window
    // and its page loading. Null when there is no window.
    static std::shared_ptr<MMModalAdViewController> expand(MirabelAdViewController& adVC);

    MMModalAdViewController();
    ~MMModalAdViewController() override;

    std::shared_ptr<ui::WebView> webView() const { return webView_; }
    // The page it shows, or the one it was last asked for.
    ui::LoadOutcome loadOutcome() const override { return webView_ ? ui::webPageOutcome(*webView_) : ui::LoadOutcome::notLoaded("it was given no page to load"); }
    std::shared_ptr<MirabelAdViewController> adVC() const { return adVC_.lock(); }
    void setAdVC(const std::shared_ptr<MirabelAdViewController>& adVC) { adVC_ = adVC; }
    std::shared_ptr<MMJSBridgeDelegate> oldBridgeDelegate() const { return oldBridgeDelegate_.lock(); }
    std::shared_ptr<MirabelEvent> event() const { return event_.lock(); }
    void setEvent(const std::shared_ptr<MirabelEvent>& event) { event_ = event; }
    bool appStatusBarWasHidden() const { return appStatusBarWasHidden_; }
    std::shared_ptr<ui::NavigationBar> navigationBar() const { return navigationBar_; }

    void loadView() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void displayAd();
    void addNavigationBar();
    void doneButtonAction() { dismissAd(); }
    void animationDidStop(const std::string& name);
    void orientationDidChange();
    void willDisplayEmbeddedBrowser();
    void willDismissEmbeddedBrowser();

    // MMJSBridgeDelegate
    void dismissAd() override;

    // MMAdPageOwner
    std::shared_ptr<MirabelAdViewController> adViewController() const override { return adVC(); }
    std::shared_ptr<MirabelEvent> adEvent() const override { return event(); }
    void showClickThroughInMiniBrowser(const std::string& url) override;
    bool isModalAdVC() const override { return true; }

    // ui::WebViewDelegate
    bool webViewShouldStartLoadWithRequest(ui::WebView& webView, const ui::WebRequest& request,
                                           ui::WebViewNavigationType type) override;
    void webViewDidStartLoad(ui::WebView& webView) override;
    void webViewDidFinishLoad(ui::WebView& webView) override;
    void webViewDidFailLoadWithError(ui::WebView& webView, const foundation::Error& error) override;

    // Whether the controller gave up on a page that did not load.
    bool gaveUp() const { return gaveUp_; }

private:
    std::shared_ptr<MMModalAdViewController> me();
    std::shared_ptr<MirabelAdView> hostView() const;
    void giveUp(const char* why);

    std::shared_ptr<ui::WebView> webView_;
    std::weak_ptr<MirabelAdViewController> adVC_;
    std::weak_ptr<MMJSBridgeDelegate> oldBridgeDelegate_;
    std::weak_ptr<MirabelEvent> event_;
    bool appStatusBarWasHidden_ = false;
    std::shared_ptr<ui::NavigationBar> navigationBar_;
    // Held from the view's building until the collapse ends, so the controller outlives its
    // removal from the ad view controller.
    std::shared_ptr<MMModalAdViewController> selfReference_;
    std::shared_ptr<foundation::Timer> loadTimeout_;
    foundation::NotificationCenter::Token orientationToken_ = 0;
    bool shown_ = false;
    bool gaveUp_ = false;
};

} // namespace quillan::mirabel
