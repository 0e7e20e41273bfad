/*
 * Gives module pages their alerts, network indicator, vibration, loading overlay and log lines.
 * The overlay has the most state: loadingStart builds it and sets its minimum time, and
 * loadingStop takes it down or, when called too early, hands the remaining time to
 * scheduleLoadingStop, whose timer calls loadingStop again. Page requests and timers thus end in
 * the same method, and both work on the one overlay pointer and the timer list. Removing the
 * overlay also empties that list, so the next loadingStart begins afresh.
 */
#include "src/bridge/NotificationCommands.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Log.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/Font.h"
#include "platform/ui/Media.h"
#include "platform/ui/ViewController.h"

#include <algorithm>
#include <cmath>

namespace quillan::bridge {

// ---- The overlay ---------------------------------------------------------------------------

ui::Path NewPathWithRoundRect(const ui::Rect& rect, double cornerRadius) {
    // Y grows downwards, so the bottom is the larger value. Each arc call also draws the straight
    // line up to where its curve begins, which is why no side is drawn separately. For a 100 by 50
    // rectangle at the origin with radius 5, the path starts at (0, 45), and the last arc ends
    // there again.
    const double left = rect.origin.x, top = rect.origin.y;
    const double right = left + rect.size.width, bottom = top + rect.size.height;
    ui::Path path;
    path.moveToPoint(left, bottom - cornerRadius);
    path.addArcToPoint(left, top, right, top, cornerRadius);
    path.addArcToPoint(right, top, right, bottom, cornerRadius);
    path.addArcToPoint(right, bottom, left, bottom, cornerRadius);
    path.addArcToPoint(left, bottom, left, top, cornerRadius);
    path.closeSubpath();
    return path;
}

namespace {
constexpr double kLabelWidth = 280;
constexpr double kLabelHeight = 50;
// With all four margins flexible and the size fixed, the label and spinner stay centred when the
// overlay is resized, for instance on rotation.
constexpr unsigned kKeepsItsPlace = ui::kAutoresizingFlexibleLeftMargin | ui::kAutoresizingFlexibleRightMargin |
                                    ui::kAutoresizingFlexibleTopMargin | ui::kAutoresizingFlexibleBottomMargin;
} // namespace

std::shared_ptr<LoadingView> LoadingView::loadingViewInView(const std::shared_ptr<ui::View>& parent) {
    auto overlay = std::make_shared<LoadingView>(parent->bounds());
    // The parent has to show through around the rounded panel and faintly through its fill.
    overlay->setOpaque(false);
    overlay->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
    parent->addSubview(overlay);

    auto label = std::make_shared<ui::Label>(ui::Rect{0, 0, kLabelWidth, kLabelHeight});
    label->setText(foundation::localizedString("Loading...", "Loading..."));
    label->setTextColor(ui::Color::whiteColor());
    label->setBackgroundColor(ui::Color::clearColor());
    label->setTextAlignment(ui::TextAlignment::Center);
    label->setFont(ui::Font::boldSystemFontOfSize(ui::Font::labelFontSize()));
    label->setAutoresizingMask(kKeepsItsPlace);
    overlay->addSubview(label);

    auto spinner = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::WhiteLarge);
    overlay->addSubview(spinner);
    spinner->setAutoresizingMask(kKeepsItsPlace);
    spinner->startAnimating();

    // Label above spinner, the pair centred in the overlay.
    const ui::Rect bounds = overlay->bounds();
    ui::Rect labelFrame = label->frame();
    ui::Rect spinnerFrame = spinner->frame();
    // Rounding down keeps the frames on whole points. In a 320 by 480 overlay with a spinner of,
    // say, 37 by 37, the label lands at (20, 196) and the spinner at (141, 246).
    labelFrame.origin.x = std::floor((bounds.size.width - labelFrame.size.width) / 2);
    labelFrame.origin.y = std::floor((bounds.size.height - (labelFrame.size.height + spinnerFrame.size.height)) / 2);
    label->setFrame(labelFrame);
    spinnerFrame.origin.x = std::floor((bounds.size.width - spinnerFrame.size.width) / 2);
    spinnerFrame.origin.y = labelFrame.origin.y + labelFrame.size.height;
    spinner->setFrame(spinnerFrame);

    parent->layer().addTransition("fade", "layerAnimation");
    // The minimum display time is measured from here, once the overlay is in place.
    overlay->timestamp_ = foundation::Clock::now();
    return overlay;
}

void LoadingView::removeView() {
    // The parent must be fetched before the removal, since afterwards the view no longer has one
    // to run the fade on.
    auto parent = superview();
    removeFromSuperview();
    if (parent) parent->layer().addTransition("fade", "layerAnimation");
}

void LoadingView::drawRect(ui::GraphicsContext& context, const ui::Rect&) {
    // A 320 by 480 overlay gives a panel of 303 by 463 at (8, 8): one point off each dimension,
    // then eight off every side.
    ui::Rect panel = bounds();
    panel.size.width -= 1;
    panel.size.height -= 1;
    panel = panel.insetBy(8, 8);
    const ui::Path path = NewPathWithRoundRect(panel, 5);
    context.addPath(path);
    context.setFillColor(ui::Color::black().withAlpha(0.85f));
    context.fillPath();
    // Filling uses up the context's current path, so it is added again for the outline.
    context.addPath(path);
    context.setStrokeColor(ui::Color::whiteColor().withAlpha(0.25f));
    context.strokePath();
}

