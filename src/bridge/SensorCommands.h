#pragma once
// Main thread only.
// Commands that give a module page the device's motion and network state. Each answers with a
// fixed statement evaluated in the module's web view; the page provides the receiving functions
// (navigator.accelerometer, navigator.network).

#include "platform/location/LocationManager.h"
#include "platform/ui/Accelerometer.h"
#include "src/bridge/WebBridgeCommand.h"

namespace quillan::bridge {

// Accelerometer samples as "navigator.accelerometer._onAccelUpdate(x,y,z);". The device has one
// accelerometer with one delegate: a command sends samples only while it is that delegate, and
// stopping lets go of the accelerometer only when this command still holds it, so one module
// stopping never silences another that started later.
class Accelerometer : public WebBridgeCommand, public ui::AccelerometerDelegate {
public:
    using WebBridgeCommand::WebBridgeCommand;
    ~Accelerometer() override;

    // Option `frequency`: milliseconds between samples (absent or 0: 100; 40 to 1000).
    void start(const Arguments& arguments, const Options& options);
    void stop(const Arguments& arguments, const Options& options);

    void accelerometerDidAccelerate(ui::Accelerometer& accelerometer, const ui::Acceleration& acceleration) override;

    // Running, and still the accelerometer's delegate.
    bool isRunning() const;

private:
    bool bIsRunning_ = false;
};

// Position and compass from the command's own location manager, as
// navigator.geolocation.setLocation / setError and navigator.compass.setHeading / setError.
class Location : public WebBridgeCommand, public location::LocationManagerDelegate {
public:
    Location(std::shared_ptr<ui::WebView> webView, std::weak_ptr<WebBridgeDelegate> gapDelegate,
             std::optional<foundation::Dictionary> settings = std::nullopt);
    ~Location() override;

    // Options `distanceFilter` (metres, decimal) and `desiredAccuracy` (metres, integer).
    void startLocation(const Arguments& arguments, const Options& options);
    void stopLocation(const Arguments& arguments, const Options& options);
    void startHeading(const Arguments& arguments, const Options& options);
    void stopHeading(const Arguments& arguments, const Options& options);

    void locationManagerDidUpdateToLocation(location::LocationManager& manager, const location::Location& newLocation,
                                            const std::optional<location::Location>& oldLocation) override;
    void locationManagerDidUpdateHeading(location::LocationManager& manager, const location::Heading& heading) override;
    void locationManagerDidFailWithError(location::LocationManager& manager, const foundation::Error& error) override;
    bool locationManagerShouldDisplayHeadingCalibration(location::LocationManager&) override { return true; }

    // The accuracy constant for a wish in whole metres.
    static double accuracyForMetres(long long metres);

    const std::shared_ptr<location::LocationManager>& locationManager() const { return locationManager_; }
    bool locationStarted() const { return locationStarted_; }
    bool headingStarted() const { return headingStarted_; }

private:
    // The manager reports to this command (set once the command is shared).
    void becomeDelegate();

    std::shared_ptr<location::LocationManager> locationManager_;
    bool locationStarted_ = false;
    bool headingStarted_ = false;
};

// Network.isReachable/<host or address>[/<callback>]?isIpAddress=true: points the shared
// reachability object at the host (or address) and answers at once with its state.
class Network : public WebBridgeCommand {
public:
    using WebBridgeCommand::WebBridgeCommand;
    void isReachable(const Arguments& arguments, const Options& options);
};

} // namespace quillan::bridge
