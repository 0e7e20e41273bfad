/*
 * Lays out, draws, animates and ends a modal panel that wraps a web view. A run goes from show()
 * through load() and loadURL() to the web view's callbacks, which let a navigation go on, hand a
 * link to the system, or end the dialog. The endings meet in dismiss(), which sets dismissed_; the
 * bounce steps, the status texts and later endings check that flag. orientation_ holds the
 * orientation the frame was last fitted to, and showingKeyboard_ holds off rotation. Callbacks
 * that can release the last outside reference first take a shared pointer to the dialog, so it
 * must be owned by a shared_ptr before it is shown or loaded.
 */
#include "src/social/socialnet/SNDialog.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/network/HTTPCookie.h"
#include "platform/network/URLRequest.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "src/social/socialnet/SNSession.h"
#include "src/social/socialnet/SNSettings.h"

#include <cmath>

namespace quillan::social {

using foundation::Data;
using foundation::Dictionary;
using foundation::Error;
using ui::AffineTransform;
using ui::Color;
using ui::Rect;

namespace {

// The alpha of 0.8 lets the application show faintly through the frame; the title bar and outline
// colours are opaque.
const Color kBorderColor = Color::rgb(0.3f, 0.3f, 0.3f, 0.8f);
const Color kTitleBarColor = Color::rgb(0.42578125f, 0.515625f, 0.703125f, 1.0f);
const Color kTitleBarOutlineColor = Color::rgb(0.23f, 0.35f, 0.6f, 1.0f);
const Color kWebAreaOutlineColor = Color::rgb(0.3f, 0.3f, 0.3f, 1.0f);
// The bounce runs 0.001 to 1.1 in 0.2 s, then to 0.9 and to 1.0 in 0.15 s each, so it takes about
// 0.5 s in all.
constexpr double kBounceScaleUp = 1.1;
constexpr double kBounceScaleDown = 0.9;
constexpr double kBounceFirstDuration = 0.2;
constexpr double kBounceStepDuration = 0.15;

void append(Data& data, std::string_view text) { data.insert(data.end(), text.begin(), text.end()); }

// A filled rounded rectangle; radius 0 is a plain rectangle.
void fillRoundedRect(ui::GraphicsContext& context, const Rect& rect, const Color& color, double radius) {
    // Saving and restoring the state keeps the fill colour from leaking into whatever is drawn
    // next.
    context.saveGState();
    context.setFillColor(color);
    context.beginPath();
    if (radius == 0) {
        context.addRect(rect);
    } else {
        // The inset and the offset together trim one point off the left and top and nothing off
        // the right and bottom. drawRect passes its rectangle shifted by -0.5, which evens this
        // out: for a 300 x 440 dialog, r becomes (0.5, 0.5, 299, 439), half a point in on every
        // side.
        const Rect r = rect.insetBy(0.5, 0.5).offsetBy(0.5, 0.5);
        // The path starts in the middle of the left edge and goes round by the corners. Each call
        // aims at a corner and then at the middle of the next edge, and it draws the straight
        // stretch up to the arc itself, so no separate edge lines are needed.
        context.moveToPoint(r.minX(), r.midY());
        context.addArcToPoint(r.minX(), r.minY(), r.midX(), r.minY(), radius);
        context.addArcToPoint(r.maxX(), r.minY(), r.maxX(), r.midY(), radius);
        context.addArcToPoint(r.maxX(), r.maxY(), r.midX(), r.maxY(), radius);
        context.addArcToPoint(r.minX(), r.maxY(), r.minX(), r.midY(), radius);
        context.closePath();
    }
    context.fillPath();
    context.restoreGState();
}

// One-point lines along the four edges: the top one half a point above the rectangle, the
// others half a point inside it.
void strokeLines(ui::GraphicsContext& context, const Rect& r, const Color& color) {
    context.saveGState();
    context.setStrokeColor(color);
    context.setLineWidth(1.0);
    // A line of width 1 is centred on its coordinate, so the half-point shift makes it fill one
    // whole row instead of straddling two. With minY at 36 the line is centred on 35.5 and covers
    // 35 to 36.
    context.strokeLine({r.minX(), r.minY() - 0.5}, {r.maxX(), r.minY() - 0.5});
    context.strokeLine({r.maxX() - 0.5, r.minY()}, {r.maxX() - 0.5, r.maxY()});
    context.strokeLine({r.minX(), r.maxY() - 0.5}, {r.maxX(), r.maxY() - 0.5});
    context.strokeLine({r.minX() + 0.5, r.minY()}, {r.minX() + 0.5, r.maxY()});
    context.restoreGState();
}

} // namespace

// ---- Creation ----------------------------------------------------------------------------------

SNDialog::SNDialog(std::shared_ptr<SNSession> session) : session_(session ? std::move(session) : SNSession::session()) {
    // A clear, non-opaque background leaves the area outside the rounded corners transparent,
    // since drawRect paints the whole panel.
    setBackgroundColor(Color::clearColor());
    setOpaque(false);
    setAutoresizesSubviews(true);
    setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
    // The frame and outlines are drawn for one size, so a change of bounds has to redraw them
    // rather than stretch the old picture.
    setContentMode(ui::ContentMode::Redraw);

    iconView_ = std::make_shared<ui::ImageView>(ui::Image::imageNamed(kIconImage));
    iconView_->setFrame(Rect());

    titleLabel_ = std::make_shared<ui::Label>(Rect());
    // A placeholder until a page has loaded; webViewDidFinishLoad then replaces it with the
    // document's own title.
    titleLabel_->setText("Connect to SocialNet");
    titleLabel_->setBackgroundColor(Color::clearColor());
    titleLabel_->setTextColor(Color::whiteColor());
    titleLabel_->setFont(ui::Font::boldSystemFontOfSize(14));
    // The autoresizing masks of the parts matter on rotation: layoutDialog runs only in show(),
    // and afterwards the masks alone fit the parts to the new frame.
    titleLabel_->setAutoresizingMask(ui::kAutoresizingFlexibleRightMargin | ui::kAutoresizingFlexibleBottomMargin);

    closeButton_ = ui::Button::buttonWithType(ui::ButtonType::Custom);
    closeButton_->setImage(ui::Image::imageNamed(kCloseImage));
    closeButton_->setTitleColor(Color::rgb(167.0f / 255, 184.0f / 255, 216.0f / 255, 1.0f), ui::kControlStateNormal);
    closeButton_->setTitleColor(Color::whiteColor(), ui::kControlStateHighlighted);
    closeButton_->titleLabel()->setFont(ui::Font::boldSystemFontOfSize(12));
    closeButton_->setShowsTouchWhenHighlighted(true);
    closeButton_->setAutoresizingMask(ui::kAutoresizingFlexibleLeftMargin | ui::kAutoresizingFlexibleBottomMargin);
    // The button lives inside this dialog and its actions die with it.
    closeButton_->addTarget(this, [this](const std::shared_ptr<ui::Control>&) { cancel(); },
                            ui::kControlEventTouchUpInside);

    webView_ = std::make_shared<ui::WebView>(Rect());
    webView_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);

