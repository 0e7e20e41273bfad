/*
 * Puts a community's profile, login and composer on screen, and turns service results into alerts
 * and short explanations. The profile is the hub: it presents the other two modally and gets
 * nothing back from them, but makes a new service on each viewWillAppear, asks it whether a member
 * is logged in, and loads the profile again if so. Requests go out through a screen's service and
 * their outcome arrives in serviceCallBack. Login and profile also keep the last failure as text,
 * which loadOutcome reports after the alert is gone.
 */
#include "src/social/ning/NingScreens.h"

#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Application.h"
#include "platform/ui/Image.h"
#include "platform/ui/ViewController.h"

#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace quillan::social {

using foundation::Dictionary;
using foundation::Value;

namespace {

// The pointer leads into the entry, so it must not outlive that dictionary. A missing key and a
// value of another type both give null, so callers need just one check.
const std::string* entryString(const Dictionary& entry, const char* key) {
    const Value* v = entry.find(key);
    return v && v->isString() ? v->string() : nullptr;
}

// Gives null for an unreadable reply, a missing "entry" or one that is not a dictionary. The
// result points into the reply, which has to stay alive while it is used.
const Dictionary* entryOf(const std::optional<Dictionary>& reply) {
    if (!reply) return nullptr;
    const Value* v = reply->find("entry");
    return v && v->isDictionary() ? v->dictionary() : nullptr;
}

std::shared_ptr<ui::Button> makeButton(const std::string& title, const ui::Rect& frame) {
    auto button = std::make_shared<ui::Button>(ui::ButtonType::RoundedRect, frame);
    button->setTitle(title);
    return button;
}

// A button that does not exist yet counts as disabled.
std::string enabledText(const std::shared_ptr<ui::Button>& button) {
    return button && button->isEnabled() ? "" : " (disabled)";
}

} // namespace

// ---- Shared ----

void showNingErrorAlert(screens::MasterController& screen, const foundation::Error& error) {
    // Not every error carries a failure reason, so a fixed title stands in for an empty one.
    std::string title = localizedFailureReason(error);
    if (title.empty()) title = "Connection Failed";
    screen.showAlertView(title, error.localizedDescription());
}

// A reply that was read but has no string "reason" gives an alert with the title alone; the fixed
// sentence is kept for a reply that could not be read at all.
void showNingRefusalAlert(screens::MasterController& screen, const std::optional<Dictionary>& reply) {
    std::string reason;
    if (reply) {
        if (const Value* v = reply->find("reason"); v && v->isString()) reason = *v->string();
    } else {
        reason = "The community service sent a reply that could not be read.";
    }
    screen.showAlertView(kNingAPIErrorTitle, reason);
}

// Strict on purpose of type: a "success" holding the text "true" or the number 1 is not a boolean
// and counts as a refusal, as does a missing reply.
bool ningReplySucceeded(const std::optional<Dictionary>& reply) {
    if (!reply) return false;
    const Value* v = reply->find("success");
    return v && v->isBoolean() && v->boolValue();
}

// The error is tested first because a call that failed on the way may have no reply, and would
// otherwise be reported as an unreadable one.
bool showNingFailure(screens::MasterController& screen, const NingServiceResult& result) {
    if (result.error) {
        showNingErrorAlert(screen, *result.error);
        return true;
    }
    if (ningReplySucceeded(result.response)) return false;
    showNingRefusalAlert(screen, result.response);
    return true;
}

// Follows the same order as showNingFailure, error first and then the reply, so the stored text
// and the alert agree on which kind of failure it was. Unlike the alert, it adds the HTTP status.
std::string ningFailureReason(const NingServiceResult& result) {
    if (result.error) {
        const std::string title = localizedFailureReason(*result.error);
        const std::string description = result.error->localizedDescription();
        // An error whose reason and description are the same text is written once, not as "X: X".
        return title.empty() || title == description ? description : title + ": " + description;
    }
    if (ningReplySucceeded(result.response)) return "";
    std::string reason;
    if (result.response) {
        if (const Value* v = result.response->find("reason"); v && v->isString()) reason = *v->string();
    } else {
        reason = "The community service sent a reply that could not be read.";
    }
    // Statuses from 400 up add the server's answer. With reason "Not allowed" and status 403 the
    // result is "Ning API Error: Not allowed (...)", the brackets holding the text for 403;
    // without a reason that text stands alone after the title.
    if (result.statusCode >= 400) {
        const std::string status = ui::serverAnsweredReason(result.statusCode);
        reason = reason.empty() ? status : reason + " (" + status + ")";
    }
    return std::string(kNingAPIErrorTitle) + (reason.empty() ? "" : ": " + reason);
}

