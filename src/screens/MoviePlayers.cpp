/*
 * Plays media by two separate routes: one shared player embedded in a view the caller supplies,
 * and a full-screen screen that covers its player until it loads. Both are driven by
 * notifications: playback is started, then handlers hide the loading panel or cover and clean up
 * when the movie ends. The embedded route goes through getMoviePlayer and playVideoWithLink, which
 * sets up the player on first use and may offer the system browser instead. The full-screen route
 * must be built with create, since that is what hooks up its handlers.
 */
#include "src/screens/MoviePlayers.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "src/net/Reachability.h"

#include <mutex>

namespace quillan::screens {

using foundation::Notification;
using foundation::NotificationCenter;

// The property list is read from disk on each call. A missing or unreadable one gives "" rather
// than an error, so callers can put the result straight into a message.
std::string bundleName() {
    const std::string path = foundation::pathForResource("Info", "plist");
    if (path.empty()) return "";
    auto info = foundation::PropertyList::readFile(path);
    if (!info) return "";
    return (*info)["CFBundleName"].stringValue();
}

namespace {

// Guards the sharedPlayer pointer only. The state inside the player has no lock and relies on
// main-thread use.
std::mutex sharedPlayerMutex;
std::shared_ptr<MoviePlayerController> sharedPlayer;

// The application's main window: the delegate's, else the key window.
std::shared_ptr<ui::Window> applicationWindow() {
    auto& app = ui::Application::sharedApplication();
    if (auto delegate = app.delegate())
        if (auto window = delegate->window()) return window;
    return app.keyWindow();
}

} // namespace

// ---- MoviePlayerController ----

std::shared_ptr<MoviePlayerController> MoviePlayerController::getMoviePlayer() {
    // Checking and creating happen under one lock, so two callers cannot make two instances. The
    // instance has to be owned by a shared_ptr, because observe and the alert take weak references
    // from it.
    std::lock_guard lock(sharedPlayerMutex);
    if (!sharedPlayer) sharedPlayer = std::make_shared<MoviePlayerController>();
    return sharedPlayer;
}

void MoviePlayerController::resetSharedInstance() {
    // The old instance is swapped out under the lock but released after it, so its destructor,
    // which calls the notification center, never runs while the mutex is held. Callers still
    // holding the old instance keep it alive.
    std::shared_ptr<MoviePlayerController> old;
    {
        std::lock_guard lock(sharedPlayerMutex);
        old.swap(sharedPlayer);
    }
}

MoviePlayerController::~MoviePlayerController() { NotificationCenter::defaultCenter().removeObserver(this); }

// Registers one handler per notification name. Removing the earlier registration first keeps
// repeated plays from stacking handlers. The block holds only a weak reference, so a waiting
// notification neither keeps this object alive nor calls into it after it is gone.
void MoviePlayerController::observe(const char* name, const void* sender,
                                    void (MoviePlayerController::*method)(const Notification&)) {
    auto& center = NotificationCenter::defaultCenter();
    center.removeObserver(this, name);
    std::weak_ptr<MoviePlayerController> weak = weak_from_this();
    center.addObserver(this, name, sender, [weak, method](const Notification& n) {
        if (auto self = weak.lock()) ((*self).*method)(n);
    });
}

// Does its work once; later calls return while a player exists. The address given here only gets a
// player made, and playVideoWithLink supplies the real one before playing.
void MoviePlayerController::initializeMPMovieController() {
    if (moviePlayer_) return;
    moviePlayer_ = ui::MoviePlayer::create("http://");
    moviePlayer_->stop();
    if (auto view = moviePlayer_->view()) {
        view->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
        view->setAutoresizesSubviews(true);
    }
    moviePlayer_->setScalingMode(ui::MovieScalingMode::AspectFit);
    customActivityView_ = CustomActivityView::create("Loading Media...");
}

// Stops what is playing before any check, so a null link or a refused one also silences the
// previous movie. The link is stored before the WiFi test because the alert's answer arrives later
// and reads it from link_.
void MoviePlayerController::playVideoWithLink(const std::shared_ptr<content::Link>& link,
                                              const std::shared_ptr<ui::View>& videoView) {
    initializeMPMovieController();
    link_ = link;
    moviePlayer_->stop();
    if (!link) return;

    // The alert appears only when all three tests hold: not a live stream, no WiFi, and not audio.
    // An ordinary video off WiFi is held back, while an audio link on the same connection goes on
    // to play here.
    if (!link->isHttpLiveStreaming() && !net::NetworkCheck::hasWiFi() && !link->isAudio()) {
        auto alert = ui::AlertView::create(
            foundation::stringWithFormat("This Media File Requires WiFi to Play Within %s", bundleName().c_str()),
            "Would you like to play this media file in the Safari app instead?", weak_from_this(), "OK", {"Cancel"});
        alert->show();
        return;
    }

    if (auto window = applicationWindow()) {
        // Half of 150 is taken off each coordinate to centre the panel: a window centre of (160,
        // 240) puts its origin at (85, 165).
        const ui::Point c = window->center();
        customActivityView_->setFrame(ui::Rect(c.x - 75, c.y - 75, 150, 150));
        customActivityView_->setHidden(false);
        window->addSubview(customActivityView_);
    }

    const std::string url = link->href().value_or("");
    QLOG(this, "movie url %s", url.c_str());

    // The one player view moves between hosts, so it leaves its old parent first. With no
    // videoView it stays detached. The load-state handler, which hides the panel, is set up only
    // for a player that has a view.
    if (auto view = moviePlayer_->view()) {
        view->removeFromSuperview();
        if (videoView) {
            view->setFrame(videoView->bounds());
            videoView->addSubview(view);
            videoView->bringSubviewToFront(view);
        }
        observe(ui::kMoviePlayerLoadStateDidChangeNotification, moviePlayer_.get(),
                &MoviePlayerController::playerLoadStateDidChange);
    }

    // A player that offers a view is kept and given the new address. Otherwise a new player is
    // made for each address, so the old one's finish handler is dropped first. The preload handler
    // is registered before the new player exists, which is why it names no sender.
    if (ui::MoviePlayer::offersView()) {
        moviePlayer_->setContentURL(url);
    } else {
        NotificationCenter::defaultCenter().removeObserver(this, ui::kMoviePlayerPlaybackDidFinishNotification);
        moviePlayer_->stop();
        observe(ui::kMoviePlayerContentPreloadDidFinishNotification, nullptr,
                &MoviePlayerController::playerContentPreloadDidFinish);
        moviePlayer_ = ui::MoviePlayer::create(url);
    }
    // Watched on the player that will actually play, so its end is always noticed.
    observe(ui::kMoviePlayerPlaybackDidFinishNotification, moviePlayer_.get(),
            &MoviePlayerController::movieFinishedCallback);
    // Playing starts last, when the handlers are already in place to hear how it goes.
    moviePlayer_->play();
}

// Index 0 opens the stored link outside the app; other answers do nothing. It is the link held at
// the moment of the tap that opens.
void MoviePlayerController::alertViewClickedButtonAtIndex(ui::AlertView&, int buttonIndex) {
    if (buttonIndex != 0 || !link_) return;
    ui::Application::sharedApplication().openURL(link_->href().value_or(""));
}

// Works once per play: it hides the panel and unregisters itself until the next playVideoWithLink
// sets it up again.
void MoviePlayerController::playerContentPreloadDidFinish(const Notification&) {
    if (customActivityView_) customActivityView_->setHidden(true);
    NotificationCenter::defaultCenter().removeObserver(this, ui::kMoviePlayerContentPreloadDidFinishNotification);
}

void MoviePlayerController::playerLoadStateDidChange(const Notification&) {
    if (customActivityView_) customActivityView_->setHidden(true);
    NotificationCenter::defaultCenter().removeObserver(this, ui::kMoviePlayerLoadStateDidChangeNotification);
}

// The sender is compared with the current player, so a late finish from a player that has since
// been replaced cannot pull the new one's view off the screen.
void MoviePlayerController::movieFinishedCallback(const Notification& notification) {
    if (!moviePlayer_ || notification.object != moviePlayer_.get()) return;
    if (auto view = moviePlayer_->view()) view->removeFromSuperview();
    NotificationCenter::defaultCenter().removeObserver(this, ui::kMoviePlayerPlaybackDidFinishNotification,
                                                       moviePlayer_.get());
}

// ---- OrventMoviePlayerViewController ----

OrventMoviePlayerViewController::OrventMoviePlayerViewController(const std::string& contentURL)
    : ui::MoviePlayerViewController(contentURL) {
    // The cover the interface file would hold: a black sheet with a spinner, a line and a
    // cancel button in its middle.
    statusView_ = std::make_shared<ui::View>(ui::Rect(0, 0, 320, 480));
    statusView_->setBackgroundColor(ui::Color::blackColor());
    statusView_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
    spinner_ = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::WhiteLarge);
    // Positions assume the 320-point-wide cover: (320 - 37) / 2 is 141.5, hence 141. The label
    // leaves 60 on either side of its 200, and the button 110 on either side of its 100.
    spinner_->setFrame(ui::Rect(141, 200, 37, 37));
    spinner_->startAnimating();
    loadingLabel_ = std::make_shared<ui::Label>(ui::Rect(60, 245, 200, 21));
    loadingLabel_->setText("Loading...");
    loadingLabel_->setTextColor(ui::Color::whiteColor());
    loadingLabel_->setBackgroundColor(ui::Color::clearColor());
    loadingLabel_->setTextAlignment(ui::TextAlignment::Center);
    cancelButton_ = ui::Button::buttonWithType(ui::ButtonType::RoundedRect);
    cancelButton_->setFrame(ui::Rect(110, 290, 100, 37));
    cancelButton_->setTitle("Cancel");
    statusView_->addSubview(spinner_);
    statusView_->addSubview(loadingLabel_);
    statusView_->addSubview(cancelButton_);
}