    spinner_ = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::WhiteLarge);
    spinner_->setAutoresizingMask(ui::kAutoresizingFlexibleLeftMargin | ui::kAutoresizingFlexibleRightMargin |
                                  ui::kAutoresizingFlexibleTopMargin | ui::kAutoresizingFlexibleBottomMargin);
}

// The parts are shared pointers that the accessors hand out, so they may outlive the dialog.
// Cutting the delegate, the button's target and the observers here keeps them from calling into a
// destroyed object.
SNDialog::~SNDialog() {
    webView_->setDelegate({});
    closeButton_->removeTarget(this);
    foundation::NotificationCenter::defaultCenter().removeObserver(this);
}

void SNDialog::attachWebView() {
    // A view can only take subviews once it is shared, so the parts join the dialog here, on its
    // first load or show, rather than in the constructor.
    if (!partsInstalled_) {
        // Subviews added later lie on top, so the spinner comes last to show over the web view.
        partsInstalled_ = true;
        for (const std::shared_ptr<ui::View>& part : std::initializer_list<std::shared_ptr<ui::View>>{
                 iconView_, titleLabel_, closeButton_, webView_, spinner_})
            addSubview(part);
    }
    // shared_from_this() needs an owning shared_ptr, which does not exist yet in the constructor.
    // A delegate that is already set stays in place.
    if (!webView_->delegate())
        webView_->setDelegate(std::static_pointer_cast<SNDialog>(shared_from_this()));
}

