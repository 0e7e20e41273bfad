/*
 * Loads a feed list for the device's position. The first location notification sets
 * hasReceivedLocationNotification_ and starts a refresh, which adds the last known coordinates to
 * the original address, lets the base class fetch it and asks a reverse geocoder for the place
 * name shown in the header. Until then a refresh only shows a waiting text. A tapped row with
 * coordinates opens the map instead of what the base list would open, and the "All" button opens
 * the map without choosing a row.
 */
#include "src/screens/GeoFeedTableViewController.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/AlertView.h"
#include "src/core/TarselLocation.h"
#include "src/net/Reachability.h"
#include "src/screens/EntryMapViewController.h"

#include <charconv>

namespace quillan::screens {

namespace {

// "%f" follows the process locale and would write "40,500000" under a comma-decimal one; the
// server reads a ".".
std::string sixDecimals(double value) {
    // Coordinates fit easily: the longest, such as "-180.000000", takes 11 characters. to_chars
    // writes no terminating zero, so the string is built from the end pointer.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    return std::string(buffer, result.ptr);
}

} // namespace

// Screens have to be made here, because the constructor registers no observer: the weak pointer
// can be taken only once a shared_ptr owns the screen. Being weak, it lets the screen be destroyed
// while still registered; the destructor then removes the entry by the same raw pointer.
std::shared_ptr<GeoFeedTableViewController> GeoFeedTableViewController::initWithFeed(const std::string& url,
                                                                                    const std::string& title) {
    auto screen = std::make_shared<GeoFeedTableViewController>(url, title);
    std::weak_ptr<GeoFeedTableViewController> weak = screen;
    foundation::NotificationCenter::defaultCenter().addObserver(
        screen.get(), core::kDidUpdateLocationNotification, nullptr, [weak](const foundation::Notification&) {
            if (auto s = weak.lock()) s->updateLocation();
        });
    return screen;
}

GeoFeedTableViewController::GeoFeedTableViewController(const std::string& url, const std::string& title)
    : FeedTableViewController(url, title), originalRSSFeedURL_(originalFeedUrl(url)) {}

GeoFeedTableViewController::~GeoFeedTableViewController() {
    foundation::NotificationCenter::defaultCenter().removeObserver(this);
    if (reverseGeocoder_) reverseGeocoder_->cancel();
}

std::shared_ptr<GeoFeedTableViewController> GeoFeedTableViewController::geoSelf() {
    return std::dynamic_pointer_cast<GeoFeedTableViewController>(shared_from_this());
}

// Makes sure there is a "?" for the "&lat=" part to follow: "feed?id=3" stays as it is and "feed"
// becomes "feed?", which later gives "feed?&lat=40.500000&lng=-73.250000".
std::string GeoFeedTableViewController::originalFeedUrl(const std::string& url) {
    return url.find('?') == std::string::npos ? url + "?" : url;
}

std::string GeoFeedTableViewController::geoFeedUrl(const std::string& original, double latitude, double longitude) {
    return original + "&lat=" + sixDecimals(latitude) + "&lng=" + sixDecimals(longitude);
}

// Only the first notification refreshes; later movement reaches the server with the next refresh,
// which reads the last known position anew. The flag must be set first, because refreshEntries
// tests it. If the screen is hidden, no service is there to fetch, and the next appearance does
// it.
void GeoFeedTableViewController::updateLocation() {
    if (hasReceivedLocationNotification_) return;
    hasReceivedLocationNotification_ = true;
    refreshEntries();
}

LoadOutcome GeoFeedTableViewController::loadOutcome() const {
    LoadOutcome outcome = FeedTableViewController::loadOutcome();
    // Without a position it asks for nothing.
    const bool asksNothing = outcome.kind == LoadOutcome::Kind::NotLoaded && outcome.reason == notOnScreen().reason;
    if ((outcome.kind == LoadOutcome::Kind::Loaded || asksNothing) && !hasReceivedLocationNotification_)
        return LoadOutcome::notLoaded("it waits for the device's first position", LoadOutcome::Waits::Position);
    return outcome;
}

void GeoFeedTableViewController::refreshEntries() {
    if (!net::NetworkCheck::hasInternet()) return;
    auto loc = core::TarselLocation::sharedInstance()->lastKnownLocation();
    if (hasReceivedLocationNotification_ && loc) {
        auto c = loc->coordinate();
        // Built from the original address each time, so that coordinates do not pile up over
        // several refreshes, and set before the base call, which reads it.
        setRssFeedUrl(geoFeedUrl(originalRSSFeedURL_, c.latitude, c.longitude));
        FeedTableViewController::refreshEntries();
        // The earlier lookup is stopped so that a late answer cannot label the header with the
        // previous position.
        if (reverseGeocoder_) reverseGeocoder_->cancel();
        reverseGeocoder_ = maps::ReverseGeocoder::create(c);
        reverseGeocoder_->setDelegate(std::weak_ptr<maps::ReverseGeocoderDelegate>(geoSelf()));
        reverseGeocoder_->start();
        return;
    }
    // No position yet (or it was forgotten): nothing to ask the server; the header keeps loading
    // until the first position arrives.
    if (progressBar_) {
        progressBar_->progressView()->setProgress(0);
        progressBar_->setAlpha(1);
        progressBar_->setHidden(false);
        progressBar_->dataLabel()->setText(kWaitingText);
    }
}

void GeoFeedTableViewController::showAllGeoEntriesButtonPressed() {
    auto navigation = navigationController();
    if (!navigation) return;
    auto map = EntryMapViewController::create(feed(), core::TarselLocation::sharedInstance()->lastKnownLocation());
    map->setModule(module());
    navigation->pushViewController(map, true);
}

void GeoFeedTableViewController::viewDidLoad() {
    FeedTableViewController::viewDidLoad();
    std::weak_ptr<GeoFeedTableViewController> weak = geoSelf();
    navigationItem()->setRightBarButtonItem(std::make_shared<ui::BarButtonItem>(
        "All", ui::BarButtonItemStyle::Done, [weak](const std::shared_ptr<ui::BarButtonItem>&) {
            if (auto s = weak.lock()) s->showAllGeoEntriesButtonPressed();
        }));
}

void GeoFeedTableViewController::viewWillAppear(bool animated) {
    if (core::TarselLocation::sharedInstance()->islocationServicesEnabled()) {
        FeedTableViewController::viewWillAppear(animated);
        return;
    }
    // With location services off, the feed list's own appearing is skipped: no service is made, no
    // cached feed is read and nothing is fetched. The alert comes up at every such appearance.
    MasterController::viewWillAppear(animated);
    resetRefreshHeader();
    hideProgressBar();
    ui::AlertView::create(kLocationServicesTitle, kLocationServicesMessage, {}, "OK")->show();
    hasShownLocationServicesMessage_ = true;
}

void GeoFeedTableViewController::tableViewDidSelectRowAtIndexPath(ui::TableView& table,
                                                                  const ui::IndexPath& indexPath) {
    std::shared_ptr<content::Entry> entry;
    // The row is checked against the current feed, which may be missing or shorter than the row
    // asks for; such a row, like one without usable coordinates, goes to the base class.
    if (auto current = feed(); current && indexPath.row >= 0) {
        auto entries = current->entriesInOriginalOrder();
        if (indexPath.row < static_cast<int>(entries.size())) entry = entries[indexPath.row];
    }
    auto point = entry ? entry->geoPoint() : nullptr;
    if (!point || !point->lat() || !point->lng()) {
        FeedTableViewController::tableViewDidSelectRowAtIndexPath(table, indexPath);
        return;
    }
    table.deselectRowAtIndexPath(indexPath, true);
    setCurrentRow(indexPath.row);
    if (auto navigation = navigationController()) {
        auto map = EntryMapViewController::create(feed(), core::TarselLocation::sharedInstance()->lastKnownLocation(),
                                                  indexPath.row);
        map->setModule(module());
        navigation->pushViewController(map, true);
    }
}

void GeoFeedTableViewController::reverseGeocoderDidFindPlacemark(maps::ReverseGeocoder&,
                                                                 const maps::Placemark& placemark) {
    QLOG(this, "reverse geocoding did finish");
    currentPlacemark_ = placemark;
    if (auto header = refreshHeaderView())
        header->placemarkLabel()->setText(placemark.locality + ", " + placemark.administrativeArea);
    // Comes last, since the placemark may belong to the geocoder, which this can destroy.
    reverseGeocoder_.reset();
}

// The header keeps the place name it had, and the feed's own loading is not affected.
void GeoFeedTableViewController::reverseGeocoderDidFailWithError(maps::ReverseGeocoder&, const foundation::Error&) {
    QLOG(this, "reverse geocoding did fail error");
    reverseGeocoder_.reset();
}

} // namespace quillan::screens
