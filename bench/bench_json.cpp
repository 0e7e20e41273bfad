// Parses one generated ~1 MB JSON document (objects, arrays, escaped and non-ASCII strings,
// integers, reals, literals, and one large object) with our reader and, on the same bytes,
// with RapidJSON's DOM parser (the baseline) and nlohmann::json. Each reports the process's peak
// resident memory once it has run.
#include "bench/support/ratio.h"
#include "src/formats/JSONDeserializer.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

using quillan::foundation::Data;

// Built on the first call and kept. main prints its size before the benchmarks run, so the
// generation is never timed.
const Data& document() {
    static const Data bytes = [] {
        // The fixed seed makes the document identical on every run. It must be nonzero, since the
        // shifts and xors below would keep zero at zero and pick the same word each time.
        std::uint64_t state = 0x9E3779B97F4A7C15ULL;
        auto next = [&] {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return state;
        };
        const char* words[] = {"feed", "entry", "caf\u00e9", "news", "photo", "map", "\u00fcber", "album",
                               "link", "story", "\u65e5\u672c", "title", "summary", "author", "geo", "media"};
        auto sentence = [&](int n) {
            std::string s;
            for (int i = 0; i < n; ++i) {
                if (i) s += ' ';
                s += words[next() % 16];
                // Four of the 24 values add an escape, so about one word in six has one and most
                // of the text is plain.
                switch (next() % 24) {
                case 0: s += "\\\"quoted\\\""; break;
                case 1: s += "\\n"; break;
                // The doubled backslash puts the six characters of the JSON escape into the
                // document, which leaves the decoding to the parser being timed.
                case 2: s += "\\u00e9"; break;
                case 3: s += "\\/path"; break;
                default: break;
                }
            }
            return s;
        };
        std::string out = "{\"generator\":\"bench\",\"version\":3,\"items\":[";
        int id = 0;
        // The size is checked before each item, so the list ends with the first item that reaches
        // 921,600 bytes. The index object after it brings the document closer to 1 MB.
        while (out.size() < 900 * 1024) {
            if (id) out += ',';
            out += "{\"id\":" + std::to_string(id++);
            out += ",\"title\":\"" + sentence(3 + static_cast<int>(next() % 4)) + "\"";
            // std::to_string writes six decimals, so 1234.5 appears as 1234.500000 and the reader
            // meets long fractions.
            out += ",\"price\":" + std::to_string(static_cast<double>(next() % 100000) / 100.0);
            // Joins a minus sign, a fraction and an exponent in one number: a draw of 417 gives
            // -417.5e-2, which is -4.175.
            out += ",\"rank\":-" + std::to_string(next() % 1000) + ".5e-2";
            out += ",\"tags\":[\"" + sentence(1) + "\",\"" + sentence(1) + "\"]";
            out += std::string(",\"active\":") + (next() % 2 ? "true" : "false");
            out += ",\"parent\":null";
            // The draws are scaled to two decimals and shifted, which gives latitudes from -90 to
            // 89.99 and longitudes from -180 to 179.99.
            out += ",\"geo\":{\"lat\":" + std::to_string(static_cast<double>(next() % 18000) / 100.0 - 90) +
                   ",\"lon\":" + std::to_string(static_cast<double>(next() % 36000) / 100.0 - 180) + "}";
            out += ",\"description\":\"" + sentence(12 + static_cast<int>(next() % 20)) + "\"}";
        }
        out += "],\"index\":{";
        // Puts 3,000 different keys in a single object, where the items above have only a few
        // members each; this shows how a reader copes with a wide object.
        for (int i = 0; i < 3000; ++i) {
            if (i) out += ',';
            out += "\"key" + std::to_string(i) + "\":" + std::to_string(next() % 100000);
        }
        out += "}}";
        return Data(out.begin(), out.end());
    }();
    return bytes;
}

void BM_Quillan(benchmark::State& state) {
    const Data& bytes = document();
    // One deserializer serves all iterations, but each parsed value is freed inside the loop, so
    // tearing the tree down is timed here as it is for the other two readers.
    quillan::formats::JSONDeserializer deserializer;
    for (auto _ : state) {
        auto value = deserializer.deserialize(bytes);
        if (!value) state.SkipWithError("quillan parse failed");
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    // The peak belongs to the whole process and never falls, so it also covers whatever ran
    // earlier in the same process.
    state.counters["peak_rss_MB"] = quillan::bench::peakResidentMB();
}

void BM_RapidJSON(benchmark::State& state) {
    const Data& bytes = document();
    for (auto _ : state) {
        rapidjson::Document doc;
        // The length is passed because the bytes carry no terminating NUL.
        doc.Parse(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (doc.HasParseError()) state.SkipWithError("rapidjson parse failed");
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["peak_rss_MB"] = quillan::bench::peakResidentMB();
}

void BM_Nlohmann(benchmark::State& state) {
    const Data& bytes = document();
    for (auto _ : state) {
        // The last argument turns exceptions off, so a bad document comes back as a discarded
        // value, which the next line tests.
        auto doc = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
        if (doc.is_discarded()) state.SkipWithError("nlohmann parse failed");
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["peak_rss_MB"] = quillan::bench::peakResidentMB();
}

BENCHMARK(BM_Quillan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nlohmann)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    std::printf("document: %zu bytes\n", document().size());
    return quillan::bench::runWithRatio(argc, argv, "json", "BM_Quillan", "BM_RapidJSON",
                                        {{"nlohmann", "BM_Nlohmann"}});
}