std::string SNDialog::title() const { return titleLabel_->text(); }
void SNDialog::setTitle(const std::string& title) { titleLabel_->setText(title); }

// ---- Showing -----------------------------------------------------------------------------------

AffineTransform SNDialog::transformForOrientation(int orientation) {
    // The angles are three quarters of a turn, a quarter turn and a half turn, in radians.
    // Portrait and unknown values fall to the identity.
    switch (orientation) {
    case ui::kInterfaceOrientationLandscapeLeft: return AffineTransform::rotation(4.712389);
    case ui::kInterfaceOrientationLandscapeRight: return AffineTransform::rotation(1.5707964);
    case ui::kInterfaceOrientationPortraitUpsideDown: return AffineTransform::rotation(-3.1415927);
    default: return AffineTransform::identity();
    }
}

// Fits the dialog to the application frame less kPadding on each side, and records the orientation
// it was fitted to. Pass transform as true once the dialog may already be rotated; show() passes
// false because bounceIn() applies the rotation afterwards.
void SNDialog::sizeToFitOrientation(bool transform) {
    // A frame is only meaningful under the identity transform, so the rotation comes off before
    // the frame is set and goes back on at the end.
    if (transform) setTransform(AffineTransform::identity());
    const Rect frame = ui::Screen::mainScreen().applicationFrame();
    orientation_ = ui::Application::sharedApplication().statusBarOrientation();
    const double width = frame.width(), height = frame.height();
    // Width and height are swapped in landscape because the rotation turns the panel afterwards.
    // With a 320 x 460 application frame, portrait gives 300 x 440 and landscape gives 440 x 300,
    // which covers 300 x 440 once turned.
    if (ui::isLandscape(orientation_)) setFrame(Rect(kPadding, kPadding, height - kPadding * 2, width - kPadding * 2));
    else setFrame(Rect(kPadding, kPadding, width - kPadding * 2, height - kPadding * 2));
    // The centre overrides the origin given above, which would be off for the swapped size. For an
    // application frame at (0, 20) of 320 x 460 it is (160, 250); rounding up keeps it on whole
    // points when a side is odd.
    setCenter({frame.x() + std::ceil(width / 2), frame.y() + std::ceil(height / 2)});
    if (transform) setTransform(transformForOrientation(orientation_));
}

// Places the parts from the dialog's current frame, so it must run after sizeToFitOrientation()
// and before bounceIn() sets a transform.
void SNDialog::layoutDialog() {
    const double W = frame().width(), H = frame().height();
    const double innerWidth = W - (kBorderWidth + 1) * 2;
    iconView_->sizeToFit();
    titleLabel_->sizeToFit();
    closeButton_->sizeToFit();
    // The natural sizes are read before any frame is assigned, because the title's text height
    // sets the height of the whole title bar.
    const ui::Size icon = iconView_->frame().size;
    const double titleHeight = titleLabel_->frame().height();
    titleLabel_->setFrame(Rect(kBorderWidth + kTitleMarginX + icon.width + kTitleMarginX, kBorderWidth,
                               innerWidth - (titleHeight + icon.width + kTitleMarginX * 2),
                               titleHeight + kTitleMarginY * 2));
    const double t = titleLabel_->frame().height();
    iconView_->setFrame(Rect(kBorderWidth + kTitleMarginX, kBorderWidth + std::floor(t / 2 - icon.height / 2),
                             icon.width, icon.height));
    closeButton_->setFrame(Rect(W - (t + kBorderWidth), kBorderWidth, t, t));
    // Leaves one point between the web view and the border for the outline drawRect strokes. For a
    // 300 x 440 dialog and t = 26 the frame is (11, 36, 278, 393), ending 11 points short of the
    // right and bottom edges.
    webView_->setFrame(Rect(kBorderWidth + 1, kBorderWidth + t, innerWidth, H - (t + 1 + kBorderWidth * 2)));
}

