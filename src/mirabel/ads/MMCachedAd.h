#pragma once
// One cached ad as the SDK holds it in memory: what its bundle's property list says (identity,
// files, kind and size, targeting, caps, close button, display options), what the ad database
// keeps for it (impressions, when it was last chosen), and the rules ad selection asks of it.
// A record is made from a bundle's dictionary, changed by an instruction of the tracking server,
// stored and read back by MMCachedAdDatabase. MMSlotData is one slot as the web-view table keeps
// it. Main thread only.
//
// Names the ad server chooses become path components (the ad id names the ad's folder, the main
// files name files in it): a name that is not one plain component is refused when the record is
// made, and the paths below never leave the ad's folder. An ad's folder lies beside the ad
// database's own files, so an id naming one of those is refused too.

#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Geometry.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quillan::ui {
class Image;
class WebView;
} // namespace quillan::ui

namespace quillan::mirabel {

inline constexpr int kUnlimitedImpressions = std::numeric_limits<std::int32_t>::max();

// A name that becomes a single path component: not empty, not "." or "..", and without '/',
// '\\' or NUL.
bool isSinglePathComponent(std::string_view name);
// <folder>/<name> when the name is one component; nothing otherwise.
std::optional<std::string> pathInsideFolder(const std::string& folder, const std::optional<std::string>& name);

// The databases of the two ad caches, each in the folder that also holds the ads' (or the close
// buttons') folders. SQLite keeps its journals beside them under names that begin with these.
inline constexpr const char* kMMAdCacheDatabaseFile = "MMAdCache.sql";
inline constexpr const char* kMMCloseButtonCacheDatabaseFile = "MMCloseButtonCache.sql";
// A name that may name an ad's or a close button's folder in its cache: one path component that
// is none of the files the caches keep for themselves (a database or one of its journals).
// Folders have always lain beside the databases, so a stored cache keeps its layout; a name
// that collides could only ever have replaced the database with a folder.
bool isCacheFolderName(std::string_view name);
// <cache folder>/<name> when the name may name a folder there; nothing otherwise.
std::optional<std::string> cacheFolderPath(const std::string& cacheFolder, const std::optional<std::string>& name);

class MMCachedAd {
public:
    // The defaults: no id, caps unlimited, valid from the distant past to the distant future,
    // weight 1, a fresh random value.
    MMCachedAd();
    // From an ad bundle's dictionary (its "Info.plist", or an ad-control property list).
    static std::shared_ptr<MMCachedAd> initWithDictionary(const foundation::Dictionary& dictionary);
    // Applies an instruction of the tracking server: only the keys present change the record.
    MMCachedAd& updateWithDictionary(const foundation::Dictionary& dictionary);

    // ---- Properties (the stored ones are written and read by MMCachedAdDatabase) -------------
    std::optional<std::string> adID;
    int adVersion = 0;
    std::optional<std::string> mainFile;
    std::optional<std::string> expandedMainFile;
    std::optional<std::string> expandedTitle;
    std::optional<foundation::Date> fetchDate = foundation::Date::distantPast();
    std::optional<foundation::Date> lastModDate = foundation::Date::distantPast();
    std::optional<foundation::Date> lastDisplayDate = foundation::Date::distantPast();
    unsigned adType = 0;
    int adSlotType = 0;
    int adSlotOrientation = 0;
    int clipType = 0;
    int width = 0;
    int height = 0;
    int expandedWidth = 0;
    int expandedHeight = 0;
    std::optional<std::string> clickThroughURLString;
    int impressions = 0;
    int maxImpressions = kUnlimitedImpressions;
    int maxRunImpressions = kUnlimitedImpressions;
    std::optional<foundation::Date> startDate = foundation::Date::distantPast();
    std::optional<foundation::Date> endDate = foundation::Date::distantFuture();
    // Dictionaries with optional "startTime" and "endTime", seconds since local midnight.
    std::optional<foundation::Array> displayTimeSlices;
    int minimumNetwork = 0;
    std::optional<foundation::Array> blockList;
    std::optional<std::string> slotTargetKey;
    std::optional<foundation::Array> slotTargetNames;
    std::optional<foundation::Array> slotTargetKeywords;
    std::optional<std::string> avcClassName;
    bool isTest = false;
    bool displaysCloseButton = false;
    std::optional<std::string> closeButtonLibID;
    int closeButtonOrientation = 0; // 0 vertical, 1 horizontal, 2 other
    float adWeight = 1.0f;
    std::optional<foundation::Array> trackingPixels;
    bool notForAdRotation = false;
    bool transparentBackground = false;
    std::uint32_t randomValue = 0;
    std::optional<foundation::Dictionary> htmlResources;
    std::optional<foundation::Dictionary> otherResources;
    std::shared_ptr<ui::Image> image;
    std::optional<std::string> imageName;
    std::weak_ptr<ui::WebView> currentWebView;

