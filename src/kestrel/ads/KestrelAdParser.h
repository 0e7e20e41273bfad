#pragma once
// The ad stream that answers a report asking for ads, read into maps of ad records, and the two
// process-wide parsers the banners, the canvas and the public interface look ads up in: the
// current one (this session's reply) and the old one (restored from the archive the previous
// reply left).
//
// The stream is a sequence of chunks: a 6-byte header (uint16 tag, uint32 payload length) and
// the payload, big-endian throughout. Nothing in it is trusted: every header, count and field is
// checked against its chunk and the body before it is read, and no length sizes an allocation
// unchecked; the images of one reply decode to at most kMaxDecodedPixelsPerReply pixels, each
// refused from its header once it would pass that. A reply that breaks a bound anywhere is refused whole: the parser keeps what it had,
// nothing is archived, and the delegate hears dataUnavailable. A reply that holds is read in two
// steps, first into records, then (only when every chunk held) into the parser, in stream order.
//
// Threads: a reply is parsed on the report thread into the parser of the session that sent the
// report; lookups run on the main thread. The parse is published by its phase (stored with
// release after the last write, read with acquire), and lookups use the current parser only once
// it is published, so they never see a half-parsed reply. A session that starts anew mid-parse
// gets a fresh current parser; the running parse finishes into its own, dropped one. The
// delegate hears dataAvailable and dataUnavailable on the main thread.

#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Color.h"
#include "platform/ui/Image.h"
#include "src/kestrel/ads/KestrelAdDelegate.h"
#include "src/kestrel/ads/KestrelAdRecords.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillan::kestrel {

class KestrelAdImpression;

// The bytes of one reply body.
struct UnicodeString {
    std::uint32_t length = 0;
    const std::uint8_t* bytes = nullptr;
};

// A zero-filled block of count × size bytes (at least one byte when the product is 0 or less);
// nullptr when the product overflows or exceeds `limit`.
std::unique_ptr<std::uint8_t[]> safecalloc(long long count, long long size, std::size_t limit = 1u << 30);
// Copies only when both pointers are set and the length is positive.
void safememcpy(void* destination, const void* source, long long length);
// A 64-bit big-endian value in host order.
std::uint64_t ntohll(std::uint64_t value);
// The four bytes of a colour value, lowest first: bits 0-7, 8-15, 16-23, 24-31.
std::array<int, 4> convertIntegerToRGBA(std::uint32_t value);

// What an offer lookup fills in for its caller.
struct KestrelOfferContainer {
    std::optional<std::string> appName;
    std::shared_ptr<ui::Image> appIcon;
    std::string referralUrl;
};

class KestrelAdParser : public foundation::Coding, public std::enable_shared_from_this<KestrelAdParser> {
public:
    static constexpr const char* kClassName = "KestrelAdParser";
    // The file-cache prefix of the archive an end-of-message chunk writes.
    static constexpr const char* kArchivePrefix = "adParser";

    // Chunk tags.
    enum Tag : std::uint16_t {
        kTagVersion = 0x0102,
        kTagAdBlock = 0x0103,
        kTagImages = 0x0106,
        kTagHooks = 0x0107,
        kTagEndOfMessage = 0x0108,
        kTagError = 0x0109,
        kTagThemes = 0x010A,
        kTagAuxImageInfo = 0x010C,
        kTagProperties = 0x010D,
        kTagAuxHookInfo = 0x010E,
        kTagThemeExtension = 0x010F,
    };
    static constexpr std::int64_t kClickActionKey = 0x0701;
    // The pixels the images of one reply may decode to, all together (64 MiB as RGBA): each
    // image is bounded on its own, but a reply of small pictures of large canvases is not.
    static constexpr std::uint64_t kMaxDecodedPixelsPerReply = 16u * 1024 * 1024;
    // The most bytes of one reply: an ad stream with the pictures of its ads is some tens of
    // kilobytes. A longer one is refused whole (the report's transfer stops there too).
    static constexpr std::size_t kMaximumReplyLength = 1024 * 1024;
    // The most hooks (the places an app shows ads in) one reply may name: an app has a handful.
    // Each is kept in the parser's archive, written as the reply ends: 30,000 of them (300 KB)
    // took that a third of a second.
    static constexpr std::uint32_t kMaximumHooksPerReply = 256;
    // The most ads one reply may hold, in all its blocks: a ring of them shows some dozens. Each is
    // kept in the archive too: 30,000 (800 KB) took a tenth of a second.
    static constexpr std::uint32_t kMaximumAdsPerReply = 1000;

