/*
 * Runs the compose screen that the concrete senders build on: text, an optional photo, and a
 * submit that allows one message at a time. A submit sets sending_, encodes the photo in the
 * background, returns to the main thread and calls the virtual sendMessage. The sender prepares
 * its content with formatString and formatData, and must finish through messageWasSent,
 * messageDidFail or messageWasCanceled. Those clear sending_, hide the overlay and refresh the
 * Submit button. The encryption key is loaded once, in viewDidLoad.
 */
#include "src/messages/MessageViewController.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "platform/ui/Application.h"
#include "src/core/GlobalVariables.h"
#include "src/core/TarselLocation.h"
#include "src/formats/AES.h"
#include "src/formats/Base64.h"
#include "src/formats/KeychainItem.h"
#include "src/screens/LoginViewController.h"
#include "src/screens/NavigationBarBackground.h"

#include <string_view>

namespace quillan::messages {

using foundation::Data;

// The flag picks the wording: true for a photo's bytes, false for the message text.
foundation::Error encryptionMissingError(bool forData) {
    return forData ? foundation::Error::withDescription(kMessageErrorDomain, kMessageEncryptionDataMissing,
                                                        kEncryptionDataMissingDescription)
                   : foundation::Error::withDescription(kMessageErrorDomain, kMessageEncryptionStringMissing,
                                                        kEncryptionStringMissingDescription);
}

// ---- CustomMessageToolBar ----

CustomMessageToolBar::CustomMessageToolBar(const ui::Rect& frame) : ui::Toolbar(frame) {
    setBackgroundColor(ui::Color::clearColor());
    // The base constructor cannot reach this class's setFrame, so the frame is set again here to
    // get the placement below.
    setFrame(frame);
}

// Only the width of the given frame counts. Position and height follow the status bar's
// orientation at the moment of the call: a frame of (0, 0, 140, 44.01) becomes (176, -1, 140, 44)
// in portrait and (341, -1, 140, 32) in landscape.
void CustomMessageToolBar::setFrame(const ui::Rect& frame) {
    const bool landscape = ui::isLandscape(ui::Application::sharedApplication().statusBarOrientation());
    ui::Toolbar::setFrame(landscape ? ui::Rect(341, -1, frame.width(), 32) : ui::Rect(176, -1, frame.width(), 44));
}

// ---- MessageViewController ----

MessageViewController::MessageViewController() : MessageViewController("", "") {}

// The text view and the picker exist from construction on, so methods use them without a check.
// The bar buttons, icons and overlay are made in viewDidLoad and are tested for null wherever a
// call may come earlier.
MessageViewController::MessageViewController(const std::string& nibName, const std::string& bundle)
    : MasterController(nibName, bundle),
      textView_(std::make_shared<ui::TextView>(ui::Rect(0, 0, 320, 220))),
      imagePicker_(std::make_shared<ui::ImagePickerController>()) {}

MessageViewController::~MessageViewController() {
    // Null when the view was never loaded.
    if (sendingMessageView_) {
        sendingMessageView_->setHidden(true);
        sendingMessageView_->removeFromSuperview();
    }
}

void MessageViewController::viewDidLoad() {
    MasterController::viewDidLoad();
    auto self = std::static_pointer_cast<MessageViewController>(shared_from_this());
    // The screen owns the buttons and the buttons own their actions, so a strong reference in an
    // action would form a cycle and the screen would never be freed.
    std::weak_ptr<MessageViewController> weak = self;

    deviceID_ = ui::Device::currentDevice().uniqueIdentifier();
    // A missing key path becomes an empty text, so a message can still be composed and sent
    // without these values.
    applicationID_ = core::GlobalVariables::textForKeyPath("application.pk").value_or("");
    applicationName_ = core::GlobalVariables::textForKeyPath("application.display_name").value_or("");

    auto root = view();
    root->setBackgroundColor(ui::Color::whiteColor());
    textView_->setFrame(ui::Rect(0, 0, 320, 220));
    textView_->setDelegate(std::weak_ptr<ui::TextViewDelegate>(self));
    root->addSubview(textView_);

    cameraButton_ = std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::Camera, [weak](const auto&) {
        if (auto s = weak.lock()) s->cameraButtonTapped();
    });
    navigationItem()->setLeftBarButtonItem(cameraButton_);

