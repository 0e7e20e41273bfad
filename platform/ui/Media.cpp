/*
 * Keeps the state of movie and sound players, a recorder, the audio session, mail and picker
 * screens and a log of system sounds, and tells observers or delegates of changes. A movie's
 * play() may start a network load, whose end goes through contentLoadEnded either to a new load
 * state or to finish(), which posts the reason. Sounds are recognised by their first bytes past
 * the tags, for movie content and AudioPlayer alike. The switches for all players and pickers are
 * atomics, while the player registry, the session and the sound log are each guarded by a mutex.
 */
#include "platform/ui/Media.h"

#include "platform/foundation/Error.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/network/URLConnection.h"
#include "platform/ui/Application.h"
#include "platform/ui/Audio.h"
#include "platform/ui/Window.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace quillan::ui {

using foundation::NotificationCenter;

namespace {
// When on, players hand out a view and accept a new address. When off, view() is null and playback
// opens a window of its own.
std::atomic<bool> playersOfferView{true};
// While this is off, startContentLoad returns at once and play() fetches nothing.
std::atomic<bool> playersLoadContent{false};
// What a player reads of its content before it calls itself playable (of a sound: past its tags).
constexpr std::size_t kPlayableBytes = 64 * 1024;
// Guards the list of players. The list holds plain pointers, which the constructor adds and the
// destructor erases.
std::mutex registryMutex;
// The caller must hold registryMutex for as long as it uses the returned reference.
std::vector<MoviePlayer*>& registry() {
    static std::vector<MoviePlayer*> list;
    return list;
}
std::atomic<bool> mailAvailable{true};
// The camera counts as missing until setSourceTypeAvailable says otherwise, while the library and
// the album start as available.
std::atomic<bool> libraryAvailable{true}, cameraAvailable{false}, albumAvailable{true};
} // namespace

// ---- MoviePlayer ----

std::shared_ptr<MoviePlayer> MoviePlayer::create(const std::string& url) { return std::make_shared<MoviePlayer>(url); }

MoviePlayer::MoviePlayer(std::string url) : url_(std::move(url)) {
    std::lock_guard lock(registryMutex);
    registry().push_back(this);
}

MoviePlayer::~MoviePlayer() {
    {
        std::lock_guard lock(registryMutex);
        auto& r = registry();
        r.erase(std::remove(r.begin(), r.end(), this), r.end());
    }
    // The registry lock is released by now, so whatever closing the window sets off may create or
    // list players without a deadlock.
    closeMovieWindow();
}

bool MoviePlayer::offersView() { return playersOfferView.load(); }
void MoviePlayer::setOffersView(bool on) { playersOfferView.store(on); }
bool MoviePlayer::loadsContent() { return playersLoadContent.load(); }
void MoviePlayer::setLoadsContent(bool on) { playersLoadContent.store(on); }

// The first part of the content, asked for as playback starts: enough to call it playable.
class MoviePlayer::ContentLoad : public network::URLConnectionDelegate {
public:
    explicit ContentLoad(std::weak_ptr<MoviePlayer> player) : player_(std::move(player)) {}
    ~ContentLoad() override { cancel(); }
    // `self` must be the shared pointer that owns this object; it is handed to the connection as
    // its delegate.
    void start(const foundation::URL& url, const std::shared_ptr<ContentLoad>& self) {
        connection_ = network::URLConnection::connectionWithRequest(network::URLRequest(url), self);
    }
    void cancel() {
        if (connection_) connection_->cancel();
        connection_.reset();
    }
    void didReceiveResponse(const std::shared_ptr<network::URLConnection>&, const network::URLResponse& response) override {
        // An error status ends the load before its body is counted, so a server's error page is
        // not taken for content.
        if (response.statusCode() >= 400) {
            end(foundation::Error::withDescription(network::kURLErrorDomain, network::kURLErrorBadServerResponse,
                                                   serverAnsweredReason(response.statusCode())));
            return;
        }
        type_ = response.MIMEType();
    }
    void didReceiveData(const std::shared_ptr<network::URLConnection>&, const foundation::Data& data) override {
        // A sound is judged by the first part of its sound, which an MP3's tags may put far in.
        if (auto player = player_.lock(); player && player->contentIsSound()) {
            sound_.take(data.data(), data.size());
            if (sound_.complete()) end(std::nullopt);
            return;
        }
        // Only the count matters for content that is not a sound. Chunks of 40,000 and 30,000
        // bytes make 70,000, past the 65,536 needed, so the second one ends the load.
        received_ += data.size();
        if (received_ >= kPlayableBytes) end(std::nullopt);
    }
    // Content shorter than the limit ends here and counts as arrived in full; a sound is then
    // judged by whatever came.
    void connectionDidFinishLoading(const std::shared_ptr<network::URLConnection>&) override { end(std::nullopt); }
    void didFailWithError(const std::shared_ptr<network::URLConnection>&, const foundation::Error& error) override {
        end(error);
    }

private:
    // The ways a load can end, by itself or by an error, meet here. The connection is cancelled
    // before the player is told, and the result is dropped when the player is already gone.
    void end(const std::optional<foundation::Error>& error) {
        cancel();
        if (auto player = player_.lock()) player->contentLoadEnded(error ? &*error : nullptr, sound_, type_);
    }
    std::weak_ptr<MoviePlayer> player_;
    std::shared_ptr<network::URLConnection> connection_;
    std::size_t received_ = 0;
    SoundPrefix sound_{kPlayableBytes};
    std::string type_;
};

