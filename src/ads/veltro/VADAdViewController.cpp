/*
 * Runs one banner from request to shown ad. The public methods look up a paired private object and
 * forward to it, with a default answer when there is none. A load checks the attributes, waits for
 * the ad script if it has no content yet, then puts a page around it in the web view. That page
 * asks for the ad by message; the ad is downloaded as adContent_ and loaded in the same web view,
 * and the end of that second load is reported to the delegate. pendingAttributes_ marks a load
 * waiting for its script, adContent_ an ad on its way, and the callbacks use both to tell which
 * stage they serve.
 */
#include "src/ads/veltro/VADAdViewController.h"

#include "platform/foundation/Date.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/network/URLRequest.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "src/ads/veltro/VADAdView.h"
#include "src/ads/veltro/VADCallbacks.h"
#include "src/ads/veltro/VADNotificationCenter.h"
#include "src/ads/veltro/VADRequestError.h"
#include "src/ads/veltro/VADSettings.h"
#include "src/ads/veltro/VADSignals.h"
#include "src/ads/veltro/VADTiming.h"
#include "src/ads/veltro/VADUtilities.h"
#include "src/ads/veltro/VADWebsiteViewController.h"

#include <algorithm>
#include <cmath>

namespace quillan::veltro {

using foundation::Dictionary;
using foundation::Value;

// ---- Public facade --------------------------------------------------------------------------------

std::shared_ptr<VADAdViewController> VADAdViewController::initWithDelegate(
    std::weak_ptr<VADAdViewControllerDelegate> delegate) {
    // Creation goes in steps because the private object needs a live controller to point back to,
    // and activate() needs the private object already owned by a shared_ptr. A controller made
    // straight from the public constructor skips this pairing, so the forwarding methods check for
    // null.
    auto controller = std::make_shared<VADAdViewController>();
    auto impl = std::make_shared<VADAdViewControllerPrivate>(controller);
    VADUtilities::setPrivateObject(impl, controller.get());
    impl->activate();
    impl->setDelegate(std::move(delegate));
    return controller;
}

void VADAdViewController::setLoadGroup(std::shared_ptr<network::LoadGroup> loads) {
    if (auto impl = privateObject()) impl->setLoadGroup(std::move(loads));
}

VADAdViewController::~VADAdViewController() {
    // Pending work is stopped while the private object can still be looked up. The table is keyed
    // by this object's address, so the entry has to go before that address is reused.
    if (auto impl = privateObject()) impl->cancelPendingActions();
    VADUtilities::removePrivateObjectForKey(this);
}

std::shared_ptr<VADAdViewControllerPrivate> VADAdViewController::privateObject() const {
    return VADUtilities::privateObject<VADAdViewControllerPrivate>(this);
}

VADAdSize VADAdViewController::adSize() const {
    auto impl = privateObject();
    return impl ? impl->adSize() : kVADAdSize320x50;
}
void VADAdViewController::setAdSize(VADAdSize size) {
    if (auto impl = privateObject()) impl->setAdSize(size);
}
std::shared_ptr<VADAdViewControllerDelegate> VADAdViewController::delegate() const {
    auto impl = privateObject();
    return impl ? impl->delegate() : nullptr;
}
void VADAdViewController::setDelegate(std::weak_ptr<VADAdViewControllerDelegate> delegate) {
    if (auto impl = privateObject()) impl->setDelegate(std::move(delegate));
}
int VADAdViewController::autoRefreshSeconds() const {
    auto impl = privateObject();
    return impl ? impl->autoRefreshSeconds() : 0;
}
void VADAdViewController::setAutoRefreshSeconds(int seconds) {
    if (auto impl = privateObject()) impl->setAutoRefreshSeconds(seconds);
}
Dictionary VADAdViewController::currentRequest() const {
    auto impl = privateObject();
    return impl ? impl->currentRequest() : Dictionary{};
}
void VADAdViewController::loadVeltroAd(const Dictionary& attributes) {
    if (auto impl = privateObject()) impl->loadVeltroAd(attributes);
}
void VADAdViewController::showLoadedVeltroAd() {
    if (auto impl = privateObject()) impl->showLoadedVeltroAd();
}
void VADAdViewController::dismissWebsiteView() {
    if (auto impl = privateObject()) impl->dismissWebsiteView();
}
std::shared_ptr<VADAdView> VADAdViewController::adView() const {
    auto impl = privateObject();
    return impl ? impl->webView() : nullptr;
}

void VADAdViewController::loadView() {
    // The private object set the ad view as this controller's view when it was made.
    if (auto impl = privateObject(); impl && impl->webView()) setView(impl->webView());
    else ui::ViewController::loadView();
}

std::string VADAdViewController::describeController() const {
    std::string out = ui::ViewController::describeController();
    if (auto impl = privateObject()) {
        static const char* kinds[] = {"none", "textads", "audio", "clickserve"};
        const int kind = impl->requestKind();
        // The index is the kind set by isValidRequest(): 0 none, 1 textads, 2 audio, 3 clickserve.
        // An audio banner refreshing at 180 seconds adds " request=audio refresh=180"; a period of
        // 0 is left out.
        out += std::string(" request=") + (kind >= 0 && kind <= 3 ? kinds[kind] : "?");
        if (impl->autoRefreshSeconds()) out += " refresh=" + std::to_string(impl->autoRefreshSeconds());
    }
    return out;
}

// ---- Private: life ----------------------------------------------------------------------------------

VADAdViewControllerPrivate::VADAdViewControllerPrivate(const std::shared_ptr<VADAdViewController>& controller)
    : controller_(controller) {
    // The view starts with an empty frame; loadVeltroAd() gives it the ad size. Nothing here may
    // use weak_from_this(), which is still empty during construction, so the view's delegate is
    // set in activate().
    adView_ = VADAdView::create(ui::Rect{});
    controller->setView(adView_);
    spinner_ = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::Gray);
}

