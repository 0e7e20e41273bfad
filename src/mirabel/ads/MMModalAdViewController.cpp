/*
 * Shows the expanded form of an ad as a view laid over the application's first window. The view is
 * added hidden, its page is loaded from the ad's folder, and the first finished load slides it up
 * from below the screen; a load that fails or takes too long removes it instead. While it is up,
 * this object stands in as the delegate of the shared script bridge and hands the role back when
 * it leaves. It holds a reference to itself from loadView until it has collapsed or given up, so
 * those two exits must both release it.
 */
#include "src/mirabel/ads/MMModalAdViewController.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "src/mirabel/ads/MMBundleLoader.h"
#include "src/mirabel/ads/MirabelAdView.h"
#include "src/mirabel/ads/MirabelAdViewController.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"

#include <filesystem>

namespace quillan::mirabel {

namespace {

// The bar sits directly above the web view, and the same height is counted when deciding whether
// the ad needs the status bar's room.
constexpr double kNavigationBarHeight = 44;

} // namespace

// Returns null when there is no window or no expanded file on disk, before anything has been
// created or changed. The test of ad->path() relies on the order of the conditions: a path exists
// only if ad is not null.
std::shared_ptr<MMModalAdViewController> MMModalAdViewController::expand(MirabelAdViewController& adVC) {
    auto windows = ui::Application::sharedApplication().windows();
    if (windows.empty()) return nullptr;
    auto ad = adVC.ad();
    auto path = ad ? ad->expandedMainFilePath() : std::nullopt;
    // Passing an error code makes the file check report false on a file system error instead of
    // throwing.
    std::error_code error;
    if (!path || !ad->path() || !std::filesystem::is_regular_file(*path, error)) {
        QLOG(&adVC, "the ad has no expanded file to show");
        return nullptr;
    }
    auto modal = std::make_shared<MMModalAdViewController>();
    // Both fields must be set before view() is first used below, because loadView and
    // viewWillAppear read the ad through adVC().
    modal->adVC_ = std::static_pointer_cast<MirabelAdViewController>(adVC.shared_from_this());
    modal->event_ = adVC.event();
    // Joining the window makes the view appear: the platform calls viewWillAppear, which loads.
    windows.front()->addSubview(modal->view());
    return modal;
}

// Remembers who served the bridge before this expansion. The delegate itself is replaced only in
// viewWillAppear, once there is a page to load.
MMModalAdViewController::MMModalAdViewController() {
    oldBridgeDelegate_ = MMJSBridge::sharedInstance()->delegate();
}

// The timer and the observer hold only weak references, but they would stay registered after this
// object is gone. Clearing the delegate first keeps stopLoading from calling back into an object
// being destroyed.
MMModalAdViewController::~MMModalAdViewController() {
    if (loadTimeout_) loadTimeout_->invalidate();
    if (orientationToken_) foundation::NotificationCenter::defaultCenter().removeObserver(orientationToken_);
    if (webView_) {
        webView_->setDelegate(std::weak_ptr<ui::WebViewDelegate>());
        webView_->stopLoading();
    }
}

std::shared_ptr<MMModalAdViewController> MMModalAdViewController::me() {
    return std::static_pointer_cast<MMModalAdViewController>(shared_from_this());
}

// Null once the owning controller is gone, so callers check the result before using it.
std::shared_ptr<MirabelAdView> MMModalAdViewController::hostView() const {
    auto controller = adVC();
    return controller ? controller->adView() : nullptr;
}

void MMModalAdViewController::loadView() {
    // Keeps this object alive while its view is on screen, even after dismissAd has made the
    // controller let go of it. This cannot be done in the constructor, since shared_from_this
    // works only once a shared_ptr owns the object.
    selfReference_ = me();
    const ui::Rect screen = ui::Screen::mainScreen().bounds();
    auto root = std::make_shared<ui::View>(screen);
    root->setExclusiveTouch(true);
    setView(root);

    auto controller = adVC();
    auto ad = controller ? controller->ad() : nullptr;
    const double width = ad ? ad->expandedWidth : 0;
    const double height = ad ? ad->expandedHeight : 0;
    // The ad is aligned to the bottom edge: on a screen 480 high, an ad 300 high starts at y =
    // 180. Without an ad the size is 0 by 0.
    webView_ = std::make_shared<ui::WebView>(ui::Rect(0, screen.height() - height, width, height));
    webView_->setFetchPolicy(ui::WebFetchPolicy::backgroundTraffic(kMMAdRequestDeadline));
    webView_->setFileReach(MMJSBridge::adFolderReach(ad ? ad->path() : std::nullopt));
    webView_->setDelegate(std::static_pointer_cast<ui::WebViewDelegate>(me()));
    webView_->setOpaque(false);
    webView_->setBackgroundColor(ad && ad->transparentBackground ? ui::Color::clearColor() : ui::Color::blackColor());
    webView_->setScalesPageToFit(false);
    root->addSubview(webView_);
    if (ad && ad->displaysCloseButton) addNavigationBar();
}

void MMModalAdViewController::addNavigationBar() {
    auto controller = adVC();
    auto ad = controller ? controller->ad() : nullptr;
    auto item = std::make_shared<ui::NavigationItem>(ad && ad->expandedTitle ? *ad->expandedTitle : "Advertisement");
    std::weak_ptr<MMModalAdViewController> weak = me();
    // The button's handler captures a weak pointer, because a strong one would form a cycle
    // through the bar that this object owns.
    item->setRightBarButtonItem(std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::Done, [weak](const auto&) {
        if (auto self = weak.lock()) self->doneButtonAction();
    }));
    const double height = ad ? ad->expandedHeight : 0;
    const double width = ad ? ad->expandedWidth : 0;
    // With a view 480 high and an ad 300 high the bar starts at 480 - 300 - 44 = 136 and ends at
    // 180, where the web view begins.
    navigationBar_ = std::make_shared<ui::NavigationBar>(
        ui::Rect(0, view()->bounds().height() - height - kNavigationBarHeight, width, kNavigationBarHeight));
    navigationBar_->setTintColor(ui::Color::blackColor());
    navigationBar_->pushNavigationItem(item, false);
    view()->addSubview(navigationBar_);
}

