#pragma once
// Main thread only.
// The entries of a location-aware feed as pins on a map, with a pin for the user, the region
// fitted around them with a margin; a pin's callout button opens the entry screen.

#include "platform/location/LocationManager.h"
#include "platform/foundation/Value.h"
#include "platform/maps/MapView.h"
#include "platform/ui/ViewController.h"
#include "src/content/Entities.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quillan::screens {

class EntryAnnotation : public maps::Annotation {
public:
    explicit EntryAnnotation(std::shared_ptr<content::Entry> entry);
    std::shared_ptr<content::Entry> entry() const { return entry_; }
    int entryIndex() const { return entryIndex_; }
    void setEntryIndex(int index) { entryIndex_ = index; }
    // The entry's position read as single-precision numbers; (0, 0) when it has none.
    location::LocationCoordinate2D coordinate() const override;
    std::string title() const override;
    // The summary with tags and line breaks turned into blanks.
    std::string subtitle() const override;

private:
    std::shared_ptr<content::Entry> entry_;
    int entryIndex_ = 0;
};

class UserAnnotation : public maps::Annotation {
public:
    explicit UserAnnotation(location::Location userLocation) : userLocation_(userLocation) {}
    const location::Location& userLocation() const { return userLocation_; }
    location::LocationCoordinate2D coordinate() const override { return userLocation_.coordinate(); }
    std::string title() const override { return "Your Location"; }

private:
    location::Location userLocation_;
};

class EntryMapViewController : public ui::ViewController,
                               public maps::MapViewDelegate {
public:
    static constexpr const char* kUserAnnotationIdentifier = "userAnnotationIdentifier";
    static constexpr const char* kEntryAnnotationIdentifier = "entryAnnotationIdentifier";
    // Shown when no entry and no user position is known.
    static constexpr maps::CoordinateRegion kDefaultRegion{{0, 0}, {180, 360}};

    // storyIndex -1 shows every entry; otherwise the one entry of that index.
    static std::shared_ptr<EntryMapViewController> create(std::shared_ptr<content::Feed> feed,
                                                          std::optional<location::Location> userLocation,
                                                          int storyIndex = -1);
    EntryMapViewController(std::shared_ptr<content::Feed> feed, std::optional<location::Location> userLocation,
                           int storyIndex);
    ~EntryMapViewController() override;

    std::shared_ptr<content::Feed> feed() const { return feed_; }
    int storyIndex() const { return storyIndex_; }
    // The module of the list that opened the map, handed on to the entry screens it opens.
    const foundation::Dictionary& module() const { return module_; }
    void setModule(foundation::Dictionary module) { module_ = std::move(module); }
    const std::optional<location::Location>& userLocation() const { return userLocation_; }
    std::shared_ptr<maps::MapView> mapView() const { return mapView_; }
    void setMapView(std::shared_ptr<maps::MapView> map) { mapView_ = std::move(map); }

    void addEntryAnnotations();
    void resize();
    void rightCalloutClicked(const ui::Control& button);

    // The bounding box of the known points; the region centres on it with a tenth more on each span.
    struct Box {
        float minLat, maxLat, minLng, maxLng;
    };
    static maps::CoordinateRegion regionForBox(const Box& box);

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    bool shouldAutorotateToInterfaceOrientation(int) override { return true; }

    std::shared_ptr<maps::PinAnnotationView> mapViewViewForAnnotation(
        maps::MapView& map, const std::shared_ptr<maps::Annotation>& annotation) override;
    void mapViewWillStartLoadingMap(maps::MapView&) override;
    void mapViewDidFinishLoadingMap(maps::MapView&) override;
    void mapViewDidFailLoadingMapWithError(maps::MapView&, const foundation::Error&) override;
    // The map's: its tiles are this stand-in's own, so it has nothing to fetch.
    ui::LoadOutcome loadOutcome() const override { return ui::LoadOutcome::loaded(); }

private:
    std::shared_ptr<EntryMapViewController> mapSelf();

    std::shared_ptr<content::Feed> feed_;
    int storyIndex_ = -1;
    std::optional<location::Location> userLocation_;
    std::shared_ptr<maps::MapView> mapView_;
    foundation::Dictionary module_;
};

} // namespace quillan::screens