void VADAdViewControllerPrivate::activate() {
    // A second call would register every observer below again.
    if (activated_) return;
    activated_ = true;
    adView_->setDelegate(weak_from_this());
    active_ = true;
    websiteViewOpen_ = false;
    // The observers hold the object weakly, so registration does not prolong its life. The
    // destructor removes them by the same `this` they are registered under.
    std::weak_ptr<VADAdViewControllerPrivate> weak = weak_from_this();
    auto& center = foundation::NotificationCenter::defaultCenter();
    center.addObserver(this, ui::kApplicationDidBecomeActiveNotification, nullptr, [weak](const foundation::Notification&) {
        if (auto self = weak.lock()) self->active_ = true;
    });
    center.addObserver(this, ui::kApplicationWillResignActiveNotification, nullptr,
                       [weak](const foundation::Notification&) {
                           if (auto self = weak.lock()) self->active_ = false;
                       });
    center.addObserver(this, ui::kWindowDidBecomeHiddenNotification, nullptr, [weak](const foundation::Notification&) {
        if (auto self = weak.lock()) self->hideSpinner();
    });
    center.addObserver(this, ui::kApplicationWillTerminateNotification, nullptr,
                       [weak](const foundation::Notification&) {
                           if (auto self = weak.lock()) self->applicationWillTerminate();
                       });
    // Page messages are registered for this controller's address, which keeps the messages of
    // several banners apart. cachedFileDownloadDidFail() posts with the same address.
    const void* controller = controller_.lock().get();
    auto& messages = VADNotificationCenter::defaultCenter();
    messages.addObserver(this, "loadAdURL", controller, [weak](const foundation::Notification& note) {
        if (auto self = weak.lock()) self->adContentRequested(note.userInfo);
    });
    messages.addObserver(this, "resize", controller, [weak](const foundation::Notification& note) {
        if (auto self = weak.lock()) self->resizeRequested(note.userInfo);
    });
    vad_gig();
}

VADAdViewControllerPrivate::~VADAdViewControllerPrivate() {
    // The controller holds the ad view as its view too, so the view can outlive this object; the
    // watermark and the delegate link are therefore taken off it here.
    if (watermark_) watermark_->removeFromSuperview();
    cancelPendingActions();
    foundation::NotificationCenter::defaultCenter().removeObserver(this);
    VADNotificationCenter::defaultCenter().removeObserver(this);
    if (adView_) adView_->setDelegate(std::weak_ptr<ui::WebViewDelegate>());
}

void VADAdViewControllerPrivate::cancelPendingActions() {
    cancelRefresh();
    // The ad download is dropped for good, while the script files are only cancelled and stay in
    // their slots for a later load to validate again. Clearing pendingAttributes_ keeps a script
    // that still arrives from starting the abandoned load.
    if (adContent_) adContent_->invalidate();
    adContent_.reset();
    if (bannerScript_) bannerScript_->cancel();
    if (audioScript_) audioScript_->cancel();
    pendingAttributes_.reset();
}

