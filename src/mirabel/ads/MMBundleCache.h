#pragma once
// What the two bundle caches (ads, close buttons) share: a folder of Library/Mirabel holding the
// database's own files beside one folder per row, named as the row. Entries no row names are
// cleaned away, and the folder keeps within a number of bytes on disk, as MirabelZip::footprint
// counts them: an expansion into the cache asks an allowance as it grows, and past the bound the
// entries without a row go first, then the rows from the oldest, each with its folder. Together
// the two caches keep to kMaximumBytesInAll; the close buttons (small images) have a small part
// of it, the ads the rest. Main thread only.

#include "src/mirabel/ads/MirabelZip.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillan::mirabel {

class MMBundleCache {
public:
    // The two caches together; the close buttons' part (a few small images each); the ads' rest.
    static constexpr std::uint64_t kMaximumBytesInAll = 256ull * 1024 * 1024;
    static constexpr std::uint64_t kMaximumCloseButtonBytes = 8ull * 1024 * 1024;
    static constexpr std::uint64_t kMaximumAdBytes = kMaximumBytesInAll - kMaximumCloseButtonBytes;

    // How the log lines speak of a cache, where it lives and what it may take.
    struct Kind {
        const char* entry;        // "ad"
        const char* entries;      // "ads"
        const char* cache;        // "ad cache"
        const char* databaseFile; // the database's file name, the start of its journal's
        std::string (*folder)();
        std::uint64_t maximumBytes;
    };

    virtual ~MMBundleCache() = default;

    // Removes every entry of the folder without a row (the database's own files stay).
    void cleanUpCacheFolder();
    // Removes every entry of the folder.
    void emptyCacheFolder();
    // The allowance of an expansion of `name`'s bundle (the cache measured once, when it is made):
    // past the room left, entries of the folder without a row go first, then rows from the oldest,
    // each with its folder; `name`'s own folder stays. Refused, and logged, once nothing more can
    // go. Used while the cache lives.
    MirabelZip::Allowance expansionAllowance(const std::string& name);
    // Brings the cache within its bound the same way (a cache an earlier version filled).
    void keepCacheWithinBound();
    // Removes the row, then its folder; false (the folder kept) when the row stays. What of the
    // folder cannot be removed has no row, and goes with the next clean-up.
    bool evict(const std::string& name);

protected:
    explicit MMBundleCache(const Kind& kind) : kind_(kind) {}

    virtual bool haveEntryNamed(const std::string& name) = 0;
    // The rows' names, the oldest first.
    virtual std::vector<std::string> entriesOldestFirst() = 0;
    virtual bool deleteEntryRow(const std::string& name) = 0;

private:
    class Room;

    Kind kind_;
};

} // namespace quillan::mirabel
