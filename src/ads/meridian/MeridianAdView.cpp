/*
 * Keeps an ad slot filled: it requests an ad, checks the reply's headers, gathers the body, makes
 * an MMAd of it and crossfades between two web views that swap roles. A tapped link, or an
 * openURL() the ad gives once its page has loaded, opens an overlay, and refreshing stops until
 * overlayClosed() turns it on again. setUp() has to come first, on a view already owned by a
 * shared_ptr, since it makes the web views and sends the first request. tearDown() is final:
 * nothing here clears tornDown_, and connect(), makeAd(), openOverlay() and startTimer() do
 * nothing once it is set.
 */
#include "src/ads/meridian/MeridianAdView.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "src/ads/meridian/MMAd.h"
#include "src/ads/meridian/MMOverlayView.h"

#include <algorithm>
#include <cmath>

namespace quillan::meridian {

namespace {

// An empty setting counts as unset and gives the fallback. Trailing slashes go, so a stored
// "host//" comes back as "host" and callers can append a path that starts with "/".
std::string setting(const char* key, const char* fallback) {
    std::string value = foundation::UserDefaults::standardUserDefaults()->stringForKey(key);
    if (value.empty()) value = fallback;
    while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
}

// Read once per process, as the server expects them to stay put.
const std::string& deviceIdentifier() {
    static const std::string identifier = ui::Device::currentDevice().uniqueIdentifier();
    return identifier;
}

const std::string& userAgent() {
    // Escaped once here, so buildRequestUrl() inserts it as it is; the space between model and
    // version becomes "%20".
    static const std::string agent = foundation::addingPercentEncoding(
        ui::Device::currentDevice().model() + " " + ui::Device::currentDevice().systemVersion(),
        foundation::CharacterSet::urlLegal());
    return agent;
}

// A key, value, id: escaped on its own, so that its "&", "=", "+", "#" or "%" stays inside it.
std::string component(const std::string& text) {
    // For example, "a&b=c" comes out as "a%26b%3Dc" and cannot start a second parameter.
    return foundation::addingPercentEncoding(text, foundation::CharacterSet::urlUnreserved());
}

// Type 1 has no case of its own: it shares the default with numbers outside 2 to 5.
const char* adTypeName(int type) {
    switch (type) {
    case 2: return "MMBannerAdBottom";
    case 3: return "MMBannerAdRectangle";
    case 4: return "MMFullScreenAdLaunch";
    case 5: return "MMFullScreenAdTransition";
    default: return "MMBannerAdTop";
    }
}

// Names that buildRequestUrl() writes itself. additionalParameters() skips an extra that uses one
// of them, so the URL does not carry two values for it. The match is exact, case included.
bool isReservedKey(const std::string& key) {
    static const char* const reserved[] = {"sdkapid", "auid", "mmisdk", "adtype", "hswd", "hsht", "mode", "accelerometer"};
    return std::any_of(std::begin(reserved), std::end(reserved), [&](const char* r) { return key == r; });
}

bool is2xx(int status) { return status >= 200 && status < 300; }

// A hardware fact as a 32-byte buffer holds it: longer ones do not fit and read as missing.
std::string fitting(std::string value) { return value.size() < 32 ? value : std::string(); }

} // namespace

// The setting is read afresh at each call, so a changed server takes effect with the next URL
// built.
std::string meridianAdServer() { return setting(kMeridianAdServerSetting, kMeridianDefaultAdServer); }
std::string meridianConversionServer() { return setting(kMeridianConversionServerSetting, kMeridianDefaultConversionServer); }

std::string meridianAdServerHost() {
    std::string base = meridianAdServer();
    auto scheme = base.find("://");
    std::string host = scheme == std::string::npos ? base : base.substr(scheme + 3);
    return host.substr(0, host.find('/'));
}

// ---- The factory ----------------------------------------------------------------------------------

std::shared_ptr<MeridianAdView> MeridianAdView::adWithFrame(const ui::Rect& frame, int type, std::optional<std::string> apid,
                                                            std::weak_ptr<MMAdDelegate> delegate,
                                                            std::shared_ptr<network::LoadGroup> loads) {
    // lock() fails for a delegate that has already died as well as for one never given. Only
    // creation insists on it; later uses lock again and cope with its absence.
    if (!delegate.lock()) throw foundation::Exception("Invalid delegate", "delegate must not be nil");
    std::shared_ptr<MMGenericAdView> view;
    if (type == 4 || type == 5) {
        // Types 4 and 5 ignore the caller's frame and start out empty.
        view = std::make_shared<MMIntersticialAdView>(ui::Rect{0, 0, 0, 0});
    } else {
        // A type out of range, such as 0 or 9, becomes 1, the top banner.
        if (type < 1 || type > 3) type = 1;
        view = std::make_shared<MMBannerAdView>(frame);
    }
    // This cannot move into a constructor: setUp() calls self(), which needs the shared_ptr that
    // make_shared has just returned.
    view->setUp(std::move(delegate), type, std::move(apid), std::move(loads));
    return view;
}

// ---- The working view ----------------------------------------------------------------------------

MMGenericAdView::MMGenericAdView(const ui::Rect& frame) : MeridianAdView(frame) {
    setAutoresizingMask(ui::kAutoresizingFlexibleWidth);
}

// No shared_ptr owns the view any more at this point, so tearDown() must not call self() or
// shared_from_this(), which would throw.
MMGenericAdView::~MMGenericAdView() { tearDown(); }

// shared_from_this() yields a pointer to a base type, and the casts lead back down to this class.
// It throws if no shared_ptr owns the view yet.
std::shared_ptr<MMGenericAdView> MMGenericAdView::self() {
    return std::static_pointer_cast<MMGenericAdView>(std::static_pointer_cast<ui::View>(shared_from_this()));
}

void MMGenericAdView::setUp(std::weak_ptr<MMAdDelegate> delegate, int type, std::optional<std::string> apid,
                           std::shared_ptr<network::LoadGroup> loads) {
    auto me = self();
    // One load group serves both web views and the connections from makeConnection(); a group of
    // its own is made only when the caller passes none.
    loads_ = loads ? std::move(loads)
                   : network::LoadGroup::heritableGroup(network::URLConnection::kBriefLoadingCountInterval);
    const ui::Rect size{0, 0, frame().size.width, frame().size.height};
    // The order matters: webView_ is filled on the first pass, so on the second it is there to
    // hand its page budget to transitionWebView_.
    for (auto* slot : {&webView_, &transitionWebView_}) {
        auto webView = std::make_shared<ui::WebView>(size);
        webView->setFetchPolicy(ui::WebFetchPolicy::backgroundTraffic(kMeridianRequestDeadline, loads_));
        webView->setDelegate(std::weak_ptr<ui::WebViewDelegate>(me));
        webView->setBackgroundColor(ui::Color::white(1.0f, 0.1f));
        webView->setOpaque(false);
        // The two take turns showing the slot's ads: their pages take one share of the main thread.
        if (webView_) webView->setPageBudget(webView_->pageBudget());
        addSubview(webView);
        *slot = webView;
    }
    // Set before initAd(), which asks the delegate for request data, test mode and the refresh
    // period.
    delegate_ = std::move(delegate);
    adType_ = type;
    setApid(std::move(apid));
    initAd();
}

// Registers the application observers, sends the first request and starts the refresh timer. The
// observers capture a weak pointer, so the notification center does not keep the view alive.
void MMGenericAdView::initAd() {
    auto& center = foundation::NotificationCenter::defaultCenter();
    std::weak_ptr<MMGenericAdView> weak = self();
    // Guards against registering twice, which would run each handler twice per notification.
    if (!observing_) {
        observing_ = true;
        center.addObserver(this, ui::kApplicationWillResignActiveNotification, nullptr, [weak](const foundation::Notification&) {
            if (auto view = weak.lock()) {
                // The flag goes down along with the timer, because startTimer() may still be
                // called while the application is inactive and has to refuse.
                view->applicationActive_ = false;
                view->stopTimer();
            }
        });
        center.addObserver(this, ui::kApplicationDidBecomeActiveNotification, nullptr, [weak](const foundation::Notification&) {
            if (auto view = weak.lock()) {
                // Must come before startTimer(), which returns at once while the flag is false.
                view->applicationActive_ = true;
                view->startTimer();
            }
        });
        // A request still on its way when the app quits is given up.
        center.addObserver(this, ui::kApplicationWillTerminateNotification, nullptr, [weak](const foundation::Notification&) {
            if (auto view = weak.lock()) view->cancelRequests();
        });
    }
    enableAdRefresh_ = true;
    updateTimerDuration();
    if (auto delegate = this->delegate())
        if (auto data = delegate->requestData()) setRequestData(*data);
    // Fills apid_ only if it is still empty, so a value given to setUp() stays. It has to happen
    // before buildRequestUrl() puts apid_ into the URL.
    setApid(std::nullopt);
    // A string that does not make a request is skipped; the timer still starts.
    if (auto request = network::URLRequest::withString(buildRequestUrl())) connect(*request);
    startTimer();
}

// The first of these that is there wins: the argument, the value already kept, the bundle's "APID"
// entry, then "357". An empty string passed in is stored as it is, and the next call with nullopt
// replaces it by the bundle's value or the default.
void MMGenericAdView::setApid(std::optional<std::string> apid) {
    if (apid) {
        apid_ = *apid;
        return;
    }
    if (!apid_.empty()) return;
    std::string fromInfo = foundation::infoDictionaryValue("APID").stringValue();
    apid_ = fromInfo.empty() ? "357" : fromInfo;
}

// Stopping and restarting the timer puts the next automatic refresh a full period after this one.
// With refreshing disabled the request is still made, but no timer follows.
void MMGenericAdView::refreshAd() {
    stopTimer();
    timerRefreshAd();
    startTimer();
}

// The flag is kept even when startTimer() refuses because the application is inactive, so becoming
// active starts the timer later.
void MMGenericAdView::enableAdRefresh() {
    enableAdRefresh_ = true;
    startTimer();
}

// Clearing the flag, not just stopping the timer, keeps a reply's refresh header or the
// application becoming active from starting it again.
void MMGenericAdView::disableAdRefresh() {
    enableAdRefresh_ = false;
    stopTimer();
}

std::string MMGenericAdView::transition() {
    // The current ad's own answer replaces the one remembered from an X-Transition header, which
    // is used only while there is no ad.
    if (ad_) XTransition_ = ad_->overlayTransition();
    return XTransition_;
}

// Enabled unless a living delegate says otherwise: no delegate and no answer both count as true.
bool MMGenericAdView::isAccelerometerEnabled() const {
    auto delegate = this->delegate();
    if (!delegate) return true;
    return delegate->accelerometerEnabled().value_or(true);
}

foundation::Dictionary MMGenericAdView::UIDeviceValues() {
    auto& device = ui::Device::currentDevice();
    foundation::Dictionary values;
    values.set("device_id", device.uniqueIdentifier());
    values.set("device_name", device.name());
    values.set("device_type", device.systemName());
    values.set("device_version", device.systemVersion());
    values.set("device_localized_model", device.localizedModel());
    std::string machine = fitting(device.machine());
    // The machine name is preferred; the general model name steps in when it is empty or has 32
    // characters or more. The model number below has no such substitute and stays empty.
    values.set("device_model", machine.empty() ? device.model() : machine);
    values.set("device_model_number", fitting(device.modelNumber()));
    return values;
}

// Each pair brings its own leading "&", so the result fits straight after another parameter and
// may be empty. An extra "age" of 30 adds "&age=30".
std::string MMGenericAdView::additionalParameters() const {
    std::string extra;
    for (const auto& [key, value] : additionalRequestParameters_) {
        if (isReservedKey(key)) continue;
        extra += "&" + component(key) + "=" + component(value.stringValue());
    }
    return extra;
}

std::string MMGenericAdView::buildRequestUrl() {
    const bool test = [&] {
        auto delegate = this->delegate();
        return delegate && delegate->testMode().value_or(false);
    }();
    // The sizes are rounded to whole numbers: 320 by 49.6 is sent as hswd=320 and hsht=50. The
    // c_str() pointers lead into temporaries, so the formatting has to stay within this one
    // statement.
    std::string url = meridianAdServer() + "/getAd.php5?" +
                      foundation::stringWithFormat("sdkapid=%s&auid=%s&mmisdk=%s&ua=%s%s&adtype=%s&hswd=%1.0f&hsht=%1.0f",
                                                   component(apid_).c_str(), deviceIdentifier().c_str(), kMeridianVersion,
                                                   userAgent().c_str(), additionalParameters().c_str(), adTypeName(adType_),
                                                   frame().size.width, frame().size.height);
    if (test) url += "&mode=inapptest";
    url += std::string("&accelerometer=") + (isAccelerometerEnabled() ? "true" : "false");
    QLOG(this, "AD URL: %s", url.c_str());
    return url;
}

// ---- Requests -------------------------------------------------------------------------------------

std::shared_ptr<network::URLConnection> MMGenericAdView::makeConnection(const network::URLRequest& request) {
    // The connection is returned unstarted, so its limits and load group are in place before
    // start(), and the caller can store it first. The callbacks tell the ad request from the
    // conversion request by comparing pointers.
    auto connection = network::URLConnection::connectionWithRequest(
        request, std::weak_ptr<network::URLConnectionDelegate>(self()), false);
    if (!connection) return nullptr;
    connection->setMaximumResponseLength(kMeridianMaximumReplyLength);
    connection->setTotalTimeoutInterval(kMeridianRequestDeadline);
    connection->setLoadGroup(loads_);
    return connection;
}

// After the reset, a late callback from a cancelled connection matches neither member and is
// ignored. The partly received ad goes too, so it cannot run into the next one.
void MMGenericAdView::cancelRequests() {
    for (auto* connection : {&connection_, &conversionConnection_}) {
        if (*connection) (*connection)->cancel();
        connection->reset();
    }
    adData_.clear();
}

void MMGenericAdView::connect(const network::URLRequest& request) {
    if (tornDown_) return;
    // One ad request runs at a time: a new one replaces the old, and the delegate is not told of a
    // failure by this code.
    if (connection_) connection_->cancel();
    connection_.reset();
    adData_.clear();
    // Until didReceiveResponse() accepts the headers, didReceiveData() drops what arrives.
    connectionAccepted_ = false;
    // Kept before it starts, so that whatever it reports is known as the ad request's.
    connection_ = makeConnection(request);
    if (connection_) connection_->start();
}

void MMGenericAdView::tellFailed(std::string reason) {
    if (tornDown_) return;
    // Stored first, so the reason is in place when the delegate is called.
    failureReason_ = std::move(reason);
    if (auto delegate = this->delegate()) delegate->adRequestFailed(*this);
}

void MMGenericAdView::didReceiveResponse(const std::shared_ptr<network::URLConnection>& connection,
                                         const network::URLResponse& response) {
    if (connection == conversionConnection_) {
        // Only noted here; connectionDidFinishLoading() judges it together with whether any body
        // came.
        conversionStatus_ = response.statusCode();
        return;
    }
    if (connection != connection_) return;
    // The delegate may let go of the view while being told of a failure; this keeps it alive until
    // the method returns.
    auto keep = shared_from_this();
    // An error page or a reply the server did not mark as an ad is never shown as one.
    auto refuse = [&](std::string reason) {
        connection_->cancel();
        connection_.reset();
        adData_.clear();
        tellFailed(std::move(reason));
    };
    if (!is2xx(response.statusCode()))
        return refuse("the ad server answered " + std::to_string(response.statusCode()));
    auto length = response.valueForHTTPHeaderField("Content-Length");
    // A positive Content-Length is enough. X-Transition is looked at only without one, so a reply
    // with Content-Length 0 and X-Transition passes here, and its empty body is refused in
    // connectionDidFinishLoading().
    if (length && foundation::parseInteger(*length) > 0) {
        // Restarts the timer, so the next refresh comes a full period after this reply.
        if (response.valueForHTTPHeaderField("X-MM-Refresh")) startTimer();
    } else if (auto transition = response.valueForHTTPHeaderField("X-Transition")) {
        XTransition_ = *transition;
    } else {
        return refuse(length && foundation::parseInteger(*length) == 0
                          ? "the ad server's answer was empty"
                          : "the ad server's answer was not an ad (no Content-Length or X-Transition)");
    }
    connectionAccepted_ = true;
}

void MMGenericAdView::didReceiveData(const std::shared_ptr<network::URLConnection>& connection, const foundation::Data& data) {
    // Body bytes count for the ad only once the headers were accepted. For the conversion the
    // content does not matter, only that some came.
    if (connection == connection_ && connectionAccepted_) adData_.insert(adData_.end(), data.begin(), data.end());
    else if (connection == conversionConnection_ && !data.empty()) conversionAnswered_ = true;
}

void MMGenericAdView::connectionDidFinishLoading(const std::shared_ptr<network::URLConnection>& connection) {
    auto keep = shared_from_this();
    if (connection == connection_) {
        // Released before the ad is made or the delegate is told, so a request started from there
        // is not mistaken for this one.
        connection_.reset();
        foundation::Data body;
        // Swapping takes the body and leaves adData_ empty for the next request without copying.
        body.swap(adData_);
        if (!connectionAccepted_) return;
        if (body.empty()) return tellFailed("the ad server's answer was empty");
        std::string text(body.begin(), body.end());
        // A body that is not valid UTF-8 still makes an ad, but one created without contents.
        makeAd(foundation::isValidUTF8(text) ? std::optional<std::string>(std::move(text)) : std::nullopt);
    } else if (connection == conversionConnection_) {
        conversionConnection_.reset();
        // It takes both a 2xx status and at least one byte of body. Otherwise the mark below is
        // not written, and a later startConversionTrackerWithGoalId() tries again.
        const bool answered = is2xx(conversionStatus_) && conversionAnswered_;
        conversionAnswered_ = false;
        if (!answered) return;
        // Must be built exactly as in startConversionTrackerWithGoalId(), which looks for it: an
        // application displayed as "Demo" uses "Demo_MMIRegister".
        std::string key = foundation::infoDictionaryValue("CFBundleDisplayName").stringValue() + "_MMIRegister";
        auto defaults = foundation::UserDefaults::standardUserDefaults();
        defaults->setBool(true, key);
        defaults->synchronize();
    }
}

void MMGenericAdView::didFailWithError(const std::shared_ptr<network::URLConnection>& connection, const foundation::Error& error) {
    auto keep = shared_from_this();
    // A failed ad request is reported to the delegate. A failed conversion is dropped silently,
    // and its cleared pointer allows another attempt.
    if (connection == connection_) {
        connection_.reset();
        adData_.clear();
        QLOG(this, "ad request failed: %s", error.description().c_str());
        const std::string why = error.localizedDescription();
        tellFailed("could not reach the ad server" + (why.empty() ? std::string() : ": " + why));
    } else if (connection == conversionConnection_) {
        conversionConnection_.reset();
        conversionAnswered_ = false;
    }
}

// Creates the new ad on transitionWebView_, fades that view in over webView_, and swaps the two
// pointers when the fade ends, so webView_ names the visible one again.
void MMGenericAdView::makeAd(std::optional<std::string> contents) {
    if (tornDown_) return;
    // A crossfade still running ends now, so that the next page never loads over the one coming in.
    if (crossfade_ != 0) {
        // Does the swap the running fade still owed. Since crossfade_ no longer holds that fade's
        // number, its own handler will find a mismatch and not swap a second time.
        crossfade_ = 0;
        std::swap(webView_, transitionWebView_);
    }
    auto incoming = MMAd::create(std::move(contents), transitionWebView_, self());
    transitionAd_ = incoming;
    const double duration = incoming->transitionDuration();
    static unsigned generations = 0;
    // Numbers each fade, with 0 in crossfade_ meaning none. If fade 1 is cut short by fade 2, the
    // handler of 1 finds 2 there and returns, leaving the swap to the handler of 2.
    const unsigned generation = ++generations;
    crossfade_ = generation;
    std::weak_ptr<MMGenericAdView> weak = self();
    ui::View::beginAnimations("MMCrossfade");
    ui::View::setAnimationDuration(duration);
    ui::View::setAnimationDidStopHandler([weak, generation](const std::string&, bool) {
        auto view = weak.lock();
        if (!view || view->crossfade_ != generation) return;
        view->crossfade_ = 0;
        std::swap(view->webView_, view->transitionWebView_);
    });
    webView_->setAlpha(0);
    transitionWebView_->setAlpha(1);
    ui::View::commitAnimations();
    if (ad_) ad_->tearDown();
    // From here ad_ is the ad coming in, while webView_ may still name the outgoing view until the
    // handler swaps them.
    ad_ = incoming;
    transitionAd_.reset();
}

// Reports a goal until one report is answered: the stored mark stops later calls, and a request
// still running stops a second one beside it.
void MMGenericAdView::startConversionTrackerWithGoalId(const std::string& goalId) {
    if (tornDown_ || conversionConnection_) return;
    std::string key = foundation::infoDictionaryValue("CFBundleDisplayName").stringValue() + "_MMIRegister";
    if (foundation::UserDefaults::standardUserDefaults()->boolForKey(key)) return;
    std::string url = meridianConversionServer() + "/handleConversion?goalid=" + component(goalId) + "&auid=" + deviceIdentifier();
    QLOG(this, "CONVERSION URL: %s", url.c_str());
    auto request = network::URLRequest::withString(url);
    if (!request) return;
    // Both are cleared before the start, so an earlier attempt's answer cannot count for this one.
    conversionAnswered_ = false;
    conversionStatus_ = 0;
    conversionConnection_ = makeConnection(*request);
    if (conversionConnection_) conversionConnection_->start();
}

// ---- Pages and overlays ---------------------------------------------------------------------------

void MMGenericAdView::webViewDidFinishLoad(ui::WebView&) {
    if (tornDown_) return;
    auto keep = shared_from_this();
    if (auto delegate = this->delegate()) delegate->adRequestSucceeded(*this);
    auto target = ad_ ? ad_ : transitionAd_;
    // The delegate was just called and may have torn the view down, so the flag is tested again.
    if (!target || tornDown_) return;
    target->htmlDidLoad();
    // An ad can open its overlay without a tap, as soon as its page has loaded.
    if (auto url = target->openURL()) showOverlayForOpenURL(ui::WebRequest(*url));
}

bool MMGenericAdView::webViewShouldStartLoadWithRequest(ui::WebView& webView, const ui::WebRequest& request,
                                                        ui::WebViewNavigationType type) {
    // While an overlay opened by a tap is up, the page beneath may not navigate at all;
    // overlayClosed() lifts this.
    if (showingOverlay_) return false;
    if (type != ui::WebViewNavigationType::LinkClicked) {
        // The banner shows its ad pages (given as text, so "about:blank") and web pages; a page
        // that sends it to a file or any other scheme stays where it is.
        const std::string scheme = request.scheme();
        if (scheme == "http" || scheme == "https" || scheme == "about") return true;
        // Said within the page's log allowance: a page may ask again and again.
        webView.logAboutPage("the ad page's navigation to " + request.url + " refused");
        return false;
    }
    if (tornDown_) return false;
    auto keep = shared_from_this();
    // The ad's own openURL(), when it has one, takes the place of the link that was tapped.
    std::optional<std::string> url = ad_ ? ad_->openURL() : std::nullopt;
    const ui::WebRequest target = url ? ui::WebRequest(*url) : request;
    // Checked before the delegate hears of a tap, so a refused link causes neither a callback nor
    // an overlay.
    if (!isOverlayAddress(target.url)) {
        webView.logAboutPage("the ad's link to " + target.url + " refused");
        return false;
    }
    if (auto delegate = this->delegate()) delegate->adWasTapped(*this);
    // Set before the overlay is shown, so a navigation the page attempts meanwhile is already
    // refused.
    showingOverlay_ = true;
    showWebViewController(target);
    disableAdRefresh();
    // The link was handed to the overlay, so the banner's own page stays where it is.
    return false;
}

// The shared part only starts the ad's close timer. The subclasses call it first and then open the
// overlay.
void MMGenericAdView::showWebViewController(const ui::WebRequest&) {
    if (ad_) ad_->startCloseOverlayTimer();
}

void MMGenericAdView::openOverlay(const ui::WebRequest& request, bool withTransition) {
    if (tornDown_) return;
    // An overlay still there is torn down, not closed: it tells nobody, so overlayClosed() does
    // not run and refreshing is not turned on in between.
    if (overlayView_) overlayView_->tearDown();
    // Without an ad to ask, the overlay is the modal panel.
    const bool modal = ad_ ? ad_->shouldShowModal() : true;
    std::shared_ptr<MMOverlayView> overlay;
    if (modal) overlay = MMModalOverlayView::create(ad_);
    else overlay = MMFullscreenOverlayView::create(ad_);
    // Stored before it is shown, so that overlayClosed() finds it even if showing ends in closing.
    overlayView_ = overlay;
    overlay->setAdView(self());
    if (withTransition) overlay->setTransition(transition());
    overlay->showWithRequest(request);
}

void MMBannerAdView::showWebViewController(const ui::WebRequest& request) {
    MMGenericAdView::showWebViewController(request);
    openOverlay(request, true);
}

// Differs from the banner only in giving the overlay no transition.
void MMIntersticialAdView::showWebViewController(const ui::WebRequest& request) {
    MMGenericAdView::showWebViewController(request);
    openOverlay(request, false);
}

void MMGenericAdView::showOverlayForOpenURL(const ui::WebRequest& request) {
    // A page that finishes loading does not replace an overlay already open.
    if (overlayView_ || tornDown_) return;
    openOverlay(request, true);
    // openOverlay() does not start this timer itself; for a tap, showWebViewController() has done
    // it.
    if (ad_) ad_->startCloseOverlayTimer();
    disableAdRefresh();
}

// Undoes what opening did: refreshing is allowed again, taps work, the ad's close timer stops, and
// the overlay is let go after the delegate is told.
void MMGenericAdView::overlayClosed() {
    if (tornDown_) return;
    auto keep = shared_from_this();
    enableAdRefresh();
    showingOverlay_ = false;
    if (ad_) ad_->stopCloseOverlayTimer();
    if (auto delegate = this->delegate()) delegate->adModalWasDismissed();
    if (overlayView_) {
        // Taken out of the member first, so a nested call finds no overlay, while the local
        // pointer keeps it alive until tearDown() returns.
        auto overlay = std::move(overlayView_);
        overlayView_.reset();
        overlay->tearDown();
    }
    // The overlay had the accelerometer: the banner's page gets it back.
    if (ad_) ad_->reclaimAccelerometer();
}

void MMGenericAdView::resizeToHeight(double height) {
    // NaN would pass through std::min, fail the comparison below and end up as the frame's height.
    if (tornDown_ || std::isnan(height)) return;
    // However tall the page asks to be, the banner stays on the screen.
    height = std::min(height, ui::Screen::mainScreen().bounds().size.height);
    if (height < kMeridianTallBanner) {
        // Heights under the limit all become the same one, a point below it.
        height = kMeridianTallBanner - 1;
        // The page repeats its answer every second: a refresh already running keeps its
        // schedule, or it would be pushed back for ever.
        if (!enableAdRefresh_ || !refreshAdTimer_) enableAdRefresh();
    } else {
        // A banner at or above the limit counts as expanded and keeps its ad until it shrinks or
        // refreshing is enabled again.
        disableAdRefresh();
    }
    setBackgroundColor(ui::Color::whiteColor());
    if (auto parent = superview()) parent->bringSubviewToFront(std::static_pointer_cast<ui::View>(shared_from_this()));
    ui::Rect target = frame();
    target.size.height = height;
    ui::View::beginAnimations("MMResize");
    ui::View::setAnimationDuration(0.6);
    setFrame(target);
    if (webView_) webView_->setFrame({webView_->frame().origin, {webView_->frame().size.width, height}});
    ui::View::commitAnimations();
}

void MMGenericAdView::setFrame(const ui::Rect& frame) {
    // The frame can be set before setUp() has made the web views. The web view fills the slot in
    // the slot's own coordinates, hence the zero origin.
    if (webView_) {
        webView_->setFrame({0, 0, frame.size.width, frame.size.height});
        bringSubviewToFront(webView_);
    }
    MeridianAdView::setFrame(frame);
}

// ---- Refresh ---------------------------------------------------------------------------------------

void MMGenericAdView::updateTimerDuration() {
    auto delegate = this->delegate();
    auto answer = delegate ? delegate->adRefreshDuration() : std::nullopt;
    // The delegate's answer is held between 15 and 60 seconds: 5 becomes 15, 45 stays and 300
    // becomes 60. No answer means 60.
    refreshAdTime_ = answer ? std::clamp<long long>(*answer, 15, 60) : 60;
}

void MMGenericAdView::startTimer() {
    // Nothing refreshes while the application is inactive, whoever asks (the page's resize poll
    // repeats its answer every second, a reply's refresh header, an overlay closing): becoming
    // active starts the timer again.
    if (!enableAdRefresh_ || tornDown_ || !applicationActive_) return;
    // The old timer goes first, so two never run side by side. The period is then asked for again,
    // so a changed answer from the delegate counts from the next start.
    stopTimer();
    updateTimerDuration();
    std::weak_ptr<MMGenericAdView> weak = self();
    refreshAdTimer_ = foundation::Timer::scheduled(static_cast<double>(refreshAdTime_), true, [weak](foundation::Timer&) {
        if (auto view = weak.lock()) view->timerRefreshAd();
    });
}

// The empty pointer also tells resizeToHeight() that no refresh is running.
void MMGenericAdView::stopTimer() {
    if (refreshAdTimer_) refreshAdTimer_->invalidate();
    refreshAdTimer_.reset();
}

void MMGenericAdView::timerRefreshAd() {
    // Outside a window no ad is requested, but the timer keeps ticking, so refreshing picks up by
    // itself once the view is shown.
    if (tornDown_ || !window()) return;
    auto keep = shared_from_this();
    // Told before the URL is built, so extra parameters the delegate changes in this call go into
    // the request. If it tears the view down instead, connect() does nothing.
    if (auto delegate = this->delegate()) delegate->adDidRefresh(*this);
    if (auto request = network::URLRequest::withString(buildRequestUrl())) connect(*request);
}

// ---- Teardown --------------------------------------------------------------------------------------

void MMGenericAdView::tearDown() {
    // A second call does nothing, which lets the destructor call this after an explicit teardown.
    if (tornDown_) return;
    // Set before the steps below, so whatever they call back into already finds the view closed.
    tornDown_ = true;
    stopTimer();
    if (observing_) foundation::NotificationCenter::defaultCenter().removeObserver(this);
    observing_ = false;
    cancelRequests();
    if (overlayView_) overlayView_->tearDown();
    overlayView_.reset();
    for (auto* ad : {&ad_, &transitionAd_}) {
        if (*ad) (*ad)->tearDown();
    }
    for (const auto& webView : {webView_, transitionWebView_}) {
        if (!webView) continue;
        // Cleared before the loading is stopped, so that nothing the stop may report comes back to
        // this view.
        webView->setDelegate({});
        webView->stopLoading();
    }
}

std::string MMGenericAdView::describeProperties() const {
    return MeridianAdView::describeProperties() + " apid=" + apid_ + " adtype=" + adTypeName(adType_);
}

} // namespace quillan::meridian
