#include "src/ads/banzo/BanzoVideoViewController.h"

#include "platform/foundation/Bundle.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/Control.h"
#include "platform/ui/Font.h"
#include "platform/ui/Media.h"
#include "platform/ui/Window.h"
#include "src/ads/banzo/BanzoAnalyticsData.h"
#include "src/ads/banzo/BanzoLocalizer.h"
#include "src/ads/banzo/BanzoModalHelper.h"
#include "src/ads/banzo/BanzoVideoInfo.h"
#include "src/ads/banzo/BanzoVideoPlayerOverlayView.h"

#include <cmath>
#include <cstdlib>
#include <numbers>

namespace quillan::banzo {

namespace {
std::optional<bool> gHasNewMovieAPI;
std::weak_ptr<BanzoVideoViewController> gLastPlayer;
// The audio session's answer that it was initialised before.
constexpr int kAudioSessionAlreadyInitialized = 0x696e6974;

bool isPortrait(int orientation) { return orientation == 1 || orientation == 2; }
} // namespace

// ---- Class-wide -----------------------------------------------------------------------------------

int BanzoVideoViewController::audioRouteForName(const std::optional<std::string>& routeName) {
    if (!routeName) return 0;
    if (*routeName == "Headphone" || *routeName == "Headset") return 1;
    if (*routeName == "Speaker") return 0;
    if (routeName->empty()) return 2;
    return 4;
}

int BanzoVideoViewController::audioRoute() {
    auto& session = ui::AudioSession::sharedInstance();
    const int status = session.initialize(nullptr);
    if (status != 0 && status != kAudioSessionAlreadyInitialized) return 0;
    std::string name;
    if (session.currentRouteName(name) != 0) return 0;
    return audioRouteForName(name);
}

bool BanzoVideoViewController::hasNewMovieAPIForSDKName(const std::optional<std::string>& sdkName) {
    if (!sdkName) return true;
    auto digit = sdkName->find_first_of("0123456789");
    if (digit == std::string::npos) return true;
    return std::strtod(sdkName->c_str() + digit, nullptr) >= 3.2;
}

bool BanzoVideoViewController::hasNewMovieAPI() {
    if (!gHasNewMovieAPI) {
        bool answer = ui::MoviePlayer::offersView();
        if (answer) {
            const foundation::Value value = foundation::infoDictionaryValue("DTSDKName");
            answer = hasNewMovieAPIForSDKName(value.isString() ? std::optional(*value.string()) : std::nullopt);
        }
        gHasNewMovieAPI = answer;
    }
    return *gHasNewMovieAPI;
}

void BanzoVideoViewController::resetHasNewMovieAPI() { gHasNewMovieAPI.reset(); }

std::shared_ptr<BanzoVideoViewController> BanzoVideoViewController::lastPlayerOrNil() { return gLastPlayer.lock(); }

// ---- Life ------------------------------------------------------------------------------------------

BanzoVideoViewController::BanzoVideoViewController(std::shared_ptr<BanzoVideoInfo> info) : info_(std::move(info)) {
    shouldChangeOrientation_ = false;
    shouldTrackOrientation_ = true;
    alwaysGoBackToLastPublisherOrientation_ = true;
    wantsToTrackChildOrientationChange_ = true;
    originalDeviceOrientationNotifications_ = ui::Device::currentDevice().isGeneratingDeviceOrientationNotifications();
}

BanzoVideoViewController::~BanzoVideoViewController() {
    for (auto* timer : {&startTimer_, &watchTimer_, &closeTimer_, &skipTimer_})
        if (*timer) (*timer)->invalidate();
    deregisterForMoviePlayerNotifications();
    if (moviePlayer_) moviePlayer_->stop();
}

std::shared_ptr<BanzoVideoViewController> BanzoVideoViewController::self() {
    return std::static_pointer_cast<BanzoVideoViewController>(shared_from_this());
}

void BanzoVideoViewController::setPubDelegate(std::weak_ptr<BanzoDelegateWrapper> delegate) {
    if (info_) info_->setPubDelegate(delegate);
    BanzoModalViewController::setPubDelegate(std::move(delegate));
}

void BanzoVideoViewController::setInterstitialAd(std::shared_ptr<void> ad) {
    const bool set = ad != nullptr;
    BanzoModalViewController::setInterstitialAd(std::move(ad));
    shouldKeepOverlayShowingAtEnd_ = false;
    if (info_) info_->doneButtonSaysSkip = set;
}

// ---- Building the content --------------------------------------------------------------------------

void BanzoVideoViewController::loadViewWithBounds(const ui::Rect& bounds) {
    setupMoviePlayer();
    if (!moviePlayer_) return;
    setupBrandingView();
    if (skipButton_) {
        skipButton_->setFrame(ui::Rect(bounds.width() - 55, bounds.height() - 40, 50, 30));
        skipButton_->setAutoresizingMask(ui::kAutoresizingFlexibleLeftMargin | ui::kAutoresizingFlexibleTopMargin);
        modalContentView()->addSubview(skipButton_);
    }
}

void BanzoVideoViewController::setupMoviePlayer() {
    if (!info_ || info_->videoURL.empty()) {
        relinquishScreen();
        return;
    }
    newPlayer_ = hasNewMovieAPI();
    moviePlayer_ = ui::MoviePlayer::create(info_->videoURL);
    deregisterForMoviePlayerNotifications();
    std::weak_ptr<BanzoVideoViewController> weak = self();
    finishObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
        this, ui::kMoviePlayerPlaybackDidFinishNotification, moviePlayer_.get(),
        [weak](const foundation::Notification& notification) {
            if (auto controller = weak.lock()) controller->moviePlayBackDidFinish(notification.userInfo);
        });
    observingFinish_ = true;
    moviePlayer_->setScalingMode(static_cast<ui::MovieScalingMode>(std::clamp(info_->scalingMode, 0, 3)));
    if (newPlayer_) {
        moviePlayer_->backgroundView()->setBackgroundColor(ui::Color::black());
        moviePlayer_->setControlStyle(info_->controlMode == 0 ? ui::MovieControlStyle::Fullscreen
                                                              : ui::MovieControlStyle::None);
        moviePlayer_->prepareToPlay();
    } else {
        moviePlayer_->setBackgroundColor(ui::Color::black());
        moviePlayer_->setMovieControlMode(static_cast<ui::MovieControlMode>(std::clamp(info_->controlMode, 0, 2)));
    }
}

