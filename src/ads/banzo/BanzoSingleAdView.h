#pragma once
// Main thread only.
// The view that shows one Banzo ad inside a BanzoView, and the base of every banner kind: the
// highlight under a touch, the pulse after a tap, the spinner while the click is answered, and
// the records of touches.

#include "platform/foundation/RunLoop.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Control.h"
#include "platform/ui/View.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillan::banzo {

class BanzoAd;
class BanzoController;

class BanzoSingleAdView : public ui::View {
public:
    // The layer key of the pulse.
    static constexpr const char* kPulseAnimationKey = "BanzoPulseAnimation";

    explicit BanzoSingleAdView(const ui::Rect& frame);
    ~BanzoSingleAdView() override;

    virtual void setAd(const std::shared_ptr<BanzoAd>& ad);
    std::shared_ptr<BanzoAd> ad() const { return ad_.lock(); }
    void setController(std::weak_ptr<BanzoController> controller) { controller_ = std::move(controller); }
    std::shared_ptr<BanzoController> controller() const { return controller_.lock(); }
    void setClickAnimationView(std::weak_ptr<ui::View> view) { clickAnimationView_ = std::move(view); }
    std::shared_ptr<ui::View> clickAnimationView() const { return clickAnimationView_.lock(); }
    void setSpinner(std::weak_ptr<ui::ActivityIndicatorView> spinner) { spinner_ = std::move(spinner); }
    std::shared_ptr<ui::ActivityIndicatorView> spinner() const { return spinner_.lock(); }

    // The highlight: a half-white veil over the bounds while touched (changes only).
    void setTouched(bool touched);
    bool touched() const { return touched_; }
    std::shared_ptr<ui::View> highlightView() const { return highlightView_; }

    // The tap's answer is awaited: no more touches, the click animation view pulses, then a
    // spinner shows on it.
    void animateForClick();
    // The click was answered or failed: the banner comes back (after the pulse, if it still runs).
    void restoreAdAfterClickAnimation();
    bool animatingForClick() const { return animatingForClick_; }

    // Appends "%i,%.0f,%.0f,%f" (1 for an end, 0 for a start; x and y in the view; the time)
    // to the history (a new one when none is given) and answers it.
    static std::vector<std::string> recordTouch(const ui::Touch& touch, bool isTouchEnd, const ui::View& inView,
                                                double atTime, std::vector<std::string>* history);
    // "transform" key frames identity, scale 1.4, scale 0.001 at 0, 0.3 and 1 over 0.5 s, kept
    // after it ends; the handler is told when it stops.
    static std::shared_ptr<ui::KeyframeAnimation> pulseAnimationWithDelegate(ui::Animation::DidStop didStop);

    std::string describeProperties() const override;

protected:
    void pulseDidStop();
    void addSpinner();
    void stopAnimationAndRestore();

private:
    std::weak_ptr<BanzoAd> ad_;
    std::weak_ptr<BanzoController> controller_;
    std::weak_ptr<ui::View> clickAnimationView_;
    std::weak_ptr<ui::ActivityIndicatorView> spinner_;
    bool animatingForClick_ = false;
    bool removeSpinnerRequested_ = false;
    std::shared_ptr<foundation::Timer> removeSpinnerTimer_, addSpinnerTimer_;
    std::shared_ptr<ui::View> highlightView_;
    bool touched_ = false;
    // The ad, held from the tap until the spinner shows.
    std::shared_ptr<BanzoAd> adDuringPulse_;
};

} // namespace quillan::banzo