// Observing needs a weak reference to the controller, which cannot be had until a shared_ptr owns
// it, so it starts here and not in the constructor.
std::shared_ptr<OrventMoviePlayerViewController> OrventMoviePlayerViewController::create(const std::string& url) {
    auto controller = std::make_shared<OrventMoviePlayerViewController>(url);
    controller->startObserving();
    return controller;
}

OrventMoviePlayerViewController::~OrventMoviePlayerViewController() {
    NotificationCenter::defaultCenter().removeObserver(this);
}

// The flag makes a second call harmless; without it each handler would be registered twice. The
// handlers hold weak references, so the cancel button, which this screen owns, does not keep the
// screen alive in a cycle.
void OrventMoviePlayerViewController::startObserving() {
    if (observing_) return;
    observing_ = true;
    auto weak = std::weak_ptr<OrventMoviePlayerViewController>(
        std::static_pointer_cast<OrventMoviePlayerViewController>(shared_from_this()));
    auto& center = NotificationCenter::defaultCenter();
    center.addObserver(this, ui::kMoviePlayerLoadStateDidChangeNotification, nullptr, [weak](const Notification& n) {
        if (auto self = weak.lock()) self->playerLoadStateDidChange(n);
    });
    center.addObserver(this, ui::kMoviePlayerPlaybackDidFinishNotification, nullptr, [weak](const Notification& n) {
        if (auto self = weak.lock()) self->movieFinishedCallback(n);
    });
    cancelButton_->addTarget(this, [weak](const std::shared_ptr<ui::Control>&) {
        if (auto self = weak.lock()) self->cancelButtonPressed();
    }, ui::kControlEventTouchUpInside);
}