// The order matters: the parts must be attached before load() uses the web view, the frame must be
// set before the layout reads it, and the layout must be done before the spinner can be centred on
// the web view.
void SNDialog::show() {
    auto keep = shared_from_this();
    attachWebView();
    load();
    sizeToFitOrientation(false);
    layoutDialog();
    setNeedsDisplay();

    spinner_->sizeToFit();
    spinner_->startAnimating();
    spinner_->setCenter(webView_->center());

    auto& app = ui::Application::sharedApplication();
    std::shared_ptr<ui::Window> window = app.keyWindow();
    if (!window) {
        auto windows = app.windows();
        if (!windows.empty()) window = windows.front();
    }
    // Without a window the dialog only logs and carries on: the page still loads and the hook and
    // the animation still run.
    if (window) window->addSubview(std::static_pointer_cast<ui::View>(keep));
    else QLOG(this, "No window to show the dialog in");

    dialogWillAppear();
    bounceIn();

    // The flag keeps a second show() from registering the observers twice. The handlers hold the
    // dialog weakly, so the notification centre does not keep it alive.
    if (!observing_) {
        observing_ = true;
        std::weak_ptr<SNDialog> weak = std::static_pointer_cast<SNDialog>(keep);
        auto& center = foundation::NotificationCenter::defaultCenter();
        center.addObserver(this, ui::kDeviceOrientationDidChangeNotification, nullptr,
                           [weak](const foundation::Notification&) {
                               if (auto self = weak.lock()) self->deviceOrientationDidChange();
                           });
        center.addObserver(this, ui::kKeyboardWillShowNotification, nullptr, [weak](const foundation::Notification&) {
            if (auto self = weak.lock()) self->keyboardWillShow();
        });
        center.addObserver(this, ui::kKeyboardWillHideNotification, nullptr, [weak](const foundation::Notification&) {
            if (auto self = weak.lock()) self->keyboardWillHide();
        });
    }
}

// Grows from nothing past full size, settles below it, then to full size.
void SNDialog::bounceIn() {
    const AffineTransform base = transformForOrientation(orientation_);
    // The starting scale is tiny rather than zero, since a zero scale makes a matrix that cannot
    // be inverted. It is set before the animation block opens, so it applies at once.
    setTransform(base.scaled(0.001, 0.001));
    std::weak_ptr<SNDialog> weak = std::static_pointer_cast<SNDialog>(shared_from_this());
    ui::View::beginAnimations("bounce1");
    ui::View::setAnimationDuration(kBounceFirstDuration);
    // A dialog dismissed while it bounces in stops bouncing: the fade-out owns it from then on.
    ui::View::setAnimationDidStopHandler([weak](const std::string&, bool) {
        auto self = weak.lock();
        if (!self || self->dismissed_) return;
        // Each step is started from the stop handler of the one before. The transform is worked
        // out again from orientation_ at each step, so a rotation during the bounce is not undone
        // by a stale base.
        ui::View::beginAnimations("bounce2");
        ui::View::setAnimationDuration(kBounceStepDuration);
        ui::View::setAnimationDidStopHandler([weak](const std::string&, bool) {
            auto self = weak.lock();
            if (!self || self->dismissed_) return;
            ui::View::beginAnimations("bounce3");
            ui::View::setAnimationDuration(kBounceStepDuration);
            self->setTransform(transformForOrientation(self->orientation_));
            ui::View::commitAnimations();
        });
        self->setTransform(transformForOrientation(self->orientation_).scaled(kBounceScaleDown, kBounceScaleDown));
        ui::View::commitAnimations();
    });
    setTransform(base.scaled(kBounceScaleUp, kBounceScaleUp));
    ui::View::commitAnimations();
}