// Meant for a login already known to have failed: it does not look at "success", and its last line
// takes for granted that no login came of the reply. The most telling cause wins: connection
// error, then the server's reason with its status, then the status alone, then the state of the
// reply.
std::string ningLoginFailureCause(const NingServiceResult& result) {
    if (result.error) {
        std::string cause = result.error->localizedDescription();
        // An error may wrap a deeper one that says more. Its description is added in brackets,
        // unless the outer text already contains it.
        if (const Value* under = result.error->userInfo.find(foundation::kUnderlyingErrorKey); under && under->isDictionary()) {
            const std::string deeper = (*under)[foundation::kLocalizedDescriptionKey].stringValue();
            if (!deeper.empty() && cause.find(deeper) == std::string::npos) cause += " (" + deeper + ")";
        }
        return cause;
    }
    std::string reason;
    if (result.response) {
        if (const Value* v = result.response->find("reason"); v && v->isString()) reason = *v->string();
    }
    // Below 400 the status explains nothing, so it stays empty and the choice falls to the reason
    // or to the reply itself.
    std::string status = result.statusCode >= 400 ? ui::serverAnsweredReason(result.statusCode) : "";
    if (!reason.empty()) return status.empty() ? reason : status + ": " + reason;
    if (!status.empty()) return status;
    // No reason and no error status are left here, so what remains to tell apart is a reply that
    // could not be read and one that was read but gave no login.
    if (!result.response) return "the server's reply could not be read";
    return "the server's reply holds no login token";
}

std::optional<std::string> ningMemberSinceYear(const std::string& createdDate) {
    if (!foundation::mayReadAsDate(createdDate)) return std::nullopt;
    // The reply writes UTC as "Z", which the pattern's zone field reads as "GMT".
    const std::string text = foundation::replacingOccurrences(createdDate, "Z", "GMT");
    // Both formatters share this status. ICU leaves a failure already recorded in place, so one
    // check after the second constructor covers both.
    UErrorCode status = U_ZERO_ERROR;
    // The fixed POSIX locale keeps the device's language and region from changing how digits and
    // fields are read or written.
    icu::Locale posix("en_US_POSIX");
    icu::SimpleDateFormat in(icu::UnicodeString::fromUTF8("yyyy-MM-dd'T'HH:mm:ss.SSSZZZ"), posix, status);
    icu::SimpleDateFormat out(icu::UnicodeString::fromUTF8("yyyy"), posix, status);
    if (U_FAILURE(status)) return std::nullopt;
    // Strict parsing turns down impossible fields, such as month 13, which lenient parsing would
    // roll over into the next year.
    in.setLenient(false);
    // The year is the one on the device's calendar: "2009-01-01T02:00:00.000Z" gives 2008 in a
    // zone five hours behind UTC. The formatter takes ownership of the zone, so it must not be
    // deleted here.
    out.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(foundation::systemTimeZoneName())));
    icu::ParsePosition position(0);
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(text);
    const UDate date = in.parse(source, position);
    // Parsing stops quietly at the first character it does not need, so the end position is
    // compared with the length to reject a date with text after it.
    if (position.getErrorIndex() >= 0 || position.getIndex() != source.length()) return std::nullopt;
    icu::UnicodeString year;
    out.format(date, year);
    std::string result;
    year.toUTF8String(result);
    return result;
}

// ---- Login ----

NingLoginViewController::NingLoginViewController() : MasterController("NingLoginViewController", "") {}