void MMModalAdViewController::viewWillAppear(bool) {
    // One load per expansion: a second would start the page over and a second give-up timer.
    if (loadTimeout_ || gaveUp_ || shown_) return;
    // Hidden also serves as state: webViewDidFinishLoad reveals the ad only while the view is
    // still hidden.
    view()->setHidden(true);
    auto controller = adVC();
    auto ad = controller ? controller->ad() : nullptr;
    auto path = ad ? ad->expandedMainFilePath() : std::nullopt;
    auto folder = ad ? ad->path() : std::nullopt;
    // The page is built only when both the file and its folder are known, which is what makes the
    // later *folder valid.
    auto page = path && folder ? MirabelAdView::adPageHTML(*path, hostView()) : std::nullopt;
    if (!page) {
        giveUp("no expanded file");
        return;
    }
    const std::string& html = *page;
    manager().logInternal("expand:%s", html.c_str());
    // Set before the load starts, so that commands the page sends while loading already reach this
    // object.
    MMJSBridge::sharedInstance()->setDelegate(std::static_pointer_cast<MMJSBridgeDelegate>(me()));
    std::weak_ptr<MMModalAdViewController> weak = me();
    // The timer covers a page that neither finishes nor fails. It is left to run only until the ad
    // is shown or given up.
    loadTimeout_ = foundation::performAfterDelay([weak] {
        if (auto self = weak.lock(); self && !self->shown_) self->giveUp("its page did not load in time");
    }, kMMModalAdLoadTimeout, foundation::kRunLoopCommonModes);
    webView_->setFileReach(MMJSBridge::adFolderReach(folder));
    // The trailing slash makes the folder itself the base, so a relative name such as "a.png"
    // resolves inside it and not beside it.
    webView_->loadHTMLString(html, foundation::URL::fileURLWithPath(*folder + "/").absoluteString());
}

// Undoes an expansion that was never shown. It does nothing once the ad is shown or already given
// up, so the timer, a load error and a missing page may all call it.
void MMModalAdViewController::giveUp(const char* why) {
    if (gaveUp_ || shown_) return;
    // Set before anything is torn down, so that a callback caused by stopLoading or by removing
    // the view returns at once.
    gaveUp_ = true;
    QLOG(this, "expanded ad given up: %s", why);
    if (loadTimeout_) loadTimeout_->invalidate();
    if (webView_) webView_->stopLoading();
    auto bridge = MMJSBridge::sharedInstance();
    // The delegate is restored only if it is still this object. When the page was missing, it was
    // never replaced.
    if (bridge->delegate().get() == static_cast<MMJSBridgeDelegate*>(this)) bridge->setDelegate(oldBridgeDelegate_);
    if (auto root = view()) root->removeFromSuperview();
    // Resetting selfReference_ may drop the last other owner, so this local keeps the object alive
    // to the end of the method.
    auto keep = me();
    selfReference_.reset();
    if (auto controller = adVC()) {
        if (controller->modalAdVC().get() == this) controller->setModalAdVC(nullptr);
        controller->monitorVisibility();
    }
    // An expansion ends either here or in animationDidStop, never in both, because gaveUp_ and
    // shown_ exclude each other.
    ui::Application::sharedApplication().endIgnoringInteractionEvents();
}

