/*
 * Runs an HTML ad by calling script functions in its page and turning the text they return into
 * flags, sizes, colours and addresses. Creating an ad loads the page and starts a one-second poll
 * for a new height; a second poll, started separately, asks whether the overlay should close. An
 * empty answer means the page has nothing to say: it selects a default or ends a poll.
 * Accelerometer readings are smoothed and passed to the page once htmlDidLoad() has been called
 * and the page has said it wants them.
 */
#include "src/ads/meridian/MMAd.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/Value.h"
#include "src/ads/meridian/MeridianAdView.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace quillan::meridian {

namespace {

constexpr double kPollInterval = 1.0;

// The two numbers of an "a,b" answer; what is missing reads as 0.
std::pair<double, double> pairFromAnswer(const std::string& answer) {
    // parts[0] relies on the split giving at least one part, even for empty text. "320,50" gives
    // 320 and 50; "320" gives 320 and 0.
    auto parts = foundation::componentsSeparatedByString(answer, ",");
    double first = foundation::parseDouble(parts[0]);
    double second = parts.size() > 1 ? foundation::parseDouble(parts[1]) : 0;
    return {first, second};
}

// A repeating main-loop timer that reaches the ad only while it is alive.
std::shared_ptr<foundation::Timer> poll(const std::shared_ptr<MMAd>& ad, void (MMAd::*step)()) {
    // The ad owns this timer, so a strong capture would keep the ad alive and its destructor,
    // which stops the timer, would not run.
    return foundation::Timer::scheduled(kPollInterval, true, [weak = std::weak_ptr<MMAd>(ad), step](foundation::Timer&) {
        if (auto self = weak.lock()) ((*self).*step)();
    });
}

// Clears the caller's own pointer and accepts a null one, so stopping twice does no harm.
void stop(std::shared_ptr<foundation::Timer>& timer) {
    if (timer) timer->invalidate();
    timer.reset();
}

} // namespace

std::shared_ptr<MMAd> MMAd::create(std::optional<std::string> contents, std::shared_ptr<ui::WebView> webView,
                                   const std::shared_ptr<MMGenericAdView>& adView) {
    auto ad = std::make_shared<MMAd>();
    // The result is not null even when an argument is missing: the ad then has no page and no
    // polls, and its questions give their fallback answers.
    if (!contents || !webView || !adView) return ad;
    ad->ad_ = kMMAdStylePrefix + *contents;
    ad->webView_ = std::move(webView);
    ad->adView_ = adView;
    ad->webView_->loadHTMLString(ad->ad_, "");
    // Polls and the accelerometer need a weak pointer to the ad, which exists only once a shared
    // pointer owns it; that is why they start here and not in a constructor.
    ad->shouldResizeAdToTimer_ = poll(ad, &MMAd::shouldResizeAdTo);
    if (adView->isAccelerometerEnabled()) ad->takeAccelerometer();
    return ad;
}

MMAd::~MMAd() {
    releaseAccelerometer();
    stop(shouldCloseOverlayTimer_);
    stop(shouldResizeAdToTimer_);
}

bool MMAd::isResizePollRunning() const { return shouldResizeAdToTimer_ && shouldResizeAdToTimer_->isValid(); }
bool MMAd::isClosePollRunning() const { return shouldCloseOverlayTimer_ && shouldCloseOverlayTimer_->isValid(); }

void MMAd::takeAccelerometer() {
    auto& accelerometer = ui::Accelerometer::sharedAccelerometer();
    accelerometer.setUpdateInterval(1.0 / 60.0);
    accelerometer.setDelegate(weak_from_this());
    accelerometerIsEnabled_ = true;
}

void MMAd::releaseAccelerometer() {
    // The accelerometer has one delegate: an overlay may hold it now, and keeps it.
    auto& accelerometer = ui::Accelerometer::sharedAccelerometer();
    // Compared by address because the destructor calls this too, when weak_from_this() can no
    // longer give a live pointer. The flag stays set, so that reclaimAccelerometer() can still
    // work.
    if (accelerometerIsEnabled_ && accelerometer.isDelegate(this)) accelerometer.setDelegate({});
}

void MMAd::reclaimAccelerometer() {
    auto view = adView();
    // The flag tells that this ad took the accelerometer earlier, even if another delegate has
    // replaced it since. An ad that never took it does not start here.
    if (accelerometerIsEnabled_ && webView_ && view && view->isAccelerometerEnabled()) takeAccelerometer();
}

void MMAd::tearDown() {
    stop(shouldCloseOverlayTimer_);
    stop(shouldResizeAdToTimer_);
    releaseAccelerometer();
    // Cleared here, unlike in releaseAccelerometer(), so that a later reclaimAccelerometer() does
    // nothing.
    accelerometerIsEnabled_ = false;
}

void MMAd::htmlDidLoad() {
    htmlHasLoaded_ = true;
    // Called for its side effect: it fills the shouldAccelerate_ cache, which
    // accelerometerDidAccelerate() reads instead of asking the page at each reading.
    if (webView_) shouldAccelerate();
}

