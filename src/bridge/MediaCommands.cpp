#include "src/bridge/MediaCommands.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/network/URLConnection.h"
#include "platform/network/URLRequest.h"
#include "src/bridge/FileCommand.h"
#include "src/bridge/JavaScript.h"
#include "src/bridge/WebBridgeDelegate.h"
#include "src/net/HTTPRequest.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace quillan::bridge {

namespace {

constexpr std::string_view kHTTP = "http://";
constexpr std::string_view kDocuments = "documents://";
// A sound larger than this is not one a page means to play.
constexpr std::size_t kLargestDownloadedSound = 32u << 20;

// The file URL of a folder, ending in "/", so that it is a prefix of the URLs of what it holds.
std::string folderURLPrefix(const std::string& folder) {
    std::string url = foundation::URL::fileURLWithPath(folder).absoluteString();
    if (url.empty() || url.back() != '/') url += '/';
    return url;
}

std::string describe(const std::shared_ptr<ui::MoviePlayer>& player) {
    if (!player) return "(null)";
    return "<MoviePlayer: " + player->contentURL() + ">";
}

} // namespace

// ---- Sound: names and URLs -------------------------------------------------------------------

std::optional<std::string> Sound::resourceURL(const std::string& name) const {
    auto bridge = delegate();
    if (auto path = bridge ? bridge->pathForResource(name) : std::nullopt) {
        QLOG(this, "Found resource '%s' in the web folder.", name.c_str());
        return foundation::URL::fileURLWithPath(*path).absoluteString();
    }
    if (name.starts_with(kHTTP)) {
        QLOG(this, "Will use resource '%s' from the Internet.", name.c_str());
        return name;
    }
    if (name.starts_with(kDocuments)) {
        // One entry of Documents: the text up to the next "/"; never Documents itself, its
        // parent, or a link that leads out.
        std::string entry = name.substr(kDocuments.size());
        entry = entry.substr(0, entry.find('/'));
        if (!entry.empty() && entry != "." && entry != "..") {
            if (auto path = File::resolveInside(foundation::documentsDirectory(), entry)) {
                QLOG(this, "Will use resource '%s' from the documents folder.", name.c_str());
                return foundation::URL::fileURLWithPath(*path).absoluteString();
            }
        }
    }
    QLOG(this, "Unknown resource '%s'", name.c_str());
    return std::nullopt;
}

std::string Sound::resourcePathForURL(const std::string& url) const {
    // A file URL escapes blanks and letters outside ASCII; the page's name (the cache's key)
    // has them as they are.
    auto unescaped = [](std::string_view rest) {
        return foundation::removingPercentEncoding(rest).value_or(std::string(rest));
    };
    // The page names a web-folder sound relative to its module's folder, so that prefix goes.
    auto bridge = delegate();
    if (auto folder = bridge ? bridge->moduleFolder() : std::nullopt) {
        std::string prefix = folderURLPrefix(*folder);
        if (url.starts_with(prefix)) return unescaped(std::string_view(url).substr(prefix.size()));
    }
    if (url.starts_with(kHTTP)) return url;
    if (std::string documents = foundation::documentsDirectory(); !documents.empty()) {
        std::string prefix = folderURLPrefix(documents);
        if (url.starts_with(prefix)) return std::string(kDocuments) + unescaped(std::string_view(url).substr(prefix.size()));
    }
    QLOG(this, "Cannot map url '%s' to a resource path.", url.c_str());
    return "";
}

std::shared_ptr<ui::AudioPlayer> Sound::makePlayer(const std::string& url) {
    foundation::Error error;
    std::shared_ptr<ui::AudioPlayer> player;
    if (url.starts_with("file:")) {
        player = ui::AudioPlayer::createWithContentsOfURL(url, &error);
    } else {
        // The download blocks the main thread, so it gets the engine's time-out: a server that
        // never answers cannot freeze the app.
        std::optional<foundation::Data> bytes;
        network::URLResponse response;
        if (auto parsed = foundation::URL::parse(url)) {
            network::URLRequest request(*parsed, network::URLRequestCachePolicy::UseProtocolCachePolicy,
                                        net::HTTPRequest::defaultTimeOutSeconds());
            bytes = network::URLConnection::sendSynchronousRequest(request, &response, &error, kLargestDownloadedSound);
        } else {
            error = foundation::Error::withDescription("NSURLErrorDomain", -1000, "Bad URL " + url + ".");
        }
        if (bytes && response.statusCode() >= 400) {
            error = foundation::Error::withDescription("NSURLErrorDomain", -1011,
                                                       "The server answered " + std::to_string(response.statusCode()) + ".");
            bytes.reset();
        }
        if (bytes) player = ui::AudioPlayer::createWithData(*bytes, &error);
    }
    if (!player) QLOG(this, "Failed to initialize AVAudioPlayer: %s\n", error.localizedDescription().c_str());
    return player;
}

