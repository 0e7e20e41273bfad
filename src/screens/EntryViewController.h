#pragma once
// Main thread only.
// One feed item as a page built from the bundle template "entry_view_header.html": in-page link
// routing (media, system browser, mail, the in-app browser), the share sheet, paging to the
// neighbouring items and the navigation bar slid away while reading.

#include "platform/foundation/Value.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Control.h"
#include "platform/ui/Media.h"
#include "platform/ui/WebView.h"
#include "src/ads/AdsViewController.h"
#include "src/content/Entities.h"
#include "src/screens/MasterController.h"
#include "src/screens/ShareViewController.h"
#include "src/screens/WebpageViewController.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillan::screens {

// Lets the feed lists open entry screens and the shared browser. An entry screen gets the module
// its list was handed; a list that knows none (one made outside the tabs) falls back to the
// configured module whose "fields" "url" is the feed's address, else whose "name" is its key.
void installFeedListRoutes();

// Fills "%@" placeholders in order; "%%" gives "%". Missing values fill as "".
std::string fillTemplate(std::string_view format, const std::vector<std::string>& values);
// Which of the two page segments (previous, next) may be used for the item at `index` of `count`.
std::pair<bool, bool> pageSegmentsEnabled(int index, int count);

// The page's height in points: the full upright screen under the status bar, less the banner's
// height while an ad shows; lying on its side, the height left under the bars.
inline constexpr double kEntryPageHeight = 460;
inline constexpr double kEntryBannerHeight = 49;
inline constexpr double kEntryPageHeightAboveBanner = kEntryPageHeight - kEntryBannerHeight; // 411
inline constexpr double kEntryPageLandscapeHeight = 300;

