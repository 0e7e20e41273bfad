/*
 * Shows an ad's web page in its own window above the app, with a draggable list of more ads at the
 * bottom. createCanvasWindow wraps the canvas in a navigation controller and slides the window in;
 * the first page that finishes loading builds the list. Store links are kept out of the web view
 * and followed by a separate connection object, which hands an address to the application. The
 * window, the earlier key window and the open canvas sit in process-wide slots, which
 * removeCanvasWindow empties after the closing animation. A canvas pushed on a host's navigation
 * controller is popped instead.
 */
#include "src/kestrel/ads/KestrelAdCanvas.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/Runtime.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Application.h"
#include "platform/ui/Event.h"
#include "src/kestrel/KestrelAPI.h"
#include "src/kestrel/KestrelAdImpression.h"
#include "src/kestrel/KestrelUtil.h"
#include "src/kestrel/ads/KestrelAdAssignment.h"
#include "src/kestrel/ads/KestrelAdParser.h"

#include <cmath>
#include <numbers>

namespace quillan::kestrel {

using ui::Rect;

ui::Color canvasColor() { return ui::Color::rgb(200.0f / 255, 202.0f / 255, 204.0f / 255, 1.0f); }

namespace {

// The canvas's own window, the key window it opened over, and the open canvas.
struct CanvasSlots {
    std::shared_ptr<ui::Window> canvasWindow;
    // Weak, so an open canvas does not keep the host's window alive; closing skips the hand-back
    // of key status when that window is gone.
    std::weak_ptr<ui::Window> keyWindow;
    // Holds the canvas that opened the window until removeCanvasWindow, which needs it to find the
    // navigation controller to tear down.
    std::shared_ptr<KestrelAdCanvasViewController> open;
};

// Kept past static destruction: windows and controllers must not go after the application.
CanvasSlots& slots() {
    static auto* s = new CanvasSlots();
    return *s;
}

void setNetworkActivity(bool on) { ui::Application::sharedApplication().setNetworkActivityIndicatorVisible(on); }

} // namespace

// ---- KestrelAdListView ----

KestrelAdListView::KestrelAdListView(const Rect& frame) : View(frame) {}

// Measured in the superview because the list itself moves under the finger; in its own coordinates
// each step would be falsified by the step before. Without a usable touch the last location is
// returned, which makes the displacement zero.
ui::Point KestrelAdListView::locationOf(const ui::TouchSet& touches) const {
    auto parent = superview();
    return touches.empty() || !touches.front() ? lastLocation_ : touches.front()->locationInView(parent.get());
}

void KestrelAdListView::touchesBegan(const ui::TouchSet& touches, const ui::Event&) { lastLocation_ = locationOf(touches); }

// Moves the list by the step since the last event, not since the touch began. lastLocation_
// follows the finger even where the limits hold the list still, so turning back after overshooting
// moves the list at once.
void KestrelAdListView::touchesMoved(const ui::TouchSet& touches, const ui::Event&) {
    ui::Point location = locationOf(touches);
    dragByYDisplacement(location.y - lastLocation_.y);
    lastLocation_ = location;
    dragInProgress_ = true;
}

// A touch that moved gets its last step applied and ends there. One that did not move is a tap: a
// list exactly at upper_ goes to lower_, and a list at any other height goes up to upper_.
void KestrelAdListView::touchesEnded(const ui::TouchSet& touches, const ui::Event&) {
    if (dragInProgress_) {
        ui::Point location = locationOf(touches);
        dragByYDisplacement(location.y - lastLocation_.y);
        dragInProgress_ = false;
        return;
    }
    // A tap toggles the list between raised and lowered.
    dragToYPosition(frame().origin.y == upper_ ? lower_ : upper_);
}

void KestrelAdListView::touchesCancelled(const ui::TouchSet&, const ui::Event&) { dragInProgress_ = false; }

// Turned into a displacement so that the limits and the web view's resizing apply here too.
void KestrelAdListView::dragToYPosition(double y) { dragByYDisplacement(y - frame().origin.y); }

// Each drag, tap and programmed move ends here. The position is held between upper_ and lower_,
// and the web view's height changes by the distance really travelled: with lower_ at 440, a list
// at 430 and a dy of 50, the list stops at 440 and the page grows by 10, not 50.
void KestrelAdListView::dragByYDisplacement(double dy) {
    Rect f = frame();
    double y = f.origin.y + dy;
    // y grows downwards, so lower_ is the larger number of the two.
    if (y > lower_) y = lower_;
    else if (y < upper_) y = upper_;
    KESTREL_DEBUG("Move scroll element originY to [%f]", y);
    // Taken before the frame's origin is overwritten below; afterwards the difference would be
    // zero.
    double moved = y - f.origin.y;
    f.origin.y = y;
    setFrame(f);
    if (webView()) updateWebViewFrame(moved);
}

// The page's top stays put and its bottom edge follows the list: a list moving down (positive dy)
// uncovers space that the page fills, and a list moving up takes it back.
void KestrelAdListView::updateWebViewFrame(double dy) {
    auto view = webView();
    if (!view) return;
    Rect f = view->frame();
    f.size.height += dy;
    KESTREL_DEBUG("Change web view height to [%f]", f.size.height);
    view->setFrame(f);
}

// ---- KestrelAdCanvasView ----

std::shared_ptr<KestrelAdCanvasView> KestrelAdCanvasView::initWithAd(const std::shared_ptr<KestrelAd>& ad,
                                                                     const std::string& hook, int x, int y,
                                                                     const std::shared_ptr<ui::Responder>& parent,
                                                                     bool attach,
                                                                     const std::optional<std::string>& orientation,
                                                                     const std::optional<std::string>& canvasOrientation,
                                                                     bool autoRefresh) {
    // The row is made before the guarded init and returned with no check of how init went, so the
    // caller gets an object either way.
    auto row = std::make_shared<KestrelAdCanvasView>();
    guardedCall([&] { row->init(ad, hook, x, y, parent, attach, orientation, canvasOrientation, autoRefresh); });
    return row;
}

// Builds the row in its portrait form from the ad and the theme, either of which may be missing:
// texts, images and styles are then left unset. The landscape form comes later, from
// updateToOrientation.
void KestrelAdCanvasView::createViewElements() {
    // Takes the old elements away first, so that building again does not stack a second set over
    // them.
    removeViewElements();
    auto theme = theme_;
    icon_ = std::make_shared<ui::ImageView>(portraitIconFrame());
    icon_->setImage(ad_ ? ad_->adImage() : nullptr);
    KESTREL_DEBUG("Kestrel: Icon image created at[%g,%g]", icon_->frame().origin.x, icon_->frame().origin.y);
    appNameLabel_ = std::make_shared<ui::Label>(portraitAppNameFrame());
    if (ad_ && ad_->adText()) appNameLabel_->setText(*ad_->adText());
    appNameLabel_->setTextAlignment(ui::TextAlignment::Left);
    auto style = theme ? theme->portraitAppNameTextStyle() : nullptr;
    if (style && style->fontColor()) appNameLabel_->setTextColor(*style->fontColor());
    // Colour and font are applied independently, so a style may give just one of them. A font
    // named without a size is asked for with size 0.
    if (style && style->font()) appNameLabel_->setFont(ui::Font::fontWithName(*style->font(), style->fontSize().value_or(0)));
    appNameLabel_->setBackgroundColor(ui::Color::clearColor());
    KESTREL_DEBUG("Kestrel: App name label created at[%g,%g]", appNameLabel_->frame().origin.x,
                  appNameLabel_->frame().origin.y);
    advertiserLabel_ = std::make_shared<ui::Label>(portraitAdvertiserFrame());
    if (ad_ && ad_->advertiser()) advertiserLabel_->setText(*ad_->advertiser());
    style = theme ? theme->portraitAdvertiserTextStyle() : nullptr;
    if (style && style->fontColor()) advertiserLabel_->setTextColor(*style->fontColor());
    if (style && style->font())
        advertiserLabel_->setFont(ui::Font::fontWithName(*style->font(), style->fontSize().value_or(0)));
    advertiserLabel_->setBackgroundColor(ui::Color::clearColor());
    KESTREL_DEBUG("Kestrel: Advertiser label created at[%g,%g]", advertiserLabel_->frame().origin.x,
                  advertiserLabel_->frame().origin.y);
    portraitBackground_ = std::make_shared<ui::ImageView>(theme ? theme->portraitAdImage() : nullptr);
    landscapeBackground_ = std::make_shared<ui::ImageView>(theme ? theme->landscapeAdImage() : nullptr);
    // Both backgrounds are made up front, and the portrait one is visible at first, to match the
    // portrait frames used above.
    landscapeBackground_->setHidden(true);
    // Later subviews lie on top: the icon is beneath both backgrounds, so it shows where the
    // visible one is transparent, and the labels are above everything.
    addSubview(icon_);
    addSubview(landscapeBackground_);
    addSubview(portraitBackground_);
    addSubview(appNameLabel_);
    addSubview(advertiserLabel_);
    setBackgroundColor(ui::Color::grayColor());
}

// Portrait needs no work here, because createViewElements has already laid the row out that way.
void KestrelAdCanvasView::updateToOrientation() {
    if (inLandscape()) applyOrientationLayout();
}

// ---- KestrelAdNavigationDelegate ----

KestrelAdNavigationDelegate::KestrelAdNavigationDelegate(const std::shared_ptr<ui::NavigationController>& navigationController)
    : navigationController_(navigationController) {
    navItems_.reserve(1);
}

// Takes the item off the shared list and the controller off the stack together, so that the two
// stay level and the canvas underneath finds its own item last. The empty check is needed because
// pop_back on an empty vector is undefined. Returning true lets the bar go on with its own pop.
bool KestrelAdNavigationDelegate::navigationBarShouldPopItem(ui::NavigationBar&, const std::shared_ptr<ui::NavigationItem>&) {
    if (!navItems_.empty()) navItems_.pop_back();
    if (auto navigation = navigationController_.lock()) navigation->popViewControllerAnimated(true);
    return true;
}

// ---- KestrelAdCanvasViewController ----

KestrelAdCanvasViewController::KestrelAdCanvasViewController() { setTitle("Info"); }

KestrelAdCanvasViewController::~KestrelAdCanvasViewController() {
    guardedCall([&] {
        // The ads its list showed may show elsewhere again.
        if (auto table = KestrelAdAssignment::instance()) table->removeAdsOnParentName(description());
        // A running referral holds itself alive, so without this it would outlive the canvas and
        // could still open the store after the user has left.
        if (appStoreConnection_) appStoreConnection_->cancel();
        // These are null when the view was not built, for instance in a canvas that was created
        // but not displayed.
        for (const auto& view : std::initializer_list<std::shared_ptr<ui::View>>{loadingView_, webView_, navBar_, backView_})
            if (view) view->removeFromSuperview();
    });
}

// Only stores the values; no view or window is made yet. The canvas must be owned by a shared_ptr,
// as it is here, because opening, view building and closing all call shared_from_this.
std::shared_ptr<KestrelAdCanvasViewController> KestrelAdCanvasViewController::create(
    const std::string& webUrl, const std::shared_ptr<KestrelAdImpression>& impression, const std::shared_ptr<KestrelAd>& ad,
    std::weak_ptr<KestrelAdDelegate> adDelegate, const std::optional<std::string>& canvasOrientation, bool animated) {
    auto canvas = std::make_shared<KestrelAdCanvasViewController>();
    canvas->webUrl_ = webUrl;
    canvas->adImpression_ = impression;
    canvas->ad_ = ad;
    canvas->adDelegate_ = std::move(adDelegate);
    canvas->canvasOrientation_ = canvasOrientation;
    canvas->canvasAnimated_ = animated;
    return canvas;
}

// Doubles as this canvas's parent name in the assignment table. buildList records ads under it and
// the destructor removes them by it, so it has to stay the same for the object's whole life.
std::string KestrelAdCanvasViewController::description() const { return foundation::objectDescription(*this); }

// Null when the canvas is in no navigation controller, or in a host's whose delegate is of another
// type. Callers take null to mean that there is no shared item list and the bar stands alone.
std::shared_ptr<KestrelAdNavigationDelegate> KestrelAdCanvasViewController::navigationDelegate() const {
    auto navigation = navigationController();
    if (!navigation) return nullptr;
    return std::dynamic_pointer_cast<KestrelAdNavigationDelegate>(navigation->delegate());
}

// Also true for a canvas pushed inside the canvas window, not just for the one that opened it.
// isViewLoaded is asked before view(), so that the question does not itself cause the view to be
// built.
bool KestrelAdCanvasViewController::inOwnWindow() const {
    auto window = slots().canvasWindow;
    return window && isViewLoaded() && const_cast<KestrelAdCanvasViewController*>(this)->view()->window() == window;
}

// Tells the delegate, remembers the key window, builds the navigation controller and the window,
// and then animates the window in from off screen. The canvas becomes the open one at the end.
void KestrelAdCanvasViewController::createCanvasWindow() {
    if (auto delegate = adDelegate_.lock()) delegate->canvasWillDisplay(adImpression_ ? adImpression_->hook() : "");
    auto& application = ui::Application::sharedApplication();
    // Must be read before makeKeyAndVisible below, or the canvas's own window would be remembered
    // as the one to return to.
    slots().keyWindow = application.keyWindow();

    auto self = std::static_pointer_cast<KestrelAdCanvasViewController>(shared_from_this());
    auto navigation = ui::NavigationController::create(self);
    auto navigationDelegate = std::make_shared<KestrelAdNavigationDelegate>(navigation);
    // Has to be in place before the canvas's view is built: createViewElements finds the shared
    // item list through this delegate and would otherwise set up a bar for a lone canvas.
    navigation->setDelegate(navigationDelegate);
    navigation->setNavigationBarHidden(true);
    // The canvas is the root of a navigation controller that it also owns. That is an ownership
    // cycle, and removeCanvasWindow breaks it by resetting this member.
    ownNavigationController_ = navigation;
    ownNavigationDelegate_ = navigationDelegate;
    auto navigationView = navigation->view();
    if (KestrelUtil::canvasInLandscape(canvasOrientation_)) {
        // Worked for a turn about the centre: a 480 by 320 view is centred at (240, 160) and the
        // portrait screen at (160, 240), so the view must shift by (-80, 80). The translation runs
        // along the turned axes: (80, 80) turned by 90 degrees gives (-80, 80), and (-80, -80)
        // turned by 270 degrees gives the same.
        navigationView->setFrame(Rect(0, 0, 480.1, 320));
        // Turned about its corner and moved back over the portrait screen.
        ui::AffineTransform turn = KestrelUtil::canvasInLandscapeLeft(canvasOrientation_)
                                       ? ui::AffineTransform::rotation(3 * std::numbers::pi / 2).translated(-80, -80)
                                       : ui::AffineTransform::rotation(std::numbers::pi / 2).translated(80, 80);
        navigationView->setTransform(turn);
    } else {
        navigationView->setFrame(Rect(0, 0, 320, 480.1));
    }

    Rect screen = ui::Screen::mainScreen().bounds();
    slots().canvasWindow.reset();
    auto window = std::make_shared<ui::Window>(screen);
    // One above the status bar's level, so the canvas covers the status bar too.
    window->setWindowLevel(ui::kWindowLevelStatusBar + 1.0);
    window->addSubview(navigationView);
    window->makeKeyAndVisible();
    slots().canvasWindow = window;

    // The window starts one screen away, on the side that is the bottom edge as the user sees it.
    // On a 320 by 480 screen that is (0, 480) in portrait, (320, 0) in landscape left and (-320,
    // 0) otherwise.
    Rect start = window->frame();
    if (!KestrelUtil::canvasInLandscape(canvasOrientation_)) start.origin = {0, start.size.height};
    else if (KestrelUtil::canvasInLandscapeLeft(canvasOrientation_)) start.origin = {start.size.width, 0};
    else start.origin = {-start.size.width, 0};
    // Set before beginAnimations, so the jump to the starting place is not itself animated.
    window->setFrame(start);

    // Weak, so that a pending animation handler does not keep the canvas alive. The end of the
    // opening animation needs no action; animationDidStop ignores its name.
    std::weak_ptr<KestrelAdCanvasViewController> weak = self;
    ui::View::beginAnimations("canvasOpen");
    ui::View::setAnimationDuration(canvasAnimationDuration());
    ui::View::setAnimationDidStopHandler([weak](const std::string& name, bool finished) {
        if (auto canvas = weak.lock()) canvas->animationDidStop(name, finished);
    });
    window->setFrame(screen);
    ui::View::commitAnimations();
    setOpenCanvasController(self);
}

void KestrelAdCanvasViewController::loadView() { createViewElements(); }

void KestrelAdCanvasViewController::viewDidLoad() {
    KESTREL_DEBUG("Kestrel: loading canvas view");
    webView_->loadRequest(ui::WebRequest(webUrl_));
    // Tells createViewElements not to add this canvas's item to the shared list again should the
    // view be built a second time.
    loaded_ = true;
}

// Moves a view down by the bar's height plus 20 and leaves its size alone: 64 with the portrait
// bar of 44, and 20 while there is no bar. Callers must therefore create navBar_ first.
void KestrelAdCanvasViewController::adjustForStatusBar(const std::shared_ptr<ui::View>& view) const {
    if (!view) return;
    Rect f = view->frame();
    f.origin.y += (navBar_ ? navBar_->frame().size.height : 0) + 20;
    view->setFrame(f);
}

// Builds the bar, the spinner and the web view inside backView_. The bar comes before the other
// two because adjustForStatusBar reads its height.
void KestrelAdCanvasViewController::createViewElements() {
    Rect bounds = KestrelUtil::screenBounds(canvasOrientation_);
    setView(std::make_shared<ui::View>(bounds));
    backView_ = std::make_shared<ui::View>(bounds);
    backView_->setBackgroundColor(canvasColor());
    view()->addSubview(backView_);
    KESTREL_DEBUG("Kestrel: canvasController view[%s]", foundation::objectDescription(*view()).c_str());

    std::weak_ptr<KestrelAdCanvasViewController> weak =
        std::static_pointer_cast<KestrelAdCanvasViewController>(shared_from_this());
    auto item = navigationItem();
    // The canvas holds the item and the item holds this handler, so a strong capture would be a
    // cycle that keeps the canvas alive.
    item->setRightBarButtonItem(std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::Cancel, [weak](const auto&) {
        if (auto canvas = weak.lock()) canvas->cancel();
    }));
    item->setBackBarButtonItem(std::make_shared<ui::BarButtonItem>("Back", ui::BarButtonItemStyle::Bordered));

