// Where each navigation of the ad page goes: a message, a callback, "no matching ad", the
// ad-preferences page, a click (to the system or to the SDK's browser), or the ad view itself.
#include "platform/foundation/Date.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "src/ads/veltro/VADAdView.h"
#include "src/ads/veltro/VADAdViewController.h"
#include "src/ads/veltro/VADCrypto.h"
#include "src/ads/veltro/VADNotificationCenter.h"
#include "src/ads/veltro/VADRequestError.h"
#include "src/ads/veltro/VADSettings.h"
#include "src/ads/veltro/VADSignals.h"
#include "src/ads/veltro/VADTiming.h"
#include "src/ads/veltro/VADUtilities.h"
#include "src/ads/veltro/VADWebsiteViewController.h"

#include <cctype>
#include <cstdio>

namespace quillan::veltro {

using foundation::Dictionary;
using foundation::Value;

namespace {

struct CallbackParts {
    std::string path;       // without the parameter string
    // Still percent-encoded, unlike path, so callbackParams can split it before decoding.
    std::string parameters; // after the first ";"
};

// callback://host/path;a=1;b=2?query#fragment, or callback:path;…
std::optional<CallbackParts> callbackParts(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos) return std::nullopt;
    if (!foundation::asciiEqualsIgnoringCase(url.substr(0, colon), "callback")) return std::nullopt;
    std::string rest = url.substr(colon + 1);
    // Cut before the host is skipped, so that a slash inside a query is not mistaken for the start
    // of the path.
    if (const auto cut = rest.find_first_of("?#"); cut != std::string::npos) rest.resize(cut);
    if (rest.starts_with("//")) {
        const auto slash = rest.find('/', 2);
        // With no slash after the host nothing remains, neither path nor parameters.
        rest = slash == std::string::npos ? "" : rest.substr(slash);
    }
    CallbackParts parts;
    const auto semicolon = rest.find(';');
    parts.path = rest.substr(0, semicolon);
    if (semicolon != std::string::npos) parts.parameters = rest.substr(semicolon + 1);
    // A path that cannot be decoded keeps its raw text.
    if (auto unescaped = foundation::removingPercentEncoding(parts.path)) parts.path = *unescaped;
    return parts;
}

bool isWebScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// Host and port of a base URL setting, to compare a click's address against.
bool sameServer(const foundation::URL& url, const std::string& base) {
    // A setting that does not parse matches no address.
    const auto server = foundation::URL::parse(base);
    return server && url.host() == server->host() && url.port() == server->port();
}

} // namespace

bool VADAdViewControllerPrivate::isCallbackURL(const std::string& url) {
    const auto parts = callbackParts(url);
    return parts && parts->path.size() > 1;
}

std::string VADAdViewControllerPrivate::callbackMethod(const std::string& url) {
    const auto parts = callbackParts(url);
    if (!parts) return "";
    std::string name = parts->path;
    // Every slash is removed, not just the leading one: "/a/b" yields "ab".
    std::erase(name, '/');
    return name;
}

Dictionary VADAdViewControllerPrivate::callbackParams(const std::string& url) {
    Dictionary params;
    const auto parts = callbackParts(url);
    if (!parts) return params;
    std::size_t start = 0;
    const std::string& text = parts->parameters;
    // "a=1;b;c=" sets a to "1", skips b for want of an equals sign, and sets c to an empty string.
    // The empty-text test keeps a URL without parameters from entering the loop.
    while (start <= text.size() && !text.empty()) {
        const auto semicolon = text.find(';', start);
        const std::string raw = text.substr(start, semicolon == std::string::npos ? std::string::npos : semicolon - start);
        // Decoding follows the split, so an encoded semicolon (%3B) stays inside its value. Text
        // that cannot be decoded is used raw.
        const std::string item = foundation::removingPercentEncoding(raw).value_or(raw);
        if (const auto equals = item.find('='); equals != std::string::npos)
            params.set(item.substr(0, equals), Value(item.substr(equals + 1)));
        if (semicolon == std::string::npos) break;
        start = semicolon + 1;
    }
    return params;
}

