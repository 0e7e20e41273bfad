#pragma once
// Main thread only.
// The album screen: the photos of one feed as a grid of square thumbnail buttons, kept current
// with pull-to-refresh; a tap opens the photo viewer at that photo.

#include "platform/ui/ScrollView.h"
#include "src/content/Entities.h"
#include "src/content/FeedService.h"
#include "src/screens/MasterController.h"
#include "src/screens/RefreshTableHeaderView.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quillan::screens {

// The grid's geometry for an entry count and an interface orientation (1 portrait).
struct ThumbnailGridLayout {
    int columns = 0;
    int rows = 0;
    double contentHeight = 0;
    static ThumbnailGridLayout forCount(std::size_t count, int orientation);
    // The button frame of the entry at index i.
    ui::Rect frameForIndex(int index) const;
};

// Offset past which a pull starts a refresh.
inline constexpr double kPhotoPullToRefreshThreshold = -65.0;

class PhotoThumbnailController : public MasterController,
                                 public ui::ScrollViewDelegate,
                                 public content::FeedServiceDelegate {
public:
    // The album screen of the feed at `url`, stored under `title` (also the screen's title).
    static std::shared_ptr<PhotoThumbnailController> initWithFeedURL(const std::string& url, const std::string& title);
    PhotoThumbnailController(const std::string& url, const std::string& title);
    ~PhotoThumbnailController() override;

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidUnload() override;
    void didReceiveMemoryWarning() override;
    bool shouldAutorotateToInterfaceOrientation(int) override { return true; }
    void willAnimateRotationToInterfaceOrientation(int orientation, double duration) override;

    // Feed service notices.
    void feedServiceDidStartFetchingFeedForUrl(const content::FeedServicePtr& service, const std::string& url) override;
    void feedServiceDidFetchFeed(const content::FeedServicePtr& service, const std::shared_ptr<content::Feed>& feed) override;
    void feedServiceDidReadMalformedFeed(const content::FeedServicePtr& service, const std::string& problem) override;
    void feedServiceDidFailFetchingFeedWithError(const content::FeedServicePtr& service,
                                                 const foundation::Error& error) override;
    void feedServiceDidFinishFetchingThumbnailForEntry(const content::FeedServicePtr& service,
                                                       const std::shared_ptr<content::Entry>& entry) override;
    void feedServiceDidFailFetchingThumbnail(const content::FeedServicePtr& service, const std::string& photo,
                                             const std::string& url, const foundation::Error& error) override;

    // Pull-to-refresh.
    void scrollViewDidScroll(ui::ScrollView& scrollView) override;
    void scrollViewDidEndDragging(ui::ScrollView& scrollView, bool willDecelerate) override;

    std::string summaryKind() const override { return "album"; }
    // Each photo's caption (its entry's title).
    std::vector<std::string> summaryLines() const override;
    // Loaded; failed (the fetch, an address that is none, a feed read only in part, or photos
    // that could not be loaded: an album's photos are what it shows); not loaded without a url.
    LoadOutcome loadOutcome() const override;

    void loadFeed();
    void displayThumbnails();
    void initIndicatorWithFrame(const ui::Rect& frame, const std::shared_ptr<ui::View>& view);
    void releaseActivityIndicator();
    void refreshHeader();
    void myButtonAction(const std::shared_ptr<ui::Control>& sender);

    std::shared_ptr<ui::ScrollView> photosScrollView() const { return photosScrollView_; }
    std::shared_ptr<ui::ActivityIndicatorView> loadingIndicatorView() const { return loadingIndicatorView_; }
    std::shared_ptr<RefreshTableHeaderView> refreshHeaderView() const { return refreshHeaderView_; }
    const std::string& photoFeedURLString() const { return photoFeedURLString_; }
    const std::string& feedKey() const { return feedKey_; }
    std::shared_ptr<content::Feed> photoFeed() const { return photoFeed_; }
    void setPhotoFeed(std::shared_ptr<content::Feed> feed) { photoFeed_ = std::move(feed); }
    bool feedIsLoaded() const { return feedIsLoaded_; }
    bool isLoading() const { return isLoading_; }
    const std::vector<std::shared_ptr<ui::Button>>& imageButtons() const { return imageButtons_; }
    std::shared_ptr<ui::Button> buttonForOrder(long long order) const;
    content::FeedServicePtr theFeedService() const { return theFeedService_; }
    void setTheFeedService(content::FeedServicePtr service) { theFeedService_ = std::move(service); }

protected:
    // The requests the screen makes of its feed service (a seam for tests).
    virtual void requestFeed();
    virtual void requestThumbnail(const std::shared_ptr<content::Entry>& entry);

private:
    std::shared_ptr<PhotoThumbnailController> self() { return std::static_pointer_cast<PhotoThumbnailController>(shared_from_this()); }
    std::shared_ptr<ui::ScrollView> photosScrollView_;
    std::shared_ptr<ui::ActivityIndicatorView> loadingIndicatorView_;
    std::string photoFeedURLString_;
    std::string feedKey_;
    std::shared_ptr<content::Feed> photoFeed_;
    bool feedIsLoaded_ = false;
    bool isLoading_ = false;
    std::string loadError_;
    // The parser's first error when the last fetched feed was malformed.
    std::string malformedFeed_;
    // The photos that could not be loaded since the feed was last asked for (when the service
    // forgets its failed images too), by the address their entry gave when they were asked for:
    // the address the load named, and why.
    std::map<std::string, std::pair<std::string, std::string>> photoFailures_;
    std::vector<std::shared_ptr<ui::Button>> imageButtons_;
    std::shared_ptr<RefreshTableHeaderView> refreshHeaderView_;
    content::FeedServicePtr theFeedService_;
    // Images that failed stay failed for the screen's life, across the services it makes.
    std::shared_ptr<content::FailedImages> failedImages_ = std::make_shared<content::FailedImages>();
    std::map<long long, std::shared_ptr<ui::Button>> buttonDictionary_;
};

} // namespace quillan::screens
