// JSON: the formats reader every service reply goes through (Banzo's ads and clicks, the community,
// the launch's login) and the bridge's own reader of what a module page sends.
#include "bench/scaling/Check.h"

#include "src/ads/banzo/BanzoAd.h"
#include "src/bridge/WBJSON.h"
#include "src/formats/JSONDeserializer.h"
#include "src/social/ning/NingDomainService.h"

namespace quillan::scaling {

namespace {

struct JSONShape {
    const char* shape;
    std::function<std::string(std::size_t)> make;
};

std::vector<JSONShape> jsonShapes() {
    return {
        {"array of n zeros", [](std::size_t n) { return "{\"a\":[" + repeat("0,", n) + "0]}"; }},
        {"object of n keys", [](std::size_t n) { return "{" + numbered("\"k%\":1,", n) + "\"z\":0}"; }},
        {"one key n times", [](std::size_t n) { return "{" + repeat("\"k\":1,", n) + "\"z\":0}"; }},
        {"n objects alike", [](std::size_t n) { return "{\"a\":[" + repeat("{\"x\":1,\"y\":\"t\"},", n) + "{}]}"; }},
        {"n nested arrays", [](std::size_t n) { return "{\"a\":" + nest("[", "0", "]", n) + "}"; }},
        {"n nested objects", [](std::size_t n) { return nest("{\"a\":", "0", "}", n); }},
        {"string of n escapes", [](std::size_t n) { return "{\"s\":\"" + repeat("\\u00e9\\n", n) + "\"}"; }},
        {"string of n surrogate pairs", [](std::size_t n) { return "{\"s\":\"" + repeat("\\ud83d\\ude00", n) + "\"}"; }},
        {"string of n characters", [](std::size_t n) { return "{\"s\":\"" + repeat("x", n) + "\"}"; }},
        {"number of n digits", [](std::size_t n) { return "{\"n\":1" + repeat("0", n) + "}"; }},
        {"number of n fraction digits", [](std::size_t n) { return "{\"n\":0." + repeat("1", n) + "}"; }},
        {"n blanks", [](std::size_t n) { return "{\"a\":" + repeat(" \n", n) + "0}"; }},
    };
}

} // namespace

void addJSONReaders(Registry& r) {
    // Each service's reader takes what its replies need, in bytes and in values built (JSONLimits):
    // the largest of Banzo's is the ad's, of the community's and the login's the community's.
    constexpr std::size_t kBanzoAd = banzo::BanzoAd::kMaximumAdReplyLength;
    constexpr std::size_t kCommunity = social::NingDomainService::kMaximumReplyLength;
    for (const auto& s : jsonShapes()) {
        r.add({"Banzo ad reply, and its click, flex ad and suggestions (JSONDeserializer with its cap)", s.shape, s.make,
               [](const std::string& text) {
                   (void)formats::JSONDeserializer(formats::JSONLimits::capped(kBanzoAd))
                       .deserializeAsDictionary(foundation::Data(text.begin(), text.end()));
               },
               kBanzoAd, "512 KiB ad reply"});
        r.add({"community and login replies (JSONExtensions::dictionaryWithJSONData with its cap)", s.shape, s.make,
               [](const std::string& text) {
                   (void)formats::JSONExtensions::dictionaryWithJSONData(foundation::Data(text.begin(), text.end()),
                                                                         formats::JSONLimits::capped(kCommunity), nullptr);
               },
               kCommunity, "256 KiB community reply (login: 64 KiB)"});
        r.add({"module page's bridge call (bridge::WBJsonParser)", s.shape, s.make,
               [](const std::string& text) { (void)bridge::WBJsonParser().objectWithString(text); }, 2 * kMiB,
               "2 MiB page address"});
    }
}

} // namespace quillan::scaling
