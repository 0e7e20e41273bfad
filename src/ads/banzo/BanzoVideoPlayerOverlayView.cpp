/*
 * Builds the controls drawn over a playing video, and shows and hides them. The factory adds a
 * title bar and, in control mode 2, a bottom row of action buttons followed by a strip with the
 * done button. Direct children start out transparent, so nothing is seen until show or showFor. A
 * tap then toggles the overlay according to alwaysShow_, while a single chain of delayed calls
 * compares showUntil_ with the clock and hides it when the time is up. Action buttons track their
 * own touches, report a press to the player and then run their opener.
 */
#include "src/ads/banzo/BanzoVideoPlayerOverlayView.h"

#include "platform/ui/Application.h"
#include "platform/ui/Event.h"
#include "platform/ui/Font.h"
#include "platform/ui/GraphicsContext.h"
#include "src/ads/banzo/BanzoLocalizer.h"
#include "src/ads/banzo/BanzoOpener.h"
#include "src/ads/banzo/BanzoVideoInfo.h"
#include "src/ads/banzo/BanzoVideoViewController.h"

#include <algorithm>
#include <cmath>

namespace quillan::banzo {

namespace {
constexpr double kCaptionFontSize = 11.5;
// The buttons and the strip beside them share this height and are placed at the overlay's height
// less 50, so in an overlay 320 high they start at y 270.
constexpr double kBarHeight = 50;
constexpr double kButtonWidth = 64;
} // namespace

// ---- Shine background ------------------------------------------------------------------------------

BanzoShineView::BanzoShineView(const ui::Rect& frame) : ui::View(frame) {
    // The background is translucent, so the view must not claim to be opaque, or what lies behind
    // it might not be drawn. Redraw makes a change of size paint again, since the gloss and lines
    // are placed from the bounds and would be distorted by stretching.
    setOpaque(false);
    setBackgroundColor(ui::Color::clear());
    setContentMode(ui::ContentMode::Redraw);
}

void BanzoShineView::drawRect(ui::GraphicsContext& context, const ui::Rect&) {
    drawTranslucentShineBackgroundWithBaseColor(context, ui::Color::white(0, 0.4f));
}

// Paints in layers: the base colour, a white gloss fading from 0.4 to 0.16 over the upper half, a
// light line at the top and at the middle, then the side lines.
void BanzoShineView::drawTranslucentShineBackgroundWithBaseColor(ui::GraphicsContext& context, const ui::Color& base) {
    const ui::Rect b = bounds();
    context.setFillColor(base);
    context.fillRect(b);
    ui::Gradient gloss({ui::Color::white(1, 0.4f), ui::Color::white(1, 0.16f)});
    // The clip keeps the gloss to the upper half. It has to be lifted again before the lines are
    // drawn, or the side lines would stop halfway down.
    context.saveGState();
    context.clipToRect(ui::Rect(b.minX(), b.minY(), b.width(), b.height() / 2));
    context.drawLinearGradient(gloss, ui::Point{b.minX(), b.minY()}, ui::Point{b.minX(), b.minY() + b.height() / 2});
    context.restoreGState();
    context.setLineWidth(1);
    context.setStrokeColor(ui::Color::white(1, 0.5f));
    // A line of width 1 centred on 0.5 covers exactly the first unit inside the edge; centred on
    // 0, half of it would fall outside the view.
    context.strokeLine(ui::Point{b.minX(), b.minY() + 0.5}, ui::Point{b.maxX(), b.minY() + 0.5});
    context.strokeLine(ui::Point{b.minX(), b.minY() + b.height() / 2}, ui::Point{b.maxX(), b.minY() + b.height() / 2});
    auto parent = superview();
    // Side lines are drawn only where the view does not touch its parent's edge, so neighbours
    // meet in a black line and a white one. In an overlay 480 wide, a button at 0 to 64 gets just
    // the right line, one at 64 to 128 gets both, and a strip from 128 to 480 just the left.
    if (frame().minX() != 0) {
        context.setStrokeColor(ui::Color::white(1));
        context.strokeLine(ui::Point{b.minX() + 0.5, b.minY()}, ui::Point{b.minX() + 0.5, b.maxY()});
    }
    if (parent && frame().maxX() < parent->bounds().width()) {
        context.setStrokeColor(ui::Color::black());
        context.strokeLine(ui::Point{b.maxX() - 0.5, b.minY()}, ui::Point{b.maxX() - 0.5, b.maxY()});
    }
}

// ---- Interaction button ----------------------------------------------------------------------------

BanzoVideoPlayerButton::BanzoVideoPlayerButton(std::shared_ptr<ui::Image> image, const std::string& text,
                                               std::shared_ptr<ui::Image> highlight, std::shared_ptr<BanzoOpener> opener)
    : opener_(std::move(opener)) {
    // The three subviews are made here but not added: their places depend on the button's size,
    // which setFrame supplies.
    iconView_ = std::make_shared<ui::ImageView>(std::move(image));
    highlightView_ = std::make_shared<ui::ImageView>(getSquare(bounds()));
    highlightView_->setOpaque(false);
    highlightView_->setBackgroundColor(ui::Color::clear());
    highlightView_->setImage(std::move(highlight));
    highlightView_->setHidden(true);
    buttonLabel_ = std::make_shared<ui::Label>();
    buttonLabel_->setBackgroundColor(ui::Color::clear());
    buttonLabel_->setTextAlignment(ui::TextAlignment::Center);
    buttonLabel_->setTextColor(ui::Color::whiteColor());
    buttonLabel_->setFont(ui::Font::systemFontOfSize(kCaptionFontSize));
    buttonLabel_->setText(text);
    buttonLabel_->setAdjustsFontSizeToFitWidth(true);
    buttonLabel_->setMinimumFontSize(9);
    setUserInteractionEnabled(true);
}

// The click action stays with the video description, which the overlay of a replay shares, and
// it holds the publisher delegate only weakly: it is left as it is.
BanzoVideoPlayerButton::~BanzoVideoPlayerButton() = default;

// The largest square centred in the rectangle: 64 by 50 gives a side of 50, starting 7 in from the
// left.
ui::Rect BanzoVideoPlayerButton::getSquare(const ui::Rect& rect) {
    const double side = std::min(rect.width(), rect.height());
    return ui::Rect(rect.minX() + (rect.width() - side) / 2, rect.minY() + (rect.height() - side) / 2, side, side);
}

// The first call after construction places the subviews and adds them; later calls change the
// button's own frame and leave its contents where they are. The first frame should therefore
// already have the final size.
void BanzoVideoPlayerButton::setFrame(const ui::Rect& frame) {
    BanzoShineView::setFrame(frame);
    if (laidOut_ || !iconView_ || !highlightView_ || !buttonLabel_) return;
    if (iconView_->superview() || highlightView_->superview() || buttonLabel_->superview()) return;
    laidOut_ = true;
    auto font = ui::Font::systemFontOfSize(kCaptionFontSize);
    const double lineHeight = font->ascender() - font->descender();
    const ui::Size icon = iconView_->image() ? iconView_->image()->size() : ui::Size{0, 0};
    // Icon and caption are centred as one block. In a 64 by 50 button, a 30 by 30 icon with a line
    // height of 14 makes 44, so the icon goes to x 17, y 3 and the caption to y 33. Without text
    // the icon is centred alone. Rounding down keeps the icon on whole units.
    const double content = icon.height + (buttonLabel_->text().empty() ? 0 : lineHeight);
    const double top = std::floor((frame.height() - content) / 2);
    iconView_->setFrame(ui::Rect(std::floor((frame.width() - icon.width) / 2), top, icon.width, icon.height));
    buttonLabel_->setFrame(ui::Rect(1, top + icon.height, frame.width() - 2, lineHeight));
    highlightView_->setFrame(getSquare(bounds()));
    // Added first so that the highlight lies beneath the icon and the caption.
    addSubview(highlightView_);
    addSubview(iconView_);
    addSubview(buttonLabel_);
}

void BanzoVideoPlayerButton::setHighlight(bool on) { highlightView_->setHidden(!on); }

// Only the first touch of the set is judged, in this button's own coordinates; an empty set counts
// as outside.
bool BanzoVideoPlayerButton::touchIsInSelf(const ui::TouchSet& touches) const {
    if (touches.empty()) return false;
    return bounds().contains(touches.front()->locationInView(this));
}

void BanzoVideoPlayerButton::touchesBegan(const ui::TouchSet& touches, const ui::Event&) {
    if (touchIsInSelf(touches)) setHighlight(true);
}

// Sliding off the button removes the highlight and sliding back restores it, showing whether
// lifting the finger now would count as a press.
void BanzoVideoPlayerButton::touchesMoved(const ui::TouchSet& touches, const ui::Event&) {
    setHighlight(touchIsInSelf(touches));
}

void BanzoVideoPlayerButton::touchesEnded(const ui::TouchSet& touches, const ui::Event&) {
    // Cleared before the press is handled, because the action can close the player and this button
    // with it. A finger lifted outside does nothing more.
    setHighlight(false);
    if (touchIsInSelf(touches)) buttonPressed();
}

void BanzoVideoPlayerButton::touchesCancelled(const ui::TouchSet&, const ui::Event&) { setHighlight(false); }

// The press is recorded before the opener runs, while the player is still there to take it. If the
// player has already gone, the recording is skipped and the opener still runs.
void BanzoVideoPlayerButton::buttonPressed() {
    if (auto player = player_.lock()) player->recordButtonPress(analyticsPageName_);
    // The action may outlive this button (it can close the player).
    if (auto opener = opener_) opener->open();
}

// ---- Overlay ---------------------------------------------------------------------------------------

BanzoVideoPlayerOverlayView::BanzoVideoPlayerOverlayView(const ui::Rect& frame) : ui::View(frame) {
    setUserInteractionEnabled(true);
    setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
    setAutoresizesSubviews(true);
}

// Without an info the result is a bare overlay rather than null, so the caller can use it either
// way.
std::shared_ptr<BanzoVideoPlayerOverlayView> BanzoVideoPlayerOverlayView::create(
    const ui::Rect& frame, const std::shared_ptr<BanzoVideoInfo>& info,
    const std::shared_ptr<BanzoVideoViewController>& controller) {
    auto overlay = std::make_shared<BanzoVideoPlayerOverlayView>(frame);
    if (!info) return overlay;
    overlay->addTitleBar(*info);
    overlay->addControls(*info, controller);
    return overlay;
}

// The pending call holds the overlay weakly and would do nothing; cancelling it just keeps it from
// lingering.
BanzoVideoPlayerOverlayView::~BanzoVideoPlayerOverlayView() {
    if (hiderTimer_) hiderTimer_->invalidate();
}

// Applies to direct children only: labels within the title bar and the done button within the
// strip keep their own alpha and appear with their parent. A view added while the overlay is
// showing stays transparent until the next show.
void BanzoVideoPlayerOverlayView::didAddSubview(const std::shared_ptr<ui::View>& view) {
    // Everything appears when the overlay shows.
    view->setAlpha(0);
}

void BanzoVideoPlayerOverlayView::addTitleBar(const BanzoVideoInfo& info) {
    const double width = bounds().width();
    const double height = width <= 320 ? 30 : 44;
    // Narrow overlays shrink the byline by their proportions: 320 by 480 gives 100 * 320 / 480,
    // about 67. The lower bound of 1 avoids dividing by a height of zero.
    const double rightWidth = width <= 320 ? 100 * width / std::max(bounds().height(), 1.0) : 100;
    auto bar = std::make_shared<BanzoShineView>(ui::Rect(0, 0, width, height));
    unsigned mask = ui::kAutoresizingFlexibleWidth;
    if (ui::Device::currentDevice().userInterfaceIdiom() == 0) mask |= ui::kAutoresizingFlexibleHeight;
    bar->setAutoresizingMask(mask);
    auto title = std::make_shared<ui::Label>();
    // The 12 taken off is three gaps of 4: before the title, between the labels and after the
    // byline. At width 480 the title spans 4 to 372 and the byline 376 to 476.
    title->setFrame(ui::Rect(4, 4, width - 12 - rightWidth, height - 8));
    title->setText(info.title.value_or(""));
    title->setFont(ui::Font::boldSystemFontOfSize(14));
    title->setTextColor(ui::Color::whiteColor());
    title->setBackgroundColor(ui::Color::clear());
    title->setAdjustsFontSizeToFitWidth(true);
    title->setMinimumFontSize(12);
    bar->addSubview(title);
    auto byline = std::make_shared<ui::Label>();
    byline->setFrame(ui::Rect(title->frame().maxX() + 4, 4, rightWidth, height - 8));
    byline->setText(BanzoLocalizer::sharedLocalizer().localizedStringForKey("Ads by Banzo"));
    byline->setFont(ui::Font::systemFontOfSize(11));
    byline->setTextColor(ui::Color::whiteColor());
    byline->setBackgroundColor(ui::Color::clear());
    byline->setTextAlignment(ui::TextAlignment::Right);
    byline->setAdjustsFontSizeToFitWidth(true);
    byline->setMinimumFontSize(10);
    bar->addSubview(byline);
    titleBar_ = bar;
    addSubview(bar);
}

void BanzoVideoPlayerOverlayView::addControls(const BanzoVideoInfo& info,
                                              const std::shared_ptr<BanzoVideoViewController>& controller) {
    // Other control modes get the title bar alone, with neither action buttons nor a done button.
    if (info.controlMode != 2) return;
    const double height = bounds().height();
    double x = 0;
    for (const auto& entry : info.overlayButtons) {
        auto button = std::make_shared<BanzoVideoPlayerButton>(entry.image, entry.text, entry.highlight, entry.opener);
        button->setPlayer(controller);
        button->setAnalyticsPageName(entry.analyticsPageName);
        // This call also lays out the button's contents, so it is given the final size at once.
        button->setFrame(ui::Rect(x, height - kBarHeight, kButtonWidth, kBarHeight));
        button->setAutoresizingMask(ui::kAutoresizingFlexibleTopMargin);
        addSubview(button);
        buttons_.push_back(button);
        x += kButtonWidth;
    }
    // The strip takes the width the buttons leave: with two of them in an overlay 480 wide it
    // starts at 128 and is 352 wide.
    auto strip = std::make_shared<BanzoShineView>(ui::Rect(x, height - kBarHeight, bounds().width() - x, kBarHeight));
    strip->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleTopMargin);
    auto done = createSkipButton(info);
    // Five units from the strip's right edge and centred in its height of 50; the flexible left
    // margin holds it there when the strip widens.
    done->setFrame(ui::Rect(strip->bounds().width() - 50 - 5, 10, 50, 30));
    done->setAutoresizingMask(ui::kAutoresizingFlexibleLeftMargin);
    done->setAlpha(1);
    // The handler holds the player weakly, so the button does not prolong its life, and a tap
    // after it has gone does nothing.
    std::weak_ptr<BanzoVideoViewController> weak = controller;
    done->addTarget(this, [weak](const std::shared_ptr<ui::Control>&) {
        if (auto player = weak.lock()) player->stop();
    }, ui::kControlEventTouchUpInside);
    strip->addSubview(done);
    controlStrip_ = strip;
    doneButton_ = done;
    addSubview(strip);
}

