/*
 * Runs location searches through one process-wide object and keeps the last accepted fix and the
 * last error. A call to get() forgets the earlier results, notes the start time and starts the
 * manager, whose delegate callbacks then store a fix or an error and decide when to stop. Results
 * and start time share one mutex, while a second one covers the instance slot.
 */
#include "src/kestrel/KestrelLocation.h"

#include "platform/foundation/Date.h"

#include <cmath>

namespace quillan::kestrel {

namespace {

// Allocated once and never freed, so the mutex stays usable while other static objects are
// destroyed at exit.
std::mutex& instanceMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

// Kept for the process: the location manager only holds its delegate weakly.
std::shared_ptr<KestrelLocation>& instanceSlot() {
    static auto* slot = new std::shared_ptr<KestrelLocation>();
    return *slot;
}

} // namespace

KestrelLocation::KestrelLocation() : locationManager_(location::LocationManager::create()) {
    locationManager_->setDesiredAccuracy(location::kLocationAccuracyHundredMeters);
}

std::shared_ptr<KestrelLocation> KestrelLocation::sharedInstance() {
    std::lock_guard lock(instanceMutex());
    auto& slot = instanceSlot();
    if (!slot) {
        // The private constructor is out of reach for make_shared. The delegate is set only
        // afterwards, because it needs the owning pointer.
        slot = std::shared_ptr<KestrelLocation>(new KestrelLocation());
        // With location services off nothing will ever be delivered: no delegate at all.
        if (slot->canGeolocate()) slot->locationManager_->setDelegate(slot);
    }
    return slot;
}

std::shared_ptr<KestrelLocation> KestrelLocation::existingInstance() {
    std::lock_guard lock(instanceMutex());
    return instanceSlot();
}

void KestrelLocation::resetForTesting() {
    std::shared_ptr<KestrelLocation> old;
    {
        std::lock_guard lock(instanceMutex());
        old = std::move(instanceSlot());
        instanceSlot().reset();
    }
    if (old) old->locationManager_->stopUpdatingLocation();
}

void KestrelLocation::get() {
    {
        // Clearing comes before the start, so a fix from the new search cannot be wiped. The lock
        // ends first too, since a callback made from inside the start call would block on this
        // non-recursive mutex.
        std::lock_guard lock(mutex_);
        location_.reset();
        locationError_.reset();
        startedSearchingAt_ = foundation::Date::now().unix();
    }
    locationManager_->startUpdatingLocation();
}

bool KestrelLocation::canGeolocate() const { return location::LocationManager::locationServicesEnabled(); }

std::optional<location::Location> KestrelLocation::location() const {
    std::lock_guard lock(mutex_);
    return location_;
}

void KestrelLocation::setLocation(std::optional<location::Location> location) {
    std::lock_guard lock(mutex_);
    location_ = std::move(location);
}

std::optional<foundation::Error> KestrelLocation::locationError() const {
    std::lock_guard lock(mutex_);
    return locationError_;
}

void KestrelLocation::setLocationError(std::optional<foundation::Error> error) {
    std::lock_guard lock(mutex_);
    locationError_ = std::move(error);
}

double KestrelLocation::startedSearchingAt() const {
    std::lock_guard lock(mutex_);
    return startedSearchingAt_;
}

void KestrelLocation::locationManagerDidUpdateToLocation(location::LocationManager& manager,
                                                         const location::Location& newLocation,
                                                         const std::optional<location::Location>&) {
    double now = foundation::Date::now().unix();
    // A timestamp in the future counts like one equally far in the past. Truncation keeps a fix
    // aged 1800.9 seconds (1800) and drops one aged 1801.
    double age = std::trunc(std::fabs(newLocation.timestamp().unix() - now));
    if (std::isnan(age) || age > kMaximumSecondsOld) return; // a cached fix from long ago
    setLocation(newLocation);
    // The fix is already stored here, so 31 seconds into a search even a 500 m fix is kept and
    // ends it; at 10 seconds it is kept but the search goes on.
    if (now - startedSearchingAt() > kTimoutInSeconds) {
        manager.stopUpdatingLocation();
        return;
    }
    double horizontal = newLocation.horizontalAccuracy();
    double vertical = newLocation.verticalAccuracy();
    // A NaN compares false, so such a fix never ends the search early.
    if (horizontal <= location::kLocationAccuracyHundredMeters && vertical <= location::kLocationAccuracyHundredMeters)
        manager.stopUpdatingLocation();
}

void KestrelLocation::locationManagerDidFailWithError(location::LocationManager& manager, const foundation::Error& error) {
    // A fix stored earlier in the same search stays readable beside the error.
    setLocationError(error);
    manager.stopUpdatingLocation();
}

} // namespace quillan::kestrel
