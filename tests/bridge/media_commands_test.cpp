// Sounds (prepare, play, loops, recording, ends reported to the page, names confined, the
// Internet with its time-out) and movies (lookup order, audio session, stop and finish).
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"
#include "platform/ui/UI.h"
#include "src/bridge/MediaCommands.h"
#include "src/bridge/PageFilesQuota.h"
#include "src/bridge/WebBridgeDelegate.h"
#include "src/formats/JavaScript.h"
#include "src/net/HTTPRequest.h"
#include "tests/support/ExternalPeer.h"
#include "tests/support/LoopbackHTTPServer.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <map>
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
    // Makes 400 silent frames, mono and 16 bits, at 8,000 a second: 0.05 s of sound. The doubled
    // backslashes leave the escapes for python to read. A failed run gives "", which the set-up
    // treats as a failure.
    auto result = test::runProcess(
        {python, "-c",
         "import io,sys,wave\nb=io.BytesIO()\nw=wave.open(b,'wb')\nw.setnchannels(1)\nw.setsampwidth(2)\n"
         "w.setframerate(8000)\nw.writeframes(b'\\x00\\x00'*400)\nw.close()\nsys.stdout.buffer.write(b.getvalue())"});
    return result.status == 0 ? result.out : "";
}

// Gives each test a bundle with a module "Guide" that holds one playable sound, and a Sound
// command bound to that module and to a web view. What the page would hear is read from the view's
// scripts; the rest from the log and the players.
class MediaTest : public ::testing::Test {
protected:
    // If python3 is missing the skip leaves here early and the test body does not run, but
    // TearDown still does, with the pointers unset.
    void SetUp() override {
        python = test::python3Path();
        if (python.empty()) GTEST_SKIP() << "python3 missing";
        wav = pythonWav(python);
        ASSERT_FALSE(wav.empty());
        fs::create_directories(foundation::documentsDirectory());
        write(bundle / "webbridge_www" / "Guide" / "sounds" / "beep.wav", wav);
        write(bundle / "webbridge_www" / "Guide" / "notes.txt", "not a sound");
        // A real sound in the bundle but above the module's folder, so when it is refused the
        // reason is its place and not its content.
        write(bundle / "secret.wav", wav);
        // Comes after the files are written, so that lookups in the bundle do not answer from what
        // was cached earlier.
        foundation::resetBundleCaches();
        // The session is one object for the whole process: a category or failure set by one test
        // would otherwise reach the next, so it is reset here and again in TearDown.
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
    // Makes the missing folders first, so a test can write a nested path in one step.
    static void write(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Gives null both for a name with no entry and for an entry that has no player, such as one
    // whose file could not be opened. Looking up does not add an entry.
    std::shared_ptr<ui::AudioPlayer> player(const std::string& name) {
        auto it = sound->soundCache().find(name);
        return it == sound->soundCache().end() ? nullptr : it->second->player;
    }
    // Returns a copy, so what a test holds does not change when further scripts are evaluated.
    std::vector<std::string> scripts() const { return web->evaluatedScripts(); }

    std::string python, wav;
    // Must come before `root` and `bundle`, whose initializers ask it for its folders.
    test::Sandbox sandbox{"quillan-media"};
    fs::path root = sandbox.root(), bundle = sandbox.bundle();
    std::shared_ptr<bridge::WebBridgeDelegate> bridgeObject;
    std::shared_ptr<ui::WebView> web;
    std::shared_ptr<Sound> sound;
};

} // namespace

// The page counts plays, the player counts repeats after the first: "3" gives 2, "1" or no option
// gives 0. "0" gives -1, which to AVAudioPlayer means repeating until stopped.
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
        // Tied to the object's lifetime, so the real clock comes back even when an assertion
        // leaves the test early.
        VirtualClock() { foundation::Clock::useVirtual(foundation::Date{100}); }
        ~VirtualClock() { foundation::Clock::useReal(); }
    } clock;
    sound->prepare({"sounds/beep.wav"}, {});
    auto p = player("sounds/beep.wav");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->isPrepared());
    sound->play({"sounds/beep.wav"}, {});
    // 0.03 s into a sound of 0.05 s, so it is still playing when play is called again. That call
    // goes back to 0, whereas the one after a pause goes on from 0.02.
    p->advance(0.03);
    sound->play({"sounds/beep.wav"}, {});
    EXPECT_TRUE(p->isPlaying());
    EXPECT_EQ(p->currentTime(), 0);
    p->advance(0.02);
    sound->pause({"sounds/beep.wav"}, {});
    EXPECT_FALSE(p->isPlaying());
    sound->play({"sounds/beep.wav"}, {});
    EXPECT_EQ(p->currentTime(), 0.02); // resumed where it paused
    // Unlike pause, stop also takes the position back, so the next play would begin at 0.
    sound->stop({"sounds/beep.wav"}, {});
    EXPECT_FALSE(p->isPlaying());
    EXPECT_EQ(p->currentTime(), 0);
}

