/*
 * Runs the web browser that opens inside the app over an ad: it builds the views, slides them in,
 * decides where each navigation goes and slides them out again. showURL stores the address and
 * enters loadRequest, which must call createUI before loadAddress because the load needs the new
 * web view. The page stays transparent until showWebView runs, from a timer or from a finished
 * load, whichever comes first. The ad view and the tracking event are held weakly, so each use
 * locks them and copes with their absence. firstPass_, dismissed_ and redirectPass_ carry state
 * between the web view's callbacks.
 */
#include "src/mirabel/ads/MMEmbeddedBrowserController.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/ui/Application.h"
#include "platform/ui/Image.h"
#include "platform/ui/Window.h"
#include "src/mirabel/ads/MMBundleLoader.h"
#include "src/mirabel/ads/MMModalAdViewController.h"
#include "src/mirabel/ads/MMResourceExpander.h"
#include "src/mirabel/ads/MirabelAdView.h"
#include "src/mirabel/ads/MirabelAdViewController.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"

#include <strings.h>

#include <cmath>
#include <numbers>

namespace quillan::mirabel {

namespace {

// Returned by reference so that sharedInstance can fill the slot and resetForTesting can empty it.
std::shared_ptr<MMEmbeddedBrowserController>& instanceSlot() {
    static std::shared_ptr<MMEmbeddedBrowserController> instance;
    return instance;
}

// Seconds until the page is shown even if it is still loading, so a slow page cannot keep the
// toolbar and its close button away.
constexpr double kRevealDelay = 2.0;
constexpr double kLoadTimeout = 30.0;

// Compares exact sizes in both orientations: 768x1024 and 1024x768 get the large layout, and every
// other size, bigger ones included, gets the small one.
bool isLargeScreen(ui::Size size) {
    return (size.width == 768 && size.height == 1024) || (size.width == 1024 && size.height == 768);
}

std::shared_ptr<ui::Image> image(const char* name) { return MMResourceExpander::imageNamed(name); }

} // namespace

std::shared_ptr<MMEmbeddedBrowserController> MMEmbeddedBrowserController::sharedInstance() {
    auto& slot = instanceSlot();
    if (!slot) slot = std::make_shared<MMEmbeddedBrowserController>();
    return slot;
}

void MMEmbeddedBrowserController::resetForTesting() {
    auto& slot = instanceSlot();
    // The window keeps its own reference to the root view, so emptying the slot alone would leave
    // the view on screen.
    if (slot && slot->isViewLoaded()) slot->view()->removeFromSuperview();
    slot.reset();
}

MMEmbeddedBrowserController::MMEmbeddedBrowserController() = default;

// The weak captures already make late callbacks harmless; this also ends the registration and the
// timer themselves, and detaches the web view, which may outlive the controller if something else
// holds it.
MMEmbeddedBrowserController::~MMEmbeddedBrowserController() {
    if (terminateToken_) foundation::NotificationCenter::defaultCenter().removeObserver(terminateToken_);
    if (revealTimer_) revealTimer_->invalidate();
    if (webView_) webView_->setDelegate(std::weak_ptr<ui::WebViewDelegate>());
}

// Works only while a shared_ptr owns the controller, so it must not be called from the constructor
// or destructor, where shared_from_this throws.
std::shared_ptr<MMEmbeddedBrowserController> MMEmbeddedBrowserController::me() {
    return std::static_pointer_cast<MMEmbeddedBrowserController>(shared_from_this());
}

std::shared_ptr<MirabelAdViewController> MMEmbeddedBrowserController::adViewController() const {
    auto host = adView_.lock();
    return host ? host->adVC() : nullptr;
}

void MMEmbeddedBrowserController::showClickThroughInMiniBrowser(const std::string& url) {
    if (auto controller = adViewController()) controller->showClickThroughInMiniBrowser(url);
}

// Empty when the ad view, its controller, the ad or the ad's path is absent. It is looked up
// afresh on each call because the controller can switch to another ad while the browser is open.
std::string MMEmbeddedBrowserController::adFolder() const {
    auto controller = adViewController();
    auto ad = controller ? controller->ad() : nullptr;
    return ad ? ad->path().value_or("") : "";
}

void MMEmbeddedBrowserController::count(const std::string& key) {
    if (auto event = event_.lock()) event->incrementNumberForKey(key);
}

// ---- Opening ------------------------------------------------------------------------------------------

std::string MMEmbeddedBrowserController::urlString(const std::string& url, bool withLocation) {
    if (!withLocation) return url;
    const auto& location = manager().currentLocation();
    double latitude = location ? location->coordinate().latitude : 0;
    double longitude = location ? location->coordinate().longitude : 0;
    double altitude = location ? location->altitude() : 0;
    // With no known location the three values are sent as zeros, so the text still ends in
    // "?lat=0.0000000&long=0.0000000&alt=0.0000000".
    return url + foundation::stringWithFormat("?lat=%.7f&long=%.7f&alt=%.7f", latitude, longitude, altitude);
}

void MMEmbeddedBrowserController::showURL(const std::string& url, const std::optional<std::string>& adID,
                                          bool withLocation, const std::shared_ptr<MirabelAdView>& adView,
                                          const std::shared_ptr<MirabelEvent>& event) {
    adID_ = adID;
    urlString_ = urlString(url, withLocation);
    adView_ = adView;
    event_ = event;
    // Cleared first so that opening without an ad ID does not keep the dictionary of the ad shown
    // before.
    notifyDict_.reset();
    if (adID) {
        notifyDict_ = foundation::Dictionary{{"MMAdUrlString", foundation::Value(urlString_)},
                                             {"MMAdID", foundation::Value(*adID)}};
        displayStartTime_ = foundation::Clock::now();
    }
    loadRequest();
}

// Needs webView_ to exist already: it is used without a check, so createUI has to come first.
void MMEmbeddedBrowserController::loadAddress(const std::string& url) {
    ui::WebRequest request(url);
    request.timeoutInterval = kLoadTimeout;
    // The ad it was opened for may be another by now: its files are the ones the browser reads.
    webView_->setFileReach(MMJSBridge::adFolderReach(adFolder()));
    webView_->loadRequest(request);
}

// Does nothing unless the ad controller's modal controller really is an MMModalAdViewController;
// the dynamic cast gives null for any other kind, and for none.
void MMEmbeddedBrowserController::tellModal(bool display) {
    auto controller = adViewController();
    auto modal = controller ? std::dynamic_pointer_cast<MMModalAdViewController>(controller->modalAdVC()) : nullptr;
    if (!modal) return;
    if (display) modal->willDisplayEmbeddedBrowser();
    else modal->willDismissEmbeddedBrowser();
}

// Opens the browser on urlString_. The views are rebuilt from scratch each time, the load and the
// reveal timer are started, and only then is the root view placed off screen and animated to its
// final frame.
void MMEmbeddedBrowserController::loadRequest() {
    auto& application = ui::Application::sharedApplication();
    // Read before the bar is hidden, since dismissBrowserAnimated brings the bar back only if it
    // was visible here.
    appStatusBarWasHidden_ = application.isStatusBarHidden();
    if (!appStatusBarWasHidden_) application.setStatusBarHidden(true, true);
    createUI();
    // Both flags are set before the load starts because the callbacks read them:
    // webViewDidFinishLoad ignores everything while dismissed_ is true, and showWebView reveals
    // nothing while firstPass_ is false.
    dismissed_ = false;
    firstPass_ = true;
    if (dismissButton_) dismissButton_->setEnabled(true);
    loadAddress(urlString_);
    if (revealTimer_) revealTimer_->invalidate();
    std::weak_ptr<MMEmbeddedBrowserController> weak = me();
    // The common run-loop modes let the timer fire while the user is scrolling. The weak capture
    // keeps a pending timer from prolonging the controller's life.
    revealTimer_ = foundation::performAfterDelay([weak] {
        if (auto self = weak.lock()) self->showWebView();
    }, kRevealDelay, foundation::kRunLoopCommonModes);

    auto root = view();
    root->setBackgroundColor(ui::Color::white(0.0f, 0.8f));
    root->addSubview(transform_);
    rotateViewIfLandscape();
    currentOrientation_ = application.statusBarOrientation();

    // Taken after the rotation, because a view's frame is the box around its transformed shape. On
    // a 320x480 screen in landscape, the 480x320 view turned by a quarter has the frame (0, 0,
    // 320, 480).
    const ui::Rect target = transform_->frame();
    const double shift = root->bounds().width();
    ui::Rect start = target;
    // The window's coordinates stay portrait, so the user's "from the side" is vertical there in
    // landscape. With a root 480 wide, orientation 4 starts at y = -480 and orientation 3 at y =
    // 480; otherwise the view comes from the right. dismissBrowserAnimated leaves by the same
    // side.
    if (currentOrientation_ == 4) start.origin.y -= shift;
    else if (currentOrientation_ == 3) start.origin.y += shift;
    else start.origin.x += shift;
    root->setFrame(start);
    root->setAlpha(0);
    auto windows = application.windows();
    if (!windows.empty()) windows.front()->addSubview(root);
    if (auto host = adView_.lock()) host->willDisplayEmbeddedBrowser();
    tellModal(true);
    ui::View::beginAnimations("showBrowser");
    ui::View::setAnimationDuration(0.3);
    ui::View::setAnimationCurve(ui::AnimationCurve::EaseOut);
    // The ad view hears "will display" before the animation and "did display" only from this
    // handler, once the slide has stopped.
    ui::View::setAnimationDidStopHandler([weak](const std::string&, bool) {
        auto self = weak.lock();
        if (!self) return;
        if (auto host = self->adView_.lock()) host->didDisplayEmbeddedBrowser();
    });
    root->setFrame(target);
    root->setAlpha(1);
    ui::View::commitAnimations();

    // Registered once per opening: showing another address while the browser is open keeps the
    // existing observer. Zero means none, and dismissBrowserAnimated sets it back to that.
    if (!terminateToken_)
        terminateToken_ = foundation::NotificationCenter::defaultCenter().addObserver(
            ui::kApplicationWillTerminateNotification, nullptr, [weak](const foundation::Notification&) {
                if (auto self = weak.lock()) self->dismiss();
            });
}

// Taking the longer and shorter sides makes the result independent of whether the screen's bounds
// turn with the device: 320x480 and 480x320 both give 480x320 in landscape.
ui::Size MMEmbeddedBrowserController::contentViewSizeForCurrentOrientation() {
    const ui::Rect screen = ui::Screen::mainScreen().bounds();
    const double longer = std::max(screen.width(), screen.height());
    const double shorter = std::min(screen.width(), screen.height());
    if (ui::isLandscape(ui::Application::sharedApplication().statusBarOrientation())) return {longer, shorter};
    return {shorter, longer};
}

// Replaces all views with new ones sized for the current orientation. The toolbar is built but not
// added to transform_; showWebView does that when the page is revealed.
void MMEmbeddedBrowserController::createUI() {
    const ui::Size size = contentViewSizeForCurrentOrientation();
    const bool large = isLargeScreen(size);
    // The previous web view is stopped and loses its delegate before it is replaced, so that its
    // late callbacks cannot change the flags of the new session.
    if (webView_ && webView_->isLoading()) webView_->stopLoading();
    if (webView_) webView_->setDelegate(std::weak_ptr<ui::WebViewDelegate>());
    if (transform_) transform_->removeFromSuperview();
    if (isViewLoaded()) view()->removeFromSuperview();

    auto root = std::make_shared<ui::View>(ui::Rect(0, 0, size.width, size.height));
    setView(root);
    viewBuilt_ = true;
    transform_ = std::make_shared<ui::View>(ui::Rect(0, 0, size.width, size.height));
    transform_->setAutoresizesSubviews(true);
    transformView_ = transform_;

    // On a 320x480 screen the bar is 30 high at y = 450 and the web view takes the 450 above it.
    const double barHeight = large ? 49 : 30;
    const double buttonWidth = large ? 70 : 40;
    toolbar_ = std::make_shared<ui::ImageView>(ui::Rect(0, size.height - barHeight, size.width, barHeight));
    if (auto slice = image(large ? "toolbar_slice_iPad.png" : "toolbar_slice.png"))
        toolbar_->setImage(slice->stretchableImage(1, 0));
    toolbar_->setUserInteractionEnabled(true);
    toolbarView_ = toolbar_;

    // The buttons belong to the toolbar, which this controller owns, so a strong capture in their
    // actions would form a cycle and the controller would never be freed.
    std::weak_ptr<MMEmbeddedBrowserController> weak = me();
    auto makeButton = [&](double x, const char* normal, const char* disabled, std::function<void()> action) {
        auto button = std::make_shared<ui::Button>();
        button->setFrame(ui::Rect(x, 0, buttonWidth, barHeight));
        button->setImage(image(normal), ui::kControlStateNormal);
        if (disabled) button->setImage(image(disabled), ui::kControlStateDisabled);
        button->setAdjustsImageWhenHighlighted(false);
        button->setShowsTouchWhenHighlighted(true);
        button->addTarget(this, [action](const auto&) { action(); }, ui::kControlEventTouchUpInside);
        toolbar_->addSubview(button);
        return button;
    };
    backButton_ = makeButton(20, large ? "back_iPad.png" : "back.png", large ? "back_disabled_iPad.png" : "back_disabled.png",
                             [weak] { if (auto s = weak.lock()) s->goBack(); });
    forwardButton_ = makeButton(100, large ? "forward_iPad.png" : "forward.png",
                                large ? "forward_disabled_iPad.png" : "forward_disabled.png",
                                [weak] { if (auto s = weak.lock()) s->goForward(); });
    // The offset is the button's width plus a margin of 20: 60 for a 40-wide button, 90 for a
    // 70-wide one. That mirrors the back button's x of 20.
    dismissButton_ = makeButton(size.width - (large ? 90 : 60), large ? "close_iPad.png" : "close.png", nullptr,
                                [weak] { if (auto s = weak.lock()) s->dismiss(); });
    // A new web view has no history; updateNavigationButtons enables these once there is somewhere
    // to go.
    backButton_->setEnabled(false);
    forwardButton_->setEnabled(false);

    webView_ = std::make_shared<ui::WebView>(ui::Rect(0, 0, size.width, size.height - barHeight));
    webView_->setFetchPolicy(ui::WebFetchPolicy::backgroundTraffic(kMMAdRequestDeadline));
    webView_->setFileReach(MMJSBridge::adFolderReach(adFolder()));
    // Transparent at first, so that the spinner and the loading text are seen over the dimmed
    // backdrop until showWebView fades the page in.
    webView_->setAlpha(0);
    webView_->setDelegate(std::static_pointer_cast<ui::WebViewDelegate>(me()));
    webView_->setScalesPageToFit(true);
    transform_->addSubview(webView_);

    const unsigned flexibleMargins = ui::kAutoresizingFlexibleLeftMargin | ui::kAutoresizingFlexibleRightMargin |
                                     ui::kAutoresizingFlexibleTopMargin | ui::kAutoresizingFlexibleBottomMargin;
    activityInd_ = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::WhiteLarge);
    activityInd_->setFrame(ui::Rect(0, 0, 40, 40));
    // The centre is given in the parent's coordinates, which match transform_'s own only because
    // its frame starts at (0, 0) and is not yet rotated. For 480x320 it is (240, 160).
    activityInd_->setCenter(transform_->center());
    activityInd_->setAutoresizingMask(flexibleMargins);
    loadingMsg_ = std::make_shared<ui::Label>();
    loadingMsg_->setFrame(ui::Rect(0, 0, 100, 20));
    loadingMsg_->setTextColor(ui::Color::white(1.0f));
    loadingMsg_->setShadowColor(ui::Color::white(0.75f, 0.75f));
    loadingMsg_->setBackgroundColor(ui::Color::clearColor());
    loadingMsg_->setTextAlignment(ui::TextAlignment::Center);
    loadingMsg_->setText("Loading...");
    loadingMsg_->sizeToFit();
    // Centred after sizeToFit, which changes the label's size and would otherwise leave it off
    // centre.
    loadingMsg_->setCenter(ui::Point{activityInd_->center().x, activityInd_->center().y - 50});
    loadingMsg_->setAutoresizingMask(flexibleMargins);
    transform_->addSubview(activityInd_);
    transform_->addSubview(loadingMsg_);
}

