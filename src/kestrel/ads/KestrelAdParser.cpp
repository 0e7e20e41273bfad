/*
 * Turns the ad server's binary reply into the records that lookups read, and saves and restores
 * those records as an archive. parseData walks the reply chunk by chunk; each chunk method reads
 * its payload through a bounds-checked Reader and queues a step instead of touching the maps. One
 * broken bound throws, and the whole queue is dropped. Only a reply that was read to its end has
 * its steps run, in chunk order, after which the parsing phase is published and the delegate told.
 * The archive half rebuilds a parser whose images are still found through the image cache.
 */
#include "src/kestrel/ads/KestrelAdParser.h"

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "src/kestrel/KestrelAdImpression.h"
#include "src/kestrel/KestrelFileCache.h"
#include "src/kestrel/KestrelUtil.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace quillan::kestrel {

using foundation::Data;
using foundation::Dictionary;
using foundation::KeyedArchiver;
using foundation::KeyedUnarchiver;
using foundation::Value;

// ---- Helpers ----

std::unique_ptr<std::uint8_t[]> safecalloc(long long count, long long size, std::size_t limit) {
    // Null means the product overflowed or went past the limit. A count or size of zero or less
    // gives one zeroed byte, not null: 4 by 8 gives 32 bytes, 0 by 8 gives 1.
    long long bytes = 0;
    if (count > 0 && size > 0) {
        // The overflow test has to come before the comparison with the limit, as a wrapped product
        // could look small.
        if (__builtin_mul_overflow(count, size, &bytes)) return nullptr;
        if (static_cast<unsigned long long>(bytes) > limit) return nullptr;
    }
    if (bytes <= 0) bytes = 1;
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[static_cast<std::size_t>(bytes)]());
}

// Does nothing for a null pointer or a length of zero or less; a negative length cast to size_t
// would be enormous. The caller answers for the room at the destination, and the ranges must not
// overlap.
void safememcpy(void* destination, const void* source, long long length) {
    if (destination && source && length > 0) std::memcpy(destination, source, static_cast<std::size_t>(length));
}

// Reads the bytes in memory order, the first as the most significant, so the result is the same on
// hosts of either byte order. Six zero bytes followed by 01 02 give 258.
std::uint64_t ntohll(std::uint64_t value) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&value);
    std::uint64_t host = 0;
    for (int i = 0; i < 8; ++i) host = (host << 8) | b[i];
    return host;
}

// Returns the bytes from the lowest up: 0x00FF8040 gives {64, 128, 255, 0}. parseColor depends on
// this order.
std::array<int, 4> convertIntegerToRGBA(std::uint32_t value) {
    return {static_cast<int>(value & 0xFF), static_cast<int>((value >> 8) & 0xFF),
            static_cast<int>((value >> 16) & 0xFF), static_cast<int>((value >> 24) & 0xFF)};
}

// ---- Reading a chunk ----

namespace {

// A bound of the stream was broken: the reply is refused.
struct StreamViolation {
    // Completes the log line "Ad reply refused: …", so the texts are worded to follow the colon.
    std::string what;
};

} // namespace

// Reads the fields of one chunk's payload, never past it.
class KestrelAdParser::Reader {
public:
    // Borrows the payload without copying it, so the reply must stay in memory while the chunk is
    // being read.
    Reader(const std::uint8_t* bytes, std::uint32_t size) : bytes_(bytes), size_(size) {}

    // Cannot wrap below zero, because at_ moves only after need() has approved the distance and so
    // never passes size_.
    std::size_t remaining() const { return size_ - at_; }
    // Compares with what is left rather than adding n to the position, which could overflow for a
    // huge n.
    void need(std::size_t n, const char* what) const {
        if (n > remaining()) throw StreamViolation{what};
    }
    // `count` items of at least `each` bytes must fit in what is left.
    void needItems(std::uint64_t count, std::size_t each, const char* what) const {
        // Divides instead of multiplying, so a large count can't overflow: with 20 bytes left and
        // 8 per item, 2 pass and 3 are refused. `each` must not be zero. This is a lower bound
        // only; the reads that follow still check themselves.
        if (count > remaining() / each) throw StreamViolation{what};
    }
    // Big-endian, as the whole stream is: 01 2C gives 300. n may be at most 8, or the leading
    // bytes would be shifted out.
    std::uint64_t unsignedOf(std::size_t n, const char* what) {
        need(n, what);
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | bytes_[at_ + i];
        at_ += n;
        return v;
    }
    std::uint8_t u8(const char* what) { return static_cast<std::uint8_t>(unsignedOf(1, what)); }
    std::uint16_t u16(const char* what) { return static_cast<std::uint16_t>(unsignedOf(2, what)); }
    std::uint32_t u32(const char* what) { return static_cast<std::uint32_t>(unsignedOf(4, what)); }
    // The signed readers reuse the same bits in two's complement, so FF FF is -1 and not 65535.
    std::int16_t i16(const char* what) { return static_cast<std::int16_t>(u16(what)); }
    std::int32_t i32(const char* what) { return static_cast<std::int32_t>(u32(what)); }
    std::int64_t i64(const char* what) { return static_cast<std::int64_t>(unsignedOf(8, what)); }
    // A 16-bit byte count and that many UTF-8 bytes; bytes that are not UTF-8 give no string.
    std::optional<std::string> string(const char* what) {
        // The two failures differ: a length past the chunk refuses the whole reply, while bytes
        // that are not UTF-8 cost only this field.
        std::size_t n = u16(what);
        need(n, what);
        std::string_view text(reinterpret_cast<const char*>(bytes_ + at_), n);
        // Moves on before the text is checked, so that the next field starts at the right place
        // even when this one is dropped.
        at_ += n;
        if (!foundation::isValidUTF8(text)) return std::nullopt;
        return std::string(text);
    }
    // Returns a copy, which may outlive the reply's buffer.
    Data bytes(std::size_t n, const char* what) {
        need(n, what);
        Data d(bytes_ + at_, bytes_ + at_ + n);
        at_ += n;
        return d;
    }

private:
    const std::uint8_t* bytes_;
    std::uint32_t size_;
    std::size_t at_ = 0;
};

