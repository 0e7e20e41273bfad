#pragma once
// Main thread only.
// The bridge an ad page drives native code through ("callback:" URLs): six audio handlers run
// here (download, play with progress reports, pause, resume, delete, volume), reporting back by
// calling the functions the page named; the page's named callbacks ("loadSucceeded",
// "loadFailed", "showFailed") reach the controller's delegate. Any other name is logged and
// dropped: nothing is looked up by a name a page chose.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/network/URLConnection.h"
#include "platform/ui/Media.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quillan::foundation {
class Timer;
}

namespace quillan::veltro {

class VADAudio;
class VADAdViewController;
class VADAdViewControllerDelegate;
class VADJavascriptRunner;

class VADAudioDelegate {
public:
    virtual ~VADAudioDelegate() = default;
    virtual void loadOfAudioFailed(VADAudio& audio, const std::string& failure) = 0;
    virtual void playOfAudioFailed(VADAudio& audio) = 0;
    virtual void playOfAudioFinished(VADAudio& audio) = 0;
    virtual void loadOfAudioFinished(VADAudio&) {}
    virtual void playingAudioWithPlayheadAt(VADAudio&, long long /*milliseconds*/) {}
};

// One downloaded sound, kept in a file of its own in the run's temporary folder (deleted with the
// audio). The run holds at most kVADMaximumAudios sounds and kVADMaximumAudioBytes of their files.
class VADAudio : public network::URLConnectionDelegate,
                 public ui::AudioPlayerDelegate,
                 public std::enable_shared_from_this<VADAudio> {
public:
    // Starts downloading at once.
    static std::shared_ptr<VADAudio> audioFromUrl(const std::string& url, std::weak_ptr<VADAudioDelegate> delegate);
    explicit VADAudio(std::weak_ptr<VADAudioDelegate> delegate) : delegate_(std::move(delegate)) {}
    ~VADAudio() override;

    void loadFromUrlAsynchronously(const std::string& url);
    // Stops a download on its way; nothing is reported.
    void cancelLoad();
    bool playStartingAtMilliseconds(long long start) { return playStartingAtMilliseconds(start, 0); }
    // False without a player, for a start below 0 or beyond the sound's length.
    bool playStartingAtMilliseconds(long long start, long long progressEvery);
    void pause();
    void resume();
    void setVolume(float volume);
    double duration() const;
    void timerFired();

    const std::string& localFileName() const { return localFile_; }
    // The sounds held now (on their way or in their files) and the bytes of their files (tests).
    static std::size_t heldCount();
    static std::size_t heldBytes();
    std::shared_ptr<ui::AudioPlayer> player() const { return player_; }

    void didReceiveResponse(const std::shared_ptr<network::URLConnection>&, const network::URLResponse&) override;
    void didReceiveData(const std::shared_ptr<network::URLConnection>&, const foundation::Data& data) override;
    void connectionDidFinishLoading(const std::shared_ptr<network::URLConnection>&) override;
    void didFailWithError(const std::shared_ptr<network::URLConnection>&, const foundation::Error& error) override;
    void audioPlayerDidFinishPlaying(ui::AudioPlayer&, bool successfully) override;

private:
    void stopTimer();
    void releaseHold();
    void failLoad(const std::string& failure);
    std::weak_ptr<VADAudioDelegate> delegate_;
    bool held_ = false;         // counted among the run's sounds
    std::size_t fileBytes_ = 0; // counted among the run's bytes
    foundation::Data received_;
    std::shared_ptr<network::URLConnection> connection_;
    std::shared_ptr<ui::AudioPlayer> player_;
    std::string localFile_;
    std::shared_ptr<foundation::Timer> progressTimer_;
};

struct AudioInfo {
    std::string loadCallback, playCallback, playProgressCallback;
    std::string audioId;
    std::shared_ptr<VADAudio> audio;
    bool loaded = false;
};

class VADCallbacks : public VADAudioDelegate, public std::enable_shared_from_this<VADCallbacks> {
public:
    VADCallbacks() = default;
    ~VADCallbacks() override;

    // False (and logged) when a handler reported an error.
    bool callMethod(const std::string& name, const foundation::Dictionary& params);
    bool callDelegate(const std::string& name, const foundation::Dictionary& params);

    std::shared_ptr<VADJavascriptRunner> javascriptRunner() const { return runner_; }
    void setJavascriptRunner(std::shared_ptr<VADJavascriptRunner> runner) { runner_ = std::move(runner); }
    std::shared_ptr<VADAdViewController> adViewController() const { return controller_.lock(); }
    void setAdViewController(std::weak_ptr<VADAdViewController> controller) { controller_ = std::move(controller); }
    std::shared_ptr<VADAdViewControllerDelegate> objectToReceiveNonAudioCallbacks() const { return receiver_.lock(); }
    void setObjectToReceiveNonAudioCallbacks(std::weak_ptr<VADAdViewControllerDelegate> receiver) {
        receiver_ = std::move(receiver);
    }
    void setPlayAudioAlwaysFails() { playAlwaysFails_ = true; }
    // Every audio download still on its way stops (the app quits).
    void cancelDownloads();

    // The record of an id (tests).
    const AudioInfo* audioInfoForId(const std::string& id) const;

    void loadOfAudioFailed(VADAudio& audio, const std::string& failure) override;
    void playOfAudioFailed(VADAudio& audio) override;
    void playOfAudioFinished(VADAudio& audio) override;
    void loadOfAudioFinished(VADAudio& audio) override;
    void playingAudioWithPlayheadAt(VADAudio& audio, long long milliseconds) override;

private:
    // nullopt on success, else the error text.
    std::optional<std::string> loadAudio(const foundation::Dictionary& params);
    std::optional<std::string> playAudio(const foundation::Dictionary& params);
    std::optional<std::string> pauseAudio(const foundation::Dictionary& params);
    std::optional<std::string> resumeAudio(const foundation::Dictionary& params);
    std::optional<std::string> deleteAudio(const foundation::Dictionary& params);
    std::optional<std::string> setVolume(const foundation::Dictionary& params);
    std::shared_ptr<VADAudio> audioForId(const std::string& id);
    AudioInfo* infoForAudio(VADAudio& audio);
    void report(const std::string& function, const foundation::Dictionary& param);

    std::map<const VADAudio*, std::shared_ptr<AudioInfo>> byAudio_;
    std::map<std::string, std::shared_ptr<AudioInfo>> byId_;
    std::shared_ptr<VADJavascriptRunner> runner_;
    std::weak_ptr<VADAdViewController> controller_;
    std::weak_ptr<VADAdViewControllerDelegate> receiver_;
    bool playAlwaysFails_ = false;
};

} // namespace quillan::veltro
