/*
 * Runs the pages' sound and movie commands. A sound's name is turned into a file or Internet URL
 * and then into one shared record, looked for among the prepared sounds, then among the running
 * downloads, and made new otherwise. Preparing keeps the record with the page's callbacks; an
 * Internet sound gets its player when its download ends, and a play asked for meanwhile waits in
 * the download's entry. Ends of playing and recording are traced back to the page's name to find
 * its callback. Recordings are steered into the temporary folder or Documents, where they are
 * charged to the pages' quota. Movies come from the app bundle, one at a time, and their end
 * arrives as a notification.
 */
#include "src/bridge/MediaCommands.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/network/URLConnection.h"
#include "platform/network/URLRequest.h"
#include "src/bridge/FileCommand.h"
#include "src/bridge/PageFilesQuota.h"
#include "src/formats/JavaScript.h"
#include "src/bridge/WebBridgeDelegate.h"
#include "src/net/HTTPRequest.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace quillan::bridge {

namespace {

constexpr std::string_view kHTTP = "http://";
constexpr std::string_view kDocuments = "documents://";

// The file URL of a folder, ending in "/", so that it is a prefix of the URLs of what it holds.
std::string folderURLPrefix(const std::string& folder) {
    std::string url = foundation::URL::fileURLWithPath(folder).absoluteString();
    // Without the slash, the prefix for a folder "Doc" would also fit files of a neighbour called
    // "Docs".
    if (url.empty() || url.back() != '/') url += '/';
    return url;
}

// Takes null because a page may stop a movie before one was played, and because a finished player
// may no longer be among the live ones.
std::string describe(const std::shared_ptr<ui::MoviePlayer>& player) {
    if (!player) return "(null)";
    return "<MoviePlayer: " + player->contentURL() + ">";
}

} // namespace

// ---- Sound: names and URLs -------------------------------------------------------------------

std::optional<std::string> Sound::resourceURL(const std::string& name) const {
    // The web folder is asked first and with the whole name, so a match there wins over both
    // prefixes. When the delegate is gone this step is skipped and the prefixes still work.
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
        // parent, a link that leads out, or a file of the app's own.
        std::string entry = name.substr(kDocuments.size());
        entry = entry.substr(0, entry.find('/'));
        if (!entry.empty() && entry != "." && entry != "..") {
            std::string refusal;
            if (auto path = File::resolveForPage(foundation::documentsDirectory(), entry, &refusal)) {
                QLOG(this, "Will use resource '%s' from the documents folder.", name.c_str());
                return foundation::URL::fileURLWithPath(*path).absoluteString();
            }
            // An entry can fail to resolve without a reason; then only the "Unknown resource" line
            // below is logged.
            if (!refusal.empty()) QLOG(this, "Refused resource '%s': %s", name.c_str(), refusal.c_str());
        }
    }
    QLOG(this, "Unknown resource '%s'", name.c_str());
    return std::nullopt;
}

std::string Sound::resourcePathForURL(const std::string& url) const {
    // A file URL escapes blanks and letters outside ASCII; the page's name (the cache's key)
    // has them as they are.
    auto unescaped = [](std::string_view rest) {
        // Text whose escapes do not decode is kept as it stands instead of being lost.
        return foundation::removingPercentEncoding(rest).value_or(std::string(rest));
    };
    // The page names a web-folder sound relative to its module's folder, so that prefix goes.
    auto bridge = delegate();
    if (auto folder = bridge ? bridge->moduleFolder() : std::nullopt) {
        std::string prefix = folderURLPrefix(*folder);
        if (url.starts_with(prefix)) return unescaped(std::string_view(url).substr(prefix.size()));
    }
    // For an Internet sound the name is itself the URL, so it goes back unchanged, escapes
    // included.
    if (url.starts_with(kHTTP)) return url;
    if (std::string documents = foundation::documentsDirectory(); !documents.empty()) {
        std::string prefix = folderURLPrefix(documents);
        if (url.starts_with(prefix)) return std::string(kDocuments) + unescaped(std::string_view(url).substr(prefix.size()));
    }
    QLOG(this, "Cannot map url '%s' to a resource path.", url.c_str());
    return "";
}