void MMModalAdViewController::viewWillDisappear(bool) {
    // Replaces the ad with an empty page so that its scripts and media do not carry on out of
    // sight. The finish of this load cannot reveal the view again, since shown_ or gaveUp_ is
    // checked first.
    if (webView_) webView_->loadHTMLString("<html></html>", "");
}

bool MMModalAdViewController::webViewShouldStartLoadWithRequest(ui::WebView& webView, const ui::WebRequest& request,
                                                                ui::WebViewNavigationType type) {
    MMPageCallLogScope lines(webView);
    const int navigationType = static_cast<int>(type);
    manager().logInternal("Ad WebView got URL request: %s for nav type: %d", request.url.c_str(), navigationType);
    auto controller = adVC();
    auto ad = controller ? controller->ad() : nullptr;
    auto folder = ad ? ad->path() : std::nullopt;
    // The bridge decides whether the navigation goes ahead. An unknown folder is passed as an
    // empty string.
    return MMJSBridge::sharedInstance()->webViewShouldStartLoad(webView, request, type, hostView(), folder.value_or(""));
}

void MMModalAdViewController::webViewDidStartLoad(ui::WebView& webView) {
    MMJSBridge::sharedInstance()->webViewDidStartLoad(webView);
}

// Ignores a page that finishes after the ad was given up. Later loads in a shown ad still reach
// the bridge, but only the first one starts the slide.
void MMModalAdViewController::webViewDidFinishLoad(ui::WebView& webView) {
    if (gaveUp_) return;
    MMJSBridge::sharedInstance()->webViewDidFinishLoad(webView);
    if (view()->isHidden() && !shown_) {
        shown_ = true;
        if (loadTimeout_) loadTimeout_->invalidate();
        view()->setHidden(false);
        displayAd();
    }
}

// Every failure is logged, but only one before the ad is shown removes it; after that giveUp
// returns without effect.
void MMModalAdViewController::webViewDidFailLoadWithError(ui::WebView&, const foundation::Error& error) {
    const foundation::Value* failing = error.userInfo.find("NSErrorFailingURLStringKey");
    const std::string failingURL = failing && failing->isString() ? failing->stringValue() : "(null)";
    manager().logInternal("modal ad web view failed load with error: %s %s", error.description().c_str(),
                          failingURL.c_str());
    giveUp("its page failed to load");
}

void MMModalAdViewController::displayAd() {
    auto host = hostView();
    if (host) host->willExpand();
    auto controller = adVC();
    auto ad = controller ? controller->ad() : nullptr;
    const double allowance = ad && ad->displaysCloseButton ? kNavigationBarHeight : 0;
    auto& application = ui::Application::sharedApplication();
    // Read before the bar may be hidden below, so that dismissAd brings it back only if it was
    // visible at the start.
    appStatusBarWasHidden_ = application.isStatusBarHidden();
    const ui::Rect screen = ui::Screen::mainScreen().bounds();
    const ui::Rect bar = application.statusBarFrame();
    bool larger;
    // In portrait, with a screen 480 high and a bar of 20, an ad of 430 with a close button needs
    // 430 + 44 = 474, more than 460, so the status bar is hidden. Without the button 430 fits and
    // the bar stays.
    if (ui::isPortrait(application.statusBarOrientation()))
        larger = (ad ? ad->expandedHeight : 0) + allowance > screen.height() - bar.height();
    else
        larger = (ad ? ad->expandedWidth : 0) + allowance > screen.width() - bar.width();
    if (larger) application.setStatusBarHidden(true, true);

    auto root = view();
    ui::Rect frame = root->frame();
    // Moved down by its own height outside the animation block, so the jump is not animated. Only
    // the return to the original frame, set inside the block, is seen as a slide.
    root->setFrame(ui::Rect(frame.x(), frame.y() + frame.height(), frame.width(), frame.height()));
    std::weak_ptr<MMModalAdViewController> weak = me();
    ui::View::beginAnimations("expand");
    ui::View::setAnimationDuration(0.5);
    ui::View::setAnimationCurve(ui::AnimationCurve::EaseOut);
    ui::View::setAnimationDidStopHandler([weak](const std::string& name, bool) {
        if (auto self = weak.lock()) self->animationDidStop(name);
    });
    root->setFrame(frame);
    ui::View::commitAnimations();
}