// Rewrites url in place and returns the action to take, which may differ from the one passed in.
// The order matters: the device identifier is appended, "ai" is read from the query, the signal
// function gets that "ai" and may add a key, and the finished address is tested last.
int VADAdViewControllerPrivate::modifyAction(int action, std::string& url) {
    // Stays unset when the query has no "ai", which differs from an "ai" that is present but
    // empty.
    std::optional<std::string> ai;
    if (adRequest_ == 1 || adRequest_ == 2) {
        url = VADUtilities::appendQueryKey("muid", VADUtilities::deviceIdentifierBase64(), url);
        const auto parsed = foundation::URL::parse(url);
        const std::string query = parsed ? parsed->query() : "";
        std::size_t start = 0;
        while (start <= query.size() && !query.empty()) {
            const auto amp = query.find('&', start);
            const std::string item = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
            const auto equals = item.find('=');
            // Without an equals sign substr takes the whole item, so a bare "ai" counts as present
            // and empty. In "x=1&ai=Q7" the value is "Q7"; if the key repeats, the last one wins.
            if (item.substr(0, equals) == "ai") ai = equals == std::string::npos ? "" : item.substr(equals + 1);
            if (amp == std::string::npos) break;
            start = amp + 1;
        }
        // Kept on the newest click timing, from which buildRequest sends it as "pai". With no
        // click timing it is dropped.
        if (ai)
            if (auto click = VADTimingManager::sharedManager()->newestTimingForCategory("click"))
                click->setValue(Value(*ai), "click_str");
    }
    std::string signal;
    if (vad_gmcs(ai, signal)) url = VADUtilities::appendQueryKey(signal, std::nullopt, url);
    // These addresses go to the system whatever the delegate chose, since 0 is the action that
    // calls openURL.
    if (VADWebsiteViewController::isClickToXURL(url, true) || VADWebsiteViewController::hasClickToXExtension(url))
        action = 0;
    return action;
}

// Action 0 hands the address to the system and 1 opens the SDK's browser; another value opens
// nothing.
void VADAdViewControllerPrivate::notifyDelegateWithClickURL(const std::string& url, int action) {
    if (action == 0) {
        ui::Application::sharedApplication().openURL(url);
    } else if (action == 1) {
        // Taken before the browser is presented, so the time dismissWebsiteView works out includes
        // the page's loading.
        clickTime_ = foundation::Clock::now().seconds;
        modallyPresentURLInWebsiteView(url, true);
    }
}

void VADAdViewControllerPrivate::presentPreferenceManagerWithURL(const std::string& url) {
    Dictionary query;
    // Without an encrypted record the page still opens, carrying only the language.
    if (const auto record = VADCrypto::encryptMobileIdentifier()) {
        query.set("sig", (*record)[kVADCryptoEncodedData]);
        query.set("inv", (*record)[kVADCryptoInitialVectorSeed]);
        query.set("vv", (*record)[kVADCryptoVersion]);
    }
    query.set("hl", Value(VADUtilities::requestLanguage()));
    // Shares the browser with clicks but leaves clickTime_ alone and does not allow breaking out
    // to Safari.
    modallyPresentURLInWebsiteView(VADUtilities::appendQueryParameters(query, url), false);
}

void VADAdViewControllerPrivate::modallyPresentURLInWebsiteView(const std::string& url, bool enableSafari) {
    auto controller = controller_.lock();
    auto delegate = delegate_.lock();
    // Either weak reference being gone has the same effect as a delegate that offers no presenter.
    std::shared_ptr<ui::ViewController> presenter =
        controller && delegate ? delegate->viewControllerForModalPresentation(*controller) : nullptr;
    if (!presenter) {
        // Nobody to present the browser from: the system opens the page instead.
        QLOG(this, "no view controller to present the website view; opening %s outside", url.c_str());
        ui::Application::sharedApplication().openURL(url);
        return;
    }
    // An existing browser controller is reused; dismissWebsiteView drops it, so the next opening
    // after that builds a new one.
    if (!websiteViewController_) websiteViewController_ = VADWebsiteViewController::initWithAdViewController(controller);
    websiteViewController_->setCanBreakOutToSafari(enableSafari);
    websiteViewController_->loadURL(ui::WebRequest(url));
    // Remembered because the dismissal has to go to the same controller that presented the
    // browser.
    presentingController_ = presenter;
    websiteViewOpen_ = true;
    presenter->presentModalViewController(websiteViewController_, true);
}

