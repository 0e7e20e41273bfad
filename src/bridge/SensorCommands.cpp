#include "src/bridge/SensorCommands.h"

#include "platform/foundation/Log.h"
#include "src/bridge/JavaScript.h"
#include "src/net/Reachability.h"

#include <algorithm>

namespace quillan::bridge {

// ---- Accelerometer ---------------------------------------------------------------------------

Accelerometer::~Accelerometer() {
    auto& accelerometer = ui::Accelerometer::sharedAccelerometer();
    if (accelerometer.isDelegate(this)) accelerometer.setDelegate({});
}

bool Accelerometer::isRunning() const {
    return bIsRunning_ && ui::Accelerometer::sharedAccelerometer().isDelegate(this);
}

void Accelerometer::start(const Arguments&, const Options& options) {
    long long period = 100;
    if (const foundation::Value* frequency = options.find("frequency")) {
        period = frequency->integerValue();
        if (period == 0) period = 100;
        period = std::clamp<long long>(period, 40, 1000);
    }
    auto& accelerometer = ui::Accelerometer::sharedAccelerometer();
    accelerometer.setUpdateInterval(static_cast<double>(period) / 1000.0);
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
    if (!bIsRunning_) return;
    writeJavascript(foundation::stringWithFormat("navigator.accelerometer._onAccelUpdate(%f,%f,%f);", acceleration.x,
                                                 acceleration.y, acceleration.z));
}

// ---- Network ---------------------------------------------------------------------------------

void Network::isReachable(const Arguments& arguments, const Options& options) {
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
    const std::string callback = arguments.size() > 1 && !arguments[1].empty() ? arguments[1]
                                                                                : "navigator.network.updateReachability";
    const int remote = reachability.remoteHostStatus();
    const int internet = reachability.internetConnectionStatus();
    const int wifi = reachability.localWiFiConnectionStatus();
    writeJavascript(callback + "({ hostName: '" + escapeJavaScriptString(reachability.hostName()) + "', ipAddress: '" +
                    escapeJavaScriptString(reachability.address()) + "', remoteHostStatus: " + std::to_string(remote) +
                    ", internetConnectionStatus: " + std::to_string(internet) +
                    ", localWiFiConnectionStatus: " + std::to_string(wifi) + "  });");
}

} // namespace quillan::bridge
