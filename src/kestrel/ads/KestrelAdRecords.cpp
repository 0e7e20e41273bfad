/*
 * Converts the ad records to keyed archives and back, and holds the server-set display values the
 * process shares. Each record's initWithCoder and encodeWithCoder form a pair that must agree on
 * key strings and number widths. Both go through small helpers that write nothing for an absent
 * field and read a missing, mistyped or out-of-range one as absent. Nested records are archived as
 * objects of their own, so their classes are registered by name through registerAdArchiveClasses
 * before an archive is read. The server values stay out of the archives: setters store them in
 * atomics, and getters fall back to a default constant while a value is unset.
 */
#include "src/kestrel/ads/KestrelAdRecords.h"

#include "src/kestrel/KestrelAdImpression.h"
#include "src/kestrel/KestrelUtil.h"
#include "src/kestrel/ads/KestrelAdParser.h"

#include <atomic>
#include <limits>
#include <mutex>

namespace quillan::kestrel {

using foundation::Array;
using foundation::KeyedArchiver;
using foundation::KeyedUnarchiver;
using foundation::Value;

namespace {

// A number of the field's width from an archive; anything else (or out of range) is absent.
template <class Number> std::optional<Number> decodeNumber(const KeyedUnarchiver& decoder, std::string_view key) {
    // The number is taken at 64 bits first and narrowed only after the range check. A stored 300
    // read as std::uint8_t is therefore absent, where a plain cast would turn it into 44.
    auto value = archivedInteger(decoder.decodeObjectForKey(key));
    if (!value) return std::nullopt;
    // Both limits are compared as std::int64_t, so Number must be a type whose whole range fits in
    // that. The maximum of std::uint64_t would become -1 here and refuse every value from 0 up.
    if (*value < static_cast<std::int64_t>(std::numeric_limits<Number>::min()) ||
        *value > static_cast<std::int64_t>(std::numeric_limits<Number>::max()))
        return std::nullopt;
    return static_cast<Number>(*value);
}

// An absent number leaves its key out instead of writing 0, so decodeNumber can tell "never set"
// from a real zero.
template <class Number> void encodeNumber(KeyedArchiver& coder, const std::optional<Number>& number, std::string_view key) {
    if (number) coder.encodeInteger(static_cast<long long>(*number), key);
}

std::optional<std::string> decodeString(const KeyedUnarchiver& decoder, std::string_view key) {
    Value value = decoder.decodeObjectForKey(key);
    // The text is copied out because the pointer refers into the local Value, which ends with this
    // function.
    if (const std::string* text = value.string()) return *text;
    return std::nullopt;
}

void encodeString(KeyedArchiver& coder, const std::optional<std::string>& text, std::string_view key) {
    // As with numbers, absent text writes no key; an empty string is still present and is written.
    if (text) coder.encodeObject(Value(*text), key);
}

template <class Record> std::shared_ptr<Record> decodeRecord(KeyedUnarchiver& decoder, std::string_view key) {
    // The cast checks the decoded object's real type: an object of another class under this key
    // gives null, not a wrongly typed record. Callers store the result as it is, so their record
    // pointer can be null after decoding.
    return std::dynamic_pointer_cast<Record>(decoder.decodeCodingObjectForKey(key));
}

// Taking the base Coding pointer lets one function serve all the record types. A null record
// writes no key and so comes back as null.
void encodeRecord(KeyedArchiver& coder, const std::shared_ptr<const foundation::Coding>& record, std::string_view key) {
    if (record) coder.encodeObject(record, key);
}

// A colour is kept as its red, green, blue and alpha components.
Value colorValue(const ui::Color& color) {
    const auto& c = color.components();
    Array parts;
    // The component count is checked along with the model, because the indexing below relies on
    // it.
    if (color.model() == ui::Color::kModelRGB && c.size() == 4) {
        for (float f : c) parts.emplace_back(static_cast<double>(f));
    } else if (color.model() == ui::Color::kModelMonochrome && c.size() == 2) {
        // Grey is widened to RGB by repeating its one level, with alpha last: components (0.5, 1)
        // are stored as 0.5, 0.5, 0.5, 1. The archive then has a single colour layout for
        // colorFromValue to read.
        for (int i = 0; i < 3; ++i) parts.emplace_back(static_cast<double>(c[0]));
        parts.emplace_back(static_cast<double>(c[1]));
    } else {
        // A colour of another model has no four-part form here and gives an empty Value, which
        // holds no array, so colorFromValue reads it as no colour.
        return Value();
    }
    return Value(std::move(parts));
}

// Accepts exactly four numbers in the order colorValue writes them; one wrong part drops the whole
// colour. The result is built as RGB, so a colour that was monochrome when archived does not
// return to that model.
std::optional<ui::Color> colorFromValue(const Value& value) {
    const Array* parts = value.array();
    if (!parts || parts->size() != 4) return std::nullopt;
    float c[4];
    for (std::size_t i = 0; i < 4; ++i) {
        if (!(*parts)[i].isNumber()) return std::nullopt;
        c[i] = static_cast<float>((*parts)[i].doubleValue());
    }
    return ui::Color::rgb(c[0], c[1], c[2], c[3]);
}

template <class Record> void registerRecord() {
    // Ties the class name found in an archive to the factory that rebuilds the record. Record must
    // supply kClassName and a static initWithCoder, and the name has to match what its
    // classNameForCoder writes, or archived objects would not find their factory.
    KeyedUnarchiver::registerClass(Record::kClassName,
                                   [](KeyedUnarchiver& d) -> std::shared_ptr<foundation::Coding> { return Record::initWithCoder(d); });
}

} // namespace

// Safe to call repeatedly and from several threads: one call registers, and callers arriving
// meanwhile wait until it is done. The whole set goes in together because records nest: a hook
// holds a theme, a theme holds text styles, and a text style holds a location and a dimension. A
// new archived record type needs a line here.
void registerAdArchiveClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        registerRecord<KestrelAdLocation>();
        registerRecord<KestrelAdDimension>();
        registerRecord<KestrelAdTextStyle>();
        registerRecord<KestrelAdTheme>();
        registerRecord<KestrelAdHook>();
        registerRecord<KestrelAd>();
        registerRecord<KestrelAdImage>();
        KestrelAdParser::registerArchiveClasses();
    });
}

