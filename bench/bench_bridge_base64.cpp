// A camera photo's answer to the page: the JPEG (about 4 MB, a noisy picture at full quality) as
// Base64 text inside its callback statement, beside OpenSSL's EVP_EncodeBlock writing the same
// text and the same statement in the same run; also the bare text beside the bare EVP call.
#include "bench/support/ratio.h"
#include "platform/ui/Image.h"
#include "src/bridge/CameraCommand.h"
#include "src/bridge/DataBase64.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using quillan::foundation::Data;

// Both statement benchmarks open with this same name, so their texts differ only by who wrote the
// Base64.
const std::string kCallback = "navigator.camera.successCallback";

// The picture is drawn and encoded once, on the first call. main calls this before running the
// benchmarks, which keeps that work out of the timed loops.
const Data& jpeg() {
    static const Data bytes = [] {
        const int width = 1700, height = 1300;
        std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
        // A fixed seed gives the same noise on every run, so timings can be compared between runs.
        // It must not be zero: the three shift-and-xor steps turn zero into zero, and the picture
        // would be flat.
        std::uint64_t state = 0x9E3779B97F4A7C15ULL;
        for (std::size_t i = 0; i < rgba.size(); ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            // Every fourth byte is the alpha and stays at 255. The other bytes take the low eight
            // bits of the generator.
            rgba[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(state);
        }
        quillan::ui::Image image(width, height, std::move(rgba));
        return *image.jpegRepresentation(1.0);
    }();
    return bytes;
}

std::string evpText(const Data& data) {
    // Each started group of three bytes becomes four characters, and the extra one holds the NUL
    // that EVP_EncodeBlock writes after the text. Four bytes give (4 + 2) / 3 * 4 + 1 = 9.
    std::string text((data.size() + 2) / 3 * 4 + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(), static_cast<int>(data.size()));
    // The returned count leaves out the NUL, so this cuts it off. Without it the text would be one
    // character too long and never equal ours.
    text.resize(static_cast<std::size_t>(written));
    return text;
}

void BM_Ours_Statement(benchmark::State& state) {
    for (auto _ : state) {
        std::string statement = quillan::bridge::Camera::answerStatement(kCallback, jpeg());
        benchmark::DoNotOptimize(statement);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jpeg().size()));
}

void BM_EVP_Statement(benchmark::State& state) {
    for (auto _ : state) {
        std::string text = evpText(jpeg());
        std::string statement;
        // The 5 covers the two characters of the opening and the three of the closing, so the
        // statement is allocated once and never regrown.
        statement.reserve(kCallback.size() + text.size() + 5);
        statement += kCallback;
        statement += "(\"";
        statement += text;
        statement += "\");";
        benchmark::DoNotOptimize(statement);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jpeg().size()));
}

void BM_Ours_Text(benchmark::State& state) {
    for (auto _ : state) {
        std::string text = quillan::bridge::NSData_Base64::base64EncodedString(jpeg());
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jpeg().size()));
}

void BM_EVP_Text(benchmark::State& state) {
    for (auto _ : state) {
        std::string text = evpText(jpeg());
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jpeg().size()));
}

BENCHMARK(BM_Ours_Statement)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EVP_Statement)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_Text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EVP_Text)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    const std::string ours = quillan::bridge::NSData_Base64::base64EncodedString(jpeg());
    // Timings mean something only if both sides write the same text, so a mismatch ends the
    // program before anything is timed.
    if (ours != evpText(jpeg())) {
        std::fprintf(stderr, "the two encoders disagree\n");
        return 1;
    }
    std::printf("jpeg: %zu bytes\n", jpeg().size());
    return quillan::bench::runWithRatio(argc, argv, "bridge_base64", "BM_Ours_Statement", "BM_EVP_Statement",
                                        {{"text", "BM_EVP_Text", "BM_Ours_Text"}});
}
