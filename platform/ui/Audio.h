#pragma once
// Audio files and audio queues, as the platform's C interface shapes them (statuses, stream
// descriptions, packets), in C++.
//
// AudioFile: any thread (one file at a time per object; calls are serialised). It reads sound
// files through libsndfile (WAV, AIFF, CAF, FLAC, MP3 and the others it knows, told by their
// contents) and hands out their sound as packets of linear PCM: 16-bit signed integers, native
// byte order, channels interleaved, one frame a packet. Bytes that are no sound fail to open. An
// MP3's tags ahead of its sound are passed over as a player passes them (SoundPrefix), however
// the sound is opened: tags claiming more than SoundPrefix::kMaximumTagBytes fail.
//
// AudioQueue: made on a thread with a run loop (the main thread in practice). Nothing is heard:
// a running queue plays its enqueued buffers one after the other against the program clock,
// each for as long as its frames last, hands each played buffer back to its output callback on
// that run loop, meters the samples of the buffer playing, and tells its property listeners of
// running-state changes from a thread of its own.

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Value.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct sf_private_tag;

namespace quillan::ui {

class SoundPrefix;
using OSStatus = std::int32_t;

// Four-character codes, as the platform writes them.
constexpr std::uint32_t fourCharCode(const char (&c)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(c[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c[3]));
}
// "WAVE" for a code (unprintable bytes as '?').
std::string fourCharText(std::uint32_t code);

// Statuses.
inline constexpr OSStatus kAudioNoErr = 0;
inline constexpr OSStatus kAudioParamErr = -50;
inline constexpr OSStatus kAudioFileNotFoundErr = -43;
inline constexpr OSStatus kAudioFileUnspecifiedError = static_cast<OSStatus>(fourCharCode("wht?"));
inline constexpr OSStatus kAudioFileUnsupportedFileTypeError = static_cast<OSStatus>(fourCharCode("typ?"));
inline constexpr OSStatus kAudioFileUnsupportedDataFormatError = static_cast<OSStatus>(fourCharCode("fmt?"));
inline constexpr OSStatus kAudioFileInvalidPacketOffsetError = static_cast<OSStatus>(fourCharCode("pck?"));
inline constexpr OSStatus kAudioFileNotOpenError = -38;
inline constexpr OSStatus kAudioQueueErrInvalidBuffer = -66687;
inline constexpr OSStatus kAudioQueueErrBufferEmpty = -66686;
inline constexpr OSStatus kAudioQueueErrDisposalPending = -66678;
inline constexpr OSStatus kAudioQueueErrInvalidProperty = -66680;
inline constexpr OSStatus kAudioQueueErrBufferInQueue = -66679;

// File types (hints and what was found).
inline constexpr std::uint32_t kAudioFileCAFType = fourCharCode("caff");
inline constexpr std::uint32_t kAudioFileMP3Type = fourCharCode("MPG3");
inline constexpr std::uint32_t kAudioFileM4AType = fourCharCode("m4af");
inline constexpr std::uint32_t kAudioFileMPEG4Type = fourCharCode("mp4f");
inline constexpr std::uint32_t kAudioFileAIFFType = fourCharCode("AIFF");
inline constexpr std::uint32_t kAudioFileAIFCType = fourCharCode("AIFC");
inline constexpr std::uint32_t kAudioFile3GPType = fourCharCode("3gpp");
inline constexpr std::uint32_t kAudioFileAMRType = fourCharCode("amrf");
inline constexpr std::uint32_t kAudioFileWAVEType = fourCharCode("WAVE");
inline constexpr std::uint32_t kAudioFileFLACType = fourCharCode("flac");

// Data formats and their flags.
inline constexpr std::uint32_t kAudioFormatLinearPCM = fourCharCode("lpcm");
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

// The format of a stream of sound.
struct AudioStreamBasicDescription {
    double sampleRate = 0;
    std::uint32_t formatID = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;
    std::uint32_t reserved = 0;
    bool operator==(const AudioStreamBasicDescription&) const = default;
};

// Where one packet of a buffer lies, for formats whose packets vary in size.
struct AudioStreamPacketDescription {
    std::int64_t startOffset = 0;
    std::uint32_t variableFramesInPacket = 0;
    std::uint32_t dataByteSize = 0;
};

class AudioFile {
public:
    // Opens a file (a file URL, or a path) for reading. The type hint is what the caller
    // expects; the contents decide. Null, with the status, when the file cannot be read
    // (kAudioFileNotFoundErr) or is no sound this reader knows (kAudioFileUnsupportedFileTypeError).
    static std::shared_ptr<AudioFile> openURL(const std::string& fileURL, std::uint32_t typeHint, OSStatus* status);
    static std::shared_ptr<AudioFile> openPath(const std::string& path, std::uint32_t typeHint, OSStatus* status);
    // The same over bytes in memory.
    static std::shared_ptr<AudioFile> openData(const foundation::Data& bytes, std::uint32_t typeHint, OSStatus* status);
    ~AudioFile();
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    // The container found: kAudioFileWAVEType, kAudioFileAIFFType, kAudioFileCAFType, … (0 for
    // one without a platform code).
    std::uint32_t fileType() const { return fileType_; }
    std::uint32_t typeHint() const { return typeHint_; }
    // The format of the packets handed out.
    const AudioStreamBasicDescription& dataFormat() const { return format_; }
    // Bits per sample in the file itself (0 when the file's encoding has none, as compressed
    // ones do).
    std::uint32_t sourceBitsPerChannel() const { return sourceBits_; }
    std::int64_t packetCount() const { return frames_; }
    std::uint32_t packetSizeUpperBound() const { return format_.bytesPerPacket; }
    double duration() const;
    // Codec set-up data some formats carry; none here.
    std::vector<std::uint8_t> magicCookie() const { return {}; }