// Opens file URLs only; another scheme gets an error made here, without trying to load it. Failure
// is logged and gives null, so callers must test the result.
std::shared_ptr<ui::AudioPlayer> Sound::makePlayer(const std::string& url) {
    foundation::Error error;
    std::shared_ptr<ui::AudioPlayer> player;
    if (url.starts_with("file:")) player = ui::AudioPlayer::createWithContentsOfURL(url, &error);
    else error = foundation::Error::withDescription(network::kURLErrorDomain, network::kURLErrorUnsupportedURL, "unsupported URL");
    if (!player) QLOG(this, "Failed to initialize AVAudioPlayer: %s\n", error.localizedDescription().c_str());
    return player;
}

// Gives the one record that prepare, play, stop and the recorder calls share for a name, or null
// when the name is empty or leads nowhere. A new record is not stored here: prepare puts it in the
// cache, and download holds it while it is on its way.
std::shared_ptr<AudioFile> Sound::findSound(const std::string& name) {
    auto url = resourceURL(name);
    if (name.empty()) {
        QLOG(this, "Cannot play empty URI");
        return nullptr;
    }
    // The URL is worked out on each call, before the cache is asked, so a prepared sound whose
    // name no longer resolves is not returned either.
    if (!url) {
        QLOG(this, "Cannot use audio file from resource '%s'", name.c_str());
        return nullptr;
    }
    // A sound prepared while it downloads is in both maps, as the same record, so the order of
    // these two lookups does not change which one is found.
    if (auto it = soundCache_.find(name); it != soundCache_.end()) return it->second;
    // A sound still on its way is that one.
    if (auto it = downloads_.find(name); it != downloads_.end()) return it->second.sound;
    auto sound = std::make_shared<AudioFile>();
    sound->resourcePath = name;
    sound->resourceURL = *url;
    // An Internet sound gets its player when its download (started by prepare or play) ends.
    if (url->starts_with("file:")) sound->player = makePlayer(*url);
    return sound;
}

// ---- Sound: Internet sounds --------------------------------------------------------------------

// Collects one download on the main loop and hands it to the command when it ends.
class Sound::Download : public network::URLConnectionDelegate {
public:
    // The command's download table holds this receiver, so the receiver holds the command weakly;
    // a strong pointer would make a cycle.
    Download(std::weak_ptr<WebBridgeCommand> owner, std::string name) : owner_(std::move(owner)), name_(std::move(name)) {}

    void didReceiveResponse(const std::shared_ptr<network::URLConnection>&, const network::URLResponse& r) override {
        status_ = r.statusCode();
        // Should a second response arrive for the same connection, the body starts over, so that
        // bytes of two answers are never joined.
        body_.clear();
    }
    void didReceiveData(const std::shared_ptr<network::URLConnection>&, const foundation::Data& d) override {
        body_.insert(body_.end(), d.begin(), d.end());
    }
    std::optional<network::CachedURLResponse> willCacheResponse(const std::shared_ptr<network::URLConnection>&,
                                                               const network::CachedURLResponse&) override {
        return std::nullopt;
    }
    void connectionDidFinishLoading(const std::shared_ptr<network::URLConnection>&) override {
        // An error page such as a 404 also finishes loading normally; without this test its text
        // would be handed to the audio player as sound.
        if (status_ >= 400) {
            end(nullptr, foundation::Error::withDescription(network::kURLErrorDomain, network::kURLErrorBadServerResponse,
                                                            "The server answered " + std::to_string(status_) + "."));
            return;
        }
        end(&body_, {});
    }
    void didFailWithError(const std::shared_ptr<network::URLConnection>&, const foundation::Error& e) override {
        end(nullptr, e);
    }

private:
    // The body (null when there is none) is lent for the call: the command takes what it needs.
    void end(const foundation::Data* bytes, const foundation::Error& error) {
        // When the command is gone the result is dropped. The cast holds because download, which
        // makes these receivers, passes the Sound's own weak pointer.
        if (auto owner = std::static_pointer_cast<Sound>(owner_.lock())) owner->downloadEnded(name_, bytes, error);
    }

