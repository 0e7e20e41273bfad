#pragma once
// The ad cache's index in Library/Mirabel/MMAdCache/MMAdCache.sql: one row per cached ad, each
// ad's impressions in this run, each slot's requests in this run (forecasting), and the slot each
// ad web view hosts. It answers the candidate lists ad selection starts from (every list and
// lookup by id leaves out an ad that reached its total cap), applies the tracking server's ad
// instructions, and keeps the cached-ads folder free of expired and orphaned bundles and within
// kMaximumCacheBytes on disk (see MMBundleCache).
//
// Every value goes into SQL as a bound parameter; texts are stored as they always were (nothing
// as empty text, arrays as their old-style property-list text). A statement counts as done only
// when SQLite says so: a constraint, a busy or full disk or a read-only file is a failure,
// logged with SQLite's message and answered false, nothing or an empty list. Main thread only.

#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Geometry.h"
#include "src/mirabel/ads/MMBundleCache.h"
#include "src/mirabel/ads/MMCachedAd.h"
#include "src/mirabel/tracking/MMSQLite3DB.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct sqlite3_stmt;

namespace quillan::mirabel {

class MMCachedAdDatabase : public MMSQLite3DB, public MMBundleCache {
public:
    static constexpr const char* kDBName = "MMAdCache";
    static constexpr const char* kDBSubdir = "Mirabel/MMAdCache";
    static constexpr const char* kDefaultCloseButtonName = "PageCurlCornerCloseAd1";

    // The process's one database, opened (and its tables prepared) on first use; nullptr when
    // the file cannot be opened.
    static std::shared_ptr<MMCachedAdDatabase> sharedInstance();
    // Forgets the shared one (tests play several processes, or put their own in place).
    static void resetSharedInstance();
    static void setSharedInstance(std::shared_ptr<MMCachedAdDatabase> database);
    static bool databaseExists();

    // The file under Library, tables created and older files upgraded.
    MMCachedAdDatabase();
    // Another file, or ":memory:" (benchmarks).
    explicit MMCachedAdDatabase(const std::string& path);

    bool createTables() { return createAdsTable(); }
    bool createAdsTable();
    // Adds the columns later versions brought to an older file.
    void upgradeTables();

    // ---- Ad rows --------------------------------------------------------------------------------
    bool insertCachedAd(MMCachedAd& ad);
    bool updateCachedAd(MMCachedAd& ad);
    bool updateOrInsertCachedAd(MMCachedAd& ad);
    // {"resourceDict": bundle dictionary, "className": optional view-controller class}.
    bool updateOrInsertCachedAdFromDictionary(const foundation::Dictionary& wrapper);
    // Instructions of the tracking server, each a property-list text naming its ad by "adID".
    void updateAdInfo(const std::vector<std::string>& instructions);

    std::shared_ptr<MMCachedAd> adWithID(const std::string& adID);
    std::optional<MMCachedAdList> retrieveAllAds();
    // Least recently displayed first; interstitial types 5 and 6 also take the other one's ads,
    // then type 7's, when recursive.
    std::optional<MMCachedAdList> retrieveAdsForSlotType(int slotType, bool recursive);
    std::optional<MMCachedAdList> retrieveAdsForSlotSize(ui::Size size);
    MMCachedAdList retrieveAdsMatchingQueryDictionary(const foundation::Dictionary& query);
    std::optional<std::vector<std::string>> retrieveExpiredAds();
    void deleteExpiredAds();
    // Removes the ad's folder (the row stays).
    bool deleteCachedAdWithID(const std::string& adID);
    bool deleteAllAds();
    bool haveAdWithID(const std::string& adID);
    bool haveAdWithIDAndVersion(const std::string& adID, int version);
    // Within 30 seconds either side of the stored last-modified time.
    bool haveAdWithIDAndLastModDate(const std::string& adID, const std::optional<foundation::Date>& date);
    bool saveImpressionDataForAd(const MMCachedAd& ad);
    bool saveSelectionDateForAd(const MMCachedAd& ad);
    void fixCloseButtonNameValues();
    void fixCloseButtonValues();

    // ---- Run tables -----------------------------------------------------------------------------
    int runImpressionsForAdID(const std::string& adID);
    // True only when an existing row was increased (a first impression makes the row).
    bool incrementRunImpressionsForAdWithID(const std::string& adID);
    std::optional<foundation::Array> runImpressionData();
    // Every ad's impressions in this run, by ad id (one query for a whole candidate list).
    std::map<std::string, int> runImpressionsByAdID();
    std::optional<foundation::Dictionary> runForecastingData();
    bool incrementRunForecastingForAdSlotID(const std::string& slotID, const std::string& currentAdID, int slotType,
                                            ui::Size slotSize, const std::vector<std::string>& blockList,
                                            const std::vector<std::string>& slotTargetKeywords);
    bool incrementWebViewLocatingForAdSlotID(const std::string& slotID, const std::string& currentAdID, int slotType,
                                             ui::Size slotSize, const std::vector<std::string>& blockList,
                                             const std::vector<std::string>& slotTargetKeywords,
                                             const std::string& currentWebView);
    std::optional<MMSlotData> slotWithWebView(const std::string& currentWebView);
    std::optional<std::string> retrieveCurrentAdForSlotName(const std::string& slotName);
    bool clearRunImpressions();
    bool clearRunForecasting();
    bool clearWebViewLocating();

    // ---- Folder ---------------------------------------------------------------------------------
    // What the cache may take on disk in all (as MirabelZip::footprint counts): its ads' folders,
    // the database, and a bundle while it expands beside it. Each bundle keeps within the unzip
    // limits too, well below this. The oldest ads are those fetched or last changed longest ago.
    static constexpr std::uint64_t kMaximumCacheBytes = kMaximumAdBytes;

    // ---- Column readers ---------------------------------------------------------------------------
    static std::optional<std::string> stringFromCStringOrNil(const char* text);
    static std::optional<foundation::Array> arrayFromCStringOrNil(const char* text);
    static std::optional<foundation::Dictionary> dictionaryFromCStringOrNil(const char* text);
    static std::optional<foundation::Date> dateFromTimeIntervalOrNil(double seconds);
    static std::shared_ptr<ui::Image> imageFromCStringOrNil(const void* bytes, int length);
    std::shared_ptr<MMCachedAd> adFromQueryStatement(sqlite3_stmt* statement);
    MMSlotData slotFromQueryStatement(sqlite3_stmt* statement);

protected:
    bool haveEntryNamed(const std::string& adID) override { return haveAdWithID(adID); }
    std::vector<std::string> entriesOldestFirst() override;
    std::set<std::string> entriesInUse() override;
    bool deleteEntryRow(const std::string& adID) override;

private:
    void prepare();
    std::optional<MMCachedAdList> selectAds(const std::string& where, const std::vector<foundation::Value>& values,
                                            const char* failure);
    long long countRows(const std::string& sql, const std::vector<foundation::Value>& values, const char* failure,
                        bool* ok = nullptr);
    bool writeAd(MMCachedAd& ad, bool update);
};

} // namespace quillan::mirabel