TEST_F(MediaTest, AWebFolderSoundsEndReachesTheEntryThePagePrepared) {
    // The arguments after the name are the page's callbacks, the first for a good end and the
    // second for a failed one. They are kept with the entry, and play does not repeat them.
    sound->prepare({"sounds/beep.wav", "function (n) { done(n); }", "failed"}, {});
    sound->play({"sounds/beep.wav"}, {});
    player("sounds/beep.wav")->finish(true);
    player("sounds/beep.wav")->finish(false);
    // Each callback is put in parentheses before it is called. A script that starts with a bare
    // "function (n)" would be read as a declaration and fail; in parentheses a function and a
    // plain name both work.
    const std::vector<std::string> expected{"(function (n) { done(n); })(\"sounds/beep.wav\");",
                                            "(failed)(\"sounds/beep.wav\");"};
    EXPECT_EQ(scripts(), expected);
}

TEST_F(MediaTest, ARecordingInDocumentsIsWrittenAndReported) {
    foundation::LogCapture log;
    // The file does not exist yet, so no player can be made, but the entry with its callback has
    // to stay: the end of the recording is reported through it.
    sound->prepare({"documents://take.caf", "recorded"}, {});
    EXPECT_TRUE(log.contains("Will use resource 'documents://take.caf' from the documents folder."));
    EXPECT_TRUE(log.contains("could not find audio file")); // nothing recorded yet
    sound->startAudioRecord({"documents://take.caf"}, {});
    EXPECT_TRUE(log.contains("Started recording audio sample 'documents://take.caf'"));
    sound->stopAudioRecord({"documents://take.caf"}, {});
    EXPECT_EQ(scripts(), std::vector<std::string>{"(recorded)(\"documents://take.caf\");"});
    // python3's wave module opens what was recorded.
    const std::string file = foundation::documentsDirectory() + "/take.caf";
    // Expects one channel, 8,000 frames a second and at least one frame. Despite the .caf name the
    // content is WAV, or python3's module would not open it.
    auto check = test::runProcess(
        {python, "-c", "import sys,wave; w=wave.open(sys.argv[1]); print(w.getnchannels(), w.getframerate(), w.getnframes() > 0)",
         file});
    EXPECT_EQ(check.out, "1 8000 True\n") << check.err;
    // Now it plays.
    sound->play({"documents://take.caf"}, {});
    EXPECT_TRUE(log.contains("Playing audio sample 'documents://take.caf'"));
}

