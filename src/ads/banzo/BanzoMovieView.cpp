/*
 * Plays a movie inside a flex ad and turns what the player does into reports to that ad. create()
 * builds the player and subscribes to its notifications; load-state changes lead to reportLoaded,
 * and playback changes lead to named events and playbackDidFinish. notifiedReadyState_ limits the
 * ad to one loaded or failed report, and the flags that play() resets let started and finished be
 * sent once per run. Touches are recorded on their way to the next responder.
 */
#include "src/ads/banzo/BanzoMovieView.h"

#include "src/ads/banzo/BanzoFlexAd.h"
#include "src/ads/banzo/BanzoFlexAdContainerView.h"
#include "src/ads/banzo/BanzoSingleAdView.h"

namespace quillan::banzo {

// The constructor alone leaves moviePlayer_ null, and most methods use it unchecked, so views have
// to be made here. observe() comes after make_shared because shared_from_this does not work inside
// the constructor.
std::shared_ptr<BanzoMovieView> BanzoMovieView::create(const ui::Rect& frame,
                                                       const std::optional<std::string>& contentURL) {
    auto view = std::make_shared<BanzoMovieView>(frame);
    view->moviePlayer_ = ui::MoviePlayer::create(contentURL.value_or(""));
    auto& player = *view->moviePlayer_;
    if (contentURL) player.prepareToPlay();
    player.setShouldAutoplay(false);
    player.setScalingMode(ui::MovieScalingMode::AspectFill);
    player.setControlStyle(ui::MovieControlStyle::None);
    if (auto playerView = player.view()) {
        // Touches pass the player by and land on this view, which records them.
        playerView->setUserInteractionEnabled(false);
        playerView->setFrame(view->bounds());
        view->addSubview(playerView);
    }
    if (auto background = player.backgroundView()) {
        background->setOpaque(false);
        background->setBackgroundColor(ui::Color::clear());
        background->setAlpha(0);
    }
    view->observe();
    return view;
}

BanzoMovieView::BanzoMovieView(const ui::Rect& frame) : ui::View(frame) {
    setUserInteractionEnabled(true);
    setOpaque(false);
    setBackgroundColor(ui::Color::clear());
    // Invisible until play() or the first playing state of a loaded movie sets alpha to 1.
    setAlpha(0);
}

BanzoMovieView::~BanzoMovieView() {
    for (auto token : observers_) foundation::NotificationCenter::defaultCenter().removeObserver(token);
    if (moviePlayer_) moviePlayer_->stop();
}

void BanzoMovieView::observe() {
    auto& center = foundation::NotificationCenter::defaultCenter();
    // Filtering by this player keeps out other movies. The tokens are kept for the destructor, and
    // the weak captures keep the subscriptions from owning the view.
    const void* player = moviePlayer_.get();
    std::weak_ptr<BanzoMovieView> weak = std::static_pointer_cast<BanzoMovieView>(shared_from_this());
    observers_.push_back(center.addObserver(ui::kMoviePlayerLoadStateDidChangeNotification, player,
                                            [weak](const foundation::Notification&) {
                                                if (auto self = weak.lock()) self->loadStateDidChange();
                                            }));
    observers_.push_back(center.addObserver(ui::kMoviePlayerPlaybackStateDidChangeNotification, player,
                                            [weak](const foundation::Notification&) {
                                                if (auto self = weak.lock()) self->playbackStateDidChange();
                                            }));
    observers_.push_back(center.addObserver(ui::kMoviePlayerPlaybackDidFinishNotification, player,
                                            [weak](const foundation::Notification& notification) {
                                                if (auto self = weak.lock()) self->playbackDidFinish(notification);
                                            }));
}

void BanzoMovieView::setFrame(const ui::Rect& frame) {
    ui::View::setFrame(frame);
    // The player is null until create() sets it. Bounds are used because the player's view sits in
    // this view's coordinates.
    if (moviePlayer_)
        if (auto playerView = moviePlayer_->view()) playerView->setFrame(bounds());
}

void BanzoMovieView::setRepeat(bool repeat) {
    moviePlayer_->setRepeatMode(repeat ? ui::MovieRepeatMode::One : ui::MovieRepeatMode::None);
}
bool BanzoMovieView::repeat() const { return moviePlayer_->repeatMode() == ui::MovieRepeatMode::One; }
void BanzoMovieView::setScalingMode(ui::MovieScalingMode mode) { moviePlayer_->setScalingMode(mode); }
ui::MovieScalingMode BanzoMovieView::scalingMode() const { return moviePlayer_->scalingMode(); }

void BanzoMovieView::setReadyState(int state) {
    readyState_ = state;
    // Nothing to wait for any more.
    if (state == 0) notifiedReadyState_ = true;
}

void BanzoMovieView::loadStateDidChange() {
    // A player may report several states at once (playable and through-playable as 3); the
    // movie is loaded once every state asked for is among them.
    const unsigned state = moviePlayer_->loadState();
    const unsigned wanted = static_cast<unsigned>(readyState_);
    // With 3 wanted, state 1 gives 1 & 3 = 1 and waits, while state 3 reports. A wanted value of 0
    // is excluded because the mask test would then hold for any state.
    if (wanted != 0 && (state & wanted) == wanted) reportLoaded();
}

void BanzoMovieView::loaded() { reportLoaded(); }

void BanzoMovieView::reportLoaded() {
    if (notifiedReadyState_ || !requiresAsset()) return;
    // Set before the ad is called and shared with reportFailed, so the first outcome wins and a
    // later one is dropped.
    notifiedReadyState_ = true;
    if (auto ad = flexAd()) ad->assetLoaded();
}

void BanzoMovieView::reportFailed() {
    if (notifiedReadyState_ || !requiresAsset()) return;
    notifiedReadyState_ = true;
    if (auto ad = flexAd()) ad->assetFailedToLoad();
}

void BanzoMovieView::sendEvent(const std::string& name) {
    if (auto ad = flexAd()) ad->notifyOfMovieEvent(name);
}

void BanzoMovieView::play() {
    setAlpha(1);
    setUserInteractionEnabled(true);
    // The flags are cleared before the player starts, so the state changes it sends count as a new
    // run.
    moviePlayBackDidFinishCalled_ = false;
    started_ = false;
    stopCalled_ = false;
    moviePlayer_->play();
}

void BanzoMovieView::pause() { moviePlayer_->pause(); }

void BanzoMovieView::stop() {
    stopCalled_ = true;
    moviePlayer_->stop();
}

void BanzoMovieView::remove() {
    // Set before stopping: the stopped state leads to playbackDidFinish, which reads this flag to
    // fade the view out.
    removeOnCompletion_ = true;
    moviePlayer_->stop();
}

void BanzoMovieView::replay() {
    stop();
    moviePlayer_->setInitialPlaybackTime(-1);
    play();
}

void BanzoMovieView::playNewMovieAt(const std::string& url, bool removeOnCompletion) {
    removeOnCompletion_ = removeOnCompletion;
    moviePlayer_->setContentURL(url);
    play();
}

void BanzoMovieView::playbackStateDidChange() {
    const auto state = moviePlayer_->playbackState();
    // The first playing state of a run with something loaded sends movie.started and then
    // movie.playing; resuming after a pause sends only movie.playing.
    if (!started_ && state == ui::MoviePlaybackState::Playing && moviePlayer_->loadState() != 0) {
        started_ = true;
        setAlpha(1);
        sendEvent("movie.started");
    }
    switch (state) {
    case ui::MoviePlaybackState::Stopped:
        sendEvent("movie.stopped");
        // The empty notification carries no error, so a stop counts as a finish. If the player
        // also posts its own finish, the flag in playbackDidFinish drops the second call.
        playbackDidFinish(foundation::Notification{});
        break;
    case ui::MoviePlaybackState::Playing: sendEvent("movie.playing"); break;
    case ui::MoviePlaybackState::Paused: sendEvent("movie.paused"); break;
    case ui::MoviePlaybackState::Interrupted: sendEvent("movie.interrupted"); break;
    case ui::MoviePlaybackState::SeekingForward: sendEvent("movie.seeking_forward"); break;
    case ui::MoviePlaybackState::SeekingBackward: sendEvent("movie.seeking_backward"); break;
    }
}

void BanzoMovieView::playbackDidFinish(const foundation::Notification& notification) {
    if (moviePlayBackDidFinishCalled_) return;
    moviePlayBackDidFinishCalled_ = true;
    if (notification.userInfo.contains(ui::kMoviePlayerPlaybackDidFinishErrorKey)) {
        // An error ends the run with neither movie.finished nor the fade.
        reportFailed();
        return;
    }
    sendEvent("movie.finished");
    if (!removeOnCompletion_) return;
    std::weak_ptr<BanzoMovieView> weak = std::static_pointer_cast<BanzoMovieView>(shared_from_this());
    // The view fades but stays in its superview; play() brings back both alpha and touches.
    ui::View::beginAnimations(kFadeAnimationName);
    ui::View::setAnimationDuration(0.3);
    ui::View::setAnimationDidStopHandler([weak](const std::string&, bool) {
        if (auto self = weak.lock()) self->setUserInteractionEnabled(false);
    });
    setAlpha(0);
    ui::View::commitAnimations();
}

std::optional<foundation::Value> BanzoMovieView::userInteractionHistory() const {
    // Asking for the history also stops the movie.
    moviePlayer_->stop();
    return historyOfTouches(storedTouches_);
}

void BanzoMovieView::viewDidAppear() {
    if (animation_) layer().addAnimation(*animation_);
    // Alpha is not raised here; playbackStateDidChange does that when playing starts.
    moviePlayer_->play();
}

void BanzoMovieView::record(const ui::TouchSet& touches, bool isTouchEnd) {
    if (touches.empty() || !touches.front()) return;
    auto container = container_.lock();
    // Only the first touch of a set is recorded, timed from the container's first render, or at 0
    // once the container is gone.
    const double time = container ? container->timeIntervalSinceFirstRender() : 0;
    storedTouches_ = BanzoSingleAdView::recordTouch(*touches.front(), isTouchEnd, *this, time, &storedTouches_);
}

void BanzoMovieView::touchesBegan(const ui::TouchSet& touches, const ui::Event& event) {
    record(touches, false);
    // Passed on after recording, so the responders further up the chain still get the touch.
    if (auto next = nextResponder()) next->touchesBegan(touches, event);
}

void BanzoMovieView::touchesEnded(const ui::TouchSet& touches, const ui::Event& event) {
    record(touches, true);
    if (auto next = nextResponder()) next->touchesEnded(touches, event);
}

std::string BanzoMovieView::describeProperties() const { return ui::View::describeProperties() + describeTag(); }

} // namespace quillan::banzo
