/*
 * Shows a web page in a full-screen modal screen and keeps the page, its spinner and its close
 * button in step with that screen. The web view is made in the constructor, so a page may load
 * before the screen is laid out; laying out then decides whether it must load again, and the
 * finish callback ends the wait. The close button moves between the content view and the window as
 * the screen appears, turns and goes. The canvas builds on this: it loads a fixed page from the
 * static host while taking over the screen, then hands that page its URL and title in a script
 * call.
 */
#include "src/ads/banzo/BanzoWebViewController.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "src/ads/banzo/BanzoAnalyticsData.h"
#include "src/ads/banzo/BanzoImageCache.h"
#include "src/ads/banzo/BanzoWire.h"

namespace quillan::banzo {

// ---- Landing page ----------------------------------------------------------------------------------

BanzoWebViewController::BanzoWebViewController(bool transparent) {
    // Kept to compare with the bounds of the first layout: a page loaded before then was laid out
    // for this size.
    initialFrame_ = ui::Screen::mainScreen().bounds();
    webView_ = BanzoWebView::create(initialFrame_);
    webView_->setTransparent(transparent);
    spinner_ = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::White);
}

void BanzoWebViewController::setPubDelegate(std::weak_ptr<BanzoDelegateWrapper> delegate) {
    BanzoModalViewController::setPubDelegate(delegate);
    webView_->setPubDelegate(delegate);
}

void BanzoWebViewController::setAnalytics(std::shared_ptr<BanzoAnalyticsData> analytics) {
    BanzoModalViewController::setAnalytics(analytics);
    // The base class has its copy by now; moving the pointer before that call would leave the base
    // with null.
    webView_->setAnalytics(std::move(analytics));
}

void BanzoWebViewController::load(const std::string& url) {
    // The web view reports to this screen from its first load on.
    auto self = std::static_pointer_cast<BanzoWebViewController>(Responder::shared_from_this());
    webView_->setListener(std::weak_ptr<BanzoWebViewListener>(self));
    webView_->setBanzoViewController(self);
    webView_->loadRequest(ui::WebRequest(showCloseButton() ? url + kCloseFragment : url));
}

void BanzoWebViewController::layoutWebView(const ui::Rect& bounds) {
    const ui::Size size = contentSize();
    // A zero width or height means the ad gave no usable size, so the page fills the bounds and
    // the autoresizing mask stays as it was.
    if (size.width == 0 || size.height == 0) {
        webView_->setFrame(bounds);
        return;
    }
    // Half of the space left over goes on each side: a 300 by 250 page in 320 by 480 bounds at the
    // origin lands at (10, 115). The flexible margins then keep it centred, at the same size, when
    // the parent changes size.
    webView_->setFrame(ui::Rect(bounds.x() + (bounds.width() - size.width) / 2,
                                bounds.y() + (bounds.height() - size.height) / 2, size.width, size.height));
    webView_->setAutoresizingMask(ui::kAutoresizingFlexibleLeftMargin | ui::kAutoresizingFlexibleRightMargin |
                                  ui::kAutoresizingFlexibleTopMargin | ui::kAutoresizingFlexibleBottomMargin);
}

void BanzoWebViewController::loadViewWithBounds(const ui::Rect& bounds) {
    auto content = modalContentView();
    layoutWebView(bounds);
    content->addSubview(webView_);
    view()->setBackgroundColor(webView_->transparent() ? ui::Color::clear() : webView_->backgroundColor());
    if (showCloseButton()) {
        auto image = BanzoImageCache::sharedCache().fetchImageNamed("close");
        closeButton_ = ui::Button::buttonWithType(ui::ButtonType::Custom);
        closeButton_->setImage(image, ui::kControlStateNormal);
        closeButton_->setShowsTouchWhenHighlighted(true);
        // With no image the button is still made, but its frame has no area.
        const ui::Size size = image ? image->size() : ui::Size{0, 0};
        closeButton_->setFrame(ui::Rect(closeButtonOrigin(), size));
        // This screen owns the button, so a strong pointer in the button's action would make a
        // cycle that keeps both alive.
        std::weak_ptr<BanzoWebViewController> weak =
            std::static_pointer_cast<BanzoWebViewController>(Responder::shared_from_this());
        closeButton_->addTarget(
            this,
            [weak](const auto&) {
                if (auto self = weak.lock()) self->closeThis();
            },
            ui::kControlEventTouchUpInside);
        content->addSubview(closeButton_);
        // On a tablet form sheet the button's origin may lie outside the content, so the views
        // around it must not clip what they draw.
        if (ui::Device::currentDevice().userInterfaceIdiom() == 1 && modalPresentationStyle() == 2) {
            webView_->setClipsToBounds(false);
            content->setClipsToBounds(false);
            view()->setClipsToBounds(false);
        }
    }
    // The check is made on the first layout alone; later layouts move the web view without loading
    // the page again.
    if (firstShow_) {
        firstShow_ = false;
        // A page made in advance, laid out for other bounds, loads again at the new size first.
        if (loaded_ && bounds != initialFrame_) {
            webView_->reload();
            // The page stays invisible, and the opening animation held, until
            // banzoWebViewDidFinishLoad() ends the reload. loaded_ is already true by now, so the
            // spinner does not come back.
            webView_->setAlpha(0);
            waitingForReload_ = true;
            delayStartAnimation_ = true;
        }
    }
    // The spinner is there until the first finished load, and a layout before then just places it
    // again. It is 20 points square, hence the 10 taken from each midpoint: 320 wide bounds at the
    // origin put it at x 150.
    if (spinner_) {
        spinner_->setFrame(ui::Rect(bounds.midX() - 10, bounds.midY() - 10, 20, 20));
        spinner_->setAutoresizingMask(ui::kAutoresizingFlexibleLeftMargin | ui::kAutoresizingFlexibleRightMargin);
        spinner_->startAnimating();
        webView_->addSubview(spinner_);
    }
}

