// The movie player's generations and settings, sound files read back, the audio queue on the
// virtual clock, and the audio player's clock.
#include "ui_fixture.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/URL.h"
#include "platform/ui/Audio.h"
#include "platform/ui/Media.h"
#include "platform/ui/Window.h"
#include "tests/support/ExternalPeer.h"
#include "tests/support/LoopbackHTTPServer.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

using namespace quillan;
using namespace quillan::ui;
using foundation::Clock;
using foundation::Date;
using foundation::NotificationCenter;
using foundation::RunLoop;
namespace fs = std::filesystem;

namespace {

void advance(double seconds) { advanceVirtualClock(seconds); }

// The first view of the tree, depth first in subview order, whose class has the name.
std::shared_ptr<View> findByClassName(const std::shared_ptr<View>& root, const std::string& name) {
    if (!root) return nullptr;
    if (root->className() == name) return root;
    for (const auto& s : root->subviews())
        if (auto found = findByClassName(s, name)) return found;
    return nullptr;
}

struct FinishLog {
    int owner = 0;
    std::vector<foundation::Dictionary> notices;
    explicit FinishLog(const MoviePlayer& player) {
        NotificationCenter::defaultCenter().addObserver(&owner, kMoviePlayerPlaybackDidFinishNotification, &player,
                                                        [this](const foundation::Notification& n) {
                                                            notices.push_back(n.userInfo);
                                                        });
    }
    ~FinishLog() { NotificationCenter::defaultCenter().removeObserver(&owner); }
};

class MovieTest : public UiTest {
protected:
    void TearDown() override {
        MoviePlayer::setOffersView(true);
        UiTest::TearDown();
    }
};

} // namespace

TEST_F(MovieTest, TheOlderPlayerOpensItsOwnWindowAndGivesTheKeyBackAtTheEnd) {
    MoviePlayer::setOffersView(false);
    auto app = std::make_shared<Window>();
    app->makeKeyAndVisible();

    auto player = MoviePlayer::create(foundation::URL::fileURLWithPath("/tmp/intro.mov").absoluteString());
    player->setBackgroundColor(Color::blackColor());
    player->setMovieControlMode(MovieControlMode::Hidden);
    EXPECT_EQ(player->movieControlMode(), MovieControlMode::Hidden);
    EXPECT_FALSE(player->view());
    EXPECT_FALSE(player->backgroundView());
    FinishLog log(*player);
    player->play();
    // A file: the window is up at once, key, with the view callers look for.
    auto window = player->movieWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(Application::sharedApplication().windows().size(), 2u);
    EXPECT_EQ(Application::sharedApplication().keyWindow(), window);
    auto background = findByClassName(window, "MPVideoBackgroundView");
    ASSERT_TRUE(background);
    EXPECT_EQ(background->bounds().size, Screen::mainScreen().bounds().size);

    player->finishPlayback();
    EXPECT_FALSE(player->movieWindow());
    EXPECT_TRUE(window->isHidden());
    EXPECT_EQ(Application::sharedApplication().keyWindow(), app);
    ASSERT_EQ(log.notices.size(), 1u);
    EXPECT_EQ(log.notices[0][kMoviePlayerPlaybackDidFinishReasonUserInfoKey].integerValue(), 0);
    EXPECT_FALSE(log.notices[0].find(kMoviePlayerPlaybackDidFinishErrorKey));

    // A movie from the network shows once it begins to arrive: on a later turn.
    auto remote = MoviePlayer::create("http://127.0.0.1:9/clip.mp4");
    remote->play();
    EXPECT_FALSE(remote->movieWindow());
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return remote->movieWindow() != nullptr; }, 2));
    EXPECT_EQ(Application::sharedApplication().keyWindow(), remote->movieWindow());
    remote->stop();
    EXPECT_FALSE(remote->movieWindow());
    EXPECT_EQ(Application::sharedApplication().keyWindow(), app);
}

TEST_F(MovieTest, TheNewerPlayerHasABackgroundViewInsideItsView) {
    auto player = MoviePlayer::create("http://127.0.0.1:9/clip.mp4");
    auto view = player->view();
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->subviews().empty()); // made only when asked for
    auto background = player->backgroundView();
    ASSERT_TRUE(background);
    EXPECT_EQ(background->superview(), view);
    EXPECT_EQ(background->frame(), view->bounds());
    EXPECT_EQ(player->backgroundView(), background);
    view->setFrame(Rect(0, 0, 480, 320));
    EXPECT_EQ(background->frame(), Rect(0, 0, 480, 320));
    player->play();
    EXPECT_FALSE(player->movieWindow()); // the newer player opens no window of its own
}

