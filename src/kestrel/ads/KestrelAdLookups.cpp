// The two process-wide parsers and the lookups made in them.
#include "src/kestrel/KestrelAdImpression.h"
#include "src/kestrel/KestrelFileCache.h"
#include "src/kestrel/KestrelUtil.h"
#include "src/kestrel/ads/KestrelAdAssignment.h"
#include "src/kestrel/ads/KestrelAdParser.h"
#include "src/kestrel/ads/KestrelAdView.h"

#include <algorithm>
#include <mutex>

namespace quillan::kestrel {

namespace {

// Kept for the whole process: a report thread may still use them while the process ends.
std::mutex& parserClassLock() {
    // A function-local static is initialised once even when several threads arrive together, and
    // the heap object behind it is never destroyed, so the lock outlives static destruction.
    static auto* m = new std::mutex();
    return *m;
}
std::shared_ptr<KestrelAdParser>& currentParser() {
    static auto* parser = new std::shared_ptr<KestrelAdParser>();
    return *parser;
}
std::shared_ptr<KestrelAdParser>& oldParser() {
    static auto* parser = new std::shared_ptr<KestrelAdParser>();
    return *parser;
}

// The parser lookups use: the current one once it has published a parse, else the old one.
std::shared_ptr<KestrelAdParser> chosenParser(bool& current) {
    // The flag comes back to the caller so it can log which parser answered. The result can be
    // null only on the old side, when no archive could be restored, so the lookups test it before
    // use.
    current = KestrelAdParser::isAdParserFinished();
    if (current) return KestrelAdParser::instance();
    return KestrelAdParser::oldInstance();
}

// Keeps the low 32 bits and reads a missing id as 0. An id of 4294967297 gives 1, 4294967296 gives
// 0, and 2147483648 turns negative, so the last two fail the ">= 1" tests in hookWithName.
std::int32_t asInt32(std::optional<std::int64_t> value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value.value_or(0))));
}

} // namespace

// ---- The parsers ----

std::shared_ptr<KestrelAdParser> KestrelAdParser::instance() {
    // The lock covers both the test and the creation, so two threads can't each make a parser. It
    // isn't recursive: nothing called while it is held may come back into instance() or
    // oldInstance().
    std::lock_guard lock(parserClassLock());
    if (!currentParser()) {
        currentParser() = std::make_shared<KestrelAdParser>();
        KestrelAdAssignment::createInstance();
    }
    return currentParser();
}

// Restores the parser that an earlier end-of-message step archived. A failed restore leaves the
// slot null, so the result is null and the next call tries the file cache again.
std::shared_ptr<KestrelAdParser> KestrelAdParser::oldInstance() {
    std::lock_guard lock(parserClassLock());
    if (!oldParser()) {
        if (auto files = KestrelFileCache::instance()) {
            // The archive classes have to be known before the cache is asked for an object that is
            // made of them.
            registerAdArchiveClasses();
            oldParser() = std::dynamic_pointer_cast<KestrelAdParser>(files->get(kArchivePrefix));
        }
        KestrelAdAssignment::createInstance();
    }
    return oldParser();
}

std::shared_ptr<KestrelAdParser> KestrelAdParser::recreateInstance() {
    KESTREL_DEBUG("Kestrel: recreate current KestrelAdParser");
    // Declared outside the locked block so that a last reference is released after the lock is.
    // Callers still holding the former parser keep it alive; only the slot is emptied.
    std::shared_ptr<KestrelAdParser> dropped;
    {
        std::lock_guard lock(parserClassLock());
        dropped = std::move(currentParser());
    }
    // This call takes the same lock itself, which is why the block above must have ended first.
    return instance();
}

std::shared_ptr<KestrelAdParser> KestrelAdParser::recreateOldInstance() {
    KESTREL_DEBUG("Kestrel: recreate old KestrelAdParser");
    std::shared_ptr<KestrelAdParser> dropped;
    {
        // Emptying the slot is what makes oldInstance() below read the archive again instead of
        // returning the parser already in memory.
        std::lock_guard lock(parserClassLock());
        dropped = std::move(oldParser());
    }
    return oldInstance();
}