void BanzoWebViewController::banzoWebViewDidFinishLoad(ui::WebView&) {
    // waitingForReload_ is set only when loaded_ is already true, so one call runs at most one of
    // these two blocks.
    if (waitingForReload_) {
        waitingForReload_ = false;
        webView_->setAlpha(1.0);
        startOpeningAnimation();
    }
    if (!loaded_) {
        loaded_ = true;
        if (spinner_) {
            spinner_->removeFromSuperview();
            spinner_.reset();
        }
    }
}

void BanzoWebViewController::landingPageWillAppear() { webView_->notifyHtmlOfEvent("landingPageWillAppear"); }

void BanzoWebViewController::landingPageDidAppear() {
    webView_->notifyHtmlOfEvent("landingPageDidAppear");
    // The platform may have shown the sheet before its content was built.
    moveCloseButtonToWindow();
}

void BanzoWebViewController::landingPageWillDisappear() {
    webView_->notifyHtmlOfEvent("landingPageWillDisappear");
    // The closing visit is the analytics host name with "/done" after it, or just "/done" when
    // there is no host name. Without analytics nothing is recorded.
    if (auto stats = analytics(); stats)
        stats->recordVisit(stats->httpHostName().value_or("") + "/done");
}

void BanzoWebViewController::landingPageDidDisappear() { webView_->notifyHtmlOfEvent("landingPageDidDisappear"); }

void BanzoWebViewController::viewDidAppear(bool animated) {
    BanzoModalViewController::viewDidAppear(animated);
    // Must be set before the move, which does nothing until the screen has appeared.
    closeButtonAppeared_ = true;
    moveCloseButtonToWindow();
}

void BanzoWebViewController::viewWillDisappear(bool animated) {
    // Cleared first, so that a rotation or a late landingPageDidAppear() cannot put the button
    // back in the window of a screen that is leaving.
    closeButtonAppeared_ = false;
    moveCloseButtonBack();
    BanzoModalViewController::viewWillDisappear(animated);
}

void BanzoWebViewController::willRotateToInterfaceOrientation(int orientation, double duration) {
    // The button's window position holds for the current orientation only. It returns to the
    // content for the turn, and didRotateFromInterfaceOrientation() works out a new position
    // afterwards.
    moveCloseButtonBack();
    BanzoModalViewController::willRotateToInterfaceOrientation(orientation, duration);
}

void BanzoWebViewController::didRotateFromInterfaceOrientation(int fromOrientation) {
    BanzoModalViewController::didRotateFromInterfaceOrientation(fromOrientation);
    moveCloseButtonToWindow();
}

void BanzoWebViewController::moveCloseButtonToWindow() {
    // Several events call this in varying order, so a repeated call, or one before the screen has
    // appeared, does nothing.
    if (!closeButton_ || closeButtonInWindow_ || !closeButtonAppeared_) return;
    if (ui::Device::currentDevice().userInterfaceIdiom() != 1 || modalPresentationStyle() != 2) return;
    auto content = closeButton_->superview();
    auto window = view()->window();
    const ui::Rect frame = closeButton_->frame();
    // Only a button that starts left of or above the content moves: one at (-10, -10) goes to the
    // window, one at (0, 5) stays.
    if (!content || !window || (frame.x() >= 0 && frame.y() >= 0)) return;
    // The frame in content coordinates is saved before the window position overwrites it;
    // moveCloseButtonBack() restores it exactly, so repeated moves do not drift.
    closeButtonFrame_ = frame;
    const ui::Rect onScreen = content->convertRectToView(frame, window.get());
    closeButton_->removeFromSuperview();
    closeButton_->setFrame(onScreen);
    window->addSubview(closeButton_);
    closeButtonInWindow_ = true;
}