    std::weak_ptr<WebBridgeCommand> owner_;
    std::string name_;
    int status_ = 0;
    foundation::Data body_;
};

// Stops what is still loading, since nobody is left to take the result.
Sound::~Sound() {
    for (auto& [name, pending] : downloads_)
        if (pending.connection) pending.connection->cancel();
}

// Starts fetching a sound, or joins the fetch already running for its name. False means only that
// the limit on simultaneous downloads refused it, with the reason in `refusal`; a URL that does
// not parse or a connection that cannot be made gives true but leaves no entry in downloads_.
bool Sound::download(const std::shared_ptr<AudioFile>& sound, std::optional<int> playLoops, std::string* refusal) {
    if (auto it = downloads_.find(sound->resourcePath); it != downloads_.end()) {
        // The latest play decides the loops. A prepare passes none and so leaves an earlier play's
        // request standing.
        if (playLoops) it->second.playLoops = playLoops;
        return true;
    }
    // Tested after the lookup above, so joining a running download works even when the table is
    // full.
    if (downloads_.size() >= kMaximumDownloads) {
        const std::string why = "no more than " + std::to_string(kMaximumDownloads) +
                                " sounds from the Internet are fetched at once";
        QLOG(this, "Not fetching audio sample '%s': %s", sound->resourcePath.c_str(), why.c_str());
        if (refusal) *refusal = why;
        return false;
    }
    auto parsed = foundation::URL::parse(sound->resourceURL);
    if (!parsed) {
        QLOG(this, "Failed to initialize AVAudioPlayer: %s\n", ("Bad URL " + sound->resourceURL + ".").c_str());
        return true;
    }
    network::URLRequest request(*parsed, network::URLRequestCachePolicy::UseProtocolCachePolicy,
                                net::HTTPRequest::defaultTimeOutSeconds());
    // The entry owns the record too, so a sound played without being prepared stays alive until
    // its bytes have come.
    PendingDownload pending{sound, std::make_shared<Download>(weak_from_this(), sound->resourcePath), nullptr, playLoops};
    // The last argument keeps the connection from starting at once: the size limit and the
    // deadline have to be set first.
    pending.connection = network::URLConnection::connectionWithRequest(request, pending.receiver, false);
    if (!pending.connection) return true;
    pending.connection->setMaximumResponseLength(kLargestDownloadedSound);
    pending.connection->setTotalTimeoutInterval(kDownloadDeadline);
    // Copied because `pending` is moved into the table before the connection is started.
    auto connection = pending.connection;
    downloads_.emplace(sound->resourcePath, std::move(pending));
    QLOG(this, "Downloading audio sample '%s'", sound->resourcePath.c_str());
    // Started last, so that even an end reported from inside start() would find its entry in
    // downloads_.
    connection->start();
    return true;
}

void Sound::downloadEnded(const std::string& name, const foundation::Data* bytes, const foundation::Error& error) {
    auto it = downloads_.find(name);
    if (it == downloads_.end()) return;
    // Moved out before the erase so that the receiver lives until this function returns: `name`
    // and `bytes` are references to its members. With the entry gone, the same sound may be
    // fetched again.
    PendingDownload pending = std::move(it->second);
    downloads_.erase(it);
    foundation::Error failure = error;
    std::shared_ptr<ui::AudioPlayer> player;
    if (bytes) player = ui::AudioPlayer::createWithData(*bytes, &failure);
    // A failed sound keeps no player and no entry here, so the next prepare or play of its name
    // starts a new download.
    if (!player) {
        QLOG(this, "Failed to initialize AVAudioPlayer: %s\n", failure.localizedDescription().c_str());
        return;
    }
    AudioFile& sound = *pending.sound;
    sound.player = player;
    // Looked up now, not when the download began: a play may have started it and a prepare
    // followed while it ran.
    if (soundCache_.contains(name)) readyPrepared(sound);
    // Empty when the sound was only prepared, or when a stop or pause came while it was loading.
    if (pending.playLoops) {
        QLOG(this, "Playing audio sample '%s'", name.c_str());
        player->setNumberOfLoops(*pending.playLoops);
        player->play();
    }
}

