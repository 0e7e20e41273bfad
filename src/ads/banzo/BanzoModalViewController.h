#pragma once
// Main thread only (relinquishScreen and orientationChanged may be called from any thread).
// The base of every Banzo full-screen screen: it owns the take-over. The banner's refreshes
// stop, the host hears that a full-screen view is coming, the status bar hides, the content
// shows as a modal screen of the host's current screen or in a window of its own, and on
// dismissal everything is put back (status bar, orientation, key window, refreshes) and the host
// is told. Only the bottom one of stacked Banzo screens talks to the host.

#include "platform/ui/ViewController.h"

#include <memory>
#include <optional>
#include <string>

namespace quillan::ui {
class ImageView;
class Image;
} // namespace quillan::ui

namespace quillan::banzo {

class BanzoAnalyticsData;
class BanzoDelegateWrapper;
class BanzoModalHelper;
class BanzoView;

class BanzoModalViewController : public ui::ViewController {
public:
    BanzoModalViewController();
    ~BanzoModalViewController() override;

    // Takes over the screen from the banner (animation 0 none, 1 expand from the banner,
    // 2 slide) for the host behind the wrapper.
    void commandeerScreenFromAdView(const std::shared_ptr<BanzoView>& adView, int animation,
                                    std::weak_ptr<BanzoDelegateWrapper> delegate);
    // Starts closing; once per take-over.
    void relinquishScreen();

    std::shared_ptr<BanzoDelegateWrapper> pubDelegate() const { return pubDelegate_.lock(); }
    virtual void setPubDelegate(std::weak_ptr<BanzoDelegateWrapper> delegate) { pubDelegate_ = std::move(delegate); }
    std::shared_ptr<BanzoModalHelper> modalHelper() const { return modalHelper_; }
    std::shared_ptr<ui::View> modalContentView() const { return modalContentView_; }
    void setModalContentView(std::shared_ptr<ui::View> view) { modalContentView_ = std::move(view); }
    std::shared_ptr<BanzoView> adView() const { return adView_; }
    int allowedOrientations() const { return allowedOrientations_; }
    void setAllowedOrientations(int allowed) { allowedOrientations_ = allowed; }
    bool showCloseButton() const { return showCloseButton_; }
    void setShowCloseButton(bool show) { showCloseButton_ = show; }
    ui::Point closeButtonOrigin() const { return closeButtonOrigin_; }
    void setCloseButtonOrigin(ui::Point origin) { closeButtonOrigin_ = origin; }
    ui::Size contentSize() const { return contentSize_; }
    void setContentSize(ui::Size size) { contentSize_ = size; }
    ui::Size resizeFormSheetSize() const { return resizeFormSheetSize_; }
    void setResizeFormSheetSize(ui::Size size) { resizeFormSheetSize_ = size; }
    std::shared_ptr<BanzoAnalyticsData> analytics() const { return analytics_; }
    virtual void setAnalytics(std::shared_ptr<BanzoAnalyticsData> analytics) { analytics_ = std::move(analytics); }
    std::shared_ptr<void> interstitialAd() const { return interstitialAd_; }
    virtual void setInterstitialAd(std::shared_ptr<void> ad) { interstitialAd_ = std::move(ad); }
    std::shared_ptr<ui::ImageView> windowScreenshot() const { return windowScreenshot_; }
    void setWindowScreenshot(std::shared_ptr<ui::ImageView> screenshot) { windowScreenshot_ = std::move(screenshot); }
    int animationType() const { return animationType_; }
    bool transitioningOnScreen() const { return transitioningOnScreen_; }
    double commandeerTime() const { return commandeerTime_; }
    bool wantsToTrackChildOrientationChange() const { return wantsToTrackChildOrientationChange_; }
    int lastPublisherSupportedOrientation() const { return lastPublisherSupportedOrientation_; }
    int lastAccelerometerOrientation() const { return lastAccelerometerOrientation_; }
    std::shared_ptr<ui::View> backgroundView() const { return backgroundView_; }
    bool shouldChangeOrientation() const { return shouldChangeOrientation_; }
    void setShouldChangeOrientation(bool change) { shouldChangeOrientation_ = change; }
    // The status-bar orientation the screenshot was taken in.
    int screenshotOrientation() const { return screenshotOrientation_; }

