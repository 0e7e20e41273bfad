#pragma once
// Main thread only.
// Media stand-ins: the movie player (with the platform's notifications, posted when a test
// says playback ended or the load state changed), its full-screen controller, an audio
// player whose clock is the program's, the audio session, the mail composer and the image
// picker.

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Image.h"
#include "platform/ui/ViewController.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillan::ui {

inline constexpr const char* kMoviePlayerPlaybackDidFinishNotification = "MPMoviePlayerPlaybackDidFinishNotification";
inline constexpr const char* kMoviePlayerLoadStateDidChangeNotification = "MPMoviePlayerLoadStateDidChangeNotification";
inline constexpr const char* kMoviePlayerContentPreloadDidFinishNotification =
    "MPMoviePlayerContentPreloadDidFinishNotification";
inline constexpr const char* kMoviePlayerPlaybackStateDidChangeNotification =
    "MPMoviePlayerPlaybackStateDidChangeNotification";
inline constexpr const char* kMoviePlayerPlaybackDidFinishReasonUserInfoKey =
    "MPMoviePlayerPlaybackDidFinishReasonUserInfoKey";

enum class MoviePlaybackState { Stopped = 0, Playing = 1, Paused = 2, Interrupted = 3, SeekingForward = 4, SeekingBackward = 5 };
enum MovieLoadState : unsigned { kMovieLoadStateUnknown = 0, kMovieLoadStatePlayable = 1, kMovieLoadStatePlaythroughOK = 2,
                                 kMovieLoadStateStalled = 4 };
enum class MovieScalingMode { None = 0, AspectFit, AspectFill, Fill };
enum class MovieControlStyle { None = 0, Embedded, Fullscreen, Default = Fullscreen };
enum class MovieFinishReason { PlaybackEnded = 0, PlaybackError = 1, UserExited = 2 };
// The older players' controls: the platform's full set, volume only, or none.
enum class MovieControlMode { Default = 0, VolumeOnly = 1, Hidden = 2 };
enum class MovieRepeatMode { None = 0, One = 1 };
// The entry of the finish notice that carries the failure, when playback failed: a dictionary
// of "domain", "code" and the localized description.
inline constexpr const char* kMoviePlayerPlaybackDidFinishErrorKey = "error";

class Window;
class SoundPrefix;

// The view an older player's window shows its movie on (the platform's own class, which
// callers find by its name in the window's view tree).
class MPVideoBackgroundView : public View {
public:
    using View::View;
};

// The platform's movie player. Whether players "offer a view" (newer systems: an embeddable
// view with a background view, control styles and a changeable content URL) is one switch for
// the whole program, on by default. Where they do not (older systems), `play` opens the
// player's own full-screen window, made key, holding an MPVideoBackgroundView: at once for a
// file, on the next turn of the run loop for anything fetched; it closes when playback stops
// or ends, and the window that was key before becomes key again.
class MoviePlayer : public std::enable_shared_from_this<MoviePlayer> {
public:
    static std::shared_ptr<MoviePlayer> create(const std::string& contentURL);
    explicit MoviePlayer(std::string contentURL);
    ~MoviePlayer();

    static bool offersView();
    static void setOffersView(bool on);
    // Whether players ask for their content over the network as they start to play, as the
    // platform's do (off unless the program says so: tests drive load states themselves). A player
    // that does turns playable once the first part of an http(s) address has come, and a content
    // address that cannot be loaded fails playback (the finish notice, with the error).
    static bool loadsContent();
    static void setLoadsContent(bool on);
    // Players alive now, oldest first (tests find the ones screens made).
    static std::vector<std::shared_ptr<MoviePlayer>> livePlayers();

    const std::string& contentURL() const { return url_; }
    // Whether the content is a sound (off unless the caller says so). A player that loads a sound
    // calls it playable only once what came decodes as one; anything else (a web page, bytes that
    // are no sound) fails playback with why.
    bool contentIsSound() const { return contentIsSound_; }
    void setContentIsSound(bool on) { contentIsSound_ = on; }
    // Only where players offer a view.
    void setContentURL(const std::string& url);
    // The embeddable view (null where players offer none).
    std::shared_ptr<View> view();
    // A view behind the movie inside the embeddable view, filling it (null where players offer
    // no view).
    std::shared_ptr<View> backgroundView();
    // The older players' window while it is open (else null).
    std::shared_ptr<Window> movieWindow() const { return window_; }
    void play();
    void pause();
    void stop();
    void prepareToPlay() {}
    MoviePlaybackState playbackState() const { return state_; }
    unsigned loadState() const { return loadState_; }
    MovieScalingMode scalingMode() const { return scaling_; }
    void setScalingMode(MovieScalingMode m) { scaling_ = m; }
    MovieControlStyle controlStyle() const { return controlStyle_; }
    void setControlStyle(MovieControlStyle s) { controlStyle_ = s; }
    MovieControlMode movieControlMode() const { return controlMode_; }
    void setMovieControlMode(MovieControlMode m) { controlMode_ = m; }
    MovieRepeatMode repeatMode() const { return repeatMode_; }
    void setRepeatMode(MovieRepeatMode m) { repeatMode_ = m; }
    // Where playback starts, in seconds (-1 and other negatives: where the platform chooses).
    double initialPlaybackTime() const { return initialPlaybackTime_; }
    void setInitialPlaybackTime(double seconds) { initialPlaybackTime_ = seconds; }
    std::optional<Color> backgroundColor() const { return background_; }
    void setBackgroundColor(std::optional<Color> c) { background_ = std::move(c); }
    bool shouldAutoplay() const { return autoplay_; }
    void setShouldAutoplay(bool on) { autoplay_ = on; }
    bool isFullscreen() const { return fullscreen_; }
    void setFullscreen(bool on, bool animated = false) { fullscreen_ = on; (void)animated; }
    int playCount() const { return playCount_; }

