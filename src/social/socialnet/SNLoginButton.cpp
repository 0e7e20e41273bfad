/*
 * Draws the connect button and keeps its picture in step with its session. The connected state,
 * the style and the highlight together choose the image, and a change to any of them, or a new
 * session, ends in updateImage(), which works the choice out afresh. Set-up has to run on a button
 * already owned by a shared_ptr, because joining the session's delegates goes through
 * shared_from_this(). A tap logs a connected session out or shows a new login dialog on a
 * disconnected one.
 */
#include "src/social/socialnet/SNLoginButton.h"

#include "platform/foundation/Bundle.h"
#include "src/social/socialnet/SNLoginDialog.h"

namespace quillan::social {

namespace {

// The image and button traits, when the platform exports them (looked up once).
std::uint64_t platformButtonTraits() {
    static const std::uint64_t traits = [] {
        std::uint64_t t = ui::kAccessibilityTraitNone;
        auto image = ui::accessibilityTraitNamed("UIAccessibilityTraitImage");
        auto button = ui::accessibilityTraitNamed("UIAccessibilityTraitButton");
        // Both traits are added or neither: if just one name resolves, t stays
        // kAccessibilityTraitNone.
        if (image && button) t = *image | *button;
        return t;
    }();
    return traits;
}

} // namespace

std::shared_ptr<SNLoginButton> SNLoginButton::buttonWithFrame(const ui::Rect& frame) {
    auto button = std::make_shared<SNLoginButton>(frame);
    // Kept out of the constructor, where shared_from_this() does not work yet.
    button->initButton();
    // Comes after the set-up because sizeThatFits() measures the image that the set-up has chosen.
    if (frame.isEmpty()) button->sizeToFit();
    return button;
}

SNLoginButton::SNLoginButton(const ui::Rect& frame) : ui::Control(frame) {}

SNLoginButton::~SNLoginButton() {
    // Removal goes by raw pointer, since no shared_ptr to this object can be made during
    // destruction.
    if (session_) session_->delegates().removeObject(this);
}

void SNLoginButton::initButton() {
    style_ = kStyleNormal;
    // A second set-up reuses the image view, and the old tap target is removed below, so one tap
    // still runs touchUpInside() once.
    if (!imageView_) {
        imageView_ = std::make_shared<ui::ImageView>(ui::Rect());
        imageView_->setContentMode(ui::ContentMode::Center);
        addSubview(imageView_);
    }
    setBackgroundColor(ui::Color::clearColor());
    removeTarget(this, ui::kControlEventTouchUpInside);
    // The action lives in this control and dies with it.
    addTarget(this, [this](const std::shared_ptr<ui::Control>&) { touchUpInside(); }, ui::kControlEventTouchUpInside);
    setSession(SNSession::session());
}

void SNLoginButton::setSession(const std::shared_ptr<SNSession>& session) {
    if (session == session_) return;
    // The old session is left before the new one is joined, so callbacks come from one session at
    // a time.
    if (session_) session_->delegates().removeObject(this);
    session_ = session;
    if (session_) session_->delegates().addObject(std::static_pointer_cast<SNLoginButton>(shared_from_this()));
    updateImage();
}

void SNLoginButton::setStyle(int style) {
    style_ = style;
    updateImage();
}

std::shared_ptr<ui::Image> SNLoginButton::buttonImage() const {
    const bool down = isHighlighted();
    // The style counts only while disconnected. For example, a disconnected kStyleWide button that
    // is held down shows login2_down.png, but once connected it shows logout_down.png.
    if (session_ && session_->isConnected()) return ui::Image::imageNamed(down ? kLogoutDownImage : kLogoutImage);
    if (style_ == kStyleNormal) return ui::Image::imageNamed(down ? kLoginDownImage : kLoginImage);
    if (style_ == kStyleWide) return ui::Image::imageNamed(down ? kLogin2DownImage : kLogin2Image);
    return nullptr;
}

void SNLoginButton::updateImage() {
    if (imageView_) imageView_->setImage(buttonImage());
}

void SNLoginButton::touchUpInside() {
    // Keeps the button alive to the end of the tap, even if a callback along the way drops the
    // last other reference.
    auto keep = shared_from_this();
    if (!session_) return;
    if (session_->isConnected()) {
        session_->logout();
        return;
    }
    auto dialog = std::make_shared<SNLoginDialog>(session_);
    lastDialog_ = dialog;
    dialog->show();
}

void SNLoginButton::sessionDidLogin(SNSession&, std::uint64_t) { updateImage(); }
void SNLoginButton::sessionDidLogout(SNSession&) { updateImage(); }

void SNLoginButton::setHighlighted(bool highlighted) {
    ui::Control::setHighlighted(highlighted);
    updateImage();
}

ui::Size SNLoginButton::sizeThatFits(ui::Size) const {
    auto image = imageView_ ? imageView_->image() : nullptr;
    return image ? image->size() : ui::Size{};
}

void SNLoginButton::layoutSubviews() {
    if (imageView_) imageView_->setFrame(bounds());
}

std::uint64_t SNLoginButton::accessibilityTraits() const {
    return ui::Control::accessibilityTraits() | platformButtonTraits();
}

std::string SNLoginButton::accessibilityLabel() const {
    if (session_ && session_->isConnected()) return foundation::localizedString("Disconnect from SocialNet", "");
    return foundation::localizedString("Connect to SocialNet", "");
}

} // namespace quillan::social
