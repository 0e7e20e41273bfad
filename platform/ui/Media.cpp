#include "platform/ui/Media.h"

#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace quillan::ui {

using foundation::NotificationCenter;

namespace {
std::atomic<bool> playersOfferView{true};
std::mutex registryMutex;
std::vector<MoviePlayer*>& registry() {
    static std::vector<MoviePlayer*> list;
    return list;
}
std::atomic<bool> mailAvailable{true};
std::atomic<bool> libraryAvailable{true}, cameraAvailable{false}, albumAvailable{true};
} // namespace

// ---- MoviePlayer ----

std::shared_ptr<MoviePlayer> MoviePlayer::create(const std::string& url) { return std::make_shared<MoviePlayer>(url); }

MoviePlayer::MoviePlayer(std::string url) : url_(std::move(url)) {
    std::lock_guard lock(registryMutex);
    registry().push_back(this);
}

MoviePlayer::~MoviePlayer() {
    std::lock_guard lock(registryMutex);
    auto& r = registry();
    r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

bool MoviePlayer::offersView() { return playersOfferView.load(); }
void MoviePlayer::setOffersView(bool on) { playersOfferView.store(on); }

std::vector<std::shared_ptr<MoviePlayer>> MoviePlayer::livePlayers() {
    std::lock_guard lock(registryMutex);
    std::vector<std::shared_ptr<MoviePlayer>> out;
    for (auto* p : registry())
        if (auto s = p->weak_from_this().lock()) out.push_back(s);
    return out;
}

void MoviePlayer::setContentURL(const std::string& url) {
    if (offersView()) url_ = url;
}

std::shared_ptr<View> MoviePlayer::view() {
    if (!offersView()) return nullptr;
    if (!view_) view_ = std::make_shared<View>(Rect(0, 0, 320, 480));
    return view_;
}

void MoviePlayer::play() {
    state_ = MoviePlaybackState::Playing;
    ++playCount_;
    NotificationCenter::defaultCenter().post(kMoviePlayerPlaybackStateDidChangeNotification, this);
}

void MoviePlayer::pause() {
    state_ = MoviePlaybackState::Paused;
    NotificationCenter::defaultCenter().post(kMoviePlayerPlaybackStateDidChangeNotification, this);
}

void MoviePlayer::stop() {
    if (state_ == MoviePlaybackState::Stopped) return;
    state_ = MoviePlaybackState::Stopped;
    NotificationCenter::defaultCenter().post(kMoviePlayerPlaybackStateDidChangeNotification, this);
}

void MoviePlayer::finishPlayback(MovieFinishReason reason) {
    auto keep = weak_from_this().lock();
    state_ = MoviePlaybackState::Stopped;
    NotificationCenter::defaultCenter().post(kMoviePlayerPlaybackDidFinishNotification, this,
                                             {{kMoviePlayerPlaybackDidFinishReasonUserInfoKey, static_cast<int>(reason)}});
}

void MoviePlayer::changeLoadState(unsigned state) {
    auto keep = weak_from_this().lock();
    loadState_ = state;
    NotificationCenter::defaultCenter().post(kMoviePlayerLoadStateDidChangeNotification, this);
}

void MoviePlayer::finishPreload() {
    auto keep = weak_from_this().lock();
    NotificationCenter::defaultCenter().post(kMoviePlayerContentPreloadDidFinishNotification, this);
}

// ---- MoviePlayerViewController ----

MoviePlayerViewController::MoviePlayerViewController(const std::string& url) : player_(MoviePlayer::create(url)) {}

void MoviePlayerViewController::loadView() {
    ViewController::loadView();
    if (auto v = player_->view()) {
        v->setFrame(view()->bounds());
        v->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
        view()->addSubview(v);
    }
}

std::string MoviePlayerViewController::describeController() const {
    return ViewController::describeController() + " movie=" + treeQuote(player_->contentURL(), 200);
}

// ---- AudioPlayer ----

bool AudioPlayer::play() {
    playing_ = true;
    return true;
}

void AudioPlayer::finish(bool successfully) {
    auto keep = weak_from_this().lock();
    playing_ = false;
    if (auto d = delegate()) d->audioPlayerDidFinishPlaying(*this, successfully);
}

// ---- AudioSession ----

AudioSession& AudioSession::sharedInstance() {
    static AudioSession* session = new AudioSession();
    return *session;
}

bool AudioSession::setCategory(const std::string& category, foundation::Error* error) {
    static const char* known[] = {kAudioSessionCategoryAmbient, kAudioSessionCategorySoloAmbient,
                                  kAudioSessionCategoryPlayback, kAudioSessionCategoryRecord,
                                  "AVAudioSessionCategoryPlayAndRecord", "AVAudioSessionCategoryAudioProcessing"};
    if (std::none_of(std::begin(known), std::end(known), [&](const char* k) { return category == k; })) {
        if (error) *error = foundation::Error::withDescription("NSOSStatusErrorDomain", -50, "Unknown audio session category.");
        return false;
    }
    std::lock_guard lock(mutex_);
    category_ = category;
    return true;
}

std::string AudioSession::category() const {
    std::lock_guard lock(mutex_);
    return category_;
}

bool AudioSession::setActive(bool active, foundation::Error*) {
    std::lock_guard lock(mutex_);
    active_ = active;
    return true;
}

bool AudioSession::isActive() const {
    std::lock_guard lock(mutex_);
    return active_;
}

void AudioSession::reset() {
    std::lock_guard lock(mutex_);
    category_ = kAudioSessionCategorySoloAmbient;
    active_ = false;
}

// ---- MailComposeViewController ----

MailComposeViewController::MailComposeViewController() : NavigationController(std::make_shared<ViewController>()) {}

bool MailComposeViewController::canSendMail() { return mailAvailable.load(); }
void MailComposeViewController::setCanSendMail(bool on) { mailAvailable.store(on); }

void MailComposeViewController::addAttachmentData(foundation::Data data, std::string mimeType, std::string fileName) {
    attachments_.push_back({std::move(data), std::move(mimeType), std::move(fileName)});
}

void MailComposeViewController::finish(MailComposeResult result, const foundation::Error* error) {
    auto keep = shared_from_this();
    if (auto d = mailComposeDelegate()) d->mailComposeControllerDidFinishWithResult(*this, result, error);
}

std::string MailComposeViewController::describeController() const {
    std::string out = ViewController::describeController();
    out += " to=[";
    for (std::size_t i = 0; i < to_.size(); ++i) out += (i ? ", " : "") + treeQuote(to_[i]);
    out += "] subject=" + treeQuote(subject_) + " body=" + std::to_string(body_.size());
    if (html_) out += " html";
    return out;
}

// ---- ImagePickerController ----

ImagePickerController::ImagePickerController() : NavigationController(std::make_shared<ViewController>()) {}

bool ImagePickerController::isSourceTypeAvailable(ImagePickerSourceType type) {
    switch (type) {
    case ImagePickerSourceType::PhotoLibrary: return libraryAvailable.load();
    case ImagePickerSourceType::Camera: return cameraAvailable.load();
    case ImagePickerSourceType::SavedPhotosAlbum: return albumAvailable.load();
    }
    return false;
}

void ImagePickerController::setSourceTypeAvailable(ImagePickerSourceType type, bool available) {
    switch (type) {
    case ImagePickerSourceType::PhotoLibrary: libraryAvailable.store(available); break;
    case ImagePickerSourceType::Camera: cameraAvailable.store(available); break;
    case ImagePickerSourceType::SavedPhotosAlbum: albumAvailable.store(available); break;
    }
}

void ImagePickerController::setSourceType(ImagePickerSourceType t) {
    if (!isSourceTypeAvailable(t))
        throw foundation::Exception(foundation::kInvalidArgumentException, "Source type " +
                                                                               std::to_string(static_cast<int>(t)) +
                                                                               " not available");
    source_ = t;
}

void ImagePickerController::pick(const PickedMedia& media) {
    auto keep = shared_from_this();
    if (auto d = delegate()) d->imagePickerControllerDidFinishPickingMediaWithInfo(*this, media);
}

void ImagePickerController::cancel() {
    auto keep = shared_from_this();
    if (auto d = delegate()) d->imagePickerControllerDidCancel(*this);
}

} // namespace quillan::ui

namespace quillan::ui {

namespace {
std::mutex& systemSoundMutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<unsigned>& systemSounds() {
    static std::vector<unsigned> sounds;
    return sounds;
}
} // namespace

void playSystemSound(unsigned soundID) {
    std::lock_guard lock(systemSoundMutex());
    systemSounds().push_back(soundID);
}

std::vector<unsigned> playedSystemSounds() {
    std::lock_guard lock(systemSoundMutex());
    return systemSounds();
}

void clearPlayedSystemSounds() {
    std::lock_guard lock(systemSoundMutex());
    systemSounds().clear();
}

} // namespace quillan::ui
