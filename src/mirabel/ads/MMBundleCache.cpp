/*
 * Keeps a folder of ad bundles within a byte limit, with the server's list as the order of
 * priority. A new bundle goes through an Admission: it measures the room on creation, its
 * allowance turns down a footprint that is too large, and makeRoom evicts lesser entries before
 * the bundle goes in. Refusals are saved in the user defaults with version and size, so that
 * refusedForRoom can tell later whether another fetch is worthwhile. The folder, limit, key and
 * log wording come from kind_, while the entry rows are reached through methods such as
 * haveEntryNamed and deleteEntryRow.
 */
#include "src/mirabel/ads/MMBundleCache.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/Value.h"
#include "src/mirabel/ads/MMCachedAd.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"

#include <algorithm>

namespace quillan::mirabel {

using foundation::Dictionary;
using foundation::Value;

namespace {

double mebibytes(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

bool removeOrphan(const std::string& folder, const std::string& name) {
    manager().logDebugOrInternal("deleting orphaned item from cache folder: %s", name.c_str());
    std::string why;
    if (MirabelZip::removeItem(folder + "/" + name, &why)) return true;
    manager().logInternal("could not delete %s from the cache folder: %s", name.c_str(), why.c_str());
    return false;
}

std::vector<std::string> cacheEntries(const std::string& folder) {
    auto entries = foundation::FileManager::defaultManager().contentsOfDirectoryAtPath(folder);
    // A folder that cannot be listed counts as empty, so the loops over it do nothing.
    return entries ? *entries : std::vector<std::string>{};
}

Dictionary storedRefusals(const char* key) {
    return foundation::UserDefaults::standardUserDefaults()->dictionaryForKey(key);
}

// Refusals are saved entry by entry: runs sharing the home each keep theirs.
void storeRefusal(const char* key, const std::string& name, Value refusal) {
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    defaults->setDictionaryEntry(key, name, std::move(refusal));
    defaults->synchronize();
}

} // namespace

// ---- Folder -----------------------------------------------------------------------------------------------

void MMBundleCache::cleanUpCacheFolder() {
    const std::string folder = kind_.folder();
    // An item goes when it has no row and its name does not begin with the database file's name.
    for (const auto& name : cacheEntries(folder))
        // The database's own files (its journal included) are never cleaned away.
        if (!foundation::hasPrefix(name, kind_.databaseFile) && !haveEntryNamed(name)) removeOrphan(folder, name);
}

void MMBundleCache::emptyCacheFolder() {
    const std::string folder = kind_.folder();
    // Unlike cleanUpCacheFolder this spares nothing, the database's files included.
    for (const auto& name : cacheEntries(folder)) removeOrphan(folder, name);
}

bool MMBundleCache::evict(const std::string& name) {
    auto folder = cacheFolderPath(kind_.folder(), name);
    // The row goes before the folder. If the row cannot be deleted, the entry stays whole; if the
    // folder then cannot be removed, it is an orphan that cleanUpCacheFolder can pick up. The
    // result therefore speaks for the row, not for the disk space.
    if (!folder || !deleteEntryRow(name)) return false;
    std::string why;
    if (!MirabelZip::removeItem(*folder, &why))
        manager().logInternal("error deleting cached %s folder (%s): %s", kind_.entry, name.c_str(), why.c_str());
    return true;
}

void MMBundleCache::removeFolderWithoutRow(const std::string& name) {
    auto folder = cacheFolderPath(kind_.folder(), name);
    // Acts only on a folder that exists and has no row; an entry whose row was written is left
    // alone.
    if (!folder || !foundation::FileManager::defaultManager().fileExistsAtPath(*folder) || haveEntryNamed(name)) return;
    manager().logInternal("removing the %s %s: its record could not be written", kind_.entry, name.c_str());
    removeOrphan(kind_.folder(), name);
}

// ---- Room -----------------------------------------------------------------------------------------------------

std::size_t MMBundleCache::rank(const std::string& name) const {
    // A lower rank means a higher priority. A name the server does not list gets the list's size,
    // which places it behind the listed ones.
    for (std::size_t i = 0; i < serverOrder_.size(); ++i)
        if (serverOrder_[i].first == name) return i;
    return serverOrder_.size();
}

// The most bytes `name` could take if everything that may yield did. With a limit of 100, a listed
// order of A, B, C and sizes 30, 20 and 40, B may replace itself and C but not A, so 30 is kept
// and the room is 70.
std::uint64_t MMBundleCache::roomFor(const std::string& name) {
    const std::string folder = kind_.folder();
    const std::set<std::string> inUse = entriesInUse();
    const std::size_t place = rank(name);
    // What the folder holds, less what may make way for `name` (its own folder, which the new one
    // replaces, included).
    std::uint64_t kept = MirabelZip::footprint(folder);
    for (const auto& entry : cacheEntries(folder)) {
        // The database, entries in use and entries with a row that the server lists earlier stay;
        // a folder without a row does not.
        const bool stays = entry != name && (foundation::hasPrefix(entry, kind_.databaseFile) || inUse.count(entry) ||
                                             (rank(entry) < place && haveEntryNamed(entry)));
        // The sizes are measured one after another and may not add up to the total; the min keeps
        // the unsigned subtraction from wrapping.
        if (!stays) kept -= std::min(kept, MirabelZip::footprint(folder + "/" + entry));
    }
    return kept < kind_.maximumBytes ? kind_.maximumBytes - kept : 0;
}

// Lists what may go, least valuable first: folders without a row, then unlisted entries from the
// oldest, then listed ones from the end of the server's list. With an incoming entry, the listed
// ones stop just behind its place.
std::vector<MMBundleCache::Candidate> MMBundleCache::evictionOrder(const std::optional<std::string>& incoming) {
    const std::string folder = kind_.folder();
    const std::set<std::string> inUse = entriesInUse();
    std::vector<Candidate> order;
    std::set<std::string> rowed;
    for (const auto& name : cacheEntries(folder)) {
        // The database, the incoming entry and entries in use are never candidates.
        if (foundation::hasPrefix(name, kind_.databaseFile) || name == incoming || inUse.count(name)) continue;
        if (haveEntryNamed(name)) rowed.insert(name);
        else order.push_back({name, false, MirabelZip::footprint(folder + "/" + name)});
    }
    auto take = [&](const std::string& name) {
        // Erasing from `rowed` offers a name at most once and passes over rows that have no folder
        // here.
        if (rowed.erase(name)) order.push_back({name, true, MirabelZip::footprint(folder + "/" + name)});
    };
    for (const auto& name : entriesOldestFirst())
        if (rank(name) == serverOrder_.size()) take(name);
    // An unlisted incoming entry ranks at the list's size, so the loop below takes no listed entry
    // for it.
    const std::size_t place = incoming ? rank(*incoming) : 0;
    // Tests before decrementing, since the index is unsigned: it runs from size - 1 down to 0 and
    // skips an empty list.
    for (std::size_t i = serverOrder_.size(); i-- > 0;)
        if (!incoming || i > place) take(serverOrder_[i].first);
    return order;
}

bool MMBundleCache::remove(const std::vector<Candidate>& candidates, const std::optional<std::string>& incoming) {
    const std::string folder = kind_.folder();
    bool all = true;
    for (const auto& candidate : candidates) {
        if (!candidate.hasRow) {
            // The removal stands left of && so that it still runs after an earlier failure.
            all = removeOrphan(folder, candidate.name) && all;
            continue;
        }
        if (!evict(candidate.name)) {
            all = false;
            continue;
        }
        if (incoming)
            manager().log("removed the %s %s (%.1f MiB) to make room for the %s %s in the %s's %.0f MiB", kind_.entry,
                          candidate.name.c_str(), mebibytes(candidate.bytes), kind_.entry, incoming->c_str(),
                          kind_.cache, mebibytes(kind_.maximumBytes));
        else
            manager().log("removed the %s %s (%.1f MiB) to keep the %s within %.0f MiB", kind_.entry,
                          candidate.name.c_str(), mebibytes(candidate.bytes), kind_.cache, mebibytes(kind_.maximumBytes));
        // Made way for one the server lists earlier: fetched again only once it would fit.
        if (const std::size_t at = rank(candidate.name); at < serverOrder_.size())
            rememberRefusal(candidate.name, serverOrder_[at].second, candidate.bytes);
    }
    return all;
}

// Brings the folder back under its limit without a new entry in view. With a limit of 100, 130
// used and candidates of 20, 15 and 40, the first two go and 95 remain. Entries in use are not
// offered, so the folder can stay above the limit while they are.
void MMBundleCache::keepCacheWithinBound() {
    std::uint64_t used = MirabelZip::footprint(kind_.folder());
    std::vector<Candidate> going;
    for (auto& candidate : evictionOrder(std::nullopt)) {
        if (used <= kind_.maximumBytes) break;
        used -= std::min(used, candidate.bytes);
        going.push_back(std::move(candidate));
    }
    remove(going, std::nullopt);
}

MMBundleCache::Admission MMBundleCache::admit(const std::string& name, int version) {
    return Admission(*this, name, version);
}

// The room is computed from name_ because the parameter has been moved from by then; name_ must
// therefore be declared before room_ in the class.
MMBundleCache::Admission::Admission(MMBundleCache& cache, std::string name, int version)
    : cache_(cache), name_(std::move(name)), version_(version), room_(cache.roomFor(name_)) {}

MirabelZip::Allowance MMBundleCache::Admission::allowance() {
    // Captures this, so the Admission must outlive the allowance. The room is the one measured at
    // creation, not measured anew.
    return [this](std::uint64_t footprint) {
        if (footprint <= room_) return true;
        refuse(footprint);
        return false;
    };
}

bool MMBundleCache::Admission::makeRoom(std::uint64_t bytes) {
    // A refusal is final for this Admission, including one made by the allowance.
    if (refused_) return false;
    const Kind& kind = cache_.kind_;
    const std::string folder = kind.folder();
    // The folder of the entry is replaced: what it takes now comes free.
    const std::uint64_t replaced = MirabelZip::footprint(folder + "/" + name_);
    // Measured anew at each call, so it shows what evictions really freed. With 90 in the folder,
    // 20 of it the entry's old copy, and 45 incoming, it gives 115.
    auto usedAfter = [&] {
        const std::uint64_t used = MirabelZip::footprint(folder);
        return used - std::min(used, replaced) + bytes;
    };
    std::uint64_t after = usedAfter();
    std::vector<Candidate> going;
    if (after > kind.maximumBytes) {
        for (auto& candidate : cache_.evictionOrder(name_)) {
            after -= std::min(after, candidate.bytes);
            going.push_back(std::move(candidate));
            if (after <= kind.maximumBytes) break;
        }
    }
    // Decided before anything goes: a bundle that cannot fit removes nothing.
    if (after > kind.maximumBytes || (!cache_.remove(going, name_) && usedAfter() > kind.maximumBytes)) {
        refuse(bytes);
        return false;
    }
    cache_.forgetRefusal(name_);
    return true;
}

void MMBundleCache::Admission::refuse(std::uint64_t bytes) {
    // The allowance and makeRoom can both end here; the log line and the saved refusal are made
    // once.
    if (refused_) return;
    refused_ = true;
    const Kind& kind = cache_.kind_;
    manager().log("refused the %s %s: its bundle does not fit in the %s's %.0f MiB beside the %s it keeps", kind.entry,
                  name_.c_str(), kind.cache, mebibytes(kind.maximumBytes), kind.entries);
    cache_.rememberRefusal(name_, version_, bytes);
}

// ---- Refusals -------------------------------------------------------------------------------------------------

void MMBundleCache::setServerOrder(std::vector<std::pair<std::string, int>> entries) {
    serverOrder_ = std::move(entries);
    std::set<std::string> listed;
    for (const auto& entry : serverOrder_) listed.insert(entry.first);
    // A refusal for an entry the server no longer lists has no further use and would otherwise
    // stay in the defaults.
    forgetRefusalsExcept(listed);
}

void MMBundleCache::forgetRefusalsExcept(const std::set<std::string>& names) {
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    bool changed = false;
    for (const auto& name : storedRefusals(kind_.refusalsKey).keys())
        if (!names.count(name)) {
            defaults->removeDictionaryEntry(kind_.refusalsKey, name);
            changed = true;
        }
    if (changed) defaults->synchronize();
}

bool MMBundleCache::refusedForRoom(const std::string& name, int version) {
    const Dictionary refusals = storedRefusals(kind_.refusalsKey);
    const Value* refusal = refusals.find(name);
    // Another version may have another size, so an old refusal does not count against it.
    if (!refusal || !refusal->isDictionary() || (*refusal)["version"].integerValue() != version) return false;
    const long long bytes = (*refusal)["bytes"].integerValue();
    // The saved size is compared with the room there is now: 60 is still refused at a room of 50
    // but no longer at 70. Checking for a positive number first keeps a negative one from turning
    // into a huge unsigned size.
    return bytes > 0 && static_cast<std::uint64_t>(bytes) > roomFor(name);
}

void MMBundleCache::rememberRefusal(const std::string& name, int version, std::uint64_t bytes) {
    storeRefusal(kind_.refusalsKey, name,
                 Value(Dictionary{{"version", Value(version)}, {"bytes", Value(static_cast<long long>(bytes))}}));
}

void MMBundleCache::forgetRefusal(const std::string& name) {
    // Also when this run never saw it: another sharing the home may have saved it meanwhile.
    storeRefusal(kind_.refusalsKey, name, Value());
}

} // namespace quillan::mirabel