    // What subclasses do at each step (nothing here).
    virtual void loadViewWithBounds(const ui::Rect& /*bounds*/) {}
    virtual void willTakeAwayControl() {}
    virtual void willGiveBackControl() {}
    virtual void orientationDidChangeTo(int /*orientation*/) {}
    virtual void landingPageWillAppear() {}
    virtual void landingPageDidAppear() {}
    virtual void landingPageWillDisappear() {}
    virtual void landingPageDidDisappear() {}
    virtual bool shouldDismissWhenChildIsDismissed() const { return false; }

    // The status-bar orientation changed (or a screen above passed it on).
    void orientationChanged();
    void trackOrientation(int orientation);
    bool shouldAutorotateToInterfaceOrientation(int orientation) override;
    void willRotateToInterfaceOrientation(int orientation, double duration) override;
    void viewDidAppear(bool animated) override;
    void loadView() override;

    // Rectangles and angles between interface orientations.
    static ui::Rect convertApplicationFrame(const ui::Rect& frame, int orientation);
    static std::optional<std::string> stringFromUIInterfaceOrientation(int orientation);
    static double radiansFromOrientation(int orientation);
    static double radiansFromPortrait(int orientation);
    static double radiansBetweenOrientation(int from, int to);
    // Where a sliding modal leaves to: toward the bottom of the interface.
    static ui::Rect getExitFrame(const ui::Rect& bounds, int orientation);
    // The key window as an image, greyed when asked.
    static std::shared_ptr<ui::ImageView> takeWindowScreenshot(bool greyMask);

    std::string describeController() const override;
    // What became of what the screen shows: each kind says its own.
    ui::LoadOutcome loadOutcome() const override = 0;

protected:
    // Subclasses that start the opening animation later.
    bool delayStartAnimation_ = false;
    bool useWindowScreenshot_ = false;
    bool shouldChangeOrientation_ = true;
    bool shouldTrackOrientation_ = true;
    bool alwaysGoBackToLastPublisherOrientation_ = false;
    bool wantsToTrackChildOrientationChange_ = false;
    void startOpeningAnimation();

private:
    void adStartAnimationDidStop();
    void fadeInDidStop();
    void fadeOutDidStop();
    void landingPageDismissed();
    void recentreForOrientation(const std::shared_ptr<ui::View>& view, int orientation);
    void layoutScreenshot(int orientation);
    void resizeFormSheetIfNeeded();
    std::shared_ptr<BanzoModalViewController> selfRef();

    std::weak_ptr<BanzoDelegateWrapper> pubDelegate_;
    std::shared_ptr<BanzoView> adView_;
    std::shared_ptr<BanzoModalHelper> modalHelper_;
    int animationType_ = 0;
    bool transitioningOnScreen_ = false;
    bool relinquished_ = false;
    bool firstModal_ = true;
    ui::Rect adViewFrameInWindow_;
    std::shared_ptr<ui::View> backgroundView_;
    std::shared_ptr<ui::ImageView> windowScreenshot_;
    int screenshotOrientation_ = 1;
    std::shared_ptr<ui::View> modalContentView_;
    ui::Size resizeFormSheetSize_{0, 0};
    ui::Size contentSize_{0, 0};
    bool observing_ = false;
    int lastPublisherSupportedOrientation_ = 1;
    int lastAccelerometerOrientation_ = 1;
    int allowedOrientations_ = 2;
    double commandeerTime_ = 0;
    bool showCloseButton_ = false;
    ui::Point closeButtonOrigin_{0, 0};
    std::shared_ptr<void> interstitialAd_;
    std::shared_ptr<BanzoAnalyticsData> analytics_;
    // Alive from the take-over until dismissal ends.
    std::shared_ptr<BanzoModalViewController> keepAlive_;
};

} // namespace quillan::banzo
