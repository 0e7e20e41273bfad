#pragma once
// Main thread only.
// What module pages keep in Documents is held to one quota for all their files together: every
// file, folder and link of Documents outside the app's own places (src/formats/AppDocuments.h)
// counts, and nothing in those places does, so the app's own saves never meet it.
//
// An entry counts its size rounded up to whole blocks of 4 KiB, and one block at least. The size
// is the one a page wrote, not the room a file system says it takes (tmpfs, ext4 and btrfs each
// say something else, and delayed allocation says it late): a hole in a file counts as written,
// and every empty file, folder or link costs a block, so that no number of them grows Documents
// without bound.
//
// The figure is measured by walking Documents once, then kept up to date with what this run's
// pages change. Runs that share a home write beside one another, so the figure is measured again
// before the run's own growth since it was measured would pass kRemeasureAfter (another run may
// have written meanwhile): runs at once pass the quota by at most that much each. A write is
// refused by the figure kept, at no walk of its own: Documents is walked again first only when
// another run has removed pages' files since the last walk (each run that removes some says so in
// the home's generation file, Library/PageFilesQuota.generation: one small write per removal, one
// small read per refusal), or when the last walk is kRefusalRemeasureInterval old (what else
// removed them is seen then). A page refused again and again thus costs at most one walk an
// interval, on its own account (the bridge's work is the page's). A walk stops once it has counted
// past the quota: since no entry counts less than a block, it looks at some 25,000 entries at most,
// whatever Documents holds.
//
// A folder a page deletes that holds more than kRemovedAtOnce entries is not removed on the main
// thread: unlinking the tens of thousands of files the quota leaves room for waits on the disk for
// seconds. It is moved out of Documents into the run's own temporary folder at once and removed by
// a worker; until it has gone it still counts against the quota, so that what the pages keep on
// the disk stays within it however often they fill and delete.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillan::bridge {

class PageFilesQuota {
public:
    static constexpr std::uint64_t kQuota = 100'000'000;
    static constexpr std::uint64_t kBlock = 4096;
    static constexpr std::uint64_t kRemeasureAfter = 4u << 20;
    static constexpr double kRefusalRemeasureInterval = 10;
    static constexpr std::size_t kRemovedAtOnce = 64;

    // The one figure of this process (it follows the home's Documents when the home changes).
    static PageFilesQuota& shared();

    // What an entry of `size` bytes counts.
    static constexpr std::uint64_t countOf(std::uint64_t size) {
        return size <= kBlock ? kBlock : (size + kBlock - 1) / kBlock * kBlock;
    }
    // What the entry at `path` counts now (a link as a link): 0 when there is none.
    static std::uint64_t countAt(const std::string& path);
    // What the entry at `path` counts with all it holds when a folder, counted until past `stopPast`.
    struct Count {
        std::uint64_t count = 0;
        bool whole = true; // false when the walk stopped past its bound or could not look everywhere
        std::size_t entries = 0; // counted below the folder walked
    };
    static Count countWithin(const std::string& path, std::uint64_t stopPast = kQuota);
    // The pages' files in `documents`: all it holds outside the app's places.
    static Count measure(const std::string& documents, std::uint64_t stopPast = kQuota);
    // The folders on the way from `documents` to `path` (`path` included) that do not exist yet:
    // what making `path` a folder makes.
    static std::vector<std::string> foldersToMake(const std::string& documents, const std::string& path);

    // Whether the pages' files in `documents` may grow by `more`; if not, `refusal` says why.
    bool allows(const std::string& documents, std::uint64_t more, std::string* refusal);
    // What this run's pages changed: counted bytes added (or removed, when negative: the other
    // runs of the home are told).
    void changed(const std::string& documents, std::int64_t count);
    // Pages' files were removed by an amount that could not be counted: the figure is measured
    // again when next asked, and the other runs of the home are told.
    void forget(const std::string& documents);
    // Takes the folder at `path` in `documents`, which counts `count` with all it holds, out of
    // Documents at once and has a worker remove it; it counts against the quota until it has gone
    // (then the other runs of the home are told). False, and nothing changed, when it cannot be
    // moved out. This object must outlive the removal, as the shared one does.
    bool removeFolderAside(const std::string& documents, const std::string& path, std::uint64_t count);
    // What folders taken out of `documents` still hold while a worker removes them.
    std::uint64_t beingRemoved(const std::string& documents) const;

    // The figure as it stands, measuring it first when it is not known (tests).
    std::uint64_t figure(const std::string& documents);
    // The walks of Documents this figure has made (tests).
    std::size_t walks() const { return walks_; }
    // How old the last walk may be before a refusal walks again (tests shorten it).
    void setRefusalRemeasureInterval(double seconds) { refusalRemeasureInterval_ = seconds; }
    // The home's generation file for `documents`, which the runs that share it write as they remove.
    static std::string generationPath(const std::string& documents);

private:
    void remeasure(const std::string& documents);
    // Before a refusal: whether pages' files may have been removed since the last walk.
    bool mayHaveShrunk(const std::string& documents) const;
    // Tells the other runs of the home that this one removed pages' files.
    void announceRemoval(const std::string& documents);
    // A folder taken out of `documents` has gone.
    void folderRemoved(const std::string& documents, std::uint64_t count);

    std::string documents_;
    std::optional<Count> measured_; // the last walk, with this run's changes since
    std::uint64_t grownSinceMeasured_ = 0;
    std::chrono::steady_clock::time_point measuredAt_;
    std::string generation_; // the generation file's text as the last walk began
    std::uint64_t removals_ = 0;
    std::size_t walks_ = 0;
    double refusalRemeasureInterval_ = kRefusalRemeasureInterval;
    std::map<std::string, std::uint64_t> beingRemoved_; // by Documents folder
};

// One change a page makes in Documents: the entries it may make or grow, counted before it and
// again after it, when the difference goes to the quota.
class PageFilesChange {
public:
    PageFilesChange(std::string documents, std::vector<std::string> paths);
    // What the entries count before the change, each.
    const std::vector<std::uint64_t>& before() const { return before_; }
    // Asks the quota for room to grow by `more`; if there is none, `refusal` says why.
    bool reserve(std::uint64_t more, std::string* refusal);
    // The entries counted again: the quota takes what they grew or shrank by.
    void settle();

private:
    std::string documents_;
    std::vector<std::string> paths_;
    std::vector<std::uint64_t> before_;
};

} // namespace quillan::bridge
