/*
 * Carries out the calls an ad page makes by name: sounds are handled here, load and show results
 * go to the receiver. callMethod() picks the handler; loadAudio() records an AudioInfo under both
 * the page's id and the VADAudio's address, then starts the download. VADAudio gathers the bytes,
 * writes them to a temporary file, opens a player on it and tells its delegate, VADCallbacks,
 * which finds the record by address and answers through report() with the page's named function.
 * Two counters shared by the whole run limit the number of sounds and their bytes, so a sound must
 * give back what it took.
 */
#include "src/ads/veltro/VADCallbacks.h"

#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/URL.h"
#include "src/ads/veltro/VADAdView.h"
#include "src/ads/veltro/VADAdViewController.h"
#include "src/ads/veltro/VADRequestError.h"
#include "src/ads/veltro/VADSettings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unistd.h>

namespace quillan::veltro {

using foundation::Dictionary;
using foundation::Value;

namespace {

// An absent key and an explicit null are the same to the callers: both give nothing, which they
// treat as a missing parameter.
std::optional<std::string> text(const Dictionary& params, const char* key) {
    const Value* value = params.find(key);
    if (!value || value->isNull()) return std::nullopt;
    return value->stringValue();
}

// "1500" gives 1500; an absent value or text without leading digits gives 0. A negative number
// passes through, and playStartingAtMilliseconds() refuses it as a start.
long long milliseconds(const Dictionary& params, const char* key) {
    const auto value = text(params, key);
    return value ? std::atoll(value->c_str()) : 0;
}

// An address that cannot be parsed counts as not being a web address. The scheme must match
// exactly one of the two names.
bool isWebURL(const std::string& url) {
    const auto parsed = foundation::URL::parse(url);
    if (!parsed) return false;
    const std::string scheme = parsed->scheme();
    return scheme == "http" || scheme == "https";
}

// The run's sounds and the bytes of their files (main thread only).
std::size_t gHeldAudios = 0;
// Grows only in connectionDidFinishLoading() and shrinks only in releaseHold(), by the same
// fileBytes_ of the sound concerned.
std::size_t gHeldAudioBytes = 0;

} // namespace

// ---- Audio -----------------------------------------------------------------------------------------

std::shared_ptr<VADAudio> VADAudio::audioFromUrl(const std::string& url, std::weak_ptr<VADAudioDelegate> delegate) {
    // Made shared before loading starts, because the load hands weak_from_this() to the
    // connection.
    auto audio = std::make_shared<VADAudio>(std::move(delegate));
    audio->loadFromUrlAsynchronously(url);
    return audio;
}

VADAudio::~VADAudio() {
    stopTimer();
    if (connection_) connection_->cancel();
    // The player may outlive this object if something else holds it, so it is detached before the
    // members go.
    if (player_) player_->setDelegate(std::weak_ptr<ui::AudioPlayerDelegate>());
    // The temporary file belongs to this object alone, so it goes with it.
    if (!localFile_.empty()) foundation::FileManager::defaultManager().removeItemAtPath(localFile_);
    releaseHold();
}

std::size_t VADAudio::heldCount() { return gHeldAudios; }
std::size_t VADAudio::heldBytes() { return gHeldAudioBytes; }

// Gives back the sound's place and bytes. held_ and fileBytes_ are reset, so a second call, such
// as the destructor's after a failed load, changes nothing. The min() keeps the unsigned total
// from wrapping below zero.
void VADAudio::releaseHold() {
    if (held_) --gHeldAudios;
    gHeldAudioBytes -= std::min(gHeldAudioBytes, fileBytes_);
    held_ = false;
    fileBytes_ = 0;
}

void VADAudio::failLoad(const std::string& failure) {
    // Released before the delegate hears, so that a load started from its callback finds the place
    // free.
    releaseHold();
    if (auto delegate = delegate_.lock()) delegate->loadOfAudioFailed(*this, failure);
}

// Takes one of the run's places, then downloads. A failure to start is reported through failLoad()
// before this returns, so the caller must have its records ready. A sound that already holds a
// place does not take a second one.
void VADAudio::loadFromUrlAsynchronously(const std::string& url) {
    if (!held_) {
        if (gHeldAudios >= kVADMaximumAudios) {
            QLOG(this, "not loading the sound %s: the run holds %zu sounds already", url.c_str(), gHeldAudios);
            // held_ is still false here, so releaseHold() inside failLoad() leaves the count of
            // the other sounds as it is.
            failLoad("too many sounds");
            return;
        }
        held_ = true;
        ++gHeldAudios;
    }
    auto request = network::URLRequest::withString(url);
    if (request) {
        request->setCachePolicy(network::URLRequestCachePolicy::UseProtocolCachePolicy);
        request->setTimeoutInterval(60);
        connection_ = network::URLConnection::connectionWithRequest(*request, weak_from_this(), false);
        if (connection_) {
            // The limits are set before start(), so they cover the transfer from its beginning.
            connection_->setMaximumResponseLength(kVADMaximumDownloadLength);
            connection_->setTotalTimeoutInterval(kVADDownloadDeadline);
            connection_->setLoadingCountInterval(network::URLConnection::kBriefLoadingCountInterval);
            connection_->start();
        }
    }
    if (!connection_) failLoad("couldn't make the connection");
}

// Drops the transfer without calling the delegate, so the page gets no answer for a load ended
// this way. With no connection under way it only empties received_, and a loaded sound keeps its
// place, file and player.
void VADAudio::cancelLoad() {
    if (connection_) {
        connection_->cancel();
        // Nothing of it stays: it holds no place among the run's sounds.
        if (localFile_.empty()) releaseHold();
    }
    connection_.reset();
    received_.clear();
}

void VADAudio::didReceiveResponse(const std::shared_ptr<network::URLConnection>&, const network::URLResponse&) {
    // A new response starts the body afresh; bytes gathered before it would otherwise end up at
    // the front of the sound file.
    received_.clear();
}

void VADAudio::didReceiveData(const std::shared_ptr<network::URLConnection>&, const foundation::Data& data) {
    received_.insert(received_.end(), data.begin(), data.end());
}

void VADAudio::didFailWithError(const std::shared_ptr<network::URLConnection>& connection,
                                const foundation::Error& error) {
    // The delegate may drop the last reference to this sound while it handles the failure, so one
    // is held until the end.
    auto self = shared_from_this();
    connection_.reset();
    received_.clear();
    const std::string failing = connection ? connection->originalRequest().url().description() : "";
    failLoad("Connection failed! Error - " + error.localizedDescription() + " " + failing);
}

// Turns the gathered bytes into a playable sound: check the run's total, write a file, open a
// player, prepare it. Each failing step goes through the local fail(), so the delegate hears of
// either one failure or one success.
void VADAudio::connectionDidFinishLoading(const std::shared_ptr<network::URLConnection>&) {
    auto self = shared_from_this();
    connection_.reset();
    const foundation::Data data = std::move(received_);
    received_.clear();
    // Deletes the file if one was made; failLoad() then returns the place and any bytes already
    // counted. Before localFile_ is set there is nothing to delete.
    auto fail = [&](const char* failure) {
        if (!localFile_.empty()) foundation::FileManager::defaultManager().removeItemAtPath(localFile_);
        localFile_.clear();
        failLoad(failure);
    };
    // Checked before a file is made. If the limit were 100 bytes with 80 held, a sound of 20 would
    // still fit and one of 21 would not.
    if (gHeldAudioBytes + data.size() > kVADMaximumAudioBytes) {
        QLOG(this, "not keeping a sound of %zu bytes: the run's sounds take %zu bytes already", data.size(),
             gHeldAudioBytes);
        return fail("too much sound");
    }
    // A file of our own, made exclusively under a unique name in the run's own temporary folder
    // (what a killed run leaves there goes at the next start).
    const std::string folder = foundation::runTemporaryDirectory();
    if (folder.empty()) return fail("write failed");
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "AudioFile%.0f-XXXXXX.mp3", foundation::Clock::now().seconds * 1000);
    std::string path = foundation::stringByAppendingPathComponent(folder, stamp);
    // The 4 is the length of ".mp3", which mkstemps() leaves in place while it replaces the six X
    // before it. It writes the final name into path, so path must be a modifiable string.
    const int fd = ::mkstemps(path.data(), 4);
    if (fd < 0) return fail("write failed");
    // Recorded as soon as the file exists, so that fail() and the destructor can delete it.
    localFile_ = path;
    std::size_t written = 0;
    // write() may take fewer bytes than asked, so the loop goes on from where it stopped. A zero
    // or negative result ends it early, and the size check below makes that a failure.
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // A write error can show up only at close(), so its result counts too.
    const bool closed = ::close(fd) == 0;
    if (written != data.size() || !closed) return fail("write failed");
    // Counted once the file is complete. If the player then cannot be made, fail() subtracts these
    // bytes again.
    fileBytes_ = data.size();
    gHeldAudioBytes += fileBytes_;
    foundation::Error error;
    player_ = ui::AudioPlayer::createWithContentsOfURL(foundation::URL::fileURLWithPath(path).description(), &error);
    if (!player_) return fail("audioPlayer failed");
    if (!player_->prepareToPlay()) {
        player_.reset();
        return fail("prepareToPlay failed");
    }
    if (auto delegate = delegate_.lock()) delegate->loadOfAudioFinished(*this);
}