namespace {

// Why what came for a sound cannot be played, or nothing when it decodes as one.
std::string whyNoSound(const SoundPrefix& sound, const std::string& type) {
    // The order picks the most telling reason: oversized tags first, then an empty answer, then a
    // web page, and last the type the server named.
    if (sound.tagsTooLarge())
        return "its tags claim " + std::to_string(sound.tagBytes()) + " bytes ahead of the sound, more than the " +
               std::to_string(SoundPrefix::kMaximumTagBytes / (1024 * 1024)) + " MiB a player passes over";
    const foundation::Data content = sound.bytes();
    // Both tests must pass: the first bytes must look like a known format, and AudioFile must be
    // able to open what came.
    if (AudioPlayer::isPlayableSound(content) && AudioFile::openData(content, 0, nullptr)) return "";
    if (sound.received() == 0) return "the server sent nothing to play";
    if (type == "text/html") return "the server answered with a web page (text/html), not a sound";
    return "what came is no sound a player can decode" + (type.empty() ? "" : " (the server called it " + type + ")");
}

} // namespace

void MoviePlayer::startContentLoad() {
    // A load under way is not started twice. contentLoadEnded empties contentLoad_, so a later
    // play() asks for the content again.
    if (!loadsContent() || contentLoad_) return;
    auto url = foundation::URL::parse(url_);
    const std::string scheme = url ? url->scheme() : std::string();
    // A file needs no fetch, so the outcome and the load state stay as they were.
    if (url && url->isFileURL()) return;
    if (!url || (scheme != "http" && scheme != "https")) {
        // The parser's own reason is asked for only when the address does not parse. One that
        // parses but has another scheme, such as ftp, gets the fixed sentence below.
        const std::string why = url ? std::string() : foundation::URL::whyRefused(url_);
        contentOutcome_ = LoadOutcome::failed(
            url_, "it is no address a player can load (" +
                      (why.empty() ? std::string("it plays http, https and file addresses") : why) + ")");
        auto error = foundation::Error::withDescription(network::kURLErrorDomain, network::kURLErrorUnsupportedURL,
                                                        contentOutcome_.reason);
        // The failure is told from the run loop, so play() can first finish and post its change to
        // Playing. The weak pointer lets the player go away in between.
        std::weak_ptr<MoviePlayer> weak = weak_from_this();
        foundation::RunLoop::main().perform([weak, error] {
            if (auto self = weak.lock()) self->failPlayback(error);
        });
        return;
    }
    // The outcome and contentLoad_ are both set before start(), so a callback arriving during that
    // call would find them in place.
    contentOutcome_ = LoadOutcome::loading(url_);
    // The player owns the load and the load holds the player weakly, so the two do not keep each
    // other alive.
    contentLoad_ = std::make_shared<ContentLoad>(weak_from_this());
    contentLoad_->start(*url, contentLoad_);
}

