// The callbacks bridge's audio: sounds downloaded from a loopback server (written by python3's
// wave module), played with progress on the virtual clock, and every report the page gets.
#include "src/ads/veltro/VADAdView.h"
#include "src/ads/veltro/VADCallbacks.h"
#include "src/ads/veltro/VADSettings.h"

#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "tests/support/ExternalPeer.h"
#include "tests/support/LoopbackHTTPServer.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quillan::veltro::test {
namespace {

using foundation::Dictionary;
using foundation::Value;

// Stands in for the page. Each script call the callbacks object makes becomes one string in order
// of arrival, so a test waits for a report by watching the size of calls and checks it by
// comparing text.
class RecordingRunner : public VADJavascriptRunner {
public:
    void callJSFunction(const std::string& name, const std::optional<Dictionary>& param) override {
        calls.push_back(name + " " + json(param));
    }
    static std::string json(const std::optional<Dictionary>& param) {
        // With an empty function name only the argument in its parentheses is left, so an entry
        // reads like "played ({"id":"7"})". Key order and quoting come from the ad view's own
        // builder, and the expected strings depend on both.
        return VADAdView::stringToCallJSFunction("", param);
    }
    std::vector<std::string> calls;
};

// Makes a mono sound of 16-bit samples at 8000 a second, which is 16000 bytes a second: wave(2.0)
// holds 32000 bytes of samples after its header, and its duration is reported as 2000 ms.
std::string wave(double seconds) {
    // The backslashes of the sample bytes are doubled so that Python reads the escapes. A real NUL
    // here would end the command line argument early.
    const auto result = quillan::test::runProcess(
        {quillan::test::python3Path(), "-c",
         "import io, sys, wave\n"
         "b = io.BytesIO()\n"
         "w = wave.open(b, 'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(8000)\n"
         "w.writeframes(b'\\x00\\x01' * int(8000 * float(sys.argv[1]))); w.close()\n"
         "sys.stdout.buffer.write(b.getvalue())\n",
         std::to_string(seconds)});
    // An ASSERT cannot be used in a function that returns a value, so after a failure the output
    // is still returned and the tests go on with it.
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

class VeltroAudio : public testing::Test {
protected:
    void SetUp() override {
        // A home with a blank in it: the sound's file path has one too.
        home_ = sandbox_.root() + "/home with blank";
        foundation::FileManager::defaultManager().createDirectoryAtPath(home_, true);
        foundation::setHomeDirectory(home_);
        // This handler takes the place of the empty reply server_ is built with. It reads clip_
        // and longClip_ when a request arrives, not now, so a test can change them between loads
        // but must not do so while a download is under way.
        server_.setHandler([this](const quillan::test::HTTPServerRequest& request) {
            // The target is compared with its blank still written as %20. A load that decoded the
            // address or encoded it twice would get the 404 below.
            if (request.target == "/sounds/clip%20one.wav") return quillan::test::HTTPServerReply::ok(clip_);
            if (request.target == "/sounds/long.wav") return quillan::test::HTTPServerReply::ok(longClip_);
            return quillan::test::HTTPServerReply::status_(404, "Not Found");
        });
        callbacks_->setJavascriptRunner(runner_);
    }
    void TearDown() override {
        // The callbacks object goes first, while the home folder it stored its sounds under is
        // still the current one. The clock and the home folder are process-wide, so they are put
        // back here even when a test stopped at a failed ASSERT.
        callbacks_.reset();
        foundation::Clock::useReal();
        foundation::setHomeDirectory(sandbox_.home());
    }
    // Starts a download and turns the main run loop until one more report arrives, for at most 10
    // seconds. True means only that a report came: a failed load reports too, so callers check the
    // text where it matters.
    bool loadClip(const std::string& id = "7") {
        // Counted before the call, so a report made during callMethod itself also ends the wait.
        const auto before = runner_->calls.size();
        EXPECT_TRUE(callbacks_->callMethod(
            "loadAudio", {{"id", Value(id)}, {"url", Value(server_.url("/sounds/clip%20one.wav"))}, {"onComplete", Value("loaded")}}));
        return foundation::RunLoop::main().runUntil([&] { return runner_->calls.size() > before; }, 10);
    }

    quillan::test::Sandbox sandbox_;
    std::string home_;
    std::string clip_ = wave(2.0);
    std::string longClip_; // set by a test before it loads it
    // Declared after the strings its handler reads, and therefore destroyed before them.
    quillan::test::LoopbackHTTPServer server_{[](const quillan::test::HTTPServerRequest&) {
        return quillan::test::HTTPServerReply::ok("");
    }};
    std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
    std::shared_ptr<VADCallbacks> callbacks_ = std::make_shared<VADCallbacks>();
};

TEST_F(VeltroAudio, LoadsFromAPathWithBlanksAndReportsItsDuration) {
    ASSERT_TRUE(loadClip());
    // The duration is in milliseconds: the 2.0 seconds of clip_ arrive as 2000. The id comes back
    // as the string the page sent.
    EXPECT_EQ(runner_->calls.back(), "loaded ({\"duration\":2000,\"id\":\"7\"})");
    const AudioInfo* info = callbacks_->audioInfoForId("7");
    ASSERT_TRUE(info && info->loaded);
    // Copied out before deleteAudio, because info points at an entry that is gone afterwards while
    // the path is still needed to look for the file.
    const std::string file = info->audio->localFileName();
    EXPECT_NE(file.find("home with blank/tmp/run-"), std::string::npos);
    EXPECT_NE(file.find("/AudioFile"), std::string::npos);
    // The name ends in .mp3 although the downloaded bytes are a wave file, so the ending says
    // nothing about the format.
    EXPECT_TRUE(file.ends_with(".mp3"));
    // The file path keeps its plain blank, while the player's address must have it
    // percent-encoded.
    EXPECT_NE(info->audio->player()->url().find("home%20with%20blank"), std::string::npos);
    // Deleting the audio deletes its file.
    EXPECT_TRUE(callbacks_->callMethod("deleteAudio", {{"id", Value("7")}}));
    EXPECT_FALSE(foundation::FileManager::defaultManager().fileExistsAtPath(file));
    EXPECT_EQ(callbacks_->audioInfoForId("7"), nullptr);
}

TEST_F(VeltroAudio, APlayBeyondTheEndCannotBegin) {
    ASSERT_TRUE(loadClip());
    // The clip lasts 2000 ms, so 2500 lies past its end, and the -1 below lies before its start.
    // callMethod still returns true, because the message was understood; the failure goes to
    // onComplete, and does so before the call returns.
    EXPECT_TRUE(callbacks_->callMethod("playAudio", {{"id", Value("7")}, {"startTime", Value("2500")}, {"onComplete", Value("played")}}));
    EXPECT_EQ(runner_->calls.back(), "played ({\"id\":\"7\",\"failure\":\"play could not begin for unknown reason\"})");
    EXPECT_TRUE(callbacks_->callMethod("playAudio", {{"id", Value("7")}, {"startTime", Value("-1")}, {"onComplete", Value("played")}}));
    EXPECT_EQ(runner_->calls.back(), "played ({\"id\":\"7\",\"failure\":\"play could not begin for unknown reason\"})");
}

TEST_F(VeltroAudio, ProgressEvery250MillisecondsThenTheEnd) {
    ASSERT_TRUE(loadClip());
    // The clock turns virtual only after the download has finished. From here the test moves the
    // time by hand, which makes the reported positions exact.
    foundation::Clock::useVirtual(foundation::Date{5000});
    // Drops the "loaded" report, so that the size of calls equals the number of progress reports
    // in the loop below.
    runner_->calls.clear();
    ASSERT_TRUE(callbacks_->callMethod("playAudio", {{"id", Value("7")},
                                                     {"startTime", Value("500")},
                                                     {"playProgressFrequency", Value("250")},
                                                     {"playProgressCallback", Value("progress")},
                                                     {"onComplete", Value("played")}}));
    // Time moves one period at a time and the loop waits for that period's report before moving
    // on. Playing from 500 ms with a report every 250 ms gives 750, 1000, 1250 and 1500. A report
    // that fails to come shows in the comparison after the loop.
    for (std::size_t i = 1; i <= 4; ++i) {
        foundation::Clock::advance(0.25);
        foundation::RunLoop::main().runUntil([&] { return runner_->calls.size() == i; }, 5);
    }
    EXPECT_EQ(runner_->calls, (std::vector<std::string>{"progress ({\"currentTime\":750,\"id\":\"7\"})",
                                                        "progress ({\"currentTime\":1000,\"id\":\"7\"})",
                                                        "progress ({\"currentTime\":1250,\"id\":\"7\"})",
                                                        "progress ({\"currentTime\":1500,\"id\":\"7\"})"}));
    EXPECT_TRUE(callbacks_->callMethod("setVolume", {{"id", Value("7")}, {"volume", Value("0.25")}}));
    const AudioInfo* info = callbacks_->audioInfoForId("7");
    EXPECT_FLOAT_EQ(info->audio->player()->volume(), 0.25f);
    EXPECT_TRUE(callbacks_->callMethod("pauseAudio", {{"id", Value("7")}}));
    EXPECT_FALSE(info->audio->player()->isPlaying());
    EXPECT_TRUE(callbacks_->callMethod("resumeAudio", {{"id", Value("7")}}));
    EXPECT_TRUE(info->audio->player()->isPlaying());
    // Ends the sound by hand at 1500 of its 2000 ms, so the completion report cannot come from the
    // clock.
    info->audio->player()->finish(true);
    EXPECT_EQ(runner_->calls.back(), "played ({\"id\":\"7\"})");
    const auto reports = runner_->calls.size();
    foundation::Clock::advance(1);
    // The condition is never true, so the run loop turns for the full 0.05 seconds. The clock has
    // just moved by four periods, which gives a progress timer left running its chance to report.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_EQ(runner_->calls.size(), reports) << "no progress after the end";
}

TEST_F(VeltroAudio, UnknownIdsMissingParametersAndForcedFailures) {
    // An unknown id is a failure to report and not a malformed message: callMethod returns true,
    // and without onComplete the failure is simply dropped.
    EXPECT_TRUE(callbacks_->callMethod("playAudio", {{"id", Value("nope")}}));
    EXPECT_TRUE(runner_->calls.empty()) << "nothing to report to";
    EXPECT_TRUE(callbacks_->callMethod("playAudio", {{"id", Value("nope")}, {"onComplete", Value("cb")}}));
    EXPECT_EQ(runner_->calls.back(), "cb ({\"id\":\"nope\",\"failure\":\"invalid audio ID\"})");
    // False means that a required parameter is missing or refused. Here it is the id, then the url
    // of a load, then the volume.
    EXPECT_FALSE(callbacks_->callMethod("playAudio", {}));
    EXPECT_FALSE(callbacks_->callMethod("loadAudio", {{"id", Value("1")}}));
    EXPECT_FALSE(callbacks_->callMethod("setVolume", {{"id", Value("1")}}));
    // Only web addresses are fetched.
    EXPECT_FALSE(callbacks_->callMethod("loadAudio", {{"id", Value("1")}, {"url", Value("file:///etc/passwd")}}));
    // Neither refused load may leave an entry behind under its id.
    EXPECT_EQ(callbacks_->audioInfoForId("1"), nullptr);
    // A callback of no known name reaches nothing, and counts as done.
    EXPECT_TRUE(callbacks_->callMethod("someDelegateMethod", {{"x", Value("1")}}));

    ASSERT_TRUE(loadClip("9"));
    // The sound is loaded first, so the failure below comes from this switch and not from an
    // unknown id.
    callbacks_->setPlayAudioAlwaysFails();
    EXPECT_TRUE(callbacks_->callMethod("playAudio", {{"id", Value("9")}, {"onComplete", Value("cb")}}));
    EXPECT_EQ(runner_->calls.back(), "cb ({\"id\":\"9\",\"failure\":\"forced play failure\"})");
}

TEST_F(VeltroAudio, AFailedDownloadIsReportedToTheLoadCallback) {
    EXPECT_TRUE(callbacks_->callMethod("loadAudio", {{"id", Value("3")}, {"url", Value(server_.url("/missing.wav"))}, {"onComplete", Value("loaded")}}));
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !runner_->calls.empty(); }, 10));
    EXPECT_EQ(runner_->calls.back(), "loaded ({\"id\":\"3\",\"failure\":\"audioPlayer failed\"})");
    // The flag is set after a failed load as well: it says that loading has ended, not that there
    // is a sound to play.
    EXPECT_TRUE(callbacks_->audioInfoForId("3")->loaded);
}

} // namespace
} // namespace quillan::veltro::test

