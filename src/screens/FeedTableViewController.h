#pragma once
// Main thread only.
// The screen of a feed module: one 95-point row per entry under the pull-to-refresh header and
// above the optional banner. A tapped row plays the entry's media, opens a video site's watch
// page in the shared in-app browser, opens a linked feed as a new list, or opens the entry
// screen.

#include "src/screens/FeedViewController.h"
#include "src/screens/VarietyTableCell.h"

#include "platform/ui/Control.h"
#include "platform/ui/ScrollView.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quillan::screens {

class FeedTableViewController;

// What the in-app browser is told when a row opens a page in it.
struct WebpageRoute {
    std::shared_ptr<content::Feed> feed;
    int storyIndex = 0;
    std::string entryURL;
    std::string parentController = "root";
    // Set when the entry has a title and `display_details_title` is on.
    std::optional<std::string> title;
};

// The screens a list opens that are built elsewhere (the entry screen, the shared in-app
// browser). Installed once by whoever builds them; without it those rows open nothing.
class FeedListRoutes {
public:
    virtual ~FeedListRoutes() = default;
    // The entry screen for the story, handed the list's page buttons and the configuration of
    // the module the list belongs to (empty when the list knows none); pushed by the list.
    virtual std::shared_ptr<ui::ViewController> entryScreen(const std::shared_ptr<content::Feed>& feed, int storyIndex,
                                                            bool showMediaPlayer,
                                                            const std::shared_ptr<ui::SegmentedControl>& changePageButton,
                                                            const foundation::Dictionary& module) = 0;
    // The shared browser, prepared for the route; pushed by the list, then told to show its page.
    virtual std::shared_ptr<ui::ViewController> webpageScreen(const WebpageRoute& route) = 0;
    virtual void showWebPageView(const std::shared_ptr<ui::ViewController>& /*browser*/) {}
};

class FeedDataSource : public ui::TableViewDataSource {
public:
    explicit FeedDataSource(std::weak_ptr<FeedTableViewController> controller);
    std::shared_ptr<FeedTableViewController> tableViewController() const { return controller_.lock(); }

    int tableViewNumberOfRowsInSection(ui::TableView& table, int section) override;
    std::shared_ptr<ui::TableViewCell> tableViewCellForRowAtIndexPath(ui::TableView& table,
                                                                      const ui::IndexPath& indexPath) override;
    bool tableViewCanEditRowAtIndexPath(ui::TableView&, const ui::IndexPath&) override { return false; }

private:
    std::weak_ptr<FeedTableViewController> controller_;
};

class FeedTableViewController : public FeedViewController {
public:
    static constexpr const char* kCellIdentifier = "MyIdentifier";
    static constexpr double kRowHeight = 95;

    // The shell's way in: `create(url, title)`, then `setTabBarIndex(i)`.
    static std::shared_ptr<FeedTableViewController> create(const std::string& url, const std::string& title);
    FeedTableViewController(const std::string& url, const std::string& title);
    ~FeedTableViewController() override;

    static void setRoutes(std::shared_ptr<FeedListRoutes> routes);
    static std::shared_ptr<FeedListRoutes> routes();
    // A first link whose href contains this text opens in the in-app browser.
    static void setWatchPageMarker(std::string marker);
    static const std::string& watchPageMarker();

    std::shared_ptr<ui::TableView> tableView() const { return tableView_; }
    std::shared_ptr<FeedDataSource> dataSource() const { return dataSource_; }
    int currentRow() const { return currentRow_; }
    bool youtubeAtRoot() const { return youtubeAtRoot_; }
    bool feedAtRoot() const { return feedAtRoot_; }
    std::shared_ptr<ui::SegmentedControl> changePageButton() const { return changePageButton_; }
    std::shared_ptr<ui::View> mediaPlayerView() const { return mediaPlayerView_; }
    // The configuration dictionary of the module whose tab this list is in: set by the shell on a
    // tab's root list and handed down to every list, map and entry screen opened from it.
    const foundation::Dictionary& module() const { return module_; }
    void setModule(foundation::Dictionary module) { module_ = std::move(module); }

    void pushDescriptionViewWithIndexPath(const ui::IndexPath& indexPath);
    void webLinkPressed();
    void feedPressed();
    void gotoWebpageView(const std::string& url);
    void gotoRootView(const std::string& url);
    void reloadTableViewDataSource() { refreshEntries(); }

    void adReceivedCallback() override;
    void resize() override;

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidUnload() override;
    void didReceiveMemoryWarning() override;
    void willAnimateRotationToInterfaceOrientation(int orientation, double duration) override;

    void tableViewDidSelectRowAtIndexPath(ui::TableView& table, const ui::IndexPath& indexPath) override;
    void tableViewAccessoryButtonTappedForRowWithIndexPath(ui::TableView& table,
                                                           const ui::IndexPath& indexPath) override;

    void feedServiceDidFetchFeed(const content::FeedServicePtr& service,
                                 const std::shared_ptr<content::Feed>& feed) override;
    void feedServiceDidFailFetchingFeedWithError(const content::FeedServicePtr& service,
                                                 const foundation::Error& error) override;
    void feedServiceDidFinishFetchingFeed(const content::FeedServicePtr& service) override;
    void feedServiceDidFinishFetchingThumbnailForEntry(const content::FeedServicePtr& service,
                                                       const std::shared_ptr<content::Entry>& entry) override;

    // The rows as text, one line each: title, date, thumbnail present or not.
    std::string rowsText() const;

    std::string summaryKind() const override { return "feed list"; }
    // A store that cannot be opened and the refresh header's "Last Updated" time, then per row
    // its title and date (marked when the row plays audio or video), its link and a line of its
    // text; a failed load says what it loaded and why it failed.
    std::vector<std::string> summaryLines() const override;
    // The module's configuration mistake and the banner's line.
    std::vector<std::string> remarkLines() const override;
    // The entry row `row` (from 0) shows, if any.
    std::shared_ptr<content::Entry> entryAt(int row) const;

protected:
    void setCurrentRow(int row) { currentRow_ = row; }

private:
    std::shared_ptr<FeedTableViewController> listSelf();

    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<FeedDataSource> dataSource_;
    int currentRow_ = -1;
    bool youtubeAtRoot_ = false;
    bool feedAtRoot_ = false;
    std::shared_ptr<ui::SegmentedControl> changePageButton_;
    std::shared_ptr<ui::View> mediaPlayerView_;
    foundation::Dictionary module_;
};

} // namespace quillan::screens