// Turns the landscape-sized view to fit a portrait window. Rotation is about the view's centre, so
// the centre must move too: from (240, 160) of a 480x320 view to (160, 240) of a 320x480 window is
// (-80, 80). At 1024x768 the same step is half of 1024 - 768, hence 128.
ui::AffineTransform MMEmbeddedBrowserController::transformFor(int orientation, ui::Size screen) {
    const double pi = std::numbers::pi;
    if (isLargeScreen(screen)) {
        switch (orientation) {
        case 2: return ui::AffineTransform::rotation(pi);
        // The translation applies along the already rotated axes, which is why the signs differ
        // between the two landscape cases although both move the view by (-128, 128) in the
        // window.
        case 4: return ui::AffineTransform::rotation(3 * pi / 2).translated(-128, -128);
        case 3: return ui::AffineTransform::rotation(pi / 2).translated(128, 128);
        default: return ui::AffineTransform::identity();
        }
    }
    switch (orientation) {
    case 2: return ui::AffineTransform::rotation(pi);
    case 3: return ui::AffineTransform{0, 1, -1, 0, -80, 80};
    case 4: return ui::AffineTransform{0, -1, 1, 0, -80, 80};
    default: return ui::AffineTransform::identity();
    }
}

void MMEmbeddedBrowserController::rotateViewIfLandscape() {
    const int orientation = ui::Application::sharedApplication().statusBarOrientation();
    // Portrait needs nothing, because createUI has just made transform_ without a transform.
    if (orientation == 1 || !transform_) return;
    const ui::Rect screen = ui::Screen::mainScreen().bounds();
    transform_->setTransform(transformFor(orientation, screen.size));
}

