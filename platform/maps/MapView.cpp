/*
 * Keeps the state of a map without drawing it, and answers reverse geocoding requests from outside
 * or through an installed resolver. Adding an annotation gets a pin view from the delegate or
 * makes one; removing it puts the view in a queue by identifier, from which the delegate can take
 * it again. A started geocoder is held in a process-wide pending list until it is answered, failed
 * or cancelled. geocoderMutex() guards that list and the resolver, and is released before a
 * resolver or delegate runs.
 */
#include "platform/maps/MapView.h"

#include "platform/foundation/RunLoop.h"

#include <algorithm>
#include <mutex>

namespace quillan::maps {

PinAnnotationView::PinAnnotationView(std::shared_ptr<Annotation> annotation, std::string reuseIdentifier)
    : annotation_(std::move(annotation)), reuseIdentifier_(std::move(reuseIdentifier)) {}

MapView::MapView(const ui::Rect& frame) : ui::View(frame) {}

void MapView::addAnnotation(const std::shared_ptr<Annotation>& annotation) {
    if (!annotation) return;
    // Added before the delegate is asked, so the delegate already finds it in annotations(). The
    // list also keeps the object alive while views_ uses its address as a key.
    annotations_.push_back(annotation);
    std::shared_ptr<PinAnnotationView> view;
    if (auto d = delegate()) view = d->mapViewViewForAnnotation(*this, annotation);
    if (!view) view = std::make_shared<PinAnnotationView>(annotation, "");
    // A view taken from the reuse queue still carries its former annotation, so it is set here
    // whatever the delegate did.
    view->setAnnotation(annotation);
    views_[annotation.get()] = view;
}

void MapView::removeAnnotation(const std::shared_ptr<Annotation>& annotation) {
    // Removes every entry for this annotation, should it have been added more than once.
    annotations_.erase(std::remove(annotations_.begin(), annotations_.end(), annotation), annotations_.end());
    auto it = views_.find(annotation.get());
    if (it == views_.end()) return;
    // Must come before the erase, which invalidates the iterator that the view is read through.
    enqueueReusableAnnotationView(it->second);
    views_.erase(it);
}

std::shared_ptr<PinAnnotationView> MapView::viewForAnnotation(const std::shared_ptr<Annotation>& annotation) const {
    auto it = views_.find(annotation.get());
    return it == views_.end() ? nullptr : it->second;
}

std::shared_ptr<PinAnnotationView> MapView::dequeueReusableAnnotationViewWithIdentifier(const std::string& identifier) {
    auto it = reusable_.find(identifier);
    if (it == reusable_.end() || it->second.empty()) return nullptr;
    // The view queued last comes out first, with its pin colour, callout settings and old
    // annotation unchanged; the caller resets what it needs.
    auto view = it->second.back();
    it->second.pop_back();
    return view;
}

void MapView::enqueueReusableAnnotationView(const std::shared_ptr<PinAnnotationView>& view) {
    // A view with an empty identifier could not be asked for by kind, so it is left out of the
    // queues.
    if (view && !view->reuseIdentifier().empty()) reusable_[view->reuseIdentifier()].push_back(view);
}

void MapView::setRegion(const CoordinateRegion& region, bool animated) {
    // Stored as given; a caller that wants the limits applied passes the region through
    // regionThatFits first.
    region_ = region;
    regionAnimated_ = animated;
}

CoordinateRegion MapView::regionThatFits(const CoordinateRegion& region) const {
    // The centre's longitude passes through unchanged. A latitude of 95 with a latitude span of
    // 0.001 comes out as 90 and 0.002.
    CoordinateRegion out = region;
    out.center.latitude = std::clamp(out.center.latitude, -90.0, 90.0);
    out.span.latitudeDelta = std::clamp(out.span.latitudeDelta, kMinimumSpan, 180.0);
    out.span.longitudeDelta = std::clamp(out.span.longitudeDelta, kMinimumSpan, 360.0);
    return out;
}

void MapView::simulateStartLoadingMap() {
    if (auto d = delegate()) d->mapViewWillStartLoadingMap(*this);
}
void MapView::simulateFinishLoadingMap() {
    if (auto d = delegate()) d->mapViewDidFinishLoadingMap(*this);
}
void MapView::simulateFailLoadingMap(const foundation::Error& error) {
    if (auto d = delegate()) d->mapViewDidFailLoadingMapWithError(*this, error);
}

namespace {

std::mutex& geocoderMutex() {
    static std::mutex m;
    return m;
}
std::vector<std::shared_ptr<ReverseGeocoder>>& pending() {
    static std::vector<std::shared_ptr<ReverseGeocoder>> list;
    return list;
}
ReverseGeocoder::Resolver& resolver() {
    static ReverseGeocoder::Resolver r;
    return r;
}

void forget(const ReverseGeocoder* geocoder) {
    std::lock_guard lock(geocoderMutex());
    auto& list = pending();
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& g) { return g.get() == geocoder; }),
               list.end());
}

} // namespace