namespace quillan::veltro::test {
namespace {

// The sound files in the run's temporary folder, and their bytes.
std::pair<std::size_t, std::size_t> soundFiles() {
    std::size_t count = 0, bytes = 0;
    // Reading the disk itself gives a count that does not depend on the totals VADAudio keeps, and
    // the bounds test compares the two.
    const std::string folder = foundation::runTemporaryDirectory();
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("AudioFile")) {
            ++count;
            bytes += static_cast<std::size_t>(entry.file_size());
        }
    return {count, bytes};
}

// A page whose loads fail keeps no more sounds than one whose loads succeed: a new id past them is
// refused at once, and the page hears why.
TEST_F(VeltroAudio, FailedLoadsKeepSoManySoundsAndNoMore) {
    // The first kVADMaximumAudios loads fail with a 404 but keep their entries. The 20 after them
    // are refused because no place is left.
    for (std::size_t i = 0; i < kVADMaximumAudios + 20; ++i) {
        const auto before = runner_->calls.size();
        EXPECT_TRUE(callbacks_->callMethod("loadAudio", {{"id", Value("s" + std::to_string(i))},
                                                         {"url", Value(server_.url("/sounds/missing.wav"))},
                                                         {"onComplete", Value("loaded")}}));
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return runner_->calls.size() > before; }, 30));
        // A failed download and a refused id both carry this key, so it holds on both sides of the
        // limit; only the last report is checked for the reason.
        EXPECT_NE(runner_->calls.back().find("\"failure\""), std::string::npos) << runner_->calls.back();
    }
    EXPECT_TRUE(callbacks_->audioInfoForId("s0"));
    EXPECT_TRUE(callbacks_->audioInfoForId("s" + std::to_string(kVADMaximumAudios - 1)));
    // Ids count from 0, so the last one kept is kVADMaximumAudios - 1 and this is the first one
    // refused.
    EXPECT_FALSE(callbacks_->audioInfoForId("s" + std::to_string(kVADMaximumAudios)));
    EXPECT_NE(runner_->calls.back().find("too many sounds"), std::string::npos) << runner_->calls.back();
}

