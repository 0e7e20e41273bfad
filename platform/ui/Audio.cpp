#include "platform/ui/Audio.h"

#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/URL.h"

#include <sndfile.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>

namespace quillan::ui {

std::string fourCharText(std::uint32_t code) {
    std::string out(4, '?');
    for (int i = 0; i < 4; ++i) {
        unsigned char c = static_cast<unsigned char>(code >> (24 - 8 * i));
        if (c >= 0x20 && c < 0x7F) out[static_cast<std::size_t>(i)] = static_cast<char>(c);
    }
    return out;
}

// ---- AudioFile ----

namespace {
constexpr std::size_t kTagHeaderBytes = 10;
// What stands for the tags passed over: a header and padding. The decoder refuses or warns of a
// tag of only a few bytes; sixteen bytes of padding it passes quietly.
constexpr std::uint8_t kEmptyTag[kTagHeaderBytes + 16] = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 16};
} // namespace

// What libsndfile reads, through its virtual I/O: a sound past the ID3v2 tags at its head, behind
// one empty tag standing for them, as a player judges a sound that arrives. Given a whole MP3 the
// decoder passes a single tag, but refuses a version 2.4 tag's footer and some tags that follow
// one another, which real podcasts carry. The sound is held in memory or read from a file.
struct AudioFile::Source {
    sf_count_t tagBytes = 0;    // of kEmptyTag: all when tags were passed over, else none
    foundation::Data bytes;     // the sound, held; or
    int descriptor = -1;        // a file whose sound begins at `start`
    sf_count_t start = 0;
    sf_count_t soundBytes = 0;
    sf_count_t position = 0;

    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source() {
        if (descriptor >= 0) ::close(descriptor);
    }
    sf_count_t size() const { return tagBytes + soundBytes; }

    // Passes over the tags whose start `walk` has taken, keeping the bound a player keeps.
    bool passTags(const SoundPrefix& walk) {
        if (walk.tagsTooLarge()) return false;
        tagBytes = walk.tagBytes() > 0 ? static_cast<sf_count_t>(sizeof kEmptyTag) : 0;
        return true;
    }

    static sf_count_t length(void* self) { return static_cast<Source*>(self)->size(); }
    static sf_count_t seek(sf_count_t offset, int whence, void* self) {
        auto* s = static_cast<Source*>(self);
        const sf_count_t size = s->size();
        sf_count_t base = whence == SEEK_CUR ? s->position : whence == SEEK_END ? size : 0;
        // Overflow-safe: anything outside 0 … size is refused.
        if ((offset > 0 && base > size - offset) || base + offset < 0) return -1;
        s->position = base + offset;
        return s->position;
    }
    static sf_count_t read(void* ptr, sf_count_t count, void* self) {
        auto* s = static_cast<Source*>(self);
        auto* out = static_cast<std::uint8_t*>(ptr);
        sf_count_t done = 0;
        while (done < count && s->position < s->size()) {
            const sf_count_t want = std::min(count - done, s->size() - s->position);
            sf_count_t got;
            if (s->position < s->tagBytes) {
                got = std::min(want, s->tagBytes - s->position);
                std::memcpy(out + done, kEmptyTag + s->position, static_cast<std::size_t>(got));
            } else if (s->descriptor < 0) {
                got = want;
                std::memcpy(out + done, s->bytes.data() + (s->position - s->tagBytes), static_cast<std::size_t>(got));
            } else {
                got = ::pread(s->descriptor, out + done, static_cast<std::size_t>(want), s->start + s->position - s->tagBytes);
                if (got < 0 && errno == EINTR) continue;
                // A file cut short since it was opened ends where it now ends.
                if (got <= 0) break;
            }
            done += got;
            s->position += got;
        }
        return done;
    }
    static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
    static sf_count_t tell(void* self) { return static_cast<Source*>(self)->position; }
};

namespace {
std::uint32_t platformTypeOf(int major) {
    switch (major) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64: return kAudioFileWAVEType;
    case SF_FORMAT_AIFF: return kAudioFileAIFFType;
    case SF_FORMAT_CAF: return kAudioFileCAFType;
    case SF_FORMAT_FLAC: return kAudioFileFLACType;
    case SF_FORMAT_MPEG: return kAudioFileMP3Type;
    default: return 0;
    }
}