    KestrelAdParser();
    static void registerArchiveClasses();
    static std::shared_ptr<KestrelAdParser> initWithCoder(foundation::KeyedUnarchiver& decoder);
    std::string classNameForCoder() const override { return kClassName; }
    void encodeWithCoder(foundation::KeyedArchiver& coder) const override;

    // ---- Parsing (the report thread) ----
    // Parses one reply body (nullptr: there was none). True when the body was read into the
    // parser; false when it was missing, empty or refused (the delegate then hears
    // dataUnavailable and the parser is as it was).
    bool parseData(const foundation::Data* data);
    // Reads every chunk into staged records; false (nothing staged) when a bound is broken.
    bool processTaggedFile(UnicodeString file);
    static ui::Color parseColor(std::uint32_t value);

    // ---- The process-wide parsers (creation under the class lock) ----
    // The current parser, made on first use (with the banner assignment table).
    static std::shared_ptr<KestrelAdParser> instance();
    // The old parser: while there is none, each call asks the file cache for the archived one.
    static std::shared_ptr<KestrelAdParser> oldInstance();
    static std::shared_ptr<KestrelAdParser> recreateInstance();
    static std::shared_ptr<KestrelAdParser> recreateOldInstance();
    // The current parser has published a parse.
    static bool isAdParserFinished();
    // The parser lookups use: the current one once it has published a parse, else the old one
    // (nothing when there is none). The current one may still be filled on the report thread
    // before that, so nothing on the main thread reads it then.
    static std::shared_ptr<KestrelAdParser> lookupInstance();

    // ---- Lookups (main thread), in the current parser once published, else the old one ----
    static std::shared_ptr<KestrelAdHook> fastHookWithName(const std::string& name);
    static std::shared_ptr<ui::Image> fastImageWithCode(std::int16_t code);
    // Nothing while the current parser's last report did not get through.
    static std::shared_ptr<KestrelAd> fastAdWithHook(const std::string& hook, const std::optional<std::string>& parentName);
    static bool fastOfferWithHook(const std::string& hook, const std::shared_ptr<KestrelAdImpression>& impression,
                                  KestrelOfferContainer* container);

    // The hook of that name (else the hook named ""), with its theme and the theme's images; nothing
    // when the theme or a theme image it names is missing.
    std::shared_ptr<KestrelAdHook> hookWithName(const std::string& name);
    // The next ad of the hook's block the parent may show, with its image; rotates the block.
    std::shared_ptr<KestrelAd> adWithHook(const std::string& hook, const std::optional<std::string>& parentName);
    std::shared_ptr<KestrelAd> getAdFromAdBlock(std::vector<std::shared_ptr<KestrelAd>>& ads,
                                                const std::optional<std::string>& parentName);
    bool offerWithHook(const std::string& hook, const std::shared_ptr<KestrelAdImpression>& impression,
                       KestrelOfferContainer* container);
    bool getOfferFromAdBlock(std::vector<std::shared_ptr<KestrelAd>>& ads,
                             const std::shared_ptr<KestrelAdImpression>& impression, const std::string& hook,
                             KestrelOfferContainer* container);
    std::shared_ptr<ui::Image> getImageWithCode(std::int16_t code);
    std::shared_ptr<ui::Image> getImage(std::optional<std::int64_t> imageId);
    // Pulls the image record of that id from the image cache into memory, when it is there.
    void cachedImageToMemory(std::optional<std::int64_t> imageId);

