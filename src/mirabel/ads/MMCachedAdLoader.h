#pragma once
// Fetches one ad bundle the ad server lists, expands it into the ad cache (the ad's folder moved
// into place only once the whole archive has expanded and the cache has made room for it, see
// MMBundleCache), records the ad in the ad database and announces it with
// "MMNewAdDidDownloadNotification" (object: the ad record, during the post). Without the ad
// database nothing is cached. A new version of an ad that an ad view shows does not take the
// shown folder from under it: its archive waits (in the run's temporary folder) until no view
// shows the ad, and is expanded, recorded and announced then; a newer one for the same ad takes
// its place, and one still waiting when the run ends is fetched again by a later cache load.
// Main thread only.

#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"
#include "src/mirabel/ads/MMBundleLoader.h"
#include "src/mirabel/ads/MMCachedAd.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::mirabel {

inline constexpr const char* kMMNewAdDidDownloadNotification = "MMNewAdDidDownloadNotification";
inline constexpr const char* kMMADAdFetchFail = "MMADAdFetchFail";

class MMCachedAdLoader : public MMBundleLoader {
public:
    static std::shared_ptr<MMCachedAdLoader> create() { return std::make_shared<MMCachedAdLoader>(); }

    // Downloads the bundle unless the cache holds this version already (then the control list
    // alone is applied, unless media override is off) or refused it for room and still would.
    // True when something was started or applied.
    bool downloadAd(const std::string& adID, int version, const std::optional<foundation::Dictionary>& controlPlist,
                    const std::string& url);
    // Downloads unless the cache holds the ad with that last-modified time.
    bool loadAd(const std::string& adID, const std::optional<foundation::Date>& lastModDate, const std::string& url);
    // Stores an ad record from its dictionary, downloading nothing.
    void loadAdFromDictionary(const foundation::Dictionary& dictionary);
    bool startAdLoadFromURL(const std::string& url) { return startLoadFromURL(url); }

    // The steps after the download, each also callable alone.
    void processDownloadedAdBundle();
    bool expandDownloadedAdBundle();
    std::shared_ptr<MMCachedAd> updateDatabaseWithDownloadedAd();
    void updataDatabaseWithControlPlist();
    void updateDatabaseWithInfoPlistFile();

    const std::optional<std::string>& adID() const { return adID_; }
    void setAdID(std::optional<std::string> adID) { adID_ = std::move(adID); }
    int adVersion() const { return adVersion_; }
    void setAdVersion(int version) { adVersion_ = version; }
    const std::optional<foundation::Dictionary>& adControlPlist() const { return adControlPlist_; }
    void setAdControlPlist(std::optional<foundation::Dictionary> plist) { adControlPlist_ = std::move(plist); }
    // The archive to expand (tests run the steps on a file of their own).
    void setFilePathForTesting(const std::string& path) { testFilePath_ = path; }

    // An ad view stopped showing its ad: the versions waiting for ads no view shows now are
    // expanded on the main loop's next turn.
    static void adLeftScreen();
    // The ads whose new version waits (tests).
    static std::vector<std::string> adsWaitingToLeaveScreen();
    // Forgets the waiting versions, their archives removed (tests).
    static void dropWaitingVersions();

protected:
    void processDownloadedBundle() override { processDownloadedAdBundle(); }
    const char* fetchFailEvent() const override { return kMMADAdFetchFail; }
    std::string couldNotFetchMessage() const override;

private:
    std::optional<std::string> adID_;
    int adVersion_ = 0;
    std::optional<foundation::Dictionary> adControlPlist_;
    // Keeps the archive until the ad is off screen; false when it cannot be kept.
    bool waitUntilOffScreen(const std::string& archive);
    static void expandWaitingVersions();

    std::optional<std::string> testFilePath_;
    std::optional<std::string> waitingArchive_;
};

} // namespace quillan::mirabel