// `sound` and `type` are members of the load that is making this call, so freeing that load before
// the method returns would leave both references dangling.
void MoviePlayer::contentLoadEnded(const foundation::Error* error, const SoundPrefix& sound, const std::string& type) {
    // Observers told further down may drop the last other reference to the player; this one holds
    // it until the method returns.
    auto keep = weak_from_this().lock();
    // The load is let go of on the next turn: this runs inside its own callback.
    foundation::RunLoop::main().perform([load = std::move(contentLoad_)] {});
    if (error) {
        const std::string reason = error->localizedDescription();
        contentOutcome_ = LoadOutcome::failed(url_, reason.empty() ? "the load failed" : reason);
        failPlayback(*error);
        return;
    }
    // Only a sound is tested by decoding. Other content counts as playable once enough bytes came
    // or the content ended.
    if (contentIsSound_)
        if (std::string why = whyNoSound(sound, type); !why.empty()) {
            // The verb is "play" rather than the default "load", because the bytes did arrive but
            // cannot be played.
            contentOutcome_ = LoadOutcome::failed(url_, why, "play");
            failPlayback(foundation::Error::withDescription("NSOSStatusErrorDomain", kAudioFileUnsupportedFileTypeError, why));
            return;
        }
    contentOutcome_ = LoadOutcome::loaded();
    changeLoadState(kMovieLoadStatePlayable | kMovieLoadStatePlaythroughOK);
}

LoadOutcome MoviePlayer::loadOutcome() const { return contentOutcome_; }

// A player can still be listed while its last reference is already gone and its destructor waits
// for the lock. Its weak pointer then gives null, and it is left out.
std::vector<std::shared_ptr<MoviePlayer>> MoviePlayer::livePlayers() {
    std::lock_guard lock(registryMutex);
    std::vector<std::shared_ptr<MoviePlayer>> out;
    for (auto* p : registry())
        if (auto s = p->weak_from_this().lock()) out.push_back(s);
    return out;
}

void MoviePlayer::setContentURL(const std::string& url) {
    // While players offer no view the new address is ignored, and the one given at construction
    // stays.
    if (offersView()) url_ = url;
}

std::shared_ptr<View> MoviePlayer::view() {
    if (!offersView()) return nullptr;
    // Made at the first request and kept, so later calls return the same view. The size is only a
    // starting one: MoviePlayerViewController fits the view to its own bounds.
    if (!view_) view_ = std::make_shared<View>(Rect(0, 0, 320, 480));
    return view_;
}

std::shared_ptr<View> MoviePlayer::backgroundView() {
    auto v = view();
    if (!v) return nullptr;
    if (!backgroundView_) {
        backgroundView_ = std::make_shared<View>(v->bounds());
        backgroundView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
        // Index 0 puts the background behind whatever the movie's view already shows.
        v->insertSubview(backgroundView_, 0);
    }
    return backgroundView_;
}

void MoviePlayer::openMovieWindow() {
    // play() may call this on a later turn, when the player has been paused or stopped, so the
    // state is checked again here. A window already open is kept.
    if (window_ || state_ != MoviePlaybackState::Playing) return;
    auto& app = Application::sharedApplication();
    // Read before makeKeyAndVisible below changes the key window, so that closeMovieWindow can
    // give the key status back.
    previousKeyWindow_ = app.keyWindow();
    const Rect screen = Screen::mainScreen().bounds();
    window_ = std::make_shared<Window>(screen);
    window_->setBackgroundColor(Color::blackColor());
    auto movie = std::make_shared<View>(Rect(0, 0, screen.width(), screen.height()));
    movie->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    auto background = std::make_shared<MPVideoBackgroundView>(movie->bounds());
    background->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    background->setBackgroundColor(background_ ? background_ : Color::blackColor());
    window_->addSubview(movie);
    movie->addSubview(background);
    window_->makeKeyAndVisible();
}

void MoviePlayer::closeMovieWindow() {
    if (!window_) return;
    // Moving the pointer out first makes a nested call find window_ empty and return, while the
    // local keeps the window alive until it is hidden.
    auto window = std::move(window_);
    window->setHidden(true);
    auto& app = Application::sharedApplication();
    // The key status goes back only while the movie window still has it; a window that became key
    // since then is left alone.
    if (app.keyWindow() == window)
        if (auto previous = previousKeyWindow_.lock()) previous->makeKeyWindow();
    previousKeyWindow_.reset();
}