void BanzoVideoViewController::setupBrandingView() {
    auto content = modalContentView();
    if (!content) return;
    content->setBackgroundColor(ui::Color::black());
    if (info_->doneButtonOnSplash) {
        skipButton_ = BanzoVideoPlayerOverlayView::createSkipButton(*info_);
        std::weak_ptr<BanzoVideoViewController> weak = self();
        skipButton_->addTarget(this, [weak](const std::shared_ptr<ui::Control>&) {
            if (auto controller = weak.lock()) controller->skip();
        }, ui::kControlEventTouchUpInside);
    }
    addLogoAndSpinner(false);
}

void BanzoVideoViewController::addLogoAndSpinner(bool withSpinner) {
    auto content = modalContentView();
    if (!content) return;
    const ui::Rect bounds = content->bounds();
    if (info_->splash) {
        auto picture = std::make_shared<ui::ImageView>(info_->splash);
        picture->setBackgroundColor(ui::Color::black());
        picture->setContentMode(ui::ContentMode::Center);
        picture->setAutoresizingMask(ui::kAutoresizingFlexibleLeftMargin | ui::kAutoresizingFlexibleRightMargin |
                                     ui::kAutoresizingFlexibleTopMargin | ui::kAutoresizingFlexibleBottomMargin);
        const ui::Size size = info_->splash->size();
        picture->setFrame(ui::Rect(std::floor((bounds.width() - size.width) / 2),
                                   std::floor((bounds.height() - size.height) / 2), size.width, size.height));
        auto container = std::make_shared<ui::View>(bounds);
        container->setBackgroundColor(ui::Color::black());
        container->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
        container->addSubview(picture);
        logoView_ = container;
        if (info_->splashDuration > 0) {
            content->addSubview(container);
            auto flat = std::make_shared<ui::ImageView>(container->renderedImage());
            flat->setFrame(bounds);
            flat->setBackgroundColor(ui::Color::black());
            flat->setContentMode(ui::ContentMode::Center);
            flat->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
            container->removeFromSuperview();
            content->addSubview(flat);
            logoView_ = flat;
        }
    }
    if (!info_->splash || withSpinner) addSpinner(content);
}