// Reached from the reveal timer and from webViewDidFinishLoad. firstPass_ lets only the first of
// them do the work for a load; the timer is dropped either way. webViewDidStartLoad raises the
// flag again for the next page.
void MMEmbeddedBrowserController::showWebView() {
    if (firstPass_) {
        ui::Application::sharedApplication().endIgnoringInteractionEvents();
        if (transform_ && toolbar_) transform_->addSubview(toolbar_);
        ui::View::beginAnimations("showWebView");
        if (webView_) webView_->setAlpha(1);
        ui::View::commitAnimations();
        firstPass_ = false;
    }
    if (revealTimer_) revealTimer_->invalidate();
    revealTimer_.reset();
}

void MMEmbeddedBrowserController::startProgressIndicator() {
    if (activityInd_) activityInd_->startAnimating();
    if (loadingMsg_) loadingMsg_->setHidden(false);
}

void MMEmbeddedBrowserController::stopProgressIndicator() {
    if (activityInd_) activityInd_->stopAnimating();
    if (loadingMsg_) loadingMsg_->setHidden(true);
}

void MMEmbeddedBrowserController::goBack() {
    if (webView_) webView_->goBack();
    // Refreshes the buttons at once; webViewDidFinishLoad does so again when the page has arrived.
    updateNavigationButtons();
}

