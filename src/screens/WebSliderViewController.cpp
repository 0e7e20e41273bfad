/*
 * Runs one shared web panel that slides up over a given view and back down. popOut moves to the
 * main thread, creates the panel on first use, loads the request and animates the frame; closeView
 * reverses the slide and blanks the page once it is over. The pending blanking is held in
 * clearTimer_, which a new pop-out has to cancel. The panel stays in its slot after closing, so
 * the next pop-out reuses it with its view.
 */
#include "src/screens/WebSliderViewController.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Image.h"
#include "src/core/GlobalVariables.h"

namespace quillan::screens {

namespace {
// Guards the slot below, which callers on different threads may reach; the panel itself is used on
// the main thread.
std::mutex& classLock() {
    static std::mutex m;
    return m;
}
// The reference is to be used only with classLock held; copy the pointer to keep the panel beyond
// that.
std::shared_ptr<WebSliderViewController>& slot() {
    static std::shared_ptr<WebSliderViewController> panel;
    return panel;
}
// Same size as the shown frame but starting at 485, just below a screen 480 points high, so the
// slide changes only the vertical position.
const ui::Rect kHiddenFrame(0, 485, 320, 480);
const ui::Rect kShownFrame(0, 20, 320, 480);
} // namespace

std::optional<ui::Color> configuredHeaderTint() {
    auto plist = core::GlobalVariables::getPlist();
    if (plist.empty()) return std::nullopt;
    auto component = [](const char* key) {
        // The configuration holds components from 0 to 255 and the colour wants 0 to 1: 51 becomes
        // 0.2.
        return static_cast<float>(core::GlobalVariables::floatForKeyPath(std::string("configuration.") + key) / 255.0);
    };
    return ui::Color::rgb(component("header_bg_red"), component("header_bg_green"), component("header_bg_blue"), 1.0f);
}

void WebSliderViewController::popOut(const ui::WebRequest& request, const std::shared_ptr<ui::View>& view) {
    // Views belong to the main thread; a caller elsewhere waits so pop-outs stay in order.
    if (foundation::RunLoop::isMainThread()) {
        popOutOnMain(request, view);
    } else {
        // The lock is not held during this wait, so popOutOnMain can take it on the main thread.
        foundation::performOnMainThread([request, view] { popOutOnMain(request, view); }, true);
    }
}

void WebSliderViewController::popOutOnMain(const ui::WebRequest& request, const std::shared_ptr<ui::View>& view) {
    std::shared_ptr<WebSliderViewController> panel;
    {
        // Held only while the panel is found or created; building the view and loading the page
        // happen outside it.
        std::lock_guard<std::mutex> lock(classLock());
        if (!slot()) slot() = std::make_shared<WebSliderViewController>();
        panel = slot();
    }
    if (panel->clearTimer_) {
        // A close still pending must not blank the page just asked for.
        panel->clearTimer_->invalidate();
        panel->clearTimer_.reset();
    }
    // Asking for the view builds it on first use, which also creates the web view needed below.
    auto own = panel->view();
    // Without a target view the panel stays wherever it was attached before.
    if (view) view->addSubview(own);
    panel->webpageView()->loadRequest(request);
    // The block refers to a local variable, so it must run before this method returns.
    ui::View::animateWithDuration(1.0, [&] { own->setFrame(kShownFrame); });
}

std::shared_ptr<WebSliderViewController> WebSliderViewController::panel() {
    std::lock_guard<std::mutex> lock(classLock());
    // Null until the first pop-out.
    return slot();
}

void WebSliderViewController::resetForTesting() {
    std::lock_guard<std::mutex> lock(classLock());
    // Stops a pending close from acting on a panel someone else may still hold.
    if (slot() && slot()->clearTimer_) slot()->clearTimer_->invalidate();
    slot().reset();
}

void WebSliderViewController::loadView() {
    auto root = std::make_shared<ui::View>(kHiddenFrame);
    setView(root);
    // The web view's 416 points and the toolbar's 44 make 460; shown from y 20, they end at 480.
    webpageView_ = std::make_shared<ui::WebView>(ui::Rect(0, 0, 320, 416));
    webpageView_->setDelegate(std::weak_ptr<ui::WebViewDelegate>(self()));
    webpageView_->setScalesPageToFit(true);
    // What slides out is what a tap in the custom banner opens: a web page or one of the bundle's
    // own files. Those pages read no file outside the bundle.
    webpageView_->setFileReach(ui::WebFileReach{{foundation::bundleDirectory()}, {}});

    toolbar_ = std::make_shared<ui::Toolbar>(ui::Rect(0, 416, 320, 44));
    if (auto tint = configuredHeaderTint()) toolbar_->setTintColor(*tint);
    // The buttons belong to the controller and keep these handlers, so a strong reference here
    // would form a cycle and the panel would never be freed.
    std::weak_ptr<WebSliderViewController> weak = self();
    auto act = [weak](void (WebSliderViewController::*m)()) {
        return [weak, m](const std::shared_ptr<ui::BarButtonItem>&) {
            if (auto self = weak.lock()) ((*self).*m)();
        };
    };
    backButton_ = std::make_shared<ui::BarButtonItem>(ui::Image::imageNamed("back.png"), ui::BarButtonItemStyle::Plain,
                                                      act(&WebSliderViewController::backpageView));
    // Both arrows start disabled, as there is no history yet; checkForMovement enables them after
    // a page has loaded.
    backButton_->setEnabled(false);
    forwardButton_ = std::make_shared<ui::BarButtonItem>(ui::Image::imageNamed("forward.png"),
                                                         ui::BarButtonItemStyle::Plain,
                                                         act(&WebSliderViewController::forwardpageView));
    forwardButton_->setWidth(50);
    forwardButton_->setEnabled(false);
    auto close = std::make_shared<ui::BarButtonItem>("Close", ui::BarButtonItemStyle::Bordered,
                                                     act(&WebSliderViewController::closeView));
    close->setWidth(57);
    auto flex = [] { return std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::FlexibleSpace); };
    auto reload = std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::Refresh,
                                                      act(&WebSliderViewController::reloadpageView));
    toolbar_->setItems({backButton_, flex(), forwardButton_, flex(), close, flex(), reload});
    toolbar_->setBarStyle(ui::BarStyle::Default);

    spinner_ = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::WhiteLarge);
    spinner_->setFrame(ui::Rect(50, 10, 25, 25));
    toolbar_->addSubview(spinner_);
    root->addSubview(webpageView_);
    root->addSubview(toolbar_);
}

