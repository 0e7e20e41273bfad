/*
 * Looks each name up in the info dictionary on every call and keeps no copy; a value that is not a
 * string counts as absent.
 */
#include "src/ads/banzo/BanzoAppData.h"

#include "platform/foundation/Bundle.h"

namespace quillan::banzo {

namespace {

std::optional<std::string> infoText(const char* key) {
    foundation::Value value = foundation::infoDictionaryValue(key);
    if (const std::string* text = value.string()) return *text;
    return std::nullopt;
}

} // namespace

BanzoAppData& BanzoAppData::sharedAppData() {
    // Never deleted, so the reference stays valid even for code running at exit. Initialising a
    // local static is thread-safe.
    static BanzoAppData* shared = new BanzoAppData();
    return *shared;
}

std::optional<std::string> BanzoAppData::bundleIdentifier() const { return infoText("CFBundleIdentifier"); }
std::optional<std::string> BanzoAppData::bundleName() const { return infoText("CFBundleName"); }
std::optional<std::string> BanzoAppData::bundleDisplayName() const { return infoText("CFBundleDisplayName"); }

} // namespace quillan::banzo
