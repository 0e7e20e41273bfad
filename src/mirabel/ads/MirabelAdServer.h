#pragma once
// The SDK's ad server client, one per process. It keeps the ad cache in order (house-keeping once
// per process, bundles shipped inside the app expanded), decides when the cache may be refreshed,
// asks the ad server for its slot-zero list (a Thrift record, at most 1 MiB) and hands every
// listed bundle to an ad loader and every missing close button to a close-button loader. It also
// picks the ad a slot shows (candidates from the ad database, the ad rules, keyword targeting and
// a draw weighted by the ads' weights) and makes the view controller an ad names, through a
// registry of class names the ad views fill.
//
// The draw and the clock can be replaced (tests): the draw with setRandomNumberSource, the clock
// with the program's virtual clock. Main thread only.

#include "platform/foundation/Date.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Value.h"
#include "platform/network/URLConnection.h"
#include "platform/ui/Geometry.h"
#include "src/mirabel/ads/MMBundleCache.h"
#include "src/mirabel/ads/MMCachedAd.h"
#include "src/mirabel/ads/MirabelZip.h"
#include "src/mirabel/tracking/WireRecords.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillan::ui {
class ViewController;
} // namespace quillan::ui

namespace quillan::mirabel {

class MMCachedAdDatabase;
class MMCachedCloseButtonDatabase;
class MMCachedAdLoader;
class MMCachedCloseButtonLoader;
class MirabelAdViewController;

// Settings and user-defaults keys of the ad side.
inline constexpr const char* kMMCacheLoadInterval = "MMCacheLoadInterval";
inline constexpr const char* kMMCacheLoadRetryDelay = "MMCacheLoadRetryDelay";
inline constexpr const char* kMMCacheLoadDisabled = "MMCacheLoadDisabled";
inline constexpr const char* kMMCacheDebugLevel = "MMCacheDebugLevel";
inline constexpr const char* kMMManualMediaDownload = "MMManualMediaDownload";
inline constexpr const char* kMirabelDisableAdDataOverride = "MirabelDisableAdDataOverride";
inline constexpr const char* kMMDisableAdDataOverride = "MMDisableAdDataOverride";
inline constexpr const char* kMirabelShareGesturesWithApp = "MirabelShareGesturesWithApp";
inline constexpr const char* kMMAttemptsSinceLastCacheLoad = "MMAttemptsSinceLastCacheLoad";
inline constexpr const char* kMMLastCacheLoadDate = "MMLastCacheLoadDate";
inline constexpr const char* kMMADAdConfigFetch = "MMADAdConfigFetch";

// The view-controller kinds ad records name by default.
inline constexpr const char* kMMImageAdViewController = "MMImageAdViewController";
inline constexpr const char* kMMAnimatedAdViewController = "MMAnimatedAdViewController";
inline constexpr const char* kMMMovieAdViewController = "MMMovieAdViewController";
inline constexpr const char* kMMHTMLAdViewController = "MMHTMLAdViewController";

// What an ad slot asks for: a slot type (0: none) or a size (0 x 0: none), its name and its
// target and block keywords.
struct MMAdSlot {
    int adSlotType = 0;
    ui::Size adSlotSize;
    std::optional<std::string> adSlotKey;
    std::vector<std::string> adSlotKeywords;
    std::vector<std::string> adBlockKeywords;
};

class AdServerDelegate {
public:
    virtual ~AdServerDelegate() = default;
    // `number` (from 1) of the `count` ads of the server's list is being handed to a loader.
    virtual void downloadingAd(unsigned number, unsigned count) = 0;
};

class MirabelAdServer : public network::URLConnectionDelegate, public std::enable_shared_from_this<MirabelAdServer> {
public:
    static constexpr std::size_t kMaximumSlotZeroReplyLength = 1024 * 1024;
    // The ads of one reply handed to the loaders (in the reply's order); the rest are left out.
    static constexpr std::size_t kMaximumAdsPerReply = 50;

    // ---- Creation and lifecycle ---------------------------------------------------------------
    // The shared server, made on first use; nullptr when tracking is shut down or the ad and
    // analytics versions differ.
    static std::shared_ptr<MirabelAdServer> sharedServer();
    static std::shared_ptr<MirabelAdServer> initWithCacheLoadAttemptInterval(double seconds);
    static void setCacheLoadAttemptIntervalToZero();
    // Forgets the shared server and every process-wide value (tests play several processes).
    static void resetForTesting();
    // A first cache-load attempt is due. The fetches it starts count among the app's loads
    // through their connections, and only briefly.
    static bool isBusy();
    // The slot-zero list or a bundle is being fetched.
    static bool isFetching();
    // Why the last cache load brought no ads, in words: the server could not be reached, answered
    // an error, nothing, or no ads ("" once a load listed ads, and before the first).
    static const std::string& cacheLoadProblem();

