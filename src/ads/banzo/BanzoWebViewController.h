#pragma once
// Main thread only.
// The Banzo full-screen screens that show web content after a click: a landing page (with a
// close button when the ad asks), and the canvas, a fixed-size Banzo page over a greyed picture
// of the app. The in-app browser is in BanzoBrowserController.h.

#include "platform/ui/Control.h"
#include "src/ads/banzo/BanzoModalViewController.h"
#include "src/ads/banzo/BanzoWebView.h"

#include <memory>
#include <string>

namespace quillan::banzo {

class BanzoWebViewController : public BanzoModalViewController, public BanzoWebViewListener {
public:
    // The fragment a landing page with a close button is loaded with.
    static constexpr const char* kCloseFragment = "#sdk_close";

    explicit BanzoWebViewController(bool transparent = false);

    std::shared_ptr<BanzoWebView> webView() const { return webView_; }
    std::shared_ptr<ui::Button> closeButton() const { return closeButton_; }
    std::shared_ptr<ui::ActivityIndicatorView> spinner() const { return spinner_; }
    bool loaded() const { return loaded_; }

    // Loads the URL ("#sdk_close" appended when the close button shows).
    void load(const std::string& url);
    void closeThis() { relinquishScreen(); }
    void setPubDelegate(std::weak_ptr<BanzoDelegateWrapper> delegate) override;
    void setAnalytics(std::shared_ptr<BanzoAnalyticsData> analytics) override;

    void loadViewWithBounds(const ui::Rect& bounds) override;
    void landingPageWillAppear() override;
    void landingPageDidAppear() override;
    void landingPageWillDisappear() override;
    void landingPageDidDisappear() override;

    // The web view's loads.
    bool handlesFailures() const override { return true; }
    void banzoWebViewDidFinishLoad(ui::WebView& webView) override;
    void banzoWebViewDidFailLoad(ui::WebView&, const foundation::Error&) override {}

    // On a tablet form sheet a close button standing outside the sheet lives in the window
    // while the screen is up, so the sheet does not clip it.
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void willRotateToInterfaceOrientation(int orientation, double duration) override;
    void didRotateFromInterfaceOrientation(int fromOrientation) override;
    bool closeButtonInWindow() const { return closeButtonInWindow_; }

    std::string describeController() const override;
    // The page it shows, or the one it was last asked for (the browser's and the canvas's alike).
    ui::LoadOutcome loadOutcome() const override;

protected:
    // The web view's frame: the bounds, or the content size centred in them.
    void layoutWebView(const ui::Rect& bounds);
    std::shared_ptr<BanzoWebView> webView_;
    bool firstShow_ = true;

private:
    void moveCloseButtonToWindow();
    void moveCloseButtonBack();
    std::shared_ptr<ui::Button> closeButton_;
    bool closeButtonAppeared_ = false;
    bool closeButtonInWindow_ = false;
    ui::Rect closeButtonFrame_;
    std::shared_ptr<ui::ActivityIndicatorView> spinner_;
    bool loaded_ = false;
    bool waitingForReload_ = false;
    ui::Rect initialFrame_;
};

class BanzoCanvasController : public BanzoWebViewController {
public:
    // The canvas page's path on the static host and how long its load may take.
    static constexpr const char* kCanvasPath = "/static/iphone/canvas.html";
    static constexpr double kCanvasTimeout = 600;

    explicit BanzoCanvasController(bool transparent = false);

    // Loads the canvas page for the URL and title and takes over the screen from the banner.
    void presentCanvasFromView(const std::shared_ptr<BanzoView>& adView, const std::string& url,
                               const std::string& title, std::weak_ptr<BanzoDelegateWrapper> delegate);
    const std::string& canvasURL() const { return canvasURL_; }
    const std::string& canvasTitle() const { return canvasTitle_; }
    // The call the page gets once it has loaded.
    std::string callbackScript() const;

    void loadViewWithBounds(const ui::Rect& bounds) override;
    void banzoWebViewDidFinishLoad(ui::WebView& webView) override;
    void banzoWebViewDidFailLoad(ui::WebView&, const foundation::Error&) override;
    // The canvas stands over the app's picture: when the orientation may not change, it turns
    // only to the orientation that picture was taken in.
    bool shouldAutorotateToInterfaceOrientation(int orientation) override;

private:
    std::string canvasURL_;
    std::string canvasTitle_;
    bool canvasLoaded_ = false;
};

} // namespace quillan::banzo
