#pragma once
// Main thread only.
// The controller of one cached ad while an ad view shows it: it owns the ad's tracking event
// ("MMAdViewed": id, slot, version, exit code, timings), decides once a second whether the ad is
// on screen, records the first display (impression and tracking pixels), routes click-throughs,
// opens the expanded ad, plays movies and posts the ad's life-cycle notifications, which the
// analytics manager turns into tracked ad events. It is also the base of the kinds that render
// an ad (MMHTMLAdViewController): the base itself shows a plain empty view.
//
// The expanded ad (MMModalAdViewController), the embedded browser (MMEmbeddedBrowserController)
// and the page bridge (MMJSBridge) serve these controllers; a hook of MirabelAdHooks, when set,
// takes the place of each (tests).

#include "platform/foundation/Value.h"
#include "platform/network/URLConnection.h"
#include "platform/ui/Control.h"
#include "platform/ui/Media.h"
#include "platform/ui/ViewController.h"
#include "src/mirabel/ads/MMCachedAd.h"
#include "src/mirabel/tracking/MirabelEvent.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::ui {
class WebView;
} // namespace quillan::ui

namespace quillan::mirabel {

class MirabelAdView;
class MirabelAdViewController;

// Notifications of the controller (object: the controller; user info {"MMAdEvent": its event}).
inline constexpr const char* kAdVCDidLoad = "MMADDidLoad";
inline constexpr const char* kAdVCDidUnload = "MMADDidUnload";
inline constexpr const char* kAdVCWasTouched = "MMADWasTouched";
inline constexpr const char* kAdVCDidTimeout = "MMADDidTimeout";
inline constexpr const char* kAdVCDidAppear = "MMADDidAppear";
inline constexpr const char* kAdVCDidDisappear = "MMADDidDisappear";
inline constexpr const char* kAdVCAdViewedNotification = "MMADAdViewedNotification";
inline constexpr const char* kAdVCAdClickedNotification = "MMADAdClickedNotification";

// Event keys the controller writes beside those of MirabelEvent.h.
inline constexpr const char* kMMAdUrlString = "MMAdUrlString";
inline constexpr const char* kMMAdExpand = "MMAdExpand";
inline constexpr const char* kMMAdAppForceExpand = "MMAdAppForceExpand";
inline constexpr const char* kMMAdCollapse = "MMAdCollapse";

// The user default (else Info.plist key) that counts every monitored ad as displayed.
inline constexpr const char* kMMEnablePatch1 = "MMEnablePatch1";

// Exit codes of an ad's event.
enum MMAdExitCode : int {
    kMMAdExitNone = 0, kMMAdExitClickThrough = 1, kMMAdExitViewed = 2, kMMAdExitDismissed = 3,
    kMMAdExitTerminated = 4, kMMAdExitLoaded = 6
};

// The class names the registry knows these controllers by.
inline constexpr const char* kMirabelAdViewControllerClass = "MirabelAdViewController";

// Stand-ins for the expanded ad, the embedded browser and the bridge. Each may be empty (the
// built-in one then serves).
struct MirabelAdHooks {
    // The expanded ad for a controller: built, given the controller and its event, its view put
    // into the application's first window. Null when it cannot be made.
    std::function<std::shared_ptr<ui::ViewController>(MirabelAdViewController&)> makeModalAd;
    std::function<void(const std::shared_ptr<ui::ViewController>&)> dismissModalAd;
    // Stops the expanded ad's web view loading.
    std::function<void(const std::shared_ptr<ui::ViewController>&)> stopModalAdLoading;
    // The embedded browser shows the URL for the ad (it ends the ignoring of interaction events).
    std::function<void(const std::string& url, const std::optional<std::string>& adID,
                       const std::shared_ptr<MirabelAdView>& adView, const std::shared_ptr<MirabelEvent>& event)>
        showEmbeddedBrowser;
    std::function<void(MirabelAdViewController&)> dismissEmbeddedBrowser;
    // The bridge: expansion phases with the controller's web view, a dismissed ad, its delegate
    // let go.
    std::function<void(const char* phase, const std::shared_ptr<ui::WebView>&)> bridgeExpansionPhase;
    std::function<void()> bridgeAdDismissed;
    // The bridge's answer for a URL the ad's web view wants to load ("mmbridge:" and the like).
    std::function<bool(const std::string& url)> bridgeHandlesURL;
};
MirabelAdHooks& mirabelAdHooks();

// The touch-rectangle registry of views: which trackers care about touches in which rectangles
// of a view (kept for the ad kinds; hit testing itself is unchanged).
namespace MMTouchTracking {
struct Entry {
    std::weak_ptr<MirabelAdViewController> object;
    ui::Rect rect;
};
void initTouchTracking();
void tellObject(const std::shared_ptr<MirabelAdViewController>& tracker, const ui::Rect& rect, const ui::View& view);
void ignoreTouchesInRect(const ui::Rect& rect, const ui::View& view);
void ignoreTouchesInView(const ui::View& view);
// The entries of a view (empty when none).
std::vector<Entry> entriesForView(const ui::View& view);
} // namespace MMTouchTracking

namespace UIButtonEnable {
inline void enable(ui::Button& button) { button.setEnabled(true); }
} // namespace UIButtonEnable

class MirabelAdViewController : public ui::ViewController,
                                public network::URLConnectionDelegate {
public:
    // Registers this class and the kinds with the ad server's registry (once).
    static void registerClasses();

    MirabelAdViewController();
    // With a resource dictionary: the ad made from it.
    explicit MirabelAdViewController(const foundation::Dictionary& resourceDict);
    ~MirabelAdViewController() override;

    void loadResourcesFromDict(const std::optional<foundation::Dictionary>& dict);
    void refreshWithResourceDict(const std::optional<foundation::Dictionary>& dict) { loadResourcesFromDict(dict); }

    // ---- Properties ---------------------------------------------------------------------------
    std::shared_ptr<MirabelAdView> adView() const { return adView_.lock(); }
    void setAdView(const std::shared_ptr<MirabelAdView>& adView);
    std::shared_ptr<MMCachedAd> ad() const { return ad_; }
    void setAd(std::shared_ptr<MMCachedAd> ad) { ad_ = std::move(ad); }
    const std::optional<std::string>& clickThroughURLString() const { return clickThroughURLString_; }
    bool loaded() const { return loaded_; }
    bool visible() const { return visible_; }
    bool firstView() const { return firstView_; }
    std::shared_ptr<MirabelEvent> event() const { return event_; }
    void setEvent(std::shared_ptr<MirabelEvent> event) { event_ = std::move(event); }
    ui::Rect originalAdFrame() const { return originalAdFrame_; }
    std::shared_ptr<ui::ViewController> modalAdVC() const { return modalAdVC_; }
    void setModalAdVC(std::shared_ptr<ui::ViewController> modal) { modalAdVC_ = std::move(modal); }
    std::shared_ptr<ui::MoviePlayer> embeddedMoviePlayer() const { return embeddedMoviePlayer_; }
    std::shared_ptr<ui::View> embeddedMovieOverlayView() const { return embeddedMovieOverlayView_; }

    // ---- Life -----------------------------------------------------------------------------------
    void loadAdViewController();
    void unloadAdViewController();
    void loadView() override;
    void viewDidLoad() override;
    void viewDidAppearInternal(bool animated);
    void viewDidDisappear(bool animated) override;
    void didReceiveMemoryWarning() override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) override;

