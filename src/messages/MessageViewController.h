#pragma once
// Main thread only; the attached photo alone is encoded on a worker of the background pool.
// The message screens: the base every message module's tab (and the community composer) is
// built on, with its text view, photo attachment, location and sending indicators, the
// optional encryption of every value that leaves the device and the send path that hands the
// message to a subclass; and the transparent toolbar holding Cancel and Submit.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/location/LocationManager.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Control.h"
#include "platform/ui/Image.h"
#include "platform/ui/Media.h"
#include "platform/ui/TextInput.h"
#include "src/screens/MasterController.h"
#include "src/screens/SmallViews.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::messages {

// Failures of the message path itself (the transport's own errors keep their domains).
inline constexpr const char* kMessageErrorDomain = "MessageErrorDomain";
enum MessageErrorCode : long long {
    kMessageEncryptionStringMissing = 1, // a text value could not be encrypted
    kMessageEncryptionDataMissing = 2,   // the photo could not be encrypted
    kMessagePhotoNotEncoded = 3,         // the attached photo could not be made JPEG
    kMessageSenderNotConfigured = 4,     // the module's settings lack what sending needs
};
inline constexpr const char* kEncryptionStringMissingDescription = "NSString: Encryption String can not be nil";
inline constexpr const char* kEncryptionDataMissingDescription = "NSData: Encryption Data can not be nil";
// The error a sender reports when formatString (false) or formatData (true) gave no value.
foundation::Error encryptionMissingError(bool forData);

// Domain of a reply outside 2xx from a message server; the status is the code.
inline constexpr const char* kHTTPStatusErrorDomain = "HTTP";

// Cancel and Submit on a clear bar. It sits in the navigation bar as a custom view, so it pins
// its own origin and height to the interface orientation whatever frame it is given: x 176,
// y -1, 44 high in portrait; x 341, y -1, 32 high in landscape. Only the width is taken.
class CustomMessageToolBar : public ui::Toolbar {
public:
    explicit CustomMessageToolBar(const ui::Rect& frame);
    void setFrame(const ui::Rect& frame) override;
    void drawRect(ui::GraphicsContext&, const ui::Rect&) override {}
};