void BanzoWebViewController::moveCloseButtonBack() {
    if (!closeButton_ || !closeButtonInWindow_) return;
    closeButtonInWindow_ = false;
    closeButton_->removeFromSuperview();
    closeButton_->setFrame(closeButtonFrame_);
    if (auto content = modalContentView()) content->addSubview(closeButton_);
}

std::string BanzoWebViewController::describeController() const {
    return BanzoModalViewController::describeController() + " page=" + webView_->request().url;
}

// ---- Canvas ----------------------------------------------------------------------------------------

BanzoCanvasController::BanzoCanvasController(bool transparent) : BanzoWebViewController(transparent) {
    useWindowScreenshot_ = true;
}

void BanzoCanvasController::presentCanvasFromView(const std::shared_ptr<BanzoView>& adView, const std::string& url,
                                                  const std::string& title,
                                                  std::weak_ptr<BanzoDelegateWrapper> delegate) {
    auto parsed = foundation::URL::parse(url);
    // This address is not loaded here; it is kept for callbackScript(). Text that does not parse
    // is used as given, and "#sdk" is appended either way.
    canvasURL_ = (parsed ? parsed->absoluteString() : url) + "#sdk";
    canvasTitle_ = title;
    auto self = std::static_pointer_cast<BanzoCanvasController>(Responder::shared_from_this());
    // The listener is set before the request, since the finish callback is what gives the page its
    // URL and title.
    webView_->setListener(std::weak_ptr<BanzoWebViewListener>(self));
    webView_->setBanzoViewController(self);
    ui::WebRequest request(banzoStaticHostURL(kCanvasPath));
    // Asks caches on the way to check with the static host before answering from a stored copy.
    request.headers["Cache-Control"] = "no-cache";
    request.timeoutInterval = kCanvasTimeout;
    webView_->loadRequest(request);
    commandeerScreenFromAdView(adView, 1, std::move(delegate));
}

void BanzoCanvasController::loadViewWithBounds(const ui::Rect& bounds) {
    BanzoWebViewController::loadViewWithBounds(bounds);
    const ui::Rect screen = convertApplicationFrame(ui::Screen::mainScreen().bounds(),
                                                    ui::Application::sharedApplication().statusBarOrientation());
    // Replaces the frame the base class has just set, so it must come after that call. The 320 by
    // 295 page is centred on the screen, not in the bounds: a 320 by 480 screen gives the origin
    // (0, 92.5).
    webView_->setFrame(ui::Rect(screen.midX() - 160, screen.midY() - 147.5, 320, 295));
    webView_->setAutoresizingMask(ui::kAutoresizingFlexibleLeftMargin | ui::kAutoresizingFlexibleRightMargin |
                                  ui::kAutoresizingFlexibleTopMargin | ui::kAutoresizingFlexibleBottomMargin);
}

bool BanzoCanvasController::shouldAutorotateToInterfaceOrientation(int orientation) {
    if (!shouldChangeOrientation()) return orientation == screenshotOrientation();
    return BanzoWebViewController::shouldAutorotateToInterfaceOrientation(orientation);
}

std::string BanzoCanvasController::callbackScript() const {
    // A title such as It's has its quote escaped, so it cannot end the script string early and
    // break the call.
    return "cb(" + banzoScriptString(canvasURL_, '\'') + ", " + banzoScriptString(canvasTitle_, '\'') + ")";
}

void BanzoCanvasController::banzoWebViewDidFinishLoad(ui::WebView& webView) {
    // Read before the flag is set: the base class handles each finished load, but the page gets
    // its callback after the first one only.
    const bool first = !canvasLoaded_;
    canvasLoaded_ = true;
    BanzoWebViewController::banzoWebViewDidFinishLoad(webView);
    if (!first) return;
    // A page that loaded without defining "banzo" is not the expected canvas page, so the screen
    // is given back. typeof gives "undefined" for an undeclared name where using the name itself
    // would throw.
    if (webView_->stringByEvaluatingJavaScriptFromString("typeof(banzo)") == "undefined") {
        relinquishScreen();
        return;
    }
    webView_->stringByEvaluatingJavaScriptFromString(callbackScript());
}

void BanzoCanvasController::banzoWebViewDidFailLoad(ui::WebView&, const foundation::Error&) {
    // With no page yet there is nothing to show, so the screen is given back; a failure after the
    // first finished load leaves the canvas up.
    if (!canvasLoaded_) relinquishScreen();
}

ui::LoadOutcome BanzoWebViewController::loadOutcome() const {
    return webView_ ? ui::webPageOutcome(*webView_) : ui::LoadOutcome::notLoaded("it was given no page to load");
}

} // namespace quillan::banzo
