/*
 * Streams a local audio file through an output queue. Creation opens the file, takes its format
 * and builds the queue on it; play then sizes and fills the buffers, starts the queue, and from
 * there the queue hands each used buffer back to playbackCallback for the next packets. The packet
 * position and the end-of-file flag are what the callback and play share. At the end of the file
 * the queue is asked to drain rather than cut off. Running-state changes go the other way, from
 * the queue's listener to the delegate on the main thread.
 */
#include "src/mirabel/ads/MMAudioPlayer.h"

#include "platform/foundation/RunLoop.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"

#include <algorithm>

namespace quillan::mirabel {

namespace {

// Bounds of a buffer in bytes, 65536 and 16384. A single packet larger than the upper one may
// still exceed it, see sizesFor.
constexpr std::uint32_t kMaxBufferSize = 0x10000;
constexpr std::uint32_t kMinBufferSize = 0x4000;
constexpr double kBufferSeconds = 0.5;

} // namespace

// ---- Queue object --------------------------------------------------------------------------------------

MMAudioQueueObject::~MMAudioQueueObject() { notificationDelegate_ = nullptr; }

bool MMAudioQueueObject::isRunning() const { return queueObject_ && queueObject_->isRunning(); }

void MMAudioQueueObject::enableLevelMetering() {
    // One meter per channel, and at least one, so that a format reporting zero channels still
    // leaves element 0 to read.
    audioLevels_.assign(std::max<std::uint32_t>(audioFormat_.channelsPerFrame, 1), {});
    if (queueObject_) queueObject_->setLevelMeteringEnabled(true);
}

bool MMAudioQueueObject::getAudioLevels(float& average, float& peak) {
    // The call fills audioLevels_ and returns 0 on success; emptiness is tested after it, right
    // before element 0 is read.
    if (!queueObject_ || queueObject_->currentLevelMeters(audioLevels_) != 0 || audioLevels_.empty()) return false;
    average = audioLevels_[0].averagePower;
    peak = audioLevels_[0].peakPower;
    return true;
}

void MMAudioQueueObject::notifyStateChange() {
    // The queue reports from a thread of its own; the delegate lives on the main thread.
    std::weak_ptr<MMAudioQueueObject> weak = weak_from_this();
    // The weak pointer lets a player that is released before the main thread gets here go without
    // a callback, instead of being kept alive for it.
    foundation::performOnMainThread([weak] {
        auto self = weak.lock();
        if (self && self->notificationDelegate_) {
            // Called through a copy: the delegate may replace or clear notificationDelegate_ while
            // it runs, which would destroy the function being executed.
            auto delegate = self->notificationDelegate_;
            delegate(*self);
        }
    }, false);
}

// ---- Player -----------------------------------------------------------------------------------------------

std::uint32_t MMAudioPlayer::typeHintForURL(const std::string& url) {
    // Cutting at the last slash first keeps a dot in a folder name from counting: "/a.b/ring" has
    // no extension, while "/a.b/ring.mp3" gives "mp3".
    std::string last = url.substr(url.find_last_of('/') == std::string::npos ? 0 : url.find_last_of('/') + 1);
    auto dot = last.find_last_of('.');
    std::string extension = dot == std::string::npos ? std::string() : last.substr(dot + 1);
    if (extension == "wav") return ui::kAudioFileCAFType;
    if (extension == "mp3") return ui::kAudioFileMP3Type;
    if (extension == "m4a") return ui::kAudioFileM4AType;
    if (extension == "mp4") return ui::kAudioFileMPEG4Type;
    if (extension == "aiff") return ui::kAudioFileAIFFType;
    if (extension == "3gp") return ui::kAudioFile3GPType;
    if (extension == "amr") return ui::kAudioFileAMRType;
    return ui::kAudioFileCAFType;
}

std::shared_ptr<MMAudioPlayer> MMAudioPlayer::initWithURL(const std::string& fileURL) {
    // The constructor is private, which rules out make_shared. The object must already belong to a
    // shared_ptr when the queue is set up, because the queue's callbacks capture weak_from_this().
    std::shared_ptr<MMAudioPlayer> player(new MMAudioPlayer());
    player->audioFileURL_ = fileURL;
    // The file comes before the queue, which is created from the format read out of it. A player
    // without a queue is never returned, so play, resume, pause and stop use queueObject_
    // unchecked.
    if (player->openPlaybackFile(fileURL) != 0) return nullptr;
    player->setupPlaybackAudioQueueObject();
    if (!player->queueObject_) return nullptr;
    player->donePlayingFile_ = false;
    player->audioPlayerShouldStopImmediately_ = false;
    return player;
}

MMAudioPlayer::~MMAudioPlayer() {
    if (queueObject_) {
        // The listener goes first, so that the queue's disposal is not reported to a player that
        // is being destroyed.
        queueObject_->removePropertyListeners(ui::kAudioQueuePropertyIsRunning);
        queueObject_->dispose(true);
    }
}

ui::OSStatus MMAudioPlayer::openPlaybackFile(const std::string& fileURL) {
    const std::uint32_t hint = typeHintForURL(fileURL);
    ui::OSStatus status = 0;
    audioFileID_ = ui::AudioFile::openURL(fileURL, hint, &status);
    // No file together with a zero status would pass for success and audioFileID_ would be
    // dereferenced below.
    if (!audioFileID_ && status == 0) status = ui::kAudioFileUnspecifiedError;
    if (status != 0) {
        // The hint is a four-character code; its bytes are laid out from the highest down and
        // ended with a zero for printing.
        char code[5] = {char(hint >> 24), char(hint >> 16), char(hint >> 8), char(hint), 0};
        MirabelAnalyticsManager::sharedInstance().logDebug("AudioFileOpenURL returned %d when opening %s with type: %s",
                                                           static_cast<int>(status), fileURL.c_str(), code);
        return status;
    }
    audioFormat_ = audioFileID_->dataFormat();
    return 0;
}

void MMAudioPlayer::setupPlaybackAudioQueueObject() {
    // The player owns the queue and the queue holds these callbacks; a shared pointer in them
    // would form a cycle and neither would be freed.
    std::weak_ptr<MMAudioQueueObject> weak = weak_from_this();
    ui::OSStatus status = 0;
    queueObject_ = ui::AudioQueue::newOutput(
        audioFormat_,
        [weak](ui::AudioQueue& queue, const std::shared_ptr<ui::AudioQueueBuffer>& buffer) {
            // The cast holds because the weak pointer was taken from an MMAudioPlayer, the class
            // this method belongs to.
            if (auto self = weak.lock()) static_cast<MMAudioPlayer&>(*self).playbackCallback(queue, buffer);
        },
        &status);
    if (!queueObject_) {
        MirabelAnalyticsManager::sharedInstance().logDebug("audio queue for %s not made: %d", audioFileURL_.c_str(),
                                                           static_cast<int>(status));
        return;
    }
    gain_ = 1.0f;
    queueObject_->setVolume(gain_);
    enableLevelMetering();
    queueObject_->addPropertyListener(ui::kAudioQueuePropertyIsRunning, [weak](ui::AudioQueue& queue, std::uint32_t id) {
        if (auto self = weak.lock()) static_cast<MMAudioPlayer&>(*self).propertyListenerCallback(queue, id);
    });
    copyMagicCookieToQueue();
}

void MMAudioPlayer::copyMagicCookieToQueue() {
    // Some compressed formats need this codec data before they can be decoded; a file without it
    // yields an empty vector and the queue is left as it is.
    auto cookie = audioFileID_ ? audioFileID_->magicCookie() : std::vector<std::uint8_t>();
    if (!cookie.empty()) queueObject_->setMagicCookie(cookie);
}

MMAudioBufferSizes MMAudioPlayer::sizesFor(const ui::AudioStreamBasicDescription& format, std::uint32_t upperBound,
                                            double seconds) {
    std::uint32_t size;
    if (format.framesPerPacket != 0) {
        // A file's header may say any rate: the product is bounded before it becomes a size.
        const double wanted = format.sampleRate / format.framesPerPacket * seconds * upperBound;
        // Written as a negation so that NaN lands here along with zero and negative results;
        // converting those to an unsigned size would not be defined.
        if (!(wanted > 0)) size = 0;
        else if (wanted > kMaxBufferSize && upperBound < wanted) size = kMaxBufferSize;
        else size = static_cast<std::uint32_t>(wanted); // at most upperBound or kMaxBufferSize
    } else {
        // Without a fixed frame count the duration cannot be turned into bytes. An upperBound of
        // 100000 gives a size of 100000, which the cap below leaves alone, so one whole packet
        // still fits.
        size = std::max(upperBound, kMaxBufferSize);
    }
    if (size > kMaxBufferSize && upperBound < size) size = kMaxBufferSize;
    if (size < kMinBufferSize) size = kMinBufferSize;
    // A source that cannot say how large its packets are reads one packet at a time.
    return {size, upperBound ? size / upperBound : 1};
}

void MMAudioPlayer::calculateSizesFor(double seconds) {
    auto sizes = sizesFor(audioFormat_, audioFileID_ ? audioFileID_->packetSizeUpperBound() : 0, seconds);
    bufferByteSize_ = sizes.bufferByteSize;
    numPacketsToRead_ = sizes.numPacketsToRead;
}

int MMAudioPlayer::buffersAllocated() const {
    return static_cast<int>(std::count_if(buffers_.begin(), buffers_.end(), [](const auto& b) { return b != nullptr; }));
}

void MMAudioPlayer::setupAudioQueueBuffers() {
    // Sizes come first: the description count and the allocations below depend on them.
    calculateSizesFor(kBufferSeconds);
    // A zero in either field marks a format whose packets vary.
    const bool variable = audioFormat_.bytesPerPacket == 0 || audioFormat_.framesPerPacket == 0;
    // Left empty for constant formats; playbackCallback tests that emptiness to choose how it
    // enqueues.
    packetDescriptions_.assign(variable ? numPacketsToRead_ : 0, {});
    for (auto& buffer : buffers_) {
        queueObject_->allocateBuffer(bufferByteSize_, buffer, variable ? numPacketsToRead_ : 0);
        if (!buffer) break;
        playbackCallback(*queueObject_, buffer);
        // A short file may end in the first buffer, and the remaining ones are then not allocated.
        if (donePlayingFile_) break;
    }
}

void MMAudioPlayer::playbackCallback(ui::AudioQueue& queue, const std::shared_ptr<ui::AudioQueueBuffer>& buffer) {
    // After the end, buffers the queue returns are not refilled, so the rotation runs out.
    if (donePlayingFile_ || !buffer) return;
    // Passed in as the number wanted and returned as the number read. A failed read is set to zero
    // below and ends playback like the end of the file.
    std::uint32_t packets = numPacketsToRead_;
    std::uint32_t bytes = 0;
    if (!audioFileID_ ||
        audioFileID_->readPackets(startingPacketNumber_, packets, buffer->data.data(), buffer->capacity(), bytes) != 0)
        packets = 0;
    if (packets > 0) {
        buffer->byteSize = bytes;
        if (packetDescriptions_.empty()) {
            queue.enqueueBuffer(buffer);
        } else {
            std::vector<ui::AudioStreamPacketDescription> used(packetDescriptions_.begin(),
                                                               packetDescriptions_.begin() + std::min<std::size_t>(
                                                                   packets, packetDescriptions_.size()));
            queue.enqueueBuffer(buffer, used);
        }
        // Must follow each successful read: after 19 packets from position 0, the next buffer
        // starts at 19.
        incrementStartingPacketNumberBy(packets);
        // A short read is the file's end: no later buffer would get anything.
        if (packets >= numPacketsToRead_) return;
    }
    donePlayingFile_ = true;
    // The queue drains what it holds and stops by itself. While the buffers are still being
    // primed the queue has not started, and a stop then would drop the sound unplayed: play()
    // asks for the drain once it has started the queue.
    if (!audioPlayerShouldStopImmediately_ && queue.isRunning()) stop();
}

void MMAudioPlayer::propertyListenerCallback(ui::AudioQueue&, std::uint32_t) { notifyStateChange(); }

void MMAudioPlayer::play() {
    // The buffers are filled before the start so that the queue has sound ready when it begins.
    setupAudioQueueBuffers();
    queueObject_->start();
    if (donePlayingFile_ && !audioPlayerShouldStopImmediately_) stop();
}

// Does not prime again: that would allocate new buffers in place of those still queued.
void MMAudioPlayer::resume() { queueObject_->start(); }

void MMAudioPlayer::pause() { queueObject_->pause(); }

void MMAudioPlayer::stop() {
    // Closing the file does not cut the sound short, since queued buffers already hold their data.
    // With the flag clear the queue plays them out; with it set it stops at once.
    if (audioFileID_) audioFileID_->close();
    queueObject_->stop(audioPlayerShouldStopImmediately_);
}

} // namespace quillan::mirabel
