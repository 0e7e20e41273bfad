#pragma once
// The base of the SocialNet Connect web dialogs: a framed panel laid over the whole application
// window with a bounce, holding the SocialNet icon, a title, a close button and a web view. It
// loads one of the service's pages, lets the page's own navigation run, opens links the user taps
// in the system's browser, and ends when the page goes to the private "snconnect" scheme:
// "snconnect:cancel" is a cancel, any other "snconnect" address a success. Load failures end it
// with the error, except the interrupted load a handled redirect leaves behind (code 102).
//
// Each outcome (success, cancel or error) is reported once; the dialog then fades out and leaves
// its window. Subclasses supply the page (`load`) and may act on the final address.
//
// Main thread only.

#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Control.h"
#include "platform/ui/LoadOutcome.h"
#include "platform/ui/View.h"
#include "platform/ui/WebView.h"

#include <memory>
#include <optional>
#include <string>

namespace quillan::social {

class SNDialog;
class SNSession;

// Every operation is optional.
class SNDialogDelegate {
public:
    virtual ~SNDialogDelegate() = default;
    virtual void dialogDidSucceed(SNDialog&) {}
    virtual void dialogDidCancel(SNDialog&) {}
    virtual void dialogDidFailWithError(SNDialog&, const foundation::Error&) {}
    // A delegate that answers false keeps a tapped link from opening in the system's browser.
    virtual bool dialogShouldOpenURLInExternalBrowser(SNDialog&, const std::string& /*url*/) { return true; }
};

class SNDialog : public ui::View, public ui::WebViewDelegate {
public:
    static constexpr double kBorderWidth = 10;
    static constexpr double kTitleMarginX = 8;
    static constexpr double kTitleMarginY = 4;
    static constexpr double kPadding = 10;
    static constexpr double kTransitionDuration = 0.3;
    static constexpr const char* kStringBoundary = "9p8hbSri9fIPjVshVpsnXhZlIzIFwuMNDmuw8t5t";

    // The images of the dialogs and the login button, bundle resources.
    static constexpr const char* kIconImage = "SNConnect.bundle/images/fbicon.png";
    static constexpr const char* kCloseImage = "SNConnect.bundle/images/close.png";

    // initWithSession: (with no session, `init`: the shared session).
    explicit SNDialog(std::shared_ptr<SNSession> session = nullptr);
    ~SNDialog() override;

    // Loads the page, fits the dialog to the orientation, lays it out over the key window (or the
    // first window) and bounces it in.
    void show();
    // Loads the address with the query parameters (escaped) and, for a POST, a multipart body of
    // the body parameters; the address becomes the dialog's own loading address.
    void loadURL(const std::string& url, const std::optional<std::string>& method, const foundation::Dictionary& get,
                 const foundation::Dictionary& post);
    void dismissWithSuccess(bool success, bool animated);
    void dismissWithError(const foundation::Error& error, bool animated);
    // The close button: a cancel, faded out.
    void cancel();

    // Hooks for the dialogs built on this one.
    virtual void load() {}
    virtual void dialogWillAppear() {}
    virtual void dialogWillDisappear() {}
    // The page ended at this "snconnect" address; by default a success.
    virtual void dialogDidSucceed(const std::string& url);

    std::shared_ptr<SNDialogDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<SNDialogDelegate> delegate) { delegate_ = std::move(delegate); }
    const std::shared_ptr<SNSession>& session() const { return session_; }
    void setSession(std::shared_ptr<SNSession> session) { session_ = std::move(session); }
    std::string title() const;
    void setTitle(const std::string& title);

    // The parts, for tests and the screen tree.
    const std::shared_ptr<ui::WebView>& webView() const { return webView_; }
    const std::shared_ptr<ui::ActivityIndicatorView>& spinner() const { return spinner_; }
    const std::shared_ptr<ui::ImageView>& iconView() const { return iconView_; }
    const std::shared_ptr<ui::Label>& titleLabel() const { return titleLabel_; }
    const std::shared_ptr<ui::Button>& closeButton() const { return closeButton_; }
    const std::optional<std::string>& loadingURL() const { return loadingURL_; }
    // Why the dialog ended with an error (a page that could not be loaded, a failed request).
    const std::optional<foundation::Error>& failure() const { return failure_; }
    // The last page the dialog asked for ("" before any).
    const std::string& lastURL() const { return lastURL_; }
    // The page as a line: its address while it is the dialog's, and once the dialog has ended,
    // the address it had and how it ended ("... could not be loaded: REASON").
    std::string pageStatus() const;
    // What became of the dialog's page: failed when it ended with an error, still loading, or
    // loaded (a dialog closed by its page's own redirect or the user has nothing more to load).
    ui::LoadOutcome loadOutcome() const;
    int orientation() const { return orientation_; }
    bool isShowingKeyboard() const { return showingKeyboard_; }
    bool isDismissed() const { return dismissed_; }

    // The body of a POST to a page: "--" boundary, then one part per parameter, each followed by a
    // boundary line (no closing "--").
    static foundation::Data generatePostBody(const foundation::Dictionary& params);
    // The rotation for a status-bar orientation.
    static ui::AffineTransform transformForOrientation(int orientation);

    // Web view events.
    bool webViewShouldStartLoadWithRequest(ui::WebView&, const ui::WebRequest& request,
                                           ui::WebViewNavigationType type) override;
    void webViewDidFinishLoad(ui::WebView&) override;
    void webViewDidFailLoadWithError(ui::WebView&, const foundation::Error& error) override;

    void drawRect(ui::GraphicsContext& context, const ui::Rect& rect) override;
    std::string describeProperties() const override;

protected:
    void dismiss(bool animated);
    // Adds the parts as subviews and makes the dialog the web view's delegate (on the first load
    // or show).
    void attachWebView();

    std::shared_ptr<SNSession> session_;

private:
    void sizeToFitOrientation(bool transform);
    void layoutDialog();
    void updateWebOrientation();
    bool shouldRotateToOrientation(int orientation) const;
    void deviceOrientationDidChange();
    void keyboardWillShow();
    void keyboardWillHide();
    void bounceIn();
    void postDismissCleanup();

    std::weak_ptr<SNDialogDelegate> delegate_;
    std::optional<std::string> loadingURL_;
    // The page's address, kept after the dialog has ended.
    std::string lastURL_;
    std::optional<foundation::Error> failure_;
    std::shared_ptr<ui::WebView> webView_;
    std::shared_ptr<ui::ActivityIndicatorView> spinner_;
    std::shared_ptr<ui::ImageView> iconView_;
    std::shared_ptr<ui::Label> titleLabel_;
    std::shared_ptr<ui::Button> closeButton_;
    int orientation_ = 0;
    bool showingKeyboard_ = false;
    bool observing_ = false;
    bool partsInstalled_ = false;
    bool dismissed_ = false;
};

} // namespace quillan::social