std::shared_ptr<AudioFile> Sound::findSound(const std::string& name) {
    auto url = resourceURL(name);
    if (name.empty()) {
        QLOG(this, "Cannot play empty URI");
        return nullptr;
    }
    if (!url) {
        QLOG(this, "Cannot use audio file from resource '%s'", name.c_str());
        return nullptr;
    }
    if (auto it = soundCache_.find(name); it != soundCache_.end()) return it->second;
    auto sound = std::make_shared<AudioFile>();
    sound->resourcePath = name;
    sound->resourceURL = *url;
    sound->player = makePlayer(*url);
    return sound;
}

// ---- Sound: page calls -----------------------------------------------------------------------

void Sound::prepare(const Arguments& arguments, const Options&) {
    if (arguments.empty()) return;
    auto sound = findSound(arguments[0]);
    if (!sound) {
        QLOG(this, "could not find audio file");
        return;
    }
    if (arguments.size() > 1) sound->successCallback = arguments[1];
    if (arguments.size() > 2) sound->errorCallback = arguments[2];
    soundCache_[sound->resourcePath] = sound;
    if (sound->player) {
        QLOG(this, "Prepared audio sample '%s' for playback.", sound->resourcePath.c_str());
        sound->player->setDelegate(std::shared_ptr<ui::AudioPlayerDelegate>(shared_from_this(), this));
        sound->player->prepareToPlay();
    } else {
        QLOG(this, "could not find audio file");
    }
}

void Sound::play(const Arguments& arguments, const Options& options) {
    if (arguments.empty()) return;
    auto sound = findSound(arguments[0]);
    if (!sound) return;
    int loops = 0;
    if (const foundation::Value* count = options.find("numberOfLoops"))
        loops = static_cast<int>(std::clamp<long long>(count->integerValue(), INT32_MIN + 1LL, INT32_MAX)) - 1;
    if (sound->player) {
        QLOG(this, "Playing audio sample '%s'", sound->resourcePath.c_str());
        sound->player->setNumberOfLoops(loops);
        if (sound->player->isPlaying()) {
            sound->player->stop();
            sound->player->setCurrentTime(0);
        }
    } else {
        sound->player = makePlayer(sound->resourceURL);
        if (!sound->player) return;
        QLOG(this, "Playing audio sample '%s'", sound->resourcePath.c_str());
        sound->player->setNumberOfLoops(loops);
    }
    sound->player->play();
}

void Sound::stop(const Arguments& arguments, const Options&) {
    if (arguments.empty()) return;
    auto sound = findSound(arguments[0]);
    if (!sound || !sound->player) return;
    QLOG(this, "Stopped playing audio sample '%s'", sound->resourcePath.c_str());
    sound->player->stop();
    sound->player->setCurrentTime(0);
}

void Sound::pause(const Arguments& arguments, const Options&) {
    if (arguments.empty()) return;
    auto sound = findSound(arguments[0]);
    if (!sound || !sound->player) return;
    QLOG(this, "Paused playing audio sample '%s'", sound->resourcePath.c_str());
    sound->player->pause();
}

void Sound::startAudioRecord(const Arguments& arguments, const Options&) {
    if (arguments.empty()) return;
    auto sound = findSound(arguments[0]);
    if (!sound) return;
    if (sound->recorder) {
        sound->recorder->stop();
        sound->recorder.reset();
    }
    foundation::Error error;
    sound->recorder = ui::AudioRecorder::createWithURL(sound->resourceURL, {}, &error);
    if (!sound->recorder) {
        QLOG(this, "Failed to initialize AVAudioRecorder: %s\n", error.localizedDescription().c_str());
        return;
    }
    sound->recorder->setDelegate(std::shared_ptr<ui::AudioRecorderDelegate>(shared_from_this(), this));
    sound->recorder->record();
    QLOG(this, "Started recording audio sample '%s'", sound->resourcePath.c_str());
}

void Sound::stopAudioRecord(const Arguments& arguments, const Options&) {
    if (arguments.empty()) return;
    auto sound = findSound(arguments[0]);
    if (!sound || !sound->recorder) return;
    QLOG(this, "Stopped recording audio sample '%s'", sound->resourcePath.c_str());
    sound->recorder->stop();
}

