#include "platform/location/LocationManager.h"

#include "platform/foundation/RunLoop.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace quillan::location {

namespace {
std::atomic<bool> gServicesEnabled{true};
std::atomic<int> gAuthorization{static_cast<int>(AuthorizationStatus::NotDetermined)};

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
    double a = std::sin(dLat / 2) * std::sin(dLat / 2) +
               std::cos(lat1) * std::cos(lat2) * std::sin(dLon / 2) * std::sin(dLon / 2);
    return 2 * kEarthRadius * std::asin(std::min(1.0, std::sqrt(a)));
}

std::shared_ptr<LocationManager> LocationManager::create() {
    std::shared_ptr<LocationManager> manager(new LocationManager());
    std::lock_guard lock(registryMutex());
    registry().push_back(manager.get());
    return manager;
}

LocationManager::~LocationManager() {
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
    std::lock_guard lock(mutex_);
    updating_ = true;
    ++startCount_;
}

void LocationManager::stopUpdatingLocation() {
    std::lock_guard lock(mutex_);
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
    if (!isUpdatingLocation()) return false;
    auto self = shared_from_this();
    foundation::performOnMainThread(
        [self, location] {
            std::optional<Location> previous;
            std::shared_ptr<LocationManagerDelegate> delegate;
            {
                std::lock_guard lock(self->mutex_);
                previous = self->location_;
                self->location_ = location;
                delegate = self->delegate_.lock();
            }
            if (delegate) delegate->locationManagerDidUpdateToLocation(*self, location, previous);
        },
        true);
    return true;
}

bool LocationManager::deliverError(const foundation::Error& error) {
    if (!isUpdatingLocation()) return false;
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
    std::vector<std::shared_ptr<LocationManager>> managers;
    std::lock_guard lock(registryMutex());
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

int LocationManager::simulateError(const foundation::Error& error) {
    int count = 0;
    for (auto& m : liveManagers()) count += m->deliverError(error) ? 1 : 0;
    return count;
}

void LocationManager::resetSimulation() {
    gServicesEnabled.store(true);
    gAuthorization.store(static_cast<int>(AuthorizationStatus::NotDetermined));
}

} // namespace quillan::location