std::shared_ptr<ui::ActivityIndicatorView> BanzoVideoViewController::getSpinner(const ui::Rect& bounds) {
    if (!spinner_) spinner_ = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::White);
    spinner_->setFrame(ui::Rect(std::floor((bounds.width() - 32) / 2), std::floor((bounds.height() - 32) / 2), 32, 32));
    spinner_->setAutoresizingMask(ui::kAutoresizingFlexibleLeftMargin | ui::kAutoresizingFlexibleRightMargin |
                                  ui::kAutoresizingFlexibleTopMargin | ui::kAutoresizingFlexibleBottomMargin);
    spinner_->startAnimating();
    return spinner_;
}

void BanzoVideoViewController::addSpinner(const std::shared_ptr<ui::View>& view) {
    if (!view) return;
    auto spinner = getSpinner(view->bounds());
    if (view == modalContentView())
        view->addSubview(spinner);
    else
        view->insertSubview(spinner, 0);
}

void BanzoVideoViewController::addSpinnerToPlayer(const std::shared_ptr<ui::View>& view) {
    if (!view || !info_ || info_->controlMode != 2) return;
    if (std::dynamic_pointer_cast<ui::MPVideoBackgroundView>(view)) {
        addSpinner(view);
        return;
    }
    for (const auto& child : std::vector<std::shared_ptr<ui::View>>(view->subviews())) {
        if (std::dynamic_pointer_cast<ui::MPVideoBackgroundView>(child) || !child->subviews().empty()) {
            addSpinnerToPlayer(child);
            if (spinner_ && spinner_->superview() && spinner_->superview() != modalContentView()) return;
        }
    }
}

// ---- Playing ---------------------------------------------------------------------------------------

void BanzoVideoViewController::landingPageDidAppear() {
    keepUntilStarted_ = self();
    std::weak_ptr<BanzoVideoViewController> weak = self();
    startTimer_ = foundation::performAfterDelay([weak] {
        if (auto controller = weak.lock()) controller->startVideo();
    }, info_ ? std::max(info_->splashDuration, 0.0) : 0);
}

void BanzoVideoViewController::startVideo() {
    startTimer_.reset();
    auto keep = std::move(keepUntilStarted_);
    if (stopCalled_) return;
    if (skipButton_ && info_->doneButtonOnSplash) {
        skipButton_->removeTarget(this);
        ui::View::beginAnimations("FadeDoneButton");
        skipButton_->setAlpha(0);
        ui::View::commitAnimations();
    }
    play();
}

void BanzoVideoViewController::play() {
    if (!moviePlayer_) return;
    gLastPlayer = self();
    originalOrientation_ = ui::Application::sharedApplication().statusBarOrientation();
    moviePlayer_->play();
    if (newPlayer_) {
        auto content = modalContentView();
        auto view = moviePlayer_->view();
        view->setFrame(content->bounds());
        view->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
        moviePlayer_->setFullscreen(true);
        addSpinner(moviePlayer_->backgroundView());
        content->insertSubview(view, 0);
        moviePlayerStarted(originalOrientation_);
    } else {
        monitorMovieWindow();
    }
}

// The older player opens a window of its own a little later. The wait is rounds on the main
// loop, so every view, window and orientation change stays on the main thread.
void BanzoVideoViewController::monitorMovieWindow() {
    keepWhileWatching_ = self();
    watchForMovieWindow(0);
}

void BanzoVideoViewController::watchForMovieWindow(int round) {
    watchTimer_.reset();
    auto& application = ui::Application::sharedApplication();
    const bool appeared = application.windows().size() > 1 && moviePlayer_ && moviePlayer_->movieWindow();
    if (!appeared && !stopCalled_ && round < kWindowWaitRounds) {
        std::weak_ptr<BanzoVideoViewController> weak = self();
        watchTimer_ = foundation::performAfterDelay([weak, round] {
            if (auto controller = weak.lock()) controller->watchForMovieWindow(round + 1);
        }, 0.1);
        return;
    }
    auto keep = std::move(keepWhileWatching_);
    if (appeared && !stopCalled_)
        movieWindowAppeared();
    else
        skip();
}

