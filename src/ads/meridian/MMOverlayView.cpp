/*
 * Shows an ad's landing page above the app, either as a bordered modal panel or as a full-screen
 * sheet. For both kinds, create() builds the subviews, and showWithRequest() starts the load,
 * sizes the panel and attaches it to a window. The web view's callbacks then filter each
 * navigation and, once a page has loaded, start the one-second close poll and the motion readings.
 * Closing ends the poll, lets the accelerometer and the orientation observer go, and tells the ad
 * view through overlayClosed(). closed_ ties these paths together: the first load can close the
 * overlay before it is shown, so the show methods check it.
 */
#include "src/ads/meridian/MMOverlayView.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Application.h"
#include "platform/ui/Font.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Window.h"
#include "src/ads/meridian/MMAd.h"
#include "src/ads/meridian/MeridianAdView.h"

#include <cmath>
#include <numbers>

namespace quillan::meridian {

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Tests the colour model, not the components: an RGB colour with three equal parts is not grey
// here.
bool isGrey(const ui::Color& colour) { return colour.model() == ui::Color::kModelMonochrome; }

// The four edges of a rectangle as separate segments on half points.
void strokeEdges(ui::GraphicsContext& context, const ui::Rect& r) {
    // A one-point line centred on a half point fills one whole row instead of blurring over two.
    // For {10, 10, 100, 20} the top runs at y 9.5, just outside the rectangle, while the bottom
    // runs at y 29.5 and the sides at x 10.5 and 109.5, just inside it.
    const double x = r.origin.x, y = r.origin.y, w = r.size.width, h = r.size.height;
    context.strokeLine({x + 0.5, y - 0.5}, {x + w, y - 0.5});
    context.strokeLine({x + 0.5, y + h - 0.5}, {x + w, y + h - 0.5});
    context.strokeLine({x + w - 0.5, y}, {x + w - 0.5, y + h});
    context.strokeLine({x + 0.5, y}, {x + 0.5, y + h});
}

// Moves the view without changing its size. Rounding the half sizes up keeps fractions out of the
// centre: a frame 375 wide starting at 0 gives 188, not 187.5.
void centreOnApplicationFrame(ui::View& view) {
    ui::Rect app = ui::Screen::mainScreen().applicationFrame();
    view.setCenter({app.origin.x + std::ceil(app.size.width / 2), app.origin.y + std::ceil(app.size.height / 2)});
}

} // namespace

// ---- Common ---------------------------------------------------------------------------------------

MMOverlayView::MMOverlayView(const std::shared_ptr<MMAd>& ad) : ui::View(ui::Rect{0, 0, 0, 0}), ad_(ad) {
    setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
}

// The web view loses its delegate before it is stopped, so a callback raised by the stop can't
// reach an object that is already being destroyed and whose shared_from_this() would throw.
MMOverlayView::~MMOverlayView() {
    stopCloseOverlayTimer();
    releaseAccelerometer();
    removeOrientationObserver();
    if (webView_) {
        webView_->setDelegate({});
        webView_->stopLoading();
    }
}

// Uses shared_from_this(), so it can't run in a constructor; the create() functions call it once
// the shared pointer exists.
void MMOverlayView::makeWebView(bool transparent) {
    webView_ = std::make_shared<ui::WebView>(ui::Rect{0, 0, 0, 0});
    webView_->setFetchPolicy(ui::WebFetchPolicy::backgroundTraffic(kMeridianRequestDeadline));
    webView_->setScalesPageToFit(true);
    webView_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
    webView_->setDelegate(std::dynamic_pointer_cast<ui::WebViewDelegate>(shared_from_this()));
    // Both settings are needed for what lies behind to show through. They cover only the view; the
    // page's own body background is cleared by script after the load.
    if (transparent) {
        webView_->setBackgroundColor(ui::Color::clear());
        webView_->setOpaque(false);
    }
    addSubview(webView_);
}

bool MMOverlayView::isClosePollRunning() const { return shouldCloseOverlayTimer_ && shouldCloseOverlayTimer_->isValid(); }

void MMOverlayView::loadWithRequest(const ui::WebRequest& request) {
    if (webView_) webView_->loadRequest(request);
}

// Stops a running poll first, so there is at most one timer. The timer holds the overlay weakly: a
// scheduled repeating timer would otherwise keep a dismissed overlay alive.
void MMOverlayView::startCloseOverlayTimer() {
    stopCloseOverlayTimer();
    shouldCloseOverlayTimer_ = foundation::Timer::scheduled(
        1.0, true, [weak = std::weak_ptr<MMOverlayView>(std::static_pointer_cast<MMOverlayView>(shared_from_this()))](
                       foundation::Timer&) {
            if (auto self = weak.lock()) self->shouldCloseOverlay();
        });
}

