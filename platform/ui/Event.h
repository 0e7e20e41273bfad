#pragma once
// Main thread only.
// Touches and the events that carry them to a window.

#include "platform/ui/Geometry.h"

#include <memory>
#include <vector>

namespace quillan::ui {

class View;
class Window;

enum class TouchPhase { Began = 0, Moved, Stationary, Ended, Cancelled };

class Touch {
public:
    TouchPhase phase() const { return phase_; }
    double timestamp() const { return timestamp_; }
    int tapCount() const { return tapCount_; }
    // The view the touch began in (hit-tested then), kept for the touch's life.
    std::shared_ptr<View> view() const { return view_.lock(); }
    std::shared_ptr<Window> window() const { return window_.lock(); }
    // Location in the view's coordinates (null: the window's).
    Point locationInView(const View* view) const;
    Point previousLocationInView(const View* view) const;
    Point locationInWindow() const { return location_; }

    // Set by the window as the touch moves (tests drive windows, not touches).
    void update(TouchPhase phase, Point windowLocation, double timestamp);
    void setTapCount(int count) { tapCount_ = count; }
    void setView(const std::shared_ptr<View>& view) { view_ = view; }
    void setWindow(const std::shared_ptr<Window>& window) { window_ = window; }

private:
    TouchPhase phase_ = TouchPhase::Began;
    Point location_;
    Point previous_;
    double timestamp_ = 0;
    int tapCount_ = 1;
    std::weak_ptr<View> view_;
    std::weak_ptr<Window> window_;
};

class Event {
public:
    enum class Type { Touches = 0, Motion, RemoteControl };

    Event(Type type, double timestamp, std::vector<std::shared_ptr<Touch>> touches)
        : type_(type), timestamp_(timestamp), touches_(std::move(touches)) {}
    Type type() const { return type_; }
    double timestamp() const { return timestamp_; }
    const std::vector<std::shared_ptr<Touch>>& allTouches() const { return touches_; }
    // The touches whose view is the given view.
    std::vector<std::shared_ptr<Touch>> touchesForView(const View* view) const;
    std::vector<std::shared_ptr<Touch>> touchesForWindow(const Window* window) const;

private:
    Type type_;
    double timestamp_;
    std::vector<std::shared_ptr<Touch>> touches_;
};

} // namespace quillan::ui
