#pragma once
// Main thread only.
// The badge overlay that slides into an ad's corner when the ad is closed or clicked through, and
// tells its delegate when it is done. It is switched off in this system: asked to display, it
// tells the delegate at once and shows nothing; its slide is kept for when it is switched on.
// Also the drawing helpers that clip a context to an ad's clip shape.

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Control.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/View.h"

#include <memory>

namespace quillan::mirabel {

class MMAdNetworkPromoSlider;

class MMAdNetworkPromoSliderDelegate {
public:
    virtual ~MMAdNetworkPromoSliderDelegate() = default;
    virtual void promoDidDisplay(MMAdNetworkPromoSlider& slider) = 0;
};

// Clip types of an ad.
enum MMClipType : int { kMMClipNone = 0, kMMClipCircle = 1, kMMClipRoundedRect = 2 };

// A closed rounded rectangle; every coordinate is cut to a whole number first.
void CGContextAddRoundedRect(ui::GraphicsContext& context, const ui::Rect& rect, int radius);
// The largest circle the rectangle's size holds, centred in it (the origin is not added).
void CGContextAddMaxCircle(ui::GraphicsContext& context, const ui::Rect& rect);

namespace ClipContext {
// Clips the context to the view's bounds as circle (1) or rounded rectangle of radius 10 (2);
// any other value leaves the context alone.
void clipContextForClipType(const ui::View& view, ui::GraphicsContext& context, int clipType);
} // namespace ClipContext

class MMAdNetworkPromoSlider : public ui::View {
public:
    static bool promoSliderEnabled() { return false; }
    static std::shared_ptr<MMAdNetworkPromoSlider> initWithFrame(const ui::Rect& frame);
    explicit MMAdNetworkPromoSlider(const ui::Rect& frame);
    ~MMAdNetworkPromoSlider() override;

    void addToView(const std::shared_ptr<ui::View>& view, int clipType);
    // The slide always animates.
    void displayPromoAnimated(bool animated);
    void hidePromoAnimated(bool animated);
    void hidePromoAnimated() { hidePromoAnimated(true); }
    void displayAnimationDidStop();
    void hidePromoAnimationDidStop();
    void tellDelegatePromoDidDisplay();
    void drawRect(ui::GraphicsContext& context, const ui::Rect& rect) override;

    std::shared_ptr<ui::Button> promoSlideButton() const { return promoSlideButton_; }
    void setPromoSlideButton(std::shared_ptr<ui::Button> button) { promoSlideButton_ = std::move(button); }
    int clipType() const { return clipType_; }
    void setClipType(int clipType) { clipType_ = clipType; }
    double scrollDuration() const { return scrollDuration_; }
    void setScrollDuration(double seconds) { scrollDuration_ = seconds; }
    double removeIdleDuration() const { return removeIdleDuration_; }
    void setRemoveIdleDuration(double seconds) { removeIdleDuration_ = seconds; }
    std::shared_ptr<MMAdNetworkPromoSliderDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<MMAdNetworkPromoSliderDelegate> delegate) { delegate_ = std::move(delegate); }
    const std::optional<foundation::Dictionary>& userInfo() const { return userInfo_; }
    void setUserInfo(std::optional<foundation::Dictionary> info) { userInfo_ = std::move(info); }

    // Where the badge waits and where it slides to, for the clip type.
    ui::Point hiddenOrigin() const;
    ui::Point shownOrigin() const;

private:
    std::shared_ptr<ui::Button> promoSlideButton_;
    int clipType_ = kMMClipNone;
    double scrollDuration_ = 0.2;
    double removeIdleDuration_ = 0.5;
    std::shared_ptr<foundation::Timer> removeTimer_;
    std::shared_ptr<foundation::Timer> scrollTimer_;
    std::weak_ptr<MMAdNetworkPromoSliderDelegate> delegate_;
    std::optional<foundation::Dictionary> userInfo_;
};

} // namespace quillan::mirabel