namespace {

// A colour as the platform describes one: its space and components.
std::string describeColor(const std::optional<ui::Color>& color) {
    // Used for the log lines only. Fewer than four components print as "(null)", since the format
    // below indexes four.
    if (!color) return "(null)";
    const auto& k = color->components();
    if (k.size() < 4) return "(null)";
    return foundation::stringWithFormat("UIDeviceRGBColorSpace %g %g %g %g", double(k[0]), double(k[1]), double(k[2]),
                                        double(k[3]));
}

// Smallest sizes of repeated items, so a count that cannot fit is refused before any work.
constexpr std::size_t kMinAdBytes = 8 + 8 + 2 + 2 + 8 + 8 + 1;
// An empty name (its 2-byte length), the ad block id and the theme id: 4 bytes.
constexpr std::size_t kMinHookBytes = 2 + 1 + 1;
constexpr std::size_t kMinImageInfoBytes = 8 + 2;
// A 16-bit key and a 64-bit value, so 10 bytes for each pair in a hook info entry.
constexpr std::size_t kMinHookEntryBytes = 2 + 8;
// An empty font name, a 16-bit size and a 32-bit colour, 8 bytes together, in the order
// parseFontSizeColor reads them.
constexpr std::size_t kMinTextStyleBytes = 2 + 2 + 4;
// Id, empty sell message, two image ids and three text styles: 1 + 2 + 8 + 8 + 24 = 43 bytes.
constexpr std::size_t kMinThemeBytes = 1 + 2 + 8 + 8 + 3 * kMinTextStyleBytes;
// The dimensions and locations in one theme extension, each a pair of 32-bit numbers. It must
// match the number of parseDimension and parseLocation calls in processAdThemeExtensionChunk.
constexpr std::size_t kLayoutBlocks = 18;
// 1 + 24 + 18 * 8 = 169 bytes.
constexpr std::size_t kMinThemeExtensionBytes = 1 + 3 * kMinTextStyleBytes + kLayoutBlocks * 8;

} // namespace

// ---- The parser ----

KestrelAdParser::KestrelAdParser() = default;

// The parser holds the delegate weakly and so never keeps it alive; null means none was set or it
// is gone. The mutex is needed because a weak_ptr must not be read while another thread assigns
// it.
std::shared_ptr<KestrelAdDelegate> KestrelAdParser::adDelegate() const {
    std::lock_guard lock(delegateMutex_);
    return adDelegate_.lock();
}

void KestrelAdParser::setAdDelegate(std::weak_ptr<KestrelAdDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    adDelegate_ = std::move(delegate);
}

// May be called from any thread: the message itself is passed to the main thread.
void KestrelAdParser::tellDelegate(bool available) {
    std::weak_ptr<KestrelAdDelegate> delegate;
    {
        // Only the copy is made under the lock. The delegate is called without it and may
        // therefore set another delegate from inside the message.
        std::lock_guard lock(delegateMutex_);
        if (adDelegate_.expired()) return;
        delegate = adDelegate_;
    }
    foundation::performOnMainThread(
        [delegate, available] {
            // Looked up again here, since the delegate may have died between the posting and this
            // call.
            auto d = delegate.lock();
            if (!d) return;
            guardedCall([&] {
                if (available) d->dataAvailable();
                else d->dataUnavailable();
            });
        },
        false);
}

// Reads 0xAARRGGBB and ignores the top byte: the colour is always opaque. 0x00FF8040 gives red
// 1.0, green 128/255 (about 0.50) and blue 64/255 (about 0.25).
ui::Color KestrelAdParser::parseColor(std::uint32_t value) {
    auto rgba = convertIntegerToRGBA(value);
    return ui::Color::rgb(static_cast<float>(rgba[2] / 255.0), static_cast<float>(rgba[1] / 255.0),
                          static_cast<float>(rgba[0] / 255.0), 1.0f);
}

// All or nothing: a null, empty, oversized or malformed reply changes no record and ends in
// dataUnavailable. A good one is merged into what earlier replies left, replacing only the entries
// it names again.
bool KestrelAdParser::parseData(const Data* data) {
    KESTREL_DEBUG("Kestrel: %d bytes passed to adParser", data ? static_cast<int>(data->size()) : 0);
    if (data && !data->empty() && data->size() <= std::numeric_limits<std::uint32_t>::max() &&
        processTaggedFile({static_cast<std::uint32_t>(data->size()), data->data()})) {
        // The queue is taken over before it is run, so staged_ is already empty while the steps
        // work and their captured records are freed when this scope ends.
        std::vector<Step> steps;
        steps.swap(staged_);
        // Chunk order is kept on purpose: hook info needs its hook, and a theme extension its
        // theme, to be in the maps by then.
        for (auto& step : steps) step(*this);
        KESTREL_DEBUG("Kestrel: Finished parsing ad data");
        // Published last: a reader that sees the phase sees every record written before it.
        setAdParsingPhase(1);
        tellDelegate(true);
        return true;
    }
    tellDelegate(false);
    return false;
}

// Reads and checks the whole reply but only fills staged_; parseData applies it. Zero bytes would
// pass as a valid reply with no steps, which is why parseData turns empty data away first.
bool KestrelAdParser::processTaggedFile(UnicodeString file) {
    // The limits count for one reply as a whole, across its chunks, so they start from zero here
    // and not in the chunk methods.
    staged_.clear();
    decodedPixels_ = 0;
    hooksInReply_ = 0;
    adsInReply_ = 0;
    try {
        if (file.length > kMaximumReplyLength)
            throw StreamViolation{"it is " + std::to_string(file.length) + " bytes long, more than the " +
                                  std::to_string(kMaximumReplyLength) + " a reply may be"};
        std::size_t offset = 0;
        while (offset < file.length) {
            // A header is 6 bytes, a 16-bit tag and a 32-bit payload size. One to five stray bytes
            // after the last chunk therefore refuse the reply.
            if (file.length - offset < 6) throw StreamViolation{"chunk header cut short"};
            const std::uint8_t* head = file.bytes + offset;
            auto tag = static_cast<std::uint16_t>((head[0] << 8) | head[1]);
            std::uint32_t size = (std::uint32_t(head[2]) << 24) | (std::uint32_t(head[3]) << 16) |
                                 (std::uint32_t(head[4]) << 8) | std::uint32_t(head[5]);
            // The header test above guarantees that this subtraction can't wrap, and adding size
            // to the offset instead could overflow. With 20 bytes left from the header on, a
            // payload may have up to 14.
            if (size > file.length - offset - 6) throw StreamViolation{"chunk past the end of the reply"};
            processTaggedFileChunk(static_cast<std::int16_t>(tag), size, head + 6);
            // Advances by the declared size, not by what the chunk method read, so extra bytes at
            // the end of a payload are passed over. A size of 5 puts the next header 11 bytes on.
            offset += 6 + static_cast<std::size_t>(size);
        }
    } catch (const StreamViolation& violation) {
        // Steps queued by the good chunks before the broken one are dropped as well. Other
        // exceptions are not caught here.
        KESTREL_DEBUG("Kestrel: Ad reply refused: %s", violation.what.c_str());
        staged_.clear();
        return false;
    }
    return true;
}

