#pragma once
// Main thread only.
// User feedback for module pages: alerts, the network-activity indicator, vibration and a
// full-screen "Loading..." overlay shown at least a minimum time (Notification), and page
// messages into the log (DebugConsole).

#include "platform/foundation/RunLoop.h"
#include "platform/ui/Control.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/View.h"
#include "src/bridge/WebBridgeCommand.h"

#include <memory>

namespace quillan::bridge {

// A closed rounded rectangle: from the left edge, the corner radius above the bottom-left
// corner, arcs through the top-left, top-right, bottom-right and bottom-left corners.
ui::Path NewPathWithRoundRect(const ui::Rect& rect, double cornerRadius);

// The dark rounded panel with "Loading..." and a large spinner, covering its parent.
class LoadingView : public ui::View {
public:
    using ui::View::View;
    // A new overlay already added to `parent`, faded in.
    static std::shared_ptr<LoadingView> loadingViewInView(const std::shared_ptr<ui::View>& parent);
    // Takes the overlay off its parent, fading.
    void removeView();

    double minDuration() const { return minDuration_; }
    void setMinDuration(double seconds) { minDuration_ = seconds; }
    foundation::Date timestamp() const { return timestamp_; }

    void drawRect(ui::GraphicsContext& context, const ui::Rect& rect) override;

private:
    double minDuration_ = 0;
    foundation::Date timestamp_;
};

class Notification : public WebBridgeCommand {
public:
    using WebBridgeCommand::WebBridgeCommand;
    ~Notification() override;

    // Message; options `title` (default "Alert") and `buttonLabel` (default "OK").
    void alert(const Arguments& arguments, const Options& options);
    void prompt(const Arguments& arguments, const Options& options);
    void activityStart(const Arguments& arguments, const Options& options);
    void activityStop(const Arguments& arguments, const Options& options);
    void vibrate(const Arguments& arguments, const Options& options);
    // Options `minDuration` (seconds the overlay stays at least; 2 to 3600, default 2) and
    // `duration` (seconds after which it goes by itself; 2 to 3600).
    void loadingStart(const Arguments& arguments, const Options& options);
    void loadingStop(const Arguments& arguments, const Options& options);

    std::shared_ptr<LoadingView> loadingView() const { return loadingView_; }
    // The overlay's stops waiting to run: one for its `duration` and one for its minimum time at
    // most, however often the page asks (tests).
    std::size_t pendingStopCount() const;

private:
    void scheduleLoadingStop(double seconds);

    std::shared_ptr<LoadingView> loadingView_;
    std::vector<std::shared_ptr<foundation::Timer>> timers_;
};

// DebugConsole.log/<message>?logLevel=WARN: "[WARN] message" in the log (level INFO by default).
class DebugConsole : public WebBridgeCommand {
public:
    using WebBridgeCommand::WebBridgeCommand;
    void log(const Arguments& arguments, const Options& options);
};

} // namespace quillan::bridge