void MoviePlayer::play() {
    state_ = MoviePlaybackState::Playing;
    // Counts calls of play(), even while already playing. A repeat in finish() adds one too.
    ++playCount_;
    startContentLoad();
    if (!offersView() && !window_) {
        // A file is at hand at once; anything else shows once it has begun to arrive.
        auto url = foundation::URL::parse(url_);
        if (url && url->isFileURL()) {
            openMovieWindow();
        } else {
            std::weak_ptr<MoviePlayer> weak = weak_from_this();
            foundation::RunLoop::main().perform([weak] {
                if (auto self = weak.lock()) self->openMovieWindow();
            });
        }
    }
    NotificationCenter::defaultCenter().post(kMoviePlayerPlaybackStateDidChangeNotification, this);
}

void MoviePlayer::pause() {
    state_ = MoviePlaybackState::Paused;
    NotificationCenter::defaultCenter().post(kMoviePlayerPlaybackStateDidChangeNotification, this);
}

void MoviePlayer::stop() {
    // The window is closed even when the state is already Stopped, but the notification goes out
    // only on a real change of state.
    closeMovieWindow();
    if (state_ == MoviePlaybackState::Stopped) return;
    state_ = MoviePlaybackState::Stopped;
    NotificationCenter::defaultCenter().post(kMoviePlayerPlaybackStateDidChangeNotification, this);
}

void MoviePlayer::finishPlayback(MovieFinishReason reason) { finish(reason, nullptr); }

void MoviePlayer::failPlayback(const foundation::Error& error) { finish(MovieFinishReason::PlaybackError, &error); }

void MoviePlayer::finish(MovieFinishReason reason, const foundation::Error* error) {
    auto keep = weak_from_this().lock();
    // When one item repeats, reaching the end while playing only counts another play: the state
    // stays Playing and nothing is posted. Any other reason, an error included, goes on to end the
    // playback.
    if (reason == MovieFinishReason::PlaybackEnded && repeatMode_ == MovieRepeatMode::One &&
        state_ == MoviePlaybackState::Playing) {
        ++playCount_;
        return;
    }
    closeMovieWindow();
    state_ = MoviePlaybackState::Stopped;
    // The reason is put in as a plain integer each time. An error, when there is one, is added as
    // a nested dictionary of its domain, code and text.
    foundation::Dictionary info{{kMoviePlayerPlaybackDidFinishReasonUserInfoKey, static_cast<int>(reason)}};
    if (error)
        info.set(kMoviePlayerPlaybackDidFinishErrorKey,
                 foundation::Dictionary{{"domain", error->domain},
                                        {"code", error->code},
                                        {foundation::kLocalizedDescriptionKey, error->localizedDescription()}});
    NotificationCenter::defaultCenter().post(kMoviePlayerPlaybackDidFinishNotification, this, std::move(info));
}

