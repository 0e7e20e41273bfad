#pragma once
// Main thread only.
// Windows: the root of a view tree, registered with the application when made visible; the
// door through which touches reach views.

#include "platform/ui/Event.h"
#include "platform/ui/View.h"

namespace quillan::ui {

class ViewController;

// The status bar's window level: windows of a higher level stand above it.
inline constexpr double kWindowLevelStatusBar = 1000;

// Posted (object: the window) when a window that was showing is hidden.
inline constexpr const char* kWindowDidBecomeHiddenNotification = "UIWindowDidBecomeHiddenNotification";
// Posted (object: the window) when a window becomes the key window.
inline constexpr const char* kWindowDidBecomeKeyNotification = "UIWindowDidBecomeKeyNotification";

class Window : public View {
public:
    Window();
    explicit Window(const Rect& frame);
    ~Window() override;

    void makeKeyAndVisible();
    void makeKeyWindow();
    bool isKeyWindow() const;
    void setHidden(bool hidden) override;
    double windowLevel() const { return level_; }
    void setWindowLevel(double level) { level_ = level; }
    // Newer platforms' root controller: its view fills the window.
    std::shared_ptr<ViewController> rootViewController() const { return rootViewController_; }
    void setRootViewController(const std::shared_ptr<ViewController>& controller);

    // Delivers an event: each touch goes to its view (hit-tested when it began), which passes
    // it along its responder chain. Subclasses that watch events call this after watching.
    virtual void sendEvent(const Event& event);

    // Test drivers: touches at points of the window. Each call makes one event with every
    // active touch; `touchesBegan` starts new touches (hit-tested now), the others update the
    // touches in order. Ended and cancelled touches leave the window afterwards. While the
    // application ignores interaction, new touches are not made and events are dropped.
    void touchesBeganAt(const std::vector<Point>& points, double timestamp, int tapCount = 1);
    void touchesMovedTo(const std::vector<Point>& points, double timestamp);
    void touchesEndedAt(const std::vector<Point>& points, double timestamp);
    void touchesCancelledAt(double timestamp);
    // A whole tap (began and ended at one point).
    void tap(Point point, double timestamp = 0, int tapCount = 1);
    const std::vector<std::shared_ptr<Touch>>& activeTouches() const { return active_; }

    std::shared_ptr<Responder> nextResponder() const override;
    std::string describeProperties() const override;

private:
    void deliver(TouchPhase phase, const std::vector<Point>& points, double timestamp);

    double level_ = 0;
    std::shared_ptr<ViewController> rootViewController_;
    std::vector<std::shared_ptr<Touch>> active_;
};

} // namespace quillan::ui
