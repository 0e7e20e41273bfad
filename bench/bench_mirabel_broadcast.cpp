// One upload of 10,000 queued tracking events: the queue read back into tracked events, grouped
// into runs, written as a BroadcastData record and compressed with zlib, against a bare SELECT of
// the same rows (every column read) plus zlib's compress of as many bytes (the baseline).
#include "bench/support/ratio.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "src/mirabel/tracking/MMBroadcaster.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"
#include "src/mirabel/tracking/MirabelTrackedEventDatabase.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

using namespace quillan;
using namespace quillan::mirabel;

namespace {

constexpr int kEvents = 10000;

// A queue as a few weeks of use leave it: runs of 50 events, most of them plain with a value or
// two, one in ten an ad view with its slot, version and visited links.
MirabelTrackedEventDatabase& queue() {
    // The database is made once and deliberately never deleted, so it stays open for both
    // benchmarks until the process ends.
    static MirabelTrackedEventDatabase* db = [] {
        std::string home = (std::filesystem::temp_directory_path() / "quillan-bench-mirabel-XXXXXX").string();
        // mkdtemp overwrites the six X's in place with a unique name, so home then holds the real
        // path. It has to be set as the home before the database is constructed.
        if (!::mkdtemp(home.data())) std::abort();
        foundation::setHomeDirectory(home);
        // A fixed clock keeps the current time out of the generated data. It lies after every
        // event below, the latest of which is stamped 600,716,743.
        foundation::Clock::useVirtual(foundation::Date{700000000});
        auto* made = new MirabelTrackedEventDatabase();
        made->database().exec("PRAGMA synchronous = OFF;", nullptr); // only to fill it quickly
        for (int i = 0; i < kEvents; ++i) {
            MirabelTrackedEvent event;
            // Integer division gives 200 runs of 50 events, starting an hour apart. Event 125
            // falls in run 600,007,200 with a duration of 25 * 7 = 175, so its timestamp is
            // 600,007,375.
            const std::uint32_t run = 600000000u + static_cast<std::uint32_t>(i / 50) * 3600u;
            event.runID = run;
            event.runDuration = static_cast<std::uint32_t>(i % 50) * 7;
            event.timestamp = foundation::Date{static_cast<double>(run + event.runDuration)};
            event.connStatus = i % 3 ? "WiFiConnected" : "CDNConnected";
            // This test must come before the one for 10, because every multiple of 50 is also a
            // multiple of 10. The result is 200 run starts, 800 ad views and 9,000 plain events.
            if (i % 50 == 0) {
                event.eventType = "MMRunStartEvent";
            } else if (i % 10 == 0) {
                event.eventType = "MMAdViewed";
                event.adID = "ad-" + std::to_string(i % 37);
                event.adExit = 2;
                event.userDuration = 12;
                event.stringValues = foundation::Dictionary{{"MMAdSlot", "iphone_feed"}, {"MMAdVersion", "3"}};
                event.durationValues = foundation::Dictionary{{"MMAdViewDuration", 12.5}};
                const double t = event.timestamp->seconds;
                // The two entries are a visited link and the closing of the browser eight seconds
                // later, so this column holds a nested list and costs more to read back than the
                // plain ones.
                event.breadcrumbs = foundation::Array{
                    foundation::Value(foundation::Dictionary{{"URL", "http://example.org/offer"}, {"Timestamp", t}}),
                    foundation::Value(foundation::Dictionary{{"URL", "MMEmbeddedBrowserClosed"}, {"Timestamp", t + 8}})};
            } else {
                event.eventType = i % 2 ? "ArticleOpened" : "TabSelected";
                event.stringValues = foundation::Dictionary{{"section", "news"}};
                // i % 4 == 1 is true only for odd i, so just half of the ArticleOpened events
                // carry a position: 13 has one, 11 does not.
                if (i % 4 == 1) event.numericValues = foundation::Dictionary{{"position", i % 20}};
            }
            // Stops at once on a failed insert, since a shorter queue would make both benchmarks
            // measure something else.
            if (!made->insertTrackedEventToQueue(event)) std::abort();
        }
        return made;
    }();
    return *db;
}

// Both benchmarks compress through this function, so zlib's cost is the same on either side of the
// ratio.
foundation::Data compressed(const foundation::Data& bytes) {
    // compressBound gives the largest size the result can have, so compress cannot run out of
    // room. length goes in as the capacity and comes back as the real size, to which the buffer is
    // then cut.
    uLongf length = compressBound(static_cast<uLong>(bytes.size()));
    foundation::Data out(length);
    if (compress(out.data(), &length, bytes.data(), static_cast<uLong>(bytes.size())) != Z_OK) std::abort();
    out.resize(length);
    return out;
}

// The serialized upload, for the baseline's byte count and content.
const foundation::Data& serializedUpload() {
    // The first call also fills the queue. The record is encoded the same way as in
    // BM_ReadGroupEncodeCompress but left uncompressed.
    static const foundation::Data bytes = [] {
        auto events = queue().retrieveQueuedEvents();
        return encodeRecord(MMBroadcaster::sharedInstance()->broadcastDataForEvents(*events));
    }();
    return bytes;
}

void BM_ReadGroupEncodeCompress(benchmark::State& state) {
    auto& db = queue();
    auto broadcaster = MMBroadcaster::sharedInstance();
    std::size_t size = 0;
    for (auto _ : state) {
        auto events = db.retrieveQueuedEvents();
        // Every iteration expects the full queue again, so reading it must not mark the events as
        // sent or remove them.
        if (!events || events->size() != kEvents) state.SkipWithError("queue not read");
        foundation::Data upload = compressed(encodeRecord(broadcaster->broadcastDataForEvents(*events)));
        size = upload.size();
        benchmark::DoNotOptimize(upload);
    }
    // Reports the size from the last iteration.
    state.counters["compressed bytes"] = static_cast<double>(size);
}

void BM_SelectAndZlib(benchmark::State& state) {
    // Borrowed from the queue's own open database, so it must not be closed here.
    sqlite3* db = queue().database().handle();
    const foundation::Data& bytes = serializedUpload();
    for (auto _ : state) {
        sqlite3_stmt* statement = nullptr;
        // Preparing and finalizing are timed in every iteration. If the statement cannot be
        // prepared it stays null, no row is stepped, and the row count below reports the failure.
        sqlite3_prepare_v2(db,
                           "SELECT dbID, timestamp, eventType, adID, connStatus, latitude, longitude, altitude, "
                           "horizontalAccuracy, verticalAccuracy, isFirstEver, isFirstForMonth, isFirstForDay, "
                           "isFirstForHour, countForMonth, countForDay, countForHour, runID, runNumber, runDuration, "
                           "adExit, userCount, userDuration, userDict, stringValues, numericValues, durationValues, "
                           "breadcrumbs, appVersion, systemVersion, hardwareVersion, eventID, adChildAdID, "
                           "adParentAdID, adIsAClone FROM v2TrackedEvents WHERE wasBroadcast = 0 ORDER BY dbID;",
                           -1, &statement, nullptr);
        int rows = 0;
        std::size_t checksum = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            // 35 is the number of columns in the SELECT and has to change with it: too low leaves
            // columns unread, too high asks for ones that do not exist.
            for (int column = 0; column < 35; ++column) {
                // Fetching each value in its own type makes SQLite decode it. Text adds its byte
                // length, and a NULL falls to the default case and adds 0.
                switch (sqlite3_column_type(statement, column)) {
                case SQLITE_TEXT: checksum += static_cast<std::size_t>(sqlite3_column_bytes(statement, column)); break;
                case SQLITE_FLOAT: checksum += static_cast<std::size_t>(sqlite3_column_double(statement, column)); break;
                default: checksum += static_cast<std::size_t>(sqlite3_column_int64(statement, column));
                }
            }
            ++rows;
        }
        sqlite3_finalize(statement);
        if (rows != kEvents) state.SkipWithError("rows not read");
        // Compresses the record made beforehand, not the rows just read, so grouping and encoding
        // count only against the other benchmark.
        foundation::Data upload = compressed(bytes);
        benchmark::DoNotOptimize(checksum);
        benchmark::DoNotOptimize(upload);
    }
}

BENCHMARK(BM_ReadGroupEncodeCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectAndZlib)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Silences the log before the queue is filled, so no log lines are written during the setup or
    // the timing.
    foundation::setLogSink([](const std::string&) {});
    // Asking for the size here fills the queue and encodes the record before any benchmark starts.
    std::printf("queue: %d events, serialized upload %zu bytes\n", kEvents, serializedUpload().size());
    int status = quillan::bench::runWithRatio(argc, argv, "mirabel_broadcast", "BM_ReadGroupEncodeCompress",
                                              "BM_SelectAndZlib");
    std::error_code ignored;
    // The home is the temporary directory only because queue() has set it, which the printf above
    // makes sure of. Without that earlier call this would delete whatever directory the home was
    // by default.
    std::filesystem::remove_all(foundation::homeDirectory(), ignored);
    return status;
}