    // Test drivers: each posts the platform's notification with this player as object. A movie
    // that reaches its end with repeat mode one starts again instead (no notice).
    void finishPlayback(MovieFinishReason reason = MovieFinishReason::PlaybackEnded);
    // Playback failed: the finish notice has the reason "playback error" and the error.
    void failPlayback(const foundation::Error& error);
    void changeLoadState(unsigned state);
    void finishPreload();

    // What became of the content's load: loaded once playable (or when nothing is fetched: a
    // file, or a player that does not load content), still loading, or failed with why (a sound
    // that came and could not be decoded: "play" failed).
    LoadOutcome loadOutcome() const;

private:
    class ContentLoad;
    void startContentLoad();
    // The load ended: with an error, or with what came of a sound (its first part) and the type
    // the server gave the content.
    void contentLoadEnded(const foundation::Error* error, const SoundPrefix& sound, const std::string& type);
    void openMovieWindow();
    void closeMovieWindow();
    void finish(MovieFinishReason reason, const foundation::Error* error);

    std::string url_;
    std::shared_ptr<View> view_;
    std::shared_ptr<View> backgroundView_;
    std::shared_ptr<Window> window_;
    std::weak_ptr<Window> previousKeyWindow_;
    MoviePlaybackState state_ = MoviePlaybackState::Stopped;
    unsigned loadState_ = kMovieLoadStateUnknown;
    MovieScalingMode scaling_ = MovieScalingMode::AspectFit;
    MovieControlStyle controlStyle_ = MovieControlStyle::Default;
    MovieControlMode controlMode_ = MovieControlMode::Default;
    MovieRepeatMode repeatMode_ = MovieRepeatMode::None;
    double initialPlaybackTime_ = 0;
    std::optional<Color> background_;
    bool autoplay_ = true;
    bool fullscreen_ = false;
    bool contentIsSound_ = false;
    int playCount_ = 0;
    std::shared_ptr<ContentLoad> contentLoad_;
    LoadOutcome contentOutcome_;
};

// A controller that shows one movie player full screen.
class MoviePlayerViewController : public ViewController {
public:
    explicit MoviePlayerViewController(const std::string& contentURL);
    std::shared_ptr<MoviePlayer> moviePlayer() const { return player_; }
    void loadView() override;
    bool shouldAutorotateToInterfaceOrientation(int) override { return true; }
    std::string describeController() const override;
    // The player's.
    LoadOutcome loadOutcome() const override { return player_->loadOutcome(); }

private:
    std::shared_ptr<MoviePlayer> player_;
};

class AudioPlayer;
class AudioPlayerDelegate {
public:
    virtual ~AudioPlayerDelegate() = default;
    virtual void audioPlayerDidFinishPlaying(AudioPlayer&, bool /*successfully*/) {}
    virtual void audioPlayerDecodeErrorDidOccur(AudioPlayer&, const foundation::Error&) {}
};

// An audio player for one sound: a file (file URL) or bytes held in memory. It plays the
// formats the platform plays, told by their headers: WAV, CAF, AIFF and MP3, when the audio
// file reader can read them (which gives the duration). Nothing is heard: the current time
// runs with the program clock while playing (up to the duration, round again while loops are
// left), and a test says when playback reaches its end.
class AudioPlayer : public std::enable_shared_from_this<AudioPlayer> {
public:
    explicit AudioPlayer(std::string url, double duration = 0) : url_(std::move(url)), duration_(duration) {}
    // Null, with the error set, when the file cannot be read or is no sound of those formats.
    static std::shared_ptr<AudioPlayer> createWithContentsOfURL(const std::string& fileURL, foundation::Error* error);
    static std::shared_ptr<AudioPlayer> createWithData(const foundation::Data& data, foundation::Error* error);
    // True when the bytes begin as a sound of a format the platform plays, past the tags a player
    // passes over (SoundPrefix).
    static bool isPlayableSound(const foundation::Data& data);

