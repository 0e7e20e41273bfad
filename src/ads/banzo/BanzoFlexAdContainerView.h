#pragma once
// Main thread only.
// The banner of a flex ad: the view that holds the ad's view tree and decides when a touch is a
// click. Times are seconds since the ad was first shown.

#include "platform/foundation/Date.h"
#include "src/ads/banzo/BanzoFlexAdViewProtocol.h"
#include "src/ads/banzo/BanzoSingleAdView.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillan::banzo {

class BanzoFlexAdContainerView : public BanzoSingleAdView, public BanzoFlexAdViewProtocol {
public:
    // Clips its subviews, clear and not opaque, tagged "container".
    explicit BanzoFlexAdContainerView(const ui::Rect& frame);

    ui::Rect touchableArea() const { return touchableArea_; }
    void setTouchableArea(const ui::Rect& area) { touchableArea_ = area; }
    float initialTouchIgnoreDuration() const { return initialTouchIgnoreDuration_; }
    void setInitialTouchIgnoreDuration(float seconds) { initialTouchIgnoreDuration_ = seconds; }
    bool useCATransaction() const { return useCATransaction_; }
    void setUseCATransaction(bool on) { useCATransaction_ = on; }
    const std::optional<foundation::Date>& dateOfFirstRender() const { return dateOfFirstRender_; }
    void setDateOfFirstRender(std::optional<foundation::Date> date) { dateOfFirstRender_ = std::move(date); }

    void drawRect(ui::GraphicsContext& context, const ui::Rect& rect) override;
    // The first call marks the first display and starts every view's animation together.
    void recordFirstRenderIfNecessary();
    double timeIntervalSinceFirstRender();
    // Inside the touchable area, and strictly later than the ignore time.
    bool touchIsInSelf(const ui::Touch& touch);
    // Sends the gathered interactions with the click to the controller.
    void click();
    // The flex ad is going away: no view of the tree refers to it any more.
    void flexAdKilled();
    // Every view of the tree that adopts the flex protocol, depth first from this one.
    void forEachFlexView(const std::function<void(ui::View&, BanzoFlexAdViewProtocol&)>& visit);
    // Tag and class name of every tagged flex view that holds no flex view itself, depth first.
    std::vector<std::pair<std::string, std::string>> taggedLeafViews();
    // Tag to history of every tagged flex view with a history; a later equal tag wins.
    foundation::Dictionary gatherInteractionHistory();

    std::optional<foundation::Value> userInteractionHistory() const override;
    std::string describeProperties() const override;
    void viewDidAppear() override;

    void touchesBegan(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesMoved(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesEnded(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesCancelled(const ui::TouchSet& touches, const ui::Event& event) override;

private:
    ui::Rect touchableArea_;
    float initialTouchIgnoreDuration_ = 0;
    bool useCATransaction_ = true;
    std::optional<foundation::Date> dateOfFirstRender_;
    std::vector<std::string> storedTouches_;
};

} // namespace quillan::banzo