// Recording never writes into the bundle: a sound of the web folder, or a page named like it, is
// recorded into the Documents file of the same name (and reports its end under the name the page
// prepared); an Internet sound cannot be recorded to.
TEST_F(MediaTest, ARecordingNamedAfterABundleFileLandsInDocuments) {
    // A page and not a sound, so a recording that went to the bundle would overwrite something the
    // app shows.
    write(bundle / "webbridge_www" / "Guide" / "walks.html", "<html>walks</html>");
    const fs::path documents = foundation::documentsDirectory();
    // Only the beep is prepared. Both names are recorded below, but "walks.html" has no callback,
    // which is why a single script is expected at the end.
    sound->prepare({"sounds/beep.wav", "recorded", "failed"}, {});
    for (const std::string name : {"sounds/beep.wav", "walks.html"}) {
        SCOPED_TRACE(name);
        sound->startAudioRecord({name}, {});
        sound->stopAudioRecord({name}, {});
        // Opening the files under Documents proves where the recordings went, including the
        // "sounds" folder, which this test does not make itself.
        auto check = test::runProcess({python, "-c", "import sys,wave; w=wave.open(sys.argv[1]); print(w.getnframes() > 0)",
                                       (documents / name).string()});
        EXPECT_EQ(check.out, "True\n") << check.err;
    }
    std::ifstream page(bundle / "webbridge_www" / "Guide" / "walks.html");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(page), {}), "<html>walks</html>");
    std::ifstream beep(bundle / "webbridge_www" / "Guide" / "sounds" / "beep.wav", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(beep), {}), wav);
    EXPECT_EQ(scripts(), std::vector<std::string>{"(recorded)(\"sounds/beep.wav\");"});

    foundation::LogCapture log;
    // Refused without any request: the log says so, and no download is under way afterwards.
    sound->startAudioRecord({"http://127.0.0.1:9/take.wav"}, {});
    EXPECT_TRUE(log.contains("Cannot record audio sample 'http://127.0.0.1:9/take.wav'"));
    EXPECT_EQ(sound->downloadsInFlight(), 0u);
}

TEST_F(MediaTest, NamesOutsideTheirFoldersAreUnknown) {
    // From the module's folder "../../secret.wav" goes up through webbridge_www to the sound at
    // the top of the bundle, and "sounds/../../../secret.wav" reaches the same file. Others name
    // Documents itself, its parent, an absolute path or a scheme that is not supported.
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
        // A fresh capture for each name, so a message logged for an earlier one cannot satisfy the
        // check.
        foundation::LogCapture log;
        sound->prepare({name, "cb"}, {});
        sound->play({name}, {});
        sound->startAudioRecord({name}, {});
        EXPECT_TRUE(log.contains(name.empty() ? "Cannot play empty URI" : "Cannot use audio file from resource '" + name + "'"))
            << name;
    }
    // A refused name must leave no entry behind, or a later call could find it in the cache
    // without the name being looked at again.
    EXPECT_TRUE(sound->soundCache().empty());
    EXPECT_FALSE(fs::exists(root / "home" / "passwd"));
    EXPECT_FALSE(fs::exists(root / "planted.wav"));
    // A file that is no sound: no player, and the log says why.
    foundation::LogCapture log;
    // This file is inside the module's folder, so its name is accepted and it fails only when the
    // player tries to read it.
    sound->prepare({"notes.txt"}, {});
    EXPECT_TRUE(log.contains("Failed to initialize AVAudioPlayer"));
    EXPECT_FALSE(player("notes.txt"));
}