std::string MMAd::ask(const char* script) { return webView_ ? webView_->stringByEvaluatingJavaScriptFromString(script) : ""; }

bool MMAd::cachedFlag(bool& cache, const char* script, bool noWebView, bool empty) {
    // Only a yes is remembered; after a no the page is asked again on the next call. Without a web
    // view the fallback is returned but not stored. An empty answer takes the other fallback, so
    // an empty "shouldShowTitlebar()" counts as yes and stays so.
    if (cache) return true;
    if (!webView_) return noWebView;
    std::string answer = ask(script);
    cache = answer.empty() ? empty : foundation::parseBool(answer);
    return cache;
}

bool MMAd::shouldShowModal() { return cachedFlag(shouldShowModal_, "shouldShowModal()", true, false); }
bool MMAd::showTitlebar() { return cachedFlag(shouldShowTitlebar_, "shouldShowTitlebar()", true, true); }
bool MMAd::shouldMakeOverlayTransparent() {
    return cachedFlag(shouldMakeOverlayTransparent_, "shouldMakeOverlayTransparent()", false, false);
}
bool MMAd::shouldAccelerate() { return cachedFlag(shouldAccelerate_, "shouldAccelerate()", false, false); }

std::string MMAd::overlayTitle() {
    std::string answer = ask("overlayTitle()");
    return answer.empty() ? "Advertisement" : answer;
}

std::string MMAd::overlayTransition() { return ask("overlayTransition()"); }

double MMAd::transitionDuration() {
    std::string answer = ask("transitionDuration()");
    return answer.empty() ? 2.0 : foundation::parseDouble(answer);
}

double MMAd::alphaForModalBorder() {
    std::string answer = ask("alphaForModalBorder()");
    return answer.empty() ? 1.0 : foundation::parseDouble(answer);
}

ui::Point MMAd::modalLocation() {
    std::string answer = ask("modalLocation()");
    return answer.empty() ? ui::Point{0, 0} : pointFromAnswer(answer);
}

ui::Size MMAd::modalSize() {
    std::string answer = ask("modalSize()");
    return answer.empty() ? ui::Size{0, 0} : sizeFromAnswer(answer);
}

ui::Color MMAd::titlebarColor() { return colorFromAnswer(ask("titleBarColor()")); }
ui::Color MMAd::modalBorderColor() { return colorFromAnswer(ask("modalBorderColor()")); }

bool isOverlayAddress(const std::string& url) {
    const std::string scheme = ui::WebRequest(url).scheme();
    // Other schemes, "mailto" for one, are refused, which openURL() reports to its caller as no
    // address.
    return scheme == "http" || scheme == "https" || scheme == "itms";
}

std::optional<std::string> MMAd::openURL() {
    std::string answer = ask("shouldOpen()");
    if (answer.empty()) return std::nullopt;
    // Escaped before the check, so the address that is checked is the very one returned.
    std::string url = foundation::URL::escapedForSending(answer);
    if (!isOverlayAddress(url)) {
        // Said within the page's log allowance: a page may ask again and again.
        const std::string line = "the page asked to open " + url + ": refused";
        if (webView_) webView_->logAboutPage(line);
        return std::nullopt;
    }
    return url;
}

ui::Point MMAd::pointFromAnswer(const std::string& answer) {
    auto [x, y] = pairFromAnswer(answer);
    return {x, y};
}

ui::Size MMAd::sizeFromAnswer(const std::string& answer) {
    auto [width, height] = pairFromAnswer(answer);
    return {width, height};
}

