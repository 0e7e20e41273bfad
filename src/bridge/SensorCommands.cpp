/*
 * Turns page commands into calls on the accelerometer, location and reachability objects, and
 * their results into JavaScript statements run in the page. Accelerometer and Location make
 * themselves the delegate when started, and later callbacks write each sample, position, heading
 * or error to the page. Network has no callback: it sets its target, reads the state and answers
 * within the same call. The accelerometer and reachability objects are shared between commands,
 * whereas each Location has its own manager.
 */
#include "src/bridge/SensorCommands.h"

#include "platform/foundation/Log.h"
#include "src/formats/JavaScript.h"
#include "src/net/Reachability.h"

#include <algorithm>
#include <cmath>

namespace quillan::bridge {

// ---- Accelerometer ---------------------------------------------------------------------------

Accelerometer::~Accelerometer() {
    auto& accelerometer = ui::Accelerometer::sharedAccelerometer();
    if (accelerometer.isDelegate(this)) accelerometer.setDelegate({});
}

// The flag alone is not enough: when another command takes the accelerometer, nothing resets
// bIsRunning_ here.
bool Accelerometer::isRunning() const {
    return bIsRunning_ && ui::Accelerometer::sharedAccelerometer().isDelegate(this);
}

void Accelerometer::start(const Arguments&, const Options& options) {
    long long period = 100;
    if (const foundation::Value* frequency = options.find("frequency")) {
        period = frequency->integerValue();
        // Zero is replaced before the clamp, which would otherwise make it 40. A negative value
        // does become 40, and 5000 becomes 1000.
        if (period == 0) period = 100;
        period = std::clamp<long long>(period, 40, 1000);
    }
    auto& accelerometer = ui::Accelerometer::sharedAccelerometer();
    // Milliseconds to seconds, 100 giving 0.1. It is set even when already running, so a second
    // start changes the rate without a stop.
    accelerometer.setUpdateInterval(static_cast<double>(period) / 1000.0);
    // The pointer handed over shares ownership with the command but points at its delegate part,
    // so the command must already be held by a shared_ptr.
    if (!isRunning()) {
        // Another module may have taken the accelerometer since this one started: take it back.
        accelerometer.setDelegate(std::shared_ptr<ui::AccelerometerDelegate>(shared_from_this(), this));
        bIsRunning_ = true;
    }
}

void Accelerometer::stop(const Arguments&, const Options&) {
    auto& accelerometer = ui::Accelerometer::sharedAccelerometer();
    if (accelerometer.isDelegate(this)) accelerometer.setDelegate({});
    bIsRunning_ = false;
}

void Accelerometer::accelerometerDidAccelerate(ui::Accelerometer&, const ui::Acceleration& acceleration) {
    // Drops a sample that still arrives after stop().
    if (!bIsRunning_) return;
    writeJavascript(foundation::stringWithFormat("navigator.accelerometer._onAccelUpdate(%f,%f,%f);", acceleration.x,
                                                 acceleration.y, acceleration.z));
}

// ---- Location -------------------------------------------------------------------------------

namespace {
// Whole seconds since 1970, the fraction cut.
long long unixSeconds(foundation::Date date) { return static_cast<long long>(std::trunc(date.unix())); }
} // namespace

Location::Location(std::shared_ptr<ui::WebView> webView, std::weak_ptr<WebBridgeDelegate> gapDelegate,
                   std::optional<foundation::Dictionary> settings)
    : WebBridgeCommand(std::move(webView), std::move(gapDelegate), std::move(settings)),
      locationManager_(location::LocationManager::create()) {}

// Stops both kinds of updates whatever the flags say, and detaches the delegate so that the
// manager, which others may hold too, does not call a destroyed command.
Location::~Location() {
    locationManager_->stopUpdatingLocation();
    locationManager_->stopUpdatingHeading();
    locationManager_->setDelegate({});
}

// Called from the start commands and not from the constructor, because shared_from_this() works
// only once a shared_ptr owns the object. A delegate that is still alive is left in place.
void Location::becomeDelegate() {
    if (!locationManager_->delegate().lock())
        locationManager_->setDelegate(std::shared_ptr<location::LocationManagerDelegate>(shared_from_this(), this));
}

// Each limit belongs to the coarser step: 9 gives the best accuracy, 10 the ten-metre one, 2999 a
// kilometre and 3000 three kilometres. Zero and negative wishes also give the best.
double Location::accuracyForMetres(long long metres) {
    if (metres < 10) return location::kLocationAccuracyBest;
    if (metres < 100) return location::kLocationAccuracyNearestTenMeters;
    if (metres < 1000) return location::kLocationAccuracyHundredMeters;
    if (metres < 3000) return location::kLocationAccuracyKilometer;
    return location::kLocationAccuracyThreeKilometers;
}

void Location::startLocation(const Arguments&, const Options& options) {
    becomeDelegate();
    // With location services off the page gets an error with code 1 at once, and neither the
    // updates nor locationStarted_ are touched.
    if (!location::LocationManager::locationServicesEnabled()) {
        const std::string statement = foundation::stringWithFormat(
            "navigator.geolocation.setError({ 'code': %d, 'message': '%s' });", 1, "Location Services Not Enabled");
        QLOG(this, "%s", statement.c_str());
        writeJavascript(statement);
        return;
    }
    locationManager_->startUpdatingLocation();
    locationStarted_ = true;
    // An option left out keeps the manager's present setting, so values from an earlier start
    // carry over to this one.
    if (const foundation::Value* filter = options.find("distanceFilter"))
        locationManager_->setDistanceFilter(filter->doubleValue());
    if (const foundation::Value* accuracy = options.find("desiredAccuracy"))
        locationManager_->setDesiredAccuracy(accuracyForMetres(accuracy->integerValue()));
}

void Location::stopLocation(const Arguments&, const Options&) {
    // While services are off this does nothing and keeps the flag, so a later stop can still end
    // the updates.
    if (locationStarted_ && location::LocationManager::locationServicesEnabled()) {
        locationManager_->stopUpdatingLocation();
        locationStarted_ = false;
    }
}

void Location::startHeading(const Arguments&, const Options&) {
    becomeDelegate();
    // A repeated start is ignored, and a device without a compass gets no answer: the page is sent
    // no error.
    if (!headingStarted_ && location::LocationManager::headingAvailable()) {
        locationManager_->startUpdatingHeading();
        headingStarted_ = true;
    }
}

void Location::stopHeading(const Arguments&, const Options&) {
    if (headingStarted_ && location::LocationManager::headingAvailable()) {
        locationManager_->stopUpdatingHeading();
        headingStarted_ = false;
    }
}

void Location::locationManagerDidUpdateToLocation(location::LocationManager&, const location::Location& fix,
                                                  const std::optional<location::Location>&) {
    // Course and speed pass through float, which shows in the digits: a course of 271.3 reaches
    // the page as 271.299988. The vertical accuracy is sent inside `accuracy`, while
    // altitudeAccuracy is always null.
    const std::string coords = foundation::stringWithFormat(
        "coords: { latitude: %f, longitude: %f, altitude: %f, heading: %f, speed: %f, accuracy: {horizontal: %f, "
        "vertical: %f}, altitudeAccuracy: null }",
        fix.coordinate().latitude, fix.coordinate().longitude, fix.altitude(),
        static_cast<double>(static_cast<float>(fix.course())), static_cast<double>(static_cast<float>(fix.speed())),
        fix.horizontalAccuracy(), fix.verticalAccuracy());
    // The timestamp is in whole seconds, whereas a JavaScript Date takes milliseconds, so a page
    // has to multiply by 1000.
    const std::string statement = "navigator.geolocation.setLocation({ timestamp: " +
                                  std::to_string(unixSeconds(fix.timestamp())) + ", " + coords + " });";
    QLOG(this, "%s", statement.c_str());
    writeJavascript(statement);
}

void Location::locationManagerDidUpdateHeading(location::LocationManager&, const location::Heading& heading) {
    writeJavascript(foundation::stringWithFormat(
        "navigator.compass.setHeading({ timestamp: %lld, magneticHeading: %f, trueHeading: %f, headingAccuracy: %f });",
        unixSeconds(heading.timestamp), heading.magneticHeading, heading.trueHeading, heading.headingAccuracy));
}

void Location::locationManagerDidFailWithError(location::LocationManager&, const foundation::Error& error) {
    // Only a heading failure goes to the compass object; any other error code is reported as a
    // geolocation error.
    const char* receiver = error.code == location::kLocationErrorHeadingFailure ? "navigator.compass"
                                                                                  : "navigator.geolocation";
    // The description lands inside a quoted JavaScript string; without escaping, a quote or line
    // break in it would break the statement and the page would hear nothing.
    const std::string statement =
        std::string(receiver) + ".setError(\"" + formats::escapeJavaScriptString(error.localizedDescription()) + "\");";
    QLOG(this, "%s", statement.c_str());
    writeJavascript(statement);
    locationManager_->stopUpdatingLocation();
    // Cleared along with the stop, so position updates stay off until the page calls startLocation
    // again.
    locationStarted_ = false;
}

// ---- Network ---------------------------------------------------------------------------------

void Network::isReachable(const Arguments& arguments, const Options& options) {
    // With no target named, the page gets no callback at all, only the log gets a line.
    if (arguments.empty() || arguments.front().empty()) {
        QLOG(this, "Network.startReachability: Missing 1st argument (hostName).");
        return;
    }
    auto& reachability = net::Reachability::sharedReachability();
    // The reachability object asks about its host name before its address: the other one is
    // cleared so the answer is about what this call named.
    if (NSDictionary_Extension::existsValue(options, "true", "isIpAddress")) {
        reachability.setHostName("");
        reachability.setAddress(arguments.front());
    } else {
        reachability.setAddress("");
        reachability.setHostName(arguments.front());
    }
    // An empty second argument counts as absent, and the answer then goes to
    // navigator.network.updateReachability.
    const std::string callback = arguments.size() > 1 && !arguments[1].empty() ? arguments[1]
                                                                                : "navigator.network.updateReachability";
    // Read only after the target is set, since the remote status is about that target. The object
    // is shared, so the target stays set after this call.
    const int remote = reachability.remoteHostStatus();
    const int internet = reachability.internetConnectionStatus();
    const int wifi = reachability.localWiFiConnectionStatus();
    writeJavascript(callback + "({ hostName: '" + formats::escapeJavaScriptString(reachability.hostName()) + "', ipAddress: '" +
                    formats::escapeJavaScriptString(reachability.address()) + "', remoteHostStatus: " + std::to_string(remote) +
                    ", internetConnectionStatus: " + std::to_string(internet) +
                    ", localWiFiConnectionStatus: " + std::to_string(wifi) + "  });");
}

} // namespace quillan::bridge