void MMOverlayView::stopCloseOverlayTimer() {
    if (shouldCloseOverlayTimer_) shouldCloseOverlayTimer_->invalidate();
    shouldCloseOverlayTimer_.reset();
}

// One step of the poll, with three outcomes. An empty answer (no web view, or a page without the
// function) ends the poll until another load starts it again; a false one waits for the next
// second; a true one closes the overlay.
void MMOverlayView::shouldCloseOverlay() {
    // Keeps the overlay alive to the end of the method, even if the ad view drops its reference
    // during overlayClosed().
    auto keep = shared_from_this();
    std::string answer = webView_ ? webView_->stringByEvaluatingJavaScriptFromString("shouldCloseOverlay()") : "";
    if (answer.empty()) {
        stopCloseOverlayTimer();
        return;
    }
    if (!foundation::parseBool(answer)) return;
    auto view = adView();
    if (!view) return;
    // Everything the overlay holds is given up before the ad view hears of the close, so the
    // banner's ad can have the accelerometer back from then on.
    closed_ = true;
    stopCloseOverlayTimer();
    releaseAccelerometer();
    removeOrientationObserver();
    view->overlayClosed();
}

// A true answer sticks, while a false or empty one is asked for again on the next call. That is
// why a call before the page has loaded does no harm to a later one. The accelerometer callback
// reads the stored flag and doesn't run this script for each reading.
bool MMOverlayView::shouldAccelerate() {
    if (shouldAccelerate_ || !webView_) return shouldAccelerate_;
    std::string answer = webView_->stringByEvaluatingJavaScriptFromString("shouldAccelerate()");
    shouldAccelerate_ = !answer.empty() && foundation::parseBool(answer);
    return shouldAccelerate_;
}

void MMOverlayView::loadingDone() {
    if (spinner_) spinner_->stopAnimating();
}

// orientation_ is what the last sizeToFitOrientation() laid out for, so a repeated notification
// for the same orientation is dropped. Values outside 1 to 4 are no orientation to lay out for and
// leave the overlay as it is.
bool MMOverlayView::shouldRotateToOrientation(int orientation) const {
    if (orientation == orientation_) return false;
    return orientation >= 1 && orientation <= 4;
}

// The overlay is a direct subview of a window and turns itself to match the status bar. Three
// quarters of a turn one way ends where one quarter the other way does, so the two landscape cases
// are mirror images.
ui::AffineTransform MMOverlayView::transformForOrientation() {
    switch (ui::Application::sharedApplication().statusBarOrientation()) {
    case ui::kInterfaceOrientationLandscapeRight: return ui::AffineTransform::rotation(std::numbers::pi / 2);
    case ui::kInterfaceOrientationLandscapeLeft: return ui::AffineTransform::rotation(3 * std::numbers::pi / 2);
    case ui::kInterfaceOrientationPortraitUpsideDown: return ui::AffineTransform::rotation(-std::numbers::pi);
    default: return ui::AffineTransform::identity();
    }
}

// Gives the page's styles something to select on: the body carries the orientation attribute in
// landscape, with 90 for either direction, and has none in portrait.
void MMOverlayView::updateWebOrientation() {
    if (!webView_) return;
    if (ui::isLandscape(ui::Application::sharedApplication().statusBarOrientation()))
        webView_->stringByEvaluatingJavaScriptFromString("document.body.setAttribute('orientation', 90);");
    else
        webView_->stringByEvaluatingJavaScriptFromString("document.body.removeAttribute('orientation');");
}

// The notification reports the device, but the status bar decides: turning the device while the
// app's interface stays put changes nothing. The new frame and transform are set inside the
// animation block, with the status bar's own duration, so both turn together.
void MMOverlayView::deviceOrientationDidChange() {
    auto& application = ui::Application::sharedApplication();
    if (!shouldRotateToOrientation(application.statusBarOrientation())) return;
    updateWebOrientation();
    ui::View::beginAnimations("MMOverlayRotate");
    ui::View::setAnimationDuration(application.statusBarOrientationAnimationDuration());
    sizeToFitOrientation(true);
    ui::View::commitAnimations();
}

