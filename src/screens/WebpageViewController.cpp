/*
 * Runs a single in-app browser screen that other screens share. An opener sets the feed, index,
 * address and parent name, then showWebPageView loads the page into widgets built by loadView and
 * viewDidLoad. The web view's callbacks keep the arrow buttons, the busy indicator and the
 * trailing reload button in step with loading. The action sheet leads to share screens cached for
 * the current page or to a new mail composer. toModalView_ ties those choices to viewDidDisappear,
 * which blanks the page unless one of them was opened.
 */
#include "src/screens/WebpageViewController.h"

#include "platform/ui/Application.h"
#include "platform/ui/Image.h"
#include "src/core/GlobalVariables.h"
#include "src/screens/MoviePlayers.h"
#include "src/screens/NavigationBarBackground.h"
#include "src/screens/WebSliderViewController.h"

#include <mutex>

namespace quillan::screens {

namespace {
// A function-local static is built on first call, and C++ makes that step thread-safe, so neither
// this lock nor the slot below depends on the order in which files are initialised.
std::mutex& sharedLock() {
    static std::mutex m;
    return m;
}
// Touch the slot only with sharedLock() held. Its strong reference keeps the browser alive between
// openings.
std::shared_ptr<WebpageViewController>& sharedSlot() {
    static std::shared_ptr<WebpageViewController> browser;
    return browser;
}
std::string textOrEmpty(const content::OptionalString& s) { return s ? *s : std::string(); }
} // namespace

std::shared_ptr<content::Entry> entryAtIndex(const std::shared_ptr<content::Feed>& feed, int index) {
    if (!feed || index < 0) return nullptr;
    auto entries = feed->entriesInOriginalOrder();
    // The size test and the lookup use one local copy of the list. With three entries, 0 to 2 give
    // an entry and 3 gives nullptr; a negative index was refused earlier, before the cast could
    // turn it into a huge unsigned number.
    if (index >= static_cast<int>(entries.size())) return nullptr;
    return entries[static_cast<std::size_t>(index)];
}

bool configFlag(std::string_view keyPath) { return core::GlobalVariables::boolForKeyPath(keyPath); }

WebpageViewController::WebpageViewController() = default;

std::shared_ptr<WebpageViewController> WebpageViewController::shared() {
    std::lock_guard<std::mutex> lock(sharedLock());
    if (!sharedSlot()) {
        sharedSlot() = std::make_shared<WebpageViewController>();
        // Asking for the view builds it while the lock is still held. The mutex is not recursive,
        // so loadView and viewDidLoad must not call shared() or setShared().
        sharedSlot()->view()->setFrame(ui::Rect(0, 0, 320, 480));
    }
    return sharedSlot();
}

// Passing nullptr empties the slot, and the next shared() then makes a new browser. Callers that
// hold the earlier one keep it.
void WebpageViewController::setShared(std::shared_ptr<WebpageViewController> browser) {
    std::lock_guard<std::mutex> lock(sharedLock());
    sharedSlot() = std::move(browser);
}

void WebpageViewController::loadView() {
    setView(std::make_shared<ui::View>(ui::Rect(0, 0, 320, 480)));
    // The page covers 44 to 416 and the toolbar 416 to 460. These are the portrait numbers
    // resize() uses for "desc"; an unknown parent name keeps them.
    webpageView_ = std::make_shared<ui::WebView>(ui::Rect(0, 44, 320, 372));
    // The controller owns the web view, so the link back is weak; a strong one would make a cycle
    // that keeps both alive.
    webpageView_->setDelegate(std::weak_ptr<ui::WebViewDelegate>(self()));
    webpageView_->setScalesPageToFit(true);
    toolbar_ = std::make_shared<ui::Toolbar>(ui::Rect(0, 416, 320, 44));
    if (auto tint = configuredHeaderTint()) toolbar_->setTintColor(*tint);
}

void WebpageViewController::viewDidLoad() {
    auto plist = core::GlobalVariables::getPlist();
    // With an empty configuration the three share flags stay false and the action sheet has no
    // share buttons.
    if (!plist.empty()) {
        shareTwitter_ = configFlag("configuration.share_twitter");
        shareSocialnet_ = configFlag("configuration.share_socialnet");
        shareEmail_ = configFlag("configuration.share_email");
    }
    std::weak_ptr<WebpageViewController> weak = self();
    // Makes a button handler from a member function. The buttons belong to this controller, so the
    // handler holds it weakly, and a tap that arrives after the controller is gone does nothing.
    auto act = [weak](void (WebpageViewController::*m)()) {
        return [weak, m](const std::shared_ptr<ui::BarButtonItem>&) {
            if (auto self = weak.lock()) ((*self).*m)();
        };
    };
    if (!configFlag("hide_weblink_button")) {
        navigationItem()->setRightBarButtonItem(std::make_shared<ui::BarButtonItem>(
            ui::BarButtonSystemItem::Action, act(&WebpageViewController::actionButtonTapped)));
        if (auto nav = navigationController())
            UINavigationBarCategory::resetBackground(*nav->navigationBar(), UINavigationBarCategory::kHeaderBackgroundTag);
    }
    backButton_ = std::make_shared<ui::BarButtonItem>(ui::Image::imageNamed("back.png"), ui::BarButtonItemStyle::Plain,
                                                      act(&WebpageViewController::backpageView));
    backButton_->setEnabled(false);
    auto fixed = std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::FixedSpace);
    fixed->setWidth(20);
    forwardButton_ = std::make_shared<ui::BarButtonItem>(ui::Image::imageNamed("forward.png"),
                                                         ui::BarButtonItemStyle::Plain,
                                                         act(&WebpageViewController::forwardpageView));
    forwardButton_->setWidth(50);
    forwardButton_->setEnabled(false);
    safariButton_ = std::make_shared<ui::BarButtonItem>("Safari", ui::BarButtonItemStyle::Bordered,
                                                        act(&WebpageViewController::launchSafari));
    auto flex = std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::FlexibleSpace);
    reloadButton_ = std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::Refresh,
                                                        act(&WebpageViewController::reloadpageView));
    // Reload has to stay last: webViewDidStartLoad drops the last item and webViewDidFinishLoad
    // appends reloadButton_ again. One fixed spacer fills both gaps, which makes seven items.
    toolbar_->setItems({backButton_, fixed, forwardButton_, fixed, safariButton_, flex, reloadButton_});
    toolbar_->setBarStyle(ui::BarStyle::Default);
    toolBarItemCount_ = static_cast<int>(toolbar_->items().size());
    setHidesBottomBarWhenPushed(true);
    view()->addSubview(webpageView_);
    view()->addSubview(toolbar_);
}