TEST_F(MovieTest, SettingsRepeatAndTheEndNoticeWithAnError) {
    auto player = MoviePlayer::create("http://127.0.0.1:9/clip.mp4");
    EXPECT_EQ(player->initialPlaybackTime(), 0);
    player->setInitialPlaybackTime(-1);
    EXPECT_EQ(player->initialPlaybackTime(), -1);
    EXPECT_EQ(player->repeatMode(), MovieRepeatMode::None);
    EXPECT_EQ(player->movieControlMode(), MovieControlMode::Default);
    FinishLog log(*player);

    player->setRepeatMode(MovieRepeatMode::One);
    player->play();
    player->finishPlayback(); // round again: no notice
    EXPECT_TRUE(log.notices.empty());
    EXPECT_EQ(player->playbackState(), MoviePlaybackState::Playing);
    EXPECT_EQ(player->playCount(), 2);
    player->finishPlayback(MovieFinishReason::UserExited); // leaving ends even a repeating movie
    ASSERT_EQ(log.notices.size(), 1u);

    player->setRepeatMode(MovieRepeatMode::None);
    player->play();
    player->failPlayback(foundation::Error::withDescription("MPMoviePlayerErrorDomain", -11800, "The movie failed."));
    ASSERT_EQ(log.notices.size(), 2u);
    const auto& notice = log.notices[1];
    EXPECT_EQ(notice[kMoviePlayerPlaybackDidFinishReasonUserInfoKey].integerValue(),
              static_cast<int>(MovieFinishReason::PlaybackError));
    const foundation::Value& error = notice[kMoviePlayerPlaybackDidFinishErrorKey];
    ASSERT_TRUE(error.isDictionary());
    EXPECT_EQ(error["domain"].stringValue(), "MPMoviePlayerErrorDomain");
    EXPECT_EQ(error["code"].integerValue(), -11800);
    EXPECT_EQ(error[foundation::kLocalizedDescriptionKey].stringValue(), "The movie failed.");
    EXPECT_EQ(player->playbackState(), MoviePlaybackState::Stopped);
}

// ---- Sound files ----

namespace {

// Writes a WAV file with python3's wave module: a sine of the amplitude (a fraction of full
// scale) and frequency, or (frequency 0) a ramp of sample values 0, 7, 14, … in every channel.
bool writeWav(const std::string& path, int channels, int sampleWidth, int rate, int frames, double amplitude,
              double frequency) {
    const char* script = R"(
import math, struct, sys, wave
path, channels, width, rate, frames, amp, freq = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]), float(sys.argv[7])
full = 2 ** (8 * width - 1)
out = bytearray()
for i in range(frames):
    v = int(round(amp * (full - 1) * math.sin(2 * math.pi * freq * i / rate))) if freq else (7 * i) % full
    for c in range(channels):
        if width == 1:
            out += bytes([v + 128])
        else:
            out += (v % (1 << (8 * width))).to_bytes(width, 'little')
w = wave.open(path, 'wb')
w.setnchannels(channels)
w.setsampwidth(width)
w.setframerate(rate)
w.writeframes(bytes(out))
w.close()
)";
    auto r = test::runProcess({test::python3Path(), "-c", script, path, std::to_string(channels),
                               std::to_string(sampleWidth), std::to_string(rate), std::to_string(frames),
                               std::to_string(amplitude), std::to_string(frequency)});
    return r.status == 0;
}

class SoundTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        if (test::python3Path().empty()) GTEST_SKIP() << "python3 missing";
        dir = fs::path(std::getenv("QUILLAN_HOME")) / "sounds";
        fs::create_directories(dir);
        Clock::useVirtual(Date{5000});
    }
    void TearDown() override {
        Clock::useReal();
        UiTest::TearDown();
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    fs::path dir;
};

} // namespace

TEST_F(SoundTest, FilesWrittenByPythonReadBackWithTheirFormatAndDuration) {
    struct Case {
        int channels, width, rate, frames;
        double duration;
    };
    const Case cases[] = {
        {1, 2, 8000, 4000, 0.5},
        {2, 1, 11025, 11025, 1.0},
        {2, 3, 44100, 22050, 0.5},
        {1, 4, 22050, 2205, 0.1},
    };
    for (const auto& c : cases) {
        std::string name = std::to_string(c.channels) + "x" + std::to_string(c.width) + ".wav";
        SCOPED_TRACE(name);
        ASSERT_TRUE(writeWav(path(name), c.channels, c.width, c.rate, c.frames, 0.5, 440));
        OSStatus status = -1;
        auto file = AudioFile::openURL(foundation::URL::fileURLWithPath(path(name)).absoluteString(), kAudioFileCAFType,
                                       &status);
        ASSERT_TRUE(file);
        EXPECT_EQ(status, kAudioNoErr);
        EXPECT_EQ(file->fileType(), kAudioFileWAVEType);
        EXPECT_EQ(file->typeHint(), kAudioFileCAFType);
        EXPECT_EQ(file->sourceBitsPerChannel(), static_cast<std::uint32_t>(8 * c.width));
        EXPECT_DOUBLE_EQ(file->duration(), c.duration);
        EXPECT_EQ(file->packetCount(), c.frames);
        const AudioStreamBasicDescription& f = file->dataFormat();
        EXPECT_EQ(f.sampleRate, c.rate);
        EXPECT_EQ(f.formatID, kAudioFormatLinearPCM);
        EXPECT_EQ(f.formatFlags, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);
        EXPECT_EQ(f.channelsPerFrame, static_cast<std::uint32_t>(c.channels));
        EXPECT_EQ(f.bitsPerChannel, 16u);
        EXPECT_EQ(f.framesPerPacket, 1u);
        EXPECT_EQ(f.bytesPerPacket, 2u * c.channels);
        EXPECT_EQ(file->packetSizeUpperBound(), f.bytesPerPacket);
    }
    EXPECT_EQ(fourCharText(kAudioFileWAVEType), "WAVE");
}