    double barHeight = KestrelUtil::canvasInLandscape(canvasOrientation_) ? 32 : 44;
    navBar_ = std::make_shared<ui::NavigationBar>(Rect(bounds.origin.x, bounds.origin.y, bounds.size.width, barHeight));
    if (auto delegate = navigationDelegate()) {
        // Added once per canvas. The bar then receives the items of the canvases beneath as well,
        // which gives a pushed canvas its back button.
        if (!loaded_) delegate->navItems().push_back(item);
        navBar_->setItems(delegate->navItems());
        navBar_->setDelegate(delegate);
    } else {
        // Pushed on a host's navigation controller: the bar shows this canvas only.
        navBar_->setItems({item});
    }

    loadingView_ = std::make_shared<ui::ActivityIndicatorView>(
        Rect(bounds.size.width / 2 - 15, bounds.size.height / 2 - 15, 30, 30));
    adjustForStatusBar(loadingView_);
    loadingView_->setBackgroundColor(canvasColor());
    loadingView_->setHidesWhenStopped(true);
    loadingView_->setActivityIndicatorViewStyle(ui::ActivityIndicatorViewStyle::Gray);
    loadingView_->setAutoresizingMask(ui::kAutoresizingFlexibleLeftMargin | ui::kAutoresizingFlexibleRightMargin |
                                      ui::kAutoresizingFlexibleTopMargin | ui::kAutoresizingFlexibleBottomMargin);
    KESTREL_DEBUG("Kestrel: canvasController loadingView[%s]", foundation::objectDescription(*loadingView_).c_str());

