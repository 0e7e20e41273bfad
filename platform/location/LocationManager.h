#pragma once
// The location framework stand-in: locations, and a location manager that reports fixes and
// errors to its delegate on the main thread. There is no positioning hardware: a test (or a
// driver program) injects fixes, errors, the authorization status and whether location services
// are enabled, and reads back whether updates were asked for.

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"

#include <memory>
#include <mutex>
#include <optional>

namespace quillan::location {

inline constexpr const char* kLocationErrorDomain = "kCLErrorDomain";
enum LocationErrorCode : long long {
    kLocationErrorLocationUnknown = 0,
    kLocationErrorDenied = 1,
    kLocationErrorNetwork = 2,
    kLocationErrorHeadingFailure = 3,
};

// Desired accuracies in metres; the best the device can do is asked for with a negative value.
inline constexpr double kLocationAccuracyBest = -1.0;
inline constexpr double kLocationAccuracyNearestTenMeters = 10.0;
inline constexpr double kLocationAccuracyHundredMeters = 100.0;
inline constexpr double kLocationAccuracyKilometer = 1000.0;
inline constexpr double kLocationAccuracyThreeKilometers = 3000.0;
// Every move reported.
inline constexpr double kDistanceFilterNone = -1.0;

enum class AuthorizationStatus { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

struct LocationCoordinate2D {
    double latitude = 0;
    double longitude = 0;
    bool operator==(const LocationCoordinate2D&) const = default;
};

// One fix. Negative accuracies, course or speed mean "not known", as on the platform.
class Location {
public:
    Location() = default;
    Location(double latitude, double longitude) : coordinate_{latitude, longitude} {}
    Location(LocationCoordinate2D coordinate, double altitude, double horizontalAccuracy,
             double verticalAccuracy, double course, double speed, foundation::Date timestamp)
        : coordinate_(coordinate), altitude_(altitude), horizontalAccuracy_(horizontalAccuracy),
          verticalAccuracy_(verticalAccuracy), course_(course), speed_(speed), timestamp_(timestamp) {}

    LocationCoordinate2D coordinate() const { return coordinate_; }
    double altitude() const { return altitude_; }
    double horizontalAccuracy() const { return horizontalAccuracy_; }
    double verticalAccuracy() const { return verticalAccuracy_; }
    double course() const { return course_; }
    double speed() const { return speed_; }
    foundation::Date timestamp() const { return timestamp_; }
    // Great-circle distance in metres.
    double distanceFromLocation(const Location& other) const;

    bool operator==(const Location&) const = default;

private:
    LocationCoordinate2D coordinate_;
    double altitude_ = 0;
    double horizontalAccuracy_ = 0;
    double verticalAccuracy_ = -1;
    double course_ = -1;
    double speed_ = -1;
    foundation::Date timestamp_{};
};

// One compass reading: degrees from magnetic and from true north, the error bound in degrees
// (negative: not valid) and when it was taken.
struct Heading {
    double magneticHeading = 0;
    double trueHeading = -1;
    double headingAccuracy = -1;
    foundation::Date timestamp{};
};

class LocationManager;

class LocationManagerDelegate {
public:
    virtual ~LocationManagerDelegate() = default;
    virtual void locationManagerDidUpdateToLocation(LocationManager&, const Location& /*newLocation*/,
                                                    const std::optional<Location>& /*oldLocation*/) {}
    virtual void locationManagerDidFailWithError(LocationManager&, const foundation::Error&) {}
    virtual void locationManagerDidUpdateHeading(LocationManager&, const Heading&) {}
    // Whether the platform may show its compass calibration panel now.
    virtual bool locationManagerShouldDisplayHeadingCalibration(LocationManager&) { return false; }
};

class LocationManager : public std::enable_shared_from_this<LocationManager> {
public:
    static std::shared_ptr<LocationManager> create();

    std::weak_ptr<LocationManagerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<LocationManagerDelegate> delegate);

    // Recorded only: injected fixes carry whatever accuracy the test gives them.
    double desiredAccuracy() const;
    void setDesiredAccuracy(double metres);

    // Metres a fix must move before the next is reported (recorded only).
    double distanceFilter() const;
    void setDistanceFilter(double metres);

    void startUpdatingLocation();
    void stopUpdatingLocation();
    bool isUpdatingLocation() const;
    // How many times updates were asked for (tests check a service starts once).
    int startCount() const;
    // The fix last delivered by this manager, if any.
    std::optional<Location> location() const;

    // Compass updates (only where the device has a compass).
    void startUpdatingHeading();
    void stopUpdatingHeading();
    bool isUpdatingHeading() const;
    static bool headingAvailable();
    static void setHeadingAvailable(bool available);

    // Device-wide switches, as the settings of the device hold them. Enabled by default,
    // authorization not determined.
    static bool locationServicesEnabled();
    static void setLocationServicesEnabled(bool enabled);
    static AuthorizationStatus authorizationStatus();
    static void setAuthorizationStatus(AuthorizationStatus status);

    // Injection (tests, drivers). A fix or error reaches the delegate on the main thread (at
    // once when called there), and only while updates are on, as a real device would send it.
    // Answers whether it was delivered.
    bool deliverLocation(const Location& location);
    // Errors arrive while location or heading updates are on.
    bool deliverError(const foundation::Error& error);
    // A compass reading, while heading updates are on.
    bool deliverHeading(const Heading& heading);
    // The platform would show its calibration panel: asks the delegate; answers its reply.
    bool requestHeadingCalibration();
    // The same to every manager alive whose updates are on; answers how many received it.
    static int simulateLocation(const Location& location);
    // Where the device stands from now on (a driver's fixed position; nullopt: nowhere known): sent
    // at once to every manager alive whose updates are on, as simulateLocation sends it, and to
    // each manager that starts its updates later, on the main thread's next turn, as a device
    // reports its position once asked. Until then no fix comes but those injected.
    static void setDevicePosition(std::optional<Location> location);
    static int simulateError(const foundation::Error& error);
    // Restores the device-wide switches (between tests).
    static void resetSimulation();

    ~LocationManager();

private:
    LocationManager() = default;

    mutable std::mutex mutex_;
    std::weak_ptr<LocationManagerDelegate> delegate_;
    bool updating_ = false;
    bool updatingHeading_ = false;
    double distanceFilter_ = kDistanceFilterNone;
    int startCount_ = 0;
    double desiredAccuracy_ = kLocationAccuracyBest;
    std::optional<Location> location_;
};

} // namespace quillan::location