std::shared_ptr<ui::Button> BanzoVideoPlayerOverlayView::createSkipButton(const BanzoVideoInfo& info) {
    auto button = ui::Button::buttonWithType(ui::ButtonType::Custom);
    changeSkipButton(*button, info.doneButtonSaysSkip);
    if (auto label = button->titleLabel()) label->setFont(ui::Font::boldSystemFontOfSize(13));
    // Pictures are used only as a pair. If either is missing, the button falls back to plain red
    // text that turns orange while pressed.
    if (info.doneButtonDownState && info.doneButtonUpState) {
        button->setTitleColor(ui::Color::whiteColor());
        if (auto label = button->titleLabel()) label->setShadowColor(ui::Color::black());
        button->setBackgroundImage(info.doneButtonUpState);
        button->setBackgroundImage(info.doneButtonDownState, ui::kControlStateHighlighted);
    } else {
        button->setTitleColor(ui::Color::rgb(1, 0, 0));
        button->setTitleColor(ui::Color::rgb(1, 0.5f, 0), ui::kControlStateHighlighted);
    }
    return button;
}

// Both states get the new word; changing the normal one alone would leave the earlier word showing
// during a press.
void BanzoVideoPlayerOverlayView::changeSkipButton(ui::Button& button, bool saysSkip) {
    const std::string title = BanzoLocalizer::sharedLocalizer().localizedStringForKey(saysSkip ? "Skip" : "Done");
    button.setTitle(title);
    button.setTitle(title, ui::kControlStateHighlighted);
}