TEST_F(SoundTest, PacketsReadBackAsWritten) {
    ASSERT_TRUE(writeWav(path("ramp.wav"), 2, 2, 8000, 1000, 0, 0));
    OSStatus status = -1;
    auto file = AudioFile::openPath(path("ramp.wav"), 0, &status);
    ASSERT_TRUE(file);
    std::vector<std::int16_t> samples(2 * 300);
    std::uint32_t packets = 300, bytes = 0;
    EXPECT_EQ(file->readPackets(900, packets, samples.data(), 2 * 300 * 2, bytes), kAudioNoErr);
    EXPECT_EQ(packets, 100u); // only 100 left
    EXPECT_EQ(bytes, 400u);
    EXPECT_EQ(samples[0], 7 * 900);
    EXPECT_EQ(samples[1], 7 * 900);
    EXPECT_EQ(samples[2 * 99], 7 * 999);
    // A buffer with room for fewer packets limits the read; past the end nothing is read.
    packets = 300;
    EXPECT_EQ(file->readPackets(0, packets, samples.data(), 10, bytes), kAudioNoErr);
    EXPECT_EQ(packets, 2u);
    EXPECT_EQ(samples[2], 7);
    packets = 10;
    EXPECT_EQ(file->readPackets(1000, packets, samples.data(), 400, bytes), kAudioNoErr);
    EXPECT_EQ(packets, 0u);
    packets = 10;
    EXPECT_EQ(file->readPackets(-1, packets, samples.data(), 400, bytes), kAudioFileInvalidPacketOffsetError);
    file->close();
    packets = 10;
    EXPECT_EQ(file->readPackets(0, packets, samples.data(), 400, bytes), kAudioFileNotOpenError);
}

// A player told it plays a sound calls it loaded only once what came decodes as one; anything else
// fails its playback, with why. A movie player asks nothing of the bytes.
TEST_F(SoundTest, APlayerOfASoundPlaysOnlyWhatDecodes) {
    ASSERT_TRUE(writeWav(path("tone.wav"), 1, 2, 8000, 800, 0.5, 440));
    std::ifstream in(path("tone.wav"), std::ios::binary);
    const std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    test::LoopbackHTTPServer server([&](const test::HTTPServerRequest& r) {
        // The address of another script as a browser asks for it, in UTF-8 escapes.
        if (r.target == "/tone.wav" || r.target == "/%E6%B8%AF%E5%8F%A3.wav")
            return test::HTTPServerReply::ok(wav, {{"Content-Type", "audio/wav"}});
        if (r.target == "/page") return test::HTTPServerReply::ok("<html><body>Portal</body></html>", {{"Content-Type", "text/html"}});
        // Bytes that begin as an MP3's tag does but are none (a size byte with its top bit set),
        // and a tag with no sound behind it.
        if (r.target == "/not-a-tag")
            return test::HTTPServerReply::ok(std::string("ID3\x03\0\0\x80\0\0\x10", 10) + std::string(70000, 'x'),
                                             {{"Content-Type", "audio/mpeg"}});
        if (r.target == "/tag-then-text")
            return test::HTTPServerReply::ok(std::string("ID3\x03\0\0\0\0\x01\0", 10) + std::string(128, '\0') + "no sound here",
                                             {{"Content-Type", "audio/mpeg"}});
        return test::HTTPServerReply::ok("no sound at all", {{"Content-Type", "audio/mpeg"}});
    });
    struct Case {
        const char* path;
        bool sound;
        LoadOutcome::Kind kind;
        const char* verb;
        const char* reason;
    } cases[] = {
        {"/tone.wav", true, LoadOutcome::Kind::Loaded, "", ""},
        {"/\u6e2f\u53e3.wav", true, LoadOutcome::Kind::Loaded, "", ""},
        {"http://a\uff0fb.example/tone.wav", true, LoadOutcome::Kind::Failed, "load",
         "it is no address a player can load (its server name \"a\uff0fb.example\" cannot be written in ASCII: it "
         "holds a character no server name may hold)"},
        {"/page", true, LoadOutcome::Kind::Failed, "play", "the server answered with a web page (text/html), not a sound"},
        {"/noise", true, LoadOutcome::Kind::Failed, "play",
         "what came is no sound a player can decode (the server called it audio/mpeg)"},
        {"/not-a-tag", true, LoadOutcome::Kind::Failed, "play",
         "what came is no sound a player can decode (the server called it audio/mpeg)"},
        {"/tag-then-text", true, LoadOutcome::Kind::Failed, "play",
         "what came is no sound a player can decode (the server called it audio/mpeg)"},
        {"/page", false, LoadOutcome::Kind::Loaded, "", ""},
    };
    MoviePlayer::setLoadsContent(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.sound ? " as a sound" : " as a movie"));
        auto player = MoviePlayer::create(c.path[0] == '/' ? server.url(c.path) : c.path);
        player->setContentIsSound(c.sound);
        FinishLog finished(*player);
        player->play();
        // An address that is none fails at once, and its notice comes on the next turn.
        RunLoop::main().runUntil([&] {
            return player->loadOutcome().kind != LoadOutcome::Kind::Loading &&
                   (c.kind != LoadOutcome::Kind::Failed || !finished.notices.empty());
        }, 10);
        const LoadOutcome outcome = player->loadOutcome();
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.verb, c.verb);
        EXPECT_EQ(outcome.reason, c.reason);
        // A sound that cannot be played ends its playback with the error, as a load that failed does.
        ASSERT_EQ(finished.notices.size(), c.kind == LoadOutcome::Kind::Failed ? 1u : 0u);
        if (!finished.notices.empty()) {
            EXPECT_EQ(finished.notices[0][kMoviePlayerPlaybackDidFinishReasonUserInfoKey].integerValue(),
                      static_cast<long long>(MovieFinishReason::PlaybackError));
        }
    }
    MoviePlayer::setLoadsContent(false);
}