class MessageViewController : public screens::MasterController,
                              public ui::TextViewDelegate,
                              public ui::ImagePickerControllerDelegate {
public:
    MessageViewController();
    MessageViewController(const std::string& nibName, const std::string& bundle);
    ~MessageViewController() override;

    bool useEncryption() const { return useEncryption_; }
    void setUseEncryption(bool on) { useEncryption_ = on; }
    bool includeLocation() const { return includeLocation_; }
    void setIncludeLocation(bool on) { includeLocation_ = on; }
    std::shared_ptr<ui::Image> selectedImage() const { return selectedImage_; }
    // Only the photo: the paperclip follows through setSelectedImageTo.
    void setSelectedImage(std::shared_ptr<ui::Image> image) { selectedImage_ = std::move(image); }
    // The position in the configuration's modules of the module this screen sends for (the
    // shell hands it in; tabs may be reordered and modules skipped, so the tab's position is
    // not it). -1: none.
    int moduleIndex() const { return moduleIndex_; }
    void setModuleIndex(int index) { moduleIndex_ = index; }

    std::shared_ptr<ui::TextView> textView() const { return textView_; }
    std::shared_ptr<ui::ImagePickerController> imagePicker() const { return imagePicker_; }
    std::shared_ptr<ui::BarButtonItem> cameraButton() const { return cameraButton_; }
    std::shared_ptr<ui::BarButtonItem> cancelButton() const { return cancelButton_; }
    std::shared_ptr<ui::BarButtonItem> submitButton() const { return submitButton_; }
    std::shared_ptr<CustomMessageToolBar> toolbar() const { return toolbar_; }
    std::shared_ptr<screens::SendingMessageView> sendingMessageView() const { return sendingMessageView_; }
    std::shared_ptr<ui::ImageView> paperClipImageView() const { return paperClipImageView_; }
    std::shared_ptr<ui::ImageView> locationImageView() const { return locationImageView_; }
    const std::string& deviceID() const { return deviceID_; }
    const std::string& applicationID() const { return applicationID_; }
    const std::string& applicationName() const { return applicationName_; }
    // Whether a usable key was loaded (the key itself never leaves the screen).
    bool hasEncryptionKey() const { return encryptionKey_.has_value(); }
    // From Submit until a subclass reports the outcome.
    bool isSending() const { return sending_; }
    // Failed: the last message sent did not go (why, as its alert says it); loaded otherwise.
    screens::LoadOutcome loadOutcome() const override;

    // Every value a sender sends passes through these. Encryption off: the value itself comes
    // back (moved through, never copied). On: the Base64 text of its AES-128-CBC ciphertext
    // (zero IV, PKCS#7, the key zero-padded or cut to 16 bytes), as text or as its bytes; no
    // value at all when there is no usable key or the cipher fails: never the clear value,
    // never a zero key.
    std::optional<std::string> formatString(std::string value) const;
    std::optional<foundation::Data> formatData(foundation::Data value) const;

    // Replaces the photo; the paperclip shows exactly while there is one.
    void setSelectedImageTo(std::shared_ptr<ui::Image> image);
    // The overlay with the caption, "Sending Message" when none is given.
    void showSendingMessageViewWithMessage(const std::optional<std::string>& message);
    void hideSendingMessageView();

    // The buttons. Submit takes the keyboard down, shows the overlay and disables itself until
    // the outcome (one tap, one message); the photo is encoded in the background and the
    // message reaches sendMessage on the main thread. Cancel empties the draft.
    void submitButtonTapped();
    virtual void cancelButtonTapped();
    void cameraButtonTapped();

    // The subclass hook, on the main thread: the text, the JPEG bytes of the photo (none without
    // one) and the last known location (none before a first fix, whether or not the screen
    // includes locations: the subclass decides). The base sends nothing.
    virtual void sendMessage(const std::string& message, const std::optional<foundation::Data>& jpeg,
                             const std::optional<location::Location>& location);

    // Outcomes, reported by the subclasses.
    // Sent: attachment and text cleared, keyboard up, the "send message" alert.
    void messageWasSent();
    // Failed: the "send message error" alert with the error's description; text and photo stay.
    void messageDidFail(const foundation::Error& error);
    // Nothing was sent: the overlay goes.
    void messageWasCanceled();

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    bool shouldAutorotateToInterfaceOrientation(int) override { return true; }
    void willRotateToInterfaceOrientation(int orientation, double duration) override;
    void willAnimateRotationToInterfaceOrientation(int orientation, double duration) override;

    void textViewDidChange(ui::TextView& textView) override;
    void imagePickerControllerDidFinishPickingMediaWithInfo(ui::ImagePickerController& picker,
                                                           const ui::PickedMedia& media) override;
    void imagePickerControllerDidCancel(ui::ImagePickerController& picker) override;

    std::string describeController() const override;
    std::string summaryKind() const override { return "message form"; }
    std::vector<std::string> summaryLines() const override;

protected:
    // The photo's JPEG bytes at full quality. Runs on a worker thread with the image it is given
    // and must touch nothing else of the screen.
    virtual std::optional<foundation::Data> jpegRepresentationOfImage(const ui::Image& image) const;

private:
    void doSendMessage(std::optional<foundation::Data> jpeg, bool photoLost);
    void finishSending();
    void loadEncryptionKey();
    void updateSubmitButton();

    std::shared_ptr<ui::TextView> textView_;
    std::shared_ptr<ui::BarButtonItem> submitButton_;
    std::shared_ptr<ui::BarButtonItem> cancelButton_;
    std::shared_ptr<ui::BarButtonItem> cameraButton_;
    std::shared_ptr<CustomMessageToolBar> toolbar_;
    std::shared_ptr<ui::ImagePickerController> imagePicker_;
    std::shared_ptr<ui::Image> selectedImage_;
    std::shared_ptr<screens::SendingMessageView> sendingMessageView_;
    std::shared_ptr<ui::ImageView> paperClipImageView_;
    std::shared_ptr<ui::ImageView> locationImageView_;
    std::string deviceID_;
    std::string applicationID_;
    std::string applicationName_;
    std::optional<foundation::Data> encryptionKey_;
    bool useEncryption_ = false;
    bool includeLocation_ = false;
    bool sending_ = false;
    std::string sendFailure_;
    int moduleIndex_ = -1;
};

} // namespace quillan::messages
