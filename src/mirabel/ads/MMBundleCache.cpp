#include "src/mirabel/ads/MMBundleCache.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Text.h"
#include "src/mirabel/ads/MMCachedAd.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace quillan::mirabel {

namespace {

double mebibytes(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

void removeOrphan(const std::string& folder, const std::string& name) {
    manager().logDebugOrInternal("deleting orphaned item from cache folder: %s", name.c_str());
    std::string why;
    if (!MirabelZip::removeItem(folder + "/" + name, &why))
        manager().logInternal("could not delete %s from the cache folder: %s", name.c_str(), why.c_str());
}

} // namespace

// ---- Folder -----------------------------------------------------------------------------------------------

void MMBundleCache::cleanUpCacheFolder() {
    const std::string folder = kind_.folder();
    auto entries = foundation::FileManager::defaultManager().contentsOfDirectoryAtPath(folder);
    if (!entries) return;
    for (const auto& name : *entries)
        // The database's own files (its journal included) are never cleaned away.
        if (!foundation::hasPrefix(name, kind_.databaseFile) && !haveEntryNamed(name)) removeOrphan(folder, name);
}

void MMBundleCache::emptyCacheFolder() {
    const std::string folder = kind_.folder();
    auto entries = foundation::FileManager::defaultManager().contentsOfDirectoryAtPath(folder);
    if (!entries) return;
    for (const auto& name : *entries) removeOrphan(folder, name);
}

bool MMBundleCache::evict(const std::string& name) {
    auto folder = cacheFolderPath(kind_.folder(), name);
    if (!folder || !deleteEntryRow(name)) return false;
    std::string why;
    if (!MirabelZip::removeItem(*folder, &why))
        manager().logInternal("error deleting cached %s folder (%s): %s", kind_.entry, name.c_str(), why.c_str());
    return true;
}

// ---- Size ---------------------------------------------------------------------------------------------------

// Room in the cache, made by removing what it holds: first what no row names, then the rows from
// the oldest. The cache is measured once; each removal takes off what it freed.
class MMBundleCache::Room {
public:
    Room(MMBundleCache& cache, std::optional<std::string> keep)
        : cache_(cache), keep_(std::move(keep)), folder_(cache.kind_.folder()), used_(MirabelZip::footprint(folder_)) {}

    // True once `more` bytes fit beside what the cache holds.
    bool fit(std::uint64_t more) {
        const Kind& kind = cache_.kind_;
        while (used_ + more > kind.maximumBytes) {
            if (!listed_) list();
            if (next_ >= candidates_.size()) return false;
            const Candidate candidate = candidates_[next_++];
            const std::string path = folder_ + "/" + candidate.name;
            const std::uint64_t before = MirabelZip::footprint(path);
            if (candidate.hasRow) {
                if (!cache_.evict(candidate.name)) continue;
                manager().log("removed the %s %s (%.1f MiB), the oldest, to keep the %s within %.0f MiB", kind.entry,
                              candidate.name.c_str(), mebibytes(before), kind.cache, mebibytes(kind.maximumBytes));
            } else {
                removeOrphan(folder_, candidate.name);
            }
            const std::uint64_t freed = before - std::min(before, MirabelZip::footprint(path));
            used_ -= std::min(used_, freed);
        }
        return true;
    }

private:
    struct Candidate {
        std::string name;
        bool hasRow;
    };

    void list() {
        listed_ = true;
        auto entries = foundation::FileManager::defaultManager().contentsOfDirectoryAtPath(folder_);
        if (!entries) return;
        std::set<std::string> present;
        for (const auto& name : *entries) {
            if (foundation::hasPrefix(name, cache_.kind_.databaseFile)) continue;
            if (cache_.haveEntryNamed(name)) present.insert(name);
            else candidates_.push_back({name, false});
        }
        for (auto& name : cache_.entriesOldestFirst())
            if (present.count(name) && name != keep_) candidates_.push_back({std::move(name), true});
    }

    MMBundleCache& cache_;
    std::optional<std::string> keep_;
    std::string folder_;
    std::uint64_t used_;
    bool listed_ = false;
    std::vector<Candidate> candidates_;
    std::size_t next_ = 0;
};

MirabelZip::Allowance MMBundleCache::expansionAllowance(const std::string& name) {
    auto room = std::make_shared<Room>(*this, name);
    auto refused = std::make_shared<bool>(false);
    return [room, refused, name, kind = kind_](std::uint64_t footprint) {
        if (room->fit(footprint)) return true;
        if (!*refused)
            manager().log("refused the %s %s: its bundle does not fit in the %s's %.0f MiB beside the %s it keeps",
                          kind.entry, name.c_str(), kind.cache, mebibytes(kind.maximumBytes), kind.entries);
        *refused = true;
        return false;
    };
}

void MMBundleCache::keepCacheWithinBound() { Room(*this, std::nullopt).fit(0); }

} // namespace quillan::mirabel