void MMEmbeddedBrowserController::goForward() {
    if (webView_) webView_->goForward();
    updateNavigationButtons();
}

void MMEmbeddedBrowserController::updateNavigationButtons() {
    if (!webView_) return;
    if (backButton_) backButton_->setEnabled(webView_->canGoBack());
    if (forwardButton_) forwardButton_->setEnabled(webView_->canGoForward());
}

// ---- Routing -----------------------------------------------------------------------------------------------

bool MMEmbeddedBrowserController::openExternally(const std::string& url, const char* key) {
    count(key);
    ui::Application::sharedApplication().openURL(url);
    // False tells the web view not to load the address, so the caller can return this result
    // directly.
    return false;
}

// Decides each navigation: true lets the web view load it, false means it was handled or refused
// here. The order matters: ad launches and bridge commands are taken first, then links meant for
// other apps, then the ad view may veto, and only what remains is judged by its scheme.
bool MMEmbeddedBrowserController::webViewShouldStartLoadWithRequest(ui::WebView& webView, const ui::WebRequest& request,
                                                                    ui::WebViewNavigationType type) {
    MMPageCallLogScope lines(webView);
    const std::string& absolute = request.url;
    auto url = foundation::URL::parse(absolute);
    const std::string scheme = request.scheme();
    const std::string host = url ? url->host() : std::string();
    // Tracked before any decision, so refused requests and bridge calls are recorded as well as
    // loaded pages.
    if (auto event = event_.lock()) event->trackURLEvent(absolute);
    manager().logDebug("got MMJSBridge call with a request: %s", absolute.c_str());
    manager().logDebug("got MMJSBridge call with a host: %s", host.c_str());
    manager().logDebug("got MMJSBridge call with a protocol: %s", scheme.c_str());
    manager().logDebug("got MMJSBridge call with a AbString: %s", absolute.c_str());
    redirectPass_ = false;
    // Read once so that every check for this request is made against the same ad's folder.
    const std::string folder = adFolder();
    auto bridge = MMJSBridge::sharedInstance();

    // Another ad's launch.
    const std::string decoded = foundation::removingPercentEncoding(absolute).value_or(absolute);
    if (decoded.rfind("mirabel:", 0) == 0) {
        std::string rest = decoded.substr(std::string("mirabel:").size());
        // Without a '?' find gives npos and the whole rest is the method.
        // "mirabel:launchAd?adID=7" gives "launchAd", and "mirabel::launchAd" gives ":launchAd";
        // other methods fall through to the rules below.
        std::string method = rest.substr(0, rest.find('?'));
        if (method == "launchAd" || method == ":launchAd") {
            if (!MMJSBridge::showsOwnPage(webView, folder)) {
                manager().logDebug("ad launch refused outside the ad's own page: %s", absolute.c_str());
                return false;
            }
            if (std::string refusal = MMJSBridge::argumentsRefusal(rest); !refusal.empty()) {
                webView.logAboutPage("MMJSBridge launchAd is not run: " + refusal);
                return false;
            }
            auto args = MMJSBridge::argumentsFromBridgeString(rest);
            auto controller = adViewController();
            if (controller) {
                auto current = controller->ad();
                auto adID = args && args->count("adID") ? std::optional<std::string>(args->at("adID")) : std::nullopt;
                // The alternate address is opened only if there is no adID or the download call
                // reports failure. The request itself is never loaded, whatever the outcome.
                bool opened = adID && controller->downloadNewAdIntoBrowser(*adID, current ? current->adID : std::nullopt);
                if (!opened && args && args->count("alternate"))
                    controller->showClickThroughInMiniBrowser(args->at("alternate"));
            }
            return false;
        }
    }

    // The bridge's commands, from the ad's own files only.
    if (scheme == MMJSBridge::jsBridgeURLScheme()) {
        if (!MMJSBridge::showsOwnPage(webView, folder)) {
            manager().logDebug("MMJSBridge call refused outside the ad's own page: %s", absolute.c_str());
            return false;
        }
        manager().logInternal("got MMJSBridge call: %s", absolute.c_str());
        // One more than the scheme's length, to pass the colon. Unlike the launch case above, the
        // arguments are cut from the address as received, not from its decoded form.
        const std::size_t skip = MMJSBridge::jsBridgeURLScheme().size() + 1;
        const std::string rest = absolute.size() > skip ? absolute.substr(skip) : "";
        if (std::string refusal = MMJSBridge::argumentsRefusal(rest); !refusal.empty()) {
            webView.logAboutPage("MMJSBridge " + MMJSBridge::methodFromBridgeURL(absolute).substr(0, 100) +
                                 " is not run: " + refusal);
            return false;
        }
        bridge->processMMBridgeMethod(MMJSBridge::methodFromBridgeURL(absolute), webView,
                                      MMJSBridge::argumentsFromBridgeString(rest), folder);
        return false;
    }

    if (const char* key = MMJSBridge::externalLinkKey(host, scheme)) return openExternally(absolute, key);

    auto host_view = adView_.lock();
    // Without an ad view there is nobody to object, so the request goes on.
    bool allowed =
        host_view ? host_view->willStartLoadWithRequest(absolute, static_cast<unsigned>(type), folder) : true;
    if (!allowed) {
        count("MMAdClickThru_CustomApp");
        dismiss();
        return false;
    }
    // Schemes compared whole: "filet:" is no file, nor "httpx:" the web.
    if (scheme == "file") {
        // Local files only from inside the ad's own folder.
        if (MMJSBridge::fileInsideFolder(absolute, folder)) return true;
        manager().logDebug("embedded browser refused a file outside the ad's folder: %s", absolute.c_str());
        return false;
    }
    if (scheme == "http" || scheme == "https" || scheme.empty()) return true;
    auto& application = ui::Application::sharedApplication();
    // The app is counted as opened only if openURL itself succeeds; a claim that it can be opened
    // is not enough.
    if (application.canOpenURL(decoded) && application.openURL(decoded)) {
        count("MMAdClickThru_ExternalApp");
        return false;
    }
    if (auto alternate = bridge->alternateURL()) {
        // Raised before the load is stopped, so that an error arriving while it is set ends as a
        // normal finish in webViewDidFailLoadWithError and shows no alert.
        redirectPass_ = true;
        webView.stopLoading();
        urlString_ = urlString(*alternate, false);
        // Used up here, so a later address that no app can open does not load the same alternate
        // again.
        bridge->setAlternateURL(std::nullopt);
        loadAddress(urlString_);
    }
    return true;
}

