/*
 * Runs the root view of a flex ad: it walks the view tree below it, marks the first render and
 * turns touches into clicks. The first draw, or an earlier touch inside the touchable area, starts
 * the clock, tells the flex views they appeared and loads the accounting pixel. Touches are then
 * tested against that clock and the area, and an accepted end gathers the interaction histories of
 * the tree for the controller.
 */
#include "src/ads/banzo/BanzoFlexAdContainerView.h"

#include "platform/ui/Event.h"
#include "src/ads/banzo/BanzoAd.h"
#include "src/ads/banzo/BanzoController.h"

namespace quillan::banzo {

BanzoFlexAdContainerView::BanzoFlexAdContainerView(const ui::Rect& frame) : BanzoSingleAdView(frame) {
    setClipsToBounds(true);
    setOpaque(false);
    setBackgroundColor(ui::Color::clear());
    setUiTag("container");
    // In the container's own coordinates, the same ones touchIsInSelf asks the touch for.
    touchableArea_ = bounds();
}

void BanzoFlexAdContainerView::drawRect(ui::GraphicsContext&, const ui::Rect&) { recordFirstRenderIfNecessary(); }

// Visits a parent before its children. Views without the protocol are not visited but are still
// walked through, so flex views nested in them are reached.
void BanzoFlexAdContainerView::forEachFlexView(
    const std::function<void(ui::View&, BanzoFlexAdViewProtocol&)>& visit) {
    std::function<void(ui::View&)> walk = [&](ui::View& view) {
        if (auto* flex = dynamic_cast<BanzoFlexAdViewProtocol*>(&view)) visit(view, *flex);
        // A copy: a visit may change the tree.
        auto subviews = view.subviews();
        for (const auto& subview : subviews)
            if (subview) walk(*subview);
    };
    walk(*this);
}

// A flex view below disqualifies its ancestors even when it has no tag itself: with a tagged A
// holding a plain view that holds an untagged B, neither is listed.
std::vector<std::pair<std::string, std::string>> BanzoFlexAdContainerView::taggedLeafViews() {
    std::vector<std::pair<std::string, std::string>> leaves;
    // Whether the view holds a flex view anywhere below it.
    std::function<bool(ui::View&)> holdsFlexView = [&](ui::View& view) {
        for (const auto& subview : view.subviews())
            if (subview && (dynamic_cast<BanzoFlexAdViewProtocol*>(subview.get()) || holdsFlexView(*subview))) return true;
        return false;
    };
    forEachFlexView([&](ui::View& view, BanzoFlexAdViewProtocol& flex) {
        if (flex.uiTag() && !holdsFlexView(view)) leaves.emplace_back(*flex.uiTag(), view.className());
    });
    return leaves;
}

void BanzoFlexAdContainerView::recordFirstRenderIfNecessary() {
    if (dateOfFirstRender_) return;
    // Set before the walk, so a call that comes back here during the notices returns at once and
    // the pixel is requested a single time.
    dateOfFirstRender_ = foundation::Date::now();
    if (useCATransaction_) ui::Transaction::begin();
    forEachFlexView([](ui::View&, BanzoFlexAdViewProtocol& flex) { flex.viewDidAppear(); });
    if (useCATransaction_) ui::Transaction::commit();
    if (auto ad = this->ad()) ad->loadAccountingPixel();
}

double BanzoFlexAdContainerView::timeIntervalSinceFirstRender() {
    recordFirstRenderIfNecessary();
    if (!dateOfFirstRender_) return 0;
    return foundation::Date::now().timeIntervalSince(*dateOfFirstRender_);
}

// The comparison is strict: with an ignore duration of 0.5, a touch at 0.5 s is refused and one at
// 0.6 s passes. The area is tested first, so a touch outside it does not start the clock.
bool BanzoFlexAdContainerView::touchIsInSelf(const ui::Touch& touch) {
    return touchableArea_.contains(touch.locationInView(this)) &&
           timeIntervalSinceFirstRender() > initialTouchIgnoreDuration_;
}

void BanzoFlexAdContainerView::viewDidAppear() {
    if (animation_) layer().addAnimation(*animation_);
}

std::optional<foundation::Value> BanzoFlexAdContainerView::userInteractionHistory() const {
    return historyOfTouches(storedTouches_);
}

foundation::Dictionary BanzoFlexAdContainerView::gatherInteractionHistory() {
    foundation::Dictionary gathered;
    gathered.reserve(subviews().size());
    forEachFlexView([&](ui::View&, BanzoFlexAdViewProtocol& flex) {
        if (!flex.uiTag()) return;
        auto history = flex.userInteractionHistory();
        if (history) gathered.set(*flex.uiTag(), std::move(*history));
    });
    return gathered;
}

// The view must be owned by a shared_ptr, since shared_from_this hands it to the controller.
// Without a controller the click goes nowhere.
void BanzoFlexAdContainerView::click() {
    foundation::Dictionary data;
    data.set("interactions", gatherInteractionHistory());
    if (auto controller = this->controller())
        controller->click(std::static_pointer_cast<BanzoSingleAdView>(shared_from_this()), data);
}

void BanzoFlexAdContainerView::flexAdKilled() {
    forEachFlexView([](ui::View&, BanzoFlexAdViewProtocol& flex) { flex.setFlexAd({}); });
}

void BanzoFlexAdContainerView::touchesBegan(const ui::TouchSet& touches, const ui::Event&) {
    if (touches.empty() || !touches.front()) return;
    if (!touchIsInSelf(*touches.front())) return;
    setTouched(true);
    storedTouches_ = recordTouch(*touches.front(), false, *this, timeIntervalSinceFirstRender(), &storedTouches_);
}

void BanzoFlexAdContainerView::touchesMoved(const ui::TouchSet& touches, const ui::Event&) {
    if (touches.empty() || !touches.front()) return;
    setTouched(touchIsInSelf(*touches.front()));
}

void BanzoFlexAdContainerView::touchesEnded(const ui::TouchSet& touches, const ui::Event&) {
    // Comes before the checks, so the touched state is cleared even when the finger lifts outside
    // the area.
    setTouched(false);
    if (touches.empty() || !touches.front() || !touchIsInSelf(*touches.front())) return;
    // Recorded before click, which collects the histories.
    storedTouches_ = recordTouch(*touches.front(), true, *this, timeIntervalSinceFirstRender(), &storedTouches_);
    click();
}

void BanzoFlexAdContainerView::touchesCancelled(const ui::TouchSet&, const ui::Event&) { setTouched(false); }

std::string BanzoFlexAdContainerView::describeProperties() const { return BanzoSingleAdView::describeProperties() + describeTag(); }

} // namespace quillan::banzo