    // ---- Fields ----
    std::shared_ptr<KestrelAdDelegate> adDelegate() const;
    void setAdDelegate(std::weak_ptr<KestrelAdDelegate> delegate);
    bool internetAvailable() const { return internetAvailable_.load(); }
    void setInternetAvailable(bool available) { internetAvailable_.store(available); }
    int adParsingPhase() const { return adParsingPhase_.load(std::memory_order_acquire); }
    void setAdParsingPhase(int phase) { adParsingPhase_.store(phase, std::memory_order_release); }

    using AdBlock = std::vector<std::shared_ptr<KestrelAd>>;
    std::optional<std::int32_t> versionId() const { return versionId_; }
    const std::map<std::uint8_t, AdBlock>& adBlockMap() const { return adBlockMap_; }
    const std::map<std::int64_t, std::shared_ptr<KestrelAdImage>>& imageMap() const { return imageMap_; }
    const foundation::Dictionary& canvasMap() const { return canvasMap_; }
    const std::map<std::string, std::shared_ptr<KestrelAdHook>>& hookMap() const { return hookMap_; }
    const std::map<std::uint8_t, std::shared_ptr<KestrelAdTheme>>& themeMap() const { return themeMap_; }
    const std::map<std::int16_t, std::int64_t>& imageCodeMap() const { return imageCodeMap_; }

    // Tests: neither process-wide parser exists.
    static void resetForTesting();

private:
    class Reader;
    using Step = std::function<void(KestrelAdParser&)>;

    // Stages one chunk; throws the reader's violation when it breaks a bound.
    void processTaggedFileChunk(std::int16_t tag, std::uint32_t size, const std::uint8_t* block);
    void processVersionChunk(std::uint32_t size, const std::uint8_t* block);
    void processAdChunk(std::uint32_t size, const std::uint8_t* block);
    void processImageChunk(std::uint32_t size, const std::uint8_t* block);
    void processHookChunk(std::uint32_t size, const std::uint8_t* block);
    void processEndOfMessageChunk(std::uint32_t size, const std::uint8_t* block);
    void processErrorChunk(std::uint32_t size, const std::uint8_t* block);
    void processAdThemeChunk(std::uint32_t size, const std::uint8_t* block);
    void processAuxImageInfoChunk(std::uint32_t size, const std::uint8_t* block);
    void processPropertyChunk(std::uint32_t size, const std::uint8_t* block);
    void processAuxHookInfoChunk(std::uint32_t size, const std::uint8_t* block);
    void processAdThemeExtensionChunk(std::uint32_t size, const std::uint8_t* block);
    static void parseFontSizeColor(KestrelAdTextStyle& style, Reader& reader, const char* name);
    static void parseDimension(KestrelAdDimension& dimension, Reader& reader, const char* name);
    static void parseLocation(KestrelAdLocation& location, Reader& reader, const char* name);

    // Tells the delegate, on the main thread, when there is one.
    void tellDelegate(bool available);

    std::optional<std::int32_t> versionId_;
    std::atomic<int> adParsingPhase_{0};
    std::atomic<bool> internetAvailable_{true};
    std::map<std::uint8_t, AdBlock> adBlockMap_;
    std::map<std::int64_t, std::shared_ptr<KestrelAdImage>> imageMap_;
    foundation::Dictionary canvasMap_;
    std::map<std::string, std::shared_ptr<KestrelAdHook>> hookMap_;
    std::map<std::uint8_t, std::shared_ptr<KestrelAdTheme>> themeMap_;
    std::map<std::int16_t, std::int64_t> imageCodeMap_;
    mutable std::mutex delegateMutex_;
    std::weak_ptr<KestrelAdDelegate> adDelegate_;
    // The chunks of the parse in progress, applied once the whole body held.
    std::vector<Step> staged_;
    // Pixels the images of the parse in progress decoded to.
    std::uint64_t decodedPixels_ = 0;
    std::uint64_t hooksInReply_ = 0;
    std::uint64_t adsInReply_ = 0;
};

} // namespace quillan::kestrel
