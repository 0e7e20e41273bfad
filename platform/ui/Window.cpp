/*
 * Feeds touches into a window's view tree and tracks the window's visibility and key status
 * through the shared application. The touch drivers keep their live touches in `active_`;
 * `deliver` updates them, wraps them in one event and hands it to the application. `sendEvent`
 * then splits an event's touches by the view each one hit when it began. Showing, hiding or making
 * a window key posts a notification only when the state really changes, so the old state is read
 * first.
 */
#include "platform/ui/Window.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"

#include <algorithm>

namespace quillan::ui {

// ---- Touch and Event ----

Point Touch::locationInView(const View* view) const {
    if (!view) return location_;
    return view->convertPointFromView(location_, nullptr);
}

Point Touch::previousLocationInView(const View* view) const {
    if (!view) return previous_;
    return view->convertPointFromView(previous_, nullptr);
}

void Touch::update(TouchPhase phase, Point location, double timestamp) {
    // A touch that has just begun has no earlier point, so both points are equal and it shows no
    // movement. Begun at (10,10) then moved to (14,10), it reports (10,10) as previous.
    previous_ = phase == TouchPhase::Began ? location : location_;
    phase_ = phase;
    location_ = location;
    timestamp_ = timestamp;
}

std::vector<std::shared_ptr<Touch>> Event::touchesForView(const View* view) const {
    std::vector<std::shared_ptr<Touch>> out;
    for (auto& t : touches_)
        if (t->view().get() == view) out.push_back(t);
    return out;
}

std::vector<std::shared_ptr<Touch>> Event::touchesForWindow(const Window* window) const {
    std::vector<std::shared_ptr<Touch>> out;
    for (auto& t : touches_)
        if (t->window().get() == window) out.push_back(t);
    return out;
}

// ---- Window ----

Window::Window() : Window(Screen::mainScreen().bounds()) {}
// A window starts hidden. Naming the View version bypasses the override below, which can post a
// notification.
Window::Window(const Rect& frame) : View(frame) { View::setHidden(true); }

// The raw pointer is passed because `shared_from_this` no longer works during destruction.
Window::~Window() { Application::sharedApplication().windowGone(this); }

void Window::makeKeyAndVisible() {
    setHidden(false);
    // The window must already be owned by a `shared_ptr`; otherwise `shared_from_this` throws.
    auto self = std::static_pointer_cast<Window>(shared_from_this());
    const bool wasKey = isKeyWindow();
    Application::sharedApplication().windowBecameVisible(self);
    Application::sharedApplication().windowBecameKey(self);
    // Layout and display come before the notification, so observers find the tree already laid
    // out.
    layoutAndDisplayTree();
    if (!wasKey) foundation::NotificationCenter::defaultCenter().post(kWindowDidBecomeKeyNotification, this);
}

void Window::makeKeyWindow() {
    const bool wasKey = isKeyWindow();
    Application::sharedApplication().windowBecameKey(std::static_pointer_cast<Window>(shared_from_this()));
    if (!wasKey) foundation::NotificationCenter::defaultCenter().post(kWindowDidBecomeKeyNotification, this);
}

void Window::setHidden(bool hidden) {
    const bool wasShowing = !isHidden();
    View::setHidden(hidden);
    if (wasShowing && hidden)
        foundation::NotificationCenter::defaultCenter().post(kWindowDidBecomeHiddenNotification, this);
}

bool Window::isKeyWindow() const { return Application::sharedApplication().keyWindow().get() == this; }

void Window::setRootViewController(const std::shared_ptr<ViewController>& controller) {
    if (rootViewController_ == controller) return;
    // The loaded check avoids asking the outgoing controller for a view it never loaded. A null
    // `controller` just clears the root.
    if (rootViewController_ && rootViewController_->isViewLoaded()) rootViewController_->view()->removeFromSuperview();
    rootViewController_ = controller;
    if (controller) {
        auto v = controller->view();
        v->setFrame(Screen::mainScreen().applicationFrame());
        controller->viewWillAppear(false);
        addSubview(v);
        controller->viewDidAppear(false);
    }
}

std::shared_ptr<Responder> Window::nextResponder() const { return nullptr; }

void Window::sendEvent(const Event& event) {
    // Group the touches by the view they belong to, in order, and send each group along its
    // view's responder chain.
    std::vector<std::pair<std::shared_ptr<View>, TouchSet>> groups;
    for (auto& t : event.allTouches()) {
        auto v = t->view();
        // A touch whose hit test found no view is dropped here.
        if (!v) continue;
        auto it = std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first == v; });
        if (it == groups.end()) groups.push_back({v, {t}});
        else it->second.push_back(t);
    }
    for (auto& [view, touches] : groups) {
        // `deliver` gives every active touch the same phase, so the first touch can speak for its
        // group.
        switch (touches.front()->phase()) {
        case TouchPhase::Began: view->touchesBegan(touches, event); break;
        case TouchPhase::Moved:
        case TouchPhase::Stationary: view->touchesMoved(touches, event); break;
        case TouchPhase::Ended: view->touchesEnded(touches, event); break;
        case TouchPhase::Cancelled: view->touchesCancelled(touches, event); break;
        }
    }
}