double VADAudio::duration() const { return player_ ? player_->duration() : 0; }

// Times are in milliseconds, the player's in seconds. For a sound of 2.5 s a start from 0 to 2500
// is accepted, and 1500 sets the player to 1.5. A progressEvery of 250 fires every 0.25 s; 0 or
// less means no progress reports. Returns false if nothing is loaded.
bool VADAudio::playStartingAtMilliseconds(long long start, long long progressEvery) {
    if (!player_ || start < 0 || static_cast<double>(start) > duration() * 1000) return false;
    player_->setDelegate(weak_from_this());
    player_->setCurrentTime(static_cast<double>(start) / 1000);
    // A timer from an earlier play would otherwise go on reporting beside the new one.
    stopTimer();
    if (progressEvery > 0) {
        // The timer holds only a weak reference; a strong one would keep the sound alive for as
        // long as the timer repeats.
        std::weak_ptr<VADAudio> weak = weak_from_this();
        progressTimer_ = foundation::Timer::scheduled(static_cast<double>(progressEvery) / 1000, true,
                                                      [weak](foundation::Timer&) {
                                                          if (auto audio = weak.lock()) audio->timerFired();
                                                      });
    }
    return player_->play();
}

void VADAudio::timerFired() {
    if (!player_) return;
    // Rounded down to whole milliseconds: 1.2345 s is reported as 1234.
    const auto at = static_cast<long long>(std::floor(player_->currentTime() * 1000));
    if (auto delegate = delegate_.lock()) delegate->playingAudioWithPlayheadAt(*this, at);
}

