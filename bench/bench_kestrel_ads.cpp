// Parsing a 1 MiB ad stream of 1,000 ads (four blocks of 250, each ad with its texts and a
// full cookie) into the parser, against a bare walk of the same stream: each chunk header read
// and its payload's bytes summed, the least any reader does that looks at every byte. What the
// parser adds is the bounds checks, the UTF-8 checks, the records and the maps.
#include "bench/support/ratio.h"

#include "platform/foundation/FileManager.h"
#include "src/kestrel/KestrelFileCache.h"
#include "src/kestrel/ads/KestrelAdParser.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

using namespace quillan;
using kestrel::KestrelAdParser;

namespace {

// Appends the low bytes of the value, highest first: 250 in two bytes becomes 0x00 0xFA. Higher
// bits that do not fit are dropped silently, so the caller must choose a wide enough field.
void put(foundation::Data& d, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) d.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
// The two-byte prefix counts bytes, not characters, so an accented letter counts as two. The text
// must stay within 65,535 bytes.
void putString(foundation::Data& d, const std::string& text) {
    put(d, text.size(), 2);
    d.insert(d.end(), text.begin(), text.end());
}
// A chunk is a two-byte tag, a four-byte length and the payload. The length leaves out the six
// header bytes, and BM_WalkChunks relies on that to step from one chunk to the next.
void chunk(foundation::Data& out, std::uint16_t tag, const foundation::Data& payload) {
    put(out, tag, 2);
    put(out, payload.size(), 4);
    out.insert(out.end(), payload.begin(), payload.end());
}

const foundation::Data& stream() {
    static const foundation::Data bytes = [] {
        foundation::Data out;
        foundation::Data version;
        put(version, 7, 4);
        chunk(out, KestrelAdParser::kTagVersion, version);
        int id = 0;
        for (int block = 1; block <= 4; ++block) {
            foundation::Data ads;
            put(ads, block, 1);
            // The count has to match the loop below, since the ads follow with nothing else to
            // mark their end.
            put(ads, 250, 2);
            // id runs on across the blocks, from 0 to 999, so no two ads share the number written
            // first.
            for (int i = 0; i < 250; ++i, ++id) {
                put(ads, 100000 + id, 8);
                put(ads, 77, 8);
                // The tail has characters of two and three bytes, so the UTF-8 check sees more
                // than ASCII. The first ad comes to 1,075 bytes in all, which is how 1,000 of them
                // reach about 1 MiB.
                putString(ads, "Ad " + std::to_string(id) + ": " + std::string(480, 'a' + id % 26) + " – ünïcødé");
                putString(ads, "Advertiser " + std::string(270, 'b'));
                put(ads, id % 3, 8);
                put(ads, 5000 + id % 40, 8);
                // 255 is the most a one-byte length can say. The bytes that follow are mixed with
                // the low bits of id, so neighbouring ads do not carry the same cookie.
                put(ads, 255, 1);
                for (int c = 0; c < 255; ++c) ads.push_back(static_cast<std::uint8_t>(c ^ id));
            }
            chunk(out, KestrelAdParser::kTagAdBlock, ads);
        }
        foundation::Data hooks;
        put(hooks, 4, 4);
        for (int block = 1; block <= 4; ++block) {
            // Ties each name to the ad block of the same number: hook1 to block 1, up to hook4 and
            // block 4.
            putString(hooks, "hook" + std::to_string(block));
            put(hooks, block, 1);
            put(hooks, 1, 1);
        }
        chunk(out, KestrelAdParser::kTagHooks, hooks);
        return out;
    }();
    return bytes;
}

void BM_ParseAdStream(benchmark::State& state) {
    const auto& data = stream();
    for (auto _ : state) {
        // A new parser each time starts with empty maps, and its construction and release are part
        // of the measure.
        auto parser = std::make_shared<KestrelAdParser>();
        bool accepted = parser->parseData(&data);
        benchmark::DoNotOptimize(accepted);
        // Being accepted is not enough: the map must also hold all four blocks, or a parser that
        // skipped data would look fast.
        if (!accepted || parser->adBlockMap().size() != 4) state.SkipWithError("the stream was not read");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}

void BM_WalkChunks(benchmark::State& state) {
    const auto& data = stream();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        std::size_t at = 0, chunks = 0;
        while (at + 6 <= data.size()) {
            // Reads the big-endian length that chunk wrote. The bytes are widened to unsigned
            // before shifting, so a high first byte cannot run into the sign bit of an int.
            std::uint32_t length = (std::uint32_t(data[at + 2]) << 24) | (std::uint32_t(data[at + 3]) << 16) |
                                   (std::uint32_t(data[at + 4]) << 8) | data[at + 5];
            at += 6;
            // Compares with what is left instead of adding the length to at, so a huge length
            // cannot wrap around and pass.
            if (length > data.size() - at) break;
            for (std::size_t i = 0; i < length; ++i) sum += data[at + i];
            at += length;
            ++chunks;
        }
        // Without a visible use of the sum the compiler could drop the whole walk.
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(chunks);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}

BENCHMARK(BM_ParseAdStream)->Unit(benchmark::kMicrosecond)->MinTime(1);
BENCHMARK(BM_WalkChunks)->Unit(benchmark::kMicrosecond)->MinTime(1);

} // namespace

int main(int argc, char** argv) {
    // The process id keeps two runs at the same time out of each other's directory.
    std::string home =
        (std::filesystem::temp_directory_path() / ("quillan-bench-kestrel-ads-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(home);
    foundation::setHomeDirectory(home);
    kestrel::KestrelImageCache::createInstanceWithFileCache(kestrel::KestrelFileCache::createInstanceWithApiKey("BENCH"));
    int rc = bench::runWithRatio(argc, argv, "kestrel_ads", "BM_ParseAdStream", "BM_WalkChunks");
    // The caches are let go before their directory is deleted.
    kestrel::KestrelImageCache::resetForTesting();
    kestrel::KestrelFileCache::resetForTesting();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return rc;
}
