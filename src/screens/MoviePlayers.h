#pragma once
// Main thread only.
// Media playback outside the screen base: the shared embedded movie player with its WiFi rule,
// and the full-screen movie screen with its loading cover.

#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Control.h"
#include "platform/ui/Media.h"
#include "src/content/Entities.h"
#include "src/screens/SmallViews.h"

#include <memory>
#include <string>

namespace quillan::screens {

// The bundle's CFBundleName from its Info.plist ("" when it has none).
std::string bundleName();

// One embedded platform player for the whole run. Large media plays in place only over WiFi
// (audio and live streams excepted); otherwise the user is offered the system browser.
class MoviePlayerController : public ui::AlertViewDelegate,
                              public std::enable_shared_from_this<MoviePlayerController> {
public:
    static std::shared_ptr<MoviePlayerController> getMoviePlayer();
    // Tests: forget the shared instance (the next getMoviePlayer makes a fresh one).
    static void resetSharedInstance();

    MoviePlayerController() = default;
    ~MoviePlayerController() override;

    void initializeMPMovieController();
    void playVideoWithLink(const std::shared_ptr<content::Link>& link, const std::shared_ptr<ui::View>& videoView);

    void alertViewClickedButtonAtIndex(ui::AlertView& alert, int buttonIndex) override;
    void playerContentPreloadDidFinish(const foundation::Notification& notification);
    void playerLoadStateDidChange(const foundation::Notification& notification);
    void movieFinishedCallback(const foundation::Notification& notification);

    std::shared_ptr<ui::MoviePlayer> moviePlayer() const { return moviePlayer_; }
    void setMoviePlayer(std::shared_ptr<ui::MoviePlayer> player) { moviePlayer_ = std::move(player); }
    std::shared_ptr<content::Link> link() const { return link_; }
    void setLink(std::shared_ptr<content::Link> link) { link_ = std::move(link); }
    std::shared_ptr<CustomActivityView> customActivityView() const { return customActivityView_; }

private:
    void observe(const char* name, const void* sender,
                 void (MoviePlayerController::*method)(const foundation::Notification&));

    std::shared_ptr<ui::MoviePlayer> moviePlayer_;
    std::shared_ptr<content::Link> link_;
    std::shared_ptr<CustomActivityView> customActivityView_;
};

// The full-screen movie screen: a cover with a spinner, a "Loading..." line and a cancel
// button hides the player until it can play.
class OrventMoviePlayerViewController : public ui::MoviePlayerViewController {
public:
    explicit OrventMoviePlayerViewController(const std::string& contentURL);
    static std::shared_ptr<OrventMoviePlayerViewController> create(const std::string& contentURL);
    ~OrventMoviePlayerViewController() override;

    std::shared_ptr<ui::View> statusView() const { return statusView_; }
    std::shared_ptr<ui::Button> cancelButton() const { return cancelButton_; }
    std::shared_ptr<ui::ActivityIndicatorView> spinner() const { return spinner_; }
    std::shared_ptr<ui::Label> loadingLabel() const { return loadingLabel_; }

    void viewDidLoad() override;
    void playerLoadStateDidChange(const foundation::Notification& notification);
    void movieFinishedCallback(const foundation::Notification& notification);
    void cancelButtonPressed();

private:
    void startObserving();
    void dismissSelf();

    std::shared_ptr<ui::View> statusView_;
    std::shared_ptr<ui::Button> cancelButton_;
    std::shared_ptr<ui::ActivityIndicatorView> spinner_;
    std::shared_ptr<ui::Label> loadingLabel_;
    bool observing_ = false;
};

} // namespace quillan::screens
