/*
 * Puts the entries of a feed on a map view as pins and frames them. Loading the view creates the
 * map, makes the controller its delegate and adds the annotations, while a bounding box grown from
 * the same positions gives the region to show. The map then asks the delegate for a pin view for
 * each annotation. An entry's index travels from its annotation to the tag of the pin's callout
 * button, and from there to the route that builds the entry screen.
 */
#include "src/screens/EntryMapViewController.h"

#include "platform/foundation/Log.h"
#include "platform/ui/Application.h"
#include "src/formats/RegexStrings.h"
#include "src/screens/FeedTableViewController.h"

#include <algorithm>
#include <cmath>

namespace quillan::screens {

namespace {

// Gives nullopt for a null entry, a missing point or a point with only one of its two coordinates,
// so callers can tell an unknown position from a real (0, 0).
std::optional<location::LocationCoordinate2D> positionOf(const std::shared_ptr<content::Entry>& entry) {
    if (!entry) return std::nullopt;
    auto point = entry->geoPoint();
    if (!point || !point->lat() || !point->lng()) return std::nullopt;
    return location::LocationCoordinate2D{static_cast<float>(*point->lat()), static_cast<float>(*point->lng())};
}

} // namespace

// ---- annotations

EntryAnnotation::EntryAnnotation(std::shared_ptr<content::Entry> entry) : entry_(std::move(entry)) {}

// The fallback matters only for annotations made elsewhere: addEntryAnnotations makes none for an
// entry without a position.
location::LocationCoordinate2D EntryAnnotation::coordinate() const {
    return positionOf(entry_).value_or(location::LocationCoordinate2D{});
}

std::string EntryAnnotation::title() const { return entry_ ? entry_->title().value_or("") : ""; }

std::string EntryAnnotation::subtitle() const {
    using formats::RegexStringsAdditions::stringByReplacingOccurrencesOfRegex;
    // Tags go first, then line breaks and tabs, each replaced by one blank so that the words on
    // either side stay apart: "one<br>two" becomes "one two". The first result is stored back into
    // text, so if the second pass throws, the text returned has already lost its tags.
    std::string text = entry_ ? entry_->summary().value_or("") : "";
    try {
        text = stringByReplacingOccurrencesOfRegex(text, "<[^>]*>", " ").value_or(text);
        return stringByReplacingOccurrencesOfRegex(text, "[\\n\\r\\t]", " ").value_or(text);
    } catch (const foundation::Exception&) {
        // A text too long to clean in the matching time allowed is shown as it came.
        return text;
    }
}

// ---- screen

std::shared_ptr<EntryMapViewController> EntryMapViewController::create(std::shared_ptr<content::Feed> feed,
                                                                       std::optional<location::Location> userLocation,
                                                                       int storyIndex) {
    return std::make_shared<EntryMapViewController>(std::move(feed), userLocation, storyIndex);
}

EntryMapViewController::EntryMapViewController(std::shared_ptr<content::Feed> feed,
                                               std::optional<location::Location> userLocation, int storyIndex)
    : feed_(std::move(feed)), storyIndex_(storyIndex), userLocation_(userLocation) {
    setHidesBottomBarWhenPushed(true);
}

EntryMapViewController::~EntryMapViewController() {
    // The view hierarchy holds the map view too, so dropping the member alone would not take it
    // off the screen.
    if (mapView_) mapView_->removeFromSuperview();
}

std::shared_ptr<EntryMapViewController> EntryMapViewController::mapSelf() {
    // Works only while a shared_ptr owns the controller, so it must not be called from the
    // constructor or the destructor.
    return std::dynamic_pointer_cast<EntryMapViewController>(shared_from_this());
}

void EntryMapViewController::viewDidLoad() {
    ui::ViewController::viewDidLoad();
    ui::Size size = view()->frame().size;
    mapView_ = std::make_shared<maps::MapView>(ui::Rect(0, 0, size.width, size.height));
    mapView_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
    // The map gets a weak pointer because the controller owns the map; a strong one would keep
    // both alive for good.
    mapView_->setDelegate(std::weak_ptr<maps::MapViewDelegate>(mapSelf()));
    view()->addSubview(mapView_);
    // Needs mapView_ to be set, or it returns without doing anything. It counts the user's
    // position into the region but adds no pin for it; that pin is added just below.
    addEntryAnnotations();
    if (userLocation_) {
        auto c = userLocation_->coordinate();
        QLOG(this, "placing pin for user here: %f %f", c.latitude, c.longitude);
        mapView_->addAnnotation(std::make_shared<UserAnnotation>(*userLocation_));
    }
}

void EntryMapViewController::viewWillAppear(bool animated) {
    ui::ViewController::viewWillAppear(animated);
    resize();
}

// The centre is the middle of the box and each span is the box's extent times 1.1. Latitudes 10 to
// 20 and longitudes 30 to 50 give the centre (15, 40) and spans of 11 and 22. A single point gives
// spans of zero.
maps::CoordinateRegion EntryMapViewController::regionForBox(const Box& box) {
    double minLat = box.minLat, maxLat = box.maxLat, minLng = box.minLng, maxLng = box.maxLng;
    maps::CoordinateRegion region;
    region.center.latitude = maxLat - (maxLat - minLat) / 2;
    region.center.longitude = minLng + (maxLng - minLng) / 2;
    region.span.latitudeDelta = std::fabs(maxLat - minLat) * 1.1;
    region.span.longitudeDelta = std::fabs(maxLng - minLng) * 1.1;
    return region;
}

void EntryMapViewController::addEntryAnnotations() {
    if (!mapView_) return;
    // The box grows from known points only: an entry without a position gets no pin and does not
    // drag the region to (0, 0), and with nothing known the map keeps a default region.
    std::optional<Box> box;
    // The first point sets both ends of each range and later points only widen them: latitudes 5
    // and then 9 leave minLat at 5 and maxLat at 9.
    auto include = [&](const location::LocationCoordinate2D& c) {
        double lat = c.latitude, lng = c.longitude;
        if (!box) {
            box = Box{static_cast<float>(lat), static_cast<float>(lat), static_cast<float>(lng), static_cast<float>(lng)};
            return;
        }
        box->minLat = static_cast<float>(std::min<double>(box->minLat, lat));
        box->maxLat = static_cast<float>(std::max<double>(box->maxLat, lat));
        box->minLng = static_cast<float>(std::min<double>(box->minLng, lng));
        box->maxLng = static_cast<float>(std::max<double>(box->maxLng, lng));
    };
    // Adds the pin and widens the box together, so every pinned entry lies inside the region. The
    // index is the entry's place in the feed's original order, which the callout later hands to
    // the entry screen.
    auto place = [&](const std::shared_ptr<content::Entry>& entry, int index) {
        auto c = positionOf(entry);
        if (!c) return;
        include(*c);
        QLOG(this, "placing pin for entry here: %f %f", c->latitude, c->longitude);
        auto annotation = std::make_shared<EntryAnnotation>(entry);
        annotation->setEntryIndex(index);
        mapView_->addAnnotation(annotation);
    };

    std::vector<std::shared_ptr<content::Entry>> entries;
    if (feed_) entries = feed_->entriesInOriginalOrder();
    // The first entry's position counts toward the box whichever entry gets the pin.
    if (!entries.empty())
        if (auto first = positionOf(entries[0])) include(*first);
    // A negative index pins every entry that has a position. An index past the end pins none,
    // though the box may still hold the first entry and the user.
    if (storyIndex_ < 0) {
        for (int i = 0; i < static_cast<int>(entries.size()); ++i) place(entries[i], i);
    } else if (storyIndex_ < static_cast<int>(entries.size())) {
        place(entries[storyIndex_], storyIndex_);
    }
    if (userLocation_) include(userLocation_->coordinate());

    if (!box) {
        mapView_->setRegion(kDefaultRegion, false);
        return;
    }
    QLOG(this, "placing pin for top left : %f %f", box->maxLat, box->minLng);
    QLOG(this, "placing pin for bottom right : %f %f", box->minLat, box->maxLng);
    // The box keeps its own proportions, so the map first adjusts the region to one it can show.
    mapView_->setRegion(mapView_->regionThatFits(regionForBox(*box)), false);
}

void EntryMapViewController::resize() {
    int orientation = interfaceOrientation();
    // Other orientations keep the frame and the navigation bar as they are.
    if (orientation != 3 && orientation != 4) return;
    view()->setFrame(ui::Rect(0, 0, 480, 206));
    if (auto navigation = navigationController()) navigation->setNavigationBarHidden(false);
}

std::shared_ptr<maps::PinAnnotationView> EntryMapViewController::mapViewViewForAnnotation(
    maps::MapView& map, const std::shared_ptr<maps::Annotation>& annotation) {
    // User and entry pins are queued under separate identifiers, because a reused pin keeps its
    // colour and its callout button; with one identifier a user pin could come back purple with a
    // button.
    if (std::dynamic_pointer_cast<UserAnnotation>(annotation)) {
        auto pin = map.dequeueReusableAnnotationViewWithIdentifier(kUserAnnotationIdentifier);
        if (!pin) {
            pin = std::make_shared<maps::PinAnnotationView>(annotation, kUserAnnotationIdentifier);
            pin->setPinColor(maps::PinColor::Red);
            pin->setAnimatesDrop(true);
            pin->setCanShowCallout(true);
        }
        // A dequeued pin still refers to the annotation it showed last, so it is set for new and
        // reused pins alike.
        pin->setAnnotation(annotation);
        return pin;
    }
    // Annotations of any other type than the user's are drawn as entry pins.
    auto pin = map.dequeueReusableAnnotationViewWithIdentifier(kEntryAnnotationIdentifier);
    if (!pin) {
        pin = std::make_shared<maps::PinAnnotationView>(annotation, kEntryAnnotationIdentifier);
        pin->setPinColor(maps::PinColor::Purple);
        pin->setAnimatesDrop(true);
        pin->setCanShowCallout(true);
        auto button = ui::Button::buttonWithType(ui::ButtonType::DetailDisclosure);
        // The map holds the pin, the pin holds the button and the button holds this handler, so a
        // strong pointer here would close a cycle through mapView_.
        std::weak_ptr<EntryMapViewController> weak = mapSelf();
        button->addTarget(
            this,
            [weak](const std::shared_ptr<ui::Control>& sender) {
                if (auto screen = weak.lock(); screen && sender) screen->rightCalloutClicked(*sender);
            },
            ui::kControlEventTouchUpInside);
        pin->setRightCalloutAccessoryView(button);
    }
    pin->setAnnotation(annotation);
    // A reused pin still carries the tag of the entry it showed before.
    if (auto entryPin = std::dynamic_pointer_cast<EntryAnnotation>(annotation); entryPin && pin->rightCalloutAccessoryView())
        pin->rightCalloutAccessoryView()->setTag(entryPin->entryIndex());
    return pin;
}

// The tag was set from entryIndex when the pin was handed out. Without installed routes or a
// navigation controller the tap does nothing.
void EntryMapViewController::rightCalloutClicked(const ui::Control& button) {
    QLOG(this, "right callout clicked!  adding more to the navigation");
    auto routes = FeedTableViewController::routes();
    auto navigation = navigationController();
    if (!routes || !navigation) return;
    // The entry screen opens without the media player and without a pager; a null screen from the
    // routes is not pushed.
    if (auto screen = routes->entryScreen(feed_, button.tag(), false, nullptr, module_))
        navigation->pushViewController(screen, true);
}

// The indicator belongs to the whole application, so both the finish and the failure callback must
// turn it off again.
void EntryMapViewController::mapViewWillStartLoadingMap(maps::MapView&) {
    ui::Application::sharedApplication().setNetworkActivityIndicatorVisible(true);
}
void EntryMapViewController::mapViewDidFinishLoadingMap(maps::MapView&) {
    ui::Application::sharedApplication().setNetworkActivityIndicatorVisible(false);
}
void EntryMapViewController::mapViewDidFailLoadingMapWithError(maps::MapView&, const foundation::Error&) {
    ui::Application::sharedApplication().setNetworkActivityIndicatorVisible(false);
}

} // namespace quillan::screens