// ---- Notification --------------------------------------------------------------------------

Notification::~Notification() {
    for (auto& timer : timers_) timer->invalidate();
}

void Notification::alert(const Arguments& arguments, const Options& options) {
    if (arguments.empty()) return;
    const foundation::Value* title = options.find("title");
    const foundation::Value* button = options.find("buttonLabel");
    ui::AlertView::create(title ? title->stringValue() : "Alert", arguments.front(), {},
                          button ? button->stringValue() : "OK")
        ->show();
}

// Nothing is asked of the user or returned to the page; the same alert appears.
void Notification::prompt(const Arguments& arguments, const Options& options) { alert(arguments, options); }

void Notification::activityStart(const Arguments&, const Options&) {
    QLOG(this, "Activity starting");
    ui::Application::sharedApplication().setNetworkActivityIndicatorVisible(true);
}

void Notification::activityStop(const Arguments&, const Options&) {
    QLOG(this, "Activitiy stopping ");
    ui::Application::sharedApplication().setNetworkActivityIndicatorVisible(false);
}

void Notification::vibrate(const Arguments&, const Options&) { ui::playSystemSound(ui::kSystemSoundIDVibrate); }

void Notification::scheduleLoadingStop(double seconds) {
    // A weak pointer keeps a waiting timer from prolonging the command's life; if the command is
    // gone when it fires, nothing happens.
    std::weak_ptr<WebBridgeCommand> weak = weak_from_this();
    // Spent timers must go first: their fire dates lie in the past, so the check below would take
    // one for an earlier stop and set no new timer.
    std::erase_if(timers_, [](const auto& timer) { return !timer->isValid(); });
    // A stop already set for the same moment (within a hundredth of a second) or sooner does it: a
    // page that asks again and again before the overlay's minimum time sets no more timers.
    const foundation::Date at = foundation::Clock::now().addingSeconds(seconds + 0.01);
    // With a minimum of 2 seconds, stops asked for at 0.5 and 1.0 seconds have 1.5 and 1.0 left.
    // Both mean the same moment, so the second finds the first one's timer and returns.
    for (const auto& timer : timers_)
        if (timer->fireDate() <= at) return;
    timers_.push_back(foundation::performAfterDelay(
        [weak] {
            if (auto self = std::static_pointer_cast<Notification>(weak.lock())) self->loadingStop({}, {});
        },
        seconds));
}

std::size_t Notification::pendingStopCount() const {
    return static_cast<std::size_t>(
        std::count_if(timers_.begin(), timers_.end(), [](const auto& timer) { return timer->isValid(); }));
}

void Notification::loadingStart(const Arguments&, const Options& options) {
    // A start while an overlay is up is ignored whole, its options included.
    if (loadingView_) return;
    auto host = appViewController();
    if (!host) {
        QLOG(this, "Loading start: no screen to show the overlay on");
        return;
    }
    QLOG(this, "Loading start");
    loadingView_ = LoadingView::loadingViewInView(host->view());
    loadingView_->setMinDuration(
        static_cast<double>(NSDictionary_Extension::integerValueForKey(options, "minDuration", 2, {2, 3600})));
    // The presence check matters because the lookup falls back to 2, which would give every
    // overlay an automatic end.
    if (options.find("duration"))
        scheduleLoadingStop(
            static_cast<double>(NSDictionary_Extension::integerValueForKey(options, "duration", 2, {2, 3600})));
}

void Notification::loadingStop(const Arguments&, const Options&) {
    if (!loadingView_) return;
    QLOG(this, "Loading stop");
    const double elapsed = foundation::Clock::now().timeIntervalSince(loadingView_->timestamp());
    // With a minimum of 10 seconds and a duration of 5, the duration's timer arrives here at 5 and
    // passes on the other 5.
    if (elapsed < loadingView_->minDuration()) {
        scheduleLoadingStop(loadingView_->minDuration() - elapsed);
        return;
    }
    loadingView_->removeView();
    loadingView_.reset();
    // Every stop still pending was set for the overlay just removed; left to run, one would
    // take down the next overlay while its page is still loading.
    for (auto& timer : timers_) timer->invalidate();
    timers_.clear();
}

// ---- DebugConsole --------------------------------------------------------------------------

void DebugConsole::log(const Arguments& arguments, const Options& options) {
    if (arguments.empty()) return;
    const foundation::Value* level = options.find("logLevel");
    const std::string line = "[" + (level ? level->stringValue() : std::string("INFO")) + "] " + arguments.front();
    // The page's line goes to the log as its console's lines go: within the allowance its view's
    // pages share, cut to their length. A page writing megabytes a line from each answer took a
    // tenth of a second a line, and wrote the app's own lines out of the log.
    if (auto web = webView()) {
        web->logAboutPage(line);
        return;
    }
    // The level prefix counts towards the limit: "[INFO] " leaves 993 bytes for the message.
    constexpr std::size_t kLongestLine = 1000;
    QLOG(this, "%s", line.substr(0, kLongestLine).c_str());
}

} // namespace quillan::bridge