// ---- Locations and dimensions ----

std::shared_ptr<KestrelAdLocation> KestrelAdLocation::initWithCoder(KeyedUnarchiver& decoder) {
    auto location = std::make_shared<KestrelAdLocation>();
    // Each coordinate is decoded on its own, so a location can come back with x set and y absent.
    location->x_ = decodeNumber<std::int32_t>(decoder, "x");
    location->y_ = decodeNumber<std::int32_t>(decoder, "y");
    return location;
}

void KestrelAdLocation::encodeWithCoder(KeyedArchiver& coder) const {
    encodeNumber(coder, x_, "x");
    encodeNumber(coder, y_, "y");
}

std::shared_ptr<KestrelAdDimension> KestrelAdDimension::initWithCoder(KeyedUnarchiver& decoder) {
    auto dimension = std::make_shared<KestrelAdDimension>();
    // The width passed to decodeNumber is the field's own; narrowing it would make larger archived
    // values read as absent.
    dimension->width_ = decodeNumber<std::int32_t>(decoder, "width");
    dimension->height_ = decodeNumber<std::int32_t>(decoder, "height");
    return dimension;
}

void KestrelAdDimension::encodeWithCoder(KeyedArchiver& coder) const {
    encodeNumber(coder, width_, "width");
    encodeNumber(coder, height_, "height");
}

// ---- Text styles ----

KestrelAdTextStyle::KestrelAdTextStyle()
    : location_(std::make_shared<KestrelAdLocation>()), dimension_(std::make_shared<KestrelAdDimension>()) {}

