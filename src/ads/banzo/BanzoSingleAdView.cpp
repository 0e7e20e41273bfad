/*
 * Takes one ad banner through a tap: a veil while touched, a pulse, a spinner, then the return to
 * normal. animateForClick starts the chain; the pulse's stop handler leads to pulseDidStop, whose
 * timer calls addSpinner. restoreAdAfterClickAnimation may come before or after the spinner, so
 * animatingForClick_ decides whether it sets the timer for stopAnimationAndRestore itself or
 * leaves a request for addSpinner. Handlers and timers hold the view weakly, so none of them keeps
 * it alive.
 */
#include "src/ads/banzo/BanzoSingleAdView.h"

#include "platform/ui/Event.h"
#include "src/ads/banzo/BanzoAd.h"
#include "src/ads/banzo/BanzoWire.h"

namespace quillan::banzo {

BanzoSingleAdView::BanzoSingleAdView(const ui::Rect& frame) : ui::View(frame) { setOpaque(true); }

BanzoSingleAdView::~BanzoSingleAdView() {
    if (removeSpinnerTimer_) removeSpinnerTimer_->invalidate();
    if (addSpinnerTimer_) addSpinnerTimer_->invalidate();
}

void BanzoSingleAdView::setAd(const std::shared_ptr<BanzoAd>& ad) { ad_ = ad; }

void BanzoSingleAdView::setTouched(bool touched) {
    if (touched == touched_) return;
    touched_ = touched;
    if (touched) {
        if (!highlightView_) {
            highlightView_ = std::make_shared<ui::View>(bounds());
            highlightView_->setUserInteractionEnabled(false);
            highlightView_->setBackgroundColor(ui::Color::white(0.5f, 0.5f));
        }
        // The bounds may have changed since the veil was made, so its frame is set again at each
        // new touch.
        highlightView_->setFrame(bounds());
        addSubview(highlightView_);
    } else if (highlightView_) {
        highlightView_->removeFromSuperview();
    }
}

std::vector<std::string> BanzoSingleAdView::recordTouch(const ui::Touch& touch, bool isTouchEnd, const ui::View& inView,
                                                        double atTime, std::vector<std::string>* history) {
    std::vector<std::string> records;
    // The caller's history is moved from, so the returned list must take its place. An end at
    // (12.4, 30.6) at time 5.25 adds "1,12,31,5.250000".
    if (history) records = std::move(*history);
    else records.reserve(2);
    ui::Point at = touch.locationInView(&inView);
    records.push_back(std::string(isTouchEnd ? "1" : "0") + "," + banzoFixed(at.x, 0) + "," + banzoFixed(at.y, 0) +
                      "," + banzoFixed(atTime, 6));
    return records;
}

std::shared_ptr<ui::KeyframeAnimation> BanzoSingleAdView::pulseAnimationWithDelegate(ui::Animation::DidStop didStop) {
    auto pulse = ui::KeyframeAnimation::animationWithKeyPath(ui::kLayerKeyTransform);
    pulse->setKeyTimes({0, 0.3, 1});
    pulse->setValues({ui::Transform3D::identity(), ui::Transform3D::scale(1.4, 1.4, 1),
                      ui::Transform3D::scale(0.001, 0.001, 1)});
    pulse->setDuration(0.5);
    // Keeping the last frame leaves the view shrunk to a thousandth, out of sight, while the
    // spinner stands in its place; without it the view would jump back to full size as the pulse
    // ends.
    pulse->setRemovedOnCompletion(false);
    pulse->setFillMode(ui::FillMode::Forwards);
    pulse->setDidStopHandler(std::move(didStop));
    return pulse;
}

void BanzoSingleAdView::animateForClick() {
    // Touches go off even when there is no animation view; then animatingForClick_ stays false,
    // and a later restore turns them on again after its own 0.3 s.
    setUserInteractionEnabled(false);
    auto animationView = clickAnimationView();
    if (!animationView) return;
    animatingForClick_ = true;
    adDuringPulse_ = ad();
    std::weak_ptr<BanzoSingleAdView> weak = std::static_pointer_cast<BanzoSingleAdView>(shared_from_this());
    auto pulse = pulseAnimationWithDelegate([weak](const ui::Animation&, bool) {
        if (auto self = weak.lock()) self->pulseDidStop();
    });
    animationView->layer().addAnimation(*pulse, kPulseAnimationKey);
}

void BanzoSingleAdView::pulseDidStop() {
    if (addSpinnerTimer_) addSpinnerTimer_->invalidate();
    std::weak_ptr<BanzoSingleAdView> weak = std::static_pointer_cast<BanzoSingleAdView>(shared_from_this());
    addSpinnerTimer_ = foundation::performAfterDelay(
        [weak] {
            if (auto self = weak.lock()) self->addSpinner();
        },
        0.3);
}

void BanzoSingleAdView::addSpinner() {
    addSpinnerTimer_.reset();
    auto animationView = clickAnimationView();
    if (animationView) {
        if (auto old = spinner()) old->removeFromSuperview();
        auto spinner = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::White);
        // center() is in the parent's coordinates, so the spinner goes into the same parent, which
        // also owns it: spinner_ is weak.
        spinner->setCenter(animationView->center());
        if (auto parent = animationView->superview()) parent->addSubview(spinner);
        spinner->startAnimating();
        spinner_ = spinner;
    }
    animatingForClick_ = false;
    adDuringPulse_.reset();
    // With the pulse's 0.5 s and the 0.3 s delay, the spinner comes about 0.8 s after the tap. An
    // answer that came sooner has waited until here, and the spinner still shows for 0.3 s.
    if (removeSpinnerRequested_) {
        std::weak_ptr<BanzoSingleAdView> weak = std::static_pointer_cast<BanzoSingleAdView>(shared_from_this());
        removeSpinnerTimer_ = foundation::performAfterDelay(
            [weak] {
                if (auto self = weak.lock()) self->stopAnimationAndRestore();
            },
            0.3);
    }
}

void BanzoSingleAdView::restoreAdAfterClickAnimation() {
    if (animatingForClick_) {
        removeSpinnerRequested_ = true;
    } else {
        if (removeSpinnerTimer_) removeSpinnerTimer_->invalidate();
        std::weak_ptr<BanzoSingleAdView> weak = std::static_pointer_cast<BanzoSingleAdView>(shared_from_this());
        removeSpinnerTimer_ = foundation::performAfterDelay(
            [weak] {
                if (auto self = weak.lock()) self->stopAnimationAndRestore();
            },
            0.3);
    }
    // Also ends the kept last frame of a finished pulse, which brings the view back to its own
    // transform.
    if (auto animationView = clickAnimationView()) animationView->layer().removeAllAnimations();
}

void BanzoSingleAdView::stopAnimationAndRestore() {
    if (auto shown = spinner()) {
        shown->stopAnimating();
        shown->removeFromSuperview();
    }
    spinner_.reset();
    if (removeSpinnerTimer_) removeSpinnerTimer_->invalidate();
    removeSpinnerTimer_.reset();
    if (auto animationView = clickAnimationView()) animationView->layer().removeAnimationForKey(kPulseAnimationKey);
    removeSpinnerRequested_ = false;
    setUserInteractionEnabled(true);
}

std::string BanzoSingleAdView::describeProperties() const {
    std::string out = View::describeProperties();
    if (touched_) out += " touched";
    if (!isUserInteractionEnabled()) out += " awaiting-click";
    return out;
}

} // namespace quillan::banzo
