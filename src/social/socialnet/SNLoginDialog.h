#pragma once
// The SocialNet Connect steps that happen on the service's own pages:
// - SNLoginDialog: the user signs in on "/login.php"; the page hands back an auth token, which the
//   dialog exchanges for a session ("socialnet.auth.getSession", or a GET to the session proxy)
//   and starts on the session, whose delegates then hear sessionDidLogin.
// - SNPermissionDialog: asks for one extended permission on "/connect/prompt_permission.php";
//   for "offline_access" it goes on to the login page for a new session.
// - SNStreamDialog: the publish page "/connect/prompt_feed.php" for a stream post.
//
// Main thread only.

#include "platform/foundation/RunLoop.h"
#include "src/social/socialnet/SNDialog.h"
#include "src/social/socialnet/SNRequest.h"

#include <memory>
#include <string>

namespace quillan::social {

class SNLoginDialog : public SNDialog, public SNRequestDelegate {
public:
    explicit SNLoginDialog(std::shared_ptr<SNSession> session = nullptr);
    // Leaves its session request without a delegate.
    ~SNLoginDialog() override;

    void load() override { loadLoginPage(); }
    void loadLoginPage();
    // The login page ended at this address: its query's "auth_token" is exchanged for a session;
    // without one the dialog stays.
    void dialogDidSucceed(const std::string& url) override;
    void connectToGetSession(const std::string& token);
    void dialogWillDisappear() override;

    void requestDidLoad(SNRequest&, const foundation::Value& result) override;
    void requestDidFailWithError(SNRequest&, const foundation::Error& error) override;

    const std::shared_ptr<SNRequest>& getSessionRequest() const { return getSessionRequest_; }
    // The token in a success address's query: the text after "auth_token=" up to the next "&".
    static std::optional<std::string> authTokenOfURL(const std::string& url);

private:
    std::shared_ptr<SNRequest> getSessionRequest_;
};

class SNPermissionDialog : public SNLoginDialog {
public:
    static constexpr double kRedirectDelay = 0.01;

    explicit SNPermissionDialog(std::shared_ptr<SNSession> session = nullptr);
    ~SNPermissionDialog() override;

    const std::string& permission() const { return permission_; }
    void setPermission(std::string permission) { permission_ = std::move(permission); }

    void load() override;
    bool webViewShouldStartLoadWithRequest(ui::WebView& webView, const ui::WebRequest& request,
                                           ui::WebViewNavigationType type) override;
    void dialogDidSucceed(const std::string& url) override;
    // Switches to the login page after a short delay, once the permission page has let go.
    void redirectToLogin();
    void redirectToLoginDelayed();
    bool hasPendingRedirect() const { return redirectTimer_ != nullptr; }
    const std::shared_ptr<foundation::Timer>& redirectTimer() const { return redirectTimer_; }

private:
    std::string permission_;
    std::shared_ptr<foundation::Timer> redirectTimer_;
    bool showingLogin_ = false;
};

class SNStreamDialog : public SNDialog {
public:
    explicit SNStreamDialog(std::shared_ptr<SNSession> session = nullptr);

    const std::string& attachment() const { return attachment_; }
    void setAttachment(std::string text) { attachment_ = std::move(text); }
    const std::string& actionLinks() const { return actionLinks_; }
    void setActionLinks(std::string text) { actionLinks_ = std::move(text); }
    const std::string& targetId() const { return targetId_; }
    void setTargetId(std::string text) { targetId_ = std::move(text); }
    const std::string& userMessagePrompt() const { return userMessagePrompt_; }
    void setUserMessagePrompt(std::string text) { userMessagePrompt_ = std::move(text); }
    const std::string& messageInForm() const { return message_; }
    void setMessageInForm(std::string text) { message_ = std::move(text); }

    void load() override;

private:
    std::string attachment_;
    std::string actionLinks_;
    std::string targetId_;
    std::string userMessagePrompt_;
    std::string message_;
};

} // namespace quillan::social