// Only builds the views; the button actions and text field delegates are attached in viewDidLoad.
void NingLoginViewController::loadView() {
    auto root = std::make_shared<ui::View>(ui::Screen::mainScreen().applicationFrame());
    root->setBackgroundColor(ui::Color::whiteColor());
    setView(root);
    usernameField_ = std::make_shared<ui::TextField>(ui::Rect(20, 40, 280, 31));
    usernameField_->setPlaceholder("Email");
    usernameField_->setBorderStyle(ui::TextBorderStyle::RoundedRect);
    usernameField_->setKeyboardType(ui::KeyboardType::EmailAddress);
    usernameField_->setAutocapitalizationType(ui::TextAutocapitalizationType::None);
    passwordField_ = std::make_shared<ui::TextField>(ui::Rect(20, 80, 280, 31));
    passwordField_->setPlaceholder("Password");
    passwordField_->setBorderStyle(ui::TextBorderStyle::RoundedRect);
    passwordField_->setSecureTextEntry(true);
    loginButton_ = makeButton("Login", ui::Rect(20, 130, 135, 37));
    cancelButton_ = makeButton("Cancel", ui::Rect(165, 130, 135, 37));
    registerButton_ = makeButton("Register", ui::Rect(20, 180, 280, 37));
    // Just the size of this frame matters, since viewDidLoad places the view. It is left out of
    // the list below and added there, after the fields and buttons, so that it lies on top of
    // them.
    activityView_ = std::make_shared<ui::ActivityIndicatorView>(ui::Rect(0, 0, 100, 100));
    for (const std::shared_ptr<ui::View>& v : std::vector<std::shared_ptr<ui::View>>{
             usernameField_, passwordField_, loginButton_, cancelButton_, registerButton_})
        root->addSubview(v);
}

void NingLoginViewController::viewDidLoad() {
    MasterController::viewDidLoad();
    auto self = std::static_pointer_cast<NingLoginViewController>(shared_from_this());
    // The button handlers hold the screen weakly. The screen owns the buttons and the buttons own
    // the handlers, so a strong pointer would form a cycle and the screen would never be freed.
    std::weak_ptr<NingLoginViewController> weak = self;
    loginButton_->addTarget(this, [weak](const auto&) { if (auto s = weak.lock()) s->loginButtonPressed(); },
                            ui::kControlEventTouchUpInside);
    cancelButton_->addTarget(this, [weak](const auto&) { if (auto s = weak.lock()) s->cancelButtonPressed(); },
                             ui::kControlEventTouchUpInside);
    registerButton_->addTarget(this, [weak](const auto&) { if (auto s = weak.lock()) s->registerButtonPressed(); },
                               ui::kControlEventTouchUpInside);
    // The activity view: centred, its size kept, round corners, hidden until a login is on its way.
    const ui::Rect size = activityView_->frame();
    activityView_->setCenter(view()->center());
    activityView_->setFrame(ui::Rect(activityView_->frame().x(), activityView_->frame().y(), size.width(), size.height()));
    activityView_->layer().cornerRadius = 12;
    // Without masking, the corner radius would not clip what is drawn inside the view.
    activityView_->layer().masksToBounds = true;
    activityView_->setHidden(true);
    view()->addSubview(activityView_);
    usernameField_->setDelegate(std::weak_ptr<ui::TextFieldDelegate>(self));
    passwordField_->setDelegate(std::weak_ptr<ui::TextFieldDelegate>(self));
}

void NingLoginViewController::viewWillAppear(bool animated) {
    MasterController::viewWillAppear(animated);
    // Cancelled before the pointer is replaced, because afterwards the screen has no hold on the
    // old service's request.
    if (ningService_) ningService_->cancelRequest();
    ningService_ = NingDomainService::create();
    ningService_->setDelegate(std::weak_ptr<NingDomainServiceDelegate>(
        std::static_pointer_cast<NingLoginViewController>(shared_from_this())));
}

// Does nothing until viewWillAppear has made the service. The old failure is cleared first, so
// that loadOutcome does not report it while the new try is running; serviceCallBack hides the
// activity view again.
void NingLoginViewController::loginButtonPressed() {
    if (!ningService_) return;
    loginFailure_.clear();
    activityView_->setHidden(false);
    ningService_->loginWithUsername(usernameField_->text(), passwordField_->text());
}

// Drops a login still on its way before closing, so the screen does not leave with its request
// running.
void NingLoginViewController::cancelButtonPressed() {
    if (ningService_) ningService_->cancelRequest();
    dismissModalViewControllerAnimated(true);
}

void NingLoginViewController::registerButtonPressed() {
    if (ningService_) ui::Application::sharedApplication().openURL(ningService_->registrationUrlString());
}

