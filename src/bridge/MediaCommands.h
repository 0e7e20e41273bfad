#pragma once
// Main thread only.
// Sounds and movies for module pages. Sound plays and records through the platform's audio
// player and recorder, one AudioFile record per prepared sound; Movie plays a movie of the
// bundle. Names stay in their folders: a web-folder sound through the bridge's confined lookup,
// "documents://<name>" only as one entry of Documents, movies only inside the bundle.

#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Media.h"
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
    using WebBridgeCommand::WebBridgeCommand;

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

private:
    std::shared_ptr<AudioFile> findSound(const std::string& name);
    std::shared_ptr<ui::AudioPlayer> makePlayer(const std::string& url);
    void finished(const std::string& url, bool successfully, const char* what);

    std::map<std::string, std::shared_ptr<AudioFile>, std::less<>> soundCache_;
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
};

} // namespace quillan::bridge
