/*
 * Runs a full-screen ad from opening to dismissal as a chain of steps. commandeerScreenFromAdView
 * builds the helper and the content, and the opening then runs from startOpeningAnimation to
 * fadeInDidStop; relinquishScreen starts the way back through fadeOutDidStop and
 * landingPageDismissed. The steps branch on modalHelper_->hasValidViewController(): a screen
 * presented by the host's controller skips the animations here, while one without such a
 * controller animates its own window. modalHelper_ is set for the length of a take-over, and late
 * animation callbacks return when it is null.
 */
#include "src/ads/banzo/BanzoModalViewController.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Control.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Image.h"
#include "platform/ui/Window.h"
#include "src/ads/banzo/BanzoAd.h"
#include "src/ads/banzo/BanzoController.h"
#include "src/ads/banzo/BanzoDelegateWrapper.h"
#include "src/ads/banzo/BanzoModalHelper.h"
#include "src/ads/banzo/BanzoView.h"

#include <cmath>
#include <numbers>

namespace quillan::banzo {

namespace {

constexpr double kPi = std::numbers::pi;

} // namespace

BanzoModalViewController::BanzoModalViewController() = default;

BanzoModalViewController::~BanzoModalViewController() {
    if (observing_) foundation::NotificationCenter::defaultCenter().removeObserver(this);
}

// Works only while a shared_ptr owns the object, so it must not be called from the constructor or
// destructor.
std::shared_ptr<BanzoModalViewController> BanzoModalViewController::selfRef() {
    return std::static_pointer_cast<BanzoModalViewController>(Responder::shared_from_this());
}

// The screenshot goes in at index 0, under whatever is added later. It has to exist by now, so the
// take-over must take it before its first use of view().
void BanzoModalViewController::loadView() {
    setView(std::make_shared<ui::View>(ui::Screen::mainScreen().bounds()));
    if (windowScreenshot_) view()->insertSubview(windowScreenshot_, 0);
}

// ---- Taking over ---------------------------------------------------------------------------------

void BanzoModalViewController::commandeerScreenFromAdView(const std::shared_ptr<BanzoView>& adView, int animation,
                                                          std::weak_ptr<BanzoDelegateWrapper> delegate) {
    // The controller owns itself until landingPageDismissed resets this, so the caller may drop
    // its reference meanwhile. Clearing relinquished_ lets the same object take over again after
    // an earlier close.
    keepAlive_ = selfRef();
    relinquished_ = false;
    setPubDelegate(delegate);
    auto wrapper = pubDelegate();
    modalHelper_ = std::make_shared<BanzoModalHelper>(wrapper ? wrapper->currentViewController() : nullptr);
    firstModal_ = modalHelper_->isFirstBanzoModal();
    auto& application = ui::Application::sharedApplication();
    if (!modalHelper_->hasValidViewController()) {
        // With no host controller to rotate this screen, it follows the status bar itself. The
        // weak capture keeps the notification center from owning the controller.
        std::weak_ptr<BanzoModalViewController> weak = selfRef();
        foundation::NotificationCenter::defaultCenter().addObserver(
            this, ui::kApplicationDidChangeStatusBarOrientationNotification, nullptr, [weak](const auto&) {
                if (auto self = weak.lock()) self->orientationChanged();
            });
        observing_ = true;
    }
    // Both start at the orientation the host was in, so closing without a rotation leaves
    // fadeOutDidStop nothing to restore.
    lastPublisherSupportedOrientation_ = lastAccelerometerOrientation_ = application.statusBarOrientation();
    transitioningOnScreen_ = true;
    if (adView && !std::dynamic_pointer_cast<BanzoViewInternal>(adView))
        QLOG(this, "<Banzo> Warning: adView class was not right kind of class!");
    adView_ = adView;
    // landingPageDismissed undoes this pair by lowering the flag and calling setupRefresh.
    if (auto controller = adView_ ? adView_->controller() : nullptr) {
        controller->cancelRefreshes();
        controller->setTakeOverUp(true);
    }
    // Taken before this screen is presented, while the key window still shows the host. The
    // orientation is stored with it because layoutScreenshot needs it to turn the picture.
    if (modalHelper_->hasValidViewController() && useWindowScreenshot_) {
        windowScreenshot_ = takeWindowScreenshot(true);
        screenshotOrientation_ = application.statusBarOrientation();
    }
    if (!modalHelper_->hasValidViewController()) modalHelper_->grabCurrentKeyWindow(adView_);
    if (firstModal_ && wrapper) wrapper->willPresentFullScreenModal();
    modalHelper_->hideStatusBarIfNeededBeforeShowing(*this);
    modalHelper_->checkPublisherSupportedOrientations();

    animationType_ = animation;
    if (animation == 1 && adView_) {
        adViewFrameInWindow_ = adView_->convertRectToView(adView_->bounds(), nullptr);
        // The expanding background starts exactly over the banner. It is made only when this
        // screen has its own window, and its existence later selects the expand on opening and the
        // shrink on closing.
        if (!modalHelper_->hasValidViewController()) backgroundView_ = std::make_shared<ui::View>(adViewFrameInWindow_);
    }
    if (modalHelper_->hasValidViewController()) {
        // Animations 0 and 1 give transition style 2, and the slide, 2, gives style 0. The style
        // has to be set before the controller is presented.
        setModalTransitionStyle(animation == 0 || animation == 1 ? 2 : 0);
        modalHelper_->presentModalViewController(selfRef());
        resizeFormSheetIfNeeded();
    } else {
        modalHelper_->prepareModal(selfRef());
    }
    auto content = std::make_shared<ui::View>(view()->bounds());
    content->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
    content->setOpaque(false);
    content->setBackgroundColor(ui::Color::clear());
    content->setClipsToBounds(true);
    view()->setOpaque(false);
    view()->setBackgroundColor(ui::Color::clear());
    modalContentView_ = content;
    view()->addSubview(content);
    loadViewWithBounds(content->bounds());
    modalHelper_->willTakeAwayControl();
    // A subclass that set delayStartAnimation_ must call startOpeningAnimation itself; until then
    // the screen is built but the opening steps have not run.
    if (!delayStartAnimation_) startOpeningAnimation();
}

// Picks the opening. A hosted screen goes straight to adStartAnimationDidStop, an expand grows the
// background first and then goes there, and a slide ends directly in fadeInDidStop. Anything else,
// including an expand without a banner, fades in at once.
void BanzoModalViewController::startOpeningAnimation() {
    delayStartAnimation_ = false;
    if (!modalHelper_) return;
    if (modalHelper_->hasValidViewController()) {
        adStartAnimationDidStop();
        return;
    }
    std::weak_ptr<BanzoModalViewController> weak = selfRef();
    if (animationType_ == 1 && backgroundView_ && adView_) {
        backgroundView_->setBackgroundColor(ui::Color::white(0.2, 0.9));
        backgroundView_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
        if (auto window = adView_->window()) window->addSubview(backgroundView_);
        ui::View::beginAnimations("BanzoModalBackgroundExpand");
        ui::View::setAnimationDuration(0.4);
        ui::View::setAnimationDidStopHandler([weak](const std::string&, bool) {
            if (auto self = weak.lock()) self->adStartAnimationDidStop();
        });
        backgroundView_->setFrame(ui::Screen::mainScreen().bounds());
        ui::View::commitAnimations();
        return;
    }
    if (animationType_ == 2) {
        // The slide does not pass through adStartAnimationDidStop, so it has to call this hook and
        // show the window itself.
        landingPageWillAppear();
        modalHelper_->showModal();
        modalContentView_->setAlpha(1.0);
        auto transition = ui::Transition::animation();
        transition->setType("moveIn");
        transition->setSubtype("fromTop");
        transition->setDuration(0.8);
        transition->setTimingFunction(ui::MediaTimingFunction::functionWithName("easeOut"));
        transition->setDidStopHandler([weak](const ui::Animation&, bool) {
            if (auto self = weak.lock()) self->fadeInDidStop();
        });
        modalContentView_->layer().addAnimation(*transition, "transition");
        return;
    }
    adStartAnimationDidStop();
}

void BanzoModalViewController::adStartAnimationDidStop() {
    landingPageWillAppear();
    // Checked after the hook, because a subclass may close a hosted screen inside it, and that
    // runs synchronously down to landingPageDismissed, which resets the helper.
    if (!modalHelper_) return;
    if (modalHelper_->hasValidViewController()) {
        modalContentView_->setAlpha(1.0);
        fadeInDidStop();
        return;
    }
    // Both alphas go to 0 before the animation block, so the window comes up invisible and the
    // fade has a value to start from.
    modalHelper_->setModalAlpha(0);
    modalHelper_->showModal();
    modalContentView_->setAlpha(0);
    std::weak_ptr<BanzoModalViewController> weak = selfRef();
    ui::View::beginAnimations("LandingPageFadeIn");
    ui::View::setAnimationDuration(0.4);
    ui::View::setAnimationDidStopHandler([weak](const std::string&, bool) {
        if (auto self = weak.lock()) self->fadeInDidStop();
    });
    modalHelper_->setModalAlpha(1.0);
    modalContentView_->setAlpha(1.0);
    ui::View::commitAnimations();
}

// Last step of every opening. A screen closed while still opening stops here: it is not registered
// as on screen, and the host is not told it was presented.
void BanzoModalViewController::fadeInDidStop() {
    if (!modalHelper_ || relinquished_) return;
    // Engagement time counts from the end of the opening: shown at second 100.0 and closed at
    // 112.5, the ad gets 12.5 in relinquishScreen.
    if (firstModal_) commandeerTime_ = foundation::Date::now().seconds;
    modalHelper_->setOnScreenModalViewController(selfRef());
    view()->setUserInteractionEnabled(true);
    landingPageDidAppear();
    if (firstModal_)
        if (auto wrapper = pubDelegate()) wrapper->didPresentFullScreenModal();
}

// ---- Closing -------------------------------------------------------------------------------------

void BanzoModalViewController::relinquishScreen() {
    if (!foundation::RunLoop::isMainThread()) {
        std::weak_ptr<BanzoModalViewController> weak = selfRef();
        foundation::performOnMainThread(
            [weak] {
                if (auto self = weak.lock()) self->relinquishScreen();
            },
            false);
        return;
    }
    // Once per take-over: a second close (a page asking twice) must neither dismiss the host's
    // own modal screen nor tell the host twice.
    if (relinquished_ || !modalHelper_) return;
    // Set before the screens above are closed, so a call back into this method from one of them
    // returns at the guard.
    relinquished_ = true;
    // Held to the end of the method, because a hosted close reaches landingPageDismissed before
    // returning and drops keepAlive_ there.
    auto keep = selfRef();
    // Screens stacked on this one (a page may close the screen under them) live in its window or
    // are presented by it: they close first, top first, and none is left up with nothing under it.
    for (auto top = BanzoModalHelper::onScreenModalViewController(); top && top != keep;) {
        // Walks down from the top screen looking for this one. With A, B and C stacked and A
        // closing, top is C; below goes to B, then A, so C closes first. If C leaves the stack at
        // once, next is B, then A, which ends the loop.
        bool stackedOnThis = false;
        for (auto below = top->modalHelper() ? top->modalHelper()->previousBanzoModal() : nullptr; below;
             below = below->modalHelper() ? below->modalHelper()->previousBanzoModal() : nullptr)
            if (below == keep) {
                stackedOnThis = true;
                break;
            }
        if (!stackedOnThis) break;
        top->relinquishScreen();
        auto next = BanzoModalHelper::onScreenModalViewController();
        if (next == top) break; // still closing: its own animation ends it
        top = next;
    }
    transitioningOnScreen_ = false;
    modalHelper_->showStatusBarIfNeededWhenDismissing(*this);
    landingPageWillDisappear();
    view()->setUserInteractionEnabled(false);
    if (firstModal_) {
        auto controller = adView_ ? adView_->controller() : nullptr;
        if (auto ad = controller ? controller->currentlyDisplayedAd() : nullptr)
            ad->setEngagementInterval(foundation::Date::now().seconds - commandeerTime_);
        if (auto wrapper = pubDelegate()) wrapper->willDismissFullScreenModal();
    }
    modalHelper_->willGiveBackControl();
    if (modalHelper_->hasValidViewController()) {
        fadeOutDidStop();
        return;
    }
    std::weak_ptr<BanzoModalViewController> weak = keep;
    auto stopped = [weak](const std::string&, bool) {
        if (auto self = weak.lock()) self->fadeOutDidStop();
    };
    if (animationType_ == 2) {
        ui::View::beginAnimations("transition");
        ui::View::setAnimationBeginsFromCurrentState(true);
        ui::View::setAnimationDuration(0.8);
        ui::View::setAnimationCurve(ui::AnimationCurve::EaseOut);
        ui::View::setAnimationDidStopHandler(stopped);
        modalHelper_->setModalFrame(getExitFrame(modalHelper_->getModalBounds(),
                                                 ui::Application::sharedApplication().statusBarOrientation()));
        ui::View::commitAnimations();
        return;
    }
    ui::View::beginAnimations("LandingPageFadeOut");
    ui::View::setAnimationDuration(0.4);
    ui::View::setAnimationDidStopHandler(stopped);
    modalHelper_->setModalAlpha(0);
    modalContentView_->setAlpha(0);
    ui::View::commitAnimations();
    // Outside the animation block, so the background jumps to the screen's present frame
    // unanimated; the shrink in fadeOutDidStop then starts from there.
    if (backgroundView_) backgroundView_->setFrame(view()->frame());
}

void BanzoModalViewController::fadeOutDidStop() {
    if (!modalHelper_) return;
    auto keep = selfRef();
    if (!modalHelper_->hasValidViewController() && modalContentView_) {
        modalContentView_->removeFromSuperview();
        modalContentView_.reset();
    }
    auto& application = ui::Application::sharedApplication();
    if (banzoIsPhone()) {
        // c is the current orientation, l the last one the device was held in, and p the last
        // supported one recorded, or the opening one. If l differs from c and the host supports
        // it, l wins, even with the always flag set. Otherwise p is used when the host cannot show
        // c. For a host supporting only 1, with ad and device turned to 3, one is false, two is
        // true, and the status bar returns to 1.
        const int c = application.statusBarOrientation();
        const int l = lastAccelerometerOrientation_;
        const int p = lastPublisherSupportedOrientation_;
        const bool one = c != l && modalHelper_->isPublisherSupportedOrientation(l);
        const bool two = c != p && !modalHelper_->isPublisherSupportedOrientation(c);
        if (alwaysGoBackToLastPublisherOrientation_ || one || two) application.setStatusBarOrientation(one ? l : p);
    }
    modalHelper_->showStatusBarIfNeededWhenDismissing(*this);
    // Removed before the final step, so later rotations do not reach a screen that is going away;
    // the cleared flag keeps the destructor from removing it again.
    if (observing_) {
        foundation::NotificationCenter::defaultCenter().removeObserver(this);
        observing_ = false;
    }
    modalHelper_->showPreviousWindow();
    if (backgroundView_ && adView_) {
        std::weak_ptr<BanzoModalViewController> weak = keep;
        ui::View::beginAnimations("BanzoModalBackgroundShrink");
        ui::View::setAnimationDuration(0.4);
        ui::View::setAnimationDidStopHandler([weak](const std::string&, bool) {
            if (auto self = weak.lock()) self->landingPageDismissed();
        });
        // Worked out afresh instead of reusing adViewFrameInWindow_, because the banner may have
        // moved since the opening, for instance after a rotation.
        backgroundView_->setFrame(adView_->convertRectToView(adView_->bounds(), nullptr));
        ui::View::commitAnimations();
        return;
    }
    landingPageDismissed();
}

// Runs its body once per take-over, because it resets modalHelper_ at the end and returns when
// that is null. keep holds the object until then, since keepAlive_ may be the last other
// reference.
void BanzoModalViewController::landingPageDismissed() {
    if (!modalHelper_) return;
    auto keep = selfRef();
    if (firstModal_)
        if (auto wrapper = pubDelegate()) wrapper->didDismissFullScreenModal();
    if (auto controller = adView_ ? adView_->controller() : nullptr) {
        controller->setTakeOverUp(false);
        controller->setupRefresh();
    }
    if (backgroundView_) {
        backgroundView_->removeFromSuperview();
        backgroundView_.reset();
    }
    if (adView_) adView_->setHidden(false);
    adView_.reset();
    modalHelper_->popOnScreenModalViewController(this);
    if (modalHelper_->hasValidViewController()) {
        if (!modalHelper_->parentWillPop()) modalHelper_->dismissModalViewController(keep);
    } else {
        view()->removeFromSuperview();
        modalHelper_->teardownModal();
    }
    modalHelper_->dismissParentIfNeeded();
    landingPageDidDisappear();
    modalHelper_.reset();
    keepAlive_.reset();
}

// ---- Orientation ---------------------------------------------------------------------------------

void BanzoModalViewController::orientationChanged() {
    if (!foundation::RunLoop::isMainThread()) {
        std::weak_ptr<BanzoModalViewController> weak = selfRef();
        foundation::performOnMainThread(
            [weak] {
                if (auto self = weak.lock()) self->orientationChanged();
            },
            true);
        return;
    }
    auto& application = ui::Application::sharedApplication();
    const int c = application.statusBarOrientation();
    // The device's own orientation counts only when it matches the status bar. A device lying flat
    // reports 5, which matches no status-bar orientation, so the last known value stays.
    if (ui::Device::currentDevice().orientation() == c) lastAccelerometerOrientation_ = c;
    if (shouldTrackOrientation_) trackOrientation(c);
    if (shouldChangeOrientation_ && shouldAutorotateToInterfaceOrientation(c)) recentreForOrientation(view(), c);
    orientationDidChangeTo(c);
    if (modalHelper_) modalHelper_->sendOrientationChangeToOnScreenModal(this);
}

void BanzoModalViewController::trackOrientation(int orientation) {
    if (!modalHelper_) return;
    // The recorded orientation moves only to ones the host supports, which makes it the fallback
    // in fadeOutDidStop. The helper is given the new orientation either way.
    if (orientation != lastPublisherSupportedOrientation_ && modalHelper_->isPublisherSupportedOrientation(orientation))
        lastPublisherSupportedOrientation_ = orientation;
    modalHelper_->passBackOrientation(orientation);
}

// allowedOrientations_ 0 means portrait only, 1 landscape only, and any other value, such as the
// initial 2, allows everything. The exception is a form sheet on a pad, which follows the host's
// supported orientations and is refused without a helper.
bool BanzoModalViewController::shouldAutorotateToInterfaceOrientation(int orientation) {
    switch (allowedOrientations_) {
    case 0: return orientation == 1 || orientation == 2;
    case 1: return orientation == 3 || orientation == 4;
    default:
        if (ui::Device::currentDevice().userInterfaceIdiom() == 1 && modalPresentationStyle() == 2)
            return modalHelper_ && modalHelper_->isPublisherSupportedOrientation(orientation);
        return true;
    }
}

void BanzoModalViewController::willRotateToInterfaceOrientation(int orientation, double) {
    lastAccelerometerOrientation_ = orientation;
    if (modalHelper_ && modalHelper_->hasValidViewController() && windowScreenshot_) layoutScreenshot(orientation);
}

void BanzoModalViewController::viewDidAppear(bool animated) {
    ViewController::viewDidAppear(animated);
    if (!firstModal_) return;
    orientationChanged();
    if (modalContentView_) {
        const ui::Rect bounds = view()->bounds();
        modalContentView_->setCenter(ui::Point{bounds.midX(), bounds.midY()});
        modalContentView_->setBounds(bounds);
    }
    if (modalHelper_ && modalHelper_->hasValidViewController() && windowScreenshot_)
        layoutScreenshot(ui::Application::sharedApplication().statusBarOrientation());
}

void BanzoModalViewController::recentreForOrientation(const std::shared_ptr<ui::View>& view, int orientation) {
    if (!view || !banzoIsPhone()) return;
    const ui::Rect application = ui::Screen::mainScreen().applicationFrame();
    // The old rotation is cleared before the center is set. The bounds are in rotated coordinates:
    // for orientation 3, an application frame of 320 by 460 gives bounds of 460 by 320.
    view->setTransform(ui::AffineTransform::identity());
    view->setCenter(ui::Point{application.midX(), application.midY()});
    view->setTransform(ui::AffineTransform::rotation(radiansFromOrientation(orientation)));
    const ui::Rect converted = convertApplicationFrame(application, orientation);
    view->setBounds(ui::Rect(0, 0, converted.width(), converted.height()));
    view->setNeedsDisplay();
}

void BanzoModalViewController::layoutScreenshot(int orientation) {
    if (!windowScreenshot_) return;
    const ui::Rect frame = convertApplicationFrame(ui::Screen::mainScreen().applicationFrame(), orientation);
    windowScreenshot_->setTransform(ui::AffineTransform::identity());
    windowScreenshot_->setCenter(ui::Point{frame.midX(), frame.midY()});
    // Turns the picture against the view's rotation, so it stays fixed on the physical screen.
    // Taken in 1 and now in 3, the terms are 0 and 3 * pi / 2; the view itself is turned by pi /
    // 2, and together that is a full turn.
    const double angle = std::fmod(radiansFromPortrait(screenshotOrientation_) +
                                       radiansBetweenOrientation(orientation, screenshotOrientation_),
                                   2 * kPi);
    windowScreenshot_->setTransform(ui::AffineTransform::rotation(angle));
}

void BanzoModalViewController::resizeFormSheetIfNeeded() {
    if (ui::Device::currentDevice().userInterfaceIdiom() != 1 || modalPresentationStyle() != 2) return;
    if (resizeFormSheetSize_.width == 0 || resizeFormSheetSize_.height == 0) return;
    auto superview = view()->superview();
    auto outer = superview ? superview->superview() : nullptr;
    if (!outer) return;
    const ui::Rect bounds = outer->bounds();
    // Centred in the outer view: 540 by 620 in 1024 by 768 gives x = 512 - 270 = 242 and y = 384 -
    // 310 = 74.
    superview->setFrame(ui::Rect(bounds.midX() - resizeFormSheetSize_.width / 2,
                                 bounds.midY() - resizeFormSheetSize_.height / 2, resizeFormSheetSize_.width,
                                 resizeFormSheetSize_.height));
}

// ---- Geometry ------------------------------------------------------------------------------------

ui::Rect BanzoModalViewController::convertApplicationFrame(const ui::Rect& a, int orientation) {
    // Maps a frame from fixed screen coordinates to those of the turned interface; landscape swaps
    // width and height. On a 320 by 480 screen in orientation 3, (0, 0, 300, 480) becomes (0, 20,
    // 480, 300), which leaves a strip of 20 at the top.
    const ui::Rect s = ui::Screen::mainScreen().bounds();
    switch (orientation) {
    case 2: return ui::Rect(a.maxX() - s.maxX(), a.maxY() - s.maxY(), a.width(), a.height());
    case 3: return ui::Rect(a.minY() - s.minY(), s.maxX() - a.maxX(), a.height(), a.width());
    case 4: return ui::Rect(a.maxY() - s.maxY(), a.minX() - s.minX(), a.height(), a.width());
    default: return a;
    }
}

std::optional<std::string> BanzoModalViewController::stringFromUIInterfaceOrientation(int orientation) {
    switch (orientation) {
    case 1: return "Portrait";
    case 2: return "PortraitUpsideDown";
    case 3: return "LandscapeRight";
    case 4: return "LandscapeLeft";
    case 5: return "FaceUp";
    case 6: return "FaceDown";
    default: return std::nullopt;
    }
}

double BanzoModalViewController::radiansFromOrientation(int orientation) {
    switch (orientation) {
    case 2: return kPi;
    case 3: return kPi / 2;
    case 4: return -kPi / 2;
    default: return 0;
    }
}

// The reverse of radiansFromOrientation: the landscape signs are swapped, so for each of 1 to 4
// the two add up to nothing or a full turn.
double BanzoModalViewController::radiansFromPortrait(int orientation) {
    switch (orientation) {
    case 2: return kPi;
    case 3: return -kPi / 2;
    case 4: return kPi / 2;
    default: return 0;
    }
}

// Counts quarter turns along the cycle. From 4 to 1 the indexes are 3 and 0, so (0 - 3 + 4) % 4 is
// 1 and the result is pi / 2; adding 4 keeps the remainder from going negative. An orientation not
// in the cycle counts as portrait.
double BanzoModalViewController::radiansBetweenOrientation(int from, int to) {
    static const int cycle[] = {1, 3, 2, 4};
    int start = 0, end = 0;
    for (int i = 0; i < 4; ++i) {
        if (cycle[i] == from) start = i;
        if (cycle[i] == to) end = i;
    }
    return ((end - start + 4) % 4) * kPi / 2;
}

// The frame is in unrotated coordinates, so each orientation leaves by a different edge. With
// bounds (0, 0, 320, 480), orientation 1 gives (0, 480, 320, 480) and 3 gives (-320, 0, 320, 480).
// An unknown orientation returns the bounds, so nothing moves.
ui::Rect BanzoModalViewController::getExitFrame(const ui::Rect& b, int orientation) {
    switch (orientation) {
    case 1: return ui::Rect(b.x(), b.height(), b.width(), b.height());
    case 2: return ui::Rect(b.x(), -b.height(), b.width(), b.height());
    case 3: return ui::Rect(-b.width(), b.y(), b.width(), b.height());
    case 4: return ui::Rect(b.width(), b.y(), b.width(), b.height());
    default: return b;
    }
}

std::shared_ptr<ui::ImageView> BanzoModalViewController::takeWindowScreenshot(bool greyMask) {
    auto window = ui::Application::sharedApplication().keyWindow();
    const ui::Size size = window ? window->bounds().size : ui::Screen::mainScreen().bounds().size;
    ui::GraphicsContext context(size, true);
    if (window) window->renderInContext(context);
    if (greyMask) {
        // Filled after the window is rendered, so the mask lies over it; without a key window the
        // image holds just the mask.
        context.setFillColor(ui::Color::white(0.2, 0.9));
        context.fillRect(ui::Rect(0, 0, size.width, size.height));
    }
    auto view = std::make_shared<ui::ImageView>(context.makeImage());
    view->setOpaque(true);
    return view;
}

std::string BanzoModalViewController::describeController() const {
    return ViewController::describeController() + (relinquished_ ? " closing" : "");
}

} // namespace quillan::banzo
