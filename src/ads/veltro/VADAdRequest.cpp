// What a Veltro banner asks the network for: the request dictionary, the adjustments made for
// the page only, and the page that hands the request to the ad script.
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/network/NetworkReachability.h"
#include "platform/ui/Application.h"
#include "src/ads/veltro/VADAdView.h"
#include "src/ads/veltro/VADAdViewController.h"
#include "src/ads/veltro/VADSettings.h"
#include "src/ads/veltro/VADSignals.h"
#include "src/ads/veltro/VADTiming.h"
#include "src/ads/veltro/VADUtilities.h"

#include <algorithm>
#include <cctype>

namespace quillan::veltro {

using foundation::Dictionary;
using foundation::Value;

namespace {

// Version "2.1" with identifier "com.example.app" gives "2.1.iphone.com.example.app"; without a
// version the name starts at "iphone.".
std::string applicationName() {
    const std::string version = foundation::infoDictionaryValue("CFBundleVersion").stringValue();
    const std::string identifier = foundation::infoDictionaryValue("CFBundleIdentifier").stringValue();
    return (version.empty() ? "" : version + ".") + "iphone." + identifier;
}

} // namespace

Dictionary VADAdViewControllerPrivate::applyDefaultTextAdsAttributes(const Dictionary& attributes) {
    // The defaults go in first and the caller's attributes are set over them, so a supplied
    // color_link replaces "FFFFFF" while colors left out keep their default. Keys unrelated to
    // color pass through.
    Dictionary merged{{"color_bg", Value("000000")},
                      {"color_border", Value("000000")},
                      {"color_link", Value("FFFFFF")},
                      {"color_text", Value("FFFFFF")},
                      {"color_url", Value("14b869")}};
    for (const auto& [key, value] : attributes) merged.set(key, value);
    return merged;
}

// Moves a stored value into the request: it is read, copied and then deleted, so a later call does
// not send it again. With nothing stored, the request and the defaults stay as they were and the
// result is false.
bool VADAdViewControllerPrivate::appendParameterWithUserDefaultsKey(const std::string& parameter,
                                                                   const std::string& key, Dictionary& request) {
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    const Value value = defaults->objectForKey(key);
    if (value.isNull()) return false;
    request.set(parameter, value);
    defaults->removeObjectForKey(key);
    return true;
}

// Starts from the caller's attributes, so the keys set here win over attributes of the same name.
// Language, device, network, margin and timing values are added only when a client ID is present.
// The result is also kept in currentRequest_, without the changes jsonAdjusted later makes for the
// page.
Dictionary VADAdViewControllerPrivate::buildRequest(const Dictionary& attributes) {
    Dictionary request = attributes;
    request.set("app_name", Value(applicationName()));
    request.set("js", Value("afma-sdk-i-v3.0"));
    // The 320x50 size takes the suffix "_mb"; every other size takes "_as".
    const bool standard = adSize_ == kVADAdSize320x50;
    request.set("format", Value(std::to_string(adSize_.width) + "x" + std::to_string(adSize_.height) +
                                (standard ? "_mb" : "_as")));
    request.set("platform", Value(ui::Device::currentDevice().model()));
    if (attributes.contains(kVADTextAdsClientID)) {
        // The analytics store a host may link is not part of this build: nothing is added for it.
        if (const std::string hl = VADUtilities::requestLanguage(); !hl.empty()) request.set("hl", Value(hl));
        request.set("muid", Value(VADUtilities::deviceIdentifierBase64()));
        // Flags that cannot be read count as 0, which leaves "net" out just as an unreachable
        // network does.
        const auto flags =
            network::NetworkReachabilityTarget::createWithName(VADSettings::reachabilityHost())->getFlags().value_or(0);
        if (flags & network::kReachabilityFlagsReachable)
            request.set("net", Value((flags & network::kReachabilityFlagsIsWWAN) ? "ed" : "wi"));
        if (attributes.contains("xdir")) {
            // The margins run from the banner's edges to the application frame. A banner spanning
            // y 430 to 480 in a frame spanning 20 to 480 gives tsp 410 and bsp 0. Without a
            // superview no margins are sent.
            if (adView_->superview()) {
                const ui::Rect f = adView_->frame();
                const ui::Rect s = ui::Screen::mainScreen().applicationFrame();
                auto whole = [](double v) { return Value(static_cast<long long>(v)); };
                request.set("lsp", whole(f.minX() - s.minX()));
                request.set("tsp", whole(f.minY() - s.minY()));
                request.set("rsp", whole(s.maxX() - f.maxX()));
                request.set("bsp", whole(s.maxY() - f.maxY()));
            }
        }
        // A timing of zero milliseconds is treated like a missing one and sends nothing.
        auto timings = VADTimingManager::sharedManager();
        if (auto timing = timings->newestTimingForCategory("request"); timing && timing->elapsedMilliseconds() != 0)
            request.set("prl", Value(timing->elapsedMillisecondsString()));
        if (auto click = timings->newestTimingForCategory("click"); click && click->elapsedMilliseconds() != 0) {
            request.set("pcl", Value(click->elapsedMillisecondsString()));
            // The string modifyAction stored on the click timing comes back here, tying this
            // request to the ad that was clicked.
            const Value ai = click->valueForKey("click_str");
            if (!ai.isNull()) request.set("pai", ai);
        }
        // Must come after the reads above: clearing both categories keeps the next request from
        // reporting the same timings again.
        timings->removeAllTimingsForCategory("request");
        timings->removeAllTimingsForCategory("click");
        // How long the last click kept the browser open reaches the next request once.
        appendParameterWithUserDefaultsKey(kVADClickDwellParameter, kVADClickDwellDefaultsKey, request);
        // A mismatch is only logged; the request still carries the ID that was supplied.
        if (auto expected = vad_pi(); expected && *expected != attributes[kVADTextAdsClientID].stringValue())
            QLOG(this, "Mismatch warning: Please check your publisher ID. You supplied %s but we expected %s",
                 attributes[kVADTextAdsClientID].stringValue().c_str(), expected->c_str());
    }
    currentRequest_ = request;
    return request;
}

// Edits a copy, so currentRequest_ keeps the values as built. The test-ad, keyword, channel and
// medium rules need a client ID; the signal at the end is added either way. It also updates
// testAd_, which keeps its earlier value when there is no client ID.
Dictionary VADAdViewControllerPrivate::jsonAdjusted(const Dictionary& request) {
    Dictionary json = request;
    if (request.contains(kVADTextAdsClientID)) {
        if (json[kVADTextAdsApplicationAppleID].stringValue() == "0") json.set("adtest", Value(true));
        testAd_ = true;
        // A number counts by its truth, and the words "off", "no", "false" and "0" in any letter
        // case turn testing off; other values leave it on. The page then sees only "on" or "off",
        // so "No" becomes "off". When the key is missing, none is added.
        if (const Value* adtest = json.find("adtest")) {
            if (adtest->isNumber()) {
                testAd_ = adtest->boolValue();
            } else if (adtest->isString()) {
                const std::string text = foundation::asciiLowercase(*adtest->string());
                if (text == "off" || text == "no" || text == "false" || text == "0") testAd_ = false;
            }
            json.set("adtest", Value(testAd_ ? "on" : "off"));
        }
        // Single quotes are dropped, so "kid's shoes" is sent as "kids shoes".
        if (const Value* kw = json.find("kw"); kw && kw->isString()) {
            std::string text = *kw->string();
            std::erase(text, '\'');
            json.set("kw", Value(text));
        }
        // The elements 12 and 34 become the single string "12+34".
        if (const Value* channel = json.find("channel"); channel && channel->isArray()) {
            std::string joined;
            for (const Value& element : *channel->array()) {
                if (!joined.empty()) joined += "+";
                joined += element.stringValue();
            }
            json.set("channel", Value(joined));
        }
        // A true "medium" is replaced by adsafe=medium; a false one stays in the request
        // unchanged.
        if (const Value* medium = json.find("medium"); medium && medium->boolValue()) {
            json.remove("medium");
            json.set("adsafe", Value("medium"));
        }
    }
    std::string signal;
    if (vad_gmrs(signal)) {
        const auto equals = signal.find('=');
        if (equals != std::string::npos) {
            // Only the text between the first two equals signs is the value: "k=v=x" sets k to
            // "v". A signal such as "k=" has an empty value and adds nothing.
            const auto second = signal.find('=', equals + 1);
            const std::string name = signal.substr(0, equals);
            const std::string value =
                signal.substr(equals + 1, second == std::string::npos ? std::string::npos : second - equals - 1);
            if (!value.empty()) json.set(name, Value(value));
        }
    }
    return json;
}

// The first script element assigns the request to a global variable and the second holds the ad
// script, in that order because the page runs them in sequence. The audio flag picks the variable
// and the cached script together. If the script has no content, its element is left empty.
std::string VADAdViewControllerPrivate::pageForRequest(const Dictionary& request, bool audio) {
    const std::string json = VADUtilities::dictionaryAsJSON(jsonAdjusted(request));
    auto script = cachedScript(audio);
    return std::string("<html><body><script type='text/javascript'>") +
           (audio ? "window.veltroAfoaRequest" : "window.veltro_afma_request") + " = " + json +
           ";</script><script type='text/javascript'>" + script->content().value_or("") + "</script></body></html>";
}

std::string VADAdViewControllerPrivate::generateAdHTML(const Dictionary& attributes) {
    const Dictionary request = buildRequest(attributes);
    // Both conditions are needed: an audio type without a client ID gets the ordinary page.
    const bool audio = attributes[kVADAdType].stringValue() == "audio" && attributes.contains(kVADTextAdsClientID);
    std::string page = pageForRequest(request, audio);
    updateWatermark();
    return page;
}

// Changes the page only when adRequest_ is 3 and a "<body" is found; otherwise the html comes back
// untouched.
std::string VADAdViewControllerPrivate::validateAndFixHTML(const std::string& html) const {
    if (adRequest_ != 3) return html;
    const auto body = html.find("<body");
    if (body == std::string::npos) return html;
    std::string insert = " leftmargin='0' topmargin='0' marginwidth='0' marginheight='0' style='";
    std::string style = renderParameters_["style"].stringValue();
    // Punctuation is trimmed from both ends so that the "; " added below is the only separator:
    // ";color:red;" becomes "color:red", and the attribute reads style='color:red; margin:0;
    // padding:0;'.
    auto punctuation = [](char c) { return std::ispunct(static_cast<unsigned char>(c)) != 0; };
    // Cut at once: a character at a time from the front, a page's long run of punctuation took time
    // growing with its square.
    style.erase(style.begin(), std::find_if_not(style.begin(), style.end(), punctuation));
    while (!style.empty() && punctuation(style.back())) style.pop_back();
    if (!style.empty()) insert += style + "; ";
    // Margin and padding come last because a later declaration in a style overrides an earlier one
    // of equal weight.
    insert += "margin:0; padding:0;'";
    std::string fixed = html;
    // The offset of 5 lands just after "<body", ahead of attributes the tag already has. An HTML
    // parser keeps the first of two attributes with the same name, so the inserted ones win.
    fixed.insert(body + 5, insert);
    return fixed;
}

} // namespace quillan::veltro