void KestrelAdParser::processTaggedFileChunk(std::int16_t tag, std::uint32_t size, const std::uint8_t* block) {
    // Compared as unsigned, since a tag with its top bit set would be negative as an int16_t and
    // miss its constant.
    switch (static_cast<std::uint16_t>(tag)) {
    case kTagVersion: return processVersionChunk(size, block);
    case kTagAdBlock: return processAdChunk(size, block);
    case kTagImages: return processImageChunk(size, block);
    case kTagHooks: return processHookChunk(size, block);
    case kTagEndOfMessage: return processEndOfMessageChunk(size, block);
    case kTagError: return processErrorChunk(size, block);
    case kTagThemes: return processAdThemeChunk(size, block);
    case kTagAuxImageInfo: return processAuxImageInfoChunk(size, block);
    case kTagProperties: return processPropertyChunk(size, block);
    case kTagAuxHookInfo: return processAuxHookInfoChunk(size, block);
    case kTagThemeExtension: return processAdThemeExtensionChunk(size, block);
    default:
        // 0x0104, 0x0105, 0x010B and anything unknown are passed over by their length.
        KESTREL_DEBUG("Kestrel: Skipping unrecognized ad tag %x\n", static_cast<unsigned>(static_cast<std::uint16_t>(tag)));
        return;
    }
}

void KestrelAdParser::processVersionChunk(std::uint32_t size, const std::uint8_t* block) {
    // A payload shorter than 4 bytes throws, and with it goes the whole reply.
    Reader r(block, size);
    std::int32_t version = r.i32("version");
    KESTREL_DEBUG("Kestrel: Parse ad version[%d]", version);
    // Captured by value, because the payload may no longer be there when the step runs. Every step
    // in these methods owns its data in the same way.
    staged_.push_back([version](KestrelAdParser& p) { p.versionId_ = version; });
}

void KestrelAdParser::processAdChunk(std::uint32_t size, const std::uint8_t* block) {
    Reader r(block, size);
    std::uint8_t blockId = r.u8("ad block id");
    std::uint16_t count = r.u16("ad count");
    KESTREL_DEBUG("Kestrel: Parse adBlockId[%u]", blockId);
    // Checked before reserve() so that a false count can't claim memory. An ad takes at least 37
    // bytes, so a count of 3 needs 111 bytes after the 3 already read.
    r.needItems(count, kMinAdBytes, "ads past their chunk");
    // Added up over all ad chunks, so splitting the ads among several chunks doesn't raise the
    // limit.
    adsInReply_ += count;
    if (adsInReply_ > kMaximumAdsPerReply)
        throw StreamViolation{"it holds more than " + std::to_string(kMaximumAdsPerReply) + " ads"};
    AdBlock ads;
    ads.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        auto ad = std::make_shared<KestrelAd>();
        // The reads from here on follow the stream's field order. Moving one shifts every value
        // after it.
        ad->setAdId(r.i64("ad id"));
        KESTREL_DEBUG("Kestrel: Parse ad adId[%s]", describeNumber(ad->adId()).c_str());
        ad->setProjectId(r.i64("project id"));
        KESTREL_DEBUG("Kestrel: Parse ad projectId[%s]", describeNumber(ad->projectId()).c_str());
        ad->setAdText(r.string("ad text"));
        KESTREL_DEBUG("Kestrel: Parse ad text[%s]", shown(ad->adText()));
        ad->setAdvertiser(r.string("advertiser"));
        KESTREL_DEBUG("Kestrel: Parse ad advertiser[%s]", shown(ad->advertiser()));
        ad->setCanvasId(r.i64("canvas id"));
        KESTREL_DEBUG("Kestrel: Parse ad canvasId[%s]", describeNumber(ad->canvasId()).c_str());
        ad->setImageId(r.i64("image id"));
        KESTREL_DEBUG("Kestrel: Parse ad imageId[%s]", describeNumber(ad->imageId()).c_str());
        // The size is one byte, so a cookie has at most 255 bytes; zero gives an empty one.
        std::uint8_t cookieSize = r.u8("cookie size");
        ad->setAdCookieSize(cookieSize);
        KESTREL_DEBUG("Kestrel: Parse ad cookie size[%u]", cookieSize);
        ad->setAdCookie(r.bytes(cookieSize, "cookie"));
        KESTREL_DEBUG("Kestrel: Parse ad cookie[<%s>]", ad->adCookieString().c_str());
        ads.push_back(std::move(ad));
    }
    // Mutable because the ads are moved out when the step runs, which it does just once.
    staged_.push_back([blockId, ads = std::move(ads)](KestrelAdParser& p) mutable {
        // The block replaces an earlier one of its id; each ad's image is pulled into memory.
        auto& stored = p.adBlockMap_[blockId];
        // Two chunks with the same block id don't add up: the later one wins. A chunk with no ads
        // leaves an empty block, for which the lookups return nothing.
        stored.clear();
        for (auto& ad : ads) {
            // The reply need not send a picture that is already cached; this brings it into the
            // memory map. Pictures from an earlier image chunk of the same reply are stored by
            // now.
            p.cachedImageToMemory(ad->imageId());
            KESTREL_DEBUG("Kestrel: Parsed ad[%s] added to map at key[%u]", describeNumber(ad->adId()).c_str(), blockId);
            stored.push_back(std::move(ad));
        }
    });
}