// The sound must already have its player. The delegate pointer shares ownership with this
// command's own shared pointer but points at its AudioPlayerDelegate part, so no second owner is
// made.
void Sound::readyPrepared(AudioFile& sound) {
    QLOG(this, "Prepared audio sample '%s' for playback.", sound.resourcePath.c_str());
    sound.player->setDelegate(std::shared_ptr<ui::AudioPlayerDelegate>(shared_from_this(), this));
    sound.player->prepareToPlay();
}

// ---- Sound: page calls -----------------------------------------------------------------------

void Sound::refuseSound(const std::string& name, const std::string& errorCallback, const std::string& refusal) {
    // Only the log line is cut, so a name megabytes long does not fill the log.
    QLOG(this, "Refused audio sample '%s': %s", name.substr(0, kMaximumNameBytes).c_str(), refusal.c_str());
    // The callback is JavaScript source, put in parentheses so that a function expression can be
    // called on the spot. Name and reason are escaped so that a quote in them cannot end the
    // string.
    if (!errorCallback.empty())
        writeJavascript("(" + errorCallback + ")(\"" + formats::escapeJavaScriptString(name) + "\",\"" +
                        formats::escapeJavaScriptString(refusal) + "\");");
}

void Sound::prepare(const Arguments& arguments, const Options&) {
    if (arguments.empty()) return;
    const std::string errorCallback = arguments.size() > 2 ? arguments[2] : "";
    // Only the name and the two callbacks are measured, since they are what the cache keeps;
    // further arguments are ignored.
    for (std::size_t i = 0; i < arguments.size() && i < 3; ++i)
        if (arguments[i].size() > kMaximumNameBytes)
            return refuseSound(arguments[0], errorCallback,
                               std::string(i == 0 ? "a sound's name" : "a sound's callback") + " of " +
                                   foundation::withThousands(arguments[i].size()) + " bytes is longer than the " +
                                   foundation::withThousands(kMaximumNameBytes) + " a page's sound may have");
    // A name already prepared passes even when the cache is full, because it takes no new place
    // and may bring new callbacks.
    if (!soundCache_.contains(arguments[0]) && soundCache_.size() >= kMaximumSounds)
        return refuseSound(arguments[0], errorCallback,
                           "no more than " + std::to_string(kMaximumSounds) + " sounds are kept prepared for the pages");
    auto sound = findSound(arguments[0]);
    if (!sound) {
        QLOG(this, "could not find audio file");
        return;
    }
    // The download has to be accepted before the record is touched or cached, so a refused sound
    // takes no place in the cache.
    std::string refusal;
    if (!sound->player && !sound->resourceURL.starts_with("file:") && !download(sound, std::nullopt, &refusal))
        return refuseSound(arguments[0], errorCallback, refusal);
    // Preparing again without callbacks leaves the earlier ones in force.
    if (arguments.size() > 1) sound->successCallback = arguments[1];
    if (arguments.size() > 2) sound->errorCallback = arguments[2];
    soundCache_[sound->resourcePath] = sound;
    if (sound->player) {
        readyPrepared(*sound);
    } else if (!sound->resourceURL.starts_with("file:")) {
        // On its way: readied when it has come.
    } else {
        // The record stays cached without a player; play tries to open the file once more.
        QLOG(this, "could not find audio file");
    }
}

