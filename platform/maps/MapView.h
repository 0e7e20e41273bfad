#pragma once
// The map framework stand-in: a map view holding annotations and a region, pin views handed out
// through the delegate and reused by identifier, and a reverse geocoder that a test (or a driver
// program) answers or fails. Nothing is drawn and no tiles are fetched; tile loading is driven
// from outside with the simulate calls.

#include "platform/foundation/Error.h"
#include "platform/location/LocationManager.h"
#include "platform/ui/Control.h"
#include "platform/ui/View.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::maps {

using location::LocationCoordinate2D;

struct CoordinateSpan {
    double latitudeDelta = 0;
    double longitudeDelta = 0;
    bool operator==(const CoordinateSpan&) const = default;
};

struct CoordinateRegion {
    LocationCoordinate2D center;
    CoordinateSpan span;
    bool operator==(const CoordinateRegion&) const = default;
};

// The smallest span the map shows; a narrower region is widened about its centre.
inline constexpr double kMinimumSpan = 0.002;

class Annotation {
public:
    virtual ~Annotation() = default;
    virtual LocationCoordinate2D coordinate() const = 0;
    virtual std::string title() const { return ""; }
    virtual std::string subtitle() const { return ""; }
};

enum class PinColor { Red = 0, Green, Purple };

class PinAnnotationView : public ui::View {
public:
    PinAnnotationView(std::shared_ptr<Annotation> annotation, std::string reuseIdentifier);
    std::shared_ptr<Annotation> annotation() const { return annotation_; }
    void setAnnotation(std::shared_ptr<Annotation> annotation) { annotation_ = std::move(annotation); }
    const std::string& reuseIdentifier() const { return reuseIdentifier_; }
    PinColor pinColor() const { return pinColor_; }
    void setPinColor(PinColor color) { pinColor_ = color; }
    bool animatesDrop() const { return animatesDrop_; }
    void setAnimatesDrop(bool on) { animatesDrop_ = on; }
    bool canShowCallout() const { return canShowCallout_; }
    void setCanShowCallout(bool on) { canShowCallout_ = on; }
    std::shared_ptr<ui::Control> rightCalloutAccessoryView() const { return rightAccessory_; }
    void setRightCalloutAccessoryView(std::shared_ptr<ui::Control> view) { rightAccessory_ = std::move(view); }

private:
    std::shared_ptr<Annotation> annotation_;
    std::string reuseIdentifier_;
    PinColor pinColor_ = PinColor::Red;
    bool animatesDrop_ = false;
    bool canShowCallout_ = false;
    std::shared_ptr<ui::Control> rightAccessory_;
};

class MapView;

class MapViewDelegate {
public:
    virtual ~MapViewDelegate() = default;
    // Null: the map makes a plain red pin.
    virtual std::shared_ptr<PinAnnotationView> mapViewViewForAnnotation(MapView&, const std::shared_ptr<Annotation>&) {
        return nullptr;
    }
    virtual void mapViewWillStartLoadingMap(MapView&) {}
    virtual void mapViewDidFinishLoadingMap(MapView&) {}
    virtual void mapViewDidFailLoadingMapWithError(MapView&, const foundation::Error&) {}
};

class MapView : public ui::View {
public:
    explicit MapView(const ui::Rect& frame);

    std::shared_ptr<MapViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<MapViewDelegate> delegate) { delegate_ = std::move(delegate); }

    // Adding an annotation asks for its view at once, as a visible map would.
    void addAnnotation(const std::shared_ptr<Annotation>& annotation);
    void removeAnnotation(const std::shared_ptr<Annotation>& annotation);
    const std::vector<std::shared_ptr<Annotation>>& annotations() const { return annotations_; }
    std::shared_ptr<PinAnnotationView> viewForAnnotation(const std::shared_ptr<Annotation>& annotation) const;

    std::shared_ptr<PinAnnotationView> dequeueReusableAnnotationViewWithIdentifier(const std::string& identifier);
    // A pin view scrolled out of sight goes back to its identifier's queue.
    void enqueueReusableAnnotationView(const std::shared_ptr<PinAnnotationView>& view);

    CoordinateRegion region() const { return region_; }
    void setRegion(const CoordinateRegion& region, bool animated = false);
    bool regionWasAnimated() const { return regionAnimated_; }
    // Spans below kMinimumSpan are widened, latitudes kept within ±90 and the spans within the globe.
    CoordinateRegion regionThatFits(const CoordinateRegion& region) const;

    // Tile loading as the network would drive it.
    void simulateStartLoadingMap();
    void simulateFinishLoadingMap();
    void simulateFailLoadingMap(const foundation::Error& error);

private:
    std::weak_ptr<MapViewDelegate> delegate_;
    std::vector<std::shared_ptr<Annotation>> annotations_;
    std::map<const Annotation*, std::shared_ptr<PinAnnotationView>> views_;
    std::map<std::string, std::vector<std::shared_ptr<PinAnnotationView>>> reusable_;
    CoordinateRegion region_{{0, 0}, {180, 360}};
    bool regionAnimated_ = false;
};

struct Placemark {
    std::string locality;
    std::string administrativeArea;
    std::string country;
    LocationCoordinate2D coordinate;
};

class ReverseGeocoder;

class ReverseGeocoderDelegate {
public:
    virtual ~ReverseGeocoderDelegate() = default;
    virtual void reverseGeocoderDidFindPlacemark(ReverseGeocoder&, const Placemark&) = 0;
    virtual void reverseGeocoderDidFailWithError(ReverseGeocoder&, const foundation::Error&) = 0;
};

inline constexpr const char* kGeocoderErrorDomain = "ReverseGeocoderErrorDomain";

// Started geocoders wait until answered or failed; a resolver installed for the process answers
// each at once on the main loop instead (a driver's fixed place).
class ReverseGeocoder : public std::enable_shared_from_this<ReverseGeocoder> {
public:
    explicit ReverseGeocoder(LocationCoordinate2D coordinate);
    ~ReverseGeocoder();
    static std::shared_ptr<ReverseGeocoder> create(LocationCoordinate2D coordinate);

    LocationCoordinate2D coordinate() const { return coordinate_; }
    std::shared_ptr<ReverseGeocoderDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<ReverseGeocoderDelegate> delegate) { delegate_ = std::move(delegate); }
    void start();
    void cancel();
    bool isQuerying() const { return querying_; }

    // Tests, drivers: answer or fail a started geocoder (nothing when it is not querying).
    void answer(const Placemark& placemark);
    void fail(const foundation::Error& error);
    // Geocoders started and not yet answered, oldest first.
    static std::vector<std::shared_ptr<ReverseGeocoder>> pendingGeocoders();
    using Resolver = std::function<std::optional<Placemark>(LocationCoordinate2D)>;
    static void setResolver(Resolver resolver);
    static void resetSimulation();

private:
    LocationCoordinate2D coordinate_;
    std::weak_ptr<ReverseGeocoderDelegate> delegate_;
    bool querying_ = false;
};

} // namespace quillan::maps
