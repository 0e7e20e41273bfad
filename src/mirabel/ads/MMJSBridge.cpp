#include "src/mirabel/ads/MMJSBridge.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/Audio.h"
#include "platform/ui/Media.h"
#include "src/formats/JavaScript.h"
#include "src/mirabel/ads/MMAudioPlayer.h"
#include "src/mirabel/ads/MirabelAdView.h"
#include "src/mirabel/ads/MirabelAdViewController.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace quillan::mirabel {

namespace {

std::shared_ptr<MMJSBridge>& bridgeSlot() {
    static std::shared_ptr<MMJSBridge> instance;
    return instance;
}

bool equalsIgnoringCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

bool containsIgnoringCase(const std::string& text, const std::string& part) {
    auto it = std::search(text.begin(), text.end(), part.begin(), part.end(),
                          [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                      std::tolower(static_cast<unsigned char>(y)); });
    return it != text.end();
}

// The scheme of an address as a URL reads it, lower-cased; empty when it has none.
std::string schemeOf(const std::string& address) {
    auto url = foundation::URL::parse(address);
    return foundation::asciiLowercase(url ? url->scheme() : ui::WebRequest(address).scheme());
}

// The schemes the link routing hands to another application: mail, messages, the phone.
bool isRoutedScheme(const std::string& scheme) { return scheme == "mailto" || scheme == "sms" || scheme == "tel"; }

bool isWebScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// Percent-decoded; text that does not decode to UTF-8 is kept as it came.
std::string decoded(const std::string& text) {
    auto result = foundation::removingPercentEncoding(text);
    return result ? *result : text;
}

std::optional<std::string> arg(const std::optional<MMBridgeArgs>& args, const char* key) {
    if (!args) return std::nullopt;
    auto it = args->find(key);
    if (it == args->end()) return std::nullopt;
    return it->second;
}

float floatArg(const std::optional<MMBridgeArgs>& args, const char* key, float fallback) {
    auto value = arg(args, key);
    if (!value) return fallback;
    return std::strtof(value->c_str(), nullptr);
}

std::string realPath(const std::string& path) {
    std::error_code error;
    auto real = std::filesystem::weakly_canonical(path, error);
    if (error) return std::string();
    std::string text = real.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool inside(const std::string& real, const std::string& folder) {
    if (real.empty() || folder.empty()) return false;
    std::string prefix = folder.back() == '/' ? folder : folder + "/";
    return real.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

// ---- Page owners -----------------------------------------------------------------------------------

std::shared_ptr<MirabelEvent> MMAdPageOwner::adEvent() const {
    auto controller = adViewController();
    return controller ? controller->event() : nullptr;
}

void MMAdPageOwner::showClickThroughInMiniBrowser(const std::string& url) {
    if (auto controller = adViewController()) controller->showClickThroughInMiniBrowser(url);
}

MMPageCallLogScope::MMPageCallLogScope(ui::WebView& webView)
    : route_([view = std::static_pointer_cast<ui::WebView>(webView.shared_from_this())](const std::string& line) {
          view->logAboutPage(line);
      }) {}

std::string mmJavaScriptString(const std::string& text) {
    // "</" is cut too, so a statement copied into a page's own script element cannot close it.
    const std::string escaped = formats::escapeJavaScriptString(text);
    std::string out;
    out.reserve(escaped.size());
    std::size_t copied = 0;
    for (std::size_t at = escaped.find("</"); at != std::string::npos; at = escaped.find("</", at + 2)) {
        out.append(escaped, copied, at + 1 - copied).append("\\");
        copied = at + 1;
    }
    return out.append(escaped, copied, std::string::npos);
}

// ---- Life ---------------------------------------------------------------------------------------------

MMJSBridge::MMJSBridge() { buildInitJS(); }

MMJSBridge::~MMJSBridge() = default;

std::shared_ptr<MMJSBridge> MMJSBridge::sharedInstance() {
    auto& slot = bridgeSlot();
    if (!slot) slot = std::shared_ptr<MMJSBridge>(new MMJSBridge());
    return slot;
}

void MMJSBridge::resetForTesting() {
    auto& slot = bridgeSlot();
    if (slot) {
        if (ui::Accelerometer::sharedAccelerometer().isDelegate(slot.get()))
            ui::Accelerometer::sharedAccelerometer().setDelegate({});
        if (slot->audioPlayer_) {
            slot->audioPlayer_->setAudioPlayerShouldStopImmediately(true);
            slot->audioPlayer_->stop();
        }
    }
    slot.reset();
}

namespace {

// What Device.init answers in a page whose core script is there.
constexpr const char* kDeviceInitialized = "initialized";

} // namespace

void MMJSBridge::buildInitJS() {
    // Only a page with the core script has a Device to tell (a page of the ad's may lack it, and
    // the empty page a view shows on its way elsewhere does).
    initJS_ = "if (window.Device && Device.init) { Device.init('1.1', '" +
              mmJavaScriptString(MirabelAnalyticsManager::deviceModel()) + "', '" +
              mmJavaScriptString(MirabelAnalyticsManager::deviceSystemVersion()) + "', '" +
              mmJavaScriptString(manager().md5DeviceID()) + "'); '" + kDeviceInitialized + "'; }";
}

std::string MMJSBridge::coreJS() {
    auto stored = foundation::UserDefaults::standardUserDefaults()->objectForKey(kMMJSBridgeCoreJSKey);
    return stored.isString() ? stored.stringValue() : builtInCoreJS();
}

void MMJSBridge::setCoreJS(const std::string& script) {
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    defaults->setObject(foundation::Value(script), kMMJSBridgeCoreJSKey);
    defaults->synchronize();
}

// ---- Grammar ------------------------------------------------------------------------------------------

std::string MMJSBridge::methodFromBridgeURL(const std::string& url) {
    const std::size_t skip = jsBridgeURLScheme().size() + 1;
    std::string rest = url.size() > skip ? url.substr(skip) : std::string();
    return rest.substr(0, rest.find('?'));
}

std::optional<MMBridgeArgs> MMJSBridge::argumentsFromBridgeString(const std::string& text) {
    return argumentsFromBridgeString(text, decoded);
}

std::optional<MMBridgeArgs> MMJSBridge::argumentsFromBridgeString(const std::string& text,
                                                                  std::string (*decode)(const std::string&)) {
    return argumentsFromBridgeString(text, decode, MirabelAnalyticsManager::internalLoggingEnabled());
}

std::string MMJSBridge::argumentsRefusal(std::string_view text) {
    const std::size_t question = text.find('?');
    if (question == std::string_view::npos) return "";
    // Counted up to the first past the bound: a page's 2 MiB of "&" are not all looked at.
    const std::string_view query = text.substr(question + 1, text.find('?', question + 1) - question - 1);
    std::size_t pairs = 1;
    for (std::size_t at = query.find('&'); at != std::string_view::npos; at = query.find('&', at + 1))
        if (++pairs > kMaximumArguments)
            return "it has more than " + std::to_string(kMaximumArguments) + " arguments";
    return "";
}

std::optional<MMBridgeArgs> MMJSBridge::argumentsFromBridgeString(const std::string& text,
                                                                  std::string (*decode)(const std::string&),
                                                                  bool logging) {
    // The arguments are what stands between the first "?" and any second one.
    const std::size_t question = text.find('?');
    if (question == std::string::npos || !argumentsRefusal(text).empty()) return std::nullopt;
    const std::string_view query =
        std::string_view(text).substr(question + 1, text.find('?', question + 1) - question - 1);
    // Whether to log is asked once: asking the settings for every argument took a page's 2 MiB of
    // them seconds.
    if (logging) manager().logInternal("MMJSBridge extracting args: %s", std::string(query).c_str());
    MMBridgeArgs args;
    for (std::size_t start = 0;;) {
        const std::size_t amp = query.find('&', start);
        const std::string_view pair = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
        // "key=value"; what follows a second "=" is neither's.
        const std::size_t equals = pair.find('=');
        std::string key = decode(foundation::trimWhitespaceAndNewlines(pair.substr(0, equals)));
        std::string value;
        if (equals != std::string_view::npos) {
            const std::string_view rest = pair.substr(equals + 1);
            value = decode(foundation::trimWhitespaceAndNewlines(rest.substr(0, rest.find('='))));
        }
        if (logging) manager().logInternal("MMJSBridge found arg key: %s and value: %s", key.c_str(), value.c_str());
        args[std::move(key)] = std::move(value);
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return args;
}

// ---- Who the page belongs to ---------------------------------------------------------------------------

MMAdPageOwner* MMJSBridge::ownerFor(const ui::WebView& webView) const {
    auto delegate = webView.delegate();
    return dynamic_cast<MMAdPageOwner*>(delegate.get());
}

std::shared_ptr<MirabelAdViewController> MMJSBridge::controllerFor(const ui::WebView& webView) const {
    auto* owner = ownerFor(webView);
    return owner ? owner->adViewController() : nullptr;
}

std::shared_ptr<MirabelEvent> MMJSBridge::eventFor(const ui::WebView& webView) const {
    auto* owner = ownerFor(webView);
    return owner ? owner->adEvent() : nullptr;
}

void MMJSBridge::count(ui::WebView& webView, const std::string& key) const {
    auto event = eventFor(webView);
    if (!event) return;
    if (key.size() > kMaximumValueBytes) {
        webView.logAboutPage("MMJSBridge did not count a key of " + foundation::withThousands(key.size()) +
                             " bytes: longer than the " + foundation::withThousands(kMaximumValueBytes) + " an ad's event keeps");
        return;
    }
    if (!event->numbers().contains(key) && event->numbers().size() >= kMaximumEventValues) {
        webView.logAboutPage("MMJSBridge did not count " + key.substr(0, 100) + ": the ad's event holds " +
                             std::to_string(event->numbers().size()) + " numbers already, as many as it keeps");
        return;
    }
    event->incrementNumberForKey(key);
}

void MMJSBridge::showInMiniBrowser(const ui::WebView& webView, const std::string& url) const {
    if (auto* owner = ownerFor(webView)) owner->showClickThroughInMiniBrowser(url);
}

std::optional<std::string> MMJSBridge::fileInsideFolder(const std::string& nameOrURL, const std::string& basePath) {
    if (basePath.empty() || nameOrURL.empty()) return std::nullopt;
    std::string path;
    if (nameOrURL.size() >= 5 && strncasecmp(nameOrURL.c_str(), "file:", 5) == 0) {
        auto url = foundation::URL::parse(nameOrURL);
        if (!url) return std::nullopt;
        path = url->path();
    } else {
        path = basePath + "/" + nameOrURL;
    }
    if (!foundation::pathMayLieInside(path, basePath)) return std::nullopt;
    std::string folder = realPath(basePath);
    std::string real = realPath(path);
    if (!inside(real, folder)) return std::nullopt;
    return real;
}

ui::WebFileReach MMJSBridge::adFolderReach(const std::optional<std::string>& folder) {
    ui::WebFileReach reach;
    if (folder && !folder->empty()) reach.folders.push_back(*folder);
    return reach;
}

bool MMJSBridge::showsOwnPage(const ui::WebView& webView, const std::string& basePath) {
    std::string current = webView.request().url;
    if (current.empty() || basePath.empty()) return false;
    auto url = foundation::URL::parse(current);
    if (!url || !url->isFileURL() || !foundation::pathMayLieInside(url->path(), basePath)) return false;
    std::string folder = realPath(basePath);
    std::string real = realPath(url->path());
    return !folder.empty() && (real == folder || inside(real, folder));
}

// ---- Loads ---------------------------------------------------------------------------------------------

const char* MMJSBridge::externalLinkKey(const std::string& host, const std::string& scheme) {
    if (containsIgnoringCase(host, kMMMusicStoreHost)) return "MMAdClickThru_MusicStore";
    if (containsIgnoringCase(host, kMMAppStoreHost)) return "MMAdClickThru_AppStore";
    if (containsIgnoringCase(host, kMMVideoSiteHost)) return "MMAdClickThru_YouTube";
    if (containsIgnoringCase(host, kMMMapsHost)) return "MMAdClickThru_VeltroMaps";
    // The scheme itself, not a word inside it: "hotel:" or "xsmsx:" is no call or message.
    const std::string lower = foundation::asciiLowercase(scheme);
    if (lower == "mailto") return "MMAdClickThru_Email";
    if (lower == "sms") return "MMAdClickThru_SMS";
    if (lower == "tel") return "MMAdClickThru_Phone";
    return nullptr;
}

bool MMJSBridge::webViewShouldStartLoad(ui::WebView& webView, const ui::WebRequest& request,
                                        ui::WebViewNavigationType type, const std::shared_ptr<MirabelAdView>& adView,
                                        const std::string& basePath) {
    const std::string& absolute = request.url;
    const int navigationType = static_cast<int>(type);
    auto& application = ui::Application::sharedApplication();
    auto openExternally = [&](const char* key) {
        count(webView, key);
        application.openURL(absolute);
        return false;
    };

    // 1. The launch of another ad.
    if (absolute.starts_with("mirabel:")) {
        std::string rest = absolute.substr(std::string("mirabel:").size());
        std::string method = rest.substr(0, rest.find('?'));
        manager().logDebug("method: %s", method.c_str());
        if (method == "launchAd" || method == ":launchAd") {
            if (!showsOwnPage(webView, basePath)) {
                manager().logDebug("ad launch refused outside the ad's own page: %s", absolute.c_str());
                return false;
            }
            if (std::string refusal = argumentsRefusal(rest); !refusal.empty()) {
                webView.logAboutPage("MMJSBridge launchAd is not run: " + refusal);
                return false;
            }
            auto args = argumentsFromBridgeString(rest);
            auto controller = controllerFor(webView);
            bool opened = false;
            if (controller) {
                auto current = controller->ad();
                auto adID = arg(args, "adID");
                opened = adID && controller->downloadNewAdIntoBrowser(*adID, current ? current->adID : std::nullopt);
            }
            if (!opened) webView.loadHTMLString(arg(args, "alternate").value_or(""), "");
            return false;
        }
    }

    auto url = foundation::URL::parse(absolute);
    const std::string scheme = url ? foundation::asciiLowercase(url->scheme()) : request.scheme();
    const std::string host = url ? url->host() : std::string();

    // 3. A bridge command.
    if (scheme == jsBridgeURLScheme()) {
        if (!showsOwnPage(webView, basePath)) {
            manager().logDebug("MMJSBridge call refused outside the ad's own page: %s", absolute.c_str());
            return false;
        }
        manager().logInternal("got MMJSBridge call: %s", absolute.c_str());
        const std::size_t skip = jsBridgeURLScheme().size() + 1;
        std::string rest = absolute.size() > skip ? absolute.substr(skip) : std::string();
        if (std::string refusal = argumentsRefusal(rest); !refusal.empty()) {
            webView.logAboutPage("MMJSBridge " + methodFromBridgeURL(absolute).substr(0, 100) + " is not run: " + refusal);
            return false;
        }
        processMMBridgeMethod(methodFromBridgeURL(absolute), webView, argumentsFromBridgeString(rest), basePath);
        return false;
    }

    // 2. Links.
    if (const char* key = externalLinkKey(host, scheme)) return openExternally(key);
    if (scheme == "video") {
        std::string target = absolute.size() > 6 ? absolute.substr(6) : std::string();
        count(webView, "MMPlayVideo_" + target);
        if (auto controller = controllerFor(webView)) controller->createAndPlayVideo(target);
        return false;
    }
    const bool web = isWebScheme(scheme);
    const bool other = type == ui::WebViewNavigationType::Other;
    if ((web && !other) || (!host.empty() && !webView.request().url.empty() && other)) {
        count(webView, "MMAdClickThru_Browser");
        showInMiniBrowser(webView, absolute);
        return false;
    }
    bool allowed = adView ? adView->willStartLoadWithRequest(absolute, static_cast<unsigned>(navigationType), basePath)
                          : true;
    if (!allowed) {
        if (adView) adView->adViewDismissEmbeddedBrowser();
        count(webView, "MMAdClickThru_CustomApp");
        return false;
    }
    const bool file = scheme == "file";
    if (!web && !file && application.canOpenURL(absolute)) {
        if (application.openURL(absolute)) {
            count(webView, "MMAdClickThru_ExternalApp");
            return false;
        }
        return true;
    }
    if (file && absolute.size() >= 4 && absolute.substr(absolute.size() - 4).find("html") != std::string::npos &&
        type == ui::WebViewNavigationType::LinkClicked) {
        auto path = fileInsideFolder(absolute, basePath);
        if (!path) {
            manager().logDebug("MMJSBridge refused a file outside the ad's folder: %s", absolute.c_str());
            return false;
        }
        std::string html = MirabelAdView::adPageHTML(*path, adView).value_or("");
        auto controller = controllerFor(webView);
        auto folder = controller ? controller->getPath() : std::nullopt;
        webView.setFileReach(adFolderReach(folder));
        webView.loadHTMLString(html, folder ? foundation::URL::fileURLWithPath(*folder + "/").absoluteString() : "");
        return false;
    }
    if (file && !fileInsideFolder(absolute, basePath) &&
        !(url && foundation::pathMayLieInside(url->path(), basePath) && realPath(url->path()) == realPath(basePath))) {
        manager().logDebug("MMJSBridge refused a file outside the ad's folder: %s", absolute.c_str());
        return false;
    }
    return true;
}

void MMJSBridge::webViewDidStartLoad(ui::WebView& webView) {
    // The page being left cannot send anything from its unload handler (a page navigates no more
    // once it is being left), so its queued tracking calls leave now, while it is still current.
    webView.stringByEvaluatingJavaScriptFromString(
        "if (window.Device && Device.trackingEvent && Device.trackingEvent.flush) Device.trackingEvent.flush(true);");
    // Device.init goes to the new page once it has loaded; what waited for a page that never came
    // is dropped.
    if (auto found = waitingFor(webView); found != waiting_.end()) waiting_.erase(found);
}

void MMJSBridge::webViewDidFinishLoad(ui::WebView& webView) {
    auto keep = std::static_pointer_cast<ui::WebView>(webView.shared_from_this());
    const bool hasCoreScript = webView.stringByEvaluatingJavaScriptFromString(initJS_) == kDeviceInitialized;
    auto found = waitingFor(webView);
    if (found == waiting_.end()) return;
    const std::vector<std::string> statements = std::move(found->statements);
    waiting_.erase(found);
    if (!hasCoreScript) {
        manager().logInternal("MMJSBridge dropped %zu statements: the page has no core script", statements.size());
        return;
    }
    for (const auto& statement : statements) webView.stringByEvaluatingJavaScriptFromString(statement);
}

void MMJSBridge::webViewInitWithBridgeJS(ui::WebView& webView) {
    buildInitJS();
    accelerationObservers_.clear();
    sendToLoadedPage(webView, initJS_, nullptr);
}

void MMJSBridge::send(ui::WebView& webView, const std::string& statement, const char* logLine) {
    if (logLine) {
        manager().logInternal("%s", logLine);
        manager().logInternal("MMJSBridge sent : %s", statement.c_str());
    }
    webView.stringByEvaluatingJavaScriptFromString(statement);
}

void MMJSBridge::sendToLoadedPage(ui::WebView& webView, const std::string& statement, const char* logLine) {
    if (!webView.isLoading()) {
        send(webView, statement, logLine);
        return;
    }
    if (logLine) {
        manager().logInternal("%s", logLine);
        manager().logInternal("MMJSBridge waits for the page to load to send: %s", statement.c_str());
    }
    auto found = waitingFor(webView);
    if (found == waiting_.end()) {
        waiting_.push_back({std::static_pointer_cast<ui::WebView>(webView.shared_from_this()), &webView, {}});
        found = std::prev(waiting_.end());
    }
    found->statements.push_back(statement);
}

std::vector<MMJSBridge::WaitingStatements>::iterator MMJSBridge::waitingFor(const ui::WebView& webView) {
    // A view gone may have left its place to a new one at the same address.
    std::erase_if(waiting_, [](const WaitingStatements& w) { return w.view.expired(); });
    return std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.key == &webView; });
}

// ---- Commands ------------------------------------------------------------------------------------------

std::string MMJSBridge::whyNotKept(const std::string& method, const std::optional<MMBridgeArgs>& args,
                                   const MirabelEvent* event) {
    auto is = [&](const char* name) { return equalsIgnoringCase(method, name); };
    auto tooLong = [](const char* what, std::size_t bytes, std::size_t most) {
        return std::string(what) + " of " + foundation::withThousands(bytes) + " bytes is longer than the " +
               foundation::withThousands(most) + " an ad's page may track";
    };
    const std::optional<std::string> key = arg(args, is("trackevent") ? "eventKey" : "key");
    if (is("trackevent")) {
        if (!key) return "";
        if (key->size() > kMaximumKeyBytes) return tooLong("an event's key", key->size(), kMaximumKeyBytes);
        std::size_t bytes = 0;
        for (const auto& [k, v] : *args) bytes += k.size() + v.size();
        if (bytes > kMaximumTrackedBytes)
            return "an event's values come to " + foundation::withThousands(bytes) + " bytes, more than the " +
                   foundation::withThousands(kMaximumTrackedBytes) + " an ad's page may track";
        return "";
    }
    const bool setsString = is("setTrackingEventString"), setsNumber = is("setTrackingEventNumber") || is("incrementKey"),
               setsDuration = is("setDurationForKey") || is("endTimerForKey"), setsTimer = is("startTimerForKey");
    if (!event || !key || !(setsString || setsNumber || setsDuration || setsTimer)) return "";
    if (key->size() > kMaximumKeyBytes) return tooLong("a key", key->size(), kMaximumKeyBytes);
    if (setsString)
        if (auto value = arg(args, "val"); value && value->size() > kMaximumValueBytes)
            return tooLong("a value", value->size(), kMaximumValueBytes);
    const bool known = setsString ? event->strings().contains(*key)
                       : setsNumber ? event->numbers().contains(*key)
                       : setsDuration ? event->durations().contains(*key)
                                      : event->timers().contains(*key);
    const std::size_t held = setsString ? event->strings().size()
                             : setsNumber ? event->numbers().size()
                             : setsDuration ? event->durations().size()
                                            : event->timers().size();
    if (!known && held >= kMaximumEventValues)
        return "the ad's event holds " + std::to_string(held) + " values of that kind already, as many as it keeps";
    return "";
}

bool MMJSBridge::processMMBridgeMethod(const std::string& method, ui::WebView& webView,
                                       const std::optional<MMBridgeArgs>& args, const std::string& basePath) {
    manager().logInternal("MMJSBridge evaluating: %s", method.c_str());
    auto is = [&](const char* name) { return equalsIgnoringCase(method, name); };
    auto event = eventFor(webView);
    auto bridgeDelegate = delegate();
    // What a page tracks is kept (in the ad's event, in the tracked-event queue) within bounds.
    if (std::string why = whyNotKept(method, args, event.get()); !why.empty()) {
        webView.logAboutPage("MMJSBridge " + method + " refused: " + why);
        return true;
    }

    if (is("getloc")) {
        getLocationForWebView(webView);
    } else if (is("getBatteryLevel")) {
        getBatteryLevel(webView);
    } else if (is("getDeviceID")) {
        getDeviceID(webView);
    } else if (is("getSDKVersion")) {
        getSDKVersion(webView);
    } else if (is("getAdID")) {
        getAdID(webView);
    } else if (is("getaccel") || is("getlocaccel")) {
        bool start = arg(args, "start") != std::optional<std::string>("false");
        auto self = std::static_pointer_cast<ui::WebView>(webView.shared_from_this());
        observeAcceleration(self, start, floatArg(args, "freq", 0), floatArg(args, "shakeThreshold", 2.0f),
                            floatArg(args, "filteringFactor", 0.1f));
    } else if (is("goback")) {
        webView.goBack();
    } else if (is("goforward")) {
        webView.goForward();
    } else if (is("vibrate")) {
        vibrate();
    } else if (is("launchYoutube")) {
        // Leaves the app for the web (or a route the links take: mail, messages, the phone);
        // a file, a script or another application's scheme is not the page's to open.
        auto url = arg(args, "url");
        if (url && *url != "undefined") {
            const std::string scheme = schemeOf(*url);
            if (isWebScheme(scheme) || isRoutedScheme(scheme)) ui::Application::sharedApplication().openURL(*url);
            else manager().logDebug("MMJSBridge refused to open %s", url->c_str());
        }
    } else if (is("playsound")) {
        auto file = arg(args, "file");
        if (!file || *file == "undefined") playSound(std::nullopt, std::nullopt);
        else playSound(file, basePath);
    } else if (is("trackevent")) {
        if (auto key = arg(args, "eventKey")) {
            foundation::Dictionary dict;
            for (const auto& [k, v] : *args) dict.set(k, foundation::Value(v));
            manager().trackEvent(*key, dict);
        }
    } else if (is("clickthrough")) {
        if (auto controller = controllerFor(webView)) {
            if (auto url = arg(args, "url")) controller->performClickThrough(*url);
            else controller->performClickThrough();
        }
    } else if (is("sendData")) {
        foundation::Dictionary dict;
        if (args)
            for (const auto& [k, v] : *args) dict.set(k, foundation::Value(v));
        if (bridgeDelegate) bridgeDelegate->saveContentEventWithDictionary(dict);
    } else if (is("batchedEvents")) {
        if (args) runBatch(*args, webView, basePath);
    } else if (is("setTrackingEventString")) {
        auto key = arg(args, "key"), val = arg(args, "val");
        manager().logInternal("MMJSBridge setTrackingEventString: %s : %s", key.value_or("(null)").c_str(),
                              val.value_or("(null)").c_str());
        if (event && key) event->setString(val, *key);
    } else if (is("setTrackingEventNumber")) {
        auto key = arg(args, "key"), val = arg(args, "val");
        manager().logInternal("MMJSBridge setTrackingEventNumber: %s : %s", key.value_or("(null)").c_str(),
                              val.value_or("(null)").c_str());
        if (event && key)
            event->setNumber(foundation::Value(static_cast<double>(std::strtof(val.value_or("").c_str(), nullptr))), *key);
    } else if (is("startTimerForKey")) {
        auto key = arg(args, "key");
        manager().logInternal("MMJSBridge startTimerForKey: %s", key.value_or("(null)").c_str());
        if (event && key) event->startTimerForKey(*key);
    } else if (is("endTimerForKey")) {
        auto key = arg(args, "key");
        manager().logInternal("MMJSBridge endTimerForKey: %s", key.value_or("(null)").c_str());
        if (event && key) event->endTimerForKey(*key);
    } else if (is("setDurationForKey")) {
        auto key = arg(args, "key"), val = arg(args, "val");
        manager().logInternal("MMJSBridge setDurationForKey: %s:%s", key.value_or("(null)").c_str(),
                              val.value_or("(null)").c_str());
        if (event && key) event->setDuration(std::strtod(val.value_or("").c_str(), nullptr), *key);
    } else if (is("incrementKey")) {
        auto key = arg(args, "key");
        if (event && key) event->incrementNumberForKey(*key);
    } else if (is("log")) {
        std::string message = arg(args, "message").value_or("");
        manager().logInternal("%s", foundation::replacingOccurrences(message, "%20", " ").c_str());
    } else if (is("dismissAd")) {
        if (bridgeDelegate) bridgeDelegate->dismissAd();
    } else if (is("initOrientation")) {
        getOrientation(webView, initOrientation());
    } else if (is("launchApp")) {
        if (!bridgeDelegate) return true;
        alternateURL_ = arg(args, "alternateID");
        std::string appURL = arg(args, "appURL").value_or("");
        if (isWebScheme(schemeOf(appURL))) {
            showInMiniBrowser(webView, appURL);
            return false;
        }
        auto controller = controllerFor(webView);
        bool launched = controller && controller->launchAnotherApp(appURL, std::nullopt);
        if (!launched && alternateURL_) showInMiniBrowser(webView, *alternateURL_);
        alternateURL_.reset();
    } else if (is("playVideo")) {
        if (!bridgeDelegate) return true;
        auto videoURL = arg(args, "videoURL");
        if (!videoURL) return true;
        auto key = arg(args, "videoKey");
        count(webView, "MMPlayVideo_" + (key ? *key : *videoURL));
        if (auto controller = controllerFor(webView)) controller->createAndPlayVideo(*videoURL);
    } else if (is("expandAd")) {
        if (bridgeDelegate) bridgeDelegate->expandAd();
    }
    return true;
}

bool MMJSBridge::isBatched(const std::string& method) {
    for (const char* name : {"setTrackingEventString", "setTrackingEventNumber", "setDurationForKey", "startTimerForKey",
                             "endTimerForKey", "incrementKey"})
        if (equalsIgnoringCase(method, name)) return true;
    return false;
}

std::vector<MMBridgeRequest> MMJSBridge::batchedRequests(const MMBridgeArgs& args) {
    std::vector<MMBridgeRequest> requests;
    const bool logging = MirabelAnalyticsManager::internalLoggingEnabled();
    for (const auto& entry : args) {
        const std::string& request = entry.first;
        std::string method = request.substr(0, request.find('?'));
        // A batch sets values of the ad's event, each bounded and kept in memory; anything else
        // (another batch among them) is not run from it.
        if (!isBatched(method)) continue;
        if (requests.size() == kMaximumBatchedRequests) break;
        requests.push_back({std::move(method), argumentsFromBridgeString(request, decoded, logging)});
    }
    return requests;
}

void MMJSBridge::runBatch(const MMBridgeArgs& args, ui::WebView& webView, const std::string& basePath) {
    const std::vector<MMBridgeRequest> requests = batchedRequests(args);
    if (requests.size() < args.size())
        webView.logAboutPage("MMJSBridge batchedEvents: " + std::to_string(args.size() - requests.size()) +
                             " requests not run: a batch sets values of the ad's event only, " +
                             std::to_string(kMaximumBatchedRequests) + " at most");
    for (const auto& request : requests) processMMBridgeMethod(request.method, webView, request.args, basePath);
}

// ---- Answers ------------------------------------------------------------------------------------------

void MMJSBridge::getLocationForWebView(ui::WebView& webView) {
    const auto& location = manager().currentLocation();
    double latitude = location ? location->coordinate().latitude : 0;
    double longitude = location ? location->coordinate().longitude : 0;
    send(webView,
         foundation::stringWithFormat("if(Device.Location.set) Device.Location.set('%f','%f','%d');", latitude,
                                      longitude, location ? 1 : 0),
         "MMJSBridge getting location");
}

void MMJSBridge::getBatteryLevel(ui::WebView& webView) {
    send(webView,
         foundation::stringWithFormat("if (Device.BatteryLevel.set) Device.BatteryLevel.set('%f');",
                                      static_cast<double>(ui::Device::currentDevice().batteryLevel())),
         "MMJSBridge battery level check");
}

void MMJSBridge::getDeviceID(ui::WebView& webView) {
    send(webView, "if (Device.DeviceID.set) Device.DeviceID.set('" + mmJavaScriptString(manager().md5DeviceID()) + "');",
         "MMJSBridge Device ID request");
}

void MMJSBridge::getSDKVersion(ui::WebView& webView) {
    send(webView,
         "if (Device.SDKVersion.set) Device.SDKVersion.set('" +
             mmJavaScriptString(MirabelAnalyticsManager::versionString()) + "." +
             std::to_string(MirabelAnalyticsManager::buildNumber()) + "');",
         "MMJSBridge SDK Version request");
}

void MMJSBridge::getAdID(ui::WebView& webView) {
    auto controller = controllerFor(webView);
    auto ad = controller ? controller->ad() : nullptr;
    std::string id = ad && ad->adID ? *ad->adID : "(null)";
    send(webView, "if (Device.AdData.adID.set) Device.AdData.adID.set('" + mmJavaScriptString(id) + "');",
         "MMJSBridge adID request");
}

void MMJSBridge::setOnExpandStart(ui::WebView& webView) {
    sendToLoadedPage(webView, "if (Device.AdData.onExpandStart.set) Device.AdData.onExpandStart.set();",
         "MMJSBridge onExpandStart callback");
}

void MMJSBridge::setOnExpandComplete(ui::WebView& webView) {
    sendToLoadedPage(webView, "if (Device.AdData.onExpandComplete.set) Device.AdData.onExpandComplete.set();",
         "MMJSBridge onExpandComplete callback");
}

void MMJSBridge::setOnCollapseStart(ui::WebView& webView) {
    sendToLoadedPage(webView, "Device.AdData.onCollapseStart.set();", "MMJSBridge onCollapseStart callback");
}

void MMJSBridge::setOnCollapseComplete(ui::WebView& webView) {
    sendToLoadedPage(webView, "Device.AdData.onCollapseComplete.set();", "MMJSBridge onCollapseComplete callback");
}

int MMJSBridge::initOrientation() {
    flip_ = 0;
    switch (ui::Device::currentDevice().orientation()) {
    case 2: flip_ = 180; return 180;
    case 3: return 90;
    case 4: return -90;
    default: return 0;
    }
}

void MMJSBridge::getOrientation(ui::WebView& webView, int angle) {
    int sum = angle + flip_;
    if (sum == 270) sum = -90;
    send(webView, foundation::stringWithFormat("if (Device.Orientation.set) Device.Orientation.set('%d');", sum),
         "MMJSBridge Orientation update");
}

// ---- Acceleration ------------------------------------------------------------------------------------

std::size_t MMJSBridge::accelerationObserverCount() {
    std::erase_if(accelerationObservers_, [](const auto& weak) { return weak.expired(); });
    return accelerationObservers_.size();
}

void MMJSBridge::observeAcceleration(const std::shared_ptr<ui::WebView>& webView, bool start, float frequency,
                                     float shakeThreshold, float filteringFactor) {
    auto& accelerometer = ui::Accelerometer::sharedAccelerometer();
    auto position = std::find_if(accelerationObservers_.begin(), accelerationObservers_.end(),
                                 [&](const auto& weak) { return weak.lock() == webView; });
    if (start) {
        if (position == accelerationObservers_.end()) accelerationObservers_.push_back(webView);
        rollingX_ = rollingY_ = rollingZ_ = 0;
        kShakeAccelerationThreshold_ = shakeThreshold;
        kFilteringFactor_ = filteringFactor;
        accelerometer.setUpdateInterval(frequency != 0 ? frequency : 0.025);
        accelerometer.setDelegate(shared_from_this());
    } else {
        if (position != accelerationObservers_.end()) accelerationObservers_.erase(position);
        accelerometer.setDelegate({});
    }
}

void MMJSBridge::removeAccelerationObserver(const ui::WebView& webView) {
    std::erase_if(accelerationObservers_, [&](const auto& weak) {
        auto view = weak.lock();
        return !view || view.get() == &webView;
    });
    if (accelerationObservers_.empty()) ui::Accelerometer::sharedAccelerometer().setDelegate({});
}

void MMJSBridge::accelerometerDidAccelerate(ui::Accelerometer&, const ui::Acceleration& acceleration) {
    if (accelerationObserverCount() == 0) return;
    const double factor = kFilteringFactor_;
    auto roll = [&](double sample, float& rolling) {
        rolling = static_cast<float>(sample * factor + rolling * (1.0 - factor));
        return sample - rolling;
    };
    double hx = roll(acceleration.x, rollingX_);
    double hy = roll(acceleration.y, rollingY_);
    double hz = roll(acceleration.z, rollingZ_);
    double magnitude = std::sqrt(hx * hx + hy * hy + hz * hz);
    std::string shake = magnitude > kShakeAccelerationThreshold_
                            ? "if (Device.Acceleration.shakeCallback) Device.Acceleration.shakeCallback();"
                            : "";
    std::string statement =
        foundation::stringWithFormat(
            "if (Device.Acceleration._callback) Device.Acceleration._callback('%f','%f','%f','%f','%f','%f');",
            acceleration.x, acceleration.y, acceleration.z, static_cast<double>(rollingX_),
            static_cast<double>(rollingY_), static_cast<double>(rollingZ_)) +
        shake;
    auto observers = accelerationObservers_;
    for (const auto& weak : observers)
        if (auto view = weak.lock()) view->stringByEvaluatingJavaScriptFromString(statement);
}

// ---- Sound -----------------------------------------------------------------------------------------------

void MMJSBridge::vibrate() { ui::playSystemSound(4095); }

void MMJSBridge::playSound(const std::optional<std::string>& file, const std::optional<std::string>& basePath) {
    std::optional<std::string> path;
    if (file) {
        // Only a file inside the ad's own folder plays.
        path = basePath ? fileInsideFolder(*file, *basePath) : std::nullopt;
        manager().logInternal("MMJSBridge playing sound file: %s", file->c_str());
        if (!path) manager().logDebug("MMJSBridge refused a sound outside the ad's folder: %s", file->c_str());
    }
    if (audioPlayer_) {
        audioPlayer_->setAudioPlayerShouldStopImmediately(true);
        audioPlayer_->stop();
        audioPlayer_.reset();
        ui::AudioSession::sharedInstance().setActive(false);
    }
    if (!path) return;
    auto& session = ui::AudioSession::sharedInstance();
    session.setCategory(ui::kAudioSessionCategoryPlayback);
    auto player = MMAudioPlayer::initWithURL(foundation::URL::fileURLWithPath(*path).absoluteString());
    if (!player) return;
    audioPlayer_ = player;
    std::weak_ptr<MMJSBridge> weak = weak_from_this();
    player->setNotificationDelegate([weak](MMAudioQueueObject& object) {
        if (auto self = weak.lock()) self->audioQueueStateChangeCallback(static_cast<MMAudioPlayer&>(object));
    });
    session.setActive(true);
    player->play();
}

void MMJSBridge::audioQueueStateChangeCallback(MMAudioPlayer& player) {
    if (audioPlayer_.get() == &player && !player.isRunning()) audioPlayer_.reset();
}

void MMJSBridge::adDismissed() {
    playSound(std::nullopt, std::nullopt);
    accelerationObservers_.clear();
    ui::Accelerometer::sharedAccelerometer().setDelegate({});
}

} // namespace quillan::mirabel
