#pragma once
// Main thread only.
// The movie element of a flex ad: an inline player without controls. It tells the flex ad when
// its movie has loaded (or failed), and the ad's pages of every playback change as
// "movie.<state>" events.

#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Media.h"
#include "platform/ui/View.h"
#include "src/ads/banzo/BanzoFlexAdViewProtocol.h"

#include <optional>
#include <string>
#include <vector>

namespace quillan::banzo {

class BanzoMovieView : public ui::View, public BanzoFlexAdViewProtocol {
public:
    static constexpr const char* kFadeAnimationName = "BanzoFadeMovieAway";

    static std::shared_ptr<BanzoMovieView> create(const ui::Rect& frame, const std::optional<std::string>& contentURL);
    explicit BanzoMovieView(const ui::Rect& frame);
    ~BanzoMovieView() override;

    void play();
    void pause();
    void stop();
    void remove();
    void replay();
    void playNewMovieAt(const std::string& url, bool removeOnCompletion);
    // The movie counts as loaded now.
    void loaded();
    // The load state that counts as loaded (0: the ad does not wait for this movie).
    void setReadyState(int state);
    int readyState() const { return readyState_; }
    void setRepeat(bool repeat);
    bool repeat() const;
    void setScalingMode(ui::MovieScalingMode mode);
    ui::MovieScalingMode scalingMode() const;
    void setRemoveOnCompletion(bool on) { removeOnCompletion_ = on; }
    bool removeOnCompletion() const { return removeOnCompletion_; }
    void setFrame(const ui::Rect& frame) override;
    const std::shared_ptr<ui::MoviePlayer>& moviePlayer() const { return moviePlayer_; }

    std::shared_ptr<BanzoFlexAd> flexAd() const { return flexAd_.lock(); }
    void setFlexAd(std::weak_ptr<BanzoFlexAd> flexAd) override { flexAd_ = std::move(flexAd); }
    bool requiresAsset() const override { return readyState_ != 0; }
    void setContainerView(std::weak_ptr<BanzoFlexAdContainerView> container) override { container_ = std::move(container); }
    // Stops the movie first.
    std::optional<foundation::Value> userInteractionHistory() const override;
    std::string describeProperties() const override;
    void viewDidAppear() override;

    void touchesBegan(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesEnded(const ui::TouchSet& touches, const ui::Event& event) override;

private:
    void observe();
    void loadStateDidChange();
    void playbackStateDidChange();
    void playbackDidFinish(const foundation::Notification& notification);
    void reportLoaded();
    void reportFailed();
    void sendEvent(const std::string& name);
    void record(const ui::TouchSet& touches, bool isTouchEnd);

    std::weak_ptr<BanzoFlexAdContainerView> container_;
    std::vector<std::string> storedTouches_;
    std::weak_ptr<BanzoFlexAd> flexAd_;
    std::shared_ptr<ui::MoviePlayer> moviePlayer_;
    int readyState_ = 1;
    bool notifiedReadyState_ = false;
    bool started_ = false;
    bool stopCalled_ = false;
    bool moviePlayBackDidFinishCalled_ = false;
    bool removeOnCompletion_ = false;
    std::vector<foundation::NotificationCenter::Token> observers_;
};

} // namespace quillan::banzo