// ---- Orientation and keyboard ------------------------------------------------------------------

void SNDialog::updateWebOrientation() {
    // Reads the status bar rather than orientation_, because deviceOrientationDidChange() calls
    // this before orientation_ is updated. The page's styles can select on the attribute.
    if (ui::isLandscape(ui::Application::sharedApplication().statusBarOrientation()))
        webView_->stringByEvaluatingJavaScriptFromString("document.body.setAttribute('orientation', 90);");
    else
        webView_->stringByEvaluatingJavaScriptFromString("document.body.removeAttribute('orientation');");
}

// Answers false for the orientation already fitted and for values outside the four interface
// orientations, so those leave the frame alone.
bool SNDialog::shouldRotateToOrientation(int orientation) const {
    if (orientation == orientation_) return false;
    return orientation == ui::kInterfaceOrientationPortrait || orientation == ui::kInterfaceOrientationPortraitUpsideDown ||
           orientation == ui::kInterfaceOrientationLandscapeLeft || orientation == ui::kInterfaceOrientationLandscapeRight;
}

void SNDialog::deviceOrientationDidChange() {
    auto& app = ui::Application::sharedApplication();
    const int orientation = app.statusBarOrientation();
    if (showingKeyboard_ || !shouldRotateToOrientation(orientation)) return;
    updateWebOrientation();
    ui::View::beginAnimations("rotate");
    ui::View::setAnimationDuration(app.statusBarOrientationAnimationDuration());
    // Runs inside the animation block so that the new frame, centre and rotation animate together,
    // over the same time as the status bar.
    sizeToFitOrientation(true);
    ui::View::commitAnimations();
}

// In landscape the web view grows over the title bar, the border and the padding to win room. With
// a title bar 26 points high it grows 20 points left and right and 46 up and down: (11, 36, 418,
// 253) becomes (-9, -10, 458, 345).
void SNDialog::keyboardWillShow() {
    if (ui::isLandscape(ui::Application::sharedApplication().statusBarOrientation())) {
        const double dy = kPadding + kBorderWidth + titleLabel_->frame().height();
        webView_->setFrame(webView_->frame().insetBy(-(kPadding + kBorderWidth), -dy));
    }
    showingKeyboard_ = true;
}

void SNDialog::keyboardWillHide() {
    if (ui::isLandscape(ui::Application::sharedApplication().statusBarOrientation())) {
        const double dy = kPadding + kBorderWidth + titleLabel_->frame().height();
        // The exact reverse of the inset in keyboardWillShow(). Both take the title label's height
        // at the time of the call, so that height must not change while the keyboard is up.
        webView_->setFrame(webView_->frame().insetBy(kPadding + kBorderWidth, dy));
    }
    showingKeyboard_ = false;
}

// ---- Loading -----------------------------------------------------------------------------------

Data SNDialog::generatePostBody(const Dictionary& params) {
    // The separator opens with CRLF because that ends the value before it. For a parameter a = 1
    // and boundary B the body is "--B", CRLF, the disposition line, a blank line, "1", CRLF,
    // "--B", CRLF.
    const std::string separator = std::string("\r\n--") + kStringBoundary + "\r\n";
    Data body;
    append(body, std::string("--") + kStringBoundary + "\r\n");
    for (const auto& [name, value] : params) {
        append(body, "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n");
        append(body, value.stringValue());
        append(body, separator);
    }
    return body;
}

