/*
 * Shows a web view between a navigation bar on top and a toolbar at the bottom. loadViewWithBounds
 * builds the three, and from then on each load event (start, finish, failure) runs both refresh
 * methods, which derive the buttons, title and spinner anew from the web view's current state. The
 * toolbar's action button opens a sheet whose choices hand the current page to the opener or to
 * mail. Button handlers hold the controller and the web view weakly, as the bars that keep them
 * belong to the controller.
 */
#include "src/ads/banzo/BanzoBrowserController.h"

#include "platform/ui/Application.h"
#include "src/ads/banzo/BanzoImageCache.h"
#include "src/ads/banzo/BanzoLocalizer.h"

namespace quillan::banzo {

// refreshBottomToolbar fetches its images from the cache by these same names, so a name changed
// here must change there too.
std::vector<std::string> BanzoBrowserController::browserIcons() {
    return {"back", "back_disable", "forward", "forward_disable"};
}

// Idiom 1 is the tablet, which has 44 at any size. Elsewhere the height decides, with the limit
// included: 320 gives 30, 321 gives 44.
double BanzoBrowserController::barHeightForBounds(const ui::Rect& bounds) {
    if (ui::Device::currentDevice().userInterfaceIdiom() == 1) return 44;
    return bounds.height() <= 320 ? 30 : 44;
}

BanzoBrowserController::BanzoBrowserController(bool transparent) : BanzoWebViewController(transparent) {}

void BanzoBrowserController::loadViewWithBounds(const ui::Rect& bounds) {
    const double w = bounds.width(), h = bounds.height();
    const double b = barHeightForBounds(bounds);
    const bool tablet = ui::Device::currentDevice().userInterfaceIdiom() == 1;
    auto content = modalContentView();
    // The web view gets what the two bars leave. With bounds of 320 by 460 and b = 44 it starts at
    // y = 44 and is 372 high, and the toolbar starts at 416.
    layoutWebView(ui::Rect(0, b, w, h - 2 * b));
    content->addSubview(webView_);
    view()->setBackgroundColor(webView_->transparent() ? ui::Color::clear() : webView_->backgroundColor());
    toolbar_ = std::make_shared<ui::Toolbar>(ui::Rect(0, h - b, w, b));
    topBar_ = std::make_shared<ui::NavigationBar>(ui::Rect(0, 0, w, b));
    for (ui::View* bar : {static_cast<ui::View*>(toolbar_.get()), static_cast<ui::View*>(topBar_.get())})
        bar->setAutoresizesSubviews(true);
    toolbar_->setTintColor(ui::Color::black());
    topBar_->setTintColor(ui::Color::black());
    const unsigned vertical = ui::kAutoresizingFlexibleTopMargin | ui::kAutoresizingFlexibleBottomMargin;
    // On a tablet the bars stretch in width only and the web view takes up a change in height.
    // Otherwise the bars' own heights flex as well.
    if (tablet) {
        toolbar_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | vertical);
        topBar_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth);
        webView_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
    } else {
        const unsigned mask = ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight | vertical;
        toolbar_->setAutoresizingMask(mask);
        topBar_->setAutoresizingMask(mask);
    }
    // The item must exist before refreshTopToolbar runs, since that returns at once without a bar
    // or an item.
    topItem_ = std::make_shared<ui::NavigationItem>("");
    topBar_->setItems({topItem_});
    refreshTopToolbar();
    refreshBottomToolbar();
    content->addSubview(toolbar_);
    content->addSubview(topBar_);
}

// The image is chosen once, when the item is made, so a button changes its look only by being
// replaced. The wrapper around the action drops the item that the bar button passes to its
// handler.
std::shared_ptr<ui::BarButtonItem> BanzoBrowserController::imageButton(const std::string& image,
                                                                       const std::string& disabledImage, bool enabled,
                                                                       std::function<void()> action) {
    auto& cache = BanzoImageCache::sharedCache();
    auto item = std::make_shared<ui::BarButtonItem>(cache.fetchImageNamed(enabled ? image : disabledImage),
                                                    ui::BarButtonItemStyle::Plain,
                                                    [action = std::move(action)](const auto&) { action(); });
    item->setEnabled(enabled);
    return item;
}