    // The 20 taken off here is put back by adjustForStatusBar, which leaves the page directly
    // under the bar. With bounds of 320 by 480 the page starts at 44 and is 480 + 20 - (44 + 145)
    // = 311 high, so it ends at 355.
    webView_ = std::make_shared<ui::WebView>(Rect(bounds.origin.x, bounds.origin.y - 20, bounds.size.width,
                                                  bounds.size.height + 20 - (barHeight + 145)));
    adjustForStatusBar(webView_);
    webView_->setBackgroundColor(canvasColor());
    webView_->setScalesPageToFit(false);
    // The canvas is an ad's own page: its fetches hold no tab and no exit, as the ad requests'.
    webView_->setFetchPolicy(
        ui::WebFetchPolicy::backgroundTraffic(KestrelAdAppStoreConnectionDelegate::kReferralDeadline));
    // Invisible until webViewDidFinishLoad, so the user sees the spinner on the canvas colour and
    // not a half-loaded page.
    webView_->setAlpha(0);
    webView_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
    webView_->setDelegate(std::static_pointer_cast<KestrelAdCanvasViewController>(shared_from_this()));
    KESTREL_DEBUG("Kestrel: canvasController webView[%s]", foundation::objectDescription(*webView_).c_str());

    // The order puts the spinner above the page and the bar above both.
    backView_->addSubview(webView_);
    backView_->addSubview(loadingView_);
    backView_->addSubview(navBar_);
}

