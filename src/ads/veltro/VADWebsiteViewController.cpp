/*
 * Shows ad click pages in a browser inside the app. The public controller holds no state of its
 * own: its calls look up the private object in the VADUtilities table and fall back to a default
 * when there is none. loadURL and loadView may come in either order, since whichever runs second
 * puts the web view into the controller's view. After that the web view's delegate calls drive the
 * rest: they hand over or refuse links, put the view on screen, run the spinner and set the
 * buttons. Closing takes the same path, with willDismiss_ telling the final blank page from
 * ordinary ones.
 */
#include "src/ads/veltro/VADWebsiteViewController.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Image.h"
#include "platform/ui/Window.h"
#include "src/ads/veltro/TKBase64.h"
#include "src/ads/veltro/VADAdViewController.h"
#include "src/ads/veltro/VADSettings.h"
#include "src/ads/veltro/VADUtilities.h"

namespace quillan::veltro {

namespace {

// The store, map and video sites whose links only the system opens, and the telephone.
const char* const kVADClickToXURLs[] = {
    "http://apps.store.example.",  "http://media.store.example.", "http://maps.example.",
    "http://www.video.example.",   "http://video.example.",       "tel:",
};
const char* const kVADClickToXExtensions[] = {".mp4", ".3gp", ".3g2", ".mov", ".amr", ".mp3", ".wav"};

// Null when the text is not valid Base64, so a button may be given no image.
std::shared_ptr<ui::Image> icon(const char* base64) {
    const auto bytes = TKBase64::decodeString(base64);
    return bytes ? ui::Image::decode(*bytes) : nullptr;
}

// Goes through performAfterDelay with no delay rather than calling openURL inside the caller,
// which may be a web view delegate call that still has to return its answer. The lambda copies the
// string because the request it came from may be gone by then.
void openLater(const std::string& url) {
    foundation::performAfterDelay([url] { ui::Application::sharedApplication().openURL(url); }, 0);
}

} // namespace

const char* const VADWebsiteViewControllerPrivate::kBackIconBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAABAAAAAUCAYAAACEYr13AAAAQUlEQVR42mNgGHLgPxRQpJksA/6jAbI1kmTAfzyAIs14DfhPJKBIM+0MoNgLVAlEqkUjVRISVZIy1TITVbIzTQAA4hqWeAaOgtAAAAAASUVORK5CYII=";
const char* const VADWebsiteViewControllerPrivate::kForwardIconBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAABAAAAAUCAYAAACEYr13AAAAOklEQVR42mNgGDTgPxRQbADZhvxHAxQbQLJB//EAig0gypD/RAKKDcBpCN0MGJhAHJiENHCZiWHIAQBpD5Z4yqQkKQAAAABJRU5ErkJggg==";
const char* const VADWebsiteViewControllerPrivate::kOutsideIconBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAABQAAAATCAYAAACQjC21AAAATklEQVR42mNgGGjwHw+gukVDzMD/ZACCBpLiFbINxCVHkYFEGUBOLCGroYqByOqoZiByiqBqwqSJgXj1kOtCnPoo8TJWvTQJQ0ryMs0AAF3PFviAPiQKAAAAAElFTkSuQmCC";

// ---- Public --------------------------------------------------------------------------------------

std::shared_ptr<VADWebsiteViewController> VADWebsiteViewController::initWithAdViewController(
    const std::shared_ptr<VADAdViewController>& adViewController) {
    // The pairing cannot happen in the constructor: the private object needs a shared_ptr to the
    // controller, which exists only once make_shared has returned. The table then owns the private
    // object, and that one refers back weakly, so the two do not keep each other alive.
    auto controller = std::make_shared<VADWebsiteViewController>();
    VADUtilities::setPrivateObject(std::make_shared<VADWebsiteViewControllerPrivate>(controller, adViewController),
                                   controller.get());
    return controller;
}

// The table is keyed by address and owns the private object. Without this removal the private
// object would outlive its controller, and a later controller at the same address could find it.
VADWebsiteViewController::~VADWebsiteViewController() { VADUtilities::removePrivateObjectForKey(this); }

std::shared_ptr<VADWebsiteViewControllerPrivate> VADWebsiteViewController::privateObject() const {
    return VADUtilities::privateObject<VADWebsiteViewControllerPrivate>(this);
}

// A controller made with the public constructor alone has no private object; it then gets the base
// class's plain view.
void VADWebsiteViewController::loadView() {
    if (auto p = privateObject()) p->loadView();
    else ui::ViewController::loadView();
}
void VADWebsiteViewController::loadURL(const ui::WebRequest& request) {
    if (auto p = privateObject()) p->loadURL(request);
}
bool VADWebsiteViewController::canBreakOutToSafari() const {
    auto p = privateObject();
    return p && p->canBreakOutToSafari();
}
void VADWebsiteViewController::setCanBreakOutToSafari(bool can) {
    if (auto p = privateObject()) p->setCanBreakOutToSafari(can);
}
void VADWebsiteViewController::goBack() {
    if (auto p = privateObject()) p->goBack();
}
bool VADWebsiteViewController::shouldAutorotateToInterfaceOrientation(int orientation) {
    auto p = privateObject();
    return p && p->shouldAutorotateToInterfaceOrientation(orientation);
}

// The comparison is case-sensitive. A web link that merely carries a map address in its query
// matches without prefix matching, but not with it.
bool VADWebsiteViewController::isClickToXURL(const std::string& url, bool shouldMatchPrefix) {
    for (const char* beginning : kVADClickToXURLs)
        if (shouldMatchPrefix ? url.starts_with(beginning) : url.find(beginning) != std::string::npos) return true;
    return false;
}

bool VADWebsiteViewController::hasClickToXExtension(const std::string& url) {
    // The extension may stand anywhere, not just at the end, so "clip.mp4?id=7" matches;
    // "clip.MP4" does not, as case counts.
    for (const char* extension : kVADClickToXExtensions)
        if (url.find(extension) != std::string::npos) return true;
    return false;
}

std::string VADWebsiteViewController::describeController() const {
    std::string out = ui::ViewController::describeController();
    if (auto p = privateObject(); p && p->webView()) out += " url=" + p->webView()->request().url;
    return out;
}

// ---- Private -------------------------------------------------------------------------------------

VADWebsiteViewControllerPrivate::VADWebsiteViewControllerPrivate(
    const std::shared_ptr<VADWebsiteViewController>& websiteViewController,
    const std::shared_ptr<VADAdViewController>& adViewController)
    : controller_(websiteViewController), adViewController_(adViewController) {}

// Builds a new root view on each call but keeps the toolbar and web view of an earlier one. The
// web view is there already if loadURL came first; otherwise loadURL adds it later.
void VADWebsiteViewControllerPrivate::loadView() {
    auto controller = controller_.lock();
    if (!controller) return;
    auto view = std::make_shared<ui::View>(ui::Screen::mainScreen().applicationFrame());
    view->setBackgroundColor(ui::Color::whiteColor());
    view->setOpaque(true);
    view->setAlpha(1);
    view->setAutoresizesSubviews(true);
    view->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
    controller->setView(view);
    controller->setTitle("");
    const ui::Rect bounds = view->bounds();
    // The toolbar takes the bottom 44 points and the page the rest: with bounds 460 high, the
    // toolbar starts at 416 and the page is 416 high. loadURL repeats this sum and has to stay in
    // step.
    const ui::Rect toolbarFrame(bounds.origin.x, bounds.maxY() - 44, bounds.size.width, 44);
    const ui::Rect webFrame(bounds.origin.x, bounds.origin.y, bounds.size.width, bounds.size.height - 44);
    if (!toolbar_) {
        toolbar_ = std::make_shared<ui::Toolbar>(toolbarFrame);
        toolbar_->setBarStyle(ui::BarStyle::BlackTranslucent);
        toolbar_->setAutoresizingMask(ui::kAutoresizingFlexibleTopMargin | ui::kAutoresizingFlexibleWidth);
    }
    loadToolbar();
    if (webView_) {
        webView_->setFrame(webFrame);
        view->addSubview(webView_);
    }
    // Added last so that it lies above the web view; loadURL keeps that order by inserting at
    // index 0.
    view->addSubview(toolbar_);
}

// Makes all the buttons anew. canBreakOut_ is read only here, so setCanBreakOutToSafari has an
// effect on the toolbar only when called before the view loads.
void VADWebsiteViewControllerPrivate::loadToolbar() {
    std::weak_ptr<VADWebsiteViewControllerPrivate> weak = weak_from_this();
    // Turns a member function into a button action. The action holds this object weakly, because
    // the object owns the buttons and a strong reference would form a cycle; a tap after its end
    // does nothing.
    auto act = [weak](void (VADWebsiteViewControllerPrivate::*method)()) {
        return [weak, method](const std::shared_ptr<ui::BarButtonItem>&) {
            if (auto self = weak.lock()) ((*self).*method)();
        };
    };
    done_ = std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::Done, act(&VADWebsiteViewControllerPrivate::done));
    done_->setStyle(ui::BarButtonItemStyle::Done);
    back_ = std::make_shared<ui::BarButtonItem>(icon(kBackIconBase64), ui::BarButtonItemStyle::Plain,
                                                act(&VADWebsiteViewControllerPrivate::goBack));
    back_->setWidth(40);
    forward_ = std::make_shared<ui::BarButtonItem>(icon(kForwardIconBase64), ui::BarButtonItemStyle::Plain,
                                                   act(&VADWebsiteViewControllerPrivate::goForward));
    forward_->setWidth(54);
    // Disabled until a finished load reports a page to go forward to. Back stays enabled
    // throughout, since on the first page it closes the browser.
    forward_->setEnabled(false);
    auto space = std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::FlexibleSpace);
    std::vector<std::shared_ptr<ui::BarButtonItem>> items = {done_, back_, forward_, space};
    // Drops the button of an earlier call, so that a null outside_ means the toolbar has none;
    // webViewDidFinishLoad tests for that.
    outside_.reset();
    if (canBreakOut_) {
        outside_ = std::make_shared<ui::BarButtonItem>(icon(kOutsideIconBase64), ui::BarButtonItemStyle::Plain,
                                                       act(&VADWebsiteViewControllerPrivate::openInSafari));
        outside_->setWidth(54);
        outside_->setEnabled(false);
        items.push_back(outside_);
    }
    toolbar_->setItems(std::move(items));
}

