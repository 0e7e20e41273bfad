#pragma once
// Main thread only.
// The main window, watching touches on their way to the views: on the watched web view it
// announces pinches, quick horizontal swipes, single taps and, 0.5 s after any other touch,
// "AutoHideNavBar". It never consumes or alters an event.

#include "platform/foundation/RunLoop.h"
#include "platform/ui/WebView.h"
#include "platform/ui/Window.h"

#include <memory>

namespace quillan::screens {

inline constexpr const char* kZoomInNotification = "ZoomIn";
inline constexpr const char* kZoomOutNotification = "ZoomOut";
inline constexpr const char* kSwipeLeftNotification = "SwipeLeft";
inline constexpr const char* kSwipeRightNotification = "SwipeRight";
inline constexpr const char* kSingleTapNotification = "SingleTap";
inline constexpr const char* kAutoHideNavBarNotification = "AutoHideNavBar";
// "ZoomIn" and "ZoomOut" carry the change of the fingers' distance (points) under this key.
inline constexpr const char* kZoomDistanceChangeKey = "change";

class SnoopWindow : public ui::Window {
public:
    SnoopWindow();
    explicit SnoopWindow(const ui::Rect& frame);
    ~SnoopWindow() override;

    void sendEvent(const ui::Event& event) override;

    // The watched view is not owned: once its screen lets it go, nothing is watched.
    std::shared_ptr<ui::WebView> webView() const { return webView_.lock(); }
    void setWebView(const std::shared_ptr<ui::WebView>& webView) { webView_ = webView; }
    // For a departing screen: stops watching only when the watched view is still its own.
    void clearWebView(const ui::WebView* ownWebView);

    void delayedAutoHide();

    double startTouchTime() const { return startTouchTime_; }
    ui::Point startTouchPosition1() const { return startTouchPosition1_; }
    ui::Point startTouchPosition2() const { return startTouchPosition2_; }

private:
    void classify(const ui::Event& event);
    void scheduleAutoHide();

    double startTouchTime_ = 0;
    ui::Point previousTouchPosition1_{-1, -1};
    ui::Point previousTouchPosition2_{-1, -1};
    ui::Point startTouchPosition1_{-1, -1};
    ui::Point startTouchPosition2_{-1, -1};
    std::weak_ptr<ui::WebView> webView_;
    std::shared_ptr<foundation::Timer> autoHideTimer_;
};

} // namespace quillan::screens
