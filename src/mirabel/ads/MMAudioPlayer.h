#pragma once
// An ad's one sound: a local audio file streamed in packets through an output queue, three
// buffers of about half a second rotating, level meters readable while it plays. Created, played
// and stopped on the main thread; the queue's running-state changes reach the notification
// delegate there too.

#include "platform/ui/Audio.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillan::mirabel {

struct MMAudioBufferSizes {
    std::uint32_t bufferByteSize = 0;
    std::uint32_t numPacketsToRead = 0;
    bool operator==(const MMAudioBufferSizes&) const = default;
};

class MMAudioQueueObject : public std::enable_shared_from_this<MMAudioQueueObject> {
public:
    virtual ~MMAudioQueueObject();

    // Told (on the main thread) when the queue starts or stops running.
    using StateChangeCallback = std::function<void(MMAudioQueueObject&)>;
    void setNotificationDelegate(StateChangeCallback delegate) { notificationDelegate_ = std::move(delegate); }

    bool isRunning() const;
    void enableLevelMetering();
    // The first channel's average and peak power (linear, 0 to 1); false when none can be read.
    bool getAudioLevels(float& average, float& peak);
    void incrementStartingPacketNumberBy(std::uint32_t packets) { startingPacketNumber_ += packets; }

    const std::shared_ptr<ui::AudioQueue>& queueObject() const { return queueObject_; }
    const std::shared_ptr<ui::AudioFile>& audioFileID() const { return audioFileID_; }
    const std::string& audioFileURL() const { return audioFileURL_; }
    const ui::AudioStreamBasicDescription& audioFormat() const { return audioFormat_; }
    std::int64_t startingPacketNumber() const { return startingPacketNumber_; }

protected:
    void notifyStateChange();

    std::shared_ptr<ui::AudioQueue> queueObject_;
    std::shared_ptr<ui::AudioFile> audioFileID_;
    std::string audioFileURL_;
    ui::AudioStreamBasicDescription audioFormat_;
    std::vector<ui::AudioQueueLevelMeterState> audioLevels_;
    std::int64_t startingPacketNumber_ = 0;
    StateChangeCallback notificationDelegate_;
};

class MMAudioPlayer : public MMAudioQueueObject {
public:
    // A player for a file URL, or null when the file cannot be opened or played (logged).
    static std::shared_ptr<MMAudioPlayer> initWithURL(const std::string& fileURL);
    ~MMAudioPlayer() override;

    void play();
    void resume();
    void pause();
    void stop();

    // The file-type hint for a URL's extension (compared exactly; CAF when unknown).
    static std::uint32_t typeHintForURL(const std::string& url);
    // Buffer byte size and packets per read for `seconds` of sound of a format whose packets are
    // at most `upperBound` bytes; calculateSizesFor applies it to the open file.
    static MMAudioBufferSizes sizesFor(const ui::AudioStreamBasicDescription& format, std::uint32_t upperBound,
                                       double seconds);
    void calculateSizesFor(double seconds);
    void setupAudioQueueBuffers();

    std::uint32_t bufferByteSize() const { return bufferByteSize_; }
    std::uint32_t numPacketsToRead() const { return numPacketsToRead_; }
    bool usesPacketDescriptions() const { return !packetDescriptions_.empty(); }
    // Buffers allocated (at most three).
    int buffersAllocated() const;
    bool donePlayingFile() const { return donePlayingFile_; }
    float gain() const { return gain_; }
    bool audioPlayerShouldStopImmediately() const { return audioPlayerShouldStopImmediately_; }
    void setAudioPlayerShouldStopImmediately(bool on) { audioPlayerShouldStopImmediately_ = on; }

    // The queue hands a free buffer back (also used to prime the buffers).
    void playbackCallback(ui::AudioQueue& queue, const std::shared_ptr<ui::AudioQueueBuffer>& buffer);
    void propertyListenerCallback(ui::AudioQueue& queue, std::uint32_t propertyID);

private:
    MMAudioPlayer() = default;
    ui::OSStatus openPlaybackFile(const std::string& fileURL);
    void setupPlaybackAudioQueueObject();
    void copyMagicCookieToQueue();

    std::array<std::shared_ptr<ui::AudioQueueBuffer>, 3> buffers_;
    std::uint32_t bufferByteSize_ = 0;
    std::uint32_t numPacketsToRead_ = 0;
    std::vector<ui::AudioStreamPacketDescription> packetDescriptions_;
    float gain_ = 1.0f;
    bool donePlayingFile_ = false;
    bool audioPlayerShouldStopImmediately_ = false;
};

} // namespace quillan::mirabel