void SNDialog::loadURL(const std::string& url, const std::optional<std::string>& method, const Dictionary& get,
                       const Dictionary& post) {
    attachWebView();
    network::HTTPCookie cookie;
    cookie.name = "test_cookie";
    cookie.value = "1";
    cookie.domain = foundation::asciiLowercase(socialNetHostOf(socialNetWebHost()));
    cookie.path = "/";
    cookie.hostOnly = false;
    cookie.created = foundation::Date::now();
    // Stored before the request is loaded, so the cookie is already there when the page is asked
    // for.
    network::HTTPCookieStorage::sharedHTTPCookieStorage().setCookie(cookie);

    std::string address = url;
    if (!get.empty()) {
        address += '?';
        bool first = true;
        for (const auto& [name, value] : get) {
            if (!first) address += '&';
            first = false;
            address += socialNetEscapeQueryComponent(name) + "=" + socialNetEscapeQueryComponent(value.stringValue());
        }
    }
    // Two copies with different lifetimes: loadingURL_ is what navigation is compared with and is
    // cleared by dismiss(), while lastURL_ stays so that pageStatus() and loadOutcome() can still
    // name the page.
    loadingURL_ = address;
    lastURL_ = address;

    ui::WebRequest request(address);
    if (method) request.method = *method;
    if (method && foundation::asciiEqualsIgnoringCase(*method, "POST")) {
        request.headers["Content-Type"] = std::string("multipart/form-data; boundary=") + kStringBoundary;
        if (!post.empty()) request.body = generatePostBody(post);
    }
    webView_->loadRequest(request);
}

// ---- Navigation --------------------------------------------------------------------------------

bool SNDialog::webViewShouldStartLoadWithRequest(ui::WebView&, const ui::WebRequest& request,
                                                 ui::WebViewNavigationType type) {
    // Ending the dialog calls the delegate, which may drop its last reference while this method is
    // still running.
    auto keep = shared_from_this();
    const std::string& url = request.url;
    if (request.scheme() == "snconnect") {
        const std::string rest = url.substr(url.find(':') + 1);
        if (rest == "cancel") dismissWithSuccess(false, true);
        else dialogDidSucceed(url);
        return false;
    }
    // The dialog's own page is let through first, before the link rule could send it to the
    // browser.
    if (loadingURL_ && url == *loadingURL_) return true;
    if (type == ui::WebViewNavigationType::LinkClicked) {
        // A tapped link never loads in the dialog. With no delegate it opens outside; if the
        // delegate refuses, nothing happens at all.
        auto d = delegate();
        if (d && !d->dialogShouldOpenURLInExternalBrowser(*this, url)) return false;
        ui::Application::sharedApplication().openURL(url);
        return false;
    }
    // Redirects, form posts and other navigation that is not a tapped link stay inside the web
    // view.
    return true;
}

void SNDialog::webViewDidFinishLoad(ui::WebView& web) {
    // A server's error page is no page of the service: the dialog cannot go on from it.
    if (const int status = web.pageStatusCode(); status >= 400) {
        // An HTTP error such as 404 arrives as a finished load, not as a failed one, so it is
        // turned into an error here. The early return keeps the error page's title off the dialog.
        dismissWithError(foundation::Error::withDescription(network::kURLErrorDomain, network::kURLErrorBadServerResponse,
                                                            ui::serverAnsweredReason(status)),
                         true);
        return;
    }
    spinner_->stopAnimating();
    spinner_->setHidden(true);
    setTitle(webView_->stringByEvaluatingJavaScriptFromString("document.title"));
    // The attribute lives in the document's body, so it has to be set again for every page that
    // finishes loading.
    updateWebOrientation();
}

void SNDialog::webViewDidFailLoadWithError(ui::WebView&, const Error& error) {
    // The load a handled redirect cut short.
    if (error.domain == ui::kWebKitErrorDomain && error.code == ui::kWebKitErrorFrameLoadInterrupted) return;
    dismissWithError(error, true);
}

// ---- Ending ------------------------------------------------------------------------------------

void SNDialog::dialogDidSucceed(const std::string&) { dismissWithSuccess(true, true); }

void SNDialog::cancel() { dismissWithSuccess(false, true); }

void SNDialog::dismissWithSuccess(bool success, bool animated) {
    // Once dismiss() has run, a late tap on the close button or a late web view event reports
    // nothing.
    if (dismissed_) return;
    auto keep = shared_from_this();
    // The delegate hears the outcome before dismiss() starts, while the dialog is still in its
    // window and loadingURL_ is still set.
    if (auto d = delegate()) {
        if (success) d->dialogDidSucceed(*this);
        else d->dialogDidCancel(*this);
    }
    dismiss(animated);
}