    // Reads up to `ioNumPackets` packets from packet `startingPacket` into `buffer` (room for
    // `bufferBytes`); afterwards `ioNumPackets` and `outBytes` say how many were read (0 at the
    // end of the file). Packet descriptions are never needed for this format.
    OSStatus readPackets(std::int64_t startingPacket, std::uint32_t& ioNumPackets, void* buffer, std::uint32_t bufferBytes,
                         std::uint32_t& outBytes);
    // After closing every read fails with kAudioFileNotOpenError.
    void close();

private:
    AudioFile() = default;
    struct Source;
    static std::shared_ptr<AudioFile> openSource(std::unique_ptr<Source> source, const SoundPrefix& walk,
                                                 std::uint32_t typeHint, OSStatus* status);
    static std::shared_ptr<AudioFile> finishOpening(std::shared_ptr<AudioFile> file, std::uint32_t typeHint,
                                                    OSStatus* status);

    mutable std::mutex mutex_;
    ::sf_private_tag* handle_ = nullptr;
    std::unique_ptr<Source> source_;
    std::uint32_t fileType_ = 0;
    std::uint32_t typeHint_ = 0;
    std::uint32_t sourceBits_ = 0;
    AudioStreamBasicDescription format_;
    std::int64_t frames_ = 0;
};

// The first part of a sound as it arrives, which a player judges it by before it calls the sound
// playable. An MP3 may begin with ID3v2 tags (title, chapters, cover art: commonly 100 KB to
// 1 MB in podcasts) that hold no sound, so the part kept is the `limit` bytes that follow them.
// An APE tag may stand among them, and zeros some taggers leave after a tag. The tags are passed
// over by the sizes their headers give, the zeros with them, and never held; in the part kept
// they stand as one empty tag, which the decoder passes as it passes the real ones. Any thread,
// one sound at a time. AudioFile passes over the tags of a whole sound by this walk too.
class SoundPrefix {
public:
    // What tags ahead of a sound may claim in all before the sound is refused. An ID3v2 tag may
    // claim up to 256 MiB; the largest cover art and chapter pictures of real episodes come to
    // a few MiB, and a player would fetch all of it before hearing anything.
    static constexpr std::size_t kMaximumTagBytes = 16 * 1024 * 1024;

    explicit SoundPrefix(std::size_t limit) : limit_(limit) {}
    // Takes the next bytes that came (nothing more once complete).
    void take(const std::uint8_t* bytes, std::size_t size);
    // Enough has come to judge: `limit` bytes past the tags, or tags claiming too much.
    bool complete() const { return tagsTooLarge() || soundBytes_ >= limit_; }
    // What to judge: what came past the tags (behind an empty tag where there were tags).
    foundation::Data bytes() const;
    // Every byte that came until complete, tags and all.
    std::size_t received() const { return received_; }
    // What the tags seen so far claim, headers and the zeros after them included.
    std::size_t tagBytes() const { return tagBytes_; }
    bool tagsTooLarge() const { return tagBytes_ > kMaximumTagBytes; }

    // The length of the ID3v2 tag whose ten-byte header `header` is (header, frames, padding
    // and footer), or 0 when these bytes are no such header.
    static std::size_t id3v2TagLength(const std::uint8_t* header);

private:
    std::size_t limit_;
    std::size_t received_ = 0;
    std::size_t tagBytes_ = 0;
    std::size_t skip_ = 0;              // left of the tag being passed
    std::vector<std::uint8_t> header_;  // the start of what may be a tag's header
    bool inSound_ = false;              // past the tags: what comes is kept
    std::size_t soundBytes_ = 0;
    foundation::Data sound_;
};

// A buffer of an audio queue: room for `capacity` bytes, of which `byteSize` hold sound.
class AudioQueueBuffer {
public:
    std::uint32_t capacity() const { return static_cast<std::uint32_t>(data.size()); }
    std::vector<std::uint8_t> data;
    std::uint32_t byteSize = 0;
    std::uint32_t packetDescriptionCapacity = 0;
    std::vector<AudioStreamPacketDescription> packetDescriptions;
};

// The platform's level meter of one channel: linear powers, 0 (silence) to 1 (full scale).
struct AudioQueueLevelMeterState {
    float averagePower = 0; // root mean square of the samples
    float peakPower = 0;    // the largest magnitude
};

inline constexpr std::uint32_t kAudioQueuePropertyIsRunning = fourCharCode("aqrn");

class AudioQueue : public std::enable_shared_from_this<AudioQueue> {
public:
    using OutputCallback = std::function<void(AudioQueue& queue, const std::shared_ptr<AudioQueueBuffer>& buffer)>;
    using PropertyListener = std::function<void(AudioQueue& queue, std::uint32_t propertyID)>;