// The constructor gives a new style an empty location and dimension, but both are overwritten
// here, with null when their key is missing or of another class. Code that uses a decoded style
// cannot count on the constructor's non-null pointers.
std::shared_ptr<KestrelAdTextStyle> KestrelAdTextStyle::initWithCoder(KeyedUnarchiver& decoder) {
    auto style = std::make_shared<KestrelAdTextStyle>();
    style->fontColor_ = colorFromValue(decoder.decodeObjectForKey("fontColor"));
    style->fontSize_ = decodeNumber<std::int16_t>(decoder, "fontSize");
    style->font_ = decodeString(decoder, "font");
    style->location_ = decodeRecord<KestrelAdLocation>(decoder, "location");
    style->dimension_ = decodeRecord<KestrelAdDimension>(decoder, "dimension");
    return style;
}

void KestrelAdTextStyle::encodeWithCoder(KeyedArchiver& coder) const {
    // A present colour may still be one colorValue cannot express; only RGB and monochrome colours
    // survive the round trip.
    if (fontColor_) coder.encodeObject(colorValue(*fontColor_), "fontColor");
    encodeNumber(coder, fontSize_, "fontSize");
    encodeString(coder, font_, "font");
    encodeRecord(coder, location_, "location");
    encodeRecord(coder, dimension_, "dimension");
}

// ---- Themes ----

KestrelAdTheme::KestrelAdTheme()
    : portraitAppNameTextStyle_(std::make_shared<KestrelAdTextStyle>()),
      portraitSellMessageTextStyle_(std::make_shared<KestrelAdTextStyle>()),
      portraitAdvertiserTextStyle_(std::make_shared<KestrelAdTextStyle>()),
      landscapeAppNameTextStyle_(std::make_shared<KestrelAdTextStyle>()),
      landscapeSellMessageTextStyle_(std::make_shared<KestrelAdTextStyle>()),
      landscapeAdvertiserTextStyle_(std::make_shared<KestrelAdTextStyle>()),
      portraitAdDimension_(std::make_shared<KestrelAdDimension>()),
      portraitAppImageDimension_(std::make_shared<KestrelAdDimension>()),
      portraitAppImageLocation_(std::make_shared<KestrelAdLocation>()),
      landscapeAdDimension_(std::make_shared<KestrelAdDimension>()),
      landscapeAppImageDimension_(std::make_shared<KestrelAdDimension>()),
      landscapeAppImageLocation_(std::make_shared<KestrelAdLocation>()) {}

// All the sub-records made by the constructor are replaced by what the archive holds, so any of
// them can be null afterwards, unlike in a freshly constructed theme. The theme id must lie in 0
// to 255 or it is absent.
std::shared_ptr<KestrelAdTheme> KestrelAdTheme::initWithCoder(KeyedUnarchiver& decoder) {
    auto theme = std::make_shared<KestrelAdTheme>();
    theme->themeId_ = decodeNumber<std::uint8_t>(decoder, "themeId");
    theme->sellMessage_ = decodeString(decoder, "sellMessage");
    theme->portraitAdImageId_ = decodeNumber<std::int64_t>(decoder, "portraitAdImageId");
    theme->landscapeAdImageId_ = decodeNumber<std::int64_t>(decoder, "landscapeAdImageId");
    theme->portraitAppNameTextStyle_ = decodeRecord<KestrelAdTextStyle>(decoder, "portraitAppNameTextStyle");
    theme->portraitSellMessageTextStyle_ = decodeRecord<KestrelAdTextStyle>(decoder, "portraitSellMessageTextStyle");
    theme->portraitAdvertiserTextStyle_ = decodeRecord<KestrelAdTextStyle>(decoder, "portraitAdvertiserTextStyle");
    theme->landscapeAppNameTextStyle_ = decodeRecord<KestrelAdTextStyle>(decoder, "landscapeAppNameTextStyle");
    theme->landscapeSellMessageTextStyle_ = decodeRecord<KestrelAdTextStyle>(decoder, "landscapeSellMessageTextStyle");
    theme->landscapeAdvertiserTextStyle_ = decodeRecord<KestrelAdTextStyle>(decoder, "landscapeAdvertiserTextStyle");
    theme->portraitAdDimension_ = decodeRecord<KestrelAdDimension>(decoder, "portraitAdDimension");
    theme->portraitAppImageDimension_ = decodeRecord<KestrelAdDimension>(decoder, "portraitAppImageDimension");
    theme->portraitAppImageLocation_ = decodeRecord<KestrelAdLocation>(decoder, "portraitAppImageLocation");
    theme->landscapeAdDimension_ = decodeRecord<KestrelAdDimension>(decoder, "landscapeAdDimension");
    theme->landscapeAppImageDimension_ = decodeRecord<KestrelAdDimension>(decoder, "landscapeAppImageDimension");
    theme->landscapeAppImageLocation_ = decodeRecord<KestrelAdLocation>(decoder, "landscapeAppImageLocation");
    return theme;
}