void BanzoVideoViewController::movieWindowAppeared() {
    auto& application = ui::Application::sharedApplication();
    mpWindow_ = application.keyWindow();
    if (!mpWindow_) mpWindow_ = moviePlayer_->movieWindow();
    originalTransform_ = mpWindow_->transform();
    originalFrame_ = mpWindow_->frame();
    addSpinnerToPlayer(mpWindow_);
    if (info_->controlMode != 0 && application.statusBarOrientation() != originalOrientation_)
        application.setStatusBarOrientation(originalOrientation_);
    if (modalHelper() && modalHelper()->hasValidViewController()) setVideoOrientation(originalOrientation_);
    moviePlayerStarted(originalOrientation_);
    auto& device = ui::Device::currentDevice();
    if (!device.isGeneratingDeviceOrientationNotifications()) device.beginGeneratingDeviceOrientationNotifications();
}

void BanzoVideoViewController::moviePlayerStarted(int orientation) {
    if (stopCalled_) {
        if (mpWindow_) mpWindow_->setHidden(true);
        stop();
        return;
    }
    recordStart();
    auto content = modalContentView();
    std::shared_ptr<ui::View> playerView = newPlayer_ && moviePlayer_ ? moviePlayer_->view() : nullptr;
    ui::View::beginAnimations("BanzoVideoSplashOut");
    for (const auto& view : content->subviews())
        if (view != playerView) view->setAlpha(0);
    ui::View::commitAnimations();
    customizeMoviePlayer(orientation);
}

void BanzoVideoViewController::customizeMoviePlayer(int orientation) {
    if (info_->controlMode != 2) return;
    // A replay's overlay replaces the landing page's.
    if (overlay_) overlay_->removeFromSuperview();
    if (newPlayer_) {
        auto content = modalContentView();
        overlay_ = BanzoVideoPlayerOverlayView::create(content->bounds(), info_, self());
        content->addSubview(overlay_);
    } else if (mpWindow_) {
        const ui::Rect screen = ui::Screen::mainScreen().bounds();
        const ui::Rect frame = convertApplicationFrame(screen, orientation);
        overlay_ = BanzoVideoPlayerOverlayView::create(ui::Rect(0, 0, frame.width(), frame.height()), info_,
                                                                 self());
        overlay_->setCenter(ui::Point{screen.width() / 2, screen.height() / 2});
        overlay_->setTransform(ui::AffineTransform::rotation(radiansFromPortrait(orientation)));
        mpWindow_->addSubview(overlay_);
    }
    std::weak_ptr<BanzoVideoViewController> weak = self();
    foundation::performOnMainThread([weak] {
        if (auto controller = weak.lock()) controller->showOverlay();
    }, false);
}

void BanzoVideoViewController::showOverlay() {
    if (!overlay_) return;
    if (isPortrait(ui::Application::sharedApplication().statusBarOrientation())) {
        overlay_->setAlwaysShow(BanzoVideoPlayerOverlayView::kShowUntilTapped);
        overlay_->show();
    } else {
        overlay_->setAlwaysShow(BanzoVideoPlayerOverlayView::kShowTimed);
        overlay_->showFor(5);
    }
}

// ---- The end ---------------------------------------------------------------------------------------