// Call this after the setters. The entry is looked up here once, so a later change of feed or
// index has no effect on the share texts until the next call.
void WebpageViewController::showWebPageView() {
    view();
    entry_ = entryAtIndex(feed_, storyIndex_);
    // Share screens carry the page they were made for.
    twitterShare_.reset();
    socialnetShare_.reset();
    webpageView_->loadRequest(ui::WebRequest(entryURL_));
    // Both arrows stay off until the page has finished loading and checkForMovement asks the web
    // view what history it has.
    backButton_->setEnabled(false);
    forwardButton_->setEnabled(false);
    if (auto nav = navigationController()) nav->setNavigationBarHidden(false);
}

void WebpageViewController::backpageView() { webpageView()->goBack(); }
void WebpageViewController::forwardpageView() { webpageView()->goForward(); }
void WebpageViewController::reloadpageView() { webpageView()->reload(); }
// entryURL_ is the address the opener set. Following links inside the page does not change it, and
// the share screens and the mail body use the same address.
void WebpageViewController::launchSafari() { ui::Application::sharedApplication().openURL(entryURL_); }

void WebpageViewController::checkForMovement() {
    view();
    backButton_->setEnabled(webpageView_->canGoBack());
    forwardButton_->setEnabled(webpageView_->canGoForward());
}

void WebpageViewController::webViewDidStartLoad(ui::WebView& web) {
    web.setScalesPageToFit(true);
    if (progressView_) progressView_->startAnimating();
    auto items = toolbar_->items();
    // Reload is taken away while a page loads. The first start finds 7 items and leaves 6; a
    // further start before the finish finds 6, which is below 7, so no other button is lost.
    if (static_cast<int>(items.size()) >= toolBarItemCount_) {
        items.pop_back();
        toolbar_->setItems(items);
    }
}

void WebpageViewController::webViewDidFinishLoad(ui::WebView&) {
    checkForMovement();
    if (progressView_) progressView_->stopAnimating();
    auto items = toolbar_->items();
    // Reload returns only if a start removed it: 6 items become 7 again, and a second finish in a
    // row adds nothing.
    if (static_cast<int>(items.size()) < toolBarItemCount_) {
        items.push_back(reloadButton_);
        toolbar_->setItems(items);
    }
}

// Clearing the flag makes the next disappearance count as leaving again. The indicator is rebuilt
// because viewWillDisappear drops it, and it starts spinning at once since a load begun before
// this point found no indicator to start.
void WebpageViewController::viewWillAppear(bool) {
    toModalView_ = false;
    if (!progressView_) {
        progressView_ = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::WhiteLarge);
        progressView_->startAnimating();
        toolbar()->addSubview(progressView_);
    }
    progressView_->setHidden(false);
    resize();
}

void WebpageViewController::viewWillDisappear(bool) {
    if (progressView_) {
        progressView_->removeFromSuperview();
        progressView_.reset();
    }
}

void WebpageViewController::viewDidDisappear(bool) {
    // Left for a share or mail screen the page stays; left otherwise the next opening starts blank.
    if (!toModalView_) webpageView()->loadHTMLString("<html></html>");
}

int WebpageViewController::orientation() const { return ui::Device::currentDevice().orientation(); }

