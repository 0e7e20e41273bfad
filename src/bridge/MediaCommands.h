#pragma once
// Main thread only.
// Sounds and movies for module pages. Sound plays and records through the platform's audio
// player and recorder, one AudioFile record per prepared sound; Movie plays a movie of the
// bundle. Names stay in their folders: a web-folder sound through the bridge's confined lookup,
// "documents://<name>" only as one entry of Documents, movies only inside the bundle.
//
// A sound from the Internet is downloaded in the background (once, however often the page asks
// for it meanwhile), with the engine's idle time-out and a total deadline, and prepared or played
// when it has come: the main thread never waits for the network.
//
// What the command keeps for the page is bounded: at most kMaximumSounds prepared sounds, each name
// and callback at most kMaximumNameBytes, and kMaximumDownloads Internet sounds on their way at
// once (each at most kLargestDownloadedSound in memory while it comes). A sound past them is not
// prepared or fetched: the log says why, and a prepared sound's error callback gets the reason
// after its name.
//
// Recordings are written only into Documents (or tmp), never into the bundle: a sound of the
// module's web folder is recorded into the Documents file of the same name, and an Internet
// sound cannot be recorded to. A recording in Documents is one of the pages' files, held to their
// quota (PageFilesQuota.h): past it, nothing is recorded and the sound's error callback is given
// the reason after its name.

#include "platform/foundation/NotificationCenter.h"
#include "platform/network/URLConnection.h"
#include "platform/ui/Media.h"
#include "src/bridge/PageFilesQuota.h"
#include "src/bridge/WebBridgeCommand.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quillan::bridge {

// One sound: the name the page gave (the cache key), where it lives, the callbacks for a
// successful and an unsuccessful end, and its player and recorder when it has them.
struct AudioFile {
    std::string resourcePath;
    std::string resourceURL;
    std::string successCallback;
    std::string errorCallback;
    std::shared_ptr<ui::AudioPlayer> player;
    std::shared_ptr<ui::AudioRecorder> recorder;
};

class Sound : public WebBridgeCommand, public ui::AudioPlayerDelegate, public ui::AudioRecorderDelegate {
public:
    // The longest an Internet sound may take to arrive, however steadily its bytes come.
    static constexpr double kDownloadDeadline = 30;
    // A sound larger than this is not one a page means to play.
    static constexpr std::size_t kLargestDownloadedSound = 32u << 20;
    static constexpr std::size_t kMaximumSounds = 64;
    static constexpr std::size_t kMaximumNameBytes = 4096;
    static constexpr std::size_t kMaximumDownloads = 2;

    using WebBridgeCommand::WebBridgeCommand;
    ~Sound() override;

    // Name; optional success and error callbacks.
    void prepare(const Arguments& arguments, const Options& options);
    // Name; option `numberOfLoops` (plays in all; 0 repeats until stopped).
    void play(const Arguments& arguments, const Options& options);
    void stop(const Arguments& arguments, const Options& options);
    void pause(const Arguments& arguments, const Options& options);
    void startAudioRecord(const Arguments& arguments, const Options& options);
    void stopAudioRecord(const Arguments& arguments, const Options& options);

    void audioPlayerDidFinishPlaying(ui::AudioPlayer& player, bool successfully) override;
    void audioRecorderDidFinishRecording(ui::AudioRecorder& recorder, bool successfully) override;

    // Where a name lives: the module's web folder, "http://" text, "documents://<entry>"; none
    // for anything else.
    std::optional<std::string> resourceURL(const std::string& name) const;
    // A player's or recorder's URL back to the name a page would use ("" when none).
    std::string resourcePathForURL(const std::string& url) const;

    const std::map<std::string, std::shared_ptr<AudioFile>, std::less<>>& soundCache() const { return soundCache_; }
    // Internet sounds still on their way (tests).
    std::size_t downloadsInFlight() const { return downloads_.size(); }

private:
    class Download;
    struct PendingDownload {
        std::shared_ptr<AudioFile> sound;
        std::shared_ptr<Download> receiver;
        std::shared_ptr<network::URLConnection> connection;
        std::optional<int> playLoops; // a play asked for meanwhile, with its loop count
    };

    std::shared_ptr<AudioFile> findSound(const std::string& name);
    // A player for a file URL (nullptr for any other).
    std::shared_ptr<ui::AudioPlayer> makePlayer(const std::string& url);
    // Starts the sound's download unless it is on its way; a play asked for goes along. False, and
    // `refusal` says why, when as many as may be are on their way already.
    bool download(const std::shared_ptr<AudioFile>& sound, std::optional<int> playLoops, std::string* refusal = nullptr);
    // Tells the page that a sound was not prepared or fetched, and why.
    void refuseSound(const std::string& name, const std::string& errorCallback, const std::string& refusal);
    void downloadEnded(const std::string& name, const foundation::Data* bytes, const foundation::Error& error);
    // The sound has its player now: readied when the page prepared it.
    void readyPrepared(AudioFile& sound);
    // Where a recording of the sound goes: its own file when that is in Documents or tmp, the
    // Documents file of the same name for a web-folder sound; none otherwise, or when the pages'
    // quota in Documents has no room for it (`refusal` says so). `change` is what a recording in
    // Documents makes, to be settled once it is made.
    std::optional<std::string> recordingURL(const AudioFile& sound, std::optional<PageFilesChange>& change,
                                            std::string* refusal) const;
    void finished(const std::string& name, bool successfully, const char* what);

    std::map<std::string, std::shared_ptr<AudioFile>, std::less<>> soundCache_;
    std::map<std::string, PendingDownload, std::less<>> downloads_;
};

class Movie : public WebBridgeCommand {
public:
    using WebBridgeCommand::WebBridgeCommand;
    ~Movie() override;

    // A bundle path "folder/name.type": looked up in that folder of the bundle, then at its top.
    void play(const Arguments& arguments, const Options& options);
    void stop(const Arguments& arguments, const Options& options);

    std::shared_ptr<ui::MoviePlayer> theMovie() const { return theMovie_; }
    bool stopReceived() const { return stopReceived_; }

private:
    void movieFinished(const foundation::Notification& notification);

    std::shared_ptr<ui::MoviePlayer> theMovie_;
    bool stopReceived_ = false;
    bool listensToRoutes_ = false;
};

} // namespace quillan::bridge
