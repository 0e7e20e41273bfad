#pragma once
// Main thread only.
// The login screen that may stand before the tabs: it posts a user name and password to the
// configured login address; a positive JSON reply lets the launch go on and may carry the key
// message modules encrypt with, which is kept in the keychain item.

#include "platform/ui/AlertView.h"
#include "platform/ui/Control.h"
#include "platform/ui/TextInput.h"
#include "platform/ui/ViewController.h"
#include "src/net/HTTPRequest.h"
#include "src/screens/SmallViews.h"

#include <cstddef>
#include <memory>
#include <string>

namespace quillan::screens {

// The keychain item the message screens read their key from.
inline constexpr const char* kMessageKeyKeychainIdentifier = "_ougcyjhvhmr_zpbwzz_ymn";
inline constexpr const char* kMessageKeyKeychainAccount = "Messge_Send";
inline constexpr const char* kEncryptionKeySetDefaultsKey = "encryption_key_set";

class LoginViewController;

class LoginViewControllerDelegate {
public:
    virtual ~LoginViewControllerDelegate() = default;
    virtual void loginViewController(LoginViewController& controller, bool didAuthenticate) = 0;
};

class LoginViewController : public ui::ViewController,
                            public ui::AlertViewDelegate,
                            public ui::TextFieldDelegate,
                            public net::HTTPRequestDelegate {
public:
    // The most of a reply the screen takes. A reply says "authenticated" and may carry a 16-byte
    // key in Base64, some 60 bytes in all; 64 KiB leaves room for whatever else a server adds. A
    // longer one fails the login as soon as its length is known, and says so.
    static constexpr std::size_t kMaximumReplyLength = 64 * 1024;

    LoginViewController();
    ~LoginViewController() override;

    const std::string& loginURL() const { return loginURL_; }
    void setLoginURL(std::string url) { loginURL_ = std::move(url); }
    std::shared_ptr<LoginViewControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<LoginViewControllerDelegate> delegate) { delegate_ = std::move(delegate); }

    std::shared_ptr<ui::TextField> usernameField() const { return usernameField_; }
    std::shared_ptr<ui::TextField> passwordField() const { return passwordField_; }
    std::shared_ptr<ui::AlertView> loginFailedAlertView() const { return loginFailedAlertView_; }
    // The progress panel while a login request runs; none otherwise.
    std::shared_ptr<SendingMessageView> loginInProgressView() const { return loginInProgressView_; }

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    bool textFieldShouldReturn(ui::TextField& field) override;
    bool textFieldShouldEndEditing(ui::TextField&) override { return true; }

    void loginWithUsername(const std::string& username, const std::string& password);
    void requestFinished(const net::HTTPRequestPtr& request) override;
    void requestFailed(const net::HTTPRequestPtr& request) override;
    // Keeps the key a reply brings when it is one a message can be encrypted with (keyProblem says
    // why not otherwise) and sets the "encryption_key_set" flag to whether it was kept.
    void processLoginInfo(const foundation::Dictionary& info);
    void loginFailed();
    // Why the last login that went through left the message key unset ("the login brought no key
    // for them", a key that cannot be used), or "" when it brought a key that was kept.
    const std::string& keyProblem() const { return keyProblem_; }
    // Loading while a login request runs; failed, with why, when the last did not go through.
    ui::LoadOutcome loadOutcome() const override;

private:
    void removeProgressPanel();
    // A login no server was asked to take: its alert and outcome say why, never a wrong password.
    void loginNotMade(const std::string& why);
    void showFailure(const std::string& message);

    std::shared_ptr<ui::TextField> usernameField_;
    std::shared_ptr<ui::TextField> passwordField_;
    std::shared_ptr<ui::AlertView> loginFailedAlertView_;
    std::shared_ptr<SendingMessageView> loginInProgressView_;
    std::string loginURL_;
    std::weak_ptr<LoginViewControllerDelegate> delegate_;
    net::HTTPRequestPtr request_;
    bool failed_ = false;
    // Why the last login did not go through ("" when it is not known): the alert says only that
    // the name or password was wrong, whatever the cause.
    std::string failureCause_;
    // Why the last login could not be made at all, or "".
    std::string notMade_;
    std::string keyProblem_;
};

} // namespace quillan::screens
