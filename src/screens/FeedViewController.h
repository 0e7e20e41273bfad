#pragma once
// Main thread only.
// The base of every feed list screen: it owns the screen's feed service, shows the stored feed
// at once, fetches a fresh copy the first time the screen appears and whenever the user pulls
// the list down past the threshold, drives the pull-to-refresh header, and hosts the banner of
// the configured ad network under the list.

#include "src/ads/AdsViewController.h"
#include "src/content/FeedService.h"
#include "src/screens/MasterController.h"
#include "src/screens/RefreshTableHeaderView.h"

#include "platform/ui/ScrollView.h"

#include <memory>
#include <string>
#include <vector>

namespace quillan::screens {

// Pulled this far (points above the top) the list refreshes when released.
inline constexpr double kFeedRefreshThreshold = -65.0;
// While loading, this much of the header stays in view.
inline constexpr double kFeedLoadingInset = 60.0;

// The list's table delegate is this screen, so the scroll callbacks reach it through that.
class FeedViewController : public MasterController,
                           public ui::TableViewDelegate,
                           public content::FeedServiceDelegate,
                           public ads::AdsViewControllerDelegate {
public:
    // The feed's address and the module title (the feed's cache key; with blanks replaced by
    // "_" the ad slot's identifier).
    FeedViewController(const std::string& url, const std::string& title);
    ~FeedViewController() override;

    std::shared_ptr<content::Feed> feed() const { return feed_; }
    void setFeed(std::shared_ptr<content::Feed> feed) { feed_ = std::move(feed); }
    const std::string& rssFeedUrl() const { return rssFeedUrl_; }
    void setRssFeedUrl(std::string url) { rssFeedUrl_ = std::move(url); }
    const std::string& feedKey() const { return feedKey_; }
    const std::string& cleanTitle() const { return cleanTitle_; }
    std::shared_ptr<ui::ScrollView> internalScrollView() const { return internalScrollView_; }
    void setInternalScrollView(std::shared_ptr<ui::ScrollView> view) { internalScrollView_ = std::move(view); }
    int tabBarIndex() const { return tabBarIndex_; }
    void setTabBarIndex(int index) { tabBarIndex_ = index; }
    std::shared_ptr<ads::AdsViewController> adManager() const { return adManager_; }
    void setAdManager(std::shared_ptr<ads::AdsViewController> ads) { adManager_ = std::move(ads); }
    std::shared_ptr<content::FeedService> theFeedService() const { return theFeedService_; }
    void setTheFeedService(std::shared_ptr<content::FeedService> service) { theFeedService_ = std::move(service); }
    std::shared_ptr<RefreshTableHeaderView> refreshHeaderView() const { return refreshHeaderView_; }
    bool reloading() const { return reloading_; }
    bool checkForRefresh() const { return checkForRefresh_; }
    bool didOnloadRefresh() const { return didOnloadRefresh_; }
    bool beforeAdLoaded() const { return beforeAdLoaded_; }
    // Why the last fetch of the feed failed (a cancelled fetch is no failure); empty once a
    // fetch has succeeded.
    const std::string& loadError() const { return loadError_; }
    // The XML parser's first error when the last fetched feed was malformed ("line 12: ..."):
    // the rows are what could be read. Empty for a well-formed feed.
    const std::string& malformedFeed() const { return malformedFeed_; }
    // What is wrong with the module's configuration, as the tab says it ("" when nothing is):
    // set by whoever made the screen from it.
    const std::string& moduleProblem() const { return moduleProblem_; }
    void setModuleProblem(std::string problem) { moduleProblem_ = std::move(problem); }
    // Loaded; failed (the fetch, or an address that is none); or not loaded: a module with no url,
    // or no connection to the Internet when the list would have fetched.
    LoadOutcome loadOutcome() const override;
    // What a list says whose feed was never asked for, or whose fetch was cancelled.
    static LoadOutcome notOnScreen();

    virtual void refreshEntries();
    void hideProgressBar();
    void resetRefreshHeader();
    virtual void resize();

    void scrollViewDidScroll(ui::ScrollView& scrollView) override;
    void scrollViewDidEndDragging(ui::ScrollView& scrollView, bool willDecelerate) override;

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    void viewDidUnload() override;

    void feedServiceDidFetchFeed(const content::FeedServicePtr& service,
                                 const std::shared_ptr<content::Feed>& feed) override;
    void feedServiceDidFailFetchingFeedWithError(const content::FeedServicePtr& service,
                                                 const foundation::Error& error) override;
    void feedServiceDidReadMalformedFeed(const content::FeedServicePtr& service, const std::string& problem) override;
    void feedServiceDidFinishFetchingFeed(const content::FeedServicePtr& service) override;

    // Orientations 3 and 4 of the device are landscape.
    static bool isLandscape();
    // Whether the configuration gives the list a banner controller (AdsViewController::slotSetting).
    static bool adSlotConfigured();

protected:
    std::shared_ptr<FeedViewController> self();
    // The summary's first lines, as the screen shows them: a store that cannot be opened and
    // the "Last Updated" time of the refresh header.
    std::vector<std::string> statusLines() const;
    void setBeforeAdLoaded(bool value) { beforeAdLoaded_ = value; }
    // The banner goes quiet and leaves the screen.
    void dropAdManager();

private:
    std::string rssFeedUrl_;
    std::string feedKey_;
    std::string cleanTitle_;
    std::shared_ptr<content::Feed> feed_;
    std::shared_ptr<content::FeedService> theFeedService_;
    // Images that failed stay failed for the screen's life, across the services it makes.
    std::shared_ptr<content::FailedImages> failedImages_ = std::make_shared<content::FailedImages>();
    std::shared_ptr<ads::AdsViewController> adManager_;
    std::shared_ptr<RefreshTableHeaderView> refreshHeaderView_;
    std::shared_ptr<ui::ScrollView> internalScrollView_;
    std::string loadError_;
    std::string malformedFeed_;
    std::string moduleProblem_;
    int tabBarIndex_ = 0;
    bool reloading_ = false;
    bool checkForRefresh_ = false;
    bool didOnloadRefresh_ = false;
    // A fetch of the feed was asked for and has not ended: what the list shows is not yet loaded.
    bool feedAsked_ = false;
    // The last fetch that ended brought a feed: only then is the time of the last update renewed.
    bool feedArrived_ = false;
    bool beforeAdLoaded_ = true;
    // The list would have fetched, and the network could not be reached.
    bool offline_ = false;
};

} // namespace quillan::screens
