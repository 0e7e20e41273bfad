#pragma once
// Main thread only.
// The full-screen ad catalogue: a screen with its own navigation bar, a web view that loads the
// canvas page from the ad server, a loading indicator and, once the first page has loaded, a
// draggable list of further ads at the bottom. It slides in inside a window of its own above the
// status bar, or is pushed on the host's navigation controller (and then pops itself). Store
// links in the page are not loaded: they are followed in the background through their referral
// redirects, and the final address is handed to the system when it is a web or store address.

#include "platform/network/URLConnection.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Control.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"
#include "platform/ui/Window.h"
#include "src/kestrel/ads/KestrelAdDelegate.h"
#include "src/kestrel/ads/KestrelAdView.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::kestrel {

class KestrelAdImpression;
class KestrelAdAppStoreConnectionDelegate;

// Backgrounds of the canvas: red 200, green 202, blue 204.
ui::Color canvasColor();

// The list of further ads: dragged up and down between its two limits, the canvas web view's
// height following it; a tap toggles it between raised and lowered.
class KestrelAdListView : public ui::View {
public:
    explicit KestrelAdListView(const ui::Rect& frame);

    void touchesBegan(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesMoved(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesEnded(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesCancelled(const ui::TouchSet& touches, const ui::Event& event) override;
    void dragToYPosition(double y);
    // Moves by dy, clamped to the limits; the web view's height changes by the distance moved.
    void dragByYDisplacement(double dy);
    void updateWebViewFrame(double dy);

    std::shared_ptr<ui::View> webView() const { return webView_.lock(); }
    void setWebView(const std::shared_ptr<ui::View>& view) { webView_ = view; }
    // y positions: upper is the smaller (the list raised), lower the larger (lowered).
    int upperLocationLimit() const { return upper_; }
    void setUpperLocationLimit(int y) { upper_ = y; }
    int lowerLocationLimit() const { return lower_; }
    void setLowerLocationLimit(int y) { lower_ = y; }
    bool dragInProgress() const { return dragInProgress_; }

private:
    ui::Point locationOf(const ui::TouchSet& touches) const;

    ui::Point lastLocation_;
    bool dragInProgress_ = false;
    int upper_ = 0;
    int lower_ = 0;
    std::weak_ptr<ui::View> webView_;
};

// One row of the list: a banner laid out as a row.
class KestrelAdCanvasView : public KestrelAdView {
public:
    static std::shared_ptr<KestrelAdCanvasView> initWithAd(const std::shared_ptr<KestrelAd>& ad, const std::string& hook,
                                                           int x, int y, const std::shared_ptr<ui::Responder>& parent,
                                                           bool attach, const std::optional<std::string>& orientation,
                                                           const std::optional<std::string>& canvasOrientation,
                                                           bool autoRefresh);
    // As the banner's, without a sales message, the advertiser shown, the landscape background hidden.
    void createViewElements() override;
    // Portrait rows keep the layout their elements were built with.
    void updateToOrientation() override;
};

// Keeps the canvas bar's items in step with the canvas's own navigation controller.
class KestrelAdNavigationDelegate : public ui::NavigationBarDelegate, public ui::NavigationControllerDelegate {
public:
    explicit KestrelAdNavigationDelegate(const std::shared_ptr<ui::NavigationController>& navigationController);

    // Drops the last item and pops the navigation controller's top controller.
    bool navigationBarShouldPopItem(ui::NavigationBar& bar, const std::shared_ptr<ui::NavigationItem>& item) override;

    std::vector<std::shared_ptr<ui::NavigationItem>>& navItems() { return navItems_; }
    std::shared_ptr<ui::NavigationController> navigationController() const { return navigationController_.lock(); }

private:
    std::vector<std::shared_ptr<ui::NavigationItem>> navItems_;
    std::weak_ptr<ui::NavigationController> navigationController_;
};

class KestrelAdCanvasViewController : public ui::ViewController, public ui::WebViewDelegate {
public:
    static constexpr double kAnimationDuration = 0.3;
    // Ads in the list (the canvas hooks are "Kestrel_Canvas_Hook_1" …).
    static constexpr double kRowHeight = 48;
    static constexpr double kListHandleHeight = 29;

    KestrelAdCanvasViewController();
    ~KestrelAdCanvasViewController() override;
    static std::shared_ptr<KestrelAdCanvasViewController> create(const std::string& webUrl,
                                                                 const std::shared_ptr<KestrelAdImpression>& impression,
                                                                 const std::shared_ptr<KestrelAd>& ad,
                                                                 std::weak_ptr<KestrelAdDelegate> adDelegate,
                                                                 const std::optional<std::string>& canvasOrientation,
                                                                 bool animated);

    // Opens the canvas in a window of its own, sliding in above everything.
    void createCanvasWindow();
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void createViewElements();

    bool webViewShouldStartLoadWithRequest(ui::WebView& webView, const ui::WebRequest& request,
                                           ui::WebViewNavigationType type) override;
    void webViewDidStartLoad(ui::WebView& webView) override;
    void webViewDidFinishLoad(ui::WebView& webView) override;
    void webViewDidFailLoadWithError(ui::WebView& webView, const foundation::Error& error) override;

    // Closes the canvas: its own window slides out; pushed on a host's navigation controller, it
    // pops itself.
    void cancel();
    void animationDidStop(const std::string& name, bool finished);
    void removeCanvasWindow();
    void adjustForStatusBar(const std::shared_ptr<ui::View>& view) const;
    double canvasAnimationDuration() const { return canvasAnimated_ ? kAnimationDuration : 0.0; }
    // The store referral failed: the canvas is usable again.
    void referralFailed();

    static void setOpenCanvasController(const std::shared_ptr<KestrelAdCanvasViewController>& controller);
    static std::shared_ptr<KestrelAdCanvasViewController> getOpenCanvasController();
    static void freeOpenCanvasController();
    // The canvas's own window and the key window it was opened over.
    static std::shared_ptr<ui::Window> canvasWindow();
    static std::shared_ptr<ui::Window> keyWindowBeforeCanvas();

    // ---- Fields ----
    const std::string& webUrl() const { return webUrl_; }
    void setWebUrl(std::string v) { webUrl_ = std::move(v); }
    const std::optional<std::string>& canvasOrientation() const { return canvasOrientation_; }
    void setCanvasOrientation(std::optional<std::string> v) { canvasOrientation_ = std::move(v); }
    std::shared_ptr<KestrelAdImpression> adImpression() const { return adImpression_; }
    void setAdImpression(std::shared_ptr<KestrelAdImpression> v) { adImpression_ = std::move(v); }
    std::shared_ptr<ui::ActivityIndicatorView> loadingView() const { return loadingView_; }
    std::shared_ptr<ui::WebView> webView() const { return webView_; }
    // The page it shows, or the one it was last asked for.
    ui::LoadOutcome loadOutcome() const override { return webView_ ? ui::webPageOutcome(*webView_) : ui::LoadOutcome::notLoaded("it was given no page to load"); }
    std::shared_ptr<KestrelAdListView> adListView() const { return adListView_; }
    std::shared_ptr<KestrelAd> ad() const { return ad_; }
    void setAd(std::shared_ptr<KestrelAd> v) { ad_ = std::move(v); }
    std::shared_ptr<network::URLConnection> appStoreConnection() const;
    std::shared_ptr<KestrelAdDelegate> adDelegate() const { return adDelegate_.lock(); }
    void setAdDelegate(std::weak_ptr<KestrelAdDelegate> v) { adDelegate_ = std::move(v); }
    bool canvasAnimated() const { return canvasAnimated_; }
    void setCanvasAnimated(bool v) { canvasAnimated_ = v; }
    std::shared_ptr<ui::NavigationBar> navBar() const { return navBar_; }
    std::shared_ptr<ui::View> backView() const { return backView_; }
    std::shared_ptr<ui::View> errorView() const { return errorView_; }
    bool isLoaded() const { return loaded_; }
    bool isHidden() const { return hidden_; }

    // Tests: no canvas window, slot or key window remembered.
    static void resetForTesting();

private:
    bool inOwnWindow() const;
    void buildList();
    void setDimmed(bool dimmed);
    std::shared_ptr<KestrelAdNavigationDelegate> navigationDelegate() const;
    std::string description() const;

    std::string webUrl_;
    std::optional<std::string> canvasOrientation_;
    std::shared_ptr<KestrelAdImpression> adImpression_;
    std::shared_ptr<ui::ActivityIndicatorView> loadingView_;
    std::shared_ptr<ui::WebView> webView_;
    std::shared_ptr<KestrelAdListView> adListView_;
    bool loaded_ = false;
    std::shared_ptr<KestrelAd> ad_;
    std::shared_ptr<KestrelAdAppStoreConnectionDelegate> appStoreConnection_;
    std::shared_ptr<ui::NavigationBar> navBar_;
    std::weak_ptr<KestrelAdDelegate> adDelegate_;
    bool hidden_ = true;
    std::shared_ptr<ui::View> backView_;
    std::shared_ptr<ui::View> errorView_;
    bool canvasAnimated_ = true;
    bool listBuilt_ = false;
    // In its own window: the navigation controller around it and that controller's delegate.
    std::shared_ptr<ui::NavigationController> ownNavigationController_;
    std::shared_ptr<KestrelAdNavigationDelegate> ownNavigationDelegate_;
};

// Follows a store referral through its redirects and opens where it ends.
class KestrelAdAppStoreConnectionDelegate : public network::URLConnectionDelegate,
                                            public std::enable_shared_from_this<KestrelAdAppStoreConnectionDelegate> {
public:
    explicit KestrelAdAppStoreConnectionDelegate(std::shared_ptr<KestrelAdImpression> impression);

    // Starts the referral (recording result 6); the object keeps itself alive until it ends.
    std::shared_ptr<network::URLConnection> openReferralURL(const std::string& url);
    // Stops a running referral; nothing opens.
    void cancel();
    // Told when the referral fails (after the network indicator is off).
    void setFailureHandler(std::function<void()> handler) { failureHandler_ = std::move(handler); }

    std::optional<network::URLRequest> willSendRequest(const std::shared_ptr<network::URLConnection>& connection,
                                                       const network::URLRequest& request,
                                                       const network::URLResponse& redirectResponse) override;
    void connectionDidFinishLoading(const std::shared_ptr<network::URLConnection>& connection) override;
    void didFailWithError(const std::shared_ptr<network::URLConnection>& connection, const foundation::Error& error) override;

    const std::optional<std::string>& iTunesURL() const { return iTunesURL_; }
    std::shared_ptr<KestrelAdImpression> adImpression() const { return adImpression_; }
    std::shared_ptr<network::URLConnection> connection() const { return connection_; }

    // The schemes a referral may end at: the web's and the store's.
    static bool mayOpen(const std::string& url);
    // The seconds a referral gets in all, and the most its last answer may bring (only its
    // address is used). It is background traffic: nothing the app shows waits for it.
    static constexpr double kReferralDeadline = 30;
    static constexpr std::size_t kMaximumReplyLength = 8 * 1024 * 1024;

private:
    void end();

    std::optional<std::string> iTunesURL_;
    std::shared_ptr<KestrelAdImpression> adImpression_;
    std::shared_ptr<network::URLConnection> connection_;
    std::shared_ptr<KestrelAdAppStoreConnectionDelegate> selfRetain_;
    std::function<void()> failureHandler_;
};

} // namespace quillan::kestrel