// The app's own files are no page's sounds: not played, and not recorded over, by their own names
// or as the Documents file a web folder sound of the same name is recorded into.
TEST_F(MediaTest, TheAppsOwnFilesAreNeitherPlayedNorRecordedOver) {
    const fs::path documents = foundation::documentsDirectory();
    // The store is given the bytes of a real sound, so it could be played; that it is not shows
    // the name was refused.
    write(documents / "PlexaDataModel.sqlite", wav);
    // Playing this one is allowed, since it is in the web folder. Recording is not, because the
    // recording would go to Documents/images, which the app keeps for itself.
    write(bundle / "webbridge_www" / "Guide" / "images" / "bell.wav", wav);
    const auto before = test::filesUnder(documents.string());
    // The second name differs in case and no such file exists: as for the File command, the name
    // alone is enough to be refused.
    for (const std::string name : {"documents://PlexaDataModel.sqlite", "documents://plexadatamodel.sqlite-journal"}) {
        SCOPED_TRACE(name);
        foundation::LogCapture log;
        sound->prepare({name, "cb"}, {});
        sound->play({name}, {});
        sound->startAudioRecord({name}, {});
        EXPECT_TRUE(log.contains("Refused resource '" + name + "': Documents/"));
        EXPECT_TRUE(log.contains("Cannot use audio file from resource '" + name + "'"));
    }
    EXPECT_TRUE(sound->soundCache().empty());
    foundation::LogCapture log;
    // Empties the record so that the count of one below covers the bell's calls alone.
    web->clearEvaluatedScripts();
    sound->prepare({"images/bell.wav", "recorded", "failed"}, {});
    sound->startAudioRecord({"images/bell.wav"}, {});
    // Stopping a recording that was refused at its start adds no second report.
    sound->stopAudioRecord({"images/bell.wav"}, {});
    EXPECT_TRUE(log.contains("Cannot record audio sample 'images/bell.wav': Documents/images is kept by the app"));
    // The page is told why, as for its other refused commands.
    ASSERT_EQ(scripts().size(), 1u);
    // The failure callback gets the reason as a second argument, after the name; for a sound that
    // merely fails to play to its end it gets the name alone.
    EXPECT_TRUE(scripts()[0].starts_with("(failed)(\"images/bell.wav\",\"Documents/images is kept by the app")) << scripts()[0];
    EXPECT_EQ(test::filesUnder(documents.string()), before);
}

// A recording in Documents is one of the pages' files: with their quota full, nothing is recorded
// (nor a folder made for it) and the page's error callback is told why; once there is room, the
// recording and its folder are counted as a walk of Documents counts them.
TEST_F(MediaTest, ARecordingPastThePagesQuotaIsRefusedWithTheReason) {
    const fs::path documents = foundation::documentsDirectory();
    {
        // The stream is closed before the file is resized, so the file exists and is empty when it
        // is stretched to the full quota.
        std::ofstream(documents / "earlier.bin").close();
        fs::resize_file(documents / "earlier.bin", bridge::PageFilesQuota::kQuota); // a hole, counted as written
    }
    // Ends before the figure that follows in the message, so the test does not fix how the amount
    // is written.
    const std::string reason = "the pages' files in Documents would pass their 100 MB quota (they count ";
    // One name is in Documents already, the other is a web folder sound whose recording would go
    // there. Both ways have to meet the quota.
    for (const std::string name : {"documents://take.wav", "sounds/beep.wav"}) {
        SCOPED_TRACE(name);
        web->clearEvaluatedScripts();
        foundation::LogCapture log;
        sound->prepare({name, "recorded", "failed"}, {});
        sound->startAudioRecord({name}, {});
        sound->stopAudioRecord({name}, {});
        EXPECT_TRUE(log.contains("Cannot record audio sample '" + name + "': " + reason));
        // Of prepare, start and stop only the refused start may speak to the page.
        ASSERT_EQ(scripts().size(), 1u);
        EXPECT_TRUE(scripts()[0].starts_with("(failed)(\"" + name + "\",\"" + formats::escapeJavaScriptString(reason)))
            << scripts()[0];
    }
    EXPECT_FALSE(fs::exists(documents / "take.wav"));
    // The refusal has to come before the folder is made, or every refused recording would leave an
    // empty folder behind.
    EXPECT_FALSE(fs::exists(documents / "sounds"));
    // Another run of the home deleted what filled it, and said so as every run does.
    fs::remove(documents / "earlier.bin");
    // Tells the quota of the removal through another object, as a second run would; the recording
    // below is accepted only if that reaches the count Sound uses. The cast comes before the
    // minus, because negating an unsigned size would wrap round.
    bridge::PageFilesQuota().changed(documents, -static_cast<std::int64_t>(bridge::PageFilesQuota::kQuota));
    web->clearEvaluatedScripts();
    // No new prepare: the entry made while the quota was full still holds its callbacks and serves
    // this recording.
    sound->startAudioRecord({"sounds/beep.wav"}, {});
    sound->stopAudioRecord({"sounds/beep.wav"}, {});
    EXPECT_EQ(scripts(), std::vector<std::string>{"(recorded)(\"sounds/beep.wav\");"});
    EXPECT_TRUE(fs::is_regular_file(documents / "sounds" / "beep.wav"));
    EXPECT_EQ(bridge::PageFilesQuota::shared().figure(documents), bridge::PageFilesQuota::measure(documents).count);
    // The folder "sounds" and the file in it count one block each, so two blocks are the whole of
    // what the pages have.
    EXPECT_EQ(bridge::PageFilesQuota::measure(documents).count, 2 * bridge::PageFilesQuota::kBlock);
}