// The phase turns positive as the last act of a successful parseData. Asking creates the current
// parser when there is none yet, and such a new one has parsed nothing.
bool KestrelAdParser::isAdParserFinished() { return instance()->adParsingPhase() > 0; }

std::shared_ptr<KestrelAdParser> KestrelAdParser::lookupInstance() {
    bool current = false;
    return chosenParser(current);
}

void KestrelAdParser::resetForTesting() {
    // Declared before the lock guard and so destroyed after it: the parsers are torn down with the
    // lock already released.
    std::shared_ptr<KestrelAdParser> current, old;
    std::lock_guard lock(parserClassLock());
    current = std::move(currentParser());
    old = std::move(oldParser());
}

// ---- Lookups in the chosen parser ----

std::shared_ptr<KestrelAdHook> KestrelAdParser::fastHookWithName(const std::string& name) {
    // Null has several causes here: no parser to ask, no hook for the name, or a theme that
    // hookWithName could not complete.
    bool current = false;
    auto parser = chosenParser(current);
    if (!parser) return nullptr;
    if (!current) KESTREL_DEBUG("Kestrel: Using old adParser[%d]", parser->adParsingPhase());
    return parser->hookWithName(name);
}

std::shared_ptr<ui::Image> KestrelAdParser::fastImageWithCode(std::int16_t code) {
    bool current = false;
    auto parser = chosenParser(current);
    if (!parser) return nullptr;
    if (!current) KESTREL_DEBUG("Kestrel: Using old adParser[%d]", parser->adParsingPhase());
    return parser->getImageWithCode(code);
}

std::shared_ptr<KestrelAd> KestrelAdParser::fastAdWithHook(const std::string& hook,
                                                           const std::optional<std::string>& parentName) {
    // The current parser is asked about the network even when the old one will serve the ad,
    // because a parser restored from the archive has its own flag set to false.
    if (!instance()->internetAvailable()) {
        KESTREL_DEBUG("Kestrel: No internet, no ad to return");
        return nullptr;
    }
    bool current = false;
    auto parser = chosenParser(current);
    if (!parser) return nullptr;
    KESTREL_DEBUG(current ? "Kestrel: Using current adParser to return ad" : "Kestrel: Using old adParser to return ad");
    return parser->adWithHook(hook, parentName);
}

bool KestrelAdParser::fastOfferWithHook(const std::string& hook, const std::shared_ptr<KestrelAdImpression>& impression,
                                        KestrelOfferContainer* container) {
    KESTREL_DEBUG("Kestrel: fastOfferWithHook:withKestrelOfferContainer: called.");
    bool valid = false;
    // Same network test as fastAdWithHook. Without a connection the container is left untouched
    // and the answer is false.
    if (!instance()->internetAvailable()) {
        KESTREL_DEBUG("Kestrel: No internet, no ad offer to return");
    } else {
        bool current = false;
        if (auto parser = chosenParser(current)) {
            KESTREL_DEBUG(current ? "Kestrel: Using current adParser to return offer"
                                  : "Kestrel: Using old adParser to return offer");
            valid = parser->offerWithHook(hook, impression, container);
        }
    }
    KESTREL_DEBUG("Kestrel: fastOfferWithHook:withKestrelOfferContainer: validOffer is %d.", valid ? 1 : 0);
    return valid;
}

// ---- Lookups in one parser ----