void BanzoVideoViewController::moviePlayBackDidFinish(const foundation::Dictionary& userInfo) {
    moviePlayBackDidFinishCalled_ = true;
    if (newPlayer_ && userInfo.contains(ui::kMoviePlayerPlaybackDidFinishErrorKey)) {
        auto& localizer = BanzoLocalizer::sharedLocalizer();
        ui::AlertView::create(localizer.localizedStringForKey("This movie could not be played."), "", {},
                              localizer.localizedStringForKey("OK"))
            ->show();
        std::weak_ptr<BanzoVideoViewController> weak = self();
        skipTimer_ = foundation::performAfterDelay([weak] {
            if (auto controller = weak.lock()) controller->skip();
        }, 1.1);
        return;
    }
    movieRanUntilEnd_ = !moviePlayerHadStopCalledOnIt_;
    auto& application = ui::Application::sharedApplication();
    if (application.statusBarOrientation() != lastAccelerometerOrientation())
        application.setStatusBarOrientation(lastAccelerometerOrientation());
    application.setStatusBarHidden(true);
    auto keep = self();
    cleanupMoviePlayer();
    moviePlayer_.reset();
    if ((!info_->hasReplayButton() && !info_->hasInteractionButtons()) || stopCalled_) {
        closeNow();
        return;
    }
    if (!transitioningToNewVideo_) moveOverlayToLandingPage();
    if (!shouldKeepOverlayShowingAtEnd_) scheduleClose(kCloseAfterEnd);
}

void BanzoVideoViewController::moveOverlayToLandingPage() {
    auto content = modalContentView();
    if (!content) return;
    if (!overlay_) overlay_ = BanzoVideoPlayerOverlayView::create(content->bounds(), info_, self());
    if (!newPlayer_) {
        overlay_->removeFromSuperview();
        if (!modalHelper() || !modalHelper()->hasValidViewController()) {
            const int orientation = ui::Application::sharedApplication().statusBarOrientation();
            const ui::Rect frame = convertApplicationFrame(ui::Screen::mainScreen().bounds(), orientation);
            content->setFrame(ui::Rect(0, 0, frame.width(), frame.height()));
        }
    }
    overlay_->setTransform(ui::AffineTransform::identity());
    overlay_->setFrame(content->bounds());
    content->addSubview(overlay_);
    if (logoView_) {
        logoView_->setTransform(ui::AffineTransform::identity());
        logoView_->setFrame(overlay_->bounds());
        if (logoView_->superview() != content) content->addSubview(logoView_);
        content->sendSubviewToBack(logoView_);
    }
    if (spinner_) {
        spinner_->stopAnimating();
        spinner_->removeFromSuperview();
    }
    for (const auto& view : content->subviews()) view->setAlpha(1);
    if (info_->hasReplayButton()) {
        if (replayButton_) replayButton_->removeFromSuperview();
        const ui::Size size = info_->replayButtonUpState->size();
        auto replay = ui::Button::buttonWithType(ui::ButtonType::Custom);
        replay->setFrame(ui::Rect(std::floor((overlay_->bounds().width() - size.width) / 2),
                                  std::floor((overlay_->bounds().height() - size.height) / 2), size.width, size.height));
        replay->setBackgroundImage(info_->replayButtonUpState);
        replay->setBackgroundImage(info_->replayButtonDownState, ui::kControlStateHighlighted);
        replay->setTitle(BanzoLocalizer::sharedLocalizer().localizedStringForKey("Replay"));
        if (auto label = replay->titleLabel()) label->setFont(ui::Font::boldSystemFontOfSize(16));
        replay->setTitleColor(ui::Color::whiteColor());
        replay->setTitleColor(ui::Color::white(0.5f, 0.5f), ui::kControlStateHighlighted);
        replay->setContentEdgeInsets(ui::EdgeInsets{0, std::floor(size.height * 0.67), 0, 0});
        replay->setAutoresizingMask(ui::kAutoresizingFlexibleLeftMargin | ui::kAutoresizingFlexibleRightMargin |
                                    ui::kAutoresizingFlexibleTopMargin | ui::kAutoresizingFlexibleBottomMargin);
        std::weak_ptr<BanzoVideoViewController> weak = self();
        replay->addTarget(this, [weak](const std::shared_ptr<ui::Control>&) {
            if (auto controller = weak.lock()) controller->restart();
        }, ui::kControlEventTouchUpInside);
        overlay_->addSubview(replay);
        replayButton_ = replay;
    }
    overlay_->setAlwaysShow(BanzoVideoPlayerOverlayView::kShowAlways);
    overlay_->show();
    content->bringSubviewToFront(overlay_);
}