TEST_F(MediaTest, ReverseMapping) {
    const std::string module = foundation::URL::fileURLWithPath(*bridgeObject->moduleFolder()).absoluteString();
    const std::string docs = foundation::URL::fileURLWithPath(foundation::documentsDirectory()).absoluteString();
    // Adds the slash only where it is missing, so the test does not depend on how a folder's URL
    // ends. The text must not be empty, as its last character is read.
    auto slash = [](std::string s) { return s.back() == '/' ? s : s + "/"; };
    EXPECT_EQ(sound->resourcePathForURL(slash(module) + "sounds/beep.wav"), "sounds/beep.wav");
    EXPECT_EQ(sound->resourcePathForURL("http://example.org/a.wav"), "http://example.org/a.wav");
    EXPECT_EQ(sound->resourcePathForURL(slash(docs) + "take.caf"), "documents://take.caf");
    foundation::LogCapture log;
    EXPECT_EQ(sound->resourcePathForURL("file:///tmp/x.wav"), "");
    EXPECT_TRUE(log.contains("Cannot map url 'file:///tmp/x.wav' to a resource path."));
}

// A file URL escapes blanks and letters outside ASCII: the end of such a sound still reaches the
// entry the page prepared under its own name.
TEST_F(MediaTest, SoundNamesWithBlanksAndAccentsHearTheirEnd) {
    for (const std::string name : {"sounds/harbour bell.wav", "sounds/caf\xC3\xA9.wav", "sounds/50% off.wav"}) {
        SCOPED_TRACE(name);
        // The third name holds a percent sign of its own, which a URL writes as %25. Decoding must
        // happen exactly once for "50% off" to come back.
        write(bundle / "webbridge_www" / "Guide" / name, wav);
        web->clearEvaluatedScripts();
        sound->prepare({name, "ended"}, {});
        sound->play({name}, {});
        auto p = player(name);
        ASSERT_TRUE(p);
        // Makes sure the player's URL really is escaped; with a plain one the test would pass
        // without any decoding.
        EXPECT_NE(p->url().find("%"), std::string::npos) << p->url();
        p->finish(true);
        EXPECT_EQ(scripts(), std::vector<std::string>{"(ended)(\"" + name + "\");"});
    }
}

