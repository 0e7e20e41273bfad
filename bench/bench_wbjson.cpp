// The bridge's JSON reader and writer on one generated ~1 MB document (objects, arrays, escaped
// and non-ASCII strings, integers, decimals, literals, one large object), beside RapidJSON's DOM
// reader and its writer on the same bytes: reading, writing, and both.
#include "bench/support/ratio.h"
#include "src/bridge/WBJSON.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

using quillan::bridge::WBJsonParser;
using quillan::bridge::WBJsonWriter;
using quillan::foundation::Value;

// Generated on first use and then shared, so both libraries read the same text. Objects are
// appended as JSON source, not through either writer, which keeps the input independent of the
// code being measured.
const std::string& document() {
    static const std::string text = [] {
        // A xorshift generator with a fixed start value, so runs of one build get the same
        // document. The state must not be zero, because shifts and XOR would then yield zero for
        // good.
        std::uint64_t state = 0x2545F4914F6CDD1DULL;
        auto next = [&] {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return state;
        };
        const char* words[] = {"harbour", "guide", "caf\u00e9", "pier", "ferry", "map", "\u00fcber", "tide",
                               "link", "walk", "\u65e5\u672c", "title", "summary", "quay", "geo", "lighthouse"};
        auto sentence = [&](int n) {
            std::string s;
            for (int i = 0; i < n; ++i) {
                if (i) s += ' ';
                s += words[next() % 16];
                switch (next() % 24) {
                case 0: s += "\\\"quoted\\\""; break;
                case 1: s += "\\n"; break;
                case 2: s += "\\u00e9"; break;
                case 3: s += "\\/path"; break;
                default: break;
                }
            }
            return s;
        };
        std::string out = "{\"module\":\"Guide\",\"version\":3,\"pages\":[";
        int id = 0;
        // Size is tested before a page is added, so the list ends with the first page that reaches
        // 921,600 bytes; the index below brings the total up towards 1 MB.
        while (out.size() < 900 * 1024) {
            // The id doubles as the test for a first element: it is 0 just once, when no comma is
            // wanted.
            if (id) out += ',';
            out += "{\"id\":" + std::to_string(id++);
            out += ",\"title\":\"" + sentence(3 + static_cast<int>(next() % 4)) + "\"";
            // Adding 10 keeps the fraction at two digits, 10 to 99: draws of 1234 and 5 give
            // 1234.15.
            out += ",\"fare\":" + std::to_string(next() % 10000) + "." + std::to_string(next() % 90 + 10);
            // Combines sign, fraction and exponent in one number: a draw of 123 gives -123.5e-2,
            // which is -1.235.
            out += ",\"rank\":-" + std::to_string(next() % 1000) + ".5e-2";
            out += ",\"tags\":[\"" + sentence(1) + "\",\"" + sentence(1) + "\"]";
            out += std::string(",\"open\":") + (next() % 2 ? "true" : "false");
            out += ",\"parent\":null";
            // The cast to int comes before the subtraction, because the draw is unsigned and 10 -
            // 90 would wrap to a huge number instead of -80. Latitude degrees run from -90 to 89
            // and longitude from -180 to 179.
            out += ",\"geo\":{\"lat\":" + std::to_string(static_cast<int>(next() % 180) - 90) + "." +
                   std::to_string(next() % 9000 + 1000) + ",\"lon\":" + std::to_string(static_cast<int>(next() % 360) - 180) +
                   "." + std::to_string(next() % 9000 + 1000) + "}";
            out += ",\"text\":\"" + sentence(12 + static_cast<int>(next() % 20)) + "\"}";
        }
        // One object with 3,000 members, in contrast to the small page objects, so that handling
        // of many keys counts too.
        out += "],\"index\":{";
        for (int i = 0; i < 3000; ++i) {
            if (i) out += ',';
            out += "\"key" + std::to_string(i) + "\":" + std::to_string(next() % 100000);
        }
        out += "}}";
        return out;
    }();
    return text;
}

// The value tree that the write benchmark starts from, read once. The result is dereferenced
// unchecked, so the generated document has to be valid JSON for this reader.
const Value& parsed() {
    static const Value value = *WBJsonParser().objectWithString(document());
    return value;
}

const rapidjson::Document& rapidParsed() {
    // A rapidjson Document can be moved but not copied, so it is built inside the lambda and
    // returned by value into the static.
    static const rapidjson::Document doc = [] {
        rapidjson::Document d;
        d.Parse(document().data(), document().size());
        return d;
    }();
    return doc;
}

void BM_WBJSON_Read(benchmark::State& state) {
    WBJsonParser parser;
    for (auto _ : state) {
        auto value = parser.objectWithString(document());
        if (!value) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

void BM_RapidJSON_Read(benchmark::State& state) {
    for (auto _ : state) {
        rapidjson::Document doc;
        // Parses from a const buffer and not in place, so the shared text stays unchanged for the
        // next iteration.
        doc.Parse(document().data(), document().size());
        if (doc.HasParseError()) state.SkipWithError("rapidjson read failed");
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

void BM_WBJSON_Write(benchmark::State& state) {
    // Fetched before the loop, so the reading needed to make the tree is not part of the write
    // timing.
    const Value& value = parsed();
    WBJsonWriter writer;
    for (auto _ : state) {
        auto text = writer.stringWithObject(value);
        if (!text) state.SkipWithError("write failed");
        benchmark::DoNotOptimize(text);
    }
    // The rate uses the source document's size and not the length of the output, so both writers
    // are divided by the same number.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

void BM_RapidJSON_Write(benchmark::State& state) {
    const rapidjson::Document& doc = rapidParsed();
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        doc.Accept(writer);
        // Copies the result out of the buffer, so the measured work ends with a string that owns
        // its text.
        std::string text(buffer.GetString(), buffer.GetSize());
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

// Round trip: the tree just read goes straight into the writer, so building and releasing it are
// part of the time. This is the pair main passes for the main ratio.
void BM_WBJSON_Both(benchmark::State& state) {
    WBJsonParser parser;
    WBJsonWriter writer;
    for (auto _ : state) {
        auto value = parser.objectWithString(document());
        auto text = writer.stringWithObject(*value);
        benchmark::DoNotOptimize(text);
    }
}

void BM_RapidJSON_Both(benchmark::State& state) {
    for (auto _ : state) {
        // Document and buffer are new in each iteration, so their memory is allocated and freed
        // within the measure.
        rapidjson::Document doc;
        doc.Parse(document().data(), document().size());
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        doc.Accept(writer);
        std::string text(buffer.GetString(), buffer.GetSize());
        benchmark::DoNotOptimize(text);
    }
}

BENCHMARK(BM_WBJSON_Read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJSON_Read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WBJSON_Write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJSON_Write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WBJSON_Both)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJSON_Both)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Asking for the size also generates the document here, before any benchmark starts its clock.
    std::printf("document: %zu bytes\n", document().size());
    return quillan::bench::runWithRatio(argc, argv, "wbjson", "BM_WBJSON_Both", "BM_RapidJSON_Both",
                                        {{"read", "BM_RapidJSON_Read", "BM_WBJSON_Read"},
                                         {"write", "BM_RapidJSON_Write", "BM_WBJSON_Write"}});
}
