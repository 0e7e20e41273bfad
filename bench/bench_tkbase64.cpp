// The strict Base64 coder of the Veltro ads code on 1 MiB of random bytes, beside OpenSSL's block
// coder doing the same work in the same run: encoding (the ratio), and decoding as an extra.
#include "bench/support/ratio.h"
#include "src/ads/veltro/TKBase64.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using quillan::foundation::Data;
using quillan::veltro::TKBase64;

// Built once from a fixed seed, so all runs code the same bytes. The length, 1,048,576, leaves 1
// when divided by 3, so the encoded text ends in two padding characters.
const Data& bytes() {
    static const Data data = [] {
        Data d(1 << 20);
        std::mt19937 random(55);
        for (auto& byte : d) byte = static_cast<std::uint8_t>(random());
        return d;
    }();
    return data;
}

// The encoded form, made once by TKBase64 and fed to both decoders, so they read identical text.
const std::string& text() {
    static const std::string encoded = *TKBase64::stringByEncodingData(bytes());
    return encoded;
}

void BM_Ours_Encode(benchmark::State& state) {
    for (auto _ : state) {
        auto encoded = TKBase64::stringByEncodingData(bytes());
        benchmark::DoNotOptimize(encoded);
    }
    // Throughput counts the raw bytes and not the longer Base64 text, in the decoders as well, so
    // all four rates share one scale.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes().size()));
}

void BM_EVP_Encode(benchmark::State& state) {
    for (auto _ : state) {
        // Four characters for each started group of three bytes, plus one for the NUL that
        // EVP_EncodeBlock appends: 349,526 * 4 + 1 = 1,398,105.
        std::string encoded((bytes().size() + 2) / 3 * 4 + 1, '\0');
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), bytes().data(),
                                            static_cast<int>(bytes().size()));
        // The returned length leaves out the NUL, so this trims the string to the Base64 text
        // alone.
        encoded.resize(static_cast<std::size_t>(written));
        benchmark::DoNotOptimize(encoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes().size()));
}

void BM_Ours_Decode(benchmark::State& state) {
    for (auto _ : state) {
        auto decoded = TKBase64::decodeString(text());
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes().size()));
}

void BM_EVP_Decode(benchmark::State& state) {
    for (auto _ : state) {
        // EVP_DecodeBlock writes three bytes for every four characters, padding included, so the
        // buffer needs 1,398,104 / 4 * 3 = 1,048,578 bytes, two more than the source data.
        Data decoded(text().size() / 4 * 3);
        const int written = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text().data()),
                                            static_cast<int>(text().size()));
        decoded.resize(static_cast<std::size_t>(written));
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes().size()));
}

BENCHMARK(BM_Ours_Encode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EVP_Encode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_Decode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EVP_Decode)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    // Encoding is the main pair; decoding goes in as an additional named pair.
    return quillan::bench::runWithRatio(argc, argv, "tkbase64", "BM_Ours_Encode", "BM_EVP_Encode", {},
                                        {{"tkbase64 decode", "BM_Ours_Decode", "BM_EVP_Decode"}});
}