void VADAdViewControllerPrivate::applicationWillTerminate() {
    cancelPendingActions();
    if (callbacks_) callbacks_->cancelDownloads();
}

void VADAdViewControllerPrivate::failWith(const foundation::Error& error) {
    // Both ends are held strongly for the length of the call, so a host that lets go of the
    // controller inside its callback does not destroy it midway. If either is already gone, the
    // error is dropped.
    auto controller = controller_.lock();
    auto delegate = delegate_.lock();
    if (controller && delegate) delegate->adControllerFailedWithError(*controller, error);
}

void VADAdViewControllerPrivate::showSpinner() {
    // Rounding down keeps the centre on whole points: 320x50 gives (160, 25), and a width of 321
    // also gives 160.
    spinner_->setCenter({std::floor(adSize_.width / 2.0), std::floor(adSize_.height / 2.0)});
    adView_->addSubview(spinner_);
    spinner_->startAnimating();
}

void VADAdViewControllerPrivate::hideSpinner() {
    spinner_->stopAnimating();
    spinner_->removeFromSuperview();
}

std::string VADAdViewControllerPrivate::currentAdHTML() const { return adView_->html(); }

std::shared_ptr<VADCallbacks> VADAdViewControllerPrivate::callbacks() {
    if (!callbacks_) {
        auto made = std::make_shared<VADCallbacks>();
        made->setJavascriptRunner(adView_);
        made->setAdViewController(controller_);
        made->setObjectToReceiveNonAudioCallbacks(delegate_);
        // Goes through setCallbacks() so that a playAudioAlwaysFails_ set before the callbacks
        // existed still reaches them.
        setCallbacks(made);
    }
    return callbacks_;
}

void VADAdViewControllerPrivate::setCallbacks(std::shared_ptr<VADCallbacks> callbacks) {
    callbacks_ = std::move(callbacks);
    if (callbacks_ && playAudioAlwaysFails_) callbacks_->setPlayAudioAlwaysFails();
}

void VADAdViewControllerPrivate::setPlayAudioAlwaysFails() {
    playAudioAlwaysFails_ = true;
    if (callbacks_) callbacks_->setPlayAudioAlwaysFails();
}

bool VADAdViewControllerPrivate::callObjCMethod(const std::string& name, const Dictionary& params) {
    return callbacks()->callMethod(name, params);
}

// ---- Validation and loading ---------------------------------------------------------------------------

std::optional<foundation::Error> VADAdViewControllerPrivate::isValidRequest(const Dictionary& attributes) {
    // The client ID is looked for first, so attributes holding both a client ID and a ClickServe
    // key are judged as a TextAds request.
    if (attributes.contains(kVADTextAdsClientID)) {
        if (!attributes.contains(kVADTextAdsCompanyName) || !attributes.contains(kVADTextAdsAppName))
            return VADRequestError::errorWithCode(kVADErrorMissingNames, &attributes);
        if (!attributes.contains(kVADTextAdsApplicationAppleID))
            return VADRequestError::errorWithCode(kVADErrorMissingApplicationID, &attributes);
        // Exactly "audio" selects kind 2; another ad type selects the banner kind, 1.
        adRequest_ = attributes[kVADAdType].stringValue() == "audio" ? 2 : 1;
        return std::nullopt;
    }
    if (attributes.contains(kVADClickServeKeyname)) {
        // The size profile may be absent, but one that is given must match an entry exactly: "xl"
        // passes, "XL" is an error.
        if (const Value* profile = attributes.find(kVADClickServeSizeProfile)) {
            static const char* allowed[] = {"xl", "l", "m", "s", "t"};
            const std::string text = profile->stringValue();
            if (std::none_of(std::begin(allowed), std::end(allowed), [&](const char* p) { return text == p; }))
                return VADRequestError::errorWithCode(kVADErrorBadSizeProfile, &attributes);
        }
        adRequest_ = 3;
        return std::nullopt;
    }
    adRequest_ = 0;
    return VADRequestError::errorWithCode(kVADErrorNoClientOrKeyname, &attributes);
}

void VADAdViewControllerPrivate::setLoadGroup(std::shared_ptr<network::LoadGroup> loads) {
    loads_ = std::move(loads);
    // The web view takes the new group at once. Cached files take loads_ when they are made, so a
    // script already in its slot keeps the group it had.
    if (auto web = adView_ ? adView_->webView() : nullptr)
        web->setFetchPolicy(ui::WebFetchPolicy::backgroundTraffic(kVADDownloadDeadline, loads_));
}