    // ---- Visibility -----------------------------------------------------------------------------
    void monitorVisibility();
    void stopMonitoringVisibility();
    ui::Point visibilityTestPoint();
    std::shared_ptr<ui::View> visibilityTestView();
    void firstTimeDisplayed();
    static void monitorAdVisibility(const std::shared_ptr<MirabelAdViewController>& controller);
    static void stopMonitoringAdVisibility(const MirabelAdViewController* controller);
    static void startVisibilityTimer();
    static void stopVisibilityTimer();
    static std::shared_ptr<foundation::Timer> visibilityTimer();
    static void testAdVisibility();
    static bool adVisibilityCheckDisabled();
    static std::vector<std::shared_ptr<MirabelAdViewController>> monitoredAds();
    static std::vector<std::string> notifications();
    static std::vector<std::string> prodNotifications();

    // ---- Touch and click-through ------------------------------------------------------------------
    void enableTouchCapture();
    void disableTouchCapture();
    void touchCaptureTrackingRectChangedFrom(const ui::Rect& oldRect);
    void viewGotTouchInRect(const ui::View& view, const ui::Rect& rect);
    void performTouchAction() { performClickThrough(); }
    void performClickThrough();
    void performClickThrough(const std::string& url);
    void showClickThroughInMiniBrowser(const std::string& url);
    void dismissEmbeddedBrowser();

