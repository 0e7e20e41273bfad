/*
 * Starts the movie as soon as the view is loaded and waits for the player's finish notification. A
 * movie that played out and one that could not be found both end in moviePlayBackDidFinish, which
 * hands control to the application delegate if it implements LaunchContinuation.
 */
#include "src/screens/SplashViewController.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Application.h"

namespace quillan::screens {

// The observer is registered under this raw pointer, so the entry must go before the object does.
SplashViewController::~SplashViewController() { foundation::NotificationCenter::defaultCenter().removeObserver(this); }

void SplashViewController::loadView() {
    // No content of its own: the player plays full screen over an empty view.
    setView(std::make_shared<ui::View>(ui::Screen::mainScreen().bounds()));

    const std::string path = foundation::pathForResource("splashBasic", "m4v");
    theMovie_ = ui::MoviePlayer::create("file://" + (path.empty() ? foundation::stringByAppendingPathComponent(
                                                                         foundation::bundleDirectory(), "splashBasic.m4v")
                                                                   : path));
    std::weak_ptr<SplashViewController> weak = std::static_pointer_cast<SplashViewController>(shared_from_this());
    // Registered before play, so an early finish is not missed, and limited to this player's
    // notifications.
    foundation::NotificationCenter::defaultCenter().addObserver(
        this, ui::kMoviePlayerPlaybackDidFinishNotification, theMovie_.get(), [weak](const foundation::Notification& n) {
            if (auto self = weak.lock()) self->moviePlayBackDidFinish(n);
        });
    theMovie_->setBackgroundColor(ui::Color::whiteColor());
    theMovie_->setControlStyle(ui::MovieControlStyle::None);
    theMovie_->setScalingMode(ui::MovieScalingMode::AspectFill);
    theMovie_->setFullscreen(true);
    theMovie_->play();

    // A missing movie ends at once, as the platform's player reports it, so the launch goes on.
    if (path.empty()) {
        // Goes through the run loop instead of a direct call, so loadView can return before the
        // launch continues.
        std::weak_ptr<ui::MoviePlayer> movie = theMovie_;
        foundation::performAfterDelay(
            [movie] {
                if (auto m = movie.lock()) m->finishPlayback(ui::MovieFinishReason::PlaybackError);
            },
            0);
    }
}

void SplashViewController::moviePlayBackDidFinish(const foundation::Notification&) {
    // The delegate may release this screen while it builds the rest; this reference keeps it alive
    // until the method returns.
    auto keep = shared_from_this();
    // Unregistering first means a repeated finish cannot continue the launch twice.
    foundation::NotificationCenter::defaultCenter().removeObserver(this);
    if (auto delegate = ui::Application::sharedApplication().delegate())
        if (auto launcher = std::dynamic_pointer_cast<LaunchContinuation>(delegate)) launcher->continueLaunching();
}

ui::LoadOutcome SplashViewController::loadOutcome() const {
    // Before loadView there is no player, and the outcome counts as loaded.
    return theMovie_ ? theMovie_->loadOutcome() : ui::LoadOutcome::loaded();
}

} // namespace quillan::screens