void MoviePlayer::changeLoadState(unsigned state) {
    auto keep = weak_from_this().lock();
    // The given flags replace the earlier ones rather than being added to them.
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
    // While players offer no view this is null, and the screen is left without a movie in it.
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

bool AudioPlayer::isPlayableSound(const foundation::Data& data) {
    // What begins the sound, past the tags a player passes over.
    SoundPrefix walk(12);
    // The walk only finds where the tags end; the marks are then compared in `data` itself. Twelve
    // bytes are enough, since the furthest mark, such as WAVE, takes bytes 8 to 11 of the sound.
    walk.take(data.data(), data.size());
    if (walk.tagsTooLarge()) return false;
    const std::size_t sound = walk.tagBytes();
    // Offsets count from the end of the tags. With 128 bytes of tags, a mark at 8 is read from 136
    // to 139 and needs at least 140 bytes; shorter data simply does not match.
    auto starts = [&](std::size_t at, std::string_view tag) {
        at += sound;
        return data.size() >= at + tag.size() && std::equal(tag.begin(), tag.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                                                            [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    };
    if (starts(0, "RIFF") && starts(8, "WAVE")) return true;
    if (starts(0, "caff")) return true;
    if (starts(0, "FORM") && (starts(8, "AIFF") || starts(8, "AIFC"))) return true;
    if (starts(0, "ID3")) return true;
    // An MPEG audio frame: eleven sync bits, then a layer that is not "reserved".
    return data.size() >= sound + 2 && data[sound] == 0xFF && (data[sound + 1] & 0xE0) == 0xE0 && (data[sound + 1] & 0x06) != 0;
}

std::shared_ptr<AudioPlayer> AudioPlayer::createWithContentsOfURL(const std::string& fileURL, foundation::Error* error) {
    // Only the file's head is read, past its tags: what kind of sound it is and how long it lasts
    // are told from there, whatever the file's size (a page's sound may be a hundred megabytes).
    auto url = foundation::URL::parse(fileURL);
    // O_NONBLOCK keeps open() from waiting on a pipe that has no writer. An address that does not
    // parse or is not a file address gives -1 and ends as an unreadable file.
    const int fd = url && url->isFileURL() ? ::open(url->path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
    bool readable = fd >= 0;
    SoundPrefix walk(12);
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (off_t at = 0; readable && !walk.complete();) {
        // Reading a folder fails, and so does pread on a pipe, so both are reported as files that
        // could not be opened rather than as a wrong format. An interrupted read is tried again at
        // the same offset.
        const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) readable = false; // a folder, a pipe
        if (got <= 0) break;
        walk.take(chunk.data(), static_cast<std::size_t>(got));
        at += got;
    }
    if (fd >= 0) ::close(fd);
    if (!readable) {
        if (error)
            *error = foundation::Error::withDescription("NSOSStatusErrorDomain", kAudioFileNotFoundErr,
                                                        "The sound file " + fileURL + " could not be opened.");
        return nullptr;
    }
    // `url` is set by now: without it fd would be -1 and the method would have returned above. The
    // bytes walked only tell the kind of sound, and the file is opened by its path for the
    // duration.
    auto file = !walk.tagsTooLarge() && isPlayableSound(walk.bytes()) ? AudioFile::openPath(url->path(), 0, nullptr) : nullptr;
    if (!file) {
        if (error)
            *error = foundation::Error::withDescription("NSOSStatusErrorDomain", kAudioFileUnsupportedFileTypeError,
                                                        "The file " + fileURL + " is not a sound this player plays.");
        return nullptr;
    }
    return std::make_shared<AudioPlayer>(fileURL, file->duration());
}

std::shared_ptr<AudioPlayer> AudioPlayer::createWithData(const foundation::Data& data, foundation::Error* error) {
    auto file = isPlayableSound(data) ? AudioFile::openData(data, 0, nullptr) : nullptr;
    if (!file) {
        if (error)
            *error = foundation::Error::withDescription("NSOSStatusErrorDomain", kAudioFileUnsupportedFileTypeError,
                                                        "The data is not a sound this player plays.");
        return nullptr;
    }
    return std::make_shared<AudioPlayer>("", file->duration());
}

bool AudioPlayer::play() {
    // Only a start from rest counts as a play and sets the start time. Setting it again while
    // playing would lose the time run so far, which is not yet in currentTime_.
    if (!playing_) {
        ++playCount_;
        playStartedAt_ = foundation::Clock::now();
    }
    playing_ = true;
    prepared_ = true;
    return true;
}

void AudioPlayer::pause() {
    if (!playing_) return;
    // The time run so far is stored before playing_ is cleared, because elapsed() adds the clock's
    // part only while playing.
    currentTime_ = currentTime();
    playing_ = false;
}

double AudioPlayer::elapsed() const {
    double t = currentTime_;
    // If the clock was set back the interval is negative and counts as zero, so the position does
    // not fall below the stored one.
    if (playing_) t += std::max(0.0, foundation::Clock::now().timeIntervalSince(playStartedAt_));
    return t;
}

double AudioPlayer::currentTime() const {
    double t = elapsed();
    // For a duration of 10 and loops_ of 1, the limit is 20: 13 seconds reads as 3, and 25 reads
    // as 10. A negative loops_ goes round without end, and a duration of zero or less returns the
    // plain time.
    if (duration_ <= 0 || t < duration_) return t;
    // Past the end: round again while loops are left, else held at the end.
    if (loops_ < 0 || t < duration_ * (static_cast<double>(loops_) + 1)) return std::fmod(t, duration_);
    return duration_;
}

void AudioPlayer::setCurrentTime(double seconds) {
    currentTime_ = std::max(0.0, seconds);
    // The start time moves to now; otherwise the time already played would be added on top of the
    // new position.
    if (playing_) playStartedAt_ = foundation::Clock::now();
}

// ---- AudioRecorder ----

std::shared_ptr<AudioRecorder> AudioRecorder::createWithURL(const std::string& fileURL, const foundation::Dictionary&,
                                                            foundation::Error* error) {
    auto url = foundation::URL::parse(fileURL);
    // The folder must already exist, while the file itself need not.
    if (!url || !url->isFileURL() || url->path().empty() ||
        !foundation::FileManager::defaultManager().isDirectory(foundation::stringByDeletingLastPathComponent(url->path()))) {
        if (error)
            *error = foundation::Error::withDescription("NSOSStatusErrorDomain", -43, "Cannot record to " + fileURL + ".");
        return nullptr;
    }
    return std::shared_ptr<AudioRecorder>(new AudioRecorder(fileURL, url->path()));
}

bool AudioRecorder::record() {
    // A tenth of a second of silence: 8,000 samples a second, 16 bits, one channel.
    constexpr std::uint32_t rate = 8000, samples = 800, dataBytes = samples * 2;
    foundation::Data wav;
    auto put = [&](std::string_view text) { wav.insert(wav.end(), text.begin(), text.end()); };
    // Writes the lowest byte first, as WAV files need: le(8000, 4) gives 40 1F 00 00 in
    // hexadecimal.
    auto le = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) wav.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    // The RIFF size leaves out the first 8 bytes of the file: the header's 44 less 8 is 36, and
    // with 1,600 bytes of samples it comes to 1,636.
    put("RIFF"); le(36 + dataBytes, 4); put("WAVE");
    // In order: a 16-byte format block, PCM, one channel, 8,000 samples a second, 16,000 bytes a
    // second, 2 bytes a sample frame and 16 bits a sample.
    put("fmt "); le(16, 4); le(1, 2); le(1, 2); le(rate, 4); le(rate * 2, 4); le(2, 2); le(16, 2);
    put("data"); le(dataBytes, 4);
    wav.resize(wav.size() + dataBytes, 0);
    // The whole file is written as recording starts, so stop() has nothing left to write. When
    // writing fails, recording_ is not set.
    if (!foundation::FileManager::defaultManager().createFileAtPath(path_, wav)) return false;
    recording_ = true;
    return true;
}

void AudioRecorder::stop() {
    if (!recording_) return;
    // Cleared before the delegate is told, so a stop() called from the delegate returns at once
    // and does not tell it twice.
    recording_ = false;
    auto keep = weak_from_this().lock();
    if (auto d = delegate()) d->audioRecorderDidFinishRecording(*this, true);
}

void AudioPlayer::finish(bool successfully) {
    auto keep = weak_from_this().lock();
    // The position and state are reset before the delegate is told, so a play() called from there
    // starts at zero and is not undone afterwards.
    playing_ = false;
    currentTime_ = 0;
    if (auto d = delegate()) d->audioPlayerDidFinishPlaying(*this, successfully);
}

// ---- AudioSession ----

AudioSession& AudioSession::sharedInstance() {
    // Allocated once and not freed, so static objects destroyed at exit can still use the session.
    static AudioSession* session = new AudioSession();
    return *session;
}

bool AudioSession::setCategory(const std::string& category, foundation::Error* error) {
    static const char* known[] = {kAudioSessionCategoryAmbient, kAudioSessionCategorySoloAmbient,
                                  kAudioSessionCategoryPlayback, kAudioSessionCategoryRecord,
                                  "AVAudioSessionCategoryPlayAndRecord", "AVAudioSessionCategoryAudioProcessing"};
    // An unknown name is refused here and the category in force stays.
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

int AudioSession::initialize(std::function<void(unsigned)> interruptionListener) {
    std::lock_guard lock(mutex_);
    // A failure set for this call is returned before the listener is stored, so an earlier
    // listener stays in place.
    if (initializeFailure_ != 0) return initializeFailure_;
    interruptionListener_ = std::move(interruptionListener);
    return 0;
}

int AudioSession::addRouteChangeListener(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    if (routeChangeFailure_ != 0) return routeChangeFailure_;
    // Listeners add up here, whereas initialize() replaces its single one. reset() drops them all.
    routeChangeListeners_.push_back(std::move(listener));
    return 0;
}

void AudioSession::setInitializeFailure(int status) {
    std::lock_guard lock(mutex_);
    initializeFailure_ = status;
}

void AudioSession::setRouteChangeListenerFailure(int status) {
    std::lock_guard lock(mutex_);
    routeChangeFailure_ = status;
}

void AudioSession::interrupt(unsigned state) {
    // The listener is copied under the lock and called after its release, so it may call the
    // session again without blocking on itself.
    std::function<void(unsigned)> listener;
    {
        std::lock_guard lock(mutex_);
        listener = interruptionListener_;
    }
    if (listener) listener(state);
}

void AudioSession::changeRoute() {
    // The loop runs over a copy, so a listener may add another while it runs; the new one is first
    // told at the next change.
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(mutex_);
        listeners = routeChangeListeners_;
    }
    for (auto& listener : listeners) listener();
}

int AudioSession::currentRouteName(std::string& name) const {
    std::lock_guard lock(mutex_);
    // On failure `name` is left untouched and only the status comes back.
    if (routeReadFailure_ != 0) return routeReadFailure_;
    name = routeName_;
    return 0;
}

void AudioSession::setRouteName(std::string name) {
    std::lock_guard lock(mutex_);
    routeName_ = std::move(name);
}

void AudioSession::setRouteReadFailure(int status) {
    std::lock_guard lock(mutex_);
    routeReadFailure_ = status;
}

void AudioSession::reset() {
    // One lock covers the whole reset, so other threads calling the session do not see it half
    // done.
    std::lock_guard lock(mutex_);
    routeName_ = "Speaker";
    routeReadFailure_ = 0;
    category_ = kAudioSessionCategorySoloAmbient;
    active_ = false;
    initializeFailure_ = 0;
    routeChangeFailure_ = 0;
    interruptionListener_ = nullptr;
    routeChangeListeners_.clear();
}

// ---- MailComposeViewController ----

MailComposeViewController::MailComposeViewController() : NavigationController(std::make_shared<ViewController>()) {}

bool MailComposeViewController::canSendMail() { return mailAvailable.load(); }
void MailComposeViewController::setCanSendMail(bool on) { mailAvailable.store(on); }

void MailComposeViewController::addAttachmentData(foundation::Data data, std::string mimeType, std::string fileName) {
    attachments_.push_back({std::move(data), std::move(mimeType), std::move(fileName)});
}

void MailComposeViewController::finish(MailComposeResult result, const foundation::Error* error) {
    // The delegate may let go of this screen while being told; the reference keeps it alive until
    // the call returns.
    auto keep = shared_from_this();
    if (auto d = mailComposeDelegate()) d->mailComposeControllerDidFinishWithResult(*this, result, error);
}

std::string MailComposeViewController::describeController() const {
    // Names ViewController's version outright, passing over any that NavigationController may
    // have. The body is given below by its length in bytes, not its text.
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
    // Reached only by a value outside the three named ones, such as one made by a cast.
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
    // Availability is checked only as the type is set, and source_ keeps its old value when this
    // throws.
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
// Holds sound numbers, the oldest first. The caller must hold systemSoundMutex while using the
// reference.
std::vector<unsigned>& systemSounds() {
    static std::vector<unsigned> sounds;
    return sounds;
}
} // namespace

void playSystemSound(unsigned soundID) {
    std::lock_guard lock(systemSoundMutex());
    auto& sounds = systemSounds();
    // A full log drops its oldest entry before taking the new one, so its length stays at the
    // limit: were that 3, playing 4 after 1, 2, 3 would leave 2, 3, 4.
    if (sounds.size() >= kMaximumPlayedSystemSounds) sounds.erase(sounds.begin());
    sounds.push_back(soundID);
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