void VADAdViewControllerPrivate::dismissWebsiteView() {
    // Holds this object alive to the end, as the dismissal or the delegate call may release the
    // last outside reference.
    auto self = shared_from_this();
    if (presentingController_) presentingController_->dismissModalViewControllerAnimated(true);
    presentingController_.reset();
    websiteViewOpen_ = false;
    if (websiteViewController_ && websiteViewController_->isViewLoaded()) websiteViewController_->view()->removeFromSuperview();
    websiteViewController_.reset();
    // The dwell is stored in whole milliseconds as text, 2.5 seconds giving "2500", and
    // buildRequest moves it from the user defaults into a later request. A clickTime_ of 0 stores
    // nothing.
    if (clickTime_ != 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%.0f", (foundation::Clock::now().seconds - clickTime_) * 1000);
        foundation::UserDefaults::standardUserDefaults()->setString(text, kVADClickDwellDefaultsKey);
    }
    auto controller = controller_.lock();
    auto delegate = delegate_.lock();
    // Told last, when the browser state is already cleared, so the delegate may open something new
    // from this call.
    if (controller && delegate) delegate->adControllerDidCloseWebsiteView(*controller);
}

bool VADAdViewControllerPrivate::webViewShouldStartLoadWithRequest(ui::WebView& webView, const ui::WebRequest& request,
                                                                   ui::WebViewNavigationType type) {
    // Keeps this object alive while the delegate and callback code below runs, which might let go
    // of it.
    auto self = shared_from_this();
    if (auto agent = request.headers.find("User-Agent"); agent != request.headers.end())
        VADCachedFile::updateUserAgent(agent->second);
    const std::string& url = request.url;
    auto controller = controller_.lock();
    // Messages and callbacks are picked out before the scheme checks, which would refuse a
    // "callback" address. A refused message is logged, and in both cases the page does not
    // navigate.
    if (VADNotificationCenter::isNotificationURL(url)) {
        if (std::string refusal = VADNotificationCenter::refusal(url); !refusal.empty())
            webView.logAboutPage("the ad's message is not posted: " + refusal);
        else VADNotificationCenter::defaultCenter().postNotificationFromURL(url, controller.get(), 0.0);
        return false;
    }
    if (isCallbackURL(url)) {
        callObjCMethod(callbackMethod(url), callbackParams(url));
        return false;
    }
    // Tested as a prefix, so whatever follows the marker host makes no difference.
    if (url.starts_with("http://__no_matching_ad__")) {
        hideSpinner();
        failWith(VADRequestError::errorWithCode(kVADErrorNoMatchingAd, &lastAttributes_));
        return false;
    }
    if (url.starts_with(VADSettings::preferencesURL())) {
        presentPreferenceManagerWithURL(url);
        return false;
    }
    // A tapped link is a click by itself. A navigation of type Other, such as one started by a
    // script, counts only when it goes to a click path on the ad server or to "/url" on the web
    // server. The remaining types are not clicks.
    bool click = type == ui::WebViewNavigationType::LinkClicked;
    if (type == ui::WebViewNavigationType::Other) {
        const auto parsed = foundation::URL::parse(url);
        if (parsed) {
            const std::string path = parsed->path();
            click = (sameServer(*parsed, VADSettings::adServer()) && (path == "/aclk" || path == "/pagead/iclk")) ||
                    (sameServer(*parsed, VADSettings::webServer()) && path.starts_with("/url"));
        }
    }
    const std::string scheme = request.scheme();
    if (!click) {
        // The ad view shows the network's pages (given as text with a web base address): a page
        // sending it to a file or any other scheme stays where it is.
        if (isWebScheme(scheme) || scheme == "about") return true;
        // Said within the page's log allowance: a page may ask again and again.
        webView.logAboutPage("the ad page's navigation to " + url + " refused");
        return false;
    }
    // A click leads to a web page, or to a call, which the system places; nothing else an ad
    // names is opened, in the browser or outside.
    if (!isWebScheme(scheme) && scheme != "tel") {
        webView.logAboutPage("the ad's click to " + url + " refused");
        return false;
    }

    // The system is the default. The general question is asked first; when adRequest_ is 3 the
    // delegate is also asked with the address, and that answer overrides the first. An empty
    // answer leaves the action as it was.
    int action = 0;
    if (controller)
        if (auto delegate = delegate_.lock()) {
            if (auto chosen = delegate->adControllerActionModelForAdClick(*controller)) action = *chosen;
            if (adRequest_ == 3)
                if (auto chosen = delegate->adControllerActionModelForAdClickWithResults(
                        *controller, Dictionary{{"clickURL", Value(url)}}))
                    action = *chosen;
        }
    // A copy, because modifyAction rewrites its argument and the request is const.
    std::string target = url;
    action = modifyAction(action, target);
    notifyDelegateWithClickURL(target, action);
    // The click has been opened elsewhere or dropped, so the ad page stays in place.
    return false;
}

} // namespace quillan::veltro