// Expects the last shared item to belong to the canvas that is appearing: createViewElements added
// it, or the delegate's pop removed the one above it. Fresh items carrying the same buttons then
// replace the last two before the list goes to this canvas's bar.
void KestrelAdCanvasViewController::viewWillAppear(bool) {
    hidden_ = false;
    auto delegate = navigationDelegate();
    std::vector<std::shared_ptr<ui::NavigationItem>> local;
    // Without a shared list a local one with the single item is used. It is declared outside the
    // branch, so the reference stays valid to the end of the method.
    auto& items = delegate ? delegate->navItems() : local;
    if (!delegate) local.push_back(navigationItem());
    auto refreshed = [](const std::shared_ptr<ui::NavigationItem>& from) {
        auto item = std::make_shared<ui::NavigationItem>("Info");
        if (from) {
            item->setRightBarButtonItem(from->rightBarButtonItem());
            item->setBackBarButtonItem(from->backBarButtonItem());
        }
        return item;
    };
    if (!items.empty()) items.back() = refreshed(navigationItem());
    // The size check also protects the index: with fewer than two items, size() - 2 would wrap
    // round to a huge number.
    if (items.size() > 1 && navBar_) items[items.size() - 2] = refreshed(navBar_->backItem());
    if (navBar_) navBar_->setItems(items);
}

