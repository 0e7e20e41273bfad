#pragma once
// The modal screen on which the user signs in to Twitter and lets the application post: it shows
// the service's authorisation page in a web view, reads the PIN (the OAuth verifier) out of every
// page that finishes loading, hands it to the engine for the access token, tells its delegate how
// it went and closes itself.
//
// Main thread only.

#include "platform/ui/Bars.h"
#include "platform/ui/Control.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"
#include "src/social/twitter/OAuthTwitterEngine.h"

#include <memory>
#include <optional>
#include <string>

namespace quillan::social {

class OAuthTwitterController;

// Every operation is optional.
class OAuthTwitterControllerDelegate {
public:
    virtual ~OAuthTwitterControllerDelegate() = default;
    virtual void OAuthTwitterControllerAuthenticatedWithUsername(OAuthTwitterController&,
                                                                 const std::optional<std::string>& /*username*/) {}
    virtual void OAuthTwitterControllerFailed(OAuthTwitterController&) {}
    virtual void OAuthTwitterControllerCanceled(OAuthTwitterController&) {}
};

class OAuthTwitterController : public ui::ViewController, public ui::WebViewDelegate {
public:
    // Seconds between the end (a PIN, a refusal) and the screen closing itself.
    static constexpr double kCloseDelay = 1.0;

    // True when the engine holds no usable access token (which may restore a cached one).
    static bool credentialEntryRequiredWithTwitterEngine(const std::shared_ptr<OAuthTwitterEngine>& engine);
    // A screen loading the authorisation page when entry is required, else none. Orientation 1
    // (portrait) unless given.
    static std::shared_ptr<OAuthTwitterController> controllerToEnterCredentialsWithTwitterEngine(
        const std::shared_ptr<OAuthTwitterEngine>& engine, std::weak_ptr<OAuthTwitterControllerDelegate> delegate,
        int orientation = 1);
    // The screen for the engine, its page already loading (with no page to load, it reports the
    // failure at the next turn of the run loop).
    static std::shared_ptr<OAuthTwitterController> create(const std::shared_ptr<OAuthTwitterEngine>& engine,
                                                          int orientation,
                                                          std::weak_ptr<OAuthTwitterControllerDelegate> delegate = {});

    OAuthTwitterController(std::shared_ptr<OAuthTwitterEngine> engine, int orientation);
    ~OAuthTwitterController() override;

    const std::shared_ptr<OAuthTwitterEngine>& engine() const { return engine_; }
    void setEngine(std::shared_ptr<OAuthTwitterEngine> engine) { engine_ = std::move(engine); }
    std::shared_ptr<OAuthTwitterControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<OAuthTwitterControllerDelegate> d) { delegate_ = std::move(d); }
    int orientation() const { return orientation_; }
    void setOrientation(int orientation) { orientation_ = orientation; }
    bool isLandscape() const { return orientation_ == 3 || orientation_ == 4; }
    const std::shared_ptr<ui::NavigationBar>& navigationBar() const { return navBar_; }
    const std::shared_ptr<ui::WebView>& webView() const { return webView_; }
    // The page it shows, or the one it was last asked for.
    ui::LoadOutcome loadOutcome() const override { return webView_ ? ui::webPageOutcome(*webView_) : ui::LoadOutcome::notLoaded("it was given no page to load"); }
    const std::shared_ptr<ui::View>& blockerView() const { return blockerView_; }
    const std::shared_ptr<ui::ImageView>& backgroundView() const { return backgroundView_; }

    void loadView() override;
    bool shouldAutorotateToInterfaceOrientation(int) override { return true; }
    void didRotateFromInterfaceOrientation(int fromOrientation) override;

    bool webViewShouldStartLoadWithRequest(ui::WebView&, const ui::WebRequest& request,
                                           ui::WebViewNavigationType type) override;
    void webViewDidStartLoad(ui::WebView&) override;
    void webViewDidFinishLoad(ui::WebView&) override;

    // Hands the PIN to the engine, which fetches the access token off the main thread; the
    // delegate hears the outcome when the reply is in, and the screen closes a second later.
    void gotPin(const std::string& pin);
    // Why the sign-in failed, once the delegate heard OAuthTwitterControllerFailed: the access
    // token exchange's failure, or the user's refusal on the page.
    const std::optional<foundation::Error>& failure() const { return failure_; }
    void denied();
    void cancel();
    // Runs the bundle's jQueryInject script (the landscape one in landscape) when no page loads.
    void performInjection();

private:
    void start();
    void closeAfter(double delay);
    void fadeBlocker(double alpha);
    std::string pinFromPage(const char* elementId);

    std::shared_ptr<OAuthTwitterEngine> engine_;
    std::weak_ptr<OAuthTwitterControllerDelegate> delegate_;
    std::shared_ptr<ui::WebView> webView_;
    std::shared_ptr<ui::NavigationBar> navBar_;
    std::shared_ptr<ui::ImageView> backgroundView_;
    std::shared_ptr<ui::View> blockerView_;
    int orientation_;
    bool loading_ = false;
    bool firstLoad_ = true;
    bool finished_ = false; // an outcome was reported (or is on its way); later pages change nothing
    std::optional<foundation::Error> failure_;
};

} // namespace quillan::social
