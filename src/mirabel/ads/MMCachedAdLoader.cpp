/*
 * Brings one ad bundle from the ad server into the cache. downloadAd and loadAd ask the ad
 * database whether a fetch is needed and start it; the steps after the download expand the
 * archive, write the row, apply the control list and post the notification, in that order. When
 * the ad is on screen, the archive is parked in a map shared by all loaders instead. adLeftScreen
 * later schedules one pass over that map, which gives each ad no longer shown a fresh loader and
 * runs the same steps on the parked archive.
 */
#include "src/mirabel/ads/MMCachedAdLoader.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "src/mirabel/ads/MMCachedAdDatabase.h"
#include "src/mirabel/ads/MirabelAdServer.h"
#include "src/mirabel/ads/MirabelAdView.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"

#include <algorithm>
#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace quillan::mirabel {

using foundation::Date;
using foundation::Dictionary;
using foundation::Value;

namespace {

bool isFolder(const std::string& path) { return foundation::FileManager::defaultManager().isDirectory(path); }

// A null entry is passed over, and an ad without an id matches nothing.
bool isOnScreen(const std::string& adID) {
    for (const auto& ad : MirabelAdView::adsOnScreen())
        if (ad && ad->adID == adID) return true;
    return false;
}

// A version of an ad on screen, waiting for the ad to leave it.
struct WaitingVersion {
    int version = 0;
    std::optional<Dictionary> controlPlist;
    // Path of a file the entry owns: whoever drops or replaces the entry must unlink it, since
    // nothing else remembers the path.
    std::string archive;
};

// Allocated once and never destroyed, so the map stays usable while other statics are torn down at
// exit.
std::map<std::string, WaitingVersion>& waitingVersions() {
    static auto* waiting = new std::map<std::string, WaitingVersion>();
    return *waiting;
}

// True between adLeftScreen's request and the start of the pass, so several views closing in one
// turn cause a single pass.
bool gExpansionScheduled = false;

} // namespace

std::string MMCachedAdLoader::couldNotFetchMessage() const {
    return "could not fetch ad " + adID_.value_or("(null)") + " from server";
}

bool MMCachedAdLoader::downloadAd(const std::string& adID, int version, const std::optional<Dictionary>& controlPlist,
                                  const std::string& url) {
    manager().logInternal("downloading version %d of ad %s from ad server", version, adID.c_str());
    manager().logInternal("ad control for downloaded ad: %s",
                          controlPlist ? Value(*controlPlist).description().c_str() : "(null)");
    if (!isCacheFolderName(adID)) {
        // The id names the ad's folder: anything but one plain name could reach another folder,
        // and the name of one of the cache's own files would put the folder in its place.
        manager().log("refused the ad \"%s\" of the ad server: its id cannot name a folder of the ad cache", adID.c_str());
        return false;
    }
    auto database = MMCachedAdDatabase::sharedInstance();
    // Without a database this is false and the download still starts; processDownloadedAdBundle
    // then drops the result.
    const bool held = database && database->haveAdWithIDAndVersion(adID, version);
    const bool overrideDisabled = MirabelAdServer::isMediaOverrideDisabled();
    // Set before the branches below, because both updataDatabaseWithControlPlist and the steps
    // after a download read these members.
    adID_ = adID;
    adVersion_ = version;
    adControlPlist_ = controlPlist;
    if (held) {
        if (overrideDisabled) return false;
        updataDatabaseWithControlPlist();
        return true;
    }
    if (database && database->refusedForRoom(adID, version)) {
        // Fetched and refused before: fetched again once it would fit.
        manager().logInternal("not fetching version %d of ad %s again: it does not fit in the ad cache", version,
                              adID.c_str());
        return false;
    }
    startAdLoadFromURL(url);
    return true;
}

// Leaves adVersion_ and adControlPlist_ as they stand: on a fresh loader the bundle is recorded as
// version 0, with no control list applied.
bool MMCachedAdLoader::loadAd(const std::string& adID, const std::optional<Date>& lastModDate, const std::string& url) {
    manager().logInternal("starting cache load for ad: %s", adID.c_str());
    if (!isCacheFolderName(adID)) {
        manager().log("refused the ad \"%s\" of the ad server: its id cannot name a folder of the ad cache", adID.c_str());
        return false;
    }
    auto database = MMCachedAdDatabase::sharedInstance();
    if (database && database->haveAdWithIDAndLastModDate(adID, lastModDate)) return false;
    adID_ = adID;
    startAdLoadFromURL(url);
    return true;
}

