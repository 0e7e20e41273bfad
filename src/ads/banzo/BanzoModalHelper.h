#pragma once
// Main thread only.
// The bookkeeping that lets a Banzo full-screen screen appear over any host screen and leave it
// as it was: presented by the host's screen when there is a usable one (or stacked on the Banzo
// screen already up), else in a window of its own; the key window kept; the status bar hidden
// and given back; which orientations the host's screen takes; notices to the Banzo screen
// underneath.

#include "platform/ui/Geometry.h"

#include <array>
#include <memory>

namespace quillan::ui {
class View;
class ViewController;
class Window;
} // namespace quillan::ui

namespace quillan::banzo {

class BanzoModalViewController;

class BanzoModalHelper {
public:
    // Whether a screen can present a take-over: there is one, and it is a view controller.
    static bool isValidViewController(const std::shared_ptr<ui::ViewController>& controller);
    // The Banzo screen now on screen (none when none).
    static std::shared_ptr<BanzoModalViewController> onScreenModalViewController();

    explicit BanzoModalHelper(const std::shared_ptr<ui::ViewController>& previousViewController);
    ~BanzoModalHelper();

    bool hasValidViewController() const { return previousViewController_ != nullptr; }
    bool isFirstBanzoModal() const { return previousBanzoModal_.expired(); }
    std::shared_ptr<ui::ViewController> previousViewController() const { return previousViewController_; }
    void setPreviousViewController(std::shared_ptr<ui::ViewController> controller);
    std::shared_ptr<BanzoModalViewController> previousBanzoModal() const { return previousBanzoModal_.lock(); }
    std::shared_ptr<ui::Window> previousKeyWindow() const { return previousKeyWindow_; }
    std::shared_ptr<ui::Window> modalWindow() const { return modalWindow_; }

    // Controller-based.
    void presentModalViewController(const std::shared_ptr<ui::ViewController>& controller);
    void dismissModalViewController(const std::shared_ptr<ui::ViewController>& controller);
    // Window-based.
    void grabCurrentKeyWindow(const std::shared_ptr<ui::View>& adView);
    void prepareModal(const std::shared_ptr<ui::ViewController>& controller);
    void createModalWindow(const std::shared_ptr<ui::ViewController>& controller);
    void showModal();
    void showPreviousWindow();
    void setModalAlpha(double alpha);
    void setModalFrame(const ui::Rect& frame);
    ui::Rect getModalBounds() const;
    void teardownModal();

    // The status bar.
    void hideStatusBarIfNeededBeforeShowing(const ui::ViewController& controller);
    void showStatusBarIfNeededWhenDismissing(const ui::ViewController& controller);
    void juggleSubviews(const std::shared_ptr<ui::Window>& window);
    bool statusBarWasHidden() const { return statusBarWasHidden_; }

    // The host's orientations, asked 1, 2, 4, 3.
    void checkPublisherSupportedOrientations();
    void checkPublisherSupportedOrientationsFromWindow(const std::shared_ptr<ui::Window>& window);
    void checkPublisherSupportedOrientationsFromUIViewController(const std::shared_ptr<ui::ViewController>& controller);
    bool isPublisherSupportedOrientation(int orientation) const;

    // Stacked screens.
    void setOnScreenModalViewController(const std::shared_ptr<BanzoModalViewController>& controller);
    void popOnScreenModalViewController(const BanzoModalViewController* controller);
    void sendOrientationChangeToOnScreenModal(const BanzoModalViewController* sender);
    void passBackOrientation(int orientation);
    void willTakeAwayControl();
    void willGiveBackControl();
    bool parentWillPop() const;
    void dismissParentIfNeeded();

    float version() const { return version_; }

private:
    std::shared_ptr<ui::Window> modalWindow_;
    std::shared_ptr<ui::Window> previousKeyWindow_;
    std::shared_ptr<ui::ViewController> previousViewController_;
    std::weak_ptr<BanzoModalViewController> previousBanzoModal_;
    // Portrait, upside down, landscape left, landscape right.
    std::array<bool, 4> supported_{false, false, false, false};
    bool statusBarWasHidden_ = false;
    float version_ = 0;
};

// The system version as one number ("3.1.3" gives 3.1).
float banzoSystemVersion();
// Whether the device is a phone (no interface idiom, or the phone's).
bool banzoIsPhone();

} // namespace quillan::banzo