// Finishes both slides. Any name other than "expand" is treated as the end of a collapse.
void MMModalAdViewController::animationDidStop(const std::string& name) {
    auto host = hostView();
    auto& center = foundation::NotificationCenter::defaultCenter();
    if (name == "expand") {
        if (host) host->didExpand();
        // A token of 0 means no observer is registered, so repeated calls do not add a second one.
        if (!orientationToken_) {
            std::weak_ptr<MMModalAdViewController> weak = me();
            orientationToken_ = center.addObserver(ui::kDeviceOrientationDidChangeNotification, nullptr,
                                                   [weak](const foundation::Notification&) {
                                                       if (auto self = weak.lock()) self->orientationDidChange();
                                                   });
        }
    } else {
        // Keeps the object alive past the reset of selfReference_, which may be the last other
        // reference to it.
        auto keep = me();
        if (auto root = view()) root->removeFromSuperview();
        selfReference_.reset();
        if (host) host->didCollapse();
        if (auto controller = adVC()) {
            controller->setModalAdVC(nullptr);
            controller->monitorVisibility();
        }
        if (orientationToken_) center.removeObserver(orientationToken_);
        orientationToken_ = 0;
    }
    ui::Application::sharedApplication().endIgnoringInteractionEvents();
}

// Passes the page an angle for orientations 1 to 4, for example 90 for 3. Other values return
// early, so the page keeps the last angle it was given.
void MMModalAdViewController::orientationDidChange() {
    int angle;
    switch (ui::Device::currentDevice().orientation()) {
    case 1: angle = 0; break;
    case 2: angle = 180; break;
    case 3: angle = 90; break;
    case 4: angle = -90; break;
    default: return;
    }
    if (webView_) MMJSBridge::sharedInstance()->getOrientation(*webView_, angle);
}

// Starts the collapse; animationDidStop completes it by removing the view and dropping the self
// reference. Interaction is ignored from here until then, so a second tap on the button cannot
// start another collapse.
void MMModalAdViewController::dismissAd() {
    auto& application = ui::Application::sharedApplication();
    application.beginIgnoringInteractionEvents();
    if (auto host = hostView()) host->willCollapse();
    if (!appStatusBarWasHidden_) application.setStatusBarHidden(false, true);
    // The earlier delegate takes over before the slide begins, not after it ends.
    MMJSBridge::sharedInstance()->setDelegate(oldBridgeDelegate_);
    if (auto tracked = event()) tracked->setNumber(foundation::Value(foundation::Clock::now().unix()), kMMAdCollapse);
    auto root = view();
    std::weak_ptr<MMModalAdViewController> weak = me();
    ui::View::beginAnimations("collapse");
    ui::View::setAnimationDuration(0.5);
    ui::View::setAnimationCurve(ui::AnimationCurve::EaseIn);
    ui::View::setAnimationDidStopHandler([weak](const std::string& name, bool) {
        if (auto self = weak.lock()) self->animationDidStop(name);
    });
    ui::Rect frame = root->frame();
    // Slides out by the view's own height: a frame at y = 0 and 480 high ends at y = 480, just
    // below the screen.
    root->setFrame(ui::Rect(frame.x(), frame.y() + frame.height(), frame.width(), frame.height()));
    ui::View::commitAnimations();
    // The controller lets go now, while selfReference_ keeps this object alive for the animation
    // handler, which holds only a weak pointer.
    if (auto controller = adVC(); controller && controller->modalAdVC().get() == this) controller->setModalAdVC(nullptr);
}

void MMModalAdViewController::showClickThroughInMiniBrowser(const std::string& url) {
    if (auto controller = adVC()) controller->showClickThroughInMiniBrowser(url);
}

// Stops the event's view duration while the embedded browser covers the ad;
// willDismissEmbeddedBrowser starts it again, so the two calls must come in pairs.
void MMModalAdViewController::willDisplayEmbeddedBrowser() {
    if (auto tracked = event()) tracked->stopRecordingViewDuration();
}

void MMModalAdViewController::willDismissEmbeddedBrowser() {
    if (auto tracked = event()) tracked->startRecordingViewDuration();
}

} // namespace quillan::mirabel