std::shared_ptr<KestrelAdHook> KestrelAdParser::hookWithName(const std::string& name) {
    auto it = hookMap_.find(name);
    // An unknown name gets a second lookup under one fixed fallback key; only when that is missing
    // too is there no hook.
    if (it == hookMap_.end()) it = hookMap_.find("");
    if (it == hookMap_.end()) return nullptr;
    std::shared_ptr<KestrelAdHook> hook = it->second;
    if (!hook->themeId()) return nullptr;
    auto themeIt = themeMap_.find(*hook->themeId());
    if (themeIt == themeMap_.end()) return nullptr;
    std::shared_ptr<KestrelAdTheme> theme = themeIt->second;
    KESTREL_DEBUG("Kestrel: Ad themeId[%u] found", *hook->themeId());
    // The theme object is shared by the hooks that name its id, so the images set here are seen
    // through all of them. They are looked up afresh on each call.
    theme->setPortraitAdImage(getImage(theme->portraitAdImageId()));
    theme->setLandscapeAdImage(getImage(theme->landscapeAdImageId()));
    // An image id of 1 or more is a promise that must be kept: if its picture can't be found, the
    // whole hook is withheld. A missing, zero or negative id asks for no picture and passes.
    if (asInt32(theme->landscapeAdImageId()) >= 1 && !theme->landscapeAdImage()) {
        KESTREL_DEBUG("Kestrel: Ad theme landscape image not found");
        return nullptr;
    }
    if (asInt32(theme->portraitAdImageId()) >= 1 && !theme->portraitAdImage()) {
        KESTREL_DEBUG("Kestrel: Ad theme portrait image not found");
        return nullptr;
    }
    // Attached only after both image checks; adWithHook takes a hook without a theme for an
    // unknown one.
    hook->setAdTheme(theme);
    return hook;
}

std::shared_ptr<KestrelAd> KestrelAdParser::adWithHook(const std::string& hookName,
                                                       const std::optional<std::string>& parentName) {
    KESTREL_DEBUG("Kestrel: Finding ad with hook[%s]", hookName.c_str());
    auto hook = hookWithName(hookName);
    if (!hook || !hook->adBlockId() || !hook->adTheme()) {
        KESTREL_DEBUG("Kestrel: Unknown hook[%s]", hookName.c_str());
        return nullptr;
    }
    auto block = adBlockMap_.find(*hook->adBlockId());
    if (block == adBlockMap_.end() || block->second.empty()) {
        KESTREL_DEBUG("Kestrel: Did not find adBlock or ads for hook[%s]", hookName.c_str());
        return nullptr;
    }
    std::shared_ptr<KestrelAd> ad;
    // Each try moves the block on by one ad, so a refused ad is followed by the next in turn. A
    // block of two is gone through twice and a half before giving up; a block of six may leave one
    // ad untried.
    for (int attempt = 0; attempt < 5 && !ad; ++attempt) ad = getAdFromAdBlock(block->second, parentName);
    if (!ad) return nullptr;
    // The picture is fetched only for the ad that was picked, and an ad without one is not
    // returned.
    ad->setAdImage(getImage(ad->imageId()));
    if (!ad->adImage()) {
        KESTREL_DEBUG("Kestrel: Ad image not found, no ad returned");
        return nullptr;
    }
    return ad;
}

std::shared_ptr<KestrelAd> KestrelAdParser::getAdFromAdBlock(AdBlock& ads, const std::optional<std::string>& parentName) {
    if (ads.empty()) return nullptr;
    // Round robin kept in the stored block itself: [A, B, C] becomes [B, C, A] and A is taken from
    // the back, the next call takes B. The empty test above matters, since begin() + 1 needs at
    // least one element.
    std::rotate(ads.begin(), ads.begin() + 1, ads.end());
    std::shared_ptr<KestrelAd> ad = ads.back();
    KESTREL_DEBUG("Kestrel: Current ad[%s] found", describeNumber(ad->adId()).c_str());
    // The assignment registry has the last word: a null result means the ad is already assigned,
    // and adWithHook then tries the next one.
    auto picked = KestrelAdAssignment::createInstance()->assignAd(ad, parentName);
    KESTREL_DEBUG(picked ? "Kestrel: Current ad[%s] picked" : "Kestrel: Current ad[%s] already assigned",
                  describeNumber(ad->adId()).c_str());
    return picked;
}