// An Internet sound comes in the background: prepare and play return at once, the sound is
// readied (prepared) or played (asked to play) when its bytes are in, and a missing one only logs.
TEST_F(MediaTest, InternetSoundsArriveInTheBackground) {
    // These three are declared before the server, whose handler refers to them: the server is
    // destroyed first, so no request can still be using them.
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    test::LoopbackHTTPServer server([&](const test::HTTPServerRequest& request) {
        // Holds back the answer until the test opens the gate, so the state before any byte
        // arrives can be checked without a race. The limit of 30 s keeps a failed test from
        // hanging on this wait.
        if (request.target == "/held.wav") {
            std::unique_lock lock(gate);
            opened.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
        }
        if (request.target == "/beep.wav" || request.target == "/held.wav")
            return test::HTTPServerReply::ok(wav).with("Content-Type", "audio/wav");
        return test::HTTPServerReply::status_(404, "Not Found");
    });
    foundation::LogCapture log;
    const std::string held = server.url("/held.wav");
    sound->prepare({held, "ready"}, {});
    // Play comes while the download is still under way, so the option has to be kept until then:
    // "2" plays turn up below as 1 loop.
    sound->play({held}, Dictionary{{"numberOfLoops", Value("2")}});
    // Nothing has come yet, and nothing waited for it.
    EXPECT_EQ(sound->downloadsInFlight(), 1u);
    EXPECT_FALSE(player(held));
    {
        // The flag is set under the lock, so the handler cannot test it, find it false and miss
        // the signal before it starts to wait.
        std::lock_guard lock(gate);
        open = true;
    }
    opened.notify_all();
    // A finished download is taken in on the main run loop, so the test has to run that loop for
    // the count to fall. The 20 s only bound a failure.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return sound->downloadsInFlight() == 0; }, 20));
    ASSERT_TRUE(player(held));
    EXPECT_TRUE(player(held)->isPrepared());
    EXPECT_TRUE(player(held)->isPlaying());
    EXPECT_EQ(player(held)->numberOfLoops(), 1);
    EXPECT_TRUE(log.contains("Prepared audio sample '" + held + "' for playback."));
    // Prepare and play shared one download: the server saw a single request for both.
    EXPECT_EQ(server.requestCount(), 1);

    // Played without being prepared: it plays once it has come.
    const std::string good = server.url("/beep.wav");
    sound->play({good}, {});
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return sound->downloadsInFlight() == 0; }, 20));
    EXPECT_TRUE(log.contains("Playing audio sample '" + good + "'"));

    // A missing sound ends its download like any other, so the count still returns to 0; what is
    // lacking afterwards is the player.
    sound->prepare({server.url("/missing.wav")}, {});
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return sound->downloadsInFlight() == 0; }, 20));
    EXPECT_FALSE(player(server.url("/missing.wav")));
    EXPECT_TRUE(log.contains("Failed to initialize AVAudioPlayer: The server answered 404."));
}

// A podcast's MP3 with the tags real ones carry ahead of its sound (a version 2.4 tag with its
// footer, tags that follow one another, a large unsynchronised cover) plays whole, from the
// Internet and from the module's folder alike.
TEST_F(MediaTest, AnMP3WithCoverArtPlaysFromTheInternetAndTheFolder) {
    // Each case is one set of switches for the script that builds the MP3: the number and size of
    // the covers, the tag's version, a footer, unsynchronised bytes.
    struct Case {
        std::string name;
        std::vector<std::string> options;
    } cases[] = {
        {"footer.mp3", {"--cover", "150000", "--version", "4", "--footer"}},
        {"two-tags.mp3", {"--cover", "70000", "--cover", "150000"}},
        {"cover1m.mp3", {"--cover", "1000000", "--unsync"}},
    };
    // Filled before the server starts and only read afterwards, so the handler can look at it
    // without a lock.
    std::map<std::string, std::string> episodes;
    for (const auto& c : cases) {
        std::vector<std::string> argv = {python, test::supportFile("podcast_mp3.py"), "-", "--seconds", "2"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        const auto episode = test::runProcess(argv);
        ASSERT_EQ(episode.status, 0) << episode.err;
        episodes[c.name] = episode.out;
        // The bundle gets the same bytes the server sends, so a difference between the two ways
        // can only come from how they are read.
        write(bundle / "webbridge_www" / "Guide" / "sounds" / c.name, episode.out);
    }
    test::LoopbackHTTPServer server([&](const test::HTTPServerRequest& request) {
        // The target starts with a slash, which is dropped to get the name the episodes are kept
        // under.
        const auto episode = episodes.find(request.target.substr(1));
        if (episode == episodes.end()) return test::HTTPServerReply::status_(404, "Not Found");
        return test::HTTPServerReply::ok(episode->second).with("Content-Type", "audio/mpeg");
    });
    foundation::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string online = server.url("/" + c.name), bundled = "sounds/" + c.name;
        sound->prepare({online}, {});
        sound->play({online}, {});
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return sound->downloadsInFlight() == 0; }, 20));
        sound->prepare({bundled}, {});
        for (const std::string& name : {online, bundled}) {
            ASSERT_TRUE(player(name)) << name;
            // The script was asked for 2 seconds, so this length shows that the sound was found
            // whole behind the tags, with none of the tag bytes counted as sound.
            EXPECT_DOUBLE_EQ(player(name)->duration(), 2.0) << name;
        }
        EXPECT_TRUE(player(online)->isPlaying());
        EXPECT_TRUE(player(bundled)->isPrepared());
    }
    EXPECT_FALSE(log.contains("Failed to initialize AVAudioPlayer")) << log.text();
}

