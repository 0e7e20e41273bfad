#pragma once
// Main thread only.
// The two classic banners, drawn by the view itself: a ready-made banner image, or a text ad
// (a beveled tile, one or two lines of bold text, the action icon on the right and a small
// "Ads by Banzo" line) over a glossy background in the host's colours.

#include "platform/foundation/Date.h"
#include "platform/ui/Image.h"
#include "src/ads/banzo/BanzoSingleAdView.h"

#include <optional>
#include <string>
#include <vector>

namespace quillan::banzo {

class BanzoOldSchoolSingleAdView : public BanzoSingleAdView {
public:
    static constexpr double kTileRadius = 6.5;

    explicit BanzoOldSchoolSingleAdView(const ui::Rect& frame);

    // Also makes the action icon from the ad's action image.
    void setAd(const std::shared_ptr<BanzoAd>& ad) override;
    const std::vector<std::string>& storedTouches() const { return storedTouches_; }
    // Seconds since the ad was first drawn; 0 before.
    double timeIntervalSinceFirstRender() const;
    const std::optional<foundation::Date>& dateOfFirstRender() const { return dateOfFirstRender_; }
    // The tap: the controller clicks with {"interactions": the stored touches}.
    virtual void clickDidHappen();
    bool touchIsInSelf(const ui::Touch& touch) const;
    // The icon on the right, which pulses on a tap.
    virtual void setActionIcon(const std::shared_ptr<ui::Image>& icon);
    std::shared_ptr<ui::ImageView> actionIconView() const { return actionIconView_; }

    void touchesBegan(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesMoved(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesEnded(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesCancelled(const ui::TouchSet& touches, const ui::Event& event) override;

    void drawRect(ui::GraphicsContext& context, const ui::Rect& rect) override;
    // White, then the base colour from half alpha at the top to full at 7/16 of the height.
    void drawShineBackgroundWithBaseColor(ui::GraphicsContext& context, const ui::Color& base);

    // The image's size with its bevel (one point more each way).
    static ui::Size sizeWithBevelsAndRoundedCornersForImage(const std::shared_ptr<ui::Image>& image);
    // Where a tile goes in a container: 6 points in, centred vertically.
    static ui::Rect rectForTileImage(const std::shared_ptr<ui::Image>& image, const ui::Rect& parentContainer);
    static void drawImage(ui::GraphicsContext& context, const std::shared_ptr<ui::Image>& image, ui::Point atPoint,
                          double radius);
    static void drawTileImage(ui::GraphicsContext& context, const std::shared_ptr<ui::Image>& image,
                              const ui::Rect& rect);

    // Where a text ad's text goes, and the "Ads by Banzo" line under it when the text takes at
    // most 24 points.
    struct TextLayout {
        std::string text;
        ui::Rect textRect;
        std::string secondLine;
        ui::Rect secondLineRect;
    };
    TextLayout textLayout(const BanzoAd& ad) const;

    // A text ad's text and its second line, as drawn.
    std::string describeProperties() const override;

protected:
    // Keeps the date of the first drawing (once).
    void noteFirstRender() {
        if (!dateOfFirstRender_) dateOfFirstRender_ = foundation::Date::now();
    }

private:
    void record(const ui::TouchSet& touches, bool isTouchEnd);

    std::shared_ptr<ui::ImageView> actionIconView_;
    std::optional<foundation::Date> dateOfFirstRender_;
    std::vector<std::string> storedTouches_;
};

} // namespace quillan::banzo
