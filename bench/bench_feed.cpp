// The feed road: parse, map and store the generated 1,000-item RSS 2.0 feed through FeedParser
// into a fresh store front, beside the bare libxml2 parse + walk of the same bytes in the same run.
// A second measure adds the save to the SQLite store ("ratio feed_saved", against the same bare
// parse) in a fresh store file made before the timing. Each benchmark reports the process's peak resident memory once it has run; the road
// over a 10,000-item document also reports its own peak over the memory in use before it, per
// byte of the document, beside the bare parse of that document ("ratio feed (10,000 items)").
// "ratio feed_merge" is the refresh of a stored 20,000-item feed with 20,000 new items against the
// first load of such a feed.
#include "bench/support/feed_document.h"
#include "bench/support/ratio.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/XMLParser.h"
#include "platform/foundation/XMLShape.h"
#include "src/content/AbstractParser.h"
#include "src/content/DataStore.h"
#include "src/content/Entities.h"
#include "src/content/FeedParser.h"
#include "src/content/FeedService.h"
#include "src/formats/XMLDocument.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <string>
#include <string_view>

using namespace quillan;

namespace {

void reportPeakMemory(benchmark::State& state) { state.counters["peak_rss_MB"] = bench::peakResidentMB(); }

// A line of /proc/self/status ("VmRSS", "VmHWM") in bytes; 0 when unreadable.
double statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stod(line.substr(field.size() + 1)) * 1024.0;
    return 0;
}

void BM_BareLibxml2(benchmark::State& state) {
    const auto& data = bench::generatedRSSFeed();
    for (auto _ : state) benchmark::DoNotOptimize(bench::bareLibxml2ParseAndWalk(data));
    reportPeakMemory(state);
}

// The scan that looks at the feed before libxml2 reads it (part of the feed road), alone: it should
// stay a small share of the bare parse.
void BM_XMLShapeScan(benchmark::State& state) {
    const auto& data = bench::generatedRSSFeed();
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    for (auto _ : state) benchmark::DoNotOptimize(foundation::XMLShape::of(bytes, "UTF-8").readable);
}
BENCHMARK(BM_XMLShapeScan);
BENCHMARK(BM_BareLibxml2);

void BM_FeedParser(benchmark::State& state) {
    const auto& data = bench::generatedRSSFeed();
    for (auto _ : state) {
        auto store = content::DataStore::create();
        auto parser = content::FeedParser::initWithData(data);
        parser->setObjectStore(store);
        auto feed = parser->startProcessingData();
        if (!feed) state.SkipWithError("no feed");
        benchmark::DoNotOptimize(feed);
        // The objects stay unsaved: dropping the front's changes keeps the store file out of it.
        store->managedObjectContext()->reset();
    }
    reportPeakMemory(state);
}
BENCHMARK(BM_FeedParser);

void BM_FeedParserAndSave(benchmark::State& state) {
    const auto& data = bench::generatedRSSFeed();
    content::DataStore::wipeout();
    content::DataStore::create()->retrieveEntityIDsForClass("Feed");
    for (auto _ : state) {
        auto store = content::DataStore::create();
        auto parser = content::FeedParser::initWithData(data);
        parser->setObjectStore(store);
        auto feed = parser->startProcessingData();
        store->save();
        benchmark::DoNotOptimize(feed);
        state.PauseTiming();
        feed.reset();
        parser.reset();
        store.reset();
        content::DataStore::wipeout();
        // The next save goes into a fresh file, made (with its tables) outside the timing, as
        // the store's own benchmark does: the measure is the save, not the file's creation.
        content::DataStore::create()->retrieveEntityIDsForClass("Feed");
        state.ResumeTiming();
    }
    reportPeakMemory(state);
}
BENCHMARK(BM_FeedParserAndSave);

const foundation::Data& document10000() {
    static const foundation::Data data = bench::generateRSSFeed(10000);
    return data;
}