// Both fields use this delegate, so Return in either one, the email field included, submits the
// login at once.
bool NingLoginViewController::textFieldShouldReturn(ui::TextField& field) {
    field.resignFirstResponder();
    loginButtonPressed();
    return true;
}

// A tap that reaches the screen itself puts the keyboard away, whichever field had it.
void NingLoginViewController::touchesEnded(const ui::TouchSet& touches, const ui::Event& event) {
    usernameField_->resignFirstResponder();
    passwordField_->resignFirstResponder();
    MasterController::touchesEnded(touches, event);
}

// Success is judged by the service's login state and not by the result, so a reply without an
// error that leaves nobody logged in is still treated as a failure.
void NingLoginViewController::serviceCallBack(const NingServiceResult& result) {
    activityView_->setHidden(true);
    if (ningService_ && ningService_->userIsLoggedin()) {
        // The profile refreshes as it appears again.
        dismissModalViewControllerAnimated(true);
        return;
    }
    // A community that cannot be used says why; any other failure is a failed login. The fields
    // keep what was typed.
    if (result.error && result.error->domain == kNingServiceErrorDomain) {
        showNingErrorAlert(*this, *result.error);
        loginFailure_ = result.error->localizedDescription();
    } else {
        showAlertView(kNingInvalidLoginTitle, kNingInvalidLoginMessage);
        // The alert stays general, while the cause goes only into loginFailure_. With the cause
        // "no network" the text reads "Invalid Login: Could not login into this network at this
        // time. (no network)".
        const std::string cause = ningLoginFailureCause(result);
        loginFailure_ = std::string(kNingInvalidLoginTitle) + ": " + kNingInvalidLoginMessage +
                        (cause.empty() ? "" : " (" + cause + ")");
    }
}

// Before the first try, during one and after a success the text is empty, and all three count as
// loaded.
screens::LoadOutcome NingLoginViewController::loadOutcome() const {
    if (loginFailure_.empty()) return screens::LoadOutcome::loaded();
    return screens::LoadOutcome::failed("", loginFailure_, "log in");
}

std::vector<std::string> NingLoginViewController::summaryLines() const {
    std::vector<std::string> lines;
    // The fields and buttons exist only once loadView has run, so reading them earlier would
    // follow null pointers.
    if (!isViewLoaded()) return lines;
    // The password is given by its length alone: "abc" appears as "3 characters, hidden". The
    // length counts UTF-16 units, so a character outside the basic plane counts as two.
    lines.push_back("fields: " + usernameField_->placeholder() + " \"" + usernameField_->text() + "\", " +
                    passwordField_->placeholder() + " (" +
                    std::to_string(foundation::utf16Length(passwordField_->text())) + " characters, hidden)");
    lines.push_back("buttons: " + loginButton_->currentTitle() + ", " + cancelButton_->currentTitle() + ", " +
                    registerButton_->currentTitle());
    if (ningService_) lines.push_back("registration page: " + ningService_->registrationUrlString());
    lines.push_back(std::string("activity ") + (activityView_->isHidden() ? "hidden" : "shown"));
    return lines;
}

// ---- Profile ----

NingProfileViewController::NingProfileViewController()
    : MasterController("NingProfileViewController", ""), imagePicker_(std::make_shared<ui::ImagePickerController>()) {}

void NingProfileViewController::loadView() {
    auto root = std::make_shared<ui::View>(ui::Screen::mainScreen().applicationFrame());
    root->setBackgroundColor(ui::Color::whiteColor());
    setView(root);
    profileImageView_ = std::make_shared<ui::ImageView>(ui::Rect(20, 20, 80, 80));
    usernameLabel_ = std::make_shared<ui::Label>(ui::Rect(110, 30, 190, 24));
    memberSinceLabel_ = std::make_shared<ui::Label>(ui::Rect(110, 60, 190, 20));
    statusMessageBackgroundView_ = std::make_shared<ui::View>(ui::Rect(20, 110, 280, 70));
    // This frame is relative to the background view: (10, 5) inside a view at (20, 110) puts the
    // label at (30, 115) on the screen's root view.
    statusMessageLabel_ = std::make_shared<ui::Label>(ui::Rect(10, 5, 260, 60));
    statusMessageLabel_->setNumberOfLines(3);
    statusMessageBackgroundView_->addSubview(statusMessageLabel_);
    // One button serves for both login and logout. "Login" is just the starting title;
    // viewWillAppear sets the one that fits.
    logoutButton_ = makeButton("Login", ui::Rect(20, 190, 280, 37));
    updateStatusButton_ = makeButton("Update Status", ui::Rect(20, 235, 280, 37));
    addBlogPostButton_ = makeButton("Add Blog Post", ui::Rect(20, 280, 280, 37));
    uploadPictureButton_ = makeButton("Upload Picture", ui::Rect(20, 325, 280, 37));
    for (const std::shared_ptr<ui::View>& v : std::vector<std::shared_ptr<ui::View>>{
             profileImageView_, usernameLabel_, memberSinceLabel_, statusMessageBackgroundView_, logoutButton_,
             updateStatusButton_, addBlogPostButton_, uploadPictureButton_})
        root->addSubview(v);
}

