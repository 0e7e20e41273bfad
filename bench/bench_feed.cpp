// The feed road: parse, map and store the generated 1,000-item RSS 2.0 feed through FeedParser
// into a fresh store front, beside the bare libxml2 parse + walk of the same bytes in the same run. A second measure adds the save to the SQLite store.
// Each benchmark reports the process's peak resident memory once it has run.
#include "bench/support/feed_document.h"
#include "bench/support/ratio.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "src/content/AbstractParser.h"
#include "src/content/DataStore.h"
#include "src/content/Entities.h"
#include "src/content/FeedParser.h"
#include "src/formats/XMLDocument.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace quillan;

namespace {

void reportPeakMemory(benchmark::State& state) {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_BareLibxml2(benchmark::State& state) {
    const auto& data = bench::generatedRSSFeed();
    for (auto _ : state) benchmark::DoNotOptimize(bench::bareLibxml2ParseAndWalk(data));
    reportPeakMemory(state);
}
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
        state.ResumeTiming();
    }
    reportPeakMemory(state);
}
BENCHMARK(BM_FeedParserAndSave);

} // namespace

int main(int argc, char** argv) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillan-bench-feed-XXXXXX").string();
    char* home = ::mkdtemp(pattern.data());
    if (home) ::setenv("QUILLAN_HOME", home, 1);
    formats::initXMLParser();
    foundation::setCurrentLocaleIdentifier("en_US");
    foundation::setSystemTimeZoneName("UTC");
    // Every story of the document counts.
    content::AbstractParser::setMaxEntries(1000);
    foundation::setLogSink([](const std::string&) {});
    int result = bench::runWithRatio(argc, argv, "feed", "BM_FeedParser", "BM_BareLibxml2");
    if (home) {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    return result;
}