void WebSliderViewController::backpageView() {
    QLOG(this, "go to previous pageview");
    webpageView()->goBack();
}
void WebSliderViewController::forwardpageView() {
    QLOG(this, "go to next pageview");
    webpageView()->goForward();
}
void WebSliderViewController::reloadpageView() {
    QLOG(this, "reload the pageview");
    webpageView()->reload();
}

void WebSliderViewController::closeView() {
    auto own = view();
    ui::View::animateWithDuration(1.0, [&] { own->setFrame(kHiddenFrame); });
    std::weak_ptr<WebSliderViewController> weak = self();
    // A second close restarts the wait instead of leaving two timers running.
    if (clearTimer_) clearTimer_->invalidate();
    // The delay equals the length of the slide, so the page stays visible until the panel is out
    // of sight.
    clearTimer_ = foundation::performAfterDelay(
        [weak] {
            if (auto self = weak.lock()) {
                self->clearTimer_.reset();
                self->clearWebpageView();
            }
        },
        1.0);
}

void WebSliderViewController::checkForMovement() {
    // Called for its effect: it makes sure loadView has created the buttons and the web view used
    // next.
    view();
    backButton_->setEnabled(webpageView_->canGoBack());
    forwardButton_->setEnabled(webpageView_->canGoForward());
}

// An empty document takes the old page's place, so that page neither goes on running while hidden
// nor shows at the next pop-out.
void WebSliderViewController::clearWebpageView() { webpageView()->loadHTMLString("<html></html>"); }

void WebSliderViewController::webViewDidStartLoad(ui::WebView& web) {
    web.setScalesPageToFit(true);
    spinner_->startAnimating();
}
void WebSliderViewController::webViewDidFinishLoad(ui::WebView&) {
    // Loading a page changes the history, so the arrows are brought up to date here.
    checkForMovement();
    spinner_->stopAnimating();
}
void WebSliderViewController::webViewDidFailLoadWithError(ui::WebView&, const foundation::Error& error) {
    QLOG(this, "did fail with error");
    QLOG(this, "error is: %s", error.localizedDescription().c_str());
}

ui::LoadOutcome WebSliderViewController::loadOutcome() const {
    // Reads the member directly, so asking for the outcome does not build the view; before that
    // there is no page to report on.
    return webpageView_ ? ui::webPageOutcome(*webpageView_) : ui::LoadOutcome::notLoaded("it was given no page to load");
}

} // namespace quillan::screens
