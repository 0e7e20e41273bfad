#pragma once
// Main thread only.
// One Meridian ad: the HTML page the ad network wrote, loaded into one of the ad view's web views.
// The page steers the library through functions of its own that the ad asks by name (overlay
// kind, title, size, place, colours, transition, banner height, when an overlay closes, whether
// it wants motion readings). A page that defines none of them answers "" to each, which reads as
// the defaults. The ad also polls the page for resize and close requests and feeds it smoothed
// accelerometer readings.

#include "platform/ui/Accelerometer.h"
#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/View.h"
#include "platform/ui/WebView.h"

#include <memory>
#include <optional>
#include <string>

namespace quillan::foundation {
class Timer;
}

namespace quillan::meridian {

class MMGenericAdView;

// What an overlay may be opened on: a web page, or the store's own scheme (which the overlay
// hands to the system). Nothing else an ad names (a file, a script, another app's scheme) is
// ever opened.
bool isOverlayAddress(const std::string& url);

// The style every page is prefixed with.
inline constexpr const char* kMMAdStylePrefix =
    "<style type=\"text/css\">body{ margin-left:auto; margin-right:auto; margin:0; padding:0; "
    "text-align:left;}</style>";

class MMAd : public ui::AccelerometerDelegate, public std::enable_shared_from_this<MMAd> {
public:
    // With page text, web view and ad view all present the page (behind the style prefix) starts
    // loading, the resize poll starts and, when the ad view allows motion readings, the ad takes
    // the accelerometer. Without any one of them the ad is empty: it loads nothing, polls nothing
    // and answers every question with its default.
    static std::shared_ptr<MMAd> create(std::optional<std::string> contents, std::shared_ptr<ui::WebView> webView,
                                        const std::shared_ptr<MMGenericAdView>& adView);
    ~MMAd() override;

    const std::string& ad() const { return ad_; }
    std::shared_ptr<ui::WebView> webView() const { return webView_; }
    std::shared_ptr<MMGenericAdView> adView() const { return adView_.lock(); }
    bool htmlHasLoaded() const { return htmlHasLoaded_; }
    bool accelerometerIsEnabled() const { return accelerometerIsEnabled_; }
    double accelX() const { return accelX_; }
    double accelY() const { return accelY_; }
    double accelZ() const { return accelZ_; }
    bool isResizePollRunning() const;
    bool isClosePollRunning() const;

    // The page has loaded: from now on it can answer, so it is asked whether it wants motion
    // readings.
    void htmlDidLoad();

    // ---- What the page answers --------------------------------------------------------------
    // Flags: once true they stay true and the page is not asked again.
    bool shouldShowModal();
    bool showTitlebar();
    bool shouldMakeOverlayTransparent();
    bool shouldAccelerate();
    std::string overlayTitle();
    std::string overlayTransition();
    double transitionDuration();
    double alphaForModalBorder();
    ui::Point modalLocation();
    ui::Size modalSize();
    ui::Color titlebarColor();
    ui::Color modalBorderColor();
    // The page's shouldOpen() answer as a URL (escaped), or nothing; an answer that is no
    // overlay address is nothing too.
    std::optional<std::string> openURL();

    // The close poll (a running one restarts) and its end.
    void startCloseOverlayTimer();
    void stopCloseOverlayTimer();
    // The resize poll's end (it starts with the ad).
    void stopResizeTimer();
    // One step of each poll.
    void shouldResizeAdTo();
    void shouldCloseOverlay();

    // The ad goes quiet: both polls stop and, while it is the accelerometer's delegate, it lets
    // the accelerometer go. Its page stays where it is.
    void tearDown();
    // An overlay that had the accelerometer is gone: the ad takes it back when it had it before.
    void reclaimAccelerometer();

    void accelerometerDidAccelerate(ui::Accelerometer& accelerometer, const ui::Acceleration& acceleration) override;

    // Writes the page's answers to the log.
    void test();

    // ---- Reading answers (also what the overlays use) ----------------------------------------
    // "#RRGGBB" in either case, or "r,g,b" / "r,g,b,a" fractions; anything else is black.
    static ui::Color colorFromAnswer(const std::string& answer);
    // "x,y" / "w,h"; a missing second value reads as 0.
    static ui::Point pointFromAnswer(const std::string& answer);
    static ui::Size sizeFromAnswer(const std::string& answer);
    // The page's shouldShowModal() answer for a page loaded into a fresh web view and asked at once.
    static bool showModalOverlay(const std::string& contents);
    // The window transition for an overlay's transition name (slides move the overlay instead).
    static ui::ViewAnimationTransition transitionFromHeader(const std::string& name);

    MMAd() = default;

private:
    bool pageIsLoading() const;
    std::string ask(const char* script);
    bool cachedFlag(bool& cache, const char* script, bool noWebView, bool empty);
    void takeAccelerometer();
    void releaseAccelerometer();

    std::string ad_;
    std::shared_ptr<ui::WebView> webView_;
    std::weak_ptr<MMGenericAdView> adView_;
    bool shouldAccelerate_ = false, shouldShowTitlebar_ = false, shouldShowModal_ = false,
         shouldMakeOverlayTransparent_ = false;
    double accelX_ = 0, accelY_ = 0, accelZ_ = 0;
    bool accelerometerIsEnabled_ = false;
    bool htmlHasLoaded_ = false;
    std::shared_ptr<foundation::Timer> shouldCloseOverlayTimer_, shouldResizeAdToTimer_;
};

} // namespace quillan::meridian