std::uint32_t bitsOf(int subtype) {
    switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return 8;
    case SF_FORMAT_PCM_16: return 16;
    case SF_FORMAT_PCM_24: return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: return 32;
    case SF_FORMAT_DOUBLE: return 64;
    default: return 0;
    }
}

// More channels than any sound file of a handheld holds is taken for a broken header.
constexpr int kMaxChannels = 64;
} // namespace

std::shared_ptr<AudioFile> AudioFile::openURL(const std::string& fileURL, std::uint32_t typeHint, OSStatus* status) {
    auto url = foundation::URL::parse(fileURL);
    if (!url || !url->isFileURL()) {
        if (status) *status = kAudioFileNotFoundErr;
        return nullptr;
    }
    return openPath(url->path(), typeHint, status);
}

std::shared_ptr<AudioFile> AudioFile::openPath(const std::string& path, std::uint32_t typeHint, OSStatus* status) {
    auto source = std::make_unique<Source>();
    // Not blocking: a pipe in a sound's place is refused rather than waited on.
    source->descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (source->descriptor < 0) {
        if (status) *status = kAudioFileNotFoundErr;
        return nullptr;
    }
    struct stat info {};
    if (::fstat(source->descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (status) *status = kAudioFileUnsupportedFileTypeError;
        return nullptr;
    }
    // The tags are read through as they would arrive, and not held.
    SoundPrefix walk(1);
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (off_t at = 0; !walk.complete();) {
        const ssize_t got = ::pread(source->descriptor, chunk.data(), chunk.size(), at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        walk.take(chunk.data(), static_cast<std::size_t>(got));
        at += got;
    }
    const auto tags = static_cast<sf_count_t>(walk.tagBytes());
    source->start = tags;
    source->soundBytes = std::max<sf_count_t>(0, static_cast<sf_count_t>(info.st_size) - tags);
    return openSource(std::move(source), walk, typeHint, status);
}

std::shared_ptr<AudioFile> AudioFile::openData(const foundation::Data& bytes, std::uint32_t typeHint, OSStatus* status) {
    SoundPrefix walk(1);
    walk.take(bytes.data(), bytes.size());
    auto source = std::make_unique<Source>();
    source->bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(walk.tagBytes(), bytes.size())), bytes.end());
    source->soundBytes = static_cast<sf_count_t>(source->bytes.size());
    return openSource(std::move(source), walk, typeHint, status);
}

std::shared_ptr<AudioFile> AudioFile::openSource(std::unique_ptr<Source> source, const SoundPrefix& walk,
                                                 std::uint32_t typeHint, OSStatus* status) {
    if (!source->passTags(walk)) {
        if (status) *status = kAudioFileUnsupportedFileTypeError;
        return nullptr;
    }
    std::shared_ptr<AudioFile> file(new AudioFile());
    file->source_ = std::move(source);
    SF_VIRTUAL_IO io{&Source::length, &Source::seek, &Source::read, &Source::write, &Source::tell};
    SF_INFO info{};
    file->handle_ = sf_open_virtual(&io, SFM_READ, &info, file->source_.get());
    if (!file->handle_) {
        if (status) *status = kAudioFileUnsupportedFileTypeError;
        return nullptr;
    }
    return finishOpening(std::move(file), typeHint, status);
}

std::shared_ptr<AudioFile> AudioFile::finishOpening(std::shared_ptr<AudioFile> file, std::uint32_t typeHint,
                                                    OSStatus* status) {
    SF_INFO info{};
    sf_command(file->handle_, SFC_GET_CURRENT_SF_INFO, &info, sizeof info);
    if (info.channels < 1 || info.channels > kMaxChannels || info.samplerate < 1 || info.frames < 0) {
        if (status) *status = kAudioFileUnsupportedDataFormatError;
        return nullptr;
    }
    file->typeHint_ = typeHint;
    file->fileType_ = platformTypeOf(info.format & SF_FORMAT_TYPEMASK);
    file->sourceBits_ = bitsOf(info.format & SF_FORMAT_SUBMASK);
    file->frames_ = info.frames;
    auto& f = file->format_;
    f.sampleRate = info.samplerate;
    f.formatID = kAudioFormatLinearPCM;
    f.formatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    f.channelsPerFrame = static_cast<std::uint32_t>(info.channels);
    f.bitsPerChannel = 16;
    f.bytesPerFrame = 2 * f.channelsPerFrame;
    f.framesPerPacket = 1;
    f.bytesPerPacket = f.bytesPerFrame;
    if (status) *status = kAudioNoErr;
    return file;
}