void Sound::play(const Arguments& arguments, const Options& options) {
    if (arguments.empty()) return;
    auto sound = findSound(arguments[0]);
    if (!sound) return;
    int loops = 0;
    // The page counts plays, the player counts repeats: 1 becomes 0, 3 becomes 2, and 0 becomes
    // -1, which AVAudioPlayer takes as endless. Clamping to one above the smallest int keeps the
    // subtraction from overflowing.
    if (const foundation::Value* count = options.find("numberOfLoops"))
        loops = static_cast<int>(std::clamp<long long>(count->integerValue(), INT32_MIN + 1LL, INT32_MAX)) - 1;
    if (sound->player) {
        QLOG(this, "Playing audio sample '%s'", sound->resourcePath.c_str());
        sound->player->setNumberOfLoops(loops);
        // A sound that is playing starts again from the beginning; a paused one is not playing, so
        // it skips this and goes on from where it was.
        if (sound->player->isPlaying()) {
            sound->player->stop();
            sound->player->setCurrentTime(0);
        }
    } else if (!sound->resourceURL.starts_with("file:")) {
        // It plays when it has come.
        download(sound, loops);
        return;
    } else {
        // Reached when the file could not be opened before; it may have appeared since.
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
    if (!sound) return;
    // A play still waiting for its sound is called off.
    if (auto it = downloads_.find(sound->resourcePath); it != downloads_.end()) it->second.playLoops.reset();
    if (!sound->player) return;
    QLOG(this, "Stopped playing audio sample '%s'", sound->resourcePath.c_str());
    sound->player->stop();
    // Stopping does not rewind an AVAudioPlayer, so without this the next play would go on from
    // the middle, as after a pause.
    sound->player->setCurrentTime(0);
}

void Sound::pause(const Arguments& arguments, const Options&) {
    if (arguments.empty()) return;
    auto sound = findSound(arguments[0]);
    if (!sound) return;
    // As in stop, only the waiting play is dropped: the download goes on, and a later play is
    // needed to hear the sound.
    if (auto it = downloads_.find(sound->resourcePath); it != downloads_.end()) it->second.playLoops.reset();
    if (!sound->player) return;
    QLOG(this, "Paused playing audio sample '%s'", sound->resourcePath.c_str());
    sound->player->pause();
}

std::optional<std::string> Sound::recordingURL(const AudioFile& sound, std::optional<PageFilesChange>& change,
                                               std::string* refusal) const {
    // Chooses where a recording goes: a temporary file as it is, a Documents file after reserving
    // quota, and other files under the page's name in Documents. Nothing is returned for an
    // Internet sound or a refusal, and `refusal` may then still be empty. Once `change` is filled
    // the caller must settle it, even if no URL came back.
    const std::string documents = foundation::documentsDirectory();
    auto url = foundation::URL::parse(sound.resourceURL);
    if (!url || !url->isFileURL()) return std::nullopt;
    const std::string path = url->path();
    if (foundation::pathIsInside(path, foundation::temporaryDirectory())) return sound.resourceURL;
    // A recording in Documents is one of the pages' files: a new one needs room for a block of
    // their quota, and its folders a block each. What it comes to is counted when it has been made.
    auto reserve = [&](const std::string& file, std::vector<std::string> folders) {
        // A new file with two folders to make asks for three blocks; a file that is already
        // counted, with no folders to make, asks for none.
        const std::uint64_t more = (folders.size() + (PageFilesQuota::countAt(file) ? 0 : 1)) * PageFilesQuota::kBlock;
        folders.push_back(file);
        // Filled before the reservation is tried, so the caller has something to settle even when
        // there is no room.
        change.emplace(documents, std::move(folders));
        return change->reserve(more, refusal);
    };
    if (!documents.empty() && foundation::pathIsInside(path, documents))
        return reserve(path, {}) ? std::optional<std::string>(sound.resourceURL) : std::nullopt;
    // A file of the bundle (the module's web folder): the Documents file of the same name.
    auto inDocuments = File::resolveForPage(documents, sound.resourcePath, refusal);
    // A name that resolves to Documents itself is a folder, not a place for a recording.
    if (!inDocuments || *inDocuments == documents) return std::nullopt;
    const std::string folder = foundation::stringByDeletingLastPathComponent(*inDocuments);
    // Reserved before the folders are created, so that a refused recording leaves no empty folders
    // behind.
    if (!reserve(*inDocuments, PageFilesQuota::foldersToMake(documents, folder))) return std::nullopt;
    if (!foundation::FileManager::defaultManager().createDirectoryAtPath(folder, true)) return std::nullopt;
    // The folders just made must not have led out (a link on the way).
    auto again = File::resolveForPage(documents, sound.resourcePath);
    if (!again || *again != *inDocuments) return std::nullopt;
    return foundation::URL::fileURLWithPath(*inDocuments).absoluteString();
}

void Sound::startAudioRecord(const Arguments& arguments, const Options&) {
    if (arguments.empty()) return;
    auto sound = findSound(arguments[0]);
    if (!sound) return;
    // The earlier recorder is ended first, since the new one may write to the same file. If the
    // new recording is then refused, the sound is left with no recorder.
    if (sound->recorder) {
        sound->recorder->stop();
        sound->recorder.reset();
    }
    std::optional<PageFilesChange> change;
    std::string refusal;
    auto destination = recordingURL(*sound, change, &refusal);
    // Whatever was made on the way counts against the pages' quota, recorded or not.
    struct Settle {
        std::optional<PageFilesChange>& change;
        ~Settle() {
            // Runs on every return below, including a refusal and a recorder that could not be
            // made. `change` is declared earlier in the function and so outlives this object.
            if (change) change->settle();
        }
    } settle{change};
    if (!destination) {
        // The page is told why, as for its other refused commands.
        if (refusal.empty()) refusal = "recordings go only into the documents folder, never over the app's own files";
        QLOG(this, "Cannot record audio sample '%s': %s", sound->resourcePath.c_str(), refusal.c_str());
        if (!sound->errorCallback.empty())
            writeJavascript("(" + sound->errorCallback + ")(\"" + formats::escapeJavaScriptString(sound->resourcePath) +
                            "\",\"" + formats::escapeJavaScriptString(refusal) + "\");");
        return;
    }
    foundation::Error error;
    sound->recorder = ui::AudioRecorder::createWithURL(*destination, {}, &error);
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
    // The recorder is not reset here: audioRecorderDidFinishRecording recognises the sound by
    // comparing this very pointer.
    sound->recorder->stop();
}

// ---- Sound: ends -----------------------------------------------------------------------------

void Sound::finished(const std::string& name, bool successfully, const char* what) {
    QLOG(this, "Finished %s audio sample '%s'", what, name.c_str());
    // Only sounds the page prepared carry callbacks: those are in the cache.
    auto it = soundCache_.find(name);
    if (it == soundCache_.end()) return;
    // The callback gets the name alone here, even for a failure; a refusal passes the reason as a
    // second argument.
    const std::string& callback = successfully ? it->second->successCallback : it->second->errorCallback;
    if (callback.empty()) return;
    writeJavascript("(" + callback + ")(\"" + formats::escapeJavaScriptString(name) + "\");");
}

void Sound::audioPlayerDidFinishPlaying(ui::AudioPlayer& player, bool successfully) {
    finished(resourcePathForURL(player.url()), successfully, "playing");
}

void Sound::audioRecorderDidFinishRecording(ui::AudioRecorder& recorder, bool successfully) {
    // A web-folder sound records into Documents: its end goes to the name the page prepared.
    for (const auto& [name, sound] : soundCache_)
        if (sound->recorder.get() == &recorder) return finished(name, successfully, "recording");
    // Reached when no prepared sound holds this recorder any more, for instance after a new
    // recording replaced it; its file's URL then has to give the name.
    finished(resourcePathForURL(recorder.url()), successfully, "recording");
}

// ---- Movie -----------------------------------------------------------------------------------

Movie::~Movie() { foundation::NotificationCenter::defaultCenter().removeObserver(this); }

void Movie::play(const Arguments& arguments, const Options&) {
    if (arguments.empty()) return;
    const std::string& argument = arguments[0];
    auto pieces = foundation::componentsSeparatedByString(argument, "/");
    // "clips/intro.mp4" gives the file "intro.mp4" and the directory "clips". Splitting yields at
    // least one piece, even for an empty argument, so back() is valid.
    const std::string fileName = pieces.back();
    pieces.pop_back();
    const std::string directory = foundation::componentsJoinedByString(pieces, "/");
    auto nameAndType = foundation::componentsSeparatedByString(fileName, ".");
    // A name without a point has no type to look up, and the call ends without a word.
    if (nameAndType.size() < 2) return;
    std::string path = directory.empty() ? "" : foundation::pathForResource(nameAndType[0], nameAndType[1], directory);
    // A file not found in the named folder is looked for again by name and type alone.
    if (path.empty()) path = foundation::pathForResource(nameAndType[0], nameAndType[1]);
    // A directory containing ".." could lead elsewhere, so the path that was found is checked, not
    // the page's text.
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
    // The listener is the same one every time: added once, however often the page plays.
    if (!listensToRoutes_) {
        if (int status = session.addRouteChangeListener([] { QLOG(nullptr, "Movie: audio prop Listener"); }); status != 0) {
            QLOG(this, "ERROR Adding Property Listener %d\n", status);
            return;
        }
        // Set only after the listener was added, so a failure is tried again at the next play.
        listensToRoutes_ = true;
    }

    // One movie at a time: the one it replaces is listened to no more, however often the page plays.
    foundation::NotificationCenter::defaultCenter().removeObserver(this, ui::kMoviePlayerPlaybackDidFinishNotification);
    // The old observer is tied to the old player's address, which is why it is removed before that
    // player is replaced.
    theMovie_ = ui::MoviePlayer::create(foundation::URL::fileURLWithPath(path).absoluteString());
    QLOG(this, "theMovie description = %s", describe(theMovie_).c_str());
    theMovie_->setScalingMode(ui::MovieScalingMode::AspectFill);
    theMovie_->setControlStyle(ui::MovieControlStyle::Default);
    std::weak_ptr<WebBridgeCommand> weak = weak_from_this();
    // Registered for this player alone and before play(), so its end cannot be missed. The block
    // holds the command weakly, so that a waiting notification does not keep it alive.
    foundation::NotificationCenter::defaultCenter().addObserver(
        this, ui::kMoviePlayerPlaybackDidFinishNotification, theMovie_.get(),
        [weak](const foundation::Notification& notification) {
            if (auto self = std::static_pointer_cast<Movie>(weak.lock())) self->movieFinished(notification);
        });
    theMovie_->play();
}

void Movie::stop(const Arguments&, const Options&) {
    QLOG(this, "Stop the movie!");
    // Set before the player is stopped, because movieFinished reads it and may be called while
    // stop() is still running.
    stopReceived_ = true;
    QLOG(this, "theMovie description = %s", describe(theMovie_).c_str());
    if (theMovie_) theMovie_->stop();
    QLOG(this, "Finished stopping the movie.");
}

void Movie::movieFinished(const foundation::Notification& notification) {
    QLOG(this, "myMovieFinishedCallback");
    std::shared_ptr<ui::MoviePlayer> finishedMovie;
    // The notification carries a bare pointer, so it is only compared with the live players and
    // never followed; a player already gone is logged as "(null)".
    for (const auto& player : ui::MoviePlayer::livePlayers())
        if (player.get() == notification.object) finishedMovie = player;
    QLOG(this, "myMovie description = %s, theMovie description = %s, stopReceived = %d", describe(finishedMovie).c_str(),
         describe(theMovie_).c_str(), stopReceived_ ? 1 : 0);
    // A movie that ends by itself is only logged. Its observer then stays until the next play or
    // this command's end.
    if (stopReceived_) {
        if (theMovie_) theMovie_->stop();
        foundation::NotificationCenter::defaultCenter().removeObserver(this, ui::kMoviePlayerPlaybackDidFinishNotification,
                                                                       notification.object);
    }
}

} // namespace quillan::bridge
