/*
 * Gives screens a sliding navigation bar, movie and sound playback, and alerts, and cuts feed text
 * down to short summaries. Playback holds one player at a time: starting another first stops the
 * old one, takes its controls away and drops its finish observer. For sound, a waiting panel is
 * shown until the first load or preload notice arrives. Notices come through observers that hold
 * the controller weakly, so the controller must be owned by a shared_ptr before it plays anything.
 */
#include "src/screens/MasterController.h"

#include "platform/ui/AlertView.h"
#include "src/screens/MoviePlayers.h"

namespace quillan::screens {

using foundation::Notification;
using foundation::NotificationCenter;

MasterController::MasterController() = default;

MasterController::MasterController(const std::string& nibName, const std::string& bundle)
    : ui::ViewController(nibName, bundle) {}

MasterController::~MasterController() {
    // Drops every registration made under this pointer before the player is stopped, so a notice
    // sent by the stop finds no observer here.
    NotificationCenter::defaultCenter().removeObserver(this);
    if (moviePlayer_) moviePlayer_->stop();
}

void MasterController::viewDidLoad() {
    ui::ViewController::viewDidLoad();
    // A player may already run when the view loads; its controls would belong to the earlier view,
    // so it is ended first.
    stopCurrentPlayer();
    customActivityView_ = CustomActivityView::create("Loading Audio...");
    customActivityView_->setHidden(true);
    view()->addSubview(customActivityView_);
}

void MasterController::observe(const char* name, const void* sender,
                               void (MasterController::*method)(const Notification&)) {
    auto& center = NotificationCenter::defaultCenter();
    // Removing by name first keeps one registration per notice. Without it, each new sound would
    // add another and the method would run several times for one notice.
    center.removeObserver(this, name);
    std::weak_ptr<MasterController> weak = std::static_pointer_cast<MasterController>(shared_from_this());
    center.addObserver(this, name, sender, [weak, method](const Notification& n) {
        if (auto self = weak.lock()) ((*self).*method)(n);
    });
}

// ---- Navigation bar ----

void MasterController::moveNavigationBar(const char* animation, double direction) {
    ui::View::beginAnimations(animation);
    ui::View::setAnimationDuration(1.0);
    // Lets a bar that is still sliding turn round from where it is seen instead of jumping to the
    // end of its path.
    ui::View::setAnimationBeginsFromCurrentState(true);
    if (auto nav = navigationController()) {
        auto bar = nav->navigationBar();
        const ui::Rect f = bar->frame();
        // The bar moves by its own height: at y 20 and 44 high, direction -1 takes it to -24 and
        // +1 brings it back to 20.
        bar->setFrame(ui::Rect(0, f.y() + direction * f.height(), f.width(), f.height()));
    }
    ui::View::commitAnimations();
}

void MasterController::hideNavigationBarView() {
    // Moves are relative, so a second hide would push the bar up by another height, and one show
    // would no longer bring it back.
    if (isNavigationBarHidden_) return;
    isNavigationBarHidden_ = true;
    moveNavigationBar("hideNavigationBarView", -1);
}

void MasterController::showNavigationBarView() {
    if (!isNavigationBarHidden_) return;
    isNavigationBarHidden_ = false;
    moveNavigationBar("showNavigationBarView", +1);
}

void MasterController::toggleNavigationBarView() {
    if (isNavigationBarHidden_)
        showNavigationBarView();
    else
        hideNavigationBarView();
}

// ---- Playback ----

void MasterController::stopCurrentPlayer() {
    if (!moviePlayer_) return;
    // The old player's late notices must not reach the new one's controls.
    NotificationCenter::defaultCenter().removeObserver(this, ui::kMoviePlayerPlaybackDidFinishNotification,
                                                       moviePlayer_.get());
    moviePlayer_->stop();
    // Its controls leave the audio area with it.
    if (auto playerView = moviePlayer_->view()) playerView->removeFromSuperview();
    // Let go last, because the steps above need it as the notice's sender and to reach its view.
    moviePlayer_.reset();
}

void MasterController::playVideoAtURL(const std::string& url) {
    stopCurrentPlayer();
    if (ui::MoviePlayer::offersView()) {
        // moviePlayer_ stays empty on this path, so stopCurrentPlayer and movieFinishedCallback
        // have no part in this movie.
        presentModalViewController(OrventMoviePlayerViewController::create(url), true);
        return;
    }
    moviePlayer_ = ui::MoviePlayer::create(url);
    // Registered before play, so that a movie which ends at once is still noticed.
    observe(ui::kMoviePlayerPlaybackDidFinishNotification, moviePlayer_.get(), &MasterController::movieFinishedCallback);
    moviePlayer_->play();
}

void MasterController::playVideoWithLink(const content::Link& link) { playVideoAtURL(link.href().value_or("")); }

void MasterController::playAudioWithLink(const content::Link& link) {
    const std::string url = link.href().value_or("");
    stopCurrentPlayer();
    moviePlayer_ = ui::MoviePlayer::create(url);
    // What comes is played only when it is a sound.
    moviePlayer_->setContentIsSound(true);
    observe(ui::kMoviePlayerPlaybackDidFinishNotification, moviePlayer_.get(), &MasterController::movieFinishedCallback);

    // A player with a view fills the audio area and follows its size, and reports through load
    // state notices; one without a view reports that preloading has finished.
    if (auto playerView = moviePlayer_->view()) {
        playerView->removeFromSuperview();
        if (audioView_) {
            playerView->setFrame(audioView_->bounds());
            playerView->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
            audioView_->setHidden(false);
            audioView_->addSubview(playerView);
            audioView_->bringSubviewToFront(playerView);
        }
        observe(ui::kMoviePlayerLoadStateDidChangeNotification, nullptr, &MasterController::playerLoadStateDidChange);
    } else {
        observe(ui::kMoviePlayerContentPreloadDidFinishNotification, nullptr,
                &MasterController::playerContentPreloadDidFinish);
    }

    // Missing until viewDidLoad has run. It is centred anew for each sound, as the view's bounds
    // may have changed.
    if (customActivityView_) {
        const ui::Rect b = view()->bounds();
        customActivityView_->setFrame(ui::Rect(0, 0, 150, 150));
        customActivityView_->setCenter({b.midX(), b.midY()});
        customActivityView_->setHidden(false);
    }
    // Comes after the observers and the panel: a notice sent before the panel was shown would
    // leave it up with nothing to hide it.
    moviePlayer_->play();
}

void MasterController::playerContentPreloadDidFinish(const Notification&) {
    if (customActivityView_) customActivityView_->setHidden(true);
    // The first notice is enough; the next sound registers again.
    NotificationCenter::defaultCenter().removeObserver(this, ui::kMoviePlayerContentPreloadDidFinishNotification);
}

void MasterController::playerLoadStateDidChange(const Notification&) {
    if (customActivityView_) customActivityView_->setHidden(true);
    NotificationCenter::defaultCenter().removeObserver(this, ui::kMoviePlayerLoadStateDidChangeNotification);
}

void MasterController::movieFinishedCallback(const Notification& notification) {
    // Only the current player's end counts; a replaced player's late notice changes nothing.
    if (!moviePlayer_ || notification.object != moviePlayer_.get()) return;
    if (auto playerView = moviePlayer_->view()) {
        playerView->removeFromSuperview();
        if (audioView_) audioView_->setHidden(true);
    }
    // The finished player itself is kept until another one starts or the controller goes away.
    NotificationCenter::defaultCenter().removeObserver(this, ui::kMoviePlayerPlaybackDidFinishNotification,
                                                       moviePlayer_.get());
}

void MasterController::showAlertView(const std::string& title, const std::string& description) {
    ui::AlertView::create(title, description, {}, "OK")->show();
}

namespace {
// One running total for the whole program, raised for each text that is cut and not reset here.
std::size_t gExcerptsCut = 0;
} // namespace

std::size_t summaryExcerptsCut() { return gExcerptsCut; }

std::string summaryExcerpt(std::string_view text, std::size_t limit) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            // A run of blanks is only remembered here and written as one space before the next
            // character. Blanks at either end therefore vanish: "  a  b " gives "a b".
            blank = !out.empty();
            continue;
        }
        // The limit counts bytes, but the cut waits for the start of a UTF-8 character. With limit
        // 2, "aéb" holds 3 bytes after the é and is cut at the b, giving "aé...". The result can
        // thus be longer than the limit, even before the dots. Trailing blanks do not reach this
        // test, so "ab  " with limit 2 comes back as "ab", uncounted.
        if (out.size() >= limit && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++gExcerptsCut;
            return out + "...";
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

} // namespace quillan::screens
