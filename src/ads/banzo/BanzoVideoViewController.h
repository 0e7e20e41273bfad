#pragma once
// Main thread only.
// The full-screen video ad player: a splash picture for a set time, then the movie with the
// platform's player (either generation), optionally under the SDK's own overlay, and at the end
// a landing page with the overlay and a replay button until the user leaves or a timeout
// closes the take-over. Each step is reported to the click's analytics.

#include "src/ads/banzo/BanzoModalViewController.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Geometry.h"

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace quillan::ui {
class ActivityIndicatorView;
class Button;
class MoviePlayer;
class Window;
} // namespace quillan::ui

namespace quillan::banzo {

class BanzoVideoInfo;
class BanzoVideoPlayerOverlayView;

class BanzoVideoViewController : public BanzoModalViewController {
public:
    // Seconds the landing page stays after the end when nothing keeps it.
    static constexpr double kCloseAfterEnd = 7.5;
    // Rounds of 0.1 s the older player's window is waited for.
    static constexpr int kWindowWaitRounds = 100;

    explicit BanzoVideoViewController(std::shared_ptr<BanzoVideoInfo> info);
    ~BanzoVideoViewController() override;

    // Where sound goes now, as the ad request reports it: 1 headphones or headset, 0 the
    // speaker, 4 any other route, 2 none named; 0 when the audio session cannot tell.
    static int audioRoute();
    static int audioRouteForName(const std::optional<std::string>& routeName);
    // Whether the newer movie player is used: the platform's player offers its own view, unless
    // the app was built against a system below 3.2 (Info.plist "DTSDKName"). Decided once.
    static bool hasNewMovieAPI();
    static void resetHasNewMovieAPI();
    static bool hasNewMovieAPIForSDKName(const std::optional<std::string>& sdkName);
    // The controller that last started playing, while it lives.
    static std::shared_ptr<BanzoVideoViewController> lastPlayerOrNil();

    const std::shared_ptr<BanzoVideoInfo>& info() const { return info_; }
    std::shared_ptr<ui::MoviePlayer> moviePlayer() const { return moviePlayer_; }
    // The movie's (loaded until its player starts).
    ui::LoadOutcome loadOutcome() const override;
    std::shared_ptr<ui::Window> mpWindow() const { return mpWindow_; }
    std::shared_ptr<BanzoVideoPlayerOverlayView> overlay() const { return overlay_; }
    std::shared_ptr<ui::View> logoView() const { return logoView_; }
    std::shared_ptr<ui::ActivityIndicatorView> spinner() const { return spinner_; }
    std::shared_ptr<ui::Button> skipButton() const { return skipButton_; }
    std::shared_ptr<ui::Button> replayButton() const { return replayButton_; }
    bool usesNewPlayer() const { return newPlayer_; }
    bool movieRanUntilEnd() const { return movieRanUntilEnd_; }
    bool shouldKeepOverlayShowingAtEnd() const { return shouldKeepOverlayShowingAtEnd_; }
    const std::set<std::string>& analyticsEventsPosted() const { return analyticsEventsPosted_; }
    // A close is due (7.5 s after the end).
    bool closePending() const { return closeTimer_ != nullptr; }

    void loadViewWithBounds(const ui::Rect& bounds) override;
    void landingPageDidAppear() override;
    void landingPageWillDisappear() override;
    void willTakeAwayControl() override;
    void willGiveBackControl() override;
    void orientationDidChangeTo(int orientation) override;
    void willRotateToInterfaceOrientation(int orientation, double duration) override;
    void setPubDelegate(std::weak_ptr<BanzoDelegateWrapper> delegate) override;
    void setInterstitialAd(std::shared_ptr<void> ad) override;

    void setupMoviePlayer();
    void setupBrandingView();
    void startVideo();
    void play();
    void monitorMovieWindow();
    void moviePlayerStarted(int orientation);
    void customizeMoviePlayer(int orientation);
    void showOverlay();
    void moviePlayBackDidFinish(const foundation::Dictionary& userInfo);
    void moveOverlayToLandingPage();
    void restart();
    void skip();
    void stop();
    void stopForAnotherMovie();
    void stop(bool byUser);
    void cleanupMoviePlayer();
    void deregisterForMoviePlayerNotifications();
    void setHidden(bool hidden);
    bool hidden() const;
    void setVideoOrientation(int orientation);
    void setMoviePlayerOrientation(int orientation);
    void setOverlayOrientation(int orientation);
    void addLogoAndSpinner(bool withSpinner);
    std::shared_ptr<ui::ActivityIndicatorView> getSpinner(const ui::Rect& bounds);
    void addSpinner(const std::shared_ptr<ui::View>& view);
    void addSpinnerToPlayer(const std::shared_ptr<ui::View>& view);

    void recordStart();
    void recordStop(bool ranToEnd);
    void recordButtonPress(const std::string& pageName);

private:
    std::shared_ptr<BanzoVideoViewController> self();
    void watchForMovieWindow(int round);
    void movieWindowAppeared();
    void scheduleClose(double delay);
    void cancelClose();
    void closeNow();
    std::string pageFor(const std::string& event) const;

    std::shared_ptr<BanzoVideoInfo> info_;
    std::shared_ptr<ui::MoviePlayer> moviePlayer_;
    std::shared_ptr<ui::Window> mpWindow_;
    ui::AffineTransform originalTransform_;
    ui::Rect originalFrame_;
    std::shared_ptr<BanzoVideoPlayerOverlayView> overlay_;
    std::set<std::string> analyticsEventsPosted_;
    bool newPlayer_ = true;
    bool buttonsPressed_ = false;
    bool stopCalled_ = false;
    bool moviePlayerHadStopCalledOnIt_ = false;
    bool movieRanUntilEnd_ = false;
    bool originalDeviceOrientationNotifications_ = false;
    bool shouldKeepOverlayShowingAtEnd_ = true;
    bool transitioningToNewVideo_ = false;
    bool moviePlayBackDidFinishCalled_ = false;
    int originalOrientation_ = 1;
    std::shared_ptr<ui::View> logoView_;
    std::shared_ptr<ui::ActivityIndicatorView> spinner_;
    std::shared_ptr<ui::Button> skipButton_;
    std::shared_ptr<ui::Button> replayButton_;
    foundation::NotificationCenter::Token finishObserver_{};
    bool observingFinish_ = false;
    std::shared_ptr<foundation::Timer> startTimer_;
    std::shared_ptr<foundation::Timer> watchTimer_;
    std::shared_ptr<foundation::Timer> closeTimer_;
    std::shared_ptr<foundation::Timer> skipTimer_;
    // Alive from the appearance until the video starts, and while the window is watched for.
    std::shared_ptr<BanzoVideoViewController> keepUntilStarted_;
    std::shared_ptr<BanzoVideoViewController> keepWhileWatching_;
};

} // namespace quillan::banzo