void BanzoVideoViewController::restart() {
    shouldKeepOverlayShowingAtEnd_ = true;
    cancelClose();
    if (!newPlayer_ && overlay_) overlay_->removeFromSuperview();
    setupMoviePlayer();
    setupBrandingView();
    play();
    transitioningToNewVideo_ = false;
    moviePlayBackDidFinishCalled_ = false;
}

void BanzoVideoViewController::skip() {
    skipTimer_.reset();
    if (skipButton_) skipButton_->removeTarget(this);
    stop();
    closeNow();
}

void BanzoVideoViewController::stop() { stop(true); }

void BanzoVideoViewController::stopForAnotherMovie() { stop(false); }

void BanzoVideoViewController::stop(bool byUser) {
    moviePlayerHadStopCalledOnIt_ = true;
    stopCalled_ = byUser;
    if (moviePlayer_) {
        auto keep = self();
        cleanupMoviePlayer();
        if (!moviePlayBackDidFinishCalled_) moviePlayBackDidFinish({});
    } else if (byUser) {
        cancelClose();
        closeNow();
    }
}

void BanzoVideoViewController::cleanupMoviePlayer() {
    if (!moviePlayer_) return;
    if (newPlayer_) {
        if (auto view = moviePlayer_->view()) view->removeFromSuperview();
    } else if (overlay_) {
        overlay_->removeFromSuperview();
    }
    deregisterForMoviePlayerNotifications();
    moviePlayer_->stop();
    mpWindow_.reset();
    moviePlayer_->setInitialPlaybackTime(-1);
}

void BanzoVideoViewController::deregisterForMoviePlayerNotifications() {
    if (!observingFinish_) return;
    foundation::NotificationCenter::defaultCenter().removeObserver(finishObserver_);
    observingFinish_ = false;
}

void BanzoVideoViewController::scheduleClose(double delay) {
    cancelClose();
    std::weak_ptr<BanzoVideoViewController> weak = self();
    closeTimer_ = foundation::performAfterDelay([weak] {
        if (auto controller = weak.lock()) {
            controller->closeTimer_.reset();
            controller->closeNow();
        }
    }, delay);
}

void BanzoVideoViewController::cancelClose() {
    if (closeTimer_) closeTimer_->invalidate();
    closeTimer_.reset();
}

void BanzoVideoViewController::closeNow() { relinquishScreen(); }

void BanzoVideoViewController::landingPageWillDisappear() {
    recordStop(movieRanUntilEnd_);
    BanzoModalViewController::landingPageWillDisappear();
}

// ---- Other screens and orientation -----------------------------------------------------------------

void BanzoVideoViewController::willTakeAwayControl() {
    if (!moviePlayer_) return;
    setHidden(true);
    stopForAnotherMovie();
}

void BanzoVideoViewController::willGiveBackControl() {
    if (!moviePlayer_) return;
    setHidden(false);
    showOverlay();
}

void BanzoVideoViewController::setHidden(bool hide) {
    if (!mpWindow_) return;
    std::weak_ptr<ui::Window> window = mpWindow_;
    if (!hide) {
        ui::View::beginAnimations("BanzoVideoViewFadeIn");
        ui::View::setAnimationDuration(1.28);
        ui::View::setAnimationDidStopHandler([window](const std::string&, bool) {
            if (auto w = window.lock()) w->setUserInteractionEnabled(true);
        });
        mpWindow_->setAlpha(1);
        ui::View::commitAnimations();
    } else {
        mpWindow_->setUserInteractionEnabled(false);
        ui::View::beginAnimations("BanzoVideoViewFadeOut");
        ui::View::setAnimationDuration(0.32);
        mpWindow_->setAlpha(0);
        ui::View::commitAnimations();
    }
}

bool BanzoVideoViewController::hidden() const { return mpWindow_ && mpWindow_->alpha() == 0; }

void BanzoVideoViewController::orientationDidChangeTo(int orientation) { setVideoOrientation(orientation); }

void BanzoVideoViewController::setVideoOrientation(int orientation) {
    if (!info_ || info_->controlMode != 2) return;
    setMoviePlayerOrientation(orientation);
    setOverlayOrientation(orientation);
}