namespace {

// A podcast episode as tests/support/podcast_mp3.py writes it (lame's MP3 behind ID3v2 tags
// with cover art), read back; "" when it could not be written.
std::string podcastEpisode(const fs::path& dir, const std::string& name, const std::vector<std::string>& options) {
    const std::string out = (dir / name).string();
    std::vector<std::string> argv = {test::python3Path(), test::supportFile("podcast_mp3.py"), out};
    argv.insert(argv.end(), options.begin(), options.end());
    auto r = test::runProcess(argv);
    if (r.status != 0) {
        ADD_FAILURE() << name << ": " << r.err;
        return "";
    }
    std::ifstream in(out, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

foundation::Data dataOf(std::string_view bytes) { return foundation::Data(bytes.begin(), bytes.end()); }

} // namespace

// A podcast's MP3 commonly begins with 100 KB to 1 MB of tags (its cover art): the player judges
// the sound behind them, and passes over no more tags than a bound. Whatever size a tag claims,
// the player neither waits for nor holds more than that.
TEST_F(SoundTest, APodcastWithCoverArtPlays) {
    const std::string noSound = "what came is no sound a player can decode (the server called it audio/mpeg)";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        // "" when the player calls it playable, else the start of why not.
        std::string reason;
    } cases[] = {
        {"bare.mp3", {}, ""},
        {"cover30k.mp3", {"--cover", "30000"}, ""},
        {"cover70k.mp3", {"--cover", "70000"}, ""},
        {"cover150k.mp3", {"--cover", "150000"}, ""},
        {"cover400k.mp3", {"--cover", "400000"}, ""},
        {"cover1m.mp3", {"--cover", "1000000"}, ""},
        // A version 2.4 tag's footer follows its frames; unsynchronised bytes are counted in the
        // size; tags may follow one another.
        {"footer.mp3", {"--cover", "150000", "--version", "4", "--footer"}, ""},
        {"unsynchronised.mp3", {"--cover", "150000", "--unsync"}, ""},
        {"two-tags.mp3", {"--cover", "70000", "--cover", "150000"}, ""},
        // Sizes that lie: more than came, or so much less that 100 KB of the picture is taken for
        // the sound (the decoder gives up after 64 KiB that are no frame).
        {"claims-too-much.mp3", {"--cover", "150000", "--claim", "1000000"}, noSound},
        {"claims-too-little.mp3", {"--cover", "400000", "--claim", "300000"}, noSound},
        // Tags past the bound, real or claimed, sent a byte a millisecond: said once the header
        // has come.
        {"slow-cover17m.mp3", {"--cover", "17000000"}, "its tags claim 170"},
        {"slow-claim.mp3", {"--cover", "30000", "--claim", std::to_string(SoundPrefix::kMaximumTagBytes + 1)},
         "its tags claim " + std::to_string(SoundPrefix::kMaximumTagBytes + 11) +
             " bytes ahead of the sound, more than the 16 MiB a player passes over"},
    };
    std::map<std::string, std::string> files;
    for (const auto& c : cases) {
        files[c.name] = podcastEpisode(dir, c.name, c.options);
        ASSERT_FALSE(files[c.name].empty()) << c.name;
    }
    test::LoopbackHTTPServer server([&](const test::HTTPServerRequest& r) {
        const std::string name = r.target.substr(1);
        const auto file = files.find(name);
        auto reply = test::HTTPServerReply::ok(file == files.end() ? "" : file->second, {{"Content-Type", "audio/mpeg"}});
        if (name.starts_with("slow-")) reply.trickle = 0.001;
        return reply;
    });
    MoviePlayer::setLoadsContent(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto player = MoviePlayer::create(server.url(std::string("/") + c.name));
        player->setContentIsSound(true);
        player->play();
        RunLoop::main().runUntil([&] { return player->loadOutcome().kind != LoadOutcome::Kind::Loading; }, 30);
        const LoadOutcome outcome = player->loadOutcome();
        EXPECT_EQ(outcome.kind, c.reason.empty() ? LoadOutcome::Kind::Loaded : LoadOutcome::Kind::Failed);
        EXPECT_TRUE(outcome.reason.starts_with(c.reason)) << outcome.reason;
        EXPECT_EQ(player->loadState(), c.reason.empty() ? (kMovieLoadStatePlayable | kMovieLoadStatePlaythroughOK) : 0u);
    }
    MoviePlayer::setLoadsContent(false);
}

// What is judged is the same however the bytes are cut as they arrive: the sound's first part
// behind one empty tag, never the tags themselves.
TEST_F(SoundTest, TheSoundJudgedIsTheSameHoweverItArrives) {
    const std::string bare = podcastEpisode(dir, "bare.mp3", {});
    const std::string tagged = podcastEpisode(dir, "tagged.mp3", {"--cover", "150000", "--cover", "30000"});
    const std::string huge = podcastEpisode(dir, "huge.mp3", {"--cover", "30000", "--claim", "200000000"});
    ASSERT_GT(bare.size(), 65536u);
    ASSERT_GT(tagged.size(), bare.size() + 180000);
    const std::size_t tags = tagged.size() - bare.size();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(tagged.data());
    EXPECT_EQ(SoundPrefix::id3v2TagLength(bytes) + SoundPrefix::id3v2TagLength(bytes + SoundPrefix::id3v2TagLength(bytes)),
              tags);
    std::optional<foundation::Data> first;
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{10}, std::size_t{4096}, tagged.size()}) {
        SCOPED_TRACE(chunk);
        SoundPrefix prefix(65536);
        for (std::size_t at = 0; at < tagged.size() && !prefix.complete(); at += chunk)
            prefix.take(bytes + at, std::min(chunk, tagged.size() - at));
        EXPECT_TRUE(prefix.complete());
        EXPECT_EQ(prefix.received(), tags + 65536);
        EXPECT_EQ(prefix.tagBytes(), tags);
        const foundation::Data judged = prefix.bytes();
        // An empty tag, then the sound's first 64 KiB.
        ASSERT_EQ(judged.size(), 26 + 65536u);
        EXPECT_EQ(SoundPrefix::id3v2TagLength(judged.data()), 26u);
        EXPECT_TRUE(foundation::Data(judged.begin() + 26, judged.end()) == dataOf(std::string_view(bare).substr(0, 65536)));
        EXPECT_TRUE(AudioFile::openData(judged, 0, nullptr));
        if (first) {
            EXPECT_TRUE(judged == *first);
        }
        first = judged;
    }
    // A claim past the bound is judged from its header, and nothing of the rest is held.
    SoundPrefix prefix(65536);
    prefix.take(reinterpret_cast<const std::uint8_t*>(huge.data()), 9);
    EXPECT_FALSE(prefix.complete());
    prefix.take(reinterpret_cast<const std::uint8_t*>(huge.data()) + 9, huge.size() - 9);
    EXPECT_TRUE(prefix.tagsTooLarge());
    EXPECT_EQ(prefix.received(), 10u);
    EXPECT_EQ(prefix.tagBytes(), 200000010u);
    // A WAV has no tags: its first part as it came.
    ASSERT_TRUE(writeWav(path("tone.wav"), 1, 2, 8000, 800, 0.5, 440));
    std::ifstream in(path("tone.wav"), std::ios::binary);
    const std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SoundPrefix plain(100);
    plain.take(reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size());
    EXPECT_EQ(plain.bytes(), dataOf(std::string_view(wav).substr(0, 100)));
    EXPECT_EQ(plain.tagBytes(), 0u);
}