// Shows the overlay with no time limit: clearing the deadline makes a pending hider end its chain
// without hiding. That is why showFor sets its own deadline after calling this.
void BanzoVideoPlayerOverlayView::show() {
    showing_ = true;
    for (const auto& view : subviews()) view->setAlpha(1);
    showUntil_.reset();
}

void BanzoVideoPlayerOverlayView::hide() {
    if (!showing_) return;
    // Set before the fade, so a tap during its half second already counts as a tap on a hidden
    // overlay and brings it back. A pending hider also sees this and stops.
    showing_ = false;
    ui::View::beginAnimations("BanzoOverlayHide");
    ui::View::setAnimationDuration(0.5);
    for (const auto& view : subviews()) view->setAlpha(0);
    ui::View::commitAnimations();
}

void BanzoVideoPlayerOverlayView::showFor(double seconds) {
    show();
    // One chain of checks runs at a time, and a repeated call just moves the deadline. After
    // showFor(3) at 0 and again at 2 seconds, the check at 3 finds 2 seconds left, looks again
    // every 0.3 and hides at about 5.1.
    if (!selectorRunning_) {
        selectorRunning_ = true;
        std::weak_ptr<BanzoVideoPlayerOverlayView> weak =
            std::static_pointer_cast<BanzoVideoPlayerOverlayView>(shared_from_this());
        hiderTimer_ = foundation::performAfterDelay([weak] {
            if (auto self = weak.lock()) self->hider();
        }, seconds);
    }
    // Replaces whichever mode was set, so from here on a tap on the hidden overlay shows it for a
    // limited time.
    alwaysShow_ = kShowTimed;
    // Zero or less means 3 seconds. With 0 the first check comes almost at once, finds time left
    // and keeps checking.
    showUntil_ = foundation::Date::now().addingSeconds(seconds > 0 ? seconds : 3);
}

