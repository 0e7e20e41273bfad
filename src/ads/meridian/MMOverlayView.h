#pragma once
// Main thread only.
// The overlays a Meridian ad opens over the application's window with its landing page: a modal
// panel (rounded border, optional title bar with a close button, bounce-in, a size and place the
// page may give) and a full-screen view (optional toolbar, slide, curl or flip entry). Both turn
// with the interface, hand map and store links to the system, feed the landing page raw
// accelerometer readings, and close when the user says so or the landing page's
// shouldCloseOverlay() answers true. The overlay holds its ad and its ad view weakly.

#include "platform/foundation/Error.h"
#include "platform/ui/Accelerometer.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Control.h"
#include "platform/ui/View.h"
#include "platform/ui/WebView.h"

#include <memory>
#include <optional>
#include <string>

namespace quillan::foundation {
class Timer;
}

namespace quillan::meridian {

class MMAd;
class MMGenericAdView;
class MMOverlayView;

// Hosts the routing tells apart (the click handler's is the ad server's).
inline constexpr const char* kMeridianMapServiceHost = "maps.handheld.example";
inline constexpr const char* kMeridianStoreHost = "store.handheld.example";
inline constexpr const char* kMeridianStoreDownloadsHost = "downloads.store.handheld.example";

class MMOverlayDelegate {
public:
    virtual ~MMOverlayDelegate() = default;
    virtual void overlayDidFailWithError(MMOverlayView&, const foundation::Error&) {}
    virtual void overlayDidSucceed(MMOverlayView&) {}
    virtual void overlayDidCancel(MMOverlayView&) {}
};

class MMOverlayView : public ui::View, public ui::WebViewDelegate, public ui::AccelerometerDelegate {
public:
    ~MMOverlayView() override;

    std::shared_ptr<MMAd> ad() const { return ad_.lock(); }
    std::shared_ptr<MMOverlayDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<MMOverlayDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<MMGenericAdView> adView() const { return adView_.lock(); }
    void setAdView(const std::shared_ptr<MMGenericAdView>& adView) { adView_ = adView; }
    const std::string& transition() const { return transition_; }
    void setTransition(std::string transition) { transition_ = std::move(transition); }
    std::shared_ptr<ui::WebView> webView() const { return webView_; }
    std::shared_ptr<ui::ActivityIndicatorView> spinner() const { return spinner_; }
    int orientation() const { return orientation_; }
    bool shouldAccelerateFlag() const { return shouldAccelerate_; }
    bool isClosePollRunning() const;
    bool isObservingOrientation() const { return observingOrientation_; }
    bool isClosed() const { return closed_; }

    virtual void showWithRequest(const ui::WebRequest&) {}
    void loadWithRequest(const ui::WebRequest& request);

    void startCloseOverlayTimer();
    void stopCloseOverlayTimer();
    void shouldCloseOverlay();
    bool shouldAccelerate();
    void loadingDone();

    bool shouldRotateToOrientation(int orientation) const;
    static ui::AffineTransform transformForOrientation();
    void updateWebOrientation();
    void deviceOrientationDidChange();
    virtual void sizeToFitOrientation(bool transform) = 0;
    // Closes the way the overlay closes for a link handed to the system.
    virtual void closeForSystemLink() = 0;

    // Goes quiet without telling anyone: no poll, no observer, the accelerometer let go.
    void tearDown();

    bool webViewShouldStartLoadWithRequest(ui::WebView& webView, const ui::WebRequest& request,
                                           ui::WebViewNavigationType type) override;
    void accelerometerDidAccelerate(ui::Accelerometer& accelerometer, const ui::Acceleration& acceleration) override;

protected:
    explicit MMOverlayView(const std::shared_ptr<MMAd>& ad);
    void makeWebView(bool transparent);
    void addOrientationObserver();
    void removeOrientationObserver();
    void takeAccelerometer(double interval);
    void releaseAccelerometer();
    bool adViewAllowsAccelerometer() const;
    static std::shared_ptr<ui::View> targetWindow();
    virtual void willRoute() {}

    std::weak_ptr<MMAd> ad_;
    std::weak_ptr<MMOverlayDelegate> delegate_;
    std::weak_ptr<MMGenericAdView> adView_;
    std::shared_ptr<ui::WebView> webView_;
    std::shared_ptr<ui::ActivityIndicatorView> spinner_;
    int orientation_ = 0;
    std::string transition_;
    std::shared_ptr<foundation::Timer> shouldCloseOverlayTimer_;
    bool shouldAccelerate_ = false;
    bool observingOrientation_ = false;
    bool tookAccelerometer_ = false;
    // Closed (by the user, the page or a link handed to the system): never shown again.
    bool closed_ = false;
};

class MMModalOverlayView : public MMOverlayView {
public:
    static constexpr double kBorderWidth = 10;
    static constexpr double kTitleInset = 26;
    static constexpr double kCornerRadius = 10;

    static std::shared_ptr<MMModalOverlayView> create(const std::shared_ptr<MMAd>& ad);

    std::string title() const;
    void setTitle(std::string title);
    std::shared_ptr<ui::Label> titleLabel() const { return titleLabel_; }
    std::shared_ptr<ui::Button> closeButton() const { return closeButton_; }

    void showWithRequest(const ui::WebRequest& request) override;
    void sizeToFitOrientation(bool transform) override;
    void closeForSystemLink() override { cancel(); }
    void drawRect(ui::GraphicsContext& context, const ui::Rect& rect) override;
    void cancel();
    void dialogDidSucceed();
    void dismissWithSuccess(bool success, bool animated);
    void dismissWithError(const foundation::Error& error, bool animated);
    void dismiss(bool animated);
    void postDismissCleanup();
    void dialogWillAppear() {}
    void dialogWillDisappear();

    void webViewDidFinishLoad(ui::WebView& webView) override;
    void webViewDidFailLoadWithError(ui::WebView& webView, const foundation::Error& error) override;

    explicit MMModalOverlayView(const std::shared_ptr<MMAd>& ad);

private:
    void layOut();
    double titleHeight() const;

    std::shared_ptr<ui::Label> titleLabel_;
    std::shared_ptr<ui::Button> closeButton_;
};

class MMFullscreenOverlayView : public MMOverlayView {
public:
    static std::shared_ptr<MMFullscreenOverlayView> create(const std::shared_ptr<MMAd>& ad);

    const std::string& headerTitle() const { return headerTitle_; }
    bool showsTitlebar() const { return showTitlebar_; }
    std::shared_ptr<ui::Toolbar> toolbar() const { return toolbar_; }

    void showWithRequest(const ui::WebRequest& request) override;
    void sizeToFitOrientation(bool transform) override;
    void closeForSystemLink() override { closeButtonClicked(); }
    void closeButtonClicked();
    void destroyView();

    void webViewDidFinishLoad(ui::WebView& webView) override;
    void webViewDidFailLoadWithError(ui::WebView& webView, const foundation::Error& error) override;

    explicit MMFullscreenOverlayView(const std::shared_ptr<MMAd>& ad);

protected:
    void willRoute() override;

private:
    std::string headerTitle_;
    std::optional<ui::Color> titlebarColor_;
    bool showTitlebar_ = false;
    std::shared_ptr<ui::Toolbar> toolbar_;
};

} // namespace quillan::meridian