bool KestrelAdParser::offerWithHook(const std::string& hookName, const std::shared_ptr<KestrelAdImpression>& impression,
                                    KestrelOfferContainer* container) {
    KESTREL_DEBUG("Kestrel: offerWithHook:(NSString*)hookName withKestrelOfferContainer: called.");
    bool offer = false;
    // Unlike adWithHook this path makes one try only and doesn't consult the assignment registry.
    if (auto hook = hookWithName(hookName)) {
        KESTREL_DEBUG("Kestrel: offerWithHook:withKestrelOfferContainer: hook not nil.");
        if (hook->adBlockId()) {
            KESTREL_DEBUG("Kestrel: offerWithHook:withKestrelOfferContainer: adBlockId not nil.");
            auto block = adBlockMap_.find(*hook->adBlockId());
            if (block != adBlockMap_.end()) {
                KESTREL_DEBUG("Kestrel: offerWithHook:withKestrelOfferContainer: ads not nil.");
                offer = getOfferFromAdBlock(block->second, impression, hookName, container);
            }
        }
    }
    KESTREL_DEBUG("Kestrel: offerWithHook:withKestrelOfferContainer: offer is %d.", offer ? 1 : 0);
    return offer;
}

bool KestrelAdParser::getOfferFromAdBlock(AdBlock& ads, const std::shared_ptr<KestrelAdImpression>& impression,
                                          const std::string& hook, KestrelOfferContainer* container) {
    KESTREL_DEBUG("Kestrel: getOfferFromAdBlock:hook:withKestrelOfferContainer: called.");
    if (ads.empty() || !container) return false;
    KESTREL_DEBUG("Kestrel: getOfferFromAdBlock:hook:withKestrelOfferContainer: ads = %d.", static_cast<int>(ads.size()));
    // Turns the same stored block as getAdFromAdBlock, so ads and offers share one sequence: an
    // offer that takes A leaves B for the next ad lookup.
    std::rotate(ads.begin(), ads.begin() + 1, ads.end());
    KESTREL_DEBUG("Kestrel: getOfferFromAdBlock:hook:withKestrelOfferContainer: rotated ads.");
    std::shared_ptr<KestrelAd> ad = ads.back();
    container->appName = ad->adText();
    KESTREL_DEBUG("Kestrel: getOfferFromAdBlock: kestrelOffer.appName %s", ad->adText() ? ad->adText()->c_str() : "(null)");
    // A missing icon doesn't spoil the offer: the field is simply null and the result is still
    // true.
    container->appIcon = getImage(ad->imageId());
    if (container->appIcon) KESTREL_DEBUG("Kestrel: getOfferFromAdBlock: appIcon is set");
    container->referralUrl = KestrelAdView::webUrlForOffer(hook, ad, impression);
    KESTREL_DEBUG("Kestrel: getOfferFromAdBlock: kestrelOffer.referralUrl %s", container->referralUrl.c_str());
    // Done after the referral URL is built, so that the URL is made from the impression as it was
    // handed in. The impression is optional here.
    if (impression) impression->updateWithAd(ad);
    return true;
}

std::shared_ptr<ui::Image> KestrelAdParser::getImageWithCode(std::int16_t code) {
    // Two steps: the code gives an image id, filled in from the image-info chunks, and getImage
    // turns that id into a picture.
    auto it = imageCodeMap_.find(code);
    if (it == imageCodeMap_.end()) return nullptr;
    KESTREL_DEBUG("Kestrel: imageId[%lld] found for imageCode[%d]", static_cast<long long>(it->second), code);
    return getImage(it->second);
}

// Memory first, then the image cache. A record found in the cache is used but not added to the
// memory map; cachedImageToMemory does that while a reply is applied.
std::shared_ptr<ui::Image> KestrelAdParser::getImage(std::optional<std::int64_t> imageId) {
    auto cache = KestrelImageCache::instance();
    std::shared_ptr<KestrelAdImage> record;
    if (imageId)
        if (auto it = imageMap_.find(*imageId); it != imageMap_.end()) record = it->second;
    if (record) {
        // A hit in memory never reads the cache, so the cache is told of the use to keep its order
        // of recent use right.
        if (cache) cache->setAsMostRecentlyUsed(*imageId);
    } else if (cache && imageId) {
        registerAdArchiveClasses();
        record = std::dynamic_pointer_cast<KestrelAdImage>(cache->get(imageId));
    }
    // A record may exist without a picture, when its bytes could not be decoded; that counts as
    // not found.
    auto image = record ? record->image() : nullptr;
    KESTREL_DEBUG(image ? "Kestrel: image[%s] found" : "Kestrel: image[%s] not found", describeNumber(imageId).c_str());
    return image;
}

} // namespace quillan::kestrel
