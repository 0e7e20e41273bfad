#pragma once
// The compose-and-post screen that shares one link to Twitter or to SocialNet.
//
// Twitter: the message is the link's title and the link (shortened when long), cut to 140 UTF-16
// units, edited by the user and posted as a status update through the OAuth engine; signing in
// goes through the PIN screen and is remembered in a keychain item.
// SocialNet: the user adds a comment; the link, title, description and thumbnail go as the
// attachment of a stream post through the stream dialog, after a SocialNet Connect login.
//
// The screen's own alerts (data missing, a stream post cancelled) close it when dismissed; an
// alert that tells of a failed sign-in or post leaves it open with its text for another try. Closing restores the
// status bar as it was when the screen was made. Nothing here waits on the network.
//
// Main thread only.

#include "platform/ui/AlertView.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Control.h"
#include "platform/ui/TextInput.h"
#include "src/core/URLDownload.h"
#include "src/screens/ShareViewController.h"
#include "src/social/ShareSettings.h"
#include "src/social/socialnet/SNLoginDialog.h"
#include "src/social/socialnet/SNLoginButton.h"
#include "src/social/socialnet/SNRequest.h"
#include "src/social/socialnet/SNSession.h"
#include "src/social/twitter/OAuthTwitterController.h"
#include "src/social/twitter/OAuthTwitterEngine.h"

#include <memory>
#include <optional>
#include <string>