// A server that sends one byte every 20 ms keeps the idle time-out away (here made as long as
// can be); the total deadline ends the download, on the virtual clock. Asked twice, the sound is
// fetched once.
TEST_F(MediaTest, ATricklingSoundServerIsGivenUpAtTheDeadline) {
    // The sound is 844 bytes, a header of 44 and 800 of samples. At 20 ms a byte it needs about 17
    // s of real time, far more than the loop below runs, so the download cannot simply finish
    // first.
    test::HTTPServerReply trickle = test::HTTPServerReply::ok(wav).with("Content-Type", "audio/wav");
    trickle.trickle = 0.02;
    test::LoopbackHTTPServer server([&](const test::HTTPServerRequest&) { return trickle; });
    struct Restore {
        // Read when the object is made, so it must stand before the line that changes the
        // time-out. The destructor puts back both the time-out and the real clock, on an early
        // exit too.
        double timeOut = net::HTTPRequest::defaultTimeOutSeconds();
        ~Restore() {
            foundation::Clock::useReal();
            net::HTTPRequest::setDefaultTimeOutSeconds(timeOut);
        }
    } restore;
    net::HTTPRequest::setDefaultTimeOutSeconds(1000);
    // The virtual clock starts at the present moment, so the switch itself is no jump that could
    // set off a time-out.
    foundation::Clock::useVirtual(foundation::Clock::now());
    foundation::LogCapture log;
    const std::string slow = server.url("/slow.wav");
    sound->play({slow}, {});
    sound->play({slow}, {});
    EXPECT_EQ(sound->downloadsInFlight(), 1u);
    // A second of the program's clock for every byte that comes (well inside the idle time-out).
    int seconds = 0;
    // Each turn runs the loop for 0.025 s of real time, as the condition is never true, and then
    // moves the program clock on by a second. Even 60 turns take only about a second and a half.
    for (; seconds < 60 && sound->downloadsInFlight() > 0; ++seconds) {
        foundation::RunLoop::main().runUntil([] { return false; }, 0.025);
        foundation::Clock::advance(1);
    }
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return sound->downloadsInFlight() == 0; }, 10));
    // One turn is one virtual second, so the count is the time the download was allowed. The 2
    // leaves room for the turns in which its end is noticed.
    EXPECT_LE(seconds, static_cast<int>(Sound::kDownloadDeadline) + 2);
    EXPECT_TRUE(log.contains("Failed to initialize AVAudioPlayer: The request timed out."));
    // Both plays were waiting on the one download, and neither may start once it has been given
    // up.
    EXPECT_FALSE(log.contains("Playing audio sample '" + slow + "'"));
    EXPECT_EQ(server.requestCount(), 1);
}

// ---- Movie ----------------------------------------------------------------------------------------

