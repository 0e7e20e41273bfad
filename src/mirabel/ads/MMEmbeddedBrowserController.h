#pragma once
// Main thread only.
// The in-ad mini browser: a click-through's web address slides in full screen with a bottom
// toolbar (back, forward, close) over the app; visits are counted in the ad's event, store, maps,
// mail, SMS and phone links leave the app, and the ad view hears when the browser shows and
// hides. Bridge requests from the ad's own files reach the bridge; from any other page they are
// refused, and local files open only from inside the ad's folder.

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Control.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"
#include "src/mirabel/ads/MMJSBridge.h"
#include "src/mirabel/tracking/MirabelEvent.h"

#include <memory>
#include <optional>
#include <string>

namespace quillan::mirabel {

class MirabelAdView;
class MirabelEvent;


class MMEmbeddedBrowserController : public ui::ViewController,
                                    public ui::WebViewDelegate,
                                    public ui::AlertViewDelegate,
                                    public MMJSBridgeDelegate,
                                    public MMAdPageOwner {
public:
    static std::shared_ptr<MMEmbeddedBrowserController> sharedInstance();
    // Tests: the next browser starts afresh.
    static void resetForTesting();

    MMEmbeddedBrowserController();
    ~MMEmbeddedBrowserController() override;

    void showURL(const std::string& url, const std::optional<std::string>& adID, bool withLocation,
                 const std::shared_ptr<MirabelAdView>& adView, const std::shared_ptr<MirabelEvent>& event);
    void showURL(const std::string& url, const std::optional<std::string>& adID,
                 const std::shared_ptr<MirabelAdView>& adView, const std::shared_ptr<MirabelEvent>& event) {
        showURL(url, adID, false, adView, event);
    }
    static std::string urlString(const std::string& url, bool withLocation);

    void dismiss();
    void dismissBrowserAnimated(bool animated);
    void goBack();
    void goForward();
    void updateNavigationButtons();
    void startProgressIndicator();
    void stopProgressIndicator();
    void showWebView();
    void createUI();
    void rotateViewIfLandscape();
    // The transform the browser's content gets in a status-bar orientation on a screen.
    static ui::AffineTransform transformFor(int orientation, ui::Size screen);
    static ui::Size contentViewSizeForCurrentOrientation();
    void loadView() override {}

    // ---- State (tests) ------------------------------------------------------------------------
    std::shared_ptr<ui::WebView> webView() const { return webView_; }
    // The page it shows, or the one it was last asked for.
    ui::LoadOutcome loadOutcome() const override { return webView_ ? ui::webPageOutcome(*webView_) : ui::LoadOutcome::notLoaded("it was given no page to load"); }
    std::shared_ptr<ui::View> transformView() const { return transformView_.lock(); }
    std::shared_ptr<ui::ImageView> toolbarView() const { return toolbarView_.lock(); }
    std::shared_ptr<ui::Button> backButton() const { return backButton_; }
    std::shared_ptr<ui::Button> forwardButton() const { return forwardButton_; }
    std::shared_ptr<ui::Button> dismissButton() const { return dismissButton_; }
    std::shared_ptr<ui::ActivityIndicatorView> activityIndicator() const { return activityInd_; }
    std::shared_ptr<ui::Label> loadingMessage() const { return loadingMsg_; }
    const std::string& currentURLString() const { return urlString_; }
    const std::optional<std::string>& adID() const { return adID_; }
    const std::optional<foundation::Dictionary>& notifyDict() const { return notifyDict_; }
    int currentOrientation() const { return currentOrientation_; }
    bool firstPass() const { return firstPass_; }
    bool dismissed() const { return dismissed_; }
    bool isViewLoadedNow() const { return viewBuilt_; }

    // MMAdPageOwner
    std::shared_ptr<MirabelAdViewController> adViewController() const override;
    std::shared_ptr<MirabelEvent> adEvent() const override { return event_.lock(); }
    void showClickThroughInMiniBrowser(const std::string& url) override;

    // ui::WebViewDelegate
    bool webViewShouldStartLoadWithRequest(ui::WebView& webView, const ui::WebRequest& request,
                                           ui::WebViewNavigationType type) override;
    void webViewDidStartLoad(ui::WebView& webView) override;
    void webViewDidFinishLoad(ui::WebView& webView) override;
    void webViewDidFailLoadWithError(ui::WebView& webView, const foundation::Error& error) override;

    // ui::AlertViewDelegate
    void alertViewDidDismissWithButtonIndex(ui::AlertView& alert, int index) override;

private:
    std::shared_ptr<MMEmbeddedBrowserController> me();
    void loadRequest();
    void loadAddress(const std::string& url);
    std::string adFolder() const;
    void tellModal(bool display);
    void count(const std::string& key);
    bool openExternally(const std::string& url, const char* key);

    std::shared_ptr<ui::WebView> webView_;
    std::weak_ptr<ui::ImageView> toolbarView_;
    std::weak_ptr<ui::View> transformView_;
    std::shared_ptr<ui::Button> backButton_, forwardButton_, dismissButton_;
    std::shared_ptr<ui::ActivityIndicatorView> activityInd_;
    std::shared_ptr<ui::Label> loadingMsg_;
    std::shared_ptr<ui::ImageView> toolbar_;
    std::shared_ptr<ui::View> transform_;
    int currentOrientation_ = 1;
    std::weak_ptr<MirabelAdView> adView_;
    std::weak_ptr<MirabelEvent> event_;
    std::string urlString_;
    std::optional<std::string> adID_;
    std::optional<foundation::Dictionary> notifyDict_;
    std::optional<foundation::Date> displayStartTime_;
    bool appStatusBarWasHidden_ = false;
    bool firstPass_ = false;
    bool dismissed_ = false;
    bool redirectPass_ = false;
    bool viewBuilt_ = false;
    std::shared_ptr<foundation::Timer> revealTimer_;
    foundation::NotificationCenter::Token terminateToken_ = 0;
};

} // namespace quillan::mirabel