// The flag makes repeated calls register once. The observer is keyed by this object's address, so
// it must be removed before the object goes; the closing paths and the destructor do so.
void MMOverlayView::addOrientationObserver() {
    if (observingOrientation_) return;
    observingOrientation_ = true;
    std::weak_ptr<MMOverlayView> weak = std::static_pointer_cast<MMOverlayView>(shared_from_this());
    foundation::NotificationCenter::defaultCenter().addObserver(
        this, ui::kDeviceOrientationDidChangeNotification, nullptr, [weak](const foundation::Notification&) {
            if (auto self = weak.lock()) self->deviceOrientationDidChange();
        });
}

void MMOverlayView::removeOrientationObserver() {
    if (!observingOrientation_) return;
    observingOrientation_ = false;
    foundation::NotificationCenter::defaultCenter().removeObserver(this);
}

// An ad view that is gone counts as a refusal.
bool MMOverlayView::adViewAllowsAccelerometer() const {
    auto view = adView();
    return view && view->isAccelerometerEnabled();
}

// The accelerometer is shared and has one delegate, so taking it displaces the banner's ad.
// tookAccelerometer_ records the taking, and releaseAccelerometer() acts only when it is set.
void MMOverlayView::takeAccelerometer(double interval) {
    auto& accelerometer = ui::Accelerometer::sharedAccelerometer();
    accelerometer.setUpdateInterval(interval);
    accelerometer.setDelegate(std::dynamic_pointer_cast<ui::AccelerometerDelegate>(shared_from_this()));
    tookAccelerometer_ = true;
}

// May be called more than once, as closing and then destruction do: the flag is cleared the first
// time and later calls change nothing.
void MMOverlayView::releaseAccelerometer() {
    // Only while it is still ours: the banner's ad may have it again.
    auto& accelerometer = ui::Accelerometer::sharedAccelerometer();
    if (tookAccelerometer_ && accelerometer.isDelegate(this)) accelerometer.setDelegate({});
    tookAccelerometer_ = false;
}

// Ends the overlay without calling overlayClosed() itself, unlike the paths that the page or the
// user sets off. It is marked closed first, so a show still in progress can tell.
void MMOverlayView::tearDown() {
    closed_ = true;
    stopCloseOverlayTimer();
    releaseAccelerometer();
    removeOrientationObserver();
    if (webView_) webView_->stopLoading();
    removeFromSuperview();
}

// Falls back to the first window when none is key. With no windows at all the result is null and
// the show methods skip attaching the overlay.
std::shared_ptr<ui::View> MMOverlayView::targetWindow() {
    auto& application = ui::Application::sharedApplication();
    if (auto key = application.keyWindow()) return key;
    auto windows = application.windows();
    return windows.empty() ? nullptr : windows.front();
}

// Decides where each navigation goes: refused, loaded here, or handed to the system. Returning
// false tells the web view not to load the request.
bool MMOverlayView::webViewShouldStartLoadWithRequest(ui::WebView& webView, const ui::WebRequest& request,
                                                      ui::WebViewNavigationType) {
    // Handing a link over closes the overlay, which may drop the last outside reference while this
    // method is still running.
    auto keep = shared_from_this();
    // A landing page is a web page; the store's scheme goes to the system below. A file, a
    // script or another app's scheme is neither loaded here nor handed on.
    const std::string scheme = request.scheme();
    const bool web = scheme == "http" || scheme == "https";
    if (!web && scheme != "itms" && scheme != "about") {
        // Said within the page's log allowance: a page may ask again and again.
        webView.logAboutPage("the landing page's navigation to " + request.url + " refused");
        return false;
    }
    // Comes after the refusal, so a refused address doesn't set the full-screen overlay's spinner
    // going.
    willRoute();
    const std::string& url = request.url;
    // Must come before the map and store tests. Those search the whole URL, so a click address
    // that carries a store link in its query would match them and leave the app instead of loading
    // here.
    if (web && contains(url, meridianAdServerHost() + "/handleClick.php5")) return true;
    // The delegate is told before openURL(), since opening the target can send the app to the
    // background. The false result keeps the web view from loading the same address as well.
    auto handOver = [&](const std::string& target) {
        if (auto view = adView())
            if (auto delegate = view->delegate()) delegate->applicationWillTerminateFromAd();
        ui::Application::sharedApplication().openURL(target);
        closeForSystemLink();
        return false;
    };
    if (web && contains(url, kMeridianMapServiceHost))
        return handOver(foundation::replacingOccurrences(url, "http://", "maps://"));
    // The store is recognised by its own scheme, by a web address that mentions that scheme, or by
    // one of its web hosts. Other web pages and about: addresses fall through and load in the
    // overlay.
    if (scheme == "itms" ||
        (web && (contains(url, "itms://") || contains(url, kMeridianStoreHost) || contains(url, kMeridianStoreDownloadsHost))))
        return handOver(url);
    return true;
}