void Window::deliver(TouchPhase phase, const std::vector<Point>& points, double timestamp) {
    for (std::size_t i = 0; i < active_.size(); ++i) {
        // Points pair with touches by index. A touch without a point stays where it was: with
        // three touches and two points, the third keeps its location. Cancelling passes no points,
        // so none move.
        Point p = i < points.size() ? points[i] : active_[i]->locationInWindow();
        active_[i]->update(phase, p, timestamp);
    }
    Event event(Event::Type::Touches, timestamp, active_);
    // Keeps the window alive if a handler drops its last owner, since `active_` is still used
    // after the event is sent.
    auto self = shared_from_this();
    Application::sharedApplication().sendEvent(event);
    if (phase == TouchPhase::Ended || phase == TouchPhase::Cancelled) active_.clear();
}

void Window::touchesBeganAt(const std::vector<Point>& points, double timestamp, int tapCount) {
    // Fingers put down while interaction is ignored are ignored until they are lifted.
    if (Application::sharedApplication().isIgnoringInteractionEvents()) return;
    auto self = std::static_pointer_cast<Window>(shared_from_this());
    for (auto& p : points) {
        auto t = std::make_shared<Touch>();
        t->update(TouchPhase::Began, p, timestamp);
        t->setTapCount(tapCount);
        t->setWindow(self);
        // The view is chosen once, here; later moves go to it even when the finger leaves its
        // bounds.
        t->setView(hitTest(p, nullptr));
        active_.push_back(t);
    }
    // Earlier touches come first in `active_`, so their locations must be passed too. With one
    // finger at (5,5) and a new one at (40,40), passing only the new point would move the first
    // finger to (40,40).
    std::vector<Point> all;
    for (auto& t : active_) all.push_back(t->locationInWindow());
    deliver(TouchPhase::Began, all, timestamp);
}

void Window::touchesMovedTo(const std::vector<Point>& points, double timestamp) {
    // Nothing is active if the touches were ignored when they began, so no event is sent.
    if (!active_.empty()) deliver(TouchPhase::Moved, points, timestamp);
}

void Window::touchesEndedAt(const std::vector<Point>& points, double timestamp) {
    if (!active_.empty()) deliver(TouchPhase::Ended, points, timestamp);
}

void Window::touchesCancelledAt(double timestamp) {
    if (!active_.empty()) deliver(TouchPhase::Cancelled, {}, timestamp);
}

void Window::tap(Point point, double timestamp, int tapCount) {
    touchesBeganAt({point}, timestamp, tapCount);
    touchesEndedAt({point}, timestamp);
}

std::string Window::describeProperties() const {
    std::string out = View::describeProperties();
    if (isKeyWindow()) out += " key";
    return out;
}

} // namespace quillan::ui