namespace {

// Every sample a file holds, read as a player reads them.
std::vector<std::int16_t> samplesOf(AudioFile& file) {
    std::vector<std::int16_t> out;
    std::vector<std::int16_t> buffer(4096 * file.dataFormat().channelsPerFrame);
    for (std::int64_t at = 0;;) {
        std::uint32_t packets = 4096, bytes = 0;
        if (file.readPackets(at, packets, buffer.data(), static_cast<std::uint32_t>(buffer.size() * 2), bytes) != kAudioNoErr ||
            packets == 0)
            return out;
        out.insert(out.end(), buffer.begin(), buffer.begin() + bytes / 2);
        at += packets;
    }
}

} // namespace

// A whole MP3 with the tags real podcasts carry decodes past them to the very samples of the bare
// MP3, however it is opened: from memory (as an html module's sound that came over the network),
// from a file (as an ad's sound), by a player of bytes or of a file, and a row's player takes it
// from its address. Tags past the bound a player keeps, or claiming more than the file holds, fail
// every way.
TEST_F(SoundTest, ATaggedMP3DecodesHoweverItIsOpened) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool decodes;
    } cases[] = {
        {"cover150k.mp3", {"--cover", "150000"}, true},
        {"cover1m.mp3", {"--cover", "1000000"}, true},
        {"footer.mp3", {"--cover", "150000", "--version", "4", "--footer"}, true},
        {"footer-small.mp3", {"--cover", "30000", "--version", "4", "--footer"}, true},
        {"unsynchronised.mp3", {"--cover", "150000", "--unsync"}, true},
        {"footer-unsynchronised.mp3", {"--cover", "150000", "--version", "4", "--footer", "--unsync"}, true},
        {"two-tags.mp3", {"--cover", "70000", "--cover", "150000"}, true},
        {"three-tags.mp3", {"--cover", "3000", "--cover", "70000", "--cover", "150000", "--version", "4", "--footer"}, true},
        // Zeros left after a tag, outside it; an APE tag at the head; both, with more zeros than
        // the part of a sound a player judges.
        {"padded.mp3", {"--cover", "30000", "--padding", "4096"}, true},
        {"ape.mp3", {"--ape"}, true},
        {"ape-tag-padded.mp3", {"--ape", "--cover", "30000", "--padding", "100000"}, true},
        {"claims-too-much.mp3", {"--cover", "150000", "--claim", "1000000"}, false},
        {"claims-too-little.mp3", {"--cover", "400000", "--claim", "300000"}, false},
        {"cover17m.mp3", {"--cover", "17000000"}, false},
    };
    const std::string bare = podcastEpisode(dir, "bare.mp3", {});
    ASSERT_FALSE(bare.empty());
    auto plain = AudioFile::openData(dataOf(bare), 0, nullptr);
    ASSERT_TRUE(plain);
    const std::vector<std::int16_t> expected = samplesOf(*plain);
    ASSERT_EQ(static_cast<std::int64_t>(expected.size()), plain->packetCount());
    std::map<std::string, std::string> files;
    for (const auto& c : cases) {
        files[c.name] = podcastEpisode(dir, c.name, c.options);
        ASSERT_FALSE(files[c.name].empty()) << c.name;
    }
    test::LoopbackHTTPServer server([&](const test::HTTPServerRequest& r) {
        return test::HTTPServerReply::ok(files.at(r.target.substr(1)), {{"Content-Type", "audio/mpeg"}});
    });
    MoviePlayer::setLoadsContent(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& bytes = files[c.name];
        auto atRow = MoviePlayer::create(server.url(std::string("/") + c.name));
        atRow->setContentIsSound(true);
        atRow->play();
        RunLoop::main().runUntil([&] { return atRow->loadOutcome().kind != LoadOutcome::Kind::Loading; }, 30);
        EXPECT_EQ(atRow->loadOutcome().kind, c.decodes ? LoadOutcome::Kind::Loaded : LoadOutcome::Kind::Failed)
            << atRow->loadOutcome().reason;
        const std::string fileURL = foundation::URL::fileURLWithPath(path(c.name)).absoluteString();
        OSStatus fromMemory = -1, fromPath = -1, fromURL = -1;
        const std::shared_ptr<AudioFile> files[] = {AudioFile::openData(dataOf(bytes), kAudioFileMP3Type, &fromMemory),
                                                    AudioFile::openPath(path(c.name), kAudioFileMP3Type, &fromPath),
                                                    AudioFile::openURL(fileURL, kAudioFileMP3Type, &fromURL)};
        foundation::Error dataError, fileError;
        auto ofData = AudioPlayer::createWithData(dataOf(bytes), &dataError);
        auto ofFile = AudioPlayer::createWithContentsOfURL(fileURL, &fileError);
        const OSStatus status = c.decodes ? kAudioNoErr : kAudioFileUnsupportedFileTypeError;
        EXPECT_EQ(fromMemory, status);
        EXPECT_EQ(fromPath, status);
        EXPECT_EQ(fromURL, status);
        if (!c.decodes) {
            for (const auto& file : files) EXPECT_FALSE(file);
            EXPECT_FALSE(ofData);
            EXPECT_FALSE(ofFile);
            EXPECT_EQ(dataError.code, kAudioFileUnsupportedFileTypeError);
            EXPECT_EQ(fileError.code, kAudioFileUnsupportedFileTypeError);
            continue;
        }
        for (const auto& file : files) {
            ASSERT_TRUE(file);
            EXPECT_EQ(file->fileType(), kAudioFileMP3Type);
            EXPECT_EQ(file->packetCount(), plain->packetCount());
            EXPECT_TRUE(samplesOf(*file) == expected);
        }
        ASSERT_TRUE(ofData);
        ASSERT_TRUE(ofFile);
        EXPECT_DOUBLE_EQ(ofData->duration(), plain->duration());
        EXPECT_DOUBLE_EQ(ofFile->duration(), plain->duration());
    }
    MoviePlayer::setLoadsContent(false);
}

