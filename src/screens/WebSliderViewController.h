#pragma once
// Main thread only.
// The one full-screen web panel that slides up over a named view and down again when closed.

#include "platform/foundation/RunLoop.h"
#include "platform/ui/Control.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"

#include <memory>
#include <mutex>
#include <optional>

namespace quillan::screens {

// The configured header colour ("header_bg_red/green/blue", 0-255), or none without a
// configuration.
std::optional<ui::Color> configuredHeaderTint();

class WebSliderViewController : public ui::ViewController,
                                public ui::WebViewDelegate {
public:
    // Creates the panel on first use, moves it under `view`, loads the request and slides it up.
    // Safe from any thread: the work runs on the main thread, one pop-out at a time.
    static void popOut(const ui::WebRequest& request, const std::shared_ptr<ui::View>& view);
    // The panel, or nullptr before the first pop-out.
    static std::shared_ptr<WebSliderViewController> panel();
    static void resetForTesting();

    std::shared_ptr<ui::WebView> webpageView() { view(); return webpageView_; }
    std::shared_ptr<ui::Toolbar> toolbar() { view(); return toolbar_; }
    std::shared_ptr<ui::ActivityIndicatorView> spinner() { view(); return spinner_; }

    void backpageView();
    void forwardpageView();
    void reloadpageView();
    void closeView();
    void checkForMovement();
    void clearWebpageView();

    void loadView() override;
    void webViewDidStartLoad(ui::WebView&) override;
    void webViewDidFinishLoad(ui::WebView&) override;
    void webViewDidFailLoadWithError(ui::WebView&, const foundation::Error& error) override;
    // The page the panel shows, or the one it was last asked for.
    ui::LoadOutcome loadOutcome() const override;

    WebSliderViewController() = default;

private:
    std::shared_ptr<WebSliderViewController> self() { return std::static_pointer_cast<WebSliderViewController>(Responder::shared_from_this()); }
    static void popOutOnMain(const ui::WebRequest& request, const std::shared_ptr<ui::View>& view);
    std::shared_ptr<ui::WebView> webpageView_;
    std::shared_ptr<ui::Toolbar> toolbar_;
    std::shared_ptr<ui::ActivityIndicatorView> spinner_;
    std::shared_ptr<ui::BarButtonItem> backButton_, forwardButton_;
    std::shared_ptr<foundation::Timer> clearTimer_;
};

} // namespace quillan::screens