void NingProfileViewController::viewDidLoad() {
    MasterController::viewDidLoad();
    auto self = std::static_pointer_cast<NingProfileViewController>(shared_from_this());
    std::weak_ptr<NingProfileViewController> weak = self;
    // The picker is made in the constructor, but its delegate has to wait until now:
    // shared_from_this works only once a shared_ptr owns the screen.
    imagePicker_->setDelegate(std::weak_ptr<ui::ImagePickerControllerDelegate>(self));
    statusMessageLabel_->setText("");
    logoutButton_->addTarget(this, [weak](const auto&) { if (auto s = weak.lock()) s->logoutButtonPressed(); },
                             ui::kControlEventTouchUpInside);
    updateStatusButton_->addTarget(this, [weak](const auto&) { if (auto s = weak.lock()) s->updateButtonPressed(); },
                                   ui::kControlEventTouchUpInside);
    addBlogPostButton_->addTarget(this, [weak](const auto&) { if (auto s = weak.lock()) s->addBlogPostButtonPressed(); },
                                  ui::kControlEventTouchUpInside);
    uploadPictureButton_->addTarget(this, [weak](const auto&) { if (auto s = weak.lock()) s->uploadPictureButtonPressed(); },
                                    ui::kControlEventTouchUpInside);
}

// Runs again when a modal screen closes, which is how a new login or a fresh post shows up here.
// It relies on a new service knowing of a login made through the login screen's separate service.
void NingProfileViewController::viewWillAppear(bool animated) {
    MasterController::viewWillAppear(animated);
    if (ningService_) ningService_->cancelRequest();
    ningService_ = NingDomainService::create();
    ningService_->setDelegate(std::weak_ptr<NingDomainServiceDelegate>(
        std::static_pointer_cast<NingProfileViewController>(shared_from_this())));
    statusMessageBackgroundView_->layer().cornerRadius = 12;
    statusMessageBackgroundView_->layer().masksToBounds = true;
    // Title, buttons and request have to change together: the profile is asked for only when
    // somebody is logged in.
    if (ningService_->userIsLoggedin()) {
        logoutButton_->setTitle("Logout");
        enable();
        ningService_->getUserInformation();
    } else {
        logoutButton_->setTitle("Login");
        disable();
    }
}

// The login/logout button is not touched here or in disable, because it has to work in both
// states.
void NingProfileViewController::enable() {
    updateStatusButton_->setEnabled(true);
    addBlogPostButton_->setEnabled(true);
    uploadPictureButton_->setEnabled(true);
}

// Also wipes what was shown of the member, so nothing stays on screen after a logout. Clearing the
// picture matters twice: serviceCallBack fetches one only while none is shown.
void NingProfileViewController::disable() {
    statusMessageLabel_->setText("");
    usernameLabel_->setText("");
    memberSinceLabel_->setText("");
    updateStatusButton_->setEnabled(false);
    addBlogPostButton_->setEnabled(false);
    uploadPictureButton_->setEnabled(false);
    profileImageView_->setImage(nullptr);
}

// The running request is cancelled before the login is dropped. No modal screen closes on this
// path, so viewWillAppear does not run and the title and buttons are reset here.
void NingProfileViewController::logoutButtonPressed() {
    if (ningService_ && ningService_->userIsLoggedin()) {
        ningService_->cancelRequest();
        ningService_->logout();
        logoutButton_->setTitle("Login");
        disable();
        return;
    }
    showLoginController();
}

