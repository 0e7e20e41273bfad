#pragma once
// What the two bundle caches (ads, close buttons) share: a folder of Library/Mirabel holding the
// database's own files beside one folder per row, named as the row. Entries no row names are
// cleaned away, and the folder keeps within a number of bytes on disk, as MirabelZip::footprint
// counts them.
//
// A bundle comes in through an Admission. While it expands in a staging folder elsewhere, the
// admission only counts it against the room the cache could make for it; once the bundle is known
// good it makes that room and the folder moves in. Room is made from, in this order: entries no
// row names, rows the ad server does not list now (the oldest first), rows it lists after the
// incoming one (the last first). What never goes: the database's files, what an ad view shows
// now (an ad and the close button it names), and what the server lists before the incoming
// entry. A bundle that does not fit beside those is refused before anything is removed, and
// remembered (in the user defaults), so that a later load does not fetch it again while it still
// would not fit; so is an entry the server lists that had to make room for one it lists earlier.
// Together the two caches keep to kMaximumBytesInAll; the close buttons (small images) have a
// small part of it, the ads the rest. Main thread only.

#include "src/mirabel/ads/MirabelZip.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quillan::mirabel {

// The user defaults that remember the bundles refused for room: name → {"version", "bytes"}.
inline constexpr const char* kMMAdsRefusedForRoom = "MMAdsRefusedForRoom";
inline constexpr const char* kMMCloseButtonsRefusedForRoom = "MMCloseButtonsRefusedForRoom";

class MMBundleCache {
public:
    // The two caches together; the close buttons' part (a few small images each); the ads' rest.
    static constexpr std::uint64_t kMaximumBytesInAll = 256ull * 1024 * 1024;
    static constexpr std::uint64_t kMaximumCloseButtonBytes = 8ull * 1024 * 1024;
    static constexpr std::uint64_t kMaximumAdBytes = kMaximumBytesInAll - kMaximumCloseButtonBytes;

    // How the log lines speak of a cache, where it lives, what it may take and where its
    // refusals are remembered.
    struct Kind {
        const char* entry;        // "ad"
        const char* entries;      // "ads"
        const char* cache;        // "ad cache"
        const char* databaseFile; // the database's file name, the start of its journal's
        std::string (*folder)();
        std::uint64_t maximumBytes;
        const char* refusalsKey;
    };

    // One bundle on its way into the cache.
    class Admission {
    public:
        Admission(const Admission&) = delete;
        Admission& operator=(const Admission&) = delete;

        // Asked as the bundle expands elsewhere: false (logged and remembered once) when it grows
        // past the room the cache could make for it. Removes nothing.
        MirabelZip::Allowance allowance();
        // The bundle is known good and its folder takes `bytes`: removes what must go for it to
        // take the place of the entry's folder. False, with nothing removed, when it cannot fit.
        bool makeRoom(std::uint64_t bytes);

    private:
        friend class MMBundleCache;
        Admission(MMBundleCache& cache, std::string name, int version);
        void refuse(std::uint64_t bytes);

        MMBundleCache& cache_;
        std::string name_;
        int version_;
        std::uint64_t room_;
        bool refused_ = false;
    };

    virtual ~MMBundleCache() = default;

    // Removes every entry of the folder without a row (the database's own files stay).
    void cleanUpCacheFolder();
    // Removes every entry of the folder.
    void emptyCacheFolder();
    // The admission of `name`'s bundle at `version` (0 where entries have none).
    Admission admit(const std::string& name, int version = 0);
    // What `name`'s folder may take: the bound less what never goes for it (see above).
    std::uint64_t roomFor(const std::string& name);
    // Brings the cache within its bound as far as it can, in the same order (a cache an earlier
    // version filled).
    void keepCacheWithinBound();
    // Removes the row, then its folder; false (the folder kept) when the row stays. What of the
    // folder cannot be removed has no row, and goes with the next clean-up.
    bool evict(const std::string& name);
    // Removes `name`'s folder when no row names it (a row that could not be written).
    void removeFolderWithoutRow(const std::string& name);

    // The entries the ad server lists now, in its order, with their versions. Refusals of
    // entries it no longer lists are forgotten.
    void setServerOrder(std::vector<std::pair<std::string, int>> entries);
    // Forgets the refusals of every name but these.
    void forgetRefusalsExcept(const std::set<std::string>& names);
    // Refused for room at this version, and it still would not fit: not to be fetched again.
    bool refusedForRoom(const std::string& name, int version);

protected:
    explicit MMBundleCache(const Kind& kind) : kind_(kind) {}

    virtual bool haveEntryNamed(const std::string& name) = 0;
    // The rows' names, the oldest first.
    virtual std::vector<std::string> entriesOldestFirst() = 0;
    virtual bool deleteEntryRow(const std::string& name) = 0;
    // The entries an ad view shows now.
    virtual std::set<std::string> entriesInUse() = 0;

private:
    struct Candidate {
        std::string name;
        bool hasRow;
        std::uint64_t bytes;
    };

    // Where `name` stands in the server's list (past the end when it is not listed).
    std::size_t rank(const std::string& name) const;
    // The entries of the folder that may go for `incoming` (for none: any that may go at all),
    // in the order they go.
    std::vector<Candidate> evictionOrder(const std::optional<std::string>& incoming);
    // Removes them, each with its row; false when one could not be.
    bool remove(const std::vector<Candidate>& candidates, const std::optional<std::string>& incoming);
    void rememberRefusal(const std::string& name, int version, std::uint64_t bytes);
    void forgetRefusal(const std::string& name);

    Kind kind_;
    std::vector<std::pair<std::string, int>> serverOrder_;
};

} // namespace quillan::mirabel
