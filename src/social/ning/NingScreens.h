#pragma once
// Main thread only.
// The community tab: the member's profile (the tab's root screen), the login screen it presents,
// and the composer for a status, a photo or a blog post. Each screen makes its own service and
// is its delegate.

#include "platform/ui/AlertView.h"
#include "platform/ui/Control.h"
#include "platform/ui/Media.h"
#include "platform/ui/TextInput.h"
#include "src/core/URLDownload.h"
#include "src/screens/MasterController.h"
#include "src/messages/MessageViewController.h"
#include "src/social/ning/NingDomainService.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::social {

inline constexpr const char* kNingAPIErrorTitle = "Ning API Error";
inline constexpr const char* kNingInvalidLoginTitle = "Invalid Login";
inline constexpr const char* kNingInvalidLoginMessage = "Could not login into this network at this time.";
inline constexpr const char* kNingStatusTooLongTitle = "Status Update Too Long";
inline constexpr const char* kNingStatusTooLongMessage = "Please keep your status update under 140 characters";
// The longest status, in UTF-16 units.
inline constexpr std::size_t kNingStatusLimit = 140;

// The alert a failed call shows: the error's failure reason and its description.
void showNingErrorAlert(screens::MasterController& screen, const foundation::Error& error);
// The "Ning API Error" alert for a refused call: the reply's "reason".
void showNingRefusalAlert(screens::MasterController& screen, const std::optional<foundation::Dictionary>& reply);
// Shows the alert a failed or refused call calls for; false (nothing shown) when it succeeded.
bool showNingFailure(screens::MasterController& screen, const NingServiceResult& result);
// Why a call failed or was refused, as its alert says it ("" when it succeeded).
std::string ningFailureReason(const NingServiceResult& result);
// Why a login that did not go through failed, in a user's words: the server's own reason, its
// status, or the connection's failure.
std::string ningLoginFailureCause(const NingServiceResult& result);
// Whether a reply says "success": true.
bool ningReplySucceeded(const std::optional<foundation::Dictionary>& reply);
// The year of a profile's "createdDate" ("2009-05-14T08:30:00.000Z"), in the device's zone; none
// when the text is not such a date.
std::optional<std::string> ningMemberSinceYear(const std::string& createdDate);

class NingLoginViewController : public screens::MasterController,
                                public ui::TextFieldDelegate,
                                public NingDomainServiceDelegate {
public:
    NingLoginViewController();

    std::shared_ptr<ui::Button> cancelButton() const { return cancelButton_; }
    std::shared_ptr<ui::Button> loginButton() const { return loginButton_; }
    std::shared_ptr<ui::Button> registerButton() const { return registerButton_; }
    std::shared_ptr<ui::TextField> usernameField() const { return usernameField_; }
    std::shared_ptr<ui::TextField> passwordField() const { return passwordField_; }
    std::shared_ptr<ui::View> activityView() const { return activityView_; }
    std::shared_ptr<NingDomainService> ningService() const { return ningService_; }

    void loginButtonPressed();
    void cancelButtonPressed();
    void registerButtonPressed();

    void serviceCallBack(const NingServiceResult& result) override;
    bool textFieldShouldReturn(ui::TextField& field) override;
    void touchesEnded(const ui::TouchSet& touches, const ui::Event& event) override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) override { return orientation == 1 || orientation == 2; }

    std::string summaryKind() const override { return "community login"; }
    std::vector<std::string> summaryLines() const override;
    // Failed: the last login did not go through (why, as its alert says it).
    screens::LoadOutcome loadOutcome() const override;

private:
    std::shared_ptr<ui::Button> cancelButton_, loginButton_, registerButton_;
    std::shared_ptr<ui::TextField> passwordField_, usernameField_;
    std::shared_ptr<ui::View> activityView_;
    std::shared_ptr<NingDomainService> ningService_;
    std::string loginFailure_;
};