void KestrelAdParser::processImageChunk(std::uint32_t size, const std::uint8_t* block) {
    Reader r(block, size);
    // No needItems here: the list grows only as records are really read, and a count that is too
    // high ends in a violation at the first missing field.
    std::uint16_t count = r.u16("image count");
    std::vector<std::shared_ptr<KestrelAdImage>> images;
    for (std::uint16_t i = 0; i < count; ++i) {
        std::int64_t id = r.i64("image id");
        KESTREL_DEBUG("Kestrel: Parse image imageId[%lld]", static_cast<long long>(id));
        if (id < 0) {
            KESTREL_DEBUG("Kestrel: Skip processing image block with bad imageId[%lld]", static_cast<long long>(id));
            // Stops instead of continuing, because this record's other fields are still unread and
            // would be taken for the next record. The images before it are kept, and the caller
            // skips the rest of the chunk by its length.
            break;
        }
        auto record = std::make_shared<KestrelAdImage>();
        record->setImageId(id);
        // Width and height are stored as the server states them; the pixel limit below counts the
        // decoded picture's own measures.
        record->setWidth(static_cast<std::int32_t>(r.u32("image width")));
        KESTREL_DEBUG("Kestrel: Parse image width[%s]", describeNumber(record->width()).c_str());
        record->setHeight(static_cast<std::int32_t>(r.u32("image height")));
        KESTREL_DEBUG("Kestrel: Parse image height[%s]", describeNumber(record->height()).c_str());
        record->setMimeFormat(r.string("image format"));
        KESTREL_DEBUG("Kestrel: Parse image mimeFormat[%s]", shown(record->mimeFormat()));
        std::uint32_t dataSize = r.u32("image data size");
        // The size is a signed 32-bit number where it is kept: one that does not fit is no size.
        if (dataSize > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
            throw StreamViolation{"image data size out of range"};
        record->setImageDataSize(static_cast<std::int32_t>(dataSize));
        KESTREL_DEBUG("Kestrel: Parse image dataSize[%u]", dataSize);
        Data bytes = r.bytes(dataSize, "image data");
        // What is left of the reply's pixels bounds this picture before it is decoded.
        foundation::Error error;
        // The decoder gets only what earlier pictures of this reply have left over: were the
        // budget 100 pixels and 60 used, this one could have 40.
        auto image = ui::Image::decode(bytes, &error, kMaxDecodedPixelsPerReply - decodedPixels_);
        // Only a picture that is too large refuses the reply. One that fails to decode for another
        // reason keeps its record without a picture, and getImage treats it as not found.
        if (!image && error.domain == ui::kImageErrorDomain && error.code == ui::kImageErrorTooLarge)
            throw StreamViolation{"its images decode to more than " + std::to_string(kMaxDecodedPixelsPerReply) + " pixels"};
        // Widened to 64 bits before the multiplication, so the product isn't formed in a narrower
        // type.
        if (image) decodedPixels_ += static_cast<std::uint64_t>(image->pixelWidth()) * image->pixelHeight();
        record->setImage(std::move(image));
        images.push_back(std::move(record));
    }
    staged_.push_back([images = std::move(images)](KestrelAdParser& p) {
        auto cache = KestrelImageCache::instance();
        for (const auto& record : images) {
            std::int64_t id = *record->imageId();
            // Id 0 is read like the others to keep the position right but is never stored, in line
            // with the lookups, where an id below 1 stands for no picture.
            if (id <= 0) {
                KESTREL_DEBUG("Kestrel: Parsed image with imageId[%lld] not added to map", static_cast<long long>(id));
                continue;
            }
            // Memory map and cache are given the same record. The map serves this parser; the
            // cache lets getImage find the picture from a restored parser, whose own map starts
            // empty.
            p.imageMap_[id] = record;
            if (cache) cache->save(record, id);
            KESTREL_DEBUG("Kestrel: Parsed image[%lld] added to map at key[%lld]", static_cast<long long>(id),
                          static_cast<long long>(id));
        }
    });
}

void KestrelAdParser::processHookChunk(std::uint32_t size, const std::uint8_t* block) {
    Reader r(block, size);
    std::uint32_t count = r.u32("hook count");
    // The count has 32 bits, so this test must come before reserve(): a hook needs at least 4
    // bytes, and 400 bytes left allow 100 hooks at most.
    r.needItems(count, kMinHookBytes, "hooks past their chunk");
    // Counted over all hook chunks of the reply, like the ads.
    hooksInReply_ += count;
    if (hooksInReply_ > kMaximumHooksPerReply)
        throw StreamViolation{"it names more than " + std::to_string(kMaximumHooksPerReply) + " hooks"};
    std::vector<std::shared_ptr<KestrelAdHook>> hooks;
    hooks.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        auto hook = std::make_shared<KestrelAdHook>();
        hook->setName(r.string("hook name"));
        KESTREL_DEBUG("Kestrel: Parse hook name[%s]", shown(hook->name()));
        hook->setAdBlockId(r.u8("hook ad block id"));
        KESTREL_DEBUG("Kestrel: Parse hook adBlockId[%s]", describeNumber(hook->adBlockId()).c_str());
        hook->setThemeId(r.u8("hook theme id"));
        KESTREL_DEBUG("Kestrel: Parse hook themeId[%s]", describeNumber(hook->themeId()).c_str());
        // A name that is not text can key nothing.
        if (hook->name()) hooks.push_back(std::move(hook));
    }
    staged_.push_back([hooks = std::move(hooks)](KestrelAdParser& p) {
        for (const auto& hook : hooks) {
            // Replaces the whole hook object of that name. A click action set by an earlier reply
            // goes with the old one until a hook info chunk sets it again.
            p.hookMap_[*hook->name()] = hook;
            KESTREL_DEBUG("Kestrel: Parsed hook[%s] added to map at key[%s]", hook->name()->c_str(), hook->name()->c_str());
        }
    });
}

void KestrelAdParser::processEndOfMessageChunk(std::uint32_t, const std::uint8_t*) {
    // Saves what the steps before it have stored; a chunk placed after this one in the reply would
    // not be in the archive.
    staged_.push_back([](KestrelAdParser& p) {
        KESTREL_DEBUG("Kestrel: Parse end of message");
        auto files = KestrelFileCache::instance();
        if (!files) return;
        // The lock gives null when no shared_ptr owns this parser; then only the images are saved.
        if (auto self = p.weak_from_this().lock()) files->save(self, kArchivePrefix);
        if (auto images = KestrelImageCache::instance()) files->save(images, KestrelImageCache::kArchivePrefix);
    });
}

void KestrelAdParser::processErrorChunk(std::uint32_t size, const std::uint8_t* block) {
    Reader r(block, size);
    // The values are just logged, but reading them still checks the chunk's bounds.
    std::int16_t code = r.i16("error code");
    auto text = r.string("error text");
    KESTREL_DEBUG("Kestrel: Parse errorCode[%d]", code);
    KESTREL_DEBUG("Kestrel: Parse error[%s]", shown(text));
    // Queued like any other step, so it runs only if the rest of the reply is well formed.
    staged_.push_back([](KestrelAdParser& p) { p.tellDelegate(false); });
}

