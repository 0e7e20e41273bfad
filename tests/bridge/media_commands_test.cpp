// Sounds (prepare, play, loops, recording, ends reported to the page, names confined, the
// Internet with its time-out) and movies (lookup order, audio session, stop and finish).
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"
#include "platform/ui/UI.h"
#include "src/bridge/MediaCommands.h"
#include "src/bridge/WebBridgeDelegate.h"
#include "src/net/HTTPRequest.h"
#include "tests/support/ExternalPeer.h"
#include "tests/support/LoopbackHTTPServer.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace quillan;
using bridge::Movie;
using bridge::Sound;
using foundation::Dictionary;
using foundation::Value;
namespace fs = std::filesystem;

namespace {

// A short WAV written by python3's wave module (a reader and writer that is not ours).
std::string pythonWav(const std::string& python) {
    auto result = test::runProcess(
        {python, "-c",
         "import io,sys,wave\nb=io.BytesIO()\nw=wave.open(b,'wb')\nw.setnchannels(1)\nw.setsampwidth(2)\n"
         "w.setframerate(8000)\nw.writeframes(b'\\x00\\x00'*400)\nw.close()\nsys.stdout.buffer.write(b.getvalue())"});
    return result.status == 0 ? result.out : "";
}

class MediaTest : public ::testing::Test {
protected:
    void SetUp() override {
        python = test::python3Path();
        if (python.empty()) GTEST_SKIP() << "python3 missing";
        wav = pythonWav(python);
        ASSERT_FALSE(wav.empty());
        fs::create_directories(foundation::documentsDirectory());
        write(bundle / "webbridge_www" / "Guide" / "sounds" / "beep.wav", wav);
        write(bundle / "webbridge_www" / "Guide" / "notes.txt", "not a sound");
        write(bundle / "secret.wav", wav);
        foundation::resetBundleCaches();
        ui::AudioSession::sharedInstance().reset();
        bridgeObject = std::make_shared<bridge::WebBridgeDelegate>();
        bridgeObject->setModuleName("Guide");
        web = std::make_shared<ui::WebView>(ui::Rect{0, 0, 320, 480});
        sound = std::make_shared<Sound>(web, bridgeObject);
    }
    void TearDown() override {
        sound.reset();
        bridgeObject.reset();
        ui::AudioSession::sharedInstance().reset();
    }
    static void write(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::shared_ptr<ui::AudioPlayer> player(const std::string& name) {
        auto it = sound->soundCache().find(name);
        return it == sound->soundCache().end() ? nullptr : it->second->player;
    }
    std::vector<std::string> scripts() const { return web->evaluatedScripts(); }

    std::string python, wav;
    test::Sandbox sandbox{"quillan-media"};
    fs::path root = sandbox.root(), bundle = sandbox.bundle();
    std::shared_ptr<bridge::WebBridgeDelegate> bridgeObject;
    std::shared_ptr<ui::WebView> web;
    std::shared_ptr<Sound> sound;
};

} // namespace

TEST_F(MediaTest, LoopsAreThePlaysLessOne) {
    struct Case {
        std::optional<std::string> numberOfLoops;
        int loops;
    };
    const Case cases[] = {{std::nullopt, 0}, {"1", 0}, {"3", 2}, {"0", -1}};
    sound->prepare({"sounds/beep.wav"}, {});
    for (const auto& c : cases) {
        Dictionary options;
        if (c.numberOfLoops) options.set("numberOfLoops", Value(*c.numberOfLoops));
        sound->play({"sounds/beep.wav"}, options);
        EXPECT_EQ(player("sounds/beep.wav")->numberOfLoops(), c.loops) << c.numberOfLoops.value_or("(none)");
    }
}

TEST_F(MediaTest, PlayingAgainRestartsFromTheStartPauseResumes) {
    // The player's time runs with the program clock: held still here. The beep lasts 0.05 s.
    struct VirtualClock {
        VirtualClock() { foundation::Clock::useVirtual(foundation::Date{100}); }
        ~VirtualClock() { foundation::Clock::useReal(); }
    } clock;
    sound->prepare({"sounds/beep.wav"}, {});
    auto p = player("sounds/beep.wav");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->isPrepared());
    sound->play({"sounds/beep.wav"}, {});
    p->advance(0.03);
    sound->play({"sounds/beep.wav"}, {});
    EXPECT_TRUE(p->isPlaying());
    EXPECT_EQ(p->currentTime(), 0);
    p->advance(0.02);
    sound->pause({"sounds/beep.wav"}, {});
    EXPECT_FALSE(p->isPlaying());
    sound->play({"sounds/beep.wav"}, {});
    EXPECT_EQ(p->currentTime(), 0.02); // resumed where it paused
    sound->stop({"sounds/beep.wav"}, {});
    EXPECT_FALSE(p->isPlaying());
    EXPECT_EQ(p->currentTime(), 0);
}