    auto navigation = navigationController();
    auto bar = navigation ? navigation->navigationBar() : nullptr;
    toolbar_ = std::make_shared<CustomMessageToolBar>(ui::Rect(0, 0, 140, 44.01));
    if (bar) toolbar_->setTintColor(bar->tintColor());
    toolbar_->setAutoresizingMask(ui::kAutoresizingFlexibleHeight);
    cancelButton_ = std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::Cancel, [weak](const auto&) {
        if (auto s = weak.lock()) s->cancelButtonTapped();
    });
    cancelButton_->setStyle(ui::BarButtonItemStyle::Bordered);
    submitButton_ = std::make_shared<ui::BarButtonItem>("Submit", ui::BarButtonItemStyle::Bordered, [weak](const auto&) {
        if (auto s = weak.lock()) s->submitButtonTapped();
    });
    // The draft starts empty. updateSubmitButton enables the button once there is text.
    submitButton_->setEnabled(false);
    toolbar_->setItems({cancelButton_, submitButton_});
    // The toolbar is wrapped in a single bar item so that Cancel and Submit share the right side
    // of the navigation bar.
    navigationItem()->setRightBarButtonItem(std::make_shared<ui::BarButtonItem>(toolbar_));

    auto titleView = std::make_shared<ui::View>(bar ? bar->frame() : ui::Rect(0, 0, 320, 44));
    titleView->setBackgroundColor(ui::Color::clearColor());
    auto paperclip = ui::Image::imageNamed("paperclip.png");
    auto located = ui::Image::imageNamed("location.png");
    // A missing picture counts as size zero, which keeps the layout valid. The location icon
    // stands 5 points right of the paperclip: at x = 25 for a clip 20 wide, at x = 5 without one.
    const ui::Size clipSize = paperclip ? paperclip->size() : ui::Size{};
    const ui::Size locationSize = located ? located->size() : ui::Size{};
    paperClipImageView_ = std::make_shared<ui::ImageView>(paperclip);
    paperClipImageView_->setFrame(ui::Rect(0, 10, clipSize.width, clipSize.height));
    paperClipImageView_->setHidden(true);
    locationImageView_ = std::make_shared<ui::ImageView>(located);
    locationImageView_->setFrame(ui::Rect(clipSize.width + 5, 10, locationSize.width, locationSize.height));
    locationImageView_->setHidden(true);
    titleView->addSubview(paperClipImageView_);
    titleView->addSubview(locationImageView_);
    // Decided here, at load time. The icon needs both the module's setting and the device's
    // location services.
    if (includeLocation_ && core::TarselLocation::sharedInstance()->islocationServicesEnabled())
        locationImageView_->setHidden(false);
    navigationItem()->setTitleView(titleView);

    // Encryption must be switched on before the view loads. Switched on later, there is no key,
    // and formatData refuses every value.
    if (useEncryption_) loadEncryptionKey();

    const ui::Point centre = root->center();
    // The overlay is centred across and its bottom edge lies on the centre line: with the centre
    // at (160, 208) it covers x 85 to 235 and y 58 to 208.
    sendingMessageView_ = screens::SendingMessageView::create(ui::Rect(centre.x - 75, centre.y - 150, 150, 150));
    sendingMessageView_->setHidden(true);
    root->addSubview(sendingMessageView_);
    // A photo attached before the view was made (the community composer does so) shows at once.
    paperClipImageView_->setHidden(!selectedImage_);
}

