/*
 * Declares a browser screen that acts as delegate for its own web view, action sheet, alerts and
 * mail composer, so their callbacks meet in one object and share its state. The setters just
 * record what to show; showWebPageView turns them into a loaded page and an entry. Accessors for
 * the page and toolbar load the view first, while the other accessors report the state as it
 * stands.
 */
#pragma once
// Main thread only.
// The application's one in-app browser: a page, a toolbar (back, forward, system browser, reload,
// busy indicator) and a share sheet. The opener picks the URL, title and layout before pushing.

#include "platform/ui/AlertView.h"
#include "platform/ui/Control.h"
#include "platform/ui/Media.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"
#include "src/content/Entities.h"
#include "src/screens/ShareViewController.h"

#include <memory>
#include <string>

namespace quillan::screens {

// Instances must be owned by a shared_ptr: loadView calls self(), which relies on shared_from_this
// and fails for an object on the stack.
class WebpageViewController : public ui::ViewController,
                              public ui::WebViewDelegate,
                              public ui::ActionSheetDelegate,
                              public ui::AlertViewDelegate,
                              public ui::MailComposeViewControllerDelegate {
public:
    WebpageViewController();

    // The browser the screens open links in: the one the application made and registered, else
    // one made here on first use.
    static std::shared_ptr<WebpageViewController> shared();
    // Register before screens start asking for shared(); one that already fetched an earlier
    // browser goes on using that one.
    static void setShared(std::shared_ptr<WebpageViewController> browser);

    std::shared_ptr<content::Feed> feed() const { return feed_; }
    void setFeed(std::shared_ptr<content::Feed> f) { feed_ = std::move(f); }
    int storyIndex() const { return storyIndex_; }
    // Counts in the feed's original order and is not checked here; an index out of range simply
    // leaves entry() empty after showWebPageView.
    void setStoryIndex(int i) { storyIndex_ = i; }
    const std::string& entryURL() const { return entryURL_; }
    void setEntryURL(std::string u) { entryURL_ = std::move(u); }
    const std::string& parentController() const { return parentController_; }
    // resize() knows "desc" and "root"; with another name the frames stay as they are.
    void setParentController(std::string p) { parentController_ = std::move(p); }
    // nullptr when no story matched or when the story has since been released, so test it before
    // use.
    std::shared_ptr<content::Entry> entry() const { return entry_.lock(); }

    std::shared_ptr<ui::WebView> webpageView() { view(); return webpageView_; }
    std::shared_ptr<ui::Toolbar> toolbar() { view(); return toolbar_; }
    // nullptr while the screen is off: made in viewWillAppear, dropped in viewWillDisappear.
    std::shared_ptr<ui::ActivityIndicatorView> progressView() const { return progressView_; }
    std::shared_ptr<ShareViewController> twitterShareController() const { return twitterShare_; }
    std::shared_ptr<ShareViewController> socialnetShareController() const { return socialnetShare_; }
    bool toModalView() const { return toModalView_; }
    int toolBarItemCount() const { return toolBarItemCount_; }

    void showWebPageView();
    void backpageView();
    void forwardpageView();
    void reloadpageView();
    void launchSafari();
    void actionButtonTapped();
    void checkForMovement();
    void resize();
    void closeView();
    void emailAction();

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    bool shouldAutorotateToInterfaceOrientation(int) override { return true; }
    void willAnimateRotationToInterfaceOrientation(int orientation, double duration) override;
    // The page's.
    ui::LoadOutcome loadOutcome() const override;

    bool webViewShouldStartLoadWithRequest(ui::WebView&, const ui::WebRequest&, ui::WebViewNavigationType) override {
        return true;
    }
    void webViewDidStartLoad(ui::WebView&) override;
    void webViewDidFinishLoad(ui::WebView&) override;
    void actionSheetClickedButtonAtIndex(ui::ActionSheet& sheet, int index) override;
    void alertViewClickedButtonAtIndex(ui::AlertView&, int index) override;
    void mailComposeControllerDidFinishWithResult(ui::MailComposeViewController&, ui::MailComposeResult,
                                                  const foundation::Error*) override;

private:
    std::shared_ptr<WebpageViewController> self() { return std::static_pointer_cast<WebpageViewController>(Responder::shared_from_this()); }
    int orientation() const;
    std::shared_ptr<content::Feed> feed_;
    int storyIndex_ = 0;
    // Weak, so the browser does not keep a story alive by showing its page.
    std::weak_ptr<content::Entry> entry_;
    std::string entryURL_;
    std::string parentController_;
    std::shared_ptr<ui::WebView> webpageView_;
    std::shared_ptr<ui::ActivityIndicatorView> progressView_;
    // reloadButton_ needs this reference, because the toolbar gives the button up during a load
    // and gets the same one back afterwards.
    std::shared_ptr<ui::BarButtonItem> backButton_, forwardButton_, safariButton_, reloadButton_;
    std::shared_ptr<ui::Toolbar> toolbar_;
    // Made when first chosen from the sheet and reused until showWebPageView drops them for the
    // next page.
    std::shared_ptr<ShareViewController> twitterShare_, socialnetShare_;
    bool shareTwitter_ = false, shareSocialnet_ = false, shareEmail_ = false;
    // True from the choice of a share or mail screen until the browser appears again.
    bool toModalView_ = false;
    // The full number of toolbar items, by which the load callbacks tell whether reload is
    // present. viewDidLoad sets it again from the real list.
    int toolBarItemCount_ = 7;
};

// The entries of the feed in source order at `index`, or nullptr out of range.
std::shared_ptr<content::Entry> entryAtIndex(const std::shared_ptr<content::Feed>& feed, int index);
// Whether the root configuration key is present and YES.
bool configFlag(std::string_view keyPath);

} // namespace quillan::screens