TEST_F(MediaTest, AWebFolderSoundsEndReachesTheEntryThePagePrepared) {
    sound->prepare({"sounds/beep.wav", "function (n) { done(n); }", "failed"}, {});
    sound->play({"sounds/beep.wav"}, {});
    player("sounds/beep.wav")->finish(true);
    player("sounds/beep.wav")->finish(false);
    const std::vector<std::string> expected{"(function (n) { done(n); })(\"sounds/beep.wav\");",
                                            "(failed)(\"sounds/beep.wav\");"};
    EXPECT_EQ(scripts(), expected);
}

TEST_F(MediaTest, ARecordingInDocumentsIsWrittenAndReported) {
    foundation::LogCapture log;
    sound->prepare({"documents://take.caf", "recorded"}, {});
    EXPECT_TRUE(log.contains("Will use resource 'documents://take.caf' from the documents folder."));
    EXPECT_TRUE(log.contains("could not find audio file")); // nothing recorded yet
    sound->startAudioRecord({"documents://take.caf"}, {});
    EXPECT_TRUE(log.contains("Started recording audio sample 'documents://take.caf'"));
    sound->stopAudioRecord({"documents://take.caf"}, {});
    EXPECT_EQ(scripts(), std::vector<std::string>{"(recorded)(\"documents://take.caf\");"});
    // python3's wave module opens what was recorded.
    const std::string file = foundation::documentsDirectory() + "/take.caf";
    auto check = test::runProcess(
        {python, "-c", "import sys,wave; w=wave.open(sys.argv[1]); print(w.getnchannels(), w.getframerate(), w.getnframes() > 0)",
         file});
    EXPECT_EQ(check.out, "1 8000 True\n") << check.err;
    // Now it plays.
    sound->play({"documents://take.caf"}, {});
    EXPECT_TRUE(log.contains("Playing audio sample 'documents://take.caf'"));
}

TEST_F(MediaTest, NamesOutsideTheirFoldersAreUnknown) {
    const std::vector<std::string> names{"",
                                         "ftp://example.org/a.wav",
                                         "documents://",
                                         "documents://.",
                                         "documents://..",
                                         "documents:///etc/passwd",
                                         "../../secret.wav",
                                         "/etc/passwd",
                                         "sounds/../../../secret.wav",
                                         "documents://planted.wav"};
    // A link in Documents whose target (outside) does not exist yet: recording must not create it.
    fs::create_symlink(root / "planted.wav", fs::path(foundation::documentsDirectory()) / "planted.wav");
    for (const auto& name : names) {
        foundation::LogCapture log;
        sound->prepare({name, "cb"}, {});
        sound->play({name}, {});
        sound->startAudioRecord({name}, {});
        EXPECT_TRUE(log.contains(name.empty() ? "Cannot play empty URI" : "Cannot use audio file from resource '" + name + "'"))
            << name;
    }
    EXPECT_TRUE(sound->soundCache().empty());
    EXPECT_FALSE(fs::exists(root / "home" / "passwd"));
    EXPECT_FALSE(fs::exists(root / "planted.wav"));
    // A file that is no sound: no player, and the log says why.
    foundation::LogCapture log;
    sound->prepare({"notes.txt"}, {});
    EXPECT_TRUE(log.contains("Failed to initialize AVAudioPlayer"));
    EXPECT_FALSE(player("notes.txt"));
}

TEST_F(MediaTest, ReverseMapping) {
    const std::string module = foundation::URL::fileURLWithPath(*bridgeObject->moduleFolder()).absoluteString();
    const std::string docs = foundation::URL::fileURLWithPath(foundation::documentsDirectory()).absoluteString();
    auto slash = [](std::string s) { return s.back() == '/' ? s : s + "/"; };
    EXPECT_EQ(sound->resourcePathForURL(slash(module) + "sounds/beep.wav"), "sounds/beep.wav");
    EXPECT_EQ(sound->resourcePathForURL("http://example.org/a.wav"), "http://example.org/a.wav");
    EXPECT_EQ(sound->resourcePathForURL(slash(docs) + "take.caf"), "documents://take.caf");
    foundation::LogCapture log;
    EXPECT_EQ(sound->resourcePathForURL("file:///tmp/x.wav"), "");
    EXPECT_TRUE(log.contains("Cannot map url 'file:///tmp/x.wav' to a resource path."));
}

TEST_F(MediaTest, InternetSoundsDownloadWithATimeOut) {
    test::LoopbackHTTPServer server([&](const test::HTTPServerRequest& request) {
        if (request.target == "/beep.wav") return test::HTTPServerReply::ok(wav).with("Content-Type", "audio/wav");
        if (request.target == "/silent.wav") {
            test::HTTPServerReply reply;
            reply.silent = true;
            return reply;
        }
        return test::HTTPServerReply::status_(404, "Not Found");
    });
    const std::string good = server.url("/beep.wav");
    foundation::LogCapture log;
    sound->prepare({good}, {});
    EXPECT_TRUE(log.contains("Prepared audio sample '" + good + "' for playback."));
    sound->play({good}, {});
    EXPECT_TRUE(player(good)->isPlaying());
    sound->prepare({server.url("/missing.wav")}, {});
    EXPECT_FALSE(player(server.url("/missing.wav")));

    const double previous = net::HTTPRequest::defaultTimeOutSeconds();
    net::HTTPRequest::setDefaultTimeOutSeconds(1);
    const auto started = std::chrono::steady_clock::now();
    sound->prepare({server.url("/silent.wav")}, {});
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    net::HTTPRequest::setDefaultTimeOutSeconds(previous);
    EXPECT_LT(waited, 10);
    EXPECT_FALSE(player(server.url("/silent.wav")));
    EXPECT_TRUE(log.contains("Failed to initialize AVAudioPlayer"));
}