// The web view is made on the first call and reused by later ones.
void VADWebsiteViewControllerPrivate::loadURL(const ui::WebRequest& request) {
    if (!webView_) {
        webView_ = std::make_shared<ui::WebView>();
        webView_->setFetchPolicy(ui::WebFetchPolicy::backgroundTraffic(kVADDownloadDeadline));
        webView_->setDelegate(weak_from_this());
        webView_->setScalesPageToFit(true);
        webView_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
        webView_->setContentMode(ui::ContentMode::Redraw);
        // If the view is not loaded yet, the web view is left without a parent here, and loadView
        // sizes and adds it.
        if (auto controller = controller_.lock(); controller && controller->isViewLoaded()) {
            const ui::Rect bounds = controller->view()->bounds();
            webView_->setFrame({bounds.origin.x, bounds.origin.y, bounds.size.width, bounds.size.height - 44});
            controller->view()->insertSubview(webView_, 0);
        }
    }
    // Set before the load begins, because webViewDidStartLoad decides by it whether to show the
    // browser. It stays the address asked for, whatever the page moves on to.
    initialURL_ = request.url;
    webView_->loadRequest(request);
}

void VADWebsiteViewControllerPrivate::goBack() {
    if (willDismiss_ || !webView_) return;
    // With no earlier page, back means leaving the browser, the same as done.
    if (webView_->canGoBack()) webView_->goBack();
    else cancelWebViewLoading();
}