ui::Color MMAd::colorFromAnswer(const std::string& answer) {
    // The number of parts picks the form: four are red, green, blue and alpha, three are an opaque
    // colour, one is hex text, and other counts give black. Listed components are used as they
    // are, on the 0 to 1 scale that the hex form is divided down to.
    auto parts = foundation::componentsSeparatedByString(answer, ",");
    auto number = [&](std::size_t i) { return static_cast<float>(foundation::parseDouble(parts[i])); };
    if (parts.size() == 4) return ui::Color::rgb(number(0), number(1), number(2), number(3));
    if (parts.size() == 3) return ui::Color::rgb(number(0), number(1), number(2), 1.0f);
    if (parts.size() != 1) return ui::Color::black();
    std::string text = foundation::trimWhitespaceAndNewlines(answer);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    // "#ff8000" becomes "FF8000". The short "#abc" keeps its sign, fails the length check below
    // and gives black, as empty text does.
    if (text.size() > 5 && text[0] == '#') text.erase(0, 1);
    if (text.size() != 6 || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return ui::Color::black();
    // The check above leaves exactly six hex digits, so the conversion cannot throw or overflow.
    // "FF8000" gives red 255/255 = 1, green 128/255, about 0.5, and blue 0.
    unsigned long rgb = std::stoul(text, nullptr, 16);
    return ui::Color::rgb(((rgb >> 16) & 0xFF) / 255.0f, ((rgb >> 8) & 0xFF) / 255.0f, (rgb & 0xFF) / 255.0f, 1.0f);
}

bool MMAd::showModalOverlay(const std::string& contents) {
    // The contents are tried in a view with no area that goes away on return. An empty answer
    // means no here, while an ad without a web view answers yes to the same question.
    auto webView = std::make_shared<ui::WebView>(ui::Rect{0, 0, 0, 0});
    webView->setFetchPolicy(ui::WebFetchPolicy::backgroundTraffic(kMeridianRequestDeadline));
    webView->loadHTMLString(contents, "");
    std::string answer = webView->stringByEvaluatingJavaScriptFromString("shouldShowModal()");
    return !answer.empty() && foundation::parseBool(answer);
}

ui::ViewAnimationTransition MMAd::transitionFromHeader(const std::string& name) {
    using T = ui::ViewAnimationTransition;
    if (name == "CurlUp") return T::CurlUp;
    if (name == "CurlDown") return T::CurlDown;
    if (name == "FlipRight") return T::FlipFromRight;
    if (name == "FlipLeft") return T::FlipFromLeft;
    // Slides are known names without a transition of their own here, so they give None; an unknown
    // or empty name gives CurlDown.
    if (name == "SlideUp" || name == "SlideDown" || name == "SlideRight" || name == "SlideLeft") return T::None;
    return T::CurlDown;
}

void MMAd::startCloseOverlayTimer() {
    // The old timer is stopped before the web view check, so at most one close poll runs, and none
    // is left when there is no page to ask.
    stop(shouldCloseOverlayTimer_);
    if (!webView_) return;
    shouldCloseOverlayTimer_ = poll(shared_from_this(), &MMAd::shouldCloseOverlay);
}

void MMAd::stopCloseOverlayTimer() { stop(shouldCloseOverlayTimer_); }
void MMAd::stopResizeTimer() { stop(shouldResizeAdToTimer_); }

// A page still loading has no answer yet, which is not the empty answer that ends a poll: a
// poll falling due before the page is up asks again a second later.
bool MMAd::pageIsLoading() const { return webView_ && webView_->isLoading(); }

void MMAd::shouldResizeAdTo() {
    if (pageIsLoading()) return;
    std::string answer = ask("shouldResizeAdTo()");
    // Only an empty answer ends this poll. A page that gives a height is asked again each second
    // and may change it later.
    if (answer.empty()) {
        stopResizeTimer();
        return;
    }
    // "50" resizes the view to 50; "0" or a negative number leaves the height alone while the poll
    // goes on.
    if (foundation::parseInteger(answer) >= 1)
        if (auto view = adView()) view->resizeToHeight(foundation::parseDouble(answer));
}

void MMAd::shouldCloseOverlay() {
    if (pageIsLoading()) return;
    std::string answer = ask("shouldCloseOverlay()");
    if (answer.empty()) {
        stopCloseOverlayTimer();
        return;
    }
    if (foundation::parseBool(answer)) {
        // The poll stops before the view is told, so one yes leads to one overlayClosed(). A no
        // keeps the poll running.
        stopCloseOverlayTimer();
        if (auto view = adView()) view->overlayClosed();
    }
}

void MMAd::accelerometerDidAccelerate(ui::Accelerometer&, const ui::Acceleration& acceleration) {
    auto view = adView();
    if (!webView_ || !shouldAccelerate_ || !htmlHasLoaded_ || !view || !view->isAccelerometerEnabled()) return;
    // Each reading counts for a tenth and the running value for nine tenths, which damps jitter:
    // from 0, a steady 1 gives 0.1, 0.19, then 0.271.
    accelX_ = acceleration.x * 0.1 + accelX_ * 0.9;
    accelY_ = acceleration.y * 0.1 + accelY_ * 0.9;
    accelZ_ = acceleration.z * 0.1 + accelZ_ * 0.9;
    webView_->stringByEvaluatingJavaScriptFromString(
        foundation::stringWithFormat("didAccelerate(%f,%f,%f)", accelX_, accelY_, accelZ_));
}

void MMAd::test() {
    // Logging asks the page the real questions, so it can fill the flag caches, and a refused
    // address is logged by openURL() too.
    auto url = openURL();
    QLOG(this, "openURL %s", url ? url->c_str() : "(null)");
    QLOG(this, "overlayTitle %s", overlayTitle().c_str());
    QLOG(this, "shouldAccelerate %s", shouldAccelerate() ? "1" : "0");
    std::string colour;
    const ui::Color titleBar = titlebarColor();
    for (float component : titleBar.components()) colour += (colour.empty() ? "" : " ") + foundation::stringWithFormat("%g", component);
    QLOG(this, "titleBarColor %s", colour.c_str());
    QLOG(this, "showTitlebar %s", showTitlebar() ? "1" : "0");
}

} // namespace quillan::meridian