void MMEmbeddedBrowserController::webViewDidStartLoad(ui::WebView&) {
    // Without an ad view that has a delegate, neither the spinner nor the flags are touched.
    if (auto host = adView_.lock(); !host || !host->delegate()) return;
    startProgressIndicator();
    firstPass_ = true;
    dismissed_ = false;
}

void MMEmbeddedBrowserController::webViewDidFinishLoad(ui::WebView&) {
    // A load that finishes after the browser was dismissed must not reveal it again.
    if (dismissed_) return;
    showWebView();
    stopProgressIndicator();
    updateNavigationButtons();
}

// Sorts errors by their description text. Those without a description, and interrupted frame
// loads, are ignored; a load taken over by a plug-in, or replaced by the alternate address, counts
// as finished. Any other text ends the loading state and shows an alert, whose dismissal closes
// the browser.
void MMEmbeddedBrowserController::webViewDidFailLoadWithError(ui::WebView& webView, const foundation::Error& error) {
    const foundation::Value* described = error.userInfo.find("NSLocalizedDescription");
    if (!described) return;
    const std::string text = described->isString() ? described->stringValue() : std::string();
    if (text == "Frame load interrupted") return;
    if (text == "Plug-in handled load") {
        webViewDidFinishLoad(webView);
        return;
    }
    if (redirectPass_) {
        // Lowered at once so that it excuses one error only; the next one is reported.
        redirectPass_ = false;
        webViewDidFinishLoad(webView);
        return;
    }
    if (text.empty()) return;
    webViewDidFinishLoad(webView);
    ui::AlertView::create("Couldn't load web page", text, std::static_pointer_cast<ui::AlertViewDelegate>(me()), "OK")
        ->show();
}