    // ---- Ad commands ------------------------------------------------------------------------------
    void dismissAd();
    void hideAd();
    void hideAdAnimationDidStop();
    void expandAd();
    void expandAdExternal();
    void expandModalAd();
    void dismissModalAd();
    void expandResizingAd();
    void dismissResizingAd();
    // Plays a movie: an http(s) or file URL as given, any other text as a file inside the ad's
    // folder. A file outside the ad's folder is refused (false).
    bool createAndPlayVideo(const std::string& url);
    void moviePlayBackDidFinish();
    void doneButtonAction();
    void keyWindowChanged();
    bool launchAnotherApp(const std::string& url, const std::optional<std::string>& parentID);
    bool downloadNewAdIntoBrowser(const std::string& adID, const std::optional<std::string>& parentID);
    void adDidFinishRendering();
    void trackAdEvent();
    void appWillTerminate();
    std::optional<std::string> getPath() const;
    unsigned adType() const { return ad_ ? ad_->adType : 0; }
    // The kinds that show a web page answer it; the base has none.
    virtual std::shared_ptr<ui::WebView> getWebView() const { return nullptr; }
    // The ad's page, where the ad has one; an ad without a page has nothing more to load.
    ui::LoadOutcome loadOutcome() const override {
        auto page = getWebView();
        return page ? ui::webPageOutcome(*page) : ui::LoadOutcome::loaded();
    }

    // Hooks the kinds may fill. A movie kind plays its movie when its interstitial is shown.
    virtual void playMovie() {}
    virtual void overlayViewTouches() {}
    virtual void overlayViewButtonPress() {}
    virtual void expandableAdAnimationDidStop() {}

    // The tracking-pixel requests sent so far, as sent (tests).
    const std::vector<std::string>& trackingPixelRequests() const { return pixelRequests_; }

    std::string describeController() const override;

protected:
    std::shared_ptr<MirabelAdViewController> self();
    void post(const char* name, bool withEvent = true);

private:
    void commonInit();
    // Expands (once, for an ad with an expanded file and size) and notes the time under the key.
    void expandNoting(const char* eventKey);

    std::weak_ptr<MirabelAdView> adView_;
    std::shared_ptr<MMCachedAd> ad_;
    std::optional<std::string> clickThroughURLString_;
    bool loaded_ = false;
    bool visible_ = false;
    bool firstView_ = false;
    std::shared_ptr<MirabelEvent> event_;
    ui::Rect originalAdFrame_ = ui::Rect::null();
    std::shared_ptr<ui::ViewController> modalAdVC_;
    std::optional<std::string> movieURL_;
    std::shared_ptr<ui::MoviePlayer> embeddedMoviePlayer_;
    std::shared_ptr<ui::View> embeddedMovieOverlayView_;
    std::vector<std::shared_ptr<network::URLConnection>> pixelConnections_;
    std::vector<std::string> pixelRequests_;
    std::shared_ptr<foundation::Timer> touchCaptureTimer_;
};

} // namespace quillan::mirabel