TEST_F(SoundTest, BytesThatAreNoSoundFailToOpen) {
    ASSERT_TRUE(writeWav(path("good.wav"), 1, 2, 8000, 100, 0.5, 440));
    std::ifstream in(path("good.wav"), std::ios::binary);
    std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"text", "This is not a sound at all, only words."},
        {"empty", ""},
        {"a header cut short", wav.substr(0, 20)},
        {"a picture", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path("bad.wav"), std::ios::binary) << c.bytes;
        OSStatus status = 0;
        EXPECT_FALSE(AudioFile::openPath(path("bad.wav"), kAudioFileWAVEType, &status));
        EXPECT_EQ(status, kAudioFileUnsupportedFileTypeError);
        status = 0;
        EXPECT_FALSE(AudioFile::openData(foundation::Data(c.bytes.begin(), c.bytes.end()), 0, &status));
        EXPECT_EQ(status, kAudioFileUnsupportedFileTypeError);
        foundation::Error error;
        EXPECT_FALSE(AudioPlayer::createWithContentsOfURL(foundation::URL::fileURLWithPath(path("bad.wav")).absoluteString(),
                                                          &error));
        EXPECT_EQ(error.code, kAudioFileUnsupportedFileTypeError);
    }
    OSStatus status = 0;
    EXPECT_FALSE(AudioFile::openPath(path("missing.wav"), 0, &status));
    EXPECT_EQ(status, kAudioFileNotFoundErr);
    EXPECT_FALSE(AudioFile::openURL("http://127.0.0.1:9/a.wav", 0, &status));
    EXPECT_EQ(status, kAudioFileNotFoundErr);
    // The good one, from memory.
    auto file = AudioFile::openData(foundation::Data(wav.begin(), wav.end()), 0, &status);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->packetCount(), 100);
}

namespace {

// A queue fed from a file the way a streaming player feeds it: buffers of a fixed number of
// packets, refilled as each comes back, and a stop once the file runs out.
struct Streamer {
    std::shared_ptr<AudioFile> file;
    std::shared_ptr<AudioQueue> queue;
    std::vector<std::shared_ptr<AudioQueueBuffer>> buffers;
    std::int64_t nextPacket = 0;
    std::uint32_t packetsPerBuffer = 0;
    bool done = false;
    int refills = 0;

    bool fill(const std::shared_ptr<AudioQueueBuffer>& buffer) {
        if (done) return false;
        std::uint32_t packets = packetsPerBuffer, bytes = 0;
        file->readPackets(nextPacket, packets, buffer->data.data(), buffer->capacity(), bytes);
        if (packets == 0) {
            done = true;
            queue->stop(false);
            return false;
        }
        buffer->byteSize = bytes;
        queue->enqueueBuffer(buffer);
        nextPacket += packets;
        return true;
    }
};

} // namespace

