#pragma once
// The SocialNet Connect button: an image that says whether the session is connected; a tap opens
// the login dialog or logs the session out. It watches its session (the shared one unless given
// another) as one of the session's delegates and asks it for the state each time.
//
// Main thread only.

#include "platform/ui/Control.h"
#include "src/social/socialnet/SNSession.h"

#include <memory>
#include <string>

namespace quillan::social {

class SNLoginDialog;

class SNLoginButton : public ui::Control, public SNSessionDelegate {
public:
    enum Style : int { kStyleNormal = 0, kStyleWide = 1 };

    static constexpr const char* kLogoutImage = "SNConnect.bundle/images/logout.png";
    static constexpr const char* kLogoutDownImage = "SNConnect.bundle/images/logout_down.png";
    static constexpr const char* kLoginImage = "SNConnect.bundle/images/login.png";
    static constexpr const char* kLoginDownImage = "SNConnect.bundle/images/login_down.png";
    static constexpr const char* kLogin2Image = "SNConnect.bundle/images/login2.png";
    static constexpr const char* kLogin2DownImage = "SNConnect.bundle/images/login2_down.png";

    // initWithFrame: the button set up on the shared session; an empty frame takes the size of
    // the current image.
    static std::shared_ptr<SNLoginButton> buttonWithFrame(const ui::Rect& frame);
    explicit SNLoginButton(const ui::Rect& frame);
    // Leaves its session's delegate list.
    ~SNLoginButton() override;

    // Set-up after loading from an interface file.
    void awakeFromNib() { initButton(); }

    const std::shared_ptr<SNSession>& session() const { return session_; }
    void setSession(const std::shared_ptr<SNSession>& session);
    int style() const { return style_; }
    void setStyle(int style);
    const std::shared_ptr<ui::ImageView>& imageView() const { return imageView_; }

    // Connected: logs out; otherwise opens the login dialog on the session.
    void touchUpInside();
    // The login dialog the last tap laid over the window (none before a tap).
    std::shared_ptr<SNLoginDialog> lastDialog() const { return lastDialog_; }

    void sessionDidLogin(SNSession&, std::uint64_t uid) override;
    void sessionDidLogout(SNSession&) override;

    void setHighlighted(bool highlighted) override;
    ui::Size sizeThatFits(ui::Size size) const override;
    void layoutSubviews() override;

    bool isAccessibilityElement() const override { return true; }
    std::uint64_t accessibilityTraits() const override;
    std::string accessibilityLabel() const override;

    // The image for the current state, style and highlight (none for an unknown style while
    // disconnected).
    std::shared_ptr<ui::Image> buttonImage() const;

private:
    void initButton();
    void updateImage();

    int style_ = kStyleNormal;
    std::shared_ptr<SNSession> session_;
    std::shared_ptr<SNLoginDialog> lastDialog_;
    std::shared_ptr<ui::ImageView> imageView_;
};

} // namespace quillan::social
