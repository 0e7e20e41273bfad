/*
 * Builds and updates two strips of labels and indicators that an owner drives by calls. In both,
 * the constructor makes the child views and create attaches them, so a strip built by the
 * constructor alone has no children to show. Changes of the status text go through setStatus,
 * which checks the network before it accepts any status other than the no-network one. The time of
 * the last refresh is kept as finished text in the user defaults, so it outlives the view. Both
 * drawRect methods also place the children again from the current frame, which is how they follow
 * a change of size.
 */
#include "src/screens/RefreshTableHeaderView.h"

#include "platform/foundation/Date.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "src/net/Reachability.h"

#include <unicode/dtfmtsym.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <cmath>
#include <memory>

namespace quillan::screens {

namespace {

ui::Color labelColor() { return ui::Color::rgb(87.0f / 255, 108.0f / 255, 137.0f / 255, 1.0f); }

std::shared_ptr<ui::Label> makeLabel(const ui::Rect& frame, std::shared_ptr<ui::Font> font) {
    auto label = std::make_shared<ui::Label>(frame);
    label->setFont(std::move(font));
    label->setTextColor(labelColor());
    label->setBackgroundColor(ui::Color::clearColor());
    label->setTextAlignment(ui::TextAlignment::Center);
    return label;
}

// "MM/dd/yyyy hh:mm:a" with the AM and PM symbols fixed, in the device's locale and time zone.
std::string formatLastRefresh(foundation::Date date) {
    // A formatter that cannot be built gives an empty string, and the stamp is then just its "Last
    // Updated: " prefix.
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale(foundation::currentLocaleIdentifier().c_str());
    icu::SimpleDateFormat formatter(icu::UnicodeString::fromUTF8("MM/dd/yyyy hh:mm:a"), locale, status);
    if (U_FAILURE(status)) return "";
    // The formatter exposes its symbols as const, so a copy is changed and handed back.
    // adoptDateFormatSymbols takes ownership of the copy, which must not be deleted here;
    // adoptTimeZone does the same with the zone.
    auto* symbols = new icu::DateFormatSymbols(*formatter.getDateFormatSymbols());
    const icu::UnicodeString ampm[2] = {icu::UnicodeString("AM"), icu::UnicodeString("PM")};
    symbols->setAmPmStrings(ampm, 2);
    formatter.adoptDateFormatSymbols(symbols);
    formatter.adoptTimeZone(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(foundation::systemTimeZoneName())));
    icu::UnicodeString text;
    // ICU counts dates in milliseconds, hence the factor 1000. An afternoon time of 15:07 ends in
    // "03:07:PM" where the locale writes Latin digits.
    formatter.format(date.unix() * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

} // namespace

// ---- RefreshTableHeaderView ----

const char* RefreshTableHeaderView::textForStatus(int status) {
    switch (status) {
    case kRefreshStatusReleaseToRefresh: return "Release to refresh...";
    case kRefreshStatusPullToRefresh: return "Pull down to refresh...";
    case kRefreshStatusLoading: return "Loading...";
    case kRefreshStatusNoNetwork: return "No Network Connection";
    default: return nullptr;
    }
}

RefreshTableHeaderView::RefreshTableHeaderView(const ui::Rect& frame) : ui::View(frame) {
    const double W = frame.width(), H = frame.height();

    lastUpdatedLabel_ = makeLabel(ui::Rect(0, H - 30, W, 20), ui::Font::systemFontOfSize(12));
    // The stored value is the whole label text, prefix included, so it is shown without parsing.
    // With no string stored, setCurrentDate stamps the present moment; it writes to
    // lastUpdatedLabel_, so that label has to be built first.
    auto stored = foundation::UserDefaults::standardUserDefaults()->objectForKey(kRefreshTableViewLastRefreshKey);
    if (stored.isString())
        lastUpdatedLabel_->setText(stored.stringValue());
    else
        setCurrentDate();

    placemarkLabel_ = makeLabel(ui::Rect(0, H - 48, W, 20), ui::Font::systemFontOfSize(12));
    placemarkLabel_->setText("");

    statusLabel_ = makeLabel(ui::Rect(0, H - 48, W, 20), ui::Font::boldSystemFontOfSize(13));
    // Needs statusLabel_ to exist. Without a network the header starts in the no-network status
    // instead of the pull status.
    setStatus(kRefreshStatusPullToRefresh);

    arrowImage_ = std::make_shared<ui::ImageView>(ui::Rect(25, H - 65, 30, 55));
    arrowImage_->setContentMode(ui::ContentMode::ScaleAspectFit);
    arrowImage_->setImage(ui::Image::imageNamed("blueArrow.png"));
    // A half turn is the resting position and goes with isFlipped_ being false; flipImageAnimated
    // relies on the two agreeing.
    arrowImage_->layer().setTransformRotation(M_PI);

    activityView_ = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::Gray);
    activityView_->setFrame(ui::Rect(25, H - 38, 20, 20));
    activityView_->setHidesWhenStopped(true);