TEST_F(SoundTest, AQueuePlaysItsBuffersOnTheClockAndMetersASine) {
    // Half a second of a 500 Hz sine at half of full scale: 4000 frames at 8000 a second.
    ASSERT_TRUE(writeWav(path("sine.wav"), 1, 2, 8000, 4000, 0.5, 500));
    OSStatus status = -1;
    auto streamer = std::make_shared<Streamer>();
    streamer->file = AudioFile::openPath(path("sine.wav"), 0, &status);
    ASSERT_TRUE(streamer->file);
    std::weak_ptr<Streamer> weak = streamer;
    auto queue = AudioQueue::newOutput(
        streamer->file->dataFormat(),
        [weak](AudioQueue&, const std::shared_ptr<AudioQueueBuffer>& buffer) {
            if (auto s = weak.lock()) {
                ++s->refills;
                s->fill(buffer);
            }
        },
        &status);
    ASSERT_TRUE(queue);
    streamer->queue = queue;

    std::mutex mutex;
    std::vector<std::pair<bool, bool>> notices; // (running, on the main thread)
    const auto mainThread = std::this_thread::get_id();
    ASSERT_EQ(queue->addPropertyListener(kAudioQueuePropertyIsRunning,
                                         [&](AudioQueue& q, std::uint32_t) {
                                             std::lock_guard lock(mutex);
                                             notices.emplace_back(q.isRunning(), std::this_thread::get_id() == mainThread);
                                         }),
              kAudioNoErr);
    auto noticeCount = [&] {
        std::lock_guard lock(mutex);
        return notices.size();
    };
    EXPECT_EQ(queue->setLevelMeteringEnabled(true), kAudioNoErr);

    // Three buffers of 1600 frames (0.2 s): the file fills two and a half.
    streamer->packetsPerBuffer = 1600;
    for (int i = 0; i < 3; ++i) {
        std::shared_ptr<AudioQueueBuffer> buffer;
        ASSERT_EQ(queue->allocateBuffer(1600 * 2, buffer), kAudioNoErr);
        streamer->buffers.push_back(buffer);
        ASSERT_TRUE(streamer->fill(buffer));
    }
    EXPECT_EQ(queue->buffersQueued(), 3u);
    EXPECT_FALSE(queue->isRunning());
    ASSERT_EQ(queue->start(), kAudioNoErr);
    EXPECT_TRUE(queue->isRunning());
    // The notice comes from another thread: the listener reads the state when it is told.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return noticeCount() == 1; }, 5));

    std::vector<AudioQueueLevelMeterState> meters;
    ASSERT_EQ(queue->currentLevelMeters(meters), kAudioNoErr);
    ASSERT_EQ(meters.size(), 1u);
    EXPECT_NEAR(meters[0].averagePower, 0.5 / std::sqrt(2.0), 0.005);
    EXPECT_NEAR(meters[0].peakPower, 0.5, 0.005);
    ASSERT_EQ(queue->currentLevelMetersDB(meters), kAudioNoErr);
    EXPECT_NEAR(meters[0].peakPower, 20 * std::log10(0.5), 0.1);

    advance(0.19);
    EXPECT_EQ(queue->buffersPlayed(), 0);
    advance(0.02);
    EXPECT_EQ(queue->buffersPlayed(), 1);
    EXPECT_EQ(streamer->refills, 1);
    EXPECT_TRUE(streamer->done); // nothing was left to refill with: the queue drains
    EXPECT_TRUE(queue->isRunning());

    // Pausing holds the clock of the queue.
    queue->pause();
    advance(5);
    EXPECT_EQ(queue->buffersPlayed(), 1);
    EXPECT_TRUE(queue->isRunning());
    queue->start();
    advance(0.2);
    EXPECT_EQ(queue->buffersPlayed(), 2);
    advance(0.1); // the half buffer
    EXPECT_EQ(queue->buffersPlayed(), 3);
    EXPECT_FALSE(queue->isRunning());
    EXPECT_NEAR(queue->secondsPlayed(), 0.5, 1e-9);
    ASSERT_EQ(queue->currentLevelMeters(meters), kAudioNoErr);
    EXPECT_EQ(meters[0].peakPower, 0);

    // Running on, running off: each told once, from the queue's own thread.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return noticeCount() == 2; }, 5));
    std::lock_guard lock(mutex);
    EXPECT_EQ(notices, (std::vector<std::pair<bool, bool>>{{true, false}, {false, false}}));
}

TEST_F(SoundTest, StoppingAtOnceDropsWhatIsQueued) {
    AudioStreamBasicDescription f{8000, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 8, 1, 8, 2,
                                  32, 0};
    int returned = 0;
    OSStatus status = -1;
    auto queue = AudioQueue::newOutput(f, [&](AudioQueue&, const std::shared_ptr<AudioQueueBuffer>&) { ++returned; },
                                       &status);
    ASSERT_TRUE(queue);
    std::shared_ptr<AudioQueueBuffer> buffer;
    ASSERT_EQ(queue->allocateBuffer(8 * 800, buffer), kAudioNoErr);
    // Left channel a full-scale square wave, right channel silent.
    for (int i = 0; i < 800; ++i) {
        float left = i % 2 ? 1.0f : -1.0f, right = 0;
        std::memcpy(buffer->data.data() + 8 * i, &left, 4);
        std::memcpy(buffer->data.data() + 8 * i + 4, &right, 4);
    }
    EXPECT_EQ(queue->enqueueBuffer(buffer), kAudioQueueErrBufferEmpty);
    buffer->byteSize = 8 * 800;
    ASSERT_EQ(queue->enqueueBuffer(buffer), kAudioNoErr);
    EXPECT_EQ(queue->enqueueBuffer(buffer), kAudioQueueErrBufferInQueue);
    queue->setLevelMeteringEnabled(true);
    queue->start();
    std::vector<AudioQueueLevelMeterState> meters;
    queue->currentLevelMeters(meters);
    ASSERT_EQ(meters.size(), 2u);
    EXPECT_FLOAT_EQ(meters[0].averagePower, 1);
    EXPECT_FLOAT_EQ(meters[1].peakPower, 0);
    advance(0.05);
    queue->stop(true);
    EXPECT_FALSE(queue->isRunning());
    EXPECT_EQ(queue->buffersQueued(), 0u);
    EXPECT_NEAR(queue->secondsPlayed(), 0.05, 1e-9);
    advance(1);
    EXPECT_EQ(returned, 0);
    EXPECT_EQ(queue->dispose(true), kAudioNoErr);
    EXPECT_EQ(queue->start(), kAudioQueueErrDisposalPending);

    // Formats other than linear PCM are refused.
    f.formatID = fourCharCode(".mp3");
    EXPECT_FALSE(AudioQueue::newOutput(f, nullptr, &status));
    EXPECT_EQ(status, kAudioFileUnsupportedDataFormatError);
}

