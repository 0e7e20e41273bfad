#pragma once
// Main thread only.
// What the video ad player needs to know about one video: what to play, how its controls
// behave, the splash picture, the overlay buttons and the done and replay buttons' images,
// filled from a click action and the images it downloaded.

#include "platform/foundation/Value.h"
#include "platform/ui/Image.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::banzo {

class BanzoDelegateWrapper;
class BanzoOpener;

// One interaction button of the player's overlay, as the action describes it.
struct BanzoVideoPlayerButtonInfo {
    std::shared_ptr<ui::Image> image;
    std::string text;
    std::shared_ptr<ui::Image> highlight;
    // What a tap opens (none when the button's "o" is unusable).
    std::shared_ptr<BanzoOpener> opener;
    std::string analyticsPageName;
};

class BanzoVideoInfo {
public:
    static constexpr double kDefaultSplashDuration = 1.5;

    // From the action's parameters, its first URL, title and movie controls, and the assets.
    static std::shared_ptr<BanzoVideoInfo> fromAction(const foundation::Value& parameters, const std::string& url,
                                                      const std::optional<std::string>& title, int movieControls,
                                                      const std::map<std::string, std::shared_ptr<ui::Image>>& assets,
                                                      std::weak_ptr<BanzoDelegateWrapper> delegate);

    std::string videoURL;
    int scalingMode = 1;
    int controlMode = 2;
    bool doneButtonOnSplash = false;
    std::shared_ptr<ui::Image> splash;
    std::optional<std::string> title;
    std::vector<BanzoVideoPlayerButtonInfo> overlayButtons;
    double splashDuration = kDefaultSplashDuration;
    bool doneButtonSaysSkip = false;
    std::shared_ptr<ui::Image> doneButtonDownState, doneButtonUpState;
    std::shared_ptr<ui::Image> replayButtonDownState, replayButtonUpState;

    bool hasReplayButton() const { return controlMode == 2 && replayButtonDownState && replayButtonUpState; }
    bool hasInteractionButtons() const { return controlMode == 2 && !overlayButtons.empty(); }
    void setPubDelegate(std::weak_ptr<BanzoDelegateWrapper> delegate);
};

} // namespace quillan::banzo