std::shared_ptr<VADCachedFile> VADAdViewControllerPrivate::cachedScript(bool audio) {
    // A reference to the slot, so the file made below is stored and later loads of the same kind
    // share it. The file may come back without content; the caller has to check.
    auto& slot = audio ? audioScript_ : bannerScript_;
    if (!slot) {
        slot = VADCachedFile::initWithDelegate(weak_from_this(),
                                               audio ? VADSettings::audioScriptURL() : VADSettings::bannerScriptURL());
        slot->setLoadGroup(loads_);
        slot->validate();
    }
    return slot;
}

void VADAdViewControllerPrivate::loadVeltroAd(const Dictionary& given) {
    Dictionary attributes = given;
    // The frame's origin is kept, since the host places the view; only the size comes from
    // adSize_. The bounds are set back to a zero origin at the same size.
    ui::Rect frame = adView_->frame();
    frame.size = {static_cast<double>(adSize_.width), static_cast<double>(adSize_.height)};
    adView_->setFrame(frame);
    adView_->setBounds({0, 0, frame.size.width, frame.size.height});
    // Shown before the check, so each way out must take it down: the error branch here, a refusal
    // in renderAd(), a failed download or page load, or the finished ad in webViewDidFinishLoad().
    showSpinner();
    if (auto error = isValidRequest(attributes)) {
        hideSpinner();
        failWith(*error);
        return;
    }
    // Kept for error reports: renderAd() and cachedFileDownloadDidFail() attach these attributes
    // to the errors they make.
    lastAttributes_ = attributes;
    if (adRequest_ == 1) attributes = applyDefaultTextAdsAttributes(attributes);
    // Black stays for audio, and for a banner whose colour is missing, not a string or not
    // parsable.
    ui::Color background = ui::Color::blackColor();
    if (adRequest_ == 1 || adRequest_ == 3) {
        const Value& color = attributes[kVADBackgroundColor];
        if (color.isString())
            if (auto parsed = VADUtilities::webColorStringToUIColor(*color.string())) background = *parsed;
    }
    adView_->setBackgroundColor(background);
    auto script = cachedScript(adRequest_ == 2);
    if (script->hasContent()) {
        renderAd(generateAdHTML(attributes));
    } else {
        // The script is on its way; the last load asked for runs when it has come.
        pendingAttributes_ = attributes;
        // Asks again for a script whose earlier download failed or was cancelled.
        // pendingAttributes_ is set first because cachedFileDownloadDidEnd() ignores a script that
        // no load is waiting for.
        script->validate();
    }
}

void VADAdViewControllerPrivate::renderAd(const std::string& html) {
    auto timings = VADTimingManager::sharedManager();
    // Older timings are cleared so that the newest one, which webViewDidFinishLoad() ends, belongs
    // to this request.
    timings->removeAllTimingsForCategory("request");
    timings->managedTimingForCategory("request")->start();
    // A banner is refused while the application is inactive, and that holds for timed refreshes
    // too; an audio ad goes ahead.
    if (!active_ && adRequest_ != 2) {
        auto error = VADRequestError::errorWithCode(kVADErrorInactive, &lastAttributes_);
        hideSpinner();
        failWith(error);
        return;
    }
    cancelRefresh();
    // The ad server is the base URL, so relative addresses in the page resolve against it. The
    // refresh period then counts anew from this load.
    adView_->loadHTMLString(html, VADSettings::adServer() + "/");
    scheduleRefresh();
}

void VADAdViewControllerPrivate::showLoadedVeltroAd() {
    if (adRequest_ == 2) adView_->callJSFunction("textads.mobileads.afoa.showLoadedAds", std::nullopt);
}

// ---- Refresh -----------------------------------------------------------------------------------------

void VADAdViewControllerPrivate::setAutoRefreshSeconds(int seconds) {
    // Zero or a negative number turns refresh off; a positive one is raised to the minimum. So 30
    // becomes 180, 240 stays 240 and -5 becomes 0.
    const int period = seconds > 0 ? std::max(seconds, kVADMinimumAutoRefreshSeconds) : 0;
    if (seconds == autoRefreshSeconds_) return;
    cancelRefresh();
    autoRefreshSeconds_ = period;
    scheduleRefresh();
}