// ---- Movie ----------------------------------------------------------------------------------------

TEST_F(MediaTest, MoviesAreLookedUpInTheirFolderThenAtTheTop) {
    write(bundle / "movies" / "intro.mov", "movie");
    write(bundle / "intro.mov", "movie");
    auto movie = std::make_shared<Movie>(web, bridgeObject);
    movie->play({"movies/intro.mov"}, {});
    ASSERT_TRUE(movie->theMovie());
    EXPECT_EQ(movie->theMovie()->contentURL(),
              foundation::URL::fileURLWithPath((bundle / "movies" / "intro.mov").string()).absoluteString());
    EXPECT_EQ(movie->theMovie()->scalingMode(), ui::MovieScalingMode::AspectFill);
    EXPECT_EQ(movie->theMovie()->playbackState(), ui::MoviePlaybackState::Playing);
    EXPECT_EQ(ui::AudioSession::sharedInstance().category(), ui::kAudioSessionCategoryAmbient);

    fs::remove(bundle / "movies" / "intro.mov");
    movie->play({"movies/intro.mov"}, {});
    EXPECT_EQ(movie->theMovie()->contentURL(),
              foundation::URL::fileURLWithPath((bundle / "intro.mov").string()).absoluteString());

    struct Case {
        std::string argument, logged;
    };
    const Case missing[] = {{"default.mov", "Can't find filename default.mov in the app bundle"},
                            {"../outside.mov", "Can't find filename ../outside.mov in the app bundle"},
                            {"intro", ""},
                            {"", ""}};
    write(root / "outside.mov", "movie");
    for (const auto& c : missing) {
        auto fresh = std::make_shared<Movie>(web, bridgeObject);
        foundation::LogCapture log;
        fresh->play({c.argument}, {});
        EXPECT_FALSE(fresh->theMovie()) << c.argument;
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains(c.logged)) << c.argument;
        }
    }
    std::make_shared<Movie>(web, bridgeObject)->play({}, {});
}

TEST_F(MediaTest, AudioSessionFailuresStopTheMovie) {
    write(bundle / "intro.mov", "movie");
    auto& session = ui::AudioSession::sharedInstance();
    struct Case {
        int initialize, listener;
        std::string logged;
    };
    const Case cases[] = {{-12, 0, "ERROR INITIALIZING AUDIO SESSION! -12"}, {0, 560557673, "ERROR Adding Property Listener 560557673"}};
    for (const auto& c : cases) {
        session.reset();
        session.setInitializeFailure(c.initialize);
        session.setRouteChangeListenerFailure(c.listener);
        auto movie = std::make_shared<Movie>(web, bridgeObject);
        foundation::LogCapture log;
        movie->play({"intro.mov"}, {});
        EXPECT_FALSE(movie->theMovie());
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
    session.reset();
    auto movie = std::make_shared<Movie>(web, bridgeObject);
    movie->play({"intro.mov"}, {});
    foundation::LogCapture log;
    session.interrupt(1);
    session.changeRoute();
    EXPECT_TRUE(log.contains("Movie: interruptionListener"));
    EXPECT_TRUE(log.contains("Movie: audio prop Listener"));
}

TEST_F(MediaTest, StopAndTheFinishNotification) {
    write(bundle / "intro.mov", "movie");
    auto movie = std::make_shared<Movie>(web, bridgeObject);
    movie->play({"intro.mov"}, {});
    auto player = movie->theMovie();
    {
        foundation::LogCapture log;
        player->finishPlayback();
        EXPECT_TRUE(log.contains("myMovieFinishedCallback"));
        EXPECT_TRUE(log.contains("stopReceived = 0"));
    }
    foundation::LogCapture log;
    movie->stop({}, {});
    EXPECT_TRUE(movie->stopReceived());
    EXPECT_EQ(player->playbackState(), ui::MoviePlaybackState::Stopped);
    EXPECT_TRUE(log.contains("Stop the movie!"));
    EXPECT_TRUE(log.contains("Finished stopping the movie."));
    player->finishPlayback();
    EXPECT_TRUE(log.contains("stopReceived = 1"));
    foundation::LogCapture after;
    player->finishPlayback(); // no longer observed
    EXPECT_FALSE(after.contains("myMovieFinishedCallback"));
}