// Reads the font name, a signed 16-bit size and a 32-bit colour, in that order. `name` serves the
// log only. A font name that is not UTF-8 leaves the font unset.
void KestrelAdParser::parseFontSizeColor(KestrelAdTextStyle& style, Reader& r, const char* name) {
    style.setFont(r.string("text style font"));
    KESTREL_DEBUG("Kestrel: Parse theme font[%s]", shown(style.font()));
    style.setFontSize(r.i16("text style size"));
    KESTREL_DEBUG("Kestrel: Parse theme size[%s]", describeNumber(style.fontSize()).c_str());
    style.setFontColor(parseColor(r.u32("text style colour")));
    KESTREL_DEBUG("Kestrel: Parse theme color[%s]", describeColor(style.fontColor()).c_str());
    // And the style's own lines, named after the property it fills.
    KESTREL_DEBUG("Kestrel: Parse theme %s.font[%s]", name, shown(style.font()));
    KESTREL_DEBUG("Kestrel: Parse theme %s.size[%s]", name, describeNumber(style.fontSize()).c_str());
    KESTREL_DEBUG("Kestrel: Parse theme %s.color[%s]", name, describeColor(style.fontColor()).c_str());
}

// Two signed 32-bit numbers, width first: 00 00 01 40 00 00 00 30 gives 320 by 48. Negative values
// are accepted as they come.
void KestrelAdParser::parseDimension(KestrelAdDimension& dimension, Reader& r, const char* name) {
    KESTREL_DEBUG("Kestrel: Parsing %s dimension", name);
    dimension.setWidth(r.i32("dimension width"));
    KESTREL_DEBUG("Kestrel: Parse dimension width[%d]", *dimension.width());
    dimension.setHeight(r.i32("dimension height"));
    KESTREL_DEBUG("Kestrel: Parse dimension height[%d]", *dimension.height());
}

// Same 8 bytes as a dimension, x before y. The layout constant kLayoutBlocks counts both kinds
// alike.
void KestrelAdParser::parseLocation(KestrelAdLocation& location, Reader& r, const char* name) {
    KESTREL_DEBUG("Kestrel: Parsing %s location", name);
    location.setX(r.i32("location x"));
    KESTREL_DEBUG("Kestrel: Parse location x[%d]", *location.x());
    location.setY(r.i32("location y"));
    KESTREL_DEBUG("Kestrel: Parse location y[%d]", *location.y());
}

void KestrelAdParser::processAdThemeChunk(std::uint32_t size, const std::uint8_t* block) {
    Reader r(block, size);
    std::uint8_t count = r.u8("theme count");
    // The count is a single byte, so at most 255 themes of at least 43 bytes each; this refuses a
    // count that can't fit before any theme is built.
    r.needItems(count, kMinThemeBytes, "themes past their chunk");
    std::vector<std::shared_ptr<KestrelAdTheme>> themes;
    for (unsigned i = 0; i < count; ++i) {
        auto theme = std::make_shared<KestrelAdTheme>();
        theme->setThemeId(r.u8("theme id"));
        KESTREL_DEBUG("Kestrel: Parse theme themeId[%s]", describeNumber(theme->themeId()).c_str());
        theme->setSellMessage(r.string("sell message"));
        KESTREL_DEBUG("Kestrel: Parse theme sellMessage[%s]", shown(theme->sellMessage()));
        theme->setPortraitAdImageId(r.i64("portrait image id"));
        KESTREL_DEBUG("Kestrel: Parse theme portraitImageId[%s]", describeNumber(theme->portraitAdImageId()).c_str());
        theme->setLandscapeAdImageId(r.i64("landscape image id"));
        KESTREL_DEBUG("Kestrel: Parse image landscapeImageId[%s]", describeNumber(theme->landscapeAdImageId()).c_str());
        // Dereferenced without a test: a new KestrelAdTheme has to come with its text styles
        // already made. Only the portrait fonts are here; the landscape fonts and all positions
        // come in the theme extension chunk.
        parseFontSizeColor(*theme->portraitSellMessageTextStyle(), r, "portraitSellMessageTextStyle");
        parseFontSizeColor(*theme->portraitAppNameTextStyle(), r, "portraitAppNameTextStyle");
        parseFontSizeColor(*theme->portraitAdvertiserTextStyle(), r, "portraitAdvertiserTextStyle");
        themes.push_back(std::move(theme));
    }
    staged_.push_back([themes = std::move(themes)](KestrelAdParser& p) {
        for (const auto& theme : themes) {
            p.cachedImageToMemory(theme->portraitAdImageId());
            p.cachedImageToMemory(theme->landscapeAdImageId());
            // A theme sent again replaces the old object, including the layout an extension had
            // put in it, so its extension has to follow it anew.
            p.themeMap_[*theme->themeId()] = theme;
            KESTREL_DEBUG("Kestrel: Parsed theme[%u] added to map at key[%u]", *theme->themeId(), *theme->themeId());
        }
    });
}

void KestrelAdParser::processAuxImageInfoChunk(std::uint32_t size, const std::uint8_t* block) {
    Reader r(block, size);
    std::uint32_t count = r.u32("image info count");
    // Each entry has a fixed 10 bytes, so this test already covers every read in the loop.
    r.needItems(count, kMinImageInfoBytes, "image info past its chunk");
    std::vector<std::pair<std::int64_t, std::int16_t>> entries;
    entries.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::int64_t id = r.i64("image info id");
        KESTREL_DEBUG("Kestrel: Parse imageInfo imageId[%lld]", static_cast<long long>(id));
        std::int16_t code = r.i16("image info code");
        KESTREL_DEBUG("Kestrel: Parse imageInfo imageCode[%d]", code);
        entries.emplace_back(id, code);
    }
    staged_.push_back([entries = std::move(entries)](KestrelAdParser& p) {
        for (const auto& [id, code] : entries) {
            p.cachedImageToMemory(id);
            // If a code occurs twice the later id wins. The code is entered even when the cache
            // has no such picture yet, because getImage looks again at lookup time.
            p.imageCodeMap_[code] = id;
            KESTREL_DEBUG("Kestrel: Parsed imageId[%lld] added to map at imageCode[%d]", static_cast<long long>(id), code);
        }
    });
}

