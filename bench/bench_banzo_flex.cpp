// Building a Banzo flex ad of 1,000 views (labels, gradients, plain rectangles, images answered
// in memory, paged areas with a page of their own views, and basic and keyframe animations)
// from its JSON markup, against the bare JSON parse of the same bytes. What building adds is
// the value checks, the views, their animations and the tree. A second ad of 16,000 assets and
// as many image views, each naming its own, shows that building stays linear in the markup:
// its ratio to its own parse stays near the first one's ("ratio banzo_flex_16000").
#include "bench/support/ratio.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Image.h"
#include "src/ads/banzo/BanzoFlexAd.h"
#include "src/ads/banzo/BanzoFlexAdContainerView.h"
#include "src/ads/banzo/BanzoURLDownload.h"
#include "src/formats/JSONDeserializer.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

using namespace quillan;

namespace {

std::string animation(int i) {
    if (i % 2)
        return R"([{"t":"B","kp":"opacity","vt":"F","fv":0,"tv":1,"d":0.5,"bt":)" + std::to_string(i % 7 * 0.1) +
               R"(,"tf":"io"},{"t":"B","kp":"position","vt":"P","fv":[0,0],"tv":[10,4],"s":2}])";
    return R"([{"t":"K","kp":"backgroundColor","vt":"C","vs":[[1,0,0,1],[0,1,0,1],[0,0,1,1]],"kt":[0,0.4,1],"tfs":["i","o"],"rc":3,"ar":true}])";
}

// 1,000 views: every tenth an image, every tenth a paged area holding one view on each of its
// two pages, the rest labels, gradients and plain rectangles; every other view animated.
const foundation::Data& markup() {
    static const foundation::Data bytes = [] {
        std::string json = R"({"ta":[0,0,320,48],"itid":0.5,"$":{)";
        for (int i = 0; i < 100; ++i)
            json += (i ? "," : "") + std::string(R"("img)") + std::to_string(i) + R"(":{"u":"http://127.0.0.1:9/img/)" +
                    std::to_string(i) + R"(.png"})";
        json += R"(},"v":[)";
        int views = 0;
        for (int i = 0; views < 1000; ++i) {
            if (i) json += ",";
            const std::string frame = R"("f":[)" + std::to_string(i % 300) + R"(,2,40.5,44],"bgc":[0.2,0.3,0.4,1])";
            const std::string anim = i % 2 ? R"(,"a":)" + animation(i) + R"(,"ag":{"fm":"fb"})" : "";
            const std::string tag = R"(,"ut":"v)" + std::to_string(i) + "\"";
            switch (i % 10) {
            case 0:
                json += R"({"t":"i","$":"img)" + std::to_string(i / 10 % 100) + R"(","b":true,"bw":1,)" + frame + anim + "}";
                views += 1;
                break;
            case 5:
                json += R"({"t":"p",)" + frame + R"(,"ip":1,"p":[{"v":[{"t":"l","x":"Page one","f":[0,0,40,20]}]},)"
                        R"({"v":[{"t":"P","f":[0,0,40,20],"bgc":[1,1,1,0.5]}]}]})";
                views += 3;
                break;
            case 1: case 4: case 7:
                json += R"({"t":"l","x":"Harbour ferry )" + std::to_string(i) + R"(","fs":13,"fc":1,"nol":2,)" + frame +
                        anim + tag + "}";
                views += 1;
                break;
            case 2: case 8:
                json += R"({"t":"bg","bc":[0.1,0.2,0.6,1],"ia":0.3,"br":4,)" + frame + anim + "}";
                views += 1;
                break;
            default:
                json += R"({"t":"P",)" + frame + anim + tag + "}";
                views += 1;
            }
        }
        json += "]}";
        return foundation::Data(json.begin(), json.end());
    }();
    return bytes;
}