// An unusable key leaves encryptionKey_ empty and the screen usable. The failure shows when a
// message is sent, where formatData returns nothing.
void MessageViewController::loadEncryptionKey() {
    formats::KeychainItem item(screens::kMessageKeyKeychainIdentifier);
    encryptionKey_ = formats::AES::messageKeyFromText(item.objectForKey(security::kSecValueData).stringValue());
    // Say that the key is unusable, never what the keychain holds.
    if (!encryptionKey_) QLOG(this, "no usable message key in the keychain: encrypted messages cannot be sent");
}

void MessageViewController::viewWillAppear(bool animated) {
    MasterController::viewWillAppear(animated);
    textView_->becomeFirstResponder();
    if (auto navigation = navigationController())
        screens::UINavigationBarCategory::removeBackgroundWithTag(*navigation->navigationBar(),
                                                                  screens::UINavigationBarCategory::kHeaderBackgroundTag);
}

void MessageViewController::viewWillDisappear(bool animated) {
    MasterController::viewWillDisappear(animated);
    // Leaving the screen drops the photo but keeps the text. A send under way is not affected,
    // since submitButtonTapped holds its own reference to the image.
    setSelectedImageTo(nullptr);
}

void MessageViewController::willRotateToInterfaceOrientation(int orientation, double duration) {
    MasterController::willRotateToInterfaceOrientation(orientation, duration);
    // Only the size changes with the orientation. The origin is carried over.
    const ui::Point origin = textView_->frame().origin;
    textView_->setFrame(ui::isLandscape(orientation) ? ui::Rect(origin.x, origin.y, 480, 130)
                                                     : ui::Rect(origin.x, origin.y, 320, 220));
}

// Giving the toolbar its own frame is enough, because CustomMessageToolBar::setFrame keeps the
// width and works out the rest anew.
void MessageViewController::willAnimateRotationToInterfaceOrientation(int orientation, double duration) {
    MasterController::willAnimateRotationToInterfaceOrientation(orientation, duration);
    // The bar lays its items out again for the new orientation.
    if (toolbar_) toolbar_->setFrame(toolbar_->frame());
}

// ---- Payload ----

std::optional<Data> MessageViewController::formatData(Data value) const {
    // With encryption off the bytes pass through untouched. With it on, the result is either
    // complete cipher text or nothing, so a caller never receives the plain value by mistake.
    if (!useEncryption_) return std::optional<Data>(std::move(value));
    if (!encryptionKey_) return std::nullopt;
    QLOG(this, "key leng: %i", static_cast<int>(encryptionKey_->size()));
    auto cipher = formats::AES::AESEncryptWithKey(value, *encryptionKey_);
    if (!cipher) return std::nullopt;
    // Cipher bytes can have any value, and base64 makes them fit for a text field. It writes 4
    // characters for every 3 bytes begun, so 16 bytes take 24 characters.
    const std::string text = formats::Base64Additions::encodeBase64ForData(*cipher);
    return Data(text.begin(), text.end());
}

