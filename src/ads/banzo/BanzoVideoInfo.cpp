/*
 * Turns a click action's loosely typed parameters into the description the video player works
 * from. Pictures are named in the parameters and looked up among the images already downloaded, so
 * nothing is fetched here. Settings that are absent keep the defaults of the class or the caller's
 * value.
 */
#include "src/ads/banzo/BanzoVideoInfo.h"

#include "src/ads/banzo/BanzoOpener.h"

namespace quillan::banzo {

std::shared_ptr<BanzoVideoInfo> BanzoVideoInfo::fromAction(
    const foundation::Value& parameters, const std::string& url, const std::optional<std::string>& title,
    int movieControls, const std::map<std::string, std::shared_ptr<ui::Image>>& assets,
    std::weak_ptr<BanzoDelegateWrapper> delegate) {
    auto info = std::make_shared<BanzoVideoInfo>();
    // A name that is not a string, or that has no downloaded image, gives null, so one missing
    // picture does not stop the rest.
    auto asset = [&](const foundation::Value& name) -> std::shared_ptr<ui::Image> {
        if (!name.isString()) return nullptr;
        auto found = assets.find(*name.string());
        return found == assets.end() ? nullptr : found->second;
    };
    auto has = [&](const char* key) { return parameters.isDictionary() && parameters.dictionary()->contains(key); };
    info->videoURL = url;
    if (has("msm")) info->scalingMode = static_cast<int>(parameters["msm"].integerValue());
    info->controlMode = has("mc") ? static_cast<int>(parameters["mc"].integerValue()) : movieControls;
    // With "mc" absent and movieControls 2, this is true unless "no_splash_skip" is present and
    // true; in another control mode it is false.
    info->doneButtonOnSplash = info->controlMode == 2 && (!has("no_splash_skip") || !parameters["no_splash_skip"].boolValue());
    info->splash = asset(parameters["splash"]);
    info->title = title;
    if (has("splash_duration")) info->splashDuration = parameters["splash_duration"].doubleValue();
    info->doneButtonDownState = asset(parameters["skip_down"]);
    info->doneButtonUpState = asset(parameters["skip_up"]);
    info->replayButtonDownState = asset(parameters["replay_down"]);
    info->replayButtonUpState = asset(parameters["replay_up"]);
    if (const foundation::Array* buttons = parameters["buttons"].array()) {
        for (const auto& button : *buttons) {
            if (!button.isDictionary()) continue;
            BanzoVideoPlayerButtonInfo entry;
            entry.image = asset(button["$"]);
            entry.text = button["x"].stringValue();
            entry.highlight = asset(button["h"]);
            // An entry whose opener cannot be made is still added: its button shows, but a tap
            // opens nothing.
            entry.opener = BanzoOpener::createWithDictionary(button["o"], delegate);
            if (entry.opener) entry.opener->setOpenAnimation(2, {});
            entry.analyticsPageName = button["analytics_page_name"].stringValue();
            info->overlayButtons.push_back(std::move(entry));
        }
    }
    return info;
}

// Replaces the delegate that fromAction gave the openers, for an info that is handed to another
// publisher delegate later.
void BanzoVideoInfo::setPubDelegate(std::weak_ptr<BanzoDelegateWrapper> delegate) {
    for (auto& button : overlayButtons)
        if (button.opener) button.opener->setPublisherDelegate(delegate);
}

} // namespace quillan::banzo