    MirabelAdServer();
    ~MirabelAdServer() override;

    void start();
    void houseKeeping();
    void expandOnboardAds();
    void deleteAllAdArtifacts();
    static void resetForImmediateAdDownload();

    // ---- Cache load ---------------------------------------------------------------------------
    void attemptCacheLoad();
    void retryCacheLoadAgainLater();
    void startCacheLoad();
    std::optional<network::URLRequest> slotZeroURLRequest();
    static ui::Rect determineAppResolution();
    void processReceivedData(const foundation::Data& body);
    void recordCacheLoadSuccess();
    static void recordCacheLoadFail();
    static int cacheLoadAttemptsSinceLastConnect();
    static std::optional<foundation::Date> lastCacheLoadDate();
    static bool cacheLoadDisabled();
    static bool cacheDebugEnabled();
    static double cacheLoadInterval();
    static double cacheLoadRetryDelay();

    void didReceiveResponse(const std::shared_ptr<network::URLConnection>& connection,
                            const network::URLResponse& response) override;
    void didReceiveData(const std::shared_ptr<network::URLConnection>& connection, const foundation::Data& data) override;
    void connectionDidFinishLoading(const std::shared_ptr<network::URLConnection>& connection) override;
    void didFailWithError(const std::shared_ptr<network::URLConnection>& connection,
                          const foundation::Error& error) override;

    // ---- Downloads ----------------------------------------------------------------------------
    void downloadAdsFromAdServer(const MMSlotZeroResponse& response);
    void downloadAd(const MMAdDownload& download);
    static bool adNotAlreadyDownloaded();
    void pauseMediaDownload();
    void resumeMediaDownload();
    static bool isManualMediaDownload();
    std::shared_ptr<MMCachedAdLoader> mmCachedAdLoader();
    std::shared_ptr<MMCachedCloseButtonLoader> mmCachedCloseButtonLoader();
    void downloadAnyNewCloseButtons();
    void verfiyThenDownloadCloseButtonByName(const std::string& name);
    // False when a cached close button has exactly that name.
    bool blockedByCloseButtonNameAvailability(const std::string& name);
    std::set<std::string> cachedCloseButtonNames();
    void loadAdsForSlotZeroArray(const foundation::Array& ads);
    // The names whose download started in this process.
    static const std::set<std::string>& activeCloseButtonDownloads();

    // ---- Bundles and records ------------------------------------------------------------------
    // Expands the archive into a staging folder beside `toPath`; once it has expanded whole and
    // its folder `folderName` is known good (`isGood`, when given, looks at it where it was
    // staged), the admission makes room for that folder in its cache, the folder replaces
    // `toPath`/`folderName` and the rest goes. False (and nothing changed) when the name cannot
    // name a folder of a cache, the archive does not expand (or holds more than the unzip limits
    // allow), holds no such folder, the folder is not good or the admission refuses it.
    static bool expandZipFileAtPath(const std::string& zipPath, const std::string& toPath, const std::string& folderName,
                                    MMBundleCache::Admission* admission = nullptr,
                                    const std::function<bool(const std::string& folder)>& isGood = {});
    void expandOnboardAdAtPath(const std::string& path);
    void loadInfoForAdAtPath(const std::string& folder);
    bool setUpAdFromURL(const foundation::URL& url);
    bool setUpAdFromDictionary(const foundation::Dictionary& dictionary);
    void loadAdFromDictionary(const foundation::Dictionary& dictionary);
    static std::set<std::string> cachedAdPaths();
    static std::set<std::string> cachedCloseButtonPaths();
    static bool checkDirPath(const std::string& path);
    static std::string cachedAdsFolderPath();
    static std::string cachedCloseButtonsFolderPath();

    // ---- Settings, URLs and tables --------------------------------------------------------------
    static std::string configURL();
    static std::string configLibURL();
    static void setConfigURL(const std::string& url);
    static bool areGesturesShared();
    static bool isMediaOverrideDisabled();
    static std::string versionString() { return "2.3"; }
    static int buildNumber() { return 2; }
    static std::string nameForSlotType(int slotType);
    static ui::Size frameSizeForSlotType(int slotType);
    static std::string defaultAvcClassNameForAdType(unsigned adType);
    static std::string defaultAvcClassNameForMainFile(const std::optional<std::string>& mainFile);
    static bool trackerVersionIsOK();