std::optional<std::string> MessageViewController::formatString(std::string value) const {
    if (!useEncryption_) return std::optional<std::string>(std::move(value));
    // Text takes the same path as binary data, so both share one key and one encoding. The
    // encrypted result is base64 and can be held in a string.
    auto bytes = formatData(Data(value.begin(), value.end()));
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// ---- Indicators and overlay ----

void MessageViewController::setSelectedImageTo(std::shared_ptr<ui::Image> image) {
    // Null removes the photo. Before the view exists only the image is stored, and viewDidLoad
    // brings the paperclip in line.
    selectedImage_ = std::move(image);
    if (paperClipImageView_) paperClipImageView_->setHidden(!selectedImage_);
}

void MessageViewController::showSendingMessageViewWithMessage(const std::optional<std::string>& message) {
    if (!sendingMessageView_) return;
    // Without a message of its own the overlay says "Sending Message".
    sendingMessageView_->labelView()->setText(message.value_or("Sending Message"));
    sendingMessageView_->setHidden(false);
}

void MessageViewController::hideSendingMessageView() {
    if (sendingMessageView_) sendingMessageView_->setHidden(true);
}

void MessageViewController::updateSubmitButton() {
    // A photo alone does not enable Submit: there must be text. This reads sending_, so call it
    // after changing that flag as well as after changing the text.
    if (submitButton_) submitButton_->setEnabled(!sending_ && !textView_->text().empty());
}

void MessageViewController::textViewDidChange(ui::TextView&) { updateSubmitButton(); }

// ---- Buttons ----

void MessageViewController::submitButtonTapped() {
    // One tap, one message: nothing more goes out until this one has an outcome.
    if (sending_) return;
    // Set before anything else so that a second tap finds it. From here on each path has to reach
    // finishSending, or Submit and Cancel stay without effect.
    sending_ = true;
    // The failure of an earlier try is forgotten now, so loadOutcome stops reporting it while the
    // new one runs.
    sendFailure_.clear();
    updateSubmitButton();
    textView_->resignFirstResponder();
    showSendingMessageViewWithMessage(std::nullopt);

    // The photo is fixed at the tap, while the text is read in doSendMessage, once the photo is
    // encoded.
    auto image = selectedImage_;
    auto self = std::static_pointer_cast<MessageViewController>(shared_from_this());
    // Encoding a large photo takes time, so it runs off the main thread. The block works on the
    // image alone and leaves views and fields to the main thread.
    foundation::performInBackground([self, image]() mutable {
        std::optional<Data> jpeg;
        if (image) jpeg = self->jpegRepresentationOfImage(*image);
        // Keeps apart two cases that both leave jpeg empty: no photo was attached, or the attached
        // one could not be encoded.
        const bool photoLost = image && !jpeg;
        // The screen goes back with the result, so its last reference never drops here.
        foundation::performOnMainThread(
            [self = std::move(self), jpeg = std::move(jpeg), photoLost]() mutable {
                self->doSendMessage(std::move(jpeg), photoLost);
            },
            false);
    });
}

std::optional<Data> MessageViewController::jpegRepresentationOfImage(const ui::Image& image) const {
    // 1.0 asks for the highest JPEG quality, at the price of a larger message.
    return image.jpegRepresentation(1.0);
}

void MessageViewController::doSendMessage(std::optional<Data> jpeg, bool photoLost) {
    if (photoLost) {
        // Sending without the photo the user attached would lose it without a word.
        messageDidFail(foundation::Error::withDescription(kMessageErrorDomain, kMessagePhotoNotEncoded,
                                                          "The attached photo could not be prepared for sending."));
        return;
    }
    QLOG(this, "submitting request for send message");
    // The last known location is passed along whether or not the module sends it and may be
    // absent. The sender has to check includeLocation() and the value itself.
    sendMessage(textView_->text(), jpeg, core::TarselLocation::sharedInstance()->lastKnownLocation());
}

// The base sends nothing and reports no outcome. An override must end in one of the outcome
// methods, at once or later, on the main thread.
void MessageViewController::sendMessage(const std::string&, const std::optional<Data>&,
                                        const std::optional<location::Location>&) {}

void MessageViewController::cancelButtonTapped() {
    // The message already on its way is the sender's; Cancel only drops the draft.
    if (sending_) return;
    textView_->setText("");
    setSelectedImageTo(nullptr);
    // The text was changed by code and not by typing, so the button is refreshed here instead of
    // counting on textViewDidChange.
    updateSubmitButton();
    textView_->resignFirstResponder();
}

void MessageViewController::cameraButtonTapped() {
    // Without a photo library the picker keeps the source type it has.
    if (ui::ImagePickerController::isSourceTypeAvailable(ui::ImagePickerSourceType::PhotoLibrary))
        imagePicker_->setSourceType(ui::ImagePickerSourceType::PhotoLibrary);
    imagePicker_->setAllowsEditing(true);
    auto self = std::static_pointer_cast<MessageViewController>(shared_from_this());
    imagePicker_->setDelegate(std::weak_ptr<ui::ImagePickerControllerDelegate>(self));
    // The navigation controller presents the picker when there is one, otherwise this screen does
    // it itself.
    if (auto navigation = navigationController()) navigation->presentModalViewController(imagePicker_, true);
    else presentModalViewController(imagePicker_, true);
}

// A new pick replaces the photo attached before. If the picker delivers neither picture, the
// attachment is cleared.
void MessageViewController::imagePickerControllerDidFinishPickingMediaWithInfo(ui::ImagePickerController& picker,
                                                                              const ui::PickedMedia& media) {
    picker.dismissModalViewControllerAnimated(true);
    // Where the picker offers no editing there is no edited picture: the one picked is it.
    setSelectedImageTo(media.editedImage ? media.editedImage : media.originalImage);
}

void MessageViewController::imagePickerControllerDidCancel(ui::ImagePickerController& picker) {
    picker.dismissModalViewControllerAnimated(true);
}

// ---- Outcomes ----

void MessageViewController::finishSending() {
    // Cleared before the outcome methods call updateSubmitButton, which would otherwise keep the
    // button disabled.
    sending_ = false;
    hideSendingMessageView();
}

void MessageViewController::messageWasSent() {
    finishSending();
    // Photo and text go before the button is refreshed, so Submit ends up disabled on the empty
    // draft.
    setSelectedImageTo(nullptr);
    textView_->setText("");
    updateSubmitButton();
    textView_->becomeFirstResponder();
    showAlertView("send message", "message was successfully sent");
}

// Text and photo stay in place, so the user can submit the same draft again.
void MessageViewController::messageDidFail(const foundation::Error& error) {
    finishSending();
    // Never left empty, because loadOutcome takes an empty text to mean that nothing failed.
    sendFailure_ = error.localizedDescription().empty() ? "it did not go" : error.localizedDescription();
    updateSubmitButton();
    showAlertView("send message error", error.localizedDescription());
}

// Ends the send without an alert or a recorded failure, and the draft stays.
void MessageViewController::messageWasCanceled() {
    finishSending();
    updateSubmitButton();
}

screens::LoadOutcome MessageViewController::loadOutcome() const {
    // A failure is reported until the next submit clears it, even after its alert is gone.
    if (sendFailure_.empty()) return screens::LoadOutcome::loaded();
    return screens::LoadOutcome::failed("", sendFailure_, "send the message");
}

std::string MessageViewController::describeController() const {
    return MasterController::describeController() + (useEncryption_ ? " encrypted" : "") +
           (includeLocation_ ? " with-location" : "");
}

std::vector<std::string> MessageViewController::summaryLines() const {
    std::vector<std::string> lines;
    // The lines about the controls need the view. The two about settings, further down, are given
    // either way.
    if (isViewLoaded()) {
        const std::string& text = textView_->text();
        const bool submit = submitButton_ && submitButton_->isEnabled();
        // Length is counted in UTF-16 units, so "hi" counts 2 and a single emoji outside the basic
        // plane also counts 2. For "hi" with Submit enabled the line reads "compose: message of 2
        // characters; camera, Cancel, Submit".
        lines.push_back("compose: " +
                        (text.empty() ? std::string("empty message")
                                      : "message of " + std::to_string(foundation::utf16Length(text)) + " characters") +
                        "; camera, Cancel, Submit" + (submit ? "" : " (disabled)"));
        lines.push_back(selectedImage_ ? "photo attached (paperclip shown)" : "no photo (paperclip hidden)");
        lines.push_back(std::string("location indicator ") +
                        (locationImageView_ && !locationImageView_->isHidden() ? "shown" : "hidden"));
        lines.push_back(std::string("sending overlay ") +
                        (sendingMessageView_ && !sendingMessageView_->isHidden() ? "shown" : "hidden"));
    }
    if (useEncryption_) lines.push_back("fields are encrypted");
    if (includeLocation_) lines.push_back("sends the location");
    return lines;
}

} // namespace quillan::messages