AudioFile::~AudioFile() { close(); }

void AudioFile::close() {
    std::lock_guard lock(mutex_);
    if (handle_) sf_close(handle_);
    handle_ = nullptr;
    source_.reset();
}

double AudioFile::duration() const {
    return format_.sampleRate > 0 ? static_cast<double>(frames_) / format_.sampleRate : 0;
}

OSStatus AudioFile::readPackets(std::int64_t startingPacket, std::uint32_t& ioNumPackets, void* buffer,
                                std::uint32_t bufferBytes, std::uint32_t& outBytes) {
    std::lock_guard lock(mutex_);
    outBytes = 0;
    if (!handle_) {
        ioNumPackets = 0;
        return kAudioFileNotOpenError;
    }
    if (startingPacket < 0 || !buffer) {
        ioNumPackets = 0;
        return startingPacket < 0 ? kAudioFileInvalidPacketOffsetError : kAudioParamErr;
    }
    std::uint32_t fit = format_.bytesPerPacket ? bufferBytes / format_.bytesPerPacket : 0;
    std::uint32_t wanted = std::min(ioNumPackets, fit);
    ioNumPackets = 0;
    if (wanted == 0 || startingPacket >= frames_) return kAudioNoErr;
    if (sf_seek(handle_, startingPacket, SEEK_SET) < 0) return kAudioFileInvalidPacketOffsetError;
    sf_count_t got = sf_readf_short(handle_, static_cast<short*>(buffer), wanted);
    if (got < 0) got = 0;
    ioNumPackets = static_cast<std::uint32_t>(got);
    outBytes = ioNumPackets * format_.bytesPerPacket;
    return kAudioNoErr;
}

// ---- SoundPrefix ----

std::size_t SoundPrefix::id3v2TagLength(const std::uint8_t* h) {
    if (h[0] != 'I' || h[1] != 'D' || h[2] != '3') return 0;
    // Versions 2.2 to 2.4; a revision of 0xFF and a size byte with its top bit set are never
    // written, so such bytes are taken for no tag (and judged as they are).
    if (h[3] < 2 || h[3] > 4 || h[4] == 0xFF || ((h[6] | h[7] | h[8] | h[9]) & 0x80)) return 0;
    // Seven bits a byte, so that no size reads as an MPEG frame's sync. It counts the tag's
    // bytes as stored: unsynchronisation, which adds bytes to keep false syncs out of the tag,
    // is already in it, as is an extended header and the padding.
    const std::size_t size = static_cast<std::size_t>(h[6]) << 21 | static_cast<std::size_t>(h[7]) << 14 |
                             static_cast<std::size_t>(h[8]) << 7 | h[9];
    // Only version 2.4 has a footer (flag 0x10): ten bytes more after the frames.
    const bool footer = h[3] == 4 && (h[5] & 0x10);
    return kTagHeaderBytes + size + (footer ? kTagHeaderBytes : 0);
}

namespace {

constexpr std::size_t kApeTagHeaderBytes = 32;
constexpr std::string_view kApeTagMark = "APETAGEX";

// The length of the APE tag whose 32-byte header `h` is (header, items and footer), or 0 when
// these bytes are no such header. Only version 2 writes a header, which bit 29 of its flags marks
// as one: a footer alone, or version 1's, ends a tag and cannot begin one.
std::size_t apeTagLength(const std::uint8_t* h) {
    auto littleEndian = [h](std::size_t at) {
        return static_cast<std::uint32_t>(h[at]) | static_cast<std::uint32_t>(h[at + 1]) << 8 |
               static_cast<std::uint32_t>(h[at + 2]) << 16 | static_cast<std::uint32_t>(h[at + 3]) << 24;
    };
    if (!std::equal(kApeTagMark.begin(), kApeTagMark.end(), h, [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }) ||
        littleEndian(8) != 2000 || !(littleEndian(20) & 0x20000000u))
        return 0;
    // The size counts the items and the footer, not the header.
    return kApeTagHeaderBytes + littleEndian(12);
}

} // namespace