void MMCachedAdLoader::loadAdFromDictionary(const Dictionary& dictionary) {
    manager().logInternal("fetched data for ad: %s", dictionary["adID"].stringValue().c_str());
    auto ad = MMCachedAd::initWithDictionary(dictionary);
    // Only a record that names no class gets the default for its ad type; a class given in the
    // dictionary is kept.
    if (!ad->avcClassName)
        ad->avcClassName = MirabelAdServer::defaultAvcClassNameForAdType(static_cast<unsigned>(dictionary["adType"].integerValue()));
    if (auto database = MMCachedAdDatabase::sharedInstance()) database->updateOrInsertCachedAd(*ad);
    manager().logInternal("saved data for ad: %s", dictionary["adID"].stringValue().c_str());
}

void MMCachedAdLoader::processDownloadedAdBundle() {
    // Checked again here because setAdID accepts any text and this method can be called alone.
    if (!adID_ || !isCacheFolderName(*adID_)) return;
    auto database = MMCachedAdDatabase::sharedInstance();
    if (!database) {
        // A folder needs its row: without the database nothing is cached (nor counted).
        manager().log("not caching the ad %s: the ad database cannot be opened", adID_->c_str());
        return;
    }
    const std::string folder = MirabelAdServer::cachedAdsFolderPath() + "/" + *adID_;
    // waitingArchive_ is set only by expandWaitingVersions, which has just found the ad off
    // screen, so a parked archive is not parked a second time.
    if (!waitingArchive_ && isOnScreen(*adID_)) {
        // The folder an ad view shows stays whole while it shows it.
        const auto& archive = testFilePath_ ? testFilePath_ : filePath();
        if (archive && waitUntilOffScreen(*archive)) return;
        manager().log("not replacing the ad %s while it is on screen: its new version could not be kept", adID_->c_str());
        return;
    }
    if (!expandDownloadedAdBundle() || !isFolder(folder)) {
        manager().logDebug("folder for downloaded ad not found after unzipping: %s", adID_->c_str());
        return;
    }
    // The row comes first and the control list second, so that values in the list are laid over
    // the row just written.
    auto ad = updateDatabaseWithDownloadedAd();
    updataDatabaseWithControlPlist();
    // The results of the writes above are not looked at; this call covers the case where they left
    // the folder without a row.
    database->removeFolderWithoutRow(*adID_);
    if (ad) {
        // Announces the record as updateDatabaseWithDownloadedAd returned it; it is not read again
        // after the control list was applied.
        foundation::NotificationCenter::defaultCenter().post(kMMNewAdDidDownloadNotification, ad.get());
        if (ad->closeButtonLibID)
            if (auto server = MirabelAdServer::sharedServer())
                server->blockedByCloseButtonNameAvailability(*ad->closeButtonLibID);
    }
}

