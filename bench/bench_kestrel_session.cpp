// Logging 1,000 events through the public interface, each written to the current-session file as
// the session does (a keyed archive, written atomically), against writing the very same 1,000
// archives with the file manager's atomic write alone: what the session adds is its bookkeeping
// and the encoding of itself.
#include "bench/support/ratio.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/UserDefaults.h"
#include "src/kestrel/KestrelAPI.h"
#include "src/kestrel/KestrelSession.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

using namespace quillan;
using kestrel::KestrelAPI;
using kestrel::KestrelSession;

namespace {

// Both benchmarks use this count, so each timed pass handles 1,000 archives on either side.
constexpr int kEvents = 1000;
constexpr const char* kKey = "Q8M2TZK4RBN7XC5VD3PA";

// Gives 25 names in rotation, so each comes up 40 times in 1,000 events; event 26 is named "event
// 1" again. The position parameter still makes every event different.
std::string eventName(int i) { return "event " + std::to_string(i % 25); }
foundation::Dictionary eventParameters(int i) { return {{"screen", "article"}, {"position", i}}; }

// The order matters: the old session is dropped first, then its files are deleted, and only then
// does a new one start, so it finds nothing from the previous iteration. Waiting for the sends
// keeps work begun by the start out of the timed loop.
void startFresh() {
    KestrelAPI::resetForTesting();
    std::filesystem::remove_all(foundation::libraryDirectory());
    KestrelAPI::startSession(kKey);
    KestrelSession::awaitSends(10);
}

void BM_SessionLogEvents(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        startFresh();
        state.ResumeTiming();
        // Building the names and parameters is timed here, while the other benchmark gets finished
        // archives.
        for (int i = 0; i < kEvents; ++i) KestrelAPI::logEvent(eventName(i), eventParameters(i));
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

// The archives the session writes, made once outside the timing.
const std::vector<foundation::Data>& sameArchives() {
    static const std::vector<foundation::Data> archives = [] {
        std::vector<foundation::Data> out;
        // A single session grows through the loop and is archived after each event, so the first
        // archive holds one event and the last holds 1,000. The files get larger as the log does,
        // and the baseline has to write that same growth.
        auto session = std::make_shared<KestrelSession>(kKey, "1.0");
        for (int i = 0; i < kEvents; ++i) {
            session->recordEvent(eventName(i), eventParameters(i));
            out.push_back(*foundation::KeyedArchiver::archivedDataWithRootObject(
                std::static_pointer_cast<const foundation::Coding>(session)));
        }
        return out;
    }();
    return archives;
}

void BM_WriteArchives(benchmark::State& state) {
    // Fetched before the loop, so the first call's encoding is not timed.
    const auto& archives = sameArchives();
    // Every archive replaces the same file, as successive saves of one session do.
    std::string path = foundation::stringByAppendingPathComponent(foundation::libraryDirectory(), ".bench.archive");
    auto& files = foundation::FileManager::defaultManager();
    for (auto _ : state)
        for (const auto& archive : archives) files.writeAtomically(path, archive);
    state.SetItemsProcessed(state.iterations() * kEvents);
}

BENCHMARK(BM_SessionLogEvents)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_WriteArchives)->Unit(benchmark::kMillisecond)->MinTime(2);

} // namespace

int main(int argc, char** argv) {
    std::string home =
        (std::filesystem::temp_directory_path() / ("quillan-bench-kestrel-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(home);
    // This must come before any benchmark runs: startFresh deletes the whole library directory,
    // which has to lie inside this temporary home.
    foundation::setHomeDirectory(home);
    int rc = bench::runWithRatio(argc, argv, "kestrel_session", "BM_SessionLogEvents", "BM_WriteArchives");
    KestrelAPI::resetForTesting();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return rc;
}