ReverseGeocoder::ReverseGeocoder(LocationCoordinate2D coordinate) : coordinate_(coordinate) {}
ReverseGeocoder::~ReverseGeocoder() = default;

std::shared_ptr<ReverseGeocoder> ReverseGeocoder::create(LocationCoordinate2D coordinate) {
    return std::make_shared<ReverseGeocoder>(coordinate);
}

void ReverseGeocoder::start() {
    if (querying_) return;
    querying_ = true;
    Resolver r;
    {
        std::lock_guard lock(geocoderMutex());
        // The list's reference keeps a started geocoder alive even if its caller lets go.
        // shared_from_this needs an owner, so build geocoders with create().
        pending().push_back(shared_from_this());
        // Copied under the lock and called outside it. The copy also fixes the choice: a resolver
        // installed later does not answer a geocoder that started without one.
        r = resolver();
    }
    if (!r) return;
    std::weak_ptr<ReverseGeocoder> weak = shared_from_this();
    foundation::RunLoop::main().perform([weak, r] {
        auto self = weak.lock();
        // The geocoder may have been cancelled or answered by hand before the loop came round.
        if (!self || !self->querying_) return;
        if (auto place = r(self->coordinate_))
            self->answer(*place);
        else
            self->fail(foundation::Error{kGeocoderErrorDomain, 1, {}});
    });
}

void ReverseGeocoder::cancel() {
    querying_ = false;
    // May release the last reference to this object, so nothing may touch a member after this
    // call.
    forget(this);
}

void ReverseGeocoder::answer(const Placemark& placemark) {
    if (!querying_) return;
    // cancel() drops the pending list's reference; this one keeps the object alive through the
    // delegate call. Cancelling first also lets the delegate call start() again from its callback.
    auto keep = shared_from_this();
    cancel();
    Placemark place = placemark;
    // The place reports the coordinate that was asked about, whatever the placemark passed in
    // holds.
    place.coordinate = coordinate_;
    if (auto d = delegate()) d->reverseGeocoderDidFindPlacemark(*this, place);
}

void ReverseGeocoder::fail(const foundation::Error& error) {
    if (!querying_) return;
    auto keep = shared_from_this();
    cancel();
    if (auto d = delegate()) d->reverseGeocoderDidFailWithError(*this, error);
}

std::vector<std::shared_ptr<ReverseGeocoder>> ReverseGeocoder::pendingGeocoders() {
    std::lock_guard lock(geocoderMutex());
    // Returned as a copy, so a caller can answer or fail geocoders while looping, though each
    // answer edits the list.
    return pending();
}

void ReverseGeocoder::setResolver(Resolver r) {
    std::lock_guard lock(geocoderMutex());
    resolver() = std::move(r);
}

void ReverseGeocoder::resetSimulation() {
    std::lock_guard lock(geocoderMutex());
    // Lets go of the waiting geocoders without calling their delegates.
    pending().clear();
    resolver() = nullptr;
}

} // namespace quillan::maps
