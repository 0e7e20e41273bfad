#pragma once
// Any thread.
// The app's bundle names, as the ad request reports them.

#include <optional>
#include <string>

namespace quillan::banzo {

class BanzoAppData {
public:
    static BanzoAppData& sharedAppData();

    // The main bundle's "CFBundleIdentifier", "CFBundleName" and "CFBundleDisplayName"; none
    // when absent. Read from the bundle each time (tests change bundles).
    std::optional<std::string> bundleIdentifier() const;
    std::optional<std::string> bundleName() const;
    std::optional<std::string> bundleDisplayName() const;
};

} // namespace quillan::banzo