void KestrelAdParser::processPropertyChunk(std::uint32_t size, const std::uint8_t* block) {
    // The first 16-bit field is read and dropped, and the rotation property is only logged; both
    // reads are needed to reach the fields after them.
    Reader r(block, size);
    (void)r.u16("properties");
    unsigned rotation = r.u16("banner rotation property");
    KESTREL_DEBUG("Kestrel: Parse property bannerRotationProperty[%u]", rotation);
    std::int32_t delay = r.i32("banner rotation delay");
    std::int64_t timestamp = r.i64("cache update timestamp");
    // The byte is reinterpreted as signed: 0xFF becomes -1, and 127 is the highest value.
    auto portraitMax = static_cast<std::int8_t>(r.u8("portrait ads max shown"));
    auto landscapeMax = static_cast<std::int8_t>(r.u8("landscape ads max shown"));
    auto portraitText = r.string("portrait ads shown at start");
    auto landscapeText = r.string("landscape ads shown at start");
    KESTREL_DEBUG("Kestrel: Parse property bannerRotationDelaySeconds[%d]", delay);
    KESTREL_DEBUG("Kestrel: Parsed property cacheUpdateTimestamp[%lld]", static_cast<long long>(timestamp));
    KESTREL_DEBUG("Kestrel: Parsed property portraitAdsMaxShown[%d]", portraitMax);
    KESTREL_DEBUG("Kestrel: Parsed property landscapeAdsMaxShown[%d]", landscapeMax);
    KESTREL_DEBUG("Kestrel: Parsed property portraitAdsShownAtStart[%s]", shown(portraitText));
    KESTREL_DEBUG("Kestrel: Parsed property landscapeAdsShownAtStart[%s]", shown(landscapeText));
    // These two numbers travel as text. Text that is missing, not UTF-8 or not a number gives an
    // empty optional, which the step passes on instead of refusing the reply.
    auto number = [](const std::optional<std::string>& text) -> std::optional<float> {
        if (!text) return std::nullopt;
        auto value = KestrelUtil::convertStrToNum(*text);
        if (!value) return std::nullopt;
        return static_cast<float>(*value);
    };
    // These settings belong to the process and not to one parser, hence the unused parameter. They
    // too change only once the whole reply has been accepted.
    staged_.push_back([=, portraitAtStart = number(portraitText), landscapeAtStart = number(landscapeText)](KestrelAdParser&) {
        KestrelAdProperties::setBannerRefreshInSeconds(delay);
        // Must precede the cache update, which reads the timestamp back from the properties.
        KestrelAdProperties::setCacheUpdateTimestamp(timestamp);
        if (auto cache = KestrelImageCache::instance())
            cache->setCacheUpdateTimestamp(KestrelAdProperties::getCacheUpdateTimestamp());
        KestrelAdProperties::setPortraitAdsMaxShown(portraitMax);
        KestrelAdProperties::setLandscapeAdsMaxShown(landscapeMax);
        KestrelAdProperties::setPortraitAdsShownAtStart(portraitAtStart);
        KestrelAdProperties::setLandscapeAdsShownAtStart(landscapeAtStart);
    });
}

void KestrelAdParser::processAuxHookInfoChunk(std::uint32_t size, const std::uint8_t* block) {
    Reader r(block, size);
    std::uint16_t count = r.u16("hook info count");
    std::vector<std::pair<std::optional<std::string>, std::vector<std::int64_t>>> entries;
    // Entries vary in length, so the outer count isn't checked ahead; the reads stop a count that
    // is too high.
    for (std::uint16_t i = 0; i < count; ++i) {
        auto name = r.string("hook info name");
        std::uint16_t pairs = r.u16("hook info entry count");
        r.needItems(pairs, kMinHookEntryBytes, "hook info past its chunk");
        std::vector<std::int64_t> clickActions;
        for (std::uint16_t k = 0; k < pairs; ++k) {
            std::uint16_t key = r.u16("hook info key");
            std::int64_t value = r.i64("hook info value");
            // Pairs with other keys are read to keep the position and then ignored.
            if (key == kClickActionKey) clickActions.push_back(value);
        }
        // An entry without a usable name or without a click action would change nothing, so it
        // isn't queued.
        if (name && !clickActions.empty()) entries.emplace_back(std::move(name), std::move(clickActions));
    }
    staged_.push_back([entries = std::move(entries)](KestrelAdParser& p) {
        for (const auto& [name, actions] : entries) {
            // Looks in the map as it stands when the step runs: the hook must come from an earlier
            // chunk or an earlier reply. Unlike hookWithName there is no fallback entry; an
            // unknown name is skipped.
            auto it = p.hookMap_.find(*name);
            if (it == p.hookMap_.end()) continue;
            for (std::int64_t action : actions) {
                // With several actions the last one stays: 5 followed by 9 leaves 9.
                it->second->setClickAction(action);
                KESTREL_DEBUG("Kestrel: Parse hook[%s] clickAction[%lld]", name->c_str(), static_cast<long long>(action));
            }
        }
    });
}