TEST_F(MediaTest, MoviesAreLookedUpInTheirFolderThenAtTheTop) {
    // The same file name in the folder and at the top of the bundle, so the URL shows which was
    // chosen. With the first one removed below, the same request falls back to the other.
    write(bundle / "movies" / "intro.mov", "movie");
    write(bundle / "intro.mov", "movie");
    auto movie = std::make_shared<Movie>(web, bridgeObject);
    movie->play({"movies/intro.mov"}, {});
    ASSERT_TRUE(movie->theMovie());
    EXPECT_EQ(movie->theMovie()->contentURL(),
              foundation::URL::fileURLWithPath((bundle / "movies" / "intro.mov").string()).absoluteString());
    EXPECT_EQ(movie->theMovie()->scalingMode(), ui::MovieScalingMode::AspectFill);
    EXPECT_EQ(movie->theMovie()->playbackState(), ui::MoviePlaybackState::Playing);
    // Playing a movie also sets the shared audio session's category, which the fixture had reset.
    EXPECT_EQ(ui::AudioSession::sharedInstance().category(), ui::kAudioSessionCategoryAmbient);

    fs::remove(bundle / "movies" / "intro.mov");
    movie->play({"movies/intro.mov"}, {});
    EXPECT_EQ(movie->theMovie()->contentURL(),
              foundation::URL::fileURLWithPath((bundle / "intro.mov").string()).absoluteString());

    struct Case {
        std::string argument, logged;
    };
    // An empty second text means only that no movie may result; no log line is required for a name
    // without an extension or for an empty one.
    const Case missing[] = {{"default.mov", "Can't find filename default.mov in the app bundle"},
                            {"../outside.mov", "Can't find filename ../outside.mov in the app bundle"},
                            {"intro", ""},
                            {"", ""}};
    // A file of that name does exist in the sandbox, but not in the bundle, and the lookup has to
    // stay within the bundle.
    write(root / "outside.mov", "movie");
    for (const auto& c : missing) {
        // A new object for each case, so a movie left from an earlier one cannot be mistaken for a
        // result.
        auto fresh = std::make_shared<Movie>(web, bridgeObject);
        foundation::LogCapture log;
        fresh->play({c.argument}, {});
        EXPECT_FALSE(fresh->theMovie()) << c.argument;
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains(c.logged)) << c.argument;
        }
    }
    // With no arguments there is nothing to compare; the call only has to return.
    std::make_shared<Movie>(web, bridgeObject)->play({}, {});
}

TEST_F(MediaTest, AudioSessionFailuresStopTheMovie) {
    write(bundle / "intro.mov", "movie");
    auto& session = ui::AudioSession::sharedInstance();
    struct Case {
        int initialize, listener;
        std::string logged;
    };
    // One step fails in each case and 0 lets the other succeed. The code of the failure must turn
    // up in the log, and no movie may be made.
    const Case cases[] = {{-12, 0, "ERROR INITIALIZING AUDIO SESSION! -12"}, {0, 560557673, "ERROR Adding Property Listener 560557673"}};
    for (const auto& c : cases) {
        // The session is shared, so the failure of the case before would still be set without
        // this.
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
    // The capture starts after play, so the two messages can only come from the interruption and
    // the change of route. They arrive because a successful play left its listeners in place.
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
    // Keeps the player in the test's own hands, so its state can be read and its end signalled
    // after the movie command has stopped it.
    auto player = movie->theMovie();
    {
        foundation::LogCapture log;
        // An end that comes before any stop is logged with 0, and the command goes on observing:
        // the end signalled after stop is still heard, now with 1.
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
    // A new capture is needed because the earlier one already holds the callback's text. The end
    // heard after the stop was the last, so this third one must leave no trace.
    foundation::LogCapture after;
    player->finishPlayback(); // no longer observed
    EXPECT_FALSE(after.contains("myMovieFinishedCallback"));
}