void KestrelAdTheme::encodeWithCoder(KeyedArchiver& coder) const {
    KESTREL_DEBUG("Kestrel: Encode KestrelAdTheme");
    encodeNumber(coder, themeId_, "themeId");
    encodeString(coder, sellMessage_, "sellMessage");
    // Only the ids of the two ad images are archived, not their pictures; a decoded theme names
    // its images by id and they have to be looked up again.
    encodeNumber(coder, portraitAdImageId_, "portraitAdImageId");
    encodeNumber(coder, landscapeAdImageId_, "landscapeAdImageId");
    encodeRecord(coder, portraitAppNameTextStyle_, "portraitAppNameTextStyle");
    encodeRecord(coder, portraitSellMessageTextStyle_, "portraitSellMessageTextStyle");
    encodeRecord(coder, portraitAdvertiserTextStyle_, "portraitAdvertiserTextStyle");
    encodeRecord(coder, landscapeAppNameTextStyle_, "landscapeAppNameTextStyle");
    encodeRecord(coder, landscapeSellMessageTextStyle_, "landscapeSellMessageTextStyle");
    encodeRecord(coder, landscapeAdvertiserTextStyle_, "landscapeAdvertiserTextStyle");
    encodeRecord(coder, portraitAdDimension_, "portraitAdDimension");
    encodeRecord(coder, portraitAppImageDimension_, "portraitAppImageDimension");
    encodeRecord(coder, portraitAppImageLocation_, "portraitAppImageLocation");
    encodeRecord(coder, landscapeAdDimension_, "landscapeAdDimension");
    encodeRecord(coder, landscapeAppImageDimension_, "landscapeAppImageDimension");
    encodeRecord(coder, landscapeAppImageLocation_, "landscapeAppImageLocation");
}

// ---- Hooks ----

std::shared_ptr<KestrelAdHook> KestrelAdHook::initWithCoder(KeyedUnarchiver& decoder) {
    auto hook = std::make_shared<KestrelAdHook>();
    hook->name_ = decodeString(decoder, "name");
    hook->adBlockId_ = decodeNumber<std::uint8_t>(decoder, "adBlockId");
    hook->themeId_ = decodeNumber<std::uint8_t>(decoder, "themeId");
    hook->clickAction_ = decodeNumber<std::int64_t>(decoder, "clickAction");
    // The theme is read as a nested record beside the themeId that names it. The two keys are
    // independent: the id can be present while adTheme is null.
    hook->adTheme_ = decodeRecord<KestrelAdTheme>(decoder, "adTheme");
    return hook;
}