    // ---- Files ------------------------------------------------------------------------------
    // <cached-ads folder>/<adID>; nothing without a usable id.
    std::optional<std::string> path() const;
    std::optional<std::string> mainFilePath() const;
    std::optional<std::string> expandedMainFilePath() const;
    bool availableInCacheFolder() const;

    // ---- Conversions --------------------------------------------------------------------------
    // A number is seconds since 1970 taken as a single-precision float, a text is read as
    // "yyyy-MM-dd HH:mm:ss" in the device's zone (nothing when it does not read), anything else
    // gives the default.
    static std::optional<foundation::Date> dateFromObject(const foundation::Value& object,
                                                          const std::optional<foundation::Date>& defaultDate);
    static std::optional<foundation::Date> dateFromISO8601String(const std::string& text,
                                                                 const std::optional<foundation::Date>& defaultDate);
    static std::optional<foundation::Date> dateFromTimeIntervalString(const std::optional<std::string>& text,
                                                                      const std::optional<foundation::Date>& defaultDate);
    static std::optional<foundation::Date> dateFromTimeIntervalNumber(const foundation::Value& number,
                                                                      const std::optional<foundation::Date>& defaultDate);
    // "Vertical" 0, "Horizonal" 1, anything else 2.
    static int closebuttonOrientationStringtoInt(const std::string& text);
    // Every text in lower case, everything else as it is; a missing array gives an empty one.
    static foundation::Array lowercaseArray(const foundation::Value& array);
    std::string loggingDescription() const;
    std::string description() const { return loggingDescription(); }
    foundation::Dictionary dictionaryRepresentation() const { return {}; }

    // ---- Rules of ad selection -------------------------------------------------------------------
    bool matchesSlotName(const std::optional<std::string>& name) const;
    bool matchesSlotTargetKey(const std::optional<std::string>& key) const;
    bool matchesSlotTargetKeywords(const std::vector<std::string>& keywords) const;
    bool hasSlotTargetKeywords() const;
    bool blockedByBlockKeywords(const std::vector<std::string>& blockKeywords,
                                const std::vector<std::string>& keywords) const;
    // A keyword against an ad's pattern: shell wildcards ('*', '?', '[...]'), case ignored.
    static bool stringMatchesWithPattern(const std::string& string, const std::string& pattern);
    bool blockedByNetworkRequirements() const;
    bool blockedByStartEndDates() const;
    bool blockedByTimeSlices() const;
    static int secondsSinceStartOfDay(foundation::Date date);
    bool blockedByRunImpressions() const;
    // The same rules against what a caller read once for a whole candidate list: the names in the
    // cached-ads folder, the network status, the time, the second of the local day, this run's
    // impressions.
    bool availableInCacheFolder(const std::unordered_set<std::string>& cachedAdsFolderEntries) const;
    bool blockedByNetworkRequirements(int networkStatus) const;
    bool blockedByStartEndDates(foundation::Date now) const;
    bool blockedByTimeSlices(int secondOfDay) const;
    bool blockedByRunImpressions(int impressionsThisRun) const;

    // The ad was chosen for display: now becomes its last display time, stored.
    void recordSelection();
    // The ad was shown: one more impression, stored with this run's count.
    void recordImpression();

    // Where "imageName" finds a built-in picture (the ad views register theirs); none by default.
    using BuiltInImageProvider = std::function<std::shared_ptr<ui::Image>(const std::string& name)>;
    static void setBuiltInImageProvider(BuiltInImageProvider provider);

private:
    void readSize(const foundation::Dictionary& dictionary, bool eachWhenPresent);
};

using MMCachedAdList = std::vector<std::shared_ptr<MMCachedAd>>;

// The slot a web view hosts, as the database keeps it.
struct MMSlotData {
    std::optional<std::string> currentWebView;
    int requests = 0;
    std::optional<std::string> adID;
    int adSlotType = 0;
    std::optional<foundation::Array> blockList;
    std::optional<foundation::Array> slotTargetKeywords;
    std::optional<std::string> adSlotID;
    int adSlotWidth = 0;
    int adSlotHeight = 0;
};

// A number (or numeric text) of a property list as a 32-bit integer, clamped; other values read 0.
int int32Of(const foundation::Value& value);

// A date text read with an ICU pattern in the device's zone, nothing lenient; nothing when it
// does not read.
std::optional<foundation::Date> dateFromLocalText(const std::string& text, const char* pattern);

// The texts of an array (other elements left out).
std::vector<std::string> stringsOfArray(const std::optional<foundation::Array>& array);

} // namespace quillan::mirabel