// Holding the accelerometer is not enough: the page must have asked for readings and the ad view
// must still allow them, which is checked anew for each reading. Values go out unsmoothed with six
// decimals, so 0.5, -1, 0 becomes didAccelerate(0.500000,-1.000000,0.000000).
void MMOverlayView::accelerometerDidAccelerate(ui::Accelerometer&, const ui::Acceleration& acceleration) {
    if (!webView_ || !shouldAccelerate_ || !adViewAllowsAccelerometer()) return;
    webView_->stringByEvaluatingJavaScriptFromString(
        foundation::stringWithFormat("didAccelerate(%f,%f,%f)", acceleration.x, acceleration.y, acceleration.z));
}

// ---- Modal ----------------------------------------------------------------------------------------

MMModalOverlayView::MMModalOverlayView(const std::shared_ptr<MMAd>& ad) : MMOverlayView(ad) {}

// Builds the overlay in two steps because the web view's delegate needs a finished shared pointer.
// Frames stay empty until showWithRequest() lays them out. Without an ad it has a title bar and a
// stock title.
std::shared_ptr<MMModalOverlayView> MMModalOverlayView::create(const std::shared_ptr<MMAd>& ad) {
    auto overlay = std::make_shared<MMModalOverlayView>(ad);
    overlay->setBackgroundColor(ui::Color::clear());
    overlay->setOpaque(false);
    overlay->setAutoresizesSubviews(true);
    // The border is drawn by drawRect(), so a change of size must draw it again rather than
    // stretch the old picture.
    overlay->setContentMode(ui::ContentMode::Redraw);
    const bool titlebar = ad ? ad->showTitlebar() : true;
    // The label and the close button exist together or not at all, and layOut() and drawRect()
    // test for them instead of keeping a flag. Without the bar there is no button, and closing is
    // left to the page's close poll, a failed load or a link handed to the system.
    if (titlebar) {
        auto button = ui::Button::buttonWithType(ui::ButtonType::Custom);
        button->setTitle("X", ui::kControlStateNormal);
        button->setTitle("X", ui::kControlStateHighlighted);
        button->setTitleColor(ui::Color::whiteColor(), ui::kControlStateNormal);
        button->setTitleColor(ui::Color::whiteColor(), ui::kControlStateHighlighted);
        button->titleLabel()->setFont(ui::Font::boldSystemFontOfSize(12));
        button->setShowsTouchWhenHighlighted(true);
        button->setAutoresizingMask(ui::kAutoresizingFlexibleLeftMargin | ui::kAutoresizingFlexibleBottomMargin);
        // The overlay owns the button, so a strong reference in its action would form a cycle and
        // neither would be freed.
        std::weak_ptr<MMModalOverlayView> weak = overlay;
        button->addTarget(overlay.get(), [weak](auto&&...) {
            if (auto self = weak.lock()) self->cancel();
        }, ui::kControlEventTouchUpInside);
        overlay->closeButton_ = button;
        overlay->addSubview(button);

        overlay->titleLabel_ = std::make_shared<ui::Label>(ui::Rect{0, 0, 0, 0});
        overlay->titleLabel_->setText(ad ? ad->overlayTitle() : "Advertisement");
        overlay->titleLabel_->setBackgroundColor(ui::Color::clear());
        overlay->titleLabel_->setTextColor(ui::Color::whiteColor());
        overlay->titleLabel_->setFont(ui::Font::boldSystemFontOfSize(14));
        overlay->addSubview(overlay->titleLabel_);
    }
    overlay->makeWebView(ad && ad->shouldMakeOverlayTransparent());
    overlay->shouldAccelerate();
    overlay->spinner_ = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::WhiteLarge);
    overlay->spinner_->setAutoresizingMask(ui::kAutoresizingFlexibleLeftMargin | ui::kAutoresizingFlexibleRightMargin |
                                           ui::kAutoresizingFlexibleTopMargin | ui::kAutoresizingFlexibleBottomMargin);
    overlay->addSubview(overlay->spinner_);
    return overlay;
}

std::string MMModalOverlayView::title() const { return titleLabel_ ? titleLabel_->text() : ""; }
void MMModalOverlayView::setTitle(std::string title) {
    if (titleLabel_) titleLabel_->setText(std::move(title));
}

