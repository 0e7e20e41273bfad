#include "src/mirabel/MirabelAnalyticsManager.h"

#include "platform/foundation/NotificationCenter.h"

namespace quillan::mirabel {

MirabelAnalyticsManager& MirabelAnalyticsManager::sharedInstance() {
    static MirabelAnalyticsManager* shared = new MirabelAnalyticsManager(); // lives for the run
    return *shared;
}

void MirabelAnalyticsManager::initializeWithAppID(const std::string& appID, const std::string& appVersion,
                                                  const void* /*locationManager*/, bool locationTracking) {
    initialized_ = true;
    appID_ = appID;
    appVersion_ = appVersion;
    locationTracking_ = locationTracking;
}

void MirabelAnalyticsManager::resetForTesting() { *this = MirabelAnalyticsManager(); }

void MMReachability::reachabilityChanged() {
    foundation::NotificationCenter::defaultCenter().post("kNetworkReachabilityChangedNotification");
}

} // namespace quillan::mirabel