// ---- Sound: ends -----------------------------------------------------------------------------

void Sound::finished(const std::string& url, bool successfully, const char* what) {
    const std::string name = resourcePathForURL(url);
    QLOG(this, "Finished %s audio sample '%s'", what, name.c_str());
    // Only sounds the page prepared carry callbacks: those are in the cache.
    auto it = soundCache_.find(name);
    if (it == soundCache_.end()) return;
    const std::string& callback = successfully ? it->second->successCallback : it->second->errorCallback;
    if (callback.empty()) return;
    writeJavascript("(" + callback + ")(\"" + escapeJavaScriptString(name) + "\");");
}

void Sound::audioPlayerDidFinishPlaying(ui::AudioPlayer& player, bool successfully) {
    finished(player.url(), successfully, "playing");
}

void Sound::audioRecorderDidFinishRecording(ui::AudioRecorder& recorder, bool successfully) {
    finished(recorder.url(), successfully, "recording");
}

// ---- Movie -----------------------------------------------------------------------------------

Movie::~Movie() { foundation::NotificationCenter::defaultCenter().removeObserver(this); }

void Movie::play(const Arguments& arguments, const Options&) {
    if (arguments.empty()) return;
    const std::string& argument = arguments[0];
    auto pieces = foundation::componentsSeparatedByString(argument, "/");
    const std::string fileName = pieces.back();
    pieces.pop_back();
    const std::string directory = foundation::componentsJoinedByString(pieces, "/");
    auto nameAndType = foundation::componentsSeparatedByString(fileName, ".");
    if (nameAndType.size() < 2) return;
    std::string path = directory.empty() ? "" : foundation::pathForResource(nameAndType[0], nameAndType[1], directory);
    if (path.empty()) path = foundation::pathForResource(nameAndType[0], nameAndType[1]);
    if (path.empty() || !foundation::pathIsInside(path, foundation::bundleDirectory())) {
        QLOG(this, "Can't find filename %s in the app bundle", argument.c_str());
        return;
    }

    auto& session = ui::AudioSession::sharedInstance();
    if (int status = session.initialize([this](unsigned) { QLOG(this, "Movie: interruptionListener"); }); status != 0) {
        QLOG(this, "ERROR INITIALIZING AUDIO SESSION! %d\n", status);
        return;
    }
    session.setCategory(ui::kAudioSessionCategoryAmbient);
    if (int status = session.addRouteChangeListener([] { QLOG(nullptr, "Movie: audio prop Listener"); }); status != 0) {
        QLOG(this, "ERROR Adding Property Listener %d\n", status);
        return;
    }

    theMovie_ = ui::MoviePlayer::create(foundation::URL::fileURLWithPath(path).absoluteString());
    QLOG(this, "theMovie description = %s", describe(theMovie_).c_str());
    theMovie_->setScalingMode(ui::MovieScalingMode::AspectFill);
    theMovie_->setControlStyle(ui::MovieControlStyle::Default);
    std::weak_ptr<WebBridgeCommand> weak = weak_from_this();
    foundation::NotificationCenter::defaultCenter().addObserver(
        this, ui::kMoviePlayerPlaybackDidFinishNotification, theMovie_.get(),
        [weak](const foundation::Notification& notification) {
            if (auto self = std::static_pointer_cast<Movie>(weak.lock())) self->movieFinished(notification);
        });
    theMovie_->play();
}

void Movie::stop(const Arguments&, const Options&) {
    QLOG(this, "Stop the movie!");
    stopReceived_ = true;
    QLOG(this, "theMovie description = %s", describe(theMovie_).c_str());
    if (theMovie_) theMovie_->stop();
    QLOG(this, "Finished stopping the movie.");
}

void Movie::movieFinished(const foundation::Notification& notification) {
    QLOG(this, "myMovieFinishedCallback");
    std::shared_ptr<ui::MoviePlayer> finishedMovie;
    for (const auto& player : ui::MoviePlayer::livePlayers())
        if (player.get() == notification.object) finishedMovie = player;
    QLOG(this, "myMovie description = %s, theMovie description = %s, stopReceived = %d", describe(finishedMovie).c_str(),
         describe(theMovie_).c_str(), stopReceived_ ? 1 : 0);
    if (stopReceived_) {
        if (theMovie_) theMovie_->stop();
        foundation::NotificationCenter::defaultCenter().removeObserver(this, ui::kMoviePlayerPlaybackDidFinishNotification,
                                                                       notification.object);
    }
}

} // namespace quillan::bridge