void VADAdViewControllerPrivate::scheduleRefresh() {
    // Cancelling first keeps at most one timer alive. The timer fires once and holds the object
    // weakly; refreshAd() sets up the next one.
    cancelRefresh();
    if (autoRefreshSeconds_ == 0) return;
    std::weak_ptr<VADAdViewControllerPrivate> weak = weak_from_this();
    refreshTimer_ = foundation::performAfterDelay(
        [weak] {
            if (auto self = weak.lock()) self->refreshAd();
        },
        autoRefreshSeconds_);
}

std::optional<foundation::Date> VADAdViewControllerPrivate::refreshFireDate() const {
    if (!refreshTimer_) return std::nullopt;
    return refreshTimer_->fireDate();
}

void VADAdViewControllerPrivate::cancelRefresh() {
    if (refreshTimer_) refreshTimer_->invalidate();
    // isRefreshScheduled() and refreshFireDate() go by this pointer, so it must be cleared as well
    // as invalidated.
    refreshTimer_.reset();
}

void VADAdViewControllerPrivate::refreshAd() {
    refreshTimer_.reset();
    // An expanded ad or an open browser is not replaced under the user, and without an earlier
    // request there is nothing to repeat. The turn is skipped, not the schedule.
    if (!adView_->isAdExpanded() && !websiteViewOpen_ && !currentRequest_.empty()) {
        Dictionary request = currentRequest_;
        // Marks the copy as a refresh by carrying the period as text, such as "180".
        request.set("ar", Value(std::to_string(static_cast<unsigned>(autoRefreshSeconds_))));
        renderAd(generateAdHTML(request));
    }
    // Needed for a skipped turn and for a refusal in renderAd(), which returns before scheduling.
    // After a successful render it merely replaces the timer just set.
    scheduleRefresh();
}

// ---- Messages from the page ------------------------------------------------------------------------------

void VADAdViewControllerPrivate::adContentRequested(const Dictionary& userInfo) {
    renderParameters_ = userInfo;
    const std::string src = userInfo["src"].stringValue();
    const auto url = foundation::URL::parse(src);
    if (!url || (url->scheme() != "http" && url->scheme() != "https")) {
        // A page may only have ads fetched from the web.
        // Said within the page's log allowance: a page may ask again and again.
        if (adView_ && adView_->webView()) adView_->webView()->logAboutPage("ad content URL refused: " + src);
        return;
    }
    currentURL_ = src;
    // A newer request takes the place of one still downloading. The callbacks compare file
    // addresses with adContent_, so a replaced file is no longer taken for the ad.
    if (adContent_) adContent_->invalidate();
    adContent_ = VADCachedFile::initWithDelegate(weak_from_this(), src);
    adContent_->setLoadGroup(loads_);
    adContent_->validate();
}

void VADAdViewControllerPrivate::resizeRequested(const Dictionary& userInfo) {
    auto number = [&](const char* key) { return static_cast<int>(userInfo[key].integerValue()); };
    // The view is resized even when nobody listens; its answer, the state after the change,
    // decides which delegate call follows.
    const bool expanded = adView_->resize(number("left"), number("top"), number("right"), number("bottom"));
    auto controller = controller_.lock();
    auto delegate = delegate_.lock();
    if (!controller || !delegate) return;
    if (expanded) delegate->adControllerDidExpandAd(*controller);
    else delegate->adControllerDidCollapseAd(*controller);
}

// ---- Cached files --------------------------------------------------------------------------------------

void VADAdViewControllerPrivate::cachedFileDownloadDidEnd(VADCachedFile& file) {
    // Keeps this object alive to the end, even if a call made below releases its last other owner.
    auto self = shared_from_this();
    // The ad itself goes into the web view with its own address as the base. adContent_ stays set,
    // because webViewDidFinishLoad() uses it to tell the ad from the script page loaded before.
    if (adContent_.get() == &file) {
        const std::string content = validateAndFixHTML(file.content().value_or(""));
        adView_->loadHTMLString(content, file.sourceURL());
        return;
    }
    if (pendingAttributes_ && file.hasContent()) {
        // Follows the order of isValidRequest(): "audio" counts only with a client ID, so a
        // ClickServe request with that ad type waits for the banner script. The other script's
        // arrival leaves the load waiting.
        const bool audio = (*pendingAttributes_)[kVADAdType].stringValue() == "audio" &&
                           pendingAttributes_->contains(kVADTextAdsClientID);
        if ((audio ? audioScript_ : bannerScript_).get() != &file) return;
        // Moved out and cleared before the call, because loadVeltroAd() may set pendingAttributes_
        // again and clearing it afterwards would lose that load.
        const Dictionary attributes = std::move(*pendingAttributes_);
        pendingAttributes_.reset();
        loadVeltroAd(attributes);
    }
}