bool MMCachedAdLoader::waitUntilOffScreen(const std::string& archive) {
    const std::string folder = foundation::runTemporaryDirectory();
    if (folder.empty()) return false;
    // The archive moves out of the loader's way (it removes its download when this returns).
    std::string kept = folder + "/MMWaiting-XXXXXX.zip";
    // The 4 is the length of ".zip", which mkostemps leaves alone while it fills in the six X's.
    // It also creates the file, so the name is reserved until the rename replaces it.
    const int fd = ::mkostemps(kept.data(), 4, O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    // A rename cannot cross file systems. On failure the archive stays where it was, and only the
    // empty placeholder is removed.
    if (::rename(archive.c_str(), kept.c_str()) != 0) {
        ::unlink(kept.c_str());
        return false;
    }
    auto& waiting = waitingVersions();
    // Done only after the new archive is in place, so a failure above leaves the earlier one
    // waiting. The latest arrival wins whatever its number: version 4 arriving after version 5
    // replaces it.
    if (auto earlier = waiting.find(*adID_); earlier != waiting.end()) ::unlink(earlier->second.archive.c_str());
    waiting[*adID_] = WaitingVersion{adVersion_, adControlPlist_, kept};
    manager().logInternal("version %d of ad %s waits until the ad leaves the screen", adVersion_, adID_->c_str());
    return true;
}

void MMCachedAdLoader::adLeftScreen() {
    if (waitingVersions().empty() || gExpansionScheduled) return;
    // Not inside the view's own change: on the next turn, once it is done.
    gExpansionScheduled = true;
    foundation::RunLoop::main().perform([] {
        // Cleared before the pass, so an ad that leaves the screen during it can schedule another.
        gExpansionScheduled = false;
        expandWaitingVersions();
    });
}

// In the map's order, sorted by id, not in order of arrival.
std::vector<std::string> MMCachedAdLoader::adsWaitingToLeaveScreen() {
    std::vector<std::string> ids;
    for (const auto& [id, version] : waitingVersions()) ids.push_back(id);
    return ids;
}

// A pass already scheduled is not cancelled; it finds the map empty and returns.
void MMCachedAdLoader::dropWaitingVersions() {
    for (const auto& [id, version] : waitingVersions()) ::unlink(version.archive.c_str());
    waitingVersions().clear();
}

void MMCachedAdLoader::expandWaitingVersions() {
    // One at a time, looked up afresh: expanding one announces it, and what that sets off may
    // change what is waiting or shown.
    while (true) {
        auto& waiting = waitingVersions();
        auto it = std::find_if(waiting.begin(), waiting.end(), [](const auto& entry) { return !isOnScreen(entry.first); });
        if (it == waiting.end()) return;
        const std::string id = it->first;
        WaitingVersion version = std::move(it->second);
        // Erased before the expansion: a newer version parked meanwhile under the same id is not
        // lost, and a bundle that fails to expand is not tried again, so the loop ends.
        waiting.erase(it);
        auto loader = create();
        loader->adID_ = id;
        loader->adVersion_ = version.version;
        loader->adControlPlist_ = std::move(version.controlPlist);
        // Makes the loader skip the on-screen test and expand this file rather than a download of
        // its own.
        loader->waitingArchive_ = version.archive;
        manager().logInternal("ad %s left the screen: expanding its version %d", id.c_str(), version.version);
        loader->processDownloadedAdBundle();
        ::unlink(version.archive.c_str());
    }
}

bool MMCachedAdLoader::expandDownloadedAdBundle() {
    // A test's file wins over a parked archive, and that over the loader's own download.
    const auto& archive = testFilePath_ ? testFilePath_ : waitingArchive_ ? waitingArchive_ : filePath();
    if (!archive || !adID_) return false;
    auto database = MMCachedAdDatabase::sharedInstance();
    if (!database) return false;
    // Passed on by address, so it has to outlive the call that expands the archive.
    auto admission = database->admit(*adID_, adVersion_);
    return MirabelAdServer::expandZipFileAtPath(*archive, MirabelAdServer::cachedAdsFolderPath(), *adID_, &admission);
}

std::shared_ptr<MMCachedAd> MMCachedAdLoader::updateDatabaseWithDownloadedAd() {
    auto database = MMCachedAdDatabase::sharedInstance();
    if (!database || !adID_) return nullptr;
    auto ad = database->adWithID(*adID_);
    if (ad) {
        // A known ad keeps its fetch date and gets a new modification date; a new ad gets only a
        // fetch date.
        ad->lastModDate = Date::now();
        manager().logInternal("downloaded ad update: %s", adID_->c_str());
    } else {
        ad = std::make_shared<MMCachedAd>();
        ad->adID = adID_;
        ad->fetchDate = Date::now();
        manager().logInternal("downloaded new ad: %s", adID_->c_str());
    }
    // downloadAd compares against this number, so a row without it would make the same version be
    // fetched again.
    ad->adVersion = adVersion_;
    database->updateOrInsertCachedAd(*ad);
    return ad;
}

// Works on a copy, leaving adControlPlist_ as it came. With adVersion_ 7, a list without
// "adVersion" is applied with 7, and a list that says 8 is applied with 8.
void MMCachedAdLoader::updataDatabaseWithControlPlist() {
    if (!adControlPlist_ || !adID_) return;
    // The list belongs to the ad it came with, and a list that names no version leaves the one
    // just recorded: otherwise every later cache load would fetch the bundle again.
    Dictionary control = *adControlPlist_;
    control.set("adID", Value(*adID_));
    if (!control.contains("adVersion")) control.set("adVersion", Value(adVersion_));
    if (auto database = MMCachedAdDatabase::sharedInstance())
        database->updateOrInsertCachedAdFromDictionary(Dictionary{{"resourceDict", Value(control)}});
}

// Takes the details from the folder already in the cache; processDownloadedAdBundle does not call
// it.
void MMCachedAdLoader::updateDatabaseWithInfoPlistFile() {
    if (!adID_ || !isCacheFolderName(*adID_)) return;
    if (auto server = MirabelAdServer::sharedServer())
        server->loadInfoForAdAtPath(MirabelAdServer::cachedAdsFolderPath() + "/" + *adID_);
}

} // namespace quillan::mirabel
