/*
 * Looks up each address in the settings on every call and caches nothing here. The first setting
 * that decides wins, an explicit address being passed on as it stands, and the built-in production
 * address is the fallback.
 */
#include "src/mirabel/tracking/MirabelServers.h"

#include "src/mirabel/tracking/MirabelAnalyticsManager.h"

namespace quillan::mirabel {

namespace {

using Manager = MirabelAnalyticsManager;

const char* choose(bool test, const char* testURL, const char* productionURL) { return test ? testURL : productionURL; }

} // namespace

std::string trackingServerURL() {
    if (auto url = Manager::stringForKey(kMirabelTrackingServerURLKey)) return *url;
    // Tested for existence, so an explicit NO settles on production and hides the later keys.
    if (Manager::keyExists(kMirabelUseTestServersKey))
        return choose(Manager::boolForKey(kMirabelUseTestServersKey), kTestTrackingServerURL, kProductionTrackingServerURL);
    if (auto url = Manager::stringForKey(kTrackingServerURLKey)) return *url;
    if (Manager::keyExists(kUseTestServersKey))
        return choose(Manager::boolForKey(kUseTestServersKey), kTestTrackingServerURL, kProductionTrackingServerURL);
    return kProductionTrackingServerURL;
}

std::string adServerURL() {
    if (auto url = Manager::stringForKey(kMirabelAdServerURLKey)) return *url;
    // Unlike in trackingServerURL(), NO decides nothing here: with this key NO, no MMAdServerURL
    // and MMUseTestServers YES, the result is the test address.
    if (Manager::boolForKey(kMirabelUseTestServersKey)) return kTestAdServerURL;
    if (auto url = Manager::stringForKey(kAdServerURLKey)) return *url;
    if (Manager::keyExists(kUseTestServersKey))
        return choose(Manager::boolForKey(kUseTestServersKey), kTestAdServerURL, kProductionAdServerURL);
    return kProductionAdServerURL;
}

std::string libraryServerURL() {
    if (auto url = Manager::stringForKey(kLibServerURLKey)) return *url;
    if (Manager::keyExists(kUseTestServersKey))
        return choose(Manager::boolForKey(kUseTestServersKey), kTestLibraryServerURL, kProductionLibraryServerURL);
    return kProductionLibraryServerURL;
}

} // namespace quillan::mirabel