    // The file URL, or "" for a player made from bytes.
    const std::string& url() const { return url_; }
    bool prepareToPlay() { prepared_ = true; return true; }
    bool isPrepared() const { return prepared_; }
    bool play();
    void pause();
    void stop() { pause(); }
    bool isPlaying() const { return playing_; }
    // Seconds of sound (0 when unknown).
    double duration() const { return duration_; }
    // Extra plays after the first; negative repeats until stopped.
    int numberOfLoops() const { return loops_; }
    void setNumberOfLoops(int n) { loops_ = n; }
    double currentTime() const;
    void setCurrentTime(double seconds);
    float volume() const { return volume_; }
    void setVolume(float v) { volume_ = v; }
    int playCount() const { return playCount_; }
    std::shared_ptr<AudioPlayerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<AudioPlayerDelegate> d) { delegate_ = std::move(d); }
    // Test: playback reaches its end.
    void finish(bool successfully = true);
    // Test: playback has gone on this much longer than the clock says.
    void advance(double seconds) { currentTime_ += seconds; }

private:
    // Seconds played by the clock, not yet wrapped to the duration.
    double elapsed() const;

    std::string url_;
    double duration_ = 0;
    bool prepared_ = false;
    bool playing_ = false;
    int loops_ = 0;
    int playCount_ = 0;
    double currentTime_ = 0;         // at playStartedAt_ (or now, when not playing)
    foundation::Date playStartedAt_;
    float volume_ = 1;
    std::weak_ptr<AudioPlayerDelegate> delegate_;
};

class AudioRecorder;
class AudioRecorderDelegate {
public:
    virtual ~AudioRecorderDelegate() = default;
    virtual void audioRecorderDidFinishRecording(AudioRecorder&, bool /*successfully*/) {}
};

// Records into a file (file URL). There is no microphone: `record` writes a short silent WAV
// (8 kHz, 16-bit, mono) to the file, `stop` closes it and tells the delegate.
class AudioRecorder : public std::enable_shared_from_this<AudioRecorder> {
public:
    // Null, with the error set, when the URL is no file URL or its folder does not exist.
    static std::shared_ptr<AudioRecorder> createWithURL(const std::string& fileURL, const foundation::Dictionary& settings,
                                                        foundation::Error* error);
    const std::string& url() const { return url_; }
    bool record();
    void stop();
    bool isRecording() const { return recording_; }
    std::shared_ptr<AudioRecorderDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<AudioRecorderDelegate> d) { delegate_ = std::move(d); }

private:
    AudioRecorder(std::string url, std::string path) : url_(std::move(url)), path_(std::move(path)) {}
    std::string url_;
    std::string path_;
    bool recording_ = false;
    std::weak_ptr<AudioRecorderDelegate> delegate_;
};

inline constexpr const char* kAudioSessionCategoryAmbient = "AVAudioSessionCategoryAmbient";
inline constexpr const char* kAudioSessionCategorySoloAmbient = "AVAudioSessionCategorySoloAmbient";
inline constexpr const char* kAudioSessionCategoryPlayback = "AVAudioSessionCategoryPlayback";
inline constexpr const char* kAudioSessionCategoryRecord = "AVAudioSessionCategoryRecord";

class AudioSession {
public:
    static AudioSession& sharedInstance();
    // Known categories only; anything else fails with an error (and leaves the category).
    bool setCategory(const std::string& category, foundation::Error* error = nullptr);
    std::string category() const;
    bool setActive(bool active, foundation::Error* error = nullptr);
    bool isActive() const;
    // The older C interface: initialise with an interruption listener, listen for route
    // changes. Each answers a status, 0 for success; tests can make either fail.
    int initialize(std::function<void(unsigned interruptionState)> interruptionListener);
    int addRouteChangeListener(std::function<void()> listener);
    void setInitializeFailure(int status);
    void setRouteChangeListenerFailure(int status);
    // The current audio route's name ("Speaker" until a test changes it): 0 and the name, or
    // the status of the failure a test set.
    int currentRouteName(std::string& name) const;
    void setRouteName(std::string name);
    void setRouteReadFailure(int status);
    // Tests: the listeners run as the system would call them.
    void interrupt(unsigned state);
    void changeRoute();
    void reset();

private:
    AudioSession() = default;
    mutable std::mutex mutex_;
    std::string category_ = kAudioSessionCategorySoloAmbient;
    bool active_ = false;
    int initializeFailure_ = 0;
    int routeChangeFailure_ = 0;
    std::string routeName_ = "Speaker";
    int routeReadFailure_ = 0;
    std::function<void(unsigned)> interruptionListener_;
    std::vector<std::function<void()>> routeChangeListeners_;
};