void BanzoVideoViewController::setMoviePlayerOrientation(int orientation) {
    if (newPlayer_ || !mpWindow_) return;
    const double longer = std::max(originalFrame_.width(), originalFrame_.height());
    const double shorter = std::max(std::min(originalFrame_.width(), originalFrame_.height()), 1.0);
    ui::AffineTransform transform = originalTransform_;
    if (!isPortrait(orientation)) {
        const double turn = orientation == 3 ? std::numbers::pi / 2 : -std::numbers::pi / 2;
        transform = ui::AffineTransform::rotation(turn).concat(ui::AffineTransform::scale(longer / shorter, longer / shorter))
                        .concat(originalTransform_);
    }
    for (const auto& view : mpWindow_->subviews())
        if (view != overlay_) view->setTransform(transform);
}

void BanzoVideoViewController::setOverlayOrientation(int orientation) {
    if (overlay_) {
        if (!newPlayer_ && overlay_->superview() && overlay_->superview() == mpWindow_) {
            const ui::Rect screen = ui::Screen::mainScreen().bounds();
            const ui::Rect frame = convertApplicationFrame(screen, orientation);
            overlay_->setTransform(ui::AffineTransform::identity());
            overlay_->setBounds(ui::Rect(0, 0, frame.width(), frame.height()));
            overlay_->setCenter(ui::Point{screen.width() / 2, screen.height() / 2});
            overlay_->setTransform(ui::AffineTransform::rotation(radiansFromPortrait(orientation)));
        }
        if (moviePlayer_) {
            overlay_->setAlwaysShow(isPortrait(orientation) ? BanzoVideoPlayerOverlayView::kShowUntilTapped
                                                            : BanzoVideoPlayerOverlayView::kShowTimed);
            if (isPortrait(orientation))
                overlay_->show();
            else
                overlay_->hide();
        }
    }
    if (!moviePlayer_ && (!modalHelper() || !modalHelper()->hasValidViewController())) {
        if (auto content = modalContentView()) {
            const ui::Rect frame = convertApplicationFrame(ui::Screen::mainScreen().bounds(), orientation);
            content->setFrame(ui::Rect(0, 0, frame.width(), frame.height()));
        }
    }
}

void BanzoVideoViewController::willRotateToInterfaceOrientation(int orientation, double duration) {
    if (!newPlayer_ && moviePlayer_) {
        ui::View::beginAnimations("BanzoVideoRotate");
        ui::View::setAnimationDuration(duration);
        setVideoOrientation(orientation);
        ui::View::commitAnimations();
    }
    BanzoModalViewController::willRotateToInterfaceOrientation(orientation, duration);
}

// ---- Analytics -------------------------------------------------------------------------------------

std::string BanzoVideoViewController::pageFor(const std::string& event) const {
    auto data = analytics();
    return data->httpHostName().value_or("") + "/" + event;
}

void BanzoVideoViewController::recordStart() {
    if (!analytics()) return;
    analytics()->recordVisit(pageFor("video"));
    analyticsEventsPosted_.insert("video");
}

void BanzoVideoViewController::recordStop(bool ranToEnd) {
    if (!analytics()) return;
    if (analyticsEventsPosted_.count("video")) {
        foundation::Dictionary extra;
        if (ranToEnd) extra.set("event", "completed");
        analytics()->recordVisit(pageFor("done"), extra);
    } else {
        analytics()->recordVisit(pageFor("skip"), foundation::Dictionary{{"startvisit", "1"}});
    }
}

void BanzoVideoViewController::recordButtonPress(const std::string& pageName) {
    shouldKeepOverlayShowingAtEnd_ = true;
    cancelClose();
    if (!analytics() || analyticsEventsPosted_.count(pageName)) return;
    foundation::Dictionary extra;
    if (!buttonsPressed_) extra.set("event", "interaction");
    buttonsPressed_ = true;
    analytics()->recordVisit(pageFor(pageName), extra);
    analyticsEventsPosted_.insert(pageName);
}

ui::LoadOutcome BanzoVideoViewController::loadOutcome() const {
    return moviePlayer_ ? moviePlayer_->loadOutcome() : ui::LoadOutcome::loaded();
}

} // namespace quillan::banzo
