#pragma once
// Main thread only.
// What every view of a flex ad's tree answers: its animation group (run once at first display),
// its tag in a click's interaction history, and the notices its flex ad passes down the tree.
// The optional members do nothing unless a view cares for them.

#include "platform/foundation/Value.h"
#include "platform/ui/Animation.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::banzo {

class BanzoFlexAd;
class BanzoFlexAdContainerView;
class BanzoDelegateWrapper;

class BanzoFlexAdViewProtocol {
public:
    virtual ~BanzoFlexAdViewProtocol() = default;

    void setAnimation(std::shared_ptr<ui::AnimationGroup> animation) { animation_ = std::move(animation); }
    const std::shared_ptr<ui::AnimationGroup>& animation() const { return animation_; }
    void setUiTag(std::optional<std::string> tag) { uiTag_ = std::move(tag); }
    const std::optional<std::string>& uiTag() const { return uiTag_; }

    // What the user did with this view, for a click; nothing while there is nothing to tell.
    virtual std::optional<foundation::Value> userInteractionHistory() const = 0;
    // The ad was first shown.
    virtual void viewDidAppear() = 0;

    virtual void setFlexAd(std::weak_ptr<BanzoFlexAd>) {}
    virtual void setPubDelegate(std::weak_ptr<BanzoDelegateWrapper>) {}
    // Whether the ad must wait for this view's asset before it counts as loaded.
    virtual bool requiresAsset() const { return false; }
    virtual void setContainerView(std::weak_ptr<BanzoFlexAdContainerView>) {}
    virtual void applicationWillTerminate() {}
    virtual void willPresentFullScreenModal() {}
    virtual void didPresentFullScreenModal() {}
    virtual void willDismissFullScreenModal() {}
    virtual void didDismissFullScreenModal() {}

    // {"touches": the records}, or nothing while there are none.
    static std::optional<foundation::Value> historyOfTouches(const std::vector<std::string>& records) {
        if (records.empty()) return std::nullopt;
        foundation::Array touches;
        for (const auto& touch : records) touches.emplace_back(touch);
        foundation::Dictionary history;
        history.set("touches", std::move(touches));
        return foundation::Value(std::move(history));
    }
protected:
    // " tag=<tag>" for a view tree's printout, empty without a tag.
    std::string describeTag() const { return uiTag_ ? " tag=" + *uiTag_ : std::string(); }

    std::shared_ptr<ui::AnimationGroup> animation_;
    std::optional<std::string> uiTag_;
};

} // namespace quillan::banzo