void NingProfileViewController::showLoginController() {
    presentModalViewController(std::make_shared<NingLoginViewController>(), true);
}

void NingProfileViewController::updateButtonPressed() { pushMessageModal(NingUpdateStatusApi, nullptr); }

void NingProfileViewController::addBlogPostButtonPressed() { pushMessageModal(NingAddBlogPostApi, nullptr); }

void NingProfileViewController::uploadPictureButtonPressed() {
    std::vector<std::string> others{"Choose From Album"};
    // The camera row is offered only on a device that has one, and it must stay second, since the
    // indices below depend on the order of this list.
    if (ui::ImagePickerController::isSourceTypeAvailable(ui::ImagePickerSourceType::Camera))
        others.push_back("Take Picture");
    auto sheet = ui::ActionSheet::create(
        "", std::weak_ptr<ui::ActionSheetDelegate>(std::static_pointer_cast<NingProfileViewController>(shared_from_this())),
        "Cancel", "", others);
    albumButtonIndex_ = 0;
    // With a camera the list has two rows and this is 1. Without one it has a single row and this
    // is -1, meaning there is no such row.
    cameraButtonIndex_ = others.size() > 1 ? 1 : -1;
    auto tabs = tabBarController();
    sheet->showInView(tabs ? tabs->view() : view());
}

void NingProfileViewController::actionSheetClickedButtonAtIndex(ui::ActionSheet& sheet, int buttonIndex) {
    // Cancel is ruled out first, so its index is never compared with the two picture sources.
    if (buttonIndex == sheet.cancelButtonIndex()) return;
    if (buttonIndex == albumButtonIndex_) imagePicker_->setSourceType(ui::ImagePickerSourceType::PhotoLibrary);
    else if (buttonIndex == cameraButtonIndex_) imagePicker_->setSourceType(ui::ImagePickerSourceType::Camera);
    else return;
    presentModalViewController(imagePicker_, true);
}

void NingProfileViewController::imagePickerControllerDidFinishPickingMediaWithInfo(ui::ImagePickerController& picker,
                                                                                  const ui::PickedMedia& media) {
    // Closed without animation because pushMessageModal presents the composer from this same
    // screen straight away.
    picker.dismissModalViewControllerAnimated(false);
    // An edited picture, if there is one, is what the user settled on, so it goes before the
    // original.
    auto image = media.editedImage ? media.editedImage : media.originalImage;
    pushMessageModal(NingAddPhotoApi, image);
}

void NingProfileViewController::imagePickerControllerDidCancel(ui::ImagePickerController& picker) {
    picker.dismissModalViewControllerAnimated(true);
}

// Type and image must be set before the composer is presented, because its viewDidLoad reads both
// to lay itself out. The navigation controller around it is what gets presented, and
// dismissComposer closes it through that.
void NingProfileViewController::pushMessageModal(const std::string& apiType, const std::shared_ptr<ui::Image>& image) {
    auto composer = std::make_shared<NingMessageViewController>();
    composer->setNingApiType(apiType);
    composer->setSelectedImage(image);
    presentModalViewController(ui::NavigationController::create(composer), true);
}

void NingProfileViewController::serviceCallBack(const NingServiceResult& result) {
    // Stored ahead of the early returns: a failure is kept for loadOutcome, and a success gives
    // "", which clears the one before.
    profileFailure_ = ningFailureReason(result);
    if (showNingFailure(*this, result)) return;
    const Dictionary* entry = entryOf(result.response);
    // A successful reply without an entry leaves the labels as they were. With an entry, a missing
    // field empties its label, so no older value lingers beside new ones.
    if (!entry) return;
    const std::string* status = entryString(*entry, "statusMessage");
    statusMessageLabel_->setText(status ? *status : "");
    const std::string* created = entryString(*entry, "createdDate");
    auto year = created ? ningMemberSinceYear(*created) : std::nullopt;
    memberSinceLabel_->setText(year ? "Member Since " + *year : "");
    const std::string* name = entryString(*entry, "fullName");
    usernameLabel_->setText(name ? *name : "");
    // The picture is fetched once: a later refresh keeps the one shown (or on its way).
    const std::string* icon = entryString(*entry, "iconUrl");
    // A set pictureDownload_ means one is still running. After a failed download there is neither
    // a picture nor a download, so the next refresh tries again.
    if (icon && !icon->empty() && !profileImageView_->image() && !pictureDownload_) {
        ++pictureDownloads_;
        pictureURL_ = *icon;
        pictureFailure_.clear();
        std::weak_ptr<NingProfileViewController> weak =
            std::static_pointer_cast<NingProfileViewController>(shared_from_this());
        pictureDownload_ = core::URLDownload::initWithURL(
            *icon, shared_from_this(),
            [weak](const std::optional<foundation::Data>& data, const std::shared_ptr<core::URLDownload>& download,
                   const std::any& tag) {
                if (auto self = weak.lock()) self->updateProfileImage(data, download, tag);
            },
            std::any(std::string("profile picture")));
    }
}

