#pragma once
// The ad network's analytics manager and its own reachability object. Only what the shell calls
// is wired in so far: starting the analytics once with the application id.

#include <string>

namespace quillan::mirabel {

class MirabelAnalyticsManager {
public:
    static MirabelAnalyticsManager& sharedInstance();

    // No location manager is passed in this program; tracking is off.
    void initializeWithAppID(const std::string& appID, const std::string& appVersion, const void* locationManager,
                             bool locationTracking);

    bool isInitialized() const { return initialized_; }
    const std::string& appID() const { return appID_; }
    const std::string& appVersion() const { return appVersion_; }
    bool locationTracking() const { return locationTracking_; }
    void resetForTesting();

private:
    MirabelAnalyticsManager() = default;
    bool initialized_ = false;
    std::string appID_, appVersion_;
    bool locationTracking_ = false;
};

// Its change callback posts "kNetworkReachabilityChangedNotification" with no object, the same
// notice the request engine's bandwidth throttle listens for.
class MMReachability {
public:
    static void reachabilityChanged();
};

} // namespace quillan::mirabel
