/*
 * Wraps the platform's location manager in one shared object and acts as its delegate.
 * sharedInstance() builds the object and attaches it, start() sets the manager going, and each fix
 * that comes back is stored and then announced, while an error only raises a flag. Two locks are
 * in use: locationLock() guards the slot holding the instance, and the member mutex_ guards the
 * fix, the error flag and the delegate.
 */
#include "src/core/TarselLocation.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"

namespace quillan::core {

namespace {
std::mutex& locationLock() {
    static std::mutex m;
    return m;
}
std::shared_ptr<TarselLocation>& sharedLocation() {
    static std::shared_ptr<TarselLocation> instance;
    return instance;
}
} // namespace

// The delegate is not set here, because no shared_ptr owns the object yet; sharedInstance()
// attaches it once the slot does.
TarselLocation::TarselLocation() : locationManager_(location::LocationManager::create()) {}

std::shared_ptr<TarselLocation> TarselLocation::sharedInstance() {
    std::lock_guard lock(locationLock());
    auto& slot = sharedLocation();
    if (!slot) {
        slot.reset(new TarselLocation());
        slot->locationManager_->setDelegate(std::static_pointer_cast<location::LocationManagerDelegate>(slot));
    }
    return slot;
}

void TarselLocation::resetSharedInstanceForTesting() {
    std::shared_ptr<TarselLocation> old;
    {
        std::lock_guard lock(locationLock());
        old = std::move(sharedLocation());
    }
    // Runs after the lock is released, so whatever stopping sets off can call sharedInstance()
    // without deadlocking on locationLock().
    if (old) old->locationManager_->stopUpdatingLocation();
}

void TarselLocation::start() { locationManager_->startUpdatingLocation(); }

std::optional<location::Location> TarselLocation::lastKnownLocation() const {
    std::lock_guard lock(mutex_);
    return lastKnownLocation_;
}

void TarselLocation::setLastKnownLocation(std::optional<location::Location> location) {
    std::lock_guard lock(mutex_);
    lastKnownLocation_ = std::move(location);
}

bool TarselLocation::islocationServicesEnabled() const {
    std::lock_guard lock(mutex_);
    return location::LocationManager::locationServicesEnabled() && !receivedLocationError_;
}

bool TarselLocation::receivedLocationError() const {
    std::lock_guard lock(mutex_);
    return receivedLocationError_;
}

std::weak_ptr<LocationDelegate> TarselLocation::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

void TarselLocation::setDelegate(std::weak_ptr<LocationDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void TarselLocation::locationManagerDidUpdateToLocation(location::LocationManager&,
                                                        const location::Location& newLocation,
                                                        const std::optional<location::Location>&) {
    // The order matters: the fix is stored and mutex_ released before the post, so an observer
    // calling lastKnownLocation() reads the new fix and does not block on a mutex this thread
    // still holds.
    setLastKnownLocation(newLocation);
    foundation::NotificationCenter::defaultCenter().post(kDidUpdateLocationNotification, this);
}

void TarselLocation::locationManagerDidFailWithError(location::LocationManager&, const foundation::Error& error) {
    QLOG(this, "location error: %s", error.localizedDescription().c_str());
    std::lock_guard lock(mutex_);
    receivedLocationError_ = true;
}

} // namespace quillan::core