void MMEmbeddedBrowserController::alertViewDidDismissWithButtonIndex(ui::AlertView&, int) { dismiss(); }

// ---- Closing ---------------------------------------------------------------------------------------------

void MMEmbeddedBrowserController::dismiss() {
    if (isViewLoaded()) dismissBrowserAnimated(true);
    if (dismissButton_) dismissButton_->setEnabled(false);
    // Cancelled so that showWebView does not run on a browser that is going away.
    if (revealTimer_) revealTimer_->invalidate();
    revealTimer_.reset();
    dismissed_ = true;
}

// Closes the browser. The shared clean-up in finish runs after the slide, or at once when there is
// no animation or no ad view with a delegate.
void MMEmbeddedBrowserController::dismissBrowserAnimated(bool animated) {
    if (!isViewLoaded()) return;
    auto& application = ui::Application::sharedApplication();
    // Balanced by the end call on the last line; nothing between them returns from this method,
    // and an early return added here would leave touches ignored.
    application.beginIgnoringInteractionEvents();
    if (webView_) webView_->stopLoading();
    auto host = adView_.lock();
    if (host) host->willDismissEmbeddedBrowser();
    tellModal(false);
    auto root = view();
    std::weak_ptr<MMEmbeddedBrowserController> weak = me();
    auto finish = [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->isViewLoaded()) self->view()->removeFromSuperview();
        if (self->transform_) self->transform_->removeFromSuperview();
        self->transform_.reset();
        // Dropping the root view makes isViewLoaded false, so a later dismiss skips this method
        // until createUI builds new views.
        self->setView(nullptr);
        self->viewBuilt_ = false;
        if (auto view = self->adView_.lock()) view->didDismissEmbeddedBrowser();
    };
    if (animated && host && host->delegate()) {
        ui::View::beginAnimations("dismissBrowser");
        ui::View::setAnimationDuration(0.3);
        ui::View::setAnimationCurve(ui::AnimationCurve::EaseOut);
        ui::View::setAnimationDidStopHandler([finish](const std::string&, bool) { finish(); });
        ui::Rect frame = root->frame();
        // The root took transform_'s rotated frame on opening, so in landscape its height is the
        // long side: 480 on a 320x480 screen, the same distance loadRequest used for the slide in.
        if (currentOrientation_ == 4) frame.origin.y -= frame.height();
        else if (currentOrientation_ == 3) frame.origin.y += frame.height();
        else frame.origin.x += frame.width();
        root->setFrame(frame);
        root->setAlpha(0);
        ui::View::commitAnimations();
    } else {
        finish();
    }
    if (!appStatusBarWasHidden_) application.setStatusBarHidden(false, animated);
    if (terminateToken_) foundation::NotificationCenter::defaultCenter().removeObserver(terminateToken_);
    // Zeroed so that the next loadRequest registers a new observer.
    terminateToken_ = 0;
    if (auto event = event_.lock()) event->trackURLEvent(kMMEmbeddedBrowserClosed);
    application.endIgnoringInteractionEvents();
}

} // namespace quillan::mirabel