// System sounds: the short sounds the system plays by number (4095 vibrates). Recorded in the
// order played.
inline constexpr unsigned kSystemSoundIDVibrate = 4095;
void playSystemSound(unsigned soundID);
// The sounds played, the last kMaximumPlayedSystemSounds of them (tests).
inline constexpr std::size_t kMaximumPlayedSystemSounds = 256;
std::vector<unsigned> playedSystemSounds();
void clearPlayedSystemSounds();

enum class MailComposeResult { Cancelled = 0, Saved, Sent, Failed };

class MailComposeViewController;
class MailComposeViewControllerDelegate {
public:
    virtual ~MailComposeViewControllerDelegate() = default;
    virtual void mailComposeControllerDidFinishWithResult(MailComposeViewController&, MailComposeResult,
                                                          const foundation::Error* /*error*/) {}
};

class MailComposeViewController : public NavigationController {
public:
    MailComposeViewController();
    static bool canSendMail();
    static void setCanSendMail(bool on);

    std::shared_ptr<MailComposeViewControllerDelegate> mailComposeDelegate() const { return delegate_.lock(); }
    void setMailComposeDelegate(std::weak_ptr<MailComposeViewControllerDelegate> d) { delegate_ = std::move(d); }
    void setToRecipients(std::vector<std::string> r) { to_ = std::move(r); }
    void setCcRecipients(std::vector<std::string> r) { cc_ = std::move(r); }
    void setBccRecipients(std::vector<std::string> r) { bcc_ = std::move(r); }
    void setSubject(std::string s) { subject_ = std::move(s); }
    void setMessageBody(std::string body, bool isHTML) { body_ = std::move(body), html_ = isHTML; }
    void addAttachmentData(foundation::Data data, std::string mimeType, std::string fileName);
    const std::vector<std::string>& toRecipients() const { return to_; }
    const std::vector<std::string>& ccRecipients() const { return cc_; }
    const std::vector<std::string>& bccRecipients() const { return bcc_; }
    const std::string& subject() const { return subject_; }
    const std::string& messageBody() const { return body_; }
    bool isBodyHTML() const { return html_; }
    struct Attachment {
        foundation::Data data;
        std::string mimeType;
        std::string fileName;
    };
    const std::vector<Attachment>& attachments() const { return attachments_; }

    // Test: the user sends, saves or cancels (the delegate hears the result).
    void finish(MailComposeResult result, const foundation::Error* error = nullptr);
    std::string describeController() const override;

private:
    std::weak_ptr<MailComposeViewControllerDelegate> delegate_;
    std::vector<std::string> to_, cc_, bcc_;
    std::string subject_, body_;
    bool html_ = false;
    std::vector<Attachment> attachments_;
};

enum class ImagePickerSourceType { PhotoLibrary = 0, Camera = 1, SavedPhotosAlbum = 2 };

// The media type of a picked still image (a movie is "public.movie").
inline constexpr const char* kUTTypeImage = "public.image";

struct PickedMedia {
    std::shared_ptr<Image> originalImage;
    std::shared_ptr<Image> editedImage;
    std::string mediaType = kUTTypeImage;
    std::string mediaURL;
};

class ImagePickerController;
class ImagePickerControllerDelegate {
public:
    virtual ~ImagePickerControllerDelegate() = default;
    virtual void imagePickerControllerDidFinishPickingMediaWithInfo(ImagePickerController&, const PickedMedia&) {}
    // What older systems send instead: the chosen image and its editing details (crop rectangle,
    // original image), never a movie.
    virtual void imagePickerControllerDidFinishPickingImage(ImagePickerController&, const std::shared_ptr<Image>& /*image*/,
                                                            const foundation::Dictionary& /*editingInfo*/) {}
    virtual void imagePickerControllerDidCancel(ImagePickerController&) {}
};

class ImagePickerController : public NavigationController {
public:
    ImagePickerController();
    // Library and album are available by default, the camera is not; tests may change that.
    static bool isSourceTypeAvailable(ImagePickerSourceType type);
    static void setSourceTypeAvailable(ImagePickerSourceType type, bool available);
    ImagePickerSourceType sourceType() const { return source_; }
    void setSourceType(ImagePickerSourceType t);
    bool allowsEditing() const { return allowsEditing_; }
    void setAllowsEditing(bool on) { allowsEditing_ = on; }
    std::shared_ptr<ImagePickerControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<ImagePickerControllerDelegate> d) { delegate_ = std::move(d); }
    // Test drivers.
    void pick(const PickedMedia& media);
    void cancel();

private:
    ImagePickerSourceType source_ = ImagePickerSourceType::PhotoLibrary;
    bool allowsEditing_ = false;
    std::weak_ptr<ImagePickerControllerDelegate> delegate_;
};

} // namespace quillan::ui