void VADAudio::pause() {
    if (player_) player_->pause();
}
void VADAudio::resume() {
    if (player_) player_->play();
}
void VADAudio::setVolume(float volume) {
    if (player_) player_->setVolume(volume);
}

void VADAudio::stopTimer() {
    // A repeating timer has to be invalidated; letting go of our pointer alone need not stop it.
    if (progressTimer_) progressTimer_->invalidate();
    progressTimer_.reset();
}

void VADAudio::audioPlayerDidFinishPlaying(ui::AudioPlayer&, bool successfully) {
    auto self = shared_from_this();
    // Stopped before the delegate hears, so no progress report follows the end of the play.
    stopTimer();
    if (auto delegate = delegate_.lock()) {
        if (successfully) delegate->playOfAudioFinished(*this);
        else delegate->playOfAudioFailed(*this);
    }
}

// ---- Callbacks -----------------------------------------------------------------------------------

VADCallbacks::~VADCallbacks() = default;

// Ends the transfers but keeps the records, so the page's ids stay known. Sounds that have
// finished loading are not affected.
void VADCallbacks::cancelDownloads() {
    for (const auto& [audio, info] : byAudio_)
        if (info && info->audio) info->audio->cancelLoad();
}

// A handler returns text only when a parameter is missing or refused; that is logged and gives
// false. Failures the handler has already told the page about, such as an unknown id in playAudio,
// return nothing and so count as handled.
bool VADCallbacks::callMethod(const std::string& name, const Dictionary& params) {
    std::optional<std::string> failure;
    if (name == "loadAudio") failure = loadAudio(params);
    else if (name == "playAudio") failure = playAudio(params);
    else if (name == "pauseAudio") failure = pauseAudio(params);
    else if (name == "resumeAudio") failure = resumeAudio(params);
    else if (name == "deleteAudio") failure = deleteAudio(params);
    else if (name == "setVolume") failure = setVolume(params);
    else return callDelegate(name, params);
    if (failure) {
        QLOG(this, "callMethod of %s failed:%s", name.c_str(), failure->c_str());
        return false;
    }
    return true;
}

