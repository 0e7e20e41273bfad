#pragma once
// TarselLocation: the one location service of the process. It owns the location manager,
// remembers the last fix and announces each new one with the notification
// "did_update_location" (object: the service). Only the shell starts it; screens read it.

#include "platform/location/LocationManager.h"

#include <memory>
#include <mutex>
#include <optional>

namespace quillan::core {

inline constexpr const char* kDidUpdateLocationNotification = "did_update_location";

// Kept for callers that register interest; the service itself never calls it.
class LocationDelegate {
public:
    virtual ~LocationDelegate() = default;
};

class TarselLocation : public location::LocationManagerDelegate,
                       public std::enable_shared_from_this<TarselLocation> {
public:
    // The one instance, made on first use and kept for the run.
    static std::shared_ptr<TarselLocation> sharedInstance();

    // Starts location updates of the manager.
    void start();

    std::shared_ptr<location::LocationManager> locationManager() const { return locationManager_; }
    std::optional<location::Location> lastKnownLocation() const;
    void setLastKnownLocation(std::optional<location::Location> location);
    // Location services are on for the device and no location error has come since the service
    // was made (an error turns this off for the rest of the run).
    bool islocationServicesEnabled() const;
    bool receivedLocationError() const;

    std::weak_ptr<LocationDelegate> delegate() const;
    void setDelegate(std::weak_ptr<LocationDelegate> delegate);

    void locationManagerDidUpdateToLocation(location::LocationManager&, const location::Location& newLocation,
                                            const std::optional<location::Location>& oldLocation) override;
    void locationManagerDidFailWithError(location::LocationManager&, const foundation::Error& error) override;

    // Tests only: forgets the shared instance so the next sharedInstance() makes a fresh one.
    static void resetSharedInstanceForTesting();

    TarselLocation(const TarselLocation&) = delete;
    TarselLocation& operator=(const TarselLocation&) = delete;

private:
    TarselLocation();

    std::shared_ptr<location::LocationManager> locationManager_;
    mutable std::mutex mutex_;
    std::optional<location::Location> lastKnownLocation_;
    bool receivedLocationError_ = false;
    std::weak_ptr<LocationDelegate> delegate_;
};

} // namespace quillan::core