// The cover takes its size here, once the view exists, and goes to the front so that it hides the
// player's view.
void OrventMoviePlayerViewController::viewDidLoad() {
    ui::MoviePlayerViewController::viewDidLoad();
    statusView_->setFrame(view()->bounds());
    view()->addSubview(statusView_);
    view()->bringSubviewToFront(statusView_);
}

// The first load-state change lifts the cover for good, as the handler removes itself.
void OrventMoviePlayerViewController::playerLoadStateDidChange(const Notification&) {
    NotificationCenter::defaultCenter().removeObserver(this, ui::kMoviePlayerLoadStateDidChangeNotification);
    spinner_->stopAnimating();
    statusView_->setHidden(true);
}

void OrventMoviePlayerViewController::movieFinishedCallback(const Notification&) { dismissSelf(); }

void OrventMoviePlayerViewController::cancelButtonPressed() {
    QLOG(this, "movie cancelled by the user");
    moviePlayer()->stop();
    dismissSelf();
}

void OrventMoviePlayerViewController::dismissSelf() {
    // Keep this screen alive through its own dismissal.
    auto keep = shared_from_this();
    // Both the movie's end and the cancel button come here; when the screen is not presented there
    // is nothing to dismiss.
    if (presentingViewController()) dismissModalViewControllerAnimated(true);
}

} // namespace quillan::screens
