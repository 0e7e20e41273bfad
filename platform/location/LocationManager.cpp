/*
 * Stands in for positioning hardware: fixes, compass readings and errors are pushed in from
 * outside and handed to a manager's delegate on the main thread. Managers enter a process-wide
 * registry in create() and leave it in the destructor, which is how the simulate calls find them.
 * A broadcast first collects the managers still alive, then runs the deliver method of each, which
 * refuses when the matching updates are off. registryMutex() guards the registry and the device
 * position, mutex_ guards one manager's state, and neither is held while a delegate is called.
 */
#include "platform/location/LocationManager.h"

#include "platform/foundation/RunLoop.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace quillan::location {

namespace {
// Device-wide switches, atomic so they can be read without a lock. The deliver methods below do
// not consult them; they go by each manager's own update flags.
std::atomic<bool> gServicesEnabled{true};
std::atomic<bool> gHeadingAvailable{true};
std::atomic<int> gAuthorization{static_cast<int>(AuthorizationStatus::NotDetermined)};

// The device's fixed position (setDevicePosition), guarded by registryMutex().
std::optional<Location>& devicePosition() {
    static std::optional<Location>* position = new std::optional<Location>(); // lives for the run
    return *position;
}

std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
std::vector<LocationManager*>& registry() {
    static std::vector<LocationManager*>* managers = new std::vector<LocationManager*>(); // lives for the run
    return *managers;
}
} // namespace

double Location::distanceFromLocation(const Location& other) const {
    constexpr double kEarthRadius = 6371008.8;
    constexpr double kRadians = M_PI / 180.0;
    double lat1 = coordinate_.latitude * kRadians, lat2 = other.coordinate_.latitude * kRadians;
    double dLat = lat2 - lat1;
    double dLon = (other.coordinate_.longitude - coordinate_.longitude) * kRadians;
    // Haversine formula; altitude plays no part. The squared sine also makes the date line
    // harmless: from longitude 179 to -179, dLon is -358 degrees, which gives the same result as 2
    // degrees.
    double a = std::sin(dLat / 2) * std::sin(dLat / 2) +
               std::cos(lat1) * std::cos(lat2) * std::sin(dLon / 2) * std::sin(dLon / 2);
    // Rounding can push the root just above 1 for opposite points, where asin would give NaN,
    // hence the min. From latitude 0 to 1 on one meridian, asin gives half a degree, so the result
    // is one degree of arc, about 111,195 m.
    return 2 * kEarthRadius * std::asin(std::min(1.0, std::sqrt(a)));
}

std::shared_ptr<LocationManager> LocationManager::create() {
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<LocationManager> manager(new LocationManager());
    std::lock_guard lock(registryMutex());
    registry().push_back(manager.get());
    return manager;
}

LocationManager::~LocationManager() {
    // Waits for any liveManagers() walk to end, so a raw pointer in the registry stays valid for
    // as long as that walk holds the lock.
    std::lock_guard lock(registryMutex());
    std::erase(registry(), this);
}

std::weak_ptr<LocationManagerDelegate> LocationManager::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

void LocationManager::setDelegate(std::weak_ptr<LocationManagerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void LocationManager::startUpdatingLocation() {
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        // Only the change from off to on may report the device position; a repeated start still
        // raises startCount_ but sends no second fix.
        started = !updating_;
        updating_ = true;
        ++startCount_;
    }
    std::optional<Location> position;
    {
        std::lock_guard lock(registryMutex());
        position = devicePosition();
    }
    if (!started || !position) return;
    // Reported after the caller is done setting up, as a device reports once asked.
    std::weak_ptr<LocationManager> weak = weak_from_this();
    // Queued without waiting. The weak pointer lets the manager die before its turn comes, and
    // deliverLocation checks the flag again, so a stop made in the meantime drops the fix.
    foundation::performOnMainThread(
        [weak, fix = *position] {
            if (auto self = weak.lock()) self->deliverLocation(fix);
        },
        false);
}

void LocationManager::stopUpdatingLocation() {
    std::lock_guard lock(mutex_);
    // The last fix and startCount_ survive a stop.
    updating_ = false;
}

double LocationManager::desiredAccuracy() const {
    std::lock_guard lock(mutex_);
    return desiredAccuracy_;
}

void LocationManager::setDesiredAccuracy(double metres) {
    std::lock_guard lock(mutex_);
    desiredAccuracy_ = metres;
}

bool LocationManager::isUpdatingLocation() const {
    std::lock_guard lock(mutex_);
    return updating_;
}

int LocationManager::startCount() const {
    std::lock_guard lock(mutex_);
    return startCount_;
}

std::optional<Location> LocationManager::location() const {
    std::lock_guard lock(mutex_);
    return location_;
}