class NingProfileViewController : public screens::MasterController,
                                  public ui::ActionSheetDelegate,
                                  public ui::ImagePickerControllerDelegate,
                                  public NingDomainServiceDelegate {
public:
    NingProfileViewController();

    std::shared_ptr<ui::Button> updateStatusButton() const { return updateStatusButton_; }
    std::shared_ptr<ui::Button> logoutButton() const { return logoutButton_; }
    std::shared_ptr<ui::Button> addBlogPostButton() const { return addBlogPostButton_; }
    std::shared_ptr<ui::Button> uploadPictureButton() const { return uploadPictureButton_; }
    std::shared_ptr<ui::ImagePickerController> imagePicker() const { return imagePicker_; }
    std::shared_ptr<ui::Label> statusMessageLabel() const { return statusMessageLabel_; }
    std::shared_ptr<ui::Label> usernameLabel() const { return usernameLabel_; }
    std::shared_ptr<ui::Label> memberSinceLabel() const { return memberSinceLabel_; }
    std::shared_ptr<ui::ImageView> profileImageView() const { return profileImageView_; }
    std::shared_ptr<ui::View> statusMessageBackgroundView() const { return statusMessageBackgroundView_; }
    std::shared_ptr<NingDomainService> ningService() const { return ningService_; }
    // Picture downloads started so far.
    int pictureDownloadCount() const { return pictureDownloads_; }

    void logoutButtonPressed();
    void updateButtonPressed();
    void addBlogPostButtonPressed();
    // The outlet of the same name is the button; this is its action.
    void uploadPictureButtonPressed();
    void pushMessageModal(const std::string& apiType, const std::shared_ptr<ui::Image>& image);
    void showLoginController();
    void enable();
    void disable();
    void updateProfileImage(const std::optional<foundation::Data>& data, const std::shared_ptr<core::URLDownload>& download,
                            const std::any& tag);

    void serviceCallBack(const NingServiceResult& result) override;
    void actionSheetClickedButtonAtIndex(ui::ActionSheet& sheet, int buttonIndex) override;
    void imagePickerControllerDidFinishPickingMediaWithInfo(ui::ImagePickerController& picker,
                                                           const ui::PickedMedia& media) override;
    void imagePickerControllerDidCancel(ui::ImagePickerController& picker) override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) override { return orientation == 1 || orientation == 2; }

    std::string describeController() const override;
    std::string summaryKind() const override { return "community profile"; }
    std::vector<std::string> summaryLines() const override;
    // Logged in: what became of the member's profile and picture (why the last load failed, as
    // its alert says it); logged out there is nothing to load.
    screens::LoadOutcome loadOutcome() const override;

private:
    std::shared_ptr<ui::Button> updateStatusButton_, logoutButton_, addBlogPostButton_, uploadPictureButton_;
    std::shared_ptr<ui::ImagePickerController> imagePicker_;
    std::shared_ptr<ui::Label> statusMessageLabel_, usernameLabel_, memberSinceLabel_;
    std::shared_ptr<ui::ImageView> profileImageView_;
    std::shared_ptr<ui::View> statusMessageBackgroundView_;
    std::shared_ptr<NingDomainService> ningService_;
    std::shared_ptr<core::URLDownload> pictureDownload_; // while one is on its way
    int pictureDownloads_ = 0;
    std::string profileFailure_;
    std::string pictureURL_, pictureFailure_;
    int cameraButtonIndex_ = -1, albumButtonIndex_ = -1;
};

class NingMessageViewController : public messages::MessageViewController,
                                  public ui::TextFieldDelegate,
                                  public NingDomainServiceDelegate {
public:
    NingMessageViewController();

    const std::string& NingApiType() const { return apiType_; }
    void setNingApiType(const std::string& type) { apiType_ = type; }
    std::shared_ptr<ui::TextField> titleTextField() const { return titleTextField_; }
    std::shared_ptr<NingDomainService> ningService() const { return ningService_; }

    void sendMessage(const std::string& message, const std::optional<foundation::Data>& jpeg,
                     const std::optional<location::Location>& location) override;
    void cancelButtonTapped() override;
    void serviceCallBack(const NingServiceResult& result) override;
    bool textFieldShouldReturn(ui::TextField& field) override;

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) override { return orientation == 1 || orientation == 2; }

    std::string summaryKind() const override { return "community composer"; }
    std::vector<std::string> summaryLines() const override;

private:
    void dismissComposer();
    std::string apiType_;
    std::shared_ptr<ui::TextField> titleTextField_;
    std::shared_ptr<NingDomainService> ningService_;
    std::shared_ptr<ui::Image> photo_;
};

} // namespace quillan::social