// After layOut() this is the height of the whole bar, not of the text, and 0 without a title bar;
// drawRect() relies on both.
double MMModalOverlayView::titleHeight() const { return titleLabel_ ? titleLabel_->frame().size.height : 0; }

// Sizes the panel from the page's answers or, failing those, to the application frame less 10
// points on each side. On a 320 by 460 frame that is 300 by 440; in landscape it becomes 440 by
// 300, which the quarter turn brings back to 300 by 440 on the window.
void MMModalOverlayView::sizeToFitOrientation(bool transform) {
    // A view's frame is only meaningful without a transform, so the old rotation comes off before
    // the new frame is set and the new one goes on last.
    if (transform) setTransform(ui::AffineTransform::identity());
    ui::Rect app = ui::Screen::mainScreen().applicationFrame();
    orientation_ = ui::Application::sharedApplication().statusBarOrientation();
    auto ad = this->ad();
    ui::Point location = ad ? ad->modalLocation() : ui::Point{};
    // One positive coordinate is enough to count as placed. "0,0" and no answer look the same and
    // give a centred panel.
    const bool placed = location.x > 0 || location.y > 0;
    if (!placed) location = {10, 10};
    ui::Size size = ad ? ad->modalSize() : ui::Size{};
    // Both sides must be given: an answer of "200" reads as 200 by 0 and falls back to the default
    // size.
    if (size.width == 0 || size.height == 0) size = {app.size.width - 20, app.size.height - 20};
    if (ui::isLandscape(orientation_)) {
        std::swap(location.x, location.y);
        std::swap(size.width, size.height);
    }
    setFrame(ui::Rect(location, size));
    if (!placed) centreOnApplicationFrame(*this);
    if (transform) setTransform(transformForOrientation());
}

// With a 300 by 440 panel and text 18 high, the bar is 26, the title 244 wide, the button 18
// square at x 272, and the web view {11, 36, 278, 393}. Without a bar the web view is {11, 10,
// 278, 419}. Either way it ends at y 429, leaving 11 points for the border.
void MMModalOverlayView::layOut() {
    const double width = frame().size.width, height = frame().size.height;
    const double inner = width - 22;
    if (titleLabel_ && closeButton_) {
        titleLabel_->sizeToFit();
        closeButton_->sizeToFit();
        // Must be read before the frame is set below, which makes the label 8 points taller than
        // its text.
        const double th = titleLabel_->frame().size.height;
        const double bar = th + 8;
        titleLabel_->setFrame({kTitleInset, 10, inner - (th + 16), th + 8});
        closeButton_->setFrame({width - (th + 10), 10, th, th});
        webView_->setFrame({11, 10 + bar, inner, height - (bar + 1 + 20)});
    } else {
        webView_->setFrame({11, 10, inner, height - 21});
    }
}

void MMModalOverlayView::showWithRequest(const ui::WebRequest& request) {
    auto keep = shared_from_this();
    loadWithRequest(request);
    // The first load may already have been handed to the system, which closed the overlay.
    if (closed_) return;
    auto view = adView();
    // Order matters: layOut() reads the frame set here, the spinner is centred on the web view
    // layOut() placed, and the scaling transform below must not be on yet while frames are read.
    sizeToFitOrientation(false);
    layOut();
    spinner_->sizeToFit();
    spinner_->startAnimating();
    spinner_->setCenter(webView_->center());
    if (auto window = targetWindow()) window->addSubview(std::static_pointer_cast<ui::View>(keep));
    if (view)
        if (auto delegate = view->delegate()) delegate->adModalWillAppear();
    dialogWillAppear();

    // The bounce grows the panel to 1.1 in 0.2 seconds, shrinks it to 0.9 in 0.15 and settles at
    // full size in another 0.15. Each stage starts from the stop handler of the one before and
    // scales the same rotation, so the panel keeps its orientation throughout. The start is 0.001
    // because a scale of 0 can't be inverted.
    const ui::AffineTransform rotation = transformForOrientation();
    setTransform(rotation.scaled(0.001, 0.001));
    std::weak_ptr<MMModalOverlayView> weak = std::static_pointer_cast<MMModalOverlayView>(keep);
    ui::View::beginAnimations("MMModalBounce1");
    ui::View::setAnimationDuration(0.2);
    // The handlers hold the overlay weakly, so an overlay that goes away in mid-bounce simply ends
    // the chain.
    ui::View::setAnimationDidStopHandler([weak, rotation](const std::string&, bool) {
        auto self = weak.lock();
        if (!self) return;
        ui::View::beginAnimations("MMModalBounce2");
        ui::View::setAnimationDuration(0.15);
        ui::View::setAnimationDidStopHandler([weak, rotation](const std::string&, bool) {
            auto self = weak.lock();
            if (!self) return;
            ui::View::beginAnimations("MMModalBounce3");
            ui::View::setAnimationDuration(0.15);
            self->setTransform(rotation);
            ui::View::commitAnimations();
        });
        self->setTransform(rotation.scaled(0.9, 0.9));
        ui::View::commitAnimations();
    });
    setTransform(rotation.scaled(1.1, 1.1));
    ui::View::commitAnimations();

    addOrientationObserver();
    if (view)
        if (auto delegate = view->delegate()) delegate->adModalDidAppear();
}