    isFlipped_ = false;
}

std::shared_ptr<RefreshTableHeaderView> RefreshTableHeaderView::create(const ui::Rect& frame) {
    auto header = std::make_shared<RefreshTableHeaderView>(frame);
    for (const auto& v : std::initializer_list<std::shared_ptr<ui::View>>{
             header->lastUpdatedLabel_, header->placemarkLabel_, header->statusLabel_, header->arrowImage_,
             header->activityView_})
        header->addSubview(v);
    return header;
}

void RefreshTableHeaderView::setStatus(int status) {
    // Asking for the no-network status skips the network check, so an owner can show it even while
    // the network is reachable.
    if (status == kRefreshStatusNoNetwork || net::NetworkCheck::hasInternet()) {
        currentStatus_ = status;
        // An unknown status has no text: it is recorded and the label keeps its previous wording.
        if (const char* text = textForStatus(status)) statusLabel_->setText(text);
    } else {
        // The requested status is dropped, not remembered, so the owner has to call setStatus
        // again once the network is back.
        currentStatus_ = kRefreshStatusNoNetwork;
        statusLabel_->setText(textForStatus(kRefreshStatusNoNetwork));
    }
}

void RefreshTableHeaderView::flipImageAnimated(bool animated) {
    ui::View::beginAnimations("");
    ui::View::setAnimationDuration(animated ? 0.18 : 0.0);
    // Reads isFlipped_ before it is inverted below: false turns the arrow from pi to 2 pi, true
    // turns it back to pi. Inverting first would leave the arrow where it is.
    arrowImage_->layer().setTransformRotation(isFlipped_ ? M_PI : 2 * M_PI);
    ui::View::commitAnimations();
    isFlipped_ = !isFlipped_;
}

void RefreshTableHeaderView::animateActivityView(bool animate) {
    if (animate) {
        activityView_->startAnimating();
        arrowImage_->setHidden(true);
        setStatus(kRefreshStatusLoading);
    } else {
        // Stopping leaves currentStatus_ and its text as they were, so the owner sets the next
        // status itself.
        activityView_->stopAnimating();
        arrowImage_->setHidden(false);
    }
}

// The spinner's own state decides the direction, so no separate flag has to be kept in step.
void RefreshTableHeaderView::toggleActivityView() { animateActivityView(!activityView_->isAnimating()); }

void RefreshTableHeaderView::setCurrentDate() {
    const std::string text = "Last Updated: " + formatLastRefresh(foundation::Clock::now());
    lastUpdatedLabel_->setText(text);
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    // Stores the same text the label shows, for the constructor of the next header to read. Other
    // headers already on screen keep their old label.
    defaults->setObject(foundation::Value(text), kRefreshTableViewLastRefreshKey);
    defaults->synchronize();
}

void RefreshTableHeaderView::drawRect(ui::GraphicsContext& context, const ui::Rect&) {
    const ui::Rect b = bounds();
    context.setStrokeColor(labelColor());
    context.setLineWidth(1);
    context.strokeLine({0, b.height() - 1}, {b.width(), b.height() - 1});

    // These positions replace the ones from the constructor at the first draw and are measured up
    // from the bottom edge. At a height of 100 the status label starts at 42, the update time at
    // 60 and the placemark at 78.
    const ui::Rect f = frame();
    lastUpdatedLabel_->setFrame(ui::Rect(0, f.height() - 40, f.width(), 20));
    statusLabel_->setFrame(ui::Rect(0, f.height() - 58, f.width(), 20));
    placemarkLabel_->setFrame(ui::Rect(0, f.height() - 22, f.width(), 20));
    arrowImage_->setFrame(ui::Rect(25, f.height() - 65, 30, 55));
    activityView_->setFrame(ui::Rect(25, f.height() - 38, 20, 20));
}

// ---- ProgressBarView ----

ProgressBarView::ProgressBarView(const ui::Rect& frame) : ui::View(frame) {
    const double W = frame.width(), H = frame.height();
    feedStarted_ = false;
    // Nothing in this class shows the strip again; that is left to the owner.
    setHidden(true);
    setBackgroundColor(ui::Color::clearColor());

    dataLabel_ = std::make_shared<ui::Label>(ui::Rect(75, H / 2 - 20, W / 2 + 10, 20));
    dataLabel_->setText("Downloading...");
    dataLabel_->setTextAlignment(ui::TextAlignment::Center);
    dataLabel_->setFont(ui::Font::boldSystemFontOfSize(15));
    dataLabel_->setTextColor(ui::Color::whiteColor());
    dataLabel_->setBackgroundColor(ui::Color::clearColor());

    progressView_ = std::make_shared<ui::ProgressView>(ui::ProgressViewStyle::Default);
    progressView_->setFrame(ui::Rect(50, H / 2 + 5, W / 2 + 60, 20));

    clearView_ = std::make_shared<ui::Toolbar>(ui::Rect(0, 0, W, H));
    clearView_->setTintColor(ui::Color::blackColor()); // the platform's dark text colour
    clearView_->setAlpha(0.8);
    clearView_->setTranslucent(true);

}

std::shared_ptr<ProgressBarView> ProgressBarView::create(const ui::Rect& frame) {
    auto strip = std::make_shared<ProgressBarView>(frame);
    // Backdrop first, then the label, then the bar.
    strip->addSubview(strip->clearView_);
    strip->addSubview(strip->dataLabel_);
    strip->addSubview(strip->progressView_);
    return strip;
}

void ProgressBarView::drawRect(ui::GraphicsContext& context, const ui::Rect&) {
    const double W = frame().width(), H = frame().height();
    // The offsets centre both children on widths of 320 and 480. At 320 the label is 170 wide from
    // 75 and the bar 220 wide from 50, both centred on 160; at 480 the landscape offsets, 40
    // larger, centre them on 240.
    if (ui::isLandscape(ui::Application::sharedApplication().statusBarOrientation())) {
        dataLabel_->setFrame(ui::Rect(115, H / 2 - 20, W / 2 + 10, 20));
        progressView_->setFrame(ui::Rect(90, H / 2 + 5, W / 2 + 60, 20));
    } else {
        dataLabel_->setFrame(ui::Rect(75, H / 2 - 20, W / 2 + 10, 20));
        progressView_->setFrame(ui::Rect(50, H / 2 + 5, W / 2 + 60, 20));
    }
    clearView_->setFrame(ui::Rect(0, 0, W, H));
    context.setStrokeColor(ui::Color::blackColor());
    context.setLineWidth(2);
    context.strokeLine({0, 1}, {W, 1});
    context.strokeLine({0, H + 1}, {W, H + 1});
}

} // namespace quillan::screens