void VADAdViewControllerPrivate::cachedFileDownloadDidFail(VADCachedFile& file,
                                                           const std::optional<foundation::Error>& error) {
    auto self = shared_from_this();
    // Not a real failure: cachedFileShouldRedirectToURL() answers with this error when a redirect
    // carries a message. The message is posted to this controller's observers, and the spinner and
    // any waiting load are left alone.
    if (error && error->domain == kVADErrorDomain && error->code == kVADErrorRedirectMessage) {
        const std::string url = error->userInfo["url"].stringValue();
        if (VADNotificationCenter::isNotificationURL(url)) {
            VADNotificationCenter::defaultCenter().postNotificationFromURL(url, controller_.lock().get());
            return;
        }
    }
    // Failure of a file that is not the ad, while no load waits for a script, concerns nobody and
    // is not reported.
    if (!pendingAttributes_ && adContent_.get() != &file) return;
    hideSpinner();
    foundation::Error reported;
    if (!error) reported = VADRequestError::errorWithCode(kVADErrorInvalidRequest, &lastAttributes_);
    else if (error->domain == network::kURLErrorDomain && error->code == -1010 && adRequest_ == 3)
        reported = VADRequestError::errorWithCode(kVADErrorNoMatchingAd, &lastAttributes_);
    else reported = *error;
    failWith(reported);
    pendingAttributes_.reset();
}

std::optional<foundation::Error> VADAdViewControllerPrivate::cachedFileShouldRedirectToURL(VADCachedFile&,
                                                                                          const std::string& url) {
    if (url.starts_with("http://__no_matching_ad__"))
        return foundation::Error{network::kURLErrorDomain, -1010,
                                 Dictionary{{"url", Value("http://__no_matching_ad__")}}};
    if (VADNotificationCenter::isNotificationURL(url))
        return foundation::Error{kVADErrorDomain, kVADErrorRedirectMessage, Dictionary{{"url", Value(url)}}};
    return std::nullopt;
}

// ---- Web view ----------------------------------------------------------------------------------------------

void VADAdViewControllerPrivate::webViewDidFinishLoad(ui::WebView&) {
    // The script page finishes loading too, usually before any ad content is there, and must not
    // be reported as the ad.
    if (!adContent_ || !adContent_->hasContent()) return;
    auto self = shared_from_this();
    // Dropping the file makes the test above fail for later page loads, so one downloaded ad is
    // reported once.
    adContent_->invalidate();
    adContent_.reset();
    hideSpinner();
    if (auto controller = controller_.lock())
        if (auto delegate = delegate_.lock()) delegate->adControllerDidFinishLoading(*controller);
    if (auto timing = VADTimingManager::sharedManager()->newestTimingForCategory("request")) timing->end();
}

void VADAdViewControllerPrivate::webViewDidFailLoadWithError(ui::WebView&, const foundation::Error& error) {
    hideSpinner();
    failWith(error);
}

// ---- Watermark -----------------------------------------------------------------------------------------------

void VADAdViewControllerPrivate::updateWatermark() {
    // ClickServe ads get no watermark, even as test ads. An existing watermark is kept as it is,
    // so repeated calls do not stack views.
    if (testAd_ && adRequest_ != 3) {
        if (watermark_) return;
        watermark_ = VADUtilities::watermarkView(
            {0, 0, static_cast<double>(adSize_.width), static_cast<double>(adSize_.height)});
        adView_->addSubview(watermark_);
        // Subviews added earlier, such as the spinner, would otherwise be able to cover it.
        adView_->bringSubviewToFront(watermark_);
    } else if (watermark_) {
        watermark_->removeFromSuperview();
        // Clearing the pointer lets the next test ad build a new watermark at the ad size of that
        // time.
        watermark_.reset();
    }
}

ui::LoadOutcome VADAdViewController::loadOutcome() const {
    // Either link can be null, the view when there is no private object and the page when the view
    // has no web view; both count as still loading.
    auto view = adView();
    auto page = view ? view->webView() : nullptr;
    return page ? ui::webPageOutcome(*page) : ui::LoadOutcome::loading("");
}

} // namespace quillan::veltro
