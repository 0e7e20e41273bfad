/*
 * Answers a page's request for a picture with a script call that carries the JPEG. getPicture
 * checks the request, stores its callbacks and quality on the one shared picker and presents it;
 * the picker's delegate calls then lead to pictureChosen, which compresses, dismisses and replies.
 * Refusals, cancelling and failed compression never reach the page: at most they are logged.
 */
#include "src/bridge/CameraCommand.h"

#include "platform/foundation/Log.h"
#include "src/bridge/DataBase64.h"

#include <limits>

namespace quillan::bridge {

// The picker is shared and may outlive the command, so it must stop reporting to it.
Camera::~Camera() {
    if (pickerController_) pickerController_->setDelegate({});
}

void Camera::getPicture(const Arguments& arguments, const Options& options) {
    if (arguments.empty()) {
        QLOG(this, "Camera.getPicture: Missing 1st parameter.");
        return;
    }
    long long requested = 1;
    if (const foundation::Value* value = options.find("sourceType")) requested = value->integerValue();
    // Checked before narrowing: 4294967297 would typically be cut down to 1 and open the camera,
    // whereas here it becomes -1 and is refused.
    const int sourceType = requested < std::numeric_limits<int>::min() || requested > std::numeric_limits<int>::max()
                               ? -1
                               : static_cast<int>(requested);
    const bool known = sourceType >= 0 && sourceType <= 2;
    // The 0 is only a valid value to cast; an unknown type is refused below before availability is
    // asked.
    const auto type = static_cast<ui::ImagePickerSourceType>(known ? sourceType : 0);
    if (!known || !ui::ImagePickerController::isSourceTypeAvailable(type)) {
        QLOG(this, "Camera.getPicture: source type %d not available.", sourceType);
        return;
    }

    // The picker is reused, so every setting is written again; otherwise an earlier request's
    // callback or quality would carry over.
    if (!pickerController_) pickerController_ = std::make_shared<CameraPicker>();
    pickerController_->setDelegate(std::static_pointer_cast<Camera>(shared_from_this()));
    pickerController_->setSourceType(type);
    pickerController_->setSuccessCallback(arguments[0]);
    pickerController_->setErrorCallback(arguments.size() > 1 ? arguments[1] : "");
    pickerController_->setQuality(
        static_cast<int>(NSDictionary_Extension::integerValueForKey(options, "quality", 100, {0, 100})));

    if (!appViewController()) {
        QLOG(this, "Camera.getPicture: no screen to present the picker from.");
        return;
    }
    presentForPage(pickerController_, "The picture picker");
}

void Camera::imagePickerControllerDidFinishPickingMediaWithInfo(ui::ImagePickerController& picker,
                                                                const ui::PickedMedia& media) {
    // Anything but a still image leaves the picker up until the user picks one or cancels.
    if (media.mediaType != ui::kUTTypeImage || !media.originalImage) return;
    pictureChosen(picker, media.originalImage);
}

// This form of the call brings no media type, so only a missing image is ignored.
void Camera::imagePickerControllerDidFinishPickingImage(ui::ImagePickerController& picker,
                                                        const std::shared_ptr<ui::Image>& image,
                                                        const foundation::Dictionary&) {
    if (image) pictureChosen(picker, image);
}

void Camera::imagePickerControllerDidCancel(ui::ImagePickerController& picker) {
    picker.dismissModalViewControllerAnimated(true);
}

void Camera::pictureChosen(ui::ImagePickerController& picker, const std::shared_ptr<ui::Image>& image) {
    // Another kind of picker carries no callback: it is dismissed without an answer.
    auto* cameraPicker = dynamic_cast<CameraPicker*>(&picker);
    const int quality = cameraPicker ? cameraPicker->quality() : 100;
    foundation::Error error;
    // A quality of 75 is passed as 0.75.
    std::optional<foundation::Data> jpeg = image->jpegRepresentation(quality / 100.0, &error);
    // Comes before the failure check, so the picker closes even when compression fails.
    picker.dismissModalViewControllerAnimated(true);
    if (!jpeg) {
        QLOG(this, "Camera.getPicture: the picture could not be compressed: %s", error.localizedDescription().c_str());
        return;
    }
    if (!cameraPicker || cameraPicker->successCallback().empty()) return;
    writeJavascript(answerStatement(cameraPicker->successCallback(), *jpeg));
}

// For the callback onPhoto and the three bytes "Man" this gives onPhoto("TWFu");
std::string Camera::answerStatement(const std::string& callback, const foundation::Data& jpeg) {
    // The callback is the page's own code; the Base64 alphabet needs no escaping in a literal. The
    // text is encoded straight into the statement: a full-size photo is megabytes of it.
    std::string statement;
    // The 5 counts the fixed characters: two before the text and three after it.
    statement.reserve(callback.size() + 5 + NSData_Base64::base64WorkingRoom(jpeg.size()));
    statement += callback;
    statement += "(\"";
    NSData_Base64::appendBase64EncodedString(statement, jpeg);
    statement += "\");";
    return statement;
}

} // namespace quillan::bridge
