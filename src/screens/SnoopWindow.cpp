/*
 * Tells gestures on one web view apart by comparing where and when a touch began with where it
 * moves and ends, and posts each result to the default notification center. Each event goes
 * through classify first and then on to the base window, whatever classify decided. The start
 * position and time stored at Began are what Ended measures against.
 */
#include "src/screens/SnoopWindow.h"

#include "platform/foundation/NotificationCenter.h"

#include <cmath>

namespace quillan::screens {

namespace {

double distance(ui::Point a, ui::Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

void post(const char* name, foundation::Dictionary userInfo = {}) {
    foundation::NotificationCenter::defaultCenter().post(name, nullptr, std::move(userInfo));
}

} // namespace

SnoopWindow::SnoopWindow() = default;
SnoopWindow::SnoopWindow(const ui::Rect& frame) : ui::Window(frame) {}

SnoopWindow::~SnoopWindow() {
    if (autoHideTimer_) autoHideTimer_->invalidate();
}

void SnoopWindow::clearWebView(const ui::WebView* ownWebView) {
    // A view that is already gone is cleared too, while one set by another screen stays watched.
    auto current = webView_.lock();
    if (!current || current.get() == ownWebView) webView_.reset();
}

void SnoopWindow::sendEvent(const ui::Event& event) {
    classify(event);
    ui::Window::sendEvent(event);
}

void SnoopWindow::classify(const ui::Event& event) {
    const auto& all = event.allTouches();
    if (all.empty()) return;
    const auto& touch = all.front();
    auto watched = webView_.lock();
    auto view = touch->view();
    if (!watched || !view) return;
    // Touches usually land on a view inside the web view, so descendants count as well.
    if (view != watched && !view->isDescendantOfView(watched.get())) return;

    switch (touch->phase()) {
    case ui::TouchPhase::Began:
        startTouchPosition1_ = touch->locationInWindow();
        startTouchTime_ = touch->timestamp();
        if (all.size() > 1) {
            startTouchPosition2_ = all[1]->locationInWindow();
            previousTouchPosition1_ = startTouchPosition1_;
            previousTouchPosition2_ = startTouchPosition2_;
        }
        break;
    case ui::TouchPhase::Moved:
        if (all.size() > 1) {
            const double now = distance(all[0]->locationInWindow(), all[1]->locationInWindow());
            const double before = distance(previousTouchPosition1_, previousTouchPosition2_);
            // Positive when the fingers spread: 100 points apart at first and 130 now gives 30 and
            // "ZoomIn", while 85 gives -15 and posts nothing.
            const double change = now - before;
            if (std::fabs(change) > 20.0)
                post(now <= before ? kZoomOutNotification : kZoomInNotification,
                     {{kZoomDistanceChangeKey, foundation::Value(change)}});
        }
        break;
    case ui::TouchPhase::Ended: {
        const ui::Point end = touch->locationInWindow();
        const ui::Point start = startTouchPosition1_;
        const double dx = std::fabs(start.x - end.x);
        const double dy = std::fabs(start.y - end.y);
        // From x 200 to 120 with 10 points of drift in 0.3 s is a left swipe; it is no tap, so the
        // hide is scheduled too.
        if (dx >= 40.0 && dy <= 40.0 && dx > dy && touch->timestamp() - startTouchTime_ < 0.7)
            post(start.x >= end.x ? kSwipeLeftNotification : kSwipeRightNotification);
        if (touch->tapCount() == 1 && dx < 10.0 && dy < 10.0)
            post(kSingleTapNotification);
        else
            scheduleAutoHide();
        startTouchPosition1_ = {-1, -1};
        break;
    }
    default:
        break;
    }
}

void SnoopWindow::scheduleAutoHide() {
    if (autoHideTimer_) autoHideTimer_->invalidate();
    // Needs a window owned by a shared_ptr; the weak reference keeps the timer from prolonging its
    // life.
    std::weak_ptr<SnoopWindow> weak = std::static_pointer_cast<SnoopWindow>(shared_from_this());
    autoHideTimer_ = foundation::performAfterDelay(
        [weak] {
            if (auto self = weak.lock()) self->delayedAutoHide();
        },
        0.5);
}

void SnoopWindow::delayedAutoHide() {
    // Dropped before posting, so a timer started by an observer is not lost.
    autoHideTimer_.reset();
    post(kAutoHideNavBarNotification);
}

} // namespace quillan::screens