void NingProfileViewController::updateProfileImage(const std::optional<foundation::Data>& data,
                                                   const std::shared_ptr<core::URLDownload>&, const std::any&) {
    // Reset before anything else, whatever came, since a pointer left set would block every later
    // download.
    pictureDownload_.reset();
    if (!data) {
        pictureFailure_ = "nothing came";
        return;
    }
    // Still logged in: a logout while the picture was on its way leaves the picture off.
    if (!ningService_ || !ningService_->userIsLoggedin()) return;
    if (auto image = ui::Image::imageWithData(*data)) profileImageView_->setImage(image);
    else pictureFailure_ = "what came is no picture this app can read";
}

// Failure texts can outlast a logout, so the login state is checked first. A failed profile goes
// before a failed picture, and only the picture's failure names a URL.
screens::LoadOutcome NingProfileViewController::loadOutcome() const {
    if (!ningService_ || !ningService_->userIsLoggedin()) return screens::LoadOutcome::loaded();
    if (!profileFailure_.empty()) return screens::LoadOutcome::failed("", profileFailure_, "load the profile");
    if (!pictureFailure_.empty()) return screens::LoadOutcome::failed(pictureURL_, pictureFailure_);
    return screens::LoadOutcome::loaded();
}

std::string NingProfileViewController::describeController() const {
    return MasterController::describeController() +
           (ningService_ && !ningService_->subDomainName().empty() ? " subdomain=" + ningService_->subDomainName() : "");
}

std::vector<std::string> NingProfileViewController::summaryLines() const {
    std::vector<std::string> lines;
    const std::string network = ningService_ ? ningService_->subDomainName() : std::string();
    lines.push_back("community: " + (network.empty() ? std::string("(none)") : network));
    if (ningService_ && !ningService_->configurationProblem().empty())
        lines.push_back("not usable: " + ningService_->configurationProblem());
    // The community lines above come from the service alone and so are given even before the view
    // exists; the rest reads the labels and buttons.
    if (!isViewLoaded()) return lines;
    const bool in = ningService_ && ningService_->userIsLoggedin();
    lines.push_back(std::string(in ? "logged in" : "logged out") + ": " + logoutButton_->currentTitle());
    if (!usernameLabel_->text().empty()) lines.push_back("name: " + usernameLabel_->text());
    if (!memberSinceLabel_->text().empty()) lines.push_back(memberSinceLabel_->text());
    if (!statusMessageLabel_->text().empty()) lines.push_back("status: " + statusMessageLabel_->text());
    lines.push_back(std::string("picture ") + (profileImageView_->image() ? "shown" : "none"));
    lines.push_back("actions: Update Status" + enabledText(updateStatusButton_) + ", Add Blog Post" +
                    enabledText(addBlogPostButton_) + ", Upload Picture" + enabledText(uploadPictureButton_));
    return lines;
}

// ---- Composer ----

NingMessageViewController::NingMessageViewController() : messages::MessageViewController("", "") {}

