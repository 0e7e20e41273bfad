// Choosing the ad for a slot among 1,000 cached ads of its type, each with target keywords, a
// block list and slot names: the candidate list read from the ad database, every ad rule, keyword
// targeting and the weighted draw; against the bare SQLite query the choice starts from (the same
// rows, every column read).
#include "bench/support/ratio.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/network/NetworkReachability.h"
#include "src/mirabel/ads/MMCachedAdDatabase.h"
#include "src/mirabel/ads/MirabelAdServer.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

using namespace quillan;
using namespace quillan::mirabel;

namespace {

// Sets both how many ads the fill inserts and how many rows the bare query must return;
// BM_CandidateQuery reports an error when the two differ.
constexpr int kAds = 1000;

// Names 40 columns, the same number as the loop bound in BM_CandidateQuery, so a column added or
// dropped here has to change that bound too. The slot type 2 in the WHERE clause is the one the
// fill gives its ads and feedSlot() asks for.
constexpr const char* kCandidates =
    "SELECT adID, fetchTimestamp, lastModTimestamp, lastDisplayTimestamp, adType, adSlotType, adClipType, width, "
    "height, expandedWidth, expandedHeight, image, imageName, clickThroughURLString, htmlResources, otherResources, "
    "impressions, maxImpressions, maxRunImpressions, startTimestamp, endTimestamp, displayTimeSlices, blockList, "
    "slotTargetKey, slotTargetNames, slotTargetKeywords, avcClassName, mainFile, expandedMainFile, expandedTitle, "
    "isTest, adVersion, minimumNetwork, displaysCloseButton, closeButtonLibID,closeButtonOrientation,adWeight,"
    "trackingPixels,notForAdRotation,transparentBackground FROM cachedAds WHERE impressions < maxImpressions and "
    "adSlotType = 2 ORDER BY lastDisplayTimestamp ASC;";

// A cache as a busy campaign leaves it: 1,000 banners, each with its folder, keywords it targets,
// a block list, the slots it may run in, a daily window and a run cap.
std::shared_ptr<MirabelAdServer> server() {
    // The lambda runs once, on the first call, and later calls hand back the same filled server.
    // Any failed step aborts the process, because timings over a half-filled cache would mean
    // nothing.
    static std::shared_ptr<MirabelAdServer> made = [] {
        // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
        // buffer, and home holds the real folder name afterwards.
        std::string home = (std::filesystem::temp_directory_path() / "quillan-bench-mirabel-select-XXXXXX").string();
        if (!::mkdtemp(home.data())) std::abort();
        // Home folder, clock and reachability are all put in place before the shared server is
        // first asked for, so whatever it takes from them while starting is already the fixed
        // value and not the machine's own.
        foundation::setHomeDirectory(home);
        foundation::Clock::useVirtual(foundation::Date{700000000});
        auto flags = std::make_shared<network::FixedReachabilityFlagSource>();
        flags->setFlags("0.0.0.0", network::kReachabilityFlagsReachable);
        network::NetworkReachabilityTarget::setFlagSource(flags);
        auto s = MirabelAdServer::sharedServer();
        if (!s || !s->adDB()) std::abort();
        auto db = s->adDB();
        db->database().exec("PRAGMA synchronous = OFF;", nullptr); // only to fill it quickly
        // One transaction around the fill; without it SQLite would commit each of the 1,000
        // inserts separately.
        db->database().exec("BEGIN;", nullptr);
        for (int i = 0; i < kAds; ++i) {
            const std::string id = "ad-" + std::to_string(i);
            // The remainders spread the ads over different weights and targets. Ad 43, for
            // example, gets weight 1 + 43 % 5 = 4, slot iphone_7 and keywords topic3, news* and
            // region-1. All ads share iphone_feed, news* and the block list.
            foundation::Dictionary keys{
                {"adID", id},
                {"adSlotType", 2},
                {"mainFile", "index.html"},
                {"adWeight", 1 + i % 5},
                {"maxRunImpressions", 50},
                {"slotTargetNames", foundation::Array{"iphone_feed", "iphone_news", "iphone_" + std::to_string(i % 9)}},
                {"slotTargetKeywords",
                 foundation::Array{"topic" + std::to_string(i % 40), "news*", "region-" + std::to_string(i % 7)}},
                {"blockList", foundation::Array{"adult", "gambl*"}},
                {"displayTimeSlices", foundation::Array{foundation::Value(foundation::Dictionary{{"startTime", 0}})}},
                {"htmlResources", foundation::Dictionary{{"banner", "index.html"}}},
            };
            auto ad = MMCachedAd::initWithDictionary(keys);
            if (!db->insertCachedAd(*ad)) std::abort();
            // Gives the ad a folder named after its id; create_directories also makes missing
            // parents, so the first ad creates the cache folder itself.
            std::filesystem::create_directories(MirabelAdServer::cachedAdsFolderPath() + "/" + id);
        }
        db->database().exec("COMMIT;", nullptr);
        return s;
    }();
    return made;
}

// The request matches the fill on purpose: all ads list iphone_feed, "newsroom" begins with the
// stem of their news* keyword, and topic3 is carried by the 25 ads whose number leaves 3 when
// divided by 40.
MMAdSlot feedSlot() {
    MMAdSlot slot;
    slot.adSlotType = 2;
    slot.adSlotKey = "iphone_feed";
    slot.adSlotKeywords = {"newsroom", "topic3"};
    slot.adBlockKeywords = {"politics"};
    return slot;
}

void BM_ChooseAdForSlot(benchmark::State& state) {
    auto s = server();
    const MMAdSlot slot = feedSlot();
    for (auto _ : state) {
        auto ad = s->nextAdForAdView(slot);
        if (!ad) state.SkipWithError("no ad chosen");
        benchmark::DoNotOptimize(ad);
    }
}

void BM_CandidateQuery(benchmark::State& state) {
    // Borrows the connection the ad database already holds, so the bare query reads the same file
    // through the same SQLite page cache.
    sqlite3* db = server()->adDB()->database().handle();
    for (auto _ : state) {
        sqlite3_stmt* statement = nullptr;
        // Preparing and finalizing sit inside the loop, so an iteration pays for compiling the SQL
        // as well as for reading the rows.
        sqlite3_prepare_v2(db, kCandidates, -1, &statement, nullptr);
        int rows = 0;
        std::size_t checksum = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int column = 0; column < 40; ++column) {
                // Reads a value by its stored type, so SQLite converts nothing. A NULL column
                // falls to the default case and adds 0. The sum exists so that the reads have a
                // visible result.
                switch (sqlite3_column_type(statement, column)) {
                case SQLITE_TEXT: checksum += static_cast<std::size_t>(sqlite3_column_bytes(statement, column)); break;
                case SQLITE_BLOB: checksum += static_cast<std::size_t>(sqlite3_column_bytes(statement, column)); break;
                case SQLITE_FLOAT: checksum += static_cast<std::size_t>(sqlite3_column_double(statement, column)); break;
                default: checksum += static_cast<std::size_t>(sqlite3_column_int64(statement, column));
                }
            }
            ++rows;
        }
        sqlite3_finalize(statement);
        if (rows != kAds) state.SkipWithError("rows not read");
        benchmark::DoNotOptimize(checksum);
    }
}

BENCHMARK(BM_ChooseAdForSlot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CandidateQuery)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // The empty sink comes first, so log lines from the fill and from the timed choices are
    // dropped.
    foundation::setLogSink([](const std::string&) {});
    // Fills the cache now, which keeps the 1,000 inserts out of whichever benchmark runs first.
    server();
    int status = quillan::bench::runWithRatio(argc, argv, "mirabel_select", "BM_ChooseAdForSlot", "BM_CandidateQuery");
    std::error_code ignored;
    // The error_code overload does not throw when the folder can't be removed, so the exit status
    // remains that of the benchmark run.
    std::filesystem::remove_all(foundation::homeDirectory(), ignored);
    return status;
}