void KestrelAdCanvasViewController::viewWillDisappear(bool) { hidden_ = true; }

// ---- Pages ----

void KestrelAdCanvasViewController::setDimmed(bool dimmed) {
    // The list is null until the first page has finished and is then skipped. The bar is left out,
    // so Cancel still works while a referral runs.
    for (const auto& view : std::initializer_list<std::shared_ptr<ui::View>>{webView_, adListView_}) {
        if (!view) continue;
        view->setAlpha(dimmed ? 0.25 : 1.0);
        view->setUserInteractionEnabled(!dimmed);
    }
}

// Sorts navigations in two. An address that begins with the store's is refused to the web view and
// followed by a connection of its own, while the page stays dimmed behind the spinner; any other
// address loads in place if its scheme is allowed.
bool KestrelAdCanvasViewController::webViewShouldStartLoadWithRequest(ui::WebView&, const ui::WebRequest& request,
                                                                      ui::WebViewNavigationType) {
    KESTREL_DEBUG("Loading url[%s] in canvas", request.url.c_str());
    std::string store = KestrelAPI::appStoreURL();
    if (!foundation::hasPrefix(request.url, store)) {
        // The canvas shows the ad server's pages: a file or any other scheme is not loaded.
        const std::string scheme = request.scheme();
        if (scheme == "http" || scheme == "https" || scheme == "about") return true;
        QLOG(this, "the canvas's navigation to %s refused", request.url.c_str());
        return false;
    }
    loadingView_->setHidden(false);
    loadingView_->startAnimating();
    setNetworkActivity(true);
    setDimmed(true);
    KESTREL_DEBUG("Loading appStoreUrl[%s] in canvas", request.url.c_str());
    // Cancelling also drops the old referral's failure handler, so a late failure of it cannot
    // undim the page while the new one is running.
    if (appStoreConnection_) appStoreConnection_->cancel();
    appStoreConnection_ = std::make_shared<KestrelAdAppStoreConnectionDelegate>(adImpression_);
    std::weak_ptr<KestrelAdCanvasViewController> weak =
        std::static_pointer_cast<KestrelAdCanvasViewController>(shared_from_this());
    // Set before the referral is opened, so that an address no connection can load is reported as
    // well.
    appStoreConnection_->setFailureHandler([weak] {
        if (auto canvas = weak.lock()) canvas->referralFailed();
    });
    appStoreConnection_->openReferralURL(request.url);
    return false;
}

// Undoes what the store branch of webViewShouldStartLoadWithRequest did, so the user can go on
// with the page.
void KestrelAdCanvasViewController::referralFailed() {
    loadingView_->stopAnimating();
    setNetworkActivity(false);
    setDimmed(false);
}

void KestrelAdCanvasViewController::webViewDidStartLoad(ui::WebView&) {
    loadingView_->setHidden(false);
    loadingView_->startAnimating();
    setNetworkActivity(true);
    KESTREL_DEBUG("Kestrel: loading screen shown");
}