void KestrelAdParser::processAdThemeExtensionChunk(std::uint32_t size, const std::uint8_t* block) {
    Reader r(block, size);
    std::uint8_t count = r.u8("theme extension count");
    // Two extensions need at least 338 bytes after the count.
    r.needItems(count, kMinThemeExtensionBytes, "theme extensions past their chunk");
    // Read into a scratch theme; applied to the theme of that id, when one exists by then.
    std::vector<std::shared_ptr<KestrelAdTheme>> extensions;
    for (unsigned i = 0; i < count; ++i) {
        auto ext = std::make_shared<KestrelAdTheme>();
        ext->setThemeId(r.u8("theme extension id"));
        parseFontSizeColor(*ext->landscapeSellMessageTextStyle(), r, "landscapeSellMessageTextStyle");
        parseFontSizeColor(*ext->landscapeAppNameTextStyle(), r, "landscapeAppNameTextStyle");
        parseFontSizeColor(*ext->landscapeAdvertiserTextStyle(), r, "landscapeAdvertiserTextStyle");
        // The 18 layout blocks follow in a fixed order with nothing in the stream to name them.
        // Swapping two of these lines would put values in the wrong property without any error.
        parseDimension(*ext->portraitAdDimension(), r, "portrait ad");
        parseDimension(*ext->portraitAppImageDimension(), r, "portrait app image");
        parseLocation(*ext->portraitAppImageLocation(), r, "portrait app image");
        parseDimension(*ext->landscapeAdDimension(), r, "landscape ad");
        parseDimension(*ext->landscapeAppImageDimension(), r, "landscape app image");
        parseLocation(*ext->landscapeAppImageLocation(), r, "landscape app image");
        parseLocation(*ext->portraitSellMessageTextStyle()->location(), r, "portrait sell message");
        parseLocation(*ext->portraitAppNameTextStyle()->location(), r, "portrait app name");
        parseLocation(*ext->portraitAdvertiserTextStyle()->location(), r, "portrait advertiser");
        parseDimension(*ext->portraitSellMessageTextStyle()->dimension(), r, "portrait sell message");
        parseDimension(*ext->portraitAppNameTextStyle()->dimension(), r, "portrait sell message");
        parseDimension(*ext->portraitAdvertiserTextStyle()->dimension(), r, "portrait sell message");
        parseLocation(*ext->landscapeSellMessageTextStyle()->location(), r, "landscape sell message");
        parseLocation(*ext->landscapeAppNameTextStyle()->location(), r, "landscape app name");
        parseLocation(*ext->landscapeAdvertiserTextStyle()->location(), r, "landscape advertiser");
        parseDimension(*ext->landscapeSellMessageTextStyle()->dimension(), r, "landscape sell message");
        parseDimension(*ext->landscapeAppNameTextStyle()->dimension(), r, "landscape app name");
        parseDimension(*ext->landscapeAdvertiserTextStyle()->dimension(), r, "landscape advertiser");
        extensions.push_back(std::move(ext));
    }
    // Copies values into the theme already stored instead of replacing it, so the sell message,
    // image ids and portrait fonts from the theme chunk remain, and whoever holds the theme sees
    // the new layout.
    staged_.push_back([extensions = std::move(extensions)](KestrelAdParser& p) {
        // `to` is a reference, so a style created here reaches the caller's variable. With `font`
        // false only position and size are copied: the scratch theme's portrait styles have had no
        // font read into them.
        auto copyStyle = [](const KestrelAdTheme::Style& from, KestrelAdTheme::Style& to, bool font) {
            if (!to) to = std::make_shared<KestrelAdTextStyle>();
            if (font) {
                to->setFont(from->font());
                to->setFontSize(from->fontSize());
                to->setFontColor(from->fontColor());
            }
            if (!to->location()) to->setLocation(std::make_shared<KestrelAdLocation>());
            if (!to->dimension()) to->setDimension(std::make_shared<KestrelAdDimension>());
            *to->location() = *from->location();
            *to->dimension() = *from->dimension();
        };
        // Here `to` is a copy of the pointer, so an object made for a missing property has to be
        // handed to the theme through `set`. The last line copies the values, which keeps the
        // scratch theme and the real one from sharing objects.
        auto copyInto = [](auto from, auto to, auto set) {
            if (!to) {
                to = std::make_shared<typename decltype(to)::element_type>();
                set(to);
            }
            *to = *from;
        };
        for (const auto& ext : extensions) {
            // An extension whose theme isn't known at this point is dropped; it isn't kept for a
            // theme that arrives later.
            auto it = p.themeMap_.find(*ext->themeId());
            if (it == p.themeMap_.end()) continue;
            KestrelAdTheme& theme = *it->second;
            // One getter reads both the scratch theme and the real one. The setter afterwards
            // matters when the theme had no such style and copyStyle has just created it in
            // `target`.
            auto style = [&](KestrelAdTheme::Style (KestrelAdTheme::*get)() const,
                             void (KestrelAdTheme::*set)(KestrelAdTheme::Style), bool font) {
                KestrelAdTheme::Style target = (theme.*get)();
                copyStyle((*ext.*get)(), target, font);
                (theme.*set)(target);
            };
            style(&KestrelAdTheme::landscapeSellMessageTextStyle, &KestrelAdTheme::setLandscapeSellMessageTextStyle, true);
            style(&KestrelAdTheme::landscapeAppNameTextStyle, &KestrelAdTheme::setLandscapeAppNameTextStyle, true);
            style(&KestrelAdTheme::landscapeAdvertiserTextStyle, &KestrelAdTheme::setLandscapeAdvertiserTextStyle, true);
            // False for the three portrait styles, to leave the fonts set by processAdThemeChunk
            // as they are.
            style(&KestrelAdTheme::portraitSellMessageTextStyle, &KestrelAdTheme::setPortraitSellMessageTextStyle, false);
            style(&KestrelAdTheme::portraitAppNameTextStyle, &KestrelAdTheme::setPortraitAppNameTextStyle, false);
            style(&KestrelAdTheme::portraitAdvertiserTextStyle, &KestrelAdTheme::setPortraitAdvertiserTextStyle, false);
            copyInto(ext->portraitAdDimension(), theme.portraitAdDimension(), [&](auto v) { theme.setPortraitAdDimension(v); });
            copyInto(ext->portraitAppImageDimension(), theme.portraitAppImageDimension(),
                     [&](auto v) { theme.setPortraitAppImageDimension(v); });
            copyInto(ext->portraitAppImageLocation(), theme.portraitAppImageLocation(),
                     [&](auto v) { theme.setPortraitAppImageLocation(v); });
            copyInto(ext->landscapeAdDimension(), theme.landscapeAdDimension(), [&](auto v) { theme.setLandscapeAdDimension(v); });
            copyInto(ext->landscapeAppImageDimension(), theme.landscapeAppImageDimension(),
                     [&](auto v) { theme.setLandscapeAppImageDimension(v); });
            copyInto(ext->landscapeAppImageLocation(), theme.landscapeAppImageLocation(),
                     [&](auto v) { theme.setLandscapeAppImageLocation(v); });
            KESTREL_DEBUG("Kestrel: Parse theme complete[%u]", *ext->themeId());
        }
    });
}

// A missing id, cache or cached record leaves the memory map as it was, so an entry already there
// isn't lost. A record that is found replaces it.
void KestrelAdParser::cachedImageToMemory(std::optional<std::int64_t> imageId) {
    if (!imageId) return;
    auto cache = KestrelImageCache::instance();
    if (!cache) return;
    registerAdArchiveClasses();
    auto record = std::dynamic_pointer_cast<KestrelAdImage>(cache->get(imageId));
    KESTREL_DEBUG("Kestrel: cachedId[%lld] image[%s] found", static_cast<long long>(*imageId), record ? "yes" : "(null)");
    if (!record) return;
    imageMap_[*imageId] = record;
    KESTREL_DEBUG("Kestrel: cachedId[%lld] image stored in memory", static_cast<long long>(*imageId));
}

// ---- Archive ----

namespace {

// One entry of the ad-block map in the archive: the block's id and its ads in order.
class KestrelAdBlockEntry : public foundation::Coding {
public:
    // The name written into archives and looked up when they are read. Changing it would leave the
    // blocks in existing archives without a matching class.
    static constexpr const char* kClassName = "KestrelAdBlock";
    std::optional<std::uint8_t> blockId;
    std::vector<std::shared_ptr<KestrelAd>> ads;

