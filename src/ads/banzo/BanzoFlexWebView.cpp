/*
 * Shows a web page as one element of a flex ad and tells the ad when it is ready or has failed. A
 * page without data is ready when its load finishes; one given data is first sent banzo.init and
 * must answer with a "banzo" ready command within a set wait. That answer arrives as a navigation
 * request, which is caught before it loads, like the movie commands. Data must be passed in before
 * the load finishes, because that is when the choice between the two ways is made. Ready and
 * failed are each reported once at most.
 */
#include "src/ads/banzo/BanzoFlexWebView.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/ui/LoadOutcome.h"
#include "src/ads/banzo/BanzoController.h"
#include "src/ads/banzo/BanzoFlexAd.h"
#include "src/ads/banzo/BanzoFlexAdContainerView.h"
#include "src/ads/banzo/BanzoMovieView.h"
#include "src/ads/banzo/BanzoOpener.h"
#include "src/ads/banzo/BanzoSingleAdView.h"
#include "src/ads/banzo/BanzoURLDownload.h"
#include "src/formats/JSONDataSerializer.h"
#include "src/formats/JavaScript.h"

namespace quillan::banzo {

namespace {

// The value as a JSON object for a script: "null" when it cannot be written. JSON text may hold
// U+2028 and U+2029 inside strings, where a script engine ends the line; they go escaped.
std::string scriptJSON(const std::optional<foundation::Value>& value) {
    // A missing value still becomes an argument, so banzo.init gets its two arguments in fixed
    // places.
    if (!value) return "null";
    std::string text;
    try {
        foundation::Data data = formats::JSONDataSerializer::serializer()->serializeObject(*value);
        text.assign(data.begin(), data.end());
    } catch (...) {
        return "null";
    }
    return formats::scriptSafeJSON(std::move(text));
}

} // namespace

std::shared_ptr<BanzoFlexWebView> BanzoFlexWebView::create(const ui::Rect& frame) {
    auto view = std::make_shared<BanzoFlexWebView>(frame);
    // The view is its own delegate. This waits until after construction because shared_from_this
    // needs an existing shared owner.
    view->setDelegate(std::static_pointer_cast<BanzoFlexWebView>(view->Responder::shared_from_this()));
    return view;
}

BanzoFlexWebView::BanzoFlexWebView(const ui::Rect& frame) : BanzoWebView(frame) {
    setUserInteractionEnabled(true);
    setTransparent(true);
}

BanzoFlexWebView::~BanzoFlexWebView() {
    // The timer's callback holds the view weakly as well, so stopping it here just spares a
    // useless firing.
    if (answerTimer_) answerTimer_->invalidate();
}

void BanzoFlexWebView::loadContentURL(const std::string& url) {
    // The markup names a page to show while the ad is built, untapped: an address that would do
    // anything else (a command, a call, the store, another application) is no page.
    if (!loadsItself(url)) return fail(url, "it is no web page an element shows");
    // The check below also looks at webViewHasLoaded_, so a load that finished within this call is
    // not taken for a refused one.
    loadRequest(ui::WebRequest(url));
    // Refused by its own link decision: no load starts, so none will finish or fail.
    if (!isLoading() && !webViewHasLoaded_) fail(url, "its load was refused");
}

void BanzoFlexWebView::loadElementHTML(const std::string& html, const std::string& baseURL) {
    // The base only resolves the markup's relative addresses; one that is no web page (a "banzo:"
    // command above all) would be acted on as the page loads, so the page goes without it.
    loadHTMLString(html, !baseURL.empty() && loadsItself(baseURL) ? baseURL : std::string());
    // Given markup counts as ready at once, without waiting for the load; the second notice at the
    // load's end is then swallowed by readyToShow.
    readyToShow();
}

// Stored until the load finishes. The separate flag records that data was passed at all, and it
// also decides whether a ready command is heeded.
void BanzoFlexWebView::passInData(const foundation::Value& data) {
    dataForWebView_ = data;
    passedDataToWebView_ = true;
}

// Goes along as the second argument of banzo.init, but does not by itself make
// webViewDidFinishLoad call it.
void BanzoFlexWebView::passInSDKData(const foundation::Dictionary& data) { sdkDataForWebView_ = data; }

std::string BanzoFlexWebView::initScript() const {
    std::optional<foundation::Value> sdk;
    if (sdkDataForWebView_) sdk = foundation::Value(*sdkDataForWebView_);
    // Data {"a":1} without SDK data gives banzo.init({"a":1}, null).
    return "banzo.init(" + scriptJSON(dataForWebView_) + ", " + scriptJSON(sdk) + ")";
}

void BanzoFlexWebView::feedDataThroughJavaScript() {
    // Needs a loaded page to run the script in, and runs once even if the page finishes loading
    // again.
    if (!webViewHasLoaded_ || fedData_) return;
    fedData_ = true;
    std::weak_ptr<BanzoFlexWebView> weak = std::static_pointer_cast<BanzoFlexWebView>(Responder::shared_from_this());
    // The wait starts before the script runs: the page may answer during the evaluation, and the
    // ready command must find the timer to stop it.
    answerTimer_ = foundation::performAfterDelay(
        [weak] {
            if (auto self = weak.lock()) self->webViewDidNotRespond();
        },
        kAnswerWait);
    stringByEvaluatingJavaScriptFromString(initScript());
}

void BanzoFlexWebView::webViewDidNotRespond() {
    answerTimer_.reset();
    // An answer of either kind sets dataProcessed_, so silence alone counts as a failure here.
    if (!dataProcessed_)
        fail(request().url, foundation::stringWithFormat("its page did not answer banzo.init within %g seconds", kAnswerWait));
}

void BanzoFlexWebView::readyToShow() {
    // Markup loads reach this twice, at once and at the load's end, and the ad must count the
    // asset once.
    if (notifiedReadyState_) return;
    notifiedReadyState_ = true;
    if (auto ad = flexAd()) ad->assetLoaded();
}

void BanzoFlexWebView::fail(const std::string& address, const std::string& reason) {
    // The first reason is the one reported. Stopping the timer below keeps a failed page from
    // being waited for any longer.
    if (notifiedFailure_) return;
    notifiedFailure_ = true;
    if (answerTimer_) answerTimer_->invalidate();
    answerTimer_.reset();
    if (auto ad = flexAd()) ad->assetFailedToLoad(address, reason);
}

bool BanzoFlexWebView::webViewShouldStartLoadWithRequest(ui::WebView& webView, const ui::WebRequest& request,
                                                         ui::WebViewNavigationType type) {
    auto url = foundation::URL::parse(request.url);
    // The scheme matches in upper or lower case, whereas the command names below must match
    // exactly.
    if (url && foundation::lowercaseString(url->scheme()) == "banzo") {
        const std::string command = url->host();
        const foundation::Dictionary arguments = BanzoURLDownload::dictionaryFromQueryString(url->query());
        // Gives nothing for an argument that is missing or not a string, so the comparisons below
        // fail quietly.
        auto text = [&](const char* key) -> std::optional<std::string> {
            const foundation::Value* value = arguments.find(key);
            return value && value->isString() ? std::optional<std::string>(*value->string()) : std::nullopt;
        };
        if (command == "ready") {
            // An answer to a question that was not asked is ignored, yet still kept from loading.
            if (passedDataToWebView_) {
                dataProcessed_ = true;
                if (answerTimer_) answerTimer_->invalidate();
                answerTimer_.reset();
                // A ready command without success, or with another value, is a refusal.
                if (text("success") == "true") readyToShow();
                else fail(this->request().url, "its page answered that it is not ready");
            }
            return false;
        }
        if (command == "movie") {
            // Without an ad, a movie view or an action the command does nothing. For "new", the
            // mere presence of "remove" counts, whatever its value.
            auto ad = flexAd();
            auto movie = ad ? std::dynamic_pointer_cast<BanzoMovieView>(ad->movieView()) : nullptr;
            auto action = text("action");
            if (movie && action) {
                if (*action == "play") movie->play();
                else if (*action == "pause") movie->pause();
                else if (*action == "stop") movie->stop();
                else if (*action == "remove") movie->remove();
                else if (*action == "replay") movie->replay();
                else if (*action == "new") movie->playNewMovieAt(text("url").value_or(""), arguments.contains("remove"));
            }
            return false;
        }
        // While clicks are held back these two are swallowed; otherwise they go on to the base
        // class like other links.
        if ((command == "launch" || command == "open") && preventClicks_) return false;
    }
    return BanzoWebView::webViewShouldStartLoadWithRequest(webView, request, type);
}

std::shared_ptr<BanzoOpener> BanzoFlexWebView::openerForLink(const std::string& link,
                                                            const std::optional<std::string>& json) {
    // The base class decides whether the link opens at all; this adds the animation and the
    // controller's view, or null when the container or its controller is gone.
    auto opener = BanzoWebView::openerForLink(link, json);
    if (!opener) return opener;
    auto container = container_.lock();
    auto controller = container ? container->controller() : nullptr;
    opener->setOpenAnimation(2, controller ? controller->view() : nullptr);
    return opener;
}

void BanzoFlexWebView::webViewDidFinishLoad(ui::WebView& webView) {
    // A server's error page in place of the element's is no element: it fails now, as a load
    // that failed does, rather than after the wait for an answer no such page gives.
    if (const int status = pageStatusCode(); status >= 400) return fail(request().url, ui::serverAnsweredReason(status));
    // Must be set before the data is fed, since feedDataThroughJavaScript returns at once without
    // it.
    webViewHasLoaded_ = true;
    BanzoWebView::webViewDidFinishLoad(webView);
    if (passedDataToWebView_) feedDataThroughJavaScript();
    else readyToShow();
}

void BanzoFlexWebView::webViewDidFailLoadWithError(ui::WebView& webView, const foundation::Error& error) {
    const std::string reason = error.localizedDescription();
    const std::string address = webView.lastFailedURL();
    // The address that failed may differ from the one requested, so it is preferred, with the
    // request's as fallback.
    fail(address.empty() ? webView.request().url : address, reason.empty() ? "the load failed" : reason);
}

std::optional<foundation::Value> BanzoFlexWebView::userInteractionHistory() const {
    return historyOfTouches(storedTouches_);
}

void BanzoFlexWebView::viewDidAppear() {
    if (animation_) layer().addAnimation(*animation_);
    // Tells the page it is visible, after its animation has been added.
    notifyHtmlOfEvent("onScreen");
}

void BanzoFlexWebView::applicationWillTerminate() {
    preventClicks_ = true;
    notifyHtmlOfEvent("applicationWillTerminate");
}
void BanzoFlexWebView::willPresentFullScreenModal() {
    // Clicks are held back before the page hears of the modal, so a launch it tries in reply is
    // already ignored.
    preventClicks_ = true;
    notifyHtmlOfEvent("landingPageWillAppear");
}
void BanzoFlexWebView::didPresentFullScreenModal() { notifyHtmlOfEvent("landingPageDidAppear"); }
void BanzoFlexWebView::willDismissFullScreenModal() { notifyHtmlOfEvent("landingPageWillDisappear"); }
void BanzoFlexWebView::didDismissFullScreenModal() {
    notifyHtmlOfEvent("landingPageDidDisappear");
    // Lifted after the last notice, so that the page's reaction to it cannot open anything either.
    preventClicks_ = false;
}

void BanzoFlexWebView::record(const ui::TouchSet& touches, bool isTouchEnd) {
    if (touches.empty() || !touches.front()) return;
    auto container = container_.lock();
    const double time = container ? container->timeIntervalSinceFirstRender() : 0;
    // Same record form as the other leaf views, timed by the container, or 0 without one.
    storedTouches_ = BanzoSingleAdView::recordTouch(*touches.front(), isTouchEnd, *this, time, &storedTouches_);
}

void BanzoFlexWebView::touchesBegan(const ui::TouchSet& touches, const ui::Event& event) {
    record(touches, false);
    if (auto next = nextResponder()) next->touchesBegan(touches, event);
}

void BanzoFlexWebView::touchesEnded(const ui::TouchSet& touches, const ui::Event& event) {
    // Recorded first, so a click decided further up the chain includes this touch. It goes to the
    // next responder, not to the base class's handler.
    record(touches, true);
    if (auto next = nextResponder()) next->touchesEnded(touches, event);
}

std::string BanzoFlexWebView::describeProperties() const { return BanzoWebView::describeProperties() + describeTag(); }

} // namespace quillan::banzo