    // ---- Selection --------------------------------------------------------------------------------
    std::shared_ptr<MMCachedAd> nextAdForAdView(const MMAdSlot& slot);
    MMCachedAdList availableAdsForAdView(const MMAdSlot& slot);
    MMCachedAdList qualifiedAdsFromList(const MMCachedAdList& ads, const MMAdSlot& slot);
    std::shared_ptr<MMCachedAd> nextAdFromList(const MMCachedAdList& ads, const std::optional<std::string>& key,
                                               const std::vector<std::string>& keywords,
                                               const std::vector<std::string>& blockKeywords);
    std::shared_ptr<MMCachedAd> nextAdFromRotation(const MMCachedAdList& ads);
    std::shared_ptr<MMCachedAd> nextAdForAdViewWithID(const MMAdSlot& slot, const std::string& adID);
    std::shared_ptr<MMCachedAd> nextAdForAdViewWithIDWithoutSlot(const std::string& adID);
    std::shared_ptr<MMCachedAd> nextAdForSlotType(int slotType);
    bool adFitsSlot(const MMSlotData& slot, const std::string& adID);
    bool qualifiedAd(MMCachedAd& ad, const std::optional<std::string>& slotKey);
    bool isAdValidForSlot(const MMCachedAd& ad, const std::optional<std::string>& key,
                          const std::vector<std::string>& keywords, const std::vector<std::string>& blockKeywords);
    // The draw of the rotation: arc4random-like, any 32-bit value (tests make it fixed).
    using RandomNumberSource = std::function<std::uint32_t()>;
    static void setRandomNumberSource(RandomNumberSource source);

    // ---- View controllers -----------------------------------------------------------------------
    using AdViewControllerMaker = std::function<std::shared_ptr<ui::ViewController>()>;
    // The kinds of ad view controller the process has, by class name (the ad views register
    // theirs); a registered name is also a class present in the process.
    static void registerAdViewControllerClass(const std::string& className, AdViewControllerMaker maker);
    static void unregisterAdViewControllerClass(const std::string& className);
    // A new controller of the class the ad names (or its type's default); nullptr, with a log
    // line, when the process has no such class.
    std::shared_ptr<ui::ViewController> adViewControllerForAd(const MMCachedAd& ad);
    std::shared_ptr<ui::ViewController> adViewControllerOfType(unsigned adType);

    // ---- For the ad views -------------------------------------------------------------------------
    // Asks the controller's ad view to load an ad again; the load's answer (false without a view).
    bool refreshAdViewController(const std::shared_ptr<MirabelAdViewController>& controller);
    bool saveImpressionDataForAd(const MMCachedAd& ad);
    bool incrementRunForecastingForAdSlotID(const std::string& slotID, const std::string& currentAdID, int slotType,
                                            ui::Size slotSize, const std::vector<std::string>& blockList,
                                            const std::vector<std::string>& slotTargetKeywords);
    void prepareWithWebView(int slotType, const std::string& slotName, const std::vector<std::string>& keywords,
                            const std::vector<std::string>& blockKeywords, const std::string& webView);
    void prepareWithWebViewWithSize(ui::Size size, const std::string& slotName, const std::vector<std::string>& keywords,
                                    const std::vector<std::string>& blockKeywords, const std::string& webView);
    static bool readyForDisplayingAds();
    static bool anyAdsOnDevice();
    static bool adControlDownloadFailed();
    // Kept for callers of the SDK's interface: resources are read where the ads are, so there is
    // nothing to set up, preload or write out.
    void preloadResourcesForTypes(const foundation::Array&) {}
    void doStaticSetup() {}
    void writeSharedInternalResourceFilesToPath() {}

    std::shared_ptr<MMCachedAdDatabase> adDB() const { return adDB_; }
    std::shared_ptr<MMCachedCloseButtonDatabase> closebuttonDB() const { return closebuttonDB_; }
    void setDelegate(std::weak_ptr<AdServerDelegate> delegate) { delegate_ = std::move(delegate); }
    // The last slot-zero list, kept so paused downloads can resume.
    const std::optional<MMSlotZeroResponse>& slotZeroResponse() const;

private:
    void scheduleAttempt(double delay, bool first);

    std::shared_ptr<MMCachedAdDatabase> adDB_;
    std::shared_ptr<MMCachedCloseButtonDatabase> closebuttonDB_;
    std::shared_ptr<network::URLConnection> connection_;
    std::optional<foundation::Data> receivedData_;
    int responseStatus_ = 0;
    std::weak_ptr<AdServerDelegate> delegate_;
};

} // namespace quillan::mirabel
