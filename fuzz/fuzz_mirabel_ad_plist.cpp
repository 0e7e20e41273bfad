// Any bytes as an ad's property list: read as a bundle dictionary (a new record) and as an
// instruction of the tracking server (applied to a stored ad through the ad database). The record
// never names a file outside its ad's folder, and storing and reading it back never fails for
// an ad with a usable id.
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "src/mirabel/ads/MMCachedAd.h"
#include "src/mirabel/ads/MMCachedAdDatabase.h"
#include "src/mirabel/ads/MirabelAdServer.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

using namespace quillan;
using namespace quillan::mirabel;

namespace {

std::shared_ptr<MMCachedAdDatabase> database() {
    static std::shared_ptr<MMCachedAdDatabase> db = [] {
        std::string home = (std::filesystem::temp_directory_path() / "quillan-fuzz-ad-plist-XXXXXX").string();
        if (!::mkdtemp(home.data())) std::abort();
        foundation::setHomeDirectory(home);
        foundation::Clock::useVirtual(foundation::Date{700000000});
        foundation::setLogSink([](const std::string&) {});
        // No ad server: an ad that shows a close button would otherwise start fetching it.
        MirabelAnalyticsManager::sharedInstance().setShutdown(true);
        auto made = std::make_shared<MMCachedAdDatabase>(":memory:");
        MMCachedAdDatabase::setSharedInstance(made);
        return made;
    }();
    return db;
}

void checkPaths(const MMCachedAd& ad) {
    const std::string cache = MirabelAdServer::cachedAdsFolderPath() + "/";
    for (const auto& path : {ad.path(), ad.mainFilePath(), ad.expandedMainFilePath()}) {
        if (!path) continue;
        if (path->rfind(cache, 0) != 0) std::abort();
        if (path->find("/../") != std::string::npos || path->find("\\") != std::string::npos) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto db = database();
    foundation::Data bytes(data, data + size);
    auto value = foundation::PropertyList::read(bytes);
    if (value && value->isDictionary()) {
        auto ad = MMCachedAd::initWithDictionary(*value->dictionary());
        checkPaths(*ad);
        ad->loggingDescription();
        if (ad->adID) {
            if (!db->updateOrInsertCachedAd(*ad)) std::abort();
            if (!db->haveAdWithID(*ad->adID)) std::abort();
        }
        MMCachedAd instructed;
        instructed.adID = "ad-1";
        instructed.updateWithDictionary(*value->dictionary());
        checkPaths(instructed);
    }
    // The same bytes as the text of an instruction for a stored ad.
    MMCachedAd stored;
    stored.adID = "ad-1";
    if (!db->updateOrInsertCachedAd(stored)) std::abort();
    db->updateAdInfo({std::string(bytes.begin(), bytes.end())});
    if (auto back = db->adWithID("ad-1")) checkPaths(*back);
    db->deleteAllAds();
    return 0;
}
