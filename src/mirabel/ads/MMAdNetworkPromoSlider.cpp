/*
 * Clips drawing to an ad's shape and runs a badge through a slide in, a pause and a slide out over
 * the ad's top left corner. addToView parks the badge above the top edge, displayPromoAnimated
 * brings it down, and displayAnimationDidStop starts the timer that leads to hidePromoAnimated.
 * The animated hide ends by detaching the slider and telling the delegate. While
 * promoSliderEnabled returns false, addToView attaches nothing and displayPromoAnimated goes
 * straight to the delegate call.
 */
#include "src/mirabel/ads/MMAdNetworkPromoSlider.h"

#include "platform/ui/Image.h"
#include "src/mirabel/ads/MMResourceExpander.h"

#include <cmath>

namespace quillan::mirabel {

// Starts at the left edge just below the top corner and goes round by way of the top, right and
// bottom, one arc per corner. The radius is not limited here, so each side should be at least
// twice as long as it.
void CGContextAddRoundedRect(ui::GraphicsContext& context, const ui::Rect& rect, int radius) {
    const double r = radius;
    const double left = std::trunc(rect.x()), top = std::trunc(rect.y());
    // The far edges are cut after adding, not from the size alone: x 0.6 with width 10.6 gives
    // left 0 and right 11.
    const double right = std::trunc(rect.x() + rect.width()), bottom = std::trunc(rect.y() + rect.height());
    context.beginPath();
    context.moveToPoint(left, top + r);
    context.addArcToPoint(left, top, left + r, top, r);
    context.addLineToPoint(right - r, top);
    context.addArcToPoint(right, top, right, top + r, r);
    context.addLineToPoint(right, bottom - r);
    context.addArcToPoint(right, bottom, right - r, bottom, r);
    context.addLineToPoint(left + r, bottom);
    context.addArcToPoint(left, bottom, left, bottom - r, r);
    context.addLineToPoint(left, top + r);
    context.closePath();
}

// The shorter side becomes the diameter and the rest is split evenly: 320 by 50 gives a circle 50
// wide starting at x 135.
void CGContextAddMaxCircle(ui::GraphicsContext& context, const ui::Rect& rect) {
    const double w = rect.width(), h = rect.height();
    if (w > h)
        context.addEllipseInRect(ui::Rect(0.5 * (w - h), 0, h, h));
    else
        context.addEllipseInRect(ui::Rect(0, 0.5 * (h - w), w, w));
}

namespace ClipContext {

void clipContextForClipType(const ui::View& view, ui::GraphicsContext& context, int clipType) {
    if (clipType == kMMClipCircle) {
        // CGContextAddMaxCircle only adds to the current path, so a new one is begun here;
        // CGContextAddRoundedRect begins its own.
        context.beginPath();
        CGContextAddMaxCircle(context, view.bounds());
        context.clip();
    } else if (clipType == kMMClipRoundedRect) {
        CGContextAddRoundedRect(context, view.bounds(), 10);
        context.clip();
    }
}

} // namespace ClipContext

std::shared_ptr<MMAdNetworkPromoSlider> MMAdNetworkPromoSlider::initWithFrame(const ui::Rect& frame) {
    auto slider = std::make_shared<MMAdNetworkPromoSlider>(frame);
    // The constructor only creates the button; a slider made without this function does not have
    // it as a subview.
    slider->addSubview(slider->promoSlideButton_);
    return slider;
}

MMAdNetworkPromoSlider::MMAdNetworkPromoSlider(const ui::Rect& frame) : View(frame) {
    setBackgroundColor(ui::Color::clearColor());
    setOpaque(false);
    promoSlideButton_ = ui::Button::buttonWithType(ui::ButtonType::Custom);
    auto image = MMResourceExpander::imageNamed("AdsByMirabelOverlay.png");
    promoSlideButton_->setImage(image);
    ui::Size size = image ? image->size() : ui::Size{};
    promoSlideButton_->setFrame(ui::Rect(0, 0, size.width, size.height));
    promoSlideButton_->setOpaque(false);
}

MMAdNetworkPromoSlider::~MMAdNetworkPromoSlider() {
    if (removeTimer_) removeTimer_->invalidate();
    if (scrollTimer_) scrollTimer_->invalidate();
}

// Shares its x with shownOrigin, so the slide is purely vertical: from -42 to -1 for a circle, to
// -4 otherwise.
ui::Point MMAdNetworkPromoSlider::hiddenOrigin() const { return {clipType_ == kMMClipCircle ? -2.0 : -19.0, -42}; }

ui::Point MMAdNetworkPromoSlider::shownOrigin() const {
    return clipType_ == kMMClipCircle ? ui::Point{-2, -1} : ui::Point{-19, -4};
}

void MMAdNetworkPromoSlider::addToView(const std::shared_ptr<ui::View>& view, int clipType) {
    if (!promoSliderEnabled() || !view) return;
    setFrame(ui::Rect(0, 0, view->frame().width(), view->frame().height()));
    // Must be stored before hiddenOrigin is called below, which picks x from it.
    clipType_ = clipType;
    setClipsToBounds(true);
    ui::Rect badge = promoSlideButton_->frame();
    badge.origin = hiddenOrigin();
    promoSlideButton_->setFrame(badge);
    auto self = std::static_pointer_cast<MMAdNetworkPromoSlider>(shared_from_this());
    view->addSubview(self);
    view->bringSubviewToFront(self);
}

void MMAdNetworkPromoSlider::displayPromoAnimated(bool) {
    if (!promoSliderEnabled()) {
        // Reports at once, so a caller waiting for promoDidDisplay can still go on.
        tellDelegatePromoDidDisplay();
        return;
    }
    auto self = std::static_pointer_cast<MMAdNetworkPromoSlider>(shared_from_this());
    if (auto parent = superview()) parent->bringSubviewToFront(self);
    View::beginAnimations("displayPromo");
    View::setAnimationCurve(ui::AnimationCurve::EaseOut);
    View::setAnimationDuration(scrollDuration_);
    std::weak_ptr<MMAdNetworkPromoSlider> weak = self;
    View::setAnimationDidStopHandler([weak](const std::string&, bool) {
        if (auto slider = weak.lock()) slider->displayAnimationDidStop();
    });
    // The frame has to change between beginAnimations and commitAnimations for the move to be
    // animated.
    ui::Rect badge = promoSlideButton_->frame();
    badge.origin = shownOrigin();
    promoSlideButton_->setFrame(badge);
    View::commitAnimations();
}

void MMAdNetworkPromoSlider::displayAnimationDidStop() {
    // With zero or less the badge stays until hidePromoAnimated is called from elsewhere. By
    // default the slide takes 0.2 seconds, the wait 0.5 and the way back 0.2.
    if (removeIdleDuration_ <= 0) return;
    std::weak_ptr<MMAdNetworkPromoSlider> weak = std::static_pointer_cast<MMAdNetworkPromoSlider>(shared_from_this());
    removeTimer_ = foundation::performAfterDelay([weak] {
        if (auto slider = weak.lock()) slider->hidePromoAnimated();
    }, removeIdleDuration_);
}

void MMAdNetworkPromoSlider::hidePromoAnimated(bool animated) {
    ui::Rect badge = promoSlideButton_->frame();
    badge.origin = hiddenOrigin();
    // Only this branch leads to hidePromoAnimationDidStop; the other just moves the badge, leaving
    // the slider attached.
    if (animated && scrollDuration_ > 0) {
        View::beginAnimations("hidePromo");
        View::setAnimationCurve(ui::AnimationCurve::EaseOut);
        View::setAnimationDuration(scrollDuration_);
        std::weak_ptr<MMAdNetworkPromoSlider> weak =
            std::static_pointer_cast<MMAdNetworkPromoSlider>(shared_from_this());
        View::setAnimationDidStopHandler([weak](const std::string&, bool) {
            if (auto slider = weak.lock()) slider->hidePromoAnimationDidStop();
        });
        promoSlideButton_->setFrame(badge);
        View::commitAnimations();
    } else {
        promoSlideButton_->setFrame(badge);
    }
}

void MMAdNetworkPromoSlider::hidePromoAnimationDidStop() {
    // Removal may drop the last owning reference, so this one keeps the slider alive through the
    // delegate call.
    auto keep = shared_from_this();
    removeFromSuperview();
    tellDelegatePromoDidDisplay();
}

void MMAdNetworkPromoSlider::tellDelegatePromoDidDisplay() {
    if (auto d = delegate()) d->promoDidDisplay(*this);
}

void MMAdNetworkPromoSlider::drawRect(ui::GraphicsContext& context, const ui::Rect& rect) {
    // Clipping affects only later drawing, so it comes before the base class draws.
    ClipContext::clipContextForClipType(*this, context, clipType_);
    View::drawRect(context, rect);
}

} // namespace quillan::mirabel