// The result is true even for a name nobody handles or when the receiver or controller is gone:
// such calls are dropped, not failed.
bool VADCallbacks::callDelegate(const std::string& name, const Dictionary& params) {
    auto receiver = receiver_.lock();
    auto controller = controller_.lock();
    if (name == "loadFailed" || name == "showFailed") {
        const std::string message = text(params, "message").value_or("unknown error");
        const foundation::Error error{kVADCallbackErrorDomain, 0,
                                      Dictionary{{foundation::kLocalizedDescriptionKey, Value(message)}}};
        if (receiver && controller) {
            if (name == "loadFailed") receiver->loadFailedWithError(*controller, error);
            else receiver->showFailedWithError(*controller, error);
        }
    } else if (name == "loadSucceeded") {
        if (receiver && controller) receiver->loadSucceededWithResults(*controller, params);
    } else {
        QLOG(this, "callback %s has no receiver; dropped", name.c_str());
    }
    return true;
}

const AudioInfo* VADCallbacks::audioInfoForId(const std::string& id) const {
    const auto found = byId_.find(id);
    return found == byId_.end() ? nullptr : found->second.get();
}

std::shared_ptr<VADAudio> VADCallbacks::audioForId(const std::string& id) {
    const auto found = byId_.find(id);
    if (found == byId_.end()) {
        QLOG(this, "audio requested for ID %s but not found", id.c_str());
        return nullptr;
    }
    if (!found->second->audio) QLOG(this, "nil audio for audio ID:%s", id.c_str());
    // May be null although the id is known, so callers have to test the result in both cases.
    return found->second->audio;
}

// Gives null once the sound's record was deleted or replaced; the delegate methods below then stay
// silent towards the page.
AudioInfo* VADCallbacks::infoForAudio(VADAudio& audio) {
    const auto found = byAudio_.find(&audio);
    return found == byAudio_.end() ? nullptr : found->second.get();
}

void VADCallbacks::report(const std::string& function, const Dictionary& param) {
    // The page may leave out a callback; its name is then stored as empty text, and this test
    // makes the report a no-op.
    if (function.empty() || !runner_) return;
    runner_->callJSFunction(function, param);
}

std::optional<std::string> VADCallbacks::loadAudio(const Dictionary& params) {
    const auto id = text(params, "id");
    if (!id) return "missing audio ID";
    const auto url = text(params, "url");
    if (!url) return "missing url";
    // Only web addresses: a page may not make us read files or other schemes.
    if (!isWebURL(*url)) return "url is not http or https";
    // The page's sounds, loaded or not, are so many at most: a new id past them keeps nothing.
    if (!byId_.contains(*id) && byId_.size() >= kVADMaximumAudios) {
        QLOG(this, "not loading the sound %s: the page has %zu sounds already", id->substr(0, 100).c_str(), byId_.size());
        // The page is told through its own callback, so the call itself counts as handled and
        // returns no failure text.
        report(text(params, "onComplete").value_or(""), {{"id", Value(*id)}, {"failure", Value("too many sounds")}});
        return std::nullopt;
    }
    auto info = std::make_shared<AudioInfo>();
    info->loadCallback = text(params, "onComplete").value_or("");
    info->audioId = *id;
    if (auto old = byId_.find(*id); old != byId_.end()) {
        // The map is keyed by address, so the entry must go before the sound does: a later sound
        // could be given the same address and find the wrong record.
        if (old->second->audio) byAudio_.erase(old->second->audio.get());
        byId_.erase(old);
    }
    byId_[*id] = info;
    // Recorded before the download starts: a connection that cannot be made reports at once.
    auto audio = std::make_shared<VADAudio>(weak_from_this());
    info->audio = audio;
    byAudio_[audio.get()] = info;
    audio->loadFromUrlAsynchronously(*url);
    return std::nullopt;
}

