#pragma once
// Custom close buttons: the record of one button (artwork and geometry for both orientations),
// the SQLite file that keeps them (Library/Mirabel/MMCloseButtonCache/MMCloseButtonCache.sql,
// beside the buttons' folders, within kMaximumCacheBytes on disk: see MMBundleCache) and the loader
// that fetches, expands and records a button's bundle. A button's name and image names come from
// servers: each must be one plain file name. Main thread only.

#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"
#include "src/mirabel/ads/MMBundleCache.h"
#include "src/mirabel/ads/MMBundleLoader.h"
#include "src/mirabel/tracking/MMSQLite3DB.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct sqlite3_stmt;

namespace quillan::mirabel {

inline constexpr const char* kMMADCloseButtonFetchFail = "MMADCloseButtonFetchFail";

// Corners a button sits in.
enum MMCloseButtonCorner : int {
    kMMCloseButtonUpperRight = 0,
    kMMCloseButtonLowerRight = 1,
    kMMCloseButtonUpperLeft = 2,
    kMMCloseButtonOtherCorner = 3,
};

class MMCachedCloseButton {
public:
    // Every field nothing or 0.
    MMCachedCloseButton() = default;
    // Each field from the key of its own name.
    static std::shared_ptr<MMCachedCloseButton> initWithDictionary(const foundation::Dictionary& dictionary);
    MMCachedCloseButton& updateWithDictionary(const foundation::Dictionary&) { return *this; }

    std::optional<std::string> closebuttonName;
    std::optional<std::string> horizonalImageName;
    std::optional<std::string> horizonalHitImageName;
    int horizonalCornerPlacement = 0;
    int horizonalWidth = 0, horizonalHeight = 0;
    int horizonalCornerOffsetX = 0, horizonalCornerOffsetY = 0;
    int horizonalHitX1 = 0, horizonalHitY1 = 0, horizonalHitX2 = 0, horizonalHitY2 = 0;
    std::optional<std::string> verticalImageName;
    std::optional<std::string> verticalHitImageName;
    int verticalCornerPlacement = 0;
    int verticalWidth = 0, verticalHeight = 0;
    int verticalCornerOffsetX = 0, verticalCornerOffsetY = 0;
    int verticalHitX1 = 0, verticalHitY1 = 0, verticalHitX2 = 0, verticalHitY2 = 0;

    // <close-button folder>/<name>; nothing without a usable name.
    std::optional<std::string> path() const;
    bool availableInCacheFolder() const;
    std::string description() const { return "CloseButton (" + closebuttonName.value_or("(null)") + ")"; }
    std::string loggingDescription() const { return description(); }
    foundation::Dictionary dictionaryRepresentation() const { return {}; }

    // A number is seconds since 1970 (single precision), a text "yyyy-MM-dd"; anything else gives
    // the default. (Numbers given as text, and lower-casing, are MMCachedAd's converters.)
    static std::optional<foundation::Date> dateFromObject(const foundation::Value& object,
                                                          const std::optional<foundation::Date>& defaultDate);
    static std::optional<foundation::Date> dateFromISO8601String(const std::string& text,
                                                                 const std::optional<foundation::Date>& defaultDate);
};

class MMCachedCloseButtonDatabase : public MMSQLite3DB, public MMBundleCache {
public:
    static constexpr const char* kDBName = "MMCloseButtonCache";
    static constexpr const char* kDBSubdir = "Mirabel/MMCloseButtonCache";
    // What the cache may take on disk in all: a small part of the Mirabel caches' bound, for
    // close buttons are a few small images. The oldest buttons are those recorded first.
    static constexpr std::uint64_t kMaximumCacheBytes = kMaximumCloseButtonBytes;

    static std::shared_ptr<MMCachedCloseButtonDatabase> sharedInstance();
    static void resetSharedInstance();
    static bool databaseExists();

    MMCachedCloseButtonDatabase();
    explicit MMCachedCloseButtonDatabase(const std::string& path);

    bool createTables() { return createCloseButtonsTable(); }
    bool createCloseButtonsTable();
    bool insertCachedCloseButton(const MMCachedCloseButton& button);
    // False, writing nothing, when a row of that name exists: a row is never updated.
    bool updateOrInsertCachedCloseButton(const MMCachedCloseButton& button);
    std::shared_ptr<MMCachedCloseButton> closebuttonWithName(const std::string& name);
    std::optional<std::vector<std::shared_ptr<MMCachedCloseButton>>> retrieveAllCloseButtons();
    bool haveCloseButtonWithName(const std::string& name) { return haveCloseButtonWithID(name); }
    bool haveCloseButtonWithID(const std::string& name);
    // The table keeps no modification time: with a date the answer is no.
    bool haveCloseButtonWithIDAndLastModDate(const std::string& name, const std::optional<foundation::Date>& date);
    bool deleteAllCloseButtons();
    // Removes the button's folder only.
    bool deleteCachedCloseButtonWithID(const std::string& name);

    std::shared_ptr<MMCachedCloseButton> closebuttonFromQueryStatement(sqlite3_stmt* statement);

protected:
    bool haveEntryNamed(const std::string& name) override { return haveCloseButtonWithID(name); }
    std::vector<std::string> entriesOldestFirst() override;
    std::set<std::string> entriesInUse() override;
    bool deleteEntryRow(const std::string& name) override;

private:
    void prepare();
};

class MMCachedCloseButtonLoader : public MMBundleLoader {
public:
    static std::shared_ptr<MMCachedCloseButtonLoader> create() { return std::make_shared<MMCachedCloseButtonLoader>(); }
    // The most bytes of a bundle's "<name>.plist" read: it holds a button's sizes, offsets and
    // placement, under a KiB; a bundle whose list is longer is refused as one without it.
    static constexpr std::size_t kMaximumPropertyListLength = 64 * 1024;

    // Starts fetching the named button's bundle; false only for a name that is not one file name.
    bool downloadCloseButton(const std::string& name, const std::string& url);
    bool startCloseButtonLoadFromURL(const std::string& url) { return startLoadFromURL(url); }
    void processDownloadedCloseButtonBundle();
    bool expandDownloadedCloseButtonBundle();
    // Reads "<name>.plist" of the expanded folder into a new row.
    bool updateDatabaseWithCloseButtonsPlistFile();
    static int closebuttonCornerPlacement(const std::string& placement);
    std::shared_ptr<MMCachedCloseButton> updateDatabaseWithDownloadedCloseButton();
    void loadCloseButtonFromDictionary(const foundation::Dictionary& dictionary);

    const std::optional<std::string>& closebuttonName() const { return closebuttonName_; }
    void setClosebuttonName(std::optional<std::string> name) { closebuttonName_ = std::move(name); }
    int closebuttonID = 0;
    int closebuttonVersion = 0;
    std::optional<foundation::Dictionary> closebuttonControlPlist;
    void setFilePathForTesting(const std::string& path) { testFilePath_ = path; }

protected:
    void processDownloadedBundle() override { processDownloadedCloseButtonBundle(); }
    const char* fetchFailEvent() const override { return kMMADCloseButtonFetchFail; }
    std::string couldNotFetchMessage() const override;

private:
    std::optional<std::string> closebuttonName_;
    std::optional<std::string> testFilePath_;
};

} // namespace quillan::mirabel