void KestrelAdCanvasViewController::webViewDidFinishLoad(ui::WebView&) {
    webView_->setAlpha(1.0);
    loadingView_->stopAnimating();
    setNetworkActivity(false);
    // Later pages of the canvas keep the list the first one built.
    if (!listBuilt_) {
        // Set before the build, so a build that goes wrong is not tried again on the next page.
        listBuilt_ = true;
        guardedCall([&] { buildList(); });
    }
    KESTREL_DEBUG("Kestrel: loading screen hidden");
}

// Covers the whole canvas, bar included, with a message, and so brings a Cancel button of its own.
void KestrelAdCanvasViewController::webViewDidFailLoadWithError(ui::WebView&, const foundation::Error& error) {
    KESTREL_DEBUG("Kestrel: fail to load canvas screen description[%s] code[%lld] domain[%s]",
                  error.localizedDescription().c_str(), static_cast<long long>(error.code), error.domain.c_str());
    KestrelUtil::handleException(error);
    loadingView_->stopAnimating();
    setNetworkActivity(false);
    Rect bounds = KestrelUtil::screenBounds(canvasOrientation_);
    // A second failure replaces the earlier message and does not pile another on top.
    if (errorView_) errorView_->removeFromSuperview();
    errorView_ = std::make_shared<ui::View>(bounds);
    errorView_->setBackgroundColor(canvasColor());
    ui::Point centre{bounds.midX(), bounds.midY()};
    // The label sits just above the centre and the button just below it, and then both move down
    // past the bar. In a 320 by 480 portrait canvas the label goes from y 190 to 254 and the
    // button from 240 to 304.
    auto label = std::make_shared<ui::Label>(Rect(centre.x - 100, centre.y - 50, 200, 50));
    label->setText("Internet unavailable");
    label->setTextAlignment(ui::TextAlignment::Center);
    label->setTextColor(ui::Color::blackColor());
    label->setAdjustsFontSizeToFitWidth(true);
    label->setBackgroundColor(ui::Color::clearColor());
    auto button = ui::Button::buttonWithType(ui::ButtonType::RoundedRect);
    button->setFrame(Rect(centre.x - 50, centre.y, 100, 50));
    button->setTitle("Cancel");
    std::weak_ptr<KestrelAdCanvasViewController> weak =
        std::static_pointer_cast<KestrelAdCanvasViewController>(shared_from_this());
    button->addTarget(this, [weak](const auto&) {
        if (auto canvas = weak.lock()) canvas->cancel();
    }, ui::kControlEventTouchUpInside);
    adjustForStatusBar(label);
    adjustForStatusBar(button);
    errorView_->addSubview(label);
    errorView_->addSubview(button);
    backView_->addSubview(errorView_);
}

// Needs the web view's frame, so it runs after createViewElements. It sizes the list for the
// configured number of rows, fills in as many ads as it can get, and then corrects the limits and
// the starting position for the number found.
void KestrelAdCanvasViewController::buildList() {
    if (adImpression_) adImpression_->updateWithResult(kAdStateCanvasLoaded);
    bool landscape = KestrelUtil::canvasInLandscape(canvasOrientation_);
    std::string rowOrientation = landscape ? "landscape" : "portrait";
    int shown = landscape ? KestrelAdProperties::getLandscapeAdsMaxShown() : KestrelAdProperties::getPortraitAdsMaxShown();
    Rect bounds = KestrelUtil::screenBounds(canvasOrientation_);

    // For the 311 high portrait page this gives 271, and 335 after adjustForStatusBar. The page
    // ends at 355, so the list overlaps it by 20, and dragging keeps that overlap because page and
    // list change together.
    adListView_ = std::make_shared<KestrelAdListView>(Rect(0, std::trunc(webView_->frame().size.height - 40), bounds.size.width,
                                                           shown * kRowHeight + kListHandleHeight));
    // At the lower limit just the handle shows above the screen's bottom; at the upper limit all
    // the rows show and the list's end meets the bottom edge.
    adListView_->setLowerLocationLimit(static_cast<int>(bounds.size.height - kListHandleHeight));
    adListView_->setUpperLocationLimit(adListView_->lowerLocationLimit() - shown * static_cast<int>(kRowHeight));
    adListView_->setBackgroundColor(ui::Color::clearColor());
    // Must be set before the drags below, or the page would not be resized with the list.
    adListView_->setWebView(webView_);
    adjustForStatusBar(adListView_);

    std::string parent = description();
    // Recorded before any row is asked for, so the table already counts the canvas's own ad as
    // shown on this parent.
    if (auto table = KestrelAdAssignment::createInstance()) table->assignAd(ad_, parent);
    auto handle = std::make_shared<ui::ImageView>(KestrelAdParser::fastImageWithCode(1));

    int rows = 0;
    for (int i = 1; i <= shown; ++i) {
        std::string hook = foundation::stringWithFormat("Kestrel_Canvas_Hook_%d", i);
        auto ad = KestrelAdParser::fastAdWithHook(hook, parent);
        // Stops at the first hook without an ad, so the rows stay together under the handle with
        // no gap. Hook numbers start at 1, and row i lies i - 1 row heights below the handle.
        if (!ad) break;
        auto row = KestrelAdCanvasView::initWithAd(ad, hook, 0, static_cast<int>((i - 1) * kRowHeight + kListHandleHeight),
                                                   navigationController(), false, rowOrientation, canvasOrientation_, false);
        adListView_->addSubview(row);
        row->setAdDelegate(adDelegate_);
        row->setCanvasAnimated(canvasAnimated_);
        ++rows;
    }
    float atStart = landscape ? KestrelAdProperties::getLandscapeAdsShownAtStart()
                              : KestrelAdProperties::getPortraitAdsShownAtStart();
    if (rows == 0 || !handle->image()) {
        adListView_->setHidden(true);
        // The limits stop this step at the lower position. Its use is the side effect: the page
        // grows into the room that the hidden list would have taken.
        adListView_->dragByYDisplacement(500);
        adListView_->setUserInteractionEnabled(false);
    } else {
        // The limit was set for the full number of rows. With 5 wanted and 3 found it comes down
        // by two row heights, so the list cannot be pulled up past its last row.
        adListView_->setUpperLocationLimit(adListView_->upperLocationLimit() + (shown - rows) * static_cast<int>(kRowHeight));
        // The number shown at start may be a fraction: 1.5 leaves one and a half rows above the
        // bottom edge. If no more rows than that were found, the list opens fully raised.
        if (rows > atStart) adListView_->dragToYPosition(adListView_->lowerLocationLimit() + atStart * -kRowHeight);
        else adListView_->dragToYPosition(adListView_->upperLocationLimit());
    }
    // Added after the rows, so it is drawn above them.
    adListView_->addSubview(handle);
    backView_->addSubview(adListView_);
}

