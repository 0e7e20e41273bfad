/*
 * Paints a finished banner or a text ad directly in drawRect and turns touches on the view into
 * clicks on the controller. Nothing is painted until the ad is ready; the first drawing after that
 * sets the date from which touch times are counted. Touch records gather in storedTouches_ until
 * clickDidHappen sends and empties them. Drawing and describeProperties share textLayout, so the
 * described text is the drawn text.
 */
#include "src/ads/banzo/BanzoOldSchoolSingleAdView.h"

#include "platform/ui/Event.h"
#include "platform/ui/Font.h"
#include "src/ads/banzo/BanzoAd.h"
#include "src/ads/banzo/BanzoController.h"
#include "src/ads/banzo/BanzoDelegateWrapper.h"
#include "src/ads/banzo/BanzoLocalizer.h"

#include <cmath>
#include <numbers>

namespace quillan::banzo {

using ui::Point;
using ui::Rect;
using ui::Size;

BanzoOldSchoolSingleAdView::BanzoOldSchoolSingleAdView(const Rect& frame) : BanzoSingleAdView(frame) {}

void BanzoOldSchoolSingleAdView::setAd(const std::shared_ptr<BanzoAd>& ad) {
    BanzoSingleAdView::setAd(ad);
    if (ad) setActionIcon(ad->actionImage());
    setNeedsDisplay();
}

double BanzoOldSchoolSingleAdView::timeIntervalSinceFirstRender() const {
    if (!dateOfFirstRender_) return 0;
    return foundation::Date::now().timeIntervalSince(*dateOfFirstRender_);
}

// Replaces the whole icon view, so the old one must leave the superview first or both would show.
// A missing icon still gets a view, of zero size. In bounds of 320 by 48, a 30 by 30 icon goes to
// x = 320 - 4 - 30 = 286 and y = (48 - 30) * 0.5 = 9.
void BanzoOldSchoolSingleAdView::setActionIcon(const std::shared_ptr<ui::Image>& icon) {
    if (actionIconView_) actionIconView_->removeFromSuperview();
    actionIconView_ = std::make_shared<ui::ImageView>(icon);
    Size size = icon ? icon->size() : Size();
    Rect bounds = this->bounds();
    actionIconView_->setFrame(Rect(bounds.width() - 4 - size.width, (bounds.height() - size.height) * 0.5, size.width,
                                   size.height));
    addSubview(actionIconView_);
    setClickAnimationView(actionIconView_);
}

bool BanzoOldSchoolSingleAdView::touchIsInSelf(const ui::Touch& touch) const {
    return bounds().contains(touch.locationInView(this));
}

// Only the first touch of the set is recorded. recordTouch is given the list so far, and its
// result replaces that list.
void BanzoOldSchoolSingleAdView::record(const ui::TouchSet& touches, bool isTouchEnd) {
    if (touches.empty() || !touches.front()) return;
    storedTouches_ =
        recordTouch(*touches.front(), isTouchEnd, *this, timeIntervalSinceFirstRender(), &storedTouches_);
}

void BanzoOldSchoolSingleAdView::touchesBegan(const ui::TouchSet& touches, const ui::Event&) {
    setTouched(true);
    record(touches, false);
}

// Sliding off the view drops the touched state and sliding back restores it; moves are not
// recorded.
void BanzoOldSchoolSingleAdView::touchesMoved(const ui::TouchSet& touches, const ui::Event&) {
    if (touches.empty() || !touches.front()) return;
    setTouched(touchIsInSelf(*touches.front()));
}

void BanzoOldSchoolSingleAdView::touchesCancelled(const ui::TouchSet&, const ui::Event&) { setTouched(false); }

void BanzoOldSchoolSingleAdView::touchesEnded(const ui::TouchSet& touches, const ui::Event&) {
    setTouched(false);
    // Recorded before the click, so that the lift is among the interactions clickDidHappen sends.
    record(touches, true);
    if (!touches.empty() && touches.front() && touchIsInSelf(*touches.front())) clickDidHappen();
}

void BanzoOldSchoolSingleAdView::clickDidHappen() {
    foundation::Array interactions;
    for (const auto& touch : storedTouches_) interactions.emplace_back(touch);
    foundation::Dictionary data;
    data.set("interactions", std::move(interactions));
    // Emptied before the controller is called, and also when there is none, so the next click
    // starts with a fresh list.
    storedTouches_.clear();
    if (auto controller = this->controller())
        controller->click(std::static_pointer_cast<BanzoSingleAdView>(shared_from_this()), data);
}

Size BanzoOldSchoolSingleAdView::sizeWithBevelsAndRoundedCornersForImage(const std::shared_ptr<ui::Image>& image) {
    Size size = image ? image->size() : Size();
    return Size{size.width + 1, size.height + 1};
}

Rect BanzoOldSchoolSingleAdView::rectForTileImage(const std::shared_ptr<ui::Image>& image, const Rect& parentContainer) {
    Size tile = sizeWithBevelsAndRoundedCornersForImage(image);
    return Rect(6, (parentContainer.height() - tile.height) * 0.5, tile.width, tile.height);
}

void BanzoOldSchoolSingleAdView::drawImage(ui::GraphicsContext& context, const std::shared_ptr<ui::Image>& image,
                                           Point at, double radius) {
    if (!image) return;
    const double w = image->size().width, h = image->size().height;
    context.saveGState();
    context.beginPath();
    // The clip leaves half a point on each side for the bevel. For a 38-point-wide image at x = 4
    // it runs from 4.5 to 42.5, and the bevel's strokes cover 4 to 4.5 and 42.5 to 43: 39 points
    // in all. The state is restored before the bevel is stroked, or this clip would cut it off.
    context.addRoundedRect(Rect(at.x + 0.5, at.y + 0.5, w, h), radius + 0.5);
    context.clip();
    context.drawImageAtPoint(*image, at);
    context.restoreGState();

    // The bevel: dark along the top and the left, light along the bottom and the right, the two
    // meeting half-way round the top-right and bottom-left corners.
    const double x0 = at.x + 0.25, y0 = at.y + 0.25, x1 = at.x + w + 0.75, y1 = at.y + h + 0.75;
    // The radius is held to half the shorter side so that opposite corners cannot overlap: a 10 by
    // 10 image has sides of 10.5, which makes it 5.25 instead of 6.5.
    const double r = std::min(radius, std::min(x1 - x0, y1 - y0) * 0.5);
    constexpr double pi = std::numbers::pi;
    context.saveGState();
    context.setLineWidth(0.5);
    context.beginPath();
    context.addArc(x0 + r, y1 - r, r, pi * 0.75, pi, false);
    context.addLineToPoint(x0, y0 + r);
    context.addArc(x0 + r, y0 + r, r, pi, pi * 1.5, false);
    context.addLineToPoint(x1 - r, y0);
    context.addArc(x1 - r, y0 + r, r, pi * 1.5, pi * 1.75, false);
    context.setStrokeColor(ui::Color::white(0.4f));
    context.strokePath();
    context.beginPath();
    context.addArc(x1 - r, y0 + r, r, pi * 1.75, pi * 2, false);
    context.addLineToPoint(x1, y1 - r);
    context.addArc(x1 - r, y1 - r, r, 0, pi * 0.5, false);
    context.addLineToPoint(x0 + r, y1);
    context.addArc(x0 + r, y1 - r, r, pi * 0.5, pi * 0.75, false);
    context.setStrokeColor(ui::Color::white(0.937f));
    context.strokePath();
    context.restoreGState();
}

void BanzoOldSchoolSingleAdView::drawTileImage(ui::GraphicsContext& context, const std::shared_ptr<ui::Image>& image,
                                               const Rect& rect) {
    drawImage(context, image, rect.origin, kTileRadius);
}

void BanzoOldSchoolSingleAdView::drawShineBackgroundWithBaseColor(ui::GraphicsContext& context,
                                                                  const ui::Color& base) {
    Rect bounds = this->bounds();
    context.saveGState();
    // White goes under the gradient because its upper end is half transparent and would let
    // through whatever was there.
    context.setFillColor(ui::Color::whiteColor());
    context.fillRect(bounds);
    ui::Gradient gradient({base.withAlpha(0.5f), base}, {0, 1});
    // At a height of 48 the gradient ends at 48 * 0.4375 = 21; the flag carries the full base
    // colour on to the bottom.
    context.drawLinearGradient(gradient, Point{bounds.width() * 0.5, 0}, Point{bounds.width() * 0.5, bounds.height() * 0.4375},
                               ui::kGradientDrawsAfterEndLocation);
    context.restoreGState();
}

void BanzoOldSchoolSingleAdView::drawRect(ui::GraphicsContext& context, const Rect&) {
    auto ad = this->ad();
    if (!ad || !ad->readyForDisplay()) return;
    // Comes after the readiness check, so timeIntervalSinceFirstRender does not count the time
    // spent waiting for the ad.
    noteFirstRender();
    auto wrapper = ad->delegate();
    if (ad->medium() == BanzoAd::kMediumImage) {
        if (auto image = ad->userImage()) context.drawImageAtPoint(*image, Point{0, 0});
        ad->loadAccountingPixel();
    } else {
        drawShineBackgroundWithBaseColor(context, wrapper ? wrapper->adBackgroundColor()
                                                          : ui::Color::rgb(0.443f, 0.514f, 0.631f, 1.0f));
    }
    // A medium other than image or text gets the background alone.
    if (ad->medium() != BanzoAd::kMediumText) return;

    auto tile = ad->userImage();
    Size tileSize = sizeWithBevelsAndRoundedCornersForImage(tile);
    drawImage(context, tile, Point{4, (bounds().height() - tileSize.height) * 0.5}, kTileRadius);
    TextLayout layout = textLayout(*ad);
    context.setFillColor(wrapper ? wrapper->primaryTextColor() : ui::Color::whiteColor());
    context.drawText(layout.text, layout.textRect, ui::Font("Helvetica-Bold", 13));
    if (!layout.secondLine.empty()) context.drawText(layout.secondLine, layout.secondLineRect, ui::Font("Helvetica", 9.5));
}

// The text goes between the tile and the icon. In bounds 320 wide, with a 38-point tile and a
// 30-point icon, left is 4 + 39 + 8 = 51 and right is 320 - 4 - 30 - 8 = 278, which gives the text
// 227 points. The fonts must stay the same as in drawRect, or the measured rectangles no longer
// fit what is drawn.
BanzoOldSchoolSingleAdView::TextLayout BanzoOldSchoolSingleAdView::textLayout(const BanzoAd& ad) const {
    const Rect bounds = this->bounds();
    Size tileSize = sizeWithBevelsAndRoundedCornersForImage(ad.userImage());
    ui::Font font("Helvetica-Bold", 13);
    const double left = 4 + tileSize.width + 8;
    auto actionImage = ad.actionImage();
    const double right = bounds.width() - 4 - (actionImage ? actionImage->size().width : 0) - 8;
    TextLayout layout;
    layout.text = ad.text().value_or("");
    Size textSize = ui::sizeWithFont(layout.text, font, Size{right - left, bounds.height()});
    double blockHeight = textSize.height;
    Size lineSize;
    if (textSize.height <= 24) {
        layout.secondLine = BanzoLocalizer::sharedLocalizer().localizedStringForKey("Ads by Banzo");
        lineSize = ui::sizeWithFont(layout.secondLine, ui::Font("Helvetica", 9.5));
        blockHeight = textSize.height + 4 + lineSize.height;
    }
    // Text and second line are centred as one block: in a height of 48, a 16-point text and a
    // 12-point line make 16 + 4 + 12 = 32, so y is 8 and the second line starts at 28.
    const double y = (bounds.height() - blockHeight) * 0.5;
    layout.textRect = Rect(left, y, textSize.width, textSize.height);
    if (!layout.secondLine.empty())
        layout.secondLineRect = Rect(right - lineSize.width, y + textSize.height + 4, lineSize.width, lineSize.height);
    return layout;
}

std::string BanzoOldSchoolSingleAdView::describeProperties() const {
    std::string out = BanzoSingleAdView::describeProperties();
    auto ad = this->ad();
    if (!ad || !ad->readyForDisplay()) return out;
    if (ad->medium() == BanzoAd::kMediumImage) return out + " banner";
    if (ad->medium() != BanzoAd::kMediumText) return out;
    TextLayout layout = textLayout(*ad);
    out += " text=" + ui::treeQuote(layout.text);
    if (!layout.secondLine.empty()) out += " line=" + ui::treeQuote(layout.secondLine);
    return out;
}

} // namespace quillan::banzo