void VADWebsiteViewControllerPrivate::goForward() {
    if (willDismiss_ || !webView_) return;
    webView_->goForward();
}

void VADWebsiteViewControllerPrivate::openInSafari() {
    if (willDismiss_ || !webView_) return;
    // Opens the page now shown, which may differ from the one first asked for.
    openLater(webView_->request().url);
}

void VADWebsiteViewControllerPrivate::done() {
    if (willDismiss_) return;
    cancelWebViewLoading();
}

// Starts closing; the dismissal itself waits for webViewDidFinishLoad. The flag must be set before
// the blank page is loaded, since that handler dismisses only when both are there. Nothing sets it
// back, so the toolbar's actions are ignored from here on.
void VADWebsiteViewControllerPrivate::cancelWebViewLoading() {
    willDismiss_ = true;
    // With no web view no load can ever finish, so the ad controller is asked at once.
    if (!webView_) {
        if (auto ad = adViewController_.lock()) ad->dismissWebsiteView();
        return;
    }
    webView_->stopLoading();
    webView_->loadRequest(ui::WebRequest("about:blank"));
}

void VADWebsiteViewControllerPrivate::showSpinner() {
    auto controller = controller_.lock();
    if (!controller) return;
    if (!spinner_) {
        spinner_ = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::Gray);
        spinner_->setAutoresizingMask(ui::kAutoresizingFlexibleLeftMargin | ui::kAutoresizingFlexibleRightMargin |
                                      ui::kAutoresizingFlexibleTopMargin | ui::kAutoresizingFlexibleBottomMargin);
    }
    // Centred and added on each showing: the bounds may have changed, and hideSpinner takes it out
    // of the view.
    const ui::Rect bounds = controller->view()->bounds();
    spinner_->setCenter({bounds.midX(), bounds.midY()});
    controller->view()->addSubview(spinner_);
    spinner_->startAnimating();
}