void KestrelAdHook::encodeWithCoder(KeyedArchiver& coder) const {
    KESTREL_DEBUG("Kestrel: Encode KestrelAdHook");
    encodeString(coder, name_, "name");
    encodeNumber(coder, adBlockId_, "adBlockId");
    encodeNumber(coder, themeId_, "themeId");
    encodeNumber(coder, clickAction_, "clickAction");
    // When the hook holds a theme, the whole tree below it is written too: text styles, locations
    // and dimensions.
    encodeRecord(coder, adTheme_, "adTheme");
}

// ---- Ads ----

std::string KestrelAd::adCookieString() const {
    // Writes the cookie as lowercase hex, two characters a byte with the high half first: the
    // bytes 0x3A 0x0F give "3a0f". An absent cookie and an empty one both give an empty string, so
    // the text alone cannot tell them apart.
    static const char* digits = "0123456789abcdef";
    std::string text;
    if (!adCookie_) return text;
    text.reserve(adCookie_->size() * 2);
    for (std::uint8_t byte : *adCookie_) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

std::shared_ptr<KestrelAd> KestrelAd::initWithCoder(KeyedUnarchiver& decoder) {
    auto ad = std::make_shared<KestrelAd>();
    ad->adId_ = decodeNumber<std::int64_t>(decoder, "adId");
    ad->projectId_ = decodeNumber<std::int64_t>(decoder, "projectId");
    ad->adText_ = decodeString(decoder, "adText");
    ad->advertiser_ = decodeString(decoder, "advertiser");
    ad->canvasId_ = decodeNumber<std::int64_t>(decoder, "canvasId");
    ad->imageId_ = decodeNumber<std::int64_t>(decoder, "imageId");
    ad->adCookieSize_ = decodeNumber<std::uint8_t>(decoder, "adCookieSize");
    // The Value is kept in a local so that the bytes data() points to stay alive until they are
    // copied into the ad.
    Value cookie = decoder.decodeObjectForKey("adCookie");
    if (const foundation::Data* bytes = cookie.data()) ad->adCookie_ = *bytes;
    return ad;
}

void KestrelAd::encodeWithCoder(KeyedArchiver& coder) const {
    KESTREL_DEBUG("Kestrel: Encode KestrelAd");
    encodeNumber(coder, adId_, "adId");
    encodeNumber(coder, projectId_, "projectId");
    encodeString(coder, adText_, "adText");
    encodeString(coder, advertiser_, "advertiser");
    encodeNumber(coder, canvasId_, "canvasId");
    encodeNumber(coder, imageId_, "imageId");
    // The stored size field is written as it stands, under its own key; it is not computed from
    // the cookie's bytes.
    encodeNumber(coder, adCookieSize_, "adCookieSize");
    if (adCookie_) coder.encodeObject(Value(*adCookie_), "adCookie");
}

// ---- Images ----

std::shared_ptr<KestrelAdImage> KestrelAdImage::initWithCoder(KeyedUnarchiver& decoder) {
    auto record = std::make_shared<KestrelAdImage>();
    record->imageId_ = decodeNumber<std::int64_t>(decoder, "imageId");
    record->width_ = decodeNumber<std::int32_t>(decoder, "width");
    record->height_ = decodeNumber<std::int32_t>(decoder, "height");
    record->mimeFormat_ = decodeString(decoder, "mimeFormat");
    record->imageDataSize_ = decodeNumber<std::int32_t>(decoder, "imageDataSize");
    record->fileName_ = decodeString(decoder, "fileName");
    Value png = decoder.decodeObjectForKey("imageData");
    // The picture is rebuilt from its archived bytes, while width and height keep the archived
    // numbers and are not taken from the decoded picture.
    if (const foundation::Data* bytes = png.data()) record->image_ = ui::Image::imageWithData(*bytes);
    return record;
}

void KestrelAdImage::encodeWithCoder(KeyedArchiver& coder) const {
    KESTREL_DEBUG("Kestrel: Encode KestrelAdImage");
    encodeNumber(coder, imageId_, "imageId");
    encodeNumber(coder, width_, "width");
    encodeNumber(coder, height_, "height");
    // The format and data size are the record's own fields. They do not describe the bytes under
    // "imageData", which are a fresh PNG encoding whatever the format says.
    encodeString(coder, mimeFormat_, "mimeFormat");
    encodeNumber(coder, imageDataSize_, "imageDataSize");
    encodeString(coder, fileName_, "fileName");
    // With no image, or when no PNG can be made of it, the key is left out and the record comes
    // back without a picture; its other fields are still kept.
    if (image_)
        if (auto png = image_->pngRepresentation()) coder.encodeObject(Value(std::move(*png)), "imageData");
}

// ---- Properties ----

namespace {

// One server value: `set` is published after the value, so a reader that sees it set sees the
// value written with it.
template <class Number> struct Property {
    // Value and flag are separate atomics, so the order in which store and load touch them is what
    // ties them together.
    std::atomic<Number> value{};
    std::atomic<bool> set{false};

    void store(const std::optional<Number>& number) {
        // Clearing only lowers the flag. The old number stays in place, but load does not look at
        // it until a later store raises the flag again.
        if (!number) {
            set.store(false, std::memory_order_release);
            return;
        }
        value.store(*number, std::memory_order_relaxed);
        // The release store must come after the value: raised first, the flag could let a reader
        // take the initial zero for a server value. When the flag was already up, a concurrent
        // reader may get the previous number or the new one.
        set.store(true, std::memory_order_release);
    }
    std::optional<Number> load() const {
        // The acquire pairs with the release in store, which is why the value itself can be read
        // relaxed. The two reads must stay in this order.
        if (!set.load(std::memory_order_acquire)) return std::nullopt;
        return value.load(std::memory_order_relaxed);
    }
};

// These start unset, so the getters return defaults until a setter runs. Each is published on its
// own: reading two of them gives no guarantee that they come from the same update.
Property<std::int32_t> gBannerRefresh;
Property<std::int64_t> gCacheUpdateTimestamp;
Property<std::int8_t> gPortraitMax;
Property<std::int8_t> gLandscapeMax;
Property<float> gPortraitAtStart;
Property<float> gLandscapeAtStart;

template <class Number> std::string shown(const std::optional<Number>& number) {
    if (!number) return "(null)";
    // Floating-point values are kept apart because the integer branch would cut off the fraction:
    // 2.5 would be shown as 2.
    if constexpr (std::is_floating_point_v<Number>) return std::to_string(*number);
    else return std::to_string(static_cast<long long>(*number));
}

template <class Number> std::optional<Number> noteUse(const Property<Number>& property, const char* name) {
    // The property is loaded once, so the logged source and the returned value agree even if
    // another thread stores in between.
    auto value = property.load();
    KESTREL_DEBUG("Kestrel: Use %s %s", name, value ? "property" : "default");
    return value;
}

} // namespace

// Passing nullopt withdraws the server's value, and the getter goes back to its default; the
// setters below work the same way.
void KestrelAdProperties::setBannerRefreshInSeconds(std::optional<std::int32_t> seconds) {
    KESTREL_DEBUG("Kestrel: Set BannerRefreshInSeconds[%s]", shown(seconds).c_str());
    gBannerRefresh.store(seconds);
}
std::uint32_t KestrelAdProperties::getBannerRefreshInSeconds() {
    auto value = noteUse(gBannerRefresh, "BannerRefreshInSeconds");
    // The choice rests on presence, not on the number: a stored 0 is returned as 0 and does not
    // bring the default back.
    std::uint32_t seconds = value ? static_cast<std::uint32_t>(*value) : kDefaultBannerRefreshInSeconds;
    KESTREL_DEBUG("Kestrel: Get BannerRefreshInSeconds[%u]", seconds);
    return seconds;
}

void KestrelAdProperties::setCacheUpdateTimestamp(std::optional<std::int64_t> timestamp) {
    KESTREL_DEBUG("Kestrel: Set CacheUpdateTimestamp[%s]", shown(timestamp).c_str());
    gCacheUpdateTimestamp.store(timestamp);
}
std::int64_t KestrelAdProperties::getCacheUpdateTimestamp() {
    // A timestamp of 0 that was set is returned as such; value_or uses the default only when
    // nothing is set.
    std::int64_t value = noteUse(gCacheUpdateTimestamp, "CacheUpdateTimestamp").value_or(kDefaultCacheUpdateTimestamp);
    KESTREL_DEBUG("Kestrel: Get CacheUpdateTimestamp[%lld]", static_cast<long long>(value));
    return value;
}

void KestrelAdProperties::setPortraitAdsMaxShown(std::optional<std::int8_t> count) {
    KESTREL_DEBUG("Kestrel: Set PortraitAdsMaxShown[%s]", shown(count).c_str());
    gPortraitMax.store(count);
}
int KestrelAdProperties::getPortraitAdsMaxShown() {
    auto value = noteUse(gPortraitMax, "PortraitAdsMaxShown");
    // The stored std::int8_t widens to int here, so a server value can be at most 127.
    int count = value ? *value : kDefaultPortraitAdsMaxShown;
    KESTREL_DEBUG("Kestrel: Get PortraitAdsMaxShown[%d]", count);
    return count;
}

void KestrelAdProperties::setLandscapeAdsMaxShown(std::optional<std::int8_t> count) {
    KESTREL_DEBUG("Kestrel: Set LandscapeAdsMaxShown[%s]", shown(count).c_str());
    gLandscapeMax.store(count);
}
int KestrelAdProperties::getLandscapeAdsMaxShown() {
    // Portrait and landscape limits are separate values; setting one leaves the other on its
    // default.
    auto value = noteUse(gLandscapeMax, "LandscapeAdsMaxShown");
    int count = value ? *value : kDefaultLandscapeAdsMaxShown;
    KESTREL_DEBUG("Kestrel: Get LandscapeAdsMaxShown[%d]", count);
    return count;
}

// The count is a float, so a fractional number such as 2.5 is kept and returned unrounded.
void KestrelAdProperties::setPortraitAdsShownAtStart(std::optional<float> count) {
    KESTREL_DEBUG("Kestrel: Set PortraitAdsShownAtStart[%s]", shown(count).c_str());
    gPortraitAtStart.store(count);
}
float KestrelAdProperties::getPortraitAdsShownAtStart() {
    float count = noteUse(gPortraitAtStart, "PortraitAdsShownAtStart").value_or(kDefaultPortraitAdsShownAtStart);
    KESTREL_DEBUG("Kestrel: Get PortraitAdsShownAtStart[%f]", static_cast<double>(count));
    return count;
}

void KestrelAdProperties::setLandscapeAdsShownAtStart(std::optional<float> count) {
    KESTREL_DEBUG("Kestrel: Set LandscapeAdsShownAtStart[%s]", shown(count).c_str());
    gLandscapeAtStart.store(count);
}
float KestrelAdProperties::getLandscapeAdsShownAtStart() {
    // Falls back to the landscape default even when the portrait count has been set.
    float count = noteUse(gLandscapeAtStart, "LandscapeAdsShownAtStart").value_or(kDefaultLandscapeAdsShownAtStart);
    KESTREL_DEBUG("Kestrel: Get LandscapeAdsShownAtStart[%f]", static_cast<double>(count));
    return count;
}

// Lowers the six flags one after another, so a getter on another thread could see some values
// cleared and others not. A property added above needs its line here, or its value would carry
// over from one test to the next.
void KestrelAdProperties::resetForTesting() {
    gBannerRefresh.store(std::nullopt);
    gCacheUpdateTimestamp.store(std::nullopt);
    gPortraitMax.store(std::nullopt);
    gLandscapeMax.store(std::nullopt);
    gPortraitAtStart.store(std::nullopt);
    gLandscapeAtStart.store(std::nullopt);
}

} // namespace quillan::kestrel