void MMModalOverlayView::drawRect(ui::GraphicsContext& context, const ui::Rect& r) {
    auto ad = this->ad();
    const ui::Color border = ad ? ad->modalBorderColor() : ui::Color::black();
    // A border colour in the monochrome model gives a dark grey panel; other colours are used
    // themselves. Both are drawn at 0.8 alpha, so the app shows through a little.
    const ui::Color fill = isGrey(border) ? ui::Color::rgb(0.3f, 0.3f, 0.3f, 0.8f) : border.withAlpha(0.8f);
    const ui::Color edge = ui::Color::rgb(0.3f, 0.3f, 0.3f, 1.0f);
    // The page's answer for the border's alpha is used as the width of the edge lines, not as an
    // opacity.
    const double lineWidth = ad ? ad->alphaForModalBorder() : 1.0;

    context.saveGState();
    context.setFillColor(fill);
    context.beginPath();
    context.addRoundedRect({r.origin.x - 0.5, r.origin.y - 0.5, r.size.width, r.size.height}, kCornerRadius);
    context.fillPath();

    const double th = titleHeight();
    const double webHeight = webView_ ? webView_->frame().size.height : 0;
    const ui::Rect h{std::ceil(r.origin.x + kBorderWidth), std::ceil(r.origin.y + kBorderWidth), r.size.width - 20, th};
    context.setLineWidth(lineWidth);
    if (titleLabel_) {
        ui::Color bar = ad ? ad->titlebarColor() : ui::Color::black();
        // A monochrome bar colour turns black, and others are made opaque so the panel's fill
        // doesn't show through behind the title.
        bar = isGrey(bar) ? ui::Color::black() : bar.withAlpha(1.0f);
        context.setFillColor(bar);
        context.fillRect(h);
        context.setStrokeColor(bar);
        strokeEdges(context, h);
        context.setStrokeColor(edge);
        // The second box starts where the bar ends and goes round the web view.
        strokeEdges(context, {h.origin.x, h.origin.y + h.size.height, h.size.width, webHeight + 1});
    } else {
        context.setStrokeColor(edge);
        // titleHeight() is 0 here, so the box starts at the top of the content and covers the web
        // view alone.
        strokeEdges(context, {h.origin.x, h.origin.y - th, h.size.width, th + webHeight + 1});
    }
    context.restoreGState();
}

void MMModalOverlayView::cancel() { dismissWithSuccess(false, true); }
void MMModalOverlayView::dialogDidSucceed() { dismissWithSuccess(true, true); }

// The delegate hears the outcome before the overlay starts to go. The ad view is told separately,
// through dismiss().
void MMModalOverlayView::dismissWithSuccess(bool success, bool animated) {
    auto keep = shared_from_this();
    if (auto delegate = this->delegate()) {
        if (success) delegate->overlayDidSucceed(*this);
        else delegate->overlayDidCancel(*this);
    }
    dismiss(animated);
}

void MMModalOverlayView::dismissWithError(const foundation::Error& error, bool animated) {
    auto keep = shared_from_this();
    if (auto delegate = this->delegate()) delegate->overlayDidFailWithError(*this, error);
    dismiss(animated);
}

// With animation, the view stays in its window for the 0.3 second fade and is removed by the stop
// handler. dialogWillDisappear() doesn't wait for that: the poll and the readings end, and the ad
// view is told, as the fade begins.
void MMModalOverlayView::dismiss(bool animated) {
    auto keep = shared_from_this();
    closed_ = true;
    if (animated) {
        std::weak_ptr<MMModalOverlayView> weak = std::static_pointer_cast<MMModalOverlayView>(keep);
        ui::View::beginAnimations("MMModalDismiss");
        ui::View::setAnimationDuration(0.3);
        ui::View::setAnimationDidStopHandler([weak](const std::string&, bool) {
            if (auto self = weak.lock()) self->postDismissCleanup();
        });
        setAlpha(0);
        ui::View::commitAnimations();
    } else {
        postDismissCleanup();
    }
    dialogWillDisappear();
}

