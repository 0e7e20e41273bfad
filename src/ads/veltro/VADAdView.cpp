/*
 * Shows an ad page in a web view inside a banner that can grow over the whole screen and shrink
 * back. The public view forwards its work to a private object, registered under the view's
 * address, which owns the web view and the frames saved for shrinking. Views must come from
 * create: the constructor alone registers no private object, and the forwarding methods then do
 * nothing or return empty results. Touches on the page are reported to the signal functions and
 * passed to the element hit, while touches beside an expanded ad become a script notification.
 */
#include "src/ads/veltro/VADAdView.h"

#include "platform/ui/Application.h"
#include "platform/ui/Event.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/Window.h"
#include "src/ads/veltro/VADNotificationCenter.h"
#include "src/ads/veltro/VADSettings.h"
#include "src/ads/veltro/VADSignals.h"
#include "src/ads/veltro/VADUtilities.h"

#include <cmath>

namespace quillan::veltro {

// ---- Web view ------------------------------------------------------------------------------------

std::shared_ptr<ui::View> VADAdWebView::hitTest(ui::Point point, const ui::Event* event) {
    auto found = ui::WebView::hitTest(point, event);
    if (!found) return nullptr;
    // Recorded before the version test, because the touch handlers below forward to this view on
    // either path.
    responder_ = found;
    int major = 0, minor = 0;
    VADUtilities::getOSMajor(&major, &minor, nullptr);
    // On 3.2 and from 4 up the view that was hit gets its touches directly. On other versions the
    // web view answers for itself, so the touches arrive in the handlers below and are forwarded
    // from there.
    if ((major == 3 && minor == 2) || major >= 4) return found;
    return std::static_pointer_cast<ui::View>(shared_from_this());
}

void VADAdWebView::touchesBegan(const ui::TouchSet& touches, const ui::Event& event) {
    // Each touch is reported with its window position cut to whole numbers before the forwarding.
    for (const auto& touch : touches) {
        const ui::Point at = touch->locationInWindow();
        vad_ghtbg(static_cast<int>(at.x), static_cast<int>(at.y), touch->timestamp());
    }
    auto responder = responder_.lock();
    // When the web view itself was the view hit, forwarding would call this handler again without
    // end.
    if (responder && responder.get() != this) responder->touchesBegan(touches, event);
}

// Movement is neither reported nor forwarded; the responder sees only the beginning and the end or
// cancellation.
void VADAdWebView::touchesMoved(const ui::TouchSet&, const ui::Event&) {}

void VADAdWebView::touchesEnded(const ui::TouchSet& touches, const ui::Event& event) {
    for (const auto& touch : touches) vad_ghteg(touch->timestamp());
    auto responder = responder_.lock();
    if (responder && responder.get() != this) responder->touchesEnded(touches, event);
}

// Forwarded like an end, but the signal functions are not told of it.
void VADAdWebView::touchesCancelled(const ui::TouchSet& touches, const ui::Event& event) {
    auto responder = responder_.lock();
    if (responder && responder.get() != this) responder->touchesCancelled(touches, event);
}

// ---- Private -------------------------------------------------------------------------------------

VADAdViewPrivate::VADAdViewPrivate(const std::shared_ptr<VADAdView>& adView) : adView_(adView) {
    // The private object refers back to the banner weakly, so other methods lock adView_ and cope
    // with its absence, while webView_ is held for as long as this object lives.
    savedBackground_ = adView->backgroundColor();
    webView_ = std::make_shared<VADAdWebView>(adView->frame());
    webView_->setFetchPolicy(ui::WebFetchPolicy::backgroundTraffic(kVADDownloadDeadline));
    // Both views are non-opaque and the web view is clear, so the banner's background shows
    // wherever the page paints nothing.
    webView_->setOpaque(false);
    webView_->setBackgroundColor(ui::Color::clear());
    webView_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
    webView_->setDataDetectorTypes(ui::kDataDetectorTypeNone);
    adView->setOpaque(false);
    adView->setMultipleTouchEnabled(true);
    adView->addSubview(webView_);
    // Comes after addSubview, since it brings the web view to the front of the banner's subviews.
    setUpWebView();
}

void VADAdViewPrivate::setUpWebView() {
    // The page must not scroll inside the banner.
    if (!webView_->subviews().empty())
        if (auto scroller = std::dynamic_pointer_cast<ui::ScrollView>(webView_->subviews().front()))
            scroller->setScrollEnabled(false);
    if (auto adView = adView_.lock()) adView->bringSubviewToFront(webView_);
}

void VADAdViewPrivate::callJSFunction(const std::string& name, const std::optional<foundation::Dictionary>& param) {
    webView_->stringByEvaluatingJavaScriptFromString(VADAdView::stringToCallJSFunction(name, param));
}

void VADAdViewPrivate::loadHTMLString(const std::string& html, const std::string& baseURL) {
    // Ends a load still under way before the new page starts.
    webView_->stopLoading();
    webView_->loadHTMLString(html, baseURL);
    html_ = html;
}

// One positive margin is enough to expand; with none, the saved layout is put back. Returns
// whether the ad is expanded afterwards, which is the unchanged state when the banner is already
// gone.
bool VADAdViewPrivate::resize(int left, int top, int right, int bottom) {
    auto adView = adView_.lock();
    if (!adView) return expanded_;
    const bool expand = left > 0 || top > 0 || right > 0 || bottom > 0;
    // With flexible sizing still on, changing the banner's frame below would stretch the web view
    // as well.
    webView_->setAutoresizingMask(ui::kAutoresizingNone);
    if (expand) {
        const ui::Rect web = webView_->frame();
        const ui::Rect ad = adView->frame();
        const ui::Rect screen = ui::Screen::mainScreen().bounds();
        // Saved before any frame changes, because the other branch restores from these values.
        savedWebFrame_ = web;
        savedAdFrame_ = ad;
        savedBackground_ = adView->backgroundColor();
        adView->setBackgroundColor(ui::Color::white(0.5f, 0.5f));
        adView->setFrame(screen);
        ui::Rect grown = web;
        grown.size.height = web.size.height + top + bottom;
        // The banner moves to the screen's origin, so its old offset is added back. With the web
        // view at y 0 and 50 high, the banner at y 430 and a top margin of 100, the height becomes
        // 150 and y becomes 330: the bottom edge stays at 480.
        grown.origin.y = web.origin.y - top + (ad.minY() - screen.minY());
        webView_->setFrame(grown);
        expanded_ = true;
    } else if (!(savedWebFrame_.size.width == 0 && savedWebFrame_.size.height == 0)) {
        adView->setFrame(savedAdFrame_);
        webView_->setFrame(savedWebFrame_);
        adView->setBackgroundColor(savedBackground_);
        expanded_ = false;
    }
    if (auto superview = adView->superview()) superview->bringSubviewToFront(adView);
    return expanded_;
}

void VADAdViewPrivate::notifyExpandedAdOfClickOutsideAd(ui::Point point) {
    const ui::Rect frame = webView_->frame();
    // Rounds down rather than toward zero, so -0.5 is sent as -1.
    auto whole = [](double v) { return foundation::Value(static_cast<long long>(std::floor(v))); };
    VADNotificationCenter::postJSNotification("click_outside_ad",
                                              {{"click_x", whole(point.x)},
                                               {"click_y", whole(point.y)},
                                               {"ad_x", whole(frame.origin.x)},
                                               {"ad_y", whole(frame.origin.y)},
                                               {"ad_width", whole(frame.size.width)},
                                               {"ad_height", whole(frame.size.height)}},
                                              *webView_);
}

void VADAdViewPrivate::touchesEnded(const ui::TouchSet& touches, const ui::Event&) {
    auto adView = adView_.lock();
    // Outside taps matter only while the ad is expanded, when the banner covers the screen around
    // the page.
    if (!adView || touches.empty() || !expanded_) return;
    // Only the first touch is considered, in the banner's coordinates, which are also those of the
    // web view's frame.
    const ui::Point point = touches.front()->locationInView(adView.get());
    if (!webView_->frame().contains(point)) notifyExpandedAdOfClickOutsideAd(point);
}

// ---- Public view ---------------------------------------------------------------------------------

std::shared_ptr<VADAdView> VADAdView::create(const ui::Rect& frame) {
    auto view = std::make_shared<VADAdView>(frame);
    // Done here and not in the constructor, because the private object needs a shared pointer to
    // the view and none exists until construction has finished.
    VADUtilities::setPrivateObject(std::make_shared<VADAdViewPrivate>(view), view.get());
    return view;
}

VADAdView::VADAdView(const ui::Rect& frame) : ui::View(frame) {}

// The registry is keyed by address, so an entry left behind could be found by a later view created
// at the same place.
VADAdView::~VADAdView() { VADUtilities::removePrivateObjectForKey(this); }

std::shared_ptr<VADAdViewPrivate> VADAdView::impl() const { return VADUtilities::privateObject<VADAdViewPrivate>(this); }

std::string VADAdView::stringToCallJSFunction(const std::string& name, const std::optional<foundation::Dictionary>& param) {
    // Without a parameter an empty dictionary is passed, so the script function gets one argument
    // either way.
    return name + "(" + VADUtilities::dictionaryAsJSON(param.value_or(foundation::Dictionary{})) + ")";
}

void VADAdView::callJSFunction(const std::string& name, const std::optional<foundation::Dictionary>& param) {
    if (auto p = impl()) p->callJSFunction(name, param);
}
void VADAdView::touchesEnded(const ui::TouchSet& touches, const ui::Event& event) {
    if (auto p = impl()) p->touchesEnded(touches, event);
}
bool VADAdView::resize(int left, int top, int right, int bottom) {
    auto p = impl();
    return p && p->resize(left, top, right, bottom);
}
void VADAdView::loadHTMLString(const std::string& html, const std::string& baseURL) {
    if (auto p = impl()) p->loadHTMLString(html, baseURL);
}
bool VADAdView::isAdExpanded() const {
    auto p = impl();
    return p && p->isAdExpanded();
}
std::string VADAdView::html() const {
    auto p = impl();
    return p ? p->html() : "";
}
std::shared_ptr<ui::WebViewDelegate> VADAdView::delegate() const {
    auto p = impl();
    return p ? p->webView()->delegate() : nullptr;
}
void VADAdView::setDelegate(std::weak_ptr<ui::WebViewDelegate> delegate) {
    if (auto p = impl()) p->webView()->setDelegate(std::move(delegate));
}
std::shared_ptr<VADAdWebView> VADAdView::webView() const {
    auto p = impl();
    return p ? p->webView() : nullptr;
}

std::string VADAdView::describeProperties() const {
    std::string out = ui::View::describeProperties();
    if (auto web = webView()) {
        const std::string text = web->pageText(200);
        if (!text.empty()) out += " text=\"" + text + "\"";
        if (isAdExpanded()) out += " expanded";
    }
    return out;
}

} // namespace quillan::veltro