void SNDialog::dismissWithError(const Error& error, bool animated) {
    if (dismissed_) return;
    auto keep = shared_from_this();
    // Set before the log line and the delegate call, so that pageStatus() and failure() already
    // give the reason there.
    failure_ = error;
    QLOG(this, "SocialNet dialog ended: %s", pageStatus().c_str());
    if (auto d = delegate()) d->dialogDidFailWithError(*this, error);
    dismiss(animated);
}

std::string SNDialog::pageStatus() const {
    if (!dismissed_ && !failure_) return loadingURL_.value_or(lastURL_);
    std::string address = lastURL_.empty() ? std::string("the page") : lastURL_;
    if (failure_) {
        const std::string reason = failure_->localizedDescription();
        return address + " could not be loaded" + (reason.empty() ? std::string() : ": " + reason);
    }
    return address + " (the dialog has closed)";
}

ui::LoadOutcome SNDialog::loadOutcome() const {
    // The failure is tested first because a failed dialog is dismissed too and would otherwise
    // count as loaded.
    if (failure_) {
        const std::string reason = failure_->localizedDescription();
        return ui::LoadOutcome::failed(lastURL_.empty() ? std::string("the page") : lastURL_,
                                       reason.empty() ? "the load failed" : reason);
    }
    if (!dismissed_ && webView_ && webView_->isLoading()) return ui::LoadOutcome::loading(lastURL_);
    return ui::LoadOutcome::loaded();
}

void SNDialog::dismiss(bool animated) {
    if (dismissed_) return;
    // Set before the hook runs, so an ending called from dialogWillDisappear() returns at once,
    // and the bounce handlers stop starting new steps.
    dismissed_ = true;
    auto keep = std::static_pointer_cast<SNDialog>(shared_from_this());
    dialogWillDisappear();
    loadingURL_.reset();
    // Without animation the cleanup happens before this returns; otherwise it waits for the fade
    // to stop.
    if (!animated) return postDismissCleanup();
    ui::View::beginAnimations("dismiss");
    ui::View::setAnimationDuration(kTransitionDuration);
    // The animation holds the dialog until it has left its window.
    ui::View::setAnimationDidStopHandler([keep](const std::string&, bool) { keep->postDismissCleanup(); });
    setAlpha(0);
    ui::View::commitAnimations();
}

// Removing the view drops the window's reference, so the caller must hold the dialog, as dismiss()
// does with keep.
void SNDialog::postDismissCleanup() {
    foundation::NotificationCenter::defaultCenter().removeObserver(this);
    observing_ = false;
    removeFromSuperview();
}

// ---- Drawing -----------------------------------------------------------------------------------

void SNDialog::drawRect(ui::GraphicsContext& context, const Rect& rect) {
    // All positions are measured from rect, so it has to be the dialog's full bounds and not just
    // a part that needs repainting.
    fillRoundedRect(context, rect.offsetBy(-0.5, -0.5), kBorderColor, 10);
    const Rect titleRect(std::ceil(rect.x() + kBorderWidth), std::ceil(rect.y() + kBorderWidth),
                         rect.width() - kBorderWidth * 2, titleLabel_->frame().height());
    fillRoundedRect(context, titleRect, kTitleBarColor, 0);
    strokeLines(context, titleRect, kTitleBarOutlineColor);
    // The extra point of height puts the bottom line just below the web view: for 300 x 440 with a
    // 26-point title bar the outline runs from y = 36 to 430, and the web view ends at 429. Its
    // top line falls on the title bar's bottom line and, drawn later, covers it.
    const Rect webRect(titleRect.x(), titleRect.maxY(), rect.width() - kBorderWidth * 2, webView_->frame().height() + 1);
    strokeLines(context, webRect, kWebAreaOutlineColor);
}

// Extends the base view's line and adds "dismissed" only after the dialog has ended, which also
// holds while it is still fading out.
std::string SNDialog::describeProperties() const {
    std::string out = View::describeProperties() + " title=" + ui::treeQuote(title());
    if (dismissed_) out += " dismissed";
    return out;
}

} // namespace quillan::social