    std::string classNameForCoder() const override { return kClassName; }
    void encodeWithCoder(KeyedArchiver& coder) const override {
        // Left out when unset, which initWithCoder reads back as an entry without an id.
        if (blockId) coder.encodeInteger(*blockId, "adBlockId");
        coder.encodeObjects({ads.begin(), ads.end()}, "ads");
    }
    static std::shared_ptr<KestrelAdBlockEntry> initWithCoder(KeyedUnarchiver& decoder) {
        auto entry = std::make_shared<KestrelAdBlockEntry>();
        auto id = archivedInteger(decoder.decodeObjectForKey("adBlockId"));
        // Checked before narrowing: 256 would otherwise wrap to 0 and land on another block. An
        // entry left without an id is skipped when the parser is restored.
        if (id && *id >= 0 && *id <= 0xFF) entry->blockId = static_cast<std::uint8_t>(*id);
        for (const auto& object : decoder.decodeCodingObjectsForKey("ads"))
            if (auto ad = std::dynamic_pointer_cast<KestrelAd>(object)) entry->ads.push_back(std::move(ad));
        return entry;
    }
};

} // namespace

// Links the archived class names to the functions that rebuild them. This has to happen before an
// archive holding a parser is read.
void KestrelAdParser::registerArchiveClasses() {
    KeyedUnarchiver::registerClass(kClassName, [](KeyedUnarchiver& d) -> std::shared_ptr<foundation::Coding> {
        return initWithCoder(d);
    });
    KeyedUnarchiver::registerClass(KestrelAdBlockEntry::kClassName,
                                   [](KeyedUnarchiver& d) -> std::shared_ptr<foundation::Coding> {
                                       return KestrelAdBlockEntry::initWithCoder(d);
                                   });
}

void KestrelAdParser::encodeWithCoder(KeyedArchiver& coder) const {
    KESTREL_DEBUG("Kestrel: Encode KestrelAdParser");
    if (versionId_) coder.encodeInteger(*versionId_, "versionId");
    // Ads don't carry the id of their block, so each block is wrapped in an entry with its id. The
    // order of the ads is kept, and with it the place the rotation has reached.
    std::vector<std::shared_ptr<const foundation::Coding>> blocks;
    for (const auto& [id, ads] : adBlockMap_) {
        auto entry = std::make_shared<KestrelAdBlockEntry>();
        entry->blockId = id;
        entry->ads = ads;
        blocks.push_back(std::move(entry));
    }
    coder.encodeObjects(blocks, "adBlockMap");
    coder.encodeObject(Value(canvasMap_), "canvasMap");
    std::vector<std::shared_ptr<const foundation::Coding>> hooks, themes;
    // Hooks and themes are written without their map keys, because each carries its own name or id
    // and initWithCoder files it under that again. The image map isn't written at all: pictures
    // are kept by the image cache.
    for (const auto& [name, hook] : hookMap_) hooks.push_back(hook);
    for (const auto& [id, theme] : themeMap_) themes.push_back(theme);
    coder.encodeObjects(hooks, "hookMap");
    coder.encodeObjects(themes, "themeMap");
    Dictionary codes;
    // Dictionary keys are text, so the code is written in decimal, such as "-3" or "12".
    for (const auto& [code, id] : imageCodeMap_) codes.set(std::to_string(code), Value(static_cast<long long>(id)));
    coder.encodeObject(Value(std::move(codes)), "imageCodeMap");
    coder.encodeInteger(adParsingPhase(), "adParsingPhase");
}

// Tolerant where the reply parser is strict: an entry of the wrong type, without its key or out of
// range is skipped and the rest is still restored.
std::shared_ptr<KestrelAdParser> KestrelAdParser::initWithCoder(KeyedUnarchiver& decoder) {
    registerAdArchiveClasses();
    auto parser = std::make_shared<KestrelAdParser>();
    if (auto version = archivedInteger(decoder.decodeObjectForKey("versionId"));
        version && *version >= std::numeric_limits<std::int32_t>::min() && *version <= std::numeric_limits<std::int32_t>::max())
        parser->versionId_ = static_cast<std::int32_t>(*version);
    for (const auto& object : decoder.decodeCodingObjectsForKey("adBlockMap")) {
        auto entry = std::dynamic_pointer_cast<KestrelAdBlockEntry>(object);
        if (entry && entry->blockId) parser->adBlockMap_[*entry->blockId] = entry->ads;
    }
    Value canvases = decoder.decodeObjectForKey("canvasMap");
    if (const Dictionary* table = canvases.dictionary()) parser->canvasMap_ = *table;
    for (const auto& object : decoder.decodeCodingObjectsForKey("hookMap")) {
        auto hook = std::dynamic_pointer_cast<KestrelAdHook>(object);
        // Tested because the name is about to become the key; dereferencing an empty optional
        // would be undefined.
        if (hook && hook->name()) parser->hookMap_[*hook->name()] = hook;
    }
    for (const auto& object : decoder.decodeCodingObjectsForKey("themeMap")) {
        auto theme = std::dynamic_pointer_cast<KestrelAdTheme>(object);
        if (theme && theme->themeId()) parser->themeMap_[*theme->themeId()] = theme;
    }
    Value codeTable = decoder.decodeObjectForKey("imageCodeMap");
    if (const Dictionary* codes = codeTable.dictionary()) {
        for (const auto& [key, value] : *codes) {
            int code = 0;
            // The number must use up the whole key and fit 16 bits: "12" is taken, while "12x",
            // "40000" and a key with no characters are skipped.
            auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), code);
            auto id = archivedInteger(value);
            if (error != std::errc() || end != key.data() + key.size() || key.empty() || !id ||
                code < std::numeric_limits<std::int16_t>::min() || code > std::numeric_limits<std::int16_t>::max())
                continue;
            parser->imageCodeMap_[static_cast<std::int16_t>(code)] = *id;
        }
    }
    // Brought down to the two values in use: a missing or negative phase becomes 0, and 1 or more
    // becomes 1.
    auto phase = archivedInteger(decoder.decodeObjectForKey("adParsingPhase")).value_or(0);
    parser->setAdParsingPhase(phase > 0 ? 1 : 0);
    // A restored parser has not heard from the network.
    parser->setInternetAvailable(false);
    return parser;
}

} // namespace quillan::kestrel