void BanzoBrowserController::refreshBottomToolbar() {
    // A load event can come before the view is built; there is nothing to update then, and
    // loadViewWithBounds refreshes both bars itself.
    if (!toolbar_) return;
    std::weak_ptr<BanzoWebView> web = webView_;
    auto flexible = [] { return std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::FlexibleSpace); };
    auto back = imageButton("back", "back_disable", webView_->canGoBack(), [web] {
        if (auto w = web.lock()) w->goBack();
    });
    auto forward = imageButton("forward", "forward_disable", webView_->canGoForward(), [web] {
        if (auto w = web.lock()) w->goForward();
    });
    std::shared_ptr<ui::BarButtonItem> stopOrReload;
    // One place in the bar serves both buttons: Stop during a load, Refresh otherwise. This is why
    // the bar must be rebuilt when a load starts and again when it finishes or fails.
    if (webView_->isLoading())
        stopOrReload = std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::Stop, [web](const auto&) {
            if (auto w = web.lock()) w->stopLoading();
        });
    else
        stopOrReload = std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::Refresh, [web](const auto&) {
            if (auto w = web.lock()) w->reload();
        });
    // shared_from_this comes from the Responder base, hence the cast back. It needs a shared_ptr
    // that already owns the controller, so neither refresh method may be called from the
    // constructor once the bars exist.
    std::weak_ptr<BanzoBrowserController> weak =
        std::static_pointer_cast<BanzoBrowserController>(Responder::shared_from_this());
    auto action = std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::Action, [weak](const auto&) {
        if (auto self = weak.lock()) self->systemAction();
    });
    // Each call of flexible() makes a separate spacer; the three share the free width equally and
    // so spread the four buttons across the bar.
    toolbar_->setItems({back, flexible(), forward, flexible(), stopOrReload, flexible(), action});
}

void BanzoBrowserController::refreshTopToolbar() {
    if (!topBar_ || !topItem_) return;
    std::weak_ptr<BanzoBrowserController> weak =
        std::static_pointer_cast<BanzoBrowserController>(Responder::shared_from_this());
    topItem_->setLeftBarButtonItem(std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::Done,
                                                                       [weak](const auto&) {
                                                                           if (auto self = weak.lock())
                                                                               self->closeThis();
                                                                       }));
    if (webView_->isLoading()) {
        topItem_->setTitle("");
        // Several refreshes can fall within one load, so a spinner already showing is kept instead
        // of adding a second. In a bar of 320 by 44 its frame starts at (150, 12), which centres
        // the 20 by 20 square where the title would be.
        if (!topSpinner_) {
            const ui::Rect bar = topBar_->bounds();
            topSpinner_ = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::White);
            topSpinner_->setFrame(ui::Rect(bar.midX() - 10, bar.midY() - 10, 20, 20));
            topSpinner_->setAutoresizingMask(ui::kAutoresizingFlexibleLeftMargin | ui::kAutoresizingFlexibleRightMargin |
                                             ui::kAutoresizingFlexibleTopMargin | ui::kAutoresizingFlexibleBottomMargin);
            topSpinner_->startAnimating();
            topBar_->addSubview(topSpinner_);
        }
    } else {
        // The page is asked for its title only once loading is over, whether the load finished or
        // failed.
        topItem_->setTitle(webView_->stringByEvaluatingJavaScriptFromString("document.title"));
        // Clearing the pointer as well as removing the view lets the next load create a new
        // spinner.
        if (topSpinner_) {
            topSpinner_->removeFromSuperview();
            topSpinner_.reset();
        }
    }
}

void BanzoBrowserController::banzoWebViewDidStartLoad(ui::WebView&) {
    refreshTopToolbar();
    refreshBottomToolbar();
}

void BanzoBrowserController::banzoWebViewDidFinishLoad(ui::WebView& webView) {
    // The base class handles the event first, so the bars are drawn from the state it leaves
    // behind.
    BanzoWebViewController::banzoWebViewDidFinishLoad(webView);
    refreshTopToolbar();
    refreshBottomToolbar();
}

void BanzoBrowserController::banzoWebViewDidFailLoad(ui::WebView&, const foundation::Error&) {
    refreshTopToolbar();
    refreshBottomToolbar();
}

void BanzoBrowserController::systemAction() {
    auto& localizer = BanzoLocalizer::sharedLocalizer();
    // The order of the last two titles is fixed: actionSheetClickedButtonAtIndex tells them apart
    // by position alone.
    actionSheet_ = ui::ActionSheet::create(
        "", std::static_pointer_cast<BanzoBrowserController>(Responder::shared_from_this()),
        localizer.localizedStringForKey("Cancel"), "",
        {localizer.localizedStringForKey("Launch Safari"), localizer.localizedStringForKey("Email link")});
    actionSheet_->showFromToolbar(toolbar_);
}

void BanzoBrowserController::launchSafari() { webView_->launchApplicationThroughOpener(webView_->request().url); }

void BanzoBrowserController::actionSheetClickedButtonAtIndex(ui::ActionSheet& sheet, int buttonIndex) {
    // Positions count from the sheet's first other button: if that is 0, then 0 opens Safari and 1
    // starts a mail with the page's title as subject. Any other index, such as Cancel, does
    // nothing.
    const int first = sheet.firstOtherButtonIndex();
    if (buttonIndex == first) launchSafari();
    else if (buttonIndex == first + 1)
        webView_->mailWithSubject(webView_->stringByEvaluatingJavaScriptFromString("document.title"),
                                  webView_->request().url);
}

} // namespace quillan::banzo