class EntryViewController : public MasterController,
                            public ui::WebViewDelegate,
                            public ui::ActionSheetDelegate,
                            public ui::MailComposeViewControllerDelegate,
                            public ads::AdsViewControllerDelegate {
public:
    // The banner slot for this screen, made when ads are configured (an AdsViewController unless
    // a factory is set). The screen keeps the controller, places its view once told an ad has
    // loaded (adReceivedCallback) and drops it when it leaves.
    using AdsFactory = std::function<std::shared_ptr<ui::ViewController>(const std::string& identifier,
                                                                         std::weak_ptr<EntryViewController> host)>;
    static void setAdsFactory(AdsFactory factory);

    // The opener hands over the feed, the item's index in the feed's own order, the media flag,
    // and the configuration dictionary of the module the list belongs to (its "fields" snippets
    // and "use_veltro_mobilizer").
    EntryViewController(std::shared_ptr<content::Feed> feed, int storyIndex, bool showMediaPlayer,
                        foundation::Dictionary module = {});
    ~EntryViewController() override;

    // Hosts that the link rules know; settings so a build can point them elsewhere.
    static void setAppStoreHost(std::string host);
    static const std::string& appStoreHost();
    static void setMobilizerHost(std::string host);
    static const std::string& mobilizerHost();
    // The page-mobilizer address for a URL: the target trimmed, unescaped, trimmed again and then
    // escaped whole, so its own query cannot leak into the mobilizer's.
    static std::string mobilizerURL(const std::string& url);

    std::shared_ptr<content::Feed> feed() const { return feed_; }
    std::shared_ptr<content::Entry> entry() const { return entry_.lock(); }
    int storyIndex() const { return storyIndex_; }
    const foundation::Dictionary& module() const { return module_; }
    std::shared_ptr<ui::SegmentedControl> changePageButton() const { return changePageButton_; }
    void setChangePageButton(std::shared_ptr<ui::SegmentedControl> c) { changePageButton_ = std::move(c); }
    std::shared_ptr<ui::ViewController> adsView() const { return adsView_; }
    void setAdsView(std::shared_ptr<ui::ViewController> a) { adsView_ = std::move(a); }
    std::shared_ptr<ui::WebView> webView() const { return webView_; }
    void setWebView(std::shared_ptr<ui::WebView> w) { webView_ = std::move(w); }
    // The browser links open in; WebpageViewController::shared() unless set.
    void setWebpageController(std::shared_ptr<WebpageViewController> browser) { browser_ = std::move(browser); }
    std::shared_ptr<WebpageViewController> webpageController() const;
    std::shared_ptr<ui::View> mediaPlayerContainer() const { return mediaPlayerContainer_; }
    std::shared_ptr<ShareViewController> twitterShareController() const { return twitterShare_; }
    std::shared_ptr<ShareViewController> socialnetShareController() const { return socialnetShare_; }
    bool navBarFrameIsHidden() const { return navBarFrameIsHidden_; }
    bool tapped() const { return tapped_; }
    int scrollPosition() const { return scrollPosition_; }

    // The page text built from the template (also what resizeWebpage loads).
    std::string pageHTML();
    std::string summaryKind() const override { return "entry page"; }
    // The text of the page the web view holds, a line per block.
    std::vector<std::string> summaryLines() const override;
    // The banner's line.
    std::vector<std::string> remarkLines() const override;
    // The entry's page.
    LoadOutcome loadOutcome() const override;
    std::string baseURL() const;

    void webLinkPressed();
    void gotoWebpageView(const std::string& url);
    void actionButtonTapped();
    void resize();
    void resizeWebpage();
    void changePage();
    void tapWebView();
    void autoHideNavBar();
    void adReceivedCallback() override;
    // The answers to the interstitial network's callbacks; that network never calls them here,
    // but they log what happened and a success lays the page out for the banner.
    void adRequestSucceeded();
    void adRequestFailed();
    void adWasTapped();
    void adWillOpenApp();
    // The root configuration's "ads" "ad_tag" (empty when absent).
    std::string publisherId() const;

    void loadView() override;
    void viewDidLoad() override;
    void viewDidUnload() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    bool shouldAutorotateToInterfaceOrientation(int) override { return true; }
    void willAnimateRotationToInterfaceOrientation(int orientation, double duration) override;

    bool webViewShouldStartLoadWithRequest(ui::WebView&, const ui::WebRequest&, ui::WebViewNavigationType) override;
    void webViewDidFinishLoad(ui::WebView&) override;
    void actionSheetClickedButtonAtIndex(ui::ActionSheet& sheet, int index) override;
    void mailComposeControllerDidFinishWithResult(ui::MailComposeViewController&, ui::MailComposeResult,
                                                  const foundation::Error*) override;

private:
    // The banner goes quiet and leaves the screen.
    void dropAdsView();
    std::shared_ptr<EntryViewController> self() {
        return std::static_pointer_cast<EntryViewController>(Responder::shared_from_this());
    }
    bool adsConfigured() const;
    void moveBar(bool shown);
    std::shared_ptr<content::EntryLink> firstLink() const;

    std::shared_ptr<content::Feed> feed_;
    std::weak_ptr<content::Entry> entry_;
    int storyIndex_;
    bool showPlayer_;
    foundation::Dictionary module_;
    std::shared_ptr<ui::ViewController> adsView_;
    std::shared_ptr<ui::WebView> webView_;
    std::shared_ptr<ui::View> mediaPlayerContainer_;
    std::shared_ptr<ui::SegmentedControl> changePageButton_;
    std::shared_ptr<WebpageViewController> browser_;
    std::shared_ptr<ShareViewController> twitterShare_, socialnetShare_;
    int scrollPosition_ = 0;
    bool navBarFrameIsHidden_ = false;
    bool tapped_ = false;
    bool shareWeblink_ = false, shareTwitter_ = false, shareSocialnet_ = false, shareEmail_ = false;
    bool fromRootView_ = true;
    bool beforeAdLoaded_ = true;
    // The template load is the first navigation of each screen; every later one is routed.
    bool isPageLoaded_ = false;
};

} // namespace quillan::screens