TEST_F(SoundTest, AListenerMayLetGoOfTheLastReferenceToTheQueue) {
    AudioStreamBasicDescription f{8000, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
                                  2, 1, 2, 1, 16, 0};
    std::mutex mutex;
    std::shared_ptr<AudioQueue> held;
    std::atomic<bool> released{false};
    OSStatus status = -1;
    auto queue = AudioQueue::newOutput(f, nullptr, &status);
    ASSERT_TRUE(queue);
    queue->addPropertyListener(kAudioQueuePropertyIsRunning, [&](AudioQueue& q, std::uint32_t) {
        if (q.isRunning()) return;
        std::lock_guard lock(mutex);
        held.reset(); // the queue ends here, on its own thread
        released = true;
    });
    {
        std::lock_guard lock(mutex);
        held = queue;
    }
    queue->start();
    queue->stop(true);
    queue.reset();
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return released.load(); }, 5));
}

// A player made from a file reads the file's head, not the file: a page's sound may be a hundred
// megabytes, and reading it whole held the main thread for seconds.
TEST_F(SoundTest, APlayerOfAFileReadsOnlyItsHead) {
    // A WAV of 256 MiB of silence (8 kHz, 16 bits, one channel), a hole on the disk.
    constexpr std::uint32_t kSoundBytes = 256u << 20;
    std::string header = "RIFF";
    auto le = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) header.push_back(static_cast<char>(value >> (8 * i)));
    };
    le(36 + kSoundBytes, 4);
    header += "WAVEfmt ";
    le(16, 4), le(1, 2), le(1, 2), le(8000, 4), le(16000, 4), le(2, 2), le(16, 2);
    header += "data";
    le(kSoundBytes, 4);
    std::ofstream(path("long.wav"), std::ios::binary) << header;
    fs::resize_file(path("long.wav"), header.size() + kSoundBytes);
    // The bytes this process has read so far.
    auto bytesRead = [] {
        std::ifstream io("/proc/self/io");
        std::string key;
        std::uint64_t value = 0;
        while (io >> key >> value)
            if (key == "rchar:") return value;
        return std::uint64_t{0};
    };
    const std::uint64_t before = bytesRead();
    foundation::Error error;
    auto player = AudioPlayer::createWithContentsOfURL(foundation::URL::fileURLWithPath(path("long.wav")).absoluteString(),
                                                       &error);
    const std::uint64_t read = bytesRead() - before;
    ASSERT_TRUE(player) << error.localizedDescription();
    EXPECT_DOUBLE_EQ(player->duration(), kSoundBytes / 16000.0);
    EXPECT_LT(read, 1u << 20);
}

TEST_F(SoundTest, ThePlayersTimeFollowsTheClock) {
    ASSERT_TRUE(writeWav(path("beep.wav"), 1, 2, 8000, 4000, 0.5, 440));
    foundation::Error error;
    auto player = AudioPlayer::createWithContentsOfURL(foundation::URL::fileURLWithPath(path("beep.wav")).absoluteString(),
                                                       &error);
    ASSERT_TRUE(player);
    EXPECT_DOUBLE_EQ(player->duration(), 0.5);
    EXPECT_EQ(player->currentTime(), 0);
    player->play();
    Clock::advance(0.2);
    EXPECT_NEAR(player->currentTime(), 0.2, 1e-9);
    player->pause();
    Clock::advance(1);
    EXPECT_NEAR(player->currentTime(), 0.2, 1e-9);
    player->setCurrentTime(0.1);
    player->play();
    Clock::advance(0.15);
    EXPECT_NEAR(player->currentTime(), 0.25, 1e-9);
    Clock::advance(3);
    EXPECT_DOUBLE_EQ(player->currentTime(), 0.5); // held at the end until told it finished
    player->finish();
    EXPECT_EQ(player->currentTime(), 0);

    // Looping for ever goes round.
    player->setNumberOfLoops(-1);
    player->play();
    Clock::advance(1.3);
    EXPECT_NEAR(player->currentTime(), 0.3, 1e-9);

    std::ifstream in(path("beep.wav"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto fromBytes = AudioPlayer::createWithData(foundation::Data(bytes.begin(), bytes.end()), &error);
    ASSERT_TRUE(fromBytes);
    EXPECT_DOUBLE_EQ(fromBytes->duration(), 0.5);
}

TEST_F(UiTest, TheAudioRouteName) {
    auto& session = AudioSession::sharedInstance();
    session.reset();
    std::string name;
    EXPECT_EQ(session.currentRouteName(name), 0);
    EXPECT_EQ(name, "Speaker");
    session.setRouteName("Headphone");
    EXPECT_EQ(session.currentRouteName(name), 0);
    EXPECT_EQ(name, "Headphone");
    session.setRouteReadFailure(-50);
    EXPECT_EQ(session.currentRouteName(name), -50);
    session.reset();
    EXPECT_EQ(session.currentRouteName(name), 0);
    EXPECT_EQ(name, "Speaker");
}