void MMModalOverlayView::postDismissCleanup() {
    removeOrientationObserver();
    removeFromSuperview();
}

// The accelerometer is let go before overlayClosed(), so it is free by the time the ad view hears
// of the close.
void MMModalOverlayView::dialogWillDisappear() {
    auto keep = shared_from_this();
    stopCloseOverlayTimer();
    releaseAccelerometer();
    if (auto view = adView()) view->overlayClosed();
}

// Runs again when a link inside the overlay finishes loading. Restarting the poll then matters: an
// earlier page without shouldCloseOverlay() has ended it, and the new page may define the
// function.
void MMModalOverlayView::webViewDidFinishLoad(ui::WebView&) {
    auto keep = shared_from_this();
    loadingDone();
    spinner_->setHidden(true);
    startCloseOverlayTimer();
    auto ad = this->ad();
    if (ad && ad->shouldMakeOverlayTransparent())
        webView_->stringByEvaluatingJavaScriptFromString("document.body.style.backgroundColor='transparent'");
    updateWebOrientation();
    // Asked again now that the page can answer.
    shouldAccelerate();
    // The ad view's permission alone decides whether the accelerometer is taken. Whether readings
    // reach the page depends on shouldAccelerate_, checked as each one arrives.
    if (adViewAllowsAccelerometer()) {
        QLOG(this, "starting accelerometer");
        takeAccelerometer(1.0 / 30.0);
    } else {
        QLOG(this, "NOT starting accelerometer");
    }
}

void MMModalOverlayView::webViewDidFailLoadWithError(ui::WebView&, const foundation::Error& error) {
    // WebKit reports this error when a navigation is turned down by policy, as
    // webViewShouldStartLoadWithRequest() does for refused and handed-over links. Treating it as a
    // failure would dismiss the overlay over a link that was dealt with on purpose.
    if (error.domain == ui::kWebKitErrorDomain && error.code == ui::kWebKitErrorFrameLoadInterrupted) return;
    dismissWithError(error, true);
}

// ---- Full screen ----------------------------------------------------------------------------------

MMFullscreenOverlayView::MMFullscreenOverlayView(const std::shared_ptr<MMAd>& ad) : MMOverlayView(ad) {}

// The title, the bar flag and the tint are read from the ad now and kept, because the toolbar is
// only built in showWithRequest(). Without an ad the tint stays unset and the bar is plain black.
std::shared_ptr<MMFullscreenOverlayView> MMFullscreenOverlayView::create(const std::shared_ptr<MMAd>& ad) {
    auto overlay = std::make_shared<MMFullscreenOverlayView>(ad);
    overlay->setBackgroundColor(ui::Color::clear());
    overlay->headerTitle_ = ad ? ad->overlayTitle() : "Advertisement";
    overlay->showTitlebar_ = ad ? ad->showTitlebar() : true;
    if (ad) overlay->titlebarColor_ = ad->titlebarColor();
    overlay->makeWebView(ad && ad->shouldMakeOverlayTransparent());
    overlay->spinner_ = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::WhiteLarge);
    overlay->addSubview(overlay->spinner_);
    return overlay;
}

// Covers the application frame. In landscape a 320 by 460 frame gives a 460 by 320 view, which the
// quarter turn about the shared centre fits back onto it.
void MMFullscreenOverlayView::sizeToFitOrientation(bool transform) {
    if (transform) setTransform(ui::AffineTransform::identity());
    ui::Rect app = ui::Screen::mainScreen().applicationFrame();
    orientation_ = ui::Application::sharedApplication().statusBarOrientation();
    if (ui::isLandscape(orientation_)) setFrame({0, 0, app.size.height, app.size.width});
    else setFrame({0, 0, app.size.width, app.size.height});
    centreOnApplicationFrame(*this);
    if (transform) setTransform(transformForOrientation());
}