void NingMessageViewController::viewDidLoad() {
    messages::MessageViewController::viewDidLoad();
    auto self = std::static_pointer_cast<NingMessageViewController>(shared_from_this());
    // Kept here because sendMessage uploads this image and ignores the picture data handed to it.
    photo_ = selectedImage();
    auto root = view();
    const ui::Rect bounds = root->bounds();
    double top = 0;
    // A status has no title. From here on a null titleTextField_ means there is none, and the
    // other methods test for that.
    if (apiType_ != NingUpdateStatusApi) {
        titleTextField_ = std::make_shared<ui::TextField>(ui::Rect(0, 0, bounds.width(), 25));
        titleTextField_->setBackgroundColor(ui::Color::whiteColor());
        titleTextField_->setBorderStyle(ui::TextBorderStyle::Line);
        titleTextField_->setReturnKeyType(ui::ReturnKeyType::Next);
        titleTextField_->setPlaceholder("Title");
        titleTextField_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth);
        titleTextField_->setDelegate(std::weak_ptr<ui::TextFieldDelegate>(self));
        root->addSubview(titleTextField_);
        top = 25;
    }
    // The text ends 30 points above the middle of the view, with or without a title. For a height
    // of 416 it is 208 - 25 - 30 = 153 high starting at 25, or 178 high starting at 0; both end at
    // 178.
    textView()->setFrame(ui::Rect(0, top, bounds.width(), bounds.height() / 2 - top - 30));
    navigationItem()->setLeftBarButtonItem(nullptr);
    // Made once per composer and not on each appearance, so a post on its way is not cut off when
    // the view appears again.
    ningService_ = NingDomainService::create();
    ningService_->setDelegate(std::weak_ptr<NingDomainServiceDelegate>(self));
}

void NingMessageViewController::viewWillAppear(bool animated) {
    messages::MessageViewController::viewWillAppear(animated);
    if (titleTextField_) titleTextField_->becomeFirstResponder();
    navigationItem()->setHidesBackButton(true);
}

// Return in the title moves on to the text, matching the field's Next key, and sends nothing.
bool NingMessageViewController::textFieldShouldReturn(ui::TextField&) {
    textView()->becomeFirstResponder();
    return true;
}

// The type set before presenting picks the service call. Where no request is started,
// messageWasCanceled is called here, because no serviceCallBack will come to do it.
void NingMessageViewController::sendMessage(const std::string& message, const std::optional<foundation::Data>&,
                                            const std::optional<location::Location>&) {
    const std::string title = titleTextField_ ? titleTextField_->text() : std::string();
    if (apiType_ == NingUpdateStatusApi) {
        // Exactly 140 units pass and 141 do not. An emoji outside the basic plane takes two units,
        // so 139 letters and one such emoji make 141 and are refused.
        if (foundation::utf16Length(message) > kNingStatusLimit) {
            messageWasCanceled();
            showAlertView(kNingStatusTooLongTitle, kNingStatusTooLongMessage);
            return;
        }
        ningService_->updateStatus(message);
    } else if (apiType_ == NingAddPhotoApi) {
        ningService_->addPhoto(photo_, title, message);
    } else if (apiType_ == NingAddBlogPostApi) {
        // Text first, then title, the reverse of addPhoto. Both are strings, so a swap would
        // compile without complaint.
        ningService_->addBlogPost(message, title);
    } else {
        messageWasCanceled();
    }
}

// The composer normally sits inside the navigation controller that was presented, so that is the
// one to dismiss; the other branch serves a composer presented by itself.
void NingMessageViewController::dismissComposer() {
    if (auto navigation = navigationController()) navigation->dismissModalViewControllerAnimated(true);
    else dismissModalViewControllerAnimated(true);
}

// The request is cancelled first, while the composer is still there, and then it closes without
// waiting for a reply.
void NingMessageViewController::cancelButtonTapped() {
    if (ningService_) ningService_->cancelRequest();
    messageWasCanceled();
    dismissComposer();
}

void NingMessageViewController::serviceCallBack(const NingServiceResult& result) {
    // The text stays after a failure, for another try.
    messageWasCanceled();
    // The alert has been shown by now and the composer stays open. Only a success closes it.
    if (showNingFailure(*this, result)) return;
    dismissComposer();
}

// The composer's own lines come first, followed by those of the base class.
std::vector<std::string> NingMessageViewController::summaryLines() const {
    std::vector<std::string> lines{"posts: " + apiType_};
    if (titleTextField_) lines.push_back("title field: \"" + titleTextField_->text() + "\"");
    if (photo_) lines.push_back("photo attached");
    auto base = MessageViewController::summaryLines();
    lines.insert(lines.end(), base.begin(), base.end());
    return lines;
}

} // namespace quillan::social