void BanzoVideoPlayerOverlayView::hider() {
    if (showing_ && showUntil_) {
        // Less than 0.05 seconds left counts as expired, so a timer that fires slightly early does
        // not cost another round of 0.3.
        if (showUntil_->timeIntervalSinceNow() >= 0.05) {
            std::weak_ptr<BanzoVideoPlayerOverlayView> weak =
                std::static_pointer_cast<BanzoVideoPlayerOverlayView>(shared_from_this());
            hiderTimer_ = foundation::performAfterDelay([weak] {
                if (auto self = weak.lock()) self->hider();
            }, 0.3);
            return;
        }
        showUntil_.reset();
        hide();
    }
    // The chain ends here, whether it hid the overlay or found it already hidden or without a
    // deadline. The flag must be cleared, or the next showFor would start no timer.
    hiderTimer_.reset();
    selectorRunning_ = false;
}

// In kShowAlways taps are ignored. Otherwise a tap hides a visible overlay, and a hidden one comes
// back without a limit in kShowUntilTapped or for 3 seconds in the remaining case.
void BanzoVideoPlayerOverlayView::touchesBegan(const ui::TouchSet&, const ui::Event&) {
    if (alwaysShow_ == kShowAlways) return;
    if (showing_)
        hide();
    else if (alwaysShow_ == kShowUntilTapped)
        show();
    else
        showFor(3);
}

} // namespace quillan::banzo
