#pragma once
// Main thread only.
// A banner on a named hook of a host screen: the ad's icon, its name, the theme's sales message,
// the advertiser and a background, laid out by the hook's theme for portrait or landscape. It is
// hidden until it has an ad, rotates to the hook's next ad on a timer while it is visible in the
// key window, retries at every heartbeat while it has none, records its impression (viewed once,
// tapped), and on a tap opens the canvas, the store referral, or asks first, as the hook says.
// Also the two addresses a click opens.

#include "platform/ui/AlertView.h"
#include "platform/ui/Control.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "src/kestrel/ads/KestrelAdDelegate.h"
#include "src/kestrel/ads/KestrelAdRecords.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::foundation {
class Timer;
}

namespace quillan::kestrel {

class KestrelAdImpression;

// A query value escaped as UTF-8, the URL's reserved characters ("!*'();:@&=+$,/?%#[]") too.
std::string escapedQueryValue(std::string_view text);

class KestrelAdView : public ui::View, public ui::AlertViewDelegate {
public:
    static constexpr int kDefaultClickAction = 1;
    static constexpr double kWidth = 320;
    static constexpr double kHeight = 48;

    // A banner for the hook at (x, y), hidden until it has an ad. The parent is a view controller
    // or a view (anything else leaves the banner without one); with `attach` the banner is added
    // to the parent's view.
    static std::shared_ptr<KestrelAdView> initWithAd(const std::shared_ptr<KestrelAd>& ad, const std::string& hook,
                                                     int x, int y, const std::shared_ptr<ui::Responder>& parent,
                                                     bool attach, const std::optional<std::string>& orientation,
                                                     const std::optional<std::string>& canvasOrientation,
                                                     bool autoRefresh);
    KestrelAdView();
    ~KestrelAdView() override;
    // The key of a banner's parent in the assignment table: the description of the controller
    // (of a navigation controller, of the controller it shows) or of the view.
    static std::optional<std::string> parentNameOf(const std::shared_ptr<ui::Responder>& parent);

    void updateWithAd(const std::shared_ptr<KestrelAd>& ad, const std::shared_ptr<KestrelAdHook>& hook);
    // Builds the elements at their portrait frames (an earlier set is removed first).
    virtual void createViewElements();
    void refreshWithAd();
    // Lays the banner out for `orientation` (the device's own orientation is not consulted).
    virtual void updateToOrientation();
    void handleHeartBeat();
    // Counts the banner as viewed while it is visible in the key window, and runs its refresh
    // timer only then.
    void checkBannerLocation();
    bool isVisibleInKeyWindow() const;
    void showAppStore();

    void touchesEnded(const ui::TouchSet& touches, const ui::Event& event) override;
    void alertViewClickedButtonAtIndex(ui::AlertView& alert, int buttonIndex) override;

    // Frames read from the theme, each value taken as a whole number.
    ui::Rect portraitFrame() const;
    ui::Rect landscapeFrame() const;
    ui::Rect portraitIconFrame() const;
    ui::Rect landscapeIconFrame() const;
    ui::Rect portraitSellMessageFrame() const;
    ui::Rect portraitAppNameFrame() const;
    ui::Rect portraitAdvertiserFrame() const;
    ui::Rect landscapeSellMessageFrame() const;
    ui::Rect landscapeAppNameFrame() const;
    ui::Rect landscapeAdvertiserFrame() const;

    // The canvas page (canvas click) or store referral (any other click) address of an ad.
    static std::string webUrlForCanvas(bool canvas, const std::string& hook, const std::shared_ptr<KestrelAd>& ad,
                                       const std::shared_ptr<KestrelAdImpression>& impression,
                                       const std::optional<std::string>& canvasOrientation);
    // The store referral address of an offer (its canvas id always 0).
    static std::string webUrlForOffer(const std::string& hook, const std::shared_ptr<KestrelAd>& ad,
                                      const std::shared_ptr<KestrelAdImpression>& impression);