    // An output queue for linear PCM (any other format: kAudioFileUnsupportedDataFormatError).
    // The callback gets each buffer back when it has played, on the current thread's run loop in
    // the given mode.
    static std::shared_ptr<AudioQueue> newOutput(const AudioStreamBasicDescription& format, OutputCallback callback,
                                                 OSStatus* status,
                                                 std::string_view mode = foundation::kRunLoopCommonModes);
    ~AudioQueue();
    AudioQueue(const AudioQueue&) = delete;
    AudioQueue& operator=(const AudioQueue&) = delete;

    const AudioStreamBasicDescription& format() const { return format_; }
    OSStatus allocateBuffer(std::uint32_t capacity, std::shared_ptr<AudioQueueBuffer>& out,
                            std::uint32_t packetDescriptionCapacity = 0);
    // Queues a buffer of this queue's for playing (its packet descriptions as given, when any).
    OSStatus enqueueBuffer(const std::shared_ptr<AudioQueueBuffer>& buffer,
                           const std::vector<AudioStreamPacketDescription>& packetDescriptions = {});
    // Starts (or resumes) playing. The running state turns on at the first start.
    OSStatus start();
    // Holds playback where it is; the queue still counts as running.
    OSStatus pause();
    // Immediately: drops what is queued and stops now. Otherwise the queued buffers play out
    // first and the queue then stops by itself.
    OSStatus stop(bool immediate);
    // Stops (as stop) and makes the queue unusable; later calls fail.
    OSStatus dispose(bool immediate);

    bool isRunning() const { return running_.load(); }
    bool isPaused() const { return paused_; }
    float volume() const { return volume_; }
    OSStatus setVolume(float gain);
    OSStatus addPropertyListener(std::uint32_t propertyID, PropertyListener listener);
    OSStatus removePropertyListeners(std::uint32_t propertyID);
    OSStatus setMagicCookie(const std::vector<std::uint8_t>& cookie);
    const std::vector<std::uint8_t>& magicCookie() const { return cookie_; }

    // Level metering (off until enabled): one meter per channel for the buffer playing now;
    // zero while nothing plays. Any thread.
    OSStatus setLevelMeteringEnabled(bool on);
    bool isLevelMeteringEnabled() const { return metering_.load(); }
    OSStatus currentLevelMeters(std::vector<AudioQueueLevelMeterState>& out) const;
    // The same in decibels (-120 for silence, 0 for full scale).
    OSStatus currentLevelMetersDB(std::vector<AudioQueueLevelMeterState>& out) const;

    // Tests: buffers played to their end, and seconds of sound played so far.
    int buffersPlayed() const { return buffersPlayed_; }
    double secondsPlayed() const;
    std::size_t buffersQueued() const { return queued_.size(); }

private:
    AudioQueue() = default;
    struct Queued {
        std::shared_ptr<AudioQueueBuffer> buffer;
        double seconds = 0;
        std::vector<AudioQueueLevelMeterState> meters;
    };
    struct Notifier;
    double secondsOf(const AudioQueueBuffer& buffer, const std::vector<AudioStreamPacketDescription>& descriptions) const;
    std::vector<AudioQueueLevelMeterState> metersOf(const AudioQueueBuffer& buffer) const;
    // Starts the buffer at the head of the queue when playing and none plays.
    void playNext();
    void bufferEnded();
    void setRunning(bool running);
    void finishDrain();
    void cancelTimer();

    AudioStreamBasicDescription format_;
    OutputCallback callback_;
    foundation::RunLoop* loop_ = nullptr;
    std::string mode_;
    std::vector<std::uint8_t> cookie_;
    std::vector<Queued> queued_;      // the head plays when `playing_`
    bool playing_ = false;            // the head buffer is playing
    double headElapsed_ = 0;          // seconds of the head played before the current stretch
    foundation::Date headStartedAt_;  // when the current stretch of the head began
    std::shared_ptr<foundation::Timer> timer_;
    std::atomic<bool> running_{false};
    bool paused_ = false;
    bool draining_ = false;
    bool disposed_ = false;
    float volume_ = 1;
    std::atomic<bool> metering_{false};
    mutable std::mutex meterMutex_;
    std::vector<AudioQueueLevelMeterState> meters_;
    int buffersPlayed_ = 0;
    double secondsPlayed_ = 0;
    std::shared_ptr<Notifier> notifier_;
};

} // namespace quillan::ui