void SoundPrefix::take(const std::uint8_t* bytes, std::size_t size) {
    auto keep = [&](const std::uint8_t* from, std::size_t count) {
        count = std::min(count, limit_ - soundBytes_);
        sound_.insert(sound_.end(), from, from + count);
        soundBytes_ += count;
    };
    while (size > 0 && !complete()) {
        std::size_t used = 0;
        if (skip_ > 0) {
            used = std::min(size, skip_);
            skip_ -= used;
        } else if (inSound_) {
            used = std::min(size, limit_ - soundBytes_);
            keep(bytes, used);
        } else if (tagBytes_ > 0 && header_.empty() && *bytes == 0) {
            // Zeros some taggers leave after a tag, outside its size: passed over with the tags.
            used = static_cast<std::size_t>(std::find_if(bytes, bytes + size, [](std::uint8_t b) { return b != 0; }) - bytes);
            tagBytes_ += used;
        } else {
            // At the start, or just past a tag: another tag (ID3v2 or APE) may follow. Its header
            // is gathered a byte at a time while the bytes may begin one.
            header_.push_back(*bytes);
            used = 1;
            auto begins = [&](std::string_view mark) {
                return std::equal(header_.begin(), header_.begin() + static_cast<std::ptrdiff_t>(std::min(header_.size(), mark.size())),
                                  mark.begin(), [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
            };
            const bool id3 = begins("ID3"), ape = begins(kApeTagMark);
            if (!(id3 || ape) || header_.size() == (ape ? kApeTagHeaderBytes : kTagHeaderBytes)) {
                if (const std::size_t length = id3 ? id3v2TagLength(header_.data()) : ape ? apeTagLength(header_.data()) : 0;
                    length > 0) {
                    if (tagBytes_ == 0) sound_.assign(std::begin(kEmptyTag), std::end(kEmptyTag));
                    tagBytes_ += length;
                    skip_ = length - header_.size();
                } else {
                    inSound_ = true;
                    keep(header_.data(), header_.size());
                }
                header_.clear();
            }
        }
        received_ += used;
        bytes += used;
        size -= used;
    }
}

foundation::Data SoundPrefix::bytes() const {
    // What ended inside a header is judged as the bytes it is.
    foundation::Data out = sound_;
    out.insert(out.end(), header_.begin(), header_.begin() + static_cast<std::ptrdiff_t>(std::min(header_.size(), limit_ - soundBytes_)));
    return out;
}

// ---- AudioQueue ----

// Tells the property listeners of running-state changes, in order, off the queue's thread: one
// background job at a time drains what is pending. It keeps this state of its own, so the queue
// may go while a listener runs (a listener may drop the last reference to the queue).
struct AudioQueue::Notifier {
    std::mutex mutex;
    std::deque<std::uint32_t> pending;
    bool draining = false;
    std::weak_ptr<AudioQueue> owner;
    std::vector<std::pair<std::uint32_t, PropertyListener>> listeners; // guarded by mutex

    static void post(const std::shared_ptr<Notifier>& self, std::uint32_t property) {
        {
            std::lock_guard lock(self->mutex);
            self->pending.push_back(property);
            if (self->draining) return;
            self->draining = true;
        }
        foundation::performInBackground([self] { drain(self); });
    }

    static void drain(const std::shared_ptr<Notifier>& self) {
        while (true) {
            std::uint32_t property;
            std::vector<PropertyListener> toTell;
            {
                std::lock_guard lock(self->mutex);
                if (self->pending.empty()) {
                    self->draining = false;
                    return;
                }
                property = self->pending.front();
                self->pending.pop_front();
                for (auto& [id, listener] : self->listeners)
                    if (id == property) toTell.push_back(listener);
            }
            auto queue = self->owner.lock();
            if (!queue) continue;
            for (auto& listener : toTell) listener(*queue, property);
            // May be the last reference: the queue's destructor then runs here.
            queue.reset();
        }
    }
};

std::shared_ptr<AudioQueue> AudioQueue::newOutput(const AudioStreamBasicDescription& format, OutputCallback callback,
                                                  OSStatus* status, std::string_view mode) {
    bool pcm = format.formatID == kAudioFormatLinearPCM && format.channelsPerFrame > 0 && format.sampleRate > 0 &&
               format.bytesPerFrame > 0;
    std::uint32_t bits = format.bitsPerChannel;
    bool isFloat = format.formatFlags & kAudioFormatFlagIsFloat;
    bool sizes = isFloat ? (bits == 32 || bits == 64) : (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    if (!pcm || !sizes || format.bytesPerFrame < format.channelsPerFrame * bits / 8) {
        if (status) *status = kAudioFileUnsupportedDataFormatError;
        return nullptr;
    }
    std::shared_ptr<AudioQueue> queue(new AudioQueue());
    queue->format_ = format;
    queue->callback_ = std::move(callback);
    queue->loop_ = &foundation::RunLoop::current();
    queue->mode_ = std::string(mode);
    queue->meters_.assign(format.channelsPerFrame, {});
    queue->notifier_ = std::make_shared<Notifier>();
    queue->notifier_->owner = queue;
    if (status) *status = kAudioNoErr;
    return queue;
}

// A change still pending finds no queue and is dropped; a listener running elsewhere holds the
// queue, so this runs only once none does (or from within the last one).
AudioQueue::~AudioQueue() { cancelTimer(); }

OSStatus AudioQueue::allocateBuffer(std::uint32_t capacity, std::shared_ptr<AudioQueueBuffer>& out,
                                    std::uint32_t packetDescriptionCapacity) {
    if (disposed_) return kAudioQueueErrDisposalPending;
    if (capacity == 0) return kAudioParamErr;
    out = std::make_shared<AudioQueueBuffer>();
    out->data.assign(capacity, 0);
    out->packetDescriptionCapacity = packetDescriptionCapacity;
    return kAudioNoErr;
}

double AudioQueue::secondsOf(const AudioQueueBuffer& buffer,
                             const std::vector<AudioStreamPacketDescription>& descriptions) const {
    double frames = 0;
    if (!descriptions.empty()) {
        for (const auto& d : descriptions) frames += d.variableFramesInPacket ? d.variableFramesInPacket : format_.framesPerPacket;
    } else {
        frames = static_cast<double>(buffer.byteSize / format_.bytesPerFrame);
    }
    return frames / format_.sampleRate;
}

std::vector<AudioQueueLevelMeterState> AudioQueue::metersOf(const AudioQueueBuffer& buffer) const {
    const std::uint32_t channels = format_.channelsPerFrame, bits = format_.bitsPerChannel,
                        bytesPerSample = bits / 8, frameBytes = format_.bytesPerFrame;
    const bool isFloat = format_.formatFlags & kAudioFormatFlagIsFloat,
               bigEndian = format_.formatFlags & kAudioFormatFlagIsBigEndian,
               isSigned = isFloat || (format_.formatFlags & kAudioFormatFlagIsSignedInteger);
    std::vector<double> sumSquares(channels, 0), peak(channels, 0);
    const std::uint32_t frames = std::min<std::uint32_t>(buffer.byteSize, buffer.capacity()) / frameBytes;
    for (std::uint32_t f = 0; f < frames; ++f) {
        const std::uint8_t* frame = buffer.data.data() + static_cast<std::size_t>(f) * frameBytes;
        for (std::uint32_t c = 0; c < channels; ++c) {
            const std::uint8_t* p = frame + c * bytesPerSample;
            std::uint64_t raw = 0;
            for (std::uint32_t i = 0; i < bytesPerSample; ++i)
                raw |= static_cast<std::uint64_t>(p[bigEndian ? i : bytesPerSample - 1 - i]) << (8 * (bytesPerSample - 1 - i));
            double v;
            if (isFloat && bits == 32) {
                std::uint32_t u = static_cast<std::uint32_t>(raw);
                float x;
                std::memcpy(&x, &u, sizeof x);
                v = x;
            } else if (isFloat) {
                double x;
                std::memcpy(&x, &raw, sizeof x);
                v = x;
            } else {
                double full = std::ldexp(1.0, static_cast<int>(bits) - 1);
                if (isSigned) {
                    std::int64_t s = static_cast<std::int64_t>(raw << (64 - bits)) >> (64 - bits);
                    v = static_cast<double>(s) / full;
                } else {
                    v = (static_cast<double>(raw) - full) / full;
                }
            }
            if (!std::isfinite(v)) v = 0;
            v = std::clamp(v, -1.0, 1.0);
            sumSquares[c] += v * v;
            peak[c] = std::max(peak[c], std::fabs(v));
        }
    }
    std::vector<AudioQueueLevelMeterState> out(channels);
    for (std::uint32_t c = 0; c < channels; ++c) {
        out[c].averagePower = frames ? static_cast<float>(std::sqrt(sumSquares[c] / frames)) : 0.0f;
        out[c].peakPower = static_cast<float>(peak[c]);
    }
    return out;
}

OSStatus AudioQueue::enqueueBuffer(const std::shared_ptr<AudioQueueBuffer>& buffer,
                                   const std::vector<AudioStreamPacketDescription>& packetDescriptions) {
    if (disposed_) return kAudioQueueErrDisposalPending;
    if (!buffer || buffer->byteSize > buffer->capacity()) return kAudioQueueErrInvalidBuffer;
    if (buffer->byteSize == 0) return kAudioQueueErrBufferEmpty;
    if (std::any_of(queued_.begin(), queued_.end(), [&](const Queued& q) { return q.buffer == buffer; }))
        return kAudioQueueErrBufferInQueue;
    Queued q;
    q.buffer = buffer;
    q.seconds = secondsOf(*buffer, packetDescriptions);
    q.meters = metersOf(*buffer);
    queued_.push_back(std::move(q));
    playNext();
    return kAudioNoErr;
}

void AudioQueue::cancelTimer() {
    if (timer_) timer_->invalidate();
    timer_.reset();
}

void AudioQueue::playNext() {
    if (!running_.load() || paused_ || playing_ || queued_.empty()) return;
    playing_ = true;
    headElapsed_ = 0;
    headStartedAt_ = foundation::Clock::now();
    {
        std::lock_guard lock(meterMutex_);
        meters_ = queued_.front().meters;
    }
    std::weak_ptr<AudioQueue> weak = weak_from_this();
    timer_ = foundation::Timer::create(queued_.front().seconds, false, [weak](foundation::Timer&) {
        if (auto q = weak.lock()) q->bufferEnded();
    });
    loop_->addTimer(timer_, mode_);
}

void AudioQueue::bufferEnded() {
    auto keep = shared_from_this();
    timer_.reset();
    if (!playing_ || queued_.empty()) return;
    playing_ = false;
    Queued done = std::move(queued_.front());
    queued_.erase(queued_.begin());
    ++buffersPlayed_;
    secondsPlayed_ += done.seconds;
    {
        std::lock_guard lock(meterMutex_);
        meters_.assign(format_.channelsPerFrame, {});
    }
    // The next buffer plays on without a gap; the played one goes back to be refilled.
    playNext();
    if (callback_) callback_(*this, done.buffer);
    if (draining_ && !playing_ && queued_.empty()) finishDrain();
}

void AudioQueue::finishDrain() {
    draining_ = false;
    paused_ = false;
    setRunning(false);
}

void AudioQueue::setRunning(bool running) {
    if (running_.exchange(running) == running) return;
    Notifier::post(notifier_, kAudioQueuePropertyIsRunning);
}

OSStatus AudioQueue::start() {
    if (disposed_) return kAudioQueueErrDisposalPending;
    setRunning(true);
    if (paused_) {
        paused_ = false;
        if (playing_) {
            // Resume the head where it was held.
            headStartedAt_ = foundation::Clock::now();
            std::weak_ptr<AudioQueue> weak = weak_from_this();
            timer_ = foundation::Timer::create(std::max(0.0, queued_.front().seconds - headElapsed_), false,
                                               [weak](foundation::Timer&) {
                                                   if (auto q = weak.lock()) q->bufferEnded();
                                               });
            loop_->addTimer(timer_, mode_);
        }
    }
    playNext();
    return kAudioNoErr;
}

OSStatus AudioQueue::pause() {
    if (disposed_) return kAudioQueueErrDisposalPending;
    if (!running_.load() || paused_) return kAudioNoErr;
    paused_ = true;
    if (playing_) {
        headElapsed_ += foundation::Clock::now().timeIntervalSince(headStartedAt_);
        cancelTimer();
    }
    return kAudioNoErr;
}

OSStatus AudioQueue::stop(bool immediate) {
    if (disposed_) return kAudioQueueErrDisposalPending;
    if (!immediate && running_.load()) {
        draining_ = true;
        if (paused_) start();
        if (!playing_ && queued_.empty()) finishDrain();
        return kAudioNoErr;
    }
    cancelTimer();
    if (playing_) secondsPlayed_ += std::min(queued_.front().seconds,
                                             headElapsed_ + (paused_ ? 0 : foundation::Clock::now().timeIntervalSince(headStartedAt_)));
    playing_ = false;
    queued_.clear();
    {
        std::lock_guard lock(meterMutex_);
        meters_.assign(format_.channelsPerFrame, {});
    }
    draining_ = false;
    paused_ = false;
    setRunning(false);
    return kAudioNoErr;
}

OSStatus AudioQueue::dispose(bool immediate) {
    if (disposed_) return kAudioQueueErrDisposalPending;
    stop(immediate);
    disposed_ = true;
    return kAudioNoErr;
}

OSStatus AudioQueue::setVolume(float gain) {
    if (disposed_) return kAudioQueueErrDisposalPending;
    volume_ = std::clamp(gain, 0.0f, 1.0f);
    return kAudioNoErr;
}

OSStatus AudioQueue::addPropertyListener(std::uint32_t propertyID, PropertyListener listener) {
    if (propertyID != kAudioQueuePropertyIsRunning) return kAudioQueueErrInvalidProperty;
    std::lock_guard lock(notifier_->mutex);
    notifier_->listeners.emplace_back(propertyID, std::move(listener));
    return kAudioNoErr;
}

OSStatus AudioQueue::removePropertyListeners(std::uint32_t propertyID) {
    std::lock_guard lock(notifier_->mutex);
    auto& l = notifier_->listeners;
    l.erase(std::remove_if(l.begin(), l.end(), [&](const auto& e) { return e.first == propertyID; }), l.end());
    return kAudioNoErr;
}

OSStatus AudioQueue::setMagicCookie(const std::vector<std::uint8_t>& cookie) {
    if (disposed_) return kAudioQueueErrDisposalPending;
    cookie_ = cookie;
    return kAudioNoErr;
}

OSStatus AudioQueue::setLevelMeteringEnabled(bool on) {
    metering_.store(on);
    return kAudioNoErr;
}

OSStatus AudioQueue::currentLevelMeters(std::vector<AudioQueueLevelMeterState>& out) const {
    if (!metering_.load()) return kAudioQueueErrInvalidProperty;
    std::lock_guard lock(meterMutex_);
    out = meters_;
    return kAudioNoErr;
}

OSStatus AudioQueue::currentLevelMetersDB(std::vector<AudioQueueLevelMeterState>& out) const {
    OSStatus status = currentLevelMeters(out);
    auto db = [](float linear) { return linear <= 1e-6f ? -120.0f : std::max(-120.0f, 20.0f * std::log10(linear)); };
    for (auto& m : out) m = {db(m.averagePower), db(m.peakPower)};
    return status;
}

double AudioQueue::secondsPlayed() const {
    double s = secondsPlayed_;
    if (playing_) s += headElapsed_ + (paused_ ? 0 : foundation::Clock::now().timeIntervalSince(headStartedAt_));
    return s;
}

} // namespace quillan::ui