std::optional<std::string> VADCallbacks::playAudio(const Dictionary& params) {
    const auto id = text(params, "id");
    if (!id) return "missing audio ID";
    const auto onComplete = text(params, "onComplete");
    auto audio = audioForId(*id);
    // Reports straight to the onComplete of this call, since the record's playCallback is not set
    // yet when the first checks fail.
    auto fail = [&](const char* failure) {
        if (onComplete) report(*onComplete, {{"id", Value(*id)}, {"failure", Value(failure)}});
    };
    if (!audio) {
        fail("invalid audio ID");
        return std::nullopt;
    }
    if (playAlwaysFails_) {
        fail("forced play failure");
        return std::nullopt;
    }
    // The id is certain to be present, as audioForId() returned a sound for it, so the subscript
    // adds no empty entry.
    AudioInfo* info = byId_[*id].get();
    // Replaced on each play: a call without onComplete clears the name left by the one before.
    info->playCallback = onComplete.value_or("");
    info->playProgressCallback = text(params, "playProgressCallback").value_or("");
    if (!audio->playStartingAtMilliseconds(milliseconds(params, "startTime"), milliseconds(params, "playProgressFrequency"))) {
        QLOG(this, "audio didn't play!");
        fail("play could not begin for unknown reason");
    }
    return std::nullopt;
}

std::optional<std::string> VADCallbacks::pauseAudio(const Dictionary& params) {
    const auto id = text(params, "id");
    if (!id) return "missing audio ID";
    if (auto audio = audioForId(*id)) audio->pause();
    return std::nullopt;
}

std::optional<std::string> VADCallbacks::resumeAudio(const Dictionary& params) {
    const auto id = text(params, "id");
    if (!id) return "missing audio ID";
    if (auto audio = audioForId(*id)) audio->resume();
    return std::nullopt;
}

std::optional<std::string> VADCallbacks::deleteAudio(const Dictionary& params) {
    const auto id = text(params, "id");
    if (!id) return "missing audio ID";
    if (auto found = byId_.find(*id); found != byId_.end()) {
        // Both maps must let go: the address entry first, while the pointer is still at hand, then
        // the id. A deleted id is free for loadAudio() again, and deleting an unknown id counts as
        // success.
        if (found->second->audio) byAudio_.erase(found->second->audio.get());
        byId_.erase(found);
    }
    return std::nullopt;
}

std::optional<std::string> VADCallbacks::setVolume(const Dictionary& params) {
    const auto id = text(params, "id");
    if (!id) return "missing audio ID";
    const auto volume = text(params, "volume");
    if (!volume) return "missing volume";
    // The text is read as a number, "0.5" as 0.5; text that is no number gives 0, which is
    // silence.
    if (auto audio = audioForId(*id)) audio->setVolume(static_cast<float>(std::atof(volume->c_str())));
    return std::nullopt;
}

void VADCallbacks::loadOfAudioFinished(VADAudio& audio) {
    AudioInfo* info = infoForAudio(audio);
    if (!info) return;
    info->loaded = true;
    // The page gets whole milliseconds: a duration of 2.5 s is sent as 2500.
    report(info->loadCallback,
           {{"duration", Value(static_cast<long long>(std::floor(audio.duration() * 1000)))}, {"id", Value(info->audioId)}});
}

void VADCallbacks::loadOfAudioFailed(VADAudio& audio, const std::string& failure) {
    AudioInfo* info = infoForAudio(audio);
    if (!info) return;
    // Set on failure too, so it means that loading has ended, not that the sound can play. The
    // record stays; a later playAudio() finds no player behind it and reports a failure.
    info->loaded = true;
    report(info->loadCallback, {{"id", Value(info->audioId)}, {"failure", Value(failure)}});
}

void VADCallbacks::playingAudioWithPlayheadAt(VADAudio& audio, long long milliseconds) {
    AudioInfo* info = infoForAudio(audio);
    if (!info) return;
    report(info->playProgressCallback, {{"currentTime", Value(milliseconds)}, {"id", Value(info->audioId)}});
}

// The play callback name is kept after the report, until the next playAudio() for this id replaces
// it.
void VADCallbacks::playOfAudioFinished(VADAudio& audio) {
    AudioInfo* info = infoForAudio(audio);
    if (!info) {
        QLOG(this, "audio %p finished playing but no audio info", static_cast<void*>(&audio));
        return;
    }
    report(info->playCallback, {{"id", Value(info->audioId)}});
}

void VADCallbacks::playOfAudioFailed(VADAudio& audio) {
    AudioInfo* info = infoForAudio(audio);
    if (!info) {
        QLOG(this, "audio %p finished playing but no audio info", static_cast<void*>(&audio));
        return;
    }
    report(info->playCallback, {{"id", Value(info->audioId)}, {"failure", Value("unknown play failure")}});
}

} // namespace quillan::veltro