// ---- Closing ----

void KestrelAdCanvasViewController::cancel() {
    KESTREL_DEBUG("Kestrel: Cancel to app window[%p]", static_cast<const void*>(slots().keyWindow.lock().get()));
    // The cancelled referral no longer reports back, so the network indicator has to be turned off
    // here.
    if (appStoreConnection_) {
        appStoreConnection_->cancel();
        setNetworkActivity(false);
    }
    if (!inOwnWindow()) {
        // Pushed on the host's navigation controller: it goes the way it came.
        if (auto navigation = navigationController()) navigation->popViewControllerAnimated(true);
        return;
    }
    auto window = slots().canvasWindow;
    Rect to = window->frame();
    // Leaves by the edge it came in from.
    if (KestrelUtil::canvasInLandscapeRight(canvasOrientation_)) to.origin = {-to.size.width, 0};
    else if (KestrelUtil::canvasInLandscapeLeft(canvasOrientation_)) to.origin = {to.size.width, 0};
    else to.origin = {0, to.size.height};
    std::weak_ptr<KestrelAdCanvasViewController> weak =
        std::static_pointer_cast<KestrelAdCanvasViewController>(shared_from_this());
    ui::View::beginAnimations("canvasClose");
    ui::View::setAnimationDuration(canvasAnimationDuration());
    ui::View::setAnimationDidStopHandler([weak](const std::string& name, bool finished) {
        if (auto canvas = weak.lock()) canvas->animationDidStop(name, finished);
    });
    // This just slides the window out. It is taken down in animationDidStop, which knows this
    // animation by its name.
    window->setFrame(to);
    ui::View::commitAnimations();
}

// Whether the animation ran to its end is ignored, so a closing that was cut short still removes
// the window.
void KestrelAdCanvasViewController::animationDidStop(const std::string& name, bool) {
    if (name == "canvasClose") removeCanvasWindow();
}

// The local root, and the reference held by the animation handler that leads here, keep both
// canvases alive while the navigation controller and the slots let go of them.
void KestrelAdCanvasViewController::removeCanvasWindow() {
    // The canvas that opened the window owns its navigation controller (a canvas pushed inside it
    // closes the whole window too).
    auto root = slots().open ? slots().open : std::static_pointer_cast<KestrelAdCanvasViewController>(shared_from_this());
    root->ownNavigationDelegate_.reset();
    if (root->ownNavigationController_) {
        root->ownNavigationController_->view()->removeFromSuperview();
        root->ownNavigationController_.reset();
    }
    // Key status goes back to the host's window before the canvas window is hidden.
    if (auto key = slots().keyWindow.lock()) key->makeKeyAndVisible();
    // Hidden explicitly, because the reset below gives up this one reference and another holder
    // could keep the window on screen.
    if (slots().canvasWindow) slots().canvasWindow->setHidden(true);
    slots().canvasWindow.reset();
    if (auto delegate = adDelegate_.lock()) delegate->canvasWillClose();
    freeOpenCanvasController();
}

void KestrelAdCanvasViewController::setOpenCanvasController(const std::shared_ptr<KestrelAdCanvasViewController>& controller) {
    slots().open = controller;
}
std::shared_ptr<KestrelAdCanvasViewController> KestrelAdCanvasViewController::getOpenCanvasController() { return slots().open; }
void KestrelAdCanvasViewController::freeOpenCanvasController() { slots().open.reset(); }
std::shared_ptr<ui::Window> KestrelAdCanvasViewController::canvasWindow() { return slots().canvasWindow; }
std::shared_ptr<ui::Window> KestrelAdCanvasViewController::keyWindowBeforeCanvas() { return slots().keyWindow.lock(); }