void MMFullscreenOverlayView::showWithRequest(const ui::WebRequest& request) {
    auto keep = shared_from_this();
    auto view = adView();
    if (view)
        if (auto delegate = view->delegate()) delegate->adModalWillAppear();
    loadWithRequest(request);
    // The first load may have been handed to the system, which closes the overlay; going on would
    // put a closed overlay on the window.
    if (closed_) return;
    sizeToFitOrientation(false);
    auto window = targetWindow();
    const double width = frame().size.width, height = frame().size.height;
    webView_->setFrame({0, 0, width, height});
    spinner_->sizeToFit();
    spinner_->startAnimating();
    spinner_->setCenter(webView_->center());
    if (showTitlebar_) {
        toolbar_ = std::make_shared<ui::Toolbar>(ui::Rect{0, 0, width, 44});
        toolbar_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth);
        if (titlebarColor_) toolbar_->setTintColor(titlebarColor_);
        else toolbar_->setBarStyle(ui::BarStyle::Black);
        std::weak_ptr<MMFullscreenOverlayView> weak = std::static_pointer_cast<MMFullscreenOverlayView>(keep);
        toolbar_->setItems({
            std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::FlexibleSpace),
            std::make_shared<ui::BarButtonItem>(headerTitle_, ui::BarButtonItemStyle::Plain),
            std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::FlexibleSpace),
            std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::Stop,
                                                [weak](const std::shared_ptr<ui::BarButtonItem>&) {
                                                    if (auto self = weak.lock()) self->closeButtonClicked();
                                                }),
        });
        addSubview(toolbar_);
        // The page gives up the toolbar's 44 points: at 460 high it keeps 416. The spinner was
        // centred before this, so it sits in the middle of the whole sheet.
        webView_->setFrame({0, 44, width, height - 44});
    }
    setTransform(transformForOrientation());

    // Names give the direction of travel, so the start lies on the opposite side: "SlideUp" on a
    // 460 high sheet begins 460 points lower. Another name leaves the offset at zero, and the
    // window transition does the work.
    ui::Point offset{0, 0};
    if (transition_ == "SlideUp") offset = {0, height};
    else if (transition_ == "SlideDown") offset = {0, -height};
    else if (transition_ == "SlideRight") offset = {-width, 0};
    else if (transition_ == "SlideLeft") offset = {width, 0};
    ui::Rect home = frame();
    setFrame({home.origin.x + offset.x, home.origin.y + offset.y, width, height});

    addOrientationObserver();
    // This switch is global to views; with animations turned off elsewhere in the app, the overlay
    // would jump into place.
    ui::View::setAnimationsEnabled(true);
    ui::View::beginAnimations("ShowAdOverlayView");
    ui::View::setAnimationDuration(0.5);
    if (window) {
        ui::View::setAnimationTransition(MMAd::transitionFromHeader(transition_), window, true);
        window->addSubview(std::static_pointer_cast<ui::View>(keep));
    }
    // Set inside the animation block, after the shifted frame was set outside it; that difference
    // is what makes the sheet slide.
    if (offset.x != 0 || offset.y != 0) setFrame(home);
    ui::View::commitAnimations();

    if (view)
        if (auto delegate = view->delegate()) delegate->adModalDidAppear();
}

// destroyView() takes the overlay off its window, which may release it, so a reference is held
// until the ad view has been told.
void MMFullscreenOverlayView::closeButtonClicked() {
    auto keep = shared_from_this();
    destroyView();
    if (auto view = adView()) view->overlayClosed();
}

// Stops and detaches everything but tells no one; the caller reports the close.
void MMFullscreenOverlayView::destroyView() {
    closed_ = true;
    stopCloseOverlayTimer();
    releaseAccelerometer();
    removeOrientationObserver();
    removeFromSuperview();
}

// Shows the spinner again for a link followed inside the overlay, as loadingDone() stopped it
// after the page before.
void MMFullscreenOverlayView::willRoute() {
    if (!spinner_) return;
    spinner_->setHidden(false);
    spinner_->startAnimating();
}

void MMFullscreenOverlayView::webViewDidFinishLoad(ui::WebView&) {
    auto keep = shared_from_this();
    loadingDone();
    startCloseOverlayTimer();
    auto ad = this->ad();
    if (ad && ad->shouldMakeOverlayTransparent())
        webView_->stringByEvaluatingJavaScriptFromString("document.body.style.backgroundColor='transparent'");
    // Readings come twice as often as in the modal overlay, 60 a second against 30. They are
    // dropped until the question below is answered with true.
    if (adViewAllowsAccelerometer()) takeAccelerometer(1.0 / 60.0);
    shouldAccelerate();
}

// Unlike the modal overlay, a failed load leaves the sheet open and only stops the spinner.
void MMFullscreenOverlayView::webViewDidFailLoadWithError(ui::WebView&, const foundation::Error&) { loadingDone(); }

} // namespace quillan::meridian