// The feed road over 10,000 items. peak_per_document is the most resident memory the road adds
// while it runs, over what was resident when it started, per byte of the document: the store
// objects it makes, the parse and whatever else it holds at its fullest, not the document's own
// bytes (made before). The start is measured once the allocator has handed back the memory that
// earlier benchmarks freed (it would otherwise count as in use before, and be reused by the road
// for free), and the kernel's high-water mark is reset then. It runs once: a second run would
// find the first one's memory still held by the allocator.
void BM_FeedParser10000(benchmark::State& state) {
    const foundation::Data& data = document10000();
    const long long previousCap = content::AbstractParser::maxEntries();
    content::AbstractParser::setMaxEntries(10000);
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = statusBytes("VmRSS");
    for (auto _ : state) {
        auto store = content::DataStore::create();
        auto parser = content::FeedParser::initWithData(data);
        parser->setObjectStore(store);
        auto feed = parser->startProcessingData();
        if (!feed) state.SkipWithError("no feed");
        benchmark::DoNotOptimize(feed);
        store->managedObjectContext()->reset();
    }
    const double peak = statusBytes("VmHWM");
    content::AbstractParser::setMaxEntries(previousCap);
    state.counters["document_MB"] = static_cast<double>(data.size()) / (1024.0 * 1024.0);
    if (peak > before) state.counters["peak_per_document"] = (peak - before) / static_cast<double>(data.size());
    reportPeakMemory(state);
}
BENCHMARK(BM_FeedParser10000)->Unit(benchmark::kMillisecond)->Repetitions(1);

// The bare parse and walk of the same 10,000 items: how the road scales beside it.
void BM_BareLibxml2_10000(benchmark::State& state) {
    const foundation::Data& data = document10000();
    for (auto _ : state) benchmark::DoNotOptimize(bench::bareLibxml2ParseAndWalk(data));
}
BENCHMARK(BM_BareLibxml2_10000)->Unit(benchmark::kMillisecond);

// A refresh of a stored 20,000-item feed with 20,000 new items (none of them stored yet, and the
// cap high enough to keep every stored one behind them), against the first load of such a feed
// into an empty store: both parse, merge and save through the feed service's own road.
constexpr int kMergeItems = 20000;
const char* const kMergeURL = "http://example.com/feed.xml";

const foundation::Data& mergeStored() {
    static const foundation::Data data = bench::generateRSSFeed(kMergeItems, 0);
    return data;
}
const foundation::Data& mergeNew() {
    static const foundation::Data data = bench::generateRSSFeed(kMergeItems, kMergeItems);
    return data;
}

void storeOrFail(benchmark::State& state, const foundation::Data& data) {
    if (auto failure = content::FeedService::storeFeedData(data, kMergeURL, std::string("Merge")))
        state.SkipWithError(failure->localizedDescription().c_str());
}

void freshStore() {
    content::DataStore::wipeout();
    content::DataStore::create()->retrieveEntityIDsForClass("Feed");
}

// Each run starts from a fresh store, holding the stored feed when `refresh`, outside the timing.
void feedIntoStore(benchmark::State& state, bool refresh) {
    const long long previousCap = content::AbstractParser::maxEntries();
    content::AbstractParser::setMaxEntries(2 * kMergeItems);
    for (auto _ : state) {
        state.PauseTiming();
        freshStore();
        if (refresh) storeOrFail(state, mergeStored());
        state.ResumeTiming();
        storeOrFail(state, refresh ? mergeNew() : mergeStored());
    }
    content::AbstractParser::setMaxEntries(previousCap);
    reportPeakMemory(state);
}

void BM_FeedFirstLoad20000(benchmark::State& state) { feedIntoStore(state, false); }
BENCHMARK(BM_FeedFirstLoad20000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FeedRefresh20000(benchmark::State& state) { feedIntoStore(state, true); }
BENCHMARK(BM_FeedRefresh20000)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    // The heap keeps the pages it was given, and large blocks come from it too: otherwise glibc
    // hands the top of the heap back after each parse and the next parse faults it in again,
    // which charges the bare parse (whose frees leave the top free) for the kernel's work and
    // not the measures that keep memory in use between runs.
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    std::string pattern = (std::filesystem::temp_directory_path() / "quillan-bench-feed-XXXXXX").string();
    char* home = ::mkdtemp(pattern.data());
    if (home) ::setenv("QUILLAN_HOME", home, 1);
    foundation::initXMLLibrary();
    foundation::setCurrentLocaleIdentifier("en_US");
    foundation::setSystemTimeZoneName("UTC");
    // Every story of the document counts.
    content::AbstractParser::setMaxEntries(1000);
    foundation::setLogSink([](const std::string&) {});
    int result = bench::runWithRatio(argc, argv, "feed", "BM_FeedParser", "BM_BareLibxml2",
                                     {{"10,000 items", "BM_BareLibxml2_10000", "BM_FeedParser10000"}},
                                     {{"feed_saved", "BM_FeedParserAndSave", "BM_BareLibxml2"},
                                      {"feed_merge", "BM_FeedRefresh20000", "BM_FeedFirstLoad20000"}});
    if (home) {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    return result;
}
