#pragma once
// Main thread only.
// The screen of a location-aware feed module: a feed list whose address carries the device's
// position so the server can answer with entries nearby. It waits for the first position, names
// the place in the pull-to-refresh header, and opens maps of all entries or of one.

#include "platform/maps/MapView.h"
#include "src/screens/FeedTableViewController.h"

#include <memory>
#include <optional>
#include <string>

namespace quillan::screens {

class GeoFeedTableViewController : public FeedTableViewController, public maps::ReverseGeocoderDelegate {
public:
    static constexpr const char* kLocationServicesTitle = "location services are required";
    static constexpr const char* kLocationServicesMessage =
        "Location Services are required for this tab to work.  Please go into your settings and turn "
        "location services on.";
    static constexpr const char* kWaitingText = "Waiting For Location Update...";

    // The shell's way in: `initWithFeed(url, name)`, then `setTabBarIndex(i)`.
    static std::shared_ptr<GeoFeedTableViewController> initWithFeed(const std::string& url, const std::string& title);
    GeoFeedTableViewController(const std::string& url, const std::string& title);
    ~GeoFeedTableViewController() override;

    // The module address with "?" appended when it has no query yet.
    static std::string originalFeedUrl(const std::string& url);
    // The address with "&lat=...&lng=..." in six decimals, always with "." whatever the locale.
    static std::string geoFeedUrl(const std::string& original, double latitude, double longitude);

    const std::string& originalRSSFeedURL() const { return originalRSSFeedURL_; }
    bool hasReceivedLocationNotification() const { return hasReceivedLocationNotification_; }
    bool hasShownLocationServicesMessage() const { return hasShownLocationServicesMessage_; }
    const std::optional<maps::Placemark>& currentPlacemark() const { return currentPlacemark_; }
    void setCurrentPlacemark(std::optional<maps::Placemark> placemark) { currentPlacemark_ = std::move(placemark); }
    std::shared_ptr<maps::ReverseGeocoder> reverseGeocoder() const { return reverseGeocoder_; }
    // The download strip, when one is attached; it shows the wait for a first position.
    std::shared_ptr<ProgressBarView> progressBar() const { return progressBar_; }
    void setProgressBar(std::shared_ptr<ProgressBarView> bar) { progressBar_ = std::move(bar); }

    void updateLocation();
    void refreshEntries() override;
    std::string summaryKind() const override { return "location feed list"; }
    // As a feed list's, and not loaded while it waits for a first position.
    LoadOutcome loadOutcome() const override;
    void showAllGeoEntriesButtonPressed();

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void tableViewDidSelectRowAtIndexPath(ui::TableView& table, const ui::IndexPath& indexPath) override;

    void reverseGeocoderDidFindPlacemark(maps::ReverseGeocoder&, const maps::Placemark& placemark) override;
    void reverseGeocoderDidFailWithError(maps::ReverseGeocoder&, const foundation::Error& error) override;

private:
    std::shared_ptr<GeoFeedTableViewController> geoSelf();

    std::string originalRSSFeedURL_;
    bool hasReceivedLocationNotification_ = false;
    bool hasShownLocationServicesMessage_ = false;
    std::optional<maps::Placemark> currentPlacemark_;
    std::shared_ptr<maps::ReverseGeocoder> reverseGeocoder_;
    std::shared_ptr<ProgressBarView> progressBar_;
};

} // namespace quillan::screens