// A page that loads sound after sound under new ids: the run keeps so many and so many bytes of
// them, the page hears why a load past either failed, a sound loaded again under its id takes
// the place of the one before, and all go with their callbacks object.
TEST_F(VeltroAudio, ARunHoldsABoundedNumberAndSizeOfSounds) {
    struct Case {
        const char* what;
        // The big sounds are sized backwards from their bytes: 7 * 1024 * 1024 / 16000 is about
        // 458.75 seconds, at 16000 bytes a second.
        double seconds; // of each sound
        const char* path;
        // Has to be more than the limit lets in, since the test expects at least one load to fail.
        int loads;
        const char* failure;
    } cases[] = {
        {"many small sounds", 0.5, "/sounds/clip%20one.wav", static_cast<int>(kVADMaximumAudios) + 3, "too many sounds"},
        // 7 MiB each: the bytes run out before the count.
        {"a few big sounds", 7 * 1024 * 1024 / 16000.0, "/sounds/long.wav", 11, "too much sound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with a callbacks object that holds no sounds. The runner is shared, so
        // its calls keep growing and are only compared with their size before a load.
        callbacks_ = std::make_shared<VADCallbacks>();
        callbacks_->setJavascriptRunner(runner_);
        if (std::string(c.path) == "/sounds/long.wav") longClip_ = wave(c.seconds);
        else clip_ = wave(c.seconds);
        int loaded = 0;
        std::string lastFailure;
        auto load = [&](const std::string& id) {
            const auto before = runner_->calls.size();
            EXPECT_TRUE(callbacks_->callMethod("loadAudio", {{"id", Value(id)}, {"url", Value(server_.url(c.path))},
                                                             {"onComplete", Value("loaded")}}));
            EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return runner_->calls.size() > before; }, 30));
            const std::string report = runner_->calls.back();
            // Sorts each report into a success or the latest failure. Several loads may fail once
            // a limit is reached, and the last of them has to name the limit this case is about.
            if (report.find("\"failure\"") == std::string::npos) ++loaded;
            else lastFailure = report;
        };
        for (int i = 0; i < c.loads; ++i) load("s" + std::to_string(i));
        EXPECT_LT(loaded, c.loads);
        EXPECT_NE(lastFailure.find(c.failure), std::string::npos) << lastFailure;
        auto [count, bytes] = soundFiles();
        // One file for each successful load: a refused one must not leave its download on the
        // disk.
        EXPECT_EQ(count, static_cast<std::size_t>(loaded));
        EXPECT_LE(count, kVADMaximumAudios);
        EXPECT_LE(bytes, kVADMaximumAudioBytes);
        EXPECT_EQ(VADAudio::heldCount(), count);
        EXPECT_EQ(VADAudio::heldBytes(), bytes);

        // Loaded again under an id it has, a sound takes the place of the one before.
        load("s0");
        // The run is at its limit here, so this load can succeed only because the sound it
        // replaces is not counted against it.
        EXPECT_EQ(soundFiles().first, count);
        EXPECT_EQ(runner_->calls.back().find("failure"), std::string::npos) << runner_->calls.back();

        // Gives up the test's reference to the callbacks object, after which its files and both
        // totals must be gone without any deleteAudio.
        callbacks_.reset();
        EXPECT_EQ(soundFiles(), (std::pair<std::size_t, std::size_t>{0, 0}));
        EXPECT_EQ(VADAudio::heldCount(), 0u);
        EXPECT_EQ(VADAudio::heldBytes(), 0u);
    }
}

} // namespace
} // namespace quillan::veltro::test
