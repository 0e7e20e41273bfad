/*
 * Puts a full-screen screen up in one of two ways, chosen in the constructor: with a
 * previousViewController_ that controller presents it, without one the helper builds modalWindow_
 * and shows the view there. Each screen has its own helper, and gOnScreen, shared by them all,
 * names the screen on top. Helpers form a stack through previousBanzoModal_, which
 * popOnScreenModalViewController() restores and through which notices reach the screen below. In
 * window mode the order matters: grab the key window before showing the modal one, and bring back
 * the previous window and the status bar before teardownModal(), which forgets the key window.
 */
#include "src/ads/banzo/BanzoModalHelper.h"

#include "platform/foundation/Log.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "src/ads/banzo/BanzoModalViewController.h"
#include "src/ads/banzo/BanzoUtil.h"

#include <cstdlib>

namespace quillan::banzo {

namespace {

// Weak, so a screen that is destroyed without being popped reads as none rather than being kept
// alive here.
std::weak_ptr<BanzoModalViewController> gOnScreen;

} // namespace

float banzoSystemVersion() {
    // strtof stops at the second dot. Text without a leading number gives 0, which the constructor
    // treats as older than 3.0.
    return std::strtof(ui::Device::currentDevice().systemVersion().c_str(), nullptr);
}

bool banzoIsPhone() { return ui::Device::currentDevice().userInterfaceIdiom() != 1; }

bool BanzoModalHelper::isValidViewController(const std::shared_ptr<ui::ViewController>& controller) {
    return controller != nullptr;
}

std::shared_ptr<BanzoModalViewController> BanzoModalHelper::onScreenModalViewController() { return gOnScreen.lock(); }

BanzoModalHelper::BanzoModalHelper(const std::shared_ptr<ui::ViewController>& previousViewController) {
    version_ = banzoSystemVersion();
    // A Banzo screen already up wins over the caller's controller, whatever the system version.
    // Build the helper before its own screen is set as the one on screen, or that screen would
    // become its own predecessor. If neither branch applies, the pointer stays null and window
    // mode follows.
    if (auto onScreen = gOnScreen.lock()) previousViewController_ = onScreen;
    else if (version_ >= 3.0f && isValidViewController(previousViewController))
        previousViewController_ = previousViewController;
    // The cast gives null for a host's ordinary controller, which is what makes
    // isFirstBanzoModal() true.
    previousBanzoModal_ = std::dynamic_pointer_cast<BanzoModalViewController>(previousViewController_);
}

BanzoModalHelper::~BanzoModalHelper() { teardownModal(); }

void BanzoModalHelper::setPreviousViewController(std::shared_ptr<ui::ViewController> controller) {
    previousViewController_ = std::move(controller);
    // Derived again with each change, so the stacking notices do not go to the former predecessor.
    previousBanzoModal_ = std::dynamic_pointer_cast<BanzoModalViewController>(previousViewController_);
}

// ---- Controller-based ----------------------------------------------------------------------------

void BanzoModalHelper::presentModalViewController(const std::shared_ptr<ui::ViewController>& controller) {
    if (!previousViewController_) return;
    // This only logs; the presentation goes ahead either way.
    if (auto window = previousViewController_->view()->window(); window && window->subviews().size() > 1 && banzoIsPhone())
        QLOG(this, "<Banzo> Warning!  Only the UIViewController's view can be attached to the window.  Please fix "
                   "your code by removing any calls to [window addSubview] to remove any weird bugs.");
    previousViewController_->presentModalViewController(controller, true);
}

void BanzoModalHelper::dismissModalViewController(const std::shared_ptr<ui::ViewController>&) {
    // The presenting controller is asked to dismiss, so the argument is not needed.
    if (previousViewController_) previousViewController_->dismissModalViewControllerAnimated(true);
}

// ---- Window-based --------------------------------------------------------------------------------

void BanzoModalHelper::grabCurrentKeyWindow(const std::shared_ptr<ui::View>& adView) {
    // Must run before showModal(): afterwards the key window would be the modal one, and
    // showPreviousWindow() would bring that back. The ad's own window stands in when the
    // application has no key window.
    previousKeyWindow_ = ui::Application::sharedApplication().keyWindow();
    if (!previousKeyWindow_ && adView) previousKeyWindow_ = adView->window();
}

void BanzoModalHelper::prepareModal(const std::shared_ptr<ui::ViewController>& controller) {
    // Does nothing when a controller will present the screen, or when a window exists already, so
    // a repeated call does not replace the window.
    if (previousViewController_ || modalWindow_) return;
    createModalWindow(controller);
}

void BanzoModalHelper::createModalWindow(const std::shared_ptr<ui::ViewController>& controller) {
    // Only the controller's view goes into the window; the helper stores no reference to the
    // controller. This class does not turn the view's touches back on either.
    modalWindow_ = std::make_shared<ui::Window>(ui::Screen::mainScreen().bounds());
    modalWindow_->setBackgroundColor(ui::Color::clear());
    // No touches until the opening has finished.
    controller->view()->setUserInteractionEnabled(false);
    modalWindow_->addSubview(controller->view());
}

void BanzoModalHelper::showModal() {
    if (modalWindow_) modalWindow_->makeKeyAndVisible();
}

void BanzoModalHelper::showPreviousWindow() {
    if (previousKeyWindow_) previousKeyWindow_->makeKeyAndVisible();
}

void BanzoModalHelper::setModalAlpha(double alpha) {
    if (modalWindow_) modalWindow_->setAlpha(alpha);
}

void BanzoModalHelper::setModalFrame(const ui::Rect& frame) {
    if (previousViewController_) {
        // When stacked or presented, the content view of the screen on top is resized, and the
        // return leaves modalWindow_ alone even if there is no content view.
        if (auto onScreen = gOnScreen.lock()) {
            if (auto content = onScreen->modalContentView()) content->setFrame(frame);
            return;
        }
    }
    if (modalWindow_) modalWindow_->setFrame(frame);
}

ui::Rect BanzoModalHelper::getModalBounds() const {
    if (previousViewController_) {
        if (auto onScreen = gOnScreen.lock())
            if (auto content = onScreen->modalContentView()) return content->bounds();
    }
    // Unlike setModalFrame(), a screen without a content view falls through to here, and without a
    // window the result is an empty rectangle.
    return modalWindow_ ? modalWindow_->bounds() : ui::Rect();
}

void BanzoModalHelper::teardownModal() {
    // Can be called repeatedly, as the destructor may follow an explicit teardown. The views are
    // detached before the window is released, so the controller's view does not stay tied to it.
    if (modalWindow_) {
        modalWindow_->resignFirstResponder();
        modalWindow_->setHidden(true);
        modalWindow_->removeFromSuperview();
        for (const auto& subview : modalWindow_->subviews()) subview->removeFromSuperview();
        modalWindow_.reset();
    }
    previousKeyWindow_.reset();
}

// ---- The status bar ------------------------------------------------------------------------------

void BanzoModalHelper::hideStatusBarIfNeededBeforeShowing(const ui::ViewController& controller) {
    // Recorded before the style test: a take-over that leaves the bar alone must not show on
    // dismissal a bar that was hidden before it.
    auto& application = ui::Application::sharedApplication();
    statusBarWasHidden_ = application.isStatusBarHidden();
    if (controller.modalPresentationStyle() != 0) return;
    if (!statusBarWasHidden_) BanzoUtil::setStatusBarHidden(true, false);
}

void BanzoModalHelper::showStatusBarIfNeededWhenDismissing(const ui::ViewController&) {
    // For two stacked style 0 screens over a visible bar, the first helper records false and hides
    // it, and the second records true. Dismissing the second stops here; dismissing the first
    // shows the bar again.
    if (statusBarWasHidden_) return;
    if (!isFirstBanzoModal()) {
        auto previous = previousBanzoModal();
        // The screen underneath has style 0 and wants the bar hidden, so it stays hidden until
        // that one goes.
        if (!previous || previous->modalPresentationStyle() == 0) return;
    }
    BanzoUtil::setStatusBarHidden(false, false);
    // Without a presenting controller the helper itself refits the host's views to the area beside
    // the returned bar.
    if (!previousViewController_) juggleSubviews(previousKeyWindow_);
}

void BanzoModalHelper::juggleSubviews(const std::shared_ptr<ui::Window>& window) {
    if (!window) return;
    const int orientation = ui::Application::sharedApplication().statusBarOrientation();
    const ui::Rect application = ui::Screen::mainScreen().applicationFrame();
    const ui::Rect frame = BanzoModalViewController::convertApplicationFrame(application, orientation);
    const ui::Rect screen =
        BanzoModalViewController::convertApplicationFrame(ui::Screen::mainScreen().bounds(), orientation);
    for (const auto& subview : window->subviews()) {
        // Only views that fill the whole screen in the current orientation are refitted; those of
        // another size were laid out on purpose and stay.
        if (subview->bounds() != ui::Rect(0, 0, screen.width(), screen.height())) continue;
        subview->removeFromSuperview();
        // The centre comes from the unconverted frame and the size from the converted one. An
        // application frame of (0, 20, 320, 460) gives the centre (160, 250). Adding the view
        // again puts it above the skipped ones, while refitted views keep their order among
        // themselves.
        subview->setCenter(ui::Point{application.midX(), application.midY()});
        subview->setBounds(ui::Rect(0, 0, frame.width(), frame.height()));
        window->addSubview(subview);
    }
}

// ---- Orientations ----------------------------------------------------------------------------------

void BanzoModalHelper::checkPublisherSupportedOrientations() {
    // The window's answer takes precedence; the presenting controller is asked only when no key
    // window was grabbed.
    if (previousKeyWindow_) checkPublisherSupportedOrientationsFromWindow(previousKeyWindow_);
    else if (previousViewController_) checkPublisherSupportedOrientationsFromUIViewController(previousViewController_);
}

void BanzoModalHelper::checkPublisherSupportedOrientationsFromWindow(const std::shared_ptr<ui::Window>& window) {
    // Cleared first, so a window in which no subview has a controller ends up supporting no
    // orientation. The first subview with a controller decides for the whole window.
    supported_ = {false, false, false, false};
    for (const auto& subview : window->subviews()) {
        if (auto controller = subview->viewController()) {
            checkPublisherSupportedOrientationsFromUIViewController(controller);
            return;
        }
    }
}

void BanzoModalHelper::checkPublisherSupportedOrientationsFromUIViewController(
    const std::shared_ptr<ui::ViewController>& controller) {
    if (!controller) return;
    // Asked in this order: a host screen may note what it was asked.
    supported_[0] = controller->shouldAutorotateToInterfaceOrientation(1);
    supported_[1] = controller->shouldAutorotateToInterfaceOrientation(2);
    supported_[2] = controller->shouldAutorotateToInterfaceOrientation(4);
    supported_[3] = controller->shouldAutorotateToInterfaceOrientation(3);
}

bool BanzoModalHelper::isPublisherSupportedOrientation(int orientation) const {
    // The slots follow the order of asking, not the orientation's number: 4 is in slot 2 and 3 is
    // in slot 3.
    switch (orientation) {
    case 1: return supported_[0];
    case 2: return supported_[1];
    case 4: return supported_[2];
    case 3: return supported_[3];
    default: return false;
    }
}

// ---- Stacked screens -------------------------------------------------------------------------------

void BanzoModalHelper::setOnScreenModalViewController(const std::shared_ptr<BanzoModalViewController>& controller) {
    gOnScreen = controller;
}

void BanzoModalHelper::popOnScreenModalViewController(const BanzoModalViewController* controller) {
    // With B over A, popping B makes A current again, and popping A then leaves none; popping A
    // while B is up changes nothing. Call it while the controller is still owned, since an expired
    // gOnScreen no longer matches it.
    if (gOnScreen.lock().get() == controller) gOnScreen = previousBanzoModal_;
}

void BanzoModalHelper::sendOrientationChangeToOnScreenModal(const BanzoModalViewController* sender) {
    // Only the bottom screen in window mode passes the change on, straight to the top screen. The
    // sender is left out, so it does not notify itself.
    if (version_ < 3.0f || !isFirstBanzoModal() || previousViewController_) return;
    if (auto onScreen = gOnScreen.lock(); onScreen && onScreen.get() != sender) onScreen->orientationChanged();
}

void BanzoModalHelper::passBackOrientation(int orientation) {
    // Goes one level down, and only to a screen that asked to follow its child.
    if (auto previous = previousBanzoModal(); previous && previous->wantsToTrackChildOrientationChange())
        previous->trackOrientation(orientation);
}

void BanzoModalHelper::willTakeAwayControl() {
    if (auto previous = previousBanzoModal()) previous->willTakeAwayControl();
}

void BanzoModalHelper::willGiveBackControl() {
    if (auto previous = previousBanzoModal()) previous->willGiveBackControl();
}

bool BanzoModalHelper::parentWillPop() const {
    auto previous = previousBanzoModal();
    // The same test as in dismissParentIfNeeded(), so a caller can learn beforehand whether the
    // screen below will go too.
    return previous && previous->shouldDismissWhenChildIsDismissed();
}

void BanzoModalHelper::dismissParentIfNeeded() {
    // The local shared_ptr keeps the parent alive for the whole of its relinquishScreen() call.
    if (auto previous = previousBanzoModal(); previous && previous->shouldDismissWhenChildIsDismissed())
        previous->relinquishScreen();
}

} // namespace quillan::banzo