namespace quillan::social {

class ShareViewController : public screens::ShareViewController,
                            public SNSessionDelegate,
                            public SNDialogDelegate,
                            public SNRequestDelegate,
                            public ui::AlertViewDelegate,
                            public ui::TextViewDelegate,
                            public OAuthTwitterControllerDelegate,
                            public OAuthTwitterEngineDelegate {
public:
    // initWithServiceType:title:url: — 0 Twitter, 1 SocialNet (any other type builds neither
    // service's controls).
    static std::shared_ptr<ShareViewController> create(int serviceType, const std::string& title,
                                                       const std::string& url);
    ShareViewController(int serviceType, std::string title, std::string url);
    // Leaves its session's delegate list.
    ~ShareViewController() override;

    std::shared_ptr<ui::TextView> messageView() override { return messageView_; }

    // Fields.
    int shareServiceType() const { return serviceType_; }
    const std::string& linkTitle() const { return title_; }
    const std::string& linkUrl() const { return url_; }
    const std::string& defaultURL() const { return defaultURL_; }
    const ShareCredentials& credentials() const { return credentials_; }
    bool hiddenStatusBar() const { return hiddenStatusBar_; }
    bool isLoggedInToTwitter() const { return loggedInToTwitter_; }
    const std::shared_ptr<SNSession>& session() const { return session_; }
    const std::shared_ptr<OAuthTwitterEngine>& engine() const { return engine_; }
    const std::shared_ptr<ui::NavigationBar>& titleBar() const { return titleBar_; }
    const std::shared_ptr<ui::Toolbar>& toolBar() const { return toolBar_; }
    const std::shared_ptr<ui::BarButtonItem>& sendButton() const { return sendButton_; }
    const std::shared_ptr<ui::BarButtonItem>& cancelButton() const { return cancelButton_; }
    const std::shared_ptr<ui::BarButtonItem>& spaceButton() const { return spaceButton_; }
    const std::shared_ptr<ui::BarButtonItem>& loginButton() const { return loginButton_; }
    const std::shared_ptr<ui::Label>& messageTitleLabel() const { return messageTitleLabel_; }
    const std::shared_ptr<ui::Label>& characterCountLabel() const { return characterCountLabel_; }
    const std::shared_ptr<ui::Label>& staticUpdateLabel() const { return staticUpdateLabel_; }
    // The stream dialog of the last post, while it may still report.
    const std::shared_ptr<SNStreamDialog>& streamDialog() const { return streamDialog_; }
    bool isSendButtonShown() const;

    // Actions.
    void send();
    void cancel();
    void twitterLoginTapped();
    void showSendButton(bool show, bool animated);
    void postTweet();
    void postSocialNetFeed();

    // Life cycle.
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    std::string describeController() const override;
    // What became of the sign-in and the post: the login page or sign-in screen it opened, else
    // the last failure it told of.
    ui::LoadOutcome loadOutcome() const override;

    // Delegates.
    void textViewDidChange(ui::TextView&) override;
    void alertViewDidDismissWithButtonIndex(ui::AlertView&, int) override;
    void sessionDidLogin(SNSession& session, std::uint64_t uid) override;
    void sessionDidLogout(SNSession& session) override;
    // A login that failed (rather than being cancelled) is said with its reason.
    void sessionDidNotLogin(SNSession& session) override;
    void requestDidLoad(SNRequest& request, const foundation::Value& result) override;
    void dialogDidSucceed(SNDialog&) override;
    void dialogDidCancel(SNDialog&) override;
    void dialogDidFailWithError(SNDialog&, const foundation::Error& error) override;
    void OAuthTwitterControllerAuthenticatedWithUsername(OAuthTwitterController&,
                                                         const std::optional<std::string>& username) override;
    void OAuthTwitterControllerFailed(OAuthTwitterController&) override;
    void OAuthTwitterControllerCanceled(OAuthTwitterController&) override;
    void storeCachedTwitterOAuthData(const std::string& data, const std::string& username) override;
    std::optional<std::string> cachedTwitterOAuthDataForUsername(const std::optional<std::string>& username) override;
    void requestSucceeded(const std::string& identifier) override;
    void requestFailed(const std::string& identifier, const foundation::Error& error) override;
    // The shortener's reply (or what arrived before a failure).
    void receivedData(const std::optional<foundation::Data>& data);

    // The stored Twitter access-token reply ("" when none); a value an older version left in the
    // user defaults moves to the keychain on first read.
    static std::string storedTwitterAuthData();
    static void setStoredTwitterAuthData(const std::optional<std::string>& data);

protected:
    // The Twitter engine of a new sign-in, given the consumer key and secret.
    virtual std::shared_ptr<OAuthTwitterEngine> makeTwitterEngine();

private:
    std::shared_ptr<ShareViewController> self();
    void setUpTwitter();
    void shortenUrl(const std::string& link);
    void finishSetup(const std::string& link);
    void showLogin(const std::string& text);
    void continueLogin(const std::string& text, const std::optional<foundation::Error>& failure);
    // A failure the user is told of; unlike the screen's other alerts it does not close it.
    void showFailure(const std::string& title, const std::string& message);
    std::string failure_; // the last failure told of
    void twitterSignOut();
    void setUpSocialNet();
    void layoutSocialNet();
    void showAlert(const std::string& title, const std::string& message);

    std::string defaultURL_;
    ShareCredentials credentials_;
    bool hiddenStatusBar_ = false;
    bool loggedInToTwitter_ = false;
    bool exchangingToken_ = false;
    std::shared_ptr<SNSession> session_;
    std::shared_ptr<OAuthTwitterEngine> engine_;
    std::shared_ptr<core::URLDownload> download_;
    std::shared_ptr<SNRequest> nameRequest_;
    std::shared_ptr<SNStreamDialog> streamDialog_;

    std::shared_ptr<ui::NavigationBar> titleBar_;
    std::shared_ptr<ui::Toolbar> toolBar_;
    std::shared_ptr<ui::BarButtonItem> sendButton_, cancelButton_, spaceButton_, loginButton_;
    std::shared_ptr<ui::TextView> messageView_;
    std::shared_ptr<ui::Label> messageTitleLabel_;
    std::shared_ptr<ui::Label> characterCountLabel_;
    std::shared_ptr<ui::Label> staticUpdateLabel_;
};

// Makes this screen the one the entry screen and the in-app browser create.
void installShareScreen();

} // namespace quillan::social