// The slots are emptied by the swap first, so anything destroyed afterwards finds them empty. The
// navigation controller is reset by hand to break its cycle with the canvas; no animation runs and
// no delegate is told.
void KestrelAdCanvasViewController::resetForTesting() {
    CanvasSlots old;
    std::swap(old, slots());
    if (old.open) {
        old.open->ownNavigationDelegate_.reset();
        old.open->ownNavigationController_.reset();
    }
}

// Null until a store link has been followed.
std::shared_ptr<network::URLConnection> KestrelAdCanvasViewController::appStoreConnection() const {
    return appStoreConnection_ ? appStoreConnection_->connection() : nullptr;
}

// ---- KestrelAdAppStoreConnectionDelegate ----

KestrelAdAppStoreConnectionDelegate::KestrelAdAppStoreConnectionDelegate(std::shared_ptr<KestrelAdImpression> impression)
    : adImpression_(std::move(impression)) {}

bool KestrelAdAppStoreConnectionDelegate::mayOpen(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos) return false;
    std::string scheme = foundation::lowercaseString(std::string_view(url).substr(0, colon));
    return scheme == "http" || scheme == "https" || scheme == "itms" || scheme == "itms-apps";
}

// Follows a store link in the background and keeps this object alive until the connection
// finishes, fails or is cancelled. Returns null when the address cannot be loaded; the failure
// handler then runs later, not during this call.
std::shared_ptr<network::URLConnection> KestrelAdAppStoreConnectionDelegate::openReferralURL(const std::string& url) {
    KESTREL_DEBUG("Kestrel: first redirection url[%s]", url.c_str());
    if (adImpression_) adImpression_->updateWithResult(kAdStateStoreReferralOpened);
    auto request = network::URLRequest::withString(url);
    if (request) {
        request->setNetworkServiceType(network::URLRequestNetworkServiceType::Background);
        // Made without being started, so that the size and time limits below are in force from the
        // first byte.
        connection_ = network::URLConnection::connectionWithRequest(*request, weak_from_this(), false);
    }
    if (connection_) {
        connection_->setMaximumResponseLength(kMaximumReplyLength);
        connection_->setTotalTimeoutInterval(kReferralDeadline);
        connection_->start();
    }
    if (!connection_) {
        // Not an address a connection can load: the referral fails at once.
        auto self = shared_from_this();
        // Posted without waiting, so the caller has its null result before the failure handler
        // runs.
        foundation::performOnMainThread([self] { self->didFailWithError(nullptr, foundation::Error()); }, false);
        selfRetain_ = self;
        return nullptr;
    }
    // The connection was given a weak reference to this object, so something has to hold it while
    // the reply is under way. end() lets go.
    selfRetain_ = shared_from_this();
    return connection_;
}

// Ends the referral silently: with the handler gone, a failure that was already posted to the main
// thread tells nobody.
void KestrelAdAppStoreConnectionDelegate::cancel() {
    if (connection_) connection_->cancel();
    failureHandler_ = nullptr;
    end();
}

// May drop the last reference to this object. The two final callbacks therefore take a copy of
// selfRetain_ first and are destroyed, if at all, after they return.
void KestrelAdAppStoreConnectionDelegate::end() { selfRetain_.reset(); }

std::optional<network::URLRequest> KestrelAdAppStoreConnectionDelegate::willSendRequest(
    const std::shared_ptr<network::URLConnection>&, const network::URLRequest& request,
    const network::URLResponse& redirectResponse) {
    // Keeps the address that answered with the redirect, not the one it points to: for A to B to C
    // the value is A and then B. The request is passed on unchanged, so the redirect is followed.
    iTunesURL_ = redirectResponse.url().absoluteString();
    KESTREL_DEBUG("Kestrel: redirection url[%s]", iTunesURL_->c_str());
    return request;
}

void KestrelAdAppStoreConnectionDelegate::connectionDidFinishLoading(const std::shared_ptr<network::URLConnection>&) {
    auto keep = selfRetain_;
    KESTREL_DEBUG("Kestrel: last redirection url[%s]", iTunesURL_ ? iTunesURL_->c_str() : "(null)");
    if (adImpression_) adImpression_->updateWithResult(kAdStateStoreOpened);
    // Unset when no redirect was seen; nothing is opened then.
    if (iTunesURL_) {
        if (mayOpen(*iTunesURL_)) {
            ui::Application::sharedApplication().openURL(*iTunesURL_);
        } else {
            // A referral may only lead to the web or the store, never to a call or a file.
            KESTREL_DEBUG("Kestrel: referral to [%s] not opened", iTunesURL_->c_str());
            QLOG(this, "Store referral ended at an address that is not a web or store address; not opened");
        }
    }
    end();
}

void KestrelAdAppStoreConnectionDelegate::didFailWithError(const std::shared_ptr<network::URLConnection>&,
                                                           const foundation::Error& error) {
    auto keep = selfRetain_;
    KESTREL_DEBUG("Kestrel: referral failed[%s]", error.localizedDescription().c_str());
    ui::Application::sharedApplication().setNetworkActivityIndicatorVisible(false);
    // Moved into a local before it runs, so a handler that cancels this referral does not destroy
    // the function being executed.
    if (auto handler = std::move(failureHandler_)) handler();
    end();
}

} // namespace quillan::kestrel