// Lays out by parent name: "desc" leaves room for a bar above the page (44 high, or 32 in
// landscape), "root" starts at 0. In landscape "desc" puts the page at 32 to 268 and the toolbar
// at 268 to 300. Other names move just the indicator.
void WebpageViewController::resize() {
    view();
    bool landscape = ui::isLandscape(orientation());
    if (progressView_)
        progressView_->setFrame(landscape ? ui::Rect(448, 5, 25, 25) : ui::Rect(287, 10, 25, 25));
    bool desc = parentController_ == "desc";
    if (!desc && parentController_ != "root") return;
    if (landscape) {
        webpageView_->setFrame(ui::Rect(0, desc ? 32 : 0, 480, 236));
        toolbar_->setFrame(ui::Rect(0, desc ? 268 : 236, 480, 32));
    } else {
        webpageView_->setFrame(ui::Rect(0, desc ? 44 : 0, 320, 372));
        toolbar_->setFrame(ui::Rect(0, desc ? 416 : 372, 320, 44));
    }
}

// The target orientation passed in is ignored; resize() asks the device instead.
void WebpageViewController::willAnimateRotationToInterfaceOrientation(int, double) { resize(); }

void WebpageViewController::closeView() {
    auto own = view();
    // Moving to y 485 puts the view just past its own height of 480. The block captures a local by
    // reference, so it has to run before closeView returns.
    ui::View::animateWithDuration(1.0, [&] { own->setFrame(ui::Rect(0, 485, 320, 480)); });
}

void WebpageViewController::emailAction() {
    ui::Application::sharedApplication().openURL("mailto:?subject=subject&body=body");
}

// These titles are the keys actionSheetClickedButtonAtIndex compares, so change both together.
// Positions would not do: mail is button 0 when it is the sole service and button 2 when the other
// two are on.
void WebpageViewController::actionButtonTapped() {
    std::vector<std::string> buttons;
    if (shareTwitter_) buttons.push_back("Share on Twitter");
    if (shareSocialnet_) buttons.push_back("Share on SocialNet");
    if (shareEmail_) buttons.push_back("Send in Email");
    auto sheet = ui::ActionSheet::create("", std::weak_ptr<ui::ActionSheetDelegate>(self()), "Cancel", "",
                                         buttons);
    sheet->showInView(view());
}

void WebpageViewController::actionSheetClickedButtonAtIndex(ui::ActionSheet& sheet, int index) {
    const std::string title = sheet.buttonTitleAtIndex(index);
    // Holds the entry for the whole call. It may be nullptr, and then the title is empty and the
    // description and thumbnail are left out.
    auto item = entry();
    const std::string itemTitle = item ? textOrEmpty(item->title()) : std::string();
    if (title == "Share on Twitter") {
        // Set before presenting, so that viewDidDisappear finds it and keeps the page for the
        // return.
        toModalView_ = true;
        if (!twitterShare_) twitterShare_ = ShareViewController::create(kShareServiceTwitter, itemTitle, entryURL_);
        presentModalViewController(twitterShare_, true);
    } else if (title == "Share on SocialNet") {
        toModalView_ = true;
        if (!socialnetShare_) {
            socialnetShare_ = ShareViewController::create(kShareServiceSocialNet, itemTitle, entryURL_);
            if (item) {
                socialnetShare_->setDescription(shareDescription(textOrEmpty(item->formattedDescription())));
                socialnetShare_->setThumbnailURL(textOrEmpty(item->thumbnailURL()));
            }
            socialnetShare_->messageView()->setText("");
        }
        presentModalViewController(socialnetShare_, true);
    } else if (title == "Send in Email") {
        toModalView_ = true;
        auto composer = std::make_shared<ui::MailComposeViewController>();
        composer->setMailComposeDelegate(std::weak_ptr<ui::MailComposeViewControllerDelegate>(self()));
        composer->setSubject(itemTitle);
        composer->setMessageBody(shareMailBody(itemTitle, entryURL_, bundleName(), configFlag("is_tarsel_publish")),
                                 true);
        presentModalViewController(composer, true);
    }
}

void WebpageViewController::alertViewClickedButtonAtIndex(ui::AlertView&, int index) {
    if (index == 0) {
        ui::Application::sharedApplication().openURL(entryURL_);
    } else if (index == 1) {
        if (auto nav = navigationController()) nav->popViewControllerAnimated(true);
    }
}

// The result is not examined: sent, saved, cancelled or failed, the composer is closed the same
// way.
void WebpageViewController::mailComposeControllerDidFinishWithResult(ui::MailComposeViewController&,
                                                                     ui::MailComposeResult, const foundation::Error*) {
    becomeFirstResponder();
    dismissModalViewControllerAnimated(true);
}

ui::LoadOutcome WebpageViewController::loadOutcome() const {
    // Reads the field instead of webpageView(), so that merely asking for the outcome does not
    // build the view.
    return webpageView_ ? ui::webPageOutcome(*webpageView_) : ui::LoadOutcome::notLoaded("it was given no page to load");
}

} // namespace quillan::screens
