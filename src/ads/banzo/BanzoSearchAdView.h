#pragma once
// Main thread only.
// A Banzo banner that looks like a search field: one picture composed when the ad is set (the
// tile, a search bar in the host's ad colour with the ad's text as its placeholder, and the
// small "Ads by Banzo" label), and a tap that opens the search screen instead of clicking.

#include "platform/ui/Control.h"
#include "src/ads/banzo/BanzoOldSchoolSingleAdView.h"

#include <memory>

namespace quillan::banzo {

class BanzoSearchAdView : public BanzoOldSchoolSingleAdView {
public:
    explicit BanzoSearchAdView(const ui::Rect& frame) : BanzoOldSchoolSingleAdView(frame) {}

    void setAd(const std::shared_ptr<BanzoAd>& ad) override;
    // The banner as drawn; none without an ad.
    std::shared_ptr<ui::ImageView> pictureView() const { return pictureView_; }
    // Opens the search screen (through the ad's controller) with the ad's search placeholder,
    // else its text.
    void clickDidHappen() override;
    // The search banner has no action icon.
    void setActionIcon(const std::shared_ptr<ui::Image>&) override {}
    void drawRect(ui::GraphicsContext& context, const ui::Rect& rect) override;

    // Where the label and the search bar go in the banner, as composed.
    struct Layout {
        ui::Rect labelRect;
        ui::Rect tileRect;
        ui::Rect searchBarRect;
    };
    const Layout& layout() const { return layout_; }

private:
    std::shared_ptr<ui::ImageView> pictureView_;
    Layout layout_;
};

} // namespace quillan::banzo