    // ---- Fields ----
    std::shared_ptr<ui::ImageView> landscapeBackground() const { return landscapeBackground_; }
    std::shared_ptr<ui::ImageView> portraitBackground() const { return portraitBackground_; }
    std::shared_ptr<ui::ImageView> icon() const { return icon_; }
    std::shared_ptr<ui::Label> sellMessageLabel() const { return sellMessageLabel_; }
    std::shared_ptr<ui::Label> appNameLabel() const { return appNameLabel_; }
    std::shared_ptr<ui::Label> advertiserLabel() const { return advertiserLabel_; }
    const std::string& hook() const { return hook_; }
    std::shared_ptr<KestrelAd> ad() const { return ad_; }
    std::shared_ptr<ui::ViewController> parentViewController() const { return parentViewController_.lock(); }
    std::shared_ptr<ui::View> parentView() const { return parentView_.lock(); }
    std::shared_ptr<KestrelAdImpression> adImpression() const { return adImpression_; }
    const std::optional<std::string>& orientation() const { return orientation_; }
    void setOrientation(std::optional<std::string> v) { orientation_ = std::move(v); }
    const std::optional<std::string>& canvasOrientation() const { return canvasOrientation_; }
    void setCanvasOrientation(std::optional<std::string> v) { canvasOrientation_ = std::move(v); }
    const std::optional<std::string>& parentName() const { return parentName_; }
    bool autoRefresh() const { return autoRefresh_; }
    void setAutoRefresh(bool v) { autoRefresh_ = v; }
    bool refreshTimerPaused() const { return refreshTimerPaused_; }
    std::shared_ptr<KestrelAdHook> adHook() const { return adHook_; }
    std::shared_ptr<KestrelAdDelegate> adDelegate() const { return adDelegate_.lock(); }
    void setAdDelegate(std::weak_ptr<KestrelAdDelegate> v) { adDelegate_ = std::move(v); }
    const std::string& webUrl() const { return webUrl_; }
    std::shared_ptr<KestrelAdTheme> theme() const { return theme_; }
    bool canvasAnimated() const { return canvasAnimated_; }
    void setCanvasAnimated(bool v) { canvasAnimated_ = v; }
    // A refresh is scheduled (tests).
    bool hasScheduledRefresh() const;

protected:
    void init(const std::shared_ptr<KestrelAd>& ad, const std::string& hook, int x, int y,
              const std::shared_ptr<ui::Responder>& parent, bool attach, const std::optional<std::string>& orientation,
              const std::optional<std::string>& canvasOrientation, bool autoRefresh);
    bool inLandscape() const;
    // The orientation layout: frames, which of the orientation-bound elements show, fonts.
    void applyOrientationLayout();
    void removeViewElements();
    void scheduleRefresh();
    void cancelScheduledRefresh();

    std::shared_ptr<ui::ImageView> landscapeBackground_, portraitBackground_, icon_;
    std::shared_ptr<ui::Label> sellMessageLabel_, appNameLabel_, advertiserLabel_;
    std::string hook_;
    std::shared_ptr<KestrelAd> ad_;
    std::weak_ptr<ui::ViewController> parentViewController_;
    std::weak_ptr<ui::View> parentView_;
    std::shared_ptr<KestrelAdImpression> adImpression_;
    std::optional<std::string> orientation_, canvasOrientation_, parentName_;
    bool autoRefresh_ = false;
    bool refreshTimerPaused_ = false;
    std::shared_ptr<KestrelAdHook> adHook_;
    std::weak_ptr<KestrelAdDelegate> adDelegate_;
    std::string webUrl_;
    std::shared_ptr<KestrelAdTheme> theme_;
    bool canvasAnimated_ = true;
    std::vector<std::shared_ptr<foundation::Timer>> refreshes_;
};

} // namespace quillan::kestrel
