// An ad's sound: file-type hints, buffer sizing, streaming a file through three buffers on the
// program clock, stopping at once or letting the queue drain, level meters of a known sine, and
// the bridge's one sound at a time.
#include "platform/ui/Audio.h"
#include "src/mirabel/ads/MMAudioPlayer.h"
#include "src/mirabel/ads/MMJSBridge.h"
#include "tests/mirabel/ad_fixture.h"

#include <cmath>
#include <limits>

namespace mirabel_test {
namespace {

using mirabel::MMAudioPlayer;

class AudioTest : public AdTest {
protected:
    void SetUp() override {
        AdTest::SetUp();
        folder_ = adCache() + "/sounds";
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        mirabel::MMJSBridge::resetForTesting();
        AdTest::TearDown();
    }
    // A mono 16-bit WAV made by python3's wave module: a sine of the amplitude (fraction of full
    // scale) at 441 Hz.
    std::string sine(const std::string& name, int rate, int frames, double amplitude) {
        const std::string path = folder_ + "/" + name;
        auto r = test::runProcess({test::python3Path(), "-c",
                                   "import math, struct, sys, wave\n"
                                   "rate, frames, amp = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])\n"
                                   "w = wave.open(sys.argv[1], 'wb')\nw.setnchannels(1)\nw.setsampwidth(2)\n"
                                   "w.setframerate(rate)\n"
                                   "w.writeframes(b''.join(struct.pack('<h', int(round(amp * 32767 * math.sin(2 * math.pi * 441 * i / rate)))) for i in range(frames)))\n"
                                   "w.close()",
                                   path, std::to_string(rate), std::to_string(frames), std::to_string(amplitude)});
        EXPECT_EQ(r.status, 0);
        return "file://" + path;
    }
    static void pump() { foundation::RunLoop::main().runUntil([] { return false; }, 0.02); }
    std::string folder_;
};

TEST(AudioHints, ByExactExtension) {
    struct Case { const char* url; std::uint32_t hint; };
    for (auto c : std::vector<Case>{{"file:///a/b.wav", ui::kAudioFileCAFType}, {"file:///a/b.WAV", ui::kAudioFileCAFType},
                                    {"file:///a/b.mp3", ui::kAudioFileMP3Type}, {"file:///a/b.MP3", ui::kAudioFileCAFType},
                                    {"file:///a/b.m4a", ui::kAudioFileM4AType}, {"file:///a/b.mp4", ui::kAudioFileMPEG4Type},
                                    {"file:///a/b.aiff", ui::kAudioFileAIFFType}, {"file:///a/b.3gp", ui::kAudioFile3GPType},
                                    {"file:///a/b.amr", ui::kAudioFileAMRType}, {"file:///a.d/b", ui::kAudioFileCAFType}})
        EXPECT_EQ(MMAudioPlayer::typeHintForURL(c.url), c.hint) << c.url;
}

TEST(AudioSizes, HalfASecondWithinBounds) {
    auto pcm = [](double rate, std::uint32_t bytes) {
        ui::AudioStreamBasicDescription f;
        f.sampleRate = rate;
        f.formatID = ui::kAudioFormatLinearPCM;
        f.bytesPerPacket = bytes;
        f.framesPerPacket = 1;
        return f;
    };
    ui::AudioStreamBasicDescription variable;
    variable.sampleRate = 44100;
    variable.framesPerPacket = 0;
    ui::AudioStreamBasicDescription compressed;
    compressed.sampleRate = 44100;
    compressed.framesPerPacket = 1152;
    struct Case { ui::AudioStreamBasicDescription format; std::uint32_t upper; mirabel::MMAudioBufferSizes expected; };
    for (const auto& c : std::vector<Case>{
             {pcm(44100, 2), 2, {44100, 22050}},   // half a second fits
             {pcm(8000, 2), 2, {16384, 8192}},     // raised to the least size
             {pcm(48000, 4), 4, {65536, 16384}},   // cut to the largest
             {variable, 1000, {65536, 65}},        // packets of unknown frames: the largest buffer
             {variable, 100000, {100000, 1}},      // one packet larger than that keeps its size
             {compressed, 1044, {19982, 19}},
             // Rates no file should say: the product is bounded before it becomes a size.
             {pcm(2147483648.0, 256), 256, {65536, 256}}, // 64 channels of 32 bits at 2^31 Hz
             {pcm(1e300, 4), 4, {65536, 16384}},
             {pcm(std::numeric_limits<double>::infinity(), 4), 4, {65536, 16384}},
             {pcm(std::numeric_limits<double>::quiet_NaN(), 4), 4, {16384, 4096}},
             {pcm(-44100, 4), 4, {16384, 4096}},
         })
        EXPECT_EQ(MMAudioPlayer::sizesFor(c.format, c.upper, 0.5), c.expected) << c.upper;
}

TEST_F(AudioTest, AFileShorterThanOneBufferFillsOneAndDrains) {
    auto player = MMAudioPlayer::initWithURL(sine("short.wav", 8000, 2000, 0.5));
    ASSERT_TRUE(player);
    player->play();
    EXPECT_EQ(player->bufferByteSize(), 16384u);
    EXPECT_EQ(player->buffersAllocated(), 1);
    EXPECT_TRUE(player->donePlayingFile());
    EXPECT_FALSE(player->usesPacketDescriptions());
    EXPECT_TRUE(player->isRunning());
    advance(0.2, 0.05);
    EXPECT_TRUE(player->isRunning()) << "the queued quarter second still plays";
    advance(0.2, 0.05);
    EXPECT_FALSE(player->isRunning());
    EXPECT_NEAR(player->queueObject()->secondsPlayed(), 0.25, 1e-6);
}

TEST_F(AudioTest, StreamsThroughThreeBuffersAndStopsAtOnceWhenAsked) {
    auto player = MMAudioPlayer::initWithURL(sine("long.wav", 8000, 8000 * 4, 0.5));
    ASSERT_TRUE(player);
    player->play();
    EXPECT_EQ(player->buffersAllocated(), 3);
    EXPECT_FALSE(player->donePlayingFile());
    EXPECT_EQ(player->startingPacketNumber(), 3 * 8192);
    advance(1.5, 0.05);
    EXPECT_GT(player->startingPacketNumber(), 3 * 8192) << "free buffers are filled again";
    player->setAudioPlayerShouldStopImmediately(true);
    player->stop();
    EXPECT_FALSE(player->isRunning());
    EXPECT_LT(player->queueObject()->secondsPlayed(), 1.6);
}

TEST_F(AudioTest, MetersOfAKnownSine) {
    auto player = MMAudioPlayer::initWithURL(sine("sine.wav", 8000, 8000, 0.5));
    ASSERT_TRUE(player);
    player->play();
    advance(0.1, 0.05);
    float average = 0, peak = 0;
    ASSERT_TRUE(player->getAudioLevels(average, peak));
    EXPECT_NEAR(peak, 0.5, 0.01);
    EXPECT_NEAR(average, 0.5 / std::sqrt(2.0), 0.01);
}

TEST_F(AudioTest, UnreadableFilesGiveNoPlayer) {
    writeFile(folder_ + "/noise.wav", "not a sound at all");
    EXPECT_FALSE(MMAudioPlayer::initWithURL("file://" + folder_ + "/noise.wav"));
    EXPECT_FALSE(MMAudioPlayer::initWithURL("file://" + folder_ + "/missing.wav"));
}

TEST_F(AudioTest, ANewSoundStopsTheLastAndAFinishedOneIsDropped) {
    sine("one.wav", 8000, 8000 * 2, 0.5);
    sine("two.wav", 8000, 800, 0.5);
    auto bridge = mirabel::MMJSBridge::sharedInstance();
    bridge->playSound("one.wav", folder_);
    auto first = bridge->audioPlayer();
    ASSERT_TRUE(first);
    bridge->playSound("two.wav", folder_);
    EXPECT_FALSE(first->isRunning());
    auto second = bridge->audioPlayer();
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    // The short one ends by itself; its notice reaches the bridge on the main thread.
    advance(0.5, 0.05);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return bridge->audioPlayer() == nullptr; }, 5));
}

} // namespace
} // namespace mirabel_test