void VADWebsiteViewControllerPrivate::hideSpinner() {
    if (!spinner_) return;
    spinner_->stopAnimating();
    spinner_->removeFromSuperview();
}

// Asks the view controller that the ad's delegate would present from. If the ad controller, its
// delegate or that presenter is missing, only orientation 1 is accepted.
bool VADWebsiteViewControllerPrivate::delegateApprovesOrientation(int orientation) const {
    auto ad = adViewController_.lock();
    auto delegate = ad ? ad->delegate() : nullptr;
    auto presenter = delegate ? delegate->viewControllerForModalPresentation(*ad) : nullptr;
    return presenter ? presenter->shouldAutorotateToInterfaceOrientation(orientation) : orientation == 1;
}

bool VADWebsiteViewControllerPrivate::shouldAutorotateToInterfaceOrientation(int orientation) const {
    int major = 0;
    VADUtilities::getOSMajor(&major, nullptr, nullptr);
    // System version 2.2 gives major 2 and asks the presenter; 3.0 and later accept every
    // orientation.
    if (major < 3) return delegateApprovesOrientation(orientation);
    return true;
}

bool VADWebsiteViewControllerPrivate::webViewShouldStartLoadWithRequest(ui::WebView& webView,
                                                                        const ui::WebRequest& request,
                                                                        ui::WebViewNavigationType) {
    // Tested before the scheme check, which would otherwise refuse "tel:" links instead of passing
    // them to the system.
    if (VADWebsiteViewController::isClickToXURL(request.url, true)) {
        openLater(request.url);
        return false;
    }
    // The browser shows web pages (and the blank page it closes through): a file or any other
    // scheme is not loaded.
    const std::string scheme = request.scheme();
    if (scheme == "http" || scheme == "https" || scheme == "about") return true;
    // Said within the page's log allowance: a page may ask again and again.
    webView.logAboutPage("the browser's navigation to " + request.url + " refused");
    return false;
}

void VADWebsiteViewControllerPrivate::webViewDidStartLoad(ui::WebView&) {
    auto controller = controller_.lock();
    if (!controller) return;
    // Judged by containment, so an address that only leads on to a store or media link counts too.
    // For such an address the browser is kept off the screen at the start, as the system may take
    // over; webViewDidFinishLoad shows it if a page does load.
    const bool systemOnly = VADWebsiteViewController::isClickToXURL(initialURL_, false) ||
                            VADWebsiteViewController::hasClickToXExtension(initialURL_);
    if (!systemOnly && !controller->view()->superview())
        if (auto window = ui::Application::sharedApplication().keyWindow()) window->addSubview(controller->view());
    showSpinner();
}

void VADWebsiteViewControllerPrivate::webViewDidFinishLoad(ui::WebView& webView) {
    hideSpinner();
    // Both conditions are needed: a page that finishes late, after done was tapped, must not
    // dismiss early, and a page that goes to the blank address by itself must not close the
    // browser.
    if (willDismiss_ && webView.request().url == "about:blank") {
        if (auto ad = adViewController_.lock()) ad->dismissWebsiteView();
        return;
    }
    if (outside_) outside_->setEnabled(true);
    forward_->setEnabled(webView.canGoForward());
    auto controller = controller_.lock();
    // Catches the addresses held back in webViewDidStartLoad; a view that already has a parent is
    // left where it is.
    if (controller && !controller->view()->superview())
        if (auto window = ui::Application::sharedApplication().keyWindow()) window->addSubview(controller->view());
}

// Only the spinner goes; the buttons keep the state of the last finished load.
void VADWebsiteViewControllerPrivate::webViewDidFailLoadWithError(ui::WebView&, const foundation::Error&) {
    hideSpinner();
}

// Without a private object, or before the first loadURL, there is no web view to ask.
ui::LoadOutcome VADWebsiteViewController::loadOutcome() const {
    auto self = privateObject();
    auto page = self ? self->webView() : nullptr;
    return page ? ui::webPageOutcome(*page) : ui::LoadOutcome::notLoaded("it was given no page to load");
}

} // namespace quillan::veltro
