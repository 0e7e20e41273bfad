#pragma once
// The analytics SDK's one location source: a process-wide object owning a location manager
// that takes one reasonably fresh and accurate fix when asked and keeps the last one for the
// session report. Main thread; only the creation of the instance is locked.

#include "platform/foundation/Error.h"
#include "platform/location/LocationManager.h"

#include <memory>
#include <mutex>
#include <optional>

namespace quillan::kestrel {

class KestrelLocation : public location::LocationManagerDelegate,
                        public std::enable_shared_from_this<KestrelLocation> {
public:
    // A fix older than this is ignored.
    static constexpr int kMaximumSecondsOld = 1800;
    // After this long a search stops at the next fix, however accurate.
    static constexpr int kTimoutInSeconds = 30;

    // The single instance, made on first use and kept for the process.
    static std::shared_ptr<KestrelLocation> sharedInstance();
    // The instance when one was made (the session's end reads it without making one).
    static std::shared_ptr<KestrelLocation> existingInstance();

    // Starts a search: the last fix and error are forgotten.
    void get();
    bool canGeolocate() const;
    std::shared_ptr<location::LocationManager> locationManager() const { return locationManager_; }
    std::optional<location::Location> location() const;
    void setLocation(std::optional<location::Location> location);
    std::optional<foundation::Error> locationError() const;
    void setLocationError(std::optional<foundation::Error> error);
    double startedSearchingAt() const;

    void locationManagerDidUpdateToLocation(location::LocationManager& manager, const location::Location& newLocation,
                                            const std::optional<location::Location>& oldLocation) override;
    void locationManagerDidFailWithError(location::LocationManager& manager, const foundation::Error& error) override;

    // Tests: the next sharedInstance() makes a new instance (and reads the device's switches anew).
    static void resetForTesting();

    KestrelLocation(const KestrelLocation&) = delete;
    KestrelLocation& operator=(const KestrelLocation&) = delete;

private:
    KestrelLocation();

    mutable std::mutex mutex_;
    std::shared_ptr<location::LocationManager> locationManager_;
    std::optional<location::Location> location_;
    std::optional<foundation::Error> locationError_;
    double startedSearchingAt_ = 0;
};

} // namespace quillan::kestrel
