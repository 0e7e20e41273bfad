#pragma once
// Main thread only.
// Photos for module pages: the page asks for a picture from the camera or the photo collections,
// the user picks one, and the page's callback gets it as Base64 text of a JPEG at the quality the
// page asked for. One picker serves every request of the command.

#include "platform/ui/Media.h"
#include "src/bridge/WebBridgeCommand.h"

#include <memory>
#include <string>

namespace quillan::bridge {

// The image picker with what the current request asked for.
class CameraPicker : public ui::ImagePickerController {
public:
    const std::string& successCallback() const { return successCallback_; }
    void setSuccessCallback(std::string callback) { successCallback_ = std::move(callback); }
    // Kept for the page's sake; no outcome calls it.
    const std::string& errorCallback() const { return errorCallback_; }
    void setErrorCallback(std::string callback) { errorCallback_ = std::move(callback); }
    // JPEG quality, 0 to 100.
    int quality() const { return quality_; }
    void setQuality(int quality) { quality_ = quality; }

private:
    std::string successCallback_;
    std::string errorCallback_;
    int quality_ = 100;
};

class Camera : public WebBridgeCommand, public ui::ImagePickerControllerDelegate {
public:
    using WebBridgeCommand::WebBridgeCommand;
    ~Camera() override;

    // Success callback; optional error callback. Options `sourceType` (0 photo library, 1 camera,
    // 2 saved photos; default 1) and `quality` (0 to 100, default 100).
    void getPicture(const Arguments& arguments, const Options& options);

    std::shared_ptr<CameraPicker> pickerController() const { return pickerController_; }
    // The page's answer: the callback called with the JPEG as Base64 text.
    static std::string answerStatement(const std::string& callback, const foundation::Data& jpeg);

    void imagePickerControllerDidFinishPickingMediaWithInfo(ui::ImagePickerController& picker,
                                                            const ui::PickedMedia& media) override;
    void imagePickerControllerDidFinishPickingImage(ui::ImagePickerController& picker,
                                                    const std::shared_ptr<ui::Image>& image,
                                                    const foundation::Dictionary& editingInfo) override;
    void imagePickerControllerDidCancel(ui::ImagePickerController& picker) override;

private:
    void pictureChosen(ui::ImagePickerController& picker, const std::shared_ptr<ui::Image>& image);

    std::shared_ptr<CameraPicker> pickerController_;
};

} // namespace quillan::bridge