// 16,000 assets and 16,000 image views, the i-th view naming the i-th asset.
const foundation::Data& imageMarkup() {
    static const foundation::Data bytes = [] {
        constexpr int kCount = 16000;
        std::string json = R"({"$":{)";
        for (int i = 0; i < kCount; ++i)
            json += (i ? "," : "") + std::string(R"("asset)") + std::to_string(i) +
                    R"(":{"u":"http://127.0.0.1:9/img/)" + std::to_string(i) + R"(.png"})";
        json += R"(},"v":[)";
        for (int i = 0; i < kCount; ++i)
            json += (i ? "," : "") + std::string(R"({"t":"i","$":"asset)") + std::to_string(i) + R"(","f":[)" +
                    std::to_string(i % 320) + R"(,0,2,2]})";
        json += "]}";
        return foundation::Data(json.begin(), json.end());
    }();
    return bytes;
}

class Delegate : public banzo::BanzoFlexAdDelegate {
public:
    void flexAdDidLoad(const std::shared_ptr<banzo::BanzoFlexAd>&) override {}
    void flexAdDidFailLoadWithError(const std::shared_ptr<banzo::BanzoFlexAd>&,
                                    const std::optional<foundation::Error>&) override {}
};

void BM_BuildFlexAd(benchmark::State& state) {
    const auto& data = markup();
    auto delegate = std::make_shared<Delegate>();
    for (auto _ : state) {
        auto parsed = formats::JSONDeserializer::deserializer()->deserializeAsDictionary(data);
        if (!parsed) state.SkipWithError("the markup was not read");
        auto ad = banzo::BanzoFlexAd::create(*parsed, delegate, {}, ui::Rect(0, 0, 320, 48));
        if (ad->containerView()->subviews().size() < 800) state.SkipWithError("the tree was not built");
        benchmark::DoNotOptimize(ad.get());
        // The images' answers arrive on the next turn of the loop.
        foundation::RunLoop::main().runMode(foundation::kDefaultRunLoopMode, foundation::Clock::now(), false);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}

void BM_BuildFlexAd16000(benchmark::State& state) {
    const auto& data = imageMarkup();
    auto delegate = std::make_shared<Delegate>();
    for (auto _ : state) {
        auto parsed = formats::JSONDeserializer::deserializer()->deserializeAsDictionary(data);
        if (!parsed) state.SkipWithError("the markup was not read");
        auto ad = banzo::BanzoFlexAd::create(*parsed, delegate, {}, ui::Rect(0, 0, 320, 48));
        if (ad->containerView()->subviews().size() != 16000) state.SkipWithError("the tree was not built");
        benchmark::DoNotOptimize(ad.get());
        // Every image is answered and counted in.
        for (int turn = 0; turn < 100 && ad->downloadCount() != 0; ++turn)
            foundation::RunLoop::main().runMode(foundation::kDefaultRunLoopMode, foundation::Clock::now(), false);
        if (ad->downloadCount() != 0) state.SkipWithError("an image was not answered");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}

void BM_ParseJSON16000(benchmark::State& state) {
    const auto& data = imageMarkup();
    for (auto _ : state) {
        auto parsed = formats::JSONDeserializer::deserializer()->deserializeAsDictionary(data);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}

void BM_ParseJSON(benchmark::State& state) {
    const auto& data = markup();
    for (auto _ : state) {
        auto parsed = formats::JSONDeserializer::deserializer()->deserializeAsDictionary(data);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}

BENCHMARK(BM_BuildFlexAd)->Unit(benchmark::kMicrosecond)->MinTime(1);
BENCHMARK(BM_ParseJSON)->Unit(benchmark::kMicrosecond)->MinTime(1);
BENCHMARK(BM_BuildFlexAd16000)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_ParseJSON16000)->Unit(benchmark::kMillisecond)->MinTime(1);

} // namespace

int main(int argc, char** argv) {
    std::string home =
        (std::filesystem::temp_directory_path() / ("quillan-bench-banzo-flex-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(home);
    foundation::setHomeDirectory(home);
    static const foundation::Data png = *ui::Image::filled(2, 2, 1, 2, 3)->pngRepresentation();
    banzo::BanzoURLDownload::answerAllForTesting(
        [](const std::string&, const std::optional<foundation::Data>&) -> std::optional<foundation::Data> { return png; });
    int rc = bench::runWithRatio(argc, argv, "banzo_flex", "BM_BuildFlexAd", "BM_ParseJSON", {},
                                 {{"banzo_flex_16000", "BM_BuildFlexAd16000", "BM_ParseJSON16000"}});
    banzo::BanzoURLDownload::answerAllForTesting({});
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return rc;
}