bool LocationManager::locationServicesEnabled() { return gServicesEnabled.load(); }
void LocationManager::setLocationServicesEnabled(bool enabled) { gServicesEnabled.store(enabled); }
AuthorizationStatus LocationManager::authorizationStatus() {
    return static_cast<AuthorizationStatus>(gAuthorization.load());
}
void LocationManager::setAuthorizationStatus(AuthorizationStatus status) {
    gAuthorization.store(static_cast<int>(status));
}

bool LocationManager::deliverLocation(const Location& location) {
    // The answer depends on the update flag alone: a manager without a delegate still records the
    // fix and returns true.
    if (!isUpdatingLocation()) return false;
    auto self = shared_from_this();
    foundation::performOnMainThread(
        [self, location] {
            std::optional<Location> previous;
            std::shared_ptr<LocationManagerDelegate> delegate;
            {
                // The old fix is read and replaced under one lock, so the delegate gets a matching
                // pair. On the first delivery the old one is nullopt.
                std::lock_guard lock(self->mutex_);
                previous = self->location_;
                self->location_ = location;
                delegate = self->delegate_.lock();
            }
            // Called after the lock is released, because mutex_ is not recursive and the delegate
            // may call back into the manager, for example location() or stopUpdatingLocation().
            if (delegate) delegate->locationManagerDidUpdateToLocation(*self, location, previous);
        },
        true);
    return true;
}

double LocationManager::distanceFilter() const {
    std::lock_guard lock(mutex_);
    return distanceFilter_;
}

void LocationManager::setDistanceFilter(double metres) {
    std::lock_guard lock(mutex_);
    distanceFilter_ = metres;
}

void LocationManager::startUpdatingHeading() {
    std::lock_guard lock(mutex_);
    updatingHeading_ = true;
}

void LocationManager::stopUpdatingHeading() {
    std::lock_guard lock(mutex_);
    updatingHeading_ = false;
}

bool LocationManager::isUpdatingHeading() const {
    std::lock_guard lock(mutex_);
    return updatingHeading_;
}

bool LocationManager::headingAvailable() { return gHeadingAvailable.load(); }
void LocationManager::setHeadingAvailable(bool available) { gHeadingAvailable.store(available); }

bool LocationManager::deliverHeading(const Heading& heading) {
    if (!isUpdatingHeading()) return false;
    auto self = shared_from_this();
    foundation::performOnMainThread(
        [self, heading] {
            if (auto delegate = self->delegate().lock()) delegate->locationManagerDidUpdateHeading(*self, heading);
        },
        true);
    return true;
}

bool LocationManager::requestHeadingCalibration() {
    // Asks on the calling thread, whether or not heading updates are on; without a delegate the
    // answer is false.
    auto delegate = this->delegate().lock();
    return delegate && delegate->locationManagerShouldDisplayHeadingCalibration(*this);
}

bool LocationManager::deliverError(const foundation::Error& error) {
    // Either kind of update is enough. The flags are left as they are, so updates go on after an
    // error.
    if (!isUpdatingLocation() && !isUpdatingHeading()) return false;
    auto self = shared_from_this();
    foundation::performOnMainThread(
        [self, error] {
            if (auto delegate = self->delegate().lock()) delegate->locationManagerDidFailWithError(*self, error);
        },
        true);
    return true;
}

namespace {
std::vector<std::shared_ptr<LocationManager>> liveManagers() {
    // Declared before the lock so that it outlives it: dropping a last reference runs the
    // destructor, which takes the same mutex.
    std::vector<std::shared_ptr<LocationManager>> managers;
    std::lock_guard lock(registryMutex());
    // A manager whose last reference is gone but whose destructor is still waiting for the lock
    // fails to lock here and is skipped.
    for (LocationManager* m : registry())
        if (auto strong = m->weak_from_this().lock()) managers.push_back(std::move(strong));
    return managers;
}
} // namespace

int LocationManager::simulateLocation(const Location& location) {
    int count = 0;
    for (auto& m : liveManagers()) count += m->deliverLocation(location) ? 1 : 0;
    return count;
}

void LocationManager::setDevicePosition(std::optional<Location> location) {
    {
        // Stored before the broadcast, so a manager that starts from here on picks up the new
        // position itself. The lock must be released first, since simulateLocation takes it again
        // through liveManagers().
        std::lock_guard lock(registryMutex());
        devicePosition() = location;
    }
    // Clearing the position with nullopt notifies nobody.
    if (location) simulateLocation(*location);
}

int LocationManager::simulateError(const foundation::Error& error) {
    int count = 0;
    for (auto& m : liveManagers()) count += m->deliverError(error) ? 1 : 0;
    return count;
}

void LocationManager::resetSimulation() {
    {
        // Managers are not touched: their flags, counts and last fixes stay, and they remain
        // registered.
        std::lock_guard lock(registryMutex());
        devicePosition().reset();
    }
    gServicesEnabled.store(true);
    gHeadingAvailable.store(true);
    gAuthorization.store(static_cast<int>(AuthorizationStatus::NotDetermined));
}

} // namespace quillan::location
